// The reference-counted base of every public native object.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32/win32_types.h"

// The component's private interface identifier: the channel by which a media stream hands an error text
// to the call that owns it.
extern const IID IID_VesmorPrivate;  // {7C3A91E4-5D2B-4F86-A1C9-3E8B0D6F4A25}

class IMyIUnknown {
public:
    IMyIUnknown() = default;
    IMyIUnknown(const IMyIUnknown&) = delete;
    IMyIUnknown& operator=(const IMyIUnknown&) = delete;

    // Accepts only the private interface id: the pointer is an ANSI error text, which becomes the last
    // error text and goes to ReportError with code 0. Any other id: *ppv = null, E_FAIL.
    virtual HRESULT QueryInterface(REFIID iid, void** ppv);
    // Atomic; both return the new count. Release never destroys: the holder that sees 0 calls Destroy.
    virtual LONG AddRef();
    virtual LONG Release();
    // Runs the destructor; with freeMemory 1 the object is also freed (0 only destructs, for objects
    // whose storage belongs to someone else).
    virtual void Destroy(int freeMemory = 1);
    // Error report: nothing here; the call object passes the text to its control's log.
    virtual void ReportError(const char* text, LONG code);
    virtual void Reserved();

    // Stores the text as the last error text and returns the result unchanged.
    HRESULT SetErrMsg(HRESULT result, const char* text);
    const char* GetErrMsg() const { return m_errMsg.c_str(); }
    LONG RefCount() const { return m_refCount.load(); }
    // One more reference unless the count already reached 0 (the object is going): true when added.
    // Not virtual, so that a registry may call it on an object whose destructor may be running.
    bool AddRefIfAlive() {
        LONG count = m_refCount.load();
        while (count > 0)
            if (m_refCount.compare_exchange_weak(count, count + 1)) return true;
        return false;
    }

protected:
    virtual ~IMyIUnknown() = default;

private:
    std::string m_errMsg;
    std::atomic<LONG> m_refCount{0};
};
