#include "media/WorkLanes.h"

#include <algorithm>
#include <chrono>

namespace {
thread_local bool t_poolThread = false;
// A wait in Retire looks at its function at least this often, even when nobody wakes it.
constexpr auto kRetireLook = std::chrono::milliseconds(5);
// At most this many lanes in one thread's turn.
constexpr size_t kTurnLanes = 16;
}  // namespace

// Fields guarded by the pool's lock.
class CWorkLanes::Lane {
public:
    std::deque<Task> tasks;
    bool queued = false;   // runnable or running: a thread will look at it again
    bool retired = false;  // takes no more tasks
};

CWorkLanes::CWorkLanes(unsigned threads) {
    if (threads == 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads = std::clamp(cores > 1 ? cores - 1 : 1u, 2u, 8u);
    }
    m_threadCount = threads;
}

CWorkLanes::~CWorkLanes() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
        threads.swap(m_threads);
    }
    m_ready.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

bool CWorkLanes::OnPoolThread() { return t_poolThread; }

std::shared_ptr<CWorkLanes::Lane> CWorkLanes::NewLane() { return std::make_shared<Lane>(); }

void CWorkLanes::EnsureThreadsLocked() {
    if (!m_threads.empty() || m_ending) return;
    m_threads.reserve(m_threadCount);
    for (unsigned i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { Work(); });
}

void CWorkLanes::ScheduleLocked(const std::shared_ptr<Lane>& lane) {
    if (lane->queued || lane->tasks.empty()) return;
    lane->queued = true;
    m_runnable.push_back(lane);
}

void CWorkLanes::WakeLocked(size_t wanted) {
    // A wake costs the waker a system call: a thread that is awake, or already being woken, takes the
    // lane without one.
    for (; wanted > 0 && m_idle > m_signalled; --wanted) {
        ++m_signalled;
        m_ready.notify_one();
    }
}

bool CWorkLanes::Post(const std::shared_ptr<Lane>& lane, Task task) {
    if (!lane || !task) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (lane->retired || m_ending) return false;
    EnsureThreadsLocked();
    lane->tasks.push_back(std::move(task));
    ScheduleLocked(lane);
    WakeLocked(1);
    return true;
}

void CWorkLanes::PostAll(std::vector<Handoff>& tasks) {
    if (tasks.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_ending) {
            EnsureThreadsLocked();
            for (Handoff& h : tasks) {
                if (!h.lane || !h.task || h.lane->retired) continue;
                h.lane->tasks.push_back(std::move(h.task));
                ScheduleLocked(h.lane);
            }
            WakeLocked(m_runnable.size());
        }
    }
    // What the dropped tasks hold goes outside the lock.
    tasks.clear();
}

void CWorkLanes::Work() {
    t_poolThread = true;
    // The lanes of one turn, each with the task it runs.
    std::vector<Handoff> turn;
    turn.reserve(kTurnLanes);
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        while (m_runnable.empty() && !m_ending) {
            ++m_idle;
            m_ready.wait(guard);
            --m_idle;
            if (m_signalled > 0) --m_signalled;
        }
        if (m_runnable.empty()) return;  // ending, and nothing left to run
        // One task of each lane per turn, a busy lane going to the back after it, so that every lane
        // keeps its pace; with many lanes waiting, a share of them.
        const size_t share = std::clamp<size_t>(m_runnable.size() / m_threadCount, 1, kTurnLanes);
        for (size_t i = 0; i < share; ++i) {
            std::shared_ptr<Lane> lane = std::move(m_runnable.front());
            m_runnable.pop_front();
            Task task = std::move(lane->tasks.front());
            lane->tasks.pop_front();
            turn.push_back(Handoff{std::move(lane), std::move(task)});
        }
        // More lanes wait than this thread takes: the next sleeping thread is woken from here, not by
        // whoever posted.
        if (!m_runnable.empty()) WakeLocked(1);
        ++m_busy;
        guard.unlock();
        for (Handoff& h : turn) {
            h.task();
            h.task = nullptr;  // what it holds goes before the lane is looked at again
        }
        guard.lock();
        --m_busy;
        bool ranOut = false;
        for (Handoff& h : turn) {
            if (h.lane->tasks.empty()) {
                h.lane->queued = false;
                ranOut = true;
            } else {
                m_runnable.push_back(std::move(h.lane));
            }
        }
        turn.clear();
        if (ranOut) m_changed.notify_all();
    }
}

void CWorkLanes::Retire(const std::shared_ptr<Lane>& lane, const std::function<void()>& whileWaiting) {
    if (!lane) return;
    std::unique_lock<std::mutex> guard(m_lock);
    lane->retired = true;
    while (lane->queued) {
        if (m_threads.empty()) {
            // No thread ever ran (or they are gone): nobody will run what is left.
            lane->tasks.clear();
            lane->queued = false;
            break;
        }
        if (whileWaiting) {
            const unsigned long long wakes = m_wakes;
            guard.unlock();
            whileWaiting();
            guard.lock();
            if (!lane->queued) break;
            m_changed.wait_for(guard, kRetireLook, [&] { return !lane->queued || m_wakes != wakes; });
        } else {
            m_changed.wait(guard, [&] { return !lane->queued; });
        }
    }
}

void CWorkLanes::WaitIdle() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return (m_runnable.empty() && m_busy == 0) || m_threads.empty(); });
}

void CWorkLanes::Wake() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_wakes;
    }
    m_changed.notify_all();
}
