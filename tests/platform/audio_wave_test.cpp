// Wave devices: capabilities, format queries, buffers and their notifications, real-time pacing, reset,
// pause, the mapper's WAV file, and audio between the wave devices of connected lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/codec.h"
#include "platform/audio/wave.h"
#include "EventLineApp.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

constexpr DWORD kApi = 0x00020002;
const DWORD kThreadCallback = CALLBACK_THREAD;

WAVEFORMATEX Pcm(DWORD rate, WORD bits = 16, WORD channels = 1) {
    WORD align = WORD(channels * bits / 8);
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
}

WAVEFORMATEX G711(WORD tag, DWORD rate = 8000) { return {tag, 1, rate, rate, 1, 8, 0}; }

IMAADPCMWAVEFORMAT Ima() {
    IMAADPCMWAVEFORMAT f{};
    f.wfx = {WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4055, 256, 4, 2};
    f.wSamplesPerBlock = 505;
    return f;
}

GSM610WAVEFORMAT Gsm() {
    GSM610WAVEFORMAT f{};
    f.wfx = {WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2};
    f.wSamplesPerBlock = 320;
    return f;
}

TRUESPEECHWAVEFORMAT TrueSpeech() {
    TRUESPEECHWAVEFORMAT f{};
    f.wfx = {WAVE_FORMAT_DSPGROUP_TRUESPEECH, 1, 8000, 1067, 32, 1, 32};
    f.wRevision = 1;
    f.nSamplesPerBlock = 240;
    return f;
}

ULONGLONG Now() { return GetTickCount64(); }

// A message of the test thread's queue.
struct Msg {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    ULONGLONG at;
};

std::optional<Msg> NextMessage(DWORD ms) {
    const ULONGLONG deadline = Now() + ms;
    for (;;) {
        MSG m{};
        if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) return Msg{m.message, m.wParam, m.lParam, Now()};
        ULONGLONG now = Now();
        if (now >= deadline) return std::nullopt;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(deadline - now), QS_ALLPOSTMESSAGE);
    }
}

void DrainMessages() {
    MSG m{};
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// One buffer with its header at a stable address.
struct Buffer {
    std::vector<char> data;
    WAVEHDR hdr{};
    explicit Buffer(size_t bytes, char fill = 0) : data(bytes, fill) {
        hdr.lpData = data.data();
        hdr.dwBufferLength = DWORD(bytes);
    }
    LPARAM lp() { return reinterpret_cast<LPARAM>(&hdr); }
    std::vector<int16_t> Samples() const {
        std::vector<int16_t> s(hdr.dwBytesRecorded / 2);
        std::memcpy(s.data(), data.data(), s.size() * 2);
        return s;
    }
};

std::unique_ptr<Buffer> SampleBuffer(const std::vector<int16_t>& samples) {
    auto b = std::make_unique<Buffer>(samples.size() * 2);
    std::memcpy(b->data.data(), samples.data(), samples.size() * 2);
    return b;
}

DWORD Me() { return GetCurrentThreadId(); }

struct LineApp : EventLineApp {
    LineApp() : EventLineApp("wave") {}
    HLINE Open(DWORD dev) { return OpenLine(dev, 0, LINECALLPRIVILEGE_OWNER); }
};

// The wave device number that lineGetID gives for a call.
DWORD WaveId(HCALL call, const char* deviceClass) {
    std::vector<BYTE> buf(64);
    auto* v = reinterpret_cast<VARSTRING*>(buf.data());
    v->dwTotalSize = DWORD(buf.size());
    EXPECT_EQ(0, lineGetIDA(0, 0, call, LINECALLSELECT_CALL, v, deviceClass));
    DWORD id = 0;
    std::memcpy(&id, buf.data() + v->dwStringOffset, 4);
    return id;
}

class WaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        vtapi::Timing timing;
        timing.dialingMs = 5;
        timing.proceedingMs = 5;
        timing.ringIntervalMs = 1000;
        vtapi::SetTiming(timing);
        vwave::Reset();
        DrainMessages();
    }
    void TearDown() override {
        EXPECT_EQ(0u, vwave::OpenDeviceCount());
        vwave::Reset();
        EXPECT_TRUE(vtapi::Reset());
    }

    HWAVEOUT OpenOut(UINT id, const WAVEFORMATEX& f, DWORD flags = 0) {
        HWAVEOUT h = nullptr;
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, id, &f, Me(), 0, kThreadCallback | flags));
        auto open = NextMessage(500);
        EXPECT_TRUE(open && open->message == MM_WOM_OPEN && open->wParam == WPARAM(h));
        return h;
    }
    HWAVEIN OpenIn(UINT id, const WAVEFORMATEX& f, DWORD flags = 0) {
        HWAVEIN h = nullptr;
        EXPECT_EQ(MMSYSERR_NOERROR, waveInOpen(&h, id, &f, Me(), 0, kThreadCallback | flags));
        auto open = NextMessage(500);
        EXPECT_TRUE(open && open->message == MM_WIM_OPEN && open->wParam == WPARAM(h));
        return h;
    }
    void Play(HWAVEOUT h, Buffer& b) {
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr));
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(h, &b.hdr, sizeof b.hdr));
    }
    void Queue(HWAVEIN h, Buffer& b) {
        ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(h, &b.hdr, sizeof b.hdr));
        ASSERT_EQ(MMSYSERR_NOERROR, waveInAddBuffer(h, &b.hdr, sizeof b.hdr));
    }
    // Waits for the next DONE / DATA message and checks that it returns this buffer.
    ULONGLONG ExpectBack(UINT message, void* handle, Buffer& b, DWORD ms = 1500) {
        auto m = NextMessage(ms);
        EXPECT_TRUE(m.has_value());
        if (!m) return 0;
        EXPECT_EQ(message, m->message);
        EXPECT_EQ(WPARAM(handle), m->wParam);
        EXPECT_EQ(b.lp(), m->lParam);
        EXPECT_TRUE(b.hdr.dwFlags & WHDR_DONE);
        EXPECT_FALSE(b.hdr.dwFlags & WHDR_INQUEUE);
        return m->at;
    }
    void CloseOut(HWAVEOUT h) {
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
        auto m = NextMessage(500);
        ASSERT_TRUE(m);
        EXPECT_EQ(UINT(MM_WOM_CLOSE), m->message);
        EXPECT_EQ(WPARAM(h), m->wParam);
    }
    void CloseIn(HWAVEIN h) {
        ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
        ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));
    }

    // Line 1 calls line 2; answered when asked. The calls' handles.
    std::pair<HCALL, HCALL> Call(LineApp& a, LineApp& b, bool answer) {
        HLINE lineA = a.Open(0);
        b.Open(1);
        return ConnectLines(a, lineA, b, answer);
    }
};

// ---------------------------------------------------------------------------------------------
// Capabilities.

TEST_F(WaveTest, DevicesAreTheLinesWaveDevicesWithTheirNames) {
    // The five default lines (the modem line's too).
    EXPECT_EQ(5u, waveOutGetNumDevs());
    EXPECT_EQ(5u, waveInGetNumDevs());
    for (const auto& d : vtapi::WaveDevices()) {
        char name[MAXPNAMELEN];
        DWORD formats = 0;
        WORD channels = 0;
        if (d.input) {
            WAVEINCAPSA caps{};
            ASSERT_EQ(MMSYSERR_NOERROR, waveInGetDevCapsA(d.id, &caps, sizeof caps));
            std::memcpy(name, caps.szPname, sizeof name);
            formats = caps.dwFormats;
            channels = caps.wChannels;
        } else {
            WAVEOUTCAPSA caps{};
            ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCapsA(d.id, &caps, sizeof caps));
            std::memcpy(name, caps.szPname, sizeof name);
            formats = caps.dwFormats;
            channels = caps.wChannels;
            EXPECT_EQ(DWORD(WAVECAPS_VOLUME | WAVECAPS_SAMPLEACCURATE), caps.dwSupport);
        }
        EXPECT_EQ(d.name, name);
        EXPECT_EQ(DWORD(WAVE_FORMAT_1M08 | WAVE_FORMAT_1M16 | WAVE_FORMAT_2M08 | WAVE_FORMAT_2M16), formats);
        EXPECT_EQ(1, channels);
    }
    WAVEOUTCAPSA out{};
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCapsA(WAVE_MAPPER, &out, sizeof out));
    EXPECT_STREQ("Vesmor Wave Mapper Out", out.szPname);
    EXPECT_EQ(0xFFFFFu, out.dwFormats);
    EXPECT_EQ(2, out.wChannels);
    WAVEINCAPSA in{};
    EXPECT_EQ(UINT(MMSYSERR_BADDEVICEID), waveInGetDevCapsA(5, &in, sizeof in));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveOutGetDevCapsA(0, nullptr, sizeof out));

    // Narrower policies show in the standard formats.
    vwave::SetFormatPolicy(vwave::FormatPolicy::OneRate(11025), vwave::Direction::Input);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInGetDevCapsA(0, &in, sizeof in));
    EXPECT_EQ(DWORD(WAVE_FORMAT_1M08 | WAVE_FORMAT_1M16), in.dwFormats);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCapsA(0, &out, sizeof out));
    EXPECT_EQ(DWORD(WAVE_FORMAT_1M08 | WAVE_FORMAT_1M16 | WAVE_FORMAT_2M08 | WAVE_FORMAT_2M16), out.dwFormats);

    // Mixers: one per line.
    ASSERT_EQ(5u, mixerGetNumDevs());
    MIXERCAPSA mixer{};
    ASSERT_EQ(MMSYSERR_NOERROR, mixerGetDevCapsA(1, &mixer, sizeof mixer));
    EXPECT_STREQ("Vesmor Virtual Line #2 Mixer", mixer.szPname);
    EXPECT_EQ(UINT(MMSYSERR_BADDEVICEID), mixerGetDevCapsA(5, &mixer, sizeof mixer));
}

TEST_F(WaveTest, NamesAreCutTo31CharactersAndRemovedNumbersAreGaps) {
    for (int i = 0; i < 5; ++i) vtapi::AddLine();  // lines 6 to 10
    ASSERT_EQ(10u, waveOutGetNumDevs());
    DWORD in10 = 0, out10 = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(10, &in10, &out10));
    WAVEOUTCAPSA caps{};
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCapsA(out10, &caps, sizeof caps));
    EXPECT_STREQ("Vesmor Virtual Line #10 Wave Ou", caps.szPname);

    DWORD in5 = 0, out5 = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(6, &in5, &out5));
    ASSERT_TRUE(vtapi::RemoveLine(6));
    EXPECT_EQ(10u, waveOutGetNumDevs());
    EXPECT_EQ(UINT(MMSYSERR_BADDEVICEID), waveOutGetDevCapsA(out5, &caps, sizeof caps));
    WAVEFORMATEX f = Pcm(8000);
    EXPECT_EQ(UINT(MMSYSERR_BADDEVICEID), waveOutOpen(nullptr, out5, &f, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_EQ(9u, mixerGetNumDevs());
}

// ---------------------------------------------------------------------------------------------
// Format queries.

TEST_F(WaveTest, FormatQueriesFollowThePolicy) {
    const WAVEFORMATEX pcm8k = Pcm(8000), pcm8bit = Pcm(11025, 8), pcm44 = Pcm(44100), stereo = Pcm(8000, 16, 2),
                       pcm24 = Pcm(48000, 24, 2), mulaw = G711(WAVE_FORMAT_MULAW), alaw = G711(WAVE_FORMAT_ALAW),
                       mulaw11 = G711(WAVE_FORMAT_MULAW, 11025);
    const IMAADPCMWAVEFORMAT ima = Ima();
    const GSM610WAVEFORMAT gsm = Gsm();
    const TRUESPEECHWAVEFORMAT ts = TrueSpeech();
    using P = vwave::FormatPolicy;
    struct Case {
        const char* name;
        const WAVEFORMATEX* format;
        UINT device;
        bool input;
        DWORD flags;
        P policy;
        MMRESULT expected;
    };
    const UINT M = WAVE_MAPPER;
    const Case cases[] = {
        {"pcm 8k", &pcm8k, 0, false, 0, P{}, 0},
        {"pcm 8-bit 11k in", &pcm8bit, 1, true, 0, P{}, 0},
        {"mu-law", &mulaw, 0, false, 0, P{}, 0},
        {"a-law in", &alaw, 2, true, 0, P{}, 0},
        {"44.1k not a line rate", &pcm44, 0, false, 0, P{}, WAVERR_BADFORMAT},
        {"stereo", &stereo, 0, false, 0, P{}, WAVERR_BADFORMAT},
        {"stereo mapped", &stereo, 0, false, WAVE_MAPPED, P{}, 0},
        {"ima", &ima.wfx, 0, false, 0, P{}, WAVERR_BADFORMAT},
        {"ima mapped", &ima.wfx, 0, false, WAVE_MAPPED, P{}, 0},
        {"ima mapped direct", &ima.wfx, 0, false, WAVE_MAPPED | WAVE_FORMAT_DIRECT, P{}, WAVERR_BADFORMAT},
        {"gsm mapped in", &gsm.wfx, 0, true, WAVE_MAPPED, P{}, 0},
        {"truespeech mapped", &ts.wfx, 0, false, WAVE_MAPPED, P{}, WAVERR_BADFORMAT},
        {"pcm only: mu-law mapped", &mulaw, 0, false, WAVE_MAPPED, P::PcmOnly(), WAVERR_BADFORMAT},
        {"pcm only: ima mapped", &ima.wfx, 0, false, WAVE_MAPPED, P::PcmOnly(), WAVERR_BADFORMAT},
        {"pcm only: pcm", &pcm8k, 0, false, 0, P::PcmOnly(), 0},
        {"one rate: other rate", &pcm8bit, 0, false, 0, P::OneRate(8000), WAVERR_BADFORMAT},
        {"one rate: mu-law 11k", &mulaw11, 0, true, WAVE_MAPPED, P::OneRate(8000), WAVERR_BADFORMAT},
        {"one rate: that rate", &mulaw, 0, false, 0, P::OneRate(8000), 0},
        {"one rate 44.1k", &pcm44, 0, false, 0, P::OneRate(44100), 0},
        {"refuse all", &pcm8k, 0, false, 0, P::RefuseAll(), WAVERR_BADFORMAT},
        {"mapper 44.1k stereo", &pcm44, M, false, 0, P{}, 0},
        {"mapper 24-bit", &pcm24, M, true, 0, P{}, 0},
        {"mapper ima", &ima.wfx, M, false, 0, P{}, 0},
        {"mapper pcm only", &ima.wfx, M, false, 0, P::PcmOnly(), WAVERR_BADFORMAT},
        {"mapper refuses all", &pcm8k, M, true, 0, P::RefuseAll(), WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        vwave::SetFormatPolicy(c.policy);
        const DWORD flags = WAVE_FORMAT_QUERY | CALLBACK_THREAD | c.flags;
        MMRESULT r = c.input ? waveInOpen(nullptr, c.device, c.format, Me(), 0, flags)
                             : waveOutOpen(nullptr, c.device, c.format, Me(), 0, flags);
        EXPECT_EQ(c.expected, r) << c.name;
    }
    // A query opens nothing and posts nothing.
    EXPECT_EQ(0u, vwave::OpenDeviceCount());
    EXPECT_FALSE(NextMessage(0));

    // A policy of its own for one device.
    vwave::SetFormatPolicy(P{});
    vwave::SetFormatPolicy(P::RefuseAll(), vwave::Direction::Output, 1);
    EXPECT_EQ(UINT(WAVERR_BADFORMAT), waveOutOpen(nullptr, 1, &pcm8k, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_EQ(UINT(MMSYSERR_NOERROR), waveOutOpen(nullptr, 0, &pcm8k, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_EQ(UINT(MMSYSERR_NOERROR), waveInOpen(nullptr, 1, &pcm8k, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_TRUE(vwave::GetFormatPolicy(1, false).refuseAll);

    // Arguments.
    EXPECT_EQ(UINT(MMSYSERR_BADDEVICEID), waveOutOpen(nullptr, 5, &pcm8k, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveOutOpen(nullptr, 0, nullptr, 0, 0, WAVE_FORMAT_QUERY));
    EXPECT_EQ(UINT(MMSYSERR_INVALFLAG), waveOutOpen(nullptr, 0, &pcm8k, 0, 0, WAVE_FORMAT_QUERY | 0x1000));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveOutOpen(nullptr, 0, &pcm8k, 0, 0, CALLBACK_NULL));
    HWAVEOUT h = nullptr;
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveOutOpen(&h, 0, &pcm8k, 0x7FFFFFF0, 0, CALLBACK_THREAD));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(0u, vwave::OpenDeviceCount());
}

// ---------------------------------------------------------------------------------------------
// Buffers and pacing.

TEST_F(WaveTest, BlocksComeBackInOrderPacedInRealTime) {
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        DWORD firstMs, secondMs;
    };
    const Case cases[] = {{"pcm 8k 16-bit", Pcm(8000), 200, 100}, {"mu-law 8k", G711(WAVE_FORMAT_MULAW), 100, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWAVEOUT h = OpenOut(0, c.format);
        const DWORD bytes1 = c.format.nAvgBytesPerSec * c.firstMs / 1000;
        const DWORD bytes2 = c.format.nAvgBytesPerSec * c.secondMs / 1000;
        Buffer first(bytes1), second(bytes2);
        const ULONGLONG start = Now();
        Play(h, first);
        Play(h, second);
        ULONGLONG t1 = ExpectBack(MM_WOM_DONE, h, first) - start;
        ULONGLONG t2 = ExpectBack(MM_WOM_DONE, h, second) - start;
        EXPECT_GE(t1, c.firstMs - 5);
        EXPECT_LE(t1, c.firstMs + 100);
        EXPECT_GE(t2, c.firstMs + c.secondMs - 5);
        EXPECT_LE(t2, c.firstMs + c.secondMs + 100);
        MMTIME pos{};
        pos.wType = TIME_BYTES;
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(h, &pos, sizeof pos));
        EXPECT_EQ(bytes1 + bytes2, pos.u.cb);
        pos.wType = TIME_MS;
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(h, &pos, sizeof pos));
        EXPECT_EQ(c.firstMs + c.secondMs, pos.u.ms);
        auto counters = vwave::GetCounters(0, false);
        EXPECT_EQ(ULONGLONG(bytes1 + bytes2), counters.bytes);
        EXPECT_EQ(2u, counters.buffers);
        EXPECT_EQ(1u, counters.opens);
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(h, &first.hdr, sizeof first.hdr));
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(h, &second.hdr, sizeof second.hdr));
        CloseOut(h);
        EXPECT_FALSE(NextMessage(0));
        vwave::Reset();
    }
}

TEST_F(WaveTest, ResetReturnsEveryBufferBeforeItReturns) {
    HWAVEOUT h = OpenOut(WAVE_MAPPER, Pcm(8000));
    std::vector<std::unique_ptr<Buffer>> blocks;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(std::make_unique<Buffer>(3200));
        Play(h, *blocks.back());
    }
    Sleep(50);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(h));
    for (auto& b : blocks) EXPECT_EQ(DWORD(WHDR_DONE | WHDR_PREPARED), b->hdr.dwFlags);
    for (auto& b : blocks) {  // already queued, in order
        MSG m{};
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(UINT(MM_WOM_DONE), m.message);
        EXPECT_EQ(b->lp(), m.lParam);
    }
    MMTIME pos{};
    pos.wType = TIME_BYTES;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(h, &pos, sizeof pos));
    EXPECT_EQ(0u, pos.u.cb);
    auto counters = vwave::GetCounters(WAVE_MAPPER, false);
    EXPECT_EQ(3u, counters.buffers);
    EXPECT_GE(counters.bytes, 40u * 16);
    EXPECT_LE(counters.bytes, 120u * 16);

    // The device plays on after a reset.
    Buffer again(160);
    ULONGLONG start = Now();
    Play(h, again);
    EXPECT_LE(ExpectBack(MM_WOM_DONE, h, again) - start, 100u);
    CloseOut(h);
}

TEST_F(WaveTest, BlocksWrittenFromManyThreadsComeBackInOrder) {
    // Eight threads write to six mapper devices each while the pacing threads play them; once a
    // thread has written its part, each block that comes back has the device's procedure write the
    // next one from the pacing thread, so blocks meet passes of their shard all the time. Every device
    // returns each block once, in the order written; a reset returns everything written before it,
    // before it returns.
    constexpr int kThreads = 8, kPerThread = 6, kBlocks = 24, kByWriter = 16;
    constexpr DWORD kBlockBytes = 320;  // 20 ms
    struct Dev {
        HWAVEOUT h = nullptr;
        std::vector<std::unique_ptr<Buffer>> blocks;
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int> back;   // block indices as they came back (under mutex)
        std::mutex writeLock;    // one writer at a time, so that the write order is the index order
        int written = 0;         // under writeLock
        bool reset = false;      // its writer resets it half-way (and the procedure writes nothing)
        // writeLock held: the next block, once the writer's part is written.
        void WriteNext() {
            if (written < kByWriter || written >= kBlocks) return;
            waveOutWrite(h, &blocks[static_cast<size_t>(written)]->hdr, sizeof(WAVEHDR));
            ++written;
        }
    };
    std::vector<std::unique_ptr<Dev>> devs(kThreads * kPerThread);
    struct Proc {
        static void CALLBACK Done(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
            if (message != WOM_DONE) return;
            auto* d = reinterpret_cast<Dev*>(user);
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->back.push_back(static_cast<int>(reinterpret_cast<WAVEHDR*>(p1)->dwUser));
            }
            d->cv.notify_all();
            if (d->reset) return;
            std::lock_guard<std::mutex> lock(d->writeLock);
            d->WriteNext();
        }
    };
    const WAVEFORMATEX f = Pcm(8000);
    for (size_t i = 0; i < devs.size(); ++i) {
        devs[i] = std::make_unique<Dev>();
        Dev& d = *devs[i];
        d.reset = i % 5 == 0;
        ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&d.h, WAVE_MAPPER, &f, DWORD_PTR(&Proc::Done), DWORD_PTR(&d),
                                                CALLBACK_FUNCTION));
        for (int k = 0; k < kBlocks; ++k) {
            d.blocks.push_back(std::make_unique<Buffer>(kBlockBytes));
            d.blocks.back()->hdr.dwUser = static_cast<DWORD_PTR>(k);
            ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(d.h, &d.blocks.back()->hdr, sizeof(WAVEHDR)));
        }
    }
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int k = 0; k < kByWriter; ++k) {
                for (int j = 0; j < kPerThread; ++j) {
                    Dev& d = *devs[static_cast<size_t>(t * kPerThread + j)];
                    if (d.reset && k == kByWriter / 2) {
                        if (waveOutReset(d.h) != MMSYSERR_NOERROR) ++failures;
                        std::lock_guard<std::mutex> lock(d.mutex);
                        if (d.back.size() != static_cast<size_t>(k)) ++failures;  // all of them, before it returned
                    }
                    std::lock_guard<std::mutex> lock(d.writeLock);
                    if (waveOutWrite(d.h, &d.blocks[static_cast<size_t>(k)]->hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
                        ++failures;
                    ++d.written;
                    if (d.written < kByWriter || d.reset) continue;
                    // Every block may be back already, and no return would write the next one.
                    std::lock_guard<std::mutex> backLock(d.mutex);
                    if (d.back.size() == static_cast<size_t>(d.written)) d.WriteNext();
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(0, failures.load());
    for (size_t i = 0; i < devs.size(); ++i) {
        Dev& d = *devs[i];
        SCOPED_TRACE("device " + std::to_string(i) + (d.reset ? " (reset)" : ""));
        const size_t expected = d.reset ? kByWriter : kBlocks;
        std::vector<int> order(expected);
        for (size_t k = 0; k < expected; ++k) order[k] = static_cast<int>(k);
        std::unique_lock<std::mutex> lock(d.mutex);
        ASSERT_TRUE(d.cv.wait_for(lock, std::chrono::seconds(10), [&] { return d.back.size() >= expected; }))
            << "not every block came back";
        EXPECT_EQ(order, d.back);
    }
    for (auto& d : devs) {
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutReset(d->h));
        for (auto& b : d->blocks) waveOutUnprepareHeader(d->h, &b->hdr, sizeof(WAVEHDR));
        EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(d->h));
    }
}

TEST_F(WaveTest, BuffersAddedFromManyThreadsComeBackInOrder) {
    // Every line's wave/in records (silence) while a thread of its own adds its first buffers and
    // each buffer that comes back has the device's procedure add the next one from the pacing thread,
    // so that buffers meet passes of their shard all the time. Every device returns each buffer once,
    // in the order added; a reset returns everything added before it, before it returns.
    constexpr int kBuffers = 12, kByAdder = 6;
    constexpr DWORD kBufferBytes = 160;  // 10 ms
    struct Dev {
        HWAVEIN h = nullptr;
        std::vector<std::unique_ptr<Buffer>> buffers;
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int> back;  // buffer indices as they came back (under mutex)
        std::mutex addLock;     // one adder at a time, so that the add order is the index order
        int added = 0;          // under addLock
        bool reset = false;     // its adder resets it half-way (and the procedure adds nothing)
        // addLock held: the next buffer, once the adder's part is added.
        void AddNext() {
            if (added < kByAdder || added >= kBuffers) return;
            waveInAddBuffer(h, &buffers[static_cast<size_t>(added)]->hdr, sizeof(WAVEHDR));
            ++added;
        }
    };
    struct Proc {
        static void CALLBACK Data(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR) {
            if (message != WIM_DATA) return;
            auto* d = reinterpret_cast<Dev*>(user);
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->back.push_back(static_cast<int>(reinterpret_cast<WAVEHDR*>(p1)->dwUser));
            }
            d->cv.notify_all();
            if (d->reset) return;
            std::lock_guard<std::mutex> lock(d->addLock);
            d->AddNext();
        }
    };
    const UINT count = std::min<UINT>(waveInGetNumDevs(), 16);
    ASSERT_GE(count, 4u);
    std::vector<std::unique_ptr<Dev>> devs(count);
    const WAVEFORMATEX f = Pcm(8000);
    for (UINT i = 0; i < count; ++i) {
        devs[i] = std::make_unique<Dev>();
        Dev& d = *devs[i];
        d.reset = i % 4 == 0;
        ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&d.h, i, &f, DWORD_PTR(&Proc::Data), DWORD_PTR(&d), CALLBACK_FUNCTION));
        for (int k = 0; k < kBuffers; ++k) {
            d.buffers.push_back(std::make_unique<Buffer>(kBufferBytes));
            d.buffers.back()->hdr.dwUser = static_cast<DWORD_PTR>(k);
            ASSERT_EQ(MMSYSERR_NOERROR, waveInPrepareHeader(d.h, &d.buffers.back()->hdr, sizeof(WAVEHDR)));
        }
        ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(d.h));
    }
    std::vector<std::thread> adders;
    std::atomic<int> failures{0};
    for (auto& dev : devs) {
        adders.emplace_back([&failures, d = dev.get()] {
            for (int k = 0; k < kByAdder; ++k) {
                if (d->reset && k == kByAdder / 2) {
                    if (waveInReset(d->h) != MMSYSERR_NOERROR) ++failures;
                    std::lock_guard<std::mutex> lock(d->mutex);
                    if (d->back.size() != static_cast<size_t>(k)) ++failures;  // all of them, before it returned
                }
                std::lock_guard<std::mutex> lock(d->addLock);
                if (waveInAddBuffer(d->h, &d->buffers[static_cast<size_t>(k)]->hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
                    ++failures;
                ++d->added;
                if (d->added < kByAdder || d->reset) continue;
                // Every buffer may be back already, and no return would add the next one.
                std::lock_guard<std::mutex> backLock(d->mutex);
                if (d->back.size() == static_cast<size_t>(d->added)) d->AddNext();
            }
        });
    }
    for (auto& a : adders) a.join();
    EXPECT_EQ(0, failures.load());
    for (UINT i = 0; i < count; ++i) {
        Dev& d = *devs[i];
        SCOPED_TRACE("device " + std::to_string(i) + (d.reset ? " (reset)" : ""));
        // A reset device is stopped: what it got after the reset stays queued until the last reset.
        const size_t expected = d.reset ? kByAdder / 2 : kBuffers;
        std::vector<int> order(expected);
        for (size_t k = 0; k < expected; ++k) order[k] = static_cast<int>(k);
        std::unique_lock<std::mutex> lock(d.mutex);
        ASSERT_TRUE(d.cv.wait_for(lock, std::chrono::seconds(10), [&] { return d.back.size() >= expected; }))
            << "not every buffer came back";
        EXPECT_EQ(order, d.back);
    }
    for (auto& d : devs) {
        EXPECT_EQ(MMSYSERR_NOERROR, waveInReset(d->h));
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            EXPECT_EQ(static_cast<size_t>(d->added), d->back.size()) << "the last reset returns the rest";
        }
        for (auto& b : d->buffers) waveInUnprepareHeader(d->h, &b->hdr, sizeof(WAVEHDR));
        EXPECT_EQ(MMSYSERR_NOERROR, waveInClose(d->h));
    }
}

TEST_F(WaveTest, BuffersAndClosesFollowTheHeaderRules) {
    HWAVEOUT h = OpenOut(0, Pcm(8000));
    HWAVEOUT second = nullptr;
    WAVEFORMATEX f = Pcm(8000);
    EXPECT_EQ(UINT(MMSYSERR_ALLOCATED), waveOutOpen(&second, 0, &f, 0, 0, CALLBACK_NULL));

    Buffer b(1600);
    EXPECT_EQ(UINT(WAVERR_UNPREPARED), waveOutWrite(h, &b.hdr, sizeof b.hdr));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveOutPrepareHeader(h, &b.hdr, sizeof b.hdr - 1));
    Play(h, b);
    EXPECT_EQ(DWORD(WHDR_PREPARED | WHDR_INQUEUE), b.hdr.dwFlags);
    EXPECT_EQ(UINT(WAVERR_STILLPLAYING), waveOutWrite(h, &b.hdr, sizeof b.hdr));
    EXPECT_EQ(UINT(WAVERR_STILLPLAYING), waveOutUnprepareHeader(h, &b.hdr, sizeof b.hdr));
    EXPECT_EQ(UINT(WAVERR_STILLPLAYING), waveOutClose(h));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(h));
    ExpectBack(MM_WOM_DONE, h, b, 0);
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(h, &b.hdr, sizeof b.hdr));
    EXPECT_EQ(0u, b.hdr.dwFlags & WHDR_PREPARED);
    CloseOut(h);
    EXPECT_EQ(UINT(MMSYSERR_INVALHANDLE), waveOutClose(h));  // handles are never reused
    EXPECT_EQ(UINT(MMSYSERR_INVALHANDLE), waveOutWrite(h, &b.hdr, sizeof b.hdr));

    HWAVEIN in = OpenIn(0, Pcm(8000));
    Buffer r(1600);
    Queue(in, r);
    EXPECT_EQ(UINT(WAVERR_STILLPLAYING), waveInClose(in));
    EXPECT_EQ(UINT(WAVERR_STILLPLAYING), waveInUnprepareHeader(in, &r.hdr, sizeof r.hdr));
    EXPECT_EQ(UINT(MMSYSERR_INVALHANDLE), waveOutReset(reinterpret_cast<HWAVEOUT>(in)));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(in));
    ExpectBack(MM_WIM_DATA, in, r, 0);
    EXPECT_EQ(0u, r.hdr.dwBytesRecorded);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(in));
    auto close = NextMessage(500);
    ASSERT_TRUE(close);
    EXPECT_EQ(UINT(MM_WIM_CLOSE), close->message);
}

TEST_F(WaveTest, PauseHoldsPlaybackUntilRestart) {
    HWAVEOUT h = OpenOut(WAVE_MAPPER, Pcm(8000));
    Buffer b(1600);  // 100 ms
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(h));
    Play(h, b);
    EXPECT_FALSE(NextMessage(80));
    MMTIME pos{};
    pos.wType = TIME_BYTES;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(h, &pos, sizeof pos));
    EXPECT_EQ(0u, pos.u.cb);
    ULONGLONG restart = Now();
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(h));
    ULONGLONG t = ExpectBack(MM_WOM_DONE, h, b) - restart;
    EXPECT_GE(t, 95u);
    EXPECT_LE(t, 200u);
    CloseOut(h);
}

TEST_F(WaveTest, InputStopReturnsTheBufferBeingFilledAndResetTheRest) {
    HWAVEIN h = OpenIn(3, Pcm(8000));
    Buffer first(16000), second(3200);  // the first holds a second: a stop finds it being filled
    Queue(h, first);
    Queue(h, second);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
    // Stopped once 40 ms are recorded (however late a loaded machine lets the pacing run).
    MMTIME pos{};
    pos.wType = TIME_BYTES;
    const ULONGLONG until = Now() + 5000;
    do {
        Sleep(5);
        ASSERT_EQ(MMSYSERR_NOERROR, waveInGetPosition(h, &pos, sizeof pos));
    } while (pos.u.cb < 40u * 16 && Now() < until);
    ASSERT_GE(pos.u.cb, 40u * 16);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(h));
    EXPECT_TRUE(first.hdr.dwFlags & WHDR_DONE);
    EXPECT_GE(first.hdr.dwBytesRecorded, 40u * 16);
    EXPECT_LT(first.hdr.dwBytesRecorded, 16000u);
    EXPECT_TRUE(second.hdr.dwFlags & WHDR_INQUEUE);
    ExpectBack(MM_WIM_DATA, h, first, 0);
    EXPECT_FALSE(NextMessage(30));  // stopped: nothing more is recorded
    ASSERT_EQ(MMSYSERR_NOERROR, waveInReset(h));
    ExpectBack(MM_WIM_DATA, h, second, 0);
    EXPECT_EQ(0u, second.hdr.dwBytesRecorded);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));
}

TEST_F(WaveTest, AStopRecordsWhatArrivedUpToItsOwnTime) {
    // The pacing looks at a recording input seldom (when its buffer is full, or every 100 ms): the stop
    // itself records up to the moment it was called, 40 ms behind the clock like everything recorded.
    HWAVEIN h = OpenIn(3, Pcm(8000));
    Buffer b(64000);  // 4 s: not full by the stop
    Queue(h, b);
    const ULONGLONG beforeStart = Now();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(h));
    const ULONGLONG afterStart = Now();
    Sleep(150);
    const ULONGLONG beforeStop = Now();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStop(h));
    const ULONGLONG afterStop = Now();
    ExpectBack(MM_WIM_DATA, h, b, 0);
    EXPECT_GE(b.hdr.dwBytesRecorded, (beforeStop - afterStart) * 16);
    EXPECT_LE(b.hdr.dwBytesRecorded, (afterStop - beforeStart) * 16);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(h));
}

TEST_F(WaveTest, FunctionAndEventCallbacks) {
    struct Seen {
        UINT message;
        DWORD_PTR param1;
        DWORD_PTR instance;
        std::thread::id thread;
    };
    static std::mutex mutex;
    static std::vector<Seen> seen;
    seen.clear();
    LPWAVECALLBACK proc = [](HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({message, p1, instance, std::this_thread::get_id()});
    };
    WAVEFORMATEX f = Pcm(8000);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&h, WAVE_MAPPER, &f, DWORD_PTR(proc), 42, CALLBACK_FUNCTION));
    Buffer b(160);
    Play(h, b);
    // A polling host reads the flag with acquire semantics: the device publishes it with release.
    auto done = [&] { return (std::atomic_ref<DWORD>(b.hdr.dwFlags).load(std::memory_order_acquire) & WHDR_DONE) != 0; };
    for (int i = 0; i < 100 && !done(); ++i) Sleep(5);
    Sleep(5);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(h));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(3u, seen.size());
        EXPECT_EQ(UINT(WOM_OPEN), seen[0].message);
        EXPECT_EQ(UINT(WOM_DONE), seen[1].message);
        EXPECT_EQ(DWORD_PTR(&b.hdr), seen[1].param1);
        EXPECT_EQ(UINT(WOM_CLOSE), seen[2].message);
        EXPECT_EQ(42u, seen[1].instance);
        EXPECT_EQ(std::this_thread::get_id(), seen[0].thread);
        EXPECT_NE(std::this_thread::get_id(), seen[1].thread);
    }

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HWAVEIN in = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, waveInOpen(&in, WAVE_MAPPER, &f, DWORD_PTR(event), 0, CALLBACK_EVENT));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));  // open
    Buffer r(160);                                             // 10 ms
    Queue(in, r);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(in));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 500));  // data
    EXPECT_EQ(160u, r.hdr.dwBytesRecorded);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInClose(in));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));  // close
    CloseHandle(event);
}

TEST_F(WaveTest, ErrorTexts) {
    char text[MAXERRORLENGTH];
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetErrorTextA(WAVERR_BADFORMAT, text, sizeof text));
    EXPECT_STREQ("The device does not support this wave format.", text);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInGetErrorTextA(WAVERR_STILLPLAYING, text, sizeof text));
    EXPECT_STREQ("Buffers are still queued at the device.", text);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetErrorTextA(MMSYSERR_ALLOCATED, text, 8));
    EXPECT_STREQ("The dev", text);
    EXPECT_EQ(UINT(MMSYSERR_BADERRNUM), waveOutGetErrorTextA(999, text, sizeof text));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), waveInGetErrorTextA(0, nullptr, 10));
}

// ---------------------------------------------------------------------------------------------
// The mapper.

std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

DWORD U32(const std::vector<char>& b, size_t at) {
    DWORD v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(WaveTest, MapperWritesWhatItPlaysToTheNamedWavFile) {
    // One file per process: test runs on the same machine may overlap.
    const std::string path = ::testing::TempDir() + "vesmor_mapper_out_" + std::to_string(getpid()) + ".wav";
    std::remove(path.c_str());
    vwave::SetMapperOutputFile(path);
    const WAVEFORMATEX f = Pcm(11025, 8);
    HWAVEOUT h = OpenOut(WAVE_MAPPER, f);
    HWAVEOUT other = OpenOut(WAVE_MAPPER, f);  // the file is taken: this one discards
    Buffer a(1103, 'a'), b(1102, 'b'), z(110, 'z');  // 100 ms, 100 ms (odd total), 10 ms
    Play(h, a);
    Play(other, z);
    Play(h, b);
    ExpectBack(MM_WOM_DONE, other, z);
    CloseOut(other);
    ExpectBack(MM_WOM_DONE, h, a);
    ExpectBack(MM_WOM_DONE, h, b);
    CloseOut(h);

    std::vector<char> file = ReadFile(path);
    ASSERT_EQ(44u + 2205 + 1, file.size());  // header, data, pad byte
    EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    EXPECT_EQ(file.size() - 8, U32(file, 4));
    EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(16u, U32(file, 16));
    EXPECT_EQ(0, std::memcmp(file.data() + 20, &f, 16));
    EXPECT_EQ(0, std::memcmp(file.data() + 36, "data", 4));
    EXPECT_EQ(2205u, U32(file, 40));
    EXPECT_EQ(std::string(1103, 'a') + std::string(1102, 'b'), std::string(file.data() + 44, 2205));

    // Without a name the mapper discards.
    std::remove(path.c_str());
    vwave::SetMapperOutputFile({});
    h = OpenOut(WAVE_MAPPER, f);
    CloseOut(h);
    EXPECT_TRUE(ReadFile(path).empty());
    std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Audio between lines.

std::vector<int16_t> Pattern(size_t n, int seed) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(((i * 37 + seed * 101) % 20000) - 10000 + 1);
    return s;
}

// The recording from its first non-silent sample on, and the index of that sample.
std::pair<size_t, std::vector<int16_t>> Heard(const std::vector<int16_t>& recording) {
    size_t first = 0;
    while (first < recording.size() && recording[first] == 0) ++first;
    return {first, std::vector<int16_t>(recording.begin() + first, recording.end())};
}

struct Recording {
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<int16_t> Samples() const {
        std::vector<int16_t> all;
        for (const auto& b : buffers) {
            auto s = b->Samples();
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    }
};

TEST_F(WaveTest, AudioCrossesBothWaysBetweenConnectedCalls) {
    LineApp a, b;
    auto [caller, callee] = Call(a, b, true);
    const DWORD aOut = WaveId(caller, "wave/out"), aIn = WaveId(caller, "wave/in");
    const DWORD bOut = WaveId(callee, "wave/out"), bIn = WaveId(callee, "wave/in");
    HWAVEIN recA = OpenIn(aIn, Pcm(8000)), recB = OpenIn(bIn, Pcm(8000));
    HWAVEOUT playA = OpenOut(aOut, Pcm(8000)), playB = OpenOut(bOut, Pcm(8000));
    Recording atA, atB;
    for (int i = 0; i < 3; ++i) {
        atA.buffers.push_back(std::make_unique<Buffer>(1600));
        atB.buffers.push_back(std::make_unique<Buffer>(1600));
        Queue(recA, *atA.buffers.back());
        Queue(recB, *atB.buffers.back());
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(recA));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(recB));
    const auto fromA = Pattern(1200, 1), fromB = Pattern(1200, 2);  // 150 ms each
    auto blockA = SampleBuffer(fromA), blockB = SampleBuffer(fromB);
    Play(playA, *blockA);
    Play(playB, *blockB);
    int done = 0, data = 0;
    while (done < 2 || data < 6) {
        auto m = NextMessage(1500);
        ASSERT_TRUE(m) << done << " " << data;
        done += m->message == MM_WOM_DONE;
        data += m->message == MM_WIM_DATA;
    }
    for (auto [recording, expected] : {std::pair{&atB, &fromA}, std::pair{&atA, &fromB}}) {
        auto [first, heard] = Heard(recording->Samples());
        EXPECT_LT(first, 800u);  // less than 100 ms late
        ASSERT_GE(heard.size(), expected->size());
        EXPECT_EQ(*expected, std::vector<int16_t>(heard.begin(), heard.begin() + expected->size()));
    }
    EXPECT_EQ(2400u, vwave::GetCounters(bIn, true).peerBytes);
    EXPECT_EQ(2400u, vwave::GetCounters(aIn, true).peerBytes);
    CloseOut(playA);
    CloseOut(playB);
    CloseIn(recA);
    CloseIn(recB);
}

TEST_F(WaveTest, RecordsSilenceInRealTimeWhenNothingArrives) {
    LineApp a, b;
    auto [caller, callee] = Call(a, b, false);  // ringing, not connected
    HWAVEOUT play = OpenOut(WaveId(caller, "wave/out"), Pcm(8000));
    const DWORD ringingIn = WaveId(callee, "wave/in");
    DWORD idleIn = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(4, &idleIn, nullptr));  // no call at all
    HWAVEIN ringing = OpenIn(ringingIn, Pcm(8000)), idle = OpenIn(idleIn, Pcm(8000));
    Buffer r1(1600), r2(1600), i1(1600), i2(1600);
    Queue(ringing, r1);
    Queue(ringing, r2);
    Queue(idle, i1);
    Queue(idle, i2);
    auto block = SampleBuffer(Pattern(1600, 3));
    const ULONGLONG start = Now();
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(ringing));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(idle));
    Play(play, *block);
    std::vector<ULONGLONG> times;
    bool played = false;
    while (times.size() < 4 || !played) {
        auto m = NextMessage(1500);
        ASSERT_TRUE(m);
        if (m->message == MM_WIM_DATA) times.push_back(m->at - start);
        played |= m->message == MM_WOM_DONE && m->lParam == block->lp();
    }
    EXPECT_GE(times[0], 95u);
    EXPECT_LE(times[1], 200u);
    EXPECT_GE(times[2], 195u);
    EXPECT_LE(times[3], 300u);
    for (Buffer* buf : {&r1, &r2, &i1, &i2}) {
        EXPECT_EQ(1600u, buf->hdr.dwBytesRecorded);
        EXPECT_EQ(std::vector<int16_t>(800, 0), buf->Samples());
    }
    EXPECT_EQ(0u, vwave::GetCounters(ringingIn, true).peerBytes);
    EXPECT_EQ(3200u, vwave::GetCounters(ringingIn, true).bytes);
    CloseOut(play);
    CloseIn(ringing);
    CloseIn(idle);
}

TEST_F(WaveTest, G711IsAcceptedAndConvertedToAndFromTheLineFormat) {
    LineApp a, b;
    auto [caller, callee] = Call(a, b, true);
    // Line 1 plays mu-law and records A-law; line 2 plays and records PCM.
    HWAVEOUT playA = OpenOut(WaveId(caller, "wave/out"), G711(WAVE_FORMAT_MULAW));
    HWAVEIN recA = OpenIn(WaveId(caller, "wave/in"), G711(WAVE_FORMAT_ALAW));
    HWAVEOUT playB = OpenOut(WaveId(callee, "wave/out"), Pcm(8000));
    HWAVEIN recB = OpenIn(WaveId(callee, "wave/in"), Pcm(8000));
    Buffer atA1(1200), atA2(1200), atB1(2400), atB2(2400);  // 150 ms each
    Queue(recA, atA1);
    Queue(recA, atA2);
    Queue(recB, atB1);
    Queue(recB, atB2);
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(recA));
    ASSERT_EQ(MMSYSERR_NOERROR, waveInStart(recB));

    const auto pcm = Pattern(800, 4);
    Buffer mulaw(pcm.size());
    std::vector<int16_t> expectAtB;
    for (size_t i = 0; i < pcm.size(); ++i) {
        uint8_t u = vesmor::audio::LinearToMuLaw(pcm[i]);
        mulaw.data[i] = char(u);
        expectAtB.push_back(vesmor::audio::MuLawToLinear(u));
    }
    auto pcmBlock = SampleBuffer(pcm);
    std::vector<uint8_t> expectAtA;
    for (int16_t s : pcm) expectAtA.push_back(vesmor::audio::LinearToALaw(s));
    Play(playA, mulaw);
    Play(playB, *pcmBlock);
    int done = 0, data = 0;
    while (done < 2 || data < 4) {
        auto m = NextMessage(1500);
        ASSERT_TRUE(m) << done << " " << data;
        done += m->message == MM_WOM_DONE;
        data += m->message == MM_WIM_DATA;
    }

    std::vector<int16_t> atB = atB1.Samples(), more = atB2.Samples();
    atB.insert(atB.end(), more.begin(), more.end());
    auto [first, heard] = Heard(atB);
    ASSERT_GE(heard.size(), expectAtB.size());
    EXPECT_EQ(expectAtB, std::vector<int16_t>(heard.begin(), heard.begin() + expectAtB.size()));

    std::vector<uint8_t> atA(atA1.data.begin(), atA1.data.end());
    atA.insert(atA.end(), atA2.data.begin(), atA2.data.end());
    const uint8_t silence = vesmor::audio::LinearToALaw(0);
    size_t start = 0;
    while (start < atA.size() && atA[start] == silence) ++start;
    // Under heavy load the far end's jitter buffer may have dropped the first few milliseconds: what
    // arrived must still be one unbroken stretch of what was sent, and most of it.
    const size_t window = expectAtA.size() / 2;
    ASSERT_GE(atA.size() - start, window);
    auto at = std::search(expectAtA.begin(), expectAtA.end(), atA.begin() + start, atA.begin() + start + window);
    EXPECT_NE(at, expectAtA.end()) << "the A-law audio did not arrive in one piece";

    CloseOut(playA);
    CloseOut(playB);
    CloseIn(recA);
    CloseIn(recB);
}

}  // namespace
