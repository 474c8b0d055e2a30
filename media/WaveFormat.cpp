/*
 * Holds audio format records as raw WAVEFORMATEX bytes and moves them between a standard table,
 * hexadecimal text, wave files, the ACM and the wave devices. InitStandardFormats has to run
 * before slots 14-16 of the table yield a record; the device queries skip empty slots and
 * set_FormatIndex then leaves its buffer as it was. CWaveFormat keeps one byte buffer as the truth
 * and derives three texts from it. Its setters change the bytes and mark the texts stale, and the
 * text getters recompute them on demand through Refresh.
 */
#include "media/WaveFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/audio/mmio.h"
#include "platform/audio/wave.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_text.h"

// ---------------------------------------------------------------------------------------------
// The ACM's largest format.

DWORD AcmMaxFormatSize() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so the sizes the callers see agree for the life of the process.
    static const DWORD size = [] {
        DWORD metric = 0;
        // A failed query and a metric below 50 both end at 50, so the result is at least 50 + 18 =
        // 68 bytes.
        if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &metric) != MMSYSERR_NOERROR || metric < 50) metric = 50;
        return metric + static_cast<DWORD>(sizeof(WAVEFORMATEX));
    }();
    return size;
}

// ---------------------------------------------------------------------------------------------
// The standard table.

namespace {

// Fields run tag, channels, samples per second, average bytes per second, block align, bits,
// cbSize. The byte rate follows from the others: 4-bit mono at 6000 Hz gives 6000 * 4 / 8 = 3000.
// A cbSize of 0 makes RecordBytes stop after the base record.
constexpr WAVEFORMATEX kConstantFormats[14] = {
    {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0},
    {WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0},
    {WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, 0},
    {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0},
    {WAVE_FORMAT_PCM, 1, 11025, 22050, 2, 16, 0},
    {WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0},
    {WAVE_FORMAT_DIALOGIC_OKI_ADPCM, 1, 6000, 3000, 1, 4, 0},
    {WAVE_FORMAT_DIALOGIC_OKI_ADPCM, 1, 8000, 4000, 1, 4, 0},
    {WAVE_FORMAT_MULAW, 1, 6000, 6000, 1, 8, 0},
    {WAVE_FORMAT_MULAW, 1, 8000, 8000, 1, 8, 0},
    {WAVE_FORMAT_MULAW, 1, 11025, 11025, 1, 8, 0},
    {WAVE_FORMAT_ALAW, 1, 6000, 6000, 1, 8, 0},
    {WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8, 0},
    {WAVE_FORMAT_ALAW, 1, 11025, 11025, 1, 8, 0},
};

// Storage of the built slots 14-16: allocated the first time, never given back while the process
// runs, so that a record read from a slot stays valid after the slot was emptied.
std::mutex g_builtLock;
ADPCMWAVEFORMAT* g_adpcm8 = nullptr;
ADPCMWAVEFORMAT* g_adpcm11 = nullptr;
TRUESPEECHWAVEFORMAT* g_trueSpeech = nullptr;

// Allocates on first use and returns the same storage afterwards. The caller must hold
// g_builtLock, since the check and the assignment are separate steps. On failure storage stays
// null, so the next InitStandardFormats tries again.
template <typename T>
T* BuiltRecord(T*& storage) {
    if (!storage) storage = new (std::nothrow) T();
    if (!storage) {
        MessageBoxA(nullptr, "Unable to alloc the memory (Ref:101).", "Vesmor Control", MB_OK | MB_ICONSTOP);
    }
    return storage;
}

}  // namespace

// The initial values already point slots 0-13 at their records, so those slots can be read before
// InitStandardFormats has run.
std::atomic<const WAVEFORMATEX*> StandardFormatTable[WAVEFORMAT_INDEX_COUNT] = {
    &kConstantFormats[0], &kConstantFormats[1], &kConstantFormats[2],  &kConstantFormats[3],
    &kConstantFormats[4], &kConstantFormats[5], &kConstantFormats[6],  &kConstantFormats[7],
    &kConstantFormats[8], &kConstantFormats[9], &kConstantFormats[10], &kConstantFormats[11],
    &kConstantFormats[12], &kConstantFormats[13], nullptr,             nullptr,
    nullptr,
};

const WAVEFORMATEX* GetStandardFormat(LONG index) {
    if (index < 0 || index >= WAVEFORMAT_INDEX_COUNT) return nullptr;
    return StandardFormatTable[index].load();
}

// Average bytes per second are block align * rate / samples per block, rounded down: index 2
// (11025 Hz mono) gives 256 * 11025 / 500 = 5644. Stereo doubles the block align while the samples
// per block stay the same, because that count is per channel.
bool MakeMsAdpcmFormat(int index, ADPCMWAVEFORMAT* format) {
    static const DWORD kRates[4] = {8000, 11025, 22050, 44100};
    static const WORD kAlign[4] = {256, 256, 512, 1024};
    static const WORD kSamplesPerBlock[4] = {500, 500, 1012, 2036};
    // Indexed by the full index, mono and stereo alternating, unlike the three rate tables above,
    // which take index >> 1. Index 5 is 22050 Hz stereo: 1024 * 22050 / 1012 gives 22311.
    static const DWORD kAvgBytes[8] = {4096, 8192, 5644, 11289, 11155, 22311, 22179, 44359};
    static const ADPCMCOEFSET kCoefs[MSADPCM_NUM_COEF] = {{256, 0},  {512, -256}, {0, 0},    {192, 64},
                                                          {240, 0}, {460, -208}, {392, -232}};
    if (!format || index < 0 || index > 7) return false;
    const bool stereo = (index & 1) != 0;
    const int rate = index >> 1;
    std::memset(format, 0, sizeof(*format));
    format->wfx.wFormatTag = WAVE_FORMAT_ADPCM;
    format->wfx.nChannels = stereo ? 2 : 1;
    format->wfx.nSamplesPerSec = kRates[rate];
    format->wfx.nAvgBytesPerSec = kAvgBytes[index];
    format->wfx.nBlockAlign = static_cast<WORD>(kAlign[rate] * (stereo ? 2 : 1));
    format->wfx.wBitsPerSample = 4;
    // cbSize counts what follows the base record. RecordBytes relies on it, so a smaller value
    // would drop coefficients from copies and from the FormatID text.
    format->wfx.cbSize = sizeof(ADPCMWAVEFORMAT) - sizeof(WAVEFORMATEX);
    format->wSamplesPerBlock = kSamplesPerBlock[rate];
    format->wNumCoef = MSADPCM_NUM_COEF;
    for (int i = 0; i < MSADPCM_NUM_COEF; ++i) format->aCoef[i] = kCoefs[i];
    return true;
}

void MakeTrueSpeechFormat(TRUESPEECHWAVEFORMAT* format) {
    if (!format) return;
    std::memset(format, 0, sizeof(*format));
    format->wfx.wFormatTag = WAVE_FORMAT_DSPGROUP_TRUESPEECH;
    format->wfx.nChannels = 1;
    format->wfx.nSamplesPerSec = 8000;
    // 32 bytes per 240 samples at 8000 Hz is 1066.67 bytes per second, rounded up here.
    format->wfx.nAvgBytesPerSec = 1067;
    format->wfx.nBlockAlign = 32;
    format->wfx.wBitsPerSample = 1;
    format->wfx.cbSize = sizeof(TRUESPEECHWAVEFORMAT) - sizeof(WAVEFORMATEX);
    format->wRevision = 1;
    format->nSamplesPerBlock = 240;
}

void InitStandardFormats() {
    for (int i = 0; i < 14; ++i) StandardFormatTable[i].store(&kConstantFormats[i]);
    // Serialises building and emptying of slots 14-16, so two callers cannot both find a slot
    // empty and allocate its storage twice. Readers use the atomic slots without this lock.
    std::lock_guard<std::mutex> guard(g_builtLock);
    if (!StandardFormatTable[ADPCM_8KHZ_MONO].load()) {
        if (ADPCMWAVEFORMAT* record = BuiltRecord(g_adpcm8)) {
            MakeMsAdpcmFormat(0, record);
            // Stored last, so the slot goes from null straight to a filled record.
            StandardFormatTable[ADPCM_8KHZ_MONO].store(&record->wfx);
        }
    }
    if (!StandardFormatTable[ADPCM_11KHZ_MONO].load()) {
        if (ADPCMWAVEFORMAT* record = BuiltRecord(g_adpcm11)) {
            // Index 2 is rate entry 1 with the stereo bit clear, thus 11025 Hz mono.
            MakeMsAdpcmFormat(2, record);
            StandardFormatTable[ADPCM_11KHZ_MONO].store(&record->wfx);
        }
    }
    if (!StandardFormatTable[TRUESPEECH_8KHZ1BITMONO].load()) {
        if (TRUESPEECHWAVEFORMAT* record = BuiltRecord(g_trueSpeech)) {
            MakeTrueSpeechFormat(record);
            StandardFormatTable[TRUESPEECH_8KHZ1BITMONO].store(&record->wfx);
        }
    }
}

// Clears the pointers but deletes nothing; a later InitStandardFormats finds the slots null,
// refills the kept storage and publishes it again.
void FreeStandardFormats() {
    std::lock_guard<std::mutex> guard(g_builtLock);
    StandardFormatTable[ADPCM_8KHZ_MONO].store(nullptr);
    StandardFormatTable[ADPCM_11KHZ_MONO].store(nullptr);
    StandardFormatTable[TRUESPEECH_8KHZ1BITMONO].store(nullptr);
}

// Order is priority, and the row position is what the queries return: MULAW_8KHz_8BITS_MONO gives
// 5, although its table index is 9. Reordering rows therefore changes both the format chosen and
// the number reported. The two 22 kHz PCM slots have no row.
const WAVEFORMAT_PREFERENCE FormatPreferenceList[FORMAT_PREFERENCE_COUNT] = {
    {PCM_8KHz_16BITS_MONO, "PCM_8KHz_16BITS_MONO"},
    {PCM_8KHz_8BITS_MONO, "PCM_8KHz_8BITS_MONO"},
    {PCM_11KHz_16BITS_MONO, "PCM_11KHz_16BITS_MONO"},
    {PCM_11KHz_8BITS_MONO, "PCM_11KHz_8BITS_MONO"},
    {MULAW_8KHz_8BITS_MONO, "MULAW_8KHz_8BITS_MONO"},
    {MULAW_6KHz_8BITS_MONO, "MULAW_6KHz_8BITS_MONO"},
    {MULAW_11KHz_8BITS_MONO, "MULAW_11KHz_8BITS_MONO"},
    {ALAW_8KHz_8BITS_MONO, "ALAW_8KHz_8BITS_MONO"},
    {ALAW_6KHz_8BITS_MONO, "ALAW_6KHz_8BITS_MONO"},
    {ALAW_11KHz_8BITS_MONO, "ALAW_11KHz_8BITS_MONO"},
    {DIALOGIC_OKI_ADPCM_8KHz_4BITS_MONO, "DIALOGIC_OKI_ADPCM_8KHz_4BITS_MONO"},
    {DIALOGIC_OKI_ADPCM_6KHz_4BITS_MONO, "DIALOGIC_OKI_ADPCM_6KHz_4BITS_MONO"},
    {ADPCM_8KHZ_MONO, "ADPCM_8KHZ_MONO"},
    {ADPCM_11KHZ_MONO, "ADPCM_11KHZ_MONO"},
    {TRUESPEECH_8KHZ1BITMONO, "TRUESPEECH_8KHZ1BITMONO"},
};

// ---------------------------------------------------------------------------------------------
// Device queries.

namespace {

// WAVE_FORMAT_QUERY makes the open a mere question, which is why the callers can pass a null
// handle pointer and have nothing to close. WAVE_MAPPED lets the wave mapper bring in an ACM
// conversion for a non-PCM tag that the device itself does not play or record.
DWORD QueryFlags(const WAVEFORMATEX* format) {
    return WAVE_FORMAT_QUERY | (format->wFormatTag != WAVE_FORMAT_PCM ? WAVE_MAPPED : 0);
}

bool OutTakes(UINT deviceId, const WAVEFORMATEX* format) {
    return waveOutOpen(nullptr, deviceId, format, 0, 0, QueryFlags(format)) == MMSYSERR_NOERROR;
}

bool InTakes(UINT deviceId, const WAVEFORMATEX* format) {
    return waveInOpen(nullptr, deviceId, format, 0, 0, QueryFlags(format)) == MMSYSERR_NOERROR;
}

// The shared search behind both public queries; takes supplies the direction. A null format goes
// straight to the list. The caller's row pointer is written only when a list row is taken, so
// after 0 or -1 it still holds whatever it held before.
int QueryWithFallback(UINT deviceId, const WAVEFORMATEX* format, const WAVEFORMAT_PREFERENCE** row,
                      bool (*takes)(UINT, const WAVEFORMATEX*)) {
    if (format && takes(deviceId, format)) return 0;
    for (int i = 0; i < FORMAT_PREFERENCE_COUNT; ++i) {
        const WAVEFORMATEX* candidate = GetStandardFormat(FormatPreferenceList[i].index);
        // Slots 14-16 may be empty. Skipping one does not shift the numbering, since the result
        // comes from i.
        if (!candidate) continue;
        if (takes(deviceId, candidate)) {
            if (row) *row = &FormatPreferenceList[i];
            // Offset by one so that the first row, 1, stays distinct from 0, which means the
            // requested format itself was taken.
            return i + 1;
        }
    }
    return -1;
}

}  // namespace

int QueryWaveOutFormat(UINT deviceId, const WAVEFORMATEX* format, const WAVEFORMAT_PREFERENCE** row) {
    return QueryWithFallback(deviceId, format, row, &OutTakes);
}

int QueryWaveInFormat(UINT deviceId, const WAVEFORMATEX* format, const WAVEFORMAT_PREFERENCE** row) {
    return QueryWithFallback(deviceId, format, row, &InTakes);
}

// ---------------------------------------------------------------------------------------------
// Texts.

namespace {

// Returns 0-15, or -1 for anything that is not a hexadecimal digit; HexToBytes stops a pair at -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The record's bytes, bounded by the buffer that holds it.
size_t RecordBytes(const WAVEFORMATEX* format, size_t capacity) {
    // cbSize is the last field of the base record, so with a smaller capacity it cannot be read
    // without leaving the buffer.
    if (capacity < sizeof(WAVEFORMATEX)) return capacity;
    // A record with cbSize 32 in a 68-byte buffer gives 18 + 32 = 50. A cbSize of 60000 gives 68,
    // so a wrong size field cannot carry a copy past the buffer.
    return std::min(capacity, sizeof(WAVEFORMATEX) + static_cast<size_t>(format->cbSize));
}

}  // namespace

size_t HexToBytes(const char* text, BYTE* destination, size_t capacity) {
    if (!text || !destination) return 0;
    // Integer division drops a last unpaired character: "01000" yields two bytes.
    const size_t pairs = std::strlen(text) / 2;
    size_t stored = 0;
    for (size_t i = 0; i < pairs && stored < capacity; ++i) {
        int value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const int digit = HexDigit(text[2 * i + k]);
            // Ends this pair only. "1G" stores 1, "G1" stores 0, and decoding goes on with the
            // next pair, so bad characters do not shift the bytes after them.
            if (digit < 0) break;
            value = value * 16 + digit;
        }
        destination[stored++] = static_cast<BYTE>(value);
    }
    return stored;
}

// Bytes appear in memory order, so multi-byte fields read low byte first. PCM 8000 Hz 16-bit mono
// gives "01000100401F0000803E0000020010000000", where 401F0000 is 8000. HexToBytes reverses the
// conversion. With the default capacity the length rests on cbSize alone, so the record must
// really be that long.
std::string FormatToHexText(const WAVEFORMATEX* format, size_t capacity) {
    std::string text;
    if (!format) return text;
    const size_t count = RecordBytes(format, capacity);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(format);
    text.reserve(count * 2);
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof(pair), "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string GetAcmFormatDetail(const WAVEFORMATEX* format) {
    if (!format) return std::string();
    ACMFORMATDETAILSA details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    details.dwFormatTag = format->wFormatTag;
    // The ACM structure takes a non-const pointer; the cast is there to satisfy that type.
    details.pwfx = const_cast<LPWAVEFORMATEX>(format);
    details.cbwfx = sizeof(WAVEFORMATEX);
    if (acmFormatDetailsA(nullptr, &details, ACM_FORMATDETAILSF_FORMAT) != MMSYSERR_NOERROR) return std::string();
    // Guarantees a terminator before the array is turned into a std::string, whatever the driver
    // wrote.
    details.szFormat[sizeof(details.szFormat) - 1] = '\0';
    return details.szFormat;
}

// Looks up the tag alone, so a record with odd rates or sizes can have a name here while
// GetAcmFormatDetail returns the empty text.
std::string GetAcmFormatTagName(const WAVEFORMATEX* format) {
    if (!format) return std::string();
    ACMFORMATTAGDETAILSA details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    details.dwFormatTag = format->wFormatTag;
    if (acmFormatTagDetailsA(nullptr, &details, ACM_FORMATTAGDETAILSF_FORMATTAG) != MMSYSERR_NOERROR)
        return std::string();
    details.szFormatTag[sizeof(details.szFormatTag) - 1] = '\0';
    return details.szFormatTag;
}

// Meant for two calls: the first with a null buffer to learn the size, the second with a buffer of
// that size. The buffer serves both as the filter template and as the place where the ACM puts the
// formats it finds, so its earlier content is lost.
MMRESULT EnumPcmFormats(BYTE* buffer, DWORD* size, ACMFORMATENUMCBA callback, DWORD_PTR instance,
                        DWORD sampleRate) {
    if (!size) return MMSYSERR_INVALPARAM;
    if (!buffer) {
        *size = AcmMaxFormatSize();
        return MMSYSERR_NOERROR;
    }
    if (*size < sizeof(WAVEFORMATEX) || !callback) return MMSYSERR_INVALPARAM;
    WAVEFORMATEX* templ = reinterpret_cast<WAVEFORMATEX*>(buffer);
    std::memset(buffer, 0, *size);
    templ->wFormatTag = WAVE_FORMAT_PCM;
    templ->nChannels = 1;
    templ->nSamplesPerSec = sampleRate;
    // Announces the room behind the base record: a 68-byte buffer gives 50. The cap keeps the
    // value within a WORD.
    templ->cbSize = static_cast<WORD>(std::min<DWORD>(*size - sizeof(WAVEFORMATEX), 0xFFFF));
    ACMFORMATDETAILSA details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    details.dwFormatTag = WAVE_FORMAT_PCM;
    details.pwfx = templ;
    details.cbwfx = *size;
    // The flags make nChannels and nSamplesPerSec of the template the filter, which is why both
    // are set above.
    return acmFormatEnumA(nullptr, &details, callback, instance,
                          ACM_FORMATENUMF_NCHANNELS | ACM_FORMATENUMF_NSAMPLESPERSEC);
}

// ---------------------------------------------------------------------------------------------
// The format chunk of a file.

std::unique_ptr<BYTE[]> ReadWaveFileFormat(const char* path, DWORD* size) {
    // A plain WAVEFORMAT ends before wBitsPerSample, so a chunk this short is accepted without
    // bits or cbSize.
    constexpr DWORD kMinChunk = sizeof(WAVEFORMAT);
    // 18 + 65535 + 1 = 65554: the base record, the largest cbSize, and one spare byte. The limit
    // also bounds the allocation below, whose size comes from the file.
    constexpr DWORD kMaxChunk = sizeof(WAVEFORMATEX) + 0xFFFF + 1;
    // Cleared first, so each failing path leaves a size of 0 next to the null result.
    if (size) *size = 0;
    if (!path || !*path) return nullptr;
    MMIOINFO info;
    std::memset(&info, 0, sizeof(info));
    HMMIO file = mmioOpenA(const_cast<LPSTR>(path), &info, MMIO_READ | MMIO_ALLOCBUF | MMIO_DENYNONE);
    if (!file) return nullptr;
    std::unique_ptr<BYTE[]> chunkBytes;
    MMCKINFO riff;
    std::memset(&riff, 0, sizeof(riff));
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO chunk;
    std::memset(&chunk, 0, sizeof(chunk));
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    // The order matters: the first descend finds the RIFF chunk of type WAVE and fills riff, which
    // then bounds the search for the 'fmt ' chunk. After the second one the file position is at
    // the chunk's data, ready for mmioRead.
    if (mmioDescend(file, &riff, nullptr, MMIO_FINDRIFF) == MMSYSERR_NOERROR &&
        mmioDescend(file, &chunk, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR && chunk.cksize >= kMinChunk &&
        chunk.cksize <= kMaxChunk) {
        std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[chunk.cksize]);
        if (bytes && mmioRead(file, reinterpret_cast<HPSTR>(bytes.get()), static_cast<LONG>(chunk.cksize)) ==
                         static_cast<LONG>(chunk.cksize)) {
            bool consistent = true;
            if (chunk.cksize >= sizeof(WAVEFORMATEX)) {
                // cbSize is stored low byte first at offsets 16 and 17; chunks of 14 to 17 bytes
                // do not hold it whole and skip the check. A 50-byte chunk passes with cbSize 32
                // (18 + 32 = 50) and is refused with 33.
                const WORD cbSize = static_cast<WORD>(bytes[16] | (bytes[17] << 8));
                consistent = sizeof(WAVEFORMATEX) + cbSize <= chunk.cksize;
            }
            if (consistent) {
                // Ownership passes to the result only after the read and the check succeeded;
                // otherwise bytes frees itself and the result stays null.
                chunkBytes = std::move(bytes);
                if (size) *size = chunk.cksize;
            }
        }
    }
    // Failures after the open fall through to here instead of returning early, so the handle is
    // closed on those paths too.
    mmioClose(file, 0);
    return chunkBytes;
}

// ---------------------------------------------------------------------------------------------
// CWaveFormat.

namespace {

constexpr WAVEFORMATEX kDefaultFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};

// Byte offsets of the WAVEFORMATEX fields, used by the accessors generated below. They have to
// match that layout, as nothing checks them against the structure.
constexpr size_t kOffsetTag = 0;
constexpr size_t kOffsetChannels = 2;
constexpr size_t kOffsetRate = 4;
constexpr size_t kOffsetAvgBytes = 8;
constexpr size_t kOffsetAlign = 12;
constexpr size_t kOffsetBits = 14;

// The result belongs to the caller, who releases it with SysFreeString.
BSTR NewBstr(const std::string& text) {
    std::u16string wide = Utf8ToUtf16(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Takes the length from the BSTR itself rather than from a terminator, so embedded zero characters
// are kept. A null BSTR counts as the empty text.
std::string BstrText(BSTR text) {
    if (!text) return std::string();
    return Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
}

// The integer kinds a format index may come as.
bool VariantToUInt(const VARIANT& value, LONG* out) {
    switch (value.vt) {
    case VT_I2: *out = value.iVal; return true;
    case VT_I4: *out = value.lVal; return true;
    case VT_I1: *out = value.cVal; return true;
    case VT_UI1: *out = value.bVal; return true;
    case VT_UI2: *out = value.uiVal; return true;
    // Values above 0x7FFFFFFF turn negative: 0xFFFFFFFF becomes -1, which GetStandardFormat
    // rejects like other indexes out of range.
    case VT_UI4: *out = static_cast<LONG>(value.ulVal); return true;
    case VT_INT: *out = value.intVal; return true;
    case VT_UINT: *out = static_cast<LONG>(value.uintVal); return true;
    default: return false;
    }
}

}  // namespace

// The trailing () zeroes the buffer, so tag and cbSize start at 0. m_dirty starts false, yet the
// text getters still compute, because they treat an empty text as stale too.
CWaveFormat::CWaveFormat() : m_bufferSize(AcmMaxFormatSize()), m_buffer(new BYTE[AcmMaxFormatSize()]()) {}

// Leaves m_dirty alone; callers set it once they have changed the bytes.
void CWaveFormat::ClearTexts() {
    m_formatID.clear();
    m_codeName.clear();
    m_formatDetail.clear();
}

// Computes the three texts together, so they describe the same bytes. Without force it does
// nothing on a new object, whose flag is still false.
void CWaveFormat::Refresh(bool force) {
    if (!force && !m_dirty) return;
    m_formatID = FormatToHexText(GetFormat(), m_bufferSize);
    m_codeName = GetAcmFormatTagName(GetFormat());
    m_formatDetail = GetAcmFormatDetail(GetFormat());
    m_dirty = false;
}

std::string CWaveFormat::GetFormatID() {
    if (m_dirty || m_formatID.empty()) Refresh(true);
    return m_formatID;
}

const std::string& CWaveFormat::GetFormatDetailText() {
    // An empty text can also be the ACM's answer for an unknown format, in which case each call
    // asks the ACM again. The returned reference is to the member, so the next Refresh changes its
    // content.
    if (m_dirty || m_formatDetail.empty()) Refresh(true);
    return m_formatDetail;
}

const std::string& CWaveFormat::GetCodeNameText() {
    if (m_dirty || m_codeName.empty()) Refresh(true);
    return m_codeName;
}

void CWaveFormat::SetFormatBytes(const void* bytes, size_t size) {
    // Longer input is cut at the buffer size. Shorter input replaces just its own length, and the
    // bytes behind it keep their earlier values.
    if (bytes && size) std::memcpy(m_buffer.get(), bytes, std::min<size_t>(size, m_bufferSize));
    m_dirty = true;
}

void CWaveFormat::SetField16(size_t offset, LONG value) {
    // Keeps the low 16 bits: 65537 is stored as 1, and -1 as 65535, which GetField16 then returns
    // as 65535.
    const WORD v = static_cast<WORD>(value & 0xFFFF);
    std::memcpy(m_buffer.get() + offset, &v, sizeof(v));
    m_dirty = true;
}

void CWaveFormat::SetField32(size_t offset, LONG value) {
    const DWORD v = static_cast<DWORD>(value);
    std::memcpy(m_buffer.get() + offset, &v, sizeof(v));
    m_dirty = true;
}

LONG CWaveFormat::GetField16(size_t offset) const {
    WORD v;
    std::memcpy(&v, m_buffer.get() + offset, sizeof(v));
    return v;
}

LONG CWaveFormat::GetField32(size_t offset) const {
    DWORD v;
    std::memcpy(&v, m_buffer.get() + offset, sizeof(v));
    // Values above 0x7FFFFFFF come back negative; setting such a value through SetField32 restores
    // the same bits.
    return static_cast<LONG>(v);
}

HRESULT CWaveFormat::ResetDefault() {
    // Overwrites the base record alone. Its cbSize of 0 makes RecordBytes leave out any extra
    // bytes of the former format still lying behind it.
    std::memcpy(m_buffer.get(), &kDefaultFormat, sizeof(kDefaultFormat));
    ClearTexts();
    m_dirty = true;
    return S_OK;
}

HRESULT CWaveFormat::get_FormatID(VARIANT* value) {
    if (!value) return E_INVALIDARG;
    // Initialises without releasing, so a caller reusing a VARIANT has to clear its old content
    // first.
    VariantInit(value);
    value->vt = VT_BSTR;
    value->bstrVal = NewBstr(GetFormatID());
    return S_OK;
}

// An integer selects a standard format, a string is decoded as FormatID text. Other types, a
// string of odd length and one too long for the buffer leave the bytes unchanged, and the result
// is S_OK all the same.
HRESULT CWaveFormat::set_FormatID(VARIANT value) {
    ClearTexts();
    LONG index = 0;
    if (VariantToUInt(value, &index)) return set_FormatIndex(index);
    if (value.vt == VT_BSTR) {
        const std::string text = BstrText(value.bstrVal);
        // Two characters per byte: a 68-byte buffer takes up to 136 characters.
        if (text.size() % 2 == 0 && text.size() <= 2 * static_cast<size_t>(m_bufferSize))
            HexToBytes(text.c_str(), m_buffer.get(), m_bufferSize);
    }
    m_dirty = true;
    return S_OK;
}

// Bits is pasted into the helper names, so it must be 16 or 32 and match the width of the field at
// Offset. The setters do not check the value or adjust related fields: changing the rate leaves
// the average bytes per second as they were.
#define VESMOR_WAVEFORMAT_FIELD(Name, Bits, Offset)           \
    HRESULT CWaveFormat::get_##Name(LONG* value) {            \
        if (!value) return E_INVALIDARG;                      \
        *value = GetField##Bits(Offset);                      \
        return S_OK;                                          \
    }                                                         \
    HRESULT CWaveFormat::set_##Name(LONG value) {             \
        SetField##Bits(Offset, value);                        \
        return S_OK;                                          \
    }

// Each line defines a getter and a setter; an accessor declared in the class without its line here
// would fail at link time.
VESMOR_WAVEFORMAT_FIELD(FormatTag, 16, kOffsetTag)
VESMOR_WAVEFORMAT_FIELD(Channels, 16, kOffsetChannels)
VESMOR_WAVEFORMAT_FIELD(SamplesPerSec, 32, kOffsetRate)
VESMOR_WAVEFORMAT_FIELD(AvgBytesPerSec, 32, kOffsetAvgBytes)
VESMOR_WAVEFORMAT_FIELD(BlockAlign, 16, kOffsetAlign)
VESMOR_WAVEFORMAT_FIELD(BitsPerSample, 16, kOffsetBits)

#undef VESMOR_WAVEFORMAT_FIELD

HRESULT CWaveFormat::get_FormatDetail(BSTR* text) {
    if (!text) return E_INVALIDARG;
    *text = NewBstr(GetFormatDetailText());
    return S_OK;
}

HRESULT CWaveFormat::get_CodeName(BSTR* text) {
    if (!text) return E_INVALIDARG;
    *text = NewBstr(GetCodeNameText());
    return S_OK;
}

// An index out of range or an empty slot keeps the current bytes and still returns S_OK. Otherwise
// the copy covers the record's own 18 + cbSize bytes, at most the buffer size.
HRESULT CWaveFormat::set_FormatIndex(LONG index) {
    if (const WAVEFORMATEX* record = GetStandardFormat(index))
        std::memcpy(m_buffer.get(), record, RecordBytes(record, m_bufferSize));
    m_dirty = true;
    return S_OK;
}

HRESULT CWaveFormat::ShowSelectionDialog(BSTR title, LONG* result) {
    if (!result) return E_INVALIDARG;
    *result = 0;
    // Without an owner window no dialog appears and the result stays 0, the same value as after a
    // successful choice.
    if (!m_ownerWindow) return S_OK;
    const std::string caption = BstrText(title);
    // The dialog works on a copy, so a cancelled or failed choice leaves the current format
    // intact. Copying the whole buffer also brings the extra bytes behind the base record.
    std::unique_ptr<BYTE[]> chosen(new BYTE[m_bufferSize]);
    std::memcpy(chosen.get(), m_buffer.get(), m_bufferSize);
    ACMFORMATCHOOSEA choose;
    std::memset(&choose, 0, sizeof(choose));
    choose.cbStruct = sizeof(choose);
    // Opens the dialog with the format in chosen preselected, which is why the current bytes are
    // copied there first.
    choose.fdwStyle = ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT;
    choose.hwndOwner = m_ownerWindow;
    choose.pwfx = reinterpret_cast<LPWAVEFORMATEX>(chosen.get());
    choose.cbwfx = m_bufferSize;
    choose.pszTitle = caption.c_str();
    // Limits the list to formats that can be used for recording.
    choose.fdwEnum = ACM_FORMATENUMF_INPUT;
    if (acmFormatChooseA(&choose) != MMSYSERR_NOERROR) {
        *result = -1;
        return S_OK;
    }
    std::memcpy(m_buffer.get(), chosen.get(), m_bufferSize);
    // The memcpy above does not set m_dirty, so the texts must be recomputed by force.
    Refresh(true);
    return S_OK;
}

HRESULT CWaveFormat::get_IsVaild(LONG* valid) {
    if (!valid) return E_INVALIDARG;
    *valid = GetFormatDetailText().empty() ? 0 : 1;
    return S_OK;
}

HRESULT CreateWaveFormatOfFile(const char* path, CWaveFormat** format) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> chunk = ReadWaveFileFormat(path, &size);
    if (!chunk) return E_INVALIDARG;
    CWaveFormat* object = new (std::nothrow) CWaveFormat();
    if (!object) return S_OK;
    object->AddRef();
    // The new object's buffer is zeroed, so after a 16-byte chunk, which has no cbSize, that field
    // reads 0 and the record counts as 18 bytes.
    object->SetFormatBytes(chunk.get(), size);
    object->Refresh(true);
    if (format)
        *format = object;
    else if (object->Release() == 0)
        object->Destroy();
    return S_OK;
}
