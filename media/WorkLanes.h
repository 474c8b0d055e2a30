// Work lanes: a small pool of threads that runs the per-block work of many recorders side by side,
// each recorder's work in the order it was handed in.
//
// Thousands of lanes each get a short task every few milliseconds, so the pool's one lock is taken as
// little as it can be: a thread that finds many lanes waiting takes its share of them in one turn,
// and a thread is woken only when no awake thread will get to the work.
//
// A lane is one recorder's queue of tasks. A lane runs on one pool thread at a time, so its tasks never
// overlap and run in the order posted; different lanes run in parallel on the pool's threads. The pool
// starts its threads when the first task comes, and a pool thread knows it is one (OnPoolThread), so
// that work it does which must reach the media worker thread (the notifications of cross-thread mode)
// can be handed there.
//
// Retire waits until a lane has run every task posted to it and runs no more; from then on tasks
// posted to it are dropped. A caller that others' tasks may wait for (the media worker thread, which
// relays their notifications) passes a function that the wait calls while it waits, so that it keeps
// doing that work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CWorkLanes {
public:
    class Lane;
    using Task = std::function<void()>;

    // threads 0: a count from the machine's cores (at least 2, at most 8).
    explicit CWorkLanes(unsigned threads = 0);
    CWorkLanes(const CWorkLanes&) = delete;
    CWorkLanes& operator=(const CWorkLanes&) = delete;
    // Retires every lane, then ends the threads.
    ~CWorkLanes();

    std::shared_ptr<Lane> NewLane();
    struct Handoff {
        std::shared_ptr<Lane> lane;
        Task task;
    };

    // False (and the task dropped) once the lane is retired or the pool is ending.
    bool Post(const std::shared_ptr<Lane>& lane, Task task);
    // Posts every task in its order under one taking of the pool's lock and wakes the threads they
    // need (tasks for retired lanes are dropped); the list is left empty. For a caller that hands on
    // many tasks at a time (the media worker, a batch of device messages at once).
    void PostAll(std::vector<Handoff>& tasks);
    // Returns once the lane has run its last task; `whileWaiting` (may be empty) is called now and then
    // meanwhile, and whenever Wake is called.
    void Retire(const std::shared_ptr<Lane>& lane, const std::function<void()>& whileWaiting);
    // Returns once every task posted before the call has run.
    void WaitIdle();
    // Wakes the waits of Retire so that they call their function.
    void Wake();

    // True on a thread of any pool.
    static bool OnPoolThread();
    unsigned ThreadCount() const { return m_threadCount; }

private:
    void EnsureThreadsLocked();
    void Work();
    // Lock held: the lane queued to run when it has tasks and is neither queued nor running.
    void ScheduleLocked(const std::shared_ptr<Lane>& lane);
    // Lock held: wakes up to `wanted` sleeping threads that no wake is on its way to yet.
    void WakeLocked(size_t wanted);

    std::mutex m_lock;  // guards everything below and every lane's fields
    std::condition_variable m_ready;    // a lane to run, or the end
    std::condition_variable m_changed;  // a lane ran out of tasks, or Wake
    std::deque<std::shared_ptr<Lane>> m_runnable;
    std::vector<std::thread> m_threads;
    unsigned m_threadCount = 0;
    unsigned m_busy = 0;        // threads running a lane
    unsigned m_idle = 0;        // threads waiting for a lane
    unsigned m_signalled = 0;   // of those, woken and not yet up
    unsigned long long m_wakes = 0;
    bool m_ending = false;
};
