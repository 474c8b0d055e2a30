// Line 1 calls line 2 and line 2 answers; both calls switch to passthrough, each side writes 64 KiB of
// random bytes and receives exactly the other side's bytes, told by OnDataPassThrough.

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "DemoHost.h"

namespace {

using Vesmor::TAPICall;
using Vesmor::TAPILine;

// Sends random bytes both ways over a connected call in passthrough mode and checks that each side
// gets exactly what the other sent. The listener reads each block as it is announced and appends
// it to the buffer of the receiving call, adding up the announced sizes separately. RunPassthrough
// connects the calls, switches both to passthrough, writes, then pumps until both buffers are full
// before it compares them. The mutex guards the offered call, the buffers and the sums, which the
// listener and the scenario share.
struct PassthroughState {
    std::mutex lock;
    std::shared_ptr<TAPICall> offered;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::map<const TAPICall*, std::vector<uint8_t>> received;
    std::map<const TAPICall*, long> counted;
    size_t Received(const std::shared_ptr<TAPICall>& call) {
        std::lock_guard<std::mutex> guard(lock);
        // The raw pointer serves only as a key. Looking up a call that has received nothing
        // creates an empty buffer, so the answer is 0.
        return received[call.get()].size();
    }
    std::shared_ptr<TAPICall> Offered() {
        std::lock_guard<std::mutex> guard(lock);
        return offered;
    }
};

int RunPassthrough(Vesmor::VesmorCtl&) {
    using namespace demo;
    // Static, so the listener can use it without a capture and it outlives this function.
    static PassthroughState s;
    SetListener([](const Event& e) {
        switch (e.number) {
        case ev::OnOffering: {
            std::lock_guard<std::mutex> guard(s.lock);
            s.offered = e.call;
            break;
        }
        case ev::OnConnected: ++s.connected; break;
        case ev::OnDisConnected: ++s.disconnected; break;
        case ev::OnDataPassThrough: {
            if (!e.call) break;
            // The block is read in the handler: the call keeps only the newest one.
            std::optional<std::vector<uint8_t>> bytes = e.call->Passthrough_Read();
            // Taken after the block has been read, so the mutex is not held during the call into
            // the engine.
            std::lock_guard<std::mutex> guard(s.lock);
            auto& all = s.received[e.call.get()];
            // A read without data adds nothing here while the announced size is still counted
            // below, so the final comparison of the two would show the gap.
            if (bytes) all.insert(all.end(), bytes->begin(), bytes->end());
            s.counted[e.call.get()] += static_cast<long>(e.Number(0));
            break;
        }
        default: break;
        }
    });

    std::shared_ptr<TAPILine> one = LineAt(0), two = LineAt(1);
    int result = 1;
    std::shared_ptr<TAPICall> outgoing;
    do {
        if (!one || !two) { Fail("passthrough needs two lines"); break; }
        if (!one->Open() || !two->Open()) { Fail("a line did not open"); break; }
        outgoing = one->MakeCall(AddressOf(two));
        if (!outgoing) { Fail("the call was not placed"); break; }
        if (!PumpUntil([] { return s.Offered() != nullptr; }, 5000)) { Fail("line 2 was not offered the call"); break; }
        std::shared_ptr<TAPICall> incoming = s.Offered();
        incoming->Answer();
        if (!PumpUntil([] { return s.connected.load() >= 2; }, 5000)) { Fail("the call did not connect"); break; }

        try {
            // Both ends are switched before the first write, so neither side sends to a call that
            // is not yet in passthrough.
            outgoing->PassthroughMode(true);
            incoming->PassthroughMode(true);
        } catch (const Vesmor::VesmorException& e) {
            Fail("passthrough was refused", e);
            break;
        }
        // Reads the mode back, as a setter that did not throw is not taken as proof.
        if (!outgoing->PassthroughMode() || !incoming->PassthroughMode()) { Fail("passthrough did not start"); break; }
        // A fixed seed makes each run send the same bytes, so a failure can be repeated.
        std::mt19937 random(20261219);
        std::vector<uint8_t> fromOne(65536), fromTwo(65536);
        for (auto& b : fromOne) b = static_cast<uint8_t>(random());
        for (auto& b : fromTwo) b = static_cast<uint8_t>(random());
        bool written = true;
        // 65536 / 4096 gives 16 blocks with no remainder, so the end iterator never passes the
        // buffer. A size that 4096 does not divide would need a shorter last block.
        for (size_t at = 0; at < fromOne.size() && written; at += 4096) {
            const bool ok1 = outgoing->Passthrough_Write(std::vector<uint8_t>(fromOne.begin() + at, fromOne.begin() + at + 4096));
            const bool ok2 = incoming->Passthrough_Write(std::vector<uint8_t>(fromTwo.begin() + at, fromTwo.begin() + at + 4096));
            // Both writes are made before either result is looked at; one failure ends the loop.
            written = ok1 && ok2;
        }
        if (!written) { Fail("a passthrough write failed"); break; }
        // The test is "at least", so surplus bytes also end the wait and are then caught by the
        // exact comparison.
        if (!PumpUntil([&] { return s.Received(incoming) >= fromOne.size() && s.Received(outgoing) >= fromTwo.size(); }, 5000)) {
            Fail("not every byte arrived");
            break;
        }
        bool same = false;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            const TAPICall* in = incoming.get();
            const TAPICall* out = outgoing.get();
            // Comparing whole vectors checks length, order and content. The sums must reach 65536
            // as well, so the sizes told by the event have to agree with the data read.
            same = s.received[in] == fromOne && s.received[out] == fromTwo && s.counted[in] == 65536 &&
                   s.counted[out] == 65536;
            std::printf("line 2 received %zu bytes (OnDataPassThrough counts %ld), line 1 received %zu bytes (%ld)\n",
                        s.received[in].size(), s.counted[in], s.received[out].size(), s.counted[out]);
        }
        if (!same) { Fail("the bytes received are not the bytes sent"); break; }
        std::printf("both sides received exactly the other side's 65536 bytes\n");
        outgoing->Drop();
        if (PumpUntil([] { return s.disconnected.load() >= 2; }, 5000)) incoming->Drop();
        PumpFor(100);
        result = 0;
    } while (false);

    if (outgoing) outgoing->Dispose();
    if (one) one->Close();
    if (two) two->Close();
    std::shared_ptr<TAPICall> incoming;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Moving the call out empties the static state, and Dispose then runs without the lock, so
        // a handler that needs the mutex is not blocked.
        incoming = std::move(s.offered);
    }
    if (incoming) incoming->Dispose();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("passthrough", RunPassthrough);
