// Inner workings of the Audio Compression Manager: format parsing, the codecs, the resampler and
// the conversion pipeline behind a stream. Not part of the platform's public surface.
//
// Samples travel between the stages as interleaved float frames, full scale = 1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/mmsystem.h"

namespace vesmor::audio {

enum class CodecKind { Pcm, MuLaw, ALaw, ImaAdpcm, MsAdpcm, Gsm610, Mpeg };

// A wave format as the codecs see it.
struct StreamFormat {
    CodecKind kind = CodecKind::Pcm;
    WORD tag = WAVE_FORMAT_PCM;
    unsigned channels = 1;
    unsigned rate = 8000;
    unsigned bits = 16;             // bits per sample as the record gives them
    unsigned blockAlign = 2;        // bytes of one block (MPEG: 1, frames vary)
    unsigned samplesPerBlock = 1;   // frames of one block (MPEG: frames of one MPEG frame)
    unsigned avgBytesPerSec = 16000;
    std::vector<int16_t> coefs;     // Microsoft ADPCM: coefficient pairs c1, c2, c1, c2, ...
};

// Reads and checks a format record. `available` is how many bytes of the record may be read;
// the codec-specific extra bytes are used when they are within it (else the standard values).
// False for a tag or field combination that no codec here handles.
bool ParseFormat(const WAVEFORMATEX* wfx, size_t available, StreamFormat* out);

// Whether a stream can produce this format (MPEG cannot).
bool CanEncode(const StreamFormat& f);

// The standard Microsoft ADPCM coefficient pairs.
extern const int16_t kMsAdpcmStandardCoefs[14];

// ---------------------------------------------------------------------------------------------
// Format tables and texts.

struct TagInfo {
    WORD tag;
    const char* name;
    DWORD formatSize;  // largest record of the tag
    DWORD support;     // ACMDRIVERDETAILS_SUPPORTF_*
    bool encodable;
};
const std::vector<TagInfo>& KnownTags();
const TagInfo* FindTag(WORD tag);

// Standard formats of a tag, in enumeration order.
size_t StandardFormatCount(WORD tag);
std::vector<uint8_t> StandardFormat(WORD tag, size_t index);

// The record of a tag at a rate and channel count (bits: PCM sample size, ignored for the
// compressed tags); empty when the combination does not exist.
std::vector<uint8_t> BuildFormat(WORD tag, unsigned rate, unsigned channels, unsigned bits);

// "8.000 kHz, 16 Bit, Mono".
std::string FormatText(const StreamFormat& f);

// ---------------------------------------------------------------------------------------------
// Codecs.

class Decoder {
public:
    virtual ~Decoder() = default;
    // Bytes of every block when the codec has fixed blocks, 0 when its units vary (MPEG).
    virtual size_t FixedUnit() const = 0;
    // Variable units: bytes of the next whole unit at p (n bytes available; 0: more data is
    // needed). Fixed units: bytes of a short last block usable at the end of the data (0: none).
    virtual size_t NextUnit(const uint8_t* p, size_t n, bool final) = 0;
    // Upper bound of the frames one unit yields.
    virtual size_t MaxFramesPerUnit() const = 0;
    // Decodes whole units (fixed: any number of whole blocks or one short last block; variable:
    // the one unit NextUnit just measured), appending interleaved frames.
    virtual void Decode(const uint8_t* p, size_t n, std::vector<float>& out) = 0;
    virtual void Reset() {}
    // Channels of the frames Decode appends.
    virtual unsigned Channels() const = 0;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Upper bound of the bytes produced when `frames` more frames arrive.
    virtual size_t MaxBytesFor(size_t frames) const = 0;
    // Upper bound of the bytes Flush produces.
    virtual size_t MaxFlushBytes() const = 0;
    virtual void Encode(const float* frames, size_t count, std::vector<uint8_t>& out) = 0;
    // Ends a partial block (padded with silence).
    virtual void Flush(std::vector<uint8_t>&) {}
    virtual void Reset() {}
};

std::unique_ptr<Decoder> MakePcmDecoder(const StreamFormat& f);
std::unique_ptr<Encoder> MakePcmEncoder(const StreamFormat& f);
std::unique_ptr<Decoder> MakeG711Decoder(const StreamFormat& f);
std::unique_ptr<Encoder> MakeG711Encoder(const StreamFormat& f);
std::unique_ptr<Decoder> MakeImaAdpcmDecoder(const StreamFormat& f);
std::unique_ptr<Encoder> MakeImaAdpcmEncoder(const StreamFormat& f);
std::unique_ptr<Decoder> MakeMsAdpcmDecoder(const StreamFormat& f);
std::unique_ptr<Encoder> MakeMsAdpcmEncoder(const StreamFormat& f);
std::unique_ptr<Decoder> MakeGsmDecoder(const StreamFormat& f);
std::unique_ptr<Encoder> MakeGsmEncoder(const StreamFormat& f);
std::unique_ptr<Decoder> MakeMpegDecoder(const StreamFormat& f);

// G.711 sample codecs (16-bit linear).
uint8_t LinearToMuLaw(int16_t s);
int16_t MuLawToLinear(uint8_t u);
uint8_t LinearToALaw(int16_t s);
int16_t ALawToLinear(uint8_t a);

// Float to 16-bit with rounding and clipping.
int16_t FloatToS16(float x);

// ---------------------------------------------------------------------------------------------
// Channel mapping (1 <-> 2: copy / average) and resampling.

void MapChannels(const float* in, size_t frames, unsigned from, unsigned to, std::vector<float>& out);

// Band-limited resampler (Kaiser-windowed sinc, 32 zero crossings, cut-off at 0.46 of the lower
// rate). Output frame n sits at input time n * inRate / outRate exactly; it leaves once the input
// reaches past it by the filter's half width.
class Resampler {
public:
    Resampler(unsigned inRate, unsigned outRate, unsigned channels);
    bool Identity() const { return l_ == m_; }
    // Frames the next Process call yields for `frames` more input frames.
    size_t OutputFor(size_t frames) const;
    // Upper bound of the frames any `frames` input frames yield, whatever the state.
    size_t MaxOutputFor(size_t frames) const;
    // Frames Flush yields.
    size_t FlushOutput() const;
    void Process(const float* in, size_t frames, std::vector<float>& out);
    // Emits the outputs still owed for the input seen so far, then starts afresh.
    void Flush(std::vector<float>& out);
    void Reset();
    // In-rate frames per out-rate frame, reduced: out = in * l / m.
    uint64_t L() const { return l_; }
    uint64_t M() const { return m_; }

private:
    void Emit(int64_t available, std::vector<float>& out);
    float Kernel(double tau) const;

    unsigned channels_;
    uint64_t l_, m_;
    double fc2_;        // twice the cut-off, in cycles per input sample
    int64_t half_;      // half width in input samples
    std::vector<float> table_;
    std::vector<float> hist_;  // input frames from index histStart_ on
    int64_t histStart_ = 0;
    int64_t inCount_ = 0;
    int64_t outCount_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The pipeline of one stream: decode, map channels, resample, encode.

class Converter {
public:
    // Null when the pair cannot be converted. The records are read whole (18 + cbSize bytes).
    static std::unique_ptr<Converter> Create(const WAVEFORMATEX* src, const WAVEFORMATEX* dst, MMRESULT* error);
    ~Converter();

    // Destination bytes that `srcBytes` can yield at most (0: not a whole block).
    size_t SizeForSource(size_t srcBytes) const;
    // Source bytes whose output fits in `dstBytes` (0: not a whole block).
    size_t SizeForDestination(size_t dstBytes) const;

    void Convert(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen, DWORD flags, size_t* used,
                 size_t* produced);
    void Reset();

private:
    Converter() = default;
    size_t Estimate(size_t frames) const;
    void Process(const uint8_t* p, size_t n);
    void FlushAll();
    size_t Deliver(uint8_t* dst, size_t room);

    StreamFormat src_, dst_;
    bool passthrough_ = false;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Resampler> resampler_;
    bool mapFirst_ = false;
    std::vector<float> decoded_, mapped_, resampled_;
    std::vector<uint8_t> encoded_;
    std::vector<uint8_t> pending_;
    size_t pendingPos_ = 0;
};

}  // namespace vesmor::audio
