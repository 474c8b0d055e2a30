// Signals for the DTMF receiver battery, made here: keys with chosen frequency offsets, twist, levels
// and durations; white noise; dial tone; music-like notes; speech from espeak-ng. All at 8,000
// samples per second in floats (full scale 1.0), turned into 16-bit PCM for the receivers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace battery {

constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;
constexpr const char* kKeys = "123A456B789C*0#D";
constexpr double kRows[] = {697, 770, 852, 941};
constexpr double kCols[] = {1209, 1336, 1477, 1633};

inline double Amplitude(double dBFS) { return std::pow(10.0, dBFS / 20.0); }

// Adds a sine of amplitude a from sample `at` on, for n samples, with phase p (radians).
inline void AddSine(std::vector<float>& x, size_t at, size_t n, double hz, double a, double p) {
    if (x.size() < at + n) x.resize(at + n, 0.0f);
    // A rotating phasor, renormalised now and then, instead of a sine per sample.
    const double w = 2.0 * kPi * hz / kRate;
    const double cr = std::cos(w), ci = std::sin(w);
    double re = std::cos(p), im = std::sin(p);
    for (size_t i = 0; i < n; ++i) {
        x[at + i] += static_cast<float>(a * im);
        const double r = re * cr - im * ci;
        im = re * ci + im * cr;
        re = r;
        if ((i & 1023) == 1023) {
            const double g = 1.0 / std::hypot(re, im);
            re *= g;
            im *= g;
        }
    }
}

struct KeyShape {
    double ms = 40.0;        // duration
    double dBFS = -10.0;     // the row tone's level
    double twistDb = 0.0;    // the column tone this much below the row tone (negative: above)
    double rowOffset = 0.0;  // relative frequency offsets
    double colOffset = 0.0;
    double thirdHz = 0.0;   // a third tone beside the key (0: none)
    double thirdDb = 0.0;   // its level below the row tone
};

// A sequence of keys, each followed by a gap, in a signal that grows as they are added.
class Builder {
public:
    explicit Builder(unsigned seed) : m_rng(seed) {}
    void Silence(double ms) { m_x.resize(m_x.size() + Samples(ms), 0.0f); }
    void SilenceSamples(size_t n) { m_x.resize(m_x.size() + n, 0.0f); }
    void Key(char key, const KeyShape& k) {
        const int index = static_cast<int>(std::strchr(kKeys, key) - kKeys);
        const size_t n = Samples(k.ms), at = m_x.size();
        std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
        AddSine(m_x, at, n, kRows[index / 4] * (1.0 + k.rowOffset), Amplitude(k.dBFS), phase(m_rng));
        AddSine(m_x, at, n, kCols[index % 4] * (1.0 + k.colOffset), Amplitude(k.dBFS - k.twistDb), phase(m_rng));
        if (k.thirdHz > 0.0) AddSine(m_x, at, n, k.thirdHz, Amplitude(k.dBFS - k.thirdDb), phase(m_rng));
        m_sent += key;
    }
    // Random gap of lo..hi ms, at any sample: the keys fall anywhere on a receiver's block grid.
    void RandomGap(double loMs, double hiMs) {
        std::uniform_int_distribution<size_t> n(Samples(loMs), Samples(hiMs));
        SilenceSamples(n(m_rng));
    }
    char RandomKey() { return kKeys[std::uniform_int_distribution<int>(0, 15)(m_rng)]; }
    // White Gaussian noise of the given RMS level over the whole signal.
    void Noise(double rmsDbFS) {
        std::normal_distribution<double> g(0.0, Amplitude(rmsDbFS));
        for (float& v : m_x) v += static_cast<float>(g(m_rng));
    }
    void Add(const std::vector<float>& other) {
        if (m_x.size() < other.size()) m_x.resize(other.size(), 0.0f);
        for (size_t i = 0; i < other.size(); ++i) m_x[i] += other[i];
    }
    static size_t Samples(double ms) { return static_cast<size_t>(std::lround(ms * kRate / 1000.0)); }
    std::vector<float>& Samples() { return m_x; }
    const std::string& Sent() const { return m_sent; }
    std::mt19937& Rng() { return m_rng; }

private:
    std::mt19937 m_rng;
    std::vector<float> m_x;
    std::string m_sent;
};

inline std::vector<int16_t> Pcm(const std::vector<float>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = std::fmax(-32768.0, std::fmin(32767.0, std::round(x[i] * 32767.0)));
        out[i] = static_cast<int16_t>(v);
    }
    return out;
}

// Music-like signals of notes on the equal-tempered scale (A = 440 Hz), several voices at once, each
// note with an attack, a decay and, when held, a slight vibrato:
//   HarmonicVoices  three voices, each note with eight harmonics falling by 4.4 dB each
//   TwoPartials     two voices, each note its fundamental and its octave at 0.3 to 0.7 of it
//   PureNotes       two voices of pure notes between 500 and 1,800 Hz
// In the two-voice kinds, pairs of notes that are themselves keys (each fundamental within 3.5 % of a
// row and a column frequency) are left out: with no or weak overtones any receiver may take those for
// keys.
enum class Music { HarmonicVoices, TwoPartials, PureNotes };

inline bool NearKeyTone(double hz, const double (&table)[4]) {
    for (double f : table)
        if (std::fabs(hz / f - 1.0) <= 0.035) return true;
    return false;
}

inline std::vector<float> MakeMusic(Music kind, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    const size_t total = static_cast<size_t>(seconds * kRate);
    std::vector<float> x(total, 0.0f);
    const int voices = kind == Music::HarmonicVoices ? 3 : 2;
    struct Range {
        int lo, hi;  // semitones from A4
    };
    // Bass, middle and top voices (fundamentals).
    const Range harmonicRanges[] = {{-33, -12}, {-21, 0}, {-9, 12}};
    const Range partialRanges[] = {{-12, 12}, {0, 24}};
    const Range pureRanges[] = {{2, 24}, {5, 27}};  // about 500-1,600 and 600-1,800 Hz
    const double lengths[] = {0.125, 0.25, 0.375, 0.5, 0.75};
    std::vector<double> current(static_cast<size_t>(voices), 0.0);
    std::vector<size_t> at(static_cast<size_t>(voices), 0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Each voice walks its range note by note; a pure note that would make a key with what another
    // voice plays at that moment moves a semitone away.
    struct Played {
        size_t start, end;
        double hz;
    };
    std::vector<Played> first;  // the first voice's notes
    for (int v = 0; v < voices; ++v) {
        const Range r = kind == Music::HarmonicVoices ? harmonicRanges[v]
                        : kind == Music::TwoPartials  ? partialRanges[v]
                                                      : pureRanges[v];
        int note = (r.lo + r.hi) / 2;
        while (at[v] < total) {
            note += std::uniform_int_distribution<int>(-4, 4)(rng);
            note = std::max(r.lo, std::min(r.hi, note));
            double hz = 440.0 * std::pow(2.0, note / 12.0);
            const size_t n = std::min(total - at[v], static_cast<size_t>(lengths[rng() % 5] * kRate));
            if (kind != Music::HarmonicVoices && v == 1) {
                // The first voice's notes sounding during this one.
                for (int tries = 0; tries < 6; ++tries) {
                    bool key = false;
                    for (const Played& p : first) {
                        if (p.end <= at[v] || p.start >= at[v] + n) continue;
                        const double other = p.hz;
                        if ((NearKeyTone(hz, kRows) && NearKeyTone(other, kCols)) ||
                            (NearKeyTone(hz, kCols) && NearKeyTone(other, kRows)))
                            key = true;
                    }
                    if (!key) break;
                    hz *= std::pow(2.0, 1.0 / 12.0);
                }
            }
            if (v == 0) first.push_back({at[v], at[v] + n, hz});
            const double level = Amplitude(-12.0 - 8.0 * u(rng));
            const double partial = 0.3 + 0.4 * u(rng);
            const int harmonics = kind == Music::HarmonicVoices ? 8 : kind == Music::TwoPartials ? 2 : 1;
            const bool vibrato = n >= static_cast<size_t>(0.3 * kRate);
            const double vibHz = 5.0 + u(rng), vibDepth = 0.004 + 0.004 * u(rng);
            for (int h = 1; h <= harmonics; ++h) {
                double a = level;
                if (kind == Music::HarmonicVoices) a *= std::pow(0.6, h - 1);
                if (kind == Music::TwoPartials && h == 2) a *= partial;
                const double f = hz * h;
                if (f >= 0.45 * kRate) break;
                double phase = 2.0 * kPi * u(rng);
                for (size_t i = 0; i < n; ++i) {
                    const double t = static_cast<double>(i) / kRate;
                    const double env = std::min(1.0, t / 0.015) * std::exp(-t / 0.6) *
                                       std::min(1.0, static_cast<double>(n - i) / (0.02 * kRate));
                    const double bend = vibrato ? 1.0 + vibDepth * std::sin(2.0 * kPi * vibHz * t) : 1.0;
                    phase += 2.0 * kPi * f * bend / kRate;
                    x[at[v] + i] += static_cast<float>(a * env * std::sin(phase));
                }
            }
            at[v] += n;
        }
    }
    return x;
}

// Chords and jingles of equal-tempered notes (A = 440 Hz) over the whole DTMF band, as music on hold,
// ring-back melodies and synthesised jingles are made of:
//   Chords   three notes at once, each drawn from E5 to A6 (659 to 1,760 Hz), held 0.15 to 0.8 s,
//            levels -12 to -20 dBFS each; a new chord follows each one
//   Jingle   a melody of short notes (80 to 250 ms) from the same range over a held two-note
//            accompaniment an octave below to an octave above middle A
// Each note is pure (its fundamental only), near-pure (a second harmonic 20 dB below it) or harmonic
// (four harmonics falling by 6 dB each), with or without a vibrato of 5 to 7 Hz and 0.3 to 0.8 %.
// Nothing is left out: some chords hold a note pair that lies within a key's tolerance, beside a
// third note.
enum class Timbre { Pure, NearPure, Harmonic };
enum class Piece { Chords, Jingle };

// Adds one note: attack 10 ms, a slow decay, release 20 ms.
inline void AddNote(std::vector<float>& x, size_t at, size_t n, double hz, double level, Timbre timbre, bool vibrato,
                    std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (x.size() < at + n) x.resize(at + n, 0.0f);
    const int harmonics = timbre == Timbre::Pure ? 1 : timbre == Timbre::NearPure ? 2 : 4;
    const double vibHz = 5.0 + 2.0 * u(rng), vibDepth = vibrato ? 0.003 + 0.005 * u(rng) : 0.0;
    const double vibPhase = 2.0 * kPi * u(rng);
    for (int h = 1; h <= harmonics; ++h) {
        const double f = hz * h;
        if (f >= 0.45 * kRate) break;
        const double a = level * (timbre == Timbre::NearPure ? (h == 1 ? 1.0 : 0.1) : std::pow(0.5, h - 1));
        double phase = 2.0 * kPi * u(rng);
        for (size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double env = std::min(1.0, t / 0.010) * std::exp(-t / 1.5) *
                               std::min(1.0, static_cast<double>(n - i) / (0.02 * kRate));
            phase += 2.0 * kPi * f * (1.0 + vibDepth * std::sin(2.0 * kPi * vibHz * t + vibPhase)) / kRate;
            x[at + i] += static_cast<float>(a * env * std::sin(phase));
        }
    }
}

inline double Note(int semitonesFromA4) { return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0); }

inline std::vector<float> MakePiece(Piece piece, Timbre timbre, bool vibrato, double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const size_t total = static_cast<size_t>(seconds * kRate);
    std::vector<float> x(total, 0.0f);
    const int lo = 7, hi = 24;  // E5 to A6
    auto level = [&] { return Amplitude(-12.0 - 8.0 * u(rng)); };
    if (piece == Piece::Chords) {
        for (size_t at = 0; at < total;) {
            const size_t n = std::min(total - at, static_cast<size_t>((0.15 + 0.65 * u(rng)) * kRate));
            int notes[3];
            for (int k = 0; k < 3; ++k) {
                bool again;
                do {
                    notes[k] = std::uniform_int_distribution<int>(lo, hi)(rng);
                    again = false;
                    for (int j = 0; j < k; ++j) again = again || notes[j] == notes[k];
                } while (again);
                AddNote(x, at, n, Note(notes[k]), level(), timbre, vibrato, rng);
            }
            at += n;
        }
        return x;
    }
    // The accompaniment: two notes held for a bar of 1 to 2 s.
    for (size_t at = 0; at < total;) {
        const size_t n = std::min(total - at, static_cast<size_t>((1.0 + u(rng)) * kRate));
        const int root = std::uniform_int_distribution<int>(-12, 5)(rng);
        AddNote(x, at, n, Note(root), level() * 0.7, timbre, vibrato, rng);
        AddNote(x, at, n, Note(root + (u(rng) < 0.5 ? 7 : 4)), level() * 0.7, timbre, vibrato, rng);
        at += n;
    }
    // The melody: steps of a few semitones.
    int note = (lo + hi) / 2;
    for (size_t at = 0; at < total;) {
        const size_t n = std::min(total - at, static_cast<size_t>((0.08 + 0.17 * u(rng)) * kRate));
        note = std::max(lo, std::min(hi, note + std::uniform_int_distribution<int>(-5, 5)(rng)));
        AddNote(x, at, n, Note(note), level(), timbre, vibrato, rng);
        at += n;
    }
    return x;
}

}  // namespace battery
