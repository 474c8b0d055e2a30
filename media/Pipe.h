// The media worker thread of a control: target of every wave device's callbacks, the soft-timer service
// and the one path by which media objects notify the control.
//
// Players and recorders are registered here before their device starts and stay registered until their
// device has closed. The lists do not own them, but nothing deletes a registered stream from under this
// thread: DestroyOutput / DestroyInput run the deletion on the worker thread (or directly when the
// thread is not running), after taking the stream off its list. Device messages are matched to a stream
// by its device handle through an index kept as streams register and leave (constant time however many
// streams run), and a buffer header is read only when that stream says it is one of its own.
//
// A recorder's per-block work (the conversion, the detectors, the file) and its stop run on a lane of
// the pipe's work pool (WorkLanes.h), so that many recordings use many cores; each recorder's blocks
// run in their order and its stop after them. This thread still sees every device message first (the
// time limit, the close) and still sends every notification the host sees in cross-thread mode: a
// notification raised on a lane is relayed to this thread (a sent one waits for its result), and the
// close that ends a recording is posted by the lane after its last block, so the host hears of the
// end after everything the recording detected. Recorders with a data callback keep their work on
// this thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "media/WorkLanes.h"

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_pool.h"
#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"

class InvisibleWindowSink;
class CBuffer;
class CSoundOut;
class CSoundIn;

// Thread messages of the worker thread itself.
#define WM_PIPE_MONITOR (WM_USER + 7)      // 1031, lParam = a block for a recorder's monitor output
#define WM_PIPE_DESTROY (WM_USER + 8)      // 1032, wParam = the destroy request (DestroyOutput / DestroyInput)
#define WM_PIPE_RELAY (WM_USER + 9)        // 1033, wParam 1: notifications raised on a lane are waiting
#define WM_PIPE_STOPINPUT (WM_USER + 10)   // 1034, wParam = recorder
#define WM_PIPE_STOPOUTPUT (WM_USER + 11)  // 1035, wParam = player

// Private messages to the control's dispatcher.
#define WM_VESMOR_PLAYBACK_CLOSED (WM_USER + 12)    // 1036
#define WM_VESMOR_RECORD_CLOSED (WM_USER + 13)      // 1037
#define WM_VESMOR_RECORD_TIMEOUT (WM_USER + 14)     // 1038
#define WM_VESMOR_PLAYBACK_STARTED (WM_USER + 15)   // 1039
#define WM_VESMOR_RECORD_BLOCK (WM_USER + 17)       // 1041
#define WM_VESMOR_PLAY_CONSUMED (WM_USER + 19)      // 1043
#define WM_VESMOR_PASSTHROUGH (WM_USER + 20)        // 1044
#define WM_VESMOR_RECORD_DATA (WM_USER + 21)        // 1045
#define WM_VESMOR_TTY_CHAR (WM_USER + 22)           // 1046
#define WM_VESMOR_TONE_REPORT (WM_USER + 23)        // 1047
#define WM_VESMOR_FREQUENCY_DATA (WM_USER + 24)     // 1048
#define WM_VESMOR_TTS_STATE (WM_USER + 25)          // 1049
#define WM_VESMOR_SR_STREAM_END (WM_USER + 26)      // 1050
#define WM_VESMOR_TONE_MONITOR (WM_USER + 27)       // 1051
#define WM_VESMOR_SOFT_DTMF (WM_USER + 28)          // 1052
#define WM_VESMOR_END_CALL (WM_USER + 29)           // 1053
#define WM_VESMOR_SOFT_MF (WM_USER + 30)            // 1054
#define WM_VESMOR_PLAY_EXHAUSTED (WM_USER + 31)     // 1055

class CPipe {
public:
    struct SoftTimer {
        DWORD period;    // in ticks of 500 ms
        LONG countdown;  // ticks left; kKilled marks a killed timer
    };
    static constexpr LONG kKilled = -100;
    static constexpr DWORD kTickMs = 500;
    static constexpr DWORD kQuitWaitMs = 1000;
    static constexpr int kBatch = 256;  // messages taken from the queue at once

    // The worker thread is created suspended.
    CPipe();
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;
    // Shutdown, then the timers and both lists are freed (the streams in them are not deleted).
    virtual ~CPipe();

    // Stores the notification target (the hidden window, or the sink in cross-thread mode) and lets the
    // thread run. Only the first call after construction starts the thread; none once shut down.
    void Start(HWND window, InvisibleWindowSink* sink, bool directCall);
    // Sets the stop flag (from now on Notify refuses), asks the thread to quit and waits for it to end:
    // up to kQuitWaitMs, then once more after a second quit request, then it goes on. A thread that is
    // still inside a handler by then finds the stop flag (which it shares with the pipe and which
    // outlives it) when the handler returns and ends without touching the pipe again. A thread that never
    // ran is not waited for. Idempotent. A class derived from this one calls it from its own destructor
    // so that the thread never runs into a half-destroyed object.
    void Shutdown();

    // Waits at most the given time until the started thread has its message queue (notifications and
    // stop requests posted to it from then on are never lost); true when it has.
    bool WaitUntilRunning(DWORD milliseconds);

    DWORD GetThreadId() const { return m_threadId; }
    bool IsStarted() const { return m_started; }
    bool IsStopping() const { return m_shared->stop.load() != 0; }
    // Cross-thread mode: notifications run the dispatcher on the calling thread (on the worker thread
    // for those raised on a lane).
    bool IsDirectCall() const { return m_directCall; }

    // Registration (a stream already in the list is not added twice). A recorder without a data
    // callback gets its lane.
    void AddOutput(CSoundOut* player);
    void AddInput(CSoundIn* recorder);
    // Takes the stream off its list; false when it was not in it.
    bool RemoveOutput(CSoundOut* player);
    bool RemoveInput(CSoundIn* recorder);
    bool HasOutput(CSoundOut* player);
    bool HasInput(CSoundIn* recorder);
    size_t OutputCount();
    size_t InputCount();

    // Stop requests, run on the worker thread (1034 / 1035); a stream not in its list is left alone.
    void StopInput(CSoundIn* recorder);
    void StopOutput(CSoundOut* player);

    // Deletes a player / recorder without ever racing the worker thread: on the worker thread (or when
    // it is not running) at once, otherwise the deletion runs there and the caller waits for it (while
    // waiting it handles the messages sent to its own windows). The stream leaves its list first.
    // A player whose close this thread has notified (1036) is deleted at once on any thread: the worker
    // is done with it, so the window's thread does not wait for the worker's queue once a playback.
    void DestroyOutput(CSoundOut* player);
    void DestroyInput(CSoundIn* recorder);

    // Returns once the recorder's lane has run its last task (the recorder runs no lane work after
    // it); on the worker thread, relayed notifications are delivered meanwhile. Idempotent.
    void RetireLane(CSoundIn* recorder);
    // Returns once every lane task posted before has run (tests, and a caller that must see it done).
    void WaitLanesIdle();
    // A block for a recorder's monitor output, written on the worker thread (the player is there).
    // Takes the block's data.
    void PostMonitorBlock(CSoundOut* player, CBuffer* block);

    // One private message to the control: a direct call in cross-thread mode, else a send or a post.
    // 0 once stopping, and 0 in window mode without a window.
    LRESULT Notify(UINT message, WPARAM wParam, LPARAM lParam, BOOL send);

    // How late this thread has taken the devices' messages off its queue so far (for a benchmark's
    // report): the longest time one waited there, and how many waited more than 20 ms.
    struct QueueLag {
        DWORD longestMs = 0;
        unsigned long long over20Ms = 0;
    };
    QueueLag GetQueueLag() const { return QueueLag{m_lagLongestMs.load(), m_lagOver20Ms.load()}; }

    // Soft timers in 500 ms ticks.
    LONG SetTimer(LONG id, DWORD milliseconds);
    bool ResetTimer(LONG id, DWORD milliseconds);
    bool KillTimer(LONG id);

    // State 0, the data callback with a null block, then 1036 (wParam = the player's owner) posted.
    virtual void OnPlaybackClosed(CSoundOut* player);
    // Nonzero when the message was consumed (always, on this thread).
    virtual BOOL HandleMessage(MSG* msg);

protected:
    // One tick of the soft timers: expired ids are notified as WM_TIMER (posted) after the lock is left.
    void Tick();

private:
    struct DestroyRequest;
    // What the worker thread and the pipe share: it lives as long as either of them.
    struct Shared {
        std::atomic<LONG> stop{0};
    };
    struct ThreadStart {
        CPipe* pipe;
        std::shared_ptr<Shared> shared;
    };

    static DWORD WINAPI ThreadProc(LPVOID param);
    DWORD Run(const std::shared_ptr<Shared>& shared);
    bool OnWorkerThread() const { return GetCurrentThreadId() == m_threadId; }
    // True while the thread runs (started and not ended).
    bool ThreadRunning();
    void Destroy(CSoundOut* player, CSoundIn* recorder);
    static void RunDestroy(DestroyRequest* request, CPipe* pipe);

    // A list of registered streams with its index by device handle. A stream that registers before its
    // device is open (a player, also one that opens anew: the handle it holds is its last device's) is
    // indexed the first time a look-up misses once it holds another handle (only such streams are walked
    // then).
    template <class T>
    class StreamIndex {
    public:
        // deviceOpen: the stream's device is open, so the handle it holds is the one its messages carry.
        bool Add(T* stream, bool deviceOpen);
        bool Remove(T* stream);
        bool Has(T* stream) const { return m_streams.count(stream) != 0; }
        size_t Size() const { return m_streams.size(); }
        T* Find(WPARAM device);
        T* Take(WPARAM device);

    private:
        void IndexPending();
        // Nodes from the pools: a stream is added on the host's thread and taken off on the worker.
        vmem::PooledHashMap<T*, WPARAM> m_streams;  // the handle it is indexed by (0: not yet)
        vmem::PooledHashMap<WPARAM, T*> m_byDevice;
        std::vector<std::pair<T*, WPARAM>> m_pending;  // registered, not indexed yet; the handle it gives up
    };

    struct Relay {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool wait;  // a sent notification: the lane waits for the result
        bool done = false;
        LRESULT result = 0;
    };
    // Raised on a lane in cross-thread mode: handed to the worker thread.
    LRESULT RelayNotify(UINT message, WPARAM wParam, LPARAM lParam, bool send);
    // Worker thread: delivers the relayed notifications, in the order raised.
    void RunRelays();
    // Every waiting lane gets 0 (stopping).
    void AbandonRelays();
    // The recorder's work runs on its lane when it has one, else here; work for a lane that has been
    // retired, or while the lanes end, is dropped (the recorder is going).
    void RunForRecorder(CSoundIn* recorder, std::function<void()> work);
    // The same, with the recorder's lane already looked up (none: here).
    void RunOnLane(std::shared_ptr<CWorkLanes::Lane> lane, std::function<void()> work);
    // m_listLock held: the lane of a registered recorder, if it has one.
    std::shared_ptr<CWorkLanes::Lane> LaneOfLocked(CSoundIn* recorder);
    // Worker thread: hands the lanes the work it gathered since it last did.
    void WakeLanes();
    // The recorder's stop (at its time limit: without what the device still holds), after the blocks
    // handed on before it; its blocks from now on are ignored.
    void StopOnLane(CSoundIn* recorder, bool atTimeLimit);
    void OnMonitorBlock(LPARAM record);

    CSoundOut* FindOutputByDevice(WPARAM device);
    // The recorder of a device, with its lane, in one look at the lists.
    CSoundIn* FindInputByDevice(WPARAM device, std::shared_ptr<CWorkLanes::Lane>* lane);
    CSoundIn* TakeInputByDevice(WPARAM device);
    CSoundOut* TakeOutputByDevice(WPARAM device);

    void OnOutputDone(WPARAM device, LPARAM header);
    void OnOutputClose(WPARAM device);
    void OnInputData(WPARAM device, LPARAM header);
    void OnInputClose(WPARAM device);

    std::mutex m_listLock;  // guards both lists and m_closedOutputs (taken with a watch); never held across a call into a stream or Notify
    StreamIndex<CSoundOut> m_outputs;
    // Players off the list whose close was handled here and notified: the worker touches them no more.
    // A player leaves it when it is deleted or registered again.
    vmem::PooledHashMap<CSoundOut*, bool> m_closedOutputs;
    StreamIndex<CSoundIn> m_inputs;
    std::unique_ptr<CWorkLanes> m_lanes = std::make_unique<CWorkLanes>();
    std::vector<CWorkLanes::Handoff> m_laneWork;  // worker thread only: lane work not handed on yet
    std::mutex m_relayLock;  // guards m_relays and every Relay's done and result
    std::condition_variable m_relayDone;
    std::deque<Relay*> m_relays;
    std::atomic<HWND> m_targetWindow{nullptr};
    std::atomic<InvisibleWindowSink*> m_targetSink{nullptr};
    std::mutex m_timerLock;  // guards m_timers; nothing else is taken or called while it is held
    std::map<LONG, SoftTimer> m_timers;
    HANDLE m_thread = nullptr;
    HANDLE m_running = nullptr;  // manual reset: set once the thread's message queue exists
    DWORD m_threadId = 0;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    ThreadStart* m_threadStart = nullptr;  // the thread's once it runs; freed here when it never ran
    std::atomic<bool> m_directCall{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_waited{false};     // Shutdown waited its two periods once
    std::atomic<DWORD> m_lagLongestMs{0};  // written by the worker thread only
    std::atomic<unsigned long long> m_lagOver20Ms{0};
};
