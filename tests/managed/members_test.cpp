// The line, call, address and phone members of the class library beyond the basics, and the views they
// hand out: each over the running engine and the virtual telephony service.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Vesmor/Vesmor.h"
#include "engine/Pump.h"
#include "engine/TestFiles.h"
#include "managed/Binding.h"
#include "managed/Forwarding.h"
#include "control/Vesmor.h"
#include "modem/AtCmdCall.h"
#include "objects/Line.h"
#include "platform/telephony/vt_modem.h"
#include "platform/telephony/vtapi.h"

namespace {

using namespace Vesmor;
using detail::Binding;

// A control over the default service (more lines may be added before Start), and a call between two of
// its lines on demand.
class MembersTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so no test starts on a service that
    // did not reset. The control is left to Start.
    void SetUp() override { ASSERT_TRUE(vtapi::Reset()); }
    void TearDown() override {
        // Ends the calls first, while the control still runs, then the control, then the
        // references to the wrappers, and resets the service last. The calls ended here are the
        // ones in the calls vector: Connect and TakeOffered add theirs, while a test that gets a
        // call from MakeCall, Pickup or Unpark has to push it itself.
        for (auto& call : calls) {
            // A wrapper disposed meanwhile is passed over, as there is nothing left to drop
            // through it.
            if (call->IsDisposed()) continue;
            call->Drop();
            call->Deallocate();
        }
        // A test that failed before Start has no control, hence the null check.
        if (control && !control->IsDisposed()) control->Uninitialize();
        calls.clear();
        control.reset();
        // Done once the control is gone, so that no control is using the line when it is taken
        // out. Zero means that the test added no modem line.
        if (modemLine) vtmodem::RemoveSimulatedModemLine(modemLine);
        EXPECT_TRUE(vtapi::Reset());
    }
    void Start() {
        control = std::make_unique<VesmorCtl>();
        control->LogFile(dir.File("members.log"));
        // Subscribed before Initialize, so that no offering can come before the handler. The
        // handler queues the wrapper under the same lock as TakeOffered, so the queue holds up
        // whichever thread fires the event.
        control->OnOffering.Subscribe([this](VesmorCtl&, const OnOfferingArgs& e) {
            std::lock_guard<std::mutex> guard(lock);
            offered.push_back(e.Call());
        });
        ASSERT_TRUE(control->Initialize());
    }
    // Searches by the number of the first address, for a test that added a line and knows its
    // number but not its place among the wrappers. A line without addresses is skipped before
    // Item(0) is reached; null when no line has the number.
    std::shared_ptr<TAPILine> LineOfNumber(const std::string& number) {
        for (const auto& line : *control->Lines())
            if (line && line->Address()->Count() > 0 && line->Address()->Item(0)->DialableAddress() == number) return line;
        return nullptr;
    }
    std::shared_ptr<TAPILine> LineAt(int index) { return control->Lines()->Item(index); }
    // Waits for an offering and takes the oldest from the queue, so two calls offered in turn come
    // out in that order. Null if none came before PumpUntil gave up, which is why callers check
    // the result. The call also goes into calls for TearDown to drop.
    std::shared_ptr<TAPICall> TakeOffered() {
        std::shared_ptr<TAPICall> call;
        PumpUntil([&] {
            // Locked inside the predicate and not around PumpUntil: the offering handler takes the
            // same mutex, and holding it while events are delivered would block the handler for
            // good.
            std::lock_guard<std::mutex> guard(lock);
            if (offered.empty()) return false;
            call = offered.front();
            offered.erase(offered.begin());
            return true;
        });
        if (call) calls.push_back(call);
        return call;
    }
    // from calls to, which answers; both calls, connected.
    std::pair<std::shared_ptr<TAPICall>, std::shared_ptr<TAPICall>> Connect(const std::shared_ptr<TAPILine>& from,
                                                                            const std::shared_ptr<TAPILine>& to) {
        // A line that is already open is left as it is, so a test may open its lines before it
        // connects them.
        EXPECT_TRUE(from->Opened() || from->Open());
        EXPECT_TRUE(to->Opened() || to->Open());
        auto outgoing = from->MakeCall(to->Address()->Item(0)->DialableAddress());
        // Recorded before the wait for the other end, so that TearDown drops the call even if the
        // offering never comes.
        if (outgoing) calls.push_back(outgoing);
        auto incoming = TakeOffered();
        // Either half may be null here, so callers assert both before using them.
        if (!outgoing || !incoming) return {outgoing, incoming};
        EXPECT_TRUE(incoming->Answer());
        // The two ends are awaited together, since one may be connected before the other. These
        // checks are EXPECT and not ASSERT because a fatal assertion needs a function that returns
        // void.
        EXPECT_TRUE(PumpUntil([&] { return outgoing->CallState() == TAPI_CALLSTATE::CALLSTATE_CONNECTED &&
                                           incoming->CallState() == TAPI_CALLSTATE::CALLSTATE_CONNECTED; }));
        return {outgoing, incoming};
    }
    // True once the call is in exactly this state, false if that has not happened within the limit
    // of 5000.
    static bool WaitState(const std::shared_ptr<TAPICall>& call, TAPI_CALLSTATE state) {
        return PumpUntil([&] { return call->CallState() == state; }, 5000);
    }

    // Declared before the control and so destroyed after it: the place of the log file outlives
    // the control that writes there.
    ScratchDir dir;
    std::unique_ptr<VesmorCtl> control;
    std::mutex lock;
    // Filled by the event handler and emptied by TakeOffered, both under lock. The calls vector
    // next to it is touched by the test's own code alone and needs no lock.
    std::vector<std::shared_ptr<TAPICall>> offered;
    std::vector<std::shared_ptr<TAPICall>> calls;
    DWORD modemLine = 0;
};

TEST(ByteArrays, AnEmptyArrayGoesInAsAnEmptyArrayAndComesBackAsNull) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {{"three bytes", {1, 2, 3}}, {"no bytes", {}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CSafeArrayVariant in(row.bytes.data(), static_cast<ULONG>(row.bytes.size()));
        ASSERT_EQ(in.vt, VT_ARRAY | VT_UI1);
        ASSERT_NE(in.parray, nullptr);
        // Should neither bound be written, the zeros would give a size of 1, which fits neither
        // row.
        LONG low = 0, high = 0;
        SafeArrayGetLBound(in.parray, 1, &low);
        SafeArrayGetUBound(in.parray, 1, &high);
        // Both bounds are inclusive: three bytes from 0 to 2 give 2 - 0 + 1 = 3, and an empty
        // array from 0 has the upper bound -1, so -1 - 0 + 1 = 0.
        EXPECT_EQ(high - low + 1, static_cast<LONG>(row.bytes.size()));
        const auto out = detail::BytesOf(in);
        if (row.bytes.empty())
            EXPECT_FALSE(out.has_value());
        else
            EXPECT_EQ(out, row.bytes);
    }
    // A variant that holds no array at all reads the same as one with an empty array.
    VARIANT empty;
    VariantInit(&empty);
    EXPECT_FALSE(detail::BytesOf(empty).has_value());
}

// A raising setter refused for its value says which property it was and what it takes.
TEST_F(MembersTest, RefusedSettersNameTheirPropertyAndRange) {
    Start();
    auto [call, far] = Connect(LineAt(0), LineAt(1));
    ASSERT_TRUE(call && far);
    auto line = LineAt(0);
    // The high version is set first, because a low version above the high one is refused.
    line->ExtensionHighVersion(0x00020000);
    line->ExtensionLowVersion(0x00010000);
    // The version rows are each checked against the other bound as set above: 0x00030000 is above
    // the high 0x00020000, and 0x00000001 is below the low 0x00010000. The message quotes that
    // other bound, so these texts change if the two values above do.
    const struct {
        const char* what;
        std::function<void()> set;
        const char* text;
    } rows[] = {
        {"DTMF_TimeOut -1", [&] { call->DTMF_TimeOut(-1); }, "DTMF_TimeOut must be 0 (none) or more seconds."},
        {"TTYMode 9", [&] { call->TTYMode(static_cast<TTY_MODE>(9)); }, "TTYMode must be between 0 and 4."},
        {"ExtensionLowVersion above the high one", [&] { line->ExtensionLowVersion(0x00030000); },
         "ExtensionLowVersion must not be above ExtensionHighVersion (0x00020000)."},
        {"ExtensionHighVersion below the low one", [&] { line->ExtensionHighVersion(0x00000001); },
         "ExtensionHighVersion must not be below ExtensionLowVersion (0x00010000)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Caught by hand and not with EXPECT_THROW, as both the result code and the text are
        // compared. An exception of another type is not caught here and fails the test.
        try {
            row.set();
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.Result(), E_INVALIDARG);
            EXPECT_STREQ(e.what(), row.text);
        }
    }
    // The values that were refused left the properties as they were.
    EXPECT_EQ(call->DTMF_TimeOut(), 0);
    EXPECT_EQ(line->ExtensionLowVersion(), 0x00010000);
}

TEST_F(MembersTest, MakeCallGivesTheWrapperOfOnNewCallOrNull) {
    Start();
    auto from = LineAt(0);
    auto to = LineAt(1);
    ASSERT_TRUE(from->Open());
    ASSERT_TRUE(to->Open());
    const std::string number = to->Address()->Item(0)->DialableAddress();
    std::shared_ptr<TAPICall> announced;
    bool disposeInHandler = false;
    // Calls owned by another line are ignored, so announced can hold nothing but the wrapper of
    // the call this test makes. In the dispose row the wrapper is disposed inside the event,
    // before MakeCall has returned, which leaves MakeCall nothing to give back.
    control->OnNewCall.Subscribe([&](VesmorCtl&, const OnReferCallArgs& e) {
        if (e.Call()->LineOwner() != from) return;
        announced = e.Call();
        if (disposeInHandler) e.Call()->Dispose();
    });
    const struct {
        const char* what;
        bool refuse, dispose, expectWrapper;
    } rows[] = {
        {"a call that gets through", false, false, true},
        {"a call whose wrapper the host disposed", false, true, false},
        {"a call the service refused", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for every row, so that a wrapper announced in an earlier row cannot satisfy the
        // checks of this one.
        announced.reset();
        disposeInHandler = row.dispose;
        // The refusing row stands last, so the forced result cannot reach a call of another row.
        if (row.refuse) vtapi::ForceResult("lineMakeCallA", LINEERR_CALLUNAVAIL);
        auto call = from->MakeCall(number);
        if (row.expectWrapper) {
            ASSERT_NE(call, nullptr);
            // Compared without pumping in between: OnNewCall has to be raised by the time MakeCall
            // returns, and with the very same wrapper object.
            EXPECT_EQ(call, announced);
            calls.push_back(call);
            // The far end is taken from the queue and both ends are given up, so the next row does
            // not find this call still on the two lines.
            auto incoming = TakeOffered();
            ASSERT_NE(incoming, nullptr);
            call->Drop();
            call->Deallocate();
            incoming->Drop();
            incoming->Deallocate();
        } else {
            EXPECT_EQ(call, nullptr);
        }
        if (row.dispose) {
            ASSERT_NE(announced, nullptr);
            // The call itself went on without a wrapper; its far end is dropped with the others.
            TakeOffered();
        }
    }
}

TEST_F(MembersTest, ViewsAreNewObjectsOverTheirWrapper) {
    Start();
    auto line = LineAt(0);
    auto first = line->Caps();
    auto second = line->Caps();
    ASSERT_NE(first, nullptr);
    // Comparing shared pointers compares the objects, so this proves two separate views; the lines
    // below prove that they read the same line.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->PermanentLineID(), second->PermanentLineID());
    EXPECT_EQ(first->Provider_Info(), second->Provider_Info());
    EXPECT_FALSE(first->Negotiated_Version().empty());
    // The media modes are a set of bits and a line may have more than this one, so the bit is
    // masked out and not compared for equality.
    EXPECT_NE(static_cast<int32_t>(first->Media_Modes()) & static_cast<int32_t>(LINEMEDIAMODE::MEDIAMODE_INTERACTIVEVOICE), 0);

    // The status of a closed line is missing: silent members give 0 and null.
    auto status = line->DevStatus();
    EXPECT_EQ(status->NumOpens(), 0);
    EXPECT_FALSE(status->TerminalModes().has_value());
    ASSERT_TRUE(line->Open());
    // The view was made while the line was closed, yet it shows the opening: a caller can keep one
    // status view across Open.
    EXPECT_GE(status->NumOpens(), 1);  // read afresh at every member
    EXPECT_NE(line->DevStatus(), status);

    // The formats: a new view each time over the one format of the line.
    auto play = line->PlaybackFormat();
    ASSERT_NE(play, nullptr);
    EXPECT_NE(line->PlaybackFormat(), play);
    // Set through one view and read through new ones below, which shows that a view holds no
    // format of its own.
    play->FormatIndex(WAVEFORMAT_INDEX::PCM_8KHz_16BITS_MONO);
    EXPECT_EQ(line->PlaybackFormat()->BitsPerSample(), 16);
    EXPECT_EQ(line->PlaybackFormat()->SamplesPerSec(), 8000);
    EXPECT_EQ(line->PlaybackFormat()->FormatID(), play->FormatID());
    EXPECT_TRUE(play->IsVaild());

    // A view of a disposed wrapper throws; a format keeps its native object.
    line->Close();
    line->Dispose();
    EXPECT_THROW(first->Provider_Info(), ObjectDisposedException);
    EXPECT_THROW(status->NumOpens(), ObjectDisposedException);
    EXPECT_EQ(play->BitsPerSample(), 16);
}

TEST_F(MembersTest, AddressStateGivesTheTerminalModesAndForwardingEntries) {
    vtapi::LineConfig config;
    config.addressTerminalModes = {1, 0, 0, 0};
    config.addressDevSpecific = {9, 8, 7};
    // Added before Start, so that the start-up finds the line. The id belongs to the service and
    // is no index into Lines(), hence the search by number.
    const DWORD id = vtapi::AddLine(config);
    Start();
    auto line = LineOfNumber(vtapi::LineNumber(id));
    ASSERT_NE(line, nullptr);
    auto address = line->Address()->Item(0);
    auto state = address->State();
    EXPECT_EQ(state->NumActiveCalls(), -1);  // closed: no status
    EXPECT_FALSE(state->TerminalModes().has_value());
    ASSERT_TRUE(line->Open());
    EXPECT_EQ(state->TerminalModes(), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(state->DevSpecific(), (std::vector<uint8_t>{9, 8, 7}));
    // Zero now means an open line without calls, where -1 above meant that there was no status to
    // read.
    EXPECT_EQ(state->NumActiveCalls(), 0);
    EXPECT_NE(address->State(), state);

    // The forwarding list: bounds, shared entries, then the service's forwarding read back.
    auto list = address->ForwardList();
    EXPECT_EQ(list->Count(), 0);
    ForwardEntry entry;
    EXPECT_EQ(entry.Mode(), LINEFORWARDMODE::FORWARDMODE_UNKNOWN);
    EXPECT_EQ(entry.DestAddress(), "");
    try {
        // 80 bytes, one more than the 79 that the message allows.
        entry.DestAddress(std::string(80, '1'));
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "The address is longer than 79 bytes.");
    }
    entry.Mode(LINEFORWARDMODE::FORWARDMODE_UNCOND);
    entry.DestAddress("1003");
    list->AddEntry(entry);
    // Changed after AddEntry on purpose: the list follows, so the forwarding goes to the second
    // line's number and not to "1003".
    entry.DestAddress(LineAt(1)->Address()->Item(0)->DialableAddress());  // the list shares the entry
    ASSERT_EQ(list->Count(), 1);
    EXPECT_EQ(list->Item(0)->DestAddress(), entry.DestAddress());
    // With one entry, 0 is the sole valid index: -1 lies below the range, 1 is the first past the
    // end and 2 is further out.
    for (int32_t index : {-1, 1, 2}) EXPECT_THROW(list->Item(index), ArgumentException) << index;
    ASSERT_TRUE(address->Forward());
    // The result of Forward does not say that the status has changed already, so the entry is
    // awaited in the address state.
    ASSERT_TRUE(PumpUntil([&] { return state->ForwardNumEntries() == 1; }));
    auto current = state->ForwardGetEntry(0);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->DestAddress(), entry.DestAddress());
    EXPECT_EQ(current->Mode(), LINEFORWARDMODE::FORWARDMODE_UNCOND);
    // The entries read back from the service are bounds-checked like those of the list: one entry,
    // so index 1 raises.
    EXPECT_THROW(state->ForwardGetEntry(1), ArgumentException);
    list->Clear();
    EXPECT_EQ(list->Count(), 0);
    EXPECT_EQ(entry.Mode(), LINEFORWARDMODE::FORWARDMODE_UNCOND);  // the host's entry outlives the list's hold
}

// A pickup with neither number nor group takes the oldest call ringing at another line.
TEST_F(MembersTest, APickupWithoutArgumentsTakesTheOldestRingingCall) {
    Start();
    auto one = LineAt(0), two = LineAt(1), three = LineAt(2), four = LineAt(3);
    for (const auto& line : {one, two, three, four}) ASSERT_TRUE(line->Open());
    auto first = one->MakeCall(two->Address()->Item(0)->DialableAddress());
    ASSERT_NE(first, nullptr);
    calls.push_back(first);
    // Waiting for this offering before the second call is injected settles which call is older,
    // and tells the two wrappers apart.
    auto ringing = TakeOffered();
    ASSERT_NE(ringing, nullptr);
    vtapi::IncomingCall outside;
    outside.callerNumber = "5550100";
    const DWORD remote = vtapi::InjectIncomingCall(vtapi::LineIds().at(2), outside);  // rings at line 3
    ASSERT_NE(remote, 0u);
    auto newer = TakeOffered();
    ASSERT_NE(newer, nullptr);
    auto picked = four->Address()->Item(0)->Pickup();
    ASSERT_NE(picked, nullptr);
    calls.push_back(picked);
    EXPECT_TRUE(WaitState(picked, TAPI_CALLSTATE::CALLSTATE_CONNECTED));
    EXPECT_TRUE(WaitState(first, TAPI_CALLSTATE::CALLSTATE_CONNECTED));  // line 1's call, the older one
    EXPECT_TRUE(WaitState(ringing, TAPI_CALLSTATE::CALLSTATE_IDLE));
    EXPECT_EQ(newer->CallState(), TAPI_CALLSTATE::CALLSTATE_OFFERING);
    EXPECT_EQ(vtapi::GetRemoteState(remote), vtapi::RemoteState::Ringing);
}

TEST_F(MembersTest, ACallsLookupsAndConferenceMembers) {
    Start();
    auto one = LineAt(0), two = LineAt(1), three = LineAt(2);
    auto [outgoing, incoming] = Connect(one, two);
    ASSERT_TRUE(outgoing && incoming);
    EXPECT_EQ(one->FindCall(TAPI_CALLSTATE::CALLSTATE_CONNECTED), outgoing);
    EXPECT_EQ(one->FindCall(TAPI_CALLSTATE::CALLSTATE_ONHOLD), nullptr);
    EXPECT_EQ(one->GetCallFromHandle(outgoing->Handle()), outgoing);
    // Zero is the handle of no call, and the lookup answers null instead of raising.
    EXPECT_EQ(one->GetCallFromHandle(0), nullptr);
    auto lineCalls = one->Calls();
    ASSERT_EQ(lineCalls->Count(), 1);
    EXPECT_EQ(lineCalls->Item(0), outgoing);
    EXPECT_FALSE(outgoing->CallInfoBuffer(CALLINFO_BUFFER::CIB_USERUSERINFO).has_value());

    // A conference on the called line with a third party, then room prepared for a fourth.
    ASSERT_TRUE(incoming->SetupConference(4));
    auto conf = two->ConfCall();
    auto consult = two->ConsultCall();
    ASSERT_TRUE(conf && consult);
    // The consultation call starts without a number, so the dial tone is awaited before Dial.
    ASSERT_TRUE(WaitState(consult, TAPI_CALLSTATE::CALLSTATE_DIALTONE));
    ASSERT_TRUE(three->Open());
    ASSERT_TRUE(consult->Dial(three->Address()->Item(0)->DialableAddress()));
    auto third = TakeOffered();
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(third->Answer());
    // The third party has to be connected on the consultation call before that call is added to
    // the conference.
    ASSERT_TRUE(WaitState(consult, TAPI_CALLSTATE::CALLSTATE_CONNECTED));
    ASSERT_TRUE(conf->AddToConference(consult));
    ASSERT_TRUE(WaitState(conf, TAPI_CALLSTATE::CALLSTATE_CONNECTED));
    auto related = incoming->ConfRelatedCalls();
    ASSERT_NE(related, nullptr);
    // The conference call counts as a member of its own list and comes first, then the first
    // party, then the added one: three entries.
    ASSERT_EQ(related->Count(), 3);
    EXPECT_EQ(related->Item(0), conf);
    EXPECT_EQ(related->Item(1), incoming);
    EXPECT_EQ(related->Item(2), consult);

    std::shared_ptr<TAPICall> added;  // a null reference: an output only
    ASSERT_TRUE(conf->PrepareAddToConference(added));
    ASSERT_NE(added, nullptr);
    // Looked up by its native call, the registry gives the same object as the output argument and
    // not a second wrapper.
    EXPECT_EQ(Binding::GetCall(static_cast<CCall*>(added->Call())), added);  // the new wrapper is registered
    EXPECT_EQ(added->LineOwner(), two);
    EXPECT_TRUE(WaitState(added, TAPI_CALLSTATE::CALLSTATE_DIALTONE));
    // The third party is already recorded through TakeOffered and the first two through Connect;
    // these three came from the line and have to be added by hand.
    calls.insert(calls.end(), {conf, consult, added});
}

TEST_F(MembersTest, DeviceSpecificDataParkingStatusFlagsAndTranslation) {
    Start();
    auto line = LineAt(0);
    auto [outgoing, incoming] = Connect(line, LineAt(1));
    ASSERT_TRUE(outgoing && incoming);
    std::mutex seenLock;
    std::vector<int32_t> sizes;  // the service echoes each request's size in lParam1
    control->OnDevSpecific.Subscribe([&](VesmorCtl&, const OnDevSpecificArgs& e) {
        std::lock_guard<std::mutex> guard(seenLock);
        sizes.push_back(e.lParam1());
    });
    auto address = line->Address()->Item(0);
    // Requests with no bytes, or for an address the line does not have (7), return false. The
    // others have to come back as an event that carries their size, whether sent through the line,
    // a call or an address.
    const struct {
        const char* what;
        std::function<bool()> send;
        bool sent;
        int32_t size;
    } rows[] = {
        {"line, 4 bytes", [&] { return line->DevSpecific({1, 2, 3, 4}); }, true, 4},
        {"line, no bytes", [&] { return line->DevSpecific({}); }, false, 0},
        {"line, another address", [&] { return line->DevSpecific({1}, 7); }, false, 0},
        {"call, 2 bytes", [&] { return outgoing->DevSpecific({5, 6}); }, true, 2},
        {"address, 3 bytes", [&] { return address->DevSpecific({7, 8, 9}); }, true, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            // Emptied before the request goes out, so that an echo of an earlier row cannot end
            // the wait. The inner block releases the lock before the pumping, as the handler needs
            // it.
            std::lock_guard<std::mutex> guard(seenLock);
            sizes.clear();
        }
        EXPECT_EQ(row.send(), row.sent);
        // A refused request brings no event, so waiting for one would just run into the time
        // limit.
        if (!row.sent) continue;
        EXPECT_TRUE(PumpUntil([&] {
            std::lock_guard<std::mutex> guard(seenLock);
            return !sizes.empty();
        }));
        std::lock_guard<std::mutex> guard(seenLock);
        // The whole vector is compared, so a second echo that had already arrived would fail the
        // row as well.
        EXPECT_EQ(sizes, std::vector<int32_t>{row.size});
    }

    // Status flags set through the line show in a status view read afterwards.
    const auto msgwait = static_cast<int32_t>(LINEDEVSTATUSFLAGS::DEVSTATUSFLAGS_MSGWAIT);
    auto status = line->DevStatus();
    EXPECT_EQ(static_cast<int32_t>(status->DevStatusFlags()) & msgwait, 0);
    ASSERT_TRUE(line->SetDeviceStatus(LINEDEVSTATUSFLAGS::DEVSTATUSFLAGS_MSGWAIT, true));
    EXPECT_NE(static_cast<int32_t>(status->DevStatusFlags()) & msgwait, 0);

    // A parked call comes back through the address as a new call with its own wrapper.
    ASSERT_TRUE(outgoing->ParkDirect("801"));
    // The call has to leave the line for the parking place before it is fetched back from there.
    ASSERT_TRUE(WaitState(outgoing, TAPI_CALLSTATE::CALLSTATE_IDLE));
    auto unparked = address->Unpark("801");
    ASSERT_NE(unparked, nullptr);
    calls.push_back(unparked);
    EXPECT_NE(unparked, outgoing);
    EXPECT_EQ(unparked->LineOwner(), line);
    EXPECT_EQ(address->Unpark("801"), nullptr);  // nothing parked there any more

    auto translated = line->TranslateAddress("+1 (425) 555-0100", 0);
    ASSERT_NE(translated, nullptr);
    EXPECT_FALSE(translated->DialableString().empty());
    EXPECT_EQ(translated->DestinationCountryCode(), 1);
    // An area code whose bracket is never closed gives null, not an exception.
    EXPECT_EQ(line->TranslateAddress("+1 (425", 0), nullptr);
    // A country code that is none (too long for any integer, or one that 32 bits would cut to country 1)
    // gives no translation and throws nothing.
    for (const char* address : {"+99999999999999999999 5", "+4294967297 (206) 5551212"}) {
        std::shared_ptr<AddressTranslationInfo> none;
        EXPECT_NO_THROW(none = line->TranslateAddress(address, 0)) << address;
        EXPECT_EQ(none, nullptr) << address;
    }
}

TEST_F(MembersTest, CallCompletionAndToneMonitors) {
    Start();
    auto from = LineAt(0), to = LineAt(1);
    ASSERT_TRUE(from->Open());
    ASSERT_TRUE(to->Open());
    auto outgoing = from->MakeCall(to->Address()->Item(0)->DialableAddress());
    ASSERT_NE(outgoing, nullptr);
    calls.push_back(outgoing);
    // Taken but not answered, so that the caller stays in ringback, where the completion below is
    // asked for.
    ASSERT_NE(TakeOffered(), nullptr);
    // Starts at -1, so the check for a positive value shows that CompleteCall really wrote an id.
    int32_t completion = -1;
    EXPECT_FALSE(outgoing->CompleteCall(LINECALLCOMPLMODE::CALLCOMPLMODE_INTRUDE, 0, completion));  // a mode the service lacks
    ASSERT_TRUE(WaitState(outgoing, TAPI_CALLSTATE::CALLSTATE_RINGBACK));
    ASSERT_TRUE(outgoing->CompleteCall(LINECALLCOMPLMODE::CALLCOMPLMODE_CAMPON, 0, completion));
    EXPECT_GT(completion, 0);
    // The request is made on the call but cancelled on its line, by the id it was given.
    EXPECT_TRUE(from->UncompleteCall(completion));
    EXPECT_FALSE(from->UncompleteCall(completion));  // once only

    ASSERT_TRUE(outgoing->MonitorTones_Add(7, 200, 440, 0, 0));
    // The count comes from the service and not from the wrapper, so it shows that the tone got
    // through to the call.
    EXPECT_EQ(vtapi::MonitoredToneCount(static_cast<HCALL>(outgoing->Handle())), 1u);
    outgoing->MonitorTonesEx_Add(1, 100, 100, 1000, 0, 0, 0, -40.0f, 0.0f);
    outgoing->MonitorTonesEx_Add(1, 100, 100, 1000, 0, 0, 0, -40.0f, 0.0f);  // a duplicate raises nothing
    outgoing->MonitorTones_Clear();
    EXPECT_EQ(vtapi::MonitoredToneCount(static_cast<HCALL>(outgoing->Handle())), 0u);
}

TEST_F(MembersTest, WaveAnalysisSpeechAndDigitsOfAConnectedCall) {
    Start();
    auto [outgoing, incoming] = Connect(LineAt(0), LineAt(1));
    ASSERT_TRUE(outgoing && incoming);
    auto analysis = outgoing->WaveAnalysis();
    // Another view over the same analysis: the threshold set through one below is read back
    // through the other.
    EXPECT_NE(outgoing->WaveAnalysis(), analysis);
    EXPECT_FLOAT_EQ(analysis->AmplitudeThreshold(), -25.0f);
    EXPECT_EQ(analysis->FFT_Window(), FFT_WINDOW_TYPE::NO_WINDOW);
    EXPECT_EQ(analysis->minSilenceDuration(), 60);
    EXPECT_TRUE(analysis->ReportFrequencyData());
    // The answer without a recording to measure is -1, not an exception.
    EXPECT_DOUBLE_EQ(analysis->GetfrequencyDB(1000.0), -1.0);  // no "MONITOR:SIGNAL" recording
    analysis->AmplitudeThreshold(-31.5f);
    EXPECT_FLOAT_EQ(outgoing->WaveAnalysis()->AmplitudeThreshold(), -31.5f);

    // Speak and Listen raise before making any view when no engine can be prepared for the call.
    CVesmor* native = Binding::Control(*control);
    const struct {
        const char* what;
        HRESULT (CVesmor::*select)(const char*);
        std::function<void()> read;
    } rows[] = {
        {"Speak", &CVesmor::set_TTS_Engine, [&] { outgoing->Speak(); }},
        {"Listen", &CVesmor::set_SR_Engine, [&] { outgoing->Listen(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        (native->*row.select)("no such engine");
        EXPECT_THROW(row.read(), VesmorException);
        (native->*row.select)("");
    }
    // Completions of the outgoing call alone are counted. The counter is atomic, so the handler
    // may run on another thread than the wait below.
    std::atomic<int> completed{0};
    control->OnSpeakState.Subscribe([&](VesmorCtl&, const OnSpeakStateArgs& e) {
        if (e.Call() == outgoing && e.NewState() == TTS_SPEAK_STATE::TTS_SPEAK_COMPLETE) ++completed;
    });
    auto speak = outgoing->Speak();
    ASSERT_NE(speak, nullptr);
    EXPECT_NE(outgoing->Speak(), speak);
    EXPECT_TRUE(speak->TextIsXML());
    // Turned off before "Hello." is spoken, which is plain text and no XML. The new view on the
    // next line shows that the setting belongs to the call and not to the view.
    speak->TextIsXML(false);
    EXPECT_FALSE(outgoing->Speak()->TextIsXML());
    EXPECT_TRUE(speak->Speak("Hello."));
    EXPECT_TRUE(PumpUntil([&] { return completed.load() >= 1; }, 10000));

    // Digits and their timing members.
    EXPECT_EQ(incoming->DTMF_Duration(), 80);
    incoming->DTMF_Duration(100);
    EXPECT_EQ(incoming->DTMF_Duration(), 100);
    EXPECT_EQ(incoming->FirstDigitTimeout(), 20000);
    EXPECT_EQ(incoming->InterDigitTimeout(), 10000);
    EXPECT_EQ(incoming->MonitorDigitsMode(), TAPI_DIGITMODE::DIGITMODE_DTMFEND);
    ASSERT_TRUE(outgoing->GenerateDTMF("42"));
    // Digits sent at one end gather at the other, so the wait is for the whole "42" and does not
    // end on a first "4".
    EXPECT_TRUE(PumpUntil([&] { return incoming->DigitsReceived() == "42"; }, 5000)) << incoming->DigitsReceived();
}

TEST_F(MembersTest, ListenStartsAndStopsCommandRecognition) {
    Start();
    auto [outgoing, incoming] = Connect(LineAt(0), LineAt(1));
    ASSERT_TRUE(outgoing && incoming);
    auto listen = incoming->Listen();
    ASSERT_NE(listen, nullptr);
    EXPECT_NE(incoming->Listen(), listen);
    // The command list is in place before recognition is started.
    listen->VoiceCmdList("yes|no");
    EXPECT_TRUE(listen->VoiceCmdStart());
    EXPECT_TRUE(listen->VoiceCmdStop());
    EXPECT_TRUE(listen->ListenStop());
}

TEST_F(MembersTest, PassthroughCarriesBytesBetweenTheCalls) {
    Start();
    auto [outgoing, incoming] = Connect(LineAt(0), LineAt(1));
    ASSERT_TRUE(outgoing && incoming);
    // A sum of bytes and not a count of events, since the five bytes of "hello" may arrive in more
    // than one piece.
    std::atomic<int> arrived{0};
    control->OnDataPassThrough.Subscribe([&](VesmorCtl&, const OnDataPassThroughArgs& e) {
        if (e.Call() == incoming) arrived += e.cbBytesRead();
    });
    EXPECT_FALSE(outgoing->Passthrough_Read().has_value());  // not in passthrough mode
    EXPECT_FALSE(outgoing->Passthrough_Write(std::string("early")));
    // Turned on at both ends: the writer needs it for Passthrough_Write and the reader for
    // Passthrough_Read.
    outgoing->PassthroughMode(true);
    incoming->PassthroughMode(true);
    EXPECT_TRUE(outgoing->PassthroughMode());
    EXPECT_FALSE(incoming->Passthrough_Read().has_value());  // nothing yet
    // Refused for being empty, since the mode is on by now.
    EXPECT_FALSE(outgoing->Passthrough_Write(std::vector<uint8_t>{}));
    ASSERT_TRUE(outgoing->Passthrough_Write(std::string("hello")));
    ASSERT_TRUE(PumpUntil([&] { return arrived.load() >= 5; }));
    EXPECT_EQ(incoming->Passthrough_ReadString(), "hello");
    // The string was read just before and the same five bytes are still there: reading does not
    // use them up.
    EXPECT_EQ(incoming->Passthrough_Read(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(MembersTest, AtCommandMembersNeedAModemLine) {
    // Added before Start so that the start-up finds the line, and kept in the fixture so that
    // TearDown removes it even when an assertion ends the test early.
    modemLine = vtmodem::AddSimulatedModemLine({"VCOM6", "", "Vesmor Simulated Voice Modem"});
    ASSERT_NE(modemLine, 0u);
    Start();
    auto plain = LineAt(0);
    try {
        plain->ATCommandMode(true);
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Can't enable the AT Command Mode (for modem device only).");
    }
    // On a line that is no modem, turning the mode on raises, while a write just returns false and
    // a read gives an empty string.
    EXPECT_FALSE(plain->ATCMDMode_Write(std::string("AT")));
    EXPECT_EQ(plain->ATCMDMode_ReadString(), "");  // silent

    auto modem = LineOfNumber(vtapi::LineNumber(modemLine));
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(modem->CommDevice(), "VCOM6");
    modem->ATCommandMode(true);
    // Subscribed before Open, so that the replies of the initialisation dialogue are counted from
    // the first one.
    std::atomic<int> replies{0};
    control->OnDataATCMDMode.Subscribe([&](VesmorCtl&, const OnDataATCMDModeArgs& e) {
        if (e.Line() == modem) ++replies;
    });
    ASSERT_TRUE(modem->Open());
    EXPECT_FALSE(modem->ATCMDMode_Write(std::vector<uint8_t>{}));
    // The initialisation dialogue runs to its end before the host's own command: a command written
    // meanwhile would be answered among the dialogue's replies.
    const auto modemIdle = [&] {
        // The state comes from the native line, which may have no command call yet; the null check
        // makes that count as not idle.
        CAtCmdCall* call = static_cast<CLine*>(modem->Line())->GetATCall();
        return call && call->GetState() == MODEM_STATE_IDLE;
    };
    // Idle alone would not do, as it could be seen before the dialogue has begun; at least one
    // reply shows that it is under way.
    ASSERT_TRUE(PumpUntil([&] { return replies.load() > 0 && modemIdle(); }, 5000));
    // The count so far is kept, so that the wait below needs a reply newer than the dialogue's and
    // not just the word ERROR in the text.
    const int before = replies.load();
    ASSERT_TRUE(modem->ATCMDMode_Write(std::string("NOT A COMMAND")));  // the modem answers ERROR
    ASSERT_TRUE(PumpUntil([&] { return replies.load() > before && modem->ATCMDMode_ReadString().find("ERROR") != std::string::npos; }, 5000))
        << modem->ATCMDMode_ReadString();
    EXPECT_TRUE(modem->Close());
}

TEST_F(MembersTest, PhoneCapabilitiesFollowItsHookswitchDevices) {
    Start();
    auto phone = control->Phones()->Item(0);
    ASSERT_NE(phone, nullptr);
    // Scoped enumerations do not combine with | by themselves, so flags are turned into integers
    // before they are joined and compared.
    const auto bits = [](auto value) { return static_cast<int32_t>(value); };
    EXPECT_EQ(bits(phone->PhoneDevices()),
              bits(PHONEDEVICES::PHONEDEVICEHANDSET) | bits(PHONEDEVICES::PHONEDEVICESPEAKER));
    // Handset and speaker differ by one bit, the gain, which the speaker lacks. The phone has no
    // headset among its devices, so its capabilities are 0, like its hookswitch modes below.
    const struct {
        const char* device;
        PHONEDEVICECAPS caps;
        int32_t expected;
    } rows[] = {
        {"handset", phone->HandSetCaps(),
         bits(PHONEDEVICECAPS::PHONEDEVCAPHOOKSWITCH) | bits(PHONEDEVICECAPS::PHONEDEVCAPVOLUME) | bits(PHONEDEVICECAPS::PHONEDEVCAPGAIN)},
        {"speaker", phone->SpeakerCaps(), bits(PHONEDEVICECAPS::PHONEDEVCAPHOOKSWITCH) | bits(PHONEDEVICECAPS::PHONEDEVCAPVOLUME)},
        {"headset", phone->HeadSetCaps(), 0},
    };
    for (const auto& row : rows) EXPECT_EQ(bits(row.caps), row.expected) << row.device;
    EXPECT_EQ(phone->OpenPrivilege(), PHONEPRIVILEGE::PRIVILEGE_OWNER);
    EXPECT_EQ(phone->HeadSetModeCaps(), static_cast<PHONEDEVICEMODE>(0));
    EXPECT_NE(bits(phone->HandSetModeCaps()), 0);
}

}  // namespace
