// What every scenario of the demo host shares: the event printer, the message pump, the failure
// report and the registry of scenarios. Everything here stands on the public class library alone.
//
// Each scenario lives in a file of its own in this folder and registers itself with
// VESMOR_DEMO_SCENARIO(name, function). `vesmor-demo` runs "call" by default, `--scenario NAME` one
// of the others and `--list` prints their names, one a line. A scenario gets the initialised control
// and returns 0 when everything it shows happened, non-zero (after a message from Fail) when not.
// Events reach a scenario through its listener, called on the thread that fires (this one, or a TAPI
// monitor thread with --cross-thread) after the event is printed.
#pragma once

#include <Vesmor/Vesmor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace demo {

// The control's event numbers, as the events print them.
namespace ev {
enum : int32_t {
    OnRing, OnDTMF, OnDTMFTimeOut, OnConnected, OnIdle, OnDebug, OnError, OnDisConnected,
    OnCallStateChange, OnCallerID, OnHold, OnInfo, OnGenerateComplete, OnMonitorMedia,
    OnPlayBackComplete, OnNewCall, OnRecordComplete, OnBusy, OnDialTone, OnOffering, OnRecordTimeOut,
    OnSpeakState, OnSpeechRecognition, OnCallInfoChanged, OnSetupTransferExComplete,
    OnGatherDigitsTerminated, OnSilence, OnWaveInBuffer, OnWaveOutBuffer, OnPhoneDevSpecific,
    OnDevSpecific, OnDevSpecificFeature, OnRequestMakeCall, OnDataPassThrough, OnDeviceStateChanged,
    OnSilenceStart, OnSilenceEnd, OnFrequencyDetected, OnFrequencyData, OnPhoneStateChanged,
    OnTTYDetection, OnLineReply, OnToneDetected, OnEndCall, OnSpecialInfo, OnPhoneButton,
    OnLineDynamicCreate, OnLineDynamicRemove, OnPhoneDynamicCreate, OnPhoneDynamicRemove,
    OnAddressStateChange, OnDataATCMDMode, Count
};
}  // namespace ev

// One event as a scenario's listener sees it: its number, the object it concerns (by kind), its
// numbers and texts in the order they print, and the event's own arguments object (valid while the
// listener runs; copy what is kept).
struct Event {
    int32_t number = -1;
    const char* name = "";
    std::shared_ptr<Vesmor::TAPICall> call;
    std::shared_ptr<Vesmor::TAPILine> line;  // the line of a line event (OnDevSpecific: the call's line)
    std::shared_ptr<Vesmor::TAPIPhone> phone;
    std::shared_ptr<Vesmor::TAPIAddress> address;
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
    const void* args = nullptr;
    // The arguments object of the event's class (OnDTMFArgs for OnDTMF, ...).
    template <class Args>
    const Args& As() const { return *static_cast<const Args*>(args); }
    // The number at index i, 0 when the event has none there.
    int64_t Number(size_t i) const { return i < numbers.size() ? numbers[i] : 0; }
    // The text at index i, "" when the event has none there.
    std::string Text(size_t i) const { return i < texts.size() ? texts[i] : std::string(); }
};

using EventListener = std::function<void(const Event& event)>;
using ScenarioFunction = int (*)(Vesmor::VesmorCtl& control);

struct ScenarioEntry {
    const char* name;
    ScenarioFunction run;
};

// Every registered scenario, in registration order.
std::vector<ScenarioEntry>& Scenarios();
bool RegisterScenario(const char* name, ScenarioFunction run);

// Subscribes the printer to all 52 events of the control (before its Initialize); the pump and the
// listener work on this control from then on. Unhook (null) before the control goes.
void Hook(Vesmor::VesmorCtl* control);
// The hooked control.
Vesmor::VesmorCtl& Control();

// The listener of the running scenario (set it before the scenario's first action).
void SetListener(EventListener listener);

// Handles what was posted to this thread until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, uint32_t milliseconds);
void PumpFor(uint32_t milliseconds);

// Milliseconds of a steady clock (for intervals).
uint32_t Ticks();

// Prints "vesmor-demo: <what>" to standard error and returns 1.
int Fail(const std::string& what);
// Prints "vesmor-demo: <what>: <the exception's text>" to standard error and returns 1.
int Fail(const std::string& what, const std::exception& error);

// The first address of the line (its number), or "" when it has none.
std::string AddressOf(const std::shared_ptr<Vesmor::TAPILine>& line);

// The line at index i of the control's collection (not opened), or null.
std::shared_ptr<Vesmor::TAPILine> LineAt(unsigned index);

// Settings from the command line.
struct Options {
    std::string waveFile;  // the wave file the scenarios play
    bool crossThread = false;
};
const Options& GetOptions();
void SetOptions(const Options& options);

}  // namespace demo

#define VESMOR_DEMO_CONCAT2(a, b) a##b
#define VESMOR_DEMO_CONCAT(a, b) VESMOR_DEMO_CONCAT2(a, b)
#define VESMOR_DEMO_SCENARIO(name, function) \
    static const bool VESMOR_DEMO_CONCAT(demo_registered_, __LINE__) = ::demo::RegisterScenario(name, function)
