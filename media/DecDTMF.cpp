#include "media/DecDTMF.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Vesmor {
namespace Orvanel {

namespace {

constexpr char kKeys[] = "123A456B789C*0#D";  // index = 4 x row + column
constexpr double kPi = 3.14159265358979323846;
constexpr double kSeparation = 6.3;       // 8 dB: another row or column this close to the winner spoils the block
constexpr double kSoftSeparation = 2.5;   // 4 dB: closer than this spoils it outright (see DetectBlock)
constexpr INT kLongBlockMinOnMs = 40;     // on-times from here on use 12.75 ms blocks
constexpr double kLongBlockSamples = 102.0;   // per 8,000 samples per second
constexpr double kShortBlockSamples = 50.0;   // 6.25 ms
constexpr FLOAT kShortBlockEnergyFactor = 0.25f;
constexpr double kMinKeyShare = 0.7;  // of the block's energy that a pure key's two tones carry (N / 2 x sum x^2)
constexpr double kMaxTwist = 39.8;    // 16 dB: a weaker group further below the stronger is leakage, not a key
constexpr double kOnShare = 0.8;      // of the on-time that a key's valid blocks must span
constexpr double kBridgeSeconds = 0.018;  // a gap is bridged when its invalid steps span less than this
constexpr double kMaxOffset = 0.0165;  // a tone's largest relative offset from its nominal frequency (1.65 %)
constexpr double kMinSteadiness = 0.9;  // |sum of phase turns| / sum of their magnitudes, step to step
constexpr double kMinLongSteadiness = 0.985;  // the same over six steps (25.5 ms at 8 kHz)
constexpr double kOctave = 0.01;      // tones this close to 2 : 1 are harmonics of one note
constexpr double kMaxNormalTwist = 0.126;  // 9 dB: the column tone's least power, relative to the row's
constexpr double kMaxReverseTwist = 3.16;  // 5 dB: its largest
constexpr double kMinRunShare = 0.84;  // of a run's inner blocks' energy that its key's two tones carry (-0.76 dB)
constexpr double kMinNoisyShare = 0.7;  // the least share in noise (-1.5 dB; white noise 6 dB below a key leaves 0.8)
constexpr double kMinNoiseLike = 0.8;   // of what is left beside such a key, the least share two samples leave unpredicted
constexpr double kQuiet = 0.25;        // 6 dB: a block this far below a held key's blocks ends its press

INT Wrap(INT a, INT b) { return static_cast<INT>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// The filters' recursions s = c x s1 - s2 + x over n samples, and the samples' energy. Every lane is
// independent: the bank is two vectors of eight lanes, held in registers for the whole loop (a, b, c:
// s1, s2 and the coefficients of lanes 8i to 8i + 7). Two samples a turn, both computed from the pair
// before, let s1 and s2 trade places instead of being copied and halve the chain of dependent steps.
// Single precision is ample over a sub-block of a few dozen samples.
// On x86-64 a build for processors with wider vectors and fused multiply-add is picked at load time
// when the processor has them.
typedef float Lanes8 __attribute__((vector_size(32)));
static_assert(CDecDTMF::kLanes == 16, "the bank is two vectors of eight lanes");

#define VESMOR_DTMF_TWO(op) op(0) op(1)
// The load-time resolver of the clones runs before ThreadSanitizer's runtime is ready (the process
// dies at load), so the ThreadSanitizer build keeps the default build only.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VESMOR_DTMF_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VESMOR_DTMF_CLONES
#endif
// Products and sums fused where the processor can (the build's standard mode keeps them apart).
#if defined(__GNUC__) && !defined(__clang__)
#define VESMOR_DTMF_CONTRACT __attribute__((optimize("fp-contract=fast")))
#else
#define VESMOR_DTMF_CONTRACT
#endif

VESMOR_DTMF_CLONES VESMOR_DTMF_CONTRACT float Recurse(float* bankS1, float* bankS2, const float* bankCoef, const FLOAT* x, INT n) {
#define VESMOR_DTMF_LOAD(i)                                  \
    Lanes8 a##i, b##i, c##i;                                 \
    std::memcpy(&a##i, bankS1 + 8 * (i), sizeof(Lanes8));    \
    std::memcpy(&b##i, bankS2 + 8 * (i), sizeof(Lanes8));    \
    std::memcpy(&c##i, bankCoef + 8 * (i), sizeof(Lanes8));  \
    const Lanes8 d##i = c##i * c##i - 1.0f;
// Two samples a turn, both from the pair before: s[n] = c s[n-1] - s[n-2] + x[n], and
// s[n+1] = (c^2 - 1) s[n-1] - c s[n-2] + c x[n] + x[n+1], so that the chain from one pair to the next is
// one multiplication and one addition for two samples (a: s[n-1], b: s[n-2]; d = c^2 - 1).
#define VESMOR_DTMF_PAIR(i)                                       \
    {                                                             \
        const Lanes8 p = c##i * a##i + (x0 - b##i);               \
        const Lanes8 q = d##i * a##i + ((c##i * x0 + x1) - c##i * b##i); \
        b##i = p;                                                 \
        a##i = q;                                                 \
    }
#define VESMOR_DTMF_TAIL(i)                         \
    {                                               \
        const Lanes8 s = c##i * a##i + (x0 - b##i); \
        b##i = a##i;                                \
        a##i = s;                                   \
    }
#define VESMOR_DTMF_STORE(i)                                \
    std::memcpy(bankS1 + 8 * (i), &a##i, sizeof(Lanes8));  \
    std::memcpy(bankS2 + 8 * (i), &b##i, sizeof(Lanes8));
    VESMOR_DTMF_TWO(VESMOR_DTMF_LOAD)
    float e0 = 0.0f, e1 = 0.0f;
    INT k = 0;
    for (; k + 2 <= n; k += 2) {
        const float x0 = x[k], x1 = x[k + 1];
        e0 += x0 * x0;
        e1 += x1 * x1;
        VESMOR_DTMF_TWO(VESMOR_DTMF_PAIR)
    }
    if (k < n) {
        const float x0 = x[k];
        e0 += x0 * x0;
        VESMOR_DTMF_TWO(VESMOR_DTMF_TAIL)
    }
    VESMOR_DTMF_TWO(VESMOR_DTMF_STORE)
#undef VESMOR_DTMF_LOAD
#undef VESMOR_DTMF_PAIR
#undef VESMOR_DTMF_TAIL
#undef VESMOR_DTMF_STORE
    return e0 + e1;
}

}  // namespace

CDecDTMF::CDecDTMF() : m_rows{697.0f, 770.0f, 852.0f, 941.0f}, m_cols{1209.0f, 1336.0f, 1477.0f, 1633.0f} {}

HRESULT CDecDTMF::Init(FLOAT levelDb, FLOAT energyRatio, INT minOnMs, INT minOffMs, FLOAT colHarmonic,
                       FLOAT rowHarmonic, INT strict) {
    if (!m_sample) return E_FAIL;
    const INT rate = GetSampleRate();
    m_level = static_cast<FLOAT>(std::exp(std::log(10.0) * levelDb / 20.0));
    m_energyRatio = energyRatio;
    m_colHarmonic = colHarmonic;
    m_rowHarmonic = rowHarmonic;
    m_strict = strict != 0;
    if (minOnMs >= kLongBlockMinOnMs) {
        m_blockLength = static_cast<INT>(rate * kLongBlockSamples / 8000.0);
        m_minOn = (8 * minOnMs) / static_cast<INT>(kLongBlockSamples);
        m_minOff = std::max(0, (8 * minOffMs) / static_cast<INT>(kLongBlockSamples));
    } else {
        m_blockLength = static_cast<INT>(rate * kShortBlockSamples / 8000.0);
        m_minOn = std::max(1, (8 * minOnMs) / static_cast<INT>(kShortBlockSamples) - 1);
        m_minOff = std::max(0, (8 * minOffMs) / static_cast<INT>(kShortBlockSamples) - 1);
        m_strict = false;
        m_energyRatio *= kShortBlockEnergyFactor;
    }
    if (m_blockLength < kSubBlocks) m_blockLength = kSubBlocks;
    m_tolerance = static_cast<INT>(m_minOn * 0.35 + 0.5);

    // Steps of a third of a block. A valid block may hold up to (1 - share) of it outside the tone,
    // so the valid blocks of a tone of D samples span about D - (2 share - 1) N samples.
    m_subBlock = m_blockLength / kSubBlocks;
    m_windowLength = kSubBlocks * m_subBlock;
    m_levelPower = static_cast<double>(m_level) * m_windowLength * (static_cast<double>(m_level) * m_windowLength);
    const double onSamples = std::max(0, minOnMs) * static_cast<double>(rate) / 1000.0;
    const double spread = (2.0 * kMinKeyShare - 1.0) * m_windowLength;
    m_minSteps = std::max(2, static_cast<INT>(std::lround((kOnShare * onSamples - spread) / m_subBlock)));
    m_splitMisses = std::max(2, static_cast<INT>(std::lround((kBridgeSeconds * rate + spread) / m_subBlock)));
    m_edge = static_cast<INT>(std::lround((1.0 - kMinKeyShare) * m_windowLength));

    std::fill(std::begin(m_coef), std::end(m_coef), 0.0f);
    const double safeRate = rate > 0 ? rate : 1;
    const auto setLane = [&](int lane, FLOAT f) {
        const FLOAT ratio = f / static_cast<FLOAT>(safeRate);
        const double w = 2.0 * kPi * ratio;
        m_coef[lane] = static_cast<float>(2.0 * std::cos(w));
        {
            m_cosW[lane] = static_cast<float>(std::cos(w));
            m_sinW[lane] = static_cast<float>(std::sin(w));
            m_rotRe[lane] = static_cast<float>(std::cos(w * m_subBlock));
            m_rotIm[lane] = static_cast<float>(-std::sin(w * m_subBlock));
            m_rot2Re[lane] = static_cast<float>(std::cos(2.0 * w * m_subBlock));
            m_rot2Im[lane] = static_cast<float>(-std::sin(2.0 * w * m_subBlock));
            if (lane < 8) m_stepTurn[lane] = w * m_subBlock;
        }
    };
    for (int i = 0; i < 4; ++i) {
        setLane(i, m_rows[i]);
        setLane(4 + i, m_cols[i]);
        setLane(8 + i, 2.0f * m_rows[i]);
        setLane(12 + i, 2.0f * m_cols[i]);
    }

    m_bank.reset(new Bank());
    std::memset(m_bank.get(), 0, sizeof(Bank));
    std::memcpy(m_bank->coef, m_coef, sizeof(m_coef));
    Reset();
    return S_OK;
}

void CDecDTMF::OnDTMFKey(char, INT) {}

void CDecDTMF::RunFilters(const FLOAT* x, INT n) {
    Bank& b = *m_bank;
    b.energySum += Recurse(b.s1, b.s2, b.coef, x, n);
}

void CDecDTMF::OnSamples(const FLOAT* block, INT count, double, double) {
    if (!m_bank || !block) return;
    Bank& b = *m_bank;
    // Kept for a second look at a run (NoiseBeside).
    for (INT done = 0; done < count;) {
        const uint32_t at = (static_cast<uint32_t>(b.totalSamples) + static_cast<uint32_t>(done)) & (kRing - 1);
        const INT n = std::min<INT>(count - done, static_cast<INT>(kRing - at));
        std::memcpy(b.ring + at, block + done, static_cast<size_t>(n) * sizeof(float));
        done += n;
    }
    while (count > 0) {
        const INT chunk = std::min(count, m_subBlock - b.blockFill);
        RunFilters(block, chunk);
        b.totalSamples = Wrap(b.totalSamples, chunk);
        b.blockFill += chunk;
        block += chunk;
        count -= chunk;
        if (b.blockFill >= m_subBlock) EndOfSubBlock();
    }
}

namespace {

// Once a step the bank's lanes go four at a time, the width every x86-64 processor has.
typedef float Lanes4 __attribute__((vector_size(16)));
inline Lanes4 Load4(const float* p, int i) {
    Lanes4 v;
    std::memcpy(&v, p + 4 * i, sizeof v);
    return v;
}
inline void Store4(float* p, int i, const Lanes4& v) { std::memcpy(p + 4 * i, &v, sizeof v); }

}  // namespace

void CDecDTMF::EndOfSubBlock() {
    Bank& b = *m_bank;
    // The sub-block's complex value per filter: s1 - s2 e^(-i w).
    const INT slot = (b.newest + 1) % kSubBlocks;
    for (int i = 0; i < kLanes / 4; ++i) {
        const Lanes4 s1 = Load4(b.s1, i), s2 = Load4(b.s2, i);
        Store4(b.re[slot], i, s1 - s2 * Load4(m_cosW, i));
        Store4(b.im[slot], i, s2 * Load4(m_sinW, i));
        Store4(b.s1, i, Lanes4{});
        Store4(b.s2, i, Lanes4{});
    }
    b.energy[slot] = b.energySum;
    b.newest = slot;
    if (b.subBlocks < kSubBlocks) ++b.subBlocks;
    b.energySum = 0.0;
    b.blockFill = 0;
    if (b.subBlocks < kSubBlocks) return;
    bool soft = false;
    const INT key = DetectBlock(soft);
    Step(key, soft);
    if (m_pending.key >= 0 && static_cast<int32_t>(static_cast<uint32_t>(b.totalSamples) -
                                                   static_cast<uint32_t>(m_pending.at)) >= 0)
        ReportPending();
}

// The Goertzel value of the whole block for the rows and columns: the sub-blocks' values, each turned
// by the phase its filter advances over the sub-blocks after it, added (Y2 + r Y1 + r^2 Y0 for the
// newest Y0 and the oldest Y2, r = e^(-i w M)); and its power. Into the next slot of the history.
void CDecDTMF::BlockValues() {
    Bank& b = *m_bank;
    b.current = (b.current + 1) & (kHistory - 1);
    ++b.steps;
    const int n = b.newest, m = (n + kSubBlocks - 1) % kSubBlocks, o = (m + kSubBlocks - 1) % kSubBlocks;
    for (int i = 0; i < 8 / 4; ++i) {  // the rows and columns; a harmonic only when it is asked for
        const Lanes4 nr = Load4(b.re[n], i), ni = Load4(b.im[n], i);
        const Lanes4 mr = Load4(b.re[m], i), mi = Load4(b.im[m], i);
        const Lanes4 r1 = Load4(m_rotRe, i), i1 = Load4(m_rotIm, i);
        const Lanes4 r2 = Load4(m_rot2Re, i), i2 = Load4(m_rot2Im, i);
        const Lanes4 re = Load4(b.re[o], i) + (mr * r1 - mi * i1) + (nr * r2 - ni * i2);
        const Lanes4 im = Load4(b.im[o], i) + (mr * i1 + mi * r1) + (nr * i2 + ni * r2);
        Store4(b.blockRe[b.current], i, re);
        Store4(b.blockIm[b.current], i, im);
        Store4(b.power, i, re * re + im * im);
    }
}

// The same for one harmonic filter: its power only.
double CDecDTMF::HarmonicPower(int lane) const {
    const Bank& b = *m_bank;
    const int n = b.newest, m = (n + kSubBlocks - 1) % kSubBlocks, o = (m + kSubBlocks - 1) % kSubBlocks;
    const double re = b.re[o][lane] + (b.re[m][lane] * m_rotRe[lane] - b.im[m][lane] * m_rotIm[lane]) +
                      (b.re[n][lane] * m_rot2Re[lane] - b.im[n][lane] * m_rot2Im[lane]);
    const double im = b.im[o][lane] + (b.re[m][lane] * m_rotIm[lane] + b.im[m][lane] * m_rotRe[lane]) +
                      (b.re[n][lane] * m_rot2Im[lane] + b.im[n][lane] * m_rot2Re[lane]);
    return re * re + im * im;
}

INT CDecDTMF::DetectBlock(bool& soft) {
    Bank& bank = *m_bank;
    soft = false;
    BlockValues();
    const float* rowPower = bank.power;
    const float* colPower = bank.power + 4;
    // The strongest row and column, without a branch on which (ties keep the lower index).
    int row = 0, col = 0;
    float bestRow = rowPower[0], bestCol = colPower[0];
    for (int i = 1; i < 4; ++i) {
        row = rowPower[i] > bestRow ? i : row;
        bestRow = std::max(bestRow, rowPower[i]);
        col = colPower[i] > bestCol ? i : col;
        bestCol = std::max(bestCol, colPower[i]);
    }
    double energy = 0.0;
    for (int k = 0; k < kSubBlocks; ++k) energy += bank.energy[k];
    bank.blockEnergy = energy;
    const double pr = rowPower[row], pc = colPower[col];
    if (!(pr + pc > m_energyRatio * energy)) return -1;
    // A strong tone between the key frequencies (a chime at 523 + 1046 Hz) leaks into one row and one
    // column enough for the ratio above; a key's own tones carry most of the block's energy.
    if (!(pr + pc >= kMinKeyShare * 0.5 * m_windowLength * energy)) return -1;
    // sqrt(P) / N >= level, as powers.
    if (m_level != 0.0f && (!(pr >= m_levelPower) || !(pc >= m_levelPower))) return -1;
    if (m_strict) {
        // The weaker tone of a twisted key, and the stronger one's leakage beside it, can bring a
        // neighbour of the weaker one within 8 dB of it in some blocks (941 Hz with 1,336 Hz 8 dB below
        // puts 1,209 Hz 7.5 dB below 1,336 Hz in one block of three); such a block counts for a run
        // only beside clean ones.
        for (int j = 0; j < 4; ++j) {
            if (j != col && colPower[j] * kSeparation > pc) {
                if (colPower[j] * kSoftSeparation > pc) return -1;
                soft = true;
            }
            if (j != row && rowPower[j] * kSeparation > pr) {
                if (rowPower[j] * kSoftSeparation > pr) return -1;
                soft = true;
            }
        }
    }
    // A lone row or column tone leaks into the other group's filters, some blocks enough to pass the
    // separation test; a key has both groups at comparable levels.
    if (pr > kMaxTwist * pc || pc > kMaxTwist * pr) return -1;
    if (!(pc > m_colHarmonic * HarmonicPower(12 + col))) return -1;
    if (!(pr > m_rowHarmonic * HarmonicPower(8 + row))) return -1;
    return 4 * row + col;
}

void CDecDTMF::Reset() {
    m_run = Run();
    m_pending = Pending();
    m_held = Held();
    m_gapMin = HUGE_VAL;
}

// The run's measures of its key's two tones: the turn of the block's value since the block one step
// before, and the block's power.
void CDecDTMF::AddToRun(INT key) {
    const Bank& b = *m_bank;
    const int lanes[2] = {key / 4, 4 + key % 4};
    for (int g = 0; g < 2; ++g) {
        const int l = lanes[g];
        const double nr = b.blockRe[b.current][l], ni = b.blockIm[b.current][l];
        const int before = (b.current + kHistory - 1) & (kHistory - 1);
        const double br = b.blockRe[before][l], bi = b.blockIm[before][l];
        m_run.blockPower[g] += nr * nr + ni * ni;
        if (m_run.steps > 2) m_run.innerPower[g] += m_run.waitingPower[g];
        m_run.waitingPower[g] = nr * nr + ni * ni;
        m_run.turnRe[g] += nr * br + ni * bi;
        m_run.turnIm[g] += ni * br - nr * bi;
        m_run.turnAbs[g] += std::sqrt((nr * nr + ni * ni) * (br * br + bi * bi));
        if (b.steps - m_run.first >= static_cast<uint32_t>(kLongTurn)) {
            const int then = (b.current + kHistory - kLongTurn) & (kHistory - 1);
            const double tr = b.blockRe[then][l], ti = b.blockIm[then][l];
            m_run.longRe[g] += nr * tr + ni * ti;
            m_run.longIm[g] += ni * tr - nr * ti;
            m_run.longAbs[g] += std::sqrt((nr * nr + ni * ni) * (tr * tr + ti * ti));
        }
    }
    m_run.energy += b.blockEnergy;
    if (m_run.steps > 2) m_run.innerEnergy += m_run.waitingEnergy;
    m_run.waitingEnergy = b.blockEnergy;
}

bool CDecDTMF::Passes(const Run& run) const {
    if (run.steps < m_minSteps || 2 * (run.steps - run.soft) < m_minSteps) return false;
    const int lanes[2] = {run.key / 4, 4 + run.key % 4};
    double power[2], hz[2], inner[2], w[2];
    for (int g = 0; g < 2; ++g) {
        const double turn = std::hypot(run.turnRe[g], run.turnIm[g]);
        if (!(turn >= kMinSteadiness * run.turnAbs[g])) return false;
        if (!(std::hypot(run.longRe[g], run.longIm[g]) >= kMinLongSteadiness * run.longAbs[g])) return false;
        // The phase a step adds beyond the nominal frequency's: the offset, as a share of it.
        double extra = std::atan2(run.turnIm[g], run.turnRe[g]) - m_stepTurn[lanes[g]];
        extra -= 2.0 * kPi * std::floor(extra / (2.0 * kPi) + 0.5);
        if (!(std::fabs(extra) <= kMaxOffset * m_stepTurn[lanes[g]])) return false;
        hz[g] = (g == 0 ? m_rows[run.key / 4] : m_cols[run.key % 4]) * (1.0 + extra / m_stepTurn[lanes[g]]);
        // The blocks' power, less what a filter of N samples loses on a tone that far off its
        // frequency: (sin(d N / 2) / (N sin(d / 2)))^2 for an offset of d radians per sample.
        const double d = extra / m_subBlock, n = m_windowLength;
        const double gain = std::fabs(d) < 1e-9 ? 1.0 : std::pow(std::sin(d * n / 2) / (n * std::sin(d / 2)), 2.0);
        power[g] = run.blockPower[g] / std::max(gain, 0.05);
        inner[g] = run.innerPower[g] / std::max(gain, 0.05);
        w[g] = (m_stepTurn[lanes[g]] + extra) / m_subBlock;
    }
    // A note and its octave: 830 Hz and 1,660 Hz (852 Hz 2.5 % low, 1,633 Hz 1.7 % high) are one
    // tone's first two harmonics (no key's two tones within 1.5 % of theirs are).
    if (std::fabs(hz[1] / hz[0] - 2.0) < kOctave * 2.0) return false;
    if (!(power[1] >= kMaxNormalTwist * power[0] && power[1] <= kMaxReverseTwist * power[0])) return false;
    // What sounds beside the pair, over the blocks between the first and the last (over all of them in
    // a run of two): a tone's energy over a block of W samples is 2 |Y|^2 / W.
    if (run.steps <= 2) return 2.0 * (power[0] + power[1]) >= kMinRunShare * m_windowLength * run.energy;
    const double n = m_windowLength;
    if (2.0 * (inner[0] + inner[1]) >= kMinRunShare * n * run.innerEnergy) return true;
    // Less than that is a key only in noise.
    if (!(2.0 * (inner[0] + inner[1]) >= kMinNoisyShare * n * run.innerEnergy)) return false;
    return NoiseBeside(run, inner, w);
}

// Whether what sounds beside a run's pair is noise, not a tone: over the run's samples half a block
// inside its ends, the pair's part of the energy and of the lagged sums (a tone of energy E and w
// radians a sample adds E cos(k w) to the sum of x[n] x[n-k]) is taken away, and the best predictor of
// what is left from its two samples before must leave most of it unpredicted, as it does of white
// noise and not of a tone (Levinson: r1, r2 the left lagged sums over the left energy; error
// (1 - r1^2)(1 - k2^2), k2 = (r2 - r1^2) / (1 - r1^2)).
bool CDecDTMF::NoiseBeside(const Run& run, const double (&inner)[2], const double (&w)[2]) const {
    const Bank& b = *m_bank;
    const uint32_t now = static_cast<uint32_t>(b.totalSamples);
    uint32_t from = static_cast<uint32_t>(run.start) + static_cast<uint32_t>(m_windowLength / 2);
    const uint32_t to = static_cast<uint32_t>(run.end) - static_cast<uint32_t>(m_windowLength / 2);
    if (static_cast<int32_t>(to - from) < 3 * m_subBlock) return false;
    if (now - from > static_cast<uint32_t>(kRing)) from = now - static_cast<uint32_t>(kRing) + 2;
    double r0 = 0.0, r1 = 0.0, r2 = 0.0;
    float x1 = b.ring[(from - 1) & (kRing - 1)], x2 = b.ring[(from - 2) & (kRing - 1)];
    for (uint32_t t = from; t != to; ++t) {
        const float x = b.ring[t & (kRing - 1)];
        r0 += static_cast<double>(x) * x;
        r1 += static_cast<double>(x) * x1;
        r2 += static_cast<double>(x) * x2;
        x2 = x1;
        x1 = x;
    }
    // Each tone's energy per sample over the inner blocks: 2 |Y|^2 / W^2 a block.
    const double blocks = std::max(1, run.steps - 2), length = static_cast<double>(to - from);
    double pair[2];
    for (int g = 0; g < 2; ++g)
        pair[g] = 2.0 * inner[g] / (static_cast<double>(m_windowLength) * m_windowLength * blocks) * length;
    const double q0 = r0 - pair[0] - pair[1];
    if (!(q0 > 0.0)) return true;
    const double q1 = r1 - pair[0] * std::cos(w[0]) - pair[1] * std::cos(w[1]);
    const double q2 = r2 - pair[0] * std::cos(2.0 * w[0]) - pair[1] * std::cos(2.0 * w[1]);
    const double k1 = std::clamp(q1 / q0, -1.0, 1.0), c2 = std::clamp(q2 / q0, -1.0, 1.0);
    const double e1 = 1.0 - k1 * k1;
    if (!(e1 > 1e-9)) return false;
    const double k2 = std::clamp((c2 - k1 * k1) / e1, -1.0, 1.0);
    return e1 * (1.0 - k2 * k2) >= kMinNoiseLike;
}

void CDecDTMF::EndRun(bool now) {
    if (Passes(m_run)) {
        // The same key again without the signal falling quiet in between: the press goes on.
        const bool goesOn = m_held.key == m_run.key && m_run.quietest >= kQuiet * m_held.energy;
        m_held.key = m_run.key;
        m_held.energy = m_run.energy / m_run.steps;
        if (!goesOn) {
            const INT toneEnd = Wrap(m_run.end, m_subBlock - m_edge);  // never before the tone's end
            m_pending.key = m_run.key;
            m_pending.start = m_run.start;
            m_pending.end = m_run.end;
            m_pending.at = now ? m_bank->totalSamples : Wrap(toneEnd, m_minOff * m_blockLength);
        }
    }
    m_run = Run();
    if (now) ReportPending();
}

void CDecDTMF::ReportPending() {
    if (m_pending.key < 0) return;
    const Pending p = m_pending;
    m_pending = Pending();
    m_keyStart = p.start;
    m_keyEnd = p.end;
    OnDTMFKey(kKeys[p.key], m_bank->totalSamples);
}

void CDecDTMF::Step(INT key, bool soft) {
    const INT blockEnd = m_bank->totalSamples;
    if (key >= 0 && key == m_run.key) {
        m_gapMin = HUGE_VAL;
        ++m_run.steps;
        if (soft) ++m_run.soft;
        m_run.misses = 0;
        m_run.end = blockEnd;
        AddToRun(key);
        return;
    }
    if (key >= 0) {
        if (m_run.key >= 0) EndRun(true);  // straight into another key
        ReportPending();
        m_run.key = key;
        m_run.quietest = m_gapMin;
        m_gapMin = HUGE_VAL;
        m_run.first = m_bank->steps;
        m_run.steps = 1;
        m_run.soft = soft ? 1 : 0;
        m_run.start = Wrap(blockEnd, -m_windowLength);
        m_run.end = blockEnd;
        AddToRun(key);
        return;
    }
    m_gapMin = std::min(m_gapMin, m_bank->blockEnergy);
    if (m_run.key >= 0 && ++m_run.misses >= m_splitMisses) EndRun(false);
}

}  // namespace Orvanel
}  // namespace Vesmor
