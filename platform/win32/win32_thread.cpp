// Threads, events, waits, critical sections, the clock and the last error, over POSIX threads.
#include "platform/win32/win32_thread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_spin.h"
#include "platform/win32/win32_thread_internal.h"

namespace vesmor_win32 {
namespace {

// How long a thread that has just handled a window message watches for the next before it sleeps
// (a media worker that sends once a playback sends again within some hundred microseconds in a burst).
constexpr std::chrono::microseconds kWatchBeforeSleep{300};
constexpr std::chrono::microseconds kWatchForSender{1000};

// The calling thread's record, made on first use. The thread-local pointer is plain (trivially
// destructible), so it stays readable to the very end of the thread: while the C++ thread-local
// destructors run and, on the main thread, while the static destructors run after them at exit. The
// record is owned through a thread-specific key whose destructor, the last thing a thread runs, ends
// its queue and frees it. A process ends without running the main thread's key destructors, so the
// main thread keeps its record, queue and windows through static destruction.
thread_local std::shared_ptr<ThreadInfo>* t_record = nullptr;

void EndRecord(void* value) {
    auto* record = static_cast<std::shared_ptr<ThreadInfo>*>(value);
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EndQueueLocked(**record);
    }
    if (t_record == record) t_record = nullptr;
    delete record;
}

pthread_key_t RecordKey() {
    static const pthread_key_t key = MakeThreadLastingKey(EndRecord);
    return key;
}

// Makes info the calling thread's record (the thread has none yet).
void AdoptRecord(std::shared_ptr<ThreadInfo> info) {
    auto* record = new std::shared_ptr<ThreadInfo>(std::move(info));
    pthread_setspecific(RecordKey(), record);
    t_record = record;
}

thread_local DWORD t_lastError = 0;

// Thread ids are multiples of 4 as on Windows, and never reused.
std::atomic<DWORD> g_lastThreadId{0x100};
DWORD NewThreadId() { return g_lastThreadId.fetch_add(4) + 4; }

std::shared_ptr<KObject> FindObjectLocked(HANDLE h) {
    auto& handles = Reg().handles;
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    return it == handles.end() ? nullptr : it->second;
}

HANDLE AddHandleLocked(const std::shared_ptr<KObject>& object) {
    uintptr_t value = Reg().NewHandleValue();
    Reg().handles[value] = object;
    ++object->handleCount;
    return reinterpret_cast<HANDLE>(value);
}

void NotifyWaitersLocked(KObject& object) {
    for (ThreadInfo* waiter : object.waiters) Wake(*waiter);
}

bool IsSignalled(const KObject& object) {
    if (object.kind == KObject::Kind::Event) return static_cast<const EventObject&>(object).signalled;
    return static_cast<const ThreadObject&>(object).finished;
}

// What a satisfied wait does to the object: an auto-reset event is reset.
void Consume(KObject& object) {
    if (object.kind != KObject::Kind::Event) return;
    auto& event = static_cast<EventObject&>(object);
    if (!event.manualReset) event.signalled = false;
}

// The host threads of thread objects are joinable: a thread that has ended is joined by the next
// CreateThread and when the module goes, so that none still runs the module's code (its thread-specific
// destructors, its last returns) after the module is unloaded.
struct EndedThreads {
    std::mutex lock;  // taken alone, never with the registry's
    std::vector<pthread_t> ended;
    std::atomic<size_t> running{0};
};
// Made with the first thread and never destroyed (it outlives every thread); none while no thread was made.
std::atomic<bool> g_endedMade{false};
EndedThreads& Ended() {
    static EndedThreads* ended = [] {
        auto* made = new EndedThreads();
        g_endedMade.store(true);
        return made;
    }();
    return *ended;
}

// Joins the threads that have ended since the last time (no lock held).
void ReapEndedThreads() {
    if (!g_endedMade.load()) return;
    std::vector<pthread_t> ended;
    {
        std::lock_guard<std::mutex> guard(Ended().lock);
        ended.swap(Ended().ended);
    }
    for (pthread_t thread : ended) pthread_join(thread, nullptr);
}

void* ThreadMain(void* arg) {
    std::shared_ptr<ThreadObject> object;
    {
        auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(arg);
        object = std::move(*holder);
        delete holder;
    }
    AdoptRecord(object->info);
    DWORD code = object->start(object->parameter);
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        EndQueueLocked(*object->info);
        object->finished = true;
        object->exitCode = code;
        NotifyWaitersLocked(*object);
    }
    {
        std::lock_guard<std::mutex> guard(Ended().lock);
        Ended().ended.push_back(pthread_self());
    }
    Ended().running.fetch_sub(1);
    return nullptr;
}

// Starts the host thread of a thread object. Stack sizes below the system default are raised to it
// (the default is what sanitizer builds need); larger ones are honoured.
bool LaunchLocked(const std::shared_ptr<ThreadObject>& object) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    size_t defaultSize = 0;
    if (object->stackSize != 0 && pthread_attr_getstacksize(&attr, &defaultSize) == 0 &&
        object->stackSize > defaultSize) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = (object->stackSize + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* holder = new std::shared_ptr<ThreadObject>(object);
    pthread_t thread;
    Ended().running.fetch_add(1);
    int rc = pthread_create(&thread, &attr, ThreadMain, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Ended().running.fetch_sub(1);
        delete holder;
        return false;
    }
    object->launched = true;
    return true;
}

// Unregisters the calling thread from the objects of a wait when the wait ends (mutex held).
class WaitRegistration {
public:
    WaitRegistration(std::shared_ptr<KObject>* objects, DWORD count, ThreadInfo* self)
        : objects_(objects), count_(count), self_(self) {
        for (DWORD i = 0; i < count_; ++i) objects_[i]->waiters.push_back(self_);
    }
    ~WaitRegistration() {
        for (DWORD i = 0; i < count_; ++i) {
            auto& waiters = objects_[i]->waiters;
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (*it == self_) {
                    waiters.erase(it);
                    break;
                }
            }
        }
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    std::shared_ptr<KObject>* objects_;
    DWORD count_;
    ThreadInfo* self_;
};

uint64_t DeadlineAfter(DWORD milliseconds) {
    return milliseconds == INFINITE ? UINT64_MAX : NowMs() + milliseconds;
}

DWORD WaitCore(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, DWORD wakeMask,
               bool messages) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count != 0 && handles == nullptr) || (count == 0 && !messages)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const uint64_t deadline = DeadlineAfter(milliseconds);
    std::unique_lock<std::mutex> ul(Reg().mutex);
    ThreadInfo& self = messages ? EnsureQueueLocked() : CurrentThread();
    std::shared_ptr<KObject> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = FindObjectLocked(handles[i]);
        if (!objects[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    WaitRegistration registration(objects, count, &self);
    for (;;) {
        if (self.hasQueue && HandleIncomingSendsLocked(ul, self)) {
            if (messages && (wakeMask & QS_SENDMESSAGE)) return WAIT_OBJECT_0 + count;
            continue;
        }
        const uint64_t now = NowMs();
        const bool input = messages && QueueHasInputLocked(self, wakeMask, now);
        if (waitAll) {
            bool all = true;
            for (DWORD i = 0; i < count && all; ++i) all = IsSignalled(*objects[i]);
            if (all && (!messages || input)) {
                for (DWORD i = 0; i < count; ++i) Consume(*objects[i]);
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (IsSignalled(*objects[i])) {
                    Consume(*objects[i]);
                    return WAIT_OBJECT_0 + i;
                }
            }
            if (input) return WAIT_OBJECT_0 + count;
        }
        if (now >= deadline) return WAIT_TIMEOUT;
        uint64_t wake = deadline;
        if (messages && (wakeMask & QS_TIMER)) wake = std::min(wake, NextTimerDueLocked(self));
        WaitLocked(ul, self, wake);
    }
}

}  // namespace

namespace {

// The keys made here. Their destructors are the module's code, so the keys go with the module: when
// it is unloaded (and at exit), every key is deleted, so that a thread that ends later runs none of
// them. What the threads that are still alive keep under the keys stays theirs (a few small records);
// the unloading thread keeps using its own through the plain thread-local pointers to the end.
struct LastingKeys {
    std::mutex lock;
    std::vector<pthread_key_t> keys;
    ~LastingKeys() {
        // Threads that are ending now (the monitor threads of a connection just shut down) are waited
        // for a moment and joined; one that still works is a host's that goes on without the module.
        const uint64_t until = NowMs() + 200;
        while (g_endedMade.load() && Ended().running.load() > 0 && NowMs() < until) usleep(1000);
        ReapEndedThreads();
        std::lock_guard<std::mutex> guard(lock);
        for (pthread_key_t key : keys) pthread_key_delete(key);
        keys.clear();
    }
};

// Made before every other static of the module and so destroyed after all of them: the keys stay
// usable through the static destruction of the module (at its unload, or at exit).
__attribute__((init_priority(101))) LastingKeys g_lastingKeys;

LastingKeys& Keys() { return g_lastingKeys; }

}  // namespace

pthread_key_t MakeThreadLastingKey(void (*destroy)(void*)) {
    LastingKeys& all = Keys();
    pthread_key_t made;
    if (pthread_key_create(&made, destroy) != 0) std::abort();  // only a handful are ever made
    std::lock_guard<std::mutex> guard(all.lock);
    all.keys.push_back(made);
    return made;
}

Registry& Reg() {
    static Registry* registry = new Registry();
    return *registry;
}

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

ThreadInfo& CurrentThread() {
    if (!t_record) AdoptRecord(std::make_shared<ThreadInfo>(NewThreadId()));
    return **t_record;
}

std::shared_ptr<ThreadInfo> CurrentThreadShared() {
    CurrentThread();
    return *t_record;
}

ThreadInfo& EnsureQueueLocked() {
    ThreadInfo& self = CurrentThread();
    if (!self.hasQueue && !self.ended) {
        self.hasQueue = true;
        Reg().queues[self.tid] = *t_record;
    }
    return self;
}

void WaitLocked(std::unique_lock<std::mutex>& ul, ThreadInfo& self, uint64_t deadline) {
    if (self.watchBeforeSleep) {
        // A sleeping thread takes tens of microseconds to wake on a loaded machine, and whoever sends
        // to it waits that long; one that watches sees the wake-up count move at once.
        self.watchBeforeSleep = false;
        const auto watch = self.watchForSender ? kWatchForSender : kWatchBeforeSleep;
        self.watchForSender = false;
        const uint32_t seen = self.wakes.load(std::memory_order_acquire);
        ul.unlock();
        const auto until = std::chrono::steady_clock::now() + watch;
        for (unsigned spins = 0;; ++spins) {
            if (self.wakes.load(std::memory_order_acquire) != seen) break;
            if ((spins & 15) == 15 && std::chrono::steady_clock::now() >= until) break;
            CpuRelax();
        }
        ul.lock();
        // Back to the caller in either case, which looks at its conditions under the mutex again
        // (something changed while the mutex was free may have been announced before the relock).
        return;
    }
    if (deadline == UINT64_MAX) {
        self.cv.wait(ul);
        return;
    }
    // steady_clock reads CLOCK_MONOTONIC, the clock of NowMs.
    std::chrono::steady_clock::time_point until{std::chrono::milliseconds(deadline)};
    self.cv.wait_until(ul, until);
}

}  // namespace vesmor_win32

using namespace vesmor_win32;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// ---- Threads -----------------------------------------------------------------------------------------
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ReapEndedThreads();
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto object = std::make_shared<ThreadObject>();
    object->info = std::make_shared<ThreadInfo>(NewThreadId());
    object->start = start;
    object->parameter = parameter;
    object->stackSize = stackSize;
    // The queue exists from creation, so that messages can be posted to the thread at once.
    object->info->hasQueue = true;
    Reg().queues[object->info->tid] = object->info;
    if (creationFlags & CREATE_SUSPENDED) {
        object->suspendCount = 1;
    } else if (!LaunchLocked(object)) {
        EndQueueLocked(*object->info);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) *threadId = object->info->tid;
    return AddHandleLocked(object);
}

DWORD ResumeThread(HANDLE thread) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto object = FindObjectLocked(thread);
    if (!object || object->kind != KObject::Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    auto threadObject = std::static_pointer_cast<ThreadObject>(object);
    DWORD previous = threadObject->suspendCount;
    if (previous == 0) return 0;
    if (previous == 1 && !LaunchLocked(threadObject)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return static_cast<DWORD>(-1);
    }
    threadObject->suspendCount = previous - 1;
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto object = FindObjectLocked(thread);
    if (!object || object->kind != KObject::Kind::Thread || exitCode == nullptr) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = static_cast<ThreadObject&>(*object).exitCode;
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto object = FindObjectLocked(thread);
    if (!object || object->kind != KObject::Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<ThreadObject&>(*object).info->tid;
}

DWORD GetCurrentThreadId() { return CurrentThread().tid; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {
std::atomic<BOOL (*)(HANDLE)> g_externalCloser{nullptr};
}  // namespace

HANDLE vesmor_win32::NewExternalHandleValue() {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return reinterpret_cast<HANDLE>(Reg().NewHandleValue());
}

void vesmor_win32::SetExternalCloser(BOOL (*closer)(HANDLE)) { g_externalCloser = closer; }

BOOL CloseHandle(HANDLE handle) {
    std::unique_lock<std::mutex> lock(Reg().mutex);
    auto& handles = Reg().handles;
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles.end()) {
        lock.unlock();
        if (auto closer = g_externalCloser.load(); closer != nullptr && closer(handle)) return TRUE;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::shared_ptr<KObject> object = std::move(it->second);
    handles.erase(it);
    if (--object->handleCount > 0) return TRUE;
    if (object->kind == KObject::Kind::Event) {
        auto& event = static_cast<EventObject&>(*object);
        if (!event.name.empty()) {
            auto named = Reg().namedEvents.find(event.name);
            if (named != Reg().namedEvents.end() && named->second.get() == &event) Reg().namedEvents.erase(named);
        }
    } else {
        // A thread that was never started and can no longer be resumed never runs.
        auto& thread = static_cast<ThreadObject&>(*object);
        if (!thread.launched) EndQueueLocked(*thread.info);
    }
    return TRUE;
}

// ---- Events ------------------------------------------------------------------------------------------
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    const bool named = name != nullptr && name[0] != '\0';
    if (named) {
        auto it = Reg().namedEvents.find(name);
        if (it != Reg().namedEvents.end()) {
            HANDLE handle = AddHandleLocked(it->second);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    auto event = std::allocate_shared<EventObject>(vmem::PoolAllocator<EventObject>());
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    if (named) {
        event->name = name;
        Reg().namedEvents[event->name] = event;
    }
    HANDLE handle = AddHandleLocked(event);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

static BOOL SetEventState(HANDLE handle, bool signalled) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto object = FindObjectLocked(handle);
    if (!object || object->kind != KObject::Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    static_cast<EventObject&>(*object).signalled = signalled;
    if (signalled) NotifyWaitersLocked(*object);
    return TRUE;
}

BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

// ---- Waits -------------------------------------------------------------------------------------------
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitCore(1, &object, false, milliseconds, 0, false);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitCore(count, handles, waitAll != FALSE, milliseconds, 0, false);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    return WaitCore(count, handles, waitAll != FALSE, milliseconds, wakeMask, true);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
    return WaitCore(count, handles, (flags & MWMO_WAITALL) != 0, milliseconds, wakeMask, true);
}

// ---- Critical sections -------------------------------------------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    section->OwningThread = 0;
    section->RecursionCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
    section->OwningThread = GetCurrentThreadId();
    ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (pthread_mutex_trylock(&section->mutex) != 0) return FALSE;
    section->OwningThread = GetCurrentThreadId();
    ++section->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (--section->RecursionCount == 0) section->OwningThread = 0;
    pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }

// ---- Time --------------------------------------------------------------------------------------------
void Sleep(DWORD milliseconds) {
    const uint64_t deadline = DeadlineAfter(milliseconds);
    std::unique_lock<std::mutex> ul(Reg().mutex);
    ThreadInfo& self = CurrentThread();
    for (;;) {
        if (self.hasQueue && HandleIncomingSendsLocked(ul, self)) continue;
        if (milliseconds == 0) {
            ul.unlock();
            sched_yield();
            return;
        }
        if (NowMs() >= deadline) return;
        WaitLocked(ul, self, deadline);
    }
}

DWORD GetTickCount() { return static_cast<DWORD>(NowMs()); }
ULONGLONG GetTickCount64() { return NowMs(); }
