// The line's side of AT-command mode: open and close with the AT-command call, its hidden window and
// the AT log; the modem's messages 1124 to 1141 turned into call states, log entries and events; the
// host's raw access to the modem.
//
// The window, its messages and the handling here belong to the thread that opened the line. The modem's
// worker sends 1124, 1139 and 1140 (it waits until they are handled) and posts the others; a message
// that arrives after the close finds no AT-command call and is ignored.
#include <cstring>
#include <string>

#include "control/EngineSeams.h"
#include "modem/AtCmdCall.h"
#include "modem/CMDProfile.h"
#include "modem/ModemMessages.h"
#include "objects/Line.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"
#include "tapi/Conversion.h"

namespace {

template <class... A>
void Entry(const EngineSeams* seams, log_level_t level, LONG code, const char* name, A... args) {
    if (seams) seams->log->WriteLog(level, code, name, nullptr, args...);
}

std::string TrimLeft(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

}  // namespace

HRESULT CLine::OpenATCommandMode(VARIANT_BOOL_T* opened) {
    *opened = 0;
    std::string key;
    bool ok = false;
    if (GetModemRegistryKey(key)) {
        if (m_seams.log) m_seams.log->WriteLog(LOG_TRACE, 0, m_name.c_str(), "%s", key.c_str());
        auto* call = new (std::nothrow) CAtCmdCall();
        if (call) {
            call->AddRef();
            m_atCall = call;
            m_atCallListed = false;
            m_atPendingCallerIds.clear();
            call->Init(this, 0);
            if (call->OpenProfile(key)) {
                if (!m_atWindow.GetHwnd()) m_atWindow.Create(this, "VesmorATInvisibleWindowClass");
                // The AT log is written at every debug level and rotates like the control's log. It
                // lies beside the control's log file ("Vesmor_logAT.txt" in the working folder by
                // default) and is off with it (an empty LogFile).
                LONG maxSize = 0;
                std::string logFile = ".\\Vesmor_log.txt";
                if (GetSeams()) {
                    m_seams.log->get_LogFileMaxSize(&maxSize);
                    m_seams.log->get_LogFile(logFile);
                }
                const size_t folderEnd = logFile.find_last_of("/\\");
                const std::string atLog =
                    (folderEnd == std::string::npos ? std::string() : logFile.substr(0, folderEnd + 1)) + "Vesmor_logAT.txt";
                call->SetLogging(!logFile.empty(), atLog);
                call->SetLogMaxSize(maxSize > 0 ? static_cast<DWORD>(maxSize) : 0);
                ok = m_atWindow.GetHwnd() && call->Open(nullptr, m_atWindow.GetHwnd());
            }
        }
    }
    if (ok) {
        *opened = -1;
        Log("Opened in ATCommandMode successfully");
        return S_OK;
    }
    Entry(GetSeams(), LOG_ERROR, 190, m_name.c_str());
    if (m_atCall) {
        CAtCmdCall* call = m_atCall;
        m_atCall = nullptr;
        if (!call->GetLastErrorText().empty() && GetSeams())
            m_seams.log->WriteLog(LOG_ERROR, 0, m_name.c_str(), "%s", call->GetLastErrorText().c_str());
        ReleaseCall(call);
    }
    return E_FAIL;
}

LONG CLine::CloseATCommandMode() {
    CAtCmdCall* call = m_atCall;
    if (!call) return 0;
    // The modem goes first: its worker is joined before the window it reports to can go.
    call->CVoiceModemEx::Close();
    call->CTapiCall::OnCallState(LINECALLSTATE_IDLE, 0, 0);
    if (GetSeams()) {
        m_seams.events->Fire_OnCallStateChange(call, LINECALLSTATE_IDLE);
        m_seams.events->Fire_OnIdle(call);
    }
    m_atCall = nullptr;
    if (m_atCallListed) {
        RemoveCall(call, false);
        m_atCallListed = false;
        ReleaseCall(call);  // the list's reference
    }
    ReleaseCall(call);  // the line's own
    return 0;
}

// The AT-command call joins the line's call list when a call starts (first ring or dial), once.
void CLine::ListATCall() {
    if (!m_atCall || m_atCallListed) return;
    m_atCall->AddRef();
    AddCall(m_atCall);
    m_atCallListed = true;
}

HRESULT CLine::MakeATCall(const std::string& number, CCall** call) {
    std::string error;
    if (!CVoiceModemEx::IsDialable(number, error)) {
        if (m_seams.log) m_seams.log->WriteLog(LOG_ERROR, 185, m_name.c_str(), nullptr, "MakeCall()", error.c_str());
        return SetErrMsg(E_INVALIDARG, error.c_str());
    }
    if (!m_atCall->CVoiceModemEx::Dial(number)) {
        if (GetSeams())
            m_seams.log->WriteLog(LOG_ERROR, 185, m_name.c_str(), nullptr, "MakeCall()",
                              m_atCall->GetLastErrorText().c_str());
        return S_OK;
    }
    if (call) {
        m_atCall->AddRef();
        *call = m_atCall;
    }
    m_atCall->SetCallUp(true);
    // A new call: no caller ID of an earlier one is its own.
    m_atCall->SetModemCallerID({}, {});
    m_atPendingCallerIds.clear();
    ListATCall();
    OnNewCall(m_atCall);
    Entry(GetSeams(), LOG_DEBUG, 184, m_name.c_str(), number.c_str());
    return S_OK;
}

LRESULT CLine::OnATWindowMessage(HWND, UINT message, WPARAM, LPARAM lParam) {
    CAtCmdCall* call = m_atCall;
    if (!call || message < WM_MODEM_ERROR || message > WM_MODEM_RESPONSE) return 1;
    const EngineSeams* seams = GetSeams();
    const char* name = call->GetName();
    auto setState = [&](DWORD state) {
        call->CTapiCall::OnCallState(state, 0, 0);
        if (seams) seams->events->Fire_OnCallStateChange(call, static_cast<LONG>(state));
    };
    // The end of the call, reported once.
    auto disconnected = [&](DWORD mode) {
        if (!call->IsCallUp()) return false;
        call->SetCallUp(false);
        setState(LINECALLSTATE_DISCONNECTED);
        Entry(seams, LOG_INFO, 107, name, std::to_string(mode).c_str());
        if (seams) seams->events->Fire_OnDisConnected(call, static_cast<LONG>(mode));
        return true;
    };
    const bool wasConnected = call->GetCallState() == LINECALLSTATE_CONNECTED;
    switch (message) {
        case WM_MODEM_ERROR: {
            const char* text = reinterpret_cast<const char*>(lParam);
            if (seams) {
                seams->log->WriteLog(LOG_ERROR, 1447, name, "%s", text ? text : "");
                seams->events->Fire_OnError(0, Utf8ToUtf16(text ? text : "").c_str());
            }
            break;
        }
        case WM_MODEM_RING:
            if (lParam == 1) {
                call->SetCallUp(true);
                call->SetModemCallerID({}, {});
                ListATCall();
                OnNewCall(call);
                setState(LINECALLSTATE_OFFERING);
                Entry(seams, LOG_INFO, 103, name, "0");
                if (seams) seams->events->Fire_OnOffering(call, 0);
            }
            call->Log("Ring! ring count %d", static_cast<int>(lParam));
            if (seams) seams->events->Fire_OnRing(call, static_cast<LONG>(lParam));
            if (!m_atPendingCallerIds.empty()) {
                // Reported while this ring was still on its way; one that waited longer than a call rings
                // apart belonged to a call that never rang.
                std::vector<std::pair<std::string, std::string>> pending;
                pending.swap(m_atPendingCallerIds);
                if (GetTickCount() - m_atPendingCallerIdTick <= CVoiceModemEx::kRingGapMaxMs)
                    for (const auto& [callerName, number] : pending) FireATCallerId(callerName, number);
            }
            break;
        case WM_MODEM_CONNECT:
            if (lParam != 0) {
                // The modem did not answer (its error, or no reply): the call is not connected.
                if (seams) seams->log->WriteLog(LOG_ERROR, 185, name, nullptr, "Answer()", call->GetLastErrorText().c_str());
                break;
            }
            call->SetCallUp(true);
            setState(LINECALLSTATE_CONNECTED);
            Entry(seams, LOG_INFO, 106, name, "0");
            if (seams) seams->events->Fire_OnConnected(call, 0);
            break;
        case WM_MODEM_DTMF: {
            const char digit = static_cast<char>(lParam);
            const LONG elapsed = static_cast<LONG>(GetTickCount() - call->GetStartTick());
            Entry(seams, LOG_DEBUG, 188, m_name.c_str(), digit, static_cast<int>(elapsed));
            call->OnDigit(digit);
            if (seams) seams->events->Fire_OnDTMF(call, digit, LINEDIGITMODE_DTMF, elapsed);
            break;
        }
        case WM_MODEM_BUSY:
            setState(LINECALLSTATE_BUSY);
            Entry(seams, LOG_INFO, 105, name, "0");
            if (seams) seams->events->Fire_OnBusy(call, 0);
            // Busy while dialling: the dial failed and the modem is back on-hook.
            if (!wasConnected) disconnected(LINEDISCONNECTMODE_BUSY);
            break;
        case WM_MODEM_NODIALTONE:
            disconnected(LINEDISCONNECTMODE_NODIALTONE);
            break;
        case WM_MODEM_NOCARRIER:
            // While dialling nobody answered; during the call the far end is gone.
            disconnected(wasConnected ? LINEDISCONNECTMODE_NORMAL : LINEDISCONNECTMODE_NOANSWER);
            break;
        case WM_MODEM_SILENCE:
            // Silence or quiet on a connected call: the far end has hung up. The modem hangs up too, so
            // that the line is free for the next call.
            if (wasConnected && disconnected(LINEDISCONNECTMODE_NORMAL)) call->CVoiceModemEx::Hangup();
            break;
        case WM_MODEM_HANGUP:
            disconnected(LINEDISCONNECTMODE_NORMAL);
            break;
        case WM_MODEM_DIGITSDONE:
            call->Log("digit or tone generation has completed");
            if (seams) seams->events->Fire_OnGenerateComplete(call, lParam == 0 ? -1 : 0);
            break;
        case WM_MODEM_CALLERID: {
            std::string number = TrimLeft(call->GetCallerIdField(CVoiceModemEx::CID_NMBR));
            if (number.empty()) number = "MSG:" + TrimLeft(call->GetCallerIdField(CVoiceModemEx::CID_MESG));
            const std::string callerName = TrimLeft(call->GetCallerIdField(CVoiceModemEx::CID_NAME));
            // The modem sends the caller ID at once while its first ring is still queued: a call that has
            // not started yet gets it right after its first ring.
            const DWORD state = call->GetCallState();
            if (state == 0 || state == LINECALLSTATE_UNKNOWN || state == LINECALLSTATE_IDLE ||
                state == LINECALLSTATE_DISCONNECTED) {
                m_atPendingCallerIds.emplace_back(callerName, number);
                m_atPendingCallerIdTick = GetTickCount();
                break;
            }
            FireATCallerId(callerName, number);
            break;
        }
        case WM_MODEM_NOTIFY:
            call->Log("%s", reinterpret_cast<const char*>(lParam));
            break;
        case WM_MODEM_RESPONSE:
            if (seams) seams->events->Fire_OnDataATCMDMode(this, static_cast<LONG>(call->GetResponseText().size()));
            break;
        default:
            break;
    }
    return 1;
}

void CLine::FireATCallerId(const std::string& name, const std::string& number) {
    if (!m_atCall) return;
    m_atCall->SetModemCallerID(name, number);
    m_atCall->Log("CallerID detected Name:'%s' , Number:'%s'", name.c_str(), number.c_str());
    if (m_seams.events) m_seams.events->Fire_OnCallerID(m_atCall, Utf8ToUtf16(name).c_str(), Utf8ToUtf16(number).c_str());
}

HRESULT CLine::ATCMDMode_Write2(const BYTE* bytes, LONG length) {
    if (!m_atCall) return SetErrMsg(E_FAIL, "Not in AT Command mode!");
    if (!bytes || length < 1) return SetErrMsg(E_INVALIDARG, "invalid parameter.");
    return m_atCall->Write(bytes, static_cast<DWORD>(length), true) ? S_OK : E_FAIL;
}

HRESULT CLine::ATCMDMode_Write(const std::vector<uint8_t>& bytes, VARIANT_BOOL_T* written) {
    if (!written) return E_INVALIDARG;
    *written = 0;
    if (bytes.empty()) return SetErrMsg(E_INVALIDARG, "invalid parameter.");
    const HRESULT r = ATCMDMode_Write2(bytes.data(), static_cast<LONG>(bytes.size()));
    *written = r == S_OK ? -1 : 0;
    return r;
}

HRESULT CLine::ATCMDMode_ReadString(std::string& text) {
    if (!m_atCall) return SetErrMsg(E_FAIL, "Not in 'AT Command' mode !");
    text = m_atCall->GetResponseText();
    return S_OK;
}

HRESULT CLine::get_CommDevice(std::string& port, bool* present) {
    port.clear();
    if (present) *present = false;
    std::string key;
    if (!GetModemRegistryKey(key)) return S_OK;
    CRegistry registry;
    if (registry.Open(key.c_str(), HKEY_LOCAL_MACHINE, KEY_READ) && registry.GetString("AttachedTo", port) && present)
        *present = true;
    return S_OK;
}
