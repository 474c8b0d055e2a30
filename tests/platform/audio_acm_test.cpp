/*
 * Exercises the acm* audio conversion functions through their public calls: format description,
 * enumeration and suggestion first, then streams, codecs, resampling and process exit. Wave
 * formats travel as byte vectors holding a WAVEFORMATEX and its extra bytes, so they can be built,
 * compared and passed with one type. Most signal tests synthesise tones, push them through
 * RunStream, often to another format and back, and judge the result by Snr or ToneShare instead of
 * by exact samples. Exact comparison is kept for lossless paths, hand-made blocks and the checks
 * against sox, which needs that program and a temporary directory. The tests share no mutable
 * state, so they can run in any order.
 */
#include "platform/audio/msacm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------------------------
// Formats.

Bytes Record(WORD tag, WORD channels, DWORD rate, DWORD avg, WORD align, WORD bits, Bytes extra = {}) {
    // The fixed part of WAVEFORMATEX is 18 bytes, and the extra bytes follow it directly. cbSize
    // is taken from the extra bytes themselves, so the record's length is 18 + cbSize, which the
    // helpers that trim a buffer rely on.
    Bytes b(18);
    WAVEFORMATEX w{tag, channels, rate, avg, align, bits, static_cast<WORD>(extra.size())};
    std::memcpy(b.data(), &w, 18);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Derives the block alignment and the byte rate from the shape. For 44100 Hz, 2 channels and 16
// bits, align is 2 * 16 / 8 = 4 and the average is 176400 bytes a second.
Bytes Pcm(DWORD rate, WORD channels, WORD bits) {
    WORD align = static_cast<WORD>(channels * bits / 8);
    return Record(WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits);
}

// The pointer looks into the vector's own storage, so it is valid only until the vector grows, is
// reassigned or dies. It takes a non-const reference because the acm calls want a writable record,
// which is why callers copy const formats first.
WAVEFORMATEX* Wfx(Bytes& b) { return reinterpret_cast<WAVEFORMATEX*>(b.data()); }

// The standard record of a compressed tag, as the manager suggests it for PCM at that rate.
Bytes Codec(WORD tag, DWORD rate, WORD channels) {
    // The source is 16-bit PCM of the same rate and channels. The suggestion is then held to the
    // tag, channels and rate set below and fills in block size, byte rate and extra bytes.
    Bytes src = Pcm(rate, channels, 16);
    Bytes dst(VESMOR_ACM_MAX_FORMAT_SIZE, 0);
    Wfx(dst)->wFormatTag = tag;
    Wfx(dst)->nChannels = channels;
    Wfx(dst)->nSamplesPerSec = rate;
    MMRESULT r = acmFormatSuggest(nullptr, Wfx(src), Wfx(dst), static_cast<DWORD>(dst.size()),
                                  ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                      ACM_FORMATSUGGESTF_NSAMPLESPERSEC);
    EXPECT_EQ(MMSYSERR_NOERROR, r) << "tag " << tag;
    // The buffer was as large as a format may be. Cutting it to 18 + cbSize leaves just the
    // record, so two formats can be compared byte for byte.
    dst.resize(18 + Wfx(dst)->cbSize);
    return dst;
}

// Twelve extra bytes make a 30-byte record. The byte rate comes from the bit rate: 128 kbit/s
// gives 128 * 1000 / 8 = 16000. Only the low bytes of the little-endian extra fields are set, the
// rest stay 0.
Bytes Mp3Format(DWORD rate, WORD channels, DWORD kbps) {
    Bytes extra(12, 0);
    extra[0] = 1;  // MPEGLAYER3_ID_MPEG
    extra[2] = 2;  // padding off
    extra[8] = 1;  // frames per block
    return Record(WAVE_FORMAT_MPEGLAYER3, channels, rate, kbps * 1000 / 8, 1, 0, extra);
}

// A 50-byte record of a codec that the tests expect to be refused, both when described and as
// either end of a stream.
Bytes TrueSpeech() {
    Bytes extra(32, 0);
    extra[0] = 1;
    extra[2] = 240;
    return Record(WAVE_FORMAT_DSPGROUP_TRUESPEECH, 1, 8000, 1067, 32, 1, extra);
}

// ---------------------------------------------------------------------------------------------
// Signals.

Samples Tones(DWORD rate, size_t frames, WORD channels, std::vector<double> freqs, double amplitude) {
    // Samples are interleaved by channel, and channel c plays each frequency times c + 1, so the
    // right channel sounds an octave above the left and a swap of channels shows. The amplitude
    // applies to each frequency, so amplitude times the number of frequencies must stay within 1
    // or the cast to 16 bits overflows. Three tones at 0.2 peak at no more than 0.6 of full scale.
    Samples s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (WORD c = 0; c < channels; ++c) {
            double v = 0;
            for (double f : freqs) v += amplitude * std::sin(2 * kPi * f * (c + 1) * i / rate);
            s[i * channels + c] = static_cast<int16_t>(std::lrint(v * 32767));
        }
    return s;
}

Bytes ToBytes(const Samples& s) {
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}
// Reads samples in the machine's own byte order, as ToBytes writes them. An odd last byte is
// dropped by the integer division.
Samples ToSamples(const Bytes& b) {
    Samples s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Signal-to-noise ratio in dB of `got` against `want`, over their common part after `skip`
// samples, at the best lag from 0 to maxLag.
double Snr(const Samples& want, const Samples& got, size_t skip = 0, size_t maxLag = 0) {
    // Only the overlap of the two signals is measured, so a result cut short can still score well,
    // and callers check the length separately. The callers here leave maxLag at 0, which means
    // that a delay added by a conversion counts as error.
    double best = -1e9;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double sig = 0, err = 0;
        for (size_t i = skip; i + lag < got.size() && i < want.size(); ++i) {
            double d = double(got[i + lag]) - want[i];
            sig += double(want[i]) * want[i];
            err += d * d;
        }
        // The floor of 1e-9 keeps an exact match from dividing by zero and gives it a very large
        // finite ratio instead.
        best = std::max(best, 10 * std::log10(sig / std::max(err, 1e-9)));
    }
    return best;
}

// Share of the signal's power at frequency f (1 for a pure tone).
double ToneShare(const Samples& s, double rate, double f, size_t skip = 0) {
    // Correlates the signal with a cosine and a sine at f, which makes the result independent of
    // the tone's phase. The signal must be longer than skip, or the divisions by n have nothing to
    // divide by.
    double re = 0, im = 0, power = 0;
    size_t n = 0;
    for (size_t i = skip; i < s.size(); ++i, ++n) {
        double w = 0.5 - 0.5 * std::cos(2 * kPi * n / (s.size() - skip));  // Hann
        re += w * s[i] * std::cos(2 * kPi * f * i / rate);
        im -= w * s[i] * std::sin(2 * kPi * f * i / rate);
        power += double(s[i]) * s[i];
    }
    // A Hann window keeps 3/8 of the power of a tone (sum of w^2 = 3n/8) and halves its peak.
    double tone = 2 * (re * re + im * im) / (n * n * 0.25);
    // Both sides are mean powers. A pure tone of amplitude A gives re * re + im * im of about A *
    // A * n * n / 16, so tone becomes A * A / 2, which equals power / n and makes the share 1.
    return tone / (power / n);
}

// ---------------------------------------------------------------------------------------------
// A stream driven like a player: source blocks of `chunk` bytes, the unused rest presented again
// with the next block, then ACM_STREAMCONVERTF_END until nothing more comes.

Bytes RunStream(Bytes srcFormat, Bytes dstFormat, const Bytes& input, size_t chunk) {
    // The formats are taken by value because the stream calls need writable records. A failed open
    // is reported and yields an empty result, so callers that go on to use the output should check
    // its size.
    HACMSTREAM has = nullptr;
    MMRESULT r = acmStreamOpen(&has, nullptr, Wfx(srcFormat), Wfx(dstFormat), nullptr, 0, 0,
                               ACM_STREAMOPENF_NONREALTIME);
    EXPECT_EQ(MMSYSERR_NOERROR, r);
    if (r != MMSYSERR_NOERROR) return {};
    // The source buffer must hold a new chunk behind whatever the converter left unused. That
    // leaves room for chunk + 4096 bytes of leftovers, enough for a whole codec block even when
    // the chunk is only a few bytes.
    size_t capacity = chunk * 2 + 4096;
    DWORD dstSize = 0;
    // The destination is sized by the stream itself for a full source buffer, so ordinary
    // conversions need not hold output back.
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamSize(has, static_cast<DWORD>(capacity), &dstSize, ACM_STREAMSIZEF_SOURCE));
    Bytes src(capacity), dst(dstSize);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof(h);
    h.pbSrc = src.data();
    // The header is prepared with the full buffer lengths. Later calls may pass a shorter source
    // length, but not a longer one.
    h.cbSrcLength = static_cast<DWORD>(src.size());
    h.pbDst = dst.data();
    h.cbDstLength = static_cast<DWORD>(dst.size());
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamPrepareHeader(has, &h, 0));

    Bytes out;
    size_t pos = 0, held = 0;
    // The loop ends after three calls at the end of the input that neither read nor wrote
    // anything. The count isn't reset by a productive call in between, and asking again after the
    // first idle call shows that no late output appears.
    for (int idle = 0; idle < 3;) {
        size_t take = std::min(chunk, input.size() - pos);
        std::memcpy(src.data() + held, input.data() + pos, take);
        pos += take;
        held += take;
        // The end flag goes with the block that carries the last input byte and with each call
        // after it, when take is 0 and only leftovers and buffered output remain.
        bool end = pos == input.size();
        h.cbSrcLength = static_cast<DWORD>(held);
        EXPECT_EQ(MMSYSERR_NOERROR, acmStreamConvert(has, &h, end ? ACM_STREAMCONVERTF_END : 0));
        EXPECT_LE(h.cbSrcLengthUsed, held);
        EXPECT_LE(h.cbDstLengthUsed, dst.size());
        out.insert(out.end(), dst.begin(), dst.begin() + h.cbDstLengthUsed);
        // The unused tail moves to the front so that the next chunk lands right behind it. The two
        // ranges can overlap, hence memmove.
        std::memmove(src.data(), src.data() + h.cbSrcLengthUsed, held - h.cbSrcLengthUsed);
        held -= h.cbSrcLengthUsed;
        if (end && h.cbDstLengthUsed == 0 && h.cbSrcLengthUsed == 0) ++idle;
    }
    // Unpreparing demands the lengths given at preparation, so the shortened source length is put
    // back first.
    h.cbSrcLength = static_cast<DWORD>(src.size());
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamUnprepareHeader(has, &h, 0));
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamClose(has, 0));
    return out;
}

// Finds the file from this source file's own path: two levels up from it, then data/audio. The
// source tree must therefore be reachable under its build-time path when the test runs. A missing
// file gives an empty vector.
Bytes Fixture(const char* name) {
    std::filesystem::path p = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "audio" / name;
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the format's descriptive text, or an empty string when the call fails. The size passed
// as cbwfx is separate from the record's real length, so a test can pretend to own a smaller
// buffer.
std::string Details(Bytes record, DWORD cbwfx, MMRESULT* result = nullptr) {
    ACMFORMATDETAILSA d{};
    d.cbStruct = sizeof(d);
    d.dwFormatTag = Wfx(record)->wFormatTag;
    d.pwfx = Wfx(record);
    d.cbwfx = cbwfx;
    MMRESULT r = acmFormatDetailsA(nullptr, &d, ACM_FORMATDETAILSF_FORMAT);
    if (result) *result = r;
    return r == MMSYSERR_NOERROR ? d.szFormat : "";
}

// ---------------------------------------------------------------------------------------------
// Format services.

TEST(AudioAcm, MetricsAndTagDetails) {
    DWORD size = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size));
    // The largest record is that of Microsoft ADPCM: 18 bytes plus 32 extra bytes, which hold two
    // words and seven coefficient pairs.
    EXPECT_EQ(50u, size);

    struct Case {
        DWORD tag;
        const char* name;
    };
    const Case tags[] = {{WAVE_FORMAT_PCM, "PCM"},
                         {WAVE_FORMAT_MULAW, "CCITT u-Law"},
                         {WAVE_FORMAT_ALAW, "CCITT A-Law"},
                         {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM"},
                         {WAVE_FORMAT_ADPCM, "Microsoft ADPCM"},
                         {WAVE_FORMAT_GSM610, "GSM 6.10"},
                         {WAVE_FORMAT_MPEGLAYER3, "MPEG Layer-3"}};
    for (const Case& c : tags) {
        ACMFORMATTAGDETAILSA d{};
        d.cbStruct = sizeof(d);
        d.dwFormatTag = c.tag;
        ASSERT_EQ(MMSYSERR_NOERROR, acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG)) << c.name;
        EXPECT_STREQ(c.name, d.szFormatTag);
        EXPECT_GT(d.cStandardFormats, 0u);
        EXPECT_LE(d.cbFormatSize, size);
    }
    ACMFORMATTAGDETAILSA d{};
    d.cbStruct = sizeof(d);
    d.dwFormatTag = WAVE_FORMAT_DSPGROUP_TRUESPEECH;
    EXPECT_EQ(UINT(ACMERR_NOTPOSSIBLE), acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG));
    // With the unknown tag the call looks across the tags for the largest record and writes the
    // winning tag back into the structure.
    d.dwFormatTag = WAVE_FORMAT_UNKNOWN;
    ASSERT_EQ(MMSYSERR_NOERROR, acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_LARGESTSIZE));
    EXPECT_EQ(DWORD(WAVE_FORMAT_ADPCM), d.dwFormatTag);
    EXPECT_EQ(50u, d.cbFormatSize);
    std::set<DWORD> seen;
    // Walks the tags by index until the first failing call, which marks the end of the list. The
    // count must equal the table above, so a newly supported tag has to be added there too.
    for (d.dwFormatTagIndex = 0; acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_INDEX) == 0; ++d.dwFormatTagIndex)
        seen.insert(d.dwFormatTag);
    EXPECT_EQ(std::size(tags), seen.size());
}

TEST(AudioAcm, FormatDetailsDescribeTheRecord) {
    // The Microsoft ADPCM record of the standard format table, built by hand.
    Bytes adpcmExtra = {0xF4, 0x01, 7, 0};
    // The two words before the coefficients are 500 samples per block, stored low byte first as F4
    // 01, and 7 pairs. A 256-byte mono block has a 7-byte header that carries two samples, and its
    // other 249 bytes hold two each: 2 + 498 = 500.
    const int16_t coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    for (int16_t c : coefs) {
        adpcmExtra.push_back(static_cast<uint8_t>(c));
        // The value becomes unsigned before the shift so that a negative coefficient yields its
        // plain upper byte: -256 is stored as 00 FF.
        adpcmExtra.push_back(static_cast<uint8_t>(static_cast<uint16_t>(c) >> 8));
    }
    // The byte rate follows from the block: 8000 samples a second at 256 bytes per 500 samples
    // gives 4096.
    Bytes adpcm = Record(WAVE_FORMAT_ADPCM, 1, 8000, 4096, 256, 4, adpcmExtra);
    EXPECT_EQ(adpcm, Codec(WAVE_FORMAT_ADPCM, 8000, 1));

    struct Case {
        const char* name;
        Bytes record;
        DWORD cbwfx;
        MMRESULT result;
        const char* text;
    };
    // The rows separate two kinds of refusal. A record that is readable but not supported gives
    // ACMERR_NOTPOSSIBLE, while a buffer too small for even the 16 bytes of a PCMWAVEFORMAT gives
    // MMSYSERR_INVALPARAM. The ADPCM row shows that 18 bytes are enough to describe a format whose
    // full record is 50 bytes long.
    const Case cases[] = {
        {"PCM", Pcm(8000, 1, 16), 18, MMSYSERR_NOERROR, "8.000 kHz, 16 Bit, Mono"},
        {"PCM as PCMWAVEFORMAT", Pcm(44100, 2, 8), 16, MMSYSERR_NOERROR, "44.100 kHz, 8 Bit, Stereo"},
        {"u-law", Record(WAVE_FORMAT_MULAW, 1, 11025, 11025, 1, 8), 18, MMSYSERR_NOERROR, "11.025 kHz, 8 Bit, Mono"},
        {"A-law", Record(WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8), 18, MMSYSERR_NOERROR, "8.000 kHz, 8 Bit, Mono"},
        {"MS ADPCM seen through 18 bytes", adpcm, 18, MMSYSERR_NOERROR, "8.000 kHz, 4 Bit, Mono"},
        {"IMA ADPCM", Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2), 20, MMSYSERR_NOERROR, "22.050 kHz, 4 Bit, Stereo"},
        {"GSM", Codec(WAVE_FORMAT_GSM610, 8000, 1), 20, MMSYSERR_NOERROR, "8.000 kHz, Mono"},
        {"MPEG", Mp3Format(44100, 2, 128), 30, MMSYSERR_NOERROR, "128 kBit/s, 44.100 kHz, Stereo"},
        {"TrueSpeech", TrueSpeech(), 50, ACMERR_NOTPOSSIBLE, ""},
        {"OKI ADPCM", Record(WAVE_FORMAT_DIALOGIC_OKI_ADPCM, 1, 8000, 4000, 1, 4), 18, ACMERR_NOTPOSSIBLE, ""},
        {"PCM with a wrong alignment", Record(WAVE_FORMAT_PCM, 1, 8000, 16000, 1, 16), 18, ACMERR_NOTPOSSIBLE, ""},
        {"three channels", Pcm(8000, 3, 16), 18, ACMERR_NOTPOSSIBLE, ""},
        {"GSM stereo", Record(WAVE_FORMAT_GSM610, 2, 8000, 3250, 65, 0), 18, ACMERR_NOTPOSSIBLE, ""},
        {"short buffer", Pcm(8000, 1, 16), 12, MMSYSERR_INVALPARAM, ""},
    };
    for (const Case& c : cases) {
        MMRESULT r;
        EXPECT_EQ(c.text, Details(c.record, c.cbwfx, &r)) << c.name;
        EXPECT_EQ(c.result, r) << c.name;
    }
    // The standard formats of a tag by index.
    Bytes buffer(50);
    ACMFORMATDETAILSA d{};
    d.cbStruct = sizeof(d);
    d.dwFormatTag = WAVE_FORMAT_PCM;
    d.dwFormatIndex = 2;
    d.pwfx = Wfx(buffer);
    d.cbwfx = 50;
    ASSERT_EQ(MMSYSERR_NOERROR, acmFormatDetailsA(nullptr, &d, ACM_FORMATDETAILSF_INDEX));
    EXPECT_STREQ("8.000 kHz, 16 Bit, Mono", d.szFormat);
    // Only the first 18 bytes belong to a PCM record, so the buffer is cut before it is compared.
    buffer.resize(18);
    EXPECT_EQ(Pcm(8000, 1, 16), buffer);
}

// What one enumeration reported, filled by CollectFormat through the instance value. The default
// stopAfter is meant to lie beyond the number of formats, so an enumeration ends early only where
// a test lowers it.
struct EnumSeen {
    std::set<WORD> tags;
    int formats = 0;
    int stopAfter = 1000;
    bool allMatch = true;
};

// Receives the address of an EnumSeen, which must outlive the enumeration. allMatch is joined by a
// logical and, so one bad entry keeps it false to the end.
BOOL CALLBACK CollectFormat(HACMDRIVERID id, LPACMFORMATDETAILSA d, DWORD_PTR instance, DWORD) {
    auto* seen = reinterpret_cast<EnumSeen*>(instance);
    seen->tags.insert(static_cast<WORD>(d->dwFormatTag));
    seen->allMatch = seen->allMatch && id != nullptr && d->pwfx->nChannels == 1 && d->pwfx->nSamplesPerSec == 8000 &&
                     d->pwfx->wFormatTag == d->dwFormatTag && d->szFormat[0] != '\0';
    // Returning false stops the enumeration. With stopAfter 3 the comparisons are 1 < 3, 2 < 3 and
    // 3 < 3, so the third format is still counted and no fourth arrives.
    return ++seen->formats < seen->stopAfter;
}

TEST(AudioAcm, EnumerationHonoursTheTemplate) {
    // As the record-format page asks: PCM template, one channel, 8 kHz, any tag.
    Bytes buffer(50, 0);
    WAVEFORMATEX* t = Wfx(buffer);
    // Writes a new template for each run, so nothing an earlier enumeration left in the shared
    // buffer can influence the next. The PCM tag in the template restricts nothing, because the
    // flags used here name only channels and rate. A cbSize of 32 accounts for the full 50 bytes.
    auto run = [&](DWORD flags, EnumSeen& seen) {
        *t = WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 8000, 0, 0, 0, 32};
        ACMFORMATDETAILSA d{};
        d.cbStruct = sizeof(d);
        d.pwfx = t;
        d.cbwfx = 50;
        return acmFormatEnumA(nullptr, &d, CollectFormat, reinterpret_cast<DWORD_PTR>(&seen), flags);
    };
    const DWORD flags = ACM_FORMATENUMF_NCHANNELS | ACM_FORMATENUMF_NSAMPLESPERSEC;
    EnumSeen all;
    ASSERT_EQ(MMSYSERR_NOERROR, run(flags, all));
    EXPECT_TRUE(all.allMatch);
    EXPECT_EQ((std::set<WORD>{WAVE_FORMAT_PCM, WAVE_FORMAT_ADPCM, WAVE_FORMAT_ALAW, WAVE_FORMAT_MULAW,
                              WAVE_FORMAT_IMA_ADPCM, WAVE_FORMAT_GSM610, WAVE_FORMAT_MPEGLAYER3}),
              all.tags);

    EnumSeen input;
    ASSERT_EQ(MMSYSERR_NOERROR, run(flags | ACM_FORMATENUMF_INPUT, input));
    EXPECT_EQ(0u, input.tags.count(WAVE_FORMAT_MPEGLAYER3));  // nothing records MPEG
    // The input flag must remove exactly two entries, which also catches a filter that drops
    // formats of other tags.
    EXPECT_EQ(all.formats - 2, input.formats);

    EnumSeen stopped;
    stopped.stopAfter = 3;
    // Stopping from the callback is a normal end and not an error.
    ASSERT_EQ(MMSYSERR_NOERROR, run(flags, stopped));
    EXPECT_EQ(3, stopped.formats);
}

TEST(AudioAcm, SuggestFillsTheFieldsNotRestricted) {
    struct Case {
        const char* name;
        Bytes src;
        DWORD flags;
        WAVEFORMATEX wanted;  // the restricted fields
        MMRESULT result;
        Bytes expected;
    };
    // Fields whose flag is absent stay 0 in the wanted record and have to be filled in by the
    // call. In the "rate and bits" row the caller fixes 2 channels, 22050 Hz and 8 bits, and the
    // PCM tag, an alignment of 2 and 44100 bytes a second must come back.
    const Case cases[] = {
        {"u-law to PCM", Record(WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8), 0, {}, MMSYSERR_NOERROR, Pcm(8000, 1, 16)},
        {"GSM to PCM", Codec(WAVE_FORMAT_GSM610, 8000, 1), 0, {}, MMSYSERR_NOERROR, Pcm(8000, 1, 16)},
        {"MPEG to PCM", Mp3Format(44100, 2, 128), 0, {}, MMSYSERR_NOERROR, Pcm(44100, 2, 16)},
        {"8-bit PCM stays PCM", Pcm(11025, 1, 8), 0, {}, MMSYSERR_NOERROR, Pcm(11025, 1, 8)},
        {"PCM to A-law",
         Pcm(8000, 1, 16),
         ACM_FORMATSUGGESTF_WFORMATTAG,
         {WAVE_FORMAT_ALAW, 0, 0, 0, 0, 0, 0},
         MMSYSERR_NOERROR,
         Record(WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8)},
        {"rate and bits",
         Pcm(8000, 1, 16),
         ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE | ACM_FORMATSUGGESTF_NCHANNELS,
         {0, 2, 22050, 0, 0, 8, 0},
         MMSYSERR_NOERROR,
         Pcm(22050, 2, 8)},
        {"no MPEG encoder", Pcm(44100, 2, 16), ACM_FORMATSUGGESTF_WFORMATTAG, {WAVE_FORMAT_MPEGLAYER3, 0, 0, 0, 0, 0, 0},
         ACMERR_NOTPOSSIBLE, {}},
        {"no GSM stereo", Pcm(8000, 2, 16), ACM_FORMATSUGGESTF_WFORMATTAG, {WAVE_FORMAT_GSM610, 0, 0, 0, 0, 0, 0},
         ACMERR_NOTPOSSIBLE, {}},
        {"TrueSpeech", TrueSpeech(), 0, {}, ACMERR_NOTPOSSIBLE, {}},
    };
    for (const Case& c : cases) {
        Bytes src = c.src;
        // The filler marks bytes nobody wrote. The successful rows expect records without extra
        // bytes, so a cbSize wrongly above 0 would pull the filler into the comparison and fail
        // it.
        Bytes dst(50, 0xEE);
        std::memcpy(dst.data(), &c.wanted, 18);
        EXPECT_EQ(c.result, acmFormatSuggest(nullptr, Wfx(src), Wfx(dst), 50, c.flags)) << c.name;
        if (c.result != MMSYSERR_NOERROR) continue;
        dst.resize(18 + Wfx(dst)->cbSize);
        EXPECT_EQ(c.expected, dst) << c.name;
    }
    Bytes src = Record(WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8);
    Bytes dst(50);
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), acmFormatSuggest(nullptr, Wfx(src), Wfx(dst), 12, 0));
    EXPECT_EQ(MMSYSERR_NOERROR, acmFormatSuggest(nullptr, Wfx(src), Wfx(dst), 16, 0));  // PCMWAVEFORMAT is enough
}

TEST(AudioAcm, HeadlessChooserConfirmsTheGivenFormatOrCancels) {
    Bytes format = Codec(WAVE_FORMAT_GSM610, 8000, 1);
    // The buffer must have its full 50 bytes before its address is stored in the structure,
    // because growing it may move the data.
    format.resize(50);
    char name[16] = "x";
    ACMFORMATCHOOSEA c{};
    c.cbStruct = sizeof(c);
    c.pwfx = Wfx(format);
    c.cbwfx = 50;
    c.pszName = name;
    c.cchName = sizeof(name);
    c.fdwEnum = ACM_FORMATENUMF_INPUT;
    // Without the style flag there is no starting format to confirm and no user to pick one, so
    // the dialog counts as cancelled.
    EXPECT_EQ(UINT(ACMERR_CANCELED), acmFormatChooseA(&c));
    c.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    ASSERT_EQ(MMSYSERR_NOERROR, acmFormatChooseA(&c));
    EXPECT_STREQ("GSM 6.10", c.szFormatTag);
    EXPECT_STREQ("8.000 kHz, Mono", c.szFormat);
    // The buffer held "x" before the call, so an empty name proves that the call wrote to it.
    EXPECT_STREQ("", name);
    Bytes mp3 = Mp3Format(8000, 1, 16);
    c.pwfx = Wfx(mp3);
    c.cbwfx = static_cast<DWORD>(mp3.size());
    EXPECT_EQ(UINT(ACMERR_CANCELED), acmFormatChooseA(&c));  // not an input format
}

// ---------------------------------------------------------------------------------------------
// Streams.

TEST(AudioAcm, StreamsRefuseWhatNothingHereConverts) {
    struct Case {
        const char* name;
        Bytes src, dst;
        MMRESULT result;
    };
    // Conversions are possible when the source can be decoded and the destination encoded, even if
    // neither is PCM and the rates differ, as the GSM to IMA row shows. MPEG appears both ways
    // because only its decoding is offered.
    const Case cases[] = {
        {"TrueSpeech source", TrueSpeech(), Pcm(8000, 1, 16), ACMERR_NOTPOSSIBLE},
        {"TrueSpeech destination", Pcm(8000, 1, 16), TrueSpeech(), ACMERR_NOTPOSSIBLE},
        {"MPEG encoding", Pcm(44100, 2, 16), Mp3Format(44100, 2, 128), ACMERR_NOTPOSSIBLE},
        {"MPEG decoding", Mp3Format(8000, 1, 16), Pcm(8000, 1, 16), MMSYSERR_NOERROR},
        {"GSM to IMA at another rate", Codec(WAVE_FORMAT_GSM610, 8000, 1), Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2),
         MMSYSERR_NOERROR},
    };
    for (const Case& c : cases) {
        Bytes src = c.src, dst = c.dst;
        // A query needs no place for a handle and must give the same verdict as the real open
        // below.
        EXPECT_EQ(c.result, acmStreamOpen(nullptr, nullptr, Wfx(src), Wfx(dst), nullptr, 0, 0, ACM_STREAMOPENF_QUERY))
            << c.name;
        // The handle starts as a non-null dummy so that the failing rows can show that a refused
        // open sets it to null.
        HACMSTREAM has = reinterpret_cast<HACMSTREAM>(1);
        EXPECT_EQ(c.result, acmStreamOpen(&has, nullptr, Wfx(src), Wfx(dst), nullptr, 0, 0, 0)) << c.name;
        if (c.result == MMSYSERR_NOERROR) {
            EXPECT_EQ(MMSYSERR_NOERROR, acmStreamClose(has, 0));
            // The second close must recognise the handle as already gone and return an error.
            EXPECT_EQ(UINT(MMSYSERR_INVALHANDLE), acmStreamClose(has, 0));
        } else {
            EXPECT_EQ(nullptr, has);
        }
    }
    // The two formats are convertible PCM shapes, so the refusal below comes from the asynchronous
    // flag alone.
    Bytes src = Pcm(8000, 1, 16), dst = Pcm(8000, 1, 8);
    HACMSTREAM has = nullptr;
    EXPECT_EQ(UINT(ACMERR_NOTPOSSIBLE),
              acmStreamOpen(&has, nullptr, Wfx(src), Wfx(dst), nullptr, 0, 0, ACM_STREAMOPENF_ASYNC));
}

TEST(AudioAcm, StreamSizesAndHeaderRules) {
    Bytes mulaw = Record(WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8), pcm = Pcm(8000, 1, 16);
    Bytes ima = Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1);
    HACMSTREAM has = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&has, nullptr, Wfx(mulaw), Wfx(pcm), nullptr, 0, 0, 0));
    DWORD size = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(has, 8000, &size, ACM_STREAMSIZEF_DESTINATION));
    // One u-law byte becomes one 16-bit sample, so 8000 bytes of output need 4000 bytes of input.
    EXPECT_EQ(4000u, size);
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(has, 4000, &size, ACM_STREAMSIZEF_SOURCE));
    EXPECT_EQ(8000u, size);
    // A single byte can't hold one 16-bit sample, so no source size fits and the call fails
    // instead of answering 0.
    EXPECT_EQ(UINT(ACMERR_NOTPOSSIBLE), acmStreamSize(has, 1, &size, ACM_STREAMSIZEF_DESTINATION));

    Bytes src(100, 0xFF), dst(200);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof(h);
    h.pbSrc = src.data();
    h.cbSrcLength = 100;
    h.pbDst = dst.data();
    h.cbDstLength = 200;
    // The same header is used through its whole life: refused before preparation, converted,
    // refused with altered lengths, then unprepared once. The order of the steps is what is
    // tested.
    EXPECT_EQ(UINT(ACMERR_UNPREPARED), acmStreamConvert(has, &h, 0));
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamPrepareHeader(has, &h, 0));
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    h.cbSrcLength = 60;  // less than prepared is fine
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamConvert(has, &h, 0));
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    EXPECT_EQ(60u, h.cbSrcLengthUsed);
    EXPECT_EQ(120u, h.cbDstLengthUsed);
    // One byte more than was prepared. A conversion may use a part of the prepared buffer but must
    // not reach past it.
    h.cbSrcLength = 101;
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), acmStreamConvert(has, &h, 0));
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), acmStreamUnprepareHeader(has, &h, 0));  // lengths as prepared
    h.cbSrcLength = 100;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamUnprepareHeader(has, &h, 0));
    EXPECT_EQ(UINT(ACMERR_UNPREPARED), acmStreamUnprepareHeader(has, &h, 0));
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamClose(has, 0));
    EXPECT_EQ(UINT(MMSYSERR_INVALHANDLE), acmStreamSize(has, 8000, &size, ACM_STREAMSIZEF_SOURCE));

    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&has, nullptr, Wfx(ima), Wfx(pcm), nullptr, 0, 0, 0));
    // An IMA block of 256 bytes holds 505 mono samples. 600 bytes contain two of them and 88 bytes
    // that don't count, so the answer is 2020 bytes and the reverse question for 2020 gives back
    // 512.
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(has, 600, &size, ACM_STREAMSIZEF_SOURCE));
    EXPECT_EQ(2u * 505 * 2, size);  // two whole blocks
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(has, 2020, &size, ACM_STREAMSIZEF_DESTINATION));
    EXPECT_EQ(512u, size);
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamClose(has, 0));
}

TEST(AudioAcm, BlocksLeftOverAndOutputKeptForLater) {
    Bytes pcm = Pcm(8000, 1, 16), ima = Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1);
    Bytes encoded = RunStream(pcm, ima, ToBytes(Tones(8000, 2020, 1, {500}, 0.5)), 4000);
    ASSERT_EQ(4u * 256, encoded.size());  // 2020 frames = 4 blocks of 505

    HACMSTREAM has = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&has, nullptr, Wfx(ima), Wfx(pcm), nullptr, 0, 0, 0));
    Bytes dst(1000);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof(h);
    h.pbSrc = encoded.data();
    h.cbSrcLength = 300;  // one block and 44 bytes
    h.pbDst = dst.data();
    h.cbDstLength = 1000;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamPrepareHeader(has, &h, 0));
    // Shows both kinds of remainder in one call: input too short for a block is left unread, and
    // decoded output that doesn't fit is kept inside the stream.
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamConvert(has, &h, 0));
    EXPECT_EQ(256u, h.cbSrcLengthUsed);  // the partial block stays with the caller
    EXPECT_EQ(1000u, h.cbDstLengthUsed);  // 1010 bytes decoded, 10 kept
    Bytes first(dst.begin(), dst.end());
    // A call without source bytes collects the 10 bytes still waiting in the stream.
    h.cbSrcLength = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamConvert(has, &h, 0));
    EXPECT_EQ(0u, h.cbSrcLengthUsed);
    EXPECT_EQ(10u, h.cbDstLengthUsed);
    // The short last block decodes at the end of the data.
    h.pbSrc = encoded.data() + 256;  // not the prepared buffer
    h.cbSrcLength = 44;
    EXPECT_EQ(UINT(MMSYSERR_INVALPARAM), acmStreamConvert(has, &h, ACM_STREAMCONVERTF_END));
    h.pbSrc = encoded.data();
    // The prepared header is tied to its buffer address, so the 44 bytes are moved to the front of
    // that buffer instead of pointing the header at them.
    std::memmove(encoded.data(), encoded.data() + 256, 44);
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamConvert(has, &h, ACM_STREAMCONVERTF_END));
    EXPECT_EQ(44u, h.cbSrcLengthUsed);
    // The 4-byte block header carries one sample and each 4 bytes after it carry 8. The 44 bytes
    // give 1 + 80 = 81 samples, or 162 bytes.
    EXPECT_EQ(2u * (1 + 40 / 4 * 8), h.cbDstLengthUsed);
    // Back to the length given at preparation, as unpreparing requires.
    h.cbSrcLength = 300;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamUnprepareHeader(has, &h, 0));
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamClose(has, 0));
}

// A codec format and the lowest signal-to-noise ratio, in dB, accepted after encoding to it and
// decoding again.
struct RoundTrip {
    const char* name;
    Bytes codec;
    double minSnr;
};

TEST(AudioAcm, CodecRoundTripsKeepTheSignal) {
    const RoundTrip cases[] = {
        {"PCM 8-bit", Pcm(8000, 1, 8), 40},
        {"u-law", Codec(WAVE_FORMAT_MULAW, 8000, 1), 35},
        {"A-law", Codec(WAVE_FORMAT_ALAW, 8000, 1), 35},
        {"IMA ADPCM", Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1), 20},
        {"MS ADPCM", Codec(WAVE_FORMAT_ADPCM, 8000, 1), 24},
        {"GSM 6.10", Codec(WAVE_FORMAT_GSM610, 8000, 1), 18},
    };
    Samples speechBand = Tones(8000, 8000, 1, {300, 700, 1300}, 0.2);
    Bytes pcm = Pcm(8000, 1, 16);
    for (const RoundTrip& c : cases) {
        Bytes coded = RunStream(pcm, c.codec, ToBytes(speechBand), 2048);
        // The odd chunk of 777 bytes cuts across codec blocks, so this also tests that leftovers
        // are carried from call to call.
        Bytes back = RunStream(c.codec, pcm, coded, 777);
        Samples got = ToSamples(back);
        // Block codecs finish with a whole block, so more samples may come back than went in, but
        // never fewer.
        EXPECT_GE(got.size(), speechBand.size()) << c.name;
        double snr = Snr(speechBand, got, 0, 0);
        EXPECT_GE(snr, c.minSnr) << c.name;
    }
}

TEST(AudioAcm, StereoCodecsKeepTheirChannels) {
    const RoundTrip cases[] = {
        {"IMA ADPCM stereo", Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2), 28},
        {"MS ADPCM stereo", Codec(WAVE_FORMAT_ADPCM, 22050, 2), 40},
        {"u-law stereo", Codec(WAVE_FORMAT_MULAW, 22050, 2), 35},
    };
    // The channels differ, so swapped or mixed channels would ruin the ratio even if each one were
    // coded well.
    Samples signal = Tones(22050, 11025, 2, {440}, 0.4);  // the right channel an octave up
    Bytes pcm = Pcm(22050, 2, 16);
    for (const RoundTrip& c : cases) {
        Samples got = ToSamples(RunStream(c.codec, pcm, RunStream(pcm, c.codec, ToBytes(signal), 3000), 1000));
        double snr = Snr(signal, got);
        EXPECT_GE(snr, c.minSnr) << c.name;
    }
    // Wide samples are exact.
    for (WORD bits : {24, 32}) {
        Bytes wide = Pcm(22050, 2, bits);
        // Going through 24 or 32 bits must not change a single sample. The chunk of 999 bytes
        // isn't a multiple of the frame size of 6 or 8 bytes, so frames are split between calls.
        Samples got = ToSamples(RunStream(wide, pcm, RunStream(pcm, wide, ToBytes(signal), 1000), 999));
        EXPECT_EQ(signal, got) << bits;
    }
}

TEST(AudioAcm, ResamplingKeepsFrequencyAndTime) {
    struct Case {
        DWORD from, to;
        WORD fromChannels, toChannels;
    };
    const Case cases[] = {{8000, 44100, 1, 1}, {8000, 16000, 1, 2}, {44100, 8000, 2, 1},
                          {11025, 8000, 1, 1}, {48000, 22050, 1, 1}, {8000, 32000, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // Integer division: 11025 Hz gives 5512 frames.
        const size_t frames = c.from / 2;  // half a second
        Samples in = Tones(c.from, frames, c.fromChannels, {1000}, 0.5);
        if (c.fromChannels == 2)
            for (size_t i = 0; i < frames; ++i) in[2 * i + 1] = in[2 * i];  // the same tone in both
        Samples got = ToSamples(RunStream(Pcm(c.from, c.fromChannels, 16), Pcm(c.to, c.toChannels, 16), ToBytes(in), 1500));
        // The expected length is rounded up. From 11025 to 8000 Hz, 5512 * 8000 / 11025 is about
        // 3999.6, so 4000 frames must come out.
        size_t outFrames = (frames * c.to + c.from - 1) / c.from;
        ASSERT_EQ(outFrames * c.toChannels, got.size());
        // The reference tone is computed at the target rate instead of derived from the input, so
        // errors in pitch, level or timing all show. One channel of the result is enough for it,
        // since stereo output is checked for equal channels below.
        Samples ideal = Tones(c.to, outFrames, 1, {1000}, 0.5), left(outFrames);
        for (size_t i = 0; i < outFrames; ++i) left[i] = got[i * c.toChannels];
        if (c.toChannels == 2) {
            for (size_t i = 0; i < outFrames; ++i) EXPECT_EQ(got[2 * i], got[2 * i + 1]);
        }
        // Away from the ends (where the input stops) the tone is where it should be.
        Samples middle(left.begin() + outFrames / 10, left.end() - outFrames / 10);
        Samples idealMiddle(ideal.begin() + outFrames / 10, ideal.end() - outFrames / 10);
        double snr = Snr(idealMiddle, middle);
        // The comparison is made at lag 0, so the threshold also demands that the resampler adds
        // no delay. A shift of one sample at 8 kHz would leave only about 2 dB for a 1 kHz tone.
        EXPECT_GE(snr, 75);
    }
}

TEST(AudioAcm, ChainsDecodeResampleAndEncode) {
    // u-law 8 kHz mono to IMA ADPCM 22.05 kHz stereo and back to PCM 8 kHz.
    Samples in = Tones(8000, 4000, 1, {600}, 0.5);
    Bytes mulaw = RunStream(Pcm(8000, 1, 16), Codec(WAVE_FORMAT_MULAW, 8000, 1), ToBytes(in), 1000);
    Bytes ima = RunStream(Codec(WAVE_FORMAT_MULAW, 8000, 1), Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2), mulaw, 1000);
    // The stereo IMA block at this rate is 1024 bytes long, and the last one is filled up instead
    // of being cut off.
    EXPECT_EQ(0u, ima.size() % 1024);
    Samples back = ToSamples(RunStream(Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2), Pcm(8000, 1, 16), ima, 1024));
    ASSERT_GE(back.size(), in.size());
    // Leaves out 400 samples at both ends, where the signal starts and stops. The end of the
    // decoded part is counted from the input's length, because the filled-up last block makes the
    // output longer.
    double snr = Snr(Samples(in.begin() + 400, in.end() - 400), Samples(back.begin() + 400, back.begin() + in.size() - 400));
    EXPECT_GE(snr, 30);
}

TEST(AudioAcm, MpegFileDecodes) {
    // One second of a 1 kHz tone at 8 kHz mono, 16 kbit/s, with an ID3v2 tag in front.
    Bytes file = Fixture("tone1k_8k_mono.mp3");
    // Stops here if the file was not found, since reading it would then have given no bytes.
    ASSERT_GT(file.size(), 1000u);
    Bytes mp3 = Mp3Format(8000, 1, 16);
    Samples whole = ToSamples(RunStream(mp3, Pcm(8000, 1, 16), file, file.size()));
    EXPECT_GE(whole.size(), 8000u);
    // Allows 2304 samples beyond the one second of tone, for the lead-in and padding that MPEG
    // encoding adds.
    EXPECT_LE(whole.size(), 8000u + 2 * 1152);
    double share = ToneShare(whole, 8000, 1000, 1152);
    EXPECT_GT(share, 0.9);

    // Small pieces, as a player reads, give the same samples.
    Samples pieces = ToSamples(RunStream(mp3, Pcm(8000, 1, 16), file, 100));
    EXPECT_EQ(whole, pieces);

    // Decoded and resampled in one stream.
    Samples wide = ToSamples(RunStream(mp3, Pcm(16000, 2, 16), file, 700));
    // Twice the rate and two channels make four times as many samples. The tolerance of 8 covers
    // rounding at the end.
    EXPECT_NEAR(double(wide.size()), 4.0 * whole.size(), 8.0);
    Samples left(wide.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) left[i] = wide[2 * i];
    // Skips 2304 samples at 16 kHz, the same stretch of time as the 1152 skipped at 8 kHz above.
    EXPECT_GT(ToneShare(left, 16000, 1000, 2304), 0.9);

    // Junk is skipped.
    Bytes junk(300, 0xFF);
    // A byte of 0xFF looks like the start of an MPEG frame header, so the decoder has to give up
    // these false starts, find the real frames and still produce exactly the samples of the plain
    // file.
    junk.insert(junk.end(), file.begin(), file.end());
    EXPECT_EQ(whole, ToSamples(RunStream(mp3, Pcm(8000, 1, 16), junk, 512)));
}

TEST(AudioAcm, GarbageDecodesWithoutHarm) {
    // The fixed seed makes the noise, and thus a failure, repeatable.
    std::mt19937 rng(5);
    Bytes noise(12000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    const Bytes sources[] = {Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1), Codec(WAVE_FORMAT_IMA_ADPCM, 22050, 2),
                             Codec(WAVE_FORMAT_ADPCM, 8000, 1),    Codec(WAVE_FORMAT_ADPCM, 44100, 2),
                             Codec(WAVE_FORMAT_GSM610, 8000, 1),   Codec(WAVE_FORMAT_MULAW, 8000, 2),
                             Mp3Format(8000, 1, 16),               Mp3Format(44100, 2, 128)};
    for (const Bytes& src : sources) {
        // With 7 bytes at a time, input for a block has to be gathered over many calls. With 997,
        // calls can carry several blocks or parts of them. RunStream's own checks on the used
        // lengths run in both cases.
        for (size_t chunk : {7, 997}) {
            Bytes out = RunStream(src, Pcm(8000, 1, 16), noise, chunk);
            EXPECT_EQ(0u, out.size() % 2);
        }
    }
}

TEST(AudioAcm, StandardLayoutsDecodeAsSpecified) {
    // Hand-made blocks and bytes with the samples the standard layouts give.
    Bytes ima = Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1);
    Bytes imaBlock(256, 0);
    // The header of zeros means sample 0 and the smallest step, 7. Nibble 7 adds 7 + 3 + 1 = 11
    // and raises the step to 16. Nibble 1 then adds 4 + 2 = 6, which gives 17.
    imaBlock[4] = 0x17;  // low nibble 7 first, then 1
    Bytes ms = Codec(WAVE_FORMAT_ADPCM, 8000, 1);
    Bytes msBlock(256, 0);
    const Bytes msHeader = {0, 16, 0, 100, 0, 50, 0, 0x1F};  // predictor 0, delta 16, sample 1, sample 2
    // The block yields sample 2 first, 50, then sample 1, 100. Predictor 0 repeats the last
    // sample, so the high nibble 1 gives 100 + 16 = 116. The step stays at its minimum of 16, and
    // the low nibble F, which is -1, gives 100.
    std::copy(msHeader.begin(), msHeader.end(), msBlock.begin());
    struct Case {
        const char* name;
        Bytes format, input;
        Samples first;
    };
    const Case cases[] = {
        {"IMA ADPCM", ima, imaBlock, {0, 11, 17}},
        {"MS ADPCM", ms, msBlock, {50, 100, 116, 100}},
        {"u-law", Codec(WAVE_FORMAT_MULAW, 8000, 1), {0xFF, 0x00, 0x80, 0x7F}, {0, -32124, 32124, 0}},
        {"A-law", Codec(WAVE_FORMAT_ALAW, 8000, 1), {0xD5, 0x55, 0xAA, 0x2A}, {8, -8, 32256, -32256}},
    };
    for (const Case& c : cases) {
        Samples got = ToSamples(RunStream(c.format, Pcm(8000, 1, 16), c.input, c.input.size()));
        ASSERT_GE(got.size(), c.first.size()) << c.name;
        // Only the hand-calculated beginning is compared, because an ADPCM block goes on with many
        // more samples.
        EXPECT_EQ(c.first, Samples(got.begin(), got.begin() + c.first.size())) << c.name;
    }
    // And the other way: the end points of the G.711 scales.
    Bytes extremes = ToBytes({0, -32768, 32767});
    // Values beyond a G.711 scale take its outermost code. 32767 becomes 0x80, which decodes to
    // 32124 as shown above.
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x80}), RunStream(Pcm(8000, 1, 16), Codec(WAVE_FORMAT_MULAW, 8000, 1), extremes, 6));
    // A-law has no code for zero, so silence becomes 0xD5, which decodes to 8.
    EXPECT_EQ((Bytes{0xD5, 0x2A, 0xAA}), RunStream(Pcm(8000, 1, 16), Codec(WAVE_FORMAT_ALAW, 8000, 1), extremes, 6));
}


// ---------------------------------------------------------------------------------------------
// Agreement with sox, the reference decoder and encoder of the test machine.

Bytes WavImage(const Bytes& format, const Bytes& data, DWORD frames) {
    // Builds a WAVE file in memory for sox to read. The fact chunk states the number of sample
    // frames, and each chunk of odd length is followed by a pad byte that its size field doesn't
    // count.
    Bytes out;
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    auto put32 = [&](DWORD v) { put(&v, 4); };
    DWORD fmtSize = static_cast<DWORD>(format.size());
    put("RIFF", 4);
    // Placeholder for the RIFF size, which is known only when the chunks have been written.
    put32(0);
    put("WAVE", 4);
    put("fmt ", 4);
    put32(fmtSize);
    put(format.data(), format.size());
    if (fmtSize & 1) out.push_back(0);
    put("fact", 4);
    put32(4);
    put32(frames);
    put("data", 4);
    put32(static_cast<DWORD>(data.size()));
    put(data.data(), data.size());
    if (data.size() & 1) out.push_back(0);
    // The RIFF size leaves out its own 8-byte header.
    DWORD riff = static_cast<DWORD>(out.size() - 8);
    std::memcpy(out.data() + 4, &riff, 4);
    return out;
}

// The fmt record and the data of a RIFF WAVE image.
bool ParseWav(const Bytes& file, Bytes* format, Bytes* data) {
    // The length is tested first, so that the two comparisons never read past the end of a short
    // file.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) || std::memcmp(file.data() + 8, "WAVE", 4)) return false;
    for (size_t at = 12; at + 8 <= file.size();) {
        DWORD size;
        std::memcpy(&size, file.data() + at + 4, 4);
        // A chunk that claims more than the file holds is cut at the end of the file.
        size_t body = at + 8, end = std::min(file.size(), body + size);
        if (!std::memcmp(file.data() + at, "fmt ", 4)) format->assign(file.begin() + body, file.begin() + end);
        if (!std::memcmp(file.data() + at, "data", 4)) data->assign(file.begin() + body, file.begin() + end);
        // Chunks start at even offsets. A fmt chunk of 50 bytes at offset 12 has its body at 20,
        // so the next chunk starts at 70, and an odd size would add one more byte. Unknown chunks
        // are stepped over in the same way.
        at = body + size + (size & 1);
    }
    return !format->empty() && !data->empty();
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& b) {
    // The temporary stream is closed at the end of this statement, so the bytes have been written
    // out before a following command opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Loud, busy signals: the predictions of a coder swing far into the negative range.
Samples Busy(DWORD rate, size_t frames, WORD channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-0.3, 0.3);
    Samples s = Tones(rate, frames, channels, {190, 1330, 2900}, 0.28);
    // The three tones reach up to 0.84 of full scale and the noise adds up to 0.3, so the sum can
    // pass 1 and has to be clamped before the cast.
    for (auto& v : s) v = static_cast<int16_t>(std::clamp(v + noise(rng) * 32767, -32768.0, 32767.0));
    return s;
}

TEST(AudioAcm, MsAdpcmAgreesWithSoxBitForBit) {
    ASSERT_EQ(0, std::system("sox --version > /dev/null 2>&1")) << "sox is part of the build's packages";
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::string dir = (std::filesystem::temp_directory_path() / ("vesmor_msadpcm_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    struct Case {
        DWORD rate;
        WORD channels;
    };
    const Case cases[] = {{8000, 1}, {22050, 2}, {44100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        Bytes pcm = Pcm(c.rate, c.channels, 16), ms = Codec(WAVE_FORMAT_ADPCM, c.rate, c.channels);
        // One second of signal. The rate doubles as the seed, so each case has its own repeatable
        // noise.
        Samples signal = Busy(c.rate, c.rate, c.channels, c.rate);

        // What this system writes, sox decodes as this system does.
        Bytes ours = RunStream(pcm, ms, ToBytes(signal), 4096);
        Samples oursDecoded = ToSamples(RunStream(ms, pcm, ours, 1000));
        // The samples per block are the first word after the 18 fixed bytes of the ADPCM record.
        const WORD spb = *reinterpret_cast<const WORD*>(ms.data() + 18);
        // Whole blocks times samples per block gives the frame count. At 8 kHz mono, 8000 samples
        // fill 16 blocks of 500.
        WriteAll(dir + "/ours.wav", WavImage(ms, ours, static_cast<DWORD>(ours.size() / Wfx(ms)->nBlockAlign * spb)));
        ASSERT_EQ(0, std::system(("sox " + dir + "/ours.wav -t raw -e signed -b 16 " + dir + "/ours.raw").c_str()));
        Samples soxDecoded = ToSamples(ReadAll(dir + "/ours.raw"));
        ASSERT_FALSE(soxDecoded.empty());
        // sox may return fewer samples than the blocks hold, so equality is required over its
        // output and not beyond.
        ASSERT_LE(soxDecoded.size(), oursDecoded.size());
        EXPECT_TRUE(std::equal(soxDecoded.begin(), soxDecoded.end(), oursDecoded.begin()));

        // What sox writes, this system decodes as sox does.
        WriteAll(dir + "/pcm.wav", WavImage(pcm, ToBytes(signal), c.rate));
        ASSERT_EQ(0, std::system(("sox " + dir + "/pcm.wav -e ms-adpcm " + dir + "/sox.wav").c_str()));
        ASSERT_EQ(0, std::system(("sox " + dir + "/sox.wav -t raw -e signed -b 16 " + dir + "/sox.raw").c_str()));
        Bytes soxFormat, soxData;
        ASSERT_TRUE(ParseWav(ReadAll(dir + "/sox.wav"), &soxFormat, &soxData));
        Samples reference = ToSamples(ReadAll(dir + "/sox.raw"));
        // Decodes with the format record that sox wrote, not with this system's own, so the block
        // size and coefficients come from the file.
        Samples decoded = ToSamples(RunStream(soxFormat, pcm, soxData, 999));
        ASSERT_GE(decoded.size(), reference.size());
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), decoded.begin()));
    }
    // An ASSERT that fails above returns before this line, so the files of that run stay in the
    // directory.
    std::filesystem::remove_all(dir);
}

TEST(AudioAcm, ResampledThereAndBackStaysClean) {
    const DWORD wideRates[] = {44100, 48000, 11025, 22050};
    Samples tone = Tones(8000, 8000, 1, {1000}, 0.5);
    for (DWORD rate : wideRates) {
        SCOPED_TRACE(rate);
        // Both lengths round up to whole frames, so the way there and back must return exactly the
        // 8000 samples that went in.
        Bytes wide = RunStream(Pcm(8000, 1, 16), Pcm(rate, 1, 16), ToBytes(tone), 1600);
        Samples back = ToSamples(RunStream(Pcm(rate, 1, 16), Pcm(8000, 1, 16), wide, 4410));
        ASSERT_EQ(tone.size(), back.size());
        // Away from the ends, where the input starts and stops.
        Samples want(tone.begin() + 800, tone.end() - 800), got(back.begin() + 800, back.end() - 800);
        EXPECT_GE(Snr(want, got), 60);
    }
}

TEST(AudioAcm, TelephonyConversionPairsBothWays) {
    // Every PCM shape a telephony user meets, to and from the line's format.
    Samples speech = Tones(8000, 4000, 1, {300, 1100, 2300}, 0.25);
    // The reference format on one side of each conversion below: 8 kHz, 16 bits, mono. The loops
    // pair it with 6 rates, 2 channel counts and 2 sample sizes, 24 shapes in total.
    const Bytes line = Pcm(8000, 1, 16);
    for (DWORD rate : {8000, 11025, 16000, 22050, 44100, 48000})
        for (WORD channels : {1, 2})
            for (WORD bits : {8, 16}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz " + std::to_string(bits) + " bit " + std::to_string(channels) + " ch");
                Bytes other = Pcm(rate, channels, bits);
                Bytes there = RunStream(line, other, ToBytes(speech), 1000);
                EXPECT_EQ(0u, there.size() % Wfx(other)->nBlockAlign);
                // The exact count can be fractional, which is why one frame of tolerance is given.
                // At 11025 Hz, 4000 samples correspond to 5512.5 frames.
                EXPECT_NEAR(double(there.size() / Wfx(other)->nBlockAlign), 4000.0 * rate / 8000, 1.0);
                Samples back = ToSamples(RunStream(other, line, there, 777));
                ASSERT_NEAR(double(back.size()), 4000.0, 1.0);
                // Both parts must cover samples 400 to 3599. The end is counted from the front of
                // the result because its length may differ from 4000 by one.
                Samples want(speech.begin() + 400, speech.end() - 400), got(back.begin() + 400, back.begin() + 3600);
                // Quantising to 8 bits adds noise of its own, so those shapes get a lower
                // threshold.
                EXPECT_GE(Snr(want, got), bits == 8 ? 30 : 55);
            }
    // The codecs, both ways (MP3 one way: it is decoded only).
    const RoundTrip codecs[] = {
        {"u-law", Codec(WAVE_FORMAT_MULAW, 8000, 1), 35},      {"A-law", Codec(WAVE_FORMAT_ALAW, 8000, 1), 35},
        {"IMA ADPCM", Codec(WAVE_FORMAT_IMA_ADPCM, 8000, 1), 16}, {"MS ADPCM", Codec(WAVE_FORMAT_ADPCM, 8000, 1), 16},
        {"GSM 6.10", Codec(WAVE_FORMAT_GSM610, 8000, 1), 10},  {"u-law 16 kHz", Codec(WAVE_FORMAT_MULAW, 16000, 1), 30},
    };
    for (const RoundTrip& c : codecs) {
        SCOPED_TRACE(c.name);
        HACMSTREAM has = nullptr;
        // Each direction is queried separately, because being able to decode a codec doesn't imply
        // being able to encode it. The casts only satisfy the writable parameter type, and a query
        // opens no stream that would need closing.
        ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&has, nullptr, Wfx(const_cast<Bytes&>(line)), Wfx(const_cast<Bytes&>(c.codec)), nullptr, 0, 0, ACM_STREAMOPENF_QUERY));
        ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&has, nullptr, Wfx(const_cast<Bytes&>(c.codec)), Wfx(const_cast<Bytes&>(line)), nullptr, 0, 0, ACM_STREAMOPENF_QUERY));
        Samples back = ToSamples(RunStream(c.codec, line, RunStream(line, c.codec, ToBytes(speech), 1234), 555));
        ASSERT_GE(back.size(), speech.size());
        EXPECT_GE(Snr(speech, back, 0, 0), c.minSnr);
    }
    Bytes mp3 = Mp3Format(8000, 1, 16);
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamOpen(nullptr, nullptr, Wfx(mp3), Wfx(const_cast<Bytes&>(line)), nullptr, 0, 0, ACM_STREAMOPENF_QUERY));
}

TEST(AudioAcm, StreamsOutliveTheStaticDestructorsAtExit) {
    // A thread still opening and closing streams while the process exits (as a wave device's pacing
    // thread does): the exit is clean, whatever the moment.
    for (int round = 0; round < 6; ++round) {
        // Process exit can be tested only in a process of its own. Each round forks a new one,
        // since a given moment of exit may happen to miss the overlap with the thread.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The detached thread refers to this local variable. That holds because std::exit
            // doesn't unwind the stack, so the variable is never destroyed while the thread runs.
            std::atomic<bool> running{false};
            std::thread([&running] {
                Bytes pcm = Pcm(8000, 1, 16), fast = Pcm(16000, 1, 16);
                for (;;) {
                    HACMSTREAM has = nullptr;
                    if (acmStreamOpen(&has, nullptr, Wfx(pcm), Wfx(fast), nullptr, 0, 0, 0) == MMSYSERR_NOERROR)
                        acmStreamClose(has, 0);
                    // Set only after the first open and close, so the main thread doesn't begin to
                    // exit before streams have really been used.
                    running = true;
                }
            }).detach();
            while (!running.load()) std::this_thread::yield();
            // std::exit runs the static destructors while the thread goes on opening streams,
            // which is the overlap under test. It also keeps the child from returning into the
            // test runner.
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // A child killed by a signal fails WIFEXITED, so a crash during exit is caught as well as
        // a nonzero exit code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
}

}  // namespace
