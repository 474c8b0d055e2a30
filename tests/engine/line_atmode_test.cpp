// A line in AT-command mode on the simulated voice modem's line of the virtual telephony service: it is
// called by a TAPI line, answers, hears its digits, hangs up, and calls another line.
#include <gtest/gtest.h>

#include "AudioAnalysis.h"
#include "V253Line.h"
#include "LineFixture.h"
#include "modem/AtCmdCall.h"
#include "platform/telephony/vt_modem.h"

namespace {

using linetest::LineFixture;
using linetest::PumpFor;

class ATModeLine : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        // The service's own modem line: the fifth, switched on by the open of its port.
        modemLine_ = 5;
        sim_ = vtmodem::ModemOfLine(modemLine_);
        ASSERT_TRUE(sim_);
        EXPECT_FALSE(sim_->IsRunning());
        vtapi::Timing timing;
        timing.ringIntervalMs = 150;
        vtapi::SetTiming(timing);
        Events().Clear();
        control = new CVesmor();
        control->SetCallBack(&linetest::LineEventLog::Callback);
        logPath = dir.File("line.log");
        control->set_LogFile(logPath.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(S_OK, control->Initialize(&started));
        for (CLine* l : Lines())
            if (l->GetName().find("Simulated Voice Modem") != std::string::npos) at_ = l;
        ASSERT_TRUE(at_);
    }
    void TearDown() override {
        CModemBase::SetResponseTimeoutMs(CModemBase::kResponseTimeoutMs);
        PumpFor(20);
        control->Uninitialize();
        control->Destroy();
        control = nullptr;
        // The close of the AT line switched the modem off: the service has no application left.
        EXPECT_FALSE(sim_->IsRunning());
        sim_.reset();
        EXPECT_TRUE(vtapi::Reset());
    }
    CAtCmdCall* OpenAT() {
        EXPECT_EQ(S_OK, at_->set_ATCommandMode(-1));
        VARIANT_BOOL_T opened = 0;
        EXPECT_EQ(S_OK, at_->Open(&opened));
        EXPECT_NE(0, opened);
        // The initialisation dialogue ends with caller ID switched on.
        EXPECT_TRUE(PumpUntil([&] { return at_->GetATCall() && at_->GetATCall()->GetState() == MODEM_STATE_IDLE; }, 5000));
        return at_->GetATCall();
    }
    // Line 1 calls the modem line and the AT line answers; the caller's call (one reference).
    CCall* ConnectFromLine1(CAtCmdCall* call) {
        CLine* line1 = OpenLine(0);
        CCall* caller = nullptr;
        EXPECT_EQ(S_OK, line1->MakeCall(vtapi::LineNumber(modemLine_).c_str(), &caller));
        EXPECT_TRUE(PumpUntil([&] { return Seen(EVT_OnRing, call, 1); }, 5000));
        // Answered as a host holding the call as any call does: the modem answers.
        VARIANT_BOOL_T answered = 0;
        EXPECT_EQ(S_OK, static_cast<CCall*>(call)->Answer(&answered));
        EXPECT_NE(0, answered);
        EXPECT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000));
        EXPECT_TRUE(PumpUntil([&] { return caller && caller->GetCallState() == LINECALLSTATE_CONNECTED; }, 3000));
        return caller;
    }
    bool Seen(int32_t event, const void* object, uint64_t a) {
        for (const auto& e : Events().Of(event, object))
            if (e.a == a) return true;
        return false;
    }

    DWORD modemLine_ = 0;
    std::shared_ptr<vtmodem::SimulatedModem> sim_;
    CLine* at_ = nullptr;
};

TEST_F(ATModeLine, CalledByATapiLineAnswersHearsDigitsAndHangsUp) {
    CAtCmdCall* call = OpenAT();
    ASSERT_TRUE(call);
    EXPECT_TRUE(LogHas("Opened in ATCommandMode successfully"));
    EXPECT_TRUE(sim_->IsRunning());
    CLine* line1 = OpenLine(0);
    CCall* caller = nullptr;
    ASSERT_EQ(S_OK, line1->MakeCall(vtapi::LineNumber(modemLine_).c_str(), &caller));
    ASSERT_TRUE(caller);
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnRing, call, 2); }, 5000)) << ::testing::PrintToString(sim_->Transcript());
    const std::vector<int32_t> opening = {EVT_OnNewCall, EVT_OnCallStateChange, EVT_OnOffering, EVT_OnRing,
                                          EVT_OnCallerID, EVT_OnRing};
    auto numbers = Events().NumbersOf(call);
    numbers.erase(std::remove(numbers.begin(), numbers.end(), EVT_OnDataATCMDMode), numbers.end());
    EXPECT_EQ(opening, std::vector<int32_t>(numbers.begin(), numbers.begin() + std::min(numbers.size(), opening.size())));
    auto cid = Events().Of(EVT_OnCallerID, call);
    ASSERT_EQ(1u, cid.size());
    EXPECT_EQ("1001", cid[0].text2);

    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(S_OK, call->Answer(&answered));
    EXPECT_NE(0, answered);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000));
    ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_CONNECTED; }, 3000));

    ASSERT_GT(lineGenerateDigitsA(caller->GetHandle(), LINEDIGITMODE_DTMF, "42#", 80), -1);
    ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnDTMF, call).size() == 3; }, 3000));
    std::string digits;
    for (const auto& e : Events().Of(EVT_OnDTMF, call)) {
        digits += static_cast<char>(e.ints[0]);
        EXPECT_EQ(LINEDIGITMODE_DTMF, static_cast<DWORD>(e.ints[1]));
    }
    EXPECT_EQ("42#", digits);

    ASSERT_EQ(S_OK, call->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, call, LINEDISCONNECTMODE_NORMAL); }, 3000));
    ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_DISCONNECTED ||
                                       caller->GetCallState() == LINECALLSTATE_IDLE; }, 3000));
    CLine::ReleaseCall(caller);

    VARIANT_BOOL_T closed = 0;
    ASSERT_EQ(S_OK, at_->Close(&closed));
    EXPECT_FALSE(sim_->IsRunning());
    EXPECT_TRUE(Seen(EVT_OnCallStateChange, call, LINECALLSTATE_IDLE));
    EXPECT_EQ(1u, Events().Of(EVT_OnIdle, call).size());
    PumpFor(50);
    EXPECT_TRUE(Events().Of(EVT_OnEndCall, at_).empty());
    const std::vector<std::string> dialogue = {"> at&f", "< OK", "> ate0v1q0", "< OK"};
    auto t = sim_->Transcript();
    EXPECT_EQ(dialogue, std::vector<std::string>(t.begin(), t.begin() + 4));
    for (const char* line : {"< RING", "< NMBR = 1001", "> at+fclass=8", "> ata", "< DLE /4~", "> ath"})
        EXPECT_NE(t.end(), std::find(t.begin(), t.end(), line)) << line;
}

// Whoever holds the AT call as a plain call (a host's call wrapper does) still reaches the modem: the
// answer, the digits, the dialling check and the hang-up are the AT call's own.
TEST_F(ATModeLine, HeldAsAPlainCallItAnswersSendsDigitsAndHangsUpThroughTheModem) {
    CAtCmdCall* call = OpenAT();
    ASSERT_TRUE(call);
    CCall& plain = *call;
    CLine* line1 = OpenLine(0);
    CCall* caller = nullptr;
    ASSERT_EQ(S_OK, line1->MakeCall(vtapi::LineNumber(modemLine_).c_str(), &caller));
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnRing, call, 1); }, 5000));
    VARIANT_BOOL_T done = 0;
    ASSERT_EQ(S_OK, plain.Answer(&done));
    EXPECT_NE(0, done);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000));
    auto t = sim_->Transcript();
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "> ata"));

    // Only dialable characters reach the modem (a TAPI call would have taken the text as it is).
    EXPECT_EQ(E_INVALIDARG, plain.Dial("12\rATH", &done));
    EXPECT_EQ(0, done);
    EXPECT_EQ(E_INVALIDARG, plain.GenerateDTMF("5\rATH", LINEDIGITMODE_DTMF, &done));
    ASSERT_EQ(S_OK, plain.GenerateDTMF("5", LINEDIGITMODE_DTMF, &done));
    EXPECT_NE(0, done);
    EXPECT_TRUE(LogHas("5"));

    ASSERT_EQ(S_OK, plain.Drop());
    ASSERT_TRUE(PumpUntil([&] {
        auto now = sim_->Transcript();
        return std::find(now.begin(), now.end(), "> ath") != now.end();
    }, 3000));
    ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_DISCONNECTED ||
                                       caller->GetCallState() == LINECALLSTATE_IDLE; }, 3000));
    CLine::ReleaseCall(caller);
}

TEST_F(ATModeLine, DialsATapiLineThatAnswers) {
    CAtCmdCall* call = OpenAT();
    ASSERT_TRUE(call);
    CLine* line2 = OpenLine(1);
    CCall* made = nullptr;
    EXPECT_EQ(E_INVALIDARG, at_->MakeCall("1002\rATH", &made));
    EXPECT_FALSE(made);
    ASSERT_EQ(S_OK, at_->MakeCall("1002", &made));
    ASSERT_EQ(call, made);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnOffering).empty() && static_cast<bool>(line2->FindCallByState(LINECALLSTATE_OFFERING)); }, 3000));
    CCall* offered = line2->AcquireCallByState(LINECALLSTATE_OFFERING);
    ASSERT_TRUE(offered);
    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(S_OK, offered->Answer(&answered));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }, 3000));
    CLine::ReleaseCall(offered);
    CLine::ReleaseCall(made);
    auto t = sim_->Transcript();
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "> ATDT1002"));
}

TEST_F(ATModeLine, PlaysDigitsThroughTheModem) {
    CAtCmdCall* call = OpenAT();
    CCall* caller = ConnectFromLine1(call);
    ASSERT_TRUE(caller);
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, call->PlaybackFile("DTMF:GENERATE?4", &started));
    EXPECT_NE(0, started);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnPlayBackComplete, call).empty(); }, 8000));
    const std::vector<std::string> play = {"> at+vsm=2,8000,0,0", "< OK", "> at+flo=2", "< OK", "> at+vgt=131",
                                           "< OK", "> at+vtx", "< CONNECT"};
    auto t = sim_->Transcript();
    EXPECT_NE(t.end(), std::search(t.begin(), t.end(), play.begin(), play.end()));
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "> DLE ETX"));
    // The modem decoded the digit's two tones ('4': 770 Hz and 1209 Hz) from its 4-bit ADPCM stream.
    const std::vector<int16_t> pcm = sim_->PlayedAudio();
    std::vector<double> loudest;
    for (size_t at = 0; at + 400 <= pcm.size(); at += 400) {
        std::vector<double> x(pcm.begin() + at, pcm.begin() + at + 400);
        if (ToneAmplitude(x, 770, 8000) > 1000 && ToneAmplitude(x, 1209, 8000) > 1000 && ToneAmplitude(x, 941, 8000) < 500) {
            loudest = x;
            break;
        }
    }
    EXPECT_FALSE(loudest.empty()) << pcm.size() << " samples";
    CLine::ReleaseCall(caller);
}

// GenerateDTMF on the AT-command call, reached as any call's: the modem sends the digits (one command
// per digit, or one for a text between slashes), the far end hears them, and the end of the digits
// arrives as OnGenerateComplete. A text that is not dialable is refused before anything is sent.
TEST_F(ATModeLine, GenerateDTMFGoesThroughTheModem) {
    CAtCmdCall* at = OpenAT();
    ASSERT_TRUE(at);
    CCall* call = at;
    VARIANT_BOOL_T generated = -1;
    ASSERT_EQ(S_OK, call->GenerateDTMF("12", LINEDIGITMODE_DTMF, &generated));
    EXPECT_EQ(0, generated);  // no call yet
    EXPECT_TRUE(LogHas("GenerateDTMF()"));
    EXPECT_EQ("not in connected state", at->GetLastErrorText());

    CCall* caller = ConnectFromLine1(at);
    ASSERT_TRUE(caller);
    caller->set_MonitorDigitsMode(LINEDIGITMODE_DTMF);
    struct Row {
        const char* digits;
        HRESULT result;
        std::vector<std::string> commands;  // what the modem receives, in order
        std::string heard;                  // what the far end hears
    };
    const Row rows[] = {
        {"42#", S_OK, {"> at+vts=4", "> at+vts=2", "> at+vts=#"}, "42#"},
        {"/1*9/", S_OK, {"> at+vts=1*9"}, "1*9"},
        {"5\rATH", E_INVALIDARG, {}, ""},
        {"7;ATZ", E_INVALIDARG, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digits);
        Events().Clear();
        const size_t before = sim_->Transcript().size();
        generated = 0;
        ASSERT_EQ(row.result, call->GenerateDTMF(row.digits, LINEDIGITMODE_DTMF, &generated));
        if (row.result != S_OK) {
            EXPECT_EQ(0, generated);
            PumpFor(100);
            EXPECT_EQ(before, sim_->Transcript().size());
            continue;
        }
        EXPECT_NE(0, generated);
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnGenerateComplete, at).empty(); }, 5000));
        EXPECT_NE(0u, Events().Of(EVT_OnGenerateComplete, at)[0].a);  // completed, not failed
        EXPECT_EQ(MODEM_STATE_CONNECTED, at->GetState());  // back in the call: a BUSY or NO CARRIER is the call's
        ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnDTMF, caller).size() >= row.heard.size(); }, 3000));
        std::string heard;
        for (const auto& e : Events().Of(EVT_OnDTMF, caller)) heard += static_cast<char>(e.ints[0]);
        EXPECT_EQ(row.heard, heard);
        auto t = sim_->Transcript();
        std::vector<std::string> commands;
        for (size_t i = before; i < t.size(); ++i)
            if (t[i].rfind("> at+vts", 0) == 0) commands.push_back(t[i]);
        EXPECT_EQ(row.commands, commands);
    }
    ASSERT_EQ(S_OK, call->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, at, LINEDISCONNECTMODE_NORMAL); }, 3000));
    CLine::ReleaseCall(caller);
}

// A modem that stops answering: each start of playing or recording times out into its player or
// recorder, which closes, so the call's queue of jobs runs to its end instead of waiting for ever.
TEST_F(ATModeLine, SilentModemEndsEachQueuedJob) {
    CModemBase::SetResponseTimeoutMs(100);
    CAtCmdCall* call = OpenAT();
    CCall* caller = ConnectFromLine1(call);
    ASSERT_TRUE(caller);
    sim_->SetSilent(true);
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, call->PlaybackFile("DTMF:GENERATE?1", &started));
    ASSERT_EQ(S_OK, call->PlaybackFile("DTMF:GENERATE?2", &started));
    const std::string path = dir.File("silent.wav");
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(path.c_str(), &started));
    ASSERT_TRUE(PumpUntil([&] {
        return Events().Of(EVT_OnPlayBackComplete, call).size() == 2 && Events().Of(EVT_OnRecordComplete, call).size() == 1;
    }, 8000));
    EXPECT_TRUE(LogHas("No response from modem"));
    EXPECT_EQ(MODEM_STATE_CONNECTED, call->GetState());
    sim_->SetSilent(false);
    CModemBase::SetResponseTimeoutMs(CModemBase::kResponseTimeoutMs);
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
    ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, call, LINEDISCONNECTMODE_NORMAL); }, 3000));
    CLine::ReleaseCall(caller);
}

TEST_F(ATModeLine, RecordsThroughTheModem) {
    CAtCmdCall* call = OpenAT();
    CCall* caller = ConnectFromLine1(call);
    ASSERT_TRUE(caller);
    const std::string path = dir.File("through_modem.wav");
    VARIANT_BOOL_T started = 0;
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(path.c_str(), &started));
    ASSERT_NE(0, started);
    ASSERT_TRUE(PumpUntil([&] { return sim_->WaitForLine("< CONNECT", 0) && call->GetState() == MODEM_STATE_RECORDING; }));
    // The file grows while the modem streams (its writes are buffered a few thousand bytes at a time).
    ASSERT_TRUE(PumpUntil([&] { return ReadWholeFile(path).size() > 44u + 2000u; }, 5000));
    ASSERT_EQ(S_OK, static_cast<CCall*>(call)->StopRecord());
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRecordComplete, call).empty(); }, 3000));
    EXPECT_EQ(MODEM_STATE_CONNECTED, call->GetState());
    const std::string file = ReadWholeFile(path);
    ASSERT_GT(file.size(), 44u + 2000u);
    EXPECT_EQ("RIFF", file.substr(0, 4));
    auto t = sim_->Transcript();
    for (const char* line : {"> at+vrx", "< DLE ETX"}) EXPECT_NE(t.end(), std::find(t.begin(), t.end(), line)) << line;
    CLine::ReleaseCall(caller);
}

TEST_F(ATModeLine, RawAccessNeedsAnATLine) {
    std::string text;
    CLine* line1 = Line(0);
    EXPECT_EQ(E_FAIL, line1->ATCMDMode_ReadString(text));
    EXPECT_STREQ("Not in 'AT Command' mode !", line1->GetErrMsg());
    EXPECT_EQ(E_FAIL, line1->ATCMDMode_Write2(reinterpret_cast<const BYTE*>("ATI"), 3));
    EXPECT_STREQ("Not in AT Command mode!", line1->GetErrMsg());
    EXPECT_EQ(E_INVALIDARG, line1->set_ATCommandMode(-1));
    OpenAT();
    VARIANT_BOOL_T written = -1;
    EXPECT_EQ(E_INVALIDARG, at_->ATCMDMode_Write({}, &written));
    EXPECT_EQ(0, written);
    EXPECT_STREQ("invalid parameter.", at_->GetErrMsg());
    ASSERT_EQ(S_OK, at_->ATCMDMode_Write({'A', 'T', 'I'}, &written));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnDataATCMDMode, at_).empty() && sim_->WaitForLine("> ATI", 0); }));
    std::string port;
    bool present = false;
    at_->get_CommDevice(port, &present);
    EXPECT_EQ("VCOM5", port);
}

// The service's own modem follows V.253 as a real one does: prompts queued on a call play one after
// another (each stream ended with DLE ETX, nothing sent before the modem's OK), and a drop during a play
// (DLE CAN, DLE ETX), during the play-out of its end (DLE ETX, DLE CAN) or during a recording (DLE !)
// ends the voice transfer before ATH; the caller's call ends.
TEST_F(ATModeLine, TheServiceModemPlaysInARowAndHangsUpOutOfVoiceMode) {
    struct Row {
        const char* ending;  // what the drop ends: "play", "play-out", "record"
        const char* end;     // what the modem receives before ATH
    };
    const Row rows[] = {{"play", "> DLE CAN"}, {"play-out", "> DLE CAN"}, {"record", "> DLE !"}};
    CAtCmdCall* call = OpenAT();
    ASSERT_TRUE(call);
    const std::string prompt = dir.File("prompt.wav");
    v253::WriteTone(prompt, 300, 700);
    const std::string longer = dir.File("longer.wav");
    v253::WriteTone(longer, 8000, 500);
    const std::string played = dir.File("played-out.wav");  // the drop comes once all of it is out
    v253::WriteTone(played, 1500, 500);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ending);
        const bool play = std::string(row.ending) != "record";
        const bool playOut = std::string(row.ending) == "play-out";
        Events().Clear();
        CCall* caller = ConnectFromLine1(call);
        ASSERT_TRUE(caller);
        const size_t before = sim_->Transcript().size();
        VARIANT_BOOL_T started = 0;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, call->PlaybackFile(prompt.c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnPlayBackComplete, call).size() == 3; }, 10000));
        if (play) ASSERT_EQ(S_OK, call->PlaybackFile((playOut ? played : longer).c_str(), &started));
        else ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Record(dir.File("dropped.wav").c_str(), &started));
        ASSERT_TRUE(PumpUntil([&] {
            const auto t = sim_->Transcript();
            return std::count(t.begin() + static_cast<long>(before), t.end(),
                              std::string(playOut ? "> DLE ETX" : "< CONNECT")) == 4;
        }, 5000));
        if (!playOut) PumpFor(200);
        ASSERT_EQ(S_OK, static_cast<CCall*>(call)->Drop());
        ASSERT_TRUE(PumpUntil([&] { return Seen(EVT_OnDisConnected, call, LINEDISCONNECTMODE_NORMAL); }, 3000));
        ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_DISCONNECTED ||
                                           caller->GetCallState() == LINECALLSTATE_IDLE; }, 3000));
        const auto all = sim_->Transcript();
        const std::vector<std::string> t(all.begin() + static_cast<long>(before), all.end());
        // Each prompt's stream ended, and so did the dropped play's.
        EXPECT_EQ(play ? 4 : 3, std::count(t.begin(), t.end(), std::string("> DLE ETX")));
        for (const std::string& line : t) {
            EXPECT_EQ(std::string::npos, line.find("[fault")) << line;
            EXPECT_EQ(std::string::npos, line.find("[ignored")) << line;
        }
        auto end = std::find(t.begin(), t.end(), std::string(row.end));
        auto hangup = std::find(t.begin(), t.end(), std::string("> ath"));
        ASSERT_NE(t.end(), hangup) << ::testing::PrintToString(t);
        EXPECT_LT(end, hangup) << ::testing::PrintToString(t);
        CLine::ReleaseCall(caller);
        // The line's next call rings afresh.
        ASSERT_TRUE(PumpUntil([&] { return call->GetState() == MODEM_STATE_IDLE && call->IsReady(); }, 3000));
    }
}

}  // namespace
