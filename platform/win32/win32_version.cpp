// Module handles, version resources, the system version and local time.
#include "platform/win32/win32_version.h"

#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win32_file.h"

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define VESMOR_VERSION_HAS_LAST_ERROR 1
#endif

namespace {

void SetError(DWORD error) {
#ifdef VESMOR_VERSION_HAS_LAST_ERROR
    SetLastError(error);
#else
    errno = (error == ERROR_INSUFFICIENT_BUFFER) ? ERANGE : (error == ERROR_FILE_NOT_FOUND ? ENOENT : EINVAL);
#endif
}

// ---------------------------------------------------------------------------------------------
// Modules

struct ModuleInfo {
    uintptr_t base = 0;
    std::string path;
    bool main = false;
    std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // loaded ranges [begin, end)
};

std::string ResolvePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

std::string MainProgramPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    buf[n] = '\0';
    return buf;
}

struct Collector {
    std::vector<ModuleInfo> list;
    bool withPaths = true;
};

int CollectModule(struct dl_phdr_info* info, size_t, void* data) {
    auto* collector = static_cast<Collector*>(data);
    auto* list = &collector->list;
    ModuleInfo m;
    m.main = list->empty();
    // The module's load address: where its first loaded page (file offset 0) is mapped.
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        m.segments.emplace_back(begin, begin + ph.p_memsz);
        const uintptr_t mapped = info->dlpi_addr + (ph.p_vaddr - ph.p_offset);
        if (mapped < lowest) lowest = mapped;
    }
    if (m.segments.empty()) return 0;
    m.base = lowest;
    if (collector->withPaths && m.main) {
        m.path = MainProgramPath();
    } else if (collector->withPaths && info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        m.path = ResolvePath(info->dlpi_name);
    }
    list->push_back(std::move(m));
    return 0;
}

// The loaded modules, the main program first; withPaths false leaves the paths empty (cheaper).
std::vector<ModuleInfo> ListModules(bool withPaths = true) {
    Collector collector;
    collector.withPaths = withPaths;
    ::dl_iterate_phdr(CollectModule, &collector);
    return std::move(collector.list);
}

// The main program's handle never changes; it is asked for often (window classes, instances).
int FindMainBase(struct dl_phdr_info* info, size_t, void* data) {
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t mapped = info->dlpi_addr + (ph.p_vaddr - ph.p_offset);
        if (mapped < lowest) lowest = mapped;
    }
    *static_cast<uintptr_t*>(data) = (lowest == UINTPTR_MAX) ? 0 : lowest;
    return 1;  // the main program comes first
}

HMODULE MainModule() {
    static const uintptr_t base = [] {
        uintptr_t b = 0;
        ::dl_iterate_phdr(FindMainBase, &b);
        return b;
    }();
    return reinterpret_cast<HMODULE>(base);
}

const ModuleInfo* FindByHandle(const std::vector<ModuleInfo>& list, HMODULE h) {
    if (h == nullptr) return list.empty() ? nullptr : &list.front();
    for (const auto& m : list)
        if (m.base == reinterpret_cast<uintptr_t>(h)) return &m;
    return nullptr;
}

HMODULE HandleOf(const ModuleInfo& m) { return reinterpret_cast<HMODULE>(m.base); }

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------
// Version blocks.
//
// Layout (all fields 32-bit little-endian words, entries 4-byte aligned):
//   BlockHeader, then per string entry: key length (with NUL), key, value length (with NUL),
//   value. Keys are the full query paths ("\StringFileInfo\040904e4\FileVersion").

constexpr DWORD kBlockMagic = 0x42565356;  // "VSVB"

struct BlockHeader {
    DWORD magic;
    DWORD totalSize;
    DWORD entryCount;
    DWORD translation;
    VS_FIXEDFILEINFO fixed;
};

size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

void AppendText(std::vector<BYTE>& block, const std::string& text) {
    const DWORD len = DWORD(text.size() + 1);
    const size_t at = block.size();
    block.resize(at + sizeof(DWORD) + Align4(len), 0);
    std::memcpy(block.data() + at, &len, sizeof len);
    std::memcpy(block.data() + at + sizeof(DWORD), text.c_str(), len);
}

// "1.2.3.4" or "1, 2, 3, 4" into MS / LS words; missing parts are 0.
void ParseVersion(const char* text, DWORD& ms, DWORD& ls) {
    DWORD parts[4] = {0, 0, 0, 0};
    int i = 0;
    const char* p = text;
    while (p != nullptr && *p != '\0' && i < 4) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') break;
        char* end = nullptr;
        parts[i++] = DWORD(std::strtoul(p, &end, 10) & 0xFFFF);
        p = end;
        while (*p == ' ') ++p;
        if (*p == '.' || *p == ',') ++p;
        else break;
    }
    ms = (parts[0] << 16) | parts[1];
    ls = (parts[2] << 16) | parts[3];
}

struct Registration {
    std::vector<BYTE> block;
};

struct Registry {
    std::mutex lock;
    std::map<uintptr_t, Registration> byModule;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: modules may register until exit
    return *registry;
}

bool IsHex8(const char* s) {
    if (s == nullptr || std::strlen(s) != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool BlockHeaderOf(LPCVOID pBlock, BlockHeader& header) {
    if (pBlock == nullptr) return false;
    std::memcpy(&header, pBlock, sizeof header);
    return header.magic == kBlockMagic && header.totalSize >= sizeof header;
}

// The registration for a file name; error set when none.
bool FindBlock(LPCSTR lpFilename, std::vector<BYTE>& out) {
    if (lpFilename == nullptr || *lpFilename == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string mapped = MapPath(lpFilename);
    const auto modules = ListModules();
    const ModuleInfo* module = nullptr;
    if (mapped.find('/') == std::string::npos) {
        // A bare file name names a loaded module, as the loader would find it.
        if (HMODULE h = GetModuleHandleA(lpFilename); h != nullptr) module = FindByHandle(modules, h);
    }
    if (module == nullptr) {
        struct stat st;
        if (::stat(mapped.c_str(), &st) != 0) {
            SetError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        const std::string resolved = ResolvePath(mapped);
        for (const auto& m : modules)
            if (!m.path.empty() && ResolvePath(m.path) == resolved) {
                module = &m;
                break;
            }
    }
    if (module != nullptr) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        const auto it = r.byModule.find(module->base);
        if (it != r.byModule.end()) {
            out = it->second.block;
            return true;
        }
    }
    SetError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modules

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) return MainModule();
    const auto modules = ListModules();
    const std::string wanted = BaseName(lpModuleName);
    const bool noExtension = wanted.find('.') == std::string::npos;
    for (const auto& m : modules) {
        const std::string name = BaseName(m.path);
        if (name.empty()) continue;
        if (::strcasecmp(name.c_str(), wanted.c_str()) == 0) return HandleOf(m);
        if (noExtension && ::strcasecmp(name.c_str(), (wanted + ".so").c_str()) == 0) return HandleOf(m);
    }
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    const auto modules = ListModules();
    const ModuleInfo* m = FindByHandle(modules, hModule);
    if (m == nullptr || m->path.empty()) {
        SetError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const size_t len = m->path.size();
    if (len >= nSize) {
        std::memcpy(lpFilename, m->path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, m->path.c_str(), len + 1);
    return DWORD(len);
}

HMODULE GetCurrentModuleHandle(const void* anyAddressInModule) {
    const auto address = reinterpret_cast<uintptr_t>(anyAddressInModule);
    for (const auto& m : ListModules(false))
        for (const auto& [begin, end] : m.segments)
            if (address >= begin && address < end) return HandleOf(m);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Version resources

BOOL RegisterModuleVersionResource(HMODULE hModule, const char* langCodepage,
                                   std::initializer_list<VersionStringEntry> strings) {
    if (hModule == nullptr || !IsHex8(langCodepage)) return FALSE;

    BlockHeader header{};
    header.magic = kBlockMagic;
    const DWORD value = DWORD(std::strtoul(langCodepage, nullptr, 16));
    header.translation = (value >> 16) | ((value & 0xFFFF) << 16);  // language low, code page high
    header.fixed.dwSignature = VS_FFI_SIGNATURE;
    header.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    header.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    header.fixed.dwFileOS = VOS_NT_WINDOWS32;
    const auto modules = ListModules(false);
    const ModuleInfo* m = FindByHandle(modules, hModule);
    header.fixed.dwFileType = (m != nullptr && m->main) ? VFT_APP : VFT_DLL;

    const char* fileVersion = nullptr;
    const char* productVersion = nullptr;
    std::vector<BYTE> block(sizeof header, 0);
    const std::string prefix = std::string("\\StringFileInfo\\") + langCodepage + "\\";
    DWORD count = 0;
    for (const auto& entry : strings) {
        if (entry.name == nullptr) continue;
        const char* text = entry.value != nullptr ? entry.value : "";
        if (::strcasecmp(entry.name, "FileVersion") == 0) fileVersion = text;
        if (::strcasecmp(entry.name, "ProductVersion") == 0) productVersion = text;
        AppendText(block, prefix + entry.name);
        AppendText(block, text);
        ++count;
    }
    if (productVersion == nullptr) productVersion = fileVersion;
    ParseVersion(fileVersion, header.fixed.dwFileVersionMS, header.fixed.dwFileVersionLS);
    ParseVersion(productVersion, header.fixed.dwProductVersionMS, header.fixed.dwProductVersionLS);
    header.entryCount = count;
    header.totalSize = DWORD(block.size());
    std::memcpy(block.data(), &header, sizeof header);

    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byModule[reinterpret_cast<uintptr_t>(hModule)].block = std::move(block);
    return TRUE;
}

void UnregisterModuleVersionResource(HMODULE hModule) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byModule.erase(reinterpret_cast<uintptr_t>(hModule));
}

DWORD GetFileVersionInfoSizeA(LPCSTR lpFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::vector<BYTE> block;
    if (!FindBlock(lpFilename, block)) return 0;
    return DWORD(block.size());
}

BOOL GetFileVersionInfoA(LPCSTR lpFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    std::vector<BYTE> block;
    if (!FindBlock(lpFilename, block)) return FALSE;
    if (lpData == nullptr || dwLen < block.size()) {
        SetError(lpData == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (puLen != nullptr) *puLen = 0;
    if (lplpBuffer == nullptr || lpSubBlock == nullptr) return FALSE;
    *lplpBuffer = nullptr;
    BlockHeader header;
    if (!BlockHeaderOf(pBlock, header)) return FALSE;
    auto* bytes = static_cast<const BYTE*>(pBlock);

    if (lpSubBlock[0] == '\0' || std::strcmp(lpSubBlock, "\\") == 0) {
        *lplpBuffer = const_cast<BYTE*>(bytes + offsetof(BlockHeader, fixed));
        if (puLen != nullptr) *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (::strcasecmp(lpSubBlock, "\\VarFileInfo\\Translation") == 0) {
        *lplpBuffer = const_cast<BYTE*>(bytes + offsetof(BlockHeader, translation));
        if (puLen != nullptr) *puLen = sizeof(DWORD);
        return TRUE;
    }
    size_t at = sizeof header;
    // Reads one length-prefixed text; false when it would run past the block.
    auto readText = [&](const char*& text, DWORD& len) {
        if (at + sizeof(DWORD) > header.totalSize) return false;
        std::memcpy(&len, bytes + at, sizeof len);
        if (len == 0 || Align4(len) > header.totalSize - at - sizeof(DWORD)) return false;
        text = reinterpret_cast<const char*>(bytes + at + sizeof(DWORD));
        at += sizeof(DWORD) + Align4(len);
        return text[len - 1] == '\0';
    };
    for (DWORD i = 0; i < header.entryCount; ++i) {
        const char* key;
        const char* value;
        DWORD keyLen, valueLen;
        if (!readText(key, keyLen) || !readText(value, valueLen)) return FALSE;
        if (::strcasecmp(key, lpSubBlock) == 0) {
            *lplpBuffer = const_cast<char*>(value);
            if (puLen != nullptr) *puLen = valueLen;
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// System version and time

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    if (lpVersionInformation == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD numbers[3] = {0, 0, 0};
    struct utsname u;
    if (::uname(&u) == 0) {
        const char* p = u.release;
        for (int i = 0; i < 3; ++i) {
            if (*p < '0' || *p > '9') break;
            char* end = nullptr;
            numbers[i] = DWORD(std::strtoul(p, &end, 10));
            p = end;
            if (*p != '.') break;
            ++p;
        }
    }
    lpVersionInformation->dwMajorVersion = numbers[0];
    lpVersionInformation->dwMinorVersion = numbers[1];
    lpVersionInformation->dwBuildNumber = numbers[2];
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(lpVersionInformation);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

namespace {

void FillSystemTime(LPSYSTEMTIME out, bool local) {
    if (out == nullptr) return;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    if (local) ::localtime_r(&ts.tv_sec, &t);
    else ::gmtime_r(&ts.tv_sec, &t);
    out->wYear = WORD(t.tm_year + 1900);
    out->wMonth = WORD(t.tm_mon + 1);
    out->wDayOfWeek = WORD(t.tm_wday);
    out->wDay = WORD(t.tm_mday);
    out->wHour = WORD(t.tm_hour);
    out->wMinute = WORD(t.tm_min);
    out->wSecond = WORD(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->wMilliseconds = WORD(ts.tv_nsec / 1000000);
}

}  // namespace

void GetLocalTime(LPSYSTEMTIME lpSystemTime) { FillSystemTime(lpSystemTime, true); }

void GetSystemTime(LPSYSTEMTIME lpSystemTime) { FillSystemTime(lpSystemTime, false); }
