// Module handles, version resources, the system version query and local time.
//
// A module is the main program or a loaded shared library; its HMODULE is its load address, as on
// Windows. GetModuleHandleA(nullptr) is the main program.
//
// Version resources. A module declares its version strings once, at namespace scope in one of its
// .cpp files:
//
//     VESMOR_VERSION_RESOURCE("040904e4", {{"FileDescription", "Telephony component"},
//                                          {"FileVersion", "1.0.0.0"}});
//
// The registration runs at static initialisation and belongs to the module that contains that .cpp.
// Put it in the same .cpp as the code that reads the resource (for the engine: the file that defines
// GetModuleVersion / GetModuleDescription). Then whatever links that reader from a static library
// also links the registration, and the linker cannot drop it. Afterwards the resource is read as on
// Windows:
//
//     char path[MAX_PATH];
//     GetModuleFileNameA(GetCurrentModuleHandle((const void*)&GetModuleVersion), path, MAX_PATH);
//     DWORD handle = 0, size = GetFileVersionInfoSizeA(path, &handle);
//     std::vector<BYTE> block(size);
//     GetFileVersionInfoA(path, handle, size, block.data());
//     char* text = nullptr; UINT len = 0;
//     VerQueryValueA(block.data(), "\\StringFileInfo\\040904e4\\FileVersion", (void**)&text, &len);
//
// The block is self-contained (no pointers to anything outside it) and may be copied.
// VerQueryValueA knows:
//   "\"                                  -> VS_FIXEDFILEINFO (versions parsed from "FileVersion"
//                                           and "ProductVersion", "a.b.c.d")
//   "\VarFileInfo\Translation"           -> one DWORD: language in the low word, code page in the
//                                           high word (from the language/code page text)
//   "\StringFileInfo\<langcp>\<name>"    -> the NUL-terminated text; the length counts the NUL
// Names are compared ignoring case.
#pragma once

#include <initializer_list>

#include "platform/win32/win32_types.h"

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif
#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif

// ---------------------------------------------------------------------------------------------
// Modules.

// nullptr: the main program. A name: the loaded module whose file name (the last path component,
// compared ignoring case; a name without an extension also matches "<name>.so") is that name, else
// null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// The module's full path (the main program: /proc/self/exe resolved). Returns the length without
// the NUL; a buffer that is too small receives nSize - 1 characters and a NUL, the result is nSize
// and the last error ERROR_INSUFFICIENT_BUFFER. 0 for an unknown module (ERROR_MOD_NOT_FOUND).
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// The module that contains the given code or data address; null when no module does.
HMODULE GetCurrentModuleHandle(const void* anyAddressInModule);

// ---------------------------------------------------------------------------------------------
// Version resources.

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

struct VersionStringEntry {
    const char* name;   // "FileDescription", "FileVersion", "ProductVersion", ...
    const char* value;
};

// Registers (or replaces) the version resource of a module. langCodepage is the eight-digit
// hexadecimal language and code page text of the string table, e.g. "040904e4". FALSE for a null
// module or a malformed langCodepage.
BOOL RegisterModuleVersionResource(HMODULE hModule, const char* langCodepage,
                                   std::initializer_list<VersionStringEntry> strings);
// Removes a module's registration (tests).
void UnregisterModuleVersionResource(HMODULE hModule);

#define VESMOR_VERSION_RESOURCE_CAT2(a, b) a##b
#define VESMOR_VERSION_RESOURCE_CAT(a, b) VESMOR_VERSION_RESOURCE_CAT2(a, b)
// Registers the version resource of the module this .cpp is linked into (see the top of this file).
#define VESMOR_VERSION_RESOURCE(langCodepage, ...)                                              \
    [[maybe_unused]] static const BOOL VESMOR_VERSION_RESOURCE_CAT(vesmorVersionResource_,       \
                                                                   __LINE__) =                   \
        ::RegisterModuleVersionResource(                                                         \
            ::GetCurrentModuleHandle(                                                            \
                &VESMOR_VERSION_RESOURCE_CAT(vesmorVersionResource_, __LINE__)),                 \
            langCodepage, __VA_ARGS__)

// lpFilename: a module's path (mapped with the file layer; compared after resolving links) or a
// bare file name of a loaded module. 0 with ERROR_FILE_NOT_FOUND when no such file exists, with
// ERROR_RESOURCE_TYPE_NOT_FOUND when the file has no registered resource. *lpdwHandle is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lpFilename, LPDWORD lpdwHandle);
// Copies the block; FALSE with ERROR_INSUFFICIENT_BUFFER when dwLen is below the block's size.
BOOL GetFileVersionInfoA(LPCSTR lpFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// *lplpBuffer points into pBlock. FALSE (and *puLen 0) when the value is not in the block.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

// ---------------------------------------------------------------------------------------------
// System version.

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
typedef OSVERSIONINFOEXA* LPOSVERSIONINFOEXA;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001

// Major, minor and build number are the kernel release's first three numbers ("6.1.0-18-amd64"
// gives 6, 1, 0); dwPlatformId VER_PLATFORM_WIN32_NT; szCSDVersion empty. dwOSVersionInfoSize must
// be sizeof(OSVERSIONINFOA) or sizeof(OSVERSIONINFOEXA) (the latter may be passed cast to
// LPOSVERSIONINFOA); otherwise FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

// ---------------------------------------------------------------------------------------------
// Time of day.

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1 to 12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

void GetLocalTime(LPSYSTEMTIME lpSystemTime);   // local time zone, with milliseconds
void GetSystemTime(LPSYSTEMTIME lpSystemTime);  // UTC
