// A control on the virtual telephony service with its events recorded, for the line object's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Pump.h"
#include "TestFiles.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Line.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"
#include "tapi/TapiConnection.h"

namespace linetest {

struct LineEvent {
    int32_t number;
    void* object;
    uint64_t a;
    int64_t b;
    std::string text;   // OnCallerID: the name; OnInfo, OnError, OnDebug: the text; OnGatherDigitsTerminated: the digits
    std::string text2;  // OnCallerID: the number
    int32_t ints[3];    // OnDTMF: digit, digit mode, time since the call's start
    double doubles[2];  // OnFrequencyDetected: the frequencies (Hz)
};

// Every event of every control, in the order fired (from any thread).
class LineEventLog {
public:
    static LineEventLog& Instance() {
        static LineEventLog log;
        return log;
    }
    static void Callback(int32_t number, void* object, uint64_t a, int64_t b) { Instance().Add(number, object, a, b); }

    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }
    std::vector<LineEvent> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // The events of one number, optionally only those of one object.
    std::vector<LineEvent> Of(int32_t number, const void* object = nullptr) {
        std::vector<LineEvent> out;
        for (const LineEvent& e : Events())
            if (e.number == number && (!object || e.object == object)) out.push_back(e);
        return out;
    }
    // The numbers of the events of one object, in order, leaving out the control-wide ones.
    std::vector<int32_t> NumbersOf(const void* object) {
        std::vector<int32_t> out;
        for (const LineEvent& e : Events())
            if (e.object == object) out.push_back(e.number);
        return out;
    }

private:
    static std::string Text(uint64_t p) {
        if (!p) return "";
        auto* w = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(p));
        size_t n = 0;
        while (w[n]) ++n;
        return Utf16ToUtf8(std::u16string_view(w, n));
    }
    void Add(int32_t number, void* object, uint64_t a, int64_t b) {
        LineEvent e{number, object, a, b, "", "", {0, 0, 0}, {0.0, 0.0}};
        if (number == EVT_OnFrequencyDetected && a) {
            const auto* values = reinterpret_cast<const double*>(static_cast<uintptr_t>(a));
            e.doubles[0] = values[0];
            e.doubles[1] = values[1];
        } else if (number == EVT_OnDTMF && a) {
            const auto* values = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(a));
            for (int i = 0; i < 3; ++i) e.ints[i] = values[i];
        } else if (number == EVT_OnCallerID) {
            e.text = Text(a);
            e.text2 = Text(static_cast<uint64_t>(b));
        } else if (number == EVT_OnDebug || number == EVT_OnGatherDigitsTerminated) {
            e.text = Text(a);
        } else if (number == EVT_OnError || number == EVT_OnInfo || number == EVT_OnSpeechRecognition) {
            e.text = Text(static_cast<uint64_t>(b));
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(e);
    }

    std::mutex m_lock;
    std::vector<LineEvent> m_events;
};

// Keeps the thread's messages flowing for a while (for checks that something does not happen).
inline void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms);
}

class LineFixture {
protected:
    void Start(bool crossThreadEvents) {
        ASSERT_TRUE(vtapi::Reset());
        vtapi::Timing timing;
        timing.dialingMs = 5;
        timing.proceedingMs = 5;
        timing.ringIntervalMs = 40;
        vtapi::SetTiming(timing);
        LineEventLog::Instance().Clear();
        control = new CVesmor();
        control->SetCallBack(&LineEventLog::Callback);
        logPath = dir.File("line.log");
        control->set_LogFile(logPath.c_str());
        if (crossThreadEvents) control->set_CrossThreadEvents(-1);
        VARIANT_BOOL_T started = 0;
        ASSERT_EQ(control->Initialize(&started), S_OK);
        ASSERT_GE(Lines().size(), 4u);
    }
    void Stop() {
        if (!control) return;
        // Messages still on their way to the control (the end of a call) are handled first.
        PumpFor(20);
        control->Uninitialize();
        control->Destroy();
        control = nullptr;
        CTapiConnection::TapiConn.SetCrossThreadEvents(false);
        vtapi::ClearForcedResults();
        vtapi::RefuseMediaModes(0);
        EXPECT_TRUE(vtapi::Reset());
    }
    std::vector<CLine*> Lines() {
        std::vector<CLine*> out;
        for (CTapiLine* l : control->GetClient()->lines.Items()) out.push_back(static_cast<CLine*>(l));
        return out;
    }
    CLine* Line(size_t index) { return Lines().at(index); }
    CLine* OpenLine(size_t index) {
        CLine* line = Line(index);
        VARIANT_BOOL_T opened = 0;
        EXPECT_EQ(line->Open(&opened), S_OK);
        EXPECT_NE(opened, 0);
        return line;
    }
    std::vector<std::string> Log() { return LogLines(logPath); }
    size_t LogCount(const std::string& part) {
        std::vector<std::string> log = Log();
        return static_cast<size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    bool LogHas(const std::string& part) { return LogCount(part) > 0; }
    LineEventLog& Events() { return LineEventLog::Instance(); }

    ScratchDir dir;
    std::string logPath;
    CVesmor* control = nullptr;
};

}  // namespace linetest
