/*
 * Answers the audio compression manager calls of Windows from the codec functions of codec.h. The
 * format calls turn wave format records into StreamFormat values, test them and write records and
 * texts back into the caller's structures. The stream calls keep a Converter for each open stream
 * in one process-wide table, and the handle given out is the number it is filed under. A header
 * has to be prepared on a stream before acmStreamConvert takes it, and unprepared while that
 * stream is still open. Conversion runs on the calling thread. The table's lock covers lookups,
 * and each stream's own lock covers its converter.
 */
#include "platform/audio/msacm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/audio/codec.h"

using vesmor::audio::CanEncode;
using vesmor::audio::Converter;
using vesmor::audio::FindTag;
using vesmor::audio::FormatText;
using vesmor::audio::KnownTags;
using vesmor::audio::ParseFormat;
using vesmor::audio::StreamFormat;
using vesmor::audio::TagInfo;

namespace {

constexpr DWORD kHeaderMagic = 0x56534831u;  // marks a header this layer prepared

// Cuts text that is too long and terminates the result: 40 characters into a 32-byte field leave
// 31 and the zero byte.
void CopyText(char* dst, size_t capacity, const std::string& text) {
    if (!dst || capacity == 0) return;
    size_t n = std::min(capacity - 1, text.size());
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Gives each format tag its own driver id by adding it to a fixed base, so tag 0x0055 becomes
// 0xACD00055. The id goes to the enumeration callback only; the calls here that take an HACMDRIVER
// refuse anything but null.
HACMDRIVERID DriverIdOf(WORD tag) { return reinterpret_cast<HACMDRIVERID>(static_cast<uintptr_t>(0xACD00000u + tag)); }

// Bytes of a record that belong to the format (a PCM record may be the 16-byte PCMWAVEFORMAT).
size_t RecordBytes(const WAVEFORMATEX* w) {
    // cbSize is not read for PCM, because a 16-byte record ends before that field. An IMA ADPCM
    // record with cbSize 2 gives 20.
    return w->wFormatTag == WAVE_FORMAT_PCM ? 16 : 18 + static_cast<size_t>(w->cbSize);
}

// Bytes of a record that may be read from a buffer of `capacity` bytes.
size_t ReadableBytes(const WAVEFORMATEX* w, size_t capacity) {
    // Below 18 bytes the cbSize field is not wholly inside the buffer, so RecordBytes must not be
    // asked.
    if (capacity < 18) return capacity;
    // PCM counts as 18 here, since the buffer is known to hold that many. A cbSize of 32 in a
    // 30-byte buffer gives 30, not 50, so a parser is never told of bytes past the buffer.
    return std::min(capacity, RecordBytes(w) < 18 ? size_t{18} : RecordBytes(w));
}

// Writes a record into a caller's buffer: PCM needs 16 bytes (18 when there is room), the others
// their whole record. False when it does not fit.
bool StoreRecord(const std::vector<uint8_t>& record, LPWAVEFORMATEX dst, size_t capacity) {
    // The tag is the record's first two bytes, low byte first. Reading it bytewise needs no cast
    // of the vector's data.
    bool pcm = record.size() >= 2 && record[0] == WAVE_FORMAT_PCM && record[1] == 0;
    size_t need = pcm ? 16 : record.size();
    if (capacity < need) return false;
    // The smaller size wins: a PCM record going into a 16-byte buffer loses its cbSize field, and
    // a larger buffer keeps its own bytes after the record.
    std::memcpy(dst, record.data(), std::min(capacity, record.size()));
    return true;
}

// Enumeration restrictions taken from a template.
struct Restrictions {
    DWORD flags = 0;
    WORD tag = 0;
    unsigned channels = 0, rate = 0, bits = 0;
    // Set only when the template parsed as a format; source means nothing otherwise.
    bool haveSource = false;
    StreamFormat source;

    // Each flag that is set adds a condition and the format must meet them all; with no flags
    // everything passes. ACM_FORMATENUMF_OUTPUT and ACM_FORMATENUMF_HARDWARE are accepted by
    // acmFormatEnumA but restrict nothing here.
    bool Admits(const StreamFormat& f) const {
        if ((flags & ACM_FORMATENUMF_WFORMATTAG) && f.tag != tag) return false;
        if ((flags & ACM_FORMATENUMF_NCHANNELS) && f.channels != channels) return false;
        if ((flags & ACM_FORMATENUMF_NSAMPLESPERSEC) && f.rate != rate) return false;
        if ((flags & ACM_FORMATENUMF_WBITSPERSAMPLE) && f.bits != bits) return false;
        // These three flags ask for formats that can be a conversion's target, so formats that can
        // only be decoded drop out.
        if ((flags & (ACM_FORMATENUMF_INPUT | ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST)) && !CanEncode(f))
            return false;
        // A suggestion may change the coding but not the rate or the channel count: a 22050 Hz
        // mono source rules out 44100 Hz mono. ACM_FORMATENUMF_CONVERT has no such limit.
        if ((flags & ACM_FORMATENUMF_SUGGEST) && haveSource &&
            (f.rate != source.rate || f.channels != source.channels))
            return false;
        return true;
    }
};

// Copies the raw fields even when the template does not parse as a whole, so a template with just
// a tag or a rate filled in still restricts by that field. 16 bytes are the least that include
// wBitsPerSample; a shorter or null template leaves the fields at zero.
Restrictions RestrictionsFrom(const WAVEFORMATEX* t, size_t bytes, DWORD flags) {
    Restrictions r;
    r.flags = flags;
    if (t && bytes >= 16) {
        r.tag = t->wFormatTag;
        r.channels = t->nChannels;
        r.rate = t->nSamplesPerSec;
        r.bits = t->wBitsPerSample;
        r.haveSource = ParseFormat(t, bytes, &r.source);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Streams.

struct AcmStream {
    // Held while the converter is sized, reset or run, so calls on one stream take turns while
    // different streams run side by side.
    std::mutex mutex;
    std::unique_ptr<Converter> converter;
};

// The table of open streams. It is never destroyed: threads of the process (the wave devices' pacing
// threads) may still close their streams while the static destructors run at exit.
struct StreamTable {
    // Guards both the map and next. It is held just for the lookup or change, never during a
    // conversion.
    std::mutex mutex;
    // Shared ownership lets a call that has already found its stream finish after acmStreamClose
    // has removed the entry.
    std::unordered_map<uintptr_t, std::shared_ptr<AcmStream>> streams;
    uintptr_t next = 0xAC5E0000u;  // never reused
};

// The local static is created once even if several threads make the first call together.
StreamTable& Table() {
    static StreamTable* table = new StreamTable();
    return *table;
}

// Returns null for an unknown or closed handle. The returned pointer keeps the stream alive after
// the table lock is released; the caller then takes the stream's own lock.
std::shared_ptr<AcmStream> FindStream(HACMSTREAM has) {
    StreamTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.streams.find(reinterpret_cast<uintptr_t>(has));
    return it == t.streams.end() ? nullptr : it->second;
}

// Prepared-header bookkeeping in the header's reserved words.
enum { kResMagic, kResStream, kResSrcLength, kResDstLength, kResSrcLo, kResSrcHi, kResDstLo, kResDstHi };

// Splits the address over two 32-bit words, low half first: 0x00007FF612345678 is kept as
// 0x12345678 and 0x00007FF6. SamePointer compares in the same order, so the two must change
// together.
void PutPointer(DWORD* words, int lo, const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    words[lo] = static_cast<DWORD>(v);
    words[lo + 1] = static_cast<DWORD>(v >> 32);
}
bool SamePointer(const DWORD* words, int lo, const void* p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    return words[lo] == static_cast<DWORD>(v) && words[lo + 1] == static_cast<DWORD>(v >> 32);
}

// The status bit alone is not enough, since a header that was never cleared may have it set by
// chance; the magic word must match too. The stored low 32 bits of the handle tie the header to
// one stream, so on another stream it counts as unprepared.
bool HeaderPrepared(const ACMSTREAMHEADER* h, HACMSTREAM has) {
    return (h->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) && h->dwReservedDriver[kResMagic] == kHeaderMagic &&
           h->dwReservedDriver[kResStream] == static_cast<DWORD>(reinterpret_cast<uintptr_t>(has));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Metrics and details.

MMRESULT acmMetrics(HACMOBJ hao, UINT uMetric, LPVOID pMetric) {
    if (!pMetric) return MMSYSERR_INVALPARAM;
    DWORD value = 0;
    const DWORD codecs = static_cast<DWORD>(KnownTags().size()) - 1;  // all but the PCM converter
    switch (uMetric) {
    case ACM_METRIC_MAX_SIZE_FORMAT:
        value = VESMOR_ACM_MAX_FORMAT_SIZE;
        break;
    case ACM_METRIC_MAX_SIZE_FILTER:
        value = 0;
        break;
    // Each known tag counts as one driver, the PCM converter included: with 8 tags there are 8
    // drivers, 7 codecs and 1 converter. The local counts equal the global ones.
    case ACM_METRIC_COUNT_DRIVERS:
    case ACM_METRIC_COUNT_LOCAL_DRIVERS:
        value = codecs + 1;
        break;
    case ACM_METRIC_COUNT_CODECS:
    case ACM_METRIC_COUNT_LOCAL_CODECS:
        value = codecs;
        break;
    case ACM_METRIC_COUNT_CONVERTERS:
    case ACM_METRIC_COUNT_LOCAL_CONVERTERS:
        value = 1;
        break;
    case ACM_METRIC_COUNT_FILTERS:
    case ACM_METRIC_COUNT_LOCAL_FILTERS:
    case ACM_METRIC_COUNT_DISABLED:
    case ACM_METRIC_COUNT_LOCAL_DISABLED:
    case ACM_METRIC_COUNT_HARDWARE:
        value = 0;
        break;
    case ACM_METRIC_HARDWARE_WAVE_INPUT:
    case ACM_METRIC_HARDWARE_WAVE_OUTPUT:
        return ACMERR_NOTPOSSIBLE;
    case ACM_METRIC_DRIVER_SUPPORT:
    case ACM_METRIC_DRIVER_PRIORITY:
        return MMSYSERR_INVALHANDLE;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
    // Checked after the switch, so a metric that is refused above returns its own code even when
    // an object handle is given.
    if (hao) return MMSYSERR_INVALHANDLE;
    // Writes four bytes whatever the metric, and does not need pMetric to be aligned.
    std::memcpy(pMetric, &value, sizeof(value));
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatTagDetailsA(HACMDRIVER had, LPACMFORMATTAGDETAILSA paftd, DWORD fdwDetails) {
    if (had) return MMSYSERR_INVALHANDLE;
    if (!paftd || paftd->cbStruct < sizeof(ACMFORMATTAGDETAILSA)) return MMSYSERR_INVALPARAM;
    if (fdwDetails & ~static_cast<DWORD>(ACM_FORMATTAGDETAILSF_QUERYMASK)) return MMSYSERR_INVALFLAG;
    const auto& tags = KnownTags();
    const TagInfo* info = nullptr;
    switch (fdwDetails & ACM_FORMATTAGDETAILSF_QUERYMASK) {
    case ACM_FORMATTAGDETAILSF_INDEX:
        // An index past the end leaves info null, which ends in ACMERR_NOTPOSSIBLE below; callers
        // can count upwards until they get it.
        if (paftd->dwFormatTagIndex < tags.size()) info = &tags[paftd->dwFormatTagIndex];
        break;
    case ACM_FORMATTAGDETAILSF_FORMATTAG:
        // The range test comes before the narrowing, as 0x10001 would otherwise be cut to 1 and be
        // taken for PCM.
        if (paftd->dwFormatTag <= 0xFFFF) info = FindTag(static_cast<WORD>(paftd->dwFormatTag));
        break;
    case ACM_FORMATTAGDETAILSF_LARGESTSIZE:
        // An unknown tag asks for the largest record among all tags; on a tie the first one in the
        // table stays. A given tag is just looked up.
        if (paftd->dwFormatTag == WAVE_FORMAT_UNKNOWN) {
            for (const TagInfo& t : tags)
                if (!info || t.formatSize > info->formatSize) info = &t;
        } else if (paftd->dwFormatTag <= 0xFFFF) {
            info = FindTag(static_cast<WORD>(paftd->dwFormatTag));
        }
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    if (!info) return ACMERR_NOTPOSSIBLE;
    // The index is the distance from the start of the table, so FindTag has to return a pointer
    // into the same array that KnownTags gives.
    paftd->dwFormatTagIndex = static_cast<DWORD>(info - tags.data());
    paftd->dwFormatTag = info->tag;
    paftd->cbFormatSize = info->formatSize;
    paftd->fdwSupport = info->support;
    paftd->cStandardFormats = static_cast<DWORD>(vesmor::audio::StandardFormatCount(info->tag));
    CopyText(paftd->szFormatTag, sizeof(paftd->szFormatTag), info->name);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatDetailsA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, DWORD fdwDetails) {
    if (had) return MMSYSERR_INVALHANDLE;
    if (!pafd || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx) return MMSYSERR_INVALPARAM;
    if (fdwDetails & ~static_cast<DWORD>(ACM_FORMATDETAILSF_QUERYMASK)) return MMSYSERR_INVALFLAG;
    StreamFormat f;
    switch (fdwDetails & ACM_FORMATDETAILSF_QUERYMASK) {
    case ACM_FORMATDETAILSF_FORMAT: {
        if (pafd->cbwfx < 16) return MMSYSERR_INVALPARAM;
        // A tag given beside the record must agree with the record's own tag; WAVE_FORMAT_UNKNOWN
        // leaves the choice to the record.
        if (pafd->dwFormatTag != WAVE_FORMAT_UNKNOWN && pafd->dwFormatTag != pafd->pwfx->wFormatTag)
            return MMSYSERR_INVALPARAM;
        if (!ParseFormat(pafd->pwfx, ReadableBytes(pafd->pwfx, pafd->cbwfx), &f)) return ACMERR_NOTPOSSIBLE;
        pafd->dwFormatIndex = 0;
        break;
    }
    case ACM_FORMATDETAILSF_INDEX: {
        if (pafd->dwFormatTag > 0xFFFF) return ACMERR_NOTPOSSIBLE;
        std::vector<uint8_t> record =
            vesmor::audio::StandardFormat(static_cast<WORD>(pafd->dwFormatTag), pafd->dwFormatIndex);
        if (record.empty()) return ACMERR_NOTPOSSIBLE;
        if (!StoreRecord(record, pafd->pwfx, pafd->cbwfx)) return MMSYSERR_INVALPARAM;
        // Parses the full local record and not the caller's buffer, which may have room for only
        // the 16-byte PCM form.
        ParseFormat(reinterpret_cast<const WAVEFORMATEX*>(record.data()), record.size(), &f);
        break;
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
    const TagInfo* info = FindTag(f.tag);
    pafd->dwFormatTag = f.tag;
    pafd->fdwSupport = info ? info->support : 0;
    CopyText(pafd->szFormat, sizeof(pafd->szFormat), FormatText(f));
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatEnumA(HACMDRIVER had, LPACMFORMATDETAILSA pafd, ACMFORMATENUMCBA fnCallback, DWORD_PTR dwInstance,
                        DWORD fdwEnum) {
    if (had) return MMSYSERR_INVALHANDLE;
    if (!pafd || pafd->cbStruct < sizeof(ACMFORMATDETAILSA) || !pafd->pwfx || pafd->cbwfx < 16 || !fnCallback)
        return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_FORMATENUMF_WFORMATTAG | ACM_FORMATENUMF_NCHANNELS | ACM_FORMATENUMF_NSAMPLESPERSEC |
                        ACM_FORMATENUMF_WBITSPERSAMPLE | ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST |
                        ACM_FORMATENUMF_HARDWARE | ACM_FORMATENUMF_INPUT | ACM_FORMATENUMF_OUTPUT;
    if (fdwEnum & ~known) return MMSYSERR_INVALFLAG;

    // The template is overwritten by the formats enumerated: keep a copy.
    size_t readable = ReadableBytes(pafd->pwfx, pafd->cbwfx);
    std::vector<uint8_t> templ(reinterpret_cast<const uint8_t*>(pafd->pwfx),
                               reinterpret_cast<const uint8_t*>(pafd->pwfx) + readable);
    Restrictions r =
        RestrictionsFrom(reinterpret_cast<const WAVEFORMATEX*>(templ.data()), templ.size(), fdwEnum);
    // Both flags measure candidates against a source format, so the template must be a complete,
    // known format.
    if ((fdwEnum & (ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST)) && !r.haveSource) return ACMERR_NOTPOSSIBLE;
    if ((fdwEnum & ACM_FORMATENUMF_WFORMATTAG) && pafd->dwFormatTag != WAVE_FORMAT_UNKNOWN &&
        pafd->dwFormatTag != r.tag)
        return MMSYSERR_INVALPARAM;
    // Taken before the loop, which overwrites dwFormatTag with the tag of each format it reports.
    const DWORD onlyTag = pafd->dwFormatTag;

    for (const TagInfo& t : KnownTags()) {
        if (onlyTag != WAVE_FORMAT_UNKNOWN && onlyTag != t.tag) continue;
        size_t count = vesmor::audio::StandardFormatCount(t.tag);
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> record = vesmor::audio::StandardFormat(t.tag, i);
            StreamFormat f;
            if (!ParseFormat(reinterpret_cast<const WAVEFORMATEX*>(record.data()), record.size(), &f)) continue;
            if (!r.Admits(f)) continue;
            // A format whose record does not fit the caller's buffer is left out and the
            // enumeration goes on. With a 20-byte buffer, PCM and IMA ADPCM records fit, but a
            // 50-byte Microsoft ADPCM record does not.
            if (!StoreRecord(record, pafd->pwfx, pafd->cbwfx)) continue;
            pafd->dwFormatIndex = static_cast<DWORD>(i);
            pafd->dwFormatTag = t.tag;
            pafd->fdwSupport = t.support;
            CopyText(pafd->szFormat, sizeof(pafd->szFormat), FormatText(f));
            // The callback ends the enumeration by returning false, which still counts as success.
            // No lock is held during the call, so it may use the other functions here. It must
            // copy what it wants to keep, because the next format reuses the same structure.
            if (!fnCallback(DriverIdOf(t.tag), pafd, dwInstance, t.support)) return MMSYSERR_NOERROR;
        }
    }
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatSuggest(HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst, DWORD cbwfxDst,
                          DWORD fdwSuggest) {
    if (had) return MMSYSERR_INVALHANDLE;
    if (!pwfxSrc || !pwfxDst) return MMSYSERR_INVALPARAM;
    if (fdwSuggest & ~static_cast<DWORD>(ACM_FORMATSUGGESTF_TYPEMASK)) return MMSYSERR_INVALFLAG;
    StreamFormat src;
    // There is no size argument for the source, so its length comes from the record itself:
    // pwfxSrc must really be followed by its cbSize bytes.
    if (!ParseFormat(pwfxSrc, RecordBytes(pwfxSrc), &src)) return ACMERR_NOTPOSSIBLE;

    // Fields named by a flag are read from pwfxDst as wishes and the rest follow the source, with
    // PCM as the default tag. A 22050 Hz mono IMA ADPCM source and no flags give 22050 Hz mono
    // 16-bit PCM.
    WORD tag = (fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) ? pwfxDst->wFormatTag : WORD{WAVE_FORMAT_PCM};
    unsigned channels = (fdwSuggest & ACM_FORMATSUGGESTF_NCHANNELS) ? pwfxDst->nChannels : src.channels;
    unsigned rate = (fdwSuggest & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) ? pwfxDst->nSamplesPerSec : src.rate;
    const TagInfo* info = FindTag(tag);
    if (!info || !info->encodable) return ACMERR_NOTPOSSIBLE;
    unsigned bits;
    switch (tag) {
    case WAVE_FORMAT_PCM:
        // A PCM source keeps its sample size, so 8-bit stays 8-bit; a compressed source is
        // suggested as 16-bit.
        bits = src.kind == vesmor::audio::CodecKind::Pcm ? src.bits : 16;
        break;
    case WAVE_FORMAT_MULAW:
    case WAVE_FORMAT_ALAW:
        bits = 8;
        break;
    case WAVE_FORMAT_GSM610:
        bits = 0;
        break;
    default:
        bits = 4;
        break;
    }
    if (fdwSuggest & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) {
        // Apart from PCM, each tag has one fixed sample size here, so a differing wish is refused.
        // For PCM the wish replaces the default, and BuildFormat decides whether a record can be
        // made of it.
        if (tag != WAVE_FORMAT_PCM && pwfxDst->wBitsPerSample != bits) return ACMERR_NOTPOSSIBLE;
        bits = pwfxDst->wBitsPerSample;
    }
    std::vector<uint8_t> record = vesmor::audio::BuildFormat(tag, rate, channels, bits);
    if (record.empty()) return ACMERR_NOTPOSSIBLE;
    if (!StoreRecord(record, pwfxDst, cbwfxDst)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// Shows no dialog. The format the caller passes in as the initial choice is taken as chosen if it
// parses and meets the restrictions; otherwise the result is ACMERR_CANCELED, as if the user had
// backed out. The record in pwfx is left unchanged.
MMRESULT acmFormatChooseA(LPACMFORMATCHOOSEA pafmtc) {
    if (!pafmtc || pafmtc->cbStruct < sizeof(ACMFORMATCHOOSEA) || !pafmtc->pwfx || pafmtc->cbwfx < 16)
        return MMSYSERR_INVALPARAM;
    if (!(pafmtc->fdwStyle & ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT)) return ACMERR_CANCELED;
    StreamFormat f;
    if (!ParseFormat(pafmtc->pwfx, ReadableBytes(pafmtc->pwfx, pafmtc->cbwfx), &f)) return ACMERR_CANCELED;
    if (pafmtc->fdwEnum) {
        const WAVEFORMATEX* t = pafmtc->pwfxEnum;
        Restrictions r = RestrictionsFrom(t, t ? RecordBytes(t) : 0, pafmtc->fdwEnum);
        // These flags compare against a template and cannot work without one.
        // ACM_FORMATENUMF_INPUT needs none, as it looks only at the chosen format.
        if (!t && (pafmtc->fdwEnum & (ACM_FORMATENUMF_WFORMATTAG | ACM_FORMATENUMF_NCHANNELS |
                                      ACM_FORMATENUMF_NSAMPLESPERSEC | ACM_FORMATENUMF_WBITSPERSAMPLE |
                                      ACM_FORMATENUMF_CONVERT | ACM_FORMATENUMF_SUGGEST)))
            return MMSYSERR_INVALPARAM;
        if (!r.Admits(f)) return ACMERR_CANCELED;
    }
    const TagInfo* info = FindTag(f.tag);
    CopyText(pafmtc->szFormatTag, sizeof(pafmtc->szFormatTag), info ? info->name : "");
    CopyText(pafmtc->szFormat, sizeof(pafmtc->szFormat), FormatText(f));
    if (pafmtc->pszName && pafmtc->cchName > 0) pafmtc->pszName[0] = '\0';
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------------------------------------
// Streams.

MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, LPWAVEFORMATEX pwfxSrc, LPWAVEFORMATEX pwfxDst,
                       LPWAVEFILTER pwfltr, DWORD_PTR, DWORD_PTR, DWORD fdwOpen) {
    const bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    // Cleared before the checks, so a failed open or a query leaves a null handle and not an old
    // value.
    if (phas) *phas = nullptr;
    if (had) return MMSYSERR_INVALHANDLE;
    if ((!phas && !query) || !pwfxSrc || !pwfxDst) return MMSYSERR_INVALPARAM;
    // The callback kinds are accepted, but the callback and instance arguments are not used: no
    // open, close or done notice is sent.
    const DWORD known =
        ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC | ACM_STREAMOPENF_NONREALTIME | CALLBACK_TYPEMASK;
    if (fdwOpen & ~known) return MMSYSERR_INVALFLAG;
    if ((fdwOpen & ACM_STREAMOPENF_ASYNC) || pwfltr) return ACMERR_NOTPOSSIBLE;

    MMRESULT error = MMSYSERR_NOERROR;
    // A query builds a real converter as well, so it gets the same answer as an open with these
    // formats; the converter is then freed on return. This happens before the table lock is taken,
    // so other streams are not held up.
    std::unique_ptr<Converter> converter = Converter::Create(pwfxSrc, pwfxDst, &error);
    if (!converter) return error;
    if (query) return MMSYSERR_NOERROR;

    auto stream = std::make_shared<AcmStream>();
    stream->converter = std::move(converter);
    StreamTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t id = t.next++;
    t.streams.emplace(id, std::move(stream));
    *phas = reinterpret_cast<HACMSTREAM>(id);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose) {
    if (fdwClose != 0) return MMSYSERR_INVALFLAG;
    // Declared before the stream's lock guard so that it is destroyed after it: the mutex lives
    // inside the stream and must be released before the stream can go.
    std::shared_ptr<AcmStream> stream;
    {
        StreamTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.streams.find(reinterpret_cast<uintptr_t>(has));
        if (it == t.streams.end()) return MMSYSERR_INVALHANDLE;
        // Once the entry is gone, new calls with this handle get MMSYSERR_INVALHANDLE. A
        // conversion already running still has its own reference.
        stream = std::move(it->second);
        t.streams.erase(it);
    }
    // The stream goes once no conversion is using it.
    std::lock_guard<std::mutex> lock(stream->mutex);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize) {
    auto stream = FindStream(has);
    if (!stream) return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes) return MMSYSERR_INVALPARAM;
    if (fdwSize & ~static_cast<DWORD>(ACM_STREAMSIZEF_QUERYMASK)) return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> lock(stream->mutex);
    size_t bytes;
    switch (fdwSize & ACM_STREAMSIZEF_QUERYMASK) {
    // With ACM_STREAMSIZEF_SOURCE, cbInput is a source length and the answer is a destination
    // size; ACM_STREAMSIZEF_DESTINATION asks the other way round.
    case ACM_STREAMSIZEF_SOURCE:
        bytes = stream->converter->SizeForSource(cbInput);
        break;
    case ACM_STREAMSIZEF_DESTINATION:
        bytes = stream->converter->SizeForDestination(cbInput);
        break;
    default:
        return MMSYSERR_INVALFLAG;
    }
    // On this return *pdwOutputBytes is left as it was.
    if (bytes == 0) return ACMERR_NOTPOSSIBLE;
    *pdwOutputBytes = static_cast<DWORD>(std::min<size_t>(bytes, 0xFFFFFFFFu));
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamReset(HACMSTREAM has, DWORD fdwReset) {
    auto stream = FindStream(has);
    if (!stream) return MMSYSERR_INVALHANDLE;
    if (fdwReset != 0) return MMSYSERR_INVALFLAG;
    std::lock_guard<std::mutex> lock(stream->mutex);
    stream->converter->Reset();
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare) {
    auto stream = FindStream(has);
    if (!stream) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwPrepare != 0) return MMSYSERR_INVALFLAG;
    // Preparing again on the same stream changes nothing: the lengths and pointers recorded the
    // first time stay in force.
    if (HeaderPrepared(pash, has)) return MMSYSERR_NOERROR;
    // An empty source may have a null pointer, but the destination needs a pointer and at least
    // one byte.
    if ((!pash->pbSrc && pash->cbSrcLength) || !pash->pbDst || pash->cbDstLength == 0) return MMSYSERR_INVALPARAM;
    DWORD* res = pash->dwReservedDriver;
    std::memset(res, 0, sizeof(pash->dwReservedDriver));
    res[kResMagic] = kHeaderMagic;
    res[kResStream] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(has));
    // The lengths and addresses are recorded so that convert and unprepare can tell whether the
    // caller has since swapped or enlarged the buffers.
    res[kResSrcLength] = pash->cbSrcLength;
    res[kResDstLength] = pash->cbDstLength;
    PutPointer(res, kResSrcLo, pash->pbSrc);
    PutPointer(res, kResDstLo, pash->pbDst);
    // An assignment, not an OR: a leftover DONE or INQUEUE bit is wiped.
    pash->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare) {
    // The stream must still be open, so headers have to be unprepared before acmStreamClose.
    auto stream = FindStream(has);
    if (!stream) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwUnprepare != 0) return MMSYSERR_INVALFLAG;
    if (!HeaderPrepared(pash, has)) return ACMERR_UNPREPARED;
    if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE) return ACMERR_BUSY;
    const DWORD* res = pash->dwReservedDriver;
    // The lengths must equal the prepared ones exactly, which is stricter than in
    // acmStreamConvert. A caller that prepared 4096 bytes and set cbSrcLength to 1000 for the last
    // block must set it back to 4096 first.
    if (pash->cbSrcLength != res[kResSrcLength] || pash->cbDstLength != res[kResDstLength] ||
        !SamePointer(res, kResSrcLo, pash->pbSrc) || !SamePointer(res, kResDstLo, pash->pbDst))
        return MMSYSERR_INVALPARAM;
    std::memset(pash->dwReservedDriver, 0, sizeof(pash->dwReservedDriver));
    pash->fdwStatus &= ~static_cast<DWORD>(ACMSTREAMHEADER_STATUSF_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert) {
    auto stream = FindStream(has);
    if (!stream) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    const DWORD known = ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
    if (fdwConvert & ~known) return MMSYSERR_INVALFLAG;
    if (!HeaderPrepared(pash, has)) return ACMERR_UNPREPARED;
    if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE) return ACMERR_BUSY;
    const DWORD* res = pash->dwReservedDriver;
    // A shorter length is allowed, so one prepared header can serve a last, partly filled buffer.
    // A longer one or another address is refused.
    if (pash->cbSrcLength > res[kResSrcLength] || pash->cbDstLength > res[kResDstLength] ||
        !SamePointer(res, kResSrcLo, pash->pbSrc) || !SamePointer(res, kResDstLo, pash->pbDst))
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> lock(stream->mutex);
    // DONE is cleared before the work and set after the two counts are stored, so when it is set
    // they belong to this conversion.
    pash->fdwStatus &= ~static_cast<DWORD>(ACMSTREAMHEADER_STATUSF_DONE);
    size_t used = 0, produced = 0;
    stream->converter->Convert(pash->pbSrc, pash->cbSrcLength, pash->pbDst, pash->cbDstLength, fdwConvert, &used,
                               &produced);
    // The caller has to read both counts to learn how far the conversion got, and not assume that
    // the whole source was used or the destination filled.
    pash->cbSrcLengthUsed = static_cast<DWORD>(used);
    pash->cbDstLengthUsed = static_cast<DWORD>(produced);
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}
