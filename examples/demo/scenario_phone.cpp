// The phone scenario: phone 1 (the desk set of line 1) is opened and its capabilities shown; its display
// is written and read back, its handset volume and gain set. Then line 2 calls line 1 and the user at
// the set lifts the handset, which answers the call; putting it down hangs up.

#include <atomic>
#include <cstdio>
#include <string>

#include "DemoHost.h"
#include "EngineAccess.h"

namespace {

using Vesmor::PHONESTATE;
using Vesmor::TAPICall;
using Vesmor::TAPILine;

// Drives a phone device and a two-line call by issuing one step at a time and waiting for the
// events that prove it worked. RunPhone installs a listener that folds events into the atomics of
// g, and each wait runs PumpUntil over a predicate that reads them. Phone state bits are only
// added and the counters only grow, so an event that arrives before its wait begins still
// satisfies it. The phone steps come first, then the call, and a single exit closes the devices.
struct PhoneState {
    std::atomic<uint32_t> states{0};  // every phone state bit seen so far
    std::atomic<int> buttons{0};
    std::atomic<bool> offered{false};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> endCall{0};
};

PhoneState g;

// Keeps only the low 32 bits of value, so -1 prints as 0xffffffff. The longest text, "0x" with
// eight digits and the terminator, takes 11 of the 16 bytes.
std::string Hex(int64_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
    return text;
}

// The default second argument is zero and adds no bit, so one helper serves waits for one state
// and for two.
uint32_t Bits(PHONESTATE a, PHONESTATE b = PHONESTATE(0)) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}

int RunPhone(Vesmor::VesmorCtl& control) {
    using namespace demo;
    using Vesmor::PHONEDEVICEMODE;
    // Installed before anything is opened, so that no event of the scenario is missed.
    SetListener([](const Event& e) {
        switch (e.number) {
        // Or-ing keeps the bits of earlier messages: volume and gain may be reported in separate
        // events and still satisfy one wait for both.
        case ev::OnPhoneStateChanged: g.states.fetch_or(static_cast<uint32_t>(e.Number(0))); break;
        case ev::OnPhoneButton: ++g.buttons; break;
        case ev::OnOffering: g.offered.store(true); break;
        case ev::OnConnected: ++g.connected; break;
        case ev::OnDisConnected: ++g.disconnected; break;
        case ev::OnEndCall: ++g.endCall; break;
        default: break;
        }
    });
    // Builds a predicate that holds once all the given bits have been seen. The inner lambda
    // copies bits because it is used after the outer call has returned.
    auto seen = [](uint32_t bits) { return [bits] { return (g.states.load() & bits) == bits; }; };

    std::shared_ptr<Vesmor::EnumTAPIPhone> phones = control.Phones();
    if (!phones) return Fail("no phone collection");
    std::shared_ptr<Vesmor::TAPIPhone> phone = phones->Item(0);
    std::shared_ptr<TAPILine> deskLine = LineAt(0), caller = LineAt(1);
    std::shared_ptr<TAPICall> outgoing;
    // Stays 1 through every break, and only the last step of the block sets 0. The do-while runs
    // once, so that break acts as a jump to the Close calls.
    int result = 1;
    do {
        if (!phone || !deskLine || !caller) { Fail("the scenario needs phone 1 and two lines"); break; }
        if (!phone->Open()) { Fail("phone 1 did not open"); break; }

        std::printf("phone: %s\n", phone->DeviceName().c_str());
        std::printf("provider: %s\n", phone->ProviderInfo().c_str());
        std::printf("hook-switch devices: %s\n", Hex(static_cast<int64_t>(phone->PhoneDevices())).c_str());
        std::printf("handset caps: %ld (1 gain, 2 present, 4 volume)\n", static_cast<long>(phone->HandSetCaps()));
        std::printf("speaker caps: %ld\n", static_cast<long>(phone->SpeakerCaps()));
        std::printf("handset modes: %s\n", Hex(static_cast<int64_t>(phone->HandSetModeCaps())).c_str());
        std::printf("buttons and lamps: %ld\n", static_cast<long>(phone->NumButtonLamps()));
        std::printf("ring modes: %ld\n", static_cast<long>(phone->NumRingModes()));

        // The display: written, then read back from the status the state message refreshes.
        const std::string greeting = "Hello from Vesmor";
        try {
            phone->Display(greeting);
        } catch (const Vesmor::VesmorException& e) {
            Fail("the display was not written", e);
            break;
        }
        if (!PumpUntil(seen(Bits(PHONESTATE::PS_DISPLAY)), 5000)) { Fail("no display change was reported"); break; }
        const std::string text = phone->Display();
        std::printf("display: \"%s\"\n", text.c_str());
        // Compares just the first 17 characters, the length of the greeting, so text or padding
        // after it is accepted, while a shorter display fails.
        if (text.compare(0, greeting.size(), greeting) != 0) { Fail("the display did not read back"); break; }

        try {
            // The two values differ, so a mix-up of volume and gain would show when they are read
            // back.
            phone->HandSetVolume(0x4000);
            phone->HandSetGain(0x6000);
        } catch (const Vesmor::VesmorException& e) {
            Fail("handset volume or gain was refused", e);
            break;
        }
        if (!PumpUntil(seen(Bits(PHONESTATE::PS_HANDSETVOLUME, PHONESTATE::PS_HANDSETGAIN)), 5000)) {
            Fail("no volume and gain change was reported");
            break;
        }
        const int32_t volume = phone->HandSetVolume(), gain = phone->HandSetGain();
        std::printf("handset volume %s, gain %s\n", Hex(volume).c_str(), Hex(gain).c_str());
        if (volume != 0x4000 || gain != 0x6000) { Fail("volume or gain did not read back"); break; }

        // A key pressed on the set reaches the phone as a button event.
        const int32_t phoneId = phone->DeviceID();
        PressPhoneButton(phoneId, 5, Vesmor::PHONEBUTTONSTATE::BUTTONSTATE_DOWN);
        PressPhoneButton(phoneId, 5, Vesmor::PHONEBUTTONSTATE::BUTTONSTATE_UP);
        // One press makes two events, button down and button up.
        if (!PumpUntil([] { return g.buttons.load() >= 2; }, 5000)) { Fail("the key press was not reported"); break; }

        // Line 2 calls line 1; the handset lifted at the set answers it.
        if (!deskLine->Open()) { Fail("line 1 did not open"); break; }
        if (!caller->Open()) { Fail("line 2 did not open"); break; }
        std::string number = AddressOf(deskLine);
        std::printf("calling %s from %s\n", number.c_str(), caller->Name().c_str());
        outgoing = caller->MakeCall(number);
        if (!outgoing) { Fail("the call was not placed"); break; }
        // From here a failure clears ok instead of breaking out, because the placed call must
        // still reach Drop and Dispose below.
        bool ok = PumpUntil([] { return g.offered.load(); }, 5000);
        if (!ok) Fail("line 1 was not offered the call");
        if (ok) {
            std::printf("lifting the handset of phone 1\n");
            SetPhoneHookSwitch(phoneId, Vesmor::PHONEDEVICES::PHONEDEVICEHANDSET, PHONEDEVICEMODE::PHONEDEVMODE_MICSPEAKER);
            // Two connections are awaited because both ends of the call belong to this control.
            // The hook-switch bit may already have come by then, which the second wait accepts.
            ok = PumpUntil([] { return g.connected.load() >= 2; }, 5000) &&
                 PumpUntil(seen(Bits(PHONESTATE::PS_HANDSETHOOKSWITCH)), 5000);
            if (!ok) Fail("lifting the handset did not answer the call");
        }
        if (ok) {
            std::printf("handset hook switch %s; putting it down\n", Hex(static_cast<int64_t>(phone->HandSetMode())).c_str());
            SetPhoneHookSwitch(phoneId, Vesmor::PHONEDEVICES::PHONEDEVICEHANDSET, PHONEDEVICEMODE::PHONEDEVMODE_ONHOOK);
            ok = PumpUntil([] { return g.disconnected.load() >= 1; }, 5000);
            if (!ok) Fail("putting the handset down did not hang up");
        }
        outgoing->Drop();
        // The end is awaited only when nothing failed before, so one fault isn't reported twice.
        // The comma expression prints the message and yields false for ok.
        if (ok && !PumpUntil([] { return g.endCall.load() >= 2; }, 5000)) ok = (Fail("the call did not end"), false);
        outgoing->Dispose();
        if (!ok) break;
        result = 0;
    } while (false);

    // Reached from each break as well as from success, so a device may get here without having
    // been opened.
    if (phone) phone->Close();
    if (deskLine) deskLine->Close();
    if (caller) caller->Close();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("phone", RunPhone);
