// The public line object: one per telephony line device per registered control.
#pragma once

#include <string>

#include "control/InvisibleWindow.h"
#include "control/MyIUnknown.h"
#include "tapi/TapiLine.h"

class CVesmor;
class CTapiConnection;
class CTAPIPhone;
class CWaveFormat;
class CAtCmdCall;
class CEnumTAPIAddress;
class CTAPICalls;
class CBaseTTS;
class CBaseReco;

typedef int16_t VARIANT_BOOL_T;

class CLine : public InvisibleWindowSink, public IMyIUnknown, public CTapiLine {
public:
    CLine();

    // ---- IMyIUnknown: the whole line goes.
    void DeleteSelf() { Destroy(); }
    IMyIUnknown* GetUnknown() override { return this; }
    const char* GetLogName() override;
    CVesmor* GetOwnerControl() override { return m_owner; }

    // ---- Life: negotiation, name, owner, addresses.
    void Init(CVesmor* owner, CTapiConnection* connection, DWORD deviceId);
    HRESULT Open(VARIANT_BOOL_T* opened);
    HRESULT Close(VARIANT_BOOL_T* closed);
    // Opens the TAPI line with this line as callback instance; the TAPI result.
    LONG OpenDevice(DWORD privileges, DWORD mediaModes);
    void FindLinePhone();
    void GatherAddressInformation();

    // ---- Properties
    HRESULT get_DeviceName(std::string& name);
    HRESULT get_Name(std::string& name);
    HRESULT get_DeviceID(LONG* id);
    HRESULT get_Handle(LONG* handle);
    HRESULT get_Opened(VARIANT_BOOL_T* opened);
    HRESULT get_IsAvailable(VARIANT_BOOL_T* available);
    HRESULT get_LastRequestID(LONG* request);
    HRESULT get_MediaModes(LONG* modes);
    HRESULT set_MediaModes(LONG modes);
    HRESULT get_Privilege(LONG* privilege);
    HRESULT set_Privilege(LONG privilege);

    const std::string& GetName() const { return m_name; }
    CVesmor* GetOwner() const { return m_owner; }
    CTAPIPhone* GetPhone() const { return m_phone; }
    DWORD GetLastRequest() const { return m_lastRequest; }
    void SetLastRequest(DWORD value) { m_lastRequest = value; }

    // A LOG_DEBUG entry with the line's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- The line's share of the TAPI hooks
    CTapiCall* GetCall(DWORD callHandle) override;
    void OnLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) override;
    void OnCreated() override;
    void OnRemoved() override;
    void OnLineDynamicCreate();
    void OnLineDynamicRemove();

    // The hidden window of AT-command mode.
    LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    // Runs the teardown; destruction goes through IMyIUnknown::Destroy.
    ~CLine() override;

private:
    void Teardown();

    CWaveFormat* m_recordFormat = nullptr;
    CWaveFormat* m_playbackFormat = nullptr;
    DWORD m_consultCall = 0;
    DWORD m_confCall = 0;
    std::string m_name;
    CVesmor* m_owner = nullptr;
    std::shared_ptr<LINEADDRESSCAPS> m_address0Caps;  // the address object's cached block
    VARIANT_BOOL_T m_atCommandMode = 0;
    CAtCmdCall* m_atCall = nullptr;
    std::string m_versionText;
    DWORD m_mediaModes = LINEMEDIAMODE_INTERACTIVEVOICE;
    CTAPIPhone* m_phone = nullptr;  // not owned
    std::string m_initString;
    CEnumTAPIAddress* m_addressCollection = nullptr;
    CTAPICalls* m_callCollection = nullptr;
    DWORD m_lastRequest = 0;
    DWORD m_bearerMode = LINEBEARERMODE_VOICE;
    DWORD m_callParamFlags = 0;
    DWORD m_addressId = 0;
    bool m_useCallParams = false;
    DWORD m_privilege = LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER;
    CBaseTTS* m_tts = nullptr;
    CBaseReco* m_reco = nullptr;
    std::string m_ttsEngineText = "?";
    std::string m_srEngineText = "?";
    CInvisibleWindow m_atWindow;
};
