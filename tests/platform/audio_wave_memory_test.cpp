#include "platform/audio/wave_memory.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace {

using vwave::Fifo;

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

}  // namespace
