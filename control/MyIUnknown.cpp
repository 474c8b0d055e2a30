/*
 * Keeps a reference count and a last error text for derived objects, with QueryInterface serving
 * to hand in such a text rather than to obtain interfaces.
 */
#include "control/MyIUnknown.h"

const IID IID_VesmorPrivate = {0x7C3A91E4, 0x5D2B, 0x4F86, {0xA1, 0xC9, 0x3E, 0x8B, 0x0D, 0x6F, 0x4A, 0x25}};

HRESULT IMyIUnknown::QueryInterface(REFIID iid, void** ppv) {
    if (IsEqualGUID(iid, IID_VesmorPrivate)) {
        const char* text = reinterpret_cast<const char*>(ppv);
        m_errMsg = text ? text : "";
        ReportError(m_errMsg.c_str(), 0);
        // Success adds no reference and writes nothing through ppv, so the caller has nothing to
        // release.
        return S_OK;
    }
    if (ppv) *ppv = nullptr;
    return E_FAIL;
}

LONG IMyIUnknown::AddRef() { return ++m_refCount; }

LONG IMyIUnknown::Release() { return --m_refCount; }

void IMyIUnknown::Destroy(int freeMemory) {
    if (freeMemory)
        delete this;
    else
        this->~IMyIUnknown();
}

void IMyIUnknown::ReportError(const char*, LONG) {}

void IMyIUnknown::Reserved() {}

HRESULT IMyIUnknown::SetErrMsg(HRESULT result, const char* text) {
    m_errMsg = text ? text : "";
    return result;
}
