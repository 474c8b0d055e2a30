// Operations on a line as a whole, and the address operations that bring calls: requests without a call
// object, finding calls, swapping hold, the consultation and conference calls, device-specific requests,
// device status, SC-bus routing, completion cancelling, address translation, the dialogs, pickup and
// unpark, and the completion of an asynchronous transfer set-up. Each operation keeps TAPI's result as
// the last request and reports the outcome through its out value; a TAPI refusal is message 122.
#include <cstring>
#include <vector>

#include "control/EngineSeams.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "tapi/Conversion.h"
#include "tapi/Dialing.h"
#include "tapi/TapiRequest.h"

namespace {

// Automation's true is -1, all bits set. A host that compares an out value with its own True would
// miss a plain 1.
constexpr VARIANT_BOOL_T kTrue = -1;
constexpr VARIANT_BOOL_T kFalse = 0;

// Writes message 122 with TAPI's error code turned into text. Null seams make it do nothing, which
// is the path taken by an address without an owner line, so a refusal then shows only in
// m_lastRequest and the out value.
void TapiFailure(const EngineSeams* seams, const char* name, const char* operation, LONG result) {
    if (!seams) return;
    char error[64];
    seams->log->LineErrorText(result, error, sizeof(error));
    seams->log->WriteLog(LOG_ERROR, 122, name, nullptr, operation, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Outgoing calls

HRESULT CLine::MakeCallEx(const char* number, VARIANT_BOOL_T* issued) {
    // A null out pointer ends the method with E_INVALIDARG before a request is made. A TAPI
    // refusal is no HRESULT failure: it comes back as S_OK with *issued false.
    if (!issued) return E_INVALIDARG;
    // The outcome is read back from m_lastRequest, so nothing may overwrite that member before the
    // test below. Only a value above 0 counts as issued: request ID 5 gives true, while 0 or an
    // error such as LINEERR_NOMEM, negative as a LONG, gives false.
    MakeCall(number, nullptr);
    *issued = static_cast<LONG>(m_lastRequest) > 0 ? kTrue : kFalse;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Calls of the line

HRESULT CLine::GetCallFromHandle(LONG callHandle, CCall** call) {
    // Handle 0 stands for no call and gives null with S_OK, without a lookup. The getters for the
    // consultation and conference calls rely on this when their member is cleared. The call goes
    // out without a ReleaseCall here, so the caller has to release it.
    if (!call) return E_INVALIDARG;
    *call = callHandle ? AcquireCall(static_cast<DWORD>(callHandle), false) : nullptr;
    return S_OK;
}

HRESULT CLine::FindCall(LONG stateMask, LONG stateModeMask, CCall** call) {
    if (!call) return E_INVALIDARG;
    *call = nullptr;
    // HoldCallWhere returns the match already held, and that reference goes to the caller with
    // *call. When no call matches, the result is null with S_OK, so callers must test the pointer
    // and not the HRESULT.
    CCall* found = HoldCallWhere([&](CTapiCall* c) {
        return CallMatches(c, static_cast<DWORD>(stateMask), 0, static_cast<DWORD>(stateModeMask));
    });
    if (found) found->WaitAnnounced();  // as every call handed out: only after its OnNewCall
    *call = found;
    return S_OK;
}

HRESULT CLine::FindCallOfState(LONG stateMask, CCall** call) { return FindCall(stateMask, 0, call); }

// With either call missing no request is made: the answer is S_OK with false, and m_lastRequest
// still shows the request before it.
HRESULT CLine::SwapHold(CCall* activeCall, CCall* heldCall, VARIANT_BOOL_T* swapped) {
    if (!swapped) return E_INVALIDARG;
    *swapped = kFalse;
    if (!activeCall || !heldCall) return S_OK;
    const DWORD r = CTapiLine::SwapHold(activeCall, heldCall);
    // TAPI swaps asynchronously, so a positive value is a request ID and not yet a finished swap.
    // The signed test accepts every value from 0 up, and true therefore means that the request was
    // taken.
    m_lastRequest = r;
    *swapped = static_cast<LONG>(r) >= 0 ? kTrue : kFalse;
    if (*swapped)
        Log("SwapHold the calls");
    else
        TapiFailure(GetSeams(), m_name.c_str(), "SwapHold()", static_cast<LONG>(r));
    return S_OK;
}

HRESULT CLine::get_ConsultCall(CCall** call) { return GetCallFromHandle(static_cast<LONG>(m_consultCall), call); }

// Only the handle is stored, so the line takes no reference and does not keep the call alive.
// get_ConsultCall looks the handle up again at every read. A null call stores 0, which reads back
// as null.
HRESULT CLine::set_ConsultCall(CCall* call) {
    m_consultCall = call ? call->GetHandle() : 0;
    return S_OK;
}

HRESULT CLine::get_ConfCall(CCall** call) { return GetCallFromHandle(static_cast<LONG>(m_confCall), call); }

// Kept as a handle like the consultation call, with the same effect on lifetime: setting it
// neither adds nor drops a reference.
HRESULT CLine::set_ConfCall(CCall* call) {
    m_confCall = call ? call->GetHandle() : 0;
    return S_OK;
}

// Handles the later reply to a transfer set-up, where 0 means success. The consultation call is
// acquired and released at once, so the step is done for the effect of acquiring it and no
// reference stays behind.
void CLine::OnSetupTransferExReply(DWORD result, DWORD requestId) {
    if (result != 0)
        TapiFailure(GetSeams(), m_name.c_str(), "SetupTransferEx()", static_cast<LONG>(result));
    else
        Log("SetupTransferEx method executed successfully");
    // The consultation call is the line's (ConsultCall) before the host hears that the request completed,
    // also when its first state comes after the reply.
    if (result == 0)
        if (CCall* consultation = AcquireCall(m_consultCall, true)) ReleaseCall(consultation);
    // The event goes out for a failed request too, with the error in its result. The request ID
    // lets the host match the reply to the request it made.
    if (GetSeams())
        m_seams.events->Fire_OnSetupTransferExComplete(this, static_cast<LONG>(result), static_cast<LONG>(requestId));
}

// ---------------------------------------------------------------------------------------------------
// Device-specific requests

HRESULT CLine::DevSpecific(VARIANT* data, LONG addressId, VARIANT_BOOL_T* sent) {
    if (!data || !sent) return E_INVALIDARG;
    *sent = kFalse;
    // The provider works on this local copy and not on the caller's VARIANT, which is rewritten
    // only on the success path.
    std::vector<BYTE> bytes = DeviceSpecificBytes(*data);
    // Data that yields no bytes stops here, before TAPI is called. *sent is already false and
    // m_lastRequest keeps its earlier value.
    if (bytes.empty()) {
        Log("Wrong Parameter");
        return E_INVALIDARG;
    }
    // The class name is needed: this method hides the base method of the same name, and an
    // unqualified call would look only at CLine's own version.
    const DWORD r = CTapiLine::DevSpecific(static_cast<DWORD>(addressId), bytes.data(), static_cast<DWORD>(bytes.size()));
    m_lastRequest = r;
    if (r == 0) {
        // A provider may answer in the buffer it was given, so the bytes go back into the caller's
        // VARIANT. Their count stays the one sent, because TAPI gets only a pointer and a size and
        // cannot resize the vector.
        ReturnDeviceSpecificBytes(data, bytes);
        Log("DevSpecific(), specific data(%d Bytes) sent successfully.", static_cast<int>(bytes.size()));
        *sent = kTrue;
    } else {
        TapiFailure(GetSeams(), m_name.c_str(), "DevSpecific()", static_cast<LONG>(r));
    }
    return S_OK;
}

// Takes the same path as DevSpecific, from copy through request to write-back, but passes a
// feature code where the other passes an address ID.
HRESULT CLine::DevSpecificFeature(LONG feature, VARIANT* data, VARIANT_BOOL_T* sent) {
    if (!data || !sent) return E_INVALIDARG;
    *sent = kFalse;
    std::vector<BYTE> bytes = DeviceSpecificBytes(*data);
    if (bytes.empty()) {
        Log("Wrong Parameter");
        return E_INVALIDARG;
    }
    const DWORD r =
        CTapiLine::DevSpecificFeature(static_cast<DWORD>(feature), bytes.data(), static_cast<DWORD>(bytes.size()));
    m_lastRequest = r;
    if (r == 0) {
        ReturnDeviceSpecificBytes(data, bytes);
        Log("DevSpecificFeature(), specific data(%d Bytes) sent successfully.", static_cast<int>(bytes.size()));
        *sent = kTrue;
    } else {
        TapiFailure(GetSeams(), m_name.c_str(), "DevSpecificFeature()", static_cast<LONG>(r));
    }
    return S_OK;
}

HRESULT CTAPIAddress::DevSpecific(VARIANT* data, VARIANT_BOOL_T* sent) {
    if (!data || !sent) return E_INVALIDARG;
    *sent = kFalse;
    std::vector<BYTE> bytes = DeviceSpecificBytes(*data);
    if (bytes.empty()) {
        Log("Wrong Parameter!");
        return E_INVALIDARG;
    }
    Log("DevSpecific(), sending device specific data(%d Bytes)  to service provider.", static_cast<int>(bytes.size()));
    // The request is made on the owner line, with this address's ID to narrow it. An address
    // without a line takes LINEERR_INVALLINEHANDLE as its result and so runs through the same
    // failure path as a TAPI refusal.
    CLine* line = GetOwnerLine();
    const DWORD r = line ? line->CTapiLine::DevSpecific(GetAddressID(), bytes.data(), static_cast<DWORD>(bytes.size()))
                         : static_cast<DWORD>(LINEERR_INVALLINEHANDLE);
    // The result is stored on the address, so a host has to ask the address and not the line for
    // it.
    m_lastRequest = r;
    if (static_cast<LONG>(r) >= 0) {
        ReturnDeviceSpecificBytes(data, bytes);
        *sent = kTrue;
    } else {
        TapiFailure(line ? line->GetSeams() : nullptr, GetName().c_str(), "DevSpecific()", static_cast<LONG>(r));
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Device status, routing, completions

HRESULT CLine::SetDeviceStatus(LONG statusBits, VARIANT_BOOL_T on, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    // Any nonzero flag turns the given status bits on, so both -1 and 1 work, and 0 turns them
    // off.
    const DWORD r = SetLineDevStatus(static_cast<DWORD>(statusBits), on != 0);
    m_lastRequest = r;
    *done = static_cast<LONG>(r) >= 0 ? kTrue : kFalse;
    if (*done)
        Log("SetDeviceStatus successfully.");
    else
        TapiFailure(GetSeams(), m_name.c_str(), "SetDeviceStatus()", static_cast<LONG>(r));
    return S_OK;
}

HRESULT CLine::SCbus_Listen(CLine* other, VARIANT_BOOL_T* routed) {
    if (!routed) return E_INVALIDARG;
    const DWORD r = static_cast<DWORD>(CTapiLine::SCbus_Listen(other));
    m_lastRequest = r;
    *routed = r == 0 ? kTrue : kFalse;
    // The result has three ranges, compared unsigned. 0 is success, a nonzero value below
    // 0x80000062 is logged with TAPI's error text, and anything from there up is logged only in
    // hex. So 0x80000061 becomes message 122, while 0x80000062 and 0xFFFFFFFF take the last
    // branch.
    if (r == 0)
        Log("SC-Bus Route successfully");
    else if (r < 0x80000062u)
        TapiFailure(GetSeams(), m_name.c_str(), "SCbus_Listen()", static_cast<LONG>(r));
    else
        Log("SC-Bus Route failed (0x%x).", static_cast<unsigned>(r));
    return S_OK;
}

HRESULT CLine::UncompleteCall(LONG completionId, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    // Cancelling is asynchronous as well: a positive result is the ID of the request, and *done
    // then says that it was accepted.
    const DWORD r = CTapiLine::UncompleteCall(static_cast<DWORD>(completionId));
    m_lastRequest = r;
    *done = static_cast<LONG>(r) >= 0 ? kTrue : kFalse;
    if (*done)
        Log("UncompleteCall()");
    else
        TapiFailure(GetSeams(), m_name.c_str(), "UncompleteCall()", static_cast<LONG>(r));
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Dialing and configuration

HRESULT CLine::TranslateAddress(const char* address, LONG card, LONG options, CAddressTranslationInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    LONG result = 0;
    std::shared_ptr<LINETRANSLATEOUTPUT> block =
        FetchTranslateOutput(this, address ? address : "", static_cast<DWORD>(card), static_cast<DWORD>(options), &result);
    if (!block) {
        // A missing block without an error code becomes LINEERR_NOMEM, because returning 0 would
        // be S_OK with a null *info. Unlike most operations here, this one returns the TAPI error
        // itself as the HRESULT.
        if (result == 0) result = LINEERR_NOMEM;
        TapiFailure(GetSeams(), m_name.c_str(), "TranslateAddress()", result);
        return result;
    }
    CAddressTranslationInfo* made = new (std::nothrow) CAddressTranslationInfo();
    if (!made) return 1;
    // This reference is the caller's, handed over with *info.
    made->AddRef();
    made->SetOutput(block.get());
    *info = made;
    return S_OK;
}

HRESULT CLine::TranslateDialog(LONG ownerWindow, const char* address, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    // The casts widen the window handle without its sign. On a 64-bit build 0x80010002 becomes
    // 0x0000000080010002, where a direct cast from LONG would fill the upper half with ones.
    const LONG r = CTapiLine::TranslateDialog(reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<DWORD>(ownerWindow))),
                                              address ? address : "");
    *done = r == 0 ? kTrue : kFalse;
    if (r != 0) TapiFailure(GetSeams(), m_name.c_str(), "TranslateDialog()", r);
    return S_OK;
}

HRESULT CLine::ConfigDlg(LONG ownerWindow, const char* deviceClass, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    // A failure writes no message here. The host learns of it from *done and from m_lastRequest.
    const LONG r = CTapiLine::ConfigDialog(reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<DWORD>(ownerWindow))),
                                           deviceClass);
    m_lastRequest = static_cast<DWORD>(r);
    *done = r == 0 ? kTrue : kFalse;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Calls that come to an address

HRESULT CTAPIAddress::Pickup(const char* destination, const char* groupId, CCall** call) {
    if (!call) return E_INVALIDARG;
    CHeldCall found;  // the call found lives while it is read here
    const DWORD r = CTapiAddress::Pickup(&found, destination ? destination : "", groupId ? groupId : "");
    m_lastRequest = r;
    // The line is wanted only for its log. The result has already been stored on the address, so
    // it survives even when there is no owner line.
    CLine* line = GetOwnerLine();
    if (static_cast<LONG>(r) < 0) {
        TapiFailure(line ? line->GetSeams() : nullptr, GetName().c_str(), "Pickup()", static_cast<LONG>(r));
        return S_OK;
    }
    *call = static_cast<CCall*>(found.Release());  // the held reference becomes the caller's
    Log("Pickup the call.");
    return S_OK;
}

HRESULT CTAPIAddress::Unpark(const char* destination, CCall** call) {
    if (!call) return E_INVALIDARG;
    CHeldCall found;  // the call found lives while it is read here
    // A missing destination is passed as an empty string, so the base method never gets a null
    // pointer from here.
    const DWORD r = CTapiAddress::Unpark(&found, destination ? destination : "");
    m_lastRequest = r;
    CLine* line = GetOwnerLine();
    if (r != 0) {
        TapiFailure(line ? line->GetSeams() : nullptr, GetName().c_str(), "Unpark()", static_cast<LONG>(r));
        return S_OK;
    }
    *call = static_cast<CCall*>(found.Release());  // the held reference becomes the caller's
    Log("Unpark the call.");
    return S_OK;
}
