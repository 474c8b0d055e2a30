// The software DTMF decoder over 60 s of noisy DTMF made here: digits of 80 ms with 80 ms gaps, each
// at a level between -10 and -30 dBFS per tone, in white noise 20 dB below the digit's power. Prints
// the samples per second one core decodes (through the sample pump in 160-sample buffers, as a call's
// recording feeds it, and the decoder alone), the multiple of real time for one 8 kHz call, and how
// many of the digits were found. Where the build has spandsp, its dtmf_rx decodes the same 16-bit
// input in the same buffers in the same run, round for round in turn with ours, and the ratio of our
// speed through the pump to its speed (each from its median round) is printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "examples/bench/BenchHost.h"
#include "media/DecDTMF.h"
#include "media/Sample.h"

#ifdef VESMOR_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

using Vesmor::Orvanel::CDecDTMF;
using Vesmor::Orvanel::CSample;

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

class CountingDecoder : public CDecDTMF {
public:
    void OnDTMFKey(char key, INT) override { found += key; }
    std::string found;
};

struct Signal {
    std::vector<float> samples;
    std::string keys;
};

Signal MakeSignal(double seconds) {
    static const char* kKeys = "123A456B789C*0#D";
    static const double kRows[] = {697, 770, 852, 941};
    static const double kCols[] = {1209, 1336, 1477, 1633};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> level(-30.0, -10.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Signal s;
    const int tone = kRate * 80 / 1000, gap = kRate * 80 / 1000;
    const int digits = static_cast<int>(seconds * kRate) / (tone + gap);
    size_t n = 0;
    for (int k = 0; k < digits; ++k) {
        const int key = k % 16;
        const double dB = level(rng);
        const double a = std::pow(10.0, dB / 20.0);
        const double noise = a * std::pow(10.0, -20.0 / 20.0);  // 20 dB below the digit's power (2 x a^2 / 2)
        for (int i = 0; i < tone + gap; ++i, ++n) {
            double v = noise * gauss(rng);
            if (i < tone)
                v += a * (std::sin(2 * kPi * kRows[key / 4] * n / kRate) + std::sin(2 * kPi * kCols[key % 4] * n / kRate));
            s.samples.push_back(static_cast<float>(v));
        }
        s.keys += kKeys[key];
    }
    return s;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

int Run(const bench::Settings& settings) {
    const char* name = "dtmf-decode";
    const double seconds = settings.small ? 2.0 : 60.0;
    const int rounds = settings.small ? 1 : 20;
    const Signal signal = MakeSignal(seconds);
    std::vector<uint8_t> pcm(signal.samples.size() * 2);
    for (size_t i = 0; i < signal.samples.size(); ++i) {
        const int16_t v = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, signal.samples[i])) * 32767.0));
        std::memcpy(&pcm[2 * i], &v, 2);
    }

    // Through the pump, in 20 ms buffers (160 samples), as a call's recording feeds it; the reference
    // receiver on the same samples in the same buffers, in turn with ours, round for round. Each
    // receiver's speed is that of its median round, so that a round that another process delayed
    // weighs on neither.
    std::string found, referenceFound;
    std::vector<double> ours, reference;
    std::vector<int16_t> samples(signal.samples.size());
    std::memcpy(samples.data(), pcm.data(), pcm.size());
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        CSample pump;
        CountingDecoder decoder;
        pump.Init(16, kRate, -50.0f, 100);
        decoder.SetSample(&pump);
        pump.AddListener(&decoder);
        if (decoder.Init(-65.0f, 10.0f, 40, 40, 5.0f, 1.2f, 1) != S_OK) return bench::Fail(name, "Init failed");
        for (size_t at = 0; at < pcm.size(); at += 320)
            pump.Process(pcm.data() + at, static_cast<INT>(std::min<size_t>(320, pcm.size() - at)), 0);
        found = decoder.found;
        ours.push_back(Seconds(start));
#ifdef VESMOR_HAVE_SPANDSP
        start = std::chrono::steady_clock::now();
        referenceFound.clear();
        dtmf_rx_state_t* rx = dtmf_rx_init(
            nullptr,
            [](void* user, const char* digits, int len) { static_cast<std::string*>(user)->append(digits, len); },
            &referenceFound);
        for (size_t at = 0; at < samples.size(); at += 160)
            dtmf_rx(rx, samples.data() + at, static_cast<int>(std::min<size_t>(160, samples.size() - at)));
        dtmf_rx_free(rx);
        reference.push_back(Seconds(start));
#endif
    }
    const double pumped = static_cast<double>(signal.samples.size()) / Median(ours);

    // The decoder alone, on 100-sample blocks of floats.
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        CSample pump;
        CountingDecoder decoder;
        pump.Init(16, kRate, -50.0f, 100);
        decoder.SetSample(&pump);
        decoder.Init(-65.0f, 10.0f, 40, 40, 5.0f, 1.2f, 1);
        for (size_t at = 0; at < signal.samples.size(); at += 100)
            decoder.OnSamples(signal.samples.data() + at,
                              static_cast<INT>(std::min<size_t>(100, signal.samples.size() - at)), 0.0, 0.0);
    }
    const double alone = static_cast<double>(signal.samples.size()) * rounds / Seconds(start);

    bench::Figure(name, "samples_per_second", pumped, "samples/s");
    bench::Figure(name, "realtime_calls", pumped / kRate, "x");
    bench::Figure(name, "decoder_samples_per_second", alone, "samples/s");
    bench::Figure(name, "decoder_realtime_calls", alone / kRate, "x");
#ifdef VESMOR_HAVE_SPANDSP
    const double theirs = static_cast<double>(signal.samples.size()) / Median(reference);
    bench::Figure(name, "spandsp_samples_per_second", theirs, "samples/s");
    bench::Figure(name, "speed_vs_spandsp", pumped / theirs, "x");
    bench::Figure(name, "spandsp_keys_found", static_cast<double>(referenceFound == signal.keys ? referenceFound.size() : 0), "keys");
#else
    (void)reference;
    (void)referenceFound;
#endif
    bench::Figure(name, "keys_sent", static_cast<double>(signal.keys.size()), "keys");
    bench::Figure(name, "keys_found", static_cast<double>(found == signal.keys ? found.size() : 0), "keys");
    if (found != signal.keys) {
        size_t at = 0;
        while (at < found.size() && at < signal.keys.size() && found[at] == signal.keys[at]) ++at;
        return bench::Fail(name, "the digits differ from digit " + std::to_string(at) + ": found " +
                                     std::to_string(found.size()) + " of " + std::to_string(signal.keys.size()));
    }
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("dtmf-decode", Run);
