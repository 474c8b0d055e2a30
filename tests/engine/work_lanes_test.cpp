// The work lanes under the media worker's use: many lanes fed in batches and one at a time, from the
// posting thread while others post too. Every lane's tasks run once each, in their order; retiring a lane
// and waiting for the pool see every task handed on before; a thread that sleeps is always woken for
// work, however the work came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/WorkLanes.h"

namespace {

// What ran, per lane.
struct Record {
    std::mutex lock;
    std::vector<std::vector<int>> ran;
    explicit Record(size_t lanes) : ran(lanes) {}
    void Note(size_t lane, int value) {
        std::lock_guard<std::mutex> guard(lock);
        ran[lane].push_back(value);
    }
};

TEST(WorkLanes, EveryLaneRunsItsTasksInOrderWhetherHandedOnInBatchesOrOneByOne) {
    constexpr size_t kLanes = 300;
    constexpr int kPerLane = 40;
    CWorkLanes pool(4);
    std::vector<std::shared_ptr<CWorkLanes::Lane>> lanes;
    for (size_t i = 0; i < kLanes; ++i) lanes.push_back(pool.NewLane());
    Record record(kLanes);

    // The even lanes are fed in batches of a few blocks each, as the worker hands them on; the odd
    // lanes one task at a time by a second thread at the same time.
    std::thread single([&] {
        for (int k = 0; k < kPerLane; ++k)
            for (size_t i = 1; i < kLanes; i += 2)
                ASSERT_TRUE(pool.Post(lanes[i], [&record, i, k] { record.Note(i, k); }));
    });
    std::vector<CWorkLanes::Handoff> batch;
    for (int k = 0; k < kPerLane; ++k) {
        for (size_t i = 0; i < kLanes; i += 2) {
            batch.push_back({lanes[i], [&record, i, k] { record.Note(i, k); }});
            if (batch.size() == 64) pool.PostAll(batch);
            ASSERT_LE(batch.size(), 64u);
        }
    }
    pool.PostAll(batch);
    EXPECT_TRUE(batch.empty());
    single.join();
    pool.WaitIdle();

    std::lock_guard<std::mutex> guard(record.lock);
    for (size_t i = 0; i < kLanes; ++i) {
        ASSERT_EQ(record.ran[i].size(), static_cast<size_t>(kPerLane)) << "lane " << i;
        for (int k = 0; k < kPerLane; ++k) ASSERT_EQ(record.ran[i][k], k) << "lane " << i;
    }
}

// Two lanes run at once: each one's task waits until the other's has started. Which threads a busy
// machine lets run when is not asked, only that one lane's long task holds no other lane back.
TEST(WorkLanes, ALaneWhoseTaskRunsLongHoldsNoOtherLaneBack) {
    CWorkLanes pool(4);
    auto first = pool.NewLane();
    auto second = pool.NewLane();
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    bool together = true;
    auto task = [&] {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        changed.notify_all();
        together = changed.wait_for(guard, std::chrono::seconds(30), [&] { return started == 2; }) && together;
    };
    ASSERT_TRUE(pool.Post(first, task));
    ASSERT_TRUE(pool.Post(second, task));
    pool.WaitIdle();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(started, 2);
    EXPECT_TRUE(together) << "the second lane waited for the first lane's task to end";
}

TEST(WorkLanes, RetireRunsWhatWasHandedOnAndDropsWhatComesAfter) {
    CWorkLanes pool(3);
    auto lane = pool.NewLane();
    auto other = pool.NewLane();
    std::atomic<int> ran{0};
    std::atomic<int> late{0};
    std::vector<CWorkLanes::Handoff> batch;
    for (int k = 0; k < 50; ++k) {
        batch.push_back({lane, [&ran] {
                             std::this_thread::sleep_for(std::chrono::microseconds(50));
                             ++ran;
                         }});
        batch.push_back({other, [] {}});
    }
    pool.PostAll(batch);
    pool.Retire(lane, nullptr);
    EXPECT_EQ(ran.load(), 50);

    EXPECT_FALSE(pool.Post(lane, [&late] { ++late; }));
    batch.push_back({lane, [&late] { ++late; }});
    pool.PostAll(batch);
    EXPECT_TRUE(batch.empty());
    pool.WaitIdle();
    EXPECT_EQ(late.load(), 0);
}

// A lost wake leaves a task waiting with every thread asleep: each task here is handed on alone while
// the pool is idle, by either path, and must run.
TEST(WorkLanes, ASleepingPoolIsWokenForEveryTask) {
    CWorkLanes pool(4);
    std::vector<std::shared_ptr<CWorkLanes::Lane>> lanes;
    for (int i = 0; i < 8; ++i) lanes.push_back(pool.NewLane());
    std::mutex lock;
    std::condition_variable changed;
    int done = 0;
    std::vector<CWorkLanes::Handoff> batch;
    for (int k = 0; k < 2000; ++k) {
        auto task = [&] {
            std::lock_guard<std::mutex> guard(lock);
            ++done;
            changed.notify_all();
        };
        const auto& lane = lanes[static_cast<size_t>(k) % lanes.size()];
        if (k % 2) {
            ASSERT_TRUE(pool.Post(lane, task));
        } else {
            batch.push_back({lane, task});
            pool.PostAll(batch);
        }
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return done == k + 1; }))
            << "task " << k << " never ran";
    }
}

}  // namespace
