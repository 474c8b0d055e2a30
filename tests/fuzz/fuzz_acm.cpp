// One decoder of the conversion layer (the source tag is fixed per target) with a destination and
// record fields from the input, source and destination buffers of the sizes it picks, and a run of
// conversions with the start, end and block-align flags it picks.
// Input: u8 choices; source record fields (u16 channels, u32 rate, u32 bytes per second, u16 block
// alignment, u16 bits, u8 extra-byte count, the extra bytes); u8 destination tag index, u8 destination
// kind (even: suggested, odd: raw fields as for the source); u16 source buffer, u16 destination
// buffer; u8 conversion count with u8 flags and u16 length each; then the audio.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "platform/audio/msacm.h"

#ifndef FUZZ_SOURCE_TAG2
#define FUZZ_SOURCE_TAG2 FUZZ_SOURCE_TAG
#endif

namespace {

// A record of exactly the bytes it declares (18 + cbSize), or a 16-byte PCM record without cbSize.
std::vector<uint8_t> ReadRecord(FuzzReader& in, WORD tag) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = tag;
    wfx.nChannels = in.U16();
    wfx.nSamplesPerSec = in.U32();
    wfx.nAvgBytesPerSec = in.U32();
    wfx.nBlockAlign = in.U16();
    wfx.wBitsPerSample = in.U16();
    const uint8_t extra = in.U8();
    if (tag == WAVE_FORMAT_PCM && extra == 0xFF) {
        std::vector<uint8_t> record(16);
        std::memcpy(record.data(), &wfx, 16);
        return record;
    }
    std::vector<uint8_t> extraBytes = in.Bytes(extra % 72);
    wfx.cbSize = static_cast<WORD>(extraBytes.size());
    std::vector<uint8_t> record(sizeof(WAVEFORMATEX) + extraBytes.size());
    std::memcpy(record.data(), &wfx, sizeof(WAVEFORMATEX));
    if (!extraBytes.empty()) std::memcpy(record.data() + sizeof(WAVEFORMATEX), extraBytes.data(), extraBytes.size());
    return record;
}

constexpr WORD kDestinationTags[] = {WAVE_FORMAT_PCM,       WAVE_FORMAT_ALAW,   WAVE_FORMAT_MULAW,
                                     WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_ADPCM,  WAVE_FORMAT_GSM610,
                                     WAVE_FORMAT_MPEGLAYER3, 0x22};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t choices = in.U8();
    const WORD sourceTag = (choices & 1) ? FUZZ_SOURCE_TAG2 : FUZZ_SOURCE_TAG;
    std::vector<uint8_t> src = ReadRecord(in, sourceTag);
    const WORD dstTag = kDestinationTags[in.U8() % 8];
    const uint8_t dstKind = in.U8();
    std::vector<uint8_t> dst;
    if (dstKind & 1) {
        dst = ReadRecord(in, dstTag);
    } else {
        // What the ACM suggests for the tag, with the rate and channels the input names.
        dst.assign(VESMOR_ACM_MAX_FORMAT_SIZE, 0);
        WAVEFORMATEX* want = reinterpret_cast<WAVEFORMATEX*>(dst.data());
        want->wFormatTag = dstTag;
        want->nChannels = static_cast<WORD>(1 + ((dstKind >> 1) & 1));
        static const DWORD kRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 6000, 32000};
        want->nSamplesPerSec = kRates[(dstKind >> 2) & 7];
        want->wBitsPerSample = (dstKind & 0x20) ? 8 : 16;
        DWORD suggest = ACM_FORMATSUGGESTF_WFORMATTAG;
        if (dstKind & 0x40) suggest |= ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
        if (dstKind & 0x80) suggest |= ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
        if (acmFormatSuggest(nullptr, reinterpret_cast<LPWAVEFORMATEX>(src.data()), want,
                             static_cast<DWORD>(dst.size()), suggest) != MMSYSERR_NOERROR)
            return 0;
        dst.resize(std::min<size_t>(dst.size(), sizeof(WAVEFORMATEX) + want->cbSize));
    }
    size_t srcBuffer = in.U16() % 8193;
    const size_t dstBuffer = 1 + in.U16() % 32768;
    const uint8_t conversions = in.U8() % 8;
    std::vector<std::pair<uint8_t, uint16_t>> steps;
    for (uint8_t i = 0; i < conversions; ++i) {
        const uint8_t flags = in.U8();
        steps.emplace_back(flags, in.U16());
    }
    std::vector<uint8_t> audio = in.Rest();

    // The queries never touch more than the records.
    acmStreamOpen(nullptr, nullptr, reinterpret_cast<LPWAVEFORMATEX>(src.data()),
                  reinterpret_cast<LPWAVEFORMATEX>(dst.data()), nullptr, 0, 0, ACM_STREAMOPENF_QUERY);
    ACMFORMATDETAILSA details{};
    details.cbStruct = sizeof(details);
    details.dwFormatTag = sourceTag;
    details.pwfx = reinterpret_cast<LPWAVEFORMATEX>(src.data());
    details.cbwfx = static_cast<DWORD>(src.size());
    acmFormatDetailsA(nullptr, &details, ACM_FORMATDETAILSF_FORMAT);

    // The work of one input stays bounded: one conversion makes at most about 4,096 output frames
    // (never less than one source block), counting the frames a source byte decodes to and the rate
    // ratio.
    const WAVEFORMATEX* s = reinterpret_cast<const WAVEFORMATEX*>(src.data());
    const WAVEFORMATEX* d = reinterpret_cast<const WAVEFORMATEX*>(dst.data());
    uint64_t framesPerByte = s->wBitsPerSample >= 8 ? 1 : s->wBitsPerSample > 0 ? 8 / s->wBitsPerSample : 12;
    if (s->nSamplesPerSec > 0 && d->nSamplesPerSec > s->nSamplesPerSec)
        framesPerByte *= (uint64_t{d->nSamplesPerSec} + s->nSamplesPerSec - 1) / s->nSamplesPerSec;
    srcBuffer = std::min<size_t>(srcBuffer, std::max<uint64_t>(4096 / framesPerByte, s->nBlockAlign));

    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, reinterpret_cast<LPWAVEFORMATEX>(src.data()),
                      reinterpret_cast<LPWAVEFORMATEX>(dst.data()), nullptr, 0, 0, 0) != MMSYSERR_NOERROR)
        return 0;
    DWORD bytes = 0;
    acmStreamSize(stream, static_cast<DWORD>(srcBuffer), &bytes, ACM_STREAMSIZEF_SOURCE);
    acmStreamSize(stream, static_cast<DWORD>(dstBuffer), &bytes, ACM_STREAMSIZEF_DESTINATION);

    // Exact-size buffers, so that a step past either end is seen at once.
    std::vector<uint8_t> source(std::max<size_t>(srcBuffer, 1));
    std::vector<uint8_t> output(dstBuffer);
    size_t at = 0;
    for (const auto& [flags, length] : steps) {
        const size_t n = std::min<size_t>(length, srcBuffer);
        for (size_t i = 0; i < n; ++i) source[i] = audio.empty() ? 0 : audio[(at + i) % audio.size()];
        ACMSTREAMHEADER header{};
        header.cbStruct = sizeof(header);
        header.pbSrc = source.data();
        header.cbSrcLength = static_cast<DWORD>(n);
        header.pbDst = output.data();
        header.cbDstLength = static_cast<DWORD>(output.size());
        if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) break;
        DWORD convertFlags = 0;
        if (flags & 1) convertFlags |= ACM_STREAMCONVERTF_START;
        if (flags & 2) convertFlags |= ACM_STREAMCONVERTF_END;
        if (flags & 4) convertFlags |= ACM_STREAMCONVERTF_BLOCKALIGN;
        if (flags & 8) acmStreamReset(stream, 0);
        if (acmStreamConvert(stream, &header, convertFlags) == MMSYSERR_NOERROR) {
            if (header.cbSrcLengthUsed > header.cbSrcLength || header.cbDstLengthUsed > header.cbDstLength)
                __builtin_trap();
            at += header.cbSrcLengthUsed;
        }
        acmStreamUnprepareHeader(stream, &header, 0);
    }
    acmStreamClose(stream, 0);
    return 0;
}
