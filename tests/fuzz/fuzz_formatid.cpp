// The FormatID text decoder: a wave-format object takes the text (as the host's BSTR, or an index in
// one of the integer VARIANT types), then gives back its FormatID, description, tag name and fields;
// the plain decoder fills a buffer of exactly the capacity the input picks.
// Input: u8 how (bit 0: the text's bytes as UTF-16 units one by one, else UTF-8; bit 1: an integer
// VARIANT of the u32 that follows), u8 capacity, then the text.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "media/WaveFormat.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool formats = (InitStandardFormats(), true);
    (void)formats;
    FuzzReader in(data, size);
    const uint8_t how = in.U8();
    const uint8_t capacity = in.U8();
    const uint32_t number = (how & 2) ? in.U32() : 0;
    std::vector<uint8_t> bytes = in.Rest();
    const std::string text(bytes.begin(), bytes.end());

    CWaveFormat* format = new CWaveFormat();
    format->AddRef();
    VARIANT value;
    VariantInit(&value);
    if (how & 2) {
        static const VARTYPE kTypes[] = {VT_I2, VT_I4, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_INT, VT_UINT, VT_R8};
        value.vt = kTypes[(how >> 2) % 9];
        value.lVal = static_cast<LONG>(number);
    } else if (how & 1) {
        std::u16string units(bytes.begin(), bytes.end());
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    } else {
        std::u16string units = Utf8ToUtf16(text);
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    }
    format->set_FormatID(value);
    VariantClear(&value);
    // A text of hexadecimal pairs that fits the buffer comes back, upper-cased, as the start of the
    // FormatID (as far as the record it made reaches).
    const bool hexText = !(how & 3) && !text.empty() && text.size() % 2 == 0 &&
                         text.size() <= 2 * static_cast<size_t>(format->GetBufferSize()) &&
                         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hexText) {
        const std::string id = format->GetFormatID();
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const size_t common = std::min(id.size(), upper.size());
        if (id.compare(0, common, upper, 0, common) != 0 || id.size() < 36) __builtin_trap();
    }

    VARIANT id;
    VariantInit(&id);
    format->get_FormatID(&id);
    VariantClear(&id);
    BSTR detail = nullptr;
    format->get_FormatDetail(&detail);
    SysFreeString(detail);
    BSTR name = nullptr;
    format->get_CodeName(&name);
    SysFreeString(name);
    LONG field = 0;
    format->get_IsVaild(&field);
    format->get_AvgBytesPerSec(&field);
    format->get_BlockAlign(&field);
    // A record changed through its fields is described again.
    format->set_Channels(static_cast<LONG>(number));
    format->GetFormatID();
    format->GetFormatDetailText();
    if (format->Release() == 0) format->Destroy();

    // The plain decoder into a buffer of exactly its capacity, and the text of what it decoded.
    std::vector<BYTE> buffer(capacity);
    const size_t stored = HexToBytes(text.c_str(), buffer.empty() ? nullptr : buffer.data(), buffer.size());
    if (stored != std::min(std::strlen(text.c_str()) / 2, buffer.size())) __builtin_trap();
    if (buffer.size() >= sizeof(WAVEFORMATEX)) {
        const WAVEFORMATEX* record = reinterpret_cast<const WAVEFORMATEX*>(buffer.data());
        FormatToHexText(record, buffer.size());
        GetAcmFormatDetail(record);
        GetAcmFormatTagName(record);
    }
    return 0;
}
