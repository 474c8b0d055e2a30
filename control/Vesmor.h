// The native control object: one per host control. It owns the registration with the telephony
// connection, the line and phone collections, the hidden window and its dispatcher, the event callback,
// the media worker thread, the passthrough I/O thread, the log and the control properties.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/EngineLog.h"
#include "control/EngineSeams.h"
#include "control/EngineSettings.h"
#include "control/EventProxy.h"
#include "control/InvisibleWindow.h"
#include "control/MyIUnknown.h"
#include "control/VersionInfo.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_types.h"

struct TAPI_CLIENT;
class CTapiConnection;
class CTAPILines;
class CTAPIPhones;
class CPipe;
class CIOPipe;
class CCall;
class CBaseTTS;
class CEnumTTSEngineModeInfo;
class CBaseReco;
struct SpeechEngineEntry;
class CLine;
class CWaveFormat;
class CEnumLocation;
class CEnumCallingCard;

// The control is its children's log, event sink, settings and host (control/EngineSeams.h): it hands
// them GetSeams() at Init, and they reach it only through those.
class CVesmor final : public InvisibleWindowSink,
                      public IMyIUnknown,
                      public CProxy_IVesmorEvents,
                      public IEngineHost,
                      public IEngineLog,
                      public IEngineSettings {
public:
    CVesmor();

    // What a child of this control is handed at Init.
    const EngineSeams& GetSeams() const { return m_seams; }

    // ---- lifecycle
    HRESULT Initialize(VARIANT_BOOL_T* started);
    HRESULT Uninitialize();
    HRESULT get_Lines(CTAPILines** lines);
    HRESULT get_Phones(CTAPIPhones** phones);

    // ---- log facility (WriteLog and LogError come with IEngineLog)
    LONG WriteLogV(log_level_t level, LONG code, const char* lineName, const char* format, va_list args) override;
    LONG LogTrace(LONG code, const char* lineName, const char* format, ...);
    LONG LogDebug(LONG code, const char* lineName, const char* format, ...);
    LONG LogInfo(LONG code, const char* lineName, const char* format, ...);
    HRESULT WriteLogFile(const char* text, LONG code);
    HRESULT OpenLogFile();
    HRESULT CloseLogFile();
    bool IsLogFileOpen();

    // ---- log properties
    HRESULT get_LogFile(std::string& path) override;
    HRESULT set_LogFile(const char* path);
    HRESULT get_LogFileMaxSize(LONG* size) override;
    HRESULT set_LogFileMaxSize(LONG size);
    HRESULT get_DebugLevel(log_level_t* level) override;
    HRESULT set_DebugLevel(log_level_t level);
    HRESULT get_ErrCode(LONG* code);
    HRESULT get_ErrString(std::string& text);

    // ---- other control properties
    HRESULT get_AboutVersion(std::string& version);
    HRESULT get_CrossThreadEvents(VARIANT_BOOL_T* value) override;
    HRESULT set_CrossThreadEvents(VARIANT_BOOL_T value);
    HRESULT get_FullDuplexVoice(VARIANT_BOOL_T* value) override;
    HRESULT set_FullDuplexVoice(VARIANT_BOOL_T value);
    HRESULT get_AutoDropOnDisconnect(VARIANT_BOOL_T* value) override;
    HRESULT set_AutoDropOnDisconnect(VARIANT_BOOL_T value);
    HRESULT get_BaudotRate(LONG* value) override;
    HRESULT set_BaudotRate(LONG value);
    HRESULT get_GenerateAmplitude(double* value) override;
    HRESULT set_GenerateAmplitude(double value);
    HRESULT get_RecordTimeOut(LONG* value) override;
    HRESULT get_WavePlayDeviceClass(std::string& value) override;
    HRESULT set_WavePlayDeviceClass(const char* value);
    HRESULT get_WaveRecordDeviceClass(std::string& value) override;
    HRESULT set_WaveRecordDeviceClass(const char* value);
    // Media, speech and record settings (VesmorProperties.cpp). Boolean getters refuse a null place
    // with E_INVALIDARG, the others with E_POINTER.
    HRESULT get_RTWaveConvert(VARIANT_BOOL_T* value) override;
    HRESULT set_RTWaveConvert(VARIANT_BOOL_T value);
    HRESULT get_RecordRemoveDTMFs(VARIANT_BOOL_T* value) override;
    HRESULT set_RecordRemoveDTMFs(VARIANT_BOOL_T value);
    HRESULT get_SAPI_UseNativeAudioObj(VARIANT_BOOL_T* value);
    HRESULT set_SAPI_UseNativeAudioObj(VARIANT_BOOL_T value);
    HRESULT get_SR_UseSAPI5(VARIANT_BOOL_T* value);
    HRESULT set_SR_UseSAPI5(VARIANT_BOOL_T value);
    HRESULT get_TTS_UseSAPI5(VARIANT_BOOL_T* value);
    HRESULT set_TTS_UseSAPI5(VARIANT_BOOL_T value);
    HRESULT get_SR_Engine(std::string& value);
    HRESULT set_SR_Engine(const char* value);
    HRESULT get_TTS_Engine(std::string& value);
    // Stored only when it differs from the current text.
    HRESULT set_TTS_Engine(const char* value);
    HRESULT get_TTS_Speed(LONG* value);
    HRESULT set_TTS_Speed(LONG value);
    HRESULT get_TTS_Volume(LONG* value);
    HRESULT set_TTS_Volume(LONG value);
    HRESULT get_PlayBufferLength(LONG* value);
    HRESULT set_PlayBufferLength(LONG value);
    HRESULT get_RecordBufferLength(LONG* value) override;
    HRESULT set_RecordBufferLength(LONG value);
    HRESULT get_RecordFormatID(std::string& value);
    // Any text; RecordFormat becomes the ACM's description of the decoded format, a blank and its tag name.
    HRESULT set_RecordFormatID(const char* value);
    HRESULT get_RecordFormat(std::string& value);
    // Does nothing: the description follows RecordFormatID.
    HRESULT set_RecordFormat(const char* value);

    // ---- dialing information (VesmorDialing.cpp)
    // The control's location and calling-card lists, made and filled on first use, with one reference
    // added for the caller; E_NOINTERFACE when they cannot be made.
    HRESULT get_Locations(CEnumLocation** locations);
    HRESULT get_CallingCards(CEnumCallingCard** cards);
    HRESULT GetCountryCount(LONG* count);
    // "<name> (<code>)"; E_INVALIDARG without a country list or for an index outside it.
    HRESULT GetCountryName(LONG index, BSTR* name);
    HRESULT GetCountryCode(LONG index, LONG* code);
    // The current location of the cached translate capabilities; E_FAIL without them.
    HRESULT get_CurrentLocationID(LONG* id);
    // Applied at once while the telephony connection is up, else remembered for Initialize.
    HRESULT set_CurrentLocationID(LONG id);

    // ---- wave devices by name: -1 the mapper, -2 let TAPI name the call's device, or a device number
    LONG GetWaveDeviceID(const char* name, DWORD number, bool record) override;
    HRESULT set_RecordTimeOut(LONG value);

    // ---- hidden window and dispatcher
    LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;
    LONG_PTR HandleWorkerMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;
    // S_OK and the call when the address names a live or closing call object; E_FAIL otherwise.
    HRESULT ValidateCall(const void* address, CCall** call) override;
    // A text-to-speech engine (not initialised) chosen by TTS_UseSAPI5 and TTS_Engine, with the entry its
    // Init takes: 0, a failing HRESULT or -1 (each failure reported with the label).
    HRESULT CreateTTSEngine(CBaseTTS** engine, SpeechEngineEntry* entry, const char* label) override;
    // The recogniser chosen by SR_UseSAPI5 and SR_Engine, likewise.
    HRESULT CreateRecoEngine(CBaseReco** engine, SpeechEngineEntry* entry, const char* label) override;
    const std::string& GetTTSEngineText() const override { return m_ttsEngine; }
    const std::string& GetSREngineText() const override { return m_srEngine; }
    bool UsesSAPI5ForTTS() const override { return m_ttsUseSAPI5 != 0; }
    bool UsesSAPI5ForSR() const override { return m_srUseSAPI5 != 0; }
    bool UsesNativeAudioObject() const override { return m_sapiUseNativeAudioObj != 0; }
    LONG GetTTSSpeed() const override { return m_ttsSpeed; }
    LONG GetTTSVolume() const override { return m_ttsVolume; }
    // Speaks the text on the wave mapper with the control's settings; *spoken -1 when accepted.
    HRESULT SpeakTest(const char* text, int16_t* spoken) override;
    // The list of installed voices and modes, built at the first get (one reference for the caller).
    HRESULT get_TTS_EngineModes(CEnumTTSEngineModeInfo** modes);
    HRESULT ReleaseTTSEngineModes(void* argument);
    // Frees the speak-test engine and the engine-mode list.
    void ReleaseSpeech();
    // S_OK and the call (one reference added for the caller) whose line knows that TAPI call handle.
    HRESULT FindCallByTimer(DWORD timerId, CCall** call);
    HWND GetWindowHandle() const override { return m_window.GetHwnd(); }
    const CInvisibleWindow& GetInvisibleWindow() const { return m_window; }

    // ---- small operations
    // The reply's result of a request identifier; E_INVALIDARG while no telephony connection is in use.
    HRESULT WaitForReply(LONG requestId, LONG timeout, LONG* result);
    // A make-call request from another program (the connection calls it for every control).
    void OnLineRequest(DWORD lineApp) override;
    CTapiLine* NewLine(CTapiConnection* connection, DWORD deviceId) override;
    CTapiPhone* NewPhone(CTapiConnection* connection, DWORD deviceId, LONG* result) override;
    // Small operations (VesmorOperations.cpp).
    // Dispatches the calling thread's messages: without waiting until the queue is empty (a quit message
    // is put back and answers -1), with it until the thread is told to quit.
    HRESULT DoEvents(VARIANT_BOOL_T wait);
    // Registers (or unregisters) the control's connection as recipient of make-call requests; *changed
    // is -1 when the telephony service agreed.
    HRESULT RegReqMakeCallRecipient(VARIANT_BOOL_T enable, VARIANT_BOOL_T* changed);
    // The control's line of that device identifier with one reference added, or null (S_OK both ways).
    HRESULT GetLineByDeviceID(LONG deviceId, CLine** line);
    // Closes every open line of the control.
    HRESULT CloseAll();
    // The About box: headless, its text goes where message boxes go, as if confirmed.
    HRESULT AboutBox();
    // Pages 0 to 3 (record format, text-to-speech, recognition, About); any other number is E_FAIL.
    HRESULT ShowPropertyPage(LONG page, LONG* result);

    // ---- error texts (they also keep the code in ErrCode)
    const char* LineErrorText(LONG code, char* buffer, size_t size) override;
    const char* PhoneErrorText(LONG code, char* buffer, size_t size) override;

    // ---- state the engine reads
    TAPI_CLIENT* GetClient() const override { return m_client; }
    CPipe* GetPipe() const override { return m_pipe; }
    // The references that end-of-call messages (1053) carry: kept here while the message is on its way,
    // so that one that never arrives (its window went first) is still given back. Hold adds the line's
    // reference; Take removes one entry (true when there was one), leaving the reference to the caller;
    // ReleaseEndCallHolds gives back every reference still held.
    void HoldForEndCall(CLine* line) override;
    bool TakeEndCallHold(CLine* line) override;
    void ReleaseEndCallHolds();
    // Stops the players and recorders of the calls on this control's lines (each holds its call, so a
    // call whose line closes under its media would keep them, their files and devices for good).
    void StopMediaOfCalls();
    CIOPipe* GetIOPipe() const override { return m_ioPipe; }
    LONG GetPlayBufferLength() const override { return m_playBufferLength; }
    std::string GetRecordFormatID() override;
    // The record-format page's own description of the format it applied (the setter ignores texts).
    void SetRecordFormatDescription(const std::string& description);
    bool IsVB6Host() const { return m_isVB6Host; }

    // The control's writer of the system report into the log.
    void WriteSystemReport();

    // A new wave-format object (one reference) holding the 'fmt ' chunk of the file.
    HRESULT GetWaveFormat(BSTR fileName, CWaveFormat** format);

protected:
    // Destruction goes through IMyIUnknown::Destroy.
    ~CVesmor() override;

private:
    HRESULT InitializeSteps(VARIANT_BOOL_T* started);
    // Gives up the control's location and calling-card lists.
    void ReleaseDialingLists();
    void StartPipe();
    void FireDebugDirect(const char* text);
    // Debug output of the process (OutputDebugStringA, message boxes) while the control is initialised:
    // each line of the text becomes a LOG_DEBUG entry (and so OnDebug).
    static void OnDebugOutput(void* control, const char* text);

    EngineSeams m_seams{this, this, this, this};

    // Log state.
    std::mutex m_logLock;   // the open stream and its path
    std::mutex m_errLock;   // ErrCode and ErrString
    std::string m_logFile = ".\\Vesmor_log.txt";
    LONG m_logFileMaxSize = 10485760;
    FILE* m_logStream = nullptr;
    int64_t m_logPosition = -1;  // bytes in the open file, kept as entries are written; -1 unknown
    log_level_t m_debugLevel = LOG_TRACE;
    LONG m_errCode = 0;
    std::string m_errString;

    // Registration, collections, window, workers.
    TAPI_CLIENT* m_client = nullptr;
    CTAPILines* m_lines = nullptr;
    CTAPIPhones* m_phones = nullptr;
    CEnumLocation* m_locations = nullptr;
    CEnumCallingCard* m_callingCards = nullptr;
    CInvisibleWindow m_window;
    CPipe* m_pipe = nullptr;
    CIOPipe* m_ioPipe = nullptr;
    bool m_isVB6Host = false;
    std::atomic<uint64_t> m_debugListener{0};

    // Control properties.
    VARIANT_BOOL_T m_rtWaveConvert = 0;
    LONG m_ttsSpeed = -1;
    LONG m_ttsVolume = 100;
    LONG m_playBufferLength = 0;
    LONG m_recordBufferLength = 0;
    VARIANT_BOOL_T m_ttsUseSAPI5 = 1;
    VARIANT_BOOL_T m_srUseSAPI5 = 1;
    VARIANT_BOOL_T m_sapiUseNativeAudioObj = 1;
    LONG m_currentLocationID = -1;
    VARIANT_BOOL_T m_fullDuplexVoice = 0;
    VARIANT_BOOL_T m_recordRemoveDTMFs = 0;
    LONG m_baudotRate = 0;
    float m_generateAmplitude = -6.0f;
    VARIANT_BOOL_T m_autoDropOnDisconnect = 0;
    LONG m_recordTimeOut = 30;
    std::string m_recordFormatID = "01000100401F0000803E0000020010000000";
    std::string m_recordFormat = "PCM 16-bits 8KHz Mono";
    std::string m_wavePlayDeviceClass = "wave/out";
    std::string m_waveRecordDeviceClass = "wave/in";
    std::mutex m_textLock;  // the text properties that worker threads read
    // Product names of the wave devices, built on first lookup and freed by Uninitialize.
    std::mutex m_deviceNamesLock;
    std::mutex m_endCallLock;  // guards m_endCallHolds only
    std::vector<CLine*> m_endCallHolds;
    std::vector<std::string> m_recordDeviceNames;
    std::vector<std::string> m_playDeviceNames;
    bool m_recordNamesBuilt = false;
    bool m_playNamesBuilt = false;
    // Each list's positions by name (in small letters) and by the number a name carries, first device
    // first; made with the list.
    struct DeviceNameIndex {
        std::unordered_map<std::string, LONG> byName;
        std::unordered_map<int, LONG> byNumber;
    };
    DeviceNameIndex m_recordNameIndex;
    DeviceNameIndex m_playNameIndex;
    std::string m_ttsEngine;
    CBaseTTS* m_speakTestEngine = nullptr;
    std::string m_speakTestEngineName;
    CEnumTTSEngineModeInfo* m_engineModes = nullptr;
    std::string m_srEngine;
};

// 0 when the device name carries "#<number> " (at most nine characters between '#' and the blank).
int MatchDeviceNumber(const char* deviceName, DWORD number);

// The connection in use: set by the first Initialize, cleared by the last Uninitialize.
CTapiConnection* VesmorConnectionInUse();
