// The public phone object: one per telephony phone device per registered control.
#pragma once

#include <string>

#include "control/MyIUnknown.h"
#include "tapi/TapiPhone.h"

class CVesmor;
class CTapiConnection;

typedef int16_t VARIANT_BOOL_T;

class CTAPIPhone : public IMyIUnknown, public CTapiPhone {
public:
    CTAPIPhone() = default;

    IMyIUnknown* GetUnknown() override { return this; }
    const char* GetLogName() override;
    CVesmor* GetOwnerControl() override { return m_owner; }

    // Negotiates the API version; the negotiation's result (0 on success).
    LONG Init(CVesmor* owner, CTapiConnection* connection, DWORD deviceId);
    HRESULT Open(VARIANT_BOOL_T* opened);
    HRESULT Close();
    HRESULT get_IsOpen(VARIANT_BOOL_T* open);
    HRESULT get_DeviceID(LONG* id);
    HRESULT get_Handle(LONG* handle);
    HRESULT get_DeviceName(std::string& name);

    const std::string& GetName() const { return m_name; }
    CVesmor* GetOwner() const { return m_owner; }
    DWORD GetOpenPrivilege() const { return m_openPrivilege; }
    LONG GetLastResult() const { return m_lastResult; }

    // A LOG_DEBUG entry with the phone's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- Hooks
    void OnCreated() override;
    void OnRemoved() override;
    void OnPhoneDynamicCreate();
    void OnPhoneDynamicRemove();

protected:
    ~CTAPIPhone() override;

private:
    CVesmor* m_owner = nullptr;
    DWORD m_openPrivilege = PHONEPRIVILEGE_OWNER;
    std::string m_name;
    LONG m_lastResult = 0;
    DWORD m_extLowVersion = 0;
    DWORD m_extHighVersion = 0;
};
