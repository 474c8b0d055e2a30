// A host that runs one control for months: what a call, a start-up or a control used goes back when it
// ends, so the heap in use stays flat however many of them the control has been through.
//
// The byte bounds read the C library's heap (mallinfo2, the bytes in use, pooled chunks included). Under
// AddressSanitizer and ThreadSanitizer the sanitizer's allocator serves every block (the heap's figures
// do not move, and freed blocks wait in a quarantine), so there the tests check what the class library
// keeps instead: the wrappers the registry owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vesmor/Vesmor.h"
#include "engine/HeapTrend.h"
#include "engine/TestFiles.h"
#include "managed/Binding.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiConnection.h"

namespace {

using namespace Vesmor;
using detail::Binding;
using testheap::HeapTrend;
using testheap::kSanitized;

// The request registry keeps a completed request 5 s for late waiters; the test's calls come faster
// than a host's, so its clock moves on 6 s after each call and the records of a call go with the next
// call's messages, as they would on a host that takes calls all month.
std::atomic<uint64_t> g_clockOffset{0};
uint64_t AheadClock() { return GetTickCount64() + g_clockOffset.load(); }

class MemoryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        vtapi::Timing timing = vtapi::GetTiming();
        timing.dialingMs = 0;
        timing.proceedingMs = 0;
        vtapi::SetTiming(timing);
        CTapiConnection::SetRequestClock(&AheadClock);
        wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        control = std::make_unique<VesmorCtl>();
        control->LogFile(dir.File("memory.log"));
        control->CrossThreadEvents(GetParam());
        control->OnOffering.Subscribe([this](VesmorCtl&, const OnOfferingArgs& e) {
            SetOffered(e.Call());
            SetEvent(wake);
        });
        control->OnConnected.Subscribe([this](VesmorCtl&, const OnConnectedArgs&) {
            ++connected;
            SetEvent(wake);
        });
        control->OnEndCall.Subscribe([this](VesmorCtl&, const OnReferLineArgs&) {
            ++ended;
            SetEvent(wake);
        });
    }
    void TearDown() override {
        control.reset();
        Pump([] { return false; }, 0);
        // A wrapper that an event thread is letting go of may hold the engine a moment longer.
        EXPECT_TRUE(Pump([] { return vtapi::ApplicationCount() == 0; }));
        CloseHandle(wake);
        CTapiConnection::SetRequestClock(nullptr);
        g_clockOffset = 0;
        EXPECT_TRUE(vtapi::Reset());
    }

    // Handles this thread's messages until done() holds; wakes for events fired on other threads.
    template <class Pred>
    bool Pump(Pred done, DWORD ms = 5000) {
        const DWORD start = GetTickCount();
        for (;;) {
            MSG msg;
            for (int n = 0; n < 50 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (done()) return true;
            if (GetTickCount() - start > ms) return false;
            MsgWaitForMultipleObjects(1, &wake, FALSE, 5, QS_ALLINPUT);
        }
    }

    // One call from line 1 to line 2: answered, connected, dropped at both ends, ended at both.
    void OneCall(const std::shared_ptr<TAPILine>& from, const std::string& number) {
        SetOffered(nullptr);
        connected = 0;
        ended = 0;
        std::shared_ptr<TAPICall> outgoing = from->MakeCall(number);
        ASSERT_NE(outgoing, nullptr);
        ASSERT_TRUE(Pump([&] { return Offered() != nullptr; }));
        std::shared_ptr<TAPICall> incoming = Offered();
        ASSERT_TRUE(incoming->Answer());
        ASSERT_TRUE(Pump([&] { return connected.load() >= 2; }));
        outgoing->Drop();
        incoming->Drop();
        ASSERT_TRUE(Pump([&] { return ended.load() >= 2; }));
        SetOffered(nullptr);
        g_clockOffset += 6000;
    }

    // The call last offered (set on the thread that fires, read on the test's).
    std::shared_ptr<TAPICall> Offered() {
        std::lock_guard<std::mutex> guard(offeredLock);
        return offered;
    }
    void SetOffered(std::shared_ptr<TAPICall> call) {
        std::lock_guard<std::mutex> guard(offeredLock);
        offered = std::move(call);
    }

    ScratchDir dir;
    HANDLE wake = nullptr;
    std::unique_ptr<VesmorCtl> control;
    std::mutex offeredLock;
    std::shared_ptr<TAPICall> offered;
    std::atomic<int> connected{0}, ended{0};
};

// Per call, after the first calls have filled the pools and caches, 2,000 calls in each delivery mode.
TEST_P(MemoryTest, ALongLivedControlHoldsNothingPerCall) {
    const int calls = 2000;
    ASSERT_TRUE(control->Initialize());
    std::shared_ptr<TAPILine> caller = control->Lines()->Item(0), called = control->Lines()->Item(1);
    ASSERT_TRUE(caller->Open());
    ASSERT_TRUE(called->Open());
    const std::string number = called->Address()->Item(0)->DialableAddress();
    // The registry owns the lines and phones of the start-up (the line wrappers own the addresses).
    const size_t devices = static_cast<size_t>(control->Lines()->Length() + control->Phones()->Length());
    for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(OneCall(caller, number));
    HeapTrend trend;
    for (int i = 0; i < calls; ++i) {
        ASSERT_NO_FATAL_FAILURE(OneCall(caller, number));
        trend.Sample();
    }
    // No call's wrapper stays (the last one's goes right after its end is raised).
    EXPECT_TRUE(Pump([&] { return Binding::OwnedCount() == devices; })) << Binding::OwnedCount() << " owned";
    if (!kSanitized) {
        EXPECT_LT(trend.PerStep(), 16.0) << trend.Text();
    }
}

// A wrapper the host kept stays what it was after its call ended and the registry let go of it.
TEST_P(MemoryTest, AKeptCallWrapperOutlivesItsCall) {
    ASSERT_TRUE(control->Initialize());
    std::shared_ptr<TAPILine> caller = control->Lines()->Item(0), called = control->Lines()->Item(1);
    ASSERT_TRUE(caller->Open());
    ASSERT_TRUE(called->Open());
    SetOffered(nullptr);
    std::shared_ptr<TAPICall> outgoing = caller->MakeCall(called->Address()->Item(0)->DialableAddress());
    ASSERT_NE(outgoing, nullptr);
    ASSERT_TRUE(Pump([&] { return Offered() != nullptr; }));
    std::weak_ptr<TAPICall> incoming = Offered();
    Offered()->Answer();
    ASSERT_TRUE(Pump([&] { return connected.load() >= 2; }));
    const int32_t handle = outgoing->Handle();
    outgoing->Drop();
    incoming.lock()->Drop();
    SetOffered(nullptr);
    ASSERT_TRUE(Pump([&] { return ended.load() >= 2; }));
    // The kept one still answers for its call; the one nobody kept is gone.
    EXPECT_FALSE(outgoing->IsDisposed());
    EXPECT_EQ(outgoing->CallState(), TAPI_CALLSTATE::CALLSTATE_IDLE);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(outgoing->LineOwner(), caller);
    EXPECT_TRUE(Pump([&] { return incoming.expired(); }));
}

// Start-ups, 1,000 after the first 100: each cycle initialises, is refused a second Initialize and uninitialises; the wrappers of
// the start-ups before go with the enumerations that replaced them.
TEST_P(MemoryTest, InitializeCyclesHoldNothingPerCycle) {
    const int cycles = 1000;
    std::shared_ptr<TAPILine> kept;
    auto cycle = [&] {
        ASSERT_TRUE(control->Initialize());
        ASSERT_FALSE(control->Initialize());
        kept = control->Lines()->Item(0);
        ASSERT_NE(kept, nullptr);
        control->Uninitialize();
    };
    for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
    HeapTrend trend;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle());
        trend.Sample();
    }
    // Nothing of an ended start-up is owned; a line wrapper the host kept still answers.
    EXPECT_EQ(Binding::OwnedCount(), 0u);
    EXPECT_FALSE(kept->DeviceName().empty());
    // A cycle kept 34.5 KB before; what stays now is the heap's own drift (a few tens of bytes a
    // cycle in this process's figures, none of it left when the control goes).
    if (!kSanitized) {
        EXPECT_LT(trend.PerStep(), 128.0) << trend.Text();
    }
}

// Controls that go while their call records (to a file, monitoring DTMF) and plays: each gives back
// its call, player, recorder, file and wave devices, so the next control records on the same line and
// file, and 50 of them leave the heap where it was.
TEST_P(MemoryTest, ControlsThatRecordedLeaveNothingBehind) {
    control.reset();
    const std::string file = dir.File("recorded.wav");
    auto recordAndGo = [&] {
        auto one = std::make_unique<VesmorCtl>();
        one->LogFile(dir.File("recorder.log"));
        one->CrossThreadEvents(GetParam());
        SetOffered(nullptr);
        std::atomic<int> up{0};
        one->OnOffering.Subscribe([&](VesmorCtl&, const OnOfferingArgs& e) {
            SetOffered(e.Call());
            SetEvent(wake);
        });
        one->OnConnected.Subscribe([&](VesmorCtl&, const OnConnectedArgs&) {
            ++up;
            SetEvent(wake);
        });
        ASSERT_TRUE(one->Initialize());
        std::shared_ptr<TAPILine> caller = one->Lines()->Item(0), called = one->Lines()->Item(1);
        ASSERT_TRUE(caller->Open());
        ASSERT_TRUE(called->Open());
        std::shared_ptr<TAPICall> outgoing = caller->MakeCall(called->Address()->Item(0)->DialableAddress());
        ASSERT_NE(outgoing, nullptr);
        ASSERT_TRUE(Pump([&] { return Offered() != nullptr; }));
        std::shared_ptr<TAPICall> answered = Offered();
        SetOffered(nullptr);
        ASSERT_TRUE(answered->Answer());
        ASSERT_TRUE(Pump([&] { return up.load() >= 2; }));
        ASSERT_TRUE(answered->Record("MONITOR:DTMF|" + file));
        ASSERT_TRUE(outgoing->PlaybackFile("DTMF:GENERATE?1"));
        Pump([] { return false; }, 40);
        // The host lets go of everything with the call up, the recording and the playback running.
        answered.reset();
        outgoing.reset();
        caller.reset();
        called.reset();
        one.reset();
        ASSERT_TRUE(Pump([] { return vtapi::ApplicationCount() == 0; }));
    };
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(recordAndGo());
    HeapTrend trend;
    for (int i = 0; i < 50; ++i) {
        ASSERT_NO_FATAL_FAILURE(recordAndGo());
        trend.Sample();
    }
    // A control kept about 90 KB before (and the first one the line's devices and the file).
    if (!kSanitized) {
        EXPECT_LT(trend.PerStep(), 4096.0) << trend.Text();
    }
}

// A host that subscribed to no call event: a ringing call whose caller hung up stays on the far line
// (disconnected) with its wrapper, which drops it, and the line takes the next call.
TEST_P(MemoryTest, ARingingCallItsCallerDroppedHasAWrapperWithoutCallEvents) {
    auto bare = std::make_unique<VesmorCtl>();
    control.reset();
    bare->LogFile(dir.File("bare.log"));
    bare->CrossThreadEvents(GetParam());
    ASSERT_TRUE(bare->Initialize());
    std::shared_ptr<TAPILine> caller = bare->Lines()->Item(0), called = bare->Lines()->Item(1);
    ASSERT_TRUE(caller->Open());
    ASSERT_TRUE(called->Open());
    const std::string number = called->Address()->Item(0)->DialableAddress();
    std::shared_ptr<TAPICall> outgoing = caller->MakeCall(number);
    ASSERT_NE(outgoing, nullptr);
    ASSERT_TRUE(Pump([&] { return called->Calls()->Length() == 1; }));
    outgoing->Drop();
    outgoing.reset();
    ASSERT_TRUE(Pump([&] {
        std::shared_ptr<TAPICall> ringing = called->Calls()->Item(0);
        return ringing && ringing->CallState() == TAPI_CALLSTATE::CALLSTATE_DISCONNECTED;
    }));
    std::shared_ptr<TAPICall> left = called->Calls()->Item(0);
    ASSERT_NE(left, nullptr);
    left->Drop();
    left.reset();
    ASSERT_TRUE(Pump([&] { return called->Calls()->Length() == 0 && caller->Calls()->Length() == 0; }));
    // Not busy for good: the next call rings there again.
    outgoing = caller->MakeCall(number);
    ASSERT_NE(outgoing, nullptr);
    ASSERT_TRUE(Pump([&] {
        std::shared_ptr<TAPICall> ringing = called->Calls()->Item(0);
        return ringing && ringing->CallState() == TAPI_CALLSTATE::CALLSTATE_OFFERING;
    }));
    outgoing->Drop();
    outgoing.reset();
    caller.reset();
    called.reset();
    bare->Uninitialize();
}

INSTANTIATE_TEST_SUITE_P(DeliveryModes, MemoryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("CrossThread") : std::string("HiddenWindow");
                         });

}  // namespace
