/*
 * Runs a forward real-to-complex FFT of fixed length over buffers the object owns. Making and
 * destroying plans share one process-wide lock, because FFTW's planner is not thread-safe;
 * executing a plan takes no lock.
 */
#include "platform/dsp/fft.h"

#include <fftw3.h>

#include <mutex>

namespace platform_dsp {

namespace {
std::mutex& PlannerLock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

RealFFT::RealFFT(int n) : m_n(n) {
    if (n < 2) return;
    std::lock_guard<std::mutex> guard(PlannerLock());
    m_in = fftwf_alloc_real(static_cast<size_t>(n));
    // Real input needs only the non-negative frequencies: n = 8 gives 5 complex bins, or 10
    // floats.
    m_out = reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)));
    if (!m_in || !m_out) return;
    for (int i = 0; i < n; ++i) m_in[i] = 0.0f;
    m_plan = fftwf_plan_dft_r2c_1d(n, m_in, reinterpret_cast<fftwf_complex*>(m_out), FFTW_ESTIMATE);
}

RealFFT::~RealFFT() {
    std::lock_guard<std::mutex> guard(PlannerLock());
    if (m_plan) fftwf_destroy_plan(static_cast<fftwf_plan>(m_plan));
    if (m_in) fftwf_free(m_in);
    if (m_out) fftwf_free(m_out);
}

void RealFFT::Execute() {
    if (m_plan) fftwf_execute(static_cast<fftwf_plan>(m_plan));
}

}  // namespace platform_dsp
