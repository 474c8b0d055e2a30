// CCITT G.711 u-law and A-law.
#include <array>

#include "platform/audio/codec.h"

namespace vesmor::audio {

namespace {

constexpr int kQuantMask = 0x0F;
constexpr int kSegShift = 4;
constexpr int kSegMask = 0x70;
constexpr int kSignBit = 0x80;
// The bias is on the 16-bit scale; LinearToMuLaw works on 14 bits and adds a quarter of it, 33.
constexpr int kMuBias = 0x84;
constexpr int kMuClip = 8159;

// Returns the first segment whose end is not below the value, or 8 when the value lies past the
// last end.
int Segment(int value, const int* ends) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

const int kMuSegEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
const int kASegEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

}  // namespace

// Sample 1000 becomes 250, and 283 with the bias; that is segment 3, with step bits (283 >> 4) &
// 15 = 1, so 0x31 is inverted to 0xCE. MuLawToLinear turns it back into 988.
uint8_t LinearToMuLaw(int16_t sample) {
    int v = sample >> 2;  // 14 bits
    int mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > kMuClip) v = kMuClip;
    v += kMuBias >> 2;
    int seg = Segment(v, kMuSegEnds);
    // Reached at the clip level: 8159 + 33 = 8192 is one past the last end and gets the largest
    // magnitude code.
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int u = (seg << kSegShift) | ((v >> (seg + 1)) & kQuantMask);
    return static_cast<uint8_t>(u ^ mask);
}

int16_t MuLawToLinear(uint8_t code) {
    int u = ~code & 0xFF;
    int t = ((u & kQuantMask) << 3) + kMuBias;
    // The shift includes the bias, which is why it is removed only afterwards; code 0xFF gives 132
    // - 132 = 0.
    t <<= (u & kSegMask) >> kSegShift;
    return static_cast<int16_t>((u & kSignBit) ? (kMuBias - t) : (t - kMuBias));
}

uint8_t LinearToALaw(int16_t sample) {
    int v = sample >> 3;  // 13 bits
    int mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so negative values stay inside the last segment.
        v = -v - 1;
    }
    int seg = Segment(v, kASegEnds);
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int a = seg << kSegShift;
    // Segments 0 and 1 share one step size, so both shift by 1. Sample 1000 becomes 125, segment
    // 2, code 0xFA, and decodes to 1008.
    a |= seg < 2 ? (v >> 1) & kQuantMask : (v >> seg) & kQuantMask;
    return static_cast<uint8_t>(a ^ mask);
}

int16_t ALawToLinear(uint8_t code) {
    int a = code ^ 0x55;
    int t = (a & kQuantMask) << 4;
    int seg = (a & kSegMask) >> kSegShift;
    switch (seg) {
    case 0:
        // Half of the 16-wide step, which places the output mid-interval.
        t += 8;
        break;
    case 1:
        t += 0x108;
        break;
    default:
        // 0x108 is the leading bit implied from segment 1 upward (0x100) plus the same half step.
        t += 0x108;
        t <<= seg - 1;
        break;
    }
    // In A-law a set sign bit means positive, the reverse of the inverted u-law code above.
    return static_cast<int16_t>((a & kSignBit) ? t : -t);
}

namespace {

class G711Decoder : public Decoder {
public:
    explicit G711Decoder(const StreamFormat& f) : channels_(f.channels) {
        // Any kind other than MuLaw is handled as A-law, here and in the encoder.
        bool mu = f.kind == CodecKind::MuLaw;
        for (int i = 0; i < 256; ++i) {
            int16_t s = mu ? MuLawToLinear(static_cast<uint8_t>(i)) : ALawToLinear(static_cast<uint8_t>(i));
            table_[static_cast<size_t>(i)] = static_cast<float>(s) / 32768.0f;
        }
    }
    size_t FixedUnit() const override { return channels_; }
    size_t NextUnit(const uint8_t*, size_t, bool) override { return 0; }
    size_t MaxFramesPerUnit() const override { return 1; }
    unsigned Channels() const override { return channels_; }
    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        // Drops a trailing partial frame: 5 bytes of stereo yield 4 samples.
        size_t samples = n / channels_ * channels_;
        size_t at = out.size();
        out.resize(at + samples);
        for (size_t i = 0; i < samples; ++i) out[at + i] = table_[p[i]];
    }

private:
    unsigned channels_;
    std::array<float, 256> table_{};
};

class G711Encoder : public Encoder {
public:
    explicit G711Encoder(const StreamFormat& f) : channels_(f.channels), mu_(f.kind == CodecKind::MuLaw) {}
    size_t MaxBytesFor(size_t frames) const override { return frames * channels_; }
    size_t MaxFlushBytes() const override { return 0; }
    void Encode(const float* frames, size_t count, std::vector<uint8_t>& out) override {
        size_t samples = count * channels_;
        size_t at = out.size();
        out.resize(at + samples);
        for (size_t i = 0; i < samples; ++i) {
            int16_t s = FloatToS16(frames[i]);
            out[at + i] = mu_ ? LinearToMuLaw(s) : LinearToALaw(s);
        }
    }

private:
    unsigned channels_;
    bool mu_;
};

}  // namespace

std::unique_ptr<Decoder> MakeG711Decoder(const StreamFormat& f) { return std::make_unique<G711Decoder>(f); }
std::unique_ptr<Encoder> MakeG711Encoder(const StreamFormat& f) { return std::make_unique<G711Encoder>(f); }

}  // namespace vesmor::audio
