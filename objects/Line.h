// The public line object: one per telephony line device per registered control.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/EngineSeams.h"
#include "control/InvisibleWindow.h"
#include "control/MyIUnknown.h"
#include "platform/win32/win32_com.h"
#include "tapi/TapiLine.h"

class CTapiConnection;
class CTAPIPhone;
class CTAPIAddress;
class CWaveFormat;
class CAtCmdCall;
class CCall;
class CEnumTAPIAddress;
class CTAPICalls;
class CBaseTTS;
class CBaseReco;
class CAddressTranslationInfo;

typedef int16_t VARIANT_BOOL_T;

class CLine : public InvisibleWindowSink, public IMyIUnknown, public CTapiLine {
public:
    // Size of the call parameters an outgoing call passes once a call parameter was set.
    static constexpr DWORD kCallParamsSize = 432;

    CLine();

    // ---- IMyIUnknown: the whole line goes.
    void DeleteSelf() { Destroy(); }
    IMyIUnknown* GetUnknown() override { return this; }
    const char* GetLogName() override;
    IEngineHost* GetOwnerControl() override { return m_seams.host; }

    // ---- Life
    // Negotiation, name, owner, addresses, address-0 features, the two wave formats.
    void Init(const EngineSeams& seams, CTapiConnection* connection, DWORD deviceId);
    // S_OK whatever TAPI answers (the outcome is in *opened); E_INVALIDARG for a null pointer, E_FAIL when
    // the AT-command open fails.
    HRESULT Open(VARIANT_BOOL_T* opened);
    HRESULT Close(VARIANT_BOOL_T* closed);
    // Opens the TAPI line with this line as callback instance; the TAPI result.
    LONG OpenDevice(DWORD privileges, DWORD mediaModes);
    void FindLinePhone();
    void GatherAddressInformation();
    // 0 when the modem's "UserInit" value now holds text (previous holds what it held before), else not 0.
    LONG SetModemUserInit(const std::string& text, std::string* previous);
    // The modem's registry key from the device-specific part of the (refetched) capabilities; false for
    // every line that is not a modem.
    bool GetModemRegistryKey(std::string& key);

    // ---- Outgoing calls
    // Always S_OK. With call: waits for the reply and hands out the new call with one reference (null on
    // failure). Without: the request is only issued (LastRequestID).
    HRESULT MakeCall(const char* number, CCall** call);

    // Issues the call request without waiting; out = a request id was issued.
    HRESULT MakeCallEx(const char* number, VARIANT_BOOL_T* issued);

    // ---- Line operations (LineOperations.cpp); S_OK unless an out pointer is null, the outcome in the
    // out value and the last request.
    // The line's call of a handle, or the first in a state (and state mode), with one reference added.
    HRESULT GetCallFromHandle(LONG callHandle, CCall** call);
    HRESULT FindCall(LONG stateMask, LONG stateModeMask, CCall** call);
    using CTapiLine::FindCall;
    using CTapiLine::DevSpecific;
    using CTapiLine::DevSpecificFeature;
    using CTapiLine::SCbus_Listen;
    using CTapiLine::SwapHold;
    using CTapiLine::TranslateAddress;
    using CTapiLine::TranslateDialog;
    using CTapiLine::UncompleteCall;
    HRESULT FindCallOfState(LONG stateMask, CCall** call);
    HRESULT SwapHold(CCall* activeCall, CCall* heldCall, VARIANT_BOOL_T* swapped);
    // The consultation and conference calls of the last transfer or conference set-up.
    HRESULT get_ConsultCall(CCall** call);
    HRESULT set_ConsultCall(CCall* call);
    HRESULT get_ConfCall(CCall** call);
    HRESULT set_ConfCall(CCall* call);
    DWORD GetConsultCallHandle() const { return m_consultCall; }
    void SetConsultCallHandle(DWORD handle) { m_consultCall = handle; }
    // Where an asynchronous transfer set-up has the service write the consultation call's handle.
    HCALL* ConsultCallField() { return &m_consultCall; }
    DWORD GetConfCallHandle() const { return m_confCall; }
    void SetConfCallHandle(DWORD handle) { m_confCall = handle; }
    HRESULT DevSpecific(VARIANT* data, LONG addressId, VARIANT_BOOL_T* sent);
    HRESULT DevSpecificFeature(LONG feature, VARIANT* data, VARIANT_BOOL_T* sent);
    HRESULT SetDeviceStatus(LONG statusBits, VARIANT_BOOL_T on, VARIANT_BOOL_T* done);
    HRESULT SCbus_Listen(CLine* other, VARIANT_BOOL_T* routed);
    HRESULT UncompleteCall(LONG completionId, VARIANT_BOOL_T* done);
    // Returns TAPI's result (0, 1 when the result object cannot be made, or the TAPI error).
    HRESULT TranslateAddress(const char* address, LONG card, LONG options, CAddressTranslationInfo** info);
    HRESULT TranslateDialog(LONG ownerWindow, const char* address, VARIANT_BOOL_T* done);
    HRESULT ConfigDlg(LONG ownerWindow, const char* deviceClass, VARIANT_BOOL_T* done);
    // The reply of a call's SetupTransferEx: logged, then OnSetupTransferExComplete.
    void OnSetupTransferExReply(DWORD result, DWORD requestId) override;

    // ---- Collections
    HRESULT get_Calls(CTAPICalls** calls);
    HRESULT get_Addresses(CEnumTAPIAddress** addresses);

    // ---- Properties
    HRESULT get_DeviceName(std::string& name);
    HRESULT get_Name(std::string& name);
    HRESULT get_DeviceID(LONG* id);
    HRESULT get_Handle(LONG* handle);
    HRESULT get_Opened(VARIANT_BOOL_T* opened);
    HRESULT set_Opened(VARIANT_BOOL_T opened);
    HRESULT get_IsAvailable(VARIANT_BOOL_T* available);
    HRESULT get_LastRequestID(LONG* request);
    HRESULT get_PlaybackFormat(CWaveFormat** format);
    HRESULT get_RecordFormat(CWaveFormat** format);
    HRESULT get_MediaModes(LONG* modes);
    HRESULT set_MediaModes(LONG modes);
    HRESULT get_BearerMode(LONG* mode);
    HRESULT set_BearerMode(LONG mode);
    HRESULT get_CallParamFlags(LONG* flags);
    HRESULT set_CallParamFlags(LONG flags);
    HRESULT get_AddressID(LONG* id);
    HRESULT set_AddressID(LONG id);
    HRESULT get_Privilege(LONG* privilege);
    HRESULT set_Privilege(LONG privilege);
    HRESULT get_InitString(std::string& text);
    HRESULT set_InitString(const char* text);
    HRESULT get_ATCommandMode(VARIANT_BOOL_T* mode);
    HRESULT set_ATCommandMode(VARIANT_BOOL_T mode);
    HRESULT get_ExtensionID0(LONG* value);
    HRESULT get_ExtensionID1(LONG* value);
    HRESULT get_ExtensionID2(LONG* value);
    HRESULT get_ExtensionID3(LONG* value);
    HRESULT get_ExtensionVersion(LONG* value);
    HRESULT get_ExtensionLowVersion(LONG* value);
    HRESULT set_ExtensionLowVersion(LONG value);
    HRESULT get_ExtensionHighVersion(LONG* value);
    HRESULT set_ExtensionHighVersion(LONG value);
    HRESULT get_PhoneID(LONG* id);
    HRESULT get_Phone(CTAPIPhone** phone);
    // Empty text (and *present false) when the line is not a modem or its port cannot be read.
    HRESULT get_CommDevice(std::string& port, bool* present = nullptr);

    // ---- Capability and status views (LineViews.cpp)
    // Line capabilities: numbers answer S_OK (0 where a field has no block behind it).
    HRESULT get_Caps(CLine** caps);
    HRESULT get_Negotiated_Version(std::string& version);
    HRESULT get_Provider_Info(std::string& info);
    HRESULT get_Switch_Info(std::string& info);
    HRESULT get_Bearer_Modes(LONG* modes);
    HRESULT get_Bearer_Modes_str(std::string& text);
    HRESULT get_Max_Data_Rate(LONG* rate);
    HRESULT get_Media_Modes(LONG* modes);
    HRESULT get_Media_Modes_Str(std::string& text);
    HRESULT get_Max_active_calls(LONG* count);
    HRESULT get_Line_Features(LONG* features);
    HRESULT get_Line_Features_Str(std::string& text);
    HRESULT get_GenerateToneModes(LONG* modes);
    HRESULT get_GenerateDigitModes(LONG* modes);
    HRESULT get_MonitorDigitModes(LONG* modes);
    HRESULT get_PermanentLineID(LONG* id);
    // The device-specific part as a byte array; empty without capabilities or with an empty part.
    HRESULT get_DevSpecificData(VARIANT* data);
    HRESULT get_Supports(std::string& classes);
    // Address-0 capabilities; texts stay empty without the block (the flag sentences are then not written).
    HRESULT get_Address_Type(LONG* sharing);
    HRESULT get_Address_Type_Str(std::string& text);
    HRESULT get_max_held_calls(LONG* count);
    HRESULT get_Max_conferenced_calls(LONG* count);
    HRESULT get_Address_Features(LONG* features);
    HRESULT get_Address_Features_Str(std::string& text);
    HRESULT get_Call_Features(LONG* features);
    HRESULT get_Call_Features_Str(std::string& text);
    HRESULT get_Address_Capability_Flag(LONG* flags);
    HRESULT get_Address_Capability_Flag_Str(std::string& text);
    HRESULT get_CallStates(LONG* states);
    HRESULT get_CallStates_Str(std::string& text);
    HRESULT get_CallerIDFlags(LONG* flags);
    // Device status, fetched afresh at every read: E_FAIL while there is none (a closed line).
    HRESULT get_DevStatus(CLine** status);
    HRESULT get_NumOpens(LONG* value);
    HRESULT get_OpenMediaModes(LONG* value);
    HRESULT get_NumActiveCalls(LONG* value);
    HRESULT get_NumOnHoldCalls(LONG* value);
    HRESULT get_NumOnHoldPendCalls(LONG* value);
    HRESULT get_LineFeatures(LONG* value);
    HRESULT get_NumCallCompletions(LONG* value);
    HRESULT get_SignalLevel(LONG* value);
    HRESULT get_BatteryLevel(LONG* value);
    HRESULT get_RoamMode(LONG* value);
    HRESULT get_DevStatusFlags(LONG* value);
    HRESULT get_AvailableMediaModes(LONG* value);
    HRESULT get_TerminalModes(VARIANT* data);
    HRESULT get_AppInfo(VARIANT* data);
    HRESULT get_DevSpecific(VARIANT* data);
    // The number of ring modes of the capabilities (never fails).
    HRESULT get_RingMode(LONG* modes);

    const std::string& GetName() const { return m_name; }
    // The control that made the line, and what it handed the line (null for a line it never handed them).
    IEngineHost* GetOwner() const { return m_seams.host; }
    const EngineSeams* GetSeams() const { return m_seams.host ? &m_seams : nullptr; }
    CTAPIPhone* GetPhone() const { return m_phone; }
    DWORD GetLastRequest() const { return m_lastRequest; }
    void SetLastRequest(DWORD value) { m_lastRequest = value; }
    bool UsesCallParams() const { return m_useCallParams; }
    bool IsATCommandMode() const { return m_atCommandMode != 0; }
    // The engine cache: the line owns one text-to-speech engine and one recogniser, each with the key of
    // what it was made for (API generation, engine setting, device and format), and lends them to its
    // calls. Setting deletes the engine it replaces.
    CBaseTTS* GetCachedTTS() const { return m_tts; }
    const std::string& GetCachedTTSText() const { return m_ttsEngineText; }
    void SetCachedTTS(CBaseTTS* engine, const std::string& text);
    CBaseReco* GetCachedReco() const { return m_reco; }
    const std::string& GetCachedRecoText() const { return m_srEngineText; }
    void SetCachedReco(CBaseReco* engine, const std::string& text);
    // The capabilities of address 0 with the call features the line's own capabilities imply (digit and
    // tone generation and monitoring) added; null without that address or its capabilities. Every read
    // applies them again, so a refetched block has them too.
    std::shared_ptr<LINEADDRESSCAPS> GetAddress0Caps();

    // ---- AT-command mode: raw bytes to the modem (a carriage return appended) and its last reply.
    HRESULT ATCMDMode_Write2(const BYTE* bytes, LONG length);
    HRESULT ATCMDMode_Write(const std::vector<uint8_t>& bytes, VARIANT_BOOL_T* written);
    HRESULT ATCMDMode_ReadString(std::string& text);
    // The AT-command call while the line is open in AT-command mode (no reference added).
    CAtCmdCall* GetATCall() const { return m_atCall; }

    // A LOG_DEBUG entry with the line's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- Calls of the line
    // The call object of a handle with one reference added for the caller; with create, a call the line
    // does not know yet is made (and announced with OnNewCall) first. Null when there is none.
    CCall* AcquireCall(DWORD callHandle, bool create);
    // The first call of the line in one of the states, with one reference added; null when none.
    CCall* AcquireCallByState(DWORD stateMask);
    // Gives back a reference taken by AcquireCall; the holder that sees the count reach 0 destroys.
    static void ReleaseCall(CCall* call);
    // The end-of-call notification (message 1053) to the control's dispatcher. The line carries one
    // reference for the message; the dispatcher gives it back once it has handled the message.
    void NotifyEndCall();

    // ---- The line's share of the TAPI hooks
    CHeldCall GetCall(DWORD callHandle) override;
    void OnLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) override;
    void CreateAddresses() override;
    void OnAddressState(DWORD addressId, DWORD states) override;
    void OnCallInfo(DWORD callHandle, DWORD infoStates) override;
    void OnCallState(DWORD callHandle, DWORD state, DWORD mode, DWORD privilege) override;
    // Call states of calls this line let go when it closed reach those calls (when they still exist).
    void OnClosedLineMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2,
                             DWORD_PTR param3) override;
    void OnDevSpecific(DWORD device, DWORD param1, DWORD param2, DWORD param3) override;
    void OnDevSpecificFeature(DWORD param1, DWORD param2, DWORD param3) override;
    void OnGatherDigits(DWORD callHandle, DWORD termination) override;
    void OnGenerate(DWORD callHandle, DWORD termination) override;
    void OnLineDevState(DWORD states, DWORD param2, DWORD param3) override;
    void OnMonitorDigits(DWORD callHandle, DWORD digit, DWORD digitMode) override;
    void OnMonitorMedia(DWORD callHandle, DWORD mediaMode) override;
    void OnMonitorTone(DWORD callHandle, DWORD appSpecific) override;
    void OnNewCall(CTapiCall* call) override;
    void OnCreated() override;
    void OnRemoved() override;
    void OnClientRemoved() override {
        VARIANT_BOOL_T closed = 0;
        Close(&closed);
    }
    // LINE_CALLINFO: the call's information refetched, logged and reported.
    void OnCallInfoChange(DWORD callHandle, DWORD infoStates);
    void OnLineDynamicCreate();
    void OnLineDynamicRemove();
    // Reports the caller of a call from its freshly read information, once per distinct caller.
    void ReportCallerID(CCall* call, bool fromCallInfo);

    // The hidden window of AT-command mode.
    LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnATWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // Runs the teardown; destruction goes through IMyIUnknown::Destroy.
    ~CLine() override;

private:
    void Teardown();
    // The AT-command branches of Open and Close.
    HRESULT OpenATCommandMode(VARIANT_BOOL_T* opened);
    HRESULT DevStatusField(LONG* value, DWORD LINEDEVSTATUS::*field);
    HRESULT DevStatusPart(VARIANT* data, DWORD LINEDEVSTATUS::*size, DWORD LINEDEVSTATUS::*offset);
    LONG CloseATCommandMode();
    HRESULT MakeATCall(const std::string& number, CCall** call);
    void ListATCall();
    void FireATCallerId(const std::string& name, const std::string& number);
    // The first call of the list for which match holds, with one reference added.
    CCall* HoldCallWhere(const std::function<bool(CTapiCall*)>& match);
    void OnIdleState(CCall* call);
    void HandleCallState(CCall* call, DWORD state, DWORD mode, DWORD privilege);

    CWaveFormat* m_recordFormat = nullptr;
    CWaveFormat* m_playbackFormat = nullptr;
    HCALL m_consultCall = 0;
    DWORD m_confCall = 0;
    std::string m_name;
    EngineSeams m_seams;
    VARIANT_BOOL_T m_atCommandMode = 0;
    CAtCmdCall* m_atCall = nullptr;
    bool m_atCallListed = false;  // the AT-command call is in the line's call list (with its reference)
    // Caller IDs (name, number) reported before their call's first ring was handled, oldest first, and
    // when the newest came.
    std::vector<std::pair<std::string, std::string>> m_atPendingCallerIds;
    DWORD m_atPendingCallerIdTick = 0;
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
