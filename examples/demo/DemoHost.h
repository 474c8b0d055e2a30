// What every scenario of the demo host shares: the event printer, the message pump, the failure
// report and the registry of scenarios.
//
// Each scenario lives in a file of its own in this folder and registers itself with
// VESMOR_DEMO_SCENARIO(name, function). `vesmor-demo` runs "call" by default, `--scenario NAME` one
// of the others and `--list` prints their names, one a line. A scenario gets the initialised control
// and returns 0 when everything it shows happened, non-zero (after a message from Fail) when not.
// Events reach a scenario through its listener, called on the thread that fires (this one, or a TAPI
// monitor thread with --cross-thread) after the event is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

class CVesmor;
class CLine;
class CTAPILines;

namespace demo {

using EventListener = std::function<void(int32_t number, void* object, uint64_t a, int64_t b)>;
using ScenarioFunction = int (*)(CVesmor* control);

struct ScenarioEntry {
    const char* name;
    ScenarioFunction run;
};

// Every registered scenario, in registration order.
std::vector<ScenarioEntry>& Scenarios();
bool RegisterScenario(const char* name, ScenarioFunction run);

// The listener of the running scenario (set it before the scenario's first action).
void SetListener(EventListener listener);

// The event callback that prints "event <number> <name> <payload>" and calls the listener.
void OnEvent(int32_t number, void* object, uint64_t a, int64_t b);

// Handles what was posted to this thread until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds);
void PumpFor(DWORD milliseconds);

// Prints "vesmor-demo: <what>" to standard error and returns 1.
int Fail(const char* what);

// The first address of the line (its number), or "" when it has none.
std::string AddressOf(CLine* line);

// The line at index i of the control's collection (not opened), or nullptr.
CLine* LineAt(CTAPILines* lines, unsigned index);

// UTF-16 text of the engine as UTF-8.
std::string Utf8(const WCHAR* text);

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
