// A small host: calls line 2 from line 1, answers, plays a file (if given) and three digits into the
// call, records the other end with DTMF detection, and prints what it heard. It leaves, as every host
// does, the control's log Vesmor_log.txt in its working folder (LogFile moves it, "" turns it off),
// and its recording vesmor-host.wav beside it.
//   vesmor-host [wave file to play]
#include <Vesmor/Vesmor.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

using namespace Vesmor;

// Runs the control's message loop until done() holds or ms have passed.
static bool PumpUntil(VesmorCtl& control, const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        control.DoEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int main(int argc, char** argv) {
    try {
        VesmorCtl control;
        std::shared_ptr<TAPICall> answered;
        std::string digits;
        int connected = 0, played = 0, recorded = 0, ended = 0;
        control.OnOffering.Subscribe([&](VesmorCtl&, const OnOfferingArgs& e) {
            answered = e.Call();
            answered->Answer();
        });
        control.OnConnected.Subscribe([&](VesmorCtl&, const OnConnectedArgs&) { ++connected; });
        control.OnDTMF.Subscribe([&](VesmorCtl&, const OnDTMFArgs& e) { digits += char(e.KeyCode()); });
        control.OnPlayBackComplete.Subscribe([&](VesmorCtl&, const OnReferCallArgs&) { ++played; });
        control.OnRecordComplete.Subscribe([&](VesmorCtl&, const OnReferCallArgs&) { ++recorded; });
        control.OnEndCall.Subscribe([&](VesmorCtl&, const OnReferLineArgs&) { ++ended; });

        control.Initialize();
        auto from = control.Lines()->Item(0), to = control.Lines()->Item(1);
        if (!from || !to || !from->Open() || !to->Open()) return std::puts("two lines are needed"), 1;
        const std::string number = to->Address()->Item(0)->DialableAddress();
        std::printf("calling %s from %s\n", number.c_str(), from->Name().c_str());
        auto call = from->MakeCall(number);
        if (!call || !PumpUntil(control, [&] { return connected >= 2; }, 5000))
            return std::puts("the call did not connect"), 1;

        answered->Record("MONITOR:DTMF|vesmor-host.wav");
        const int playbacks = argc > 1 ? 2 : 1;
        if (argc > 1) call->PlaybackFile(argv[1]);  // the digits wait until it has played
        call->PlaybackFile("DTMF:GENERATE?42#");
        PumpUntil(control, [&] { return played >= playbacks && digits.size() >= 3; }, 10000);
        answered->StopRecord();
        PumpUntil(control, [&] { return recorded > 0; }, 3000);
        std::printf("played %d, heard \"%s\", recorded to vesmor-host.wav\n", played, digits.c_str());

        call->Drop();
        answered->Drop();
        call->Deallocate();
        answered->Deallocate();
        PumpUntil(control, [&] { return ended >= 2; }, 3000);  // both lines have let their call go
        from->Close();
        to->Close();
        control.Uninitialize();
        return digits == "42#" ? 0 : 1;
    } catch (const VesmorException& e) {
        std::fprintf(stderr, "vesmor-host: %s\n", e.what());
        return 1;
    }
}
