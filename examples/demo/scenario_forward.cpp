// The forward scenario: line 2's address is forwarded unconditionally to line 3's number; line 1 calls
// line 2, the call rings at line 3, which answers and shows who redirected it; then the forwarding is
// cleared and the address status shows no entry.

#include <atomic>
#include <cstdio>
#include <string>

#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Call.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIAddress.h"

namespace {

struct ForwardState {
    std::atomic<CCall*> offered{nullptr};
    std::atomic<void*> offeredLine{nullptr};
    std::atomic<int> ring{0};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> endCall{0};
    std::atomic<int> forwardChanges{0};
};

ForwardState g;

int RunForward(Vesmor::VesmorCtl&) {
    CVesmor* control = demo::NativeControl();
    using namespace demo;
    SetNativeListener([](int32_t number, void* object, uint64_t a, int64_t) {
        switch (number) {
        case EVT_OnOffering: {
            CCall* call = static_cast<CCall*>(object);
            g.offeredLine.store(call->GetLine());
            g.offered.store(call);
            break;
        }
        case EVT_OnRing: ++g.ring; break;
        case EVT_OnConnected: ++g.connected; break;
        case EVT_OnDisConnected: ++g.disconnected; break;
        case EVT_OnEndCall: ++g.endCall; break;
        case EVT_OnAddressStateChange:
            if (a & LINEADDRESSSTATE_FORWARD) ++g.forwardChanges;
            break;
        default: break;
        }
    });

    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    CLine* caller = LineAt(lines, 0);
    CLine* forwarded = LineAt(lines, 1);
    CLine* destination = LineAt(lines, 2);
    int result = 1;
    CForwardInfo* entry = nullptr;
    CTAPIAddress* address = nullptr;
    do {
        if (!caller || !forwarded || !destination) { Fail("the scenario needs three lines"); break; }
        VARIANT_BOOL_T opened = 0;
        for (CLine* line : {caller, forwarded, destination})
            if (FAILED(line->Open(&opened)) || !opened) { Fail("a line did not open"); break; }
        if (!opened) break;
        address = static_cast<CTAPIAddress*>(forwarded->GetAddressAt(0));
        if (!address) { Fail("line 2 has no address"); break; }

        const std::string target = AddressOf(destination);
        entry = new CForwardInfo();
        entry->AddRef();
        entry->set_Mode(LINEFORWARDMODE_UNCOND);
        entry->set_DestAddress(target.c_str());
        address->ForwardList_AddEntry(entry);
        VARIANT_BOOL_T ok = 0;
        address->Forward(0, 0, &ok);
        std::printf("forwarding %s unconditionally to %s: %s\n", AddressOf(forwarded).c_str(), target.c_str(),
                    ok ? "done" : "refused");
        if (!ok) { Fail("the forwarding was refused"); break; }
        if (!PumpUntil([] { return g.forwardChanges.load() >= 1; }, 5000)) { Fail("no forwarding change was reported"); break; }
        LONG entries = 0;
        address->get_ForwardNumEntries(&entries);
        CForwardInfo* shown = nullptr;
        if (entries != 1 || FAILED(address->ForwardGetEntry(0, &shown)) || !shown) {
            Fail("the address status does not show the forwarding");
            break;
        }
        std::string shownDest;
        LONG shownMode = 0;
        shown->get_DestAddress(shownDest);
        shown->get_Mode(&shownMode);
        std::printf("address status: %ld entry, mode 0x%lx to %s\n", static_cast<long>(entries),
                    static_cast<unsigned long>(shownMode), shownDest.c_str());
        if (shown->Release() == 0) shown->Destroy();

        std::string number = AddressOf(forwarded);
        std::printf("calling %s from %s\n", number.c_str(), caller->GetLineName().c_str());
        CCall* outgoing = nullptr;
        caller->MakeCall(number.c_str(), &outgoing);
        if (!outgoing) { Fail("the call was not placed"); break; }
        bool ok2 = PumpUntil([] { return g.offered.load() != nullptr && g.ring.load() > 0; }, 5000);
        if (!ok2) Fail("no line was offered the call");
        if (ok2 && g.offeredLine.load() != static_cast<void*>(destination)) ok2 = (Fail("the call did not ring at line 3"), false);
        if (ok2) {
            CCall* call = g.offered.load();
            std::string name, num;
            LONG reason = 0;
            call->get_RedirectingIDNumber(num);
            call->get_RedirectingIDName(name);
            call->get_CallReason(&reason);
            std::printf("line 3 rings; redirected by %s (%s), reason 0x%lx\n", num.c_str(), name.c_str(),
                        static_cast<unsigned long>(reason));
            if (num != number || reason != static_cast<LONG>(LINECALLREASON_FWDUNCOND))
                ok2 = (Fail("the redirecting information is missing"), false);
        }
        if (ok2) {
            VARIANT_BOOL_T answered = 0;
            g.offered.load()->Answer(&answered);
            ok2 = answered && PumpUntil([] { return g.connected.load() >= 2; }, 5000);
            if (!ok2) Fail("line 3 did not answer");
            else std::printf("line 3 answered\n");
        }
        outgoing->Drop();
        if (PumpUntil([] { return g.disconnected.load() >= 1; }, 5000) && g.offered.load()) g.offered.load()->Drop();
        if (ok2 && !PumpUntil([] { return g.endCall.load() >= 2; }, 5000)) ok2 = (Fail("the call did not end"), false);
        CLine::ReleaseCall(outgoing);
        if (!ok2) break;

        // Clearing: the address's list is emptied and the line wrapper forwards the address with no list,
        // which ends its forwarding.
        address->ForwardList_Clear();
        int before = g.forwardChanges.load();
        DWORD cleared = forwarded->Forward(address->GetAddressID(), nullptr, 0, nullptr, nullptr);
        if (cleared != 0) { Fail("clearing the forwarding was refused"); break; }
        if (!PumpUntil([before] { return g.forwardChanges.load() > before; }, 5000)) { Fail("clearing was not reported"); break; }
        address->get_ForwardNumEntries(&entries);
        std::printf("forwarding cleared: %ld entries\n", static_cast<long>(entries));
        if (entries != 0) { Fail("the forwarding did not clear"); break; }
        result = 0;
    } while (false);

    if (address) address->ForwardList_Clear();
    if (entry && entry->Release() == 0) entry->Destroy();
    VARIANT_BOOL_T closed = 0;
    for (CLine* line : {caller, forwarded, destination})
        if (line) line->Close(&closed);
    if (lines->Release() == 0) lines->Destroy();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("forward", RunForward);
