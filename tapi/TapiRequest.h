// Asynchronous telephony requests: one record per request identifier, completed by its reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CTapiCall;

// A TAPI result is an error when, taken as unsigned, it is above 0x80000000; 0 is synchronous success;
// anything from 1 to 0x80000000 is a request identifier.
inline bool IsTapiError(DWORD value) { return value > 0x80000000u; }
inline bool IsRequestId(DWORD value) { return value != 0 && !IsTapiError(value); }

// An event object: manual or automatic reset, closed with the object.
class CEvent {
public:
    CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    BOOL SetEvent();
    BOOL ResetEvent();
    HANDLE GetHandle() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

// One request identifier and the reply it got. The registry and every waiter share the record, so a
// waiter never outlives it; a purge or release only takes it off the list.
class CTapiRequest : public CTapiObject {
public:
    static constexpr DWORD kNoResult = 0xFFFFFFFFu;
    static constexpr DWORD kKindOrdinary = 0;
    static constexpr DWORD kKindSetupTransferEx = 2;

    explicit CTapiRequest(DWORD requestId);
    // Signals the event (so nothing can wait on it any more), closes it and gives up the context call.
    ~CTapiRequest() override;

    DWORD GetRequestID() const { return m_requestId; }
    // The registry's clock reading when the reply was recorded; 0 while pending.
    uint64_t GetCompletionTick() const { return m_completionTick.load(); }
    DWORD GetResult() const { return m_result.load(); }
    DWORD GetKind() const { return m_kind.load(); }
    CTapiCall* GetContext() const;
    // Tests the completion event without waiting.
    bool IsPending() const;
    bool IsCompleted() const { return m_completionTick.load() != 0; }

    // Records the reply: result, completion tick, then the event. A SetupTransferEx request forwards
    // its reply to the call's line once.
    void SetResult(DWORD result);
    // The reply's result, or kNoResult after the time-out (0 and 0xFFFFFFFF: no limit), after WM_QUIT
    // (which is posted again for the thread's own loop), or when the registry gave the record up. The
    // calling thread's messages are handled while it waits.
    DWORD Wait(DWORD timeout);

    // Set by the registration. The record holds one reference on the call until it goes.
    void SetKindAndContext(DWORD kind, CTapiCall* context);
    // Storage that the telephony service may still write into until the request completes (out
    // handles of asynchronous functions); kept as long as the record.
    void KeepAlive(std::shared_ptr<void> storage);
    // The registry gave the record up (shutdown): waiters come back at once.
    void Abandon();

private:
    void ForwardSetupTransferEx();

    const DWORD m_requestId;
    std::atomic<uint64_t> m_completionTick{0};
    std::atomic<DWORD> m_result{kNoResult};
    CEvent m_event;
    std::atomic<DWORD> m_kind{kKindOrdinary};
    std::atomic<bool> m_forwarded{false};
    std::atomic<bool> m_abandoned{false};

    mutable std::mutex m_contextLock;  // the context call and the kept storage
    CTapiCall* m_context = nullptr;
    std::shared_ptr<void> m_storage;
};

// Passes any value an asynchronous TAPI function returned through the registry and returns it
// unchanged: a request identifier gets its record (created, found, or renewed for reuse) with kind and
// context; 0 and errors are left alone. outStorage, when given, lives at least as long as the record.
DWORD RegisterAsyncRequest(DWORD value, DWORD kind = CTapiRequest::kKindOrdinary, CTapiCall* context = nullptr,
                           std::shared_ptr<void> outStorage = {});
