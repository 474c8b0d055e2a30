// The software DTMF decoder: a listener of a recording stream's sample pump that finds DTMF keys in
// the recorded audio and reports each key press once.
//
// Per analysis block (N = 102 samples at 8 kHz, 12.75 ms at every rate; 50 samples in the short-block
// mode of on-times below 40 ms) a bank of Goertzel filters runs over the four row frequencies (697,
// 770, 852, 941 Hz), the four column frequencies (1209, 1336, 1477, 1633 Hz) and their second
// harmonics. A block holds a key ("valid") when the strongest row and column
//   a. carry more than energyRatio x the block's energy (Pr + Pc > ratio x sum x^2), and at least
//      60% of what a pure key of that energy gives (N / 2 x sum x^2),
//   b. each reach the level (sqrt(P) / N >= level; level 0 turns the test off),
//   c. in strict mode, beat every other row / column by 8 dB (other x 6.3 <= winner),
//   d. lie within 16 dB of each other (a lone row or column tone is no key),
//   e. beat their own second harmonics (column by colHarmonic, row by rowHarmonic).
// The votes of consecutive blocks then decide (on = off = 3 blocks and tolerance 1 with the call's
// parameters; "-" an invalid block, letters valid blocks of that key):
//   -ABB----   A and B seen, three misses: the key with most votes (B) once it has "on" votes
//   -BBBBB---  B, reported on the third miss after the tone (about 38 ms after it ended)
//   BBB-BBB--- one B: gaps shorter than "off" blocks do not split a key
//   BBBBCCCC   B when C starts (the run is long enough), then C after the tone ends
//   -B-------  nothing: a burst shorter than the tolerance is dropped
//   -BB------  nothing: fewer valid blocks than "on"
// A key still waiting for its off-time when the recording stops is never reported. Vote counters
// saturate at 255.
//
// The per-sample work is 17 independent second-order recursions in double precision (the 16 key
// filters and a 1,100 Hz filter kept with the bank), laid out as one structure of arrays so that the
// sample loop vectorises.
//
// Threads: Init on the thread that starts the recording, before samples arrive; OnSamples and
// OnDTMFKey on the recording thread. No locks, no allocation while samples flow.
#pragma once

#include <memory>

#include "media/Sample.h"
#include "platform/win32/win32_types.h"

namespace Vesmor {
namespace Orvanel {

class CDecDTMF : public CSampleEvent {
public:
    static constexpr int kFilters = 17;  // rows, columns, row and column harmonics, 1,100 Hz
    static constexpr int kLanes = 20;    // filters padded to a whole number of vectors
    static constexpr int kFax = 16;      // lane of the 1,100 Hz filter

    CDecDTMF();
    ~CDecDTMF() override = default;

    // E_FAIL without an attached pump (nothing changes); S_OK otherwise. The rate is the pump's, so
    // it is called after the stream was opened.
    HRESULT Init(FLOAT levelDb, FLOAT energyRatio, INT minOnMs, INT minOffMs, FLOAT colHarmonic, FLOAT rowHarmonic,
                 INT strict);
    void OnSamples(const FLOAT* block, INT count, double activity, double energy) override;
    // One key ("123A456B789C*0#D"); totalSamples: samples processed when it was decided.
    virtual void OnDTMFKey(char key, INT totalSamples);

    // The samples (since Init) of the key just reported: from the start of its first valid block to
    // the end of its last one. Valid during OnDTMFKey.
    INT GetKeyStart() const { return m_keyStart; }
    INT GetKeyEnd() const { return m_keyEnd; }

    INT GetBlockLength() const { return m_blockLength; }
    INT GetMinOnBlocks() const { return m_minOn; }
    INT GetMinOffBlocks() const { return m_minOff; }
    INT GetTolerance() const { return m_tolerance; }
    bool IsStrict() const { return m_strict; }
    FLOAT GetEnergyRatio() const { return m_energyRatio; }
    FLOAT GetLevel() const { return m_level; }
    INT GetTotalSamples() const { return m_bank ? m_bank->totalSamples : 0; }

private:
    // The filter bank: one record, zero-filled by Init.
    struct Bank {
        INT lastKey;
        INT hitCount;
        INT faxCount;
        alignas(64) double s1[kLanes];
        alignas(64) double s2[kLanes];
        alignas(64) double coef[kLanes];
        double energySum;
        INT totalSamples;
        INT blockFill;
        INT runStart;  // first sample of the current run's first valid block
        INT runEnd;    // end of the run's last valid block
    };

    // The recursions over n samples (the hot loop).
    void Run(const FLOAT* x, INT n);
    // Index of the valid key of the block, or -1.
    INT DetectBlock() const;
    void EndOfBlock();
    void Reset();
    INT BestKey() const;
    void Report(INT key);
    double Power(int lane) const;

    std::unique_ptr<Bank> m_bank;
    double m_coef[kLanes] = {};
    INT m_blockLength = 0;
    INT m_minOn = 0;
    INT m_minOff = 0;
    bool m_strict = false;
    FLOAT m_colHarmonic = 0.0f;
    FLOAT m_rowHarmonic = 0.0f;
    FLOAT m_energyRatio = 0.0f;
    FLOAT m_level = 0.0f;
    INT m_tolerance = 0;
    INT m_missCount = 0;
    BYTE m_votes[16] = {};
    FLOAT m_rows[4];
    FLOAT m_cols[4];
    INT m_keyStart = 0;
    INT m_keyEnd = 0;
};

}  // namespace Orvanel
}  // namespace Vesmor
