// Opening a store file of the embedded backend: making it, checking its
// marks, switching it to WAL, and converting a store of an earlier layout.
//
// SQLite's no-follow flag refuses a link anywhere in the path, so the
// directory is resolved first (prepareStoreFile): a store under a linked
// directory still opens, and only a link at the store's own name (or one
// planted there later) is refused.
//
// A store this user may only read is opened for reading, so queries, lists
// and peeks still work and every change answers kReadOnly. A WAL store is
// read through its -shm file; when there is none and none can be made
// beside it (nobody writes the store now), SQLite reads it only as
// immutable: without locks, trusting that the file does not change. When
// another process writes it all the same, such a reader keeps the pages it
// has cached, reads the others as they are now, and never sees the WAL: a
// mix that may also fail with kStoreFailed or kStoreOpen, until a stop
// opens the store again (docs/reference.md says this to the user).
//
// A new layout raises kSchemaVersion (statements.def), adds the script that
// converts the one before it, and runs that script in migrateStore, which
// already has the file to itself.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "errors.h"
#include "messages.h"
#include "sqlite/native.h"
#include "sqlite/on_disk.h"
#include "sqlite/queries.h"
#include "sqlite/store_file.h"
#include "sqlite/vfs.h"
#include "sqlite/write_turns.h"

namespace dq {
namespace sqlite {
namespace {

// Converting a store waits this long for the other processes to let it go.
constexpr int kMigrationWaitMillis = 3000;
// Room a conversion leaves beside what it writes: the store's reserve for
// consumers (room.cpp) and a little more.
constexpr int64_t kConversionSpareBytes = 1024 * 1024;

std::string mebibytes(int64_t bytes);
std::string noRoomToConvert(const std::string &need);

int readMarks(sqlite3 *db, int *app, int *version, int *tables) {
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, kReadMarks, -1, &s, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        *app = sqlite3_column_int(s, 0);
        *version = sqlite3_column_int(s, 1);
        *tables = sqlite3_column_int(s, 2);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return rc;
}

// The code and explanation of a native failure while opening the store.
// SQLite says only that it cannot open a file it may not write (the store,
// or the journal files beside it); then say which and why.
int openFailure(sqlite3 *db, int native, const std::string &path, std::string *detail) {
    *detail = db ? sqlite3_errmsg(db) : "out of memory";
    if (const int err = descriptorShortage(db, native)) {
        *detail = tooManyFilesDetail(path, err);
        return kTooManyFiles;
    }
    // SQLite opens none of its files through a link, but only says that it
    // cannot open the store; name the link.
    struct stat st;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = path + suffix;
        if ((native & 0xff) == SQLITE_CANTOPEN && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            *detail = name + " is a symbolic link, which is never followed";
            return kStoreOpen;
        }
    }
    int rc = codeFor(native);
    std::string why;
    if (rc == kStoreOpen && storeIsReadOnly(path, &why)) rc = kReadOnly, *detail = why;
    return rc;
}

// An empty file becomes a store; a file of someone else's stays untouched.
// The marks are read first without a write lock, so that a read-only store
// still opens; a store that needs its schema is made under BEGIN IMMEDIATE
// and looked at again, as another process may be making it at the same time.
// *older is set (and kOk returned) for a store of an earlier layout, which
// migrateStore must convert before it is used.
int checkSchema(sqlite3 *db, const std::string &path, std::string *detail, bool *older) {
    int app = 0, version = 0, tables = 0;
    int rc = readMarks(db, &app, &version, &tables);
    if (rc == SQLITE_OK && app == 0 && tables == 0) {
        rc = run(db, statementText(kBegin));
        if (rc == SQLITE_OK) rc = readMarks(db, &app, &version, &tables);
        if (rc == SQLITE_OK && app == 0 && tables == 0) {
            rc = run(db, kSchema);
            if (rc == SQLITE_OK) rc = run(db, kSeedQueueIds);
            if (rc == SQLITE_OK) app = kApplicationId, version = kSchemaVersion;
        }
        if (rc == SQLITE_OK) rc = run(db, statementText(kCommit));
        if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) run(db, statementText(kRollback));
    }
    if (rc != SQLITE_OK) return openFailure(db, rc, path, detail);
    if (app != kApplicationId) {
        *detail = "the file is an SQLite database but not a queue store";
        return kStoreOpen;
    }
    if (version > kSchemaVersion) {
        *detail = "the store was made by a newer engine (schema " + std::to_string(version) + ")";
        return kStoreOpen;
    }
    *older = version < kSchemaVersion;
    return kOk;
}

// Switching a new file to WAL needs a moment alone with it, and SQLite
// answers busy at once instead of using the busy timeout, so two processes
// opening a fresh store together must wait for each other here.
int switchToWal(sqlite3 *db) {
    int native = SQLITE_BUSY;
    for (int waitedMillis = 0; waitedMillis < kBusyTimeoutMillis; waitedMillis += 2) {
        native = run(db, kJournalWal);
        if ((native & 0xff) != SQLITE_BUSY && (native & 0xff) != SQLITE_LOCKED) break;
        timespec pause = {0, 2 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // A read-only file that is already in WAL mode still serves readers.
    return (native & 0xff) == SQLITE_READONLY ? SQLITE_OK : native;
}

// A connection to a WAL file keeps the shared lock of its first read for as
// long as it is open, and the switch to WAL (a commit in the old journal
// mode) let go of every lock. Taken again here, before the caller has the
// file: else a queue file just made, or one whose last queue was just
// deleted, could be removed by another process (reclaim.cpp) between this
// open and the caller's first transaction, which would then fail. A file
// removed before this read fails it (vfs.cpp, storeLock), and the caller
// opens the name again.
int holdSharedLock(sqlite3 *db) {
    int app = 0, version = 0, tables = 0;
    return readMarks(db, &app, &version, &tables);
}

// path as an SQLite URI that opens it immutable: no locks, no -shm file.
std::string immutableUri(const std::string &path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(c >> 4) & 0xf];
            uri += kHex[c & 0xf];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

// A connection to the store at path (for reading only when readOnly, and
// as immutable when immutable), its marks checked and made when the file is
// empty, in WAL mode; null with *rc and *detail on a failure. *older tells
// that the store has an earlier layout (migrateStore).
sqlite3 *openConnection(const std::string &path, bool readOnly, bool immutable, int *rc,
                        std::string *detail, bool *older) {
    sqlite3 *db = nullptr;
    int native = sqlite3_open_v2(immutable ? immutableUri(path).c_str() : path.c_str(), &db,
                                 (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                                     SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                                     SQLITE_OPEN_NOFOLLOW,
                                 storeVfs());
    if (native != SQLITE_OK) {
        *rc = openFailure(db, native, path, detail);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_handler(db, waitForLock, nullptr);
    // The marks come first: another program's database must be refused
    // before the switch to WAL changes its file for good.
    *rc = checkSchema(db, path, detail, older);
    if (*rc == kOk) {
        native = switchToWal(db);
        if (native == SQLITE_OK) native = run(db, kSynchronousNormal);
        if (native == SQLITE_OK) native = run(db, kJournalSizeLimit);
        if (native == SQLITE_OK) native = holdSharedLock(db);
        if (native != SQLITE_OK) *rc = openFailure(db, native, path, detail);
    }
    if (*rc != kOk) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The conversion writes every entry again, into a new table of the file,
// through the log, which holds all of it until the commit and is then
// copied into the file: at least twice the entries' bytes, and several
// times that where an entry fills most of a page. One that cannot have the
// least is not begun; one that runs out of room all the same is rolled
// back whole, and its log goes as its connection closes. Either way the
// file is left as the earlier engine made it, and the message says so,
// without the usual advice of a full store: nothing can be received from a
// store that has not been converted.
bool roomToConvert(sqlite3 *db, const std::string &path, std::string *detail) {
    int64_t freeBytes = 0, fileBytes = 0, freePages = 0, pageBytes = 0;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, statementText(kFileSpace), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        freePages = sqlite3_column_int64(s, 1);
        pageBytes = sqlite3_column_int64(s, 2);
    }
    sqlite3_finalize(s);
    if (!storeDiskSpace(path, &freeBytes, &fileBytes)) return true;   // cannot tell: let it try
    const int64_t least = 2 * std::max<int64_t>(fileBytes - freePages * pageBytes, 0) + kConversionSpareBytes;
    if (freeBytes >= least) return true;
    *detail = noRoomToConvert("at least " + mebibytes(least) + " free on its disk, which has " + mebibytes(freeBytes));
    return false;
}

std::string mebibytes(int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

std::string noRoomToConvert(const std::string &need) {
    return "the store has an older layout, and converting it needs " + need + "; the store was left unchanged" +
           kOwnAction + "free space on the store's disk and call again; until then the earlier engine still "
           "opens the store as it was";
}

// One transaction from the layout of version to this one, step by step.
int convert(sqlite3 *db, int version) {
    int native = run(db, statementText(kBegin));
    if (native == SQLITE_OK && version == 1) native = run(db, kMigrate1To2);
    if (native == SQLITE_OK && version <= 2) native = run(db, kMigrate2To3);
    if (native == SQLITE_OK && version <= 3) native = run(db, kMigrate3To4);
    if (native == SQLITE_OK) native = run(db, statementText(kCommit));
    if (native != SQLITE_OK && !sqlite3_get_autocommit(db)) run(db, statementText(kRollback));
    return native;
}

// Converts a store of an earlier layout to this one. The conversion must be
// alone with the file: every connection that has a WAL store open keeps a
// shared lock on it for as long as it is open (an older engine's too), and
// a connection in exclusive locking mode takes the exclusive lock on its
// first read, which it gets only when no other connection holds the file.
// So no process that still uses the old layout is there to write into the
// converted store, and once the version is raised an older engine refuses
// to open it. Processes that want to convert at once keep each other out:
// each lets go and tries again after a pause of its own length, for
// kMigrationWaitMillis; then kStoreBusy.
int migrateStore(const std::string &path, std::string *detail) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMigrationWaitMillis);
    for (;;) {
        sqlite3 *db = nullptr;
        int native = sqlite3_open_v2(path.c_str(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                                         SQLITE_OPEN_NOFOLLOW,
                                     storeVfs());
        int app = 0, version = 0, tables = 0;
        if (native == SQLITE_OK) native = run(db, kLockExclusive);
        if (native == SQLITE_OK) native = readMarks(db, &app, &version, &tables);
        if (native == SQLITE_OK && version < kSchemaVersion) {
            // Only the first layout's conversion writes every entry again.
            if (version == 1 && !roomToConvert(db, path, detail)) {
                sqlite3_close(db);
                return kStoreFull;
            }
            native = convert(db, version);
        }
        if ((native & 0xff) == SQLITE_FULL) {
            sqlite3_close(db);   // and with it the log of what was rolled back
            int64_t freeBytes = 0, fileBytes = 0;
            storeDiskSpace(path, &freeBytes, &fileBytes);
            *detail = noRoomToConvert("more room than the " + mebibytes(freeBytes) + " free on its disk");
            return kStoreFull;
        }
        if ((native & 0xff) != SQLITE_BUSY) {
            int rc = native == SQLITE_OK ? static_cast<int>(kOk) : openFailure(db, native, path, detail);
            sqlite3_close(db);
            return rc;
        }
        sqlite3_close(db);
        if (std::chrono::steady_clock::now() >= deadline) {
            *detail = "the store has an older layout, and converting it needs it alone, "
                      "but another process still has it open";
            return kStoreBusy;
        }
        timespec pause = {0, (1 + getpid() % 7) * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Once per process, before SQLite's first use: no count of the memory
// SQLite holds. The engine never asks for it, and keeping it takes a
// process-wide mutex on every allocation, which the caller and the
// checkpoint thread then fought over (1.7 futex calls a send, 1.5 to 2 us).
// Where the program has used SQLite before, the setting is refused and
// everything works as it did.
void configureSqlite() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}

}  // namespace

std::unique_ptr<StoreFile> openStoreFile(const std::string &named, std::string *resolved, int *rc,
                                         std::string *detail) {
    *rc = prepareStoreFile(named, resolved, detail);
    return *rc == kOk ? openMadeStoreFile(*resolved, rc, detail) : nullptr;
}

std::unique_ptr<StoreFile> openMadeStoreFile(const std::string &path, int *rc, std::string *detail) {
    configureSqlite();
    std::string readOnlyWhy;
    const bool readOnly = storeIsReadOnly(path, &readOnlyWhy);
    struct stat shm;
    const bool immutable = readOnly && lstat((path + "-shm").c_str(), &shm) != 0 &&
                           !storeDirectoryIsWritable(path);
    bool older = false;
    sqlite3 *db = openConnection(path, readOnly, immutable, rc, detail, &older);
    if (db && older) {
        // This connection's own shared lock would keep the conversion out.
        sqlite3_close(db);
        if (readOnly) {
            *detail = "the store has an older layout, and converting it needs write access: " +
                      readOnlyWhy;
            *rc = kReadOnly;
            return nullptr;
        }
        *rc = migrateStore(path, detail);
        db = *rc == kOk ? openConnection(path, readOnly, immutable, rc, detail, &older) : nullptr;
    }
    if (!db) return nullptr;
    auto store = std::make_unique<StoreFile>(db, path, readOnlyWhy);
    *rc = store->prepare(detail);
    if (*rc != kOk) return nullptr;
    return store;
}

}  // namespace sqlite
}  // namespace dq
