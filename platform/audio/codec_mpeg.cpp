// MPEG audio decoding (libmpg123 in feed mode).
//
// The source is cut into units here: an MPEG frame, found by its header and checked against the
// stream's format (and, before the first frame is accepted, against the header that follows it);
// an ID3v2 tag; or junk up to the next possible header. Frames are fed to the decoder one at a
// time, so each conversion knows what it consumed. The decoder holds the very first frame back
// until the second arrives, so one unit may yield two frames of samples.
#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/audio/codec.h"

namespace vesmor::audio {

namespace {

struct MpegHeader {
    int version;   // 3 = MPEG 1, 2 = MPEG 2, 0 = MPEG 2.5
    int layer;     // 1 = layer III, 2 = layer II, 3 = layer I
    int rateIndex;
    unsigned rate;
    unsigned channels;
    size_t length;  // bytes of the frame
};

// Bit rates in kbit/s by [row][index]: MPEG 1 layer I, II, III; MPEG 2/2.5 layer I, II and III.
const unsigned kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
const unsigned kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

bool ParseHeader(const uint8_t* h, MpegHeader* out) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    int version = (h[1] >> 3) & 3;
    int layer = (h[1] >> 1) & 3;
    int bitIndex = (h[2] >> 4) & 15;
    int rateIndex = (h[2] >> 2) & 3;
    int padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return false;
    int vrow = version == 3 ? 0 : version == 2 ? 1 : 2;
    int brow = version == 3 ? (layer == 3 ? 0 : layer == 2 ? 1 : 2) : (layer == 3 ? 3 : 4);
    unsigned kbps = kBitRates[brow][bitIndex];
    unsigned rate = kRates[vrow][rateIndex];
    size_t length;
    if (layer == 3) {
        length = (12 * kbps * 1000 / rate + padding) * 4;
    } else if (layer == 1 && version != 3) {
        length = 72 * kbps * 1000 / rate + padding;
    } else {
        length = 144 * kbps * 1000 / rate + padding;
    }
    out->version = version;
    out->layer = layer;
    out->rateIndex = rateIndex;
    out->rate = rate;
    out->channels = ((h[3] >> 6) & 3) == 3 ? 1 : 2;
    out->length = length;
    return length >= 4;
}

bool SameStream(const MpegHeader& a, const MpegHeader& b) {
    return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex;
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

class MpegDecoder : public Decoder {
public:
    explicit MpegDecoder(const StreamFormat& f) : channels_(f.channels), rate_(f.rate) {
        InitLibrary();
        Open();
    }
    ~MpegDecoder() override { Close(); }
    bool Ok() const { return handle_ != nullptr; }

    size_t FixedUnit() const override { return 0; }
    size_t MaxFramesPerUnit() const override { return 2 * 1152; }
    unsigned Channels() const override { return channels_; }

    size_t NextUnit(const uint8_t* p, size_t n, bool final) override {
        unitIsFrame_ = false;
        if (n == 0) return 0;
        if (skip_ > 0) return std::min(skip_, n);
        if (p[0] == 'I' && n < 3 && !final && (n < 2 || p[1] == 'D')) return 0;  // maybe a tag: wait
        if (n >= 3 && p[0] == 'I' && p[1] == 'D' && p[2] == '3') {
            if (n < 10) return final ? n : 0;
            size_t size = 10 + ((p[6] & 0x7F) << 21 | (p[7] & 0x7F) << 14 | (p[8] & 0x7F) << 7 | (p[9] & 0x7F));
            if (p[5] & 0x10) size += 10;  // footer
            tagRemaining_ = size;
            return std::min(size, n);
        }
        if (p[0] == 0xFF) {
            if (n < 4) return final ? n : 0;
            MpegHeader h;
            if (ParseHeader(p, &h)) {
                if (h.length > n) return final ? n : 0;
                bool accept = locked_ && SameStream(h, lockedHeader_);
                if (!accept) {
                    MpegHeader next;
                    if (n >= h.length + 4)
                        accept = ParseHeader(p + h.length, &next) && SameStream(h, next);
                    else
                        accept = h.rate == rate_;  // nothing to compare with: the declared rate decides
                }
                if (accept) {
                    unitIsFrame_ = true;
                    candidate_ = h;
                    return h.length;
                }
            }
            return 1;  // a false sync
        }
        // Junk up to the next possible header or tag.
        size_t i = 1;
        while (i < n && p[i] != 0xFF && p[i] != 'I') ++i;
        return i;
    }

    void Decode(const uint8_t* p, size_t n, std::vector<float>& out) override {
        if (tagRemaining_ > 0 || skip_ > 0) {
            if (tagRemaining_ > 0) {
                skip_ = tagRemaining_;
                tagRemaining_ = 0;
            }
            skip_ -= std::min(skip_, n);
            return;
        }
        if (!unitIsFrame_ || !handle_) return;
        unitIsFrame_ = false;
        locked_ = true;
        lockedHeader_ = candidate_;
        if (mpg123_feed(handle_, p, n) != MPG123_OK) return;
        for (;;) {
            off_t frame;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            int r = mpg123_decode_frame(handle_, &frame, &audio, &bytes);
            if (r == MPG123_NEW_FORMAT) {
                long rate;
                int channels, encoding;
                if (mpg123_getformat(handle_, &rate, &channels, &encoding) == MPG123_OK) decodedChannels_ = channels;
                continue;
            }
            if (r != MPG123_OK) break;
            Append(audio, bytes, out);
        }
    }

    void Reset() override {
        Close();
        Open();
        locked_ = false;
        unitIsFrame_ = false;
        skip_ = tagRemaining_ = 0;
    }

private:
    void Append(const unsigned char* audio, size_t bytes, std::vector<float>& out) {
        if (!audio || decodedChannels_ < 1 || decodedChannels_ > 2) return;
        size_t frames = bytes / (2 * static_cast<size_t>(decodedChannels_));
        size_t at = out.size();
        out.resize(at + frames * channels_);
        for (size_t i = 0; i < frames; ++i) {
            int16_t s[2];
            std::memcpy(s, audio + i * 2 * decodedChannels_, 2 * static_cast<size_t>(decodedChannels_));
            if (decodedChannels_ == static_cast<int>(channels_)) {
                for (unsigned c = 0; c < channels_; ++c) out[at + i * channels_ + c] = s[c] / 32768.0f;
            } else if (decodedChannels_ == 1) {
                for (unsigned c = 0; c < channels_; ++c) out[at + i * channels_ + c] = s[0] / 32768.0f;
            } else {
                out[at + i * channels_] = (static_cast<float>(s[0]) + s[1]) / 65536.0f;
            }
        }
    }

    void Open() {
        int err = MPG123_OK;
        handle_ = mpg123_new(nullptr, &err);
        if (!handle_) return;
        mpg123_param(handle_, MPG123_FLAGS, MPG123_QUIET, 0.0);
        mpg123_format_none(handle_);
        const long* rates = nullptr;
        size_t count = 0;
        mpg123_rates(&rates, &count);
        for (size_t i = 0; i < count; ++i)
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        if (mpg123_open_feed(handle_) != MPG123_OK) Close();
        decodedChannels_ = static_cast<int>(channels_);
    }

    void Close() {
        if (!handle_) return;
        mpg123_close(handle_);
        mpg123_delete(handle_);
        handle_ = nullptr;
    }

    unsigned channels_;
    unsigned rate_;
    mpg123_handle* handle_ = nullptr;
    int decodedChannels_ = 1;
    bool locked_ = false;
    MpegHeader lockedHeader_{};
    MpegHeader candidate_{};
    bool unitIsFrame_ = false;
    size_t skip_ = 0;          // bytes of a tag still to skip
    size_t tagRemaining_ = 0;  // size of a tag just measured
};

}  // namespace

std::unique_ptr<Decoder> MakeMpegDecoder(const StreamFormat& f) {
    auto d = std::make_unique<MpegDecoder>(f);
    if (!d->Ok()) return nullptr;
    return d;
}

}  // namespace vesmor::audio
