#include "media/GenSilence.h"

#include <algorithm>

void CGenSilence::Close() {
    m_remainingBytes = 0;
}

INT CGenSilence::Init(bool is16bit, FLOAT sampleRate, FLOAT /*level*/) {
    m_is16bit = is16bit ? 1 : 0;
    m_sampleRate = sampleRate;
    return 0;
}

void CGenSilence::SetDuration(FLOAT ms) {
    m_remainingBytes = GenSamplesOf(ms, m_sampleRate) * (m_is16bit ? 2 : 1);
}

INT CGenSilence::Generate(BYTE* buffer, INT bytes) {
    if (!buffer || bytes < 1 || m_remainingBytes <= 0) return 0;
    const INT n = std::min(bytes, m_remainingBytes);
    GenFillSilence(buffer, n, m_is16bit != 0);
    m_remainingBytes -= n;
    return n;
}
