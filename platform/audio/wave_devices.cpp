// The wave devices: opening, buffers, the pacing threads that play and record in real time, the routes
// that carry audio between the lines' devices, and the test API.
//
// Pacing: a small pool of pacing threads (about one per core) shares the devices out, each device to one
// thread for its life. Each thread has its own lock, its devices and a queue of deadlines: a device is
// looked at when its next event is due (a block ends, a slice of audio is to go to the far end, an input
// buffer is full), never by polling. Every time is read from the platform's one clock (GetTickCount64).
// - An output plays each block for the time of the audio it delivers: a device whose audio is converted
//   to the line's format (every line device not in that format, and a mapper device whose format is not
//   PCM or G.711) is timed by the converted line audio at 8,000 frames a second; the others by their
//   format's byte rate. A run of blocks is timed from its start, so that rounding never adds up; a
//   device that runs dry flushes its conversion (the converter's last samples go out too) and its clock
//   stops until the next block.
// - A line output passes its line audio on while it plays, in slices of kSliceMs, to the wave/in
//   devices of the lines that hear its line (the routes). Each slice is stamped with the frame of the
//   one clock at which it plays. An input mixes what arrives by those stamps (each sum saturates to 16
//   bits as it is made, when several lines are heard: a bridge) and records kListenDelayFrames behind the clock, so audio that
//   arrives on time is never dropped and never split by silence; audio that comes later than that is
//   not dropped either: its source is moved on by the delay, so the far end hears all of it. A line
//   output whose pacing pass runs late (a loaded machine) holds its far ends back: while its run goes
//   on, an input records no further than the audio that output has passed on (for at most
//   kHoldFrames), so queued audio arrives late but whole, never split by silence.
//
// Routes: whom each line hears is kept explicitly (vwave::ConnectLines / IsolateLine / BridgeLines, which
// the telephony service calls as calls connect, hold and end). Each line output keeps the list of the
// wave/in devices its audio reaches, updated when routes change and when devices open and close, so a
// block reaches its far ends in constant time.
//
// Locking: a shard's lock guards its devices' queues and state; an input's arrival buffer has a lock of its
// own; the route table and the settings have theirs; the handles open on a shard have a lock of their own,
// so that preparing a header (a player does it for every block) never waits for a pacing pass. A block
// written while its shard's lock is busy does not wait either: it goes on the shard's inbound list (no
// lock), which every holder of the shard's lock empties into the devices' queues, in order, before it
// looks at a queue; the pacing thread empties it before each pass and looks once more before it sleeps.
// No code path holds two of them at once, but an input's stop, which takes its arrivals under its shard's
// lock (in that order only). None is held across a call into another service (vtapi, the ACM, the
// message queues, a callback procedure, file output): work of that kind is gathered under the lock and
// done after releasing it. A buffer taken off a device's queue counts as pending until its notification
// has been delivered; reset and close wait for the pending ones so that every device's notifications
// keep their order, and a device never closes before its last DONE or DATA went out. The state of this
// file is never destroyed: pacing threads may still run while the process ends.
//
// Conversion streams belong to their device and are used only by its pacing thread (and closed by the
// device's destructor, when nobody else holds the device). Each is prepared once, with buffers that are
// whole multiples of both formats' block alignment, and keeps the source bytes it has not used yet.
#include "platform/audio/wave.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/audio/msacm.h"
#include "platform/audio/wave_memory.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a device keeps from its open to its close comes from the platform's pools: the device is opened
// on the host's thread and let go of on the media worker or a pacing thread.
template <class T>
using Pooled = vmem::PoolAllocator<T>;
using FormatBytes = std::vector<uint8_t, Pooled<uint8_t>>;
using vmem::PooledHashMap;

const WAVEFORMATEX kLineFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr DWORD kLineRate = 8000;
constexpr DWORD kLineFrameBytes = 2;
constexpr int64_t kFramesPerMs = kLineRate / 1000;

// A playing line output passes its audio on at least this often, each slice ahead of its time. The far
// ends record kListenDelayFrames behind the clock whatever the slice, so a longer slice costs no margin
// (only room in their rings of arrivals); it halves the looks at the outputs, each mostly cache misses.
constexpr ULONGLONG kSliceMs = 40;
// A recording input is looked at when its buffer is full, and at least this often: its arrivals
// meanwhile fit a ring of 2,048 frames (100 ms, 40 ms behind the clock, 40 ms ahead, grid steps). A
// stop takes what arrived up to its own time.
constexpr ULONGLONG kInputLookMs = 100;
// An input whose audio is converted is looked at every 20 ms: its conversion is its pacing thread's, so
// a stop finds its buffer filled up to then.
constexpr ULONGLONG kConvertedInputLookMs = 20;
constexpr int64_t kListenDelayFrames = 40 * kFramesPerMs;  // 40 ms: an input records this far behind the clock
constexpr ULONGLONG kRouteGraceFrames = 40 * kFramesPerMs;  // 40 ms of audio kept for a route being set up
constexpr int64_t kInboxFrames = 8192;                     // about 1 s of arrivals ahead of the recording position
// 500 ms: an input waits this long at most for a line output whose run goes on (its pacing is late); the
// arrivals of the others, 20 ms ahead of the clock, still fit the ring meanwhile.
constexpr int64_t kHoldFrames = 500 * kFramesPerMs;
constexpr int64_t kInboxFirstFrames = 1024;                // the ring's first size; it doubles up to kInboxFrames
static_assert((kInboxFrames & (kInboxFrames - 1)) == 0, "the arrival ring is a power of two");
static_assert(kHoldFrames + kListenDelayFrames + 100 * kFramesPerMs < kInboxFrames, "a held input keeps room for the others");
static_assert((kInboxFirstFrames & (kInboxFirstFrames - 1)) == 0, "the arrival ring is a power of two");
constexpr ULONGLONG kConvertAheadFrames = 200 * kFramesPerMs;  // 200 ms of line audio converted ahead
constexpr ULONGLONG kIdleInputMs = 100;      // a started input without buffers lets its arrivals go this often
constexpr ULONGLONG kGridMs = 10;             // deadlines are rounded up to this grid
constexpr size_t kKeptBufferBytes = 4096;     // a pacing thread keeps scratch buffers up to this size
constexpr ULONGLONG kNever = ~0ull;
const DWORD kLineRates[] = {6000, 8000, 11025, 16000, 22050};

enum class Notify { None, Window, Thread, Function, Event };

// ---------------------------------------------------------------------------------------------
// WAV file of the mapper's output.

class WavWriter {
public:
    ~WavWriter() { Finish(); }

    bool Open(const std::string& name, const Bytes& format, bool pcm) {
        std::string path = name;
        std::replace(path.begin(), path.end(), '\\', '/');
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) return false;
        fmt_ = format;
        if (pcm) fmt_.resize(16);  // PCM records are written without cbSize
        Bytes header;
        auto put = [&](const void* p, size_t n) {
            const auto* b = static_cast<const uint8_t*>(p);
            header.insert(header.end(), b, b + n);
        };
        DWORD zero = 0, fmtSize = static_cast<DWORD>(fmt_.size());
        put("RIFF", 4);
        put(&zero, 4);
        put("WAVE", 4);
        put("fmt ", 4);
        put(&fmtSize, 4);
        put(fmt_.data(), fmt_.size());
        if (fmt_.size() & 1) put(&zero, 1);
        put("data", 4);
        dataSizeAt_ = static_cast<long>(header.size());
        put(&zero, 4);
        std::fwrite(header.data(), 1, header.size(), file_);
        WriteSizes();
        return true;
    }

    void Append(const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_ || n == 0) return;
        std::fseek(file_, 0, SEEK_END);
        std::fwrite(p, 1, n, file_);
        data_ += static_cast<DWORD>(n);
        WriteSizes();
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_) return;
        if (data_ & 1) {
            std::fseek(file_, 0, SEEK_END);
            std::fputc(0, file_);
        }
        WriteSizes();
        std::fclose(file_);
        file_ = nullptr;
    }

private:
    void WriteSizes() {
        DWORD riff = 4 + 8 + static_cast<DWORD>((fmt_.size() + 1) & ~size_t(1)) + 8 + ((data_ + 1) & ~1u);
        std::fseek(file_, 4, SEEK_SET);
        std::fwrite(&riff, 4, 1, file_);
        std::fseek(file_, dataSizeAt_, SEEK_SET);
        std::fwrite(&data_, 4, 1, file_);
        std::fflush(file_);
    }

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    Bytes fmt_;
    long dataSizeAt_ = 0;
    DWORD data_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Devices.

// Counters of a device number, shared by its opens.
struct CounterBlock {
    std::atomic<ULONGLONG> bytes{0}, buffers{0}, peerBytes{0};
    std::atomic<DWORD> opens{0};
};

// A conversion between a device's format and the line's: one ACM stream, prepared once, with the source
// bytes it has not used yet. Pacing thread of its device only.
class Conversion {
public:
    ~Conversion() { Close(); }

    bool Open(const WAVEFORMATEX* src, const WAVEFORMATEX* dst) {
        if (acmStreamOpen(&stream_, nullptr, const_cast<LPWAVEFORMATEX>(src), const_cast<LPWAVEFORMATEX>(dst),
                          nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
            stream_ = nullptr;
            return false;
        }
        srcAlign_ = std::max<DWORD>(src->nBlockAlign, 1);
        dstAlign_ = std::max<DWORD>(dst->nBlockAlign, 1);
        // About 100 ms of source, in whole source blocks; the destination in whole destination blocks.
        DWORD want = std::max<DWORD>(src->nAvgBytesPerSec / 10, 4096);
        want = std::max<DWORD>(want - want % srcAlign_, srcAlign_);
        DWORD dstSize = 0;
        if (acmStreamSize(stream_, want, &dstSize, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR || dstSize == 0) {
            Close();
            return false;
        }
        dstSize += dstAlign_ - 1;
        dstSize -= dstSize % dstAlign_;
        src_.assign(want, 0);
        dst_.assign(dstSize, 0);
        header_ = ACMSTREAMHEADER{};
        header_.cbStruct = sizeof header_;
        header_.pbSrc = src_.data();
        header_.cbSrcLength = static_cast<DWORD>(src_.size());
        header_.pbDst = dst_.data();
        header_.cbDstLength = static_cast<DWORD>(dst_.size());
        if (acmStreamPrepareHeader(stream_, &header_, 0) != MMSYSERR_NOERROR) {
            Close();
            return false;
        }
        prepared_ = true;
        return true;
    }

    // Converts what it can of the carried bytes and these; with end, everything (and the converter's tail).
    void Convert(const uint8_t* p, size_t n, bool end, Bytes& out) {
        if (!stream_) return;
        carry_.insert(carry_.end(), p, p + n);
        for (;;) {
            size_t take = std::min(carry_.size(), src_.size());
            if (!end) take -= take % srcAlign_;
            if (take == 0 && !end) break;
            std::memcpy(src_.data(), carry_.data(), take);
            header_.cbSrcLength = static_cast<DWORD>(take);
            header_.cbDstLength = static_cast<DWORD>(dst_.size());
            const bool last = end && take == carry_.size();
            if (acmStreamConvert(stream_, &header_, last ? ACM_STREAMCONVERTF_END : 0) != MMSYSERR_NOERROR) {
                carry_.clear();
                break;
            }
            const size_t used = std::min<size_t>(header_.cbSrcLengthUsed, take);
            out.insert(out.end(), dst_.begin(), dst_.begin() + header_.cbDstLengthUsed);
            carry_.erase(carry_.begin(), carry_.begin() + used);
            if (used == 0 && header_.cbDstLengthUsed == 0) {
                if (last) carry_.clear();  // a partial block the codec cannot use
                break;
            }
        }
    }

    void Reset() {
        carry_.clear();
        if (stream_) acmStreamReset(stream_, 0);
    }

    bool Active() const { return stream_ != nullptr; }

private:
    void Close() {
        if (!stream_) return;
        if (prepared_) {
            header_.cbSrcLength = static_cast<DWORD>(src_.size());
            header_.cbDstLength = static_cast<DWORD>(dst_.size());
            acmStreamUnprepareHeader(stream_, &header_, 0);
            prepared_ = false;
        }
        acmStreamClose(stream_, 0);
        stream_ = nullptr;
    }

    HACMSTREAM stream_ = nullptr;
    ACMSTREAMHEADER header_{};
    bool prepared_ = false;
    Bytes src_, dst_, carry_;
    DWORD srcAlign_ = 1, dstAlign_ = 1;
};

// What arrives at a line's wave/in: line frames mixed by the frame of the one clock they play at.
struct Device;
// The wave/in devices a line output reaches.
using Targets = std::vector<std::shared_ptr<Device>, Pooled<std::shared_ptr<Device>>>;

// A shared value that one thread replaces while others take copies of it, under a lock of its own (held
// for a copy of the pointer). In place of std::atomic<std::shared_ptr>: libstdc++ 12's releases the lock
// of a load without ordering, so a store after it is not ordered after the load's read of the pointer.
template <class T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_value;
    }
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_value.swap(value);
        }
        // The value replaced is let go of outside the lock.
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<T> m_value;
};

struct Inbox {
    std::mutex mutex;
    bool accepting = false;      // started: arrivals are kept
    int64_t taken = 0;           // the next frame to record
    // Saturated sums, frame f at f % size: as large as the arrivals ahead of the recording position
    // need (audio on time needs little; an input that falls behind lets it grow, up to kInboxFrames).
    std::vector<int16_t> ring;
    struct Source {
        const void* id;
        std::weak_ptr<Device> device;  // the line output that plays it
        int64_t shift;           // frames its audio is moved on by, after it came late
        int64_t end;             // the frame after its last arrival (moved on)
    };
    std::vector<Source> sources;
};

struct OutBlock {
    WAVEHDR* hdr = nullptr;
    // The block as written, in the device's format: a copy for a device that converts it or writes it
    // to the mapper's file (that work runs outside the lock, and may outlast the block's return);
    // otherwise the header's own data, read only under the lock while the block is queued (the caller
    // leaves it alone until the block comes back).
    Bytes raw;
    const uint8_t* view = nullptr;
    size_t viewSize = 0;
    Bytes line;                 // converted to the line's format (devices with a conversion)
    bool converted = false;     // line bytes available (or none needed)
    ULONGLONG startPos = 0;     // device bytes since the open or the last reset
    ULONGLONG endPos = 0;
    ULONGLONG writeClock = 0;   // device clock when written
    bool started = false;
    ULONGLONG units = 0;        // its length in pacing units (line frames or device bytes)
    ULONGLONG startUnits = 0;   // units of the run before it
    ULONGLONG startClock = 0;   // device clock when it started / ends playing (once started)
    ULONGLONG endClock = 0;
};

struct Shard;

struct Device : std::enable_shared_from_this<Device> {
    uintptr_t handle = 0;
    Shard* shard = nullptr;
    bool input = false;
    DWORD id = 0;               // device number or WAVE_MAPPER
    DWORD lineId = 0;           // 0 for the mapper
    FormatBytes format;         // 18 + cbSize bytes
    DWORD avgBytes = 1;
    WORD blockAlign = 1;
    DWORD rate = 8000;
    Notify notify = Notify::None;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;
    bool open = true;
    int pending = 0;            // buffers taken off the queue whose notification is not out yet
    // Of those, the ones not yet handed to their target: 0 means every notification so far is in the
    // target's queue (or its procedure has run), so what is delivered from now on comes after them.
    std::atomic<int> unposted{0};
    // Slices of a line output's queued audio that a pass reads after leaving the lock, on their way to
    // the far ends: reset and close wait for them (the caller may reuse a block once it is back).
    int reading = 0;
    unsigned epoch = 0;         // bumped by reset and stop: work gathered before is dropped
    std::shared_ptr<CounterBlock> counters;
    uint64_t token = 0;         // the deadline entry that is current
    bool kicked = false;

    // Conversion between the device's format and the line's. Pacing thread only.
    Conversion conversion;
    unsigned conversionEpoch = 0;

    // Output.
    vwave::Fifo<std::shared_ptr<OutBlock>> queue;
    bool lineTimed = false;     // paced by converted line frames, else by the format's byte rate
    ULONGLONG written = 0;      // device bytes written since the open or the last reset
    ULONGLONG played = 0;       // device bytes of finished blocks since then
    ULONGLONG openTime = 0;
    ULONGLONG pausedTotal = 0;
    ULONGLONG pausedAt = 0;
    bool paused = false;
    ULONGLONG runClock = 0;     // device clock at which the current run of blocks began
    ULONGLONG runUnits = 0;     // units of the run's blocks started so far
    ULONGLONG runSent = 0;      // line frames of the run passed on to the far ends
    int64_t runFrame = 0;       // the clock frame at which the run began (line frames)
    ULONGLONG lastEndClock = 0; // device clock at which the last finished block ended
    std::atomic<DWORD> volume{0xFFFFFFFFu};  // set without the shard lock
    std::shared_ptr<WavWriter> file;
    // The wave/in devices this line output reaches (routes), replaced whole when they change.
    SharedSlot<const Targets> targets;
    std::atomic<bool> tapped{false};  // a line output: a line that hears it has a tap
    // A run goes on: audio follows what was passed on (its far ends wait for it). Set under the shard
    // lock, read by the far ends' pacing threads.
    std::atomic<bool> flowing{false};
    ULONGLONG heldUntil = 0;    // tests: not looked at before this time (a late pass)

    // Input.
    vwave::Fifo<WAVEHDR*> inQueue;
    bool started = false;
    bool taking = false;        // a pass has taken arrivals that it has not written yet (a stop waits)
    ULONGLONG recorded = 0;     // device bytes recorded since the open or the last reset
    Inbox inbox;

    // Milliseconds of unpaused time since the open.
    ULONGLONG Clock(ULONGLONG now) const { return (paused ? pausedAt : now) - openTime - pausedTotal; }
    ULONGLONG Absolute(ULONGLONG clock) const { return clock + openTime + pausedTotal; }
};

// A block written while the shard's lock was busy, on its way to the device's queue.
struct Inbound {
    std::shared_ptr<Device> device;
    std::shared_ptr<OutBlock> block;  // an output's block, or
    WAVEHDR* input = nullptr;         // an input's buffer
    ULONGLONG at;                     // when it was written (absolute ms)
    Inbound* next = nullptr;
};

struct Deadline {
    ULONGLONG at;
    std::weak_ptr<Device> device;  // a closed device is no longer open (and leaves its shard's list)
    uint64_t token;
    bool operator>(const Deadline& o) const { return at > o.at; }
};

struct Shard {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable settled;
    bool running = false;
    // The pacing thread, joined by the next one it starts and when the module is unloaded, so that no
    // thread runs the module's code after it is gone.
    std::thread thread;
    bool kick = false;
    // When the sleeping pacing thread wakes anyway (absolute ms; kNever: only when kicked); 0 while it
    // is awake.
    ULONGLONG wakesAt = 0;
    PooledHashMap<uintptr_t, std::shared_ptr<Device>> devices;
    // The handles open on the shard (true: an input), under openLock: a device is in it from its open
    // until its close.
    std::shared_mutex openLock;
    PooledHashMap<uintptr_t, std::shared_ptr<Device>> openHandles;
    // Blocks written while the lock was busy, newest first (pushed without the lock).
    std::atomic<Inbound*> inbound{nullptr};
    // The pacing thread is in a pass and looks at the inbound list before it sleeps.
    std::atomic<bool> passing{false};
    int takeWaiters = 0;  // stops waiting for a pass to write the arrivals it took (`settled`)
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines;
    std::vector<std::shared_ptr<Device>> kicked;
};

struct Settings {
    std::mutex mutex;
    vwave::FormatPolicy outPolicy, inPolicy;
    std::map<DWORD, vwave::FormatPolicy> outPolicies, inPolicies;
    std::string mapperFile;
    bool mapperFileBusy = false;
    std::map<std::pair<bool, DWORD>, std::shared_ptr<CounterBlock>> counters;
    std::set<DWORD, std::less<DWORD>, Pooled<DWORD>> openOutputs;  // line wave/out numbers open (each can be open once)
};

struct Pool {
    std::vector<std::unique_ptr<Shard>> shards;
    std::atomic<uintptr_t> nextSerial{1};
    std::atomic<size_t> openDevices{0};
    Pool() {
        unsigned n = std::thread::hardware_concurrency();
        n = std::clamp(n, 1u, 64u);
        for (unsigned i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
    }
};

// Never destroyed (see above).
Pool& P() {
    static Pool* pool = new Pool();
    return *pool;
}
Settings& Set() {
    static Settings* settings = new Settings();
    return *settings;
}

thread_local bool t_pacingThread = false;
thread_local const Shard* t_ownShard = nullptr;  // the shard of this pacing thread

// Handles name their shard: serial * 64 + shard, above a base, never reused.
constexpr uintptr_t kHandleBase = 0x7A000000u;
Shard& ShardOfHandle(uintptr_t handle) { return *P().shards[(handle - kHandleBase) % 64 % P().shards.size()]; }

// WHDR_DONE is published with release semantics, so that a host polling the flag sees the buffer's data.
void MarkDone(WAVEHDR* h) {
    std::atomic_ref<DWORD> flags(h->dwFlags);
    flags.store((flags.load(std::memory_order_relaxed) | WHDR_DONE) & ~static_cast<DWORD>(WHDR_INQUEUE),
                std::memory_order_release);
}

// A notification to deliver outside the lock.
struct Note {
    std::shared_ptr<Device> device;
    UINT message = 0;
    WAVEHDR* header = nullptr;
    Bytes fileBytes;            // the mapper's output to write before the notification
};

bool Deliver(const Device& d, UINT message, WAVEHDR* header) {
    const WPARAM handle = static_cast<WPARAM>(d.handle);
    switch (d.notify) {
    case Notify::None:
        return true;
    case Notify::Thread:
        return PostThreadMessageA(static_cast<DWORD>(d.callback), message, handle,
                                  reinterpret_cast<LPARAM>(header)) != FALSE;
    case Notify::Window:
        return PostMessageA(reinterpret_cast<HWND>(d.callback), message, handle,
                            reinterpret_cast<LPARAM>(header)) != FALSE;
    case Notify::Function:
        reinterpret_cast<LPDRVCALLBACK>(d.callback)(reinterpret_cast<HDRVR>(d.handle), message, d.instance,
                                                    reinterpret_cast<DWORD_PTR>(header), 0);
        return true;
    case Notify::Event:
        return SetEvent(reinterpret_cast<HANDLE>(d.callback)) != FALSE;
    }
    return false;
}

// Delivers in order, then releases the pending counts (no lock is held on entry).
// Notifications to one thread's queue that follow each other go there in one batch (many devices of a
// shard call back the same thread: the engine's media worker).
void DeliverAll(std::vector<Note>& notes) {
    if (notes.empty()) return;
    std::vector<MSG> batch;
    DWORD batchThread = 0;
    size_t batchFrom = 0;  // the first note of the batch
    auto flush = [&](size_t upTo) {
        if (!batch.empty()) PostThreadMessagesBatch(batchThread, batch.data(), batch.size());
        batch.clear();
        for (; batchFrom < upTo; ++batchFrom) notes[batchFrom].device->unposted.fetch_sub(1, std::memory_order_release);
    };
    for (size_t i = 0; i < notes.size(); ++i) {
        Note& n = notes[i];
        if (!n.fileBytes.empty() && n.device->file) {
            flush(i);
            n.device->file->Append(n.fileBytes.data(), n.fileBytes.size());
        }
        if (n.device->notify == Notify::Thread) {
            const auto thread = static_cast<DWORD>(n.device->callback);
            if (thread != batchThread) flush(i);
            batchThread = thread;
            batch.push_back(MSG{nullptr, n.message, static_cast<WPARAM>(n.device->handle),
                                reinterpret_cast<LPARAM>(n.header), 0, {0, 0}});
            continue;
        }
        flush(i);
        Deliver(*n.device, n.message, n.header);
        flush(i + 1);
    }
    flush(notes.size());
    Shard* current = nullptr;
    std::unique_lock<std::mutex> lock;
    for (Note& n : notes) {
        if (n.device->shard != current) {
            if (lock.owns_lock()) {
                lock.unlock();
                current->settled.notify_all();
            }
            current = n.device->shard;
            lock = std::unique_lock<std::mutex>(current->mutex);
        }
        --n.device->pending;
    }
    if (lock.owns_lock()) {
        lock.unlock();
        current->settled.notify_all();
    }
}

// Waits (shard lock held) until no notification of the device is on its way, unless the caller is a
// pacing thread (a procedure called from one).
void WaitSettled(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Device>& d) {
    // Audio read in place by a pass is waited for, but by that pass itself (a line tap it calls).
    if (d->reading > 0 && d->shard != t_ownShard) d->shard->settled.wait(lock, [&] { return d->reading == 0; });
    if (t_pacingThread) return;
    // Usually the caller acts on the last notification it got: all are out already.
    if (d->unposted.load(std::memory_order_acquire) == 0) return;
    d->shard->settled.wait(lock, [&] { return d->pending == 0; });
}

// Shard lock held.
std::shared_ptr<Device> FindIn(Shard& s, uintptr_t handle, bool input) {
    auto it = s.devices.find(handle);
    if (it == s.devices.end() || it->second->input != input || !it->second->open) return nullptr;
    return it->second;
}

void KickLocked(Shard& s, const std::shared_ptr<Device>& d);

// ---------------------------------------------------------------------------------------------
// Formats.

bool IsG711(WORD tag) { return tag == WAVE_FORMAT_MULAW || tag == WAVE_FORMAT_ALAW; }

bool IsLineFormat(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == kLineRate &&
           f.wBitsPerSample == 16 && f.nBlockAlign == 2;
}

// A copy of the caller's record: 18 + cbSize bytes (PCM: 16 bytes, cbSize 0).
Bytes CopyFormat(const WAVEFORMATEX* f) {
    size_t size = f->wFormatTag == WAVE_FORMAT_PCM ? 16 : sizeof(WAVEFORMATEX) + f->cbSize;
    Bytes b(std::max(size, sizeof(WAVEFORMATEX)), 0);
    std::memcpy(b.data(), f, size);
    return b;
}

template <class B>
const WAVEFORMATEX& Wfx(const B& b) {
    return *reinterpret_cast<const WAVEFORMATEX*>(b.data());
}

bool RateAllowed(const vwave::FormatPolicy& p, bool mapper, DWORD rate) {
    if (p.onlyRate) return rate == p.onlyRate;
    if (mapper) return rate >= 1000 && rate <= 192000;
    return std::find(std::begin(kLineRates), std::end(kLineRates), rate) != std::end(kLineRates);
}

bool PcmShape(const WAVEFORMATEX& f, bool mapper) {
    if (f.nChannels < 1 || f.nChannels > (mapper ? 2 : 1)) return false;
    const WORD bits = f.wBitsPerSample;
    if (bits != 8 && bits != 16 && !(mapper && (bits == 24 || bits == 32))) return false;
    return f.nBlockAlign == f.nChannels * bits / 8 && f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

bool G711Shape(const WAVEFORMATEX& f, bool mapper) {
    if (f.nChannels < 1 || f.nChannels > (mapper ? 2 : 1)) return false;
    return f.wBitsPerSample == 8 && f.nBlockAlign == f.nChannels && f.nAvgBytesPerSec == f.nSamplesPerSec * f.nChannels;
}

// Whether a device with this policy takes the format (0) or not (WAVERR_BADFORMAT). Calls the ACM: the
// engine lock must not be held.
MMRESULT Accepts(const vwave::FormatPolicy& p, bool mapper, bool input, const Bytes& format, DWORD flags) {
    const WAVEFORMATEX& f = Wfx(format);
    if (p.refuseAll || f.nBlockAlign == 0 || f.nAvgBytesPerSec == 0) return WAVERR_BADFORMAT;
    if (!RateAllowed(p, mapper, f.nSamplesPerSec)) return WAVERR_BADFORMAT;
    if (f.wFormatTag == WAVE_FORMAT_PCM) {
        if (!p.pcm) return WAVERR_BADFORMAT;
        if (PcmShape(f, mapper)) return MMSYSERR_NOERROR;
    } else if (IsG711(f.wFormatTag)) {
        if (!p.g711) return WAVERR_BADFORMAT;
        if (G711Shape(f, mapper)) return MMSYSERR_NOERROR;
    }
    const bool mapped = mapper || ((flags & WAVE_MAPPED) && !(flags & WAVE_FORMAT_DIRECT));
    if (!p.mapped || !mapped || f.nChannels < 1 || f.nChannels > 2) return WAVERR_BADFORMAT;
    auto* dev = const_cast<LPWAVEFORMATEX>(&Wfx(format));
    auto* line = const_cast<LPWAVEFORMATEX>(&kLineFormat);
    MMRESULT r = input ? acmStreamOpen(nullptr, nullptr, line, dev, nullptr, 0, 0, ACM_STREAMOPENF_QUERY)
                       : acmStreamOpen(nullptr, nullptr, dev, line, nullptr, 0, 0, ACM_STREAMOPENF_QUERY);
    return r == MMSYSERR_NOERROR ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
}

// Settings lock held.
vwave::FormatPolicy PolicyOf(DWORD id, bool input) {
    Settings& e = Set();
    const auto& one = input ? e.inPolicies : e.outPolicies;
    auto it = one.find(id);
    if (it != one.end()) return it->second;
    return input ? e.inPolicy : e.outPolicy;
}

// The standard-format bits a device with this policy takes directly.
DWORD StandardFormats(const vwave::FormatPolicy& p, bool mapper) {
    static const DWORD rates[] = {11025, 22050, 44100, 48000, 96000};
    static const DWORD firstBit[] = {WAVE_FORMAT_1M08, WAVE_FORMAT_2M08, WAVE_FORMAT_4M08, WAVE_FORMAT_48M08,
                                     WAVE_FORMAT_96M08};
    DWORD mask = 0;
    if (p.refuseAll || !p.pcm) return 0;
    for (size_t r = 0; r < 5; ++r) {
        if (!RateAllowed(p, mapper, rates[r])) continue;
        for (WORD ch = 1; ch <= 2; ++ch)
            for (WORD bits = 8; bits <= 16; bits += 8) {
                WAVEFORMATEX f{WAVE_FORMAT_PCM, ch, rates[r], rates[r] * ch * bits / 8, WORD(ch * bits / 8), bits, 0};
                if (!PcmShape(f, mapper)) continue;
                // Bits per rate: mono 8, stereo 8, mono 16, stereo 16.
                mask |= firstBit[r] << ((ch - 1) + (bits == 16 ? 2 : 0));
            }
    }
    return mask;
}

// The line device with that number, from vtapi's index.
bool FindLineDevice(DWORD id, bool input, vtapi::WaveDevice* out) { return vtapi::FindWaveDevice(id, input, out); }

UINT NumDevs(bool input) { return vtapi::WaveDeviceCount(input); }

// ---------------------------------------------------------------------------------------------
// Routes.

struct Port {
    std::set<DWORD> hears, heardBy;
    std::vector<std::weak_ptr<Device>> outs;
    std::vector<std::shared_ptr<Device>> ins;
};

struct RouteTable {
    std::mutex mutex;
    std::unordered_map<DWORD, Port> ports;
    std::unordered_map<DWORD, std::shared_ptr<const vwave::LineTap>> taps;  // by listening line
    std::atomic<bool> anyTap{false};
    std::atomic<uint64_t> nextTicket{1};
    uint64_t nextApplied = 1;
    std::map<uint64_t, std::function<void()>> waiting;  // steps whose earlier tickets are not in yet
};

RouteTable& R() {
    static RouteTable* table = new RouteTable();
    return *table;
}

// Route lock held: the wave/in devices that the line's outputs reach, given to each of them.
void RetargetLocked(RouteTable& r, DWORD line) {
    auto it = r.ports.find(line);
    if (it == r.ports.end()) return;
    Port& port = it->second;
    auto list = std::allocate_shared<Targets>(Pooled<Targets>());
    for (DWORD listener : port.heardBy) {
        auto l = r.ports.find(listener);
        if (l != r.ports.end()) list->insert(list->end(), l->second.ins.begin(), l->second.ins.end());
    }
    bool tapped = false;
    for (DWORD listener : port.heardBy) tapped = tapped || r.taps.count(listener) != 0;
    std::shared_ptr<const Targets> shared = std::move(list);
    port.outs.erase(std::remove_if(port.outs.begin(), port.outs.end(), [](const auto& w) { return w.expired(); }),
                    port.outs.end());
    for (auto& weak : port.outs)
        if (auto out = weak.lock()) {
            out->targets.store(shared);
            out->tapped.store(tapped);
        }
}

// Route lock held: the line hears nobody and nobody hears it.
void IsolateLocked(RouteTable& r, DWORD line, std::set<DWORD>& touched) {
    Port& port = r.ports[line];
    for (DWORD source : port.hears) {
        r.ports[source].heardBy.erase(line);
        touched.insert(source);
    }
    for (DWORD listener : port.heardBy) r.ports[listener].hears.erase(line);
    if (!port.heardBy.empty()) touched.insert(line);
    port.hears.clear();
    port.heardBy.clear();
}

void HearLocked(RouteTable& r, DWORD listener, DWORD source) {
    if (listener == source) return;
    r.ports[listener].hears.insert(source);
    r.ports[source].heardBy.insert(listener);
}

// Applies a step in ticket order: the steps of a ticket taken later wait for the earlier ones.
void Submit(uint64_t ticket, std::function<void()> step) {
    RouteTable& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (ticket == 0) ticket = r.nextTicket.fetch_add(1);
    r.waiting.emplace(ticket, std::move(step));
    while (!r.waiting.empty() && r.waiting.begin()->first <= r.nextApplied) {
        auto node = r.waiting.extract(r.waiting.begin());
        node.mapped()();
        if (node.key() == r.nextApplied) ++r.nextApplied;
    }
}

// A device of a line opens or closes: its port's lists and the targets that change with them.
void RegisterDevice(const std::shared_ptr<Device>& d, bool add) {
    if (!d->lineId) return;
    RouteTable& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    Port& port = r.ports[d->lineId];
    if (d->input) {
        if (add)
            port.ins.push_back(d);
        else
            port.ins.erase(std::remove(port.ins.begin(), port.ins.end(), d), port.ins.end());
        std::set<DWORD> sources = port.hears;
        for (DWORD source : sources) RetargetLocked(r, source);
    } else {
        if (add) {
            port.outs.push_back(d);
        } else {
            port.outs.erase(std::remove_if(port.outs.begin(), port.outs.end(),
                                           [&](const auto& w) { return w.expired() || w.lock() == d; }),
                            port.outs.end());
            d->targets.store(nullptr);
        }
        if (add) RetargetLocked(r, d->lineId);
    }
}

// ---------------------------------------------------------------------------------------------
// Arrivals.

int16_t AddSaturated(int16_t a, int16_t b) {
    return static_cast<int16_t>(std::clamp<int32_t>(int32_t{a} + int32_t{b}, -32768, 32767));
}

// Adds n frames into dst, each saturated to 16 bits. The frames go in runs of a fixed length, which the
// compiler turns into vector adds (a loop of unknown length stays one frame at a time at this
// optimisation level); the rest follow one by one.
void MixSaturated(int16_t* __restrict dst, const int16_t* __restrict frames, size_t n) {
    constexpr size_t kRun = 16;
    size_t i = 0;
    for (; i + kRun <= n; i += kRun)
        for (size_t k = 0; k < kRun; ++k) dst[i + k] = AddSaturated(dst[i + k], frames[i + k]);
    for (; i < n; ++i) dst[i] = AddSaturated(dst[i], frames[i]);
}

// Mixes line frames stamped with the clock frame they play at into an input's arrivals.
void Arrive(Device& in, const void* id, const std::weak_ptr<Device>& source, int64_t stamp, const int16_t* frames,
            size_t n) {
    Inbox& box = in.inbox;
    std::lock_guard<std::mutex> lock(box.mutex);
    if (!box.accepting || n == 0) return;
    if (box.ring.empty()) box.ring.assign(kInboxFirstFrames, 0);
    Inbox::Source* src = nullptr;
    for (auto& s : box.sources)
        if (s.id == id) src = &s;
    if (!src) {
        box.sources.push_back({id, source, 0, 0});
        src = &box.sources.back();
    }
    if (stamp + src->shift >= src->end + kListenDelayFrames) src->shift = 0;  // a new run: back in time
    int64_t pos = stamp + src->shift;
    if (pos < src->end && pos + static_cast<int64_t>(n) > src->end - kListenDelayFrames) pos = src->end;
    if (pos < box.taken) pos = box.taken;  // late: the source moves on, nothing is lost
    src->shift = pos - stamp;
    while (pos + static_cast<int64_t>(n) > box.taken + static_cast<int64_t>(box.ring.size()) &&
           static_cast<int64_t>(box.ring.size()) < kInboxFrames) {
        // Twice the size, each frame from the recording position on at its place in the new ring.
        const size_t size = box.ring.size(), mask = size - 1, grown = 2 * size;
        std::vector<int16_t> ring(grown, 0);
        for (size_t i = 0; i < size; ++i) {
            const auto f = static_cast<size_t>(box.taken + static_cast<int64_t>(i));
            ring[f & (grown - 1)] = box.ring[f & mask];
        }
        box.ring.swap(ring);
    }
    const int64_t size = static_cast<int64_t>(box.ring.size());
    const int64_t room = box.taken + size - pos;
    const size_t count = static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(n)));
    // At most two runs of the ring, each mixed in one go.
    for (size_t done = 0; done < count;) {
        const size_t at = static_cast<size_t>((pos + static_cast<int64_t>(done)) & (size - 1));
        const size_t run = std::min(count - done, static_cast<size_t>(size) - at);
        MixSaturated(box.ring.data() + at, frames + done, run);
        done += run;
    }
    src->end = pos + static_cast<int64_t>(n);
    in.counters->peerBytes.fetch_add(n * kLineFrameBytes, std::memory_order_relaxed);
}

// Whether the line output's run goes on towards this input.
bool FlowsTo(const Device& out, const Device& in) {
    if (!out.flowing.load(std::memory_order_acquire)) return false;
    const auto targets = out.targets.load();
    return targets && std::any_of(targets->begin(), targets->end(), [&](const auto& t) { return t.get() == &in; });
}

// The frames from the recording position up to `due`, saturated to 16 bits, in `out` (empty: none);
// no further than what a line output whose run goes on has passed on, unless that is more than
// kHoldFrames behind. The outputs looked at join `looked`, for the caller to let go of after the lock
// (the last reference may close one).
void TakeArrivals(Device& in, int64_t due, Bytes& out, std::vector<std::shared_ptr<Device>>& looked) {
    Inbox& box = in.inbox;
    out.clear();
    std::lock_guard<std::mutex> lock(box.mutex);
    if (due <= box.taken) return;
    const int64_t floor = std::max(box.taken, due - kHoldFrames);
    for (const Inbox::Source& src : box.sources) {
        if (src.end >= due || src.end < floor) continue;
        auto source = src.device.lock();
        if (!source || !FlowsTo(*source, in)) continue;
        due = std::max(src.end, floor);
        looked.push_back(std::move(source));
    }
    if (due <= box.taken) return;
    const size_t n = static_cast<size_t>(due - box.taken);
    out.assign(n * kLineFrameBytes, 0);
    if (!box.ring.empty()) {
        const size_t size = box.ring.size();
        const size_t stored = std::min<size_t>(n, size);
        for (size_t done = 0; done < stored;) {
            const size_t at = static_cast<size_t>((box.taken + static_cast<int64_t>(done)) & (size - 1));
            const size_t run = std::min(stored - done, size - at);
            std::memcpy(out.data() + done * kLineFrameBytes, box.ring.data() + at, run * kLineFrameBytes);
            std::memset(box.ring.data() + at, 0, run * kLineFrameBytes);
            done += run;
        }
    }
    box.taken = due;
    box.sources.erase(std::remove_if(box.sources.begin(), box.sources.end(),
                                     [&](const Inbox::Source& s) { return s.end + kInboxFrames < box.taken; }),
                      box.sources.end());
}

void StartArrivals(Device& in, int64_t from) {
    Inbox& box = in.inbox;
    std::lock_guard<std::mutex> lock(box.mutex);
    box.accepting = true;
    box.taken = from;
    std::fill(box.ring.begin(), box.ring.end(), 0);
    box.sources.clear();
}

void StopArrivals(Device& in) {
    Inbox& box = in.inbox;
    std::lock_guard<std::mutex> lock(box.mutex);
    box.accepting = false;
    box.sources.clear();
    std::vector<int16_t>().swap(box.ring);
}

int64_t ClockFrame(ULONGLONG ms) { return static_cast<int64_t>(ms) * kFramesPerMs; }

// ---------------------------------------------------------------------------------------------
// The pacing threads.

ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

struct ByteView {
    const uint8_t* p;
    size_t n;
    size_t size() const { return n; }
    const uint8_t* data() const { return p; }
};
ByteView LineBytes(const Device& d, const OutBlock& b) {
    if (d.conversion.Active()) return {b.line.data(), b.line.size()};
    return b.view ? ByteView{b.view, b.viewSize} : ByteView{b.raw.data(), b.raw.size()};
}

// Units per second of the device's pacing.
ULONGLONG UnitRate(const Device& d) { return d.lineTimed ? kLineRate : d.avgBytes; }

// Line audio to pass on to the far ends after the lock is released: read where it lies (the block stays
// queued, or alive through `block`, until the send is done; the device counts it as reading), or a copy.
struct Send {
    std::shared_ptr<const Targets> targets;
    DWORD line;  // the line that plays it
    Device* id;  // the output that plays it
    std::weak_ptr<Device> source;
    int64_t stamp;
    std::vector<int16_t> own;                  // a copy (scaled by the volume, or a converter's tail)
    std::shared_ptr<const OutBlock> block;     // else the block read, counted in id->reading
    const int16_t* frames = nullptr;
    size_t count = 0;
    WAVEHDR* doneOnceRead = nullptr;           // the block's last frames: its buffer goes back once read
    const int16_t* Frames() const { return block ? frames : own.data(); }
    size_t Count() const { return block ? count : own.size(); }
};

struct FlushJob {
    std::shared_ptr<Device> device;
    unsigned epoch;
    int64_t stamp;
    std::shared_ptr<const Targets> targets;
};

// Shard lock held: the block's line frames from what was sent up to `upTo` (run frames) go out.
void Pass(Device& d, const std::shared_ptr<OutBlock>& bp, ULONGLONG upTo, std::vector<Send>& sends) {
    const OutBlock& b = *bp;
    if (!d.lineId || !d.lineTimed) return;
    const ULONGLONG first = std::max(d.runSent, b.startUnits), last = std::min(upTo, b.startUnits + b.units);
    if (last <= first) return;
    auto targets = d.targets.load();
    if ((!targets || targets->empty()) && !d.tapped.load()) {
        // Nobody hears the line (yet): a route that is just being set up, as a call connects, still gets
        // the last kRouteGraceFrames of what played; older audio goes to nobody.
        if (last > first + kRouteGraceFrames) d.runSent = last - kRouteGraceFrames;
        return;
    }
    d.runSent = last;
    const ByteView line = LineBytes(d, b);
    const uint8_t* at = line.data() + (first - b.startUnits) * kLineFrameBytes;
    Send s{targets, d.lineId, &d, d.weak_from_this(), d.runFrame + static_cast<int64_t>(first), {}, nullptr, nullptr, 0};
    const DWORD level = d.volume.load(std::memory_order_relaxed) & 0xFFFF;
    if (level == 0xFFFF && reinterpret_cast<uintptr_t>(at) % alignof(int16_t) == 0) {
        s.block = bp;
        s.frames = reinterpret_cast<const int16_t*>(at);
        s.count = last - first;
        ++d.reading;
    } else {
        s.own.resize(last - first);
        std::memcpy(s.own.data(), at, s.own.size() * kLineFrameBytes);
        if (level != 0xFFFF)
            for (auto& v : s.own) v = static_cast<int16_t>(v * static_cast<int32_t>(level) / 0xFFFF);
    }
    sends.push_back(std::move(s));
}

// Shard lock held: whether the output's run goes on (its far ends wait for what follows).
void UpdateFlowing(Device& d) {
    const bool on = d.open && !d.paused && !d.queue.empty() &&
                    (d.queue.front()->started || d.queue.front()->writeClock <= d.lastEndClock);
    d.flowing.store(on, std::memory_order_release);
}

// Shard lock held. Plays an output up to now; returns the absolute time of its next event (0: none).
ULONGLONG AdvanceOutput(const std::shared_ptr<Device>& dp, ULONGLONG now, std::vector<Note>& notes,
                        std::vector<Send>& sends, std::vector<FlushJob>& flushes) {
    Device& d = *dp;
    if (d.paused || !d.open) return 0;
    const ULONGLONG clock = d.Clock(now);
    while (!d.queue.empty()) {
        OutBlock& b = *d.queue.front();
        if (!b.converted) return 0;  // the conversion pass kicks the device again
        if (!b.started) {
            if (b.writeClock > d.lastEndClock || d.runUnits == 0) {  // the device ran dry before this block came
                d.runClock = std::max(b.writeClock, d.lastEndClock);
                d.runUnits = 0;
                d.runSent = 0;
                d.runFrame = ClockFrame(d.Absolute(d.runClock));
            }
            b.started = true;
            b.units = d.lineTimed ? LineBytes(d, b).size() / kLineFrameBytes : b.endPos - b.startPos;
            b.startUnits = d.runUnits;
            d.runUnits += b.units;
            b.startClock = d.runClock + b.startUnits * 1000 / UnitRate(d);
            b.endClock = d.runClock + CeilDiv(d.runUnits * 1000, UnitRate(d));
        }
        if (clock < b.endClock) {
            // Pass on what plays up to the next slice, and look again then (or at the block's end).
            const ULONGLONG sliceEnd = std::min(b.endClock, clock + kSliceMs);
            Pass(d, d.queue.front(), (sliceEnd - d.runClock) * kLineRate / 1000, sends);
            return d.Absolute(d.lineId && d.lineTimed ? sliceEnd : b.endClock);
        }
        const size_t sent = sends.size();
        Pass(d, d.queue.front(), b.startUnits + b.units, sends);
        d.lastEndClock = b.endClock;
        d.played = b.endPos;
        // A host that polls the flag may refill or free the buffer at once: one still to be read in
        // place is done once the pass has read it.
        if (sends.size() > sent && sends.back().block)
            sends.back().doneOnceRead = b.hdr;
        else
            MarkDone(b.hdr);
        d.counters->bytes.fetch_add(b.endPos - b.startPos, std::memory_order_relaxed);
        d.counters->buffers.fetch_add(1, std::memory_order_relaxed);
        Note n{dp, MM_WOM_DONE, b.hdr, {}};
        if (d.file) n.fileBytes = std::move(b.raw);
        notes.push_back(std::move(n));
        ++d.pending;
        ++d.unposted;
        d.queue.pop_front();
        if (d.queue.empty() && d.conversion.Active()) {
            // Dry: the converter's last samples follow the last block.
            flushes.push_back({dp, d.epoch, d.runFrame + static_cast<int64_t>(d.runUnits),
                               d.lineId ? d.targets.load() : nullptr});
        }
    }
    return 0;
}

// Shard lock held. Milliseconds until the buffer being filled is full, or until the next look.
ULONGLONG InputWait(const Device& d) {
    if (d.inQueue.empty()) return kIdleInputMs;
    const WAVEHDR* h = d.inQueue.front();
    const DWORD capacity = h->dwBufferLength - h->dwBufferLength % d.blockAlign;
    ULONGLONG ms = CeilDiv(static_cast<ULONGLONG>(capacity - h->dwBytesRecorded) * 1000, d.avgBytes);
    return std::clamp<ULONGLONG>(ms, 1, d.conversion.Active() ? kConvertedInputLookMs : kInputLookMs);
}

// The line audio an input records up to `due` (empty: none): a line's arrivals, or the mapper's
// silence in real time.
void TakeRecorded(Device& d, int64_t due, Bytes& line, std::vector<std::shared_ptr<Device>>& looked) {
    line.clear();
    if (d.lineId) {
        TakeArrivals(d, due, line, looked);
        return;
    }
    Inbox& box = d.inbox;
    std::lock_guard<std::mutex> boxLock(box.mutex);
    if (due > box.taken) line.assign(static_cast<size_t>(due - box.taken) * kLineFrameBytes, 0);
    box.taken = std::max(box.taken, due);
}

// Shard lock held. Writes recorded bytes into the queued buffers; buffers that are full come back.
void FillInput(const std::shared_ptr<Device>& dp, const Bytes& data, std::vector<Note>& notes) {
    Device& d = *dp;
    size_t pos = 0;
    while (pos < data.size() && !d.inQueue.empty()) {
        WAVEHDR* h = d.inQueue.front();
        const DWORD capacity = h->dwBufferLength - h->dwBufferLength % d.blockAlign;
        const size_t k = std::min<size_t>(capacity - h->dwBytesRecorded, data.size() - pos);
        std::memcpy(h->lpData + h->dwBytesRecorded, data.data() + pos, k);
        h->dwBytesRecorded += static_cast<DWORD>(k);
        pos += k;
        d.recorded += k;
        d.counters->bytes.fetch_add(k, std::memory_order_relaxed);
        if (h->dwBytesRecorded >= capacity) {
            MarkDone(h);
            d.counters->buffers.fetch_add(1, std::memory_order_relaxed);
            notes.push_back({dp, MM_WIM_DATA, h, {}});
            ++d.pending;
        ++d.unposted;
            d.inQueue.pop_front();
        }
    }
}

// Shard lock held: the device is looked at again at `at` (absolute ms; 0: not until it is kicked).
// Deadlines fall on a grid of kGridMs, so that a thread wakes once for the devices due together; the
// times of the audio itself are exact (they are reckoned from the start of each run), only the
// looks are up to kGridMs late.
void Schedule(Shard& s, Device& d, ULONGLONG at) {
    ++d.token;
    if (at) s.deadlines.push({CeilDiv(at, kGridMs) * kGridMs, d.weak_from_this(), d.token});
}

// A pacing thread that is awake looks at the kicked devices before it sleeps again; one that wakes
// within a grid step anyway looks at them then, as it would at a deadline (thousands of streams that
// start at once do not wake it once each).
void KickLocked(Shard& s, const std::shared_ptr<Device>& d) {
    if (!d->kicked) {
        d->kicked = true;
        s.kicked.push_back(d);
    }
    s.kick = true;
    if (s.wakesAt != 0 && s.wakesAt > GetTickCount64() + kGridMs) s.wake.notify_one();
}

// Shard lock held: the block joins its device's queue, as written at `at`.
void EnqueueLocked(Shard& s, const std::shared_ptr<Device>& d, std::shared_ptr<OutBlock> block, ULONGLONG at) {
    WAVEHDR* pwh = block->hdr;
    if (!d->open) {
        // Closed meanwhile (a host that writes and closes at once from two threads): never played.
        std::atomic_ref<DWORD>(pwh->dwFlags).fetch_and(~static_cast<DWORD>(WHDR_INQUEUE), std::memory_order_release);
        return;
    }
    block->startPos = d->written;
    block->endPos = d->written + pwh->dwBufferLength;
    // The device clock at the write (a pause since then moves it back by no more than the pause).
    const ULONGLONG stopped = d->paused ? std::min(at, d->pausedAt) : at;
    block->writeClock = stopped > d->openTime + d->pausedTotal ? stopped - d->openTime - d->pausedTotal : 0;
    d->written = block->endPos;
    const bool first = d->queue.empty();
    d->queue.push_back(std::move(block));
    if (first || !d->queue.front()->started || d->conversion.Active()) KickLocked(s, d);
}

// Shard lock held: an input's buffer joins its queue.
void AddInputLocked(Shard& s, const std::shared_ptr<Device>& d, WAVEHDR* pwh) {
    if (!d->open) {
        // Closed meanwhile (a host that adds and closes at once from two threads): never filled.
        std::atomic_ref<DWORD>(pwh->dwFlags).fetch_and(~static_cast<DWORD>(WHDR_INQUEUE), std::memory_order_release);
        return;
    }
    d->inQueue.push_back(pwh);
    if (d->started && d->inQueue.size() == 1) KickLocked(s, d);
}

// Shard lock held: the blocks written and the buffers added while the lock was busy join their queues,
// in the order written.
void DrainInbound(Shard& s) {
    Inbound* list = s.inbound.exchange(nullptr, std::memory_order_acq_rel);
    Inbound* ordered = nullptr;
    while (list) {
        Inbound* next = list->next;
        list->next = ordered;
        ordered = list;
        list = next;
    }
    while (ordered) {
        std::unique_ptr<Inbound> in(ordered);
        ordered = ordered->next;
        if (in->input) {
            AddInputLocked(s, in->device, in->input);
        } else {
            EnqueueLocked(s, in->device, std::move(in->block), in->at);
        }
    }
}

// No lock held: the taps of the lines that hear each slice get it.
void PassToTaps(const std::vector<Send>& sends) {
    RouteTable& r = R();
    for (const Send& send : sends) {
        if (!send.line) continue;
        std::vector<std::shared_ptr<const vwave::LineTap>> taps;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            auto port = r.ports.find(send.line);
            if (port == r.ports.end()) continue;
            for (DWORD listener : port->second.heardBy)
                if (auto tap = r.taps.find(listener); tap != r.taps.end()) taps.push_back(tap->second);
        }
        for (const auto& tap : taps) (*tap)(send.line, send.Frames(), send.Count());
    }
}

void ShardLoop(Shard* shard, std::thread previous) {
    // The thread before this one has left the loop for good; it ends before this one works.
    if (previous.joinable()) previous.join();
    Shard& s = *shard;
    t_pacingThread = true;
    t_ownShard = shard;
    // What a pass gathers. The lists and buffers keep their room from pass to pass: a pass allocates
    // nothing in the steady state.
    struct BlockJob {
        std::shared_ptr<Device> device;
        std::shared_ptr<OutBlock> block;
        unsigned epoch;
    };
    struct InputJob {
        std::shared_ptr<Device> device;
        unsigned epoch;
        int64_t due;
        Bytes data;
    };
    std::vector<std::shared_ptr<Device>> due;
    std::vector<BlockJob> blockJobs;
    std::vector<Bytes> converted;
    std::vector<Note> notes;
    std::vector<Send> sends;
    std::vector<FlushJob> flushes;
    std::vector<InputJob> inputs;  // the first inputCount are this pass's
    size_t inputCount = 0;
    std::vector<std::shared_ptr<Device>> looked;
    Bytes line, tail;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (s.devices.empty()) {
            s.running = false;
            s.passing.store(false);
            std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>>().swap(s.deadlines);
            return;
        }
        s.passing.store(true);
        DrainInbound(s);
        s.kick = false;
        ULONGLONG now = GetTickCount64();
        due.swap(s.kicked);
        for (auto& d : due) d->kicked = false;
        while (!s.deadlines.empty() && s.deadlines.top().at <= now) {
            std::shared_ptr<Device> d = s.deadlines.top().device.lock();
            const uint64_t token = s.deadlines.top().token;
            s.deadlines.pop();
            if (!d || !d->open || d->token != token) continue;
            ++d->token;
            due.push_back(std::move(d));
        }
        // A device held back (tests) is looked at when its hold ends.
        due.erase(std::remove_if(due.begin(), due.end(),
                                 [&](const std::shared_ptr<Device>& d) {
                                     if (d->heldUntil <= now) return false;
                                     Schedule(s, *d, d->heldUntil);
                                     return true;
                                 }),
                  due.end());
        if (due.empty()) {
            // A writer that saw a pass running left its block on the inbound list for this thread.
            s.passing.store(false);
            if (s.inbound.load() != nullptr) continue;
            if (s.deadlines.empty()) {
                s.wakesAt = kNever;
                s.wake.wait(lock, [&] { return s.kick || s.devices.empty(); });
            } else {
                const ULONGLONG at = s.deadlines.top().at;
                s.wakesAt = std::max(at, now);
                s.wake.wait_for(lock, std::chrono::milliseconds(at > now ? at - now : 0), [&] { return s.kick; });
            }
            s.wakesAt = 0;
            continue;
        }
        std::sort(due.begin(), due.end());
        due.erase(std::unique(due.begin(), due.end()), due.end());

        // Convert the blocks written since the last look, in order, as far as kConvertAheadFrames of
        // line audio ahead (a host that queues seconds at once does not hold the other devices up).
        for (auto& d : due) {
            if (d->input || !d->open || !d->conversion.Active()) continue;
            ULONGLONG ahead = 0;
            for (auto& b : d->queue) {
                if (ahead >= kConvertAheadFrames) break;
                if (!b->converted) {
                    blockJobs.push_back({d, b, d->epoch});
                    ahead += b->raw.size() * kLineRate / std::max<DWORD>(d->avgBytes, 1);
                } else if (!b->started || b->endClock > d->Clock(now)) {
                    ahead += b->line.size() / kLineFrameBytes;
                }
            }
        }
        if (!blockJobs.empty()) {
            lock.unlock();
            converted.resize(blockJobs.size());
            for (size_t i = 0; i < blockJobs.size(); ++i) {
                Device& d = *blockJobs[i].device;
                if (d.conversionEpoch != blockJobs[i].epoch) {
                    d.conversion.Reset();
                    d.conversionEpoch = blockJobs[i].epoch;
                }
                d.conversion.Convert(blockJobs[i].block->raw.data(), blockJobs[i].block->raw.size(), false, converted[i]);
            }
            lock.lock();
            for (size_t i = 0; i < blockJobs.size(); ++i) {
                blockJobs[i].block->line = std::move(converted[i]);
                blockJobs[i].block->converted = true;
            }
            now = GetTickCount64();
        }

        // Play and record up to now.
        for (auto& d : due) {
            if (!d->open) continue;
            if (!d->input) {
                ULONGLONG next = AdvanceOutput(d, now, notes, sends, flushes);
                UpdateFlowing(*d);
                // Blocks still to convert: looked at again within a slice (at once when one is next).
                if (!d->paused && d->conversion.Active())
                    for (auto& b : d->queue)
                        if (!b->converted) {
                            const ULONGLONG soon = b == d->queue.front() ? now : now + kSliceMs;
                            next = next ? std::min(next, soon) : soon;
                            break;
                        }
                Schedule(s, *d, next);
            } else if (d->started) {
                if (inputCount == inputs.size()) inputs.emplace_back();
                InputJob& job = inputs[inputCount++];
                job.device = d;
                job.epoch = d->epoch;
                job.due = ClockFrame(now) - kListenDelayFrames;
                job.data.clear();
                d->taking = true;
            }
        }
        lock.unlock();

        // The far ends hear what plays; the dry outputs' tails follow their last blocks.
        for (auto& f : flushes) {
            Device& d = *f.device;
            if (d.conversionEpoch != f.epoch) continue;
            tail.clear();
            d.conversion.Convert(nullptr, 0, true, tail);
            if (!f.targets || f.targets->empty() || tail.size() < kLineFrameBytes) continue;
            std::vector<int16_t> frames(tail.size() / kLineFrameBytes);
            std::memcpy(frames.data(), tail.data(), frames.size() * 2);
            sends.push_back({f.targets, d.lineId, &d, f.device, f.stamp, std::move(frames), nullptr, nullptr, 0});
        }
        for (auto& send : sends)
            if (send.targets)
                for (auto& in : *send.targets)
                    Arrive(*in, send.id, send.source, send.stamp, send.Frames(), send.Count());
        if (R().anyTap.load()) PassToTaps(sends);
        for (size_t i = 0; i < inputCount; ++i) {
            InputJob& job = inputs[i];
            Device& d = *job.device;
            TakeRecorded(d, job.due, line, looked);
            looked.clear();
            if (d.conversion.Active()) {
                if (d.conversionEpoch != job.epoch) {
                    d.conversion.Reset();
                    d.conversionEpoch = job.epoch;
                }
                d.conversion.Convert(line.data(), line.size(), false, job.data);
            } else {
                job.data.swap(line);
            }
        }

        lock.lock();
        // The slices read in place are on their way: the blocks may go back from now on.
        bool readDone = false;
        for (auto& send : sends)
            if (send.block) {
                --send.id->reading;
                if (send.doneOnceRead) MarkDone(send.doneOnceRead);
                readDone = true;
            }
        now = GetTickCount64();
        for (size_t i = 0; i < inputCount; ++i) {
            InputJob& job = inputs[i];
            Device& d = *job.device;
            d.taking = false;
            if (!d.open || !d.started || d.epoch != job.epoch) continue;
            FillInput(job.device, job.data, notes);
            Schedule(s, d, now + InputWait(d));
        }
        const bool stopsWait = inputCount > 0 && s.takeWaiters > 0;
        lock.unlock();
        if (readDone || stopsWait) s.settled.notify_all();
        DeliverAll(notes);
        // The last reference to a device that was closed meanwhile may be one of these: let it go
        // (closing its conversion stream and file) without the lock.
        notes.clear();
        sends.clear();
        flushes.clear();
        // A buffer that once held far more than a pass's audio (an input that fell behind) is let go.
        for (size_t i = 0; i < inputCount; ++i) {
            inputs[i].device.reset();
            if (inputs[i].data.capacity() > kKeptBufferBytes) Bytes().swap(inputs[i].data);
        }
        if (line.capacity() > kKeptBufferBytes) Bytes().swap(line);
        inputCount = 0;
        blockJobs.clear();
        converted.clear();
        due.clear();
        lock.lock();
    }
}

std::atomic<bool> g_anyPacingThread{false};  // the pool of shards has started a thread

// Shard lock held: the shard's thread runs (starting it when needed).
void EnsureRunning(Shard& s) {
    if (s.running) return;
    s.running = true;
    g_anyPacingThread.store(true);
    s.thread = std::thread(ShardLoop, &s, std::move(s.thread));
}

// When the module is unloaded (or the process exits) every pacing thread is joined once it has left
// its loop: the devices that are still closing (their last holders let go on other threads) get up to
// a second together; a thread still pacing an open device after that (a host that exits with a call
// up) is left to the exit.
struct PacingThreadsJoiner {
    ~PacingThreadsJoiner() {
        if (!g_anyPacingThread.load()) return;  // nothing to join (and no pool to make now)
        const ULONGLONG until = GetTickCount64() + 1000;
        for (const std::unique_ptr<Shard>& shard : P().shards) {
            std::thread ended;
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(shard->mutex);
                    if (!shard->running) {
                        ended = std::move(shard->thread);
                        break;
                    }
                    if (GetTickCount64() >= until) {
                        if (shard->thread.joinable()) shard->thread.detach();
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (ended.joinable()) ended.join();
        }
    }
} g_pacingThreadsJoiner;

// ---------------------------------------------------------------------------------------------
// Opening and closing.

const DWORD kOpenFlags = WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED | WAVE_FORMAT_DIRECT |
                         WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE | CALLBACK_TYPEMASK;

std::shared_ptr<CounterBlock> CountersOf(bool input, DWORD id) {
    Settings& st = Set();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto& slot = st.counters[{input, id}];
    if (!slot) slot = std::make_shared<CounterBlock>();
    return slot;
}

// Takes the device off its shard and its routes (it stays alive while others hold it).
void Unlist(const std::shared_ptr<Device>& d) {
    RegisterDevice(d, false);
    if (d->input) StopArrivals(*d);
    Settings& st = Set();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (d->file) st.mapperFileBusy = false;
    if (!d->input && d->lineId) st.openOutputs.erase(d->id);
}

MMRESULT OpenDevice(uintptr_t* handle, bool input, UINT id, LPCWAVEFORMATEX pwfx, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
    if (flags & ~kOpenFlags) return MMSYSERR_INVALFLAG;
    Notify notify;
    switch (flags & CALLBACK_TYPEMASK) {
    case CALLBACK_NULL: notify = Notify::None; break;
    case CALLBACK_WINDOW: notify = Notify::Window; break;
    case CALLBACK_THREAD: notify = Notify::Thread; break;
    case CALLBACK_FUNCTION: notify = Notify::Function; break;
    case CALLBACK_EVENT: notify = Notify::Event; break;
    default: return MMSYSERR_INVALFLAG;
    }
    const bool mapper = id == WAVE_MAPPER;
    vtapi::WaveDevice line{};
    if (!mapper && !FindLineDevice(id, input, &line)) return MMSYSERR_BADDEVICEID;
    if (!pwfx) return MMSYSERR_INVALPARAM;
    Bytes format = CopyFormat(pwfx);

    Settings& st = Set();
    vwave::FormatPolicy policy;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        policy = PolicyOf(id, input);
    }
    if (MMRESULT r = Accepts(policy, mapper, input, format, flags)) return r;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!handle) return MMSYSERR_INVALPARAM;
    if (notify == Notify::Window && !IsWindow(reinterpret_cast<HWND>(callback))) return MMSYSERR_INVALPARAM;
    if ((notify == Notify::Thread || notify == Notify::Function || notify == Notify::Event) && !callback)
        return MMSYSERR_INVALPARAM;

    // Apart from its control block, which comes from the pools: the deadlines and the far ends' arrivals
    // keep weak references for up to a second after a close, and the device's memory goes back when its
    // last user lets go of it rather than when the last of those goes on a pacing thread (a large free
    // there can hold the pass on the allocator while thousands of ending streams free theirs).
    auto d = std::shared_ptr<Device>(new Device(), std::default_delete<Device>(), Pooled<Device>());
    d->input = input;
    d->id = mapper ? WAVE_MAPPER : id;
    d->lineId = mapper ? 0 : line.lineId;
    d->format.assign(format.begin(), format.end());
    const WAVEFORMATEX& f = Wfx(d->format);
    d->avgBytes = f.nAvgBytesPerSec;
    d->blockAlign = f.nBlockAlign;
    d->rate = f.nSamplesPerSec;
    d->notify = notify;
    d->callback = callback;
    d->instance = instance;
    // A line device not in the line's format converts to and from it; a mapper output whose format has
    // no fixed byte rate per sample (a codec) converts to time the audio it delivers.
    const bool plain = f.wFormatTag == WAVE_FORMAT_PCM || IsG711(f.wFormatTag);
    const bool convert = input ? (!mapper && !IsLineFormat(f)) || (mapper && !IsLineFormat(f))
                               : (!mapper && !IsLineFormat(f)) || (mapper && !plain);
    if (convert) {
        const bool ok = input ? d->conversion.Open(&kLineFormat, &f) : d->conversion.Open(&f, &kLineFormat);
        if (!ok) return WAVERR_BADFORMAT;
    }
    d->lineTimed = !input && (d->lineId != 0 || convert);

    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!input && !mapper) {
            if (st.openOutputs.count(d->id)) return MMSYSERR_ALLOCATED;
            st.openOutputs.insert(d->id);
        }
        if (!input && mapper && !st.mapperFile.empty() && !st.mapperFileBusy) {
            st.mapperFileBusy = true;
            fileName = st.mapperFile;
        }
    }
    if (!fileName.empty()) {
        auto writer = std::make_shared<WavWriter>();
        if (writer->Open(fileName, format, f.wFormatTag == WAVE_FORMAT_PCM)) {
            d->file = writer;
        } else {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.mapperFileBusy = false;
        }
    }
    d->counters = CountersOf(input, d->id);
    const uintptr_t serial = P().nextSerial.fetch_add(1);
    d->handle = kHandleBase + serial * 64 + serial % P().shards.size();
    Shard& s = ShardOfHandle(d->handle);
    d->shard = &s;
    d->openTime = GetTickCount64();
    RegisterDevice(d, true);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.devices.emplace(d->handle, d);
        EnsureRunning(s);
    }
    {
        std::lock_guard<std::shared_mutex> lock(s.openLock);
        s.openHandles.emplace(d->handle, d);
    }
    P().openDevices.fetch_add(1);
    d->counters->opens.fetch_add(1);
    if (!Deliver(*d, input ? MM_WIM_OPEN : MM_WOM_OPEN, nullptr)) {
        {
            std::lock_guard<std::shared_mutex> lock(s.openLock);
            s.openHandles.erase(d->handle);
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            d->open = false;
            s.devices.erase(d->handle);
            s.wake.notify_one();
        }
        P().openDevices.fetch_sub(1);
        d->counters->opens.fetch_sub(1);
        Unlist(d);
        if (d->file) d->file->Finish();
        return MMSYSERR_INVALPARAM;
    }
    *handle = d->handle;
    return MMSYSERR_NOERROR;
}

MMRESULT CloseDevice(uintptr_t handle, bool input) {
    Shard& s = ShardOfHandle(handle);
    std::shared_ptr<Device> d;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        DrainInbound(s);
        d = FindIn(s, handle, input);
        if (!d) return MMSYSERR_INVALHANDLE;
        if (input ? !d->inQueue.empty() : !d->queue.empty()) return WAVERR_STILLPLAYING;
        WaitSettled(lock, d);
        DrainInbound(s);
        if (!d->open) return MMSYSERR_INVALHANDLE;
        if (input ? !d->inQueue.empty() : !d->queue.empty()) return WAVERR_STILLPLAYING;
        d->open = false;
        d->started = false;
        d->flowing.store(false);
        s.devices.erase(handle);
        // The pacing thread finds a closed device gone at its next look; it is woken only to end.
        if (s.devices.empty()) s.wake.notify_one();
    }
    {
        std::lock_guard<std::shared_mutex> lock(s.openLock);
        s.openHandles.erase(handle);
    }
    P().openDevices.fetch_sub(1);
    Unlist(d);
    if (d->file) d->file->Finish();
    Deliver(*d, input ? MM_WIM_CLOSE : MM_WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

bool HeaderArgsOk(LPWAVEHDR pwh, UINT cbwh) { return pwh && cbwh >= sizeof(WAVEHDR); }

// The flags of a header that is not queued are the caller's alone; those of a queued one are the
// pacing thread's (marked done there), so they are read and changed atomically.
MMRESULT PrepareHeader(uintptr_t handle, bool input, LPWAVEHDR pwh, UINT cbwh, bool prepare) {
    Shard& s = ShardOfHandle(handle);
    {
        std::shared_lock<std::shared_mutex> lock(s.openLock);
        auto it = s.openHandles.find(handle);
        if (it == s.openHandles.end() || it->second->input != input) return MMSYSERR_INVALHANDLE;
    }
    if (!HeaderArgsOk(pwh, cbwh)) return MMSYSERR_INVALPARAM;
    std::atomic_ref<DWORD> flags(pwh->dwFlags);
    if (flags.load(std::memory_order_acquire) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (prepare)
        flags.fetch_or(WHDR_PREPARED, std::memory_order_relaxed);
    else
        flags.fetch_and(~static_cast<DWORD>(WHDR_PREPARED), std::memory_order_relaxed);
    return MMSYSERR_NOERROR;
}

// Shard lock held: device bytes played so far.
ULONGLONG PlayedBytes(const Device& d, ULONGLONG clock) {
    ULONGLONG bytes = d.played;
    if (!d.queue.empty() && d.queue.front()->started) {
        const OutBlock& b = *d.queue.front();
        if (clock >= b.endClock) {
            bytes = b.endPos;
        } else if (clock > b.startClock) {
            bytes = b.startPos + (b.endPos - b.startPos) * (clock - b.startClock) / (b.endClock - b.startClock);
        } else {
            bytes = b.startPos;
        }
    }
    return bytes;
}

MMRESULT GetPosition(uintptr_t handle, bool input, LPMMTIME pmmt, UINT cbmmt) {
    Shard& s = ShardOfHandle(handle);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = FindIn(s, handle, input);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!pmmt || cbmmt < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    ULONGLONG bytes = input ? d->recorded : PlayedBytes(*d, d->Clock(GetTickCount64()));
    bytes -= bytes % d->blockAlign;
    switch (pmmt->wType) {
    case TIME_MS:
        pmmt->u.ms = static_cast<DWORD>(bytes * 1000 / d->avgBytes);
        break;
    case TIME_SAMPLES:
        if (Wfx(d->format).wFormatTag == WAVE_FORMAT_PCM || IsG711(Wfx(d->format).wFormatTag)) {
            pmmt->u.sample = static_cast<DWORD>(bytes / d->blockAlign);
        } else {
            pmmt->u.sample = static_cast<DWORD>(bytes * d->rate / d->avgBytes);
        }
        break;
    default:
        pmmt->wType = TIME_BYTES;
        pmmt->u.cb = static_cast<DWORD>(bytes);
        break;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT GetId(uintptr_t handle, bool input, UINT* id) {
    Shard& s = ShardOfHandle(handle);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = FindIn(s, handle, input);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!id) return MMSYSERR_INVALPARAM;
    *id = d->id;
    return MMSYSERR_NOERROR;
}

// Caps of a device: name, direct standard formats, channels. False for an unknown device.
bool DeviceCaps(UINT_PTR id, bool input, char* name, DWORD* formats, WORD* channels) {
    const bool mapper = id == WAVE_MAPPER || id == static_cast<UINT_PTR>(-1);
    std::string text;
    if (mapper) {
        text = input ? "Vesmor Wave Mapper In" : "Vesmor Wave Mapper Out";
    } else {
        vtapi::WaveDevice line{};
        if (id > 0xFFFFFFFFu || !FindLineDevice(static_cast<DWORD>(id), input, &line)) return false;
        text = line.name;
    }
    std::memset(name, 0, MAXPNAMELEN);
    std::memcpy(name, text.data(), std::min<size_t>(text.size(), MAXPNAMELEN - 1));
    vwave::FormatPolicy policy;
    {
        std::lock_guard<std::mutex> lock(Set().mutex);
        policy = PolicyOf(mapper ? WAVE_MAPPER : static_cast<DWORD>(id), input);
    }
    *formats = StandardFormats(policy, mapper);
    *channels = mapper ? 2 : 1;
    return true;
}

HWAVEOUT AsOut(uintptr_t h) { return reinterpret_cast<HWAVEOUT>(h); }
HWAVEIN AsIn(uintptr_t h) { return reinterpret_cast<HWAVEIN>(h); }
uintptr_t Raw(const void* h) { return reinterpret_cast<uintptr_t>(h); }

bool KnownHandle(uintptr_t h) { return h >= kHandleBase; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output devices.

UINT waveOutGetNumDevs() { return NumDevs(false); }

MMRESULT waveOutGetDevCapsA(UINT_PTR uDeviceID, LPWAVEOUTCAPSA pwoc, UINT cbwoc) {
    if (!pwoc) return MMSYSERR_INVALPARAM;
    WAVEOUTCAPSA caps{};
    caps.vDriverVersion = 0x0100;
    if (!DeviceCaps(uDeviceID, false, caps.szPname, &caps.dwFormats, &caps.wChannels)) return MMSYSERR_BADDEVICEID;
    caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_SAMPLEACCURATE;
    std::memcpy(pwoc, &caps, std::min<size_t>(cbwoc, sizeof caps));
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen) {
    if (phwo && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwo = nullptr;
    uintptr_t h = 0;
    MMRESULT r = OpenDevice(phwo ? &h : nullptr, false, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (r == MMSYSERR_NOERROR && phwo && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwo = AsOut(h);
    return r;
}

MMRESULT waveOutClose(HWAVEOUT hwo) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    return CloseDevice(Raw(hwo), false);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    return PrepareHeader(Raw(hwo), false, pwh, cbwh, true);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    return PrepareHeader(Raw(hwo), false, pwh, cbwh, false);
}

namespace {

// An open output by its handle, without the shard's lock (null: not an open output).
std::shared_ptr<Device> OpenDevice(uintptr_t handle, bool input) {
    if (!KnownHandle(handle)) return nullptr;
    Shard& s = ShardOfHandle(handle);
    std::shared_lock<std::shared_mutex> lock(s.openLock);
    auto it = s.openHandles.find(handle);
    return it != s.openHandles.end() && it->second->input == input ? it->second : nullptr;
}

std::shared_ptr<Device> OpenOutput(HWAVEOUT hwo) { return OpenDevice(Raw(hwo), false); }

// Shard lock not held: a block or buffer joins its queue at once (addLocked), or, when a pass holds
// the lock, the shard's inbound list (as the item makeItem gives).
template <class AddLocked, class MakeItem>
void HandToShard(Shard& s, AddLocked addLocked, MakeItem makeItem) {
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A pass holds the lock: the item waits on the inbound list, which the pass empties.
        Inbound* item = makeItem();
        item->next = s.inbound.load();
        while (!s.inbound.compare_exchange_weak(item->next, item)) {
        }
        if (s.passing.load()) return;
        // The pacing thread may be asleep: hand the item on now.
        lock.lock();
        DrainInbound(s);
        return;
    }
    DrainInbound(s);  // what came earlier goes first
    addLocked();
}

}  // namespace

MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    std::shared_ptr<Device> d = OpenOutput(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    Shard& s = *d->shard;
    if (!HeaderArgsOk(pwh, cbwh)) return MMSYSERR_INVALPARAM;
    std::atomic_ref<DWORD> flags(pwh->dwFlags);
    const DWORD was = flags.load(std::memory_order_acquire);
    if (!(was & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (was & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!pwh->lpData && pwh->dwBufferLength) return MMSYSERR_INVALPARAM;
    // The conversion and the file are the device's from its open on: the block is made without the lock.
    auto block = std::allocate_shared<OutBlock>(Pooled<OutBlock>());
    block->hdr = pwh;
    if (pwh->dwBufferLength) {
        if (d->conversion.Active() || d->file) {
            block->raw.assign(pwh->lpData, pwh->lpData + pwh->dwBufferLength);
        } else {
            block->view = reinterpret_cast<const uint8_t*>(pwh->lpData);
            block->viewSize = pwh->dwBufferLength;
        }
    }
    block->converted = !d->conversion.Active();
    flags.store((was | WHDR_INQUEUE) & ~static_cast<DWORD>(WHDR_DONE), std::memory_order_release);
    const ULONGLONG at = GetTickCount64();
    HandToShard(
        s, [&] { EnqueueLocked(s, d, std::move(block), at); },
        [&] { return new Inbound{d, std::move(block), nullptr, at}; });
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT hwo) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    Shard& s = ShardOfHandle(Raw(hwo));
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = FindIn(s, Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!d->paused) {
        d->pausedAt = GetTickCount64();
        d->paused = true;
        UpdateFlowing(*d);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT hwo) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    Shard& s = ShardOfHandle(Raw(hwo));
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = FindIn(s, Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (d->paused) {
        d->pausedTotal += GetTickCount64() - d->pausedAt;
        d->paused = false;
        // The far ends hear the rest of the run after the pause: its frames move with the clock.
        d->runFrame = ClockFrame(d->Absolute(d->runClock));
        UpdateFlowing(*d);
        KickLocked(s, d);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT hwo) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    Shard& s = ShardOfHandle(Raw(hwo));
    std::vector<Note> notes;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        auto d = FindIn(s, Raw(hwo), false);
        if (!d) return MMSYSERR_INVALHANDLE;
        WaitSettled(lock, d);
        if (!d->open) return MMSYSERR_INVALHANDLE;
        DrainInbound(s);
        const ULONGLONG clock = d->Clock(GetTickCount64());
        for (auto& bp : d->queue) {
            OutBlock& b = *bp;
            ULONGLONG playedBytes = 0;
            if (b.started) {
                playedBytes = PlayedBytes(*d, clock) - b.startPos;
                playedBytes = std::min(playedBytes, b.endPos - b.startPos);
                playedBytes -= playedBytes % d->blockAlign;
            }
            d->counters->bytes.fetch_add(playedBytes, std::memory_order_relaxed);
            d->counters->buffers.fetch_add(1, std::memory_order_relaxed);
            MarkDone(b.hdr);
            Note n{d, MM_WOM_DONE, b.hdr, {}};
            if (d->file && playedBytes) n.fileBytes.assign(b.raw.begin(), b.raw.begin() + playedBytes);
            notes.push_back(std::move(n));
            ++d->pending;
            ++d->unposted;
        }
        d->queue.clear();
        d->written = d->played = 0;
        d->runUnits = d->runSent = 0;
        d->runClock = d->lastEndClock = clock;
        ++d->epoch;
        UpdateFlowing(*d);
        Schedule(s, *d, 0);
    }
    DeliverAll(notes);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    return GetPosition(Raw(hwo), false, pmmt, cbmmt);
}

MMRESULT waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume) {
    auto d = OpenOutput(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!pdwVolume) return MMSYSERR_INVALPARAM;
    *pdwVolume = d->volume.load();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume) {
    auto d = OpenOutput(hwo);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->volume.store(dwVolume);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetID(HWAVEOUT hwo, UINT* puDeviceID) {
    if (!KnownHandle(Raw(hwo))) return MMSYSERR_INVALHANDLE;
    return GetId(Raw(hwo), false, puDeviceID);
}

// ---------------------------------------------------------------------------------------------
// Input devices.

UINT waveInGetNumDevs() { return NumDevs(true); }

MMRESULT waveInGetDevCapsA(UINT_PTR uDeviceID, LPWAVEINCAPSA pwic, UINT cbwic) {
    if (!pwic) return MMSYSERR_INVALPARAM;
    WAVEINCAPSA caps{};
    caps.vDriverVersion = 0x0100;
    if (!DeviceCaps(uDeviceID, true, caps.szPname, &caps.dwFormats, &caps.wChannels)) return MMSYSERR_BADDEVICEID;
    std::memcpy(pwic, &caps, std::min<size_t>(cbwic, sizeof caps));
    return MMSYSERR_NOERROR;
}

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                    DWORD fdwOpen) {
    if (phwi && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwi = nullptr;
    uintptr_t h = 0;
    MMRESULT r = OpenDevice(phwi ? &h : nullptr, true, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen);
    if (r == MMSYSERR_NOERROR && phwi && !(fdwOpen & WAVE_FORMAT_QUERY)) *phwi = AsIn(h);
    return r;
}

MMRESULT waveInClose(HWAVEIN hwi) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    return CloseDevice(Raw(hwi), true);
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    return PrepareHeader(Raw(hwi), true, pwh, cbwh, true);
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    return PrepareHeader(Raw(hwi), true, pwh, cbwh, false);
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    // A recorder gives its buffer back from whatever thread handled it: like a written block, the
    // buffer never waits for a pacing pass.
    std::shared_ptr<Device> d = OpenDevice(Raw(hwi), true);
    if (!d) return MMSYSERR_INVALHANDLE;
    Shard& s = *d->shard;
    if (!HeaderArgsOk(pwh, cbwh)) return MMSYSERR_INVALPARAM;
    std::atomic_ref<DWORD> flags(pwh->dwFlags);
    const DWORD was = flags.load(std::memory_order_acquire);
    if (!(was & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (was & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!pwh->lpData || pwh->dwBufferLength < d->blockAlign) return MMSYSERR_INVALPARAM;
    pwh->dwBytesRecorded = 0;
    flags.store((was | WHDR_INQUEUE) & ~static_cast<DWORD>(WHDR_DONE), std::memory_order_release);
    HandToShard(
        s, [&] { AddInputLocked(s, d, pwh); }, [&] { return new Inbound{d, nullptr, pwh, GetTickCount64()}; });
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN hwi) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    Shard& s = ShardOfHandle(Raw(hwi));
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        d = FindIn(s, Raw(hwi), true);
        if (!d) return MMSYSERR_INVALHANDLE;
        if (d->started) return MMSYSERR_NOERROR;
        d->started = true;
    }
    StartArrivals(*d, ClockFrame(GetTickCount64()) - kListenDelayFrames);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (d->open && d->started) KickLocked(s, d);
    return MMSYSERR_NOERROR;
}

namespace {

// Stops an input device; with all, every queued buffer comes back, else the one being filled when it
// holds data.
MMRESULT StopInput(HWAVEIN hwi, bool all) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    Shard& s = ShardOfHandle(Raw(hwi));
    std::vector<Note> notes;
    std::vector<std::shared_ptr<Device>> looked;  // let go of after the lock
    std::shared_ptr<Device> d;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        d = FindIn(s, Raw(hwi), true);
        if (!d) return MMSYSERR_INVALHANDLE;
        // Every notification so far is out, and a pass that took arrivals of the input has written them
        // (and sent what they filled) before the stop records the rest. A procedure called from a pacing
        // thread waits for neither (the pass's arrivals are then dropped with the stop). What a pass does
        // outside the lock takes only the inputs' arrival locks and, through a line's tap, the telephony
        // service's own; nobody stops an input while holding either.
        for (;;) {
            WaitSettled(lock, d);
            if (!d->taking || t_pacingThread) break;
            ++s.takeWaiters;
            s.settled.wait(lock, [&] { return !d->taking; });
            --s.takeWaiters;
        }
        if (!d->open) return MMSYSERR_INVALHANDLE;
        DrainInbound(s);  // buffers added before the stop are its to give back
        // What arrived up to now is recorded first (the shard's lock, then the input's arrival lock); not
        // for an input whose audio is converted (its pacing thread alone converts it).
        if (d->started && !d->taking && !d->conversion.Active()) {
            Bytes line;
            TakeRecorded(*d, ClockFrame(GetTickCount64()) - kListenDelayFrames, line, looked);
            FillInput(d, line, notes);
        }
        d->started = false;
        ++d->epoch;
        Schedule(s, *d, 0);
        while (!d->inQueue.empty() && (all || d->inQueue.front()->dwBytesRecorded > 0)) {
            WAVEHDR* h = d->inQueue.front();
            MarkDone(h);
            notes.push_back({d, MM_WIM_DATA, h, {}});
            ++d->pending;
            ++d->unposted;
            d->counters->buffers.fetch_add(1, std::memory_order_relaxed);
            d->inQueue.pop_front();
            if (!all) break;
        }
        if (all) d->recorded = 0;
    }
    StopArrivals(*d);
    DeliverAll(notes);
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT waveInStop(HWAVEIN hwi) { return StopInput(hwi, false); }

MMRESULT waveInReset(HWAVEIN hwi) { return StopInput(hwi, true); }

MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    return GetPosition(Raw(hwi), true, pmmt, cbmmt);
}

MMRESULT waveInGetID(HWAVEIN hwi, UINT* puDeviceID) {
    if (!KnownHandle(Raw(hwi))) return MMSYSERR_INVALHANDLE;
    return GetId(Raw(hwi), true, puDeviceID);
}

// ---------------------------------------------------------------------------------------------
// Test API and routes.

namespace vwave {

void SetFormatPolicy(const FormatPolicy& policy, Direction direction, DWORD deviceId) {
    Settings& e = Set();
    std::lock_guard<std::mutex> lock(e.mutex);
    for (bool input : {false, true}) {
        if (direction == Direction::Output && input) continue;
        if (direction == Direction::Input && !input) continue;
        auto& all = input ? e.inPolicy : e.outPolicy;
        auto& one = input ? e.inPolicies : e.outPolicies;
        if (deviceId == kEveryDevice) {
            all = policy;
            one.clear();
        } else {
            one[deviceId] = policy;
        }
    }
}

FormatPolicy GetFormatPolicy(DWORD deviceId, bool input) {
    std::lock_guard<std::mutex> lock(Set().mutex);
    return PolicyOf(deviceId, input);
}

void SetMapperOutputFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(Set().mutex);
    Set().mapperFile = path;
}

std::string MapperOutputFile() {
    std::lock_guard<std::mutex> lock(Set().mutex);
    return Set().mapperFile;
}

const WAVEFORMATEX& LineFormat() { return kLineFormat; }

Counters GetCounters(DWORD deviceId, bool input) {
    std::shared_ptr<CounterBlock> c;
    {
        std::lock_guard<std::mutex> lock(Set().mutex);
        auto it = Set().counters.find({input, deviceId});
        if (it == Set().counters.end()) return Counters{};
        c = it->second;
    }
    return {c->bytes.load(), c->buffers.load(), c->peerBytes.load(), c->opens.load()};
}

size_t OpenDeviceCount() { return P().openDevices.load(); }

bool HoldPacing(HWAVEOUT device, DWORD milliseconds) {
    const uintptr_t handle = Raw(device);
    if (!KnownHandle(handle)) return false;
    Shard& s = ShardOfHandle(handle);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto d = FindIn(s, handle, false);
    if (!d) return false;
    d->heldUntil = GetTickCount64() + milliseconds;
    Schedule(s, *d, d->heldUntil);
    s.wake.notify_one();
    return true;
}

void Reset() {
    {
        Settings& e = Set();
        std::lock_guard<std::mutex> lock(e.mutex);
        e.outPolicy = e.inPolicy = FormatPolicy{};
        e.outPolicies.clear();
        e.inPolicies.clear();
        e.mapperFile.clear();
        // Devices still open keep counting into their blocks; new opens start afresh.
        e.counters.clear();
    }
    RouteTicket ticket = TakeRouteTicket();
    Submit(ticket, [] {
        RouteTable& r = R();
        std::set<DWORD> touched;
        for (auto& [line, port] : r.ports) IsolateLocked(r, line, touched);
        for (DWORD line : touched) RetargetLocked(r, line);
    });
}

RouteTicket TakeRouteTicket() { return R().nextTicket.fetch_add(1); }

void ConnectLines(DWORD a, DWORD b, RouteTicket ticket) {
    Submit(ticket, [a, b] {
        RouteTable& r = R();
        std::set<DWORD> touched{a, b};
        IsolateLocked(r, a, touched);
        IsolateLocked(r, b, touched);
        HearLocked(r, a, b);
        HearLocked(r, b, a);
        for (DWORD line : touched) RetargetLocked(r, line);
    });
}

void IsolateLine(DWORD line, RouteTicket ticket) {
    Submit(ticket, [line] {
        RouteTable& r = R();
        std::set<DWORD> touched{line};
        IsolateLocked(r, line, touched);
        for (DWORD l : touched) RetargetLocked(r, l);
    });
}

void BridgeLines(const std::vector<DWORD>& lines, RouteTicket ticket) {
    Submit(ticket, [lines] {
        RouteTable& r = R();
        std::set<DWORD> touched(lines.begin(), lines.end());
        for (DWORD line : lines) IsolateLocked(r, line, touched);
        for (DWORD listener : lines)
            for (DWORD source : lines) HearLocked(r, listener, source);
        for (DWORD line : touched) RetargetLocked(r, line);
    });
}

void SetLineTap(DWORD line, LineTap tap) {
    RouteTable& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (tap)
        r.taps[line] = std::make_shared<const LineTap>(std::move(tap));
    else
        r.taps.erase(line);
    r.anyTap.store(!r.taps.empty());
    const std::set<DWORD> sources = r.ports[line].hears;
    for (DWORD source : sources) RetargetLocked(r, source);
}

std::vector<DWORD> LineHears(DWORD line) {
    RouteTable& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ports.find(line);
    if (it == r.ports.end()) return {};
    return std::vector<DWORD>(it->second.hears.begin(), it->second.hears.end());
}

}  // namespace vwave
