// The user tone monitor's cadences and the frequency analyser's segmentation and spectrum, on signals
// made here (8,000 Hz, tones at -10 dBFS).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/DetectToneFreqs.h"
#include "media/MonitorTones.h"
#include "media/OtherDetectors.h"
#include "objects/MonitorToneEntry.h"
#include "tests/detect/Signal.h"

using namespace detect_test;
using namespace Vesmor::Orvanel;

namespace {

class Monitor : public CMonitorTones {
public:
    void OnToneDetected(MonitorTone* tone) override { hits.push_back({tone->id, tone->totalSamples}); }
    struct Hit {
        DWORD id;
        INT at;
    };
    std::vector<Hit> hits;
};

struct ToneCase {
    const char* name;
    std::vector<INT> freqs;
    DWORD onMs, offMs;
    double maxDb, minDb;
    Signal signal;
    std::vector<INT> expectedAt;  // samples at detection, each within 200 samples
};

TEST(ToneMonitor, WindowsFromOnTime) {
    Pump pump(8000, -40.0f);
    Monitor m;
    pump.Listen(m);
    struct Row {
        DWORD id, onMs;
        INT result, window, onWindows;
    } rows[] = {{1, 500, 0, 192, 19}, {2, 100, 0, 128, 5}, {3, 50, 0, 73, 5}, {4, 8, -2, 0, 0}, {1, 100, -1, 0, 0}};
    const INT f[] = {440};
    for (const Row& r : rows) {
        EXPECT_EQ(m.AddTone(r.id, r.onMs, 0, f, 1, 0, 0), r.result) << r.onMs;
        if (r.result != 0) continue;
        MonitorTone* t = m.GetFirstTone();
        while (t->next) t = t->next.get();
        EXPECT_EQ(t->window, r.window);
        EXPECT_EQ(t->onWindows, r.onWindows);
    }
    // min -20 above max -30: no window
    m.Clear();
    EXPECT_EQ(m.AddTone(9, 500, 0, f, 1, -30.0, -20.0), 0);
    EXPECT_EQ(m.GetFirstTone()->upper, 0.0);
    EXPECT_EQ(m.GetFirstTone()->lower, 0.0);
    CMonitorTones unbound;
    MonitorToneEntry e;
    EXPECT_EQ(unbound.SetTones(&e), E_FAIL);
}

TEST(ToneMonitor, Cadences) {
    const int sr = 8000;
    std::vector<ToneCase> cases = {
        {"on/off met", {440, 480}, 500, 500, 0, 0,
         Signal().Tones({{440, -10}, {480, -10}}, 2000).Silence(1000), {16000 + 19 * 192}},
        {"off time 0 repeats", {440, 480}, 500, 0, 0, 0, Signal().Tones({{440, -10}, {480, -10}}, 1500),
         {19 * 192, 38 * 192, 57 * 192}},
        {"on too short", {440, 480}, 500, 500, 0, 0, Signal().Tones({{440, -10}, {480, -10}}, 300).Silence(1000), {}},
        {"off too short", {440, 480}, 500, 500, 0, 0,
         Signal().Tones({{440, -10}, {480, -10}}, 1000).Silence(200).Tones({{440, -10}, {480, -10}}, 300), {}},
        {"absent never passes without a window", {1000, -1400}, 100, 0, 0, 0, Signal().Tones({{1000, -10}}, 500), {}},
        {"absent with window: alone", {1000, -1400}, 100, 0, -3, -30, Signal().Tones({{1000, -10}}, 200), {5 * 128, 10 * 128}},
        {"absent with window: both", {1000, -1400}, 100, 0, -3, -30,
         Signal().Tones({{1000, -10}, {1400, -10}}, 500), {}},
        {"below the window", {1000}, 100, 0, -3, -30, Signal().Tones({{1000, -40}}, 500), {}},
        {"silence cadence", {}, 1000, 0, 0, 0, Signal().Tones({{440, -10}}, 500).Silence(2000),
         {4000 + 38 * 192 - 64, 4000 + 2 * 38 * 192 - 64}},
    };
    for (ToneCase& c : cases) {
        Pump pump(sr, -40.0f);
        Monitor m;
        pump.Listen(m);
        ASSERT_EQ(m.AddTone(77, c.onMs, c.offMs, c.freqs.data(), static_cast<INT>(c.freqs.size()), c.maxDb, c.minDb), 0);
        pump.Feed(c.signal);
        ASSERT_EQ(m.hits.size(), c.expectedAt.size()) << c.name;
        for (size_t i = 0; i < c.expectedAt.size(); ++i) {
            EXPECT_EQ(m.hits[i].id, 77u);
            EXPECT_NEAR(m.hits[i].at, c.expectedAt[i], 200) << c.name;
        }
    }
}

TEST(ToneMonitor, MissToleranceRestartsCount) {
    // 100 ms on (5 windows of 128, tolerance 1): 80 ms tone, one 16 ms gap, 80 ms tone: never 5 in a row
    Pump pump(8000, -40.0f);
    Monitor m;
    pump.Listen(m);
    const INT f[] = {1000};
    ASSERT_EQ(m.AddTone(5, 100, 0, f, 1, 0, 0), 0);
    pump.Feed(Signal().Tones({{1000, -10}}, 64).Silence(32).Tones({{1000, -10}}, 64).Silence(500));
    EXPECT_TRUE(m.hits.empty());
}

TEST(ToneMonitor, DuplicateEntryDropped) {
    Pump pump;
    Monitor m;
    pump.Listen(m);
    MonitorToneEntry a, b;
    a.AppSpecific = b.AppSpecific = 3;
    a.MinPeriodOn = b.MinPeriodOn = 200;
    a.Frequency1 = 440;
    b.Frequency1 = 880;
    a.next = &b;
    EXPECT_EQ(m.SetTones(&a), S_OK);
    ASSERT_NE(m.GetFirstTone(), nullptr);
    EXPECT_EQ(m.GetFirstTone()->next, nullptr);
    EXPECT_EQ(m.GetFirstTone()->frequencies->frequency, 440);
}

class Analyser : public CDetectToneFreqs {
public:
    struct Event {
        char kind;  // 'S' silence start, 'E' silence end, 'F' frequency, 'P' spectrum
        double f1, f2;
        INT a, b;
    };
    void OnSpectrum() override { events.push_back({'P', 0, 0, 0, 0}); }
    void OnFrequency(double f1, double f2, INT start, INT duration) override {
        events.push_back({'F', f1, f2, start, duration});
    }
    void OnSilenceEnd(INT end, INT duration) override { events.push_back({'E', 0, 0, end, duration}); }
    void OnSilenceStart(INT start) override { events.push_back({'S', 0, 0, start, 0}); }
    std::vector<Event> Of(char kind) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<Event> events;
};

struct AnalyserRig {
    explicit AnalyserRig(INT fft = 1024, INT limit = 4000) : pump(8000, -50.0f) {
        pump.Listen(a);
        init = a.Init(fft, limit);
        a.SetAnalysisParams(NO_WINDOW, -25.0f, 60);
    }
    Pump pump;
    Analyser a;
    HRESULT init;
};

TEST(FrequencyAnalysis, Setup) {
    AnalyserRig rig;
    EXPECT_EQ(rig.init, S_OK);
    EXPECT_EQ(rig.a.GetMinSilenceBlocks(), 4);
    EXPECT_EQ(rig.a.GetSegmentCapacity(), 16384);
    EXPECT_EQ(rig.a.GetSpectrumSize(), 1024);
    EXPECT_EQ(rig.a.GetFrequencyDB(1000.0f), -1.0);  // no spectrum yet
    CDetectToneFreqs unbound;
    EXPECT_EQ(unbound.Init(1024, 4000), E_FAIL);
    struct Row {
        INT x, p;
    } rows[] = {{0, 128}, {200, 128}, {1024, 1024}, {1500, 1024}, {32000, 16384}};
    for (const Row& r : rows) EXPECT_EQ(PowerOfTwoBelow(r.x), r.p) << r.x;
}

TEST(FrequencyAnalysis, SegmentationTimesAndFrequency) {
    AnalyserRig rig;
    rig.pump.Feed(Signal().Silence(300).Tones({{1000, -10}}, 500).Silence(300));
    const auto starts = rig.a.Of('S'), ends = rig.a.Of('E'), freqs = rig.a.Of('F');
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_EQ(freqs.size(), 1u);
    EXPECT_EQ(starts[0].a, 12);
    EXPECT_EQ(ends[0].a, 312);
    EXPECT_EQ(ends[0].b, 300);
    EXPECT_NEAR(freqs[0].f1, 1000.0, 10.0);
    EXPECT_EQ(freqs[0].f2, -1.0);
    EXPECT_EQ(freqs[0].a, 337);
    EXPECT_EQ(freqs[0].b, 475);
    EXPECT_EQ(starts[1].a, 812);
}

TEST(FrequencyAnalysis, Peaks) {
    struct Row {
        std::vector<Signal::Tone> tones;
        double f1, f2;  // -1 = none; 0 = no report at all
    } rows[] = {
        {{{697, -10}, {1477, -10}}, 697, 1477},
        {{{697, -10}, {708, -10}}, 702, -1},  // fewer than 6 bins apart: one peak
        {{{697, -10}, {740, -10}}, 697, 740},
        {{{1000, -30}}, 0, 0},  // below the threshold
    };
    for (const Row& r : rows) {
        AnalyserRig rig;
        rig.pump.Feed(Signal().Silence(300).Tones(r.tones, 500).Silence(300));
        const auto freqs = rig.a.Of('F');
        if (r.f1 == 0) {
            EXPECT_TRUE(freqs.empty());
            continue;
        }
        ASSERT_EQ(freqs.size(), 1u) << r.f1;
        EXPECT_NEAR(freqs[0].f1, r.f1, r.f1 * 0.01);
        if (r.f2 < 0) EXPECT_EQ(freqs[0].f2, -1.0);
        else EXPECT_NEAR(freqs[0].f2, r.f2, r.f2 * 0.01);
    }
}

TEST(FrequencyAnalysis, RunningSpectrumAndLevels) {
    {
        AnalyserRig rig(1024, 0);
        rig.pump.Feed(Signal().Tones({{1000, -10}}, 1024 / 8.0).Silence(100));
        ASSERT_GE(rig.a.Of('P').size(), 1u);
        EXPECT_NEAR(rig.a.GetFrequencyDB(1000.0f), -10.0, 1.0);
        struct Row {
            float f;
            double db;
        } outside[] = {{-1.0f, -1.0}, {4000.5f, -1.0}, {1e9f, -1.0}};
        for (const Row& r : outside) EXPECT_EQ(rig.a.GetFrequencyDB(r.f), r.db) << r.f;
        EXPECT_EQ(rig.a.GetSpectrum().size(), 513u);
    }
    struct Row {
        double ms;
        size_t spectra;
    } rows[] = {{125.0, 1}, {25.0, 0}};  // 1000 samples padded to 1024; 200 samples are too few
    for (const Row& r : rows) {
        AnalyserRig rig(1024, 0);
        rig.pump.Feed(Signal().Silence(100).Tones({{1000, -10}}, r.ms).Silence(100));
        EXPECT_EQ(rig.a.Of('P').size(), r.spectra) << r.ms;
    }
}

TEST(MFDetector, SilentOnR1DigitsAndNeverFedOthers) {
    Pump pump;
    CMFDetector mf;
    pump.Listen(mf);
    CZVEIDetector zvei;
    zvei.SetSample(&pump.pump);
    Signal s;
    for (auto pair : {std::pair{700, 900}, {900, 1100}, {1100, 1700}}) s.Tones({{double(pair.first), -10}, {double(pair.second), -10}}, 70).Silence(70);
    pump.Feed(s);
    EXPECT_EQ(mf.GetMonitor().GetFirstTone(), nullptr);
    EXPECT_EQ(pump.pump.GetListenerCount(), 1u);
}

}  // namespace
