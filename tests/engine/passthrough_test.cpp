// Passthrough data between two lines of the virtual telephony service: each call's reader hands the
// bytes the other side wrote to the host as OnDataPassThrough.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <thread>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "LineFixture.h"
#include "modem/IOPipe.h"
#include "objects/Call.h"
#include "objects/TAPIAddress.h"

namespace {

using linetest::LineFixture;

// Guards both maps below, whose keys are the addresses of the calls as the event passes them.
std::mutex g_lock;
std::map<void*, std::vector<uint8_t>> g_received;
// Sums the byte counts the events announce, apart from the bytes actually read, so that a test can
// compare the two.
std::map<void*, LONG> g_counted;

void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
    linetest::LineEventLog::Callback(number, object, a, b);
    if (number != EVT_OnDataPassThrough) return;
    auto* call = static_cast<CCall*>(object);
    std::vector<uint8_t> bytes;
    // Read before g_lock is taken, so the lock is not held during a call into the control. Reading
    // leaves the data in the call: a test below gets the same ten bytes again through
    // Passthrough_ReadString.
    call->Passthrough_Read(bytes);
    std::lock_guard<std::mutex> lock(g_lock);
    g_received[object].insert(g_received[object].end(), bytes.begin(), bytes.end());
    g_counted[object] += static_cast<LONG>(a);
}

// The bool parameter goes straight to the fixture's Start, so each test runs once for either
// value.
class Passthrough : public ::testing::TestWithParam<bool>, public LineFixture {
protected:
    void SetUp() override {
        Start(GetParam());
        // Set after Start, so this callback is the one in force. It hands each event on to
        // LineEventLog, which keeps the log of events working.
        control->SetCallBack(&Callback);
        std::lock_guard<std::mutex> lock(g_lock);
        // A new call can get the address of one from an earlier test, so old entries would be
        // counted as its data.
        g_received.clear();
        g_counted.clear();
    }
    void TearDown() override { Stop(); }
    // Line 1 calls line 2, which answers; both calls with one reference.
    std::pair<CCall*, CCall*> Connect() {
        // Line index and number go together: index 0 places the call, "1002" is index 1 and "1003"
        // is index 2.
        CLine* a = OpenLine(0);
        CLine* b = OpenLine(1);
        CCall* caller = nullptr;
        EXPECT_EQ(S_OK, a->MakeCall("1002", &caller));
        CCall* callee = nullptr;
        // Looking and acquiring are one step: the pass that finds the offered call also takes a
        // reference, which the test gives back through CLine::ReleaseCall.
        EXPECT_TRUE(PumpUntil([&] { return (callee = b->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        VARIANT_BOOL_T answered = 0;
        // The expectations here do not stop the helper, so either call may be null. Tests assert
        // on both before using them.
        if (callee) callee->Answer(&answered);
        EXPECT_TRUE(PumpUntil([&] { return caller && caller->GetCallState() == LINECALLSTATE_CONNECTED; }));
        return {caller, callee};
    }
    // Forwards the line's first address to the destination (one entry of the mode).
    static bool ForwardTo(CLine* line, DWORD mode, const char* dest, LONG rings) {
        CTAPIAddress* address = static_cast<CTAPIAddress*>(line->GetAddressAt(0));
        CForwardInfo* entry = new CForwardInfo();
        // Held while the entry is filled in and added to the list. If this turns out to be the
        // last reference when it is released, the entry has to be destroyed by hand, because
        // Release only reports the count.
        entry->AddRef();
        entry->set_Mode(mode);
        entry->set_DestAddress(dest);
        address->ForwardList_AddEntry(entry);
        if (entry->Release() == 0) entry->Destroy();
        VARIANT_BOOL_T ok = 0;
        // Both the result and the flag must report success. The ring count matters for forwarding
        // on no answer; unconditional forwarding passes 0.
        return address->Forward(0, rings, &ok) == S_OK && ok != 0;
    }
    // Takes g_lock itself, so it must not be called with the lock held. A call without data gets
    // an empty entry and counts as 0.
    size_t Received(void* call) {
        std::lock_guard<std::mutex> lock(g_lock);
        return g_received[call].size();
    }
};

TEST_P(Passthrough, BothSidesGetExactlyTheOtherSidesBytes) {
    auto [caller, callee] = Connect();
    ASSERT_TRUE(caller && callee);
    std::vector<uint8_t> nothing;
    // Outside passthrough mode a read is refused and leaves its reason in the call's error text;
    // in the mode but without data it succeeds with an empty result, as checked further down.
    EXPECT_EQ(E_FAIL, caller->Passthrough_Read(nothing));
    EXPECT_STREQ("Not in passthrough mode!", caller->GetErrMsg());
    ASSERT_EQ(S_OK, caller->set_PassthroughMode(-1));
    ASSERT_EQ(S_OK, caller->set_PassthroughMode(-1));  // once is enough
    ASSERT_EQ(S_OK, callee->set_PassthroughMode(-1));
    ASSERT_TRUE(caller->HasPassthroughReader() && callee->HasPassthroughReader());
    // Three switches were requested but two are logged: repeating the request on the caller
    // changes nothing.
    EXPECT_EQ(2u, LogCount("Switch into Passthrough Mode."));
    EXPECT_EQ(S_OK, caller->Passthrough_Read(nothing));  // no data yet: empty
    EXPECT_TRUE(nothing.empty());
    // Starts at -1 so that the 0 expected after the refused empty write proves the flag was set by
    // the call.
    VARIANT_BOOL_T written = -1;
    EXPECT_EQ(E_INVALIDARG, caller->Passthrough_Write({}, &written));
    EXPECT_EQ(0, written);

    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(17);
    std::vector<uint8_t> one(65536), two(65536);
    for (auto& b : one) b = static_cast<uint8_t>(random());
    for (auto& b : two) b = static_cast<uint8_t>(random());
    // Eight rounds of 8192 bytes make up the 65536 of each side. Writing in turns keeps data
    // moving in both directions at once.
    for (size_t at = 0; at < one.size(); at += 8192) {
        ASSERT_EQ(S_OK, caller->Passthrough_Write(std::vector<uint8_t>(one.begin() + at, one.begin() + at + 8192), &written));
        ASSERT_NE(0, written);
        ASSERT_EQ(S_OK, callee->Passthrough_Write(std::vector<uint8_t>(two.begin() + at, two.begin() + at + 8192), &written));
        ASSERT_NE(0, written);
    }
    // Waits for the exact totals. The comparison of the whole vectors afterwards also catches
    // bytes that arrived in the wrong order or at the wrong call.
    ASSERT_TRUE(PumpUntil([&] { return Received(callee) == one.size() && Received(caller) == two.size(); }, 5000));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        EXPECT_EQ(one, g_received[callee]);
        EXPECT_EQ(two, g_received[caller]);
        EXPECT_EQ(65536, g_counted[callee]);
        EXPECT_EQ(65536, g_counted[caller]);
    }
    caller->Drop();
    callee->Drop();
    // Dropping the call already ends its reader, before the reference is released.
    EXPECT_FALSE(caller->HasPassthroughReader());
    EXPECT_TRUE(LogHas("leaving the Passthrough mode"));
    CLine::ReleaseCall(caller);
    CLine::ReleaseCall(callee);
}

TEST_P(Passthrough, HostHandleDisablesTheCallsOwnIO) {
    auto [caller, callee] = Connect();
    ASSERT_TRUE(caller && callee);
    DWORD handle = 0;
    // Asking for the handle before the mode is switched on is what hands the I/O to the host: the
    // mode can still be set, but the call's own write fails.
    ASSERT_EQ(S_OK, caller->get_CommHandle(&handle));
    ASSERT_NE(0u, handle);
    ASSERT_EQ(S_OK, caller->set_PassthroughMode(-1));
    EXPECT_TRUE(LogHas("Passthrough mode I/O is disabled"));
    VARIANT_BOOL_T written = 0;
    EXPECT_EQ(E_FAIL, caller->Passthrough_Write({1, 2, 3}, &written));
    // The host's own handle carries the bytes to the other side.
    ASSERT_EQ(S_OK, callee->set_PassthroughMode(-1));
    // The handle is delivered as a 32-bit number and is widened through uintptr_t to the size of a
    // pointer.
    HANDLE own = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(own, "0123456789", 10, &n, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return Received(callee) == 10; }));
    std::string text;
    // Callback has read these bytes already; the call still holds them for a second read.
    ASSERT_EQ(S_OK, callee->Passthrough_ReadString(text));
    EXPECT_EQ("0123456789", text);
    // The host closes the handle it asked for, here before the calls are dropped.
    EXPECT_TRUE(CloseHandle(own));
    caller->Drop();
    callee->Drop();
    CLine::ReleaseCall(caller);
    CLine::ReleaseCall(callee);
}

TEST_P(Passthrough, ACallPlacedInPassthroughBearerModeReadsItsPortFromTheStart) {
    CLine* a = OpenLine(0);
    CLine* b = OpenLine(1);
    // The mode is set on the line and applies to calls placed afterwards, so it has to come before
    // MakeCall.
    ASSERT_EQ(S_OK, a->set_BearerMode(LINEBEARERMODE_PASSTHROUGH));
    CCall* caller = nullptr;
    ASSERT_EQ(S_OK, a->MakeCall("1002", &caller));
    ASSERT_NE(caller, nullptr);
    // The reader runs before the far end has even been offered the call.
    EXPECT_TRUE(caller->HasPassthroughReader());
    VARIANT_BOOL_T on = 0;
    caller->get_PassthroughMode(&on);
    EXPECT_NE(0, on);
    VARIANT_BOOL_T written = 0;
    // Nobody has answered yet. The five bytes must be kept until the other side switches to
    // passthrough mode, where they arrive as its first data.
    ASSERT_EQ(S_OK, caller->Passthrough_Write({'e', 'a', 'r', 'l', 'y'}, &written));
    EXPECT_NE(0, written);
    CCall* callee = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (callee = b->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
    VARIANT_BOOL_T answered = 0;
    callee->Answer(&answered);
    ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_CONNECTED; }));
    ASSERT_EQ(S_OK, callee->set_PassthroughMode(-1));
    ASSERT_TRUE(PumpUntil([&] { return Received(callee) == 5; }));
    ASSERT_EQ(S_OK, callee->Passthrough_Write({'r', 'e', 'p', 'l', 'y'}, &written));
    ASSERT_TRUE(PumpUntil([&] { return Received(caller) == 5; }));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        EXPECT_EQ(std::vector<uint8_t>({'e', 'a', 'r', 'l', 'y'}), g_received[callee]);
        EXPECT_EQ(std::vector<uint8_t>({'r', 'e', 'p', 'l', 'y'}), g_received[caller]);
    }
    caller->Drop();
    callee->Drop();
    CLine::ReleaseCall(caller);
    CLine::ReleaseCall(callee);
    // A call placed in voice bearer mode has no reader.
    ASSERT_EQ(S_OK, a->set_BearerMode(LINEBEARERMODE_VOICE));
    CCall* voice = nullptr;
    ASSERT_EQ(S_OK, a->MakeCall("1003", &voice));
    ASSERT_NE(voice, nullptr);
    EXPECT_FALSE(voice->HasPassthroughReader());
    voice->Drop();
    CLine::ReleaseCall(voice);
}

// A passthrough call placed to a forwarded line reads its port from the start and carries its data to
// the line where it is answered: at once (unconditional forwarding) or after the rings of the line it
// was placed to (no answer there). The bytes written while it rang reach the answering side too.
TEST_P(Passthrough, APassthroughCallToAForwardedLineReachesTheLineWhereItIsAnswered) {
    struct Row {
        const char* what;
        DWORD mode;
        // Rings on the first line before the call moves on; unused for unconditional forwarding.
        LONG rings;
    };
    const Row rows[] = {
        {"unconditional", LINEFORWARDMODE_UNCOND, 0},
        {"no answer", LINEFORWARDMODE_NOANSW, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp has already started the service, so it is stopped first. The restart gives each
        // row its own control and lines without the forwarding of the row before, and the callback
        // has to be set again for the new control.
        Stop();
        Start(GetParam());
        control->SetCallBack(&Callback);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_received.clear();
            g_counted.clear();
        }
        CLine* a = OpenLine(0);
        CLine* forwarded = OpenLine(1);
        CLine* c = OpenLine(2);
        ASSERT_TRUE(ForwardTo(forwarded, row.mode, "1003", row.rings));
        ASSERT_EQ(S_OK, a->set_BearerMode(LINEBEARERMODE_PASSTHROUGH));
        CCall* caller = nullptr;
        ASSERT_EQ(S_OK, a->MakeCall("1002", &caller));
        ASSERT_NE(caller, nullptr);
        ASSERT_TRUE(caller->HasPassthroughReader());
        VARIANT_BOOL_T written = 0;
        ASSERT_EQ(S_OK, caller->Passthrough_Write({'e', 'a', 'r', 'l', 'y'}, &written));
        ASSERT_NE(0, written);
        CCall* callee = nullptr;
        // The call is placed to "1002" but has to be offered on the third line. In the second row
        // that happens only after the two rings.
        ASSERT_TRUE(PumpUntil([&] { return (callee = c->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
        VARIANT_BOOL_T answered = 0;
        callee->Answer(&answered);
        ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_CONNECTED; }));
        ASSERT_EQ(S_OK, callee->set_PassthroughMode(-1));
        ASSERT_EQ(S_OK, caller->Passthrough_Write({'f', 'w', 'd'}, &written));
        ASSERT_EQ(S_OK, callee->Passthrough_Write({'b', 'a', 'c', 'k'}, &written));
        // The answering side gets the five early bytes and the three later ones, 8 together; the
        // caller gets the 4 of the reply.
        EXPECT_TRUE(PumpUntil([&] { return Received(callee) == 8 && Received(caller) == 4; }));
        {
            std::lock_guard<std::mutex> lock(g_lock);
            EXPECT_EQ(std::vector<uint8_t>({'e', 'a', 'r', 'l', 'y', 'f', 'w', 'd'}), g_received[callee]);
            EXPECT_EQ(std::vector<uint8_t>({'b', 'a', 'c', 'k'}), g_received[caller]);
        }
        caller->Drop();
        callee->Drop();
        CLine::ReleaseCall(caller);
        CLine::ReleaseCall(callee);
    }
}

// A passthrough call placed to a line that forwards to an outside number goes to the outside party: it
// takes no stream to the forwarding line, so what it writes never reaches a later call of that line.
TEST_P(Passthrough, APassthroughCallForwardedToAnOutsideNumberLeavesNothingAtTheForwardingLine) {
    // The outside party does not answer, so the call stays at ringback and can be dropped there.
    vtapi::AddExternalNumber({"5550100", "Outside", vtapi::ExternalNumber::Behaviour::NoAnswer});
    CLine* a = OpenLine(0);
    CLine* forwarding = OpenLine(1);
    ASSERT_TRUE(ForwardTo(forwarding, LINEFORWARDMODE_UNCOND, "5550100", 0));
    ASSERT_EQ(S_OK, a->set_BearerMode(LINEBEARERMODE_PASSTHROUGH));
    CCall* outside = nullptr;
    ASSERT_EQ(S_OK, a->MakeCall("1002", &outside));
    ASSERT_NE(outside, nullptr);
    VARIANT_BOOL_T written = 0;
    // The result is not checked: what matters is that these bytes do not show up on the forwarding
    // line later.
    outside->Passthrough_Write({'m', 'e', 'a', 'n', 't', ' ', 'o', 'u', 't'}, &written);
    ASSERT_TRUE(PumpUntil([&] { return outside->GetCallState() == LINECALLSTATE_RINGBACK; }));
    outside->Drop();
    CLine::ReleaseCall(outside);

    // The forwarding is cancelled: the next call reaches the line itself.
    ASSERT_EQ(0u, forwarding->CTapiLine::Forward(0, nullptr, 0, nullptr, nullptr));
    CCall* caller = nullptr;
    ASSERT_EQ(S_OK, a->MakeCall("1002", &caller));
    ASSERT_NE(caller, nullptr);
    CCall* callee = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (callee = forwarding->AcquireCallByState(LINECALLSTATE_OFFERING)) != nullptr; }));
    VARIANT_BOOL_T answered = 0;
    callee->Answer(&answered);
    ASSERT_TRUE(PumpUntil([&] { return caller->GetCallState() == LINECALLSTATE_CONNECTED; }));
    ASSERT_EQ(S_OK, callee->set_PassthroughMode(-1));
    ASSERT_EQ(S_OK, caller->Passthrough_Write({'n', 'e', 'w'}, &written));
    ASSERT_NE(0, written);
    // The stream keeps its order: bytes left in it earlier would come first.
    EXPECT_TRUE(PumpUntil([&] { return Received(callee) >= 3; }));
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // The wait accepts three bytes or more, so a longer stream still reaches this comparison,
        // which then shows what came in addition.
        EXPECT_EQ(std::vector<uint8_t>({'n', 'e', 'w'}), g_received[callee]);
    }
    caller->Drop();
    callee->Drop();
    CLine::ReleaseCall(caller);
    CLine::ReleaseCall(callee);
}

// The two values are the ones SetUp passes to Start.
INSTANTIATE_TEST_SUITE_P(Delivery, Passthrough, ::testing::Values(false, true));

}  // namespace

namespace {

// Count and bytes of each block in order of arrival. It needs no lock because the window procedure
// runs on the test's own thread, while that thread pumps messages.
std::vector<std::pair<LONG, std::string>> g_blocks;

LRESULT CALLBACK BlockProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PASSTHROUGH_DATA) {
        auto* block = reinterpret_cast<PassthroughBlock*>(lParam);
        // Copies one byte more than the count, so the zero behind the data is part of the string:
        // 10 received bytes give a string of 11. A block without data, such as the one for an
        // error, gives an empty string.
        g_blocks.emplace_back(block->count, block->data ? std::string(reinterpret_cast<char*>(block->data),
                                                                      static_cast<size_t>(block->count) + 1)
                                                        : std::string());
        // The receiver of the message owns the block, so it is freed here, after the copy.
        FreePassthroughBlock(block);
        return 1;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST(PassthroughReader, BlocksTheEndOfThePortAndWritesWithoutAHandle) {
    g_blocks.clear();
    WNDCLASSA wc{};
    wc.lpfnWndProc = BlockProc;
    wc.lpszClassName = "PassthroughReaderTest";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, "PassthroughReaderTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    int sv[2];
    // A socket pair stands in for the port: the reader works on sv[0], and the test plays the far
    // end on sv[1].
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Declared outside the inner block, so that the readers, which were given its address, are
    // gone before it is stopped and destroyed.
    CIOPipe pipe;
    {
        CAsynIO reader(CreateFileFromDescriptor(sv[0]), &pipe);
        EXPECT_TRUE(pipe.IsRunning());
        // The window is named before the first read starts, so the first block already has
        // somewhere to go.
        reader.SetTarget(nullptr, hwnd, nullptr, false);
        ASSERT_EQ(0u, reader.StartRead());
        ASSERT_EQ(10, ::write(sv[1], "0123456789", 10));
        ASSERT_TRUE(PumpUntil([] { return g_blocks.size() == 1; }));
        EXPECT_EQ(10, g_blocks[0].first);
        EXPECT_EQ(std::string("0123456789\0", 11), g_blocks[0].second);  // the received bytes and a zero
        {
            CAsynIO second(nullptr, &pipe);  // a second reader shares the running thread
            EXPECT_EQ(2u, pipe.ReaderCount());
            // This reader has no port handle, so its write reports an error right away instead of
            // waiting for the time limit.
            EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), second.Write(reinterpret_cast<const BYTE*>("x"), 1, 100));
        }
        // The destructor has taken the second reader out, and the first goes on undisturbed.
        EXPECT_EQ(1u, pipe.ReaderCount());
        ::close(sv[1]);  // the far end goes: one error block, and the reader stops
        ASSERT_TRUE(PumpUntil([] { return g_blocks.size() == 2; }));
        // The sign tells the two kinds of block apart: a positive count is data, a negative one is
        // the error code negated.
        EXPECT_EQ(-static_cast<LONG>(ERROR_BROKEN_PIPE), g_blocks[1].first);
        ASSERT_TRUE(PumpUntil([&] { return pipe.ReaderCount() == 0; }));
        // The condition is never true, so this just pumps for a short while and gives an unwanted
        // third block the chance to arrive.
        PumpUntil([] { return false; }, 50);
        EXPECT_EQ(2u, g_blocks.size());
    }
    pipe.Stop();
    DestroyWindow(hwnd);
    UnregisterClassA("PassthroughReaderTest", nullptr);
}

TEST(PassthroughReader, AReaderRemovedAsItsReadEndsLeavesTheThreadServingTheOthers) {
    // Kept on failure: a thread that is stuck still works on them.
    auto* pipe = new CIOPipe;
    auto* removed = new CAsynIO(nullptr, pipe);
    auto* probe = new CAsynIO(nullptr, pipe);
    // A reader without a port ends at its first read: once the probe's is served, the thread waits on
    // the removed reader's read too.
    SetEvent(probe->GetReadEvent());
    // Two readers were added; the count of 1 means that the probe has ended and only the other one
    // is left.
    ASSERT_TRUE(PumpUntil([&] { return pipe->ReaderCount() == 1; }));
    ASSERT_EQ(0u, pipe->Remove(removed));
    // The reader has left the list but still exists, since the thread may yet be waiting on its
    // event. This is why it is deleted only at the very end.
    SetEvent(removed->GetReadEvent());  // its read ends after all
    // The thread serves a reader that comes next.
    auto served = std::make_shared<std::promise<void>>();
    // Promise and future let the test notice a stuck thread. The promise is shared because the
    // detached thread may still use it after the test has given up.
    std::future<void> done = served->get_future();
    // Whatever could hang runs on its own detached thread, so the test itself is not blocked. Pipe
    // and promise are captured by value because the test's locals may be gone by then.
    std::thread([pipe, served] {
        auto* next = new CAsynIO(nullptr, pipe);
        SetEvent(next->GetReadEvent());
        while (pipe->ReaderCount() != 0) Sleep(1);
        delete next;
        served->set_value();
    }).detach();
    // A limited wait turns a hang into a failure. The assertion leaves the test at this point, so
    // none of the objects below is deleted while a thread may still use it.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    delete removed;
    delete probe;
    // The thread is stopped before the pipe it works on is deleted.
    pipe->Stop();
    delete pipe;
}

}  // namespace
