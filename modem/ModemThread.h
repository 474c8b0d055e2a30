// A worker thread that waits on a list of handles while it pumps its own message queue.
#pragma once

#include <vector>

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_types.h"

class CThread {
public:
    CThread() = default;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    virtual ~CThread();

    virtual bool InitInstance() { return true; }
    // True for WM_QUIT (the loop stops); any other message is translated and dispatched.
    virtual bool PumpMessage(const MSG& message);
    // True (stop) for index 0.
    virtual bool OnEvent(DWORD index) { return index == 0; }
    virtual bool OnTimeout() { return false; }
    virtual void ExitInstance() {}
    virtual void OnException() {}

    // 0, or -1 when the thread cannot be made.
    int Start();
    void AddHandle(HANDLE handle) { m_waitList.push_back(handle); }
    void Run();

    HANDLE GetThreadHandle() const { return m_thread; }
    DWORD GetThreadIdentifier() const { return m_threadId; }
    void SetTimeout(DWORD ms) { m_timeout = ms; }

protected:
    std::vector<HANDLE> m_waitList;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    DWORD m_timeout = 0xFFFFFFFFu;
    DWORD m_lastTimeoutTick = 0;
};
