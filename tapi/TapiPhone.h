// One telephony phone device: the TAPI side of a phone object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/telephony/tapi.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CTapiConnection;
class IMyIUnknown;
class IEngineHost;

class CTapiPhone : public CTapiObject {
public:
    static constexpr DWORD kRemovedFlag = 1;
    static constexpr DWORD kNoDeviceId = 0xFFFFFFFFu;
    static constexpr DWORD kPhoneCapsStartSize = 1220;
    static constexpr DWORD kPhoneStatusStartSize = 1128;

    CTapiPhone() = default;
    // Closes the phone and frees both blocks.
    ~CTapiPhone() override;

    // The public object this wrapper is part of, which carries the reference count; null for a bare
    // wrapper.
    virtual IMyIUnknown* GetUnknown();
    // The name the wrapper's log lines carry; null for none.
    virtual const char* GetLogName();
    // The control the phone object belongs to; null for a bare wrapper.
    virtual IEngineHost* GetOwnerControl();

    // ---- Hooks
    // 0 once the device was removed, else 0xFFFFFFFF.
    virtual DWORD IsAvailable();
    // The phone handle becomes 0.
    virtual void OnClose();
    virtual void OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3);
    virtual void OnButton(DWORD buttonOrLamp, DWORD buttonMode, DWORD buttonState);
    // PHONESTATE_CAPSCHANGE with capabilities cached refetches them; any other bit with a status cached
    // refetches the status.
    virtual void OnStateChanged(DWORD phoneState, DWORD details);
    virtual void OnCreated();
    virtual void OnRemoved();
    // Run when the phone's client leaves the connection: the phone object closes its device.
    virtual void OnClientRemoved();
    // Runs OnClose.
    virtual void OnCloseMessage();

    // The phone callback's entry for every message that is not one of the connection's.
    virtual void OnPhoneMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3);

    // Stores the connection and the device id (whatever the result) and negotiates the API version;
    // returns the negotiation's result.
    LONG Init(CTapiConnection* connection, DWORD deviceId);
    DWORD GetAPIVersion() const { return m_apiVersion.load(); }
    DWORD GetDeviceID() const { return m_deviceId.load(); }
    bool IsOpen() const { return m_phoneHandle.load() != 0; }
    HPHONE GetHandle() const { return m_phoneHandle.load(); }
    bool IsRemoved() const { return (m_flags.load() & kRemovedFlag) != 0; }
    void SetRemoved() { m_flags.fetch_or(kRemovedFlag); }
    DWORD GetExtVersion() const { return m_extVersion.load(); }
    const PHONEEXTENSIONID& GetExtensionID() const { return m_extensionId; }

    std::shared_ptr<PHONECAPS> GetDevCaps(bool refresh = false);
    std::shared_ptr<PHONESTATUS> GetStatus(bool refresh = false);
    std::string GetProviderInfo();
    std::string GetPhoneName();
    // The display of the status (the cached one; fetched once when none is cached): UTF-16 text (its first character followed by a zero
    // byte, at least 2 bytes) comes back converted, anything else as the display's bytes up to a NUL.
    // Empty without a status or with an empty display.
    std::string GetDisplay();

    // The phoneOpen result; 0 without doing anything when already open. apiVersion 0: the negotiated one;
    // extVersion 0: the stored one. The callback phone receives the phone's messages (null: none).
    LONG Open(CTapiPhone* callbackPhone, DWORD privilege, DWORD apiVersion = 0, DWORD extVersion = 0);
    // 0 when not open (no close hook); otherwise phoneClose, OnClose and phoneClose's result.
    LONG Close();
    LONG SetStatusMessages(DWORD phoneStates, DWORD buttonModes, DWORD buttonStates);
    // The extension version negotiated within [low, high] (also kept as the stored one); 0 on failure,
    // the stored value then being whatever the negotiation left in it.
    DWORD NegotiateExtVersion(DWORD low, DWORD high);

    // ---- Phone operations
    // Waited for up to 60,000 ms: the reply's result, 0xFFFFFFFF without one. The data travels in a copy
    // that the request keeps; what the provider wrote into it is copied back on success.
    DWORD DevSpecific(void* data, DWORD size);
    // Registered and not waited for: the request identifier, 0 or the error comes back.
    LONG SetVolume(DWORD hookSwitchDev, DWORD volume);
    LONG SetGain(DWORD hookSwitchDev, DWORD gain);
    LONG SetHookSwitch(DWORD hookSwitchDevs, DWORD mode);
    // Row 0, column 0, the text's length in bytes without its terminator.
    LONG SetDisplay(const char* text);
    // The lamp's mode, 0 when phoneGetLamp fails.
    DWORD GetLamp(DWORD lampId);

protected:
    HPHONEAPP PhoneApp() const;
    void LogPhone(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DropCallbackInstance();

    std::atomic<DWORD> m_flags{0};
    CTapiConnection* m_connection = nullptr;
    std::atomic<HPHONE> m_phoneHandle{0};
    std::atomic<DWORD> m_deviceId{kNoDeviceId};
    std::atomic<DWORD> m_apiVersion{0};
    std::mutex m_blockLock;
    std::shared_ptr<PHONECAPS> m_phoneCaps;
    std::shared_ptr<PHONESTATUS> m_phoneStatus;
    PHONEEXTENSIONID m_extensionId{};
    std::atomic<DWORD> m_extVersion{0};
    std::atomic<DWORD_PTR> m_callbackInstance{0};
};
