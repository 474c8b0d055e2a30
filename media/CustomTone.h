// One segment of a custom cadenced tone: tone bytes of a mix, then silence bytes.
#pragma once

#include "media/GenSilence.h"
#include "media/MultiTone.h"

// Both bases carry the generator interface; the overrides below serve both of them. Hold the object
// through AsGenBase() where a single CGenBase pointer is wanted.
class CCustomTone : public CMultiTone, public CGenSilence {
public:
    CCustomTone() = default;
    ~CCustomTone() override = default;

    void Close() override;
    INT Init(bool is16bit, FLOAT sampleRate, FLOAT level) override;
    // Tone phase first, then silence; returns the bytes produced, 0 once the silence is complete.
    INT Generate(BYTE* buffer, INT bytes) override;

    // Tone of toneMs then silence of silenceMs; a tone segment is (duration, 0), a pause (0, duration).
    INT SetTiming(INT toneMs, INT silenceMs);

    CGenBase* AsGenBase() { return static_cast<CMultiTone*>(this); }

    INT GetToneBytes() const { return m_toneBytes; }
    INT GetSilenceBytes() const { return m_silenceBytes; }

private:
    INT BytesPerSample() const { return CMultiTone::Is16Bit() ? 2 : 1; }

    INT m_toneBytes = 0;
    INT m_silenceBytes = 0;
    INT m_position = 0;  // below 0: tone phase; 0 up to the silence bytes: silence phase
};
