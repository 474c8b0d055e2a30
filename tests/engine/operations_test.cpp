/*
 * Drives a CVesmor control against the virtual telephony service and checks its control-wide
 * operations, together with the lookup of wave devices by name or number. The fixture hands each
 * test a control that has a callback and a log file but is not initialized, so a test can check
 * the behaviour before Initialize and then call Start. Events go through Callback, which keeps the
 * texts of make-call requests in a locked global list and passes all events on to EventRecorder.
 * Log expectations read the file back from disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "Pump.h"
#include "TestFiles.h"
#include "control/Vesmor.h"
#include "media/Pipe.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/audio/wave.h"
#include "platform/telephony/vtapi.h"
#include "tapi/TapiConnection.h"

namespace {

// The four texts of the make-call requests the control fired, copied while the event runs.
std::mutex g_requestLock;
// Grows by one entry per fired request and is emptied in SetUp, so an entry's index is its firing
// order within one test. Guarded by g_requestLock.
std::vector<std::array<std::string, 4>> g_requests;

// The length is counted up to the terminating zero because the view needs it. A null text gives an
// empty string, so null and empty look the same in g_requests.
std::string Narrow(const WCHAR* text) {
    if (!text) return "";
    size_t n = 0;
    while (text[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
}

void Callback(int32_t number, void* object, uint64_t a, int64_t b) {
    if (number == EVT_OnRequestMakeCall) {
        // The event's first argument is the address of an array of four text pointers. The texts
        // are converted to strings here, since the test compares them only after the event has
        // returned.
        auto* texts = reinterpret_cast<const WCHAR* const*>(a);
        std::lock_guard<std::mutex> guard(g_requestLock);
        g_requests.push_back({Narrow(texts[0]), Narrow(texts[1]), Narrow(texts[2]), Narrow(texts[3])});
    }
    // The guard's block has ended, so the recorder runs without g_requestLock held.
    EventRecorder::Callback(number, object, a, b);
}

class OperationsTest : public ::testing::Test {
protected:
    // The recorder and g_requests are shared by the whole process, so they are emptied before a
    // control exists that could fire into them.
    void SetUp() override {
        EventRecorder::Instance().Clear();
        {
            std::lock_guard<std::mutex> guard(g_requestLock);
            g_requests.clear();
        }
        control = new CVesmor();
        control->SetCallBack(&Callback);
        logPath = dir.File("operations.log");
        // Set before Initialize, so that what Initialize logs lands in this file; the system
        // report test depends on that order.
        control->set_LogFile(logPath.c_str());
    }
    // Runs for tests that never called Start and for the one that has already called Uninitialize,
    // so Uninitialize must accept both. The control is ended by Destroy, not by delete.
    void TearDown() override {
        control->Uninitialize();
        control->Destroy();
        MSG msg;
        // Empties the thread's message queue. A message left there, a quit message above all,
        // would be found by the next test that pumps on this thread.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    // A failed assertion returns only from Start, not from the calling test. Initialize reports
    // success as 1, whereas the registration calls below report -1.
    void Start() {
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        ASSERT_EQ(started, 1);
    }
    // Closes the log to read it from disk and opens it again so that later entries are still
    // written. The text must equal a whole line as LogLines returns it; a part of a line does not
    // count.
    bool Logged(const std::string& text) {
        control->CloseLogFile();
        std::vector<std::string> lines = LogLines(logPath);
        control->OpenLogFile();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    std::string ErrString() {
        std::string text;
        control->get_ErrString(text);
        return text;
    }

    ScratchDir dir;
    std::string logPath;
    CVesmor* control = nullptr;
};

TEST_F(OperationsTest, MakeCallRequestFiresItsFourTextsCutToTheirFields) {
    // Starts at 1 so that the 0 expected below proves the refused call wrote the flag.
    VARIANT_BOOL_T changed = 1;
    // Without a telephony connection the service refuses the registration.
    EXPECT_EQ(control->RegReqMakeCallRecipient(-1, &changed), S_OK);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ErrString(), "RegReMakeCallRecipient() method failed, TAPI Error Code=ERR_INVALAPPHANDLE");
    EXPECT_EQ(control->RegReqMakeCallRecipient(-1, nullptr), E_INVALIDARG);

    Start();
    ASSERT_EQ(control->RegReqMakeCallRecipient(-1, &changed), S_OK);
    EXPECT_EQ(changed, -1);
    EXPECT_TRUE(Logged("Register as a recipient of RequestMakeCall"));

    // Each text is longer than its field: destination and comment keep 79 of 100 characters,
    // application and party keep 39 of 60.
    const std::string longDest(100, '5'), longApp(60, 'a'), longParty(60, 'p'), longComment(100, 'c');
    struct {
        std::string dest, app, party, comment;
        std::array<std::string, 4> fired;
    } cases[] = {
        {"5551234", "Dialer", "Bob", "hello", {"5551234", "Dialer", "Bob", "hello"}},
        {"1002", "", "", "", {"1002", "", "", ""}},
        {longDest, longApp, longParty, longComment,
         {longDest.substr(0, 79), longApp.substr(0, 39), longParty.substr(0, 39), longComment.substr(0, 79)}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        ASSERT_EQ(vtapi::PostMakeCallRequest(c.dest, c.app, c.party, c.comment), 0);
        // Requests are posted one at a time and awaited, so entry i belongs to case i. The
        // predicate gives the lock back after each look, which lets Callback take it when the
        // event fires.
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard<std::mutex> guard(g_requestLock);
            return g_requests.size() > i;
        }));
        std::lock_guard<std::mutex> guard(g_requestLock);
        EXPECT_EQ(g_requests[i], c.fired) << i;
    }
    EXPECT_TRUE(Logged("OnReqMakeCall event fires"));

    ASSERT_EQ(control->RegReqMakeCallRecipient(0, &changed), S_OK);
    EXPECT_EQ(changed, -1);
    EXPECT_TRUE(Logged("UnRegister as a recipient of RequestMakeCall"));
    EXPECT_NE(vtapi::PostMakeCallRequest("5551234"), 0);  // nobody takes requests any more
}

TEST_F(OperationsTest, LineByDeviceIdAndCloseAll) {
    // A non-null marker that is never dereferenced: finding null afterwards shows that the call
    // overwrote it.
    CLine* line = reinterpret_cast<CLine*>(1);
    EXPECT_EQ(control->GetLineByDeviceID(0, &line), S_OK);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(control->CloseAll(), S_OK);  // nothing to close before Initialize

    Start();
    struct {
        LONG deviceId;
        // Five devices exist, so 0 and 4 are the ends of the range and 5 is the first number past
        // it.
        bool found;
    } cases[] = {{0, true}, {4, true}, {5, false}, {-1, false}};
    // Keeps the caller's references until the last loop gives them back.
    std::vector<CLine*> lines;
    for (auto& c : cases) {
        line = reinterpret_cast<CLine*>(1);
        ASSERT_EQ(control->GetLineByDeviceID(c.deviceId, &line), S_OK);
        EXPECT_EQ(line != nullptr, c.found) << c.deviceId;
        if (!line) continue;
        EXPECT_EQ(line->GetDeviceID(), static_cast<DWORD>(c.deviceId));
        EXPECT_EQ(line->RefCount(), 2) << "the registration's reference and the caller's";
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u);
    for (CLine* l : lines) {
        VARIANT_BOOL_T opened = 0;
        ASSERT_EQ(l->Open(&opened), S_OK);
        ASSERT_NE(opened, 0);
    }
    EXPECT_EQ(control->CloseAll(), S_OK);
    for (CLine* l : lines) {
        // The line can still be asked after CloseAll because the reference from the lookup is held
        // until the next statement.
        EXPECT_FALSE(l->IsOpen());
        l->Release();
    }
    EXPECT_TRUE(Logged("Close all the lines devices"));
}

TEST_F(OperationsTest, DoEvents) {
    // Nothing queued: back at once.
    EXPECT_EQ(control->DoEvents(0), S_OK);

    // A worker notification to the hidden window is dispatched inside DoEvents.
    Start();
    CLine* line = nullptr;
    ASSERT_EQ(control->GetLineByDeviceID(0, &line), S_OK);
    ASSERT_NE(line, nullptr);
    control->HoldForEndCall(line);  // the reference the end-of-call notification carries
    line->Release();                // the lookup's
    // Drops whatever was recorded since Start, so the single OnEndCall counted below comes from
    // the posted message.
    EventRecorder::Instance().Clear();
    ASSERT_TRUE(PostMessageA(control->GetWindowHandle(), WM_VESMOR_END_CALL, reinterpret_cast<WPARAM>(line), 0));
    EXPECT_EQ(control->DoEvents(0), S_OK);
    EXPECT_EQ(EventRecorder::Instance().Of(EVT_OnEndCall).size(), 1u);

    // A quit message is put back: every later look finds it again.
    PostQuitMessage(7);
    // With 0 the call reports a pending quit message as a result with all bits set. The second
    // call must give the same, which it could not if the first had consumed the message.
    EXPECT_EQ(control->DoEvents(0), static_cast<HRESULT>(0xFFFFFFFF));
    EXPECT_EQ(control->DoEvents(0), static_cast<HRESULT>(0xFFFFFFFF));
    // Waiting, it pumps until the quit message and takes it.
    EXPECT_EQ(control->DoEvents(-1), S_OK);
    // Success again shows that the waiting call has removed the quit message from the queue.
    EXPECT_EQ(control->DoEvents(0), S_OK);
}

TEST_F(OperationsTest, WaitForReply) {
    LONG result = 5;
    EXPECT_EQ(control->WaitForReply(1, 10, &result), E_INVALIDARG);  // no connection in use yet
    EXPECT_EQ(result, 5);
    Start();
    CTapiConnection& connection = CTapiConnection::TapiConn;
    const DWORD id = 0x7001;
    // Request and reply are both in place before the wait starts, so the first case finds a
    // finished request and does not depend on timing.
    connection.GetOrCreateRequest(id);
    connection.OnReply(id, static_cast<DWORD>(LINEERR_OPERATIONFAILED));
    struct {
        LONG value;
        LONG result;
    } cases[] = {
        {static_cast<LONG>(id), LINEERR_OPERATIONFAILED},  // the reply's result
        {0, 0},                                            // synchronous success stays itself
        {LINEERR_NODEVICE, LINEERR_NODEVICE},              // an error stays itself
        {0x7002, LINEERR_INVALPARAM},                      // no such request
    };
    // Request ids are positive and line errors negative as LONG. Only a positive value is looked
    // up as a request; zero and errors come back unchanged.
    for (auto& c : cases) {
        ASSERT_EQ(control->WaitForReply(c.value, 50, &result), S_OK);
        EXPECT_EQ(result, c.result) << c.value;
    }
}

TEST_F(OperationsTest, PropertyPageNumbers) {
    struct {
        LONG page;
        bool known;
    } cases[] = {{-1, false}, {0, true}, {3, true}, {4, false}, {1000, false}};
    for (auto& c : cases) {
        LONG result = 0;
        HRESULT r = control->ShowPropertyPage(c.page, &result);
        // Pages 0 to 3 are known. For them any result except E_FAIL passes.
        if (c.known)
            EXPECT_NE(r, E_FAIL) << c.page;
        else
            EXPECT_EQ(r, E_FAIL) << c.page;
    }
    EXPECT_EQ(control->AboutBox(), S_OK);
}

// Initialize writes the system report as one entry: its sections in order, each device in its format.
TEST_F(OperationsTest, SystemReportAtInitialize) {
    Start();
    // Ends the logging before the file is read, so Logged's closing and reopening is not needed
    // here.
    control->Uninitialize();
    std::vector<std::string> log = LogLines(logPath);
    auto at = std::find(log.begin(), log.end(), "=============== TAPI Drivers     ===============");
    ASSERT_NE(at, log.end());
    // A line of the report: its start, a text it holds after that, its end.
    struct {
        const char* start;
        const char* holds;
        const char* end;
        int count;  // lines of this form in a row; -1: at least none
    } rows[] = {
        {"=============== TAPI Drivers     ===============", "", "", 1},
        {"#  Device no.", " = Vesmor ", " ", 5},  // four virtual lines and the simulated modem's
        {"=============== WAVE Drivers     ===============", "", "", 1},
        {"#  Wave-In device no.", " Wave In , Formats = 0x", "", 5},
        {"-----------------------------------------------", "", "", 1},
        {"#  Wave-Out device no.", " Wave Out , Formats = 0x", "", 5},
        {"-----------------------------------------------", "", "", 1},
        {"#  Mixer device no.", " = ", "", -1},
        {"================ Windows Version  =============== ", "", "", 1},
        {"# Microsoft Windows ", ".", "", 1},
        {"===============================================", "", "", 1},
    };
    // Tests the start, then a text somewhere after the start, then the end. An empty text is found
    // at once and an empty end is accepted, so a row with both empty checks only its start.
    auto matches = [](const std::string& line, const char* start, const char* holds, const char* end) {
        if (line.rfind(start, 0) != 0) return false;
        if (line.find(holds, std::strlen(start)) == std::string::npos) return false;
        const size_t n = std::strlen(end);
        if (n == 0) return true;
        return line.size() >= n && line.compare(line.size() - n, n, end) == 0;
    };
    for (auto& row : rows) {
        int seen = 0;
        // The position only moves forward, which is what checks the order. A missing section
        // leaves it in place, so that row counts 0 and the rows after it fail as well.
        while (at != log.end() && matches(*at, row.start, row.holds, row.end)) {
            ++seen;
            ++at;
            // A line's entry spans two lines: its name, then its provider, version and classes.
            if (std::string(row.start) == "#  Device no.") {
                ASSERT_NE(at, log.end());
                // Only the beginning and the closing brace are fixed, so further classes may
                // follow "wave/out".
                EXPECT_TRUE(matches(*at, "  {Provider: Vesmor Virtual Telephony Service, Negotiated Version: 0x20002, "
                                         "Support:\"tapi/line\", \"wave/in\", \"wave/out\"", "", "}"))
                    << *at;
                ++at;
            }
        }
        if (row.count >= 0) {
            EXPECT_EQ(seen, row.count) << row.start;
        }
    }
}

// The result works like a comparison: 0 for a match, 1 for none. The number stands between the
// mark and the next blank and may have up to nine digits; with ten, neither the full value nor a
// shortened one matches.
TEST(WaveDeviceLookup, MatchDeviceNumber) {
    struct {
        const char* name;
        DWORD number;
        int result;
    } cases[] = {
        {"Vesmor Virtual Line #2 Wave Out", 2, 0},
        {"Vesmor Virtual Line #2 Wave Out", 3, 1},
        {"Line #02 out", 2, 0},
        {"#123456789 nine digits", 123456789, 0},
        {"#1234567890 ten digits", 1234567890, 1},
        {"#1234567890 ten digits", 1234567, 1},
        {"#7", 7, 1},              // no blank after the number
        {"no mark 7 ", 7, 1},
        {"#7x y", 7, 0},           // read as the standard conversion reads it
        {"# 7", 0, 0},             // nothing between: zero
        {nullptr, 0, 1},
    };
    for (auto& c : cases) EXPECT_EQ(MatchDeviceNumber(c.name, c.number), c.result) << (c.name ? c.name : "null");
}

TEST_F(OperationsTest, WaveDeviceIdByName) {
    // The virtual service's devices: each line's wave devices carry "#<permanent id> " in their names.
    std::vector<vtapi::WaveDevice> devices = vtapi::WaveDevices();
    // A missing device adds a failure but does not stop the test; the table then gets the values
    // of an empty WaveDevice.
    auto device = [&](DWORD lineId, bool input) {
        for (const auto& d : devices)
            if (d.lineId == lineId && d.input == input) return d;
        ADD_FAILURE() << "no device";
        return vtapi::WaveDevice{};
    };
    // Must outlive the table, whose rows keep pointers into it. The lower-case copy shows that
    // names are compared without regard to case.
    std::string outName = device(3, false).name;
    std::transform(outName.begin(), outName.end(), outName.begin(), ::tolower);
    struct {
        const char* name;
        DWORD number;
        bool record;
        LONG id;
    } cases[] = {
        {"WAVE_MAPPER", 0, false, -1},
        {"wave_mapper", 0, true, -1},
        {"wave/out", 0, false, -2},
        {"WAVE/OUT", 0, false, -2},
        {"wave/in", 0, true, -2},
        {"WAVE/IN", 0, true, -2},  // searched among the names: no device is called so
        {outName.c_str(), 0, false, static_cast<LONG>(device(3, false).id)},
        {outName.c_str(), 0, true, -2},  // not a recording device
        {nullptr, 2, false, static_cast<LONG>(device(2, false).id)},
        {nullptr, 4, true, static_cast<LONG>(device(4, true).id)},
        {nullptr, 99, false, -2},
    };
    // A name decides when there is one, otherwise the line number does. The result -1 is the wave
    // mapper and -2 means that nothing was found.
    for (auto& c : cases)
        EXPECT_EQ(control->GetWaveDeviceID(c.name, c.number, c.record), c.id)
            << (c.name ? c.name : "null") << " " << c.number;
    EXPECT_EQ(waveOutGetNumDevs(), 5u);
}

}  // namespace
