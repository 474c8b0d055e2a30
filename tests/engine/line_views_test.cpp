// The getters behind the line's capability and status views: values from the service's blocks, the
// descriptive texts, and the answers of a closed line or of blocks the provider leaves empty.
#include <gtest/gtest.h>

#include <string>

#include "LineFixture.h"
#include "control/ErrorText.h"
#include "objects/LineViews.h"

namespace linetest {
namespace {

class LineViewsTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { Stop(); }
};

// Each set bit adds its name, lowest bit first: 0x41 is bits 0 and 6, which gives Voice and then
// Passthrough. A name has a space on both sides, hence the double space between two of them, while
// the capability sentences end in CR LF instead.
TEST(LineViewTexts, NamesOfTheBits) {
    struct Case {
        // The forward pair sits at bits 12 and 13 (0x3000) of the address features but at bits 7
        // and 8 (0x180) of the line features, so mask and table must belong together. 0x80000001
        // reaches the lowest and the highest bit of a DWORD.
        DWORD mask;
        const char* const* names;
        std::string expected;
    } cases[] = {
        {0x41, kBearerModeNames, " Voice  Passthrough "},
        {0x80, kBearerModeNames, " Restricted Data "},
        {0x11, kAddressSharingNames, " Private  Monitored "},
        {0x3000, kAddressFeatureNames, " ForwardFWD  ForwardDND "},
        {0x80000001u, kCallFeatureNames, " Accept  SetCallData "},
        {0x180, kLineFeatureNames, " ForwardFWD  ForwardDND "},
        {0x8001, kCallStateNames, " Idle  Unknow "},
        {0x21, kAddressCapFlagSentences,
         "Number of rings for \"No Answer\" may be specified on when forwarding calls.\r\n"
         "Destination addresses may be dialed on this address.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FlagNamesText(c.mask, c.names), c.expected);
}

TEST_F(LineViewsTest, CapabilitiesOfTheLineAndItsFirstAddress) {
    // The line is not opened here: capabilities can be read from a closed line, unlike the device
    // status tested below.
    CLine* line = Line(0);
    std::string text;
    EXPECT_EQ(line->get_Negotiated_Version(text), S_OK);
    EXPECT_EQ(text, "2.2");
    line->get_Bearer_Modes_str(text);
    EXPECT_EQ(text, " Voice  Passthrough ");
    line->get_Provider_Info(text);
    EXPECT_EQ(text, "Vesmor Virtual Telephony Service");
    line->get_Supports(text);
    // Position 0 pins only the start of the list; further device classes may follow.
    EXPECT_EQ(text.find("\"tapi/line\", \"wave/in\""), 0u);
    line->get_Address_Type_Str(text);
    EXPECT_EQ(text, " Private ");
    line->get_Address_Capability_Flag_Str(text);
    EXPECT_NE(text.find("Forwarding status is valid.\r\n"), std::string::npos);
    struct Case {
        const char* what;
        HRESULT (CLine::*getter)(LONG*);
        LONG expected;
    } cases[] = {
        {"bearer modes", &CLine::get_Bearer_Modes, LINEBEARERMODE_VOICE | LINEBEARERMODE_PASSTHROUGH},
        {"max active calls", &CLine::get_Max_active_calls, 1},
        {"permanent id", &CLine::get_PermanentLineID, 1},
        {"held calls", &CLine::get_max_held_calls, 2},  // one held and one pending a transfer or conference
        {"address features", &CLine::get_Address_Features,
         LINEADDRFEATURE_MAKECALL | LINEADDRFEATURE_FORWARD | LINEADDRFEATURE_PICKUP | LINEADDRFEATURE_UNPARK |
             LINEADDRFEATURE_SETUPCONF},
        {"caller id flags", &CLine::get_CallerIDFlags,
         LINECALLPARTYID_BLOCKED | LINECALLPARTYID_OUTOFAREA | LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS |
             LINECALLPARTYID_UNKNOWN | LINECALLPARTYID_UNAVAIL},
    };
    for (const Case& c : cases) {
        // No expected value is -1, so a getter that returns S_OK without writing its result fails
        // the second check.
        LONG value = -1;
        EXPECT_EQ((line->*c.getter)(&value), S_OK) << c.what;
        EXPECT_EQ(value, c.expected) << c.what;
    }
    CLine* caps = nullptr;
    // The capabilities view is the line object itself, handed out through another pointer that the
    // caller gives back with Release.
    EXPECT_EQ(line->get_Caps(&caps), S_OK);
    EXPECT_EQ(caps, line);
    caps->Release();
}

TEST_F(LineViewsTest, DeviceStatusOfAClosedLineFails) {
    CLine* line = Line(0);
    // All of these depend on the status of an open line. On failure the caller's variable must
    // stay as it was, which the 77 shows.
    for (auto getter : {&CLine::get_NumOpens, &CLine::get_OpenMediaModes, &CLine::get_NumActiveCalls,
                        &CLine::get_NumOnHoldCalls, &CLine::get_NumOnHoldPendCalls, &CLine::get_LineFeatures,
                        &CLine::get_NumCallCompletions, &CLine::get_SignalLevel, &CLine::get_BatteryLevel,
                        &CLine::get_RoamMode, &CLine::get_DevStatusFlags, &CLine::get_AvailableMediaModes}) {
        LONG value = 77;
        EXPECT_EQ((line->*getter)(&value), E_FAIL);
        EXPECT_EQ(value, 77);
    }
    VARIANT data;
    VariantInit(&data);
    for (auto getter : {&CLine::get_TerminalModes, &CLine::get_AppInfo, &CLine::get_DevSpecific})
        EXPECT_EQ((line->*getter)(&data), E_FAIL);
    // Unlike the getters above, this one succeeds on a closed line, because its number does not
    // come from the device status.
    LONG rings = 0;
    EXPECT_EQ(line->get_RingMode(&rings), S_OK);
    EXPECT_EQ(rings, 1);  // the capabilities' number of ring modes
    CLine* status = nullptr;
    // The view is refused as a whole: the pointer stays null, so there is nothing to release, and
    // the reason is left in the line's error message.
    EXPECT_EQ(line->get_DevStatus(&status), E_FAIL);
    EXPECT_STREQ(line->GetErrMsg(), "Not in opened status.");
    EXPECT_EQ(status, nullptr);
}

TEST_F(LineViewsTest, DeviceStatusOfAnOpenLine) {
    CLine* line = OpenLine(0);
    struct Case {
        const char* what;
        HRESULT (CLine::*getter)(LONG*);
        LONG expected;
    } cases[] = {
        {"opens", &CLine::get_NumOpens, 1},
        {"open media modes", &CLine::get_OpenMediaModes, LINEMEDIAMODE_INTERACTIVEVOICE},
        {"active calls", &CLine::get_NumActiveCalls, 0},
        {"status flags", &CLine::get_DevStatusFlags, LINEDEVSTATUSFLAGS_CONNECTED | LINEDEVSTATUSFLAGS_INSERVICE},
    };
    for (const Case& c : cases) {
        LONG value = -1;
        EXPECT_EQ((line->*c.getter)(&value), S_OK) << c.what;
        EXPECT_EQ(value, c.expected) << c.what;
    }
    // Only the make-call bit is required; the other feature bits may vary without failing the
    // test.
    LONG features = 0;
    line->get_LineFeatures(&features);
    EXPECT_NE(features & LINEFEATURE_MAKECALL, 0);
    CLine* status = nullptr;
    EXPECT_EQ(line->get_DevStatus(&status), S_OK);
    EXPECT_EQ(status, line);
    status->Release();
}

TEST_F(LineViewsTest, BlocksTheProviderLeavesEmptyReadAsZero) {
    // The line has to be open, or the getters would return E_FAIL whatever the provider answers.
    CLine* line = OpenLine(0);
    // Answered without anything filled: the fixed fields read 0, the parts are empty.
    vtapi::ForceResult("lineGetLineDevStatus", 0, 2);
    LONG value = -1;
    // An empty block still counts as an answer: the getter succeeds and replaces the -1 with 0,
    // and the variable part read below comes back as VT_EMPTY.
    EXPECT_EQ(line->get_NumOpens(&value), S_OK);
    EXPECT_EQ(value, 0);
    VARIANT data;
    VariantInit(&data);
    EXPECT_EQ(line->get_DevSpecific(&data), S_OK);
    EXPECT_EQ(data.vt, VT_EMPTY);
    // A provider whose needed size keeps growing gives no block at all.
    vtapi::ForceGrowingNeededSize("lineGetLineDevStatus");
    EXPECT_EQ(line->get_NumOpens(&value), E_FAIL);
    vtapi::ClearForcedResults();
    // Capabilities refetched empty: numbers 0, texts empty, the device classes none.
    vtapi::ForceResult("lineGetDevCaps", 0, 1);
    // The getters below must see the empty block and not capabilities read earlier, so it is
    // fetched again first.
    ASSERT_NE(line->GetDevCaps(0, 0, true), nullptr);
    // The x would remain if the getter left the string alone; a mask without bits has to clear it.
    std::string text = "x";
    line->get_Bearer_Modes_str(text);
    EXPECT_EQ(text, "");
    line->get_Supports(text);
    EXPECT_EQ(text, "");
    line->get_DevSpecificData(&data);
    EXPECT_EQ(data.vt, VT_EMPTY);
    EXPECT_EQ(line->get_PermanentLineID(&value), S_OK);
    EXPECT_EQ(value, 0);
}

}  // namespace
}  // namespace linetest
