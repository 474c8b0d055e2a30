/*
 * Reads and caches the capabilities and status blocks of one address and sends the address-level
 * TAPI requests. Init ties the object to its line; without a line both block getters answer null.
 * A cached block is replaced as a whole under m_blockLock and handed out as a shared pointer, so a
 * caller keeps the block it got across a refresh. DevSpecific, Pickup and Unpark pass TAPI's
 * return value to RegisterAsyncRequest and then wait on the line's connection for the reply.
 */
#include "tapi/TapiAddress.h"

#include <cstring>
#include <vector>

#include "control/MyIUnknown.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {

constexpr int kAddressCapsCalls = 5;
constexpr int kAddressStatusCalls = 6;

// One agent-status answer for the whole process: only whether the provider answers is looked at, and
// the provider may still write into it after a wait gave up.
LINEAGENTSTATUS g_agentStatus;

// Falls back to the process-wide connection when there is no line or the line has no connection,
// so a caller has one to wait on in either case.
CTapiConnection& ConnectionOf(CTapiLine* line) {
    CTapiConnection* c = line ? line->GetConnection() : nullptr;
    return c ? *c : CTapiConnection::TapiConn;
}

}  // namespace

CTapiAddress::~CTapiAddress() {
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_addressCaps.reset();
    m_addressStatus.reset();
    m_line.store(nullptr);
}

IMyIUnknown* CTapiAddress::GetUnknown() { return nullptr; }

DWORD CTapiAddress::IsAvailable() {
    CTapiLine* line = GetLineOwner();
    return line ? line->IsAvailable() : 0;
}

void CTapiAddress::OnAddressState(DWORD state) {
    bool capsCached, statusCached;
    {
        // The two flags are copied out and the lock is given up before any refetch, because
        // GetAddressCaps and GetAddressStatus take the same mutex, which is not recursive.
        std::lock_guard<std::mutex> guard(m_blockLock);
        capsCached = m_addressCaps != nullptr;
        statusCached = m_addressStatus != nullptr;
    }
    // The two tests are independent. LINEADDRESSSTATE_CAPSCHANGE alone leaves no other bit, so
    // only the capabilities are refetched; with a second bit set, both blocks are.
    if ((state & LINEADDRESSSTATE_CAPSCHANGE) && capsCached) {
        CTapiLine* line = GetLineOwner();
        GetAddressCaps(0, line ? line->GetExtVersion() : 0, true);
    }
    if ((state & ~LINEADDRESSSTATE_CAPSCHANGE) && statusCached) GetAddressStatus(true);
}

void CTapiAddress::OnAgentStatus(DWORD, DWORD) {}

void CTapiAddress::Init(CTapiLine* line, DWORD addressId) {
    m_line.store(line);
    m_addressId = addressId;
}

// A cached block is answered whatever versions are asked for; the versions count only when TAPI is
// really called. A fetch that fails stores null, so the next call asks TAPI again from the start
// size.
std::shared_ptr<LINEADDRESSCAPS> CTapiAddress::GetAddressCaps(DWORD apiVersion, DWORD extVersion, bool refresh) {
    DWORD trySize = kAddressCapsStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_addressCaps) return m_addressCaps;
        // A refresh starts at the size the last block had, which saves the growing rounds.
        if (m_addressCaps) trySize = m_addressCaps->dwTotalSize;
    }
    CTapiLine* line = GetLineOwner();
    if (!line) return nullptr;
    const HLINEAPP app = ConnectionOf(line).GetLineAppHandle();
    const DWORD device = line->GetDeviceID();
    const DWORD api = apiVersion ? apiVersion : line->GetAPIVersion();
    const DWORD address = m_addressId;
    // The TAPI call runs without the lock, so a slow provider does not block threads that only
    // read the cache. Two threads may fetch at once; the later store wins.
    std::shared_ptr<LINEADDRESSCAPS> block = FetchTapiBlock<LINEADDRESSCAPS>(
        trySize, kAddressCapsCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINEADDRESSCAPS* b) { return lineGetAddressCapsA(app, device, address, api, extVersion, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_addressCaps = block;
    return block;
}

std::shared_ptr<LINEADDRESSSTATUS> CTapiAddress::GetAddressStatus(bool refresh) {
    CTapiLine* line = GetLineOwner();
    // This test comes before the cache lookup, so a closed line gives null even while an old
    // status is still cached.
    if (!line || !line->IsOpen()) return nullptr;
    DWORD trySize = kAddressStatusStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_addressStatus) return m_addressStatus;
        if (m_addressStatus) trySize = m_addressStatus->dwTotalSize;
    }
    const HLINE handle = line->GetHandle();
    const DWORD address = m_addressId;
    std::shared_ptr<LINEADDRESSSTATUS> block = FetchTapiBlock<LINEADDRESSSTATUS>(
        trySize, kAddressStatusCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINEADDRESSSTATUS* b) { return lineGetAddressStatusA(handle, address, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_addressStatus = block;
    return block;
}

std::string CTapiAddress::GetAddressName() {
    std::shared_ptr<LINEADDRESSCAPS> caps = GetAddressCaps();
    if (!caps || caps->dwAddressSize == 0 || caps->dwAddressOffset == 0) return "Address unknown";
    std::string name = TapiBlockText(caps.get(), caps->dwAddressSize, caps->dwAddressOffset);
    // A text that reads as empty despite a size and an offset gets the same fallback as a missing
    // one.
    return name.empty() ? "Address unknown" : name;
}

// TAPI works on a copy that the request record holds as well, so a reply after the wait gave up
// does not write into the caller's buffer. The caller sees changed bytes only when the result is
// 0.
DWORD CTapiAddress::DevSpecific(void* data, DWORD size) {
    CTapiLine* line = GetLineOwner();
    std::shared_ptr<std::vector<BYTE>> copy;
    if (data && size) copy = std::make_shared<std::vector<BYTE>>(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + size);
    LONG value = lineDevSpecific(line ? line->GetHandle() : 0, m_addressId, 0, copy ? copy->data() : nullptr, size);
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, copy);
    DWORD result = ConnectionOf(line).WaitForReply(r, CTapiLine::kWaitMs);
    if (result == 0 && copy) std::memcpy(data, copy->data(), size);
    return result;
}

DWORD CTapiAddress::Pickup(CHeldCall* call, const char* destination, const char* groupId) {
    if (call) call->Reset();
    CTapiLine* line = GetLineOwner();
    // The handle slot lives on the heap and is shared with the request record, because TAPI fills
    // it when the request completes, possibly after this method has returned.
    auto slot = std::make_shared<HCALL>(0);
    LONG value = linePickupA(line ? line->GetHandle() : 0, m_addressId, slot.get(), destination, groupId);
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, slot);
    DWORD result = ConnectionOf(line).WaitForReply(r, CTapiLine::kWaitMs);
    // The slot is read only after a reply of 0; the line then turns the raw handle into a held
    // call.
    if (result == 0 && call && line) *call = line->GetCall(*slot);
    return result;
}

// Works as Pickup does: the caller's call is emptied first and set again only on success, so an
// old call cannot be taken for the result.
DWORD CTapiAddress::Unpark(CHeldCall* call, const char* destination) {
    if (call) call->Reset();
    CTapiLine* line = GetLineOwner();
    auto slot = std::make_shared<HCALL>(0);
    LONG value = lineUnparkA(line ? line->GetHandle() : 0, m_addressId, slot.get(), destination);
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, slot);
    DWORD result = ConnectionOf(line).WaitForReply(r, CTapiLine::kWaitMs);
    if (result == 0 && call && line) *call = line->GetCall(*slot);
    return result;
}

DWORD CTapiAddress::ProbeAgentSupport() {
    CTapiLine* line = GetLineOwner();
    if (!line) return 0;
    g_agentStatus.dwTotalSize = sizeof(LINEAGENTSTATUS);
    // The query needs an open line. A closed one is opened under a temporary handle, without call
    // privileges, and the line object itself stays closed.
    if (!line->IsOpen()) {
        CTapiConnection& c = ConnectionOf(line);
        HLINE temporary = 0;
        LONG opened = lineOpenA(c.GetLineAppHandle(), line->GetDeviceID(), &temporary, 0x00020000u, 0, 0,
                                LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_UNKNOWN, nullptr);
        if (opened != 0) return 0;
        LONG value = lineGetAgentStatusA(temporary, m_addressId, &g_agentStatus);
        DWORD result = c.WaitForReply(RegisterAsyncRequest(static_cast<DWORD>(value)), CTapiLine::kWaitMs);
        // Closed only after the wait, since the query still runs on this handle until then.
        lineClose(temporary);
        // Only LINEERR_OPERATIONUNAVAIL counts as no support; another error still answers 1.
        return result == static_cast<DWORD>(LINEERR_OPERATIONUNAVAIL) ? 0 : 1;
    }
    LONG value = lineGetAgentStatusA(line->GetHandle(), m_addressId, &g_agentStatus);
    return value == LINEERR_OPERATIONUNAVAIL ? 0 : 1;
}
