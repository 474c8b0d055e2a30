// The speech scenario: the text-to-speech engine modes are listed with their languages and genders; line 1 calls
// line 2, which answers and listens for the commands "yes|no|operator". Line 1 speaks "Please say yes
// or no." (speak states 1 then 2), then "operator", which line 2 recognises.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "DemoHost.h"
#include "EngineAccess.h"

namespace {

using Vesmor::SR_EVENT_TYPE;
using Vesmor::TAPICall;
using Vesmor::TAPILine;

struct SpeechState {
    std::mutex lock;
    std::shared_ptr<TAPICall> offered;
    std::atomic<int> connected{0};
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
    std::atomic<int> utterances{0};  // recognitions and false recognitions
    std::atomic<int> soundStarts{0};
    std::string recognised;
    std::shared_ptr<TAPICall> Offered() {
        std::lock_guard<std::mutex> guard(lock);
        return offered;
    }
};

SpeechState g;

// The control's text-to-speech engine modes: the English ones, with their languages and genders.
void ListModes(Vesmor::VesmorCtl& control) {
    Vesmor::ViewArray<Vesmor::TTSEngineModeInfo> modes = control.TTS_EngineModes();
    if (!modes) return;
    std::printf("%zu text-to-speech engine modes; the English ones:\n", modes->size());
    for (const std::shared_ptr<Vesmor::TTSEngineModeInfo>& mode : *modes) {
        const std::string n = mode->Name();
        const int32_t gender = mode->Gender();
        if (n.find("English") != std::string::npos)
            std::printf("  SAPI %d: %s, %s, %s\n", mode->API_Type() ? 5 : 4, n.c_str(), mode->Language().c_str(),
                        gender == 1 ? "female" : gender == 2 ? "male" : "neutral");
    }
}

// The scenario between the two lines' calls; the caller's call is disposed by RunSpeech.
int Converse(const std::shared_ptr<TAPICall>& call) {
    using namespace demo;
    if (!PumpUntil([] { return g.Offered() != nullptr; }, 5000)) return Fail("line 2 was not offered the call");
    std::shared_ptr<TAPICall> answering = g.Offered();
    answering->Answer();
    if (!PumpUntil([] { return g.connected.load() >= 2; }, 5000)) return Fail("the call did not connect");

    std::shared_ptr<Vesmor::CListen> listen;
    try {
        listen = answering->Listen();
    } catch (const Vesmor::VesmorException& e) {
        return Fail("line 2 has no recogniser", e);
    }
    listen->VoiceCmdList("yes|no|operator");
    if (!listen->VoiceCmdStart(Vesmor::VOICECMD_SOURCE::VCMD_SOURCE_LISTANDCFGXML)) return Fail("line 2 could not listen");
    if (!PumpUntil([] { return RecognizerLoaded(); }, 20000)) return Fail("the recogniser did not load");
    PumpFor(300);

    std::shared_ptr<Vesmor::CSpeak> speak = call->Speak();
    const bool spoken = speak->Speak("Please say yes or no.");
    std::printf("Speak: %ld\n", spoken ? -1L : 0L);
    if (!PumpUntil([] { return g.completed.load() >= 1; }, 10000)) return Fail("the prompt did not complete");
    if (g.started.load() != 1) return Fail("the prompt did not start once");
    // The listener hears the prompt out (no phrase of its list) before the answer comes: every stretch
    // of sound it heard has ended in a result, so that the answer is an utterance of its own.
    PumpUntil([] { return g.utterances.load() >= 1 && g.utterances.load() >= g.soundStarts.load(); }, 5000);
    speak->Speak("operator");
    auto heard = [] {
        std::lock_guard<std::mutex> guard(g.lock);
        return g.recognised == "operator";
    };
    if (!PumpUntil(heard, 10000)) return Fail("line 2 did not recognise \"operator\"");
    std::printf("line 2 recognised: operator\n");
    PumpUntil([] { return g.completed.load() >= 2; }, 5000);
    listen->ListenStop();
    call->Drop();
    PumpFor(200);
    return 0;
}

int RunSpeech(Vesmor::VesmorCtl& control) {
    using namespace demo;
    SetListener([](const Event& e) {
        switch (e.number) {
        case ev::OnOffering: {
            std::lock_guard<std::mutex> guard(g.lock);
            g.offered = e.call;
            break;
        }
        case ev::OnConnected: ++g.connected; break;
        case ev::OnSpeakState:
            if (e.Number(0) == 1) ++g.started;
            if (e.Number(0) == 2) ++g.completed;
            break;
        case ev::OnSpeechRecognition: {
            const auto& args = e.As<Vesmor::OnSpeechRecognitionArgs>();
            const int32_t type = static_cast<int32_t>(args.iEvent());
            if (type == 38 || type == 43) ++g.utterances;
            if (type == 35) ++g.soundStarts;
            if (type == 38) {
                std::lock_guard<std::mutex> guard(g.lock);
                g.recognised = args.sResult();
            }
            break;
        }
        default: break;
        }
    });
    ListModes(control);
    std::shared_ptr<TAPILine> speaker = LineAt(0), listener = LineAt(1);
    if (!speaker || !listener) return Fail("the scenario needs two lines");
    if (!speaker->Open()) return Fail("line 1 did not open");
    if (!listener->Open()) return Fail("line 2 did not open");
    std::shared_ptr<TAPICall> call = speaker->MakeCall(AddressOf(listener));
    if (!call) return Fail("line 1 could not call");
    const int result = Converse(call);
    call->Dispose();
    std::shared_ptr<TAPICall> answering;
    {
        std::lock_guard<std::mutex> guard(g.lock);
        answering = std::move(g.offered);
    }
    if (answering) answering->Dispose();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("speech", RunSpeech);
