// Text-to-speech on a call of the virtual telephony service, with the real espeak-ng voices: the speak
// states each text gives, the queue behind a speaking call, bookmarks, stops, the SAPI 4 engine and its
// unit conversions, and the line's engine cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/LineFixture.h"
#include "media/MemoryBuffer.h"
#include "media/WaveFormat.h"
#include "speech/ConnectedCall.h"
#include "objects/Call.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechStream.h"
#include "speech/SpeechTTS.h"
#include "media/SoundOut.h"
#include "platform/audio/wave.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "speech/CaptureStream.h"
#include "speech/FarEnd.h"

namespace {

class CallSpeechTest : public speechtest::ConnectedCallTest {
protected:
    static constexpr WAVEFORMATEX kCallFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    std::vector<LONG> States(CCall* call) {
        std::vector<LONG> out;
        for (const auto& e : Events().Of(EVT_OnSpeakState, call)) out.push_back(static_cast<LONG>(e.a));
        return out;
    }
    size_t Completions(CCall* call) {
        size_t n = 0;
        for (LONG s : States(call)) n += s == 2;
        return n;
    }
    bool WaitCompletions(CCall* call, size_t n, DWORD ms = 15000) {
        return PumpUntil([&] { return Completions(call) >= n; }, ms);
    }
    // A SAPI 4 mode writing into a stream of the caller's call, as on an AT-command line (the voice of the
    // first SAPI 5 token, as WordOffsets speaks); the stream, which the mode owns, or null.
    CTTSStream* InitModeOnAStream(CSpeechTTS4& mode) {
        std::vector<TTSMODEINFOW> modes;
        if (Sapi4EnumTTSModes(&modes) != S_OK || modes.empty()) return nullptr;
        SpeechEngineEntry entry;
        entry.ModeId = modes[0].gModeID;
        auto* stream = new CTTSStream();
        stream->Init(outgoing, control->GetWindowHandle(), 0, outgoing->GetWaveOutDeviceID(), &kCallFormat,
                     control->GetPipe(), nullptr);
        mode.SetStream(stream);
        return mode.Init(entry, -1, &kCallFormat, nullptr, nullptr, nullptr) == 0 ? stream : nullptr;
    }
    // Stops a long text at once (flag 0) or at its next word (flag 1) and checks that the speech ends soon
    // with its start and end states.
    void StopLongText(CCall* call, LONG flag) {
        const char16_t* longText = u"This sentence is long enough to be stopped well before its last word is ever heard.";
        Events().Clear();
        LONG result = 0;
        DWORD start = GetTickCount();
        ASSERT_EQ(call->Speak(longText, &result), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return !States(call).empty(); }));
        VARIANT_BOOL_T done = 0;
        ASSERT_EQ(call->SpeakStop(flag, &done), S_OK);
        EXPECT_NE(done, 0);
        if (flag == 1) {
            // A second graceful stop before the word boundary is refused.
            VARIANT_BOOL_T again = 0;
            call->SpeakStop(1, &again);
        }
        ASSERT_TRUE(WaitCompletions(call, 1)) << flag;
        EXPECT_LT(GetTickCount() - start, 2500u) << flag;  // the whole text takes about five seconds
        EXPECT_EQ(States(call), (std::vector<LONG>{1, 2})) << flag;
    }
};

// The same behaviour in both output modes of a SAPI 5 voice: its own audio object (native), or the
// stream through the call's player, which then reports start and end of speech; the stream also with
// the events delivered on the worker threads (cross-thread).
struct OutputMode {
    bool stream;
    bool crossThread;
    const char* name;
};
void PrintTo(const OutputMode& mode, std::ostream* os) { *os << mode.name; }

class CallSpeechModeTest : public CallSpeechTest, public ::testing::WithParamInterface<OutputMode> {
protected:
    void SetUp() override {
        Start(GetParam().crossThread);
        control->set_SAPI_UseNativeAudioObj(GetParam().stream ? 0 : -1);
    }
    bool StreamMode() const { return GetParam().stream; }
};

INSTANTIATE_TEST_SUITE_P(OutputModes, CallSpeechModeTest,
                         ::testing::Values(OutputMode{false, false, "Native"}, OutputMode{true, false, "Stream"},
                                           OutputMode{true, true, "StreamCrossThread"}),
                         [](const ::testing::TestParamInfo<OutputMode>& info) { return info.param.name; });

TEST_P(CallSpeechModeTest, SpeakFiresStartThenCompleteAfterTheAudio) {
    Connect();
    LONG result = 0;
    DWORD start = GetTickCount();
    ASSERT_EQ(outgoing->Speak(u"Please say yes or no.", &result), S_OK);
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(WaitCompletions(outgoing, 1));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
    // Five words at TTS_Speed -1: played in real time, so the end comes after about a second.
    EXPECT_GT(elapsed, 700u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_TRUE(LogHas("Speak() text='Please say yes or no.'"));
    EXPECT_TRUE(LogHas("Select the default SAPI 5.1 TTS engine("));
    EXPECT_EQ(LogHas("Uses the native audio object of SAPI 5.x."), !StreamMode());
}

TEST_P(CallSpeechModeTest, SecondTextIsQueuedBehindTheFirst) {
    Connect();
    LONG first = 0, second = 0;
    ASSERT_EQ(outgoing->Speak(u"One.", &first), S_OK);
    ASSERT_EQ(outgoing->Speak(u"Two.", &second), S_OK);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(LogHas("Terminal busy. TTS ('Two.') request added to queue."));
    ASSERT_TRUE(WaitCompletions(outgoing, 2));
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2, 1, 2}));
}

// A paused text is held, not ended: nothing completes while it is paused (in stream mode the stream's
// player holds what it has instead of playing it out and running dry), and after the resume the text ends
// once, with one start and one end.
TEST_P(CallSpeechModeTest, PauseHoldsTheTextUntilResume) {
    Connect();
    const char16_t* longText = u"This sentence is long enough to be paused well before its last word is ever heard.";
    LONG result = 0;
    ASSERT_EQ(outgoing->Speak(longText, &result), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !States(outgoing).empty(); }));
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(outgoing->SpeakPause(&done), S_OK);
    EXPECT_NE(done, 0);
    if (StreamMode()) {
        CTTSStream* stream = static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream();
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(stream->IsPaused());
        ASSERT_TRUE(PumpUntil([&] { return stream->IsHeld(); }, 3000));
    }
    // What the stream held before the pause (over a second of audio) would have played out by now.
    EXPECT_FALSE(WaitCompletions(outgoing, 1, 2000));
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1}));
    ASSERT_EQ(outgoing->SpeakResume(&done), S_OK);
    EXPECT_NE(done, 0);
    ASSERT_TRUE(WaitCompletions(outgoing, 1));
    PumpUntil([&] { return !outgoing->IsSpeakingNow(); }, 2000);
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
}

using speechtest::BookmarkOffsets;
using speechtest::WordOffsets;

// True when the offset is where a word begins (not the text's end): within 4 ms of one of the offsets of
// the text spoken alone, since the resampler places a word's start some samples apart from one synthesis
// of a text to the next.
bool AtAWord(const std::vector<uint64_t>& words, uint64_t offset) {
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (offset + 64 >= words[i] && offset <= words[i] + 64) return true;
    return false;
}


// Through the call's stream, a pause holds the listener at the next word boundary it reaches: what the
// player read ends where a word begins (the voice writes the same bytes for the same text, so the
// boundaries are those of the text spoken alone), the text is held (only its start, no completion, and
// nothing more is read), and after the resume it plays to its end with every byte the voice wrote, one
// start and one end, its bookmarks between them. Both engine generations: the SAPI 5 voice of a call with
// the native audio object off, and a SAPI 4 mode writing into a stream as on an AT-command line.
TEST_F(CallSpeechTest, StreamPauseHoldsTheListenerAtAWordBoundary) {
    Connect();
    control->set_SAPI_UseNativeAudioObj(0);
    control->set_TTS_Speed(0);
    const char16_t* xmlText = u"This sentence is long <bookmark mark=\"a\"/> enough to be paused well before its "
                              u"last word <bookmark mark=\"b\"/> is ever heard.";
    const char16_t* plainText = u"This sentence is long enough to be paused well before its last word is ever heard.";
    for (bool sapi5 : {true, false}) {
        SCOPED_TRACE(sapi5 ? "SAPI 5" : "SAPI 4");
        Events().Clear();
        const std::vector<uint64_t> words = WordOffsets(sapi5 ? xmlText : plainText, SPF_ASYNC | SPF_IS_XML);
        ASSERT_GT(words.size(), 10u);
        CSpeechTTS4 mode;
        CTTSStream* stream = nullptr;
        LONG result = 0;
        if (sapi5) {
            ASSERT_EQ(outgoing->Speak(xmlText, &result), S_OK);
            stream = static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream();
        } else {
            stream = InitModeOnAStream(mode);
            ASSERT_NE(stream, nullptr);
            ASSERT_EQ(mode.Speak(plainText, 0), S_OK);
        }
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !States(outgoing).empty(); }));
        if (sapi5) {
            VARIANT_BOOL_T done = 0;
            ASSERT_EQ(outgoing->SpeakPause(&done), S_OK);
            EXPECT_NE(done, 0);
        } else {
            ASSERT_EQ(mode.Pause(), S_OK);
        }
        ASSERT_TRUE(PumpUntil([&] { return stream->IsHeld(); }, 5000));
        const uint64_t heldAt = stream->GetReadOffset();
        EXPECT_TRUE(AtAWord(words, heldAt)) << "held at byte " << heldAt << " of " << words.back();
        // Held: nothing completes and nothing more is read, although the stream holds more of the text.
        EXPECT_FALSE(WaitCompletions(outgoing, 1, 1000));
        EXPECT_EQ(stream->GetReadOffset(), heldAt);
        EXPECT_EQ(States(outgoing).front(), 1);
        const DWORD resumed = GetTickCount();
        if (sapi5) {
            VARIANT_BOOL_T done = 0;
            ASSERT_EQ(outgoing->SpeakResume(&done), S_OK);
        } else {
            ASSERT_EQ(mode.Resume(), S_OK);
        }
        ASSERT_TRUE(WaitCompletions(outgoing, 1));
        // The rest of the text was played, in real time (16 bytes a millisecond), and the voice wrote all
        // of it (the length of a text's last silence varies by some milliseconds from one synthesis to the
        // next).
        const uint64_t written = stream->GetWrittenOffset();
        EXPECT_NEAR(static_cast<double>(written), static_cast<double>(words.back()), words.back() / 100.0);
        EXPECT_GE(GetTickCount() - resumed, (written - heldAt) / 16 * 8 / 10);
        const std::vector<LONG> states = States(outgoing);
        EXPECT_EQ(states, sapi5 ? (std::vector<LONG>{1, 4, 4, 2}) : (std::vector<LONG>{1, 2}));
        mode.Close();
    }
}

// Through the call's stream, a graceful stop ends the speech at the next word boundary the listener
// reaches: the last audio the player read ends where a word of the text begins (not cut where the player
// read at the stop, nor at the text's end), the speech ends with one start and one end, and a text spoken
// afterwards is heard whole with its own start and end. Both engine generations, as in the pause's test.
TEST_F(CallSpeechTest, StreamStopAtTheNextWordEndsTheAudioAtAWordBoundary) {
    Connect();
    control->set_SAPI_UseNativeAudioObj(0);
    control->set_TTS_Speed(0);
    const char16_t* text = u"This sentence is long enough to be stopped well before its last word is ever heard.";
    const char16_t* next = u"One two three.";
    const std::vector<uint64_t> words = WordOffsets(text, SPF_ASYNC | SPF_IS_XML);
    const std::vector<uint64_t> nextWords = WordOffsets(next, SPF_ASYNC | SPF_IS_XML);
    ASSERT_GT(words.size(), 10u);
    ASSERT_GT(nextWords.size(), 2u);
    for (bool sapi5 : {true, false}) {
        SCOPED_TRACE(sapi5 ? "SAPI 5" : "SAPI 4");
        Events().Clear();
        CSpeechTTS4 mode;
        CTTSStream* stream = nullptr;
        auto speak = [&](const char16_t* t) {
            if (sapi5) {
                LONG result = 0;
                ASSERT_EQ(outgoing->Speak(t, &result), S_OK);
                EXPECT_EQ(result, -1);
            } else {
                ASSERT_EQ(mode.Speak(t, 0), S_OK);
            }
        };
        if (sapi5) {
            speak(text);
            stream = static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream();
        } else {
            stream = InitModeOnAStream(mode);
            ASSERT_NE(stream, nullptr);
            speak(text);
        }
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !States(outgoing).empty(); }));
        // Half a second heard first, so that the stop falls within the text.
        ASSERT_TRUE(PumpUntil([&] { return stream->GetHeardOffset() >= 8000; }, 5000));
        const uint64_t heardAtTheStop = stream->GetHeardOffset();
        if (sapi5) {
            VARIANT_BOOL_T done = 0;
            ASSERT_EQ(outgoing->SpeakStop(1, &done), S_OK);
            EXPECT_NE(done, 0);
        } else {
            ASSERT_EQ(mode.StopSpeak(1), S_OK);
        }
        ASSERT_TRUE(WaitCompletions(outgoing, 1));
        const uint64_t endedAt = stream->GetLastReadOffset();
        EXPECT_GE(endedAt, heardAtTheStop);
        EXPECT_TRUE(AtAWord(words, endedAt)) << "ended at byte " << endedAt << " of " << words.back();
        // Nothing more of the stopped text is read, and its end is told once.
        EXPECT_FALSE(PumpUntil([&] { return States(outgoing).size() > 2; }, 500));
        EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
        EXPECT_EQ(stream->GetLastReadOffset(), endedAt);
        EXPECT_FALSE(stream->IsStoppingAtNextWord());
        // The next text plays whole, from its own start to its own end.
        if (sapi5) PumpUntil([&] { return !outgoing->GetTTSEngine()->IsSpeaking(); }, 2000);
        const uint64_t nextFrom = stream->GetWrittenOffset();
        speak(next);
        ASSERT_TRUE(WaitCompletions(outgoing, 2));
        EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2, 1, 2}));
        // Every byte the voice wrote of it was read, and that is the whole text (its last silence varies by
        // some milliseconds from one synthesis to the next: 40 ms here).
        EXPECT_EQ(stream->GetLastReadOffset(), stream->GetWrittenOffset());
        const double nextLength = static_cast<double>(stream->GetWrittenOffset() - nextFrom);
        EXPECT_NEAR(nextLength, static_cast<double>(nextWords.back()), 640.0);
        mode.Close();
    }
}

using speechtest::FarEnd;

// Through the call's stream, a pause and a graceful stop end the far end's sound at the next word boundary
// after what it has heard, not after what the stream's player had read (its device holds up to a second of
// audio): measured in the far end's audio against the device's place at the call, with the call made 50 ms
// before a word begins. The pause holds the text (no end) and goes on from there after the resume; the stop
// ends it once. Judged in audio frames, not by the clock: a call that comes late (a loaded machine) is
// judged against the boundary after where the device was once the call returned.
TEST_F(CallSpeechTest, StreamPauseAndStopEndTheFarEndsSoundAtTheWordItHears) {
    Connect();
    control->set_SAPI_UseNativeAudioObj(0);
    control->set_TTS_Speed(0);
    CLine* callee = LineOfNumber("1002");
    ASSERT_NE(callee, nullptr);
    LONG calleeId = 0;
    ASSERT_EQ(callee->get_PermanentLineID(&calleeId), S_OK);
    FarEnd farEnd(static_cast<DWORD>(calleeId));
    const char16_t* text = u"This sentence is long enough to be paused well before its last word is ever heard.";
    const std::vector<uint64_t> words = WordOffsets(text, SPF_ASYNC | SPF_IS_XML);
    ASSERT_GT(words.size(), 10u);
    // The first word that begins after a second of speech.
    size_t k = 0;
    while (k < words.size() && words[k] < 16000) ++k;
    ASSERT_LT(k + 2, words.size());
    constexpr size_t kBoundMs = 300;
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "SpeakStop(1)" : "SpeakPause");
        LONG result = 0;
        CTTSStream* stream = nullptr;
        if (outgoing->GetTTSEngine()) {
            stream = static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream();
            ASSERT_TRUE(PumpUntil([&] { return !stream->HasPlayer(); }));
        }
        const uint64_t textStart = stream ? stream->GetWrittenOffset() : 0;
        Events().Clear();
        farEnd.Clear();
        ASSERT_EQ(outgoing->Speak(text, &result), S_OK);
        stream = static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream();
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return stream->GetPlayer() != nullptr; }));
        CSoundOut* player = stream->GetPlayer();
        auto played = [&]() -> uint64_t {
            MMTIME position{};
            position.wType = TIME_BYTES;
            if (waveOutGetPosition(player->GetDeviceHandle(), &position, sizeof(position)) != MMSYSERR_NOERROR) return 0;
            return position.u.cb;
        };
        // 50 ms (800 bytes) before word k begins.
        ASSERT_TRUE(PumpUntil([&] { return played() + 800 >= words[k]; }, 5000));
        const uint64_t before = played();
        VARIANT_BOOL_T done = 0;
        if (stop) {
            ASSERT_EQ(outgoing->SpeakStop(1, &done), S_OK);
        } else {
            ASSERT_EQ(outgoing->SpeakPause(&done), S_OK);
        }
        EXPECT_NE(done, 0);
        const uint64_t after = stream->GetHeardOffset() - textStart;
        if (stop) {
            ASSERT_TRUE(WaitCompletions(outgoing, 1));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return stream->IsHeld(); }, 5000));
            // Held: the far end hears the player's silence meanwhile, a third of a second of it.
            const size_t heldFrom = farEnd.Frames();
            ASSERT_TRUE(PumpUntil([&] { return farEnd.Frames() >= heldFrom + 2667; }, 5000));
        }
        // Where the speech ended: a word boundary of the text, the first one after the listener's place.
        const uint64_t endedAt = stream->GetLastReadOffset() - textStart;
        EXPECT_TRUE(AtAWord(words, endedAt)) << "ended at byte " << endedAt << " of " << words.back();
        const uint64_t firstAfterBefore = *std::lower_bound(words.begin(), words.end(), before);
        const uint64_t firstAfterAfter = *std::lower_bound(words.begin(), words.end(), std::max(before, after));
        EXPECT_GE(endedAt + 64, firstAfterBefore);
        EXPECT_LE(endedAt, firstAfterAfter + 64);
        // The far end's sound ends there: at most the 40 ms a device passes on ahead of its clock more (the
        // sound of a word's start is quiet for some milliseconds), and within the bound of the call.
        const size_t soundEnd = farEnd.SoundEnd();
        const double lateMs = (static_cast<double>(soundEnd) * 2 - static_cast<double>(before)) / 16.0;
        std::printf("[ measure  ] %s: the far end's sound ended %.0f ms after the device's place at the call\n",
                    stop ? "stop" : "pause", lateMs);
        EXPECT_LE(soundEnd * 2, endedAt + 40 * 16);
        if (firstAfterAfter == words[k]) {
            EXPECT_LE(lateMs, static_cast<double>(kBoundMs));
        }
        if (stop) {
            EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
        } else {
            EXPECT_EQ(States(outgoing), (std::vector<LONG>{1}));
            ASSERT_EQ(outgoing->SpeakResume(&done), S_OK);
            ASSERT_TRUE(WaitCompletions(outgoing, 1));
            EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
            // Every word after the held one was heard: the voice's whole text went through the player.
            EXPECT_EQ(stream->GetLastReadOffset(), stream->GetWrittenOffset());
        }
        PumpUntil([&] { return !outgoing->GetTTSEngine()->IsSpeaking(); }, 2000);
    }
}

TEST_F(CallSpeechTest, InvalidTextsAndLongTextLogging) {
    Connect();
    LONG result = 7;
    EXPECT_EQ(outgoing->Speak(u"", &result), E_INVALIDARG);
    EXPECT_EQ(outgoing->Speak(nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(outgoing->Speak(u"x", nullptr), E_INVALIDARG);
    std::u16string text(150, u'a');
    for (size_t i = 5; i < text.size(); i += 6) text[i] = u' ';
    ASSERT_EQ(outgoing->Speak(text.c_str(), &result), S_OK);
    std::string logged = "Speak() text='" + std::string(Utf16ToUtf8(text.substr(0, 100))) + "...'";
    EXPECT_TRUE(LogHas(logged));
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(outgoing->SpeakStop(0, &done), S_OK);
    EXPECT_TRUE(WaitCompletions(outgoing, 1));
}

TEST_P(CallSpeechModeTest, BookmarkWhenTextIsXml) {
    Connect();
    // A bookmark comes between the start and the end of its text, also where the stream's player starts
    // a text this short only once its synthesis has ended.
    const std::vector<LONG> withBookmark{1, 4, 2};
    struct Row {
        VARIANT_BOOL_T xml;
        std::vector<LONG> states;
    } rows[] = {{-1, withBookmark}, {0, {1, 2}}};
    size_t done = 0;
    for (const auto& row : rows) {
        Events().Clear();
        outgoing->set_TextIsXML(row.xml);
        LONG result = 0;
        ASSERT_EQ(outgoing->Speak(u"Hello <bookmark mark=\"b\"/> there.", &result), S_OK);
        ASSERT_TRUE(WaitCompletions(outgoing, 1)) << row.xml;
        std::vector<LONG> states = States(outgoing);
        EXPECT_EQ(states, row.states) << row.xml;
        ++done;
    }
    EXPECT_EQ(done, 2u);
}

// What the listener had heard of the call's speech when each bookmark reached the host: the bytes the
// call's wave/out device had played (the voice's own audio object, or the stream's player: not what the
// player had read, which its device holds for up to a second before it is heard), counted from the probe's
// start.
class HeardProbe {
public:
    static HeardProbe& Instance() {
        static HeardProbe probe;
        return probe;
    }
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
        if (number == EVT_OnSpeakState && a == 4) Instance().Take();
        linetest::LineEventLog::Callback(number, object, a, b);
    }
    void Start(CTTSStream* stream, DWORD device) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stream = stream;
        m_device = device;
        m_base = Heard();
        m_atBookmarks.clear();
    }
    std::vector<uint64_t> AtBookmarks() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_atBookmarks;
    }

private:
    // What the call's wave/out device had played: the voice's own audio object, or the stream's player.
    uint64_t Heard() { return vwave::GetCounters(m_device, false).bytes; }
    void Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_atBookmarks.push_back(Heard() - m_base);
    }
    std::mutex m_lock;
    CTTSStream* m_stream = nullptr;
    DWORD m_device = 0;
    uint64_t m_base = 0;
    std::vector<uint64_t> m_atBookmarks;
};

// A bookmark after a long sentence is reported once the listener has heard the audio before it, not as
// the voice synthesises it (ahead of what is heard by what the device or the stream holds): judged by what
// the device had played or the stream's player had read when the host got the bookmark, against where the
// voice places the bookmark in its audio. The bookmarks keep their order between the start and the end.
TEST_P(CallSpeechModeTest, ABookmarkIsReportedOnceTheAudioBeforeItIsHeard) {
    Connect();
    control->SetCallBack(&HeardProbe::Callback);
    control->set_TTS_Speed(0);
    outgoing->set_TextIsXML(-1);
    const char16_t* text = u"This sentence is long enough to be heard for some seconds before the bookmark, <bookmark "
                           u"mark=\"a\"/> and then. <bookmark mark=\"b\"/> A few more words.";
    // Where the voice places the bookmarks in what it writes for the text.
    const std::vector<uint64_t> places = BookmarkOffsets(text);
    ASSERT_EQ(places.size(), 2u);
    EXPECT_GT(places[0], 48000u);  // three seconds of the sentence come first
    // A first text makes the engine (and its stream); the probe counts from its end.
    LONG result = 0;
    ASSERT_EQ(outgoing->Speak(u"Hello.", &result), S_OK);
    ASSERT_TRUE(WaitCompletions(outgoing, 1));
    CTTSStream* stream = StreamMode() ? static_cast<CSpeechTTS*>(outgoing->GetTTSEngine())->GetStream() : nullptr;
    if (StreamMode()) {
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !stream->HasPlayer(); }));
        ASSERT_EQ(stream->GetLastReadOffset(), stream->GetWrittenOffset());
    }
    HeardProbe::Instance().Start(stream, static_cast<DWORD>(outgoing->GetWaveOutDeviceID()));
    Events().Clear();
    ASSERT_EQ(outgoing->Speak(text, &result), S_OK);
    ASSERT_TRUE(WaitCompletions(outgoing, 1));
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 4, 4, 2}));
    const std::vector<uint64_t> heard = HeardProbe::Instance().AtBookmarks();
    ASSERT_EQ(heard.size(), places.size());
    // A place varies by some milliseconds from one synthesis to the next (40 ms here); a bookmark reported
    // as synthesised comes before a quarter second or more of what precedes it is heard.
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_GE(heard[i] + 640, places[i]) << "bookmark " << i << " heard at byte " << heard[i] << " of " << places[i];
}

TEST_P(CallSpeechModeTest, StopSpeakAtOnce) {
    Connect();
    StopLongText(outgoing, 0);
}

// The voice reports its word boundaries as it synthesises, ahead of playback; the paused voice reports
// the boundary it holds the listener at, so a graceful stop ends also after the last word was reported.
TEST_P(CallSpeechModeTest, StopSpeakAtTheNextWord) {
    Connect();
    StopLongText(outgoing, 1);
}

// While the line's voice speaks on the call (through its own audio object, so no player runs), a
// recording and a memory clip wait for the end of the text, as a playback does.
TEST_F(CallSpeechTest, MediaRequestsWaitWhileTheVoiceSpeaks) {
    Connect();
    CEnumMemoryBuffers clips;
    std::vector<uint8_t> image = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                  1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                                  'd', 'a', 't', 'a', 0xA0, 0x0F, 0, 0};
    image.resize(image.size() + 4000, 0);  // 250 ms of silence
    const uint32_t riff = static_cast<uint32_t>(image.size() - 8);
    for (int i = 0; i < 4; ++i) image[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    ASSERT_EQ(clips.AddNewFromMemory("quiet", image.data(), static_cast<DWORD>(image.size())), S_OK);
    LONG result = 0;
    ASSERT_EQ(outgoing->Speak(u"This sentence is long enough to be spoken while the others wait.", &result), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return outgoing->IsSpeakingNow(); }));
    ASSERT_EQ(outgoing->GetPlayer(), nullptr);
    VARIANT_BOOL_T started = -1;
    ASSERT_EQ(outgoing->Record("MONITOR:DTMF", &started), S_OK);
    EXPECT_FALSE(started);
    started = -1;
    ASSERT_EQ(outgoing->PlayMemoryBuffer(clips.Item(0), &started), S_OK);
    EXPECT_FALSE(started);
    EXPECT_EQ(outgoing->GetJobCount(), 2u);
    // The end of the text starts the oldest waiting job.
    VARIANT_BOOL_T stopped = 0;
    ASSERT_EQ(outgoing->SpeakStop(0, &stopped), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return outgoing->GetRecorder() != nullptr; }, 5000));
    EXPECT_EQ(outgoing->GetJobCount(), 1u);
    outgoing->StopPlayBack();  // discards the clip
    outgoing->StopRecord();
    ASSERT_TRUE(PumpUntil([&] { return outgoing->GetRecorder() == nullptr; }));
    EXPECT_EQ(outgoing->GetJobCount(), 0u);
}

// TTS_Speed and TTS_Volume outside the engines' ranges reach the engine clamped (never refused, which
// kept the previous text's value), and the log says so.
TEST_F(CallSpeechTest, SpeedAndVolumeOutOfRangeAreClamped) {
    Connect();
    struct Row {
        LONG speed, volume;
        LONG rate, level;  // what the engine then has
        const char* logged;
    } rows[] = {
        {20, 0, 10, 0, "TTS_Speed=20 is out of range (-10 to 10), 10 is used."},
        {-20, 150, -10, 100, "TTS_Volume=150 is out of range (0 to 100), 100 is used."},
        {3, -1, 3, 100, "TTS_Volume=65535 is out of range (0 to 100), 100 is used."},
        {-1, 100, -1, 100, nullptr},
    };
    size_t spoken = 0;
    for (const auto& row : rows) {
        control->set_TTS_Speed(row.speed);
        control->set_TTS_Volume(row.volume);
        LONG result = 0;
        ASSERT_EQ(outgoing->Speak(u"one", &result), S_OK);
        CBaseTTS* engine = outgoing->GetTTSEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->GetRate(), row.rate) << row.speed;
        EXPECT_EQ(engine->GetVolume(), row.level) << row.volume;
        if (row.logged) {
            EXPECT_TRUE(LogHas(row.logged)) << row.logged;
        }
        VARIANT_BOOL_T done = 0;
        EXPECT_EQ(outgoing->SpeakStop(0, &done), S_OK);
        ASSERT_TRUE(WaitCompletions(outgoing, ++spoken));  // the next text is spoken at once, not queued
    }
    EXPECT_EQ(LogCount("is out of range"), 4u);
}

// An engine whose Init fails reports why (OnError with the engine's error text) although the line never
// caches it; Speak then says it did not speak.
TEST_F(CallSpeechTest, EngineInitFailureIsReported) {
    Connect();
    control->set_TTS_UseSAPI5(0);
    control->set_TTS_Engine("{00000000-0000-0000-0000-000000000001}");
    LONG result = 7;
    ASSERT_EQ(outgoing->Speak(u"hello", &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(outgoing->GetLine()->GetCachedTTS(), nullptr);
    bool reported = false;
    for (const auto& e : Events().Of(EVT_OnError, nullptr))
        reported = reported || e.text.find("Failed in initialize the TTS engine.") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(LogHas("Failed in initialize the TTS engine."));
}

TEST_F(CallSpeechTest, DropStopsTheSpeakingAtOnce) {
    Connect();
    LONG result = 0;
    const DWORD start = GetTickCount();
    ASSERT_EQ(outgoing->Speak(u"This sentence is long enough to be cut off by the end of the call.", &result), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !States(outgoing).empty(); }));
    CBaseTTS* engine = outgoing->GetLine()->GetCachedTTS();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->IsSpeaking());
    ASSERT_EQ(outgoing->Drop(), S_OK);
    EXPECT_TRUE(LogHas("Drop the call"));
    // The line's engine stays cached for the line's next call: it is quiet well before the text's end.
    ASSERT_TRUE(PumpUntil([&] { return !engine->IsSpeaking(); }, 5000));
    EXPECT_LT(GetTickCount() - start, 2500u);  // the whole text takes about four seconds
}

// The line lends its engine again while nothing that shaped it changed: the API generation, the engine
// setting, the wave/out device and the format each make a new one (each new engine logs its selection).
TEST_F(CallSpeechTest, EngineCacheReusedAndRebuiltWhenTheEngineChanges) {
    Connect();
    CLine* line = outgoing->GetLine();
    ASSERT_EQ(GetSAPI5Voices(), 0);
    auto voices = SAPI5VoiceList();
    ASSERT_GT(voices.size(), 1u);
    CWaveFormat* format = nullptr;
    ASSERT_EQ(line->get_PlaybackFormat(&format), S_OK);
    ASSERT_NE(format, nullptr);
    const LONG ownDevice = outgoing->GetWaveOutDeviceID();
    const LONG otherDevice = incoming->GetWaveOutDeviceID();
    ASSERT_NE(ownDevice, otherDevice);
    auto built = [&] { return LogCount("Select the SAPI 5.1 TTS engine(") + LogCount("Select the SAPI 4.0 TTS engine("); };
    ASSERT_EQ(outgoing->InitTTS(), 0);
    ASSERT_EQ(built(), 1u);

    enum Change { kNothing, kEngine, kDevice, kFormat, kSapi4, kSapi5 };
    struct Row {
        Change change;
        bool rebuilt;
        bool sapi5;  // the generation of the line's engine afterwards
    } rows[] = {
        {kNothing, false, true}, {kEngine, true, true}, {kNothing, false, true}, {kDevice, true, true},
        {kNothing, false, true}, {kFormat, true, true}, {kNothing, false, true}, {kSapi4, true, false},
        {kNothing, false, false}, {kDevice, true, false}, {kFormat, true, false}, {kSapi5, true, true},
    };
    bool other = false;
    bool wide = false;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        switch (row.change) {
            case kNothing: break;
            case kEngine: control->set_TTS_Engine(voices[1].TokenId.c_str()); break;
            case kDevice:
                other = !other;
                outgoing->set_WaveOutDeviceID(other ? otherDevice : ownDevice);
                break;
            case kFormat:
                wide = !wide;
                format->set_FormatIndex(wide ? PCM_11KHz_16BITS_MONO : PCM_8KHz_16BITS_MONO);
                break;
            case kSapi4:
                control->set_TTS_UseSAPI5(0);
                control->set_TTS_Engine("");
                break;
            case kSapi5: control->set_TTS_UseSAPI5(1); break;
        }
        const size_t before = built();
        CBaseTTS* previous = line->GetCachedTTS();
        ASSERT_EQ(outgoing->InitTTS(), 0) << i;
        CBaseTTS* cached = line->GetCachedTTS();
        ASSERT_NE(cached, nullptr) << i;
        EXPECT_EQ(built() - before, row.rebuilt ? 1u : 0u) << i;
        if (!row.rebuilt) {
            EXPECT_EQ(cached, previous) << i;
        }
        EXPECT_EQ(cached->IsSAPI5(), row.sapi5) << i;
        EXPECT_EQ(outgoing->GetTTSEngine(), cached) << i;
    }
    EXPECT_TRUE(LogHas("Select the SAPI 5.1 TTS engine(" + voices[1].Name + ")"));
    format->Release();
    outgoing->set_WaveOutDeviceID(CCall::kWaveDeviceAutomatic);
    // A token identifier that differs in letter case only is not found.
    std::string upper = voices[1].TokenId;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    control->set_TTS_Engine(upper.c_str());
    EXPECT_EQ(outgoing->InitTTS(), -1);
    EXPECT_TRUE(LogHas("Error, TTS Engine '" + upper + "' is not available."));
}

TEST_F(CallSpeechTest, SapiFourEngineSpeaksThroughItsMode) {
    Connect();
    control->set_TTS_UseSAPI5(0);
    LONG result = 0;
    ASSERT_EQ(outgoing->Speak(u"Hello from the older engine.", &result), S_OK);
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(WaitCompletions(outgoing, 1));
    EXPECT_EQ(States(outgoing), (std::vector<LONG>{1, 2}));
    EXPECT_TRUE(LogHas("Select the default SAPI 4.0 TTS engine("));
    // A text that is no GUID: string 173 and no engine.
    control->set_TTS_Engine("not a guid");
    EXPECT_LT(outgoing->InitTTS(), 0);
    EXPECT_TRUE(LogHas("Property VesmorCt.TTS_Engine is invaild (not GUID String)."));
}

TEST(SapiFourUnits, VolumeAndRateConversions) {
    struct Row {
        LONG volume;
        DWORD level;
        LONG readBack;
    } volumes[] = {{150, 0xFFFFFFFF, 100}, {50, 0x7FFF7FFF, 49}, {0, 0, 0}, {100, 0xFFFFFFFF, 100}};
    for (const auto& r : volumes) {
        EXPECT_EQ(CSpeechTTS4::VolumeToSapi4(r.volume), r.level) << r.volume;
        EXPECT_EQ(CSpeechTTS4::VolumeFromSapi4(r.level), r.readBack) << r.volume;
    }
    struct RateRow {
        LONG rate;
        DWORD speed;
    } rates[] = {{-10, 0}, {-1, 180}, {0, 200}, {10, 400}};
    for (const auto& r : rates) {
        EXPECT_EQ(CSpeechTTS4::RateToSapi4(r.rate), r.speed) << r.rate;
        EXPECT_EQ(CSpeechTTS4::RateFromSapi4(r.speed), r.rate) << r.rate;
    }
    // Without a mode: the setters refuse, the getters give their floor values, a graceful stop is 0.
    CSpeechTTS4 engine;
    EXPECT_EQ(engine.SetVolume(50), E_NOINTERFACE);
    EXPECT_EQ(engine.GetVolume(), 0);
    EXPECT_EQ(engine.GetRate(), -10);
    EXPECT_EQ(engine.StopSpeak(1), 0);
    CSpeechTTS five;
    EXPECT_EQ(five.GetVolume(), -1);
    EXPECT_EQ(five.GetRate(), -1);
}

}  // namespace
