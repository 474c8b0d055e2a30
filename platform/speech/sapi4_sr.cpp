// The SAPI 4 recognition surface over the platform's SAPI 5 recogniser (see sapi4.h).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"

// Serves the SAPI 4 recognition interfaces by translating each call and event to a SAPI 5
// recogniser and context. Sapi4CreateSRCentral builds a Central around that pair, and
// Central::GrammarLoad wraps each SAPI 5 grammar in a Gram. Switching a Gram makes the Central
// recompute whether the recogniser listens. Events come back through OnNotify to Central::Events,
// which finds the Gram by grammar id and calls its sink. Grams hold counted references to the
// Central, which keeps only plain pointers to them. The CSRMode wrapper needs an audio source
// first, then Init, and only then sinks and grammars.
const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_ISRNotifySinkW = {0x5A6F2E41, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};
const GUID IID_ISRNotifySink2W = {0x5A6F2E42, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};
const GUID IID_ISRGramNotifySinkW = {0x5A6F2E43, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};
const GUID IID_ISRGramCommonW = {0x5A6F2E44, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};

namespace {

const GUID kEngineId = {0x5A6F2E50, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};
const GUID kModeId = {0x5A6F2E51, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};
// Each central numbers its grammars upwards from here; the id is what leads a recognition result
// back to its Gram.
constexpr uint64_t kFirstGrammarId = 0x4000;

// Capacity counts characters, terminator included, and must be at least 1. Longer text is cut: a
// field of 262 keeps at most 261 characters.
void CopyWide(char16_t* to, size_t capacity, const std::u16string& from) {
    size_t n = std::min(from.size(), capacity - 1);
    std::memcpy(to, from.data(), n * sizeof(char16_t));
    to[n] = 0;
}

// A failed enumeration counts as not installed. The tokens arrive with references, so each is
// released even though only their presence matters.
bool RecognizerInstalled() {
    std::vector<ISpObjectToken*> tokens;
    if (FAILED(SpEnumTokens(SPCAT_RECOGNIZERS, &tokens))) return false;
    bool any = !tokens.empty();
    for (ISpObjectToken* t : tokens) t->Release();
    return any;
}

// The phrase record of a recognised text: one word record per word.
std::vector<BYTE> PhraseRecord(const std::u16string& text) {
    // Traced for "go left": "go" takes 8 bytes of header and 6 of text, 14 rounded up to 16;
    // "left" takes 8 + 10 = 18, rounded up to 20. With the leading size field the record is 4 + 16
    // + 20 = 40 bytes.
    std::vector<std::u16string> words;
    std::u16string w;
    // The added space flushes the last word. Runs of spaces yield no empty words, and a text
    // without words gives a record of just the 4-byte size.
    for (char16_t c : text + u" ") {
        if (c == u' ') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    std::vector<BYTE> out(sizeof(DWORD));
    DWORD number = 0;
    for (const auto& word : words) {
        DWORD size = static_cast<DWORD>(2 * sizeof(DWORD) + (word.size() + 1) * sizeof(char16_t));
        // Rounds up to a multiple of 4, so that the next record's DWORD fields stay aligned.
        size = (size + 3) & ~3u;
        size_t at = out.size();
        // The zero fill supplies the word's terminator and the padding; the copies below write
        // neither.
        out.resize(at + size, 0);
        DWORD num = ++number;
        std::memcpy(&out[at], &size, sizeof(DWORD));
        std::memcpy(&out[at + sizeof(DWORD)], &num, sizeof(DWORD));
        std::memcpy(&out[at + 2 * sizeof(DWORD)], word.data(), word.size() * sizeof(char16_t));
    }
    // The total is known only now, so it goes into the space reserved at the front. Offsets are
    // used throughout because resize may move the buffer.
    DWORD total = static_cast<DWORD>(out.size());
    std::memcpy(out.data(), &total, sizeof(DWORD));
    return out;
}

// Reference counting for the objects here. The count starts at 1, which belongs to whoever called
// new, and the last Release deletes through the virtual destructor, so derived classes can keep
// theirs private.
template <typename T>
class Counted : public T {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Counted() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

class AudioSource final : public Counted<IAudioMultiMediaDevice> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    // Only stores the number. It is read when a central is created, so a later change does not
    // move an existing central to another device.
    HRESULT DeviceNumSet(DWORD device) override {
        m_device = device;
        return S_OK;
    }
    HRESULT DeviceNumGet(DWORD* device) override {
        if (!device) return E_POINTER;
        *device = m_device;
        return S_OK;
    }

    // A stream of the caller's instead of the device (not owned).
    void SetStream(ISpAudio* stream) { m_stream = stream; }
    ISpAudio* Stream() const { return m_stream; }

private:
    DWORD m_device = WAVE_MAPPER;
    // When set, this takes precedence over the device number in Sapi4CreateSRCentral.
    ISpAudio* m_stream = nullptr;
};

class Central;

// One loaded grammar with its on/off state. It keeps its Central alive, so a client may release
// the central first and go on using the grammar.
class Gram final : public Counted<ISRGramCommonW> {
public:
    Gram(Central* central, ISpRecoGrammar* grammar, uint64_t id, bool dictation, ISRGramNotifySinkW* sink);
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_ISRGramCommonW)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ISRGramCommonW*>(this);
        return S_OK;
    }
    HRESULT Activate(HWND, BOOL, const char16_t*) override { return Switch(true); }
    // The rule name is not looked at: the whole grammar is switched, as in Activate.
    HRESULT Deactivate(const char16_t*) override { return Switch(false); }
    uint64_t Id() const { return m_id; }
    bool Active() const { return m_active; }
    ISRGramNotifySinkW* Sink() const { return m_sink; }

private:
    ~Gram() override;
    HRESULT Switch(bool on);

    Central* m_central;  // counted
    ISpRecoGrammar* m_grammar;
    uint64_t m_id;
    bool m_dictation;
    // Changes only after the engine has accepted the new state; Central::Listen and the
    // false-recognition case rely on it.
    bool m_active = false;
    ISRGramNotifySinkW* m_sink;
};

class Central final : public Counted<ISRCentralW>, public ISRDialogsW {
public:
    Central(ISpRecognizer* recognizer, ISpRecoContext* context) : m_recognizer(recognizer), m_context(context) {}
    // Both base interfaces bring their own IUnknown. These two overrides send either one's calls
    // to the single counter in Counted.
    ULONG AddRef() override { return Counted<ISRCentralW>::AddRef(); }
    ULONG Release() override { return Counted<ISRCentralW>::Release(); }
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // IUnknown is reached through the ISRCentralW base each time, as a plain cast would be
        // ambiguous and COM expects one identity pointer per object. The void pointer holds
        // exactly the interface type asked for, so callers must cast it back to that type.
        if (iid == IID_IUnknown) *out = static_cast<ISRCentralW*>(this);
        else if (iid == kDialogs) *out = static_cast<ISRDialogsW*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    static const GUID kDialogs;
    HRESULT Register(ISRNotifySinkW* sink, DWORD* key) override {
        if (!sink || !key) return E_INVALIDARG;
        sink->AddRef();
        // Keys start at 1 and count up; registering the same sink twice gives two keys and two
        // references.
        m_sinks[++m_nextKey] = sink;
        *key = m_nextKey;
        return S_OK;
    }
    HRESULT UnRegister(DWORD key) override {
        auto it = m_sinks.find(key);
        if (it == m_sinks.end()) return E_INVALIDARG;
        ISRNotifySinkW* sink = it->second;
        // Erased before the Release, so that a sink whose destructor calls back in no longer finds
        // itself in the map.
        m_sinks.erase(it);
        sink->Release();
        return S_OK;
    }
    HRESULT GrammarLoad(DWORD format, const void* data, DWORD size, ISRGramNotifySinkW* sink, IUnknown** grammar) override {
        if (!grammar) return E_POINTER;
        *grammar = nullptr;
        if (!data) return E_INVALIDARG;
        const uint64_t id = m_nextGrammar++;
        ISpRecoGrammar* g = nullptr;
        HRESULT hr = m_context->CreateGrammar(id, &g);
        if (FAILED(hr)) return hr;
        bool dictation = false;
        if (format == SRGRMFMT_DICTATION) {
            // The size is checked before the header is read. Only dwType matters here; dwFlags is
            // ignored.
            if (size < sizeof(SRHEADER) || static_cast<const SRHEADER*>(data)->dwType != SRHDRTYPE_DICTATION) hr = E_INVALIDARG;
            else hr = g->LoadDictation(nullptr, SPLO_STATIC);
            dictation = true;
        } else if (format == SRGRMFMT_CFG) {
            // The size is in bytes, and an odd last byte is dropped. The text then ends at its
            // first zero: "[Grammar]" passed with its terminator is 20 bytes, 10 units, and is cut
            // to 9 characters.
            std::u16string wide(static_cast<const char16_t*>(data), size / sizeof(char16_t));
            wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
            hr = g->LoadCmdFromText(Utf16ToUtf8(wide), true);
        } else {
            hr = E_INVALIDARG;
        }
        // No Gram owns the SAPI 5 grammar yet, so it is released here. On success the new Gram
        // takes over that reference, and its own first reference goes to the caller.
        if (FAILED(hr)) {
            g->Release();
            return hr;
        }
        *grammar = static_cast<ISRGramCommonW*>(new Gram(this, g, id, dictation, sink));
        return S_OK;
    }
    // Dialogs.
    HRESULT AboutDlg(HWND, const char16_t*) override { return S_OK; }
    HRESULT GeneralDlg(HWND, const char16_t*) override { return S_OK; }
    HRESULT LexiconDlg(HWND, const char16_t*) override { return S_OK; }
    HRESULT TrainGeneralDlg(HWND, const char16_t*) override { return S_OK; }
    HRESULT TrainMicDlg(HWND, const char16_t*) override { return S_OK; }

    void Attach(Gram* g) { m_grams.push_back(g); }
    // Called from the Gram's destructor. Listening is recomputed after the removal, so dropping
    // the last active grammar stops the recogniser.
    void Detach(Gram* g) {
        m_grams.erase(std::remove(m_grams.begin(), m_grams.end(), g), m_grams.end());
        Listen();
    }
    // Listening runs while any grammar is active.
    void Listen() {
        bool any = std::any_of(m_grams.begin(), m_grams.end(), [](Gram* g) { return g->Active(); });
        m_recognizer->SetRecoState(any ? SPRST_ACTIVE : SPRST_INACTIVE);
    }
    // The LPARAM is the Central pointer that Sapi4CreateSRCentral gave to
    // SetNotifyCallbackFunction.
    static void OnNotify(WPARAM, LPARAM self) { reinterpret_cast<Central*>(self)->Events(); }

private:
    // Every Gram holds a reference to the central, so none is left in m_grams by the time this
    // runs.
    ~Central() override {
        for (auto& kv : m_sinks) kv.second->Release();
        m_context->Release();
        m_recognizer->Release();
    }
    void Interference(DWORD type) {
        // Walks a copy, because a sink may register or unregister from inside the call and so
        // change m_sinks. Both time stamps are passed as 0.
        for (auto& kv : std::map<DWORD, ISRNotifySinkW*>(m_sinks)) kv.second->Interference(0, 0, type);
    }
    Gram* GramOfId(uint64_t id) {
        for (Gram* g : m_grams)
            if (g->Id() == id) return g;
        return nullptr;
    }
    // Drains the context's whole queue, since one notification can stand for several events. The
    // AddRef keeps the central alive if a sink drops the last outside reference during a callback.
    void Events() {
        AddRef();
        SPEVENT e{};
        ULONG got = 0;
        while (m_context->GetEvents(1, &e, &got) == S_OK && got == 1) {
            switch (e.eEventId) {
            case SPEI_SOUND_START: Interference(SRMSGINT_AUDIODATA_STARTED); break;
            case SPEI_SOUND_END: Interference(SRMSGINT_AUDIODATA_STOPPED); break;
            case SPEI_START_SR_STREAM: Interference(SRMSGINT_IAUDIO_STARTED); break;
            case SPEI_END_SR_STREAM: Interference(SRMSGINT_IAUDIO_STOPPED); break;
            case SPEI_INTERFERENCE: Interference(static_cast<DWORD>(e.lParam)); break;  // the same numbers 1 to 4
            case SPEI_RECOGNITION:
            case SPEI_HYPOTHESIS: {
                auto* result = reinterpret_cast<ISpRecoResult*>(e.lParam);
                char16_t* text = nullptr;
                uint64_t id = 0;
                if (result && SUCCEEDED(result->GetText(0, 0xFFFFFFFF, TRUE, &text, nullptr)) && text &&
                    SUCCEEDED(result->GetGrammarId(&id))) {
                    // Null when the grammar was released after the event was queued; the result is
                    // then dropped.
                    Gram* g = GramOfId(id);
                    std::vector<BYTE> phrase = PhraseRecord(text);
                    if (g && g->Sink()) {
                        // The sink may release its grammar during the call, which would destroy
                        // the Gram and drop its hold on the sink. The phrase buffer lives only for
                        // this block, so a sink must copy what it wants to keep.
                        g->AddRef();
                        const auto* record = reinterpret_cast<const SRPHRASEW*>(phrase.data());
                        if (e.eEventId == SPEI_RECOGNITION) g->Sink()->PhraseFinish(0, 0, 0, record, nullptr);
                        else g->Sink()->PhraseHypothesis(0, 0, 0, record, nullptr);
                        g->Release();
                    }
                }
                // Reached on the failure paths too; CoTaskMemFree accepts null.
                CoTaskMemFree(text);
                break;
            }
            case SPEI_FALSE_RECOGNITION:
                // Takes the first grammar in load order that is active and has a sink. With the
                // first inactive and the second without a sink, the third gets the call. The null
                // phrase says that nothing matched.
                for (Gram* g : std::vector<Gram*>(m_grams)) {
                    if (!g->Active() || !g->Sink()) continue;
                    g->AddRef();
                    g->Sink()->PhraseFinish(0, 0, 0, nullptr, nullptr);
                    g->Release();
                    break;
                }
                break;
            default:
                break;
            }
            // Each event owns what its lParam refers to, so it must be let go before the next
            // GetEvents overwrites the record. Results are released here, for hypotheses as well
            // as recognitions.
            if (e.elParamType == SPET_LPARAM_IS_OBJECT && e.lParam) reinterpret_cast<ISpRecoResult*>(e.lParam)->Release();
            else SpClearEvent(&e);
        }
        // May delete the central, so no member may be touched after it.
        Release();
    }

    ISpRecognizer* m_recognizer;
    ISpRecoContext* m_context;
    std::map<DWORD, ISRNotifySinkW*> m_sinks;
    DWORD m_nextKey = 0;
    uint64_t m_nextGrammar = kFirstGrammarId;
    // Counting these as well would make a cycle in which neither the central nor its grammars
    // could ever be freed.
    std::vector<Gram*> m_grams;  // not counted: each grammar detaches itself
};

const GUID Central::kDialogs = {0x5A6F2E45, 0x1D0B, 0x4C37, {0x8E, 0x52, 0x61, 0x0A, 0x3F, 0x92, 0x7C, 0x14}};

// Takes over the caller's reference to the SAPI 5 grammar, but adds its own to the central and to
// the sink, which may be null.
Gram::Gram(Central* central, ISpRecoGrammar* grammar, uint64_t id, bool dictation, ISRGramNotifySinkW* sink)
    : m_central(central), m_grammar(grammar), m_id(id), m_dictation(dictation), m_sink(sink) {
    m_central->AddRef();
    if (m_sink) m_sink->AddRef();
    m_central->Attach(this);
}

Gram::~Gram() {
    // The rules or dictation are switched off while the grammar object still exists.
    if (m_active) m_dictation ? m_grammar->SetDictationState(SPRS_INACTIVE) : m_grammar->SetRuleState(nullptr, nullptr, SPRS_INACTIVE);
    m_active = false;
    m_grammar->Release();
    m_central->Detach(this);
    if (m_sink) m_sink->Release();
    // Comes last because it may destroy the central, which Detach above still needs.
    m_central->Release();
}

HRESULT Gram::Switch(bool on) {
    const SPRULESTATE state = on ? SPRS_ACTIVE : SPRS_INACTIVE;
    // A null rule name addresses all the grammar's top-level rules. If the engine refuses,
    // m_active and the listening state stay as they were.
    HRESULT hr = m_dictation ? m_grammar->SetDictationState(state) : m_grammar->SetRuleState(nullptr, nullptr, state);
    if (FAILED(hr)) return hr;
    m_active = on;
    // Must follow the change of m_active, which Listen reads.
    m_central->Listen();
    return S_OK;
}

}  // namespace

HRESULT Sapi4EnumSRModes(std::vector<SRMODEINFOW>* modes) {
    if (!modes) return E_POINTER;
    // No recogniser is not an error: the call succeeds and adds nothing. The list is appended to,
    // never cleared.
    if (!RecognizerInstalled()) return S_OK;
    SRMODEINFOW m{};
    m.gEngineID = kEngineId;
    CopyWide(m.szMfgName, 262, u"CMU Sphinx");
    CopyWide(m.szProductName, 262, u"PocketSphinx");
    m.gModeID = kModeId;
    CopyWide(m.szModeName, 262, u"PocketSphinx US English");
    m.language.LanguageID = 0x0409;
    CopyWide(m.language.szDialect, 64, u"US English");
    CopyWide(m.szSpeaker, 262, u"");
    CopyWide(m.szStyle, 262, u"Telephone");
    m.wGender = GENDER_NEUTRAL;
    modes->push_back(m);
    return S_OK;
}

HRESULT Sapi4CreateMMAudioSource(IAudioMultiMediaDevice** source) {
    if (!source) return E_POINTER;
    *source = new AudioSource();
    return S_OK;
}

// The source is read once and not retained: its device number or stream goes to the recogniser.
// The caller gets the central with one reference.
HRESULT Sapi4CreateSRCentral(const GUID& modeId, IAudioMultiMediaDevice* source, ISRCentralW** central) {
    if (!central) return E_POINTER;
    *central = nullptr;
    if (!source) return E_INVALIDARG;
    if (!(modeId == kModeId) || !RecognizerInstalled()) return E_INVALIDARG;
    DWORD device = WAVE_MAPPER;
    source->DeviceNumGet(&device);
    ISpRecognizer* recognizer = nullptr;
    HRESULT hr = SpCreateInprocRecognizer(&recognizer);
    if (FAILED(hr)) return hr;
    // Bytes per second and block size must agree with the rest: 16 bits on 1 channel is 2 bytes a
    // block, and 8000 × 2 = 16000 bytes a second.
    static const WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    ISpRecoContext* context = nullptr;
    // The interface has no way to ask for a stream, so the concrete class is looked for; any other
    // implementation is used by its device number.
    auto* own = dynamic_cast<AudioSource*>(source);
    if (own && own->Stream()) hr = recognizer->SetInput(own->Stream(), FALSE);
    else hr = recognizer->SetInputDevice(device, &kFormat);
    if (SUCCEEDED(hr)) hr = recognizer->CreateRecoContext(&context);
    // The context is still null on every path into this branch, so only the recogniser needs
    // releasing.
    if (FAILED(hr)) {
        recognizer->Release();
        return hr;
    }
    // The central now owns both the recogniser and the context, so from here on releasing it is
    // the whole cleanup.
    auto* c = new Central(recognizer, context);
    uint64_t mask = SPFEI(SPEI_END_SR_STREAM) | SPFEI(SPEI_SOUND_START) | SPFEI(SPEI_SOUND_END) | SPFEI(SPEI_RECOGNITION) |
                    SPFEI(SPEI_FALSE_RECOGNITION) | SPFEI(SPEI_START_SR_STREAM) | SPFEI(SPEI_HYPOTHESIS) |
                    SPFEI(SPEI_INTERFERENCE);
    // The mask is given twice: once for the events that notify and once for those that are queued,
    // as Events can fetch only queued ones. A new case in Events needs its bit here too.
    context->SetInterest(mask, mask);
    hr = context->SetNotifyCallbackFunction(&Central::OnNotify, 0, reinterpret_cast<LPARAM>(c));
    if (FAILED(hr)) {
        c->Release();
        return hr;
    }
    *central = c;
    return S_OK;
}

// ---- The kit

CSRGram::~CSRGram() {
    // The constructor took over the caller's reference without an AddRef; this gives it back.
    if (m_pISRGramCommon) m_pISRGramCommon->Release();
}
HRESULT CSRGram::Activate(HWND window, BOOL autoPause, const char16_t* info) {
    return m_pISRGramCommon ? m_pISRGramCommon->Activate(window, autoPause, info) : E_FAIL;
}
HRESULT CSRGram::Deactivate(const char16_t* rule) { return m_pISRGramCommon ? m_pISRGramCommon->Deactivate(rule) : E_FAIL; }

CSRMode::~CSRMode() {
    // The dialogs and central pointers lead to the same object but hold a reference each, so both
    // are released.
    if (m_pISRDialogs) m_pISRDialogs->Release();
    if (m_pISRCentral) m_pISRCentral->Release();
    if (m_pAudio) m_pAudio->Release();
}

HRESULT CSRMode::InitAudioSourceMM(DWORD waveInDevice) {
    if (m_pAudio) m_pAudio->Release();
    m_pAudio = nullptr;
    HRESULT hr = Sapi4CreateMMAudioSource(&m_pAudio);
    if (FAILED(hr)) return hr;
    return m_pAudio->DeviceNumSet(waveInDevice);
}

HRESULT CSRMode::InitAudioSourceStream(ISpAudio* stream) {
    // Checked before the old source is released, so a null stream leaves the present source in
    // place.
    if (!stream) return E_INVALIDARG;
    if (m_pAudio) m_pAudio->Release();
    m_pAudio = nullptr;
    auto* source = new AudioSource();
    source->SetStream(stream);
    m_pAudio = source;
    return S_OK;
}

HRESULT CSRMode::Init(const GUID& modeId) {
    if (!m_pAudio) return E_FAIL;
    HRESULT hr = Sapi4CreateSRCentral(modeId, m_pAudio, &m_pISRCentral);
    if (FAILED(hr)) return hr;
    void* dialogs = nullptr;
    // QueryInterface stored an ISRDialogsW pointer, so the cast must name that type. Should the
    // query fail, the member stays null and Init still succeeds.
    if (SUCCEEDED(m_pISRCentral->QueryInterface(Central::kDialogs, &dialogs))) m_pISRDialogs = static_cast<ISRDialogsW*>(dialogs);
    return S_OK;
}

HRESULT CSRMode::Register(ISRNotifySinkW* sink, DWORD* key) { return m_pISRCentral ? m_pISRCentral->Register(sink, key) : E_FAIL; }
HRESULT CSRMode::UnRegister(DWORD key) { return m_pISRCentral ? m_pISRCentral->UnRegister(key) : E_FAIL; }

HRESULT CSRMode::GrammarLoad(DWORD format, const void* data, DWORD size, ISRGramNotifySinkW* sink, IUnknown** grammar) {
    if (!m_pISRCentral) return E_FAIL;
    return m_pISRCentral->GrammarLoad(format, data, size, sink, grammar);
}

// The caller owns the returned wrapper and deletes it.
CSRGram* CSRMode::GrammarFromMemory(ISRGramNotifySinkW* sink, const void* data, DWORD size) {
    IUnknown* loaded = nullptr;
    if (FAILED(GrammarLoad(SRGRMFMT_CFG, data, size, sink, &loaded)) || !loaded) return nullptr;
    void* common = nullptr;
    HRESULT hr = loaded->QueryInterface(IID_ISRGramCommonW, &common);
    // The query took a reference of its own, so the first one goes in either case; the wrapper
    // then holds the only one kept here.
    loaded->Release();
    if (FAILED(hr)) return nullptr;
    return new CSRGram(static_cast<ISRGramCommonW*>(common));
}

CSRGram* CSRMode::GrammarFromFile(ISRGramNotifySinkW* sink, const char16_t* path) {
    std::ifstream in(Utf16ToUtf8(path ? path : u""), std::ios::binary);
    if (!in) return nullptr;
    std::string raw;
    char chunk[4096];
    // The last, partial read fails the stream but still delivers bytes, hence the gcount test. A
    // 5000-byte file gives 4096, then 904, then nothing.
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        raw.append(chunk, static_cast<size_t>(in.gcount()));
        // Files above 1 MiB (1048576 bytes) are refused; one of exactly that size still loads.
        if (raw.size() > (1u << 20)) return nullptr;
    }
    std::u16string wide;
    // FF FE marks little-endian UTF-16: the bytes 5B 00 become 0x005B, '['. An odd byte at the end
    // is ignored.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
    } else {
        wide = Utf8ToUtf16(raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? raw.substr(3) : raw);
    }
    // The size is in bytes and includes the terminator, at which GrammarLoad cuts the text: 3
    // characters are passed as 8 bytes.
    return GrammarFromMemory(sink, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
}
