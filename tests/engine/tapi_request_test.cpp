// The asynchronous request registry on its own: a private connection with a clock the tests drive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "control/MyIUnknown.h"
#include "platform/telephony/tapi.h"
#include "platform/win32/win32_msg.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {

std::atomic<uint64_t> g_now{100000};
uint64_t TestClock() { return g_now.load(); }

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 100000;
        CTapiConnection::SetRequestClock(&TestClock);
    }
    void TearDown() override { CTapiConnection::SetRequestClock(nullptr); }

    CTapiConnection registry;
};

// A reply after a short real delay, from another thread.
std::thread ReplyLater(CTapiConnection& registry, DWORD id, DWORD result, int ms) {
    return std::thread([&registry, id, result, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        registry.OnReply(id, result);
    });
}

TEST_F(RequestTest, ValuesThatAreNoIdentifiersPassThrough) {
    struct Case {
        DWORD value;
        DWORD expected;
    } cases[] = {
        {0, 0},
        {static_cast<DWORD>(LINEERR_INVALLINEHANDLE), static_cast<DWORD>(LINEERR_INVALLINEHANDLE)},
        {static_cast<DWORD>(PHONEERR_INVALPHONEHANDLE), static_cast<DWORD>(PHONEERR_INVALPHONEHANDLE)},
        {0x1234, static_cast<DWORD>(LINEERR_INVALPARAM)},       // never registered
        {0x80000000u, static_cast<DWORD>(LINEERR_INVALPARAM)},  // the highest identifier
    };
    for (const Case& c : cases) EXPECT_EQ(registry.WaitForReply(c.value, 10), c.expected) << std::hex << c.value;
    EXPECT_EQ(registry.GetOrCreateRequest(0), nullptr);
    EXPECT_EQ(registry.GetOrCreateRequest(static_cast<DWORD>(LINEERR_NOMEM)), nullptr);
    EXPECT_EQ(registry.GetRequestCount(), 0u);
}

TEST_F(RequestTest, ReplyBeforeRegistrationIsKept) {
    registry.OnReply(42, 7);
    g_now += 9000;  // within the 10 s the early reply stays the identifier's answer
    std::shared_ptr<CTapiRequest> record = registry.GetOrCreateRequest(42);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->IsPending());
    EXPECT_EQ(registry.WaitForReply(42, 1), 7u);
    EXPECT_EQ(registry.GetRequestCount(), 1u);
}

TEST_F(RequestTest, IdentifierThatComesBackAfterTenSecondsStartsAfresh) {
    registry.OnReply(9, 3);
    std::shared_ptr<CTapiRequest> old = registry.FindRequest(9);

    g_now += CTapiConnection::kReuseAgeMs;  // exactly 10 s: still the old answer
    EXPECT_EQ(registry.GetOrCreateRequest(9), old);

    g_now += 1;
    std::shared_ptr<CTapiRequest> renewed = registry.GetOrCreateRequest(9);
    ASSERT_NE(renewed, nullptr);
    EXPECT_NE(renewed, old);
    EXPECT_TRUE(renewed->IsPending());
    EXPECT_EQ(renewed->GetResult(), CTapiRequest::kNoResult);
    EXPECT_EQ(registry.WaitForReply(9, 20), CTapiRequest::kNoResult);  // never the old result
    // Whoever held the old record still sees its own answer.
    EXPECT_EQ(old->GetResult(), 3u);
    EXPECT_EQ(registry.GetRequestCount(), 1u);

    registry.OnReply(9, 11);
    EXPECT_EQ(registry.WaitForReply(9, 20), 11u);
}

TEST_F(RequestTest, TimeOutZeroAndInfiniteWaitWithoutLimit) {
    for (DWORD timeout : {0u, INFINITE}) {
        DWORD id = 100 + timeout % 7;
        registry.GetOrCreateRequest(id);
        // Longer than a naive deadline of "now + timeout" would allow.
        std::thread replier = ReplyLater(registry, id, 5, 60);
        EXPECT_EQ(registry.WaitForReply(id, timeout), 5u) << timeout;
        replier.join();
    }
}

TEST_F(RequestTest, ShortTimeOutGivesNoResult) {
    registry.GetOrCreateRequest(5);
    DWORD start = GetTickCount();
    EXPECT_EQ(registry.WaitForReply(5, 30), CTapiRequest::kNoResult);
    EXPECT_GE(GetTickCount() - start, 30u);
    EXPECT_TRUE(registry.FindRequest(5)->IsPending());
}

TEST_F(RequestTest, QuitMessageEndsTheWaitAndIsPostedAgain) {
    registry.GetOrCreateRequest(6);
    PostQuitMessage(0);
    EXPECT_EQ(registry.WaitForReply(6, 5000), CTapiRequest::kNoResult);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
}

TEST_F(RequestTest, WaitHandlesTheThreadsMessages) {
    registry.GetOrCreateRequest(8);
    static std::atomic<int> timerCalls{0};
    timerCalls = 0;
    // A thread message and a timer: the wait dispatches both while nothing replies.
    UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++timerCalls; });
    EXPECT_EQ(registry.WaitForReply(8, 60), CTapiRequest::kNoResult);
    KillTimer(nullptr, timer);
    EXPECT_GT(timerCalls.load(), 0);
}

TEST_F(RequestTest, PurgeTakesOnlyOldCompletedRecords) {
    registry.GetOrCreateRequest(1);   // pending: never purged
    registry.OnReply(2, 0);           // completes now
    g_now += 3000;
    registry.OnReply(3, 0);           // completes 3 s later

    g_now += CTapiConnection::kPurgeAgeMs - 3000;  // record 2 is exactly 5 s old
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.GetRequestCount(), 3u);

    g_now += 1;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.GetRequestCount(), 2u);
    EXPECT_EQ(registry.WaitForReply(2, 10), static_cast<DWORD>(LINEERR_INVALPARAM));
    EXPECT_NE(registry.FindRequest(1), nullptr);
    EXPECT_NE(registry.FindRequest(3), nullptr);

    g_now += 60000;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.GetRequestCount(), 1u);
    EXPECT_NE(registry.FindRequest(1), nullptr);
}

TEST_F(RequestTest, WaiterKeepsItsRecordThroughPurgeAndRelease) {
    // Purged while a waiter holds it: the waiter still gets the answer.
    registry.OnReply(20, 4);
    std::shared_ptr<CTapiRequest> held = registry.FindRequest(20);
    g_now += 60000;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.FindRequest(20), nullptr);
    EXPECT_EQ(held->Wait(10), 4u);

    // Released (shutdown) while a thread waits without limit: it comes back at once without a result.
    registry.GetOrCreateRequest(21);
    std::atomic<DWORD> got{0};
    std::thread waiter([&] { got = registry.WaitForReply(21, 0); });
    // Released only once the waiter holds the record (the list's, this look-up's and the waiter's).
    while (registry.FindRequest(21).use_count() < 3) std::this_thread::yield();
    registry.ReleaseRequests();
    waiter.join();
    EXPECT_EQ(got.load(), CTapiRequest::kNoResult);
    EXPECT_EQ(registry.GetRequestCount(), 0u);
}

TEST_F(RequestTest, ManyRepliesAndRegistrationsAcrossThreads) {
    constexpr DWORD kCount = 200;
    std::thread replier([&] {
        for (DWORD id = 1000; id < 1000 + kCount; ++id) registry.OnReply(id, id * 2);
    });
    for (DWORD id = 1000; id < 1000 + kCount; ++id) {
        registry.GetOrCreateRequest(id);
        EXPECT_EQ(registry.WaitForReply(id, 2000), id * 2);
    }
    replier.join();
    EXPECT_EQ(registry.GetRequestCount(), kCount);
}

TEST_F(RequestTest, PurgeFollowsTheCompletionTimes) {
    // Identifiers complete in an order of their own; each purge takes exactly those older than 5 s.
    struct Completion {
        DWORD id;
        uint64_t at;  // ms after the start
    } completions[] = {{70, 0}, {10, 1000}, {90, 1000}, {30, 2500}, {50, 4000}, {20, 7000}};
    const uint64_t start = g_now.load();
    registry.GetOrCreateRequest(60);  // pending throughout
    for (const Completion& c : completions) {
        g_now = start + c.at;
        registry.OnReply(c.id, c.id);
    }
    // 90 completes a second time later: its record stays until that completion is old.
    g_now = start + 6000;
    registry.OnReply(90, 91);

    struct Step {
        uint64_t now;          // ms after the start
        size_t remaining;      // records left after the purge
        DWORD gone, kept;      // one identifier purged by now, one still there
    } steps[] = {
        {5000, 7, 0, 70},     // 70 is exactly 5 s old: stays
        {5001, 6, 70, 10},
        {6001, 5, 10, 90},    // 10 goes, 90 stays for its second completion
        {9001, 3, 50, 90},    // 30 and 50 go together
        {11001, 2, 90, 20},
        {12001, 1, 20, 60},
    };
    for (const Step& step : steps) {
        g_now = start + step.now;
        registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
        if (step.now == 9001) {
            EXPECT_EQ(registry.FindRequest(30), nullptr);
        }
        EXPECT_EQ(registry.GetRequestCount(), step.remaining) << step.now;
        if (step.gone) {
            EXPECT_EQ(registry.FindRequest(step.gone), nullptr) << step.now;
        }
        EXPECT_NE(registry.FindRequest(step.kept), nullptr) << step.now;
    }
    EXPECT_EQ(registry.WaitForReply(60, 1), CTapiRequest::kNoResult);
}

TEST_F(RequestTest, RenewedIdentifierOutlivesItsOldCompletion) {
    // The old completion of 40 comes up in the purge after 40 was registered again: the new, pending
    // record stays, and it is purged only once its own reply is old.
    registry.OnReply(40, 1);
    g_now += CTapiConnection::kReuseAgeMs + 1;
    std::shared_ptr<CTapiRequest> renewed = registry.GetOrCreateRequest(40);
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.FindRequest(40), renewed);
    registry.OnReply(40, 2);
    g_now += CTapiConnection::kPurgeAgeMs;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.WaitForReply(40, 1), 2u);
    g_now += 1;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.FindRequest(40), nullptr);
}

TEST_F(RequestTest, RepliesUnderChurn) {
    // Several requesters, one replier that advances the clock by 1 ms a reply and a purger that never
    // stops: every waiter gets its own identifier's result, nothing young is purged, and the registry
    // holds no more than the last 5 s of completions.
    constexpr DWORD kThreads = 4;
    constexpr DWORD kPerThread = 2500;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<DWORD> toReply;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};

    std::thread replier([&] {
        for (DWORD n = 0; n < kThreads * kPerThread; ++n) {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return !toReply.empty(); });
            DWORD id = toReply.front();
            toReply.pop_front();
            guard.unlock();
            ++g_now;
            registry.OnReply(id, id ^ 0x5A5A);
        }
    });
    std::thread purger([&] {
        while (!done.load()) {
            registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> requesters;
    for (DWORD t = 0; t < kThreads; ++t) {
        requesters.emplace_back([&, t] {
            for (DWORD i = 0; i < kPerThread; ++i) {
                DWORD id = 1 + t * 100000 + i;
                std::shared_ptr<CTapiRequest> record = registry.GetOrCreateRequest(id);
                if (!record || registry.FindRequest(id) != record) ++wrong;  // pending: never purged
                {
                    std::lock_guard<std::mutex> guard(lock);
                    toReply.push_back(id);
                }
                wake.notify_one();
                if (!record || record->Wait(5000) != (id ^ 0x5A5A)) ++wrong;
            }
        });
    }
    for (std::thread& r : requesters) r.join();
    replier.join();
    done = true;
    purger.join();
    EXPECT_EQ(wrong.load(), 0);

    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_LE(registry.GetRequestCount(), CTapiConnection::kPurgeAgeMs + 1);
    g_now += CTapiConnection::kPurgeAgeMs + 1;
    registry.PurgeRequests(CTapiConnection::kPurgeAgeMs);
    EXPECT_EQ(registry.GetRequestCount(), 0u);
}

// A SetupTransferEx reply goes to the line of the call that registered it, once.
class CountingLine : public CTapiLine {
public:
    void OnLineMessage(DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) override {}
    void OnSetupTransferExReply(DWORD result, DWORD requestId) override {
        ++calls;
        lastResult = result;
        lastId = requestId;
    }
    int calls = 0;
    DWORD lastResult = 0, lastId = 0;
};

class CountedCall : public IMyIUnknown, public CTapiCall {
public:
    IMyIUnknown* GetUnknown() override { return this; }
    static int destroyed;

protected:
    ~CountedCall() override { ++destroyed; }
};
int CountedCall::destroyed = 0;

TEST_F(RequestTest, SetupTransferExReplyReachesTheLineOnce) {
    for (bool replyFirst : {false, true}) {
        CountingLine line;
        CountedCall::destroyed = 0;
        auto* call = new CountedCall();
        call->AddRef();
        call->Init(&line, 0);
        DWORD id = replyFirst ? 301 : 300;

        if (replyFirst) registry.OnReply(id, 0);
        std::shared_ptr<CTapiRequest> record = registry.GetOrCreateRequest(id);
        record->SetKindAndContext(CTapiRequest::kKindSetupTransferEx, call);
        EXPECT_EQ(call->RefCount(), 2);  // the record holds the call
        if (!replyFirst) registry.OnReply(id, 0);
        registry.OnReply(id, 0);  // a duplicate reply is not forwarded again
        EXPECT_EQ(line.calls, 1) << replyFirst;
        EXPECT_EQ(line.lastId, id);
        EXPECT_EQ(registry.WaitForReply(id, 10), 0u);

        record.reset();
        registry.ReleaseRequests();
        EXPECT_EQ(call->RefCount(), 1);
        EXPECT_EQ(CountedCall::destroyed, 0);
        call->DetachLine();
        if (call->Release() == 0) call->Destroy();
        EXPECT_EQ(CountedCall::destroyed, 1);
    }
}

}  // namespace
