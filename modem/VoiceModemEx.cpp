// The voice modem engine. States and what moves them (replies are upper-cased lines):
//
//   state  meaning              reply or call                   next
//   0      Init list sent       any reply to its last text      settings string, 1
//   1      settings sent        "OK"                            EnableCallerID, 2
//   2      EnableCallerID sent  any reply                       3
//   3      idle                 DATE/TIME/NMBR/NAME/MESG lines  collected; another line ends the burst
//   5      dialling             "OK"                            7, connected, 1128 (0)
//                               NO CARRIER / NO DIALTONE        1134 (4) / 1126 (5)
//   6      answering            "OK" / anything else            7, 1128 (0) / 1128 (-1)
//   7      connected            BUSY                            1130 (0)
//   8      play starting        "CONNECT" / anything else       9 and OnStarted (0) / 7 and OnStarted (-1)
//   11     play stopping        any reply                       OnClosed, 7
//   12     record starting      "CONNECT" / anything else       13 and OnStarted (0) / 7 and OnStarted (-1)
//   13     recording            every byte not shielded by DLE is audio; DLE ETX ends it (15, then 7)
//   16     sending digits       "OK" / anything else            next digit or 1138 (0) / 1138 (-1)
//   17     hanging up           "OK" / anything else            3, 1133 (0) / 1133 (-1)
//
// Three response time-outs in a row (4 s each) report "No response from modem" (1124) and end what
// waits for the reply in every state: a start of playing or recording fails to the sink, a stop of
// playing closes it, answering, digits and hang-up report their failure, so the call's job queue never
// waits on a silent modem.
#include "modem/VoiceModemEx.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "control/StringTable.h"
#include "modem/ModemMessages.h"
#include "platform/win32/win32_thread.h"

namespace {

struct Row {
    const char* name;
    std::vector<const char*> defaults;
};
const Row kRows[CVoiceModemEx::kVoiceRows] = {
    {"Init", {"AT&F E0 Q0 X4 S0=0 &D2 &C1 &S0 V1 W4\r"}},
    {"EnableCallerID", {"at+vcid=1\r"}},
    {"GenerateDigit", {"at#vts=<Digit>\r"}},
    {"StartPlay", {"at+vtx\r"}},
    {"StartRecord", {"at+vrx\r"}},
    {"StopPlay", {}},
    {"Hangup", {"ath\r"}},
    {"StopRecord", {}},
    {"VoiceAnswer", {}},
    {"VoiceDialNumberSetup", {"at+fclass=8\r", "at+vra=0\r", "at+vsp=0\r"}},
    {"VoiceToDataAnswer", {"at+fclass=0\r", "ata\r"}},
    {"LineSetPlayFormat", {"at+vsm=2,8000,0,0\r", "at+flo=2\r", "at+vgt=131\r"}},
    {"LineSetRecordFormat", {"at+vsm=2,8000,0,0\r", "at+vgr=131\r"}},
    {"", {}},
};

// Default match texts of classes 3 to 13 (classes 0 to 2 have none and are not loaded).
const char* const kClassDefaults[CVoiceModemEx::kResponseClasses] = {
    nullptr, nullptr, nullptr, "ERROR", "NO CARRIER", "NO DIALTONE", "BUSY", "NO ANSWER", "RING",
    "DATE",  "TIME",  "NMBR",  "NAME",  "MESG"};

constexpr int kClassNoCarrier = 4;
constexpr int kClassNoDialtone = 5;
constexpr int kClassBusy = 6;
constexpr int kClassRing = 8;
constexpr int kClassFirstCallerId = 9;
constexpr BYTE kDLE = 0x10;
constexpr BYTE kETX = 0x03;

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// What a handling decided, done in order once m_lock is released.
struct CVoiceModemEx::Actions {
    std::vector<std::function<void()>> steps;
    void Add(std::function<void()> step) { steps.push_back(std::move(step)); }
};

CVoiceModemEx::CVoiceModemEx() = default;

CVoiceModemEx::~CVoiceModemEx() { Close(); }

void CVoiceModemEx::Run(Actions& actions) {
    for (auto& step : actions.steps) step();
    actions.steps.clear();
}

bool CVoiceModemEx::OpenProfile(const std::string& key) {
    if (m_profile.Open(key)) return true;
    SetLastErrorText(m_profile.GetErrorText());
    return false;
}

std::string CVoiceModemEx::TerminateSequence(const char* valueName, const char* fallback) {
    std::string text;
    m_profile.Key().GetString(valueName, text);
    CCMDProfile::ExpandCommand(text, true, nullptr);
    return text.empty() ? fallback : text;
}

bool CVoiceModemEx::Open(HANDLE port, HWND window) {
    if (!port) {
        std::string name;
        m_profile.Key().GetString("AttachedTo", name);
        SetPortName(name);
    } else {
        SetHandle(port);
    }
    DCB dcb{};
    DWORD size = sizeof dcb;
    if (m_profile.Key().QueryBinary("DCB", reinterpret_cast<BYTE*>(&dcb), &size) && size == sizeof dcb)
        SetProfileDCB(dcb);
    {
        CRegistry wave;
        DWORD id = 4;
        DWORD idSize = sizeof id;
        if (m_profile.Key().IsOpen() && wave.Open("WaveDriver", m_profile.Key().GetKey(), KEY_READ) &&
            wave.QueryBinary("XformID", reinterpret_cast<BYTE*>(&id), &idSize) && idSize == 4) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_transformId = id;
        }
    }
    std::string responses;
    m_profile.Key().GetString("ResponsesKeyName", responses);
    LoadResponses(responses);
    for (int r = 0; r < kVoiceRows; ++r) {
        std::vector<std::string> list;
        m_profile.ReadCommandList(kRows[r].name, list);
        if (list.empty())
            for (const char* text : kRows[r].defaults) list.push_back(text);
        std::lock_guard<std::mutex> lock(m_lock);
        m_lists[r] = list;
    }
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    StartThread(stop, GetCurrentThreadId());
    SubclassWindow(window);
    std::string error;
    if (!CCommPort::Open(error)) {
        SetLastErrorText(error);
        CModemBase::Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_portOpened = true;
        m_state = port ? MODEM_STATE_IDLE : MODEM_STATE_INIT;
    }
    if (!port) SendCommand(CMD_INIT, nullptr, false);
    return true;
}

void CVoiceModemEx::Close() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_portOpened) return;
        m_portOpened = false;
        for (auto& cls : m_responses) cls.clear();
    }
    CModemBase::Close();
}

int CVoiceModemEx::LoadResponses(const std::string& keyName) {
    std::vector<std::string> classes[kResponseClasses];
    int result = 0;
    char path[260];
    std::snprintf(path, sizeof path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Unimodem\\DeviceSpecific\\%s\\Responses",
                  keyName.c_str());
    CRegistry key;
    if (key.Open(path, HKEY_LOCAL_MACHINE, KEY_READ) || key.Open(path, HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY)) {
        result = 1;
        for (DWORD i = 0;; ++i) {
            std::string name;
            BYTE data[100];
            DWORD size = sizeof data;
            DWORD type = 0;
            LONG r = key.EnumValue(i, name, &type, data, &size);
            if (r == ERROR_NO_MORE_ITEMS || r == ERROR_INVALID_HANDLE) break;
            if (r != ERROR_SUCCESS || size < 1) continue;
            int cls = -1;
            if (data[0] <= 8) cls = data[0];
            else if (data[0] >= 0x93 && data[0] <= 0x97) cls = 9 + (data[0] - 0x93);
            if (cls < 3) continue;
            DecodeResponseName(name, false);
            // The match text keeps the printable characters, so that multi-word responses
            // ("NO CARRIER") match the modem's line, which keeps its blank.
            std::string match;
            for (char c : Upper(name))
                if (c >= 32 && c < 127) match += c;
            while (!match.empty() && match.front() == ' ') match.erase(match.begin());
            while (!match.empty() && match.back() == ' ') match.pop_back();
            if (!match.empty()) classes[cls].push_back(match);
        }
    }
    for (int c = 3; c < kResponseClasses; ++c)
        if (classes[c].empty()) classes[c].push_back(kClassDefaults[c]);
    std::lock_guard<std::mutex> lock(m_lock);
    for (int c = 0; c < kResponseClasses; ++c) m_responses[c] = classes[c];
    return result;
}

void CVoiceModemEx::DecodeResponseName(std::string& name, bool hexTags) {
    std::string out;
    std::string tag;
    bool inTag = false;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (char c : name) {
        if (c == '<') {
            inTag = true;
            tag.clear();
        } else if (inTag && c == '>') {
            inTag = false;
            if (hexTags && tag.size() == 3 && (tag[0] == 'h' || tag[0] == 'H') && hex(tag[1]) >= 0 && hex(tag[2]) >= 0)
                out += static_cast<char>(hex(tag[1]) * 16 + hex(tag[2]));
        } else if (inTag) {
            tag += c;
        } else {
            out += c;
        }
    }
    name = out;
}

bool CVoiceModemEx::Matches(int cls, const std::string& upperLine) {
    for (const auto& text : m_responses[cls])
        if (!text.empty() && upperLine.compare(0, text.size(), text) == 0) return true;
    return false;
}

bool CVoiceModemEx::SendCommand(int id, const char* text, bool appendCR) {
    if (text || id < kFirstVoiceCommand || id >= kFirstVoiceCommand + kVoiceRows) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_timeouts = 0;  // the time-out count is per command
        }
        return CModemBase::SendCommand(id, text, appendCR);
    }
    const int row = id - kFirstVoiceCommand;
    std::string first;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_timeouts = 0;
        if (m_lists[row].empty()) return false;
        m_running.assign(m_lists[row].begin() + 1, m_lists[row].end());
        first = m_lists[row].front();
        CCMDProfile::ExpandCommand(first, false, m_digitText.c_str());
    }
    LogName(kRows[row].name);
    return CModemBase::SendCommand(id, first.c_str(), false);
}

void CVoiceModemEx::SendQueued(Actions& actions) {
    std::string next = m_running.front();
    m_running.erase(m_running.begin());
    CCMDProfile::ExpandCommand(next, false, m_digitText.c_str());
    const int id = m_lastCommandId;
    actions.Add([this, id, next] { CModemBase::SendCommand(id, next.c_str(), false); });
}

void CVoiceModemEx::Notify(const char* text) {
    if (m_hwnd) SendMessageA(m_hwnd, WM_MODEM_NOTIFY, 0, reinterpret_cast<LPARAM>(text));
}

void CVoiceModemEx::SetWaveSink(CWaveEvents* sink) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sink = sink;
    }
    // Whoever takes a sink away waits until the worker is done with it (the wait handles the messages
    // the worker may send meanwhile).
    if (!sink && GetCurrentThreadId() != GetThreadIdentifier())
        while (m_sinkUsers.load() > 0) Sleep(1);
}

void CVoiceModemEx::DetachWaveSink(CWaveEvents* sink, bool wait) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_sink == sink) m_sink = nullptr;
    }
    // On the worker itself the sink is being called right now further up this thread's stack (its close
    // handled directly, with CrossThreadEvents): nothing else uses it, and the worker does not touch it
    // after the call.
    if (!wait || GetCurrentThreadId() == GetThreadIdentifier()) return;
    while (m_sinkUsers.load() > 0) Sleep(1);
}

// ---- Reading -------------------------------------------------------------------------------------------

void CVoiceModemEx::OnRead() {
    Actions actions;
    std::vector<BYTE> audio;
    const BYTE* data = ReadData();
    const DWORD count = BytesRead();
    std::unique_lock<std::mutex> lock(m_lock);
    for (DWORD i = 0; i < count; ++i) {
        const BYTE b = data[i];
        if (m_dle) {
            m_dle = false;
            if (b == kDLE) {
                audio.push_back(kDLE);  // a shielded data byte
            } else {
                OnDleEvent(b, actions);
            }
            continue;
        }
        if (b == kDLE) {
            m_dle = true;
            continue;
        }
        if (m_state == MODEM_STATE_RECORDING) {
            audio.push_back(b);
            continue;
        }
        if (b == '\r' || b == '\n') {
            if (m_responseLength > 0) {
                m_line[m_responseLength] = 0;
                const std::string line(m_line, m_responseLength);
                m_responseLength = 0;
                OnResponse(line, false, actions);
                if (m_state == MODEM_STATE_RECORDING && i + 1 < count && data[i + 1] == '\n') ++i;
            }
            continue;
        }
        if (m_responseLength >= kLineSize) m_responseLength = 0;
        m_line[m_responseLength++] = static_cast<char>(b);
    }
    if (m_callerIdPending) {
        m_callerIdPending = false;
        actions.Add([this] { FireCallerIdNow(); });
    }
    CWaveEvents* sink = m_sink;
    if (!audio.empty() && sink) {
        ++m_sinkUsers;
        actions.Add([this, sink, audio = std::move(audio)] {
            sink->OnWaveData(audio.data(), static_cast<DWORD>(audio.size()));
            --m_sinkUsers;
        });
    }
    if (m_state == MODEM_STATE_RECORD_ENDED) {
        m_state = MODEM_STATE_CONNECTED;
        if (sink) {
            ++m_sinkUsers;
            actions.Add([this, sink] {
                sink->OnClosed();
                --m_sinkUsers;
            });
        }
    }
    lock.unlock();
    Run(actions);
}

void CVoiceModemEx::Post(Actions& actions, UINT message, LPARAM lParam) {
    HWND window = m_hwnd;
    actions.Add([window, message, lParam] {
        if (window) PostMessageA(window, message, 0, lParam);
    });
}

void CVoiceModemEx::ToSink(Actions& actions, std::function<void(CWaveEvents*)> call) {
    CWaveEvents* sink = m_sink;
    if (!sink) return;
    ++m_sinkUsers;
    actions.Add([this, sink, call = std::move(call)] {
        call(sink);
        --m_sinkUsers;
    });
}

void CVoiceModemEx::FireCallerIdNow() {
    if (m_hwnd) SendMessageA(m_hwnd, WM_MODEM_CALLERID, 0, 0);
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& field : m_callerId) field.clear();
}

// The byte after a DLE (codes 3 to 126; all others are ignored).
//   DLE / DLE 5 DLE ~   -> one 1129 with '5' (shielded digit)
//   DLE 5               -> 1129 with '5' at once
//   DLE ~ without a held digit -> nothing
void CVoiceModemEx::OnDleEvent(BYTE code, Actions& actions) {
    if (code < 3 || code > 126) return;
    const bool isDigit = (code >= '0' && code <= '9') || code == '*' || code == '#' || (code >= 'A' && code <= 'D');
    if (isDigit) {
        if (m_dtmfShield == '?') m_dtmfShield = code;
        else if (m_connected) Post(actions, WM_MODEM_DTMF, code);
        return;
    }
    switch (code) {
        case kETX:
            // The end of recorded data: after the terminate-record command, or the modem's own end.
            if (m_lastCommandId == kTerminateRecordCommand || m_state == MODEM_STATE_RECORDING)
                m_state = MODEM_STATE_RECORD_ENDED;
            break;
        case '/':
            m_dtmfShield = '?';
            break;
        case '~':
            if (m_dtmfShield != '?' && m_dtmfShield != 0 && m_connected) Post(actions, WM_MODEM_DTMF, m_dtmfShield);
            if (m_dtmfShield != '?') m_dtmfShield = 0;
            break;
        case 'R':
            if (!m_connected) {
                const DWORD now = GetTickCount();
                if (m_ringCount > 0 && now - m_lastRingTick > kRingGapMs) m_ringCount = 0;
                m_lastRingTick = now;
                Post(actions, WM_MODEM_RING, ++m_ringCount);
            }
            break;
        case 'b': Post(actions, WM_MODEM_BUSY, 0); break;
        case 'c': Post(actions, WM_MODEM_MEDIA, 32); break;
        case 'e': Post(actions, WM_MODEM_MEDIA, 16); break;
        case 'd': Post(actions, WM_MODEM_DIALTONE, 0); break;
        case 'q': Post(actions, WM_MODEM_SILENCE, 1); break;
        case 's': Post(actions, WM_MODEM_SILENCE, 0); break;
        case 'r': Post(actions, WM_MODEM_RINGBACK, 0); break;
        default: break;
    }
}

// m_lock held.
void CVoiceModemEx::OnResponse(const std::string& line, bool fromSettings, Actions& actions) {
    if (!fromSettings && line == m_lastCommand) return;  // the modem's echo
    const std::string upper = Upper(line);
    if (!fromSettings) {  // a reply handled again after the settings step is still one reply
        HWND window = m_hwnd;
        actions.Add([window] { KillTimer(window, kResponseTimerId); });
        m_lastResponse = line;
        m_timeouts = 0;
        Post(actions, WM_MODEM_RESPONSE, static_cast<LPARAM>(line.size()));
        if (upper == "ERROR") actions.Add([this, line] { ReportError(line); });
    }
    if (!m_running.empty()) {
        SendQueued(actions);
        return;
    }
    if (m_pending >= 0) {
        const int id = m_pending;
        m_pending = -1;
        actions.Add([this, id] { SendCommand(id, nullptr, true); });
        return;
    }
    if (Matches(kClassRing, upper)) {
        const DWORD now = GetTickCount();
        if (m_ringCount > 0 && now - m_lastRingTick > kRingGapMs) m_ringCount = 0;
        m_lastRingTick = now;
        Post(actions, WM_MODEM_RING, ++m_ringCount);
        return;
    }
    const bool ok = upper == "OK";
    switch (m_state) {
        case MODEM_STATE_INIT:
            BuildSettings(line, actions);
            break;
        case MODEM_STATE_SETTINGS:
            if (ok) {
                m_state = MODEM_STATE_CALLERID;
                actions.Add([this] { SendCommand(CMD_ENABLE_CALLERID, nullptr, false); });
            }
            break;
        case MODEM_STATE_CALLERID:
            m_state = MODEM_STATE_IDLE;
            break;
        case MODEM_STATE_IDLE: {
            int cls = -1;
            for (int c = kClassFirstCallerId; c < kResponseClasses && cls < 0; ++c)
                if (Matches(c, upper)) cls = c;
            if (cls >= 0) {
                const size_t eq = upper.find('=');
                if (eq != std::string::npos) {
                    m_callerId[cls - kClassFirstCallerId] = upper.substr(eq + 1);
                    m_callerIdPending = true;
                }
            } else if (m_callerIdPending) {
                m_callerIdPending = false;
                actions.Add([this] { FireCallerIdNow(); });
            }
            break;
        }
        case MODEM_STATE_DIALING:
            if (ok) {
                m_ringCount = 0;
                m_state = MODEM_STATE_CONNECTED;
                m_connected = true;
                Post(actions, WM_MODEM_CONNECT, 0);
            } else if (Matches(kClassNoCarrier, upper)) {
                Post(actions, WM_MODEM_NOCARRIER, 4);
            } else if (Matches(kClassNoDialtone, upper)) {
                Post(actions, WM_MODEM_NODIALTONE, 5);
            }
            break;
        case MODEM_STATE_ANSWERING:
            if (ok) {
                m_ringCount = 0;
                m_connected = true;
                m_state = MODEM_STATE_CONNECTED;
                Post(actions, WM_MODEM_CONNECT, 0);
            } else {
                Post(actions, WM_MODEM_CONNECT, -1);
            }
            break;
        case MODEM_STATE_CONNECTED:
            if (Matches(kClassBusy, upper)) Post(actions, WM_MODEM_BUSY, 0);
            break;
        case MODEM_STATE_PLAY_STARTING:
            if (upper == "CONNECT") {
                m_state = MODEM_STATE_PLAYING;
                ToSink(actions, [](CWaveEvents* s) { s->OnStarted(0); });
            } else {
                m_state = MODEM_STATE_CONNECTED;  // not playing: the next start may come
                ToSink(actions, [](CWaveEvents* s) { s->OnStarted(-1); });
            }
            break;
        case MODEM_STATE_PLAY_STOPPING:
            m_state = MODEM_STATE_CONNECTED;
            ToSink(actions, [](CWaveEvents* s) { s->OnClosed(); });
            break;
        case MODEM_STATE_RECORD_STARTING:
            if (upper == "CONNECT") {
                m_state = MODEM_STATE_RECORDING;
                ToSink(actions, [](CWaveEvents* s) { s->OnStarted(0); });
            } else {
                m_state = MODEM_STATE_CONNECTED;
                ToSink(actions, [](CWaveEvents* s) { s->OnStarted(-1); });
            }
            break;
        case MODEM_STATE_DIGITS:
            if (!ok) {
                Post(actions, WM_MODEM_DIGITSDONE, -1);
            } else {
                if (!m_remainingDigits.empty()) m_remainingDigits.erase(m_remainingDigits.begin());
                if (!m_remainingDigits.empty()) {
                    const std::string rest = m_remainingDigits;
                    actions.Add([this, rest] { GenerateDigit(rest, 1); });
                } else {
                    Post(actions, WM_MODEM_DIGITSDONE, 0);
                }
            }
            break;
        case MODEM_STATE_HANGING_UP:
            if (!ok) {
                Post(actions, WM_MODEM_HANGUP, -1);
            } else {
                // Back to idle, so that the next call's rings count from 1 and its caller ID is collected.
                m_connected = false;
                m_ringCount = 0;
                m_state = MODEM_STATE_IDLE;
                Post(actions, WM_MODEM_HANGUP, 0);
            }
            break;
        default:
            break;
    }
}

// m_lock held. The settings string from the profile's capabilities and preferences; without both
// values the reply is handled again as one in state 1.
void CVoiceModemEx::BuildSettings(const std::string& reply, Actions& actions) {
    m_state = MODEM_STATE_SETTINGS;
    DWORD props[8] = {};
    DWORD defaults[5] = {};
    DWORD propsSize = sizeof props;
    DWORD defaultsSize = sizeof defaults;
    const bool haveProps = m_profile.Key().QueryBinary("Properties", reinterpret_cast<BYTE*>(props), &propsSize) &&
                           propsSize == sizeof props;
    const bool haveDefaults = m_profile.Key().QueryBinary("Default", reinterpret_cast<BYTE*>(defaults), &defaultsSize) &&
                              defaultsSize == sizeof defaults;
    if (!haveProps || !haveDefaults) {
        OnResponse(reply, true, actions);
        return;
    }
    CRegistry settings;
    settings.Open("Settings", m_profile.Key().GetKey(), KEY_READ);
    std::string text = "AT";
    auto add = [&](const char* name) {
        std::string value;
        if (settings.GetString(name, value)) text += value;
    };
    auto addNumber = [&](const char* name, DWORD number) {
        std::string value;
        if (!settings.GetString(name, value)) return;
        const size_t at = value.find("<#>");
        if (at == std::string::npos) return;
        text += value.substr(0, at) + std::to_string(number) + value.substr(at + 3);
    };
    const DWORD volumeCaps = props[3], modeCaps = props[4], optionCaps = props[5];
    const DWORD volume = defaults[2], mode = defaults[3], preferred = defaults[4];
    if (defaults[0] > 0 && props[1] > 0) addNumber("CallSetupFailTimer", defaults[0]);
    if (defaults[1] > 0 && props[2] > 0) addNumber("InactivityTimeout", defaults[1]);
    if (volume == 0 && (volumeCaps & 1)) add("SpeakerVolume_Low");
    if (volume == 1 && (volumeCaps & 2)) add("SpeakerVolume_Med");
    if (volume == 2 && (volumeCaps & 4)) add("SpeakerVolume_High");
    if (mode == 0 && (modeCaps & 1)) add("SpeakerMode_Off");
    if (mode == 1 && (modeCaps & 2)) add("SpeakerMode_Dial");
    if (mode == 2 && (modeCaps & 4)) add("SpeakerMode_On");
    if (mode == 3 && (modeCaps & 8)) add("SpeakerMode_Setup");
    if ((preferred & 4) && (optionCaps & 4)) add("ErrorControl_Forced");
    if (optionCaps & 2) add(preferred & 2 ? "ErrorControl_On" : "ErrorControl_Off");
    if (optionCaps & 1) add(preferred & 1 ? "Compression_On" : "Compression_Off");
    if ((preferred & 0x10) && (optionCaps & 0x10)) add("FlowControl_Hard");
    else if ((preferred & 0x20) && (optionCaps & 0x20)) add("FlowControl_Soft");
    else add("FlowControl_Off");
    if ((preferred & 0x400) && (optionCaps & 0x400)) add("Modulation_CCITT_V23");
    if (optionCaps & 0x40) add(preferred & 0x40 ? "Modulation_CCITT" : "Modulation_Bell");
    if (optionCaps & 0x200) add(preferred & 0x200 ? "Blind_On" : "Blind_Off");
    actions.Add([this, text] { CModemBase::SendCommand(0, text.c_str(), true); });
}

void CVoiceModemEx::OnWritten(DWORD bytes) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != MODEM_STATE_PLAYING) return;
        ToSink(actions, [bytes](CWaveEvents* s) { s->OnWaveData(nullptr, bytes); });
    }
    Run(actions);
}

void CVoiceModemEx::OnTimer(UINT_PTR) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (++m_timeouts < 3) return;
        m_timeouts = 0;
        m_lastError = MessageText(1620);
        HWND window = m_hwnd;
        const std::string text = m_lastError;
        actions.Add([window, text] {
            KillTimer(window, kResponseTimerId);
            SendMessageA(window, WM_MODEM_ERROR, 0, reinterpret_cast<LPARAM>(text.c_str()));
        });
        // Whatever waits for the reply learns that none comes.
        m_running.clear();
        m_pending = -1;
        switch (m_state) {
            case MODEM_STATE_INIT:
            case MODEM_STATE_SETTINGS:
            case MODEM_STATE_CALLERID:
                m_state = MODEM_STATE_IDLE;
                break;
            case MODEM_STATE_ANSWERING: Post(actions, WM_MODEM_CONNECT, -1); break;
            case MODEM_STATE_DIALING: Post(actions, WM_MODEM_NOCARRIER, 4); break;
            case MODEM_STATE_PLAY_STARTING:
            case MODEM_STATE_RECORD_STARTING:
                m_state = MODEM_STATE_CONNECTED;
                ToSink(actions, [](CWaveEvents* s) { s->OnStarted(-1); });
                break;
            case MODEM_STATE_PLAY_STOPPING:
            case MODEM_STATE_RECORDING:
                m_state = MODEM_STATE_CONNECTED;
                ToSink(actions, [](CWaveEvents* s) { s->OnClosed(); });
                break;
            case MODEM_STATE_DIGITS: Post(actions, WM_MODEM_DIGITSDONE, -1); break;
            case MODEM_STATE_HANGING_UP: Post(actions, WM_MODEM_HANGUP, -1); break;
            default: break;
        }
    }
    Run(actions);
}

// ---- Commands from the host --------------------------------------------------------------------------

bool CVoiceModemEx::IsDialable(const std::string& text, std::string& error) {
    if (text.size() > kMaxDialLength) {
        error = "The dial string is too long.";
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') ||
                        (c >= 'a' && c <= 'd') || c == ',' || c == 'W' || c == 'w' || c == 'P' || c == 'p' ||
                        c == 'T' || c == 't' || c == '!' || c == '@' || c == ' ' || c == '/' ||
                        (c == ';' && i + 1 == text.size());
        if (!ok) {
            error = "The dial string holds a character that is not dialable.";
            return false;
        }
    }
    return true;
}

bool CVoiceModemEx::Dial(const std::string& number) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_dialNumber = number;
        m_state = MODEM_STATE_DIALING;
        m_pending = 19;
    }
    SendCommand(CMD_DIAL_SETUP, nullptr, false);
    return true;
}

bool CVoiceModemEx::Answer() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_lists[CMD_VOICE_ANSWER - kFirstVoiceCommand].empty()) {
            m_lastError = "The modem profile has no VoiceAnswer commands.";
            return false;
        }
        m_state = MODEM_STATE_ANSWERING;
    }
    return SendCommand(CMD_VOICE_ANSWER, nullptr, false);
}

bool CVoiceModemEx::Hangup() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_lists[CMD_HANGUP - kFirstVoiceCommand].empty()) {
            m_lastError = "The modem profile has no Hangup commands.";
            return false;
        }
        m_state = MODEM_STATE_HANGING_UP;
        m_running.clear();
        m_pending = -1;
    }
    return SendCommand(CMD_HANGUP, nullptr, false);
}

bool CVoiceModemEx::GenerateDigits(const std::string& digits) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected) {
            m_lastError = "not in connected state";
            return false;
        }
        if (m_state == MODEM_STATE_PLAYING) {
            m_lastError = "The modem is playing.";
            return false;
        }
        if (digits.size() > 2 && digits.front() == '/' && digits.back() == '/') {
            m_remainingDigits.clear();
        } else {
            m_remainingDigits = digits;
        }
    }
    if (digits.size() > 2 && digits.front() == '/' && digits.back() == '/') {
        const std::string inner = digits.substr(1, digits.size() - 2);
        return GenerateDigit(inner, inner.size());
    }
    return GenerateDigit(digits, 1);
}

bool CVoiceModemEx::GenerateDigit(const std::string& text, size_t count) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_digitText = count != 1 ? text : text.substr(0, 1);
        m_state = MODEM_STATE_DIGITS;
    }
    const bool sent = SendCommand(CMD_GENERATE_DIGIT, nullptr, false);
    std::lock_guard<std::mutex> lock(m_lock);
    m_digitText.clear();
    return sent;
}

bool CVoiceModemEx::StartPlay() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected) {
            m_lastError = "not in connected state";
            return false;
        }
    }
    // The end of a voice transmission is DLE ETX unless the profile gives its own.
    const std::string terminate = TerminateSequence("TerminatePlay", "\x10\x03");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_terminate = terminate;
        m_state = MODEM_STATE_PLAY_STARTING;
        m_pending = CMD_START_PLAY;  // set before the list goes out
    }
    if (SendCommand(CMD_SET_PLAY_FORMAT, nullptr, false)) return true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending = -1;
    }
    return SendCommand(CMD_START_PLAY, nullptr, false);
}

bool CVoiceModemEx::StopPlay() {
    std::string terminate;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != MODEM_STATE_PLAYING) return false;
        m_state = MODEM_STATE_PLAY_STOPPING;
        m_lastCommand = m_terminate;
        terminate = m_terminate;
        if (!m_lists[CMD_STOP_PLAY - kFirstVoiceCommand].empty()) m_pending = CMD_STOP_PLAY;
    }
    Write(reinterpret_cast<const BYTE*>(terminate.data()), static_cast<DWORD>(terminate.size()), false);
    return true;
}

bool CVoiceModemEx::StartRecord() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected) {
            m_lastError = "not in connected state";
            return false;
        }
        m_state = MODEM_STATE_RECORD_STARTING;
        m_pending = CMD_START_RECORD;  // set before the list goes out
    }
    if (SendCommand(CMD_SET_RECORD_FORMAT, nullptr, false)) return true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pending = -1;
    }
    return SendCommand(CMD_START_RECORD, nullptr, false);
}

bool CVoiceModemEx::StopRecord() {
    const std::string sequence = TerminateSequence("TerminateRecord", "\x0D\x1B");
    return SendCommand(kTerminateRecordCommand, sequence.c_str(), false);
}

std::string CVoiceModemEx::GetTerminatePlay() { return TerminateSequence("TerminatePlay", "\x10\x03"); }
std::string CVoiceModemEx::GetTerminateRecord() { return TerminateSequence("TerminateRecord", "\x0D\x1B"); }

DWORD CVoiceModemEx::GetState() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_state;
}
DWORD CVoiceModemEx::GetTransformId() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_transformId;
}
std::string CVoiceModemEx::GetCallerIdField(int field) {
    std::lock_guard<std::mutex> lock(m_lock);
    return field >= 0 && field < 5 ? m_callerId[field] : std::string();
}
bool CVoiceModemEx::IsConnected() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connected;
}
int CVoiceModemEx::GetRingCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ringCount;
}
std::vector<std::string> CVoiceModemEx::GetCommandList(int row) {
    std::lock_guard<std::mutex> lock(m_lock);
    return row >= 0 && row < kVoiceRows ? m_lists[row] : std::vector<std::string>();
}
std::vector<std::string> CVoiceModemEx::GetResponseClass(int cls) {
    std::lock_guard<std::mutex> lock(m_lock);
    return cls >= 0 && cls < kResponseClasses ? m_responses[cls] : std::vector<std::string>();
}
