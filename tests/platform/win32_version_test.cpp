#include "platform/win32/win32_version.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define EXPECT_LAST_ERROR(code) EXPECT_EQ(DWORD(code), DWORD(GetLastError()))
#else
#define EXPECT_LAST_ERROR(code) (void)0
#endif

// The version resource of this test program, registered the way a module does it.
VESMOR_VERSION_RESOURCE("040904e4", {{"FileDescription", "Platform test program"},
                                     {"FileVersion", "1.2.3.4"},
                                     {"CompanyName", ""}});

namespace {

std::string ModulePath(HMODULE h) {
    char buf[PATH_MAX];
    const DWORD n = GetModuleFileNameA(h, buf, sizeof buf);
    return std::string(buf, n);
}

std::vector<BYTE> VersionBlock(const std::string& file) {
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    EXPECT_EQ(0u, handle);
    std::vector<BYTE> block(size);
    if (size != 0) {
        EXPECT_TRUE(GetFileVersionInfoA(file.c_str(), handle, size, block.data()));
    }
    return block;
}

std::string Query(const std::vector<BYTE>& block, const char* key, UINT* lengthOut = nullptr) {
    void* p = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(block.data(), key, &p, &len)) return "<none>";
    if (lengthOut != nullptr) *lengthOut = len;
    return static_cast<const char*>(p);
}

void* LibcFunction() { return ::dlsym(RTLD_DEFAULT, "getpid"); }

TEST(Win32Modules, MainProgramAndLoadedLibraries) {
    const HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(nullptr, self);
    EXPECT_EQ(self, GetCurrentModuleHandle(reinterpret_cast<const void*>(&LibcFunction)));

    char exe[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath("/proc/self/exe", exe));
    EXPECT_EQ(std::string(exe), ModulePath(nullptr));
    EXPECT_EQ(std::string(exe), ModulePath(self));

    const HMODULE libc = GetModuleHandleA("libc.so.6");
    ASSERT_NE(nullptr, libc);
    EXPECT_NE(self, libc);
    EXPECT_EQ(libc, GetModuleHandleA("LIBC.SO.6"));
    EXPECT_EQ(libc, GetModuleHandleA("/some/dir/libc.so.6"));
    EXPECT_EQ(libc, GetCurrentModuleHandle(LibcFunction()));
    EXPECT_EQ("libc.so.6", ModulePath(libc).substr(ModulePath(libc).rfind('/') + 1));

    EXPECT_EQ(nullptr, GetModuleHandleA("MSVBVM60.DLL"));
    EXPECT_LAST_ERROR(ERROR_MOD_NOT_FOUND);
    int onTheStack = 0;
    EXPECT_EQ(nullptr, GetCurrentModuleHandle(&onTheStack));
}

TEST(Win32Modules, FileNameTruncation) {
    const std::string full = ModulePath(nullptr);
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(5u, GetModuleFileNameA(nullptr, buf, sizeof buf));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(full.substr(0, 4), std::string(buf));
    int notAModule = 0;
    EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(&notAModule), buf, sizeof buf));
    EXPECT_LAST_ERROR(ERROR_MOD_NOT_FOUND);
}

TEST(Win32VersionResource, RegisteredByTheMacro) {
    std::vector<BYTE> block = VersionBlock(ModulePath(GetCurrentModuleHandle(reinterpret_cast<const void*>(&LibcFunction))));
    ASSERT_FALSE(block.empty());
    UINT len = 0;
    EXPECT_EQ("1.2.3.4", Query(block, "\\StringFileInfo\\040904e4\\FileVersion", &len));
    EXPECT_EQ(8u, len);  // the terminator is counted
    EXPECT_EQ("Platform test program", Query(block, "\\StringFileInfo\\040904E4\\filedescription"));
    EXPECT_EQ("", Query(block, "\\StringFileInfo\\040904e4\\CompanyName"));
    EXPECT_EQ("<none>", Query(block, "\\StringFileInfo\\040904e4\\ProductName"));
    EXPECT_EQ("<none>", Query(block, "\\StringFileInfo\\04070000\\FileVersion"));

    void* p = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), len);
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(0x00010002u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x00030004u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010002u, fixed->dwProductVersionMS);
    EXPECT_EQ(VFT_APP, fixed->dwFileType);

    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
    ASSERT_EQ(4u, len);
    DWORD translation;
    std::memcpy(&translation, p, 4);
    EXPECT_EQ(0x04E40409u, translation);  // language 0x0409, code page 0x04E4

    // The block carries no pointers: a copy answers the same once the original is gone.
    const std::vector<BYTE> copy(block);
    block.assign(block.size(), 0);
    EXPECT_EQ("1.2.3.4", Query(copy, "\\StringFileInfo\\040904e4\\FileVersion"));
}

TEST(Win32VersionResource, RegistrationByHandleAndLookupByName) {
    const HMODULE libc = GetModuleHandleA("libc.so.6");
    ASSERT_NE(nullptr, libc);
    const std::string path = ModulePath(libc);
    EXPECT_EQ(0u, GetFileVersionInfoSizeA(path.c_str(), nullptr));
    EXPECT_LAST_ERROR(ERROR_RESOURCE_TYPE_NOT_FOUND);

    ASSERT_TRUE(RegisterModuleVersionResource(libc, "04090000", {{"FileVersion", "2, 5, 0, 1"}}));
    for (const std::string& name : {path, std::string("libc.so.6")}) {
        const std::vector<BYTE> block = VersionBlock(name);
        ASSERT_FALSE(block.empty()) << name;
        EXPECT_EQ("2, 5, 0, 1", Query(block, "\\StringFileInfo\\04090000\\FileVersion"));
        void* p = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &p, &len));
        EXPECT_EQ(0x00020005u, static_cast<const VS_FIXEDFILEINFO*>(p)->dwFileVersionMS);
        EXPECT_EQ(0x00000001u, static_cast<const VS_FIXEDFILEINFO*>(p)->dwFileVersionLS);
        EXPECT_EQ(VFT_DLL, static_cast<const VS_FIXEDFILEINFO*>(p)->dwFileType);
    }
    // Too small a buffer.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), nullptr);
    std::vector<BYTE> small(size - 1);
    EXPECT_FALSE(GetFileVersionInfoA(path.c_str(), 0, size - 1, small.data()));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);

    UnregisterModuleVersionResource(libc);
    EXPECT_EQ(0u, GetFileVersionInfoSizeA(path.c_str(), nullptr));
    EXPECT_FALSE(RegisterModuleVersionResource(libc, "0409", {}));
    EXPECT_FALSE(RegisterModuleVersionResource(nullptr, "040904e4", {}));
}

TEST(Win32VersionResource, MissingFilesAndBadBlocks) {
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("/no/such/file.dll", nullptr));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("MSVBVM60.DLL", nullptr));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(0u, GetFileVersionInfoSizeA("/proc/self/status", nullptr));
    EXPECT_LAST_ERROR(ERROR_RESOURCE_TYPE_NOT_FOUND);
    std::vector<BYTE> garbage(128, 0xAB);
    void* p = reinterpret_cast<void*>(1);
    UINT len = 7;
    EXPECT_FALSE(VerQueryValueA(garbage.data(), "\\", &p, &len));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, len);
}

TEST(Win32SystemVersion, KernelReleaseNumbers) {
    struct utsname u;
    ASSERT_EQ(0, ::uname(&u));
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);

    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    std::memset(info.szCSDVersion, 'x', sizeof info.szCSDVersion);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(major, info.dwMajorVersion);
    EXPECT_EQ(minor, info.dwMinorVersion);
    EXPECT_EQ(patch, info.dwBuildNumber);
    EXPECT_EQ(DWORD(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
    EXPECT_STREQ("", info.szCSDVersion);

    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
    EXPECT_EQ(major, ex.dwMajorVersion);
    EXPECT_EQ(VER_NT_WORKSTATION, ex.wProductType);

    info.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
}

TEST(Win32SystemTime, LocalTimeMatchesTheClock) {
    const time_t before = ::time(nullptr);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const time_t after = ::time(nullptr);
    struct tm t{};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    t.tm_isdst = -1;
    const time_t when = ::mktime(&t);
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, after + 1);
    EXPECT_LT(st.wMilliseconds, 1000);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);

    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    EXPECT_GE(utc.wYear, 2020);
}

}  // namespace
