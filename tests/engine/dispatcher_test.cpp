// The control's dispatcher of worker messages, on a real call of the virtual telephony service.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Pump.h"
#include "EventRecorder.h"
#include "TestFiles.h"
#include "control/Vesmor.h"
#include "media/Pipe.h"
#include "media/SoundFile.h"
#include "objects/Call.h"
#include "objects/CallRegistry.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        EventRecorder::Instance().Clear();
        control = new CVesmor();
        control->SetCallBack(&EventRecorder::Callback);
        logPath = dir.File("dispatcher.log");
        control->set_LogFile(logPath.c_str());
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        CTAPILines* lines = nullptr;
        ASSERT_EQ(control->get_Lines(&lines), S_OK);
        ASSERT_EQ(lines->get_Item(0, &line), S_OK);
        lines->Release();
        VARIANT_BOOL_T opened = 0;
        ASSERT_EQ(line->Open(&opened), S_OK);
        ASSERT_TRUE(opened);

        vtapi::IncomingCall incoming;
        incoming.callerNumber = "5550100";
        incoming.callerName = "Caller";
        ASSERT_NE(vtapi::InjectIncomingCall(vtapi::LineIds().at(0), incoming), 0u);
        ASSERT_TRUE(PumpUntil([] { return !EventRecorder::Instance().Of(EVT_OnNewCall).empty(); }));
        call = static_cast<CCall*>(EventRecorder::Instance().Of(EVT_OnNewCall)[0].object);
        ASSERT_TRUE(IsValidCallObject(call));
        EventRecorder::Instance().Clear();
    }
    void TearDown() override {
        control->Uninitialize();
        control->Destroy();
        vtapi::Reset();
    }
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam) {
        return control->HandleWorkerMessage(nullptr, message, wParam, lParam);
    }
    WPARAM CallParam() const { return reinterpret_cast<WPARAM>(call); }
    std::vector<std::string> Log() {
        control->CloseLogFile();
        auto lines = LogLines(logPath);
        control->OpenLogFile();
        return lines;
    }
    bool Logged(const std::string& text) {
        auto lines = Log();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    ScratchDir dir;
    std::string logPath;
    CVesmor* control = nullptr;
    CLine* line = nullptr;
    CCall* call = nullptr;
};

TEST_F(DispatcherTest, TtyCharacterCarriesItsRawCode) {
    Send(WM_VESMOR_TTY_CHAR, CallParam(), 0x410041);
    auto events = EventRecorder::Instance().Of(EVT_OnTTYDetection);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].object, call);
    EXPECT_EQ(events[0].a, 65u);
    EXPECT_EQ(events[0].b, 65);
    EXPECT_TRUE(Logged(std::string(call->GetName()) + "' \tTTY code detected, Receive char:'A'[65, r: 65]"));
}

TEST_F(DispatcherTest, ToneReportsOfEachKind) {
    struct Case {
        DWORD kind;
        double f1, f2;
        DWORD time, duration;
        int32_t event;
        const char* text;
    } cases[] = {
        {TONE_REPORT_SILENCE_START, 0, 0, 120, 0, EVT_OnSilenceStart, " Start of silence detected, starttime=120(ms)"},
        {TONE_REPORT_SILENCE_END, 0, 0, 900, 780, EVT_OnSilenceEnd,
         "End of silence detected, endtime=900(ms),  duration=780(ms)"},
        {TONE_REPORT_FREQUENCY, 1000.0, -1.0, 10, 200, EVT_OnFrequencyDetected,
         "Frequency detected, 1000.000000Hz, start time=10(ms), duration=200(ms)"},
        {TONE_REPORT_FREQUENCY, 697.0, 1209.0, 30, 80, EVT_OnFrequencyDetected,
         "Multi-Frequency detected, 697.000000Hz, second frequency=1209.000000Hz, start time=30(ms), duration=80(ms)"},
    };
    for (const Case& c : cases) {
        EventRecorder::Instance().Clear();
        auto* report = new ToneReport();
        report->kind = c.kind;
        report->frequency = c.f1;
        report->secondFrequency = c.f2;
        report->time = c.time;
        report->duration = c.duration;
        Send(WM_VESMOR_TONE_REPORT, CallParam(), reinterpret_cast<LPARAM>(report));
        auto events = EventRecorder::Instance().Of(c.event);
        ASSERT_EQ(events.size(), 1u) << c.text;
        EXPECT_TRUE(Logged(c.text)) << c.text;
    }
    // A record for a call that is not valid is freed all the same (the sanitizer build checks the leak).
    auto* orphan = new ToneReport();
    Send(WM_VESMOR_TONE_REPORT, 0, reinterpret_cast<LPARAM>(orphan));
}

TEST_F(DispatcherTest, SoftwareDigitsCarryTheirModes) {
    Send(WM_VESMOR_SOFT_DTMF, CallParam(), '5');
    Send(WM_VESMOR_SOFT_MF, CallParam(), '7');
    auto events = EventRecorder::Instance().Of(EVT_OnDTMF);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(Logged("DTMF detected [software], key='5'"));
    EXPECT_TRUE(Logged("MF detected [software], key='7'"));
}

// The digit payload points into the firing frame, so it is read inside the callback.
std::vector<std::array<int32_t, 3>> g_digits;
void DigitCallback(int32_t number, void* object, uint64_t a, int64_t b) {
    EventRecorder::Callback(number, object, a, b);
    if (number == EVT_OnDTMF) {
        auto* v = reinterpret_cast<const int32_t*>(a);
        g_digits.push_back({v[0], v[1], v[2]});
    }
}

TEST_F(DispatcherTest, DigitPayloadHoldsModeAndTime) {
    g_digits.clear();
    control->SetCallBack(&DigitCallback);
    Send(WM_VESMOR_SOFT_DTMF, CallParam(), '#');
    Send(WM_VESMOR_SOFT_MF, CallParam(), '1');
    control->SetCallBack(&EventRecorder::Callback);
    ASSERT_EQ(g_digits.size(), 2u);
    EXPECT_EQ(g_digits[0][0], '#');
    EXPECT_EQ(g_digits[0][1], 0);
    EXPECT_GE(g_digits[0][2], 0);
    EXPECT_EQ(g_digits[1][0], '1');
    EXPECT_EQ(g_digits[1][1], 5);
}

// The end of a playback answers with the result of the call's playback-done handler: 1 for an exhausted
// source (nothing more to do), 0 for a close that names no player of the call (nothing was done).
TEST_F(DispatcherTest, PlaybackMessagesAnswerWithTheCallsResult) {
    EXPECT_EQ(Send(WM_VESMOR_PLAY_EXHAUSTED, CallParam(), 0), 1);
    EXPECT_EQ(Send(WM_VESMOR_PLAYBACK_CLOSED, CallParam(), 0), 0);
    EXPECT_EQ(Send(WM_VESMOR_PLAY_EXHAUSTED, 0, 0), 0);
}

// The reference that an end-of-call message carries comes back when the host's handler throws, and when
// the message is lost with its window.
TEST_F(DispatcherTest, EndOfCallReferenceComesBackWhateverBecomesOfTheMessage) {
    line->AddRef();  // the test's, so that the line outlives its control's lines
    const LONG held = line->RefCount();
    control->SetCallBack([](int32_t number, void*, uint64_t, int64_t) {
        if (number == EVT_OnEndCall) throw std::runtime_error("host handler");
    });
    line->NotifyEndCall();
    EXPECT_EQ(line->RefCount(), held + 1);
    MSG msg;
    while (PeekMessageA(&msg, control->GetWindowHandle(), WM_VESMOR_END_CALL, WM_VESMOR_END_CALL, PM_REMOVE))
        DispatchMessageA(&msg);
    EXPECT_TRUE(Logged("host handler"));  // the dispatcher's window logs what a handler throws
    EXPECT_EQ(line->RefCount(), held);

    control->SetCallBack(&EventRecorder::Callback);
    line->NotifyEndCall();
    EXPECT_EQ(line->RefCount(), held + 1);
    control->Uninitialize();  // the window goes with the message still queued
    EXPECT_EQ(line->RefCount(), held - 1);  // the client's array gave its reference up too
    EXPECT_TRUE(EventRecorder::Instance().Of(EVT_OnEndCall).empty());
    if (line->Release() == 0) line->Destroy();
}

TEST_F(DispatcherTest, EndOfCallNeedsALine) {
    EXPECT_EQ(Send(WM_VESMOR_END_CALL, 0, 0), 0);
    EXPECT_TRUE(EventRecorder::Instance().Of(EVT_OnEndCall).empty());
    control->HoldForEndCall(line);  // the reference a posted 1053 carries
    Send(WM_VESMOR_END_CALL, reinterpret_cast<WPARAM>(line), 0);
    auto events = EventRecorder::Instance().Of(EVT_OnEndCall);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].object, line);
    EXPECT_TRUE(Logged("OnEndCall"));
}

TEST_F(DispatcherTest, TimerOfAnUnknownIdentifierIsStopped) {
    CPipe* pipe = control->GetPipe();
    const LONG unknown = 0x7FFF0001;
    ASSERT_EQ(pipe->SetTimer(unknown, 500), unknown);
    Send(WM_TIMER, static_cast<WPARAM>(unknown), 0);
    // Killed now, and gone from the service at its next tick.
    EXPECT_TRUE(PumpUntil([&] { return !pipe->KillTimer(unknown); }, 2000));
    EXPECT_EQ(Send(WM_TIMER, 0, 0), 0);
}

TEST_F(DispatcherTest, MessagesForFreedCallsAreDropped) {
    // A call object that no longer exists: make and free one of our own.
    CCall* gone = new CCall();
    gone->AddRef();
    const void* address = gone;
    if (gone->Release() == 0) gone->Destroy();
    ASSERT_FALSE(IsValidCallObject(address));
    EventRecorder::Instance().Clear();
    for (UINT message : {WM_VESMOR_TTY_CHAR, WM_VESMOR_SOFT_DTMF, WM_VESMOR_PLAY_CONSUMED, WM_VESMOR_RECORD_TIMEOUT,
                         WM_VESMOR_FREQUENCY_DATA, WM_VESMOR_TONE_MONITOR, WM_VESMOR_PLAYBACK_STARTED})
        EXPECT_EQ(Send(message, reinterpret_cast<WPARAM>(address), 65), 0);
    EXPECT_TRUE(EventRecorder::Instance().Events().empty());

    CCall* out = reinterpret_cast<CCall*>(1);
    EXPECT_EQ(control->ValidateCall(address, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(control->ValidateCall(call, &out), S_OK);
    EXPECT_EQ(out, call);
}

}  // namespace
