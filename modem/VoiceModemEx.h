// The voice modem engine of a line in AT-command mode: the modem's registry profile and voice command
// lists, the initialisation dialogue, a state machine fed by the modem's response lines, the DLE events
// inside the data stream (DTMF digits, ring, busy, tones, end of recorded data), caller ID, and the
// start and stop of playing and recording in the modem's voice mode. What it learns goes to the line's
// hidden window as messages 1124 to 1141 (modem/ModemMessages.h).
//
// Response handling, in the order it is tried for each line the modem sends:
//   the echo of the last command          -> ignored
//   "ERROR" (any case)                    -> 1124, and handling goes on
//   a voice command list still running    -> its next text is sent
//   a pending follow-up command           -> it is sent
//   a RING class line                     -> ring count + 1, 1127
//   otherwise                             -> by state (see the state table in VoiceModemEx.cpp)
//
// Threads: replies, DLE events, audio and write completions run on the worker; dial, answer, hang-up,
// digits, play and record start on the host's thread; stops come from the player's and recorder's
// threads; time-outs on the line's window thread. m_lock (CModemBase) guards the state and every field;
// it is released before anything is written, posted, sent or handed to the sink.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "modem/CMDProfile.h"
#include "modem/ModemBase.h"

// The sink of the modem player and recorder.
class CWaveEvents {
public:
    virtual void OnClosed() = 0;
    // 0 started, -1 failed.
    virtual void OnStarted(LONG result) = 0;
    // Recorded bytes; while playing a null data pointer with the bytes written toward the modem.
    virtual void OnWaveData(const BYTE* data, DWORD bytes) = 0;

protected:
    ~CWaveEvents() = default;
};

enum : DWORD {
    MODEM_STATE_INIT = 0,
    MODEM_STATE_SETTINGS = 1,
    MODEM_STATE_CALLERID = 2,
    MODEM_STATE_IDLE = 3,
    MODEM_STATE_DIALING = 5,
    MODEM_STATE_ANSWERING = 6,
    MODEM_STATE_CONNECTED = 7,
    MODEM_STATE_PLAY_STARTING = 8,
    MODEM_STATE_PLAYING = 9,
    MODEM_STATE_PLAY_STOPPING = 11,
    MODEM_STATE_RECORD_STARTING = 12,
    MODEM_STATE_RECORDING = 13,
    MODEM_STATE_RECORD_ENDED = 15,
    MODEM_STATE_DIGITS = 16,
    MODEM_STATE_HANGING_UP = 17,
};

class CVoiceModemEx : public CModemBase {
public:
    static constexpr int kFirstVoiceCommand = 36;
    static constexpr int kVoiceRows = 14;
    static constexpr int kResponseClasses = 14;
    static constexpr int kTerminateRecordCommand = 50;
    static constexpr DWORD kRingGapMs = 8000;  // a ring after this long starts a new call's count
    static constexpr size_t kMaxDialLength = kLineSize - 8;

    enum VoiceCommand : int {
        CMD_INIT = 36,
        CMD_ENABLE_CALLERID = 37,
        CMD_GENERATE_DIGIT = 38,
        CMD_START_PLAY = 39,
        CMD_START_RECORD = 40,
        CMD_STOP_PLAY = 41,
        CMD_HANGUP = 42,
        CMD_STOP_RECORD = 43,
        CMD_VOICE_ANSWER = 44,
        CMD_DIAL_SETUP = 45,
        CMD_VOICE_TO_DATA_ANSWER = 46,
        CMD_SET_PLAY_FORMAT = 47,
        CMD_SET_RECORD_FORMAT = 48,
    };
    // The caller-ID fields, classes 9 to 13 in order.
    enum CallerIdField : int { CID_DATE = 0, CID_TIME, CID_NMBR, CID_NAME, CID_MESG };

    CVoiceModemEx();
    ~CVoiceModemEx() override;

    bool OpenProfile(const std::string& key);
    // handle 0: the port named by the profile's "AttachedTo".
    bool Open(HANDLE port, HWND window);
    // Frees the response classes and closes; nothing when the port was never opened.
    void Close();
    bool Dial(const std::string& number);
    bool Answer();
    bool Hangup();
    bool GenerateDigits(const std::string& digits);
    bool GenerateDigit(const std::string& text, size_t count);
    void SetWaveSink(CWaveEvents* sink);
    // Takes the sink away when it is still that one, and (with wait) waits until the worker is done with
    // it. A sink whose OnClosed has run and touches nothing after its last notification needs no wait.
    void DetachWaveSink(CWaveEvents* sink, bool wait = true);
    bool StartPlay();
    bool StopPlay();
    bool StartRecord();
    bool StopRecord();
    bool SendCommand(int id, const char* text, bool appendCR) override;
    void Notify(const char* text) override;
    void OnTimer(UINT_PTR timerId) override;
    void OnRead() override;
    void OnWritten(DWORD bytes) override;

    // Only dialable characters (0-9 * # A-D , ; W P T ! @ and blanks, ';' only at the end) within the
    // command buffer; false with the error text.
    static bool IsDialable(const std::string& text, std::string& error);

    DWORD GetState();
    DWORD GetTransformId();
    std::string GetCallerIdField(int field);
    bool IsConnected();
    int GetRingCount();
    // The voice command list of a row (for tests); the response class match texts.
    std::vector<std::string> GetCommandList(int row);
    std::vector<std::string> GetResponseClass(int cls);
    // Loads the response classes from the DeviceSpecific table; 1, or 0 when the key did not open.
    int LoadResponses(const std::string& keyName);
    static void DecodeResponseName(std::string& name, bool hexTags);
    // The bytes that end playing and recording.
    std::string GetTerminatePlay();
    std::string GetTerminateRecord();

private:
    struct Actions;
    void OnResponse(const std::string& line, bool fromSettings, Actions& actions);
    void OnDleEvent(BYTE code, Actions& actions);
    void BuildSettings(const std::string& reply, Actions& actions);
    bool Matches(int cls, const std::string& upperLine);
    void Run(Actions& actions);
    void SendQueued(Actions& actions);
    // 1139, then the five fields are emptied.
    void FireCallerIdNow();
    // A message posted to the line's window once m_lock is released.
    void Post(Actions& actions, UINT message, LPARAM lParam);
    // A call of the current sink once m_lock is released (the sink is kept from going away meanwhile).
    void ToSink(Actions& actions, std::function<void(CWaveEvents*)> call);
    std::string TerminateSequence(const char* valueName, const char* fallback);

    DWORD m_state = MODEM_STATE_INIT;
    CCMDProfile m_profile;
    std::vector<std::string> m_lists[kVoiceRows];
    std::vector<std::string> m_running;
    int m_pending = -1;
    std::vector<std::string> m_responses[kResponseClasses];
    std::string m_callerId[5];
    bool m_callerIdPending = false;
    bool m_dle = false;
    BYTE m_dtmfShield = 0;
    std::string m_terminate;
    std::string m_digitText;
    std::string m_remainingDigits;
    DWORD m_transformId = 4;
    DWORD m_timeouts = 0;
    DWORD m_lastRingTick = 0;
    bool m_portOpened = false;
    CWaveEvents* m_sink = nullptr;
    std::atomic<int> m_sinkUsers{0};
};
