// The MPEG audio probe and decoder: every frame-header position of the input is parsed, the input is
// opened as a file image (the probe finds its first layer III frame and builds the stream's format),
// and what the stream reads is decoded through a conversion stream to the PCM format the input picks,
// in blocks of the sizes the input picks, as a player does.
// Input: u16 block-size seed, u8 destination choice, u8 destination-buffer seed, then the file.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "media/SoundFile.h"
#include "media/WaveFormat.h"
#include "platform/audio/msacm.h"

namespace {

void Convert(HACMSTREAM stream, std::vector<uint8_t>& pending, size_t dstBytes, DWORD flags) {
    std::vector<uint8_t> dst(dstBytes);
    for (int round = 0; round < 64; ++round) {
        ACMSTREAMHEADER header{};
        header.cbStruct = sizeof(header);
        header.pbSrc = pending.empty() ? nullptr : pending.data();
        header.cbSrcLength = static_cast<DWORD>(pending.size());
        header.pbDst = dst.data();
        header.cbDstLength = static_cast<DWORD>(dst.size());
        if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) return;
        const MMRESULT r = acmStreamConvert(stream, &header, flags);
        acmStreamUnprepareHeader(stream, &header, 0);
        if (r != MMSYSERR_NOERROR) return;
        if (header.cbSrcLengthUsed > header.cbSrcLength || header.cbDstLengthUsed > header.cbDstLength)
            __builtin_trap();
        pending.erase(pending.begin(), pending.begin() + header.cbSrcLengthUsed);
        // Output that did not fit comes with the next call; stop once nothing moves.
        if (header.cbSrcLengthUsed == 0 && header.cbDstLengthUsed < header.cbDstLength) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint16_t blockSeed = in.U16();
    const uint8_t choice = in.U8();
    const uint8_t dstSeed = in.U8();
    std::vector<uint8_t> file = in.Rest();

    for (size_t i = 0; i + 4 <= file.size() && i < 32768; ++i) {
        MpegFrameHeader header;
        ParseMpegFrameHeader(file.data() + i, &header);
    }

    const DWORD capacity = AcmMaxFormatSize();
    std::vector<uint8_t> format(capacity, 0);
    CSoundFile source(nullptr);
    source.SetWaveFormat(reinterpret_cast<WAVEFORMATEX*>(format.data()), capacity);
    source.OpenMemory(file.empty() ? nullptr : file.data(), static_cast<DWORD>(file.size()));
    if (source.GetState() != SOUND_STATE_SOURCE) return 0;
    WAVEFORMATEX* wfx = source.GetWaveFormat();

    // The decoder's output: PCM of the source's rate and channels, or of the rate and channels the
    // input picks.
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = (choice & 1) ? 1 + ((choice >> 1) & 1) : wfx->nChannels;
    static const DWORD kRates[] = {8000, 11025, 16000, 22050, 44100, 48000};
    pcm.nSamplesPerSec = (choice & 4) ? kRates[(choice >> 3) % 6] : wfx->nSamplesPerSec;
    pcm.wBitsPerSample = (choice & 0x40) ? 8 : 16;
    pcm.nBlockAlign = static_cast<WORD>(pcm.nChannels * pcm.wBitsPerSample / 8);
    pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, wfx, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return 0;
    DWORD estimate = 0;
    acmStreamSize(stream, 1 + blockSeed, &estimate, ACM_STREAMSIZEF_SOURCE);
    acmStreamSize(stream, 1 + blockSeed, &estimate, ACM_STREAMSIZEF_DESTINATION);

    const size_t dstBytes = 1 + static_cast<size_t>(dstSeed) * 97;
    std::vector<uint8_t> pending;
    DWORD flags = ACM_STREAMCONVERTF_START;
    for (int i = 0; i < 256; ++i) {
        CBuffer block(1 + (blockSeed + 131u * i) % 6000, true);
        if (!source.Read(&block)) break;
        pending.insert(pending.end(), block.data, block.data + std::min(block.length, block.capacity));
        Convert(stream, pending, dstBytes, flags | ACM_STREAMCONVERTF_BLOCKALIGN);
        flags = 0;
    }
    Convert(stream, pending, dstBytes, ACM_STREAMCONVERTF_END);
    acmStreamClose(stream, 0);
    return 0;
}
