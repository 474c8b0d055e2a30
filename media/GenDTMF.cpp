#include "media/GenDTMF.h"

#include <algorithm>
#include <cctype>
#include <cstring>

CGenDTMF::CGenDTMF() {
    ClearDigits();
}

void CGenDTMF::ClearDigits() {
    m_digits.assign(1, DigitPair{0, 0});
    m_cursor = 0;
}

void CGenDTMF::Close() {
    ClearDigits();
}

INT CGenDTMF::Init(bool is16bit, FLOAT sampleRate, FLOAT level) {
    m_is16bit = is16bit ? 1 : 0;
    m_sampleRate = sampleRate;
    m_level = level;
    m_tones.Init(is16bit, sampleRate, level);
    return SetTiming(kDefaultToneMs, kDefaultGapMs, kDefaultPauseMs);
}

INT CGenDTMF::SetTiming(INT toneMs, INT gapMs, INT pauseMs) {
    const INT b = BytesPerSample();
    m_toneBytes = GenSamplesOf(static_cast<FLOAT>(toneMs), m_sampleRate) * b;
    m_countdown = m_toneBytes;
    const INT c = static_cast<INT>(m_toneBytes * 0.055);
    m_rampBytes = c + c % 2;
    m_gapBytes = GenSamplesOf(static_cast<FLOAT>(gapMs), m_sampleRate) * b;
    m_pauseBytes = GenSamplesOf(static_cast<FLOAT>(pauseMs), m_sampleRate) * b;
    return 0;
}

INT CGenDTMF::SetDigits(char* text) {
    // Our own Close, not a derived stream's: only the digit list is dropped here.
    CGenDTMF::Close();
    m_digits.clear();
    if (text) {
        for (char* p = text; *p; ++p) {
            *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
            if (*p == ',') {
                m_digits.push_back(DigitPair{kPauseFrequency, kPauseFrequency});
                continue;
            }
            const char* key = std::strchr(kKeys, *p);
            if (!key) continue;
            const size_t index = static_cast<size_t>(key - kKeys);
            m_digits.push_back(DigitPair{kRowFrequencies[index / 4], kColumnFrequencies[index % 4]});
        }
    }
    m_digits.push_back(DigitPair{0, 0});
    m_cursor = 0;
    m_countdown = m_toneBytes;
    return 0;
}

INT CGenDTMF::SetDigits(const char* text) {
    std::vector<char> copy;
    if (text) copy.assign(text, text + std::strlen(text) + 1);
    return SetDigits(copy.empty() ? static_cast<char*>(nullptr) : copy.data());
}

void CGenDTMF::Scale(BYTE* sample, double factor) const {
    if (m_is16bit) {
        const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(sample[0] | (sample[1] << 8)));
        const int16_t scaled = static_cast<int16_t>(static_cast<INT>(factor * s));
        const uint16_t u = static_cast<uint16_t>(scaled);
        sample[0] = static_cast<BYTE>(u & 0xFF);
        sample[1] = static_cast<BYTE>(u >> 8);
    } else {
        const INT s = static_cast<INT>(sample[0]) - 128;
        sample[0] = static_cast<BYTE>(static_cast<INT>(factor * s) + 128);
    }
}

INT CGenDTMF::Generate(BYTE* buffer, INT bytes) {
    if (!buffer || bytes < 1) return 0;
    const INT b = BytesPerSample();
    INT wanted = bytes - bytes % b;
    INT produced = 0;
    while (wanted > 0) {
        const DigitPair pair = m_digits[m_cursor];
        if (pair.row == 0) break;

        if (m_countdown == m_toneBytes) {
            // A pair is starting.
            if (pair.row == kPauseFrequency) {
                m_countdown = 0;
                m_currentGap = m_pauseBytes;
                m_fadeIn = -1;
                m_fadeOut = -1;
            } else {
                // Fresh oscillators at phase 0 for every key, column tone first.
                m_tones.Close();
                ToneNode row{static_cast<FLOAT>(pair.row), nullptr, 0.0f};
                ToneNode column{static_cast<FLOAT>(pair.column), &row, 0.0f};
                m_tones.AddTones(&column);
                m_currentGap = m_gapBytes;
                m_fadeOut = m_rampBytes;
                m_fadeIn = 0;
            }
        }

        BYTE* out = buffer + produced;
        const bool tone = m_countdown > 0;
        INT n;
        if (tone) {
            n = std::min(wanted, m_countdown);
            m_tones.Generate(out, n);
        } else {
            n = std::min(wanted, m_countdown + m_currentGap);
            GenFillSilence(out, n, b == 2);
        }

        // Rising edge over the first ramp bytes of the tone.
        if (tone && m_fadeIn >= 0 && m_fadeIn < m_rampBytes && (m_toneBytes - m_countdown) < m_rampBytes) {
            for (INT i = 0; i + b <= n && m_fadeIn < m_rampBytes; i += b) {
                Scale(out + i, static_cast<double>(m_fadeIn) / m_rampBytes);
                m_fadeIn += b;
            }
        }

        wanted -= n;
        produced += n;
        m_countdown -= n;

        // Falling edge over the last ramp bytes of the tone.
        if (tone && m_countdown >= 0 && m_fadeOut > 0 && m_countdown < m_rampBytes) {
            const INT m = std::min(n, m_fadeOut - m_countdown);
            BYTE* p = out + n - m;
            for (INT i = 0; i + b <= m; i += b) {
                Scale(p + i, static_cast<double>(m_fadeOut) / m_rampBytes);
                m_fadeOut -= b;
            }
        }

        if (-m_countdown >= m_currentGap) {
            ++m_cursor;
            m_countdown = m_toneBytes;
        }
    }
    // The list ended inside the buffer: the rest plays as silence, never as stale bytes.
    GenFillSilence(buffer + produced, bytes - produced, b == 2);
    return produced;
}
