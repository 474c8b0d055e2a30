// Call control of the call object: answering, dialing, holding, transfers, conferences, parking,
// securing, privilege, completion requests, media monitoring, device-specific requests and call data.
// Every operation keeps TAPI's raw result as the call's last result and reports the outcome through its
// out value: a TAPI refusal is S_OK with out false and message 122 naming the operation.
#include <cstring>

#include "control/EngineSeams.h"
#include "control/VersionInfo.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/win32/win32_debug.h"
#include "tapi/Conversion.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {

// Automation's true is -1, all bits set, not 1. Out values must carry exactly this number, because
// a caller may compare them with VARIANT_TRUE instead of testing for nonzero.
constexpr VARIANT_BOOL_T kTrue = -1;
constexpr VARIANT_BOOL_T kFalse = 0;

inline VARIANT_BOOL_T Bool(bool value) { return value ? kTrue : kFalse; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Common steps

// The capability warning: the line's address 0 lacks the feature; the operation goes on.
static void CheckCallFeature(CLine* line, DWORD feature, const char* name) {
    // A call without a line has no capabilities to test and no log to warn through, so the check
    // passes silently.
    if (!line) return;
    // The shared pointer keeps the capability block alive while its bits are read. Absent
    // capabilities give no warning here, whereas RequireCallFeature treats them as a refusal.
    std::shared_ptr<LINEADDRESSCAPS> caps = line->GetAddress0Caps();
    if (caps && !(caps->dwCallFeatures & feature))
        line->Log("Warning: method '%s()' is not supported in the device.", name);
}

// The capability requirement of Hold and UnHold: message 114 when address 0 lacks the feature.
static bool RequireCallFeature(CCall* call, CLine* line, DWORD feature, const char* name) {
    // A missing line, missing capabilities and a cleared feature bit all end the same way: false.
    // The caller then returns S_OK with its out value still false and never reaches TAPI.
    std::shared_ptr<LINEADDRESSCAPS> caps = line ? line->GetAddress0Caps() : nullptr;
    if (caps && (caps->dwCallFeatures & feature)) return true;
    if (const EngineSeams* seams = call->GetSeams()) seams->log->WriteLog(LOG_ERROR, 114, call->GetName(), nullptr, name);
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Answering and dialing

HRESULT CCall::Accept(const char* userUserInfo, VARIANT_BOOL_T* accepted) {
    // The out pointer is checked first and preset to false, so an early return further down
    // already leaves a defined answer. The operations below follow the same pattern.
    if (!accepted) return E_INVALIDARG;
    *accepted = kFalse;
    // Null and empty text both give length 0 and so select the overload without user-to-user data.
    // The terminating zero is not counted: "abc" is passed with length 3.
    const size_t length = userUserInfo ? std::strlen(userUserInfo) : 0;
    // TAPI error codes have the top bit set, so the cast to LONG makes them negative: 0x80000001
    // becomes -2147483647. That is why the sign of r separates acceptance from refusal.
    const LONG r = static_cast<LONG>(
        length ? CTapiCall::Accept(userUserInfo, static_cast<DWORD>(length)) : CTapiCall::Accept());
    m_lastResult.store(r);
    *accepted = Bool(r >= 0);
    if (r >= 0)
        Log("Accept the call");
    else
        LogTapiFailure("Accept()", r);
    return S_OK;
}

HRESULT CCall::Dial(const char* destination, VARIANT_BOOL_T* dialed) {
    if (!dialed) return E_INVALIDARG;
    *dialed = kFalse;
    // An empty destination is not stopped here, unlike in BlindTransfer and Redirect. Null becomes
    // "" so that TAPI gets a valid string and decides itself.
    const LONG r = static_cast<LONG>(CTapiCall::Dial(destination ? destination : "", 0));
    m_lastResult.store(r);
    *dialed = Bool(r > 0);
    // Only a positive result counts as dialed. Zero takes the failure branch, although Accept and
    // Hold would count it as success.
    if (r > 0) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_DEBUG, 187, m_name.c_str(), nullptr, destination ? destination : "");
    } else {
        LogTapiFailure("Dial()", r);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Hold

HRESULT CCall::Hold(VARIANT_BOOL_T* held) {
    if (!held) return E_INVALIDARG;
    *held = kFalse;
    // This test is a gate, not a warning: without the feature the method leaves before TAPI is
    // asked, and m_lastResult still holds the result of an earlier operation.
    if (!RequireCallFeature(this, GetLine(), LINECALLFEATURE_HOLD, "Hold")) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::Hold());
    m_lastResult.store(r);
    *held = Bool(r >= 0);
    if (r >= 0)
        Log("Hold on the call ");
    else
        LogTapiFailure("Hold()", r);
    return S_OK;
}

HRESULT CCall::UnHold(VARIANT_BOOL_T* unheld) {
    if (!unheld) return E_INVALIDARG;
    *unheld = kFalse;
    // Hold and unhold have separate capability bits, so an address that passed the test in Hold
    // can still be turned away here.
    if (!RequireCallFeature(this, GetLine(), LINECALLFEATURE_UNHOLD, "UnHold")) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::Unhold());
    m_lastResult.store(r);
    *unheld = Bool(r >= 0);
    if (r >= 0)
        Log("UnHold on the call ");
    else
        LogTapiFailure("UnHold()", r);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Transfer and redirection

HRESULT CCall::BlindTransfer(const char* destination, VARIANT_BOOL_T* transferred) {
    if (!transferred) return E_INVALIDARG;
    *transferred = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_BLINDTRANSFER, "BlindTransfer");
    // Without a target there is nothing to ask TAPI for. The caller gets S_OK with false,
    // m_lastResult is unchanged and no failure is logged; only the capability warning may already
    // have been written.
    if (!destination || !*destination) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::BlindTransfer(destination, 0));
    m_lastResult.store(r);
    *transferred = Bool(r >= 0);
    if (r >= 0)
        Log("BlindTransfer to DestAddr=%s", destination);
    else
        LogTapiFailure("BlindTransfer()", r);
    return S_OK;
}

HRESULT CCall::Redirect(const char* destination, VARIANT_BOOL_T* redirected) {
    if (!redirected) return E_INVALIDARG;
    *redirected = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_REDIRECT, "Redirect");
    // The same early exit as in BlindTransfer: a null or empty address ends with S_OK and false,
    // and leaves m_lastResult alone.
    if (!destination || !*destination) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::Redirect(destination, 0));
    m_lastResult.store(r);
    *redirected = Bool(r >= 0);
    if (r >= 0)
        Log("Redirect to DialableAddr=%s", destination);
    else
        LogTapiFailure("Redirect()", r);
    return S_OK;
}

HRESULT CCall::SetupTransfer(VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CLine* line = GetLine();
    CheckCallFeature(line, LINECALLFEATURE_SETUPTRANSFER, "SetupTransfer");
    // The old handle is dropped before the state check, so each failing path below leaves 0 on the
    // line. CompleteTransfer stops on 0 and therefore cannot pick up the consultation call of an
    // earlier attempt.
    if (line) line->SetConsultCallHandle(0);
    // Only the connected state is let through. A call that is held or still ringing gets message
    // 118, and TAPI is not called.
    if (GetCallState() != LINECALLSTATE_CONNECTED) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_ERROR, 118, m_name.c_str(), nullptr, "SetupTransfer()");
        return S_OK;
    }
    CHeldCall consultation;  // the consultation call lives while it is read here
    const LONG r = static_cast<LONG>(CTapiCall::SetupTransfer(&consultation, nullptr));
    m_lastResult.store(r);
    // Both conditions are needed: the result must be exactly 0 and a consultation call must have
    // come back, because its handle is read next.
    if (r == 0 && consultation) {
        *done = kTrue;
        // The line receives the handle value, not a reference to the object. CompleteTransfer
        // later reads this value to find the second leg of the transfer.
        if (line) line->SetConsultCallHandle(consultation->GetHandle());
        Log("SetupTransfer method executed successfully");
    } else {
        LogTapiFailure("SetupTransfer()", r);
    }
    return S_OK;
}

// The asynchronous form of SetupTransfer: it returns a request number at once instead of a
// finished consultation call, and the line's handle field is filled by the service.
HRESULT CCall::SetupTransferEx(LONG* requestId) {
    if (!requestId) return E_INVALIDARG;
    CLine* line = GetLine();
    CheckCallFeature(line, LINECALLFEATURE_SETUPTRANSFER, "SetupTransfer");
    // Here the state check comes before the handle is cleared, so a call in the wrong state keeps
    // the consultation handle the line already has. SetupTransfer clears it first.
    if (GetCallState() != LINECALLSTATE_CONNECTED) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_ERROR, 118, m_name.c_str(), nullptr, "SetupTransfer()");
        return S_OK;
    }
    if (!line) return S_OK;
    // The field must be cleared before its address goes to TAPI. Clearing it afterwards could wipe
    // out a handle the service has already written.
    line->SetConsultCallHandle(0);
    // The service fills the line's consultation-call field; the request holds a reference on this call
    // until its reply is handed to the line.
    const LONG value = lineSetupTransferA(GetHandle(), line->ConsultCallField(), nullptr);
    // The raw value goes through RegisterAsyncRequest whether it is a request number or an error.
    // What that call returns, not the raw value, becomes both m_lastResult and the caller's
    // requestId.
    const LONG r = static_cast<LONG>(
        RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindSetupTransferEx, this));
    m_lastResult.store(r);
    *requestId = r;
    Log("Start SetupTransferEx() operation ");
    return S_OK;
}

// Second half of a transfer: joins this call with the consultation call whose handle
// SetupTransfer, SetupTransferEx or SetupConference left on the line. The mode decides whether the
// parties are connected directly or end up in a conference.
HRESULT CCall::CompleteTransfer(LONG transferMode, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CLine* line = GetLine();
    CheckCallFeature(line, LINECALLFEATURE_COMPLETETRANSF, "CompleteTransfer");
    const DWORD consultation = line ? line->GetConsultCallHandle() : 0;
    // Zero means that no consultation call is pending, or that there is no line. TAPI is not asked
    // and m_lastResult keeps its value.
    if (consultation == 0) return S_OK;
    CHeldCall conference;
    const LONG r = static_cast<LONG>(
        CTapiCall::CompleteTransfer(consultation, &conference, static_cast<DWORD>(transferMode)));
    m_lastResult.store(r);
    // A plain transfer creates no conference call, so r alone decides. For any other mode the
    // conference object must exist too: r = 5 with no object gives false, r = 5 with one gives
    // true.
    if (transferMode == static_cast<LONG>(LINETRANSFERMODE_TRANSFER)) {
        *done = Bool(r >= 0);
    } else {
        *done = Bool(r >= 0 && conference);
        if (conference && line) line->SetConfCallHandle(conference->GetHandle());
    }
    if (*done)
        Log("CompleteTransfer method executed successfully");
    else
        LogTapiFailure("CompleteTransfer()", r);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Conferences

HRESULT CCall::SetupConference(LONG numParties, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CLine* line = GetLine();
    CheckCallFeature(line, LINECALLFEATURE_SETUPCONF, "SetupConference");
    if (line) {
        // Both handles are reset before the request, so that a failed setup leaves 0 and not the
        // calls of an earlier conference.
        line->SetConfCallHandle(0);
        line->SetConsultCallHandle(0);
    }
    CHeldCall conference;
    CHeldCall consultation;
    const LONG r = static_cast<LONG>(
        CTapiCall::SetupConference(&conference, &consultation, static_cast<DWORD>(numParties), nullptr));
    m_lastResult.store(r);
    // A conference is usable only with both new calls. If TAPI accepts but one of the two objects
    // is missing, the result is false and neither handle is stored.
    if (r >= 0 && conference && consultation) {
        *done = kTrue;
        if (line) {
            line->SetConfCallHandle(conference->GetHandle());
            line->SetConsultCallHandle(consultation->GetHandle());
        }
        Log("SetupConference method executed successfully");
    } else {
        LogTapiFailure("SetupConference()", r);
    }
    return S_OK;
}

// Hands the new consultation call to the caller as an object. Unlike SetupConference it leaves the
// line's handles alone, so the caller must keep the object and pass it to AddToConference itself.
HRESULT CCall::PrepareAddToConference(CCall** consultationCall, VARIANT_BOOL_T* done) {
    if (!done || !consultationCall) return E_INVALIDARG;
    *done = kFalse;
    *consultationCall = nullptr;
    CHeldCall consultation;
    const LONG r = static_cast<LONG>(CTapiCall::PrepareAddToConference(&consultation, nullptr));
    m_lastResult.store(r);
    // On failure consultationCall stays null. On success the caller must release the object once,
    // because the holder gives up its reference without dropping it.
    if (r >= 0 && consultation) {
        *consultationCall = static_cast<CCall*>(consultation.Release());  // the held reference is the caller's
        *done = kTrue;
        Log("PrepareAddToConference() method executed successfully");
    } else {
        LogTapiFailure("PrepareAddToConference()", r);
    }
    return S_OK;
}

HRESULT CCall::AddToConference(CCall* consultationCall, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_ADDTOCONF, "AddToConference");
    // A null call is answered with S_OK and false before TAPI is reached, so m_lastResult stays as
    // it was.
    if (!consultationCall) return S_OK;
    const LONG r = static_cast<LONG>(CTapiCall::AddToConference(consultationCall));
    m_lastResult.store(r);
    *done = Bool(r >= 0);
    if (r >= 0)
        Log("AddToConference() method executed successfully");
    else
        LogTapiFailure("AddToConference()", r);
    return S_OK;
}

HRESULT CCall::RemoveFromConference(VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_REMOVEFROMCONF, "RemoveFromConference");
    const LONG r = static_cast<LONG>(CTapiCall::RemoveFromConference());
    m_lastResult.store(r);
    *done = Bool(r >= 0);
    if (r >= 0)
        Log("RemoveFromConference() method executed successfully");
    else
        LogTapiFailure("RemoveFromConference()", r);
    return S_OK;
}

HRESULT CCall::get_ConfRelatedCalls(CConfRelatedCalls** calls) {
    if (!calls) return E_INVALIDARG;
    // The view is created on first use and kept. Later calls return the same object and only
    // refill the list behind it.
    if (!m_confView) {
        CConfRelatedCalls* view = new (std::nothrow) CConfRelatedCalls();
        if (!view) {
            MessageBoxA(nullptr, "Unable to create the instance of IConfRelatedCalls!", GetModuleDescription(),
                        MB_ICONERROR);
            return E_POINTER;
        }
        // This reference belongs to m_confView. The AddRef after the block is the caller's, so the
        // caller's release does not destroy the view kept here.
        view->AddRef();
        // The view is given the address of m_confCalls, so one Attach is enough: refilling the
        // list needs no new view.
        view->Attach(&m_confCalls, COLLECTION_CALLS);
        m_confView = view;
    }
    m_confView->AddRef();
    *calls = m_confView;
    // The list is emptied before the lookup, otherwise each call would append the same members
    // again. If the lookup fails, the caller gets S_OK and an empty list.
    ClearConfCalls();
    std::vector<CHeldCall> related;
    if (GetConfRelatedCalls(related) == 0)
        for (CHeldCall& call : related) {
            // This call is listed without a reference of its own, since a call that holds itself
            // could never reach a count of zero. Code that releases the list's entries has to make
            // the same distinction.
            if (call.Get() == this) {
                m_confCalls.Append(call.Get());
            } else {
                // Listed only while it lives: the list keeps the reference the lookup took.
                m_confCalls.Append(static_cast<CCall*>(call.Release()));
            }
        }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Park

HRESULT CCall::ParkDirect(const char* parkAddress, VARIANT_BOOL_T* parked) {
    if (!parked) return E_INVALIDARG;
    *parked = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_PARK, "ParkDirect");
    if (!parkAddress || !*parkAddress) return S_OK;
    // Directed parking uses the caller's address and returns none, hence the null buffer with size
    // 0. Only a result of exactly 0 counts as parked.
    const LONG r = static_cast<LONG>(CTapiCall::Park(LINEPARKMODE_DIRECTED, parkAddress, nullptr, 0));
    m_lastResult.store(r);
    *parked = Bool(r == 0);
    if (r == 0)
        Log("park to DestAddr=%s successfully", parkAddress);
    else
        LogTapiFailure("ParkDirect()", r);
    return S_OK;
}

HRESULT CCall::ParkIndirect(std::string& parkedAddress, VARIANT_BOOL_T* parked) {
    if (!parked) return E_INVALIDARG;
    *parked = kFalse;
    // Cleared up front so that a refusal leaves an empty string and not the address of an earlier
    // park.
    parkedAddress.clear();
    CheckCallFeature(GetLine(), LINECALLFEATURE_PARK, "ParkIndirect");
    constexpr DWORD kAddressRoom = 1000;
    // The buffer has 1001 zeroed bytes but TAPI is told 1000, so the last byte stays zero even
    // when the address fills all the room.
    std::vector<char> buffer(kAddressRoom + 1, 0);
    const LONG r = static_cast<LONG>(CTapiCall::Park(LINEPARKMODE_NONDIRECTED, nullptr, buffer.data(), kAddressRoom));
    m_lastResult.store(r);
    if (r == 0) {
        *parked = kTrue;
        // Copies up to the first zero and at most 1000 characters: "701" gives a string of length
        // 3, not one of 1000 with trailing zeros.
        parkedAddress.assign(buffer.data(), strnlen(buffer.data(), kAddressRoom));
        Log("ParkIndirect successfully.  (Parked address:%s) ", parkedAddress.c_str());
    } else {
        LogTapiFailure("ParkIndirect()", r);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Security, privilege, completion, media monitoring

HRESULT CCall::SecureCall(VARIANT_BOOL_T* secured) {
    if (!secured) return E_INVALIDARG;
    *secured = kFalse;
    const LONG r = static_cast<LONG>(CTapiCall::SecureCall());
    m_lastResult.store(r);
    *secured = Bool(r >= 0);
    if (r >= 0)
        Log("SecureCall() method executed successfully");
    else
        LogTapiFailure("SecureCall()", r);
    return S_OK;
}

HRESULT CCall::SetCallPrivilege(LONG privilege, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    // The privilege bits go to TAPI unchecked. Success is exactly 0 here, whereas SecureCall
    // accepts each non-negative result.
    const LONG r = static_cast<LONG>(CTapiCall::SetCallPrivilege(static_cast<DWORD>(privilege)));
    m_lastResult.store(r);
    *done = Bool(r == 0);
    if (r == 0)
        Log("SetCallPrivilege() method executed successfully");
    else
        LogTapiFailure("SetCallPrivilege()", r);
    return S_OK;
}

HRESULT CCall::CompleteCall(LONG completionMode, LONG messageId, LONG* completionId, VARIANT_BOOL_T* done) {
    if (!done || !completionId) return E_INVALIDARG;
    *done = kFalse;
    // TAPI writes into a local, and the caller's completionId is set only on success. After a
    // refusal it still holds what the caller put there.
    DWORD id = 0;
    const LONG r = static_cast<LONG>(
        CTapiCall::CompleteCall(&id, static_cast<DWORD>(completionMode), static_cast<DWORD>(messageId)));
    m_lastResult.store(r);
    if (r >= 0) {
        *completionId = static_cast<LONG>(id);
        *done = kTrue;
        Log("CompleteCall");
    } else {
        LogTapiFailure("CompleteCall()", r);
    }
    return S_OK;
}

HRESULT CCall::MonitorMedia(LONG mediaModes, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = kFalse;
    CheckCallFeature(GetLine(), LINECALLFEATURE_MONITORMEDIA, "MonitorMedia");
    const LONG r = static_cast<LONG>(CTapiCall::MonitorMedia(static_cast<DWORD>(mediaModes)));
    m_lastResult.store(r);
    *done = Bool(r >= 0);
    if (r >= 0)
        Log("Monitor Media");
    else
        LogTapiFailure("MonitorMedia()", r);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Device-specific requests and call data

HRESULT CCall::DevSpecific(VARIANT* params, VARIANT_BOOL_T* done) {
    if (!params || !done) return E_INVALIDARG;
    *done = kFalse;
    // The VARIANT is both input and output: its bytes are copied into a working buffer, the
    // provider works on that buffer, and on success the buffer is written back.
    std::vector<BYTE> bytes = DeviceSpecificBytes(*params);
    if (bytes.empty()) {
        Log("Wrong Parameter");
        return E_INVALIDARG;
    }
    Log("DevSpecific(), sending data (%d Bytes) to service provider.", static_cast<int>(bytes.size()));
    // The length sent is also all the room the provider has for an answer. A caller that expects
    // 64 bytes back must pass at least 64, padded if need be.
    const LONG r = static_cast<LONG>(CTapiCall::DevSpecific(bytes.data(), static_cast<DWORD>(bytes.size())));
    m_lastResult.store(r);
    // The bytes go back only after acceptance, so a refusal leaves the caller's VARIANT unchanged.
    if (r >= 0) {
        *done = kTrue;
        ReturnDeviceSpecificBytes(params, bytes);
    } else {
        LogTapiFailure("DevSpecific()", r);
    }
    return S_OK;
}

HRESULT CCall::SetCallData(LONG index, VARIANT* data) {
    // Indexes 0 to 8 are accepted and all lead to the same request; 9 or a negative index is
    // rejected before anything is read.
    if (index < 0 || index > 8 || !data) return E_INVALIDARG;
    // The call information serves only as a precondition: without it the method ends with E_FAIL,
    // and its contents are not used.
    std::shared_ptr<LINECALLINFO> info = GetCallInfo();
    if (!info) return E_FAIL;
    std::vector<BYTE> bytes = DeviceSpecificBytes(*data);
    if (bytes.empty()) return E_INVALIDARG;
    // The call data of the call is what TAPI's lineSetCallData sets; the bytes are sent as they are, for
    // every index (the other parts of the call information are the provider's).
    const LONG r = static_cast<LONG>(CTapiCall::SetCallData(bytes.data(), static_cast<DWORD>(bytes.size())));
    // There is no out value here. After a refusal the method still returns S_OK, so the caller
    // learns of it from the last result or the log.
    m_lastResult.store(r);
    if (r == 0)
        Log("SetCallData");
    else
        LogTapiFailure("SetCallData()", r);
    return S_OK;
}
