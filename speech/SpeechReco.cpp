// The SAPI 5 and SAPI 4 recognisers.
#include "speech/SpeechReco.h"

#include <cstdio>
#include <cstring>

#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"

namespace {

const char16_t* InterferenceText(LPARAM value) {
    switch (value) {
    case 0: return u"Interference - None";
    case 1: return u"Interference - Noise";
    case 2: return u"Interference - No signal";
    case 3: return u"Interference - Too loud";
    case 4: return u"Interference - Too quiet";
    case 5: return u"Dictation mode: Interference - Too fast";
    case 6: return u"Dictation mode: Interference - Too slow";
    default: return u"Unrecognized Interference Event";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// CSpeechReco

CSpeechReco::CSpeechReco() { m_sapi5 = true; }

CSpeechReco::~CSpeechReco() {
    if (m_commands) m_commands->Release();
    if (m_context) m_context->Release();
    if (m_dictation) m_dictation->Release();
    if (m_recognizer) m_recognizer->Release();
}

std::vector<std::u16string> CSpeechReco::SplitCommandList(const char16_t* text) {
    std::vector<std::u16string> phrases;
    if (!text) return phrases;
    std::u16string current;
    for (const char16_t* p = text; *p; ++p) {
        if (*p == u'\r' || *p == u'|') {
            phrases.push_back(current);
            current.clear();
            if (*p == u'\r' && p[1] == u'\n') ++p;
        } else {
            current += *p;
        }
    }
    if (!current.empty()) phrases.push_back(current);
    return phrases;
}

HRESULT CSpeechReco::Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format,
                          SpeechRecoCallback callback, void* user, IMyIUnknown* object) {
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    std::u16string id = Utf8ToUtf16(entry.TokenId);
    ISpObjectToken* token = nullptr;
    if (FAILED(FindSAPI5Token(SPCAT_RECOGNIZERS, id.c_str(), &token))) return E_INVALIDARG;
    HRESULT hr = SpCreateInprocRecognizer(&m_recognizer);
    if (FAILED(hr)) {
        token->Release();
        return ReportError("CoCreateInstance on inproc reco engine failed", hr);
    }
    hr = m_recognizer->SetRecognizer(token);
    token->Release();
    if (FAILED(hr)) return hr;
    static const WAVEFORMATEX kDefault = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX* f = format ? format : &kDefault;
    hr = m_recognizer->SetInputDevice(static_cast<UINT>(deviceId), f);
    if (FAILED(hr)) {
        char text[121];
        std::snprintf(text, sizeof(text), "Unable to set the wave/out format. (format: Tag=%d, %dHz, %dbits, %d Channels).",
                      f->wFormatTag, static_cast<int>(f->nSamplesPerSec), f->wBitsPerSample, f->nChannels);
        ReportError(text, hr);
        return ReportError("SetInput() on MMSysAudioIn failed", hr);
    }
    hr = m_recognizer->CreateRecoContext(&m_context);
    if (FAILED(hr)) return ReportError("Could not create recognition context", hr);
    hr = m_context->SetNotifyCallbackFunction(&CSpeechReco::NotifyCallback, 0, reinterpret_cast<LPARAM>(this));
    if (FAILED(hr)) return ReportError("Could not SetNotifyCallbackFunction()", hr);
    uint64_t mask = 0;
    for (int e : {34, 35, 36, 37, 38, 39, 43, 44, 45, 46, 48, 49}) mask |= SPFEI(e);
    hr = m_context->SetInterest(mask, mask);
    if (FAILED(hr)) return ReportError("Could not set interest in SAPI events", hr);
    hr = m_context->SetAudioOptions(SPAO_RETAIN_AUDIO, nullptr, nullptr);
    if (FAILED(hr)) return ReportError("Could not set audio options to retain recognized audio", hr);
    m_context->SetMaxAlternates(3);
    hr = m_context->CreateGrammar(101, &m_dictation);
    if (FAILED(hr)) return ReportError("Could not create the Dictation Grammar", hr);
    m_dictation->LoadDictation(nullptr, SPLO_STATIC);
    return m_context->CreateGrammar(101, &m_commands);
}

bool CSpeechReco::IsRecognizerActive() {
    SPRECOSTATE state = SPRST_INACTIVE;
    return m_recognizer && SUCCEEDED(m_recognizer->GetRecoState(&state)) && state != SPRST_INACTIVE;
}

void CSpeechReco::DeactivateIfIdle() {
    if (m_recognizer && !m_dictationActive && !m_listActive && !m_fileActive) m_recognizer->SetRecoState(SPRST_INACTIVE);
}

HRESULT CSpeechReco::Dictation(bool start) {
    if (start && m_recognizer && !IsRecognizerActive()) m_recognizer->SetRecoState(SPRST_ACTIVE);
    HRESULT hr = E_FAIL;
    if (m_dictation) {
        hr = m_dictation->SetDictationState(start ? SPRS_ACTIVE : SPRS_INACTIVE);
        if (SUCCEEDED(hr)) m_dictationActive = start;
        else hr = ReportError(start ? "DictationStart failed." : "DictationStop failed.", hr);
    }
    if (!start) DeactivateIfIdle();
    return hr;
}

HRESULT CSpeechReco::VoiceCmd(bool start, DWORD source) {
    if (start && m_recognizer && !IsRecognizerActive()) m_recognizer->SetRecoState(SPRST_ACTIVE);
    HRESULT hr = E_FAIL;
    if (m_commands) {
        const SPRULESTATE state = start ? SPRS_ACTIVE : SPRS_INACTIVE;
        if (source & 2) {
            hr = m_commands->SetRuleState(nullptr, nullptr, state);
            if (SUCCEEDED(hr)) m_fileActive = start;
            else ReportError(start ? "VoiceCmdStart, Source=CFGXML failed." : "VoiceCmdStop, Source=CFGXML failed.", hr);
        }
        if ((source & 1) && m_dynRule) {
            hr = m_commands->SetRuleState(u"DynRule", nullptr, state);
            if (SUCCEEDED(hr)) m_listActive = start;
            else ReportError(start ? "VoiceCmdStart, Source=LIST failed." : "VoiceCmdStop, Source=LIST failed.", hr);
        }
    }
    if (!start) DeactivateIfIdle();
    return hr;
}

HRESULT CSpeechReco::StopAll() {
    if (!m_recognizer) return E_FAIL;
    VoiceCmd(false, 3);
    Dictation(false);
    return m_recognizer->SetRecoState(SPRST_INACTIVE);
}

HRESULT CSpeechReco::VoiceCmdLoadFile(const char16_t* path) {
    if (!m_commands) return E_FAIL;
    HRESULT hr = m_commands->LoadCmdFromFile(path, SPLO_DYNAMIC);
    if (FAILED(hr)) return ReportError("VoiceCmdLoadFile failed.", hr);
    return hr;
}

HRESULT CSpeechReco::SetVoiceCmdList(const char16_t* text) {
    if (!m_commands) return E_FAIL;
    HRESULT hr = S_OK;
    if (m_dynRule) {
        hr = m_commands->ClearRule(m_dynRule);
        m_dynRule = nullptr;
    }
    if (!text || !*text) return hr;
    hr = m_commands->GetRule(u"DynRule", 0, SPRAF_TopLevel | SPRAF_Dynamic, TRUE, &m_dynRule);
    if (FAILED(hr)) return hr;
    for (const std::u16string& phrase : SplitCommandList(text)) {
        hr = m_commands->AddWordTransition(m_dynRule, nullptr, phrase.c_str(), u" ", SPWT_LEXICAL, 1.0f, nullptr);
        if (FAILED(hr)) {
            // The failing phrase is tried once more as the last one.
            m_commands->AddWordTransition(m_dynRule, nullptr, phrase.c_str(), u" ", SPWT_LEXICAL, 1.0f, nullptr);
            break;
        }
    }
    m_commands->Commit(0);
    // A list replaced while listening keeps listening with the new phrases.
    if (m_listActive) m_commands->SetRuleState(u"DynRule", nullptr, SPRS_ACTIVE);
    return S_OK;
}

HRESULT CSpeechReco::DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) {
    if (!m_recognizer) return S_OK;
    return m_recognizer->DisplayUI(owner, title, dialog, nullptr, 0);
}

HRESULT CSpeechReco::IsUISupported(const char16_t* dialog, BOOL* supported) {
    if (!m_recognizer) return E_FAIL;
    return m_recognizer->IsUISupported(dialog, nullptr, 0, supported);
}

void CSpeechReco::NotifyCallback(WPARAM, LPARAM lParam) { reinterpret_cast<CSpeechReco*>(lParam)->ProcessEvents(); }

void CSpeechReco::ProcessEvents() {
    if (!m_context) return;
    SPEVENT e{};
    ULONG got = 0;
    while (m_context->GetEvents(1, &e, &got) == S_OK && got == 1) {
        switch (e.eEventId) {
        case SPEI_END_SR_STREAM:
        case SPEI_SOUND_START:
        case SPEI_SOUND_END:
        case SPEI_FALSE_RECOGNITION:
        case SPEI_START_SR_STREAM:
            FireEvent(e.eEventId, u"");
            break;
        case SPEI_RECOGNITION:
        case SPEI_HYPOTHESIS: {
            auto* result = reinterpret_cast<ISpRecoResult*>(e.lParam);
            char16_t* text = nullptr;
            if (result && SUCCEEDED(result->GetText(0, 0xFFFFFFFF, TRUE, &text, nullptr)) && text) {
                FireEvent(e.eEventId, text);
                CoTaskMemFree(text);
            }
            if (result) result->Release();  // released once, here
            e.lParam = 0;
            break;
        }
        case SPEI_INTERFERENCE:
            FireEvent(SPEI_INTERFERENCE, InterferenceText(e.lParam));
            break;
        default:
            break;
        }
        if (e.elParamType == SPET_LPARAM_IS_OBJECT && e.lParam) reinterpret_cast<ISpRecoResult*>(e.lParam)->Release();
        else if (e.elParamType != SPET_LPARAM_IS_OBJECT) SpClearEvent(&e);
        if (!m_context) break;
    }
}

// ---------------------------------------------------------------------------------------------------
// CSpeechReco4

CSpeechReco4::CSpeechReco4() { m_sapi5 = false; }

HRESULT CSpeechReco4::Init(const SpeechEngineEntry& entry, LONG, const WAVEFORMATEX*, SpeechRecoCallback callback,
                           void* user, IMyIUnknown* object) {
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    std::vector<SRMODEINFOW> modes;
    Sapi4EnumSRModes(&modes);
    for (const auto& m : modes)
        if (m.gModeID == entry.ModeId) m_ready = true;
    if (!m_ready) return ReportError("Failed in initialize the SR engine.", E_INVALIDARG);
    return 0;
}

std::u16string CSpeechReco4::BuildGrammarText(const char16_t* text) {
    std::u16string out = u"[Grammar]\ntype=cfg\n[(Commands)]\n";
    int number = 0;
    for (const std::u16string& phrase : CSpeechReco::SplitCommandList(text)) {
        if (phrase.empty()) continue;
        std::string line = std::to_string(++number) + "=" + Utf16ToUtf8(phrase) + "\n";
        std::u16string wide = Utf8ToUtf16(line);
        if (wide.size() > 511) wide.resize(511);
        out += wide;
    }
    return out;
}

HRESULT CSpeechReco4::SetVoiceCmdList(const char16_t* text) {
    if (!text || !*text) return E_FAIL;
    m_listGrammar = BuildGrammarText(text);
    return m_ready ? 0 : E_FAIL;
}

HRESULT CSpeechReco4::VoiceCmd(bool, DWORD) { return 0; }
HRESULT CSpeechReco4::Dictation(bool start) {
    if (!start) return 0;
    return ReportError("Couldn't load the SRGRMFMT_DICTATION grammar.", E_FAIL);
}
HRESULT CSpeechReco4::StopAll() {
    HRESULT hr = VoiceCmd(false, 3);
    return hr ? hr : Dictation(false);
}
HRESULT CSpeechReco4::VoiceCmdLoadFile(const char16_t*) { return E_FAIL; }

HRESULT CSpeechReco4::DisplayUI(HWND, const char16_t*, const char16_t*) { return E_FAIL; }

HRESULT CSpeechReco4::IsUISupported(const char16_t*, BOOL* supported) {
    if (supported) *supported = FALSE;
    return E_FAIL;
}
