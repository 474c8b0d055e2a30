// The phone scenario: phone 1 (the desk set of line 1) is opened and its capabilities shown; its display
// is written and read back, its handset volume and gain set. Then line 2 calls line 1 and the user at
// the set lifts the handset, which answers the call; putting it down hangs up.

#include <atomic>
#include <cstdio>
#include <string>

#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"
#include "platform/telephony/vtapi.h"

namespace {

struct PhoneState {
    std::atomic<DWORD> states{0};  // every PHONE_STATE bit seen so far
    std::atomic<int> buttons{0};
    std::atomic<CCall*> offered{nullptr};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> endCall{0};
};

PhoneState g;

std::string Hex(LONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
    return text;
}

int RunPhone(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    SetNativeListener([](int32_t number, void* object, uint64_t a, int64_t) {
        switch (number) {
        case EVT_OnPhoneStateChanged: g.states.fetch_or(static_cast<DWORD>(a)); break;
        case EVT_OnPhoneButton: ++g.buttons; break;
        case EVT_OnOffering: g.offered.store(static_cast<CCall*>(object)); break;
        case EVT_OnConnected: ++g.connected; break;
        case EVT_OnDisConnected: ++g.disconnected; break;
        case EVT_OnEndCall: ++g.endCall; break;
        default: break;
        }
    });
    auto seen = [](DWORD bits) { return [bits] { return (g.states.load() & bits) == bits; }; };

    CTAPIPhones* phones = nullptr;
    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Phones(&phones)) || !phones) return Fail("no phone collection");
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    CTAPIPhone* phone = nullptr;
    phones->get_Item(0, &phone);
    CLine* deskLine = LineAt(lines, 0);
    CLine* caller = LineAt(lines, 1);
    int result = 1;
    VARIANT_BOOL_T flag = 0;
    do {
        if (!phone || !deskLine || !caller) { Fail("the scenario needs phone 1 and two lines"); break; }
        if (FAILED(phone->Open(&flag)) || !flag) { Fail("phone 1 did not open"); break; }

        std::string text;
        LONG value = 0;
        phone->get_DeviceName(text);
        std::printf("phone: %s\n", text.c_str());
        phone->get_ProviderInfo(text);
        std::printf("provider: %s\n", text.c_str());
        phone->get_PhoneDevices(&value);
        std::printf("hook-switch devices: %s\n", Hex(value).c_str());
        phone->get_HandSetCaps(&value);
        std::printf("handset caps: %ld (1 gain, 2 present, 4 volume)\n", static_cast<long>(value));
        phone->get_SpeakerCaps(&value);
        std::printf("speaker caps: %ld\n", static_cast<long>(value));
        phone->get_HandSetModeCaps(&value);
        std::printf("handset modes: %s\n", Hex(value).c_str());
        phone->get_NumButtonLamps(&value);
        std::printf("buttons and lamps: %ld\n", static_cast<long>(value));
        phone->get_NumRingModes(&value);
        std::printf("ring modes: %ld\n", static_cast<long>(value));

        // The display: written, then read back from the status the state message refreshes.
        const std::string greeting = "Hello from Vesmor";
        if (FAILED(phone->set_Display(greeting.c_str()))) { Fail("the display was not written"); break; }
        if (!PumpUntil(seen(PHONESTATE_DISPLAY), 5000)) { Fail("no display change was reported"); break; }
        phone->get_Display(text);
        std::printf("display: \"%s\"\n", text.c_str());
        if (text.compare(0, greeting.size(), greeting) != 0) { Fail("the display did not read back"); break; }

        if (FAILED(phone->set_HandSetVolume(0x4000)) || FAILED(phone->set_HandSetGain(0x6000))) {
            Fail("handset volume or gain was refused");
            break;
        }
        if (!PumpUntil(seen(PHONESTATE_HANDSETVOLUME | PHONESTATE_HANDSETGAIN), 5000)) {
            Fail("no volume and gain change was reported");
            break;
        }
        LONG volume = 0, gain = 0;
        phone->get_HandSetVolume(&volume);
        phone->get_HandSetGain(&gain);
        std::printf("handset volume %s, gain %s\n", Hex(volume).c_str(), Hex(gain).c_str());
        if (volume != 0x4000 || gain != 0x6000) { Fail("volume or gain did not read back"); break; }

        // A key pressed on the set reaches the phone as a button event.
        LONG phoneId = 0;
        phone->get_DeviceID(&phoneId);
        const DWORD permanentId = vtapi::PhoneIds().at(static_cast<size_t>(phoneId));
        vtapi::PressPhoneButton(permanentId, 5, PHONEBUTTONSTATE_DOWN);
        vtapi::PressPhoneButton(permanentId, 5, PHONEBUTTONSTATE_UP);
        if (!PumpUntil([] { return g.buttons.load() >= 2; }, 5000)) { Fail("the key press was not reported"); break; }

        // Line 2 calls line 1; the handset lifted at the set answers it.
        VARIANT_BOOL_T opened = 0;
        if (FAILED(deskLine->Open(&opened)) || !opened) { Fail("line 1 did not open"); break; }
        if (FAILED(caller->Open(&opened)) || !opened) { Fail("line 2 did not open"); break; }
        std::string number = AddressOf(deskLine);
        std::printf("calling %s from %s\n", number.c_str(), caller->GetLineName().c_str());
        CCall* outgoing = nullptr;
        caller->MakeCall(number.c_str(), &outgoing);
        if (!outgoing) { Fail("the call was not placed"); break; }
        bool ok = PumpUntil([] { return g.offered.load() != nullptr; }, 5000);
        if (!ok) Fail("line 1 was not offered the call");
        if (ok) {
            std::printf("lifting the handset of phone 1\n");
            vtapi::SetPhoneHookSwitch(permanentId, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MICSPEAKER);
            ok = PumpUntil([] { return g.connected.load() >= 2; }, 5000) && PumpUntil(seen(PHONESTATE_HANDSETHOOKSWITCH), 5000);
            if (!ok) Fail("lifting the handset did not answer the call");
        }
        if (ok) {
            LONG mode = 0;
            phone->get_HandSetMode(&mode);
            std::printf("handset hook switch %s; putting it down\n", Hex(mode).c_str());
            vtapi::SetPhoneHookSwitch(permanentId, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_ONHOOK);
            ok = PumpUntil([] { return g.disconnected.load() >= 1; }, 5000);
            if (!ok) Fail("putting the handset down did not hang up");
        }
        outgoing->Drop();
        if (ok && !PumpUntil([] { return g.endCall.load() >= 2; }, 5000)) ok = (Fail("the call did not end"), false);
        CLine::ReleaseCall(outgoing);
        if (!ok) break;
        result = 0;
    } while (false);

    if (phone) phone->Close();
    VARIANT_BOOL_T closed = 0;
    if (deskLine) deskLine->Close(&closed);
    if (caller) caller->Close(&closed);
    if (phones->Release() == 0) phones->Destroy();
    if (lines->Release() == 0) lines->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("phone", RunPhone);
