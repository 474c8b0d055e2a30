// OLE automation types of the platform layer: BSTR, VARIANT and SAFEARRAY with their allocation
// calls, task memory and the per-thread COM initialisation count.
//
// Names, signatures and constant values are the documented Win32 ones; the memory layout behind a
// BSTR or a SAFEARRAY is ours.
//
// Ownership rules (as on Windows):
// - A BSTR is a length-prefixed UTF-16 string: a 4-byte byte count directly before the characters,
//   and a zero character after them. The null BSTR is the empty text. Free with SysFreeString.
// - VariantClear frees what the VARIANT owns: its BSTR or its SAFEARRAY (VT_ARRAY). A VT_BYREF value
//   owns nothing. VT_UNKNOWN / VT_DISPATCH hold plain pointers here (no reference counting); nothing
//   is released for them.
// - SafeArrayDestroy frees the elements of VT_BSTR and VT_VARIANT arrays with the array.
#pragma once

#include "platform/win32/win32_types.h"

// ---------------------------------------------------------------------------------------------
// Basic automation types.

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef LONG SCODE;
typedef double DATE;
typedef void* PVOID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// Currency: a 64-bit integer scaled by 10,000.
union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

// VARTYPE values (the subset used by the system).
enum VARENUM : unsigned short {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

// Result codes of the automation calls that win32_types.h does not carry.
#ifndef DISP_E_TYPEMISMATCH
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#endif
#ifndef DISP_E_OVERFLOW
#define DISP_E_OVERFLOW ((HRESULT)0x8002000A)
#endif
#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#endif

// ---------------------------------------------------------------------------------------------
// SAFEARRAY.

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
typedef SAFEARRAYBOUND* LPSAFEARRAYBOUND;

// A descriptor with cDims bounds; rgsabound is allocated with room for all of them. As on Windows
// the bounds are stored in reverse order: dimension 1 (the leftmost) is rgsabound[cDims - 1].
// For the one-dimensional arrays the engine uses this is simply rgsabound[0].
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
typedef SAFEARRAY* LPSAFEARRAY;

// fFeatures flags.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// ---------------------------------------------------------------------------------------------
// VARIANT.

struct VARIANT;
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        void* punkVal;
        void* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        void** ppunkVal;
        void** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // Keeps the value part 16 bytes long, as on 64-bit Windows.
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } rec_;
    };
};

// Accessor macros.
#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_ISARRAY(v) (V_VT(v) & VT_ARRAY)
#define V_UI1(v) ((v)->bVal)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_I8(v) ((v)->llVal)
#define V_UI2(v) ((v)->uiVal)
#define V_UI4(v) ((v)->ulVal)
#define V_UI8(v) ((v)->ullVal)
#define V_INT(v) ((v)->intVal)
#define V_UINT(v) ((v)->uintVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_ERROR(v) ((v)->scode)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BSTRREF(v) ((v)->pbstrVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ARRAYREF(v) ((v)->pparray)
#define V_VARIANTREF(v) ((v)->pvarVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_BYREF(v) ((v)->byref)

// ---------------------------------------------------------------------------------------------
// BSTR allocation.

BSTR SysAllocString(const OLECHAR* psz);                              // null for a null psz
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);                 // strIn null: ui zero characters
BSTR SysAllocStringByteLen(const char* psz, UINT len);                 // len bytes; psz null: zeroed
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);                 // TRUE on success
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);    // TRUE on success
void SysFreeString(BSTR bstrString);                                   // null is fine
UINT SysStringLen(BSTR pbstr);                                         // characters; 0 for null
UINT SysStringByteLen(BSTR bstr);                                      // bytes; 0 for null

// ---------------------------------------------------------------------------------------------
// VARIANT operations.

void VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT owns and sets it to VT_EMPTY. DISP_E_BADVARTYPE for an unknown type,
// DISP_E_ARRAYISLOCKED when its array is locked (the VARIANT is then left as it was).
HRESULT VariantClear(VARIANTARG* pvarg);
// Clears the destination, then copies the source: BSTRs and arrays deeply, VT_BYREF as the pointer.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source is replaced by a deep copy of what it refers to.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);

// ---------------------------------------------------------------------------------------------
// SAFEARRAY operations. Supported element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4,
// VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR,
// VT_VARIANT, VT_UNKNOWN, VT_DISPATCH. Zero-element arrays are valid.

// rgsabound lists the dimensions from the leftmost (dimension 1) on. Null for an unsupported type.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Null is fine (S_OK). DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// nDim is 1-based; DISP_E_BADINDEX when out of range.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Deep copy (BSTR and VARIANT elements are copied). A null source gives a null copy and S_OK.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// rgIndices holds one index per dimension, leftmost dimension first. Put copies the value (a BSTR
// element gets its own copy of the text pointed at by pv; a VARIANT element a VariantCopy); Get
// copies out the same way (the caller frees what it gets).
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);

// ---------------------------------------------------------------------------------------------
// Task memory and COM initialisation.

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

enum COINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// Per thread: S_OK the first time, S_FALSE for every further call on an initialised thread;
// RPC_E_CHANGED_MODE (and no count) when the thread is initialised with the other concurrency
// model. Each successful call (S_OK or S_FALSE) needs one CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);  // apartment-threaded
void CoUninitialize();
// Test helper: how many CoUninitialize calls the calling thread still owes (0 = not initialised).
ULONG CoGetThreadInitCount();
