#include "platform/audio/wave_memory.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using vwave::ChunkPool;
using vwave::Fifo;
using vwave::PoolAllocator;

// Against a deque as the model: pushes and pops in runs that wrap the ring and grow it with its head in
// the middle, and every entry read in order through the iteration.
TEST(WaveMemory, FifoKeepsOrderAcrossWrapsAndGrowth) {
    Fifo<std::shared_ptr<int>> fifo;
    std::deque<int> model;
    std::mt19937 rng(7);
    int next = 0;
    for (int round = 0; round < 400; ++round) {
        const int pushes = static_cast<int>(rng() % 9);
        const int pops = static_cast<int>(rng() % 8);
        for (int i = 0; i < pushes; ++i) {
            fifo.push_back(std::make_shared<int>(next));
            model.push_back(next++);
        }
        for (int i = 0; i < pops && !model.empty(); ++i) {
            ASSERT_EQ(model.front(), *fifo.front());
            fifo.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(model.size(), fifo.size());
        size_t k = 0;
        for (const auto& v : fifo) ASSERT_EQ(model[k++], *v);
        ASSERT_EQ(model.size(), k);
        if (round % 97 == 96) {
            fifo.clear();
            model.clear();
            ASSERT_TRUE(fifo.empty());
        }
    }
}

TEST(WaveMemory, FifoLetsGoOfAnEntryWhenItIsTaken) {
    Fifo<std::shared_ptr<int>> fifo;
    auto v = std::make_shared<int>(1);
    std::weak_ptr<int> watch = v;
    fifo.push_back(std::move(v));
    fifo.push_back(std::make_shared<int>(2));
    fifo.pop_front();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(2, *fifo.front());
}

#if !defined(VWAVE_POOL_PASSTHROUGH)
// Each test uses a size of its own, one that no pooled type of the process has: a pool is one per
// size, for the whole process.
template <size_t Size>
std::vector<void*> TakeChunks(size_t n) {
    std::vector<void*> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(ChunkPool<Size>::Take());
    return chunks;
}

TEST(WaveMemory, ChunksGivenBackOnOneThreadAreTakenOnAnother) {
    constexpr size_t kSize = 1000;
    const size_t n = ChunkPool<kSize>::kBatch;
    std::vector<void*> chunks = TakeChunks<kSize>(n);
    // The pacing side: a full batch given back goes to the shared list.
    std::thread([&] {
        for (void* p : chunks) ChunkPool<kSize>::Give(p);
    }).join();
    const std::set<void*> given(chunks.begin(), chunks.end());
    std::vector<void*> again = TakeChunks<kSize>(n);
    for (void* p : again) EXPECT_EQ(1u, given.count(p));
    for (void* p : again) ChunkPool<kSize>::Give(p);
}

TEST(WaveMemory, AThreadThatEndsHandsOnWhatItKept) {
    constexpr size_t kSize = 1016;
    std::vector<void*> chunks = TakeChunks<kSize>(3);
    // Fewer than a batch: they stay with the thread until it ends.
    std::thread([&] {
        for (void* p : chunks) ChunkPool<kSize>::Give(p);
    }).join();
    const std::set<void*> given(chunks.begin(), chunks.end());
    std::vector<void*> again = TakeChunks<kSize>(3);
    for (void* p : again) EXPECT_EQ(1u, given.count(p));
    for (void* p : again) ChunkPool<kSize>::Give(p);
}
#endif

// Shared objects made on one thread and let go on others, many at once: each object is whole while it
// is held, and none is let go twice (the sanitizer builds check the memory).
TEST(WaveMemory, SharedObjectsCrossThreads) {
    struct Block {
        int seq;
        char payload[120];
    };
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<std::shared_ptr<Block>>> handed(kThreads);
    for (int i = 0; i < kThreads * kEach; ++i) {
        auto b = std::allocate_shared<Block>(PoolAllocator<Block>());
        b->seq = i;
        b->payload[0] = static_cast<char>(i);
        handed[i % kThreads].push_back(std::move(b));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            int i = t;
            for (auto& b : handed[t]) {
                EXPECT_EQ(i, b->seq);
                EXPECT_EQ(static_cast<char>(i), b->payload[0]);
                b.reset();
                i += kThreads;
            }
        });
    for (auto& th : threads) th.join();
    // Made again from what came back.
    std::vector<std::shared_ptr<Block>> again;
    for (int i = 0; i < kEach; ++i) again.push_back(std::allocate_shared<Block>(PoolAllocator<Block>(), Block{i, {}}));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(i, again[i]->seq);
}

}  // namespace
