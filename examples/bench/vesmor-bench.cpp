// vesmor-bench: the speed figures of the component, one line each.
//
//   vesmor-bench [--scenario NAME] [--size N | --size FROM:TO[:STEP]] [--small] [--live] [--list]
//                [--delivery window|events]
//
// A size range is a sweep: the scenarios that sweep (calls, calls-dtmf, calls-bare) run each size in
// turn and print the largest size that ran clean; the default step is a tenth of the range.
// Runs every scenario in this folder (or the one named) and prints "<scenario> <figure> <value> <unit>"
// lines. Exits non-zero when a scenario could not run; it never judges a figure.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "examples/bench/BenchHost.h"

namespace bench {

std::vector<ScenarioEntry>& Scenarios() {
    static std::vector<ScenarioEntry> list;
    return list;
}

bool RegisterScenario(const char* name, ScenarioFunction run) {
    Scenarios().push_back({name, run});
    return true;
}

void Figure(const char* scenario, const char* figure, double value, const char* unit) {
    std::printf("%s %s %.6g %s\n", scenario, figure, value, unit);
    std::fflush(stdout);
}

int Fail(const char* scenario, const std::string& what) {
    std::fprintf(stderr, "vesmor-bench: %s: %s\n", scenario, what.c_str());
    return 1;
}

}  // namespace bench

int main(int argc, char** argv) {
    bench::Settings settings;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            const char* text = argv[++i];
            int from = 0, to = 0, step = 0;
            const int n = std::sscanf(text, "%d:%d:%d", &from, &to, &step);
            settings.size = from;
            if (n >= 2 && to > from) {
                settings.sweepTo = to;
                settings.sweepStep = n == 3 && step > 0 ? step : std::max(1, (to - from) / 10);
            }
        } else if (!std::strcmp(argv[i], "--small")) {
            settings.small = true;
        } else if (!std::strcmp(argv[i], "--delivery") && i + 1 < argc) {
            const char* mode = argv[++i];
            if (!std::strcmp(mode, "window")) {
                settings.delivery = bench::Delivery::Window;
            } else if (!std::strcmp(mode, "events")) {
                settings.delivery = bench::Delivery::Events;
            } else {
                std::fprintf(stderr, "vesmor-bench: --delivery takes window or events\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--live")) {
            settings.live = true;
        } else if (!std::strcmp(argv[i], "--list")) {
            for (const bench::ScenarioEntry& entry : bench::Scenarios()) std::printf("%s\n", entry.name);
            return 0;
        } else {
            std::fprintf(stderr, "usage: vesmor-bench [--scenario NAME] [--size N | --size FROM:TO[:STEP]] [--small] [--live] [--list] [--delivery window|events]\n");
            return 2;
        }
    }
    int failures = 0;
    bool found = false;
    for (const bench::ScenarioEntry& entry : bench::Scenarios()) {
        if (!only.empty() && only != entry.name) continue;
        found = true;
        if (entry.run(settings) != 0) ++failures;
    }
    if (!found) {
        std::fprintf(stderr, "vesmor-bench: no scenario \"%s\" (--list names them)\n", only.c_str());
        return 2;
    }
    return failures ? 1 : 0;
}
