// Format records of the Audio Compression Manager: parsing, the standard lists and the texts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/audio/codec.h"
#include "platform/audio/msacm.h"

namespace vesmor::audio {

// Turns the raw bytes of a wave format record into a checked StreamFormat and, in the other
// direction, builds such records from a tag, rate, channel count and sample size. ParseFormat is
// the entry for records; CanEncode and FormatText work on the StreamFormat it fills. Enumeration
// asks StandardFormatCount for the number of entries and passes an index below it to
// StandardFormat, which goes through BuildFormat or, for MPEG, BuildMpegFormat. Parsing and
// building compute the samples per block with matching formulas, so a change to one must be made
// to the other or built records are refused. The only shared state is constant tables and a tag
// list created on first use.
const int16_t kMsAdpcmStandardCoefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};

namespace {

// The rate limits bind both ParseFormat and BuildFormat; the block limit is checked only when
// ADPCM records are parsed.
constexpr unsigned kMinRate = 1000;
constexpr unsigned kMaxRate = 192000;
constexpr unsigned kMaxBlock = 16384;

const unsigned kLinearRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
const unsigned kAdpcmRates[] = {8000, 11025, 22050, 44100};

struct MpegEntry {
    unsigned rate, channels, kbps;
};
const MpegEntry kMpegFormats[] = {{8000, 1, 8},    {8000, 1, 16},   {11025, 1, 16}, {16000, 1, 24},
                                  {16000, 1, 32},  {22050, 1, 32},  {22050, 2, 64}, {32000, 2, 96},
                                  {44100, 2, 128}, {48000, 2, 128}};

// Accepts more rates than kMpegFormats lists: 12000 and 24000 parse but are not enumerated.
bool IsMpegRate(unsigned rate) {
    switch (rate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
        return true;
    default:
        return false;
    }
}

// Reads byte by byte, so the record needs no alignment and the host's byte order does not matter.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put16(std::vector<uint8_t>& v, size_t at, unsigned value) {
    v[at] = static_cast<uint8_t>(value);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, unsigned value) {
    Put16(v, at, value & 0xFFFF);
    Put16(v, at + 2, value >> 16);
}

// The result is the 18-byte header plus extra zeroed bytes, which the caller fills from offset 18
// on. The extra count also goes into the size word at offset 16, so the record describes its own
// length.
std::vector<uint8_t> Record(WORD tag, unsigned channels, unsigned rate, unsigned avg, unsigned align, unsigned bits,
                            unsigned extra) {
    std::vector<uint8_t> v(18 + extra, 0);
    Put16(v, 0, tag);
    Put16(v, 2, channels);
    Put32(v, 4, rate);
    Put32(v, 8, avg);
    Put16(v, 12, align);
    Put16(v, 14, bits);
    Put16(v, 16, extra);
    return v;
}

// Block bytes per channel, which callers multiply by the channel count: 11025 gives 256, 16000
// gives 512, 44100 gives 1024.
unsigned AdpcmBlockBase(unsigned rate) { return rate <= 11025 ? 256 : rate <= 22050 ? 512 : 1024; }

std::vector<uint8_t> BuildMpegFormat(unsigned rate, unsigned channels, unsigned kbps) {
    std::vector<uint8_t> v = Record(WAVE_FORMAT_MPEGLAYER3, channels, rate, kbps * 1000 / 8, 1, 0,
                                    MPEGLAYER3_WFX_EXTRA_BYTES);
    // Bytes per MPEG frame are samples / 8 * bit rate / rate, so 144 stands for 1152 samples and
    // 72 for 576, the same split at 32000 as in ParseFormat. At 44100 and 128 kbit/s the size is
    // 144 * 128000 / 44100 = 417, rounded down.
    unsigned perFrame = rate >= 32000 ? 144 : 72;
    Put16(v, 18, MPEGLAYER3_ID_MPEG);
    Put32(v, 20, MPEGLAYER3_FLAG_PADDING_OFF);
    Put16(v, 24, perFrame * kbps * 1000 / rate);
    Put16(v, 26, 1);
    Put16(v, 28, 1393);
    return v;
}

// The only place that writes the caller's result, so a refused record leaves it untouched.
bool Accept(const StreamFormat& f, StreamFormat* out) {
    *out = f;
    return true;
}

}  // namespace

bool ParseFormat(const WAVEFORMATEX* wfx, size_t available, StreamFormat* out) {
    if (!wfx || !out || available < 16) return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wfx);
    StreamFormat f;
    f.tag = Le16(bytes);
    f.channels = Le16(bytes + 2);
    f.rate = static_cast<unsigned>(Le16(bytes + 4)) | (static_cast<unsigned>(Le16(bytes + 6)) << 16);
    f.avgBytesPerSec = static_cast<unsigned>(Le16(bytes + 8)) | (static_cast<unsigned>(Le16(bytes + 10)) << 16);
    f.blockAlign = Le16(bytes + 12);
    f.bits = Le16(bytes + 14);
    // A record of 16 or 17 readable bytes has no size word and counts as having no extra bytes.
    // Otherwise extraAvail is the smaller of what the record claims and what may be read, and
    // every read through extra must be covered by it.
    size_t cbSize = available >= 18 ? Le16(bytes + 16) : 0;
    size_t extraAvail = available >= 18 ? std::min(cbSize, available - 18) : 0;
    const uint8_t* extra = bytes + 18;

    // Only PCM may come as the short form without the size word.
    if (f.tag != WAVE_FORMAT_PCM && available < 18) return false;
    if (f.channels < 1 || f.channels > 2) return false;
    if (f.rate < kMinRate || f.rate > kMaxRate) return false;

    switch (f.tag) {
    case WAVE_FORMAT_PCM:
        f.kind = CodecKind::Pcm;
        if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) return false;
        if (f.blockAlign != f.channels * f.bits / 8) return false;
        f.samplesPerBlock = 1;
        return Accept(f, out);
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        f.kind = f.tag == WAVE_FORMAT_MULAW ? CodecKind::MuLaw : CodecKind::ALaw;
        if (f.bits != 8 || f.blockAlign != f.channels) return false;
        f.samplesPerBlock = 1;
        return Accept(f, out);
    case WAVE_FORMAT_IMA_ADPCM: {
        f.kind = CodecKind::ImaAdpcm;
        unsigned header = 4 * f.channels;
        // After a header of 4 bytes per channel, the data comes in groups of 4 bytes per channel,
        // so the block must be a multiple of the header size and hold at least one group.
        if (f.bits != 4 || f.blockAlign <= header || f.blockAlign > kMaxBlock || f.blockAlign % header != 0) return false;
        // Each channel's header carries one sample and each data byte two. A mono block of 256
        // bytes gives 252 * 8 / 4 + 1 = 505, and a stereo block of 512 also gives 505.
        f.samplesPerBlock = (f.blockAlign - header) * 8 / header + 1;
        if (extraAvail >= 2 && Le16(extra) != f.samplesPerBlock) return false;
        return Accept(f, out);
    }
    case WAVE_FORMAT_ADPCM: {
        f.kind = CodecKind::MsAdpcm;
        unsigned header = 7 * f.channels;
        if (f.bits != 4 || f.blockAlign <= header || f.blockAlign > kMaxBlock) return false;
        // The 7 header bytes per channel carry two samples, the remaining bytes two each: mono 256
        // gives 249 * 2 + 2 = 500.
        f.samplesPerBlock = (f.blockAlign - header) * 2 / f.channels + 2;
        if (extraAvail >= 2 && Le16(extra) != f.samplesPerBlock) return false;
        f.coefs.assign(kMsAdpcmStandardCoefs, kMsAdpcmStandardCoefs + 14);
        if (extraAvail >= 4) {
            unsigned count = Le16(extra + 2);
            // The count is tested against the claimed size, not the readable one. A table that the
            // claim cannot hold refuses the record; one that is merely cut off by available keeps
            // the standard coefficients assigned above. Seven pairs need 4 + 28 = 32 bytes.
            if (count < 1 || count > 256 || cbSize < 4 + 4 * static_cast<size_t>(count)) return false;
            if (extraAvail >= 4 + 4 * static_cast<size_t>(count)) {
                f.coefs.resize(2 * count);
                for (unsigned i = 0; i < 2 * count; ++i) f.coefs[i] = static_cast<int16_t>(Le16(extra + 4 + 2 * i));
            }
        }
        return Accept(f, out);
    }
    case WAVE_FORMAT_GSM610:
        f.kind = CodecKind::Gsm610;
        if (f.channels != 1 || f.blockAlign != 65) return false;
        f.samplesPerBlock = 320;
        if (extraAvail >= 2 && Le16(extra) != 320) return false;
        return Accept(f, out);
    case WAVE_FORMAT_MPEGLAYER3:
        f.kind = CodecKind::Mpeg;
        if (!IsMpegRate(f.rate)) return false;
        // The record's own block size is overridden, as MPEG frames vary in length.
        f.blockAlign = 1;
        f.samplesPerBlock = f.rate >= 32000 ? 1152 : 576;
        // A missing byte rate becomes 2000, which FormatText shows as 16 kBit/s.
        if (f.avgBytesPerSec == 0) f.avgBytesPerSec = 2000;
        return Accept(f, out);
    default:
        return false;
    }
}

bool CanEncode(const StreamFormat& f) { return f.kind != CodecKind::Mpeg; }

const std::vector<TagInfo>& KnownTags() {
    // Never destroyed: streams may still be opened and closed by threads that outlive the static destructors.
    static const std::vector<TagInfo>& tags = *new std::vector<TagInfo>{
        {WAVE_FORMAT_PCM, "PCM", 16, ACMDRIVERDETAILS_SUPPORTF_CONVERTER, true},
        {WAVE_FORMAT_ADPCM, "Microsoft ADPCM", 50, ACMDRIVERDETAILS_SUPPORTF_CODEC, true},
        {WAVE_FORMAT_ALAW, "CCITT A-Law", 18, ACMDRIVERDETAILS_SUPPORTF_CODEC, true},
        {WAVE_FORMAT_MULAW, "CCITT u-Law", 18, ACMDRIVERDETAILS_SUPPORTF_CODEC, true},
        {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM", 20, ACMDRIVERDETAILS_SUPPORTF_CODEC, true},
        {WAVE_FORMAT_GSM610, "GSM 6.10", 20, ACMDRIVERDETAILS_SUPPORTF_CODEC, true},
        {WAVE_FORMAT_MPEGLAYER3, "MPEG Layer-3", 30, ACMDRIVERDETAILS_SUPPORTF_CODEC, false},
    };
    return tags;
}

// The pointer stays valid for the life of the process, since the list is never destroyed or
// changed; an unknown tag gives null.
const TagInfo* FindTag(WORD tag) {
    for (const TagInfo& t : KnownTags())
        if (t.tag == tag) return &t;
    return nullptr;
}

// These counts must match the index arithmetic in StandardFormat, which relies on them to stay
// inside the rate tables. GSM has no factor of 2 because it is mono only.
size_t StandardFormatCount(WORD tag) {
    switch (tag) {
    case WAVE_FORMAT_PCM:
        return std::size(kLinearRates) * 2 * 2;
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        return std::size(kLinearRates) * 2;
    case WAVE_FORMAT_IMA_ADPCM:
    case WAVE_FORMAT_ADPCM:
        return std::size(kAdpcmRates) * 2;
    case WAVE_FORMAT_GSM610:
        return std::size(kAdpcmRates);
    case WAVE_FORMAT_MPEGLAYER3:
        return std::size(kMpegFormats);
    default:
        return 0;
    }
}

std::vector<uint8_t> StandardFormat(WORD tag, size_t index) {
    if (index >= StandardFormatCount(tag)) return {};
    switch (tag) {
    case WAVE_FORMAT_PCM:  // rate, then 8 / 16 bits, then mono / stereo
        // Index 5 gives rate entry 5 / 4 = 1 (11025), 5 % 2 = 1 (stereo) and (5 / 2) % 2 = 0 (8
        // bits); index 6 gives 11025, mono, 16 bits.
        return BuildFormat(tag, kLinearRates[index / 4], 1 + index % 2, (index / 2) % 2 ? 16 : 8);
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        return BuildFormat(tag, kLinearRates[index / 2], 1 + index % 2, 8);
    case WAVE_FORMAT_IMA_ADPCM:
    case WAVE_FORMAT_ADPCM:
        return BuildFormat(tag, kAdpcmRates[index / 2], 1 + index % 2, 4);
    case WAVE_FORMAT_GSM610:
        return BuildFormat(tag, kAdpcmRates[index], 1, 0);
    case WAVE_FORMAT_MPEGLAYER3: {
        const MpegEntry& e = kMpegFormats[index];
        return BuildMpegFormat(e.rate, e.channels, e.kbps);
    }
    default:
        return {};
    }
}

// MPEG ends in the default case and yields an empty record here, because its records need a bit
// rate that this signature does not carry.
std::vector<uint8_t> BuildFormat(WORD tag, unsigned rate, unsigned channels, unsigned bits) {
    if (channels < 1 || channels > 2 || rate < kMinRate || rate > kMaxRate) return {};
    switch (tag) {
    case WAVE_FORMAT_PCM: {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return {};
        unsigned align = channels * bits / 8;
        return Record(tag, channels, rate, rate * align, align, bits, 0);
    }
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        return Record(tag, channels, rate, rate * channels, channels, 8, 0);
    case WAVE_FORMAT_IMA_ADPCM: {
        unsigned align = AdpcmBlockBase(rate) * channels;
        // Same result as in ParseFormat: 505 for 256 bytes per channel. The byte rate follows from
        // it, rounded down: 8000 * 256 / 505 = 4055 for mono.
        unsigned spb = (align - 4 * channels) * 8 / (4 * channels) + 1;
        std::vector<uint8_t> v =
            Record(tag, channels, rate, static_cast<unsigned>(uint64_t(rate) * align / spb), align, 4, 2);
        Put16(v, 18, spb);
        return v;
    }
    case WAVE_FORMAT_ADPCM: {
        unsigned align = AdpcmBlockBase(rate) * channels;
        unsigned spb = (align - 7 * channels) * 2 / channels + 2;
        std::vector<uint8_t> v =
            Record(tag, channels, rate, static_cast<unsigned>(uint64_t(rate) * align / spb), align, 4, 32);
        // The extra bytes are the samples per block, the pair count and the 14 coefficients: 2 + 2
        // + 28 = 32, the size passed to Record.
        Put16(v, 18, spb);
        Put16(v, 20, MSADPCM_NUM_COEF);
        for (int i = 0; i < 14; ++i) Put16(v, 22 + 2 * i, static_cast<uint16_t>(kMsAdpcmStandardCoefs[i]));
        return v;
    }
    case WAVE_FORMAT_GSM610: {
        if (channels != 1) return {};
        // A 65-byte block holds 320 samples, so 8000 Hz needs 8000 * 65 / 320 = 1625 bytes per
        // second.
        std::vector<uint8_t> v = Record(tag, 1, rate, rate * 65 / 320, 65, 0, 2);
        Put16(v, 18, 320);
        return v;
    }
    default:
        return {};
    }
}

std::string FormatText(const StreamFormat& f) {
    char rate[32];
    // The remainder is padded to three digits, so 11025 reads 11.025 kHz and 8000 reads 8.000 kHz.
    std::snprintf(rate, sizeof(rate), "%u.%03u kHz", f.rate / 1000, f.rate % 1000);
    std::string channels = f.channels == 1 ? "Mono" : f.channels == 2 ? "Stereo" : std::to_string(f.channels) + " Channels";
    char text[128];
    switch (f.kind) {
    case CodecKind::Mpeg:
        std::snprintf(text, sizeof(text), "%u kBit/s, %s, %s", f.avgBytesPerSec * 8 / 1000, rate, channels.c_str());
        break;
    case CodecKind::Gsm610:
        std::snprintf(text, sizeof(text), "%s, %s", rate, channels.c_str());
        break;
    default:
        std::snprintf(text, sizeof(text), "%s, %u Bit, %s", rate, f.bits, channels.c_str());
        break;
    }
    return text;
}

}  // namespace vesmor::audio
