// The public call object: one telephone call on one line, incoming or outgoing, for as long as the line
// knows it. It is made only by its line, for a call handle that TAPI reports first.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/MyIUnknown.h"
#include "platform/telephony/tapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiCall.h"

class CLine;
class IEngineHost;
struct EngineSeams;
class CPipe;
class CSoundIn;
class CSoundOut;
class CAsynIO;
class CConfRelatedCalls;
class CMemoryBuffer;
struct ClipImage;
class CWaveFormat;
class CBaseTTS;
class CBaseReco;
class CTTSStream;
struct MonitorToneEntry;
struct MYBUFFER;
struct PassthroughBlock;
namespace Vesmor {
namespace Orvanel {
class SpectrumStore;
}
}  // namespace Vesmor

typedef int16_t VARIANT_BOOL_T;  // 16-bit boolean of the object surface: 0 false, anything else true

// One waiting media request of a call.
struct JOB_ITEM {
    std::unique_ptr<BYTE[]> data;  // the job's own copy of its text (name, target or wide text)
    DWORD kind = 0;
    uint64_t param = 0;  // the play or record mode
    std::shared_ptr<const void> hold;  // a memory clip job: the clip's image as it was queued
};
enum : DWORD {
    JOB_KIND_PLAYFILE = 0,
    JOB_KIND_RECORD = 1,
    JOB_KIND_SPEAK = 2,
    JOB_KIND_MEMORY = 3,
};

class CCall : public IMyIUnknown, public CTapiCall {
public:
    static constexpr size_t kMaxNameLength = 99;
    static constexpr LONG kWaveDeviceAutomatic = -2;  // wave device numbers: ask the control and TAPI
    static constexpr LONG kWaveMapper = -1;
    static constexpr DWORD kUnknownInfo = 0xFFFFFFFFu;  // identifiers when there is no call information

    CCall();

    // ---- Object
    IMyIUnknown* GetUnknown() override { return this; }
    // An error entry of the control's log with the code and the call's name (both error hooks of the
    // call's bases lead here).
    void ReportError(const char* text, LONG code) override;

    // Gives the call its line and handle, its start tick and the defaults that depend on the line. The
    // line calls it right after construction and its one AddRef.
    HRESULT Init(CLine* line, HCALL callHandle);

    // ---- Identity
    const char* GetName() const { return m_name.c_str(); }
    CLine* GetLine() const;
    // The control of the call's line, and what it handed the line (null without a line).
    IEngineHost* GetOwner() const;
    const EngineSeams* GetSeams() const;
    // The identity mark: "ICAL" while live, "@CAL" once the line deallocated and released it.
    void SetTag(const char* tag);
    std::string GetTag() const;
    void MarkClosing() { SetTag("@CAL"); }
    bool IsClosing() const;
    bool HasValidTag() const;

    // ---- Logging: LOG_DEBUG entries (or any level) with the call's name as line name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ---- Information getters (all S_OK unless an out pointer is null)
    HRESULT get_Handle(LONG* handle);
    HRESULT get_CallState(LONG* state);
    HRESULT get_CallStateString(std::string& text);
    // One reference is added for the caller.
    HRESULT get_LineOwner(CLine** line);
    HRESULT get_LastRequestID(LONG* result);
    // The caller's party is read from freshly fetched call information, the others from the cached one.
    HRESULT get_CallerIDName(std::string& text);
    HRESULT get_CallerIDNumber(std::string& text);
    HRESULT get_CalledIDName(std::string& text);
    HRESULT get_CalledIDNumber(std::string& text);
    HRESULT get_ConnectedIDName(std::string& text);
    HRESULT get_ConnectedIDNumber(std::string& text);
    HRESULT get_RedirectionIDName(std::string& text);
    HRESULT get_RedirectionIDNumber(std::string& text);
    HRESULT get_RedirectingIDName(std::string& text);
    HRESULT get_RedirectingIDNumber(std::string& text);
    // 0xFFFFFFFF without call information.
    HRESULT get_CallID(LONG* value);
    HRESULT get_RelatedCallID(LONG* value);
    HRESULT get_TrunkNo(LONG* value);
    // 0 without call information.
    HRESULT get_CallerIDFlags(LONG* value);
    HRESULT get_CalledIDFlags(LONG* value);
    HRESULT get_ConnectedIDFlags(LONG* value);
    HRESULT get_RedirectionIDFlags(LONG* value);
    HRESULT get_RedirectingIDFlags(LONG* value);
    HRESULT get_CallOrigin(LONG* value);
    HRESULT get_CallReason(LONG* value);
    HRESULT get_MediaMode(LONG* value);
    HRESULT get_BearerMode(LONG* value);
    // From a freshly read call status; the out value stays as it was when none can be read.
    HRESULT get_StateMode(LONG* value);
    HRESULT get_Privilege(LONG* value);
    HRESULT get_Features(LONG* value);
    // One variable part of the cached call information as a byte array (lower bound 1): 0 user-user
    // information, 1 device-specific data, 2 call data, 3 charging information, 4 high-level and
    // 5 low-level compatibility, 6 display, 7 sending and 8 receiving flow specification. An empty part
    // or another index clears the variant; no call information or no variant: E_FAIL.
    HRESULT CallInfoBuffer(LONG index, VARIANT* buffer);
    // The call information (cached unless refresh); null when there is none. A failure while reading
    // is logged and counts as no information.
    std::shared_ptr<LINECALLINFO> GetCallInfo(bool refresh = false);

    // ---- Wave device numbers: -2 is automatic (the control's device class, then TAPI).
    HRESULT get_WaveInDeviceID(LONG* id);
    HRESULT set_WaveInDeviceID(LONG id);
    HRESULT get_WaveOutDeviceID(LONG* id);
    HRESULT set_WaveOutDeviceID(LONG id);
    // The resolved number: the stored one, or what the control, TAPI and the installed modems give; -2
    // when nothing gives one (logged).
    LONG GetWaveInDeviceID();
    LONG GetWaveOutDeviceID();

    // ---- Call control (CallControl.cpp). Each returns S_OK (E_INVALIDARG for a null out pointer) and
    // reports the outcome in its out value and the last result; a TAPI refusal is logged as message 122.
    // Answer, Dial, Drop and GenerateDTMF are virtual: the AT-command call sends them to its modem.
    virtual HRESULT Answer(VARIANT_BOOL_T* answered);
    HRESULT Accept(const char* userUserInfo, VARIANT_BOOL_T* accepted);
    virtual HRESULT Dial(const char* destination, VARIANT_BOOL_T* dialed);
    // Only when the line's address 0 offers the feature (message 114 otherwise).
    HRESULT Hold(VARIANT_BOOL_T* held);
    HRESULT UnHold(VARIANT_BOOL_T* unheld);
    HRESULT BlindTransfer(const char* destination, VARIANT_BOOL_T* transferred);
    HRESULT Redirect(const char* destination, VARIANT_BOOL_T* redirected);
    // A connected call only (message 118). The consultation call becomes the line's ConsultCall.
    HRESULT SetupTransfer(VARIANT_BOOL_T* done);
    // Not waited: the reply fires OnSetupTransferExComplete on the line; out = the request id or error.
    HRESULT SetupTransferEx(LONG* requestId);
    // With the line's ConsultCall; mode 2 (conference) makes the conference call the line's ConfCall.
    HRESULT CompleteTransfer(LONG transferMode, VARIANT_BOOL_T* done);
    HRESULT SetupConference(LONG numParties, VARIANT_BOOL_T* done);
    // The new consultation call with one reference for the caller.
    HRESULT PrepareAddToConference(CCall** consultationCall, VARIANT_BOOL_T* done);
    HRESULT AddToConference(CCall* consultationCall, VARIANT_BOOL_T* done);
    HRESULT RemoveFromConference(VARIANT_BOOL_T* done);
    HRESULT ParkDirect(const char* parkAddress, VARIANT_BOOL_T* parked);
    // out address: the parked address, empty on failure.
    HRESULT ParkIndirect(std::string& parkedAddress, VARIANT_BOOL_T* parked);
    HRESULT SecureCall(VARIANT_BOOL_T* secured);
    HRESULT SetCallPrivilege(LONG privilege, VARIANT_BOOL_T* done);
    HRESULT CompleteCall(LONG completionMode, LONG messageId, LONG* completionId, VARIANT_BOOL_T* done);
    HRESULT MonitorMedia(LONG mediaModes, VARIANT_BOOL_T* done);
    // The bytes of the variant (a byte array, or the 32-bit integer it refers to) go to the provider and
    // come back as a byte array.
    HRESULT DevSpecific(VARIANT* params, VARIANT_BOOL_T* done);
    // Sends the bytes of a byte array as the call data (index 2 of CallInfoBuffer).
    HRESULT SetCallData(LONG index, VARIANT* data);
    // The TAPI-level forms stay reachable beside the object's own.
    using CTapiCall::Accept;
    using CTapiCall::AddToConference;
    using CTapiCall::BlindTransfer;
    using CTapiCall::CompleteCall;
    using CTapiCall::CompleteTransfer;
    using CTapiCall::DevSpecific;
    using CTapiCall::Dial;
    using CTapiCall::GatherDigits;
    using CTapiCall::GenerateTone;
    using CTapiCall::Hold;
    using CTapiCall::MonitorMedia;
    using CTapiCall::PrepareAddToConference;
    using CTapiCall::Redirect;
    using CTapiCall::RemoveFromConference;
    using CTapiCall::SecureCall;
    using CTapiCall::SetCallData;
    using CTapiCall::SetCallPrivilege;
    using CTapiCall::SetupConference;
    using CTapiCall::SetupTransfer;
    // The calls of this call's conference, refilled on every read; one reference for the caller.
    HRESULT get_ConfRelatedCalls(CConfRelatedCalls** calls);
    // Stops the call's media, then drops it through TAPI (not on an AT-command call).
    virtual HRESULT Drop();
    // Deallocates the call; on success the end of the call goes to the control (message 1053 with the
    // line) and the line's reference is released, the first time only.
    HRESULT Deallocate(VARIANT_BOOL_T* deallocated);

    // ---- The call's timer in the control's soft-timer service; its identifier is the call handle.
    // The marker says that a timer was set; it is killed when the call is deallocated or destroyed.
    LONG SetCallTimer(DWORD milliseconds);
    bool ResetCallTimer(DWORD milliseconds);
    void KillCallTimer();
    bool IsTimerRunning() const { return m_timerRunning.load(); }
    // An expiry of the call's timer: the DTMF time-out, or the end of a software gathering.
    void OnDTMFTimer();

    // ---- Digits and tones (CallDigits.cpp)
    HRESULT GatherDigits(LONG numDigits, const char* terminationDigits, LONG digitMode, VARIANT_BOOL_T* started);
    HRESULT CancelGatherDigits();
    HRESULT get_MonitorDigitsMode(LONG* mode);
    HRESULT set_MonitorDigitsMode(LONG mode);
    virtual HRESULT GenerateDTMF(const char* keys, LONG digitMode, VARIANT_BOOL_T* started);
    HRESULT CancelGenerateDTMF(VARIANT_BOOL_T* cancelled);
    HRESULT GenerateTone(LONG toneMode, LONG duration, VARIANT_BOOL_T* started);
    HRESULT get_DTMF_Duration(LONG* ms);
    HRESULT set_DTMF_Duration(LONG ms);
    HRESULT MonitorTones_Add(LONG appSpecific, LONG duration, LONG frequency1, LONG frequency2, LONG frequency3,
                             VARIANT_BOOL_T* added);
    HRESULT MonitorSilence(LONG duration, VARIANT_BOOL_T* started);
    HRESULT MonitorTones_Clear();
    void ClearToneEntries();
    size_t GetTapiToneCount() const { return m_tapiTones.size(); }
    // Software gathering on the call's timer.
    HRESULT GatherDigitsEx(LONG numDigits, const char* terminationDigits, VARIANT_BOOL_T* started);
    HRESULT get_FirstDigitTimeout(LONG* ms);
    HRESULT set_FirstDigitTimeout(LONG ms);
    HRESULT get_InterDigitTimeout(LONG* ms);
    HRESULT set_InterDigitTimeout(LONG ms);
    HRESULT get_DTMF_TimeOut(LONG* seconds);
    HRESULT set_DTMF_TimeOut(LONG seconds);
    HRESULT get_DigitsReceived(std::string& digits);
    HRESULT MonitorTonesEx_Add(LONG appSpecific, LONG minPeriodOn, LONG minPeriodOff, LONG frequency1,
                               LONG frequency2, LONG frequency3, LONG frequency4, float minAmpdB, float maxAmpdB);
    const MonitorToneEntry* GetSoftwareToneList() const { return m_toneList; }

    // ---- What the line's event handling uses
    // The announcement (OnNewCall) of a new call: nothing else about the call is reported before it has
    // fired. The announcing thread marks the call first; any other thread that finds the call waits until
    // the announcement is over (handling the messages sent to it meanwhile). The announcing thread itself
    // does not wait (a host handler of OnNewCall that makes its thread handle the call's messages).
    void BeginAnnouncement();
    void EndAnnouncement() { m_announcer.store(0); }
    void WaitAnnounced() const;
    const std::string& GetLastCallerID() const { return m_lastCallerId; }
    void SetLastCallerID(const std::string& key) { m_lastCallerId = key; }
    DWORD GetMonitorDigitMode() const { return m_monitorDigitMode.load(); }
    void SetInConnectedEvent(bool inside) { m_inConnectedEvent.store(inside); }
    bool IsInConnectedEvent() const { return m_inConnectedEvent.load(); }
    DWORD GetStartTick() const { return m_startTick; }
    // Every received digit (TAPI monitoring, the software decoders, the modem): feeds a software
    // gathering, restarts the DTMF time-out and is kept in the digits received.
    void OnDigit(char digit);
    // The end of a gathering (TAPI's or the software one): logged and fired with the gathered digits.
    void EndGather(DWORD termination);
    // Closes the communications handle the host fetched, once; nothing when none was fetched.
    void CloseCommHandle();
    // Stops playback and recording and discards the waiting jobs.
    void StopAllMedia();
    // Whether the call has no player or its device is closed (the player may still await its 1036).
    bool PlayerClosed();
    // Waits at most ms until the player's device and the recorder are closed; true when they are.
    bool WaitForMediaClosed(DWORD ms);
    // Discards every waiting job.
    void ClearJobQueue();
    // The player reported that it started.
    void SetPlaying() { m_playing.store(1); }

    // ---- Playback and the job queue (CallMedia.cpp)
    // Plays a wave file or a pseudo name ("DTMF:GENERATE?...", "CUSTOM:TONES?...", "TTY:SEND?...",
    // "ACCESS:WAVEOUTBUFFER", "REDIRECT:FROMWAVEIN"); a busy terminal queues the request.
    HRESULT PlaybackFile(const char* name, VARIANT_BOOL_T* started);
    // Discards every waiting job and stops the player; the job ends with the player's close.
    HRESULT StopPlayBack();
    // Blocks of audio for an "ACCESS:WAVEOUTBUFFER" playback: to the player's queue (S_OK, queued = the
    // bytes the player holds) or, without a player, kept for the next one (S_FALSE, queued unchanged).
    HRESULT WaveOutFillBuffer(const BYTE* data, LONG bytesCount, LONG offset, LONG* queued);
    HRESULT WaveOutFillBufferArray(const std::vector<uint8_t>& array, LONG length, LONG offset, LONG* queued);
    HRESULT get_ActivePlayBackFile(std::string& name);
    HRESULT get_PlayPaused(VARIANT_BOOL_T* paused);
    HRESULT set_PlayPaused(VARIANT_BOOL_T paused);
    HRESULT get_TTYMode(LONG* mode);
    HRESULT set_TTYMode(LONG mode);

    // ---- Recording (CallMedia.cpp)
    // Records the call: target is "|"-separated pieces, each a monitoring token ("TTY:RECV",
    // "MONITOR:SIGNAL", "MONITOR:TONES", "ACCESS:WAVEINBUFFER", "MONITOR:DTMF", "MONITOR:MF") or the
    // file to record to; a busy terminal queues the request.
    HRESULT Record(const char* target, VARIANT_BOOL_T* started);
    // Stops the recorder; the recording ends with the recorder's 1037. The queue is kept.
    HRESULT StopRecord();
    // The level in dB at a frequency of the newest "MONITOR:SIGNAL" recording's running spectrum;
    // -1.0 without one, before its first spectrum and outside 0 .. rate/2.
    HRESULT GetfrequencyDB(float frequency, double* level);
    // That spectrum's N/2 + 1 levels in dB (empty without one).
    HRESULT get_FrequencyData(std::vector<float>& levels);
    // The wave-analysis view is the call itself (one reference added). Its settings are read when a
    // recording starts and do not change a running one.
    HRESULT get_WaveAnalysis(CCall** view);
    HRESULT get_FFT_Window(DWORD* type);
    HRESULT set_FFT_Window(DWORD type);
    HRESULT get_AmplitudeThreshold(float* dB);
    HRESULT set_AmplitudeThreshold(float dB);
    // Also the recorder's silence level.
    HRESULT get_SilenceThreshold(float* dB);
    HRESULT set_SilenceThreshold(float dB);
    HRESULT get_minSilenceDuration(DWORD* ms);
    HRESULT set_minSilenceDuration(DWORD ms);
    HRESULT get_ReportFrequencyData(VARIANT_BOOL_T* on);
    HRESULT set_ReportFrequencyData(VARIANT_BOOL_T on);
    // E_INVALIDARG below 1 ms.
    HRESULT get_FrequencySegmentLimit(DWORD* ms);
    HRESULT set_FrequencySegmentLimit(DWORD ms);
    // Plays a memory clip ("MemoryBuffer:ID=<id>", mode 128) in the clip's format, queued like a
    // playback when the terminal is busy. E_INVALIDARG for a null clip; an empty clip does not start.
    HRESULT PlayMemoryBuffer(CMemoryBuffer* clip, VARIANT_BOOL_T* started);
    // The record mode of a target and its file-name piece (the last one; the whole target when it
    // has none).
    static DWORD RecordModeOfTarget(const char* target, std::string* fileName);
    // 0 started, 1 failed (logged).
    LONG StartRecord(const char* name);
    // After 1037: starts the next waiting job.
    void OnRecordDone();
    // 1041 / 1045: a recorded block for the host.
    void OnWaveInBuffer(const void* data, LONG bytes);
    // After 1037: takes the recorder out of the call's slot for the caller to destroy; null when the
    // slot holds none.
    CSoundIn* TakeRecorder();
    CSoundIn* GetRecorder() const { return m_recorder.load(); }
    DWORD GetRecordMode() const { return m_recordMode; }

    // The play mode a name selects (0 for a wave file).
    static DWORD PlayModeOfName(const char* name);
    // kind: JOB_KIND_RECORD for a playback request, JOB_KIND_PLAYFILE for a recording request.
    bool IsTerminalBusy(bool otherActive, DWORD kind) const;
    // 0 started, 1 failed (logged).
    LONG StartPlayback(const char* name);
    // Starts the oldest waiting job, only when the terminal is free; the result of its start, or -1
    // when nothing was started. Reuse of a running player is not done: every job gets a new player.
    LONG StartNextJob(DWORD endedKind, bool reuse);
    // Message 1036 (player closed) or 1055 (the player's source ran dry): 0 when the next job may start,
    // 1 when nothing more is to be done.
    LONG OnPlaybackDone(UINT message);
    // After 1036: takes the closed player out of the call's slot and hands it to the caller, who
    // destroys it through the control's CPipe. named is the player the message names; null stands for
    // the slot's player once its device has closed. Null when the slot does not hold that player.
    CSoundOut* TakeClosedPlayer(CSoundOut* named);
    // Whether the slot holds that closed player (as TakeClosedPlayer would find it), without taking it.
    bool IsClosedPlayer(CSoundOut* named) const;
    CSoundOut* GetPlayer() const { return m_player.load(); }
    bool IsPlaying() const { return m_playing.load() != 0; }
    DWORD GetPlayMode() const { return m_playMode; }
    size_t GetJobCount() const {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        return m_jobQueue.size();
    }
    // ---- Passthrough data (CallPassthrough.cpp)
    HRESULT get_PassthroughMode(VARIANT_BOOL_T* on);
    HRESULT set_PassthroughMode(VARIANT_BOOL_T on);
    // The bearer mode switch, then (unless withoutIO) the reader started or stopped. Always S_OK.
    HRESULT SetPassthroughMode(bool on, bool withoutIO);
    // LINEBEARERMODE_PASSTHROUGH starts the call's reader, any other mode stops it.
    void StartPassthroughIO(DWORD bearerMode);
    // The reader detached (its handle closed) and deleted, when there is one.
    void StopPassthroughIO();
    // Message 1044: the call keeps the newest block (and frees the one before).
    void OnPassthroughData(PassthroughBlock* block);
    // The last block's bytes (empty before any data).
    HRESULT Passthrough_Read(std::vector<uint8_t>& bytes);
    HRESULT Passthrough_ReadString(std::string& text);
    HRESULT Passthrough_Write(const std::vector<uint8_t>& bytes, VARIANT_BOOL_T* written);
    // A port handle of the host's own (it closes it); from then on the call's own passthrough I/O is off.
    HRESULT get_CommHandle(DWORD* handle);
    HRESULT get_CommDevice(std::string& name);
    bool HasPassthroughReader() const { return m_passthroughIO != nullptr; }

    bool IsATCall() const { return m_atFlag != 0; }
    void SetATFlag(DWORD flag) { m_atFlag = flag; }
    // On a line in AT-command mode no call record holds the caller ID: the line keeps the one the modem
    // reported for the call here, and CallerIDName and CallerIDNumber read it.
    void SetModemCallerID(const std::string& name, const std::string& number);

    // ---- Speech (CallSpeech.cpp)
    // 0 with a ready engine; 1 without a wave device or usable format; else the selection's or Init's
    // failure (-1 or an HRESULT).
    LONG InitTTS();
    // Binds a text-to-speech stream to this call: its device, playback format, the control's play
    // buffer length and wave thread, and the call's voice modem on an AT-command line.
    void BindSpeechStream(CTTSStream* stream, LONG device, CWaveFormat* format);
    LONG InitSR();
    HRESULT SpeakText(const char16_t* text);
    // result: -1 spoken now, 0 speaking failed, 1 queued.
    HRESULT Speak(const char16_t* text, LONG* result);
    HRESULT SpeakPause(VARIANT_BOOL_T* done);
    HRESULT SpeakResume(VARIANT_BOOL_T* done);
    HRESULT SpeakStop(LONG flag, VARIANT_BOOL_T* done);
    HRESULT get_TextIsXML(VARIANT_BOOL_T* value);
    HRESULT set_TextIsXML(VARIANT_BOOL_T value);
    HRESULT DictationStart(VARIANT_BOOL_T* done);
    HRESULT DictationStop(VARIANT_BOOL_T* done);
    HRESULT VoiceCmdStart(LONG source, VARIANT_BOOL_T* done);
    HRESULT VoiceCmdStop(LONG source, VARIANT_BOOL_T* done);
    HRESULT ListenStop(VARIANT_BOOL_T* done);
    HRESULT set_VoiceCmdList(const char16_t* text);
    HRESULT set_VoiceCmdFile(const char16_t* path);
    HRESULT DisplayUI(HWND owner, const char16_t* title, LONG index, VARIANT_BOOL_T* shown);
    HRESULT IsUISupported(LONG index, VARIANT_BOOL_T* supported);
    // The engines' callbacks and the dispatcher's entries (1049, 1050).
    static void OnTTSCallback(CBaseTTS* engine, void* user, IMyIUnknown* object, LONG code);
    static void OnSRCallback(CBaseReco* engine, void* user, IMyIUnknown* object, LONG event, const char16_t* text);
    // from: the engine that reported (its callback), or null from the dispatcher.
    void OnTTSEvent(LONG code, CBaseTTS* from = nullptr);
    void FireHeldBookmarks(const EngineSeams* seams);
    void OnSREvent(LONG event, const char16_t* text);
    // 0 the device takes the format; n >= 1 preference row n replaced it; -1 none is taken.
    int AutoSelectWaveFormat(LONG device, CWaveFormat* format, bool output);
    // The engine this call borrowed, while the line still holds it; else null.
    CBaseTTS* GetTTSEngine() const;
    CBaseReco* GetRecoEngine() const;
    bool IsSpeakingNow() const;
    HRESULT GetLastSpeechResult() const { return m_lastSpeechResult; }

protected:
    // Leaves the registry first, kills the timer, drops and deallocates, then frees what the call owns.
    ~CCall() override;
    void OnDeallocating(HCALL handle) override;

private:
    // Drop's work, while the call holds a reference on itself.
    HRESULT DropHeld();
    static uint32_t TagValue(const char* tag);
    void LogV(int level, LONG code, const char* format, va_list args);
    // Kills the call's timer of that handle and clears the marker.
    void StopCallTimer(HCALL handle);
    // Empties the conference list, giving back the references it holds on the other calls.
    void ClearConfCalls();
    // Message 122 at error level with the operation's text and the name of the TAPI result.
    void LogTapiFailure(const char* operation, LONG result);
    LONG ResolveWaveDevice(bool record);
    // The line's playback format (a reference is held from the first use until the call ends).
    CWaveFormat* PlaybackFormatObject();
    void SetActivePlayback(const char* name);
    // The installed modem whose driver description is the line's name, and its wave instance.
    bool FindModemWaveInstance(DWORD* instance);

    std::atomic<bool> m_inConnectedEvent{false};
    std::atomic<DWORD> m_announcer{0};  // thread announcing the call, 0 once announced
    std::string m_name;
    bool m_passthrough = false;
    char m_gatherBuffer[50] = {};
    LONG m_dtmfTimeout = 0;
    std::string m_activePlayback;
    std::atomic<DWORD> m_playing{0};
    std::atomic<CSoundIn*> m_recorder{nullptr};
    std::atomic<CSoundOut*> m_player{nullptr};
    // Host threads that are using the player right now; whoever takes the player out of its slot to
    // destroy it waits until they are done.
    std::atomic<int> m_playerUsers{0};
    void WaitForPlayerUsers() const;
    CPipe* m_waveThread = nullptr;
    std::atomic<bool> m_timerRunning{false};
    std::atomic<DWORD> m_monitorDigitMode{LINEDIGITMODE_DTMFEND};
    std::string m_digitsReceived;
    DWORD m_startTick = 0;
    std::atomic<uint32_t> m_tag;
    // The calls of this call's conference; each other call is held with one reference while listed, so
    // that the view never shows a call that is gone.
    CTapiObjArray<CTapiCall> m_confCalls;
    // Guards the software gathering and the timer marker, used by the host's and the delivering threads.
    mutable std::mutex m_digitLock;
    std::atomic<LONG> m_lastResult{0};
    LONG m_waveInId = kWaveDeviceAutomatic;
    LONG m_waveOutId = kWaveDeviceAutomatic;
    DWORD m_firstDigitTimeout = 20000;
    DWORD m_interDigitTimeout = 10000;
    CAsynIO* m_passthroughIO = nullptr;
    // The wave-analysis settings: set on the host's thread, read when a recording starts (which may run
    // on the dispatcher's thread for a queued recording).
    std::atomic<bool> m_reportFrequencyData{true};
    std::atomic<DWORD> m_fftWindow{5};
    std::atomic<float> m_silenceThreshold{-50.0f};
    std::atomic<float> m_amplitudeThreshold{-25.0f};
    std::atomic<DWORD> m_minSilenceDuration{60};
    std::atomic<DWORD> m_recordMode{0};
    std::atomic<DWORD> m_playMode{0};
    LONG m_gatherCount = 0;
    LONG m_gatherLength = 0;
    std::string m_terminationDigits;
    CConfRelatedCalls* m_confView = nullptr;
    std::vector<LINEMONITORTONE> m_tapiTones;
    DWORD m_dtmfDuration = 80;
    // Guards the job queue, the active playback name and the pending blocks, which the host's threads
    // and the dispatcher's thread both use; held only while they are read or changed.
    mutable std::mutex m_mediaLock;
    std::vector<JOB_ITEM> m_jobQueue;
    CMemoryBuffer* m_memoryClip = nullptr;
    std::shared_ptr<const ClipImage> m_playClip;  // the clip the next StartPlayback plays (m_mediaLock)
    PassthroughBlock* m_passthroughBlock = nullptr;
    MonitorToneEntry* m_toneList = nullptr;
    // The running spectrum of the newest "MONITOR:SIGNAL" recording (m_mediaLock guards the pointer).
    std::shared_ptr<Vesmor::Orvanel::SpectrumStore> m_spectrum;
    std::atomic<DWORD> m_frequencySegmentLimit{4000};
    DWORD m_ttyMode = 0;
    DWORD m_atFlag = 0;
    mutable std::mutex m_modemCallerIdLock;  // the two texts below, set by the line's thread, read by any
    std::string m_modemCallerName;
    std::string m_modemCallerNumber;
    std::vector<std::unique_ptr<MYBUFFER>> m_pendingBlocks;
    std::atomic<HANDLE> m_commHandle{nullptr};
    std::atomic<bool> m_commHandleFetched{false};
    std::string m_lastCallerId;
    // The line's playback format, held while the call lives: players read it in place.
    CWaveFormat* m_playFormat = nullptr;
    // Speech: engines borrowed from the line (compared with the line's before each use), and a
    // recogniser whose Init failed, which the call owns.
    CBaseTTS* m_tts = nullptr;
    CBaseReco* m_reco = nullptr;
    CBaseReco* m_failedReco = nullptr;
    VARIANT_BOOL_T m_textIsXML = 1;
    // The speaking text's start (1) was raised; bookmarks (4) that came before it, held back until then.
    std::atomic<bool> m_ttsStarted{false};
    std::atomic<int> m_heldBookmarks{0};
    HRESULT m_lastSpeechResult = 0;
    // The line's record format, held the same way for the recorders.
    CWaveFormat* m_recordFormat = nullptr;
    CWaveFormat* RecordFormatObject();
};
