// The line's event handling against the virtual telephony service: a call from line 1 to line 2 in both
// delivery modes, caller identification with its special texts and duplicate suppression, the disconnect
// handling (AutoDropOnDisconnect, a busy disconnect), and the smaller handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "LineFixture.h"
#include "control/MyIUnknown.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "tapi/TapiCall.h"

namespace linetest {
namespace {

// The index of the first event of a number on an object (and with value a, when given), or -1.
int IndexOf(const std::vector<LineEvent>& events, const void* object, int32_t number, int64_t a = -1) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].object == object && events[i].number == number &&
            (a < 0 || events[i].a == static_cast<uint64_t>(a)))
            return static_cast<int>(i);
    return -1;
}

class LineEventsTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { Stop(); }

    // An outside party calls a line; the call object once it offers, with one reference for the test.
    CCall* Offer(CLine* line, const vtapi::IncomingCall& incoming, DWORD* remote = nullptr) {
        DWORD id = vtapi::InjectIncomingCall(vtapi::LineIds().at(IndexOfLine(line)), incoming);
        EXPECT_NE(id, 0u);
        if (remote) *remote = id;
        CCall* call = nullptr;
        EXPECT_TRUE(PumpUntil([&] { return (call = line->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        return call;
    }
    size_t IndexOfLine(CLine* line) {
        std::vector<CLine*> lines = Lines();
        return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
    // Ends a call from this side and waits until the line let it go.
    void Hangup(CCall* call) {
        call->Drop();
        EXPECT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnIdle, call).empty(); }));
        CLine::ReleaseCall(call);
    }
};

class LineCallTest : public ::testing::TestWithParam<bool>, public LineFixture {
protected:
    void SetUp() override { Start(GetParam()); }
    void TearDown() override { Stop(); }
};

TEST_P(LineCallTest, CallFromLineOneToLineTwo) {
    CLine* line1 = OpenLine(0);
    CLine* line2 = OpenLine(1);
    Events().Clear();

    CCall* outgoing = nullptr;
    ASSERT_EQ(line1->MakeCall("1002", &outgoing), S_OK);
    ASSERT_NE(outgoing, nullptr);
    CCall* incoming = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (incoming = line2->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, incoming).empty(); }));

    VARIANT_BOOL_T answered = 0;
    ASSERT_EQ(incoming->Answer(&answered), S_OK);
    EXPECT_NE(answered, 0);
    ASSERT_TRUE(PumpUntil([&] {
        return !Events().Of(EVT_OnConnected, incoming).empty() && !Events().Of(EVT_OnConnected, outgoing).empty();
    }));
    PumpFor(20);
    outgoing->Drop();
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnDisConnected, incoming).empty(); }));
    incoming->Drop();
    ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnEndCall).size() >= 2; }));

    const std::vector<LineEvent> events = Events().Events();
    // Line 2: the new call is announced first, then offered, identified and rung.
    const int newCall = IndexOf(events, incoming, EVT_OnNewCall);
    const int offeringState = IndexOf(events, incoming, EVT_OnCallStateChange, LINECALLSTATE_OFFERING);
    const int offering = IndexOf(events, incoming, EVT_OnOffering);
    const int callerId = IndexOf(events, incoming, EVT_OnCallerID);
    const int ring = IndexOf(events, incoming, EVT_OnRing);
    ASSERT_GE(newCall, 0);
    EXPECT_EQ(Events().NumbersOf(incoming).front(), EVT_OnNewCall);
    EXPECT_LT(newCall, offeringState);
    EXPECT_LT(offeringState, offering);
    EXPECT_LT(offering, callerId);
    EXPECT_LT(callerId, ring);
    EXPECT_EQ(events[offering].a, static_cast<uint64_t>(LINEOFFERINGMODE_ACTIVE));
    std::vector<LineEvent> ids = Events().Of(EVT_OnCallerID, incoming);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].text, line1->GetName());
    EXPECT_EQ(ids[0].text2, "1001");

    // Both: connected, then the end of the call. The side that hung up goes idle at once; the far end
    // sees the disconnect first.
    for (CCall* call : {outgoing, incoming}) {
        const int connected = IndexOf(events, call, EVT_OnConnected);
        const int idle = IndexOf(events, call, EVT_OnIdle);
        ASSERT_GE(connected, 0);
        EXPECT_LT(connected, idle);
        EXPECT_EQ(call->GetHandle(), 0u);  // deallocated
        EXPECT_EQ(call->GetTag(), "@CAL");
    }
    EXPECT_LT(IndexOf(events, incoming, EVT_OnDisConnected), IndexOf(events, incoming, EVT_OnIdle));
    EXPECT_EQ(events[IndexOf(events, incoming, EVT_OnDisConnected)].a, static_cast<uint64_t>(LINEDISCONNECTMODE_NORMAL));
    // The end of each call reaches the host after its idle state, once per line.
    EXPECT_LT(IndexOf(events, incoming, EVT_OnIdle), IndexOf(events, line2, EVT_OnEndCall));
    EXPECT_LT(IndexOf(events, outgoing, EVT_OnIdle), IndexOf(events, line1, EVT_OnEndCall));
    EXPECT_EQ(Events().Of(EVT_OnEndCall, line1).size(), 1u);
    EXPECT_EQ(Events().Of(EVT_OnEndCall, line2).size(), 1u);
    EXPECT_EQ(line1->GetCallArray().GetCount(), 0u);
    EXPECT_EQ(line2->GetCallArray().GetCount(), 0u);

    EXPECT_EQ(LogCount("New Call"), 2u);
    EXPECT_EQ(LogCount("offering detected, offering mode=OFFERINGMODE_ACTIVE"), 1u);
    EXPECT_EQ(LogCount("Monitoring digits in ( DIGITMODE_DTMFEND ) mode."), 2u);
    EXPECT_TRUE(LogHas("OnConnected, Connected mode=CONNECTEDMODE_ACTIVE"));
    EXPECT_TRUE(LogHas("OnDisconnected, disconnect mode=DISCONNECTMODE_NORMAL"));
    EXPECT_EQ(LogCount("OnEndCall"), 2u);
    EXPECT_TRUE(LogHas("CallerID detected Name:'" + line1->GetName() + "' , Number:'1001'"));

    // Our references are the last ones (a handler on the delivering thread may still be finishing).
    EXPECT_TRUE(PumpUntil([&] { return outgoing->RefCount() == 1 && incoming->RefCount() == 1; }));
    CLine::ReleaseCall(outgoing);
    CLine::ReleaseCall(incoming);
}

// A host drops an offered call it holds no reference on, after the far end hung up: the idle state the
// drop brings frees the call on the monitor thread, never while the drop is still running on it.
TEST_P(LineCallTest, DropOfAnOfferedCallWithoutAReference) {
    CLine* line1 = OpenLine(0);
    CLine* line2 = OpenLine(1);
    for (int round = 0; round < 10; ++round) {
        Events().Clear();
        CCall* outgoing = nullptr;
        ASSERT_EQ(line1->MakeCall("1002", &outgoing), S_OK);
        ASSERT_NE(outgoing, nullptr);
        CCall* incoming = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return (incoming = line2->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        CLine::ReleaseCall(incoming);  // the line's reference is the only one left
        VARIANT_BOOL_T answered = 0;
        incoming->Answer(&answered);
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, incoming).empty(); }));
        outgoing->Drop();
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnDisConnected, incoming).empty(); }));
        incoming->Drop();
        ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnEndCall).size() >= 2; }));
        EXPECT_TRUE(PumpUntil([&] { return outgoing->RefCount() == 1; }));
        CLine::ReleaseCall(outgoing);
    }
    EXPECT_EQ(line2->GetCallArray().GetCount(), 0u);
}

// The reply of an outgoing call and the call's first states arrive together (in cross-thread mode on the
// monitor thread while MakeCall's thread takes the reply): whatever the order, nothing of the call is
// reported before its OnNewCall.
TEST_P(LineCallTest, NothingOfAnOutgoingCallComesBeforeItsNewCall) {
    CLine* line1 = OpenLine(0);
    OpenLine(1);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        Events().Clear();
        CCall* outgoing = nullptr;
        ASSERT_EQ(line1->MakeCall("1002", &outgoing), S_OK);
        ASSERT_NE(outgoing, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallStateChange, outgoing).empty(); }));
        outgoing->Drop();
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnIdle, outgoing).empty(); }));
        const std::vector<int32_t> numbers = Events().NumbersOf(outgoing);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), EVT_OnNewCall);
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), EVT_OnNewCall), 1);
        ASSERT_TRUE(PumpUntil([&] { return outgoing->RefCount() == 1; }));
        CLine::ReleaseCall(outgoing);
        // The far end's call (if it was offered at all) ends too before the next round.
        CLine* line2 = Lines()[1];
        if (CCall* far = line2->AcquireCallByState(~0u)) {
            far->Drop();
            CLine::ReleaseCall(far);
        }
        ASSERT_TRUE(PumpUntil([&] { return line2->GetCallArray().GetCount() == 0; }));
    }
}

// In cross-thread mode a host handler runs on the monitor thread, the thread that fetches the replies:
// a waited operation made from there gets its reply all the same, without waiting out its time-out.
class MonitorThreadWaitTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(true); }
    void TearDown() override { Stop(); }

    static inline std::atomic<CLine*> s_line{nullptr};
    static inline std::atomic<LONG> s_result{1};
    static inline std::atomic<ULONGLONG> s_elapsed{0};
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
        LineEventLog::Callback(number, object, a, b);
        CLine* line = s_line.load();
        if (number != EVT_OnDevSpecific || !line || b == 0) return;
        const auto* values = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(b));
        if (values[2] != 9) return;  // only the first message makes the waited call
        const ULONGLONG begin = GetTickCount64();
        BYTE data[4] = {1, 2, 3, 4};
        s_result = static_cast<LONG>(line->CTapiLine::DevSpecific(0, data, sizeof(data)));
        s_elapsed = GetTickCount64() - begin;
    }
};

TEST_F(MonitorThreadWaitTest, WaitedOperationFromAHandlerOnTheMonitorThreadGetsItsReply) {
    CLine* line = OpenLine(0);
    s_line = line;
    s_result = 1;
    control->SetCallBack(&Callback);
    Events().Clear();
    ASSERT_TRUE(vtapi::InjectLineDeviceMessage(line->GetHandle(), LINE_DEVSPECIFIC, 7, 8, 9));
    ASSERT_TRUE(PumpUntil([] { return s_result.load() != 1; }, 5000));
    EXPECT_EQ(s_result.load(), 0);
    EXPECT_LT(s_elapsed.load(), 2000u);
    // The line's events go on meanwhile and afterwards.
    ASSERT_TRUE(vtapi::InjectLineDeviceMessage(line->GetHandle(), LINE_DEVSPECIFIC, 1, 2, 0));
    EXPECT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnDevSpecific).size() >= 2; }));
    s_line = nullptr;
    control->SetCallBack(&LineEventLog::Callback);
}

// The drop's own events reach a host that pumps messages in its handler: here the call's idle state,
// already on its way, is handled inside the drop of a call in passthrough mode. The idle handling ends
// the call's passthrough reader and gives up the line's reference, the last one (the host holds none):
// the call outlives the rest of the drop's work all the same, and goes once the drop is done.
struct DropPumpHost {
    CCall* call = nullptr;
    std::atomic<bool> pumped{false};
    static DropPumpHost& Instance() {
        static DropPumpHost host;
        return host;
    }
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
        LineEventLog::Callback(number, object, a, b);
        DropPumpHost& h = Instance();
        if (number != EVT_OnDebug || !h.call || h.pumped.load()) return;
        if (LineEventLog::Instance().Events().back().text.find("leaving the Passthrough mode") == std::string::npos) return;
        h.pumped = true;
        CCall* call = h.call;
        ASSERT_TRUE(vtapi::InjectCallMessage(call->GetHandle(), LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0));
        EXPECT_TRUE(PumpUntil([&] { return !LineEventLog::Instance().Of(EVT_OnIdle, call).empty(); }, 2000));
    }
};

TEST_F(LineEventsTest, LastReferenceReleasedWhileTheDropRuns) {
    CLine* line1 = OpenLine(0);
    CLine* line2 = OpenLine(1);
    CCall* outgoing = nullptr;
    ASSERT_EQ(line1->MakeCall("1002", &outgoing), S_OK);
    CCall* incoming = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (incoming = line2->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
    VARIANT_BOOL_T done = 0;
    incoming->Answer(&done);
    ASSERT_TRUE(PumpUntil([&] { return outgoing->GetCallState() == LINECALLSTATE_CONNECTED; }));
    ASSERT_EQ(incoming->set_PassthroughMode(-1), S_OK);
    ASSERT_TRUE(incoming->HasPassthroughReader());
    CLine::ReleaseCall(incoming);  // the line's reference and the reader's are left

    DropPumpHost& host = DropPumpHost::Instance();
    host.call = incoming;
    host.pumped = false;
    control->SetCallBack(&DropPumpHost::Callback);
    EXPECT_EQ(incoming->Drop(), S_OK);
    control->SetCallBack(&LineEventLog::Callback);
    host.call = nullptr;
    ASSERT_TRUE(host.pumped.load());
    EXPECT_FALSE(Events().Of(EVT_OnIdle, incoming).empty());  // handled inside the drop
    EXPECT_FALSE(IsValidCallObject(incoming));               // and gone once it was done
    outgoing->Drop();
    EXPECT_TRUE(PumpUntil([&] { return outgoing->GetCallState() == LINECALLSTATE_IDLE; }));
    CLine::ReleaseCall(outgoing);
}

INSTANTIATE_TEST_SUITE_P(Delivery, LineCallTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "CrossThread" : "HiddenWindow";
                         });

TEST_F(LineEventsTest, CallerIdTexts) {
    struct Case {
        const char* number;
        const char* name;
        DWORD flags;  // 0: from the texts
        bool afterFirstRing;
        bool reported;
        const char* expectName;
        const char* expectNumber;
    } cases[] = {
        {"5551234", "Alice", 0, false, true, "Alice", "5551234"},
        {"5551234", "", 0, false, true, "", "5551234"},
        {"5551234", "Alice", LINECALLPARTYID_BLOCKED | LINECALLPARTYID_ADDRESS, false, true, "<blocked>", "<blocked>"},
        {"", "", LINECALLPARTYID_OUTOFAREA, false, true, "<out of area>", "<out of area>"},
        // While offering, "unknown" and "unavailable" give only what the fields hold.
        {"", "", LINECALLPARTYID_UNKNOWN, false, false, "", ""},
        {"5551234", "", LINECALLPARTYID_UNKNOWN | LINECALLPARTYID_ADDRESS, false, true, "", "5551234"},
        // In a later call-information change they are reported as such.
        {"", "", LINECALLPARTYID_UNKNOWN, true, true, "<unknown>", "<unknown>"},
        {"", "", LINECALLPARTYID_UNAVAIL, true, true, "<unavailable>", "<unavailable>"},
    };
    CLine* line = OpenLine(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number) + "/" + c.name + "/" + std::to_string(c.flags));
        Events().Clear();
        vtapi::IncomingCall incoming;
        incoming.callerNumber = c.number;
        incoming.callerName = c.name;
        incoming.callerIdFlags = c.flags;
        incoming.callerIdAfterFirstRing = c.afterFirstRing;
        CCall* call = Offer(line, incoming);
        ASSERT_NE(call, nullptr);
        // After the first ring every report that will come has come.
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnRing, call).empty(); }));
        if (c.afterFirstRing) {
            ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallInfoChanged, call).empty(); }));
        }
        std::vector<LineEvent> ids = Events().Of(EVT_OnCallerID, call);
        ASSERT_EQ(ids.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(ids[0].text, c.expectName);
            EXPECT_EQ(ids[0].text2, c.expectNumber);
            EXPECT_EQ(call->GetLastCallerID(), std::string(c.expectName) + ":" + c.expectNumber);
        }
        Hangup(call);
    }
}

TEST_F(LineEventsTest, RepeatedCallerIdIsReportedOnce) {
    CLine* line = OpenLine(1);
    vtapi::IncomingCall incoming;
    incoming.callerNumber = "5551234";
    incoming.callerName = "Alice";
    CCall* call = Offer(line, incoming);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallerID, call).empty(); }));
    ASSERT_TRUE(vtapi::InjectCallMessage(call->GetHandle(), LINE_CALLINFO, LINECALLINFOSTATE_CALLERID, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnCallInfoChanged, call).empty(); }));
    EXPECT_EQ(Events().Of(EVT_OnCallInfoChanged, call)[0].a, static_cast<uint64_t>(LINECALLINFOSTATE_CALLERID));
    EXPECT_EQ(Events().Of(EVT_OnCallerID, call).size(), 1u);
    EXPECT_EQ(LogCount("CallerID detected Name:'Alice' , Number:'5551234'"), 1u);
    EXPECT_TRUE(LogHas("Call information changed, CallInfoState= CALLINFOSTATE_CALLERID "));
    Hangup(call);
}

TEST_F(LineEventsTest, AutoDropOnDisconnect) {
    CLine* line = OpenLine(1);
    for (bool autoDrop : {false, true}) {
        SCOPED_TRACE(autoDrop ? "auto drop" : "no auto drop");
        control->set_AutoDropOnDisconnect(autoDrop ? -1 : 0);
        Events().Clear();
        DWORD remote = 0;
        vtapi::IncomingCall incoming;
        incoming.callerNumber = "5550000";
        CCall* call = Offer(line, incoming, &remote);
        ASSERT_NE(call, nullptr);
        VARIANT_BOOL_T answered = 0;
        call->Answer(&answered);
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnConnected, call).empty(); }));
        ASSERT_TRUE(vtapi::RemoteHangUp(remote));
        ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnDisConnected, call).empty(); }));
        if (autoDrop) {
            // The call is dropped by the line itself and ends.
            ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnIdle, call).empty(); }));
            CLine::ReleaseCall(call);
        } else {
            PumpFor(60);
            EXPECT_TRUE(Events().Of(EVT_OnIdle, call).empty());
            EXPECT_EQ(call->CTapiCall::GetCallState(), static_cast<DWORD>(LINECALLSTATE_DISCONNECTED));
            Hangup(call);
        }
    }
}

TEST_F(LineEventsTest, BusyDisconnectIsReportedAsBusyOnly) {
    control->set_AutoDropOnDisconnect(-1);
    CLine* line = OpenLine(1);
    CCall* call = Offer(line, vtapi::IncomingCall{});
    ASSERT_NE(call, nullptr);
    Events().Clear();
    ASSERT_TRUE(vtapi::InjectCallMessage(call->GetHandle(), LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED,
                                         LINEDISCONNECTMODE_BUSY, 0));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnBusy, call).empty(); }));
    EXPECT_EQ(Events().Of(EVT_OnBusy, call)[0].a, 0u);
    PumpFor(60);
    EXPECT_TRUE(Events().Of(EVT_OnDisConnected, call).empty());
    EXPECT_TRUE(Events().Of(EVT_OnIdle, call).empty());  // not dropped, even with AutoDropOnDisconnect
    EXPECT_TRUE(LogHas("busy detected, busy mode=0"));
    Hangup(call);
}

// The smaller handlers, driven straight through the line's dispatch on the delivering thread.
// The host closes the line while the end of its call is still queued: the call it holds still hears its
// idle state (logged twice, once with the line's name), and the end of the call reaches the host, but
// nothing is deallocated again and no new call appears.
TEST_F(LineEventsTest, IdleQueuedBeforeTheLineClosedStillReachesItsCall) {
    CLine* line1 = OpenLine(0);
    OpenLine(1);
    CCall* outgoing = nullptr;
    ASSERT_EQ(line1->MakeCall("1002", &outgoing), S_OK);
    ASSERT_NE(outgoing, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return outgoing->GetCallState() == LINECALLSTATE_RINGBACK; }));
    // The far end's call is announced before the events are looked at.
    CCall* offered = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (offered = Line(1)->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
    CLine::ReleaseCall(offered);
    const std::string callName = outgoing->GetName();
    Events().Clear();
    outgoing->Drop();  // its IDLE is queued for this thread's window
    VARIANT_BOOL_T closed = 0;
    ASSERT_EQ(line1->Close(&closed), S_OK);
    EXPECT_NE(closed, 0);
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnEndCall, line1).empty(); }));
    PumpFor(30);
    EXPECT_EQ(Events().Of(EVT_OnIdle, outgoing).size(), 1u);
    EXPECT_EQ(Events().Of(EVT_OnNewCall).size(), 0u);
    EXPECT_EQ(Events().Of(EVT_OnEndCall, line1).size(), 1u);
    EXPECT_EQ(LogCount("Line:'" + callName + "' \tidle"), 1u);
    EXPECT_EQ(LogCount("Line:'" + line1->GetName() + "' \tidle"), 1u);
    CLine::ReleaseCall(outgoing);
    if (CCall* far = Line(1)->AcquireCallByState(~0u)) {
        far->Drop();
        CLine::ReleaseCall(far);
    }
}

TEST_F(LineEventsTest, SmallerHandlers) {
    CLine* line = Line(2);
    const DWORD handle = 0x4711;

    // A ring without an offered call.
    line->OnLineMessage(line->GetHandle(), LINE_LINEDEVSTATE, LINEDEVSTATE_RINGING, 0, 1);
    EXPECT_TRUE(LogHas("The state of the Line device has changed, DeviceState= DEVSTATE_RINGING "));
    EXPECT_TRUE(LogHas("Error, Unable to locate the reference of the call in OnRing event."));
    ASSERT_EQ(Events().Of(EVT_OnDeviceStateChanged, line).size(), 1u);
    EXPECT_TRUE(Events().Of(EVT_OnRing).empty());

    // Messages about a call the line does not know do nothing, except those that make the call.
    line->OnLineMessage(handle, LINE_MONITORTONE, 7, 0, 0);
    EXPECT_TRUE(Events().Of(EVT_OnToneDetected).empty());
    line->OnLineMessage(line->GetHandle(), LINE_APPNEWCALL, 0, handle, 0);
    CCall* call = line->AcquireCall(handle, false);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(Events().Of(EVT_OnNewCall, call).size(), 1u);

    struct Case {
        DWORD message, p1, p2;
        int32_t event;
        int64_t a;  // -1: not checked
        const char* log;
    } cases[] = {
        {LINE_MONITORTONE, 100, 0, EVT_OnSilence, -1, "Silence detected"},
        {LINE_MONITORTONE, 7, 0, EVT_OnToneDetected, 7, "Tone detected, AppSpecific=7"},
        {LINE_GENERATE, LINEGENERATETERM_DONE, 0, EVT_OnGenerateComplete, -1, "digit or tone generation has completed"},
        {LINE_MONITORMEDIA, LINEMEDIAMODE_DATAMODEM, 0, EVT_OnMonitorMedia, LINEMEDIAMODE_DATAMODEM, "MediaMode Changed"},
        {LINE_MONITORDIGITS, '5', LINEDIGITMODE_DTMF, EVT_OnDTMF, -1, "Digits Detected key: '5' , TickCount: "},
        {LINE_DEVSPECIFIC, 1, 2, EVT_OnDevSpecific, -1, "OnDevSpecific, Param1=1, Param2=2, Param3=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        Events().Clear();
        line->OnLineMessage(handle, c.message, c.p1, c.p2, 0);
        std::vector<LineEvent> fired = Events().Of(c.event, call);
        ASSERT_EQ(fired.size(), 1u);
        if (c.a >= 0) {
            EXPECT_EQ(fired[0].a, static_cast<uint64_t>(c.a));
        }
        EXPECT_TRUE(LogHas(c.log));
    }
    Events().Clear();
    line->OnLineMessage(handle, LINE_MONITORDIGITS, '#', LINEDIGITMODE_DTMFEND, 0);
    ASSERT_EQ(Events().Of(EVT_OnDTMF, call).size(), 1u);
    EXPECT_EQ(Events().Of(EVT_OnDTMF, call)[0].ints[0], '#');
    EXPECT_EQ(Events().Of(EVT_OnDTMF, call)[0].ints[1], static_cast<int32_t>(LINEDIGITMODE_DTMFEND));
    EXPECT_GE(Events().Of(EVT_OnDTMF, call)[0].ints[2], 0);
    line->OnLineMessage(handle, LINE_GENERATE, LINEGENERATETERM_CANCEL, 0, 0);
    EXPECT_EQ(Events().Of(EVT_OnGenerateComplete, call).back().a, 0u);
    line->OnLineMessage(handle, LINE_MONITORTONE, 100, 0, 0);
    EXPECT_TRUE(Events().Of(EVT_OnToneDetected).empty());  // silence is never a tone

    // The idle state of a call on a line that is not open: reported, "idle" twice, the end of the call
    // still notified, but nothing deallocated.
    Events().Clear();
    const size_t idleBefore = LogCount("\tidle");
    line->OnLineMessage(handle, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
    EXPECT_EQ(Events().Of(EVT_OnIdle, call).size(), 1u);
    EXPECT_EQ(LogCount("\tidle") - idleBefore, 2u);
    EXPECT_EQ(call->GetHandle(), handle);
    EXPECT_EQ(line->FindCall(handle).Get(), call);
    ASSERT_TRUE(PumpUntil([&] { return Events().Of(EVT_OnEndCall, line).size() == 1; }));
    CLine::ReleaseCall(call);
}

}  // namespace
}  // namespace linetest
