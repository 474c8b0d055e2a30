// `latency`: how long the host waits for its events. An outside party calls line 1 (the service offers
// the call) and, once the host has answered, hangs up; the time from the offer to the host's OnOffering
// and from the hang-up to its OnDisConnected, in both delivery modes (hidden window: events on the host's
// thread, which waits in its message pump; cross-thread: events on the monitor threads). Logging is at
// its defaults (every entry in the file and through OnDebug). 2,000 calls a mode unless --size says
// otherwise (20 at --small).
//
// Figures, per mode (window, events): offering_p50, offering_p99, offering_max, disconnected_p50,
// disconnected_p99, disconnected_max, in milliseconds.

#include <atomic>
#include <string>
#include <vector>

#include "examples/bench/BenchControl.h"
#include "examples/bench/BenchHost.h"

namespace {

constexpr const char* kName = "latency";

struct LatencyState {
    std::atomic<CCall*> offered{nullptr};
    std::atomic<int64_t> offeredAt{0};       // steady-clock nanoseconds of the last OnOffering
    std::atomic<int64_t> disconnectedAt{0};  // ... of the last OnDisConnected
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> ended{0};
};
LatencyState g_state;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(bench::SteadyClock::now().time_since_epoch()).count();
}

void Listen(int32_t number, void* object, uint64_t, int64_t) {
    switch (number) {
    case EVT_OnOffering:
        g_state.offeredAt.store(NowNs());
        g_state.offered.store(static_cast<CCall*>(object));
        break;
    case EVT_OnConnected: ++g_state.connected; break;
    case EVT_OnDisConnected:
        g_state.disconnectedAt.store(NowNs());
        ++g_state.disconnected;
        break;
    case EVT_OnEndCall: ++g_state.ended; break;
    default: break;
    }
}

int RunMode(bool crossThread, int calls, const std::string& logPath) {
    using namespace bench;
    const char* mode = crossThread ? "events" : "window";
    if (!vtapi::Reset()) return Fail(kName, "the service is in use");
    g_state.offered = nullptr;
    g_state.connected = g_state.disconnected = g_state.ended = 0;
    CVesmor* control = StartControl(crossThread, logPath, &Listen);
    if (!control) return Fail(kName, std::string("the control did not start (") + mode + ")");
    control->set_AutoDropOnDisconnect(-1);  // the host's side of the call ends with the far end's hang-up
    CLine* line = LineAt(control, 0);
    VARIANT_BOOL_T opened = 0;
    int result = 0;
    if (!line || FAILED(line->Open(&opened)) || !opened) result = Fail(kName, "line 1 did not open");

    std::vector<double> offering, disconnected;
    vtapi::IncomingCall caller;
    caller.callerNumber = "5550100";
    caller.callerName = "Bench";
    for (int i = 0; i < calls && result == 0; ++i) {
        g_state.offered = nullptr;
        const int64_t offeredFrom = NowNs();
        DWORD remote = vtapi::InjectIncomingCall(1, caller);
        if (!remote || !PumpUntil([] { return g_state.offered.load() != nullptr; }, 5000)) {
            result = Fail(kName, "the call was not offered");
            break;
        }
        offering.push_back(static_cast<double>(g_state.offeredAt.load() - offeredFrom) / 1e6);
        VARIANT_BOOL_T answered = 0;
        g_state.offered.load()->Answer(&answered);
        if (!answered || !PumpUntil([i] { return g_state.connected.load() > i; }, 5000)) {
            result = Fail(kName, "the call was not answered");
            break;
        }
        const int64_t hungUpFrom = NowNs();
        vtapi::RemoteHangUp(remote);
        if (!PumpUntil([i] { return g_state.disconnected.load() > i && g_state.ended.load() > i; }, 5000)) {
            result = Fail(kName, "the hang-up did not end the call");
            break;
        }
        disconnected.push_back(static_cast<double>(g_state.disconnectedAt.load() - hungUpFrom) / 1e6);
    }
    if (line) {
        VARIANT_BOOL_T closed = 0;
        line->Close(&closed);
    }
    StopControl(control);
    vtapi::Reset();
    if (result != 0) return result;

    const std::string m = std::string("_") + mode;
    Figure(kName, ("offering_p50" + m).c_str(), Percentile(offering, 0.50), "ms");
    Figure(kName, ("offering_p99" + m).c_str(), Percentile(offering, 0.99), "ms");
    Figure(kName, ("offering_max" + m).c_str(), Percentile(offering, 1.0), "ms");
    Figure(kName, ("disconnected_p50" + m).c_str(), Percentile(disconnected, 0.50), "ms");
    Figure(kName, ("disconnected_p99" + m).c_str(), Percentile(disconnected, 0.99), "ms");
    Figure(kName, ("disconnected_max" + m).c_str(), Percentile(disconnected, 1.0), "ms");
    return 0;
}

int RunLatency(const bench::Settings& settings) {
    const int calls = settings.size > 0 ? settings.size : (settings.small ? 20 : 2000);
    bench::ScratchFolder folder;
    if (!folder.Made()) return bench::Fail(kName, "no scratch folder");
    for (bool crossThread : {false, true})
        if (int r = RunMode(crossThread, calls, folder.File("latency.log"))) return r;
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("latency", RunLatency);
