// Scenario `dtmf-gen`: the DTMF generator's speed on one core, 16-bit samples at 8 kHz, a long run of
// digits with the usual timing, generated in 20 ms blocks.
//
//   vesmor-bench --scenario dtmf-gen [--size SECONDS]     (default 600 s of audio; --small: 10 s)

#include <chrono>
#include <string>
#include <vector>

#include "examples/bench/BenchHost.h"
#include "media/GenDTMF.h"

namespace {

int RunDtmfGen(const bench::Settings& settings) {
    const char* name = "dtmf-gen";
    const int seconds = settings.size > 0 ? settings.size : settings.small ? 10 : 600;
    const std::string digits(200, '5');
    std::vector<BYTE> block(320);  // 20 ms
    long long samples = 0;
    double busy = 0;
    CGenDTMF gen;
    while (samples < 8000LL * seconds) {
        gen.Init(true, 8000.0f, 0.3162f);
        gen.SetDigits((digits + "0123456789*#ABCD").c_str());
        gen.SetTiming(100, 80, 400);
        const auto t0 = std::chrono::steady_clock::now();
        long long produced = 0;
        while (!gen.IsEnded() && samples + produced < 8000LL * seconds) {
            if (gen.Generate(block.data(), static_cast<INT>(block.size())) <= 0) break;
            produced += static_cast<long long>(block.size() / 2);
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (produced == 0) return bench::Fail(name, "the generator produced nothing");
        samples += produced;
    }
    bench::Figure(name, "samples", static_cast<double>(samples), "samples");
    bench::Figure(name, "rate", static_cast<double>(samples) / busy, "samples_per_s");
    bench::Figure(name, "realtime", static_cast<double>(samples) / busy / 8000.0, "x_one_call");
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("dtmf-gen", RunDtmfGen);
