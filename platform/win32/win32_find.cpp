#include "platform/win32/win32_find.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define VESMOR_FIND_HAS_LAST_ERROR 1
#endif

namespace {

void SetFindError(DWORD code, int err) {
#ifdef VESMOR_FIND_HAS_LAST_ERROR
    (void)err;
    SetLastError(code);
#else
    (void)code;
    errno = err;
#endif
}

DWORD FindErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;

FILETIME ToFileTime(int64_t seconds, uint32_t nanoseconds) {
    FILETIME ft{0, 0};
    int64_t s = seconds + kFileTimeEpochOffset;
    if (s < 0) return ft;
    uint64_t ticks = static_cast<uint64_t>(s) * 10000000ULL + nanoseconds / 100;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

FILETIME ToFileTime(const struct statx_timestamp& t) { return ToFileTime(t.tv_sec, t.tv_nsec); }

char FoldCase(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive glob with '*' and '?'.
bool MatchPattern(const char* pattern, const char* name) {
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || (*pattern && FoldCase(*pattern) == FoldCase(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool MatchesAll(const std::string& pattern) { return pattern == "*" || pattern == "*.*"; }

// Fills the entry from the file system object `name` in the open folder; false when it is gone.
bool DescribeEntry(int dirFd, const char* statName, const char* listedName, WIN32_FIND_DATAA& out) {
    size_t len = std::strlen(listedName);
    if (len >= sizeof(out.cFileName)) return false;
    struct statx sx;
    std::memset(&sx, 0, sizeof(sx));
    if (statx(dirFd, statName, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;

    std::memset(&out, 0, sizeof(out));
    DWORD attributes = 0;
    uint64_t size = 0;
    if (S_ISLNK(sx.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        out.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
        struct stat target;
        if (fstatat(dirFd, statName, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(sx.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        size = sx.stx_size;
        if ((sx.stx_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    out.dwFileAttributes = attributes;
    out.ftLastAccessTime = ToFileTime(sx.stx_atime);
    out.ftLastWriteTime = ToFileTime(sx.stx_mtime);
    out.ftCreationTime = (sx.stx_mask & STATX_BTIME) ? ToFileTime(sx.stx_btime) : out.ftLastWriteTime;
    out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    std::memcpy(out.cFileName, listedName, len + 1);
    out.cAlternateFileName[0] = '\0';
    return true;
}

struct FindState {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

struct FindRegistry {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::unique_ptr<FindState>> open;
    uintptr_t lastId = 0x46490000u;
};

FindRegistry& Registry() {
    static FindRegistry* registry = new FindRegistry;  // lives as long as the process
    return *registry;
}

struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};

}  // namespace

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (!lpFileName || !lpFindFileData || !*lpFileName) {
        SetFindError(ERROR_INVALID_PARAMETER, EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = MapPath(lpFileName);
    // The folder part ("." when there is none, "/" at the root) and the name pattern.
    const size_t slash = path.find_last_of('/');
    const bool hasFolder = slash != std::string::npos;
    const std::string folder = hasFolder ? path.substr(0, slash == 0 ? 1 : slash) : std::string(1, '.');
    const std::string pattern = hasFolder ? path.substr(slash + 1) : path;
    if (pattern.empty()) {
        SetFindError(ERROR_FILE_NOT_FOUND, ENOENT);
        return INVALID_HANDLE_VALUE;
    }
    bool atRoot = folder.find_first_not_of('/') == std::string::npos;

    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir) {
        int err = errno;
        SetFindError(FindErrorFromErrno(err), err);
        return INVALID_HANDLE_VALUE;
    }
    int fd = dirfd(dir.get());

    auto state = std::make_unique<FindState>();
    bool all = MatchesAll(pattern);
    auto wanted = [&](const char* name) { return all || MatchPattern(pattern.c_str(), name); };
    WIN32_FIND_DATAA entry;
    if (!atRoot) {
        if (wanted(".") && DescribeEntry(fd, ".", ".", entry)) state->entries.push_back(entry);
        if (wanted("..") && DescribeEntry(fd, "..", "..", entry)) state->entries.push_back(entry);
    }
    errno = 0;
    while (struct dirent* de = readdir(dir.get())) {
        const char* name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (wanted(name) && DescribeEntry(fd, name, name, entry)) state->entries.push_back(entry);
        errno = 0;
    }
    if (state->entries.empty()) {
        SetFindError(ERROR_FILE_NOT_FOUND, ENOENT);
        return INVALID_HANDLE_VALUE;
    }

    *lpFindFileData = state->entries[0];
    state->next = 1;
    FindRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    uintptr_t id = ++registry.lastId;
    registry.open.emplace(id, std::move(state));
    return reinterpret_cast<HANDLE>(id);
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    FindRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.open.find(reinterpret_cast<uintptr_t>(hFindFile));
    if (it == registry.open.end()) {
        SetFindError(ERROR_INVALID_HANDLE, EBADF);
        return FALSE;
    }
    if (!lpFindFileData) {
        SetFindError(ERROR_INVALID_PARAMETER, EINVAL);
        return FALSE;
    }
    FindState& state = *it->second;
    if (state.next >= state.entries.size()) {
        SetFindError(ERROR_NO_MORE_FILES, ENOENT);
        return FALSE;
    }
    *lpFindFileData = state.entries[state.next++];
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    FindRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (registry.open.erase(reinterpret_cast<uintptr_t>(hFindFile)) == 0) {
        SetFindError(ERROR_INVALID_HANDLE, EBADF);
        return FALSE;
    }
    return TRUE;
}
