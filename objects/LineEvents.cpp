// The line's TAPI messages: which call they concern, what is logged, which events fire in which order.
// Every handler holds a reference on the call it works on until it returns, so an event handler of the
// host that closes the line (or another thread's close) cannot free the call under it. Events fire with
// no lock held.
#include <cstdio>
#include <string>

#include "control/ErrorText.h"
#include "control/NameTables.h"
#include "control/EngineSeams.h"
#include "media/Pipe.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"

namespace {

// An entry of the component's message table, filled with the arguments, with name as line name.
template <class... A>
void Entry(const EngineSeams* seams, log_level_t level, LONG code, const char* name, A... args) {
    if (seams) seams->log->WriteLog(level, code, name, nullptr, args...);
}

bool IsTapiFailure(DWORD result) { return static_cast<LONG>(result) < 0; }

// One reference on a call for the length of a handler.
class CallHold {
public:
    explicit CallHold(CCall* call) : m_call(call) {}
    ~CallHold() {
        if (m_call) CLine::ReleaseCall(m_call);
    }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
    CCall* get() const { return m_call; }
    explicit operator bool() const { return m_call != nullptr; }
    CCall* operator->() const { return m_call; }

private:
    CCall* m_call;
};

// A text of a call party from the call information: only with its flag set and within the block.
std::string PartyText(const LINECALLINFO* info, DWORD flags, DWORD flag, DWORD size, DWORD offset) {
    if (!(flags & flag) || size == 0) return std::string();
    return TapiBlockText(info, size, offset);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Calls of the line

CCall* CLine::HoldCallWhere(const std::function<bool(CTapiCall*)>& match) {
    // Every call of the snapshot is held while it is looked at, so none can go under the match; the
    // one that matches keeps its reference for the caller.
    CCallSnapshot calls(m_calls);
    for (CTapiCall* part : calls.Calls()) {
        if (!match(part)) continue;
        calls.Keep(part);
        return static_cast<CCall*>(part);
    }
    return nullptr;
}

void CLine::ReleaseCall(CCall* call) {
    if (call && call->Release() == 0) call->Destroy();
}

CCall* CLine::AcquireCall(DWORD callHandle, bool create) {
    if (callHandle == 0) return nullptr;
    auto sameHandle = [callHandle](CTapiCall* c) { return c->GetHandle() == callHandle; };
    if (CCall* known = HoldCallWhere(sameHandle)) {
        known->WaitAnnounced();
        return known;
    }
    if (!create) return nullptr;

    CCall* call = new (std::nothrow) CCall();
    if (!call) return nullptr;
    call->AddRef();  // the line's
    call->Init(this, callHandle);
    call->AddRef();  // the caller's, before anyone else can see the call
    call->BeginAnnouncement();  // another thread that finds it in the list waits for its OnNewCall
    AddCall(call);   // under the calls lock

    // Two threads may meet here for one handle (the reply of a request and the call's first message): the
    // call that is first in the list stays, the other one goes again without having been announced.
    CCall* first = HoldCallWhere(sameHandle);
    if (first != call) {
        RemoveCall(call, true);
        call->EndAnnouncement();
        call->CTapiCall::Init(nullptr, 0);  // the handle belongs to the call that stays
        call->TakeLineReference();
        call->Release();
        ReleaseCall(call);
        if (first) first->WaitAnnounced();
        return first;
    }
    call->Release();  // the second hold; the caller's and the line's remain
    struct Announced {
        CCall* call;
        ~Announced() { call->EndAnnouncement(); }  // also when a host handler throws
    } announced{call};
    OnNewCall(call);  // the calls lock is free again
    return call;
}

CCall* CLine::AcquireCallByState(DWORD stateMask) {
    return HoldCallWhere([stateMask](CTapiCall* c) { return (c->GetCallState() & stateMask) != 0; });
}

void CLine::NotifyEndCall() {
    const EngineSeams* seams = GetSeams();
    CPipe* pipe = seams ? seams->host->GetPipe() : nullptr;
    if (!pipe) return;
    // A reference for the message, kept by the control until the dispatcher takes it (or the control
    // gives it back when the message is lost with its window).
    seams->host->HoldForEndCall(this);
    LRESULT posted = pipe->Notify(WM_VESMOR_END_CALL, reinterpret_cast<WPARAM>(this), 0, FALSE);
    if (!posted && seams->host->TakeEndCallHold(this)) {
        // The message went nowhere: the reference comes back here.
        if (Release() == 0) Destroy();
    }
}

// ---------------------------------------------------------------------------------------------------
// Dispatch

void CLine::OnLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
    const DWORD p1 = static_cast<DWORD>(param1);
    const DWORD p2 = static_cast<DWORD>(param2);
    const DWORD p3 = static_cast<DWORD>(param3);
    CTapiConnection& c = GetConnection() ? *GetConnection() : CTapiConnection::TapiConn;
    c.Log(LOG_TRACE, GetLogName(), "OnLineMessage(), dwMsg=%u", static_cast<unsigned>(message));
    switch (message) {
    case LINE_ADDRESSSTATE:
        if (device == GetHandle()) OnAddressState(p1, p2);
        break;
    case LINE_CALLINFO:
        OnCallInfoChange(device, p1);
        break;
    case LINE_CALLSTATE:
        OnCallState(device, p1, p2, p3);
        break;
    case LINE_DEVSPECIFIC:
        OnDevSpecific(device, p1, p2, p3);
        break;
    case LINE_DEVSPECIFICFEATURE:
        OnDevSpecificFeature(p1, p2, p3);
        break;
    case LINE_GATHERDIGITS:
        OnGatherDigits(device, p1);
        break;
    case LINE_GENERATE:
        OnGenerate(device, p1);
        break;
    case LINE_LINEDEVSTATE:
        OnLineDevState(p1, p2, p3);
        break;
    case LINE_MONITORDIGITS:
        OnMonitorDigits(device, p1, p2);
        break;
    case LINE_MONITORMEDIA:
        OnMonitorMedia(device, p1);
        break;
    case LINE_MONITORTONE:
        OnMonitorTone(device, p1);
        break;
    case LINE_AGENTSTATUS:
        OnAgentStatus(p1, p2, p3);
        break;
    case LINE_APPNEWCALL: {
        CallHold call(AcquireCall(p2, true));
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Handlers

void CLine::OnNewCall(CTapiCall* tapiCall) {
    if (!tapiCall) return;
    CCall* call = static_cast<CCall*>(tapiCall);
    call->CTapiCall::MonitorMedia(LINEMEDIAMODE_AUTOMATEDVOICE);
    call->Log("New Call");
    if (m_seams.events) m_seams.events->Fire_OnNewCall(call);
}

void CLine::OnAddressState(DWORD addressId, DWORD states) {
    CTapiLine::OnAddressState(addressId, states);
    CTapiAddress* address = GetAddressAt(addressId);
    if (!address) return;
    // Refetched capabilities of address 0 get the line's implied call features again.
    if (addressId == 0 && (states & LINEADDRESSSTATE_CAPSCHANGE)) GetAddress0Caps();
    if (m_seams.events) m_seams.events->Fire_OnAddressStateChange(static_cast<CTAPIAddress*>(address), static_cast<LONG>(states));
}

void CLine::OnCallInfo(DWORD callHandle, DWORD infoStates) { OnCallInfoChange(callHandle, infoStates); }

void CLine::OnCallInfoChange(DWORD callHandle, DWORD infoStates) {
    CallHold call(AcquireCall(callHandle, true));
    if (!call) {
        Log("Error, in OnCallInfoChange(), GetCallFromHandle() failed.");
        return;
    }
    call->OnCallInfo(infoStates);  // refetches the call information
    const char* name = call->GetName();
    Entry(GetSeams(), LOG_INFO, 132, name, FlagNamesText(infoStates, kCallInfoStateNames).c_str());
    if (infoStates & LINECALLINFOSTATE_CONNECTEDID) {
        std::shared_ptr<LINECALLINFO> info = call->CTapiCall::GetCallInfo(false);
        std::string partyName, partyNumber;
        if (info) {
            partyName = PartyText(info.get(), info->dwConnectedIDFlags, LINECALLPARTYID_NAME,
                                  info->dwConnectedIDNameSize, info->dwConnectedIDNameOffset);
            partyNumber = PartyText(info.get(), info->dwConnectedIDFlags, LINECALLPARTYID_ADDRESS,
                                    info->dwConnectedIDSize, info->dwConnectedIDOffset);
        }
        Entry(GetSeams(), LOG_INFO, 151, name, partyName.c_str(), partyNumber.c_str());
    }
    if (m_seams.events) m_seams.events->Fire_OnCallInfoChanged(call.get(), static_cast<LONG>(infoStates));
    if (infoStates & LINECALLINFOSTATE_CALLERID) ReportCallerID(call.get(), true);
}

void CLine::ReportCallerID(CCall* call, bool fromCallInfo) {
    if (!call) return;
    std::shared_ptr<LINECALLINFO> info = call->CTapiCall::GetCallInfo(true);
    if (!info) return;
    const DWORD flags = info->dwCallerIDFlags;
    std::string name, number;
    if (flags & LINECALLPARTYID_BLOCKED) {
        name = number = "<blocked>";
    } else if (flags & LINECALLPARTYID_OUTOFAREA) {
        name = number = "<out of area>";
    } else if (fromCallInfo && (flags & LINECALLPARTYID_UNKNOWN)) {
        name = number = "<unknown>";
    } else if (fromCallInfo && (flags & LINECALLPARTYID_UNAVAIL)) {
        name = number = "<unavailable>";
    } else {
        name = PartyText(info.get(), flags, LINECALLPARTYID_NAME, info->dwCallerIDNameSize, info->dwCallerIDNameOffset);
        number = PartyText(info.get(), flags, LINECALLPARTYID_ADDRESS, info->dwCallerIDSize, info->dwCallerIDOffset);
    }
    if (name.empty() && number.empty()) return;
    const std::string key = name + ":" + number;
    if (key == call->GetLastCallerID()) return;  // reported already
    call->SetLastCallerID(key);
    call->Log("CallerID detected Name:'%s' , Number:'%s'", name.c_str(), number.c_str());
    if (!GetSeams()) return;
    const std::u16string wideName = Utf8ToUtf16(name);
    const std::u16string wideNumber = Utf8ToUtf16(number);
    m_seams.events->Fire_OnCallerID(call, wideName.c_str(), wideNumber.c_str());
}

void CLine::OnCallState(DWORD callHandle, DWORD state, DWORD mode, DWORD privilege) {
    CallHold call(AcquireCall(callHandle, true));
    if (call) HandleCallState(call.get(), state, mode, privilege);
}

void CLine::OnClosedLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
    if (message != LINE_CALLSTATE) return;
    CTapiCall* part = FindClosedCall(device);
    if (!part) return;
    // The entry is only a hint: the registry says whether the call still exists (without the pointer
    // being used before), the handle that it is still the same call.
    CallHold call(AcquireCallOfPart(part));
    if (!call || call->GetFormerHandle() != device) return;
    const DWORD state = static_cast<DWORD>(param1);
    if (state == LINECALLSTATE_IDLE) ForgetClosedCall(part);
    HandleCallState(call.get(), state, static_cast<DWORD>(param2), static_cast<DWORD>(param3));
}

void CLine::HandleCallState(CCall* callObject, DWORD state, DWORD mode, DWORD privilege) {
    CallHold call(AcquireCallObject(callObject));
    if (!call) return;
    call->OnCallState(state, mode, privilege);
    if (!IsValidCallObject(call.get())) return;
    const EngineSeams* seams = GetSeams();
    if (!seams) return;
    const char* name = call->GetName();
    seams->events->Fire_OnCallStateChange(call.get(), static_cast<LONG>(state));

    switch (state) {
    case LINECALLSTATE_IDLE:
        OnIdleState(call.get());
        break;
    case LINECALLSTATE_OFFERING:
        Entry(seams, LOG_INFO, 103, name, FirstFlagName(mode, kOfferingModeNames).c_str());
        seams->events->Fire_OnOffering(call.get(), static_cast<LONG>(mode));
        ReportCallerID(call.get(), false);
        break;
    case LINECALLSTATE_ACCEPTED:
        Entry(seams, LOG_INFO, 104, name);
        break;
    case LINECALLSTATE_DIALTONE:
        Entry(seams, LOG_INFO, 111, name, FirstFlagName(mode, kDialToneModeNames).c_str());
        seams->events->Fire_OnDialTone(call.get(), static_cast<LONG>(mode));
        break;
    case LINECALLSTATE_DIALING:
        Entry(seams, LOG_INFO, 109, name);
        break;
    case LINECALLSTATE_RINGBACK:
        Entry(seams, LOG_INFO, 112, name);
        break;
    case LINECALLSTATE_BUSY:
        Entry(seams, LOG_INFO, 105, name, FirstFlagName(mode, kBusyModeNames).c_str());
        seams->events->Fire_OnBusy(call.get(), static_cast<LONG>(mode));
        break;
    case LINECALLSTATE_SPECIALINFO:
        Entry(seams, LOG_INFO, 113, name, FirstFlagName(mode, kSpecialInfoNames).c_str());
        seams->events->Fire_OnSpecialInfo(call.get(), static_cast<LONG>(mode));
        break;
    case LINECALLSTATE_CONNECTED: {
        // In AT-command mode the modem reports its own connection.
        if (m_atCommandMode) break;
        const DWORD digitMode = call->GetMonitorDigitMode();
        const std::string digitText = FlagNamesText(digitMode, kDigitModeNames);
        if (!IsTapiFailure(call->CTapiCall::MonitorDigits(digitMode)))
            call->Log("Monitoring digits in (%s) mode.", digitText.c_str());
        else
            Entry(seams, LOG_ERROR, 181, name, digitText.c_str());
        Entry(seams, LOG_INFO, 106, name, FirstFlagName(mode, kConnectedModeNames).c_str());
        call->SetInConnectedEvent(true);
        seams->events->Fire_OnConnected(call.get(), static_cast<LONG>(mode));
        call->SetInConnectedEvent(false);
        break;
    }
    case LINECALLSTATE_PROCEEDING:
        Entry(seams, LOG_INFO, 110, name);
        break;
    case LINECALLSTATE_ONHOLD:
        Entry(seams, LOG_INFO, 108, name);
        seams->events->Fire_OnHold(call.get());
        break;
    case LINECALLSTATE_CONFERENCED:
        Entry(seams, LOG_INFO, 149, static_cast<const char*>(nullptr));
        break;
    case LINECALLSTATE_ONHOLDPENDCONF:
        Entry(seams, LOG_INFO, 129, name);
        seams->events->Fire_OnHold(call.get());
        break;
    case LINECALLSTATE_ONHOLDPENDTRANSFER:
        Entry(seams, LOG_INFO, 130, name);
        seams->events->Fire_OnHold(call.get());
        break;
    case LINECALLSTATE_DISCONNECTED:
        if (mode == LINEDISCONNECTMODE_BUSY) {
            // A busy far end: reported as busy, and the call stays as it is.
            Entry(seams, LOG_INFO, 105, name, "0");
            seams->events->Fire_OnBusy(call.get(), 0);
            break;
        }
        Entry(seams, LOG_INFO, 107, name, FirstFlagName(mode, kDisconnectModeNames).c_str());
        seams->events->Fire_OnDisConnected(call.get(), static_cast<LONG>(mode));
        {
            VARIANT_BOOL_T autoDrop = 0;
            seams->settings->get_AutoDropOnDisconnect(&autoDrop);
            if (autoDrop) {
                call->StopAllMedia();
                call->Drop();
            }
        }
        break;
    default:
        break;
    }
}

void CLine::OnIdleState(CCall* call) {
    const EngineSeams* seams = GetSeams();
    Entry(seams, LOG_INFO, 102, call->GetName());
    if (seams) seams->events->Fire_OnIdle(call);
    call->CloseCommHandle();
    call->StopPassthroughIO();  // its reader holds a reference on the call
    if (GetHandle() != 0 && IsValidCallObject(call)) {
        call->CTapiCall::Deallocate();  // handle 0, off the line's list
        call->SetTag("@CAL");
        // The line's reference goes; the handler's own keeps the call until the handler returns.
        if (call->TakeLineReference()) call->Release();
    } else {
        Entry(seams, LOG_INFO, 102, m_name.c_str());
    }
    NotifyEndCall();
}

void CLine::OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3) {
    CallHold call(AcquireCall(device, false));
    if (call)
        call->Log("OnDevSpecific, Param1=%d, Param2=%d, Param3=%d", static_cast<int>(param1), static_cast<int>(param2),
                  static_cast<int>(param3));
    else
        Log("OnDevSpecific, Param1=%d, Param2=%d, Param3=%d", static_cast<int>(param1), static_cast<int>(param2),
            static_cast<int>(param3));
    if (GetSeams())
        m_seams.events->Fire_OnDevSpecific(call.get(), this, static_cast<LONG>(param1), static_cast<LONG>(param2),
                                    static_cast<LONG>(param3));
}

void CLine::OnDevSpecificFeature(DWORD param1, DWORD param2, DWORD param3) {
    Log("OnDevSpecificFeature ,Param1=%d,Param2=%d,Param3=%d", static_cast<int>(param1), static_cast<int>(param2),
        static_cast<int>(param3));
    if (GetSeams())
        m_seams.events->Fire_OnDevSpecificFeature(this, static_cast<LONG>(param1), static_cast<LONG>(param2),
                                           static_cast<LONG>(param3));
}

void CLine::OnGatherDigits(DWORD callHandle, DWORD termination) {
    CallHold call(AcquireCall(callHandle, false));
    if (call) call->EndGather(termination);
}

void CLine::OnGenerate(DWORD callHandle, DWORD termination) {
    CallHold call(AcquireCall(callHandle, false));
    if (!call) return;
    call->Log("digit or tone generation has completed");
    if (m_seams.events) m_seams.events->Fire_OnGenerateComplete(call.get(), termination == LINEGENERATETERM_DONE ? -1 : 0);
}

void CLine::OnLineDevState(DWORD states, DWORD param2, DWORD param3) {
    CTapiLine::OnLineDevState(states, param2, param3);
    // Refetched line capabilities may imply other call features of address 0.
    if (states & LINEDEVSTATE_CAPSCHANGE) GetAddress0Caps();
    Log("The state of the Line device has changed, DeviceState=%s", FlagNamesText(states, kLineDevStateNames).c_str());
    if (m_seams.events) m_seams.events->Fire_OnDeviceStateChanged(this, static_cast<LONG>(states));
    if (!(states & LINEDEVSTATE_RINGING)) return;
    CallHold call(AcquireCallByState(LINECALLSTATE_OFFERING | LINECALLSTATE_ACCEPTED));
    if (!call) {
        Log("Error, Unable to locate the reference of the call in OnRing event.");
        return;
    }
    if (m_seams.events) m_seams.events->Fire_OnRing(call.get(), static_cast<LONG>(param3));
    call->Log("Ring! ring count %d", static_cast<int>(param3));
}

void CLine::OnMonitorDigits(DWORD callHandle, DWORD digit, DWORD digitMode) {
    CallHold call(AcquireCall(callHandle, false));
    if (!call) return;
    const char key = static_cast<char>(digit & 0xFFu);
    const LONG elapsed = static_cast<LONG>(GetTickCount() - call->GetStartTick());
    Entry(GetSeams(), LOG_DEBUG, 188, m_name.c_str(), key, static_cast<int>(elapsed));
    call->OnDigit(key);
    if (GetSeams())
        m_seams.events->Fire_OnDTMF(call.get(), static_cast<LONG>(static_cast<unsigned char>(key)), static_cast<LONG>(digitMode),
                             elapsed);
}

void CLine::OnMonitorMedia(DWORD callHandle, DWORD mediaMode) {
    CallHold call(AcquireCall(callHandle, false));
    if (!call) return;
    call->Log("MediaMode Changed");
    if (m_seams.events) m_seams.events->Fire_OnMonitorMedia(call.get(), static_cast<LONG>(mediaMode));
}

void CLine::OnMonitorTone(DWORD callHandle, DWORD appSpecific) {
    CallHold call(AcquireCall(callHandle, false));
    if (!call) return;
    if (appSpecific == 100) {
        call->Log("Silence detected");
        if (m_seams.events) m_seams.events->Fire_OnSilence(call.get());
        return;
    }
    call->Log("Tone detected, AppSpecific=%d", static_cast<int>(appSpecific));
    if (m_seams.events) m_seams.events->Fire_OnToneDetected(call.get(), static_cast<LONG>(appSpecific));
}

void CLine::OnCreated() { OnLineDynamicCreate(); }

void CLine::OnRemoved() { OnLineDynamicRemove(); }

void CLine::OnLineDynamicCreate() {
    Log("OnLineDynamicCreate, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_seams.events) m_seams.events->Fire_OnLineDynamicCreate(this);
}

void CLine::OnLineDynamicRemove() {
    Log("OnLineDynamicRemove, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_seams.events) m_seams.events->Fire_OnLineDynamicRemove(this);
}
