// The software DTMF decoder and the sample pump it listens to, on signals made here: a sine oscillator
// of our own, white Gaussian noise from a fixed seed, 16-bit PCM at the pump's input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/DecDTMF.h"
#include "media/Sample.h"

using Vesmor::Orvanel::CDecDTMF;
using Vesmor::Orvanel::CSample;
using Vesmor::Orvanel::CSampleEvent;

namespace {

constexpr double kPi = 3.14159265358979323846;

double Amplitude(double dBFS) { return std::pow(10.0, dBFS / 20.0); }

// A signal in floats (full scale 1.0), built piece by piece.
class Signal {
public:
    explicit Signal(int rate = 8000) : m_rate(rate) {}
    struct Tone {
        double hz;
        double dBFS;
    };
    Signal& Tones(std::vector<Tone> tones, double ms) {
        const int n = Samples(ms);
        for (int i = 0; i < n; ++i) {
            double v = 0.0;
            for (const Tone& t : tones) v += Amplitude(t.dBFS) * std::sin(2.0 * kPi * t.hz * (m_t + i) / m_rate);
            m_x.push_back(v);
        }
        m_t += n;
        return *this;
    }
    Signal& Key(char key, double ms, double dBFS = -10.0, double twistDb = 0.0) {
        static const char* kKeys = "123A456B789C*0#D";
        static const double kRows[] = {697, 770, 852, 941};
        static const double kCols[] = {1209, 1336, 1477, 1633};
        const int index = static_cast<int>(std::strchr(kKeys, key) - kKeys);
        return Tones({{kRows[index / 4], dBFS}, {kCols[index % 4], dBFS - twistDb}}, ms);
    }
    Signal& Silence(double ms) { return Tones({}, ms); }
    // Tones whose pitch wavers by depth (relative) at rateHz, as a sung or played note's does.
    Signal& Vibrato(std::vector<Tone> tones, double depth, double rateHz, double ms) {
        const int n = Samples(ms);
        std::vector<double> phase(tones.size(), 0.0);
        for (int i = 0; i < n; ++i) {
            const double bend = 1.0 + depth * std::sin(2.0 * kPi * rateHz * i / m_rate);
            double v = 0.0;
            for (size_t k = 0; k < tones.size(); ++k) {
                phase[k] += 2.0 * kPi * tones[k].hz * bend / m_rate;
                v += Amplitude(tones[k].dBFS) * std::sin(phase[k]);
            }
            m_x.push_back(v);
        }
        m_t += n;
        return *this;
    }
    // White noise at dBFS of RMS over the whole signal so far.
    Signal& Noise(double rmsDbFS, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> gauss(0.0, Amplitude(rmsDbFS));
        for (double& v : m_x) v += gauss(rng);
        return *this;
    }
    int Samples(double ms) const { return static_cast<int>(std::lround(ms * m_rate / 1000.0)); }
    int Size() const { return static_cast<int>(m_x.size()); }
    std::vector<uint8_t> Pcm16() const {
        std::vector<uint8_t> bytes(m_x.size() * 2);
        for (size_t i = 0; i < m_x.size(); ++i) {
            const double v = std::clamp(m_x[i] * 32767.0, -32768.0, 32767.0);
            const int16_t s = static_cast<int16_t>(std::lround(v));
            std::memcpy(&bytes[2 * i], &s, 2);
        }
        return bytes;
    }
    int Rate() const { return m_rate; }

private:
    int m_rate;
    long m_t = 0;
    std::vector<double> m_x;
};

struct Found {
    char key;
    int total;
};

class RecordingDecoder : public CDecDTMF {
public:
    void OnDTMFKey(char key, INT total) override { found.push_back({key, total}); }
    std::string Keys() const {
        std::string s;
        for (const Found& f : found) s += f.key;
        return s;
    }
    std::vector<Found> found;
};

// The pump and the decoder with the call's parameters (or others), fed in 250 ms buffers.
struct Decoder {
    explicit Decoder(int rate = 8000, int onMs = 40, int offMs = 40) {
        pump.Init(16, rate, -50.0f, 100);
        decoder.SetSample(&pump);
        pump.AddListener(&decoder);
        init = decoder.Init(-65.0f, 10.0f, onMs, offMs, 5.0f, 1.2f, 1);
    }
    std::string Run(const Signal& signal) {
        const std::vector<uint8_t> bytes = signal.Pcm16();
        const size_t step = static_cast<size_t>(signal.Rate()) / 2;  // 250 ms of 16-bit samples
        for (size_t at = 0; at < bytes.size(); at += step)
            pump.Process(bytes.data() + at, static_cast<INT>(std::min(step, bytes.size() - at)), 0);
        return decoder.Keys();
    }
    CSample pump;
    RecordingDecoder decoder;
    HRESULT init = E_FAIL;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The sample pump.

class CountingListener : public CSampleEvent {
public:
    void OnSamples(const FLOAT* block, INT count, double activity, double energy) override {
        counts.push_back(count);
        positions.push_back(GetSamplePosition());
        first.push_back(block[0]);
        last.assign(block, block + count);
        activities.push_back(activity);
        energies.push_back(energy);
    }
    std::vector<int> counts, positions;
    std::vector<float> first, last;  // the first sample of each block; the whole last block
    std::vector<double> activities, energies;
};

TEST(SamplePump, BlocksOfAHundredCarryOverBuffersAndFlush) {
    CSample pump;
    CountingListener listener;
    listener.SetSample(&pump);
    pump.Init(16, 8000, -50.0f, 100);
    pump.AddListener(&listener);
    pump.AddListener(&listener);  // once only
    std::vector<uint8_t> bytes(500, 0);
    for (size_t i = 0; i < bytes.size(); i += 2) bytes[i] = static_cast<uint8_t>(i % 7);
    pump.Process(bytes.data(), 500, 0);  // 250 samples
    EXPECT_EQ(listener.counts, (std::vector<int>{100, 100}));
    EXPECT_EQ(listener.positions, (std::vector<int>{0, 100}));
    pump.Process(bytes.data(), 101, 0);  // 50 samples, the odd byte ignored
    EXPECT_EQ(listener.counts.size(), 3u);
    pump.Process(bytes.data(), 100, 1);  // 50 pending, flushed
    EXPECT_EQ(listener.counts, (std::vector<int>{100, 100, 100, 50}));
    EXPECT_EQ(pump.GetPosition(), 350);
}

TEST(SamplePump, ConversionOfEachWidth) {
    struct Case {
        int bits;
        std::vector<uint8_t> bytes;
        float expected;
    };
    const Case cases[] = {
        {8, {127}, 0.0f},
        {8, {0}, -0.9921875f},
        {8, {255}, 1.0f},
        {16, {0xFF, 0x7F}, 1.0f},
        {32, {0, 0, 0, 0x3F}, 0.5f},  // IEEE floats, unchanged
        {32, {0, 0, 0, 0xBF}, -0.5f},
        {32, {0, 0, 0x80, 0x3F}, 1.0f},
        {32, {0, 0, 0, 0x40}, 2.0f},  // beyond full scale is not clipped
    };
    for (const Case& c : cases) {
        CSample pump;
        CountingListener listener;
        listener.SetSample(&pump);
        pump.Init(c.bits, 8000, -50.0f, 1);
        pump.AddListener(&listener);
        ASSERT_EQ(pump.Process(c.bytes.data(), static_cast<INT>(c.bytes.size()), 0), 0);
        ASSERT_EQ(listener.first.size(), 1u) << c.bits;
        EXPECT_FLOAT_EQ(listener.first[0], c.expected) << c.bits << " bits";
    }
}

TEST(SamplePump, WideSamplesConvertInVectorsAndInTheTail) {
    // 19 samples: two turns of eight and a tail of three, the extremes of each width among them.
    const std::vector<int64_t> values = {-32768, 32767, -1, 0, 1, 12345, -12345, 256,  -256, 100,
                                         -100,   32000, 7,  -7, 2, -2,    32767,  -32768, 3};
    struct Width {
        int bits;  // 16: signed integers; 32: IEEE floats of the same values
    } widths[] = {{16}, {32}};
    auto expected = [](int64_t v) { return static_cast<float>(v * (1.0 / 32767.0)); };
    for (const Width& w : widths) {
        std::vector<uint8_t> bytes;
        for (int64_t v : values) {
            uint32_t u = static_cast<uint32_t>(v);
            if (w.bits == 32) {
                const float f = expected(v);
                std::memcpy(&u, &f, sizeof u);
            }
            for (int b = 0; b < w.bits / 8; ++b) bytes.push_back(static_cast<uint8_t>(u >> (8 * b)));
        }
        CSample pump;
        CountingListener listener;
        listener.SetSample(&pump);
        pump.Init(w.bits, 8000, -50.0f, static_cast<INT>(values.size()));
        pump.AddListener(&listener);
        ASSERT_EQ(pump.Process(bytes.data(), static_cast<INT>(bytes.size()), 0), 0);
        ASSERT_EQ(listener.last.size(), values.size()) << w.bits;
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_FLOAT_EQ(listener.last[i], expected(values[i])) << w.bits << " bits, " << i;
    }
}

TEST(SamplePump, TwentyFourBitsAreRefused) {
    CSample pump;
    CountingListener listener;
    listener.SetSample(&pump);
    pump.Init(24, 8000, -50.0f, 100);
    pump.AddListener(&listener);
    std::vector<uint8_t> bytes(3000, 1);
    EXPECT_EQ(pump.Process(bytes.data(), 3000, 1), -1);
    EXPECT_TRUE(listener.counts.empty());
}

TEST(SamplePump, QuietConstantBlocksDecayTowardZero) {
    CSample pump;
    CountingListener listener;
    listener.SetSample(&pump);
    pump.Init(8, 8000, -50.0f, 100);
    pump.AddListener(&listener);
    std::vector<uint8_t> bytes(1000, 128);
    pump.Process(bytes.data(), 1000, 0);
    ASSERT_EQ(listener.first.size(), 10u);
    EXPECT_FLOAT_EQ(listener.first[0], 0.0078125f);
    for (size_t i = 1; i < listener.first.size(); ++i) EXPECT_LT(listener.first[i], listener.first[i - 1]);
    EXPECT_LT(listener.first.back(), 0.0001f);
    EXPECT_NEAR(listener.energies[0], 0.0078125 * 0.0078125, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// The decoder.

TEST(DecDTMF, InitNeedsAPump) {
    RecordingDecoder decoder;
    EXPECT_EQ(decoder.Init(-65.0f, 10.0f, 40, 40, 5.0f, 1.2f, 1), E_FAIL);
    EXPECT_EQ(decoder.GetBlockLength(), 0);
}

TEST(DecDTMF, ParametersPerRateAndOnTime) {
    struct Case {
        int rate, onMs;
        int block, on, off, tolerance;
        bool strict;
        float energyRatio;
    };
    const Case cases[] = {
        {8000, 40, 102, 3, 3, 1, true, 10.0f},
        {11025, 40, 140, 3, 3, 1, true, 10.0f},
        {22050, 40, 281, 3, 3, 1, true, 10.0f},
        {8000, 30, 50, 3, 3, 1, false, 2.5f},
    };
    for (const Case& c : cases) {
        Decoder d(c.rate, c.onMs, c.onMs);
        ASSERT_EQ(d.init, S_OK);
        EXPECT_EQ(d.decoder.GetBlockLength(), c.block) << c.rate << " " << c.onMs;
        EXPECT_EQ(d.decoder.GetMinOnBlocks(), c.on);
        EXPECT_EQ(d.decoder.GetMinOffBlocks(), c.off);
        EXPECT_EQ(d.decoder.GetTolerance(), c.tolerance);
        EXPECT_EQ(d.decoder.IsStrict(), c.strict);
        EXPECT_FLOAT_EQ(d.decoder.GetEnergyRatio(), c.energyRatio);
    }
    Decoder d;
    EXPECT_NEAR(d.decoder.GetLevel(), 0.000562, 0.000001);
}

TEST(DecDTMF, OneKeyIsReportedOnceThreeBlocksAfterItEnds) {
    Decoder d;
    Signal s;
    s.Silence(50).Key('5', 100).Silence(300);
    EXPECT_EQ(d.Run(s), "5");
    ASSERT_EQ(d.decoder.found.size(), 1u);
    const int toneEnd = s.Samples(150);
    const int after = d.decoder.found[0].total - toneEnd;
    EXPECT_GE(after, 3 * 102);
    EXPECT_LE(after, 4 * 102);
}

TEST(DecDTMF, PatternsOfKeysAndGaps) {
    struct Case {
        const char* what;
        Signal signal;
        const char* expected;
    };
    Case cases[] = {
        {"two presses 80 ms apart", Signal().Silence(40).Key('5', 100).Silence(80).Key('5', 100).Silence(200), "55"},
        {"two presses 10 ms apart", Signal().Silence(40).Key('5', 100).Silence(10).Key('5', 100).Silence(200), "5"},
        {"1 straight into 2", Signal().Silence(40).Key('1', 100).Key('2', 100).Silence(200), "12"},
        {"15 ms", Signal().Silence(40).Key('8', 15).Silence(200), ""},
        {"25 ms", Signal().Silence(40).Key('8', 25).Silence(200), ""},
        {"45 ms", Signal().Silence(40).Key('8', 45).Silence(200), "8"},
        {"60 ms", Signal().Silence(40).Key('8', 60).Silence(200), "8"},
        {"-70 dBFS", Signal().Silence(40).Key('5', 100, -70.0).Silence(200), ""},
        {"-55 dBFS", Signal().Silence(40).Key('5', 100, -55.0).Silence(200), "5"},
        {"770 Hz alone", Signal().Silence(40).Tones({{770, -10}}, 300).Silence(200), ""},
        {"852 Hz 6 dB below", Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {852, -16}}, 100).Silence(200), ""},
        {"852 Hz 20 dB below", Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {852, -30}}, 100).Silence(200),
         "5"},
        {"column harmonic at its level",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {2672, -10}}, 100).Silence(200), ""},
        {"column harmonic 10 dB below",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {2672, -20}}, 100).Silence(200), "5"},
        {"held for 5 s", Signal().Silence(40).Key('9', 5000).Silence(200), "9"},
        {"a louder tone outside the bands",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {400, -7}}, 100).Silence(200), ""},
        {"a tone outside the bands 10 dB below",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {400, -20}}, 100).Silence(200), "5"},
        {"1.5% off frequency", Signal().Silence(40).Tones({{697 * 1.015, -10}, {1477 * 1.015, -10}}, 100).Silence(200),
         "3"},
        // What sounds beside a key: the pair must carry 84 % of the energy.
        {"a third tone 3 dB below each key tone",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {1100, -13}}, 100).Silence(200), ""},
        {"a third tone 16 dB below each key tone",
         Signal().Silence(40).Tones({{770, -10}, {1336, -10}, {1100, -26}}, 100).Silence(200), "5"},
        // Notes of the equal-tempered scale: G5 and E6 lie 1.8 % and 1.3 % from key 5's tones.
        {"G5 + E6", Signal().Silence(40).Tones({{784.0, -12}, {1318.5, -12}}, 400).Silence(200), ""},
        // F5 + E6 lie 0.2 % and 1.3 % from key 2's tones: steady, they are the key; with a vibrato of
        // 0.5 % they are a chord.
        {"F5 + E6", Signal().Silence(40).Tones({{698.5, -12}, {1318.5, -12}}, 400).Silence(200), "2"},
        {"F5 + E6 with vibrato",
         Signal().Silence(40).Vibrato({{698.5, -12}, {1318.5, -12}}, 0.005, 6.0, 600).Silence(200), ""},
    };
    for (Case& c : cases) {
        Decoder d;
        EXPECT_EQ(d.Run(c.signal), c.expected) << c.what;
    }
}

// One press is one key: a held key that a third tone interrupts now and then (the signal never falls
// quiet) is reported once; the same with the key falling silent in between is two presses.
TEST(DecDTMF, AHeldKeyInterruptedIsOnePress) {
    struct Case {
        const char* what;
        bool silentBetween;
        const char* expected;
    };
    for (const Case& c : {Case{"interrupted by a third tone", false, "5"}, Case{"with silence between", true, "55555"}}) {
        Signal s;
        s.Silence(40);
        for (int i = 0; i < 5; ++i) {
            s.Key('5', 160);
            if (i == 4) break;
            if (c.silentBetween)
                s.Silence(40);
            else
                s.Tones({{770, -10}, {1336, -10}, {1100, -8}}, 40);
        }
        s.Silence(200);
        Decoder d;
        EXPECT_EQ(d.Run(s), c.expected) << c.what;
    }
}

// Key 0 with its column tone 8 dB weaker, 40 ms, at every place on the 4.25 ms step grid: the row
// tone's leakage brings 1,209 Hz within 8 dB of the weak 1,336 Hz in some blocks.
TEST(DecDTMF, KeyZeroAtTheEdgeOfTwistAnywhereOnTheGrid) {
    for (int shift = 0; shift < 34; ++shift) {
        for (double dBFS : {-10.0, -22.0}) {
            Signal s;
            s.Silence(40 + shift * 0.125).Key('0', 40, dBFS, 8.0).Silence(200);
            Decoder d;
            EXPECT_EQ(d.Run(s), "0") << "shifted " << shift << " samples, " << dBFS << " dBFS";
        }
    }
}

TEST(DecDTMF, ElevenKilohertzAndShortBlocks) {
    struct Case {
        int rate, onMs;
    };
    for (const Case& c : {Case{11025, 40}, Case{8000, 30}}) {
        Decoder d(c.rate, c.onMs, c.onMs);
        Signal s(c.rate);
        s.Silence(40).Key('#', 100).Silence(200);
        EXPECT_EQ(d.Run(s), "#") << c.rate << " Hz, on " << c.onMs << " ms";
    }
}

TEST(DecDTMF, AllKeysWithTwistInNoise) {
    const std::string keys = "123A456B789C*0#D";
    for (double twist : {4.0, -4.0}) {
        Signal s;
        s.Silence(60);
        for (char k : keys) s.Key(k, 80, -25.0, twist).Silence(80);
        // The noise 20 dB below the stronger component's power (a sine's power is its amplitude^2 / 2).
        s.Noise(-25.0 - 3.0103 - 20.0, 7);
        Decoder d;
        EXPECT_EQ(d.Run(s), keys) << "twist " << twist << " dB";
    }
}

// Noise 6 dB below a key and a third tone 3 dB below each key tone leave the pair the same share of
// the energy (80 %): the noise is no other signal, the tone is.
TEST(DecDTMF, NoiseBesideAKeyIsNoThirdTone) {
    const std::string keys = "123A456B789C*0#D";
    {
        Signal s;
        s.Silence(60);
        for (char k : keys) s.Key(k, 60, -20.0).Silence(80);
        s.Noise(-20.0 - 6.0, 11);  // the key's power is a^2, two tones of a^2 / 2
        Decoder d;
        EXPECT_EQ(d.Run(s), keys) << "white noise 6 dB below";
    }
    {
        static const double kRows[] = {697, 770, 852, 941};
        static const double kCols[] = {1209, 1336, 1477, 1633};
        // Third tones at least 100 Hz from every key tone (nearer, a tone beats with the key's own).
        static const double kThird[] = {560, 1050, 2000, 2600};
        Signal s;
        s.Silence(60);
        for (int k = 0; k < 16; ++k)
            s.Tones({{kRows[k / 4], -20.0}, {kCols[k % 4], -20.0}, {kThird[(k + k / 4) % 4], -23.0}}, 60).Silence(80);
        Decoder d;
        EXPECT_EQ(d.Run(s), "") << "a third tone 3 dB below";
    }
}

TEST(DecDTMF, KeySpanCoversTheTone) {
    Decoder d;
    Signal s;
    s.Silence(100).Key('7', 200).Silence(200);
    ASSERT_EQ(d.Run(s), "7");
    // Reported during the report; the span lies within one block of the tone's edges.
    class SpanDecoder : public CDecDTMF {
    public:
        void OnDTMFKey(char, INT) override {
            start = GetKeyStart();
            end = GetKeyEnd();
        }
        int start = -1, end = -1;
    };
    CSample pump;
    SpanDecoder span;
    pump.Init(16, 8000, -50.0f, 100);
    span.SetSample(&pump);
    pump.AddListener(&span);
    span.Init(-65.0f, 10.0f, 40, 40, 5.0f, 1.2f, 1);
    const std::vector<uint8_t> bytes = s.Pcm16();
    pump.Process(bytes.data(), static_cast<INT>(bytes.size()), 0);
    EXPECT_GE(span.start, 800 - 102);
    EXPECT_LE(span.start, 800 + 102);
    EXPECT_GE(span.end, 2400 - 102);
    EXPECT_LE(span.end, 2400 + 102);
}
