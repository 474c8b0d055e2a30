// Hidden windows: the control's (and an AT-command line's) receiver of private worker messages.
#pragma once

#include <string>

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_types.h"

// Base of every owner of a hidden window. The shared window procedure only calls sinks that carry the tag.
class InvisibleWindowSink {
public:
    static constexpr DWORD kSinkTag = 0xEBCD9F78u;

    virtual ~InvisibleWindowSink() = default;
    // The base passes the message to the default window procedure.
    virtual LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    DWORD m_sinkTag = 0;
};

LRESULT CALLBACK InvisibleWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class CInvisibleWindow {
public:
    CInvisibleWindow() = default;
    CInvisibleWindow(const CInvisibleWindow&) = delete;
    CInvisibleWindow& operator=(const CInvisibleWindow&) = delete;
    // Destroys the window if any and unregisters the class.
    ~CInvisibleWindow();

    // True when the owner has a window afterwards; only re-tags the sink when a window exists.
    bool Create(InvisibleWindowSink* sink, const char* classBaseName);
    // Registers "%s%d" for 0..999 and keeps the first name that registers.
    void RegisterUniqueClass(const char* classBaseName, WNDPROC proc);
    // Destroys the window and unregisters its class.
    void Destroy();

    HWND GetHwnd() const { return m_hwnd; }
    const char* GetClassName() const { return m_hasClass ? m_className.c_str() : nullptr; }
    bool HasClass() const { return m_hasClass; }

private:
    void UnregisterOwnClass();

    HWND m_hwnd = nullptr;
    std::string m_className;
    bool m_hasClass = false;
};
