// A host's plugin that uses the component: loaded and unloaded by the unload test, which itself never
// links the component. One run: a control, a call between the first two lines that plays digits while
// the far end records them, and everything let go again.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Vesmor/Vesmor.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

template <class Pred>
bool PumpUntil(Pred done, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        if (GetTickCount() - start > ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

}  // namespace

// 0 when the call connected, played, recorded and ended; else the number of the step that failed.
extern "C" int VesmorPluginRun(const char* folder, int crossThread) {
    using namespace Vesmor;
    auto control = std::make_unique<VesmorCtl>();
    control->LogFile(std::string(folder) + "/plugin.log");
    control->CrossThreadEvents(crossThread != 0);
    std::mutex offeredLock;  // the offered call is set on the thread that fires
    std::shared_ptr<TAPICall> offeredCall;
    auto offered = [&] {
        std::lock_guard<std::mutex> guard(offeredLock);
        return offeredCall;
    };
    std::atomic<int> connected{0}, ended{0};
    control->OnOffering.Subscribe([&](VesmorCtl&, const OnOfferingArgs& e) {
        std::lock_guard<std::mutex> guard(offeredLock);
        offeredCall = e.Call();
    });
    control->OnConnected.Subscribe([&](VesmorCtl&, const OnConnectedArgs&) { ++connected; });
    control->OnEndCall.Subscribe([&](VesmorCtl&, const OnReferLineArgs&) { ++ended; });
    if (!control->Initialize()) return 1;
    std::shared_ptr<TAPILine> caller = control->Lines()->Item(0), called = control->Lines()->Item(1);
    if (!caller->Open() || !called->Open()) return 2;
    std::shared_ptr<TAPICall> outgoing = caller->MakeCall(called->Address()->Item(0)->DialableAddress());
    if (!outgoing || !PumpUntil([&] { return offered() != nullptr; }, 5000)) return 3;
    std::shared_ptr<TAPICall> answered = offered();
    if (!answered->Answer() || !PumpUntil([&] { return connected.load() >= 2; }, 5000)) return 4;
    if (!answered->Record("MONITOR:DTMF|" + std::string(folder) + "/plugin.wav")) return 5;
    if (!outgoing->PlaybackFile("DTMF:GENERATE?1")) return 6;
    PumpUntil([] { return false; }, 100);
    answered->StopRecord();
    outgoing->Drop();
    answered->Drop();
    if (!PumpUntil([&] { return ended.load() >= 2; }, 5000)) return 7;
    answered.reset();
    {
        std::lock_guard<std::mutex> guard(offeredLock);
        offeredCall.reset();
    }
    outgoing.reset();
    caller.reset();
    called.reset();
    control->Uninitialize();
    control.reset();
    return 0;
}
