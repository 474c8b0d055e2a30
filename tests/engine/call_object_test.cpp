// The call object against the virtual telephony service: its name, the validity registry, the
// information getters with and without call information, wave device resolution, Deallocate, and
// Answer and Drop on a call from one line to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Pump.h"
#include "TestFiles.h"
#include "control/Vesmor.h"
#include "media/Pipe.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Line.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

// Drives CCall objects through the virtual telephony service and checks results, log lines,
// messages and reference counts. Some calls are detached, built on a handle the service does not
// know, so that queries fail unless a result is forced; others are really offered or made on
// opened lines. The service is reset before a test, and the test then calls Start() itself to
// create the control. State changes arrive as messages, so tests pump until a condition holds
// instead of reading the state at once. A test gives back its own call references before TearDown
// takes the control and its lines away.
constexpr HCALL kNoSuchCall = 0x7FFF0002;

// Release() reports the count that is left and does not delete the object, so whoever brings it to
// 0 has to call Destroy(). A null object is accepted.
void Release(IMyIUnknown* object) {
    if (object && object->Release() == 0) object->Destroy();
}

class CallObjectTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vtapi::Reset()); }
    // The control goes first, so that its lines are closed before the service is reset. Forced
    // results are cleared too, or one left unused would answer a call in the next test. A test
    // that destroys the control itself must set the pointer to null, or it would be destroyed
    // twice here.
    void TearDown() override {
        if (control) {
            control->Uninitialize();
            control->Destroy();
        }
        vtapi::ClearForcedResults();
        EXPECT_TRUE(vtapi::Reset());
    }
    // Not part of SetUp, because a test may have to add lines to the service first. The log path
    // is set before Initialize(). A failing ASSERT leaves only this function, not the test that
    // called it.
    void Start() {
        control = new CVesmor();
        logPath = dir.File("call.log");
        control->set_LogFile(logPath.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        ASSERT_TRUE(started);
    }
    // The pointers are borrowed: no references are taken, so they are good only while the control
    // keeps its lines.
    std::vector<CLine*> Lines() {
        std::vector<CLine*> out;
        for (CTapiLine* l : control->GetClient()->lines.Items()) out.push_back(static_cast<CLine*>(l));
        return out;
    }
    // Searches for the number with its parentheses: "1001" looks for "(1001)" in the line's name,
    // so a longer number such as 11001 does not match. The result is borrowed, and null when no
    // line fits.
    CLine* LineOfNumber(const std::string& number) {
        for (CLine* line : Lines())
            if (line->GetName().find("(" + number + ")") != std::string::npos) return line;
        return nullptr;
    }
    // Null means either that no line has the number or that the line did not open. The caller gets
    // no reference.
    CLine* OpenLine(const std::string& number) {
        CLine* line = LineOfNumber(number);
        VARIANT_BOOL_T opened = 0;
        if (line) line->Open(&opened);
        return opened ? line : nullptr;
    }
    // A call object on the line for a handle TAPI does not know, held by the test (and by "the line").
    CCall* MakeDetachedCall(CLine* line, HCALL handle) {
        // A new call has a count of 0, so the AddRef makes it 1. That one count plays the part of
        // the line's reference, which Deallocate() gives up; a test that deallocates therefore
        // takes a second one to keep the object alive.
        CCall* call = new CCall();
        call->AddRef();  // the line's
        call->Init(line, handle);
        return call;
    }
    // An incoming call from outside, offered on the line; held by the test.
    CCall* Offer(CLine* line, const std::string& number, const vtapi::IncomingCall& incoming) {
        if (!vtapi::InjectIncomingCall(vtapi::LineIdOfNumber(number), incoming)) return nullptr;
        CCall* call = nullptr;
        // The assignment inside the condition is intended: each poll tries to acquire, and the
        // first call found ends the wait with its reference already taken. After a timeout the
        // call is still null, so the result of PumpUntil is not needed.
        PumpUntil([&] { return (call = line->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; });
        return call;
    }
    // The end-of-call messages waiting for the control's window; each is then handled.
    int TakeEndCallMessages() {
        int count = 0;
        MSG msg;
        // The filter names one message as both ends of the range, so other messages stay queued
        // for PumpUntil. PeekMessageA does not wait, which means that only messages already posted
        // are counted.
        while (PeekMessageA(&msg, control->GetWindowHandle(), WM_VESMOR_END_CALL, WM_VESMOR_END_CALL, PM_REMOVE)) {
            ++count;
            DispatchMessageA(&msg);
        }
        return count;
    }
    // Reads the log again on each call, so lines written since the last look are found. The text
    // must lie within one line.
    bool LogHas(const std::string& part) {
        std::vector<std::string> log = LogLines(logPath);
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Members are destroyed after TearDown, so the directory still exists while the control shuts
    // down and may write to its log.
    ScratchDir dir;
    std::string logPath;
    // Null until Start() has run, and again after a test has destroyed the control itself.
    CVesmor* control = nullptr;
};

TEST_F(CallObjectTest, NameCarriesLineAndHandleCutAt99Characters) {
    const std::string longName(100, 'N');
    vtapi::LineConfig config;
    config.name = longName;
    // Has to come before Start(), so that the line is there when the control initializes.
    vtapi::AddLine(config);
    Start();
    CLine* longLine = nullptr;
    for (CLine* line : Lines())
        if (line->GetName() == longName) longLine = line;
    ASSERT_NE(longLine, nullptr);

    CCall* call = MakeDetachedCall(longLine, 0x1abc);
    // The line's name alone is 100 characters long: the cut drops its last N and leaves no room
    // for the handle part.
    EXPECT_EQ(std::string(call->GetName()), longName.substr(0, 99));
    Release(call);

    CLine* first = LineOfNumber("1001");
    call = MakeDetachedCall(first, 0x1abc);
    // The handle is written in lower-case hex without leading zeros.
    EXPECT_EQ(std::string(call->GetName()), first->GetName() + " (HCALL:0x1abc)");
    EXPECT_EQ(call->GetLine(), first);
    EXPECT_EQ(call->GetTag(), "ICAL");
    EXPECT_EQ(call->GetMonitorDigitMode(), static_cast<DWORD>(LINEDIGITMODE_DTMFEND));
    // The difference is unsigned, so it stays right even when the tick count wraps to 0 between
    // the two readings.
    EXPECT_LE(GetTickCount() - call->GetStartTick(), 1000u);
    Release(call);
}

// Two things decide: the address must be registered as a call, and the tag must be one of the
// accepted ones. A hold follows the same verdict and takes a reference only when the call is
// valid.
TEST_F(CallObjectTest, ValidityFollowsTheRegistryAndTheMark) {
    Start();
    CCall* call = MakeDetachedCall(LineOfNumber("1001"), kNoSuchCall);
    // "ICA" and "" cover tags shorter than four characters. The last row returns to "ICAL", which
    // shows that a refusal does not stick and leaves the call valid for the steps below.
    struct Case {
        const char* tag;
        bool valid;
    } cases[] = {{"ICAL", true}, {"@CAL", true}, {"XCAL", false}, {"ICA", false}, {"", false}, {"ICAL", true}};
    for (const Case& c : cases) {
        call->SetTag(c.tag);
        EXPECT_EQ(IsValidCallObject(call), c.valid) << c.tag;
        CCallHold hold(call);
        EXPECT_EQ(static_cast<bool>(hold), c.valid) << c.tag;
    }
    call->MarkClosing();
    EXPECT_TRUE(call->IsClosing());
    // Puts back the tag that a new call carries, so that the holds below do not depend on what the
    // mark did.
    call->SetTag("ICAL");

    int notACall = 0;
    EXPECT_FALSE(IsValidCallObject(nullptr));
    EXPECT_FALSE(IsValidCallObject(&notACall));
    EXPECT_EQ(AcquireCallObject(&notACall), nullptr);

    {
        CCallHold hold(call);
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold.Get(), call);
        // One reference from MakeDetachedCall and one from the hold; the hold gives its own back
        // at the end of the block.
        EXPECT_EQ(call->RefCount(), 2);
    }
    EXPECT_EQ(call->RefCount(), 1);

    // A hold may be the last reference: the call goes with it, and its address is refused afterwards.
    const void* gone = call;
    {
        // The count goes from 1 to 2 with the hold, back to 1 with Release(), and to 0 when the
        // hold ends, which destroys the call. Afterwards the old pointer serves only as an address
        // to look up and must not be dereferenced.
        CCallHold hold(call);
        call->Release();
    }
    EXPECT_FALSE(IsValidCallObject(gone));
    EXPECT_EQ(AcquireCallObject(gone), nullptr);

    // A call that no one holds yet is not handed out.
    CCall* fresh = new CCall();
    // Valid does not imply that the call can be acquired: at count 0 the first answer is yes and
    // the second is null. As no reference was ever taken, the object is removed with Destroy()
    // directly.
    EXPECT_TRUE(IsValidCallObject(fresh));
    EXPECT_EQ(AcquireCallObject(fresh), nullptr);
    EXPECT_EQ(fresh->RefCount(), 0);
    fresh->Destroy();
}

TEST_F(CallObjectTest, InformationWithoutCallInformation) {
    Start();
    CCall* call = MakeDetachedCall(LineOfNumber("1001"), kNoSuchCall);
    // Without call information the identifiers answer -1 and the flags, origin, reason and modes
    // answer 0, still with S_OK. A caller can recognise the missing information only by the value.
    struct Getter {
        HRESULT (CCall::*get)(LONG*);
        LONG expected;
    } getters[] = {
        {&CCall::get_CallID, -1},           {&CCall::get_RelatedCallID, -1},     {&CCall::get_TrunkNo, -1},
        {&CCall::get_CallerIDFlags, 0},     {&CCall::get_CalledIDFlags, 0},      {&CCall::get_ConnectedIDFlags, 0},
        {&CCall::get_RedirectionIDFlags, 0}, {&CCall::get_RedirectingIDFlags, 0}, {&CCall::get_CallOrigin, 0},
        {&CCall::get_CallReason, 0},        {&CCall::get_MediaMode, 0},          {&CCall::get_BearerMode, 0},
    };
    for (const Getter& g : getters) {
        // 1234 is no expected value, so the check also proves that the getter wrote its result.
        LONG value = 1234;
        EXPECT_EQ((call->*g.get)(&value), S_OK);
        EXPECT_EQ(value, g.expected);
        EXPECT_EQ((call->*g.get)(nullptr), E_INVALIDARG);
    }
    // Without a call status the out value stays as it was.
    for (auto get : {&CCall::get_StateMode, &CCall::get_Privilege, &CCall::get_Features}) {
        // Here 1234 has to survive: S_OK does not mean that a value was written, so callers must
        // initialise the variable themselves.
        LONG value = 1234;
        EXPECT_EQ((call->*get)(&value), S_OK);
        EXPECT_EQ(value, 1234);
    }
    LONG state = 0;
    EXPECT_EQ(call->get_CallState(&state), S_OK);
    EXPECT_EQ(state, static_cast<LONG>(LINECALLSTATE_UNKNOWN));
    std::string text = "x";
    EXPECT_EQ(call->get_CallStateString(text), S_OK);
    // The text is the state name, a blank and the mode text. The blank stays when there is no mode
    // text.
    EXPECT_EQ(text, "Unknown ");
    // The string still holds "Unknown " at this point, so the empty result shows that the getter
    // clears it.
    EXPECT_EQ(call->get_CallerIDNumber(text), S_OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(call->get_ConnectedIDName(text), S_OK);
    EXPECT_EQ(text, "");

    VARIANT buffer;
    VariantInit(&buffer);
    EXPECT_EQ(call->CallInfoBuffer(2, &buffer), E_FAIL);
    // Missing call information is reported even for a null variant, whereas the number getters in
    // the table answer null with E_INVALIDARG.
    EXPECT_EQ(call->CallInfoBuffer(2, nullptr), E_FAIL);

    LONG handle = 0;
    EXPECT_EQ(call->get_Handle(&handle), S_OK);
    EXPECT_EQ(handle, static_cast<LONG>(kNoSuchCall));
    CLine* owner = nullptr;
    EXPECT_EQ(call->get_LineOwner(&owner), S_OK);
    EXPECT_EQ(owner, call->GetLine());
    // get_LineOwner hands out a reference of its own, which has to be given back. The control's
    // reference keeps the line alive.
    Release(owner);
    Release(call);
}

TEST_F(CallObjectTest, InformationOfAnOfferedCall) {
    Start();
    CLine* line = OpenLine("1002");
    ASSERT_NE(line, nullptr);
    vtapi::IncomingCall incoming;
    incoming.callerNumber = "5551234";
    incoming.callerName = "Ann Example";
    // From here on the service knows the handle, so the same getters deliver real data instead of
    // their defaults.
    CCall* call = Offer(line, "1002", incoming);
    ASSERT_NE(call, nullptr);

    std::string text;
    EXPECT_EQ(call->get_CallerIDNumber(text), S_OK);
    EXPECT_EQ(text, "5551234");
    EXPECT_EQ(call->get_CallerIDName(text), S_OK);
    EXPECT_EQ(text, "Ann Example");
    EXPECT_EQ(call->get_CallStateString(text), S_OK);
    EXPECT_EQ(text, "Offering (Active)");
    LONG value = 0;
    EXPECT_EQ(call->get_CallerIDFlags(&value), S_OK);
    EXPECT_EQ(static_cast<DWORD>(value), LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME);
    EXPECT_EQ(call->get_MediaMode(&value), S_OK);
    EXPECT_EQ(static_cast<DWORD>(value), LINEMEDIAMODE_INTERACTIVEVOICE);
    EXPECT_EQ(call->get_CallID(&value), S_OK);
    EXPECT_NE(value, -1);
    EXPECT_EQ(call->get_StateMode(&value), S_OK);
    EXPECT_EQ(static_cast<DWORD>(value), LINEOFFERINGMODE_ACTIVE);
    value = 0;
    EXPECT_EQ(call->get_Privilege(&value), S_OK);
    EXPECT_NE(value, 0);

    VARIANT buffer;
    VariantInit(&buffer);
    // An index without data behind it is no error: the result is S_OK and an empty variant.
    EXPECT_EQ(call->CallInfoBuffer(9, &buffer), S_OK);
    EXPECT_EQ(V_VT(&buffer), VT_EMPTY);
    EXPECT_EQ(call->CallInfoBuffer(0, &buffer), S_OK);  // no user-user information
    EXPECT_EQ(V_VT(&buffer), VT_EMPTY);

    // Call data set through TAPI comes back as a byte array with lower bound 1.
    const BYTE data[] = {7, 8, 9};
    EXPECT_EQ(call->SetCallData(data, sizeof(data)), 0u);
    // A plain GetCallInfo() answers with the block already kept, which was read before the call
    // data was set. The forced read brings the new data in.
    ASSERT_NE(call->GetCallInfo(true), nullptr);
    EXPECT_EQ(call->CallInfoBuffer(2, &buffer), S_OK);
    ASSERT_EQ(V_VT(&buffer), VT_ARRAY | VT_UI1);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(V_ARRAY(&buffer), 1, &lower);
    SafeArrayGetUBound(V_ARRAY(&buffer), 1, &upper);
    EXPECT_EQ(lower, 1);
    // Both bounds are inclusive, so 1 to 3 means three bytes.
    EXPECT_EQ(upper, 3);
    void* bytes = nullptr;
    ASSERT_EQ(SafeArrayAccessData(V_ARRAY(&buffer), &bytes), S_OK);
    EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(bytes), static_cast<BYTE*>(bytes) + 3),
              std::vector<BYTE>(data, data + 3));
    // Must happen before the next CallInfoBuffer: an array that is still locked cannot be
    // destroyed, and clearing the variant destroys it.
    SafeArrayUnaccessData(V_ARRAY(&buffer));
    // Another index with an empty part clears the variant.
    EXPECT_EQ(call->CallInfoBuffer(6, &buffer), S_OK);
    EXPECT_EQ(V_VT(&buffer), VT_EMPTY);

    // The information regrows when TAPI asks for more room; a refresh that fails keeps what was read.
    std::shared_ptr<LINECALLINFO> before = call->GetCallInfo();
    // Only the first query is refused as too small; the repeated one, with a larger block,
    // succeeds.
    vtapi::ForceResult("lineGetCallInfo", LINEERR_STRUCTURETOOSMALL, 1);
    std::shared_ptr<LINECALLINFO> regrown = call->GetCallInfo(true);
    ASSERT_NE(regrown, nullptr);
    // The old block is still owned by "before", so the new one cannot have been given the same
    // address.
    EXPECT_NE(regrown, before);
    // TAPI leaves parts out when the needed size exceeds the total size, so this shows that the
    // block is complete.
    EXPECT_LE(regrown->dwNeededSize, regrown->dwTotalSize);
    // Now the needed size grows with the queries and no block is ever large enough. The read has
    // to give up with null instead of looping on, and the kept block must stay available to plain
    // calls.
    vtapi::ForceGrowingNeededSize("lineGetCallInfo");
    EXPECT_EQ(call->GetCallInfo(true), nullptr);
    EXPECT_EQ(call->GetCallInfo(), regrown);
    vtapi::ClearForcedResults();
    CLine::ReleaseCall(call);
}

// Number and name are supplied in all three cases; the flags alone decide which of them the call
// reports.
TEST_F(CallObjectTest, PartyTextsFollowTheirFlags) {
    Start();
    struct Case {
        const char* line;
        DWORD flags;
        const char* number;
        const char* name;
    } cases[] = {
        {"1002", LINECALLPARTYID_BLOCKED, "", ""},
        {"1003", LINECALLPARTYID_ADDRESS, "5550001", ""},
        {"1004", LINECALLPARTYID_NAME, "", "Bea"},
    };
    for (const Case& c : cases) {
        // Each case has its own line because ReleaseCall gives up only the test's reference. The
        // earlier call is still being offered, and on a shared line AcquireCallByState could find
        // it again.
        CLine* line = OpenLine(c.line);
        ASSERT_NE(line, nullptr);
        vtapi::IncomingCall incoming;
        incoming.callerNumber = "5550001";
        incoming.callerName = "Bea";
        incoming.callerIdFlags = c.flags;
        CCall* call = Offer(line, c.line, incoming);
        ASSERT_NE(call, nullptr) << c.line;
        EXPECT_EQ(call->GetCallerIDNumber(), c.number) << c.line;
        EXPECT_EQ(call->GetCallerIDName(), c.name) << c.line;
        LONG flags = 0;
        call->get_CallerIDFlags(&flags);
        EXPECT_EQ(static_cast<DWORD>(flags), c.flags);
        CLine::ReleaseCall(call);
    }
}

// Checks the order in which a wave device is chosen: the mapper class gives -1, then a stored
// number is taken as it is, and with -2 stored the device class decides. An empty class means the
// devices of the call itself.
TEST_F(CallObjectTest, WaveDeviceResolution) {
    Start();
    CLine* line = OpenLine("1002");
    ASSERT_NE(line, nullptr);
    vtapi::IncomingCall incoming;
    incoming.callerNumber = "5551234";
    CCall* call = Offer(line, "1002", incoming);
    ASSERT_NE(call, nullptr);
    DWORD waveIn = 0, waveOut = 0;
    // The expected numbers come from the service, so the table does not depend on how it assigns
    // devices.
    ASSERT_TRUE(vtapi::WaveDevicesOfCall(call->GetHandle(), &waveIn, &waveOut));
    std::string outName;
    for (const vtapi::WaveDevice& d : vtapi::WaveDevices())
        if (!d.input && d.id == 0) outName = d.name;

    const LONG in = static_cast<LONG>(waveIn), out = static_cast<LONG>(waveOut);
    struct Case {
        const char* recordClass;
        const char* playClass;
        // -2 means that no number is stored. With 3 stored the answer is 3 although lineGetID
        // fails, so TAPI's answer does not matter there.
        LONG stored;
        int failingIdQueries;  // lineGetID answers an error this often (-1: always)
        LONG in, out;
    } cases[] = {
        {"WAVE_MAPPER", "wave_mapper", -2, -1, -1, -1},  // the system's mapper
        {"wave/in", "wave/out", 3, -1, 3, 3},            // an explicit number whatever the class
        {"wave/in", "WAVE/OUT", -2, 0, in, out},          // the line's device of that class
        {"", "", -2, 0, in, out},                         // the call's own devices
        {"", "", -2, -1, 0, 0},                           // ... and 0 when TAPI does not name them
        {"no such class", "no such class", -2, 0, -2, -2},  // nothing gives a number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recordClass) + " / " + c.playClass);
        control->set_WaveRecordDeviceClass(c.recordClass);
        control->set_WavePlayDeviceClass(c.playClass);
        call->set_WaveInDeviceID(c.stored);
        call->set_WaveOutDeviceID(c.stored);
        // The failure has to cover both getters, hence -1 for "always" in the table; 0 forces
        // nothing.
        if (c.failingIdQueries) vtapi::ForceResult("lineGetID", LINEERR_OPERATIONFAILED, c.failingIdQueries);
        LONG id = 99;
        EXPECT_EQ(call->get_WaveInDeviceID(&id), S_OK);
        EXPECT_EQ(id, c.in);
        EXPECT_EQ(call->get_WaveOutDeviceID(&id), S_OK);
        EXPECT_EQ(id, c.out);
        // A result forced for good would otherwise spoil the next row.
        vtapi::ClearForcedResults();
    }
    // The mapper is chosen without asking TAPI: a forced answer stays unused.
    control->set_WaveRecordDeviceClass("WAVE_MAPPER");
    vtapi::ForceResult("lineGetID", LINEERR_OPERATIONFAILED, 1);
    EXPECT_EQ(call->GetWaveInDeviceID(), -1);
    std::shared_ptr<VARSTRING> probe = AllocTapiBlock<VARSTRING>(CTapiCall::kVarStringBytes);
    // The single forced failure turns up only here, which proves that the mapper lookup above did
    // not use it up.
    EXPECT_EQ(call->GetID(probe.get(), "wave/in"), LINEERR_OPERATIONFAILED);
    // Written for the last row of the table. The text is compared exactly, including the two
    // blanks after "Trying".
    EXPECT_TRUE(LogHas("Unable to obtain ID of wave driver of device class 'no such class'. Trying  to locate it in "
                       "registry."));
    EXPECT_TRUE(LogHas("Can't obtain the ID of wave driver."));

    // A device named by the play class (in any case).
    std::string upper = outName;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    control->set_WavePlayDeviceClass(upper.c_str());
    call->set_WaveOutDeviceID(-2);
    // 0 is the id of the device whose name was taken above. A class that matches nothing would
    // leave -2, as in the last row, so the 0 can only come from the name.
    EXPECT_EQ(call->GetWaveOutDeviceID(), 0);
    CLine::ReleaseCall(call);
}

TEST_F(CallObjectTest, DeallocatePostsOneEndOfCallAndReleasesTheLinesReferenceOnce) {
    Start();
    CLine* line = LineOfNumber("1001");
    CCall* call = MakeDetachedCall(line, kNoSuchCall);
    call->AddRef();  // the test's
    // A running timer is needed to see that Deallocate() stops it.
    ASSERT_NE(call->SetCallTimer(1000), 0);
    EXPECT_TRUE(call->IsTimerRunning());

    // The service does not know this handle, so success has to be forced, for exactly one call.
    vtapi::ForceResult("lineDeallocateCall", 0, 1);
    VARIANT_BOOL_T done = 0;
    EXPECT_EQ(call->Deallocate(&done), S_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(call->GetHandle(), 0u);
    EXPECT_FALSE(call->IsTimerRunning());
    EXPECT_EQ(TakeEndCallMessages(), 1);
    // The count was 2, the line's and the test's; only the test's is left. The name is still
    // usable for the log check below although the handle is gone.
    EXPECT_EQ(call->RefCount(), 1);
    EXPECT_TRUE(LogHas(std::string("Line:'") + call->GetName() + "' \tDeallocate the call"));

    // Again: nothing left to give up at TAPI; the end of the call is reported again, no reference goes.
    done = 0;
    EXPECT_EQ(call->Deallocate(&done), S_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(TakeEndCallMessages(), 1);
    EXPECT_EQ(call->RefCount(), 1);
    EXPECT_EQ(call->Deallocate(nullptr), E_INVALIDARG);
    Release(call);

    // A refusal keeps the reference and reports the operation.
    call = MakeDetachedCall(line, kNoSuchCall);
    call->AddRef();
    vtapi::ForceResult("lineDeallocateCall", LINEERR_OPERATIONFAILED, 1);
    // Starts as true, so that the false below must have been written by Deallocate(). The failure
    // shows in this value and in the log, not in the HRESULT.
    done = -1;
    EXPECT_EQ(call->Deallocate(&done), S_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(TakeEndCallMessages(), 0);
    EXPECT_EQ(call->RefCount(), 2);
    EXPECT_TRUE(LogHas("Deallocate() method failed, TAPI Error Code="));
    // Gives back the line's reference, which the refusal left in place. The count falls to 1, so
    // nothing is destroyed until the helper takes the last one.
    call->Release();
    Release(call);
}

// A call that left its line (idle, or deallocated by the host) and is still held by the host after its
// control let its lines go answers as a call without a line, and never reaches the destroyed line.
TEST_F(CallObjectTest, CallHeldAfterItsLineWentAnswersWithoutALine) {
    enum class Leaves { Idle, Deallocated };
    // SetUp runs once for both rounds, so each round starts its own control and resets the service
    // at its end.
    for (Leaves leaves : {Leaves::Idle, Leaves::Deallocated}) {
        SCOPED_TRACE(leaves == Leaves::Idle ? "idle" : "deallocated");
        Start();
        CLine* caller = OpenLine("1001");
        ASSERT_NE(OpenLine("1002"), nullptr);
        CCall* call = nullptr;
        ASSERT_EQ(caller->MakeCall("1002", &call), S_OK);
        ASSERT_NE(call, nullptr);
        if (leaves == Leaves::Idle) {
            EXPECT_EQ(call->Drop(), S_OK);
            // Drop() only starts the change. The wait ends when the call has no handle and the
            // line has removed it from its array.
            ASSERT_TRUE(PumpUntil([&] { return call->GetHandle() == 0 && caller->GetCallArray().GetCount() == 0; }));
        } else {
            VARIANT_BOOL_T done = 0;
            // TAPI lets the only owner of a call deallocate it just when it is idle. This call is
            // not, so the success is forced.
            vtapi::ForceResult("lineDeallocateCall", 0, 1);
            EXPECT_EQ(call->Deallocate(&done), S_OK);
            EXPECT_TRUE(done);
        }
        // The link to the line is cut when the call leaves, while the line still exists, and not
        // only when the control goes.
        EXPECT_EQ(call->GetLine(), nullptr);
        control->Uninitialize();
        control->Destroy();
        // Keeps TearDown from destroying the control a second time.
        control = nullptr;

        EXPECT_EQ(call->GetLine(), nullptr);
        EXPECT_EQ(call->GetOwner(), nullptr);
        // A non-null start value that is never dereferenced: the null below must come from the
        // getter.
        CLine* owner = reinterpret_cast<CLine*>(1);
        EXPECT_EQ(call->get_LineOwner(&owner), S_OK);
        EXPECT_EQ(owner, nullptr);
        EXPECT_EQ(call->Drop(), S_OK);
        call->Log("still here");
        VARIANT_BOOL_T done = 0;
        EXPECT_EQ(call->Deallocate(&done), S_OK);
        Release(call);
        EXPECT_TRUE(vtapi::Reset());
    }
}

TEST_F(CallObjectTest, AnswerAndDropBetweenTwoLines) {
    Start();
    CLine* caller = OpenLine("1001");
    CLine* callee = OpenLine("1002");
    ASSERT_NE(caller, nullptr);
    ASSERT_NE(callee, nullptr);
    CCall* outgoing = nullptr;
    ASSERT_EQ(caller->MakeCall("1002", &outgoing), S_OK);
    ASSERT_NE(outgoing, nullptr);
    CCall* incoming = nullptr;
    // The call made on one line shows up as a second, separate call object on the other, each with
    // its own handle and state.
    ASSERT_TRUE(PumpUntil([&] { return (incoming = callee->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));

    VARIANT_BOOL_T answered = 0;
    EXPECT_EQ(incoming->Answer(nullptr), E_INVALIDARG);
    EXPECT_EQ(incoming->Answer(&answered), S_OK);
    EXPECT_TRUE(answered);
    // The request id tells how the last operation went: positive for a request TAPI accepted,
    // negative for a TAPI error, 0 when nothing was asked. This test sees all three.
    LONG request = 0;
    incoming->get_LastRequestID(&request);
    EXPECT_GT(request, 0);
    // Answer() returns before the call is connected; both ends learn of it later through messages.
    ASSERT_TRUE(PumpUntil([&] {
        return incoming->GetCallState() == LINECALLSTATE_CONNECTED && outgoing->GetCallState() == LINECALLSTATE_CONNECTED;
    }));
    EXPECT_TRUE(LogHas(std::string("Line:'") + incoming->GetName() + "' \tAnswer the call"));

    EXPECT_EQ(outgoing->Drop(), S_OK);
    EXPECT_TRUE(LogHas(std::string("Line:'") + outgoing->GetName() + "' \tDrop the call"));
    // The two ends finish differently: the side that dropped goes idle and gives up its handle,
    // while the other is only disconnected and keeps its handle until it is dropped as well.
    ASSERT_TRUE(PumpUntil([&] {
        return incoming->GetCallState() == LINECALLSTATE_DISCONNECTED && outgoing->GetHandle() == 0;
    }));
    // The caller's line gave its call up at IDLE; the test's reference keeps it, marked as closing.
    EXPECT_TRUE(IsValidCallObject(outgoing));
    EXPECT_TRUE(outgoing->IsClosing());

    // A disconnected call cannot be answered: the TAPI error is reported, the result is still S_OK.
    answered = -1;
    EXPECT_EQ(incoming->Answer(&answered), S_OK);
    EXPECT_FALSE(answered);
    incoming->get_LastRequestID(&request);
    EXPECT_LT(request, 0);
    EXPECT_TRUE(LogHas("Answer() method failed, TAPI Error Code="));

    EXPECT_EQ(incoming->Drop(), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return incoming->GetHandle() == 0; }));
    // Dropping an idle call asks TAPI nothing and still succeeds.
    vtapi::ForceResult("lineDrop", LINEERR_OPERATIONFAILED, 1);
    EXPECT_EQ(incoming->Drop(), S_OK);
    incoming->get_LastRequestID(&request);
    EXPECT_EQ(request, 0);
    CLine::ReleaseCall(incoming);
    CLine::ReleaseCall(outgoing);
}

}  // namespace
