// Shared by the detector benchmarks: 16-bit PCM made here, fed through a sample pump to one listener
// as a recording would, timed on one core; prints samples per second and calls (8 kHz) in real time.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "examples/bench/BenchHost.h"
#include "media/Sample.h"

namespace detector_bench {

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

inline void AppendTones(std::vector<uint8_t>& pcm, std::vector<double> hz, double dBFS, double ms) {
    const double a = std::pow(10.0, dBFS / 20.0);
    const size_t start = pcm.size() / 2;
    const int n = static_cast<int>(ms * kRate / 1000);
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (double f : hz) v += a * std::sin(2 * kPi * f * static_cast<double>(start + i) / kRate);
        const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0));
        uint8_t b[2];
        std::memcpy(b, &s, 2);
        pcm.push_back(b[0]);
        pcm.push_back(b[1]);
    }
}

// Feeds pcm in 250 ms pieces `rounds` times; prints the figures; returns the seconds taken.
inline double Run(const char* scenario, Vesmor::Orvanel::CSampleEvent& listener, const std::vector<uint8_t>& pcm,
                  int rounds, const std::function<void()>& reinit) {
    Vesmor::Orvanel::CSample pump;
    pump.Init(16, kRate, -40.0f, 100);
    listener.SetSample(&pump);
    pump.AddListener(&listener);
    reinit();
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (size_t at = 0; at < pcm.size(); at += kRate / 2)
            pump.Process(pcm.data() + at, static_cast<INT>(std::min<size_t>(kRate / 2, pcm.size() - at)), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double samples = static_cast<double>(pcm.size() / 2) * rounds;
    bench::Figure(scenario, "samples_per_second", samples / seconds, "samples/s");
    bench::Figure(scenario, "calls_in_real_time", samples / seconds / kRate, "calls");
    return seconds;
}

}  // namespace detector_bench
