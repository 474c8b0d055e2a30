// The TTY decoder over TTY text made by the encoder (45.45 baud Baudot, -10 dBFS), through the pump.
#include <string>

#include "examples/bench/DetectorBench.h"
#include "media/Baudot.h"

namespace {

class Counting : public Vesmor::Orvanel::CDecBaudotCode {
public:
    void OnTTYChar(INT, INT, INT) override { ++chars; }
    long chars = 0;
};

int RunTTYDecode(const bench::Settings& settings) {
    CEncBaudotCode enc;
    enc.Init(true, detector_bench::kRate, 0.316f);
    enc.SetText("THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789");
    std::vector<uint8_t> pcm(4000);
    std::vector<uint8_t> all;
    for (INT n; (n = enc.Generate(pcm.data(), static_cast<INT>(pcm.size()))) > 0;) all.insert(all.end(), pcm.begin(), pcm.begin() + n);
    all.insert(all.end(), 8000, 0);
    Counting dec;
    const int rounds = settings.small ? 1 : 100;
    detector_bench::Run("tty-decode", dec, all, rounds, [&] { dec.Init(BR_45_45_Baud, Baudot_Mode); });
    bench::Figure("tty-decode", "characters", static_cast<double>(dec.chars) / rounds, "per text");
    return dec.chars > 0 ? 0 : bench::Fail("tty-decode", "no character decoded");
}

}  // namespace

VESMOR_BENCH_SCENARIO("tty-decode", RunTTYDecode);
