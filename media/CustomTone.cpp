#include "media/CustomTone.h"

#include <algorithm>

namespace {

// trunc(b * ms * rate / 1000) rounded up to a whole number of samples.
INT SegmentBytes(INT bytesPerSample, INT ms, FLOAT sampleRate) {
    const FLOAT value = static_cast<FLOAT>(bytesPerSample) * static_cast<FLOAT>(ms) * sampleRate / 1000.0f;
    INT a = 0;
    if (value > 0.0f) a = value >= 1000000000.0f ? 1000000000 : static_cast<INT>(value);
    return a + a % bytesPerSample;
}

}  // namespace

void CCustomTone::Close() {
    CGenSilence::Close();
    CMultiTone::Close();
}

INT CCustomTone::Init(bool is16bit, FLOAT sampleRate, FLOAT level) {
    const INT result = CMultiTone::Init(is16bit, sampleRate, level);
    if (result == 0) return CGenSilence::Init(is16bit, sampleRate, level);
    return result;
}

INT CCustomTone::SetTiming(INT toneMs, INT silenceMs) {
    const INT b = BytesPerSample();
    const FLOAT rate = CMultiTone::GetSampleRate();
    m_toneBytes = SegmentBytes(b, toneMs, rate);
    m_silenceBytes = SegmentBytes(b, silenceMs, rate);
    m_position = -m_toneBytes;
    CGenSilence::SetDuration(static_cast<FLOAT>(silenceMs));
    return 0;
}

INT CCustomTone::Generate(BYTE* buffer, INT bytes) {
    if (!buffer || bytes < 1) return 0;
    const INT b = BytesPerSample();
    INT wanted = bytes - bytes % b;
    INT produced = 0;
    while (wanted > 0 && m_position < m_silenceBytes) {
        BYTE* out = buffer + produced;
        INT n;
        if (m_position < 0) {
            n = std::min(wanted, -m_position);
            CMultiTone::Generate(out, n);
        } else {
            n = std::min(wanted, m_silenceBytes - m_position);
            // The silence part counts its own length; whatever it leaves of the n bytes is silence too.
            const INT written = CGenSilence::Generate(out, n);
            if (written < n) GenFillSilence(out + written, n - written, b == 2);
        }
        m_position += n;
        produced += n;
        wanted -= n;
    }
    return produced;
}
