// The "CUSTOM:TONES?" parser and its cadence generator: a stream opened with the pseudo name and a
// PCM format of the input's sample size, rate and generator level, read in blocks of the sizes it
// picks (up to a bounded amount of audio).
// Input: u8 sample size (bit 0: 8-bit), u32 rate, u8 level, 8 x u16 read limits, then the tone text.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "media/SoundFile.h"

namespace {

WAVEFORMATEX PcmFormat(bool eightBit, DWORD rate) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = eightBit ? 8 : 16;
    f.nBlockAlign = static_cast<WORD>(f.wBitsPerSample / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const bool eightBit = in.Bit();
    const DWORD rate = in.U32();
    const uint8_t level = in.U8();
    uint16_t limits[8];
    for (uint16_t& limit : limits) limit = in.U16();
    std::vector<uint8_t> text = in.Rest();
    std::string name = "CUSTOM:TONES?" + std::string(text.begin(), text.end());

    WAVEFORMATEX format = PcmFormat(eightBit, rate);
    CSoundFile stream(nullptr);
    stream.SetWaveFormat(&format, sizeof(format));
    stream.SetGenerateLevel(-static_cast<FLOAT>(level) / 4.0f);
    if (stream.Open(SOUND_MODE_CUSTOM_TONES, name.c_str()) != 0) return 0;
    size_t total = 0;
    for (int i = 0; i < 512 && total < (1u << 18); ++i) {
        const DWORD limit = limits[i % 8];
        CBuffer block(1 + limit % 16384, true);
        const DWORD max = limit % 5 == 0 ? 0 : limit;
        if (!stream.Read(&block, max)) break;
        // Never more than the block holds or the caller's limit allows.
        if (block.length > (max ? std::min(max, block.capacity) : block.capacity)) __builtin_trap();
        total += block.length;
    }
    stream.Close();
    return 0;
}
