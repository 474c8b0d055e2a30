// Internal state shared by the thread, wait and message-queue parts of the platform layer.
// Not for use outside platform/win32.
//
// One process-wide mutex guards every kernel object, message queue, window, class and timer. Each
// thread has one condition variable (on that mutex) on which only the thread itself waits; whoever
// changes what a thread may be waiting for (an event it waits on, its queue, the result of its send)
// notifies it. Window procedures and timer procedures always run with the mutex released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_pool.h"
#include "platform/win32/win32_thread.h"

namespace vesmor_win32 {

struct ThreadInfo;
struct Window;

// ---- Kernel objects ----------------------------------------------------------------------------------
struct KObject {
    enum class Kind { Event, Thread };
    explicit KObject(Kind k) : kind(k) {}
    virtual ~KObject() = default;
    Kind kind;
    int handleCount = 0;
    // Threads blocked in a wait on this object (alive while listed).
    std::vector<ThreadInfo*, vmem::PoolAllocator<ThreadInfo*>> waiters;
};

struct EventObject : KObject {
    EventObject() : KObject(Kind::Event) {}
    bool manualReset = false;
    bool signalled = false;
    std::string name;  // empty: unnamed
};

struct ThreadObject : KObject {
    ThreadObject() : KObject(Kind::Thread) {}
    std::shared_ptr<ThreadInfo> info;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    SIZE_T stackSize = 0;
    DWORD suspendCount = 0;
    bool launched = false;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
};

// ---- Message queues ----------------------------------------------------------------------------------
struct SentMessage {
    std::shared_ptr<Window> window;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadInfo> sender;
};

struct Timer {
    HWND hwnd = nullptr;  // null: thread timer
    UINT_PTR id = 0;
    DWORD period = 0;     // ms
    uint64_t due = 0;     // monotonic ms of the next expiry
    TIMERPROC proc = nullptr;
};

struct ThreadInfo {
    explicit ThreadInfo(DWORD id) : tid(id) {}
    const DWORD tid;
    std::condition_variable cv;  // waited on by this thread only
    // Counts the wake-ups given to this thread (see Wake); a thread that watches for input before it
    // sleeps looks at it without the registry mutex.
    alignas(64) std::atomic<uint32_t> wakes{0};
    // The thread sleeps on `wakes` itself (a sender waiting for its answer) rather than on cv.
    std::atomic<bool> waitsOnWakes{false};
    // This thread has handled a window message (sent or posted) since its last wait: its next wait
    // watches a short while before sleeping, as a message loop in a burst of worker messages gets
    // the next one within microseconds.
    bool watchBeforeSleep = false;
    // Of those, the last was sent: its sender is blocked until each of its sends is handled, so the
    // watch is the longer one (see WaitLocked).
    bool watchForSender = false;
    bool hasQueue = false;
    bool ended = false;  // the thread has ended (its queue is gone for good)
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sends;  // sent to this thread's windows, not yet handled
    bool quitPending = false;
    int quitCode = 0;
    std::vector<Timer> timers;  // thread timers and the timers of this thread's windows
};

// ---- Windows and classes -----------------------------------------------------------------------------
struct WindowClass {
    std::string name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    bool hasMenuName = false;
    std::string menuName;
    LPCSTR menuNameAtom = nullptr;  // when the menu name was given as a resource number
    int windows = 0;                // live windows of the class
};

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<ThreadInfo> owner;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    HWND parent = nullptr;
    std::vector<BYTE> extra;
    bool destroying = false;  // DestroyWindow has begun
    bool destroyed = false;   // gone: the handle is invalid
};

// ---- The registry ------------------------------------------------------------------------------------
struct Registry {
    std::mutex mutex;
    uintptr_t lastHandle = 0xFFC;  // kernel handles and window handles share one never-reused sequence
    // Nodes from the pools: a request's event is often made on one thread and closed on another, and
    // thousands are closed together when completed requests are purged.
    vmem::PooledHashMap<uintptr_t, std::shared_ptr<KObject>> handles;
    std::unordered_map<std::string, std::shared_ptr<EventObject>> namedEvents;
    std::unordered_map<DWORD, std::shared_ptr<ThreadInfo>> queues;  // threads that have a queue
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    std::unordered_map<std::string, std::shared_ptr<WindowClass>> classesByName;  // lower-case key
    std::unordered_map<ATOM, std::shared_ptr<WindowClass>> classesByAtom;
    unsigned nextAtom = 0xC000;
    UINT_PTR lastThreadTimerId = 0xFF;

    uintptr_t NewHandleValue() { return lastHandle += 4; }
};

// The process-wide registry (never destroyed, so that threads ending late still find it).
Registry& Reg();

// Monotonic milliseconds (CLOCK_MONOTONIC).
uint64_t NowMs();

// The calling thread's record (made on first use). Takes no lock.
ThreadInfo& CurrentThread();
std::shared_ptr<ThreadInfo> CurrentThreadShared();

// Gives the calling thread a message queue if it has none yet. Registry mutex held.
ThreadInfo& EnsureQueueLocked();

// Wakes a thread that waits (or is about to) for something just changed under the registry mutex:
// counts the wake-up for a thread that watches, and notifies its condition variable.
// A sender waiting for its answer waits on the count itself, without the mutex (see SendMessageA).
inline void Wake(ThreadInfo& thread) {
    thread.wakes.fetch_add(1, std::memory_order_seq_cst);
    thread.cv.notify_one();
    if (thread.waitsOnWakes.load(std::memory_order_seq_cst)) thread.wakes.notify_all();
}

// Blocks the calling thread on its condition variable until notified or until deadline (UINT64_MAX:
// no deadline); may return early (every caller looks at what it waits for again). A thread with
// watchBeforeSleep set first watches its wake-up count for a short while with the mutex released.
// Registry mutex held through ul on entry and exit.
void WaitLocked(std::unique_lock<std::mutex>& ul, ThreadInfo& self, uint64_t deadline);

// Handles every message sent to self's windows that waits, calling the procedures with the mutex
// released. Returns true when it handled at least one. Registry mutex held through ul on entry and exit.
bool HandleIncomingSendsLocked(std::unique_lock<std::mutex>& ul, ThreadInfo& self);

// Whether self's queue holds input of the QS_* mask (posted messages, WM_QUIT, due timers).
bool QueueHasInputLocked(const ThreadInfo& self, DWORD wakeMask, uint64_t now);

// The earliest expiry among self's timers (UINT64_MAX when it has none).
uint64_t NextTimerDueLocked(const ThreadInfo& self);

// The end of a thread's queue: drops its posted messages and timers, removes its windows (without
// messages), and completes every send waiting for it with 0. Registry mutex held.
void EndQueueLocked(ThreadInfo& info);

}  // namespace vesmor_win32
