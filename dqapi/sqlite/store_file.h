// One SQLite store file of an embedded system: its connection, the queues
// and entries in it, and the calls on them. system.cpp spreads a system's
// queues over several; the mechanisms of one file are each in a file of
// their own (see store_file.cpp).
#ifndef VUMO_DQAPI_SQLITE_STORE_FILE_H
#define VUMO_DQAPI_SQLITE_STORE_FILE_H

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "background_work.h"
#include "sqlite/checkpoints.h"
#include "sqlite/native.h"
#include "sqlite/notify.h"
#include "sqlite/queries.h"
#include "sqlite/write_turns.h"
#include "store.h"

namespace dq {
namespace sqlite {

// Room (room.cpp): below kLowSpaceBytes the store works tight; below
// kCloseWatchBytes room is measured on every call (other processes' writes
// are seen only by measuring, and several producers together write a few
// MiB in kMeasureMillis) and the checkpoints are the callers' own
// (checkpoints.cpp).
constexpr int64_t kLowSpaceBytes = 1024 * 1024;
constexpr int64_t kCloseWatchBytes = 64 * 1024 * 1024;
constexpr int64_t kUnmeasured = INT64_MAX;

// Room is the store's, not one file's (room.cpp): every file of a system
// on the same disk, the store file and each queue file, may still need the
// disk for what its log will add to it when checkpointed, for a -shm and a
// log of a few commits when it is opened again, and for the receives that
// drain it. StoreRoom surveys the store's files for that, at most every
// kMeasureMillis, and is shared by a system's files in this process.
class StoreRoom {
public:
    // What this process's own connection to the file named (a file name, no
    // directory) says that its log will add to it: false when the process
    // has no connection to it. A file this process has open is never opened
    // here again: closing any descriptor of a file drops every lock the
    // process holds on it, the -shm's too, and another process would then
    // start the -shm over under the connections that have it mapped.
    using HeldGrowth = std::function<bool(const std::string &fileName, int64_t *bytes)>;
    // storePath: the store file; its queue files are in storePath.queues.
    StoreRoom(std::string storePath, HeldGrowth held) : storePath_(std::move(storePath)), held_(std::move(held)) {}
    // Surveys the files, unless the last survey is recent (room.cpp).
    void survey();
    // The store's files, the store file included (at least 1).
    int64_t files() const { return files_; }
    // What the logs of the store's files other than the one named fileName
    // (a file name, no directory) will add to their files, as their -shm
    // say; a file without one adds nothing.
    int64_t growthBesides(const std::string &fileName) const;

private:
    struct Growth {
        std::string name;
        int64_t bytes;
    };
    void surveyFile(int dirFd, const std::string &name);

    std::string storePath_;
    HeldGrowth held_;
    int64_t surveyedAt_ = -1;
    int64_t surveyMillis_ = 0;     // how long the last survey took
    int64_t files_ = 1;
    std::vector<Growth> growth_;   // files whose logs will add to them
};

class Holders;

// A claim as its holder knows it: where its entry was, and its token (0:
// none held).
struct ClaimRef {
    std::string key;
    int64_t seq = 0;
    int64_t token = 0;
};

// What a take on a queue with redelivery needs of the system: the holder
// mark of this process (holders.h), and the claim the calling thread holds
// on the queue, which the take confirms and replaces.
struct Claimer {
    std::function<int(int64_t *mark, std::string *detail)> mark;
    ClaimRef *held = nullptr;
};

// A claim delivered its last time, taken over by this process (token) to
// be moved to its exception queue (claims.cpp, sweep).
struct Exile {
    int64_t queueId = 0;
    std::string exceptionQueue;
    std::string data;
    SenderInfo sender;
    ClaimRef claim;
    bool force = false;
};

// The calls of Store (store.h) on the queues of this one file, with the
// same contracts, and the same codes; the waits are the system's
// (system.cpp), as the notification file serves all of its files.
class StoreFile {
public:
    // readOnlyWhy: why the store was opened for reading only (empty when it
    // was opened for writing); the detail of every change it refuses.
    StoreFile(sqlite3 *db, std::string path, std::string readOnlyWhy);
    ~StoreFile();
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;

    int prepare(std::string *detail);
    // The system's notification file (or its stand-in, notify.h), and the
    // number of this file's turn slot in it (any number; files that share
    // one only cost spurious wake-ups). Set once, before the first call;
    // until then the file works as without one.
    void useNotifyFile(std::shared_ptr<Notifier> notify, uint32_t file);
    // The system's survey of its files, for room (room.cpp); without it the
    // file counts its own room as if it were the store's only file. Set once,
    // before the first call.
    void useStoreRoom(std::shared_ptr<StoreRoom> room) { room_ = std::move(room); }
    // What the log will still add to the file when checkpointed, as the
    // connection's own mapping of the -shm says (0 when it has none).
    int64_t logGrowth();

    // Whether the name name in the directory open at dirFd no longer leads
    // to the file this connection has open: removed, or replaced by another.
    // One fstatat of the name, compared with the file's device and inode as
    // first seen here (checked then against the connection's own descriptor,
    // a stat through /proc that costs five times as much). Once it has said
    // so, the file is left alone as this connection closes: its log is
    // neither cut nor removed by name, which may be another file's by now.
    bool removedUnderUs(int dirFd, const char *name);

    const std::string &user() const { return user_; }
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d, std::string *detail);
    int find(const std::string &name, Queue *out, std::string *detail);
    int list(std::vector<Queue> *out, std::string *detail);
    int count(const Queue &q, int64_t *entries, std::string *detail);
    int measure(const Queue &q, QueueMeasure *out, std::string *detail);
    int drop(const Queue &q, Durability d, std::string *detail);
    int clear(const Queue &q, Durability d, std::string *detail);
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s, Durability d,
               std::string *detail);
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability, Entry *out,
             const Claimer &claimer, std::string *detail);
    // Redelivery (claims.cpp). setRedelivery as Store's; confirm removes
    // the claims of refs (queue id, claim) held by this process.
    int setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail);
    int confirm(const std::vector<std::pair<int64_t, ClaimRef>> &refs, std::string *detail);
    // Return every claim whose holder is gone (holders) or whose lease ran
    // out to its place, waking its waiters; a claim at its queue's last
    // delivery is taken over under mark instead and left in *exiles for the
    // system to move. kOk or a store code.
    int sweep(Holders &holders, int64_t mark, std::vector<Exile> *exiles, std::string *detail);
    // The exile's claim removed (moved: its entry is on the exception queue
    // now) or returned to its place (the exception queue is gone).
    int endExile(const Exile &e, bool moved, std::string *detail);
    struct Send;    // an entry to insert (combine.cpp)
    int peek(const Queue &q, int32_t limit, const std::function<bool(const Entry &, ByteView)> &visit,
             std::string *detail);

private:
    struct TakeTurn;
    Use use(Statement s) { return Use(statements_[s]); }
    // The helpers that can fail write their reason to *detail, as the
    // calls above do.
    int fail(int sqliteCode, std::string *detail);
    int setDurability(Durability d, std::string *detail);
    int exec(Statement s, std::string *detail);
    int inTransaction(Durability d, std::string *detail, const std::function<int()> &work);
    int inTurn(const std::function<int()> &work);
    int alive(const Queue &q, std::string *detail);
    int takeMatch(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out, std::string *detail);
    int takeLooking(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out, TakeTurn &turn,
                    std::string *detail);
    int takeFirst(const Queue &q, Statement s, ByteView key, DataBuffer buffer, Entry *out,
                  std::string *detail);
    int takeBody(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out, TakeTurn &turn,
                 std::string *detail);
    int claimFirst(const Queue &q, const ClaimRef &entry, std::string *detail);
    int returnClaim(int64_t queueId, const ClaimRef &c, std::string *detail);
    int takeOver(Exile *e, int64_t mark, std::string *detail);
    int removeEntriesAndClaims(const Queue &q, std::string *detail);
    void post(const Queue &q) { notify_->post(q.name); }
    void postAll(const Queue &q) { notify_->postAll(q.name); }
    void measureSpace();
    bool lowOnSpace() const { return spaceLeft_ < kLowSpaceBytes; }
    int tightLogPages() const;
    bool removeInStepsNow();
    int roomFor(size_t bytes, std::string *detail);
    void relieve(bool always = false);
    // Copies the whole log back into the file and cuts it to nothing, after
    // waiting for its readers (up to kBusyTimeoutMillis): false when that
    // could not be done (a reader stayed, or the disk has no room for what
    // the log adds to the file).
    bool startLogOver();
    int removeInSteps(const Queue &q, Durability d, std::string *detail);
    int takeOnce(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability, Entry *out,
                 const Claimer &claimer, std::string *detail);
    static int afterCommit(void *store, sqlite3 *, const char *, int logPages);
    // Sends staged for another writer's commit (combine.cpp).
    struct Combined;
    bool stagesFor(Durability asked);
    int appendCombining(const Send &own, std::string *detail);
    int appendAlone(const Send &own, std::string *detail);
    bool knowStoreFile();
    int sendNow(const Send &own, int *result, std::string *detail);
    int awaitStaged(int slot, uint64_t word, const std::function<int(int *)> &work, int *result,
                    std::string *detail);
    int holdAndCombine(int ownSlot, uint64_t ownWord, const std::function<int(int *)> &work, int *result,
                       std::string *detail);
    int takeBack(int slot, uint64_t *word, bool *settled, int *result);
    int insertSend(const Send &s, int *result, std::string *detail);
    int claimEach(int ownSlot, std::vector<Combined> *batch, std::string *detail);
    void claimStaged(int ownSlot, std::vector<Combined> *batch);
    int sendFor(int slot, uint64_t word, std::vector<Combined> *batch, std::string *detail);
    int takeFor(int slot, uint64_t word, std::vector<Combined> *batch, std::string *detail);
    int takeCombining(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out, TakeTurn &turn,
                      std::string *detail);
    void finishStaged(const std::vector<Combined> &batch, bool committed);

    sqlite3 *db_;
    std::string path_;
    std::shared_ptr<Notifier> notify_ = withoutNotifyFile();
    bool usesNotifyFile_ = false;       // useNotifyFile was called
    std::shared_ptr<StoreRoom> room_;
    LockWait lockWait_;
    std::string user_;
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
    bool removed_ = false;              // removedUnderUs said so
    dev_t device_ = 0;                  // the file's, once removedUnderUs has seen it
    ino_t inode_ = 0;
    TakeTurn *claiming_ = nullptr;      // the take in progress claims its entry
    uint64_t stageDevice_ = 0, stageInode_ = 0;
    // The file's recent writers (noteWriter), counted at most once a millisecond.
    int64_t writersNotedAt_ = -1;
    int writers_ = 0;
};

// The state of one take across its transaction, settled into the caller's
// held claim once the transaction has committed.
// A send's entry as it is inserted, staged or not (combine.cpp).
struct StoreFile::Send {
    int64_t queueId = 0;
    std::string name, key, data, user, host;
    bool recorded = false;
    int64_t pid = 0;
    int64_t sentAt = 0;
};

// A staged send this transaction claimed (combine.cpp).
struct StoreFile::Combined {
    int slot;
    uint64_t word;      // the slot's, Claimed
    int result;
    int64_t queueId;
    std::string name;
};

struct StoreFile::TakeTurn {
    const Claimer &claimer;
    bool confirming = false;    // the held claim is confirmed in this transaction
    bool claimed = false;       // and this take made the claim `made`
    ClaimRef made;
    int64_t mark = 0;

    void reset() {
        confirming = claimed = false;
        made = ClaimRef{};
    }
    void settle() {
        if (!claimer.held) return;
        if (confirming) *claimer.held = ClaimRef{};
        if (claimed) *claimer.held = made;
    }
};

// Open (making it when missing, in a directory that exists) the store file
// named: its directory resolved into *resolved, a symbolic link at its name
// refused; the marks of a queue store are checked, or written into an empty
// file, and the file is switched to WAL. The queues it gives carry no
// place; the caller sets it, and gives it the notification file
// (useNotifyFile). Null on failure with *rc (kStoreOpen, kReadOnly, ...)
// and *detail.
std::unique_ptr<StoreFile> openStoreFile(const std::string &named, std::string *resolved, int *rc,
                                         std::string *detail);

// openStoreFile for a file made already, at path as it stands: no directory
// resolved, so that a name pinned to a directory's descriptor (on_disk.h)
// stays pinned. Codes as openStoreFile.
std::unique_ptr<StoreFile> openMadeStoreFile(const std::string &path, int *rc, std::string *detail);

// Remove the queue file at path (pinned to its directory, on_disk.h), with
// its -wal and -shm, when it holds no queue and no connection has it open,
// in this process or another; this process's own must be closed first.
// Never waits: true when it was removed, false when it stays (in use,
// holding a queue, or not writable). See reclaim.cpp.
bool removeUnusedQueueFile(const std::string &path);

}  // namespace sqlite
}  // namespace dq

#endif
