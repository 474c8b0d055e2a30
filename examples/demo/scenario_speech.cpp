// The speech scenario: the text-to-speech engine modes are listed with their languages and genders; line 1 calls
// line 2, which answers and listens for the commands "yes|no|operator". Line 1 speaks "Please say yes
// or no." (speak states 1 then 2), then "operator", which line 2 recognises.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "examples/demo/DemoHost.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/speech/sapi.h"
#include "speech/EngineModes.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_text.h"

namespace {

// Runs a spoken exchange between two calls of one control and checks it through events. The
// listener in RunSpeech turns raw event numbers and arguments into counters and the last
// recognised text in g, and the main path pumps messages until a predicate over g holds. The order
// matters: the call must connect, the recogniser must be set up and loaded, and the prompt must be
// over before the answer is spoken. ListModes stands apart and only prints.
struct SpeechState {
    // Points to the call of the latest OnOffering event; no reference is taken or released through
    // it here.
    std::atomic<CCall*> offered{nullptr};
    std::atomic<int> connected{0};
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
    std::atomic<int> utterances{0};  // recognitions and false recognitions
    std::atomic<int> soundStarts{0};
    // Guards recognised, which the listener writes and the heard predicate reads; the other fields
    // are atomic.
    std::mutex lock;
    std::string recognised;
};

SpeechState g;

// The control's text-to-speech engine modes: the English ones, with their languages and genders.
void ListModes(CVesmor* control) {
    CEnumTTSEngineModeInfo* modes = nullptr;
    if (FAILED(control->get_TTS_EngineModes(&modes)) || !modes) return;
    std::printf("%zu text-to-speech engine modes; the English ones:\n", modes->GetCount());
    for (size_t i = 0; i < modes->GetCount(); ++i) {
        CTTSEngineModeInfo* mode = modes->GetAt(i);
        // The getters' results aren't checked, so these start values are what a failed getter
        // leaves: null text prints as empty, and a gender of 0 prints as neutral.
        BSTR name = nullptr, language = nullptr;
        LONG api = 0, gender = 0;
        mode->get_Name(&name);
        mode->get_Language(&language);
        mode->get_API_Type(&api);
        mode->get_Gender(&gender);
        std::string n = Utf16ToUtf8(name ? name : u"");
        // Filters only the printing; the strings are freed for each mode, and SysFreeString
        // accepts null.
        if (n.find("English") != std::string::npos)
            std::printf("  SAPI %d: %s, %s, %s\n", api ? 5 : 4, n.c_str(), Utf16ToUtf8(language ? language : u"").c_str(),
                        gender == 1 ? "female" : gender == 2 ? "male" : "neutral");
        SysFreeString(name);
        SysFreeString(language);
    }
    // Gives back the collection obtained above; the modes taken from it with GetAt aren't released
    // one by one.
    modes->Release();
}

int RunSpeech(CVesmor* control) {
    using namespace demo;
    SetListener([](int32_t number, void* object, uint64_t a, int64_t b) {
        switch (number) {
        case EVT_OnOffering: g.offered.store(static_cast<CCall*>(object)); break;
        case EVT_OnConnected: ++g.connected; break;
        case EVT_OnSpeakState:
            // For this event a is the speak state: 1 adds to started, 2 to completed.
            if (a == 1) ++g.started;
            if (a == 2) ++g.completed;
            break;
        case EVT_OnSpeechRecognition:
            // Both 38 and 43 end a stretch of sound with a result, but only 38 can carry text, as
            // a pointer in b. Sound starts arrive as 35.
            if (a == 38 || a == 43) ++g.utterances;
            if (a == 35) ++g.soundStarts;
            if (a == 38 && b) {
                std::lock_guard<std::mutex> guard(g.lock);
                // Converted to a string of its own inside the callback, so nothing later depends
                // on the event's pointer.
                g.recognised = Utf8(reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(b)));
            }
            break;
        default: break;
        }
    });
    ListModes(control);
    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    // Releases the collection on each of the many early returns below, and calls Destroy when the
    // count reaches zero.
    struct Releaser {
        CTAPILines* lines;
        ~Releaser() {
            if (lines->Release() == 0) lines->Destroy();
        }
    } releaser{lines};
    CLine* speaker = LineAt(lines, 0);
    CLine* listener = LineAt(lines, 1);
    if (!speaker || !listener) return Fail("the scenario needs two lines");
    VARIANT_BOOL_T opened = 0;
    // Both the HRESULT and the flag are tested, since a call can succeed as COM sees it and still
    // report that the line is not open.
    if (FAILED(speaker->Open(&opened)) || !opened) return Fail("line 1 did not open");
    if (FAILED(listener->Open(&opened)) || !opened) return Fail("line 2 did not open");
    CCall* call = nullptr;
    if (FAILED(speaker->MakeCall(AddressOf(listener).c_str(), &call)) || !call) return Fail("line 1 could not call");
    if (!PumpUntil([] { return g.offered.load() != nullptr; }, 5000)) return Fail("line 2 was not offered the call");
    CCall* answering = g.offered.load();
    VARIANT_BOOL_T answered = 0;
    answering->Answer(&answered);
    if (!PumpUntil([] { return g.connected.load() >= 2; }, 5000)) return Fail("the call did not connect");

    if (answering->InitSR() != 0) return Fail("line 2 has no recogniser");
    answering->set_VoiceCmdList(u"yes|no|operator");
    VARIANT_BOOL_T done = 0;
    answering->VoiceCmdStart(3, &done);
    if (!done) return Fail("line 2 could not listen");
    // Without this wait the prompt could be spoken before the recogniser is there to hear it.
    if (!PumpUntil([] { return sapi::RecognizerLoaded(); }, 20000)) return Fail("the recogniser did not load");
    PumpFor(300);

    LONG result = 0;
    call->Speak(u"Please say yes or no.", &result);
    std::printf("Speak: %ld\n", static_cast<long>(result));
    if (!PumpUntil([] { return g.completed.load() >= 1; }, 10000)) return Fail("the prompt did not complete");
    // Testing for exactly 1 catches a missing start as well as a repeated one.
    if (g.started.load() != 1) return Fail("the prompt did not start once");
    // The listener hears the prompt out (no phrase of its list) before the answer comes: every stretch
    // of sound it heard has ended in a result, so that the answer is an utterance of its own.
    PumpUntil([] { return g.utterances.load() >= 1 && g.utterances.load() >= g.soundStarts.load(); }, 5000);
    call->Speak(u"operator", &result);
    auto heard = [] {
        std::lock_guard<std::mutex> guard(g.lock);
        return g.recognised == "operator";
    };
    if (!PumpUntil(heard, 10000)) return Fail("line 2 did not recognise \"operator\"");
    std::printf("line 2 recognised: operator\n");
    // Lets the second utterance finish before listening stops and the call is dropped; a timeout
    // is ignored.
    PumpUntil([] { return g.completed.load() >= 2; }, 5000);
    answering->ListenStop(&done);
    call->Drop();
    // Messages caused by Drop are pumped while the call is still held, and only then is it
    // released.
    PumpFor(200);
    CLine::ReleaseCall(call);
    return 0;
}

}  // namespace

VESMOR_DEMO_SCENARIO("speech", RunSpeech);
