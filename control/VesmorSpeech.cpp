// The control's choice of speech engines.
#include <cstring>
#include <new>

#include "control/Vesmor.h"
#include "platform/win32/win32_guid.h"
#include "platform/win32/win32_text.h"
#include "speech/EngineModes.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechReco.h"
#include "speech/SpeechTTS.h"

namespace {
// Chooses and creates text-to-speech and recognition engines from SAPI 4 or SAPI 5, and runs the
// speak test. Both factories load the installed list, take its first entry when no engine is
// configured or else look at the configured text, and return an uninitialised engine with the
// entry its Init needs. SAPI 4 engines are named by a mode GUID, SAPI 5 ones by a token id.
// SpeakTest keeps its engine and get_TTS_EngineModes its list for later calls, until ReleaseSpeech
// frees both.
constexpr LONG kTextSapiMissing = 171;
constexpr LONG kTextTTSEngineMissing = 172;
constexpr LONG kTextTTSEngineNoGuid = 173;
constexpr LONG kTextSREngineMissing = 174;
constexpr LONG kTextNoEngine = 176;
}  // namespace

HRESULT CVesmor::CreateTTSEngine(CBaseTTS** engine, SpeechEngineEntry* entry, const char* label) {
    *engine = nullptr;
    if (!m_ttsUseSAPI5) {
        HRESULT hr = GetSAPI4TTSModes();
        if (FAILED(hr)) {
            WriteLog(LOG_ERROR, kTextSapiMissing, label, nullptr, "4.0");
            return hr;
        }
        std::vector<SpeechEngineEntry> modes = SAPI4TTSModeList();
        if (!modes.empty() && m_ttsEngine.empty()) {
            LogDebug(0, label, "Select the default SAPI 4.0 TTS engine(%s).", modes[0].Name.c_str());
            // On the SAPI 4 path only ModeId is filled in; the other fields of the caller's entry
            // stay as they were. The SAPI 5 path copies the whole entry.
            entry->ModeId = modes[0].ModeId;
        } else {
            // Also reached when no modes are listed, so the configured text must then parse as a
            // GUID by itself.
            std::u16string wide = Utf8ToUtf16(m_ttsEngine);
            hr = CLSIDFromString(wide.c_str(), &entry->ModeId);
            if (FAILED(hr)) {
                WriteLog(LOG_ERROR, kTextTTSEngineNoGuid, label, nullptr);
                return hr;
            }
        }
        *engine = new CSpeechTTS4();
        // This search only serves the log. A well-formed GUID that matches no listed mode is not
        // refused here, and the engine is returned all the same.
        for (const auto& mode : modes) {
            if (mode.ModeId == entry->ModeId) {
                LogDebug(0, label, "Select the SAPI 4.0 TTS engine(%s).", mode.Name.c_str());
                break;
            }
        }
        return 0;
    }
    HRESULT hr = GetSAPI5Voices();
    if (FAILED(hr)) {
        WriteLog(LOG_ERROR, kTextSapiMissing, label, nullptr, "5.1");
        return hr;
    }
    std::vector<SpeechEngineEntry> voices = SAPI5VoiceList();
    if (voices.empty()) {
        WriteLog(LOG_ERROR, kTextNoEngine, label, nullptr);
        // As an HRESULT, -1 is negative, so FAILED catches it just like a real error code.
        return -1;
    }
    // Points into the local voices list, so the entry must be copied out before the method
    // returns.
    const SpeechEngineEntry* chosen = nullptr;
    if (m_ttsEngine.empty()) {
        LogDebug(0, label, "Select the default SAPI 5.1 TTS engine(%s).", voices[0].Name.c_str());
        chosen = &voices[0];
    } else {
        for (const auto& v : voices) {
            // The token id must match exactly. A configured voice that is not found is an error
            // and does not fall back to the default one.
            if (v.TokenId == m_ttsEngine) {
                chosen = &v;
                break;
            }
        }
        if (!chosen) {
            WriteLog(LOG_ERROR, kTextTTSEngineMissing, label, nullptr, m_ttsEngine.c_str());
            return -1;
        }
    }
    *engine = new CSpeechTTS();
    LogDebug(0, label, "Select the SAPI 5.1 TTS engine(%s).", chosen->Name.c_str());
    *entry = *chosen;
    return 0;
}

HRESULT CVesmor::CreateRecoEngine(CBaseReco** engine, SpeechEngineEntry* entry, const char* label) {
    *engine = nullptr;
    if (m_srUseSAPI5) {
        HRESULT hr = GetSAPI5Recognizers();
        if (FAILED(hr)) {
            WriteLog(LOG_ERROR, kTextSapiMissing, label, nullptr, "5.1");
            return hr;
        }
        std::vector<SpeechEngineEntry> list = SAPI5RecognizerList();
        if (list.empty()) {
            WriteLog(LOG_ERROR, kTextNoEngine, label, nullptr);
            return -1;
        }
        // Same rule as for voices: an empty setting takes the first recogniser, any other text
        // must equal a token id, and the pointer is valid only as long as the local list.
        const SpeechEngineEntry* chosen = nullptr;
        if (m_srEngine.empty()) {
            LogDebug(0, label, "Select the default v5.1 SR engine(%s).", list[0].Name.c_str());
            chosen = &list[0];
        } else {
            for (const auto& r : list) {
                if (r.TokenId == m_srEngine) {
                    chosen = &r;
                    break;
                }
            }
            if (!chosen) {
                WriteLog(LOG_ERROR, kTextSREngineMissing, label, nullptr, m_srEngine.c_str());
                return -1;
            }
        }
        *entry = *chosen;
        *engine = new CSpeechReco();
        return 0;
    }
    HRESULT hr = GetSAPI4SRModes();
    if (FAILED(hr)) {
        WriteLog(LOG_ERROR, kTextSapiMissing, label, nullptr, "4.0");
        return hr;
    }
    std::vector<SpeechEngineEntry> modes = SAPI4SRModeList();
    if (!modes.empty() && m_srEngine.empty()) {
        LogDebug(0, label, "Select the default SAPI 4.0 SR engine(%s).", modes[0].Name.c_str());
        entry->ModeId = modes[0].ModeId;
    } else {
        std::u16string wide = Utf8ToUtf16(m_srEngine);
        // The GUID is written straight into the caller's entry; the engine is created only after
        // it has parsed, so a failure here leaves *engine null.
        hr = CLSIDFromString(wide.c_str(), &entry->ModeId);
        if (FAILED(hr)) {
            LogError(hr, label, "Property VesmorCt.SR_Engine is invalid (not GUID String).");
            return hr;
        }
    }
    *engine = new CSpeechReco4();
    // For the log only, as in CreateTTSEngine: an unlisted GUID still yields an engine.
    for (const auto& mode : modes) {
        if (mode.ModeId == entry->ModeId) {
            LogDebug(0, label, "Select the SAPI 4.0 SR engine(%s).", mode.Name.c_str());
            break;
        }
    }
    return 0;
}

HRESULT CVesmor::SpeakTest(const char* text, int16_t* spoken) {
    if (!spoken) return E_INVALIDARG;
    *spoken = 0;
    // The engine is kept between tests and replaced when the configured engine text has changed
    // since it was made.
    if (!m_speakTestEngine || m_speakTestEngineName != m_ttsEngine) {
        delete m_speakTestEngine;
        // Cleared at once, so that the early returns below do not leave a pointer to the deleted
        // engine and the next test starts afresh.
        m_speakTestEngine = nullptr;
        CBaseTTS* engine = nullptr;
        SpeechEngineEntry entry;
        if (CreateTTSEngine(&engine, &entry, nullptr) != 0 || !engine) {
            delete engine;
            // CreateTTSEngine has already logged the reason, so the caller sees S_OK with *spoken
            // 0. A failing Init, by contrast, returns its own code.
            return S_OK;
        }
        // Device -1 is the wave mapper.
        HRESULT hr = engine->Init(entry, -1, nullptr, nullptr, nullptr, nullptr);
        if (hr != 0) {
            // The error text comes from the engine, so it has to be logged before the engine is
            // deleted.
            LogError(hr, nullptr, "%s", engine->GetErrorText());
            delete engine;
            return hr;
        }
        // The engine and the name it was made for are stored together, and only after Init
        // succeeded.
        m_speakTestEngine = engine;
        m_speakTestEngineName = m_ttsEngine;
    }
    // Speed and volume are applied at every test, so changing them takes effect without a new
    // engine.
    m_speakTestEngine->SetRate(m_ttsSpeed);
    // Keeps the low 16 bits: 100 stays 100, while -1 would become 65535.
    m_speakTestEngine->SetVolume(m_ttsVolume & 0xFFFF);
    std::u16string wide = Utf8ToUtf16(text ? text : "");
    *spoken = m_speakTestEngine->Speak(wide.c_str(), 9) == 0 ? -1 : 0;
    return S_OK;
}

HRESULT CVesmor::get_TTS_EngineModes(CEnumTTSEngineModeInfo** modes) {
    if (!modes) return E_INVALIDARG;
    *modes = nullptr;
    if (!m_engineModes) {
        auto* list = new (std::nothrow) CEnumTTSEngineModeInfo();
        // S_FALSE counts as success for SUCCEEDED, so a caller has to check the returned pointer
        // as well.
        if (!list) return S_FALSE;
        // The control's own reference, given back by ReleaseTTSEngineModes; the caller's is added
        // further down.
        list->AddRef();
        list->Init(this);
        m_engineModes = list;
    }
    m_engineModes->AddRef();
    *modes = m_engineModes;
    return S_OK;
}

HRESULT CVesmor::ReleaseTTSEngineModes(void* argument) {
    // Takes only a null argument; anything else is refused and the list is kept.
    if (argument) return E_INVALIDARG;
    // The list is destroyed only when nobody else holds it. The control forgets it either way, and
    // the next get builds a new one.
    if (m_engineModes && m_engineModes->Release() == 0) m_engineModes->Destroy();
    m_engineModes = nullptr;
    return S_OK;
}

void CVesmor::ReleaseSpeech() {
    // Both pointers end up null, so a second call does nothing and a later speak test creates its
    // engine again.
    delete m_speakTestEngine;
    m_speakTestEngine = nullptr;
    ReleaseTTSEngineModes(nullptr);
}
