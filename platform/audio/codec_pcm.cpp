// Linear PCM samples, channel mapping and the resampler.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/audio/codec.h"

namespace vesmor::audio {

// Rounds first and clamps afterwards, because full scale is asymmetric: 1.0 scales to 32768 and is
// cut to 32767, while -1.0 gives exactly -32768.
int16_t FloatToS16(float x) {
    long v = std::lrintf(x * 32768.0f);
    return static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
}

namespace {

int32_t ReadSample(const uint8_t* p, unsigned bits) {
    switch (bits) {
    case 8:
        // 8-bit samples are unsigned with silence at 128; the wider sizes are signed and
        // little-endian.
        return static_cast<int32_t>(p[0]) - 128;
    case 16:
        return static_cast<int16_t>(p[0] | (p[1] << 8));
    case 24: {
        uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
        // Moving the value to the top and shifting it back copies the sign bit down: bytes FF FF
        // FF become 0xFFFFFF00 and then -1.
        return static_cast<int32_t>(u << 8) >> 8;
    }
    // Any other width is read as four bytes, and Scale and WriteSample use the same default, so
    // the three have to change together.
    default: {
        uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        return static_cast<int32_t>(u);
    }
    }
}

float Scale(unsigned bits) {
    switch (bits) {
    case 8:
        return 1.0f / 128.0f;
    case 16:
        return 1.0f / 32768.0f;
    case 24:
        return 1.0f / 8388608.0f;
    default:
        return 1.0f / 2147483648.0f;
    }
}

void WriteSample(uint8_t* p, unsigned bits, float x) {
    switch (bits) {
    case 8: {
        // The offset is added after rounding; 1.0 gives 256 and is clamped to 255, -1.0 gives 0.
        long v = std::lrintf(x * 128.0f) + 128;
        p[0] = static_cast<uint8_t>(std::clamp<long>(v, 0, 255));
        break;
    }
    case 16: {
        int16_t v = FloatToS16(x);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        break;
    }
    case 24: {
        long v = std::clamp<long>(std::lrint(static_cast<double>(x) * 8388608.0), -8388608, 8388607);
        uint32_t u = static_cast<uint32_t>(v);
        p[0] = static_cast<uint8_t>(u);
        p[1] = static_cast<uint8_t>(u >> 8);
        p[2] = static_cast<uint8_t>(u >> 16);
        break;
    }
    default: {
        // Full scale reaches 2147483648, one more than 32 bits can hold signed, so the rounding
        // and clamping are done in long long.
        long long v = std::clamp<long long>(std::llrint(static_cast<double>(x) * 2147483648.0), -2147483648LL,
                                            2147483647LL);
        uint32_t u = static_cast<uint32_t>(v);
        p[0] = static_cast<uint8_t>(u);
        p[1] = static_cast<uint8_t>(u >> 8);
        p[2] = static_cast<uint8_t>(u >> 16);
        p[3] = static_cast<uint8_t>(u >> 24);
        break;
    }
    }
}

class PcmDecoder : public Decoder {
public:
    explicit PcmDecoder(const StreamFormat& f) : f_(f), scale_(Scale(f.bits)) {}
    size_t FixedUnit() const override { return f_.blockAlign; }
    size_t NextUnit(const uint8_t*, size_t, bool) override { return 0; }
    size_t MaxFramesPerUnit() const override { return 1; }
    unsigned Channels() const override { return f_.channels; }
    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        // Only whole frames are converted. The read pointer moves by bits / 8 per sample, so
        // blockAlign must equal channels * bits / 8 for frames to stay aligned.
        size_t samples = n / f_.blockAlign * f_.channels;
        size_t bytes = f_.bits / 8;
        size_t at = out.size();
        out.resize(at + samples);
        for (size_t i = 0; i < samples; ++i, p += bytes) out[at + i] = static_cast<float>(ReadSample(p, f_.bits)) * scale_;
    }

private:
    StreamFormat f_;
    float scale_;
};

class PcmEncoder : public Encoder {
public:
    explicit PcmEncoder(const StreamFormat& f) : f_(f) {}
    // Agrees with what Encode writes under the same relation between blockAlign, channels and
    // bits.
    size_t MaxBytesFor(size_t frames) const override { return frames * f_.blockAlign; }
    size_t MaxFlushBytes() const override { return 0; }
    void Encode(const float* frames, size_t count, std::vector<uint8_t>& out) override {
        size_t samples = count * f_.channels;
        size_t bytes = f_.bits / 8;
        size_t at = out.size();
        out.resize(at + samples * bytes);
        uint8_t* p = out.data() + at;
        for (size_t i = 0; i < samples; ++i, p += bytes) WriteSample(p, f_.bits, frames[i]);
    }

private:
    StreamFormat f_;
};

// Resampler design.
constexpr int kZeroCrossings = 32;
// Kernel interpolates linearly between entries, so this sets the precision of the stored curve
// against its size.
constexpr int kTableSteps = 512;  // table entries per zero crossing
// Staying below the Nyquist frequency leaves room for the filter's gradual roll-off.
constexpr double kCutoff = 0.92;  // of the lower Nyquist frequency
// A larger value suppresses the filter's side lobes more but widens its transition band.
constexpr double kKaiserBeta = 8.0;

// Sums the power series of the modified Bessel function, deriving each term from the one before.
// It stops once a term is too small to change a double, with a fixed limit on the number of terms.
double BesselI0(double x) {
    double sum = 1.0, term = 1.0, q = x * x / 4.0;
    for (int k = 1; k < 60; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

std::unique_ptr<Decoder> MakePcmDecoder(const StreamFormat& f) { return std::make_unique<PcmDecoder>(f); }
std::unique_ptr<Encoder> MakePcmEncoder(const StreamFormat& f) { return std::make_unique<PcmEncoder>(f); }

void MapChannels(const float* in, size_t frames, unsigned from, unsigned to, std::vector<float>& out) {
    // Output is appended. The input must not lie inside out, since the resize may move that
    // buffer.
    size_t at = out.size();
    out.resize(at + frames * to);
    float* o = out.data() + at;
    if (from == to) {
        std::copy(in, in + frames * from, o);
    } else if (from == 1) {
        for (size_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < to; ++c) o[i * to + c] = in[i];
    } else {
        // Down to fewer channels: the first `to` outputs take the average of all inputs.
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            for (unsigned c = 0; c < from; ++c) sum += in[i * from + c];
            for (unsigned c = 0; c < to; ++c) o[i * to + c] = sum / static_cast<float>(from);
        }
    }
}

// Reduces the rates to a ratio so that output frame n lies at input position n * m_ / l_. From
// 44100 to 48000 the divisor is 300, giving l_ = 160 and m_ = 147.
Resampler::Resampler(unsigned inRate, unsigned outRate, unsigned channels) : channels_(channels) {
    uint64_t g = std::gcd(inRate, outRate);
    l_ = outRate / g;
    m_ = inRate / g;
    fc2_ = 1.0;
    half_ = 0;
    if (l_ == m_) return;
    // When the rate goes down, the filter must cut at the lower output rate, which also widens the
    // window: 48000 to 24000 gives 0.5 * 0.92 = 0.46 and half_ = 70, against 35 when going up.
    double ratio = std::min(1.0, static_cast<double>(outRate) / inRate);
    fc2_ = ratio * kCutoff;  // twice the cut-off of 0.5 * ratio * kCutoff
    half_ = static_cast<int64_t>(std::ceil(kZeroCrossings / fc2_));
    const double pi = 3.14159265358979323846;
    // Kernel reads entry i + 1 as well, so the table has to reach past the last zero crossing.
    size_t entries = static_cast<size_t>(kZeroCrossings) * kTableSteps + 2;
    table_.resize(entries);
    double norm = BesselI0(kKaiserBeta);
    for (size_t i = 0; i < entries; ++i) {
        double u = static_cast<double>(i) / kTableSteps;
        // At zero the quotient would be 0 / 0; its limit is 1.
        double sinc = i == 0 ? 1.0 : std::sin(pi * u) / (pi * u);
        double r = u / kZeroCrossings;
        // The test also keeps the square root's argument from going negative for the final entry.
        double w = r >= 1.0 ? 0.0 : BesselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / norm;
        table_[i] = static_cast<float>(sinc * w);
    }
}

// Takes a distance in input frames. The curve is symmetric, so just one side is stored, and the
// final factor fc2_ holds the gain near 1 as the window widens.
float Resampler::Kernel(double tau) const {
    double u = std::fabs(tau) * fc2_;
    if (u >= kZeroCrossings) return 0.0f;
    double x = u * kTableSteps;
    size_t i = static_cast<size_t>(x);
    double frac = x - static_cast<double>(i);
    double v = table_[i] + (table_[i + 1] - table_[i]) * frac;
    return static_cast<float>(v * fc2_);
}

size_t Resampler::OutputFor(size_t frames) const {
    if (Identity()) return frames;
    // Predicts how many frames Emit will produce, using the same condition: frame n is ready once
    // its base plus half_ is below the input count. With 100 fresh frames from 44100 to 48000, a
    // is 65 and the result is 10400 / 147 rounded up, 71.
    int64_t a = inCount_ + static_cast<int64_t>(frames) - half_;
    if (a <= 0) return 0;
    int64_t total = static_cast<int64_t>((static_cast<uint64_t>(a) * l_ + m_ - 1) / m_);
    return total > outCount_ ? static_cast<size_t>(total - outCount_) : 0;
}

// An upper bound that does not depend on the current position; the extra frame covers the varying
// phase between calls.
size_t Resampler::MaxOutputFor(size_t frames) const {
    if (Identity()) return frames;
    return static_cast<size_t>((static_cast<uint64_t>(frames) * l_ + m_ - 1) / m_) + 1;
}

size_t Resampler::FlushOutput() const {
    if (Identity()) return 0;
    // The whole stream yields its length times l_ / m_, rounded up; what has already been written
    // is subtracted. Flush computes the same total.
    int64_t total = static_cast<int64_t>((static_cast<uint64_t>(inCount_) * l_ + m_ - 1) / m_);
    return total > outCount_ ? static_cast<size_t>(total - outCount_) : 0;
}

// Produces output frames while their full window lies below `available`, then discards used
// history. hist_ holds interleaved input whose first frame has stream position histStart_.
void Resampler::Emit(int64_t available, std::vector<float>& out) {
    const int64_t taps = 2 * half_;
    std::vector<float> weights(static_cast<size_t>(taps));
    const int64_t histFrames = static_cast<int64_t>(hist_.size() / channels_);
    for (;;) {
        // The position is computed anew from the integer output count, so no rounding error builds
        // up over a long stream.
        uint64_t num = static_cast<uint64_t>(outCount_) * m_;
        int64_t base = static_cast<int64_t>(num / l_);
        // The window covers base - half_ + 1 to base + half_; its last frame must have arrived.
        if (base + half_ >= available) break;
        double t = static_cast<double>(base) + static_cast<double>(num % l_) / static_cast<double>(l_);
        int64_t first = base - half_ + 1;
        for (int64_t j = 0; j < taps; ++j) weights[static_cast<size_t>(j)] = Kernel(t - static_cast<double>(first + j));
        size_t at = out.size();
        out.resize(at + channels_, 0.0f);
        for (int64_t j = 0; j < taps; ++j) {
            int64_t k = first + j - histStart_;
            // Positions before the start of the stream count as silence.
            if (first + j < 0 || k < 0 || k >= histFrames) continue;
            const float* x = &hist_[static_cast<size_t>(k) * channels_];
            float w = weights[static_cast<size_t>(j)];
            for (unsigned c = 0; c < channels_; ++c) out[at + c] += w * x[c];
        }
        ++outCount_;
    }
    // Drop the input that no later output reaches.
    int64_t nextBase = static_cast<int64_t>(static_cast<uint64_t>(outCount_) * m_ / l_);
    // The next output's window begins here, and later ones begin no earlier. Dropping more would
    // remove input that is still needed.
    int64_t keepFrom = std::max<int64_t>(0, nextBase - half_ + 1);
    int64_t drop = std::min<int64_t>(keepFrom - histStart_, histFrames);
    if (drop > 0) {
        hist_.erase(hist_.begin(), hist_.begin() + static_cast<ptrdiff_t>(drop * channels_));
        histStart_ += drop;
    }
}

void Resampler::Process(const float* in, size_t frames, std::vector<float>& out) {
    if (Identity()) {
        out.insert(out.end(), in, in + frames * channels_);
        return;
    }
    hist_.insert(hist_.end(), in, in + frames * channels_);
    // The history and the count must grow together, since Emit relies on the count to decide what
    // it may read.
    inCount_ += static_cast<int64_t>(frames);
    Emit(inCount_, out);
}

void Resampler::Flush(std::vector<float>& out) {
    if (Identity() || inCount_ == 0) {
        Reset();
        return;
    }
    // Fixes the output length by the input length: 147 frames at 44100 end as 160 at 48000.
    int64_t total = static_cast<int64_t>((static_cast<uint64_t>(inCount_) * l_ + m_ - 1) / m_);
    if (total > outCount_) {
        // Silence after the end lets the last outputs see a full window.
        int64_t lastBase = static_cast<int64_t>(static_cast<uint64_t>(total - 1) * m_ / l_);
        // Emit needs lastBase + half_ to be below the available count, hence the extra 1.
        int64_t need = std::max<int64_t>(0, lastBase + half_ + 1 - inCount_);
        hist_.resize(hist_.size() + static_cast<size_t>(need) * channels_, 0.0f);
        // Emit advances outCount_, so the earlier value is saved to work out how many frames are
        // still due. The tail is collected separately and cut to that number.
        int64_t before = outCount_;
        std::vector<float> tail;
        Emit(inCount_ + need, tail);
        int64_t keep = std::min<int64_t>(static_cast<int64_t>(tail.size() / channels_), total - before);
        out.insert(out.end(), tail.begin(), tail.begin() + static_cast<ptrdiff_t>(keep * channels_));
    }
    // Leaves the object ready for a new stream; the padding must not remain in the history.
    Reset();
}

// Clears the stream position and history but keeps the ratio and the filter table, which depend on
// the rates alone.
void Resampler::Reset() {
    hist_.clear();
    histStart_ = 0;
    inCount_ = 0;
    outCount_ = 0;
}

}  // namespace vesmor::audio
