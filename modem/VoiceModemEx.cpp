// The voice modem engine. States and what moves them (replies are upper-cased lines):
//
//   state  meaning              reply or call                   next
//   0      Init list sent       any reply to its last text      settings string, 1
//   1      settings sent        "OK" (or a refusal, reported)   EnableCallerID, 2
//   2      EnableCallerID sent  any reply                       3
//   3      idle                 DATE/TIME/NMBR/NAME/MESG lines  collected until a quiet gap, a RING or
//                                                               another line; then one 1139
//   5      dialling             "OK"                            7, connected, 1128 (0)
//                               BUSY / NO DIALTONE /            3 and 1130 (0) / 1126 (5) /
//                               NO CARRIER or NO ANSWER         1134 (4): the modem is back on-hook
//   6      answering            "OK" / anything else            7, 1128 (0) / 3, 1128 (-1)
//   7      connected            BUSY / NO CARRIER               1130 (0) / 3, 1134 (4)
//   8      play starting        "CONNECT" / anything else       9 and OnStarted (0) / 7 and OnStarted (-1)
//   9      playing              a result code (the modem ended) 7, OnClosed
//   11     play stopping        any reply (after the play-out)  7, OnClosed
//   12     record starting      "CONNECT" / anything else       13 and OnStarted (0) / 7 and OnStarted (-1)
//   13     recording            every byte not shielded by DLE is audio; DLE ETX ends it (15, then 7,
//                               the block's audio first, then OnClosed)
//   16     sending digits       "OK" / anything else            next digit or 1138 (0) / 1138 (-1)
//   17     hanging up           "OK" / anything else            3, 1133 (0) / 1133 (-1)
//
// The ends of a voice transfer, as the modem sees them:
//   end of the data        ... audio, DLE ETX                  the modem plays out its buffer, then OK
//   stop by the host       ... audio, DLE CAN, DLE ETX         the buffer is dropped, OK at once
//   stop during play-out   ... audio, DLE ETX, DLE CAN         the same, once the end has left the port
//   end of a recording     terminate-record bytes, DLE !       ... audio, DLE ETX, OK
// Nothing is written to the modem between the end of a transfer and the modem's answer to it; the next
// command waits for that answer (bounded: kPlayOutWaitMs after DLE ETX, kAbortWaitMs after an abort).
//
// Rings: a RING line or DLE R counts; no ring for longer than the cadence allows (twice the interval
// between this call's rings plus a second, at most kRingGapMaxMs) starts the count anew, and so does a
// caller-ID block that follows a ring counted on from an earlier call (that ring was the new call's
// first). A block that comes before a call's first ring makes the next ring the first.
//
// Three response time-outs in a row (4 s each) report "No response from modem" (1124) and end what
// waits for the reply in every state: a start of playing or recording fails to the sink, a stop of
// playing closes it, answering, digits and hang-up report their failure, so the call's job queue never
// waits on a silent modem.
#include "modem/VoiceModemEx.h"

#include <algorithm>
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
constexpr int kClassNoAnswer = 7;
constexpr int kClassRing = 8;
constexpr int kClassFirstCallerId = 9;
constexpr BYTE kDLE = 0x10;
constexpr BYTE kETX = 0x03;
constexpr BYTE kCAN = 0x18;
constexpr int kDialCommand = 19;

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

void CVoiceModemEx::Deadline::Arm(DWORD ms) {
    armed = true;
    at = GetTickCount() + ms;
}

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

void CVoiceModemEx::ReadProfile() {
    CRegistry& key = m_profile.Key();
    DWORD id = 4;
    {
        CRegistry wave;
        DWORD read = 4;
        DWORD idSize = sizeof read;
        if (key.IsOpen() && wave.Open("WaveDriver", key.GetKey(), KEY_READ) &&
            wave.QueryBinary("XformID", reinterpret_cast<BYTE*>(&read), &idSize) && idSize == 4)
            id = read;
    }
    std::string responses;
    key.GetString("ResponsesKeyName", responses);
    LoadResponses(responses);
    std::vector<std::string> lists[kVoiceRows];
    for (int r = 0; r < kVoiceRows; ++r) {
        m_profile.ReadCommandList(kRows[r].name, lists[r]);
        if (lists[r].empty())
            for (const char* text : kRows[r].defaults) lists[r].push_back(text);
    }
    // The end of a voice transmission is DLE ETX unless the profile gives its own. A recording ends
    // with DLE ! (what V.253 modems take), after the profile's own sequence when it gives one.
    std::string play, record;
    key.GetString("TerminatePlay", play);
    key.GetString("TerminateRecord", record);
    CCMDProfile::ExpandCommand(play, true, nullptr);
    CCMDProfile::ExpandCommand(record, true, nullptr);
    if (play.empty()) play = "\x10\x03";
    if (record.size() < 2 || record.compare(record.size() - 2, 2, "\x10!") != 0) record += "\x10!";

    // The settings string from the profile's capabilities and preferences (sent after the Init list).
    DWORD props[8] = {};
    DWORD defaults[5] = {};
    DWORD propsSize = sizeof props;
    DWORD defaultsSize = sizeof defaults;
    const bool haveProps = key.QueryBinary("Properties", reinterpret_cast<BYTE*>(props), &propsSize) &&
                           propsSize == sizeof props;
    const bool haveDefaults = key.QueryBinary("Default", reinterpret_cast<BYTE*>(defaults), &defaultsSize) &&
                              defaultsSize == sizeof defaults;
    std::string text = "AT";
    if (haveProps && haveDefaults) {
        CRegistry settings;
        settings.Open("Settings", key.GetKey(), KEY_READ);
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
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_transformId = id;
    for (int r = 0; r < kVoiceRows; ++r) m_lists[r] = lists[r];
    m_terminatePlay = play;
    m_terminateRecord = record;
    m_haveSettings = haveProps && haveDefaults;
    m_settings = text;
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
    ReadProfile();
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetTimeout(kTickMs);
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

// ---- Commands ----------------------------------------------------------------------------------------

bool CVoiceModemEx::SendCommand(int id, const char* text, bool appendCR) {
    Actions actions;
    bool sent = true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_timeouts = 0;  // the time-out count is per command
        if (text || id < kFirstVoiceCommand || id >= kFirstVoiceCommand + kVoiceRows) {
            std::string command;
            if (text) command = text;
            else if (!CommandTextLocked(id, command)) return false;
            PrepareCommandLocked(id, command, appendCR);
            m_awaiting = true;
            actions.Add([this, id, command, appendCR] { TransmitCommand(id, command, appendCR); });
        } else {
            sent = StartListLocked(id, actions);
        }
    }
    Run(actions);
    return sent;
}

bool CVoiceModemEx::StartListLocked(int id, Actions& actions) {
    m_timeouts = 0;
    const int row = id - kFirstVoiceCommand;
    if (row < 0 || row >= kVoiceRows || m_lists[row].empty()) return false;
    m_running.assign(m_lists[row].begin() + 1, m_lists[row].end());
    std::string first = m_lists[row].front();
    CCMDProfile::ExpandCommand(first, false, m_digitText.c_str());
    PrepareCommandLocked(id, first, false);
    m_awaiting = true;
    const char* name = kRows[row].name;
    actions.Add([this, id, name, first] {
        LogName(name);
        TransmitCommand(id, first, false);
    });
    return true;
}

// A follow-up command: a voice command list, or a table command with a carriage return.
void CVoiceModemEx::SendTableLocked(int id, Actions& actions) {
    if (id >= kFirstVoiceCommand && id < kFirstVoiceCommand + kVoiceRows) {
        StartListLocked(id, actions);
        return;
    }
    std::string command;
    if (!CommandTextLocked(id, command)) return;
    m_timeouts = 0;
    PrepareCommandLocked(id, command, true);
    m_awaiting = true;
    actions.Add([this, id, command] { TransmitCommand(id, command, true); });
}

void CVoiceModemEx::SendQueuedLocked(Actions& actions) {
    std::string next = m_running.front();
    m_running.erase(m_running.begin());
    CCMDProfile::ExpandCommand(next, false, m_digitText.c_str());
    const int id = m_lastCommandId;
    PrepareCommandLocked(id, next, false);
    m_awaiting = true;
    actions.Add([this, id, next] { TransmitCommand(id, next, false); });
}

void CVoiceModemEx::Notify(const char* text) {
    if (m_hwnd) SendMessageA(m_hwnd, WM_MODEM_NOTIFY, 0, reinterpret_cast<LPARAM>(text));
}

// ---- Sinks -------------------------------------------------------------------------------------------

void CVoiceModemEx::WaitForSinkUsers() {
    // On the worker itself a sink is being called right now further up this thread's stack (its close
    // handled directly, with CrossThreadEvents): nothing else uses it, and the worker does not touch it
    // after the call.
    if (GetCurrentThreadId() == GetThreadIdentifier()) return;
    while (m_sinkUsers.load() > 0) Sleep(1);
}

void CVoiceModemEx::SetWaveSink(CWaveEvents* sink) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_nextSink = sink;
        if (!sink) m_sink = nullptr;
    }
    // Whoever takes a sink away waits until the worker is done with it.
    if (!sink) WaitForSinkUsers();
}

void CVoiceModemEx::DetachWaveSink(CWaveEvents* sink, bool wait) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (sink && m_sink == sink) {
            m_sink = nullptr;
            // Its owner is done with it while the modem still has its stream: the stream ends as at the
            // end of its data (a spoken text's player goes once the text is over, before the modem has
            // played it out), so that the modem is not left in voice mode.
            if (m_state == MODEM_STATE_PLAYING) StopPlayLocked(false, actions);
            else if (m_state == MODEM_STATE_RECORDING && !m_recordStopping) StopRecordLocked(actions);
            else if (m_state == MODEM_STATE_PLAY_STARTING || m_state == MODEM_STATE_RECORD_STARTING) m_stopOnStart = true;
        }
        if (m_nextSink == sink) m_nextSink = nullptr;
        if (sink) ForgetStartLocked(sink);
    }
    Run(actions);
    if (wait) WaitForSinkUsers();
}

void CVoiceModemEx::ToSink(Actions& actions, CWaveEvents* sink, std::function<void(CWaveEvents*)> call) {
    if (!sink) return;
    ++m_sinkUsers;
    actions.Add([this, sink, call = std::move(call)] {
        call(sink);
        --m_sinkUsers;
    });
}

void CVoiceModemEx::Post(Actions& actions, UINT message, LPARAM lParam) {
    HWND window = m_hwnd;
    actions.Add([window, message, lParam] {
        if (window) PostMessageA(window, message, 0, lParam);
    });
}

// ---- Reading -------------------------------------------------------------------------------------------

void CVoiceModemEx::OnRead() { ParseReceived(ReadData(), BytesRead()); }

void CVoiceModemEx::ParseReceived(const BYTE* data, DWORD count) {
    Actions actions;
    std::vector<BYTE> audio;
    std::unique_lock<std::mutex> lock(m_lock);
    // The audio of the block belongs to the sink of the recording it came in.
    CWaveEvents* recording = m_state == MODEM_STATE_RECORDING ? m_sink : nullptr;
    for (DWORD i = 0; i < count; ++i) {
        const BYTE b = data[i];
        if (m_dle) {
            m_dle = false;
            if (b == kDLE) {
                if (m_state == MODEM_STATE_RECORDING) audio.push_back(kDLE);  // a shielded data byte
            } else if (b == kETX && m_state == MODEM_STATE_RECORDING) {
                // The end of the recorded data (after the terminate-record sequence, or the modem's own
                // end): the audio before it reaches the recorder, then its close.
                m_state = MODEM_STATE_RECORD_ENDED;
                if (!audio.empty() && recording)
                    ToSink(actions, recording, [audio = std::move(audio)](CWaveEvents* s) {
                        s->OnWaveData(audio.data(), static_cast<DWORD>(audio.size()));
                    });
                audio.clear();
                EndTransferLocked(actions);
                // The modem's result code follows its DLE ETX: the next command waits for it, a little.
                m_awaiting = true;
                m_awaitLimit.Arm(kSettleMs);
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
                if (m_state == MODEM_STATE_RECORDING) {
                    recording = m_sink;
                    if (i + 1 < count && data[i + 1] == '\n') ++i;
                }
            }
            continue;
        }
        if (m_responseLength >= kLineSize) m_responseLength = 0;
        m_line[m_responseLength++] = static_cast<char>(b);
    }
    if (!audio.empty() && recording)
        ToSink(actions, recording, [audio = std::move(audio)](CWaveEvents* s) {
            s->OnWaveData(audio.data(), static_cast<DWORD>(audio.size()));
        });
    RunReadyLocked(actions);
    lock.unlock();
    Run(actions);
}

void CVoiceModemEx::FireCallerIdLocked(Actions& actions) {
    if (!m_callerIdPending) return;
    m_callerIdPending = false;
    m_callerIdDue.armed = false;
    std::array<std::string, 5> block;
    for (int f = 0; f < 5; ++f) block[f] = std::move(m_callerId[f]);
    for (auto& field : m_callerId) field.clear();
    actions.Add([this, block = std::move(block)] { FireCallerIdNow(block); });
}

void CVoiceModemEx::DropCallerIdLocked() {
    m_callerIdPending = false;
    m_callerIdDue.armed = false;
    for (auto& field : m_callerId) field.clear();
}

// Only the worker reports, one block at a time: the reported fields stay the block's until the line has
// handled its message.
void CVoiceModemEx::FireCallerIdNow(const std::array<std::string, 5>& block) {
    if (!m_hwnd) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reportedCallerId = block;
        m_reportingCallerId = true;
    }
    SendMessageA(m_hwnd, WM_MODEM_CALLERID, 0, 0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_reportingCallerId = false;
    for (auto& field : m_reportedCallerId) field.clear();
}

void CVoiceModemEx::RingLocked(Actions& actions) {
    FireCallerIdLocked(actions);  // the ring ends the caller-ID block before it
    const DWORD now = GetTickCount();
    const DWORD gap = m_ringInterval ? std::min<DWORD>(kRingGapMaxMs, 2 * m_ringInterval + 1000) : kRingGapMaxMs;
    if (m_ringCount > 0 && now - m_lastRingTick > gap) {
        m_ringCount = 0;
        m_ringInterval = 0;
    }
    if (m_ringCount > 0) m_ringInterval = now - m_lastRingTick;
    m_lastRingTick = now;
    Post(actions, WM_MODEM_RING, ++m_ringCount);
}

// A caller-ID line in the idle state: its field is kept until the block ends.
void CVoiceModemEx::CallerIdLineLocked(int cls, const std::string& upper, Actions& actions) {
    const size_t eq = upper.find('=');
    if (eq == std::string::npos) return;
    if (!m_callerIdPending) {
        // The first line of a block: whose call is it?
        const DWORD now = GetTickCount();
        if (m_ringCount > 0 && now - m_lastRingTick <= kCallerIdAfterRingMs) {
            if (m_ringCount > 1) {  // that ring was a new call's first, counted on from the last call
                m_ringCount = 1;
                m_ringInterval = 0;
                Post(actions, WM_MODEM_RING, 1);
            }
        } else {
            m_ringCount = 0;  // the block comes before its call's first ring
            m_ringInterval = 0;
        }
    }
    m_callerId[cls - kClassFirstCallerId] = upper.substr(eq + 1);
    m_callerIdPending = true;
    m_callerIdDue.Arm(kCallerIdQuietMs);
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
        case '/':
            m_dtmfShield = '?';
            break;
        case '~':
            if (m_dtmfShield != '?' && m_dtmfShield != 0 && m_connected) Post(actions, WM_MODEM_DTMF, m_dtmfShield);
            if (m_dtmfShield != '?') m_dtmfShield = 0;
            break;
        case 'R':
            if (!m_connected) RingLocked(actions);
            break;
        case 'b':
            FarEndGoneLocked(actions);
            Post(actions, WM_MODEM_BUSY, 0);
            break;
        case 'c': Post(actions, WM_MODEM_MEDIA, 32); break;
        case 'e': Post(actions, WM_MODEM_MEDIA, 16); break;
        case 'd': Post(actions, WM_MODEM_DIALTONE, 0); break;
        case 'q':
            FarEndGoneLocked(actions);
            Post(actions, WM_MODEM_SILENCE, 1);
            break;
        case 's':
            FarEndGoneLocked(actions);
            Post(actions, WM_MODEM_SILENCE, 0);
            break;
        case 'r': Post(actions, WM_MODEM_RINGBACK, 0); break;
        default: break;
    }
}

// ---- Replies -------------------------------------------------------------------------------------------

void CVoiceModemEx::OnResponse(const std::string& line, bool fromSettings, Actions& actions) {
    if (!fromSettings && line == m_lastCommand) return;  // the modem's echo
    const std::string upper = Upper(line);
    if (!fromSettings) {  // a reply handled again after the settings step is still one reply
        m_lastResponse = line;
        Post(actions, WM_MODEM_RESPONSE, static_cast<LPARAM>(line.size()));
        if (upper == "ERROR") {
            const std::string command = m_lastCommand;
            actions.Add([this, line, command] { ReportError(line, command); });
        }
    }
    // A RING line and a caller-ID line are the modem's own news, never the answer to a command: a
    // call that rings while a command waits for its reply must not take the reply's place.
    if (Matches(kClassRing, upper)) {
        RingLocked(actions);
        RunReadyLocked(actions);
        return;
    }
    int callerId = -1;
    if (upper.find('=') != std::string::npos)
        for (int c = kClassFirstCallerId; c < kResponseClasses && callerId < 0; ++c)
            if (Matches(c, upper)) callerId = c;
    if (callerId >= 0) {
        // Collected until the call is up (a host may answer while the block still comes); not for a
        // call the host is dialling or has hung up.
        if (!m_connected && !m_hangupPending && m_state != MODEM_STATE_DIALING && m_state != MODEM_STATE_HANGING_UP)
            CallerIdLineLocked(callerId, upper, actions);
        return;
    }
    if (!fromSettings) {
        HWND window = m_hwnd;
        actions.Add([window] { KillTimer(window, kResponseTimerId); });
        m_timeouts = 0;
    }
    m_awaiting = false;
    m_awaitLimit.armed = false;
    if (!m_running.empty()) {
        SendQueuedLocked(actions);
        return;
    }
    if (m_pending >= 0) {
        const int id = m_pending;
        m_pending = -1;
        SendTableLocked(id, actions);
        return;
    }
    const bool ok = upper == "OK";
    const bool noCarrier = Matches(kClassNoCarrier, upper);
    switch (m_state) {
        case MODEM_STATE_INIT:
            m_state = MODEM_STATE_SETTINGS;
            if (m_haveSettings) {
                PrepareCommandLocked(0, m_settings, true);
                m_awaiting = true;
                const std::string text = m_settings;
                actions.Add([this, text] { TransmitCommand(0, text, true); });
            } else {
                OnResponse(line, true, actions);  // no settings string: the reply moves on at once
            }
            break;
        case MODEM_STATE_SETTINGS:
            // A refusal of the settings string (reported as ERROR above) does not stop the dialogue.
            if (ok || upper == "ERROR") {
                m_state = MODEM_STATE_CALLERID;
                if (!StartListLocked(CMD_ENABLE_CALLERID, actions)) m_state = MODEM_STATE_IDLE;
            }
            break;
        case MODEM_STATE_CALLERID:
            m_state = MODEM_STATE_IDLE;
            break;
        case MODEM_STATE_IDLE:
            FireCallerIdLocked(actions);  // another line ends the caller-ID block
            break;
        case MODEM_STATE_DIALING:
            if (ok) {
                m_ringCount = 0;
                m_state = MODEM_STATE_CONNECTED;
                m_connected = true;
                if (!m_hangupPending) Post(actions, WM_MODEM_CONNECT, 0);
                break;
            }
            // A failed dial leaves the modem on-hook: back to idle.
            if (Matches(kClassBusy, upper) || Matches(kClassNoDialtone, upper) || noCarrier ||
                Matches(kClassNoAnswer, upper)) {
                if (!m_hangupPending) {
                    if (Matches(kClassBusy, upper)) Post(actions, WM_MODEM_BUSY, 0);
                    else if (Matches(kClassNoDialtone, upper)) Post(actions, WM_MODEM_NODIALTONE, 5);
                    else Post(actions, WM_MODEM_NOCARRIER, 4);
                }
                m_connected = false;
                m_ringCount = 0;
                m_state = MODEM_STATE_IDLE;
            }
            break;
        case MODEM_STATE_ANSWERING:
            // The reply to the answer ends the caller-ID block: it is the answered call's.
            if (!m_hangupPending) FireCallerIdLocked(actions);
            if (ok) {
                m_ringCount = 0;
                m_connected = true;
                m_state = MODEM_STATE_CONNECTED;
                if (!m_hangupPending) Post(actions, WM_MODEM_CONNECT, 0);
            } else {
                m_state = MODEM_STATE_IDLE;  // not answered: the next rings count on
                if (!m_hangupPending) Post(actions, WM_MODEM_CONNECT, -1);
            }
            break;
        case MODEM_STATE_CONNECTED:
            if (Matches(kClassBusy, upper)) Post(actions, WM_MODEM_BUSY, 0);
            else if (noCarrier) RemoteGoneLocked(actions);
            break;
        case MODEM_STATE_PLAY_STARTING:
            if (upper == "CONNECT") {
                m_state = MODEM_STATE_PLAYING;
                if (m_stopOnStart) {
                    StopPlayLocked(true, actions);
                } else {
                    const unsigned generation = m_voiceGeneration;
                    actions.Add([this, generation] { OpenVoice(generation); });
                    ToSink(actions, m_sink, [](CWaveEvents* s) { s->OnStarted(0); });
                }
            } else {
                m_state = MODEM_STATE_CONNECTED;  // not playing: the next start may come
                CWaveEvents* sink = m_sink;
                m_sink = nullptr;
                ToSink(actions, sink, [](CWaveEvents* s) { s->OnStarted(-1); });
                if (noCarrier) RemoteGoneLocked(actions);
            }
            break;
        case MODEM_STATE_PLAYING:
        case MODEM_STATE_PLAY_STOPPING:
            // The modem's answer to the end of the play, or its own end of it (then nothing of the play
            // may follow: the modem takes bytes as commands again).
            EndTransferLocked(actions, m_state == MODEM_STATE_PLAY_STOPPING && !noCarrier);
            if (noCarrier) RemoteGoneLocked(actions);
            break;
        case MODEM_STATE_RECORD_STARTING:
            if (upper == "CONNECT") {
                m_state = MODEM_STATE_RECORDING;
                if (m_stopOnStart) StopRecordLocked(actions);
                else ToSink(actions, m_sink, [](CWaveEvents* s) { s->OnStarted(0); });
            } else {
                m_state = MODEM_STATE_CONNECTED;
                CWaveEvents* sink = m_sink;
                m_sink = nullptr;
                ToSink(actions, sink, [](CWaveEvents* s) { s->OnStarted(-1); });
                if (noCarrier) RemoteGoneLocked(actions);
            }
            break;
        case MODEM_STATE_DIGITS:
            if (noCarrier) {
                EndDigitsLocked(-1, actions);
                RemoteGoneLocked(actions);
            } else if (!ok) {
                EndDigitsLocked(-1, actions);
            } else {
                if (!m_remainingDigits.empty()) m_remainingDigits.erase(m_remainingDigits.begin());
                if (!m_remainingDigits.empty()) BeginDigitLocked(m_remainingDigits, 1, actions);
                else EndDigitsLocked(0, actions);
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
    RunReadyLocked(actions);
}

void CVoiceModemEx::EndTransferLocked(Actions& actions, bool answered) {
    const DWORD state = m_state;
    const bool play = state == MODEM_STATE_PLAY_STARTING || state == MODEM_STATE_PLAYING ||
                      state == MODEM_STATE_PLAY_STOPPING;
    const bool record = state == MODEM_STATE_RECORD_STARTING || state == MODEM_STATE_RECORDING ||
                        state == MODEM_STATE_RECORD_ENDED;
    if (!play && !record) return;
    m_state = MODEM_STATE_CONNECTED;
    m_voiceDeadline.armed = false;
    m_recordStopping = false;
    m_stopOnStart = false;
    CWaveEvents* sink = m_sink;
    m_sink = nullptr;
    if (play) {
        // Whatever the player still writes is dropped from now on; a play the modem did not end at our
        // asking leaves nothing of it behind, queued or in the port's output.
        const unsigned generation = m_voiceGeneration;
        if (answered) actions.Add([this, generation] { VoiceOver(generation); });
        else actions.Add([this, generation] { VoiceGone(generation); });
    }
    if (state == MODEM_STATE_PLAY_STARTING || state == MODEM_STATE_RECORD_STARTING)
        ToSink(actions, sink, [](CWaveEvents* s) { s->OnStarted(-1); });
    else
        ToSink(actions, sink, [](CWaveEvents* s) { s->OnClosed(); });
}

void CVoiceModemEx::RemoteGoneLocked(Actions& actions) {
    EndTransferLocked(actions);
    FailDeferredLocked(actions);
    DropCallerIdLocked();
    m_connected = false;
    m_ringCount = 0;
    m_state = MODEM_STATE_IDLE;
    if (!m_hangupPending) Post(actions, WM_MODEM_NOCARRIER, 4);
}

// Busy, quiet or silence while a play runs: nobody listens any more. What waits for the modem is taken
// back and the modem's buffer dropped (DLE CAN), at once rather than once the host has heard of it.
void CVoiceModemEx::FarEndGoneLocked(Actions& actions) {
    if (m_state == MODEM_STATE_PLAYING) StopPlayLocked(true, actions);
    else if (m_state == MODEM_STATE_PLAY_STOPPING && !m_playAborted) CutPlayOutLocked(actions);
}

void CVoiceModemEx::FailDeferredLocked(Actions& actions) {
    for (const Deferred& d : m_deferred) {
        if (d.kind == Deferred::Play || d.kind == Deferred::Record)
            ToSink(actions, d.sink, [](CWaveEvents* s) { s->OnStarted(-1); });
        else if (d.kind == Deferred::Digits)
            Post(actions, WM_MODEM_DIGITSDONE, -1);
    }
    m_deferred.clear();
}

// ---- What runs when ---------------------------------------------------------------------------------

bool CVoiceModemEx::TransferActive() const {
    switch (m_state) {
        case MODEM_STATE_PLAY_STARTING:
        case MODEM_STATE_PLAYING:
        case MODEM_STATE_PLAY_STOPPING:
        case MODEM_STATE_RECORD_STARTING:
        case MODEM_STATE_RECORDING:
        case MODEM_STATE_RECORD_ENDED:
            return true;
        default:
            return false;
    }
}

bool CVoiceModemEx::TransferEnding() const {
    return m_state == MODEM_STATE_PLAY_STOPPING || (m_state == MODEM_STATE_RECORDING && m_recordStopping) ||
           m_state == MODEM_STATE_RECORD_ENDED || (TransferActive() && m_stopOnStart);
}

bool CVoiceModemEx::RecordingOn() const {
    return (m_state == MODEM_STATE_RECORD_STARTING || m_state == MODEM_STATE_RECORDING) && !m_recordStopping &&
           !m_stopOnStart;
}

bool CVoiceModemEx::ReadyLocked() const { return !m_awaiting && !TransferActive(); }

// The hang-up first, once nothing is in flight; then the operations in the order they came.
void CVoiceModemEx::RunReadyLocked(Actions& actions) {
    if (m_hangupPending) {
        if (ReadyLocked()) BeginHangupLocked(actions);
        return;
    }
    while (ReadyLocked() && !m_deferred.empty()) {
        Deferred next = m_deferred.front();
        m_deferred.pop_front();
        switch (next.kind) {
            case Deferred::Play: BeginTransferLocked(next.sink, true, actions); break;
            case Deferred::Record: BeginTransferLocked(next.sink, false, actions); break;
            case Deferred::Digits:
                if (m_connected) BeginDigitsLocked(next.text, actions);
                else Post(actions, WM_MODEM_DIGITSDONE, -1);
                break;
            case Deferred::Dial: BeginDialLocked(next.text, actions); break;
            case Deferred::Answer: BeginAnswerLocked(actions); break;
        }
    }
}

bool CVoiceModemEx::OnTimeout() {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const DWORD now = GetTickCount();
        if (m_callerIdDue.Passed(now)) FireCallerIdLocked(actions);
        if (m_refillWanted) {
            m_refillWanted = false;
            if (m_state == MODEM_STATE_PLAYING)
                ToSink(actions, m_sink, [](CWaveEvents* s) { s->OnWaveData(nullptr, 0); });
        }
        if (m_awaitLimit.Passed(now)) {
            m_awaitLimit.armed = false;
            m_awaiting = false;
        }
        if (m_voiceDeadline.Passed(now) && TransferActive()) {
            // The modem has not answered the end of the voice transfer: it is taken as ended.
            EndTransferLocked(actions);
            m_awaiting = false;
            actions.Add([this] { Notify("The modem did not answer the end of the voice transfer."); });
        }
        if (m_hangupPending && m_hangupDeadline.Passed(now)) {
            EndTransferLocked(actions);
            m_awaiting = false;
        }
        RunReadyLocked(actions);
    }
    Run(actions);
    SetTickForRefill();
    return false;
}

void CVoiceModemEx::OnWritten(DWORD bytes) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != MODEM_STATE_PLAYING) return;
        ToSink(actions, m_sink, [bytes](CWaveEvents* s) { s->OnWaveData(nullptr, bytes); });
    }
    Run(actions);
    SetTickForRefill();
}

void CVoiceModemEx::SetTickForRefill() {
    bool wanted;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        wanted = m_refillWanted;
    }
    SetTimeout(wanted ? kRefillTickMs : kTickMs);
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
        m_awaiting = false;
        switch (m_state) {
            case MODEM_STATE_INIT:
            case MODEM_STATE_SETTINGS:
            case MODEM_STATE_CALLERID:
                m_state = MODEM_STATE_IDLE;
                break;
            case MODEM_STATE_ANSWERING:
                m_state = MODEM_STATE_IDLE;
                if (!m_hangupPending) Post(actions, WM_MODEM_CONNECT, -1);
                break;
            case MODEM_STATE_DIALING:
                m_state = MODEM_STATE_IDLE;
                if (!m_hangupPending) Post(actions, WM_MODEM_NOCARRIER, 4);
                break;
            case MODEM_STATE_PLAY_STARTING:
            case MODEM_STATE_RECORD_STARTING:
            case MODEM_STATE_PLAY_STOPPING:
            case MODEM_STATE_RECORDING:
                EndTransferLocked(actions);
                break;
            case MODEM_STATE_DIGITS: EndDigitsLocked(-1, actions); break;
            case MODEM_STATE_HANGING_UP: Post(actions, WM_MODEM_HANGUP, -1); break;
            default: break;
        }
        RunReadyLocked(actions);
    }
    Run(actions);
}

// ---- Operations --------------------------------------------------------------------------------------

void CVoiceModemEx::BeginDialLocked(const std::string& number, Actions& actions) {
    DropCallerIdLocked();  // an incoming call's block is not the dialled call's
    m_dialNumber = number;
    m_state = MODEM_STATE_DIALING;
    m_pending = kDialCommand;  // set before the list goes out
    if (!StartListLocked(CMD_DIAL_SETUP, actions)) {
        m_pending = -1;
        SendTableLocked(kDialCommand, actions);
    }
}

void CVoiceModemEx::BeginAnswerLocked(Actions& actions) {
    m_state = MODEM_STATE_ANSWERING;
    if (!StartListLocked(CMD_VOICE_ANSWER, actions)) {
        m_state = MODEM_STATE_IDLE;
        Post(actions, WM_MODEM_CONNECT, -1);
    }
}

void CVoiceModemEx::BeginHangupLocked(Actions& actions) {
    m_hangupPending = false;
    m_hangupDeadline.armed = false;
    m_state = MODEM_STATE_HANGING_UP;
    m_running.clear();
    m_pending = -1;
    StartListLocked(CMD_HANGUP, actions);
}

// The format list first, then the start command (the follow-up of its last reply).
void CVoiceModemEx::BeginTransferLocked(CWaveEvents* sink, bool play, Actions& actions) {
    if (!m_connected) {
        ToSink(actions, sink, [](CWaveEvents* s) { s->OnStarted(-1); });
        return;
    }
    m_sink = sink;
    m_stopOnStart = false;
    m_recordStopping = false;
    m_playAborted = false;
    if (play) ++m_voiceGeneration;
    m_state = play ? MODEM_STATE_PLAY_STARTING : MODEM_STATE_RECORD_STARTING;
    const int start = play ? CMD_START_PLAY : CMD_START_RECORD;
    m_pending = start;  // set before the list goes out
    if (StartListLocked(play ? CMD_SET_PLAY_FORMAT : CMD_SET_RECORD_FORMAT, actions)) return;
    m_pending = -1;
    if (StartListLocked(start, actions)) return;
    m_state = MODEM_STATE_CONNECTED;
    m_sink = nullptr;
    ToSink(actions, sink, [](CWaveEvents* s) { s->OnStarted(-1); });
}

void CVoiceModemEx::BeginDigitsLocked(const std::string& digits, Actions& actions) {
    if (digits.size() > 2 && digits.front() == '/' && digits.back() == '/') {
        m_remainingDigits.clear();
        const std::string inner = digits.substr(1, digits.size() - 2);
        BeginDigitLocked(inner, inner.size(), actions);
        return;
    }
    m_remainingDigits = digits;
    BeginDigitLocked(digits, 1, actions);
}

void CVoiceModemEx::BeginDigitLocked(const std::string& text, size_t count, Actions& actions) {
    m_digitText = count != 1 ? text : text.substr(0, 1);
    m_state = MODEM_STATE_DIGITS;
    if (!StartListLocked(CMD_GENERATE_DIGIT, actions)) EndDigitsLocked(-1, actions);
    m_digitText.clear();
}

// The digits are done (0) or failed (-1): the modem is back in the call, where a BUSY or NO CARRIER is
// the call's again.
void CVoiceModemEx::EndDigitsLocked(LONG result, Actions& actions) {
    m_state = MODEM_STATE_CONNECTED;
    Post(actions, WM_MODEM_DIGITSDONE, result);
}

bool CVoiceModemEx::Dial(const std::string& number) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (ReadyLocked() && m_deferred.empty() && !m_hangupPending) BeginDialLocked(number, actions);
        else m_deferred.push_back({Deferred::Dial, nullptr, number});
    }
    Run(actions);
    return true;
}

bool CVoiceModemEx::Answer() {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_lists[CMD_VOICE_ANSWER - kFirstVoiceCommand].empty()) {
            m_lastError = "The modem profile has no VoiceAnswer commands.";
            return false;
        }
        if (ReadyLocked() && m_deferred.empty() && !m_hangupPending) BeginAnswerLocked(actions);
        else m_deferred.push_back({Deferred::Answer, nullptr, {}});
    }
    Run(actions);
    return true;
}

// The voice transfer ends first (an aborted play, the end of the recording), the modem's answer to it
// is waited for (at most kAbortWaitMs), then the Hangup list goes out.
bool CVoiceModemEx::Hangup() {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_lists[CMD_HANGUP - kFirstVoiceCommand].empty()) {
            m_lastError = "The modem profile has no Hangup commands.";
            return false;
        }
        if (m_state == MODEM_STATE_HANGING_UP && m_awaiting) return true;  // under way
        FailDeferredLocked(actions);
        DropCallerIdLocked();  // the call it belonged to is over
        m_hangupPending = true;
        m_hangupDeadline.Arm(kAbortWaitMs);
        switch (m_state) {
            case MODEM_STATE_PLAYING:
                StopPlayLocked(true, actions);
                break;
            case MODEM_STATE_PLAY_STARTING:
            case MODEM_STATE_RECORD_STARTING:
                m_stopOnStart = true;
                break;
            case MODEM_STATE_PLAY_STOPPING:
                // Playing out what it holds: that is cut short, the hang-up waits for the modem's answer.
                if (!m_playAborted) CutPlayOutLocked(actions);
                break;
            case MODEM_STATE_RECORDING:
                if (!m_recordStopping) StopRecordLocked(actions);
                break;
            case MODEM_STATE_DIALING:
            case MODEM_STATE_ANSWERING:
                // Any character ends dialling or answering; the modem's result code follows.
                if (m_awaiting && m_running.empty() && m_pending < 0)
                    actions.Add([this] {
                        const BYTE cr = 0x0D;
                        Write(&cr, 1, false);
                    });
                break;
            default:
                break;
        }
        RunReadyLocked(actions);
    }
    Run(actions);
    return true;
}

bool CVoiceModemEx::GenerateDigits(const std::string& digits) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected || m_hangupPending) {
            m_lastError = "not in connected state";
            return false;
        }
        if (TransferActive() && !TransferEnding()) {
            m_lastError = m_state <= MODEM_STATE_PLAY_STOPPING ? "The modem is playing." : "The modem is recording.";
            return false;
        }
        if (ReadyLocked() && m_deferred.empty()) BeginDigitsLocked(digits, actions);
        else m_deferred.push_back({Deferred::Digits, nullptr, digits});
    }
    Run(actions);
    return true;
}

bool CVoiceModemEx::StartPlay() { return StartTransfer(true); }
bool CVoiceModemEx::StartRecord() { return StartTransfer(false); }

bool CVoiceModemEx::StartTransfer(bool play) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected || m_hangupPending) {
            m_lastError = "not in connected state";
            return false;
        }
        // A play or recording still under way keeps it waiting (a spoken text's stream plays on after its
        // text is done); a recording that goes on has the modem until it is stopped.
        if (RecordingOn()) {
            m_lastError = "The modem is recording.";
            return false;
        }
        CWaveEvents* sink = m_nextSink;
        if (ReadyLocked() && m_deferred.empty()) {
            BeginTransferLocked(sink, play, actions);
        } else {
            m_deferred.push_back({play ? Deferred::Play : Deferred::Record, sink, {}});
        }
    }
    Run(actions);
    return true;
}

bool CVoiceModemEx::ForgetStartLocked(CWaveEvents* sink) {
    const size_t before = m_deferred.size();
    m_deferred.erase(std::remove_if(m_deferred.begin(), m_deferred.end(),
                                    [sink](const Deferred& d) { return d.sink == sink; }),
                     m_deferred.end());
    return m_deferred.size() != before;
}

namespace {
const std::string kClearPlay{static_cast<char>(kDLE), static_cast<char>(kCAN)};
}

std::string CVoiceModemEx::AbortPlayBytesLocked() const {
    // Twice: the first may complete a DLE whose pair the purge of the port's output took away.
    return kClearPlay + kClearPlay + m_terminatePlay;
}

void CVoiceModemEx::StopPlayLocked(bool abort, Actions& actions) {
    m_state = MODEM_STATE_PLAY_STOPPING;
    m_lastCommand = m_terminatePlay;
    m_playAborted = abort;
    const std::string bytes = abort ? AbortPlayBytesLocked() : m_terminatePlay;
    if (!m_lists[CMD_STOP_PLAY - kFirstVoiceCommand].empty()) m_pending = CMD_STOP_PLAY;
    m_voiceDeadline.Arm(abort ? kAbortWaitMs : kPlayOutWaitMs);
    const unsigned generation = m_voiceGeneration;
    actions.Add([this, generation, bytes, abort] { EndVoice(generation, bytes, abort); });
}

// The end of the data is out and the modem plays out what it holds: DLE CAN drops it at once (the modem
// takes it while it plays out), and the modem's answer is waited for as after any abort.
void CVoiceModemEx::CutPlayOutLocked(Actions& actions) {
    m_playAborted = true;
    m_voiceDeadline.Arm(kAbortWaitMs);
    const unsigned generation = m_voiceGeneration;
    const std::string abortBytes = AbortPlayBytesLocked();
    actions.Add([this, generation, abortBytes] { CutPlayOut(generation, abortBytes, kClearPlay); });
}

bool CVoiceModemEx::StopPlay(CWaveEvents* sink, bool abort) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A start still waiting for its turn is simply forgotten; another sink's transfer is not this one's.
        if (sink && (ForgetStartLocked(sink) || m_sink != sink)) return false;
        switch (m_state) {
            case MODEM_STATE_PLAY_STARTING:
                m_stopOnStart = true;
                return true;
            case MODEM_STATE_PLAY_STOPPING:
                // Ended already: a stop asked for now need not wait for the play-out.
                if (!abort || m_playAborted) return true;
                CutPlayOutLocked(actions);
                break;
            case MODEM_STATE_PLAYING:
                StopPlayLocked(abort, actions);
                break;
            default:
                return false;
        }
    }
    Run(actions);
    return true;
}

bool CVoiceModemEx::WriteAudio(const BYTE* data, DWORD length) { return WriteVoice(data, length); }

void CVoiceModemEx::RequestRefill(CWaveEvents* sink) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (sink && sink == m_sink && m_state == MODEM_STATE_PLAYING) m_refillWanted = true;
}

void CVoiceModemEx::StopRecordLocked(Actions& actions) {
    m_recordStopping = true;
    m_timeouts = 0;
    const std::string sequence = m_terminateRecord;
    PrepareCommandLocked(kTerminateRecordCommand, sequence, false);
    m_awaiting = true;
    m_voiceDeadline.Arm(kAbortWaitMs);
    actions.Add([this, sequence] { TransmitCommand(kTerminateRecordCommand, sequence, false); });
}

bool CVoiceModemEx::StopRecord(CWaveEvents* sink) {
    Actions actions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A start still waiting for its turn is simply forgotten; another sink's transfer is not this one's.
        if (sink && (ForgetStartLocked(sink) || m_sink != sink)) return false;
        switch (m_state) {
            case MODEM_STATE_RECORD_STARTING:
                m_stopOnStart = true;
                return true;
            case MODEM_STATE_RECORD_ENDED:
                return true;
            case MODEM_STATE_RECORDING:
                if (!m_recordStopping) StopRecordLocked(actions);
                break;
            default:
                return false;
        }
    }
    Run(actions);
    return true;
}

std::string CVoiceModemEx::GetTerminatePlay() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_terminatePlay;
}
std::string CVoiceModemEx::GetTerminateRecord() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_terminateRecord;
}
bool CVoiceModemEx::IsReady() {
    std::lock_guard<std::mutex> lock(m_lock);
    return ReadyLocked() && m_deferred.empty() && !m_hangupPending;
}

// ---- Reads for the line and tests ------------------------------------------------------------------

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
    if (field < 0 || field >= 5) return std::string();
    return m_reportingCallerId ? m_reportedCallerId[field] : m_callerId[field];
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
