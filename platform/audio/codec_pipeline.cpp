// The conversion pipeline of one stream.
#include <algorithm>
#include <cstring>

#include "platform/audio/codec.h"
#include "platform/audio/msacm.h"

namespace vesmor::audio {

namespace {

// Upper limit on the decoded frames one pass of Convert aims for when the source has fixed units.
// With 505 frames per unit it gives batches of 4096 / 505 = 8 units.
constexpr size_t kChunkFrames = 4096;

// Bytes of a record that belong to the format: a PCM record may be the 16-byte PCMWAVEFORMAT.
size_t RecordBytes(const WAVEFORMATEX* w) {
    // cbSize lies past the first 16 bytes, so it must not be read for a PCM record.
    if (w->wFormatTag == WAVE_FORMAT_PCM) return 16;
    return 18 + static_cast<size_t>(w->cbSize);
}

std::unique_ptr<Decoder> MakeDecoder(const StreamFormat& f) {
    switch (f.kind) {
    case CodecKind::Pcm:
        return MakePcmDecoder(f);
    case CodecKind::MuLaw:
    case CodecKind::ALaw:
        return MakeG711Decoder(f);
    case CodecKind::ImaAdpcm:
        return MakeImaAdpcmDecoder(f);
    case CodecKind::MsAdpcm:
        return MakeMsAdpcmDecoder(f);
    case CodecKind::Gsm610:
        return MakeGsmDecoder(f);
    case CodecKind::Mpeg:
        return MakeMpegDecoder(f);
    }
    return nullptr;
}

std::unique_ptr<Encoder> MakeEncoder(const StreamFormat& f) {
    switch (f.kind) {
    case CodecKind::Pcm:
        return MakePcmEncoder(f);
    case CodecKind::MuLaw:
    case CodecKind::ALaw:
        return MakeG711Encoder(f);
    case CodecKind::ImaAdpcm:
        return MakeImaAdpcmEncoder(f);
    case CodecKind::MsAdpcm:
        return MakeMsAdpcmEncoder(f);
    case CodecKind::Gsm610:
        return MakeGsmEncoder(f);
    case CodecKind::Mpeg:
        // Create asks CanEncode before it gets here, because a null encoder is reported as
        // MMSYSERR_NOMEM rather than ACMERR_NOTPOSSIBLE.
        return nullptr;
    }
    return nullptr;
}

// MPEG: bytes of one frame at the declared bit rate.
size_t MpegFrameBytes(const StreamFormat& f) {
    // The product is formed in 64 bits before dividing: 16000 bytes/s, 1152 samples and 44100 Hz
    // give 18432000 / 44100 = 417. The floor of 1 on the next line matters because SizeForSource
    // divides by this result.
    uint64_t bytes = static_cast<uint64_t>(f.avgBytesPerSec) * f.samplesPerBlock / f.rate;
    return static_cast<size_t>(std::max<uint64_t>(bytes, 1));
}

}  // namespace

std::unique_ptr<Converter> Converter::Create(const WAVEFORMATEX* src, const WAVEFORMATEX* dst, MMRESULT* error) {
    *error = ACMERR_NOTPOSSIBLE;
    if (!src || !dst) {
        *error = MMSYSERR_INVALPARAM;
        return nullptr;
    }
    std::unique_ptr<Converter> c(new Converter);
    size_t srcBytes = RecordBytes(src), dstBytes = RecordBytes(dst);
    if (!ParseFormat(src, srcBytes, &c->src_) || !ParseFormat(dst, dstBytes, &c->dst_)) return nullptr;
    if (!CanEncode(c->dst_)) return nullptr;
    // Only byte-identical records are copied straight through. Such a converter has no decoder,
    // encoder or resampler, so every method that can run on it has to test passthrough_ before
    // touching them.
    c->passthrough_ = srcBytes == dstBytes && std::memcmp(src, dst, srcBytes) == 0;
    if (c->passthrough_) {
        *error = MMSYSERR_NOERROR;
        return c;
    }
    c->decoder_ = MakeDecoder(c->src_);
    c->encoder_ = MakeEncoder(c->dst_);
    if (!c->decoder_ || !c->encoder_) {
        *error = MMSYSERR_NOMEM;
        return nullptr;
    }
    unsigned srcCh = c->decoder_->Channels(), dstCh = c->dst_.channels;
    // Channels are reduced before resampling and added after it, so the resampler handles the
    // smaller count. Stereo to mono maps first, while mono to stereo resamples one channel and
    // then maps.
    c->mapFirst_ = dstCh < srcCh;
    if (c->src_.rate != c->dst_.rate)
        c->resampler_ = std::make_unique<Resampler>(c->src_.rate, c->dst_.rate, std::min(srcCh, dstCh));
    *error = MMSYSERR_NOERROR;
    return c;
}

Converter::~Converter() = default;

// Turns decoded frames into an output byte bound, which Convert compares with the room left before
// it decodes anything.
size_t Converter::Estimate(size_t frames) const {
    if (resampler_) frames = resampler_->OutputFor(frames);
    return encoder_->MaxBytesFor(frames);
}

size_t Converter::SizeForSource(size_t srcBytes) const {
    // Rounds down to whole blocks, so 1003 bytes with a blockAlign of 4 give 1000. The max keeps a
    // blockAlign of 0 from dividing by zero.
    if (passthrough_) return srcBytes - srcBytes % std::max(1u, src_.blockAlign);
    size_t frames;
    if (src_.kind == CodecKind::Mpeg) {
        // Variable bit rates may pack frames tighter than the declared rate: allow twice as many.
        size_t units = srcBytes / MpegFrameBytes(src_);
        // Two declared-size units are counted as 2 * 2 + 2 = 6 frames, and less than one unit as
        // nothing.
        frames = units == 0 ? 0 : (2 * units + 2) * src_.samplesPerBlock;
    } else {
        // Dividing first drops a trailing part-block: 1000 bytes in 256-byte blocks of 505 samples
        // give 3 * 505 = 1515 frames.
        frames = srcBytes / src_.blockAlign * src_.samplesPerBlock;
    }
    if (frames == 0) return 0;
    if (resampler_) frames = resampler_->MaxOutputFor(frames);
    if (dst_.samplesPerBlock == 1) return frames * dst_.blockAlign;
    // Rounds up, since a part-filled last block still takes a full block: at 505 samples per
    // block, 1515 frames need 3 blocks and 1516 need 4.
    return (frames + dst_.samplesPerBlock - 1) / dst_.samplesPerBlock * dst_.blockAlign;
}

size_t Converter::SizeForDestination(size_t dstBytes) const {
    if (passthrough_) return dstBytes - dstBytes % std::max(1u, src_.blockAlign);
    uint64_t frames = static_cast<uint64_t>(dstBytes / dst_.blockAlign) * dst_.samplesPerBlock;
    if (resampler_) {
        uint64_t l = resampler_->L(), m = resampler_->M();
        // Source frames worth two output frames, rounded up and held back so the estimate stays
        // low. With l = 1 and m = 2 the margin is 4, so 1000 destination frames ask for 2000 - 4 =
        // 1996 source frames.
        uint64_t margin = (2 * m + l - 1) / l;
        frames = frames * m / l;
        // The values are unsigned, so a small destination is clamped to 0 instead of wrapping
        // round.
        frames = frames > margin ? frames - margin : 0;
    }
    if (src_.kind == CodecKind::Mpeg) return static_cast<size_t>(frames / src_.samplesPerBlock) * MpegFrameBytes(src_);
    return static_cast<size_t>(frames / src_.samplesPerBlock) * src_.blockAlign;
}

// Runs one batch through decode, map, resample and encode, with cur and frames following whichever
// buffer holds the latest stage. The result is left in encoded_, which Deliver must empty before
// the next batch.
void Converter::Process(const uint8_t* p, size_t n) {
    decoded_.clear();
    decoder_->Decode(p, n, decoded_);
    unsigned ch = decoder_->Channels();
    const unsigned dstCh = dst_.channels;
    size_t frames = decoded_.size() / ch;
    const float* cur = decoded_.data();
    if (mapFirst_ && ch != dstCh) {
        mapped_.clear();
        MapChannels(cur, frames, ch, dstCh, mapped_);
        cur = mapped_.data();
        ch = dstCh;
    }
    if (resampler_) {
        resampled_.clear();
        resampler_->Process(cur, frames, resampled_);
        cur = resampled_.data();
        frames = resampled_.size() / ch;
    }
    // When mapping ran first, ch already equals dstCh and this is skipped. Otherwise cur points at
    // decoded_ or resampled_, so clearing mapped_ does not destroy the input.
    if (ch != dstCh) {
        mapped_.clear();
        MapChannels(cur, frames, ch, dstCh, mapped_);
        cur = mapped_.data();
    }
    encoder_->Encode(cur, frames, encoded_);
}

// Drains the stages in stream order: the resampler's tail has to pass through the encoder before
// the encoder itself is flushed. The resets come last and leave the stages ready for a new stream.
void Converter::FlushAll() {
    if (resampler_) {
        // The same minimum that Create gave the resampler, so the tail is split into frames
        // correctly whichever side mapping is on.
        unsigned ch = std::min(decoder_->Channels(), dst_.channels);
        resampled_.clear();
        resampler_->Flush(resampled_);
        size_t frames = resampled_.size() / ch;
        const float* cur = resampled_.data();
        if (ch != dst_.channels) {
            mapped_.clear();
            MapChannels(cur, frames, ch, dst_.channels, mapped_);
            cur = mapped_.data();
        }
        encoder_->Encode(cur, frames, encoded_);
    }
    encoder_->Flush(encoded_);
    decoder_->Reset();
    encoder_->Reset();
    if (resampler_) resampler_->Reset();
}

// Hands over what fits and keeps the rest: 500 encoded bytes with room for 300 return 300 and put
// 200 in pending_, which stops the loop in Convert.
size_t Converter::Deliver(uint8_t* dst, size_t room) {
    size_t n = std::min(room, encoded_.size());
    if (n) std::memcpy(dst, encoded_.data(), n);
    if (n < encoded_.size()) pending_.insert(pending_.end(), encoded_.begin() + static_cast<ptrdiff_t>(n), encoded_.end());
    encoded_.clear();
    return n;
}

void Converter::Convert(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen, DWORD flags, size_t* used,
                        size_t* produced) {
    if (flags & ACM_STREAMCONVERTF_START) Reset();
    size_t out = 0, pos = 0;

    // Output kept from the last conversion goes first.
    if (pendingPos_ < pending_.size()) {
        size_t n = std::min(dstLen, pending_.size() - pendingPos_);
        std::memcpy(dst, pending_.data() + pendingPos_, n);
        pendingPos_ += n;
        out = n;
    }
    // New source is converted only once pending_ is empty, which keeps the output in order when
    // the caller's buffer is small.
    if (pendingPos_ >= pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
    }

    if (passthrough_) {
        if (pending_.empty()) {
            size_t n = std::min(srcLen, dstLen - out);
            n -= n % std::max(1u, src_.blockAlign);
            if (n) std::memcpy(dst + out, src, n);
            pos = n;
            out += n;
        }
        *used = pos;
        *produced = out;
        return;
    }

    const bool final = (flags & ACM_STREAMCONVERTF_END) != 0;
    // A zero unit means the length of a unit is not fixed, and NextUnit has to find it each time
    // round the loop.
    const size_t unit = decoder_->FixedUnit();
    const size_t perUnit = decoder_->MaxFramesPerUnit();
    bool exhausted = false;
    while (pending_.empty()) {
        const uint8_t* p = src + pos;
        size_t avail = srcLen - pos;
        size_t bytes = 0;
        if (unit) {
            size_t whole = avail / unit;
            // A part-unit is offered to the decoder only at the end of the stream. Before that it
            // stays unused, and *used tells the caller so.
            if (whole == 0) {
                bytes = final ? decoder_->NextUnit(p, avail, true) : 0;
                if (bytes == 0) {
                    exhausted = true;
                    break;
                }
                if (out >= dstLen) break;
            } else {
                if (out >= dstLen) break;
                size_t room = dstLen - out;
                size_t count = std::min(whole, std::max<size_t>(1, kChunkFrames / perUnit));
                if (Estimate(count * perUnit) > room) {
                    // The most whole blocks whose output fits.
                    size_t lo = 0, hi = count;
                    while (lo < hi) {
                        // The midpoint rounds up so that lo = mid always advances. With 8 blocks
                        // of which 3 fit, mid goes 4, 2, 3 and the search ends at 3.
                        size_t mid = (lo + hi + 1) / 2;
                        if (Estimate(mid * perUnit) <= room)
                            lo = mid;
                        else
                            hi = mid - 1;
                    }
                    // With output already written, it is better to return than to overflow. With
                    // none, one block is converted anyway, or a buffer smaller than a block would
                    // never make progress.
                    if (lo == 0 && out > 0) break;
                    count = std::max<size_t>(lo, 1);  // progress: any excess is kept for later
                }
                bytes = count * unit;
            }
        } else {
            bytes = decoder_->NextUnit(p, avail, final);
            if (bytes == 0) {
                exhausted = true;
                break;
            }
            if (out >= dstLen || (out > 0 && Estimate(perUnit) > dstLen - out)) break;
        }
        Process(p, bytes);
        pos += bytes;
        out += Deliver(dst + out, dstLen - out);
    }
    // Leaving the loop for lack of room does not set exhausted, so the stages are not flushed
    // while source or kept output remains.
    if (final && exhausted && pending_.empty()) {
        FlushAll();
        out += Deliver(dst + out, dstLen - out);
    }
    *used = pos;
    *produced = out;
}

void Converter::Reset() {
    pending_.clear();
    pendingPos_ = 0;
    // encoded_ needs no clearing here, as Deliver empties it after each Process and FlushAll.
    if (passthrough_) return;
    decoder_->Reset();
    encoder_->Reset();
    if (resampler_) resampler_->Reset();
}

}  // namespace vesmor::audio
