// The oscillator bank, silence and custom cadenced tone segments.
#include <gtest/gtest.h>

#include "AudioAnalysis.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "media/CustomTone.h"
#include "media/GenSilence.h"
#include "media/MultiTone.h"

namespace {

constexpr double kFull = 32767.0;

// The largest absolute sample value, so negative crests count too. An empty vector gives 0.
double Peak(const std::vector<double>& x) {
    double peak = 0.0;
    for (const double s : x) peak = std::max(peak, std::abs(s));
    return peak;
}

// Tests the half-open range [from, to). An empty range is true, which is why lengths are checked
// on their own.
bool AllEqual(const std::vector<BYTE>& bytes, size_t from, size_t to, BYTE value) {
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// The caller chooses the length, because the return value of CMultiTone cannot serve as one. bytes
// must not be negative, since it is cast to size_t for the vector.
std::vector<BYTE> Mix(CMultiTone& tone, INT bytes) {
    std::vector<BYTE> out(static_cast<size_t>(bytes));
    EXPECT_EQ(tone.Generate(out.data(), bytes), 0);  // it never runs out and never counts
    return out;
}

}  // namespace

// ---- CMultiTone ----

TEST(MultiTone, OneToneIsASineFromPhaseZero) {
    CMultiTone tone;
    EXPECT_EQ(tone.Init(true, 8000.0f, 1.0f), 0);
    ToneNode node{1000.0f};
    EXPECT_EQ(tone.AddTones(&node), 1);
    // 800 bytes are 400 samples. 1000 Hz at 8000 Hz repeats every 8 samples, so 50 whole periods
    // are compared and sample 2 is the crest. The tolerance of 1 allows for rounding just before
    // the truncation.
    const std::vector<double> s = Samples(Mix(tone, 2 * 400), 0, 800);
    for (size_t k = 0; k < s.size(); ++k)
        ASSERT_NEAR(s[k], std::trunc(kFull * std::sin(2.0 * std::numbers::pi * 1000.0 * k / 8000.0)), 1.0) << k;
    EXPECT_EQ(s[0], 0.0);
    EXPECT_EQ(s[2], kFull);  // a quarter period in
}

TEST(MultiTone, AddTonesCopiesNonZeroFrequenciesInOrder) {
    CMultiTone tone;
    tone.Init(true, 8000.0f, 1.0f);
    // AddTones returns how many tones the bank now holds, not how many the call added. A null list
    // therefore gives 0 here and 1 once a tone is in.
    EXPECT_EQ(tone.AddTones(nullptr), 0);
    ToneNode second{1000.0f};
    // A node with frequency 0 is skipped, but its link is still followed, so the 1000 Hz tone
    // behind it is added and counted.
    ToneNode first{0.0f, &second};
    EXPECT_EQ(tone.AddTones(&first), 1);
    EXPECT_EQ(tone.AddTones(nullptr), 1);
    second.frequency = 3000.0f;  // the caller's nodes are not kept
    const std::vector<double> s = Samples(Mix(tone, 1600), 0, 1600);
    EXPECT_GT(ToneAmplitude(s, 1000.0, 8000.0), 0.95 * kFull);
    EXPECT_LT(ToneAmplitude(s, 3000.0, 8000.0), 0.01 * kFull);

    ToneNode more{2000.0f};
    EXPECT_EQ(tone.AddTones(&more), 2);
}

TEST(MultiTone, AmplitudeOutsideTheUnitRangeBecomesFull) {
    struct Case {
        FLOAT amplitude;
        double expected;
    };
    // The accepted amplitudes are above 0 and up to 1. Anything else, including 0, plays at full
    // amplitude, so a tone cannot be muted this way.
    for (const Case c : {Case{0.5f, 0.5}, Case{1.0f, 1.0}, Case{0.0f, 1.0}, Case{-0.3f, 1.0}, Case{1.5f, 1.0}}) {
        CMultiTone tone;
        tone.Init(true, 8000.0f, 1.0f);
        ToneNode node{1000.0f, nullptr, c.amplitude};
        tone.AddTones(&node);
        EXPECT_NEAR(Peak(Samples(Mix(tone, 160), 0, 160)), c.expected * kFull, 1.0) << c.amplitude;
    }
}

// The mix is divided by the tone count: two tones each at half amplitude.
TEST(MultiTone, TwoTonesShareTheScale) {
    CMultiTone tone;
    tone.Init(true, 8000.0f, 1.0f);
    ToneNode b{480.0f};
    ToneNode a{440.0f, &b};
    EXPECT_EQ(tone.AddTones(&a), 2);
    // 16000 bytes are exactly one second. Both tones complete whole cycles in it, which keeps one
    // from leaking into the measurement of the other.
    const std::vector<double> s = Samples(Mix(tone, 16000), 0, 16000);
    EXPECT_NEAR(ToneAmplitude(s, 440.0, 8000.0), 0.5 * kFull, 0.01 * kFull);
    EXPECT_NEAR(ToneAmplitude(s, 480.0, 8000.0), 0.5 * kFull, 0.01 * kFull);
    EXPECT_LE(Peak(s), kFull);
}

TEST(MultiTone, LevelScalesAndClipsAboveFullScale) {
    struct Case {
        FLOAT level;
        double peak16;
        int min8, max8;
    };
    // In 8-bit the extremes are 128 plus and minus 127 times the level, truncated: level 0.5 gives
    // 191.5 and 64.5, so 191 and 64. Level 2 would overshoot and is clipped to the same limits as
    // level 1, with 1 and not 0 as the 8-bit minimum.
    for (const Case c : {Case{1.0f, 32767, 1, 255}, Case{0.5f, 16383, 64, 191}, Case{0.25f, 8191, 96, 159},
                         Case{2.0f, 32767, 1, 255}}) {
        for (const bool wide : {true, false}) {
            CMultiTone tone;
            tone.Init(wide, 8000.0f, c.level);
            ToneNode node{1000.0f};
            tone.AddTones(&node);
            const std::vector<BYTE> out = Mix(tone, 160);
            if (wide) {
                EXPECT_NEAR(Peak(Samples(out, 0, 160)), c.peak16, 1.0) << c.level;
            } else {
                EXPECT_EQ(out[0], 128) << c.level;  // phase 0 is the mid level
                EXPECT_NEAR(*std::min_element(out.begin(), out.end()), c.min8, 1) << c.level;
                EXPECT_NEAR(*std::max_element(out.begin(), out.end()), c.max8, 1) << c.level;
            }
        }
    }
}

TEST(MultiTone, WritesWholeSamplesOnly) {
    CMultiTone tone;
    tone.Init(true, 8000.0f, 1.0f);
    ToneNode node{1000.0f};
    tone.AddTones(&node);
    std::vector<BYTE> out(7, 0x55);
    // Seven bytes hold three 16-bit samples. The odd last byte keeps its old value, whereas
    // CGenDTMF would fill it with silence. A null buffer is accepted and gives 0.
    EXPECT_EQ(tone.Generate(out.data(), 7), 0);
    EXPECT_EQ(out[6], 0x55);
    EXPECT_EQ(tone.Generate(nullptr, 10), 0);
}

TEST(MultiTone, PhaseRunsOnAcrossCalls) {
    CMultiTone whole, chunked;
    for (CMultiTone* t : {&whole, &chunked}) {
        t->Init(true, 8000.0f, 0.7f);
        // These nodes go out of scope at the end of each pass. That works because the bank copies
        // what it needs from them.
        ToneNode b{1336.0f};
        ToneNode a{697.0f, &b};
        t->AddTones(&a);
    }
    const std::vector<BYTE> reference = Mix(whole, 3000);
    std::vector<BYTE> joined;
    // The pieces add up to the 3000 bytes of the reference. If a call restarted the oscillators,
    // the joined audio would differ from the second piece on.
    for (const INT n : {2, 98, 1000, 1900}) {
        const std::vector<BYTE> part = Mix(chunked, n);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, reference);
}

TEST(MultiTone, CloseEmptiesTheBank) {
    for (const bool wide : {true, false}) {
        CMultiTone tone;
        tone.Init(wide, 8000.0f, 1.0f);
        ToneNode b{480.0f};
        ToneNode a{440.0f, &b};
        tone.AddTones(&a);
        tone.Close();
        // An empty bank still writes samples, at the silent value of its format: 0 in 16-bit and
        // 128 in 8-bit. Close therefore drops the tones but keeps the sample width.
        const std::vector<BYTE> out = Mix(tone, 100);
        EXPECT_TRUE(AllEqual(out, 0, out.size(), wide ? 0 : 128));
        EXPECT_EQ(tone.AddTones(&b), 1);  // the count starts again
    }
}

// ---- CGenSilence ----

TEST(GenSilence, LengthAndValueFollowTheFormat) {
    struct Case {
        bool is16bit;
        FLOAT rate;
        FLOAT ms;
        INT bytes;
        BYTE value;
    };
    // The length is truncated to whole samples: 11025 Hz for 10 ms is 110.25 samples, so 110
    // samples or 220 bytes. A negative duration gives no bytes at all.
    for (const Case c : {Case{true, 8000, 100, 1600, 0}, Case{false, 8000, 100, 800, 128},
                         Case{true, 11025, 10, 220, 0}, Case{true, 8000, 0, 0, 0}, Case{false, 8000, -10, 0, 128}}) {
        CGenSilence gen;
        // The level of 0.3 must have no influence on the bytes. Init comes before SetDuration
        // because the length in bytes depends on the format.
        EXPECT_EQ(gen.Init(c.is16bit, c.rate, 0.3f), 0);
        gen.SetDuration(c.ms);
        EXPECT_EQ(gen.GetRemainingBytes(), c.bytes);
        const std::vector<BYTE> out = GenerateAll(gen, 333);
        EXPECT_EQ(out.size(), static_cast<size_t>(c.bytes));
        EXPECT_TRUE(AllEqual(out, 0, out.size(), c.value));
    }
}

TEST(GenSilence, NothingForEmptyRequestsOrAfterClose) {
    CGenSilence gen;
    gen.Init(true, 8000.0f, 1.0f);
    gen.SetDuration(100.0f);
    BYTE buffer[16];
    // Zero and negative requests return 0 without using up the duration, as the full 16 bytes
    // afterwards show. Close then discards the 1584 bytes that remain.
    EXPECT_EQ(gen.Generate(buffer, 0), 0);
    EXPECT_EQ(gen.Generate(buffer, -4), 0);
    EXPECT_EQ(gen.Generate(buffer, 16), 16);
    gen.Close();
    EXPECT_EQ(gen.Generate(buffer, 16), 0);
}

// ---- CCustomTone ----

namespace {

// A segment is held through one of its two interfaces, as its owners hold it.
std::vector<BYTE> GenerateAll(CCustomTone& tone, INT chunk) {
    // AsGenBase yields a CGenBase pointer, so this calls the overload for CGenBase and not this
    // function again.
    return GenerateAll(*tone.AsGenBase(), chunk);
}

// Builds a segment of toneMs of the given frequencies followed by silenceMs of silence. With no
// frequencies AddTones gets a null list, which makes a pure pause when toneMs is 0.
std::unique_ptr<CCustomTone> Segment(bool is16bit, FLOAT rate, std::vector<FLOAT> freqs, INT toneMs, INT silenceMs,
                                     FLOAT level = 1.0f) {
    auto tone = std::make_unique<CCustomTone>();
    EXPECT_EQ(tone->Init(is16bit, rate, level), 0);
    // The vector gets its full size before the nodes are linked, because growing it later would
    // move them and break the next pointers. It may die with this function, since the bank keeps
    // copies.
    std::vector<ToneNode> nodes(freqs.size());
    for (size_t i = 0; i < freqs.size(); ++i) {
        nodes[i].frequency = freqs[i];
        nodes[i].next = i + 1 < freqs.size() ? &nodes[i + 1] : nullptr;
    }
    tone->AddTones(nodes.empty() ? nullptr : nodes.data());
    EXPECT_EQ(tone->SetTiming(toneMs, silenceMs), 0);
    return tone;
}

}  // namespace

TEST(CustomTone, TwoToneSegmentAtHalfAmplitudeEach) {
    auto tone = Segment(true, 8000.0f, {440.0f, 480.0f}, 2000, 0);
    const std::vector<BYTE> out = GenerateAll(*tone, 4096);
    ASSERT_EQ(out.size(), 32000u);
    const std::vector<double> s = Samples(out, 0, out.size());
    EXPECT_EQ(s[0], 0.0);
    EXPECT_NEAR(ToneAmplitude(s, 440.0, 8000.0), 0.5 * kFull, 0.01 * kFull);
    EXPECT_NEAR(ToneAmplitude(s, 480.0, 8000.0), 0.5 * kFull, 0.01 * kFull);
    BYTE buffer[64];
    // A segment has an end and then returns 0, while its count up to there is real. A bare
    // CMultiTone returns 0 on every call shown here and keeps on sounding.
    EXPECT_EQ(tone->Generate(buffer, 64), 0);
}

TEST(CustomTone, PauseSegmentIsSilence) {
    for (const bool wide : {true, false}) {
        // 500 ms with no tone part: 4000 samples, so 8000 bytes in 16-bit and 4000 in 8-bit.
        auto pause = Segment(wide, 8000.0f, {}, 0, 500);
        const std::vector<BYTE> out = GenerateAll(*pause, 4096);
        EXPECT_EQ(out.size(), wide ? 8000u : 4000u);
        EXPECT_TRUE(AllEqual(out, 0, out.size(), wide ? 0 : 128));
    }
}

// Tone bytes of the mix, exactly, then the silence bytes.
TEST(CustomTone, ToneThenSilenceCadence) {
    for (const bool wide : {true, false}) {
        const size_t b = wide ? 2 : 1;
        auto segment = Segment(wide, 8000.0f, {425.0f}, 100, 50, 0.5f);
        EXPECT_EQ(segment->GetToneBytes(), static_cast<INT>(800 * b));
        EXPECT_EQ(segment->GetSilenceBytes(), static_cast<INT>(400 * b));
        const std::vector<BYTE> out = GenerateAll(*segment, 512);
        ASSERT_EQ(out.size(), 1200 * b);

        CMultiTone reference;
        reference.Init(wide, 8000.0f, 0.5f);
        ToneNode node{425.0f};
        reference.AddTones(&node);
        // Covers the tone part only. It must match byte for byte, so a segment has no soft edges,
        // unlike a DTMF key, and jumps straight from the mix to silence.
        const std::vector<BYTE> mix = Mix(reference, static_cast<INT>(800 * b));
        EXPECT_TRUE(std::equal(mix.begin(), mix.end(), out.begin()));
        EXPECT_TRUE(AllEqual(out, 800 * b, out.size(), wide ? 0 : 128));
    }
}

// 2 * 25 ms * 11025 Hz = 551.25 bytes: 551 rounds up to a whole sample, 552.
TEST(CustomTone, SegmentLengthsAreWholeSamples) {
    auto segment = Segment(true, 11025.0f, {1000.0f}, 25, 25);
    // 25 ms is 275.625 samples, and the result here is 276. CGenDTMF goes the other way and
    // truncates 1102.5 samples to 1102, so the two length rules must not be swapped.
    EXPECT_EQ(segment->GetToneBytes(), 552);
    EXPECT_EQ(segment->GetSilenceBytes(), 552);
    std::vector<BYTE> out(2000, 0x55);
    // The buffer is longer than the segment, and the return value counts just the 552 tone bytes
    // and 552 silence bytes.
    EXPECT_EQ(segment->Generate(out.data(), 2000), 1104);
    EXPECT_TRUE(AllEqual(out, 552, 1104, 0));
}

class CustomToneChunks : public ::testing::TestWithParam<INT> {};

// Buffers that split the tone and the silence anywhere give the same audio.
TEST_P(CustomToneChunks, SameAudioWhateverTheBufferSize) {
    // The tone takes 4800 bytes and the silence 3200. The reference is read in one piece, as 65536
    // bytes hold the whole segment.
    auto whole = Segment(true, 8000.0f, {350.0f, 440.0f}, 300, 200);
    auto chunked = Segment(true, 8000.0f, {350.0f, 440.0f}, 300, 200);
    const std::vector<BYTE> reference = GenerateAll(*whole, 1 << 16);
    ASSERT_EQ(reference.size(), 8000u);
    EXPECT_EQ(GenerateAll(*chunked, GetParam()), reference);
}

// 1600 divides both parts, so buffers end exactly on the change from tone to silence. 4799 stops
// one byte short of it, in the middle of a sample, and 5000 runs across it. 777 is odd and lands
// at shifting places.
INSTANTIATE_TEST_SUITE_P(Sizes, CustomToneChunks, ::testing::Values(2, 100, 777, 1600, 4799, 5000));

// Either base leads to the same operations, and deleting through the interface frees everything.
TEST(CustomTone, BothInterfacesServeTheSameSegment) {
    auto viaTone = std::make_unique<CCustomTone>();
    auto viaSilence = std::make_unique<CCustomTone>();
    CGenBase* first = viaTone->AsGenBase();
    // The cast goes through CGenSilence to reach CGenBase by the other base. Init called on this
    // pointer must set up the tone part too, or the two outputs below would differ.
    CGenBase* second = static_cast<CGenSilence*>(viaSilence.get());
    ToneNode node{600.0f};
    for (auto* t : {viaTone.get(), viaSilence.get()}) t->AddTones(&node);
    EXPECT_EQ(first->Init(true, 8000.0f, 1.0f), 0);
    EXPECT_EQ(second->Init(true, 8000.0f, 1.0f), 0);
    ToneNode fresh{600.0f};
    for (auto* t : {viaTone.get(), viaSilence.get()}) {
        // Close comes first so that the segment is filled anew, and SetTiming last, once Init has
        // fixed the format. 40 ms and 20 ms make 640 + 320 = 960 bytes to compare.
        t->Close();
        t->AddTones(&fresh);
        t->SetTiming(40, 20);
    }
    EXPECT_EQ(GenerateAll(*first, 256), GenerateAll(*second, 256));

    // release() gives up the first unique_ptr's ownership, so the object is deleted once, through
    // CGenBase. This relies on a virtual destructor there.
    std::unique_ptr<CGenBase> owned(Segment(true, 8000.0f, {300.0f}, 10, 10).release()->AsGenBase());
    BYTE buffer[32];
    EXPECT_EQ(owned->Generate(buffer, 32), 32);
}
