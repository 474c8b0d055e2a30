// The line object against the virtual telephony service: open with its data-mode retry, close, the call
// parameter switch, extension versions, AT-command mode refusal, address-0 call features, the views.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LineFixture.h"
#include "platform/telephony/vt_modem.h"
#include "control/MyIUnknown.h"
#include "media/WaveFormat.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/TAPIAddress.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"

namespace linetest {
namespace {

// The count reaching zero does not free the object here: whoever drops the last reference calls
// Destroy. A null pointer is accepted, and a view that somebody else still holds just loses one
// count.
void ReleaseUnknown(IMyIUnknown* unknown) {
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

class LineObjectTest : public ::testing::Test, public LineFixture {
protected:
    // False selects hidden-window delivery, so events arrive only while the test thread pumps.
    // That is why the tests wait with PumpUntil before they look at an event.
    void SetUp() override { Start(false); }
    void TearDown() override { Stop(); }
};

TEST_F(LineObjectTest, OpenRefusedMediaModeRetriesInDataModeOnly) {
    struct Case {
        const char* what;
        LONG mediaModes;  // 0: the default
        DWORD refused;
        bool retried;
        bool opened;
        // One error event per failed attempt. With data refused too, the first attempt and the
        // retry both fail, giving 2; with data already asked for there is no retry, so it stays at
        // 1.
        size_t openErrors;
    } cases[] = {
        {"voice refused, data alone works", 0, LINEMEDIAMODE_INTERACTIVEVOICE, true, true, 1},
        {"data already asked for", LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_DATAMODEM,
         LINEMEDIAMODE_INTERACTIVEVOICE, false, false, 1},
        {"data refused too", 0, LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_DATAMODEM, true, false, 2},
    };
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLine* line = Line(index++);
        if (c.mediaModes) line->set_MediaModes(c.mediaModes);
        vtapi::RefuseMediaModes(c.refused);
        Events().Clear();
        // Clearing the events does not reset the log counts, so the retries of earlier cases have
        // to be subtracted.
        const size_t retriesBefore = LogCount("Try to open in Data Mode.");

        // Starts as a non-zero value that Open would not produce, so the cases that expect a
        // refusal also prove that Open writes false.
        VARIANT_BOOL_T opened = 77;
        // A refused device is not a failed method: Open returns S_OK and tells the outcome through
        // the out parameter.
        ASSERT_EQ(line->Open(&opened), S_OK);
        EXPECT_EQ(opened != 0, c.opened);
        EXPECT_EQ(LogCount("Try to open in Data Mode.") - retriesBefore, c.retried ? 1u : 0u);
        // The failed first attempt is an error entry of its own, also when the retry works.
        std::vector<LineEvent> errors = Events().Of(EVT_OnError);
        ASSERT_EQ(errors.size(), c.openErrors);
        EXPECT_NE(errors[0].text.find("Unable to open the device in  InteractiveVoice "), std::string::npos) << errors[0].text;
        EXPECT_NE(errors[0].text.find("mode, error=ERR_INVALMEDIAMODE."), std::string::npos) << errors[0].text;
        LONG modes = 0;
        // The data-mode retry must not overwrite the setting: the property still gives what was
        // configured, even though the line is now open as DataModem.
        line->get_MediaModes(&modes);
        EXPECT_EQ(modes, c.mediaModes ? c.mediaModes : LINEMEDIAMODE_INTERACTIVEVOICE);
        if (c.opened) {
            EXPECT_TRUE(LogHas("Opened in  DataModem  mode."));
            LONG code = 0;
            control->get_ErrCode(&code);
            // The successful retry leaves the error code of the first attempt in place, so a host
            // has to judge by the out value and not by ErrCode.
            EXPECT_EQ(static_cast<DWORD>(code), static_cast<DWORD>(LINEERR_INVALMEDIAMODE));
        }
        vtapi::RefuseMediaModes(0);
    }
    VARIANT_BOOL_T opened = 0;
    EXPECT_EQ(Line(0)->Open(nullptr), E_INVALIDARG);
    EXPECT_EQ(Line(0)->Open(&opened), S_OK);
    EXPECT_NE(opened, 0);
    EXPECT_TRUE(LogHas("Already in Opened state."));
}

TEST_F(LineObjectTest, CloseTexts) {
    CLine* open = OpenLine(0);
    VARIANT_BOOL_T closed = 0;
    EXPECT_EQ(open->Close(nullptr), E_INVALIDARG);
    EXPECT_EQ(open->Close(&closed), S_OK);
    EXPECT_NE(closed, 0);
    EXPECT_EQ(LogCount("Close the Line"), 1u);

    // A line that is not open: nothing logged, out false.
    Events().Clear();
    // A non-zero start shows that Close writes false itself when there is nothing to close.
    closed = 5;
    EXPECT_EQ(open->Close(&closed), S_OK);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(LogCount("Close the Line"), 1u);
    EXPECT_TRUE(Events().Of(EVT_OnError).empty());

    // A close that TAPI refuses.
    CLine* refused = OpenLine(1);
    // With lineClose forced to fail, Close still returns S_OK; the refusal shows in the out value
    // and in exactly one error event.
    vtapi::ForceResult("lineClose", LINEERR_OPERATIONFAILED);
    EXPECT_EQ(refused->Close(&closed), S_OK);
    EXPECT_EQ(closed, 0);
    std::vector<LineEvent> errors = Events().Of(EVT_OnError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("Unable to close the line, error=ERR_OPERATIONFAILED."), std::string::npos);
}

// Pointers to members let one loop run over four getter and setter pairs. Each pair needs a line
// of its own, because the switch belongs to the line and the first setter would already have
// turned it on for the next pair.
TEST_F(LineObjectTest, AnyCallParameterSetterSwitchesCallParametersOn) {
    using Setter = HRESULT (CLine::*)(LONG);
    using Getter = HRESULT (CLine::*)(LONG*);
    struct Case {
        Getter get;
        Setter set;
    } cases[] = {
        {&CLine::get_MediaModes, &CLine::set_MediaModes},
        {&CLine::get_BearerMode, &CLine::set_BearerMode},
        {&CLine::get_CallParamFlags, &CLine::set_CallParamFlags},
        {&CLine::get_AddressID, &CLine::set_AddressID},
    };
    size_t index = 0;
    for (const Case& c : cases) {
        CLine* line = Line(index++);
        EXPECT_FALSE(line->UsesCallParams());
        LONG current = -1;
        (line->*c.get)(&current);
        (line->*c.set)(current);  // the value it already has
        // Calling the setter is what counts, not a change of value: the value written is the one
        // just read.
        EXPECT_TRUE(line->UsesCallParams()) << index;
        EXPECT_EQ((line->*c.get)(nullptr), E_INVALIDARG);
    }

    // The block carries the values: an address id the line lacks is refused by TAPI.
    CLine* line = OpenLine(0);
    line->set_AddressID(1);
    Events().Clear();
    // A non-null dummy, never dereferenced: MakeCall has to replace it with null when the call
    // fails.
    CCall* call = reinterpret_cast<CCall*>(1);
    EXPECT_EQ(line->MakeCall("1002", &call), S_OK);
    EXPECT_EQ(call, nullptr);
    LONG last = 0;
    line->get_LastRequestID(&last);
    // After a failed call the last request id holds the TAPI error code in place of a request
    // number.
    EXPECT_EQ(static_cast<DWORD>(last), static_cast<DWORD>(LINEERR_INVALADDRESSID));
    std::vector<LineEvent> errors = Events().Of(EVT_OnError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("MakeCall() method failed, TAPI Error Code=ERR_INVALADDRESSID"), std::string::npos);

    // The media mode of the block becomes the call's.
    line->set_AddressID(0);
    // The address id had to go back to 0 first, or this call would be refused like the one before.
    line->set_MediaModes(LINEMEDIAMODE_DATAMODEM);
    ASSERT_EQ(line->MakeCall("1002", &call), S_OK);
    ASSERT_NE(call, nullptr);
    std::shared_ptr<LINECALLINFO> info = call->CTapiCall::GetCallInfo(true);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwMediaMode, static_cast<DWORD>(LINEMEDIAMODE_DATAMODEM));
    EXPECT_TRUE(LogHas("Dial call, number:1002 successfully"));
    call->Drop();
    // The test's own reference keeps the call object valid while its state is polled, so it is
    // given up only after the idle state.
    ASSERT_TRUE(PumpUntil([&] { return call->CTapiCall::GetCallState() == LINECALLSTATE_IDLE; }));
    CLine::ReleaseCall(call);
}

// Each setter checks against the other bound as it stands, keeping low <= high. Both start so that
// the high one must be raised first: low 0x10000 is refused against high 0, accepted once high is
// 0x10000, and then high 0xFFFF is refused because it would fall below low.
TEST_F(LineObjectTest, ExtensionVersionRange) {
    CLine* line = Line(0);
    EXPECT_EQ(line->set_ExtensionLowVersion(0x10000), E_INVALIDARG);  // high is still 0
    EXPECT_EQ(line->set_ExtensionHighVersion(0x10000), S_OK);
    EXPECT_EQ(line->set_ExtensionLowVersion(0x20000), E_INVALIDARG);
    EXPECT_EQ(line->set_ExtensionLowVersion(0x10000), S_OK);
    EXPECT_EQ(line->set_ExtensionHighVersion(0x0FFFF), E_INVALIDARG);
    LONG low = 0, high = 0;
    line->get_ExtensionLowVersion(&low);
    line->get_ExtensionHighVersion(&high);
    // Equal bounds are a valid range, and the refused values left nothing behind.
    EXPECT_EQ(low, 0x10000);
    EXPECT_EQ(high, 0x10000);
}

TEST_F(LineObjectTest, ATCommandModeOnlyForModems) {
    CLine* plain = Line(0);
    EXPECT_EQ(plain->set_ATCommandMode(-1), E_INVALIDARG);
    EXPECT_STREQ(plain->GetErrMsg(), "Can't enable the AT Command Mode (for modem device only).");
    VARIANT_BOOL_T mode = 1;
    plain->get_ATCommandMode(&mode);
    EXPECT_EQ(mode, 0);
    // Switching the mode off is accepted on any kind of line; only switching it on needs a modem.
    EXPECT_EQ(plain->set_ATCommandMode(0), S_OK);

    // The default modem line names its profile key.
    std::string found;
    ASSERT_TRUE(Line(4)->GetModemRegistryKey(found));
    EXPECT_EQ(vtmodem::ModemProfileKey(vtmodem::kDefaultModemPort), found);
    EXPECT_EQ(S_OK, Line(4)->set_ATCommandMode(-1));
    EXPECT_EQ(S_OK, Line(4)->set_ATCommandMode(0));

    // A line with the modem driver's device-specific layout: two DWORDs, then the key text.
    vtapi::LineConfig config;
    std::vector<BYTE> specific(100, 0);
    const DWORD words[2] = {1, 8};
    std::memcpy(specific.data(), words, sizeof(words));
    const char key[] = "SYSTEM\\Modems\\0007";
    // The text starts at byte 8, right behind the two 4-byte words, and sizeof(key) copies its
    // terminating zero as well.
    std::memcpy(specific.data() + 8, key, sizeof(key));
    config.devSpecific = specific;
    vtapi::AddLine(config);
    // The fixture starts with five lines. The added one shows up in the list only after messages
    // are pumped, and then sits at index 5.
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 6; }));
    CLine* modem = Lines()[5];
    ASSERT_TRUE(modem->GetModemRegistryKey(found));
    EXPECT_EQ(found, key);
    EXPECT_EQ(modem->set_ATCommandMode(-1), S_OK);
    modem->get_ATCommandMode(&mode);
    EXPECT_NE(mode, 0);
    // Both outputs start with the opposite of what is expected. A line without a port is no error:
    // S_OK, an empty name and present set to false.
    std::string port = "x";
    bool present = true;
    EXPECT_EQ(plain->get_CommDevice(port, &present), S_OK);
    EXPECT_FALSE(present);
    EXPECT_TRUE(port.empty());
}

TEST_F(LineObjectTest, AddressZeroKeepsImpliedCallFeaturesAcrossRefetch) {
    CLine* line = OpenLine(0);
    // These four features are added by the line's side, not by the provider, so they have to be
    // added again after each fetch.
    const DWORD implied = LINECALLFEATURE_GENERATEDIGITS | LINECALLFEATURE_GENERATETONE | LINECALLFEATURE_MONITORDIGITS |
                          LINECALLFEATURE_MONITORTONES;
    // The provider's next address capabilities report no call features at all.
    vtapi::ForceResult("lineGetAddressCaps", 0);
    ASSERT_TRUE(vtapi::InjectLineDeviceMessage(line->GetHandle(), LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_CAPSCHANGE, 0));
    CTapiAddress* address = line->GetAddressAt(0);
    // Wait for the event before reading the capabilities, since the fetch is part of handling the
    // message.
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnAddressStateChange).empty(); }));
    std::vector<LineEvent> changes = Events().Of(EVT_OnAddressStateChange);
    // Events carry a bare void pointer, so the address must be cast to CTAPIAddress first: a base
    // class pointer may differ from that of the whole object, and the comparison would then fail.
    EXPECT_EQ(changes[0].object, static_cast<void*>(static_cast<CTAPIAddress*>(address)));
    EXPECT_EQ(changes[0].a, static_cast<uint64_t>(LINEADDRESSSTATE_CAPSCHANGE));
    std::shared_ptr<LINEADDRESSCAPS> caps = address->GetAddressCaps();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->dwCallFeatures, implied);  // nothing else: the block came back empty
    // Compares the pointers, not the contents: line and address share one block, so neither can
    // keep an outdated copy.
    EXPECT_EQ(line->GetAddress0Caps(), caps);

    // A state message of another line handle is not this line's.
    Events().Clear();
    line->OnLineMessage(line->GetHandle() + 1000, LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_OTHER, 0);
    EXPECT_TRUE(Events().Of(EVT_OnAddressStateChange).empty());
}

// A view reads through to the line's array instead of copying it, so the count and the valid
// indexes follow the calls. With no call even index 0 is refused; with one call, 0 works and 1
// does not.
TEST_F(LineObjectTest, ViewsShowTheLiveArrays) {
    CLine* line = Line(2);
    CTAPICalls* calls = nullptr;
    ASSERT_EQ(line->get_Calls(&calls), S_OK);
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls->GetKind(), static_cast<DWORD>(COLLECTION_CALLS));
    CCall* item = nullptr;
    EXPECT_EQ(calls->get_Item(0, &item), E_INVALIDARG);

    // A call the line learns of after the view was handed out shows in the same view.
    CCall* call = line->AcquireCall(0x999, true);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(calls->GetCount(), 1u);
    EXPECT_EQ(calls->get_Item(0, &item), S_OK);
    EXPECT_EQ(item, call);
    EXPECT_EQ(calls->get_Item(1, &item), E_INVALIDARG);
    CTAPICalls* again = nullptr;
    line->get_Calls(&again);
    // The line hands out one and the same view each time, but with a reference per request, hence
    // the two releases below.
    EXPECT_EQ(again, calls);
    const LONG callRefs = call->RefCount();
    ReleaseUnknown(again);
    ReleaseUnknown(calls);  // the line keeps its own reference on the view
    // Releasing a view must not touch the references of the calls it shows, nor take them out of
    // the line's array.
    EXPECT_EQ(call->RefCount(), callRefs);
    EXPECT_EQ(line->GetCallArray().GetCount(), 1u);
    CLine::ReleaseCall(call);

    CEnumTAPIAddress* addresses = nullptr;
    ASSERT_EQ(line->get_Addresses(&addresses), S_OK);
    EXPECT_EQ(addresses->GetCount(), 1u);
    CTAPIAddress* address = nullptr;
    ASSERT_EQ(addresses->get_Item(0, &address), S_OK);
    EXPECT_EQ(address->GetName(), line->GetName() + "(Adr:#0)");
    EXPECT_EQ(address->GetOwnerLine(), line);
    ReleaseUnknown(addresses);

    // A view never attached, and a view whose line went.
    CTAPICalls* unattached = new CTAPICalls();
    EXPECT_EQ(unattached->get_Item(0, &item), E_INVALIDARG);
    unattached->Destroy();
    CLine* bare = new CLine();
    CTAPICalls* orphan = nullptr;
    ASSERT_EQ(bare->get_Calls(&orphan), S_OK);
    // The test's reference keeps the view alive beyond its line. The view must then act as empty
    // rather than reach into the destroyed line's array.
    bare->Destroy();
    EXPECT_EQ(orphan->GetCount(), 0u);
    EXPECT_EQ(orphan->get_Item(0, &item), E_INVALIDARG);
    ReleaseUnknown(orphan);
}

TEST_F(LineObjectTest, FormatsAndNullPointers) {
    CLine* line = Line(0);
    CWaveFormat* format = nullptr;
    ASSERT_EQ(line->get_RecordFormat(&format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->RefCount(), 2);  // the line's and ours
    LONG rate = 0, bits = 0;
    format->get_SamplesPerSec(&rate);
    format->get_BitsPerSample(&bits);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(bits, 16);
    // Gives back only the test's reference; the line goes on using its format object.
    ReleaseUnknown(format);
    ASSERT_EQ(line->get_PlaybackFormat(&format), S_OK);
    ASSERT_NE(format, nullptr);
    ReleaseUnknown(format);
    EXPECT_EQ(line->get_RecordFormat(nullptr), E_INVALIDARG);
    EXPECT_EQ(line->get_Opened(nullptr), E_INVALIDARG);
    EXPECT_EQ(line->get_ATCommandMode(nullptr), E_INVALIDARG);
    EXPECT_EQ(line->get_Calls(nullptr), E_INVALIDARG);

    // Line 1 is paired with phone 1; the phone is found when the line opens. The device id is TAPI's
    // answer for the open line.
    LONG phoneId = 0;
    line->get_PhoneID(&phoneId);
    EXPECT_EQ(phoneId, -1);
    OpenLine(0);
    line->get_PhoneID(&phoneId);
    EXPECT_NE(phoneId, -1);
    EXPECT_NE(line->GetPhone(), nullptr);
    OpenLine(3)->get_PhoneID(&phoneId);
    EXPECT_EQ(phoneId, -1);
    EXPECT_EQ(Line(3)->GetPhone(), nullptr);
}

}  // namespace
}  // namespace linetest
