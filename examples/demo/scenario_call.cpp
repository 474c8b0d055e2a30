// The default scenario: line 1 calls line 2, line 2 answers when the call is offered, line 1 queues
// three playbacks at once (a wave file, DTMF digits and a cadenced two-tone signal), then hangs up
// and both lines report the end of the call.

#include <atomic>
#include <cstdio>

#include "examples/demo/DemoHost.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"

namespace {

struct CallState {
    std::atomic<CCall*> answerCall{nullptr};  // the offered call on the called line, to answer here
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> idle{0};
    std::atomic<int> endCall{0};
    std::atomic<int> ring{0};
    std::atomic<int> playbacks{0};
    std::atomic<DWORD> playbackTicks[3] = {};
    std::atomic<void*> playbackCall{nullptr};
};

int RunCall(CVesmor* control) {
    using namespace demo;
    static CallState s;
    SetListener([](int32_t number, void* object, uint64_t, int64_t) {
        switch (number) {
        case EVT_OnOffering: s.answerCall.store(static_cast<CCall*>(object)); break;
        case EVT_OnRing: ++s.ring; break;
        case EVT_OnConnected: ++s.connected; break;
        case EVT_OnDisConnected: ++s.disconnected; break;
        case EVT_OnIdle: ++s.idle; break;
        case EVT_OnEndCall: ++s.endCall; break;
        case EVT_OnPlayBackComplete: {
            int n = s.playbacks++;
            if (n < 3) s.playbackTicks[n].store(GetTickCount());
            if (object != s.playbackCall.load()) s.playbackCall.store(nullptr);
            break;
        }
        default: break;
        }
    });

    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    CLine* caller = LineAt(lines, 0);
    CLine* called = LineAt(lines, 1);
    int result = 1;
    do {
        if (!caller || !called) { Fail("the call needs two lines"); break; }
        VARIANT_BOOL_T opened = 0;
        if (FAILED(caller->Open(&opened)) || !opened) { Fail("line 1 did not open"); break; }
        if (FAILED(called->Open(&opened)) || !opened) { Fail("line 2 did not open"); break; }
        std::string number = AddressOf(called);
        std::printf("calling %s from %s\n", number.c_str(), caller->GetLineName().c_str());

        CCall* outgoing = nullptr;
        caller->MakeCall(number.c_str(), &outgoing);
        if (!outgoing) { Fail("the call was not placed"); break; }

        if (!PumpUntil([] { return s.answerCall.load() != nullptr && s.ring.load() > 0; }, 5000)) {
            CLine::ReleaseCall(outgoing);
            Fail("line 2 was not offered the call");
            break;
        }
        VARIANT_BOOL_T answered = 0;
        s.answerCall.load()->Answer(&answered);
        bool ok = answered != 0;
        if (!ok) Fail("line 2 could not answer");
        if (ok && !PumpUntil([] { return s.connected.load() >= 2; }, 5000)) ok = (Fail("the call did not connect"), false);

        if (ok) {
            // Three playbacks queued at once on line 1's call. Each completes about its audio's length
            // after the one before.
            const char* const jobs[3] = {GetOptions().waveFile.c_str(), "DTMF:GENERATE?123#",
                                         "CUSTOM:TONES?440|480@400,0@200,440|480@400"};
            s.playbackCall.store(outgoing);
            DWORD start = GetTickCount();
            for (const char* job : jobs) {
                VARIANT_BOOL_T started = 0;
                outgoing->PlaybackFile(job, &started);
                std::printf("queued \"%s\" (%s)\n", job, started ? "started" : "waits for the one before");
            }
            if (!PumpUntil([] { return s.playbacks.load() >= 3; }, 10000)) {
                ok = (Fail("the three playbacks did not complete"), false);
            } else if (s.playbackCall.load() != outgoing) {
                ok = (Fail("a playback completed on another call"), false);
            } else {
                DWORD previous = start;
                for (int i = 0; i < 3; ++i) {
                    DWORD at = s.playbackTicks[i].load();
                    std::printf("playback %d complete after %u ms (%u ms after the one before)\n", i + 1,
                                at - start, at - previous);
                    previous = at;
                }
                // The wave file holds 1,000 ms of audio.
                DWORD first = s.playbackTicks[0].load() - start;
                if (first < 700 || first > 1600) ok = (Fail("the wave file did not play in real time"), false);
            }
        }

        PumpFor(300);
        outgoing->Drop();
        // Line 2 hears the far end hang up; as any host would, it drops its side too.
        bool disconnected = PumpUntil([] { return s.disconnected.load() >= 2; }, 5000);
        if (disconnected) s.answerCall.load()->Drop();
        bool ended = PumpUntil([] { return s.endCall.load() >= 2 && s.idle.load() >= 2; }, 5000);
        CLine::ReleaseCall(outgoing);
        if (!ok) break;
        if (!disconnected) { Fail("a line did not see the disconnect"); break; }
        if (!ended) { Fail("the call did not end on both lines"); break; }
        result = 0;
    } while (false);

    VARIANT_BOOL_T closed = 0;
    if (caller) caller->Close(&closed);
    if (called) called->Close(&closed);
    if (lines->Release() == 0) lines->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("call", RunCall);
