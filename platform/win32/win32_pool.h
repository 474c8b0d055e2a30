// Small blocks that go back to a pool of their size instead of the C library's heap.
//
// Much of what a call or a stream holds is made on one thread and let go on another: a written block
// on the media worker and the pacing thread, a device's records on the host's thread and the media
// worker. A block freed on another thread goes back to the heap of the thread that made it. The C
// library keeps small freed blocks aside and sorts them into its free lists only now and then, in one
// go, under that heap's lock; after thousands of streams end together, the thread that sets the sorting
// off (often the media worker) waits tens of milliseconds for it. Blocks from these pools never reach
// the heap's lists:
//
// - `ChunkPool<Size>`: chunks of one size. A thread keeps the chunks it gives back in a batch of its
//   own and hands each full batch to a shared list under one short lock; a thread that runs out takes
//   a whole batch from there. The pool keeps up to kKeptChunks; more go back to the heap. A thread that
//   ends hands its chunks to the shared list.
// - `PoolAllocator<T>`: an allocator over the pools, for node containers, `std::allocate_shared` and
//   short arrays (up to kPooledBytes, in sizes rounded up to 16 bytes); longer arrays come from the
//   heap.
//
// Under AddressSanitizer every chunk goes straight to the heap and back, so that a use after the release
// is still caught.
#pragma once

#include <cstddef>
#include <mutex>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win32/win32_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define VMEM_POOL_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VMEM_POOL_PASSTHROUGH 1
#endif
#endif

namespace vmem {

template <size_t Size>
class ChunkPool {
public:
    static constexpr size_t kBatch = 64;
    static constexpr size_t kKeptChunks = size_t{1} << 19;

    static void* Take() {
#ifdef VMEM_POOL_PASSTHROUGH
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
#ifdef VMEM_POOL_PASSTHROUGH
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

// Arrays up to this many bytes come from the pools.
inline constexpr size_t kPooledBytes = 128;

constexpr size_t RoundedSize(size_t bytes) { return (bytes + 15) / 16 * 16; }

// A block of up to kPooledBytes from the pool of its rounded size.
inline void* TakeSmall(size_t bytes) {
    switch (RoundedSize(bytes)) {
    case 16: return ChunkPool<16>::Take();
    case 32: return ChunkPool<32>::Take();
    case 48: return ChunkPool<48>::Take();
    case 64: return ChunkPool<64>::Take();
    case 80: return ChunkPool<80>::Take();
    case 96: return ChunkPool<96>::Take();
    case 112: return ChunkPool<112>::Take();
    default: return ChunkPool<128>::Take();
    }
}

inline void GiveSmall(void* p, size_t bytes) {
    switch (RoundedSize(bytes)) {
    case 16: return ChunkPool<16>::Give(p);
    case 32: return ChunkPool<32>::Give(p);
    case 48: return ChunkPool<48>::Give(p);
    case 64: return ChunkPool<64>::Give(p);
    case 80: return ChunkPool<80>::Give(p);
    case 96: return ChunkPool<96>::Give(p);
    case 112: return ChunkPool<112>::Give(p);
    default: return ChunkPool<128>::Give(p);
    }
}

// Single objects from the pool of their rounded size, whatever it is (std::allocate_shared places the
// reference counts beside the object, in one chunk); arrays up to kPooledBytes from the small pools,
// longer ones from the heap.
template <class T>
struct PoolAllocator {
    static_assert(alignof(T) <= alignof(std::max_align_t), "pooled chunks have the heap's alignment");
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n == 1) return static_cast<T*>(ChunkPool<RoundedSize(sizeof(T))>::Take());
        if (n * sizeof(T) <= kPooledBytes) return static_cast<T*>(TakeSmall(n * sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        if (n == 1) return ChunkPool<RoundedSize(sizeof(T))>::Give(p);
        if (n * sizeof(T) <= kPooledBytes) return GiveSmall(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const {
        return true;
    }
};

// A hash map whose nodes (and short bucket arrays) come from the pools.
template <class K, class V>
using PooledHashMap = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, PoolAllocator<std::pair<const K, V>>>;

}  // namespace vmem
