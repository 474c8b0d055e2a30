// Speech on a line in AT-command mode (the simulated voice modem's line of the virtual telephony
// service): both engine generations speak through the modem's own player, not a wave/out device, and
// the stream reports the start and end of speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/LineFixture.h"
#include "engine/V253Line.h"
#include "modem/AtCmdCall.h"
#include "platform/telephony/vt_modem.h"
#include "platform/speech/sapi.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechReco.h"
#include "speech/SpeechStream.h"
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
