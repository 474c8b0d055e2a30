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

#include "CallPair.h"

namespace {

// Plays a known tone sequence into one end of a call and checks what the analysis at the other end
// reports. RunTones connects a CallPair, registers the tone, starts recording and then plays;
// meanwhile the listener collects the callee's events in a static TonesState. After playback it
// stops the recording and compares the collected values with the sequence. This constant is passed
// in at registration and must come back with the detected tone.
constexpr int32_t kAppSpecific = 4711;

struct TonesState {
    demo::CallPair pair;
    // Guards the vectors, the silence counts and best1000; the atomic counters are read without
    // it.
    std::mutex lock;
    std::vector<int32_t> tones;
    std::vector<std::pair<double, double>> frequencies;
    int silenceStarts = 0, silenceEnds = 0;
    // Starts far below the levels expected, so the first reading replaces it. If no reading comes,
    // the final level check fails.
    double best1000 = -1000.0;  // the highest level read at 1000 Hz
    std::atomic<int> playbacks{0};
    std::atomic<int> records{0};
};

int RunTones(Vesmor::VesmorCtl& control) {
    using namespace demo;
    // Static, so the captureless lambdas can use it and the listener's state outlives this
    // function.
    static TonesState s;
    SetListener([](const Event& e) {
        // The pair sees each event before Callee() is asked. Playback and record completions are
        // counted ahead of the filter, since playback runs on the caller.
        s.pair.Observe(e);
        if (e.number == ev::OnPlayBackComplete) ++s.playbacks;
        if (e.number == ev::OnRecordComplete) ++s.records;
        std::shared_ptr<Vesmor::TAPICall> callee = s.pair.Callee();
        if (!e.call || e.call != callee) return;
        std::lock_guard<std::mutex> guard(s.lock);
        switch (e.number) {
        case ev::OnToneDetected: s.tones.push_back(e.As<Vesmor::OnToneDetectedArgs>().AppSpecific()); break;
        case ev::OnSilenceStart: ++s.silenceStarts; break;
        case ev::OnSilenceEnd: ++s.silenceEnds; break;
        case ev::OnFrequencyDetected: {
            const auto& args = e.As<Vesmor::OnFrequencyDetectedArgs>();
            s.frequencies.push_back({args.Frequency(), args.secondFreq()});
            break;
        }
        case ev::OnFrequencyData: {
            const double level = callee->WaveAnalysis()->GetfrequencyDB(1000.0);
            // Keeps the maximum, so readings taken during silence or the tone pair don't lower the
            // result.
            if (level > s.best1000) s.best1000 = level;
            break;
        }
        default: break;
        }
    });
    int result = s.pair.Connect();
    if (result == 0) {
        std::shared_ptr<Vesmor::TAPICall> callee = s.pair.Callee();
        // Registered before the recording that looks for the tone begins.
        callee->MonitorTonesEx_Add(kAppSpecific, 500, 500, 440, 480, 0, 0, -20.0f, -1.0f);
        if (!callee->Record("MONITOR:TONES|MONITOR:SIGNAL"))
            result = Fail("line 2 could not record with MONITOR:TONES|MONITOR:SIGNAL");
    }
    if (result == 0) {
        // Entries read as frequencies, then a length after @, and frequency 0 is silence. The text
        // holds five silences and four sounding segments, three of the pair and one of 1000 Hz.
        if (!s.pair.Caller()->PlaybackFile(
                "CUSTOM:TONES?0@300,440|480@600,0@600,440|480@600,0@600,440|480@600,0@800,1000@700,0@600"))
            result = Fail("line 1 could not play the tones");
        else if (!PumpUntil([] { return s.playbacks.load() >= 1; }, 15000)) result = Fail("the tones did not complete");
    }
    if (result == 0) {
        // Four is the number of sounding segments. A timeout is ignored, as the checks below name
        // what is missing.
        PumpUntil([] {
            std::lock_guard<std::mutex> guard(s.lock);
            return s.frequencies.size() >= 4;
        }, 2000);
        s.pair.Callee()->StopRecord();
        PumpUntil([] { return s.records.load() >= 1; }, 3000);
        const double amplitude = control.GenerateAmplitude();
        // Taken only after the last pump: the listener locks the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(s.lock);
        std::printf("tones detected: %zu (AppSpecific %ld); silences: %d starts, %d ends\n", s.tones.size(),
                    s.tones.empty() ? 0L : static_cast<long>(s.tones[0]), s.silenceStarts, s.silenceEnds);
        for (const auto& f : s.frequencies) std::printf("segment: %.1f Hz, second %.1f Hz\n", f.first, f.second);
        std::printf("level at 1000 Hz: %.2f dB (played at %.2f dB)\n", s.best1000, amplitude);
        bool pair = false, single = false;
        for (const auto& f : s.frequencies) {
            // The tolerance is one percent: 4.4 around 440, 4.8 around 480 and 10 around 1000. A
            // second frequency of exactly -1 marks a segment with a single tone.
            if (std::fabs(f.first - 440.0) < 4.4 && std::fabs(f.second - 480.0) < 4.8) pair = true;
            if (std::fabs(f.first - 1000.0) < 10.0 && f.second == -1.0) single = true;
        }
        // The empty test comes first because the next one reads tones[0]. Three silences are
        // enough although five are played.
        if (s.tones.empty()) result = Fail("line 2 did not detect the cadenced tone");
        else if (s.tones[0] != kAppSpecific) result = Fail("the tone came with another AppSpecific");
        else if (s.silenceStarts < 3 || s.silenceEnds < 3) result = Fail("the silences were not reported");
        else if (!pair) result = Fail("the 440 + 480 Hz segment was not reported");
        else if (!single) result = Fail("the 1000 Hz segment was not reported");
        else if (std::fabs(s.best1000 - amplitude) > 1.0) result = Fail("the spectrum's level at 1000 Hz is off");
    }
    // Runs on failure too, and after the lock above has gone out of scope.
    s.pair.Finish();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("tones", RunTones);
