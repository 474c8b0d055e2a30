#include "platform/win32/win32_com.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::u16string Text(BSTR b) { return std::u16string(b, SysStringLen(b)); }

// ---------------------------------------------------------------------------------------------
// BSTR

TEST(Win32ComBstr, AllocationKeepsLengthPrefixAndTerminator) {
    BSTR b = SysAllocString(u"hello");
    ASSERT_NE(nullptr, b);
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(10u, prefix);
    EXPECT_EQ(5u, SysStringLen(b));
    EXPECT_EQ(10u, SysStringByteLen(b));
    EXPECT_EQ(0, b[5]);
    SysFreeString(b);

    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    SysFreeString(nullptr);
}

TEST(Win32ComBstr, LengthVariants) {
    BSTR withNul = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(3u, SysStringLen(withNul));
    EXPECT_EQ(std::u16string(u"a\0b", 3), Text(withNul));
    SysFreeString(withNul);

    BSTR zeros = SysAllocStringLen(nullptr, 3);
    EXPECT_EQ(std::u16string(3, u'\0'), Text(zeros));
    SysFreeString(zeros);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, SysStringLen(empty));
    SysFreeString(empty);

    BSTR odd = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(3u, SysStringByteLen(odd));
    EXPECT_EQ(1u, SysStringLen(odd));
    EXPECT_EQ(0, std::memcmp(odd, "abc", 4));  // the bytes and a zero after them
    SysFreeString(odd);
}

TEST(Win32ComBstr, ReAllocFromItsOwnText) {
    BSTR b = SysAllocString(u"telephony");
    ASSERT_TRUE(SysReAllocString(&b, b + 4));
    EXPECT_EQ(std::u16string(u"phony"), Text(b));
    ASSERT_TRUE(SysReAllocStringLen(&b, b, 3));
    EXPECT_EQ(std::u16string(u"pho"), Text(b));
    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    EXPECT_EQ(nullptr, b);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

// ---------------------------------------------------------------------------------------------
// VARIANT

TEST(Win32ComVariant, LayoutAndConstants) {
    EXPECT_EQ(24u, sizeof(VARIANT));
    EXPECT_EQ(0u, offsetof(VARIANT, vt));
    EXPECT_EQ(8u, offsetof(VARIANT, llVal));
    EXPECT_EQ(-1, VARIANT_TRUE);
    EXPECT_EQ(0, VARIANT_FALSE);
    EXPECT_EQ(0x400C, VT_BYREF | VT_VARIANT);
    EXPECT_EQ(0x2011, VT_ARRAY | VT_UI1);
}

TEST(Win32ComVariant, ClearFreesOwnedValuesOnly) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(VT_EMPTY, v.vt);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"owned");
    EXPECT_EQ(S_OK, VariantClear(&v));  // a leak would show under the sanitizers
    EXPECT_EQ(VT_EMPTY, v.vt);

    BSTR mine = SysAllocString(u"mine");
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &mine;
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(std::u16string(u"mine"), Text(mine));  // a reference owns nothing
    SysFreeString(mine);

    v.vt = 0x0FFF;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
    v.vt = VT_VARIANT;  // a VARIANT holds another only by reference
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
}

TEST(Win32ComVariant, ClearRefusesLockedArray) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(v.parray, &data));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&v));
    EXPECT_EQ(VT_ARRAY | VT_UI1, v.vt);
    ASSERT_EQ(S_OK, SafeArrayUnaccessData(v.parray));
    EXPECT_EQ(S_OK, VariantClear(&v));
}

TEST(Win32ComVariant, CopyIsDeepForTextsAndArraysAndShallowForReferences) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);

    src.vt = VT_BSTR;
    src.bstrVal = SysAllocString(u"text");
    ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
    EXPECT_EQ(VT_BSTR, dst.vt);
    EXPECT_NE(src.bstrVal, dst.bstrVal);
    EXPECT_EQ(std::u16string(u"text"), Text(dst.bstrVal));
    VariantClear(&src);

    // Copying over a destination frees what it held.
    src.vt = VT_ARRAY | VT_I4;
    src.parray = SafeArrayCreateVector(VT_I4, 1, 3);
    static_cast<LONG*>(src.parray->pvData)[2] = 42;
    ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
    EXPECT_NE(src.parray, dst.parray);
    EXPECT_EQ(42, static_cast<LONG*>(dst.parray->pvData)[2]);
    VariantClear(&src);
    VariantClear(&dst);

    LONG value = 7;
    src.vt = VT_BYREF | VT_I4;
    src.plVal = &value;
    ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
    EXPECT_EQ(VT_BYREF | VT_I4, dst.vt);
    EXPECT_EQ(&value, dst.plVal);

    EXPECT_EQ(S_OK, VariantCopy(&dst, &dst));
    src.vt = 0x0FFF;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&dst, &src));
}

TEST(Win32ComVariant, CopyIndResolvesReferences) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);

    LONG value = 7;
    src.vt = VT_BYREF | VT_I4;
    src.plVal = &value;
    ASSERT_EQ(S_OK, VariantCopyInd(&dst, &src));
    EXPECT_EQ(VT_I4, dst.vt);
    EXPECT_EQ(7, dst.lVal);

    BSTR text = SysAllocString(u"ref");
    src.vt = VT_BYREF | VT_BSTR;
    src.pbstrVal = &text;
    ASSERT_EQ(S_OK, VariantCopyInd(&dst, &src));
    EXPECT_EQ(VT_BSTR, dst.vt);
    EXPECT_NE(text, dst.bstrVal);
    EXPECT_EQ(std::u16string(u"ref"), Text(dst.bstrVal));
    SysFreeString(text);

    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_R8;
    inner.dblVal = 2.5;
    src.vt = VT_BYREF | VT_VARIANT;
    src.pvarVal = &inner;
    ASSERT_EQ(S_OK, VariantCopyInd(&dst, &src));
    EXPECT_EQ(VT_R8, dst.vt);
    EXPECT_EQ(2.5, dst.dblVal);

    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 2);
    src.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    src.pparray = &array;
    ASSERT_EQ(S_OK, VariantCopyInd(&dst, &src));
    EXPECT_EQ(VT_ARRAY | VT_UI1, dst.vt);
    EXPECT_NE(array, dst.parray);
    SafeArrayDestroy(array);
    VariantClear(&dst);

    src.vt = VT_BYREF | VT_I4;
    src.plVal = nullptr;
    EXPECT_EQ(E_INVALIDARG, VariantCopyInd(&dst, &src));
}

// ---------------------------------------------------------------------------------------------
// SAFEARRAY

TEST(Win32ComSafeArray, VectorDescriptor) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 1, 10);
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(1u, SafeArrayGetDim(psa));
    EXPECT_EQ(1u, SafeArrayGetElemsize(psa));
    EXPECT_TRUE(psa->fFeatures & FADF_HAVEVARTYPE);
    LONG lower = 0, upper = 0;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(psa, 1, &lower));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(psa, 1, &upper));
    EXPECT_EQ(1, lower);
    EXPECT_EQ(10, upper);
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(psa, 0, &lower));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(psa, 2, &upper));
    VARTYPE vt = 0;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(VT_UI1, vt);
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
    EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
}

TEST(Win32ComSafeArray, ElementSizesAndUnsupportedTypes) {
    const struct {
        VARTYPE vt;
        UINT size;
    } cases[] = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2}, {VT_UI2, 2}, {VT_BOOL, 2}, {VT_I4, 4},
                 {VT_UI4, 4}, {VT_INT, 4}, {VT_UINT, 4}, {VT_R4, 4}, {VT_ERROR, 4}, {VT_R8, 8},
                 {VT_I8, 8}, {VT_UI8, 8}, {VT_CY, 8}, {VT_DATE, 8}, {VT_BSTR, sizeof(void*)},
                 {VT_UNKNOWN, sizeof(void*)}, {VT_DISPATCH, sizeof(void*)}, {VT_VARIANT, sizeof(VARIANT)}};
    for (const auto& c : cases) {
        SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 2);
        ASSERT_NE(nullptr, psa) << c.vt;
        EXPECT_EQ(c.size, SafeArrayGetElemsize(psa)) << c.vt;
        SafeArrayDestroy(psa);
    }
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_EMPTY, 0, 1));
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_NULL, 0, 1));
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_UI1 | VT_BYREF, 0, 1));
}

TEST(Win32ComSafeArray, EmptyArrayIsValid) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 1, 0);
    ASSERT_NE(nullptr, psa);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);
    EXPECT_EQ(1, lower);
    EXPECT_EQ(0, upper);
    void* data = nullptr;
    EXPECT_EQ(S_OK, SafeArrayAccessData(psa, &data));
    EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(S_OK, SafeArrayCopy(psa, &copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
}

TEST(Win32ComSafeArray, LockCounting) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &a));
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, psa->pvData);
    EXPECT_EQ(2u, psa->cLocks);
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    EXPECT_EQ(S_OK, SafeArrayUnaccessData(psa));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnaccessData(psa));
    EXPECT_EQ(S_OK, SafeArrayLock(psa));
    EXPECT_EQ(S_OK, SafeArrayUnlock(psa));
    EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
}

TEST(Win32ComSafeArray, TextAndVariantElementsAreOwned) {
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 1;
    BSTR word = SysAllocString(u"word");
    ASSERT_EQ(S_OK, SafeArrayPutElement(texts, &i, word));
    SysFreeString(word);  // the array holds its own copy
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(texts, &i, &out));
    EXPECT_EQ(std::u16string(u"word"), Text(out));
    SysFreeString(out);
    i = 2;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(texts, &i, word));

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(texts, &copy));
    BSTR original = static_cast<BSTR*>(texts->pvData)[1];
    BSTR copied = static_cast<BSTR*>(copy->pvData)[1];
    EXPECT_NE(original, copied);
    EXPECT_EQ(Text(original), Text(copied));
    EXPECT_EQ(S_OK, SafeArrayDestroy(texts));  // frees the element texts
    EXPECT_EQ(S_OK, SafeArrayDestroy(copy));

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"in a variant");
    i = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(variants, &i, &v));
    VariantClear(&v);
    ASSERT_EQ(S_OK, SafeArrayGetElement(variants, &i, &v));
    EXPECT_EQ(std::u16string(u"in a variant"), Text(v.bstrVal));
    VariantClear(&v);
    EXPECT_EQ(S_OK, SafeArrayDestroy(variants));
}

TEST(Win32ComSafeArray, MultiDimensionalLeftmostIndexVariesFastest) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};  // dimension 1: 0..1, dimension 2: 1..3
    SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, bounds);
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(2u, SafeArrayGetDim(psa));
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);
    EXPECT_EQ(0, lower);
    EXPECT_EQ(1, upper);
    SafeArrayGetLBound(psa, 2, &lower);
    SafeArrayGetUBound(psa, 2, &upper);
    EXPECT_EQ(1, lower);
    EXPECT_EQ(3, upper);
    LONG idx[2] = {1, 3};
    SHORT value = 99;
    ASSERT_EQ(S_OK, SafeArrayPutElement(psa, idx, &value));
    EXPECT_EQ(99, static_cast<SHORT*>(psa->pvData)[1 + 2 * 2]);
    void* cell = nullptr;
    ASSERT_EQ(S_OK, SafeArrayPtrOfIndex(psa, idx, &cell));
    EXPECT_EQ(static_cast<SHORT*>(psa->pvData) + 5, cell);
    LONG bad[2] = {2, 1};
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPtrOfIndex(psa, bad, &cell));
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(psa, &copy));
    SHORT got = 0;
    ASSERT_EQ(S_OK, SafeArrayGetElement(copy, idx, &got));
    EXPECT_EQ(99, got);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(psa);
}

// ---------------------------------------------------------------------------------------------
// COM initialisation

TEST(Win32ComInit, CountsPerThread) {
    ASSERT_EQ(0u, CoGetThreadInitCount());
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(2u, CoGetThreadInitCount());

    HRESULT other = E_FAIL;
    std::thread([&] {
        other = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(S_OK, other);

    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(0u, CoGetThreadInitCount());
    CoUninitialize();  // one too many is harmless
    EXPECT_EQ(S_OK, CoInitialize(nullptr));
    CoUninitialize();
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED));
}

TEST(Win32ComInit, TaskMemory) {
    void* p = CoTaskMemAlloc(16);
    ASSERT_NE(nullptr, p);
    p = CoTaskMemRealloc(p, 64);
    ASSERT_NE(nullptr, p);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}

}  // namespace
