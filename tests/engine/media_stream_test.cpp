#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioAnalysis.h"
#include "TestFiles.h"
#include "control/InvisibleWindow.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "media/WaveFormat.h"

namespace {

// The call of a stream: keeps every error text the stream hands it.
class FakeOwner : public IMyIUnknown {
public:
    ~FakeOwner() override = default;
    void ReportError(const char* text, LONG) override { reports.push_back(text ? text : ""); }
    std::string Last() const { return reports.empty() ? std::string("<none>") : reports.back(); }
    std::vector<std::string> reports;
};

// The control's side of the notifier: every message the stream sends or posts, as it arrives.
class RecordingSink : public InvisibleWindowSink {
public:
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        ToneReport report;  // a copy of the 1047 payload (the receiver frees the record)
    };
    LRESULT OnWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_TIMER) return 0;
        Message m{message, wParam, lParam, {}};
        if (message == WM_VESMOR_TONE_REPORT) {
            ToneReport* report = reinterpret_cast<ToneReport*>(lParam);
            m.report = *report;
            delete report;
        }
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(m);
        return 0;
    }
    std::vector<Message> Of(UINT message) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Message> out;
        for (const Message& m : messages)
            if (m.message == message) out.push_back(m);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
    std::mutex lock;
    std::vector<Message> messages;
};

class MediaStream : public ::testing::Test {
protected:
    void SetUp() override {
        InitStandardFormats();
        pipe.Start(nullptr, &sink, true);  // cross-thread mode: Notify calls the sink directly
    }

    std::unique_ptr<CSoundFile> NewStream(const WAVEFORMATEX* format, bool withNotifier = true) {
        std::vector<BYTE>& buffer = formats.emplace_back(AcmMaxFormatSize(), 0);
        if (format) std::memcpy(buffer.data(), format, sizeof(WAVEFORMATEX) + format->cbSize);
        auto stream = std::make_unique<CSoundFile>(&owner);
        stream->SetWaveFormat(reinterpret_cast<WAVEFORMATEX*>(buffer.data()));
        if (withNotifier) stream->SetNotifier(&pipe);
        return stream;
    }
    static const WAVEFORMATEX* Standard(int index) { return GetStandardFormat(index); }

    std::vector<BYTE> ReadAll(CSoundFile& stream, DWORD capacity, std::vector<DWORD>* lengths = nullptr) {
        std::vector<BYTE> all;
        CBuffer block(capacity, true);
        for (int guard = 0; guard < 10000; ++guard) {
            block.length = 0;
            if (!stream.Read(&block) || block.length == 0) break;
            if (lengths) lengths->push_back(block.length);
            all.insert(all.end(), block.data, block.data + block.length);
        }
        return all;
    }

    FakeOwner owner;
    RecordingSink sink;
    CPipe pipe;
    std::vector<std::vector<BYTE>> formats;  // before the streams of each test, after the owner
};

TEST_F(MediaStream, ConstructionHoldsTheOwner) {
    {
        auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
        EXPECT_EQ(owner.RefCount(), 1);
        EXPECT_EQ(stream->GetState(), SOUND_STATE_SOURCE);
        EXPECT_EQ(stream->GetBufferSize(), 4096);
        EXPECT_FLOAT_EQ(stream->GetGenerateLevel(), -10.0f);
        stream->SetBufferSize(0);
        stream->SetBufferSize(-5);
        EXPECT_EQ(stream->GetBufferSize(), 4096);
        stream->SetBufferSize(1234);
        EXPECT_EQ(stream->GetBufferSize(), 1234);
    }
    EXPECT_EQ(owner.RefCount(), 0);
}

TEST_F(MediaStream, QueueGivesApplicationBlocksInOrderAndReportsConsumedBytes) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
    const std::vector<BYTE> a(100, 1), b(100, 2), c(100, 3);
    EXPECT_EQ(stream->AddBuffer(a.data(), 100), 100u);
    EXPECT_EQ(stream->AddBuffer(b.data(), 100), 200u);
    EXPECT_EQ(stream->AddBuffer(c.data(), 100), 300u);

    CBuffer block(250, true);
    ASSERT_TRUE(stream->Read(&block));
    ASSERT_EQ(block.length, 250u);
    EXPECT_EQ(block.data[0], 1);
    EXPECT_EQ(block.data[99], 1);
    EXPECT_EQ(block.data[100], 2);
    EXPECT_EQ(block.data[199], 2);
    EXPECT_EQ(block.data[200], 3);
    EXPECT_EQ(block.data[249], 3);
    EXPECT_EQ(stream->GetQueuedBytes(), 50u);

    ASSERT_TRUE(stream->Read(&block));
    EXPECT_EQ(block.length, 50u);
    EXPECT_EQ(block.data[49], 3);
    EXPECT_TRUE(stream->Read(&block));  // empty queue: true with nothing
    EXPECT_EQ(block.length, 0u);

    std::vector<RecordingSink::Message> consumed = sink.Of(WM_VESMOR_PLAY_CONSUMED);
    ASSERT_EQ(consumed.size(), 3u);
    EXPECT_EQ(consumed[0].lParam, 250);
    EXPECT_EQ(consumed[1].lParam, 50);
    EXPECT_EQ(consumed[2].lParam, 0);
    for (const auto& m : consumed) EXPECT_EQ(m.wParam, reinterpret_cast<WPARAM>(static_cast<IMyIUnknown*>(&owner)));
}

TEST_F(MediaStream, PendingBlocksMoveIntoTheStream) {
    MYBUFFER_QUEUE pending;
    const BYTE x[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const BYTE y[5] = {8, 8, 8, 8, 8};
    EXPECT_EQ(PushQueueBlock(pending, x, sizeof(x)), 10u);
    EXPECT_EQ(PushQueueBlock(pending, y, sizeof(y)), 15u);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.front()->size, 5u);  // newest at the front

    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    const BYTE old[3] = {1, 2, 3};
    stream->AddBuffer(old, sizeof(old));
    stream->SetBufferQueue(pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(stream->GetQueuedBytes(), 15u);
    ASSERT_EQ(stream->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
    std::vector<BYTE> all = ReadAll(*stream, 4);
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all[9], 7);
    EXPECT_EQ(all[10], 8);
}

TEST_F(MediaStream, QueueFedWhileItIsRead) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO), false);
    ASSERT_EQ(stream->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
    constexpr int kBlocks = 300;
    std::thread host([&] {
        for (int i = 0; i < kBlocks; ++i) {
            const BYTE bytes[3] = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i)};
            stream->AddBuffer(bytes, sizeof(bytes));
        }
    });
    std::vector<BYTE> all;
    CBuffer block(64, true);
    while (all.size() < 3u * kBlocks) {
        ASSERT_TRUE(stream->Read(&block));
        all.insert(all.end(), block.data, block.data + block.length);
        if (block.length == 0) std::this_thread::yield();
    }
    host.join();
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<BYTE>(i / 3)) << i;
    EXPECT_EQ(stream->GetQueuedBytes(), 0u);
}

void FillWithAB(CSoundFile*, void* user, CBuffer* block) {
    auto* calls = static_cast<std::vector<CBuffer*>*>(user);
    calls->push_back(block);
    if (!block) return;
    std::memset(block->data, 0xAB, 10);
    block->length = 10;
}

TEST_F(MediaStream, DataCallbackReplacesTheSource) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 0);
    const BYTE queued[4] = {1, 2, 3, 4};
    stream->AddBuffer(queued, sizeof(queued));
    std::vector<CBuffer*> calls;
    stream->SetDataCallback(&FillWithAB, &calls);
    CBuffer block(64, true);
    ASSERT_TRUE(stream->Read(&block));
    EXPECT_EQ(block.length, 10u);
    EXPECT_EQ(block.data[9], 0xAB);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], &block);
    EXPECT_EQ(stream->GetQueuedBytes(), 4u);
    EXPECT_TRUE(sink.Of(WM_VESMOR_PLAY_CONSUMED).empty());
}

TEST_F(MediaStream, DataCallbackReplacesTheSinks) {
    ScratchDir dir;
    const std::string path = dir.File("callback.wav");
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_RECORD_FILE | SOUND_MODE_WAVEIN_BUFFER, path.c_str()), 0);
    std::vector<CBuffer*> calls;
    stream->SetDataCallback(&FillWithAB, &calls);
    std::vector<BYTE> audio(100, 0x11);
    CBuffer block(audio.data(), static_cast<DWORD>(audio.size()));
    EXPECT_TRUE(stream->OnRecordedData(&block));
    EXPECT_TRUE(stream->OnRecordedData(nullptr));  // the end
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], &block);
    EXPECT_EQ(calls[1], nullptr);
    stream->Close();
    EXPECT_TRUE(sink.Of(WM_VESMOR_RECORD_DATA).empty());
    const std::string file = ReadWholeFile(path);
    ASSERT_EQ(file.size(), 46u);  // header only: nothing was written
}

TEST_F(MediaStream, RecordedDataGoesToTheHostAndTheFile) {
    ScratchDir dir;
    const std::string path = dir.File("recorded.wav");
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_RECORD_FILE | SOUND_MODE_WAVEIN_BUFFER, path.c_str()), 0);
    EXPECT_EQ(stream->GetState(), SOUND_STATE_SINK);
    EXPECT_EQ(stream->GetBufferSize(), 4000);
    std::vector<BYTE> audio(300, 0x22);
    CBuffer block(audio.data(), static_cast<DWORD>(audio.size()));
    EXPECT_TRUE(stream->OnRecordedData(&block));
    EXPECT_TRUE(stream->OnRecordedData(&block));
    std::vector<RecordingSink::Message> data = sink.Of(WM_VESMOR_RECORD_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].lParam, reinterpret_cast<LPARAM>(&block));
    stream->Close();
    const std::string file = ReadWholeFile(path);
    ASSERT_EQ(file.size(), 46u + 600u);
    EXPECT_EQ(static_cast<BYTE>(file[46]), 0x22);

    // A stream that is not a sink writes nothing.
    auto source = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    EXPECT_EQ(source->Write(audio.data(), 10), -1);
}

TEST_F(MediaStream, DtmfDigitsThroughRead) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?1a3#"), 0);
    EXPECT_EQ(stream->GetState(), SOUND_STATE_SOURCE);
    stream->GetDTMFGenerator().SetTiming(100, 80, 400);
    ASSERT_EQ(stream->GetDTMFGenerator().GetDigits().size(), 5u);  // four keys and the end mark

    std::vector<DWORD> lengths;
    std::vector<BYTE> all = ReadAll(*stream, 4000, &lengths);
    // Four keys of 1,600 + 1,280 bytes: 11,520 bytes in three whole blocks, the last padded.
    EXPECT_EQ(lengths, (std::vector<DWORD>{4000, 4000, 4000}));
    CBuffer block(4000, true);
    EXPECT_TRUE(stream->Read(&block));  // exhausted: true with nothing
    EXPECT_EQ(block.length, 0u);

    const std::vector<double> first = Samples(all, 0, 1600);
    const double amplitude = 32767.0 * 0.3162;
    EXPECT_GT(ToneAmplitude(first, 697, 8000), amplitude * 0.2);
    EXPECT_GT(ToneAmplitude(first, 1209, 8000), amplitude * 0.2);
    EXPECT_LT(ToneAmplitude(first, 1477, 8000), amplitude * 0.02);
    for (size_t i = 11520; i < all.size(); ++i) ASSERT_EQ(all[i], 0) << i;
}

TEST_F(MediaStream, ReadsReturnWholeSampleFrames) {
    // An odd byte limit never splits a sample: every block starts on a frame.
    struct Row {
        const char* name;
        int format;
        LONG mode;
        const char* source;
        DWORD limit;
        DWORD frame;
    };
    const Row rows[] = {
        {"DTMF 16-bit", PCM_8KHz_16BITS_MONO, SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?1", 333, 2},
        {"DTMF 8-bit", PCM_8KHz_8BITS_MONO, SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?1", 333, 1},
        {"tones 16-bit", PCM_8KHz_16BITS_MONO, SOUND_MODE_CUSTOM_TONES, "CUSTOM:TONES?440@200", 101, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto stream = NewStream(Standard(r.format));
        ASSERT_EQ(stream->Open(r.mode, r.source), 0);
        CBuffer block(4000, true);
        DWORD total = 0;
        for (int i = 0; i < 20; ++i) {
            block.length = 0;
            if (!stream->Read(&block, r.limit) || block.length == 0) break;
            EXPECT_EQ(block.length % r.frame, 0u);
            EXPECT_LE(block.length, r.limit);
            EXPECT_GT(block.length + r.frame, r.limit);
            total += block.length;
        }
        EXPECT_GT(total, 0u);
    }
}

TEST_F(MediaStream, CustomTonesThroughReadInTextOrder) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(stream->Open(SOUND_MODE_CUSTOM_TONES, "CUSTOM:TONES?350|440@1000,0@500"), 0);
    EXPECT_EQ(stream->GetCustomToneCount(), 2u);
    std::vector<DWORD> lengths;
    std::vector<BYTE> all = ReadAll(*stream, 4001, &lengths);  // odd capacity: whole samples only
    ASSERT_EQ(all.size(), 24000u);
    EXPECT_EQ(stream->GetCustomToneCount(), 0u);
    CBuffer block(100, true);
    EXPECT_FALSE(stream->Read(&block));

    const std::vector<double> tone = Samples(all, 0, 16000);
    const double each = 32767.0 * 0.31623 / 2.0;  // -10 dB shared by two tones
    EXPECT_NEAR(ToneAmplitude(tone, 350, 8000), each, each * 0.05);
    EXPECT_NEAR(ToneAmplitude(tone, 440, 8000), each, each * 0.05);
    for (size_t i = 16000; i < all.size(); ++i) ASSERT_EQ(all[i], 0) << i;

    // A tone text without the at sign is half a second of silence.
    auto pause = NewStream(Standard(PCM_8KHz_8BITS_MONO));
    ASSERT_EQ(pause->Open(SOUND_MODE_CUSTOM_TONES, "CUSTOM:TONES?440"), 0);
    std::vector<BYTE> silence = ReadAll(*pause, 3000);
    ASSERT_EQ(silence.size(), 4000u);
    for (BYTE v : silence) ASSERT_EQ(v, 128);
}

TEST_F(MediaStream, GeneratorLevelSetsTheAmplitude) {
    for (float level : {-10.0f, 0.0f, -20.0f}) {
        SCOPED_TRACE(level);
        auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
        stream->SetGenerateLevel(level);
        ASSERT_EQ(stream->Open(SOUND_MODE_CUSTOM_TONES, "CUSTOM:TONES?1000@250"), 0);
        std::vector<BYTE> all = ReadAll(*stream, 4000);
        ASSERT_EQ(all.size(), 4000u);
        const double expected = 32767.0 * std::pow(10.0, level / 20.0);
        EXPECT_NEAR(ToneAmplitude(Samples(all, 0, all.size()), 1000, 8000), expected, expected * 0.03);
    }
}

TEST_F(MediaStream, OpenByModeWord) {
    const std::string pcmText = "Supports PCM format only.";
    struct Row {
        DWORD mode;
        const char* name;
        int format;
        LONG result;
        DWORD state;
        std::string report;  // empty: nothing reported
    };
    const Row rows[] = {
        {SOUND_MODE_TTY_SEND, "TTY:SEND?hello", ALAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in generate TTY signal."},
        {SOUND_MODE_DTMF_GENERATE, "DTMF:GENERATE?12", ALAW_8KHz_8BITS_MONO, 1, 0, pcmText},
        {SOUND_MODE_CUSTOM_TONES, "CUSTOM:TONES?440@100", MULAW_8KHz_8BITS_MONO, 1, 0, pcmText},
        {SOUND_MODE_TTY_RECV, "TTY:RECV", ALAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in TTY signal detection."},
        {SOUND_MODE_MONITOR_SIGNAL, "MONITOR:SIGNAL", ALAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in monitor phone signal."},
        {SOUND_MODE_MONITOR_DTMF, "MONITOR:DTMF", ALAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in monitor tones."},
        {SOUND_MODE_MONITOR_TONES, "MONITOR:TONES", ALAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in monitor tones."},
        {SOUND_MODE_MONITOR_MF, "MONITOR:MF", MULAW_8KHz_8BITS_MONO, 1, 0,
         "Currect version only support PCM format in monitor tones."},
        {SOUND_MODE_MONITOR_DTMF, "MONITOR:DTMF", PCM_8KHz_16BITS_MONO, 0, 2, ""},
        {SOUND_MODE_MONITOR_DTMF | SOUND_MODE_MONITOR_TONES | SOUND_MODE_TTY_RECV, "x", PCM_8KHz_8BITS_MONO, 0, 2, ""},
        {SOUND_MODE_WAVEIN_BUFFER, "ACCESS:WAVEINBUFFER", ALAW_8KHz_8BITS_MONO, 0, 2, ""},
        {SOUND_MODE_TTY_SEND, "TTY:SEND?hello", PCM_8KHz_16BITS_MONO, 0, 1, ""},
        {SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER", ALAW_8KHz_8BITS_MONO, 0, 1, ""},
        {SOUND_MODE_REDIRECT, "REDIRECT:FROMWAVEIN", PCM_8KHz_16BITS_MONO, 0, 1, ""},
        {SOUND_MODE_MEMORY, "MemoryBuffer:ID=a", MULAW_8KHz_8BITS_MONO, 0, 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode));
        owner.reports.clear();
        auto stream = NewStream(Standard(r.format));
        EXPECT_EQ(stream->Open(static_cast<LONG>(r.mode), r.name), r.result);
        EXPECT_EQ(stream->GetState(), r.state);
        EXPECT_EQ(stream->GetMode(), r.mode);
        EXPECT_EQ(stream->GetName(), r.name);
        EXPECT_FALSE(stream->HasFile());
        if (r.report.empty())
            EXPECT_TRUE(owner.reports.empty()) << owner.Last();
        else
            EXPECT_EQ(owner.Last(), r.report);
    }

    // A redirect source never gives data; a null name is the empty text.
    auto redirect = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(redirect->Open(SOUND_MODE_REDIRECT, nullptr), 0);
    EXPECT_EQ(redirect->GetName(), "");
    CBuffer block(100, true);
    EXPECT_FALSE(redirect->Read(&block));
    EXPECT_EQ(block.length, 0u);
    // A stream without a format opens nothing.
    auto bare = std::make_unique<CSoundFile>(&owner);
    EXPECT_EQ(bare->Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"), 1);
    EXPECT_EQ(bare->GetState(), SOUND_STATE_CLOSED);
}

TEST_F(MediaStream, ErrorReportsReachTheOwner) {
    auto stream = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    struct Row {
        const char* text;
        LONG code;
        std::string expected;
    };
    const Row rows[] = {
        {"plain text", 0, "plain text"},
        {nullptr, 179, "Supports PCM format only."},
        {"mmioOpen() failed, error:file not found.", 257, "mmioOpen() failed, error:file not found. (257)."},
        {nullptr, 0, ""},
    };
    for (const Row& r : rows) {
        stream->ReportError(r.text, r.code);
        EXPECT_EQ(owner.Last(), r.expected);
        EXPECT_EQ(std::string(owner.GetErrMsg()), r.expected);
    }
    // Without an owner nothing is reported (and nothing breaks).
    CSoundFile reader(nullptr);
    reader.ReportError("nobody hears this", 3);
}

TEST_F(MediaStream, DetectorEventsNotifyTheControl) {
    const WPARAM ownerParam = reinterpret_cast<WPARAM>(static_cast<IMyIUnknown*>(&owner));
    auto monitoring = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(monitoring->Open(SOUND_MODE_MONITOR_DTMF | SOUND_MODE_MONITOR_TONES, "MONITOR:DTMF"), 0);
    monitoring->OnDTMFKey('5', 1234);
    monitoring->OnToneDetected(42);
    monitoring->OnTTYChar(65 | (65 << 16), 0, 0);
    monitoring->OnSilenceStart(100);
    monitoring->OnSilenceEnd(900, 800);
    monitoring->OnFrequency(440.0, -1.0, 10, 200);
    monitoring->OnSpectrum();
    monitoring->OnMFDetected('7');

    // Tone and digit events need their record bits.
    auto signal = NewStream(Standard(PCM_8KHz_16BITS_MONO));
    ASSERT_EQ(signal->Open(SOUND_MODE_MONITOR_SIGNAL, "MONITOR:SIGNAL"), 0);
    signal->OnDTMFKey('6', 0);
    signal->OnToneDetected(43);

    auto dtmf = sink.Of(WM_VESMOR_SOFT_DTMF);
    ASSERT_EQ(dtmf.size(), 1u);
    EXPECT_EQ(dtmf[0].lParam, '5');
    EXPECT_EQ(dtmf[0].wParam, ownerParam);
    auto tones = sink.Of(WM_VESMOR_TONE_MONITOR);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].lParam, 42);
    auto tty = sink.Of(WM_VESMOR_TTY_CHAR);
    ASSERT_EQ(tty.size(), 1u);
    EXPECT_EQ(tty[0].lParam & 0xFFFF, 65);
    EXPECT_EQ(tty[0].lParam >> 16, 65);
    auto reports = sink.Of(WM_VESMOR_TONE_REPORT);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].report.kind, TONE_REPORT_SILENCE_START);
    EXPECT_EQ(reports[0].report.time, 100u);
    EXPECT_EQ(reports[1].report.kind, TONE_REPORT_SILENCE_END);
    EXPECT_EQ(reports[1].report.time, 900u);
    EXPECT_EQ(reports[1].report.duration, 800u);
    EXPECT_EQ(reports[2].report.kind, TONE_REPORT_FREQUENCY);
    EXPECT_DOUBLE_EQ(reports[2].report.frequency, 440.0);
    EXPECT_DOUBLE_EQ(reports[2].report.secondFrequency, -1.0);
    EXPECT_EQ(reports[2].report.time, 10u);
    EXPECT_EQ(reports[2].report.duration, 200u);
    EXPECT_EQ(sink.Of(WM_VESMOR_FREQUENCY_DATA).size(), 1u);
    auto mf = sink.Of(WM_VESMOR_SOFT_MF);
    ASSERT_EQ(mf.size(), 1u);
    EXPECT_EQ(mf[0].lParam, '7');

    // A stream without a notifier (a file reader) notifies nothing.
    const size_t before = sink.Count();
    auto reader = NewStream(Standard(PCM_8KHz_16BITS_MONO), false);
    reader->Open(SOUND_MODE_MONITOR_DTMF, "MONITOR:DTMF");
    reader->OnDTMFKey('1', 0);
    reader->OnSilenceStart(5);
    EXPECT_EQ(sink.Count(), before);
}

TEST_F(MediaStream, MemoryClipBlocksAsSource) {
    std::vector<BYTE> d1 = {1, 2, 3}, d2 = {4, 5, 6, 7, 8}, d3 = {9, 10, 11, 12};
    MemoryBlock b3{d3.data(), 4, 0, nullptr};
    MemoryBlock b2{d2.data(), 5, 0, &b3};
    MemoryBlock b1{d1.data(), 3, 0, &b2};
    WAVEFORMATEX pcm16k = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    auto stream = NewStream(&pcm16k);
    stream->SetMemorySource(&b1, 12);
    EXPECT_EQ(b2.remaining, 5u);
    ASSERT_EQ(stream->Open(SOUND_MODE_MEMORY, "MemoryBuffer:ID=clip"), 0);
    EXPECT_EQ(stream->GetBufferSize(), 8000);  // half a second

    CBuffer block(7, true);  // odd capacity: whole 16-bit samples only
    ASSERT_TRUE(stream->Read(&block));
    ASSERT_EQ(block.length, 6u);
    EXPECT_EQ(std::vector<BYTE>(block.data, block.data + 6), (std::vector<BYTE>{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(stream->Read(&block));
    ASSERT_EQ(block.length, 6u);
    EXPECT_EQ(std::vector<BYTE>(block.data, block.data + 6), (std::vector<BYTE>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(stream->GetPosition(), 12u);
    EXPECT_FALSE(stream->Read(&block));
    EXPECT_EQ(b1.remaining + b2.remaining + b3.remaining, 0u);

    // A GSM 6.10 clip reads a whole second per buffer.
    WAVEFORMATEX gsm = {WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 0};
    auto gsmStream = NewStream(&gsm);
    ASSERT_EQ(gsmStream->Open(SOUND_MODE_MEMORY, "MemoryBuffer:ID=gsm"), 0);
    EXPECT_EQ(gsmStream->GetBufferSize(), 1625);
}

TEST_F(MediaStream, BlockForms) {
    CBuffer allocated(32, true);
    ASSERT_NE(allocated.data, nullptr);
    EXPECT_EQ(allocated.length, 32u);
    EXPECT_EQ(allocated.capacity, 32u);
    EXPECT_TRUE(allocated.owns);

    BYTE bytes[8] = {};
    CBuffer borrowed(bytes, sizeof(bytes));
    EXPECT_EQ(borrowed.data, bytes);
    EXPECT_EQ(borrowed.length, 8u);
    EXPECT_EQ(borrowed.capacity, 8u);
    EXPECT_FALSE(borrowed.owns);

    CBuffer none(static_cast<BYTE*>(nullptr), 8);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.length, 0u);
    EXPECT_EQ(none.capacity, 0u);
}

}  // namespace
