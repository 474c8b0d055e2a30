/*
 * Implements the mmio calls over disk files and memory images, both held in an MmioObject with its
 * own position. An open checks access, then registers the object under a numeric handle; later
 * calls look the handle up and lock the object while they work. File opens are also recorded by
 * device and inode, which serves share-mode checks and a common read descriptor. Chunk calls use
 * the same position as reads and writes, so creating a chunk, writing its data and ascending must
 * follow in that order. Closing takes the object lock before the share lock, and opening takes the
 * share lock before a shard lock.
 */
#include "platform/audio/mmio.h"

#include "platform/win32/win32_file.h"
#include "platform/win32/win32_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Positions are kept in 64 bits but returned as LONG, so seeks and writes stop at the largest
// LONG.
constexpr int64_t kMaxOffset = std::numeric_limits<LONG>::max();

// ---------------------------------------------------------------------------------------------
// Share modes among the opens of this process.

struct ShareKey {
    // Device and inode identify the file itself, so two paths or hard links to one file meet in
    // the same entry.
    dev_t dev;
    ino_t ino;
    bool operator==(const ShareKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct ShareKeyHash {
    size_t operator()(const ShareKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.dev) * 1000003u ^ static_cast<uint64_t>(k.ino));
    }
};
// A descriptor that every read-only open of one file shares (each open keeps its own position and reads
// with pread), so that many streams reading one file need one descriptor, not one each.
struct SharedFd {
    int fd = -1;
    ~SharedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// The opens of one file: what they allow and deny, counted so that a new open is checked in constant
// time however many are open.
struct ShareSet {
    // id -> the Access bits of that open (nodes from the pools: a file opened on one thread is often
    // closed on another)
    vmem::PooledHashMap<uint64_t, uint8_t> entries;
    // Each is the number of entries with that bit set, and ShareAdd and ShareRemove must keep them
    // in step with entries. A nonzero count is all that ShareConflict needs.
    unsigned read = 0, write = 0, denyRead = 0, denyWrite = 0;
    // Weak, so the table does not keep the descriptor open once the last reader has gone.
    std::weak_ptr<SharedFd> readFd;
};

// Guards g_shares, everything in its sets, and g_nextShareId.
std::mutex g_shareMutex;
std::unordered_map<ShareKey, ShareSet, ShareKeyHash> g_shares;
// Starts at 1 because a shareId of 0 in an MmioObject means it has no entry.
uint64_t g_nextShareId = 1;

struct Access {
    bool read, write, denyRead, denyWrite;
};

Access AccessOf(DWORD flags) {
    Access a{};
    switch (flags & MMIO_RWMODE) {
    case MMIO_WRITE:
        a.write = true;
        break;
    case MMIO_READWRITE:
        a.read = a.write = true;
        break;
    default:
        a.read = true;
        break;
    }
    // Share bits that match none of the three modes deny nothing to others.
    switch (flags & MMIO_SHAREMODE) {
    case MMIO_EXCLUSIVE:
        a.denyRead = a.denyWrite = true;
        break;
    case MMIO_DENYWRITE:
        a.denyWrite = true;
        break;
    case MMIO_DENYREAD:
        a.denyRead = true;
        break;
    default:
        break;
    }
    return a;
}

// Caller holds g_shareMutex.
bool ShareConflict(const ShareKey& key, const Access& a) {
    auto it = g_shares.find(key);
    if (it == g_shares.end()) return false;
    const ShareSet& set = it->second;
    // The test runs both ways: what the new open wants against what others deny, and what it
    // denies against what others already do. Beside a reader with MMIO_DENYWRITE, a plain reader
    // passes, a writer fails, and an exclusive reader fails because set.read is nonzero.
    return (a.read && set.denyRead) || (a.write && set.denyWrite) || (set.read && a.denyRead) ||
           (set.write && a.denyWrite);
}

enum : uint8_t { kRead = 1, kWrite = 2, kDenyRead = 4, kDenyWrite = 8 };

// Caller holds g_shareMutex.
uint64_t ShareAdd(const ShareKey& key, const Access& a) {
    uint64_t id = g_nextShareId++;
    // Creates the set on the first open of a file. Nothing is checked here, so ShareConflict has
    // to come first under the same lock.
    ShareSet& set = g_shares[key];
    set.entries.emplace(id, static_cast<uint8_t>((a.read ? kRead : 0) | (a.write ? kWrite : 0) |
                                                 (a.denyRead ? kDenyRead : 0) | (a.denyWrite ? kDenyWrite : 0)));
    set.read += a.read;
    set.write += a.write;
    set.denyRead += a.denyRead;
    set.denyWrite += a.denyWrite;
    return id;
}

// Takes g_shareMutex itself, unlike its neighbours, so calling it with the lock held would
// deadlock. The stored bits let it undo exactly what ShareAdd counted.
void ShareRemove(const ShareKey& key, uint64_t id) {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    auto it = g_shares.find(key);
    if (it == g_shares.end()) return;
    ShareSet& set = it->second;
    auto entry = set.entries.find(id);
    if (entry == set.entries.end()) return;
    const uint8_t bits = entry->second;
    set.entries.erase(entry);
    set.read -= (bits & kRead) != 0;
    set.write -= (bits & kWrite) != 0;
    set.denyRead -= (bits & kDenyRead) != 0;
    set.denyWrite -= (bits & kDenyWrite) != 0;
    // Dropping the empty set also means that a later file given the same inode number starts
    // without old counts.
    if (set.entries.empty()) g_shares.erase(it);
}

// Caller holds g_shareMutex: the shared read descriptor of a file that is open for reading, if any.
std::shared_ptr<SharedFd> SharedReadFd(const ShareKey& key) {
    // The result is null both for a file that is not open and for one open only through
    // descriptors that are not shared.
    auto it = g_shares.find(key);
    return it == g_shares.end() ? nullptr : it->second.readFd.lock();
}

// ---------------------------------------------------------------------------------------------
// Open objects.

struct MmioObject {
    // Held by the mmio calls while they use the fields below; the methods of this struct do not
    // lock it themselves.
    std::mutex mutex;
    DWORD openFlags = 0;
    bool canRead = false;
    bool canWrite = false;
    // May lie beyond the end of the data, since mmioSeek allows that; a read there returns 0
    // bytes.
    int64_t pos = 0;

    // File: a descriptor of its own, or the one the read-only opens of the file share.
    int fd = -1;
    std::shared_ptr<SharedFd> sharedFd;
    ShareKey shareKey{};
    uint64_t shareId = 0;

    // Memory image.
    bool memory = false;
    char* buffer = nullptr;
    int64_t capacity = 0;  // bytes of the buffer
    // Never more than capacity: WriteAt reserves the room before it raises size.
    int64_t size = 0;      // bytes of the image (the end of the file)
    bool ownsBuffer = false;
    // Smallest step by which an owned buffer grows; 0 or less fixes its size.
    int64_t growBy = 0;
    DWORD info[3] = {0, 0, 0};

    // Runs when the last shared_ptr goes, which may be after mmioClose if another call was still
    // under way. mmioClose sets fd to -1, so the descriptor is not closed twice.
    ~MmioObject() {
        if (fd >= 0) ::close(fd);
        if (ownsBuffer) std::free(buffer);
    }

    // Only read-only opens hold sharedFd, which is why the write path can use fd directly.
    int Fd() const { return sharedFd ? sharedFd->fd : fd; }

    // A file written through a descriptor of its own: its length as this handle left it (-1: ask the
    // file). Recordings write a block at a time, and asking the file each time costs a system call.
    int64_t knownLength = -1;

    int64_t Length() {
        if (memory) return size;
        if (knownLength >= 0) return knownLength;
        struct stat st;
        if (::fstat(Fd(), &st) != 0) return -1;
        // Readers are left uncached and ask each time, so they see a file that another handle is
        // still extending.
        if (canWrite && fd >= 0) knownLength = static_cast<int64_t>(st.st_size);
        return static_cast<int64_t>(st.st_size);
    }

    // Reads at an offset without moving the position; returns bytes read or -1.
    int64_t ReadAt(int64_t offset, char* dst, int64_t count) {
        if (count <= 0) return 0;
        if (memory) {
            if (offset >= size) return 0;
            int64_t n = std::min(count, size - offset);
            std::memcpy(dst, buffer + offset, static_cast<size_t>(n));
            return n;
        }
        int64_t done = 0;
        while (done < count) {
            ssize_t r = ::pread(Fd(), dst + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                // Bytes read before an error are returned as a short count, and the error itself
                // is dropped.
                return done > 0 ? done : -1;
            }
            if (r == 0) break;
            done += r;
        }
        return done;
    }

    // Makes room for a memory write ending at `end`; false when the buffer cannot hold it.
    bool Reserve(int64_t end) {
        if (end <= capacity) return true;
        if (!ownsBuffer || growBy <= 0) return false;
        // Grows by at least growBy: from 1000 bytes with a step of 512, an end of 1001 gives 1512
        // and an end of 2000 gives 2000.
        int64_t want = std::max(end, capacity + growBy);
        if (want > kMaxOffset) return false;
        // The result goes to a separate pointer because the old buffer stays valid when realloc
        // fails. On success the block may have moved, so pointers obtained earlier from
        // mmioGetInfo no longer hold.
        char* grown = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(want)));
        if (!grown) return false;
        std::memset(grown + capacity, 0, static_cast<size_t>(want - capacity));
        buffer = grown;
        capacity = want;
        return true;
    }

    // Writes at an offset without moving the position; true when all bytes were written.
    bool WriteAt(int64_t offset, const char* src, int64_t count) {
        if (count <= 0) return true;
        // Past the largest offset a handle can give: the file would be too large.
        if (offset + count > kMaxOffset) {
            errno = EFBIG;
            return false;
        }
        if (memory) {
            if (!Reserve(offset + count)) return false;
            // A write past the end clears the gap, since the buffer may hold older bytes there.
            // With size 10 and offset 16, bytes 10 to 15 become 0.
            if (offset > size) std::memset(buffer + size, 0, static_cast<size_t>(offset - size));
            std::memcpy(buffer + offset, src, static_cast<size_t>(count));
            size = std::max(size, offset + count);
            return true;
        }
        // A write that fails part-way (a full disk) leaves the file as it was before it grew.
        const int64_t before = Length();
        // errno keeps the write's reason for the caller.
        const auto undo = [&] {
            const int reason = errno;
            if (before >= 0 && offset + count > before)
                (void)!::ftruncate(fd, static_cast<off_t>(std::max(before, offset)));
            // After a failed write the cached length can't be relied on, so the next Length asks
            // the file.
            knownLength = -1;
            errno = reason;
            return false;
        };
        int64_t done = 0;
        while (done < count) {
            ssize_t w = ::pwrite(fd, src + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return undo();
            }
            // Treated as a failure, because retrying a write that makes no progress could loop for
            // ever.
            if (w == 0) return undo();
            done += w;
        }
        // Overwriting inside the file must not shorten the known length: with 1000 known, 4 bytes
        // at 40 leave 1000, while 100 bytes at 1000 make it 1100.
        if (knownLength >= 0) knownLength = std::max(knownLength, offset + count);
        return true;
    }
};

// The open handles, in shards by handle: thousands of recordings and playbacks read and write at once,
// each through its own handle, and one lock for all of them would make them take turns.
struct HandleShard {
    std::mutex mutex;
    vmem::PooledHashMap<uintptr_t, std::shared_ptr<MmioObject>> handles;
};
constexpr size_t kHandleShards = 32;
HandleShard g_handleShards[kHandleShards];
// The start value also keeps real handles apart from null and from the 1 that OpenFile returns for
// a successful delete or existence test.
std::atomic<uintptr_t> g_nextHandle{0x4D4D0000u};  // never reused

// Ids are handed out in sequence, so neighbouring handles fall into different shards.
HandleShard& ShardOf(uintptr_t id) { return g_handleShards[id % kHandleShards]; }

// Holds the shard lock only long enough to copy the pointer. The copy keeps the object alive if
// another thread closes the handle meanwhile; a file read that then gets the object lock finds
// descriptor -1 and fails.
std::shared_ptr<MmioObject> Lookup(HMMIO h) {
    const uintptr_t id = reinterpret_cast<uintptr_t>(h);
    HandleShard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.handles.find(id);
    if (it == shard.handles.end()) return nullptr;
    return it->second;
}

HMMIO Register(std::shared_ptr<MmioObject> obj) {
    const uintptr_t id = g_nextHandle.fetch_add(1);
    HandleShard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.handles.emplace(id, std::move(obj));
    return reinterpret_cast<HMMIO>(id);
}

UINT OpenErrorFromErrno(int err, const std::string& path) {
    switch (err) {
    case ENOENT: {
        // A missing file in an existing directory is "file not found"; a missing directory is
        // "path not found".
        std::string dir = ".";
        size_t slash = path.find_last_of('/');
        // Gives "/" for "/a.wav", "x" for "x/a.wav", and the current directory when the path has
        // no slash.
        if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return MMIOERR_FILENOTFOUND;
        return MMIOERR_PATHNOTFOUND;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
        return MMIOERR_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return MMIOERR_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
        return MMIOERR_TOOMANYOPENFILES;
    case ENOMEM:
        return MMIOERR_OUTOFMEMORY;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
        return MMIOERR_NETWORKERROR;
    case ETXTBSY:
    case EBUSY:
        return MMIOERR_SHARINGVIOLATION;
    default:
        return MMIOERR_INVALIDFILE;
    }
}

HMMIO OpenFailed(LPMMIOINFO info, UINT code) {
    if (info) info->wErrorRet = code;
    return nullptr;
}

HMMIO OpenMemory(LPMMIOINFO info, DWORD flags) {
    auto obj = std::make_shared<MmioObject>();
    obj->memory = true;
    obj->openFlags = flags;
    Access a = AccessOf(flags);
    obj->canRead = a.read;
    obj->canWrite = a.write;
    if (info->cchBuffer < 0) return OpenFailed(info, MMSYSERR_INVALPARAM);
    if (info->pchBuffer) {
        // The caller's memory is used in place, so it must outlive the handle. ownsBuffer stays
        // false, which means it is neither freed nor grown.
        obj->buffer = info->pchBuffer;
        obj->capacity = info->cchBuffer;
    } else {
        if (!(flags & MMIO_ALLOCBUF)) return OpenFailed(info, MMSYSERR_INVALPARAM);
        // At least one byte is requested because calloc may return null for zero. The capacity
        // still starts at cchBuffer: with 0 and a growth step of 4096, a first write of 100 bytes
        // makes it 4096.
        size_t bytes = static_cast<size_t>(std::max<LONG>(info->cchBuffer, 1));
        obj->buffer = static_cast<char*>(std::calloc(bytes, 1));
        if (!obj->buffer) return OpenFailed(info, MMIOERR_OUTOFMEMORY);
        obj->ownsBuffer = true;
        obj->capacity = info->cchBuffer;
        obj->growBy = info->adwInfo[0];
    }
    // MMIO_CREATE starts an empty image over the buffer; otherwise the whole buffer counts as
    // existing content.
    obj->size = (flags & MMIO_CREATE) ? 0 : obj->capacity;
    std::memcpy(obj->info, info->adwInfo, sizeof(obj->info));
    info->wErrorRet = MMSYSERR_NOERROR;
    return Register(std::move(obj));
}

HMMIO OpenFile(const char* name, LPMMIOINFO info, DWORD flags) {
    if (!name || !*name) return OpenFailed(info, MMIOERR_FILENOTFOUND);
    std::string path = MapPath(name);

    if (flags & MMIO_DELETE) {
        if (::unlink(path.c_str()) == 0) {
            if (info) info->wErrorRet = MMSYSERR_NOERROR;
            // Just a non-null sign of success. It is not registered, so calls that look up a
            // handle reject it.
            return reinterpret_cast<HMMIO>(static_cast<uintptr_t>(1));
        }
        return OpenFailed(info, OpenErrorFromErrno(errno, path));
    }
    if (flags & MMIO_EXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (info) info->wErrorRet = MMSYSERR_NOERROR;
            return reinterpret_cast<HMMIO>(static_cast<uintptr_t>(1));
        }
        return OpenFailed(info, OpenErrorFromErrno(errno, path));
    }
    if (flags & (MMIO_PARSE | MMIO_GETTEMP)) return OpenFailed(info, MMSYSERR_NOTSUPPORTED);

    Access a = AccessOf(flags);
    int oflags = O_CLOEXEC;
    if (a.read && a.write)
        oflags |= O_RDWR;
    else if (a.write)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;

    // From the point where fd is stored in it, this object owns the descriptor, so the early error
    // returns below close it through the destructor.
    auto obj = std::make_shared<MmioObject>();
    obj->openFlags = flags;
    obj->canRead = a.read;
    obj->canWrite = a.write;

    // Held from the conflict check to ShareAdd, so two threads opening one file can't both pass
    // the check before either is recorded.
    std::lock_guard<std::mutex> lock(g_shareMutex);
    if (flags & MMIO_CREATE) {
        // Check the share modes of an existing file before truncating it.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return OpenFailed(info, MMIOERR_ACCESSDENIED);
            if (ShareConflict(ShareKey{st.st_dev, st.st_ino}, a)) return OpenFailed(info, MMIOERR_SHARINGVIOLATION);
        }
        oflags |= O_CREAT | O_TRUNC;
        // Truncation needs a writable descriptor, even for a handle that asked only to read.
        // canWrite stays false, so mmioWrite still refuses.
        if (!a.write) oflags = (oflags & ~O_RDONLY) | O_RDWR;
    }
    const bool readOnly = a.read && !a.write && !(flags & MMIO_CREATE);
    if (readOnly) {
        // A file already open for reading: its descriptor is shared, when the name still names it.
        struct stat named;
        // A failed stat or a directory is not reported here; it falls through to the open below,
        // which settles the error.
        if (::stat(path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) {
            const ShareKey key{named.st_dev, named.st_ino};
            if (std::shared_ptr<SharedFd> shared = SharedReadFd(key)) {
                if (ShareConflict(key, a)) return OpenFailed(info, MMIOERR_SHARINGVIOLATION);
                obj->sharedFd = std::move(shared);
                obj->shareKey = key;
                // The descriptor is shared but the share entry is not: each open adds its own, so
                // its denials end with its own close.
                obj->shareId = ShareAdd(key, a);
                if (info) info->wErrorRet = MMSYSERR_NOERROR;
                return Register(std::move(obj));
            }
        }
    }
    int fd = ::open(path.c_str(), oflags, 0644);
    if (fd < 0) return OpenFailed(info, OpenErrorFromErrno(errno, path));
    obj->fd = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) return OpenFailed(info, MMIOERR_INVALIDFILE);
    if (S_ISDIR(st.st_mode)) return OpenFailed(info, MMIOERR_ACCESSDENIED);
    // The key comes from the opened descriptor rather than the path, so it names the right file
    // even if the path was replaced in between.
    ShareKey key{st.st_dev, st.st_ino};
    if (!(flags & MMIO_CREATE) && ShareConflict(key, a)) return OpenFailed(info, MMIOERR_SHARINGVIOLATION);
    obj->shareKey = key;
    obj->shareId = ShareAdd(key, a);
    if (readOnly) {
        // The first reader's descriptor becomes the file's shared one.
        auto shared = std::make_shared<SharedFd>();
        shared->fd = obj->fd;
        // Ownership passes to the SharedFd; leaving the number here as well would close it twice.
        obj->fd = -1;
        obj->sharedFd = shared;
        g_shares[key].readFd = shared;
    }
    if (info) info->wErrorRet = MMSYSERR_NOERROR;
    return Register(std::move(obj));
}

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters: 24 00
// 00 00 in hex reads as 36. The casts come before the shifts to keep them unsigned.
DWORD ReadLe32(const unsigned char* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

void WriteLe32(unsigned char* p, DWORD v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// Picks memory or file from fccIOProc, and refuses custom I/O procedures. Without an info block
// the name is opened as a file.
HMMIO mmioOpenA(LPSTR pszFileName, LPMMIOINFO pmmioinfo, DWORD fdwOpen) {
    if (pmmioinfo) {
        if (pmmioinfo->pIOProc) return OpenFailed(pmmioinfo, MMSYSERR_NOTSUPPORTED);
        if (pmmioinfo->fccIOProc == FOURCC_MEM) return OpenMemory(pmmioinfo, fdwOpen);
        if (pmmioinfo->fccIOProc != 0 && pmmioinfo->fccIOProc != FOURCC_DOS)
            return OpenFailed(pmmioinfo, MMSYSERR_NOTSUPPORTED);
    }
    return OpenFile(pszFileName, pmmioinfo, fdwOpen);
}

MMRESULT mmioClose(HMMIO hmmio, UINT) {
    std::shared_ptr<MmioObject> obj;
    {
        HandleShard& shard = ShardOf(reinterpret_cast<uintptr_t>(hmmio));
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.handles.find(reinterpret_cast<uintptr_t>(hmmio));
        if (it == shard.handles.end()) return MMSYSERR_INVALHANDLE;
        obj = std::move(it->second);
        // Removing the handle first makes a second close return MMSYSERR_INVALHANDLE. Taking the
        // object's mutex afterwards waits for a call already using it.
        shard.handles.erase(it);
    }
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->shareId) ShareRemove(obj->shareKey, obj->shareId);
    obj->shareId = 0;
    obj->sharedFd.reset();  // the last reader of the file closes the shared descriptor
    if (obj->fd >= 0) {
        int r = ::close(obj->fd);
        obj->fd = -1;
        // The handle is gone even when this error is returned, so the close can't be retried.
        if (r != 0 && errno != EINTR) return MMIOERR_CANNOTCLOSE;
    }
    return MMSYSERR_NOERROR;
}

LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch) {
    auto obj = Lookup(hmmio);
    if (!obj || cch < 0 || (!pch && cch > 0)) return -1;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (!obj->canRead) return -1;
    int64_t n = obj->ReadAt(obj->pos, pch, cch);
    if (n < 0) return -1;
    // Advances by what was really read: at 90 in a 100-byte file, a request for 32 returns 10 and
    // leaves the position at 100. The next read returns 0, not -1.
    obj->pos += n;
    return static_cast<LONG>(n);
}

LONG mmioWrite(HMMIO hmmio, const char* pch, LONG cch) {
    auto obj = Lookup(hmmio);
    if (!obj || cch < 0 || (!pch && cch > 0)) return -1;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (!obj->canWrite) return -1;
    // All or nothing for the caller: a failed write returns -1 and leaves the position where it
    // was.
    if (!obj->WriteAt(obj->pos, pch, cch)) return -1;
    obj->pos += cch;
    return cch;
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin) {
    auto obj = Lookup(hmmio);
    if (!obj) return -1;
    std::lock_guard<std::mutex> lock(obj->mutex);
    int64_t base;
    switch (iOrigin) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = obj->pos;
        break;
    case SEEK_END:
        base = obj->Length();
        if (base < 0) return -1;
        break;
    default:
        return -1;
    }
    // Computed in 64 bits, so the range test sees the true sum. With a length of 1000, SEEK_END
    // and -44 give 956; a target past the end is accepted.
    int64_t next = base + lOffset;
    if (next < 0 || next > kMaxOffset) return -1;
    obj->pos = next;
    return static_cast<LONG>(next);
}

MMRESULT mmioGetInfo(HMMIO hmmio, LPMMIOINFO pmmioinfo, UINT) {
    if (!pmmioinfo) return MMSYSERR_INVALPARAM;
    auto obj = Lookup(hmmio);
    if (!obj) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    MMIOINFO info{};
    info.dwFlags = obj->openFlags;
    info.fccIOProc = obj->memory ? FOURCC_MEM : FOURCC_DOS;
    info.lDiskOffset = static_cast<LONG>(std::min(obj->pos, kMaxOffset));
    info.hmmio = hmmio;
    if (obj->memory) {
        info.cchBuffer = static_cast<LONG>(obj->capacity);
        info.pchBuffer = obj->buffer;
        // Clamped because a seek may have put the position beyond the buffer.
        info.pchNext = obj->buffer + std::min(obj->pos, obj->capacity);
        // Reading ends at the image's size, while writing may go on to the buffer's capacity.
        info.pchEndRead = obj->buffer + obj->size;
        info.pchEndWrite = obj->buffer + obj->capacity;
        std::memcpy(info.adwInfo, obj->info, sizeof(info.adwInfo));
    }
    *pmmioinfo = info;
    return MMSYSERR_NOERROR;
}

// Writes go straight to the image or to pwrite, so no data is held back here and only the handle
// is checked. File data is not forced to disk.
MMRESULT mmioFlush(HMMIO hmmio, UINT) {
    auto obj = Lookup(hmmio);
    if (!obj) return MMSYSERR_INVALHANDLE;
    return MMSYSERR_NOERROR;
}

// Walks sibling chunks from the current position, which must therefore be at a chunk header.
// Neither the position nor *pmmcki changes unless a chunk is found.
MMRESULT mmioDescend(HMMIO hmmio, LPMMCKINFO pmmcki, const MMCKINFO* pmmckiParent, UINT fuDescend) {
    if (!pmmcki) return MMSYSERR_INVALPARAM;
    auto obj = Lookup(hmmio);
    if (!obj) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (!obj->canRead) return MMIOERR_CANNOTREAD;

    int64_t fileEnd = obj->Length();
    if (fileEnd < 0) return MMIOERR_CANNOTREAD;
    int64_t end = fileEnd;
    if (pmmckiParent) {
        // A parent with data offset 8 and size 36 limits the search to offset 44, or to the end of
        // the file if that comes sooner.
        end = std::min<int64_t>(end, static_cast<int64_t>(pmmckiParent->dwDataOffset) + pmmckiParent->cksize);
    }

    const FOURCC wantId = pmmcki->ckid;
    const FOURCC wantType = pmmcki->fccType;
    const bool findRiff = (fuDescend & MMIO_FINDRIFF) != 0;
    const bool findList = (fuDescend & MMIO_FINDLIST) != 0;
    const bool findChunk = !findRiff && !findList && (fuDescend & MMIO_FINDCHUNK) != 0;
    // RIFF takes precedence over LIST and LIST over a plain chunk search; with none of the flags
    // the next chunk is taken whatever its id.
    const bool any = !findRiff && !findList && !findChunk;

    int64_t pos = obj->pos;
    for (;;) {
        if (pos + 8 > end) return MMIOERR_CHUNKNOTFOUND;
        unsigned char header[12];
        if (obj->ReadAt(pos, reinterpret_cast<char*>(header), 8) != 8) return MMIOERR_CHUNKNOTFOUND;
        FOURCC id = ReadLe32(header);
        DWORD size = ReadLe32(header + 4);
        int64_t dataOffset = pos + 8;
        bool isList = id == FOURCC_RIFF || id == FOURCC_LIST;
        // A RIFF or LIST chunk must also have room for its 4-byte type, so one with a size of 0
        // does not count as fitting.
        bool fits = static_cast<int64_t>(size) <= end - dataOffset && (!isList || size >= 4);
        FOURCC type = 0;
        if (fits && isList) {
            if (obj->ReadAt(dataOffset, reinterpret_cast<char*>(header + 8), 4) != 4) return MMIOERR_CHUNKNOTFOUND;
            type = ReadLe32(header + 8);
        }
        // A chunk that runs past its parent or the file (a file cut short) is taken for what is there
        // when it is the one asked for; a search cannot step over it.
        const int64_t room = end - dataOffset;
        bool typed = fits;
        if (!fits && isList && room >= 4) {
            if (obj->ReadAt(dataOffset, reinterpret_cast<char*>(header + 8), 4) != 4) return MMIOERR_CHUNKNOTFOUND;
            type = ReadLe32(header + 8);
            typed = true;
        }
        // A list whose type could not be read still counts as wanted, so that it ends in
        // MMIOERR_INVALIDFILE below rather than "not found".
        bool wanted = any || (findChunk && id == wantId) ||
                      (findRiff && id == FOURCC_RIFF && (!typed || type == wantType)) ||
                      (findList && id == FOURCC_LIST && (!typed || type == wantType));
        if (!fits) {
            if (!wanted) return MMIOERR_CHUNKNOTFOUND;
            if (isList && !typed) return MMIOERR_INVALIDFILE;
            // The size becomes what is really there: a chunk that declares 5000 bytes with 3000
            // left is reported as 3000, and a RIFF of size 0 at the start of a 1000-byte file as
            // 992.
            size = static_cast<DWORD>(std::max<int64_t>(room, 0));
        }
        if (wanted) {
            pmmcki->ckid = id;
            pmmcki->cksize = size;
            pmmcki->fccType = isList ? type : 0;
            pmmcki->dwDataOffset = static_cast<DWORD>(dataOffset);
            pmmcki->dwFlags = 0;
            // For a list the position goes past the type while dwDataOffset still points at it: a
            // RIFF at 0 gives data offset 8 and position 12.
            obj->pos = dataOffset + (isList ? 4 : 0);
            return MMSYSERR_NOERROR;
        }
        // Chunks start on even offsets relative to their data, so an odd size skips a pad byte:
        // data at 20 with size 5 leads to 26. Chunks nested in a skipped list are not searched.
        pos = dataOffset + size + (size & 1);
    }
}

// Finishes a chunk being written when MMIO_DIRTY is set, and otherwise only moves past a chunk
// that was read.
MMRESULT mmioAscend(HMMIO hmmio, LPMMCKINFO pmmcki, UINT) {
    if (!pmmcki) return MMSYSERR_INVALPARAM;
    auto obj = Lookup(hmmio);
    if (!obj) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    int64_t dataOffset = pmmcki->dwDataOffset;
    if (pmmcki->dwFlags & MMIO_DIRTY) {
        if (!obj->canWrite) return MMIOERR_CANNOTWRITE;
        if (obj->pos < dataOffset || dataOffset < 8) return MMIOERR_CANNOTSEEK;
        // The size is taken from the current position, so the caller must be at the end of the
        // data; ascending after a seek back would record a shorter chunk.
        int64_t size = obj->pos - dataOffset;
        if (size > std::numeric_limits<DWORD>::max()) return MMIOERR_CANNOTWRITE;
        // If the size given at creation was already right, the header is not written again.
        if (static_cast<DWORD>(size) != pmmcki->cksize) {
            unsigned char field[4];
            WriteLe32(field, static_cast<DWORD>(size));
            // The size field is the 4 bytes just before the data.
            if (!obj->WriteAt(dataOffset - 4, reinterpret_cast<char*>(field), 4)) return MMIOERR_CANNOTWRITE;
            pmmcki->cksize = static_cast<DWORD>(size);
        }
        if (size & 1) {
            const char pad = 0;
            // The pad byte keeps the next chunk aligned but is not counted in the size.
            if (!obj->WriteAt(dataOffset + size, &pad, 1)) return MMIOERR_CANNOTWRITE;
        }
        // With the flag cleared, ascending again only seeks to the end of the chunk and writes
        // nothing.
        pmmcki->dwFlags &= ~static_cast<DWORD>(MMIO_DIRTY);
        obj->pos = dataOffset + size + (size & 1);
        return MMSYSERR_NOERROR;
    }
    int64_t next = dataOffset + pmmcki->cksize + (pmmcki->cksize & 1);
    if (next > kMaxOffset) return MMIOERR_CANNOTSEEK;
    obj->pos = next;
    return MMSYSERR_NOERROR;
}

MMRESULT mmioCreateChunk(HMMIO hmmio, LPMMCKINFO pmmcki, UINT fuCreate) {
    if (!pmmcki) return MMSYSERR_INVALPARAM;
    auto obj = Lookup(hmmio);
    if (!obj) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (!obj->canWrite) return MMIOERR_CANNOTWRITE;
    bool isList = false;
    if (fuCreate & MMIO_CREATERIFF) {
        pmmcki->ckid = FOURCC_RIFF;
        isList = true;
    } else if (fuCreate & MMIO_CREATELIST) {
        pmmcki->ckid = FOURCC_LIST;
        isList = true;
    }
    unsigned char header[12];
    WriteLe32(header, pmmcki->ckid);
    // This size is provisional; mmioAscend replaces it if the data turns out to be of another
    // length.
    WriteLe32(header + 4, pmmcki->cksize);
    WriteLe32(header + 8, pmmcki->fccType);
    int64_t pos = obj->pos;
    // The type is always placed in header, but only the 12-byte form writes it out.
    int64_t bytes = isList ? 12 : 8;
    if (!obj->WriteAt(pos, reinterpret_cast<char*>(header), bytes)) return MMIOERR_CANNOTWRITE;
    // For a list this points at the type, so the final size includes those 4 bytes: a RIFF at 0
    // ascended at position 44 gets 44 - 8 = 36.
    pmmcki->dwDataOffset = static_cast<DWORD>(pos + 8);
    pmmcki->dwFlags = MMIO_DIRTY;
    obj->pos = pos + bytes;
    return MMSYSERR_NOERROR;
}

FOURCC mmioStringToFOURCCA(LPCSTR sz, UINT uFlags) {
    // Short strings are padded with spaces, so "fmt" becomes "fmt ", and a null string gives four
    // spaces. Characters after the fourth are ignored.
    char c[4] = {' ', ' ', ' ', ' '};
    if (sz) {
        for (int i = 0; i < 4 && sz[i]; ++i) {
            c[i] = sz[i];
            if ((uFlags & MMIO_TOUPPER) && c[i] >= 'a' && c[i] <= 'z') c[i] = static_cast<char>(c[i] - 'a' + 'A');
        }
    }
    return mmioFOURCC(c[0], c[1], c[2], c[3]);
}
