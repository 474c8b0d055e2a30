#include "tapi/TapiRequest.h"

#include "control/MyIUnknown.h"
#include "platform/win32/win32_msg.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

// ---------------------------------------------------------------------------------------------------
// CEvent

CEvent::CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    m_handle = CreateEventA(security, manualReset, initialState, name);
}

CEvent::~CEvent() {
    if (m_handle) CloseHandle(m_handle);
}

BOOL CEvent::SetEvent() { return m_handle ? ::SetEvent(m_handle) : FALSE; }

BOOL CEvent::ResetEvent() { return m_handle ? ::ResetEvent(m_handle) : FALSE; }

// ---------------------------------------------------------------------------------------------------
// CTapiRequest

CTapiRequest::CTapiRequest(DWORD requestId) : m_requestId(requestId), m_event(nullptr, TRUE, FALSE, nullptr) {}

CTapiRequest::~CTapiRequest() {
    m_event.SetEvent();
    CTapiCall* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        context = m_context;
        m_context = nullptr;
        m_storage.reset();
    }
    if (context) {
        IMyIUnknown* unknown = context->GetUnknown();
        if (unknown && unknown->Release() == 0) unknown->Destroy();
    }
}

CTapiCall* CTapiRequest::GetContext() const {
    std::lock_guard<std::mutex> guard(m_contextLock);
    return m_context;
}

bool CTapiRequest::IsPending() const {
    HANDLE h = m_event.GetHandle();
    if (!h) return !IsCompleted() && !m_abandoned.load();
    return WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
}

void CTapiRequest::SetResult(DWORD result) {
    uint64_t now = CTapiConnection::RequestClock();
    m_result.store(result);
    m_completionTick.store(now ? now : 1);
    m_event.SetEvent();
    if (m_kind.load() == kKindSetupTransferEx) ForwardSetupTransferEx();
}

void CTapiRequest::SetKindAndContext(DWORD kind, CTapiCall* context) {
    CTapiCall* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        if (context != m_context) {
            previous = m_context;
            m_context = context;
            if (context) {
                IMyIUnknown* unknown = context->GetUnknown();
                if (unknown) unknown->AddRef();
            }
        }
    }
    m_kind.store(kind);
    if (previous) {
        IMyIUnknown* unknown = previous->GetUnknown();
        if (unknown && unknown->Release() == 0) unknown->Destroy();
    }
    // A reply that overtook the registration is forwarded now.
    if (kind == kKindSetupTransferEx && IsCompleted()) ForwardSetupTransferEx();
}

void CTapiRequest::KeepAlive(std::shared_ptr<void> storage) {
    if (!storage) return;
    std::lock_guard<std::mutex> guard(m_contextLock);
    if (!m_storage) {
        m_storage = std::move(storage);
        return;
    }
    // More than one kept buffer: keep them all.
    auto both = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(m_storage, storage);
    m_storage = both;
}

void CTapiRequest::Abandon() {
    m_abandoned.store(true);
    m_event.SetEvent();
}

void CTapiRequest::ForwardSetupTransferEx() {
    CTapiCall* context = nullptr;
    IMyIUnknown* unknown = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        context = m_context;
        if (!context) return;
        if (m_forwarded.exchange(true)) return;
        unknown = context->GetUnknown();
        if (unknown) unknown->AddRef();  // kept for the call below, outside the lock
    }
    CTapiLine* line = context->GetLineOwner();
    if (line) line->OnSetupTransferExReply(m_result.load(), m_requestId);
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

DWORD CTapiRequest::Wait(DWORD timeout) {
    const bool limited = timeout != 0 && timeout != INFINITE;
    const uint64_t deadline = GetTickCount64() + timeout;
    HANDLE event = m_event.GetHandle();
    for (;;) {
        if (IsCompleted()) return m_result.load();
        if (m_abandoned.load()) return m_result.load();
        if (limited && GetTickCount64() > deadline) return kNoResult;

        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The thread's own message loop must still see it.
                PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
                return kNoResult;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (IsCompleted()) return m_result.load();
        }
        // A monitor thread is the one that fetches the reply: it goes on handling its TAPI messages.
        if (CTapiConnection::TapiConn.PumpMonitorMessages() && IsCompleted()) return m_result.load();
        // At most 5 ms; earlier when the reply or a message arrives.
        if (event)
            MsgWaitForMultipleObjects(1, &event, FALSE, 5, QS_ALLINPUT);
        else
            Sleep(5);
    }
}

// ---------------------------------------------------------------------------------------------------

DWORD RegisterAsyncRequest(DWORD value, DWORD kind, CTapiCall* context, std::shared_ptr<void> outStorage) {
    if (!IsRequestId(value)) return value;
    std::shared_ptr<CTapiRequest> record = CTapiConnection::TapiConn.GetOrCreateRequest(value);
    if (!record) return value;
    if (outStorage) record->KeepAlive(std::move(outStorage));
    if (kind != CTapiRequest::kKindOrdinary || context) record->SetKindAndContext(kind, context);
    return value;
}
