// The text and byte-array conversion helpers: AnsiToWide, the VARIANT byte/text carrier with every
// kind of VARIANT a caller may hand it (texts by value and by reference, arrays of several element
// types, bounds and dimensions, by value and by reference, references to VARIANTs), and the code-page
// conversions beneath them with the flags and buffer sizes the input picks.
// Input: u8 kind, u8 element type, u32 lower bound, u16 second dimension, u16 copy length,
// u16 destination units, u8 flags, then the payload.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "tapi/Conversion.h"

namespace {

void Use(CSafeArrayVariant& v, ULONG copyLength) {
    v.GetSize();
    char* plain = v;
    (void)plain;
    char* copy = v.GetData(copyLength);
    if (copy && copyLength) {
        volatile char last = copy[copyLength - 1];
        (void)last;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t kind = in.U8();
    const uint8_t element = in.U8();
    const LONG lower = static_cast<LONG>(in.U32());
    const uint16_t second = in.U16();
    const ULONG copyLength = in.U16();
    const int units = in.U16();
    const uint8_t flags = in.U8();
    std::vector<uint8_t> payload = in.Rest();
    std::string text(payload.begin(), payload.end());

    // AnsiToWide reads up to the first NUL, never gives more than its buffer holds, never ends inside a
    // surrogate pair, and gives valid text back unchanged when it fits.
    const std::string upToNul(text.c_str());
    const WCHAR* wide = AnsiToWide(upToNul.c_str());
    const std::u16string wideText(wide);
    if (wideText.size() >= static_cast<size_t>(ANSI_TO_WIDE_BUFFER_UNITS)) __builtin_trap();
    if (!wideText.empty() && wideText.back() >= 0xD800 && wideText.back() <= 0xDBFF) __builtin_trap();
    const std::u16string whole = Utf8ToUtf16(upToNul);
    if (whole.size() < static_cast<size_t>(ANSI_TO_WIDE_BUFFER_UNITS) && wideText != whole) __builtin_trap();
    if (whole.size() >= static_cast<size_t>(ANSI_TO_WIDE_BUFFER_UNITS) && whole.compare(0, wideText.size(), wideText) != 0)
        __builtin_trap();
    if (*AnsiToWide(nullptr) != 0) __builtin_trap();

    // A count asked for with no buffer is the count a buffer of that size then gets.
    if (!upToNul.empty()) {
        const int needed = MultiByteToWideChar(CP_UTF8, 0, upToNul.c_str(), -1, nullptr, 0);
        std::vector<WCHAR> exact(static_cast<size_t>(needed > 0 ? needed : 1));
        if (needed <= 0 || MultiByteToWideChar(CP_UTF8, 0, upToNul.c_str(), -1, exact.data(), needed) != needed)
            __builtin_trap();
    }

    // The code-page conversions with the caller's buffer sizes and flags.
    static const UINT kPages[] = {CP_ACP, CP_OEMCP, CP_THREAD_ACP, CP_UTF8, 1252};
    const UINT page = kPages[flags % 5];
    const DWORD mbFlags = (flags & 8) ? MB_ERR_INVALID_CHARS : (flags & 16) ? MB_PRECOMPOSED : 0;
    const int srcLen = (flags & 32) ? -1 : static_cast<int>(payload.size());
    std::vector<WCHAR> wideOut(static_cast<size_t>(units));
    if (!payload.empty() || srcLen == -1)
        MultiByteToWideChar(page, mbFlags, text.c_str(), srcLen, wideOut.empty() ? nullptr : wideOut.data(), units);
    std::u16string asUnits;
    for (size_t i = 0; i + 1 < payload.size(); i += 2)
        asUnits.push_back(static_cast<char16_t>(payload[i] | (payload[i + 1] << 8)));
    std::vector<char> narrowOut(static_cast<size_t>(units));
    BOOL usedDefault = FALSE;
    const DWORD wcFlags = (flags & 8) ? WC_ERR_INVALID_CHARS : (flags & 16) ? WC_NO_BEST_FIT_CHARS : 0;
    if (!asUnits.empty())
        WideCharToMultiByte(page, wcFlags, asUnits.data(), (flags & 32) ? -1 : static_cast<int>(asUnits.size()),
                            narrowOut.empty() ? nullptr : narrowOut.data(), units,
                            (flags & 64) ? "#" : nullptr, (flags & 128) ? &usedDefault : nullptr);
    Utf16ToUtf8(asUnits);
    Utf8ToUtf16(text);

    // The carrier, built from bytes or given a VARIANT.
    CSafeArrayVariant fromBytes(payload.empty() ? nullptr : payload.data(), static_cast<ULONG>(payload.size()));
    {
        // The bytes come back as they went in.
        char* plain = fromBytes;
        if (fromBytes.GetSize() != payload.size() || (!payload.empty() && (!plain || std::memcmp(plain, payload.data(), payload.size()) != 0)))
            __builtin_trap();
    }
    Use(fromBytes, copyLength);

    VARIANT source;
    VariantInit(&source);
    BSTR bstr = nullptr;
    SAFEARRAY* array = nullptr;
    static const VARTYPE kElements[] = {VT_UI1, VT_I2, VT_I4, VT_I1, VT_UI2, VT_R8, VT_BSTR, VT_VARIANT};
    const VARTYPE elementType = kElements[element % 8];
    switch (kind % 6) {
    case 0:
    case 1:
        bstr = SysAllocStringLen(asUnits.data(), static_cast<UINT>(asUnits.size()));
        if (kind % 6 == 0) {
            source.vt = VT_BSTR;
            source.bstrVal = bstr;
        } else {
            source.vt = VT_BYREF | VT_BSTR;
            source.pbstrVal = &bstr;
        }
        break;
    case 2:
    case 3:
    case 4: {
        const ULONG count = static_cast<ULONG>(payload.size() % 4096);
        if (kind % 6 == 4) {
            SAFEARRAYBOUND bounds[2] = {{count, lower}, {1u + second % 8, 0}};
            array = SafeArrayCreate(elementType, 2, bounds);
        } else {
            array = SafeArrayCreateVector(elementType, lower, count);
        }
        if (!array) break;
        if (elementType != VT_BSTR && elementType != VT_VARIANT) {
            void* target = nullptr;
            if (!payload.empty() && SUCCEEDED(SafeArrayAccessData(array, &target)) && target) {
                const size_t room = static_cast<size_t>(count) * SafeArrayGetElemsize(array);
                std::memcpy(target, payload.data(), std::min(room, payload.size()));
                SafeArrayUnaccessData(array);
            }
        }
        if (kind % 6 == 3) {
            source.vt = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | elementType);
            source.pparray = &array;
        } else {
            source.vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
            source.parray = array;
        }
        break;
    }
    case 5:
        source.vt = VT_I4;
        source.lVal = lower;
        break;
    }
    {
        CSafeArrayVariant assigned;
        if (flags & 4) {
            VARIANT reference;
            VariantInit(&reference);
            reference.vt = VT_BYREF | VT_VARIANT;
            reference.pvarVal = &source;
            assigned = reference;
        } else {
            assigned = source;
        }
        Use(assigned, copyLength);
        CSafeArrayVariant again(static_cast<const VARIANT&>(assigned));
        Use(again, copyLength);
        if (flags & 2) assigned.Clear();
    }
    if (array) SafeArrayDestroy(array);
    SysFreeString(bstr);
    return 0;
}
