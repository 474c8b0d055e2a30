// Scenario `calls-long`: one control that a host keeps for months, through the public class library:
// N calls one after the other between two of its lines (made, answered, dropped at both ends), then
// N / 10 Initialize / Uninitialize cycles. Figures: the heap in use that each call and each cycle leaves
// behind (heap_per_call, heap_per_cycle: the slope of the C library's bytes in use over the run, after
// the first calls have filled the pools and caches) and the resident memory per call
// (memory_per_call), as the `calls` scenario reports it for concurrent calls.
//
// The telephony service answers at once here, and the request registry's clock moves on 6 s after each
// call: a completed request is kept 5 s for late waiters, which at this scenario's rate would stand for
// the requests of thousands of calls, where a host taking a call every few seconds has a handful.
//
//   vesmor-bench --scenario calls-long [--size N]   (default 2,000 calls; --small: 100)

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Vesmor/Vesmor.h"
#include "examples/bench/BenchControl.h"
#include "examples/bench/BenchHost.h"
#include "platform/telephony/vtapi.h"
#include "tapi/TapiConnection.h"

namespace {

std::atomic<uint64_t> g_requestClockAhead{0};
uint64_t RequestClock() { return GetTickCount64() + g_requestClockAhead.load(); }

// The least-squares slope of the samples, per step.
double Slope(const std::vector<double>& samples) {
    const double n = static_cast<double>(samples.size());
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += samples[i];
        sxx += x * x;
        sxy += x * samples[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

double HeapInUse() { return static_cast<double>(mallinfo2().uordblks); }

double ResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

int RunCallsLong(const bench::Settings& settings) {
    const char* name = "calls-long";
    const int calls = settings.size > 0 ? settings.size : settings.small ? 100 : 2000;
    const int cycles = std::max(10, calls / 10);
    bench::ScratchFolder scratch;
    if (!scratch.Made()) return bench::Fail(name, "no scratch folder");
    const vtapi::Timing timing = vtapi::GetTiming();
    vtapi::Timing quick = timing;
    quick.dialingMs = 0;
    quick.proceedingMs = 0;
    vtapi::SetTiming(quick);
    CTapiConnection::SetRequestClock(&RequestClock);
    int result = 0;
    {
        using namespace Vesmor;
        VesmorCtl control;
        control.LogFile(scratch.File("calls-long.log"));
        std::shared_ptr<TAPICall> offered;
        std::atomic<int> connected{0}, ended{0};
        control.OnOffering.Subscribe([&](VesmorCtl&, const OnOfferingArgs& e) {
            offered = e.Call();
            SetEvent(bench::WakeEvent());
        });
        control.OnConnected.Subscribe([&](VesmorCtl&, const OnConnectedArgs&) {
            ++connected;
            SetEvent(bench::WakeEvent());
        });
        control.OnEndCall.Subscribe([&](VesmorCtl&, const OnReferLineArgs&) {
            ++ended;
            SetEvent(bench::WakeEvent());
        });
        std::shared_ptr<TAPILine> caller, called;
        std::string number;
        if (control.Initialize()) {
            caller = control.Lines()->Item(0);
            called = control.Lines()->Item(1);
        }
        if (!caller || !called || !caller->Open() || !called->Open()) {
            result = bench::Fail(name, "the lines did not open");
        } else {
            number = called->Address()->Item(0)->DialableAddress();
        }
        auto oneCall = [&]() -> bool {
            offered.reset();
            connected = 0;
            ended = 0;
            std::shared_ptr<TAPICall> outgoing = caller->MakeCall(number);
            if (!outgoing || !bench::PumpUntil([&] { return offered != nullptr; }, 5000)) return false;
            std::shared_ptr<TAPICall> incoming = offered;
            if (!incoming->Answer() || !bench::PumpUntil([&] { return connected.load() >= 2; }, 5000)) return false;
            outgoing->Drop();
            incoming->Drop();
            if (!bench::PumpUntil([&] { return ended.load() >= 2; }, 5000)) return false;
            offered.reset();
            g_requestClockAhead += 6000;
            return true;
        };
        const int warmUp = std::min(200, calls);
        for (int i = 0; result == 0 && i < warmUp; ++i)
            if (!oneCall()) result = bench::Fail(name, "a warm-up call did not complete");
        std::vector<double> heap;
        const double residentBefore = ResidentKiB();
        for (int i = 0; result == 0 && i < calls; ++i) {
            if (!oneCall()) {
                result = bench::Fail(name, "call " + std::to_string(i) + " did not complete");
                break;
            }
            heap.push_back(HeapInUse());
        }
        if (result == 0) {
            bench::Figure(name, "calls", calls, "calls");
            bench::Figure(name, "heap_per_call", Slope(heap), "B");
            bench::Figure(name, "memory_per_call", (ResidentKiB() - residentBefore) / calls, "KiB");
            caller.reset();
            called.reset();
            control.Uninitialize();
            heap.clear();
            for (int i = 0; i < cycles + 20; ++i) {
                control.Initialize();
                control.Uninitialize();
                if (i >= 20) heap.push_back(HeapInUse());
            }
            bench::Figure(name, "cycles", cycles, "cycles");
            bench::Figure(name, "heap_per_cycle", Slope(heap), "B");
        }
        control.Uninitialize();
    }
    CTapiConnection::SetRequestClock(nullptr);
    g_requestClockAhead = 0;
    vtapi::SetTiming(timing);
    vtapi::Reset();
    return result;
}

}  // namespace

VESMOR_BENCH_SCENARIO("calls-long", RunCallsLong);
