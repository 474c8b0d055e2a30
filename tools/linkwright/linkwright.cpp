#include "tools/linkwright/linkwright.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_file.h"
#include "platform/win32/win32_find.h"

namespace {

// The settings text, filled once per run and written unchanged to every settings file.
std::string g_settingsText;

std::string Format(const char* fmt, const char* a) {
    int n = std::snprintf(nullptr, 0, fmt, a);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, a);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Format(const char* fmt, const char* a, const char* b) {
    int n = std::snprintf(nullptr, 0, fmt, a, b);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, a, b);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A drive root ("C:\") or the file system's root ("/", "\"): joined to a name without a separator.
bool IsDriveRoot(const char* folder) {
    if (std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':' && folder[2] == '\\' &&
        folder[3] == '\0')
        return true;
    if (!*folder) return false;
    for (const char* p = folder; *p; ++p)
        if (*p != '/' && *p != '\\') return false;
    return true;
}

std::string JoinPath(const char* folder, const char* name) {
    return Format(IsDriveRoot(folder) ? "%s%s" : "%s\\%s", folder, name);
}

void DebugLine(const char* text) {
    OutputDebugStringA(text);
    OutputDebugStringA("\n");
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string FillSettingsTemplate(const char* templateText, const char* assemblyPath) {
    std::string out;
    for (const char* p = templateText; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += assemblyPath;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

const std::string& LinkwrightSettingsText() { return g_settingsText; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

int32_t WriteUserFile(const char* path) {
    std::string hostPath = MapPath(path);
    // Never through a link, and never into a pipe or a device: only a regular file is replaced.
    int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return E_FAIL;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
              WriteAll(fd, g_settingsText.data(), g_settingsText.size());
    if (::close(fd) != 0) ok = false;
    if (!ok) return E_FAIL;
    DebugLine(path);
    return 0;
}

void FixProjectUserFile(const char* folder, const char* name) {
    const char* extension = std::strrchr(name, '.');
    if (!extension) return;
    if (strcasecmp(extension, ".csproj") != 0 && strcasecmp(extension, ".vbproj") != 0) return;
    std::string path = JoinPath(folder, name) + ".user";
    WriteUserFile(path.c_str());
}

void ScanProjectFolder(const char* folder) {
    std::string pattern = folder;
    if (!IsDriveRoot(folder)) pattern += "\\";
    pattern += "*.*";

    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (entry.cFileName[0] == '.') continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A link to a folder is not entered.
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            std::string sub = JoinPath(folder, entry.cFileName);
            ScanProjectFolder(sub.c_str());
        } else {
            FixProjectUserFile(folder, entry.cFileName);
        }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
}

extern "C" LINKWRIGHT_EXPORT int CALLBACK FixUserRef(HWND, HINSTANCE, LPSTR lpszCmdLine, int) {
    const char* folder = lpszCmdLine ? lpszCmdLine : "";
    DebugLine(folder);

    std::string templatePath = Format("%s\\Assembly\\%s", folder, LINKWRIGHT_TEMPLATE_NAME);
    FILE* file = nullptr;
    if (fopen_s(&file, templatePath.c_str(), "rb") != 0 || !file) {
        std::printf("can't not open %s\n", templatePath.c_str());
        std::fflush(stdout);
        return LINKWRIGHT_NO_TEMPLATE;
    }
    // Room for a template of the full size and its terminator.
    char templateText[LINKWRIGHT_TEMPLATE_LIMIT + 1];
    size_t got = std::fread(templateText, 1, LINKWRIGHT_TEMPLATE_LIMIT, file);
    if (got < 1) {
        std::printf("can't read from %s\n", LINKWRIGHT_TEMPLATE_NAME);
        std::fflush(stdout);
        std::fclose(file);
        return LINKWRIGHT_EMPTY_TEMPLATE;
    }
    std::fclose(file);
    templateText[got] = '\0';

    std::string assemblyPath = Format("%s\\Assembly", folder);
    g_settingsText = FillSettingsTemplate(templateText, assemblyPath.c_str());

    ScanProjectFolder(folder);
    return LINKWRIGHT_DONE;
}
