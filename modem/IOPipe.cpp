#include "modem/IOPipe.h"

CIOPipe::~CIOPipe() { Stop(); }

DWORD CIOPipe::Stop() {
    if (m_thread) {
        if (m_controlEvent) SetEvent(m_controlEvent);
        WaitForSingleObject(m_thread, 8000);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_controlEvent) {
        CloseHandle(m_controlEvent);
        m_controlEvent = nullptr;
    }
    SetLastError(0);
    return 0;
}
