// DTMF digit strings: each key a two-tone mix with soft edges, followed by a gap; "," is a pause.
#pragma once

#include <vector>

#include "media/GenBase.h"
#include "media/MultiTone.h"
#include "platform/win32/win32_pool.h"

class CGenDTMF : public CGenBase {
public:
    struct DigitPair {
        WORD row;     // Hz; 0 ends the list
        WORD column;  // Hz
    };
    static constexpr WORD kPauseFrequency = 0xFFFF;  // {kPauseFrequency, kPauseFrequency} is a pause
    static constexpr WORD kRowFrequencies[4] = {697, 770, 852, 941};
    static constexpr WORD kColumnFrequencies[4] = {1209, 1336, 1477, 1633};
    // Index / 4 = row, index % 4 = column.
    static constexpr char kKeys[17] = "123A456B789C*0#D";

    static constexpr INT kDefaultToneMs = 150;
    static constexpr INT kDefaultGapMs = 80;
    static constexpr INT kDefaultPauseMs = 400;

    CGenDTMF();
    ~CGenDTMF() override = default;

    // Drops the digit list.
    void Close() override;
    // Stores the format and level, then the default timing (150, 80, 400). Returns 0.
    INT Init(bool is16bit, FLOAT sampleRate, FLOAT level) override;
    // Returns the bytes produced: less than asked when the list ends, 0 once it has ended. When the
    // list ends inside the buffer, the rest of the buffer is filled with silence.
    INT Generate(BYTE* buffer, INT bytes) override;

    // Durations in ms of each key's tone, the gap after each key and a pause. Returns 0.
    INT SetTiming(INT toneMs, INT gapMs, INT pauseMs);
    // Upper-cases the text in place and builds the list from its keys and commas; every other
    // character is skipped. Returns 0.
    INT SetDigits(char* text);
    // The same for a text that is not to be changed.
    INT SetDigits(const char* text);

    INT GetToneBytes() const { return m_toneBytes; }
    INT GetGapBytes() const { return m_gapBytes; }
    INT GetPauseBytes() const { return m_pauseBytes; }
    INT GetRampBytes() const { return m_rampBytes; }
    using DigitList = std::vector<DigitPair, vmem::PoolAllocator<DigitPair>>;
    const DigitList& GetDigits() const { return m_digits; }  // ends with {0, 0}
    bool IsEnded() const { return m_digits[m_cursor].row == 0; }

private:
    INT BytesPerSample() const { return m_is16bit ? 2 : 1; }
    void ClearDigits();
    void Scale(BYTE* sample, double factor) const;

    // Each tone is a phasor turned a whole block at a time; inside a block every sample is read off
    // tables of cos(k w) and sin(k w), so the sample loop carries no recursion and no call of sin, and
    // the output depends only on the position in the tone, never on how callers cut their buffers.
    static constexpr INT kBlock = 32;
    struct Rotor {
        double cosK[kBlock] = {};
        double sinK[kBlock] = {};
        double stepCos = 1.0;  // cos(kBlock w)
        double stepSin = 0.0;  // sin(kBlock w)
        bool ready = false;
    };
    struct Phasor {
        const Rotor* rotor = nullptr;
        double c = 1.0;  // cos of the phase at the start of the current block
        double s = 0.0;  // sin of it
    };
    const Rotor* RotorFor(WORD frequency);
    void StartTone(WORD row, WORD column);
    // Works out the current block's samples into m_blockBytes.
    void FillBlock();
    // Writes samples of the current key's two-tone mix and moves on by as many.
    void ToneSamples(BYTE* out, INT samples);

    INT m_toneBytes = 0;
    INT m_gapBytes = 0;
    INT m_pauseBytes = 0;
    DigitList m_digits;
    size_t m_cursor = 0;
    INT m_countdown = 0;   // > 0: tone bytes still to come; <= 0: minus the gap bytes already given
    INT m_currentGap = 0;  // gap or pause bytes of the current pair
    FLOAT m_sampleRate = 8000.0f;
    BYTE m_is16bit = 1;
    FLOAT m_level = 1.0f;
    INT m_rampBytes = 0;
    INT m_fadeIn = 0;   // -1 for a pause
    INT m_fadeOut = 0;  // -1 for a pause
    Rotor m_rotors[8];  // the row frequencies, then the column frequencies, at m_sampleRate
    Phasor m_row;
    Phasor m_column;
    INT m_blockOffset = 0;  // samples of the current block already given
    BYTE m_blockBytes[2 * kBlock] = {};
};
