// GSM 6.10 full-rate speech in the WAVE_FORMAT_GSM610 framing: two 160-sample frames packed into
// one 65-byte block (libgsm with its WAV49 packing).
#include <gsm.h>

#include <algorithm>
#include <cstring>

#include "platform/audio/codec.h"

namespace vesmor::audio {

namespace {

constexpr size_t kBlockBytes = 65;
constexpr size_t kBlockSamples = 320;
constexpr size_t kFrameSamples = 160;

// One libgsm state set up for the WAV49 packing; the state alternates between the two halves of
// a block, so a fresh one starts every stream.
class GsmState {
public:
    GsmState() { Open(); }
    ~GsmState() {
        if (g_) gsm_destroy(g_);
    }
    // The handle has a single owner; a copy would destroy it a second time.
    GsmState(const GsmState&) = delete;
    GsmState& operator=(const GsmState&) = delete;
    bool Ok() const { return g_ != nullptr; }
    gsm Get() const { return g_; }
    // Rebuilds the state completely, which also returns the packing to the first half of a block.
    // If creation fails, Ok turns false.
    void Restart() {
        if (g_) gsm_destroy(g_);
        Open();
    }

private:
    void Open() {
        g_ = gsm_create();
        if (g_) {
            // The option belongs to the individual state, so it is set again after each
            // gsm_create.
            int one = 1;
            gsm_option(g_, GSM_OPT_WAV49, &one);
        }
    }
    gsm g_ = nullptr;
};

class GsmDecoder : public Decoder {
public:
    size_t FixedUnit() const override { return kBlockBytes; }
    size_t NextUnit(const uint8_t*, size_t, bool) override { return 0; }
    size_t MaxFramesPerUnit() const override { return kBlockSamples; }
    unsigned Channels() const override { return 1; }
    bool Ok() const { return state_.Ok(); }
    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        gsm_byte block[kBlockBytes];
        gsm_signal samples[kBlockSamples];
        // Bytes short of a full block at the end are ignored.
        for (; n >= kBlockBytes; p += kBlockBytes, n -= kBlockBytes) {
            // gsm_decode takes a non-const pointer, hence the local copy.
            std::memcpy(block, p, kBlockBytes);
            // A frame that does not decode plays as silence.
            if (gsm_decode(state_.Get(), block, samples) < 0) std::fill(samples, samples + kFrameSamples, 0);
            // The first call reads 33 bytes and keeps the unused half of the last one in the
            // state; the second continues with the remaining 32. Both calls are needed, in this
            // order, or the halves get out of step.
            if (gsm_decode(state_.Get(), block + 33, samples + kFrameSamples) < 0)
                std::fill(samples + kFrameSamples, samples + kBlockSamples, 0);
            for (size_t i = 0; i < kBlockSamples; ++i) out.push_back(static_cast<float>(samples[i]) / 32768.0f);
        }
    }
    void Reset() override { state_.Restart(); }

private:
    GsmState state_;
};

class GsmEncoder : public Encoder {
public:
    bool Ok() const { return state_.Ok(); }
    // With 300 samples held and 400 new ones, 700 / 320 = 2 blocks, or 130 bytes.
    size_t MaxBytesFor(size_t frames) const override { return (acc_ + frames) / kBlockSamples * kBlockBytes; }
    size_t MaxFlushBytes() const override { return acc_ > 0 ? kBlockBytes : 0; }
    void Encode(const float* frames, size_t count, std::vector<uint8_t>& out) override {
        for (size_t i = 0; i < count; ++i) {
            samples_[acc_++] = FloatToS16(frames[i]);
            // Block also sets acc_ back to 0, so the index stays within samples_.
            if (acc_ == kBlockSamples) Block(out);
        }
    }
    void Flush(std::vector<uint8_t>& out) override {
        if (acc_ == 0) return;
        // Silence replaces samples left from the previous block; even a single held sample
        // produces a full block.
        std::fill(samples_ + acc_, samples_ + kBlockSamples, 0);
        Block(out);
    }
    void Reset() override {
        acc_ = 0;
        state_.Restart();
    }

private:
    void Block(std::vector<uint8_t>& out) {
        gsm_byte block[kBlockBytes + 1] = {};
        // The nibble that does not fill a byte stays in the state, and the next call writes it
        // first. That is why the second half starts at byte 32 here but at 33 when decoding.
        gsm_encode(state_.Get(), samples_, block);                       // 32 bytes and a half
        gsm_encode(state_.Get(), samples_ + kFrameSamples, block + 32);  // the rest of the block
        out.insert(out.end(), block, block + kBlockBytes);
        acc_ = 0;
    }
    GsmState state_;
    gsm_signal samples_[kBlockSamples] = {};
    size_t acc_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> MakeGsmDecoder(const StreamFormat&) {
    auto d = std::make_unique<GsmDecoder>();
    // Callers get null when libgsm could not create a state. The format is ignored: the block size
    // and the single channel are fixed.
    if (!d->Ok()) return nullptr;
    return d;
}

std::unique_ptr<Encoder> MakeGsmEncoder(const StreamFormat&) {
    auto e = std::make_unique<GsmEncoder>();
    if (!e->Ok()) return nullptr;
    return e;
}

}  // namespace vesmor::audio
