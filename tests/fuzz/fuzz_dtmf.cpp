// The "DTMF:GENERATE?" parser and the digit generator: a stream opened with the pseudo name and a PCM
// format of the input's sample size and rate, its digit timing set as the call sets it (tone, gap and
// pause in ms, any value a host may give), read in blocks of the sizes it picks (a bounded amount).
// Input: u8 sample size (bit 0: 8-bit), u32 rate, 3 x u32 timing, 8 x u16 read limits, then the digits.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "media/SoundFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const bool eightBit = in.Bit();
    const DWORD rate = in.U32();
    const INT toneMs = static_cast<INT>(in.U32());
    const INT gapMs = static_cast<INT>(in.U32());
    const INT pauseMs = static_cast<INT>(in.U32());
    uint16_t limits[8];
    for (uint16_t& limit : limits) limit = in.U16();
    std::vector<uint8_t> text = in.Rest();
    std::string name = "DTMF:GENERATE?" + std::string(text.begin(), text.end());

    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = eightBit ? 8 : 16;
    format.nBlockAlign = static_cast<WORD>(format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    CSoundFile stream(nullptr);
    stream.SetWaveFormat(&format, sizeof(format));
    if (stream.Open(SOUND_MODE_DTMF_GENERATE, name.c_str()) != 0) return 0;
    stream.GetDTMFGenerator().SetTiming(toneMs, gapMs, pauseMs);
    size_t total = 0;
    for (int i = 0; i < 512 && total < (1u << 18); ++i) {
        const DWORD limit = limits[i % 8];
        CBuffer block(1 + limit % 16384, true);
        const DWORD max = limit % 5 == 0 ? 0 : limit;
        if (!stream.Read(&block, max)) break;
        // Never more than the block holds or the caller's limit allows.
        if (block.length > (max ? std::min(max, block.capacity) : block.capacity)) __builtin_trap();
        if (block.length == 0) break;
        total += block.length;
    }
    stream.Close();
    return 0;
}
