// Wave formats of the media engine: the public wave-format object, the FormatID text of a format,
// the process-wide table of standard formats, the preference list tried when a device refuses a
// format, and the small format helpers that the control, the line, the player and the recorder share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "control/MyIUnknown.h"
#include "platform/audio/mmsystem.h"
#include "platform/audio/msacm.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_types.h"

// Size in bytes of every format buffer of the engine: the largest format the ACM can describe plus the
// 18 bytes of the base record. Read from the ACM once per process.
DWORD AcmMaxFormatSize();

// Positions of the standard format table.
enum WAVEFORMAT_INDEX : int32_t {
    PCM_8KHz_8BITS_MONO = 0,
    PCM_11KHz_8BITS_MONO = 1,
    PCM_22KHz_8BITS_MONO = 2,
    PCM_8KHz_16BITS_MONO = 3,
    PCM_11KHz_16BITS_MONO = 4,
    PCM_22KHz_16BITS_MONO = 5,
    DIALOGIC_OKI_ADPCM_6KHz_4BITS_MONO = 6,
    DIALOGIC_OKI_ADPCM_8KHz_4BITS_MONO = 7,
    MULAW_6KHz_8BITS_MONO = 8,
    MULAW_8KHz_8BITS_MONO = 9,
    MULAW_11KHz_8BITS_MONO = 10,
    ALAW_6KHz_8BITS_MONO = 11,
    ALAW_8KHz_8BITS_MONO = 12,
    ALAW_11KHz_8BITS_MONO = 13,
    ADPCM_8KHZ_MONO = 14,
    ADPCM_11KHZ_MONO = 15,
    TRUESPEECH_8KHZ1BITMONO = 16,
};
constexpr int WAVEFORMAT_INDEX_COUNT = 17;

// The standard formats. Slots 0-13 always point at constant 18-byte records; slots 14-16 are empty
// until InitStandardFormats builds them and again after FreeStandardFormats. The records of slots
// 14-16 are kept by the process once built, so a pointer read from a slot stays readable even when
// the slot is emptied meanwhile.
extern std::atomic<const WAVEFORMATEX*> StandardFormatTable[WAVEFORMAT_INDEX_COUNT];

// The slot's record, or null for an empty slot or an index outside 0-16.
const WAVEFORMATEX* GetStandardFormat(LONG index);

// Fills slots 0-13 and builds each of slots 14-16 that is empty (called by the control's
// constructor). A record that cannot be allocated shows "Unable to alloc the memory (Ref:101)." and
// leaves its slot empty.
void InitStandardFormats();
// Empties slots 14-16 (called when the last control uninitialises).
void FreeStandardFormats();

// Microsoft ADPCM record: bit 0 of the index selects stereo, the bits above it the rate
// (8000, 11025, 22050, 44100). False for an index outside 0-7.
bool MakeMsAdpcmFormat(int index, ADPCMWAVEFORMAT* format);
// TrueSpeech record: 8 kHz mono, revision 1, 240 samples per block.
void MakeTrueSpeechFormat(TRUESPEECHWAVEFORMAT* format);

// One row of the preference list: a table slot and the name the call logs when it adopts it.
struct WAVEFORMAT_PREFERENCE {
    WAVEFORMAT_INDEX index;
    const char* name;
};
constexpr int FORMAT_PREFERENCE_COUNT = 15;
extern const WAVEFORMAT_PREFERENCE FormatPreferenceList[FORMAT_PREFERENCE_COUNT];

// Asks the device whether it takes the format (a query-only open, WAVE_MAPPED added for a non-PCM
// tag). Taken: 0. Otherwise each preference row with a non-empty slot is asked the same way in
// order; the first taken is given through row (when row is not null) and its 1-based row number is
// returned. None: -1.
int QueryWaveOutFormat(UINT deviceId, const WAVEFORMATEX* format, const WAVEFORMAT_PREFERENCE** row);
int QueryWaveInFormat(UINT deviceId, const WAVEFORMATEX* format, const WAVEFORMAT_PREFERENCE** row);

// Decodes the pairs of characters of text into consecutive bytes (each pair read as a base-16
// number that stops at the first character that is not a hexadecimal digit: "0G" gives 0), at
// most capacity bytes. Returns the bytes stored.
size_t HexToBytes(const char* text, BYTE* destination, size_t capacity);
// The FormatID text: the record's first cbSize + 18 bytes (never more than capacity) as "%02X" each.
std::string FormatToHexText(const WAVEFORMATEX* format, size_t capacity = SIZE_MAX);

// The ACM's description of the format (looked at through its first 18 bytes) / the ACM's name of
// its tag; the empty text when the ACM does not know it.
std::string GetAcmFormatDetail(const WAVEFORMATEX* format);
std::string GetAcmFormatTagName(const WAVEFORMATEX* format);

// With a buffer: enumerates the mono PCM formats of the rate through the ACM into buffer (of *size
// bytes, at least 18), calling callback for each. Without: *size = AcmMaxFormatSize().
MMRESULT EnumPcmFormats(BYTE* buffer, DWORD* size, ACMFORMATENUMCBA callback, DWORD_PTR instance,
                        DWORD sampleRate);

// The 'fmt ' chunk of a RIFF WAVE file as a new buffer of the chunk's size (in *size), or null when
// the file cannot be opened, is no RIFF WAVE file, has no 'fmt ' chunk, or the chunk is shorter than
// 14 bytes, longer than 65,554 bytes or holds a cbSize that runs past its end.
std::unique_ptr<BYTE[]> ReadWaveFileFormat(const char* path, DWORD* size);

// The public wave-format object.
class CWaveFormat : public IMyIUnknown {
public:
    CWaveFormat();

    virtual HRESULT ResetDefault();
    virtual HRESULT get_FormatID(VARIANT* value);
    virtual HRESULT set_FormatID(VARIANT value);
    virtual HRESULT get_SamplesPerSec(LONG* value);
    virtual HRESULT set_SamplesPerSec(LONG value);
    virtual HRESULT get_Channels(LONG* value);
    virtual HRESULT set_Channels(LONG value);
    virtual HRESULT get_BlockAlign(LONG* value);
    virtual HRESULT set_BlockAlign(LONG value);
    virtual HRESULT get_BitsPerSample(LONG* value);
    virtual HRESULT set_BitsPerSample(LONG value);
    virtual HRESULT get_AvgBytesPerSec(LONG* value);
    virtual HRESULT set_AvgBytesPerSec(LONG value);
    virtual HRESULT get_FormatDetail(BSTR* text);
    virtual HRESULT get_CodeName(BSTR* text);
    virtual HRESULT set_FormatIndex(LONG index);
    // out: 0 when a format was picked or no dialog was shown, -1 when the chooser failed or was
    // cancelled.
    virtual HRESULT ShowSelectionDialog(BSTR title, LONG* result);
    // 1 when the ACM can describe the current bytes, else 0.
    virtual HRESULT get_IsVaild(LONG* valid);
    virtual HRESULT get_FormatTag(LONG* value);
    virtual HRESULT set_FormatTag(LONG value);

    // The FormatID text of the current bytes.
    std::string GetFormatID();
    // Recomputes the three texts when forced or when they no longer match the bytes.
    void Refresh(bool force);

    // The format buffer (AcmMaxFormatSize() bytes); players and recorders read it in place.
    WAVEFORMATEX* GetFormat() { return reinterpret_cast<WAVEFORMATEX*>(m_buffer.get()); }
    const WAVEFORMATEX* GetFormat() const { return reinterpret_cast<const WAVEFORMATEX*>(m_buffer.get()); }
    DWORD GetBufferSize() const { return m_bufferSize; }
    // Copies at most the buffer's size of bytes into the buffer and marks the texts dirty.
    void SetFormatBytes(const void* bytes, size_t size);
    // Marks the texts dirty (after the buffer was changed in place).
    void SetDirty() { m_dirty = true; }

    const std::string& GetFormatDetailText();
    const std::string& GetCodeNameText();

    // The owner window of the selection dialog; none on every object the engine makes.
    void SetOwnerWindow(HWND window) { m_ownerWindow = window; }

protected:
    ~CWaveFormat() override = default;

private:
    void ClearTexts();
    void SetField16(size_t offset, LONG value);
    void SetField32(size_t offset, LONG value);
    LONG GetField16(size_t offset) const;
    LONG GetField32(size_t offset) const;

    DWORD m_bufferSize;
    std::unique_ptr<BYTE[]> m_buffer;
    std::string m_formatID;
    std::string m_codeName;
    std::string m_formatDetail;
    HWND m_ownerWindow = nullptr;
    bool m_dirty = false;
};

// The object of CVesmor::GetWaveFormat: reads the file's 'fmt ' chunk into a new CWaveFormat with
// one reference (texts computed). No chunk: E_INVALIDARG; no memory: S_OK with *format untouched.
HRESULT CreateWaveFormatOfFile(const char* path, CWaveFormat** format);
