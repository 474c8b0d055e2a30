// The RIFF file layer over a memory image: a script of descends (by RIFF form, LIST type, chunk id
// or any chunk, inside a chunk found earlier), ascends, reads, seeks, chunk creation and writes.
// Input: u8 open mode, u8 script length, that many operations with their fields, then the image.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "platform/audio/mmio.h"

namespace {

constexpr FOURCC kIds[] = {mmioFOURCC('R', 'I', 'F', 'F'), mmioFOURCC('W', 'A', 'V', 'E'),
                           mmioFOURCC('f', 'm', 't', ' '), mmioFOURCC('d', 'a', 't', 'a'),
                           mmioFOURCC('L', 'I', 'S', 'T'), mmioFOURCC('I', 'N', 'F', 'O')};

FOURCC PickId(FuzzReader& in) {
    const uint8_t pick = in.U8();
    if (pick < 6) return kIds[pick];
    return in.U32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    const uint8_t steps = in.U8() % 48;
    std::vector<uint8_t> script = in.Bytes(steps * 8u);
    std::vector<uint8_t> image = in.Rest();

    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    DWORD flags = MMIO_READ;
    if (mode & 1) {
        // A growable buffer of mmio's own, written and read back.
        info.pchBuffer = nullptr;
        info.cchBuffer = static_cast<LONG>(image.size());
        info.adwInfo[0] = (mode & 2) ? 64 : 0;
        flags = MMIO_READWRITE | MMIO_ALLOCBUF | ((mode & 4) ? MMIO_CREATE : 0);
    } else {
        info.pchBuffer = image.empty() ? nullptr : reinterpret_cast<HPSTR>(image.data());
        info.cchBuffer = static_cast<LONG>(image.size());
        if (mode & 2) flags = MMIO_READWRITE;
    }
    HMMIO h = mmioOpenA(nullptr, &info, flags);
    if (!h) return 0;
    if ((mode & 1) && !(mode & 4) && !image.empty()) mmioWrite(h, reinterpret_cast<const char*>(image.data()), static_cast<LONG>(image.size()));
    if (mode & 1) mmioSeek(h, 0, SEEK_SET);

    std::vector<MMCKINFO> chunks;
    FuzzReader ops(script.data(), script.size());
    while (ops.Left() > 0) {
        const uint8_t op = ops.U8() % 12;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
            MMCKINFO ck{};
            const UINT how[] = {MMIO_FINDRIFF, MMIO_FINDLIST, MMIO_FINDCHUNK, 0};
            if (op == 2)
                ck.ckid = PickId(ops);
            else if (op < 2)
                ck.fccType = PickId(ops);
            const uint8_t parent = ops.U8();
            const MMCKINFO* within = parent < chunks.size() ? &chunks[parent] : nullptr;
            if (mmioDescend(h, &ck, within, how[op]) == MMSYSERR_NOERROR) {
                // A chunk found ends within the file and within the chunk it was looked for in (the
                // search starts where the caller stands, which may be before that chunk).
                const LONG here = mmioSeek(h, 0, SEEK_CUR);
                const LONG end = mmioSeek(h, 0, SEEK_END);
                mmioSeek(h, here, SEEK_SET);
                const uint64_t last = uint64_t{ck.dwDataOffset} + ck.cksize;
                if (last > static_cast<uint64_t>(end)) __builtin_trap();
                if (within && last > uint64_t{within->dwDataOffset} + within->cksize) __builtin_trap();
                chunks.push_back(ck);
            }
            break;
        }
        case 4:
            if (!chunks.empty()) {
                mmioAscend(h, &chunks.back(), 0);
                chunks.pop_back();
            }
            break;
        case 5: {
            std::vector<char> buffer(ops.U16() % 4096);
            mmioRead(h, buffer.empty() ? nullptr : buffer.data(), static_cast<LONG>(buffer.size()));
            break;
        }
        case 6: {
            // A growable buffer is kept to a size the descends can walk in time; a fixed image takes
            // any offset.
            LONG offset = static_cast<LONG>(ops.U32());
            if (mode & 1) offset %= 1 << 17;
            mmioSeek(h, offset, ops.U8() % 4);
            break;
        }
        case 7: {
            MMIOINFO state{};
            mmioGetInfo(h, &state, 0);
            break;
        }
        case 8:
            // A chunk record the caller changed before handing it back.
            if (!chunks.empty()) chunks.back().cksize = (mode & 1) ? ops.U32() % (1 << 17) : ops.U32();
            break;
        case 9: {
            MMCKINFO ck{};
            const uint8_t kind = ops.U8() % 3;
            ck.ckid = PickId(ops);
            ck.fccType = PickId(ops);
            if (mmioCreateChunk(h, &ck, kind == 1 ? MMIO_CREATERIFF : kind == 2 ? MMIO_CREATELIST : 0) ==
                MMSYSERR_NOERROR)
                chunks.push_back(ck);
            break;
        }
        case 10: {
            std::vector<char> bytes(ops.U16() % 2048, 'x');
            mmioWrite(h, bytes.empty() ? nullptr : bytes.data(), static_cast<LONG>(bytes.size()));
            break;
        }
        case 11:
            mmioFlush(h, 0);
            break;
        }
    }
    // What is left of the image is read through in small steps.
    mmioSeek(h, 0, SEEK_SET);
    char block[257];
    for (int i = 0; i < 1024 && mmioRead(h, block, sizeof(block)) > 0; ++i) {
    }
    mmioClose(h, 0);
    return 0;
}
