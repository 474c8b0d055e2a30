// The SAPI 5 and SAPI 4 recognisers.
#include "speech/SpeechReco.h"

#include <cstdio>
#include <cstring>

#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechStream.h"

namespace {

// Gives fixed literals, so the caller never frees the result, and any number outside 0 to 6 still
// gets a text instead of null. ProcessEvents passes the event's lParam straight in.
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

// Each pointer is tested because Init can return early at any step and leave the later ones unset.
// The grammars and the context go before the recogniser they were made from.
CSpeechReco::~CSpeechReco() {
    if (m_commands) m_commands->Release();
    if (m_context) m_context->Release();
    if (m_dictation) m_dictation->Release();
    if (m_recognizer) m_recognizer->Release();
}

// Phrases end at "|" and at a line end: a carriage return, a line feed or the pair of them. No phrase
// holds a line end, so none can begin a line of a grammar text built from the list (a rule or a
// section of its own).
std::vector<std::u16string> CSpeechReco::SplitCommandList(const char16_t* text) {
    // Empty phrases between separators are kept: "a|b", a CR LF pair, a line feed and "c" give
    // "a", "b", "" and "c". BuildGrammarText drops the empty ones itself. Null text gives an empty
    // list.
    std::vector<std::u16string> phrases;
    if (!text) return phrases;
    std::u16string current;
    for (const char16_t* p = text; *p; ++p) {
        if (*p == u'\r' || *p == u'\n' || *p == u'|') {
            phrases.push_back(current);
            current.clear();
            // The pair counts as one separator; otherwise the line feed would push an extra empty
            // phrase. Reading p[1] stays inside the string, since at worst it is the terminator.
            if (*p == u'\r' && p[1] == u'\n') ++p;
        } else {
            current += *p;
        }
    }
    // The last phrase needs no separator after it, and a closing separator adds nothing: "a|"
    // gives only "a".
    if (!current.empty()) phrases.push_back(current);
    return phrases;
}

// The steps build on each other: token, recogniser, input, context, notification and interest,
// then the two grammars. A failing step returns at once and leaves what was already created to the
// destructor.
HRESULT CSpeechReco::Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX* format,
                          SpeechRecoCallback callback, void* user, IMyIUnknown* object) {
    // The callback, its user value and the object are stored before the first step that can fail,
    // because ReportError reaches the host through them.
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    std::u16string id = Utf8ToUtf16(entry.TokenId);
    ISpObjectToken* token = nullptr;
    if (FAILED(FindSAPI5Token(SPCAT_RECOGNIZERS, id.c_str(), &token))) return E_INVALIDARG;
    HRESULT hr = SpCreateInprocRecognizer(&m_recognizer);
    if (FAILED(hr)) {
        // FindSAPI5Token hands over one reference, so it has to be given back on this path as well
        // as after SetRecognizer.
        token->Release();
        return ReportError("CoCreateInstance on inproc reco engine failed", hr);
    }
    hr = m_recognizer->SetRecognizer(token);
    token->Release();
    if (FAILED(hr)) return hr;
    // 8 kHz mono PCM with 16 bits: 2 bytes a sample, hence 8000 * 2 = 16000 bytes a second. It
    // serves only the device path, when the caller gives no format.
    static const WAVEFORMATEX kDefault = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const WAVEFORMATEX* f = format ? format : &kDefault;
    if (m_stream) {
        hr = m_recognizer->SetInput(m_stream, FALSE);
        if (FAILED(hr)) return ReportError("SetInput() on MMSysAudioIn failed", hr);
    } else {
        hr = m_recognizer->SetInputDevice(static_cast<UINT>(deviceId), f);
    }
    // Only the device path arrives here with a failure, as the stream path has returned by itself.
    // The host is called twice: first with the format that was refused, then with the general
    // step, which stays behind as the error text.
    if (FAILED(hr)) {
        char text[121];
        std::snprintf(text, sizeof(text), "Unable to set the wave/out format. (format: Tag=%d, %dHz, %dbits, %d Channels).",
                      f->wFormatTag, static_cast<int>(f->nSamplesPerSec), f->wBitsPerSample, f->nChannels);
        ReportError(text, hr);
        return ReportError("SetInput() on MMSysAudioIn failed", hr);
    }
    hr = m_recognizer->CreateRecoContext(&m_context);
    if (FAILED(hr)) return ReportError("Could not create recognition context", hr);
    // The object's own address travels as the lParam, and NotifyCallback casts it back, so the
    // object has to stay alive as long as the context can notify.
    hr = m_context->SetNotifyCallbackFunction(&CSpeechReco::NotifyCallback, 0, reinterpret_cast<LPARAM>(this));
    if (FAILED(hr)) return ReportError("Could not SetNotifyCallbackFunction()", hr);
    uint64_t mask = 0;
    // Each number becomes one bit of the mask, used both for notifying and for queueing. 37, 45,
    // 46 and 49 have no case in ProcessEvents: they are taken from the queue and cleared without
    // reaching the host.
    for (int e : {34, 35, 36, 37, 38, 39, 43, 44, 45, 46, 48, 49}) mask |= SPFEI(e);
    hr = m_context->SetInterest(mask, mask);
    if (FAILED(hr)) return ReportError("Could not set interest in SAPI events", hr);
    hr = m_context->SetAudioOptions(SPAO_RETAIN_AUDIO, nullptr, nullptr);
    if (FAILED(hr)) return ReportError("Could not set audio options to retain recognized audio", hr);
    m_context->SetMaxAlternates(3);
    // Dictation and commands get a grammar each on the same context, so one can be switched or
    // refilled without touching the other.
    hr = m_context->CreateGrammar(101, &m_dictation);
    if (FAILED(hr)) return ReportError("Could not create the Dictation Grammar", hr);
    m_dictation->LoadDictation(nullptr, SPLO_STATIC);
    return m_context->CreateGrammar(101, &m_commands);
}

// A missing recogniser or a failed query counts as not active. Any state other than SPRST_INACTIVE
// counts as active, and the start methods then leave it alone.
bool CSpeechReco::IsRecognizerActive() {
    SPRECOSTATE state = SPRST_INACTIVE;
    return m_recognizer && SUCCEEDED(m_recognizer->GetRecoState(&state)) && state != SPRST_INACTIVE;
}

// Dictation, list and file share one recogniser, so it is switched off only when none of the three
// listens. Stopping dictation while the list is active leaves it running.
void CSpeechReco::DeactivateIfIdle() {
    if (m_recognizer && !m_dictationActive && !m_listActive && !m_fileActive) m_recognizer->SetRecoState(SPRST_INACTIVE);
}

// Starting wakes the recogniser before the grammar. The flag follows only a successful change, so
// after a failed stop dictation still counts as active and DeactivateIfIdle keeps the recogniser
// on. Without a dictation grammar the result is E_FAIL.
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

// Source 3 switches the file's rules first and then the list, and the result is that of the last
// part that ran. E_FAIL remains when no part ran, for example source 1 while no list is set.
HRESULT CSpeechReco::VoiceCmd(bool start, DWORD source) {
    if (start && m_recognizer && !IsRecognizerActive()) m_recognizer->SetRecoState(SPRST_ACTIVE);
    HRESULT hr = E_FAIL;
    if (m_commands) {
        const SPRULESTATE state = start ? SPRS_ACTIVE : SPRS_INACTIVE;
        if (source & 2) {
            // A null rule name addresses the top-level rules marked active by default in the
            // grammar. DynRule is created without that mark, so it has to be switched by its name
            // below.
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

// Source 3 covers both list and file. The recogniser is then set inactive in any case, even if one
// of the stops failed and left its flag set; such failures reach the host through ReportError.
HRESULT CSpeechReco::StopAll() {
    if (!m_recognizer) return E_FAIL;
    VoiceCmd(false, 3);
    Dictation(false);
    return m_recognizer->SetRecoState(SPRST_INACTIVE);
}

HRESULT CSpeechReco::VoiceCmdLoadFile(const char16_t* path) {
    if (!m_commands) return E_FAIL;
    // SPLO_DYNAMIC keeps the loaded rules changeable at run time. The file goes into the same
    // grammar object that carries the list's DynRule.
    HRESULT hr = m_commands->LoadCmdFromFile(path, SPLO_DYNAMIC);
    if (FAILED(hr)) return ReportError("VoiceCmdLoadFile failed.", hr);
    return hr;
}

HRESULT CSpeechReco::SetVoiceCmdList(const char16_t* text) {
    if (!m_commands) return E_FAIL;
    HRESULT hr = S_OK;
    // The old rule is emptied first, so a new list replaces the phrases instead of adding to them.
    // The handle is dropped even when clearing fails, and with no handle VoiceCmd passes over the
    // list.
    if (m_dynRule) {
        hr = m_commands->ClearRule(m_dynRule);
        m_dynRule = nullptr;
        if (FAILED(hr)) return hr;
    }
    // Null or empty text means no list: the old one has been cleared, and no new rule is made.
    if (!text || !*text) return hr;
    hr = m_commands->GetRule(u"DynRule", 0, SPRAF_TopLevel | SPRAF_Dynamic, TRUE, &m_dynRule);
    if (FAILED(hr)) return hr;
    HRESULT failed = S_OK;
    for (const std::u16string& phrase : SplitCommandList(text)) {
        // Each phrase runs from the rule's start to its end (the null target), so the phrases are
        // alternatives. The blank is the word separator: "open file|close" accepts either the two
        // words "open file" in that order or "close".
        hr = m_commands->AddWordTransition(m_dynRule, nullptr, phrase.c_str(), u" ", SPWT_LEXICAL, 1.0f, nullptr);
        if (FAILED(hr)) {
            // The failing phrase is tried once more as the last one; the phrases after it are not added.
            hr = m_commands->AddWordTransition(m_dynRule, nullptr, phrase.c_str(), u" ", SPWT_LEXICAL, 1.0f, nullptr);
            failed = hr;
            break;
        }
    }
    // The new transitions take effect only with the commit. It also runs after a failed phrase, so
    // that the phrases added before it can be recognised.
    hr = m_commands->Commit(0);
    if (FAILED(hr)) return hr;
    // A list replaced while listening keeps listening with the new phrases.
    if (m_listActive) m_commands->SetRuleState(u"DynRule", nullptr, SPRS_ACTIVE);
    // The list holds the phrases up to the one that could not be added: the list is set, and the host
    // hears through an error report which phrases it lacks.
    if (FAILED(failed)) ReportError("AddWordTransition failed, the phrases from this one on are left out", failed);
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

// A static function, as SAPI takes a plain function pointer; the lParam is the object given in
// Init.
void CSpeechReco::NotifyCallback(WPARAM, LPARAM lParam) { reinterpret_cast<CSpeechReco*>(lParam)->ProcessEvents(); }

void CSpeechReco::ProcessEvents() {
    if (!m_context) return;
    SPEVENT e{};
    ULONG got = 0;
    // One notification can stand for several queued events, so the queue is read until GetEvents
    // has no more to give.
    while (m_context->GetEvents(1, &e, &got) == S_OK && got == 1) {
        switch (e.eEventId) {
        case SPEI_END_SR_STREAM:
            // With a stream, the end of recording is told by the stream itself.
            if (!m_stream) FireEvent(e.eEventId, u"");
            break;
        case SPEI_SOUND_START:
        case SPEI_SOUND_END:
        case SPEI_FALSE_RECOGNITION:
        case SPEI_START_SR_STREAM:
            FireEvent(e.eEventId, u"");
            break;
        case SPEI_RECOGNITION:
        case SPEI_HYPOTHESIS: {
            // For these two events lParam holds a result object that belongs to this code once the
            // event is fetched. The range 0 to 0xFFFFFFFF asks for the whole phrase. The text is
            // freed right after the callback, so a host that keeps it has to copy it. When no text
            // can be had, no event is fired, but the result is still released.
            auto* result = reinterpret_cast<ISpRecoResult*>(e.lParam);
            char16_t* text = nullptr;
            if (result && SUCCEEDED(result->GetText(0, 0xFFFFFFFF, TRUE, &text, nullptr)) && text) {
                FireEvent(e.eEventId, text);
                CoTaskMemFree(text);
            }
            if (result) result->Release();  // released once, here
            // Clearing the pointer keeps the general clean-up below the switch from releasing the
            // same object a second time.
            e.lParam = 0;
            break;
        }
        case SPEI_INTERFERENCE:
            FireEvent(SPEI_INTERFERENCE, InterferenceText(e.lParam));
            break;
        default:
            break;
        }
        // Frees what the remaining events carry: an object is released here, other payloads go
        // through SpClearEvent. A recognition result arrives with lParam 0 and is passed over by
        // both branches.
        if (e.elParamType == SPET_LPARAM_IS_OBJECT && e.lParam) reinterpret_cast<ISpRecoResult*>(e.lParam)->Release();
        else if (e.elParamType != SPET_LPARAM_IS_OBJECT) SpClearEvent(&e);
        if (!m_context) break;
    }
}

// ---------------------------------------------------------------------------------------------------
// The SAPI 4 sinks

HRESULT CSRNotify::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_ISRNotifySinkW) && !(iid == IID_ISRNotifySink2W)) return E_NOINTERFACE;
    // The reference belongs to the caller, who ends it with Release. A refused interface has
    // returned before this with a null pointer and no reference.
    AddRef();
    *out = static_cast<ISRNotifySinkW*>(this);
    return S_OK;
}

ULONG CSRNotify::Release() {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// Turns SAPI 4 message codes into the SAPI 5 event numbers, so the host handles one set of events
// for both engines. The owner is tested because the engine may hold a reference to this sink after
// CSpeechReco4 has detached it.
HRESULT CSRNotify::Interference(uint64_t, uint64_t, DWORD type) {
    if (!m_owner) return S_OK;
    switch (type) {
    case SRMSGINT_NOISE: m_owner->FireEvent(SPEI_INTERFERENCE, u"Interference - Noise"); break;
    case SRMSGINT_NOSIGNAL: m_owner->FireEvent(SPEI_INTERFERENCE, u"Interference - No signal"); break;
    case SRMSGINT_TOOLOUD: m_owner->FireEvent(SPEI_INTERFERENCE, u"Interference - Too loud"); break;
    case SRMSGINT_TOOQUIET: m_owner->FireEvent(SPEI_INTERFERENCE, u"Interference - Too quiet"); break;
    case SRMSGINT_AUDIODATA_STOPPED: m_owner->FireEvent(SPEI_SOUND_END, u""); break;
    case SRMSGINT_AUDIODATA_STARTED: m_owner->FireEvent(SPEI_SOUND_START, u""); break;
    case SRMSGINT_IAUDIO_STARTED: m_owner->FireEvent(SPEI_START_SR_STREAM, u""); break;
    case SRMSGINT_IAUDIO_STOPPED: m_owner->FireEvent(SPEI_END_SR_STREAM, u""); break;
    default: break;
    }
    return S_OK;
}

HRESULT CGramNotify::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_ISRGramNotifySinkW)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ISRGramNotifySinkW*>(this);
    return S_OK;
}

ULONG CGramNotify::Release() {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// The phrase is a DWORD with the total size, then word records: a DWORD size that counts the whole
// record, another DWORD, and the characters. For total 20 and one record of 16 holding "go", the
// walk starts at 4, reads characters from 12, stops at the zero, moves to 20 and ends. The result
// is "go " with its closing blank.
std::u16string CGramNotify::PhraseText(const SRPHRASEW* phrase) {
    std::u16string text;
    if (!phrase || phrase->dwSize < sizeof(DWORD)) return text;
    // Each word's blank counts too: after 505 characters a word of 5 still fits (505 + 5 + 1 =
    // 511), one of 6 does not.
    constexpr size_t kRoom = 511;  // 512 wide characters with the terminator
    const BYTE* base = reinterpret_cast<const BYTE*>(phrase);
    const size_t headSize = 2 * sizeof(DWORD);
    size_t at = sizeof(DWORD);
    while (at + headSize <= phrase->dwSize) {
        DWORD size = 0;
        // Copied bytewise, since a record's size need not leave the next one aligned for a DWORD.
        std::memcpy(&size, base + at, sizeof(DWORD));
        // A size below 8, zero above all, would stall the walk or land inside the record's head.
        // Comparing with the remaining bytes avoids the overflow that at + size could have.
        if (size < headSize || size > phrase->dwSize - at) break;  // a record that does not fit ends the walk
        std::u16string word;
        // The record's end bounds the loop, so a word without a terminator does not run into the
        // next record.
        for (size_t c = at + headSize; c + sizeof(char16_t) <= at + size; c += sizeof(char16_t)) {
            char16_t ch;
            std::memcpy(&ch, base + c, sizeof(char16_t));
            if (!ch) break;
            word += ch;
        }
        // A word that no longer fits whole is dropped, with every word after it.
        if (text.size() + word.size() + 1 > kRoom) break;
        text += word;
        text += u' ';
        at += size;
    }
    return text;
}

// A finished phrase without any text, a null one included, is reported as a false recognition, so
// the host hears of the end of each attempt.
HRESULT CGramNotify::PhraseFinish(DWORD, uint64_t, uint64_t, const SRPHRASEW* phrase, IUnknown*) {
    if (!m_owner) return S_OK;
    std::u16string text = PhraseText(phrase);
    if (!text.empty()) m_owner->FireEvent(SPEI_RECOGNITION, text.c_str());
    else m_owner->FireEvent(SPEI_FALSE_RECOGNITION, u"");
    return S_OK;
}

HRESULT CGramNotify::PhraseHypothesis(DWORD, uint64_t, uint64_t, const SRPHRASEW* phrase, IUnknown*) {
    if (!m_owner) return S_OK;
    std::u16string text = PhraseText(phrase);
    // An empty guess is dropped silently; only PhraseFinish turns missing text into an event.
    if (!text.empty()) m_owner->FireEvent(SPEI_HYPOTHESIS, text.c_str());
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// CSpeechReco4

CSpeechReco4::CSpeechReco4() { m_sapi5 = false; }

CSpeechReco4::~CSpeechReco4() {
    if (m_notify) {
        // Done first, while the mode still exists. A key of 0 means that nothing is registered.
        if (m_notifyKey && m_mode) m_mode->UnRegister(m_notifyKey);
        m_notifyKey = 0;
        // Detaching comes before the release because the engine may keep its own reference, and a
        // later call must not reach this object.
        m_notify->Detach();
        m_notify->Release();
    }
    if (m_dictation) m_dictation->Release();
    // The grammars go before the sink they report to is detached and before the mode that made
    // them; the mode is deleted last.
    delete m_listGrammar;
    delete m_fileGrammar;
    if (m_gramNotify) {
        m_gramNotify->Detach();
        m_gramNotify->Release();
    }
    delete m_mode;
}

// The audio source is set up before the mode is initialised, and the sink is registered on the
// initialised mode. The wave format is not used here. The grammar sink comes last, and both
// grammar loaders refuse to work without it.
HRESULT CSpeechReco4::Init(const SpeechEngineEntry& entry, LONG deviceId, const WAVEFORMATEX*, SpeechRecoCallback callback,
                           void* user, IMyIUnknown* object) {
    m_callback = callback;
    m_user = user;
    SetCallbackObject(object);
    if (!m_mode) m_mode = new CSRMode();
    HRESULT hr = m_stream ? m_mode->InitAudioSourceStream(m_stream) : m_mode->InitAudioSourceMM(static_cast<DWORD>(deviceId));
    if (FAILED(hr)) return ReportError("Unable to create AudioSource object. ", hr);
    hr = m_mode->Init(entry.ModeId);
    if (FAILED(hr)) return ReportError("Failed in initialize the SR engine.", hr);
    m_notify = new CSRNotify(this);
    // This object's own reference, given back in the destructor.
    m_notify->AddRef();
    hr = m_mode->Register(m_notify, &m_notifyKey);
    if (FAILED(hr)) {
        // Keeps the destructor from unregistering a sink that was never registered.
        m_notifyKey = 0;
        return ReportError("Unable to register notify the SR engine.", hr);
    }
    m_gramNotify = new CGramNotify(this);
    m_gramNotify->AddRef();
    return 0;
}

// Writes the phrases as numbered lines under a fixed head. "open||close" gives "1=open" and
// "2=close": the number rises only after the test for an empty phrase, so gaps leave no hole in
// the numbering.
std::u16string CSpeechReco4::BuildGrammarText(const char16_t* text) {
    std::u16string out = u"[Grammar]\ntype=cfg\n[(Commands)]\n";
    // A line, its number and "=" included, is cut to 510 characters; with the line feed that makes
    // 511.
    constexpr size_t kLine = 511;  // a line's buffer: 512 wide characters with the terminator
    int number = 0;
    for (const std::u16string& phrase : CSpeechReco::SplitCommandList(text)) {
        if (phrase.empty()) continue;
        std::u16string line = Utf8ToUtf16(std::to_string(++number) + "=") + phrase;
        // A phrase too long for the buffer is cut, but its line still ends, so that it never runs into
        // the next phrase.
        if (line.size() > kLine - 1) line.resize(kLine - 1);
        out += line;
        out += u'\n';
    }
    return out;
}

HRESULT CSpeechReco4::SetVoiceCmdList(const char16_t* text) {
    // Unlike in the SAPI 5 engine, null or empty text does not clear the list: the call fails and
    // the present grammar stays.
    if (!text || !*text) return E_FAIL;
    std::u16string grammar = BuildGrammarText(text);
    // The old grammar is deactivated and removed before the new one is built, so a failure below
    // leaves no list at all. A new list is not activated here; that takes a call of VoiceCmd.
    if (m_listGrammar) {
        m_listGrammar->Deactivate();
        delete m_listGrammar;
        m_listGrammar = nullptr;
    }
    if (!m_mode || !m_gramNotify) return E_FAIL;
    m_listGrammar = m_mode->GrammarFromMemory(m_gramNotify, grammar.c_str(), static_cast<DWORD>(2 * grammar.size() + 1));
    return m_listGrammar ? 0 : E_FAIL;
}

HRESULT CSpeechReco4::VoiceCmdLoadFile(const char16_t* path) {
    // The previous file grammar is gone even if the new file cannot be loaded.
    if (m_fileGrammar) {
        m_fileGrammar->Deactivate();
        delete m_fileGrammar;
        m_fileGrammar = nullptr;
    }
    if (!m_mode || !m_gramNotify) return E_FAIL;
    m_fileGrammar = m_mode->GrammarFromFile(m_gramNotify, path);
    return m_fileGrammar ? 0 : E_FAIL;
}

HRESULT CSpeechReco4::VoiceCmd(bool start, DWORD source) {
    HRESULT result = 0;
    // A source whose grammar is not loaded is passed over without an error, so the call returns 0
    // where the SAPI 5 engine would give E_FAIL.
    if ((source & 2) && m_fileGrammar) result = start ? m_fileGrammar->Activate() : m_fileGrammar->Deactivate();
    if ((source & 1) && m_listGrammar) start ? m_listGrammar->Activate() : m_listGrammar->Deactivate();
    return result;
}

HRESULT CSpeechReco4::Dictation(bool start) {
    // The dictation grammar is loaded at the first start and kept for later ones. A stop before
    // any start has nothing to do and succeeds.
    if (!m_dictation) {
        if (!start) return 0;
        if (!m_mode) return ReportError("Couldn't load the SRGRMFMT_DICTATION grammar.", E_FAIL);
        const SRHEADER header = {SRHDRTYPE_DICTATION, SRHDRFLAG_UNICODE};
        IUnknown* loaded = nullptr;
        HRESULT hr = m_mode->GrammarLoad(SRGRMFMT_DICTATION, &header, sizeof(header), m_gramNotify, &loaded);
        // Success without an object is turned into E_FAIL, so the caller never takes it for a
        // loaded grammar.
        if (FAILED(hr) || !loaded) return ReportError("Couldn't load the SRGRMFMT_DICTATION grammar.", FAILED(hr) ? hr : E_FAIL);
        void* common = nullptr;
        hr = loaded->QueryInterface(IID_ISRGramCommonW, &common);
        // The queried interface holds a reference of its own, so the first pointer can go whether
        // or not the query succeeded.
        loaded->Release();
        if (FAILED(hr) || !common) return ReportError("Couldn't load the SRGRMFMT_DICTATION grammar.", -1);
        m_dictation = static_cast<ISRGramCommonW*>(common);
    }
    if (start) {
        // The result is stored on success too, so GetLastResult no longer shows an earlier failure
        // after dictation has started.
        m_lastResult = m_dictation->Activate(nullptr, FALSE, nullptr);
        if (FAILED(m_lastResult)) return ReportError("Unable to activate the dictation grammar.", m_lastResult);
    } else {
        m_lastResult = m_dictation->Deactivate(nullptr);
        if (FAILED(m_lastResult)) return ReportError("Unable to deactivate the dictation grammar.", m_lastResult);
    }
    return 0;
}

HRESULT CSpeechReco4::StopAll() {
    HRESULT hr = VoiceCmd(false, 3);
    return hr ? hr : Dictation(false);
}

namespace {
// The dialogs of a SAPI 4 recogniser by name.
HRESULT OpenSapi4Dialog(ISRDialogsW* dialogs, HWND owner, const char16_t* title, const std::u16string& name, bool open) {
    // The order has to match the switch below, whose default case is the fourth name. The
    // comparison is exact, upper and lower case included.
    static const char16_t* const kNames[] = {u"MicTraining", u"EngineProperties", u"AddRemoveWord", u"UserTraining"};
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (name == kNames[i]) index = i;
    if (index < 0) return E_FAIL;
    // This stands before the test of the interface because IsUISupported asks with a null one and
    // only wants to know whether the name exists.
    if (!open) return S_OK;
    if (!dialogs) return E_NOINTERFACE;
    switch (index) {
    case 0: return dialogs->TrainMicDlg(owner, title);
    case 1: return dialogs->GeneralDlg(owner, title);
    case 2: return dialogs->LexiconDlg(owner, title);
    default: return dialogs->TrainGeneralDlg(owner, title);
    }
}
}  // namespace

HRESULT CSpeechReco4::DisplayUI(HWND owner, const char16_t* title, const char16_t* dialog) {
    if (!m_mode || !m_mode->m_pISRCentral) return E_FAIL;
    // A null dialog name becomes an empty one, which matches no entry and gives E_FAIL.
    return OpenSapi4Dialog(m_mode->m_pISRDialogs, owner, title, dialog ? dialog : u"", true);
}

HRESULT CSpeechReco4::IsUISupported(const char16_t* dialog, BOOL* supported) {
    // Set before any return, so the caller reads FALSE on each failure; the pointer itself may be
    // null.
    if (supported) *supported = FALSE;
    if (!m_mode || !m_mode->m_pISRCentral) return E_FAIL;
    HRESULT hr = OpenSapi4Dialog(nullptr, nullptr, nullptr, dialog ? dialog : u"", false);
    if (SUCCEEDED(hr) && supported) *supported = TRUE;
    return hr;
}
