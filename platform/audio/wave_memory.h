// Memory of the wave devices' queues that does not go back and forth through the C library's heap.
//
// A written block is made on the thread that writes it (the media worker) and let go on the pacing
// thread that played it. A free on a thread other than the allocating one takes the allocating
// thread's heap lock, so with thousands of streams the pacing threads and the writer contend for that
// one lock many thousand times a second, and a pacing thread that waits for it holds its shard's lock
// meanwhile. Two pieces keep that traffic off the heap:
//
// - `Fifo`: a first-in first-out queue in one ring that keeps its room (a deque allocates a node every
//   few dozen entries and frees it on whichever thread takes the last entry out of it).
// - `ChunkPool` and `PoolAllocator`: chunks of one size that are given back to a pool instead of the
//   heap. A thread keeps the chunks it gives back in a batch of its own and hands each full batch to a
//   shared list under one short lock; a thread that runs out takes a whole batch from there. The pool
//   keeps up to kKeptChunks (the most written blocks that were ever out at once, up to about 32,000
//   playing streams with 16 blocks each); more go back to the heap. A thread that ends hands its
//   chunks to the shared list. Under AddressSanitizer every chunk goes straight to the heap and back,
//   so that a use after the release is still caught.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/win32/win32_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define VWAVE_POOL_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VWAVE_POOL_PASSTHROUGH 1
#endif
#endif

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
        std::vector<T> bigger(ring_.empty() ? 8 : ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
        ring_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> ring_;  // empty, or a power of two long
    size_t head_ = 0;
    size_t count_ = 0;
};

template <size_t Size>
class ChunkPool {
public:
    static constexpr size_t kBatch = 64;
    static constexpr size_t kKeptChunks = size_t{1} << 19;

    static void* Take() {
#ifdef VWAVE_POOL_PASSTHROUGH
        return ::operator new(Size);
#else
        Local& l = Mine();
        if (!l.take.head) {
            if (l.give.head) {
                std::swap(l.take, l.give);
            } else {
                Shared& sh = Common();
                std::lock_guard<std::mutex> lock(sh.mutex);
                if (!sh.batches.empty()) {
                    l.take = sh.batches.back();
                    sh.batches.pop_back();
                }
            }
        }
        if (Link* c = l.take.head) {
            l.take.head = c->next;
            --l.take.count;
            return c;
        }
        return ::operator new(Size);
#endif
    }

    static void Give(void* p) {
#ifdef VWAVE_POOL_PASSTHROUGH
        ::operator delete(p);
#else
        Local& l = Mine();
        l.give.Push(p);
        if (l.give.count < kBatch) return;
        Hand(std::exchange(l.give, Batch{}));
#endif
    }

private:
    static_assert(Size >= sizeof(void*), "a chunk holds its link while it is kept");

    struct Link {
        Link* next;
    };
    struct Batch {
        Link* head = nullptr;
        size_t count = 0;
        void Push(void* p) {
            Link* c = static_cast<Link*>(p);
            c->next = head;
            head = c;
            ++count;
        }
        void Free() {
            while (head) ::operator delete(std::exchange(head, head->next));
            count = 0;
        }
    };
    struct Shared {
        std::mutex mutex;
        std::vector<Batch> batches;
    };
    // A thread's own batches, handed on as the thread ends (after its other objects, which may still
    // give chunks back).
    struct Local {
        Batch take;
        Batch give;
        ~Local() {
            if (take.head) Hand(take);
            if (give.head) Hand(give);
        }
    };

    static void Hand(Batch b) {
        Shared& sh = Common();
        {
            std::lock_guard<std::mutex> lock(sh.mutex);
            if (sh.batches.size() < kKeptChunks / kBatch) {
                sh.batches.push_back(b);
                return;
            }
        }
        b.Free();
    }
    // Never destroyed: threads hand their chunks back while the process exits.
    static Shared& Common() {
        static Shared* shared = new Shared();
        return *shared;
    }
    static Local& Mine() { return ThreadLasting<Local>(); }
};

// Single objects from the pool of their size (std::allocate_shared places the reference counts beside
// the object, in one chunk); arrays come from the heap.
template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(ChunkPool<sizeof(T)>::Take());
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        ChunkPool<sizeof(T)>::Give(p);
    }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const {
        return true;
    }
};

}  // namespace vwave
