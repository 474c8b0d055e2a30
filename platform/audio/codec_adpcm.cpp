// IMA ADPCM and Microsoft ADPCM in their block layouts.
//
// IMA: per channel a 4-byte header (first sample, step index, 0), then 4-bit codes, low nibble
// first; with two channels the codes alternate in groups of 4 bytes (8 samples) per channel.
// Microsoft ADPCM: per channel a predictor index, then per channel the initial delta, the second
// and the first sample (i16 each); the first two samples are the header's, then 4-bit codes, high
// nibble first (with two channels: high nibble left, low nibble right).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/audio/codec.h"

namespace vesmor::audio {

namespace {

// Quantiser step sizes, looked up by ImaState::index. They grow by roughly a tenth per entry, so
// moving the index up or down scales the step geometrically. The index has to stay within 0 to 88,
// and both places that set it from data clamp it.
const int kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Looked up by the low three bits of a code, without the sign. Magnitudes 0 to 3 move one entry
// down, while 4 to 7 jump two to eight entries up, so the step catches a sudden loud passage
// faster than it decays.
const int kImaIndexShift[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Step multipliers in units of 1/256, looked up by the raw 4-bit code and not by its signed value.
// Entries 8 to 15 therefore belong to -8 to -1: code 8 (-8) multiplies the step by 768/256 = 3,
// code 15 (-1) by 230/256, about 0.9.
const int kMsAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
// With this ceiling of 2796202, the largest multiplier times the step still fits a signed 32-bit
// value.
constexpr int64_t kMsMaxDelta = std::numeric_limits<int32_t>::max() / 768;

// The cast restores the sign: bytes FF FF combine to 65535 and come back as -1.
int16_t Le16s(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// Takes 64 bits because a large step times a code can lie far outside the 16-bit range before
// clipping.
int16_t Clip16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// Collects whole blocks of 16-bit frames for the block encoders.
class BlockEncoder : public Encoder {
public:
    BlockEncoder(const StreamFormat& f) : f_(f) {}
    size_t MaxBytesFor(size_t frames) const override {
        // Counts the frames already held from earlier calls. With 505 frames per block, 500 held
        // and 10 new, the result is one block.
        return (accFrames_ + frames) / f_.samplesPerBlock * f_.blockAlign;
    }
    // Between calls fewer than samplesPerBlock frames are held, so a flush writes one block at
    // most.
    size_t MaxFlushBytes() const override { return accFrames_ > 0 ? f_.blockAlign : 0; }
    void Encode(const float* frames, size_t count, std::vector<uint8_t>& out) override {
        const size_t spb = f_.samplesPerBlock, ch = f_.channels;
        // The size is the same on each call, so frames held over from the previous call survive
        // the resize.
        acc_.resize(spb * ch);
        for (size_t i = 0; i < count; ++i) {
            for (size_t c = 0; c < ch; ++c) acc_[accFrames_ * ch + c] = FloatToS16(frames[i * ch + c]);
            if (++accFrames_ == spb) {
                Block(out);
                accFrames_ = 0;
            }
        }
    }
    void Flush(std::vector<uint8_t>& out) override {
        if (accFrames_ == 0) return;
        // Pads with silence. Without this the tail of the block would repeat samples left in the
        // buffer by an earlier block.
        std::fill(acc_.begin() + static_cast<ptrdiff_t>(accFrames_ * f_.channels), acc_.end(), 0);
        Block(out);
        // Adaptive state in the derived class is left alone here; Reset clears it through
        // ResetState.
        accFrames_ = 0;
    }
    void Reset() override {
        accFrames_ = 0;
        ResetState();
    }

protected:
    // Receives samplesPerBlock interleaved frames and a zero-filled block of blockAlign bytes,
    // which the implementation must not overrun.
    virtual void EncodeBlock(const int16_t* frames, uint8_t* block) = 0;
    virtual void ResetState() {}
    StreamFormat f_;

private:
    void Block(std::vector<uint8_t>& out) {
        // An offset is kept instead of a pointer because the resize may move the buffer.
        size_t at = out.size();
        out.resize(at + f_.blockAlign, 0);
        EncodeBlock(acc_.data(), out.data() + at);
    }
    std::vector<int16_t> acc_;
    size_t accFrames_ = 0;
};

// ---------------------------------------------------------------------------------------------
// IMA ADPCM.

struct ImaState {
    // The last reconstructed sample, on which the next difference is added.
    int predictor = 0;
    int index = 0;
};

// Adds up the step fractions the code selects, then adapts the index. At index 0 (step 7), code 7
// gives 0 + 7 + 3 + 1 = 11, and the index rises to 8. ImaEncodeSample calls this too, so a change
// here alters both directions together.
int ImaDecodeNibble(ImaState& s, int nibble) {
    int step = kImaSteps[s.index];
    // The constant eighth of a step puts the result near the middle of the interval the code
    // stands for.
    int diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    s.predictor = std::clamp(s.predictor + ((nibble & 8) ? -diff : diff), -32768, 32767);
    s.index = std::clamp(s.index + kImaIndexShift[nibble & 7], 0, 88);
    return s.predictor;
}

// Finds the code by successive comparison with the step, its half and its quarter. For sample 10,
// predictor 0 and step 7, the 7 fits and leaves 3, the half step 3 fits and leaves 0, and the
// quarter does not, giving code 6, which decodes to exactly 10.
int ImaEncodeSample(ImaState& s, int sample) {
    int step = kImaSteps[s.index];
    int diff = sample - s.predictor;
    int nibble = 0;
    if (diff < 0) {
        // Codes are sign and magnitude, so the comparisons below work on the absolute difference.
        nibble = 8;
        diff = -diff;
    }
    if (diff >= step) {
        nibble |= 4;
        diff -= step;
    }
    step >>= 1;
    if (diff >= step) {
        nibble |= 2;
        diff -= step;
    }
    step >>= 1;
    if (diff >= step) nibble |= 1;
    ImaDecodeNibble(s, nibble);  // follow the decoder exactly
    return nibble;
}

class ImaDecoder : public Decoder {
public:
    explicit ImaDecoder(const StreamFormat& f) : f_(f) {}
    size_t FixedUnit() const override { return f_.blockAlign; }
    size_t NextUnit(const uint8_t*, size_t n, bool final) override {
        // A short block is taken only at the end of the stream, and only if it has bytes beyond
        // the channel headers.
        return final && n > 4 * f_.channels && n < f_.blockAlign ? n : 0;
    }
    size_t MaxFramesPerUnit() const override { return f_.samplesPerBlock; }
    unsigned Channels() const override { return f_.channels; }
    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        while (n > 0) {
            size_t bytes = std::min<size_t>(n, f_.blockAlign);
            DecodeBlock(p, bytes, out);
            p += bytes;
            n -= bytes;
        }
    }

private:
    void DecodeBlock(const uint8_t* p, size_t bytes, std::vector<float>& out) {
        const size_t ch = f_.channels;
        if (bytes < 4 * ch) return;
        // Fresh state per block: the headers supply everything, so a block decodes without its
        // predecessors. The array limits the format to two channels.
        ImaState st[2];
        for (size_t c = 0; c < ch; ++c) {
            st[c].predictor = Le16s(p + 4 * c);
            // The header byte can hold up to 255, which would run past the 89-entry step table.
            st[c].index = std::clamp<int>(p[4 * c + 2], 0, 88);
        }
        // Bytes that do not fill a group for each channel are ignored. A 1024-byte stereo block
        // has (1024 - 8) / 8 = 127 groups and so 1 + 127 * 8 = 1017 frames.
        size_t groups = (bytes - 4 * ch) / (4 * ch);  // 8 samples per channel each
        size_t frames = 1 + groups * 8;
        size_t at = out.size();
        out.resize(at + frames * ch);
        float* o = out.data() + at;
        for (size_t c = 0; c < ch; ++c) o[c] = static_cast<float>(st[c].predictor) / 32768.0f;
        const uint8_t* data = p + 4 * ch;
        for (size_t g = 0; g < groups; ++g) {
            for (size_t c = 0; c < ch; ++c) {
                // Groups alternate by channel: in stereo, group 1 of channel 1 begins at data byte
                // (1 * 2 + 1) * 4 = 12.
                const uint8_t* q = data + (g * ch + c) * 4;
                for (size_t b = 0; b < 4; ++b) {
                    // Frame 0 came from the header, hence the 1. Byte 3 of group 1 holds frames 15
                    // and 16.
                    size_t frame = 1 + g * 8 + b * 2;
                    o[frame * ch + c] = static_cast<float>(ImaDecodeNibble(st[c], q[b] & 0x0F)) / 32768.0f;
                    o[(frame + 1) * ch + c] = static_cast<float>(ImaDecodeNibble(st[c], q[b] >> 4)) / 32768.0f;
                }
            }
        }
    }
    StreamFormat f_;
};

class ImaEncoder : public BlockEncoder {
public:
    explicit ImaEncoder(const StreamFormat& f) : BlockEncoder(f) {}

protected:
    // Each block restarts the predictor at its exact first sample, but the step index carries over
    // from the previous block and is written to the header, so the step need not adapt from zero
    // again. samplesPerBlock must be at least 1 + groups * 8, because that many frames are read.
    void EncodeBlock(const int16_t* s, uint8_t* block) override {
        const size_t ch = f_.channels;
        for (size_t c = 0; c < ch; ++c) {
            state_[c].predictor = s[c];
            Put16(block + 4 * c, s[c]);
            block[4 * c + 2] = static_cast<uint8_t>(state_[c].index);
            block[4 * c + 3] = 0;
        }
        size_t groups = (f_.blockAlign - 4 * ch) / (4 * ch);
        uint8_t* data = block + 4 * ch;
        for (size_t g = 0; g < groups; ++g) {
            for (size_t c = 0; c < ch; ++c) {
                uint8_t* q = data + (g * ch + c) * 4;
                for (size_t b = 0; b < 4; ++b) {
                    size_t frame = 1 + g * 8 + b * 2;
                    int lo = ImaEncodeSample(state_[c], s[frame * ch + c]);
                    int hi = ImaEncodeSample(state_[c], s[(frame + 1) * ch + c]);
                    // The earlier sample goes into the low nibble, matching the order in
                    // DecodeBlock.
                    q[b] = static_cast<uint8_t>(lo | (hi << 4));
                }
            }
        }
    }
    void ResetState() override { state_[0] = state_[1] = ImaState{}; }

private:
    ImaState state_[2];
};

// ---------------------------------------------------------------------------------------------
// Microsoft ADPCM.

struct MsState {
    // s1 is the most recent sample and s2 the one before it. They are 64 bits wide so that
    // products with the coefficients and the step do not overflow.
    int64_t s1 = 0, s2 = 0, delta = 16;
    int c1 = 256, c2 = 0;
};

// The prediction is the coefficients' weighted sum shifted right by 8 (an arithmetic shift, which rounds
// toward minus infinity; a division would round negative sums toward zero and drift from other decoders).
int64_t MsPredict(const MsState& s) { return (s.s1 * s.c1 + s.s2 * s.c2) >> 8; }

// With s1 = 100, coefficients 256 and 0 and delta 16, the prediction is 100; code 15 means -1 and
// gives 84. The new step, 230 * 16 >> 8 = 14, is raised to the minimum of 16.
int MsDecodeNibble(MsState& s, int nibble) {
    int64_t pred = MsPredict(s);
    int signedNib = (nibble & 8) ? nibble - 16 : nibble;
    int16_t v = Clip16(pred + signedNib * s.delta);
    // The older sample must be saved before s1 is overwritten.
    s.s2 = s.s1;
    s.s1 = v;
    // The lower bound of 16 keeps the step from shrinking to zero, which would freeze the output
    // and make MsEncodeSample divide by zero.
    s.delta = std::clamp<int64_t>((kMsAdapt[nibble & 0x0F] * s.delta) >> 8, 16, kMsMaxDelta);
    return v;
}

int MsEncodeSample(MsState& s, int sample, int64_t* error) {
    int64_t pred = MsPredict(s);
    int64_t err = sample - pred;
    // Rounds to the nearest multiple of the step, alike for both signs: with step 16, an error of
    // 40 gives (40 + 8) / 16 = 3 and -40 gives -3.
    int64_t q = err >= 0 ? (err + s.delta / 2) / s.delta : -((-err + s.delta / 2) / s.delta);
    // Clamping has to come before the mask; an unclamped 8 would otherwise turn into -8.
    int nibble = static_cast<int>(std::clamp<int64_t>(q, -8, 7)) & 0x0F;
    // Running the decoder updates the state from the reconstructed sample, so encoder and decoder
    // predict from the same history. The error is measured against that sample too.
    int v = MsDecodeNibble(s, nibble);
    if (error) *error += (sample - v) * static_cast<int64_t>(sample - v);
    return nibble;
}

class MsDecoder : public Decoder {
public:
    explicit MsDecoder(const StreamFormat& f) : f_(f) {}
    size_t FixedUnit() const override { return f_.blockAlign; }
    size_t NextUnit(const uint8_t*, size_t n, bool final) override {
        // Unlike in the IMA decoder, a bare header is enough, because it already carries two
        // frames.
        return final && n >= 7 * f_.channels && n < f_.blockAlign ? n : 0;
    }
    size_t MaxFramesPerUnit() const override { return f_.samplesPerBlock; }
    unsigned Channels() const override { return f_.channels; }
    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        while (n > 0) {
            size_t bytes = std::min<size_t>(n, f_.blockAlign);
            DecodeBlock(p, bytes, out);
            p += bytes;
            n -= bytes;
        }
    }

private:
    void DecodeBlock(const uint8_t* p, size_t bytes, std::vector<float>& out) {
        const size_t ch = f_.channels;
        if (bytes < 7 * ch) return;
        const size_t pairs = f_.coefs.size() / 2;
        MsState st[2];
        for (size_t c = 0; c < ch; ++c) {
            // An index past the coefficient list falls back to pair 0, so the list must hold at
            // least one pair.
            size_t k = p[c] < pairs ? p[c] : 0;
            st[c].c1 = f_.coefs[2 * k];
            st[c].c2 = f_.coefs[2 * k + 1];
            // The fields are grouped by kind, not by channel. In stereo the indices take bytes
            // 0-1, the deltas 2-5, the s1 values 6-9 and the s2 values 10-13, with codes from byte
            // 14.
            st[c].delta = Le16s(p + ch + 2 * c);
            st[c].s1 = Le16s(p + 3 * ch + 2 * c);
            st[c].s2 = Le16s(p + 5 * ch + 2 * c);
        }
        size_t dataBytes = bytes - 7 * ch;
        // Two codes per byte, shared among the channels: a 256-byte mono block gives 2 + 249 * 2 =
        // 500 frames.
        size_t frames = 2 + dataBytes * 2 / ch;
        size_t at = out.size();
        out.resize(at + frames * ch);
        float* o = out.data() + at;
        for (size_t c = 0; c < ch; ++c) {
            // s2 is the older sample, so it plays first although the header stores it last.
            o[c] = static_cast<float>(st[c].s2) / 32768.0f;
            o[ch + c] = static_cast<float>(st[c].s1) / 32768.0f;
        }
        const uint8_t* data = p + 7 * ch;
        size_t sample = 2 * ch;  // index of the next interleaved sample
        for (size_t i = 0; i < dataBytes; ++i) {
            int nibbles[2] = {data[i] >> 4, data[i] & 0x0F};
            for (int nib : nibbles) {
                // Counting starts at a multiple of ch, so the first code belongs to channel 0; in
                // stereo the two nibbles of a byte go to different channels, in mono to the same
                // one.
                size_t c = sample % ch;
                o[sample++] = static_cast<float>(MsDecodeNibble(st[c], nib)) / 32768.0f;
            }
        }
    }
    StreamFormat f_;
};

class MsEncoder : public BlockEncoder {
public:
    explicit MsEncoder(const StreamFormat& f) : BlockEncoder(f) {}

protected:
    void EncodeBlock(const int16_t* s, uint8_t* block) override {
        const size_t ch = f_.channels, spb = f_.samplesPerBlock;
        const size_t pairs = std::min<size_t>(f_.coefs.size() / 2, MSADPCM_NUM_COEF);
        MsState start[2];
        // Encodes the block once per coefficient pair as a trial for each channel, then once more
        // for output. The cost therefore grows with the number of pairs.
        for (size_t c = 0; c < ch; ++c) {
            // Pick the predictor with the least error over the block.
            int64_t bestError = -1;
            size_t best = 0;
            int64_t bestDelta = 16;
            for (size_t k = 0; k < pairs; ++k) {
                MsState st = Initial(s, c, k);
                int64_t delta = st.delta, error = 0;
                for (size_t i = 2; i < spb; ++i) MsEncodeSample(st, s[i * ch + c], &error);
                // The negative start value makes the first pair win unconditionally; on a tie the
                // lower index stays.
                if (bestError < 0 || error < bestError) {
                    bestError = error;
                    best = k;
                    bestDelta = delta;
                }
            }
            // The trial run has advanced its own state, so the starting state is built afresh for
            // the real pass.
            start[c] = Initial(s, c, best);
            start[c].delta = bestDelta;
            block[c] = static_cast<uint8_t>(best);
            Put16(block + ch + 2 * c, static_cast<int>(bestDelta));
            Put16(block + 3 * ch + 2 * c, s[ch + c]);
            Put16(block + 5 * ch + 2 * c, s[c]);
        }
        uint8_t* data = block + 7 * ch;
        size_t dataBytes = f_.blockAlign - 7 * ch;
        size_t sample = 2 * ch;
        // Consumes two samples per byte, so samplesPerBlock must cover the two header frames plus
        // what these bytes hold.
        for (size_t i = 0; i < dataBytes; ++i) {
            int hi = MsEncodeSample(start[sample % ch], s[sample], nullptr);
            ++sample;
            int lo = MsEncodeSample(start[sample % ch], s[sample], nullptr);
            ++sample;
            data[i] = static_cast<uint8_t>((hi << 4) | lo);
        }
    }

private:
    MsState Initial(const int16_t* s, size_t c, size_t k) const {
        const size_t ch = f_.channels, spb = f_.samplesPerBlock;
        MsState st;
        st.c1 = f_.coefs[2 * k];
        st.c2 = f_.coefs[2 * k + 1];
        st.s2 = s[c];
        st.s1 = s[ch + c];
        // Initial step: half the mean prediction error of the first samples.
        int64_t sum = 0, n = 0, p1 = st.s1, p2 = st.s2;
        // Predicts up to eight samples (frames 2 to 9) from the true input, since no reconstructed
        // samples exist yet.
        for (size_t i = 2; i < std::min<size_t>(spb, 10); ++i, ++n) {
            int64_t x = s[i * ch + c];
            int64_t e = x - ((p1 * st.c1 + p2 * st.c2) >> 8);
            sum += e < 0 ? -e : e;
            p2 = p1;
            p1 = x;
        }
        // Absolute errors adding up to 800 over 8 samples give 800 / 8 / 2 = 50. A block with no
        // frames past the header uses 16, and the upper bound lets the value fit the header's
        // signed 16-bit field.
        st.delta = std::clamp<int64_t>(n ? sum / n / 2 : 16, 16, 32767);
        return st;
    }
};

}  // namespace

std::unique_ptr<Decoder> MakeImaAdpcmDecoder(const StreamFormat& f) { return std::make_unique<ImaDecoder>(f); }
std::unique_ptr<Encoder> MakeImaAdpcmEncoder(const StreamFormat& f) { return std::make_unique<ImaEncoder>(f); }
std::unique_ptr<Decoder> MakeMsAdpcmDecoder(const StreamFormat& f) { return std::make_unique<MsDecoder>(f); }
std::unique_ptr<Encoder> MakeMsAdpcmEncoder(const StreamFormat& f) { return std::make_unique<MsEncoder>(f); }

}  // namespace vesmor::audio
