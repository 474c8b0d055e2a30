#include "tapi/TapiPhone.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "control/MyIUnknown.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"
#include "platform/win32/win32_text.h"

namespace {
constexpr int kPhoneCapsCalls = 6;
constexpr int kPhoneStatusCalls = 6;
constexpr DWORD kDevSpecificWaitMs = 60000;
}  // namespace

CTapiPhone::~CTapiPhone() {
    DropCallbackInstance();
    Close();
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_phoneCaps.reset();
    m_phoneStatus.reset();
}

IMyIUnknown* CTapiPhone::GetUnknown() { return nullptr; }

const char* CTapiPhone::GetLogName() { return nullptr; }

IEngineHost* CTapiPhone::GetOwnerControl() { return nullptr; }

HPHONEAPP CTapiPhone::PhoneApp() const {
    return m_connection ? m_connection->GetPhoneAppHandle() : CTapiConnection::TapiConn.GetPhoneAppHandle();
}

void CTapiPhone::LogPhone(int level, const char* format, ...) {
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    va_list args;
    va_start(args, format);
    c.LogV(level, GetLogName(), format, args);
    va_end(args);
}

void CTapiPhone::DropCallbackInstance() {
    DWORD_PTR instance = m_callbackInstance.exchange(0);
    if (!instance) return;
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    c.UnregisterPhoneInstance(instance);
}

// ---------------------------------------------------------------------------------------------------
// Hooks

DWORD CTapiPhone::IsAvailable() { return IsRemoved() ? 0 : 0xFFFFFFFFu; }

void CTapiPhone::OnClose() {
    m_phoneHandle.store(0);
    DropCallbackInstance();
}

void CTapiPhone::OnDevSpecific(DWORD, DWORD, DWORD, DWORD) {}

void CTapiPhone::OnButton(DWORD, DWORD, DWORD) {}

void CTapiPhone::OnStateChanged(DWORD phoneState, DWORD) {
    bool capsCached, statusCached;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        capsCached = m_phoneCaps != nullptr;
        statusCached = m_phoneStatus != nullptr;
    }
    if ((phoneState & PHONESTATE_CAPSCHANGE) && capsCached) GetDevCaps(true);
    if ((phoneState & ~PHONESTATE_CAPSCHANGE) && statusCached) GetStatus(true);
}

void CTapiPhone::OnCreated() {}

void CTapiPhone::OnClientRemoved() {}

void CTapiPhone::OnRemoved() {}

void CTapiPhone::OnCloseMessage() { OnClose(); }

void CTapiPhone::OnPhoneMessage(DWORD device, DWORD message, DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3) {
    switch (message) {
    case PHONE_BUTTON:
        OnButton(static_cast<DWORD>(param1), static_cast<DWORD>(param2), static_cast<DWORD>(param3));
        break;
    case PHONE_DEVSPECIFIC:
        OnDevSpecific(device, static_cast<DWORD>(param1), static_cast<DWORD>(param2), static_cast<DWORD>(param3));
        break;
    case PHONE_STATE:
        OnStateChanged(static_cast<DWORD>(param1), static_cast<DWORD>(param2));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Life and information

LONG CTapiPhone::Init(CTapiConnection* connection, DWORD deviceId) {
    m_connection = connection;
    m_deviceId.store(deviceId);
    m_extensionId = PHONEEXTENSIONID{};
    DWORD api = 0;
    PHONEEXTENSIONID extension{};
    LONG r = phoneNegotiateAPIVersion(PhoneApp(), deviceId, 0x00010003u, 0x00020002u, &api, &extension);
    if (r == 0) {
        m_apiVersion.store(api);
        m_extensionId = extension;
    }
    return r;
}

std::shared_ptr<PHONECAPS> CTapiPhone::GetDevCaps(bool refresh) {
    DWORD trySize = kPhoneCapsStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_phoneCaps) return m_phoneCaps;
        if (m_phoneCaps) trySize = m_phoneCaps->dwTotalSize;
    }
    const HPHONEAPP app = PhoneApp();
    const DWORD device = GetDeviceID();
    const DWORD api = GetAPIVersion();
    const DWORD ext = GetExtVersion();
    std::shared_ptr<PHONECAPS> block = FetchTapiBlock<PHONECAPS>(
        trySize, kPhoneCapsCalls, PHONEERR_STRUCTURETOOSMALL, [&](PHONECAPS* b) {
            LONG r = phoneGetDevCapsA(app, device, api, ext, b);
            if (r == PHONEERR_INCOMPATIBLEEXTVERSION) r = phoneGetDevCapsA(app, device, api, 0, b);
            return r;
        });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_phoneCaps = block;
    return block;
}

std::shared_ptr<PHONESTATUS> CTapiPhone::GetStatus(bool refresh) {
    DWORD trySize = kPhoneStatusStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_phoneStatus) return m_phoneStatus;
        if (m_phoneStatus) trySize = m_phoneStatus->dwTotalSize;
    }
    const HPHONE handle = GetHandle();
    std::shared_ptr<PHONESTATUS> block = FetchTapiBlock<PHONESTATUS>(
        trySize, kPhoneStatusCalls, PHONEERR_STRUCTURETOOSMALL,
        [&](PHONESTATUS* b) { return phoneGetStatusA(handle, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_phoneStatus = block;
    return block;
}

std::string CTapiPhone::GetProviderInfo() {
    std::shared_ptr<PHONECAPS> caps = GetDevCaps();
    if (!caps || caps->dwProviderInfoSize == 0 || caps->dwProviderInfoOffset == 0) return "Provider unknown";
    std::string text = TapiBlockText(caps.get(), caps->dwProviderInfoSize, caps->dwProviderInfoOffset);
    return text.empty() ? "Provider unknown" : text;
}

std::string CTapiPhone::GetPhoneName() {
    std::shared_ptr<PHONECAPS> caps = GetDevCaps();
    if (!caps) return "Phone unavailable";
    if (caps->dwPhoneNameSize == 0 || caps->dwPhoneNameOffset == 0) return "Phone unnamed";
    std::string name = TapiBlockText(caps.get(), caps->dwPhoneNameSize, caps->dwPhoneNameOffset);
    return name.empty() ? "Phone unnamed" : name;
}

LONG CTapiPhone::Open(CTapiPhone* callbackPhone, DWORD privilege, DWORD apiVersion, DWORD extVersion) {
    if (IsOpen()) return 0;
    const DWORD api = apiVersion ? apiVersion : GetAPIVersion();
    const DWORD ext = extVersion ? extVersion : GetExtVersion();
    LogPhone(0, "TSP APIVersion=0x%x, ExtVersion=0x%x", static_cast<unsigned>(api), static_cast<unsigned>(ext));
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    DWORD_PTR instance = callbackPhone ? c.RegisterPhoneInstance(callbackPhone) : 0;
    HPHONE handle = 0;
    LONG r = phoneOpen(PhoneApp(), GetDeviceID(), &handle, api, ext, instance, privilege);
    if (r == 0) {
        m_callbackInstance.store(instance);
        m_phoneHandle.store(handle);
    } else {
        c.UnregisterPhoneInstance(instance);
        m_phoneHandle.store(0);
    }
    return r;
}

LONG CTapiPhone::Close() {
    HPHONE handle = GetHandle();
    if (!handle) return 0;
    LONG r = phoneClose(handle);
    OnClose();
    return r;
}

LONG CTapiPhone::SetStatusMessages(DWORD phoneStates, DWORD buttonModes, DWORD buttonStates) {
    HPHONE handle = GetHandle();
    if (!handle) return PHONEERR_INVALPHONEHANDLE;
    return phoneSetStatusMessages(handle, phoneStates, buttonModes, buttonStates);
}

DWORD CTapiPhone::NegotiateExtVersion(DWORD low, DWORD high) {
    DWORD version = GetExtVersion();
    LONG r = phoneNegotiateExtVersion(PhoneApp(), GetDeviceID(), GetAPIVersion(), low, high, &version);
    m_extVersion.store(version);
    return r == 0 ? version : 0;
}

std::string CTapiPhone::GetDisplay() {
    std::shared_ptr<PHONESTATUS> status = GetStatus();
    if (!status || status->dwDisplaySize == 0) return std::string();
    const DWORD size = status->dwDisplaySize;
    const BYTE* bytes = TapiBlockBytes(status.get(), size, status->dwDisplayOffset);
    if (!bytes) return std::string();
    if (size >= 2 && bytes[1] == 0) {
        // UTF-16: as many whole characters as the size holds, up to the first NUL.
        std::u16string wide;
        for (DWORD i = 0; i + 1 < size; i += 2) {
            char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (unit == 0) break;
            wide.push_back(unit);
        }
        return Utf16ToUtf8(wide);
    }
    const void* nul = std::memchr(bytes, 0, size);
    const size_t length = nul ? static_cast<size_t>(static_cast<const BYTE*>(nul) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// ---------------------------------------------------------------------------------------------------
// Phone operations

DWORD CTapiPhone::DevSpecific(void* data, DWORD size) {
    std::shared_ptr<std::vector<BYTE>> copy;
    if (data && size)
        copy = std::make_shared<std::vector<BYTE>>(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + size);
    LONG value = phoneDevSpecific(GetHandle(), copy ? copy->data() : nullptr, copy ? size : 0);
    DWORD r = RegisterAsyncRequest(static_cast<DWORD>(value), CTapiRequest::kKindOrdinary, nullptr, copy);
    CTapiConnection& c = m_connection ? *m_connection : CTapiConnection::TapiConn;
    DWORD result = c.WaitForReply(r, kDevSpecificWaitMs);
    if (result == 0 && copy) std::memcpy(data, copy->data(), size);
    return result;
}

LONG CTapiPhone::SetVolume(DWORD hookSwitchDev, DWORD volume) {
    return static_cast<LONG>(RegisterAsyncRequest(static_cast<DWORD>(phoneSetVolume(GetHandle(), hookSwitchDev, volume))));
}

LONG CTapiPhone::SetGain(DWORD hookSwitchDev, DWORD gain) {
    return static_cast<LONG>(RegisterAsyncRequest(static_cast<DWORD>(phoneSetGain(GetHandle(), hookSwitchDev, gain))));
}

LONG CTapiPhone::SetHookSwitch(DWORD hookSwitchDevs, DWORD mode) {
    return static_cast<LONG>(
        RegisterAsyncRequest(static_cast<DWORD>(phoneSetHookSwitch(GetHandle(), hookSwitchDevs, mode))));
}

LONG CTapiPhone::SetDisplay(const char* text) {
    const char* t = text ? text : "";
    const DWORD length = static_cast<DWORD>(std::strlen(t));
    return static_cast<LONG>(RegisterAsyncRequest(static_cast<DWORD>(phoneSetDisplay(GetHandle(), 0, 0, t, length))));
}

DWORD CTapiPhone::GetLamp(DWORD lampId) {
    DWORD mode = 0;
    if (phoneGetLamp(GetHandle(), lampId, &mode) != 0) return 0;
    return mode;
}
