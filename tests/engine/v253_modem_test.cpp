// The modem engine on the service's modem line, attached as a user attaches a real modem, against the
// tests' V.253 modem: one command at a time, every prompt of a call, every hang-up, every recorded byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Conversion.h"
#include "TestFiles.h"
#include "V253Line.h"
#include "media/SoundModem.h"
#include "media/WaveFormat.h"

namespace {

using v253::Timing;
using linetest::PumpFor;

double Rms(const std::vector<int16_t>& pcm) {
    double energy = 0;
    for (int16_t s : pcm) energy += static_cast<double>(s) * s;
    return pcm.empty() ? 0 : std::sqrt(energy / static_cast<double>(pcm.size()));
}

class V253Line : public v253::LineFixture {
protected:
    // The call's caller-ID properties as a host reads them.
    std::pair<std::string, std::string> CallerIdProperties() {
        std::string name, number;
        EXPECT_EQ(S_OK, static_cast<CCall*>(call)->get_CallerIDName(name));
        EXPECT_EQ(S_OK, static_cast<CCall*>(call)->get_CallerIDNumber(number));
        return {name, number};
    }
    // Every OnCallerID of the call as "name|number", in order.
    std::vector<std::string> CallerIds() {
        std::vector<std::string> out;
        for (const auto& e : Events().Of(EVT_OnCallerID, call)) out.push_back(e.text + "|" + e.text2);
        return out;
    }
};

// A PCM 8 kHz 16-bit mono wave file of white noise (every byte value, CR and "AT" among them, turns up in
// the modem's 8-bit samples).
void WriteNoise(const std::string& path, unsigned ms) {
    const uint32_t samples = ms * 8;
    std::vector<int16_t> pcm(samples);
    uint32_t seed = 12345;
    for (auto& s : pcm) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<int16_t>(seed >> 16);
    }
    v253::WritePcm8k(path, pcm);
}

// The profile names its own port: nothing of the simulated modem's profile reaches the modem (the
// settings string it would build, "ATS7=60L2M1\N3%C1&K3B1", holds what this modem refuses), and the
// dialogue ends with caller ID enabled.
TEST_F(V253Line, AProfileOfItsOwnTakesNothingFromTheSimulatedModem) {
    StartWith(Timing{}, {}, [](v253::Modem& m) { m.Refuse("\\N3"); });
    CRegistry profile;
    ASSERT_TRUE(profile.Open(vtmodem::ModemProfileKey(vtmodem::kDefaultModemPort).c_str(), HKEY_LOCAL_MACHINE, KEY_READ));
    std::string text;
    EXPECT_FALSE(profile.GetString("ResponsesKeyName", text));
    BYTE data[32];
    DWORD size = sizeof data;
    EXPECT_FALSE(profile.QueryBinary("Properties", data, &size));
    const std::vector<std::string> dialogue = {"> at&f", "< OK", "> ate0v1q0", "< OK", "> at+vcid=1", "< OK"};
    EXPECT_EQ(dialogue, modem->Transcript());
}

// Prompts queued on a call play one after another whatever the modem's timing: each stream ends with
// DLE ETX, the next command waits for the OK that follows the play-out, and nothing reaches the modem
// in between.
TEST_F(V253Line, PromptsPlayOneAfterAnotherAtEveryModemTiming) {
    struct Row {
        unsigned replyDelayMs;
        unsigned bufferBytes;
    };
    const Row rows[] = {{0, 512}, {2, 4096}, {10, 1024}, {40, 8192}, {120, 4096}, {250, 2048}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.replyDelayMs << " ms, " << row.bufferBytes << " bytes");
        Timing timing;
        timing.replyDelayMs = row.replyDelayMs;
        timing.bufferBytes = row.bufferBytes;
        StartWith(timing);
        AnswerACall();
        const std::string prompt = dir.File("prompt.wav");
        v253::WriteTone(prompt, 300, 700);
        VARIANT_BOOL_T started = 0;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 3; }, 10000)) << Transcript();
        EXPECT_TRUE(PumpUntil([&] { return modem->Count("> DLE ETX") == 3 && modem->Count("< OK") >= 8; }, 3000));
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        const auto played = modem->Played();
        ASSERT_EQ(3u, played.size()) << Transcript();
        for (const auto& stream : played) {
            EXPECT_GT(stream.size(), 2000u);  // most of the 2400 samples of each prompt
            EXPECT_GT(Rms(stream), 2000.0);
        }
        TearDown();
    }
}

// The modem engine's own sink, as the modem player is one.
class Sink : public CWaveEvents {
public:
    void OnClosed() override { closed = ++order; }
    void OnStarted(LONG r) override { started = r == 0 ? ++order : -1; }
    void OnWaveData(const BYTE*, DWORD) override {}
    static std::atomic<int> order;
    std::atomic<int> started{0};
    std::atomic<int> closed{0};
};
std::atomic<int> Sink::order{0};

// A play that starts while the last one is still ending (its DLE ETX out, the modem playing out what it
// holds) waits for the modem's OK: its format command does not reach a modem that is not listening.
TEST_F(V253Line, ASecondPlayWaitsForTheModemsAnswerToTheFirstOnesEnd) {
    Timing timing;
    timing.bufferBytes = 4000;  // half a second of play-out
    StartWith(timing);
    AnswerACall();
    CVoiceModemEx& engine = *call;
    Sink first, second;
    engine.SetWaveSink(&first);
    ASSERT_TRUE(engine.StartPlay());
    ASSERT_TRUE(PumpUntil([&] { return first.started.load() > 0; }, 3000)) << Transcript();
    const std::vector<BYTE> audio(6000, 0x90);
    ASSERT_TRUE(engine.WriteAudio(audio.data(), static_cast<DWORD>(audio.size())));
    ASSERT_TRUE(PumpUntil([&] { return modem->BufferedBytes() >= 3000; }, 3000));
    ASSERT_TRUE(engine.StopPlay(&first, false));
    engine.SetWaveSink(&second);
    ASSERT_TRUE(engine.StartPlay());
    EXPECT_FALSE(engine.WriteAudio(audio.data(), 10));  // the first stream is closed to audio
    ASSERT_TRUE(PumpUntil([&] { return second.started.load() > 0; }, 5000)) << Transcript();
    EXPECT_GT(second.started.load(), first.closed.load());
    EXPECT_GT(first.closed.load(), 0);
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
    ASSERT_TRUE(engine.StopPlay(&second, true));
    ASSERT_TRUE(PumpUntil([&] { return second.closed.load() > 0; }, 3000));
    engine.SetWaveSink(nullptr);
    EXPECT_EQ(2u, modem->Played().size());
}

// A stream's player (a spoken text's) whose data comes in bursts keeps its one play: an empty refill
// while the modem still plays what it was given is tried again, and only once the modem has played
// everything does the play end.
TEST_F(V253Line, AStreamThatComesInBurstsKeepsItsPlay) {
    StartWith(Timing{});
    AnswerACall();
    struct Feeder {
        DWORD last = 0;
        int given = 0;
        int ends = 0;
        static void Fill(CSoundFile*, void* user, CBuffer* block) {
            auto& f = *static_cast<Feeder*>(user);
            if (!block) {
                ++f.ends;
                return;
            }
            block->length = 0;
            // 200 ms of audio at a time, every 60 ms: faster than it plays, with nothing in between.
            if (f.given >= 10 || (f.given > 0 && GetTickCount() - f.last < 60)) return;
            f.last = GetTickCount();
            ++f.given;
            const DWORD n = std::min<DWORD>(3200, block->capacity);
            for (DWORD i = 0; i < n / 2; ++i) {
                const auto s = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265358979 * 440 * i / 8000.0));
                block->data[2 * i] = static_cast<BYTE>(s & 0xFF);
                block->data[2 * i + 1] = static_cast<BYTE>((s >> 8) & 0xFF);
            }
            block->length = n;
        }
    } feeder;
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    {
        CSoundOutModem player(call, call, control->GetPipe(), &format);
        player.SetDataCallback(&Feeder::Fill, &feeder);
        player.SetBufferSize(12800);  // the later blocks hold a quarter of it
        player.SetEndOfData(true);
        ASSERT_EQ(0, player.Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"));
        ASSERT_TRUE(player.Start());
        ASSERT_TRUE(PumpUntil([&] { return modem->Count("> DLE ETX") == 1 && modem->Count("< OK") >= 6; }, 8000))
            << Transcript();
        EXPECT_EQ(10, feeder.given);
        EXPECT_GE(feeder.ends, 1);
    }
    const auto played = modem->Played();
    ASSERT_EQ(1u, played.size());
    EXPECT_EQ(10u * 1600u, played[0].size());
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

// A stop asked for by the host drops what the modem holds (DLE CAN before DLE ETX): the playback
// completes at once instead of after the seconds of audio in the modem's buffer.
TEST_F(V253Line, StopPlayBackDropsTheModemsBuffer) {
    Timing timing;
    timing.bufferBytes = 48000;  // six seconds of audio at 8000 bytes a second
    StartWith(timing);
    AnswerACall();
    const std::string prompt = dir.File("long.wav");
    v253::WriteTone(prompt, 20000, 500);
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] { return modem->BufferedBytes() > 40000; }, 10000)) << Transcript();
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->StopPlayBack());
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 1; }, 8000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
    EXPECT_LT(took.count(), 2000) << "the modem played out its buffer";
    const auto t = modem->Transcript();
    auto can = std::find(t.begin(), t.end(), "> DLE CAN");
    ASSERT_NE(t.end(), can) << Transcript();
    EXPECT_NE(t.end(), std::find(can, t.end(), "> DLE ETX")) << Transcript();
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

// A drop during a play or a recording ends the voice transfer first, waits for the modem, then hangs
// up: the modem is on-hook, the host hears of the disconnection at once, and the next call rings with
// its caller ID.
TEST_F(V253Line, DropWhilePlayingOrRecordingHangsTheModemUp) {
    struct Row {
        bool record;
        const char* end;  // what ended the voice transfer
    };
    const Row rows[] = {{false, "> DLE CAN"}, {true, "> DLE !"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        StartWith(Timing{});
        AnswerACall();
        VARIANT_BOOL_T started = 0;
        if (row.record) {
            ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(dir.File("dropped.wav").c_str(), &started));
        } else {
            const std::string prompt = dir.File("long.wav");
            v253::WriteTone(prompt, 10000, 500);
            ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
        }
        ASSERT_TRUE(PumpUntil([&] { return modem->InVoiceMode() && modem->Has("< CONNECT"); }, 5000)) << Transcript();
        PumpFor(200);
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
        ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL); }, 3000)) << Transcript();
        EXPECT_FALSE(modem->OffHook());
        EXPECT_FALSE(modem->InVoiceMode());
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        const auto t = modem->Transcript();
        auto end = std::find(t.begin(), t.end(), row.end);
        auto hangup = std::find(t.begin(), t.end(), "> ath");
        ASSERT_NE(t.end(), hangup) << Transcript();
        EXPECT_LT(end, hangup) << Transcript();
        EXPECT_EQ(1u, CountOf(row.record ? EVT_OnRecordComplete : EVT_OnPlayBackComplete));
        EXPECT_EQ(MODEM_STATE_IDLE, call->GetState());

        Events().Clear();
        modem->Ring(3, 300, {"NMBR = 5550000", "NAME = NEXT"});
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallerID, call).empty(); }, 5000)) << Transcript();
        EXPECT_EQ(1u, Events().Of(EVT_OnNewCall, call).size());
        EXPECT_EQ("5550000", Events().Of(EVT_OnCallerID, call)[0].text2);
        TearDown();
    }
}

// A stop or a drop that comes while the modem plays out the end of a prompt (its DLE ETX out, seconds
// of audio still in the modem's buffer) drops that buffer (DLE CAN): the playback completes, or the
// modem hangs up, at once instead of after the play-out.
TEST_F(V253Line, AStopOrADropDuringThePlayOutIsServedAtOnce) {
    struct Row {
        bool drop;
        const char* name;
    };
    const Row rows[] = {{false, "StopPlayBack"}, {true, "Drop"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Timing timing;
        timing.bufferBytes = 64000;  // the whole prompt fits: eight seconds of 8-bit audio
        StartWith(timing);
        AnswerACall();
        const std::string prompt = dir.File("played-out.wav");
        v253::WriteTone(prompt, 6000, 500);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] { return modem->Has("> DLE ETX"); }, 5000)) << Transcript();
        ASSERT_TRUE(modem->InVoiceMode());  // playing out
        const auto stop = std::chrono::steady_clock::now();
        if (row.drop) {
            ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
            ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL); }, 10000));
        } else {
            ASSERT_EQ(S_OK, static_cast<CCall*>(call)->StopPlayBack());
            ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 1; }, 10000));
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
        EXPECT_LT(took.count(), 1500) << "the modem played out its buffer, or its answer was not waited for";
        EXPECT_FALSE(modem->InVoiceMode());
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        const auto t = modem->Transcript();
        auto etx = std::find(t.begin(), t.end(), "> DLE ETX");
        auto can = std::find(etx, t.end(), "> DLE CAN");
        ASSERT_NE(t.end(), can) << Transcript();
        if (row.drop) {
            auto hangup = std::find(can, t.end(), "> ath");
            ASSERT_NE(t.end(), hangup) << Transcript();
            EXPECT_NE(hangup, std::find(can, hangup, "< OK")) << "the hang-up did not wait for the modem's answer";
            EXPECT_TRUE(PumpUntil([&] { return !modem->OffHook() && call->GetState() == MODEM_STATE_IDLE; }, 3000));
        } else {
            EXPECT_EQ(MODEM_STATE_CONNECTED, call->GetState());
            EXPECT_TRUE(modem->OffHook());
        }
        ASSERT_EQ(1u, modem->Played().size());
        EXPECT_LT(modem->Played()[0].size(), 6000u * 8u / 2u);  // cut short
        TearDown();
    }
}

// A recording keeps every byte the modem sent up to its DLE ETX, 16-bit samples included (the modem
// sends blocks of an odd byte count, so a sample is often cut between two blocks).
TEST_F(V253Line, RecordingKeepsEverySampleToTheEnd) {
    StartWith(Timing{}, v253::ProfileSection("LineSetRecordFormat") + "\"1\"=\"AT+VSM=130,8000<cr>\"\n" +
                            v253::ProfileSection("WaveDriver") + "\"XformID\"=hex:02,00,00,00\n");
    AnswerACall();
    const std::string path = dir.File("recorded.wav");
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(path.c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] { return modem->Has("< CONNECT") && modem->InVoiceMode(); }, 5000)) << Transcript();
    PumpFor(700);
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->StopRecord());
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRecordComplete) == 1; }, 5000)) << Transcript();
    const auto sent = modem->RecordedSent();
    ASSERT_EQ(1u, sent.size());
    ASSERT_GT(sent[0], 4000u);
    const std::vector<int16_t> samples = v253::ReadSamples(path);
    ASSERT_EQ(sent[0], samples.size());
    size_t wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != v253::SourceSample(i)) ++wrong;
    EXPECT_EQ(0u, wrong);
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

// A prompt in a format the modem's codec converts plays to its last sample: the codec's last partial
// block and the resampler's tail reach the modem before the end of the stream, as a conversion of the
// whole file gives them (the modem plays 8-bit samples, one byte each).
TEST_F(V253Line, AConvertedPromptPlaysToItsLastSample) {
    const WAVEFORMATEX pcm8 = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX pcm11 = {WAVE_FORMAT_PCM, 1, 11025, 22050, 2, 16, 0};
    const std::vector<BYTE> ima = SuggestedFormat(WAVE_FORMAT_IMA_ADPCM);
    ASSERT_FALSE(ima.empty());
    const auto* imaFormat = reinterpret_cast<const WAVEFORMATEX*>(ima.data());
    // 1,000 samples in IMA ADPCM: a block of 505 and a second one cut short after 128 bytes.
    std::vector<BYTE> imaData = ConvertWhole(&pcm8, imaFormat, Sine(8000, 125, 300.0));
    ASSERT_EQ(2u * imaFormat->nBlockAlign, imaData.size());
    imaData.resize(imaFormat->nBlockAlign + 128);
    struct Row {
        const char* what;
        const WAVEFORMATEX* format;
        std::vector<BYTE> data;
    };
    const Row rows[] = {
        {"11,025 Hz PCM", &pcm11, Sine(11025, 370, 440.0)},
        {"IMA ADPCM with a short last block", imaFormat, imaData},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartWith(Timing{});
        AnswerACall();
        const std::string prompt = dir.File("converted" + std::to_string(index++) + ".wav");
        WriteWav(prompt, *row.format, row.data);
        const size_t expected = ConvertWhole(row.format, &pcm8, row.data).size() / 2;
        ASSERT_GT(expected, 500u);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
        ASSERT_NE(0, started);
        ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 1; }, 5000)) << Transcript();
        ASSERT_TRUE(PumpUntil([&] { return modem->Count("> DLE ETX") == 1 && !modem->InVoiceMode(); }, 3000));
        const auto played = modem->Played();
        ASSERT_EQ(1u, played.size()) << Transcript();
        EXPECT_EQ(expected, played[0].size());
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        TearDown();
    }
}

// A recording in a format the modem's codec converts to keeps its last samples: at the stop the codec's
// last block is padded out and the resampler's tail written, so that the file holds every sample the
// modem sent up to its DLE ETX (8-bit samples, one byte each).
TEST_F(V253Line, AConvertedRecordingKeepsItsLastSamples) {
    const WAVEFORMATEX pcm11 = {WAVE_FORMAT_PCM, 1, 11025, 22050, 2, 16, 0};
    const std::vector<BYTE> pcm(reinterpret_cast<const BYTE*>(&pcm11), reinterpret_cast<const BYTE*>(&pcm11 + 1));
    struct Row {
        const char* what;
        std::vector<BYTE> format;
        DWORD samplesPerBlock;  // of the file's format; 1 for PCM
    };
    const Row rows[] = {
        {"IMA ADPCM", SuggestedFormat(WAVE_FORMAT_IMA_ADPCM), 505},
        {"GSM 6.10", SuggestedFormat(WAVE_FORMAT_GSM610), 320},
        {"PCM at 11,025 Hz", pcm, 1},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_GE(row.format.size(), sizeof(WAVEFORMATEX));
        StartWith(Timing{});
        CWaveFormat* recordFormat = nullptr;
        ASSERT_EQ(S_OK, line->get_RecordFormat(&recordFormat));
        recordFormat->SetFormatBytes(row.format.data(), row.format.size());
        if (recordFormat->Release() == 0) recordFormat->Destroy();
        AnswerACall();
        const std::string path = dir.File("converted" + std::to_string(index++) + ".wav");
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(path.c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] { return modem->Has("< CONNECT") && modem->InVoiceMode(); }, 5000)) << Transcript();
        PumpFor(400);
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->StopRecord());
        ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRecordComplete) == 1; }, 5000)) << Transcript();
        const auto sent = modem->RecordedSent();
        ASSERT_EQ(1u, sent.size());
        ASSERT_GT(sent[0], 1000u);
        const std::string file = ReadWholeFile(path);
        ASSERT_GT(file.size(), 20u);
        WAVEFORMATEX written{};
        std::memcpy(&written, file.data() + 20, 16);
        const auto* format = reinterpret_cast<const WAVEFORMATEX*>(row.format.data());
        EXPECT_EQ(format->wFormatTag, written.wFormatTag);
        const std::vector<unsigned char> data = WavData(path);
        EXPECT_EQ(0u, data.size() % format->nBlockAlign);
        const size_t samples = data.size() / format->nBlockAlign * row.samplesPerBlock;
        // What the modem sent, at the file's rate.
        const size_t expected = (sent[0] * format->nSamplesPerSec + 7999) / 8000;
        EXPECT_GE(samples + 1, expected) << sent[0] << " samples sent";
        EXPECT_LT(samples, expected + row.samplesPerBlock + 1);
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        TearDown();
    }
}

// A file that refuses a write in the middle of a modem recording (a full disk) stops it with the file
// system's reason: the modem leaves +VRX, the recording completes, and the file keeps what was written,
// valid.
TEST_F(V253Line, AFullDiskStopsAModemRecordingWithItsReason) {
    StartWith(Timing{});
    AnswerACall();
    const std::string path = dir.File("full.wav");
    VARIANT_BOOL_T started = 0;
    {
        FileSizeLimit full(12000);  // three quarters of a second of 8 kHz 16-bit audio
        ASSERT_TRUE(full.IsSet());
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(path.c_str(), &started));
        ASSERT_NE(0, started);
        ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRecordComplete) == 1; }, 5000)) << Transcript();
    }
    const std::string reason =
        "Recording stopped: the wave file '" + path + "' could not be written: " + std::strerror(EFBIG) + ".";
    size_t reported = 0;
    for (const auto& e : Events().Of(EVT_OnError)) reported += e.text.find(reason) != std::string::npos;
    EXPECT_EQ(1u, reported) << reason;
    EXPECT_TRUE(PumpUntil([&] { return !modem->InVoiceMode(); }, 3000)) << Transcript();
    EXPECT_TRUE(modem->Has("> DLE !")) << Transcript();
    // Its sizes hold what the file holds.
    const std::string file = ReadWholeFile(path);
    const size_t at = file.find("data");
    ASSERT_NE(std::string::npos, at);
    uint32_t riff = 0, declared = 0;
    std::memcpy(&riff, file.data() + 4, 4);
    std::memcpy(&declared, file.data() + at + 4, 4);
    EXPECT_EQ(file.size() - 8, riff);
    EXPECT_EQ(file.size() - at - 8, declared);
    EXPECT_GT(declared, 8000u);
    EXPECT_EQ(0u, declared % 2);
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

// A caller-ID block whose lines come well apart is reported once, with every field.
TEST_F(V253Line, CallerIdLinesApartAreReportedOnce) {
    StartWith(Timing{});
    modem->Ring(2, 2000, {"DATE = 0704", "TIME = 1230", "NMBR = 5551234", "NAME = ALICE"}, 80);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 2; }, 6000)) << Transcript();
    const auto cid = Events().Of(EVT_OnCallerID, call);
    ASSERT_EQ(1u, cid.size());
    EXPECT_EQ("ALICE", cid[0].text);
    EXPECT_EQ("5551234", cid[0].text2);
    const std::vector<int32_t> order = {EVT_OnNewCall, EVT_OnCallStateChange, EVT_OnOffering, EVT_OnRing, EVT_OnCallerID,
                                        EVT_OnRing};
    auto numbers = Events().NumbersOf(call);
    numbers.erase(std::remove(numbers.begin(), numbers.end(), EVT_OnDataATCMDMode), numbers.end());
    EXPECT_EQ(order, numbers);
}

// A new call soon after an abandoned one starts its own ring count: a caller-ID block after a ring that
// was counted on makes that ring the new call's first; without caller ID, a gap longer than the
// cadence allows does.
TEST_F(V253Line, ANewCallAfterAnAbandonedOneStartsItsOwnCount) {
    StartWith(Timing{});
    modem->Ring(3, 250);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 3; }, 5000));
    PumpFor(300);
    modem->Ring(2, 250, {"NMBR = 5552222"});
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallerID, call).empty() && CountOf(EVT_OnRing) >= 6; }, 5000));
    EXPECT_EQ(2u, CountOf(EVT_OnNewCall));
    std::vector<uint64_t> rings;
    for (const auto& e : Events().Of(EVT_OnRing, call)) rings.push_back(e.a);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 1, 2}), rings);

    Events().Clear();
    PumpFor(2500);  // longer than twice the cadence and a second
    modem->Ring(1, 250);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 1; }, 3000));
    EXPECT_TRUE(Seen(EVT_OnRing, 1));
    EXPECT_EQ(1u, CountOf(EVT_OnNewCall));
}

// The far end hangs up in the middle of a long prompt of noise (NO CARRIER during +VTX): the modem is
// back in its command state, where audio holding a CR is a command line to it. Nothing of the prompt
// reaches it after its NO CARRIER: what the engine had queued, handed to the port or left in the
// terminal's output is taken back (the modem reads nothing until the host has heard of the hang-up, so
// that only what was left behind arrives then), and no ERROR comes back to the host.
TEST_F(V253Line, NoCarrierDuringAPlayOfNoiseLeavesNothingOfItForTheModem) {
    StartWith(Timing{});
    AnswerACall();
    const std::string prompt = dir.File("noise.wav");
    WriteNoise(prompt, 60000);
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] { return modem->BufferedBytes() >= 2048; }, 5000)) << Transcript();
    PumpFor(300);  // the prompt flows: the modem's buffer full, the terminal and the port's queue too
    modem->CarrierLost(true);
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL); }, 3000)) << Transcript();
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 1; }, 3000)) << Transcript();
    modem->ResumeInput();
    PumpFor(300);
    EXPECT_EQ(0u, modem->BytesAfterCarrierLost()) << Transcript();
    size_t refused = 0;
    for (const auto& e : Events().Of(EVT_OnError)) refused += e.text.find("Received ERROR") != std::string::npos;
    EXPECT_EQ(0u, refused);
    EXPECT_EQ(MODEM_STATE_IDLE, call->GetState());
}

// Busy, quiet or silence reported while a prompt plays: nobody listens any more, and the play ends at
// once (the modem's buffer dropped with DLE CAN), not after the prompt.
TEST_F(V253Line, TheFarEndGoneDuringAPlayEndsItAtOnce) {
    struct Row {
        const char* event;
        std::string bytes;
    };
    const Row rows[] = {{"DLE b", "\x10" "b"}, {"DLE s", "\x10" "s"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        StartWith(Timing{});
        AnswerACall();
        const std::string prompt = dir.File("long.wav");
        v253::WriteTone(prompt, 20000, 500);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->PlaybackFile(prompt.c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] { return modem->BufferedBytes() >= 2048; }, 5000)) << Transcript();
        modem->SendRaw(row.bytes);
        ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnPlayBackComplete) == 1; }, 3000)) << Transcript();
        EXPECT_TRUE(modem->Has("> DLE CAN")) << Transcript();
        EXPECT_TRUE(modem->Faults().empty()) << Transcript();
        TearDown();
    }
}

// Two calls in a row with caller ID, the first answered just after its block (before the block's quiet
// gap has passed) and dropped at once: the answer's reply ends the block, so the first call has its own
// caller ID before it is connected, and the second call has only its own.
TEST_F(V253Line, TwoCallsInARowEachHaveTheirOwnCallerId) {
    StartWith(Timing{});
    modem->Ring(1, 1000, {"NMBR = 1111111", "NAME = ALICE"}, 20);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 1 && modem->Has("< NAME = ALICE"); }, 5000)) << Transcript();
    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Answer(&answered));
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnConnected) == 1; }, 3000)) << Transcript();
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL); }, 3000)) << Transcript();
    PumpFor(1000);  // longer than the block's quiet gap, and the first call's cadence is over
    EXPECT_EQ((std::vector<std::string>{"ALICE|1111111"}), CallerIds());
    auto numbers = Events().NumbersOf(call);
    EXPECT_LT(std::find(numbers.begin(), numbers.end(), EVT_OnCallerID), std::find(numbers.begin(), numbers.end(), EVT_OnConnected));

    Events().Clear();
    modem->Ring(3, 400, {"NMBR = 2222222", "NAME = BOB"}, 20);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) >= 2; }, 5000)) << Transcript();
    PumpFor(100);
    EXPECT_EQ((std::vector<std::string>{"BOB|2222222"}), CallerIds());
    EXPECT_EQ(1u, CountOf(EVT_OnNewCall));
}

// One read holding the end of one caller-ID block and the start of the next: each block is reported
// with its own fields, the first at its RING, the second at the next.
TEST_F(V253Line, TwoCallerIdBlocksInOneReadKeepTheirOwnFields) {
    StartWith(Timing{});
    modem->SendRaw("DATE = 0321\r\nNMBR = 111\r\nNAME = ALICE\r\nRING\r\nNMBR = 222\r\n");
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 1; }, 3000)) << Transcript();
    modem->SendRaw("RING\r\n");
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 2 && CountOf(EVT_OnCallerID) == 2; }, 3000)) << Transcript();
    EXPECT_EQ((std::vector<std::string>{"ALICE|111", "|222"}), CallerIds());
}

// The call's CallerIDName and CallerIDNumber on a modem line hold what the modem reported for it, while
// it rings and once it is connected; the next call starts without them.
TEST_F(V253Line, TheCallsCallerIdPropertiesHoldTheModemsBlock) {
    StartWith(Timing{});
    modem->Ring(4, 300, {"NMBR = 5551234", "NAME = JOHN Q PUBLIC"});
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnCallerID) == 1; }, 5000)) << Transcript();
    EXPECT_EQ(LINECALLSTATE_OFFERING, call->GetCallState());
    EXPECT_EQ(std::make_pair(std::string("JOHN Q PUBLIC"), std::string("5551234")), CallerIdProperties());
    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Answer(&answered));
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnConnected) == 1; }, 3000)) << Transcript();
    EXPECT_EQ(std::make_pair(std::string("JOHN Q PUBLIC"), std::string("5551234")), CallerIdProperties());
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL); }, 3000)) << Transcript();
    PumpFor(1300);  // the first call's rings are over
    Events().Clear();
    modem->Ring(2, 300);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnRing) == 2; }, 3000)) << Transcript();
    EXPECT_EQ(std::make_pair(std::string(), std::string()), CallerIdProperties());
}

// A dial that fails, and a far end that hangs up, end the call: OnDisConnected with the mode, the
// modem on-hook, the engine idle again.
TEST_F(V253Line, FailedDialsAndRemoteHangUpsEndTheCall) {
    struct Row {
        const char* dialResult;  // the modem's answer to ATD
        std::string remote;      // then, while connected, what the modem reports
        DWORD mode;
    };
    const std::string dle = "\x10";
    const Row rows[] = {
        {"BUSY", "", LINEDISCONNECTMODE_BUSY},
        {"NO DIALTONE", "", LINEDISCONNECTMODE_NODIALTONE},
        {"NO CARRIER", "", LINEDISCONNECTMODE_NOANSWER},
        {"OK", dle + "s", LINEDISCONNECTMODE_NORMAL},
        {"OK", dle + "q", LINEDISCONNECTMODE_NORMAL},
        {"OK", "\r\nNO CARRIER\r\n", LINEDISCONNECTMODE_NORMAL},
    };
    StartWith(Timing{});
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.dialResult << " " << ::testing::PrintToString(row.remote));
        Events().Clear();
        modem->SetDialResult(row.dialResult);
        CCall* made = nullptr;
        ASSERT_EQ(S_OK, line->MakeCall("5551234", &made));
        ASSERT_EQ(call, made);
        CLine::ReleaseCall(made);
        if (!row.remote.empty()) {
            ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000)) << Transcript();
            if (row.remote.find("NO CARRIER") != std::string::npos) modem->CarrierLost();
            else modem->SendRaw(row.remote);
        }
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnDisConnected, call).empty(); }, 3000)) << Transcript();
        EXPECT_TRUE(Seen(EVT_OnDisConnected, row.mode));
        EXPECT_TRUE(PumpUntil([&] { return !modem->OffHook() && call->GetState() == MODEM_STATE_IDLE && call->IsReady(); },
                              3000))
            << Transcript();
        PumpFor(50);
        EXPECT_EQ(1u, CountOf(EVT_OnDisConnected));
        EXPECT_EQ(LINECALLSTATE_DISCONNECTED, call->GetCallState());
    }
}

// ERROR, or no reply at all, to ATA: the answer fails with the modem's error and the call is not
// reported connected.
TEST_F(V253Line, AnswerFailsWithTheModemsError) {
    struct Row {
        const char* reply;
        const char* error;
    };
    const Row rows[] = {{"ERROR", "Answer() method failed (Received ERROR in response to: ata)"},
                        {"", "Answer() method failed (No response from modem)"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        StartWith(Timing{});
        CModemBase::SetResponseTimeoutMs(100);
        modem->SetAnswerReply(row.reply);
        modem->Ring(10, 300, {"NMBR = 5551234"});
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, call).empty(); }, 5000));
        VARIANT_BOOL_T answered = 0;
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Answer(&answered));
        ASSERT_TRUE(PumpUntil([&] { return LogHas(row.error); }, 3000)) << Transcript();
        PumpFor(100);
        EXPECT_TRUE(Events().Of(EVT_OnConnected, call).empty());
        EXPECT_EQ(MODEM_STATE_IDLE, call->GetState());
        EXPECT_EQ(LINECALLSTATE_OFFERING, call->GetCallState());
        TearDown();
    }
}

// Digits go out as V.253 +VTS commands; digits, caller ID and events from the modem reach the host.
TEST_F(V253Line, DigitsBothWays) {
    StartWith(Timing{});
    AnswerACall();
    VARIANT_BOOL_T generated = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->GenerateDTMF("42", LINEDIGITMODE_DTMF, &generated));
    ASSERT_NE(0, generated);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnGenerateComplete) == 1; }, 3000)) << Transcript();
    EXPECT_TRUE(modem->Has("> at+vts=4"));
    EXPECT_TRUE(modem->Has("> at+vts=2"));
    modem->SendRaw(std::string("\x10/\x10" "7\x10~"));
    ASSERT_TRUE(PumpUntil([&] { return CountOf(EVT_OnDTMF) == 1; }, 3000));
    EXPECT_EQ('7', Events().Of(EVT_OnDTMF, call)[0].ints[0]);
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

}  // namespace
