// `throughput`: sequential calls as fast as the host can make them. Line 1 calls line 2, line 2 answers
// when offered, line 1 hangs up once both are connected, line 2 ends its side as the far end goes
// (AutoDropOnDisconnect), and the next call starts when both lines have ended theirs. The exchange
// timing is 0 (no dialing or proceeding time); the host's thread pumps (hidden-window delivery) and
// logging is at its defaults. 20,000 calls unless --size says otherwise (200 at --small).
//
// Figures: calls; calls_per_s over the whole run, first_1000_per_s and last_1000_per_s (the first and the
// last thousand calls, or tenth of the run when it is shorter), last_to_first (their ratio).

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "examples/bench/BenchControl.h"
#include "examples/bench/BenchHost.h"

namespace {

constexpr const char* kName = "throughput";

struct ThroughputState {
    std::atomic<CCall*> offered{nullptr};
    std::atomic<int> connected{0};
    std::atomic<int> ended{0};
};
ThroughputState g_state;

void Listen(int32_t number, void* object, uint64_t, int64_t) {
    switch (number) {
    case EVT_OnOffering: g_state.offered.store(static_cast<CCall*>(object)); break;
    case EVT_OnConnected: ++g_state.connected; break;
    case EVT_OnEndCall: ++g_state.ended; break;
    default: break;
    }
}

int RunThroughput(const bench::Settings& settings) {
    using namespace bench;
    const int calls = settings.size > 0 ? settings.size : (settings.small ? 200 : 20000);
    ScratchFolder folder;
    if (!folder.Made()) return Fail(kName, "no scratch folder");
    if (!vtapi::Reset()) return Fail(kName, "the service is in use");
    vtapi::Timing timing = vtapi::GetTiming();
    timing.dialingMs = 0;
    timing.proceedingMs = 0;
    vtapi::SetTiming(timing);
    g_state.offered = nullptr;
    g_state.connected = g_state.ended = 0;

    CVesmor* control = StartControl(false, folder.File("throughput.log"), &Listen);
    if (!control) return Fail(kName, "the control did not start");
    control->set_AutoDropOnDisconnect(-1);
    CLine* caller = LineAt(control, 0);
    CLine* called = LineAt(control, 1);
    VARIANT_BOOL_T opened = 0;
    int result = 0;
    if (!caller || !called || FAILED(caller->Open(&opened)) || !opened || FAILED(called->Open(&opened)) || !opened)
        result = Fail(kName, "the lines did not open");
    const std::string number = AddressOf(called);

    std::vector<SteadyClock::time_point> done;  // when each call had ended on both lines
    done.reserve(static_cast<size_t>(calls));
    const SteadyClock::time_point start = SteadyClock::now();
    for (int i = 0; i < calls && result == 0; ++i) {
        g_state.offered = nullptr;
        CCall* outgoing = nullptr;
        caller->MakeCall(number.c_str(), &outgoing);
        if (!outgoing) {
            result = Fail(kName, "call " + std::to_string(i) + " was not placed");
            break;
        }
        bool ok = PumpUntil([] { return g_state.offered.load() != nullptr; }, 5000);
        VARIANT_BOOL_T answered = 0;
        if (ok) g_state.offered.load()->Answer(&answered);
        ok = ok && answered && PumpUntil([i] { return g_state.connected.load() >= 2 * (i + 1); }, 5000);
        if (ok) outgoing->Drop();
        ok = ok && PumpUntil([i] { return g_state.ended.load() >= 2 * (i + 1); }, 5000);
        CLine::ReleaseCall(outgoing);
        if (!ok) {
            result = Fail(kName, "call " + std::to_string(i) + " did not go through");
            break;
        }
        done.push_back(SteadyClock::now());
    }
    VARIANT_BOOL_T closed = 0;
    if (caller) caller->Close(&closed);
    if (called) called->Close(&closed);
    StopControl(control);
    vtapi::Reset();
    if (result != 0) return result;

    const size_t n = done.size();
    const size_t window = std::max<size_t>(1, std::min<size_t>(1000, n / 10));
    const double total = MillisecondsBetween(start, done.back()) / 1000.0;
    const double first = MillisecondsBetween(start, done[window - 1]) / 1000.0;
    const SteadyClock::time_point lastFrom = n > window ? done[n - window - 1] : start;
    const double last = MillisecondsBetween(lastFrom, done[n - 1]) / 1000.0;
    const double firstRate = static_cast<double>(window) / first;
    const double lastRate = static_cast<double>(window) / last;
    Figure(kName, "calls", static_cast<double>(n), "calls");
    Figure(kName, "calls_per_s", static_cast<double>(n) / total, "calls/s");
    Figure(kName, "first_1000_per_s", firstRate, "calls/s");
    Figure(kName, "last_1000_per_s", lastRate, "calls/s");
    Figure(kName, "last_to_first", lastRate / firstRate, "ratio");
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("throughput", RunThroughput);
