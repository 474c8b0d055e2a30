// A thread started at construction; the record only holds its handle and id.
#pragma once

#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"

class CThreadHandle {
public:
    // Creates the thread at once (default stack size, running). IsValid tells whether that worked.
    CThreadHandle(LPTHREAD_START_ROUTINE procedure, LPVOID parameter) {
        m_handle = CreateThread(nullptr, 0, procedure, parameter, 0, &m_threadId);
        if (!m_handle) m_threadId = 0;
    }
    // Closes the handle without waiting for the thread.
    ~CThreadHandle() {
        if (m_handle) CloseHandle(m_handle);
    }
    CThreadHandle(const CThreadHandle&) = delete;
    CThreadHandle& operator=(const CThreadHandle&) = delete;

    bool IsValid() const { return m_handle != nullptr; }
    HANDLE GetHandle() const { return m_handle; }
    DWORD GetThreadId() const { return m_threadId; }

private:
    HANDLE m_handle = nullptr;
    DWORD m_threadId = 0;
};
