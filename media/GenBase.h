// The interface every audio generator of the media engine implements. A generator writes mono PCM
// bytes straight into a stream's buffer: 16-bit signed or 8-bit unsigned samples at the stream's rate.
#pragma once

#include <cstring>

#include "platform/win32/win32_types.h"

class CGenBase {
public:
    virtual ~CGenBase() = default;

    // Releases what the generator holds.
    virtual void Close() = 0;
    // level is a linear amplitude factor, 1.0 = full scale. Returns 0 on success.
    virtual INT Init(bool is16bit, FLOAT sampleRate, FLOAT level) = 0;
    // Writes into buffer and returns the bytes produced; 0 means nothing more to give.
    virtual INT Generate(BYTE* buffer, INT bytes) = 0;
};

// Silence in the generators' sample formats: 0 for 16-bit signed, 128 for 8-bit unsigned.
inline void GenFillSilence(BYTE* buffer, INT bytes, bool is16bit) {
    if (buffer && bytes > 0) std::memset(buffer, is16bit ? 0 : 128, static_cast<size_t>(bytes));
}

// Whole samples of a duration: trunc(ms * rate / 1000) in single precision, 0 for anything not
// positive, bounded so that a byte count of it always fits an INT.
inline INT GenSamplesOf(FLOAT ms, FLOAT sampleRate) {
    const FLOAT product = ms * sampleRate;
    const FLOAT samples = product / 1000.0f;
    if (!(samples > 0.0f)) return 0;
    if (samples >= 500000000.0f) return 500000000;
    return static_cast<INT>(samples);
}
