// DTMF digit strings: timing in bytes, key frequencies, soft edges, text handling and the end of a list.
#include <gtest/gtest.h>

#include "AudioAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "media/GenDTMF.h"
#include "media/MultiTone.h"

namespace {

// The largest 16-bit sample value. Expected 16-bit amplitudes are written as fractions of it,
// while 8-bit audio is measured against 127.
constexpr double kFull = 32767.0;

// Looks at raw bytes in the half-open range [from, to): silence is 0 in 16-bit audio and 128, the
// mid level, in 8-bit audio. An empty range passes, so a test has to check the length separately.
bool AllSilent(const std::vector<BYTE>& bytes, size_t from, size_t to, bool is16bit) {
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != (is16bit ? 0 : 128)) return false;
    return true;
}

// Checks that a key's tone holds exactly its row and column frequencies.
void ExpectKey(const std::vector<double>& tone, char key, double scale, double rate = 8000.0) {
    const std::string keys = CGenDTMF::kKeys;
    // The position of a key in kKeys encodes its place in a grid four columns wide: index / 4 is
    // the row and index % 4 the column. Index 6, for example, means row 1, column 2.
    const size_t index = keys.find(key);
    // A failed ASSERT returns from this helper only, so the calling test carries on with its next
    // statement.
    ASSERT_NE(index, std::string::npos);
    for (int r = 0; r < 4; ++r) {
        // The two tones share the mix, so each has about half the scale. The linear edges take
        // some 5.5 percent off that average, leaving near 0.47, which clears the 0.4 limit. The
        // six other frequencies must stay below 2 percent.
        const double a = ToneAmplitude(tone, CGenDTMF::kRowFrequencies[r], rate);
        if (static_cast<size_t>(r) == index / 4)
            EXPECT_GT(a, 0.4 * scale) << key << " row " << CGenDTMF::kRowFrequencies[r];
        else
            EXPECT_LT(a, 0.02 * scale) << key << " row " << CGenDTMF::kRowFrequencies[r];
    }
    for (int c = 0; c < 4; ++c) {
        const double a = ToneAmplitude(tone, CGenDTMF::kColumnFrequencies[c], rate);
        if (static_cast<size_t>(c) == index % 4)
            EXPECT_GT(a, 0.4 * scale) << key << " column " << CGenDTMF::kColumnFrequencies[c];
        else
            EXPECT_LT(a, 0.02 * scale) << key << " column " << CGenDTMF::kColumnFrequencies[c];
    }
}

// A generator ready for SetDigits. With the default arguments a tone is 1600 bytes, a gap 1280 and
// a pause 6400, and the byte counts in the tests below rest on these.
struct Dtmf {
    explicit Dtmf(bool is16bit = true, FLOAT rate = 8000.0f, FLOAT level = 1.0f, INT toneMs = 100) {
        // Init has to come before SetTiming: it fixes the rate and sample width from which byte
        // counts follow, and it sets a default timing of its own. EXPECT is used because ASSERT
        // cannot return from a constructor.
        EXPECT_EQ(gen.Init(is16bit, rate, level), 0);
        EXPECT_EQ(gen.SetTiming(toneMs, 80, 400), 0);
    }
    CGenDTMF gen;
};

}  // namespace

// Inputs in milliseconds, expected results in bytes. The sample count is truncated first and then
// multiplied by the sample width: 8000 Hz for 100 ms gives 800 samples, so 1600 bytes in 16-bit
// and 800 in 8-bit.
struct TimingCase {
    FLOAT rate;
    bool is16bit;
    INT toneMs, gapMs, pauseMs;
    INT toneBytes, rampBytes, gapBytes, pauseBytes;
};

class DtmfTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(DtmfTiming, ByteCounts) {
    const TimingCase& c = GetParam();
    CGenDTMF gen;
    gen.Init(c.is16bit, c.rate, 1.0f);
    gen.SetTiming(c.toneMs, c.gapMs, c.pauseMs);
    EXPECT_EQ(gen.GetToneBytes(), c.toneBytes);
    EXPECT_EQ(gen.GetRampBytes(), c.rampBytes);
    EXPECT_EQ(gen.GetGapBytes(), c.gapBytes);
    EXPECT_EQ(gen.GetPauseBytes(), c.pauseBytes);
}

// The ramp is 5.5 percent of the tone bytes, rounded up to an even count: 1600 * 0.055 = 88, and
// 2204 * 0.055 = 121.22 becomes 122. Negative times count as zero and must not produce negative
// lengths.
INSTANTIATE_TEST_SUITE_P(Cases, DtmfTiming,
                         ::testing::Values(TimingCase{8000, true, 100, 80, 400, 1600, 88, 1280, 6400},
                                           TimingCase{8000, false, 100, 80, 400, 800, 44, 640, 3200},
                                           TimingCase{8000, true, 150, 80, 400, 2400, 132, 1280, 6400},
                                           // 240 * 0.055 = 13.2: the ramp rounds up to an even 14
                                           TimingCase{8000, false, 30, 80, 400, 240, 14, 640, 3200},
                                           // 1102.5 samples truncate to 1102
                                           TimingCase{11025, true, 100, 80, 400, 2204, 122, 1764, 8820},
                                           TimingCase{8000, true, 0, 0, 0, 0, 0, 0, 0},
                                           TimingCase{8000, true, -5, -1, -9, 0, 0, 0, 0}));

// At 16000 bytes per second these counts are 150 ms of tone, 80 ms of gap and 400 ms of pause.
TEST(DtmfGenerator, InitSetsTheDefaultTiming) {
    CGenDTMF gen;
    EXPECT_EQ(gen.Init(true, 8000.0f, 1.0f), 0);
    EXPECT_EQ(gen.GetToneBytes(), 2400);
    EXPECT_EQ(gen.GetGapBytes(), 1280);
    EXPECT_EQ(gen.GetPauseBytes(), 6400);
}

class DtmfFormat : public ::testing::TestWithParam<bool> {};

// "1,2": tone, gap, pause, tone, gap, then the end.
TEST_P(DtmfFormat, KeyPauseKeySequence) {
    const bool wide = GetParam();
    const size_t b = wide ? 2 : 1;
    Dtmf d(wide);
    d.gen.SetDigits("1,2");
    const std::vector<BYTE> out = GenerateAll(d.gen, 4096);
    // Lengths are in samples times the sample width b. The sum is 2 * 800 + 2 * 640 + 3200 = 6080
    // samples, and the last key keeps its gap as well.
    const size_t tone = 800 * b, gap = 640 * b, pause = 3200 * b;
    ASSERT_EQ(out.size(), 2 * tone + 2 * gap + pause);
    const double scale = wide ? kFull : 127.0;

    ExpectKey(Samples(out, 0, tone, wide), '1', scale);
    // The gap belongs to the key and the comma adds its pause after it, so the silence between the
    // keys is 640 + 3200 = 3840 samples long.
    EXPECT_TRUE(AllSilent(out, tone, tone + gap + pause, wide));
    const size_t second = tone + gap + pause;
    ExpectKey(Samples(out, second, second + tone, wide), '2', scale);
    EXPECT_TRUE(AllSilent(out, second + tone, out.size(), wide));

    // Both keys start from phase 0 with a closed edge.
    EXPECT_EQ(out[0], wide ? 0 : 128);
    EXPECT_EQ(out[second], wide ? 0 : 128);
    // 8-bit samples swing by 127 around 128, so the lowest possible value is 1 and a byte of 0
    // would be out of range.
    if (!wide) {
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_GE(out[i], 1);
            ASSERT_LE(out[i], 255);
        }
    }

    std::vector<BYTE> more(64, 0x55);
    EXPECT_EQ(d.gen.Generate(more.data(), 64), 0);
    EXPECT_TRUE(d.gen.IsEnded());
}

// The same two values also run EndOfListPadsTheBufferWithSilence further down, because it uses the
// same fixture class.
INSTANTIATE_TEST_SUITE_P(Formats, DtmfFormat, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "16bit" : "8bit"; });

TEST(DtmfGenerator, EveryKeyHasItsRowAndColumn) {
    for (const char key : std::string(CGenDTMF::kKeys)) {
        Dtmf d;
        // SetDigits reads zero-terminated text, so a single key needs the closing 0.
        const char text[2] = {key, 0};
        d.gen.SetDigits(text);
        const std::vector<BYTE> out = GenerateAll(d.gen, 4096);
        ASSERT_EQ(out.size(), 1600u + 1280u) << key;
        ExpectKey(Samples(out, 0, 1600, true), key, kFull);
    }
}

// Linear edges over 88 bytes at both ends of the tone, the body untouched.
TEST(DtmfGenerator, SoftEdgesScaleTheMix) {
    Dtmf d;
    d.gen.SetDigits("5");
    const std::vector<BYTE> out = GenerateAll(d.gen, 4096);
    ASSERT_EQ(out.size(), 2880u);

    // The reference is the same pair of tones from a bare CMultiTone, which has no edges. 770 and
    // 1336 Hz are the row and column of key 5.
    CMultiTone reference;
    reference.Init(true, 8000.0f, 1.0f);
    ToneNode row{770.0f};
    ToneNode column{1336.0f, &row};
    reference.AddTones(&column);
    std::vector<BYTE> rawBytes(1600);
    reference.Generate(rawBytes.data(), 1600);
    const std::vector<double> raw = Samples(rawBytes, 0, 1600, true);
    const std::vector<double> got = Samples(out, 0, 1600, true);

    for (size_t k = 0; k < 800; ++k) {
        // Positions are counted in bytes, as the ramp is. Sample 11 is at byte 22 and gets 22 / 88
        // = 0.25. The last sample is at byte 1598, so fromEnd is 2 and it gets 2 / 88, not quite
        // zero.
        const INT pos = static_cast<INT>(2 * k);
        const INT fromEnd = 1600 - pos;
        double factor = 1.0;
        if (pos < 88) factor = pos / 88.0;
        else if (fromEnd <= 88) factor = fromEnd / 88.0;
        // The scaled value is truncated toward zero, not rounded. The comparison is exact, so a
        // change in rounding or in the ramp formula shows up here.
        ASSERT_EQ(got[k], static_cast<double>(static_cast<INT>(factor * raw[k]))) << "sample " << k;
    }
    EXPECT_EQ(got[0], 0.0);
}

TEST(DtmfGenerator, LevelScalesTheMix) {
    for (const FLOAT level : {1.0f, 0.5f, 0.31622776f}) {
        Dtmf d(true, 8000.0f, level);
        d.gen.SetDigits("9");
        const std::vector<double> tone = Samples(GenerateAll(d.gen, 4096), 0, 1600, true);
        double peak = 0.0;
        for (const double s : tone) peak = std::max(peak, std::abs(s));
        // Two sines of half the level each cannot add up to more than the level. Within 100 ms
        // their crests come close enough together to pass 0.8 of it.
        EXPECT_LE(peak, level * kFull) << level;
        EXPECT_GT(peak, 0.8 * level * kFull) << level;
        EXPECT_NEAR(ToneAmplitude(tone, 852.0, 8000.0), 0.5 * level * kFull, 0.08 * level * kFull) << level;
        EXPECT_NEAR(ToneAmplitude(tone, 1477.0, 8000.0), 0.5 * level * kFull, 0.08 * level * kFull) << level;
    }
}

TEST(DtmfGenerator, TextIsUpperCasedAndFiltered) {
    // A writable array is needed because SetDigits upper-cases the caller's text in place.
    char lower[] = "abc";
    Dtmf a;
    a.gen.SetDigits(lower);
    EXPECT_STREQ(lower, "ABC");
    Dtmf upper;
    upper.gen.SetDigits("ABC");
    EXPECT_EQ(GenerateAll(a.gen, 4096), GenerateAll(upper.gen, 4096));

    Dtmf hyphen, plain;
    hyphen.gen.SetDigits("12-34");
    plain.gen.SetDigits("1234");
    // Four keys and a closing entry whose row is 0. The hyphen takes no entry, so index 2 is
    // already the third key.
    ASSERT_EQ(hyphen.gen.GetDigits().size(), 5u);
    EXPECT_EQ(hyphen.gen.GetDigits()[2].row, 697);  // '3'
    EXPECT_EQ(hyphen.gen.GetDigits()[2].column, 1477);
    EXPECT_EQ(hyphen.gen.GetDigits()[4].row, 0);
    EXPECT_EQ(GenerateAll(hyphen.gen, 4096), GenerateAll(plain.gen, 4096));
}

TEST(DtmfGenerator, TextWithoutKeysEndsAtOnce) {
    // The cast gives the list a single element type, which a bare nullptr would prevent.
    for (const char* text : {"", "xyz!", static_cast<const char*>(nullptr)}) {
        Dtmf d;
        d.gen.SetDigits(text);
        std::vector<BYTE> buffer(100, 0x55);
        // A return of 0 does not mean the buffer was left alone: it has been filled with silence
        // over the 0x55 bytes.
        EXPECT_EQ(d.gen.Generate(buffer.data(), 100), 0);
        EXPECT_TRUE(AllSilent(buffer, 0, 100, true));
    }
    CGenDTMF fresh;  // never given digits
    fresh.Init(true, 8000.0f, 1.0f);
    BYTE one[2];
    EXPECT_EQ(fresh.Generate(one, 2), 0);
}

TEST(DtmfGenerator, CommaAloneIsAPause) {
    Dtmf d;
    d.gen.SetDigits(",");
    // 6400 bytes is the pause alone, since a comma brings no gap. Reading 1000 bytes at a time
    // makes the last piece a partial one of 400.
    const std::vector<BYTE> out = GenerateAll(d.gen, 1000);
    EXPECT_EQ(out.size(), 6400u);
    EXPECT_TRUE(AllSilent(out, 0, out.size(), true));
}

// The buffer in which the list ends is filled up with silence, not left with what it held.
TEST_P(DtmfFormat, EndOfListPadsTheBufferWithSilence) {
    const bool wide = GetParam();
    const INT b = wide ? 2 : 1;
    Dtmf d(wide);
    d.gen.SetDigits("1");
    std::vector<BYTE> buffer(static_cast<size_t>(2000 * b), 0x55);
    // The return value counts only the audio of the list: 800 + 640 = 1440 samples. The other 560
    // samples of the buffer are padding.
    EXPECT_EQ(d.gen.Generate(buffer.data(), 2000 * b), 1440 * b);
    EXPECT_TRUE(AllSilent(buffer, static_cast<size_t>(800 * b), buffer.size(), wide));

    std::fill(buffer.begin(), buffer.end(), 0x55);
    EXPECT_EQ(d.gen.Generate(buffer.data(), 2000 * b), 0);
}

// A partial sample at the end of an odd-sized 16-bit buffer is silence too.
TEST(DtmfGenerator, OddBufferSizeStaysOnWholeSamples) {
    Dtmf d;
    d.gen.SetDigits("1");
    std::vector<BYTE> buffer(1001, 0x55);
    EXPECT_EQ(d.gen.Generate(buffer.data(), 1001), 1000);
    EXPECT_EQ(buffer[1000], 0);
}

struct ChunkCase {
    bool is16bit;
    INT chunk;
};

class DtmfChunks : public ::testing::TestWithParam<ChunkCase> {};

// Buffers of any size, also ones that split tones, gaps and edges, give the same audio.
TEST_P(DtmfChunks, SameAudioWhateverTheBufferSize) {
    const ChunkCase& c = GetParam();
    Dtmf whole(c.is16bit), chunked(c.is16bit);
    whole.gen.SetDigits("1,2#");
    chunked.gen.SetDigits("1,2#");
    // One buffer of 65536 bytes holds the whole sequence, which is 15040 bytes in 16-bit, so the
    // reference is made without a split.
    const std::vector<BYTE> reference = GenerateAll(whole.gen, 1 << 16);
    const INT b = c.is16bit ? 2 : 1;
    ASSERT_EQ(reference.size(), static_cast<size_t>((3 * 1440 + 3200) * b));
    EXPECT_EQ(GenerateAll(chunked.gen, c.chunk), reference);
}

// Sizes are in bytes. 2 and 1 go sample by sample, 88 ends exactly where the 16-bit ramp does, 43
// stops one byte inside the 8-bit ramp of 44, 1602 runs one sample past the tone, and 1001 is odd
// for 16-bit audio.
INSTANTIATE_TEST_SUITE_P(Sizes, DtmfChunks,
                         ::testing::Values(ChunkCase{true, 2}, ChunkCase{true, 6}, ChunkCase{true, 88},
                                           ChunkCase{true, 1001}, ChunkCase{true, 1602}, ChunkCase{true, 4096},
                                           ChunkCase{false, 1}, ChunkCase{false, 43}, ChunkCase{false, 333}));

TEST(DtmfGenerator, ZeroGapAndPausePlayKeysBackToBack) {
    CGenDTMF gen;
    gen.Init(true, 8000.0f, 1.0f);
    // 50 ms is 400 samples, or 800 bytes per key. The gaps and the comma have no length here and
    // must be passed over without ending the list.
    gen.SetTiming(50, 0, 0);
    gen.SetDigits("1,1");
    const std::vector<BYTE> out = GenerateAll(gen, 512);
    ASSERT_EQ(out.size(), 1600u);
    EXPECT_EQ(out[800], 0);  // the second key starts from phase 0
    EXPECT_EQ(out[801], 0);
    ExpectKey(Samples(out, 800, 1600, true), '1', kFull);
}

// An ended list stays ended; new digits start afresh, also over a list that was still playing.
TEST(DtmfGenerator, NewDigitsStartAfresh) {
    Dtmf fresh;
    fresh.gen.SetDigits("2");
    const std::vector<BYTE> reference = GenerateAll(fresh.gen, 4096);
    BYTE buffer[256];
    EXPECT_EQ(fresh.gen.Generate(buffer, 256), 0);
    EXPECT_EQ(fresh.gen.Generate(buffer, 256), 0);
    fresh.gen.SetDigits("2");
    EXPECT_EQ(GenerateAll(fresh.gen, 4096), reference);

    Dtmf replaced;
    replaced.gen.SetDigits("1");
    std::vector<BYTE> part(1000);
    // 1000 bytes stop inside the first tone of 1600. The new digits must therefore reset the place
    // within the tone as well as the place in the list, or the output would differ from the
    // reference.
    EXPECT_EQ(replaced.gen.Generate(part.data(), 1000), 1000);
    replaced.gen.SetDigits("2");
    EXPECT_EQ(GenerateAll(replaced.gen, 4096), reference);
}

TEST(DtmfGenerator, CloseDropsTheList) {
    Dtmf d;
    d.gen.SetDigits("123");
    BYTE buffer[100];
    EXPECT_EQ(d.gen.Generate(buffer, 100), 100);
    // The first tone is still playing here, so Close has to drop both the rest of that tone and
    // the keys after it.
    d.gen.Close();
    EXPECT_EQ(d.gen.Generate(buffer, 100), 0);
}
