#include "platform/win32/win32_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using vmem::ChunkPool;
using vmem::PoolAllocator;

#if !defined(VMEM_POOL_PASSTHROUGH)
// Each test uses a size of its own, one that no pooled type of the process has: a pool is one per
// size, for the whole process.
template <size_t Size>
std::vector<void*> TakeChunks(size_t n) {
    std::vector<void*> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(ChunkPool<Size>::Take());
    return chunks;
}

TEST(ChunkPool, ChunksGivenBackOnOneThreadAreTakenOnAnother) {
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

TEST(ChunkPool, AThreadThatEndsHandsOnWhatItKept) {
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
TEST(ChunkPool, SharedObjectsCrossThreads) {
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


// Node containers made on one thread and emptied on others, as a device's records are: every entry is
// whole until it is erased, and the sanitizer builds check that no chunk is let go twice.
TEST(ChunkPool, ContainersMadeOnOneThreadAreEmptiedOnOthers) {
    using Map = vmem::PooledHashMap<int, std::shared_ptr<int>>;
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<Map> maps(kThreads);
    for (int i = 0; i < kThreads * kEach; ++i)
        maps[i % kThreads].emplace(i, std::allocate_shared<int>(PoolAllocator<int>(), i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Map& m = maps[t];
            for (int i = t; i < kThreads * kEach; i += kThreads) {
                auto it = m.find(i);
                ASSERT_NE(m.end(), it);
                EXPECT_EQ(i, *it->second);
                m.erase(it);
            }
        });
    for (auto& th : threads) th.join();
    for (const Map& m : maps) EXPECT_TRUE(m.empty());
}

// Short arrays come from the pool of their rounded size, longer ones from the heap: a vector keeps its
// contents through growth across that line and back.
TEST(ChunkPool, ShortArraysAndLongOnesKeepTheirContents) {
    std::vector<int, PoolAllocator<int>> v;
    for (int i = 0; i < 200; ++i) {
        v.push_back(i);
        if (i % 7 == 0) v.shrink_to_fit();
    }
    for (int i = 0; i < 200; ++i) ASSERT_EQ(i, v[i]);
    v.resize(5);
    v.shrink_to_fit();
    EXPECT_EQ((std::vector<int, PoolAllocator<int>>{0, 1, 2, 3, 4}), v);
    static_assert(vmem::RoundedSize(1) == 16 && vmem::RoundedSize(16) == 16 && vmem::RoundedSize(17) == 32);
}

}  // namespace
