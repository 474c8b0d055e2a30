// Silence of a given length.
#pragma once

#include "media/GenBase.h"

class CGenSilence : public CGenBase {
public:
    CGenSilence() = default;
    ~CGenSilence() override = default;

    // Nothing remains afterwards.
    void Close() override;
    // Stores the format; the level is not used. Returns 0.
    INT Init(bool is16bit, FLOAT sampleRate, FLOAT level) override;
    // Writes min(bytes, remaining) bytes of silence and returns them; 0 when nothing remains.
    INT Generate(BYTE* buffer, INT bytes) override;

    // remaining = trunc(ms * rate / 1000) samples, in bytes.
    void SetDuration(FLOAT ms);
    INT GetRemainingBytes() const { return m_remainingBytes; }

private:
    FLOAT m_sampleRate = 8000.0f;
    BYTE m_is16bit = 1;
    INT m_remainingBytes = 0;
};
