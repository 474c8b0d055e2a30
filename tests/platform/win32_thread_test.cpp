// Threads, events, waits, critical sections, the clock and interlocked operations.
#include "platform/win32/win32_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "platform/win32/win32_msg.h"

namespace {

// A thread made with CreateThread running a function; the destructor waits for its end.
class Worker {
public:
    explicit Worker(std::function<DWORD()> body, DWORD flags = 0) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &Worker::Run, this, flags, &id_);
    }
    ~Worker() {
        if (!handle_) return;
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

// Closes an event at the end of a scope.
struct Event {
    explicit Event(BOOL manual, BOOL initial = FALSE, LPCSTR name = nullptr)
        : h(CreateEventA(nullptr, manual, initial, name)) {}
    ~Event() { CloseHandle(h); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE h;
};

struct EventCase {
    BOOL manual;
    BOOL initial;
    DWORD firstWait;   // result of a zero wait
    DWORD secondWait;  // result of the next zero wait
};

class EventStates : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStates, ZeroWaitsSeeAndConsumeAsTheKindSays) {
    const EventCase& c = GetParam();
    Event e(c.manual, c.initial);
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), c.firstWait);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), c.secondWait);
    ASSERT_TRUE(SetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(e.h));
    EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventStates,
                         ::testing::Values(EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                           EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}));

TEST(Events, AutoResetReleasesOneWaiterPerSetManualResetReleasesAll) {
    for (BOOL manual : {FALSE, TRUE}) {
        Event gate(manual);
        Event progress(FALSE);
        LONG released = 0;
        std::vector<std::unique_ptr<Worker>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(std::make_unique<Worker>([&] {
                EXPECT_EQ(WaitForSingleObject(gate.h, INFINITE), WAIT_OBJECT_0);
                InterlockedIncrement(&released);
                SetEvent(progress.h);
                return DWORD{0};
            }));
        }
        if (manual) {
            SetEvent(gate.h);
            for (auto& w : waiters) EXPECT_EQ(WaitForSingleObject(w->handle(), 2000), WAIT_OBJECT_0);
            EXPECT_EQ(released, 3);
            continue;
        }
        for (LONG n = 1; n <= 3; ++n) {
            SetEvent(gate.h);
            ASSERT_EQ(WaitForSingleObject(progress.h, 2000), WAIT_OBJECT_0);
            // No second waiter follows on the same SetEvent.
            EXPECT_EQ(WaitForSingleObject(progress.h, 30), WAIT_TIMEOUT);
            EXPECT_EQ(InterlockedCompareExchange(&released, 0, 0), n);
        }
    }
}

TEST(Waits, MultipleObjectsAnyReturnsLowestSignalledAllNeedsEvery) {
    Event a(FALSE), b(TRUE), c(FALSE);
    HANDLE hs[3] = {a.h, b.h, c.h};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(c.h);
    SetEvent(b.h);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    // waitAll is not satisfied without a, and consumes nothing meanwhile.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_OBJECT_0);
    SetEvent(c.h);
    Worker setter([&] {
        SetEvent(a.h);
        return DWORD{0};
    });
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 2000), WAIT_OBJECT_0);
    // The auto-reset ones were consumed together, the manual one stays set.
    EXPECT_EQ(WaitForSingleObject(a.h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_OBJECT_0);
}

TEST(Waits, BadHandlesAndParametersFail) {
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(e));
    for (HANDLE bad : {HANDLE{nullptr}, e, INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(bad));
    }
    Event ok(TRUE, TRUE);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = ok.h;
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, TRUE, 0), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
}

TEST(Events, NamedEventIsSharedUntilItsLastHandleCloses) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "VesmorTestNamedEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "VesmorTestNamedEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_NE(first, second);
    // The second call's flags are ignored: manual reset, not signalled.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    CloseHandle(first);
    HANDLE third = CreateEventA(nullptr, TRUE, FALSE, "VesmorTestNamedEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
    CloseHandle(second);
    CloseHandle(third);
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "VesmorTestNamedEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
}

TEST(Threads, HandleIsSignalledAtExitWithTheExitCode) {
    Event go(TRUE);
    DWORD seenId = 0;
    Worker w([&] {
        seenId = GetCurrentThreadId();
        WaitForSingleObject(go.h, INFINITE);
        return DWORD{77};
    });
    ASSERT_NE(w.handle(), nullptr);
    EXPECT_NE(w.id(), GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(w.handle()), w.id());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(w.handle(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(w.handle(), 20), WAIT_TIMEOUT);
    SetEvent(go.h);
    ASSERT_EQ(WaitForSingleObject(w.handle(), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(w.handle(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(w.handle(), &code));
    EXPECT_EQ(code, 77u);
    EXPECT_EQ(seenId, w.id());
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndHasAQueueAtOnce) {
    LONG ran = 0;
    UINT received = 0;
    Worker w(
        [&] {
            InterlockedExchange(&ran, 1);
            MSG msg;
            if (GetMessageA(&msg, nullptr, 0, 0) > 0) received = msg.message;
            return DWORD{5};
        },
        CREATE_SUSPENDED);
    ASSERT_NE(w.handle(), nullptr);
    EXPECT_TRUE(PostThreadMessageA(w.id(), WM_USER + 7, 0, 0));
    EXPECT_EQ(WaitForSingleObject(w.handle(), 30), WAIT_TIMEOUT);
    EXPECT_EQ(InterlockedCompareExchange(&ran, 0, 0), 0);
    EXPECT_EQ(ResumeThread(w.handle()), 1u);
    EXPECT_EQ(WaitForSingleObject(w.handle(), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(received, WM_USER + 7);
    EXPECT_EQ(ResumeThread(w.handle()), 0u);
}

DWORD WINAPI MarkRan(LPVOID flag) {
    InterlockedExchange(static_cast<LONG*>(flag), 1);
    return 0;
}

TEST(Threads, SuspendedThreadClosedUnresumedNeverRunsAndLosesItsQueue) {
    static LONG ran = 0;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, MarkRan, &ran, CREATE_SUSPENDED, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    Sleep(20);
    EXPECT_EQ(InterlockedCompareExchange(&ran, 0, 0), 0);
}

TEST(Threads, IdsAndHandlesAreNeverReused) {
    std::set<DWORD> ids;
    std::set<HANDLE> handles;
    for (int i = 0; i < 20; ++i) {
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &id);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(WaitForSingleObject(h, 2000), WAIT_OBJECT_0);
        CloseHandle(h);
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        CloseHandle(e);
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_TRUE(handles.insert(h).second);
        EXPECT_TRUE(handles.insert(e).second);
    }
}

TEST(Threads, LastErrorIsPerThread) {
    SetLastError(1234);
    Worker w([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(99);
        return GetLastError();
    });
    WaitForSingleObject(w.handle(), INFINITE);
    DWORD code = 0;
    GetExitCodeThread(w.handle(), &code);
    EXPECT_EQ(code, 99u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(CriticalSections, AreRecursiveAndExcludeOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);
    EXPECT_EQ(cs.OwningThread, GetCurrentThreadId());
    auto tryFromOther = [&] {
        BOOL got = FALSE;
        Worker w([&] {
            got = TryEnterCriticalSection(&cs);
            if (got) LeaveCriticalSection(&cs);
            return DWORD{0};
        });
        WaitForSingleObject(w.handle(), INFINITE);
        return got;
    };
    EXPECT_FALSE(tryFromOther());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(tryFromOther());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.OwningThread, 0u);
    EXPECT_TRUE(tryFromOther());

    // Mutual exclusion under contention.
    LONG inside = 0;
    LONG overlaps = 0;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < 4; ++t) {
        workers.push_back(std::make_unique<Worker>([&] {
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&cs);
                if (InterlockedIncrement(&inside) != 1) InterlockedIncrement(&overlaps);
                InterlockedDecrement(&inside);
                LeaveCriticalSection(&cs);
            }
            return DWORD{0};
        }));
    }
    workers.clear();
    EXPECT_EQ(overlaps, 0);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, OperationsReturnDocumentedValuesAndAreAtomic) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
    EXPECT_EQ(v, 11);
    int a = 0, b = 0;
    void* p = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);

    LONG counter = 0;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < 4; ++t)
        workers.push_back(std::make_unique<Worker>([&] {
            for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
            return DWORD{0};
        }));
    workers.clear();
    EXPECT_EQ(counter, 40000);
}

TEST(Clock, SleepAndWaitTimeoutsFollowTheTickCount) {
    ULONGLONG start = GetTickCount64();
    Sleep(25);
    ULONGLONG slept = GetTickCount64() - start;
    EXPECT_GE(slept, 25u);
    EXPECT_LT(slept, 2000u);
    Event never(TRUE);
    start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(never.h, 25), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 25u);
    // The 32-bit count is the low half of the 64-bit one.
    ULONGLONG before = GetTickCount64();
    DWORD tick = GetTickCount();
    ULONGLONG after = GetTickCount64();
    EXPECT_LE(tick - static_cast<DWORD>(before), static_cast<DWORD>(after - before));
    Sleep(0);
}

}  // namespace
