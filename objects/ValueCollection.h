// The owned list of reference-counted value objects that several objects build on.
#pragma once

#include <vector>

#include "platform/win32/win32_types.h"

// An owned list of reference-counted value objects; the owner decides when it adds and releases references.
template <class T>
class CComCollection2 {
public:
    virtual ~CComCollection2() = default;

    // Erases the element pointer at index; the element itself is not released.
    virtual HRESULT Remove(ULONG index) {
        m_cursor = 0;
        auto it = m_elements.begin();
        for (; it != m_elements.end() && m_cursor != index; ++it) ++m_cursor;
        if (it == m_elements.end()) return E_INVALIDARG;
        m_elements.erase(it);
        return S_OK;
    }

    size_t GetCount() const { return m_elements.size(); }
    T* GetAt(size_t index) const { return index < m_elements.size() ? m_elements[index] : nullptr; }

protected:
    std::vector<T*> m_elements;
    ULONG m_cursor = 0;
};
