/*
 * Wraps one TAPI call handle: it tracks the call's state, caches its information block, sends call
 * requests and releases the handle. Line messages arrive through the On... methods, which store
 * the state or refetch the information that the getters and text methods then read. Requests take
 * one of two paths: the unwaited ones return what RegisterAsyncRequest answers, the waited ones
 * block until the reply or until kWaitMs has passed. New calls that a request creates come back as
 * held calls looked up on the line. Init comes first; ShutDownCall ends the life by dropping,
 * deallocating and leaving the line's list, in that order.
 */
#include "tapi/TapiCall.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "control/MyIUnknown.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {

constexpr int kCallStatusCalls = 6;
constexpr int kCallListCalls = 6;
// The fixed part of a VARSTRING. Park adds it to the caller's buffer size so that the whole buffer
// size is left for the string behind it.
constexpr DWORD kVarStringHeader = sizeof(VARSTRING);

struct StateName {
    DWORD state;
    const char* name;
};
// Searched for an exact match by CallStateName, so a value that is not listed, or several state
// bits together, reads as "Unknown".
constexpr StateName kStateNames[] = {
    {LINECALLSTATE_IDLE, "Idle"},
    {LINECALLSTATE_OFFERING, "Offering"},
    {LINECALLSTATE_ACCEPTED, "Accepted"},
    {LINECALLSTATE_DIALTONE, "Dialtone"},
    {LINECALLSTATE_DIALING, "Dialing"},
    {LINECALLSTATE_RINGBACK, "Ringback"},
    {LINECALLSTATE_BUSY, "Busy"},
    {LINECALLSTATE_SPECIALINFO, "SpecialInfo"},
    {LINECALLSTATE_CONNECTED, "Connected"},
    {LINECALLSTATE_PROCEEDING, "Proceeding"},
    {LINECALLSTATE_ONHOLD, "On Hold"},
    {LINECALLSTATE_CONFERENCED, "Conferenced"},
    {LINECALLSTATE_ONHOLDPENDCONF, "On Hold Pending Conference"},
    {LINECALLSTATE_ONHOLDPENDTRANSFER, "On Hold Pending Transfer"},
    {LINECALLSTATE_DISCONNECTED, "Disconnected"},
};

// A mode has a meaning only together with its state: 0x1 is "(Normal)" for a disconnected call,
// "(Active)" for a connected one and "(Station)" for a busy one. The lookup therefore needs both
// keys.
struct ModeText {
    DWORD state;
    DWORD mode;
    const char* text;
};
constexpr ModeText kModeTexts[] = {
    {LINECALLSTATE_DISCONNECTED, 0x1, "(Normal)"},
    {LINECALLSTATE_DISCONNECTED, 0x4, "(Reject)"},
    {LINECALLSTATE_DISCONNECTED, 0x8, "(Pickup)"},
    {LINECALLSTATE_DISCONNECTED, 0x10, "(Fwd)"},
    {LINECALLSTATE_DISCONNECTED, 0x20, "(Busy)"},
    {LINECALLSTATE_DISCONNECTED, 0x40, "(NoAnswer)"},
    {LINECALLSTATE_DISCONNECTED, 0x80, "(BadAddress)"},
    {LINECALLSTATE_DISCONNECTED, 0x100, "(Unreachable)"},
    {LINECALLSTATE_DISCONNECTED, 0x200, "(Congestion)"},
    {LINECALLSTATE_DISCONNECTED, 0x400, "(Incompatible)"},
    {LINECALLSTATE_DISCONNECTED, 0x1000, "(No Dialtone)"},
    {LINECALLSTATE_DISCONNECTED, 0x2000, "(Number Changed)"},
    {LINECALLSTATE_DISCONNECTED, 0x4000, "(Out of Order)"},
    {LINECALLSTATE_DISCONNECTED, 0x8000, "(Temp Failure)"},
    {LINECALLSTATE_DISCONNECTED, 0x10000, "(QOS Unavalable)"},
    {LINECALLSTATE_DISCONNECTED, 0x20000, "(Blocked)"},
    {LINECALLSTATE_DISCONNECTED, 0x40000, "(Do Not Disturb)"},
    {LINECALLSTATE_DISCONNECTED, 0x80000, "(Canceled)"},
    {LINECALLSTATE_CONNECTED, 0x1, "(Active)"},
    {LINECALLSTATE_CONNECTED, 0x2, "(Inactive)"},
    {LINECALLSTATE_CONNECTED, 0x4, "(ActiveHeld)"},
    {LINECALLSTATE_CONNECTED, 0x8, "(InactiveHeld)"},
    {LINECALLSTATE_CONNECTED, 0x10, "(Confirmed)"},
    {LINECALLSTATE_BUSY, 0x1, "(Station)"},
    {LINECALLSTATE_BUSY, 0x2, "(Trunk)"},
    {LINECALLSTATE_OFFERING, 0x1, "(Active)"},
    {LINECALLSTATE_OFFERING, 0x2, "(Inactive)"},
    {LINECALLSTATE_DIALTONE, 0x1, "(Normal)"},
    {LINECALLSTATE_DIALTONE, 0x2, "(Special)"},
    {LINECALLSTATE_DIALTONE, 0x4, "(Internal)"},
    {LINECALLSTATE_DIALTONE, 0x8, "(External)"},
};

// The id fields of one party in the call information.
struct PartyFields {
    DWORD flags, idSize, idOffset, nameSize, nameOffset;
};

}  // namespace

// Calls made from here reach this class's own versions, because a derived part is already gone by
// now. The shutdown comes first since it still uses the handle and the line.
CTapiCall::~CTapiCall() {
    ShutDownCall();
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_callInfo.reset();
    m_callStatus.reset();
}

// The order matters: Drop needs the handle that Deallocate gives up. A second run finds the handle
// 0, sends nothing to TAPI and only asks the line once more to remove the call.
void CTapiCall::ShutDownCall() {
    // The drop's request is not waited for.
    if (GetHandle() != 0) Drop();
    Deallocate();
    // A call that is still listed without a handle (one that never got one) leaves the list too: no
    // snapshot of the list may find it once its memory goes.
    if (CTapiLine* line = GetLineOwner()) line->RemoveCall(this, true);
}

IMyIUnknown* CTapiCall::GetUnknown() { return nullptr; }

// Without a counted object there is nothing to hold and the answer is true. ReleaseHold skips the
// same case, so the two stay in balance; call it only after this one answered true.
bool CTapiCall::HoldIfAlive() { return !m_counted || m_counted->AddRefIfAlive(); }

void CTapiCall::ReleaseHold() {
    // Destroy may end the object this wrapper belongs to, so no member may be touched after it.
    if (m_counted && m_counted->Release() == 0) m_counted->Destroy();
}

// The handle itself serves as the answer: nonzero while the call has one, 0 after Deallocate.
DWORD CTapiCall::IsAvailable() { return GetHandle(); }

// The message's detail bits are ignored; the whole block is read again whatever part changed.
void CTapiCall::OnCallInfo(DWORD) { GetCallInfo(true); }

// The stored state is what GetCallState answers from now on and what Drop tests, without asking
// TAPI again.
void CTapiCall::OnCallState(DWORD state, DWORD, DWORD) { m_callState.store(state); }

void CTapiCall::OnGatherDigits(DWORD) {}

void CTapiCall::OnGenerate(DWORD) {}

void CTapiCall::OnMonitorDigits(DWORD, DWORD) {}

void CTapiCall::OnMonitorMedia(DWORD) {}

void CTapiCall::OnMonitorTone(DWORD) {}

// Called by Deallocate once m_callHandle is already 0 but before TAPI frees the handle, which is
// why the handle comes as an argument.
void CTapiCall::OnDeallocating(HCALL) {}

// ---------------------------------------------------------------------------------------------------
// Identity and state

void CTapiCall::Init(CTapiLine* line, HCALL callHandle) {
    m_line.store(line);
    m_callHandle.store(callHandle);
    // Deallocate clears only m_callHandle, so this copy still tells which handle the call had.
    m_formerHandle.store(callHandle);
}

// A stored 0 means that no state is known yet. Only then is TAPI asked, and the answer is kept, so
// later calls are served from the member until a state message replaces it.
DWORD CTapiCall::GetCallState() {
    DWORD state = m_callState.load();
    if (state != 0) return state;
    std::shared_ptr<LINECALLSTATUS> status = GetCallStatus();
    DWORD read = status ? status->dwCallState : LINECALLSTATE_UNKNOWN;
    // A 0 from TAPI is turned into LINECALLSTATE_UNKNOWN, because storing 0 would look like "not
    // read yet".
    if (read == 0) read = LINECALLSTATE_UNKNOWN;
    // A state message that came meanwhile wins.
    DWORD expected = 0;
    // The exchange succeeds only while the member is still 0. If OnCallState stored
    // LINECALLSTATE_CONNECTED during the read, the exchange fails and the load below returns that
    // newer state.
    m_callState.compare_exchange_strong(expected, read);
    return m_callState.load();
}

std::shared_ptr<LINECALLINFO> CTapiCall::GetCallInfo(bool refresh) {
    DWORD trySize = kCallInfoStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        // Comes before the handle test, so the last information block, and with it the caller's
        // number, can still be read after the call was deallocated.
        if (!refresh && m_callInfo) return m_callInfo;
        if (m_callInfo) trySize = m_callInfo->dwTotalSize;
    }
    const HCALL handle = GetHandle();
    if (!handle) return nullptr;
    // The block grows as often as TAPI asks, within the protocol's own bound.
    std::shared_ptr<LINECALLINFO> block = FetchTapiBlock<LINECALLINFO>(
        trySize, 0, LINEERR_STRUCTURETOOSMALL, [&](LINECALLINFO* b) { return lineGetCallInfoA(handle, b); });
    // A failed refresh answers null but leaves the older block cached for later calls without
    // refresh.
    if (!block) return nullptr;
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_callInfo = block;
    return block;
}

// Asks TAPI on every call. The block kept from last time only supplies the start size, so a status
// that once had to grow fits at the first try.
std::shared_ptr<LINECALLSTATUS> CTapiCall::GetCallStatus() {
    DWORD trySize = kCallStatusStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (m_callStatus) trySize = m_callStatus->dwTotalSize;
    }
    const HCALL handle = GetHandle();
    std::shared_ptr<LINECALLSTATUS> block = FetchTapiBlock<LINECALLSTATUS>(
        trySize, kCallStatusCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINECALLSTATUS* b) { return lineGetCallStatus(handle, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    if (block) m_callStatus = block;
    return block;
}

// The address id comes from the cached call information, which is fetched here if there is none
// yet. Null means no information or no line.
CTapiAddress* CTapiCall::GetAddress() {
    std::shared_ptr<LINECALLINFO> info = GetCallInfo(false);
    CTapiLine* line = GetLineOwner();
    if (!info || !line) return nullptr;
    return line->GetAddressAt(info->dwAddressID);
}

// Handle 0 gives an empty call without a lookup, which covers a request that succeeded but left
// its slot unfilled.
CHeldCall CTapiCall::LineCallOf(HCALL handle) {
    CTapiLine* line = GetLineOwner();
    if (!line || handle == 0) return {};
    return line->GetCall(handle);
}

// ---------------------------------------------------------------------------------------------------
// Unwaited requests

DWORD CTapiCall::Drop(const char* userUserInfo, DWORD size) {
    // Reads the member directly so that no status query is sent just to drop. A state of 0, not
    // known yet, does not match and the drop goes out; an idle call answers 0 with no request
    // made.
    if (m_callState.load() == LINECALLSTATE_IDLE) return 0;
    return RegisterAsyncRequest(static_cast<DWORD>(lineDrop(GetHandle(), userUserInfo, size)));
}

DWORD CTapiCall::Answer(const char* userUserInfo, DWORD size) {
    // TAPI returns a positive request id or a negative error. The result only says whether the
    // request was taken up; the call is not yet answered when this returns. The unwaited methods
    // below follow the same pattern.
    return RegisterAsyncRequest(static_cast<DWORD>(lineAnswer(GetHandle(), userUserInfo, size)));
}

DWORD CTapiCall::Accept(const char* userUserInfo, DWORD size) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineAccept(GetHandle(), userUserInfo, size)));
}

DWORD CTapiCall::BlindTransfer(const char* destination, DWORD countryCode) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineBlindTransferA(GetHandle(), destination, countryCode)));
}

DWORD CTapiCall::Dial(const char* destination, DWORD countryCode) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineDialA(GetHandle(), destination, countryCode)));
}

DWORD CTapiCall::Redirect(const char* destination, DWORD countryCode) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineRedirectA(GetHandle(), destination, countryCode)));
}

DWORD CTapiCall::Hold() { return RegisterAsyncRequest(static_cast<DWORD>(lineHold(GetHandle()))); }

DWORD CTapiCall::Unhold() { return RegisterAsyncRequest(static_cast<DWORD>(lineUnhold(GetHandle()))); }

DWORD CTapiCall::SecureCall() { return RegisterAsyncRequest(static_cast<DWORD>(lineSecureCall(GetHandle()))); }

DWORD CTapiCall::GatherDigits(DWORD digitModes, char* buffer, DWORD numDigits, const char* terminationDigits,
                              DWORD firstDigitTimeout, DWORD interDigitTimeout) {
    // TAPI fills the buffer while digits come in, after this method has returned. No storage is
    // registered with the request, so the caller must keep the buffer alive until the gathering
    // ends.
    return RegisterAsyncRequest(static_cast<DWORD>(lineGatherDigitsA(
        GetHandle(), digitModes, buffer, numDigits, terminationDigits, firstDigitTimeout, interDigitTimeout)));
}

DWORD CTapiCall::GenerateDigits(DWORD digitMode, const char* digits, DWORD duration) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineGenerateDigitsA(GetHandle(), digitMode, digits, duration)));
}

DWORD CTapiCall::CancelGenerateDigits() {
    // A null digit string tells TAPI to stop the generation in progress; the mode and the duration
    // carry no request of their own here.
    return RegisterAsyncRequest(static_cast<DWORD>(lineGenerateDigitsA(GetHandle(), LINEDIGITMODE_DTMF, nullptr, 0)));
}

DWORD CTapiCall::GenerateTone(DWORD toneMode, DWORD duration, DWORD numTones, const LINEGENERATETONE* tones) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineGenerateTone(GetHandle(), toneMode, duration, numTones, tones)));
}

DWORD CTapiCall::MonitorDigits(DWORD digitModes) {
    // A mode of 0 switches digit monitoring off again.
    return RegisterAsyncRequest(static_cast<DWORD>(lineMonitorDigits(GetHandle(), digitModes)));
}

DWORD CTapiCall::MonitorMedia(DWORD mediaModes) {
    // As with digits, 0 ends the monitoring.
    return RegisterAsyncRequest(static_cast<DWORD>(lineMonitorMedia(GetHandle(), mediaModes)));
}

DWORD CTapiCall::MonitorTones(const LINEMONITORTONE* toneList, DWORD count) {
    // A null list ends tone monitoring on the call.
    return RegisterAsyncRequest(static_cast<DWORD>(lineMonitorTones(GetHandle(), toneList, count)));
}

DWORD CTapiCall::AddToConference(CTapiCall* consultationCall) {
    // This object is the conference and the argument is the call that joins it. A null argument
    // becomes handle 0, and the refusal is left to TAPI.
    HCALL consult = consultationCall ? consultationCall->GetHandle() : 0;
    return RegisterAsyncRequest(static_cast<DWORD>(lineAddToConference(GetHandle(), consult)));
}

DWORD CTapiCall::RemoveFromConference() {
    return RegisterAsyncRequest(static_cast<DWORD>(lineRemoveFromConference(GetHandle())));
}

DWORD CTapiCall::SetCallPrivilege(DWORD privilege) {
    // TAPI carries this out before it returns, so the value is the final result and no request is
    // registered.
    return static_cast<DWORD>(lineSetCallPrivilege(GetHandle(), privilege));
}

// ---------------------------------------------------------------------------------------------------
// Waited requests. Whatever TAPI writes when the request completes lives in storage that the request
// record keeps, so a reply after the wait gave up still writes into memory that exists.

namespace {

// Registers first and waits second; the storage goes into the request record and so outlives this
// function when the wait times out. Callers keep their own shared pointer to read the result
// afterwards.
DWORD RegisterAndWait(CTapiLine* line, LONG value, std::shared_ptr<void> storage = {}) {
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, std::move(storage));
    CTapiConnection* connection = line ? line->GetConnection() : nullptr;
    // Without a line, or with a line that has no connection, the wait runs on the process-wide
    // connection.
    CTapiConnection& c = connection ? *connection : CTapiConnection::TapiConn;
    return c.WaitForReply(r, CTapiCall::kWaitMs);
}

std::shared_ptr<std::vector<BYTE>> CopyOf(const void* data, DWORD size) {
    // Null for no data, so that callers pass TAPI a null pointer together with size 0.
    if (!data || size == 0) return nullptr;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    return std::make_shared<std::vector<BYTE>>(bytes, bytes + size);
}

}  // namespace

// Takes the raw return value of a TAPI function. What RegisterAsyncRequest answered must not be
// passed, since the value is registered here.
DWORD CTapiCall::WaitReply(DWORD value) { return RegisterAndWait(GetLineOwner(), static_cast<LONG>(value)); }

DWORD CTapiCall::SetCallParams(DWORD bearerMode, DWORD minRate, DWORD maxRate, const LINEDIALPARAMS* dialParams) {
    return WaitReply(static_cast<DWORD>(lineSetCallParams(GetHandle(), bearerMode, minRate, maxRate, dialParams)));
}

DWORD CTapiCall::CompleteCall(DWORD* completionId, DWORD completionMode, DWORD messageId) {
    auto slot = std::make_shared<DWORD>(0);
    LONG value = lineCompleteCall(GetHandle(), slot.get(), completionMode, messageId);
    DWORD result = RegisterAndWait(GetLineOwner(), value, slot);
    // The id is handed out only on success; on an error or a timeout the caller's variable keeps
    // its old value.
    if (result == 0 && completionId) *completionId = *slot;
    return result;
}

DWORD CTapiCall::SetCallData(const void* data, DWORD size) {
    std::shared_ptr<std::vector<BYTE>> copy = CopyOf(data, size);
    // The size follows the copy, not the argument: null data with size 10 is sent as null and 0.
    LONG value = lineSetCallData(GetHandle(), copy ? copy->data() : nullptr, copy ? size : 0);
    return RegisterAndWait(GetLineOwner(), value, copy);
}

DWORD CTapiCall::DevSpecific(void* data, DWORD size) {
    std::shared_ptr<std::vector<BYTE>> copy = CopyOf(data, size);
    CTapiLine* line = GetLineOwner();
    // GetAddress may ask TAPI for the call information first. If no address is found, address id 0
    // is sent along with the call handle.
    CTapiAddress* address = GetAddress();
    DWORD addressId = address ? address->GetAddressID() : 0;
    LONG value = lineDevSpecific(line ? line->GetHandle() : 0, addressId, GetHandle(), copy ? copy->data() : nullptr,
                                 copy ? size : 0);
    DWORD result = RegisterAndWait(line, value, copy);
    // The data goes both ways: the provider may change the copy in place, and the bytes return to
    // the caller in the same length, only after a reply of 0.
    if (result == 0 && copy) std::memcpy(data, copy->data(), size);
    return result;
}

DWORD CTapiCall::SetupTransfer(CHeldCall* consultationCall, const LINECALLPARAMS* callParams) {
    // Emptied before the request, so that on failure the caller does not go on with a call from an
    // earlier use.
    if (consultationCall) consultationCall->Reset();
    auto slot = std::make_shared<HCALL>(0);
    LONG value = lineSetupTransferA(GetHandle(), slot.get(), callParams);
    DWORD result = RegisterAndWait(GetLineOwner(), value, slot);
    if (result == 0 && consultationCall) *consultationCall = LineCallOf(*slot);
    return result;
}

DWORD CTapiCall::CompleteTransfer(HCALL consultationHandle, CHeldCall* conferenceCall, DWORD transferMode) {
    if (conferenceCall) conferenceCall->Reset();
    auto slot = std::make_shared<HCALL>(0);
    LONG value = lineCompleteTransfer(GetHandle(), consultationHandle, slot.get(), transferMode);
    DWORD result = RegisterAndWait(GetLineOwner(), value, slot);
    // A conference call results only from LINETRANSFERMODE_CONFERENCE. In another mode the slot is
    // still passed but not read, and conferenceCall stays empty.
    if (result == 0 && transferMode == LINETRANSFERMODE_CONFERENCE && conferenceCall)
        *conferenceCall = LineCallOf(*slot);
    return result;
}

DWORD CTapiCall::PrepareAddToConference(CHeldCall* consultationCall, const LINECALLPARAMS* callParams) {
    if (consultationCall) consultationCall->Reset();
    auto slot = std::make_shared<HCALL>(0);
    // This object must be the conference call; the slot receives the consultation call, which
    // AddToConference can join to it later.
    LONG value = linePrepareAddToConferenceA(GetHandle(), slot.get(), callParams);
    DWORD result = RegisterAndWait(GetLineOwner(), value, slot);
    if (result == 0 && consultationCall) *consultationCall = LineCallOf(*slot);
    return result;
}

DWORD CTapiCall::SetupConference(CHeldCall* conferenceCall, CHeldCall* consultationCall, DWORD numParties,
                                 const LINECALLPARAMS* callParams) {
    if (conferenceCall) conferenceCall->Reset();
    if (consultationCall) consultationCall->Reset();
    // Both handles share one allocation, because a request record takes a single storage pointer:
    // element 0 is the conference, element 1 the consultation call.
    auto slots = std::make_shared<std::array<HCALL, 2>>();
    slots->fill(0);
    // The line argument is 0 because the existing call handle already tells TAPI which line is
    // meant.
    LONG value = lineSetupConferenceA(GetHandle(), 0, &(*slots)[0], &(*slots)[1], numParties, callParams);
    DWORD result = RegisterAndWait(GetLineOwner(), value, slots);
    if (result == 0) {
        if (conferenceCall) *conferenceCall = LineCallOf((*slots)[0]);
        if (consultationCall) *consultationCall = LineCallOf((*slots)[1]);
    }
    return result;
}

// Only a non-directed park gets an answer, the address TAPI chose, so only then is a VARSTRING
// made. Otherwise directedAddress says where to park, parked stays null and addressBuffer is left
// alone.
DWORD CTapiCall::Park(DWORD parkMode, const char* directedAddress, char* addressBuffer, DWORD bufferSize) {
    std::shared_ptr<VARSTRING> parked;
    const bool nonDirected = parkMode == LINEPARKMODE_NONDIRECTED;
    if (nonDirected) {
        // Keeps the 32-bit sum below from wrapping. With a 24-byte header, a size of 0xFFFFFFF0
        // would wrap to 8 and give a block smaller than its own header; the largest size let
        // through is 0xFFFFFFE7.
        if (bufferSize > 0xFFFFFFFFu - kVarStringHeader) return static_cast<DWORD>(LINEERR_NOMEM);
        parked = AllocTapiBlock<VARSTRING>(bufferSize + kVarStringHeader);
        if (!parked) return static_cast<DWORD>(LINEERR_NOMEM);
        parked->dwStringFormat = STRINGFORMAT_ASCII;
        parked->dwStringSize = 0;
        // Cleared before the request, so a failed park or an answer outside the block leaves zeros
        // and not old text.
        if (addressBuffer && bufferSize) std::memset(addressBuffer, 0, bufferSize);
    }
    LONG value = lineParkA(GetHandle(), parkMode, directedAddress, parked.get());
    DWORD result = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, parked);
    // An error at registration is final and goes straight back; only a request that was taken up
    // is waited for. The block was registered with it and stays valid for a late reply.
    if (!IsTapiError(result)) {
        CTapiLine* line = GetLineOwner();
        CTapiConnection* connection = line ? line->GetConnection() : nullptr;
        CTapiConnection& c = connection ? *connection : CTapiConnection::TapiConn;
        result = c.WaitForReply(result, kWaitMs);
    }
    if (result == 0 && nonDirected && addressBuffer && bufferSize) {
        // Takes the smaller of the two lengths: a 20-byte address and an 8-byte buffer copy the
        // first 8 bytes. The result is still 0, so the caller is not told of the cut.
        DWORD size = std::min(parked->dwStringSize, bufferSize);
        if (const BYTE* bytes = TapiBlockBytes(parked.get(), size, parked->dwStringOffset))
            std::memcpy(addressBuffer, bytes, size);
    }
    return result;
}

// Appends to the caller's list and does not empty it first. Handles that the line has no call for
// are left out, so fewer calls may be added than the conference has.
DWORD CTapiCall::GetConfRelatedCalls(std::vector<CHeldCall>& calls) {
    const HCALL handle = GetHandle();
    LONG r = 0;
    std::shared_ptr<LINECALLLIST> list = FetchTapiBlock<LINECALLLIST>(
        kCallListStartSize, kCallListCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINECALLLIST* b) { return lineGetConfRelatedCalls(handle, b); }, &r);
    // No list and no TAPI error means that the block could not be allocated, which is reported as
    // LINEERR_NOMEM.
    if (!list) return static_cast<DWORD>(r != 0 ? r : LINEERR_NOMEM);
    // Trusts neither field alone. With 4-byte handles, 5 entries announced in 10 bytes give a
    // count of 2, so the loop does not read past the list.
    DWORD count = std::min<DWORD>(list->dwCallsNumEntries, list->dwCallsSize / sizeof(HCALL));
    const BYTE* bytes = TapiBlockBytes(list.get(), count * static_cast<DWORD>(sizeof(HCALL)), list->dwCallsOffset);
    // A list that does not lie within the block counts as empty, not as an error.
    if (!bytes) return 0;
    for (DWORD i = 0; i < count; ++i) {
        HCALL member;
        // Copied bytewise because the list's offset need not be aligned for a handle.
        std::memcpy(&member, bytes + i * sizeof(HCALL), sizeof(member));
        if (CHeldCall call = LineCallOf(member)) calls.push_back(std::move(call));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Device ids and comm port

LONG CTapiCall::GetID(VARSTRING* deviceId, const char* deviceClass) {
    // LINECALLSELECT_CALL makes TAPI go by the call handle, so line and address are 0. The answer
    // is immediate: 0 or an error, with nothing to wait for.
    return lineGetIDA(0, 0, GetHandle(), LINECALLSELECT_CALL, deviceId, deviceClass);
}

namespace {

// The first bytes of the string part of an answered VARSTRING, or null.
const BYTE* StringBytes(const VARSTRING* block, DWORD size) {
    // An answer shorter than the value wanted is refused, so that a caller does not copy bytes
    // which are not part of it.
    if (block->dwStringSize < size) return nullptr;
    return TapiBlockBytes(block, size, block->dwStringOffset);
}

}  // namespace

// Answers 0 when the block, the query or the answer fails. Wave devices are numbered from 0, so a
// caller cannot tell a failure from the first device.
DWORD CTapiCall::GetWaveInID() {
    std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(kVarStringBytes);
    if (!block) return 0;
    // TAPI may write up to dwTotalSize, so kIdStringSize must not exceed the kVarStringBytes
    // allocated above.
    block->dwTotalSize = kIdStringSize;
    if (GetID(block.get(), "wave/in") != 0) return 0;
    const BYTE* bytes = StringBytes(block.get(), sizeof(DWORD));
    DWORD id = 0;
    if (bytes) std::memcpy(&id, bytes, sizeof(id));
    return id;
}

// Same steps and the same 0 on failure as GetWaveInID, for the playback side.
DWORD CTapiCall::GetWaveOutID() {
    std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(kVarStringBytes);
    if (!block) return 0;
    block->dwTotalSize = kIdStringSize;
    if (GetID(block.get(), "wave/out") != 0) return 0;
    const BYTE* bytes = StringBytes(block.get(), sizeof(DWORD));
    DWORD id = 0;
    if (bytes) std::memcpy(&id, bytes, sizeof(id));
    return id;
}

// For this device class the answer starts with the handle and the device name follows; only the
// handle is taken. It goes to the caller and no copy is kept here.
HANDLE CTapiCall::GetCommHandle() {
    std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(kVarStringBytes);
    if (!block) return nullptr;
    if (GetID(block.get(), "comm/datamodem") != 0) return nullptr;
    const BYTE* bytes = StringBytes(block.get(), sizeof(HANDLE));
    HANDLE handle = nullptr;
    if (bytes) std::memcpy(&handle, bytes, sizeof(handle));
    return handle;
}

// This class answers with the port's name as text, so the string part is used whole. Failure gives
// an empty string.
std::string CTapiCall::GetCommDevice() {
    std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(kVarStringBytes);
    if (!block) return std::string();
    if (GetID(block.get(), "comm") != 0) return std::string();
    return TapiBlockText(block.get(), block->dwStringSize, block->dwStringOffset);
}

// ---------------------------------------------------------------------------------------------------
// Texts

const char* CTapiCall::CallStateName(DWORD state) {
    for (const StateName& entry : kStateNames)
        if (entry.state == state) return entry.name;
    return "Unknown";
}

const char* CTapiCall::CallStateModeText(DWORD state, DWORD mode) {
    // State and mode must both match exactly; two mode bits set at once find no entry and read as
    // empty.
    for (const ModeText& entry : kModeTexts)
        if (entry.state == state && entry.mode == mode) return entry.text;
    return "";
}

// The space is added even without a mode text: a connected call in mode 0x1 reads "Connected
// (Active)", an idle one "Idle " with a trailing space.
std::string CTapiCall::GetCallStateString() {
    std::string text = CallStateName(GetCallState());
    text += ' ';
    text += GetCallStateModeString();
    return text;
}

std::string CTapiCall::GetCallStateModeString() {
    std::shared_ptr<LINECALLSTATUS> status = GetCallStatus();
    if (!status) return std::string();
    // The mode is read fresh from TAPI, while the state is the one GetCallState holds. A pair that
    // is not in the table gives an empty text.
    return CallStateModeText(GetCallState(), status->dwCallStateMode);
}

// Brings the chosen party's five fields into one shape, so that the flag and size tests below are
// written once for all parties. It uses the cached information, which OnCallInfo keeps current.
std::string CTapiCall::PartyText(Party party, bool name) {
    std::shared_ptr<LINECALLINFO> info = GetCallInfo(false);
    if (!info) return std::string();
    const LINECALLINFO& i = *info;
    // Starts as zeros, so a party value that matches no case has no flag set and ends as an empty
    // text.
    PartyFields f{};
    switch (party) {
    case Party::Caller:
        f = {i.dwCallerIDFlags, i.dwCallerIDSize, i.dwCallerIDOffset, i.dwCallerIDNameSize, i.dwCallerIDNameOffset};
        break;
    case Party::Called:
        f = {i.dwCalledIDFlags, i.dwCalledIDSize, i.dwCalledIDOffset, i.dwCalledIDNameSize, i.dwCalledIDNameOffset};
        break;
    case Party::Connected:
        f = {i.dwConnectedIDFlags, i.dwConnectedIDSize, i.dwConnectedIDOffset, i.dwConnectedIDNameSize,
             i.dwConnectedIDNameOffset};
        break;
    case Party::Redirection:
        f = {i.dwRedirectionIDFlags, i.dwRedirectionIDSize, i.dwRedirectionIDOffset, i.dwRedirectionIDNameSize,
             i.dwRedirectionIDNameOffset};
        break;
    case Party::Redirecting:
        f = {i.dwRedirectingIDFlags, i.dwRedirectingIDSize, i.dwRedirectingIDOffset, i.dwRedirectingIDNameSize,
             i.dwRedirectingIDNameOffset};
        break;
    }
    if (name) {
        // The flag must confirm the field; a size alone is not enough. With only
        // LINECALLPARTYID_ADDRESS set, the number is returned and the name stays empty.
        if (!(f.flags & LINECALLPARTYID_NAME) || f.nameSize == 0) return std::string();
        return TapiBlockText(info.get(), f.nameSize, f.nameOffset);
    }
    if (!(f.flags & LINECALLPARTYID_ADDRESS) || f.idSize == 0) return std::string();
    return TapiBlockText(info.get(), f.idSize, f.idOffset);
}

std::string CTapiCall::GetCallerIDNumber() { return PartyText(Party::Caller, false); }
std::string CTapiCall::GetCallerIDName() { return PartyText(Party::Caller, true); }
std::string CTapiCall::GetCalledIDNumber() { return PartyText(Party::Called, false); }
std::string CTapiCall::GetCalledIDName() { return PartyText(Party::Called, true); }
std::string CTapiCall::GetConnectedIDNumber() { return PartyText(Party::Connected, false); }
std::string CTapiCall::GetConnectedIDName() { return PartyText(Party::Connected, true); }
std::string CTapiCall::GetRedirectionIDNumber() { return PartyText(Party::Redirection, false); }
std::string CTapiCall::GetRedirectionIDName() { return PartyText(Party::Redirection, true); }
std::string CTapiCall::GetRedirectingIDNumber() { return PartyText(Party::Redirecting, false); }
std::string CTapiCall::GetRedirectingIDName() { return PartyText(Party::Redirecting, true); }

// ---------------------------------------------------------------------------------------------------
// Life

LONG CTapiCall::Deallocate() {
    HCALL handle = m_callHandle.load();
    if (handle == 0) return 0;
    // Only one of two racing callers gives the handle up.
    if (!m_callHandle.compare_exchange_strong(handle, 0)) return 0;
    OnDeallocating(handle);
    LONG r = lineDeallocateCall(handle);
    // Runs whatever TAPI answered: the handle is given up here in either case, so the line must
    // not list the call any longer.
    if (CTapiLine* line = GetLineOwner()) line->RemoveCall(this, true);
    return r;
}
