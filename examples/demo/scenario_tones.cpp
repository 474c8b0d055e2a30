// Tone monitoring and frequency analysis of a call: line 2 records with "MONITOR:TONES" (a cadenced
// 440 + 480 Hz tone registered with MonitorTonesEx_Add) and "MONITOR:SIGNAL" while line 1 plays that
// tone three times, a silence and a 1000 Hz tone. Line 2 hears the tone with the host's AppSpecific,
// the silences start and end, the segments' frequencies (the pair, then 1000 Hz), and reads the
// running spectrum's level at 1000 Hz while the tone plays.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "examples/demo/CallPair.h"
#include "examples/demo/NativeBridge.h"

namespace {

constexpr LONG kAppSpecific = 4711;

struct TonesState {
    demo::CallPair pair;
    std::mutex lock;
    std::vector<LONG> tones;
    std::vector<std::pair<double, double>> frequencies;
    int silenceStarts = 0, silenceEnds = 0;
    double best1000 = -1000.0;  // the highest level read at 1000 Hz
    std::atomic<int> playbacks{0};
    std::atomic<int> records{0};
};

int RunTones(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    static TonesState s;
    SetNativeListener([](int32_t number, void* object, uint64_t a, int64_t b) {
        s.pair.Observe(number, object);
        if (number == EVT_OnPlayBackComplete) ++s.playbacks;
        if (number == EVT_OnRecordComplete) ++s.records;
        if (object != s.pair.Callee() || !object) return;
        std::lock_guard<std::mutex> guard(s.lock);
        switch (number) {
        case EVT_OnToneDetected: s.tones.push_back(static_cast<LONG>(a)); break;
        case EVT_OnSilenceStart: ++s.silenceStarts; break;
        case EVT_OnSilenceEnd: ++s.silenceEnds; break;
        case EVT_OnFrequencyDetected: {
            const double* f = reinterpret_cast<const double*>(static_cast<uintptr_t>(a));
            (void)b;
            s.frequencies.push_back({f[0], f[1]});
            break;
        }
        case EVT_OnFrequencyData: {
            double level = -1.0;
            s.pair.Callee()->GetfrequencyDB(1000.0f, &level);
            if (level > s.best1000) s.best1000 = level;
            break;
        }
        default: break;
        }
    });
    int result = s.pair.Connect(control);
    if (result == 0) {
        CCall* callee = s.pair.Callee();
        callee->MonitorTonesEx_Add(kAppSpecific, 500, 500, 440, 480, 0, 0, -20.0f, -1.0f);
        VARIANT_BOOL_T started = 0;
        callee->Record("MONITOR:TONES|MONITOR:SIGNAL", &started);
        if (!started) result = Fail("line 2 could not record with MONITOR:TONES|MONITOR:SIGNAL");
    }
    if (result == 0) {
        VARIANT_BOOL_T started = 0;
        s.pair.Caller()->PlaybackFile(
            "CUSTOM:TONES?0@300,440|480@600,0@600,440|480@600,0@600,440|480@600,0@800,1000@700,0@600", &started);
        if (!started) result = Fail("line 1 could not play the tones");
        else if (!PumpUntil([] { return s.playbacks.load() >= 1; }, 15000)) result = Fail("the tones did not complete");
    }
    if (result == 0) {
        PumpUntil([] {
            std::lock_guard<std::mutex> guard(s.lock);
            return s.frequencies.size() >= 4;
        }, 2000);
        s.pair.Callee()->StopRecord();
        PumpUntil([] { return s.records.load() >= 1; }, 3000);
        double amplitude = -6.0;
        control->get_GenerateAmplitude(&amplitude);
        std::lock_guard<std::mutex> guard(s.lock);
        std::printf("tones detected: %zu (AppSpecific %ld); silences: %d starts, %d ends\n", s.tones.size(),
                    s.tones.empty() ? 0L : static_cast<long>(s.tones[0]), s.silenceStarts, s.silenceEnds);
        for (const auto& f : s.frequencies) std::printf("segment: %.1f Hz, second %.1f Hz\n", f.first, f.second);
        std::printf("level at 1000 Hz: %.2f dB (played at %.2f dB)\n", s.best1000, amplitude);
        bool pair = false, single = false;
        for (const auto& f : s.frequencies) {
            if (std::fabs(f.first - 440.0) < 4.4 && std::fabs(f.second - 480.0) < 4.8) pair = true;
            if (std::fabs(f.first - 1000.0) < 10.0 && f.second == -1.0) single = true;
        }
        if (s.tones.empty()) result = Fail("line 2 did not detect the cadenced tone");
        else if (s.tones[0] != kAppSpecific) result = Fail("the tone came with another AppSpecific");
        else if (s.silenceStarts < 3 || s.silenceEnds < 3) result = Fail("the silences were not reported");
        else if (!pair) result = Fail("the 440 + 480 Hz segment was not reported");
        else if (!single) result = Fail("the 1000 Hz segment was not reported");
        else if (std::fabs(s.best1000 - amplitude) > 1.0) result = Fail("the spectrum's level at 1000 Hz is off");
    }
    s.pair.Finish();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("tones", RunTones);
