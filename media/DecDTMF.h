// The software DTMF decoder: a listener of a recording stream's sample pump that finds DTMF keys in
// the recorded audio and reports each key press once.
//
// Analysis. A bank of Goertzel filters runs over the four row frequencies (697, 770, 852, 941 Hz), the
// four column frequencies (1209, 1336, 1477, 1633 Hz) and their second harmonics, on sub-blocks of a
// third of the analysis block N (N = 102 samples at 8 kHz, 12.75 ms at every rate; 50 samples in the
// short-block mode of on-times below 40 ms). Each sub-block leaves one complex value per filter; the
// last three combine, exactly, into the Goertzel value of a whole block, so a block is decided every
// third of a block (34 samples, 4.25 ms at 8 kHz) wherever a tone falls. A block holds a key ("valid")
// when the strongest row and column
//   a. carry more than energyRatio x the block's energy (Pr + Pc > ratio x sum x^2), and at least
//      70% of what a pure key of that energy gives (N / 2 x sum x^2): little else sounds with them,
//   b. each reach the level (sqrt(P) / N >= level; level 0 turns the test off),
//   c. in strict mode, beat every other row / column by 8 dB (other x 6.3 <= winner),
//   d. lie within 16 dB of each other (a lone row or column tone is no key),
//   e. beat their own second harmonics (column by colHarmonic, row by rowHarmonic).
//
// Runs. Consecutive valid blocks of one key form a run ("-" an invalid block, letters valid blocks
// of that key, one letter per 34-sample step; 40 ms of tone give 8 or 9 valid steps):
//   --BBBBBBBB----------  B: a run of at least 6 steps (about 30 ms of tone) that passes the checks
//   --BBB-BBBB----------  B: up to 4 invalid steps (a gap of 10 ms gives 3 or 4) do not split a run
//   --BBBB-----BBBB-----  BB: 5 invalid steps end it (a gap of 20 ms gives 6 or more), if the
//                         signal fell quiet between (below)
//   --BBBBBBBBCCCCCCCC--  B when C starts, C after its tone ends
//   --BBBBB-------------  nothing: a run too short (25 ms of tone give at most 5 steps)
//   --BBBCCCCBBBB-------  B: a press of B that wavers into another key and back, the signal never
//                         quieter than 6 dB below B's blocks, is one press (a held chord)
//   --BBBB-----BBBB-----  BB as above: the blocks between fall quiet (6 dB or more below B's)
// A run that ended is checked once as a whole, on the two tones of its key measured over all of its
// sub-blocks:
//   length: at least 6 valid steps, at least half of them clean (a step may miss the 8 dB group
//     separation by up to 4 dB more, which the leakage of a key twisted by 8 dB gives);
//   frequency: each tone's offset from its nominal frequency, from the turn of the block's phase from
//     one step to the next, within 1.65 % (keys within 1.5 % are taken, 3.5 % and more refused; the
//     equal-tempered notes G5, G#5, D6, D#6 and G#6, 1.7 to 2.9 % from key tones, are refused);
//   twist: the column tone at most 9 dB below the row tone, or at most 5 dB above it (the usual
//     limits are 8 and 4 dB);
//   steadiness: the tones' phase turns by the same step throughout, from one step to the next (0.9 of
//     the turns' magnitudes) and over six steps, 25.5 ms (0.985): a stable oscillator does; a voice,
//     or a note with vibrato, whose pitch wavers by a fraction of a per cent, does not;
//   harmony: the two tones are not a note and its octave (2 : 1 within 1 %);
//   energy beside the pair: the two tones carry at least 84 % of the energy of the run's blocks
//     between its first and its last (-0.76 dB), once the loss of a tone off its filter's frequency
//     is put back: a third tone 3 dB below each key tone leaves the pair 80 % and is refused, one
//     10 dB below leaves 95 %, white noise 8 dB below the key about 86 %. From 70 to 84 % the run
//     is a key only if what is left beside the pair is noise: over the run's samples half a block
//     inside its ends, a predictor from two samples leaves at least 80 % of it unpredicted (of
//     white noise 6 dB below a key, which leaves the pair 80 %, it leaves nearly all; of a tone,
//     nothing).
// What each kind of signal yields:
//   a key, 40 ms or more, within 1.5 % and 8 / 4 dB of twist, in noise 12 dB below it  the key, once
//   the same with a third tone 3 dB below each key tone                                 nothing
//   the same in white noise 6 dB below it                                               the key
//   two equal-tempered notes within 1.65 % of a row and a column tone (F5 + E6)        the key
//   the same with a vibrato of 0.3 % or more, or beside a third note at their level    nothing
//   a chord of three notes with no pair within 1.65 % of a key                         nothing
// A key that passes is reported three blocks (38 ms) after its tone ended, as a key decided on
// blocks of N with three blocks of off-time is; a key that follows straight on reports the one before
// it at once. A key still waiting for its report when the recording stops is never reported.
//
// The per-sample work is 16 independent second-order recursions in single precision (over a
// sub-block of 34 samples that is ample), two samples a turn, and one square, laid out as one
// structure of arrays so that the sample loop is a few vector steps; once a step (34 samples) the
// rows' and columns' block values and powers are formed four lanes at a time.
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
    static constexpr int kFilters = 16;  // rows, columns, row and column harmonics
    static constexpr int kLanes = 16;    // two vectors of eight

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
    INT GetStepLength() const { return m_subBlock; }
    INT GetMinSteps() const { return m_minSteps; }
    INT GetMinOnBlocks() const { return m_minOn; }
    INT GetMinOffBlocks() const { return m_minOff; }
    INT GetTolerance() const { return m_tolerance; }
    bool IsStrict() const { return m_strict; }
    FLOAT GetEnergyRatio() const { return m_energyRatio; }
    FLOAT GetLevel() const { return m_level; }
    INT GetTotalSamples() const { return m_bank ? m_bank->totalSamples : 0; }

private:
    static constexpr int kSubBlocks = 3;  // sub-blocks in one analysis block (BlockValue adds three)
    static constexpr int kKeyLanes = 16;  // rows, columns and their harmonics
    static constexpr int kHistory = 8;    // steps of block values kept (a power of two)
    static constexpr int kLongTurn = 6;   // steps over which a tone's phase turn is also measured
    static constexpr int kRing = 8192;    // samples kept for a second look at a run (a power of two)

    // The filter bank: one record, zero-filled by Init.
    struct Bank {
        alignas(64) float s1[kLanes];
        alignas(64) float s2[kLanes];
        alignas(64) float coef[kLanes];
        // The complex values of the last sub-blocks, newest at index (newest), and their energies.
        alignas(32) float re[kSubBlocks][kLanes];
        alignas(32) float im[kSubBlocks][kLanes];
        double energy[kSubBlocks];
        // The whole block's values of the rows and columns, of this step (current) and the steps
        // before, and this step's powers |Y|^2.
        alignas(32) float blockRe[kHistory][8];
        alignas(32) float blockIm[kHistory][8];
        alignas(32) float power[8];
        uint32_t steps;  // steps since Init
        double blockEnergy;  // sum x^2 over the whole block of this step
        // The last kRing samples, sample t at t mod kRing (t counted as totalSamples counts).
        float ring[kRing];
        INT current;
        INT newest;
        INT subBlocks;  // sub-blocks since Init, up to kSubBlocks
        double energySum;
        INT totalSamples;
        INT blockFill;  // samples in the current sub-block
    };

    // The current run and the key that waits for its report.
    struct Run {
        INT key = -1;
        INT steps = 0;     // valid steps
        INT soft = 0;      // of them, steps that only just missed the group separation
        INT misses = 0;    // invalid steps since the last valid one
        INT start = 0;     // first sample of the first valid block
        INT end = 0;       // end of the last valid block
        // Per tone (0 row, 1 column): sum of each block's value times the conjugate of the one a step
        // before it, the sum of their magnitudes' products, and the sum of the blocks' powers.
        double turnRe[2] = {}, turnIm[2] = {}, turnAbs[2] = {}, blockPower[2] = {};
        double energy = 0.0;  // sum of the blocks' energies (sum x^2 of each)
        // The same sums over the blocks between its first and its last (those two lie partly outside
        // the tone, and noise weighs more in them): the energies and the two tones' powers. The last
        // block's wait for the next one.
        double innerEnergy = 0.0, innerPower[2] = {};
        double waitingEnergy = 0.0, waitingPower[2] = {};
        // The same turn sums over kLongTurn steps (a block and a whole block after it), where the run
        // is that old.
        double longRe[2] = {}, longIm[2] = {}, longAbs[2] = {};
        uint32_t first = 0;  // the step of its first valid block
        double quietest = 0.0;  // the least block energy between the run before it and this one
    };
    // The key last found, until the signal falls quiet: a held note that wavers in and out of a key's
    // checks is one press.
    struct Held {
        INT key = -1;
        double energy = 0.0;  // the mean energy of its blocks
    };
    struct Pending {
        INT key = -1;
        INT at = 0;  // the sample count at which it is reported
        INT start = 0, end = 0;
    };

    // The recursions over n samples (the hot loop).
    void RunFilters(const FLOAT* x, INT n);
    void EndOfSubBlock();
    // Index of the valid key of the block made of the last sub-blocks, or -1; soft: valid but for a
    // group separation missed by less than the leakage of a twisted key gives.
    INT DetectBlock(bool& soft);
    void Step(INT key, bool soft);
    void AddToRun(INT key);
    void EndRun(bool now);
    bool Passes(const Run& run) const;
    bool NoiseBeside(const Run& run, const double (&inner)[2], const double (&w)[2]) const;
    void ReportPending();
    void Reset();
    void BlockValues();
    double HarmonicPower(int lane) const;

    std::unique_ptr<Bank> m_bank;
    float m_coef[kLanes] = {};
    alignas(32) float m_rotRe[kLanes] = {}, m_rotIm[kLanes] = {};    // e^(-i w M) per lane
    alignas(32) float m_rot2Re[kLanes] = {}, m_rot2Im[kLanes] = {};  // e^(-2i w M)
    alignas(32) float m_sinW[kLanes] = {}, m_cosW[kLanes] = {};
    double m_stepTurn[8] = {};  // w M of each row and column: a sub-block's nominal phase turn
    INT m_blockLength = 0;
    INT m_subBlock = 0;        // M
    INT m_windowLength = 0;    // kSubBlocks x M: the samples of one decided block
    INT m_minOn = 0;
    INT m_minOff = 0;
    INT m_minSteps = 0;        // valid steps of a key
    INT m_splitMisses = 0;     // invalid steps that end a run
    INT m_edge = 0;            // samples of a valid block that may lie outside its tone
    bool m_strict = false;
    FLOAT m_colHarmonic = 0.0f;
    FLOAT m_rowHarmonic = 0.0f;
    FLOAT m_energyRatio = 0.0f;
    FLOAT m_level = 0.0f;
    double m_levelPower = 0.0;  // (level x W)^2: the least power of a key's tone
    INT m_tolerance = 0;
    Run m_run;
    Pending m_pending;
    Held m_held;
    double m_gapMin = 0.0;  // the least block energy since the last valid block
    FLOAT m_rows[4];
    FLOAT m_cols[4];
    INT m_keyStart = 0;
    INT m_keyEnd = 0;
};

}  // namespace Orvanel
}  // namespace Vesmor
