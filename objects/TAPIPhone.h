// The public phone object: one per telephony phone device per registered control.
//
// Getters read the cached capabilities (PHONECAPS) and status (PHONESTATUS, refetched by the phone's
// state messages) without a refresh and answer 0 while a block is missing. The setters of hook-switch
// mode, volume, gain and display send their request and do not wait for it: a request identifier or 0
// answers S_OK, an immediate refusal is logged as an error and answers E_FAIL. Each hook-switch device
// uses TAPI's number: handset 1, speaker 2, headset 4. The hooks run on the thread that delivers phone
// messages and fire the phone events there.
#pragma once

#include <string>

#include "control/EngineSeams.h"
#include "control/MyIUnknown.h"
#include "platform/win32/win32_com.h"
#include "tapi/TapiPhone.h"

class CTapiConnection;

typedef int16_t VARIANT_BOOL_T;

// Names of the phone-state bits, the button modes and the button states, as the event log lines spell them.
extern const char* const kPhoneStateNames[];
extern const char* const kButtonModeNames[];
extern const char* const kButtonStateNames[];

class CTAPIPhone : public IMyIUnknown, public CTapiPhone {
public:
    // The bits GetHookSwitchCaps answers.
    static constexpr LONG kCapGain = 1;    // gain settable
    static constexpr LONG kCapExists = 2;  // the device exists
    static constexpr LONG kCapVolume = 4;  // volume settable

    CTAPIPhone() = default;

    IMyIUnknown* GetUnknown() override { return this; }
    const char* GetLogName() override;
    IEngineHost* GetOwnerControl() override { return m_seams.host; }

    // Negotiates the API version; the negotiation's result (0 on success).
    LONG Init(const EngineSeams& seams, CTapiConnection* connection, DWORD deviceId);
    HRESULT Open(VARIANT_BOOL_T* opened);
    HRESULT Close();
    HRESULT get_IsOpen(VARIANT_BOOL_T* open);
    // S_OK for any pointer but null; the value is left as it was.
    HRESULT get_IsValid(VARIANT_BOOL_T* valid);
    HRESULT get_DeviceID(LONG* id);
    HRESULT get_Handle(LONG* handle);
    HRESULT get_DeviceName(std::string& name);

    // ---- Extension
    HRESULT get_ExtensionID0(LONG* value);
    HRESULT get_ExtensionID1(LONG* value);
    HRESULT get_ExtensionID2(LONG* value);
    HRESULT get_ExtensionID3(LONG* value);
    // Each setter stores its value and negotiates when the high version is above 0 and not below the low one.
    HRESULT get_ExtensionLowVersion(LONG* value);
    HRESULT set_ExtensionLowVersion(LONG value);
    HRESULT get_ExtensionHighVersion(LONG* value);
    HRESULT set_ExtensionHighVersion(LONG value);
    HRESULT get_ExtensionVersion(LONG* value);

    // ---- Capabilities
    HRESULT get_ProviderInfo(std::string& info);
    HRESULT get_NumButtonLamps(LONG* count);
    HRESULT get_NumRingModes(LONG* count);
    HRESULT get_PhoneDevices(LONG* devices);
    HRESULT get_HandSetModeCaps(LONG* modes);
    HRESULT get_HeadSetModeCaps(LONG* modes);
    HRESULT get_SpeakerModeCaps(LONG* modes);
    HRESULT get_HandSetCaps(LONG* caps);
    HRESULT get_HeadSetCaps(LONG* caps);
    HRESULT get_SpeakerCaps(LONG* caps);
    // kCapGain, kCapExists and kCapVolume of one device from the cached capabilities.
    LONG GetHookSwitchCaps(DWORD hookSwitchDev);

    // ---- Hook switch, volume, gain
    HRESULT get_HandSetMode(LONG* mode);
    HRESULT set_HandSetMode(LONG mode);
    HRESULT get_HeadSetMode(LONG* mode);
    HRESULT set_HeadSetMode(LONG mode);
    HRESULT get_SpeakerMode(LONG* mode);
    HRESULT set_SpeakerMode(LONG mode);
    HRESULT get_HandSetVolume(LONG* volume);
    HRESULT set_HandSetVolume(LONG volume);
    HRESULT get_HeadSetVolume(LONG* volume);
    HRESULT set_HeadSetVolume(LONG volume);
    HRESULT get_SpeakerVolume(LONG* volume);
    HRESULT set_SpeakerVolume(LONG volume);
    HRESULT get_HandSetGain(LONG* gain);
    HRESULT set_HandSetGain(LONG gain);
    HRESULT get_HeadSetGain(LONG* gain);
    HRESULT set_HeadSetGain(LONG gain);
    HRESULT get_SpeakerGain(LONG* gain);
    HRESULT set_SpeakerGain(LONG gain);

    // ---- Display, lamps, device-specific data, privilege
    HRESULT get_Display(std::string& text);
    HRESULT set_Display(const char* text);
    HRESULT GetButtonLampMode(LONG lampId, LONG* mode);
    // The data travels as bytes (a byte array, a text, or a 32-bit integer as 4 bytes); after success the
    // VARIANT holds what came back as a byte array.
    HRESULT DevSpecific(VARIANT* data, VARIANT_BOOL_T* ok);
    HRESULT get_OpenPrivilege(LONG* privilege);
    HRESULT set_OpenPrivilege(LONG privilege);

    const std::string& GetName() const { return m_name; }
    IEngineHost* GetOwner() const { return m_seams.host; }
    const EngineSeams* GetSeams() const { return m_seams.host ? &m_seams : nullptr; }
    DWORD GetOpenPrivilege() const { return m_openPrivilege; }
    LONG GetLastResult() const { return m_lastResult; }

    // A LOG_DEBUG entry with the phone's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- Hooks
    void OnClose() override;
    void OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3) override;
    void OnButton(DWORD buttonOrLamp, DWORD buttonMode, DWORD buttonState) override;
    void OnStateChanged(DWORD phoneState, DWORD details) override;
    void OnCreated() override;
    void OnRemoved() override;
    void OnClientRemoved() override { Close(); }
    void OnPhoneDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3);
    void OnPhoneButton(DWORD buttonOrLamp, DWORD buttonMode, DWORD buttonState);
    void OnPhoneStateChanged(DWORD phoneState, DWORD details);
    void OnPhoneDynamicCreate();
    void OnPhoneDynamicRemove();

protected:
    ~CTAPIPhone() override;

private:
    // A status or capability field, 0 while the block is missing.
    template <class Block, class Field>
    static LONG FieldOf(const std::shared_ptr<Block>& block, Field Block::*field) {
        return block ? static_cast<LONG>(block.get()->*field) : 0;
    }
    // The common tail of the setters: keeps the result, logs and refuses a negative one.
    HRESULT SetterResult(LONG result, const char* label);
    void NegotiateIfRanged();

    EngineSeams m_seams;
    DWORD m_openPrivilege = PHONEPRIVILEGE_OWNER;
    std::string m_name;
    LONG m_lastResult = 0;
    DWORD m_extLowVersion = 0;
    DWORD m_extHighVersion = 0;
};
