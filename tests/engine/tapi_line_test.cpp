// The line, address and call wrappers against the virtual telephony service: capabilities and the fetch
// protocol, open and close, device classes, provider extensions, and a call from one line to another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Pump.h"
#include "TestFiles.h"
#include "control/MyIUnknown.h"
#include "control/Vesmor.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

// Exercises the telephony wrappers from raw variable-size blocks up to a complete call between two
// lines. The block tests work on memory they fill themselves. The fixture tests reset the virtual
// service, initialize a control, and then act directly on the line objects its client holds.
// Results are checked through return values and through the control's log file, from which
// delivered call-state messages are also recovered. State changes arrive as messages, so tests
// that depend on them pump until the state appears. Teardown shuts the control down before it
// clears the service's forced behaviour and resets it.
CTapiConnection& Conn() { return CTapiConnection::TapiConn; }

// An address wrapper without an address object around it.
class BareAddress : public CTapiAddress {};

// Deliberately has no gtest base: it is mixed into both a plain Test and a TestWithParam class,
// and each of those already brings its own ::testing::Test.
class LineFixture {
protected:
    // Log file and delivery mode are set before Initialize. A failed ASSERT only leaves this
    // function, but because it runs inside SetUp, gtest then skips the test body and still calls
    // TearDown.
    void Start(bool eventMode) {
        ASSERT_TRUE(vtapi::Reset());
        control = new CVesmor();
        logPath = dir.File("line.log");
        control->set_LogFile(logPath.c_str());
        // -1 is the VARIANT_BOOL value for true.
        if (eventMode) control->set_CrossThreadEvents(-1);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        // Tests index Lines() without checking bounds, so a wrong count has to stop them here.
        ASSERT_EQ(Lines().size(), 5u);  // four lines and the modem line
    }
    // Does nothing when Start failed before creating the control. Otherwise the order matters:
    // Uninitialize needs the control alive, and the service is reset only after the control is
    // gone.
    void Stop() {
        if (!control) return;
        control->Uninitialize();
        control->Destroy();
        control = nullptr;
        // The connection is a static object that outlives the control, and Start only ever turns
        // event mode on, so without this line the mode would carry over into the next test.
        Conn().SetCrossThreadEvents(false);
        vtapi::ClearForcedResults();
        vtapi::RefuseMediaModes(0);
        EXPECT_TRUE(vtapi::Reset());
    }
    // Returns a snapshot of borrowed pointers. A line added later shows up only in a new call, and
    // the static_cast relies on the client's list holding CLine objects.
    std::vector<CLine*> Lines() {
        std::vector<CLine*> out;
        for (CTapiLine* l : control->GetClient()->lines.Items()) out.push_back(static_cast<CLine*>(l));
        return out;
    }
    std::vector<std::string> Log() { return LogLines(logPath); }
    // Searches everything logged since the test began, so a match says that something happened,
    // not when or how often.
    bool LogHas(const std::string& part) {
        std::vector<std::string> log = Log();
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // The states of LINE_CALLSTATE messages for a call handle, in the order they were delivered.
    std::vector<DWORD> StatesOf(HCALL call) {
        std::vector<DWORD> states;
        char prefix[64];
        // The comma after 0x2 is part of the match; without it, message numbers such as 0x20 would
        // be taken for LINE_CALLSTATE too.
        std::snprintf(prefix, sizeof(prefix), "hDevice=0x%x, dwMsg=0x2, ", static_cast<unsigned>(call));
        for (const std::string& l : Log()) {
            size_t at = l.find(prefix);
            if (at == std::string::npos) continue;
            size_t p = l.find("dwParam1=0x", at);
            // Skips the 11 characters of "dwParam1=0x" and parses hex up to the first other
            // character: "dwParam1=0x100, " yields 0x100, the connected state.
            if (p != std::string::npos) states.push_back(static_cast<DWORD>(std::stoul(l.substr(p + 11), nullptr, 16)));
        }
        return states;
    }
    // Subsequence test: states in between are tolerated, missing or swapped ones are not. Seen {A,
    // X, B} against wanted {A, B} moves i through 1, 1, 2 and passes; seen {B, A} stops at 1 and
    // fails.
    static bool InOrder(const std::vector<DWORD>& seen, const std::vector<DWORD>& wanted) {
        size_t i = 0;
        for (DWORD s : seen)
            if (i < wanted.size() && s == wanted[i]) ++i;
        return i == wanted.size();
    }

    ScratchDir dir;
    std::string logPath;
    CVesmor* control = nullptr;
};

class TapiLineTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { Stop(); }
};

// The parameter is Start's eventMode, so each TEST_P here runs once per delivery mode and must
// hold in both.
class TapiLineModeTest : public ::testing::TestWithParam<bool>, public LineFixture {
protected:
    void SetUp() override { Start(GetParam()); }
    void TearDown() override { Stop(); }
};

// A read is valid only if its whole range lies after the header and inside the filled part. The
// fill ends at 330, so 20 bytes at 320 would reach 340 and give an empty text instead of a
// shortened one. In the wrapping case 0xFFFFFFF0 + 300 is 284 in 32 bits, which a plain sum check
// would accept.
TEST(TapiBlockTest, ReadsStayWithinWhatWasFilled) {
    std::shared_ptr<LINEDEVCAPS> block = AllocTapiBlock<LINEDEVCAPS>(400);
    ASSERT_NE(block, nullptr);
    auto* bytes = reinterpret_cast<BYTE*>(block.get());
    std::memcpy(bytes + 300, "name\0rest", 9);
    std::memcpy(bytes + 320, "abcdef", 6);  // no terminator
    block->dwUsedSize = 330;
    struct Case {
        DWORD size, offset;
        const char* expected;
    } cases[] = {
        {9, 300, "name"},   // up to the NUL
        {3, 320, "abc"},    // up to the size, without a NUL
        {6, 320, "abcdef"},
        {20, 320, ""},      // runs past what was filled
        {4, 4, ""},         // inside the header
        {0, 300, ""},
        {0xFFFFFFF0u, 300, ""},  // wraps
    };
    for (const Case& c : cases)
        EXPECT_EQ(TapiBlockText(block.get(), c.size, c.offset), c.expected) << c.size << "@" << c.offset;

    block->dwUsedSize = 1000;  // claims more than the block holds
    // The filled size is capped at the 400 bytes allocated. That makes 100 bytes at 300 end
    // exactly on the limit and 101 bytes go one past it.
    EXPECT_EQ(TapiBlockFilled(block.get()), 400u);
    EXPECT_EQ(TapiBlockText(block.get(), 100, 300), "name");
    EXPECT_EQ(TapiBlockBytes(block.get(), 101, 300), nullptr);

    // The tail beyond what was used reads as zero after a fetch.
    block->dwUsedSize = 310;
    // Clears from 310 onwards: the 'a' written at 320 goes, while the name at 300 lies below the
    // limit and stays.
    TapiBlockClearTail(block.get());
    EXPECT_EQ(bytes[320], 0);
    EXPECT_EQ(bytes[300], 'n');
}

TEST(TapiBlockTest, NameListsStayWithinTheirPart) {
    std::shared_ptr<LINEDEVCAPS> block = AllocTapiBlock<LINEDEVCAPS>(400);
    ASSERT_NE(block, nullptr);
    auto* bytes = reinterpret_cast<BYTE*>(block.get());
    // "tapi/line" with its NUL takes 10 bytes and "wave/in" with its NUL takes 8, so the empty
    // name that ends the list is at offset 18 and "later" must never be returned. A size of 14
    // leaves 4 bytes for the second name, hence "wave".
    std::memcpy(bytes + 300, "tapi/line\0wave/in\0\0later", 25);
    block->dwUsedSize = 330;
    struct Case {
        DWORD size, offset;
        std::vector<std::string> expected;
    } cases[] = {
        {26, 300, {"tapi/line", "wave/in"}},  // ends at the empty name
        {14, 300, {"tapi/line", "wave"}},     // the last name is cut by the size
        {10, 300, {"tapi/line"}},
        {31, 300, {}},                        // runs past what was filled
        {8, 0, {}},                           // inside the header
        {0xFFFFFFF0u, 300, {}},               // wraps
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        TapiBlockTextList(block.get(), c.size, c.offset, names);
        EXPECT_EQ(names, c.expected) << c.size << "@" << c.offset;
    }
}

TEST_P(TapiLineModeTest, OpenAndCloseWithCapabilitiesRead) {
    CLine* line = Lines()[0];
    std::shared_ptr<LINEDEVCAPS> caps = line->GetDevCaps();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps, line->GetDevCaps());  // cached
    EXPECT_EQ(line->GetName(), "Vesmor Virtual Line #1 (1001)");
    EXPECT_EQ(line->GetLineName(), line->GetName());
    EXPECT_EQ(line->GetNumAddresses(), 1u);
    EXPECT_EQ(line->GetAPIVersion(), 0x20002u);
    EXPECT_NE(line->GetProviderInfo(), "Provider unknown");
    // rfind with position 0 is a starts-with test, so further classes may follow these three.
    EXPECT_EQ(line->GetDeviceClasses().rfind("\"tapi/line\", \"wave/in\", \"wave/out\"", 0), 0u);

    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(line->Open(&opened), S_OK);
    EXPECT_EQ(opened, -1);
    EXPECT_NE(line->GetHandle(), 0u);
    VARIANT_BOOL_T flag = 0;
    line->get_Opened(&flag);
    EXPECT_EQ(flag, -1);
    EXPECT_TRUE(LogHas("Line:'Vesmor Virtual Line #1 (1001)' \tOpened in  InteractiveVoice  mode."));
    EXPECT_TRUE(LogHas("TSP APIVersion=0x20002, ExtVersion=0x0"));
    std::shared_ptr<LINEDEVSTATUS> status = line->GetLineDevStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_GE(status->dwNumOpens, 1u);
    // The first status is still held, so its memory cannot be reused and a different pointer
    // really means a new block.
    EXPECT_NE(line->GetLineDevStatus(), status);  // fetched anew every time
    // The paired phone is found at open time.
    ASSERT_NE(line->GetPhone(), nullptr);
    EXPECT_EQ(line->GetPhone()->GetDeviceID(), 0u);
    // Opening an open line counts as success and is only noted in the log.
    ASSERT_EQ(line->Open(&opened), S_OK);
    EXPECT_EQ(opened, -1);
    EXPECT_TRUE(LogHas("Already in Opened state."));

    VARIANT_BOOL_T closed = 0;
    ASSERT_EQ(line->Close(&closed), S_OK);
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(line->GetHandle(), 0u);
    EXPECT_TRUE(LogHas("Line:'Vesmor Virtual Line #1 (1001)' \tClose the Line(code:189)"));
    // Not open: out false, 0xFFFFFFFF below, status messages refused.
    ASSERT_EQ(line->Close(&closed), S_OK);
    EXPECT_EQ(closed, 0);
    // The qualified call reaches the wrapper's own Close, which reports the closed line through
    // its return value, whereas CLine's version returns S_OK and uses the out parameter.
    EXPECT_EQ(static_cast<DWORD>(line->CTapiLine::Close()), CTapiLine::kNotOpen);
    EXPECT_EQ(line->SetStatusMessages(1, 1), LINEERR_INVALLINEHANDLE);
    EXPECT_EQ(line->GetLineDevStatus(), nullptr);
}

TEST_F(TapiLineTest, OpenFallsBackToDataModemWhenVoiceIsRefused) {
    CLine* line = Lines()[0];
    // Refuses voice for one attempt only, so the first open fails and the fallback goes through.
    vtapi::RefuseMediaModes(LINEMEDIAMODE_INTERACTIVEVOICE, 1);
    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(line->Open(&opened), S_OK);
    EXPECT_EQ(opened, -1);
    LONG modes = 0;
    line->get_MediaModes(&modes);
    // The fallback does not alter the configured modes: the property still says voice although the
    // line was opened for data modem.
    EXPECT_EQ(modes, static_cast<LONG>(LINEMEDIAMODE_INTERACTIVEVOICE));
    EXPECT_TRUE(LogHas("Try to open in Data Mode."));
    EXPECT_TRUE(LogHas("Opened in  DataModem  mode."));

    // Data modem already asked for: no second try.
    CLine* other = Lines()[1];
    other->set_MediaModes(LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_DATAMODEM);
    vtapi::RefuseMediaModes(LINEMEDIAMODE_DATAMODEM, 2);
    ASSERT_EQ(other->Open(&opened), S_OK);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(other->IsOpen());
    EXPECT_TRUE(LogHas("Unable to open the device in  InteractiveVoice  DataModem  mode, error=ERR_INVALMEDIAMODE."
                       "(code:157)"));
    LONG code = 0;
    control->get_ErrCode(&code);
    EXPECT_EQ(code, LINEERR_INVALMEDIAMODE);
    std::vector<std::string> log = Log();
    // The single "Try to open" entry comes from the first line's fallback, so a count of 1 shows
    // that the second line made no further attempt.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("Try to open") != std::string::npos; }), 1);
}

TEST_F(TapiLineTest, CapabilityFetchesGrowAFewTimesOnly) {
    CLine* line = Lines()[0];
    BareAddress address;
    address.Init(line, 0);
    enum Force { Growing, TooSmall };
    struct Case {
        const char* function;
        Force force;
        int times;
        bool answered;
    } cases[] = {
        {"lineGetDevCaps", Growing, 5, true},       // the sixth call fits
        {"lineGetDevCaps", Growing, 6, false},      // no seventh call
        {"lineGetDevCaps", TooSmall, 2, true},      // grown to what the provider asked for
        {"lineGetAddressCaps", Growing, 4, true},   // the fifth call fits
        {"lineGetAddressCaps", Growing, 5, false},  // no sixth call
        {"lineGetAddressStatus", Growing, 6, false},
    };
    // The address status is null on a closed line, so without this the GetAddressStatus case would
    // pass for the wrong reason.
    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(line->Open(&opened), S_OK);
    for (const Case& c : cases) {
        // There are two ways to learn that a block is too short: a needed size that keeps rising
        // for the given number of calls, or an outright STRUCTURETOOSMALL error.
        if (c.force == Growing)
            vtapi::ForceGrowingNeededSize(c.function, c.times);
        else
            vtapi::ForceResult(c.function, LINEERR_STRUCTURETOOSMALL, c.times);
        bool answered;
        // The final true forces a fetch; a cached block would otherwise answer without reaching
        // the forced results.
        if (std::string(c.function) == "lineGetDevCaps")
            answered = line->GetDevCaps(0, 0, true) != nullptr;
        else if (std::string(c.function) == "lineGetAddressCaps")
            answered = address.GetAddressCaps(0, 0, true) != nullptr;
        else
            answered = address.GetAddressStatus(true) != nullptr;
        EXPECT_EQ(answered, c.answered) << c.function << " " << c.times;
        // Keeps forced results that a case did not use up from spilling into the next one.
        vtapi::ClearForcedResults();
    }
    EXPECT_NE(line->GetDevCaps(0, 0, true), nullptr);
}

TEST_F(TapiLineTest, IncompatibleExtensionIsRetriedWithoutOne) {
    CLine* line = Lines()[0];
    // Forced for one call only, so the retry succeeds and the caller sees a normal block; just the
    // log tells of the first attempt.
    vtapi::ForceResult("lineGetDevCaps", LINEERR_INCOMPATIBLEEXTVERSION, 1);
    EXPECT_NE(line->GetDevCaps(0, 0, true), nullptr);
    EXPECT_TRUE(LogHas("Line:'Vesmor Virtual Line #1 (1001)' \tlineGetDevCaps(), INCOMPATIBLEEXTVERSION"));
}

TEST_F(TapiLineTest, FailedFetchIsNotKept) {
    CLine* line = Lines()[0];
    std::shared_ptr<LINEDEVCAPS> before = line->GetDevCaps();
    vtapi::ForceResult("lineGetDevCaps", LINEERR_OPERATIONFAILED, 1);
    // A failed refresh returns null instead of the older block, and it also empties the cache, as
    // the next fetch shows.
    EXPECT_EQ(line->GetDevCaps(0, 0, true), nullptr);
    std::shared_ptr<LINEDEVCAPS> after = line->GetDevCaps();  // fetched again, not the failed block
    ASSERT_NE(after, nullptr);
    // Holding the earlier block keeps its address occupied, which makes the pointer comparison
    // conclusive.
    EXPECT_NE(after, before);
    EXPECT_EQ(line->GetLineName(), "Vesmor Virtual Line #1 (1001)");
    // A reader keeps its block while a refetch replaces the cached one.
    line->OnLineDevState(LINEDEVSTATE_CAPSCHANGE, 0, 0);
    EXPECT_NE(line->GetDevCaps(), after);
    EXPECT_EQ(TapiBlockText(after.get(), after->dwLineNameSize, after->dwLineNameOffset), line->GetName());
}

TEST_F(TapiLineTest, AddressWrapper) {
    CLine* line = Lines()[0];
    BareAddress address;
    address.Init(line, 0);
    EXPECT_EQ(address.GetAddressName(), "1001");
    // Availability does not depend on the line being open: it is all ones here and becomes 0 once
    // the line is marked removed.
    EXPECT_EQ(address.IsAvailable(), 0xFFFFFFFFu);
    EXPECT_EQ(address.GetAddressStatus(), nullptr);  // closed

    // Agent support probed on a closed line: refused, and the line stays closed.
    EXPECT_EQ(address.ProbeAgentSupport(), 0u);
    EXPECT_FALSE(line->IsOpen());

    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(line->Open(&opened), S_OK);
    std::shared_ptr<LINEADDRESSSTATUS> status = address.GetAddressStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(address.GetAddressStatus(), status);  // cached
    EXPECT_EQ(address.ProbeAgentSupport(), 0u);
    std::shared_ptr<LINEADDRESSCAPS> caps = address.GetAddressCaps();
    // Each notification drops only the cached block it concerns: CAPSCHANGE the capabilities,
    // NUMCALLS the status.
    address.OnAddressState(LINEADDRESSSTATE_CAPSCHANGE);
    EXPECT_NE(address.GetAddressCaps(), caps);
    EXPECT_EQ(address.GetAddressStatus(), status);  // only the capabilities
    address.OnAddressState(LINEADDRESSSTATE_NUMCALLS);
    EXPECT_NE(address.GetAddressStatus(), status);

    VARIANT_BOOL_T closed = 0;
    line->Close(&closed);
    EXPECT_EQ(address.GetAddressStatus(), nullptr);  // even with a status cached
    line->SetRemoved();
    EXPECT_EQ(address.IsAvailable(), 0u);
}

TEST_F(TapiLineTest, DeviceIdsOfClasses) {
    std::vector<CLine*> lines = Lines();
    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(lines[0]->Open(&opened), S_OK);
    DWORD waveIn = 0, waveOut = 0;
    // The service counts this line as 1 while Lines() starts at 0, so 1 belongs to lines[0].
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(1, &waveIn, &waveOut));
    EXPECT_EQ(lines[0]->GetID("wave/in"), waveIn);
    EXPECT_EQ(lines[0]->GetID("wave/out"), waveOut);
    LONG result = 0;
    // An unknown class gives the kNoId marker, and the optional second argument receives the
    // error.
    EXPECT_EQ(lines[0]->GetID("no/such/class", &result), CTapiLine::kNoId);
    EXPECT_NE(result, 0);
    // Starts at 99 so that the expected id 0 can only come from the call. GetIDForClass returns a
    // status, with 0 for success, and passes the id through the pointer.
    DWORD phone = 99;
    EXPECT_EQ(lines[0]->GetIDForClass("tapi/phone", &phone), 0u);
    EXPECT_EQ(phone, 0u);
    // A closed line has no handle to ask with.
    EXPECT_EQ(lines[1]->GetIDForClass("tapi/phone", &phone), 1u);
}

TEST_F(TapiLineTest, ProviderExtensions) {
    CLine* plain = Lines()[0];
    EXPECT_EQ(plain->GetTspKind(), 0u);
    EXPECT_EQ(plain->ReadTspTimeslots(nullptr, nullptr), static_cast<HRESULT>(0x80004006));
    EXPECT_EQ(plain->SCbus_Listen(nullptr), static_cast<HRESULT>(0x80004006));

    vtapi::LineConfig config;
    // The extension id is what sets this line apart from the plain one, whose kind is 0 and whose
    // extension calls are refused.
    config.extensionId = {0x426B0F40u, 0x1020D530u, 0x60009ABAu, 0x171FB008u};
    DWORD words[3] = {5, 7, 9};  // own timeslot, -, transmit timeslot
    // The words travel as raw bytes in the provider-specific data. Index 0 comes back as the own
    // timeslot (5) and index 2 as the transmit one (9); the 7 between them would expose a wrong
    // index.
    config.devSpecific.assign(reinterpret_cast<BYTE*>(words), reinterpret_cast<BYTE*>(words) + sizeof(words));
    vtapi::AddLine(config);
    // The new line reaches the client through a message, so the list grows from 5 to 6 only while
    // messages are pumped. The line is then read without being opened.
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 6; }));
    CLine* known = Lines()[5];
    EXPECT_NE(known->GetTspKind(), 0u);
    DWORD transmit = 0, own = 0;
    EXPECT_EQ(known->ReadTspTimeslots(&transmit, &own), S_OK);
    EXPECT_EQ(transmit, 9u);
    EXPECT_EQ(own, 5u);
}

TEST_F(TapiLineTest, CloseDropsEveryCallEvenWhenNotOpen) {
    CLine* line = Lines()[2];
    // GetCall makes a wrapper for a handle it does not know yet, so the list can be filled without
    // a real call.
    CHeldCall held = line->GetCall(0x999);
    ASSERT_TRUE(held);
    CTapiCall* call = held.Get();
    EXPECT_EQ(line->GetCall(0x999).Get(), call);  // found again, not made twice
    EXPECT_EQ(line->FindCall(0x999).Get(), call);
    // Gives up the test's hold; the count of 1 that follows shows that the line's list keeps the
    // call alive by itself.
    held.Reset();
    EXPECT_EQ(line->GetCallArray().GetCount(), 1u);
    // The not-open result does not cut the cleanup short: the call list is emptied all the same.
    // From here on the raw pointer must not be used.
    EXPECT_EQ(static_cast<DWORD>(line->CTapiLine::Close()), CTapiLine::kNotOpen);
    EXPECT_EQ(line->GetCallArray().GetCount(), 0u);
    EXPECT_FALSE(line->FindCall(0x999));
}

TEST_P(TapiLineModeTest, CallFromLineOneToLineTwo) {
    std::vector<CLine*> lines = Lines();
    CLine* caller = lines[0];
    CLine* callee = lines[1];
    VARIANT_BOOL_T opened = 0;
    ASSERT_EQ(caller->Open(&opened), S_OK);
    ASSERT_EQ(callee->Open(&opened), S_OK);

    // The wrapper's own MakeCall; the line object holds its calls, the test holds one more reference on
    // each, because the line lets a call go once it is idle.
    CHeldCall made;
    ASSERT_EQ(caller->CTapiLine::MakeCall(&made, "1002", 0, nullptr), 0u);
    ASSERT_TRUE(made);
    // Release takes the reference out of the holder without dropping it, so it has to be given
    // back by hand at the end of the test.
    CTapiCall* outgoing = made.Release();  // the test's reference
    EXPECT_EQ(outgoing->GetLineOwner(), caller);
    CHeldCall offered;
    // Each poll assigns a fresh look-up result to the holder, so when the wait ends it already
    // owns the offered call.
    ASSERT_TRUE(PumpUntil([&] { return static_cast<bool>(offered = callee->FindCallByState(LINECALLSTATE_OFFERING)); }));
    CTapiCall* incoming = offered.Release();  // the test's reference
    ASSERT_TRUE(PumpUntil([&] { return outgoing->GetCallState() == LINECALLSTATE_RINGBACK; }));
    // Saved now because a call's handle reads 0 once it is idle, and the log can only be searched
    // by the original values.
    const HCALL outHandle = outgoing->GetHandle(), inHandle = incoming->GetHandle();

    DWORD answer = incoming->Answer();
    // Answer returns either a request id or an error code, and only an id can be waited on.
    ASSERT_TRUE(IsRequestId(answer));
    EXPECT_EQ(Conn().WaitForReply(answer, 3000), 0u);
    // The reply only completes the request; the connected state is reported separately on both
    // calls and has to be pumped for.
    ASSERT_TRUE(PumpUntil([&] {
        return outgoing->GetCallState() == LINECALLSTATE_CONNECTED && incoming->GetCallState() == LINECALLSTATE_CONNECTED;
    }));

    // Dropping one end takes that call to idle but leaves the other merely disconnected, so the
    // callee needs a Drop of its own.
    DWORD drop = outgoing->Drop();
    EXPECT_EQ(Conn().WaitForReply(drop, 3000), 0u);
    ASSERT_TRUE(PumpUntil([&] {
        return outgoing->GetCallState() == LINECALLSTATE_IDLE && incoming->GetCallState() == LINECALLSTATE_DISCONNECTED;
    }));
    EXPECT_EQ(Conn().WaitForReply(incoming->Drop(), 3000), 0u);
    ASSERT_TRUE(PumpUntil([&] { return incoming->GetCallState() == LINECALLSTATE_IDLE; }));

    EXPECT_TRUE(InOrder(StatesOf(outHandle), {LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING, LINECALLSTATE_RINGBACK,
                                              LINECALLSTATE_CONNECTED, LINECALLSTATE_IDLE}));
    EXPECT_TRUE(InOrder(StatesOf(inHandle), {LINECALLSTATE_OFFERING, LINECALLSTATE_CONNECTED,
                                             LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE}));
    // Idle calls are deallocated and off their lines' lists.
    EXPECT_EQ(outgoing->GetHandle(), 0u);
    EXPECT_EQ(caller->GetCallArray().GetCount(), 0u);
    EXPECT_EQ(callee->GetCallArray().GetCount(), 0u);
    for (CTapiCall* call : {outgoing, incoming}) {
        IMyIUnknown* unknown = call->GetUnknown();
        // Release does not delete the object: whoever brings the count to 0 must call Destroy.
        if (unknown->Release() == 0) unknown->Destroy();
    }

    VARIANT_BOOL_T closed = 0;
    caller->Close(&closed);
    callee->Close(&closed);
}

// The generator turns false and true into readable test name suffixes; gtest requires these to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Delivery, TapiLineModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Events" : "HiddenWindow";
                         });

}  // namespace
