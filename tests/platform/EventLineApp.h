// A line application of the virtual telephony service in event mode, whose messages a test reads with
// lineGetMessage, and the call between two of them that many tests start from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/telephony/tapi.h"

struct EventLineApp {
    static constexpr DWORD kApi = 0x00020002;

    HLINEAPP h = 0;
    HANDLE event = nullptr;
    DWORD devs = 0;
    std::vector<LINEMESSAGE> log;  // every message read so far

    explicit EventLineApp(const char* name = "test") {
        LINEINITIALIZEEXPARAMS p{};
        p.dwTotalSize = sizeof p;
        p.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = kApi;
        EXPECT_EQ(0, lineInitializeExA(&h, nullptr, nullptr, name, &devs, &version, &p));
        event = p.Handles.hEvent;
    }
    ~EventLineApp() {
        if (h) lineShutdown(h);
    }
    EventLineApp(const EventLineApp&) = delete;
    EventLineApp& operator=(const EventLineApp&) = delete;

    // Opens a line and asks for every status message.
    HLINE OpenLine(DWORD dev, DWORD_PTR instance, DWORD privileges = LINECALLPRIVILEGE_OWNER | LINECALLPRIVILEGE_MONITOR,
                   DWORD media = LINEMEDIAMODE_INTERACTIVEVOICE) {
        HLINE line = 0;
        EXPECT_EQ(0, lineOpenA(h, dev, &line, kApi, 0, instance, privileges, media, nullptr));
        EXPECT_EQ(0, lineSetStatusMessages(line, 0x1FFFFFF, 0x1FF));
        return line;
    }
    std::optional<LINEMESSAGE> WaitFor(const std::function<bool(const LINEMESSAGE&)>& match, DWORD ms = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            LINEMESSAGE m{};
            if (lineGetMessage(h, &m, static_cast<DWORD>(left.count())) != 0) return std::nullopt;
            log.push_back(m);
            if (match(m)) return m;
        }
    }
    std::optional<LINEMESSAGE> WaitMessage(DWORD message, DWORD ms = 2000) {
        return WaitFor([&](const LINEMESSAGE& m) { return m.dwMessageID == message; }, ms);
    }
    std::optional<LINEMESSAGE> WaitState(HCALL call, DWORD state, DWORD ms = 2000) {
        return WaitFor([&](const LINEMESSAGE& m) {
            return m.dwMessageID == LINE_CALLSTATE && m.hDevice == call && m.dwParam1 == state;
        }, ms);
    }
    // The new incoming call's handle (from LINE_APPNEWCALL).
    HCALL WaitNewCall() {
        auto m = WaitMessage(LINE_APPNEWCALL);
        return m ? static_cast<HCALL>(m->dwParam2) : 0;
    }
    std::vector<DWORD> States(HCALL call) const {
        std::vector<DWORD> states;
        for (const auto& m : log)
            if (m.dwMessageID == LINE_CALLSTATE && m.hDevice == call) states.push_back(static_cast<DWORD>(m.dwParam1));
        return states;
    }
    int Count(DWORD message) const {
        int n = 0;
        for (const auto& m : log) n += m.dwMessageID == message;
        return n;
    }
};

// Line lineA of app a calls the number (line 2's by default) and app b, which has that line open, sees it
// offered; answered when asked. The two call handles.
inline std::pair<HCALL, HCALL> ConnectLines(EventLineApp& a, HLINE lineA, EventLineApp& b, bool answer = true,
                                            const char* number = "1002") {
    HCALL caller = 0;
    EXPECT_GT(lineMakeCallA(lineA, &caller, number, 0, nullptr), 0);
    EXPECT_NE(0u, caller);
    HCALL callee = b.WaitNewCall();
    EXPECT_NE(0u, callee);
    EXPECT_TRUE(b.WaitState(callee, LINECALLSTATE_OFFERING));
    EXPECT_TRUE(a.WaitState(caller, LINECALLSTATE_RINGBACK));
    if (answer) {
        EXPECT_GT(lineAnswer(callee, nullptr, 0), 0);
        EXPECT_TRUE(b.WaitState(callee, LINECALLSTATE_CONNECTED));
        EXPECT_TRUE(a.WaitState(caller, LINECALLSTATE_CONNECTED));
    }
    return {caller, callee};
}
