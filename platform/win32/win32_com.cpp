// BSTR, VARIANT and SAFEARRAY of the platform layer, task memory and COM initialisation.
#include "platform/win32/win32_com.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// ---------------------------------------------------------------------------------------------
// BSTR: [uint32 byte count][characters][two zero bytes]; the BSTR points at the characters.

constexpr size_t kBstrPrefix = sizeof(uint32_t);

// Returns a string that owns its own block, or null when the size is too large or malloc fails.
// The length comes from the caller and not from a terminator, so embedded zeros survive. With null
// data the characters are zeroed but the requested length is still recorded.
BSTR AllocBstrBytes(const void* data, size_t bytes) {
    // The count must fit the 32-bit prefix, and the margin of 16 keeps the prefix and terminator
    // from wrapping the allocation size where size_t is 32 bits.
    if (bytes > std::numeric_limits<uint32_t>::max() - 16) return nullptr;
    // Room for the prefix, the bytes, a two-byte terminator and one more byte for odd lengths.
    auto* base = static_cast<unsigned char*>(std::malloc(kBstrPrefix + bytes + 3));
    if (base == nullptr) return nullptr;
    const uint32_t count = uint32_t(bytes);
    std::memcpy(base, &count, sizeof count);
    unsigned char* chars = base + kBstrPrefix;
    if (data != nullptr && bytes != 0) {
        std::memcpy(chars, data, bytes);
    } else {
        std::memset(chars, 0, bytes);
    }
    chars[bytes] = 0;
    chars[bytes + 1] = 0;
    chars[bytes + 2] = 0;
    return reinterpret_cast<BSTR>(chars);
}

// Steps back over the prefix to the address malloc returned. Valid only for a non-null pointer
// made by AllocBstrBytes, so callers test for null first.
unsigned char* BstrBase(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kBstrPrefix; }

// A null result is ambiguous: a null source copies to null with ok true, while a failed allocation
// gives null with ok false. Callers must test ok, not the pointer. Copying by byte length keeps
// embedded zeros and odd lengths.
BSTR CopyBstr(BSTR b, bool& ok) {
    ok = true;
    if (b == nullptr) return nullptr;
    BSTR copy = AllocBstrBytes(b, SysStringByteLen(b));
    if (copy == nullptr) ok = false;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// SAFEARRAY: our descriptors sit behind a header that carries the element type.

constexpr uint32_t kArrayMagic = 0x53414652;  // "SAFR"

// Lies directly in front of the SAFEARRAY in the same allocation. The padding fields bring it to
// 16 bytes (4 + 2 + 2 + 8), so the descriptor behind it keeps the alignment calloc gave the block.
struct ArrayHeader {
    uint32_t magic;
    VARTYPE vt;
    uint16_t pad;
    uint64_t pad2;
};
static_assert(sizeof(ArrayHeader) == 16, "array header keeps the descriptor aligned");

ArrayHeader* HeaderOf(SAFEARRAY* psa) {
    return reinterpret_cast<ArrayHeader*>(reinterpret_cast<unsigned char*>(psa) - sizeof(ArrayHeader));
}

// Tests the mark that AllocDescriptor writes and FreeDescriptor wipes. Functions that read the
// element type from the header or free the block depend on this check.
bool IsOurs(SAFEARRAY* psa) { return psa != nullptr && HeaderOf(psa)->magic == kArrayMagic; }

// Element size for an array element type; 0 when unsupported.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return sizeof(void*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    // Zero doubles as the "unsupported" answer: SafeArrayCreate refuses such a type, and
    // IsValidVariantType builds on the same result. A type added here therefore becomes valid in
    // both places, and it also needs copy and destroy handling if it owns memory.
    default:
        return 0;
    }
}

USHORT FeatureFlags(VARTYPE vt) {
    USHORT f = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) f |= FADF_BSTR;
    if (vt == VT_VARIANT) f |= FADF_VARIANT;
    if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
    return f;
}

// Total number of elements; false on overflow.
bool ElementCount(const SAFEARRAY* psa, size_t& count) {
    size_t total = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const size_t c = psa->rgsabound[d].cElements;
        // Divides instead of multiplying so that the test itself cannot overflow. The zero check
        // avoids dividing by zero; an empty dimension then makes the total zero.
        if (c != 0 && total > std::numeric_limits<size_t>::max() / c) return false;
        total *= c;
    }
    count = total;
    return true;
}

// Makes header and descriptor in one zeroed block, so cLocks starts at 0 and pvData at null. The
// caller still has to fill in the bounds and then call AllocData, which computes its size from
// them.
SAFEARRAY* AllocDescriptor(VARTYPE vt, UINT cDims) {
    // SAFEARRAY already contains one bound, so only cDims - 1 more are added. For three dimensions
    // that is two extra bounds; cDims must be at least 1 or the subtraction wraps.
    const size_t size = sizeof(ArrayHeader) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* base = static_cast<unsigned char*>(std::calloc(1, size));
    if (base == nullptr) return nullptr;
    auto* header = reinterpret_cast<ArrayHeader*>(base);
    header->magic = kArrayMagic;
    header->vt = vt;
    auto* psa = reinterpret_cast<SAFEARRAY*>(base + sizeof(ArrayHeader));
    psa->cDims = USHORT(cDims);
    psa->fFeatures = FeatureFlags(vt);
    psa->cbElements = ElementSize(vt);
    return psa;
}

// Releases only the descriptor block. The elements and pvData have to be released before this,
// because afterwards nothing leads to them.
void FreeDescriptor(SAFEARRAY* psa) {
    HeaderOf(psa)->magic = 0;
    std::free(HeaderOf(psa));
}

// Allocates zeroed data for the descriptor's bounds (at least one byte, so pvData is never null).
bool AllocData(SAFEARRAY* psa) {
    size_t count = 0;
    if (!ElementCount(psa, count)) return false;
    // The division relies on cbElements being nonzero, which holds because SafeArrayCreate rejects
    // types whose ElementSize is 0.
    if (count != 0 && count > std::numeric_limits<size_t>::max() / psa->cbElements) return false;
    const size_t bytes = count * psa->cbElements;
    psa->pvData = std::calloc(bytes == 0 ? 1 : bytes, 1);
    return psa->pvData != nullptr;
}

// Frees what the elements own but not the data block itself. It also works on a half-filled array,
// because the zeroed slots read as null strings or VT_EMPTY variants. The type comes from the
// header, so the header must still be intact.
void DestroyElements(SAFEARRAY* psa) {
    size_t count = 0;
    if (psa->pvData == nullptr || !ElementCount(psa, count)) return;
    const VARTYPE vt = HeaderOf(psa)->vt;
    if (vt == VT_BSTR) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (size_t i = 0; i < count; ++i) {
            SysFreeString(items[i]);
            items[i] = nullptr;
        }
    } else if (vt == VT_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (size_t i = 0; i < count; ++i) VariantClear(&items[i]);
    }
}

// The address of an element; null when an index is out of range. rgIndices: dimension 1 first.
void* ElementAt(SAFEARRAY* psa, const LONG* rgIndices) {
    // Dimension 1 varies fastest. With 3 elements in dimension 1, 4 in dimension 2, lower bounds
    // of 0 and indices {2, 1}, the cell is 2 + 1 * 3 = 5, and stride has gone from 1 to 3 before
    // the second step.
    size_t cell = 0;
    size_t stride = 1;
    for (UINT dim = 1; dim <= psa->cDims; ++dim) {
        // Bounds are stored in reverse, so dimension 1 is read from the last entry, cDims - 1.
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
        const LONGLONG index = rgIndices[dim - 1];
        // Compared in 64 bits because lower bound plus count can exceed a LONG. A dimension with
        // no elements rejects any index, so the one-byte block of an empty array is never handed
        // out as an element.
        if (index < b.lLbound || index >= LONGLONG(b.lLbound) + LONGLONG(b.cElements)) return nullptr;
        cell += size_t(index - b.lLbound) * stride;
        stride *= b.cElements;
    }
    return static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements;
}

// Whether a VARIANT type is one this layer knows.
bool IsValidVariantType(VARTYPE vt) {
    // Refuses modifier bits other than VT_ARRAY and VT_BYREF, for example VT_VECTOR.
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return ElementSize(base) != 0;
    switch (base) {
    case VT_EMPTY:
    case VT_NULL:
        // Empty and null have no value that could be pointed at, so they are valid only without
        // VT_BYREF.
        return !(vt & VT_BYREF);
    case VT_VARIANT:
        // A variant may refer to another variant but cannot directly contain one. Arrays of
        // variants were already accepted above.
        return (vt & VT_BYREF) != 0;
    default:
        return ElementSize(base) != 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BSTR

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    size_t n = 0;
    while (psz[n] != 0) ++n;
    return AllocBstrBytes(psz, n * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // The count is widened before the multiplication, so with a 64-bit size_t the limit in
    // AllocBstrBytes sees the real byte size. A null strIn gives a zeroed string of ui characters
    // for the caller to fill.
    return AllocBstrBytes(strIn, size_t(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBstrBytes(psz, len); }

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (pbstr == nullptr) return FALSE;
    // The new text may live inside the old string: allocate before freeing.
    BSTR fresh = SysAllocString(psz);
    // Null text is a valid request: the old string is freed and *pbstr becomes null. Only a null
    // result for non-null text is a failure, and then the old string stays in place.
    if (fresh == nullptr && psz != nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) return FALSE;
    BSTR fresh = SysAllocStringLen(psz, len);
    // Null psz still yields a zeroed string of len characters here, so unlike in SysReAllocString
    // a null result can only mean failure. The old string is then kept.
    if (fresh == nullptr) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) std::free(BstrBase(bstrString));
}

UINT SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    uint32_t count;
    std::memcpy(&count, BstrBase(bstr), sizeof count);
    return count;
}

// Rounds down for odd byte lengths: with two-byte characters, a 5-byte string has length 2.
UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

// ---------------------------------------------------------------------------------------------
// VARIANT

void VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    // Only the tag and reserved words are set; the value is neither freed nor zeroed. Use it on a
    // variant that owns nothing, since a string or array held there would be lost.
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    const VARTYPE vt = pvarg->vt;
    // An unknown tag leaves the variant untouched, so uninitialised memory has to go through
    // VariantInit before it is cleared or used as a copy destination.
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    // A reference does not own its target, so only the pointer is dropped and the target stays
    // alive.
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            if (pvarg->parray != nullptr) {
                const HRESULT hr = SafeArrayDestroy(pvarg->parray);
                // A locked array cannot be destroyed. The variant keeps its tag and pointer, so
                // the caller still owns the array and can try again after unlocking.
                if (FAILED(hr)) return hr;
            }
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        }
    }
    pvarg->vt = VT_EMPTY;
    std::memset(&pvarg->rec_, 0, sizeof pvarg->rec_);
    return S_OK;
}

namespace {

// Builds a copy of src in dst (which holds nothing); deref resolves one level of VT_BYREF.
HRESULT CopyInto(VARIANT* dst, const VARIANT* src, bool deref, int depth) {
    const VARTYPE vt = src->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    *dst = *src;
    // The assignment above was shallow. Strings and arrays now get their own copy, since otherwise
    // both variants would free the same memory. On failure the tag is reset to VT_EMPTY so that a
    // later clear does not touch the source's data.
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            dst->parray = nullptr;
            const HRESULT hr = SafeArrayCopy(src->parray, &dst->parray);
            if (FAILED(hr)) {
                VariantInit(dst);
                return hr;
            }
        } else if (vt == VT_BSTR) {
            bool ok;
            dst->bstrVal = CopyBstr(src->bstrVal, ok);
            if (!ok) {
                VariantInit(dst);
                return E_OUTOFMEMORY;
            }
        }
        return S_OK;
    }
    if (!deref) return S_OK;  // the reference is copied as the pointer
    if (src->byref == nullptr) {
        VariantInit(dst);
        return E_INVALIDARG;
    }
    // From here the reference is resolved: dst ends up with the plain type and a value of its own.
    // A VT_BYREF | VT_I4 source, for example, becomes VT_I4.
    const VARTYPE base = vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        const VARIANT* inner = src->pvarVal;
        // A reference to a variant that is itself a reference to a variant is refused. Other
        // references inside the inner variant, such as VT_BYREF | VT_BSTR, are resolved by the
        // recursive call.
        if (inner->vt == (VT_BYREF | VT_VARIANT) || depth > 16) {
            VariantInit(dst);
            return E_INVALIDARG;
        }
        return CopyInto(dst, inner, true, depth + 1);
    }
    VariantInit(dst);
    dst->vt = base;
    // Clears the pointer left by the shallow copy. A VT_UI1 target fills just one byte below, and
    // the rest of the value must not keep parts of an address.
    std::memset(&dst->rec_, 0, sizeof dst->rec_);
    if (base & VT_ARRAY) {
        const HRESULT hr = SafeArrayCopy(*src->pparray, &dst->parray);
        if (FAILED(hr)) {
            VariantInit(dst);
            return hr;
        }
    } else if (base == VT_BSTR) {
        bool ok;
        dst->bstrVal = CopyBstr(*src->pbstrVal, ok);
        if (!ok) {
            VariantInit(dst);
            return E_OUTOFMEMORY;
        }
    } else {
        std::memcpy(&dst->llVal, src->byref, ElementSize(base));
    }
    return S_OK;
}

HRESULT CopyVariant(VARIANT* pvargDest, const VARIANT* pvargSrc, bool deref) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    // Copying a variant onto itself must not run the clear below. The only work possible is
    // resolving its own reference, and a plain overwrite suffices there because a reference owns
    // nothing.
    if (pvargDest == pvargSrc) {
        if (deref && (pvargSrc->vt & VT_BYREF)) {
            VARIANT tmp;
            const HRESULT hr = CopyInto(&tmp, pvargSrc, true, 0);
            if (FAILED(hr)) return hr;
            *pvargDest = tmp;
        }
        return S_OK;
    }
    // Copy first, then clear the destination: the source may be reachable from it.
    VARIANT tmp;
    HRESULT hr = CopyInto(&tmp, pvargSrc, deref, 0);
    if (FAILED(hr)) return hr;
    // Fails if the destination has an unknown tag or holds a locked array. The destination is then
    // unchanged, and the finished copy in tmp is released so that it does not leak.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *pvargDest = tmp;
    return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    return CopyVariant(pvargDest, pvargSrc, false);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    return CopyVariant(pvarDest, pvargSrc, true);
}

// ---------------------------------------------------------------------------------------------
// SAFEARRAY

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    // The dimension count is stored in a USHORT, hence the upper limit. An unsupported element
    // type is refused here so that cbElements is never 0 in an array this function returns.
    if (cDims == 0 || cDims > 0xFFFF || rgsabound == nullptr || ElementSize(vt) == 0) return nullptr;
    SAFEARRAY* psa = AllocDescriptor(vt, cDims);
    if (psa == nullptr) return nullptr;
    // Stored in reverse: dimension 1 is the last bound.
    for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = rgsabound[d];
    if (!AllocData(psa)) {
        FreeDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    if (!IsOurs(psa)) return E_INVALIDARG;
    // Checked before anything is released, so a refused call leaves the array fully usable.
    // SafeArrayAccessData takes such a lock, and SafeArrayUnaccessData must return it first.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // The order matters: the elements are reached through pvData and their type through the
    // header, so the descriptor goes last.
    DestroyElements(psa);
    std::free(psa->pvData);
    psa->pvData = nullptr;
    FreeDescriptor(psa);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// Success leaves the array locked, and the pointer is meant to be used until the matching
// SafeArrayUnaccessData. On a lock failure the output is null and there is nothing to undo.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    const HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) {
        *ppvData = nullptr;
        return hr;
    }
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 1 with 5 elements gives 5. An empty dimension
    // gives one less than its lower bound, such as -1 for lower bound 0.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = LONG(LONGLONG(b.lLbound) + LONGLONG(b.cElements) - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    if (IsOurs(psa)) {
        *pvt = HeaderOf(psa)->vt;
        return S_OK;
    }
    // An array without our header has no stored type to read, so the type is derived from its
    // feature flags. Plain numeric elements have no flag among these and end in E_INVALIDARG.
    if (psa->fFeatures & FADF_BSTR) *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_VARIANT) *pvt = VT_VARIANT;
    else if (psa->fFeatures & FADF_UNKNOWN) *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH) *pvt = VT_DISPATCH;
    else return E_INVALIDARG;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null array copies to null successfully, which lets CopyInto handle a variant whose parray
    // is null.
    if (psa == nullptr) return S_OK;
    if (!IsOurs(psa)) return E_INVALIDARG;
    const VARTYPE vt = HeaderOf(psa)->vt;
    SAFEARRAY* copy = AllocDescriptor(vt, psa->cDims);
    if (copy == nullptr) return E_OUTOFMEMORY;
    // Copied in stored order, without reversing again, because both descriptors use the same
    // layout.
    for (USHORT d = 0; d < psa->cDims; ++d) copy->rgsabound[d] = psa->rgsabound[d];
    if (!AllocData(copy)) {
        FreeDescriptor(copy);
        return E_OUTOFMEMORY;
    }
    size_t count = 0;
    // The result can be ignored: AllocData has just computed the same product from the same bounds
    // and succeeded.
    ElementCount(psa, count);
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
        auto* from = static_cast<BSTR*>(psa->pvData);
        auto* to = static_cast<BSTR*>(copy->pvData);
        for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            bool ok;
            to[i] = CopyBstr(from[i], ok);
            if (!ok) hr = E_OUTOFMEMORY;
        }
    } else if (vt == VT_VARIANT) {
        auto* from = static_cast<VARIANT*>(psa->pvData);
        auto* to = static_cast<VARIANT*>(copy->pvData);
        for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) hr = VariantCopy(&to[i], &from[i]);
    } else if (count != 0) {
        std::memcpy(copy->pvData, psa->pvData, count * psa->cbElements);
    }
    if (FAILED(hr)) {
        // Slots not reached yet are still zero from calloc, so the normal destroy path frees
        // exactly the elements copied so far. The copy starts with no locks, even if the source is
        // locked, so it is not refused.
        SafeArrayDestroy(copy);
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

// Gives the address inside the array, not a copy, and takes no lock. The pointer is valid only
// while the array exists.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
    void* p = ElementAt(psa, rgIndices);
    if (p == nullptr) return DISP_E_BADINDEX;
    *ppvData = p;
    return S_OK;
}

// Stores a copy, so the caller keeps ownership of what it passed. For VT_BSTR, pv is the string
// itself and may be null; for the other types it points at the value and must not be null.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || !IsOurs(psa)) return E_INVALIDARG;
    void* cell = ElementAt(psa, rgIndices);
    if (cell == nullptr) return DISP_E_BADINDEX;
    const VARTYPE vt = HeaderOf(psa)->vt;
    // SafeArrayDestroy refuses an array whose lock count is above zero, so the count is raised
    // during the write. The branches below set hr instead of returning, so that the unlock is
    // reached.
    SafeArrayLock(psa);
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
        bool ok;
        // Copied before the old string is freed, because pv may be the very string held in this
        // slot. If the copy fails, the slot keeps its old value.
        BSTR copy = CopyBstr(static_cast<BSTR>(pv), ok);
        if (ok) {
            BSTR* slot = static_cast<BSTR*>(cell);
            SysFreeString(*slot);
            *slot = copy;
        } else {
            hr = E_OUTOFMEMORY;
        }
    } else if (vt == VT_VARIANT) {
        hr = (pv == nullptr) ? E_INVALIDARG : VariantCopy(static_cast<VARIANT*>(cell), static_cast<VARIANT*>(pv));
    } else if (pv == nullptr) {
        hr = E_INVALIDARG;
    } else {
        std::memcpy(cell, pv, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

// Writes an independent copy that the caller must free or clear. Unlike in SafeArrayPutElement, pv
// for VT_BSTR is the address of a BSTR variable. Whatever it held before is overwritten without
// being freed.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr || !IsOurs(psa)) return E_INVALIDARG;
    void* cell = ElementAt(psa, rgIndices);
    if (cell == nullptr) return DISP_E_BADINDEX;
    const VARTYPE vt = HeaderOf(psa)->vt;
    SafeArrayLock(psa);
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
        bool ok;
        BSTR copy = CopyBstr(*static_cast<BSTR*>(cell), ok);
        if (ok) *static_cast<BSTR*>(pv) = copy;
        else hr = E_OUTOFMEMORY;
    } else if (vt == VT_VARIANT) {
        auto* out = static_cast<VARIANT*>(pv);
        // The caller's memory may be uninitialised, and VariantCopy clears its destination first,
        // so it needs a valid tag. If the copy fails, the output stays VT_EMPTY.
        VariantInit(out);
        hr = VariantCopy(out, static_cast<VARIANT*>(cell));
    } else {
        std::memcpy(pv, cell, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Task memory and COM initialisation

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

// A size of zero shrinks the block to one byte instead of freeing it, so the result still has to
// go to CoTaskMemFree. On failure null is returned and the old block remains valid, as with
// realloc.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {

// Kept per thread: count is the number of successful initialisations not yet undone, and model is
// meaningful only while count is above zero.
struct ThreadCom {
    ULONG count = 0;
    DWORD model = 0;
};
thread_local ThreadCom t_com;

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    constexpr DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if (pvReserved != nullptr || (dwCoInit & ~known)) return E_INVALIDARG;
    // Only the apartment bit decides the model. The other two accepted flags have no effect, so
    // calls that differ just in them count as the same mode.
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_com.count == 0) {
        t_com.count = 1;
        t_com.model = model;
        return S_OK;
    }
    // A refused call does not raise the count, so it must not be paired with CoUninitialize. Once
    // the count is back at zero, the thread may choose another model.
    if (t_com.model != model) return RPC_E_CHANGED_MODE;
    ++t_com.count;
    // S_FALSE is still a success and has been counted, so it needs its own CoUninitialize. Two
    // successful calls followed by one CoUninitialize leave the count at 1.
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    // Surplus calls are ignored; without the test the unsigned count would wrap to a huge value
    // and the thread would seem initialised.
    if (t_com.count > 0) --t_com.count;
}

ULONG CoGetThreadInitCount() { return t_com.count; }
