// The DTMF receiver battery: signals made here (keys of chosen durations, offsets, twist, levels and
// third tones at random places on any receiver's block grid, noise, dial tone, music-like notes,
// chords, jingles and speech in several languages) fed to
// our decoder through the sample pump and, beside it, to spandsp's receiver where the build has it.
// Each row states what a receiver to the usual rules does and checks ours against it and against the
// reference: on every row ours does at least as well. Each row prints
//   battery | <row> | <ours> | <reference> | <out of>
// so that the table can be read off a run of this program.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/dtmf_battery/Receivers.h"
#include "tests/dtmf_battery/Signals.h"
#include "tests/dtmf_battery/Speech.h"

namespace {

using namespace battery;

// Shorter talk-off signals where the build runs under a sanitizer (the receivers are the same).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kTalkOffScale = 1.0 / 12.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double kTalkOffScale = 1.0 / 12.0;
#else
constexpr double kTalkOffScale = 1.0;
#endif
#else
constexpr double kTalkOffScale = 1.0;
#endif

enum class Goal {
    HearAll,    // every key heard, in order, and nothing else
    RejectAll,  // no key reported
    Measure,    // between the limits: printed, not checked
};

struct Score {
    int heard = 0;  // keys of the row's sent keys found in order
    int extra = 0;  // reports beyond those
};

Score Judge(const std::string& sent, const std::string& found) {
    Score s;
    s.heard = Heard(sent, found);
    s.extra = static_cast<int>(found.size()) - s.heard;
    return s;
}

// The figure of merit of a row: keys heard for HearAll, keys not reported for RejectAll.
int Merit(Goal goal, const Score& s, int sent) {
    if (goal == Goal::RejectAll) return std::max(0, sent - s.heard - s.extra);
    return s.heard - s.extra;
}

void Row(const std::string& name, Goal goal, Builder& b) {
    const std::vector<int16_t> pcm = Pcm(b.Samples());
    const std::string sent = b.Sent();
    const int n = static_cast<int>(sent.size());
    const Score ours = Judge(sent, Ours(pcm));
    const std::string referenceKeys = HaveReference() ? Reference(pcm) : "";
    const Score ref = Judge(sent, referenceKeys);
    const int mine = Merit(goal, ours, n), theirs = Merit(goal, ref, n);
    std::printf("battery | %s | %d | %s | %d\n", name.c_str(), mine,
                HaveReference() ? std::to_string(theirs).c_str() : "-", n);
    if (goal == Goal::Measure) return;
    EXPECT_EQ(mine, n) << name << ": heard " << ours.heard << ", extra " << ours.extra;
    if (HaveReference()) {
        EXPECT_GE(mine, theirs) << name;
    }
}

// Keys one after another with random gaps of 60 to 120 ms.
void Keys(Builder& b, int count, const std::function<KeyShape(int)>& shape) {
    b.RandomGap(40, 80);
    for (int i = 0; i < count; ++i) {
        b.Key(b.RandomKey(), shape(i));
        b.RandomGap(60, 120);
    }
}

// Every key of the pad once, in order, each of the same shape after a random gap of 60 to 120 ms,
// and 100 ms of silence.
void EveryKey(Builder& b, const KeyShape& k) {
    for (char key : std::string(kKeys)) {
        b.RandomGap(60, 120);
        b.Key(key, k);
    }
    b.Silence(100);
}

TEST(DTMFBattery, DurationsAtRandomAlignment) {
    struct Case {
        double ms;
        Goal goal;
    };
    const Case cases[] = {{23, Goal::RejectAll}, {30, Goal::Measure}, {35, Goal::Measure},
                          {40, Goal::HearAll},   {45, Goal::HearAll}, {50, Goal::HearAll}};
    for (const Case& c : cases) {
        Builder b(100 + static_cast<unsigned>(c.ms));
        std::uniform_real_distribution<double> level(-30.0, -10.0);
        Keys(b, 100, [&](int) {
            KeyShape k;
            k.ms = c.ms;
            k.dBFS = level(b.Rng());
            return k;
        });
        Row(std::to_string(static_cast<int>(c.ms)) + " ms keys at random alignment", c.goal, b);
    }
}

TEST(DTMFBattery, FrequencyOffsets) {
    struct Case {
        double row, col;
        Goal goal;
    };
    const Case cases[] = {
        {-0.015, -0.015, Goal::HearAll},   {0.015, 0.015, Goal::HearAll},    {0.015, -0.015, Goal::HearAll},
        {-0.035, 0.0, Goal::RejectAll},    {0.035, 0.0, Goal::RejectAll},    {0.0, -0.035, Goal::RejectAll},
        {0.0, 0.035, Goal::RejectAll},     {-0.06, -0.06, Goal::RejectAll},  {0.06, 0.06, Goal::RejectAll},
    };
    for (const Case& c : cases) {
        Builder b(200);
        KeyShape k;
        k.ms = 50;
        k.dBFS = -15;
        k.rowOffset = c.row;
        k.colOffset = c.col;
        EveryKey(b, k);
        char name[80];
        std::snprintf(name, sizeof name, "offset row %+.1f %%, column %+.1f %%", 100 * c.row, 100 * c.col);
        Row(name, c.goal, b);
    }
}

TEST(DTMFBattery, Twist) {
    struct Case {
        double twist;  // dB, the column tone below the row tone
        Goal goal;
        const char* name;
    };
    const Case cases[] = {{8, Goal::HearAll, "twist: column 8 dB weaker"},
                          {10, Goal::RejectAll, "twist: column 10 dB weaker"},
                          {-4, Goal::HearAll, "twist: row 4 dB weaker"},
                          {-6, Goal::RejectAll, "twist: row 6 dB weaker"}};
    for (const Case& c : cases) {
        Builder b(300);
        KeyShape k;
        k.ms = 50;
        k.dBFS = c.twist > 0 ? -12 : -18;
        k.twistDb = c.twist;
        EveryKey(b, k);
        Row(c.name, c.goal, b);
    }
}

// Key 0 (941 + 1,336 Hz) at the edge of the twist: its column tone 8 dB weaker, 40 ms pulses at random
// places on the block grid. The row tone's leakage beside the weak column tone brings 1,209 Hz close
// to it in some blocks.
TEST(DTMFBattery, KeyZeroAtTheEdgeOfTwist) {
    for (double dBFS : {-10.0, -22.0}) {
        Builder b(350 + static_cast<unsigned>(-dBFS));
        for (int i = 0; i < 50; ++i) {
            b.RandomGap(60, 120);
            KeyShape k;
            k.ms = 40;
            k.dBFS = dBFS;
            k.twistDb = 8;
            b.Key('0', k);
        }
        b.Silence(100);
        Row("key 0, column 8 dB weaker, 40 ms, " + std::to_string(static_cast<int>(dBFS)) + " dBFS", Goal::HearAll, b);
    }
}

// A third tone beside a key, at a random frequency from 300 to 3,400 Hz at least 80 Hz (a filter's
// width) from the key's own tones: 3 dB below each key tone no key is there (the pair carries 80 %
// of the energy); 16 dB below it does not disturb the key.
TEST(DTMFBattery, ThirdTone) {
    struct Case {
        double dB;
        Goal goal;
    };
    for (const Case& c : {Case{3, Goal::RejectAll}, Case{6, Goal::Measure}, Case{16, Goal::HearAll}}) {
        Builder b(900 + static_cast<unsigned>(c.dB));
        std::uniform_real_distribution<double> hz(300.0, 3400.0);
        for (int i = 0; i < 64; ++i) {
            b.RandomGap(60, 120);
            const int key = i % 16;
            KeyShape k;
            k.ms = 60;
            k.dBFS = -12;
            k.thirdDb = c.dB;
            do {
                k.thirdHz = hz(b.Rng());
            } while (std::fabs(k.thirdHz - kRows[key / 4]) < 80 || std::fabs(k.thirdHz - kCols[key % 4]) < 80);
            b.Key(kKeys[key], k);
        }
        b.Silence(100);
        Row("third tone " + std::to_string(static_cast<int>(c.dB)) + " dB below each key tone, 60 ms", c.goal, b);
    }
}

TEST(DTMFBattery, LevelsAndNoise) {
    {
        Builder b(400);
        Keys(b, 16 * 6, [](int i) {
            KeyShape k;
            k.dBFS = -7.0 - 9.0 * (i % 6);  // -7 to -52 dBFS per tone
            return k;
        });
        Row("levels -7 to -52 dBFS per tone, 40 ms", Goal::HearAll, b);
    }
    struct Case {
        double snr;
        Goal goal;
    };
    for (const Case& c :
         {Case{20, Goal::HearAll}, Case{12, Goal::HearAll}, Case{8, Goal::Measure}, Case{6, Goal::Measure}}) {
        Builder b(500 + static_cast<unsigned>(c.snr));
        Keys(b, 100, [](int) {
            KeyShape k;
            k.ms = 40;
            k.dBFS = -20;
            return k;
        });
        // The key's power is two tones of amplitude a: a^2; the noise's RMS below it by the SNR.
        b.Noise(-20.0 - c.snr);
        Row("40 ms keys, white noise, SNR " + std::to_string(static_cast<int>(c.snr)) + " dB", c.goal, b);
    }
    {
        Builder b(600);
        Keys(b, 100, [](int) {
            KeyShape k;
            k.ms = 40;
            k.dBFS = -20;
            return k;
        });
        std::vector<float> dial(b.Samples().size(), 0.0f);
        AddSine(dial, 0, dial.size(), 350, Amplitude(-30), 0.0);
        AddSine(dial, 0, dial.size(), 440, Amplitude(-30), 1.0);
        b.Add(dial);
        Row("40 ms keys at -20 dBFS over dial tone at -30 dBFS", Goal::HearAll, b);
    }
}

TEST(DTMFBattery, Gaps) {
    struct Case {
        bool same;
        double gapMs;
        Goal goal;
    };
    const Case cases[] = {{false, 5, Goal::HearAll},  {false, 10, Goal::HearAll}, {false, 20, Goal::HearAll},
                          {true, 20, Goal::HearAll},  {true, 30, Goal::HearAll}};
    for (const Case& c : cases) {
        Builder b(700 + static_cast<unsigned>(c.gapMs));
        for (int i = 0; i < 25; ++i) {
            b.RandomGap(80, 120);
            KeyShape k;
            k.ms = 50;
            k.dBFS = -15;
            b.Key('5', k);
            b.Silence(c.gapMs);
            b.Key(c.same ? '5' : '9', k);
        }
        b.Silence(100);
        char name[80];
        std::snprintf(name, sizeof name, "\"%s\" after a %d ms gap", c.same ? "55" : "59", static_cast<int>(c.gapMs));
        Row(name, c.goal, b);
    }
}

// No key in music-like signals, speech and dial tone: ours reports none (or, where the signal holds
// note pairs within a key's tolerance, `silent` false, no more than the reference), nor more than the
// reference.
void TalkOff(const std::string& name, const std::vector<float>& x, bool silent = true) {
    const std::vector<int16_t> pcm = Pcm(x);
    const std::string ours = Ours(pcm);
    const std::string ref = HaveReference() ? Reference(pcm) : "";
    std::printf("battery | false keys, %s, %.1f min | %zu | %s | 0\n", name.c_str(), x.size() / 8000.0 / 60.0,
                ours.size(), HaveReference() ? std::to_string(ref.size()).c_str() : "-");
    if (silent || !HaveReference()) {
        EXPECT_EQ(ours, "") << name;
    }
    if (HaveReference()) {
        EXPECT_LE(ours.size(), ref.size()) << name;
    }
}

TEST(DTMFBattery, TalkOffMusic) {
    const double seconds = 180.0 * kTalkOffScale;
    TalkOff("three harmonic voices", MakeMusic(Music::HarmonicVoices, seconds, 1));
    TalkOff("two partials", MakeMusic(Music::TwoPartials, seconds, 2));
    TalkOff("pure notes", MakeMusic(Music::PureNotes, seconds, 3));
    std::vector<float> dial;
    AddSine(dial, 0, static_cast<size_t>(30.0 * kTalkOffScale * kRate), 350, Amplitude(-10), 0.0);
    AddSine(dial, 0, dial.size(), 440, Amplitude(-10), 1.0);
    TalkOff("dial tone at -10 dBFS", dial);
}

// Chords and jingles over the whole DTMF band (see MakePiece): pure, near-pure and harmonic notes,
// steady and with vibrato. Pure and near-pure notes now and then sound two notes within a key's
// tolerance (A#5 + E6 is 0.9 % and 1.3 % from key 0), in a chord beside a third one up to 8 dB weaker,
// in a jingle as a melody note over the accompaniment: there ours may hear fewer keys than the
// reference, never more.
TEST(DTMFBattery, TalkOffChordsAndJingles) {
    // Five minutes of each: false keys in chords come a few in a minute, and the count is compared.
    const double seconds = 300.0 * kTalkOffScale;
    struct Case {
        Piece piece;
        Timbre timbre;
        bool vibrato;
        bool silent;
        const char* name;
    };
    const Case cases[] = {
        {Piece::Chords, Timbre::Pure, false, false, "chords of pure notes"},
        {Piece::Chords, Timbre::Pure, true, false, "chords of pure notes with vibrato"},
        {Piece::Chords, Timbre::NearPure, false, false, "chords of near-pure notes"},
        {Piece::Chords, Timbre::NearPure, true, false, "chords of near-pure notes with vibrato"},
        {Piece::Chords, Timbre::Harmonic, false, true, "chords of harmonic notes"},
        {Piece::Chords, Timbre::Harmonic, true, true, "chords of harmonic notes with vibrato"},
        {Piece::Jingle, Timbre::Pure, false, false, "jingle of pure notes"},
        {Piece::Jingle, Timbre::Pure, true, false, "jingle of pure notes with vibrato"},
        {Piece::Jingle, Timbre::NearPure, false, false, "jingle of near-pure notes"},
        {Piece::Jingle, Timbre::NearPure, true, false, "jingle of near-pure notes with vibrato"},
        {Piece::Jingle, Timbre::Harmonic, false, true, "jingle of harmonic notes"},
        {Piece::Jingle, Timbre::Harmonic, true, true, "jingle of harmonic notes with vibrato"},
    };
    unsigned seed = 10;
    for (const Case& c : cases) TalkOff(c.name, MakePiece(c.piece, c.timbre, c.vibrato, seconds, seed++), c.silent);
}

TEST(DTMFBattery, TalkOffSpeech) {
    // English in two voices, then German, French, Spanish, Italian, Russian and Mandarin.
    const int voices = kTalkOffScale < 1.0 ? 4 : kSpeechVoices;
    const std::vector<float> speech = MakeSpeech(voices);
    ASSERT_GT(speech.size(), 8000u * 5) << "espeak-ng made no speech";
    TalkOff("speech in " + std::to_string(voices) + " voices, " + std::to_string(voices - 1) + " languages", speech);
}

}  // namespace
