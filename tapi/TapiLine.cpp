/*
 * Drives one TAPI line device: negotiates versions, opens and closes the line, reads its
 * capability blocks, keeps its list of calls and passes TAPI's messages on to the right address or
 * call. Init must come first, since it stores the connection, device id and API version that later
 * requests use. Open then registers a callback instance with the connection, through which
 * messages come back to the line's On… handlers. Calls found in the list are handed out with a
 * hold, so they stay alive while in use. Asynchronous operations go through the request registry
 * and either return a request identifier or wait for the reply. Closing empties the call list but
 * remembers recent handles for late messages.
 */
#include "tapi/TapiLine.h"

#include <cstdarg>
#include <cstdio>

#include "control/MyIUnknown.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiRequest.h"

namespace {

constexpr DWORD kDevCapsStartSize = 2316;
constexpr DWORD kDevStatusStartSize = 1112;
constexpr int kDevCapsCalls = 6;
constexpr int kDevStatusCalls = 6;
constexpr DWORD kVarStringBytes = 1048;
// The size told to TAPI in GetID, less than is allocated. VARSTRING's fixed part takes 24 bytes,
// so 34 leaves 10 for the string data, enough for one DWORD identifier.
constexpr DWORD kVarStringIdSize = 34;
constexpr DWORD kAllLineStates = 0x1FFFFFF;
constexpr DWORD kAllAddressStates = 511;
// A call in one of these states counts as the held one when SwapHold decides the order of its two
// handles.
constexpr DWORD kHeldStates = LINECALLSTATE_ONHOLD | LINECALLSTATE_ONHOLDPENDCONF | LINECALLSTATE_ONHOLDPENDTRANSFER;

// The three DWORDs with which TAPI's variable-size blocks begin. The caller sets the total; TAPI
// fills in the needed and used sizes. Offsets inside a block count from its first byte, so valid
// data starts at 12 or later.
struct BlockHeader {
    DWORD dwTotalSize;
    DWORD dwNeededSize;
    DWORD dwUsedSize;
};

// Release does not destroy the object itself here: whoever takes the count to 0 must call Destroy.
// Null is accepted because the base class's GetUnknown returns null.
void ReleaseUnknown(IMyIUnknown* unknown) {
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

// Pairs the four words of a provider's extension identifier with the kind GetTspKind stores when
// all four match.
struct ExtensionKind {
    DWORD id[4];
    DWORD kind;
};
constexpr ExtensionKind kKnownExtensions[] = {
    {{0x426B0F40u, 0x1020D530u, 0x60009ABAu, 0x171FB008u}, CTapiLine::kTspKindA},
    {{0xE7267521u, 0x101FF290u, 0xC00075A6u, 0x8C8D8D4Fu}, CTapiLine::kTspKindB},
    {{0xBF819AC0u, 0x1021F498u, 0xC00056A4u, 0xE6D81D4Fu}, CTapiLine::kTspKindC},
};

// A waited asynchronous request: the value through the registry, then up to 60,000 ms for its reply.
DWORD RegisterAndWait(CTapiConnection* connection, LONG value, std::shared_ptr<void> storage = {}) {
    // The storage goes into the request record and not just this frame, because the provider may
    // still write to it after the wait has timed out.
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, std::move(storage));
    CTapiConnection& c = connection ? *connection : CTapiConnection::TapiConn;
    return c.WaitForReply(r, CTapiLine::kWaitMs);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Blocks

DWORD TapiBlockFilled(const void* block) {
    if (!block) return 0;
    BlockHeader header;
    std::memcpy(&header, block, sizeof(header));
    // The used size is capped by the total: a block of 100 bytes that claims 140 used counts as
    // 100, so readers stay inside the allocation.
    return std::min(header.dwUsedSize, header.dwTotalSize);
}

// Gives a pointer only when the whole range lies in the filled part and after the header. With 40
// bytes used, offset 12 and size 28 end at 40 and pass; size 29 ends at 41 and gives null. The
// other block readers rely on this one check.
const BYTE* TapiBlockBytes(const void* block, DWORD size, DWORD offset) {
    if (!block || size == 0) return nullptr;
    // Added in 64 bits, because in 32 bits an offset of 0xFFFFFFF0 plus a size of 0x20 would wrap
    // to 0x10 and pass the test.
    uint64_t end = static_cast<uint64_t>(offset) + size;
    if (offset < sizeof(BlockHeader) || end > TapiBlockFilled(block)) return nullptr;
    return static_cast<const BYTE*>(block) + offset;
}

// Stops at the first NUL or at the given size, so the text needs no terminator in the block. A
// range that is empty or out of bounds gives an empty string.
std::string TapiBlockText(const void* block, DWORD size, DWORD offset) {
    const BYTE* bytes = TapiBlockBytes(block, size, offset);
    if (!bytes) return std::string();
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t length = 0;
    while (length < size && text[length] != '\0') ++length;
    return std::string(text, length);
}

// Splits a list of NUL-terminated strings that ends with an empty one, appending to what the list
// already holds. The 6 bytes "a", NUL, "bc", NUL, NUL give "a" from position 0 and "bc" from 2; at
// 5 the length is 0 and the walk ends.
void TapiBlockTextList(const void* block, DWORD size, DWORD offset, std::vector<std::string>& list) {
    const BYTE* bytes = TapiBlockBytes(block, size, offset);
    if (!bytes) return;
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t at = 0;
    while (at < size) {
        size_t length = 0;
        while (at + length < size && text[at + length] != '\0') ++length;
        if (length == 0) break;
        list.emplace_back(text + at, length);
        at += length + 1;
    }
}

void TapiBlockClearTail(void* block) {
    if (!block) return;
    BlockHeader header;
    std::memcpy(&header, block, sizeof(header));
    // Never starts before byte 12, so the header survives even when the used size is 0. With a
    // total of 100 and nothing used, bytes 12 to 99 are zeroed; a total below 12 clears nothing.
    DWORD from = std::max<DWORD>(std::min(header.dwUsedSize, header.dwTotalSize), sizeof(BlockHeader));
    if (from < header.dwTotalSize) std::memset(static_cast<BYTE*>(block) + from, 0, header.dwTotalSize - from);
}

// ---------------------------------------------------------------------------------------------------
// Construction

CTapiLine::CTapiLine() = default;

// The instance is dropped before Close, so OnClosed finds none to retire and no new instance entry
// names a line that is going. ForgetLineInstances then takes out those retired by earlier closes.
CTapiLine::~CTapiLine() {
    DropCallbackInstance();
    (m_connection ? *m_connection : CTapiConnection::TapiConn).ForgetLineInstances(this);
    Close();
    // The list is copied and emptied first, so an address being released can no longer be found
    // through the line. Each address is detached before its reference goes, since somebody else
    // may keep it alive longer than the line.
    std::vector<CTapiAddress*> addresses = m_addresses.Items();
    m_addresses.Clear();
    for (CTapiAddress* address : addresses) {
        address->DetachLine();
        ReleaseUnknown(address->GetUnknown());
    }
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_devCaps.reset();
    m_devStatus.reset();
}

IMyIUnknown* CTapiLine::GetUnknown() { return nullptr; }

const char* CTapiLine::GetLogName() { return nullptr; }

IEngineHost* CTapiLine::GetOwnerControl() { return nullptr; }

HLINEAPP CTapiLine::LineApp() const {
    return m_connection ? m_connection->GetLineAppHandle() : CTapiConnection::TapiConn.GetLineAppHandle();
}

void CTapiLine::LogLine(int level, const char* format, ...) {
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    va_list args;
    va_start(args, format);
    c.LogV(level, GetLogName(), format, args);
    va_end(args);
}

// The exchange lets just one caller see the instance, so it is unregistered once even when two
// threads get here together.
void CTapiLine::DropCallbackInstance() {
    DWORD_PTR instance = m_callbackInstance.exchange(0);
    if (!instance) return;
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    c.UnregisterLineInstance(instance);
}

// ---------------------------------------------------------------------------------------------------
// Hooks

DWORD CTapiLine::IsAvailable() { return IsRemoved() ? 0 : 0xFFFFFFFFu; }

CHeldCall CTapiLine::GetCall(DWORD callHandle) { return FindCall(callHandle); }

void CTapiLine::CreateAddresses() {}

// The address identifier serves as the index into the address array, so addresses must be appended
// in the order of their identifiers. A message for an address that is not there is dropped.
void CTapiLine::OnAddressState(DWORD addressId, DWORD state) {
    if (CTapiAddress* address = GetAddressAt(addressId)) address->OnAddressState(state);
}

void CTapiLine::OnAgentStatus(DWORD addressId, DWORD status, DWORD detail) {
    if (CTapiAddress* address = GetAddressAt(addressId)) address->OnAgentStatus(status, detail);
}

// The held call stays alive until the handler returns, even if another thread removes it from the
// line meanwhile. A handle that matches no call is ignored; the other call handlers work the same
// way.
void CTapiLine::OnCallInfo(DWORD callHandle, DWORD infoState) {
    if (CHeldCall call = GetCall(callHandle)) call->OnCallInfo(infoState);
}

void CTapiLine::OnCallState(DWORD callHandle, DWORD state, DWORD detail, DWORD privilege) {
    if (CHeldCall call = GetCall(callHandle)) call->OnCallState(state, detail, privilege);
}

// Lets go of everything that belonged to the open line; it does not call lineClose, so it serves
// both Close and a close reported by TAPI. Running it on a line that is already closed is
// harmless: handle and instance are 0 and the list is empty.
void CTapiLine::OnClosed() {
    m_lineHandle.store(0);
    // Messages TAPI queued before the close still reach the line for the calls it lets go here.
    DWORD_PTR instance = m_callbackInstance.exchange(0);
    if (instance) (m_connection ? *m_connection : CTapiConnection::TapiConn).RetireLineInstance(instance);
    // Each call is held while it is let go; a call that is already going takes itself off the list.
    for (bool any = true; any;) {
        // A fresh snapshot is taken on each pass, so calls added during the previous pass are let
        // go too. The loop ends when a snapshot comes back empty.
        CCallSnapshot calls(m_calls);
        any = !calls.Calls().empty();
        for (CTapiCall* call : calls.Calls()) {
            // Remove succeeds for one thread only, and that thread alone carries on with the call.
            if (!m_calls.Remove(call)) continue;  // another thread took it off meanwhile
            // The handle is noted before Deallocate, while the call still has it, so that
            // FindClosedCall can match late messages. When the list is full the oldest entry makes
            // room.
            if (HCALL handle = call->GetHandle()) {
                std::lock_guard<std::mutex> guard(m_closedCallsLock);
                if (m_closedCalls.size() >= kClosedCallsKept) m_closedCalls.erase(m_closedCalls.begin());
                m_closedCalls.emplace_back(handle, call);
            }
            // The line's reference is given up once, whoever (idle handling, Deallocate, a close) gets there
            // first.
            bool owned = call->TakeLineReference();
            // The snapshot's hold keeps the call valid through these steps, even if the reference
            // given up at the end was the last one.
            call->Deallocate();
            call->DetachLine();
            if (owned) ReleaseUnknown(call->GetUnknown());
        }
    }
}

void CTapiLine::OnClosedLineMessage(DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Returns the call without adding a hold, unlike FindCall. Handle 0 matches nothing.
CTapiCall* CTapiLine::FindClosedCall(HCALL handle) {
    if (handle == 0) return nullptr;
    std::lock_guard<std::mutex> guard(m_closedCallsLock);
    for (const auto& [closedHandle, call] : m_closedCalls)
        if (closedHandle == handle) return call;
    return nullptr;
}

// The entries add no reference of their own, so a call must be taken out here before its object
// goes. Every entry for the call is erased, in case it was noted more than once.
void CTapiLine::ForgetClosedCall(CTapiCall* call) {
    std::lock_guard<std::mutex> guard(m_closedCallsLock);
    m_closedCalls.erase(std::remove_if(m_closedCalls.begin(), m_closedCalls.end(),
                                       [call](const auto& entry) { return entry.second == call; }),
                        m_closedCalls.end());
}

void CTapiLine::OnDevSpecific(DWORD, DWORD, DWORD, DWORD) {}

void CTapiLine::OnDevSpecificFeature(DWORD, DWORD, DWORD) {}

void CTapiLine::OnGatherDigits(DWORD callHandle, DWORD termination) {
    if (CHeldCall call = FindCall(callHandle)) call->OnGatherDigits(termination);
}

void CTapiLine::OnGenerate(DWORD callHandle, DWORD termination) {
    if (CHeldCall call = FindCall(callHandle)) call->OnGenerate(termination);
}

// Capabilities are fetched again only if somebody has read them before; otherwise the first reader
// gets fresh ones anyway. The block lock is released before GetDevCaps, which takes the same
// non-recursive mutex and would deadlock.
void CTapiLine::OnLineDevState(DWORD state, DWORD, DWORD) {
    if (!(state & LINEDEVSTATE_CAPSCHANGE)) return;
    bool cached;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        cached = m_devCaps != nullptr;
    }
    if (cached) GetDevCaps(0, 0, true);
}

void CTapiLine::OnMonitorDigits(DWORD callHandle, DWORD digit, DWORD mode) {
    if (CHeldCall call = FindCall(callHandle)) call->OnMonitorDigits(digit, mode);
}

void CTapiLine::OnMonitorMedia(DWORD callHandle, DWORD mediaMode) {
    if (CHeldCall call = FindCall(callHandle)) call->OnMonitorMedia(mediaMode);
}

void CTapiLine::OnMonitorTone(DWORD callHandle, DWORD toneId) {
    if (CHeldCall call = FindCall(callHandle)) call->OnMonitorTone(toneId);
}

void CTapiLine::OnNewCall(CTapiCall*) {}

void CTapiLine::OnCreated() {}

void CTapiLine::OnClientRemoved() {}

void CTapiLine::OnRemoved() {}

// TAPI has already closed the handle when this arrives, so only the line's own state is cleared
// and lineClose is not called.
void CTapiLine::OnCloseMessage() { OnClosed(); }

void CTapiLine::OnSetupTransferExReply(DWORD, DWORD) {}

// ---------------------------------------------------------------------------------------------------
// Life

LONG CTapiLine::Init(CTapiConnection* connection, DWORD deviceId) {
    m_connection = connection;
    m_extensionId = LINEEXTENSIONID{};
    DWORD api = 0;
    LINEEXTENSIONID extension{};
    // Offers TAPI versions 1.3 to 2.2, the major number in the high word. Device id and API
    // version are stored only on success, so a failed negotiation leaves their former values.
    LONG r = lineNegotiateAPIVersion(LineApp(), deviceId, 0x00010003u, 0x00020002u, &api, &extension);
    if (r == 0) {
        m_deviceId.store(deviceId);
        m_apiVersion.store(api);
        m_extensionId = extension;
    }
    LogLine(0, "lineNegotiateAPIVersion, result:%d, APIVersion:%d", static_cast<int>(r), static_cast<int>(api));
    return r;
}

// With no highest version set there is nothing to negotiate and the stored version stands. A
// refusal stores 0, so the line is then opened without an extension version.
DWORD CTapiLine::NegotiateExtVersion() {
    if (m_extHighVersion == 0) return m_extVersion.load();
    DWORD ext = 0;
    LONG r = lineNegotiateExtVersion(LineApp(), GetDeviceID(), GetAPIVersion(), m_extLowVersion, m_extHighVersion, &ext);
    m_extVersion.store(r == 0 ? ext : 0);
    return m_extVersion.load();
}

// A line that is already open returns 0 at once, and the privileges and media modes given are not
// applied. Messages go to callbackLine, which need not be this object; null opens with instance 0.
LONG CTapiLine::Open(CTapiLine* callbackLine, DWORD privileges, DWORD mediaModes, const LINECALLPARAMS* callParams) {
    if (IsOpen()) return 0;
    DWORD ext = NegotiateExtVersion();
    LogLine(0, "TSP APIVersion=0x%x, ExtVersion=0x%x", static_cast<unsigned>(GetAPIVersion()),
            static_cast<unsigned>(ext));
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    // The instance is registered before the open, so that the first messages already find the line.
    DWORD_PTR instance = callbackLine ? c.RegisterLineInstance(callbackLine) : 0;
    HLINE handle = 0;
    LONG r = lineOpenA(LineApp(), GetDeviceID(), &handle, GetAPIVersion(), ext, instance, privileges, mediaModes,
                       callParams);
    if (r == 0) {
        m_callbackInstance.store(instance);
        m_lineHandle.store(handle);
    } else {
        // The open failed, so no message will need the instance registered for it.
        c.UnregisterLineInstance(instance);
        m_lineHandle.store(0);
    }
    // Asks for the line and address state messages. The result returned stays that of lineOpen,
    // whatever this call gives.
    SetStatusMessages(kAllLineStates, kAllAddressStates);
    return r;
}

// Returns kNotOpen when there was no handle, but still runs OnClosed, so calls left in the list
// are let go either way.
LONG CTapiLine::Close() {
    HLINE handle = m_lineHandle.load();
    LONG r = static_cast<LONG>(kNotOpen);
    if (handle) r = lineClose(handle);
    OnClosed();
    return r;
}

LONG CTapiLine::SetStatusMessages(DWORD lineStates, DWORD addressStates) {
    HLINE handle = GetHandle();
    if (!handle) return LINEERR_INVALLINEHANDLE;
    return lineSetStatusMessages(handle, lineStates, addressStates);
}

// ---------------------------------------------------------------------------------------------------
// Information

std::shared_ptr<LINEDEVCAPS> CTapiLine::GetDevCaps(DWORD apiVersion, DWORD extVersion, bool refresh) {
    DWORD trySize = kDevCapsStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_devCaps) return m_devCaps;
        // Starts from the size that was enough last time, so a refresh seldom has to grow the
        // block again.
        if (m_devCaps) trySize = m_devCaps->dwTotalSize;
    }
    const DWORD api = apiVersion ? apiVersion : GetAPIVersion();
    const DWORD ext = extVersion ? extVersion : GetExtVersion();
    const HLINEAPP app = LineApp();
    const DWORD device = GetDeviceID();
    // The fetch runs without the block lock, so a slow provider does not hold up readers of the
    // cached block. Readers of an older block keep it through their shared pointer.
    std::shared_ptr<LINEDEVCAPS> block = FetchTapiBlock<LINEDEVCAPS>(
        trySize, kDevCapsCalls, LINEERR_STRUCTURETOOSMALL, [&](LINEDEVCAPS* b) {
            LONG r = lineGetDevCapsA(app, device, api, ext, b);
            if (r == LINEERR_INCOMPATIBLEEXTVERSION) {
                LogLine(0, "lineGetDevCaps(), INCOMPATIBLEEXTVERSION");
                // The provider refused the extension version, so the same block is asked for once
                // more without one.
                r = lineGetDevCapsA(app, device, api, 0, b);
            }
            return r;
        });
    std::lock_guard<std::mutex> guard(m_blockLock);
    // A fetch that failed leaves nothing cached: the next reader fetches again.
    m_devCaps = block;
    return block;
}

// Fetches from TAPI on every call, as the status changes all the time; the stored block serves
// only as a size hint. After a failure none is stored and the next call starts at 1112 bytes
// again.
std::shared_ptr<LINEDEVSTATUS> CTapiLine::GetLineDevStatus() {
    DWORD trySize = kDevStatusStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (m_devStatus) trySize = m_devStatus->dwTotalSize;
    }
    const HLINE handle = GetHandle();
    std::shared_ptr<LINEDEVSTATUS> block = FetchTapiBlock<LINEDEVSTATUS>(
        trySize, kDevStatusCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINEDEVSTATUS* b) { return lineGetLineDevStatusA(handle, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_devStatus = block;
    return block;
}

DWORD CTapiLine::GetNumAddresses() {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    return caps ? caps->dwNumAddresses : 0;
}

CTapiAddress* CTapiLine::GetAddressAt(size_t index) const { return m_addresses.Get(index); }

std::string CTapiLine::GetProviderInfo() {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    std::string text = caps ? TapiBlockText(caps.get(), caps->dwProviderInfoSize, caps->dwProviderInfoOffset) : "";
    return text.empty() ? "Provider unknown" : text;
}

std::string CTapiLine::GetSwitchInfo() {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    std::string text = caps ? TapiBlockText(caps.get(), caps->dwSwitchInfoSize, caps->dwSwitchInfoOffset) : "";
    return text.empty() ? "Switch information unavailable" : text;
}

// Tells a line whose capabilities cannot be read ("Line unavailable") from one that reports no
// name or an empty one ("Line unnamed").
std::string CTapiLine::GetLineName() {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    if (!caps) return "Line unavailable";
    if (caps->dwLineNameSize == 0 || caps->dwLineNameOffset == 0) return "Line unnamed";
    std::string name = TapiBlockText(caps.get(), caps->dwLineNameSize, caps->dwLineNameOffset);
    return name.empty() ? "Line unnamed" : name;
}

void CTapiLine::GetDeviceClassList(std::vector<std::string>& list) {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    if (!caps) return;
    DWORD size = caps->dwDeviceClassesSize;
    // A size outside 1 to 4095 is taken as no list, and the caller's vector stays as it was.
    if (size < 1 || size > 4095) return;
    TapiBlockTextList(caps.get(), size, caps->dwDeviceClassesOffset, list);
}

// Builds one text with each name in quotes and a comma between them: wave/in and wave/out give
// "wave/in", "wave/out". No classes give an empty string.
std::string CTapiLine::GetDeviceClasses() {
    std::vector<std::string> names;
    GetDeviceClassList(names);
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

LONG CTapiLine::LineGetID(VARSTRING* deviceId, const char* deviceClass) {
    return lineGetIDA(GetHandle(), 0, 0, LINECALLSELECT_LINE, deviceId, deviceClass);
}

// Reads the device identifier for a class from the first DWORD of the returned string data. kNoId
// can come back while tapiResult is 0, when TAPI succeeded but returned fewer than 4 bytes, so
// callers must check both as GetIDForClass does.
DWORD CTapiLine::GetID(const char* deviceClass, LONG* tapiResult) {
    std::shared_ptr<VARSTRING> block = AllocTapiBlock<VARSTRING>(kVarStringBytes);
    if (!block) {
        if (tapiResult) *tapiResult = LINEERR_NOMEM;
        return kNoId;
    }
    block->dwTotalSize = kVarStringIdSize;
    LONG r = LineGetID(block.get(), deviceClass);
    if (tapiResult) *tapiResult = r;
    if (r != 0 || block->dwStringSize < sizeof(DWORD)) return kNoId;
    const BYTE* bytes = TapiBlockBytes(block.get(), sizeof(DWORD), block->dwStringOffset);
    if (!bytes) return kNoId;
    DWORD id;
    // Copied bytewise, because the offset given by the provider need not be aligned for a DWORD.
    std::memcpy(&id, bytes, sizeof(id));
    return id;
}

// Returns 0 on success and 1 on failure; the caller's id is written only on success.
DWORD CTapiLine::GetIDForClass(const char* deviceClass, DWORD* id) {
    LONG r = 0;
    DWORD value = GetID(deviceClass, &r);
    if (r != 0 || value == kNoId) return 1;
    if (id) *id = value;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Calls

CCallSnapshot::CCallSnapshot(const CTapiObjArray<CTapiCall>& calls) {
    for (CTapiObject* held : calls.SnapshotHeld([](CTapiObject* o) { return static_cast<CTapiCall*>(o)->HoldIfAlive(); }))
        m_calls.push_back(static_cast<CTapiCall*>(held));
}

CCallSnapshot::~CCallSnapshot() {
    for (CTapiCall* call : m_calls) call->ReleaseHold();
}

// Takes the call out of the snapshot without giving up its hold. The caller now owns that hold and
// must pass it on, as FindCall does by wrapping it in a CHeldCall.
void CCallSnapshot::Keep(CTapiCall* call) { m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), call), m_calls.end()); }

CHeldCall& CHeldCall::operator=(CHeldCall&& other) noexcept {
    // Moving onto itself must do nothing: Reset would otherwise give up the hold and leave the
    // object empty.
    if (this != &other) {
        Reset();
        m_call = other.m_call;
        other.m_call = nullptr;
    }
    return *this;
}

// Hands the hold to the caller, who must call ReleaseHold; Reset is the form that gives it up.
CTapiCall* CHeldCall::Release() {
    CTapiCall* call = m_call;
    m_call = nullptr;
    return call;
}

void CHeldCall::Reset() {
    if (CTapiCall* call = Release()) call->ReleaseHold();
}

CHeldCall CTapiLine::FindCall(DWORD callHandle) {
    // A call that has no handle also reports 0, so 0 must not be looked up or it would match such
    // a call.
    if (callHandle == 0) return {};
    CCallSnapshot calls(m_calls);
    for (CTapiCall* call : calls.Calls()) {
        if (call->GetHandle() != callHandle) continue;
        calls.Keep(call);
        return CHeldCall(call);
    }
    return {};
}

// The state must match first; then either a feature or a state mode is enough, not both. With both
// of those masks 0 the state alone decides and no call status is fetched. A status that cannot be
// read counts as no match.
bool CTapiLine::CallMatches(CTapiCall* call, DWORD stateMask, DWORD featureMask, DWORD stateModeMask) {
    if (!(call->GetCallState() & stateMask)) return false;
    if (featureMask == 0 && stateModeMask == 0) return true;
    std::shared_ptr<LINECALLSTATUS> status = call->GetCallStatus();
    return status && ((status->dwCallFeatures & featureMask) || (status->dwCallStateMode & stateModeMask));
}

CHeldCall CTapiLine::FindCallByState(DWORD stateMask, DWORD featureMask, DWORD stateModeMask) {
    CCallSnapshot calls(m_calls);
    for (CTapiCall* call : calls.Calls()) {
        if (!CallMatches(call, stateMask, featureMask, stateModeMask)) continue;
        calls.Keep(call);
        return CHeldCall(call);
    }
    return {};
}

// Unless forced, only an idle call is taken off, so an early request leaves an active call in
// place.
void CTapiLine::RemoveCall(CTapiCall* call, bool forced) {
    if (!call) return;
    if (!forced && call->GetCallState() != LINECALLSTATE_IDLE) return;
    // A call off the list is a call without a line: this line may be destroyed while a host still holds it.
    if (m_calls.Remove(call) && call->GetLineOwner() == this) call->LeaveLine();
}

void CTapiLine::AddCall(CTapiCall* call) {
    if (call) m_calls.Append(call);
}

// ---------------------------------------------------------------------------------------------------
// Operations

DWORD CTapiLine::MakeCall(CHeldCall* call, const char* destination, DWORD countryCode, const LINECALLPARAMS* params) {
    if (call) call->Reset();
    // TAPI writes the call handle when the request completes: the place lives as long as the record.
    auto slot = std::make_shared<HCALL>(0);
    LONG value = lineMakeCallA(GetHandle(), slot.get(), destination, countryCode, params);
    if (!call) return RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, slot);
    DWORD result = RegisterAndWait(m_connection, value, slot);
    if (result == 0) *call = GetCall(*slot);
    return result;
}

// lineSwapHold wants the active call first and the held one second. If A is on hold the handles go
// in as (b, a), otherwise as (a, b), so callers may pass the calls in either order. A missing call
// becomes handle 0, and the reply is not waited for.
DWORD CTapiLine::SwapHold(CTapiCall* callA, CTapiCall* callB) {
    HCALL a = callA ? callA->GetHandle() : 0;
    HCALL b = callB ? callB->GetHandle() : 0;
    bool aHeld = callA && (callA->GetCallState() & kHeldStates) != 0;
    LONG value = aHeld ? lineSwapHold(b, a) : lineSwapHold(a, b);
    return RegisterAsyncRequest(static_cast<DWORD>(value));
}

DWORD CTapiLine::DevSpecific(DWORD addressId, void* data, DWORD size) {
    // The provider may write into the block until the reply: it works on a copy that the record keeps.
    std::shared_ptr<std::vector<BYTE>> copy;
    if (data && size) copy = std::make_shared<std::vector<BYTE>>(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + size);
    LONG value = lineDevSpecific(GetHandle(), addressId, 0, copy ? copy->data() : nullptr, size);
    DWORD result = RegisterAndWait(m_connection, value, copy);
    // Copied back only after a successful reply, so after an error or a timeout the caller's
    // buffer is unchanged and may be freed.
    if (result == 0 && copy) std::memcpy(data, copy->data(), size);
    return result;
}

DWORD CTapiLine::DevSpecificFeature(DWORD feature, void* data, DWORD size) {
    std::shared_ptr<std::vector<BYTE>> copy;
    if (data && size) copy = std::make_shared<std::vector<BYTE>>(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + size);
    LONG value = lineDevSpecificFeature(GetHandle(), feature, copy ? copy->data() : nullptr, size);
    DWORD result = RegisterAndWait(m_connection, value, copy);
    if (result == 0 && copy) std::memcpy(data, copy->data(), size);
    return result;
}

DWORD CTapiLine::Forward(DWORD addressId, const LINEFORWARDLIST* forwardList, DWORD ringsNoAnswer,
                         CHeldCall* consultCall, const LINECALLPARAMS* params) {
    if (consultCall) consultCall->Reset();
    // The address 0xFFFFFFFF stands for all addresses: TAPI then gets its all-addresses flag as 1
    // and address 0. For address 2 it gets 0 and 2.
    const bool all = addressId == 0xFFFFFFFFu;
    auto slot = std::make_shared<HCALL>(0);
    LONG value = lineForwardA(GetHandle(), all ? 1 : 0, all ? 0 : addressId, forwardList, ringsNoAnswer, slot.get(),
                              params);
    // Waits even when no consultation call is wanted, so the result is the final one and not a
    // request identifier.
    DWORD result = RegisterAndWait(m_connection, value, slot);
    if (result == 0 && consultCall) *consultCall = FindCall(*slot);
    return result;
}

DWORD CTapiLine::SetLineDevStatus(DWORD statusBits, bool on) {
    LONG value = lineSetLineDevStatus(GetHandle(), statusBits, on ? 0xFFFFFFFFu : 0u);
    return RegisterAndWait(m_connection, value);
}

// Returns the request identifier without waiting; a closed line gives the error without making a
// request.
DWORD CTapiLine::UncompleteCall(DWORD completionId) {
    if (!IsOpen()) return static_cast<DWORD>(LINEERR_INVALLINEHANDLE);
    return RegisterAsyncRequest(static_cast<DWORD>(lineUncompleteCall(GetHandle(), completionId)));
}

LONG CTapiLine::TranslateAddress(const char* addressIn, DWORD card, DWORD options, LINETRANSLATEOUTPUT* output) {
    return lineTranslateAddressA(LineApp(), GetDeviceID(), GetAPIVersion(), addressIn, card, options, output);
}

LONG CTapiLine::TranslateDialog(HWND owner, const char* addressIn) {
    return lineTranslateDialogA(LineApp(), GetDeviceID(), GetAPIVersion(), owner, addressIn);
}

LONG CTapiLine::ConfigDialog(HWND owner, const char* deviceClass) {
    return lineConfigDialogA(GetDeviceID(), owner, deviceClass);
}

// ---------------------------------------------------------------------------------------------------
// Provider extensions

DWORD CTapiLine::GetTspKind() {
    DWORD kind = m_tspKind.load();
    // 0 means the kind has not been worked out yet. Two threads may both work it out, but they
    // compare the same identifier and store the same value.
    if (kind == 0) {
        kind = kTspUnknown;
        const DWORD id[4] = {m_extensionId.dwExtensionID0, m_extensionId.dwExtensionID1, m_extensionId.dwExtensionID2,
                             m_extensionId.dwExtensionID3};
        for (const ExtensionKind& known : kKnownExtensions)
            if (std::equal(id, id + 4, known.id)) kind = known.kind;
        m_tspKind.store(kind);
    }
    // Callers get one bit of the stored kind, not the kind itself, so the result can be tested for
    // zero but not compared with the kind constants.
    return kind & 0x10000000u;
}

HRESULT CTapiLine::ReadTspTimeslots(DWORD* transmitTimeslot, DWORD* ownTimeslot) {
    if (!GetTspKind()) return static_cast<HRESULT>(0x80004006);
    // Asks for fresh capabilities each time, so the timeslots are not taken from an older cached
    // block.
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps(0, 0, true);
    if (!caps || caps->dwDevSpecificSize == 0 || caps->dwDevSpecificOffset == 0) return E_FAIL;
    // The range check covers the filled part of the block, and the test after it the size of the
    // device-specific area; 12 bytes are needed in both.
    const BYTE* bytes = TapiBlockBytes(caps.get(), 3 * sizeof(DWORD), caps->dwDevSpecificOffset);
    if (!bytes || caps->dwDevSpecificSize < 3 * sizeof(DWORD)) return E_FAIL;
    DWORD words[3];
    std::memcpy(words, bytes, sizeof(words));
    if (transmitTimeslot) *transmitTimeslot = words[2];
    if (ownTimeslot) *ownTimeslot = words[0];
    return S_OK;
}

// Given another line, it sends that line's transmit timeslot with mode 1; given null, this line's
// own timeslot with mode 2. If the other line transmits on 37, the block begins 0x10001, 0, 1, 37
// and the rest is zero. A failed read returns before anything is sent.
HRESULT CTapiLine::SCbus_Listen(CTapiLine* other) {
    DWORD timeslot = 0;
    DWORD mode = 0;
    HRESULT r;
    if (other) {
        r = other->ReadTspTimeslots(&timeslot, nullptr);
        mode = 1;
    } else {
        r = ReadTspTimeslots(nullptr, &timeslot);
        mode = 2;
    }
    if (r != S_OK) return r;
    DWORD block[128] = {};
    block[0] = 0x10001;
    block[1] = 0;
    block[2] = mode;
    block[3] = timeslot;
    // The command always goes to this line, even when the timeslot came from the other one, and
    // the reply is waited for.
    return static_cast<HRESULT>(DevSpecific(0, block, sizeof(block)));
}
