#include "media/Sample.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

namespace Vesmor {
namespace Orvanel {

INT CSample::Init(INT bitsPerSample, INT sampleRate, FLOAT silenceDb, INT blockLength) {
    m_sampleRate = sampleRate;
    m_bytesPerSample = bitsPerSample / 8;
    if (m_block && m_capacity < blockLength) {
        m_block.reset();
        m_capacity = 0;
    }
    if (!m_block && blockLength > 0) {
        m_block.reset(new FLOAT[static_cast<size_t>(blockLength)]);
        m_capacity = blockLength;
    }
    m_silenceDb = silenceDb;
    m_blockLength = blockLength;
    const FLOAT ln10 = std::log(10.0f);
    m_silenceAmplitude = static_cast<FLOAT>(std::exp(static_cast<double>(ln10) * silenceDb / 20.0));
    m_position = 0;
    return 0;
}

INT CSample::AddListener(CSampleEvent* listener) {
    if (!listener) return 0;
    const auto at = std::lower_bound(m_listeners.begin(), m_listeners.end(), listener, std::less<CSampleEvent*>());
    if (at == m_listeners.end() || *at != listener) m_listeners.insert(at, listener);
    return 0;
}

namespace {

// Eight floats in one vector (two SSE or one AVX register): the loop below goes eight samples a turn,
// whatever the optimiser's cost model makes of plain loops, with a scalar tail. Vector types are
// converted and reinterpreted as values (never through memory), so that nothing spills to the stack.
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));
typedef int16_t Shorts8 __attribute__((vector_size(16)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));

// The widths' samples as floats: one at index i, or eight from index i on (passed out by reference:
// a vector returned by value would change with the build's vector width).
struct Unsigned8 {
    static constexpr INT kBytes = 1;
    static FLOAT One(const BYTE* in, INT i) { return (static_cast<FLOAT>(in[i]) - 127.0f) * 0.0078125f; }
    static void Eight(const BYTE* in, INT i, Floats8& out) {
        Bytes8 v;
        std::memcpy(&v, in + i, sizeof v);
        out = (__builtin_convertvector(v, Floats8) - 127.0f) * 0.0078125f;
    }
};
constexpr FLOAT kScale16 = static_cast<FLOAT>(1.0 / 32767.0);  // a multiplication, never a division
struct Signed16 {
    static constexpr INT kBytes = 2;
    static FLOAT One(const BYTE* in, INT i) {
        int16_t v;
        std::memcpy(&v, in + 2 * i, sizeof v);
        return static_cast<FLOAT>(v) * kScale16;
    }
    static void Eight(const BYTE* in, INT i, Floats8& out) {
        Shorts8 v;
        std::memcpy(&v, in + 2 * i, sizeof v);
        out = __builtin_convertvector(v, Floats8) * kScale16;
    }
};
// 32-bit samples are IEEE floats, full scale at 1.0, taken as they are.
struct Float32 {
    static constexpr INT kBytes = 4;
    static FLOAT One(const BYTE* in, INT i) {
        FLOAT v;
        std::memcpy(&v, in + 4 * i, sizeof v);
        return v;
    }
    static void Eight(const BYTE* in, INT i, Floats8& out) { std::memcpy(&out, in + 4 * i, sizeof out); }
};

// The sums of one run of a block: of squares, of absolute first differences, and of the samples.
struct Sums {
    double energy = 0.0, activity = 0.0, sum = 0.0;
};

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// A build for processors with wider vectors is picked at load time (not under ThreadSanitizer, whose
// runtime is not ready when the resolver runs).
#define VESMOR_PUMP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VESMOR_PUMP_CLONES
#endif

// Converts n >= 1 samples of in to out, less the DC estimate, and adds their sums; previous is the raw
// sample before in[0]. One pass, eight samples a turn: the sample before each lane is read (and
// converted) again from the input. Partial sums in floats (a block is at most a few hundred samples).
template <class Width>
__attribute__((always_inline)) inline FLOAT PumpRun(const BYTE* in, FLOAT* out, INT n, FLOAT previous, FLOAT dc,
                                                    Sums& sums) {
    Floats8 e = {}, a = {}, m = {};
    const FLOAT x0 = Width::One(in, 0);
    const FLOAT d0 = x0 - previous;
    FLOAT es = x0 * x0, as = d0 > 0.0f ? d0 : -d0, ms = x0;
    out[0] = x0 - dc;
    INT i = 1;
    for (; i + 8 <= n; i += 8) {
        Floats8 v, w;
        Width::Eight(in, i, v);
        Width::Eight(in, i - 1, w);
        const Floats8 magnitude = reinterpret_cast<Floats8>(reinterpret_cast<Ints8>(v - w) & 0x7FFFFFFF);
        e += v * v;
        a += magnitude;
        m += v;
        const Floats8 o = v - dc;
        std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < n; ++i) {
        const FLOAT x = Width::One(in, i), d = x - Width::One(in, i - 1);
        es += x * x;
        as += d > 0.0f ? d : -d;
        ms += x;
        out[i] = x - dc;
    }
    double et = es, at = as, mt = ms;
    for (int k = 0; k < 8; ++k) {
        et += e[k];
        at += a[k];
        mt += m[k];
    }
    sums.energy += et;
    sums.activity += at;
    sums.sum += mt;
    return Width::One(in, n - 1);
}

// One function per width, each built for the processor at hand (multiversioned functions cannot be
// templates everywhere).
VESMOR_PUMP_CLONES FLOAT Pump8(const BYTE* in, FLOAT* out, INT n, FLOAT previous, FLOAT dc, Sums& sums) {
    return PumpRun<Unsigned8>(in, out, n, previous, dc, sums);
}
VESMOR_PUMP_CLONES FLOAT Pump16(const BYTE* in, FLOAT* out, INT n, FLOAT previous, FLOAT dc, Sums& sums) {
    return PumpRun<Signed16>(in, out, n, previous, dc, sums);
}
VESMOR_PUMP_CLONES FLOAT Pump32(const BYTE* in, FLOAT* out, INT n, FLOAT previous, FLOAT dc, Sums& sums) {
    return PumpRun<Float32>(in, out, n, previous, dc, sums);
}
template <class Width>
FLOAT Pump(const BYTE* in, FLOAT* out, INT n, FLOAT previous, FLOAT dc, Sums& sums) {
    if constexpr (Width::kBytes == 1) return Pump8(in, out, n, previous, dc, sums);
    else if constexpr (Width::kBytes == 2) return Pump16(in, out, n, previous, dc, sums);
    else return Pump32(in, out, n, previous, dc, sums);
}

}  // namespace

INT CSample::Process(const BYTE* data, INT length, INT flush) {
    if (m_bytesPerSample != 1 && m_bytesPerSample != 2 && m_bytesPerSample != 4) return -1;
    if (!m_block || m_blockLength <= 0) return -1;
    if (data && length > 0) {
        switch (m_bytesPerSample) {
        case 1: PutSamples<Unsigned8>(data, length); break;
        case 2: PutSamples<Signed16>(data, length / 2); break;
        default: PutSamples<Float32>(data, length / 4); break;
        }
    }
    if (flush && m_fill > 0) CloseBlock(false);
    return 0;
}

// The runs of the buffer up to each block's end; the block is never overrun.
template <class Width>
void CSample::PutSamples(const BYTE* data, INT samples) {
    Sums sums{m_energySum, m_activitySum, m_sum};
    while (samples > 0) {
        const INT n = std::min(samples, m_blockLength - m_fill);
        // The DC estimate moves only when a block closes, so one value serves the whole run.
        m_previous = Pump<Width>(data, m_block.get() + m_fill, n, m_previous, m_dc, sums);
        data += static_cast<size_t>(n) * Width::kBytes;
        samples -= n;
        m_fill += n;
        if (m_fill >= m_blockLength) {
            m_energySum = sums.energy;
            m_activitySum = sums.activity;
            m_sum = sums.sum;
            const FLOAT last = m_previous;
            CloseBlock(true);
            m_previous = last;  // the first difference runs on across blocks
            sums = Sums();
        }
    }
    m_energySum = sums.energy;
    m_activitySum = sums.activity;
    m_sum = sums.sum;
}

void CSample::CloseBlock(bool trackDC) {
    m_activitySum /= m_fill;
    m_energySum /= m_fill;
    // A quiet block moves the estimate two thirds of the way toward the block's mean, the signal's
    // resting level. (Its last two samples in place of the mean would add a step as large as a
    // quiet tone itself to every block of it.)
    if (trackDC && m_silenceAmplitude > m_activitySum && 0.5 > m_energySum)
        m_dc = static_cast<FLOAT>((2.0 * m_sum / m_fill + m_dc) / 3.0);
    DispatchBlock();
    m_fill = 0;
    m_activitySum = 0.0;
    m_energySum = 0.0;
    m_sum = 0.0;
    m_previous = 0.0f;
}

void CSample::DispatchBlock() {
    for (CSampleEvent* listener : m_listeners) listener->OnSamples(m_block.get(), m_fill, m_activitySum, m_energySum);
    m_position += m_fill;
}

}  // namespace Orvanel
}  // namespace Vesmor
