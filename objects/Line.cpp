#include "objects/Line.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "control/ErrorText.h"
#include "control/Vesmor.h"
#include "objects/TAPIPhone.h"
#include "tapi/TapiAddress.h"
#include "tapi/TapiCall.h"
#include "tapi/TapiConnection.h"

namespace {

// Media-mode names by bit, for the open log lines.
const char* const kMediaModeNames[] = {
    "",        "Unknown", "InteractiveVoice", "AutomatedVoice", "DataModem", "G3FAX", "TDD",
    "G4FAX",   "DigitalData", "Teletex", "VideoTex", "Telex", "Mixed", "ADSI", "VoiceView", nullptr,
};

// The call object a line makes for a call handle it does not know yet, until the full call object
// takes its place.
class CLineCall : public IMyIUnknown, public CTapiCall {
public:
    IMyIUnknown* GetUnknown() override { return this; }

protected:
    ~CLineCall() override = default;
};

void ReleaseUnknown(IMyIUnknown* unknown) {
    if (unknown && unknown->Release() == 0) unknown->Destroy();
}

}  // namespace

CLine::CLine() = default;

CLine::~CLine() {
    // First of all: no message may reach the line from now on.
    DropCallbackInstance();
    Teardown();
}

const char* CLine::GetLogName() { return m_name.empty() ? nullptr : m_name.c_str(); }

void CLine::Teardown() {
    m_atWindow.Destroy();
    if (IsOpen() || m_atCall) {
        VARIANT_BOOL_T closed = 0;
        Close(&closed);
    }
    m_tts = nullptr;
    m_reco = nullptr;
    m_recordFormat = nullptr;
    m_playbackFormat = nullptr;
    m_addressCollection = nullptr;
    m_callCollection = nullptr;
    m_address0Caps.reset();
}

void CLine::Log(const char* format, ...) {
    if (!m_owner) return;
    char text[2048];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof(text), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    m_owner->WriteLog(LOG_DEBUG, 0, m_name.c_str(), "%s", text);
}

// ---------------------------------------------------------------------------------------------------
// Life

void CLine::Init(CVesmor* owner, CTapiConnection* connection, DWORD deviceId) {
    CTapiLine::Init(connection, deviceId);
    m_ttsEngineText = "?";
    m_srEngineText = "?";
    m_name = GetLineName();
    m_owner = owner;
    m_callCollection = nullptr;
    CreateAddresses();
    CTapiConnection& c = connection ? *connection : CTapiConnection::TapiConn;
    c.Log(LOG_TRACE, nullptr, "GatherAddressInformation");
    GatherAddressInformation();
    c.Log(LOG_TRACE, nullptr, "LineGetCaps");
}

void CLine::GatherAddressInformation() {
    std::shared_ptr<LINEDEVCAPS> caps = GetDevCaps();
    CTapiAddress* address = GetAddressAt(0);
    if (address)
        m_address0Caps = address->GetAddressCaps();
    else
        Log("Default address object is not available.");
    if (!caps || !m_address0Caps) return;
    DWORD features = 0;
    if (caps->dwGenerateDigitModes) features |= LINECALLFEATURE_GENERATEDIGITS;
    if (caps->dwGenerateToneModes) features |= LINECALLFEATURE_GENERATETONE;
    if (caps->dwMonitorDigitModes) features |= LINECALLFEATURE_MONITORDIGITS;
    if (caps->dwMonitorToneMaxNumEntries || caps->dwMonitorToneMaxNumFreq) features |= LINECALLFEATURE_MONITORTONES;
    m_address0Caps->dwCallFeatures |= features;
}

HRESULT CLine::Open(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    *opened = 0;
    if (GetHandle() != 0 || m_atCall) {
        Log("Already in Opened state.");
        *opened = -1;
        return S_OK;
    }
    LONG r = OpenDevice(m_privilege, m_mediaModes);
    *opened = r == 0 ? -1 : 0;
    if (r == LINEERR_INVALMEDIAMODE && !(m_mediaModes & LINEMEDIAMODE_DATAMODEM)) {
        Log("Try to open in Data Mode.(In Data mode, it can only dial or drop the call and it will have no voice "
            "capability such as play or rec .wav).");
        r = OpenDevice(m_privilege, LINEMEDIAMODE_DATAMODEM);
        *opened = r == 0 ? -1 : 0;
    }
    return S_OK;
}

LONG CLine::OpenDevice(DWORD privileges, DWORD mediaModes) {
    std::string modes = FlagNamesText(mediaModes, kMediaModeNames);
    LONG r = CTapiLine::Open(this, privileges, mediaModes, nullptr);
    if (r != 0) {
        if (m_owner) {
            char error[64];
            m_owner->LineErrorText(r, error, sizeof(error));
            m_owner->WriteLog(LOG_ERROR, 157, m_name.c_str(), nullptr, modes.c_str(), error);
            // The control's error code is the TAPI result.
            m_owner->LineErrorText(r, error, sizeof(error));
        }
    } else {
        Log("Opened in %s mode.", modes.c_str());
    }
    FindLinePhone();
    return r;
}

void CLine::FindLinePhone() {
    DWORD id = 0;
    if (GetIDForClass("tapi/phone", &id) != 0 || !m_owner) return;
    CTapiConnection* c = GetConnection();
    if (!c) return;
    CTapiPhone* phone = c->FindPhoneByDeviceId(id, m_owner->GetClient());
    if (phone) m_phone = static_cast<CTAPIPhone*>(phone);
}

HRESULT CLine::Close(VARIANT_BOOL_T* closed) {
    if (!closed) return E_INVALIDARG;
    *closed = 0;
    LONG r = CTapiLine::Close();
    if (r == 0) {
        if (m_owner) m_owner->WriteLog(LOG_DEBUG, 189, m_name.c_str(), nullptr);
        *closed = -1;
    } else if (static_cast<DWORD>(r) != kNotOpen) {
        if (m_owner) {
            char error[64];
            m_owner->LineErrorText(r, error, sizeof(error));
            m_owner->WriteLog(LOG_ERROR, 169, m_name.c_str(), nullptr, error);
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Properties

HRESULT CLine::get_DeviceName(std::string& name) {
    name = m_name;
    return S_OK;
}

HRESULT CLine::get_Name(std::string& name) { return get_DeviceName(name); }

HRESULT CLine::get_DeviceID(LONG* id) {
    if (!id) return E_INVALIDARG;
    *id = static_cast<LONG>(GetDeviceID());
    return S_OK;
}

HRESULT CLine::get_Handle(LONG* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = static_cast<LONG>(GetHandle());
    return S_OK;
}

HRESULT CLine::get_Opened(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    *opened = GetHandle() != 0 ? -1 : 0;
    return S_OK;
}

HRESULT CLine::get_IsAvailable(VARIANT_BOOL_T* available) {
    if (!available) return E_INVALIDARG;
    *available = IsAvailable() ? -1 : 0;
    return S_OK;
}

HRESULT CLine::get_LastRequestID(LONG* request) {
    if (!request) return E_INVALIDARG;
    *request = static_cast<LONG>(m_lastRequest);
    return S_OK;
}

HRESULT CLine::get_MediaModes(LONG* modes) {
    if (!modes) return E_INVALIDARG;
    *modes = static_cast<LONG>(m_mediaModes);
    return S_OK;
}

HRESULT CLine::set_MediaModes(LONG modes) {
    m_mediaModes = static_cast<DWORD>(modes);
    m_useCallParams = true;
    return S_OK;
}

HRESULT CLine::get_Privilege(LONG* privilege) {
    if (!privilege) return E_INVALIDARG;
    *privilege = static_cast<LONG>(m_privilege);
    return S_OK;
}

HRESULT CLine::set_Privilege(LONG privilege) {
    m_privilege = static_cast<DWORD>(privilege);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// TAPI hooks

CTapiCall* CLine::GetCall(DWORD callHandle) {
    if (callHandle == 0) return nullptr;
    if (CTapiCall* known = FindCall(callHandle)) return known;
    CLineCall* call = new (std::nothrow) CLineCall();
    if (!call) return nullptr;
    call->AddRef();  // the line's
    call->Init(this, callHandle);
    AddCall(call);
    // Two threads may meet here for one handle (the reply of a request and the call's first message):
    // the call that is first in the list stays, the other one goes again.
    CTapiCall* first = FindCall(callHandle);
    if (first != call) {
        RemoveCall(call, true);
        call->DetachLine();
        call->Init(nullptr, 0);  // the handle belongs to the call that stays
        ReleaseUnknown(call);
        return first;
    }
    OnNewCall(call);
    return call;
}

void CLine::OnLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
    const DWORD p1 = static_cast<DWORD>(param1);
    const DWORD p2 = static_cast<DWORD>(param2);
    const DWORD p3 = static_cast<DWORD>(param3);
    CTapiConnection& c = GetConnection() ? *GetConnection() : CTapiConnection::TapiConn;
    c.Log(LOG_TRACE, GetLogName(), "OnLineMessage(), dwMsg=%u", static_cast<unsigned>(message));
    switch (message) {
    case LINE_ADDRESSSTATE:
        if (device == GetHandle()) OnAddressState(p1, p2);
        break;
    case LINE_CALLINFO:
        OnCallInfo(device, p1);
        break;
    case LINE_CALLSTATE:
        OnCallState(device, p1, p2, p3);
        break;
    case LINE_DEVSPECIFIC:
        OnDevSpecific(device, p1, p2, p3);
        break;
    case LINE_DEVSPECIFICFEATURE:
        OnDevSpecificFeature(p1, p2, p3);
        break;
    case LINE_GATHERDIGITS:
        OnGatherDigits(device, p1);
        break;
    case LINE_GENERATE:
        OnGenerate(device, p1);
        break;
    case LINE_LINEDEVSTATE:
        OnLineDevState(p1, p2, p3);
        break;
    case LINE_MONITORDIGITS:
        OnMonitorDigits(device, p1, p2);
        break;
    case LINE_MONITORMEDIA:
        OnMonitorMedia(device, p1);
        break;
    case LINE_MONITORTONE:
        OnMonitorTone(device, p1);
        break;
    case LINE_AGENTSTATUS:
        OnAgentStatus(p1, p2, p3);
        break;
    case LINE_APPNEWCALL:
        GetCall(p2);
        break;
    default:
        break;
    }
}

void CLine::OnCreated() { OnLineDynamicCreate(); }

void CLine::OnRemoved() { OnLineDynamicRemove(); }

void CLine::OnLineDynamicCreate() {
    Log("OnLineDynamicCreate, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_owner) m_owner->Fire_OnLineDynamicCreate(this);
}

void CLine::OnLineDynamicRemove() {
    Log("OnLineDynamicRemove, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_owner) m_owner->Fire_OnLineDynamicRemove(this);
}

LRESULT CLine::OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return InvisibleWindowSink::OnWindowMessage(hwnd, message, wParam, lParam);
}
