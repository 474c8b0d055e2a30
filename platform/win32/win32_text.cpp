// UTF-8 <-> UTF-16 conversion behind MultiByteToWideChar / WideCharToMultiByte.
#include "platform/win32/win32_text.h"

#include <cerrno>
#include <cstring>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define VESMOR_TEXT_HAS_LAST_ERROR 1
#endif

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Without the Win32 thread layer in the build, the error goes to errno and loses detail: a
// destination that is too small becomes ERANGE and every other code becomes EINVAL.
void FailWith(DWORD error) {
#ifdef VESMOR_TEXT_HAS_LAST_ERROR
    SetLastError(error);
#else
    errno = (error == ERROR_INSUFFICIENT_BUFFER) ? ERANGE : EINVAL;
#endif
}

// CP_UTF8 is left out on purpose: the callers test it separately because it accepts fewer flags
// than these pages, though the bytes are converted the same way.
bool IsAnsiCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP; }

// Decodes UTF-8, calling emit(code point, valid) once per character; each maximal ill-formed
// subsequence gives one call with valid false (and the replacement character).
template <typename Emit>
void DecodeUtf8(const unsigned char* s, size_t n, Emit&& emit) {
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            emit(char32_t(b), true);
            ++i;
            continue;
        }
        int need;
        // The first continuation byte carries the extra limits of some lead bytes; later ones may
        // be anything from 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        char32_t cp;
        // 0xC0 and 0xC1 fall to the last branch because they could only start overlong forms of
        // ASCII: C0 80 would be a second spelling of NUL.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // After E0, anything below A0 would encode a value under 0x800, which fits in two
            // bytes. After ED, anything above 9F would give a surrogate, D800 to DFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            // The same idea for four bytes: F0 needs at least 90 to reach 0x10000, and F4 may not
            // pass 8F, so the result never exceeds 0x10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            emit(kReplacement, false);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const unsigned char c = s[j];
            const unsigned char l = (k == 0) ? lo : 0x80;
            const unsigned char h = (k == 0) ? hi : 0xBF;
            // The offending byte is not consumed: j stays on it and decoding resumes there. E2 82
            // 41 gives one replacement character for E2 82 and then 'A'.
            if (c < l || c > h) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            emit(cp, true);
        } else {
            emit(kReplacement, false);
        }
        // j is at least i + 1 here, so the loop advances even when the lead byte is followed by
        // nothing usable.
        i = j;
    }
}

// Decodes UTF-16, calling emit(code point, valid); a lone surrogate gives valid false.
template <typename Emit>
void DecodeUtf16(const char16_t* s, size_t n, Emit&& emit) {
    for (size_t i = 0; i < n; ++i) {
        const char16_t u = s[i];
        // The length test comes before the look at s[i + 1], so a high surrogate at the end of the
        // input counts as lone. For the pair D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            emit(char32_t(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00)), true);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            emit(kReplacement, false);
        } else {
            emit(char32_t(u), true);
        }
    }
}

// Splits what DecodeUtf16 joins: 0x1F600 less 0x10000 is 0xF600, whose top ten bits 0x3D give D83D
// and low ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(cp));
    }
}

// Picks the shortest form, six bits per continuation byte. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (CodePage != CP_UTF8 && !IsAnsiCodePage(CodePage)) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD allowed = (CodePage == CP_UTF8) ? DWORD(MB_ERR_INVALID_CHARS) : DWORD(0x0F);
    // Flags are checked before the pointers and counts, so a call wrong in both ways reports the
    // flags.
    if (dwFlags & ~allowed) {
        FailWith(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (lpWideCharStr == nullptr && cchWideChar > 0)) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating NUL is converted like any other character. With an explicit count no
    // terminator is added.
    const size_t n = (cbMultiByte == -1) ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
    // Plain ASCII (most texts) widens unit for unit, with the same results as the decoder below.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    size_t ascii = 0;
    while (ascii < n && bytes[ascii] < 0x80) ++ascii;
    if (ascii == n) {
        if (cchWideChar == 0) return int(n);
        // A short buffer still receives the units that fit before the call fails, as on the slower
        // path below.
        const size_t fits = n > size_t(cchWideChar) ? size_t(cchWideChar) : n;
        for (size_t i = 0; i < fits; ++i) lpWideCharStr[i] = char16_t(bytes[i]);
        if (fits < n) {
            FailWith(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        return int(n);
    }
    std::u16string out;
    // One unit per input byte is always enough: four bytes make at most two units, and an
    // ill-formed sequence makes one.
    out.reserve(n);
    bool invalid = false;
    DecodeUtf8(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n, [&](char32_t cp, bool valid) {
        if (!valid) invalid = true;
        AppendUtf16(out, cp);
    });
    // Tested before any size check or copy, so a rejected text leaves the destination untouched
    // and a measuring call fails too.
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
        FailWith(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cchWideChar == 0) return int(out.size());
    if (out.size() > size_t(cchWideChar)) {
        // The cut is by units, so it can fall between the halves of a surrogate pair.
        std::memcpy(lpWideCharStr, out.data(), size_t(cchWideChar) * sizeof(char16_t));
        FailWith(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(char16_t));
    return int(out.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    if (CodePage != CP_UTF8 && !IsAnsiCodePage(CodePage)) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The ANSI code pages accept the composition and default-character flags (which change nothing
    // for UTF-8 output); UTF-8 accepts only the error flag.
    const DWORD allowed = (CodePage == CP_UTF8) ? DWORD(WC_ERR_INVALID_CHARS)
                                                : DWORD(0x200 | 0x10 | 0x20 | 0x40 | WC_NO_BEST_FIT_CHARS |
                                                        WC_ERR_INVALID_CHARS);
    if (dwFlags & ~allowed) {
        FailWith(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (lpMultiByteStr == nullptr && cbMultiByte > 0) ||
        (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n;
    if (cchWideChar == -1) {
        n = 0;
        while (lpWideCharStr[n] != 0) ++n;
        ++n;
    } else {
        n = size_t(cchWideChar);
    }
    const char defaultChar = (lpDefaultChar != nullptr) ? lpDefaultChar[0] : '?';
    std::string out;
    // Three bytes per unit is the worst case: a surrogate pair takes four bytes for two units, and
    // the replacement character takes three for one.
    out.reserve(n * 3);
    bool invalid = false;
    DecodeUtf16(lpWideCharStr, n, [&](char32_t cp, bool valid) {
        if (!valid) {
            invalid = true;
            if (CodePage != CP_UTF8) {
                // The default character goes out as a single raw byte, bypassing AppendUtf8.
                out.push_back(defaultChar);
                return;
            }
        }
        AppendUtf8(out, cp);
    });
    if (invalid && (dwFlags & WC_ERR_INVALID_CHARS)) {
        FailWith(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Set before the size checks, so measuring calls and calls with too small a buffer report it
    // as well.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = invalid ? TRUE : FALSE;
    if (cbMultiByte == 0) return int(out.size());
    if (out.size() > size_t(cbMultiByte)) {
        std::memcpy(lpMultiByteStr, out.data(), size_t(cbMultiByte));
        FailWith(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return int(out.size());
}

// The view's length rules: embedded NULs are converted, no terminator is counted, and empty text
// gives an empty string.
std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
               [&](char32_t cp, bool) { AppendUtf16(out, cp); });
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    // The valid flag can be ignored because a lone surrogate already arrives as the replacement
    // character.
    DecodeUtf16(text.data(), text.size(), [&](char32_t cp, bool) { AppendUtf8(out, cp); });
    return out;
}
