// The control's media, speech and record settings. Each is read by what starts afterwards (a new
// player, recorder or speech job), never by what already runs; the record format also by every line
// that is created.
#include <cstring>
#include <mutex>
#include <vector>

#include "control/Vesmor.h"
#include "media/WaveFormat.h"

namespace {

// The ACM's description of the format a FormatID text names, a blank, and the name of its tag. The
// text is decoded into a format buffer of the engine's size; the description stays empty when fewer
// bytes were decoded than the record's cbSize asks for, so nothing is read past what the text gave.
std::string DescribeFormatID(const std::string& id) {
    const DWORD size = AcmMaxFormatSize();
    std::vector<uint64_t> storage((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    BYTE* bytes = reinterpret_cast<BYTE*>(storage.data());
    const size_t decoded = HexToBytes(id.c_str(), bytes, size);
    const WAVEFORMATEX* format = reinterpret_cast<const WAVEFORMATEX*>(bytes);
    std::string detail;
    if (decoded >= sizeof(WAVEFORMATEX) && sizeof(WAVEFORMATEX) + format->cbSize <= decoded)
        detail = GetAcmFormatDetail(format);
    return detail + " " + GetAcmFormatTagName(format);
}

}  // namespace

#define VESMOR_BOOL_PROPERTY(Name, field)                 \
    HRESULT CVesmor::get_##Name(VARIANT_BOOL_T* value) { \
        if (!value) return E_INVALIDARG;                 \
        *value = field;                                  \
        return S_OK;                                     \
    }                                                    \
    HRESULT CVesmor::set_##Name(VARIANT_BOOL_T value) {  \
        field = value;                                   \
        return S_OK;                                     \
    }

VESMOR_BOOL_PROPERTY(RTWaveConvert, m_rtWaveConvert)
VESMOR_BOOL_PROPERTY(RecordRemoveDTMFs, m_recordRemoveDTMFs)
VESMOR_BOOL_PROPERTY(SAPI_UseNativeAudioObj, m_sapiUseNativeAudioObj)
VESMOR_BOOL_PROPERTY(SR_UseSAPI5, m_srUseSAPI5)
VESMOR_BOOL_PROPERTY(TTS_UseSAPI5, m_ttsUseSAPI5)
#undef VESMOR_BOOL_PROPERTY

#define VESMOR_LONG_PROPERTY(Name, field)       \
    HRESULT CVesmor::get_##Name(LONG* value) { \
        if (!value) return E_POINTER;          \
        *value = field;                        \
        return S_OK;                           \
    }                                          \
    HRESULT CVesmor::set_##Name(LONG value) {  \
        field = value;                         \
        return S_OK;                           \
    }

VESMOR_LONG_PROPERTY(TTS_Speed, m_ttsSpeed)
VESMOR_LONG_PROPERTY(TTS_Volume, m_ttsVolume)
VESMOR_LONG_PROPERTY(RecordBufferLength, m_recordBufferLength)
#undef VESMOR_LONG_PROPERTY

// A player's buffers are heard whole, so a play lasts at least one buffer: 64 KiB holds 4 s of 8 kHz
// 16-bit audio, and a larger buffer holds a short play back for longer than a host waits (at 256 KiB a
// one-second play takes 16 s) and costs sixteen times its size in every player.
constexpr LONG kMaxPlayBufferLength = 65536;

HRESULT CVesmor::get_PlayBufferLength(LONG* value) {
    if (!value) return E_POINTER;
    *value = m_playBufferLength;
    return S_OK;
}

HRESULT CVesmor::set_PlayBufferLength(LONG value) {
    if (value > kMaxPlayBufferLength)
        return SetErrMsg(E_INVALIDARG,
                         "PlayBufferLength must be at most 65536 bytes (0 or less keeps the player's own 4096).");
    m_playBufferLength = value;
    return S_OK;
}

HRESULT CVesmor::get_SR_Engine(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_srEngine;
    return S_OK;
}

HRESULT CVesmor::set_SR_Engine(const char* value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_srEngine = value ? value : "";
    return S_OK;
}

HRESULT CVesmor::get_TTS_Engine(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_ttsEngine;
    return S_OK;
}

HRESULT CVesmor::set_TTS_Engine(const char* value) {
    const char* text = value ? value : "";
    std::lock_guard<std::mutex> guard(m_textLock);
    if (m_ttsEngine != text) m_ttsEngine = text;
    return S_OK;
}

HRESULT CVesmor::get_RecordFormatID(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_recordFormatID;
    return S_OK;
}

HRESULT CVesmor::set_RecordFormatID(const char* value) {
    const std::string id = value ? value : "";
    const std::string description = DescribeFormatID(id);
    std::lock_guard<std::mutex> guard(m_textLock);
    m_recordFormatID = id;
    m_recordFormat = description;
    return S_OK;
}

HRESULT CVesmor::get_RecordFormat(std::string& value) {
    std::lock_guard<std::mutex> guard(m_textLock);
    value = m_recordFormat;
    return S_OK;
}

HRESULT CVesmor::set_RecordFormat(const char*) { return S_OK; }

void CVesmor::SetRecordFormatDescription(const std::string& description) {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_recordFormat = description;
}

std::string CVesmor::GetRecordFormatID() {
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_recordFormatID;
}
