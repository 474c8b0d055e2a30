// Speech on a line in AT-command mode (the simulated voice modem's line of the virtual telephony
// service): both engine generations speak through the modem's own player, not a wave/out device, and
// the stream reports the start and end of speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/LineFixture.h"
#include "engine/V253Line.h"
#include "modem/AtCmdCall.h"
#include "media/SoundOut.h"
#include "media/SoundModem.h"
#include "platform/audio/wave.h"
#include "platform/telephony/vt_modem.h"
#include "platform/speech/sapi.h"
#include "speech/CaptureStream.h"
#include "speech/FarEnd.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechReco.h"
#include "speech/SpeechStream.h"
#include "speech/SpeechTTS.h"
#include "speech/RatesJudged.h"

namespace {

using linetest::PumpFor;

using speechtest::kRatesJudged;

class ATSpeechTest : public ::testing::Test, public linetest::LineFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        // The service's own modem line: the fifth, on its port; a second modem line on that port is refused.
        modemLine_ = 5;
        sim_ = vtmodem::ModemOfLine(modemLine_);
        ASSERT_TRUE(sim_);
        ASSERT_EQ(sim_->PortName(), vtmodem::kDefaultModemPort);
        EXPECT_EQ(0u, vtmodem::AddSimulatedModemLine({vtmodem::kDefaultModemPort, "", "Vesmor Simulated Voice Modem"}));
        vtapi::Timing timing;
        timing.ringIntervalMs = 150;
        vtapi::SetTiming(timing);
        Events().Clear();
        control = new CVesmor();
        control->SetCallBack(&linetest::LineEventLog::Callback);
        logPath = dir.File("speech.log");
        control->set_LogFile(logPath.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, control->Initialize(&started));
        for (CLine* l : Lines())
            if (l->GetName().find("Simulated Voice Modem") != std::string::npos) at_ = l;
        ASSERT_TRUE(at_);
    }
    void TearDown() override {
        if (caller_) CLine::ReleaseCall(caller_);
        PumpFor(20);
        control->Uninitialize();
        control->Destroy();
        control = nullptr;
        // The close of the AT line switched the modem off.
        EXPECT_FALSE(sim_->IsRunning());
        sim_.reset();
        EXPECT_TRUE(vtapi::Reset());
    }
    // The AT line answers a call from line 1.
    CAtCmdCall* Connect() {
        EXPECT_EQ(S_OK, at_->set_ATCommandMode(-1));
        VARIANT_BOOL_T opened = 0;
        EXPECT_EQ(S_OK, at_->Open(&opened));
        EXPECT_TRUE(PumpUntil([&] { return at_->GetATCall() && at_->GetATCall()->GetState() == MODEM_STATE_IDLE; }, 5000));
        CAtCmdCall* call = at_->GetATCall();
        if (!call) return nullptr;
        CLine* line1 = OpenLine(0);
        EXPECT_EQ(S_OK, line1->MakeCall(vtapi::LineNumber(modemLine_).c_str(), &caller_));
        EXPECT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, call).empty(); }, 5000));
        VARIANT_BOOL_T answered = 0;
        EXPECT_EQ(S_OK, call->Answer(&answered));
        EXPECT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000));
        return call;
    }
    std::vector<LONG> States(const void* call) {
        std::vector<LONG> out;
        for (const auto& e : Events().Of(EVT_OnSpeakState, call)) out.push_back(static_cast<LONG>(e.a));
        return out;
    }

    // The voice streams the modem has received to their end.
    size_t StreamsEnded() {
        auto t = sim_->Transcript();
        return static_cast<size_t>(std::count(t.begin(), t.end(), std::string("> DLE ETX")));
    }

    DWORD modemLine_ = 0;
    std::shared_ptr<vtmodem::SimulatedModem> sim_;
    CLine* at_ = nullptr;
    CCall* caller_ = nullptr;
};

TEST_F(ATSpeechTest, BothEnginesSpeakThroughTheModem) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    CCall* speaker = call;
    struct Row {
        VARIANT_BOOL_T sapi5;
        const char* selected;
    } rows[] = {{-1, "Select the default SAPI 5.1 TTS engine("}, {0, "Select the default SAPI 4.0 TTS engine("}};
    for (const auto& row : rows) {
        Events().Clear();
        const size_t ended = StreamsEnded();
        control->set_TTS_UseSAPI5(row.sapi5);
        LONG result = 0;
        ASSERT_EQ(speaker->Speak(u"Hello from the modem line.", &result), S_OK) << row.sapi5;
        EXPECT_EQ(result, -1) << row.sapi5;
        ASSERT_TRUE(PumpUntil([&] { return States(speaker).size() >= 2; }, 10000)) << row.sapi5;
        EXPECT_EQ(States(speaker), (std::vector<LONG>{1, 2})) << row.sapi5;
        EXPECT_TRUE(LogHas(row.selected)) << row.sapi5;
        // The modem received the voice (about a second of it, not silence) as its transmitted stream,
        // once the player has ended it.
        EXPECT_TRUE(PumpUntil([&] { return StreamsEnded() > ended; }, 3000)) << row.sapi5;
        const std::vector<int16_t> pcm = sim_->PlayedAudio();
        double energy = 0;
        for (int16_t s : pcm) energy += static_cast<double>(s) * s;
        const double rms = pcm.empty() ? 0 : std::sqrt(energy / static_cast<double>(pcm.size()));
        EXPECT_GT(pcm.size(), 4000u) << row.sapi5;
        EXPECT_GT(rms, 300.0) << row.sapi5;
        auto t = sim_->Transcript();
        EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "> at+vtx")) << row.sapi5;
        // Nothing reached the modem between a stream's end and the modem's answer to it.
        for (const std::string& line : t) EXPECT_EQ(std::string::npos, line.find("[fault")) << line;
        // The generation alone replaces the line's engine.
        CLine* line = speaker->GetLine();
        ASSERT_NE(line->GetCachedTTS(), nullptr);
        EXPECT_EQ(line->GetCachedTTS()->IsSAPI5(), row.sapi5 != 0) << row.sapi5;
    }
}

using speechtest::FarEnd;
using speechtest::BookmarkOffsets;
using speechtest::WordOffsets;

// On the modem line a pause and a graceful stop end the far end's sound at the next word boundary it
// hears, not after what the modem's player had read (which the port and the modem still hold), and a
// pause goes on from there after the resume. Judged in the far end's audio alone: frame i of it is byte
// 2i of the voice's text, until a cut; a cut that drops or repeats what the far end heard moves where its
// sound ends away from the word boundary. The call is made 50 ms of the far end's audio before a word
// begins; a call that comes late (a loaded machine) is judged against the boundary after where the far
// end was once it returned.
TEST_F(ATSpeechTest, PauseAndStopEndTheFarEndsSoundAtTheWordItHears) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    control->set_TTS_UseSAPI5(-1);
    control->set_TTS_Speed(0);
    LONG callerId = 0;
    ASSERT_EQ(S_OK, Line(0)->get_PermanentLineID(&callerId));
    FarEnd farEnd(static_cast<DWORD>(callerId));
    const char16_t* text = u"This sentence is long enough to be paused well before its last word is ever heard.";
    const std::vector<uint64_t> words = WordOffsets(text);
    ASSERT_GT(words.size(), 10u);
    // The first word that begins after a second of speech.
    size_t k = 0;
    while (k < words.size() && words[k] < 16000) ++k;
    ASSERT_LT(k + 2, words.size());
    auto nextWord = [&](uint64_t offset) { return *std::lower_bound(words.begin(), words.end(), offset); };
    constexpr size_t kBoundFrames = 2400;  // 300 ms
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "SpeakStop(1)" : "SpeakPause");
        uint64_t textStart = 0;
        if (auto* tts = dynamic_cast<CSpeechTTS*>(call->GetTTSEngine())) textStart = tts->GetStream()->GetWrittenOffset();
        Events().Clear();
        farEnd.Clear();
        const size_t ended = StreamsEnded();
        LONG result = 0;
        ASSERT_EQ(call->Speak(text, &result), S_OK);
        auto* tts = dynamic_cast<CSpeechTTS*>(call->GetTTSEngine());
        ASSERT_NE(tts, nullptr);
        CTTSStream* stream = tts->GetStream();
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return stream->GetPlayer() != nullptr; }, 5000));
        ASSERT_EQ(stream->GetPlayer()->GetWaveFormat()->nAvgBytesPerSec, 16000u);
        // 50 ms (400 frames) before word k begins, as the far end hears it.
        ASSERT_TRUE(PumpUntil([&] { return farEnd.Frames() * 2 + 800 >= words[k]; }, 8000));
        const size_t atCall = farEnd.Frames();
        VARIANT_BOOL_T done = 0;
        if (stop) {
            ASSERT_EQ(call->SpeakStop(1, &done), S_OK);
        } else {
            ASSERT_EQ(call->SpeakPause(&done), S_OK);
        }
        EXPECT_NE(done, 0);
        const size_t afterCall = farEnd.Frames();
        if (stop) {
            ASSERT_TRUE(PumpUntil([&] { return States(call).size() >= 2; }, 8000));
            // The modem has played out what it was given.
            ASSERT_TRUE(PumpUntil([&] { return StreamsEnded() > ended && sim_->Transcript().back() == "< OK"; }, 5000));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return stream->IsHeld(); }, 5000));
            // Held: the far end hears the player's silence meanwhile, a third of a second of it.
            const size_t heldFrom = farEnd.Frames();
            ASSERT_TRUE(PumpUntil([&] { return farEnd.Frames() >= heldFrom + 2667; }, 5000));
        }
        // The speech ended at the word boundary after where the far end was at the call.
        const uint64_t first = nextWord(static_cast<uint64_t>(atCall) * 2);
        const uint64_t last = nextWord(static_cast<uint64_t>(afterCall) * 2);
        const uint64_t endedAt = stream->GetLastReadOffset() - textStart;
        EXPECT_GE(endedAt + 64, first) << "ended at byte " << endedAt << " of " << words.back();
        EXPECT_LE(endedAt, last + 64) << "ended at byte " << endedAt << " of " << words.back();
        // And so did the far end's sound: nothing it had not heard was lost at the cut (a word's start is
        // quiet for some milliseconds: 40 ms), and what it heard twice is at most what a device passes on
        // ahead of its clock (40 ms) and what the modem played while the cut reached it.
        const uint64_t soundEnd = static_cast<uint64_t>(farEnd.SoundEnd()) * 2;
        std::printf("[ measure  ] %s on the modem line: the far end's sound ended %.0f ms after the call, %.0f ms "
                    "after the word boundary\n",
                    stop ? "stop" : "pause", (static_cast<double>(soundEnd) / 2 - static_cast<double>(atCall)) / 8.0,
                    (static_cast<double>(soundEnd) - static_cast<double>(endedAt)) / 16.0);
        EXPECT_GE(soundEnd + 640, first) << "the far end heard " << soundEnd << " of " << words.back();
        EXPECT_LE(soundEnd, last + 1600) << "the far end heard " << soundEnd << " of " << words.back();
        if (first == words[k]) {
            EXPECT_LE(soundEnd / 2, atCall + kBoundFrames);
        }
        if (stop) {
            EXPECT_EQ(States(call), (std::vector<LONG>{1, 2}));
        } else {
            EXPECT_EQ(States(call), (std::vector<LONG>{1}));
            ASSERT_EQ(call->SpeakResume(&done), S_OK);
            ASSERT_TRUE(PumpUntil([&] { return States(call).size() >= 2; }, 10000));
            EXPECT_EQ(States(call), (std::vector<LONG>{1, 2}));
            // The rest of the text was heard: the voice's whole text went through the players.
            EXPECT_EQ(stream->GetLastReadOffset(), stream->GetWrittenOffset());
        }
        PumpUntil([&] { return !call->GetTTSEngine()->IsSpeaking() && !stream->HasPlayer(); }, 3000);
        ASSERT_TRUE(PumpUntil([&] { return sim_->Transcript().back() == "< OK"; }, 3000));
        // Nothing reached the modem between a stream's end and the modem's answer to it.
        for (const std::string& line : sim_->Transcript()) EXPECT_EQ(std::string::npos, line.find("[fault")) << line;
    }
}

// An immediate stop on the modem line ends the text at once: its end is reported once, the modem's play is
// cut (DLE CAN), and the next text is heard from its start.
TEST_F(ATSpeechTest, AStopAtOnceEndsTheTextAndTheNextOneIsHeard) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    control->set_TTS_UseSAPI5(-1);
    LONG result = 0;
    ASSERT_EQ(call->Speak(u"This sentence is long enough to be stopped well before its last word is heard.", &result),
              S_OK);
    auto* tts = dynamic_cast<CSpeechTTS*>(call->GetTTSEngine());
    ASSERT_NE(tts, nullptr);
    CTTSStream* stream = tts->GetStream();
    ASSERT_TRUE(PumpUntil([&] { return stream->GetPlayer() != nullptr && sim_->Transcript().back() == "< CONNECT"; }, 5000));
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(call->SpeakStop(0, &done), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return States(call).size() >= 2 && !stream->HasPlayer(); }, 5000));
    PumpUntil([&] { return !call->GetTTSEngine()->IsSpeaking(); }, 2000);
    EXPECT_EQ(States(call), (std::vector<LONG>{1, 2}));
    auto t = sim_->Transcript();
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "> DLE CAN"));
    Events().Clear();
    const size_t ended = StreamsEnded();
    ASSERT_EQ(call->Speak(u"Hello again.", &result), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return States(call).size() >= 2; }, 10000));
    EXPECT_EQ(States(call), (std::vector<LONG>{1, 2}));
    ASSERT_TRUE(PumpUntil([&] { return StreamsEnded() > ended; }, 3000));
    EXPECT_EQ(stream->GetLastReadOffset(), stream->GetWrittenOffset());
    EXPECT_GT(sim_->PlayedAudio().size(), 4000u);
}

// What the far end had heard (in bytes of the voice's 8 kHz 16-bit audio) each time the host got a
// bookmark.
class BookmarkProbe {
public:
    static BookmarkProbe& Instance() {
        static BookmarkProbe probe;
        return probe;
    }
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
        if (number == EVT_OnSpeakState && a == 4) Instance().Take();
        linetest::LineEventLog::Callback(number, object, a, b);
    }
    void Start(FarEnd* farEnd) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_farEnd = farEnd;
        m_heard.clear();
    }
    std::vector<uint64_t> Heard() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_heard;
    }

private:
    void Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_farEnd) m_heard.push_back(static_cast<uint64_t>(m_farEnd->Frames()) * 2);
    }
    std::mutex m_lock;
    FarEnd* m_farEnd = nullptr;
    std::vector<uint64_t> m_heard;
};

// On the modem line a bookmark is reported once the far end has heard the audio before it, not once the
// modem's player has read it (ahead of the far end by what the port and the modem hold): judged by the far
// end's audio when the host got the bookmark, against where the voice places the bookmark in its audio.
TEST_F(ATSpeechTest, ABookmarkIsReportedOnceTheFarEndHasHeardTheAudioBeforeIt) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    control->set_TTS_UseSAPI5(-1);
    control->set_TTS_Speed(0);
    call->set_TextIsXML(-1);
    LONG callerId = 0;
    ASSERT_EQ(S_OK, Line(0)->get_PermanentLineID(&callerId));
    FarEnd farEnd(static_cast<DWORD>(callerId));
    const char16_t* text = u"This sentence is long enough to be heard for some seconds before the bookmark, <bookmark "
                           u"mark=\"a\"/> and then. <bookmark mark=\"b\"/> A few more words.";
    const std::vector<uint64_t> places = BookmarkOffsets(text);
    ASSERT_EQ(places.size(), 2u);
    control->SetCallBack(&BookmarkProbe::Callback);
    BookmarkProbe::Instance().Start(&farEnd);
    Events().Clear();
    LONG result = 0;
    ASSERT_EQ(call->Speak(text, &result), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return States(call).size() >= 4; }, 15000));
    control->SetCallBack(&linetest::LineEventLog::Callback);
    const std::vector<uint64_t> heard = BookmarkProbe::Instance().Heard();
    BookmarkProbe::Instance().Start(nullptr);
    EXPECT_EQ(States(call), (std::vector<LONG>{1, 4, 4, 2}));
    ASSERT_EQ(heard.size(), places.size());
    // A place varies by some milliseconds from one synthesis to the next (40 ms here).
    for (size_t i = 0; i < heard.size(); ++i)
        EXPECT_GE(heard[i] + 640, places[i]) << "bookmark " << i << " heard at byte " << heard[i] << " of " << places[i];
}

// A spoken text's player on the modem line reads on after a block the codec keeps whole: the modem codes
// two samples to a byte, so a block of one sample writes nothing to the port and no write completes to
// call the player again. Such blocks come at the start of the play and after an even count of samples
// (a block that ends at a word boundary, the last part of a block the lead divides); the play goes on to
// its last sample and ends.
TEST_F(ATSpeechTest, AStreamsPlayerReadsOnAfterABlockTheCodecKeepsWhole) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    struct Feeder {
        std::vector<DWORD> samples;  // each block's, in order
        std::atomic<size_t> next{0};
        std::atomic<DWORD> given{0};
        std::atomic<int> ends{0};
        static void Fill(CSoundFile*, void* user, CBuffer* block) {
            auto& f = *static_cast<Feeder*>(user);
            if (!block) {
                ++f.ends;
                return;
            }
            block->length = 0;
            const size_t i = f.next.load();
            if (i >= f.samples.size()) return;
            f.next = i + 1;
            const DWORD n = std::min<DWORD>(f.samples[i], block->capacity / 2);
            for (DWORD k = 0; k < n; ++k) {
                const double t = static_cast<double>(f.given.load() + k) / 8000.0;
                const auto v = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265358979 * 440 * t));
                block->data[2 * k] = static_cast<BYTE>(v & 0xFF);
                block->data[2 * k + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
            }
            block->length = 2 * n;
            f.given += n;
        }
    } feeder;
    feeder.samples = {1, 1001, 1, 1500, 1500, 1001};
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const size_t ended = StreamsEnded();
    {
        CSoundOutModem player(call, call, control->GetPipe(), &format);
        player.SetDataCallback(&Feeder::Fill, &feeder);
        player.SetBufferSize(12800);
        player.SetEndOfData(true);
        ASSERT_EQ(0, player.Open(SOUND_MODE_WAVEOUT_BUFFER, "ACCESS:WAVEOUTBUFFER"));
        ASSERT_TRUE(player.Start());
        const bool done = PumpUntil([&] { return StreamsEnded() > ended && sim_->Transcript().back() == "< OK"; }, 8000);
        if (!done) {
            player.Stop();
            PumpUntil([&] { return sim_->Transcript().back() == "< OK"; }, 3000);
        }
        EXPECT_TRUE(done) << "the player read " << feeder.next.load() << " of " << feeder.samples.size() << " blocks";
        EXPECT_GE(feeder.ends.load(), 1);
    }
    EXPECT_EQ(feeder.samples.size(), feeder.next.load());
    EXPECT_EQ(5004u, feeder.given.load());
    EXPECT_EQ(5004u, sim_->PlayedAudio().size());
}

// A SAPI 4 recogniser on the modem line hears the call through the voice modem's recorder, as a SAPI 5
// one does: its stream records through the modem, and a word the caller says is recognised.
// A SAPI 4 phrase ends in a blank.
bool IsYes(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text == "yes";
}

TEST_F(ATSpeechTest, ASapi4RecogniserHearsTheCallThroughTheModem) {
    CAtCmdCall* call = Connect();
    ASSERT_TRUE(call);
    ASSERT_TRUE(caller_);
    control->set_SR_UseSAPI5(0);
    ASSERT_EQ(0, call->InitSR());
    auto* reco = dynamic_cast<CSpeechReco4*>(call->GetRecoEngine());
    ASSERT_NE(nullptr, reco);
    ASSERT_NE(nullptr, reco->GetStream());
    ASSERT_EQ(S_OK, call->set_VoiceCmdList(u"yes|no|operator"));
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(S_OK, call->VoiceCmdStart(3, &done));
    ASSERT_NE(0, done);
    ASSERT_TRUE(PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000));
    ASSERT_TRUE(PumpUntil([&] { return reco->GetStream()->HasRecorder() && call->GetState() == MODEM_STATE_RECORDING; },
                          5000));
    int heard = 0;
    for (int attempt = 0; attempt < 3 && heard == 0; ++attempt) {
        const size_t before = Events().Of(EVT_OnSpeechRecognition, call).size();
        LONG result = 0;
        ASSERT_EQ(S_OK, caller_->Speak(u"yes", &result));
        PumpUntil([&] {
            const auto events = Events().Of(EVT_OnSpeechRecognition, call);
            for (size_t i = before; i < events.size(); ++i)
                if (events[i].a == 38 && IsYes(events[i].text)) return true;
            return false;
        }, 8000);
        const auto events = Events().Of(EVT_OnSpeechRecognition, call);
        for (size_t i = before; i < events.size(); ++i) heard += events[i].a == 38 && IsYes(events[i].text);
        PumpUntil([&] { return !caller_->IsSpeakingNow(); }, 5000);
    }
    std::printf("the SAPI 4 recogniser heard 'yes' on the modem line: %d\n", heard);
    CSRStream::Status status;
    ASSERT_EQ(S_OK, reco->GetStream()->GetStatus(&status));
    EXPECT_GT(status.currentSeekPosition, 0u);  // the recogniser read what the modem recorded
    if (kRatesJudged) {
        EXPECT_GT(heard, 0);
    }
    EXPECT_EQ(S_OK, call->ListenStop(&done));
    EXPECT_TRUE(PumpUntil([&] { return !reco->GetStream()->HasRecorder(); }, 3000));
}

// A voice-mail call on a V.253 modem attached as the README tells: three spoken texts and two prompts
// one after another, a recording, a drop while recording; then a second call dropped while playing.
// After each drop the modem is on-hook, and nothing ever reached it while it was not listening.
class ATSpeechV253 : public v253::LineFixture {
protected:
    std::vector<LONG> SpeechEnds() {
        std::vector<LONG> out;
        for (const auto& e : Events().Of(EVT_OnSpeakState, call))
            if (e.a == 2) out.push_back(2);
        return out;
    }
};

TEST_F(ATSpeechV253, TextsPromptsARecordingAndDropsOnARealModemsLine) {
    StartWith(v253::Timing{});
    AnswerACall();
    CCall* voice = call;
    const std::string prompt = dir.File("prompt.wav");
    v253::WriteTone(prompt, 400, 600);
    LONG result = 0;
    VARIANT_BOOL_T started = 0;
    for (const char16_t* text : {u"Welcome to the voice mail.", u"You have no new messages.", u"Leave a message after the tone."})
        ASSERT_EQ(S_OK, voice->Speak(text, &result));
    ASSERT_EQ(S_OK, voice->PlaybackFile(prompt.c_str(), &started));
    ASSERT_EQ(S_OK, voice->PlaybackFile(prompt.c_str(), &started));
    ASSERT_EQ(S_OK, voice->Record(dir.File("message.wav").c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] { return SpeechEnds().size() == 3 && CountOf(EVT_OnPlayBackComplete) == 2; }, 30000))
        << Transcript();
    ASSERT_TRUE(PumpUntil([&] { return modem->Count("> at+vrx") == 1 && modem->InVoiceMode(); }, 5000)) << Transcript();
    linetest::PumpFor(300);
    ASSERT_EQ(S_OK, voice->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL) && !modem->OffHook(); }, 3000))
        << Transcript();
    EXPECT_EQ(1u, CountOf(EVT_OnRecordComplete));
    // The texts, then the prompts (400 ms each), in the order they were asked for.
    const auto played = modem->Played();
    ASSERT_EQ(5u, played.size()) << Transcript();
    EXPECT_EQ(3200u, played[3].size());
    EXPECT_EQ(3200u, played[4].size());
    for (const auto& stream : played) {
        double energy = 0;
        for (int16_t s : stream) energy += static_cast<double>(s) * s;
        EXPECT_GT(stream.size(), 2000u);
        EXPECT_GT(std::sqrt(energy / static_cast<double>(std::max<size_t>(1, stream.size()))), 300.0);
    }

    Events().Clear();
    AnswerACall("5550001");
    const std::string longer = dir.File("longer.wav");
    v253::WriteTone(longer, 8000, 500);
    ASSERT_EQ(S_OK, voice->PlaybackFile(longer.c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] { return modem->Played().size() == 6 && modem->InVoiceMode(); }, 5000)) << Transcript();
    linetest::PumpFor(300);
    ASSERT_EQ(S_OK, voice->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, LINEDISCONNECTMODE_NORMAL) && !modem->OffHook(); }, 3000))
        << Transcript();
    EXPECT_EQ(1u, CountOf(EVT_OnPlayBackComplete));
    EXPECT_TRUE(modem->Faults().empty()) << Transcript();
}

}  // namespace
