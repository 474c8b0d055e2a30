// The SAPI 5 recogniser surface over pocketsphinx (see sapi.h).
#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/audio/wave.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi_frontend.h"
#include "platform/speech/sapi_grammar.h"
#include "platform/speech/sapi_grammar_decoder.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

namespace {

constexpr const char* kModelDir = "/usr/share/pocketsphinx/model/en-us";
constexpr DWORD kInputBlockMs = 20;      // one wave/in buffer
constexpr int kInputBuffers = 150;       // 3 s of audio, so that a decoder slowed by load loses none
constexpr size_t kFrame = sapi::RecoFrontEnd::kFrameSamples;
constexpr size_t kMaxPhrase = 1024;     // bytes of one phrase of a rule
constexpr UINT kNotifyMessage = WM_USER + 0x52;
constexpr const char* kNotifyClass = "VesmorRecoNotify";
std::atomic<bool> g_loaded{false};

char16_t* CoTaskString(const std::u16string& text) {
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (out) {
        std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
        out[text.size()] = 0;
    }
    return out;
}

bool ModelInstalled() {
    std::ifstream mdef(std::string(kModelDir) + "/en-us/mdef");
    return mdef.good();
}

constexpr const char16_t* kRecoTokenId = SPCAT_RECOGNIZERS u"\\Tokens\\PocketSphinx-en-US";

// The recogniser's token; its values live in the registry store (sapi_tokens.cpp).
class RecoToken final : public ISpObjectToken {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetId(char16_t** id) override {
        if (!id) return E_POINTER;
        *id = CoTaskString(kRecoTokenId);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetStringValue(const char16_t* valueName, char16_t** value) override {
        return sapi::TokenStringValue(kRecoTokenId, valueName, value);
    }
    HRESULT GetAttribute(const char* name, std::string* value) override {
        return sapi::TokenAttribute(kRecoTokenId, name, value);
    }

private:
    ~RecoToken() override = default;
    std::atomic<ULONG> m_refs{1};
};

class RecoResult final : public ISpRecoResult {
public:
    RecoResult(std::u16string text, uint64_t grammarId) : m_text(std::move(text)), m_grammarId(grammarId) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetText(ULONG, ULONG, BOOL, char16_t** text, BYTE*) override {
        if (!text) return E_POINTER;
        *text = CoTaskString(m_text);
        return S_OK;
    }
    HRESULT GetGrammarId(uint64_t* id) override {
        if (!id) return E_POINTER;
        *id = m_grammarId;
        return S_OK;
    }

private:
    ~RecoResult() override = default;
    std::atomic<ULONG> m_refs{1};
    std::u16string m_text;
    uint64_t m_grammarId;
};

// Decoders outlive their recognisers: a recogniser made later takes a loaded one back instead of loading
// the model again (a second or more, tens of megabytes). Kept for the life of the process.
struct DecoderPool {
    std::mutex lock;
    std::vector<ps_decoder_t*> idle;
};
DecoderPool& Pool() {
    static auto* pool = new DecoderPool();
    return *pool;
}

ps_decoder_t* TakeDecoder() {
    {
        std::lock_guard<std::mutex> guard(Pool().lock);
        if (!Pool().idle.empty()) {
            ps_decoder_t* d = Pool().idle.back();
            Pool().idle.pop_back();
            return d;
        }
    }
    std::string hmm = std::string(kModelDir) + "/en-us";
    std::string lm = std::string(kModelDir) + "/en-us.lm.bin";
    std::string dict = std::string(kModelDir) + "/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", "-samprate", "16000", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    return decoder;
}

void GiveBackDecoder(ps_decoder_t* decoder) {
    if (!decoder) return;
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().idle.push_back(decoder);
}

// Utterances at frame resolution: the decoder takes one 10 ms frame at a time, and an utterance starts
// at the first frame after the last one ended and ends at the frame in which the decoder's voice
// activity detector hears the speech end, wherever the source's blocks begin and end.
class Endpointer {
public:
    enum Event { kNothing, kSoundStart, kSoundEnd };
    explicit Endpointer(ps_decoder_t* decoder) : m_decoder(decoder) {}
    Event Frame(const int16_t* frame) {
        if (!m_inUtt) {
            ps_start_utt(m_decoder);
            m_inUtt = true;
        }
        ps_process_raw(m_decoder, frame, kFrame, FALSE, FALSE);
        const bool speech = ps_get_in_speech(m_decoder) != 0;
        if (speech && !m_inSpeech) {
            m_inSpeech = true;
            return kSoundStart;
        }
        if (!speech && m_inSpeech) return kSoundEnd;
        return kNothing;
    }
    // Ends the utterance under way (its result is then the decoder's hypothesis).
    void End() {
        if (m_inUtt) ps_end_utt(m_decoder);
        m_inUtt = m_inSpeech = false;
    }
    bool InSpeech() const { return m_inSpeech; }

private:
    ps_decoder_t* m_decoder;
    bool m_inUtt = false, m_inSpeech = false;
};

std::string Hypothesis(ps_decoder_t* decoder) {
    int32 score = 0;
    const char* hyp = ps_get_hyp(decoder, &score);
    return hyp ? sapi::RecognizedText(hyp) : "";
}

// The decoder's JSGF search "cmd" for the grammars; false when none of it can be heard.
bool SetCommandSearch(ps_decoder_t* decoder, const std::vector<const sapi::CommandGrammar*>& grammars) {
    return sapi::SetGrammarSearch(decoder, "cmd", grammars);
}

// What one grammar asks to listen for, copied for the recogniser's thread.
struct ActiveGrammar {
    uint64_t id = 0;
    sapi::CommandGrammar rules;
};

class Recognizer;

struct Rule {
    std::u16string name;
    std::vector<std::string> phrases;
    bool active = false;
};

class Grammar final : public ISpRecoGrammar {
public:
    Grammar(Recognizer* owner, uint64_t id) : m_owner(owner), m_id(id) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override;
    HRESULT LoadDictation(const char16_t*, DWORD) override {
        m_dictationLoaded = true;
        return S_OK;
    }
    HRESULT SetDictationState(SPRULESTATE state) override;
    HRESULT GetRule(const char16_t* name, DWORD, DWORD, BOOL create, SPSTATEHANDLE* state) override;
    HRESULT ClearRule(SPSTATEHANDLE state) override;
    HRESULT AddWordTransition(SPSTATEHANDLE from, SPSTATEHANDLE, const char16_t* phrase, const char16_t*, DWORD, float,
                              const void*) override;
    HRESULT Commit(DWORD) override;
    HRESULT SetRuleState(const char16_t* name, void*, SPRULESTATE state) override;
    HRESULT LoadCmdFromFile(const char16_t* path, DWORD) override;
    HRESULT LoadCmdFromText(const std::string& text, bool sapi4) override;
    HRESULT GetGrammarState(SPGRAMMARSTATE* state) override {
        if (!state) return E_POINTER;
        *state = SPGS_ENABLED;
        return S_OK;
    }
    // What this grammar listens for now (under the recogniser's lock); false when nothing.
    bool ActiveRules(ActiveGrammar* out) const;
    bool DictationActive() const { return m_dictationActive; }
    uint64_t Id() const { return m_id; }

private:
    ~Grammar() override = default;
    std::atomic<ULONG> m_refs{1};
    Recognizer* m_owner;
    uint64_t m_id;
    bool m_dictationLoaded = false;
    bool m_dictationActive = false;
    std::map<uintptr_t, Rule> m_rules;  // handle -> rule
    uintptr_t m_nextHandle = 1;
    sapi::CommandGrammar m_file;  // the rules of the loaded grammar file
};

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class Recognizer final : public ISpRecognizer, public ISpRecoContext {
public:
    std::mutex lock;  // guards the grammars and the event queue

    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SetRecognizer(ISpObjectToken* token) override { return token ? S_OK : E_INVALIDARG; }
    HRESULT SetInputDevice(UINT deviceId, const WAVEFORMATEX* format) override {
        if (!format || format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels != 1 ||
            (format->wBitsPerSample != 8 && format->wBitsPerSample != 16))
            return SPERR_UNSUPPORTED_FORMAT;
        std::lock_guard<std::mutex> guard(lock);
        m_device = deviceId;
        m_format = *format;
        m_format.cbSize = 0;
        if (!m_thread.joinable()) m_source = nullptr;
        return S_OK;
    }
    HRESULT SetInput(ISpAudio* input, BOOL) override {
        if (!input) return E_INVALIDARG;
        GUID id{};
        WAVEFORMATEX* format = nullptr;
        HRESULT hr = input->GetFormat(&id, &format);
        if (FAILED(hr) || !format) return FAILED(hr) ? hr : E_FAIL;
        const WAVEFORMATEX f = *format;
        CoTaskMemFree(format);
        if (!SourceFormatTaken(f)) return SPERR_UNSUPPORTED_FORMAT;
        std::lock_guard<std::mutex> guard(lock);
        if (m_thread.joinable()) return SPERR_DEVICE_BUSY;  // chosen before listening first starts
        m_source = input;
        m_format = f;
        m_format.cbSize = 0;
        return S_OK;
    }
    HRESULT CreateRecoContext(ISpRecoContext** context) override {
        if (!context) return E_POINTER;
        AddRef();
        *context = this;
        return S_OK;
    }
    HRESULT SetRecoState(SPRECOSTATE state) override {
        ISpAudio* wake = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            m_active = state == SPRST_ACTIVE || state == SPRST_ACTIVE_ALWAYS;
            m_dirty = true;
            if (m_active && !m_thread.joinable()) m_thread = std::thread([this] { Run(); });
            if (!m_active && m_sourceRunning) wake = m_source;
        }
        m_wake.notify_all();
        // The recogniser's thread may wait in the source's Read: stopping the source ends that wait.
        if (wake) wake->SetState(SPAS_STOP, 0);
        return S_OK;
    }
    HRESULT GetRecoState(SPRECOSTATE* state) override {
        if (!state) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock);
        *state = m_active ? SPRST_ACTIVE : SPRST_INACTIVE;
        return S_OK;
    }
    HRESULT DisplayUI(HWND, const char16_t*, const char16_t* type, void*, ULONG) override {
        BOOL supported = FALSE;
        IsUISupported(type, nullptr, 0, &supported);
        return supported ? S_OK : E_INVALIDARG;
    }
    HRESULT IsUISupported(const char16_t* type, void*, ULONG, BOOL* supported) override {
        if (!supported) return E_POINTER;
        std::u16string t = type ? type : u"";
        *supported = t == u"AudioProperties" || t == u"AudioVolume" || t == u"EngineProperties";
        return S_OK;
    }
    // ---- context
    HRESULT SetNotifyCallbackFunction(SPNOTIFYCALLBACK callback, WPARAM wParam, LPARAM lParam) override {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = NotifyWindowProc;
            wc.lpszClassName = kNotifyClass;
            RegisterClassA(&wc);
        });
        HWND window = CreateWindowExA(0, kNotifyClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!window) return E_FAIL;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        std::lock_guard<std::mutex> guard(lock);
        if (m_window) DestroyWindow(m_window);
        m_window = window;
        m_callback = callback;
        m_wParam = wParam;
        m_lParam = lParam;
        return S_OK;
    }
    HRESULT SetInterest(uint64_t eventInterest, uint64_t queuedInterest) override {
        std::lock_guard<std::mutex> guard(lock);
        m_interest = eventInterest | queuedInterest;
        return S_OK;
    }
    HRESULT SetAudioOptions(DWORD, const GUID*, const WAVEFORMATEX*) override { return S_OK; }
    HRESULT SetMaxAlternates(ULONG) override { return S_OK; }
    HRESULT CreateGrammar(uint64_t id, ISpRecoGrammar** grammar) override {
        if (!grammar) return E_POINTER;
        auto* g = new Grammar(this, id);
        std::lock_guard<std::mutex> guard(lock);
        m_grammars.push_back(g);
        g->AddRef();
        *grammar = g;
        return S_OK;
    }
    HRESULT GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) override {
        if (!events) return E_POINTER;
        std::lock_guard<std::mutex> guard(lock);
        ULONG n = 0;
        while (n < count && !m_events.empty()) {
            events[n++] = m_events.front();
            m_events.pop_front();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }

    void Changed() {
        {
            std::lock_guard<std::mutex> guard(lock);
            m_dirty = true;
        }
        m_wake.notify_all();
    }
    void Forget(Grammar* g) {
        std::lock_guard<std::mutex> guard(lock);
        m_grammars.erase(std::remove(m_grammars.begin(), m_grammars.end(), g), m_grammars.end());
    }
    void Notify() {
        SPNOTIFYCALLBACK callback;
        WPARAM w;
        LPARAM l;
        {
            std::lock_guard<std::mutex> guard(lock);
            m_notifyPosted = false;
            callback = m_callback;
            w = m_wParam;
            l = m_lParam;
        }
        if (callback) callback(w, l);
    }
private:
    ~Recognizer() override {
        ISpAudio* wake = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            m_quit = true;
            if (m_sourceRunning) wake = m_source;
        }
        m_wake.notify_all();
        if (wake) wake->SetState(SPAS_STOP, 0);
        if (m_thread.joinable()) m_thread.join();
        if (m_window) DestroyWindow(m_window);
        for (auto& e : m_events) {
            if (e.elParamType == SPET_LPARAM_IS_OBJECT && e.lParam) reinterpret_cast<ISpRecoResult*>(e.lParam)->Release();
            else SpClearEvent(&e);
        }
        for (Grammar* g : m_grammars) g->Release();
        if (m_inputEvent) CloseHandle(m_inputEvent);
        GiveBackDecoder(m_decoder);
    }
    void QueueEvent(WORD id, WORD type, LPARAM l) {
        HWND post = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!(m_interest & (1ULL << id))) {
                if (type == SPET_LPARAM_IS_OBJECT && l) reinterpret_cast<ISpRecoResult*>(l)->Release();
                return;
            }
            m_events.push_back(SPEVENT{id, type, 1, 0, 0, l});
            if (m_window && !m_notifyPosted) {
                m_notifyPosted = true;
                post = m_window;
            }
        }
        if (post) PostMessageA(post, kNotifyMessage, 0, 0);
    }
    // The search for the active grammars: "cmd" for commands (every active rule of every grammar),
    // "_default" (the language model) for dictation, empty for nothing to listen for. Runs on the
    // recogniser's thread, the only user of the decoder.
    std::string ChooseSearch() {
        std::vector<ActiveGrammar> commands;
        bool dictation = false;
        uint64_t dictationId = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            m_dirty = false;
            for (Grammar* g : m_grammars) {
                ActiveGrammar a;
                if (g->ActiveRules(&a)) commands.push_back(std::move(a));
                if (g->DictationActive() && !dictation) {
                    dictation = true;
                    dictationId = g->Id();
                }
            }
        }
        m_listening = std::move(commands);
        m_dictationId = dictationId;
        std::vector<const sapi::CommandGrammar*> grammars;
        for (const auto& a : m_listening) grammars.push_back(&a.rules);
        if (SetCommandSearch(m_decoder, grammars)) return "cmd";
        m_listening.clear();
        if (dictation) return "_default";
        return "";
    }
    // The grammar a recognised text came from.
    uint64_t GrammarOf(const std::string& text) const {
        if (m_listening.empty()) return m_dictationId;
        std::vector<std::string> words = sapi::PhraseWords(text);
        for (const auto& a : m_listening)
            if (sapi::GrammarMatches(a.rules, words)) return a.id;
        return m_listening.front().id;
    }
    static bool SourceFormatTaken(const WAVEFORMATEX& f) {
        return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
               f.nSamplesPerSec >= 4000 && f.nSamplesPerSec <= 96000;
    }
    bool OpenInput() {
        WAVEFORMATEX format;
        UINT device;
        ISpAudio* source;
        {
            std::lock_guard<std::mutex> guard(lock);
            format = m_format;
            device = m_device;
            source = m_source;
        }
        m_inputFormat = format;
        m_front = std::make_unique<sapi::RecoFrontEnd>(static_cast<int>(format.nSamplesPerSec));
        if (source) {
            m_carry.clear();
            source->SetState(SPAS_RUN, 0);
            bool wanted;
            {
                std::lock_guard<std::mutex> guard(lock);
                m_sourceRunning = true;
                wanted = m_active && !m_quit;
            }
            // Listening was called off meanwhile: whoever did so may have looked before the source ran.
            if (!wanted) {
                CloseInput();
                return false;
            }
            return true;
        }
        if (!m_inputEvent) m_inputEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (waveInOpen(&m_input, device, &format, reinterpret_cast<DWORD_PTR>(m_inputEvent), 0, CALLBACK_EVENT) !=
            MMSYSERR_NOERROR) {
            m_input = nullptr;
            return false;
        }
        m_inputFormat = format;
        DWORD bytes = format.nAvgBytesPerSec * kInputBlockMs / 1000;
        bytes -= bytes % std::max<WORD>(format.nBlockAlign, 1);
        m_headers.assign(kInputBuffers, WAVEHDR{});
        m_blocks.assign(kInputBuffers, std::vector<char>(bytes));
        for (int i = 0; i < kInputBuffers; ++i) {
            m_headers[i].lpData = m_blocks[i].data();
            m_headers[i].dwBufferLength = bytes;
            waveInPrepareHeader(m_input, &m_headers[i], sizeof(WAVEHDR));
            waveInAddBuffer(m_input, &m_headers[i], sizeof(WAVEHDR));
        }
        waveInStart(m_input);
        m_next = 0;
        return true;
    }
    void CloseInput(SPAUDIOSTATE sourceState = SPAS_STOP) {
        ISpAudio* source = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (m_sourceRunning) source = m_source;
            m_sourceRunning = false;
        }
        if (source) {
            source->SetState(sourceState, 0);
            return;
        }
        if (!m_input) return;
        waveInReset(m_input);
        for (auto& h : m_headers) waveInUnprepareHeader(m_input, &h, sizeof(WAVEHDR));
        waveInClose(m_input);
        m_input = nullptr;
    }
    // The next block the source gives (empty once the source has stopped).
    std::vector<int16_t> NextSourceBlock(ISpAudio* source) {
        const DWORD align = std::max<WORD>(m_inputFormat.nBlockAlign, 1);
        DWORD want = m_inputFormat.nAvgBytesPerSec * kInputBlockMs / 1000;
        want = std::max(want - want % align, align);
        std::vector<BYTE> bytes(m_carry);
        const size_t kept = bytes.size();
        bytes.resize(kept + want);
        ULONG got = 0;
        if (FAILED(source->Read(bytes.data() + kept, want, &got))) got = 0;
        bytes.resize(kept + got);
        if (got == 0) return {};
        const size_t width = m_inputFormat.wBitsPerSample / 8;
        const size_t whole = bytes.size() - bytes.size() % width;
        m_carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
        std::vector<int16_t> samples(whole / width);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (width == 1) samples[i] = static_cast<int16_t>((bytes[i] - 128) << 8);
            else std::memcpy(&samples[i], bytes.data() + 2 * i, 2);
        }
        return samples;
    }
    // The next recorded block (empty when none came within the wait).
    std::vector<int16_t> NextBlock() {
        ISpAudio* source;
        bool running;
        {
            std::lock_guard<std::mutex> guard(lock);
            source = m_source;
            running = m_sourceRunning;
        }
        if (source) return running ? NextSourceBlock(source) : std::vector<int16_t>{};
        std::vector<int16_t> out;
        WAVEHDR& h = m_headers[m_next];
        // The device's pacing thread publishes WHDR_DONE with release semantics once the block is filled.
        auto done = [&h] { return (std::atomic_ref<DWORD>(h.dwFlags).load(std::memory_order_acquire) & WHDR_DONE) != 0; };
        if (!done()) {
            WaitForSingleObject(m_inputEvent, 50);
            if (!done()) return out;
        }
        std::vector<int16_t> samples;
        const DWORD n = h.dwBytesRecorded / (m_inputFormat.wBitsPerSample / 8);
        samples.resize(n);
        for (DWORD i = 0; i < n; ++i) {
            if (m_inputFormat.wBitsPerSample == 8) samples[i] = static_cast<int16_t>((static_cast<BYTE>(h.lpData[i]) - 128) << 8);
            else std::memcpy(&samples[i], h.lpData + 2 * i, 2);
        }
        waveInAddBuffer(m_input, &h, sizeof(WAVEHDR));  // clears WHDR_DONE
        m_next = (m_next + 1) % kInputBuffers;
        return samples;
    }
    void Run() {
        m_decoder = TakeDecoder();
        if (!m_decoder) return;
        g_loaded = true;
        bool listening = false;
        Endpointer ep(m_decoder);
        m_endpointer = &ep;
        std::string search;
        for (;;) {
            bool active, dirty;
            {
                std::unique_lock<std::mutex> guard(lock);
                if (!listening) m_wake.wait(guard, [this] { return m_quit || m_dirty; });
                if (m_quit) break;
                active = m_active;
                dirty = m_dirty;
            }
            if (dirty && !ep.InSpeech()) {
                ep.End();
                search = active ? ChooseSearch() : "";
                bool want = !search.empty();
                if (want && !listening) {
                    listening = OpenInput();
                    if (listening) QueueEvent(SPEI_START_SR_STREAM, SPET_LPARAM_IS_UNDEFINED, 0);
                } else if (!want && listening) {
                    CloseInput();
                    listening = false;
                    QueueEvent(SPEI_END_SR_STREAM, SPET_LPARAM_IS_UNDEFINED, 0);
                }
                if (listening) ps_set_search(m_decoder, search.c_str());
                if (!listening) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (!m_dirty) continue;
                }
            }
            if (!listening) continue;
            std::vector<int16_t> block = NextBlock();
            if (block.empty()) {
                if (!SourceStopped()) continue;
                // The source was stopped (listening called off, possibly on again since): an utterance
                // under way ends with what was heard, listening ends, and what to listen for is looked
                // at again (which starts the source anew when something is still wanted).
                if (ep.InSpeech()) EndUtterance();
                ep.End();
                CloseInput();
                listening = false;
                QueueEvent(SPEI_END_SR_STREAM, SPET_LPARAM_IS_UNDEFINED, 0);
                std::lock_guard<std::mutex> guard(lock);
                m_dirty = true;
                continue;
            }
            m_frames.clear();
            m_front->Push(block.data(), block.size(), &m_frames);
            for (size_t at = 0; at + kFrame <= m_frames.size(); at += kFrame) {
                switch (ep.Frame(&m_frames[at])) {
                case Endpointer::kSoundStart: QueueEvent(SPEI_SOUND_START, SPET_LPARAM_IS_UNDEFINED, 0); break;
                case Endpointer::kSoundEnd: EndUtterance(); break;
                case Endpointer::kNothing: break;
                }
            }
        }
        ep.End();
        m_endpointer = nullptr;
        CloseInput(SPAS_CLOSED);
    }
    // The end of an utterance: sound end, then its recognition or false recognition.
    void EndUtterance() {
        m_endpointer->End();
        QueueEvent(SPEI_SOUND_END, SPET_LPARAM_IS_UNDEFINED, 0);
        std::string text = Hypothesis(m_decoder);
        if (!text.empty()) {
            auto* result = new RecoResult(Utf8ToUtf16(text), GrammarOf(text));
            QueueEvent(SPEI_RECOGNITION, SPET_LPARAM_IS_OBJECT, reinterpret_cast<LPARAM>(result));
        } else {
            QueueEvent(SPEI_FALSE_RECOGNITION, SPET_LPARAM_IS_UNDEFINED, 0);
        }
    }
    // An empty block from a source (not a wave/in device) means the source has stopped.
    bool SourceStopped() {
        std::lock_guard<std::mutex> guard(lock);
        return m_source != nullptr;
    }

    std::atomic<ULONG> m_refs{1};
    std::vector<Grammar*> m_grammars;
    std::deque<SPEVENT> m_events;
    uint64_t m_interest = 0;
    HWND m_window = nullptr;
    bool m_notifyPosted = false;
    SPNOTIFYCALLBACK m_callback = nullptr;
    WPARAM m_wParam = 0;
    LPARAM m_lParam = 0;
    UINT m_device = WAVE_MAPPER;
    WAVEFORMATEX m_format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    bool m_active = false;
    bool m_dirty = false;
    bool m_quit = false;
    std::condition_variable m_wake;
    std::thread m_thread;
    // The recogniser thread's decoder and what it listens for.
    ps_decoder_t* m_decoder = nullptr;
    std::vector<ActiveGrammar> m_listening;
    uint64_t m_dictationId = 0;
    // The recogniser thread's input.
    HWAVEIN m_input = nullptr;
    HANDLE m_inputEvent = nullptr;
    WAVEFORMATEX m_inputFormat{};
    std::vector<WAVEHDR> m_headers;
    std::vector<std::vector<char>> m_blocks;
    int m_next = 0;
    std::unique_ptr<sapi::RecoFrontEnd> m_front;
    std::vector<int16_t> m_frames;
    Endpointer* m_endpointer = nullptr;  // Run's, while it runs
    // A caller's audio source instead of the device (not owned), running while listening runs; the
    // odd byte a read left over.
    ISpAudio* m_source = nullptr;
    bool m_sourceRunning = false;
    std::vector<BYTE> m_carry;
};

LRESULT CALLBACK NotifyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNotifyMessage) {
        auto* reco = reinterpret_cast<Recognizer*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (reco) reco->Notify();
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

ULONG Grammar::Release() {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

HRESULT Grammar::SetDictationState(SPRULESTATE state) {
    if (!m_dictationLoaded) return SPERR_UNINITIALIZED;
    {
        std::lock_guard<std::mutex> guard(m_owner->lock);
        m_dictationActive = state == SPRS_ACTIVE;
    }
    m_owner->Changed();
    return S_OK;
}

HRESULT Grammar::GetRule(const char16_t* name, DWORD, DWORD, BOOL create, SPSTATEHANDLE* state) {
    if (!name || !state) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_owner->lock);
    for (auto& kv : m_rules) {
        if (kv.second.name == name) {
            *state = reinterpret_cast<SPSTATEHANDLE>(kv.first);
            return S_OK;
        }
    }
    if (!create) return SPERR_NOT_FOUND;
    uintptr_t h = m_nextHandle++;
    m_rules[h].name = name;
    *state = reinterpret_cast<SPSTATEHANDLE>(h);
    return S_OK;
}

HRESULT Grammar::ClearRule(SPSTATEHANDLE state) {
    std::lock_guard<std::mutex> guard(m_owner->lock);
    auto it = m_rules.find(reinterpret_cast<uintptr_t>(state));
    if (it == m_rules.end()) return E_INVALIDARG;
    it->second.phrases.clear();
    return S_OK;
}

HRESULT Grammar::AddWordTransition(SPSTATEHANDLE from, SPSTATEHANDLE, const char16_t* phrase, const char16_t*, DWORD,
                                   float, const void*) {
    std::string words = Utf16ToUtf8(phrase ? phrase : u"");
    if (words.size() > kMaxPhrase) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_owner->lock);
    auto it = m_rules.find(reinterpret_cast<uintptr_t>(from));
    if (it == m_rules.end()) return E_INVALIDARG;
    it->second.phrases.push_back(words);
    return S_OK;
}

HRESULT Grammar::Commit(DWORD) {
    m_owner->Changed();
    return S_OK;
}

HRESULT Grammar::SetRuleState(const char16_t* name, void*, SPRULESTATE state) {
    {
        std::lock_guard<std::mutex> guard(m_owner->lock);
        bool found = false;
        for (auto& kv : m_rules) {
            if (!name || kv.second.name == name) {
                kv.second.active = state == SPRS_ACTIVE;
                found = true;
            }
        }
        std::string wanted = name ? Utf16ToUtf8(name) : "";
        for (auto& rule : m_file.rules) {
            if (rule.topLevel && (!name || rule.name == wanted)) {
                rule.active = state == SPRS_ACTIVE;
                found = true;
            }
        }
        if (!name) found = true;
        if (!found) return SPERR_NOT_FOUND;
    }
    m_owner->Changed();
    return S_OK;
}

HRESULT Grammar::LoadCmdFromFile(const char16_t* path, DWORD) {
    std::string file = Utf16ToUtf8(path ? path : u"");
    std::ifstream in(file, std::ios::binary);
    if (!in) return E_INVALIDARG;
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > (1u << 20)) return SPERR_UNSUPPORTED_FORMAT;
    }
    return LoadCmdFromText(text, false);
}

HRESULT Grammar::LoadCmdFromText(const std::string& raw, bool sapi4) {
    // UTF-16 text (with its byte order mark) is read as such; anything else as UTF-8.
    std::string text = raw;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::u16string wide;
        for (size_t i = 2; i + 1 < raw.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8));
        text = Utf16ToUtf8(wide);
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    }
    sapi::CommandGrammar grammar;
    bool ok = sapi4 ? sapi::ParseSapi4Grammar(text, &grammar) : sapi::ParseXmlGrammar(text, &grammar, nullptr);
    if (!ok) return SPERR_UNSUPPORTED_FORMAT;
    {
        std::lock_guard<std::mutex> guard(m_owner->lock);
        m_file = std::move(grammar);  // loaded inactive
    }
    m_owner->Changed();
    return S_OK;
}

bool Grammar::ActiveRules(ActiveGrammar* out) const {
    out->id = m_id;
    out->rules.rules.clear();
    bool any = false;
    for (const auto& kv : m_rules) {
        sapi::GrammarRule rule = sapi::PhraseListRule(Utf16ToUtf8(kv.second.name), kv.second.phrases);
        rule.active = kv.second.active;
        any = any || rule.active;
        out->rules.rules.push_back(std::move(rule));
    }
    for (const auto& rule : m_file.rules) {
        any = any || (rule.topLevel && rule.active);
        out->rules.rules.push_back(rule);
    }
    return any;
}

}  // namespace

HRESULT SpEnumRecognizerTokens(std::vector<ISpObjectToken*>* tokens) {
    if (!ModelInstalled()) return S_OK;
    sapi::RegisterToken(kRecoTokenId, {"PocketSphinx US English",
                                       "{3C1A7F40-8E2B-4D59-A6F1-0B93D27C5E81}",
                                       {{"Name", "PocketSphinx US English"}, {"Language", "409"}, {"Vendor", "CMU Sphinx"}}});
    for (const std::u16string& id : sapi::CategoryTokenIds(SPCAT_RECOGNIZERS))
        if (id == kRecoTokenId) tokens->push_back(new RecoToken());
    return S_OK;
}

HRESULT SpCreateInprocRecognizer(ISpRecognizer** recognizer) {
    if (!recognizer) return E_POINTER;
    *recognizer = nullptr;
    if (!ModelInstalled()) return E_FAIL;
    *recognizer = new Recognizer();
    return S_OK;
}

namespace sapi {

bool RecognizerLoaded() { return g_loaded.load(); }

void DropIdleDecoders() {
    std::vector<ps_decoder_t*> idle;
    {
        std::lock_guard<std::mutex> guard(Pool().lock);
        idle.swap(Pool().idle);
    }
    for (ps_decoder_t* d : idle) ps_free(d);
    g_loaded = false;
}

bool RecogniseRecording(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
                        std::vector<std::string>* results, bool frontEnd) {
    results->clear();
    if (!ModelInstalled()) return false;
    ps_decoder_t* decoder = TakeDecoder();
    if (!decoder) return false;
    CommandGrammar grammar;
    grammar.rules.push_back(PhraseListRule("commands", phrases));
    grammar.rules.back().active = true;
    bool ok = (frontEnd || rate == RecoFrontEnd::kModelRate) && SetCommandSearch(decoder, {&grammar}) &&
              ps_set_search(decoder, "cmd") == 0;
    if (ok) {
        RecoFrontEnd front(rate);
        Endpointer ep(decoder);
        std::vector<int16_t> frames;
        // In blocks as a wave/in device gives them; the result does not depend on their size.
        const size_t block = static_cast<size_t>(rate) * kInputBlockMs / 1000;
        for (size_t at = 0; at < samples.size(); at += block) {
            frames.clear();
            const size_t n = std::min(block, samples.size() - at);
            if (frontEnd) front.Push(samples.data() + at, n, &frames);
            else frames.assign(samples.data() + at, samples.data() + at + n - n % kFrame);
            for (size_t f = 0; f + kFrame <= frames.size(); f += kFrame) {
                if (ep.Frame(&frames[f]) != Endpointer::kSoundEnd) continue;
                ep.End();
                results->push_back(Hypothesis(decoder));
            }
        }
        if (ep.InSpeech()) {
            ep.End();
            results->push_back(Hypothesis(decoder));
        }
        ep.End();
    }
    GiveBackDecoder(decoder);
    return ok;
}

}  // namespace sapi

// pocketsphinx 0.8's grammar parser keeps a few of its tokens for the life of the process (its lexer's
// buffers); a sanitizer build is told so, rather than report them at every exit.
extern "C" __attribute__((used, weak)) const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so\n"; }
