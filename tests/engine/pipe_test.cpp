// The wave callback thread: soft timers, stop requests, device messages for unknown streams, the recorder
// side of the device messages (time limit, close), deletions through the thread, notifications and
// shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/InvisibleWindow.h"
#include "media/Pipe.h"
#include "media/SoundIn.h"
#include "media/WaveFormat.h"
#include "platform/audio/mmsystem.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

class FakeOwner : public IMyIUnknown {
public:
    ~FakeOwner() override = default;
};

// The control's side: every notification with the worker's tick count at that moment.
class RecordingSink : public InvisibleWindowSink {
public:
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        int tick;
        DWORD thread;
    };
    std::function<int()> tickCount;
    std::function<void(const Message&)> hook;  // runs on the notifying thread, after recording

    LRESULT OnWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) override {
        Message m{message, wParam, lParam, tickCount ? tickCount() : 0, GetCurrentThreadId()};
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(m);
        }
        changed.notify_all();
        if (hook) hook(m);
        return 77;
    }
    std::vector<Message> Of(UINT message) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Message> out;
        for (const Message& m : messages)
            if (m.message == message) out.push_back(m);
        return out;
    }
    std::vector<int> TimerTicks(LONG id) {
        std::vector<int> out;
        for (const Message& m : Of(WM_TIMER))
            if (m.wParam == static_cast<WPARAM>(id)) out.push_back(m.tick);
        return out;
    }
    bool WaitFor(UINT message, size_t count, DWORD ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            return std::count_if(messages.begin(), messages.end(), [&](const Message& m) {
                       return m.message == message;
                   }) >= static_cast<long>(count);
        });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Message> messages;
};

// A pipe whose worker thread the test can hold still (no tick runs while it is held), drive by posted
// ticks and wait for.
class TestPipe : public CPipe {
public:
    static constexpr UINT kSync = WM_APP + 1;
    static constexpr UINT kHold = WM_APP + 2;

    ~TestPipe() override { Shutdown(); }

    BOOL HandleMessage(MSG* msg) override {
        if (msg->message == kSync) {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_synced;
            m_changed.notify_all();
            return TRUE;
        }
        if (msg->message == kHold) {
            std::unique_lock<std::mutex> guard(m_lock);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(guard, [&] { return !m_held; });
            return TRUE;
        }
        if (msg->message == WM_TIMER) ++ticks;
        return CPipe::HandleMessage(msg);
    }

    // Returns once every message posted before has been handled, and the lane work it handed on has run.
    void Sync() {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            const int target = m_synced + 1;
            PostThreadMessageA(GetThreadId(), kSync, 1, 0);
            ASSERT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_synced >= target; }));
        }
        WaitLanesIdle();
    }
    // Returns once the worker thread waits in Release.
    void Hold() {
        std::unique_lock<std::mutex> guard(m_lock);
        PostThreadMessageA(GetThreadId(), kHold, 1, 0);
        ASSERT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_held; }));
    }
    void Release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // n ticks, handled before it returns.
    void Tick(int n) {
        for (int i = 0; i < n; ++i) PostThreadMessageA(GetThreadId(), WM_TIMER, 0, 0);
        Sync();
    }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) { PostThreadMessageA(GetThreadId(), message, wParam, lParam); }

    std::atomic<int> ticks{0};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_synced = 0;
    bool m_held = false;
};

// A recorder as the worker thread sees it: a device handle, one queued header, counters.
class FakeRecorder : public CSoundIn {
public:
    FakeRecorder(IMyIUnknown* owner, CPipe* pipe, UINT_PTR handle) : CSoundIn(owner, 0, pipe, nullptr) {
        m_device = reinterpret_cast<HWAVEIN>(handle);
        header.dwUser = reinterpret_cast<DWORD_PTR>(this);
        std::lock_guard<std::mutex> guard(m_headerLock);
        m_headers[0] = &header;
    }
    ~FakeRecorder() override {
        if (destroyedOn) *destroyedOn = GetCurrentThreadId();
    }
    BOOL Start() override { return TRUE; }
    void Stop() override { ++stops; }
    void Reopen(UINT_PTR handle) { m_device = reinterpret_cast<HWAVEIN>(handle); }
    void OnBlockDone(WAVEHDR*) override { ++blocks; }

    WAVEHDR header{};
    std::atomic<int> stops{0};
    std::atomic<int> blocks{0};
    DWORD* destroyedOn = nullptr;
};

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink.tickCount = [this] { return pipe.ticks.load(); };
        pipe.Start(nullptr, &sink, true);  // cross-thread mode: the sink is called on the worker thread
    }
    LPARAM Lp(WAVEHDR* header) { return reinterpret_cast<LPARAM>(header); }

    FakeOwner owner;
    RecordingSink sink;
    TestPipe pipe;  // last: its thread ends before the sink and the owner go
};

// ---------------------------------------------------------------------------------------------
// Soft timers.

TEST_F(PipeTest, TimerPeriodIsWholeTicksOfHalfASecond) {
    struct Case {
        LONG id;
        DWORD ms;
        int period;
    };
    const Case cases[] = {{1, 500, 1}, {2, 999, 1}, {3, 1000, 2}, {4, 1999, 3}, {5, 2500, 5}};
    pipe.Hold();
    for (const Case& c : cases) EXPECT_EQ(pipe.SetTimer(c.id, c.ms), c.id);
    const int start = pipe.ticks;
    pipe.Release();
    pipe.Tick(10);
    pipe.Hold();
    const int end = pipe.ticks;
    for (const Case& c : cases) {
        std::vector<int> expected;
        for (int t = start + c.period; t <= end; t += c.period) expected.push_back(t);
        EXPECT_EQ(sink.TimerTicks(c.id), expected) << c.ms << " ms";
    }
    pipe.Release();
}

TEST_F(PipeTest, TimerBelowHalfASecondIsRefusedAndLeavesTheRunningOneAlone) {
    pipe.Hold();
    EXPECT_EQ(pipe.SetTimer(7, 499), 0);
    EXPECT_FALSE(pipe.KillTimer(7));  // never made
    EXPECT_EQ(pipe.SetTimer(8, 1000), 8);
    EXPECT_EQ(pipe.SetTimer(8, 499), 0);
    EXPECT_EQ(pipe.SetTimer(8, 0), 0);
    const int start = pipe.ticks;
    pipe.Release();
    pipe.Tick(4);
    pipe.Hold();
    EXPECT_EQ(sink.TimerTicks(8), (std::vector<int>{start + 2, start + 4}));
    EXPECT_TRUE(sink.TimerTicks(7).empty());
    pipe.Release();
}

TEST_F(PipeTest, KillThenResetBeforeTheNextTickKeepsTheTimer) {
    pipe.Hold();
    EXPECT_EQ(pipe.SetTimer(5, 500), 5);
    EXPECT_TRUE(pipe.KillTimer(5));
    EXPECT_TRUE(pipe.ResetTimer(5, 0));  // alive again, with its old period
    const int start = pipe.ticks;
    pipe.Release();
    pipe.Tick(2);
    pipe.Hold();
    EXPECT_EQ(sink.TimerTicks(5), (std::vector<int>{start + 1, start + 2}));

    // Killed and ticked: gone for good.
    EXPECT_TRUE(pipe.KillTimer(5));
    pipe.Release();
    pipe.Tick(1);
    pipe.Hold();
    EXPECT_FALSE(pipe.ResetTimer(5, 0));
    EXPECT_FALSE(pipe.KillTimer(5));
    EXPECT_EQ(sink.TimerTicks(5).size(), 2u);
    pipe.Release();
}

TEST_F(PipeTest, KillOrResetOfAnUnknownIdIsFalse) {
    EXPECT_FALSE(pipe.KillTimer(12345));
    EXPECT_FALSE(pipe.ResetTimer(12345, 1000));
    EXPECT_FALSE(pipe.ResetTimer(12345, 0));
}

TEST_F(PipeTest, SetTimerOnARunningIdRestartsItWithTheNewPeriod) {
    pipe.Hold();
    EXPECT_EQ(pipe.SetTimer(9, 1500), 9);  // 3 ticks
    pipe.Release();
    pipe.Tick(2);  // one tick left
    pipe.Hold();
    EXPECT_TRUE(sink.TimerTicks(9).empty());
    EXPECT_EQ(pipe.SetTimer(9, 1000), 9);
    const int restart = pipe.ticks;
    pipe.Release();
    pipe.Tick(4);
    pipe.Hold();
    EXPECT_EQ(sink.TimerTicks(9), (std::vector<int>{restart + 2, restart + 4}));
    pipe.Release();
}

TEST_F(PipeTest, ResetBelowATickFiresAtEveryTick) {
    pipe.Hold();
    EXPECT_EQ(pipe.SetTimer(3, 2000), 3);
    EXPECT_TRUE(pipe.ResetTimer(3, 100));  // period 0: no minimum here
    const int start = pipe.ticks;
    pipe.Release();
    pipe.Tick(3);
    pipe.Hold();
    EXPECT_EQ(sink.TimerTicks(3), (std::vector<int>{start + 1, start + 2, start + 3}));
    pipe.Release();
}

TEST_F(PipeTest, TheWorkerThreadTicksOnItsOwn) {
    EXPECT_EQ(pipe.SetTimer(11, 500), 11);
    const ULONGLONG begin = GetTickCount64();
    ASSERT_TRUE(sink.WaitFor(WM_TIMER, 1, 1500));
    EXPECT_LE(GetTickCount64() - begin, 1200u);
    std::vector<RecordingSink::Message> expiries = sink.Of(WM_TIMER);
    EXPECT_EQ(expiries[0].wParam, 11u);
    EXPECT_EQ(expiries[0].lParam, 0);
    EXPECT_EQ(expiries[0].thread, pipe.GetThreadId());
    pipe.KillTimer(11);
}

// ---------------------------------------------------------------------------------------------
// Requests and device messages for streams the pipe does not know.

TEST_F(PipeTest, StopRequestsOnlyReachRegisteredStreams) {
    FakeRecorder registered(&owner, &pipe, 0x5101);
    FakeRecorder stranger(&owner, &pipe, 0x5102);
    pipe.AddInput(&registered);
    pipe.StopInput(&registered);
    pipe.StopInput(&stranger);
    int notAStream = 0;
    pipe.StopOutput(reinterpret_cast<CSoundOut*>(&notAStream));
    pipe.StopInput(nullptr);
    pipe.Sync();
    EXPECT_EQ(registered.stops, 1);
    EXPECT_EQ(stranger.stops, 0);
    EXPECT_TRUE(pipe.RemoveInput(&registered));
    EXPECT_FALSE(pipe.RemoveInput(&registered));
}

TEST_F(PipeTest, DeviceMessagesForUnknownHandlesAndHeadersDoNothing) {
    FakeRecorder recorder(&owner, &pipe, 0x5201);
    pipe.AddInput(&recorder);
    WAVEHDR foreign{};
    foreign.dwUser = reinterpret_cast<DWORD_PTR>(&recorder);
    pipe.Post(MM_WOM_CLOSE, 0x7777, 0);
    pipe.Post(MM_WOM_DONE, 0x7777, 0x10);             // an unreadable header is never read
    pipe.Post(MM_WIM_DATA, 0x5201, 0x10);             // nor on a known device
    pipe.Post(MM_WIM_DATA, 0x5201, Lp(&foreign));     // not one of the recorder's headers
    pipe.Post(MM_WIM_DATA, 0x7777, Lp(&recorder.header));
    pipe.Post(MM_WIM_CLOSE, 0x7777, 0);
    pipe.Post(MM_WOM_OPEN, 0x5201, 0);
    pipe.Post(WM_PIPE_DESTROY, 0x10, 0);  // not a pending request
    pipe.Sync();
    EXPECT_TRUE(sink.Of(WM_VESMOR_PLAYBACK_CLOSED).empty());
    EXPECT_TRUE(sink.Of(WM_VESMOR_RECORD_CLOSED).empty());
    EXPECT_EQ(recorder.blocks, 0);
    EXPECT_EQ(recorder.GetStartTick(), 0u);
    EXPECT_TRUE(pipe.HasInput(&recorder));
    pipe.RemoveInput(&recorder);
}

// ---------------------------------------------------------------------------------------------
// The recorder side.

TEST_F(PipeTest, RecordTimeLimitStopsTheRecorderAndDropsTheBlock) {
    struct Case {
        const char* name;
        DWORD limitSeconds;
        DWORD startAgoMs;  // 0: no block seen yet
        bool stopped;
    };
    const Case cases[] = {
        {"first block", 30, 0, false},
        {"no limit", 0, 1000000, false},
        {"within the limit", 30, 20000, false},
        {"limit passed", 30, 30500, true},
        {"one second passed", 1, 1500, true},
    };
    UINT_PTR handle = 0x5300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecorder recorder(&owner, &pipe, ++handle);
        recorder.SetTimeLimit(c.limitSeconds);
        const DWORD now = GetTickCount();
        if (c.startAgoMs) recorder.SetStartTick(now - c.startAgoMs);
        const size_t before = sink.Of(WM_VESMOR_RECORD_TIMEOUT).size();
        pipe.AddInput(&recorder);
        pipe.Post(MM_WIM_DATA, handle, Lp(&recorder.header));
        pipe.Sync();
        EXPECT_EQ(recorder.stops, c.stopped ? 1 : 0);
        EXPECT_EQ(recorder.blocks, c.stopped ? 0 : 1);
        std::vector<RecordingSink::Message> timeouts = sink.Of(WM_VESMOR_RECORD_TIMEOUT);
        ASSERT_EQ(timeouts.size(), before + (c.stopped ? 1 : 0));
        if (c.stopped) {
            EXPECT_EQ(timeouts.back().wParam, reinterpret_cast<WPARAM>(&owner));
        }
        if (!c.startAgoMs) {
            EXPECT_NE(recorder.GetStartTick(), 0u);
        }
        pipe.RemoveInput(&recorder);
    }
}

// With a format that gives its byte rate, the limit counts the audio recorded after the first block,
// however quickly or late the blocks reach the worker thread.
TEST_F(PipeTest, RecordTimeLimitCountsTheRecordedAudio) {
    WAVEFORMATEX pcm8 = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    struct Case {
        const char* name;
        DWORD limitSeconds;
        DWORD blockBytes;
        int posted;
        int kept;  // blocks handled before the limit stopped the recorder (all of them when not stopped)
    };
    const Case cases[] = {
        {"250 ms blocks, 1 s", 1, 4000, 7, 5},      // the first, then 250, 500, 750 and 1,000 ms
        {"250 ms blocks, 2 s", 2, 4000, 12, 9},
        {"blocks that end on no boundary", 1, 3000, 8, 6},  // 187.5 ms each: 937.5 ms after the first
        {"within the limit", 1, 4000, 5, 5},
    };
    UINT_PTR handle = 0x5380;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRecorder recorder(&owner, &pipe, ++handle);
        recorder.SetWaveFormat(&pcm8, sizeof(pcm8));
        recorder.SetTimeLimit(c.limitSeconds);
        recorder.header.dwBytesRecorded = c.blockBytes;
        const size_t before = sink.Of(WM_VESMOR_RECORD_TIMEOUT).size();
        pipe.AddInput(&recorder);
        for (int i = 0; i < c.posted; ++i) {
            pipe.Post(MM_WIM_DATA, handle, Lp(&recorder.header));
            pipe.Sync();
            if (recorder.stops) break;  // a real recorder's headers are ignored once it stopped
        }
        const bool stopped = c.kept < c.posted;
        EXPECT_EQ(recorder.blocks, c.kept);
        EXPECT_EQ(recorder.stops, stopped ? 1 : 0);
        EXPECT_EQ(sink.Of(WM_VESMOR_RECORD_TIMEOUT).size(), before + (stopped ? 1 : 0));
        pipe.RemoveInput(&recorder);
    }
    // A first block handled long after it was recorded does not shorten the recording.
    FakeRecorder late(&owner, &pipe, ++handle);
    late.SetWaveFormat(&pcm8, sizeof(pcm8));
    late.SetTimeLimit(1);
    late.header.dwBytesRecorded = 4000;
    pipe.AddInput(&late);
    pipe.Post(MM_WIM_DATA, handle, Lp(&late.header));
    pipe.Sync();
    late.SetStartTick(GetTickCount() - 30000);
    pipe.Post(MM_WIM_DATA, handle, Lp(&late.header));
    pipe.Sync();
    EXPECT_EQ(late.blocks, 2);
    EXPECT_EQ(late.stops, 0);
    pipe.RemoveInput(&late);
}

TEST_F(PipeTest, BlocksOfAStoppedRecorderAreIgnored) {
    FakeRecorder recorder(&owner, &pipe, 0x5401);
    pipe.AddInput(&recorder);
    recorder.header.dwUser = 0;  // what Stop does to every queued header
    pipe.Post(MM_WIM_DATA, 0x5401, Lp(&recorder.header));
    pipe.Sync();
    EXPECT_EQ(recorder.blocks, 0);
    EXPECT_EQ(recorder.GetStartTick(), 0u);
    pipe.RemoveInput(&recorder);
}

void CountEnd(CSoundFile*, void* user, CBuffer* block) {
    if (!block) ++*static_cast<int*>(user);
}

TEST_F(PipeTest, RecorderCloseEndsTheDataAndNotifiesOnce) {
    FakeRecorder recorder(&owner, &pipe, 0x5501);
    int ends = 0;
    recorder.SetDataCallback(&CountEnd, &ends);
    pipe.AddInput(&recorder);
    pipe.Post(MM_WIM_CLOSE, 0x5501, 0);
    pipe.Post(MM_WIM_CLOSE, 0x5501, 0);  // the device's own close after the recorder's: nothing
    pipe.Sync();
    EXPECT_EQ(ends, 1);
    std::vector<RecordingSink::Message> closed = sink.Of(WM_VESMOR_RECORD_CLOSED);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].wParam, reinterpret_cast<WPARAM>(&owner));
    EXPECT_FALSE(pipe.HasInput(&recorder));
}

TEST_F(PipeTest, AStreamOpenedAnewIsFoundByItsNewDevice) {
    // Registered again as it opens on a new device, a recorder gets the new device's blocks and close;
    // the old device's messages are no longer its own.
    FakeRecorder recorder(&owner, &pipe, 0x5601);
    pipe.AddInput(&recorder);
    pipe.Post(MM_WIM_DATA, 0x5601, Lp(&recorder.header));
    pipe.Sync();
    ASSERT_EQ(recorder.blocks, 1);
    recorder.Reopen(0x5602);
    pipe.AddInput(&recorder);
    pipe.Post(MM_WIM_DATA, 0x5602, Lp(&recorder.header));
    pipe.Post(MM_WIM_DATA, 0x5601, Lp(&recorder.header));
    pipe.Post(MM_WIM_CLOSE, 0x5601, 0);
    pipe.Sync();
    EXPECT_EQ(recorder.blocks, 2);
    EXPECT_TRUE(sink.Of(WM_VESMOR_RECORD_CLOSED).empty());
    pipe.Post(MM_WIM_CLOSE, 0x5602, 0);
    pipe.Sync();
    EXPECT_EQ(sink.Of(WM_VESMOR_RECORD_CLOSED).size(), 1u);
    EXPECT_FALSE(pipe.HasInput(&recorder));
}

// ---------------------------------------------------------------------------------------------
// Deletion through the worker thread.

TEST_F(PipeTest, DestroyFromAnotherThreadRunsOnTheWorkerThread) {
    DWORD destroyedOn = 0;
    auto* recorder = new FakeRecorder(&owner, &pipe, 0x5601);
    recorder->destroyedOn = &destroyedOn;
    pipe.AddInput(recorder);
    pipe.DestroyInput(recorder);
    EXPECT_EQ(destroyedOn, pipe.GetThreadId());
    EXPECT_EQ(pipe.InputCount(), 0u);
    EXPECT_EQ(owner.RefCount(), 0);
}

TEST_F(PipeTest, DestroyFromTheDispatcherOnTheWorkerThreadIsImmediate) {
    DWORD destroyedOn = 0;
    auto* recorder = new FakeRecorder(&owner, &pipe, 0x5701);
    recorder->destroyedOn = &destroyedOn;
    sink.hook = [&](const RecordingSink::Message& m) {
        if (m.message == WM_VESMOR_RECORD_CLOSED) pipe.DestroyInput(recorder);
    };
    pipe.AddInput(recorder);
    pipe.Post(MM_WIM_CLOSE, 0x5701, 0);
    pipe.Sync();
    sink.hook = nullptr;
    EXPECT_EQ(destroyedOn, pipe.GetThreadId());
    EXPECT_EQ(owner.RefCount(), 0);
}

TEST(PipeLifetime, AStreamOfAPipeThatNeverRanIsDestroyedAtOnce) {
    FakeOwner owner;
    CPipe pipe;
    DWORD destroyedOn = 0;
    auto* recorder = new FakeRecorder(&owner, &pipe, 0x5801);
    recorder->destroyedOn = &destroyedOn;
    pipe.AddInput(recorder);
    pipe.DestroyInput(recorder);
    EXPECT_EQ(destroyedOn, GetCurrentThreadId());
    EXPECT_EQ(pipe.InputCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Notifications and shutdown.

TEST_F(PipeTest, DirectCallRunsTheSinkOnTheCallingThreadAndReturnsItsResult) {
    EXPECT_TRUE(pipe.IsDirectCall());
    EXPECT_EQ(pipe.Notify(WM_VESMOR_PLAY_EXHAUSTED, 1, 2, TRUE), 77);
    EXPECT_EQ(pipe.Notify(WM_VESMOR_PLAYBACK_STARTED, 1, 2, FALSE), 77);
    std::vector<RecordingSink::Message> got = sink.Of(WM_VESMOR_PLAY_EXHAUSTED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].thread, GetCurrentThreadId());
    EXPECT_EQ(got[0].lParam, 2);
}

TEST_F(PipeTest, NothingIsDeliveredOnceStopping) {
    pipe.Shutdown();
    EXPECT_TRUE(pipe.IsStopping());
    EXPECT_EQ(pipe.Notify(WM_VESMOR_PLAY_EXHAUSTED, 1, 0, TRUE), 0);
    EXPECT_EQ(pipe.Notify(WM_VESMOR_PLAYBACK_CLOSED, 1, 0, FALSE), 0);
    EXPECT_TRUE(sink.messages.empty());
    pipe.Shutdown();  // again: nothing to wait for
}

TEST(PipeLifetime, APipeThatNeverRanIsDestroyedWithoutWaiting) {
    const ULONGLONG begin = GetTickCount64();
    { CPipe pipe; }
    EXPECT_LT(GetTickCount64() - begin, 500u);
}

TEST(PipeLifetime, AStartedPipeEndsItsThreadPromptly) {
    RecordingSink sink;
    const ULONGLONG begin = GetTickCount64();
    {
        CPipe pipe;
        pipe.Start(nullptr, &sink, true);
        EXPECT_TRUE(pipe.IsDirectCall());
        pipe.Start(nullptr, &sink, false);  // a later start (the control initialised again) replaces the target
        EXPECT_FALSE(pipe.IsDirectCall());
        EXPECT_TRUE(pipe.IsStarted());
    }
    EXPECT_LT(GetTickCount64() - begin, 500u);
}

// A worker thread stuck in a handler: destruction waits its two quit periods and goes on; the thread,
// once its handler returns, ends on the stop flag without touching the destroyed pipe.
class StuckPipe : public CPipe {
public:
    static constexpr UINT kStick = WM_APP + 3;
    explicit StuckPipe(std::shared_ptr<std::atomic<int>> stage) : m_stage(std::move(stage)) {}
    ~StuckPipe() override { Shutdown(); }
    BOOL HandleMessage(MSG* msg) override {
        if (msg->message != kStick) return CPipe::HandleMessage(msg);
        // Only what the test shares with the thread is touched from here on: the pipe may be gone.
        std::shared_ptr<std::atomic<int>> stage = m_stage;
        stage->store(1);
        stage->notify_all();
        stage->wait(1);  // until the test lets go (stage 2)
        stage->store(3);
        stage->notify_all();
        return TRUE;
    }

private:
    std::shared_ptr<std::atomic<int>> m_stage;
};

TEST(PipeLifetime, DestructionGivesUpOnAStuckThreadAfterTwoPeriods) {
    auto stage = std::make_shared<std::atomic<int>>(0);
    auto* pipe = new StuckPipe(stage);
    RecordingSink sink;
    pipe->Start(nullptr, &sink, true);
    PostThreadMessageA(pipe->GetThreadId(), StuckPipe::kStick, 1, 0);
    stage->wait(0);
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    const ULONGLONG begin = GetTickCount64();
    std::thread destroyer([&] {
        delete pipe;
        destroyed.set_value();
    });
    // Two periods of kQuitWaitMs, with slack for a loaded machine; a destructor that waits for the
    // thread only gets on once the thread is let go below.
    const bool gaveUp =
        done.wait_for(std::chrono::milliseconds(2 * CPipe::kQuitWaitMs + 2000)) == std::future_status::ready;
    EXPECT_TRUE(gaveUp);
    if (gaveUp) {
        EXPECT_GE(GetTickCount64() - begin, 2 * CPipe::kQuitWaitMs - 50);
    }
    stage->store(2);
    stage->notify_all();
    destroyer.join();
    stage->wait(2);
    EXPECT_EQ(stage->load(), 3);
}

// Window mode: posts arrive through the window's thread, sends block the worker until it is handled.
TEST(PipeWindow, PostsAndSendsReachTheWindowOnItsThread) {
    RecordingSink sink;
    CInvisibleWindow window;
    ASSERT_TRUE(window.Create(&sink, "PipeTestWindowClass"));
    {
        CPipe pipe;
        pipe.Start(window.GetHwnd(), &sink, false);
        EXPECT_FALSE(pipe.IsDirectCall());
        EXPECT_NE(pipe.Notify(WM_VESMOR_PLAYBACK_STARTED, 5, 6, FALSE), 0);
        std::atomic<bool> sent{false};
        std::thread worker([&] {
            pipe.Notify(WM_VESMOR_PLAY_EXHAUSTED, 5, 0, TRUE);
            sent = true;
        });
        const ULONGLONG deadline = GetTickCount64() + 2000;
        while (!sent && GetTickCount64() < deadline) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        worker.join();
        EXPECT_TRUE(sent);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        ASSERT_EQ(sink.Of(WM_VESMOR_PLAYBACK_STARTED).size(), 1u);
        ASSERT_EQ(sink.Of(WM_VESMOR_PLAY_EXHAUSTED).size(), 1u);
        EXPECT_EQ(sink.Of(WM_VESMOR_PLAYBACK_STARTED)[0].thread, GetCurrentThreadId());
        EXPECT_EQ(sink.Of(WM_VESMOR_PLAY_EXHAUSTED)[0].thread, GetCurrentThreadId());
    }
    window.Destroy();
}

TEST(PipeWindow, WithoutAWindowNothingIsPosted) {
    CPipe pipe;
    pipe.Start(nullptr, nullptr, false);
    EXPECT_EQ(pipe.Notify(WM_VESMOR_PLAYBACK_CLOSED, 1, 0, FALSE), 0);
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_VESMOR_PLAYBACK_CLOSED, WM_VESMOR_PLAYBACK_CLOSED, PM_REMOVE));
}

}  // namespace
