#include "media/MultiTone.h"

#include <cmath>
#include <numbers>

namespace {

// Truncates toward zero and bounds the value to full scale either side of the mid level (so a level
// above 1.0 clips, and rounding in the oscillators never steps past full scale).
INT ToSample(double value, double low, double high) {
    if (!(value == value)) return 0;  // NaN from a degenerate rate
    if (value < low) value = low;
    if (value > high) value = high;
    return static_cast<INT>(value);
}

}  // namespace

void CMultiTone::Close() {
    m_tones.clear();
}

INT CMultiTone::Init(bool is16bit, FLOAT sampleRate, FLOAT level) {
    m_is16bit = is16bit ? 1 : 0;
    m_sampleRate = sampleRate;
    m_level = level;
    return 0;
}

INT CMultiTone::AddTones(const ToneNode* first) {
    for (const ToneNode* node = first; node; node = node->next) {
        if (node->frequency == 0.0f) continue;
        if (m_tones.empty()) m_toneCount = 0;
        Tone tone;
        tone.frequency = node->frequency;
        tone.amplitude = (node->amplitude > 0.0f && node->amplitude <= 1.0f) ? node->amplitude : 1.0f;
        Oscillator& osc = tone.oscillator;
        osc.w = 2.0 * std::numbers::pi * static_cast<double>(tone.frequency) / static_cast<double>(m_sampleRate);
        osc.cosW = std::cos(osc.w);
        const double phase = m_startPhase;
        osc.y2 = std::sin(phase - 2.0 * osc.w);
        osc.y1 = std::sin(phase - osc.w);
        osc.last = 0.0;
        m_tones.push_back(tone);
        ++m_toneCount;
    }
    return m_toneCount;
}

INT CMultiTone::Generate(BYTE* buffer, INT bytes) {
    if (!buffer || bytes < 1) return 0;
    const bool wide = m_is16bit != 0;
    const INT samples = wide ? bytes / 2 : bytes;
    const double level = m_level;
    for (INT i = 0; i < samples; ++i) {
        double sum = 0.0;
        for (Tone& tone : m_tones) {
            Oscillator& osc = tone.oscillator;
            const double y = 2.0 * osc.cosW * osc.y1 - osc.y2;
            osc.y2 = osc.y1;
            osc.y1 = y;
            osc.last = y;
            sum += static_cast<double>(tone.amplitude) * y;
        }
        if (!m_tones.empty() && m_toneCount > 0) sum /= m_toneCount;
        if (wide) {
            const INT v = ToSample(level * sum * 32767.0, -32767.0, 32767.0);
            const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
            buffer[2 * i] = static_cast<BYTE>(u & 0xFF);
            buffer[2 * i + 1] = static_cast<BYTE>(u >> 8);
        } else {
            buffer[i] = static_cast<BYTE>(ToSample(level * sum * 127.0 + 128.0, 1.0, 255.0));
        }
    }
    return 0;
}
