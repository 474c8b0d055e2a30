// Virtual telephony service: applications, delivery modes, versions, device blocks, opening lines,
// device classes, forced results, device arrival and removal, phones and dialing information.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EventLineApp.h"
#include "platform/telephony/tapi.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace {

constexpr DWORD kApi = 0x00020002;

struct EventApp : EventLineApp {
    HLINE Open(DWORD dev, DWORD_PTR instance = 7, DWORD privileges = LINECALLPRIVILEGE_OWNER | LINECALLPRIVILEGE_MONITOR,
               DWORD media = LINEMEDIAMODE_INTERACTIVEVOICE) {
        return OpenLine(dev, instance, privileges, media);
    }
};

struct PhoneApp {
    HPHONEAPP h = 0;
    DWORD devs = 0;
    PhoneApp() {
        PHONEINITIALIZEEXPARAMS p{};
        p.dwTotalSize = sizeof p;
        p.dwOptions = PHONEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = kApi;
        EXPECT_EQ(0, phoneInitializeExA(&h, nullptr, nullptr, "test", &devs, &version, &p));
    }
    ~PhoneApp() {
        if (h) phoneShutdown(h);
    }
    std::optional<PHONEMESSAGE> WaitMessage(DWORD message, DWORD ms = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            PHONEMESSAGE m{};
            if (phoneGetMessage(h, &m, (DWORD)left.count()) != 0) return std::nullopt;
            if (m.dwMessageID == message) return m;
        }
    }
};

std::string Text(const void* block, DWORD size, DWORD offset) {
    if (size == 0) return {};
    const char* p = static_cast<const char*>(block) + offset;
    return std::string(p, strnlen(p, size));
}

class TelephonyApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vtapi::Reset());
        vtapi::Timing timing;
        timing.dialingMs = 5;
        timing.proceedingMs = 5;
        timing.ringIntervalMs = 40;
        vtapi::SetTiming(timing);
    }
    void TearDown() override { EXPECT_TRUE(vtapi::Reset()); }
};

TEST_F(TelephonyApp, EventModeSignalsWhileMessagesWait) {
    EventApp app;
    EXPECT_EQ(5u, app.devs);  // four lines and the modem line
    ASSERT_NE(nullptr, app.event);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(app.event, 0));

    LINEMESSAGE in{0, LINE_DEVSPECIFIC, 42, 1, 2, 3};
    ASSERT_TRUE(vtapi::InjectLineMessage(app.h, in));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(app.event, 1000));
    LINEMESSAGE out{};
    ASSERT_EQ(0, lineGetMessage(app.h, &out, 0));
    EXPECT_EQ((DWORD)LINE_DEVSPECIFIC, out.dwMessageID);
    EXPECT_EQ(42u, out.dwCallbackInstance);
    EXPECT_EQ(3u, out.dwParam3);
    // The event follows the queue; an empty queue times out.
    for (int i = 0; i < 100 && WaitForSingleObject(app.event, 0) != WAIT_TIMEOUT; ++i) Sleep(1);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(app.event, 0));
    EXPECT_EQ(LINEERR_OPERATIONFAILED, lineGetMessage(app.h, &out, 10));
}

TEST_F(TelephonyApp, HiddenWindowModeCallsBackOnTheInitialisingThreadLoop) {
    struct Seen {
        DWORD thread = 0;
        std::vector<LINEMESSAGE> messages;
    };
    static Seen seen;
    seen = Seen{};
    auto callback = [](DWORD hDevice, DWORD msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
        seen.thread = GetCurrentThreadId();
        seen.messages.push_back(LINEMESSAGE{hDevice, msg, instance, p1, p2, p3});
    };
    HLINEAPP app = 0;
    DWORD devs = 0, version = kApi;
    LINEINITIALIZEEXPARAMS p{};
    p.dwTotalSize = sizeof p;
    p.dwOptions = LINEINITIALIZEEXOPTION_USEHIDDENWINDOW;
    ASSERT_EQ(0, lineInitializeExA(&app, nullptr, callback, "test", &devs, &version, &p));
    EXPECT_EQ(kApi, version);
    HLINE line = 0;
    ASSERT_EQ(0, lineOpenA(app, 0, &line, kApi, 0, 99, LINECALLPRIVILEGE_NONE, 0, nullptr));

    LONG id = lineDevSpecific(line, 0, 0, nullptr, 0);
    ASSERT_GT(id, 0);
    std::thread([&] { vtapi::InjectLineMessage(app, LINEMESSAGE{0, LINE_DEVSPECIFIC, 5, 6, 7, 8}); }).join();
    EXPECT_TRUE(seen.messages.empty());  // nothing runs until the thread pumps

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (seen.messages.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    ASSERT_EQ(2u, seen.messages.size());
    EXPECT_EQ(GetCurrentThreadId(), seen.thread);
    EXPECT_EQ((DWORD)LINE_REPLY, seen.messages[0].dwMessageID);
    EXPECT_EQ((DWORD_PTR)id, seen.messages[0].dwParam1);
    EXPECT_EQ(0u, seen.messages[0].dwParam2);
    EXPECT_EQ((DWORD)LINE_DEVSPECIFIC, seen.messages[1].dwMessageID);
    EXPECT_EQ(5u, seen.messages[1].dwCallbackInstance);
    EXPECT_EQ(0, lineShutdown(app));
    EXPECT_EQ(LINEERR_INVALAPPHANDLE, lineShutdown(app));
}

TEST_F(TelephonyApp, HiddenWindowModeWorksWithGetMessageOnAThreadOfItsOwn) {
    std::promise<HLINEAPP> started;
    std::atomic<int> calls{0};
    static std::atomic<int>* counter;
    counter = &calls;
    std::thread loop([&] {
        HLINEAPP app = 0;
        DWORD devs = 0, version = kApi;
        auto cb = [](DWORD, DWORD msg, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
            if (msg == LINE_DEVSPECIFIC) ++*counter;
            if (*counter == 3) PostQuitMessage(0);
        };
        lineInitializeExA(&app, nullptr, cb, "loop", &devs, &version, nullptr);
        started.set_value(app);
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        lineShutdown(app);
    });
    HLINEAPP app = started.get_future().get();
    ASSERT_NE(0u, app);
    for (int i = 0; i < 3; ++i) vtapi::InjectLineMessage(app, LINEMESSAGE{0, LINE_DEVSPECIFIC, 0, 0, 0, 0});
    loop.join();
    EXPECT_EQ(3, calls.load());
}

TEST_F(TelephonyApp, InitialisationRefusesBadArguments) {
    struct Case {
        DWORD version, totalSize, options;
        bool callback;
        LONG expected;
    } cases[] = {
        {0x00010004, 28, LINEINITIALIZEEXOPTION_USEEVENT, false, LINEERR_INCOMPATIBLEAPIVERSION},
        {kApi, 20, LINEINITIALIZEEXOPTION_USEEVENT, false, LINEERR_STRUCTURETOOSMALL},
        {kApi, 28, 7, false, LINEERR_INVALPARAM},
        {kApi, 28, LINEINITIALIZEEXOPTION_USEHIDDENWINDOW, false, LINEERR_INVALPOINTER},
        {kApi, 28, LINEINITIALIZEEXOPTION_USECOMPLETIONPORT, false, LINEERR_OPERATIONUNAVAIL},
    };
    for (const auto& c : cases) {
        HLINEAPP app = 0;
        DWORD devs = 0, version = c.version;
        LINEINITIALIZEEXPARAMS p{};
        p.dwTotalSize = c.totalSize;
        p.dwOptions = c.options;
        EXPECT_EQ(c.expected, lineInitializeExA(&app, nullptr, nullptr, "x", &devs, &version, &p)) << c.options;
    }
    EXPECT_EQ(0u, vtapi::ApplicationCount());
}

TEST_F(TelephonyApp, ShutdownWakesBlockedGetMessage) {
    EventApp lines;
    PhoneApp phones;
    auto lineWait = std::async(std::launch::async, [&] {
        LINEMESSAGE m;
        return lineGetMessage(lines.h, &m, INFINITE);
    });
    auto phoneWait = std::async(std::launch::async, [&] {
        PHONEMESSAGE m;
        return phoneGetMessage(phones.h, &m, INFINITE);
    });
    EXPECT_EQ(std::future_status::timeout, lineWait.wait_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(0, lineShutdown(lines.h));
    EXPECT_EQ(0, phoneShutdown(phones.h));
    ASSERT_EQ(std::future_status::ready, lineWait.wait_for(std::chrono::seconds(2)));
    ASSERT_EQ(std::future_status::ready, phoneWait.wait_for(std::chrono::seconds(2)));
    EXPECT_EQ(LINEERR_INVALAPPHANDLE, lineWait.get());
    EXPECT_EQ(PHONEERR_INVALAPPHANDLE, phoneWait.get());
    lines.h = 0;
    phones.h = 0;
}

TEST_F(TelephonyApp, VersionNegotiation) {
    EventApp app;
    struct Case {
        DWORD low, high;
        LONG result;
        DWORD version;
    } cases[] = {
        {0x00010003, 0x00020002, 0, 0x00020002}, {0x00010000, 0x00010004, 0, 0x00010004},
        {0x00010003, 0x00030000, 0, 0x00020002}, {0x00020003, 0x00030000, LINEERR_INCOMPATIBLEAPIVERSION, 0},
        {0x00010000, 0x00010002, LINEERR_INCOMPATIBLEAPIVERSION, 0},
    };
    for (const auto& c : cases) {
        DWORD version = 0;
        LINEEXTENSIONID ext{1, 1, 1, 1};
        EXPECT_EQ(c.result, lineNegotiateAPIVersion(app.h, 0, c.low, c.high, &version, &ext)) << std::hex << c.low;
        if (c.result == 0) {
            EXPECT_EQ(c.version, version);
            EXPECT_EQ(0u, ext.dwExtensionID0 | ext.dwExtensionID1 | ext.dwExtensionID2 | ext.dwExtensionID3);
        }
    }
    DWORD version = 0, extVersion = 0;
    LINEEXTENSIONID ext{};
    EXPECT_EQ(LINEERR_BADDEVICEID, lineNegotiateAPIVersion(app.h, 9, 0x10003, kApi, &version, &ext));
    EXPECT_EQ(LINEERR_INCOMPATIBLEEXTVERSION, lineNegotiateExtVersion(app.h, 0, kApi, 0x10000, 0x20000, &extVersion));

    vtapi::LineConfig withExt;
    withExt.extensionId = {0x11, 0x22, 0x33, 0x44};
    withExt.extLowVersion = 0x00010000;
    withExt.extHighVersion = 0x00010005;
    vtapi::AddLine(withExt);
    ASSERT_TRUE(app.WaitMessage(LINE_CREATE));
    EXPECT_EQ(0, lineNegotiateAPIVersion(app.h, 5, 0x10003, kApi, &version, &ext));
    EXPECT_EQ(0x11u, ext.dwExtensionID0);
    EXPECT_EQ(0, lineNegotiateExtVersion(app.h, 5, kApi, 0x10000, 0x20000, &extVersion));
    EXPECT_EQ(0x00010005u, extVersion);

    PhoneApp phones;
    PHONEEXTENSIONID pext{};
    EXPECT_EQ(0, phoneNegotiateAPIVersion(phones.h, 1, 0x10003, kApi, &version, &pext));
    EXPECT_EQ(kApi, version);
    EXPECT_EQ(PHONEERR_INCOMPATIBLEEXTVERSION, phoneNegotiateExtVersion(phones.h, 1, kApi, 1, 2, &extVersion));
}

TEST_F(TelephonyApp, CapabilityBlockTooSmallThenGrown) {
    EventApp app;
    std::vector<BYTE> buf(100);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = 100;
    EXPECT_EQ(LINEERR_STRUCTURETOOSMALL, lineGetDevCapsA(app.h, 0, kApi, 0, caps));

    buf.assign(sizeof(LINEDEVCAPS), 0);
    caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = sizeof(LINEDEVCAPS);
    ASSERT_EQ(0, lineGetDevCapsA(app.h, 0, kApi, 0, caps));
    EXPECT_GT(caps->dwNeededSize, caps->dwTotalSize);
    EXPECT_EQ(sizeof(LINEDEVCAPS), caps->dwUsedSize);
    EXPECT_EQ(0u, caps->dwLineNameSize);
    EXPECT_EQ(1u, caps->dwNumAddresses);

    DWORD needed = caps->dwNeededSize;
    buf.assign(needed, 0);
    caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = needed;
    ASSERT_EQ(0, lineGetDevCapsA(app.h, 0, kApi, 0, caps));
    EXPECT_EQ(needed, caps->dwNeededSize);
    EXPECT_EQ(needed, caps->dwUsedSize);
    EXPECT_EQ("Vesmor Virtual Line #1 (1001)", Text(caps, caps->dwLineNameSize, caps->dwLineNameOffset));
    EXPECT_EQ("Vesmor Virtual Telephony Service", Text(caps, caps->dwProviderInfoSize, caps->dwProviderInfoOffset));
    EXPECT_EQ(1u, caps->dwPermanentLineID);
    std::string classes(reinterpret_cast<char*>(buf.data()) + caps->dwDeviceClassesOffset, caps->dwDeviceClassesSize);
    EXPECT_EQ(0, classes.compare(0, 10, std::string("tapi/line") + '\0'));
    EXPECT_NE(std::string::npos, classes.find(std::string("tapi/phone") + '\0'));
    EXPECT_EQ(std::string("\0\0", 2), classes.substr(classes.size() - 2));

    // A line without a phone lists no "tapi/phone"; an old version has a smaller fixed part.
    buf.assign(4096, 0);
    caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = offsetof(LINEDEVCAPS, dwLineFeatures);
    EXPECT_EQ(0, lineGetDevCapsA(app.h, 1, 0x00010003, 0, caps));
    caps->dwTotalSize = 4096;
    ASSERT_EQ(0, lineGetDevCapsA(app.h, 1, kApi, 0, caps));
    classes.assign(reinterpret_cast<char*>(buf.data()) + caps->dwDeviceClassesOffset, caps->dwDeviceClassesSize);
    EXPECT_EQ(std::string::npos, classes.find("tapi/phone"));

    auto* addr = reinterpret_cast<LINEADDRESSCAPS*>(buf.data());
    addr->dwTotalSize = 4096;
    ASSERT_EQ(0, lineGetAddressCapsA(app.h, 1, 0, kApi, 0, addr));
    EXPECT_EQ("1002", Text(addr, addr->dwAddressSize, addr->dwAddressOffset));
    EXPECT_EQ(LINEERR_INVALADDRESSID, lineGetAddressCapsA(app.h, 1, 1, kApi, 0, addr));
}

TEST_F(TelephonyApp, OpenWithPrivilegesAndMediaModes) {
    EventApp app;
    struct Case {
        DWORD privileges, media;
        LONG expected;
    } cases[] = {
        {LINECALLPRIVILEGE_NONE, 0, 0},
        {LINECALLPRIVILEGE_MONITOR, 0, 0},
        {LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE, 0},
        {LINECALLPRIVILEGE_OWNER | LINECALLPRIVILEGE_MONITOR, LINEMEDIAMODE_DATAMODEM, 0},
        {LINECALLPRIVILEGE_OWNER, 0, LINEERR_INVALMEDIAMODE},
        {LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_G3FAX, LINEERR_INVALMEDIAMODE},
        {LINECALLPRIVILEGE_NONE | LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE, LINEERR_INVALPRIVSELECT},
        {0, 0, LINEERR_INVALPRIVSELECT},
    };
    std::vector<HLINE> opened;
    for (const auto& c : cases) {
        HLINE line = 0;
        EXPECT_EQ(c.expected, lineOpenA(app.h, 2, &line, kApi, 0, 1, c.privileges, c.media, nullptr))
            << c.privileges << " " << c.media;
        if (c.expected == 0) opened.push_back(line);
    }
    std::vector<BYTE> buf(1024);
    auto* st = reinterpret_cast<LINEDEVSTATUS*>(buf.data());
    st->dwTotalSize = 1024;
    ASSERT_EQ(0, lineGetLineDevStatusA(opened[0], st));
    EXPECT_EQ(4u, st->dwNumOpens);
    EXPECT_EQ(LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_DATAMODEM, st->dwOpenMediaModes);

    vtapi::RefuseMediaModes(LINEMEDIAMODE_INTERACTIVEVOICE);
    HLINE line = 0;
    EXPECT_EQ(LINEERR_INVALMEDIAMODE,
              lineOpenA(app.h, 0, &line, kApi, 0, 1, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_INTERACTIVEVOICE, nullptr));
    EXPECT_EQ(0, lineOpenA(app.h, 0, &line, kApi, 0, 1, LINECALLPRIVILEGE_OWNER, LINEMEDIAMODE_DATAMODEM, nullptr));
    EXPECT_EQ(LINEERR_INCOMPATIBLEEXTVERSION,
              lineOpenA(app.h, 0, &line, kApi, 5, 1, LINECALLPRIVILEGE_NONE, 0, nullptr));
    for (HLINE h : opened) EXPECT_EQ(0, lineClose(h));
    EXPECT_EQ(LINEERR_INVALLINEHANDLE, lineClose(opened[0]));
    EXPECT_EQ(LINEERR_INVALLINEHANDLE, lineSetStatusMessages(opened[0], 0, 0));
}

TEST_F(TelephonyApp, DeviceIdentifiersOfALine) {
    EventApp app;
    HLINE line0 = app.Open(0), line1 = app.Open(1);
    std::vector<BYTE> buf(1048);
    auto* v = reinterpret_cast<VARSTRING*>(buf.data());
    auto id = [&](HLINE line, const char* cls, LONG* result) {
        std::fill(buf.begin(), buf.end(), 0);
        v->dwTotalSize = 1048;
        *result = lineGetIDA(line, 0, 0, LINECALLSELECT_LINE, v, cls);
        DWORD value = 0;
        if (*result == 0 && v->dwStringSize >= 4) std::memcpy(&value, buf.data() + v->dwStringOffset, 4);
        return value;
    };
    DWORD waveIn = 0, waveOut = 0;
    ASSERT_TRUE(vtapi::WaveDevicesOfLine(2, &waveIn, &waveOut));
    LONG r;
    EXPECT_EQ(waveIn, id(line1, "wave/in", &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ((DWORD)STRINGFORMAT_BINARY, v->dwStringFormat);
    EXPECT_EQ(waveOut, id(line1, "WAVE/OUT", &r));
    EXPECT_EQ(1u, id(line1, "tapi/line", &r));
    EXPECT_EQ(0u, id(line0, "tapi/phone", &r));
    EXPECT_EQ(0, r);
    id(line1, "tapi/phone", &r);
    EXPECT_EQ(LINEERR_INVALDEVICECLASS, r);
    id(line1, "no/such", &r);
    EXPECT_EQ(LINEERR_INVALDEVICECLASS, r);

    id(line0, "comm", &r);
    ASSERT_EQ(0, r);
    EXPECT_EQ((DWORD)STRINGFORMAT_ASCII, v->dwStringFormat);
    EXPECT_EQ("Vesmor Virtual Line #1 (1001)", Text(v, v->dwStringSize, v->dwStringOffset));

    id(line0, "comm/datamodem", &r);
    ASSERT_EQ(0, r);
    HANDLE comm = nullptr;
    std::memcpy(&comm, buf.data() + v->dwStringOffset, sizeof comm);
    EXPECT_EQ(INVALID_HANDLE_VALUE, comm);
    EXPECT_EQ("Vesmor Virtual Line #1 (1001)",
              Text(buf.data() + sizeof(HANDLE), v->dwStringSize - sizeof(HANDLE), v->dwStringOffset));
    vtapi::SetCommHandleProvider([](DWORD lineId) { return (HANDLE)(uintptr_t)(0x500 + lineId); });
    id(line0, "comm/datamodem", &r);
    std::memcpy(&comm, buf.data() + v->dwStringOffset, sizeof comm);
    EXPECT_EQ((HANDLE)0x501, comm);
    vtapi::SetCommHandleProvider(nullptr);

    // A VARSTRING with room for nothing but itself.
    v->dwTotalSize = sizeof(VARSTRING);
    ASSERT_EQ(0, lineGetIDA(line1, 0, 0, LINECALLSELECT_LINE, v, "wave/in"));
    EXPECT_EQ(28u, v->dwNeededSize);
    EXPECT_EQ(24u, v->dwUsedSize);
    EXPECT_EQ(0u, v->dwStringSize);
    v->dwTotalSize = 20;
    EXPECT_EQ(LINEERR_STRUCTURETOOSMALL, lineGetIDA(line1, 0, 0, LINECALLSELECT_LINE, v, "wave/in"));
    EXPECT_EQ(LINEERR_INVALCALLHANDLE, lineGetIDA(0, 0, 12345, LINECALLSELECT_CALL, v, "wave/in"));
}

TEST_F(TelephonyApp, ForcedResults) {
    vtapi::ForceResult("lineInitializeEx", LINEERR_REINIT, 2);
    HLINEAPP h = 0;
    DWORD devs = 0, version = kApi;
    LINEINITIALIZEEXPARAMS p{};
    p.dwTotalSize = sizeof p;
    p.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
    EXPECT_EQ(LINEERR_REINIT, lineInitializeExA(&h, nullptr, nullptr, "x", &devs, &version, &p));
    EXPECT_EQ(LINEERR_REINIT, lineInitializeExA(&h, nullptr, nullptr, "x", &devs, &version, &p));
    ASSERT_EQ(0, lineInitializeExA(&h, nullptr, nullptr, "x", &devs, &version, &p));

    std::vector<BYTE> buf(600);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    vtapi::ForceResult("lineGetDevCapsA", LINEERR_INCOMPATIBLEEXTVERSION);
    caps->dwTotalSize = 600;
    EXPECT_EQ(LINEERR_INCOMPATIBLEEXTVERSION, lineGetDevCapsA(h, 0, kApi, 0, caps));
    EXPECT_EQ(0, lineGetDevCapsA(h, 0, kApi, 0, caps));

    vtapi::ForceResult("lineGetDevCaps", LINEERR_STRUCTURETOOSMALL);
    EXPECT_EQ(LINEERR_STRUCTURETOOSMALL, lineGetDevCapsA(h, 0, kApi, 0, caps));
    EXPECT_GT(caps->dwNeededSize, 600u);

    vtapi::ForceGrowingNeededSize("lineGetDevCaps", 6);
    DWORD size = 600;
    for (int i = 0; i < 6; ++i) {
        buf.assign(size, 0);
        caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
        caps->dwTotalSize = size;
        ASSERT_EQ(0, lineGetDevCapsA(h, 0, kApi, 0, caps));
        EXPECT_GT(caps->dwNeededSize, size);
        size = caps->dwNeededSize;
    }
    buf.assign(size, 0);
    caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = size;
    ASSERT_EQ(0, lineGetDevCapsA(h, 0, kApi, 0, caps));
    EXPECT_LE(caps->dwNeededSize, size);

    vtapi::ForceResult("lineOpen", LINEERR_ALLOCATED, -1);
    HLINE line;
    EXPECT_EQ(LINEERR_ALLOCATED, lineOpenA(h, 0, &line, kApi, 0, 0, LINECALLPRIVILEGE_NONE, 0, nullptr));
    EXPECT_EQ(LINEERR_ALLOCATED, lineOpenA(h, 0, &line, kApi, 0, 0, LINECALLPRIVILEGE_NONE, 0, nullptr));
    vtapi::ClearForcedResults();
    EXPECT_EQ(0, lineOpenA(h, 0, &line, kApi, 0, 0, LINECALLPRIVILEGE_NONE, 0, nullptr));
    EXPECT_EQ(0, lineShutdown(h));
}

TEST_F(TelephonyApp, DevicesArriveAndLeave) {
    EventApp a, b;
    HLINE open = a.Open(1, 55);
    PhoneApp phones;

    DWORD added = vtapi::AddLine();
    auto createA = a.WaitMessage(LINE_CREATE), createB = b.WaitMessage(LINE_CREATE);
    ASSERT_TRUE(createA && createB);
    EXPECT_EQ(5u, createA->dwParam1);
    EXPECT_EQ(5u, createB->dwParam1);
    std::vector<BYTE> buf(4096);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = 4096;
    ASSERT_EQ(0, lineGetDevCapsA(a.h, 5, kApi, 0, caps));
    EXPECT_EQ(added, caps->dwPermanentLineID);
    EXPECT_EQ("1006", vtapi::LineNumber(added));

    ASSERT_TRUE(vtapi::RemoveLine(2));
    auto close = a.WaitFor([](const LINEMESSAGE& m) { return m.dwMessageID == LINE_CLOSE; });
    ASSERT_TRUE(close);
    EXPECT_EQ(open, close->hDevice);
    EXPECT_EQ(55u, close->dwCallbackInstance);
    auto removeA = a.WaitMessage(LINE_REMOVE), removeB = b.WaitMessage(LINE_REMOVE);
    ASSERT_TRUE(removeA && removeB);
    EXPECT_EQ(1u, removeA->dwParam1);
    for (const auto& m : b.log) EXPECT_NE((DWORD)LINE_CLOSE, m.dwMessageID);
    EXPECT_EQ(LINEERR_INVALLINEHANDLE, lineClose(open));
    DWORD version;
    LINEEXTENSIONID ext;
    EXPECT_EQ(LINEERR_NODEVICE, lineNegotiateAPIVersion(a.h, 1, 0x10003, kApi, &version, &ext));
    EventApp later;
    EXPECT_EQ(5u, later.devs);  // numbered afresh: ids 0 to 4

    DWORD phone = vtapi::AddPhone();
    auto pcreate = phones.WaitMessage(PHONE_CREATE);
    ASSERT_TRUE(pcreate);
    EXPECT_EQ(2u, pcreate->dwParam1);
    ASSERT_TRUE(vtapi::RemovePhone(phone));
    auto premove = phones.WaitMessage(PHONE_REMOVE);
    ASSERT_TRUE(premove);
    EXPECT_EQ(2u, premove->dwParam1);
    EXPECT_FALSE(vtapi::RemoveLine(2));
}

TEST_F(TelephonyApp, DeviceTablesFollowLinesComingAndGoing) {
    // Wave numbers: the smallest free one per direction, a removed line's coming back. Numbers: the
    // first present line with a number answers it, and dialing reaches the newest.
    struct Step {
        bool add;           // add a line (else remove the line `line`)
        DWORD line;         // the line removed, or the permanent id the added line gets
        DWORD wave;         // the wave number the added line gets (both directions)
    } steps[] = {
        {true, 6, 5}, {true, 7, 6},
        {false, 2, 0}, {false, 6, 0},
        {true, 8, 1}, {true, 9, 5}, {true, 10, 7},
        {false, 10, 0}, {false, 9, 0},  // the highest numbers come back in any order
        {true, 11, 5}, {true, 12, 7},
    };
    for (const Step& step : steps) {
        if (!step.add) {
            std::string number = vtapi::LineNumber(step.line);
            ASSERT_TRUE(vtapi::RemoveLine(step.line)) << step.line;
            EXPECT_EQ(0u, vtapi::LineIdOfNumber(number)) << number;
            continue;
        }
        ASSERT_EQ(step.line, vtapi::AddLine()) << step.line;
        DWORD waveIn = 99, waveOut = 99;
        ASSERT_TRUE(vtapi::WaveDevicesOfLine(step.line, &waveIn, &waveOut));
        EXPECT_EQ(step.wave, waveIn) << step.line;
        EXPECT_EQ(step.wave, waveOut) << step.line;
        EXPECT_EQ(step.line, vtapi::LineIdOfNumber(vtapi::LineNumber(step.line))) << step.line;
    }
    EXPECT_EQ(0u, vtapi::LineIdOfNumber("1002"));
    EXPECT_EQ(0u, vtapi::LineIdOfNumber(""));
    // The device list follows: two devices per present line, inputs first, each in number order.
    std::vector<vtapi::WaveDevice> devices = vtapi::WaveDevices();
    ASSERT_EQ(2 * vtapi::LineIds().size(), devices.size());
    for (size_t i = 1; i < devices.size(); ++i)
        EXPECT_TRUE(devices[i - 1].input != devices[i].input ? devices[i - 1].input : devices[i - 1].id < devices[i].id);
    for (const vtapi::WaveDevice& d : devices) {
        DWORD waveIn = 99, waveOut = 99;
        ASSERT_TRUE(vtapi::WaveDevicesOfLine(d.lineId, &waveIn, &waveOut)) << d.lineId;
        EXPECT_EQ(d.id, d.input ? waveIn : waveOut) << d.lineId;
        EXPECT_EQ(d.name, "Vesmor Virtual Line #" + std::to_string(d.lineId) + (d.input ? " Wave In" : " Wave Out"));
    }

    vtapi::LineConfig same;
    same.number = "5555";
    DWORD older = vtapi::AddLine(same), newer = vtapi::AddLine(same);
    EXPECT_EQ(older, vtapi::LineIdOfNumber("5555"));
    EventApp app;
    DWORD newerDevice = app.devs - 1;
    HLINE caller = app.Open(0, 1), target = app.Open(newerDevice, 2);
    ASSERT_NE(0u, caller);
    ASSERT_NE(0u, target);
    HCALL call = 0;
    ASSERT_GT(lineMakeCallA(caller, &call, "5555", 0, nullptr), 0);
    auto offering = app.WaitFor([](const LINEMESSAGE& m) {
        return m.dwMessageID == LINE_CALLSTATE && m.dwParam1 == LINECALLSTATE_OFFERING;
    });
    ASSERT_TRUE(offering);
    EXPECT_EQ(2u, offering->dwCallbackInstance);  // the newest line with the number
    ASSERT_TRUE(vtapi::RemoveLine(newer));
    EXPECT_EQ(older, vtapi::LineIdOfNumber("5555"));
}

TEST_F(TelephonyApp, PhoneOperations) {
    PhoneApp app;
    EXPECT_EQ(2u, app.devs);
    HPHONE owner = 0, monitor = 0;
    ASSERT_EQ(0, phoneOpen(app.h, 0, &owner, kApi, 0, 77, PHONEPRIVILEGE_OWNER));
    HPHONE second = 0;
    EXPECT_EQ(PHONEERR_INUSE, phoneOpen(app.h, 0, &second, kApi, 0, 78, PHONEPRIVILEGE_OWNER));
    ASSERT_EQ(0, phoneOpen(app.h, 0, &monitor, kApi, 0, 78, PHONEPRIVILEGE_MONITOR));
    ASSERT_EQ(0, phoneSetStatusMessages(owner, 0xFFFFFF, 62, 3));

    LONG id = phoneSetHookSwitch(owner, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MICSPEAKER);
    ASSERT_GT(id, 0);
    auto reply = app.WaitMessage(PHONE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ((DWORD_PTR)id, reply->dwParam1);
    auto state = app.WaitMessage(PHONE_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(owner, state->hDevice);
    EXPECT_EQ(77u, state->dwCallbackInstance);
    EXPECT_EQ(PHONESTATE_HANDSETHOOKSWITCH, state->dwParam1);
    EXPECT_EQ(PHONEHOOKSWITCHMODE_MICSPEAKER, state->dwParam2);
    DWORD devs = 0;
    EXPECT_EQ(0, phoneGetHookSwitch(monitor, &devs));
    EXPECT_EQ(PHONEHOOKSWITCHDEV_HANDSET, devs);

    EXPECT_GT(phoneSetVolume(owner, PHONEHOOKSWITCHDEV_SPEAKER, 0x1234), 0);
    EXPECT_GT(phoneSetGain(owner, PHONEHOOKSWITCHDEV_HANDSET, 0x4321), 0);
    EXPECT_EQ(PHONEERR_INVALHOOKSWITCHDEV, phoneSetGain(owner, PHONEHOOKSWITCHDEV_SPEAKER, 1));
    EXPECT_EQ(PHONEERR_NOTOWNER, phoneSetVolume(monitor, PHONEHOOKSWITCHDEV_HANDSET, 1));
    EXPECT_GT(phoneSetDisplay(owner, 0, 0, "Hello", 5), 0);
    EXPECT_GT(phoneSetLamp(owner, 12, PHONELAMPMODE_FLASH), 0);
    EXPECT_EQ(PHONEERR_INVALLAMPMODE, phoneSetLamp(owner, 3, PHONELAMPMODE_FLASH));
    DWORD value = 0;
    EXPECT_EQ(0, phoneGetVolume(owner, PHONEHOOKSWITCHDEV_SPEAKER, &value));
    EXPECT_EQ(0x1234u, value);
    EXPECT_EQ(0, phoneGetLamp(owner, 12, &value));
    EXPECT_EQ(PHONELAMPMODE_FLASH, value);

    std::vector<BYTE> buf(2048);
    auto* st = reinterpret_cast<PHONESTATUS*>(buf.data());
    st->dwTotalSize = 2048;
    ASSERT_EQ(0, phoneGetStatusA(owner, st));
    EXPECT_EQ("Hello", std::string(reinterpret_cast<char*>(buf.data()) + st->dwDisplayOffset, st->dwDisplaySize));
    EXPECT_EQ(0x4321u, st->dwHandsetGain);
    EXPECT_EQ(1u, st->dwNumOwners);
    EXPECT_EQ(1u, st->dwNumMonitors);
    EXPECT_EQ("test", Text(st, st->dwOwnerNameSize, st->dwOwnerNameOffset));

    auto* caps = reinterpret_cast<PHONECAPS*>(buf.data());
    caps->dwTotalSize = 2048;
    ASSERT_EQ(0, phoneGetDevCapsA(app.h, 0, kApi, 0, caps));
    EXPECT_EQ("Vesmor Virtual Phone #1 (line 1001)", Text(caps, caps->dwPhoneNameSize, caps->dwPhoneNameOffset));
    EXPECT_EQ(PHONEHOOKSWITCHDEV_HANDSET | PHONEHOOKSWITCHDEV_SPEAKER, caps->dwHookSwitchDevs);
    EXPECT_EQ(15u, caps->dwNumButtonLamps);
    EXPECT_EQ(15u * 4, caps->dwButtonModesSize);
    EXPECT_EQ(PHONEERR_INCOMPATIBLEEXTVERSION, phoneGetDevCapsA(app.h, 0, kApi, 1, caps));

    auto* v = reinterpret_cast<VARSTRING*>(buf.data());
    v->dwTotalSize = 64;
    ASSERT_EQ(0, phoneGetIDA(owner, v, "tapi/line"));
    DWORD lineId = 9;
    std::memcpy(&lineId, buf.data() + v->dwStringOffset, 4);
    EXPECT_EQ(0u, lineId);
    HPHONE other = 0;
    ASSERT_EQ(0, phoneOpen(app.h, 1, &other, kApi, 0, 0, PHONEPRIVILEGE_MONITOR));
    EXPECT_EQ(PHONEERR_INVALDEVICECLASS, phoneGetIDA(other, v, "tapi/line"));

    ASSERT_TRUE(vtapi::PressPhoneButton(1, 5, PHONEBUTTONSTATE_DOWN));
    auto button = app.WaitMessage(PHONE_BUTTON);
    ASSERT_TRUE(button);
    EXPECT_EQ(5u, button->dwParam1);
    EXPECT_EQ(PHONEBUTTONMODE_KEYPAD, button->dwParam2);
    EXPECT_EQ(PHONEBUTTONSTATE_DOWN, button->dwParam3);
    EXPECT_EQ(0, phoneClose(owner));
    EXPECT_EQ(PHONEERR_INVALPHONEHANDLE, phoneClose(owner));
}

TEST_F(TelephonyApp, DialingInformation) {
    EventApp app;
    LINETRANSLATECAPS probe{};
    probe.dwTotalSize = sizeof probe;
    ASSERT_EQ(0, lineGetTranslateCapsA(app.h, 0x10004, &probe));
    ASSERT_GT(probe.dwNeededSize, sizeof probe);
    std::vector<BYTE> buf(probe.dwNeededSize);
    auto* caps = reinterpret_cast<LINETRANSLATECAPS*>(buf.data());
    caps->dwTotalSize = probe.dwNeededSize;
    ASSERT_EQ(0, lineGetTranslateCapsA(app.h, 0x10004, caps));
    ASSERT_EQ(2u, caps->dwNumLocations);
    EXPECT_EQ(1u, caps->dwCurrentLocationID);
    auto* loc = reinterpret_cast<LINELOCATIONENTRY*>(buf.data() + caps->dwLocationListOffset);
    EXPECT_EQ("Home", Text(caps, loc[0].dwLocationNameSize, loc[0].dwLocationNameOffset));
    EXPECT_EQ("425", Text(caps, loc[0].dwCityCodeSize, loc[0].dwCityCodeOffset));
    EXPECT_EQ(0u, loc[0].dwLocalAccessCodeSize);
    auto* card = reinterpret_cast<LINECARDENTRY*>(buf.data() + caps->dwCardListOffset);
    EXPECT_EQ("None (Direct Dial)", Text(caps, card[0].dwCardNameSize, card[0].dwCardNameOffset));

    LINECOUNTRYLIST cprobe{};
    cprobe.dwTotalSize = sizeof cprobe;
    ASSERT_EQ(0, lineGetCountryA(0, 0x10004, &cprobe));
    buf.assign(cprobe.dwNeededSize, 0);
    auto* countries = reinterpret_cast<LINECOUNTRYLIST*>(buf.data());
    countries->dwTotalSize = cprobe.dwNeededSize;
    ASSERT_EQ(0, lineGetCountryA(0, 0x10004, countries));
    auto* entry = reinterpret_cast<LINECOUNTRYENTRY*>(buf.data() + countries->dwCountryListOffset);
    EXPECT_EQ(33u, entry[1].dwCountryCode);
    EXPECT_EQ("France", Text(countries, entry[1].dwCountryNameSize, entry[1].dwCountryNameOffset));
    EXPECT_EQ(entry[2].dwCountryID, entry[1].dwNextCountryID);
    EXPECT_EQ(0u, entry[countries->dwNumCountries - 1].dwNextCountryID);

    struct Case {
        const char* in;
        const char* dialable;
        DWORD results;
    } cases[] = {
        {"+1 (425) 555-1002", "5551002", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_LOCAL},
        {"+1 (206) 555-1002", "12065551002", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_LONGDISTANCE},
        {"+33 (1) 4000 1234", "01133140001234", LINETRANSLATERESULT_CANONICAL | LINETRANSLATERESULT_INTERNATIONAL},
        {"1002", "1002", 0},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> out(296);
        auto* t = reinterpret_cast<LINETRANSLATEOUTPUT*>(out.data());
        t->dwTotalSize = 296;
        ASSERT_EQ(0, lineTranslateAddressA(app.h, 0, 0x10004, c.in, 0, 0, t)) << c.in;
        EXPECT_EQ(c.dialable, Text(t, t->dwDialableStringSize, t->dwDialableStringOffset)) << c.in;
        EXPECT_EQ(c.results, t->dwTranslateResults) << c.in;
    }
    EXPECT_EQ(LINEERR_INVALLOCATION, lineSetCurrentLocation(app.h, 99));
    EXPECT_EQ(0, lineSetCurrentLocation(app.h, 2));
    probe.dwTotalSize = sizeof probe;
    ASSERT_EQ(0, lineGetTranslateCapsA(app.h, 0x10004, &probe));
    EXPECT_EQ(2u, probe.dwCurrentLocationID);
}

// The dialing rules of the current location: access codes, toll prefixes, call waiting, a chosen card.
TEST_F(TelephonyApp, TranslationFollowsTheLocationAndTheCard) {
    vtapi::Location office;
    office.id = 5;
    office.name = "Office";
    office.countryCode = 1;
    office.cityCode = "425";
    office.localAccessCode = "9,";
    office.longDistanceAccessCode = "8,";
    office.tollPrefixList = "976,900";
    office.cancelCallWaiting = "*70,";
    vtapi::SetLocations({office}, 5);
    vtapi::CallingCard card;
    card.id = 3;
    card.name = "Operator card";
    card.sameAreaRule = "0FG$";
    card.longDistanceRule = "0FG$";
    card.internationalRule = "01EFG$";
    vtapi::SetCallingCards({card}, 3);
    EventApp app;
    constexpr DWORD kCanon = LINETRANSLATERESULT_CANONICAL;
    struct Case {
        const char* in;
        DWORD card, options;
        const char* dialable;
        DWORD results;
    } cases[] = {
        {"+1 (425) 555-1002", 0, 0, "9,5551002",
         kCanon | LINETRANSLATERESULT_LOCAL | LINETRANSLATERESULT_NOTINTOLLLIST},
        {"+1 (425) 976-1002", 0, 0, "8,14259761002",
         kCanon | LINETRANSLATERESULT_LONGDISTANCE | LINETRANSLATERESULT_INTOLLLIST},
        {"+1 (206) 555-1002", 0, 0, "8,12065551002", kCanon | LINETRANSLATERESULT_LONGDISTANCE},
        {"+1 (206) 555-1002", 0, LINETRANSLATEOPTION_FORCELOCAL, "9,5551002",
         kCanon | LINETRANSLATERESULT_LOCAL | LINETRANSLATERESULT_NOTINTOLLLIST},
        {"+1 (425) 555-1002", 0, LINETRANSLATEOPTION_FORCELD, "8,14255551002",
         kCanon | LINETRANSLATERESULT_LONGDISTANCE},
        {"+1 (425) 555-1002", 0, LINETRANSLATEOPTION_CANCELCALLWAITING, "*70,9,5551002",
         kCanon | LINETRANSLATERESULT_LOCAL | LINETRANSLATERESULT_NOTINTOLLLIST},
        {"+44 (20) 7946 0000", 0, 0, "8,011442079460000", kCanon | LINETRANSLATERESULT_INTERNATIONAL},
        {"+44 (20) 7946 0000", 3, LINETRANSLATEOPTION_CARDOVERRIDE, "8,01442079460000$",
         kCanon | LINETRANSLATERESULT_INTERNATIONAL | LINETRANSLATERESULT_DIALBILLING},
        {"+1 (206) 555-1002|12", 3, LINETRANSLATEOPTION_CARDOVERRIDE, "8,02065551002$|12",
         kCanon | LINETRANSLATERESULT_LONGDISTANCE | LINETRANSLATERESULT_DIALBILLING},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> out(296);
        auto* t = reinterpret_cast<LINETRANSLATEOUTPUT*>(out.data());
        t->dwTotalSize = 296;
        ASSERT_EQ(0, lineTranslateAddressA(app.h, 0, 0x10004, c.in, c.card, c.options, t)) << c.in;
        EXPECT_EQ(c.dialable, Text(t, t->dwDialableStringSize, t->dwDialableStringOffset)) << c.in;
        EXPECT_EQ(c.results, t->dwTranslateResults) << c.in;
        EXPECT_EQ(1u, t->dwCurrentCountry) << c.in;
    }
    std::vector<BYTE> out(296);
    auto* t = reinterpret_cast<LINETRANSLATEOUTPUT*>(out.data());
    t->dwTotalSize = 296;
    EXPECT_EQ(LINEERR_INVALCARD,
              lineTranslateAddressA(app.h, 0, 0x10004, "+1 (425) 555", 9, LINETRANSLATEOPTION_CARDOVERRIDE, t));
}

// A canonical address whose country code is no country code is refused, with no exception and no number:
// a code too long for any integer, one that wraps to a real country when cut to 32 bits, one longer than
// country codes are, one that starts with 0, and none at all.
TEST_F(TelephonyApp, TranslationRefusesCountryCodesThatAreNone) {
    EventApp app;
    const char* refused[] = {
        "+99999999999999999999 5", "+4294967297 (206) 5551212", "+18446744073709551617 (206) 5551212",
        "+1234 (206) 5551212",     "+0044 (20) 7946 0000",      "+ (206) 5551212",
        "+",                       "+33",
    };
    for (const char* in : refused) {
        std::vector<BYTE> out(296, 0xCD);
        auto* t = reinterpret_cast<LINETRANSLATEOUTPUT*>(out.data());
        t->dwTotalSize = 296;
        LONG result = 0;
        EXPECT_NO_THROW(result = lineTranslateAddressA(app.h, 0, 0x10004, in, 0, 0, t)) << in;
        EXPECT_EQ(LINEERR_INVALADDRESS, result) << in;
        EXPECT_EQ(0xCDCDCDCDu, t->dwDialableStringSize) << in;  // nothing written
    }
    struct Case {
        const char* in;
        DWORD country;
        const char* dialable;
    } taken[] = {
        {"+1 (206) 555-1002", 1, "12065551002"},
        {"+44 (20) 7946 0000", 44, "011442079460000"},
        {"+998 (71) 1234567", 998, "011998711234567"},
    };
    for (const auto& c : taken) {
        std::vector<BYTE> out(296);
        auto* t = reinterpret_cast<LINETRANSLATEOUTPUT*>(out.data());
        t->dwTotalSize = 296;
        ASSERT_EQ(0, lineTranslateAddressA(app.h, 0, 0x10004, c.in, 0, 0, t)) << c.in;
        EXPECT_EQ(c.country, t->dwDestCountry) << c.in;
        EXPECT_EQ(c.dialable, Text(t, t->dwDialableStringSize, t->dwDialableStringOffset)) << c.in;
    }
}

}  // namespace
