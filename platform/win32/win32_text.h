// Text conversion between "ANSI" (multi-byte) and wide (UTF-16) text.
//
// Here the ANSI code page is UTF-8: CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 all convert
// between UTF-8 and UTF-16. Invalid input (malformed UTF-8, lone surrogates) becomes U+FFFD unless
// the caller asks for the error with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/win32_types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

// MultiByteToWideChar flags.
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
// WideCharToMultiByte flags.
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

// srcLen -1: the source is NUL-terminated and the count (and the result) include the NUL.
// dstLen 0: nothing is written; the result is the number of UTF-16 units needed.
// Otherwise the result is the number of units written; 0 with the last error set on failure:
// ERROR_INSUFFICIENT_BUFFER (dst too small), ERROR_INVALID_PARAMETER (null source, srcLen 0 or
// below -1, unknown code page, dst null with dstLen > 0), ERROR_INVALID_FLAGS,
// ERROR_NO_UNICODE_TRANSLATION (with MB_ERR_INVALID_CHARS).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// The same conventions in bytes. For CP_UTF8, lpDefaultChar and lpUsedDefaultChar must be null
// (ERROR_INVALID_PARAMETER otherwise) and a lone surrogate becomes U+FFFD. For the ANSI code pages
// a lone surrogate is written as lpDefaultChar's first byte ('?' when null) and
// *lpUsedDefaultChar (when given) tells whether that happened.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

// Whole-text conversions for engine and platform code (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
