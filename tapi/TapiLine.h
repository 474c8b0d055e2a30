// One telephony line device: the TAPI side of a line object, and the fetch protocol of the variable-size
// TAPI structures that every wrapper shares.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/telephony/tapi.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CTapiConnection;
class CTapiAddress;
class CTapiCall;
class IMyIUnknown;
class IEngineHost;

// The calls of a line at one moment, each held by a reference taken while no call could leave the
// list (a call already going is left out), so that each one may be read until the snapshot goes. The
// references go with the snapshot, except those handed on with Keep.
class CCallSnapshot {
public:
    explicit CCallSnapshot(const CTapiObjArray<CTapiCall>& calls);
    ~CCallSnapshot();
    CCallSnapshot(const CCallSnapshot&) = delete;
    CCallSnapshot& operator=(const CCallSnapshot&) = delete;

    const std::vector<CTapiCall*>& Calls() const { return m_calls; }
    // The call leaves the snapshot together with its reference, which is the caller's from now on.
    void Keep(CTapiCall* call);

private:
    std::vector<CTapiCall*> m_calls;
};

// One call held the way a snapshot holds its calls: the reference goes when the holder does (or is
// handed on with Release). A call destroyed meanwhile on another thread stays readable while it is held.
class CHeldCall {
public:
    CHeldCall() = default;
    // Takes over a reference that HoldIfAlive (or a snapshot's Keep) gave.
    explicit CHeldCall(CTapiCall* held) : m_call(held) {}
    ~CHeldCall() { Reset(); }
    CHeldCall(CHeldCall&& other) noexcept : m_call(other.m_call) { other.m_call = nullptr; }
    CHeldCall& operator=(CHeldCall&& other) noexcept;
    CHeldCall(const CHeldCall&) = delete;
    CHeldCall& operator=(const CHeldCall&) = delete;

    CTapiCall* Get() const { return m_call; }
    CTapiCall* operator->() const { return m_call; }
    explicit operator bool() const { return m_call != nullptr; }
    // The reference becomes the caller's, who gives it back with ReleaseHold.
    CTapiCall* Release();
    void Reset();

private:
    CTapiCall* m_call = nullptr;
};

// ---- Variable-size structures ------------------------------------------------------------------------
// Every block starts with dwTotalSize, dwNeededSize and dwUsedSize. Blocks are shared: a reader keeps the
// block it got alive while a refetch on another thread replaces the cached one.

// A zero-filled block whose dwTotalSize is totalSize; at least the fixed structure is allocated, so the
// fixed fields can always be read. Null when memory runs out or the size is absurd.
template <class T>
std::shared_ptr<T> AllocTapiBlock(DWORD totalSize) {
    constexpr DWORD kMaxBlockSize = 16u * 1024u * 1024u;
    if (totalSize > kMaxBlockSize) return nullptr;
    size_t bytes = std::max<size_t>(totalSize, sizeof(T));
    size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    auto* memory = new (std::nothrow) uint64_t[words]();
    if (!memory) return nullptr;
    T* block = reinterpret_cast<T*>(memory);
    block->dwTotalSize = totalSize;
    return std::shared_ptr<T>(block, [memory](T*) { delete[] memory; });
}

// How far a block was filled: dwUsedSize, never beyond dwTotalSize.
DWORD TapiBlockFilled(const void* block);
// The bytes [offset, offset + size) of a block when they lie within what was filled; null otherwise
// (also for size 0).
const BYTE* TapiBlockBytes(const void* block, DWORD size, DWORD offset);
// The text at (size, offset): up to its first NUL, never past its size; empty when it lies outside.
std::string TapiBlockText(const void* block, DWORD size, DWORD offset);
// The NUL-separated names at (size, offset), up to the first empty one, appended to list; nothing when
// the part lies outside what was filled.
void TapiBlockTextList(const void* block, DWORD size, DWORD offset, std::vector<std::string>& list);
// The bytes from dwUsedSize to dwTotalSize set to zero, so that whatever was not filled reads as 0.
void TapiBlockClearTail(void* block);

// The fetch protocol: try with trySize; a block whose dwNeededSize is above its size (or that is answered
// with tooSmall and a larger dwNeededSize) is fetched again with dwNeededSize, at most maxCalls calls
// (maxCalls 0: a generous bound). Null on a TAPI error (in *result), when the calls run out or when no
// memory is left. A block that comes back has its unfilled tail cleared.
template <class T, class Fn>
std::shared_ptr<T> FetchTapiBlock(DWORD trySize, int maxCalls, LONG tooSmall, Fn&& call, LONG* result = nullptr) {
    constexpr int kUnlimitedBound = 32;
    int limit = maxCalls > 0 ? maxCalls : kUnlimitedBound;
    DWORD size = trySize;
    if (result) *result = 0;
    for (int calls = 0; calls < limit; ++calls) {
        std::shared_ptr<T> block = AllocTapiBlock<T>(size);
        if (!block) return nullptr;
        LONG r = call(block.get());
        if (r == tooSmall && block->dwNeededSize > size) {
            size = block->dwNeededSize;
            continue;
        }
        if (r != 0) {
            if (result) *result = r;
            return nullptr;
        }
        if (block->dwNeededSize <= size) {
            TapiBlockClearTail(block.get());
            return block;
        }
        size = block->dwNeededSize;
    }
    if (result) *result = tooSmall;
    return nullptr;
}

// ---- The line wrapper ----------------------------------------------------------------------------------
class CTapiLine : public CTapiObject {
public:
    static constexpr DWORD kRemovedFlag = 1;
    static constexpr DWORD kNoDeviceId = 0xFFFFFFFFu;
    static constexpr DWORD kNotOpen = 0xFFFFFFFFu;   // Close of a line that was not open
    static constexpr DWORD kNoId = 0xFFFFFFFEu;      // GetID without an answer
    static constexpr DWORD kWaitMs = 60000;           // waited operations

    // Provider kinds that GetTspKind recognises by the line's extension id.
    static constexpr DWORD kTspUnknown = 1;
    static constexpr DWORD kTspKindA = 0x10000010u;
    static constexpr DWORD kTspKindB = 0x10000002u;
    static constexpr DWORD kTspKindC = 0x10000008u;

    CTapiLine();
    // Closes the line, releases every address and frees the cached blocks.
    ~CTapiLine() override;

    // The public object this wrapper is part of, which carries the reference count; null for a bare
    // wrapper.
    virtual IMyIUnknown* GetUnknown();
    // The name the wrapper's log lines carry (the line object's name); null for none.
    virtual const char* GetLogName();
    // The control the line object belongs to; null for a bare wrapper.
    virtual IEngineHost* GetOwnerControl();

    // ---- Hooks (the line object's dispatcher calls them for the messages named)
    // 0 once the device was removed, else 0xFFFFFFFF.
    virtual DWORD IsAvailable();
    // The call object of a handle, held for the caller; here the list's call, the line object finds or
    // creates.
    virtual CHeldCall GetCall(DWORD callHandle);
    // Every message of this line that is not one of the connection's.
    virtual void OnLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2,
                               DWORD_PTR param3) = 0;
    virtual void CreateAddresses();
    virtual void OnAddressState(DWORD addressId, DWORD state);
    virtual void OnAgentStatus(DWORD addressId, DWORD status, DWORD detail);
    virtual void OnCallInfo(DWORD callHandle, DWORD infoState);
    virtual void OnCallState(DWORD callHandle, DWORD state, DWORD detail, DWORD privilege);
    // The handle is 0 afterwards and every call of the line is deallocated and released. The calls are
    // remembered by handle (not held), and the callback instance stays known, so that messages about
    // them that TAPI queued before the close still reach them (OnClosedLineMessage).
    virtual void OnClosed();
    // A message of the callback instance of an earlier open of this line (the line has closed since).
    virtual void OnClosedLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2,
                                     DWORD_PTR param3);
    virtual void OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3);
    virtual void OnDevSpecificFeature(DWORD param1, DWORD param2, DWORD param3);
    virtual void OnGatherDigits(DWORD callHandle, DWORD termination);
    virtual void OnGenerate(DWORD callHandle, DWORD termination);
    // LINEDEVSTATE_CAPSCHANGE with capabilities cached refetches them.
    virtual void OnLineDevState(DWORD state, DWORD param2, DWORD param3);
    virtual void OnMonitorDigits(DWORD callHandle, DWORD digit, DWORD mode);
    virtual void OnMonitorMedia(DWORD callHandle, DWORD mediaMode);
    virtual void OnMonitorTone(DWORD callHandle, DWORD toneId);
    // Run by the line object right after it made a new call object.
    virtual void OnNewCall(CTapiCall* call);
    virtual void OnCreated();
    virtual void OnRemoved();
    virtual void OnCloseMessage();
    // Run when the line's client leaves the connection: the line object closes its device.
    virtual void OnClientRemoved();
    // The reply of a SetupTransferEx request that one of the line's calls registered.
    virtual void OnSetupTransferExReply(DWORD result, DWORD requestId);

    // ---- Life
    // Stores the connection and negotiates the API version (0x10003 to 0x20002); the device id is kept
    // only on success.
    LONG Init(CTapiConnection* connection, DWORD deviceId);
    // The lineOpen result; 0 without doing anything when already open. The callback line receives the
    // line's messages (null: none). Status messages are asked for whether or not the open worked.
    LONG Open(CTapiLine* callbackLine, DWORD privileges, DWORD mediaModes, const LINECALLPARAMS* callParams);
    DWORD NegotiateExtVersion();
    // The lineClose result, or 0xFFFFFFFF when the line was not open; OnClosed runs in both cases.
    LONG Close();
    LONG SetStatusMessages(DWORD lineStates, DWORD addressStates);

    // ---- Information
    // apiVersion / extVersion 0: the negotiated ones. Without refresh a cached block comes back at once.
    std::shared_ptr<LINEDEVCAPS> GetDevCaps(DWORD apiVersion = 0, DWORD extVersion = 0, bool refresh = false);
    // Fetched anew on every call.
    std::shared_ptr<LINEDEVSTATUS> GetLineDevStatus();
    DWORD GetNumAddresses();
    CTapiAddress* GetAddressAt(size_t index) const;
    DWORD GetAPIVersion() const { return m_apiVersion.load(); }
    DWORD GetDeviceID() const { return m_deviceId.load(); }
    bool IsOpen() const { return m_lineHandle.load() != 0; }
    HLINE GetHandle() const { return m_lineHandle.load(); }
    CTapiConnection* GetConnection() const { return m_connection; }
    std::string GetProviderInfo();
    std::string GetSwitchInfo();
    std::string GetLineName();
    // The names of the NUL-separated device-class list (up to the first empty name).
    void GetDeviceClassList(std::vector<std::string>& list);
    // Each name between double quotes, joined by ", ".
    std::string GetDeviceClasses();
    // The DWORD id of a device class of the line, 0xFFFFFFFE without one.
    DWORD GetID(const char* deviceClass, LONG* tapiResult = nullptr);
    // 0 and the id on success, 1 on error.
    DWORD GetIDForClass(const char* deviceClass, DWORD* id);
    LONG LineGetID(VARSTRING* deviceId, const char* deviceClass);

    // ---- Extension and removal
    const LINEEXTENSIONID& GetExtensionID() const { return m_extensionId; }
    DWORD GetExtLowVersion() const { return m_extLowVersion; }
    DWORD GetExtHighVersion() const { return m_extHighVersion; }
    void SetExtLowVersion(DWORD v) { m_extLowVersion = v; }
    void SetExtHighVersion(DWORD v) { m_extHighVersion = v; }
    DWORD GetExtVersion() const { return m_extVersion.load(); }
    bool IsRemoved() const { return (m_flags.load() & kRemovedFlag) != 0; }
    void SetRemoved() { m_flags.fetch_or(kRemovedFlag); }

    // ---- Calls
    // The first call of the handle, or of a state in the mask (and, when a mask is given, with a call
    // feature or state mode in it), held until the answer goes; empty when none.
    CHeldCall FindCall(DWORD callHandle);
    CHeldCall FindCallByState(DWORD stateMask, DWORD featureMask = 0, DWORD stateModeMask = 0);
    // Whether the call is in a state of the mask (and, when a mask is given, has a call feature or state
    // mode in it).
    static bool CallMatches(CTapiCall* call, DWORD stateMask, DWORD featureMask, DWORD stateModeMask);
    // Unless forced, only an idle call is removed. The array's reference is not released here.
    void RemoveCall(CTapiCall* call, bool forced);
    // The line object appends the calls it makes.
    void AddCall(CTapiCall* call);
    CTapiObjArray<CTapiCall>& GetCallArray() { return m_calls; }
    CTapiObjArray<CTapiAddress>& GetAddressArray() { return m_addresses; }

    // ---- Operations (asynchronous ones go through the request registry)
    // With a place for the call object: waited, and on success the call object of the new handle, held.
    DWORD MakeCall(CHeldCall* call, const char* destination, DWORD countryCode, const LINECALLPARAMS* params);
    DWORD SwapHold(CTapiCall* callA, CTapiCall* callB);
    DWORD DevSpecific(DWORD addressId, void* data, DWORD size);
    DWORD DevSpecificFeature(DWORD feature, void* data, DWORD size);
    // addressId 0xFFFFFFFF forwards every address. On success the consultation call (when the line
    // knows one) is held in consultCall.
    DWORD Forward(DWORD addressId, const LINEFORWARDLIST* forwardList, DWORD ringsNoAnswer, CHeldCall* consultCall,
                  const LINECALLPARAMS* params);
    DWORD SetLineDevStatus(DWORD statusBits, bool on);
    DWORD UncompleteCall(DWORD completionId);
    LONG TranslateAddress(const char* addressIn, DWORD card, DWORD options, LINETRANSLATEOUTPUT* output);
    LONG TranslateDialog(HWND owner, const char* addressIn);
    LONG ConfigDialog(HWND owner, const char* deviceClass);

    // ---- Provider extensions
    DWORD GetTspKind();
    HRESULT ReadTspTimeslots(DWORD* transmitTimeslot, DWORD* ownTimeslot);
    HRESULT SCbus_Listen(CTapiLine* other);

protected:
    HLINEAPP LineApp() const;
    // A log line of the TAPI layer with this line's name.
    void LogLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Gives up the registration of the line's callback instance.
    void DropCallbackInstance();
    // A call this line let go when it closed, by the handle it had (not checked for being alive: the
    // line object looks it up in its registry of live calls); null when none.
    CTapiCall* FindClosedCall(HCALL handle);
    void ForgetClosedCall(CTapiCall* call);

    std::atomic<DWORD> m_flags{0};
    CTapiConnection* m_connection = nullptr;
    CTapiObjArray<CTapiAddress> m_addresses;  // index = address id
    CTapiObjArray<CTapiCall> m_calls;
    std::atomic<HLINE> m_lineHandle{0};
    std::atomic<DWORD> m_deviceId{kNoDeviceId};
    std::atomic<DWORD> m_apiVersion{0};

    std::mutex m_blockLock;  // swaps of the cached blocks below
    std::shared_ptr<LINEDEVCAPS> m_devCaps;
    std::shared_ptr<LINEDEVSTATUS> m_devStatus;

    LINEEXTENSIONID m_extensionId{};
    DWORD m_extLowVersion = 0;
    DWORD m_extHighVersion = 0;
    std::atomic<DWORD> m_extVersion{0};
    std::atomic<DWORD> m_tspKind{0};
    std::atomic<DWORD_PTR> m_callbackInstance{0};

    static constexpr size_t kClosedCallsKept = 64;
    std::mutex m_closedCallsLock;  // guards m_closedCalls only
    std::vector<std::pair<HCALL, CTapiCall*>> m_closedCalls;  // oldest first
};
