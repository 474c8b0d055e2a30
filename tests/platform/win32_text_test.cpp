#include "platform/win32/win32_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define EXPECT_LAST_ERROR(code) EXPECT_EQ(DWORD(code), DWORD(GetLastError()))
#else
#define EXPECT_LAST_ERROR(code) (void)0
#endif

namespace {

std::u16string ToWide(const std::string& bytes, UINT cp = CP_UTF8) {
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::u16string out(size_t(n), u'\0');
    if (n > 0) {
        EXPECT_EQ(n, MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), out.data(), n));
    }
    return out;
}

struct DecodeCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Win32Text, DecodesUtf8AndReplacesEachInvalidSequence) {
    const std::vector<DecodeCase> cases = {
        {"ascii", "abc", u"abc"},
        {"two byte", "h\xC3\xA9", u"h\u00E9"},
        {"three byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"truncated two byte at end", "a\xC3", u"a\uFFFD"},
        {"truncated three byte is one replacement", "\xE2\x82z", u"\uFFFDz"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid byte", "a\xFF" "b", u"a\uFFFDb"},
        {"embedded NUL kept with a length", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf16, ToWide(c.utf8)) << c.name;
        EXPECT_EQ(c.utf16, ToWide(c.utf8, CP_ACP)) << c.name << " (ANSI is UTF-8)";
        EXPECT_EQ(c.utf16, Utf8ToUtf16(c.utf8)) << c.name;
    }
}

TEST(Win32Text, MultiByteToWideCharCountsAndBuffers) {
    // -1: the NUL is converted and counted.
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0));
    WCHAR buf[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 8));
    EXPECT_EQ(std::u16string(u"abc"), std::u16string(buf));
    // An explicit length converts no terminator.
    WCHAR buf2[3] = {u'x', u'x', u'x'};
    EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "abc", 2, buf2, 3));
    EXPECT_EQ(u'x', buf2[2]);
    // Too small: 0 and ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 3));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
    // A supplementary character needs two units.
    EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, nullptr, 0));
}

TEST(Win32Text, MultiByteToWideCharRefusals) {
    WCHAR buf[8];
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, nullptr, -1, buf, 8));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", 0, buf, 8));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", -2, buf, 8));
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 8));
    EXPECT_EQ(0, MultiByteToWideChar(1252, 0, "a", -1, buf, 8));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, buf, 8));
    EXPECT_LAST_ERROR(ERROR_INVALID_FLAGS);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", -1, buf, 8));
    EXPECT_LAST_ERROR(ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(2, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a", -1, buf, 8));
}

TEST(Win32Text, WideCharToMultiByteCountsAndBuffers) {
    const WCHAR* text = u"h\u00E9\U0001F600";  // 1 + 2 + 4 bytes
    EXPECT_EQ(8, WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr));
    char buf[16];
    EXPECT_EQ(8, WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 16, nullptr, nullptr));
    EXPECT_STREQ("h\xC3\xA9\xF0\x9F\x98\x80", buf);
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, text, 2, buf, 16, nullptr, nullptr));
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, 7, nullptr, nullptr));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, buf, 16, nullptr, nullptr));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, text, 0, buf, 16, nullptr, nullptr));
}

TEST(Win32Text, LoneSurrogates) {
    const WCHAR lone[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), 0};
    char buf[16];
    // UTF-8: the replacement character.
    EXPECT_EQ(9, WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, 16, nullptr, nullptr));
    EXPECT_STREQ("a\xEF\xBF\xBD" "b\xEF\xBF\xBD", buf);
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buf, 16, nullptr, nullptr));
    EXPECT_LAST_ERROR(ERROR_NO_UNICODE_TRANSLATION);
    // UTF-8 takes no default character.
    BOOL used = FALSE;
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, lone, -1, buf, 16, nullptr, &used));
    EXPECT_LAST_ERROR(ERROR_INVALID_PARAMETER);
    // ANSI: the default character, and the caller is told.
    EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, lone, -1, buf, 16, nullptr, &used));
    EXPECT_STREQ("a?b?", buf);
    EXPECT_TRUE(used);
    EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, lone, -1, buf, 16, "*", &used));
    EXPECT_STREQ("a*b*", buf);
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, u"ok", -1, buf, 16, "*", &used));
    EXPECT_FALSE(used);
    // The whole-text helper.
    EXPECT_EQ(std::string("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"), Utf16ToUtf8(lone));
}

TEST(Win32Text, HelpersRoundTrip) {
    const std::string text = std::string("Vesmor \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ", 17) + std::string(1, '\0') + "end";
    EXPECT_EQ(text, Utf16ToUtf8(Utf8ToUtf16(text)));
    EXPECT_EQ(std::u16string(), Utf8ToUtf16(""));
    EXPECT_EQ(std::string(), Utf16ToUtf8(u""));
}

}  // namespace
