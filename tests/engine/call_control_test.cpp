// Call control of the call object on the virtual telephony service: each operation's success log and its
// refusals, transfers, parking, a three-party conference, and the line operations that go with them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LineFixture.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "platform/audio/wave.h"
#include "tapi/Conversion.h"
#include "tapi/Dialing.h"

namespace {

using namespace linetest;

class CallControlTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override {
        for (CCall* call : held) CLine::ReleaseCall(call);
        held.clear();
        Stop();
    }

    // A call from line `from` answered on line `to`; both calls are held by the test.
    void Connect(size_t from, size_t to, CCall** outgoing, CCall** incoming) {
        CLine* caller = OpenLine(from);
        CLine* callee = OpenLine(to);
        *outgoing = *incoming = nullptr;
        ASSERT_EQ(caller->MakeCall(Number(to).c_str(), outgoing), S_OK);
        ASSERT_NE(*outgoing, nullptr);
        held.push_back(*outgoing);
        ASSERT_TRUE(PumpUntil([&] { return (*incoming = callee->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        held.push_back(*incoming);
        VARIANT_BOOL_T answered = 0;
        ASSERT_EQ((*incoming)->Answer(&answered), S_OK);
        ASSERT_TRUE(answered);
        ASSERT_TRUE(WaitState(*incoming, LINECALLSTATE_CONNECTED));
        ASSERT_TRUE(WaitState(*outgoing, LINECALLSTATE_CONNECTED));
    }
    static std::string Number(size_t index) { return "100" + std::to_string(index + 1); }
    static bool WaitState(CCall* call, DWORD state) {
        return PumpUntil([&] { return call && call->GetCallState() == state; });
    }
    // The line's call in a state, held by the test.
    CCall* WaitCall(size_t line, DWORD state) {
        CCall* call = nullptr;
        PumpUntil([&] { return (call = Line(line)->AcquireCallByState(state)) != nullptr; });
        if (call) held.push_back(call);
        return call;
    }
    CCall* Hold(CCall* call) {
        if (call) held.push_back(call);
        return call;
    }
    std::string CallLog(CCall* call, const std::string& text) {
        return std::string("Line:'") + call->GetName() + "' \t" + text;
    }

    std::vector<CCall*> held;
};

// ---- Success logs ------------------------------------------------------------------------------------

TEST_F(CallControlTest, OperationsOnAConnectedCallLogTheirSuccess) {
    CCall *a = nullptr, *b = nullptr;
    Connect(0, 1, &a, &b);
    LONG bytes = 0x01020304;
    VARIANT byRef;
    VariantInit(&byRef);
    V_VT(&byRef) = VT_BYREF | VT_I4;
    byRef.plVal = &bytes;
    struct Row {
        const char* what;
        std::function<HRESULT(VARIANT_BOOL_T*)> op;
        const char* log;
        DWORD stateAfter;
    } rows[] = {
        {"secure", [&](VARIANT_BOOL_T* out) { return a->SecureCall(out); }, "SecureCall() method executed successfully",
         LINECALLSTATE_CONNECTED},
        {"privilege", [&](VARIANT_BOOL_T* out) { return a->SetCallPrivilege(LINECALLPRIVILEGE_OWNER, out); },
         "SetCallPrivilege() method executed successfully", LINECALLSTATE_CONNECTED},
        {"media", [&](VARIANT_BOOL_T* out) { return a->MonitorMedia(LINEMEDIAMODE_DATAMODEM, out); }, "Monitor Media",
         LINECALLSTATE_CONNECTED},
        {"device-specific", [&](VARIANT_BOOL_T* out) { return a->DevSpecific(&byRef, out); },
         "DevSpecific(), sending data (4 Bytes) to service provider.", LINECALLSTATE_CONNECTED},
        {"hold", [&](VARIANT_BOOL_T* out) { return a->Hold(out); }, "Hold on the call ", LINECALLSTATE_ONHOLD},
        {"unhold", [&](VARIANT_BOOL_T* out) { return a->UnHold(out); }, "UnHold on the call ", LINECALLSTATE_CONNECTED},
    };
    for (const Row& row : rows) {
        VARIANT_BOOL_T out = 0;
        EXPECT_EQ(row.op(&out), S_OK) << row.what;
        EXPECT_TRUE(out) << row.what;
        EXPECT_TRUE(LogHas(CallLog(a, row.log))) << row.what;
        EXPECT_TRUE(WaitState(a, row.stateAfter)) << row.what;
        EXPECT_EQ(row.op(nullptr), E_INVALIDARG) << row.what;
    }
    // The device-specific integer came back as a 4-byte array; hold and unhold were reported.
    EXPECT_EQ(V_VT(&byRef), VT_ARRAY | VT_UI1);
    // Back from hold, the pair hears each other.
    EXPECT_TRUE(PumpUntil([] { return vwave::LineHears(1) == std::vector<DWORD>{2}; }));
    VariantClear(&byRef);
    EXPECT_EQ(Events().Of(EVT_OnHold, a).size(), 1u);
    EXPECT_EQ(b->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
}

TEST_F(CallControlTest, AcceptDialAndCompleteCallSucceedInTheirStates) {
    CLine* caller = OpenLine(0);
    CLine* callee = OpenLine(1);
    CCall* dialing = nullptr;
    ASSERT_EQ(caller->MakeCall("", &dialing), S_OK);  // no number: dial tone
    Hold(dialing);
    ASSERT_TRUE(WaitState(dialing, LINECALLSTATE_DIALTONE));
    VARIANT_BOOL_T out = 0;
    EXPECT_EQ(dialing->Dial(Number(1).c_str(), &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(dialing, "Dial the number:1002")));
    CCall* offered = WaitCall(1, LINECALLSTATE_OFFERING);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(offered->Accept("", &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(offered, "Accept the call")));
    EXPECT_TRUE(WaitState(offered, LINECALLSTATE_ACCEPTED));
    ASSERT_TRUE(WaitState(dialing, LINECALLSTATE_RINGBACK));
    LONG completion = 0;
    EXPECT_EQ(dialing->CompleteCall(LINECALLCOMPLMODE_CAMPON, 0, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(dialing->CompleteCall(LINECALLCOMPLMODE_CAMPON, 0, &completion, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_GT(completion, 0);
    EXPECT_TRUE(LogHas(CallLog(dialing, "CompleteCall")));
    // The completion is cancelled once; a second cancel is refused by TAPI.
    EXPECT_EQ(caller->UncompleteCall(completion, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_EQ(caller->UncompleteCall(completion, &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_TRUE(LogHas("UncompleteCall() method failed, TAPI Error Code=ERR_INVALCOMPLETIONID"));
    (void)callee;
}

// ---- Refusals ------------------------------------------------------------------------------------------

TEST_F(CallControlTest, ATapiRefusalIsSOkWithOutFalseAndMessage122) {
    CCall *a = nullptr, *b = nullptr;
    Connect(0, 1, &a, &b);
    std::string address;
    LONG completion = 0;
    CCall* consultation = nullptr;
    std::vector<BYTE> data = {1, 2, 3};
    CSafeArrayVariant array(data.data(), 3);
    struct Row {
        const char* function;  // the TAPI function made to refuse
        const char* label;     // the operation's text in message 122
        std::function<HRESULT(VARIANT_BOOL_T*)> op;
    } rows[] = {
        {"lineAnswer", "Answer()", [&](VARIANT_BOOL_T* o) { return b->Answer(o); }},
        {"lineAccept", "Accept()", [&](VARIANT_BOOL_T* o) { return b->Accept("hello", o); }},
        {"lineDial", "Dial()", [&](VARIANT_BOOL_T* o) { return a->Dial("1003", o); }},
        {"lineHold", "Hold()", [&](VARIANT_BOOL_T* o) { return a->Hold(o); }},
        {"lineUnhold", "UnHold()", [&](VARIANT_BOOL_T* o) { return a->UnHold(o); }},
        {"lineBlindTransfer", "BlindTransfer()", [&](VARIANT_BOOL_T* o) { return a->BlindTransfer("1003", o); }},
        {"lineRedirect", "Redirect()", [&](VARIANT_BOOL_T* o) { return a->Redirect("1003", o); }},
        {"lineSetupTransfer", "SetupTransfer()", [&](VARIANT_BOOL_T* o) { return a->SetupTransfer(o); }},
        {"lineSetupConference", "SetupConference()", [&](VARIANT_BOOL_T* o) { return a->SetupConference(3, o); }},
        {"linePrepareAddToConference", "PrepareAddToConference()",
         [&](VARIANT_BOOL_T* o) { return a->PrepareAddToConference(&consultation, o); }},
        {"lineAddToConference", "AddToConference()", [&](VARIANT_BOOL_T* o) { return a->AddToConference(b, o); }},
        {"lineRemoveFromConference", "RemoveFromConference()",
         [&](VARIANT_BOOL_T* o) { return a->RemoveFromConference(o); }},
        {"linePark", "ParkDirect()", [&](VARIANT_BOOL_T* o) { return a->ParkDirect("801", o); }},
        {"linePark", "ParkIndirect()", [&](VARIANT_BOOL_T* o) { return a->ParkIndirect(address, o); }},
        {"lineSecureCall", "SecureCall()", [&](VARIANT_BOOL_T* o) { return a->SecureCall(o); }},
        {"lineSetCallPrivilege", "SetCallPrivilege()",
         [&](VARIANT_BOOL_T* o) { return a->SetCallPrivilege(LINECALLPRIVILEGE_OWNER, o); }},
        {"lineCompleteCall", "CompleteCall()",
         [&](VARIANT_BOOL_T* o) { return a->CompleteCall(LINECALLCOMPLMODE_CAMPON, 0, &completion, o); }},
        {"lineMonitorMedia", "MonitorMedia()", [&](VARIANT_BOOL_T* o) { return a->MonitorMedia(LINEMEDIAMODE_DATAMODEM, o); }},
        {"lineDevSpecific", "DevSpecific()", [&](VARIANT_BOOL_T* o) { return a->DevSpecific(&array, o); }},
        {"lineGatherDigits", "GatherDigits()",
         [&](VARIANT_BOOL_T* o) { return a->GatherDigits(4, "#", LINEDIGITMODE_DTMF, o); }},
        {"lineGenerateDigits", "GenerateDTMF()", [&](VARIANT_BOOL_T* o) { return a->GenerateDTMF("12", LINEDIGITMODE_DTMF, o); }},
        {"lineGenerateTone", "GenerateTone()", [&](VARIANT_BOOL_T* o) { return a->GenerateTone(LINETONEMODE_BEEP, 200, o); }},
        {"lineMonitorTones", "MonitorSilence()", [&](VARIANT_BOOL_T* o) { return a->MonitorSilence(1000, o); }},
        {"lineMonitorTones", "MonitorTones()", [&](VARIANT_BOOL_T* o) { return a->MonitorTones_Add(7, 100, 440, 0, 0, o); }},
    };
    for (const Row& row : rows) {
        vtapi::ForceResult(row.function, LINEERR_OPERATIONFAILED);
        VARIANT_BOOL_T out = -1;
        EXPECT_EQ(row.op(&out), S_OK) << row.label;
        EXPECT_FALSE(out) << row.label;
        LONG last = 0;
        a->get_LastRequestID(&last);
        LONG lastB = 0;
        b->get_LastRequestID(&lastB);
        EXPECT_TRUE(last == LINEERR_OPERATIONFAILED || lastB == LINEERR_OPERATIONFAILED) << row.label;
        EXPECT_TRUE(LogHas(std::string(row.label) + " method failed, TAPI Error Code=ERR_OPERATIONFAILED"))
            << row.label;
        vtapi::ClearForcedResults();
    }
    EXPECT_EQ(consultation, nullptr);
    EXPECT_TRUE(address.empty());
    // A refused tone entry leaves the list as it was.
    EXPECT_EQ(a->GetTapiToneCount(), 0u);
    EXPECT_EQ(a->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
}

TEST_F(CallControlTest, MissingFeatureWrongStateAndMissingArgumentsSendNothing) {
    CCall *a = nullptr, *b = nullptr;
    Connect(0, 1, &a, &b);
    VARIANT_BOOL_T out = -1;
    // Without a consultation call CompleteTransfer does nothing; empty addresses and a null consultation
    // call are not sent either.
    const size_t before = Log().size();
    EXPECT_EQ(a->CompleteTransfer(LINETRANSFERMODE_TRANSFER, &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_EQ(a->BlindTransfer("", &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_EQ(a->Redirect("", &out), S_OK);
    EXPECT_EQ(a->ParkDirect("", &out), S_OK);
    EXPECT_EQ(a->AddToConference(nullptr, &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_EQ(Log().size(), before);

    // A held call cannot be set up for a transfer: message 118. It hears nobody, nor is it heard.
    ASSERT_EQ(a->Hold(&out), S_OK);
    ASSERT_TRUE(WaitState(a, LINECALLSTATE_ONHOLD));
    EXPECT_TRUE(PumpUntil([] { return vwave::LineHears(1).empty() && vwave::LineHears(2).empty(); }));
    EXPECT_EQ(a->SetupTransfer(&out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_TRUE(LogHas("Call not connected, method SetupTransfer() can not perform."));

    // Without the hold features at address 0: message 114, nothing sent.
    std::shared_ptr<LINEADDRESSCAPS> caps = Line(0)->GetAddress0Caps();
    ASSERT_NE(caps, nullptr);
    caps->dwCallFeatures &= ~(LINECALLFEATURE_HOLD | LINECALLFEATURE_UNHOLD);
    LONG last = 0;
    a->get_LastRequestID(&last);
    struct Row {
        const char* name;
        HRESULT (CCall::*op)(VARIANT_BOOL_T*);
    } rows[] = {{"Hold", &CCall::Hold}, {"UnHold", &CCall::UnHold}};
    for (const Row& row : rows) {
        out = -1;
        EXPECT_EQ((a->*row.op)(&out), S_OK) << row.name;
        EXPECT_FALSE(out) << row.name;
        EXPECT_TRUE(LogHas(std::string("The line device do NOT support \"") + row.name + "\" feature")) << row.name;
        LONG now = 0;
        a->get_LastRequestID(&now);
        EXPECT_EQ(now, last) << row.name;
    }
    EXPECT_EQ(a->GetCallState(), static_cast<DWORD>(LINECALLSTATE_ONHOLD));
    // The warning features only warn: BlindTransfer is sent even when address 0 lacks it.
    caps->dwCallFeatures &= ~LINECALLFEATURE_BLINDTRANSFER;
    EXPECT_EQ(a->BlindTransfer("1003", &out), S_OK);
    EXPECT_TRUE(LogHas("Warning: method 'BlindTransfer()' is not supported in the device."));
}

TEST_F(CallControlTest, CompleteTransferDropAndSetupTransferExRefusals) {
    CCall *a = nullptr, *b = nullptr;
    Connect(0, 1, &a, &b);
    VARIANT_BOOL_T out = 0;
    ASSERT_EQ(b->SetupTransfer(&out), S_OK);
    ASSERT_TRUE(out);
    CCall* consultation = nullptr;
    Line(1)->get_ConsultCall(&consultation);
    ASSERT_NE(Hold(consultation), nullptr);
    ASSERT_TRUE(WaitState(b, LINECALLSTATE_ONHOLDPENDTRANSFER));
    // The transfer refused by TAPI: S_OK, out false, message 122, the raw code kept.
    vtapi::ForceResult("lineCompleteTransfer", LINEERR_INVALCALLSTATE);
    out = -1;
    EXPECT_EQ(b->CompleteTransfer(LINETRANSFERMODE_TRANSFER, &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_TRUE(LogHas("CompleteTransfer() method failed, TAPI Error Code=ERR_INVALCALLSTATE"));
    LONG last = 0;
    b->get_LastRequestID(&last);
    EXPECT_EQ(last, LINEERR_INVALCALLSTATE);
    // SetupTransferEx on a call that is not connected: message 118, the request id is not written.
    LONG request = 12345;
    EXPECT_EQ(b->SetupTransferEx(&request), S_OK);
    EXPECT_EQ(request, 12345);
    EXPECT_TRUE(LogHas("Call not connected, method SetupTransfer() can not perform."));
    // A refused drop: S_OK and message 122; the call stays.
    vtapi::ForceResult("lineDrop", LINEERR_OPERATIONFAILED);
    EXPECT_EQ(consultation->Drop(), S_OK);
    EXPECT_TRUE(LogHas("Drop() method failed, TAPI Error Code=ERR_OPERATIONFAILED"));
    EXPECT_EQ(consultation->GetCallState(), static_cast<DWORD>(LINECALLSTATE_DIALTONE));
    EXPECT_EQ(consultation->Drop(), S_OK);
    EXPECT_TRUE(LogHas(CallLog(consultation, "Drop the call")));
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_IDLE));
}

// ---- Transfer ------------------------------------------------------------------------------------------

TEST_F(CallControlTest, TransferFromLine2ToLine3LeavesLine1ConnectedToLine3) {
    CCall *one = nullptr, *two = nullptr;
    Connect(0, 1, &one, &two);
    CLine* line2 = Line(1);
    OpenLine(2);
    VARIANT_BOOL_T out = 0;
    ASSERT_EQ(two->SetupTransfer(&out), S_OK);
    ASSERT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(two, "SetupTransfer method executed successfully")));
    EXPECT_TRUE(WaitState(two, LINECALLSTATE_ONHOLDPENDTRANSFER));
    CCall* consultation = nullptr;
    ASSERT_EQ(line2->get_ConsultCall(&consultation), S_OK);
    ASSERT_NE(Hold(consultation), nullptr);
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_DIALTONE));
    ASSERT_EQ(consultation->Dial("1003", &out), S_OK);
    CCall* three = WaitCall(2, LINECALLSTATE_OFFERING);
    ASSERT_NE(three, nullptr);
    ASSERT_EQ(three->Answer(&out), S_OK);
    ASSERT_TRUE(WaitState(consultation, LINECALLSTATE_CONNECTED));

    ASSERT_EQ(two->CompleteTransfer(LINETRANSFERMODE_TRANSFER, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(two, "CompleteTransfer method executed successfully")));
    EXPECT_TRUE(WaitState(two, LINECALLSTATE_IDLE));
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_IDLE));
    EXPECT_EQ(one->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    EXPECT_EQ(three->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    std::string number;
    ASSERT_TRUE(PumpUntil([&] {
        one->GetCallInfo(true);
        one->get_ConnectedIDNumber(number);
        return number == "1003";
    }));
    three->GetCallInfo(true);
    three->get_ConnectedIDNumber(number);
    EXPECT_EQ(number, "1001");
    // Line 1's audio now goes to line 3.
    DWORD in = 0, out1 = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(1, &in, &out1));
    vtapi::WaveRoute route;
    ASSERT_TRUE(vtapi::GetWaveRoute(out1, false, &route));
    EXPECT_TRUE(route.connected);
    EXPECT_EQ(route.peerLineId, 3u);
    // Route changes apply in the order they were decided, some of them on the exchange's timer thread.
    EXPECT_TRUE(PumpUntil([] {
        return vwave::LineHears(1) == std::vector<DWORD>{3} && vwave::LineHears(3) == std::vector<DWORD>{1} &&
               vwave::LineHears(2).empty();
    }));
}

TEST_F(CallControlTest, BlindTransferOffersTheFarEndAtTheNewExtension) {
    CCall *one = nullptr, *two = nullptr;
    Connect(0, 1, &one, &two);
    OpenLine(2);
    VARIANT_BOOL_T out = 0;
    ASSERT_EQ(two->BlindTransfer("1003", &out), S_OK);
    ASSERT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(two, "BlindTransfer to DestAddr=1003")));
    EXPECT_TRUE(WaitState(two, LINECALLSTATE_IDLE));
    CCall* three = WaitCall(2, LINECALLSTATE_OFFERING);
    ASSERT_NE(three, nullptr);
    LONG reason = 0;
    three->GetCallInfo(true);
    three->get_CallReason(&reason);
    EXPECT_EQ(reason, static_cast<LONG>(LINECALLREASON_TRANSFER));
    ASSERT_EQ(three->Answer(&out), S_OK);
    EXPECT_TRUE(WaitState(three, LINECALLSTATE_CONNECTED));
    EXPECT_EQ(one->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
}

// ---- Park, unpark, pickup -------------------------------------------------------------------------------

TEST_F(CallControlTest, ParkAndUnparkReturnTheCall) {
    struct Row {
        const char* what;
        bool directed;
    } rows[] = {{"directed", true}, {"non-directed", false}};
    for (const Row& row : rows) {
        CCall *one = nullptr, *two = nullptr;
        Connect(0, 1, &one, &two);
        OpenLine(2);
        VARIANT_BOOL_T out = 0;
        std::string orbit = "801";
        if (row.directed) {
            ASSERT_EQ(two->ParkDirect("801", &out), S_OK) << row.what;
            EXPECT_TRUE(LogHas(CallLog(two, "park to DestAddr=801 successfully"))) << row.what;
        } else {
            ASSERT_EQ(two->ParkIndirect(orbit, &out), S_OK) << row.what;
            EXPECT_EQ(orbit, "701") << row.what;
            EXPECT_TRUE(LogHas(CallLog(two, "ParkIndirect successfully.  (Parked address:701) "))) << row.what;
        }
        EXPECT_TRUE(out) << row.what;
        EXPECT_TRUE(WaitState(two, LINECALLSTATE_IDLE)) << row.what;
        EXPECT_EQ(one->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED)) << row.what;

        CTAPIAddress* address = static_cast<CTAPIAddress*>(Line(2)->GetAddressAt(0));
        ASSERT_NE(address, nullptr);
        CCall* unparked = nullptr;
        ASSERT_EQ(address->Unpark(orbit.c_str(), &unparked), S_OK) << row.what;
        ASSERT_NE(Hold(unparked), nullptr) << row.what;
        EXPECT_TRUE(LogHas("Unpark the call.")) << row.what;
        EXPECT_TRUE(WaitState(unparked, LINECALLSTATE_CONNECTED)) << row.what;
        LONG reason = 0;
        unparked->GetCallInfo(true);
        unparked->get_CallReason(&reason);
        EXPECT_EQ(reason, static_cast<LONG>(LINECALLREASON_UNPARK)) << row.what;
        // The orbit is empty now: a second unpark is refused and hands out nothing.
        CCall* again = nullptr;
        EXPECT_EQ(Line(3)->Open(&out), S_OK);
        CTAPIAddress* other = static_cast<CTAPIAddress*>(Line(3)->GetAddressAt(0));
        EXPECT_EQ(other->Unpark(orbit.c_str(), &again), S_OK) << row.what;
        EXPECT_EQ(again, nullptr) << row.what;
        EXPECT_TRUE(LogHas("Unpark() method failed, TAPI Error Code=ERR_INVALADDRESS")) << row.what;
        // End the round: every line's calls go.
        one->Drop();
        unparked->Drop();
        EXPECT_TRUE(PumpUntil([&] { return one->GetHandle() == 0 && unparked->GetHandle() == 0; })) << row.what;
        for (CCall* call : held) CLine::ReleaseCall(call);
        held.clear();
        for (size_t i = 0; i < 4; ++i) Line(i)->Close(&out);
    }
}

TEST_F(CallControlTest, RedirectSendsTheOfferedCallOn) {
    CLine* caller = OpenLine(0);
    OpenLine(1);
    OpenLine(2);
    CCall* outgoing = nullptr;
    ASSERT_EQ(caller->MakeCall(Number(1).c_str(), &outgoing), S_OK);
    Hold(outgoing);
    CCall* offered = WaitCall(1, LINECALLSTATE_OFFERING);
    ASSERT_NE(offered, nullptr);
    VARIANT_BOOL_T out = 0;
    ASSERT_EQ(offered->Redirect(Number(2).c_str(), &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(offered, "Redirect to DialableAddr=1003")));
    EXPECT_TRUE(WaitState(offered, LINECALLSTATE_IDLE));
    CCall* third = WaitCall(2, LINECALLSTATE_OFFERING);
    ASSERT_NE(third, nullptr);
    ASSERT_EQ(third->Answer(&out), S_OK);
    EXPECT_TRUE(WaitState(outgoing, LINECALLSTATE_CONNECTED));
}

TEST_F(CallControlTest, PickupTakesTheRingingCallOfAnotherLine) {
    CLine* caller = OpenLine(0);
    OpenLine(1);
    OpenLine(2);
    CCall* outgoing = nullptr;
    ASSERT_EQ(caller->MakeCall("1002", &outgoing), S_OK);
    Hold(outgoing);
    CCall* ringing = WaitCall(1, LINECALLSTATE_OFFERING);
    ASSERT_NE(ringing, nullptr);
    CTAPIAddress* address = static_cast<CTAPIAddress*>(Line(2)->GetAddressAt(0));
    CCall* picked = nullptr;
    ASSERT_EQ(address->Pickup("1002", "", &picked), S_OK);
    ASSERT_NE(Hold(picked), nullptr);
    EXPECT_TRUE(LogHas("Pickup the call."));
    EXPECT_TRUE(WaitState(picked, LINECALLSTATE_CONNECTED));
    EXPECT_TRUE(WaitState(outgoing, LINECALLSTATE_CONNECTED));
    EXPECT_TRUE(WaitState(ringing, LINECALLSTATE_IDLE));
    // Nothing rings any more: a group pickup finds no call.
    CCall* none = nullptr;
    EXPECT_EQ(address->Pickup("", "1", &none), S_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(LogHas("Pickup() method failed, TAPI Error Code="));
}

// ---- Conference ------------------------------------------------------------------------------------------

TEST_F(CallControlTest, ThreePartyConferenceListsItsRelatedCalls) {
    CCall *one = nullptr, *two = nullptr;
    Connect(0, 1, &one, &two);
    CLine* line2 = Line(1);
    OpenLine(2);
    VARIANT_BOOL_T out = 0;
    ASSERT_EQ(two->SetupConference(3, &out), S_OK);
    ASSERT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(two, "SetupConference method executed successfully")));
    CCall *conf = nullptr, *consultation = nullptr;
    line2->get_ConfCall(&conf);
    line2->get_ConsultCall(&consultation);
    ASSERT_NE(Hold(conf), nullptr);
    ASSERT_NE(Hold(consultation), nullptr);
    EXPECT_TRUE(WaitState(conf, LINECALLSTATE_ONHOLDPENDCONF));
    EXPECT_TRUE(WaitState(two, LINECALLSTATE_CONFERENCED));
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_DIALTONE));
    ASSERT_EQ(consultation->Dial("1003", &out), S_OK);
    CCall* three = WaitCall(2, LINECALLSTATE_OFFERING);
    ASSERT_NE(three, nullptr);
    three->Answer(&out);
    ASSERT_TRUE(WaitState(consultation, LINECALLSTATE_CONNECTED));
    ASSERT_EQ(conf->AddToConference(consultation, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(conf, "AddToConference() method executed successfully")));
    EXPECT_TRUE(WaitState(conf, LINECALLSTATE_CONNECTED));
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_CONFERENCED));

    // The related calls: the conference call, then its parties in joining order; the same view each time.
    CConfRelatedCalls* related = nullptr;
    ASSERT_EQ(two->get_ConfRelatedCalls(&related), S_OK);
    ASSERT_NE(related, nullptr);
    ASSERT_EQ(related->GetCount(), 3u);
    CCall* expected[] = {conf, two, consultation};
    for (ULONG i = 0; i < 3; ++i) {
        CCall* item = nullptr;
        EXPECT_EQ(related->get_Item(i, &item), S_OK);
        EXPECT_EQ(item, expected[i]) << i;
    }
    CCall* beyond = nullptr;
    EXPECT_EQ(related->get_Item(3, &beyond), E_INVALIDARG);
    CConfRelatedCalls* again = nullptr;
    ASSERT_EQ(conf->get_ConfRelatedCalls(&again), S_OK);
    EXPECT_EQ(again->GetCount(), 3u);
    related->Release();
    again->Release();

    // One more party, prepared on the conference call: line 4 answers and is added.
    OpenLine(3);
    CCall* next = nullptr;
    ASSERT_EQ(conf->PrepareAddToConference(&next, &out), S_OK);
    ASSERT_TRUE(out);
    ASSERT_NE(Hold(next), nullptr);
    EXPECT_TRUE(LogHas(CallLog(conf, "PrepareAddToConference() method executed successfully")));
    EXPECT_TRUE(WaitState(conf, LINECALLSTATE_ONHOLDPENDCONF));
    EXPECT_TRUE(WaitState(next, LINECALLSTATE_DIALTONE));
    ASSERT_EQ(next->Dial("1004", &out), S_OK);
    CCall* four = WaitCall(3, LINECALLSTATE_OFFERING);
    ASSERT_NE(four, nullptr);
    four->Answer(&out);
    ASSERT_TRUE(WaitState(next, LINECALLSTATE_CONNECTED));
    ASSERT_EQ(conf->AddToConference(next, &out), S_OK);
    EXPECT_TRUE(WaitState(conf, LINECALLSTATE_CONNECTED));
    EXPECT_TRUE(WaitState(next, LINECALLSTATE_CONFERENCED));
    ASSERT_EQ(two->get_ConfRelatedCalls(&related), S_OK);
    EXPECT_EQ(related->GetCount(), 4u);
    related->Release();

    // A party leaves: two remain, the conference goes on; the far ends stayed connected throughout.
    EXPECT_EQ(one->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    EXPECT_EQ(three->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    ASSERT_EQ(consultation->RemoveFromConference(&out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas(CallLog(consultation, "RemoveFromConference() method executed successfully")));
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_IDLE));
    EXPECT_TRUE(WaitState(three, LINECALLSTATE_DISCONNECTED));
    EXPECT_EQ(conf->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    EXPECT_EQ(four->GetCallState(), static_cast<DWORD>(LINECALLSTATE_CONNECTED));
    // One party left: the conference ends and that party talks on.
    ASSERT_EQ(next->RemoveFromConference(&out), S_OK);
    EXPECT_TRUE(WaitState(four, LINECALLSTATE_DISCONNECTED));
    EXPECT_TRUE(WaitState(conf, LINECALLSTATE_IDLE));
    EXPECT_TRUE(WaitState(two, LINECALLSTATE_CONNECTED));
}

// ---- Line operations -----------------------------------------------------------------------------------

TEST_F(CallControlTest, LineOperationsFindSwapAndRequest) {
    CCall *one = nullptr, *two = nullptr;
    Connect(0, 1, &one, &two);
    CLine* line = Line(0);
    CCall* found = nullptr;
    EXPECT_EQ(line->GetCallFromHandle(static_cast<LONG>(one->GetHandle()), &found), S_OK);
    EXPECT_EQ(Hold(found), one);
    found = nullptr;
    EXPECT_EQ(line->FindCall(LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE, &found), S_OK);
    EXPECT_EQ(Hold(found), one);
    found = nullptr;
    EXPECT_EQ(line->FindCallOfState(LINECALLSTATE_ONHOLD, &found), S_OK);
    EXPECT_EQ(found, nullptr);
    VARIANT_BOOL_T out = -1;
    EXPECT_EQ(line->SwapHold(one, nullptr, &out), S_OK);
    EXPECT_FALSE(out);
    EXPECT_EQ(line->MakeCallEx("1003", &out), S_OK);
    EXPECT_FALSE(out);  // the line has an active call
    EXPECT_TRUE(LogHas("MakeCall() method failed, TAPI Error Code=ERR_CALLUNAVAIL"));

    std::vector<BYTE> bytes = {9, 8, 7};
    CSafeArrayVariant data(bytes.data(), 3);
    EXPECT_EQ(line->DevSpecific(&data, 0, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas("DevSpecific(), specific data(3 Bytes) sent successfully."));
    CSafeArrayVariant empty(bytes.data(), 0);
    EXPECT_EQ(line->DevSpecific(&empty, 0, &out), E_INVALIDARG);
    EXPECT_TRUE(LogHas("Wrong Parameter"));
    EXPECT_EQ(line->SetDeviceStatus(LINEDEVSTATUSFLAGS_MSGWAIT, -1, &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(LogHas("SetDeviceStatus successfully."));
    EXPECT_EQ(line->TranslateDialog(0, "1003", &out), S_OK);
    EXPECT_TRUE(out);
    EXPECT_EQ(line->ConfigDlg(0, "wave/in", &out), S_OK);
    EXPECT_TRUE(out);
    CAddressTranslationInfo* info = nullptr;
    EXPECT_EQ(line->TranslateAddress("1003", 0, 0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    if (info->Release() == 0) info->Destroy();
}

TEST_F(CallControlTest, SetupTransferExCompletesOnTheLine) {
    CCall *one = nullptr, *two = nullptr;
    Connect(0, 1, &one, &two);
    LONG request = 0;
    ASSERT_EQ(two->SetupTransferEx(&request), S_OK);
    EXPECT_GT(request, 0);
    EXPECT_TRUE(LogHas(CallLog(two, "Start SetupTransferEx() operation ")));
    ASSERT_TRUE(PumpUntil([&] { return !Events().Of(EVT_OnSetupTransferExComplete).empty(); }));
    LineEvent e = Events().Of(EVT_OnSetupTransferExComplete).front();
    EXPECT_EQ(e.object, Line(1));
    EXPECT_EQ(e.a, 0u);
    EXPECT_EQ(e.b, request);
    EXPECT_TRUE(LogHas("SetupTransferEx method executed successfully"));
    CCall* consultation = nullptr;
    Line(1)->get_ConsultCall(&consultation);
    ASSERT_NE(Hold(consultation), nullptr);
    EXPECT_TRUE(WaitState(consultation, LINECALLSTATE_DIALTONE));
}

}  // namespace
