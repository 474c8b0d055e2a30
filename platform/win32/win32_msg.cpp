// Message queues, window classes, invisible windows, sent and posted messages and timers.
#include "platform/win32/win32_msg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/win32/win32_spin.h"
#include "platform/win32/win32_thread_internal.h"

namespace vesmor_win32 {
namespace {

thread_local int t_inSend = 0;       // depth of sends from other threads being handled here
thread_local DWORD t_messageTime = 0;  // time of the message last retrieved on this thread

using Lock = std::unique_lock<std::mutex>;

// A send whose answer its sender can watch for without the registry's lock. Every send is one.
struct WatchedSend : SentMessage {
    std::atomic<bool> answered{false};
};

// How long a cross-thread sender watches for the answer before it sleeps. A window's thread that is
// awake answers within some microseconds; the sender's own wake-up from a sleep takes tens of them on a
// loaded machine, once a send, and the media worker sends once a playback.
constexpr std::chrono::microseconds kSendWatch{100};

struct SendWaits {
    std::atomic<unsigned long long> sends{0}, slept{0}, waitedUs{0}, longestUs{0}, over50Us{0}, over1Ms{0}, notifies{0};
};
SendWaits g_sendWaits;

void CountSendWait(std::chrono::steady_clock::time_point began, bool slept) {
    const auto us = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
    g_sendWaits.sends.fetch_add(1, std::memory_order_relaxed);
    if (slept) g_sendWaits.slept.fetch_add(1, std::memory_order_relaxed);
    g_sendWaits.waitedUs.fetch_add(us, std::memory_order_relaxed);
    if (us > 50) g_sendWaits.over50Us.fetch_add(1, std::memory_order_relaxed);
    if (us > 1000) g_sendWaits.over1Ms.fetch_add(1, std::memory_order_relaxed);
    unsigned long long longest = g_sendWaits.longestUs.load(std::memory_order_relaxed);
    while (us > longest && !g_sendWaits.longestUs.compare_exchange_weak(longest, us, std::memory_order_relaxed)) {
    }
}

bool IsAtomName(LPCSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

std::string LowerName(LPCSTR name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::shared_ptr<WindowClass> FindClassLocked(LPCSTR name) {
    Registry& reg = Reg();
    if (name == nullptr) return nullptr;
    if (IsAtomName(name)) {
        auto it = reg.classesByAtom.find(static_cast<ATOM>(reinterpret_cast<uintptr_t>(name)));
        return it == reg.classesByAtom.end() ? nullptr : it->second;
    }
    auto it = reg.classesByName.find(LowerName(name));
    return it == reg.classesByName.end() ? nullptr : it->second;
}

std::shared_ptr<Window> FindWindowLocked(HWND hwnd) {
    if (hwnd == nullptr) return nullptr;
    auto& windows = Reg().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == windows.end() || it->second->destroyed) return nullptr;
    return it->second;
}

void CompleteSendLocked(SentMessage& sent, LRESULT result) {
    sent.result = result;
    sent.done = true;
    static_cast<WatchedSend&>(sent).answered.store(true, std::memory_order_release);
    // A notification has nobody waiting for it.
    if (sent.sender) Wake(*sent.sender);
}

// Takes a destroyed window out of every structure but the window map (the caller erases it there).
void RemoveWindowLocked(Window& window) {
    window.destroyed = true;
    --window.cls->windows;
    ThreadInfo& owner = *window.owner;
    const HWND hwnd = window.hwnd;
    auto& posted = owner.posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                 posted.end());
    auto& timers = owner.timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                 timers.end());
    auto& sends = owner.sends;
    for (auto it = sends.begin(); it != sends.end();) {
        if ((*it)->window.get() == &window) {
            CompleteSendLocked(**it, 0);
            it = sends.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& entry : Reg().windows)
        if (entry.second->parent == hwnd) entry.second->parent = nullptr;
}

bool RangeMatches(UINT message, UINT minimum, UINT maximum) {
    if (minimum == 0 && maximum == 0) return true;
    return message >= minimum && message <= maximum;
}

// hwnd filter of GetMessageA/PeekMessageA: null = everything, -1 = thread messages, else the window and
// its descendants.
bool FilterMatchesLocked(HWND messageWindow, HWND filter) {
    if (filter == nullptr) return true;
    if (filter == reinterpret_cast<HWND>(-1)) return messageWindow == nullptr;
    for (int depth = 0; messageWindow != nullptr && depth < 1000; ++depth) {
        if (messageWindow == filter) return true;
        auto window = FindWindowLocked(messageWindow);
        messageWindow = window ? window->parent : nullptr;
    }
    return false;
}

bool FilterValidLocked(HWND filter) {
    return filter == nullptr || filter == reinterpret_cast<HWND>(-1) || FindWindowLocked(filter) != nullptr;
}

uint64_t NextMatchingTimerLocked(const ThreadInfo& self, HWND filter, UINT minimum, UINT maximum) {
    if (!RangeMatches(WM_TIMER, minimum, maximum)) return UINT64_MAX;
    uint64_t next = UINT64_MAX;
    for (const Timer& t : self.timers)
        if (FilterMatchesLocked(t.hwnd, filter)) next = std::min(next, t.due);
    return next;
}

// Handles waiting sends, then takes (or looks at) the next message of the queue in the order: posted
// messages, WM_QUIT, due timers.
bool PeekLocked(Lock& ul, ThreadInfo& self, LPMSG msg, HWND filter, UINT minimum, UINT maximum, bool remove) {
    while (HandleIncomingSendsLocked(ul, self)) {
    }
    for (auto it = self.posted.begin(); it != self.posted.end(); ++it) {
        if (FilterMatchesLocked(it->hwnd, filter) && RangeMatches(it->message, minimum, maximum)) {
            *msg = *it;
            if (remove) {
                self.posted.erase(it);
                if (msg->hwnd != nullptr) {
                    self.watchBeforeSleep = true;
                    self.watchForSender = false;
                }
            }
            t_messageTime = msg->time;
            return true;
        }
    }
    const uint64_t now = NowMs();
    if (self.quitPending && FilterMatchesLocked(nullptr, filter) && RangeMatches(WM_QUIT, minimum, maximum)) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(self.quitCode), 0, static_cast<DWORD>(now), {0, 0}};
        if (remove) self.quitPending = false;
        t_messageTime = msg->time;
        return true;
    }
    if (RangeMatches(WM_TIMER, minimum, maximum)) {
        Timer* chosen = nullptr;
        for (Timer& t : self.timers)
            if (t.due <= now && FilterMatchesLocked(t.hwnd, filter) && (!chosen || t.due < chosen->due)) chosen = &t;
        if (chosen) {
            *msg = MSG{chosen->hwnd, WM_TIMER, chosen->id, reinterpret_cast<LPARAM>(chosen->proc),
                       static_cast<DWORD>(now), {0, 0}};
            // Expiries missed meanwhile merge into this one; the timer keeps its phase.
            if (remove) chosen->due += ((now - chosen->due) / chosen->period + 1) * chosen->period;
            t_messageTime = msg->time;
            return true;
        }
    }
    return false;
}

// Calls a window's current procedure with the registry mutex released.
LRESULT CallProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        proc = window->proc;
    }
    return proc ? proc(window->hwnd, message, wParam, lParam) : 0;
}

Timer* FindTimerLocked(ThreadInfo& owner, HWND hwnd, UINT_PTR id) {
    for (Timer& t : owner.timers)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
}

ATOM RegisterClassCore(const WNDCLASSEXA& wc) {
    if (wc.lpszClassName == nullptr || IsAtomName(wc.lpszClassName) || wc.lpszClassName[0] == '\0' ||
        wc.lpfnWndProc == nullptr || wc.cbClsExtra < 0 || wc.cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(Reg().mutex);
    EnsureQueueLocked();
    Registry& reg = Reg();
    std::string key = LowerName(wc.lpszClassName);
    if (reg.classesByName.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms are handed out in sequence; only once the range is used up are freed ones taken again.
    unsigned atom = reg.nextAtom <= 0xFFFF ? reg.nextAtom++ : 0;
    for (unsigned probe = 0xC000; atom == 0 && probe <= 0xFFFF; ++probe)
        if (!reg.classesByAtom.count(static_cast<ATOM>(probe))) atom = probe;
    if (atom == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = wc.lpszClassName;
    cls->atom = static_cast<ATOM>(atom);
    cls->style = wc.style;
    cls->proc = wc.lpfnWndProc;
    cls->clsExtra = wc.cbClsExtra;
    cls->wndExtra = wc.cbWndExtra;
    cls->instance = wc.hInstance;
    cls->icon = wc.hIcon;
    cls->iconSmall = wc.hIconSm;
    cls->cursor = wc.hCursor;
    cls->background = wc.hbrBackground;
    if (wc.lpszMenuName != nullptr) {
        cls->hasMenuName = true;
        if (IsAtomName(wc.lpszMenuName))
            cls->menuNameAtom = wc.lpszMenuName;
        else
            cls->menuName = wc.lpszMenuName;
    }
    reg.classesByName[key] = cls;
    reg.classesByAtom[cls->atom] = cls;
    return cls->atom;
}

LONG_PTR WindowLongCore(HWND hwnd, int index, bool set, LONG_PTR value, size_t size) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index >= 0) {
        if (static_cast<size_t>(index) + size > window->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        BYTE* at = window->extra.data() + index;
        LONG_PTR previous = 0;
        if (size == sizeof(LONG_PTR)) {
            std::memcpy(&previous, at, sizeof previous);
            if (set) std::memcpy(at, &value, sizeof value);
        } else {
            LONG previous32 = 0;
            std::memcpy(&previous32, at, sizeof previous32);
            previous = previous32;
            LONG value32 = static_cast<LONG>(value);
            if (set) std::memcpy(at, &value32, sizeof value32);
        }
        return previous;
    }
    // The 32-bit forms cannot carry pointers, as in 64-bit processes.
    const bool pointerIndex = index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT;
    if (size != sizeof(LONG_PTR) && pointerIndex) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_USERDATA:
        previous = window->userData;
        if (set) window->userData = size == sizeof(LONG_PTR) ? value : static_cast<LONG>(value);
        break;
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(window->proc);
        if (set) window->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWLP_ID:
        previous = window->id;
        if (set) window->id = value;
        break;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(window->instance);
        if (set) window->instance = reinterpret_cast<HINSTANCE>(value);
        break;
    case GWLP_HWNDPARENT:
        if (set) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        previous = reinterpret_cast<LONG_PTR>(window->parent);
        break;
    case GWL_STYLE:
        previous = static_cast<LONG>(window->style);
        if (set) window->style = static_cast<DWORD>(value);
        break;
    case GWL_EXSTYLE:
        previous = static_cast<LONG>(window->exStyle);
        if (set) window->exStyle = static_cast<DWORD>(value);
        break;
    default:
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return previous;
}

}  // namespace

bool HandleIncomingSendsLocked(Lock& ul, ThreadInfo& self) {
    bool handled = false;
    while (!self.sends.empty()) {
        std::shared_ptr<SentMessage> sent = std::move(self.sends.front());
        self.sends.pop_front();
        handled = true;
        Window& window = *sent->window;
        if (window.destroyed) {
            CompleteSendLocked(*sent, 0);
            continue;
        }
        WNDPROC proc = window.proc;
        ul.unlock();
        LRESULT result = 0;
        ++t_inSend;
        try {
            if (proc) result = proc(window.hwnd, sent->message, sent->wParam, sent->lParam);
        } catch (...) {
            --t_inSend;
            ul.lock();
            CompleteSendLocked(*sent, 0);
            throw;
        }
        --t_inSend;
        ul.lock();
        const bool waited = sent->sender != nullptr;
        CompleteSendLocked(*sent, result);
        // A sender that waited for its answer is likely to send again soon: the thread watches longer
        // before it sleeps. A notification's sender goes on without an answer, as a poster does.
        self.watchBeforeSleep = true;
        if (waited) self.watchForSender = true;
    }
    return handled;
}

bool QueueHasInputLocked(const ThreadInfo& self, DWORD wakeMask, uint64_t now) {
    if ((wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!self.posted.empty() || self.quitPending))
        return true;
    if ((wakeMask & QS_SENDMESSAGE) && !self.sends.empty()) return true;
    if (wakeMask & QS_TIMER)
        for (const Timer& t : self.timers)
            if (t.due <= now) return true;
    return false;
}

uint64_t NextTimerDueLocked(const ThreadInfo& self) { return NextMatchingTimerLocked(self, nullptr, 0, 0); }

void EndQueueLocked(ThreadInfo& info) {
    Registry& reg = Reg();
    info.ended = true;
    if (info.hasQueue) {
        info.hasQueue = false;
        auto it = reg.queues.find(info.tid);
        if (it != reg.queues.end() && it->second.get() == &info) reg.queues.erase(it);
    }
    for (auto it = reg.windows.begin(); it != reg.windows.end();) {
        if (it->second->owner.get() == &info) {
            std::shared_ptr<Window> window = it->second;
            it = reg.windows.erase(it);
            if (!window->destroyed) RemoveWindowLocked(*window);
        } else {
            ++it;
        }
    }
    for (auto& sent : info.sends) CompleteSendLocked(*sent, 0);
    info.sends.clear();
    info.posted.clear();
    info.timers.clear();
    info.quitPending = false;
}

}  // namespace vesmor_win32

using namespace vesmor_win32;

// ---- Window classes ----------------------------------------------------------------------------------
ATOM RegisterClassA(const WNDCLASSA* wndClass) {
    if (wndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXA ex{};
    ex.cbSize = sizeof ex;
    ex.style = wndClass->style;
    ex.lpfnWndProc = wndClass->lpfnWndProc;
    ex.cbClsExtra = wndClass->cbClsExtra;
    ex.cbWndExtra = wndClass->cbWndExtra;
    ex.hInstance = wndClass->hInstance;
    ex.hIcon = wndClass->hIcon;
    ex.hCursor = wndClass->hCursor;
    ex.hbrBackground = wndClass->hbrBackground;
    ex.lpszMenuName = wndClass->lpszMenuName;
    ex.lpszClassName = wndClass->lpszClassName;
    return RegisterClassCore(ex);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wndClass) {
    if (wndClass == nullptr || wndClass->cbSize != sizeof(WNDCLASSEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RegisterClassCore(*wndClass);
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    EnsureQueueLocked();
    auto cls = FindClassLocked(className);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (cls->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    Reg().classesByName.erase(LowerName(cls->name.c_str()));
    Reg().classesByAtom.erase(cls->atom);
    return TRUE;
}

BOOL GetClassInfoExA(HINSTANCE, LPCSTR className, LPWNDCLASSEXA wndClass) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    EnsureQueueLocked();
    auto cls = FindClassLocked(className);
    if (!cls || wndClass == nullptr) {
        SetLastError(cls ? ERROR_INVALID_PARAMETER : ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    wndClass->cbSize = sizeof(WNDCLASSEXA);
    wndClass->style = cls->style;
    wndClass->lpfnWndProc = cls->proc;
    wndClass->cbClsExtra = cls->clsExtra;
    wndClass->cbWndExtra = cls->wndExtra;
    wndClass->hInstance = cls->instance;
    wndClass->hIcon = cls->icon;
    wndClass->hCursor = cls->cursor;
    wndClass->hbrBackground = cls->background;
    wndClass->lpszMenuName =
        !cls->hasMenuName ? nullptr : (cls->menuNameAtom ? cls->menuNameAtom : cls->menuName.c_str());
    wndClass->lpszClassName = className;
    wndClass->hIconSm = cls->iconSmall;
    return cls->atom;
}

BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, LPWNDCLASSA wndClass) {
    if (wndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WNDCLASSEXA ex{};
    if (!GetClassInfoExA(instance, className, &ex)) return FALSE;
    wndClass->style = ex.style;
    wndClass->lpfnWndProc = ex.lpfnWndProc;
    wndClass->cbClsExtra = ex.cbClsExtra;
    wndClass->cbWndExtra = ex.cbWndExtra;
    wndClass->hInstance = ex.hInstance;
    wndClass->hIcon = ex.hIcon;
    wndClass->hCursor = ex.hCursor;
    wndClass->hbrBackground = ex.hbrBackground;
    wndClass->lpszMenuName = ex.lpszMenuName;
    wndClass->lpszClassName = ex.lpszClassName;
    return TRUE;
}

// ---- Windows -----------------------------------------------------------------------------------------
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EnsureQueueLocked();
        auto cls = FindClassLocked(className);
        if (!cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        HWND realParent = parent == HWND_MESSAGE ? nullptr : parent;
        if (realParent != nullptr && !FindWindowLocked(realParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window = std::make_shared<Window>();
        window->hwnd = reinterpret_cast<HWND>(Reg().NewHandleValue());
        window->owner = CurrentThreadShared();
        window->cls = cls;
        window->proc = cls->proc;
        window->style = style;
        window->exStyle = exStyle;
        window->instance = instance;
        window->parent = realParent;
        window->id = (style & WS_CHILD) ? reinterpret_cast<LONG_PTR>(menu) : 0;
        window->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
        ++cls->windows;
        Reg().windows[reinterpret_cast<uintptr_t>(window->hwnd)] = window;
    }
    const HWND hwnd = window->hwnd;
    CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                     windowName, className, exStyle};
    if (!CallProc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        CallProc(window, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (!window->destroyed) {
            Reg().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
            RemoveWindowLocked(*window);
        }
        return nullptr;
    }
    if (CallProc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return window->destroyed ? nullptr : hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<Window> window;
    ThreadInfo* self;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        self = &EnsureQueueLocked();
        window = FindWindowLocked(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->owner.get() != self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (window->destroying) return TRUE;
        window->destroying = true;
    }
    CallProc(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        for (auto& entry : Reg().windows) {
            Window& child = *entry.second;
            if (child.parent != hwnd || child.destroyed) continue;
            if (child.owner.get() != self)
                child.parent = nullptr;  // a child of another thread outlives its parent as a top-level window
            else if (!child.destroying)
                children.push_back(child.hwnd);
        }
    }
    for (HWND child : children) DestroyWindow(child);
    CallProc(window, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(Reg().mutex);
    if (!window->destroyed) {
        Reg().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
        RemoveWindowLocked(*window);
    }
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return FindWindowLocked(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = GetCurrentProcessId();
    return window->owner->tid;
}

HWND GetParent(HWND hwnd) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window->parent;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    default:
        return 0;
    }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    return WindowLongCore(hwnd, index, true, value, sizeof(LONG_PTR));
}
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) { return WindowLongCore(hwnd, index, false, 0, sizeof(LONG_PTR)); }
LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
    return static_cast<LONG>(WindowLongCore(hwnd, index, true, value, sizeof(LONG)));
}
LONG GetWindowLongA(HWND hwnd, int index) {
    return static_cast<LONG>(WindowLongCore(hwnd, index, false, 0, sizeof(LONG)));
}

// ---- Messages ----------------------------------------------------------------------------------------
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    const MSG one{nullptr, message, wParam, lParam, 0, {0, 0}};
    return PostThreadMessagesBatch(threadId, &one, 1);
}

BOOL PostThreadMessagesBatch(DWORD threadId, const MSG* messages, size_t count) {
    if (count == 0) return TRUE;
    std::shared_ptr<ThreadInfo> target;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EnsureQueueLocked();
        auto it = Reg().queues.find(threadId);
        if (it == Reg().queues.end() || !it->second->hasQueue) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        target = it->second;
        const DWORD now = static_cast<DWORD>(NowMs());
        for (size_t i = 0; i < count; ++i)
            target->posted.push_back(
                MSG{nullptr, messages[i].message, messages[i].wParam, messages[i].lParam, now, {0, 0}});
    }
    // Notified with the mutex free: woken with it held, the thread would only sleep again on it.
    Wake(*target);
    return TRUE;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (hwnd == nullptr) return PostThreadMessageA(GetCurrentThreadId(), message, wParam, lParam);
    std::shared_ptr<ThreadInfo> target;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EnsureQueueLocked();
        auto window = FindWindowLocked(hwnd);
        if (!window || !window->owner->hasQueue) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        target = window->owner;
        target->posted.push_back(MSG{hwnd, message, wParam, lParam, static_cast<DWORD>(NowMs()), {0, 0}});
    }
    Wake(*target);
    return TRUE;
}

namespace {
// The window a message is sent to, the registry locked; null for a bad window (ERROR_INVALID_WINDOW_HANDLE
// set). A window of the calling thread has its procedure called at once, with the lock freed: *direct is
// set and *answer is its result.
std::shared_ptr<Window> SendTargetLocked(Lock& ul, ThreadInfo& self, HWND hwnd, UINT message, WPARAM wParam,
                                         LPARAM lParam, bool* direct, LRESULT* answer) {
    *direct = false;
    auto window = FindWindowLocked(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (window->owner.get() == &self) {
        WNDPROC proc = window->proc;
        ul.unlock();
        *direct = true;
        *answer = proc ? proc(hwnd, message, wParam, lParam) : 0;
    }
    return window;
}
}  // namespace

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    bool direct = false;
    LRESULT answer = 0;
    auto window = SendTargetLocked(ul, self, hwnd, message, wParam, lParam, &direct, &answer);
    if (!window) return 0;
    if (direct) return answer;
    ThreadInfo& target = *window->owner;
    if (!target.hasQueue) return 0;
    auto sent = std::make_shared<WatchedSend>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = CurrentThreadShared();
    target.sends.push_back(sent);
    // The window's thread is woken with the lock already free for it (its record lives on with the window).
    ul.unlock();
    Wake(target);
    // A short watch first (sends to this thread wait for it to end; the loop below handles them).
    const auto began = std::chrono::steady_clock::now();
    const auto watchUntil = began + kSendWatch;
    while (!sent->answered.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < watchUntil)
        CpuRelax();
    // Then a sleep on this thread's wake-up count, without the registry mutex: the answer is announced
    // by a wake-up given with the mutex held, and a sender that slept on the mutex's condition would
    // wake only to wait for the mutex (a second wake-up, which a loaded machine makes costly once a
    // send). While waiting, what other threads send to this thread (a send back included) is handled.
    bool slept = false;
    while (!sent->answered.load(std::memory_order_acquire)) {
        const uint32_t seen = self.wakes.load(std::memory_order_acquire);
        if (sent->answered.load(std::memory_order_acquire)) break;
        ul.lock();
        const bool handled = HandleIncomingSendsLocked(ul, self);
        ul.unlock();
        if (handled) continue;
        slept = true;
        self.waitsOnWakes.store(true, std::memory_order_seq_cst);
        if (!sent->answered.load(std::memory_order_seq_cst)) self.wakes.wait(seen, std::memory_order_acquire);
        self.waitsOnWakes.store(false, std::memory_order_relaxed);
    }
    // The result was stored before the answer was announced.
    const LRESULT result = sent->result;
    CountSendWait(began, slept);
    return result;
}

BOOL SendNotifyMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    bool direct = false;
    LRESULT answer = 0;
    auto window = SendTargetLocked(ul, self, hwnd, message, wParam, lParam, &direct, &answer);
    if (!window) return FALSE;
    if (direct) return TRUE;
    ThreadInfo& target = *window->owner;
    if (!target.hasQueue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Queued with the sends (handled ahead of posted messages, in every wait that handles sends), with no
    // sender to answer.
    auto sent = std::make_shared<WatchedSend>();
    sent->window = window;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    target.sends.push_back(sent);
    g_sendWaits.notifies.fetch_add(1, std::memory_order_relaxed);
    ul.unlock();
    Wake(target);
    return TRUE;
}

BOOL InSendMessage() { return t_inSend > 0 ? TRUE : FALSE; }

SendWaitCounters GetSendWaitCounters() {
    SendWaitCounters c;
    c.sends = g_sendWaits.sends.load(std::memory_order_relaxed);
    c.slept = g_sendWaits.slept.load(std::memory_order_relaxed);
    c.waitedUs = g_sendWaits.waitedUs.load(std::memory_order_relaxed);
    c.longestUs = g_sendWaits.longestUs.load(std::memory_order_relaxed);
    c.over50Us = g_sendWaits.over50Us.load(std::memory_order_relaxed);
    c.over1Ms = g_sendWaits.over1Ms.load(std::memory_order_relaxed);
    c.notifies = g_sendWaits.notifies.load(std::memory_order_relaxed);
    return c;
}

void PostQuitMessage(int exitCode) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    self.quitPending = true;
    self.quitCode = exitCode;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    for (;;) {
        if (!FilterValidLocked(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        if (PeekLocked(ul, self, msg, hwnd, msgFilterMin, msgFilterMax, true)) return msg->message == WM_QUIT ? 0 : 1;
        WaitLocked(ul, self, NextMatchingTimerLocked(self, hwnd, msgFilterMin, msgFilterMax));
    }
}

int GetMessagesBatch(LPMSG messages, int max) {
    if (messages == nullptr || max <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    for (;;) {
        while (HandleIncomingSendsLocked(ul, self)) {
        }
        int n = 0;
        while (n < max && !self.posted.empty() && (n == 0 || self.posted.front().message != WM_QUIT)) {
            messages[n++] = self.posted.front();
            self.posted.pop_front();
            if (messages[n - 1].message == WM_QUIT) break;
        }
        if (n > 0) {
            t_messageTime = messages[n - 1].time;
            return n == 1 && messages[0].message == WM_QUIT ? 0 : n;
        }
        if (PeekLocked(ul, self, messages, nullptr, 0, 0, true)) return messages[0].message == WM_QUIT ? 0 : 1;
        WaitLocked(ul, self, NextTimerDueLocked(self));
    }
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    if (!FilterValidLocked(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PeekLocked(ul, self, msg, hwnd, msgFilterMin, msgFilterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WaitMessage() {
    Lock ul(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    for (;;) {
        if (HandleIncomingSendsLocked(ul, self)) return TRUE;
        if (QueueHasInputLocked(self, QS_ALLPOSTMESSAGE | QS_TIMER, NowMs())) return TRUE;
        WaitLocked(ul, self, NextTimerDueLocked(self));
    }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
    if (msg == nullptr) return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd == nullptr) return 0;
    // The window and its procedure under one look at the lock: a thread that pumps thousands of
    // messages a second takes it once a message here.
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EnsureQueueLocked();
        auto window = FindWindowLocked(msg->hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = window->proc;
    }
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

LONG GetMessageTime() { return static_cast<LONG>(t_messageTime); }

// ---- Timers ------------------------------------------------------------------------------------------
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    ThreadInfo& self = EnsureQueueLocked();
    const DWORD period = std::clamp<DWORD>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    const uint64_t due = NowMs() + period;
    ThreadInfo* owner = &self;
    UINT_PTR id = idEvent;
    UINT_PTR result = idEvent;
    if (hwnd != nullptr) {
        auto window = FindWindowLocked(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        owner = window->owner.get();
        if (result == 0) result = 1;
    } else if (idEvent == 0 || !FindTimerLocked(self, nullptr, idEvent)) {
        id = result = ++Reg().lastThreadTimerId;
    }
    if (Timer* existing = FindTimerLocked(*owner, hwnd, id)) {
        existing->period = period;
        existing->due = due;
        existing->proc = timerFunc;
    } else {
        owner->timers.push_back(Timer{hwnd, id, period, due, timerFunc});
    }
    Wake(*owner);  // its wait may have to end earlier now
    return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    ThreadInfo* owner = &EnsureQueueLocked();
    if (hwnd != nullptr) {
        auto window = FindWindowLocked(hwnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        owner = window->owner.get();
    }
    auto& timers = owner->timers;
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->hwnd == hwnd && it->id == idEvent) {
            timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_TIMER_ID);
    return FALSE;
}
