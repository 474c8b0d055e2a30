// The user tone monitor with four tones (two single, one pair, one with an absent frequency and a dB
// window) over a cadenced 440 + 480 Hz tone, through the pump.
#include "examples/bench/DetectorBench.h"
#include "media/MonitorTones.h"

namespace {

class Counting : public Vesmor::Orvanel::CMonitorTones {
protected:
    void OnToneDetected(Vesmor::Orvanel::MonitorTone*) override { ++hits; }

public:
    long hits = 0;
};

int RunToneMonitor(const bench::Settings& settings) {
    std::vector<uint8_t> pcm;
    for (int i = 0; i < 5; ++i) {
        detector_bench::AppendTones(pcm, {440, 480}, -10, 500);
        detector_bench::AppendTones(pcm, {}, -10, 500);
    }
    Counting m;
    const int rounds = settings.small ? 1 : 100;
    detector_bench::Run("tone-monitor", m, pcm, rounds, [&] {
        const INT a[] = {440, 480}, b[] = {1000}, c[] = {350, 440}, d[] = {2100, -1400};
        m.AddTone(1, 400, 400, a, 2, 0, 0);
        m.AddTone(2, 100, 0, b, 1, 0, 0);
        m.AddTone(3, 1000, 0, c, 2, 0, 0);
        m.AddTone(4, 500, 0, d, 2, -3, -30);
    });
    bench::Figure("tone-monitor", "detections", static_cast<double>(m.hits) / rounds, "per signal");
    return m.hits > 0 ? 0 : bench::Fail("tone-monitor", "no tone detected");
}

}  // namespace

VESMOR_BENCH_SCENARIO("tone-monitor", RunToneMonitor);
