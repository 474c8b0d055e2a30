/*
 * Gives an owner a hidden window whose messages reach it through a virtual method. Create
 * registers a window class, makes a zero-sized disabled popup and stores the sink pointer in the
 * window's user data, from where the shared window procedure fetches it for each message. Teardown
 * destroys the window first and unregisters the class second, because Windows refuses to
 * unregister a class that still has a window.
 */
#include "control/InvisibleWindow.h"

#include <cstdio>

#include "platform/win32/win32_version.h"

LRESULT InvisibleWindowSink::OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK InvisibleWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until Create has stored the sink, so messages sent during CreateWindowExA get default
    // handling only.
    auto* sink = reinterpret_cast<InvisibleWindowSink*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (sink && sink->m_sinkTag == InvisibleWindowSink::kSinkTag) sink->OnWindowMessage(hwnd, message, wParam, lParam);
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

CInvisibleWindow::~CInvisibleWindow() {
    Destroy();
    UnregisterOwnClass();
}

void CInvisibleWindow::UnregisterOwnClass() {
    if (!m_hasClass) return;
    UnregisterClassA(m_className.c_str(), GetModuleHandleA(nullptr));
    m_hasClass = false;
    m_className.clear();
}

void CInvisibleWindow::RegisterUniqueClass(const char* classBaseName, WNDPROC proc) {
    WNDCLASSA wc = {};
    wc.style = 0;
    wc.lpfnWndProc = proc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = GetModuleHandleA(nullptr);
    char name[256];
    // RegisterClassA fails for a name this module has already registered, so with base "X" and X0
    // in use the class becomes X1. If all 1,000 fail, Create finds m_hasClass false and makes no
    // window.
    for (int n = 0; n < 1000; ++n) {
        std::snprintf(name, sizeof(name), "%s%d", classBaseName ? classBaseName : "", n);
        wc.lpszClassName = name;
        if (RegisterClassA(&wc)) {
            m_className = name;
            m_hasClass = true;
            return;
        }
    }
}

bool CInvisibleWindow::Create(InvisibleWindowSink* sink, const char* classBaseName) {
    if (!m_hwnd) {
        // Every window gets a class of its own under the lowest free number (a destroyed window's class
        // is unregistered with it, so its number is free again).
        UnregisterOwnClass();
        RegisterUniqueClass(classBaseName, InvisibleWindowProc);
        if (m_hasClass) {
            m_hwnd = CreateWindowExA(0, m_className.c_str(), "", WS_POPUP | WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr,
                                     GetModuleHandleA(nullptr), nullptr);
            if (m_hwnd) SetWindowLongPtrA(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sink));
        }
    }
    if (sink) sink->m_sinkTag = InvisibleWindowSink::kSinkTag;
    return m_hwnd != nullptr;
}

void CInvisibleWindow::Destroy() {
    if (m_hwnd) {
        // Messages sent by DestroyWindow still reach the sink, so it must be alive here.
        DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
    }
    // Without this a process could make only 1,000 windows of one base name in its whole life.
    UnregisterOwnClass();
}
