// The demo host: constructs a control, prints every event it fires, initialises it on the built-in
// virtual telephony service, shows what it found and shuts down again.
//
//   vesmor-demo [--log FILE] [--cross-thread] [--wave FILE]
//
// Exits 0 when the scenario succeeds, non-zero with a message when it does not.

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "tapi/TapiAddress.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

namespace {

#ifndef VESMOR_DEMO_WAVE
#define VESMOR_DEMO_WAVE "chime.wav"
#endif
const char* g_waveFile = VESMOR_DEMO_WAVE;

std::string Utf8(const WCHAR* text) {
    if (!text) return "";
    size_t n = 0;
    while (text[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
}

std::string Quoted(const WCHAR* text) {
    std::string s = Utf8(text);
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

std::string Value(EventValueKind kind, uint64_t raw) {
    char buffer[128];
    switch (kind) {
    case EventValueKind::None:
        return "";
    case EventValueKind::Int:
        std::snprintf(buffer, sizeof(buffer), "%" PRId64, static_cast<int64_t>(raw));
        return buffer;
    case EventValueKind::Text:
        return Quoted(reinterpret_cast<const WCHAR*>(raw));
    case EventValueKind::Ints2: {
        auto* v = reinterpret_cast<const int32_t*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%d,%d]", v[0], v[1]);
        return buffer;
    }
    case EventValueKind::Ints3: {
        auto* v = reinterpret_cast<const int32_t*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%d,%d,%d]", v[0], v[1], v[2]);
        return buffer;
    }
    case EventValueKind::Doubles2: {
        auto* v = reinterpret_cast<const double*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%.1f,%.1f]", v[0], v[1]);
        return buffer;
    }
    case EventValueKind::Texts4: {
        auto* v = reinterpret_cast<const WCHAR* const*>(raw);
        return "[" + Quoted(v[0]) + "," + Quoted(v[1]) + "," + Quoted(v[2]) + "," + Quoted(v[3]) + "]";
    }
    case EventValueKind::Bytes:
        return raw ? "<bytes>" : "<none>";
    case EventValueKind::Object:
        std::snprintf(buffer, sizeof(buffer), "line@%p", reinterpret_cast<void*>(raw));
        return buffer;
    }
    return "";
}

// What the call scenario waits for; written on the thread that fires (this one, or a TAPI monitor thread
// with --cross-thread).
struct Scenario {
    std::atomic<CCall*> answerCall{nullptr};  // the offered call on the called line, to answer here
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> idle{0};
    std::atomic<int> endCall{0};
    std::atomic<int> offering{0};
    std::atomic<int> callerId{0};
    std::atomic<int> ring{0};
    std::atomic<int> newCall{0};
    std::atomic<int> playbacks{0};
    std::atomic<DWORD> playbackTicks[3] = {};
    std::atomic<void*> playbackCall{nullptr};
} g_scenario;

void Track(int32_t number, void* object) {
    switch (number) {
    case EVT_OnNewCall: ++g_scenario.newCall; break;
    case EVT_OnOffering:
        ++g_scenario.offering;
        g_scenario.answerCall.store(static_cast<CCall*>(object));
        break;
    case EVT_OnCallerID: ++g_scenario.callerId; break;
    case EVT_OnRing: ++g_scenario.ring; break;
    case EVT_OnConnected: ++g_scenario.connected; break;
    case EVT_OnDisConnected: ++g_scenario.disconnected; break;
    case EVT_OnIdle: ++g_scenario.idle; break;
    case EVT_OnEndCall: ++g_scenario.endCall; break;
    case EVT_OnPlayBackComplete: {
        int n = g_scenario.playbacks++;
        if (n < 3) g_scenario.playbackTicks[n].store(GetTickCount());
        if (object != g_scenario.playbackCall.load()) g_scenario.playbackCall.store(nullptr);
        break;
    }
    default: break;
    }
}

void OnEvent(int32_t number, void* object, uint64_t a, int64_t b) {
    Track(number, object);
    const EventDescription* d = DescribeEvent(number);
    if (!d) {
        std::printf("event %d <unknown>\n", number);
        return;
    }
    std::string payload;
    if (object) {
        char buffer[48];
        std::snprintf(buffer, sizeof(buffer), "obj@%p", object);
        payload += buffer;
    }
    for (const std::string& v : {Value(d->a, a), Value(d->b, static_cast<uint64_t>(b))}) {
        if (v.empty()) continue;
        if (!payload.empty()) payload += ' ';
        payload += v;
    }
    std::printf("event %d %s %s\n", number, d->name, payload.c_str());
    std::fflush(stdout);
}

// Handles whatever the control's window and the worker threads posted to this thread, until the
// condition holds or the time is up.
template <class Pred>
bool PumpUntil(Pred done, DWORD milliseconds) {
    DWORD start = GetTickCount();
    MSG msg;
    for (;;) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        if (GetTickCount() - start >= milliseconds) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PumpFor(DWORD milliseconds) {
    PumpUntil([] { return false; }, milliseconds);
}

int Fail(const char* what) {
    std::fprintf(stderr, "vesmor-demo: %s\n", what);
    return 1;
}

std::string AddressOf(CLine* line) {
    CTapiAddress* address = line->GetAddressAt(0);
    return address ? address->GetAddressName() : "";
}

// Line 1 calls line 2; line 2 answers when the call is offered; line 1 hangs up after a moment.
int PlaceCall(CTAPILines* lines) {
    CLine* caller = nullptr;
    CLine* called = nullptr;
    if (lines->GetCount() < 2 || FAILED(lines->get_Item(0, &caller)) || FAILED(lines->get_Item(1, &called)))
        return Fail("the call needs two lines");
    VARIANT_BOOL_T opened = 0;
    if (FAILED(caller->Open(&opened)) || !opened) return Fail("line 1 did not open");
    if (FAILED(called->Open(&opened)) || !opened) return Fail("line 2 did not open");
    std::string number = AddressOf(called);
    std::printf("calling %s from %s\n", number.c_str(), caller->GetLineName().c_str());

    CCall* outgoing = nullptr;
    caller->MakeCall(number.c_str(), &outgoing);
    if (!outgoing) return Fail("the call was not placed");

    if (!PumpUntil([] { return g_scenario.answerCall.load() != nullptr && g_scenario.ring.load() > 0; }, 5000))
        return Fail("line 2 was not offered the call");
    VARIANT_BOOL_T answered = 0;
    g_scenario.answerCall.load()->Answer(&answered);
    if (!answered) return Fail("line 2 could not answer");
    if (!PumpUntil([] { return g_scenario.connected.load() >= 2; }, 5000)) return Fail("the call did not connect");

    // Three playbacks queued at once on line 1's call: a wave file, DTMF digits and a cadenced two-tone
    // signal. Each completes about its audio's length after the one before.
    const char* const jobs[3] = {g_waveFile, "DTMF:GENERATE?123#", "CUSTOM:TONES?440|480@400,0@200,440|480@400"};
    g_scenario.playbackCall.store(outgoing);
    DWORD start = GetTickCount();
    for (const char* job : jobs) {
        VARIANT_BOOL_T started = 0;
        outgoing->PlaybackFile(job, &started);
        std::printf("queued \"%s\" (%s)\n", job, started ? "started" : "waits for the one before");
    }
    if (!PumpUntil([] { return g_scenario.playbacks.load() >= 3; }, 10000))
        return Fail("the three playbacks did not complete");
    if (g_scenario.playbackCall.load() != outgoing) return Fail("a playback completed on another call");
    DWORD previous = start;
    for (int i = 0; i < 3; ++i) {
        DWORD at = g_scenario.playbackTicks[i].load();
        std::printf("playback %d complete after %u ms (%u ms after the one before)\n", i + 1, at - start, at - previous);
        previous = at;
    }
    // The wave file holds 1,000 ms of audio.
    DWORD first = g_scenario.playbackTicks[0].load() - start;
    if (first < 700 || first > 1600) return Fail("the wave file did not play in real time");

    PumpFor(300);
    outgoing->Drop();
    // Line 2 hears the far end hang up; as any host would, it drops its side too.
    bool disconnected = PumpUntil([] { return g_scenario.disconnected.load() >= 2; }, 5000);
    if (disconnected) g_scenario.answerCall.load()->Drop();
    bool ended = PumpUntil([] { return g_scenario.endCall.load() >= 2 && g_scenario.idle.load() >= 2; }, 5000);
    CLine::ReleaseCall(outgoing);
    if (!disconnected) return Fail("a line did not see the disconnect");
    if (!ended) return Fail("the call did not end on both lines");

    VARIANT_BOOL_T closed = 0;
    caller->Close(&closed);
    called->Close(&closed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* logFile = nullptr;
    bool crossThread = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
            logFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--wave") && i + 1 < argc) {
            g_waveFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--cross-thread")) {
            crossThread = true;
        } else {
            std::fprintf(stderr, "usage: vesmor-demo [--log FILE] [--cross-thread] [--wave FILE]\n");
            return 2;
        }
    }

    CVesmor* control = new CVesmor();
    control->SetCallBack(&OnEvent);
    control->AddRef();
    if (logFile) control->set_LogFile(logFile);
    if (crossThread) control->set_CrossThreadEvents(-1);

    VARIANT_BOOL_T started = 0;
    HRESULT hr = control->Initialize(&started);
    if (FAILED(hr)) return Fail("Initialize failed");
    if (!started) return Fail("the control did not start");

    CTAPILines* lines = nullptr;
    CTAPIPhones* phones = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    control->get_Phones(&phones);
    std::printf("lines: %u, phones: %u\n", lines->GetCount(), phones ? phones->GetCount() : 0u);
    for (ULONG i = 0; i < lines->GetCount(); ++i) {
        CLine* line = nullptr;
        if (FAILED(lines->get_Item(i, &line)) || !line) continue;
        std::printf("line %u: device %u, \"%s\", version 0x%x, provider \"%s\", classes %s\n", i,
                    line->GetDeviceID(), line->GetLineName().c_str(), line->GetAPIVersion(),
                    line->GetProviderInfo().c_str(), line->GetDeviceClasses().c_str());
    }
    for (ULONG i = 0; phones && i < phones->GetCount(); ++i) {
        CTAPIPhone* phone = nullptr;
        if (FAILED(phones->get_Item(i, &phone)) || !phone) continue;
        std::printf("phone %u: device %u, \"%s\", version 0x%x\n", i, phone->GetDeviceID(),
                    phone->GetPhoneName().c_str(), phone->GetAPIVersion());
    }

    int result = PlaceCall(lines);

    if (lines->Release() == 0) lines->Destroy();
    if (phones && phones->Release() == 0) phones->Destroy();
    control->Uninitialize();
    control->Release();
    control->Destroy();
    if (result != 0) return result;
    std::printf("done\n");
    return 0;
}
