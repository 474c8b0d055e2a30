// The passthrough I/O thread of a control: serves the overlapped reads of data modems. It has no
// thread until the first reader starts it.
#pragma once

#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"

class CIOPipe {
public:
    CIOPipe() = default;
    CIOPipe(const CIOPipe&) = delete;
    CIOPipe& operator=(const CIOPipe&) = delete;
    ~CIOPipe();

    // Ends the thread when one runs (up to 8,000 ms); 0.
    DWORD Stop();
    bool IsRunning() const { return m_thread != nullptr; }

private:
    HANDLE m_thread = nullptr;
    HANDLE m_controlEvent = nullptr;
};
