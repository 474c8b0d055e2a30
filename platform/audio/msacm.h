// Audio Compression Manager of the platform layer: format and format-tag details, enumeration,
// suggestion, the (headless) format chooser and conversion streams.
//
// Names, signatures and constant values are the documented Windows ones; the codecs are ours:
// PCM (8, 16, 24 and 32 bits, 1 or 2 channels, any rate from 1,000 to 192,000 Hz), CCITT u-law
// and A-law, IMA ADPCM, Microsoft ADPCM, GSM 6.10 (65-byte blocks of 320 samples) and MPEG audio
// decoding (tag 0x55). One stream converts between any two of these formats, chaining decoding,
// channel mapping, resampling and encoding as needed; MPEG layer III has no encoder, and any other
// tag (TrueSpeech, OKI ADPCM, ...) is unknown here: ACMERR_NOTPOSSIBLE.
//
// Behaviour worth knowing:
// - The handle arguments of driver type (HACMDRIVER, HACMOBJ) must be null: there is one built-in
//   driver set. Enumeration callbacks receive a driver id that identifies the codec.
// - Formats are described with short fixed texts: "8.000 kHz, 16 Bit, Mono" (rate, bits for the
//   formats that have them, channels; MPEG: "128 kBit/s, 44.100 kHz, Stereo"); tag names are
//   "PCM", "Microsoft ADPCM", "CCITT A-Law", "CCITT u-Law", "IMA ADPCM", "GSM 6.10",
//   "MPEG Layer-3".
// - acmFormatDetailsA with ACM_FORMATDETAILSF_FORMAT reads at most cbwfx bytes of the record, so
//   an 18-byte view of a format with extra bytes is described from its first 18 bytes.
// - ACM_FORMATENUMF_INPUT lists only the formats a stream can produce (no MPEG), OUTPUT and no
//   flag list every format; HARDWARE is ignored (there is no hardware codec).
// - acmFormatChooseA shows nothing: with ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT and a format in
//   pwfx that the enumeration flags admit, it returns MMSYSERR_NOERROR as if that format had been
//   confirmed (filling szFormatTag, szFormat and an empty pszName); otherwise ACMERR_CANCELED.
// - Streams are synchronous (ACM_STREAMOPENF_ASYNC and filters: ACMERR_NOTPOSSIBLE). A conversion
//   consumes whole source blocks only and leaves the rest unused (cbSrcLengthUsed) for the caller
//   to present again; the block codecs' encoders and the resampler keep their state between
//   conversions. Output that does not fit the destination is kept and delivered first by the
//   next conversion. ACM_STREAMCONVERTF_START resets the state; ACM_STREAMCONVERTF_END, once the
//   source holds no whole block, flushes the resampler and pads a last partial block with
//   silence. ACM_STREAMCONVERTF_BLOCKALIGN is accepted (conversions are always block-aligned on
//   the source side).
// - acmStreamReset drops the kept output and starts the stream's state afresh.
// - acmStreamSize gives an upper bound for ACM_STREAMSIZEF_SOURCE and the source bytes whose
//   output fits for ACM_STREAMSIZEF_DESTINATION; a size that holds no whole block gives
//   ACMERR_NOTPOSSIBLE.
// - Handles are never reused while the process runs; a closed or unknown handle is refused.
#pragma once

#include "platform/audio/mmsystem.h"

VESMOR_DECLARE_HANDLE(HACMDRIVERID);
VESMOR_DECLARE_HANDLE(HACMDRIVER);
VESMOR_DECLARE_HANDLE(HACMSTREAM);
VESMOR_DECLARE_HANDLE(HACMOBJ);
typedef HACMDRIVERID* LPHACMDRIVERID;
typedef HACMDRIVER* LPHACMDRIVER;
typedef HACMSTREAM* LPHACMSTREAM;
typedef HACMOBJ* LPHACMOBJ;

// Error codes.
#define ACMERR_NOTPOSSIBLE (ACMERR_BASE + 0)  // 512
#define ACMERR_BUSY (ACMERR_BASE + 1)         // 513
#define ACMERR_UNPREPARED (ACMERR_BASE + 2)   // 514
#define ACMERR_CANCELED (ACMERR_BASE + 3)     // 515

// ---------------------------------------------------------------------------------------------
// Metrics.

#define ACM_METRIC_COUNT_DRIVERS 1
#define ACM_METRIC_COUNT_CODECS 2
#define ACM_METRIC_COUNT_CONVERTERS 3
#define ACM_METRIC_COUNT_FILTERS 4
#define ACM_METRIC_COUNT_DISABLED 5
#define ACM_METRIC_COUNT_HARDWARE 6
#define ACM_METRIC_COUNT_LOCAL_DRIVERS 20
#define ACM_METRIC_COUNT_LOCAL_CODECS 21
#define ACM_METRIC_COUNT_LOCAL_CONVERTERS 22
#define ACM_METRIC_COUNT_LOCAL_FILTERS 23
#define ACM_METRIC_COUNT_LOCAL_DISABLED 24
#define ACM_METRIC_HARDWARE_WAVE_INPUT 30
#define ACM_METRIC_HARDWARE_WAVE_OUTPUT 31
#define ACM_METRIC_MAX_SIZE_FORMAT 50
#define ACM_METRIC_MAX_SIZE_FILTER 51
#define ACM_METRIC_DRIVER_SUPPORT 100
#define ACM_METRIC_DRIVER_PRIORITY 101

// ACM_METRIC_MAX_SIZE_FORMAT answers with this (a Microsoft ADPCM record with its seven pairs).
#define VESMOR_ACM_MAX_FORMAT_SIZE 50

MMRESULT acmMetrics(HACMOBJ hao, UINT uMetric, LPVOID pMetric);

// Support flags (fdwSupport).
#define ACMDRIVERDETAILS_SUPPORTF_CODEC 0x00000001
#define ACMDRIVERDETAILS_SUPPORTF_CONVERTER 0x00000002
#define ACMDRIVERDETAILS_SUPPORTF_FILTER 0x00000004
#define ACMDRIVERDETAILS_SUPPORTF_HARDWARE 0x00000008
#define ACMDRIVERDETAILS_SUPPORTF_ASYNC 0x00000010
#define ACMDRIVERDETAILS_SUPPORTF_LOCAL 0x40000000
#define ACMDRIVERDETAILS_SUPPORTF_DISABLED 0x80000000

// ---------------------------------------------------------------------------------------------
// Format tags.

#define ACMFORMATTAGDETAILS_FORMATTAG_CHARS 48

struct ACMFORMATTAGDETAILSA {
    DWORD cbStruct;
    DWORD dwFormatTagIndex;
    DWORD dwFormatTag;
    DWORD cbFormatSize;
    DWORD fdwSupport;
    DWORD cStandardFormats;
    char szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS];
};
typedef ACMFORMATTAGDETAILSA* PACMFORMATTAGDETAILSA;
typedef ACMFORMATTAGDETAILSA* LPACMFORMATTAGDETAILSA;

#define ACM_FORMATTAGDETAILSF_INDEX 0x00000000
#define ACM_FORMATTAGDETAILSF_FORMATTAG 0x00000001
#define ACM_FORMATTAGDETAILSF_LARGESTSIZE 0x00000002
#define ACM_FORMATTAGDETAILSF_QUERYMASK 0x0000000F

MMRESULT acmFormatTagDetailsA(HACMDRIVER had, LPACMFORMATTAGDETAILSA paftd, DWORD fdwDetails);

// ---------------------------------------------------------------------------------------------
// Formats.

#define ACMFORMATDETAILS_FORMAT_CHARS 128

struct ACMFORMATDETAILSA {
    DWORD cbStruct;
    DWORD dwFormatIndex;
    DWORD dwFormatTag;
    DWORD fdwSupport;
    LPWAVEFORMATEX pwfx;
    DWORD cbwfx;
    char szFormat[ACMFORMATDETAILS_FORMAT_CHARS];
};
typedef ACMFORMATDETAILSA* PACMFORMATDETAILSA;
typedef ACMFORMATDETAILSA* LPACMFORMATDETAILSA;

#define ACM_FORMATDETAILSF_INDEX 0x00000000
#define ACM_FORMATDETAILSF_FORMAT 0x00000001
#define ACM_FORMATDETAILSF_QUERYMASK 0x0000000F

MMRESULT acmFormatDetailsA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, DWORD fdwDetails);

typedef BOOL(CALLBACK* ACMFORMATENUMCBA)(HACMDRIVERID hadid, LPACMFORMATDETAILSA pafd, DWORD_PTR dwInstance,
                                         DWORD fdwSupport);

#define ACM_FORMATENUMF_WFORMATTAG 0x00010000
#define ACM_FORMATENUMF_NCHANNELS 0x00020000
#define ACM_FORMATENUMF_NSAMPLESPERSEC 0x00040000
#define ACM_FORMATENUMF_WBITSPERSAMPLE 0x00080000
#define ACM_FORMATENUMF_CONVERT 0x00100000
#define ACM_FORMATENUMF_SUGGEST 0x00200000
#define ACM_FORMATENUMF_HARDWARE 0x00400000
#define ACM_FORMATENUMF_INPUT 0x00800000
#define ACM_FORMATENUMF_OUTPUT 0x01000000

// Calls fnCallback for each format the flags admit (the template is pafd->pwfx; pafd->dwFormatTag
// other than WAVE_FORMAT_UNKNOWN restricts the tag) until it returns FALSE. Each format is written
// into pafd->pwfx (formats larger than pafd->cbwfx are left out).
MMRESULT acmFormatEnumA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, ACMFORMATENUMCBA fnCallback, DWORD_PTR dwInstance,
                        DWORD fdwEnum);

#define ACM_FORMATSUGGESTF_WFORMATTAG 0x00010000
#define ACM_FORMATSUGGESTF_NCHANNELS 0x00020000
#define ACM_FORMATSUGGESTF_NSAMPLESPERSEC 0x00040000
#define ACM_FORMATSUGGESTF_WBITSPERSAMPLE 0x00080000
#define ACM_FORMATSUGGESTF_TYPEMASK 0x00FF0000

// Suggests a destination for pwfxSrc: the fields named by the flags are taken from pwfxDst, the
// others from the source; without a tag restriction a compressed source gets 16-bit PCM and a
// PCM source gets PCM.
MMRESULT acmFormatSuggest(HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst, DWORD cbwfxDst,
                          DWORD fdwSuggest);

// ---------------------------------------------------------------------------------------------
// Format chooser.

typedef UINT(CALLBACK* ACMFORMATCHOOSEHOOKPROCA)(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

struct ACMFORMATCHOOSEA {
    DWORD cbStruct;
    DWORD fdwStyle;
    HWND hwndOwner;
    LPWAVEFORMATEX pwfx;
    DWORD cbwfx;
    LPCSTR pszTitle;
    char szFormatTag[ACMFORMATTAGDETAILS_FORMATTAG_CHARS];
    char szFormat[ACMFORMATDETAILS_FORMAT_CHARS];
    LPSTR pszName;
    DWORD cchName;
    DWORD fdwEnum;
    LPWAVEFORMATEX pwfxEnum;
    HINSTANCE hInstance;
    LPCSTR pszTemplateName;
    LPARAM lCustData;
    ACMFORMATCHOOSEHOOKPROCA pfnHook;
};
typedef ACMFORMATCHOOSEA* PACMFORMATCHOOSEA;
typedef ACMFORMATCHOOSEA* LPACMFORMATCHOOSEA;

#define ACMFORMATCHOOSE_STYLEF_SHOWHELP 0x00000004
#define ACMFORMATCHOOSE_STYLEF_ENABLEHOOK 0x00000008
#define ACMFORMATCHOOSE_STYLEF_ENABLETEMPLATE 0x00000010
#define ACMFORMATCHOOSE_STYLEF_ENABLETEMPLATEHANDLE 0x00000020
#define ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT 0x00000040
#define ACMFORMATCHOOSE_STYLEF_CONTEXTHELP 0x00000080

MMRESULT acmFormatChooseA(LPACMFORMATCHOOSEA pafmtc);

// ---------------------------------------------------------------------------------------------
// Conversion streams.

struct WAVEFILTER {
    DWORD cbStruct;
    DWORD dwFilterTag;
    DWORD fdwFilter;
    DWORD dwReserved[5];
};
typedef WAVEFILTER* PWAVEFILTER;
typedef WAVEFILTER* LPWAVEFILTER;

// Reserved words of a stream header (the 64-bit count).
#define _DRVRESERVED 15

struct ACMSTREAMHEADER {
    DWORD cbStruct;
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    LPBYTE pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[_DRVRESERVED];
};
typedef ACMSTREAMHEADER* PACMSTREAMHEADER;
typedef ACMSTREAMHEADER* LPACMSTREAMHEADER;

#define ACMSTREAMHEADER_STATUSF_DONE 0x00010000
#define ACMSTREAMHEADER_STATUSF_PREPARED 0x00020000
#define ACMSTREAMHEADER_STATUSF_INQUEUE 0x00100000

#define ACM_STREAMOPENF_QUERY 0x00000001
#define ACM_STREAMOPENF_ASYNC 0x00000002
#define ACM_STREAMOPENF_NONREALTIME 0x00000004

#define ACM_STREAMSIZEF_SOURCE 0x00000000
#define ACM_STREAMSIZEF_DESTINATION 0x00000001
#define ACM_STREAMSIZEF_QUERYMASK 0x0000000F

#define ACM_STREAMCONVERTF_BLOCKALIGN 0x00000004
#define ACM_STREAMCONVERTF_START 0x00000010
#define ACM_STREAMCONVERTF_END 0x00000020

// Opens a conversion stream from pwfxSrc to pwfxDst (each record read whole: 18 + cbSize bytes,
// PCM records may omit cbSize). With ACM_STREAMOPENF_QUERY only answers whether it could (phas
// may then be null).
MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                       LPWAVEFILTER pwfltr, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize);
MMRESULT acmStreamReset(HACMSTREAM has, DWORD fdwReset);
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare);
MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert);

#define acmFormatTagDetails acmFormatTagDetailsA
#define acmFormatDetails acmFormatDetailsA
#define acmFormatEnum acmFormatEnumA
#define acmFormatChoose acmFormatChooseA
typedef ACMFORMATTAGDETAILSA ACMFORMATTAGDETAILS;
typedef ACMFORMATDETAILSA ACMFORMATDETAILS;
typedef ACMFORMATCHOOSEA ACMFORMATCHOOSE;
typedef ACMFORMATENUMCBA ACMFORMATENUMCB;
