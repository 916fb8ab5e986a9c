// One store file of the embedded backend: an SQLite file in WAL mode,
// shared by every process of its system, and the calls on its queues.
//
// Each process keeps one connection per store file with its statements
// prepared once (statements.def). Writers serialise on SQLite's write lock,
// waited for in turns (write_turns.cpp). A take looks first in a read
// transaction, which no writer holds up: finding nothing, it never asks for
// the lock (takeLooking); finding an entry, it deletes it there when nobody
// wrote since the look, or else takes it in BEGIN IMMEDIATE, so that its
// select and delete see no other writer in between. Either way each entry
// goes to exactly one taker. The caller serialises the calls on one store
// (no two threads at once), so the connection runs without SQLite's own
// mutex.
//
// Entries live in one table clustered by take order (queue, key, arrival),
// so that a send or a take changes one page of one b-tree, and a commit
// writes that page to the log. After each commit, its hook counts the
// release of the lock and asks for a checkpoint (checkpoints.cpp); the room
// a change may take is measured first (room.cpp). Where the call's writes
// sync (a forced queue, the durable mode), or a crowd writes to the file, a
// send or a take that finds the lock taken while others wait too is made by
// the holder (combine.cpp).
#include "sqlite/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "errors.h"
#include "rules.h"
#include "sqlite/on_disk.h"

namespace dq {
namespace sqlite {
namespace {

// Not an engine code: a take that looked must wait for its turn at the lock.
constexpr int kLockNeeded = -1;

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
    q->attributes.redelivery.max = static_cast<int32_t>(row.integerAt(11));
    q->attributes.redelivery.exceptionQueue = row.textAt(12);
    q->attributes.redelivery.leaseSeconds = static_cast<int32_t>(row.integerAt(13));
}

// An entry row (statements.def) into *e; the data is left to the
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

}  // namespace

StoreFile::StoreFile(sqlite3 *db, std::string path, std::string readOnlyWhy)
    : db_(db), path_(std::move(path)), user_(processUser()), readOnlyWhy_(std::move(readOnlyWhy)),
      link_(std::make_shared<CheckpointLink>(path_, tight_, logPages_)),
      checkpoints_(std::make_unique<BackgroundWork>([link = link_] { link->round(); })) {
    lockWait_.notify = notify_.get();
    sqlite3_busy_handler(db_, waitForTurn, &lockWait_);
    sqlite3_wal_hook(db_, afterCommit, this);
}

StoreFile::~StoreFile() {
    checkpoints_.reset();
    link_->close(removed_);
    for (sqlite3_stmt *s : statements_) sqlite3_finalize(s);
    if (removed_) keepLogOnClose(db_);
    sqlite3_close(db_);
}

bool StoreFile::removedUnderUs(int dirFd, const char *name) {
    if (removed_) return true;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        removed_ = errno == ENOENT;
        return removed_;
    }
    if (inode_ == 0) {
        int moved = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
        if (!moved) device_ = st.st_dev, inode_ = st.st_ino;
        removed_ = moved != 0;
        return removed_;
    }
    removed_ = st.st_dev != device_ || st.st_ino != inode_;
    return removed_;
}

// SQLite's last connection to a file checkpoints the log and removes it,
// and the -shm, by their names as it closes; a persistent log with no size
// limit is neither removed nor cut, and the -shm stays too.
void keepLogOnClose(sqlite3 *db) {
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    run(db, kNoJournalSizeLimit);
}

void StoreFile::useNotifyFile(std::shared_ptr<Notifier> notify, uint32_t file) {
    assert(notify && !usesNotifyFile_);
    usesNotifyFile_ = true;
    notify_ = std::move(notify);
    lockWait_.notify = notify_.get();
    lockWait_.file = file;
}

int StoreFile::fail(int sqliteCode, std::string *detail) {
    native_ = sqliteCode;
    // SQLite opens its -wal and -shm files when it first needs them.
    if (const int err = descriptorShortage(db_, sqliteCode)) {
        *detail = tooManyFilesDetail(path_, err);
        return kTooManyFiles;
    }
    int rc = codeFor(sqliteCode);
    *detail = rc == kReadOnly && !readOnlyWhy_.empty() ? readOnlyWhy_ : sqlite3_errmsg(db_);
    return rc;
}

int StoreFile::prepare(std::string *detail) {
    for (int i = 0; i < kStatementCount; ++i) {
        int rc = sqlite3_prepare_v3(db_, statementText(Statement(i)), -1, SQLITE_PREPARE_PERSISTENT,
                                    &statements_[i], nullptr);
        if (rc != SQLITE_OK) return fail(rc, detail);
    }
    return kOk;
}

int StoreFile::setDurability(Durability d, std::string *detail) {
    if (d == durability_) return kOk;
    int native = sqlite3_exec(db_, d == Durability::Synced ? kSynchronousFull : kSynchronousNormal,
                              nullptr, nullptr, nullptr);
    if (native != SQLITE_OK) return fail(native, detail);
    durability_ = d;
    return kOk;
}

int StoreFile::exec(Statement s, std::string *detail) {
    int rc = use(s).step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? kOk : fail(rc, detail);
}

int StoreFile::alive(const Queue &q, std::string *detail) {
    Use u = use(kQueueAlive);
    int rc = u.integer(1, q.id).step();
    return rc == SQLITE_ROW ? kOk : rc == SQLITE_DONE ? kNoQueue : fail(rc, detail);
}

int StoreFile::create(const std::string &name, const QueueAttributes &a,
                        const std::string &owner, Durability d, std::string *detail) {
    int rc = roomFor(name.size() + a.text.size() + owner.size(), detail);
    if (rc == kOk) rc = setDurability(d, detail);
    if (rc != kOk) return rc;
    Use u = use(kCreateQueue);
    u.text(1, name).integer(2, a.maxEntryLength).integer(3, static_cast<int>(a.order))
        .integer(4, a.force).integer(5, a.sender).integer(6, a.shared)
        .integer(7, a.order == Order::Keyed ? a.keyLength : 0).text(8, a.text).text(9, owner)
        .integer(10, time(nullptr));
    rc = inTurn([&] { return u.step(); });
    if (rc != SQLITE_DONE) return fail(rc, detail);
    if (sqlite3_changes(db_) == 0) return kQueueExists;
    relieve();
    return kOk;
}

int StoreFile::find(const std::string &name, Queue *out, std::string *detail) {
    Use u = use(kFindQueue);
    int rc = u.text(1, name).step();
    if (rc == SQLITE_DONE) return kNoQueue;
    if (rc != SQLITE_ROW) return fail(rc, detail);
    readQueue(u, out);
    return kOk;
}

int StoreFile::list(std::vector<Queue> *out, std::string *detail) {
    Use u = use(kListQueues);
    int rc;
    while ((rc = u.step()) == SQLITE_ROW) {
        out->emplace_back();
        readQueue(u, &out->back());
    }
    return rc == SQLITE_DONE ? kOk : fail(rc, detail);
}

int StoreFile::count(const Queue &q, int64_t *entries, std::string *detail) {
    int rc = alive(q, detail);
    if (rc != kOk) return rc;
    Use u = use(kCountEntries);
    rc = u.integer(1, q.id).step();
    if (rc != SQLITE_ROW) return fail(rc, detail);
    *entries = u.integerAt(0);
    return kOk;
}

int StoreFile::measure(const Queue &q, QueueMeasure *out, std::string *detail) {
    int rc = alive(q, detail);
    if (rc != kOk) return rc;
    Use u = use(kMeasureEntries);
    rc = u.integer(1, q.id).step();
    if (rc != SQLITE_ROW) return fail(rc, detail);
    out->entries = u.integerAt(0);
    out->bytes = u.integerAt(1);
    out->oldestSentAt = u.integerAt(2);
    out->counted = notify_->counts(q.name, q.id, &out->sends, &out->receives);
    out->waiting = notify_->waiters(q.name);
    Use claims = use(kMeasureClaims);
    rc = claims.integer(1, q.id).step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? static_cast<int>(kNoQueue) : fail(rc, detail);
    out->claimed = claims.integerAt(0);
    out->returns = static_cast<uint64_t>(claims.integerAt(1));
    out->exceptionMoves = static_cast<uint64_t>(claims.integerAt(2));
    return kOk;
}

int StoreFile::drop(const Queue &q, Durability d, std::string *detail) {
    int rc = removeInStepsNow() ? removeInSteps(q, d, detail) : kOk;
    if (rc != kOk) return rc;
    rc = inTransaction(d, detail, [&] {
        int step = use(kDeleteQueue).integer(1, q.id).step();
        if (step != SQLITE_DONE) return fail(step, detail);
        if (sqlite3_changes(db_) == 0) return static_cast<int>(kNoQueue);
        return removeEntriesAndClaims(q, detail);
    });
    if (rc == kOk) {
        postAll(q);
        notify_->forgetCounts(q.name, q.id);
    }
    relieve();
    return rc;
}

int StoreFile::clear(const Queue &q, Durability d, std::string *detail) {
    int rc = removeInStepsNow() ? removeInSteps(q, d, detail) : kOk;
    if (rc != kOk) return rc;
    rc = inTransaction(d, detail, [&] {
        int state = alive(q, detail);
        return state != kOk ? state : removeEntriesAndClaims(q, detail);
    });
    if (rc == kOk) postAll(q);
    relieve();
    return rc;
}

int StoreFile::append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
                        Durability d, std::string *detail) {
    int rc = roomFor(data.size + key.size, detail);
    if (rc == kOk) rc = setDurability(d, detail);
    if (rc != kOk) return rc;
    if (stagesFor(d)) {
        Send own;
        own.queueId = q.id, own.name = q.name, own.sentAt = time(nullptr);
        if (q.attributes.order == Order::Keyed) own.key.assign(key.data ? key.data : "", key.size);
        own.data.assign(data.data ? data.data : "", data.size);
        own.recorded = s.recorded, own.user = s.user, own.pid = s.pid, own.host = s.host;
        return appendCombining(own, detail);
    }
    {
        Use u = use(kAppend);
        // A non-keyed entry has the empty key (the queue's kind decides).
        u.integer(1, q.id).blob(2, q.attributes.order == Order::Keyed ? key : ByteView{})
            .blob(3, data).integer(7, time(nullptr));
        if (s.recorded) u.text(4, s.user).integer(5, s.pid).text(6, s.host);
        rc = inTurn([&] { return u.step(); });
    }
    if (rc != SQLITE_DONE) return fail(rc, detail);
    if (sqlite3_changes(db_) == 0) return kNoQueue;
    post(q);
    notify_->countSend(q.name, q.id);
    relieve();
    return kOk;
}

// Inside a take's transaction: copy the first row of statement s and delete it.
int StoreFile::takeFirst(const Queue &q, Statement s, ByteView key, DataBuffer buffer,
                           Entry *out, std::string *detail) {
    int64_t seq;
    {
        Use u = use(s);
        u.integer(1, q.id);
        if (key.data) u.blob(2, key);
        int rc = u.step();
        if (rc == SQLITE_DONE) return kNoEntry;
        if (rc != SQLITE_ROW) return fail(rc, detail);
        readEntry(u, out);
        if (out->dataLength > buffer.capacity) return kBufferTooSmall;
        assert(out->dataLength == 0 || buffer.data);
        if (out->dataLength) std::memcpy(buffer.data, u.blobAt(kEntryData).data, out->dataLength);
        seq = u.integerAt(1);
    }
    if (claiming_) {
        int rc = claimFirst(q, ClaimRef{out->key, seq, 0}, detail);
        if (rc != kOk) return rc;
    }
    int rc = use(kDeleteEntry).integer(1, q.id).blob(2, {out->key.data(), out->key.size()})
                 .integer(3, seq).step();
    return rc == SQLITE_DONE ? kOk : fail(rc, detail);
}

int StoreFile::takeMatch(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out,
                         std::string *detail) {
    int rc = kNoEntry;
    switch (m.op) {
    case Comparison::Any:
        rc = takeFirst(q, q.attributes.order == Order::Lifo ? kFirstLifo : kFirstFifo,
                       ByteView{}, buffer, out, detail);
        break;
#define DQ_COMPARISON(op, name, cxx, sql, order) \
    case Comparison::op: rc = takeFirst(q, kFirst##op, m.key, buffer, out, detail); break;
#define DQ_COMPARISON_SPLIT(op, name, cxx, sql, order)
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    case Comparison::Ne:
        // In key order every smaller key comes before every larger one, so
        // two index lookups replace a scan past the equal keys.
        rc = takeFirst(q, kFirstLt, m.key, buffer, out, detail);
        if (rc == kNoEntry) rc = takeFirst(q, kFirstGt, m.key, buffer, out, detail);
        break;
    }
    if (rc == kNoEntry) {
        int state = alive(q, detail);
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
int StoreFile::takeLooking(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out,
                           TakeTurn &turn, std::string *detail) {
    notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    const std::string before = *detail;
    int rc = exec(kBeginLook, detail);
    if (rc == kOk) rc = takeBody(q, m, buffer, out, turn, detail);
    const int state = sqlite3_txn_state(db_, nullptr);
    if (rc == kStoreFailed && (native_ & 0xff) == SQLITE_BUSY && state == SQLITE_TXN_READ) {
        rc = kLockNeeded;
        *detail = before;
    }
    std::vector<Combined> batch;
    bool committed = false;
    if (rc == kOk || (rc == kNoEntry && turn.confirming)) {
        if (state == SQLITE_TXN_WRITE) claimStaged(-1, &batch);
        const int end = exec(kCommit, detail);
        if (end != kOk) rc = end;
        committed = end == kOk;
    }
    if (!sqlite3_get_autocommit(db_)) exec(kRollback, detail);
    if (state == SQLITE_TXN_WRITE && !lockWait_.released)
        notify_->afterWrite(lockWait_.file);
    finishStaged(batch, committed);
    return rc;
}

int StoreFile::take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out,
                    const Claimer &claimer, std::string *detail) {
    // A store opened for reading refuses every take (kReadOnly), whether or
    // not it would find an entry, so it never looks.
    if (!readOnlyWhy_.empty()) {
        *detail = readOnlyWhy_;
        return kReadOnly;
    }
    // A take frees room, but its commit writes the log first. On a disk
    // that filled under load, the log could not start over (another
    // process's checkpoint or reader held it) and has no room to grow, or
    // its checkpoint has no room for what it adds to the file. The take
    // waits for room as it would for the lock: each round copies the log
    // back and cuts it to nothing once its readers let go, which gives its
    // room back to the disk, also for the other files' checkpoints. The
    // failed take changed nothing.
    int rc = takeOnce(q, m, buffer, d, out, claimer, detail);
    if (rc != kStoreFull || (native_ & 0xff) != SQLITE_FULL) return rc;
    const int64_t deadline = monotonicMillis() + kBusyTimeoutMillis;
    for (int round = 0; rc == kStoreFull && (native_ & 0xff) == SQLITE_FULL && monotonicMillis() < deadline;
         ++round) {
        if (!startLogOver()) blindLockStep(round);
        rc = takeOnce(q, m, buffer, d, out, claimer, detail);
    }
    return rc;
}

int StoreFile::takeOnce(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out,
                        const Claimer &claimer, std::string *detail) {
    // A take never needs the disk: losing it to a power cut only means the
    // entry is received again, never lost. A claim does on a forced queue,
    // as its confirmation must not come back.
    TakeTurn turn{claimer, false, false, ClaimRef{}, 0};
    int rc = setDurability(q.attributes.redelivery.max > 0 ? d : Durability::Relaxed, detail);
    if (rc == kOk) rc = takeLooking(q, m, buffer, out, turn, detail);
    if (rc == kLockNeeded && stagesFor(d)) rc = takeCombining(q, m, buffer, out, turn, detail);
    if (rc == kLockNeeded) {
        turn.reset();
        std::vector<Combined> batch;
        bool committing = false;
        rc = inTransaction(durability_, detail, [&] {
            int rc = takeBody(q, m, buffer, out, turn, detail);
            rc = rc == kNoEntry && turn.confirming ? static_cast<int>(kOk) : rc;
            if (rc == kOk) claimStaged(-1, &batch);
            committing = rc == kOk;
            return rc;
        });
        finishStaged(batch, committing && rc == kOk);
        if (rc == kOk && turn.confirming && !turn.claimed) rc = kNoEntry;
    }
    claiming_ = nullptr;
    if (rc == kOk || rc == kNoEntry) turn.settle();
    if (rc == kOk) {
        relieve();
        notify_->countReceive(q.name, q.id);
    }
    return rc;
}

int StoreFile::peek(const Queue &q, int32_t limit,
                      const std::function<bool(const Entry &, ByteView)> &visit, std::string *detail) {
    int rc = alive(q, detail);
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
    return rc == SQLITE_DONE ? kOk : fail(rc, detail);
}

int descriptorShortage(sqlite3 *db, int sqliteCode) {
    const int primary = sqliteCode & 0xff, err = db ? sqlite3_system_errno(db) : 0;
    return (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && outOfDescriptors(err) ? err : 0;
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

}  // namespace sqlite
}  // namespace dq
