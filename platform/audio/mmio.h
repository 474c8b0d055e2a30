// Multimedia file I/O of the platform layer: files and memory images with the RIFF chunk calls.
//
// Names, signatures and constant values are the documented Windows ones; the inner working is ours:
// - A file name is opened through MapPath (platform/win32/win32_file.h). Reads and writes go
//   straight to the file (MMIO_ALLOCBUF is accepted; no user-visible buffer is kept for a file).
// - The share modes (MMIO_EXCLUSIVE, MMIO_DENYWRITE, MMIO_DENYREAD, MMIO_DENYNONE; MMIO_COMPAT
//   counts as MMIO_DENYNONE) are kept among the opens of this process: an open that conflicts with
//   another open of the same file fails with MMIOERR_SHARINGVIOLATION.
// - A memory image is opened with fccIOProc = FOURCC_MEM and the image in pchBuffer / cchBuffer;
//   the whole buffer is the file (a file opened with MMIO_CREATE starts empty). The caller's buffer
//   must stay valid until mmioClose and is never grown: a write beyond it fails. With pchBuffer
//   null and MMIO_ALLOCBUF, mmio allocates cchBuffer bytes itself, grows them by at least
//   adwInfo[0] bytes when a write needs it (adwInfo[0] = 0: never grows) and frees them at
//   mmioClose; mmioGetInfo shows the current buffer and its extent (pchEndRead).
// - mmioDescend checks every chunk size against its parent chunk and the end of the file: a chunk
//   asked for whose size runs past either (a file cut short) is given with the size that is there
//   (cksize clamped; the size field in the file is unchanged), a RIFF or LIST too short for its form
//   type is refused with MMIOERR_INVALIDFILE, and a search that meets an overlong chunk it does not
//   want ends with MMIOERR_CHUNKNOTFOUND. A failed descend leaves the position where it was.
// - Handles are never reused while the process runs; a closed or unknown handle is refused.
// - Custom I/O procedures, MMIO_PARSE and MMIO_GETTEMP are not provided.
#pragma once

#include "platform/audio/mmsystem.h"

VESMOR_DECLARE_HANDLE(HMMIO);

typedef LRESULT(CALLBACK MMIOPROC)(LPSTR lpmmioinfo, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
typedef MMIOPROC* LPMMIOPROC;

struct MMIOINFO {
    DWORD dwFlags;          // the open flags
    FOURCC fccIOProc;       // FOURCC_DOS (file) or FOURCC_MEM (memory image)
    LPMMIOPROC pIOProc;     // custom I/O procedure: not provided, must be null
    UINT wErrorRet;         // mmioOpen's error code
    HANDLE htask;           // unused
    LONG cchBuffer;         // memory image: size of the buffer
    HPSTR pchBuffer;        // memory image: the buffer
    HPSTR pchNext;          // memory image: the current position in the buffer
    HPSTR pchEndRead;       // memory image: the end of the data
    HPSTR pchEndWrite;      // memory image: the end of the buffer
    LONG lBufOffset;        // always 0
    LONG lDiskOffset;       // the current file position
    DWORD adwInfo[3];       // memory image: adwInfo[0] is the growth increment
    DWORD dwReserved1;
    DWORD dwReserved2;
    HMMIO hmmio;            // the handle (mmioGetInfo)
};
typedef MMIOINFO* PMMIOINFO;
typedef MMIOINFO* LPMMIOINFO;
typedef const MMIOINFO* LPCMMIOINFO;

struct MMCKINFO {
    FOURCC ckid;         // chunk id
    DWORD cksize;        // size of the chunk's data
    FOURCC fccType;      // form or list type (RIFF and LIST chunks)
    DWORD dwDataOffset;  // file offset of the chunk's data (a RIFF or LIST chunk's type field)
    DWORD dwFlags;       // MMIO_DIRTY while a created chunk's size may need fixing
};
typedef MMCKINFO* PMMCKINFO;
typedef MMCKINFO* LPMMCKINFO;
typedef const MMCKINFO* LPCMMCKINFO;

// Error codes.
#define MMIOERR_FILENOTFOUND (MMIOERR_BASE + 1)       // 257
#define MMIOERR_OUTOFMEMORY (MMIOERR_BASE + 2)        // 258
#define MMIOERR_CANNOTOPEN (MMIOERR_BASE + 3)         // 259
#define MMIOERR_CANNOTCLOSE (MMIOERR_BASE + 4)        // 260
#define MMIOERR_CANNOTREAD (MMIOERR_BASE + 5)         // 261
#define MMIOERR_CANNOTWRITE (MMIOERR_BASE + 6)        // 262
#define MMIOERR_CANNOTSEEK (MMIOERR_BASE + 7)         // 263
#define MMIOERR_CANNOTEXPAND (MMIOERR_BASE + 8)       // 264
#define MMIOERR_CHUNKNOTFOUND (MMIOERR_BASE + 9)      // 265
#define MMIOERR_UNBUFFERED (MMIOERR_BASE + 10)        // 266
#define MMIOERR_PATHNOTFOUND (MMIOERR_BASE + 11)      // 267
#define MMIOERR_ACCESSDENIED (MMIOERR_BASE + 12)      // 268
#define MMIOERR_SHARINGVIOLATION (MMIOERR_BASE + 13)  // 269
#define MMIOERR_NETWORKERROR (MMIOERR_BASE + 14)      // 270
#define MMIOERR_TOOMANYOPENFILES (MMIOERR_BASE + 15)  // 271
#define MMIOERR_INVALIDFILE (MMIOERR_BASE + 16)       // 272

// Open flags.
#define MMIO_RWMODE 0x00000003
#define MMIO_SHAREMODE 0x00000070
#define MMIO_CREATE 0x00001000
#define MMIO_PARSE 0x00000100
#define MMIO_DELETE 0x00000200
#define MMIO_EXIST 0x00004000
#define MMIO_ALLOCBUF 0x00010000
#define MMIO_GETTEMP 0x00020000
#define MMIO_DIRTY 0x10000000

#define MMIO_READ 0x00000000
#define MMIO_WRITE 0x00000001
#define MMIO_READWRITE 0x00000002

#define MMIO_COMPAT 0x00000000
#define MMIO_EXCLUSIVE 0x00000010
#define MMIO_DENYWRITE 0x00000020
#define MMIO_DENYREAD 0x00000030
#define MMIO_DENYNONE 0x00000040

// Flags of the other calls.
#define MMIO_FHOPEN 0x0010      // mmioClose
#define MMIO_EMPTYBUF 0x0010    // mmioFlush
#define MMIO_TOUPPER 0x0010     // mmioStringToFOURCC
#define MMIO_FINDCHUNK 0x0010   // mmioDescend
#define MMIO_FINDRIFF 0x0020    // mmioDescend
#define MMIO_FINDLIST 0x0040    // mmioDescend
#define MMIO_CREATERIFF 0x0020  // mmioCreateChunk
#define MMIO_CREATELIST 0x0040  // mmioCreateChunk

// I/O procedure messages (for completeness of the names; no custom procedure is called).
#define MMIOM_READ MMIO_READ
#define MMIOM_WRITE MMIO_WRITE
#define MMIOM_SEEK 2
#define MMIOM_OPEN 3
#define MMIOM_CLOSE 4
#define MMIOM_WRITEFLUSH 5
#define MMIOM_RENAME 6
#define MMIOM_USER 0x8000

#define FOURCC_RIFF mmioFOURCC('R', 'I', 'F', 'F')
#define FOURCC_LIST mmioFOURCC('L', 'I', 'S', 'T')
#define FOURCC_DOS mmioFOURCC('D', 'O', 'S', ' ')
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')

#define MMIO_DEFAULTBUFFER 8192

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// Opens a file (or, with fccIOProc = FOURCC_MEM, a memory image). Returns null on failure, with
// the MMIOERR_* code in pmmioinfo->wErrorRet when pmmioinfo is given. MMIO_EXIST and MMIO_DELETE
// return (HMMIO)1 for "exists" / "deleted" and null otherwise; that value is no open handle.
HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen);
#define mmioOpen mmioOpenA

MMRESULT mmioClose(HMMIO hmmio, UINT fuClose);

// Reads up to cch bytes; returns the bytes read, 0 at the end of the file, -1 on error.
LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch);
// Writes cch bytes; returns cch, or -1 when nothing could be written.
LONG mmioWrite(HMMIO hmmio, const char* pch, LONG cch);
// Moves the position (SEEK_SET, SEEK_CUR, SEEK_END); returns the new position or -1.
LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin);

MMRESULT mmioGetInfo(HMMIO hmmio, LPMMIOINFO pmmioinfo, UINT fuInfo);
MMRESULT mmioFlush(HMMIO hmmio, UINT fuFlush);

// Finds a chunk from the current position, inside pmmckiParent when given (MMIO_FINDCHUNK by
// ckid, MMIO_FINDRIFF / MMIO_FINDLIST by fccType, no flag: the next chunk) and moves to its data
// (past the type of a RIFF or LIST chunk).
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO* pmmckiParent, UINT fuDescend);
// Leaves a chunk: a created (MMIO_DIRTY) chunk gets its real size written and a pad byte when
// that size is odd; the position moves past the chunk and its pad byte.
MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuAscend);
// Writes a chunk header at the current position (MMIO_CREATERIFF / MMIO_CREATELIST write the
// RIFF / LIST id and then fccType) and marks the chunk MMIO_DIRTY.
MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate);

FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT uFlags);
#define mmioStringToFOURCC mmioStringToFOURCCA
