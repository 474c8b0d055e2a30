// Virtual telephony service: calls between lines and with outside parties, their states on both sides,
// replies, digits, hold, held and forced replies, make-call requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EventLineApp.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

// API version 2.2, major number in the high word and minor in the low one. It is used where a test
// calls lineInitializeExA and lineOpenA itself instead of going through EventApp.
constexpr DWORD kApi = 0x00020002;

// One application on the telephony service with its own message log. Tests make one object per
// party, so what the caller's side received can be checked apart from what the called side
// received.
struct EventApp : EventLineApp {
    EventApp() : EventLineApp("calls") {}
    // The callback instance of a line is 100 plus its device id.
    HLINE Open(DWORD dev, DWORD media = LINEMEDIAMODE_INTERACTIVEVOICE) {
        // The instance shows which open a message belongs to: device 0 gives 100 and device 1
        // gives 101, the values tests compare with dwCallbackInstance.
        return OpenLine(dev, 100 + dev, LINECALLPRIVILEGE_OWNER | LINECALLPRIVILEGE_MONITOR, media);
    }
};

// Buffer for the variable-sized LINECALLINFO. The texts lie behind the fixed part in the same
// buffer, so the structure is a view into buf, and each Fetch overwrites what the last one
// returned.
struct Info {
    std::vector<BYTE> buf = std::vector<BYTE>(4096);
    LINECALLINFO* info() { return reinterpret_cast<LINECALLINFO*>(buf.data()); }
    LONG Fetch(HCALL call) {
        // Clearing keeps texts of an earlier call from passing as the new result. It has to come
        // before dwTotalSize is set, because it wipes that field too.
        std::fill(buf.begin(), buf.end(), 0);
        info()->dwTotalSize = (DWORD)buf.size();
        return lineGetCallInfoA(call, info());
    }
    // Offsets count from the start of the structure. The length stops at the first zero byte or at
    // size, whichever comes first, so "1001" stored in 5 bytes with its terminator gives 4
    // characters. A size of 0 means no text, and the offset is not used.
    std::string Text(DWORD size, DWORD offset) const {
        if (!size) return {};
        const char* p = reinterpret_cast<const char*>(buf.data()) + offset;
        return std::string(p, strnlen(p, size));
    }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
// caller still gets a structure that is zero except for what the call wrote and its size.
LINECALLSTATUS Status(HCALL call) {
    LINECALLSTATUS st{};
    st.dwTotalSize = sizeof st;
    EXPECT_EQ(0, lineGetCallStatus(call, &st));
    return st;
}

class TelephonyCall : public ::testing::Test {
protected:
    // Timing is set after Reset, once the service starts afresh. The short steps let a call reach
    // ringback and ring twice without slowing the test. A failed ASSERT here makes gtest skip the
    // test body.
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        vtapi::Timing timing;
        timing.dialingMs = 5;
        timing.proceedingMs = 5;
        timing.ringIntervalMs = 40;
        vtapi::SetTiming(timing);
    }
    // Runs after the test body has ended, so the EventApp objects local to it are already
    // destroyed when the service is reset.
    void TearDown() override { EXPECT_TRUE(vtapi::Reset()); }

    // Line 0 (app a) calls line 1 (app b); answered when asked. Returns the two call handles.
    std::pair<HCALL, HCALL> Connect(EventApp& a, HLINE lineA, EventApp& b, bool answer = true) {
        return ConnectLines(a, lineA, b, answer);
    }
};

TEST_F(TelephonyCall, CallFromLineToLineWithStatesOnBothSides) {
    EventApp a, b;
    HLINE lineA = a.Open(0), lineB = b.Open(1);
    HCALL caller = 0;
    // A positive result is the id of an asynchronous request, and a negative one is an error. The
    // outcome follows in a LINE_REPLY with the same id in dwParam1 and the result in dwParam2.
    LONG id = lineMakeCallA(lineA, &caller, "1002", 0, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_NE(0u, caller);  // written before the function returned

    auto reply = a.WaitMessage(LINE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ((DWORD_PTR)id, reply->dwParam1);
    EXPECT_EQ(0u, reply->dwParam2);
    EXPECT_EQ(1u, a.log.size());  // the reply comes before any state of the new call

    auto newCall = b.WaitMessage(LINE_APPNEWCALL);
    ASSERT_TRUE(newCall);
    EXPECT_EQ(lineB, newCall->hDevice);
    EXPECT_EQ(101u, newCall->dwCallbackInstance);
    EXPECT_EQ(LINECALLPRIVILEGE_OWNER, newCall->dwParam3);
    // LINE_APPNEWCALL is addressed to the line, so hDevice is the line handle and the new call's
    // handle comes in dwParam2. In call state messages hDevice is the call itself.
    HCALL callee = (HCALL)newCall->dwParam2;
    auto offering = b.WaitState(callee, LINECALLSTATE_OFFERING);
    ASSERT_TRUE(offering);
    EXPECT_EQ(LINEOFFERINGMODE_ACTIVE, offering->dwParam2);
    EXPECT_EQ(LINECALLPRIVILEGE_OWNER, offering->dwParam3);
    // dwParam3 counts the rings from 1. Waiting for two of them shows that the count moves on with
    // each ring interval.
    for (DWORD ring = 1; ring <= 2; ++ring) {
        auto m = b.WaitMessage(LINE_LINEDEVSTATE);
        ASSERT_TRUE(m);
        EXPECT_EQ(LINEDEVSTATE_RINGING, m->dwParam1);
        EXPECT_EQ(ring, m->dwParam3);
    }
    // Ringback is the last of the three states, so once it has arrived the list can be compared as
    // a whole, which also catches a state that is repeated or out of order.
    ASSERT_TRUE(a.WaitState(caller, LINECALLSTATE_RINGBACK));
    EXPECT_EQ((std::vector<DWORD>{LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING, LINECALLSTATE_RINGBACK}),
              a.States(caller));

    Info info;
    // Device 0 has number 1001 and device 1 has 1002. The called side sees an internal origin for
    // this call, while the caller's own handle reports it as outbound further down.
    ASSERT_EQ(0, info.Fetch(callee));
    EXPECT_EQ(LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME, info.info()->dwCallerIDFlags);
    EXPECT_EQ("1001", info.Text(info.info()->dwCallerIDSize, info.info()->dwCallerIDOffset));
    EXPECT_EQ("Vesmor Virtual Line #1 (1001)", info.Text(info.info()->dwCallerIDNameSize, info.info()->dwCallerIDNameOffset));
    EXPECT_EQ("1002", info.Text(info.info()->dwCalledIDSize, info.info()->dwCalledIDOffset));
    EXPECT_EQ(LINECALLORIGIN_INTERNAL, info.info()->dwOrigin);
    EXPECT_EQ(lineB, info.info()->hLine);
    EXPECT_EQ(1u, info.info()->dwLineDeviceID);
    EXPECT_EQ(LINECALLFEATURE_ANSWER, Status(callee).dwCallFeatures & LINECALLFEATURE_ANSWER);

    LONG answer = lineAnswer(callee, nullptr, 0);
    ASSERT_GT(answer, 0);
    EXPECT_NE(id, answer);
    ASSERT_TRUE(b.WaitState(callee, LINECALLSTATE_CONNECTED));
    auto connected = a.WaitState(caller, LINECALLSTATE_CONNECTED);
    ASSERT_TRUE(connected);
    EXPECT_EQ(LINECONNECTEDMODE_ACTIVE, connected->dwParam2);
    ASSERT_EQ(0, info.Fetch(caller));
    EXPECT_EQ("1002", info.Text(info.info()->dwConnectedIDSize, info.info()->dwConnectedIDOffset));
    EXPECT_EQ(LINECALLORIGIN_OUTBOUND, info.info()->dwOrigin);

    // The call's wave devices are its line's, and its route names the far end.
    std::vector<BYTE> buf(64);
    auto* v = reinterpret_cast<VARSTRING*>(buf.data());
    // The six DWORDs of VARSTRING take 24 bytes, so 34 leaves 10 for the result, enough for a
    // 4-byte wave device id though less than the buffer really holds.
    v->dwTotalSize = 34;
    // With LINECALLSELECT_CALL the call handle alone selects the device, so the line and address
    // arguments stay 0.
    ASSERT_EQ(0, lineGetIDA(0, 0, callee, LINECALLSELECT_CALL, v, "wave/in"));
    DWORD waveIn = 0, expectIn = 0, expectOut = 0;
    std::memcpy(&waveIn, buf.data() + v->dwStringOffset, 4);
    ASSERT_TRUE(vtapi::WaveDevicesOfCall(callee, &expectIn, &expectOut));
    EXPECT_EQ(expectIn, waveIn);
    vtapi::WaveRoute route;
    // The flag tells the direction: false goes with an output device, true with an input device.
    // Line ids in vtapi count from 1, so peer 1 is the caller's device 0.
    ASSERT_TRUE(vtapi::GetWaveRoute(expectOut, false, &route));
    EXPECT_TRUE(route.connected);
    EXPECT_EQ(1u, route.peerLineId);

    // Dropping takes the dropper's own call to idle but leaves the far side disconnected. That
    // side has to drop its handle as well before it becomes idle.
    ASSERT_GT(lineDrop(caller, nullptr, 0), 0);
    ASSERT_TRUE(a.WaitState(caller, LINECALLSTATE_IDLE));
    auto disconnected = b.WaitState(callee, LINECALLSTATE_DISCONNECTED);
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(LINEDISCONNECTMODE_NORMAL, disconnected->dwParam2);
    ASSERT_GT(lineDrop(callee, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitState(callee, LINECALLSTATE_IDLE));
    // The replies to lineAnswer and to the second lineDrop belong to app b, so they do not count
    // here.
    EXPECT_EQ(2, a.Count(LINE_REPLY));  // one per request: make-call and drop
    EXPECT_EQ(0, lineDeallocateCall(caller));
    EXPECT_EQ(0, lineDeallocateCall(callee));
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineDeallocateCall(callee));
    // The handle is checked before the status pointer: a freed handle is reported as such even
    // though the pointer is null.
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineGetCallStatus(caller, nullptr));
}

TEST_F(TelephonyCall, EitherSideEndsTheCall) {
    // farMode is what the side that did not drop sees. A called party dropping an unanswered call
    // rejects it, while a caller giving up ends it normally. An answered call dropped by the
    // caller is covered by the test above.
    struct Case {
        bool answered;
        bool callerDrops;
        DWORD farMode;
    } cases[] = {
        {true, false, LINEDISCONNECTMODE_NORMAL},
        {false, false, LINEDISCONNECTMODE_REJECT},
        {false, true, LINEDISCONNECTMODE_NORMAL},
    };
    for (const auto& c : cases) {
        EventApp a, b;
        HLINE lineA = a.Open(0);
        b.Open(1);
        auto [caller, callee] = Connect(a, lineA, b, c.answered);
        HCALL dropper = c.callerDrops ? caller : callee, other = c.callerDrops ? callee : caller;
        EventApp& dropperApp = c.callerDrops ? a : b;
        EventApp& otherApp = c.callerDrops ? b : a;
        ASSERT_GT(lineDrop(dropper, nullptr, 0), 0);
        EXPECT_TRUE(dropperApp.WaitState(dropper, LINECALLSTATE_IDLE));
        auto m = otherApp.WaitState(other, LINECALLSTATE_DISCONNECTED);
        ASSERT_TRUE(m) << c.answered << c.callerDrops;
        EXPECT_EQ(c.farMode, m->dwParam2);
        // The handle is still valid but its call is idle, so the error concerns the state and not
        // the handle.
        EXPECT_EQ(LINEERR_INVALCALLSTATE, lineDrop(dropper, nullptr, 0));
        ASSERT_GT(lineDrop(other, nullptr, 0), 0);
        EXPECT_TRUE(otherApp.WaitState(other, LINECALLSTATE_IDLE));
    }
}

TEST_F(TelephonyCall, DestinationsThatDoNotAnswer) {
    vtapi::AddExternalNumber({"5550100", "Busy Shop", vtapi::ExternalNumber::Behaviour::Busy, 0});
    vtapi::AddExternalNumber({"5550199", "Help Desk", vtapi::ExternalNumber::Behaviour::Answers, 5});
    EventApp a, c;
    HLINE lineA = a.Open(0), lineC = c.Open(2);
    HLINE lineD = c.Open(3);
    HCALL busyCall = 0;
    // App c owns both ends of this call. It is left ringing through the whole table below, which
    // keeps number 1003 busy.
    ASSERT_GT(lineMakeCallA(lineC, &busyCall, "1004", 0, nullptr), 0);  // line 3 calls line 4: both busy now
    ASSERT_TRUE(c.WaitState(busyCall, LINECALLSTATE_RINGBACK));
    (void)lineD;

    // 5555 belongs to no line or outside party, 1001 is the calling line's own number, and 1003 is
    // in the call made above. "T 555-0100" reaches the party added as 5550100, so the T, space and
    // hyphen do not count in the match.
    struct Case {
        const char* number;
        DWORD state, mode;
    } cases[] = {
        {"5555", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS},
        {"1001", LINECALLSTATE_BUSY, LINEBUSYMODE_STATION},
        {"1003", LINECALLSTATE_BUSY, LINEBUSYMODE_STATION},
        {"T 555-0100", LINECALLSTATE_BUSY, LINEBUSYMODE_STATION},
        {"555-0199", LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE},
    };
    for (const auto& k : cases) {
        HCALL call = 0;
        // Even a number that leads nowhere gives a request id and a call handle. The failure shows
        // later as a call state, with its detail in dwParam2.
        ASSERT_GT(lineMakeCallA(lineA, &call, k.number, 0, nullptr), 0) << k.number;
        auto m = a.WaitState(call, k.state);
        ASSERT_TRUE(m) << k.number;
        EXPECT_EQ(k.mode, m->dwParam2) << k.number;
        // The line must be free before the next round, since a second call on it is refused while
        // one is active.
        ASSERT_GT(lineDrop(call, nullptr, 0), 0);
        ASSERT_TRUE(a.WaitState(call, LINECALLSTATE_IDLE));
        EXPECT_EQ(0, lineDeallocateCall(call));
    }
    // Making a call while one is active is refused.
    HCALL first = 0, second = 0;
    // No message is awaited between the two calls, so the first one occupies the line from the
    // moment lineMakeCallA returns, bad number or not.
    ASSERT_GT(lineMakeCallA(lineA, &first, "5555", 0, nullptr), 0);
    EXPECT_EQ(LINEERR_CALLUNAVAIL, lineMakeCallA(lineA, &second, "1002", 0, nullptr));
}

TEST_F(TelephonyCall, RepliesComeAfterTheFunctionReturned) {
    struct Seen {
        std::vector<LINEMESSAGE> messages;
        HCALL* watched = nullptr;
        HCALL atReply = 0;
    };
    // Static because the callback is passed as a plain function pointer and its lambda can capture
    // nothing. Assigning a fresh Seen clears what an earlier run in the same process left behind.
    static Seen seen;
    seen = Seen{};
    auto cb = [](DWORD hDevice, DWORD msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
        // Reads the caller's variable at the moment of delivery, which shows whether the handle
        // had been stored by then.
        if (msg == LINE_REPLY && seen.watched) seen.atReply = *seen.watched;
        seen.messages.push_back(LINEMESSAGE{hDevice, msg, instance, p1, p2, p3});
    };
    HLINEAPP app = 0;
    DWORD devs = 0, version = kApi;
    // Null parameters select the hidden window method, where callbacks run while this thread
    // dispatches window messages. That is why the test needs its own message pump.
    ASSERT_EQ(0, lineInitializeExA(&app, nullptr, cb, "hidden", &devs, &version, nullptr));
    HLINE line = 0;
    ASSERT_EQ(0, lineOpenA(app, 0, &line, kApi, 0, 1, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE, nullptr));
    // Dispatches one message per turn and checks the condition after each, giving up after 2
    // seconds. With no message waiting it sleeps at most 10 ms. The final check decides, so a
    // condition met just at the deadline still counts.
    auto pump = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            MSG msg;
            if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
            else
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        return done();
    };
    // Counts instead of answering yes or no, so a reply delivered twice shows up as 2.
    auto replies = [&](DWORD id) {
        int n = 0;
        for (const auto& m : seen.messages) n += m.dwMessageID == LINE_REPLY && m.dwParam1 == id;
        return n;
    };

    HCALL call = 0;
    seen.watched = &call;
    LONG id = lineMakeCallA(line, &call, "1002", 0, nullptr);
    ASSERT_GT(id, 0);
    EXPECT_NE(0u, call);
    // Nothing has been dispatched yet, so any entry here would mean the callback ran inside
    // lineMakeCallA.
    EXPECT_TRUE(seen.messages.empty());
    ASSERT_TRUE(pump([&] { return replies(id) == 1; }));
    EXPECT_EQ((DWORD)LINE_REPLY, seen.messages.front().dwMessageID);
    EXPECT_EQ(call, seen.atReply);  // the handle was there when the reply was delivered
    // Later replies would otherwise read the handle again, and the static Seen would keep a
    // pointer to a local variable after the test ends.
    seen.watched = nullptr;

    // Held back: the call's states flow, its reply waits until released, and comes once.
    vtapi::HoldReplies(true);
    LONG drop = lineDrop(call, nullptr, 0);
    ASSERT_GT(drop, 0);
    ASSERT_TRUE(pump([&] {
        for (const auto& m : seen.messages)
            if (m.dwMessageID == LINE_CALLSTATE && m.hDevice == call && m.dwParam1 == LINECALLSTATE_IDLE) return true;
        return false;
    }));
    EXPECT_EQ(0, replies(drop));
    // The reply is released by its request id while holding is still on. The second release finds
    // nothing under that id and returns false.
    EXPECT_EQ(std::vector<DWORD>{(DWORD)drop}, vtapi::HeldReplies());
    EXPECT_TRUE(vtapi::ReleaseReply(drop));
    EXPECT_FALSE(vtapi::ReleaseReply(drop));
    vtapi::HoldReplies(false);
    ASSERT_TRUE(pump([&] { return replies(drop) == 1; }));
    EXPECT_EQ(0, lineDeallocateCall(call));

    // A forced asynchronous failure: an id, no handle, no call, the error in the reply.
    vtapi::ForceReplyResult("lineMakeCall", LINEERR_CALLUNAVAIL);
    HCALL failed = 0;
    // The forced result is named without the A suffix yet applies to this call. The function
    // itself succeeds, so the caller learns of the failure from the reply alone.
    LONG fid = lineMakeCallA(line, &failed, "1002", 0, nullptr);
    ASSERT_GT(fid, 0);
    EXPECT_EQ(0u, failed);
    ASSERT_TRUE(pump([&] { return replies(fid) == 1; }));
    for (const auto& m : seen.messages)
        if (m.dwMessageID == LINE_REPLY && m.dwParam1 == (DWORD)fid) {
            EXPECT_EQ((DWORD)LINEERR_CALLUNAVAIL, m.dwParam2);
        }
    // Shutting down the app also closes the line it opened, so there is no lineClose before it.
    EXPECT_EQ(0, lineShutdown(app));
}

TEST_F(TelephonyCall, DigitsHoldAndGathering) {
    EventApp a, b;
    HLINE lineA = a.Open(0);
    b.Open(1);
    auto [caller, callee] = Connect(a, lineA, b);
    // DTMF reports the start of a tone and DTMFEND its end, so the two digits "1#" give four
    // messages.
    ASSERT_EQ(0, lineMonitorDigits(callee, LINEDIGITMODE_DTMF | LINEDIGITMODE_DTMFEND));
    ASSERT_EQ(0, lineGenerateDigitsA(caller, LINEDIGITMODE_DTMF, "1#", 5));
    std::vector<std::pair<char, DWORD>> digits;
    for (int i = 0; i < 4; ++i) {
        auto m = b.WaitMessage(LINE_MONITORDIGITS);
        ASSERT_TRUE(m);
        EXPECT_EQ(callee, m->hDevice);
        digits.emplace_back((char)m->dwParam1, (DWORD)m->dwParam2);
    }
    EXPECT_EQ((std::vector<std::pair<char, DWORD>>{{'1', LINEDIGITMODE_DTMF},
                                                   {'1', LINEDIGITMODE_DTMFEND},
                                                   {'#', LINEDIGITMODE_DTMF},
                                                   {'#', LINEDIGITMODE_DTMFEND}}),
              digits);
    auto done = a.WaitMessage(LINE_GENERATE);
    ASSERT_TRUE(done);
    EXPECT_EQ(LINEGENERATETERM_DONE, done->dwParam1);
    // Pulse dialing has no '#', so the request is refused at once and nothing is sent.
    EXPECT_EQ(LINEERR_INVALDIGITS, lineGenerateDigitsA(caller, LINEDIGITMODE_PULSE, "1#", 5));

    char buffer[8] = {};
    // The buffer is filled after this function returned, so it must stay alive until
    // LINE_GATHERDIGITS. Gathering ends at 5 digits or at '#', and the terminator is stored too:
    // "42#9" leaves "42#". Zero timeouts mean no time limit.
    ASSERT_EQ(0, lineGatherDigitsA(callee, LINEDIGITMODE_DTMF, buffer, 5, "#", 0, 0));
    ASSERT_EQ(0, lineGenerateDigitsA(caller, LINEDIGITMODE_DTMF, "42#9", 5));
    auto gathered = b.WaitMessage(LINE_GATHERDIGITS);
    ASSERT_TRUE(gathered);
    EXPECT_EQ(LINEGATHERTERM_TERMDIGIT, gathered->dwParam1);
    EXPECT_STREQ("42#", buffer);
    // Without this wait the trailing 9 could arrive during the next gathering and stop its
    // first-digit timeout from being reached.
    ASSERT_TRUE(a.WaitMessage(LINE_GENERATE));  // the rest of "42#9" has been sent
    // Nobody sends a digit now, so the 30 ms limit for the first one ends the gathering.
    ASSERT_EQ(0, lineGatherDigitsA(callee, LINEDIGITMODE_DTMF, buffer, 5, "", 30, 0));
    auto timeout = b.WaitMessage(LINE_GATHERDIGITS);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(LINEGATHERTERM_FIRSTTIMEOUT, timeout->dwParam1);

    ASSERT_GT(lineHold(caller), 0);
    ASSERT_TRUE(a.WaitState(caller, LINECALLSTATE_ONHOLD));
    DWORD waveIn = 0;
    vtapi::WaveDevicesOfCall(caller, &waveIn, nullptr);
    vtapi::WaveRoute route;
    ASSERT_TRUE(vtapi::GetWaveRoute(waveIn, true, &route));
    EXPECT_FALSE(route.connected);
    // Masking with both bits checks two things at once: unhold is offered and hold no longer is.
    EXPECT_EQ(LINECALLFEATURE_UNHOLD, Status(caller).dwCallFeatures & (LINECALLFEATURE_UNHOLD | LINECALLFEATURE_HOLD));
    EXPECT_EQ(LINEERR_INVALCALLSTATE, lineHold(caller));
    ASSERT_GT(lineUnhold(caller), 0);
    ASSERT_TRUE(a.WaitState(caller, LINECALLSTATE_CONNECTED));
}

TEST_F(TelephonyCall, OutsidePartyCallsALine) {
    EventApp b;
    b.Open(1);
    vtapi::IncomingCall in;
    in.callerNumber = "5551234";
    in.callerName = "Alice";
    // Line id 2 is device 1, the one app b opened. The result identifies the outside party, not a
    // call handle of the app.
    DWORD remote = vtapi::InjectIncomingCall(2, in);
    ASSERT_NE(0u, remote);
    HCALL call = b.WaitNewCall();
    ASSERT_TRUE(b.WaitState(call, LINECALLSTATE_OFFERING));
    Info info;
    ASSERT_EQ(0, info.Fetch(call));
    EXPECT_EQ("5551234", info.Text(info.info()->dwCallerIDSize, info.info()->dwCallerIDOffset));
    EXPECT_EQ("Alice", info.Text(info.info()->dwCallerIDNameSize, info.info()->dwCallerIDNameOffset));
    EXPECT_EQ(LINECALLORIGIN_EXTERNAL, info.info()->dwOrigin);
    EXPECT_EQ(vtapi::RemoteState::Ringing, vtapi::GetRemoteState(remote));
    // The line is already ringing, so the second outside party still gets an id of its own, and
    // its state is busy.
    EXPECT_EQ(vtapi::RemoteState::Busy, vtapi::GetRemoteState(vtapi::InjectIncomingCall(2, in)));

    ASSERT_GT(lineAnswer(call, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitState(call, LINECALLSTATE_CONNECTED));
    EXPECT_EQ(vtapi::RemoteState::Connected, vtapi::GetRemoteState(remote));
    EXPECT_EQ(remote, vtapi::RemoteOfCall(call));
    ASSERT_EQ(0, lineMonitorDigits(call, LINEDIGITMODE_DTMF));
    ASSERT_TRUE(vtapi::RemoteSendDigits(remote, "7", 5));
    auto digit = b.WaitMessage(LINE_MONITORDIGITS);
    ASSERT_TRUE(digit);
    EXPECT_EQ((DWORD_PTR)'7', digit->dwParam1);
    ASSERT_TRUE(vtapi::RemoteHangUp(remote));
    auto m = b.WaitState(call, LINECALLSTATE_DISCONNECTED);
    ASSERT_TRUE(m);
    EXPECT_EQ(LINEDISCONNECTMODE_NORMAL, m->dwParam2);
    // The outside party's id can still be queried after it hung up.
    EXPECT_EQ(vtapi::RemoteState::Disconnected, vtapi::GetRemoteState(remote));
    ASSERT_GT(lineDrop(call, nullptr, 0), 0);
    ASSERT_TRUE(b.WaitState(call, LINECALLSTATE_IDLE));
    ASSERT_EQ(0, lineDeallocateCall(call));

    // Caller id that follows the first ring.
    in.callerIdAfterFirstRing = true;
    // The first call is finished by now. Otherwise this party would find the line busy, as the
    // second one did above.
    vtapi::InjectIncomingCall(2, in);
    HCALL later = b.WaitNewCall();
    ASSERT_TRUE(b.WaitState(later, LINECALLSTATE_OFFERING));
    // The message says only which part of the call information changed, so the app has to fetch
    // the information again to read the name.
    auto ci = b.WaitMessage(LINE_CALLINFO);
    ASSERT_TRUE(ci);
    EXPECT_EQ(later, ci->hDevice);
    EXPECT_EQ(LINECALLINFOSTATE_CALLERID, ci->dwParam1);
    ASSERT_EQ(0, info.Fetch(later));
    EXPECT_EQ("Alice", info.Text(info.info()->dwCallerIDNameSize, info.info()->dwCallerIDNameOffset));
}

TEST_F(TelephonyCall, DeallocatingOrClosingEndsTheCall) {
    EventApp a, b;
    HLINE lineA = a.Open(0);
    HLINE lineB = b.Open(1);
    auto [caller, callee] = Connect(a, lineA, b, false);
    // Giving up the caller's handle ends the ringing call, and the other side sees a disconnect as
    // if the caller had dropped it.
    EXPECT_EQ(0, lineDeallocateCall(caller));  // while ringing
    auto m = b.WaitState(callee, LINECALLSTATE_DISCONNECTED);
    ASSERT_TRUE(m);
    EXPECT_EQ(LINECALLSTATE_DISCONNECTED, Status(callee).dwCallState);
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineDrop(caller, nullptr, 0));
    ASSERT_EQ(0, lineDeallocateCall(callee));

    auto [caller2, callee2] = Connect(a, lineA, b);
    // Closing the line also invalidates the handles of its calls, so caller2 is gone without
    // having been deallocated.
    ASSERT_EQ(0, lineClose(lineA));
    ASSERT_TRUE(b.WaitState(callee2, LINECALLSTATE_DISCONNECTED));
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineDrop(caller2, nullptr, 0));

    // Here the service closes the line, and the app learns of it from LINE_CLOSE. The disconnected
    // call still held on that line loses its handle too.
    ASSERT_TRUE(vtapi::CloseLineHandle(lineB));
    auto close = b.WaitMessage(LINE_CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(lineB, close->hDevice);
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineDrop(callee2, nullptr, 0));
}

TEST_F(TelephonyCall, ForwardedLineSendsItsCallsOn) {
    EventApp a, b, c;
    HLINE lineA = a.Open(0), lineB = b.Open(1);
    c.Open(2);
    // The list as a caller builds it: the fixed part, then the texts behind the entries.
    std::vector<BYTE> buf(64);
    auto* list = reinterpret_cast<LINEFORWARDLIST*>(buf.data());
    // The two leading DWORDs take 8 bytes and one entry of six DWORDs takes 24, so the text starts
    // at 32. "1003" with its terminator adds 5, for 37 in all.
    list->dwTotalSize = 32 + 5;
    list->dwNumEntries = 1;
    list->ForwardList[0].dwForwardMode = LINEFORWARDMODE_UNCOND;
    list->ForwardList[0].dwDestAddressSize = 5;
    list->ForwardList[0].dwDestAddressOffset = 32;
    std::memcpy(buf.data() + 32, "1003", 5);
    // A value other than 0 shows that lineForwardA really writes the handle, setting it to 0 when
    // there is no consultation call.
    HCALL consult = 77;
    // TRUE forwards all addresses of the line, so the address id 0 has no effect. The 3 is the
    // number of rings without an answer and is read back from the address status below.
    LONG id = lineForwardA(lineB, TRUE, 0, list, 3, &consult, nullptr);
    ASSERT_GT(id, 0);
    EXPECT_EQ(0u, consult);
    auto state = b.WaitMessage(LINE_ADDRESSSTATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(LINEADDRESSSTATE_FORWARD, state->dwParam2);

    std::vector<BYTE> st(1024);
    auto* status = reinterpret_cast<LINEADDRESSSTATUS*>(st.data());
    status->dwTotalSize = 1024;
    ASSERT_EQ(0, lineGetAddressStatusA(lineB, 0, status));
    ASSERT_EQ(1u, status->dwForwardNumEntries);
    EXPECT_EQ(3u, status->dwNumRingsNoAnswer);
    LINEFORWARD entry;
    std::memcpy(&entry, st.data() + status->dwForwardOffset, sizeof entry);
    EXPECT_EQ(LINEFORWARDMODE_UNCOND, entry.dwForwardMode);
    // The text offset counts from the start of the address status, not from the entry that was
    // copied out.
    EXPECT_STREQ("1003", reinterpret_cast<char*>(st.data()) + entry.dwDestAddressOffset);

    HCALL caller = 0;
    ASSERT_GT(lineMakeCallA(lineA, &caller, "1002", 0, nullptr), 0);
    HCALL callee = c.WaitNewCall();
    ASSERT_TRUE(c.WaitState(callee, LINECALLSTATE_OFFERING));
    Info info;
    ASSERT_EQ(0, info.Fetch(callee));
    // The call keeps its history: the reason says it was forwarded unconditionally, and the
    // redirecting id is the number first dialed.
    EXPECT_EQ(LINECALLREASON_FWDUNCOND, info.info()->dwReason);
    EXPECT_EQ("1002", info.Text(info.info()->dwRedirectingIDSize, info.info()->dwRedirectingIDOffset));
    // Asked after app c was offered the call, so a short wait is enough to see that the forwarding
    // line was not offered it as well.
    EXPECT_FALSE(b.WaitMessage(LINE_APPNEWCALL, 20));

    ASSERT_GT(lineForwardA(lineB, TRUE, 0, nullptr, 0, nullptr, nullptr), 0);
    // The status is read without waiting for the reply: the null list has removed the forwarding
    // by the time lineForwardA returns.
    ASSERT_EQ(0, lineGetAddressStatusA(lineB, 0, status));
    EXPECT_EQ(0u, status->dwForwardNumEntries);
    // Nine entries would need 8 + 9 * 24 = 224 bytes, but dwTotalSize still says 37. The list is
    // refused directly, without a request id.
    list->dwNumEntries = 9;
    EXPECT_EQ(LINEERR_INVALPARAM, lineForwardA(lineB, TRUE, 0, list, 0, nullptr, nullptr));
}

TEST_F(TelephonyCall, MakeCallRequestsReachTheRecipient) {
    EXPECT_EQ(TAPIERR_NOREQUESTRECIPIENT, vtapi::PostMakeCallRequest("1002"));
    EventApp a;
    // 1024 is the registration instance, which comes back as the callback instance of
    // LINE_REQUEST, since such a request belongs to no open line.
    ASSERT_EQ(0, lineRegisterRequestRecipient(a.h, 1024, LINEREQUESTMODE_MAKECALL, TRUE));
    ASSERT_EQ(0, vtapi::PostMakeCallRequest("1002", "Dialer", "Bob", "hello"));
    auto m = a.WaitMessage(LINE_REQUEST);
    ASSERT_TRUE(m);
    EXPECT_EQ(1024u, m->dwCallbackInstance);
    EXPECT_EQ(LINEREQUESTMODE_MAKECALL, m->dwParam1);
    LINEREQMAKECALLW request{};
    // LINE_REQUEST tells only the kind of request. The texts, posted as narrow strings, are
    // fetched here as UTF-16.
    ASSERT_EQ(0, lineGetRequestW(a.h, LINEREQUESTMODE_MAKECALL, &request));
    EXPECT_EQ(std::u16string(u"1002"), std::u16string(request.szDestAddress));
    EXPECT_EQ(std::u16string(u"Bob"), std::u16string(request.szCalledParty));
    EXPECT_EQ(std::u16string(u"hello"), std::u16string(request.szComment));
    // Fetching takes the request out of the queue. An empty queue and a missing registration give
    // different errors, as the check after unregistering shows.
    EXPECT_EQ(LINEERR_NOREQUEST, lineGetRequestW(a.h, LINEREQUESTMODE_MAKECALL, &request));
    ASSERT_EQ(0, lineRegisterRequestRecipient(a.h, 1024, LINEREQUESTMODE_MAKECALL, FALSE));
    EXPECT_EQ(LINEERR_NOTREGISTERED, lineGetRequestW(a.h, LINEREQUESTMODE_MAKECALL, &request));
}

TEST_F(TelephonyCall, InjectedMessagesCarryTheOpensInstance) {
    EventApp a, b;
    HLINE lineA = a.Open(0);
    b.Open(1);
    auto [caller, callee] = Connect(a, lineA, b);
    // The test gives no instance; the service adds the one from the open of the call's line. Here
    // it is 100, the same number as the tone id passed as the first parameter.
    ASSERT_TRUE(vtapi::InjectCallMessage(caller, LINE_MONITORTONE, 100, 0, 0));
    auto m = a.WaitMessage(LINE_MONITORTONE);
    ASSERT_TRUE(m);
    EXPECT_EQ(caller, m->hDevice);
    EXPECT_EQ(100u, m->dwCallbackInstance);
    EXPECT_EQ(100u, m->dwParam1);
    ASSERT_TRUE(vtapi::InjectLineDeviceMessage(lineA, LINE_LINEDEVSTATE, LINEDEVSTATE_CAPSCHANGE, 0, 0));
    auto d = a.WaitMessage(LINE_LINEDEVSTATE);
    ASSERT_TRUE(d);
    EXPECT_EQ(lineA, d->hDevice);
    // A handle that belongs to no call is refused, and nothing is sent.
    EXPECT_FALSE(vtapi::InjectCallMessage(0xDEAD, LINE_CALLINFO, 0, 0, 0));
}

}  // namespace
