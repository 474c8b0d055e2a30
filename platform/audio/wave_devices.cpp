// The wave devices: opening, buffers, the pacing thread that plays and records in real time, the audio
// path between connected lines, and the test API.
//
// Locking: one mutex guards every device, the settings and the counters. It is never held across a call
// into another service (vtapi, the ACM, the message queues, a callback procedure, file output): work of
// that kind is gathered under the mutex and done after releasing it. A buffer taken off a device's queue
// counts as pending until its notification has been delivered; reset and close wait for the pending ones
// so that every device's notifications keep their order, and a device never closes before its last DONE
// or DATA went out.
//
// Conversion streams belong to their device and are used only by the pacing thread (and closed by the
// device's destructor, when nobody else holds the device).
#include "platform/audio/wave.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/msacm.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

const WAVEFORMATEX kLineFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr DWORD kLineRate = 8000;
constexpr DWORD kLineFrameBytes = 2;

constexpr ULONGLONG kTickMs = 10;        // longest sleep of the pacing thread while a device is active
constexpr size_t kPrimeBytes = 320;      // 20 ms of line audio gathered before a wave/in takes what arrives
constexpr size_t kMaxFifoBytes = 1280;   // 80 ms: a wave/in's arrival buffer drops its oldest bytes beyond
constexpr DWORD kNoDevice = 0xFFFFFFFFu;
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

struct OutBlock {
    WAVEHDR* hdr = nullptr;
    Bytes raw;                  // the block as written, in the device's format
    Bytes line;                 // converted to the line's format (line devices with a conversion)
    bool converted = false;     // line bytes available (or none needed)
    ULONGLONG startPos = 0;     // device bytes since the open or the last reset
    ULONGLONG endPos = 0;
    ULONGLONG writeClock = 0;   // device clock when written
    bool started = false;
    ULONGLONG endClock = 0;     // device clock when it has played (once started)
    size_t lineSent = 0;        // line bytes already passed on
};

struct Device {
    uintptr_t handle = 0;
    bool input = false;
    DWORD id = 0;               // device number or WAVE_MAPPER
    DWORD lineId = 0;           // 0 for the mapper
    Bytes format;               // 18 + cbSize bytes
    DWORD avgBytes = 1;
    WORD blockAlign = 1;
    WORD channels = 1;
    DWORD rate = 8000;
    Notify notify = Notify::None;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;
    bool open = true;
    int pending = 0;            // buffers taken off the queue whose notification is not out yet
    unsigned epoch = 0;         // bumped by reset and stop: work gathered before is dropped

    // Conversion between the device's format and the line's (none: same format, or the mapper's output).
    // Pacing thread only.
    HACMSTREAM acm = nullptr;
    Bytes carry;                // source bytes the stream has not used yet
    unsigned carryEpoch = 0;

    // Output.
    std::deque<std::shared_ptr<OutBlock>> queue;
    ULONGLONG written = 0;      // device bytes written since the open or the last reset
    ULONGLONG played = 0;       // device bytes of finished blocks since then
    ULONGLONG openTime = 0;
    ULONGLONG pausedTotal = 0;
    ULONGLONG pausedAt = 0;
    bool paused = false;
    ULONGLONG runClock = 0;     // device clock at which the current run of blocks began
    ULONGLONG runPos = 0;       // device bytes at that point
    ULONGLONG lastEndClock = 0; // device clock at which the last finished block ended
    DWORD volume = 0xFFFFFFFFu;
    std::shared_ptr<WavWriter> file;
    DWORD peerIn = kNoDevice;   // the far end's wave/in while the line's call is connected
    DWORD routeGeneration = 0;

    // Input.
    std::deque<WAVEHDR*> inQueue;
    bool started = false;
    ULONGLONG startTime = 0;
    ULONGLONG framesTaken = 0;  // line frames taken since the start
    Bytes fifo;                 // line audio that arrived from the far end
    bool primed = false;
    ULONGLONG recorded = 0;     // device bytes recorded since the open or the last reset

    ~Device() {
        if (acm) acmStreamClose(acm, 0);
    }

    // Milliseconds of unpaused time since the open.
    ULONGLONG Clock(ULONGLONG now) const { return (paused ? pausedAt : now) - openTime - pausedTotal; }
};

struct CounterKey {
    bool input;
    DWORD id;
    bool operator<(const CounterKey& o) const { return input != o.input ? input < o.input : id < o.id; }
};

struct Engine {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable settled;
    bool kick = false;
    bool threadRunning = false;
    std::thread::id pacingThread;
    std::map<uintptr_t, std::shared_ptr<Device>> devices;
    uintptr_t nextHandle = 0x7A000;

    vwave::FormatPolicy outPolicy, inPolicy;
    std::map<DWORD, vwave::FormatPolicy> outPolicies, inPolicies;
    std::string mapperFile;
    bool mapperFileBusy = false;
    std::map<CounterKey, vwave::Counters> counters;
};

// Never destroyed: the pacing thread may still run while the process ends.
Engine& E() {
    static Engine* engine = new Engine();
    return *engine;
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

// Delivers in order, then releases the pending counts (the lock is not held on entry).
void DeliverAll(std::vector<Note>& notes) {
    if (notes.empty()) return;
    for (Note& n : notes) {
        if (!n.fileBytes.empty() && n.device->file) n.device->file->Append(n.fileBytes.data(), n.fileBytes.size());
        Deliver(*n.device, n.message, n.header);
    }
    Engine& e = E();
    std::lock_guard<std::mutex> lock(e.mutex);
    for (Note& n : notes) --n.device->pending;
    e.settled.notify_all();
}

// Waits (lock held) until no notification of the device is on its way, unless the caller is the pacing
// thread itself (a procedure called from it).
void WaitSettled(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Device>& d) {
    Engine& e = E();
    if (std::this_thread::get_id() == e.pacingThread) return;
    e.settled.wait(lock, [&] { return d->pending == 0; });
}

vwave::Counters& CounterOf(const Device& d) { return E().counters[{d.input, d.id}]; }

std::shared_ptr<Device> Find(uintptr_t handle, bool input) {
    auto& devices = E().devices;
    auto it = devices.find(handle);
    if (it == devices.end() || it->second->input != input || !it->second->open) return nullptr;
    return it->second;
}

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

const WAVEFORMATEX& Wfx(const Bytes& b) { return *reinterpret_cast<const WAVEFORMATEX*>(b.data()); }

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

vwave::FormatPolicy PolicyOf(DWORD id, bool input) {
    Engine& e = E();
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

// The line device with that number, from vtapi.
bool FindLineDevice(DWORD id, bool input, vtapi::WaveDevice* out) {
    for (const auto& d : vtapi::WaveDevices())
        if (d.input == input && d.id == id) {
            *out = d;
            return true;
        }
    return false;
}

UINT NumDevs(bool input) {
    UINT n = 0;
    for (const auto& d : vtapi::WaveDevices())
        if (d.input == input) n = std::max<UINT>(n, d.id + 1);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Conversion (pacing thread only).

void Convert(Device& d, unsigned epoch, const uint8_t* p, size_t n, Bytes& out) {
    if (d.carryEpoch != epoch) {
        d.carry.clear();
        acmStreamReset(d.acm, 0);
        d.carryEpoch = epoch;
    }
    d.carry.insert(d.carry.end(), p, p + n);
    if (d.carry.empty()) return;
    DWORD dstSize = 0;
    if (acmStreamSize(d.acm, static_cast<DWORD>(d.carry.size()), &dstSize, ACM_STREAMSIZEF_SOURCE) != 0 || !dstSize)
        return;  // not a whole block yet
    Bytes dst(dstSize);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = d.carry.data();
    h.cbSrcLength = static_cast<DWORD>(d.carry.size());
    h.pbDst = dst.data();
    h.cbDstLength = dstSize;
    if (acmStreamPrepareHeader(d.acm, &h, 0) != 0) return;
    if (acmStreamConvert(d.acm, &h, 0) == 0) {
        out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
        size_t used = std::min<size_t>(h.cbSrcLengthUsed, d.carry.size());
        acmStreamUnprepareHeader(d.acm, &h, 0);
        d.carry.erase(d.carry.begin(), d.carry.begin() + used);
    } else {
        acmStreamUnprepareHeader(d.acm, &h, 0);
        d.carry.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// The pacing thread.

ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

const Bytes& LineBytes(const Device& d, const OutBlock& b) { return d.acm ? b.line : b.raw; }

// Passes a started block's line audio on to the far end's wave/in, up to the played position.
void SendLine(Engine& e, Device& d, OutBlock& b, ULONGLONG playedPos) {
    if (!d.lineId) return;
    const Bytes& line = LineBytes(d, b);
    const ULONGLONG size = b.endPos - b.startPos;
    size_t target = size == 0 ? line.size()
                              : static_cast<size_t>(line.size() * (std::min(playedPos, b.endPos) - b.startPos) / size);
    target -= target % kLineFrameBytes;
    if (target <= b.lineSent) return;
    Bytes chunk(line.begin() + b.lineSent, line.begin() + target);
    b.lineSent = target;
    if (d.peerIn == kNoDevice) return;
    const DWORD level = d.volume & 0xFFFF;
    if (level != 0xFFFF) {
        for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
            int16_t s;
            std::memcpy(&s, &chunk[i], 2);
            s = static_cast<int16_t>(s * static_cast<int32_t>(level) / 0xFFFF);
            std::memcpy(&chunk[i], &s, 2);
        }
    }
    for (auto& [handle, in] : e.devices) {
        (void)handle;
        if (!in->input || !in->open || !in->started || !in->lineId || in->id != d.peerIn) continue;
        in->fifo.insert(in->fifo.end(), chunk.begin(), chunk.end());
        if (in->fifo.size() > kMaxFifoBytes) {
            size_t drop = in->fifo.size() - kMaxFifoBytes;
            drop += drop % kLineFrameBytes;
            in->fifo.erase(in->fifo.begin(), in->fifo.begin() + std::min(drop, in->fifo.size()));
        }
        CounterOf(*in).peerBytes += chunk.size();
    }
}

// Plays an output device up to now. Returns the milliseconds until its next event (kTickMs at most).
ULONGLONG AdvanceOutput(Engine& e, const std::shared_ptr<Device>& dp, ULONGLONG now, std::vector<Note>& notes) {
    Device& d = *dp;
    if (d.paused) return kTickMs;
    const ULONGLONG clock = d.Clock(now);
    while (!d.queue.empty()) {
        OutBlock& b = *d.queue.front();
        if (!b.started) {
            if (b.writeClock > d.lastEndClock) {  // the device ran dry before this block came
                d.runClock = b.writeClock;
                d.runPos = b.startPos;
            }
            b.started = true;
            b.endClock = d.runClock + CeilDiv((b.endPos - d.runPos) * 1000, d.avgBytes);
        }
        if (!b.converted) return 1;
        ULONGLONG playedPos = b.startPos;
        if (clock > d.runClock) playedPos = std::max(b.startPos, d.runPos + (clock - d.runClock) * d.avgBytes / 1000);
        if (clock < b.endClock) {
            SendLine(e, d, b, playedPos);
            return std::min(kTickMs, b.endClock - clock);
        }
        SendLine(e, d, b, b.endPos);
        d.lastEndClock = b.endClock;
        d.played = b.endPos;
        b.hdr->dwFlags = (b.hdr->dwFlags | WHDR_DONE) & ~static_cast<DWORD>(WHDR_INQUEUE);
        vwave::Counters& c = CounterOf(d);
        c.bytes += b.endPos - b.startPos;
        ++c.buffers;
        Note n{dp, MM_WOM_DONE, b.hdr, {}};
        if (d.file) n.fileBytes = std::move(b.raw);
        notes.push_back(std::move(n));
        ++d.pending;
        d.queue.pop_front();
    }
    return kTickMs;
}

struct InputJob {
    std::shared_ptr<Device> device;
    unsigned epoch;
    Bytes data;  // line format until converted, then the device's format
};

// Takes the line audio a started input device has recorded since the last pass.
void AdvanceInput(const std::shared_ptr<Device>& dp, ULONGLONG now, std::vector<InputJob>& jobs) {
    Device& d = *dp;
    const ULONGLONG due = (now - d.startTime) * kLineRate / 1000;
    if (due <= d.framesTaken) return;
    const size_t bytes = static_cast<size_t>(due - d.framesTaken) * kLineFrameBytes;
    d.framesTaken = due;
    Bytes chunk(bytes, 0);
    if (d.lineId) {
        if (!d.primed && d.fifo.size() >= kPrimeBytes) d.primed = true;
        if (d.primed) {
            size_t take = std::min(bytes, d.fifo.size());
            std::memcpy(chunk.data(), d.fifo.data(), take);
            d.fifo.erase(d.fifo.begin(), d.fifo.begin() + take);
            if (take < bytes) d.primed = false;  // ran dry: gather again
        }
    }
    jobs.push_back({dp, d.epoch, std::move(chunk)});
}

// Writes recorded bytes into the queued buffers; buffers that are full come back.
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
        vwave::Counters& c = CounterOf(d);
        c.bytes += k;
        if (h->dwBytesRecorded >= capacity) {
            h->dwFlags = (h->dwFlags | WHDR_DONE) & ~static_cast<DWORD>(WHDR_INQUEUE);
            ++c.buffers;
            notes.push_back({dp, MM_WIM_DATA, h, {}});
            ++d.pending;
            d.inQueue.pop_front();
        }
    }
}

// Milliseconds until the buffer being filled is full (at most kTickMs).
ULONGLONG InputWait(const Device& d) {
    if (d.inQueue.empty()) return kTickMs;
    const WAVEHDR* h = d.inQueue.front();
    const DWORD capacity = h->dwBufferLength - h->dwBufferLength % d.blockAlign;
    ULONGLONG ms = CeilDiv(static_cast<ULONGLONG>(capacity - h->dwBytesRecorded) * 1000, d.avgBytes);
    return std::clamp<ULONGLONG>(ms, 1, kTickMs);
}

void PacingLoop() {
    Engine& e = E();
    std::unique_lock<std::mutex> lock(e.mutex);
    e.pacingThread = std::this_thread::get_id();
    DWORD knownGeneration = 0;
    for (;;) {
        if (e.devices.empty()) {
            e.threadRunning = false;
            e.pacingThread = std::thread::id();
            return;
        }
        e.kick = false;

        // Routes of the line outputs, when they may have changed.
        std::vector<std::shared_ptr<Device>> lineOuts;
        for (auto& [h, d] : e.devices)
            if (!d->input && d->lineId) lineOuts.push_back(d);
        lock.unlock();
        if (!lineOuts.empty()) {
            DWORD generation = vtapi::RouteGeneration();
            std::vector<std::pair<std::shared_ptr<Device>, DWORD>> routes;
            for (auto& d : lineOuts) {
                if (generation == knownGeneration && d->routeGeneration == generation) continue;
                vtapi::WaveRoute r;
                DWORD peer = kNoDevice;
                if (vtapi::GetWaveRoute(d->id, false, &r) && r.lineId == d->lineId && r.connected && r.peerLineId)
                    peer = r.peerWaveIn;
                routes.emplace_back(d, peer);
            }
            knownGeneration = generation;
            lock.lock();
            for (auto& [d, peer] : routes) {
                d->peerIn = peer;
                d->routeGeneration = generation;
            }
            lock.unlock();
        }

        // Convert the blocks written since the last pass, in order.
        lock.lock();
        struct BlockJob {
            std::shared_ptr<Device> device;
            std::shared_ptr<OutBlock> block;
            unsigned epoch;
        };
        std::vector<BlockJob> blockJobs;
        for (auto& [h, d] : e.devices)
            if (!d->input && d->acm)
                for (auto& b : d->queue)
                    if (!b->converted) blockJobs.push_back({d, b, d->epoch});
        lock.unlock();
        std::vector<Bytes> converted(blockJobs.size());
        for (size_t i = 0; i < blockJobs.size(); ++i)
            Convert(*blockJobs[i].device, blockJobs[i].epoch, blockJobs[i].block->raw.data(),
                    blockJobs[i].block->raw.size(), converted[i]);
        lock.lock();
        for (size_t i = 0; i < blockJobs.size(); ++i) {
            blockJobs[i].block->line = std::move(converted[i]);
            blockJobs[i].block->converted = true;
        }

        // Play and record up to now.
        const ULONGLONG now = GetTickCount64();
        std::vector<Note> notes;
        std::vector<InputJob> inputJobs;
        bool active = false;
        ULONGLONG wait = kTickMs;
        for (auto& [h, d] : e.devices) {
            if (d->input || !d->open) continue;
            if (!d->queue.empty() && !d->paused) active = true;
            wait = std::min(wait, AdvanceOutput(e, d, now, notes));
        }
        for (auto& [h, d] : e.devices) {
            if (!d->input || !d->open || !d->started) continue;
            active = true;
            AdvanceInput(d, now, inputJobs);
        }
        lock.unlock();
        for (auto& job : inputJobs) {
            if (!job.device->acm) continue;
            Bytes out;
            Convert(*job.device, job.epoch, job.data.data(), job.data.size(), out);
            job.data = std::move(out);
        }
        lock.lock();
        for (auto& job : inputJobs) {
            Device& d = *job.device;
            if (!d.open || !d.started || d.epoch != job.epoch) continue;
            FillInput(job.device, job.data, notes);
        }
        for (auto& [h, d] : e.devices)
            if (d->input && d->open && d->started) wait = std::min(wait, InputWait(*d));
        lock.unlock();
        DeliverAll(notes);
        // The last reference to a device that was closed meanwhile may be one of these: let it go
        // (closing its conversion stream and file) without the lock.
        notes.clear();
        inputJobs.clear();
        blockJobs.clear();
        lineOuts.clear();
        lock.lock();

        if (e.kick) continue;
        if (active)
            e.wake.wait_for(lock, std::chrono::milliseconds(wait), [&] { return e.kick; });
        else
            e.wake.wait(lock, [&] { return e.kick || e.devices.empty(); });
    }
}

// Lock held: lets the pacing thread look again at once (starting it when needed).
void Kick() {
    Engine& e = E();
    e.kick = true;
    if (!e.threadRunning) {
        e.threadRunning = true;
        std::thread(PacingLoop).detach();
    }
    e.wake.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Opening and closing.

const DWORD kOpenFlags = WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | WAVE_MAPPED | WAVE_FORMAT_DIRECT |
                         WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE | CALLBACK_TYPEMASK;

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

    Engine& e = E();
    vwave::FormatPolicy policy;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        policy = PolicyOf(id, input);
    }
    if (MMRESULT r = Accepts(policy, mapper, input, format, flags)) return r;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!handle) return MMSYSERR_INVALPARAM;
    if (notify == Notify::Window && !IsWindow(reinterpret_cast<HWND>(callback))) return MMSYSERR_INVALPARAM;
    if ((notify == Notify::Thread || notify == Notify::Function || notify == Notify::Event) && !callback)
        return MMSYSERR_INVALPARAM;

    auto d = std::make_shared<Device>();
    d->input = input;
    d->id = mapper ? WAVE_MAPPER : id;
    d->lineId = mapper ? 0 : line.lineId;
    d->format = format;
    const WAVEFORMATEX& f = Wfx(d->format);
    d->avgBytes = f.nAvgBytesPerSec;
    d->blockAlign = f.nBlockAlign;
    d->channels = f.nChannels;
    d->rate = f.nSamplesPerSec;
    d->notify = notify;
    d->callback = callback;
    d->instance = instance;
    const bool convert = input ? !IsLineFormat(f) : (!mapper && !IsLineFormat(f));
    if (convert) {
        auto* dev = reinterpret_cast<LPWAVEFORMATEX>(d->format.data());
        auto* lf = const_cast<LPWAVEFORMATEX>(&kLineFormat);
        MMRESULT r = input ? acmStreamOpen(&d->acm, nullptr, lf, dev, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME)
                           : acmStreamOpen(&d->acm, nullptr, dev, lf, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
        if (r != MMSYSERR_NOERROR) return WAVERR_BADFORMAT;
    }

    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        if (!input && !mapper)
            for (auto& [h, other] : e.devices)
                if (!other->input && other->open && other->id == d->id) return MMSYSERR_ALLOCATED;
        if (!input && mapper && !e.mapperFile.empty() && !e.mapperFileBusy) {
            e.mapperFileBusy = true;
            fileName = e.mapperFile;
        }
    }
    if (!fileName.empty()) {
        auto writer = std::make_shared<WavWriter>();
        if (writer->Open(fileName, d->format, f.wFormatTag == WAVE_FORMAT_PCM)) {
            d->file = writer;
        } else {
            std::lock_guard<std::mutex> lock(e.mutex);
            e.mapperFileBusy = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        d->handle = e.nextHandle++;
        d->openTime = GetTickCount64();
        e.devices.emplace(d->handle, d);
        ++CounterOf(*d).opens;
        Kick();
    }
    if (!Deliver(*d, input ? MM_WIM_OPEN : MM_WOM_OPEN, nullptr)) {
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            d->open = false;
            e.devices.erase(d->handle);
            if (d->file) e.mapperFileBusy = false;
            --CounterOf(*d).opens;
            e.wake.notify_all();
        }
        if (d->file) d->file->Finish();
        return MMSYSERR_INVALPARAM;
    }
    *handle = d->handle;
    return MMSYSERR_NOERROR;
}

MMRESULT CloseDevice(uintptr_t handle, bool input) {
    Engine& e = E();
    std::shared_ptr<Device> d;
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        d = Find(handle, input);
        if (!d) return MMSYSERR_INVALHANDLE;
        if (input ? !d->inQueue.empty() : !d->queue.empty()) return WAVERR_STILLPLAYING;
        WaitSettled(lock, d);
        if (!d->open) return MMSYSERR_INVALHANDLE;
        if (input ? !d->inQueue.empty() : !d->queue.empty()) return WAVERR_STILLPLAYING;
        d->open = false;
        d->started = false;
        e.devices.erase(handle);
        if (d->file) e.mapperFileBusy = false;
        e.wake.notify_all();
    }
    if (d->file) d->file->Finish();
    Deliver(*d, input ? MM_WIM_CLOSE : MM_WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

bool HeaderArgsOk(LPWAVEHDR pwh, UINT cbwh) { return pwh && cbwh >= sizeof(WAVEHDR); }

MMRESULT PrepareHeader(uintptr_t handle, bool input, LPWAVEHDR pwh, UINT cbwh, bool prepare) {
    std::lock_guard<std::mutex> lock(E().mutex);
    if (!Find(handle, input)) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsOk(pwh, cbwh)) return MMSYSERR_INVALPARAM;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (prepare)
        pwh->dwFlags |= WHDR_PREPARED;
    else
        pwh->dwFlags &= ~static_cast<DWORD>(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT GetPosition(uintptr_t handle, bool input, LPMMTIME pmmt, UINT cbmmt) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(handle, input);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!pmmt || cbmmt < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    ULONGLONG bytes;
    if (input) {
        bytes = d->recorded;
    } else {
        bytes = d->played;
        if (!d->queue.empty() && d->queue.front()->started) {
            const OutBlock& b = *d->queue.front();
            const ULONGLONG clock = d->Clock(GetTickCount64());
            if (clock > d->runClock)
                bytes = std::clamp(d->runPos + (clock - d->runClock) * d->avgBytes / 1000, b.startPos, b.endPos);
        }
    }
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
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(handle, input);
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
        std::lock_guard<std::mutex> lock(E().mutex);
        policy = PolicyOf(mapper ? WAVE_MAPPER : static_cast<DWORD>(id), input);
    }
    *formats = StandardFormats(policy, mapper);
    *channels = mapper ? 2 : 1;
    return true;
}

HWAVEOUT AsOut(uintptr_t h) { return reinterpret_cast<HWAVEOUT>(h); }
HWAVEIN AsIn(uintptr_t h) { return reinterpret_cast<HWAVEIN>(h); }
uintptr_t Raw(const void* h) { return reinterpret_cast<uintptr_t>(h); }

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

MMRESULT waveOutClose(HWAVEOUT hwo) { return CloseDevice(Raw(hwo), false); }

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return PrepareHeader(Raw(hwo), false, pwh, cbwh, true);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return PrepareHeader(Raw(hwo), false, pwh, cbwh, false);
}

MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    if (!HeaderArgsOk(pwh, cbwh)) {
        std::lock_guard<std::mutex> lock(E().mutex);
        return Find(Raw(hwo), false) ? MMSYSERR_INVALPARAM : MMSYSERR_INVALHANDLE;
    }
    auto block = std::make_shared<OutBlock>();
    Engine& e = E();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto d = Find(Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!pwh->lpData && pwh->dwBufferLength) return MMSYSERR_INVALPARAM;
    block->hdr = pwh;
    if (pwh->dwBufferLength) block->raw.assign(pwh->lpData, pwh->lpData + pwh->dwBufferLength);
    block->converted = d->acm == nullptr;
    block->startPos = d->written;
    block->endPos = d->written + pwh->dwBufferLength;
    block->writeClock = d->Clock(GetTickCount64());
    d->written = block->endPos;
    pwh->dwFlags = (pwh->dwFlags | WHDR_INQUEUE) & ~static_cast<DWORD>(WHDR_DONE);
    d->queue.push_back(std::move(block));
    Kick();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT hwo) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!d->paused) {
        d->pausedAt = GetTickCount64();
        d->paused = true;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutRestart(HWAVEOUT hwo) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (d->paused) {
        d->pausedTotal += GetTickCount64() - d->pausedAt;
        d->paused = false;
        Kick();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT hwo) {
    Engine& e = E();
    std::vector<Note> notes;
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        auto d = Find(Raw(hwo), false);
        if (!d) return MMSYSERR_INVALHANDLE;
        WaitSettled(lock, d);
        if (!d->open) return MMSYSERR_INVALHANDLE;
        const ULONGLONG clock = d->Clock(GetTickCount64());
        vwave::Counters& c = CounterOf(*d);
        for (auto& bp : d->queue) {
            OutBlock& b = *bp;
            ULONGLONG playedBytes = 0;
            if (b.started && clock > d->runClock) {
                ULONGLONG pos = d->runPos + (clock - d->runClock) * d->avgBytes / 1000;
                playedBytes = std::clamp(pos, b.startPos, b.endPos) - b.startPos;
                playedBytes -= playedBytes % d->blockAlign;
            }
            c.bytes += playedBytes;
            ++c.buffers;
            b.hdr->dwFlags = (b.hdr->dwFlags | WHDR_DONE) & ~static_cast<DWORD>(WHDR_INQUEUE);
            Note n{d, MM_WOM_DONE, b.hdr, {}};
            if (d->file && playedBytes) n.fileBytes.assign(b.raw.begin(), b.raw.begin() + playedBytes);
            notes.push_back(std::move(n));
            ++d->pending;
        }
        d->queue.clear();
        d->written = d->played = 0;
        d->runPos = 0;
        d->runClock = d->lastEndClock = clock;
        ++d->epoch;
    }
    DeliverAll(notes);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) { return GetPosition(Raw(hwo), false, pmmt, cbmmt); }

MMRESULT waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!pdwVolume) return MMSYSERR_INVALPARAM;
    *pdwVolume = d->volume;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(Raw(hwo), false);
    if (!d) return MMSYSERR_INVALHANDLE;
    d->volume = dwVolume;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetID(HWAVEOUT hwo, UINT* puDeviceID) { return GetId(Raw(hwo), false, puDeviceID); }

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

MMRESULT waveInClose(HWAVEIN hwi) { return CloseDevice(Raw(hwi), true); }

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return PrepareHeader(Raw(hwi), true, pwh, cbwh, true);
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    return PrepareHeader(Raw(hwi), true, pwh, cbwh, false);
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
    Engine& e = E();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto d = Find(Raw(hwi), true);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsOk(pwh, cbwh)) return MMSYSERR_INVALPARAM;
    if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (!pwh->lpData || pwh->dwBufferLength < d->blockAlign) return MMSYSERR_INVALPARAM;
    pwh->dwBytesRecorded = 0;
    pwh->dwFlags = (pwh->dwFlags | WHDR_INQUEUE) & ~static_cast<DWORD>(WHDR_DONE);
    d->inQueue.push_back(pwh);
    if (d->started) Kick();
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN hwi) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto d = Find(Raw(hwi), true);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!d->started) {
        d->started = true;
        d->startTime = GetTickCount64();
        d->framesTaken = 0;
        d->fifo.clear();
        d->primed = false;
        Kick();
    }
    return MMSYSERR_NOERROR;
}

namespace {

// Stops an input device; with all, every queued buffer comes back, else the one being filled when it
// holds data.
MMRESULT StopInput(HWAVEIN hwi, bool all) {
    Engine& e = E();
    std::vector<Note> notes;
    {
        std::unique_lock<std::mutex> lock(e.mutex);
        auto d = Find(Raw(hwi), true);
        if (!d) return MMSYSERR_INVALHANDLE;
        WaitSettled(lock, d);
        if (!d->open) return MMSYSERR_INVALHANDLE;
        d->started = false;
        d->fifo.clear();
        d->primed = false;
        ++d->epoch;
        vwave::Counters& c = CounterOf(*d);
        while (!d->inQueue.empty() && (all || d->inQueue.front()->dwBytesRecorded > 0)) {
            WAVEHDR* h = d->inQueue.front();
            h->dwFlags = (h->dwFlags | WHDR_DONE) & ~static_cast<DWORD>(WHDR_INQUEUE);
            notes.push_back({d, MM_WIM_DATA, h, {}});
            ++d->pending;
            ++c.buffers;
            d->inQueue.pop_front();
            if (!all) break;
        }
        if (all) d->recorded = 0;
    }
    DeliverAll(notes);
    return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT waveInStop(HWAVEIN hwi) { return StopInput(hwi, false); }

MMRESULT waveInReset(HWAVEIN hwi) { return StopInput(hwi, true); }

MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt) { return GetPosition(Raw(hwi), true, pmmt, cbmmt); }

MMRESULT waveInGetID(HWAVEIN hwi, UINT* puDeviceID) { return GetId(Raw(hwi), true, puDeviceID); }

// ---------------------------------------------------------------------------------------------
// Test API.

namespace vwave {

void SetFormatPolicy(const FormatPolicy& policy, Direction direction, DWORD deviceId) {
    Engine& e = E();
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
    std::lock_guard<std::mutex> lock(E().mutex);
    return PolicyOf(deviceId, input);
}

void SetMapperOutputFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(E().mutex);
    E().mapperFile = path;
}

std::string MapperOutputFile() {
    std::lock_guard<std::mutex> lock(E().mutex);
    return E().mapperFile;
}

const WAVEFORMATEX& LineFormat() { return kLineFormat; }

Counters GetCounters(DWORD deviceId, bool input) {
    std::lock_guard<std::mutex> lock(E().mutex);
    auto& counters = E().counters;
    auto it = counters.find({input, deviceId});
    return it == counters.end() ? Counters{} : it->second;
}

size_t OpenDeviceCount() {
    std::lock_guard<std::mutex> lock(E().mutex);
    return E().devices.size();
}

void Reset() {
    Engine& e = E();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.outPolicy = e.inPolicy = FormatPolicy{};
    e.outPolicies.clear();
    e.inPolicies.clear();
    e.mapperFile.clear();
    e.counters.clear();
}

}  // namespace vwave
