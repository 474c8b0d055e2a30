// Real-time conversion through the ACM streams: PCM 16-bit 8 kHz mono to and from mu-law, GSM 6.10
// and PCM 16-bit 44.1 kHz, in 250 ms blocks as a player or recorder converts them. Prints, for each
// direction, the 8 kHz samples per second one core converts and the multiple of real time for one
// call.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "examples/bench/BenchHost.h"
#include "media/ACMBuffer.h"
#include "platform/audio/mmsystem.h"

namespace {

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

struct Counting : CWaveConvertEvents {
    LONG OnConverted(const BYTE*, DWORD bytes, DWORD) override {
        total += bytes;
        return 0;
    }
    uint64_t total = 0;
};

// Converts all of input from one format to another in blocks of blockBytes; the output bytes.
std::vector<BYTE> ConvertAll(const WAVEFORMATEX* from, const WAVEFORMATEX* to, const std::vector<BYTE>& input,
                             DWORD blockBytes, bool keep, uint64_t* produced, MMRESULT* result) {
    CWaveConvert convert;
    Counting count;
    convert.SetSource(from);
    *result = convert.SetDestination(to);
    if (*result != 0) return {};
    if (!keep) convert.SetSink(&count);
    std::vector<BYTE> out;
    std::vector<BYTE> chunk(1 << 16);
    for (size_t at = 0; at < input.size(); at += blockBytes) {
        convert.Convert(input.data() + at, static_cast<DWORD>(std::min<size_t>(blockBytes, input.size() - at)));
        if (keep)
            for (DWORD n; (n = convert.Read(chunk.data(), static_cast<DWORD>(chunk.size()))) > 0;)
                out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    *produced = keep ? out.size() : count.total;
    return out;
}

int Run(const bench::Settings& settings) {
    const char* name = "convert";
    const double seconds = settings.small ? 1.0 : 60.0;
    const size_t samples = static_cast<size_t>(seconds * kRate);
    // Speech-like test audio: two tones and a slow sweep at -12 dBFS.
    std::vector<BYTE> pcm(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double v = 0.25 * (std::sin(2 * kPi * 440 * t) + 0.5 * std::sin(2 * kPi * (300 + 200 * std::sin(t)) * t));
        const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0));
        std::memcpy(&pcm[2 * i], &s, 2);
    }

    const WAVEFORMATEX pcm8 = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX pcm44 = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};
    const WAVEFORMATEX mulaw = {WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8, 0};
    GSM610WAVEFORMAT gsm{};
    gsm.wfx = {WAVE_FORMAT_GSM610, 1, 8000, 1625, 65, 0, 2};
    gsm.wSamplesPerBlock = 320;
    struct Pair {
        const char* label;
        const WAVEFORMATEX* other;
    };
    const Pair pairs[] = {{"mulaw", &mulaw}, {"gsm610", &gsm.wfx}, {"pcm44k", &pcm44}};
    for (const Pair& p : pairs) {
        // There: the 8 kHz audio in 250 ms blocks; back: the converted audio in 250 ms blocks of its own.
        uint64_t produced = 0;
        MMRESULT r = 0;
        auto start = std::chrono::steady_clock::now();
        const std::vector<BYTE> there = ConvertAll(&pcm8, p.other, pcm, 4000, true, &produced, &r);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r != 0 || there.empty()) return bench::Fail(name, std::string("no conversion to ") + p.label);
        bench::Figure(name, (std::string("to_") + p.label + "_samples_per_second").c_str(), samples / took, "samples/s");
        bench::Figure(name, (std::string("to_") + p.label + "_realtime_calls").c_str(), samples / took / kRate, "x");

        const DWORD block = std::max<DWORD>(p.other->nBlockAlign, p.other->nAvgBytesPerSec / 4 / p.other->nBlockAlign *
                                                                        p.other->nBlockAlign);
        start = std::chrono::steady_clock::now();
        ConvertAll(p.other, &pcm8, there, block, false, &produced, &r);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r != 0 || produced == 0) return bench::Fail(name, std::string("no conversion from ") + p.label);
        bench::Figure(name, (std::string("from_") + p.label + "_samples_per_second").c_str(), samples / took, "samples/s");
        bench::Figure(name, (std::string("from_") + p.label + "_realtime_calls").c_str(), samples / took / kRate, "x");
    }
    return 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("convert", Run);
