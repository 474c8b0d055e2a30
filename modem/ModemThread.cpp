#include "modem/ModemThread.h"

#include <exception>

#include "platform/win32/win32_thread.h"

CThread::~CThread() {
    if (m_thread) CloseHandle(m_thread);
}

bool CThread::PumpMessage(const MSG& message) {
    if (message.message == WM_QUIT) return true;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    return false;
}

int CThread::Start() {
    m_lastTimeoutTick = GetTickCount();
    m_thread = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            static_cast<CThread*>(self)->Run();
            return 0;
        },
        this, 0, &m_threadId);
    return m_thread ? 0 : -1;
}

void CThread::Run() {
    bool running = InitInstance();
    while (running) {
        try {
            const DWORD count = static_cast<DWORD>(m_waitList.size());
            const DWORD r = MsgWaitForMultipleObjects(count, m_waitList.data(), FALSE, m_timeout, QS_ALLINPUT);
            if (r < WAIT_OBJECT_0 + count) {
                if (OnEvent(r - WAIT_OBJECT_0)) running = false;
            } else if (r == WAIT_OBJECT_0 + count) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    if (PumpMessage(message)) {
                        running = false;
                        break;
                    }
                }
            } else if (r == WAIT_TIMEOUT) {
                OnTimeout();
                m_lastTimeoutTick = GetTickCount();
            } else {
                running = false;
            }
            if (running && GetTickCount() - m_lastTimeoutTick > m_timeout) {
                OnTimeout();
                m_lastTimeoutTick = GetTickCount();
            }
        } catch (const std::exception&) {
            OnException();
        }
    }
    try {
        ExitInstance();
    } catch (const std::exception&) {
    }
}
