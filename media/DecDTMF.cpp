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
constexpr INT kLongBlockMinOnMs = 40;     // on-times from here on use 12.75 ms blocks
constexpr double kLongBlockSamples = 102.0;   // per 8,000 samples per second
constexpr double kShortBlockSamples = 50.0;   // 6.25 ms
constexpr FLOAT kShortBlockEnergyFactor = 0.25f;
constexpr BYTE kMaxVotes = 255;  // the counters saturate
constexpr double kMinKeyShare = 0.6;  // of the block's energy that a pure key's two tones carry (N / 2 x sum x^2)
constexpr double kMaxTwist = 39.8;  // 16 dB: a weaker group further below the stronger is leakage, not a key

INT Wrap(INT a, INT b) { return static_cast<INT>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// The filters' recursions s = c x s1 + (x - s2) over n samples (the subtraction stays off the chain
// from one sample to the next). Every lane is independent: the bank is five vectors of four lanes,
// held in registers for the whole loop (a, b, c: s1, s2 and the coefficients of lanes 4i to 4i + 3),
// and each sample is five vector steps. Two samples a turn let s1 and s2 trade places instead of
// being copied. On x86-64 a build for processors with wider vectors and fused multiply-add is picked
// at load time when the processor has them.
typedef double Lanes4 __attribute__((vector_size(32)));
static_assert(CDecDTMF::kLanes == 20, "the bank is five vectors of four lanes");

#define VESMOR_DTMF_FIVE(op) op(0) op(1) op(2) op(3) op(4)
// The load-time resolver of the clones runs before ThreadSanitizer's runtime is ready (the process
// dies at load), so the ThreadSanitizer build keeps the default build only.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VESMOR_DTMF_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VESMOR_DTMF_CLONES
#endif

VESMOR_DTMF_CLONES void Recurse(double* bankS1, double* bankS2,
                                const double* bankCoef, const FLOAT* x, INT n) {
#define VESMOR_DTMF_LOAD(i)                                  \
    Lanes4 a##i, b##i, c##i;                                 \
    std::memcpy(&a##i, bankS1 + 4 * (i), sizeof(Lanes4));    \
    std::memcpy(&b##i, bankS2 + 4 * (i), sizeof(Lanes4));    \
    std::memcpy(&c##i, bankCoef + 4 * (i), sizeof(Lanes4));
#define VESMOR_DTMF_STEP_B(i) b##i = c##i * a##i + (x0 - b##i);  // b is now the newest
#define VESMOR_DTMF_STEP_A(i) a##i = c##i * b##i + (x1 - a##i);  // and a again
#define VESMOR_DTMF_TAIL(i)                        \
    {                                              \
        const Lanes4 s = c##i * a##i + (x0 - b##i); \
        b##i = a##i;                               \
        a##i = s;                                  \
    }
#define VESMOR_DTMF_STORE(i)                                \
    std::memcpy(bankS1 + 4 * (i), &a##i, sizeof(Lanes4));  \
    std::memcpy(bankS2 + 4 * (i), &b##i, sizeof(Lanes4));
    VESMOR_DTMF_FIVE(VESMOR_DTMF_LOAD)
    INT k = 0;
    for (; k + 2 <= n; k += 2) {
        const double x0 = x[k], x1 = x[k + 1];
        VESMOR_DTMF_FIVE(VESMOR_DTMF_STEP_B)
        VESMOR_DTMF_FIVE(VESMOR_DTMF_STEP_A)
    }
    if (k < n) {
        const double x0 = x[k];
        VESMOR_DTMF_FIVE(VESMOR_DTMF_TAIL)
    }
    VESMOR_DTMF_FIVE(VESMOR_DTMF_STORE)
#undef VESMOR_DTMF_LOAD
#undef VESMOR_DTMF_STEP_B
#undef VESMOR_DTMF_STEP_A
#undef VESMOR_DTMF_TAIL
#undef VESMOR_DTMF_STORE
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
    if (m_blockLength < 1) m_blockLength = 1;
    m_tolerance = static_cast<INT>(m_minOn * 0.35 + 0.5);
    m_missCount = 0;

    const auto coefficient = [rate](FLOAT f) {
        const FLOAT ratio = f / static_cast<FLOAT>(rate > 0 ? rate : 1);
        return 2.0 * std::cos(2.0 * kPi * ratio);
    };
    std::fill(std::begin(m_coef), std::end(m_coef), 0.0);
    for (int i = 0; i < 4; ++i) {
        m_coef[i] = coefficient(m_rows[i]);
        m_coef[4 + i] = coefficient(m_cols[i]);
        m_coef[8 + i] = coefficient(2.0f * m_rows[i]);
        m_coef[12 + i] = coefficient(2.0f * m_cols[i]);
    }
    m_coef[kFax] = coefficient(1100.0f);

    m_bank.reset(new Bank());
    std::memset(m_bank.get(), 0, sizeof(Bank));
    std::memcpy(m_bank->coef, m_coef, sizeof(m_coef));
    Reset();
    return S_OK;
}

void CDecDTMF::OnDTMFKey(char, INT) {}

void CDecDTMF::Run(const FLOAT* x, INT n) {
    Bank& b = *m_bank;
    // Energy in four partial sums, so that the additions do not wait on each other.
    double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
    INT i = 0;
    for (; i + 4 <= n; i += 4) {
        const double a = x[i], c = x[i + 1], d = x[i + 2], f = x[i + 3];
        e0 += a * a;
        e1 += c * c;
        e2 += d * d;
        e3 += f * f;
    }
    for (; i < n; ++i) e0 += static_cast<double>(x[i]) * x[i];
    b.energySum += (e0 + e1) + (e2 + e3);

    Recurse(b.s1, b.s2, b.coef, x, n);
}

void CDecDTMF::OnSamples(const FLOAT* block, INT count, double, double) {
    if (!m_bank || !block) return;
    Bank& b = *m_bank;
    while (count > 0) {
        const INT chunk = std::min(count, m_blockLength - b.blockFill);
        Run(block, chunk);
        b.totalSamples = Wrap(b.totalSamples, chunk);
        b.blockFill += chunk;
        block += chunk;
        count -= chunk;
        if (b.blockFill >= m_blockLength) EndOfBlock();
    }
}

double CDecDTMF::Power(int lane) const {
    const Bank& b = *m_bank;
    return b.s2[lane] * b.s2[lane] + b.s1[lane] * b.s1[lane] - b.s2[lane] * b.s1[lane] * b.coef[lane];
}

INT CDecDTMF::DetectBlock() const {
    double rowPower[4], colPower[4];
    for (int i = 0; i < 4; ++i) {
        rowPower[i] = Power(i);
        colPower[i] = Power(4 + i);
    }
    int row = 0, col = 0;
    for (int i = 1; i < 4; ++i) {
        if (rowPower[i] > rowPower[row]) row = i;
        if (colPower[i] > colPower[col]) col = i;
    }
    const double pr = rowPower[row], pc = colPower[col];
    if (!(pr + pc > m_energyRatio * m_bank->energySum)) return -1;
    // A strong tone between the key frequencies (a chime at 523 + 1046 Hz) leaks into one row and one
    // column enough for the ratio above; a key's own tones carry most of the block's energy.
    if (!(pr + pc >= kMinKeyShare * 0.5 * m_blockLength * m_bank->energySum)) return -1;
    if (m_level != 0.0f) {
        const double n = m_blockLength;
        if (!(std::sqrt(pr) / n >= m_level) || !(std::sqrt(pc) / n >= m_level)) return -1;
    }
    if (m_strict) {
        for (int j = 0; j < 4; ++j) {
            if (j != col && colPower[j] * kSeparation > pc) return -1;
            if (j != row && rowPower[j] * kSeparation > pr) return -1;
        }
    }
    // A lone row or column tone leaks into the other group's filters, some blocks enough to pass the
    // separation test; a key has both groups at comparable levels.
    if (pr > kMaxTwist * pc || pc > kMaxTwist * pr) return -1;
    if (!(pc > m_colHarmonic * Power(12 + col))) return -1;
    if (!(pr > m_rowHarmonic * Power(8 + row))) return -1;
    return 4 * row + col;
}

void CDecDTMF::Reset() {
    std::fill(std::begin(m_votes), std::end(m_votes), 0);
    m_bank->hitCount = 0;
    m_bank->lastKey = -1;
    m_missCount = 0;
}

INT CDecDTMF::BestKey() const {
    INT best = 0;
    for (INT i = 1; i < 16; ++i)
        if (m_votes[i] > m_votes[best]) best = i;
    return best;
}

void CDecDTMF::Report(INT key) {
    m_keyStart = m_bank->runStart;
    m_keyEnd = m_bank->runEnd;
    OnDTMFKey(kKeys[key], m_bank->totalSamples);
    Reset();
}

void CDecDTMF::EndOfBlock() {
    Bank& b = *m_bank;
    const INT blockEnd = b.totalSamples;
    const INT blockStart = Wrap(blockEnd, -b.blockFill);
    const INT key = DetectBlock();
    const INT on = m_minOn, off = m_minOff, tol = m_tolerance;
    if (key >= 0) {
        if (b.hitCount == 0 && b.lastKey == -1) b.runStart = blockStart;
        if (m_votes[key] < kMaxVotes) ++m_votes[key];
        ++b.hitCount;
        if (b.lastKey != key && b.hitCount >= on) {
            const INT best = BestKey();
            if (m_votes[best] >= on) {
                Report(best);
                b.runStart = blockStart;
            } else if (b.hitCount > 3 * on) {
                Reset();
                b.runStart = blockStart;
            }
        }
        b.runEnd = blockEnd;
        b.lastKey = key;
        m_missCount = 0;
    } else if (b.hitCount < tol) {
        if (b.hitCount > 0) Reset();  // a burst shorter than the tolerance
    } else {
        ++m_missCount;
        if (b.hitCount < on) {
            if (m_missCount > 2 * tol) Reset();
        } else if (m_missCount >= off) {
            const INT best = BestKey();
            const INT votes = m_votes[best];
            if (votes >= on || (votes > on - tol && b.hitCount >= tol + on - 1))
                Report(best);
            else if (b.hitCount > 2 * on)
                Reset();
        }
    }
    // A fresh bank for the next block; the sample count runs on.
    std::fill(std::begin(b.s1), std::end(b.s1), 0.0);
    std::fill(std::begin(b.s2), std::end(b.s2), 0.0);
    std::memcpy(b.coef, m_coef, sizeof(m_coef));
    b.energySum = 0.0;
    b.blockFill = 0;
}

}  // namespace Orvanel
}  // namespace Vesmor
