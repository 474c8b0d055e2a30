// A bank of sine oscillators mixed into one signal: the oscillators behind every tone generator.
#pragma once

#include <vector>

#include "media/GenBase.h"

// One tone of a tone specification. Callers pass a specification as a linked list of these; the
// generator copies what it needs and never keeps the caller's nodes.
struct ToneNode {
    FLOAT frequency = 0.0f;  // Hz; 0 is skipped
    ToneNode* next = nullptr;
    FLOAT amplitude = 0.0f;  // linear, in (0, 1]; anything else counts as 1.0
};

class CMultiTone : public CGenBase {
public:
    CMultiTone() = default;
    ~CMultiTone() override = default;

    // Frees every tone; the list becomes empty.
    void Close() override;
    // Stores the format and level; the tone list is left as it is. Returns 0.
    INT Init(bool is16bit, FLOAT sampleRate, FLOAT level) override;
    // Writes bytes / bytes-per-sample samples of the mix. Never runs out and always returns 0:
    // callers count the bytes themselves.
    INT Generate(BYTE* buffer, INT bytes) override;

    // Appends a copy of every node with a non-zero frequency, each oscillator starting at phase 0.
    // Returns the tone count; a null list changes nothing.
    INT AddTones(const ToneNode* first);

    INT GetToneCount() const { return m_toneCount; }
    bool Is16Bit() const { return m_is16bit != 0; }
    FLOAT GetSampleRate() const { return m_sampleRate; }
    FLOAT GetLevel() const { return m_level; }

private:
    // Second-order recursion y[n] = 2 cos w y[n-1] - y[n-2]; seeded so that the first output is
    // sin(phase).
    struct Oscillator {
        double w = 0.0;
        double cosW = 0.0;
        double y2 = 0.0;
        double y1 = 0.0;
        double last = 0.0;
    };
    struct Tone {
        FLOAT frequency = 0.0f;
        FLOAT amplitude = 1.0f;
        Oscillator oscillator;
    };

    FLOAT m_sampleRate = 8000.0f;
    BYTE m_is16bit = 1;
    FLOAT m_level = 1.0f;
    std::vector<Tone> m_tones;  // in the order added
    INT m_toneCount = 0;        // the divisor of the mix
    FLOAT m_startPhase = 0.0f;
};
