// The wave-device player on the virtual devices: a wave file and DTMF digits played in real time with
// their notifications, the end-of-data rule, the format fallback texts, an empty source, pause and
// resume, stops, a redirect player, deletion while playing, and window-mode delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "Conversion.h"
#include "TestFiles.h"
#include "control/InvisibleWindow.h"
#include "media/Pipe.h"
#include "media/SoundOut.h"
#include "media/WaveFormat.h"
#include "platform/audio/msacm.h"
#include "platform/audio/wave.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

// The call of a player: keeps every text the player reports.
class FakeOwner : public IMyIUnknown {
public:
    ~FakeOwner() override = default;
    void ReportError(const char* text, LONG) override {
        std::lock_guard<std::mutex> guard(lock);
        reports.push_back(text ? text : "");
    }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }
    std::mutex lock;
    std::vector<std::string> reports;
};

// The dispatcher's side: the notifications in arrival order, with their time.
class RecordingSink : public InvisibleWindowSink {
public:
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        ULONGLONG at;
    };
    std::function<void(const Message&)> hook;  // runs on the notifying thread

    LRESULT OnWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message < WM_USER || message == WM_TIMER) return 0;
        Message m{message, wParam, lParam, GetTickCount64()};
        {
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(m);
        }
        changed.notify_all();
        if (hook) hook(m);
        return 0;
    }
    std::vector<Message> Of(UINT message) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Message> out;
        for (const Message& m : messages)
            if (m.message == message) out.push_back(m);
        return out;
    }
    // The player's own notifications (1039, 1055, 1036) in order.
    std::vector<UINT> Sequence() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<UINT> out;
        for (const Message& m : messages)
            if (m.message == WM_VESMOR_PLAYBACK_STARTED || m.message == WM_VESMOR_PLAY_EXHAUSTED ||
                m.message == WM_VESMOR_PLAYBACK_CLOSED)
                out.push_back(m.message);
        return out;
    }
    bool WaitFor(UINT message, DWORD ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.message == message; });
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        messages.clear();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Message> messages;
};

WAVEFORMATEX Pcm(DWORD rate, WORD bits = 16) {
    const WORD align = static_cast<WORD>(bits / 8);
    return {WAVE_FORMAT_PCM, 1, rate, rate * align, align, bits, 0};
}

WAVEFORMATEX MuLaw() { return {WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8, 0}; }

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitStandardFormats();
        vwave::Reset();
        DWORD in = 0;
        ASSERT_TRUE(vtapi::WaveDevicesOfLine(1, &in, &lineOut));
        pipe.Start(nullptr, &sink, true);
    }
    void TearDown() override {
        for (CSoundOut* player : players) pipe.DestroyOutput(player);
        players.clear();
        EXPECT_EQ(vwave::OpenDeviceCount(), 0u);
        EXPECT_EQ(pipe.OutputCount(), 0u);
        vwave::Reset();
    }

    // A player on a format buffer of its own; the fixture destroys it through the pipe.
    CSoundOut* NewPlayer(UINT device, const WAVEFORMATEX* format, CPipe* through = nullptr) {
        std::vector<BYTE>& buffer = formats.emplace_back(AcmMaxFormatSize(), 0);
        if (format) std::memcpy(buffer.data(), format, sizeof(WAVEFORMATEX) + format->cbSize);
        auto* player = new CSoundOut(&owner, device, through ? through : &pipe,
                                     reinterpret_cast<WAVEFORMATEX*>(buffer.data()));
        if (!through) players.push_back(player);
        return player;
    }
    // Returns once the worker thread has handled every message queued before (a deletion runs there).
    void Barrier() { pipe.DestroyOutput(new CSoundOut(&owner, WAVE_MAPPER, &pipe, nullptr)); }
    void Destroy(CSoundOut* player) {
        players.erase(std::remove(players.begin(), players.end(), player), players.end());
        pipe.DestroyOutput(player);
    }
    // A player on a wave file of the given format and audio (the format buffer starts with tag 0).
    CSoundOut* FilePlayer(UINT device, const WAVEFORMATEX& format, const std::vector<BYTE>& data) {
        const std::string path = dir.File("clip" + std::to_string(formats.size()) + ".wav");
        WriteWav(path, format, data);
        CSoundOut* player = NewPlayer(device, nullptr);
        EXPECT_EQ(player->Open(SOUND_MODE_FILE, path.c_str()), 0);
        return player;
    }

    FakeOwner owner;
    RecordingSink sink;
    ScratchDir dir;
    std::vector<std::vector<BYTE>> formats;
    std::vector<CSoundOut*> players;
    DWORD lineOut = 0;
    CPipe pipe;  // last: its thread ends first
};

// ---------------------------------------------------------------------------------------------
// Playing to the end.

TEST_F(PlayerTest, WaveFilePlaysInRealTimeWithStartExhaustedAndClosed) {
    struct Case {
        const char* name;
        bool mapper;
    };
    for (const Case& c : {Case{"line device", false}, Case{"mapper", true}}) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        vwave::Reset();
        const std::string out = dir.File(std::string("mapper-") + c.name + ".wav");
        if (c.mapper) vwave::SetMapperOutputFile(out);
        const UINT device = c.mapper ? WAVE_MAPPER : lineOut;
        const std::vector<BYTE> audio = Sine(8000, 400, 440.0);  // 6,400 bytes: buffers of 4,000 and 2,400
        CSoundOut* player = FilePlayer(device, Pcm(8000), audio);
        EXPECT_EQ(player->GetBufferSize(), 4000);

        const ULONGLONG begin = GetTickCount64();
        ASSERT_TRUE(player->Start());
        // Two buffers written, fourteen empty blocks freed, nothing notified yet.
        EXPECT_EQ(player->GetOutstanding(), 2u);
        EXPECT_EQ(player->GetPlayState(), PLAYER_STATE_STARTED);
        EXPECT_TRUE(pipe.HasOutput(player));
        EXPECT_TRUE(sink.Sequence().empty());

        ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 2000));
        const ULONGLONG elapsed = sink.Of(WM_VESMOR_PLAYBACK_CLOSED)[0].at - begin;
        EXPECT_GE(elapsed, 380u);
        EXPECT_LE(elapsed, 700u);
        EXPECT_EQ(sink.Sequence(), (std::vector<UINT>{WM_VESMOR_PLAYBACK_STARTED, WM_VESMOR_PLAY_EXHAUSTED,
                                                      WM_VESMOR_PLAYBACK_CLOSED}));
        for (const RecordingSink::Message& m : sink.Of(WM_VESMOR_PLAYBACK_CLOSED))
            EXPECT_EQ(m.wParam, reinterpret_cast<WPARAM>(&owner));
        EXPECT_EQ(player->GetPlayState(), PLAYER_STATE_IDLE);
        EXPECT_FALSE(player->IsDeviceOpen());
        EXPECT_TRUE(player->IsEndOfData());
        EXPECT_FALSE(pipe.HasOutput(player));
        const vwave::Counters counters = vwave::GetCounters(device, false);
        EXPECT_EQ(counters.bytes, audio.size());
        EXPECT_EQ(counters.buffers, 2u);
        EXPECT_EQ(counters.opens, 1u);
        Destroy(player);
        if (c.mapper) {
            EXPECT_EQ(WavData(out), audio);
        }
    }
}

// A file is read ahead by about a second of its audio, whatever its length: the buffers at the device
// (and with them the player's memory) stay the same for a long file, and the window moves along the
// file as buffers come back, so every byte plays, in order.
TEST_F(PlayerTest, AFileIsReadAheadByAWindowWhateverItsLength) {
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        DWORD ms;
        DWORD primed;  // buffers at the device after Start
    };
    const Case cases[] = {
        {"0.4 s, two buffers in all", Pcm(8000), 400, 2},
        {"1 s", Pcm(8000), 1000, 4},
        {"5 s", Pcm(8000), 5000, 4},
        {"60 s", Pcm(8000), 60000, 4},
        {"60 s at 22,050 Hz 8-bit: buffers of 5,512 bytes, five hold a second", Pcm(22050, 8), 60000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vwave::Reset();
        const std::vector<BYTE> audio(static_cast<size_t>(c.format.nAvgBytesPerSec) * c.ms / 1000, 0x40);
        CSoundOut* player = FilePlayer(lineOut, c.format, audio);
        ASSERT_TRUE(player->Start());
        EXPECT_EQ(player->GetOutstanding(), c.primed);
        Destroy(player);
    }

    sink.Clear();
    vwave::Reset();
    const std::string out = dir.File("window.wav");
    vwave::SetMapperOutputFile(out);
    const std::vector<BYTE> audio = Sine(8000, 1800, 440.0);  // 8 buffers: twice the window
    CSoundOut* player = FilePlayer(WAVE_MAPPER, Pcm(8000), audio);
    ASSERT_TRUE(player->Start());
    EXPECT_EQ(player->GetOutstanding(), 4u);
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 4000));
    EXPECT_EQ(sink.Of(WM_VESMOR_PLAY_EXHAUSTED).size(), 1u);
    EXPECT_EQ(vwave::GetCounters(WAVE_MAPPER, false).buffers, 8u);
    Destroy(player);
    EXPECT_EQ(WavData(out), audio);
}

TEST_F(PlayerTest, DtmfDigitsPlayAndEveryEmptyRefillSendsExhausted) {
    const std::string out = dir.File("dtmf.wav");
    vwave::SetMapperOutputFile(out);
    const WAVEFORMATEX format = Pcm(8000);
    CSoundOut* player = NewPlayer(WAVE_MAPPER, &format);
    ASSERT_EQ(player->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?1#"), 0);
    // 2 x (150 ms tone + 80 ms gap) = 7,360 bytes: two blocks of 4,096, the second padded with silence.
    const ULONGLONG begin = GetTickCount64();
    ASSERT_TRUE(player->Start());
    EXPECT_EQ(player->GetOutstanding(), 2u);
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 2000));
    const ULONGLONG elapsed = sink.Of(WM_VESMOR_PLAYBACK_CLOSED)[0].at - begin;
    EXPECT_GE(elapsed, 490u);
    EXPECT_LE(elapsed, 800u);
    // A generator never advances a position: each buffer that comes back without a refill sends 1055.
    EXPECT_EQ(sink.Sequence(), (std::vector<UINT>{WM_VESMOR_PLAYBACK_STARTED, WM_VESMOR_PLAY_EXHAUSTED,
                                                  WM_VESMOR_PLAY_EXHAUSTED, WM_VESMOR_PLAYBACK_CLOSED}));
    Destroy(player);

    const std::vector<BYTE> played = WavData(out);
    ASSERT_EQ(played.size(), 8192u);
    const std::vector<double> one = Samples(played, 400, 2400);     // inside the tone of "1"
    const std::vector<double> pound = Samples(played, 4000, 6000);  // inside the tone of "#"
    EXPECT_GT(ToneAmplitude(one, 697, 8000), 1000.0);
    EXPECT_GT(ToneAmplitude(one, 1209, 8000), 1000.0);
    EXPECT_GT(ToneAmplitude(pound, 941, 8000), 1000.0);
    EXPECT_GT(ToneAmplitude(pound, 1477, 8000), 1000.0);
    EXPECT_LT(ToneAmplitude(pound, 1209, 8000), 100.0);
}

TEST_F(PlayerTest, EmptySourceClosesAtOnce) {
    struct Case {
        DWORD mode;
        const char* name;
    };
    for (const Case& c : {Case{SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"},
                          Case{SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?"}}) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        vwave::Reset();
        const WAVEFORMATEX format = Pcm(8000);
        CSoundOut* player = NewPlayer(lineOut, &format);
        ASSERT_EQ(player->Open(static_cast<LONG>(c.mode), c.name), 0);
        const ULONGLONG begin = GetTickCount64();
        ASSERT_TRUE(player->Start());
        EXPECT_EQ(player->GetOutstanding(), 0u);
        ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 1000));
        EXPECT_LT(sink.Of(WM_VESMOR_PLAYBACK_CLOSED)[0].at - begin, 200u);
        EXPECT_EQ(sink.Sequence(), (std::vector<UINT>{WM_VESMOR_PLAYBACK_CLOSED}));
        EXPECT_EQ(vwave::GetCounters(lineOut, false).buffers, 0u);
        if (c.mode == SOUND_MODE_WAVEOUT_BUFFER) {
            // Every priming read of the queue reports what it took: nothing.
            std::vector<RecordingSink::Message> consumed = sink.Of(WM_VESMOR_PLAY_CONSUMED);
            EXPECT_EQ(consumed.size(), CSoundOut::kBufferCount);
            for (const RecordingSink::Message& m : consumed) EXPECT_EQ(m.lParam, 0);
        }
        Destroy(player);
    }
}

// ---------------------------------------------------------------------------------------------
// A device that refuses the stream's format.

TEST_F(PlayerTest, RefusedFormatFailsTheStartWithTheFallbackTexts) {
    struct Case {
        const char* name;
        vwave::FormatPolicy policy;
        WAVEFORMATEX format;
        const char* refused;
        const char* last;
    };
    const Case cases[] = {
        {"refuse all, PCM stream", vwave::FormatPolicy::RefuseAll(), Pcm(8000),
         "wave format (Tag=1, 8000Hz, 16bits, 1 Channels ) not supported.", "Unable to convert the wave format."},
        {"refuse all, mu-law stream", vwave::FormatPolicy::RefuseAll(), MuLaw(),
         "wave format (Tag=7, 8000Hz, 8bits, 1 Channels ) not supported.", "Unable to convert the wave format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vwave::Reset();
        vwave::SetFormatPolicy(c.policy, vwave::Direction::Output, lineOut);
        {
            std::lock_guard<std::mutex> guard(owner.lock);
            owner.reports.clear();
        }
        CSoundOut* player = NewPlayer(lineOut, &c.format);
        ASSERT_EQ(player->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
        EXPECT_FALSE(player->Start());
        EXPECT_EQ(owner.Reports(),
                  (std::vector<std::string>{c.refused, "Will use the ACM to do the realtime conversion.", c.last}));
        EXPECT_EQ(player->GetPlayState(), PLAYER_STATE_IDLE);
        EXPECT_FALSE(player->IsDeviceOpen());
        EXPECT_EQ(player->Pause(true), -1);
        EXPECT_EQ(vwave::OpenDeviceCount(), 0u);
        Destroy(player);
    }
    EXPECT_TRUE(sink.Sequence().empty());
}

TEST_F(PlayerTest, RefusedFormatPlaysThroughTheConversion) {
    struct Case {
        const char* name;
        vwave::FormatPolicy policy;
        WAVEFORMATEX format;
        const char* refused;
    };
    const Case cases[] = {
        {"PCM only, mu-law stream", vwave::FormatPolicy::PcmOnly(), MuLaw(),
         "wave format (Tag=7, 8000Hz, 8bits, 1 Channels ) not supported."},
        {"one rate, 11,025 Hz stream", vwave::FormatPolicy::OneRate(8000), Pcm(11025),
         "wave format (Tag=1, 11025Hz, 16bits, 1 Channels ) not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vwave::Reset();
        vwave::SetFormatPolicy(c.policy, vwave::Direction::Output, lineOut);
        {
            std::lock_guard<std::mutex> guard(owner.lock);
            owner.reports.clear();
        }
        CSoundOut* player = NewPlayer(lineOut, &c.format);
        ASSERT_EQ(player->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
        EXPECT_TRUE(player->Start());
        EXPECT_EQ(owner.Reports(), (std::vector<std::string>{c.refused, "Will use the ACM to do the realtime conversion."}));
        EXPECT_TRUE(player->IsConverting());
        EXPECT_GT(player->GetAcmReadSize(), 0u);
        Destroy(player);
    }
}

// A file the device refuses plays through the conversion to its very end: the last partial block of
// its codec and the resampler's tail are played too, as a conversion of the whole file gives them.
TEST_F(PlayerTest, AConvertedFilePlaysToItsLastSample) {
    std::vector<BYTE> ima(64, 0);
    auto* imaFormat = reinterpret_cast<WAVEFORMATEX*>(ima.data());
    imaFormat->wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    const WAVEFORMATEX pcm8 = Pcm(8000);
    ASSERT_EQ(acmFormatSuggest(nullptr, const_cast<WAVEFORMATEX*>(&pcm8), imaFormat, static_cast<DWORD>(ima.size()),
                               ACM_FORMATSUGGESTF_WFORMATTAG),
              MMSYSERR_NOERROR);
    // 1,000 samples in IMA ADPCM: one block of 505 and a second one cut short after 128 bytes.
    std::vector<BYTE> imaData = ConvertWhole(&pcm8, imaFormat, Sine(8000, 125, 300.0));
    ASSERT_EQ(imaData.size(), 512u);
    imaData.resize(256 + 128);
    struct Case {
        const char* name;
        vwave::FormatPolicy policy;
        const WAVEFORMATEX* format;
        std::vector<BYTE> data;
    };
    const WAVEFORMATEX pcm11 = Pcm(11025), pcm22 = Pcm(22050);
    const Case cases[] = {
        {"11,025 Hz on an 8 kHz device", vwave::FormatPolicy::OneRate(8000), &pcm11, Sine(11025, 370, 440.0)},
        {"22,050 Hz on an 8 kHz device", vwave::FormatPolicy::OneRate(8000), &pcm22, Sine(22050, 210, 440.0)},
        {"IMA ADPCM with a short last block on a PCM-only device", vwave::FormatPolicy::PcmOnly(), imaFormat, imaData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        vwave::Reset();
        vwave::SetFormatPolicy(c.policy, vwave::Direction::Output, WAVE_MAPPER);
        const std::string out = dir.File("played" + std::to_string(formats.size()) + ".wav");
        vwave::SetMapperOutputFile(out);
        CSoundOut* player = FilePlayer(WAVE_MAPPER, *c.format, c.data);
        ASSERT_TRUE(player->Start());
        ASSERT_TRUE(player->IsConverting());
        ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 3000));
        Destroy(player);
        const std::string file = ReadWholeFile(out);
        ASSERT_GT(file.size(), 36u);
        WAVEFORMATEX device{};
        std::memcpy(&device, file.data() + 20, 16);  // the mapper writes its 'fmt ' chunk first
        EXPECT_EQ(device.wFormatTag, WAVE_FORMAT_PCM);
        const std::vector<BYTE> expected = ConvertWhole(c.format, &device, c.data);
        ASSERT_FALSE(expected.empty());
        const std::vector<BYTE> played = WavData(out);
        EXPECT_EQ(played.size(), expected.size());
        EXPECT_TRUE(played == expected);
    }
}

TEST_F(PlayerTest, DeviceOpenErrorIsReportedWithTheDeviceText) {
    const WAVEFORMATEX format = Pcm(8000);
    CSoundOut* player = NewPlayer(9999, &format);  // no such device
    ASSERT_EQ(player->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
    EXPECT_FALSE(player->Start());
    char text[256] = {};
    waveOutGetErrorTextA(MMSYSERR_BADDEVICEID, text, sizeof(text));
    ASSERT_EQ(owner.Reports().size(), 1u);
    EXPECT_EQ(owner.Reports()[0], "wave/out error in waveOutOpen(), errorcode=2 ('" + std::string(text) + "')");
}

// ---------------------------------------------------------------------------------------------
// Pause, stop, redirect, deletion.

TEST_F(PlayerTest, PauseHoldsThePlaybackUntilResumed) {
    CSoundOut* player = FilePlayer(lineOut, Pcm(8000), Sine(8000, 400, 440.0));
    EXPECT_EQ(player->Pause(true), -1);  // no device yet
    const ULONGLONG begin = GetTickCount64();
    ASSERT_TRUE(player->Start());
    EXPECT_EQ(player->Pause(false), 0);  // resume without pause: nothing to do
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_STARTED, 1000));
    EXPECT_EQ(player->Pause(true), 0);
    EXPECT_TRUE(player->IsPaused());
    EXPECT_EQ(player->Pause(true), 0);  // twice: nothing to do
    const ULONGLONG buffers = vwave::GetCounters(lineOut, false).buffers;
    Sleep(200);  // paused time that the playback must add
    EXPECT_EQ(vwave::GetCounters(lineOut, false).buffers, buffers);
    EXPECT_TRUE(sink.Of(WM_VESMOR_PLAYBACK_CLOSED).empty());
    EXPECT_EQ(player->Pause(false), 0);
    EXPECT_FALSE(player->IsPaused());
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 2000));
    const ULONGLONG elapsed = sink.Of(WM_VESMOR_PLAYBACK_CLOSED)[0].at - begin;
    EXPECT_GE(elapsed, 580u);
    EXPECT_LE(elapsed, 950u);
    EXPECT_EQ(player->Pause(true), -1);  // closed
}

TEST_F(PlayerTest, StopReturnsEveryBufferWithoutRefillAndClosesOnce) {
    struct Case {
        const char* name;
        bool afterStart;  // wait for the first buffer to come back (it is refilled) before stopping
        ULONGLONG returned;
    };
    // A file is read ahead by a second of its audio: four buffers of 250 ms at the device.
    for (const Case& c : {Case{"primed", false, 4}, Case{"mid-play", true, 5}}) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        vwave::Reset();
        CSoundOut* player = FilePlayer(lineOut, Pcm(8000), Sine(8000, 5000, 300.0));  // 20 buffers of 250 ms
        ASSERT_TRUE(player->Start());
        EXPECT_EQ(player->GetOutstanding(), 4u);
        if (c.afterStart) {
            ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_STARTED, 1000));
        }
        const ULONGLONG stop = GetTickCount64();
        pipe.StopOutput(player);
        ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 1000));
        EXPECT_LT(sink.Of(WM_VESMOR_PLAYBACK_CLOSED)[0].at - stop, 200u);
        EXPECT_EQ(sink.Of(WM_VESMOR_PLAYBACK_CLOSED).size(), 1u);
        EXPECT_TRUE(sink.Of(WM_VESMOR_PLAY_EXHAUSTED).empty());
        EXPECT_EQ(sink.Of(WM_VESMOR_PLAYBACK_STARTED).size(), c.afterStart ? 1u : 0u);
        EXPECT_EQ(vwave::GetCounters(lineOut, false).buffers, c.returned);
        EXPECT_EQ(player->GetOutstanding(), 0u);
        EXPECT_FALSE(player->IsDeviceOpen());
        Destroy(player);
    }
}

TEST_F(PlayerTest, RedirectPlayerWritesNothingItselfAndClosesOnStop) {
    const WAVEFORMATEX format = Pcm(8000);
    CSoundOut* player = NewPlayer(lineOut, &format);
    player->SetAutoRefill(false);
    ASSERT_EQ(player->Open(SOUND_MODE_REDIRECT, "REDIRECT:FROMWAVEIN"), 0);
    ASSERT_TRUE(player->Start());
    EXPECT_EQ(player->GetOutstanding(), 0u);
    EXPECT_EQ(player->GetPlayState(), PLAYER_STATE_IDLE);
    EXPECT_TRUE(player->IsDeviceOpen());
    // What a recorder hands over: an owning block, taken by the player.
    CBuffer block(1600, true);
    std::memset(block.data, 0, block.capacity);
    EXPECT_TRUE(player->WriteBlock(&block));
    EXPECT_EQ(block.data, nullptr);
    CBuffer borrowed(nullptr, 0);
    EXPECT_FALSE(player->WriteBlock(&borrowed));
    EXPECT_EQ(player->GetOutstanding(), 1u);
    pipe.StopOutput(player);
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 1000));
    EXPECT_EQ(sink.Sequence(), (std::vector<UINT>{WM_VESMOR_PLAYBACK_CLOSED}));
    EXPECT_EQ(vwave::GetCounters(lineOut, false).opens, 1u);
}

TEST_F(PlayerTest, DestroyingAPlayingPlayerClosesItsDeviceAndNotifiesNothing) {
    CSoundOut* player = FilePlayer(lineOut, Pcm(8000), Sine(8000, 2000, 440.0));
    player->SetBufferSize(800);  // 50 ms buffers
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_STARTED, 1000));
    // A bogus return on the player's own device: the header is not one of its buffers and is not read.
    PostThreadMessageA(pipe.GetThreadId(), MM_WOM_DONE, reinterpret_cast<WPARAM>(player->GetDeviceHandle()), 0x10);
    Destroy(player);
    EXPECT_EQ(vwave::OpenDeviceCount(), 0u);
    EXPECT_EQ(owner.RefCount(), 0);
    // The returns and the close queued by the reset find no player.
    Barrier();
    EXPECT_TRUE(sink.Of(WM_VESMOR_PLAYBACK_CLOSED).empty());
}

TEST_F(PlayerTest, TheDispatcherMayDeleteThePlayerWhenItHearsOfTheClose) {
    const WAVEFORMATEX format = Pcm(8000);
    CSoundOut* player = NewPlayer(WAVE_MAPPER, &format);
    players.clear();  // the dispatcher below deletes it
    int ends = 0;
    player->SetDataCallback(
        [](CSoundFile*, void* user, CBuffer* block) {
            if (!block) ++*static_cast<int*>(user);
        },
        &ends);
    ASSERT_EQ(player->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?"), 0);
    sink.hook = [&](const RecordingSink::Message& m) {
        if (m.message == WM_VESMOR_PLAYBACK_CLOSED) pipe.DestroyOutput(player);
    };
    ASSERT_TRUE(player->Start());
    ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 1000));
    // The data callback is the source of the stream: it fills nothing, so the close comes at once.
    EXPECT_EQ(ends, 1);
    Barrier();  // the deletion ran inside the notification, on the worker thread
    EXPECT_EQ(owner.RefCount(), 0);
    sink.hook = nullptr;
}

// A player started again after its close opens a new device (handles are never reused) and hears of
// that device as it did of the first: the worker finds it by the handle it holds now, not by the one it
// held when it registered again.
TEST_F(PlayerTest, APlayerStartedAgainHearsOfItsNewDevice) {
    const WAVEFORMATEX format = Pcm(8000);
    CSoundOut* player = NewPlayer(lineOut, &format);
    HWAVEOUT first = nullptr;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        sink.Clear();
        ASSERT_EQ(player->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?5"), 0);
        ASSERT_TRUE(player->Start());
        if (round == 1) {
            first = player->GetDeviceHandle();
        } else {
            EXPECT_NE(player->GetDeviceHandle(), first);
        }
        ASSERT_TRUE(sink.WaitFor(WM_VESMOR_PLAYBACK_CLOSED, 2000));
        EXPECT_EQ(sink.Sequence(), (std::vector<UINT>{WM_VESMOR_PLAYBACK_STARTED, WM_VESMOR_PLAY_EXHAUSTED,
                                                      WM_VESMOR_PLAYBACK_CLOSED}));
        EXPECT_FALSE(player->IsDeviceOpen());
        EXPECT_FALSE(pipe.HasOutput(player));
    }
}

// The window's thread pumps its messages until the sink has heard `closes` playbacks close, or the time
// runs out.
void PumpUntilClosed(RecordingSink& sink, size_t closes, DWORD ms) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    while (sink.Of(WM_VESMOR_PLAYBACK_CLOSED).size() < closes && GetTickCount64() < deadline) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// Window mode: 1055 goes to the window's thread as a sent message, 1039 and 1036 are posted; the thread
// must pump.
TEST_F(PlayerTest, WindowModeDeliversThroughTheHiddenWindow) {
    RecordingSink windowSink;
    CInvisibleWindow window;
    ASSERT_TRUE(window.Create(&windowSink, "PlayerTestWindowClass"));
    {
        CPipe windowPipe;
        windowPipe.Start(window.GetHwnd(), nullptr, false);
        const WAVEFORMATEX format = Pcm(8000);
        CSoundOut* player = NewPlayer(WAVE_MAPPER, &format, &windowPipe);
        ASSERT_EQ(player->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?5"), 0);
        ASSERT_TRUE(player->Start());
        PumpUntilClosed(windowSink, 1, 2000);
        ASSERT_EQ(windowSink.Of(WM_VESMOR_PLAYBACK_CLOSED).size(), 1u);
        EXPECT_EQ(windowSink.Of(WM_VESMOR_PLAYBACK_STARTED).size(), 1u);
        EXPECT_EQ(windowSink.Of(WM_VESMOR_PLAY_EXHAUSTED).size(), 1u);
        windowPipe.DestroyOutput(player);  // closed and notified: deleted on the window's thread
        EXPECT_EQ(windowPipe.OutputCount(), 0u);
    }
    window.Destroy();
    EXPECT_TRUE(sink.Sequence().empty());
}

// Window mode: a player whose source runs dry tells the window's thread so without waiting for it. The
// window's thread here pumps nothing until the other player has played two seconds: had the worker
// waited for that thread's answer, it would refill no other player meanwhile, and the other player would
// stop at what it had been given (a second and a quarter).
TEST_F(PlayerTest, WindowModeAPlayerRunningDryDoesNotHoldTheOthers) {
    RecordingSink windowSink;
    CInvisibleWindow window;
    ASSERT_TRUE(window.Create(&windowSink, "PlayerTestDryWindowClass"));
    {
        CPipe windowPipe;
        windowPipe.Start(window.GetHwnd(), nullptr, false);
        const WAVEFORMATEX format = Pcm(8000);
        CSoundOut* dry = NewPlayer(WAVE_MAPPER, &format, &windowPipe);
        ASSERT_EQ(dry->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?5"), 0);
        const std::vector<BYTE> audio = Sine(8000, 3000, 440.0);
        const std::string path = dir.File("long.wav");
        WriteWav(path, Pcm(8000), audio);
        CSoundOut* running = NewPlayer(lineOut, nullptr, &windowPipe);
        ASSERT_EQ(running->Open(SOUND_MODE_FILE, path.c_str()), 0);
        ASSERT_TRUE(dry->Start());
        ASSERT_TRUE(running->Start());
        const ULONGLONG deadline = GetTickCount64() + 10000;
        while (vwave::GetCounters(lineOut, false).bytes < 32000 && GetTickCount64() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(vwave::GetCounters(lineOut, false).bytes, 32000u);
        EXPECT_TRUE(windowSink.Of(WM_VESMOR_PLAY_EXHAUSTED).empty());  // nothing was handled yet
        PumpUntilClosed(windowSink, 2, 10000);
        ASSERT_EQ(windowSink.Of(WM_VESMOR_PLAYBACK_CLOSED).size(), 2u);
        EXPECT_EQ(windowSink.Of(WM_VESMOR_PLAY_EXHAUSTED).size(), 2u);  // one for each player
        EXPECT_EQ(vwave::GetCounters(lineOut, false).bytes, audio.size());
        windowPipe.DestroyOutput(dry);
        windowPipe.DestroyOutput(running);
    }
    window.Destroy();
}

// A media worker that can be held inside a message of its own until released.
class HeldPipe : public CPipe {
public:
    static constexpr UINT kHold = WM_USER + 900;
    HeldPipe() : held(CreateEventA(nullptr, TRUE, FALSE, nullptr)), release(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~HeldPipe() override {
        SetEvent(release);
        Shutdown();
        CloseHandle(held);
        CloseHandle(release);
    }
    BOOL HandleMessage(MSG* msg) override {
        if (msg && msg->message == kHold) {
            SetEvent(held);
            WaitForSingleObject(release, INFINITE);
            return TRUE;
        }
        return CPipe::HandleMessage(msg);
    }
    HANDLE held;
    HANDLE release;
};

// The window's thread deletes a player whose close it heard of without waiting for the worker, which
// may be far behind (thousands of devices' messages queued there): the deletion does not wait for the
// worker's queue once a playback. A player the worker has not closed is still deleted there.
TEST_F(PlayerTest, WindowModeDeletesAClosedPlayerWithoutWaitingForTheWorker) {
    RecordingSink windowSink;
    CInvisibleWindow window;
    ASSERT_TRUE(window.Create(&windowSink, "PlayerTestHeldWindowClass"));
    {
        HeldPipe windowPipe;
        windowPipe.Start(window.GetHwnd(), nullptr, false);
        const WAVEFORMATEX format = Pcm(8000);
        CSoundOut* player = NewPlayer(WAVE_MAPPER, &format, &windowPipe);
        ASSERT_EQ(player->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?5"), 0);
        ASSERT_TRUE(player->Start());
        PumpUntilClosed(windowSink, 1, 5000);
        ASSERT_EQ(windowSink.Of(WM_VESMOR_PLAYBACK_CLOSED).size(), 1u);
        ASSERT_TRUE(PostThreadMessageA(windowPipe.GetThreadId(), HeldPipe::kHold, 1, 0));
        ASSERT_EQ(WaitForSingleObject(windowPipe.held, 10000), WAIT_OBJECT_0);
        // The worker is held: a deletion that waited for it would wait until the watch lets it go.
        HANDLE deleted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> letGo{false};
        std::thread watch([&] {
            letGo = WaitForSingleObject(deleted, 10000) == WAIT_TIMEOUT;
            SetEvent(windowPipe.release);
        });
        windowPipe.DestroyOutput(player);
        SetEvent(deleted);
        watch.join();
        CloseHandle(deleted);
        EXPECT_FALSE(letGo.load());
        EXPECT_EQ(owner.RefCount(), 0);
        // A player that never closed is deleted by the worker, which the window's thread waits for.
        windowPipe.DestroyOutput(new CSoundOut(&owner, WAVE_MAPPER, &windowPipe, nullptr));
        EXPECT_EQ(owner.RefCount(), 0);
    }
    window.Destroy();
}

}  // namespace
