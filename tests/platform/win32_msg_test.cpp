// Message queues, windows, sent and posted messages, and timers.
#include "platform/win32/win32_msg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/win32_thread.h"

namespace {

// A window's behaviour: an answer for the messages it handles, nullopt for DefWindowProcA.
using Behaviour = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* behaviour = reinterpret_cast<Behaviour*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (behaviour && *behaviour)
        if (auto r = (*behaviour)(hwnd, message, wParam, lParam)) return *r;
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

constexpr int kExtraBytes = 16;

const char* TestClass() {
    static const char* name = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = TestProc;
        wc.cbWndExtra = kExtraBytes;
        wc.lpszClassName = "VesmorTestWindow";
        EXPECT_NE(RegisterClassA(&wc), 0);
        return "VesmorTestWindow";
    }();
    return name;
}

HWND MakeWindow(Behaviour* behaviour = nullptr, DWORD style = WS_POPUP | WS_DISABLED, HWND parent = nullptr) {
    return CreateWindowExA(0, TestClass(), "", style, 0, 0, 0, 0, parent, nullptr, nullptr, behaviour);
}

// A thread made with CreateThread; the destructor waits for its end.
class Worker {
public:
    explicit Worker(std::function<DWORD()> body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &Worker::Run, this, 0, &id_);
    }
    ~Worker() {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    HANDLE handle() const { return handle_; }
    DWORD id() const { return id_; }

private:
    static DWORD WINAPI Run(LPVOID self) { return static_cast<Worker*>(self)->body_(); }
    std::function<DWORD()> body_;
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

struct Event {
    explicit Event(BOOL manual = TRUE) : h(CreateEventA(nullptr, manual, FALSE, nullptr)) {}
    ~Event() { CloseHandle(h); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE h;
};

// Runs GetMessageA/DispatchMessageA until WM_QUIT.
void Pump() {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
}

// A thread that makes a window of the behaviour and pumps until WM_QUIT (Quit, or the window's own
// PostQuitMessage), then destroys it; the destructor quits it and waits for its end.
class WindowOwner {
public:
    explicit WindowOwner(Behaviour* behaviour)
        : worker_([this, behaviour] {
              window_ = MakeWindow(behaviour);
              SetEvent(ready_.h);
              Pump();
              DestroyWindow(window_);
              return DWORD{0};
          }) {}
    ~WindowOwner() { Quit(); }
    WindowOwner(const WindowOwner&) = delete;
    WindowOwner& operator=(const WindowOwner&) = delete;
    // True once the window exists; window() is valid from then on.
    bool Ready() { return WaitForSingleObject(ready_.h, 2000) == WAIT_OBJECT_0; }
    HWND window() const { return window_; }
    HANDLE handle() const { return worker_.handle(); }
    DWORD id() const { return worker_.id(); }
    void Quit() {
        PostThreadMessageA(worker_.id(), WM_QUIT, 0, 0);
        WaitForSingleObject(worker_.handle(), INFINITE);
    }

private:
    Event ready_;
    HWND window_ = nullptr;
    Worker worker_;
};

// The main test thread owns windows and timers in several tests: leave its queue empty.
class Messages : public ::testing::Test {
protected:
    // The test thread's queue exists before any other thread posts to it.
    void SetUp() override {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    void TearDown() override {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
};

// ---- Windows and classes -----------------------------------------------------------------------------
TEST_F(Messages, CreationSendsNcCreateAndCreateWithTheCreateStruct) {
    std::vector<UINT> seen;
    int param = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
        seen.push_back(m);
        if (m == WM_NCCREATE || m == WM_CREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTA*>(l);
            EXPECT_EQ(cs->lpCreateParams, &b);
            EXPECT_EQ(static_cast<DWORD>(cs->style), WS_POPUP | WS_DISABLED);
            EXPECT_STREQ(cs->lpszClass, TestClass());
            EXPECT_EQ(cs->cx, 3);
            ++param;
        }
        return std::nullopt;
    };
    HWND h = CreateWindowExA(0, TestClass(), "", WS_POPUP | WS_DISABLED, 1, 2, 3, 4, nullptr, nullptr, nullptr, &b);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(param, 2);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(h, GWL_STYLE)), WS_POPUP | WS_DISABLED);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    seen.clear();
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(h));
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendMessageA(h, WM_USER, 0, 0), 0);
    EXPECT_FALSE(PostMessageA(h, WM_USER, 0, 0));
}

struct RefusalCase {
    UINT refusingMessage;
    LRESULT answer;
    std::vector<UINT> expected;
};

class CreationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CreationRefusal, RefusedWindowIsNotCreatedAndIsTornDown) {
    const RefusalCase& c = GetParam();
    std::vector<UINT> seen;
    HWND during = nullptr;
    Behaviour b = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        seen.push_back(m);
        during = h;
        if (m == c.refusingMessage) return c.answer;
        return std::nullopt;
    };
    EXPECT_EQ(MakeWindow(&b), nullptr);
    EXPECT_EQ(seen, c.expected);
    EXPECT_FALSE(IsWindow(during));
    // The class keeps no window of it.
    WNDCLASSA probe{};
    probe.lpfnWndProc = TestProc;
    probe.lpszClassName = "VesmorRefusalProbe";
    ASSERT_NE(RegisterClassA(&probe), 0);
    Behaviour refuse = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_CREATE) return -1;
        return std::nullopt;
    };
    EXPECT_EQ(CreateWindowExA(0, "VesmorRefusalProbe", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &refuse),
              nullptr);
    EXPECT_TRUE(UnregisterClassA("VesmorRefusalProbe", nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CreationRefusal,
    ::testing::Values(RefusalCase{WM_NCCREATE, FALSE, {WM_NCCREATE, WM_NCDESTROY}},
                      RefusalCase{WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}}));

TEST_F(Messages, ClassNamesAreUniqueCaseInsensitivelyAndHeldByTheirWindows) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TestProc;
    wc.cbWndExtra = 8;
    wc.lpszClassName = "VesmorClassTest";
    ATOM atom = RegisterClassExA(&wc);
    ASSERT_NE(atom, 0);
    WNDCLASSA other{};
    other.lpfnWndProc = TestProc;
    other.lpszClassName = "VESMORclasstest";
    SetLastError(0);
    EXPECT_EQ(RegisterClassA(&other), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    WNDCLASSA info{};
    EXPECT_TRUE(GetClassInfoA(nullptr, "vesmorCLASStest", &info));
    EXPECT_EQ(info.lpfnWndProc, TestProc);
    EXPECT_EQ(info.cbWndExtra, 8);

    HWND byAtom = CreateWindowExA(0, MAKEINTATOM(atom), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(byAtom, nullptr);
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("VesmorClassTest", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(byAtom));
    EXPECT_TRUE(UnregisterClassA("vesmorclasstest", nullptr));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("VesmorClassTest", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    SetLastError(0);
    EXPECT_EQ(CreateWindowExA(0, "VesmorClassTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    // A new registration of the name gets a new atom.
    ATOM again = RegisterClassExA(&wc);
    EXPECT_NE(again, 0);
    EXPECT_NE(again, atom);
    EXPECT_TRUE(UnregisterClassA(MAKEINTATOM(again), nullptr));
}

TEST_F(Messages, ExtraBytesUserDataAndProcedureAreReadAndWritten) {
    HWND h = MakeWindow();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetWindowLongPtrA(h, 0), 0);
    EXPECT_EQ(SetWindowLongPtrA(h, 0, 0x1122334455667788), 0);
    EXPECT_EQ(SetWindowLongPtrA(h, 8, -5), 0);
    EXPECT_EQ(GetWindowLongPtrA(h, 0), 0x1122334455667788);
    EXPECT_EQ(GetWindowLongPtrA(h, 8), -5);
    EXPECT_EQ(SetWindowLongA(h, 12, 42), -1);  // the high half of -5
    EXPECT_EQ(GetWindowLongA(h, 12), 42);
    EXPECT_EQ(GetWindowLongA(h, 0), static_cast<LONG>(0x55667788));
    for (int bad : {9, kExtraBytes, -100}) {
        SetLastError(0);
        EXPECT_EQ(GetWindowLongPtrA(h, bad), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX)) << bad;
    }
    EXPECT_EQ(SetWindowLongA(h, kExtraBytes - 4, 7), 42);  // the last LONG that fits
    // User data, from another thread as well.
    EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 0), 0);
    {
        Worker w([&] {
            SetWindowLongPtrA(h, GWLP_USERDATA, 1234);
            return DWORD{0};
        });
    }
    EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 1234);
    SetWindowLongPtrA(h, GWLP_USERDATA, 0);
    // Replacing the procedure (subclassing).
    static WNDPROC original = nullptr;
    WNDPROC sub = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 9) return 909;
        return CallWindowProcA(original, w, m, wp, lp);
    };
    original = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
    EXPECT_EQ(original, TestProc);
    EXPECT_EQ(SendMessageA(h, WM_USER + 9, 0, 0), 909);
    SetLastError(0);
    EXPECT_EQ(SetWindowLongA(h, GWL_WNDPROC, 0), 0);  // no pointer fits the 32-bit form
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
    EXPECT_TRUE(DestroyWindow(h));
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Messages, WindowHandlesAreNeverReused) {
    std::set<HWND> seen;
    for (int i = 0; i < 50; ++i) {
        HWND h = MakeWindow();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(seen.insert(h).second);
        DestroyWindow(h);
    }
}

TEST_F(Messages, DestroyWindowOnlyFromItsThreadAndDestroysChildrenFirst) {
    std::vector<std::string> log;
    auto logger = [&](const char* name) {
        return Behaviour([&log, name](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (m == WM_DESTROY) log.push_back(std::string(name) + ".destroy");
            if (m == WM_NCDESTROY) log.push_back(std::string(name) + ".ncdestroy");
            return std::nullopt;
        });
    };
    Behaviour parentB = logger("parent"), childB = logger("child");
    HWND parent = MakeWindow(&parentB);
    HWND child = MakeWindow(&childB, WS_CHILD, parent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetParent(child), parent);
    {
        Worker w([&] {
            SetLastError(0);
            EXPECT_FALSE(DestroyWindow(parent));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            return DWORD{0};
        });
    }
    EXPECT_TRUE(IsWindow(parent));
    // WM_CLOSE through DefWindowProcA destroys.
    EXPECT_EQ(SendMessageA(parent, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"parent.destroy", "child.destroy", "child.ncdestroy",
                                             "parent.ncdestroy"}));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(parent));
}

TEST_F(Messages, DestroyWindowDropsItsPostedMessagesAndKillsItsTimers) {
    HWND h = MakeWindow();
    HWND keep = MakeWindow();
    ASSERT_TRUE(PostMessageA(h, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageA(keep, WM_USER + 2, 0, 0));
    ASSERT_NE(SetTimer(h, 5, 10, nullptr), 0u);
    EXPECT_TRUE(DestroyWindow(h));
    Sleep(20);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, keep);
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(KillTimer(h, 5));
    DestroyWindow(keep);
}

// ---- Posted messages and retrieval -------------------------------------------------------------------
TEST_F(Messages, PostedMessagesComeInOrderThenQuitThenDueTimers) {
    HWND h = MakeWindow();
    UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
    ASSERT_NE(timer, 0u);
    Sleep(20);  // the timer is due from now on
    PostMessageA(h, WM_USER + 1, 1, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 2, 0);
    PostQuitMessage(3);
    PostMessageA(nullptr, WM_USER + 3, 3, 0);  // posted later, still retrieved before WM_QUIT
    std::vector<std::pair<UINT, WPARAM>> order;
    MSG msg;
    BOOL r;
    while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) order.emplace_back(msg.message, msg.wParam);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(order, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER + 1, 1}, {WM_USER + 2, 2}, {WM_USER + 3, 3}}));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, timer);
    EXPECT_TRUE(KillTimer(nullptr, timer));
    DestroyWindow(h);
}

TEST_F(Messages, PeekHonoursRemovalAndFilters) {
    HWND a = MakeWindow();
    HWND b = MakeWindow();
    PostMessageA(a, WM_USER + 1, 0, 0);
    PostMessageA(b, WM_USER + 2, 0, 0);
    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2);
    ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_USER + 2, WM_USER + 5, PM_REMOVE));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_USER, WM_USER + 1, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, a);
    EXPECT_EQ(static_cast<DWORD>(GetMessageTime()), msg.time);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // A window filter does not retrieve WM_QUIT; a bad window filter fails.
    PostQuitMessage(0);
    EXPECT_FALSE(PeekMessageA(&msg, a, 0, 0, PM_REMOVE));
    DestroyWindow(a);
    SetLastError(0);
    EXPECT_EQ(GetMessageA(&msg, a, 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PeekMessageA(&msg, a, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    DestroyWindow(b);
}

TEST_F(Messages, DispatchCallsTheWindowOrTimerProcedureOnly) {
    int windowCalls = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER) return std::nullopt;
        ++windowCalls;
        return static_cast<LRESULT>(w + 1);
    };
    HWND h = MakeWindow(&b);
    MSG msg{h, WM_USER, 41, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessageA(&msg), 42);
    EXPECT_FALSE(TranslateMessage(&msg));
    msg.hwnd = nullptr;
    EXPECT_EQ(DispatchMessageA(&msg), 0);
    EXPECT_EQ(windowCalls, 1);
    static UINT_PTR timerSeen = 0;
    TIMERPROC proc = [](HWND, UINT m, UINT_PTR id, DWORD) {
        EXPECT_EQ(m, WM_TIMER);
        timerSeen = id;
    };
    MSG timer{nullptr, WM_TIMER, 17, reinterpret_cast<LPARAM>(proc), 0, {0, 0}};
    EXPECT_EQ(DispatchMessageA(&timer), 0);
    EXPECT_EQ(timerSeen, 17u);
    DestroyWindow(h);
}

TEST_F(Messages, ThreadMessagesNeedALiveQueue) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DWORD id = 0;
    {
        Worker w([] { return DWORD{0}; });
        id = w.id();
    }
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

// A batch goes into the queue in its order, between what was posted before and after it, and needs a
// live queue as a single post does.
TEST_F(Messages, ABatchOfThreadMessagesKeepsItsOrder) {
    const DWORD self = GetCurrentThreadId();
    PostThreadMessageA(self, WM_USER, 0, 0);
    const MSG batch[] = {{nullptr, WM_USER + 1, 1, 10, 0, {0, 0}}, {nullptr, WM_USER + 2, 2, 20, 0, {0, 0}},
                         {nullptr, WM_USER + 3, 3, 30, 0, {0, 0}}};
    ASSERT_TRUE(PostThreadMessagesBatch(self, batch, 3));
    PostThreadMessageA(self, WM_USER + 4, 4, 40);
    MSG msg{};
    for (UINT i = 0; i <= 4; ++i) {
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_USER + i);
        EXPECT_EQ(msg.wParam, static_cast<WPARAM>(i));
        EXPECT_EQ(msg.lParam, static_cast<LPARAM>(10 * i));
        EXPECT_EQ(msg.hwnd, nullptr);
    }
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessagesBatch(0x7FFFFFF0, batch, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(Messages, ABatchTakesThePostedMessagesInOrderUpToQuitThenTimers) {
    const DWORD self = GetCurrentThreadId();
    UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
    ASSERT_NE(timer, 0u);
    Sleep(20);  // the timer is due from now on
    for (UINT i = 0; i < 5; ++i) PostThreadMessageA(self, WM_USER + i, i, 0);
    PostThreadMessageA(self, WM_QUIT, 7, 0);
    PostThreadMessageA(self, WM_USER + 5, 5, 0);
    PostThreadMessageA(self, WM_USER + 6, 6, 0);
    struct Row {
        int max;
        int result;
        std::vector<UINT> messages;
    };
    const Row rows[] = {
        {3, 3, {WM_USER, WM_USER + 1, WM_USER + 2}},
        {8, 2, {WM_USER + 3, WM_USER + 4}},  // up to the quit
        {8, 0, {WM_QUIT}},
        {8, 2, {WM_USER + 5, WM_USER + 6}},
        {8, 1, {WM_TIMER}},                  // nothing posted is left: the due timer, alone
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.messages.front());
        MSG batch[8] = {};
        ASSERT_EQ(r.result, GetMessagesBatch(batch, r.max));
        for (size_t i = 0; i < r.messages.size(); ++i) {
            EXPECT_EQ(r.messages[i], batch[i].message);
            if (r.messages[i] != WM_TIMER && r.messages[i] != WM_QUIT) {
                EXPECT_EQ(r.messages[i] - WM_USER, batch[i].wParam);
            }
        }
    }
    EXPECT_TRUE(KillTimer(nullptr, timer));
    MSG one;
    SetLastError(0);
    EXPECT_EQ(-1, GetMessagesBatch(nullptr, 4));
    EXPECT_EQ(-1, GetMessagesBatch(&one, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // While it waits, a message sent to the thread's window is handled; the post after it is taken.
    int sent = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 9) return std::nullopt;
        ++sent;
        return static_cast<LRESULT>(w + 1);
    };
    HWND h = MakeWindow(&b);
    LRESULT answer = 0;
    Worker sender([&] {
        answer = SendMessageA(h, WM_USER + 9, 41, 0);
        PostThreadMessageA(self, WM_USER + 10, 0, 0);
        return DWORD{0};
    });
    MSG batch[4] = {};
    ASSERT_EQ(1, GetMessagesBatch(batch, 4));
    EXPECT_EQ(static_cast<UINT>(WM_USER + 10), batch[0].message);
    WaitForSingleObject(sender.handle(), INFINITE);
    EXPECT_EQ(1, sent);
    EXPECT_EQ(42, answer);
    DestroyWindow(h);
}

TEST_F(Messages, MsgWaitReturnsOnPostedInputObjectsAndTimeouts) {
    Event e;
    HANDLE hs[1] = {e.h};
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
    {
        DWORD self = GetCurrentThreadId();
        Worker poster([&] {
            PostThreadMessageA(self, WM_USER + 4, 0, 0);
            return DWORD{0};
        });
        EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 2000, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
    }
    // Input already in the queue counts; a mask without it does not.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, QS_TIMER), WAIT_TIMEOUT);
    SetEvent(e.h);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    ResetEvent(e.h);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 4);
    // A thread timer ends a wait with QS_TIMER and no objects.
    UINT_PTR t = SetTimer(nullptr, 0, 20, nullptr);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 2000, QS_TIMER), WAIT_OBJECT_0);
    EXPECT_GE(GetTickCount64() - start, 19u);
    KillTimer(nullptr, t);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
}

TEST_F(Messages, WaitMessageReturnsForQueuedInput) {
    DWORD self = GetCurrentThreadId();
    Worker poster([&] {
        PostThreadMessageA(self, WM_USER + 5, 0, 0);
        return DWORD{0};
    });
    EXPECT_TRUE(WaitMessage());
    EXPECT_TRUE(WaitMessage());  // still queued
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
}

// ---- Sent messages -----------------------------------------------------------------------------------
TEST_F(Messages, SameThreadSendCallsTheProcedureDirectly) {
    Behaviour b = [](HWND, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
        if (m != WM_USER) return std::nullopt;
        EXPECT_FALSE(InSendMessage());
        return static_cast<LRESULT>(w) * static_cast<LRESULT>(l);
    };
    HWND h = MakeWindow(&b);
    EXPECT_EQ(SendMessageA(h, WM_USER, 6, 7), 42);
    DestroyWindow(h);
}

// How the owner of a window waits while another thread sends to it.
enum class OwnerWait { GetMessage, SingleObject, MultipleObjects, MsgWait, Sleep, OwnSend };

class SendWhileOwnerWaits : public ::testing::TestWithParam<OwnerWait> {};

TEST_P(SendWhileOwnerWaits, SenderBlocksUntilTheOwnerHandledItAndGetsTheResult) {
    const OwnerWait how = GetParam();
    Event ready, release, other;
    LONG handled = 0;
    DWORD handledOn = 0;
    BOOL inSend = FALSE;
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 1) return std::nullopt;
        handledOn = GetCurrentThreadId();
        inSend = InSendMessage();
        InterlockedIncrement(&handled);
        return static_cast<LRESULT>(w * 2);
    };
    // For OwnSend: a third thread whose window answers only once the main thread's send is done.
    HWND thirdWindow = nullptr;
    Behaviour thirdB = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 2) return std::nullopt;
        WaitForSingleObject(release.h, INFINITE);
        return 5;
    };
    std::unique_ptr<Worker> third;
    if (how == OwnerWait::OwnSend) {
        Event thirdReady;
        third = std::make_unique<Worker>([&] {
            thirdWindow = MakeWindow(&thirdB);
            SetEvent(thirdReady.h);
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
            DestroyWindow(thirdWindow);
            return DWORD{0};
        });
        ASSERT_EQ(WaitForSingleObject(thirdReady.h, 2000), WAIT_OBJECT_0);
    }
    HWND window = nullptr;
    Worker owner([&] {
        window = MakeWindow(&b);
        SetEvent(ready.h);
        HANDLE hs[2] = {other.h, release.h};
        switch (how) {
        case OwnerWait::GetMessage:
            Pump();
            break;
        case OwnerWait::SingleObject:
            WaitForSingleObject(release.h, INFINITE);
            break;
        case OwnerWait::MultipleObjects:
            WaitForMultipleObjects(2, hs, FALSE, INFINITE);
            break;
        case OwnerWait::MsgWait:
            while (MsgWaitForMultipleObjects(1, &release.h, FALSE, INFINITE, QS_POSTMESSAGE) != WAIT_OBJECT_0) {
            }
            break;
        case OwnerWait::Sleep:
            while (InterlockedCompareExchange(&handled, 0, 0) == 0) Sleep(10);
            break;
        case OwnerWait::OwnSend:
            EXPECT_EQ(SendMessageA(thirdWindow, WM_USER + 2, 0, 0), 5);
            break;
        }
        DestroyWindow(window);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(ready.h, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageA(window, WM_USER + 1, 21, 0), 42);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(handledOn, owner.id());
    EXPECT_TRUE(inSend);
    SetEvent(release.h);
    if (how == OwnerWait::GetMessage) PostThreadMessageA(owner.id(), WM_QUIT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(owner.handle(), 5000), WAIT_OBJECT_0);
    if (third) PostThreadMessageA(third->id(), WM_QUIT, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, SendWhileOwnerWaits,
                         ::testing::Values(OwnerWait::GetMessage, OwnerWait::SingleObject,
                                           OwnerWait::MultipleObjects, OwnerWait::MsgWait, OwnerWait::Sleep,
                                           OwnerWait::OwnSend));

TEST_F(Messages, NestedSendBackToTheWaitingSenderIsHandled) {
    // Main thread window M; worker window W. Main sends to W; W's handler sends to M, which main handles
    // while it waits; and once more nested: M's handler sends to W again.
    HWND worker = nullptr;
    int depth = 0;
    Behaviour mainB = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 3) return std::nullopt;
        EXPECT_TRUE(InSendMessage());
        ++depth;
        return static_cast<LRESULT>(SendMessageA(worker, WM_USER + 4, w + 1, 0) + 100);
    };
    HWND mainWindow = MakeWindow(&mainB);
    Behaviour workerB = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 1) return static_cast<LRESULT>(SendMessageA(mainWindow, WM_USER + 3, w + 1, 0) + 1000);
        if (m == WM_USER + 4) return static_cast<LRESULT>(w * 10);  // nested once more, on the waiting owner
        return std::nullopt;
    };
    WindowOwner owner(&workerB);
    ASSERT_TRUE(owner.Ready());
    worker = owner.window();
    // 1 -> worker: 2 -> main: 3 -> worker: 30; +100 = 130; +1000 = 1130.
    EXPECT_EQ(SendMessageA(worker, WM_USER + 1, 1, 0), 1130);
    EXPECT_EQ(depth, 1);
    owner.Quit();
    DestroyWindow(mainWindow);
}

// A sender waiting for its answer sleeps apart from the queues' lock; a send to its own window from a
// third thread must still wake it and be handled there, and its own answer must still reach it.
TEST_F(Messages, ASenderWaitingForItsAnswerHandlesAThirdThreadsSend) {
    constexpr int kRounds = 200;
    LONG handledHere = 0;
    Behaviour mainB = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 5) return std::nullopt;
        ++handledHere;
        return static_cast<LRESULT>(w * 2);
    };
    HWND mainWindow = MakeWindow(&mainB);
    Event go(FALSE);       // the owner has the main thread's send: the third thread may send now
    Event answered(FALSE);  // the third thread got its answer: the owner may answer
    HWND worker = nullptr;
    LONG thirdWrong = 0;
    Behaviour workerB = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 1) return std::nullopt;
        SetEvent(go.h);
        // Answers only once the main thread, still waiting for this answer, has handled the other send.
        WaitForSingleObject(answered.h, INFINITE);
        return static_cast<LRESULT>(w + 7);
    };
    WindowOwner owner(&workerB);
    ASSERT_TRUE(owner.Ready());
    worker = owner.window();
    Worker third([&] {
        for (int i = 0; i < kRounds; ++i) {
            WaitForSingleObject(go.h, INFINITE);
            if (SendMessageA(mainWindow, WM_USER + 5, static_cast<WPARAM>(i), 0) != 2 * i) InterlockedIncrement(&thirdWrong);
            SetEvent(answered.h);
        }
        return DWORD{0};
    });
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(SendMessageA(worker, WM_USER + 1, static_cast<WPARAM>(i), 0), i + 7) << i;
    WaitForSingleObject(third.handle(), INFINITE);
    EXPECT_EQ(handledHere, kRounds);
    EXPECT_EQ(thirdWrong, 0);
    owner.Quit();
    DestroyWindow(mainWindow);
}

// Threads that sleep in their waits (no watch between messages) are woken by every post and by every
// answer: a ping-pong of posts one way and sends the other, each side sleeping until the other acts.
TEST_F(Messages, PostsAndAnswersWakeThreadsThatSleepForThem) {
    constexpr int kRounds = 2000;
    std::atomic<int> sent{0};
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER + 6) return std::nullopt;
        ++sent;
        return static_cast<LRESULT>(w);
    };
    HWND window = nullptr;
    WindowOwner owner(&b);
    ASSERT_TRUE(owner.Ready());
    window = owner.window();
    const DWORD self = GetCurrentThreadId();
    Worker peer([&] {
        MSG msg;
        for (int i = 0; i < kRounds; ++i) {
            // Sleeps in GetMessageA until the main thread's post, then answers with a send and a post.
            if (GetMessageA(&msg, nullptr, 0, 0) <= 0 || msg.wParam != static_cast<WPARAM>(i)) return DWORD{1};
            if (SendMessageA(window, WM_USER + 6, msg.wParam, 0) != static_cast<LRESULT>(i)) return DWORD{2};
            PostThreadMessageA(self, WM_USER + 7, msg.wParam, 0);
        }
        return DWORD{0};
    });
    MSG msg;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.id(), WM_USER + 7, static_cast<WPARAM>(i), 0));  // its queue exists from its creation
        ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
        ASSERT_EQ(msg.wParam, static_cast<WPARAM>(i));
    }
    WaitForSingleObject(peer.handle(), INFINITE);
    DWORD code = 99;
    GetExitCodeThread(peer.handle(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(sent.load(), kRounds);
    owner.Quit();
}

TEST_F(Messages, CrossedSendsBetweenTwoThreadsBothComplete) {
    Event ready, go, otherDone;
    HWND b = nullptr;
    Behaviour echo = [](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER) return std::nullopt;
        return static_cast<LRESULT>(w);
    };
    LRESULT fromB = 0;
    HWND a = MakeWindow(&echo);
    Worker other([&] {
        b = MakeWindow(&echo);
        SetEvent(ready.h);
        WaitForSingleObject(go.h, INFINITE);
        for (int i = 0; i < 200; ++i) fromB += SendMessageA(a, WM_USER, 1, 0);
        SetEvent(otherDone.h);
        Pump();
        DestroyWindow(b);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(ready.h, 2000), WAIT_OBJECT_0);
    SetEvent(go.h);
    LRESULT fromA = 0;
    for (int i = 0; i < 200; ++i) fromA += SendMessageA(b, WM_USER, 2, 0);
    EXPECT_EQ(fromA, 400);
    // The other thread's remaining sends are handled inside this wait.
    EXPECT_EQ(WaitForSingleObject(otherDone.h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fromB, 200);
    PostThreadMessageA(other.id(), WM_QUIT, 0, 0);
    WaitForSingleObject(other.handle(), INFINITE);
    DestroyWindow(a);
}

// The owner of the target window is held in EnterCriticalSection (which handles no sends) while a
// sender waits; then the window goes away, by DestroyWindow or by the end of its thread.
enum class Disappearance { Destroyed, ThreadEnded };

class SendToVanishingWindow : public ::testing::TestWithParam<Disappearance> {};

TEST_P(SendToVanishingWindow, PendingSendReturnsZeroAndTheProcedureNeverSeesIt) {
    CRITICAL_SECTION hold;
    InitializeCriticalSection(&hold);
    EnterCriticalSection(&hold);
    Event ownerReady, senderReady;
    LONG targetCalls = 0;
    Behaviour targetB = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 1) InterlockedIncrement(&targetCalls);
        return std::nullopt;
    };
    HWND target = nullptr;
    Worker owner([&] {
        target = MakeWindow(&targetB);
        SetEvent(ownerReady.h);
        EnterCriticalSection(&hold);
        LeaveCriticalSection(&hold);
        if (GetParam() == Disappearance::Destroyed) DestroyWindow(target);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(ownerReady.h, 2000), WAIT_OBJECT_0);
    // The sender owns a window too: once a probe sent to it is answered, the sender is inside its
    // SendMessageA wait, so its message to the target is queued.
    HWND senderWindow = nullptr;
    Behaviour probeB = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 2) return 1;
        return std::nullopt;
    };
    LRESULT result = -1;
    DWORD error = 0;
    Worker sender([&] {
        senderWindow = MakeWindow(&probeB);
        SetEvent(senderReady.h);
        SetLastError(0);
        result = SendMessageA(target, WM_USER + 1, 0, 0);
        error = GetLastError();
        DestroyWindow(senderWindow);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(senderReady.h, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageA(senderWindow, WM_USER + 2, 0, 0), 1);
    EXPECT_EQ(WaitForSingleObject(sender.handle(), 30), WAIT_TIMEOUT);  // still blocked
    LeaveCriticalSection(&hold);
    EXPECT_EQ(WaitForSingleObject(sender.handle(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, 0u);  // it was queued, not refused
    EXPECT_EQ(targetCalls, 0);
    WaitForSingleObject(owner.handle(), INFINITE);
    EXPECT_FALSE(IsWindow(target));
    // Sends after the disappearance are refused at once.
    SetLastError(0);
    EXPECT_EQ(SendMessageA(target, WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DeleteCriticalSection(&hold);
}

INSTANTIATE_TEST_SUITE_P(Messages, SendToVanishingWindow,
                         ::testing::Values(Disappearance::Destroyed, Disappearance::ThreadEnded));

// A notification to another thread's window returns while that thread is held (in EnterCriticalSection,
// which handles nothing); it is handled as a send is, ahead of a message posted before it, or dropped
// with the window or its thread.
enum class NotifiedOwnerThen { Pumps, DestroysTheWindow, Ends };

class NotifyWhileOwnerIsHeld : public ::testing::TestWithParam<NotifiedOwnerThen> {};

TEST_P(NotifyWhileOwnerIsHeld, ReturnsAtOnceAndIsHandledAheadOfPostsOrDropped) {
    CRITICAL_SECTION hold;
    InitializeCriticalSection(&hold);
    EnterCriticalSection(&hold);
    Event ownerReady;
    std::vector<UINT> seen;  // written by the owner's thread only, read after it ended
    Behaviour targetB = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 21 || m == WM_USER + 22) {
            EXPECT_EQ(w, m - WM_USER);
            EXPECT_EQ(InSendMessage(), m == WM_USER + 22 ? TRUE : FALSE);
            seen.push_back(m);
        }
        return std::nullopt;
    };
    HWND target = nullptr;
    Worker owner([&] {
        target = MakeWindow(&targetB);
        SetEvent(ownerReady.h);
        EnterCriticalSection(&hold);
        LeaveCriticalSection(&hold);
        if (GetParam() == NotifiedOwnerThen::Pumps) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
        if (GetParam() != NotifiedOwnerThen::Ends) DestroyWindow(target);
        return DWORD{0};
    });
    ASSERT_EQ(WaitForSingleObject(ownerReady.h, 2000), WAIT_OBJECT_0);
    ASSERT_TRUE(PostMessageA(target, WM_USER + 21, 21, 0));
    BOOL notified = FALSE;
    Worker notifier([&] {
        notified = SendNotifyMessageA(target, WM_USER + 22, 22, 0);
        return DWORD{0};
    });
    // The owner is still held: a notifier that waited for it would not end.
    EXPECT_EQ(WaitForSingleObject(notifier.handle(), 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(notified);
    LeaveCriticalSection(&hold);
    WaitForSingleObject(owner.handle(), INFINITE);
    if (GetParam() == NotifiedOwnerThen::Pumps) {
        EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 22, WM_USER + 21}));
    } else {
        EXPECT_TRUE(seen.empty());
    }
    SetLastError(0);
    EXPECT_FALSE(SendNotifyMessageA(target, WM_USER + 22, 22, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DeleteCriticalSection(&hold);
}

INSTANTIATE_TEST_SUITE_P(Messages, NotifyWhileOwnerIsHeld,
                         ::testing::Values(NotifiedOwnerThen::Pumps, NotifiedOwnerThen::DestroysTheWindow,
                                           NotifiedOwnerThen::Ends));

TEST_F(Messages, SameThreadNotifyCallsTheProcedureBeforeItReturns) {
    int calls = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 23) ++calls;
        return std::nullopt;
    };
    HWND h = MakeWindow(&b);
    EXPECT_TRUE(SendNotifyMessageA(h, WM_USER + 23, 0, 0));
    EXPECT_EQ(calls, 1);
    DestroyWindow(h);
    SetLastError(0);
    EXPECT_FALSE(SendNotifyMessageA(h, WM_USER + 23, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Messages, MsgWaitWithSendMaskReturnsAfterHandlingASend) {
    LONG calls = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_USER) return std::nullopt;
        InterlockedIncrement(&calls);
        return 3;
    };
    HWND h = MakeWindow(&b);
    LRESULT got = 0;
    Worker sender([&] {
        got = SendMessageA(h, WM_USER, 0, 0);
        return DWORD{0};
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0);
    EXPECT_EQ(calls, 1);
    WaitForSingleObject(sender.handle(), INFINITE);
    EXPECT_EQ(got, 3);
    DestroyWindow(h);
}

// A message loop that has just handled a message watches for the next before it sleeps; what another
// thread sends or posts meanwhile (or just as the watch ends) must still wake it. The loop waits with
// no timeout, so a lost wake-up hangs it. Two threads send and post in bursts with pauses between,
// which end the watch at every moment relative to their messages.
TEST_F(Messages, ALoopThatWatchesBetweenMessagesMissesNoSendOrPost) {
    constexpr int kRounds = 3000;
    std::vector<WPARAM> posted;
    LONG sends = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) {
            InterlockedIncrement(&sends);
            return static_cast<LRESULT>(w + 1);
        }
        if (m == WM_USER + 1) {
            posted.push_back(w);
            return 0;
        }
        return std::nullopt;
    };
    HWND h = MakeWindow(&b);
    LONG wrongAnswers = 0;
    std::atomic<int> ended{0};
    auto body = [&](bool posts) {
        return [&, posts] {
            for (int i = 0; i < kRounds; ++i) {
                if (posts) {
                    PostMessageA(h, WM_USER + 1, static_cast<WPARAM>(i), 0);
                } else if (SendMessageA(h, WM_USER, static_cast<WPARAM>(i), 0) != i + 1) {
                    InterlockedIncrement(&wrongAnswers);
                }
                if (i % 64 == 63) Sleep(i % 3);  // a pause: the loop's watch ends and it sleeps
            }
            ++ended;
            PostMessageA(h, WM_USER + 2, 0, 0);
            return DWORD{0};
        };
    };
    {
        Worker sender(body(false));
        Worker poster(body(true));
        MSG msg;
        while (ended < 2 || PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            if (ended < 2) MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
        }
    }
    EXPECT_EQ(sends, kRounds);
    EXPECT_EQ(wrongAnswers, 0);
    ASSERT_EQ(posted.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(posted[static_cast<size_t>(i)], static_cast<WPARAM>(i)) << i;
    DestroyWindow(h);
}

// ---- Timers ------------------------------------------------------------------------------------------
// Collects n WM_TIMER messages of (hwnd, id) through a GetMessageA loop; returns the elapsed ms.
ULONGLONG TimeTicks(HWND hwnd, UINT_PTR id, int n, int* dispatched = nullptr) {
    ULONGLONG start = GetTickCount64();
    MSG msg;
    int got = 0;
    while (got < n && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == hwnd && msg.wParam == id) ++got;
        LRESULT r = DispatchMessageA(&msg);
        (void)r;
    }
    if (dispatched) *dispatched = got;
    return GetTickCount64() - start;
}

TEST_F(Messages, ThreadTimerTicksAtItsPeriodUntilKilled) {
    UINT_PTR a = SetTimer(nullptr, 0, 20, nullptr);
    UINT_PTR b = SetTimer(nullptr, 0, 1000, nullptr);
    ASSERT_NE(a, 0u);
    EXPECT_NE(a, b);
    ULONGLONG elapsed = TimeTicks(nullptr, a, 5);
    EXPECT_GE(elapsed, 98u);
    EXPECT_LT(elapsed, 1000u);
    // Replacing keeps the id.
    EXPECT_EQ(SetTimer(nullptr, a, 30, nullptr), a);
    EXPECT_TRUE(KillTimer(nullptr, a));
    EXPECT_TRUE(KillTimer(nullptr, b));
    EXPECT_FALSE(KillTimer(nullptr, a));
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 60, QS_TIMER), WAIT_TIMEOUT);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

TEST_F(Messages, WindowTimersReachTheWindowAndTheirTimerProc) {
    int windowTicks = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_TIMER && w == 7) ++windowTicks;
        return std::nullopt;
    };
    HWND h = MakeWindow(&b);
    EXPECT_EQ(SetTimer(h, 7, 20, nullptr), 7u);
    EXPECT_EQ(SetTimer(h, 7, 25, nullptr), 7u);  // replaces: still one timer
    ULONGLONG elapsed = TimeTicks(h, 7, 4);
    EXPECT_GE(elapsed, 98u);
    EXPECT_LT(elapsed, 1000u);
    EXPECT_EQ(windowTicks, 4);
    EXPECT_TRUE(KillTimer(h, 7));
    // With a TIMERPROC, dispatching calls it with the window and id.
    static int procTicks = 0;
    static HWND procWindow = nullptr;
    procTicks = 0;
    TIMERPROC proc = [](HWND w, UINT, UINT_PTR id, DWORD) {
        if (id == 8) ++procTicks;
        procWindow = w;
    };
    EXPECT_EQ(SetTimer(h, 8, 0, proc), 8u);  // 0 is the minimum interval
    ULONGLONG start = GetTickCount64();
    TimeTicks(h, 8, 2);
    EXPECT_GE(GetTickCount64() - start, 19u);
    EXPECT_EQ(procTicks, 2);
    EXPECT_EQ(procWindow, h);
    EXPECT_EQ(windowTicks, 4);
    EXPECT_TRUE(KillTimer(h, 8));
    SetLastError(0);
    EXPECT_FALSE(KillTimer(h, 8));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TIMER_ID));
    DestroyWindow(h);
}

TEST_F(Messages, TimerOfAWindowRunsOnTheWindowsThread) {
    LONG ticks = 0;
    DWORD tickedOn = 0;
    Behaviour b = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_TIMER) return std::nullopt;
        tickedOn = GetCurrentThreadId();
        if (InterlockedIncrement(&ticks) == 3) PostQuitMessage(0);
        return 0;
    };
    HWND h = nullptr;
    WindowOwner owner(&b);
    ASSERT_TRUE(owner.Ready());
    h = owner.window();
    EXPECT_EQ(SetTimer(h, 1, 15, nullptr), 1u);  // set from this thread, runs on the owner
    EXPECT_EQ(WaitForSingleObject(owner.handle(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(tickedOn, owner.id());
}

}  // namespace
