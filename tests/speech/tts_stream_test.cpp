// The text-to-speech stream on a connected call of the virtual telephony service: its fill levels and
// the pre-fill, the speech states it posts through the dispatcher, stops, a player that cannot start,
// rebinding to a call, and the call's own player beside the stream's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "media/SoundOut.h"
#include "objects/Call.h"
#include "speech/ConnectedCall.h"
#include "speech/SpeechStream.h"

namespace {

class TTSStreamTest : public speechtest::ConnectedCallTest {
protected:
    std::vector<LONG> States() {
        std::vector<LONG> out;
        for (const auto& e : Events().Of(EVT_OnSpeakState, outgoing)) out.push_back(static_cast<LONG>(e.a));
        return out;
    }
    bool WaitStates(size_t n, DWORD ms = 5000) {
        return PumpUntil([&] { return States().size() >= n; }, ms);
    }
    // Binds a stream to the caller's call with the given play buffer length and wave/out device.
    // (the telephone format: PCM, 8 kHz, 16 bits, mono).
    void Bind(CTTSStream& stream, LONG playBufferLength, LONG device = -1) {
        stream.Init(outgoing, control->GetWindowHandle(), playBufferLength, device, &kFormat, control->GetPipe(),
                    nullptr);
    }
    static constexpr WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    // Bytes of silence in the call's format.
    static std::vector<BYTE> Audio(DWORD bytes) { return std::vector<BYTE>(bytes, 0); }
    // A write of a stopped text is ignored: nothing is written.
    static void Write(CTTSStream& stream, DWORD bytes) {
        std::vector<BYTE> data = Audio(bytes);
        const bool ignored = stream.GetState() == CTTSStream::STATE_STOPPED;
        ULONG written = 0;
        EXPECT_EQ(stream.Write(data.data(), bytes, &written), S_OK);
        EXPECT_EQ(written, ignored ? 0 : bytes);
    }
    static void Mark(CTTSStream& stream) { EXPECT_EQ(stream.Seek(0, STREAM_SEEK_CUR, nullptr), S_OK); }
    // Audio whose every byte tells its offset (and is never 0, as silence is).
    static std::vector<BYTE> Numbered(DWORD bytes) {
        std::vector<BYTE> audio(bytes);
        for (DWORD i = 0; i < bytes; ++i) audio[i] = static_cast<BYTE>(1 + i % 251);
        return audio;
    }
    // A text on a stream whose reads the test makes (no player): its audio, the word boundaries the voice
    // tells, and when ended the end of its synthesis.
    void WriteWords(CTTSStream& stream, const std::vector<BYTE>& audio, const std::vector<uint64_t>& boundaries,
                    bool ended) {
        stream.Init(outgoing, control->GetWindowHandle(), 16000, -1, &kFormat, nullptr, nullptr);
        Mark(stream);
        ULONG written = 0;
        ASSERT_EQ(stream.Write(audio.data(), static_cast<ULONG>(audio.size()), &written), S_OK);
        for (uint64_t b : boundaries) stream.OnWordBoundary(b);
        if (ended) Mark(stream);
    }
    // One read of the stream's player with a block of the given size; what it gave goes to heard.
    static DWORD ReadInto(CTTSStream& stream, std::vector<BYTE>* heard, DWORD size) {
        CBuffer block(size, true);
        stream.OnPlayerBuffer(nullptr, &block);
        heard->insert(heard->end(), block.data, block.data + block.length);
        return block.length;
    }
};

TEST_F(TTSStreamTest, PrefillOfFourThresholdsStartsThePlayer) {
    Connect();
    struct Row {
        LONG playBufferLength;
        LONG threshold;
    } rows[] = {{0, 4096}, {-5, 4096}, {1000, 1000}};
    for (const auto& row : rows) {
        Events().Clear();
        CTTSStream stream;
        Bind(stream, row.playBufferLength);
        EXPECT_EQ(stream.GetThreshold(), row.threshold) << row.playBufferLength;
        Mark(stream);
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_BEGUN);
        const DWORD prefill = 4 * static_cast<DWORD>(row.threshold);
        Write(stream, prefill - 2);
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_AUDIO);
        EXPECT_FALSE(stream.HasPlayer()) << row.playBufferLength;
        Write(stream, 2);
        EXPECT_TRUE(stream.HasPlayer()) << row.playBufferLength;
        ASSERT_NE(stream.GetPlayer(), nullptr);
        EXPECT_EQ(stream.GetPlayer()->GetBufferCount(), CTTSStream::kPlayerBuffers);
        EXPECT_EQ(stream.GetPlayer()->GetBufferSize(), row.threshold);
        Mark(stream);  // the end of synthesis
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
        ASSERT_TRUE(WaitStates(2)) << row.playBufferLength;
        EXPECT_EQ(States(), (std::vector<LONG>{1, 2})) << row.playBufferLength;
        EXPECT_FALSE(stream.HasPlayer());
        EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    }
}

TEST_F(TTSStreamTest, ShortTextPlaysFromTheEndOfSynthesisForItsDuration) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    const DWORD bytes = kFormat.nAvgBytesPerSec / 2;  // half a second, below four thresholds
    ASSERT_LT(bytes, 4u * 4096u);
    Mark(stream);
    Write(stream, bytes);
    EXPECT_FALSE(stream.HasPlayer());
    EXPECT_TRUE(States().empty());
    DWORD start = GetTickCount();
    Mark(stream);
    EXPECT_TRUE(stream.HasPlayer());
    ASSERT_TRUE(WaitStates(2));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
    EXPECT_GE(elapsed, 400u);   // played in real time
    EXPECT_LT(elapsed, 2500u);
}

TEST_F(TTSStreamTest, TextWithoutAudioStillStartsAndEnds) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    Mark(stream);
    Mark(stream);
    ASSERT_TRUE(WaitStates(2));
    PumpUntil([] { return false; }, 100);  // nothing more comes
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
    EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
    EXPECT_FALSE(stream.HasPlayer());
}

// An immediate stop while a player plays: stopped at once (writes ignored) until the player closes, with
// one start and one end. The voice's end of the stopped text (here after the close) is only its end: the
// next text is heard with its own start and end. Stopped while the text's audio arrives, or while the next
// text begins and the player still plays the last one out.
TEST_F(TTSStreamTest, StopWhilePlayingIgnoresWritesUntilThePlayerCloses) {
    Connect();
    for (bool nextBegun : {false, true}) {
        SCOPED_TRACE(nextBegun ? "the next text begun" : "audio arriving");
        Events().Clear();
        CTTSStream stream;
        Bind(stream, 0);
        Mark(stream);
        Write(stream, 4 * 4096);  // the player starts
        ASSERT_TRUE(stream.HasPlayer());
        if (nextBegun) {
            Mark(stream);  // synthesis ended
            Mark(stream);  // the next text begins
        }
        stream.StopPlayer();
        // Stopped until the player's close (which the wave thread may already have handled).
        const bool stopped = stream.GetState() == CTTSStream::STATE_STOPPED;
        if (!stopped) {
            EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
        }
        const DWORD queued = stream.GetQueuedBytes();
        std::vector<BYTE> rest = Audio(4096);
        ULONG written = 0;
        EXPECT_EQ(stream.Write(rest.data(), 4096, &written), S_OK);
        EXPECT_EQ(written, 0u);  // the rest of the stopped text is ignored
        EXPECT_LE(stream.GetQueuedBytes(), queued);
        ASSERT_TRUE(WaitStates(2));
        EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
        EXPECT_FALSE(stream.HasPlayer());
        Mark(stream);  // the voice ends the stopped text
        Mark(stream);
        Write(stream, 1000);
        Mark(stream);
        ASSERT_TRUE(WaitStates(4));
        PumpUntil([] { return false; }, 100);  // nothing more comes
        EXPECT_EQ(States(), (std::vector<LONG>{1, 2, 1, 2}));
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
    }
}

TEST_F(TTSStreamTest, StopBeforeThePlayerEmptiesThePrefill) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    Mark(stream);
    Write(stream, 3 * 4096);
    ASSERT_FALSE(stream.HasPlayer());
    stream.StopPlayer();
    EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    Write(stream, 4 * 4096);  // the rest of the stopped text is not heard
    EXPECT_FALSE(stream.HasPlayer());
    EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    Mark(stream);  // its end: it completes all the same
    ASSERT_TRUE(WaitStates(2));
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
    // The next text plays again.
    Events().Clear();
    Mark(stream);
    Write(stream, 1000);
    Mark(stream);
    ASSERT_TRUE(WaitStates(2));
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
}

TEST_F(TTSStreamTest, WriterWaitsWhileAThresholdIsQueued) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    Mark(stream);
    Write(stream, 4 * 4096);  // the player starts and takes its four buffers
    ASSERT_TRUE(stream.HasPlayer());
    // A threshold or more queued beyond the player's buffers: the writer waits for the player's reads,
    // which come as the buffers play (a threshold of 8 kHz 16-bit audio is 256 ms).
    DWORD start = GetTickCount();
    Write(stream, 2 * 4096);
    DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, 100u);
    EXPECT_LT(waited, CTTSStream::kWriterWaitMs);
    EXPECT_LT(stream.GetQueuedBytes(), 4096u);
    stream.StopPlayer();
    ASSERT_TRUE(WaitStates(2));
}

TEST_F(TTSStreamTest, RebindingEmptiesTheQueueWithItsCount) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    Mark(stream);
    Write(stream, 3 * 4096);
    EXPECT_EQ(stream.GetQueuedBytes(), 3u * 4096u);
    Bind(stream, 0);  // the engine is lent to a call again
    EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    // Only what comes now is played, and the count stays in step with the queue.
    Write(stream, 1000);
    EXPECT_EQ(stream.GetQueuedBytes(), 1000u);
    Mark(stream);
    ASSERT_TRUE(WaitStates(2));
    EXPECT_EQ(stream.GetQueuedBytes(), 0u);
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
}

TEST_F(TTSStreamTest, PlayerThatCannotStartReportsTheEndOfSpeech) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0, 999);  // no such wave/out device
    Mark(stream);
    std::vector<BYTE> data = Audio(4 * 4096);
    EXPECT_EQ(stream.Write(data.data(), static_cast<ULONG>(data.size()), nullptr), E_INVALIDARG);
    EXPECT_FALSE(stream.HasPlayer());
    ASSERT_TRUE(WaitStates(2));
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
    Write(stream, 4096);  // the rest of the text is not heard and starts nothing
    Mark(stream);
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(States(), (std::vector<LONG>{1, 2}));
}

TEST_F(TTSStreamTest, VoiceInterfaceEdges) {
    Connect();
    CTTSStream stream;
    Bind(stream, 0);
    struct Row {
        int64_t move;
        DWORD origin;
        HRESULT expected;
    } seeks[] = {{5, STREAM_SEEK_CUR, E_INVALIDARG}, {0, STREAM_SEEK_SET, E_INVALIDARG},
                 {0, STREAM_SEEK_END, E_INVALIDARG}, {0, STREAM_SEEK_CUR, S_OK}};
    for (const auto& row : seeks) {
        uint64_t position = 7;
        EXPECT_EQ(stream.Seek(row.move, row.origin, &position), row.expected) << row.move << " " << row.origin;
    }
    char buffer[4];
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer), nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream.SetSize(10), STG_E_INVALIDFUNCTION);
    GUID id{};
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(stream.GetFormat(&id, &format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(id, SPDFID_WaveFormatEx);
    EXPECT_EQ(std::memcmp(format, &kFormat, sizeof(WAVEFORMATEX)), 0);
    CoTaskMemFree(format);
    Mark(stream);  // the text begun by the last seek ends without audio
    ASSERT_TRUE(WaitStates(2));
}

TEST_F(TTSStreamTest, StreamPlayerClosingLeavesTheCallsOwnPlayer) {
    Connect();
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(outgoing->PlaybackFile("CUSTOM:TONES?440@3000", &started), S_OK);
    ASSERT_NE(started, 0);
    CSoundOut* own = outgoing->GetPlayer();
    ASSERT_NE(own, nullptr);
    CTTSStream stream;
    Bind(stream, 0);
    Mark(stream);
    Write(stream, 2000);
    Mark(stream);
    ASSERT_TRUE(WaitStates(2));
    PumpUntil([] { return false; }, 200);  // the close of the stream's player reaches the dispatcher too
    EXPECT_EQ(outgoing->GetPlayer(), own);
    EXPECT_TRUE(Events().Of(EVT_OnPlayBackComplete, outgoing).empty());
    VARIANT_BOOL_T done = 0;
    outgoing->StopPlayBack();
    (void)done;
    EXPECT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnPlayBackComplete, outgoing).empty(); }));
}

}  // namespace

// A paused stream hands its player the audio up to the next word boundary, then silence until the resume
// (the player neither cuts a word nor runs dry), and the resume goes on from the boundary. The reads are
// the player's, made here on a stream that never starts one (it has no wave thread), on audio whose every
// byte is non-zero and tells its offset, so that what is read shows where it came from.
// A bookmark is posted once the player has read the audio before it (at once when it has already), and
// never when that audio is not heard: left in the queue at a stop, told after the stop, or told late for a
// stopped text that has ended. The call shows them between the text's start and end (both posted at the
// end here: the reads are the test's, no player starts).
TEST_F(TTSStreamTest, BookmarksArePostedOnceReadAndNeverForAudioNotHeard) {
    Connect();
    CTTSStream stream;
    Bind(stream, 16000);  // 4 x 16000 bytes before a player would start
    std::vector<BYTE> heard;
    auto text = [&](DWORD bytes) {
        Mark(stream);
        const std::vector<BYTE> audio = Numbered(bytes);
        ULONG written = 0;
        ASSERT_EQ(stream.Write(audio.data(), bytes, &written), S_OK);
    };
    auto posted = [&](size_t n) {
        linetest::PumpFor(100);
        return States().size() == n;
    };
    text(8000);
    ReadInto(stream, &heard, 3000);
    stream.OnBookmark(1000);  // read already: at once
    stream.OnBookmark(5000);  // once read
    ASSERT_EQ(ReadInto(stream, &heard, 3000), 3000u);
    stream.OnBookmark(7000);  // left in the queue at the stop
    stream.StopPlayer();
    stream.OnBookmark(7500);  // told after the stop
    Mark(stream);             // the stopped text ends: its start and end
    ASSERT_TRUE(WaitStates(4));
    EXPECT_TRUE(posted(4));
    EXPECT_EQ(States(), (std::vector<LONG>{1, 4, 4, 2}));
    stream.OnBookmark(7800);  // the stopped text's, told late
    text(2000);
    stream.OnBookmark(8000);  // at the next text's start, not heard yet
    EXPECT_TRUE(posted(4));
    ASSERT_EQ(ReadInto(stream, &heard, 3000), 2000u);
    stream.StopPlayer();
    Mark(stream);
    ASSERT_TRUE(WaitStates(7));
    EXPECT_TRUE(posted(7));
    EXPECT_EQ(States(), (std::vector<LONG>{1, 4, 4, 2, 1, 4, 2}));
}

TEST_F(TTSStreamTest, PausedReadsEndAtTheNextWordBoundary) {
    Connect();
    constexpr DWORD kBlock = 800;     // the player's buffer in these reads
    constexpr DWORD kSilence = 640;   // 40 ms of the call's format
    constexpr DWORD kAudio = 6000;    // the voice's audio before the pause
    struct Row {
        const char* name;
        DWORD readBefore;                 // read before the pause
        std::vector<uint64_t> boundaries;  // told before the pause
        bool synthesisEnded;
        DWORD heldAt;  // offset where the reads turn to silence; kAudio with nothing held
        bool ends;     // the reads end (length 0) instead of turning to silence
        int pauses = 1;  // pauses in a row: held until as many resumes
    } rows[] = {
        {"next boundary ahead", 0, {1000, 3000}, false, 1000, false},
        {"paused twice: held until the second resume", 0, {1000, 3000}, false, 1000, false, 2},
        {"one boundary read past", 1200, {1000, 3000}, false, 3000, false},
        {"at a boundary", 1600, {1600}, false, 1600, false},
        {"no boundary yet: the voice is held", 0, {}, false, kAudio, false},
        {"text ended with no boundary left", 2000, {1000}, true, kAudio, true},
    };
    for (const auto& row : rows) {
        CTTSStream stream;
        const std::vector<BYTE> audio = Numbered(kAudio);
        WriteWords(stream, audio, row.boundaries, row.synthesisEnded);
        ULONG written = 0;
        std::vector<BYTE> heard;
        auto read = [&](DWORD most) { return ReadInto(stream, &heard, std::min(kBlock, most)); };
        while (heard.size() < row.readBefore) read(row.readBefore - static_cast<DWORD>(heard.size()));
        for (int k = 0; k < row.pauses; ++k) stream.PausePlayer(true);
        // Reads until the first that is silence (or empty), at most the whole audio and one more.
        DWORD last = 1;
        for (int i = 0; i < 12 && last > 0; ++i) {
            const size_t before = heard.size();
            last = read(kBlock);
            if (last > 0 && heard[before] == 0) break;
        }
        SCOPED_TRACE(row.name);
        if (row.ends) {
            EXPECT_EQ(last, 0u);
            EXPECT_EQ(heard, audio);
            continue;
        }
        ASSERT_EQ(last, kSilence);
        ASSERT_EQ(heard.size(), row.heldAt + kSilence);
        EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + row.heldAt, heard.begin()));
        EXPECT_EQ(std::count(heard.begin() + row.heldAt, heard.end(), 0), kSilence);
        EXPECT_EQ(stream.GetReadOffset(), row.heldAt);
        // A boundary the voice reports where it holds: from now on held there, whatever it writes.
        if (row.heldAt == kAudio) {
            stream.OnWordBoundary(kAudio);
            EXPECT_EQ(read(kBlock), kSilence);
            EXPECT_TRUE(stream.IsHeld());
            ASSERT_EQ(stream.Write(audio.data(), 100, &written), S_OK);
            EXPECT_EQ(read(kBlock), kSilence);
            EXPECT_EQ(heard.back(), 0);
        } else {
            EXPECT_TRUE(stream.IsHeld());
        }
        for (int k = 1; k < row.pauses; ++k) {
            stream.PausePlayer(false);
            EXPECT_TRUE(stream.IsHeld());
            EXPECT_EQ(read(kBlock), kSilence);
        }
        // The resume goes on where the reads were held.
        stream.PausePlayer(false);
        EXPECT_FALSE(stream.IsHeld());
        const size_t resumedAt = heard.size();
        const DWORD left = row.heldAt == kAudio ? 100 : kAudio - row.heldAt;
        ASSERT_EQ(read(kBlock), std::min(kBlock, left));
        EXPECT_TRUE(std::equal(heard.begin() + resumedAt, heard.end(), audio.begin() + (row.heldAt % kAudio)));
    }
}

// A stop at the next word hands the player the audio up to the next word boundary it reaches, then
// nothing more of the stopped speech (the player plays out what it holds and closes), whatever the
// voice still writes of the stopped text; a text the voice begins after the stop is heard. Reads made as
// in the pause's test, on audio whose every byte tells its offset.
TEST_F(TTSStreamTest, StopAtTheNextWordEndsTheReadsAtItsBoundary) {
    Connect();
    constexpr DWORD kBlock = 800;    // the player's buffer in these reads
    constexpr DWORD kAudio = 6000;   // the voice's audio before the stop
    constexpr DWORD kNext = 500;     // a text spoken after the stop
    constexpr BYTE kNextByte = 0xEE;
    enum Later { NONE, AFTER_END, BEFORE_READS };
    struct Row {
        const char* name;
        DWORD readBefore;                  // read before the stop
        std::vector<uint64_t> boundaries;  // told before the stop
        bool synthesisEnded;               // before the stop
        bool pausedFirst;                  // paused (and read until held) before the stop
        bool takenBack;                    // a text spoken before the voice stopped takes the stop back
        Later later;                       // when the next text begins
        DWORD endsAt;                      // offset of the voice's audio where the reads end
    } rows[] = {
        {"next boundary ahead", 0, {1000, 3000}, false, false, false, AFTER_END, 1000},
        {"one boundary read past", 1200, {1000, 3000}, false, false, false, AFTER_END, 3000},
        {"exactly at a boundary", 1600, {1600}, false, false, false, AFTER_END, 1600},
        {"no boundary yet: the voice stops at its next word", 0, {}, false, false, false, AFTER_END, kAudio},
        {"the text ends first", 2000, {1000}, true, false, false, AFTER_END, kAudio},
        {"a text begun after the stop is heard after it", 0, {1000, 3000}, true, false, false, BEFORE_READS, 1000},
        {"held by a pause at a boundary", 0, {1000, 3000}, false, true, false, AFTER_END, 1000},
        {"taken back", 1200, {1000, 3000}, true, false, true, NONE, kAudio},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CTTSStream stream;
        const std::vector<BYTE> audio = Numbered(kAudio);
        WriteWords(stream, audio, row.boundaries, row.synthesisEnded);
        ULONG written = 0;
        std::vector<BYTE> heard;
        auto read = [&](DWORD most) { return ReadInto(stream, &heard, std::min(kBlock, most)); };
        // Reads until one is silence or empty (at most the whole audio and some more); the bytes of the
        // voice's audio that were read.
        auto readToTheEnd = [&] {
            DWORD last = 1;
            for (int i = 0; i < 12 && last > 0; ++i) {
                const size_t before = heard.size();
                last = read(kBlock);
                if (last > 0 && heard[before] == 0) {
                    heard.resize(before);
                    break;
                }
            }
            return last;
        };
        while (heard.size() < row.readBefore) read(row.readBefore - static_cast<DWORD>(heard.size()));
        if (row.pausedFirst) {
            stream.PausePlayer(true);
            readToTheEnd();
            ASSERT_TRUE(stream.IsHeld());
        }
        stream.StopAtNextWord();
        EXPECT_TRUE(stream.IsStoppingAtNextWord());
        std::vector<BYTE> next(kNext, kNextByte);
        if (row.later == BEFORE_READS) {
            Mark(stream);
            ASSERT_EQ(stream.Write(next.data(), kNext, &written), S_OK);
            Mark(stream);
        }
        if (row.takenBack) stream.CancelStopAtNextWord();
        DWORD last = readToTheEnd();
        if (row.boundaries.empty()) {
            // Silence while the voice goes on to its next word, which it tells where it stops.
            EXPECT_NE(last, 0u);
            EXPECT_TRUE(stream.IsStoppingAtNextWord());
            stream.OnWordBoundary(kAudio);
            last = read(kBlock);
        }
        if (row.later == BEFORE_READS) {
            // The stopped speech ends at its boundary; the next text follows in the same reads.
            ASSERT_EQ(heard.size(), row.endsAt + kNext);
            EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + row.endsAt, heard.begin()));
            EXPECT_EQ(std::count(heard.begin() + row.endsAt, heard.end(), kNextByte), kNext);
            EXPECT_EQ(read(kBlock), 0u);
            continue;
        }
        EXPECT_EQ(last, 0u);  // nothing more: the player plays out what it has and closes
        EXPECT_EQ(read(kBlock), 0u);
        ASSERT_EQ(heard.size(), row.endsAt);
        EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + row.endsAt, heard.begin()));
        EXPECT_EQ(stream.GetLastReadOffset(), row.endsAt);
        EXPECT_FALSE(stream.IsStoppingAtNextWord());
        if (row.later == NONE) continue;
        // What the voice still writes of a text stopped before its end is not queued, and its end is
        // only its end: the next text is heard whole.
        if (!row.synthesisEnded) {
            ASSERT_EQ(stream.Write(audio.data(), 100, &written), S_OK);
            EXPECT_EQ(stream.GetQueuedBytes(), 0u);
            EXPECT_EQ(read(kBlock), 0u);
            Mark(stream);
        }
        EXPECT_EQ(stream.GetState(), CTTSStream::STATE_IDLE);
        Mark(stream);
        ASSERT_EQ(stream.Write(next.data(), kNext, &written), S_OK);
        const size_t before = heard.size();
        EXPECT_EQ(read(kBlock), kNext);
        EXPECT_EQ(std::count(heard.begin() + before, heard.end(), kNextByte), kNext);
    }
}
