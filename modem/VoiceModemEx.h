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
// One command at a time: a host operation (dial, answer, digits, play, record) that finds a reply
// outstanding, or a voice transfer ending, waits in the engine's queue and starts once the modem has
// answered; a hang-up ends the voice transfer first (and waits for the modem, bounded), then hangs up.
//
// Threads: replies, DLE events, audio and write completions run on the worker, and so do the worker's
// own ticks (caller-ID gaps, the bounds on the modem's answers); dial, answer, hang-up, digits, play and
// record start on the host's thread; stops come from the player's and recorder's threads; response
// time-outs on the line's window thread. m_lock (CModemBase) guards the state and every field; it is
// released before anything is written, posted, sent or handed to the sink.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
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
    static constexpr size_t kMaxDialLength = kLineSize - 8;
    // Timing, in milliseconds.
    static constexpr DWORD kTickMs = 50;                 // the worker's own tick
    static constexpr DWORD kRefillTickMs = 10;           // the tick while the playing sink waits to write
    static constexpr DWORD kCallerIdQuietMs = 500;       // a caller-ID block ends after this quiet gap
    static constexpr DWORD kCallerIdAfterRingMs = 4500;  // a block this soon after a ring belongs to its call
    static constexpr DWORD kRingGapMaxMs = 7000;         // no ring for longer: the next ring starts a new call
    static constexpr DWORD kPlayOutWaitMs = 12000;       // the modem plays out its buffer after DLE ETX
    static constexpr DWORD kAbortWaitMs = 2000;          // an aborted play or recording, a hang-up behind them
    static constexpr DWORD kSettleMs = 500;              // the result code that follows the modem's DLE ETX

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
    // Reads the port's settings, the transform id, the response classes, the voice command lists, the
    // settings string and the terminate sequences from the profile (defaults where it is silent). Open
    // does it; a profile that did not open gives the defaults.
    void ReadProfile();
    // handle 0: the port named by the profile's "AttachedTo".
    bool Open(HANDLE port, HWND window);
    // Frees the response classes and closes; nothing when the port was never opened.
    void Close();
    bool Dial(const std::string& number);
    bool Answer();
    bool Hangup();
    bool GenerateDigits(const std::string& digits);
    // The sink of the next play or recording (its start binds it).
    void SetWaveSink(CWaveEvents* sink);
    // Takes the sink away wherever the engine still holds it (a start waiting for its turn is dropped),
    // and (with wait) waits until the worker is done with it. A sink whose OnClosed has run and touches
    // nothing after its last notification needs no wait.
    void DetachWaveSink(CWaveEvents* sink, bool wait = true);
    bool StartPlay();
    // Ends the play of the sink (null: whatever plays). At the end of the data the modem plays out what
    // it holds (DLE ETX); an abort clears its buffer first (DLE CAN), and an abort while the modem plays
    // out cuts that short. True when the modem will report the close to the sink; false when nothing of
    // the sink is under way (its caller closes by itself).
    bool StopPlay(CWaveEvents* sink = nullptr, bool abort = false);
    bool StartRecord();
    // Ends the recording of the sink (null: whatever records) with the terminate-record sequence; true
    // and false as for StopPlay.
    bool StopRecord(CWaveEvents* sink = nullptr);
    // Audio toward the modem while the current play's voice stream is open (false: dropped).
    bool WriteAudio(const BYTE* data, DWORD length);
    // The playing sink had nothing to write yet: it is called again (OnWaveData with no data) at the
    // worker's next tick, which comes kRefillTickMs after the last while a refill is wanted.
    void RequestRefill(CWaveEvents* sink);
    bool SendCommand(int id, const char* text, bool appendCR) override;
    void Notify(const char* text) override;
    void OnTimer(UINT_PTR timerId) override;
    bool OnTimeout() override;
    void OnRead() override;
    void OnWritten(DWORD bytes) override;
    // The receive stream's parser: OnRead hands it every block the port received.
    void ParseReceived(const BYTE* data, DWORD count);

    // Only dialable characters (0-9 * # A-D , ; W P T ! @ and blanks, ';' only at the end) within the
    // command buffer; false with the error text.
    static bool IsDialable(const std::string& text, std::string& error);

    DWORD GetState();
    DWORD GetTransformId();
    std::string GetCallerIdField(int field);
    bool IsConnected();
    int GetRingCount();
    // True while no reply is outstanding, no voice transfer runs and no operation waits its turn.
    bool IsReady();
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
    // A host operation waiting for its turn.
    struct Deferred {
        enum Kind { Play, Record, Digits, Dial, Answer } kind;
        CWaveEvents* sink;
        std::string text;
    };
    struct Deadline {
        bool armed = false;
        DWORD at = 0;
        void Arm(DWORD ms);
        bool Passed(DWORD now) const { return armed && static_cast<int32_t>(now - at) >= 0; }
    };

    // All of these with m_lock held; what they decide to write, post, send or hand to a sink goes into
    // the actions, done in order once the lock is released.
    void OnResponse(const std::string& line, bool fromSettings, Actions& actions);
    void OnDleEvent(BYTE code, Actions& actions);
    bool Matches(int cls, const std::string& upperLine);
    bool TransferActive() const;
    bool TransferEnding() const;
    bool RecordingOn() const;
    bool ReadyLocked() const;
    void RunReadyLocked(Actions& actions);
    bool StartListLocked(int id, Actions& actions);
    void SendTableLocked(int id, Actions& actions);
    void SendQueuedLocked(Actions& actions);
    void BeginTransferLocked(CWaveEvents* sink, bool play, Actions& actions);
    void BeginDigitsLocked(const std::string& digits, Actions& actions);
    void BeginDigitLocked(const std::string& text, size_t count, Actions& actions);
    void EndDigitsLocked(LONG result, Actions& actions);
    void BeginDialLocked(const std::string& number, Actions& actions);
    void BeginAnswerLocked(Actions& actions);
    void BeginHangupLocked(Actions& actions);
    bool StartTransfer(bool play);
    // Drops the waiting start of the sink; true when there was one.
    bool ForgetStartLocked(CWaveEvents* sink);
    void StopPlayLocked(bool abort, Actions& actions);
    // A stop or a hang-up while the modem plays out the end of the data: its buffer is dropped.
    void CutPlayOutLocked(Actions& actions);
    std::string AbortPlayBytesLocked() const;
    void StopRecordLocked(Actions& actions);
    // The voice transfer is over: state 7, the sink closed. answered: the modem answered the end of the
    // play; otherwise it left the play by itself (the far end gone, its own result code) or did not
    // answer in time, and whatever of the play still waits to be written is taken back first.
    void EndTransferLocked(Actions& actions, bool answered = false);
    // The far end is gone during a play (DLE s, q or b): the play is cut as a stop cuts it.
    void FarEndGoneLocked(Actions& actions);
    // The far end is gone while connected (NO CARRIER): the transfer ends, 1134, idle.
    void RemoteGoneLocked(Actions& actions);
    void FailDeferredLocked(Actions& actions);
    void RingLocked(Actions& actions);
    void CallerIdLineLocked(int cls, const std::string& upper, Actions& actions);
    // The line that ends a block reports it with its own fields, emptied right then (a block that
    // follows in the same read has fields of its own).
    void FireCallerIdLocked(Actions& actions);
    // The call of the block being collected has ended: the block is dropped, never reported.
    void DropCallerIdLocked();
    // 1139; while the line handles it, the fields it reads are the reported block's.
    void FireCallerIdNow(const std::array<std::string, 5>& block);
    // A message posted to the line's window once m_lock is released.
    void Post(Actions& actions, UINT message, LPARAM lParam);
    // A call of a sink once m_lock is released (the sink is kept from going away meanwhile).
    void ToSink(Actions& actions, CWaveEvents* sink, std::function<void(CWaveEvents*)> call);
    void Run(Actions& actions);
    void WaitForSinkUsers();
    // On the worker: its tick is short while the playing sink waits to write, kTickMs otherwise.
    void SetTickForRefill();

    DWORD m_state = MODEM_STATE_INIT;
    CCMDProfile m_profile;
    std::vector<std::string> m_lists[kVoiceRows];
    std::vector<std::string> m_running;
    int m_pending = -1;
    std::vector<std::string> m_responses[kResponseClasses];
    std::string m_callerId[5];
    bool m_callerIdPending = false;
    std::array<std::string, 5> m_reportedCallerId;  // the block a 1139 under way reports
    bool m_reportingCallerId = false;
    Deadline m_callerIdDue;
    bool m_dle = false;
    BYTE m_dtmfShield = 0;
    std::string m_terminatePlay = "\x10\x03";
    std::string m_terminateRecord = "\x10!";
    bool m_haveSettings = false;
    std::string m_settings;
    std::string m_digitText;
    std::string m_remainingDigits;
    DWORD m_transformId = 4;
    DWORD m_timeouts = 0;
    DWORD m_lastRingTick = 0;
    DWORD m_ringInterval = 0;
    bool m_portOpened = false;
    // The transfer and the command in flight.
    bool m_awaiting = false;        // a command's reply is outstanding
    Deadline m_awaitLimit;          // a reply that need not come (the one after the modem's DLE ETX)
    bool m_stopOnStart = false;     // stopped while starting: ended as soon as the modem has started
    bool m_recordStopping = false;  // the terminate-record sequence is out
    bool m_playAborted = false;     // the play's end drops the modem's buffer
    bool m_refillWanted = false;    // the playing sink asks to be called again
    Deadline m_voiceDeadline;       // by then the modem has ended the voice transfer
    unsigned m_voiceGeneration = 0;
    bool m_hangupPending = false;
    Deadline m_hangupDeadline;
    std::deque<Deferred> m_deferred;
    CWaveEvents* m_sink = nullptr;      // the sink of the transfer under way
    CWaveEvents* m_nextSink = nullptr;  // the sink given for the next start
    std::atomic<int> m_sinkUsers{0};
};
