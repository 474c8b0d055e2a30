// `init`: the service with N lines (512 unless --size says otherwise; 16 at --small), then a control's
// Initialize on it, as a host that adds its lines through the service's control API and starts one control.
//
// Figures: lines; add_lines (all N lines added to the service); initialize (the median of three
// Initialize calls on a new control each time) and initialize_min; uninitialize (the median).

#include <string>
#include <vector>

#include "examples/bench/BenchControl.h"
#include "examples/bench/BenchHost.h"

namespace {

constexpr const char* kName = "init";

int RunInit(const bench::Settings& settings) {
    using namespace bench;
    const int lines = settings.size > 0 ? settings.size : (settings.small ? 16 : 512);
    ScratchFolder folder;
    if (!folder.Made()) return Fail(kName, "no scratch folder");
    if (!vtapi::Reset()) return Fail(kName, "the service is in use");

    // The service starts with its default lines; the rest are added.
    const int existing = static_cast<int>(vtapi::LineIds().size());
    SteadyClock::time_point start = SteadyClock::now();
    for (int i = existing; i < lines; ++i) vtapi::AddLine();
    const double addMs = MillisecondsBetween(start, SteadyClock::now());

    std::vector<double> initialize, uninitialize;
    int result = 0;
    for (int run = 0; run < 3 && result == 0; ++run) {
        start = SteadyClock::now();
        CVesmor* control = StartControl(false, folder.File("init.log"), nullptr);
        const double initMs = MillisecondsBetween(start, SteadyClock::now());
        if (!control) {
            result = Fail(kName, "the control did not start");
            break;
        }
        CTAPILines* collection = nullptr;
        control->get_Lines(&collection);
        const unsigned found = collection ? collection->GetCount() : 0;
        if (collection && collection->Release() == 0) collection->Destroy();
        start = SteadyClock::now();
        StopControl(control);
        uninitialize.push_back(MillisecondsBetween(start, SteadyClock::now()));
        initialize.push_back(initMs);
        if (found != static_cast<unsigned>(lines)) result = Fail(kName, "the control found " + std::to_string(found) + " lines");
    }
    vtapi::Reset();
    if (result != 0) return result;

    Figure(kName, "lines", lines, "lines");
    Figure(kName, "add_lines", addMs, "ms");
    Figure(kName, "initialize", Percentile(initialize, 0.5), "ms");
    Figure(kName, "initialize_min", Percentile(initialize, 0.0), "ms");
    Figure(kName, "uninitialize", Percentile(uninitialize, 0.5), "ms");
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("init", RunInit);
