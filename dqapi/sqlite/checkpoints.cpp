// Checkpoints of a store file. The log (-wal) grows by a page a commit
// until a checkpoint has copied all of it back into the store (and synced
// both files); the next writer then starts it over, and SQLite makes that writer sync the
// new log's header (kept: it guards the log against a power cut), the one
// sync a commit without the disk makes on the caller's thread. SQLite would
// checkpoint on the committing caller's path, with two fsyncs, every
// thousand pages; here the connection's commit hook asks a thread of this
// process (background_work.h) for a checkpoint once the log holds
// kCheckpointPages pages, and again for every kAskAgainPages more, and the
// caller goes on. Every process using the store does the same. The thread
// keeps a connection of its own to the file (CheckpointLink). Its
// checkpoints are passive: they wait for nobody, and two at once cost
// nothing. But while writers keep committing a passive checkpoint never
// gets all of the log (each commit during its fsyncs adds a page it has not
// copied), so the log could only grow; once it holds kFullCheckpointPages
// and a passive round has left at most kLastPagesAtMost behind, the thread
// syncs the store file, then its checkpoint takes the write lock for those
// last pages and their syncs, which lets the log start over. A log that
// still reaches kLogLimitPages (16 MiB: the thread could not start, is
// stuck, or the writers dirty new pages faster than the disk takes them) is
// checkpointed by the committing caller itself, so the log stays bounded
// whatever happens to the threads; the thread then starts no round, and a
// long log is synced before each of its passive rounds, as a round holds
// the checkpoint lock, which keeps the caller's checkpoint out, for as long
// as its own sync of the log takes. Where room is short (below
// kCloseWatchBytes, room.cpp) the thread keeps out of the way of the
// callers' own checkpoints, and a caller checkpoints at tightLogPages (as
// SQLite would, at most, and sooner as the room shrinks, so that the logs
// of all the store's files together keep to a share of it): a log that
// grew to its limit there would take the room the store still has.
// kJournalSizeLimit (statements.def) cuts a log that grew past the usual
// (behind a reader that stayed) back when it starts over.
// Whoever checkpoints, the log never starts over while a checkpoint of it
// runs (vfs.cpp says why: SQLite before 3.51.3 could undo commits).
//
// The figures behind the page counts are in bench/RESULTS.md ("Checkpoints").
// To change when checkpoints run, change afterCommit, which decides for the
// caller, and round, which decides for the thread; keep the callers'
// checkpoint at kLogLimitPages, which bounds the log whatever the thread does.
#include "sqlite/checkpoints.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "sqlite/native.h"
#include "sqlite/queries.h"
#include "sqlite/store_file.h"
#include "sqlite/vfs.h"

namespace dq {
namespace sqlite {
namespace {

// The log's thresholds below, in pages, divided by DQAPI_TEST_CHECKPOINT_DIVISOR
// when that is set: a setting for tests only, so that a run of seconds sees
// checkpoints and log restarts hundreds of times.
int logPagesScaled(int pages) {
    static const int by = [] {
        const char *divisor = std::getenv("DQAPI_TEST_CHECKPOINT_DIVISOR");
        return divisor ? std::atoi(divisor) : 1;
    }();
    return by > 1 ? std::max(pages / by, 1) : pages;
}
// Every 256 pages, the header syncs of a log starting over made most of a
// wake-up's 99th percentile; at 1024, 8 pairs moved 0.7 times the entries.
const int kCheckpointPages = logPagesScaled(512);
const int kAskAgainPages = logPagesScaled(256);
// The log of a busy queue file stays near 4 MiB on disk.
const int kFullCheckpointPages = logPagesScaled(1024);
const int kLastPagesAtMost = logPagesScaled(64);
const int kLogLimitPages = logPagesScaled(4096);

// A background checkpoint's wait: about 16 ms in all.
int waitBriefly(void *, int attempts) {
    if (attempts >= 8) return 0;
    timespec pause = {0, (200L << (attempts < 4 ? attempts : 4)) * 1000L};
    nanosleep(&pause, nullptr);
    return 1;
}

}  // namespace

bool CheckpointLink::open() {
    if (db_) return true;
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                                 SQLITE_OPEN_NOFOLLOW, storeVfs()) != SQLITE_OK ||
        run(db_, kReadMarks) != SQLITE_OK) {
        close();
        return false;
    }
    return true;
}

void CheckpointLink::close(bool keepLog) {
    if (db_ && keepLog) keepLogOnClose(db_);
    sqlite3_close(db_);
    db_ = nullptr;
}

// Syncs the connection's own handle of the store file
// (SQLITE_FCNTL_FILE_POINTER) or of its log (SQLITE_FCNTL_JOURNAL_POINTER):
// a descriptor of the engine's own would drop the process's locks on the
// file when it is closed.
void CheckpointLink::sync(int whichFile) {
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db_, "main", whichFile, &file) == SQLITE_OK && file && file->pMethods)
        file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// On the background thread: passive rounds while each leaves less behind
// (the pages committed during the round before, and its syncs), then, when
// the log has grown long without starting over, a full checkpoint of the
// last few.
void CheckpointLink::round() {
    const auto pastLimit = [&] { return *logPages_ >= kLogLimitPages; };
    if (*tight_ || pastLimit() || !open()) return;
    // Each round's checkpoint holds the checkpoint lock, which keeps every
    // other checkpoint out (a caller's past kLogLimitPages too), while it
    // syncs the log's new pages: a log that had grown long held it for
    // seconds on a busy disk while the log grew on. So a long log is synced
    // first, off every lock, and the checkpoint's own sync finds little.
    // (Synced before every round, 8 pairs on separate queues moved half the
    // entries: twice the thread's syncs.)
    int logPages = 0, copied = 0, behind = INT_MAX;
    for (;;) {
        if (*logPages_ >= kFullCheckpointPages) sync(SQLITE_FCNTL_JOURNAL_POINTER);
        if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied) !=
                SQLITE_OK ||
            logPages - copied <= kLastPagesAtMost || logPages - copied >= behind || pastLimit())
            break;
        behind = logPages - copied;
    }
    // The writers wait for the full one, so it only ever copies and syncs a
    // few pages: with many pages behind (writers that touch a new page each
    // commit, faster than the disk takes them) the log grows on, and the
    // syncs of the rounds above never hold anyone up. A passive round that
    // stops short of the log's end leaves the pages it copied unsynced, and
    // the full one's sync of the store would take them all (tens of ms with
    // random keys, which every writer waited for): they are synced first.
    if (!*tight_ && !pastLimit() && logPages >= kFullCheckpointPages && copied < logPages &&
        logPages - copied <= kLastPagesAtMost) {
        sync(SQLITE_FCNTL_FILE_POINTER);
        sqlite3_busy_handler(db_, waitBriefly, nullptr);
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
        sqlite3_busy_handler(db_, nullptr, nullptr);
    }
}

// The connection's commit hook, with the pages now in the log. The commit
// has left the write lock: its release is counted first, so that writers
// waiting for the lock (notify.cpp) never wait for a checkpoint here too.
int StoreFile::afterCommit(void *store, sqlite3 *db, const char *, int logPages) {
    auto *self = static_cast<StoreFile *>(store);
    if (!self->lockWait_.released) {
        self->notify_->afterWrite(self->lockWait_.file);
        self->lockWait_.released = true;
    }
    *self->tight_ = self->spaceLeft_ < kCloseWatchBytes;
    if (*self->tight_) {
        // As SQLite would, on the caller's path: the log must not take the
        // room the store still has.
        if (logPages >= self->tightLogPages())
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    *self->logPages_ = logPages;
    if (logPages < kCheckpointPages) return SQLITE_OK;
    if (logPages < kLogLimitPages) {
        // Once for every kAskAgainPages more (or when the log started over):
        // asked on every commit, the thread synced both files again and
        // again for a few pages each.
        if (logPages >= self->askedAt_ && logPages < self->askedAt_ + kAskAgainPages) return SQLITE_OK;
        if (self->checkpoints_->request()) {
            self->askedAt_ = logPages;
            return SQLITE_OK;
        }
    }
    // Not waiting for anyone: a reader that stays would hold up every commit.
    sqlite3_busy_handler(db, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    sqlite3_busy_handler(db, waitForTurn, &self->lockWait_);
    return SQLITE_OK;
}

}  // namespace sqlite
}  // namespace dq
