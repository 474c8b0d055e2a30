// Line 1 calls line 2 and line 2 answers; both calls switch to passthrough, each side writes 64 KiB of
// random bytes and receives exactly the other side's bytes, told by OnDataPassThrough.

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"

namespace {

struct PassthroughState {
    std::atomic<CCall*> offered{nullptr};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::mutex lock;
    std::map<void*, std::vector<uint8_t>> received;
    std::map<void*, long> counted;
    size_t Received(void* call) {
        std::lock_guard<std::mutex> guard(lock);
        return received[call].size();
    }
};

int RunPassthrough(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    static PassthroughState s;
    SetNativeListener([](int32_t number, void* object, uint64_t a, int64_t) {
        switch (number) {
        case EVT_OnOffering: s.offered.store(static_cast<CCall*>(object)); break;
        case EVT_OnConnected: ++s.connected; break;
        case EVT_OnDisConnected: ++s.disconnected; break;
        case EVT_OnDataPassThrough: {
            // The block is read in the handler: the call keeps only the newest one.
            std::vector<uint8_t> bytes;
            static_cast<CCall*>(object)->Passthrough_Read(bytes);
            std::lock_guard<std::mutex> guard(s.lock);
            auto& all = s.received[object];
            all.insert(all.end(), bytes.begin(), bytes.end());
            s.counted[object] += static_cast<long>(a);
            break;
        }
        default: break;
        }
    });

    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    CLine* one = LineAt(lines, 0);
    CLine* two = LineAt(lines, 1);
    int result = 1;
    CCall* outgoing = nullptr;
    do {
        if (!one || !two) { Fail("passthrough needs two lines"); break; }
        VARIANT_BOOL_T opened = 0;
        if (FAILED(one->Open(&opened)) || !opened || FAILED(two->Open(&opened)) || !opened) { Fail("a line did not open"); break; }
        one->MakeCall(AddressOf(two).c_str(), &outgoing);
        if (!outgoing) { Fail("the call was not placed"); break; }
        if (!PumpUntil([] { return s.offered.load() != nullptr; }, 5000)) { Fail("line 2 was not offered the call"); break; }
        CCall* incoming = s.offered.load();
        VARIANT_BOOL_T answered = 0;
        incoming->Answer(&answered);
        if (!PumpUntil([] { return s.connected.load() >= 2; }, 5000)) { Fail("the call did not connect"); break; }

        outgoing->set_PassthroughMode(-1);
        incoming->set_PassthroughMode(-1);
        if (!outgoing->HasPassthroughReader() || !incoming->HasPassthroughReader()) { Fail("passthrough did not start"); break; }
        std::mt19937 random(20261219);
        std::vector<uint8_t> fromOne(65536), fromTwo(65536);
        for (auto& b : fromOne) b = static_cast<uint8_t>(random());
        for (auto& b : fromTwo) b = static_cast<uint8_t>(random());
        bool written = true;
        for (size_t at = 0; at < fromOne.size() && written; at += 4096) {
            VARIANT_BOOL_T ok1 = 0, ok2 = 0;
            outgoing->Passthrough_Write(std::vector<uint8_t>(fromOne.begin() + at, fromOne.begin() + at + 4096), &ok1);
            incoming->Passthrough_Write(std::vector<uint8_t>(fromTwo.begin() + at, fromTwo.begin() + at + 4096), &ok2);
            written = ok1 && ok2;
        }
        if (!written) { Fail("a passthrough write failed"); break; }
        if (!PumpUntil([&] { return s.Received(incoming) >= fromOne.size() && s.Received(outgoing) >= fromTwo.size(); }, 5000)) {
            Fail("not every byte arrived");
            break;
        }
        bool same = false;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            same = s.received[incoming] == fromOne && s.received[outgoing] == fromTwo &&
                   s.counted[incoming] == 65536 && s.counted[outgoing] == 65536;
            std::printf("line 2 received %zu bytes (OnDataPassThrough counts %ld), line 1 received %zu bytes (%ld)\n",
                        s.received[incoming].size(), s.counted[incoming], s.received[outgoing].size(),
                        s.counted[outgoing]);
        }
        if (!same) { Fail("the bytes received are not the bytes sent"); break; }
        std::printf("both sides received exactly the other side's 65536 bytes\n");
        outgoing->Drop();
        if (PumpUntil([] { return s.disconnected.load() >= 2; }, 5000)) incoming->Drop();
        PumpFor(100);
        result = 0;
    } while (false);

    if (outgoing) CLine::ReleaseCall(outgoing);
    VARIANT_BOOL_T closed = 0;
    if (one) one->Close(&closed);
    if (two) two->Close(&closed);
    if (lines->Release() == 0) lines->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("passthrough", RunPassthrough);
