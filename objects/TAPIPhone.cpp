#include "objects/TAPIPhone.h"

#include <cstdarg>
#include <cstdio>

#include "control/Vesmor.h"
#include "tapi/TapiConnection.h"

CTAPIPhone::~CTAPIPhone() {
    // First of all: no message may reach the phone from now on.
    DropCallbackInstance();
    CTapiPhone::Close();
}

const char* CTAPIPhone::GetLogName() { return m_name.empty() ? nullptr : m_name.c_str(); }

void CTAPIPhone::Log(const char* format, ...) {
    if (!m_owner) return;
    va_list args;
    va_start(args, format);
    m_owner->WriteLogV(LOG_DEBUG, 0, m_name.c_str(), format, args);
    va_end(args);
}

LONG CTAPIPhone::Init(CVesmor* owner, CTapiConnection* connection, DWORD deviceId) {
    LONG r = CTapiPhone::Init(connection, deviceId);
    m_openPrivilege = PHONEPRIVILEGE_OWNER;
    m_owner = owner;
    m_lastResult = 0;
    m_extLowVersion = 0;
    m_extHighVersion = 0;
    m_name = GetPhoneName();
    return r;
}

HRESULT CTAPIPhone::Open(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    LONG r = CTapiPhone::Open(this, m_openPrivilege, GetAPIVersion(), GetExtVersion());
    m_lastResult = r;
    *opened = r >= 0 ? -1 : 0;
    char error[64];
    if (r >= 0) {
        m_name = GetPhoneName();
        Log("Phone Opened.");
        LONG s = SetStatusMessages(0xFFFFFF, 62, 3);
        if (s != 0 && m_owner) {
            m_owner->PhoneErrorText(s, error, sizeof(error));
            m_owner->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "SetStatusMessages()", error);
        }
    } else if (m_owner) {
        m_owner->PhoneErrorText(r, error, sizeof(error));
        m_owner->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "ITAPIPhone.Open()", error);
    }
    return S_OK;
}

HRESULT CTAPIPhone::Close() {
    CTapiPhone::Close();
    return S_OK;
}

HRESULT CTAPIPhone::get_IsOpen(VARIANT_BOOL_T* open) {
    if (!open) return E_INVALIDARG;
    *open = IsOpen() ? -1 : 0;
    return S_OK;
}

HRESULT CTAPIPhone::get_DeviceID(LONG* id) {
    if (!id) return E_INVALIDARG;
    *id = static_cast<LONG>(GetDeviceID());
    return S_OK;
}

HRESULT CTAPIPhone::get_Handle(LONG* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = static_cast<LONG>(GetHandle());
    return S_OK;
}

HRESULT CTAPIPhone::get_DeviceName(std::string& name) {
    name = m_name;
    return S_OK;
}

void CTAPIPhone::OnCreated() { OnPhoneDynamicCreate(); }

void CTAPIPhone::OnRemoved() { OnPhoneDynamicRemove(); }

void CTAPIPhone::OnPhoneDynamicCreate() {
    Log("OnPhoneDynamicCreate, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_owner) m_owner->Fire_OnPhoneDynamicCreate(this);
}

void CTAPIPhone::OnPhoneDynamicRemove() {
    Log("OnPhoneDynamicRemove, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_owner) m_owner->Fire_OnPhoneDynamicRemove(this);
}
