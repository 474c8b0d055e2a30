// Call control: line 1 calls line 2, which answers; line 1 holds the call and takes it back; line 2
// gathers the digits that line 1 generates until a number sign; then line 2 transfers the call to line 3
// (a consultation call that line 3 answers), and line 1 ends up talking to line 3.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <cstdio>

#include "DemoHost.h"

namespace {

using Vesmor::TAPICall;
using Vesmor::TAPILine;
using Vesmor::TAPI_CALLSTATE;

struct ControlState {
    std::mutex lock;
    std::shared_ptr<TAPICall> offered[3];  // the newest offered call of lines 1 to 3
    std::shared_ptr<TAPILine> lines[3];
    std::atomic<int> holds{0};
    std::atomic<int> gatherEnds{0};
    std::atomic<int32_t> gatherReason{0};
    std::string gathered;  // written before gatherEnds is raised
    std::shared_ptr<TAPICall> Offered(int i) {
        std::lock_guard<std::mutex> guard(lock);
        return offered[i];
    }
};

ControlState s;

bool WaitState(const std::shared_ptr<TAPICall>& call, TAPI_CALLSTATE state) {
    return demo::PumpUntil([&] { return call->CallState() == state; }, 5000);
}

int RunCallControl(Vesmor::VesmorCtl&) {
    using namespace demo;
    SetListener([](const Event& e) {
        switch (e.number) {
        case ev::OnOffering: {
            std::shared_ptr<TAPILine> owner = e.call ? e.call->LineOwner() : nullptr;
            std::lock_guard<std::mutex> guard(s.lock);
            for (int i = 0; i < 3; ++i)
                if (owner && s.lines[i] == owner) s.offered[i] = e.call;
            break;
        }
        case ev::OnHold: ++s.holds; break;
        case ev::OnGatherDigitsTerminated: {
            const auto& args = e.As<Vesmor::OnGatherDigitsTerminatedArgs>();
            s.gathered = args.GatheredDigits();
            s.gatherReason.store(static_cast<int32_t>(args.TerminateReason()));
            ++s.gatherEnds;
            break;
        }
        default: break;
        }
    });

    std::shared_ptr<TAPILine> line[3] = {LineAt(0), LineAt(1), LineAt(2)};
    int result = 1;
    std::shared_ptr<TAPICall> one, two, three, consultation;
    do {
        if (!line[0] || !line[1] || !line[2]) { Fail("call control needs three lines"); break; }
        bool opened = true;
        for (int i = 0; i < 3; ++i) {
            {
                std::lock_guard<std::mutex> guard(s.lock);
                s.lines[i] = line[i];
            }
            opened = opened && line[i]->Open();
        }
        if (!opened) { Fail("a line did not open"); break; }

        std::printf("line 1 calls line 2 (%s)\n", AddressOf(line[1]).c_str());
        one = line[0]->MakeCall(AddressOf(line[1]));
        if (!one) { Fail("the call was not placed"); break; }
        if (!PumpUntil([] { return s.Offered(1) != nullptr; }, 5000)) { Fail("line 2 was not offered"); break; }
        two = s.Offered(1);
        if (!two->Answer() || !WaitState(one, TAPI_CALLSTATE::CALLSTATE_CONNECTED)) { Fail("the call did not connect"); break; }

        std::printf("line 1 holds the call\n");
        if (!one->Hold() || !PumpUntil([] { return s.holds.load() > 0; }, 5000)) { Fail("the call was not held"); break; }
        std::printf("line 1 takes the call back\n");
        if (!one->UnHold() || !WaitState(one, TAPI_CALLSTATE::CALLSTATE_CONNECTED)) { Fail("the call did not come back"); break; }

        std::printf("line 2 gathers up to 8 digits ending with '#'; line 1 sends 2580#\n");
        two->GatherDigitsEx(8, "#");
        const bool sent = one->GenerateDTMF("2580#", Vesmor::TAPI_DIGITMODE::DIGITMODE_DTMF);
        if (!sent || !PumpUntil([] { return s.gatherEnds.load() > 0; }, 5000)) { Fail("the gathering did not end"); break; }
        std::printf("gathered '%s' (reason %ld)\n", s.gathered.c_str(), static_cast<long>(s.gatherReason.load()));
        if (s.gathered != "2580#" ||
            s.gatherReason.load() != static_cast<int32_t>(Vesmor::LINEGATHERTERM::GATHERTERM_TERMDIGIT)) {
            Fail("the gathering did not end with the number sign");
            break;
        }

        std::printf("line 2 transfers the call to line 3 (%s)\n", AddressOf(line[2]).c_str());
        if (!two->SetupTransfer()) { Fail("the transfer was not set up"); break; }
        consultation = line[1]->ConsultCall();
        if (!consultation || !WaitState(consultation, TAPI_CALLSTATE::CALLSTATE_DIALTONE)) { Fail("no consultation call"); break; }
        consultation->Dial(AddressOf(line[2]));
        if (!PumpUntil([] { return s.Offered(2) != nullptr; }, 5000)) { Fail("line 3 was not offered"); break; }
        three = s.Offered(2);
        if (!three->Answer() || !WaitState(consultation, TAPI_CALLSTATE::CALLSTATE_CONNECTED)) { Fail("line 3 did not answer"); break; }
        if (!two->CompleteTransfer(Vesmor::TRANSFERMODE::TRANSFERMODE_TRANSFER) ||
            !WaitState(two, TAPI_CALLSTATE::CALLSTATE_IDLE)) {
            Fail("the transfer did not complete");
            break;
        }
        std::string connected;
        PumpUntil([&] {
            connected = one->ConnectedIDNumber();
            return connected == AddressOf(line[2]);
        }, 5000);
        std::printf("line 1 is connected to %s\n", connected.c_str());
        if (connected != AddressOf(line[2]) || three->CallState() != TAPI_CALLSTATE::CALLSTATE_CONNECTED) {
            Fail("line 1 is not connected to line 3");
            break;
        }

        one->Drop();
        if (!WaitState(three, TAPI_CALLSTATE::CALLSTATE_DISCONNECTED)) { Fail("line 3 did not see the end"); break; }
        three->Drop();
        PumpFor(200);
        result = 0;
    } while (false);

    for (auto* call : {&consultation, &three, &two, &one})
        if (*call) (*call)->Dispose();
    for (const auto& l : line)
        if (l) l->Close();
    std::lock_guard<std::mutex> guard(s.lock);
    for (int i = 0; i < 3; ++i) s.offered[i].reset(), s.lines[i].reset();
    return result;
}

}  // namespace

VESMOR_DEMO_SCENARIO("callcontrol", RunCallControl);
