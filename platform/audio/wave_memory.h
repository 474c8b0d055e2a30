// Memory of the wave devices' queues that does not go back and forth through the C library's heap.
//
// A written block is made on the thread that writes it (the media worker) and let go on the pacing
// thread that played it. A free on a thread other than the allocating one takes the allocating
// thread's heap lock, so with thousands of streams the pacing threads and the writer contend for that
// one lock many thousand times a second, and a pacing thread that waits for it holds its shard's lock
// meanwhile. Written blocks come from the platform's pools (platform/win32/win32_pool.h), and:
//
// - `Fifo`: a first-in first-out queue in one ring that keeps its room (a deque allocates a node every
//   few dozen entries and frees it on whichever thread takes the last entry out of it). The ring itself
//   comes from the pools while it is short.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/win32/win32_pool.h"

namespace vwave {

template <class T>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    T& front() { return ring_[head_]; }
    const T& front() const { return ring_[head_]; }
    void push_back(T v) {
        if (count_ == ring_.size()) Grow();
        ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(v);
        ++count_;
    }
    // The entry's slot is emptied at once (a shared block lets go of its reference here).
    void pop_front() {
        ring_[head_] = T();
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
    }
    void clear() {
        while (count_) pop_front();
        head_ = 0;
    }

    class Iter {
    public:
        Iter(Fifo* q, size_t i) : q_(q), i_(i) {}
        T& operator*() const { return q_->ring_[(q_->head_ + i_) & (q_->ring_.size() - 1)]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const Iter& o) const { return i_ != o.i_; }

    private:
        Fifo* q_;
        size_t i_;
    };
    Iter begin() { return {this, 0}; }
    Iter end() { return {this, count_}; }

private:
    void Grow() {
        Ring bigger(ring_.empty() ? 8 : ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
        ring_.swap(bigger);
        head_ = 0;
    }

    using Ring = std::vector<T, vmem::PoolAllocator<T>>;
    Ring ring_;  // empty, or a power of two long
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace vwave
