// The few things the scenarios do that the public classes do not offer: playing the far side through
// the virtual telephony service's test interface (a phone's hook switch, the simulated modem's
// transcript, a user at the property pages), ending an address's forwarding and reading a
// phone's negotiated version. Every engine or platform call of the demo host
// lives behind these functions, in EngineAccess.cpp; everything else uses the public classes only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Vesmor/Vesmor.h>

namespace demo {

// Plays the user at the control's property pages while it lives (the platform's dialog driver): on
// the record-format page it checks and unchecks "My Device Supports 22kHz", chooses GSM 6.10 and
// presses OK; on the text-to-speech page it moves the speed slider to 3, presses "Say it", Apply and
// OK; it looks at the recognition page and cancels it, and reads the About page. It prints what it saw.
class PageUser {
public:
    PageUser();
    PageUser(const PageUser&) = delete;
    PageUser& operator=(const PageUser&) = delete;
    ~PageUser();
    // Whether every page showed what its user expected.
    bool Behaved() const;
};

// The user at the phone of that device identifier presses (down) or releases (up) a button.
bool PressPhoneButton(int32_t phoneDeviceID, int32_t buttonLampID, Vesmor::PHONEBUTTONSTATE state);
// The user at that phone puts a hook-switch device (handset, speaker, headset) into a mode.
bool SetPhoneHookSwitch(int32_t phoneDeviceID, Vesmor::PHONEDEVICES device, Vesmor::PHONEDEVICEMODE mode);

// The virtual service's simulated voice modem, the modem of its modem line ("Vesmor Simulated Voice
// Modem"); the line's open switches it on and its close off.
class SimulatedModem {
public:
    SimulatedModem();
    SimulatedModem(const SimulatedModem&) = delete;
    SimulatedModem& operator=(const SimulatedModem&) = delete;
    ~SimulatedModem();
    // Whether the service has the modem.
    bool Present() const;
    // Whether the modem is switched on.
    bool IsRunning() const;
    // The modem's serial port and the device behind it.
    std::string PortName() const;
    std::string DevicePath() const;
    // Every command the modem received and every reply it gave, in order.
    std::vector<std::string> Transcript() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether the modem of a line open in AT-command mode has taken its settings and waits for calls.
bool ModemReady(Vesmor::TAPILine& line);

// Whether the test recogniser has loaded its grammar (it hears the call from then on).
bool RecognizerLoaded();

// The telephony version the control negotiated for the phone of that device identifier (the public
// phone class does not show it); 0 when there is no such phone.
unsigned PhoneAPIVersion(Vesmor::VesmorCtl& control, int32_t phoneDeviceID);

// Ends the forwarding of the line's address (the line forwards it with no list); false when refused.
bool CancelForwarding(Vesmor::TAPILine& line, int32_t addressID);

}  // namespace demo
