// Scenario `calls`: N concurrent calls between pairs of lines of the virtual service. Each calling side
// plays a wave file through the control (PlaybackFile); each far end records what arrives straight from
// its line's wave/in device. Figures: how many playbacks completed late (more than 1 % after the file's
// length), the silent 20 ms frames a far end recorded while its call played, the far ends' arrival
// lateness (the worst time a recorded buffer came after it was due: the time of its far end's first
// buffer plus the audio recorded since, so that slowed audio shows even when no frame is silent), CPU
// (user + system) and memory per call.
// Scenario `calls-dtmf`: the same, but each far end records its call through the control to a file
// with DTMF monitoring on (Record "MONITOR:DTMF|file"); the silent frames are counted in the files,
// and the lateness is that of the files' growth, watched every few milliseconds on a spread sample of
// them (each recorded block is written as it comes).
//
// Scenario `calls-bare`: the calling sides alone, no far end listening (no silent-frame figures).
//
// Each scenario runs in both delivery modes, the hidden window's first (the events and the media
// worker's notifications on the host's thread, which pumps its messages) and then the cross-thread
// mode's; every figure of a run carries its mode ("late_completions_window", "..._events"), and
// `host_busy` is the share of the playback phase that the host's thread spent on its processor.
// --delivery window|events runs one mode only. With both in one run, the second mode's memory_per_call
// reuses what the first freed (as the later sizes of a sweep do): give it its own run to read it.
//
// A run is clean when no playback completed late, no far end recorded a silent frame or nothing at all,
// and the lateness stayed under kCleanLatenessMs. With --size FROM:TO[:STEP] each size runs in turn,
// up to the first that is not clean, and "largest_clean" gives the largest clean size (0: none).
//
//   vesmor-bench --scenario calls [--size N]        (default 200 calls; --small: 4)
//   vesmor-bench --scenario calls-dtmf [--size N]   (the same sizes)
//   vesmor-bench --scenario calls-bare [--size N]   (default 2,000 calls; --small: 4)
//   ... --delivery window|events                    (one delivery mode only)

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "examples/bench/BenchHost.h"
#include "media/Pipe.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/audio/wave.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiAddress.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr DWORD kFrameBytes = 320;   // 20 ms of the line's format
constexpr DWORD kBufferBytes = 1600; // 100 ms
constexpr DWORD kLineBytesPerSec = 16000;
constexpr double kCleanLatenessMs = 50;
constexpr size_t kWatchedFiles = 256;  // calls-dtmf: recordings whose growth is watched
constexpr DWORD kWatchEveryMs = 2;

// The worst lateness of a stream of recorded bytes: each piece is due when the audio since the first
// piece has played, counted from the first piece's arrival.
struct Lateness {
    ULONGLONG firstAt = 0;
    ULONGLONG bytes = 0;  // since the first piece, through the last one
    double worstMs = 0;
    void Arrived(ULONGLONG at, ULONGLONG pieceBytes) {
        if (firstAt == 0) {
            firstAt = at;
            return;
        }
        bytes += pieceBytes;
        const double due = static_cast<double>(firstAt) + static_cast<double>(bytes) * 1000.0 / kLineBytesPerSec;
        worstMs = std::max(worstMs, static_cast<double>(at) - due);
    }
};

// A far end: its wave/in, recording into four buffers that go back as they come.
struct FarEnd {
    HWAVEIN in = nullptr;
    std::vector<std::vector<char>> data;
    std::vector<WAVEHDR> headers;
    std::atomic<bool> heard{false};
    std::atomic<long> framesAfterStart{0};
    std::atomic<long> silent{0};
    long countUpTo = 0;  // frames of the file: silence after its length is not counted
    std::atomic<bool> stopping{false};
    Lateness lateness;   // the device's thread (one at a time), read once the far end is closed
};

// Counts the silent frames of what a far end heard, from its first sound on.
void CountFrames(FarEnd* far, const int16_t* s, DWORD bytes) {
    for (DWORD at = 0; at + kFrameBytes <= bytes; at += kFrameBytes) {
        bool quiet = true;
        for (DWORD i = 0; i < kFrameBytes / 2 && quiet; ++i) quiet = s[at / 2 + i] == 0;
        if (!far->heard.load()) {
            if (quiet) continue;
            far->heard = true;
        }
        const long n = far->framesAfterStart++;
        if (quiet && n < far->countUpTo - 2) ++far->silent;
    }
}

// Counts the frames of a recorded file's data chunk.
void CountFileFrames(FarEnd* far, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 12; at + 8 <= f.size();) {
        uint32_t size = 0;
        std::memcpy(&size, f.data() + at + 4, 4);
        const size_t body = at + 8;
        if (std::memcmp(f.data() + at, "data", 4) == 0) {
            const size_t n = std::min<size_t>(size, f.size() - body) & ~size_t{1};
            std::vector<int16_t> samples(n / 2);
            std::memcpy(samples.data(), f.data() + body, n);
            CountFrames(far, samples.data(), static_cast<DWORD>(n));
            return;
        }
        at = body + size + (size & 1);
    }
}

void CALLBACK OnData(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
    if (message != WIM_DATA) return;
    auto* far = reinterpret_cast<FarEnd*>(user);
    auto* h = reinterpret_cast<WAVEHDR*>(p1);
    far->lateness.Arrived(GetTickCount64(), h->dwBytesRecorded);
    CountFrames(far, reinterpret_cast<const int16_t*>(h->lpData), h->dwBytesRecorded);
    if (far->stopping.load()) return;
    h->dwBytesRecorded = 0;
    waveInAddBuffer(far->in, h, sizeof(WAVEHDR));
}

void CloseFarEnd(FarEnd* far) {
    if (!far->in) return;
    far->stopping = true;
    waveInReset(far->in);
    for (auto& h : far->headers) waveInUnprepareHeader(far->in, &h, sizeof h);
    waveInClose(far->in);
    far->in = nullptr;
}

std::string WriteToneFile(DWORD ms) {
    const std::string path = "/tmp/vesmor_bench_calls_" + std::to_string(getpid()) + ".wav";
    const uint32_t samples = 8000 * ms / 1000, bytes = samples * 2;
    std::vector<uint8_t> f;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { f.insert(f.end(), t, t + 4); };
    tag("RIFF");
    put(36 + bytes, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(8000, 4);
    put(16000, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(bytes, 4);
    for (uint32_t i = 0; i < samples; ++i)
        put(static_cast<uint16_t>(static_cast<int16_t>(std::lrint(8000 * std::sin(2 * kPi * 440 * (i + 1) / 8000)))), 2);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    return path;
}

// Every playing file and every recording holds a file open: the process may need more descriptors than
// a shell gives it (a process that may raise its hard limit does so).
void AllowOpenFiles(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    raised = {std::min(wanted, limit.rlim_max), limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The calling thread's own processor time.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double RssBytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct State {
    std::mutex mutex;
    std::vector<CCall*> offered;
    std::unordered_map<void*, ULONGLONG> completed;
    std::atomic<int> connected{0};
    std::atomic<int> recorded{0};
};
State* g_state = nullptr;

void OnEvent(int32_t number, void* object, uint64_t, int64_t) {
    State& s = *g_state;
    switch (number) {
    case EVT_OnOffering: {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.offered.push_back(static_cast<CCall*>(object));
        break;
    }
    case EVT_OnConnected: ++s.connected; break;
    case EVT_OnRecordComplete: ++s.recorded; break;
    case EVT_OnPlayBackComplete: {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.completed.emplace(object, GetTickCount64());
        break;
    }
    default: break;
    }
}

// The host's handling of the messages it pumps: how long the longest took, and how many took more than
// 100 us (a worker that sends waits behind them).
struct DispatchTimes {
    double longestUs = 0;
    long over100Us = 0;
};
DispatchTimes* g_dispatchTimes = nullptr;

double NowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool Pump(const std::function<bool()>& done, DWORD ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    MSG msg;
    for (;;) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            if (DispatchTimes* times = g_dispatchTimes) {
                const double began = NowUs();
                DispatchMessageA(&msg);
                const double took = NowUs() - began;
                times->longestUs = std::max(times->longestUs, took);
                if (took > 100) ++times->over100Us;
            } else {
                DispatchMessageA(&msg);
            }
        }
        if (done()) return true;
        if (GetTickCount64() >= until) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

enum class FarEnds { WaveIn, Record, None };

// Watches the growth of recording files from a thread of its own: the lateness of each file's blocks.
// A block is judged once its write has ended: the file system shows a write's bytes as they are copied,
// so a look that falls inside a write sees the first part of a block, whose last frame is due only when
// the whole block is. A growth is timed when it is first seen and counted once the size stays put.
class FileWatch {
public:
    explicit FileWatch(std::vector<std::string> paths)
        : paths_(std::move(paths)), late_(paths_.size()), files_(paths_.size()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FileWatch() { Stop(); }
    // The worst lateness of any watched file so far, after the watch has ended.
    double Stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            for (size_t i = 0; i < files_.size(); ++i) Settle(i);
        }
        double worst = 0;
        for (const Lateness& l : late_) worst = std::max(worst, l.worstMs);
        return worst;
    }

private:
    struct File {
        off_t judged = 0;     // the size up to which growth was counted
        off_t seen = 0;       // the size at the last look
        ULONGLONG grewAt = 0; // when the growth not counted yet was first seen (0: none)
    };

    // The growth since the last counted one ends a piece.
    void Settle(size_t i) {
        File& f = files_[i];
        if (!f.grewAt) return;
        // The header and the first block: the reference.
        late_[i].Arrived(f.grewAt, f.judged > 0 ? static_cast<ULONGLONG>(f.seen - f.judged) : 0);
        f.judged = f.seen;
        f.grewAt = 0;
    }

    void Run() {
        while (!stop_.load()) {
            for (size_t i = 0; i < paths_.size(); ++i) {
                struct stat st {};
                if (::stat(paths_[i].c_str(), &st) != 0) continue;
                File& f = files_[i];
                if (st.st_size <= f.seen) {
                    Settle(i);
                    continue;
                }
                if (!f.grewAt) f.grewAt = GetTickCount64();
                f.seen = st.st_size;
            }
            Sleep(kWatchEveryMs);
        }
    }

    std::vector<std::string> paths_;
    std::vector<Lateness> late_;
    std::vector<File> files_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int RunCallsOnce(const bench::Settings& settings, FarEnds mode, bool crossThread, int calls, bool* clean) {
    const bool engineRecords = mode == FarEnds::Record;
    const bool listening = mode != FarEnds::None;
    const char* name = engineRecords ? "calls-dtmf" : listening ? "calls" : "calls-bare";
    const std::string suffix = crossThread ? "_events" : "_window";
    auto figure = [&](const char* what, double value, const char* unit) {
        bench::Figure(name, (what + suffix).c_str(), value, unit);
    };
    *clean = false;
    const DWORD fileMs = settings.small ? 500 : 5000;
    AllowOpenFiles(static_cast<rlim_t>(calls) * 3 + 1024);
    if (!vtapi::Reset()) return bench::Fail(name, "the virtual service is in use");
    // The default lines (the modem line among them, a plain line while its modem is off) and the rest.
    for (int i = static_cast<int>(vtapi::LineCount()); i < 2 * calls; ++i) vtapi::AddLine();
    vtapi::Timing timing;
    timing.dialingMs = 0;
    timing.proceedingMs = 0;
    vtapi::SetTiming(timing);
    const std::string file = WriteToneFile(fileMs);

    State state;
    state.completed.reserve(static_cast<size_t>(calls));  // no rehash of thousands inside an event
    g_state = &state;
    const double rssBefore = RssBytes();
    CVesmor* control = new CVesmor();
    control->SetCallBack(&OnEvent);
    control->AddRef();
    control->set_CrossThreadEvents(crossThread ? -1 : 0);
    VARIANT_BOOL_T started = 0;
    int result = 0;
    std::vector<CCall*> outgoing(calls, nullptr);
    std::vector<std::unique_ptr<FarEnd>> far;
    std::vector<std::string> recordings;  // engineRecords: each far end's file
    std::vector<CCall*> recorders;
    CTAPILines* lines = nullptr;
    do {
        if (FAILED(control->Initialize(&started)) || !started) { result = bench::Fail(name, "Initialize failed"); break; }
        if (FAILED(control->get_Lines(&lines)) || !lines) { result = bench::Fail(name, "no lines"); break; }
        for (int i = 0; i < 2 * calls && result == 0; ++i) {
            CLine* line = nullptr;
            VARIANT_BOOL_T opened = 0;
            if (FAILED(lines->get_Item(static_cast<unsigned>(i), &line)) || !line || FAILED(line->Open(&opened)) || !opened)
                result = bench::Fail(name, "a line did not open");
        }
        if (result) break;
        // Line 2i calls line 2i + 1; every offered call is answered.
        const ULONGLONG placing = GetTickCount64();
        for (int i = 0; i < calls; ++i) {
            CLine* caller = nullptr;
            CLine* called = nullptr;
            lines->get_Item(static_cast<unsigned>(2 * i), &caller);
            lines->get_Item(static_cast<unsigned>(2 * i + 1), &called);
            CTapiAddress* address = called->GetAddressAt(0);
            caller->MakeCall(address ? address->GetAddressName().c_str() : "", &outgoing[i]);
            if (!outgoing[i]) { result = bench::Fail(name, "a call was not placed"); break; }
        }
        if (result) break;
        size_t answered = 0;
        const bool allConnected = Pump([&] {
            std::vector<CCall*> now;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                now.assign(state.offered.begin() + static_cast<long>(answered), state.offered.end());
            }
            for (CCall* c : now) {
                VARIANT_BOOL_T ok = 0;
                c->Answer(&ok);
            }
            answered += now.size();
            return state.connected.load() >= 2 * calls;
        }, 30000);
        if (!allConnected) { result = bench::Fail(name, "the calls did not all connect"); break; }
        figure("connect_all", static_cast<double>(GetTickCount64() - placing), "ms");
        std::vector<CCall*> incoming;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            incoming = state.offered;
        }
        const WAVEFORMATEX line = vwave::LineFormat();
        for (CCall* c : incoming) {
            if (!listening) break;
            auto f = std::make_unique<FarEnd>();
            f->countUpTo = static_cast<long>(fileMs / 20);
            if (engineRecords) {
                const std::string path = file + "." + std::to_string(recordings.size()) + ".wav";
                VARIANT_BOOL_T ok = 0;
                c->Record(("MONITOR:DTMF|" + path).c_str(), &ok);
                if (!ok) { result = bench::Fail(name, "a far end could not record"); break; }
                recordings.push_back(path);
                recorders.push_back(c);
                far.push_back(std::move(f));
                continue;
            }
            f->data.assign(4, std::vector<char>(kBufferBytes));
            f->headers.resize(4);
            if (waveInOpen(&f->in, static_cast<UINT>(c->GetWaveInDeviceID()), &line, DWORD_PTR(&OnData),
                           DWORD_PTR(f.get()), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
                result = bench::Fail(name, "a far end's wave/in did not open");
                break;
            }
            for (size_t k = 0; k < 4; ++k) {
                WAVEHDR& h = f->headers[k];
                h = WAVEHDR{};
                h.lpData = f->data[k].data();
                h.dwBufferLength = kBufferBytes;
                waveInPrepareHeader(f->in, &h, sizeof h);
                waveInAddBuffer(f->in, &h, sizeof h);
            }
            waveInStart(f->in);
            far.push_back(std::move(f));
        }
        if (result) break;

        std::unique_ptr<FileWatch> watch;
        if (engineRecords && !recordings.empty()) {
            std::vector<std::string> watched;
            const size_t every = std::max<size_t>(1, recordings.size() / kWatchedFiles);
            for (size_t i = 0; i < recordings.size(); i += every) watched.push_back(recordings[i]);
            watch = std::make_unique<FileWatch>(std::move(watched));
        }
        const double cpuBefore = CpuSeconds();
        const double hostCpuBefore = ThreadCpuSeconds();
        const SendWaitCounters sendsBefore = GetSendWaitCounters();
        DispatchTimes dispatchTimes;
        g_dispatchTimes = &dispatchTimes;
        const ULONGLONG start = GetTickCount64();
        std::vector<ULONGLONG> startedAt;
        for (CCall* c : outgoing) {
            VARIANT_BOOL_T ok = 0;
            startedAt.push_back(GetTickCount64());
            c->PlaybackFile(file.c_str(), &ok);
        }
        const ULONGLONG queued = GetTickCount64();
        const bool done = Pump([&] {
            std::lock_guard<std::mutex> lock(state.mutex);
            return state.completed.size() >= static_cast<size_t>(calls);
        }, fileMs * 3 + 10000);
        g_dispatchTimes = nullptr;
        const SendWaitCounters sends = GetSendWaitCounters();
        const ULONGLONG end = GetTickCount64();
        const double cpu = CpuSeconds() - cpuBefore;
        const double hostCpu = ThreadCpuSeconds() - hostCpuBefore;
        const double rss = RssBytes() - rssBefore;
        if (!done) {
            size_t completed = 0;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                completed = state.completed.size();
            }
            result = bench::Fail(name, "not every playback completed (" + std::to_string(completed) + " of " +
                                           std::to_string(calls) + ")");
            break;
        }
        Pump([] { return false; }, 100);  // the last audio reaches the far ends
        double lateness = watch ? watch->Stop() : 0;
        if (engineRecords) {
            for (CCall* c : recorders) c->StopRecord();
            if (!Pump([&] { return state.recorded.load() >= static_cast<int>(recorders.size()); }, 10000)) {
                result = bench::Fail(name, "not every recording completed");
                break;
            }
            for (size_t i = 0; i < recordings.size(); ++i) CountFileFrames(far[i].get(), recordings[i]);
        }
        int late = 0;
        double worst = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            for (size_t i = 0; i < outgoing.size(); ++i) {
                const double took = static_cast<double>(state.completed[outgoing[i]] - startedAt[i]);
                worst = std::max(worst, took / fileMs);
                if (took > fileMs * 1.01) ++late;
            }
        }
        long silent = 0, unheard = 0;
        for (auto& f : far) {
            silent += f->silent.load();
            unheard += f->heard.load() ? 0 : 1;
        }
        // The far ends' devices are closed before their lateness is read.
        for (auto& f : far) {
            if (!f->in) continue;
            CloseFarEnd(f.get());
            lateness = std::max(lateness, f->lateness.worstMs);
        }
        figure("calls", calls, "calls");
        figure("file", fileMs, "ms");
        figure("start_all", static_cast<double>(queued - start), "ms");
        figure("late_completions", late, "calls");
        figure("worst_completion", worst, "x_of_duration");
        if (listening) {
            figure("silent_frames", static_cast<double>(silent), "frames_of_20ms");
            figure("far_ends_unheard", static_cast<double>(unheard), "calls");
            figure("arrival_lateness", lateness, "ms");
        }
        *clean = late == 0 && (!listening || (silent == 0 && unheard == 0 && lateness < kCleanLatenessMs));
        figure("host_busy", 100.0 * hostCpu / (static_cast<double>(end - start) / 1000.0), "%_of_the_playback");
        figure("cpu_per_call", 100.0 * cpu / (static_cast<double>(end - start) / 1000.0) / calls, "%_of_a_core");
        figure("memory_per_call", rss / calls / 1024.0, "KiB");
        // Where the host's thread and the media worker wait for each other.
        const double sendCount = static_cast<double>(sends.sends - sendsBefore.sends);
        figure("sends_to_host", sendCount, "sends");
        figure("notifies_to_host", static_cast<double>(sends.notifies - sendsBefore.notifies), "messages");
        figure("sends_slept", static_cast<double>(sends.slept - sendsBefore.slept), "sends");
        figure("send_wait_mean", sendCount > 0 ? static_cast<double>(sends.waitedUs - sendsBefore.waitedUs) / sendCount : 0,
               "us");
        figure("sends_over_50us", static_cast<double>(sends.over50Us - sendsBefore.over50Us), "sends");
        figure("sends_over_1ms", static_cast<double>(sends.over1Ms - sendsBefore.over1Ms), "sends");
        figure("send_wait_longest", static_cast<double>(sends.longestUs), "us_in_the_process");
        figure("dispatch_longest", dispatchTimes.longestUs, "us");
        figure("dispatches_over_100us", static_cast<double>(dispatchTimes.over100Us), "messages");
        if (CPipe* pipe = control->GetPipe()) {
            const CPipe::QueueLag lag = pipe->GetQueueLag();
            figure("worker_queue_lag_longest", lag.longestMs, "ms");
            figure("worker_messages_over_20ms", static_cast<double>(lag.over20Ms), "messages");
        }
    } while (false);

    const ULONGLONG teardown = GetTickCount64();
    for (auto& f : far) CloseFarEnd(f.get());
    for (CCall* c : outgoing)
        if (c) {
            c->Drop();
            CLine::ReleaseCall(c);
        }
    if (lines && lines->Release() == 0) lines->Destroy();
    control->Uninitialize();
    control->Release();
    control->Destroy();
    if (result == 0) figure("teardown", static_cast<double>(GetTickCount64() - teardown), "ms");
    g_state = nullptr;
    std::remove(file.c_str());
    for (const std::string& path : recordings) std::remove(path.c_str());
    return result;
}

int RunCallsIn(const bench::Settings& settings, FarEnds mode, bool crossThread) {
    const bool listening = mode != FarEnds::None;
    const char* name = mode == FarEnds::Record ? "calls-dtmf" : listening ? "calls" : "calls-bare";
    const int first = settings.size > 0 ? settings.size : settings.small ? 4 : listening ? 200 : 2000;
    if (settings.sweepTo <= first || settings.sweepStep <= 0) {
        bool clean = false;
        return RunCallsOnce(settings, mode, crossThread, first, &clean);
    }
    int largest = 0;
    for (int calls = first; calls <= settings.sweepTo; calls += settings.sweepStep) {
        bool clean = false;
        if (RunCallsOnce(settings, mode, crossThread, calls, &clean) != 0) return 1;
        if (!clean) break;
        largest = calls;
    }
    bench::Figure(name, crossThread ? "largest_clean_events" : "largest_clean_window", largest, "calls");
    return 0;
}

// The hidden window's mode first (the default), then the cross-thread mode, or the one asked for.
int RunCallsWith(const bench::Settings& settings, FarEnds mode) {
    int failures = 0;
    if (settings.delivery != bench::Delivery::Events) failures += RunCallsIn(settings, mode, false);
    if (settings.delivery != bench::Delivery::Window) failures += RunCallsIn(settings, mode, true);
    return failures ? 1 : 0;
}

int RunCalls(const bench::Settings& settings) {
    return RunCallsWith(settings, FarEnds::WaveIn);
}

int RunCallsDtmf(const bench::Settings& settings) {
    return RunCallsWith(settings, FarEnds::Record);
}

int RunCallsBare(const bench::Settings& settings) {
    return RunCallsWith(settings, FarEnds::None);
}

}  // namespace

VESMOR_BENCH_SCENARIO("calls", RunCalls);
VESMOR_BENCH_SCENARIO("calls-dtmf", RunCallsDtmf);
VESMOR_BENCH_SCENARIO("calls-bare", RunCallsBare);
