// Digits and tones of a call: the software gathering's ends, the repeating DTMF time-out, the TAPI tone
// list, and digits that one line generates reaching the other line's gathering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LineFixture.h"
#include "objects/Call.h"
#include "objects/Line.h"

namespace {

using namespace linetest;

class CallDigitsTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override {
        Start(false);
        CLine* caller = OpenLine(0);
        CLine* callee = OpenLine(1);
        ASSERT_EQ(caller->MakeCall("1002", &a), S_OK);
        ASSERT_NE(a, nullptr);
        // The condition also does the work: each poll tries to acquire the offering call and
        // stores it in b, so the loop ends with b already set to the reference that TearDown gives
        // back.
        ASSERT_TRUE(PumpUntil([&] { return (b = callee->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        VARIANT_BOOL_T answered = 0;
        ASSERT_EQ(b->Answer(&answered), S_OK);
        ASSERT_TRUE(PumpUntil([&] {
            return a->GetCallState() == LINECALLSTATE_CONNECTED && b->GetCallState() == LINECALLSTATE_CONNECTED;
        }));
    }
    // googletest runs this even when an ASSERT in SetUp failed, so either call may still be null.
    // The calls are released before Stop.
    void TearDown() override {
        if (a) CLine::ReleaseCall(a);
        if (b) CLine::ReleaseCall(b);
        Stop();
    }
    std::vector<LineEvent> Ends(CCall* call) { return Events().Of(EVT_OnGatherDigitsTerminated, call); }

    CCall* a = nullptr;
    CCall* b = nullptr;
};

TEST_F(CallDigitsTest, SoftwareGatheringEndsBySuffixBufferAndTimeOuts) {
    // Each row lets one cause end the gathering and keeps the others out of reach: the long
    // time-outs cannot fire while digits are fed, and the time-out rows shorten just the one they
    // test to 500 ms. The row asking for 60 digits shows the cap, since it ends as buffer full
    // after 49.
    struct Row {
        const char* what;
        LONG numDigits;
        const char* termination;
        LONG firstMs, interMs;
        std::string digits;      // fed one by one
        LONG reason;             // of the one OnGatherDigitsTerminated
        std::string gathered;
    } rows[] = {
        {"suffix of two", 10, "##", 20000, 10000, "1#2##", LINEGATHERTERM_TERMDIGIT, "1#2##"},
        {"single star", 10, "*", 20000, 10000, "*", LINEGATHERTERM_TERMDIGIT, "*"},
        {"letters in any case", 10, "d", 20000, 10000, "12D", LINEGATHERTERM_TERMDIGIT, "12D"},
        {"buffer full", 3, "#", 20000, 10000, "123", LINEGATHERTERM_BUFFERFULL, "123"},
        {"at most 49", 60, "", 20000, 10000, std::string(49, '5'), LINEGATHERTERM_BUFFERFULL, std::string(49, '5')},
        {"first digit time-out", 4, "#", 500, 10000, "", LINEGATHERTERM_FIRSTTIMEOUT, ""},
        {"inter-digit time-out", 4, "#", 20000, 500, "7", LINEGATHERTERM_INTERTIMEOUT, "7"},
    };
    for (const Row& row : rows) {
        // All rows run on the same call, so the end event of the previous row must go before this
        // row's events are counted.
        Events().Clear();
        b->set_FirstDigitTimeout(row.firstMs);
        b->set_InterDigitTimeout(row.interMs);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(b->GatherDigitsEx(row.numDigits, row.termination, &started), S_OK) << row.what;
        EXPECT_TRUE(started) << row.what;
        for (char digit : row.digits) b->OnDigit(digit);
        ASSERT_TRUE(PumpUntil([&] { return !Ends(b).empty(); })) << row.what;
        // The extra pumping gives a wrongly repeated end event time to arrive; without it the
        // count of one below would prove little.
        PumpFor(20);
        std::vector<LineEvent> ends = Ends(b);
        ASSERT_EQ(ends.size(), 1u) << row.what;
        EXPECT_EQ(ends[0].b, row.reason) << row.what;
        EXPECT_EQ(ends[0].text, row.gathered) << row.what;
        // A digit after the end is only kept as received.
        b->OnDigit('9');
        EXPECT_EQ(Ends(b).size(), 1u) << row.what;
    }
    // A single number sign never ends a gathering waiting for two.
    Events().Clear();
    // The inter-digit time-out is still the 500 ms of the last row, so the 20 ms pumped below must
    // stay well under it.
    b->set_FirstDigitTimeout(20000);
    VARIANT_BOOL_T started = 0;
    b->GatherDigitsEx(10, "##", &started);
    b->OnDigit('#');
    b->OnDigit('1');
    // This is the second number sign, but the 1 between them means the digits end in 1#, not in
    // ##.
    b->OnDigit('#');
    PumpFor(20);
    EXPECT_TRUE(Ends(b).empty());
    // Cancelling ends it once, with CANCEL and the digits so far.
    b->GatherDigitsEx(0, "", &started);
    // No gathering is left to cancel here, so this call must not add a second end event.
    b->GatherDigitsEx(0, "", &started);
    ASSERT_EQ(Ends(b).size(), 1u);
    EXPECT_EQ(Ends(b)[0].b, static_cast<int64_t>(LINEGATHERTERM_CANCEL));
    EXPECT_EQ(Ends(b)[0].text, "#1#");
    EXPECT_TRUE(LogHas("Gather Digits terminated, digits='#1#' reason= GATHERTERM_CANCEL "));
    std::string received;
    b->get_DigitsReceived(received);
    // The received digits run on across gatherings: the 9 was fed after the last row had ended,
    // and #1# came in during the cancelled one.
    EXPECT_EQ(received.substr(received.size() - 4), "9#1#");
}

TEST_F(CallDigitsTest, DTMFTimeOutRepeatsEveryPeriodUntilADigitOrZero) {
    EXPECT_EQ(b->set_DTMF_TimeOut(-1), E_INVALIDARG);
    // This time-out is in seconds, unlike the gathering time-outs, which are in milliseconds.
    ASSERT_EQ(b->set_DTMF_TimeOut(1), S_OK);
    const DWORD start = GetTickCount();
    ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnDTMFTimeOut, b).size() >= 2; }, 5000));
    const DWORD elapsed = GetTickCount() - start;
    // The bound is 2 x 1000 ms less one tick of 500 ms, because the first period can begin partway
    // through a tick.
    EXPECT_GE(elapsed, 1500u);  // two periods of 1 s on a 500 ms tick
    EXPECT_TRUE(LogHas("DTMF TimeOut."));
    // A digit restarts the period: no time-out comes within the next half period.
    const size_t seen = Events().Of(EVT_OnDTMFTimeOut, b).size();
    b->OnDigit('5');
    PumpFor(400);
    EXPECT_EQ(Events().Of(EVT_OnDTMFTimeOut, b).size(), seen);
    ASSERT_EQ(b->set_DTMF_TimeOut(0), S_OK);
    const size_t stopped = Events().Of(EVT_OnDTMFTimeOut, b).size();
    // With the 400 ms already pumped this makes 1700 ms since the digit, longer than a period plus
    // a tick, so a timer still running would have shown itself.
    PumpFor(1300);
    EXPECT_EQ(Events().Of(EVT_OnDTMFTimeOut, b).size(), stopped);
    EXPECT_FALSE(b->IsTimerRunning());
}

TEST_F(CallDigitsTest, TheSeventeenthToneEntrySendsSeventeenEntries) {
    VARIANT_BOOL_T added = 0;
    for (LONG i = 1; i <= 17; ++i) {
        ASSERT_EQ(a->MonitorTones_Add(i, 200, 400 + 10 * i, 0, 0, &added), S_OK);
        ASSERT_TRUE(added) << i;
        // The provider's count follows the list after each addition, so adding an entry must leave
        // the earlier ones monitored too.
        EXPECT_EQ(vtapi::MonitoredToneCount(a->GetHandle()), static_cast<size_t>(i));
    }
    EXPECT_TRUE(LogHas("Tone entry added. (Total toties=17)"));
    // A duplicate leaves the list as it was.
    ASSERT_EQ(a->MonitorTones_Add(5, 200, 1000, 0, 0, &added), S_OK);
    EXPECT_FALSE(added);
    EXPECT_TRUE(LogHas("AppSpecific can not be duplicate."));
    EXPECT_EQ(a->GetTapiToneCount(), 17u);
    EXPECT_EQ(vtapi::MonitoredToneCount(a->GetHandle()), 17u);
    a->MonitorTones_Clear();
    EXPECT_EQ(a->GetTapiToneCount(), 0u);
    EXPECT_EQ(vtapi::MonitoredToneCount(a->GetHandle()), 0u);
    EXPECT_TRUE(LogHas("Clear all the tone entries."));
    // The software list refuses a duplicate.
    EXPECT_EQ(a->MonitorTonesEx_Add(1, 100, 100, 440, 0, 0, 0, -30.0f, 0.0f), S_OK);
    // A different frequency does not make the entry distinct, and here the refusal is the return
    // value itself, not a flag beside S_OK.
    EXPECT_EQ(a->MonitorTonesEx_Add(1, 100, 100, 480, 0, 0, 0, -30.0f, 0.0f), E_INVALIDARG);
}

TEST_F(CallDigitsTest, DigitsGeneratedOnOneLineEndTheOtherLinesGathering) {
    VARIANT_BOOL_T ok = 0;
    ASSERT_EQ(b->GatherDigitsEx(4, "#", &ok), S_OK);
    // Three digits stay below the limit of four, so it is the number sign that ends the gathering
    // and not a full buffer.
    ASSERT_EQ(a->GenerateDTMF("12#", LINEDIGITMODE_DTMF, &ok), S_OK);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(LogHas("Generate Digits keys:12#"));
    ASSERT_TRUE(PumpUntil([&] { return !Ends(b).empty(); }, 5000));
    EXPECT_EQ(Ends(b)[0].text, "12#");
    EXPECT_EQ(Ends(b)[0].b, static_cast<int64_t>(LINEGATHERTERM_TERMDIGIT));
    // Gathering does not swallow the digits: each one is also reported as its own event, with the
    // character code in ints[0].
    std::vector<LineEvent> dtmf = Events().Of(EVT_OnDTMF, b);
    ASSERT_GE(dtmf.size(), 3u);
    EXPECT_EQ(dtmf[0].ints[0], '1');
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnGenerateComplete, a).empty(); }, 5000));
    // A digit mode the line cannot generate: message 123.
    ASSERT_EQ(a->GenerateDTMF("1", LINEDIGITMODE_DTMFEND, &ok), S_OK);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(LogHas("not supports generating digits in this digit mode."));
    // TAPI's own gathering on line 2 ends with the termination digit.
    Events().Clear();
    ASSERT_EQ(b->GatherDigits(5, "#", LINEDIGITMODE_DTMF, &ok), S_OK);
    EXPECT_TRUE(LogHas("Start gathering digits."));
    ASSERT_EQ(a->GenerateDTMF("9#", LINEDIGITMODE_DTMF, &ok), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !Ends(b).empty(); }, 5000));
    EXPECT_EQ(Ends(b)[0].text, "9#");
    EXPECT_EQ(Ends(b)[0].b, static_cast<int64_t>(LINEGATHERTERM_TERMDIGIT));
}

TEST_F(CallDigitsTest, SilenceAndACustomToneOfTheFarEndAreReported) {
    VARIANT_BOOL_T ok = 0;
    ASSERT_EQ(b->MonitorSilence(600, &ok), S_OK);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(LogHas("Start MonitorSilence, Duration=600"));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSilence, b).empty(); }, 3000));
    // The same silence list stays with the provider; the host's tone list was not touched.
    EXPECT_EQ(b->GetTapiToneCount(), 0u);

    // A two-frequency entry hears the far end's custom tone of the same frequencies.
    ASSERT_EQ(b->MonitorTones_Add(42, 200, 480, 620, 0, &ok), S_OK);
    // The frequencies stand in the opposite order to the monitored entry, 620 before 480, so a
    // match cannot depend on their order. The tone lasts 500 ms, more than the 200 the entry asks
    // for.
    const LINEGENERATETONE busy[2] = {{620, 0, 0, 0x8000}, {480, 0, 0, 0x8000}};
    ASSERT_EQ(lineGenerateTone(a->GetHandle(), LINETONEMODE_CUSTOM, 500, 2, busy), 0);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnToneDetected, b).empty(); }, 3000));
    EXPECT_EQ(Events().Of(EVT_OnToneDetected, b)[0].a, 42u);
}

TEST_F(CallDigitsTest, ATonePlayedByTheFarEndReachesTheProvidersToneMonitoring) {
    VARIANT_BOOL_T ok = 0;
    ASSERT_EQ(b->MonitorTones_Add(7, 200, 1000, 0, 0, &ok), S_OK);
    ASSERT_EQ(b->MonitorTones_Add(8, 200, 440, 0, 0, &ok), S_OK);
    ASSERT_EQ(a->PlaybackFile("CUSTOM:TONES?0@100,1000@400,0@200", &ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnToneDetected, b).empty(); }, 5000));
    // Detections are counted after the playback has completed, so a repeated one or a false hit on
    // entry 8, whose 440 is not played, would be seen.
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnPlayBackComplete, a).empty(); }, 5000));
    std::vector<LineEvent> tones = Events().Of(EVT_OnToneDetected, b);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].a, 7u);
}

TEST_F(CallDigitsTest, MonitorDigitsModeNamesItsModes) {
    ASSERT_EQ(b->set_MonitorDigitsMode(LINEDIGITMODE_DTMF | LINEDIGITMODE_DTMFEND), S_OK);
    EXPECT_TRUE(LogHas("Monitoring digits in ( DIGITMODE_DTMF  DIGITMODE_DTMFEND ) mode."));
    vtapi::ForceResult("lineMonitorDigits", LINEERR_INVALDIGITMODE);
    // The forced TAPI error does not reach the return value, which stays S_OK; the log lines
    // checked below carry it.
    ASSERT_EQ(b->set_MonitorDigitsMode(LINEDIGITMODE_PULSE), S_OK);
    LONG mode = 0;
    b->get_MonitorDigitsMode(&mode);
    EXPECT_EQ(mode, static_cast<LONG>(LINEDIGITMODE_PULSE));  // kept although TAPI refused it
    EXPECT_TRUE(LogHas("Unable to monitor the digits in ( DIGITMODE_PULSE ) mode."));
    EXPECT_TRUE(LogHas("MonitorDigitsMode() method failed, TAPI Error Code="));
}

}  // namespace
