#include "media/Pipe.h"

#include <algorithm>

#include "control/InvisibleWindow.h"
#include "media/SoundIn.h"
#include "media/SoundFile.h"
#include "media/SoundOut.h"
#include "platform/audio/mmsystem.h"
#include "platform/win32/win32_spin.h"

// A deletion handed to the worker thread. It lives on the stack of the thread that waits for it; the
// one that takes it off the pending list (the worker, or the waiter once the worker has ended) runs it.
struct CPipe::DestroyRequest {
    CSoundOut* player = nullptr;
    CSoundIn* recorder = nullptr;
    HANDLE done = nullptr;
};

namespace {

// The pending deletions of every pipe: a message naming one that is not pending is ignored.
std::mutex g_pendingLock;
std::vector<const void*> g_pending;

void AddPending(const void* request) {
    std::lock_guard<std::mutex> guard(g_pendingLock);
    g_pending.push_back(request);
}

// The player this thread is deleting after its close (DestroyOutput): it is off both lists already, so
// its destructor's RemoveOutput has nothing to do and does not take the lists' lock again.
thread_local const CSoundOut* t_deletingClosed = nullptr;

bool TakePending(const void* request) {
    std::lock_guard<std::mutex> guard(g_pendingLock);
    auto it = std::find(g_pending.begin(), g_pending.end(), request);
    if (it == g_pending.end()) return false;
    g_pending.erase(it);
    return true;
}

}  // namespace

CPipe::CPipe() {
    // A named event other processes of the system look for; no handle to it is kept.
    HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "RIVERI_PCM_FORMAT");
    if (named) CloseHandle(named);
    m_running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_threadStart = new ThreadStart{this, m_shared};
    m_thread = CreateThread(nullptr, 0, &CPipe::ThreadProc, m_threadStart, CREATE_SUSPENDED, &m_threadId);
    if (!m_thread) {
        delete m_threadStart;
        m_threadStart = nullptr;
    }
}

CPipe::~CPipe() {
    Shutdown();
    // The pool's threads end before anything they may touch (the relays) goes.
    m_lanes.reset();
    // A thread that never ran never will once its handle is closed; its start record stays here.
    if (m_thread) CloseHandle(m_thread);
    m_thread = nullptr;
    if (!m_started) delete m_threadStart;
    m_threadStart = nullptr;
    if (m_running) CloseHandle(m_running);
    m_running = nullptr;
}

void CPipe::Start(HWND window, InvisibleWindowSink* sink, bool directCall) {
    if (m_shared->stop.load() || !m_thread) return;
    // Every initialisation of the control brings a new hidden window: notifications go to the newest.
    m_targetWindow = window;
    m_targetSink = sink;
    m_directCall = directCall;
    if (m_started) return;
    m_started = true;
    ResumeThread(m_thread);
}

void CPipe::Shutdown() {
    m_shared->stop.store(1);
    // Lanes waiting for a relayed notification get 0 now, as every notification from now on does.
    AbandonRelays();
    if (!m_thread || !m_started || OnWorkerThread()) return;
    if (m_waited.exchange(true)) return;  // the two periods are waited once
    PostThreadMessageA(m_threadId, WM_QUIT, 0, 0);
    if (WaitForSingleObject(m_thread, kQuitWaitMs) != WAIT_TIMEOUT) return;
    PostThreadMessageA(m_threadId, WM_QUIT, 0, 0);
    // Never terminated forcibly; a thread still busy after the second period ends by itself on the
    // shared stop flag.
    WaitForSingleObject(m_thread, kQuitWaitMs);
}

DWORD WINAPI CPipe::ThreadProc(LPVOID param) {
    auto* start = static_cast<ThreadStart*>(param);
    CPipe* pipe = start->pipe;
    std::shared_ptr<Shared> shared = std::move(start->shared);
    delete start;
    return pipe->Run(shared);
}

bool CPipe::WaitUntilRunning(DWORD milliseconds) {
    if (!m_started || !m_thread || !m_running) return false;
    return WaitForSingleObject(m_running, milliseconds) == WAIT_OBJECT_0;
}

DWORD CPipe::Run(const std::shared_ptr<Shared>& shared) {
    // The pipe may be gone once the stop flag is set: from then on only the shared record is read.
    UINT_PTR tick = ::SetTimer(nullptr, 0, kTickMs, nullptr);
    if (!shared->stop.load()) {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        if (m_running) SetEvent(m_running);
        // The queue is served in arrival order, taking what has queued up in one go: the devices' notes
        // of thousands of streams come here.
        MSG batch[kBatch];
        for (bool quit = false; !quit;) {
            const int n = GetMessagesBatch(batch, kBatch);
            if (n == -1) continue;
            if (n == 0) break;
            const DWORD now = GetTickCount();
            for (int i = 0; i < n && !shared->stop.load(); ++i) {
                const UINT m = batch[i].message;
                if (m != MM_WOM_DONE && m != MM_WOM_CLOSE && m != MM_WIM_DATA && m != MM_WIM_CLOSE) continue;
                const DWORD lag = now - batch[i].time;
                if (lag > m_lagLongestMs.load(std::memory_order_relaxed)) m_lagLongestMs.store(lag, std::memory_order_relaxed);
                if (lag > 20) m_lagOver20Ms.fetch_add(1, std::memory_order_relaxed);
            }
            for (int i = 0; i < n && !quit; ++i) {
                // Lane work gathered from the devices' blocks is handed on before anything else is
                // handled, as if it had been handed on at once.
                if (batch[i].message != MM_WIM_DATA && batch[i].message != MM_WOM_DONE) WakeLanes();
                if (!HandleMessage(&batch[i])) {
                    TranslateMessage(&batch[i]);
                    DispatchMessageA(&batch[i]);
                }
                quit = shared->stop.load() != 0;
            }
            if (!quit) WakeLanes();
        }
    }
    if (tick) ::KillTimer(nullptr, tick);
    return 0;
}

bool CPipe::ThreadRunning() {
    return m_started && m_thread && WaitForSingleObject(m_thread, 0) == WAIT_TIMEOUT;
}

// ---------------------------------------------------------------------------------------------
// The lists.

template <class T>
bool CPipe::StreamIndex<T>::Add(T* stream, bool deviceOpen) {
    const WPARAM held = reinterpret_cast<WPARAM>(stream->GetDeviceHandle());
    const WPARAM device = deviceOpen ? held : 0;
    auto known = m_streams.find(stream);
    const bool added = known == m_streams.end();
    if (!added) {
        // Registered again as it opens anew: indexed by the handle it gets now, no longer by its last one.
        const WPARAM indexed = known->second;
        if (!indexed || indexed == device) return false;
        m_byDevice.erase(indexed);
        known->second = 0;
    } else {
        known = m_streams.emplace(stream, 0).first;
    }
    if (device && m_byDevice.emplace(device, stream).second) {
        known->second = device;
    } else {
        m_pending.emplace_back(stream, deviceOpen ? 0 : held);
    }
    return added;
}

template <class T>
bool CPipe::StreamIndex<T>::Remove(T* stream) {
    auto it = m_streams.find(stream);
    if (it == m_streams.end()) return false;
    if (it->second) {
        m_byDevice.erase(it->second);
    } else {
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [stream](const std::pair<T*, WPARAM>& p) { return p.first == stream; }),
                        m_pending.end());
    }
    m_streams.erase(it);
    return true;
}

template <class T>
void CPipe::StreamIndex<T>::IndexPending() {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        T* stream = it->first;
        const WPARAM device = reinterpret_cast<WPARAM>(stream->GetDeviceHandle());
        // Not open yet (no handle, or still the one it gives up): looked at again at the next miss.
        if (!device || device == it->second || !m_byDevice.emplace(device, stream).second) {
            ++it;
            continue;
        }
        m_streams[stream] = device;
        it = m_pending.erase(it);
    }
}

// Device handles are never reused, so the stream indexed by the handle is the one, as long as it still
// holds that handle.
template <class T>
T* CPipe::StreamIndex<T>::Find(WPARAM device) {
    auto it = m_byDevice.find(device);
    if (it == m_byDevice.end() && !m_pending.empty()) {
        IndexPending();
        it = m_byDevice.find(device);
    }
    if (it == m_byDevice.end()) return nullptr;
    T* stream = it->second;
    return reinterpret_cast<WPARAM>(stream->GetDeviceHandle()) == device ? stream : nullptr;
}

template <class T>
T* CPipe::StreamIndex<T>::Take(WPARAM device) {
    T* stream = Find(device);
    if (stream) Remove(stream);
    return stream;
}

void CPipe::AddOutput(CSoundOut* player) {
    if (!player) return;
    WatchedLockGuard guard(m_listLock);
    m_closedOutputs.erase(player);
    m_outputs.Add(player, player->IsDeviceOpen());
}

void CPipe::AddInput(CSoundIn* recorder) {
    if (!recorder) return;
    WatchedLockGuard guard(m_listLock);
    // A data callback's owner expects its blocks on this thread.
    if (m_inputs.Add(recorder, true) && !recorder->GetDataCallback() && !recorder->PipeLane())
        recorder->PipeLane() = m_lanes->NewLane();
}

bool CPipe::RemoveOutput(CSoundOut* player) {
    if (player && player == t_deletingClosed) return false;
    WatchedLockGuard guard(m_listLock);
    m_closedOutputs.erase(player);
    return m_outputs.Remove(player);
}

bool CPipe::RemoveInput(CSoundIn* recorder) {
    WatchedLockGuard guard(m_listLock);
    return m_inputs.Remove(recorder);
}

bool CPipe::HasOutput(CSoundOut* player) {
    WatchedLockGuard guard(m_listLock);
    return m_outputs.Has(player);
}

bool CPipe::HasInput(CSoundIn* recorder) {
    WatchedLockGuard guard(m_listLock);
    return m_inputs.Has(recorder);
}

size_t CPipe::OutputCount() {
    WatchedLockGuard guard(m_listLock);
    return m_outputs.Size();
}

size_t CPipe::InputCount() {
    WatchedLockGuard guard(m_listLock);
    return m_inputs.Size();
}

CSoundOut* CPipe::FindOutputByDevice(WPARAM device) {
    WatchedLockGuard guard(m_listLock);
    return m_outputs.Find(device);
}

CSoundOut* CPipe::TakeOutputByDevice(WPARAM device) {
    WatchedLockGuard guard(m_listLock);
    return m_outputs.Take(device);
}

CSoundIn* CPipe::FindInputByDevice(WPARAM device, std::shared_ptr<CWorkLanes::Lane>* lane) {
    WatchedLockGuard guard(m_listLock);
    CSoundIn* recorder = m_inputs.Find(device);
    if (recorder) *lane = LaneOfLocked(recorder);
    return recorder;
}

CSoundIn* CPipe::TakeInputByDevice(WPARAM device) {
    WatchedLockGuard guard(m_listLock);
    return m_inputs.Take(device);
}

// ---------------------------------------------------------------------------------------------
// The lanes.

std::shared_ptr<CWorkLanes::Lane> CPipe::LaneOfLocked(CSoundIn* recorder) { return recorder->PipeLane(); }

void CPipe::RunForRecorder(CSoundIn* recorder, std::function<void()> work) {
    std::shared_ptr<CWorkLanes::Lane> lane;
    {
        WatchedLockGuard guard(m_listLock);
        lane = LaneOfLocked(recorder);
    }
    RunOnLane(std::move(lane), std::move(work));
}

void CPipe::RunOnLane(std::shared_ptr<CWorkLanes::Lane> lane, std::function<void()> work) {
    if (!lane) {
        work();
        return;
    }
    // This thread hands its work on once for a batch of messages rather than once a block.
    if (OnWorkerThread()) {
        m_laneWork.push_back(CWorkLanes::Handoff{std::move(lane), std::move(work)});
        return;
    }
    m_lanes->Post(lane, std::move(work));
}

void CPipe::WakeLanes() {
    if (!m_laneWork.empty()) m_lanes->PostAll(m_laneWork);
}

void CPipe::StopOnLane(CSoundIn* recorder, bool atTimeLimit) {
    recorder->SetStopHandedOn();
    if (atTimeLimit) {
        RunForRecorder(recorder, [recorder] { recorder->StopAtTimeLimit(); });
    } else {
        RunForRecorder(recorder, [recorder] { recorder->Stop(); });
    }
}

void CPipe::RetireLane(CSoundIn* recorder) {
    // What this thread gathered for the lane runs before the lane ends.
    if (OnWorkerThread()) WakeLanes();
    std::shared_ptr<CWorkLanes::Lane> lane;
    {
        WatchedLockGuard guard(m_listLock);
        lane = std::move(recorder->PipeLane());  // leaves the recorder without one
    }
    if (!lane) return;
    // A lane task may be waiting for this thread to deliver a notification it raised.
    if (OnWorkerThread()) {
        m_lanes->Retire(lane, [this] { RunRelays(); });
    } else {
        m_lanes->Retire(lane, nullptr);
    }
}

void CPipe::WaitLanesIdle() {
    if (OnWorkerThread()) WakeLanes();
    m_lanes->WaitIdle();
}

namespace {
struct MonitorBlock {
    CSoundOut* player;
    CBuffer block;
};
}  // namespace

void CPipe::PostMonitorBlock(CSoundOut* player, CBuffer* block) {
    if (!player || !block || !block->data) return;
    auto* record = new MonitorBlock{player, CBuffer(nullptr, 0)};
    std::swap(record->block.data, block->data);
    std::swap(record->block.length, block->length);
    std::swap(record->block.capacity, block->capacity);
    std::swap(record->block.owns, block->owns);
    if (!PostThreadMessageA(m_threadId, WM_PIPE_MONITOR, 1, reinterpret_cast<LPARAM>(record))) delete record;
}

void CPipe::OnMonitorBlock(LPARAM lParam) {
    std::unique_ptr<MonitorBlock> record(reinterpret_cast<MonitorBlock*>(lParam));
    // Only a player that is still registered has its device open.
    if (record && HasOutput(record->player)) record->player->WriteBlock(&record->block);
}

LRESULT CPipe::RelayNotify(UINT message, WPARAM wParam, LPARAM lParam, bool send) {
    Relay own{message, wParam, lParam, send};
    Relay* relay = send ? &own : new Relay(own);
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m_relayLock);
        if (m_shared->stop.load()) {
            if (!send) delete relay;
            return 0;
        }
        first = m_relays.empty();
        m_relays.push_back(relay);
    }
    // The worker takes every relay queued at once: only the first of a run needs to tell it. It may be
    // waiting for a lane to retire: it delivers relays while it waits.
    if (first) {
        PostThreadMessageA(m_threadId, WM_PIPE_RELAY, 1, 0);
        m_lanes->Wake();
    }
    if (!send) return TRUE;
    std::unique_lock<std::mutex> guard(m_relayLock);
    m_relayDone.wait(guard, [&] { return own.done; });
    return own.result;
}

void CPipe::RunRelays() {
    std::deque<Relay*> relays;
    {
        std::lock_guard<std::mutex> guard(m_relayLock);
        relays.swap(m_relays);
    }
    if (relays.empty()) return;
    InvisibleWindowSink* sink = m_targetSink.load();
    for (Relay* relay : relays) {
        const LRESULT result =
            sink && !m_shared->stop.load() ? sink->OnWindowMessage(nullptr, relay->message, relay->wParam, relay->lParam) : 0;
        if (!relay->wait) {
            delete relay;
            continue;
        }
        std::lock_guard<std::mutex> guard(m_relayLock);
        relay->result = result;
        relay->done = true;
    }
    m_relayDone.notify_all();
}

void CPipe::AbandonRelays() {
    std::deque<Relay*> relays;
    {
        std::lock_guard<std::mutex> guard(m_relayLock);
        relays.swap(m_relays);
        for (Relay* relay : relays)
            if (relay->wait) relay->done = true;
    }
    for (Relay* relay : relays)
        if (!relay->wait) delete relay;
    m_relayDone.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Requests from other threads.

void CPipe::StopInput(CSoundIn* recorder) {
    PostThreadMessageA(m_threadId, WM_PIPE_STOPINPUT, reinterpret_cast<WPARAM>(recorder), 0);
}

void CPipe::StopOutput(CSoundOut* player) {
    PostThreadMessageA(m_threadId, WM_PIPE_STOPOUTPUT, reinterpret_cast<WPARAM>(player), 0);
}

void CPipe::DestroyOutput(CSoundOut* player) {
    if (!player) return;
    bool closed = false;
    {
        WatchedLockGuard guard(m_listLock);
        closed = m_closedOutputs.erase(player) != 0;
    }
    if (closed) {
        t_deletingClosed = player;
        delete player;
        t_deletingClosed = nullptr;
        return;
    }
    Destroy(player, nullptr);
}

void CPipe::DestroyInput(CSoundIn* recorder) {
    if (recorder) Destroy(nullptr, recorder);
}

void CPipe::Destroy(CSoundOut* player, CSoundIn* recorder) {
    auto destroyNow = [&] {
        if (player) {
            RemoveOutput(player);
            delete player;
        }
        if (recorder) {
            RemoveInput(recorder);
            delete recorder;
        }
    };
    if (OnWorkerThread() || !ThreadRunning()) {
        destroyNow();
        return;
    }
    DestroyRequest request;
    request.player = player;
    request.recorder = recorder;
    request.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!request.done) {
        // Without an event to wait on, the deletion can only wait for the thread to be done.
        destroyNow();
        return;
    }
    AddPending(&request);
    if (!PostThreadMessageA(m_threadId, WM_PIPE_DESTROY, reinterpret_cast<WPARAM>(&request), 0)) {
        // The thread's queue is gone: the thread no longer runs.
        TakePending(&request);
        destroyNow();
        CloseHandle(request.done);
        return;
    }
    HANDLE handles[2] = {request.done, m_thread};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    // The thread ended before it got to the request: nobody else can run it now.
    if (TakePending(&request)) destroyNow();
    CloseHandle(request.done);
}

void CPipe::RunDestroy(DestroyRequest* request, CPipe* pipe) {
    if (!TakePending(request)) return;
    if (request->player) {
        pipe->RemoveOutput(request->player);
        delete request->player;
    }
    if (request->recorder) {
        pipe->RemoveInput(request->recorder);
        delete request->recorder;
    }
    SetEvent(request->done);
}

// ---------------------------------------------------------------------------------------------
// Notifications.

LRESULT CPipe::Notify(UINT message, WPARAM wParam, LPARAM lParam, BOOL send) {
    if (m_shared->stop.load()) return 0;
    // What the host does with the notification may take its time: the lanes do not wait for it.
    if (OnWorkerThread()) WakeLanes();
    if (m_directCall) {
        // The dispatcher runs on this pipe's thread, whatever thread did the work.
        if (CWorkLanes::OnPoolThread()) return RelayNotify(message, wParam, lParam, send != FALSE);
        InvisibleWindowSink* sink = m_targetSink.load();
        return sink ? sink->OnWindowMessage(nullptr, message, wParam, lParam) : 0;
    }
    // A null window would post to the calling thread's own queue.
    HWND window = m_targetWindow.load();
    if (!window) return 0;
    // A player's source running dry asks nothing back of the call (it lets go of the clip it played and
    // never gives the player a new source): it goes as a sent message, handled ahead of the posted ones
    // as before, but the player's thread does not wait for the window's thread. Waiting once a playback,
    // the media worker fell behind on every other player while thousands of playbacks ended together and
    // the host's thread was busy or descheduled.
    if (send && message == WM_VESMOR_PLAY_EXHAUSTED) return SendNotifyMessageA(window, message, wParam, lParam);
    if (send) return SendMessageA(window, message, wParam, lParam);
    return PostMessageA(window, message, wParam, lParam);
}

void CPipe::OnPlaybackClosed(CSoundOut* player) {
    if (!player) return;
    IMyIUnknown* owner = player->GetOwner();
    player->OnClosed();
    // This thread is done with the player: its deletion may run on whichever thread handles the close.
    {
        WatchedLockGuard guard(m_listLock);
        if (!m_outputs.Has(player)) m_closedOutputs.emplace(player, true);
    }
    // The dispatcher may delete the player from here on.
    // The message names the player that closed, so that the call ends that one and not a newer one.
    Notify(WM_VESMOR_PLAYBACK_CLOSED, reinterpret_cast<WPARAM>(owner), reinterpret_cast<LPARAM>(player), FALSE);
}

// ---------------------------------------------------------------------------------------------
// Soft timers.

LONG CPipe::SetTimer(LONG id, DWORD milliseconds) {
    if (milliseconds < kTickMs) return 0;
    std::lock_guard<std::mutex> guard(m_timerLock);
    const DWORD ticks = milliseconds / kTickMs;
    // A running (or killed, not yet removed) timer of the id restarts with the new period.
    m_timers[id] = SoftTimer{ticks, static_cast<LONG>(ticks)};
    return id;
}

bool CPipe::ResetTimer(LONG id, DWORD milliseconds) {
    std::lock_guard<std::mutex> guard(m_timerLock);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    if (milliseconds != 0) it->second.period = milliseconds / kTickMs;
    it->second.countdown = static_cast<LONG>(it->second.period);
    return true;
}

bool CPipe::KillTimer(LONG id) {
    std::lock_guard<std::mutex> guard(m_timerLock);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    it->second.countdown = kKilled;
    return true;
}

void CPipe::Tick() {
    std::vector<LONG> due;
    {
        std::lock_guard<std::mutex> guard(m_timerLock);
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (it->second.countdown == kKilled) {
                it = m_timers.erase(it);
                continue;
            }
            if (--it->second.countdown < 1) {
                it->second.countdown = static_cast<LONG>(it->second.period);
                due.push_back(it->first);
            }
            ++it;
        }
    }
    for (LONG id : due) Notify(WM_TIMER, static_cast<WPARAM>(static_cast<ULONG>(id)), 0, FALSE);
}

// ---------------------------------------------------------------------------------------------
// The worker thread's messages.

void CPipe::OnOutputDone(WPARAM device, LPARAM lParam) {
    CSoundOut* player = FindOutputByDevice(device);
    WAVEHDR* header = reinterpret_cast<WAVEHDR*>(lParam);
    // Only a header that a registered player wrote to this device is read.
    if (!player || !header || !player->OwnsHeader(header)) return;
    if (reinterpret_cast<CSoundOut*>(header->dwUser) != player) return;
    if (player->GetPlayState() == PLAYER_STATE_STARTED) {
        player->SetState(PLAYER_STATE_PLAYING);
        Notify(WM_VESMOR_PLAYBACK_STARTED, reinterpret_cast<WPARAM>(player->GetOwner()), 0, FALSE);
    }
    player->OnBlockDone(header);
}

void CPipe::OnOutputClose(WPARAM device) {
    // Off the list first: the dispatcher may delete the player, and a new one may take its address.
    CSoundOut* player = TakeOutputByDevice(device);
    if (player) OnPlaybackClosed(player);
}

void CPipe::OnInputData(WPARAM device, LPARAM lParam) {
    std::shared_ptr<CWorkLanes::Lane> lane;
    CSoundIn* recorder = FindInputByDevice(device, &lane);
    WAVEHDR* header = reinterpret_cast<WAVEHDR*>(lParam);
    // A stopped recorder clears the user field of its headers: blocks returned by its reset are ignored.
    if (!recorder || !header || !recorder->OwnsLiveHeader(header)) return;
    // Its stop is on the way: what comes back now is the stop's to take.
    if (recorder->IsStopHandedOn()) return;
    if (recorder->ReachesTimeLimit(header->dwBytesRecorded)) {
        Notify(WM_VESMOR_RECORD_TIMEOUT, reinterpret_cast<WPARAM>(recorder->GetOwner()), 0, FALSE);
        StopOnLane(recorder, true);
        return;
    }
    RunOnLane(std::move(lane), [recorder, header] { recorder->OnBlockDone(header); });
}

void CPipe::OnInputClose(WPARAM device) {
    CSoundIn* recorder = TakeInputByDevice(device);
    if (!recorder) return;
    IMyIUnknown* owner = recorder->GetOwner();
    // The end of data reaches the callback before the dispatcher, which may delete the recorder, hears of it.
    if (DataCallback callback = recorder->GetDataCallback()) callback(recorder, recorder->GetCallbackUser(), nullptr);
    // The message names the recorder, so that the call ends its own recording only.
    Notify(WM_VESMOR_RECORD_CLOSED, reinterpret_cast<WPARAM>(owner), reinterpret_cast<LPARAM>(recorder), FALSE);
}

BOOL CPipe::HandleMessage(MSG* msg) {
    if (!msg) return TRUE;
    if (msg->message != WM_TIMER && msg->wParam == 0) return TRUE;
    switch (msg->message) {
    case WM_TIMER:
        Tick();
        break;
    case MM_WOM_DONE:
        OnOutputDone(msg->wParam, msg->lParam);
        break;
    case MM_WOM_CLOSE:
        OnOutputClose(msg->wParam);
        break;
    case MM_WIM_DATA:
        OnInputData(msg->wParam, msg->lParam);
        break;
    case MM_WIM_CLOSE:
        OnInputClose(msg->wParam);
        break;
    case WM_PIPE_STOPINPUT: {
        CSoundIn* recorder = reinterpret_cast<CSoundIn*>(msg->wParam);
        if (HasInput(recorder)) StopOnLane(recorder, false);
        break;
    }
    case WM_PIPE_STOPOUTPUT: {
        CSoundOut* player = reinterpret_cast<CSoundOut*>(msg->wParam);
        if (HasOutput(player)) player->Stop();
        break;
    }
    case WM_PIPE_RELAY:
        RunRelays();
        break;
    case WM_PIPE_MONITOR:
        OnMonitorBlock(msg->lParam);
        break;
    case WM_PIPE_DESTROY:
        RunDestroy(reinterpret_cast<DestroyRequest*>(msg->wParam), this);
        break;
    default:  // MM_WOM_OPEN, MM_WIM_OPEN and everything else
        break;
    }
    return TRUE;
}
