// The engine lists and the common parts of the abstract engines.
#include <cstdio>
#include <cstring>

#include "control/MyIUnknown.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechStream.h"

namespace {

// Keeps four process-wide lists of speech engines and the shared parts of the abstract engine
// classes. A Get call fills its list under that list's lock, and the matching List call returns a
// copy, so the copy is empty until a Get call has found something. The token helpers read a SAPI 5
// token's display name or look a token up by id. CBaseTTS and CBaseReco hold one reference to a
// callback object and pass it back on each report.
struct EngineList {
    std::mutex lock;
    std::vector<SpeechEngineEntry> records;
};
EngineList g_voices, g_recognizers, g_ttsModes, g_srModes;

// Dropping the last reference does not free the object by itself: a count of zero must be followed
// by Destroy. Null is accepted.
void Release(IMyIUnknown* object) {
    if (object && object->Release() == 0) object->Destroy();
}

HRESULT EnumSAPI5Tokens(const char16_t* category, std::vector<SpeechEngineEntry>* list) {
    std::vector<ISpObjectToken*> tokens;
    HRESULT hr = SpEnumTokens(category, &tokens);
    if (FAILED(hr)) return hr;
    for (ISpObjectToken* token : tokens) {
        SpeechEngineEntry entry;
        char16_t* id = nullptr;
        // A token lacking a description or an id is left out of the list. When the description
        // fails, GetId is not called and id stays null, which CoTaskMemFree accepts.
        if (ReadTokenDescription(token, &entry.Name) && SUCCEEDED(token->GetId(&id)) && id) {
            entry.TokenId = Utf16ToUtf8(id);
            list->push_back(entry);
        }
        CoTaskMemFree(id);
        token->Release();
    }
    return S_OK;
}

HRESULT EnumSAPI4Modes(bool tts, std::vector<SpeechEngineEntry>* list) {
    std::vector<TTSMODEINFOW> modes;
    HRESULT hr = tts ? Sapi4EnumTTSModes(&modes) : Sapi4EnumSRModes(&modes);
    if (FAILED(hr)) return hr;
    for (const auto& mode : modes) {
        SpeechEngineEntry entry;
        entry.Name = Utf16ToUtf8(mode.szModeName);
        entry.ModeId = mode.gModeID;
        list->push_back(entry);
    }
    return S_OK;
}

template <typename Fill>
HRESULT FillOnce(EngineList& list, Fill fill) {
    std::lock_guard<std::mutex> guard(list.lock);
    // Only a non-empty list counts as filled, so a failed or empty enumeration is tried again on
    // the next call. The lock is held throughout, so two threads cannot both append.
    if (!list.records.empty()) return 0;
    return fill(&list.records);
}

std::vector<SpeechEngineEntry> Copy(EngineList& list) {
    std::lock_guard<std::mutex> guard(list.lock);
    return list.records;
}

}  // namespace

HRESULT GetSAPI5Voices() {
    return FillOnce(g_voices, [](auto* l) { return EnumSAPI5Tokens(SPCAT_VOICES, l); });
}
HRESULT GetSAPI5Recognizers() {
    return FillOnce(g_recognizers, [](auto* l) { return EnumSAPI5Tokens(SPCAT_RECOGNIZERS, l); });
}
HRESULT GetSAPI4TTSModes() {
    return FillOnce(g_ttsModes, [](auto* l) { return EnumSAPI4Modes(true, l); });
}
HRESULT GetSAPI4SRModes() {
    return FillOnce(g_srModes, [](auto* l) { return EnumSAPI4Modes(false, l); });
}
std::vector<SpeechEngineEntry> SAPI5VoiceList() { return Copy(g_voices); }
std::vector<SpeechEngineEntry> SAPI5RecognizerList() { return Copy(g_recognizers); }
std::vector<SpeechEngineEntry> SAPI4TTSModeList() { return Copy(g_ttsModes); }
std::vector<SpeechEngineEntry> SAPI4SRModeList() { return Copy(g_srModes); }

bool ReadTokenDescription(ISpObjectToken* token, std::string* name) {
    // The value named by the user's UI language, in upper-case hexadecimal without leading zeros.
    char language[8];
    // 0x0409 gives the value name "409".
    std::snprintf(language, sizeof(language), "%X", 0x0409u);
    std::u16string valueName = Utf8ToUtf16(language);
    char16_t* text = nullptr;
    HRESULT hr = token->GetStringValue(valueName.c_str(), &text);
    // Only SPERR_NOT_FOUND leads to the second lookup; another failure ends the read and leaves
    // *name untouched.
    if (hr == SPERR_NOT_FOUND) hr = token->GetStringValue(u"", &text);
    if (FAILED(hr) || !text) return false;
    *name = Utf16ToUtf8(text);
    CoTaskMemFree(text);
    return true;
}

HRESULT FindSAPI5Token(const char16_t* category, const char16_t* tokenId, ISpObjectToken** token) {
    if (!token) return E_POINTER;
    *token = nullptr;
    std::vector<ISpObjectToken*> tokens;
    HRESULT hr = SpEnumTokens(category, &tokens);
    if (FAILED(hr)) return hr;
    std::u16string wanted = tokenId ? tokenId : u"";
    for (ISpObjectToken* t : tokens) {
        char16_t* id = nullptr;
        // The loop runs on after a match because each enumerated token still has to be released.
        // With duplicate ids the first one wins.
        if (!*token && SUCCEEDED(t->GetId(&id)) && id && wanted == id) {
            *token = t;
            // This reference outlives the Release below and belongs to the caller.
            t->AddRef();
        }
        CoTaskMemFree(id);
        t->Release();
    }
    return *token ? S_OK : E_INVALIDARG;
}

// ---- CBaseTTS

CBaseTTS::~CBaseTTS() { SetCallbackObject(nullptr); }

void CBaseTTS::SetCallbackObject(IMyIUnknown* object) {
    if (object == m_object) return;
    // The new object is referenced and stored before the old one is released, so code run by that
    // release already sees the new object.
    if (object) object->AddRef();
    IMyIUnknown* old = m_object;
    m_object = object;
    Release(old);
}

HRESULT CBaseTTS::ReportError(const char* step, HRESULT result) {
    char text[256];
    std::snprintf(text, sizeof(text), "Error, %s(0x%x)", step, static_cast<unsigned>(result));
    // Text and result are stored before Fire, so the callback can read them from the engine.
    // E_FAIL in step "Speak" gives "Error, Speak(0x80004005)".
    m_errorText = text;
    m_lastResult = result;
    Fire(0);
    return result;
}

void CBaseTTS::Fire(LONG code) {
    if (m_callback) m_callback(this, m_user, m_object, code);
}

// ---- CBaseReco

// The engine's own destructor has let go of the stream by now.
CBaseReco::~CBaseReco() {
    delete m_stream;
    SetCallbackObject(nullptr);
}

void CBaseReco::SetStream(CSRStream* stream) {
    // The engine owns its stream. Without this test, setting the same stream again would delete
    // the one being kept.
    if (stream == m_stream) return;
    delete m_stream;
    m_stream = stream;
}

void CBaseReco::SetCallbackObject(IMyIUnknown* object) {
    if (object == m_object) return;
    if (object) object->AddRef();
    IMyIUnknown* old = m_object;
    m_object = object;
    Release(old);
}

HRESULT CBaseReco::ReportError(const char* step, HRESULT result) {
    char text[256];
    std::snprintf(text, sizeof(text), "Error, %s(0x%x)", step, static_cast<unsigned>(result));
    m_errorText = text;
    m_lastResult = result;
    if (m_callback) {
        std::u16string wide = Utf8ToUtf16(m_errorText);
        // The text pointer is valid only during the callback, which must copy what it wants to
        // keep.
        m_callback(this, m_user, m_object, 0, wide.c_str());
    }
    return result;
}

void CBaseReco::FireEvent(LONG event, const char16_t* text) {
    // A null text is passed on as an empty string, so the callback need not test for null.
    if (m_callback) m_callback(this, m_user, m_object, event, text ? text : u"");
}
