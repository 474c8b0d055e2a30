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

ps_decoder_t* LoadDecoder();
void KeepSeed(ps_decoder_t* decoder);

ps_decoder_t* TakeDecoder() {
    {
        std::lock_guard<std::mutex> guard(Pool().lock);
        if (!Pool().idle.empty()) {
            ps_decoder_t* d = Pool().idle.back();
            Pool().idle.pop_back();
            return d;
        }
    }
    return LoadDecoder();
}

ps_decoder_t* LoadDecoder() {
    std::string hmm = std::string(kModelDir) + "/en-us";
    std::string lm = std::string(kModelDir) + "/en-us.lm.bin";
    std::string dict = std::string(kModelDir) + "/cmudict-en-us.dict";
    // Loading sets the library's log file, which is one for the process: two loads at once would close
    // it under each other.
    static std::mutex loading;
    std::lock_guard<std::mutex> guard(loading);
    // The front end finds the utterances (SpeechSegmenter): the decoder takes every frame it is given.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", "-samprate", "16000", "-remove_silence", "no",
                                   "-allphone_ci", "yes", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);
    if (!decoder) return nullptr;
    // The phone loop that a phrase's fit is measured against (UtteranceDecoder).
    const std::string phones = std::string(kModelDir) + "/en-us-phone.lm.bin";
    if (ps_set_allphone_file(decoder, "allphone", phones.c_str()) != 0) {
        ps_free(decoder);
        return nullptr;
    }
    KeepSeed(decoder);
    return decoder;
}

void GiveBackDecoder(ps_decoder_t* decoder) {
    if (!decoder) return;
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().idle.push_back(decoder);
}

// The decoder's adaptation to the channel (its cepstral mean, its noise estimate) is set back to where
// a newly loaded decoder starts at the start of every utterance, so that an answer depends on the
// utterance's own audio, never on what the decoder heard before (another call's, or a pooled decoder's).
struct ChannelSeed {
    std::mutex lock;
    std::vector<mfcc_t> mean;  // the model's initial cepstral mean
};
ChannelSeed& Seed() {
    static auto* seed = new ChannelSeed();
    return *seed;
}

void KeepSeed(ps_decoder_t* decoder) {
    feat_t* feat = ps_get_feat(decoder);
    if (!feat || !feat->cmn_struct) return;
    std::vector<mfcc_t> mean(static_cast<size_t>(feat->cmn_struct->veclen));
    cmn_live_get(feat->cmn_struct, mean.data());
    std::lock_guard<std::mutex> guard(Seed().lock);
    if (Seed().mean.empty()) Seed().mean = std::move(mean);
}

// Starts an utterance on a decoder as a new decoder would. batch: the cepstral mean of the utterance
// itself (a whole utterance given at once), else the model's initial mean, fixed through it.
void StartUtterance(ps_decoder_t* decoder, bool batch) {
    ps_start_stream(decoder);
    feat_t* feat = ps_get_feat(decoder);
    if (feat && feat->cmn_struct) {
        std::vector<mfcc_t> mean;
        {
            std::lock_guard<std::mutex> guard(Seed().lock);
            mean = Seed().mean;
        }
        if (static_cast<int32>(mean.size()) == feat->cmn_struct->veclen) cmn_live_set(feat->cmn_struct, mean.data());
        feat->cmn = batch ? CMN_BATCH : CMN_LIVE;
    }
    ps_start_utt(decoder);
}

std::string Hypothesis(ps_decoder_t* decoder, int32* score = nullptr) {
    int32 s = 0;
    const char* hyp = ps_get_hyp(decoder, &s);
    if (score) *score = s;
    return hyp ? sapi::RecognizedText(hyp) : "";
}

// One listening stream's recognition: the front end's segmenter finds the utterances, and each is
// decoded from its own start with the decoder set back (StartUtterance). Events come out in order:
// sound start, hypotheses while the words come (the partial text each time it changes), sound end,
// then the recognition or the false recognition; interference as the segmenter finds it.
//
// The live decoding gives the hypotheses; at the end the utterance's span of words is decoded once more
// whole, with its own cepstral mean, for the result. A command result is a recognition only when it is
// a good enough account of the sound: its words cover at least kLeastCoverage of the utterance's loud
// frames (a tone, a tune or a burst of noise is mostly taken by the decoder's noise and silence fillers,
// with a short word somewhere in it), and over the words' own frames the grammar's path scores no more
// than kLeastFit per frame under the phone loop's ("allphone"), the best sequence of any of the model's
// phones. Otherwise it is a false recognition. Dictation results are taken as they come. Whatever the
// search, a sound that is tonal (TonalMeter, on the frames as the call carries them, before they are
// shaped) is a false recognition: tones, key tones, chords and tunes that some phrase fits well enough.
class UtteranceDecoder {
public:
    UtteranceDecoder(ps_decoder_t* decoder, int inputRate, bool shape = true)
        : m_decoder(decoder),
          m_resampler(std::clamp(inputRate, 4000, 96000), sapi::RecoFrontEnd::kModelRate),
          m_shaper(shape && inputRate == 8000) {}
    // The decoder's search to listen with ("cmd", or "_default" for dictation).
    void SetSearch(const std::string& name) {
        m_search = name;
        if (!name.empty()) ps_set_search(m_decoder, name.c_str());
    }
    bool InUtterance() const { return m_segmenter.InUtterance(); }
    void Push(const int16_t* samples, size_t count, std::vector<sapi::RecoEvent>* out) {
        m_resampled.clear();
        m_resampler.Push(samples, count, &m_resampled);
        m_segments.clear();
        m_segmenter.Push(m_resampled.data(), m_resampled.size(), &m_segments);
        Handle(out);
    }
    // Ends the utterance under way with what was heard.
    void Finish(std::vector<sapi::RecoEvent>* out) {
        m_segments.clear();
        m_segmenter.Finish(&m_segments);
        Handle(out);
    }

private:
    static constexpr int kLeastLoudFrames = 10;  // 100 ms at the start level: shorter is a click, not a word
    static constexpr int kHypothesisFrames = 5;  // a partial result is looked at every 50 ms
    // What is decoded whole: from 30 ms before the utterance's first loud sample to 30 ms after its last
    // loud frame (the cepstral mean of the word itself, not of the silence around it).
    static constexpr int kSpanMargin = 3;
    // A recognition's fit (see the class's comment): the grammar's path score less the phone loop's over
    // the words' frames, per frame (log base 1.0001 units); and the frames its words cover, of the
    // utterance's loud frames.
    static constexpr double kLeastFit = -10;
    static constexpr double kLeastCoverage = 0.8;

    void Handle(std::vector<sapi::RecoEvent>* out) {
        for (const auto& seg : m_segments) {
            switch (seg.kind) {
            case sapi::SpeechSegmenter::Segment::kStart:
                m_shaper.Restart();
                m_tonal.Restart();
                m_utterance.clear();
                m_frames = 0;
                m_lastHypothesis.clear();
                StartUtterance(m_decoder, false);
                out->push_back({SPEI_SOUND_START, "", 0});
                break;
            case sapi::SpeechSegmenter::Segment::kFrame: Frame(m_segmenter.FrameAt(seg.frame), out); break;
            case sapi::SpeechSegmenter::Segment::kInterference:
                out->push_back({SPEI_INTERFERENCE, "", static_cast<int>(seg.interference)});
                break;
            case sapi::SpeechSegmenter::Segment::kEnd: End(seg.loudFrames, seg.quietFrames, out); break;
            }
        }
    }
    void Frame(const float* samples, std::vector<sapi::RecoEvent>* out) {
        float frame[kFrame];
        // What came before the sound's first sample is given as silence (the shaper's own floor): a line's
        // noise there, or none at the very start of a stream, must not weigh in the word's cepstral mean.
        if (m_frames < static_cast<size_t>(sapi::SpeechSegmenter::kPrerollFrames))
            std::fill(frame, frame + kFrame, 0.0f);
        else
            std::copy(samples, samples + kFrame, frame);
        m_tonal.Frame(frame);
        const size_t at = m_utterance.size();
        m_utterance.resize(at + kFrame);
        m_shaper.Frame(frame, m_utterance.data() + at);
        ps_process_raw(m_decoder, m_utterance.data() + at, kFrame, FALSE, FALSE);
        if (++m_frames % kHypothesisFrames != 0 || m_search != "cmd") return;
        std::string partial = Hypothesis(m_decoder);
        if (!partial.empty() && partial != m_lastHypothesis) {
            m_lastHypothesis = partial;
            out->push_back({SPEI_HYPOTHESIS, partial, 0});
        }
    }
    // The whole utterance once more through the search (batch: with its own cepstral mean); its text.
    std::string Decode(const char* search, bool batch, int32* score) {
        if (search) ps_set_search(m_decoder, search);
        StartUtterance(m_decoder, batch);
        ps_process_raw(m_decoder, m_utterance.data() + m_spanFrom, m_spanTo - m_spanFrom, FALSE, TRUE);
        ps_end_utt(m_decoder);
        std::string text = Hypothesis(m_decoder, score);
        if (search) ps_set_search(m_decoder, m_search.c_str());
        return text;
    }
    // The words (or phones) of the last decoding, with their frames and acoustic scores.
    struct Span {
        int from, to;
        int32 ascr;
    };
    std::vector<Span> Spans(bool wordsOnly) {
        std::vector<Span> out;
        for (ps_seg_t* seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
            const char* word = ps_seg_word(seg);
            if (wordsOnly && (!word || word[0] == '<' || word[0] == '[' || word[0] == '(' || word[0] == '+')) continue;
            Span span{};
            ps_seg_frames(seg, &span.from, &span.to);
            int32 lscr = 0, lback = 0;
            ps_seg_prob(seg, &span.ascr, &lscr, &lback);
            if (span.to >= span.from) out.push_back(span);
        }
        return out;
    }
    void End(int loudFrames, int quietFrames, std::vector<sapi::RecoEvent>* out) {
        const int frames = static_cast<int>(m_utterance.size() / kFrame);
        const int from = std::max(0, sapi::SpeechSegmenter::kPrerollFrames - kSpanMargin);
        const int to = std::clamp(frames - quietFrames + kSpanMargin, from + 1, frames);
        m_spanFrom = static_cast<size_t>(from) * kFrame;
        m_spanTo = static_cast<size_t>(to) * kFrame;
        ps_end_utt(m_decoder);
        int32 score = 0;
        std::string text = Hypothesis(m_decoder, &score);
        out->push_back({SPEI_SOUND_END, "", 0});
        if (loudFrames < kLeastLoudFrames) text.clear();
        if (!text.empty()) text = Decode(nullptr, true, &score);
        if (!text.empty() && m_search == "cmd") {
            std::vector<Span> words = Spans(true);
            int covered = 0;
            for (const Span& w : words) covered += w.to - w.from + 1;
            const double coverage = static_cast<double>(covered) / std::max(loudFrames, 1);
            double worst = -1e9;
            if (!words.empty()) {
                // The words' own frames once more, through the grammar and through the phone loop.
                const size_t base = m_spanFrom;
                m_spanFrom = base + static_cast<size_t>(std::max(words.front().from - 2, 0)) * kFrame;
                m_spanTo = std::min(m_spanTo, base + static_cast<size_t>(words.back().to + 3) * kFrame);
                int32 grammar = 0, phones = 0;
                Decode(nullptr, true, &grammar);
                Decode("allphone", true, &phones);
                worst = static_cast<double>(grammar - phones) / static_cast<double>((m_spanTo - m_spanFrom) / kFrame);
            }
            // A wildcard takes any speech by design: its phrase is judged by what it covers, not by its fit.
            const bool wildcard = text.find(sapi::kWildcardText) != std::string::npos;
            if ((!wildcard && worst < kLeastFit) || coverage < kLeastCoverage) text.clear();
        }
        // A tone, key tones, a chord or a tune is no speech, however well a phrase fits it.
        if (m_tonal.Tonal()) text.clear();
        if (!text.empty()) out->push_back({SPEI_RECOGNITION, text, 0});
        else out->push_back({SPEI_FALSE_RECOGNITION, "", 0});
    }

    ps_decoder_t* m_decoder;
    sapi::Resampler m_resampler;
    sapi::SpeechSegmenter m_segmenter;
    sapi::FrameShaper m_shaper;
    sapi::TonalMeter m_tonal;
    std::vector<float> m_resampled;
    std::vector<sapi::SpeechSegmenter::Segment> m_segments;
    std::vector<int16_t> m_utterance;  // the shaped samples of the utterance under way
    size_t m_frames = 0;
    std::string m_search, m_lastHypothesis;
    size_t m_spanFrom = 0, m_spanTo = 0;  // the samples of m_utterance that Decode takes
};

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
        m_listener = std::make_unique<UtteranceDecoder>(m_decoder, static_cast<int>(format.nSamplesPerSec));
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
            if (dirty && !(listening && m_listener && m_listener->InUtterance())) {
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
                if (listening) m_listener->SetSearch(search);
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
                m_heard.clear();
                m_listener->Finish(&m_heard);
                QueueAll();
                CloseInput();
                listening = false;
                QueueEvent(SPEI_END_SR_STREAM, SPET_LPARAM_IS_UNDEFINED, 0);
                std::lock_guard<std::mutex> guard(lock);
                m_dirty = true;
                continue;
            }
            m_heard.clear();
            m_listener->Push(block.data(), block.size(), &m_heard);
            QueueAll();
        }
        if (m_listener) {
            m_heard.clear();
            m_listener->Finish(&m_heard);
            m_listener.reset();
        }
        CloseInput(SPAS_CLOSED);
    }
    // The listener's events to the context's queue.
    void QueueAll() {
        for (const sapi::RecoEvent& e : m_heard) {
            switch (e.id) {
            case SPEI_RECOGNITION:
            case SPEI_HYPOTHESIS: {
                auto* result = new RecoResult(Utf8ToUtf16(e.text), GrammarOf(e.text));
                QueueEvent(e.id, SPET_LPARAM_IS_OBJECT, reinterpret_cast<LPARAM>(result));
                break;
            }
            case SPEI_INTERFERENCE: QueueEvent(e.id, SPET_LPARAM_IS_UNDEFINED, e.value); break;
            default: QueueEvent(e.id, SPET_LPARAM_IS_UNDEFINED, 0); break;
            }
        }
        m_heard.clear();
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
    std::unique_ptr<UtteranceDecoder> m_listener;  // the input's, while listening
    std::vector<sapi::RecoEvent> m_heard;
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

namespace {
bool Recognise(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
               std::vector<RecoEvent>* events, bool frontEnd, bool freshDecoder) {
    events->clear();
    if (!ModelInstalled()) return false;
    ps_decoder_t* decoder = freshDecoder ? LoadDecoder() : TakeDecoder();
    if (!decoder) return false;
    CommandGrammar grammar;
    grammar.rules.push_back(PhraseListRule("commands", phrases));
    grammar.rules.back().active = true;
    bool ok = (frontEnd || rate == RecoFrontEnd::kModelRate) && SetCommandSearch(decoder, {&grammar});
    if (ok) {
        UtteranceDecoder listener(decoder, rate, frontEnd);
        listener.SetSearch("cmd");
        // In blocks as a wave/in device gives them; the result does not depend on their size.
        const size_t block = static_cast<size_t>(rate) * kInputBlockMs / 1000;
        for (size_t at = 0; at < samples.size(); at += block)
            listener.Push(samples.data() + at, std::min(block, samples.size() - at), events);
        listener.Finish(events);
    }
    if (freshDecoder) ps_free(decoder);
    else GiveBackDecoder(decoder);
    return ok;
}
}  // namespace

bool RecogniseRecordingEvents(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
                              std::vector<RecoEvent>* events, bool freshDecoder) {
    return Recognise(samples, rate, phrases, events, true, freshDecoder);
}

bool RecogniseRecording(const std::vector<int16_t>& samples, int rate, const std::vector<std::string>& phrases,
                        std::vector<std::string>* results, bool frontEnd) {
    results->clear();
    std::vector<RecoEvent> events;
    if (!Recognise(samples, rate, phrases, &events, frontEnd, false)) return false;
    for (const RecoEvent& e : events) {
        if (e.id == SPEI_RECOGNITION) results->push_back(e.text);
        else if (e.id == SPEI_FALSE_RECOGNITION) results->push_back("");
    }
    return true;
}

}  // namespace sapi

// pocketsphinx 0.8's grammar parser keeps a few of its tokens for the life of the process (its lexer's
// buffers); a sanitizer build is told so, rather than report them at every exit.
extern "C" __attribute__((used, weak)) const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so\n"; }
