// Passthrough I/O: the overlapped reader and writer of a data call's port handle (CAsynIO, one per call
// in passthrough mode) and the control's one I/O thread that waits on the read events of all readers
// at once (CIOPipe). Every block read leaves the I/O thread as message 1044 with a PassthroughBlock,
// sent synchronously to the control's hidden window, or with CrossThreadEvents handed to the control's
// dispatcher directly on the I/O thread.
//
// Safety: the reader list is guarded by the pipe's lock; Remove waits (handling the messages sent to
// its thread meanwhile) until the I/O thread is not inside that reader, so a removed reader is never
// called again; Stop waits (handling sent messages too) until the thread has ended, so the pipe is never
// freed under it. Each reader owns its read record; a write that times out keeps its record until the
// transfer ends (the handle's close ends it at the latest). A read of 0 bytes starts the next read, so
// the thread never spins on a signalled event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_types.h"

class IEngineHost;
class CAsynIO;
class IMyIUnknown;

#define WM_PASSTHROUGH_DATA (WM_USER + 20)  // 1044

// The lParam of message 1044: data null for an error report; count the bytes (above 0) or the negated
// Win32 error of a failed read. data holds count + 1 bytes (a zero after the received ones). Both are
// allocated here and belong to the receiver once delivered (FreePassthroughBlock).
struct PassthroughBlock {
    BYTE* data;
    LONG count;
};
void FreePassthroughBlock(PassthroughBlock* block);

class CIOPipe {
public:
    static constexpr DWORD kMaxReaders = MAXIMUM_WAIT_OBJECTS - 1;

    CIOPipe() = default;
    CIOPipe(const CIOPipe&) = delete;
    CIOPipe& operator=(const CIOPipe&) = delete;
    virtual ~CIOPipe();

    // Starts the thread when none runs; 0 or the system error.
    DWORD Start();
    DWORD Add(CAsynIO* reader);
    // Once this returns, the I/O thread does not call the reader any more.
    DWORD Remove(CAsynIO* reader);
    void Rebuild();
    // Ends the thread when one runs, waiting for its end; 0.
    DWORD Stop();
    bool IsRunning() const { return m_thread != nullptr; }
    DWORD GetLastErrorCode() const { return m_lastError; }
    size_t ReaderCount();

private:
    static DWORD WINAPI ThreadProc(LPVOID self);
    void Run();

    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    HANDLE m_controlEvent = nullptr;
    std::atomic<bool> m_rebuild{false};
    std::atomic<bool> m_stopping{false};
    DWORD m_lastError = 0;
    std::mutex m_lock;  // the reader list and the reader being served
    std::vector<CAsynIO*> m_readers;
    CAsynIO* m_serving = nullptr;
};

class CAsynIO {
public:
    static constexpr DWORD kReadSize = 4096;

    // Registers with the pipe (starting its thread when needed).
    CAsynIO(HANDLE port, CIOPipe* pipe);
    CAsynIO(const CAsynIO&) = delete;
    CAsynIO& operator=(const CAsynIO&) = delete;
    // Detaches (the handle is closed when it is still held) and gives the call's reference back.
    virtual ~CAsynIO();

    // Where 1044 goes: the control's window, or the control itself with callback set; the call it names
    // (a reference is taken here and given back by the destructor).
    void SetTarget(IEngineHost* control, HWND window, IMyIUnknown* call, bool callback);
    // A new handle for the reader (the old one is closed).
    void SetHandle(HANDLE port);
    // 0 when a read is pending (or completed at once: the I/O thread collects it), else the error.
    DWORD StartRead();
    // 0 when all was written, ERROR_INVALID_HANDLE without a handle, ERROR_TIMEOUT, or the system error.
    DWORD Write(const BYTE* data, DWORD length, DWORD timeoutMs);
    // Off the I/O thread; with closeHandle the handle is closed too.
    void Detach(bool closeHandle);
    // Run by the I/O thread: 0 keeps the reader, anything else drops it.
    virtual DWORD OnReadComplete();
    LRESULT Deliver(UINT message, WPARAM wParam, LPARAM lParam, bool send);

    HANDLE GetReadEvent() const { return m_readRecord.hEvent; }
    HANDLE GetHandle() const { return m_port; }

private:
    void DeliverError(DWORD error);

    CIOPipe* m_pipe;
    HANDLE m_port;
    BYTE m_buffer[kReadSize + 1] = {};
    OVERLAPPED m_readRecord{};
    // Written by the I/O thread's read side and by the host's writes.
    std::atomic<DWORD> m_lastError{0};
    IEngineHost* m_control = nullptr;
    HWND m_window = nullptr;
    IMyIUnknown* m_call = nullptr;
    bool m_callback = false;
    bool m_registered = false;
    // Writes that timed out keep their record until they end.
    std::vector<std::unique_ptr<OVERLAPPED>> m_lateWrites;
};
