// Message pumping for tests that wait on events delivered through this thread's message loop.
#pragma once

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

// Handles this thread's messages until the condition holds (true) or the time is up (false).
template <class Pred>
bool PumpUntil(Pred pred, DWORD ms = 3000) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // A bounded batch, so that a steady stream of messages cannot keep the check from running.
        for (int n = 0; n < 50 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (pred()) return true;
        if (GetTickCount() - start > ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}
