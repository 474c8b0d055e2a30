// The collection templates: read-only views over device arrays, and owned lists of value objects.
#pragma once

#include <vector>

#include "control/MyIUnknown.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"
#include "objects/TAPIPhone.h"
#include "objects/ValueCollection.h"
#include "tapi/TapiObject.h"

enum CollectionKind : DWORD {
    COLLECTION_NONE = 0,
    COLLECTION_LINES = 1,
    COLLECTION_PHONES = 2,
    COLLECTION_CALLS = 3,
    COLLECTION_ADDRESSES = 4,
};

// A view over an array of device objects another object owns and keeps current; it never copies, adds
// or removes elements. TComplete is the public object whose TAPI-side base the array holds.
template <class TComplete>
class CComCollection : public CTapiObjArrayView {
public:
    void Attach(CTapiObjArrayBase* array, DWORD kind) {
        AttachArray(array);
        m_kind = kind;
    }
    void SetKind(DWORD kind) { m_kind = kind; }
    DWORD GetKind() const { return m_kind; }

    // The complete object of the element at index, no reference added. E_INVALIDARG when nothing is
    // attached or the index is not below the count; a null element stays null.
    virtual HRESULT get_Item(ULONG index, TComplete** out) {
        CTapiObject* element = nullptr;
        if (!ViewedAt(index, element)) return E_INVALIDARG;
        if (out) *out = element ? static_cast<TComplete*>(element) : nullptr;
        return S_OK;
    }

    // The number of elements shown now; 0 when nothing is attached.
    ULONG GetCount() const {
        size_t count = 0;
        return ViewedCount(count) ? static_cast<ULONG>(count) : 0;
    }

private:
    DWORD m_kind = COLLECTION_NONE;
};

// The control's lines and phones: views over its registration's arrays.
class CTAPILines : public IMyIUnknown, public CComCollection<CLine> {};
class CTAPIPhones : public IMyIUnknown, public CComCollection<CTAPIPhone> {};

// A line's calls and addresses, and a conference call's related calls: views over their owners' arrays.
// An owner that goes detaches its views, which then hold nothing.
class CTAPICalls : public IMyIUnknown, public CComCollection<CCall> {};
class CEnumTAPIAddress : public IMyIUnknown, public CComCollection<CTAPIAddress> {};
class CConfRelatedCalls : public IMyIUnknown, public CComCollection<CCall> {};
