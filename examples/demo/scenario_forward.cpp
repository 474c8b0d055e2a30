// The forward scenario: line 2's address is forwarded unconditionally to line 3's number; line 1 calls
// line 2, the call rings at line 3, which answers and shows who redirected it; then the forwarding is
// cleared and the address status shows no entry.

#include <atomic>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>

#include "DemoHost.h"
#include "EngineAccess.h"

namespace {

using Vesmor::TAPICall;
using Vesmor::TAPILine;

// Sets unconditional forwarding on one line, calls it from a second and checks that the call
// arrives at a third with the right redirecting details, then clears the forwarding. The listener
// only records: it keeps the offered call and its line under a lock and counts the other events.
// RunForward does each step and then pumps until the matching count is reached, so the address
// status is read only after a forwarding change was reported. A failed step leaves the single-pass
// loop for the common cleanup, and the result turns to 0 only after the last check.
struct ForwardState {
    std::mutex lock;
    std::shared_ptr<TAPICall> offered;
    std::shared_ptr<TAPILine> offeredLine;
    std::atomic<int> ring{0};
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> endCall{0};
    std::atomic<int> forwardChanges{0};
    // Returns a copy, so the caller's pointer keeps the call alive after the lock is released,
    // even if the listener stores another one.
    std::shared_ptr<TAPICall> Offered() {
        std::lock_guard<std::mutex> guard(lock);
        return offered;
    }
};

// Kept at namespace scope so that the listener and the wait conditions can reach it without
// captures. Nothing resets the counters, so the thresholds below count from the start of the
// program.
ForwardState g;

int RunForward(Vesmor::VesmorCtl&) {
    using namespace demo;
    using Vesmor::LINEFORWARDMODE;
    SetListener([](const Event& e) {
        switch (e.number) {
        case ev::OnOffering: {
            std::lock_guard<std::mutex> guard(g.lock);
            g.offeredLine = e.call ? e.call->LineOwner() : nullptr;
            g.offered = e.call;
            break;
        }
        case ev::OnRing: ++g.ring; break;
        case ev::OnConnected: ++g.connected; break;
        case ev::OnDisConnected: ++g.disconnected; break;
        case ev::OnEndCall: ++g.endCall; break;
        case ev::OnAddressStateChange:
            // The value is tested as a bit mask: other address state changes raise the same event
            // and must not end the wait for a forwarding change.
            if (e.Number(0) & static_cast<int64_t>(Vesmor::LINEADDRESSSTATE::ADDRESSSTATE_FORWARD)) ++g.forwardChanges;
            break;
        default: break;
        }
    });

    std::shared_ptr<TAPILine> caller = LineAt(0), forwarded = LineAt(1), destination = LineAt(2);
    std::shared_ptr<Vesmor::TAPIAddress> address;
    int result = 1;
    do {
        if (!caller || !forwarded || !destination) { Fail("the scenario needs three lines"); break; }
        // A break inside the loop would leave only that loop, so this flag stops further opens
        // after the first failure and then ends the scenario.
        bool opened = true;
        for (const auto& line : {caller, forwarded, destination})
            if (opened && !line->Open()) { Fail("a line did not open"); opened = false; }
        if (!opened) break;
        address = forwarded->Address()->Item(0);
        if (!address) { Fail("line 2 has no address"); break; }

        const std::string target = AddressOf(destination);
        Vesmor::ForwardEntry entry;
        entry.Mode(LINEFORWARDMODE::FORWARDMODE_UNCOND);
        entry.DestAddress(target);
        // The entry has to be in the list before Forward is called, as Forward takes no arguments
        // of its own.
        address->ForwardList()->AddEntry(entry);
        const bool ok = address->Forward();
        std::printf("forwarding %s unconditionally to %s: %s\n", AddressOf(forwarded).c_str(), target.c_str(),
                    ok ? "done" : "refused");
        if (!ok) { Fail("the forwarding was refused"); break; }
        if (!PumpUntil([] { return g.forwardChanges.load() >= 1; }, 5000)) { Fail("no forwarding change was reported"); break; }
        int32_t entries = address->State()->ForwardNumEntries();
        std::shared_ptr<Vesmor::ForwardEntry> shown;
        try {
            if (entries == 1) shown = address->State()->ForwardGetEntry(0);
        } catch (const Vesmor::VesmorException& e) {
            Fail("the address status has no entry 0", e);
        }
        // Covers a wrong count, where the entry was not asked for, as well as an exception, which
        // leaves the pointer null.
        if (entries != 1 || !shown) {
            Fail("the address status does not show the forwarding");
            break;
        }
        std::printf("address status: %ld entry, mode 0x%lx to %s\n", static_cast<long>(entries),
                    static_cast<unsigned long>(shown->Mode()), shown->DestAddress().c_str());

        std::string number = AddressOf(forwarded);
        std::printf("calling %s from %s\n", number.c_str(), caller->Name().c_str());
        std::shared_ptr<TAPICall> outgoing = caller->MakeCall(number);
        if (!outgoing) { Fail("the call was not placed"); break; }
        // Both events are awaited, since the offer supplies the call object and the ring shows
        // that the line was alerted.
        bool ok2 = PumpUntil([] { return g.Offered() != nullptr && g.ring.load() > 0; }, 5000);
        if (!ok2) Fail("no line was offered the call");
        std::shared_ptr<TAPICall> call = g.Offered();
        if (ok2) {
            // The guard ends with this block. The later calls to Offered and the listener take the
            // same mutex, so holding it longer would block them.
            std::lock_guard<std::mutex> guard(g.lock);
            if (g.offeredLine != destination) ok2 = (Fail("the call did not ring at line 3"), false);
        }
        if (ok2) {
            const std::string num = call->RedirectingIDNumber(), name = call->RedirectingIDName();
            const auto reason = call->CallReason();
            std::printf("line 3 rings; redirected by %s (%s), reason 0x%lx\n", num.c_str(), name.c_str(),
                        static_cast<unsigned long>(reason));
            if (num != number || reason != Vesmor::LINECALLREASON::CALLREASON_FWDUNCOND)
                ok2 = (Fail("the redirecting information is missing"), false);
        }
        if (ok2) {
            // Two connects are needed, one for each end of the call. If Answer fails there is no
            // wait at all.
            ok2 = call->Answer() && PumpUntil([] { return g.connected.load() >= 2; }, 5000);
            if (!ok2) Fail("line 3 did not answer");
            else std::printf("line 3 answered\n");
        }
        // The hang-up also runs when a check above failed, so that a placed call is not left
        // standing. The far end drops its side once a disconnect has been seen.
        outgoing->Drop();
        if (PumpUntil([] { return g.disconnected.load() >= 1; }, 5000) && g.Offered()) g.Offered()->Drop();
        // Tested only while all went well, so an earlier failure is not followed by a second
        // message about the ending.
        if (ok2 && !PumpUntil([] { return g.endCall.load() >= 2; }, 5000)) ok2 = (Fail("the call did not end"), false);
        outgoing->Dispose();
        if (!ok2) break;

        // Clearing: the address's list is emptied and the line forwards the address with no list, which
        // ends its forwarding.
        address->ForwardList()->Clear();
        // The count already includes the change made when forwarding was set. Taking it before the
        // clearing makes the wait need a new one: with 1 here, it ends at 2.
        int before = g.forwardChanges.load();
        if (!CancelForwarding(*forwarded, address->AddressID())) { Fail("clearing the forwarding was refused"); break; }
        if (!PumpUntil([before] { return g.forwardChanges.load() > before; }, 5000)) { Fail("clearing was not reported"); break; }
        entries = address->State()->ForwardNumEntries();
        std::printf("forwarding cleared: %ld entries\n", static_cast<long>(entries));
        if (entries != 0) { Fail("the forwarding did not clear"); break; }
        result = 0;
    } while (false);

    // Early exits arrive here with the entry still in the list; after a full run it is already
    // empty.
    if (address) address->ForwardList()->Clear();
    for (const auto& line : {caller, forwarded, destination})
        if (line) line->Close();
    std::shared_ptr<TAPICall> offered;
    {
        std::lock_guard<std::mutex> guard(g.lock);
        // The call is moved out under the lock and disposed after it, so an event raised by
        // Dispose can still enter the listener's locked part. The move also leaves the global
        // state without a reference to the call.
        offered = std::move(g.offered);
        g.offeredLine.reset();
    }
    if (offered) offered->Dispose();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("forward", RunForward);
