// Recognition accuracy on telephone audio: each English voice speaks each word of two vocabularies (ten
// menu commands, the ten digits) at three rates; the recogniser hears it as it hears a call (8 kHz,
// 16-bit, through its front end and end-pointing, listening for that vocabulary), and beside it the same
// decoder hears the same words synthesised at 16 kHz. Prints, per vocabulary and rate, the percentage of
// words heard right on the call and at 16 kHz over all voices, then per voice; one try a word (--size N:
// N tries a word, each after a different lead-in of silence); then `<vocabulary>_call_rates`, the call's
// figure over the three rates.
//
// Then what must not change an answer or be heard at all (RunStability): the answers that change with a
// lead-in of 0 to 100 ms of silence or of a -50 dBFS noise floor (the same noise under the word at every
// lead-in), the answers the same word gives under other noise of that level, the answers that change when
// the decoder has heard another word first, and the recognitions in 60 s of digital silence and in 10
// minutes of non-speech of the bench's own making (seeded: the same signal at every run).
//
// Live (--live, and at --small for its three words): the same words through a real call between line 1
// and line 2 of the built-in service, at TTS_Speed 0: line 1's call speaks each word with the voice
// (`Speak`, the control's defaults), line 2's call listens for the vocabulary (`VoiceCmdList`,
// `VoiceCmdStart`) and the word counts as heard when its first result is that word. Prints
// `commands_live_rate0`, `digits_live_rate0` and the same per voice, in real time (a word and the
// end-pointing after it take about two seconds).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "examples/bench/BenchControl.h"
#include "examples/bench/BenchHost.h"
#include "platform/speech/sapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"
#include "speech/CaptureStream.h"

namespace {

constexpr const char* kScenario = "speech";

const std::vector<std::string> kCommands = {"yes",    "no",     "operator", "sales", "support",
                                            "billing", "repeat", "cancel",   "help",  "main menu"};
const std::vector<std::string> kDigits = {"zero", "one", "two",   "three", "four",
                                          "five", "six", "seven", "eight", "nine"};

// The word as the voice speaks it at the rate, at the sample rate; empty when it could not speak.
std::vector<int16_t> Synthesise(ISpObjectToken* voiceToken, const std::string& text, LONG rate, DWORD sampleRate) {
    speechcapture::CaptureStream out(sampleRate);
    ISpVoice* voice = nullptr;
    if (SpCreateVoice(&voice) != S_OK || !voice) return {};
    voice->SetVoice(voiceToken);
    voice->SetOutput(&out, FALSE);
    const uint64_t mask = SPFEI(SPEI_END_INPUT_STREAM);
    voice->SetInterest(mask, mask);
    voice->SetRate(rate);
    const std::u16string wide = Utf8ToUtf16(text);
    const bool done = speechcapture::SpeakToTheEnd(voice, wide.c_str(), SPF_ASYNC, [](const SPEVENT&) {});
    voice->Release();
    return done ? out.Samples() : std::vector<int16_t>{};
}

// True when the recogniser, listening for the vocabulary, hears the word in the recording (between
// silences as a caller's prompt and answer would be).
bool Heard(const std::vector<int16_t>& speech, int sampleRate, int leadMs, const std::string& word,
           const std::vector<std::string>& vocabulary, bool frontEnd) {
    std::vector<int16_t> recording(static_cast<size_t>(sampleRate) * leadMs / 1000, 0);
    recording.insert(recording.end(), speech.begin(), speech.end());
    recording.resize(recording.size() + static_cast<size_t>(sampleRate), 0);  // a second of silence after
    std::vector<std::string> results;
    if (!sapi::RecogniseRecording(recording, sampleRate, vocabulary, &results, frontEnd)) return false;
    for (const auto& r : results)
        if (!r.empty()) return r == word;
    return false;
}

// The first thing the recogniser recognises in the recording ("" for nothing).
std::string Answer(const std::vector<int16_t>& recording, const std::vector<std::string>& vocabulary) {
    std::vector<std::string> results;
    if (!sapi::RecogniseRecording(recording, 8000, vocabulary, &results)) return "(failed)";
    for (const auto& r : results)
        if (!r.empty()) return r;
    return "";
}

// Uniform in [0, 1) from a seeded xorshift32 state: the bench's signals are the same at every run.
double Random(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x / 4294967296.0;
}

// Noise of the level (dB of full scale, RMS) added over the whole recording.
void AddNoise(std::vector<int16_t>* samples, double levelDb, uint32_t seed) {
    const double rms = 32768.0 * std::pow(10.0, levelDb / 20.0), step = rms * std::sqrt(12.0 / 2.0);
    for (auto& s : *samples) {
        const double v = s + (Random(&seed) + Random(&seed) - 1.0) * step;
        s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
}

// A noise floor over a word after its lead-in, of which the part under the word (from the lead-in's end)
// is the same sample for sample whatever the lead-in: the noise before it is what the longer lead-ins add.
void AddNoiseUnderWord(std::vector<int16_t>* recording, int leadMs, int longestLeadMs, double levelDb, uint32_t seed) {
    const size_t before = static_cast<size_t>(8 * (longestLeadMs - leadMs));
    std::vector<int16_t> floor(before + recording->size(), 0);
    AddNoise(&floor, levelDb, seed);
    for (size_t i = 0; i < recording->size(); ++i) {
        const int v = (*recording)[i] + floor[before + i];
        (*recording)[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

// A word after a lead-in of silence, and a second of silence after it.
std::vector<int16_t> AfterLeadIn(const std::vector<int16_t>& speech, int leadMs) {
    std::vector<int16_t> recording(static_cast<size_t>(8 * leadMs), 0);
    recording.insert(recording.end(), speech.begin(), speech.end());
    recording.resize(recording.size() + 8000, 0);
    return recording;
}

// ---- Non-speech of the bench's own making, 8 kHz: what a recogniser on a call hears besides a caller.

constexpr double kTwoPi = 6.283185307179586;

void AddTone(std::vector<int16_t>* out, const std::vector<double>& hz, double seconds, double levelDb, int harmonics = 1) {
    const size_t n = static_cast<size_t>(seconds * 8000);
    const double amplitude = 32768.0 * std::pow(10.0, levelDb / 20.0) / (hz.size() * harmonics);
    const size_t ramp = 80;  // 10 ms on and off
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        for (double f : hz)
            for (int h = 1; h <= harmonics; ++h)
                if (f * h < 3800) v += std::sin(kTwoPi * f * h * i / 8000.0) / h;
        const double edge = std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(n - i) / ramp});
        out->push_back(static_cast<int16_t>(std::lround(std::clamp(v * amplitude * edge, -32768.0, 32767.0))));
    }
}

void AddSilence(std::vector<int16_t>* out, double seconds) { out->resize(out->size() + static_cast<size_t>(seconds * 8000), 0); }

double Note(uint32_t* seed) {
    static const int kScale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16};
    return 220.0 * std::pow(2.0, kScale[static_cast<int>(Random(seed) * 10)] / 12.0);
}

// Six kinds of 100 s each, one after another: a melody, chords, cadenced tones, pairs of tones like key
// tones, speech played backwards, bursts of noise.
const char* const kNonSpeechKinds[] = {"melody", "chords", "cadence", "tonepairs", "reversed", "noisebursts"};
std::vector<int16_t> NonSpeech(const std::vector<std::vector<int16_t>>& words) {
    uint32_t seed = 20261225;
    std::vector<int16_t> out;
    const size_t kind = 100 * 8000;
    auto until = [&](size_t end, auto&& piece) {
        while (out.size() < end) piece();
        out.resize(end);
    };
    size_t end = kind;
    until(end, [&] {  // melody
        AddTone(&out, {Note(&seed)}, 0.15 + 0.3 * Random(&seed), -18 - 6 * Random(&seed), 3);
        if (Random(&seed) < 0.3) AddSilence(&out, 0.05 + 0.4 * Random(&seed));
    });
    until(end += kind, [&] {  // chords
        std::vector<double> chord;
        for (int i = 0; i < 3 + static_cast<int>(Random(&seed) * 2); ++i) chord.push_back(Note(&seed) * (i ? 1.0 : 0.5));
        AddTone(&out, chord, 0.5 + Random(&seed), -16 - 6 * Random(&seed), 2);
        AddSilence(&out, 0.1 + 0.8 * Random(&seed));
    });
    until(end += kind, [&] {  // cadenced tones: ringback, busy, a single tone in bursts
        const double r = Random(&seed);
        if (r < 0.33) {
            AddTone(&out, {440, 480}, 2.0, -20);
            AddSilence(&out, 4.0);
        } else if (r < 0.66) {
            AddTone(&out, {480, 620}, 0.5, -20);
            AddSilence(&out, 0.5);
        } else {
            AddTone(&out, {400 + 600 * Random(&seed)}, 0.2 + 0.3 * Random(&seed), -18);
            AddSilence(&out, 0.2 + 0.3 * Random(&seed));
        }
    });
    until(end += kind, [&] {  // pairs of tones
        static const double kLow[] = {697, 770, 852, 941, 650, 720}, kHigh[] = {1209, 1336, 1477, 1633, 1100, 1400};
        AddTone(&out, {kLow[static_cast<int>(Random(&seed) * 6)], kHigh[static_cast<int>(Random(&seed) * 6)]},
                0.05 + 0.15 * Random(&seed), -14 - 8 * Random(&seed));
        AddSilence(&out, 0.05 + (Random(&seed) < 0.2 ? 1.5 : 0.1) * Random(&seed));
    });
    until(end += kind, [&] {  // speech backwards
        const auto& w = words[static_cast<size_t>(Random(&seed) * words.size())];
        out.insert(out.end(), w.rbegin(), w.rend());
        AddSilence(&out, 0.2 + 0.8 * Random(&seed));
    });
    until(end += kind, [&] {  // bursts of noise, low-passed at random
        const size_t n = static_cast<size_t>((0.1 + 0.7 * Random(&seed)) * 8000);
        const double amplitude = 32768.0 * std::pow(10.0, (-14 - 16 * Random(&seed)) / 20.0) * 1.7;
        const double smooth = 0.9 * Random(&seed);
        double y = 0;
        for (size_t i = 0; i < n; ++i) {
            y = smooth * y + (1 - smooth) * (2 * Random(&seed) - 1);
            out.push_back(static_cast<int16_t>(std::lround(std::clamp(y * amplitude, -32768.0, 32767.0))));
        }
        AddSilence(&out, 0.1 + 1.5 * Random(&seed));
    });
    return out;
}

// Recognitions (38) in the recording while listening for the vocabulary.
int Recognitions(const std::vector<int16_t>& recording, const std::vector<std::string>& vocabulary) {
    std::vector<std::string> results;
    if (!sapi::RecogniseRecording(recording, 8000, vocabulary, &results)) return -1;
    return static_cast<int>(std::count_if(results.begin(), results.end(), [](const std::string& r) { return !r.empty(); }));
}

// ---- Live: through a call

struct LiveState {
    std::mutex lock;
    std::vector<std::string> heard;  // recognitions of the listening call ("" for nothing recognised)
    void* listener = nullptr;        // the listening call
};
LiveState g_live;

void LiveListen(int32_t number, void* object, uint64_t a, int64_t b) {
    if (number != EVT_OnSpeechRecognition) return;
    std::lock_guard<std::mutex> guard(g_live.lock);
    if (object != g_live.listener) return;
    if (a == 38) g_live.heard.push_back(b ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(b)) : "");
    else if (a == 43) g_live.heard.push_back("");
}

size_t LiveHeardCount() {
    std::lock_guard<std::mutex> guard(g_live.lock);
    return g_live.heard.size();
}

// The two calls of a connected call between line 1 and line 2, the second listening.
struct LiveCall {
    CVesmor* control = nullptr;
    CLine* lines[2] = {nullptr, nullptr};
    CCall* speaker = nullptr;
    CCall* listener = nullptr;
};

int StartLiveCall(LiveCall* live, const std::string& logPath) {
    using namespace bench;
    if (!vtapi::Reset()) return Fail(kScenario, "the service is in use");
    live->control = StartControl(false, logPath, &LiveListen);
    if (!live->control) return Fail(kScenario, "the control did not start");
    for (unsigned i = 0; i < 2; ++i) {
        live->lines[i] = LineAt(live->control, i);
        VARIANT_BOOL_T opened = 0;
        if (!live->lines[i] || FAILED(live->lines[i]->Open(&opened)) || !opened) return Fail(kScenario, "a line did not open");
    }
    if (FAILED(live->lines[0]->MakeCall(AddressOf(live->lines[1]).c_str(), &live->speaker)) || !live->speaker)
        return Fail(kScenario, "the call was not made");
    if (!PumpUntil([&] { return (live->listener = live->lines[1]->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; },
                   5000))
        return Fail(kScenario, "the call was not offered");
    VARIANT_BOOL_T answered = 0;
    live->listener->Answer(&answered);
    if (!PumpUntil([&] {
            return live->listener->GetCallState() == LINECALLSTATE_CONNECTED &&
                   live->speaker->GetCallState() == LINECALLSTATE_CONNECTED;
        }, 5000))
        return Fail(kScenario, "the call was not answered");
    if (live->listener->InitSR() != 0) return Fail(kScenario, "the recogniser did not start");
    {
        std::lock_guard<std::mutex> guard(g_live.lock);
        g_live.listener = live->listener;
        g_live.heard.clear();
    }
    return 0;
}

void StopLiveCall(LiveCall* live) {
    {
        std::lock_guard<std::mutex> guard(g_live.lock);
        g_live.listener = nullptr;
    }
    if (live->listener) {
        VARIANT_BOOL_T done = 0;
        live->listener->ListenStop(&done);
    }
    for (CCall* call : {live->speaker, live->listener})
        if (call) CLine::ReleaseCall(call);
    for (CLine* line : live->lines) {
        VARIANT_BOOL_T closed = 0;
        if (line) line->Close(&closed);
    }
    bench::StopControl(live->control);
    vtapi::Reset();
}

// Listens for the vocabulary on the call.
bool LiveListenFor(LiveCall* live, const std::vector<std::string>& vocabulary) {
    std::string list;
    for (const std::string& phrase : vocabulary) list += (list.empty() ? "" : "|") + phrase;
    if (FAILED(live->listener->set_VoiceCmdList(Utf8ToUtf16(list).c_str()))) return false;
    VARIANT_BOOL_T done = 0;
    return SUCCEEDED(live->listener->VoiceCmdStart(3, &done)) && done &&
           bench::PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000);
}

// Speaks the word on the call; true when the listener's first result is the word.
bool LiveHeard(LiveCall* live, const std::string& word) {
    const size_t before = LiveHeardCount();
    LONG result = 0;
    if (FAILED(live->speaker->Speak(Utf8ToUtf16(word).c_str(), &result)) || result == 0) return false;
    const bool heard = bench::PumpUntil([&] { return LiveHeardCount() > before; }, 10000);
    // The speaker finishes, and the listener's result of anything after the word comes, before the next.
    bench::PumpUntil([&] { return !live->speaker->IsSpeakingNow(); }, 5000);
    bench::PumpUntil([] { return false; }, 300);
    std::lock_guard<std::mutex> guard(g_live.lock);
    return heard && g_live.heard[before] == word;
}

struct Tally {
    int call = 0, wide = 0, total = 0;
    double CallPercent() const { return total ? 100.0 * call / total : 0.0; }
    double WidePercent() const { return total ? 100.0 * wide / total : 0.0; }
};

std::string VoiceName(ISpObjectToken* token) {
    char16_t* id = nullptr;
    std::string name;
    if (token->GetId(&id) == S_OK && id) {
        name = Utf16ToUtf8(id);
        CoTaskMemFree(id);
    }
    size_t cut = name.rfind("eSpeak-gmw-");
    return cut == std::string::npos ? name : name.substr(cut + 11);
}

// The live figures at TTS_Speed 0; the number of words that could not be tried.
int RunLive(const std::vector<ISpObjectToken*>& voices,
            const std::vector<std::pair<const char*, std::vector<std::string>>>& vocabularies) {
    bench::ScratchFolder folder;
    if (!folder.Made()) return bench::Fail(kScenario, "no scratch folder");
    LiveCall live;
    int failures = 0;
    if (StartLiveCall(&live, folder.File("speech.log")) == 0) {
        live.control->set_TTS_Speed(0);
        for (const auto& [vocabularyName, vocabulary] : vocabularies) {
            if (!LiveListenFor(&live, vocabulary)) {
                failures += bench::Fail(kScenario, "the call does not listen");
                break;
            }
            Tally all;
            std::vector<std::pair<std::string, Tally>> perVoice;
            for (ISpObjectToken* voice : voices) {
                char16_t* id = nullptr;
                if (voice->GetId(&id) != S_OK || !id) continue;
                live.control->set_TTS_Engine(Utf16ToUtf8(id).c_str());
                CoTaskMemFree(id);
                Tally t;
                for (const std::string& word : vocabulary) {
                    t.call += LiveHeard(&live, word);
                    ++t.total;
                }
                all.call += t.call;
                all.total += t.total;
                perVoice.emplace_back(VoiceName(voice), t);
            }
            bench::Figure(kScenario, (std::string(vocabularyName) + "_live_rate0").c_str(), all.CallPercent(), "%");
            for (const auto& [name, t] : perVoice)
                bench::Figure(kScenario, (std::string(vocabularyName) + "_live_rate0_" + name).c_str(), t.CallPercent(), "%");
        }
    } else {
        ++failures;
    }
    StopLiveCall(&live);
    return failures;
}

// What must not change an answer, and what must not be heard at all, at TTS_Speed 0:
// - the lead-in: each word after 0 to 100 ms of digital silence, and the same over a noise floor of
//   -50 dBFS; the figure counts the answers that differ from the word's answer after no lead-in;
// - what the decoder heard before: each word through a decoder that has just heard another word, against
//   the same word through a newly loaded decoder;
// - digital silence (60 s) and 10 minutes of non-speech: the recognitions in them.
int RunStability(const std::vector<ISpObjectToken*>& voices,
                 const std::vector<std::pair<const char*, std::vector<std::string>>>& vocabularies, bool small) {
    const std::vector<int> leads = small ? std::vector<int>{0, 50} : std::vector<int>{0, 20, 40, 60, 80, 100};
    std::vector<std::vector<int16_t>> allWords;
    int failures = 0;
    for (const auto& [vocabularyName, vocabulary] : vocabularies) {
        int silenceChanged = 0, noiseChanged = 0, tried = 0, priorChanged = 0, priorTried = 0;
        int seedChanged = 0, seedTried = 0;
        for (ISpObjectToken* voice : voices) {
            for (const std::string& word : vocabulary) {
                std::vector<int16_t> speech = Synthesise(voice, word, 0, 8000);
                if (speech.empty()) {
                    ++failures;
                    continue;
                }
                allWords.push_back(speech);
                std::string silenceFirst, noiseFirst;
                for (int lead : leads) {
                    std::vector<int16_t> recording = AfterLeadIn(speech, lead);
                    const std::string quiet = Answer(recording, vocabulary);
                    AddNoiseUnderWord(&recording, lead, leads.back(), -50, 7);
                    const std::string noisy = Answer(recording, vocabulary);
                    if (lead == leads.front()) {
                        silenceFirst = quiet;
                        noiseFirst = noisy;
                        continue;
                    }
                    silenceChanged += quiet != silenceFirst;
                    noiseChanged += noisy != noiseFirst;
                    ++tried;
                }
                // The same word with no lead-in under other noise of the same level: how much of what
                // the lead-in figure counts the noise alone would change.
                if (!small) {
                    for (uint32_t seed : {11u, 13u, 17u, 19u, 23u}) {
                        std::vector<int16_t> recording = AfterLeadIn(speech, leads.front());
                        AddNoiseUnderWord(&recording, leads.front(), leads.back(), -50, seed);
                        seedChanged += Answer(recording, vocabulary) != noiseFirst;
                        ++seedTried;
                    }
                }
                // The pool's decoder has just heard the word before this one (or another vocabulary's).
                const std::vector<int16_t> recording = AfterLeadIn(speech, 300);
                const std::string pooled = Answer(recording, vocabulary);
                std::vector<sapi::RecoEvent> events;
                std::string fresh;
                if (sapi::RecogniseRecordingEvents(recording, 8000, vocabulary, &events, true)) {
                    for (const auto& e : events)
                        if (e.id == SPEI_RECOGNITION && fresh.empty()) fresh = e.text;
                }
                priorChanged += pooled != fresh;
                ++priorTried;
            }
        }
        const std::string name = vocabularyName;
        bench::Figure(kScenario, (name + "_leadin_silence_changed").c_str(), silenceChanged, "answers");
        bench::Figure(kScenario, (name + "_leadin_noise50_changed").c_str(), noiseChanged, "answers");
        bench::Figure(kScenario, (name + "_leadin_tried").c_str(), tried, "answers");
        if (!small) {
            bench::Figure(kScenario, (name + "_noise50_other_seed_changed").c_str(), seedChanged, "answers");
            bench::Figure(kScenario, (name + "_noise50_other_seed_tried").c_str(), seedTried, "answers");
        }
        bench::Figure(kScenario, (name + "_prior_audio_changed").c_str(), priorChanged, "answers");
        bench::Figure(kScenario, (name + "_prior_audio_tried").c_str(), priorTried, "answers");
    }
    const std::vector<int16_t> silence(static_cast<size_t>(small ? 5 : 60) * 8000, 0);
    const std::vector<int16_t> nonSpeech = NonSpeech(allWords);
    for (const auto& [vocabularyName, vocabulary] : vocabularies) {
        const std::string name = vocabularyName;
        bench::Figure(kScenario, (name + "_silence_recognitions").c_str(), Recognitions(silence, vocabulary), "recognitions");
        if (small) continue;
        // Each kind on its own (a recogniser that starts listening there), and the sum.
        int all = 0;
        const size_t kind = nonSpeech.size() / std::size(kNonSpeechKinds);
        for (size_t k = 0; k < std::size(kNonSpeechKinds); ++k) {
            const std::vector<int16_t> piece(nonSpeech.begin() + static_cast<std::ptrdiff_t>(k * kind),
                                             nonSpeech.begin() + static_cast<std::ptrdiff_t>((k + 1) * kind));
            const int n = Recognitions(piece, vocabulary);
            all += n;
            bench::Figure(kScenario, (name + "_nonspeech_" + kNonSpeechKinds[k]).c_str(), n, "recognitions");
        }
        bench::Figure(kScenario, (name + "_nonspeech_recognitions").c_str(), all, "recognitions");
    }
    if (!small) bench::Figure(kScenario, "nonspeech_length", nonSpeech.size() / 8000.0, "s");
    return failures;
}

int Run(const bench::Settings& settings) {
    std::vector<ISpObjectToken*> tokens;
    if (SpEnumTokens(SPCAT_VOICES, &tokens) != S_OK) return bench::Fail(kScenario, "no voices");
    std::vector<ISpObjectToken*> english;
    for (ISpObjectToken* t : tokens) {
        std::string name = VoiceName(t);
        if (name.rfind("en", 0) == 0) english.push_back(t);
        else t->Release();
    }
    if (english.empty()) return bench::Fail(kScenario, "no English voice");
    std::vector<LONG> rates = {-5, 0, 5};
    int tries = settings.size > 0 ? settings.size : 1;
    std::vector<std::pair<const char*, std::vector<std::string>>> vocabularies = {{"commands", kCommands},
                                                                                  {"digits", kDigits}};
    if (settings.small) {
        for (size_t i = 1; i < english.size(); ++i) english[i]->Release();
        english.resize(1);
        rates = {0};
        tries = 1;
        vocabularies = {{"commands", {"yes", "no", "operator"}}};
    }
    int failures = 0;
    std::map<std::string, Tally> overRates;
    for (const auto& [vocabularyName, vocabulary] : vocabularies) {
        for (LONG rate : rates) {
            Tally all;
            std::vector<std::pair<std::string, Tally>> perVoice;
            for (ISpObjectToken* voice : english) {
                Tally t;
                for (const std::string& word : vocabulary) {
                    std::vector<int16_t> narrow = Synthesise(voice, word, rate, 8000);
                    std::vector<int16_t> wide = Synthesise(voice, word, rate, 16000);
                    if (narrow.empty() || wide.empty()) {
                        ++failures;
                        continue;
                    }
                    for (int i = 0; i < tries; ++i) {
                        const int lead = 300 + 37 * i;  // a different phase of the frames each try
                        t.call += Heard(narrow, 8000, lead, word, vocabulary, true);
                        t.wide += Heard(wide, 16000, lead, word, vocabulary, false);
                        ++t.total;
                    }
                }
                all.call += t.call;
                all.wide += t.wide;
                all.total += t.total;
                perVoice.emplace_back(VoiceName(voice), t);
            }
            overRates[vocabularyName].call += all.call;
            overRates[vocabularyName].total += all.total;
            const std::string suffix = "_rate" + std::to_string(rate);
            bench::Figure(kScenario, (std::string(vocabularyName) + "_call" + suffix).c_str(), all.CallPercent(), "%");
            bench::Figure(kScenario, (std::string(vocabularyName) + "_16k" + suffix).c_str(), all.WidePercent(), "%");
            for (const auto& [name, t] : perVoice) {
                std::string figure = std::string(vocabularyName) + "_call" + suffix + "_" + name;
                bench::Figure(kScenario, figure.c_str(), t.CallPercent(), "%");
                figure = std::string(vocabularyName) + "_16k" + suffix + "_" + name;
                bench::Figure(kScenario, figure.c_str(), t.WidePercent(), "%");
            }
        }
    }
    for (const auto& [vocabularyName, t] : overRates)
        if (rates.size() > 1) bench::Figure(kScenario, (vocabularyName + "_call_rates").c_str(), t.CallPercent(), "%");
    failures += RunStability(english, vocabularies, settings.small);
    if (settings.live || settings.small) failures += RunLive(english, vocabularies);
    for (ISpObjectToken* t : english) t->Release();
    return failures ? bench::Fail(kScenario, std::to_string(failures) + " words could not be spoken") : 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("speech", Run);
