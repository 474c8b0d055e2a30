// The wave-file open and read path: a RIFF WAVE (or MPEG) file given as a memory image or as a file
// on disk, opened by a stream whose format buffer is of the size the input picks, then read through in
// blocks of the sizes the input picks; also the format-chunk reader behind GetWaveFormat.
// Input: u8 how, u8 format buffer size, 8 x u16 read limits, then the file.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "media/SoundFile.h"
#include "media/WaveFormat.h"

namespace {

const std::string& FilePath() {
    static const std::string path = "/tmp/vesmor-fuzz-wavefile-" + std::to_string(::getpid()) + ".wav";
    return path;
}

bool WriteFile(const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t how = in.U8();
    const uint8_t formatSize = in.U8();
    uint16_t limits[8];
    for (uint16_t& limit : limits) limit = in.U16();
    std::vector<uint8_t> file = in.Rest();

    // The stream's format buffer: the engine's usual size or a small one of exactly that many bytes.
    const DWORD capacity = (formatSize & 0x80) ? AcmMaxFormatSize() : sizeof(WAVEFORMATEX) + (formatSize & 0x3F);
    std::vector<uint8_t> format(capacity, 0);

    static FuzzOwner owner;
    {
        CSoundFile stream((how & 2) ? &owner : nullptr);
        stream.SetWaveFormat(reinterpret_cast<WAVEFORMATEX*>(format.data()), capacity);
        const bool onDisk = (how & 1) != 0;
        if (onDisk) {
            if (!WriteFile(file)) return 0;
            stream.Open(SOUND_MODE_FILE, FilePath().c_str());
        } else {
            stream.OpenMemory(file.empty() ? nullptr : file.data(), static_cast<DWORD>(file.size()));
        }
        if (stream.GetState() == SOUND_STATE_SOURCE) {
            size_t total = 0;
            for (int i = 0; i < 4096 && total <= file.size() + 65536; ++i) {
                const DWORD limit = limits[i % 8];
                CBuffer block(static_cast<DWORD>(1 + limit % 8192), true);
                const DWORD max = limit % 3 == 0 ? 0 : limit;
                if (!stream.Read(&block, max)) break;
                // Never more than the block holds or the caller's limit allows.
                if (block.length > (max ? std::min(max, block.capacity) : block.capacity)) __builtin_trap();
                total += block.length;
            }
        }
        stream.Close();
        if (onDisk) {
            DWORD chunkSize = 0;
            std::unique_ptr<BYTE[]> chunk = ReadWaveFileFormat(FilePath().c_str(), &chunkSize);
            CWaveFormat* object = nullptr;
            if (CreateWaveFormatOfFile(FilePath().c_str(), &object) == S_OK && object) {
                object->GetFormatID();
                object->GetFormatDetailText();
                if (object->Release() == 0) object->Destroy();
            }
        }
    }
    return 0;
}
