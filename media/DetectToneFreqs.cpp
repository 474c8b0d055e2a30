/*
 * Turns the pump's sample blocks into decibel spectra and into reports of silences and tones.
 * OnSamples judges a block quiet or loud, gathers loud audio for the running spectrum and hands
 * the block to the segment tracker. Both paths window a copy, transform it and convert the bins to
 * levels; the running one publishes to the shared store, while a segment gets its own transform
 * and a peak search. Call Init first and SetAnalysisParams after it, because Init puts the
 * threshold and the silence length back to defaults.
 */
#include "media/DetectToneFreqs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/dsp/fft.h"

namespace Vesmor {
namespace Orvanel {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kTiny = 1e-30;        // amplitudes below this are -600 dB
constexpr INT kQuietFlushBlocks = 3;   // quiet blocks that end a partial spectrum buffer
constexpr INT kMinPeakDistance = 6;    // bins between two reported peaks
}  // namespace

// The floor of 128 applies even when x is smaller, so a caller with fewer samples has to pad: 1000
// gives 512, but 100 gives 128.
INT PowerOfTwoBelow(INT x) {
    INT p = 128;
    while (p < 16384 && p * 2 <= x) p *= 2;
    return p;
}

CFFT::CFFT() = default;
CFFT::~CFFT() = default;

bool CFFT::Init(INT size, FLOAT sampleRate) {
    m_fft.reset(new platform_dsp::RealFFT(size));
    if (!m_fft->IsValid()) {
        m_fft.reset();
        m_size = 0;
        return false;
    }
    m_size = size;
    m_rate = sampleRate;
    return true;
}

void CFFT::MagnitudeDB(const float* samples, float* out) {
    const INT n = m_size;
    float* in = m_fft->Input();
    std::memcpy(in, samples, sizeof(float) * static_cast<size_t>(n));
    m_fft->Execute();
    const float* X = m_fft->Output();
    const double scale = 1.0 / n;
    auto db = [](double a) { return a < kTiny ? -600.0f : static_cast<float>(20.0 * std::log10(a)); };
    out[0] = db(X[0] * scale);
    // A real tone splits evenly between bin k and its mirror n - k, so the inner bins are doubled;
    // bins 0 and n/2 have no mirror and are not.
    for (INT k = 1; k < n / 2; ++k) out[k] = db(2.0 * std::hypot(X[2 * k], X[2 * k + 1]) * scale);
    out[n / 2] = db(X[n] * scale);
}

double CFFT::Interpolate(const float* s, FLOAT frequency) const {
    return InterpolateLevel(s, m_size, m_rate, frequency);
}

double InterpolateLevel(const float* s, INT size, FLOAT rate, FLOAT frequency) {
    const FLOAT p = frequency / (rate / static_cast<FLOAT>(size));
    const INT i = static_cast<INT>(p);
    const INT half = size / 2;
    if (i < 0) return s[0];
    if (i > half) return s[half];
    // The cubic reads bins i - 1 to i + 2, so the last i it can serve is half - 2.
    if (i < 2 || i >= half - 1) return s[i];
    auto d = [&](INT j) { return static_cast<double>(p) - j; };
    // On a whole-numbered position the other three terms vanish and the bin comes back unchanged:
    // 1000 Hz at rate 8000 and size 256 is p = 32, where s[32] is weighted 1 * -1 * -2 / 2 = 1.
    return s[i + 2] * d(i - 1) * d(i) * d(i + 1) / 6.0 + s[i] * d(i - 1) * d(i + 1) * d(i + 2) / 2.0 -
           s[i - 1] * d(i) * d(i + 1) * d(i + 2) / 6.0 - s[i + 1] * d(i - 1) * d(i) * d(i + 2) / 2.0;
}

void SpectrumStore::Publish(const std::vector<float>& levels, INT size, FLOAT rate) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_levels = levels;
    m_size = size;
    m_rate = rate;
}

void SpectrumStore::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_levels.clear();
    m_size = 0;
}

std::vector<float> SpectrumStore::Copy() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_levels;
}

double SpectrumStore::LevelAt(FLOAT frequency) const {
    std::vector<float> copy;
    INT size;
    FLOAT rate;
    {
        // The lock covers the copy alone, so interpolating does not hold up the recording thread.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_levels.empty() || m_size < 2) return -1.0;
        copy = m_levels;
        size = m_size;
        rate = m_rate;
    }
    // The negated comparison refuses NaN as well as negative frequencies.
    if (!(frequency >= 0.0f) || frequency > rate / 2.0f) return -1.0;
    return InterpolateLevel(copy.data(), size, rate, frequency);
}

// Samples are weighted in mirrored pairs from the ends inwards, which reaches all of them for an
// even n. With n = 8 the triangle gives 0, 0.25, 0.5, 0.75 and then the same backwards. No gain
// correction follows, so a Hanning window lowers a tone by about 6 dB.
void ApplyWindow(float* x, INT n, INT type) {
    if (type < WINDOW_RECTANGLE || type > WINDOW_HANNING) return;
    for (INT i = 0; i < n / 2; ++i) {
        const double a = 2.0 * kPi * i / n;
        double w = 1.0;
        switch (type) {
        case WINDOW_HAMMING: w = 0.54 - 0.46 * std::cos(a); break;
        case WINDOW_BLACKMAN: w = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a); break;
        case WINDOW_TRIANGLE: w = 2.0 * i / n; break;
        case WINDOW_HANNING: w = 0.5 - 0.5 * std::cos(a); break;
        default: break;
        }
        x[i] = static_cast<float>(x[i] * w);
        x[n - 1 - i] = static_cast<float>(x[n - 1 - i] * w);
    }
}

CDetectToneFreqs::CDetectToneFreqs() { Reset(); }
CDetectToneFreqs::~CDetectToneFreqs() = default;

void CDetectToneFreqs::Reset() {
    m_threshold = -25.0f;
    // This field also carries the state: -2 before the first silence, -1 while sound after a
    // silence is collected, 0 or more for the start sample of a silence in progress. Starting at
    // -2 keeps sound before the first silence out of the segments.
    m_silenceStart = -2;
    m_quietCount = 0;
    m_position = 0;
    m_segmentFill = 0;
    m_run = 0;
    m_soundStart = 0;
    m_minSilenceBlocks = 8;
}

HRESULT CDetectToneFreqs::Init(INT fftSize, INT segmentLimitMs) {
    if (!m_sample) return E_FAIL;
    Reset();
    const INT rate = GetSampleRate();
    m_minSilenceBlocks = rate / 1000;
    HRESULT result = S_OK;
    if (segmentLimitMs >= 1) {
        const double samples = static_cast<double>(rate) * segmentLimitMs * 0.001;
        const INT capacity = PowerOfTwoBelow(samples > INT_MAX ? INT_MAX : static_cast<INT>(samples));
        if (capacity > m_segmentCapacity) {
            try {
                m_segment.assign(static_cast<size_t>(capacity), 0.0f);
                m_segmentCapacity = capacity;
            } catch (const std::bad_alloc&) {
                // Capacity 0 stops the collecting, but silences are still tracked and the spectrum
                // set-up below still runs before the error is returned.
                m_segment.clear();
                m_segmentCapacity = 0;
                result = E_OUTOFMEMORY;
            }
        }
        std::fill(m_segment.begin(), m_segment.end(), 0.0f);
        m_segmentation = true;
    } else {
        m_segmentation = false;
    }
    m_store->Clear();
    if (fftSize < 1) {
        m_fft.reset();
        m_levels.clear();
        m_samples.clear();
        m_work.clear();
        return result;
    }
    const INT n = PowerOfTwoBelow(fftSize);
    m_fft.reset(new CFFT);
    if (!m_fft->Init(n, static_cast<FLOAT>(rate))) {
        m_fft.reset();
        return E_OUTOFMEMORY;
    }
    m_levels.assign(static_cast<size_t>(n / 2 + 1), 0.0f);
    m_samples.assign(static_cast<size_t>(n), 0.0f);
    m_work.assign(static_cast<size_t>(n), 0.0f);
    m_sampleFill = 0;
    return result;
}

void CDetectToneFreqs::SetAnalysisParams(INT windowType, FLOAT amplitudeThreshold, INT minSilenceMs) {
    m_windowType = windowType;
    m_threshold = amplitudeThreshold;
    if (m_sample) {
        // The 64-bit product avoids INT overflow. The count matches the requested time for blocks
        // of 100 samples: 1000 ms at 8000 Hz gives 80 blocks.
        const LONGLONG blocks = static_cast<LONGLONG>(GetSampleRate()) * minSilenceMs / 100000;
        m_minSilenceBlocks = static_cast<INT>(std::clamp<LONGLONG>(blocks, 0, INT_MAX / 2));
    }
}

INT CDetectToneFreqs::ToMs(LONGLONG samples) const {
    const double ms = std::trunc(static_cast<double>(samples) / (GetSampleRate() * 0.001));
    return static_cast<INT>(std::clamp(ms, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

void CDetectToneFreqs::OnSamples(const FLOAT* block, INT count, double activity, double) {
    const bool quiet = GetSilenceLevel() > activity;
    if (m_fft) {
        const INT n = m_fft->GetSize();
        // Quiet blocks are not stored, so a gap of one or two is cut out and the loud audio on
        // both sides is joined.
        if (quiet) {
            ++m_quietCount;
            if (m_sampleFill >= 1 && m_quietCount >= kQuietFlushBlocks) {
                // With n = 1024, 257 gathered samples still make a spectrum and 256 are dropped.
                // The fill is zeroed either way, so a long silence flushes once.
                if (m_sampleFill > n / 4) ComputeSpectrum(m_samples.data(), m_sampleFill);
                m_sampleFill = 0;
            }
        } else {
            m_quietCount = 0;
            INT i = 0;
            while (i < count) {
                const INT chunk = std::min(count - i, n - m_sampleFill);
                std::memcpy(m_samples.data() + m_sampleFill, block + i, sizeof(float) * static_cast<size_t>(chunk));
                m_sampleFill += chunk;
                i += chunk;
                if (m_sampleFill == n) {
                    ComputeSpectrum(m_samples.data(), n);
                    m_sampleFill = 0;
                }
            }
        }
    }
    if (m_segmentation) TrackSegments(block, count, activity);
}

void CDetectToneFreqs::ComputeSpectrum(const float* samples, INT n) {
    const INT size = m_fft->GetSize();
    std::fill(m_work.begin(), m_work.end(), 0.0f);
    std::memcpy(m_work.data(), samples, sizeof(float) * static_cast<size_t>(std::min(n, size)));
    ApplyWindow(m_work.data(), size, m_windowType);
    m_fft->MagnitudeDB(m_work.data(), m_levels.data());
    // Published before the callback, with the store's lock already released, so OnSpectrum can
    // call GetFrequencyDB and read this spectrum.
    m_store->Publish(m_levels, size, static_cast<FLOAT>(GetSampleRate()));
    OnSpectrum();
}

double CDetectToneFreqs::GetFrequencyDB(FLOAT frequency) const {
    if (!m_fft) return -1.0;
    return m_store->LevelAt(frequency);
}

// S = minimum silence blocks; the run counts quiet blocks negative and loud blocks positive.
void CDetectToneFreqs::TrackSegments(const FLOAT* block, INT count, double activity) {
    const INT S = m_minSilenceBlocks;
    m_position += count;
    if (GetSilenceLevel() > activity) {
        if (m_run > 0) m_run = 0;
        --m_run;
        if (m_run < -S) {
            if (m_silenceStart < 0) {
                // The position is already the end of this block. With S = 8 and blocks of 100,
                // sound ending at sample 1000 is confirmed as silence on the ninth quiet block, at
                // 1900, and dated 1100.
                m_silenceStart = m_position - static_cast<LONGLONG>(S) * count;
                // Analysed first, so OnFrequency for a sound comes before the OnSilenceStart that
                // follows it.
                if (m_segmentFill > 0) AnalyzeSegment(m_silenceStart - m_segmentFill, m_silenceStart);
                OnSilenceStart(ToMs(m_silenceStart));
            }
            m_run = 0;
        }
        return;
    }
    if (m_run < 0) m_run = 0;
    ++m_run;
    if (m_run > S / 2) {
        if (m_silenceStart >= 0) {
            m_soundStart = m_position - static_cast<LONGLONG>(S / 2) * count;
            OnSilenceEnd(ToMs(m_soundStart), ToMs(m_soundStart - m_silenceStart));
            // From here the collecting below accepts samples, beginning with this same block; the
            // loud blocks that led up to it are not in the segment.
            m_silenceStart = -1;
        }
        m_run = 0;
    }
    if (m_silenceStart == -1 && m_segmentCapacity > 0) {
        // Samples that do not fit are left out. A full buffer is analysed and emptied at once, so
        // one long sound can give several reports.
        const INT take = std::min(count, m_segmentCapacity - m_segmentFill);
        if (take > 0) std::memcpy(m_segment.data() + m_segmentFill, block, sizeof(float) * static_cast<size_t>(take));
        m_segmentFill += std::max(take, 0);
        if (m_segmentFill >= m_segmentCapacity) AnalyzeSegment(m_position - m_segmentFill, m_position);
    }
}

void CDetectToneFreqs::AnalyzeSegment(LONGLONG start, LONGLONG end) {
    // Longer sound is cut and shorter sound padded: 3000 samples use the first 2048, while 100 use
    // 128 with 28 zeros.
    const INT m = PowerOfTwoBelow(m_segmentFill);
    const INT rate = GetSampleRate();
    CFFT fft;
    std::vector<float> work, levels;
    bool ok = false;
    try {
        work.assign(static_cast<size_t>(m), 0.0f);
        levels.assign(static_cast<size_t>(m / 2 + 1), 0.0f);
        ok = fft.Init(m, static_cast<FLOAT>(rate));
    } catch (const std::bad_alloc&) {
    }
    // When the set-up fails the segment goes unreported, but it is still emptied below so that
    // collecting can go on.
    if (ok) {
        std::memcpy(work.data(), m_segment.data(), sizeof(float) * static_cast<size_t>(std::min(m, m_segmentFill)));
        ApplyWindow(work.data(), m, m_windowType);
        fft.MagnitudeDB(work.data(), levels.data());
        INT p1 = 0, p2 = 0;
        FindPeaks(levels.data(), m, p1, p2);
        // Bin 0 can stand for no peak because the scan starts at bin 2.
        if (p1) {
            if (p2 && p1 > p2) std::swap(p1, p2);
            const double binHz = static_cast<double>(rate) / m;
            OnFrequency(p1 * binHz, p2 ? p2 * binHz : -1.0, ToMs(start), ToMs(end - start));
        }
    }
    std::fill(m_segment.begin(), m_segment.begin() + std::min<size_t>(m_segment.size(), static_cast<size_t>(m_segmentFill)),
              0.0f);
    m_segmentFill = 0;
}

// Scan for local maxima above the threshold: rising bins move the candidate, the first falling bin
// registers it. The strongest is p1; p2 is the strongest other one at least 6 bins from p1.
void CDetectToneFreqs::FindPeaks(const float* s, INT m, INT& p1, INT& p2) const {
    p1 = p2 = 0;
    if (m / 2 < 3) return;
    auto registerPeak = [&](INT k) {
        if (p1 && !(s[k] > s[p1])) {
            if (k - p1 < kMinPeakDistance) return;
            if (s[k] > s[p2]) p2 = k;
            return;
        }
        // A stronger peak close to the old one replaces it and leaves p2 alone; one at least 6
        // bins on moves the old peak to p2. Bins arrive in rising order, so k - p1 is not
        // negative.
        if (p1 && k - p1 >= kMinPeakDistance) p2 = p1;
        p1 = k;
    };
    INT c = -1;
    for (INT k = 2; k <= m / 2 - 1; ++k) {
        if (c < 0) {
            if (s[k] > m_threshold) c = k;
        } else if (s[k] > s[c]) {
            c = k;
        } else {
            registerPeak(c);
            // The scan resumes on the falling slope, which may still be above the threshold. With
            // a threshold of -25 and levels -20, -10, -15, -18, -22, the bin at -18 becomes a
            // candidate too, and the minimum distance keeps it from counting as a second tone.
            c = -1;
        }
    }
}

}  // namespace Orvanel
}  // namespace Vesmor
