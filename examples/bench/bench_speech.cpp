// Recognition accuracy on telephone audio: each English voice speaks each word of two vocabularies (ten
// menu commands, the ten digits) at three rates; the recogniser hears it as it hears a call (8 kHz,
// 16-bit, through its front end and end-pointing, listening for that vocabulary), and beside it the same
// decoder hears the same words synthesised at 16 kHz. Prints, per vocabulary and rate, the percentage of
// words heard right on the call and at 16 kHz over all voices, then per voice; one try a word (--size N:
// N tries a word, each after a different lead-in of silence).
//
// Live (--live, and at --small for its three words): the same words through a real call between line 1
// and line 2 of the built-in service, at TTS_Speed 0: line 1's call speaks each word with the voice
// (`Speak`, the control's defaults), line 2's call listens for the vocabulary (`VoiceCmdList`,
// `VoiceCmdStart`) and the word counts as heard when its first result is that word. Prints
// `commands_live_rate0`, `digits_live_rate0` and the same per voice, in real time (a word and the
// end-pointing after it take about two seconds).
#include <cstdint>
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
    if (settings.live || settings.small) failures += RunLive(english, vocabularies);
    for (ISpObjectToken* t : english) t->Release();
    return failures ? bench::Fail(kScenario, std::to_string(failures) + " words could not be spoken") : 0;
}

}  // namespace

VESMOR_BENCH_SCENARIO("speech", Run);
