// What every scenario of `vesmor-bench` shares: the registry of scenarios, their size and the figure
// printer.
//
// Each scenario lives in a file of its own in this folder and registers itself with
// VESMOR_BENCH_SCENARIO(name, function). `vesmor-bench` runs every scenario, `--scenario NAME` one of
// them, `--list` prints their names and `--small` runs each at a small size (the test command uses it
// to see that each scenario works; nothing there asserts a time); `--live` adds the figures a scenario
// measures through live calls (speech). A scenario prints its figures with
// Figure(), one line each: "<scenario> <figure> <value> <unit>", so that a script can compare two
// machines' runs.
#pragma once

#include <string>
#include <vector>

namespace bench {

// The delivery modes a scenario that runs in both runs (--delivery window|events: one of them).
enum class Delivery { Both, Window, Events };

struct Settings {
    bool small = false;  // run at a small size: the test command's check that the scenario works
    int size = 0;        // a scenario's own size (lines, calls, ...) from --size; 0 takes its default
    // --size FROM:TO[:STEP]: a sweep. A scenario that sweeps runs FROM, FROM + STEP, ... up to TO and
    // stops at the first size that is not clean; the others run FROM. 0: no sweep.
    int sweepTo = 0;
    int sweepStep = 0;
    bool live = false;  // --live: a scenario's figures through live calls too, where it has them
    Delivery delivery = Delivery::Both;
};

using ScenarioFunction = int (*)(const Settings& settings);

struct ScenarioEntry {
    const char* name;
    ScenarioFunction run;
};

std::vector<ScenarioEntry>& Scenarios();
bool RegisterScenario(const char* name, ScenarioFunction run);

// Prints one figure: "<scenario> <figure> <value> <unit>".
void Figure(const char* scenario, const char* figure, double value, const char* unit);

// Prints "vesmor-bench: <scenario>: <what>" to standard error and returns 1.
int Fail(const char* scenario, const std::string& what);

}  // namespace bench

#define VESMOR_BENCH_CONCAT2(a, b) a##b
#define VESMOR_BENCH_CONCAT(a, b) VESMOR_BENCH_CONCAT2(a, b)
#define VESMOR_BENCH_SCENARIO(name, function) \
    static const bool VESMOR_BENCH_CONCAT(bench_registered_, __LINE__) = ::bench::RegisterScenario(name, function)
