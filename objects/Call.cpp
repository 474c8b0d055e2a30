/*
 * Carries one telephone call for the host on top of CTapiCall: its identity and lifetime, logging,
 * call information, wave device numbers, answering, dropping and deallocating, and a timer.
 * Settings, log and pipe are reached through the line that owns the call, so a call without a line
 * logs nothing and falls back to defaults. Init has to run before the timer methods, since it
 * fetches the pipe they work on. Most TAPI failures go to the log and an output value while the
 * method still returns S_OK. Drop and Deallocate hold references of their own, because either can
 * set off the release of the call or its line.
 */
#include "objects/Call.h"
#include "speech/SpeechEngine.h"


#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "control/EngineSeams.h"
#include "objects/MonitorToneEntry.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "media/WaveFormat.h"
#include "modem/IOPipe.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiLine.h"

namespace {

// A tag is four characters, exactly what fits the 32-bit value that is stored and compared
// atomically. HasValidTag accepts both tags, IsClosing just the second, so a closing call still
// counts as a valid object.
constexpr char kLiveTag[] = "ICAL";
constexpr char kClosingTag[] = "@CAL";

// The size and offset pairs of the variable parts that CallInfoBuffer hands out, by index.
bool CallInfoPart(const LINECALLINFO& info, LONG index, DWORD* size, DWORD* offset) {
    // For an index outside 0 to 8 the outputs stay as the caller set them, and false is the sole
    // sign that nothing was chosen.
    switch (index) {
    case 0: *size = info.dwUserUserInfoSize; *offset = info.dwUserUserInfoOffset; return true;
    case 1: *size = info.dwDevSpecificSize; *offset = info.dwDevSpecificOffset; return true;
    case 2: *size = info.dwCallDataSize; *offset = info.dwCallDataOffset; return true;
    case 3: *size = info.dwChargingInfoSize; *offset = info.dwChargingInfoOffset; return true;
    case 4: *size = info.dwHighLevelCompSize; *offset = info.dwHighLevelCompOffset; return true;
    case 5: *size = info.dwLowLevelCompSize; *offset = info.dwLowLevelCompOffset; return true;
    case 6: *size = info.dwDisplaySize; *offset = info.dwDisplayOffset; return true;
    case 7: *size = info.dwSendingFlowspecSize; *offset = info.dwSendingFlowspecOffset; return true;
    case 8: *size = info.dwReceivingFlowspecSize; *offset = info.dwReceivingFlowspecOffset; return true;
    default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Construction and identity

CCall::CCall() : m_tag(TagValue(kLiveTag)) {
    SetCountedObject(this);
    RegisterCallObject(this);
}

CCall::~CCall() {
    // From here on no message can reach the call any more.
    UnregisterCallObject(this);
    // The timer is keyed by the call handle, so it is killed before the shutdown below, while the
    // handle can still be read from the call.
    KillCallTimer();
    // Drop and deallocate while everything TAPI may still write into (the gather buffer) exists.
    ShutDownCall();
    m_jobQueue.clear();
    m_pendingBlocks.clear();
    m_tapiTones.clear();
    while (MonitorToneEntry* entry = m_toneList) {
        // The next pointer is read before the delete, since the entry's memory is gone afterwards.
        m_toneList = entry->next;
        delete entry;
    }
    ClearConfCalls();
    // Release gives back the count and reports what is left; the holder that brings it to zero
    // must call Destroy. The two wave formats below follow the same rule.
    if (m_confView && m_confView->Release() == 0) m_confView->Destroy();
    m_confView = nullptr;
    FreePassthroughBlock(m_passthroughBlock);
    m_passthroughBlock = nullptr;
    if (m_playFormat && m_playFormat->Release() == 0) m_playFormat->Destroy();
    m_playFormat = nullptr;
    if (m_recordFormat && m_recordFormat->Release() == 0) m_recordFormat->Destroy();
    m_recordFormat = nullptr;
    delete m_failedReco;
    m_failedReco = nullptr;
}

// Copies at most four characters in memory order, so the number depends on the byte order: on a
// little-endian machine "ICAL" (49 43 41 4C) becomes 0x4C414349. A shorter tag leaves the
// remaining bytes zero, and null gives 0.
uint32_t CCall::TagValue(const char* tag) {
    uint32_t value = 0;
    if (tag) std::memcpy(&value, tag, std::min<size_t>(std::strlen(tag), sizeof(value)));
    return value;
}

void CCall::SetTag(const char* tag) { m_tag.store(TagValue(tag)); }

// Reverses TagValue. A four-character tag fills the array with no terminator, so strnlen bounds
// the length; a shorter tag ends at its first zero byte.
std::string CCall::GetTag() const {
    uint32_t value = m_tag.load();
    char text[sizeof(value)];
    std::memcpy(text, &value, sizeof(value));
    return std::string(text, strnlen(text, sizeof(text)));
}

bool CCall::IsClosing() const { return m_tag.load() == TagValue(kClosingTag); }

bool CCall::HasValidTag() const {
    uint32_t value = m_tag.load();
    return value == TagValue(kLiveTag) || value == TagValue(kClosingTag);
}

// Records the announcing thread. Other threads stay in WaitAnnounced until m_announcer is back at
// 0, so whoever begins an announcement must see that it is cleared on every path.
void CCall::BeginAnnouncement() { m_announcer.store(GetCurrentThreadId()); }

void CCall::WaitAnnounced() const {
    const DWORD me = GetCurrentThreadId();
    for (;;) {
        const DWORD announcer = m_announcer.load();
        // The announcing thread passes straight through; it would otherwise wait for itself for
        // ever.
        if (announcer == 0 || announcer == me) return;
        Sleep(1);  // handles what other threads send to this one meanwhile
    }
}

// The cast is unchecked and relies on the owner being a CLine; a null owner stays null.
CLine* CCall::GetLine() const { return static_cast<CLine*>(GetLineOwner()); }

IEngineHost* CCall::GetOwner() const {
    CLine* line = GetLine();
    return line ? line->GetOwner() : nullptr;
}

// Null when the call has no line, so callers test the result before they use the log or the
// settings.
const EngineSeams* CCall::GetSeams() const {
    CLine* line = GetLine();
    return line ? line->GetSeams() : nullptr;
}

HRESULT CCall::Init(CLine* line, HCALL callHandle) {
    CTapiCall::Init(line, callHandle);
    m_startTick = GetTickCount();
    m_frequencySegmentLimit = 4000;
    m_ttyMode = 0;
    m_dtmfDuration = 80;
    const EngineSeams* seams = line ? line->GetSeams() : nullptr;
    // The line's pipe runs the call's timer. Without it SetCallTimer returns 0 and ResetCallTimer
    // returns false.
    m_waveThread = seams ? seams->host->GetPipe() : nullptr;
    char name[kMaxNameLength + 1];
    std::snprintf(name, sizeof(name), "%s (HCALL:0x%x)", line ? line->GetName().c_str() : "",
                  static_cast<unsigned>(callHandle));
    m_name = name;
    m_monitorDigitMode.store(LINEDIGITMODE_DTMFEND);
    m_passthrough = false;
    m_activePlayback.clear();
    m_commHandle.store(nullptr);
    // With the flag down CloseCommHandle does nothing, so a new call cannot close a handle it
    // never fetched.
    m_commHandleFetched.store(false);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Logging and errors

void CCall::LogV(int level, LONG code, const char* format, va_list args) {
    const EngineSeams* seams = GetSeams();
    if (!seams) return;
    seams->log->WriteLogV(static_cast<log_level_t>(level), code, m_name.c_str(), format, args);
}

void CCall::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(LOG_DEBUG, 0, format, args);
    va_end(args);
}

void CCall::LogLevel(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(level, 0, format, args);
    va_end(args);
}

// The text travels as an argument of "%s", so a percent sign inside it is printed and not taken as
// a format.
void CCall::ReportError(const char* text, LONG code) {
    const EngineSeams* seams = GetSeams();
    if (seams) seams->log->WriteLog(LOG_ERROR, code, m_name.c_str(), "%s", text ? text : "");
}

void CCall::LogTapiFailure(const char* operation, LONG result) {
    const EngineSeams* seams = GetSeams();
    if (!seams) return;
    char error[64];
    seams->log->LineErrorText(result, error, sizeof(error));
    seams->log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, operation, error);
}

// ---------------------------------------------------------------------------------------------------
// Information getters

std::shared_ptr<LINECALLINFO> CCall::GetCallInfo(bool refresh) {
    // No exception leaves this method: it is logged and becomes a null result, which callers must
    // expect and replace with a default or an error.
    try {
        return CTapiCall::GetCallInfo(refresh);
    } catch (const std::exception& e) {
        LogLevel(LOG_ERROR, "\n\n***** Exception *****\n%s\n", e.what());
    } catch (...) {
        LogLevel(LOG_ERROR, "\n\n***** Exception *****\n%s\n", "");
    }
    return nullptr;
}

HRESULT CCall::get_Handle(LONG* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = static_cast<LONG>(GetHandle());
    return S_OK;
}

HRESULT CCall::get_CallState(LONG* state) {
    if (!state) return E_INVALIDARG;
    *state = static_cast<LONG>(GetCallState());
    return S_OK;
}

HRESULT CCall::get_CallStateString(std::string& text) {
    text = GetCallStateString();
    return S_OK;
}

// The line is handed out with a reference added, which the caller has to release. A call without a
// line gives S_OK and null.
HRESULT CCall::get_LineOwner(CLine** line) {
    if (!line) return E_INVALIDARG;
    *line = GetLine();
    if (*line) (*line)->AddRef();
    return S_OK;
}

// Answer and DropHeld store their TAPI result here: a negative value is an error code, anything
// else the request's ID.
HRESULT CCall::get_LastRequestID(LONG* result) {
    if (!result) return E_INVALIDARG;
    *result = m_lastResult.load();
    return S_OK;
}

// An AT-command call has no TAPI information, so its name comes from what SetModemCallerID stored.
// For other calls the information is refreshed first, because caller ID can arrive after the call
// was first offered.
HRESULT CCall::get_CallerIDName(std::string& text) {
    if (IsATCall()) {
        std::lock_guard<std::mutex> lock(m_modemCallerIdLock);
        text = m_modemCallerName;
        return S_OK;
    }
    GetCallInfo(true);
    text = GetCallerIDName();
    return S_OK;
}

HRESULT CCall::get_CallerIDNumber(std::string& text) {
    if (IsATCall()) {
        std::lock_guard<std::mutex> lock(m_modemCallerIdLock);
        text = m_modemCallerNumber;
        return S_OK;
    }
    GetCallInfo(true);
    text = GetCallerIDNumber();
    return S_OK;
}

// Called when the modem's caller ID is known, possibly while a host thread reads it; the lock
// keeps a getter from copying a string that is half assigned.
void CCall::SetModemCallerID(const std::string& name, const std::string& number) {
    std::lock_guard<std::mutex> lock(m_modemCallerIdLock);
    m_modemCallerName = name;
    m_modemCallerNumber = number;
}

HRESULT CCall::get_CalledIDName(std::string& text) {
    text = GetCalledIDName();
    return S_OK;
}

HRESULT CCall::get_CalledIDNumber(std::string& text) {
    text = GetCalledIDNumber();
    return S_OK;
}

HRESULT CCall::get_ConnectedIDName(std::string& text) {
    text = GetConnectedIDName();
    return S_OK;
}

HRESULT CCall::get_ConnectedIDNumber(std::string& text) {
    text = GetConnectedIDNumber();
    return S_OK;
}

HRESULT CCall::get_RedirectionIDName(std::string& text) {
    text = GetRedirectionIDName();
    return S_OK;
}

HRESULT CCall::get_RedirectionIDNumber(std::string& text) {
    text = GetRedirectionIDNumber();
    return S_OK;
}

HRESULT CCall::get_RedirectingIDName(std::string& text) {
    text = GetRedirectingIDName();
    return S_OK;
}

HRESULT CCall::get_RedirectingIDNumber(std::string& text) {
    text = GetRedirectingIDNumber();
    return S_OK;
}

// Builds one getter per LINECALLINFO field. The getter returns S_OK even without call information,
// and the absent argument is then the value the host sees.
#define VESMOR_CALLINFO_GETTER(getter, field, absent)                       \
    HRESULT CCall::getter(LONG* value) {                                    \
        if (!value) return E_INVALIDARG;                                    \
        std::shared_ptr<LINECALLINFO> info = GetCallInfo();                 \
        *value = static_cast<LONG>(info ? info->field : (absent));          \
        return S_OK;                                                        \
    }
// The call, related call and trunk numbers fall back to kUnknownInfo, which keeps "not known"
// apart from a number 0. Flags, origin, reason and modes fall back to 0, meaning no bit is set.
VESMOR_CALLINFO_GETTER(get_CallID, dwCallID, kUnknownInfo)
VESMOR_CALLINFO_GETTER(get_RelatedCallID, dwRelatedCallID, kUnknownInfo)
VESMOR_CALLINFO_GETTER(get_TrunkNo, dwTrunk, kUnknownInfo)
VESMOR_CALLINFO_GETTER(get_CallerIDFlags, dwCallerIDFlags, 0u)
VESMOR_CALLINFO_GETTER(get_CalledIDFlags, dwCalledIDFlags, 0u)
VESMOR_CALLINFO_GETTER(get_ConnectedIDFlags, dwConnectedIDFlags, 0u)
VESMOR_CALLINFO_GETTER(get_RedirectionIDFlags, dwRedirectionIDFlags, 0u)
VESMOR_CALLINFO_GETTER(get_RedirectingIDFlags, dwRedirectingIDFlags, 0u)
VESMOR_CALLINFO_GETTER(get_CallOrigin, dwOrigin, 0u)
VESMOR_CALLINFO_GETTER(get_CallReason, dwReason, 0u)
VESMOR_CALLINFO_GETTER(get_MediaMode, dwMediaMode, 0u)
VESMOR_CALLINFO_GETTER(get_BearerMode, dwBearerMode, 0u)
#undef VESMOR_CALLINFO_GETTER

#define VESMOR_CALLSTATUS_GETTER(getter, field)                             \
    HRESULT CCall::getter(LONG* value) {                                    \
        if (!value) return E_INVALIDARG;                                    \
        std::shared_ptr<LINECALLSTATUS> status = GetCallStatus();           \
        if (status) *value = static_cast<LONG>(status->field);              \
        return S_OK;                                                        \
    }
VESMOR_CALLSTATUS_GETTER(get_StateMode, dwCallStateMode)
VESMOR_CALLSTATUS_GETTER(get_Privilege, dwCallPrivilege)
VESMOR_CALLSTATUS_GETTER(get_Features, dwCallFeatures)
#undef VESMOR_CALLSTATUS_GETTER

HRESULT CCall::CallInfoBuffer(LONG index, VARIANT* buffer) {
    // The two E_FAIL returns come before VariantClear and leave the caller's variant as it was.
    // After that every path returns S_OK, and an empty variant means the part does not exist or
    // could not be copied.
    if (!buffer) return E_FAIL;
    std::shared_ptr<LINECALLINFO> info = GetCallInfo();
    if (!info) return E_FAIL;
    // VariantClear frees what the variant held, so the caller must pass an initialised one.
    VariantClear(buffer);
    DWORD size = 0, offset = 0;
    if (!CallInfoPart(*info, index, &size, &offset)) return S_OK;
    const BYTE* bytes = TapiBlockBytes(info.get(), size, offset);
    if (!bytes) return S_OK;
    // The lower bound is 1, not 0: a part of 5 bytes has the indexes 1 to 5.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 1, size);
    if (!array) return S_OK;
    void* data = nullptr;
    if (SafeArrayAccessData(array, &data) != S_OK) {
        SafeArrayDestroy(array);
        return S_OK;
    }
    std::memcpy(data, bytes, size);
    SafeArrayUnaccessData(array);
    // The variant now owns the array, and the caller's VariantClear frees it. The type is set only
    // after the copy succeeded, so a failure never leaves a variant pointing at a destroyed array.
    V_VT(buffer) = VT_ARRAY | VT_UI1;
    V_ARRAY(buffer) = array;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Wave device numbers

HRESULT CCall::get_WaveInDeviceID(LONG* id) {
    if (!id) return E_INVALIDARG;
    *id = GetWaveInDeviceID();
    return S_OK;
}

// A number set here wins over every search in ResolveWaveDevice; kWaveDeviceAutomatic turns the
// search on again.
HRESULT CCall::set_WaveInDeviceID(LONG id) {
    m_waveInId = id;
    return S_OK;
}

HRESULT CCall::get_WaveOutDeviceID(LONG* id) {
    if (!id) return E_INVALIDARG;
    *id = GetWaveOutDeviceID();
    return S_OK;
}

HRESULT CCall::set_WaveOutDeviceID(LONG id) {
    m_waveOutId = id;
    return S_OK;
}

LONG CCall::GetWaveInDeviceID() { return ResolveWaveDevice(true); }

LONG CCall::GetWaveOutDeviceID() { return ResolveWaveDevice(false); }

// Tries the sources in order and stops at the first hit: the number the host set, the settings'
// device for the configured class, the line's own device for that class, then the modem's wave
// instance. The result is not stored, so each request searches again and follows changed settings.
LONG CCall::ResolveWaveDevice(bool record) {
    const LONG stored = record ? m_waveInId : m_waveOutId;
    if (stored != kWaveDeviceAutomatic) return stored;

    const EngineSeams* seams = GetSeams();
    std::string deviceClass;
    LONG id = kWaveDeviceAutomatic;
    if (seams) {
        if (record)
            seams->settings->get_WaveRecordDeviceClass(deviceClass);
        else
            seams->settings->get_WavePlayDeviceClass(deviceClass);
        id = seams->settings->GetWaveDeviceID(deviceClass.c_str(), 0, record);
        if (id != kWaveDeviceAutomatic) return id;
    }
    // No class is configured, or there is no line to ask for settings: TAPI's default wave ID is
    // the answer, and the searches by class are skipped.
    if (deviceClass.empty()) return static_cast<LONG>(record ? GetWaveInID() : GetWaveOutID());

    if (CLine* line = GetLine()) {
        id = static_cast<LONG>(line->GetID(deviceClass.c_str()));
        if (id != kWaveDeviceAutomatic) return id;
    }

    if (seams) seams->log->WriteLog(LOG_DEBUG, 156, m_name.c_str(), nullptr, deviceClass.c_str());
    DWORD instance = 0;
    // FindModemWaveInstance returns false here, so a search that gets this far ends with the error
    // entry and kWaveDeviceAutomatic, which callers must treat as "no device".
    if (seams && FindModemWaveInstance(&instance)) {
        id = seams->settings->GetWaveDeviceID(nullptr, instance, record);
        if (id != kWaveDeviceAutomatic) return id;
    }
    if (seams) seams->log->WriteLog(LOG_ERROR, 180, m_name.c_str(), nullptr);
    return kWaveDeviceAutomatic;
}

bool CCall::FindModemWaveInstance(DWORD*) {
    // The platform keeps no store of installed modem drivers, so no modem's driver description can
    // name this line.
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Call control

HRESULT CCall::Answer(VARIANT_BOOL_T* answered) {
    // Failure of the request shows in the output, not in the return value: -1 (the COM true) when
    // TAPI accepted it, 0 otherwise. Acceptance does not mean the call is connected yet; that
    // arrives as a later call state.
    if (!answered) return E_INVALIDARG;
    *answered = 0;
    const LONG r = static_cast<LONG>(CTapiCall::Answer());
    m_lastResult.store(r);
    if (r >= 0) {
        *answered = -1;
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_DEBUG, 183, m_name.c_str(), nullptr);
    } else {
        LogTapiFailure("Answer()", r);
    }
    return S_OK;
}

HRESULT CCall::Drop() {
    // A host may drop a call it holds no reference on (one it was offered): the idle state the drop
    // brings is handled on the line's monitor thread, which gives up the line's reference, and may come
    // before the request returns here. The call holds itself until the drop is done.
    AddRef();
    // The result is kept in a local because ReleaseCall may destroy the call, after which no
    // member may be touched.
    const HRESULT hr = DropHeld();
    CLine::ReleaseCall(this);
    return hr;
}

HRESULT CCall::DropHeld() {
    // Media, speech and passthrough are stopped before the line is dropped, while the call they
    // work on still exists. An AT-command call gets these stops too, but then returns without a
    // TAPI request and leaves m_lastResult unchanged.
    StopAllMedia();
    // The line's speech engine, lent to this call, stops speaking at once.
    if (CBaseTTS* engine = GetTTSEngine(); engine && engine->GetCallbackObject() == this) {
        VARIANT_BOOL_T stopped = 0;
        SpeakStop(0, &stopped);
    }
    if (m_passthroughIO) {
        if (m_passthrough) Log("leaving the Passthrough mode");
        StopPassthroughIO();
    }
    // An AT-command call ends through its modem.
    if (m_atFlag) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::Drop());
    m_lastResult.store(r);
    if (r >= 0)
        Log("Drop the call");
    else
        LogTapiFailure("Drop()", r);
    return S_OK;
}

HRESULT CCall::Deallocate(VARIANT_BOOL_T* deallocated) {
    if (!deallocated) return E_INVALIDARG;
    *deallocated = 0;
    // Deallocation takes the call off its line; the line is held until the end of the call is reported.
    CLine* line = GetLine();
    // The seams are fetched now as well, since GetSeams goes through the line and the call has
    // left it once deallocation succeeds. That is also why the failure below is logged by hand and
    // not through LogTapiFailure.
    if (line) line->AddRef();
    const EngineSeams* seams = line ? line->GetSeams() : nullptr;
    const LONG r = CTapiCall::Deallocate();
    if (r < 0) {
        if (seams) {
            char error[64];
            seams->log->LineErrorText(r, error, sizeof(error));
            seams->log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "Deallocate()", error);
        }
    } else {
        *deallocated = -1;
        if (seams) seams->log->WriteLog(LOG_DEBUG, 0, m_name.c_str(), "%s", "Deallocate the call");
        // Reported only after a successful deallocation, and before the reference taken above is
        // given back, as that release may destroy the line.
        if (line) line->NotifyEndCall();
    }
    if (line && line->Release() == 0) line->Destroy();
    // After a failure the line keeps its reference to the call, so the call stays alive and can be
    // deallocated again.
    if (r < 0) return S_OK;
    // The line's reference goes once, whoever gives it up first (this, the line's idle handling or its
    // close). Nothing of the call is touched after the release.
    if (TakeLineReference() && Release() == 0) Destroy();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// The call's timer

LONG CCall::SetCallTimer(DWORD milliseconds) {
    // The call handle serves as the timer's key, so a call without a handle cannot have a timer.
    // Returns 0 when none was started.
    const HCALL handle = GetHandle();
    if (!m_waveThread || handle == 0) return 0;
    LONG id = m_waveThread->SetTimer(static_cast<LONG>(handle), milliseconds);
    if (id != 0) m_timerRunning.store(true);
    return id;
}

// Marks the timer as running on success, so that a later StopCallTimer really kills it.
bool CCall::ResetCallTimer(DWORD milliseconds) {
    const HCALL handle = GetHandle();
    if (!m_waveThread || handle == 0) return false;
    bool reset = m_waveThread->ResetTimer(static_cast<LONG>(handle), milliseconds);
    if (reset) m_timerRunning.store(true);
    return reset;
}

void CCall::KillCallTimer() { StopCallTimer(GetHandle()); }

void CCall::StopCallTimer(HCALL handle) {
    // The exchange lets just one caller through when several stop the timer at once, and makes a
    // repeated stop harmless, such as one from OnDeallocating followed by the destructor's.
    if (!m_timerRunning.exchange(false)) return;
    if (m_waveThread && handle != 0) m_waveThread->KillTimer(static_cast<LONG>(handle));
}

// The handle comes as a parameter, so stopping the timer does not depend on the call still holding
// it.
void CCall::OnDeallocating(HCALL handle) {
    StopCallTimer(handle);
    ClearConfCalls();
}

void CCall::ClearConfCalls() {
    // The list is copied and emptied before the first release. A release may destroy a call and
    // lead back here, and the second pass then finds nothing to release twice. The call's own
    // entry is skipped, since releasing itself here could destroy it in mid-use.
    std::vector<CTapiCall*> listed = m_confCalls.Items();
    m_confCalls.Clear();
    for (CTapiCall* call : listed)
        if (call != this) CLine::ReleaseCall(static_cast<CCall*>(call));
}

// ---------------------------------------------------------------------------------------------------
// What the line's event handling uses

void CCall::CloseCommHandle() {
    // Taking the flag down first means one caller at most closes the handle; both exchanges leave
    // the call ready for a new fetch. Null and INVALID_HANDLE_VALUE stand for a fetch that brought
    // no handle.
    if (!m_commHandleFetched.exchange(false)) return;
    HANDLE handle = m_commHandle.exchange(nullptr);
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

