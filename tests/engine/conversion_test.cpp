#include "tapi/Conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

std::u16string Wide(const WCHAR* p) { return std::u16string(p); }

// ---------------------------------------------------------------------------------------------
// AnsiToWide

TEST(AnsiToWide, NullGivesEmptyAndTheBufferIsReused) {
    EXPECT_EQ(u"", Wide(AnsiToWide(nullptr)));
    const WCHAR* first = AnsiToWide("first");
    EXPECT_EQ(u"first", Wide(first));
    const WCHAR* second = AnsiToWide("second");
    EXPECT_EQ(first, second);
    EXPECT_EQ(u"second", Wide(first));
    EXPECT_EQ(u"", Wide(AnsiToWide(nullptr)));
    EXPECT_EQ(u"", Wide(AnsiToWide("")));
}

TEST(AnsiToWide, AnsiIsUtf8) {
    EXPECT_EQ(u"caf\u00E9 \u20AC \U0001F600", Wide(AnsiToWide("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")));
    EXPECT_EQ(u"a\uFFFDb", Wide(AnsiToWide("a\xFF" "b")));
}

TEST(AnsiToWide, LongTextsAreCutToTheBuffer) {
    EXPECT_EQ(2047u, Wide(AnsiToWide(std::string(2047, 'a').c_str())).size());
    EXPECT_EQ(std::u16string(2047, u'b'), Wide(AnsiToWide(std::string(5000, 'b').c_str())));
    // A supplementary character that would straddle the end is left out whole.
    const std::string text = std::string(2046, 'c') + "\xF0\x9F\x98\x80" + "tail";
    EXPECT_EQ(std::u16string(2046, u'c'), Wide(AnsiToWide(text.c_str())));
}

TEST(AnsiToWide, EachThreadHasItsOwnBuffer) {
    const WCHAR* mine = AnsiToWide("main thread");
    const WCHAR* theirs = nullptr;
    std::u16string theirText;
    std::thread([&] {
        theirs = AnsiToWide("worker thread");
        theirText = theirs;
    }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(u"worker thread", theirText);
    EXPECT_EQ(u"main thread", Wide(mine));
}

// ---------------------------------------------------------------------------------------------
// CSafeArrayVariant

struct Bounds {
    LONG lower = 0;
    LONG upper = 0;
};

Bounds BoundsOf(SAFEARRAY* psa) {
    Bounds b;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &b.lower));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &b.upper));
    return b;
}

TEST(CSafeArrayVariant, ByteBlocksBecomeByteArraysWithLowerBoundOne) {
    const char bytes[] = {1, 2, 3};
    CSafeArrayVariant v(bytes, 3);
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    EXPECT_EQ(3u, v.GetSize());
    ASSERT_NE(nullptr, v.parray);
    EXPECT_EQ(1, BoundsOf(v.parray).lower);
    EXPECT_EQ(3, BoundsOf(v.parray).upper);
    EXPECT_EQ(0, std::memcmp(v.parray->pvData, bytes, 3));
    char* plain = v;
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(0, std::memcmp(plain, bytes, 3));
    EXPECT_EQ(plain, static_cast<char*>(v));  // made once
}

TEST(CSafeArrayVariant, EmptyByteBlock) {
    CSafeArrayVariant v(nullptr, 0);
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    EXPECT_EQ(0u, v.GetSize());
    ASSERT_NE(nullptr, v.parray);
    EXPECT_EQ(1, BoundsOf(v.parray).lower);
    EXPECT_EQ(0, BoundsOf(v.parray).upper);
}

TEST(CSafeArrayVariant, AssignedByteArrayWithLowerBoundZero) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_ARRAY | VT_UI1;
    src.parray = SafeArrayCreateVector(VT_UI1, 0, 10);
    for (int i = 0; i < 10; ++i) static_cast<BYTE*>(src.parray->pvData)[i] = BYTE(i * 3);

    for (const bool byReference : {false, true}) {
        VARIANT ref;
        VariantInit(&ref);
        ref.vt = VT_BYREF | VT_ARRAY | VT_UI1;
        ref.pparray = &src.parray;
        CSafeArrayVariant v(byReference ? ref : src);
        EXPECT_EQ(10u, v.GetSize()) << byReference;
        EXPECT_EQ(ULONG(VT_UI1), v.GetArrayType());
        EXPECT_NE(src.parray, v.parray);  // a copy; the caller's array stays the caller's
        const char* plain = v;
        ASSERT_NE(nullptr, plain);
        EXPECT_EQ(0, std::memcmp(plain, src.parray->pvData, 10));
    }
    EXPECT_EQ(0u, src.parray->cLocks);
    EXPECT_EQ(S_OK, VariantClear(&src));
}

TEST(CSafeArrayVariant, ArraysOfOtherTypesGiveNoPlainBuffer) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_ARRAY | VT_I4;
    src.parray = SafeArrayCreateVector(VT_I4, 5, 4);
    CSafeArrayVariant v(src);
    EXPECT_EQ(4u, v.GetSize());
    EXPECT_EQ(ULONG(VT_I4), v.GetArrayType());
    EXPECT_EQ(nullptr, static_cast<char*>(v));
    // The raw bytes are still reachable.
    static_cast<LONG*>(v.parray->pvData)[0] = 0x01020304;
    char* data = v.GetData(4);
    ASSERT_NE(nullptr, data);
    LONG first;
    std::memcpy(&first, data, 4);
    EXPECT_EQ(0x01020304, first);
    VariantClear(&src);
}

TEST(CSafeArrayVariant, TextCountsCharactersPlusOne) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"hello");
    CSafeArrayVariant v(src);
    VariantClear(&src);  // the object has its own copy
    EXPECT_EQ(6u, v.GetSize());
    const char* plain = v;
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(0, std::memcmp(plain, "hello", 6));
}

TEST(CSafeArrayVariant, TextByReferenceIsCopied) {
    BSTR text = SysAllocString(u"abc");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &text;
    CSafeArrayVariant v(ref);
    SysFreeString(text);
    EXPECT_EQ(VT_BSTR, v.vt);
    EXPECT_EQ(4u, v.GetSize());
    EXPECT_STREQ("abc", static_cast<char*>(v));
}

TEST(CSafeArrayVariant, MultiByteTextIsNeverCut) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"h\u00E9llo\u20AC");  // 6 characters, 9 UTF-8 bytes
    CSafeArrayVariant v(src);
    VariantClear(&src);
    EXPECT_EQ(7u, v.GetSize());
    EXPECT_STREQ("h\xC3\xA9llo\xE2\x82\xAC", static_cast<char*>(v));
}

TEST(CSafeArrayVariant, NullTextIsEmpty) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = nullptr;
    CSafeArrayVariant v(src);
    EXPECT_EQ(1u, v.GetSize());
    EXPECT_STREQ("", static_cast<char*>(v));
}

TEST(CSafeArrayVariant, ReferenceToVariantIsFollowed) {
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BSTR;
    inner.bstrVal = SysAllocString(u"inner");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &inner;
    CSafeArrayVariant v(ref);
    EXPECT_EQ(VT_BSTR, v.vt);
    EXPECT_EQ(6u, v.GetSize());
    EXPECT_STREQ("inner", static_cast<char*>(v));
    VariantClear(&inner);
}

TEST(CSafeArrayVariant, OtherTypesGiveCountZeroAndNoBuffer) {
    LONG value = 5;
    VARIANT cases[4];
    for (auto& c : cases) VariantInit(&c);
    cases[0].vt = VT_I4;
    cases[0].lVal = 42;
    cases[1].vt = VT_BYREF | VT_I4;
    cases[1].plVal = &value;
    cases[2].vt = VT_R8;
    cases[2].dblVal = 1.5;
    // cases[3] stays VT_EMPTY
    for (const auto& c : cases) {
        CSafeArrayVariant v(c);
        EXPECT_EQ(0u, v.GetSize()) << c.vt;
        EXPECT_EQ(nullptr, static_cast<char*>(v)) << c.vt;
        EXPECT_EQ(c.vt, v.vt);
        EXPECT_EQ(0u, v.GetArrayType());
    }
}

TEST(CSafeArrayVariant, ReassignmentReleasesThePreviousContent) {
    CSafeArrayVariant v("xyz", 3);
    const char* before = v;
    ASSERT_NE(nullptr, before);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"now a text");
    v = text;
    EXPECT_EQ(VT_BSTR, v.vt);
    EXPECT_EQ(11u, v.GetSize());
    EXPECT_EQ(0u, v.GetArrayType());
    v.SetBytes("ab", 2);
    EXPECT_EQ(2u, v.GetSize());
    EXPECT_EQ(0, std::memcmp(static_cast<char*>(v), "ab", 2));
    v = text;
    v = text;
    EXPECT_STREQ("now a text", static_cast<char*>(v));
    VariantClear(&text);
    // Leaks or double frees show under the sanitizers.
}

TEST(CSafeArrayVariant, ReadArrayOfWords) {
    const SHORT words[] = {-1, 2, 300};
    CSafeArrayVariant v;
    v.ReadArray(words, 3, VT_I2, sizeof(SHORT));
    EXPECT_EQ(VT_ARRAY | VT_I2, v.vt);
    EXPECT_EQ(3u, v.GetSize());
    EXPECT_EQ(1, BoundsOf(v.parray).lower);
    EXPECT_EQ(0, std::memcmp(v.parray->pvData, words, sizeof words));
    VARTYPE vt = 0;
    SafeArrayGetVartype(v.parray, &vt);
    EXPECT_EQ(VT_I2, vt);
}

TEST(CSafeArrayVariant, GetDataPadsBeyondTheArray) {
    CSafeArrayVariant v("ab", 2);
    const char* data = v.GetData(5);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(0, std::memcmp(data, "ab\0\0\0", 5));
    CSafeArrayVariant none;
    EXPECT_EQ(nullptr, none.GetData(4));
}

TEST(CSafeArrayVariant, ResetForgetsTheValueButKeepsTheType) {
    CSafeArrayVariant v("abc", 3);
    SAFEARRAY* handedOver = v.parray;  // e.g. copied bitwise into a caller's VARIANT
    v.Reset();
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    EXPECT_EQ(nullptr, v.parray);
    EXPECT_EQ(0u, v.GetSize());
    EXPECT_EQ(0u, v.GetArrayType());
    EXPECT_EQ(S_OK, SafeArrayDestroy(handedOver));  // the new holder frees it
}

TEST(CSafeArrayVariant, ClearDestroysTheArrayAndKeepsTheType) {
    CSafeArrayVariant v("abc", 3);
    v.Clear();
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    EXPECT_EQ(nullptr, v.parray);
    v.Clear();
}

TEST(CSafeArrayVariant, IsAVariantFirst) {
    CSafeArrayVariant v("a", 1);
    VARIANT* asVariant = &v;
    EXPECT_EQ(static_cast<void*>(&v), static_cast<void*>(asVariant));
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(S_OK, VariantCopy(&copy, &v));
    EXPECT_EQ(VT_ARRAY | VT_UI1, copy.vt);
    VariantClear(&copy);
}

}  // namespace
