// Short watches before a sleep: the pause a thread takes between two looks at something another thread
// is about to change, and a lock taken after a watch. On a loaded machine a thread that sleeps on a
// lock wakes only well after its release, so where a lock is held for a moment a waiter looks again a
// while first.
#pragma once

#include <mutex>

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Holds the mutex for its scope; a taken mutex is tried again for some tens of microseconds before the
// thread sleeps on it.
class WatchedLockGuard {
public:
    explicit WatchedLockGuard(std::mutex& lock) : m_lock(lock) {
        for (int spins = 0; spins < kSpins; ++spins) {
            if (m_lock.try_lock()) return;
            CpuRelax();
        }
        m_lock.lock();
    }
    ~WatchedLockGuard() { m_lock.unlock(); }
    WatchedLockGuard(const WatchedLockGuard&) = delete;
    WatchedLockGuard& operator=(const WatchedLockGuard&) = delete;

private:
    static constexpr int kSpins = 2000;
    std::mutex& m_lock;
};
