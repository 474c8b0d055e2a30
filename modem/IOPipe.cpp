#include "modem/IOPipe.h"

#include <algorithm>
#include <cstring>

#include "control/MyIUnknown.h"
#include "control/EngineSeams.h"
#include "platform/win32/win32_thread.h"

void FreePassthroughBlock(PassthroughBlock* block) {
    if (!block) return;
    delete[] block->data;
    delete block;
}

// ---- The I/O thread ----------------------------------------------------------------------------------

CIOPipe::~CIOPipe() { Stop(); }

DWORD CIOPipe::Start() {
    if (!m_thread) {
        m_stopping = false;
        m_controlEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &ThreadProc, this, 0, &m_threadId);
        if (!m_thread) {
            m_lastError = GetLastError();
            return m_lastError;
        }
        Sleep(10);
    }
    m_lastError = 0;
    return 0;
}

DWORD CIOPipe::Add(CAsynIO* reader) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::find(m_readers.begin(), m_readers.end(), reader) == m_readers.end()) m_readers.push_back(reader);
    return 0;
}

DWORD CIOPipe::Remove(CAsynIO* reader) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), reader), m_readers.end());
    if (GetCurrentThreadId() == m_threadId) return 0;
    // The thread may be inside this reader right now, perhaps sending to this thread's window: wait
    // while handling sent messages.
    while (m_serving == reader) {
        lock.unlock();
        Sleep(1);
        lock.lock();
    }
    return 0;
}

size_t CIOPipe::ReaderCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_readers.size();
}

void CIOPipe::Rebuild() {
    m_rebuild = true;
    if (m_controlEvent) SetEvent(m_controlEvent);
}

DWORD CIOPipe::Stop() {
    if (m_thread) {
        m_stopping = true;
        if (m_controlEvent) SetEvent(m_controlEvent);
        // The thread works on this object until it ends, and may be sending a block to this thread's
        // window meanwhile: the wait handles sent messages.
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_controlEvent) {
        CloseHandle(m_controlEvent);
        m_controlEvent = nullptr;
    }
    m_lastError = 0;
    return 0;
}

DWORD WINAPI CIOPipe::ThreadProc(LPVOID self) {
    static_cast<CIOPipe*>(self)->Run();
    return 0;
}

void CIOPipe::Run() {
    std::vector<HANDLE> handles;
    std::vector<CAsynIO*> readers;
    auto build = [&] {
        std::lock_guard<std::mutex> lock(m_lock);
        handles.assign(1, m_controlEvent);
        readers.clear();
        for (CAsynIO* r : m_readers) {
            if (handles.size() >= MAXIMUM_WAIT_OBJECTS) break;
            handles.push_back(r->GetReadEvent());
            readers.push_back(r);
        }
    };
    build();
    for (;;) {
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            // Reset before looking: a Stop that comes between the look and the reset (right after a
            // reader's Rebuild, with the event still set) would otherwise be reset away, and the thread
            // would wait for good while Stop waits for it.
            ResetEvent(m_controlEvent);
            if (m_stopping) return;
            m_rebuild = false;
            build();
            continue;
        }
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
            CAsynIO* reader = readers[r - WAIT_OBJECT_0 - 1];
            bool removed = false;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // A reader removed since the array was built is never called.
                removed = std::find(m_readers.begin(), m_readers.end(), reader) == m_readers.end();
                if (!removed) m_serving = reader;
            }
            if (removed) {
                build();
                continue;
            }
            const DWORD result = reader->OnReadComplete();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_serving = nullptr;
                if (result != 0) m_readers.erase(std::remove(m_readers.begin(), m_readers.end(), reader), m_readers.end());
            }
            if (result != 0) build();
            continue;
        }
        // A closed event in the array (or any other failure): build it again.
        build();
        if (m_stopping) return;
    }
}

// ---- A reader ----------------------------------------------------------------------------------------

CAsynIO::CAsynIO(HANDLE port, CIOPipe* pipe) : m_pipe(pipe), m_port(port) {
    m_readRecord.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_pipe) {
        m_pipe->Start();
        m_pipe->Add(this);
        m_registered = true;
        m_pipe->Rebuild();
    }
}

CAsynIO::~CAsynIO() {
    Detach(true);
    for (auto& record : m_lateWrites) CloseHandle(record->hEvent);
    m_lateWrites.clear();
    CloseHandle(m_readRecord.hEvent);
    if (m_call && m_call->Release() == 0) m_call->Destroy();
    m_call = nullptr;
}

void CAsynIO::SetTarget(IEngineHost* control, HWND window, IMyIUnknown* call, bool callback) {
    m_control = control;
    m_window = window;
    m_callback = callback;
    if (call != m_call) {
        if (call) call->AddRef();
        if (m_call && m_call->Release() == 0) m_call->Destroy();
        m_call = call;
    }
}

void CAsynIO::SetHandle(HANDLE port) {
    if (m_port && m_port != port) CloseHandle(m_port);
    m_port = port;
}

DWORD CAsynIO::StartRead() {
    ResetEvent(m_readRecord.hEvent);
    __atomic_store_n(&m_readRecord.Internal, static_cast<ULONG_PTR>(0), __ATOMIC_RELAXED);
    __atomic_store_n(&m_readRecord.InternalHigh, static_cast<ULONG_PTR>(0), __ATOMIC_RELAXED);
    DWORD got = 0;
    if (ReadFile(m_port, m_buffer, kReadSize, &got, &m_readRecord)) {
        SetEvent(m_readRecord.hEvent);  // the I/O thread collects it
        return 0;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return 0;
    m_lastError = error;
    return error;
}

void CAsynIO::DeliverError(DWORD error) {
    auto* block = new PassthroughBlock{nullptr, -static_cast<LONG>(error)};
    Deliver(WM_PASSTHROUGH_DATA, reinterpret_cast<WPARAM>(m_call), reinterpret_cast<LPARAM>(block), true);
}

DWORD CAsynIO::OnReadComplete() {
    m_lastError = 0;
    DWORD got = 0;
    if (!GetOverlappedResult(m_port, &m_readRecord, &got, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return 0;
        m_lastError = error;
        ResetEvent(m_readRecord.hEvent);
        DeliverError(error);
        return error;
    }
    if (got > 0) {
        m_buffer[got] = 0;
        auto* block = new PassthroughBlock{new BYTE[got + 1], static_cast<LONG>(got)};
        std::memcpy(block->data, m_buffer, got + 1);
        Deliver(WM_PASSTHROUGH_DATA, reinterpret_cast<WPARAM>(m_call), reinterpret_cast<LPARAM>(block), true);
    }
    // The next read (also after a read of 0 bytes, so that the event does not stay signalled).
    // The result is this read's own: a write on the host's thread sets the shared last error too.
    const DWORD error = StartRead();
    if (error != 0) DeliverError(error);
    return error;
}

LRESULT CAsynIO::Deliver(UINT message, WPARAM wParam, LPARAM lParam, bool send) {
    if (m_callback && m_control) return m_control->HandleWorkerMessage(nullptr, message, wParam, lParam);
    LRESULT r = 0;
    if (m_window) r = send ? SendMessageA(m_window, message, wParam, lParam) : PostMessageA(m_window, message, wParam, lParam);
    // A block nobody took (no window, or the window is gone) is freed here.
    if (message == WM_PASSTHROUGH_DATA && r == 0 && send && (!m_window || !IsWindow(m_window)))
        FreePassthroughBlock(reinterpret_cast<PassthroughBlock*>(lParam));
    return r;
}

DWORD CAsynIO::Write(const BYTE* data, DWORD length, DWORD timeoutMs) {
    m_lastError = 0;
    if (!m_port) return ERROR_INVALID_HANDLE;
    // Records of earlier writes that have ended can go.
    m_lateWrites.erase(std::remove_if(m_lateWrites.begin(), m_lateWrites.end(),
                                      [](const std::unique_ptr<OVERLAPPED>& o) {
                                          if (__atomic_load_n(&o->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING_) return false;
                                          CloseHandle(o->hEvent);
                                          return true;
                                      }),
                       m_lateWrites.end());
    auto record = std::make_unique<OVERLAPPED>();
    record->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    DWORD result = 0;
    if (WriteFile(m_port, data, length, &written, record.get())) {
        result = 0;
    } else if (GetLastError() != ERROR_IO_PENDING) {
        result = GetLastError();
    } else {
        const DWORD w = WaitForSingleObject(record->hEvent, timeoutMs);
        if (w == WAIT_OBJECT_0) {
            result = GetOverlappedResult(m_port, record.get(), &written, FALSE) ? 0 : GetLastError();
        } else if (w == WAIT_TIMEOUT) {
            m_lastError = ERROR_TIMEOUT;
            m_lateWrites.push_back(std::move(record));  // still pending: its record stays valid
            return ERROR_TIMEOUT;
        } else {
            result = GetLastError();
        }
    }
    CloseHandle(record->hEvent);
    m_lastError = result;
    return result;
}

void CAsynIO::Detach(bool closeHandle) {
    if (m_registered && m_pipe) {
        m_pipe->Remove(this);
        m_pipe->Rebuild();
        m_registered = false;
    }
    if (closeHandle && m_port) {
        CloseHandle(m_port);  // ends the pending transfers
        m_port = nullptr;
    }
}
