/*
 * Plays a list of keys as two-tone signals with gaps and pauses, written as PCM bytes. SetDigits
 * turns text into frequency pairs closed by a zero pair; Generate walks them with a cursor and a
 * byte countdown that are kept between calls, so a buffer may end anywhere in a tone or gap. Tones
 * are computed in blocks from per-frequency tables and then faded at both edges. Init must come
 * before SetTiming, since it sets the format the byte counts depend on and restores the default
 * timing.
 */
#include "media/GenDTMF.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numbers>

CGenDTMF::CGenDTMF() {
    ClearDigits();
}

void CGenDTMF::ClearDigits() {
    // The zero pair ends the list. Generate reads the entry at the cursor without a bounds check,
    // so the list must hold at least this one.
    m_digits.assign(1, DigitPair{0, 0});
    m_cursor = 0;
}

void CGenDTMF::Close() {
    ClearDigits();
}

INT CGenDTMF::Init(bool is16bit, FLOAT sampleRate, FLOAT level) {
    m_is16bit = is16bit ? 1 : 0;
    if (!(sampleRate == m_sampleRate)) {
        // The tables depend on the rate; the next tone that needs one rebuilds it.
        for (Rotor& rotor : m_rotors) rotor.ready = false;
    }
    m_sampleRate = sampleRate;
    m_level = level;
    return SetTiming(kDefaultToneMs, kDefaultGapMs, kDefaultPauseMs);
}

INT CGenDTMF::SetTiming(INT toneMs, INT gapMs, INT pauseMs) {
    const INT b = BytesPerSample();
    m_toneBytes = GenSamplesOf(static_cast<FLOAT>(toneMs), m_sampleRate) * b;
    // A countdown equal to the full tone length tells Generate that a pair is about to start, so
    // new timing restarts the current entry.
    m_countdown = m_toneBytes;
    const INT c = static_cast<INT>(m_toneBytes * 0.055);
    // Rounded up to even so that the ramp does not split a 16-bit sample: 100 ms at 11025 Hz is
    // 2204 bytes, of which 5.5% is 121, made 122.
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
            // Characters that are not keys are skipped. Position 6 in the key list means row 1,
            // column 2, counted from 0.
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

// The other overload upper-cases its text in place, so a constant string is copied first,
// terminator included.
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
        // 8-bit samples are scaled around their midpoint: 192 at factor 0.5 becomes 64 * 0.5 + 128
        // = 160.
        const INT s = static_cast<INT>(sample[0]) - 128;
        sample[0] = static_cast<BYTE>(static_cast<INT>(factor * s) + 128);
    }
}

const CGenDTMF::Rotor* CGenDTMF::RotorFor(WORD frequency) {
    size_t index = 0;
    while (index < 7 && (index < 4 ? kRowFrequencies[index] : kColumnFrequencies[index - 4]) != frequency) ++index;
    Rotor& rotor = m_rotors[index];
    if (rotor.ready) return &rotor;
    const double w = 2.0 * std::numbers::pi * static_cast<double>(frequency) / static_cast<double>(m_sampleRate);
    // A rate of 0 makes the angle infinite; the zero tables then give silence instead of NaN
    // samples.
    bool finite = std::isfinite(w);
    for (INT k = 0; k < kBlock; ++k) {
        rotor.cosK[k] = finite ? std::cos(k * w) : 0.0;
        rotor.sinK[k] = finite ? std::sin(k * w) : 0.0;
    }
    rotor.stepCos = finite ? std::cos(kBlock * w) : 1.0;
    rotor.stepSin = finite ? std::sin(kBlock * w) : 0.0;
    rotor.ready = true;
    return &rotor;
}

void CGenDTMF::StartTone(WORD row, WORD column) {
    // Both tones start at phase 0 for every key.
    m_row = Phasor{RotorFor(row), 1.0, 0.0};
    m_column = Phasor{RotorFor(column), 1.0, 0.0};
    // Drops what is left of the previous key's block, so the first samples come from the new
    // phasors.
    m_blockOffset = 0;
}

void CGenDTMF::FillBlock() {
    // The mix of the two tones, each at full scale over two, times the level.
    const bool wide = m_is16bit != 0;
    // Each tone gets half the range, so their sum stays within the level; the limits below matter
    // for levels above 1.
    const double scale = static_cast<double>(m_level) * (wide ? 32767.0 : 127.0) / 2.0;
    const double mid = wide ? 0.0 : 128.0;
    const double low = wide ? -32767.0 : 1.0;
    const double high = wide ? 32767.0 : 255.0;
    // sin(phase + k w) = sin(phase) cos(k w) + cos(phase) sin(k w)
    const double* rc = m_row.rotor->cosK;
    const double* rs = m_row.rotor->sinK;
    const double* cc = m_column.rotor->cosK;
    const double* cs = m_column.rotor->sinK;
    const double ra = scale * m_row.s;
    const double rb = scale * m_row.c;
    const double ca = scale * m_column.s;
    const double cb = scale * m_column.c;
    int32_t values[kBlock];
    for (INT k = 0; k < kBlock; ++k)
        values[k] = static_cast<int32_t>(std::min(std::max(ra * rc[k] + rb * rs[k] + ca * cc[k] + cb * cs[k] + mid, low), high));
    if (wide) {
        for (INT k = 0; k < kBlock; ++k) {
            const uint16_t u = static_cast<uint16_t>(values[k]);
            m_blockBytes[2 * k] = static_cast<BYTE>(u & 0xFF);
            m_blockBytes[2 * k + 1] = static_cast<BYTE>(u >> 8);
        }
    } else {
        for (INT k = 0; k < kBlock; ++k) m_blockBytes[k] = static_cast<BYTE>(values[k]);
    }
}

void CGenDTMF::ToneSamples(BYTE* out, INT samples) {
    const INT b = BytesPerSample();
    while (samples > 0) {
        // The unused rest of a block carries over to the next call, so buffer sizes do not disturb
        // the waveform.
        if (m_blockOffset == 0) FillBlock();
        const INT n = std::min(samples, kBlock - m_blockOffset);
        std::memcpy(out, m_blockBytes + m_blockOffset * b, static_cast<size_t>(n * b));
        out += n * b;
        samples -= n;
        m_blockOffset += n;
        if (m_blockOffset == kBlock) {
            // Turn each phasor on by a block and pull it back onto the unit circle, so that the
            // level holds however long the key lasts.
            for (Phasor* p : {&m_row, &m_column}) {
                const double c = p->c * p->rotor->stepCos - p->s * p->rotor->stepSin;
                const double s = p->s * p->rotor->stepCos + p->c * p->rotor->stepSin;
                // One Newton step towards 1 / sqrt(c * c + s * s) without taking the root: a
                // squared length of 1.0002 gives 0.9999.
                const double g = 1.5 - 0.5 * (c * c + s * s);
                p->c = c * g;
                p->s = s * g;
            }
            m_blockOffset = 0;
        }
    }
}

INT CGenDTMF::Generate(BYTE* buffer, INT bytes) {
    if (!buffer || bytes < 1) return 0;
    const INT b = BytesPerSample();
    INT wanted = bytes - bytes % b;
    INT produced = 0;
    while (wanted > 0) {
        const DigitPair pair = m_digits[m_cursor];
        // The cursor stays on the end pair, so further calls return 0 until new digits are set.
        if (pair.row == 0) break;

        if (m_countdown == m_toneBytes) {
            // A pair is starting.
            if (pair.row == kPauseFrequency) {
                m_countdown = 0;
                m_currentGap = m_pauseBytes;
                m_fadeIn = -1;
                m_fadeOut = -1;
            } else {
                StartTone(pair.row, pair.column);
                m_currentGap = m_gapBytes;
                m_fadeOut = m_rampBytes;
                m_fadeIn = 0;
            }
        }

        BYTE* out = buffer + produced;
        // Above 0 the countdown is the tone bytes left; from 0 downwards it counts gap bytes
        // already played.
        const bool tone = m_countdown > 0;
        INT n;
        if (tone) {
            n = std::min(wanted, m_countdown);
            ToneSamples(out, n / b);
        } else {
            // A gap of 400 with the countdown at -150 has 250 bytes left.
            n = std::min(wanted, m_countdown + m_currentGap);
            GenFillSilence(out, n, b == 2);
        }

        // Rising edge over the first ramp bytes of the tone.
        if (tone && m_fadeIn >= 0 && m_fadeIn < m_rampBytes && (m_toneBytes - m_countdown) < m_rampBytes) {
            // The ramp position outlives the call, so a buffer that ends inside the ramp does not
            // restart it.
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
            // The part of the ramp that lies in this piece. With a 16-bit tone of 1600 bytes and a
            // ramp of 88, a first piece of 1550 leaves 50, so its last 38 bytes fade from 88/88 to
            // 52/88 and the next piece goes on from 50/88.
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
    // The closing silence is not counted, so the caller can tell where the keys ended.
    return produced;
}
