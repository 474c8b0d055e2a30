// The call's speech: text-to-speech into its audio path and recognition from it, through the engines
// its line caches and lends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/EventProxy.h"
#include "control/EngineSeams.h"
#include "media/WaveFormat.h"
#include "modem/VoiceModemEx.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "platform/speech/sapi.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechStream.h"

namespace {

constexpr LONG kTextNoWaveOut = 154;
constexpr LONG kTextNoWaveIn = 155;
constexpr LONG kTextFormatRefused = 165;
constexpr LONG kTextRecoInitFailed = 175;
constexpr DWORD kConnectedEventWait = 200;  // ms before a text spoken from within OnConnected starts
constexpr size_t kLoggedTextLength = 100;

const char16_t* const kDialogNames[] = {u"AddRemoveWord",       u"UserTraining",    u"MicTraining",
                                        u"RecoProfileProperties", u"AudioProperties", u"AudioVolume",
                                        u"EngineProperties"};

// The first 100 characters of a text, with "..." when it is longer.
std::string LoggedText(const char16_t* text) {
    std::u16string wide(text);
    bool cut = wide.size() > kLoggedTextLength;
    if (cut) wide.resize(kLoggedTextLength);
    std::string ansi = Utf16ToUtf8(wide);
    if (cut) ansi += "...";
    return ansi;
}

// Binds a recognition stream to the call: the play buffer length (the play setting, not the record
// one), the wave/in device, the record format, the wave thread and the voice modem on an AT-command line.
void BindRecoStream(CCall* call, CSRStream* stream, LONG device, CWaveFormat* format) {
    const EngineSeams* seams = call->GetSeams();
    if (!stream || !seams) return;
    CVoiceModemEx* modem = call->IsATCall() ? dynamic_cast<CVoiceModemEx*>(call) : nullptr;
    stream->Init(call, seams->host->GetWindowHandle(), seams->settings->GetPlayBufferLength(), device, format->GetFormat(),
                 seams->host->GetPipe(), modem);
}

}  // namespace

void CCall::BindSpeechStream(CTTSStream* stream, LONG device, CWaveFormat* format) {
    const EngineSeams* seams = GetSeams();
    if (!stream || !seams) return;
    CVoiceModemEx* modem = m_atFlag ? dynamic_cast<CVoiceModemEx*>(this) : nullptr;
    stream->Init(this, seams->host->GetWindowHandle(), seams->settings->GetPlayBufferLength(), device, format->GetFormat(),
                 seams->host->GetPipe(), modem);
}

CBaseTTS* CCall::GetTTSEngine() const {
    CLine* line = GetLine();
    return line && m_tts && line->GetCachedTTS() == m_tts ? m_tts : nullptr;
}

CBaseReco* CCall::GetRecoEngine() const {
    if (m_failedReco) return m_failedReco;
    CLine* line = GetLine();
    return line && m_reco && line->GetCachedReco() == m_reco ? m_reco : nullptr;
}

bool CCall::IsSpeakingNow() const {
    CBaseTTS* engine = GetTTSEngine();
    return engine && engine->IsSpeaking();
}

int CCall::AutoSelectWaveFormat(LONG device, CWaveFormat* format, bool output) {
    WAVEFORMATEX* wfx = format->GetFormat();
    const WAVEFORMAT_PREFERENCE* row = nullptr;
    int answer = output ? QueryWaveOutFormat(static_cast<UINT>(device), wfx, &row)
                        : QueryWaveInFormat(static_cast<UINT>(device), wfx, &row);
    if (answer != 0) {
        if (const EngineSeams* seams = GetSeams())
            seams->log->WriteLog(LOG_DEBUG, kTextFormatRefused, m_name.c_str(), nullptr, wfx->wFormatTag,
                            static_cast<int>(wfx->nSamplesPerSec), wfx->wBitsPerSample, wfx->nChannels);
    }
    if (answer >= 1 && row) {
        Log("Auto Select '%s' instead.", row->name);
        format->set_FormatIndex(static_cast<LONG>(row->index));
    }
    return answer;
}

// ---------------------------------------------------------------------------------------------------
// Text-to-speech

namespace {
// The line keeps an engine for everything that shaped it: the API generation, the engine setting, the
// wave device and the format (header and extra bytes).
std::string EngineCacheKey(bool sapi5, const std::string& engine, LONG device, const WAVEFORMATEX* format) {
    std::string key = (sapi5 ? "5|" : "4|") + engine + "|" + std::to_string(device) + "|";
    if (format) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(format);
        const size_t size = sizeof(WAVEFORMATEX) + (format->wFormatTag == WAVE_FORMAT_PCM ? 0 : format->cbSize);
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < size; ++i) {
            key += kHex[bytes[i] >> 4];
            key += kHex[bytes[i] & 15];
        }
    }
    return key;
}
}  // namespace

LONG CCall::InitTTS() {
    const EngineSeams* seams = GetSeams();
    CLine* line = GetLine();
    if (!seams || !line) return 1;
    CWaveFormat* format = PlaybackFormatObject();
    if (!format) return 1;
    LONG device;
    if (line->IsATCommandMode()) {
        device = -1;
        format->Refresh(true);
    } else {
        device = GetWaveOutDeviceID();
        if (device == kWaveDeviceAutomatic) {
            seams->log->WriteLog(LOG_ERROR, kTextNoWaveOut, m_name.c_str(), nullptr);
            return 1;
        }
        int answer = AutoSelectWaveFormat(device, format, true);
        if (answer < 0) return 1;
        if (answer >= 1) format->Refresh(true);
    }
    const std::string key = EngineCacheKey(seams->settings->UsesSAPI5ForTTS(), seams->settings->GetTTSEngineText(), device, format->GetFormat());
    if (CBaseTTS* cached = line->GetCachedTTS()) {
        if (line->GetCachedTTSText() == key) {
            m_tts = cached;
            cached->SetCallbackObject(this);
            BindSpeechStream(cached->GetStream(), device, format);
            return 0;
        }
        line->SetCachedTTS(nullptr, "?");
        m_tts = nullptr;
    }
    CBaseTTS* engine = nullptr;
    SpeechEngineEntry entry;
    HRESULT hr = seams->host->CreateTTSEngine(&engine, &entry, m_name.c_str());
    if (hr != 0 || !engine) {
        delete engine;
        return hr ? hr : -1;
    }
    m_tts = engine;
    // Stream mode: the engine's audio goes through the call's own player (a wave/out player, or the
    // voice modem's on an AT-command line). A SAPI 4 engine takes it on an AT-command line only.
    bool stream = false;
    if (engine->IsSAPI5()) {
        stream = line->IsATCommandMode() || !seams->settings->UsesNativeAudioObject();
        if (!stream) Log("Uses the native audio object of SAPI 5.x.");
    } else {
        stream = line->IsATCommandMode();
    }
    if (stream) {
        auto* adapter = new CTTSStream();
        BindSpeechStream(adapter, device, format);
        engine->SetStream(adapter);
    }
    hr = engine->Init(entry, device, format->GetFormat(), &CCall::OnTTSCallback, line, this);
    if (hr != 0) {
        delete engine;
        m_tts = nullptr;
        return hr;
    }
    line->SetCachedTTS(engine, key);
    return 0;
}

HRESULT CCall::SpeakText(const char16_t* text) {
    if (!text || !*text) {
        Log("Text can't be null or empty in SpeakText() method.");
        return E_FAIL;
    }
    DWORD flags = SPF_ASYNC | (m_textIsXML ? SPF_IS_XML : 0);
    if (InitTTS() != 0) return E_FAIL;
    CBaseTTS* engine = GetTTSEngine();
    const EngineSeams* seams = GetSeams();
    if (!engine || !seams) return E_FAIL;
    // Both engines take the same ranges: a value outside is brought to the nearest end of its range.
    const LONG speed = seams->settings->GetTTSSpeed();
    const LONG volume = seams->settings->GetTTSVolume() & 0xFFFF;
    const LONG rate = std::clamp<LONG>(speed, -10, 10);
    const LONG level = std::min<LONG>(volume, 100);
    if (rate != speed) Log("TTS_Speed=%d is out of range (-10 to 10), %d is used.", static_cast<int>(speed), static_cast<int>(rate));
    if (level != volume) Log("TTS_Volume=%d is out of range (0 to 100), %d is used.", static_cast<int>(volume), static_cast<int>(level));
    engine->SetRate(rate);
    engine->SetVolume(level);
    if (IsInConnectedEvent()) Sleep(kConnectedEventWait);
    Log("Speak() text='%s'", LoggedText(text).c_str());
    HRESULT hr = engine->Speak(text, flags);
    if (FAILED(hr)) seams->log->LogError(hr, m_name.c_str(), "Speak() failed, error code:0x%x.", static_cast<unsigned>(hr));
    return hr;
}

HRESULT CCall::Speak(const char16_t* text, LONG* result) {
    if (!result) return E_INVALIDARG;
    *result = 0;
    if (!text || !*text) return E_INVALIDARG;
    bool idle;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        idle = m_jobQueue.empty();
    }
    idle = idle && !m_recorder.load() && !m_player.load() && !IsSpeakingNow();
    if (idle) {
        HRESULT hr = SpeakText(text);
        m_lastSpeechResult = hr;
        *result = FAILED(hr) ? 0 : -1;
        return S_OK;
    }
    std::u16string copy(text);
    JOB_ITEM job;
    job.data.reset(new BYTE[(copy.size() + 1) * sizeof(char16_t)]);
    std::memcpy(job.data.get(), copy.c_str(), (copy.size() + 1) * sizeof(char16_t));
    job.kind = JOB_KIND_SPEAK;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        m_jobQueue.insert(m_jobQueue.begin(), std::move(job));
    }
    Log("Terminal busy. TTS ('%s') request added to queue.", LoggedText(text).c_str());
    *result = 1;
    return S_OK;
}

#define VESMOR_SPEECH_OPERATION(Name, Call, Text)                                                             \
    HRESULT CCall::Name(VARIANT_BOOL_T* done) {                                                              \
        if (!done) return E_INVALIDARG;                                                                      \
        *done = 0;                                                                                           \
        CBaseTTS* engine = GetTTSEngine();                                                                   \
        if (!engine) return S_OK;                                                                            \
        HRESULT hr = engine->Call;                                                                           \
        m_lastSpeechResult = hr;                                                                             \
        if (FAILED(hr)) {                                                                                    \
            if (const EngineSeams* seams = GetSeams()) seams->log->LogError(hr, m_name.c_str(), Text, static_cast<unsigned>(hr)); \
        } else {                                                                                             \
            *done = 1;                                                                                       \
        }                                                                                                    \
        return S_OK;                                                                                         \
    }
VESMOR_SPEECH_OPERATION(SpeakPause, Pause(), "SpeakPause() failed, error code:0x%x.")
VESMOR_SPEECH_OPERATION(SpeakResume, Resume(), "SpeakResume() failed, error code:0x%x.")

HRESULT CCall::SpeakStop(LONG flag, VARIANT_BOOL_T* done) {
    if (!done) return E_INVALIDARG;
    *done = 0;
    CBaseTTS* engine = GetTTSEngine();
    if (!engine) return S_OK;
    HRESULT hr = engine->StopSpeak(flag);
    m_lastSpeechResult = hr;
    if (FAILED(hr)) {
        if (const EngineSeams* seams = GetSeams())
            seams->log->LogError(hr, m_name.c_str(), "SpeakStop() failed, error code:0x%x.", static_cast<unsigned>(hr));
    } else {
        *done = 1;
    }
    return S_OK;
}

HRESULT CCall::get_TextIsXML(VARIANT_BOOL_T* value) {
    if (!value) return E_INVALIDARG;
    *value = m_textIsXML;
    return S_OK;
}

HRESULT CCall::set_TextIsXML(VARIANT_BOOL_T value) {
    m_textIsXML = value;
    return S_OK;
}

void CCall::OnTTSCallback(CBaseTTS* engine, void* user, IMyIUnknown* object, LONG code) {
    CLine* line = static_cast<CLine*>(user);
    const EngineSeams* seams = line ? line->GetSeams() : nullptr;
    CCall* call = nullptr;
    if (!seams || FAILED(seams->host->ValidateCall(static_cast<CCall*>(object), &call)) || !call) return;
    call->OnTTSEvent(code, engine);
}

void CCall::FireHeldBookmarks(const EngineSeams* seams) {
    for (int n = m_heldBookmarks.exchange(0); n > 0; --n) {
        Log("TTS speech bookmark detected");
        seams->events->Fire_OnSpeakState(this, 4);
    }
}

void CCall::OnTTSEvent(LONG code, CBaseTTS* from) {
    const EngineSeams* seams = GetSeams();
    if (!seams) return;
    if (code == 0) {
        // An engine reports from inside its Init too, before the line caches it: the call's own engine
        // then is the one being initialised.
        CBaseTTS* engine = GetTTSEngine();
        if (!engine && from && from == m_tts) engine = from;
        if (engine) seams->log->LogError(engine->GetLastResult(), m_name.c_str(), "%s", engine->GetErrorText());
        return;
    }
    // A bookmark is reported as the audio before it is heard; through a stream the start is posted once
    // the stream's player has started, and its first reads (a bookmark at the text's beginning) may come
    // before that: a bookmark before its text's start waits for it (or at the latest for the end), so that
    // the host sees 1, the bookmarks, 2.
    if (code == 4 && !m_ttsStarted.load()) {
        ++m_heldBookmarks;
        // The start came meanwhile: it may have flushed before this one was counted.
        if (m_ttsStarted.load()) FireHeldBookmarks(seams);
        return;
    }
    if (code == 1) Log("TTS speech start");
    else if (code == 2) Log("TTS speech complete.");
    else if (code == 4) Log("TTS speech bookmark detected");
    if (code == 2) FireHeldBookmarks(seams);
    seams->events->Fire_OnSpeakState(this, code);
    if (code == 1) {
        m_ttsStarted = true;
        FireHeldBookmarks(seams);
    } else if (code == 2) {
        m_ttsStarted = false;
        StartNextJob(JOB_KIND_SPEAK, false);
    }
}

// ---------------------------------------------------------------------------------------------------
// Recognition

LONG CCall::InitSR() {
    const EngineSeams* seams = GetSeams();
    CLine* line = GetLine();
    if (!seams || !line) return 1;
    if (!m_recordFormat) line->get_RecordFormat(&m_recordFormat);
    CWaveFormat* format = m_recordFormat;
    if (!format) return 1;
    LONG device;
    if (line->IsATCommandMode()) {
        device = -1;
        format->Refresh(true);
    } else {
        device = GetWaveInDeviceID();
        if (device == kWaveDeviceAutomatic) {
            seams->log->WriteLog(LOG_ERROR, kTextNoWaveIn, m_name.c_str(), nullptr);
            return 1;
        }
        int answer = AutoSelectWaveFormat(device, format, false);
        if (answer < 0) return 1;
        format->Refresh(true);
    }
    const std::string key = EngineCacheKey(seams->settings->UsesSAPI5ForSR(), seams->settings->GetSREngineText(), device, format->GetFormat());
    if (CBaseReco* cached = line->GetCachedReco()) {
        if (line->GetCachedRecoText() == key) {
            m_reco = cached;
            cached->SetCallbackObject(this);
            BindRecoStream(this, cached->GetStream(), device, format);
            return 0;
        }
        line->SetCachedReco(nullptr, "?");
        m_reco = nullptr;
    }
    // A recogniser whose Init failed earlier is given up for the new attempt.
    delete m_failedReco;
    m_failedReco = nullptr;
    CBaseReco* engine = nullptr;
    SpeechEngineEntry entry;
    HRESULT hr = seams->host->CreateRecoEngine(&engine, &entry, m_name.c_str());
    if (hr != 0 || !engine) {
        delete engine;
        return hr ? hr : -1;
    }
    // Stream mode: the recogniser hears the call through the call's own recorder (the voice modem's on
    // an AT-command line, for both generations). A SAPI 5 recogniser on any other line does too, unless
    // it uses its native audio object; a SAPI 4 one listens on the wave/in device itself.
    const bool native = !line->IsATCommandMode() && (!engine->IsSAPI5() || seams->settings->UsesNativeAudioObject());
    if (native && engine->IsSAPI5()) Log("Uses the native audio object of SAPI 5.x.");
    if (!native) {
        auto* adapter = new CSRStream();
        BindRecoStream(this, adapter, device, format);
        engine->SetStream(adapter);
    }
    hr = engine->Init(entry, device, format->GetFormat(), &CCall::OnSRCallback, line, this);
    if (hr != 0) {
        seams->log->WriteLog(LOG_ERROR, kTextRecoInitFailed, m_name.c_str(), nullptr);
        // The call keeps it and the line does not cache it; it lets go of the call, so that the two do
        // not keep each other alive (the call deletes it at the next InitSR or when it goes).
        engine->SetCallbackObject(nullptr);
        m_failedReco = engine;
        return hr;
    }
    m_reco = engine;
    line->SetCachedReco(engine, key);
    return 0;
}

namespace {
template <class Op>
HRESULT RecoOperation(CCall* call, CBaseReco* engine, VARIANT_BOOL_T* done, const char* action, const char* failure, Op op) {
    if (!done) return E_INVALIDARG;
    *done = 0;
    if (!engine) return S_OK;
    call->Log("%s", action);
    HRESULT hr = op(engine);
    if (FAILED(hr)) {
        if (const EngineSeams* seams = call->GetSeams()) seams->log->LogError(hr, call->GetName(), failure, static_cast<unsigned>(hr));
    } else {
        *done = 1;
    }
    return S_OK;
}
}  // namespace

HRESULT CCall::DictationStart(VARIANT_BOOL_T* done) {
    return RecoOperation(this, GetRecoEngine(), done, "Start Dictation", "DictationStart() failed, error code:0x%x.",
                         [](CBaseReco* e) { return e->Dictation(true); });
}
HRESULT CCall::DictationStop(VARIANT_BOOL_T* done) {
    return RecoOperation(this, GetRecoEngine(), done, "Stop Dictation", "DictationStop() failed, error code:0x%x.",
                         [](CBaseReco* e) { return e->Dictation(false); });
}
HRESULT CCall::VoiceCmdStart(LONG source, VARIANT_BOOL_T* done) {
    return RecoOperation(this, GetRecoEngine(), done, "Start voice command.", "VoiceCmdStart() failed, error code:0x%x.",
                         [source](CBaseReco* e) { return e->VoiceCmd(true, static_cast<DWORD>(source)); });
}
HRESULT CCall::VoiceCmdStop(LONG source, VARIANT_BOOL_T* done) {
    return RecoOperation(this, GetRecoEngine(), done, "Stop voice command.", "VoiceCmdStop() failed, error code:0x%x.",
                         [source](CBaseReco* e) { return e->VoiceCmd(false, static_cast<DWORD>(source)); });
}
HRESULT CCall::ListenStop(VARIANT_BOOL_T* done) {
    return RecoOperation(this, GetRecoEngine(), done, "Stop listen.", "ListenStop() failed, error code:0x%x.",
                         [](CBaseReco* e) { return e->StopAll(); });
}

namespace {
// A failed list or file leaves its reason as the call's last error text (what a raising member of the
// class library gives the host): the recogniser's error text, or the operation and its result.
HRESULT CommandsResult(CCall* call, CBaseReco* engine, HRESULT hr, const char* operation) {
    if (hr >= 0) return hr;
    std::string text = engine->GetLastResult() == hr ? engine->GetErrorText() : "";
    if (text.empty()) {
        char buffer[96];
        std::snprintf(buffer, sizeof(buffer), "%s failed, error code:0x%x.", operation, static_cast<unsigned>(hr));
        text = buffer;
    }
    return call->SetErrMsg(hr, text.c_str());
}
}  // namespace

HRESULT CCall::set_VoiceCmdList(const char16_t* text) {
    CBaseReco* engine = GetRecoEngine();
    if (!engine) return S_FALSE;
    return CommandsResult(this, engine, engine->SetVoiceCmdList(text), "VoiceCmdList");
}

HRESULT CCall::set_VoiceCmdFile(const char16_t* path) {
    CBaseReco* engine = GetRecoEngine();
    if (!engine) return S_FALSE;
    return CommandsResult(this, engine, engine->VoiceCmdLoadFile(path), "VoiceCmdFile");
}

HRESULT CCall::DisplayUI(HWND owner, const char16_t* title, LONG index, VARIANT_BOOL_T* shown) {
    if (!shown) return E_INVALIDARG;
    *shown = 0;
    CBaseReco* engine = GetRecoEngine();
    if (!engine || index < 0 || index > 6) return S_FALSE;
    HRESULT hr = engine->DisplayUI(owner, title, kDialogNames[index]);
    *shown = hr == S_OK ? 1 : 0;
    return hr;
}

HRESULT CCall::IsUISupported(LONG index, VARIANT_BOOL_T* supported) {
    if (!supported) return E_INVALIDARG;
    *supported = 0;
    CBaseReco* engine = GetRecoEngine();
    if (!engine || index < 0 || index > 6) return S_FALSE;
    BOOL flag = FALSE;
    HRESULT hr = engine->IsUISupported(kDialogNames[index], &flag);
    *supported = flag ? 1 : 0;
    return hr;
}

void CCall::OnSRCallback(CBaseReco*, void* user, IMyIUnknown* object, LONG event, const char16_t* text) {
    CLine* line = static_cast<CLine*>(user);
    const EngineSeams* seams = line ? line->GetSeams() : nullptr;
    CCall* call = nullptr;
    if (!seams || FAILED(seams->host->ValidateCall(static_cast<CCall*>(object), &call)) || !call) return;
    call->OnSREvent(event, text);
}

void CCall::OnSREvent(LONG event, const char16_t* text) {
    const EngineSeams* seams = GetSeams();
    if (!seams) return;
    const char16_t* t = text ? text : u"";
    LogLevel(LOG_TRACE, "Speech Recognition event, EventID=%d.", static_cast<int>(event));
    if (event == 38) Log("Speech Recognition, result='%s'", Utf16ToUtf8(t).c_str());
    else if (event == 44) Log("Speech Recognition, %s", Utf16ToUtf8(t).c_str());
    else if (event == 0) seams->log->LogError(0, m_name.c_str(), "%s", Utf16ToUtf8(t).c_str());
    seams->events->Fire_OnSpeechRecognition(this, event, t);
}
