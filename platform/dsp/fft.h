// Real-input discrete Fourier transforms for the engine's spectrum analysers, computed by Debian's
// single-precision FFTW (libfftw3f). A transform object is planned once for its size and then run
// any number of times on its own thread; planning is serialised here because FFTW's planner is not
// thread-safe, running a plan is.
//
// RealFFT (n): X[k] = sum x[m] e^(-2 pi i k m / n) for k = 0 .. n/2, over the n real inputs in
// Input(). n must be at least 2. Nothing is allocated by Execute.
#pragma once

#include <cstddef>

namespace platform_dsp {

class RealFFT {
public:
    explicit RealFFT(int n);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    // False when the buffers or the plan could not be made.
    bool IsValid() const { return m_plan != nullptr; }
    int Size() const { return m_n; }
    float* Input() { return m_in; }  // n floats
    // After Execute: n/2 + 1 complex values as (re, im) pairs.
    const float* Output() const { return m_out; }
    void Execute();

private:
    int m_n = 0;
    float* m_in = nullptr;
    float* m_out = nullptr;
    void* m_plan = nullptr;
};

}  // namespace platform_dsp
