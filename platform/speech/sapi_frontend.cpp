// Sample-rate conversion for speech and the recogniser's front end (see sapi_frontend.h).
#include "platform/speech/sapi_frontend.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sapi {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kModelRate = 16000;
constexpr double kPassBand = 0.92;     // of the lower of the two Nyquist frequencies
constexpr double kZeroCrossings = 29;  // of the sinc, each side
constexpr double kKaiserBeta = 8.0;    // about 80 dB of stop-band rejection
constexpr int kMaxPhases = 1024;
// The noise floor: triangular noise of this RMS in steps of 16-bit PCM (about -50 dB of full scale).
constexpr double kNoiseRms = 100.0;

// The high band of telephone audio (see the header).
constexpr double kLowHz = 500, kLowQ = 0.7;     // 0.2-1 kHz
constexpr double kMidHz = 1600, kMidQ = 1.0;    // 1-2.5 kHz
constexpr double kHighHz = 3100, kHighQ = 2.6;  // 2.5-3.7 kHz
constexpr double kHissHz = 5500, kHissQ = 0.9;  // the added band, about 4.5-6.5 kHz
constexpr float kGateClosedDb = 0.0f;           // sibilant score at and below which nothing is added
constexpr float kGateOpenDb = 4.0f;             // ... at and above which the gate is fully open
constexpr float kHissAboveHigh = 2.0f;          // 6 dB: the added band's RMS over the H band's, gate open

// Uniform in [-0.5, 0.5) from an xorshift32 state.
double Uniform(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return static_cast<double>(x) / 4294967296.0 - 0.5;
}

double BesselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

}  // namespace

Resampler::Resampler(int fromRate, int toRate)
    : m_from(std::clamp(fromRate, 1000, 192000)), m_to(std::clamp(toRate, 1000, 192000)) {
    if (m_from == m_to) {
        m_passThrough = true;
        return;
    }
    const int g = std::gcd(m_from, m_to);
    m_up = m_to / g;
    m_down = m_from / g;
    m_phases = std::min(m_up, kMaxPhases);
    // The cut-off in cycles per input sample, below both Nyquist frequencies.
    const double cutoff = 0.5 * kPassBand * std::min(1.0, static_cast<double>(m_to) / m_from);
    m_halfTaps = static_cast<int>(std::ceil(kZeroCrossings / (2.0 * cutoff)));
    const int taps = 2 * m_halfTaps;
    m_kernel.assign(static_cast<size_t>(m_phases) * taps, 0.0f);
    const double i0beta = BesselI0(kKaiserBeta);
    std::vector<double> row(taps);
    for (int ph = 0; ph < m_phases; ++ph) {
        const double frac = static_cast<double>(ph) / m_phases;
        double sum = 0.0;
        for (int j = 0; j < taps; ++j) {
            // Tap j weighs input sample m_center - m_halfTaps + 1 + j, this far from the output's time.
            const double d = (j - m_halfTaps + 1) - frac;
            const double x = 2.0 * cutoff * d;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double r = d / (m_halfTaps + 1);
            const double window = std::fabs(r) >= 1.0 ? 0.0 : BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0beta;
            row[j] = sinc * window;
            sum += row[j];
        }
        // Unity gain at every phase, so that no phase adds a ripple of its own.
        for (int j = 0; j < taps; ++j) m_kernel[static_cast<size_t>(ph) * taps + j] = static_cast<float>(row[j] / sum);
    }
    // Silence before the first sample, so that the first output has every tap it needs.
    m_history.assign(static_cast<size_t>(m_halfTaps), 0.0f);
    m_base = -m_halfTaps;
}

void Resampler::Push(const int16_t* samples, size_t count, std::vector<float>* out) {
    if (m_passThrough) {
        out->insert(out->end(), samples, samples + count);
        return;
    }
    m_history.insert(m_history.end(), samples, samples + count);
    const int taps = 2 * m_halfTaps;
    const long long end = m_base + static_cast<long long>(m_history.size());
    // An output needs the input up to m_center + m_halfTaps.
    while (m_center + m_halfTaps < end) {
        const float* h = &m_kernel[static_cast<size_t>(m_phase * m_phases / m_up) * taps];
        const float* x = &m_history[static_cast<size_t>(m_center - m_halfTaps + 1 - m_base)];
        float acc = 0.0f;
        for (int j = 0; j < taps; ++j) acc += h[j] * x[j];
        out->push_back(acc);
        m_phase += m_down;
        m_center += m_phase / m_up;
        m_phase %= m_up;
    }
    // Keep what the next output's first tap still needs.
    const long long keep = std::min(m_center - m_halfTaps + 1, end);
    if (keep > m_base) {
        m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(keep - m_base));
        m_base = keep;
    }
}

FrameShaper::BandPass::BandPass(double centreHz, double q, double rate) {
    const double w0 = 2 * kPi * centreHz / rate, alpha = std::sin(w0) / (2 * q), a0 = 1 + alpha;
    b0 = static_cast<float>(alpha / a0);
    a1 = static_cast<float>(-2 * std::cos(w0) / a0);
    a2 = static_cast<float>((1 - alpha) / a0);
}

FrameShaper::FrameShaper(bool extend, bool noise)
    : m_extend(extend),
      m_noise(noise),
      m_low(kLowHz, kLowQ, kModelRate),
      m_mid(kMidHz, kMidQ, kModelRate),
      m_high(kHighHz, kHighQ, kModelRate),
      m_hiss(kHissHz, kHissQ, kModelRate) {
    // The hiss filter's power gain for white noise of unit power: the energy of its impulse response.
    BandPass probe = m_hiss;
    double energy = 0;
    for (int i = 0; i < 4096; ++i) {
        const double h = probe.Run(i == 0 ? 1.0f : 0.0f);
        energy += h * h;
    }
    m_hissScale = static_cast<float>(1.0 / std::sqrt(energy * (1.0 / 12.0)));  // uniform noise: power 1/12
    Restart();
}

void FrameShaper::Restart() {
    m_noiseState = 0x9E3779B9u;
    m_hissNoise = 0x2545F491u;
    m_gain = 0;
    for (BandPass* b : {&m_low, &m_mid, &m_high, &m_hiss}) b->Clear();
}

int16_t FrameShaper::Noisy(float sample) {
    // Two uniform values make triangular noise of RMS 1/sqrt(6) of its step.
    static const double kStep = kNoiseRms * std::sqrt(6.0);
    const double v = sample + (Uniform(&m_noiseState) + Uniform(&m_noiseState)) * kStep;
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

void FrameShaper::ExtendFrame(float* frame) {
    float low = 0, mid = 0, high = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) {
        const float l = m_low.Run(frame[i]), m = m_mid.Run(frame[i]), h = m_high.Run(frame[i]);
        low += l * l;
        mid += m * m;
        high += h * h;
    }
    // Levels in dB of the mean power (+1 keeps a silent frame finite).
    auto level = [](float energy) { return 10.0f * std::log10(energy / kFrameSamples + 1.0f); };
    const float score = (level(high) - level(mid)) + (level(high) - level(low));
    const float gate = std::clamp((score - kGateClosedDb) / (kGateOpenDb - kGateClosedDb), 0.0f, 1.0f);
    const float gain = gate * kHissAboveHigh * std::sqrt(high / kFrameSamples) * m_hissScale;
    const float from = m_gain, step = (gain - from) / kFrameSamples;
    for (size_t i = 0; i < kFrameSamples; ++i) {
        const float hiss = m_hiss.Run(static_cast<float>(Uniform(&m_hissNoise)));
        frame[i] += (from + step * static_cast<float>(i + 1)) * hiss;
    }
    m_gain = gain;
}

void FrameShaper::Frame(float* frame, int16_t* out) {
    if (m_extend) ExtendFrame(frame);
    for (size_t i = 0; i < kFrameSamples; ++i)
        out[i] = m_noise ? Noisy(frame[i])
                         : static_cast<int16_t>(std::lround(std::clamp(static_cast<double>(frame[i]), -32768.0, 32767.0)));
}

RecoFrontEnd::RecoFrontEnd(int inputRate)
    : m_resampler(std::clamp(inputRate, 4000, 96000), kModelRate), m_shaper(inputRate == 8000) {}

void RecoFrontEnd::Push(const int16_t* samples, size_t count, std::vector<int16_t>* frames) {
    m_resampled.clear();
    m_resampler.Push(samples, count, &m_resampled);
    for (float s : m_resampled) {
        m_frame.push_back(s);
        if (m_frame.size() < kFrameSamples) continue;
        const size_t at = frames->size();
        frames->resize(at + kFrameSamples);
        m_shaper.Frame(m_frame.data(), frames->data() + at);
        m_frame.clear();
    }
}

// ---- TonalMeter (see the header)

TonalMeter::TonalMeter()
    : m_samples(kWindow, 0.0f),
      m_window(kWindow),
      m_re(kWindow),
      m_im(kWindow),
      m_power(kWindow / 2 + 1),
      m_taken(kWindow / 2 + 1),
      m_amplitudes(kStillLag + 1, std::vector<double>(kWindow / 2 + 1)) {
    for (size_t i = 0; i < kWindow; ++i) m_window[i] = 0.5 - 0.5 * std::cos(2 * kPi * (static_cast<double>(i) + 0.5) / kWindow);
}

void TonalMeter::Restart() {
    std::fill(m_samples.begin(), m_samples.end(), 0.0f);
    m_spectra = 0;
    m_looks.clear();
}

void TonalMeter::Frame(const float* frame) {
    std::copy(m_samples.begin() + kFrameSamples, m_samples.end(), m_samples.begin());
    std::copy(frame, frame + kFrameSamples, m_samples.end() - kFrameSamples);
    double power = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) power += static_cast<double>(frame[i]) * frame[i];
    power /= kFrameSamples;
    const double db = power < 1e-12 ? -120.0 : 10.0 * std::log10(power / (32768.0 * 32768.0));
    Spectrum();
    // The ring of the last kStillLag + 1 spectra: this frame's goes where the oldest was.
    const size_t slots = m_amplitudes.size();
    std::vector<double>& now = m_amplitudes[m_spectra % slots];
    for (size_t k = 0; k < now.size(); ++k) now[k] = std::sqrt(m_power[k]);
    ++m_spectra;
    double stillness = 0;
    if (m_spectra >= slots) {
        const std::vector<double>& before = m_amplitudes[m_spectra % slots];
        double dot = 0, a = 0, b = 0;
        for (size_t k = 0; k < now.size(); ++k) {
            dot += now[k] * before[k];
            a += now[k] * now[k];
            b += before[k] * before[k];
        }
        stillness = a > 0 && b > 0 ? dot / std::sqrt(a * b) : 0;
    }
    const bool tonal = Share(4) >= kFewLinesShare || (stillness >= kStillness && Share(8) >= kManyLinesShare);
    m_looks.push_back({db, tonal});
}

void TonalMeter::Spectrum() {
    // An iterative radix-2 transform of the windowed samples, in bit-reversed order to begin with.
    const size_t n = kWindow;
    for (size_t i = 0, j = 0; i < n; ++i) {
        m_re[j] = m_samples[i] * m_window[i];
        m_im[j] = 0;
        size_t bit = n >> 1;  // j becomes the reverse of i + 1
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / static_cast<double>(len);
        const double wr = std::cos(angle), wi = std::sin(angle);
        for (size_t at = 0; at < n; at += len) {
            double cr = 1, ci = 0;
            for (size_t k = 0; k < len / 2; ++k) {
                const size_t a = at + k, b = a + len / 2;
                const double tr = m_re[b] * cr - m_im[b] * ci, ti = m_re[b] * ci + m_im[b] * cr;
                m_re[b] = m_re[a] - tr;
                m_im[b] = m_im[a] - ti;
                m_re[a] += tr;
                m_im[a] += ti;
                const double next = cr * wr - ci * wi;
                ci = cr * wi + ci * wr;
                cr = next;
            }
        }
    }
    for (size_t k = 0; k < m_power.size(); ++k) m_power[k] = m_re[k] * m_re[k] + m_im[k] * m_im[k];
    m_peaks.clear();
    for (size_t k = 1; k + 1 < m_power.size(); ++k)
        if (m_power[k] > m_power[k - 1] && m_power[k] >= m_power[k + 1]) m_peaks.push_back({m_power[k], k});
    std::sort(m_peaks.begin(), m_peaks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

double TonalMeter::Share(int count) {
    double total = 0;
    for (double p : m_power) total += p;
    if (total <= 0) return 0;
    // Each line takes its main lobe; a bin already taken by a stronger line is not counted twice.
    std::fill(m_taken.begin(), m_taken.end(), 0);
    double inLines = 0;
    int found = 0;
    for (const auto& [power, k] : m_peaks) {
        if (found == count) break;
        if (m_taken[k]) continue;
        ++found;
        for (size_t b = k >= 2 ? k - 2 : 0; b <= std::min(k + 2, m_power.size() - 1); ++b) {
            if (m_taken[b]) continue;
            m_taken[b] = 1;
            inLines += m_power[b];
        }
    }
    return inLines / total;
}

double TonalMeter::TonalPart() const {
    double peak = -120;
    for (const Look& l : m_looks) peak = std::max(peak, l.db);
    int loud = 0, tonal = 0;
    for (const Look& l : m_looks) {
        if (l.db < peak - kLoudBelowPeakDb) continue;
        ++loud;
        tonal += l.tonal;
    }
    return loud ? static_cast<double>(tonal) / loud : 0.0;
}

// ---- SpeechSegmenter (see the header)

namespace {
constexpr double kStartDb = -42;          // the least start level
constexpr double kStartOverFloorDb = 12;  // ... and its height over the floor
constexpr double kEndBelowStartDb = 3;    // the end level under the start level
constexpr int kStartFrames = 3;           // loud frames in a row that start a sound
constexpr int kEndFrames = 50;            // quiet frames in a row that end it (500 ms)
constexpr int kMaxFrames = 1000;          // 10 s: the longest utterance
constexpr long long kOnsetWindow = 160;  // 10 ms: the window whose level places a sound's first sample
constexpr double kOnsetBelowStartDb = 6;  // ... and the level it reaches, under the start level
constexpr long long kLookBack = 3200;     // 200 ms: how far before the first loud frame its first sample is looked for
constexpr long long kPreroll = 160 * SpeechSegmenter::kPrerollFrames;  // 250 ms of what came before
constexpr size_t kFloorFrames = 150;      // 1.5 s of frame levels give the floor
constexpr double kSilentDb = -70;         // below: no signal
constexpr int kNoSignalFrames = 100;      // 1 s
constexpr double kNoisyDb = -45, kNoiseGoneDb = -50;
constexpr float kClipLevel = 32000.0f;
constexpr int kClippedSamples = 16;
constexpr double kQuietDb = -30;
constexpr int kFaintFrames = 10;          // 100 ms of a sound under the start level
}  // namespace

SpeechSegmenter::SpeechSegmenter() : m_history(static_cast<size_t>(kHistory), 0.0f), m_levels(kFloorFrames, -120.0) {}

double SpeechSegmenter::LevelDb(const float* frame) {
    double power = 0;
    for (size_t i = 0; i < kFrameSamples; ++i) power += static_cast<double>(frame[i]) * frame[i];
    power /= kFrameSamples;
    return power < 1e-12 ? -120.0 : 10.0 * std::log10(power / (32768.0 * 32768.0));
}

void SpeechSegmenter::Tell(Interference what, std::vector<Segment>* out) {
    Segment s{Segment::kInterference};
    s.interference = what;
    out->push_back(s);
}

void SpeechSegmenter::Push(const float* samples, size_t count, std::vector<Segment>* out) {
    m_frames.clear();
    for (size_t i = 0; i < count; ++i) {
        At(m_pos) = samples[i];
        ++m_pos;
        if (m_inUtterance) {
            if (m_pos - m_uttAt >= static_cast<long long>(m_uttFrames + 1) * static_cast<long long>(kFrameSamples))
                UtteranceFrame(out);
        } else if (m_pos - m_gridAt >= static_cast<long long>(kFrameSamples)) {
            float frame[kFrameSamples];
            for (size_t k = 0; k < kFrameSamples; ++k) frame[k] = At(m_gridAt + static_cast<long long>(k));
            m_gridAt += kFrameSamples;
            GridFrame(frame, out);
        }
    }
}

void SpeechSegmenter::GridFrame(const float* frame, std::vector<Segment>* out) {
    const double db = LevelDb(frame);
    Level(db, out);
    if (db < kSilentDb) {
        if (++m_silentRun >= kNoSignalFrames && !m_toldNoSignal) {
            m_toldNoSignal = true;
            Tell(kNoSignal, out);
        }
    } else {
        m_silentRun = 0;
        m_toldNoSignal = false;
    }
    const double startDb = std::max(kStartDb, m_floorDb + kStartOverFloorDb);
    // A sound well over the floor that stays under the start level.
    if (db >= m_floorDb + kStartOverFloorDb && db < startDb) {
        m_sinceFaint = 0;
        if (++m_faintRun >= kFaintFrames && !m_toldQuiet) {
            m_toldQuiet = true;
            Tell(kTooQuiet, out);
        }
    } else {
        m_faintRun = 0;
        if (++m_sinceFaint >= kNoSignalFrames) m_toldQuiet = false;
    }
    if (db >= startDb) {
        if (m_loudRun++ == 0) m_firstLoud = m_gridAt - static_cast<long long>(kFrameSamples);
        if (m_loudRun >= kStartFrames) {
            m_endDb = startDb - kEndBelowStartDb;
            Begin(out);
        }
    } else {
        m_loudRun = 0;
    }
}

void SpeechSegmenter::Level(double db, std::vector<Segment>* out) {
    m_levels[m_levelAt] = db;
    m_levelAt = (m_levelAt + 1) % kFloorFrames;
    m_floorDb = *std::min_element(m_levels.begin(), m_levels.end());
    if (m_floorDb >= kNoisyDb && !m_toldNoise) {
        m_toldNoise = true;
        Tell(kNoise, out);
    } else if (m_floorDb < kNoiseGoneDb) {
        m_toldNoise = false;
    }
}

void SpeechSegmenter::Begin(std::vector<Segment>* out) {
    // The first sample of the sound: the start of the first window of kOnsetWindow samples whose level
    // reaches kOnsetBelowStartDb under the start level. A single sample at the start level's amplitude
    // would as often be a peak of the line's noise before the word (a noise's peaks stand well over its
    // RMS), and where the sound is placed would follow the noise that happened to come before it. Each
    // window is summed whole (never a running sum), so that the same samples give the same placement
    // wherever the search began; what lies before the search counts as silence.
    const double level = std::pow(10.0, (m_endDb + kEndBelowStartDb - kOnsetBelowStartDb) / 20.0) * 32768.0;
    const double threshold = level * level * static_cast<double>(kOnsetWindow);
    const long long from = std::max({m_firstLoud - kLookBack, m_lastEnd, m_pos - kHistory + kPreroll});
    long long onset = m_firstLoud;
    for (long long at = from; at < m_pos; ++at) {
        double energy = 0;
        for (long long k = std::max(from, at + 1 - kOnsetWindow); k <= at; ++k) energy += static_cast<double>(At(k)) * At(k);
        if (energy >= threshold) {
            onset = at + 1 - kOnsetWindow;
            break;
        }
    }
    // Before the stream's first sample lies silence (the history starts as zeros).
    m_uttAt = onset - kPreroll;
    m_onset = onset;
    m_uttFloorDb = 0;
    m_soundFrames = 0;
    m_inUtterance = true;
    m_quietRun = m_uttFrames = m_loudFrames = m_clipped = 0;
    m_peakDb = -120;
    m_toldLoud = false;
    m_loudRun = 0;
    m_silentRun = 0;
    out->push_back(Segment{Segment::kStart});
    while (m_inUtterance && m_pos - m_uttAt >= static_cast<long long>(m_uttFrames + 1) * static_cast<long long>(kFrameSamples))
        UtteranceFrame(out);
}

void SpeechSegmenter::UtteranceFrame(std::vector<Segment>* out) {
    const long long first = m_uttAt + static_cast<long long>(m_uttFrames) * static_cast<long long>(kFrameSamples);
    const size_t index = m_frames.size() / kFrameSamples;
    m_frames.resize(m_frames.size() + kFrameSamples);
    float* frame = &m_frames[index * kFrameSamples];
    for (size_t k = 0; k < kFrameSamples; ++k) {
        // Samples before the stream began are silence.
        frame[k] = first + static_cast<long long>(k) < 0 ? 0.0f : At(first + static_cast<long long>(k));
        if (std::fabs(frame[k]) >= kClipLevel) ++m_clipped;
    }
    ++m_uttFrames;
    Segment s{Segment::kFrame};
    s.frame = index;
    out->push_back(s);
    if (m_clipped >= kClippedSamples && !m_toldLoud) {
        m_toldLoud = true;
        Tell(kTooLoud, out);
    }
    const double db = LevelDb(frame);
    // Frames from the utterance's own start on feed the floor (its preroll was seen on the grid already).
    if (first >= m_gridAt) Level(db, out);
    m_peakDb = std::max(m_peakDb, db);
    if (db >= m_endDb + kEndBelowStartDb) ++m_loudFrames;
    // Quiet: under the end level, or, once the sound has gone on for as long as the floor looks back, no
    // higher over its own quietest frame than a start would need (a sound that started over silence and
    // goes on as steady noise ends then). The sound's own frames, not the stream's floor: what came
    // before the sound (a lead-in of noise or none) must not move where a word ends.
    if (first >= m_onset) {
        m_uttFloorDb = std::min(m_uttFloorDb, db);
        ++m_soundFrames;
    }
    double endDb = m_endDb;
    if (m_soundFrames >= static_cast<int>(kFloorFrames))
        endDb = std::max(endDb, m_uttFloorDb + kStartOverFloorDb - kEndBelowStartDb);
    m_quietRun = db < endDb ? m_quietRun + 1 : 0;
    if (m_quietRun >= kEndFrames || m_uttFrames >= kMaxFrames) End(out);
}

void SpeechSegmenter::End(std::vector<Segment>* out) {
    if (!m_inUtterance) return;
    m_inUtterance = false;
    if (m_peakDb < kQuietDb) Tell(kTooQuiet, out);
    Segment s{Segment::kEnd};
    s.loudFrames = m_loudFrames;
    s.quietFrames = m_quietRun;
    out->push_back(s);
    m_lastEnd = m_gridAt = m_uttAt + static_cast<long long>(m_uttFrames) * static_cast<long long>(kFrameSamples);
}

void SpeechSegmenter::Finish(std::vector<Segment>* out) {
    m_frames.clear();
    End(out);
}

}  // namespace sapi
