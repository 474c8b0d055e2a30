// The public address object: one per address of a line.
#pragma once

#include <string>

#include "control/MyIUnknown.h"
#include "platform/win32/win32_com.h"
#include "tapi/TapiAddress.h"

class CLine;
class CCall;
typedef int16_t VARIANT_BOOL_T;

class CTAPIAddress : public IMyIUnknown, public CTapiAddress {
public:
    CTAPIAddress() = default;

    IMyIUnknown* GetUnknown() override { return this; }

    // Binds the address to its line (no reference held: the line owns the address) and names it
    // "<line name>(Adr:#<id>)".
    void Init(CLine* line, DWORD addressId);

    CLine* GetOwnerLine() const { return m_ownerLine; }
    const std::string& GetName() const { return m_name; }
    DWORD GetLastRequest() const { return m_lastRequest; }
    void SetLastRequest(DWORD value) { m_lastRequest = value; }

    // Calls that come to the address (LineOperations.cpp): waited; out = the call with one reference
    // added, untouched on failure (message 122).
    HRESULT Pickup(const char* destination, const char* groupId, CCall** call);
    HRESULT Unpark(const char* destination, CCall** call);
    HRESULT DevSpecific(VARIANT* data, VARIANT_BOOL_T* sent);

    // A LOG_DEBUG entry with the address's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    ~CTAPIAddress() override = default;

private:
    CLine* m_ownerLine = nullptr;
    std::string m_name;
    DWORD m_lastRequest = 0;
};
