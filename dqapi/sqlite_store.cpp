// The embedded backend's store files: each an SQLite file in WAL mode,
// shared by every process of its system (sqlite_system.cpp puts a system's
// queues in several); waiting uses the system's notification file
// (notify.cpp). The only file of the engine that sees sqlite3.h; the SQL it
// runs is in sqlite_statements.def.
//
// Each process keeps one connection per store file with its statements
// prepared once. Writers serialise on SQLite's write lock. A take looks
// first in a read transaction, which no writer holds up: finding nothing,
// it never asks for the lock (takeLooking); finding an entry, it deletes it
// there when nobody wrote since the look, or else takes it in BEGIN
// IMMEDIATE, so that its select and delete see no other writer in between.
// Either way each entry goes to exactly one taker. A lock held by another
// process is waited for in turns (notify.cpp, writers' turns). The caller
// serialises the calls on one store (no two threads at once), so the
// connection runs without SQLite's own mutex.
//
// Entries live in one table clustered by take order (queue, key, arrival),
// so that a send or a take changes one page of one b-tree, and a commit
// writes that page to the log (the layout before kept a rowid table and two
// indexes: two pages a commit).
//
// Checkpoints: the log (-wal) grows by a page a commit until a checkpoint
// has copied all of it back into the store (and synced both files); the
// next writer then starts it over, and SQLite makes that writer sync the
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
// kCloseWatchBytes, see below) the thread keeps out of the way of the
// callers' own checkpoints, and a caller checkpoints at kTightLogPages, as
// SQLite would: a log that grew to its limit there would take the room the
// store still has.
//
// What decided the figures (bench/pairs and bench/depth, store files on
// ext4 on a virtual disk shared with other busy programs, where one fsync
// took 0.3 to 60 ms):
// - Starting the log over every 256 pages put a header sync on about one
//   entry in 130 of a producer and consumer pair, and on that disk those
//   syncs were most of the wake-up's 99th percentile (8 pairs on separate
//   queues: p99 5.5 to 6.1 times the median). Every 512 pages: 2.7 to 4.1.
//   A longer log costs the other way: at 1024 pages (and the full
//   checkpoint at 2048) 8 pairs moved only 0.7 times the entries, most
//   likely in SQLite's look-ups of a page in the log's index, whose hash
//   chain is as long as that page's copies in the log, and a short queue
//   rewrites the same page or two with every commit. The full checkpoint stays at 1024 pages, so the log
//   of a busy queue file stays near 4 MiB on disk.
// - A connection opened for each round (as before) cost the thread a read
//   of the schema and the VFS's locks, and made SQLite sync the queue
//   files' directory on its first sync of the log; asked on every commit
//   past the threshold, the thread ran round after round, each syncing both
//   files for a few pages (one round per 6 commits with random keys). Both
//   loaded the disk that the callers' header syncs wait for.
// - A passive round that stops short of the log's end does not sync the
//   store file, so the full checkpoint's sync took every page those rounds
//   copied (with random keys, tens of ms every writer waited for); synced
//   first, off the lock, it takes only the pages the full one copies.
// - With random keys in a deep queue every commit dirties another page of
//   the store, and on that disk the thread cannot write them back as fast
//   as one caller dirties them: the log then reaches kLogLimitPages and the
//   caller pays the copy. That, and the header syncs, are what a keyed
//   receive at 10^6 entries costs above one at 10^3 (1.6 to 2.2 times here,
//   where tmpfs gave 1.27).
// - A thread starved of time on a busy machine (8 copies of the test of a
//   writer that never pauses at once) held the checkpoint lock through a
//   sync of thousands of log pages, the caller's checkpoints past the
//   limit all failed, and the log grew to 40 to 120 MiB; with the log
//   synced first it stayed bounded in 15 runs of 16. Syncing the log
//   before every round instead cost 8 separate pairs half their entries.
// - kJournalSizeLimit cuts a log that grew past the usual (behind a reader
//   that stayed) back when it starts over.
//
// A full disk. A store that filled its disk must still let its consumers
// drain it, and every change, a take included, writes to the WAL first. So
// the room a store has left is measured (the file system's free bytes, plus
// the store's free pages, less what the WAL will still add to the main
// file when it is checkpointed), and a send or create is refused with
// kStoreFull while that is below kReserveBytes: the reserve is for takes,
// clears and deletes. Below kLowSpaceBytes the store works tight: each
// commit is followed by a checkpoint, so the WAL starts over in the space
// it already holds instead of growing. One transaction over a whole queue
// writes as much WAL as the queue fills, so when the room left is tight or
// less than the store, a clear or a delete removes the entries in steps of
// kStepEntries, one transaction and a checkpoint each (one that fails
// midway leaves the entries it did not reach). Room
// is measured at most every kMeasureMillis while there is plenty, and on
// every call below kCloseWatchBytes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "background_work.h"
#include "errors.h"
#include "notify.h"
#include "rules.h"
#include "sqlite_file.h"
#include "sqlite_queries.h"
#include "sqlite_store.h"
#include "sqlite_vfs.h"
#include "store.h"

namespace dq {
namespace {

using namespace sqlite;

constexpr int kBusyTimeoutMillis = 15000;
constexpr int64_t kPollMillisWithoutNotify = 50;
// No sleep on the notification file lasts longer, so a waiter whose wake-up
// went astray (notify.cpp) looks again after this at the latest.
constexpr int64_t kLongestSleepMillis = 1000;
constexpr int kCheckpointPages = 512;
constexpr int kAskAgainPages = 256;
constexpr int kFullCheckpointPages = 1024;
constexpr int kLastPagesAtMost = 64;
constexpr int kLogLimitPages = 4096;
// Where room is short, the caller's own checkpoints start here, as SQLite's would.
constexpr int kTightLogPages = 1024;
// Converting a store waits this long for the other processes to let it go.
constexpr int kMigrationWaitMillis = 3000;
// A take commits about 16 KiB of WAL (4 pages with a 1 KiB entry); the
// reserve holds 16 of them even when the WAL cannot start over.
constexpr int64_t kReserveBytes = 256 * 1024;
constexpr int64_t kLowSpaceBytes = 1024 * 1024;
constexpr int64_t kMeasureMillis = 50;
// Below this, room is measured on every call: other processes' writes are
// seen only by measuring, and several producers together write a few MiB in
// kMeasureMillis.
constexpr int64_t kCloseWatchBytes = 64 * 1024 * 1024;
constexpr int kStepEntries = 64;
// What one commit is taken to add to the WAL until room is measured again:
// each rewrites the pages it touched, about 4 for a send or a take.
constexpr int64_t kPagesPerCommit = 4;
constexpr int64_t kUnmeasured = INT64_MAX;
// Not an engine code: a take that looked must wait for its turn at the lock.
constexpr int kLockNeeded = -1;

int codeFor(int sqliteCode);
int run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
int waitForLock(void *, int attempts);
int waitBriefly(void *, int attempts);

// Whether this thread's last awaitChange was handed a wake-up it has not
// yet used or passed on; one thread waits on one store at a time.
thread_local bool tHandedWake = false;

// The busy handler's state for one connection: whose turn slot, the release
// stamp read before the write began, and when its waiting began.
struct LockWait {
    NotifyFile *notify = nullptr;
    uint32_t file = 0;
    uint32_t stamp = 0;
    bool released = false;          // the commit has counted its release
    std::chrono::steady_clock::time_point since;
};

// Waits for the write lock in turns (notify.cpp); without the notification
// file, in the blind steps of waitForLock.
int waitForTurn(void *context, int attempts) {
    LockWait *wait = static_cast<LockWait *>(context);
    if (!wait->notify) return waitForLock(nullptr, attempts);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) wait->since = now;
    if (now - wait->since >= std::chrono::milliseconds(kBusyTimeoutMillis)) return 0;
    wait->notify->awaitTurn(wait->file, attempts, &wait->stamp);
    return 1;
}

// A cached statement in use: bound on the way in, reset on the way out.
class Use {
public:
    explicit Use(sqlite3_stmt *s) : s_(s) {}
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    ~Use() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }
    Use &text(int i, const std::string &v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); return *this; }
    Use &blob(int i, ByteView v) { sqlite3_bind_blob(s_, i, v.data ? v.data : "", static_cast<int>(v.size), SQLITE_STATIC); return *this; }
    Use &integer(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
    int step() { return sqlite3_step(s_); }
    int64_t integerAt(int c) const { return sqlite3_column_int64(s_, c); }
    std::string textAt(int c) const {
        const void *p = sqlite3_column_blob(s_, c);
        return p ? std::string(static_cast<const char *>(p), sqlite3_column_bytes(s_, c)) : std::string();
    }
    ByteView blobAt(int c) const {
        const void *p = sqlite3_column_blob(s_, c);
        return {static_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c))};
    }
    bool isNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

private:
    sqlite3_stmt *s_;
};

void readQueue(const Use &row, Queue *q) {
    q->id = row.integerAt(0);
    q->name = row.textAt(1);
    q->attributes.maxEntryLength = static_cast<int32_t>(row.integerAt(2));
    q->attributes.order = static_cast<Order>(row.integerAt(3));
    q->attributes.force = row.integerAt(4) != 0;
    q->attributes.sender = row.integerAt(5) != 0;
    q->attributes.shared = row.integerAt(6) != 0;
    q->attributes.keyLength = static_cast<int16_t>(row.integerAt(7));
    q->attributes.text = row.textAt(8);
    q->owner = row.textAt(9);
    q->created = row.integerAt(10);
}

// An entry row (sqlite_statements.def) into *e; the data is left to the
// caller: blobAt(kEntryData).
constexpr int kEntryData = 2;
void readEntry(const Use &row, Entry *e) {
    e->key = row.textAt(0);
    e->dataLength = row.blobAt(kEntryData).size;
    e->sender.recorded = !row.isNull(3);
    e->sender.user = row.textAt(3);
    e->sender.pid = row.integerAt(4);
    e->sender.host = row.textAt(5);
    e->sentAt = row.integerAt(6);
}

// The checkpoint thread's connection to one store file, opened on its first
// round and kept: a connection opened for each round paid a read of the
// schema, SQLite's sync of the log's directory (made on a connection's
// first sync of its log) and the VFS's locks every time. Only the thread
// uses it, and never while the process forks (background_work.cpp); the
// store closes it once the thread is gone, in a forked child too, where it
// is closed unused like the store's own connection (session.cpp).
class CheckpointLink {
public:
    // tight and logPages: set by the store's commits (afterCommit); while
    // room is tight or the log is past kLogLimitPages the thread leaves the
    // checkpoints to the callers.
    CheckpointLink(std::string path, std::shared_ptr<std::atomic<bool>> tight,
                   std::shared_ptr<std::atomic<int>> logPages)
        : path_(std::move(path)), tight_(std::move(tight)), logPages_(std::move(logPages)) {}
    ~CheckpointLink() { close(); }
    CheckpointLink(const CheckpointLink &) = delete;
    CheckpointLink &operator=(const CheckpointLink &) = delete;

    void round();
    void close();

private:
    bool open();
    void sync(int whichFile);

    std::string path_;
    std::shared_ptr<std::atomic<bool>> tight_;
    std::shared_ptr<std::atomic<int>> logPages_;
    sqlite3 *db_ = nullptr;
};

class SqliteStore final : public Store {
public:
    // readOnlyWhy: why the store was opened for reading only (empty when it
    // was opened for writing); the detail of every change it refuses.
    SqliteStore(sqlite3 *db, std::string path, std::shared_ptr<NotifyFile> notify, uint32_t file,
                std::string readOnlyWhy)
        : db_(db), path_(std::move(path)), notify_(std::move(notify)), user_(processUser()),
          readOnlyWhy_(std::move(readOnlyWhy)),
          link_(std::make_shared<CheckpointLink>(path_, tight_, logPages_)),
          checkpoints_(std::make_unique<BackgroundWork>([link = link_] { link->round(); })) {
        lockWait_.notify = notify_.get();
        lockWait_.file = file;
        sqlite3_busy_handler(db_, waitForTurn, &lockWait_);
        sqlite3_wal_hook(db_, afterCommit, this);
    }
    ~SqliteStore() override {
        checkpoints_.reset();
        link_->close();
        for (sqlite3_stmt *s : statements_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    int prepare();
    const std::string &user() const override { return user_; }
    const std::string &detail() const override { return detail_; }
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d) override;
    int find(const std::string &name, Queue *out) override;
    int list(std::vector<Queue> *out) override;
    int count(const Queue &q, int64_t *entries) override;
    int measure(const Queue &q, QueueMeasure *out) override;
    int drop(const Queue &q, Durability d) override;
    int clear(const Queue &q, Durability d) override;
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
               Durability d) override;
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability, Entry *out) override;
    int peek(const Queue &q, int32_t limit,
             const std::function<bool(const Entry &, ByteView)> &visit) override;
    uint32_t changeStamp(const Queue &q) override { return notify_ ? notify_->stamp(q.name) : 0; }
    void awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) override;
    void passOnChange(const Queue &q, bool entriesMayRemain) override;

private:
    Use use(Statement s) { return Use(statements_[s]); }
    int fail(int sqliteCode);
    int setDurability(Durability d);
    int exec(Statement s);
    int inTransaction(Durability d, const std::function<int()> &work);
    int inTurn(const std::function<int()> &work);
    int alive(const Queue &q);
    int takeMatch(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out);
    int takeLooking(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out);
    int takeFirst(const Queue &q, Statement s, ByteView key, DataBuffer buffer, Entry *out);
    void post(const Queue &q) { if (notify_) notify_->post(q.name); }
    void postAll(const Queue &q) { if (notify_) notify_->postAll(q.name); }
    void measureSpace();
    bool lowOnSpace() const { return spaceLeft_ < kLowSpaceBytes; }
    bool removeInStepsNow();
    int roomFor(size_t bytes);
    void relieve(bool always = false);
    int removeInSteps(const Queue &q, Durability d);
    static int afterCommit(void *store, sqlite3 *, const char *, int logPages);

    sqlite3 *db_;
    std::string path_;
    std::shared_ptr<NotifyFile> notify_;
    LockWait lockWait_;
    std::string user_;
    std::string detail_;
    std::string readOnlyWhy_;
    // Room is short (below kCloseWatchBytes): the thread keeps out of the
    // way of the callers' own checkpoints after each commit once it is
    // tight (relieve), which must each find the log free to start over, and
    // past kLogLimitPages.
    std::shared_ptr<std::atomic<bool>> tight_ = std::make_shared<std::atomic<bool>>(false);
    // The log's pages after this connection's last commit.
    std::shared_ptr<std::atomic<int>> logPages_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<CheckpointLink> link_;
    std::unique_ptr<BackgroundWork> checkpoints_;
    int askedAt_ = 0;       // the log's pages when the thread was last asked
    sqlite3_stmt *statements_[kStatementCount] = {};
    Durability durability_ = Durability::Relaxed;
    int64_t spaceLeft_ = kUnmeasured;   // as measured, less what this connection wrote since
    int64_t measuredAt_ = -1;           // monotonic milliseconds; -1 never
    int64_t pageBytes_ = 4096;
    int64_t storeBytes_ = 0;            // the store's pages, as last measured
    int native_ = SQLITE_OK;            // the native code of the last failure (fail)
};

int64_t monotonicMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void SqliteStore::measureSpace() {
    const int64_t now = monotonicMillis();
    if (spaceLeft_ >= kCloseWatchBytes && measuredAt_ >= 0 && now - measuredAt_ < kMeasureMillis) return;
    measuredAt_ = now;
    int64_t freeBytes = 0, fileBytes = 0;
    Use u = use(kFileSpace);
    if (!storeDiskSpace(path_, &freeBytes, &fileBytes) || u.step() != SQLITE_ROW) {
        spaceLeft_ = kUnmeasured;   // cannot tell: SQLite's own kStoreFull stays
        return;
    }
    pageBytes_ = u.integerAt(2);
    storeBytes_ = u.integerAt(0) * pageBytes_;
    const int64_t growth = storeBytes_ - fileBytes;
    spaceLeft_ = freeBytes + u.integerAt(1) * pageBytes_ - std::max<int64_t>(growth, 0);
}

int SqliteStore::roomFor(size_t bytes) {
    measureSpace();
    const int64_t left = spaceLeft_ - static_cast<int64_t>(bytes);
    if (spaceLeft_ == kUnmeasured || left - kPagesPerCommit * pageBytes_ >= kReserveBytes) {
        if (spaceLeft_ != kUnmeasured) spaceLeft_ = left;
        return kOk;
    }
    detail_ = std::to_string(std::max<int64_t>(left - kPagesPerCommit * pageBytes_, 0) / 1024) +
              " KiB left for the store, " +
              "below the " + std::to_string(kReserveBytes / 1024) +
              " KiB kept so that receives, clears and deletes still work";
    return kStoreFull;
}

// After a commit: while room is tight, move the WAL into the main file so
// that the next transaction writes the WAL from its start again. A
// checkpoint that cannot finish (a reader holds the WAL) is tried again
// after the next commit.
void SqliteStore::relieve(bool always) {
    if (spaceLeft_ != kUnmeasured) spaceLeft_ -= kPagesPerCommit * pageBytes_;
    measureSpace();
    if (always || lowOnSpace())
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// One transaction over a queue may write to the WAL as much as the queue
// holds, at most the whole store: go in steps when the room left is less.
bool SqliteStore::removeInStepsNow() {
    measureSpace();
    return lowOnSpace() || spaceLeft_ < storeBytes_;
}

// As many entries as the queue has now, oldest first, kStepEntries per
// transaction; what others send meanwhile stays.
int SqliteStore::removeInSteps(const Queue &q, Durability d) {
    int64_t left = 0;
    int rc = count(q, &left);
    while (rc == kOk && left > 0) {
        int64_t removed = 0;
        rc = inTransaction(d, [&] {
            for (; removed < kStepEntries && removed < left; ++removed) {
                std::string key;
                int64_t seq;
                {
                    Use u = use(kFirstFifo);
                    int step = u.integer(1, q.id).step();
                    if (step == SQLITE_DONE) break;
                    if (step != SQLITE_ROW) return fail(step);
                    key = u.textAt(0);
                    seq = u.integerAt(1);
                }
                int step = use(kDeleteEntry).integer(1, q.id).blob(2, {key.data(), key.size()})
                               .integer(3, seq).step();
                if (step != SQLITE_DONE) return fail(step);
            }
            return static_cast<int>(kOk);
        });
        relieve(true);
        if (removed == 0) break;
        left -= removed;
    }
    return rc;
}

int SqliteStore::fail(int sqliteCode) {
    native_ = sqliteCode;
    int rc = codeFor(sqliteCode);
    detail_ = rc == kReadOnly && !readOnlyWhy_.empty() ? readOnlyWhy_ : sqlite3_errmsg(db_);
    return rc;
}

int SqliteStore::prepare() {
    for (int i = 0; i < kStatementCount; ++i) {
        int rc = sqlite3_prepare_v3(db_, statementText(Statement(i)), -1, SQLITE_PREPARE_PERSISTENT,
                                    &statements_[i], nullptr);
        if (rc != SQLITE_OK) return fail(rc);
    }
    return kOk;
}

int SqliteStore::setDurability(Durability d) {
    if (d == durability_) return kOk;
    int native = sqlite3_exec(db_, d == Durability::Synced ? kSynchronousFull : kSynchronousNormal,
                              nullptr, nullptr, nullptr);
    if (native != SQLITE_OK) return fail(native);
    durability_ = d;
    return kOk;
}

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

void CheckpointLink::close() {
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
int SqliteStore::afterCommit(void *store, sqlite3 *db, const char *, int logPages) {
    auto *self = static_cast<SqliteStore *>(store);
    if (self->notify_ && !self->lockWait_.released) {
        self->notify_->afterWrite(self->lockWait_.file);
        self->lockWait_.released = true;
    }
    *self->tight_ = self->spaceLeft_ < kCloseWatchBytes;
    if (*self->tight_) {
        // As SQLite would, on the caller's path: the log must not take the
        // room the store still has.
        if (logPages >= kTightLogPages)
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

int SqliteStore::exec(Statement s) {
    int rc = use(s).step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? kOk : fail(rc);
}

// Every write takes its turn at the file's write lock (notify.cpp).
int SqliteStore::inTurn(const std::function<int()> &work) {
    if (notify_) lockWait_.stamp = notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    int rc = work();
    if (notify_ && !lockWait_.released) notify_->afterWrite(lockWait_.file);
    return rc;
}

int SqliteStore::inTransaction(Durability d, const std::function<int()> &work) {
    int rc = setDurability(d);
    if (rc != kOk) return rc;
    return inTurn([&] {
        int rc = exec(kBegin);
        if (rc != kOk) return rc;
        rc = work();
        if (rc == kOk) rc = exec(kCommit);
        if (rc != kOk && !sqlite3_get_autocommit(db_)) exec(kRollback);
        return rc;
    });
}

int SqliteStore::alive(const Queue &q) {
    Use u = use(kQueueAlive);
    int rc = u.integer(1, q.id).step();
    return rc == SQLITE_ROW ? kOk : rc == SQLITE_DONE ? kNoQueue : fail(rc);
}

int SqliteStore::create(const std::string &name, const QueueAttributes &a,
                        const std::string &owner, Durability d) {
    int rc = roomFor(name.size() + a.text.size() + owner.size());
    if (rc == kOk) rc = setDurability(d);
    if (rc != kOk) return rc;
    Use u = use(kCreateQueue);
    u.text(1, name).integer(2, a.maxEntryLength).integer(3, static_cast<int>(a.order))
        .integer(4, a.force).integer(5, a.sender).integer(6, a.shared)
        .integer(7, a.order == Order::Keyed ? a.keyLength : 0).text(8, a.text).text(9, owner)
        .integer(10, time(nullptr));
    rc = inTurn([&] { return u.step(); });
    if (rc != SQLITE_DONE) return fail(rc);
    if (sqlite3_changes(db_) == 0) return kQueueExists;
    relieve();
    return kOk;
}

int SqliteStore::find(const std::string &name, Queue *out) {
    Use u = use(kFindQueue);
    int rc = u.text(1, name).step();
    if (rc == SQLITE_DONE) return kNoQueue;
    if (rc != SQLITE_ROW) return fail(rc);
    readQueue(u, out);
    return kOk;
}

int SqliteStore::list(std::vector<Queue> *out) {
    Use u = use(kListQueues);
    int rc;
    while ((rc = u.step()) == SQLITE_ROW) {
        out->emplace_back();
        readQueue(u, &out->back());
    }
    return rc == SQLITE_DONE ? kOk : fail(rc);
}

int SqliteStore::count(const Queue &q, int64_t *entries) {
    int rc = alive(q);
    if (rc != kOk) return rc;
    Use u = use(kCountEntries);
    rc = u.integer(1, q.id).step();
    if (rc != SQLITE_ROW) return fail(rc);
    *entries = u.integerAt(0);
    return kOk;
}

int SqliteStore::measure(const Queue &q, QueueMeasure *out) {
    int rc = alive(q);
    if (rc != kOk) return rc;
    Use u = use(kMeasureEntries);
    rc = u.integer(1, q.id).step();
    if (rc != SQLITE_ROW) return fail(rc);
    out->entries = u.integerAt(0);
    out->bytes = u.integerAt(1);
    out->oldestSentAt = u.integerAt(2);
    out->counted = notify_ && notify_->counts(q.name, q.id, &out->sends, &out->receives);
    return kOk;
}

int SqliteStore::drop(const Queue &q, Durability d) {
    int rc = removeInStepsNow() ? removeInSteps(q, d) : kOk;
    if (rc != kOk) return rc;
    rc = inTransaction(d, [&] {
        int step = use(kDeleteQueue).integer(1, q.id).step();
        if (step != SQLITE_DONE) return fail(step);
        if (sqlite3_changes(db_) == 0) return static_cast<int>(kNoQueue);
        step = use(kDeleteEntries).integer(1, q.id).step();
        return step == SQLITE_DONE ? static_cast<int>(kOk) : fail(step);
    });
    if (rc == kOk) {
        postAll(q);
        if (notify_) notify_->forgetCounts(q.name, q.id);
    }
    relieve();
    return rc;
}

int SqliteStore::clear(const Queue &q, Durability d) {
    int rc = removeInStepsNow() ? removeInSteps(q, d) : kOk;
    if (rc != kOk) return rc;
    rc = inTransaction(d, [&] {
        int state = alive(q);
        if (state != kOk) return state;
        int step = use(kDeleteEntries).integer(1, q.id).step();
        return step == SQLITE_DONE ? static_cast<int>(kOk) : fail(step);
    });
    if (rc == kOk) postAll(q);
    relieve();
    return rc;
}

int SqliteStore::append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
                        Durability d) {
    int rc = roomFor(data.size + key.size);
    if (rc == kOk) rc = setDurability(d);
    if (rc != kOk) return rc;
    {
        Use u = use(kAppend);
        // A non-keyed entry has the empty key (the queue's kind decides).
        u.integer(1, q.id).blob(2, q.attributes.order == Order::Keyed ? key : ByteView{})
            .blob(3, data).integer(7, time(nullptr));
        if (s.recorded) u.text(4, s.user).integer(5, s.pid).text(6, s.host);
        rc = inTurn([&] { return u.step(); });
    }
    if (rc != SQLITE_DONE) return fail(rc);
    if (sqlite3_changes(db_) == 0) return kNoQueue;
    post(q);
    if (notify_) notify_->countSend(q.name, q.id);
    relieve();
    return kOk;
}

// Inside a take's transaction: copy the first row of statement s and delete it.
int SqliteStore::takeFirst(const Queue &q, Statement s, ByteView key, DataBuffer buffer,
                           Entry *out) {
    int64_t seq;
    {
        Use u = use(s);
        u.integer(1, q.id);
        if (key.data) u.blob(2, key);
        int rc = u.step();
        if (rc == SQLITE_DONE) return kNoEntry;
        if (rc != SQLITE_ROW) return fail(rc);
        readEntry(u, out);
        if (out->dataLength > buffer.capacity) return kBufferTooSmall;
        if (out->dataLength) std::memcpy(buffer.data, u.blobAt(kEntryData).data, out->dataLength);
        seq = u.integerAt(1);
    }
    int rc = use(kDeleteEntry).integer(1, q.id).blob(2, {out->key.data(), out->key.size()})
                 .integer(3, seq).step();
    return rc == SQLITE_DONE ? kOk : fail(rc);
}

int SqliteStore::takeMatch(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out) {
    int rc = kNoEntry;
    switch (m.op) {
    case Comparison::Any:
        rc = takeFirst(q, q.attributes.order == Order::Lifo ? kFirstLifo : kFirstFifo,
                       ByteView{}, buffer, out);
        break;
    case Comparison::Eq: rc = takeFirst(q, kFirstEq, m.key, buffer, out); break;
    case Comparison::Lt: rc = takeFirst(q, kFirstLt, m.key, buffer, out); break;
    case Comparison::Le: rc = takeFirst(q, kFirstLe, m.key, buffer, out); break;
    case Comparison::Gt: rc = takeFirst(q, kFirstGt, m.key, buffer, out); break;
    case Comparison::Ge: rc = takeFirst(q, kFirstGe, m.key, buffer, out); break;
    case Comparison::Ne:
        // In key order every smaller key comes before every larger one, so
        // two index lookups replace a scan past the equal keys.
        rc = takeFirst(q, kFirstLt, m.key, buffer, out);
        if (rc == kNoEntry) rc = takeFirst(q, kFirstGt, m.key, buffer, out);
        break;
    }
    if (rc == kNoEntry) {
        int state = alive(q);
        if (state != kOk) return state;
    }
    return rc;
}

// A take that looks first, in a read transaction, which waits for no
// writer: finding nothing, it ends without ever asking for the write lock.
// Finding an entry, its delete asks for the lock, which SQLite grants only
// to a transaction that reads the newest state of the file, so the entry is
// still there. A lock held by another writer, or a commit since the look,
// answers SQLITE_BUSY at once (the busy handler is not called for a
// transaction that already reads); the take then starts over waiting for
// its turn (kLockNeeded). Only a commit counts a release (afterCommit), or
// a rollback of what the delete began.
int SqliteStore::takeLooking(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out) {
    if (notify_) notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    const std::string detail = detail_;
    int rc = exec(kBeginLook);
    if (rc == kOk) rc = takeMatch(q, m, buffer, out);
    const int state = sqlite3_txn_state(db_, nullptr);
    if (rc == kStoreFailed && (native_ & 0xff) == SQLITE_BUSY && state == SQLITE_TXN_READ) {
        rc = kLockNeeded;
        detail_ = detail;
    }
    if (rc == kOk) {
        const int end = exec(kCommit);
        if (end != kOk) rc = end;
    }
    if (!sqlite3_get_autocommit(db_)) exec(kRollback);
    if (state == SQLITE_TXN_WRITE && notify_ && !lockWait_.released)
        notify_->afterWrite(lockWait_.file);
    return rc;
}

int SqliteStore::take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability, Entry *out) {
    // A take never needs the disk: losing it to a power cut only means the
    // entry is received again, never lost.
    // A store opened for reading refuses every take (kReadOnly), whether or
    // not it would find an entry, so it never looks.
    if (!readOnlyWhy_.empty()) {
        detail_ = readOnlyWhy_;
        return kReadOnly;
    }
    int rc = setDurability(Durability::Relaxed);
    if (rc == kOk) rc = takeLooking(q, m, buffer, out);
    if (rc == kLockNeeded)
        rc = inTransaction(Durability::Relaxed, [&] { return takeMatch(q, m, buffer, out); });
    if (rc == kOk) {
        relieve();
        if (notify_) notify_->countReceive(q.name, q.id);
    }
    return rc;
}

int SqliteStore::peek(const Queue &q, int32_t limit,
                      const std::function<bool(const Entry &, ByteView)> &visit) {
    int rc = alive(q);
    if (rc != kOk) return rc;
    Statement s = q.attributes.order == Order::Keyed ? kPeekKeyed
                  : q.attributes.order == Order::Lifo ? kPeekLifo : kPeekFifo;
    Use u = use(s);
    u.integer(1, q.id).integer(2, limit > 0 ? limit : -1);
    while ((rc = u.step()) == SQLITE_ROW) {
        Entry e;
        readEntry(u, &e);
        if (!visit(e, u.blobAt(kEntryData))) return kOk;
    }
    return rc == SQLITE_DONE ? kOk : fail(rc);
}

void SqliteStore::awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) {
    tHandedWake = false;
    if (notify_) {
        if (timeoutMillis < 0 || timeoutMillis > kLongestSleepMillis) timeoutMillis = kLongestSleepMillis;
        tHandedWake = notify_->await(q.name, stamp, timeoutMillis);
        return;
    }
    // The notification file could not be opened.
    pauseWithoutNotice(timeoutMillis, kPollMillisWithoutNotify);
}

void SqliteStore::passOnChange(const Queue &q, bool entriesMayRemain) {
    if (!tHandedWake) return;
    tHandedWake = false;
    notify_->passOn(q.name, entriesMayRemain);
}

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

// An empty file becomes a store; a file of someone else's stays untouched.
// The marks are read first without a write lock, so that a read-only store
// still opens; a store that needs its schema is made under BEGIN IMMEDIATE
// and looked at again, as another process may be making it at the same time.
// The code and explanation of a native failure while opening the store.
// SQLite says only that it cannot open a file it may not write (the store,
// or the journal files beside it); then say which and why.
int openFailure(sqlite3 *db, int native, const std::string &path, std::string *detail) {
    *detail = db ? sqlite3_errmsg(db) : "out of memory";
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

// The lock wait of a connection without turns: while the store opens, and
// when the notification file could not be mapped. SQLite's own busy timeout
// sleeps in steps of up to 100 ms, which lets a writer sleep long after the
// lock is free (a receive's 99th percentile reached 8 to 12 ms with 8
// producer/consumer pairs); here the steps start at 0.2 ms and double up to
// 5 ms, for kBusyTimeoutMillis in all. Shorter blind steps cost throughput,
// as the waiters then crowd the lock. Runs on the calling thread only.
int waitForLock(void *, int attempts) {
    thread_local std::chrono::steady_clock::time_point since;
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) since = now;
    if (now - since >= std::chrono::milliseconds(kBusyTimeoutMillis)) return 0;
    const long micros = attempts < 5 ? 200L << attempts : 5000L;
    timespec pause = {0, micros * 1000L};
    nanosleep(&pause, nullptr);
    return 1;
}

// A background checkpoint's wait: about 16 ms in all.
int waitBriefly(void *, int attempts) {
    if (attempts >= 8) return 0;
    timespec pause = {0, (200L << (attempts < 4 ? attempts : 4)) * 1000L};
    nanosleep(&pause, nullptr);
    return 1;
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

// Where a native failure lands among the engine codes; the one place that
// knows SQLite's result codes.
int codeFor(int sqliteCode) {
    switch (sqliteCode & 0xff) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return kOk;
    case SQLITE_FULL: return kStoreFull;
    case SQLITE_READONLY: return kReadOnly;
    case SQLITE_NOTADB: case SQLITE_CANTOPEN: case SQLITE_CORRUPT: case SQLITE_PERM:
        return kStoreOpen;
    case SQLITE_NOMEM: return kNoMemory;
    default: return kStoreFailed;   // BUSY after the timeout, IOERR, ...
    }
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
        if (native != SQLITE_OK) *rc = openFailure(db, native, path, detail);
    }
    if (*rc != kOk) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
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
        if (native == SQLITE_OK && version == 1) {
            native = run(db, statementText(kBegin));
            if (native == SQLITE_OK) native = run(db, kMigrate1To2);
            if (native == SQLITE_OK) native = run(db, statementText(kCommit));
            if (native != SQLITE_OK && !sqlite3_get_autocommit(db)) run(db, statementText(kRollback));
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
std::unique_ptr<Store> openSqliteFile(const std::string &named, const NotifyOpener &notify,
                                      uint32_t file, std::string *resolved, int *rc,
                                      std::string *detail) {
    configureSqlite();
    std::string &path = *resolved;
    *rc = prepareStoreFile(named, &path, detail);
    if (*rc != kOk) return nullptr;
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
    std::shared_ptr<NotifyFile> notifyFile;
    if ((*rc = notify(path, &notifyFile, detail)) != kOk) {
        sqlite3_close(db);
        return nullptr;
    }
    auto store = std::make_unique<SqliteStore>(db, path, std::move(notifyFile), file, readOnlyWhy);
    *rc = store->prepare();
    if (*rc != kOk) {
        *detail = store->detail();
        return nullptr;
    }
    return store;
}

}  // namespace dq
