#include "media/Pipe.h"

#include <algorithm>

#include "control/InvisibleWindow.h"

CPipe::CPipe() {
    // A named event other processes of the system look for; no handle to it is kept.
    HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "RIVERI_PCM_FORMAT");
    if (named) CloseHandle(named);
    m_thread = CreateThread(nullptr, 0, &CPipe::ThreadProc, this, CREATE_SUSPENDED, &m_threadId);
}

CPipe::~CPipe() {
    InterlockedExchange(&m_stop, 1);
    if (m_thread) {
        // A thread that never ran is let go so that it ends at once.
        if (!m_started) ResumeThread(m_thread);
        PostThreadMessageA(m_threadId, WM_QUIT, 0, 0);
        if (WaitForSingleObject(m_thread, 1000) == WAIT_TIMEOUT) {
            PostThreadMessageA(m_threadId, WM_QUIT, 0, 0);
            if (WaitForSingleObject(m_thread, 1000) == WAIT_TIMEOUT) {
                // Never terminated forcibly; the thread still holds this object, so wait it out.
                WaitForSingleObject(m_thread, INFINITE);
            }
        }
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
}

void CPipe::Start(HWND window, InvisibleWindowSink* sink, bool directCall) {
    m_targetWindow = window;
    m_targetSink = sink;
    m_directCall = directCall;
    if (!m_started && m_thread) {
        m_started = true;
        ResumeThread(m_thread);
    }
}

DWORD WINAPI CPipe::ThreadProc(LPVOID param) { return static_cast<CPipe*>(param)->Run(); }

DWORD CPipe::Run() {
    UINT_PTR tick = ::SetTimer(nullptr, 0, kTickMs, nullptr);
    if (m_stop) {
        if (tick) ::KillTimer(nullptr, tick);
        return 0;
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    for (;;) {
        BOOL r = GetMessageA(&msg, nullptr, 0, 0);
        if (r == -1) continue;
        if (r == 0) break;
        if (!HandleMessage(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (m_stop) break;
    }
    if (tick) ::KillTimer(nullptr, tick);
    return 0;
}

void CPipe::AddOutput(CSoundOut* player) {
    std::lock_guard<std::mutex> guard(m_listLock);
    m_outputs.push_back(player);
}

void CPipe::AddInput(CSoundIn* recorder) {
    std::lock_guard<std::mutex> guard(m_listLock);
    m_inputs.push_back(recorder);
}

void CPipe::StopInput(CSoundIn* recorder) {
    PostThreadMessageA(m_threadId, WM_PIPE_STOPINPUT, reinterpret_cast<WPARAM>(recorder), 0);
}

void CPipe::StopOutput(CSoundOut* player) {
    PostThreadMessageA(m_threadId, WM_PIPE_STOPOUTPUT, reinterpret_cast<WPARAM>(player), 0);
}

bool CPipe::HasOutput(CSoundOut* player) {
    std::lock_guard<std::mutex> guard(m_listLock);
    return std::find(m_outputs.begin(), m_outputs.end(), player) != m_outputs.end();
}

bool CPipe::HasInput(CSoundIn* recorder) {
    std::lock_guard<std::mutex> guard(m_listLock);
    return std::find(m_inputs.begin(), m_inputs.end(), recorder) != m_inputs.end();
}

LRESULT CPipe::Notify(UINT message, WPARAM wParam, LPARAM lParam, BOOL send) {
    if (m_directCall) return m_targetSink ? m_targetSink->OnWindowMessage(nullptr, message, wParam, lParam) : 0;
    if (send) return SendMessageA(m_targetWindow, message, wParam, lParam);
    return PostMessageA(m_targetWindow, message, wParam, lParam);
}

LONG CPipe::SetTimer(LONG id, DWORD milliseconds) {
    if (milliseconds < kTickMs) return 0;
    std::lock_guard<std::mutex> guard(m_timerLock);
    DWORD ticks = milliseconds / kTickMs;
    m_timers[id] = SoftTimer{ticks, static_cast<LONG>(ticks)};
    return id;
}

bool CPipe::ResetTimer(LONG id, DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(m_timerLock);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    if (milliseconds == 0) {
        it->second.countdown = static_cast<LONG>(it->second.period);
    } else {
        it->second.period = milliseconds / kTickMs;
        it->second.countdown = static_cast<LONG>(it->second.period);
    }
    return true;
}

bool CPipe::KillTimer(LONG id) {
    std::lock_guard<std::mutex> guard(m_timerLock);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    it->second.countdown = kKilled;
    return true;
}

void CPipe::Tick() {
    std::vector<LONG> due;
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (it->second.countdown == kKilled) {
                it = m_timers.erase(it);
                continue;
            }
            if (--it->second.countdown < 1) {
                it->second.countdown = static_cast<LONG>(it->second.period);
                due.push_back(it->first);
            }
            ++it;
        }
    }
    for (LONG id : due) Notify(WM_TIMER, static_cast<WPARAM>(static_cast<ULONG>(id)), 0, FALSE);
}

void CPipe::OnPlaybackClosed(CSoundOut*) {}

BOOL CPipe::HandleMessage(MSG* msg) {
    switch (msg->message) {
    case WM_TIMER:
        Tick();
        break;
    default:
        break;
    }
    return TRUE;
}
