// The public address object: one per address of a line.
#pragma once

#include <string>

#include "control/MyIUnknown.h"
#include "tapi/TapiAddress.h"

class CLine;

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

    // A LOG_DEBUG entry with the address's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    ~CTAPIAddress() override = default;

private:
    CLine* m_ownerLine = nullptr;
    std::string m_name;
    DWORD m_lastRequest = 0;
};
