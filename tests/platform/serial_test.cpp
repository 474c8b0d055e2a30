// The serial layer on a pseudo-terminal: the slave is opened as a real port through its registered
// name, the test plays the device on the master side.
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_thread.h"

namespace {

class PtyPort : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        slavePath_ = ptsname(master_);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "COM9", 0, REG_SZ, reinterpret_cast<const BYTE*>(slavePath_.c_str()),
                                                static_cast<DWORD>(slavePath_.size() + 1)));
        RegCloseKey(key);
        port_ = CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port_);
        COMMTIMEOUTS t{20, 0, 0, 10, 2000};
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
        ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        CloseHandle(ov_.hEvent);
        ::close(master_);
    }
    std::string ReadMaster(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char b[256];
            ssize_t k = ::read(master_, b, std::min(sizeof b, n - out.size()));
            if (k <= 0) break;
            out.append(b, static_cast<size_t>(k));
        }
        return out;
    }

    int master_ = -1;
    std::string slavePath_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    OVERLAPPED ov_{};
};

TEST_F(PtyPort, NameResolvesThroughTheRegistryAndOpensExclusively) {
    EXPECT_EQ(slavePath_, vesmor_serial::ResolvePortName("\\\\.\\COM9"));
    EXPECT_EQ("/dev/ttyS2", vesmor_serial::ResolvePortName("COM3"));
    HANDLE second = CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\.\\NOPORT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST_F(PtyPort, StateAndRawBytes) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(28u, dcb.DCBlength);
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    dcb.BaudRate = 12345;
    EXPECT_FALSE(SetCommState(port_, &dcb));
    // Bytes a terminal would edit (CR, DLE, ETX, ^C) pass unchanged, and nothing is echoed.
    const char data[] = "AT\r\x10\x03\x03\x7f";
    DWORD written = 0;
    BOOL r = WriteFile(port_, data, sizeof data - 1, &written, &ov_);
    if (!r) {
        ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 2000));
        ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &written, FALSE));
    }
    EXPECT_EQ(sizeof data - 1, written);
    EXPECT_EQ(std::string(data, sizeof data - 1), ReadMaster(sizeof data - 1));
}

// What a write has not passed on yet counts in the output queue: a pseudo-terminal takes some kilobytes of
// a 64 KB write while its master reads nothing, and the rest waits; once the master has read it all the
// write completes and nothing is queued.
TEST_F(PtyPort, TheOutputQueueHoldsWhatAWriteHasNotPassedOn) {
    std::string data(65536, 'v');
    DWORD written = 0;
    COMSTAT stat{};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_EQ(0u, stat.cbOutQue);
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, &ov_));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_GT(stat.cbOutQue, 0u);
    EXPECT_LE(stat.cbOutQue, data.size());
    EXPECT_EQ(data, ReadMaster(data.size()));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 2000));
    ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &written, FALSE));
    EXPECT_EQ(data.size(), written);
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_EQ(0u, stat.cbOutQue);
}

TEST_F(PtyPort, ReadWaitsForTheFirstByteThenEndsAfterTheGap) {
    char buf[2048];
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &got, &ov_));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &got, FALSE));
    EXPECT_EQ(DWORD(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ov_.hEvent, 100));  // no byte: no end by the interval
    ASSERT_EQ(5, ::write(master_, "\r\nOK\r", 5));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 2000));
    ASSERT_TRUE(GetOverlappedResult(port_, &ov_, &got, FALSE));
    EXPECT_EQ("\r\nOK\r", std::string(buf, got));
}

TEST_F(PtyPort, CommEventsAndPurgeAndClose) {
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    DWORD mask = 0xFFFF;
    OVERLAPPED ev{};
    ev.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ev));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    ASSERT_EQ(1, ::write(master_, "x", 1));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev.hEvent, 2000));
    EXPECT_EQ(EV_RXCHAR, mask);
    // A new mask ends a pending wait with an empty mask.
    ResetEvent(ev.hEvent);
    mask = 0xFFFF;
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ev));
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev.hEvent, 2000));
    EXPECT_EQ(0u, mask);
    CloseHandle(ev.hEvent);

    // Purge aborts the pending read; so does closing the port.
    char buf[64];
    DWORD got = 0;
    PurgeComm(port_, PURGE_RXCLEAR);
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &got, &ov_));
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 2000));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &got, FALSE));
    EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), GetLastError());
    ResetEvent(ov_.hEvent);
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &got, &ov_));
    ASSERT_TRUE(CloseHandle(port_));
    port_ = INVALID_HANDLE_VALUE;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov_.hEvent, 2000));
    EXPECT_EQ(ULONG_PTR(ERROR_OPERATION_ABORTED), ov_.Internal);
    // The device can be opened again once closed.
    HANDLE again = CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, again);
    CloseHandle(again);
}

// A port that comes into being at its open: here a pseudo-terminal made by the open and closed with the
// handle, opened through the registry as any device is.
TEST(OnDemandPort, MadeAtTheOpenAndEndedWithTheHandle) {
    int master = -1;
    int opens = 0, closes = 0;
    bool deviceThere = true;
    vesmor_serial::SetOnDemandPort(
        "vdemand",
        [&] {
            ++opens;
            if (!deviceThere) return false;
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
            const std::string path = ptsname(master);
            HKEY key = nullptr;
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
            RegSetValueExA(key, "VDEMAND", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1));
            RegCloseKey(key);
            return true;
        },
        [&] {
            ++closes;
            ::close(master);
            master = -1;
        });
    auto open = [] {
        return CreateFileA("\\\\.\\VDemand", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    EXPECT_EQ(0, opens);  // nothing is made before the open
    HANDLE port = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    EXPECT_EQ(1, opens);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port, "AT\r", 3, &n, nullptr));
    char buf[8] = {};
    ASSERT_EQ(3, ::read(master, buf, 3));
    EXPECT_EQ("AT\r", std::string(buf, 3));
    // One handle at a time: the second open is refused without making a second device.
    EXPECT_EQ(INVALID_HANDLE_VALUE, open());
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(1, opens);
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_EQ(1, closes);
    // Made afresh by the next open; a device that cannot be made fails the open and is not closed.
    port = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, port);
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_EQ(2, closes);
    deviceThere = false;
    EXPECT_EQ(INVALID_HANDLE_VALUE, open());
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(3, opens);
    EXPECT_EQ(2, closes);
    vesmor_serial::SetOnDemandPort("VDEMAND", nullptr, nullptr);
    deviceThere = true;
    EXPECT_EQ(INVALID_HANDLE_VALUE, open());  // an ordinary name again: nothing makes its device
    EXPECT_EQ(3, opens);
}

TEST(DescriptorHandle, BytesBothWaysAndTheEndOfTheStream) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    HANDLE a = CreateFileFromDescriptor(sv[0]);
    HANDLE b = CreateFileFromDescriptor(sv[1]);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    EXPECT_FALSE(SetupComm(a, 100, 100));  // not a terminal
    ASSERT_TRUE(WriteFile(a, "ping", 4, &n, nullptr));
    char buf[16];
    ASSERT_TRUE(ReadFile(b, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ("ping", std::string(buf, n));
    ASSERT_FALSE(ReadFile(b, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    ASSERT_TRUE(CloseHandle(a));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ov.hEvent, 2000));
    EXPECT_FALSE(GetOverlappedResult(b, &ov, &n, FALSE));
    EXPECT_EQ(DWORD(ERROR_BROKEN_PIPE), GetLastError());
    CloseHandle(b);
    EXPECT_FALSE(CloseHandle(b));
    CloseHandle(ov.hEvent);
}

}  // namespace
