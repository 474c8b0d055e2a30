// The call wrapper on its own: state and mode texts, the cached state, the idle drop, and what the
// device-id and park queries answer when TAPI refuses them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {

// Exercises CTapiCall alone, on the stack, without a line or a control. Its handle is one the
// virtual service does not know, so queries fail and the fallback answers can be checked. Where
// TAPI must not be asked, a test forces a result and then calls the TAPI function directly:
// receiving the forced result proves that the wrapper left it unused. Tests that still have a
// handle at the end remove it with Init(nullptr, 0) before the wrapper is destroyed.
constexpr HCALL kNoSuchCall = 0x7FFF0001;

// Clears forced results, since one left waiting would answer a call in a later test.
class CallWrapperTest : public ::testing::Test {
protected:
    void TearDown() override { vtapi::ClearForcedResults(); }
};

// The same mode bit reads differently by state: 0x1 is "(Active)" when offering, "(Normal)" when
// disconnected and nothing on hold. A missing text is an empty string and not null, which
// EXPECT_STREQ would tell apart.
TEST(CallTextTest, StateNamesAndModeTexts) {
    struct Case {
        DWORD state, mode;
        const char* name;
        const char* mode_text;
    } cases[] = {
        {LINECALLSTATE_IDLE, 0, "Idle", ""},
        {LINECALLSTATE_OFFERING, 0x1, "Offering", "(Active)"},
        {LINECALLSTATE_OFFERING, 0x4, "Offering", ""},
        {LINECALLSTATE_DIALTONE, 0x8, "Dialtone", "(External)"},
        {LINECALLSTATE_BUSY, 0x2, "Busy", "(Trunk)"},
        {LINECALLSTATE_CONNECTED, 0x10, "Connected", "(Confirmed)"},
        {LINECALLSTATE_CONNECTED, 0x20, "Connected", ""},
        {LINECALLSTATE_ONHOLD, 0x1, "On Hold", ""},
        {LINECALLSTATE_ONHOLDPENDCONF, 0, "On Hold Pending Conference", ""},
        {LINECALLSTATE_ONHOLDPENDTRANSFER, 0, "On Hold Pending Transfer", ""},
        {LINECALLSTATE_DISCONNECTED, 0x1, "Disconnected", "(Normal)"},
        {LINECALLSTATE_DISCONNECTED, 0x2, "Disconnected", ""},  // UNKNOWN has no text
        {LINECALLSTATE_DISCONNECTED, 0x800, "Disconnected", ""},
        {LINECALLSTATE_DISCONNECTED, 0x10000, "Disconnected", "(QOS Unavalable)"},
        {LINECALLSTATE_DISCONNECTED, 0x80000, "Disconnected", "(Canceled)"},
        {LINECALLSTATE_UNKNOWN, 0x1, "Unknown", ""},
        {0x3, 0x1, "Unknown", ""},  // not one state
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(CTapiCall::CallStateName(c.state), c.name) << std::hex << c.state;
        EXPECT_STREQ(CTapiCall::CallStateModeText(c.state, c.mode), c.mode_text) << std::hex << c.state << "/" << c.mode;
    }
}

TEST_F(CallWrapperTest, StateUnknownWhenTheStatusCannotBeReadAndKept) {
    CTapiCall call;
    call.Init(nullptr, kNoSuchCall);
    // The failed query settles the state as unknown, and that answer is kept.
    EXPECT_EQ(call.GetCallState(), LINECALLSTATE_UNKNOWN);
    EXPECT_EQ(call.GetCallStateString(), "Unknown ");
    EXPECT_EQ(call.GetCallStatus(), nullptr);
    // Only a state message changes it afterwards.
    call.OnCallState(LINECALLSTATE_CONNECTED, 0, 0);
    EXPECT_EQ(call.GetCallState(), LINECALLSTATE_CONNECTED);
    EXPECT_EQ(call.GetCallStateString(), "Connected ");
    call.Init(nullptr, 0);
}

TEST_F(CallWrapperTest, DropOfAnIdleCallAsksNothing) {
    CTapiCall call;
    call.Init(nullptr, kNoSuchCall);
    vtapi::ForceResult("lineDrop", LINEERR_OPERATIONFAILED, 1);
    // The wrapper decides by the state it has kept, so a message is enough to make the call idle.
    call.OnCallState(LINECALLSTATE_IDLE, 0, 0);
    EXPECT_EQ(call.Drop(), 0u);
    // The forced answer is still waiting: lineDrop was not called.
    EXPECT_EQ(lineDrop(kNoSuchCall, nullptr, 0), LINEERR_OPERATIONFAILED);
    // The forced result was used up by the direct call above. Once the state is no longer idle
    // Drop() does ask TAPI, and the error is TAPI's own for the unknown handle.
    call.OnCallState(LINECALLSTATE_CONNECTED, 0, 0);
    EXPECT_TRUE(IsTapiError(call.Drop()));
    call.Init(nullptr, 0);
}

TEST_F(CallWrapperTest, QueriesOfACallTapiDoesNotKnow) {
    CTapiCall call;
    call.Init(nullptr, kNoSuchCall);
    // Failure has no separate signal here: the caller gets 0, null or an empty string.
    EXPECT_EQ(call.GetWaveInID(), 0u);
    EXPECT_EQ(call.GetWaveOutID(), 0u);
    EXPECT_EQ(call.GetCommHandle(), nullptr);
    EXPECT_EQ(call.GetCommDevice(), "");
    EXPECT_EQ(call.GetCallInfo(), nullptr);
    EXPECT_EQ(call.GetAddress(), nullptr);
    for (const std::string& text : {call.GetCallerIDNumber(), call.GetCallerIDName(), call.GetCalledIDNumber(),
                                    call.GetConnectedIDName(), call.GetRedirectingIDNumber()})
        EXPECT_EQ(text, "");
    std::vector<CHeldCall> related;
    EXPECT_TRUE(IsTapiError(call.GetConfRelatedCalls(related)));
    EXPECT_TRUE(related.empty());

    // Out calls stay null on failure.
    CHeldCall consult(&call);  // a bare wrapper counts no references: holding it takes none
    CHeldCall conference(&call);
    EXPECT_TRUE(IsTapiError(call.SetupTransfer(&consult, nullptr)));
    EXPECT_FALSE(consult);
    consult = CHeldCall(&call);
    EXPECT_TRUE(IsTapiError(call.SetupConference(&conference, &consult, 3, nullptr)));
    EXPECT_FALSE(conference);
    EXPECT_FALSE(consult);
    call.Init(nullptr, 0);
}

// With directed parking the address is input and the buffer is left alone. Otherwise the buffer is
// to receive the address, and it is zeroed even though the request fails.
TEST_F(CallWrapperTest, ParkTouchesTheBufferOnlyWhenNotDirected) {
    CTapiCall call;
    call.Init(nullptr, kNoSuchCall);
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(IsTapiError(call.Park(LINEPARKMODE_DIRECTED, "2000", buffer, sizeof(buffer))));
    // The buffer has no terminating zero, so the length is passed explicitly. This also makes the
    // later comparison cover all eight bytes and not just the first.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), "xxxxxxxx");
    EXPECT_TRUE(IsTapiError(call.Park(LINEPARKMODE_NONDIRECTED, nullptr, buffer, sizeof(buffer))));
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'));
    call.Init(nullptr, 0);
}

TEST_F(CallWrapperTest, DeallocateGivesTheHandleUpOnce) {
    CTapiCall call;
    call.Init(nullptr, kNoSuchCall);
    // Success must be forced because the service does not know the handle.
    vtapi::ForceResult("lineDeallocateCall", 0, 1);
    EXPECT_EQ(call.Deallocate(), 0);
    EXPECT_EQ(call.GetHandle(), 0u);
    EXPECT_EQ(call.IsAvailable(), 0u);
    // Without a handle nothing is asked: a forced failure stays unused.
    vtapi::ForceResult("lineDeallocateCall", LINEERR_OPERATIONFAILED, 1);
    EXPECT_EQ(call.Deallocate(), 0);
    // An unknown handle would not give this particular error by itself, so it is the forced
    // result, left unused by the second Deallocate().
    EXPECT_EQ(lineDeallocateCall(kNoSuchCall), LINEERR_OPERATIONFAILED);
}

// The first taker gets true and has to release the line's reference; later ones get false. This
// keeps a repeated Deallocate() from releasing it twice. DetachLine() uses up the same right.
TEST(CallWrapperReferenceTest, TheLinesReferenceIsHandedOverOnce) {
    CTapiCall call;
    EXPECT_TRUE(call.TakeLineReference());
    EXPECT_FALSE(call.TakeLineReference());
    CTapiCall detached;
    detached.DetachLine();  // the line took its reference along
    EXPECT_FALSE(detached.TakeLineReference());
}

}  // namespace
