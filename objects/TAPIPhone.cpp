#include "objects/TAPIPhone.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/ErrorText.h"
#include "control/StringTable.h"
#include "control/EngineSeams.h"
#include "tapi/Conversion.h"
#include "tapi/TapiConnection.h"

const char* const kPhoneStateNames[] = {
    "PS_OTHER",          "PS_CONNECTED",      "PS_DISCONNECTED",     "PS_OWNER",          "PS_MONITORS",
    "PS_DISPLAY",        "PS_LAMP",           "PS_RINGMODE",         "PS_RINGVOLUME",     "PS_HANDSETHOOKSWITCH",
    "PS_HANDSETVOLUME",  "PS_HANDSETGAIN",    "PS_SPEAKERHOOKSWITCH", "PS_SPEAKERVOLUME", "PS_SPEAKERGAIN",
    "PS_HEADSETHOOKSWITCH", "PS_HEADSETVOLUME", "PS_HEADSETGAIN",    "PS_SUSPEND",        "PS_RESUME",
    "PS_DEVSPECIFIC",    "PS_REINIT",         "PS_CAPSCHANGE",       "PS_REMOVED",        nullptr};
const char* const kButtonModeNames[] = {"BUTTONMODE_DUMMY",  "BUTTONMODE_CALL",  "BUTTONMODE_FEATURE",
                                        "BUTTONMODE_KEYPAD", "BUTTONMODE_LOCAL", "BUTTONMODE_DISPLAY",
                                        nullptr};
const char* const kButtonStateNames[] = {"BUTTONSTATE_UP", "BUTTONSTATE_DOWN", "BUTTONSTATE_UNKNOWN",
                                         "BUTTONSTATE_UNAVAIL", nullptr};

namespace {

constexpr DWORD kAllPhoneStates = 0xFFFFFF;
constexpr DWORD kReportedButtonModes = 62;  // CALL, FEATURE, KEYPAD, LOCAL, DISPLAY
constexpr DWORD kReportedButtonStates = 3;  // UP, DOWN

}  // namespace

CTAPIPhone::~CTAPIPhone() {
    // First of all: no message may reach the phone from now on.
    DropCallbackInstance();
    CTapiPhone::Close();
}

const char* CTAPIPhone::GetLogName() { return m_name.empty() ? nullptr : m_name.c_str(); }

void CTAPIPhone::Log(const char* format, ...) {
    if (!GetSeams()) return;
    va_list args;
    va_start(args, format);
    m_seams.log->WriteLogV(LOG_DEBUG, 0, m_name.c_str(), format, args);
    va_end(args);
}

LONG CTAPIPhone::Init(const EngineSeams& seams, CTapiConnection* connection, DWORD deviceId) {
    LONG r = CTapiPhone::Init(connection, deviceId);
    m_openPrivilege = PHONEPRIVILEGE_OWNER;
    m_seams = seams;
    m_lastResult = 0;
    m_extLowVersion = 0;
    m_extHighVersion = 0;
    m_name = GetPhoneName();
    return r;
}

// ---------------------------------------------------------------------------------------------------
// Open and close

HRESULT CTAPIPhone::Open(VARIANT_BOOL_T* opened) {
    if (!opened) return E_INVALIDARG;
    LONG r = CTapiPhone::Open(this, m_openPrivilege, GetAPIVersion(), GetExtVersion());
    m_lastResult = r;
    *opened = r >= 0 ? -1 : 0;
    char error[64];
    if (r >= 0) {
        // The name is read by the log lines of the delivering thread: it is only replaced when it changed.
        std::string name = GetPhoneName();
        if (name != m_name) m_name = name;
        Log("Phone Opened.");
        LONG s = SetStatusMessages(kAllPhoneStates, kReportedButtonModes, kReportedButtonStates);
        if (s != 0 && GetSeams()) {
            m_seams.log->PhoneErrorText(s, error, sizeof(error));
            m_seams.log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "SetStatusMessages()", error);
        }
    } else if (GetSeams()) {
        m_seams.log->PhoneErrorText(r, error, sizeof(error));
        m_seams.log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "ITAPIPhone.Open()", error);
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

HRESULT CTAPIPhone::get_IsValid(VARIANT_BOOL_T* valid) { return valid ? S_OK : E_INVALIDARG; }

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

// ---------------------------------------------------------------------------------------------------
// Extension

#define VESMOR_PHONE_GETTER(name, expression) \
    HRESULT CTAPIPhone::name(LONG* out) {     \
        if (!out) return E_INVALIDARG;        \
        *out = static_cast<LONG>(expression); \
        return S_OK;                          \
    }

VESMOR_PHONE_GETTER(get_ExtensionID0, GetExtensionID().dwExtensionID0)
VESMOR_PHONE_GETTER(get_ExtensionID1, GetExtensionID().dwExtensionID1)
VESMOR_PHONE_GETTER(get_ExtensionID2, GetExtensionID().dwExtensionID2)
VESMOR_PHONE_GETTER(get_ExtensionID3, GetExtensionID().dwExtensionID3)
VESMOR_PHONE_GETTER(get_ExtensionLowVersion, m_extLowVersion)
VESMOR_PHONE_GETTER(get_ExtensionHighVersion, m_extHighVersion)
VESMOR_PHONE_GETTER(get_ExtensionVersion, GetExtVersion())

void CTAPIPhone::NegotiateIfRanged() {
    if (m_extHighVersion > 0 && m_extHighVersion >= m_extLowVersion) NegotiateExtVersion(m_extLowVersion, m_extHighVersion);
}

HRESULT CTAPIPhone::set_ExtensionLowVersion(LONG value) {
    m_extLowVersion = static_cast<DWORD>(value);
    NegotiateIfRanged();
    return S_OK;
}

HRESULT CTAPIPhone::set_ExtensionHighVersion(LONG value) {
    m_extHighVersion = static_cast<DWORD>(value);
    NegotiateIfRanged();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Capabilities

HRESULT CTAPIPhone::get_ProviderInfo(std::string& info) {
    info = GetProviderInfo();
    return S_OK;
}

VESMOR_PHONE_GETTER(get_NumButtonLamps, FieldOf(GetDevCaps(), &PHONECAPS::dwNumButtonLamps))
VESMOR_PHONE_GETTER(get_NumRingModes, FieldOf(GetDevCaps(), &PHONECAPS::dwNumRingModes))
VESMOR_PHONE_GETTER(get_PhoneDevices, FieldOf(GetDevCaps(), &PHONECAPS::dwHookSwitchDevs))
VESMOR_PHONE_GETTER(get_HandSetModeCaps, FieldOf(GetDevCaps(), &PHONECAPS::dwSettableHandsetHookSwitchModes))
VESMOR_PHONE_GETTER(get_HeadSetModeCaps, FieldOf(GetDevCaps(), &PHONECAPS::dwSettableHeadsetHookSwitchModes))
VESMOR_PHONE_GETTER(get_SpeakerModeCaps, FieldOf(GetDevCaps(), &PHONECAPS::dwSettableSpeakerHookSwitchModes))
VESMOR_PHONE_GETTER(get_HandSetCaps, GetHookSwitchCaps(PHONEHOOKSWITCHDEV_HANDSET))
VESMOR_PHONE_GETTER(get_HeadSetCaps, GetHookSwitchCaps(PHONEHOOKSWITCHDEV_HEADSET))
VESMOR_PHONE_GETTER(get_SpeakerCaps, GetHookSwitchCaps(PHONEHOOKSWITCHDEV_SPEAKER))

LONG CTAPIPhone::GetHookSwitchCaps(DWORD hookSwitchDev) {
    std::shared_ptr<PHONECAPS> caps = GetDevCaps();
    if (!caps) return 0;
    LONG bits = 0;
    if (caps->dwGainFlags & hookSwitchDev) bits |= kCapGain;
    if (caps->dwHookSwitchDevs & hookSwitchDev) bits |= kCapExists;
    if (caps->dwVolumeFlags & hookSwitchDev) bits |= kCapVolume;
    return bits;
}

// ---------------------------------------------------------------------------------------------------
// Hook switch, volume, gain, display

HRESULT CTAPIPhone::SetterResult(LONG result, const char* label) {
    m_lastResult = result;
    if (result >= 0) return S_OK;
    char error[64] = "";
    if (GetSeams()) {
        m_seams.log->PhoneErrorText(result, error, sizeof(error));
        m_seams.log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, label, error);
    }
    char text[256];
    std::snprintf(text, sizeof(text), MessageText(122), label, error);
    return SetErrMsg(E_FAIL, text);
}

VESMOR_PHONE_GETTER(get_HandSetMode, FieldOf(GetStatus(), &PHONESTATUS::dwHandsetHookSwitchMode))
VESMOR_PHONE_GETTER(get_HeadSetMode, FieldOf(GetStatus(), &PHONESTATUS::dwHeadsetHookSwitchMode))
VESMOR_PHONE_GETTER(get_SpeakerMode, FieldOf(GetStatus(), &PHONESTATUS::dwSpeakerHookSwitchMode))
VESMOR_PHONE_GETTER(get_HandSetVolume, FieldOf(GetStatus(), &PHONESTATUS::dwHandsetVolume))
VESMOR_PHONE_GETTER(get_HeadSetVolume, FieldOf(GetStatus(), &PHONESTATUS::dwHeadsetVolume))
VESMOR_PHONE_GETTER(get_SpeakerVolume, FieldOf(GetStatus(), &PHONESTATUS::dwSpeakerVolume))
VESMOR_PHONE_GETTER(get_HandSetGain, FieldOf(GetStatus(), &PHONESTATUS::dwHandsetGain))
VESMOR_PHONE_GETTER(get_HeadSetGain, FieldOf(GetStatus(), &PHONESTATUS::dwHeadsetGain))
VESMOR_PHONE_GETTER(get_SpeakerGain, FieldOf(GetStatus(), &PHONESTATUS::dwSpeakerGain))

#undef VESMOR_PHONE_GETTER

HRESULT CTAPIPhone::set_HandSetMode(LONG mode) {
    return SetterResult(SetHookSwitch(PHONEHOOKSWITCHDEV_HANDSET, static_cast<DWORD>(mode)), "HandSetMode");
}
HRESULT CTAPIPhone::set_HeadSetMode(LONG mode) {
    return SetterResult(SetHookSwitch(PHONEHOOKSWITCHDEV_HEADSET, static_cast<DWORD>(mode)), "HeadSetMode");
}
HRESULT CTAPIPhone::set_SpeakerMode(LONG mode) {
    return SetterResult(SetHookSwitch(PHONEHOOKSWITCHDEV_SPEAKER, static_cast<DWORD>(mode)), "SpeakerMode");
}
HRESULT CTAPIPhone::set_HandSetVolume(LONG volume) {
    return SetterResult(SetVolume(PHONEHOOKSWITCHDEV_HANDSET, static_cast<DWORD>(volume)), "HandSetVolume");
}
HRESULT CTAPIPhone::set_HeadSetVolume(LONG volume) {
    return SetterResult(SetVolume(PHONEHOOKSWITCHDEV_HEADSET, static_cast<DWORD>(volume)), "HeadSetVolume");
}
HRESULT CTAPIPhone::set_SpeakerVolume(LONG volume) {
    return SetterResult(SetVolume(PHONEHOOKSWITCHDEV_SPEAKER, static_cast<DWORD>(volume)), "SpeakerVolume");
}
HRESULT CTAPIPhone::set_HandSetGain(LONG gain) {
    return SetterResult(SetGain(PHONEHOOKSWITCHDEV_HANDSET, static_cast<DWORD>(gain)), "HandSetGain");
}
HRESULT CTAPIPhone::set_HeadSetGain(LONG gain) {
    return SetterResult(SetGain(PHONEHOOKSWITCHDEV_HEADSET, static_cast<DWORD>(gain)), "HeadSetGain");
}
HRESULT CTAPIPhone::set_SpeakerGain(LONG gain) {
    return SetterResult(SetGain(PHONEHOOKSWITCHDEV_SPEAKER, static_cast<DWORD>(gain)), "SpeakerGain");
}

HRESULT CTAPIPhone::get_Display(std::string& text) {
    text = GetDisplay();
    return S_OK;
}

HRESULT CTAPIPhone::set_Display(const char* text) { return SetterResult(SetDisplay(text), "Set Display"); }

HRESULT CTAPIPhone::GetButtonLampMode(LONG lampId, LONG* mode) {
    if (!mode) return E_INVALIDARG;
    *mode = static_cast<LONG>(GetLamp(static_cast<DWORD>(lampId)));
    return S_OK;
}

HRESULT CTAPIPhone::DevSpecific(VARIANT* data, VARIANT_BOOL_T* ok) {
    if (!data || !ok) return E_INVALIDARG;
    *ok = 0;
    std::vector<BYTE> bytes = DeviceSpecificBytes(*data);
    if (bytes.empty()) {
        Log("Wrong Parameter");
        return E_INVALIDARG;
    }
    DWORD result = CTapiPhone::DevSpecific(bytes.data(), static_cast<DWORD>(bytes.size()));
    m_lastResult = static_cast<LONG>(result);
    if (result == 0) {
        ReturnDeviceSpecificBytes(data, bytes);
        Log("DevSpecific() [Phone], specific data(%d bytes) sent successfully.", static_cast<int>(bytes.size()));
        *ok = -1;
    } else if (GetSeams()) {
        char error[64];
        m_seams.log->PhoneErrorText(static_cast<LONG>(result), error, sizeof(error));
        m_seams.log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "DevSpecific()", error);
    }
    return S_OK;
}

HRESULT CTAPIPhone::get_OpenPrivilege(LONG* privilege) {
    if (!privilege) return E_INVALIDARG;
    *privilege = static_cast<LONG>(m_openPrivilege);
    return S_OK;
}

HRESULT CTAPIPhone::set_OpenPrivilege(LONG privilege) {
    m_openPrivilege = static_cast<DWORD>(privilege);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Hooks

void CTAPIPhone::OnClose() { CTapiPhone::OnClose(); }

void CTAPIPhone::OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3) {
    OnPhoneDevSpecific(device, param1, param2, param3);
}

void CTAPIPhone::OnButton(DWORD buttonOrLamp, DWORD buttonMode, DWORD buttonState) {
    OnPhoneButton(buttonOrLamp, buttonMode, buttonState);
}

void CTAPIPhone::OnStateChanged(DWORD phoneState, DWORD details) { OnPhoneStateChanged(phoneState, details); }

void CTAPIPhone::OnCreated() { OnPhoneDynamicCreate(); }

void CTAPIPhone::OnRemoved() { OnPhoneDynamicRemove(); }

void CTAPIPhone::OnPhoneDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3) {
    CTapiPhone::OnDevSpecific(device, param1, param2, param3);
    Log("OnPhoneDevSpecific, Param1=%d,Param2=%d,Param3=%d", static_cast<int>(param1), static_cast<int>(param2),
        static_cast<int>(param3));
    if (GetSeams())
        m_seams.events->Fire_OnPhoneDevSpecific(this, static_cast<LONG>(param1), static_cast<LONG>(param2),
                                         static_cast<LONG>(param3));
}

void CTAPIPhone::OnPhoneButton(DWORD buttonOrLamp, DWORD buttonMode, DWORD buttonState) {
    CTapiPhone::OnButton(buttonOrLamp, buttonMode, buttonState);
    const std::string mode = FirstFlagName(buttonMode, kButtonModeNames);
    const std::string state = FlagNamesText(buttonState, kButtonStateNames);
    Log("OnPhoneButton(), ID=%d, Mode=%s, State=%s", static_cast<int>(buttonOrLamp), mode.c_str(), state.c_str());
    if (GetSeams())
        m_seams.events->Fire_OnPhoneButton(this, static_cast<LONG>(buttonOrLamp), static_cast<LONG>(buttonMode),
                                    static_cast<LONG>(buttonState));
}

void CTAPIPhone::OnPhoneStateChanged(DWORD phoneState, DWORD details) {
    CTapiPhone::OnStateChanged(phoneState, details);
    const std::string states = FlagNamesText(phoneState, kPhoneStateNames);
    Log("OnPhoneStateChanged, PhoneState=%s,Detail=%d", states.c_str(), static_cast<int>(details));
    if (m_seams.events) m_seams.events->Fire_OnPhoneStateChanged(this, static_cast<LONG>(phoneState), static_cast<LONG>(details));
}

void CTAPIPhone::OnPhoneDynamicCreate() {
    CTapiPhone::OnCreated();
    Log("OnPhoneDynamicCreate, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_seams.events) m_seams.events->Fire_OnPhoneDynamicCreate(this);
}

void CTAPIPhone::OnPhoneDynamicRemove() {
    CTapiPhone::OnRemoved();
    Log("OnPhoneDynamicRemove, ID=%d", static_cast<int>(GetDeviceID()));
    if (m_seams.events) m_seams.events->Fire_OnPhoneDynamicRemove(this);
}
