// The line's call list: a snapshot of it holds every call it hands out, so a call that leaves the list
// and loses its other references meanwhile stays until the snapshot goes; host threads finding calls
// while calls come and go on the monitor thread never touch a call that is gone (the sanitizer builds
// see it when they do).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "LineFixture.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"

namespace linetest {
namespace {

class CallListTest : public ::testing::TestWithParam<bool>, public LineFixture {
protected:
    void SetUp() override { Start(GetParam()); }
    void TearDown() override { Stop(); }
};

// In hidden-window mode nothing reaches the calls while the test does not pump.
class CallSnapshotTest : public ::testing::Test, public LineFixture {
protected:
    void SetUp() override { Start(false); }
    void TearDown() override { Stop(); }
};

TEST_F(CallSnapshotTest, ASnapshotKeepsItsCallsUntilItGoes) {
    CLine* caller = OpenLine(0);
    OpenLine(1);
    CCall* call = nullptr;
    caller->MakeCall(vtapi::LineNumber(vtapi::LineIds().at(1)).c_str(), &call);
    ASSERT_NE(call, nullptr);
    {
        CCallSnapshot snapshot(caller->GetCallArray());
        ASSERT_EQ(snapshot.Calls().size(), 1u);
        EXPECT_EQ(snapshot.Calls()[0], static_cast<CTapiCall*>(call));
        // The call leaves the list and the host lets it go: only the snapshot holds it now.
        VARIANT_BOOL_T done = 0;
        call->Drop();
        EXPECT_EQ(call->Deallocate(&done), S_OK);
        EXPECT_NE(done, 0);
        EXPECT_EQ(caller->GetCallArray().GetCount(), 0u);
        EXPECT_EQ(call->RefCount(), 2);  // the host's and the snapshot's: the line's went with the list
        CLine::ReleaseCall(call);
        EXPECT_TRUE(IsValidCallObject(call));
        EXPECT_EQ(call->GetHandle(), 0u);
    }
    EXPECT_FALSE(IsValidCallObject(call));
    // A later snapshot holds nothing.
    CCallSnapshot empty(caller->GetCallArray());
    EXPECT_TRUE(empty.Calls().empty());
}

TEST_F(CallSnapshotTest, ALookedUpCallIsHeldUntilItsHolderLetsItGo) {
    // What a lookup of a handle finds (a request's reply: a consultation call, a call made, picked up or
    // unparked) comes held: a call ended and let go meanwhile by another holder stays readable until the
    // lookup's holder lets it go.
    CLine* caller = OpenLine(0);
    OpenLine(1);
    CCall* call = nullptr;
    caller->MakeCall(vtapi::LineNumber(vtapi::LineIds().at(1)).c_str(), &call);
    ASSERT_NE(call, nullptr);
    const DWORD handle = call->GetHandle();
    {
        CHeldCall found = caller->GetCall(handle);
        ASSERT_EQ(found.Get(), static_cast<CTapiCall*>(call));
        VARIANT_BOOL_T done = 0;
        call->Drop();
        EXPECT_EQ(call->Deallocate(&done), S_OK);
        CLine::ReleaseCall(call);  // the host lets it go: only the lookup keeps it
        ASSERT_TRUE(IsValidCallObject(call));
        EXPECT_EQ(found->GetHandle(), 0u);
    }
    EXPECT_FALSE(IsValidCallObject(call));
    // Release hands the lookup's reference to the caller.
    caller->MakeCall(vtapi::LineNumber(vtapi::LineIds().at(1)).c_str(), &call);
    ASSERT_NE(call, nullptr);
    CTapiCall* taken = caller->GetCall(call->GetHandle()).Release();
    EXPECT_EQ(taken, static_cast<CTapiCall*>(call));
    EXPECT_EQ(call->RefCount(), 3);  // the line's, the host's and the one taken
    CLine::ReleaseCall(static_cast<CCall*>(taken));
    call->Drop();
    CLine::ReleaseCall(call);
}

TEST_F(CallSnapshotTest, AForwardingHoldsItsConsultationCall) {
    // A line that consults on forwarding hands over its consultation call held: ended and let go by
    // the host meanwhile, it stays readable until the forwarding's caller lets it go.
    CLine* forwarded = OpenLine(0);
    OpenLine(1);
    ASSERT_TRUE(vtapi::SetForwardConsultation(vtapi::LineIds().at(0), true));
    const std::string dest = vtapi::LineNumber(vtapi::LineIds().at(1));
    struct {
        LINEFORWARDLIST list;
        char text[32];
    } block{};
    block.list.dwTotalSize = sizeof block;
    block.list.dwNumEntries = 1;
    block.list.ForwardList[0].dwForwardMode = LINEFORWARDMODE_UNCOND;
    block.list.ForwardList[0].dwDestAddressSize = static_cast<DWORD>(dest.size() + 1);
    block.list.ForwardList[0].dwDestAddressOffset = static_cast<DWORD>(offsetof(decltype(block), text));
    std::memcpy(block.text, dest.c_str(), dest.size() + 1);

    CHeldCall consult;
    ASSERT_EQ(forwarded->CTapiLine::Forward(0, &block.list, 0, &consult, nullptr), 0u);
    ASSERT_TRUE(consult);
    CCall* call = forwarded->AcquireCall(consult->GetHandle(), false);
    ASSERT_EQ(static_cast<CTapiCall*>(call), consult.Get());
    VARIANT_BOOL_T done = 0;
    call->Drop();
    EXPECT_EQ(call->Deallocate(&done), S_OK);
    CLine::ReleaseCall(call);  // only the forwarding's answer holds it now
    ASSERT_TRUE(IsValidCallObject(call));
    EXPECT_EQ(consult->GetHandle(), 0u);
    consult.Reset();
    EXPECT_FALSE(IsValidCallObject(call));
    forwarded->CTapiLine::Forward(0, nullptr, 0, nullptr, nullptr);
}

TEST_F(CallSnapshotTest, TheLineWrappersLookupsHoldWhatTheyFindWhileTheHostLetsCallsGo) {
    // The line wrapper's own lookups (by handle, by state) hand out held calls: a call that the host
    // ends and lets go on its thread while another thread reads what a lookup found stays readable
    // until that answer goes. Nothing is pumped between the host's steps, so its last release frees
    // the call at once.
    CLine* caller = OpenLine(0);
    OpenLine(1);
    const std::string number = vtapi::LineNumber(vtapi::LineIds().at(1));
    std::atomic<bool> stop{false};
    std::atomic<DWORD> current{0};
    std::atomic<int> seen{0};  // lookups that found the current call
    std::thread finder([&] {
        auto readAFewTimes = [&](const CHeldCall& call) {
            if (!call) return;
            if (call->GetHandle() == current.load()) seen.fetch_add(1);
            for (int i = 0; i < 50; ++i) {
                (void)call->GetCallState();
                (void)call->GetHandle();
                std::this_thread::yield();
            }
        };
        while (!stop.load()) {
            readAFewTimes(caller->FindCall(current.load()));
            readAFewTimes(caller->FindCallByState(0xFFFFFFFFu));
        }
    });
    int made = 0;
    for (int round = 0; round < 100; ++round) {
        CCall* call = nullptr;
        caller->MakeCall(number.c_str(), &call);
        if (!call) continue;
        ++made;
        // Once the other thread has found the call, the host ends it and lets it go.
        const int before = seen.load();
        current.store(call->GetHandle());
        while (seen.load() == before) std::this_thread::yield();
        call->Drop();
        VARIANT_BOOL_T done = 0;
        call->Deallocate(&done);
        CLine::ReleaseCall(call);
    }
    stop.store(true);
    finder.join();
    EXPECT_EQ(made, 100);
}

TEST_P(CallListTest, FindingCallsWhileTheyComeAndGoTouchesNoFreedCall) {
    CLine* caller = OpenLine(0);
    CLine* called = OpenLine(1);
    const std::string number = vtapi::LineNumber(vtapi::LineIds().at(1));
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    // Another host thread looks for calls of any state on both lines all the time.
    std::thread finder([&] {
        while (!stop.load()) {
            for (CLine* line : {caller, called}) {
                CCall* call = nullptr;
                line->FindCall(-1, 0, &call);
                if (call) {
                    found.fetch_add(1);
                    CLine::ReleaseCall(call);
                }
            }
        }
    });
    // Calls placed and abandoned at once: the reply of each MakeCall and the call's first state meet on
    // two threads, the called side's calls are never answered.
    int made = 0;
    for (int round = 0; round < 300; ++round) {
        CCall* call = nullptr;
        caller->MakeCall(number.c_str(), &call);
        if (!call) continue;
        ++made;
        call->Drop();
        PumpFor(static_cast<DWORD>(round % 5));
        VARIANT_BOOL_T done = 0;
        call->Deallocate(&done);
        CLine::ReleaseCall(call);
    }
    stop.store(true);
    finder.join();
    EXPECT_EQ(made, 300);
    EXPECT_GT(found.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(DeliveryModes, CallListTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "CrossThread" : "HiddenWindow";
                         });

}  // namespace
}  // namespace linetest
