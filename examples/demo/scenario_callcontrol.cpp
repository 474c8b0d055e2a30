// Call control: line 1 calls line 2, which answers; line 1 holds the call and takes it back; line 2
// gathers the digits that line 1 generates until a number sign; then line 2 transfers the call to line 3
// (a consultation call that line 3 answers), and line 1 ends up talking to line 3.

#include <atomic>
#include <cstdio>

#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"

namespace {

struct ControlState {
    std::atomic<CCall*> offered[3] = {};  // the newest offered call of lines 1 to 3
    std::atomic<CLine*> lines[3] = {};
    std::atomic<int> holds{0};
    std::atomic<int> gatherEnds{0};
    std::atomic<LONG> gatherReason{0};
    std::string gathered;  // written before gatherEnds is raised
};

ControlState s;

int IndexOfLine(CLine* line) {
    for (int i = 0; i < 3; ++i)
        if (s.lines[i].load() == line) return i;
    return -1;
}

bool WaitState(CCall* call, DWORD state) {
    return demo::PumpUntil([&] { return call->GetCallState() == state; }, 5000);
}

int RunCallControl(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    SetNativeListener([](int32_t number, void* object, uint64_t a, int64_t b) {
        switch (number) {
        case EVT_OnOffering: {
            CCall* call = static_cast<CCall*>(object);
            int index = IndexOfLine(call->GetLine());
            if (index >= 0) s.offered[index].store(call);
            break;
        }
        case EVT_OnHold: ++s.holds; break;
        case EVT_OnGatherDigitsTerminated:
            s.gathered = Utf8(reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(a)));
            s.gatherReason.store(static_cast<LONG>(b));
            ++s.gatherEnds;
            break;
        default: break;
        }
    });

    CTAPILines* collection = nullptr;
    if (FAILED(control->get_Lines(&collection)) || !collection) return Fail("no line collection");
    CLine* line[3] = {LineAt(collection, 0), LineAt(collection, 1), LineAt(collection, 2)};
    int result = 1;
    CCall* one = nullptr;
    CCall* two = nullptr;    // the calls the lines were offered, held here while the scenario uses them
    CCall* three = nullptr;
    CCall* consultation = nullptr;
    do {
        if (!line[0] || !line[1] || !line[2]) { Fail("call control needs three lines"); break; }
        bool opened = true;
        for (int i = 0; i < 3; ++i) {
            s.lines[i].store(line[i]);
            VARIANT_BOOL_T ok = 0;
            opened = opened && SUCCEEDED(line[i]->Open(&ok)) && ok;
        }
        if (!opened) { Fail("a line did not open"); break; }

        std::printf("line 1 calls line 2 (%s)\n", AddressOf(line[1]).c_str());
        line[0]->MakeCall(AddressOf(line[1]).c_str(), &one);
        if (!one) { Fail("the call was not placed"); break; }
        if (!PumpUntil([] { return s.offered[1].load() != nullptr; }, 5000)) { Fail("line 2 was not offered"); break; }
        two = AcquireCallObject(s.offered[1].load());
        if (!two) { Fail("line 2's call went"); break; }
        VARIANT_BOOL_T ok = 0;
        two->Answer(&ok);
        if (!ok || !WaitState(one, LINECALLSTATE_CONNECTED)) { Fail("the call did not connect"); break; }

        std::printf("line 1 holds the call\n");
        one->Hold(&ok);
        if (!ok || !PumpUntil([] { return s.holds.load() > 0; }, 5000)) { Fail("the call was not held"); break; }
        std::printf("line 1 takes the call back\n");
        one->UnHold(&ok);
        if (!ok || !WaitState(one, LINECALLSTATE_CONNECTED)) { Fail("the call did not come back"); break; }

        std::printf("line 2 gathers up to 8 digits ending with '#'; line 1 sends 2580#\n");
        two->GatherDigitsEx(8, "#", &ok);
        one->GenerateDTMF("2580#", LINEDIGITMODE_DTMF, &ok);
        if (!ok || !PumpUntil([] { return s.gatherEnds.load() > 0; }, 5000)) { Fail("the gathering did not end"); break; }
        std::printf("gathered '%s' (reason %ld)\n", s.gathered.c_str(), static_cast<long>(s.gatherReason.load()));
        if (s.gathered != "2580#" || s.gatherReason.load() != static_cast<LONG>(LINEGATHERTERM_TERMDIGIT)) {
            Fail("the gathering did not end with the number sign");
            break;
        }

        std::printf("line 2 transfers the call to line 3 (%s)\n", AddressOf(line[2]).c_str());
        two->SetupTransfer(&ok);
        if (!ok) { Fail("the transfer was not set up"); break; }
        line[1]->get_ConsultCall(&consultation);
        if (!consultation || !WaitState(consultation, LINECALLSTATE_DIALTONE)) { Fail("no consultation call"); break; }
        consultation->Dial(AddressOf(line[2]).c_str(), &ok);
        if (!PumpUntil([] { return s.offered[2].load() != nullptr; }, 5000)) { Fail("line 3 was not offered"); break; }
        three = AcquireCallObject(s.offered[2].load());
        if (!three) { Fail("line 3's call went"); break; }
        three->Answer(&ok);
        if (!ok || !WaitState(consultation, LINECALLSTATE_CONNECTED)) { Fail("line 3 did not answer"); break; }
        two->CompleteTransfer(LINETRANSFERMODE_TRANSFER, &ok);
        if (!ok || !WaitState(two, LINECALLSTATE_IDLE)) { Fail("the transfer did not complete"); break; }
        std::string connected;
        PumpUntil([&] {
            one->GetCallInfo(true);
            one->get_ConnectedIDNumber(connected);
            return connected == AddressOf(line[2]);
        }, 5000);
        std::printf("line 1 is connected to %s\n", connected.c_str());
        if (connected != AddressOf(line[2]) || three->GetCallState() != LINECALLSTATE_CONNECTED) {
            Fail("line 1 is not connected to line 3");
            break;
        }

        one->Drop();
        if (!WaitState(three, LINECALLSTATE_DISCONNECTED)) { Fail("line 3 did not see the end"); break; }
        three->Drop();
        PumpFor(200);
        result = 0;
    } while (false);

    if (consultation) CLine::ReleaseCall(consultation);
    if (three) CLine::ReleaseCall(three);
    if (two) CLine::ReleaseCall(two);
    if (one) CLine::ReleaseCall(one);
    VARIANT_BOOL_T closed = 0;
    for (CLine* l : line)
        if (l) l->Close(&closed);
    if (collection->Release() == 0) collection->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("callcontrol", RunCallControl);
