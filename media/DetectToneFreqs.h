// Frequency analysis of a recording: a listener of the sample pump with two jobs on the same blocks.
// - Running spectrum: loud audio is gathered into buffers of N samples; each full buffer (or, after
//   three quiet blocks, a partial one of more than N/4 samples, padded with zeros) becomes an
//   amplitude spectrum in dB (full-scale sine on a bin = 0 dB), announced by OnSpectrum and read at
//   any frequency by GetFrequencyDB (four-point Lagrange interpolation between bins).
// - Segmentation: quiet and loud pump blocks are counted; S quiet blocks in a row start a silence
//   (back-dated by S blocks), S/2 loud ones end it (back-dated by S/2); each sound segment after a
//   silence is collected and, when the next silence starts or the buffer is full, its one or two
//   strongest spectral peaks above the amplitude threshold are reported with its start and duration.
//
//   quiet x S+1      -> OnSilenceStart (start ms); a collected segment is analysed first
//   loud  x S/2+1    -> OnSilenceEnd (end ms, duration ms); collecting begins
//   segment analysed -> OnFrequency (f1, f2 or -1, start ms, duration ms), the lower frequency first
//
// Threads: Init and SetAnalysisParams before samples flow; samples and the reports on the recording
// thread. GetFrequencyDB and GetSpectrum may be called from any thread: they read a copy taken under
// the analyser's own lock, which is held only to copy.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "media/Sample.h"
#include "platform/win32/win32_pool.h"

namespace platform_dsp {
class RealFFT;
}

enum FFT_WINDOW_TYPE {
    WINDOW_RECTANGLE = 0,
    WINDOW_HAMMING = 1,
    WINDOW_BLACKMAN = 2,
    WINDOW_TRIANGLE = 3,
    WINDOW_HANNING = 4,
    NO_WINDOW = 5
};

namespace Vesmor {
namespace Orvanel {

// The largest power of two not above x, at least 128 and at most 16,384.
INT PowerOfTwoBelow(INT x);

// An N-point amplitude spectrum of real samples.
class CFFT {
public:
    CFFT();
    ~CFFT();
    // False when the transform could not be set up.
    bool Init(INT size, FLOAT sampleRate);
    INT GetSize() const { return m_size; }
    // samples: N values (windowed already); out: N/2 + 1 levels in dB. a[0] = Re X0 / N, a[k] = 2|Xk|/N,
    // a[N/2] = Re X(N/2) / N; dB = 20 log10 a, -600 below 1e-30.
    void MagnitudeDB(const float* samples, float* out);
    // The level at frequency f by cubic interpolation over the spectrum's bins.
    double Interpolate(const float* spectrum, FLOAT frequency) const;

private:
    INT m_size = 0;
    FLOAT m_rate = 8000.0f;
    std::unique_ptr<platform_dsp::RealFFT> m_fft;
};

// The newest running spectrum, published for readers on other threads: the analyser replaces it
// under the store's own lock, readers copy it under that lock. Shared, so that a reader keeps it
// after the recording that wrote it has gone.
class SpectrumStore {
public:
    void Publish(const std::vector<float>& levels, INT size, FLOAT rate);
    void Clear();
    // -1.0 before the first spectrum and outside 0 .. rate/2.
    double LevelAt(FLOAT frequency) const;
    // N/2 + 1 levels in dB; empty before the first spectrum.
    std::vector<float> Copy() const;

private:
    mutable std::mutex m_lock;
    std::vector<float> m_levels;
    INT m_size = 0;
    FLOAT m_rate = 0.0f;
};

// The level at a frequency over an N-point spectrum: the bin's own value below bin 2 and from bin
// N/2 - 1 up, else the four-point Lagrange cubic through bins i-1 .. i+2.
double InterpolateLevel(const float* spectrum, INT size, FLOAT rate, FLOAT frequency);

// Weights w(i) multiplied into elements i and N-1-i; types outside 0-4 apply none.
void ApplyWindow(float* x, INT n, INT type);

class CDetectToneFreqs : public CSampleEvent {
public:
    CDetectToneFreqs();
    ~CDetectToneFreqs() override;

    // E_FAIL without a pump; E_OUTOFMEMORY when the segment buffer cannot be had.
    HRESULT Init(INT fftSize, INT segmentLimitMs);
    void SetAnalysisParams(INT windowType, FLOAT amplitudeThreshold, INT minSilenceMs);
    void OnSamples(const FLOAT* block, INT count, double activity, double energy) override;
    // -1.0 without a spectrum, before the first one, and outside 0 .. rate/2.
    double GetFrequencyDB(FLOAT frequency) const;
    // A copy of the newest spectrum (N/2 + 1 levels in dB); empty before the first one.
    std::vector<float> GetSpectrum() const { return m_store->Copy(); }
    std::shared_ptr<SpectrumStore> GetSpectrumStore() const { return m_store; }

    virtual void OnSpectrum() {}
    virtual void OnFrequency(double f1, double f2, INT startMs, INT durationMs) {
        (void)f1, (void)f2, (void)startMs, (void)durationMs;
    }
    virtual void OnSilenceEnd(INT endMs, INT durationMs) { (void)endMs, (void)durationMs; }
    virtual void OnSilenceStart(INT startMs) { (void)startMs; }

    INT GetSpectrumSize() const { return m_fft ? m_fft->GetSize() : 0; }
    INT GetSegmentCapacity() const { return m_segmentCapacity; }
    INT GetMinSilenceBlocks() const { return m_minSilenceBlocks; }

private:
    void Reset();
    void ComputeSpectrum(const float* samples, INT n);
    void TrackSegments(const FLOAT* block, INT count, double activity);
    void AnalyzeSegment(LONGLONG start, LONGLONG end);
    void FindPeaks(const float* s, INT m, INT& p1, INT& p2) const;
    INT ToMs(LONGLONG samples) const;

    INT m_windowType = NO_WINDOW;
    INT m_segmentFill = 0;
    LONGLONG m_silenceStart = -2;
    LONGLONG m_soundStart = 0;
    INT m_run = 0;
    INT m_minSilenceBlocks = 8;
    LONGLONG m_position = 0;
    FLOAT m_threshold = -25.0f;
    bool m_segmentation = false;
    std::unique_ptr<CFFT> m_fft;
    std::vector<float> m_work;      // N windowed samples
    std::vector<float> m_levels;    // N/2 + 1, written by the recording thread
    std::vector<float> m_samples;   // N
    INT m_sampleFill = 0;
    INT m_quietCount = 0;
    std::vector<float> m_segment;   // the segment buffer (real parts; imaginary parts are 0)
    INT m_segmentCapacity = 0;

    std::shared_ptr<SpectrumStore> m_store = std::allocate_shared<SpectrumStore>(vmem::PoolAllocator<SpectrumStore>());
};

}  // namespace Orvanel
}  // namespace Vesmor
