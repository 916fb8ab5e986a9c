/*
** The engine's SQLite VFS, a thin layer over SQLite's "unix". Every commit
** of a store appends frames to the write-ahead log, and SQLite writes each
** frame as two pwrite calls at adjacent offsets: the 24-byte frame header,
** then the page. Here the header is held back and written together with
** the page in one pwritev, which saves a system call per frame (1.3 us of
** a send's 3 us of log writes on this machine).
**
**   SQLite                                 this layer (log file only)
**   write(header, 24 bytes, at o)          copy it, hold it
**   write(page, at o + 24)                 pwritev(held header, page, at o)
**   any other call on the log file         write what is held first, then
**                                          forward the call to "unix"
**
** Nothing else changes: the store file, the -shm file, temporary files and
** every call but those writes go to "unix" untouched, with its locking,
** shared memory, syncs and memory mapping; the store file is "unix"'s very
** own file object, with its methods but one (below). A held header exists only between two
** of SQLite's calls on the same connection: a process killed there leaves
** what a process killed just before the header's write leaves, a frame
** that is not whole, which SQLite's recovery ignores as it ignores a torn
** write of its own. The log is never read or synced with a header held,
** and a write that is not the page right after it first writes the header.
**
** The combined write goes through a descriptor of this layer's own, opened
** on the log's path when the first frame is written: "unix" keeps its
** descriptors to itself. While the connection is open the path names the
** log "unix" has open, as SQLite removes a log only when the last
** connection closes, and each connection keeps a shared lock on its store
** until then. Closing that descriptor drops no lock, as nothing locks a
** log file (SQLite's log locks are on the -shm file). A write that comes
** short or fails is finished through "unix"'s own write, which meets the
** same condition and answers with the code and errno SQLite expects from
** it (SQLITE_FULL on a full disk).
**
** To forward another method: flush what is held (a failure is that call's
** code), then call "unix"'s.
**
** Names. A queue file is opened by a name pinned to a descriptor of its
** directory (on_disk.h, pinnedName: /proc/self/fd/N/file), so that a
** directory swapped for a link after it was opened cannot redirect the
** file, its -wal or its -shm, which "unix" opens by names made from it.
** Such a name is passed on as the full name it is; "unix" resolves every
** other name.
**
** The store file is "unix"'s own file object too, but with a copy of its
** methods in which two differ. xShmLock: a log never starts over while a
** checkpoint of it runs, in this process or another. SQLite before 3.51.3
** lets that happen (its "WAL-reset bug"): a passive checkpoint reads the
** log's header, another connection's commit finds the log copied whole
** (the checkpoint before had just finished) and starts it over, writing
** its frames from the start, and the checkpoint then copies the frames it
** read of as the old log's, old and new mixed, into the store, and counts
** the new ones as copied. Committed changes are undone (entries taken come
** back, entries sent are gone) or the store is damaged. A checkpoint holds
** the log's checkpoint lock from before it reads the header to its end, and
** a commit that starts the log over first locks the log's reader slots 1 to
** 4 at once (nothing else locks that range so, but a checkpoint that
** restarts the log itself, which holds the checkpoint lock already). So the
** commit here takes the checkpoint lock for as long as it holds those
** slots; when a checkpoint has it, the commit answers SQLite as when a
** reader uses the log, busy, and SQLite appends to the log instead of
** starting it over: the next commit after the checkpoint starts it over.
** Nothing else of the locks changes, and it costs two more lock calls each
** time a log starts over. With SQLite 3.51.3 or later this is not needed.
**
** One more differs, xLock: a store file whose name no longer leads to it
** (removed by reclaim.cpp, or replaced) is refused at its first shared
** lock, with SQLITE_IOERR_LOCK, before SQLite opens its -wal and -shm by
** names made from that name, which may by then be another file's. A
** connection keeps that lock while it is open, so the check costs one stat
** a connection.
*/
#include "sqlite/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sqlite/on_disk.h"

namespace dq {
namespace sqlite {
namespace {

constexpr int kFrameHeaderBytes = 24;
constexpr int kNoDescriptor = -1;       // not opened yet
constexpr int kNoCombining = -2;        // could not be opened: write as "unix" does

sqlite3_vfs *gUnix = nullptr;

// A log file: "unix"'s file object lives right behind this one.
struct LogFile {
    sqlite3_file base;
    sqlite3_file *inner;
    const char *path;                   // SQLite's, valid while the file is open
    int fd;                             // or kNoDescriptor, kNoCombining
    bool holding;
    sqlite3_int64 heldOffset;
    unsigned char held[kFrameHeaderBytes];
};

constexpr int kLogFileBytes = (sizeof(LogFile) + 15) / 16 * 16;

LogFile *logOf(sqlite3_file *file) { return reinterpret_cast<LogFile *>(file); }

int unixWrite(LogFile *f, const void *data, int bytes, sqlite3_int64 offset) {
    return f->inner->pMethods->xWrite(f->inner, data, bytes, offset);
}

// Writes what is held, if anything; on a failure it stays held.
int flush(LogFile *f) {
    if (!f->holding) return SQLITE_OK;
    int rc = unixWrite(f, f->held, kFrameHeaderBytes, f->heldOffset);
    if (rc == SQLITE_OK) f->holding = false;
    return rc;
}

bool combining(LogFile *f) {
    if (f->fd == kNoDescriptor) {
        f->fd = ::open(f->path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (f->fd < 0) f->fd = kNoCombining;
    }
    return f->fd >= 0;
}

// The held header and the page after it, in one call where it can be.
int writeFrame(LogFile *f, const void *page, int bytes) {
    iovec parts[2] = {{f->held, kFrameHeaderBytes}, {const_cast<void *>(page), size_t(bytes)}};
    ssize_t wrote;
    do wrote = pwritev(f->fd, parts, 2, f->heldOffset);
    while (wrote < 0 && errno == EINTR);
    const sqlite3_int64 offset = f->heldOffset;
    f->holding = false;
    if (wrote == kFrameHeaderBytes + bytes) return SQLITE_OK;
    const int done = wrote > 0 ? int(wrote) : 0;
    if (done < kFrameHeaderBytes) {
        int rc = unixWrite(f, f->held + done, kFrameHeaderBytes - done, offset + done);
        if (rc != SQLITE_OK) return rc;
    }
    const int pageDone = done > kFrameHeaderBytes ? done - kFrameHeaderBytes : 0;
    return unixWrite(f, static_cast<const char *>(page) + pageDone, bytes - pageDone,
                     offset + kFrameHeaderBytes + pageDone);
}

int logWrite(sqlite3_file *file, const void *data, int bytes, sqlite3_int64 offset) {
    LogFile *f = logOf(file);
    if (f->holding && offset == f->heldOffset + kFrameHeaderBytes) return writeFrame(f, data, bytes);
    int rc = flush(f);
    if (rc != SQLITE_OK) return rc;
    if (bytes == kFrameHeaderBytes && combining(f)) {
        std::memcpy(f->held, data, kFrameHeaderBytes);
        f->heldOffset = offset;
        f->holding = true;
        return SQLITE_OK;
    }
    return unixWrite(f, data, bytes, offset);
}

int logClose(sqlite3_file *file) {
    LogFile *f = logOf(file);
    int rc = flush(f);
    if (f->fd >= 0) ::close(f->fd);
    int closed = f->inner->pMethods->xClose(f->inner);
    return rc != SQLITE_OK ? rc : closed;
}

// A forwarded method: what is held is written first.
template <typename Call>
int forwarded(sqlite3_file *file, Call call) {
    LogFile *f = logOf(file);
    int rc = flush(f);
    return rc != SQLITE_OK ? rc : call(f->inner, f->inner->pMethods);
}

using Methods = const sqlite3_io_methods *;

int logRead(sqlite3_file *file, void *data, int bytes, sqlite3_int64 offset) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xRead(u, data, bytes, offset); });
}
int logTruncate(sqlite3_file *file, sqlite3_int64 size) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xTruncate(u, size); });
}
int logSync(sqlite3_file *file, int flags) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xSync(u, flags); });
}
int logFileSize(sqlite3_file *file, sqlite3_int64 *size) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xFileSize(u, size); });
}
int logLock(sqlite3_file *file, int level) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xLock(u, level); });
}
int logUnlock(sqlite3_file *file, int level) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xUnlock(u, level); });
}
int logCheckReservedLock(sqlite3_file *file, int *out) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xCheckReservedLock(u, out); });
}
int logFileControl(sqlite3_file *file, int op, void *arg) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) { return m->xFileControl(u, op, arg); });
}

// SQLite has no shared memory and no mapping of a log file (those are the
// store file's); forwarded all the same where "unix" has them.
int logShmMap(sqlite3_file *file, int region, int bytes, int extend, void volatile **out) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) {
        return m->xShmMap ? m->xShmMap(u, region, bytes, extend, out) : SQLITE_IOERR_SHMMAP;
    });
}
int logShmLock(sqlite3_file *file, int offset, int n, int flags) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) {
        return m->xShmLock ? m->xShmLock(u, offset, n, flags) : SQLITE_IOERR_SHMLOCK;
    });
}
int logShmUnmap(sqlite3_file *file, int deleteFlag) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) {
        return m->xShmUnmap ? m->xShmUnmap(u, deleteFlag) : SQLITE_OK;
    });
}
int logFetch(sqlite3_file *file, sqlite3_int64 offset, int bytes, void **out) {
    *out = nullptr;
    return forwarded(file, [&](sqlite3_file *u, Methods m) {
        return m->xFetch ? m->xFetch(u, offset, bytes, out) : SQLITE_OK;
    });
}
int logUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *page) {
    return forwarded(file, [&](sqlite3_file *u, Methods m) {
        return m->xUnfetch ? m->xUnfetch(u, offset, page) : SQLITE_OK;
    });
}

// These three answer no code: a header that cannot be written stays held
// for the next call that can say so.
int logSectorSize(sqlite3_file *file) {
    LogFile *f = logOf(file);
    (void)flush(f);
    return f->inner->pMethods->xSectorSize(f->inner);
}

int logDeviceCharacteristics(sqlite3_file *file) {
    LogFile *f = logOf(file);
    (void)flush(f);
    return f->inner->pMethods->xDeviceCharacteristics(f->inner);
}

void logShmBarrier(sqlite3_file *file) {
    LogFile *f = logOf(file);
    (void)flush(f);
    if (f->inner->pMethods->xShmBarrier) f->inner->pMethods->xShmBarrier(f->inner);
}

const sqlite3_io_methods kLogMethods = {
    3,
    logClose,
    logRead,
    logWrite,
    logTruncate,
    logSync,
    logFileSize,
    logLock,
    logUnlock,
    logCheckReservedLock,
    logFileControl,
    logSectorSize,
    logDeviceCharacteristics,
    logShmMap,
    logShmLock,
    logShmBarrier,
    logShmUnmap,
    logFetch,
    logUnfetch,
};

// SQLite's shared-memory lock slots (its wal.c): the checkpoint lock, and
// the reader slots 1 to 4 that a log's restart locks together.
constexpr int kCheckpointLock = 1;
constexpr int kFirstReaderLock = 4;
constexpr int kReaderLocks = 4;

// What a store file's connection holds of the locks above; it lives behind
// "unix"'s file object, in the space SQLite gave.
struct StoreLocks {
    bool checkpointing;                 // holds the checkpoint lock itself
    bool restarting;                    // holds it for a restart of the log
};

struct StoreMethods {
    const sqlite3_io_methods *unixMethods;
    sqlite3_io_methods methods;         // unixMethods, but for xShmLock and xLock
};

StoreLocks *locksOf(sqlite3_file *file) {
    const size_t offset = (size_t(gUnix->szOsFile) + alignof(StoreLocks) - 1) / alignof(StoreLocks) *
                          alignof(StoreLocks);
    return reinterpret_cast<StoreLocks *>(reinterpret_cast<char *>(file) + offset);
}

int storeShmLock(sqlite3_file *file, int offset, int n, int flags);
int storeLock(sqlite3_file *file, int level);

// The methods of "unix" that store files have; made once, from the first.
const StoreMethods &storeMethods(const sqlite3_io_methods *unixMethods) {
    static const StoreMethods made = [unixMethods] {
        StoreMethods m{unixMethods, *unixMethods};
        m.methods.xShmLock = storeShmLock;
        m.methods.xLock = storeLock;
        return m;
    }();
    return made;
}

int storeLock(sqlite3_file *file, int level) {
    const sqlite3_io_methods *methods = storeMethods(nullptr).unixMethods;
    const int rc = methods->xLock(file, level);
    int moved = 0;
    if (rc != SQLITE_OK || level != SQLITE_LOCK_SHARED ||
        methods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
        return rc;
    methods->xUnlock(file, SQLITE_LOCK_NONE);
    return SQLITE_IOERR_LOCK;
}

// Only ever called on a store file, whose open made storeMethods.
int unixShmLock(sqlite3_file *file, int offset, int n, int flags) {
    return storeMethods(nullptr).unixMethods->xShmLock(file, offset, n, flags);
}

int storeShmLock(sqlite3_file *file, int offset, int n, int flags) {
    StoreLocks *held = locksOf(file);
    const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0, locking = (flags & SQLITE_SHM_LOCK) != 0;
    if (offset == kCheckpointLock && n == 1 && exclusive) {
        const int rc = unixShmLock(file, offset, n, flags);
        if (rc == SQLITE_OK) held->checkpointing = locking;
        return rc;
    }
    if (offset != kFirstReaderLock || n != kReaderLocks || !exclusive || held->checkpointing)
        return unixShmLock(file, offset, n, flags);
    if (locking) {
        int rc = unixShmLock(file, kCheckpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
        if (rc != SQLITE_OK) return rc;
        rc = unixShmLock(file, offset, n, flags);
        if (rc == SQLITE_OK) held->restarting = true;
        else unixShmLock(file, kCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
        return rc;
    }
    const int rc = unixShmLock(file, offset, n, flags);
    if (held->restarting) {
        unixShmLock(file, kCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
        held->restarting = false;
    }
    return rc;
}

// Every file but a log is "unix"'s own, in the space SQLite gave; a store
// file's methods are storeMethods'.
int storeOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags) {
    if (!(flags & SQLITE_OPEN_WAL) || name == nullptr) {
        int rc = gUnix->xOpen(gUnix, name, file, flags, outFlags);
        if (rc != SQLITE_OK || !(flags & SQLITE_OPEN_MAIN_DB) || !file->pMethods || !file->pMethods->xShmLock)
            return rc;
        const StoreMethods &store = storeMethods(file->pMethods);
        if (store.unixMethods == file->pMethods) {
            *locksOf(file) = StoreLocks{false, false};
            file->pMethods = &store.methods;
        }
        return rc;
    }
    LogFile *f = logOf(file);
    f->base.pMethods = nullptr;
    f->inner = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kLogFileBytes);
    f->inner->pMethods = nullptr;
    int rc = gUnix->xOpen(gUnix, name, f->inner, flags, outFlags);
    if (rc != SQLITE_OK) {
        // "unix" may leave methods behind for SQLite to close with.
        if (f->inner->pMethods) f->inner->pMethods->xClose(f->inner);
        return rc;
    }
    f->path = name;
    f->fd = (flags & SQLITE_OPEN_READWRITE) ? kNoDescriptor : kNoCombining;
    f->holding = false;
    f->base.pMethods = &kLogMethods;
    return SQLITE_OK;
}

int storeDelete(sqlite3_vfs *, const char *name, int syncDir) { return gUnix->xDelete(gUnix, name, syncDir); }
int storeAccess(sqlite3_vfs *, const char *name, int flags, int *out) {
    return gUnix->xAccess(gUnix, name, flags, out);
}
// A name pinned to a directory's descriptor is full as it stands: "unix"
// would resolve the descriptor's link into the directory's path, which is
// what the name exists to avoid, and report a link that SQLite's no-follow
// flag refuses. A link at its last name is still refused: "unix" opens
// every file with O_NOFOLLOW.
int storeFullPathname(sqlite3_vfs *, const char *name, int size, char *out) {
    if (!isPinnedName(name)) return gUnix->xFullPathname(gUnix, name, size, out);
    const size_t length = std::strlen(name);
    if (length >= size_t(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}
void *storeDlOpen(sqlite3_vfs *, const char *name) { return gUnix->xDlOpen(gUnix, name); }
void storeDlError(sqlite3_vfs *, int size, char *out) { gUnix->xDlError(gUnix, size, out); }
void (*storeDlSym(sqlite3_vfs *, void *library, const char *symbol))(void) {
    return gUnix->xDlSym(gUnix, library, symbol);
}
void storeDlClose(sqlite3_vfs *, void *library) { gUnix->xDlClose(gUnix, library); }
int storeRandomness(sqlite3_vfs *, int size, char *out) { return gUnix->xRandomness(gUnix, size, out); }
int storeSleep(sqlite3_vfs *, int micros) { return gUnix->xSleep(gUnix, micros); }
int storeCurrentTime(sqlite3_vfs *, double *out) { return gUnix->xCurrentTime(gUnix, out); }
int storeGetLastError(sqlite3_vfs *, int size, char *out) { return gUnix->xGetLastError(gUnix, size, out); }
int storeCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) { return gUnix->xCurrentTimeInt64(gUnix, out); }
int storeSetSystemCall(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr call) {
    return gUnix->xSetSystemCall(gUnix, name, call);
}
sqlite3_syscall_ptr storeGetSystemCall(sqlite3_vfs *, const char *name) {
    return gUnix->xGetSystemCall(gUnix, name);
}
const char *storeNextSystemCall(sqlite3_vfs *, const char *name) { return gUnix->xNextSystemCall(gUnix, name); }

sqlite3_vfs gStoreVfs = {
    3,
    0,                                  // szOsFile, set at registration
    0,                                  // mxPathname, likewise
    nullptr,
    "dqapi-unix",
    nullptr,
    storeOpen,
    storeDelete,
    storeAccess,
    storeFullPathname,
    storeDlOpen,
    storeDlError,
    storeDlSym,
    storeDlClose,
    storeRandomness,
    storeSleep,
    storeCurrentTime,
    storeGetLastError,
    storeCurrentTimeInt64,
    storeSetSystemCall,
    storeGetSystemCall,
    storeNextSystemCall,
};

const char *registerStoreVfs() {
    sqlite3_vfs *found = sqlite3_vfs_find("unix");
    if (found == nullptr || found->iVersion < 3) return nullptr;
    gUnix = found;
    static_assert(sizeof(StoreLocks) + alignof(StoreLocks) <= kLogFileBytes,
                  "a store file's locks fit in the space a log file adds");
    gStoreVfs.szOsFile = kLogFileBytes + found->szOsFile;
    gStoreVfs.mxPathname = found->mxPathname;
    return sqlite3_vfs_register(&gStoreVfs, 0) == SQLITE_OK ? gStoreVfs.zName : nullptr;
}

}  // namespace

const char *storeVfs() {
    static const char *const name = registerStoreVfs();
    return name;
}

}  // namespace sqlite
}  // namespace dq
