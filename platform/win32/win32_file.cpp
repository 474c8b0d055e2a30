// The file layer: path mapping, fopen_s with CRT text mode, and the Win32 file calls.
#include "platform/win32/win32_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if __has_include("platform/win32/win32_thread.h")
#include "platform/win32/win32_thread.h"
#define VESMOR_FILE_HAS_LAST_ERROR 1
#endif

namespace {

constexpr DWORD kErrorGenFailure = 31;

// Failures reach the caller through one channel only: the thread layer's last error when that
// header exists, otherwise errno. The value for the other channel is dropped, so callers pass
// both.
void SetError(DWORD error, int err) {
#ifdef VESMOR_FILE_HAS_LAST_ERROR
    (void)err;
    SetLastError(error);
#else
    (void)error;
    errno = err;
#endif
}

// Fails with the Win32 code for the current errno.
BOOL FailFromErrno() {
    // errno is copied before anything else runs, because a later call may overwrite it.
    const int err = errno;
    SetError(Win32ErrorFromErrno(err), err);
    return FALSE;
}

// The constant FALSE lets BOOL functions fail in one return statement; functions with another
// result type ignore it and return their own failure value.
BOOL FailWith(DWORD error, int err) {
    SetError(error, err);
    return FALSE;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing, which matches rename acting on the link.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// ENOENT for a path whose directory is missing is "path not found" on Windows.
BOOL FailMissing(const std::string& path) {
    // The caller's failed call must have left its code in errno. For "/a/b/c.txt" with "/a/b"
    // missing the result is ERROR_PATH_NOT_FOUND; "c.txt" and "/c.txt" have no parent worth
    // checking and keep ERROR_FILE_NOT_FOUND.
    const int err = errno;
    if (err == ENOENT) {
        const size_t slash = path.find_last_of('/');
        if (slash != std::string::npos && slash != 0 && !Exists(path.substr(0, slash)))
            return FailWith(ERROR_PATH_NOT_FOUND, err);
    }
    return FailFromErrno();
}

// ---------------------------------------------------------------------------------------------
// Text-mode streams: a cookie over the file descriptor that translates line ends. The stdio
// stream above it is unbuffered, so every position stdio reports comes from the cookie's seek and
// is the real byte position in the file.

struct TextFile {
    // Invariant: rpos <= rlen <= 4096, and the descriptor stands rlen - rpos bytes beyond the
    // position the stream's user sees. Every function that moves the descriptor has to account for
    // that gap.
    int fd = -1;
    char rbuf[4096];
    size_t rpos = 0;  // next unconsumed raw byte
    size_t rlen = 0;  // raw bytes in rbuf
};

size_t Unconsumed(const TextFile* t) { return t->rlen - t->rpos; }

// Gives back raw bytes read ahead, so that the descriptor is at the logical position.
bool DropReadAhead(TextFile* t) {
    // With 100 bytes buffered and 30 consumed, the descriptor moves back by 70. The buffer is
    // emptied even when the seek fails.
    const size_t ahead = Unconsumed(t);
    t->rpos = t->rlen = 0;
    if (ahead == 0) return true;
    return ::lseek(t->fd, -off_t(ahead), SEEK_CUR) != off_t(-1);
}

// Reads more raw bytes after the unconsumed ones; returns the count read, 0 at the end, -1 on error.
ssize_t Refill(TextFile* t) {
    // TextRead calls this with at most one byte left, a CR awaiting its successor, so the read
    // below always has room. A full buffer would request 0 bytes and look like the end of the
    // file.
    const size_t keep = Unconsumed(t);
    if (keep != 0 && t->rpos != 0) std::memmove(t->rbuf, t->rbuf + t->rpos, keep);
    t->rpos = 0;
    // Set before reading, so that at the end of the file or on an error the kept bytes are still
    // valid and unconsumed.
    t->rlen = keep;
    for (;;) {
        const ssize_t n = ::read(t->fd, t->rbuf + keep, sizeof t->rbuf - keep);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) t->rlen += size_t(n);
        return n;
    }
}

// Turns each CR LF into LF and passes a lone CR through, so the four raw bytes a, CR, LF, b arrive
// as three. The result counts translated bytes, not raw ones.
ssize_t TextRead(void* cookie, char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    size_t out = 0;
    while (out < size) {
        if (Unconsumed(t) == 0) {
            if (out != 0) break;  // hand over what we have rather than wait for more
            const ssize_t n = Refill(t);
            if (n < 0) return -1;
            if (n == 0) break;
        }
        const char c = t->rbuf[t->rpos];
        if (c == '\r') {
            // A CR at the end of the buffer can't be judged until the next byte is known, since
            // the pair may straddle two reads. At the end of the file no byte follows and the CR
            // is delivered as it is.
            if (Unconsumed(t) < 2) {
                const ssize_t n = Refill(t);
                // Bytes already translated are handed over first; the CR stays buffered, so the
                // next call tries the read again.
                if (n < 0) return out != 0 ? ssize_t(out) : -1;
            }
            if (Unconsumed(t) >= 2 && t->rbuf[t->rpos + 1] == '\n') {
                buf[out++] = '\n';
                t->rpos += 2;
                continue;
            }
        }
        buf[out++] = c;
        ++t->rpos;
    }
    return ssize_t(out);
}

// Loops because write may accept only part of the data. On failure errno still holds the cause for
// the caller.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A cookie write function reports failure as 0, never as a negative number, unlike the read
// function above.
ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
    auto* t = static_cast<TextFile*>(cookie);
    // After a read the descriptor is ahead of the logical position, so writing without this step
    // would put the data too far into the file.
    if (!DropReadAhead(t)) return 0;
    char chunk[8192];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        // One input byte can become two, so room for both is required before each byte.
        if (used + 2 > sizeof chunk) {
            if (!WriteAll(t->fd, chunk, used)) return 0;
            used = 0;
        }
        // Each LF gets a CR, whatever precedes it: text that already contains CR LF is written as
        // CR CR LF.
        if (buf[i] == '\n') chunk[used++] = '\r';
        chunk[used++] = buf[i];
    }
    if (used != 0 && !WriteAll(t->fd, chunk, used)) return 0;
    // stdio expects the count of bytes it passed in, not the expanded count: "a\n" returns 2
    // although 3 bytes reach the file.
    return ssize_t(size);
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
    auto* t = static_cast<TextFile*>(cookie);
    off64_t result;
    if (whence == SEEK_CUR) {
        const off64_t here = ::lseek64(t->fd, 0, SEEK_CUR);
        if (here < 0) return -1;
        // A relative seek starts from the logical position. With the descriptor at 4096, 4000
        // bytes unconsumed and an offset of 10, the target is 4096 - 4000 + 10 = 106.
        const off64_t target = here - off64_t(Unconsumed(t)) + *offset;
        if (*offset == 0) {
            // A position query: keep what was read ahead.
            *offset = target;
            return 0;
        }
        result = ::lseek64(t->fd, target, SEEK_SET);
    } else {
        result = ::lseek64(t->fd, *offset, whence);
    }
    if (result < 0) return -1;
    // Buffered bytes belong to the old position. They are dropped only after the seek succeeded,
    // so a failed seek leaves the stream where it was.
    t->rpos = t->rlen = 0;
    *offset = result;
    return 0;
}

// The stream owns both the descriptor and the TextFile; fclose ends here, and the state is freed
// even when close reports an error.
int TextClose(void* cookie) {
    auto* t = static_cast<TextFile*>(cookie);
    const int rc = ::close(t->fd);
    delete t;
    return rc;
}

}  // namespace

// "C:\data\x.txt" becomes "/data/x.txt", and "C:x.txt" becomes the relative "x.txt". All drive
// letters share one tree, and null gives an empty path.
std::string MapPath(const char* path) {
    if (path == nullptr) return std::string();
    std::string s(path);
    if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':') s.erase(0, 2);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Reports through its return value, an errno code, and does not touch the last error. Once pFile
// is known to be valid, every failure leaves *pFile null. Text mode is the default.
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode) {
    if (pFile == nullptr) return EINVAL;
    *pFile = nullptr;
    if (filename == nullptr || mode == nullptr) return EINVAL;

    // The CRT mode: r / w / a, then '+', 'b' / 't', 'x' and letters that change nothing here;
    // an encoding after a comma is ignored.
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return EINVAL;
    }
    bool plus = false, binary = false, exclusive = false;
    // The last of 'b' and 't' wins, so "rbt" opens in text mode.
    for (const char* m = mode + 1; *m != '\0' && *m != ','; ++m) {
        switch (*m) {
        case '+': plus = true; break;
        case 'b': binary = true; break;
        case 't': binary = false; break;
        case 'x': exclusive = true; break;
        case 'c': case 'n': case 'N': case 'S': case 'R': case 'T': case 'D': case ' ': break;
        default: return EINVAL;
        }
    }
    if (exclusive) {
        if (mode[0] != 'w') return EINVAL;
        flags |= O_EXCL;
    }
    // The access mode waits until the whole string is parsed because '+' may come after other
    // letters. "r+" gets O_RDWR without O_CREAT, so it still needs an existing file.
    flags |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    const std::string path = MapPath(filename);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return errno;

    // Only the letter and '+' are passed on; truncation and exclusive creation were already done
    // by open.
    char stdioMode[4] = {mode[0], plus ? '+' : '\0', '\0', '\0'};
    FILE* f = nullptr;
    if (binary) {
        f = ::fdopen(fd, stdioMode);
        if (f == nullptr) {
            const int err = errno;
            ::close(fd);
            return err;
        }
    } else {
        auto* t = new (std::nothrow) TextFile;
        if (t == nullptr) {
            ::close(fd);
            return ENOMEM;
        }
        t->fd = fd;
        cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
        f = ::fopencookie(t, stdioMode, io);
        if (f == nullptr) {
            // When fopencookie fails, TextClose never runs, so the descriptor and the state are
            // released here. errno is saved first because close may change it.
            const int err = errno;
            ::close(fd);
            delete t;
            return err;
        }
        ::setvbuf(f, nullptr, _IONBF, 0);
    }
    *pFile = f;
    return 0;
}

// Sees only the code, not the path. Callers refine it where the operation matters: FailMissing
// splits ENOENT, and the directory calls treat ENOTDIR themselves.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return kErrorGenFailure;
    }
}

namespace {

// Copies a regular file; failIfExists refuses an existing target with ERROR_FILE_EXISTS.
BOOL CopyRegularFile(const std::string& from, const std::string& to, bool failIfExists) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FailMissing(from);
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return FailWith(Win32ErrorFromErrno(err), err);
    }
    // Opening a directory read-only succeeds on Linux, so it is refused here, before the target is
    // created or truncated.
    if (S_ISDIR(st.st_mode)) {
        ::close(in);
        return FailWith(ERROR_ACCESS_DENIED, EISDIR);
    }
    // A new target takes the source's permission bits, reduced by the umask; an existing one keeps
    // its own. O_EXCL makes the existence check and the creation a single step.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0),
                           st.st_mode & 07777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        if (err == EEXIST) return FailWith(ERROR_FILE_EXISTS, err);
        // Restored because close may have changed errno, which FailMissing reads.
        errno = err;
        return FailMissing(to);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !WriteAll(out, buf, size_t(n)))) {
            const int err = errno;
            ::close(in);
            ::close(out);
            return FailWith(Win32ErrorFromErrno(err), err);
        }
        if (n == 0) break;
    }
    ::close(in);
    // Some file systems report a delayed write error only at close, so the copy counts as done
    // only after this succeeds.
    if (::close(out) != 0) return FailFromErrno();
    return TRUE;
}

}  // namespace

BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    const std::string from = MapPath(lpExistingFileName);
    const std::string to = MapPath(lpNewFileName);
    // Checking the source first means that a later ENOENT can be blamed on the target's directory,
    // which is what the final FailMissing(to) relies on.
    if (!Exists(from)) {
        errno = ENOENT;
        return FailMissing(from);
    }
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    int rc;
    if (replace) {
        struct stat st;
        // rename would silently replace an empty directory with another one, so an existing target
        // directory is refused. Renaming a directory to the identical path is let through.
        if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && from != to)
            return FailWith(ERROR_ACCESS_DENIED, EISDIR);
        rc = ::rename(from.c_str(), to.c_str());
    } else {
        rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the atomic no-replace rename.
            if (Exists(to)) return FailWith(ERROR_ALREADY_EXISTS, EEXIST);
            rc = ::rename(from.c_str(), to.c_str());
        }
    }
    if (rc == 0) return TRUE;
    if (errno == EEXIST) return FailWith(ERROR_ALREADY_EXISTS, EEXIST);
    // rename can't cross file systems. With MOVEFILE_COPY_ALLOWED the move becomes a copy followed
    // by a delete, and the source is removed only after the copy was written and closed.
    if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED)) {
        if (!CopyRegularFile(from, to, !replace)) return FALSE;
        if (::unlink(from.c_str()) != 0) return FailFromErrno();
        return TRUE;
    }
    return FailMissing(to);
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    // Without flags an existing target is refused, and a move across file systems fails with
    // ERROR_NOT_SAME_DEVICE.
    return MoveFileExA(lpExistingFileName, lpNewFileName, 0);
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    return CopyRegularFile(MapPath(lpExistingFileName), MapPath(lpNewFileName), bFailIfExists != FALSE);
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    const std::string path = MapPath(lpFileName);
    if (::unlink(path.c_str()) != 0) return FailMissing(path);
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        FailWith(ERROR_INVALID_PARAMETER, EINVAL);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = MapPath(lpFileName);
    struct stat st;
    // stat follows symbolic links, unlike Exists, so a link with a missing target is reported as
    // not found here.
    if (::stat(path.c_str(), &st) != 0) {
        FailMissing(path);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // Read-only is a property of the file (no write permission bit), not of the caller.
    return (st.st_mode & 0222) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (lpPathName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    const std::string path = MapPath(lpPathName);
    if (::mkdir(path.c_str(), 0777) != 0) {
        // For mkdir, ENOENT means that a parent is missing, so the code is fixed without
        // FailMissing's check.
        if (errno == ENOENT) return FailWith(ERROR_PATH_NOT_FOUND, ENOENT);
        return FailFromErrno();
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (lpPathName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    const std::string path = MapPath(lpPathName);
    if (::rmdir(path.c_str()) != 0) {
        if (errno == ENOTDIR) return FailWith(ERROR_DIRECTORY, ENOTDIR);
        return FailMissing(path);
    }
    return TRUE;
}

// Returns the length without the terminator on success, or the size needed with it when the buffer
// is null or too small. For "/tmp", a buffer of 5 returns 4; a buffer of 4 returns 5 and stays
// untouched.
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        FailFromErrno();
        return 0;
    }
    const size_t len = std::strlen(cwd);
    DWORD result;
    if (lpBuffer == nullptr || nBufferLength < len + 1) {
        result = DWORD(len + 1);
    } else {
        std::memcpy(lpBuffer, cwd, len + 1);
        result = DWORD(len);
    }
    // getcwd allocated the string because it was given a null buffer, so it is freed on both
    // paths.
    std::free(cwd);
    return result;
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
    if (lpPathName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, EINVAL);
    const std::string path = MapPath(lpPathName);
    // The working directory belongs to the whole process, so this changes how relative paths
    // resolve in every thread.
    if (::chdir(path.c_str()) != 0) {
        if (errno == ENOENT) return FailWith(ERROR_FILE_NOT_FOUND, ENOENT);
        if (errno == ENOTDIR) return FailWith(ERROR_DIRECTORY, ENOTDIR);
        return FailFromErrno();
    }
    return TRUE;
}
