// The frequency analyser as "MONITOR:SIGNAL" runs it (1024-point running spectrum, segments of up
// to 4,000 ms) over tones and silences, through the pump; also the FFT alone at the sizes it uses.
#include <chrono>

#include "examples/bench/DetectorBench.h"
#include "media/DetectToneFreqs.h"

namespace {

// Feeds a synthetic signal to an analyser that merely counts the segments reported to it, then
// times the FFT separately on a constant input. The count serves both as a printed figure and as
// the pass or fail result.
class Counting : public Vesmor::Orvanel::CDetectToneFreqs {
public:
    void OnFrequency(double, double, INT, INT) override { ++segments; }
    long segments = 0;
};

int RunFrequencyAnalysis(const bench::Settings& settings) {
    std::vector<uint8_t> pcm;
    // The lower tone rises by 100 Hz each pass, 697, 797, 897 then 997, while 1477 stays; the
    // silence appended after the loop leaves the last tone pair followed by a gap like the others.
    for (int i = 0; i < 4; ++i) {
        detector_bench::AppendTones(pcm, {}, -10, 300);
        detector_bench::AppendTones(pcm, {697.0 + 100 * i, 1477}, -10, 700);
    }
    detector_bench::AppendTones(pcm, {}, -10, 300);
    Counting a;
    const int rounds = settings.small ? 1 : 100;
    detector_bench::Run("frequency-analysis", a, pcm, rounds, [&] {
        a.Init(1024, 4000);
        a.SetAnalysisParams(NO_WINDOW, -25.0f, 60);
    });
    // The counter is never reset here, so it holds the total of all rounds until divided.
    bench::Figure("frequency-analysis", "segments", static_cast<double>(a.segments) / rounds, "per signal");

    for (INT n : {1024, 4096, 16384}) {
        Vesmor::Orvanel::CFFT fft;
        if (!fft.Init(n, 8000.0f)) return bench::Fail("frequency-analysis", "no FFT");
        // A real input of n samples has n / 2 + 1 distinct bins, 513 for 1024.
        std::vector<float> x(static_cast<size_t>(n), 0.25f), out(static_cast<size_t>(n / 2 + 1));
        // Keeps the samples transformed per size near two million: 1953 repetitions at 1024, 122
        // at 16384.
        const int reps = settings.small ? 2 : 2000000 / n;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) fft.MagnitudeDB(x.data(), out.data());
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
        bench::Figure("frequency-analysis", ("fft_" + std::to_string(n) + "_magnitude").c_str(), us, "us");
    }
    return a.segments > 0 ? 0 : bench::Fail("frequency-analysis", "no segment reported");
}

}  // namespace

VESMOR_BENCH_SCENARIO("frequency-analysis", RunFrequencyAnalysis);
