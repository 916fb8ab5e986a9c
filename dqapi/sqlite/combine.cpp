// Sends and takes committed by another writer ("combining"), for the calls
// whose writes sync (a forced queue's sends and takes, every write in the
// durable mode), and for every send and plain take to a file that more than
// kCrowdWriters processes write to (stagesFor). DQAPI_COMBINE_SENDS changes
// that for measuring and tests (notify.cpp): 0 stages nothing, 1 every send
// and plain take, 2 every one at every taken lock. Why not always: see
// "Where it pays" below.
//
// A send or a plain take that finds the write lock taken waits for it as
// without staging (write_turns.cpp), counted among the file's waiting
// writers (staged.h), for as long as no other writer waits beside it and
// nothing is staged; then it gives up its wait and stages its change in a
// slot of the notification file, and sleeps. So a lone producer and
// consumer pair, where only one waits while the other holds the lock,
// never stages. Every writer that holds the lock for a send or a take
// makes, in its own transaction, every change staged for its file that its
// durability covers (a synced holder takes relaxed ones too), under a
// savepoint, and records each slot's token in the store's staged_sends
// table (the store's fourth layout) in that transaction; a take's answer
// (the entry) is written into its slot before the commit. After the commit
// it marks the slots Done and wakes all their owners in one futex call
// (staged.cpp: they sleep on one word, each with its slot's bit); each
// release of the lock pokes one owner still Staged, which then tries the
// lock without waiting. Each caller is answered only after the commit that
// holds its change.
//
//   stager                                 holder (lock held)
//   busy: waits in turns, counted          its own change
//   another waits too: gives way           each Staged slot of this file:
//   slot Free -> Filling, payload            Staged -> Claimed, make it,
//   Filling -> Staged                        staged_sends[slot] = token
//   sleep on the wake word; look again     COMMIT; Claimed -> Done,
//     Staged, poked: try the lock            one wake for all of them
//     Done: its result; Done -> Free       (failed: Claimed -> Staged)
//
// Deaths. A stager killed while Filling or Staged leaves a slot with a dead
// owner: a holder or a stager that finds it takes it back (Free, next
// generation) and never commits it. One killed while Claimed may still have
// its change committed, as a send killed after its own commit would (a
// take's entry then goes with it, as with a consumer killed after its
// take). A holder killed while committing others' changes leaves their
// slots Claimed: their owners, after kClaimPatienceMicros, take the lock
// themselves, which SQLite grants only once the dead holder's transaction
// is either in the file or gone, and read their slot's token in
// staged_sends: their own token there means the change is committed (its
// result, and a take's answer, are in the slot), any other that it is not
// (made again, by the owner, in this transaction). A claimed slot is not
// taken back while its claimer lives, as the claimer may still write a
// take's answer into it. Every change of a slot's phase is a
// compare-and-swap of its word with the generation, so a holder late to
// mark a slot that its owner settled changes nothing.
//
// Where it pays (bench/RESULTS.md, "Combining", "A forced queue shared by
// a pool" and "A crowd on one queue", has the figures). Where the writes
// sync, the lock is held through a sync of about half a millisecond, so
// every waiting writer waits longer for its turn than a staged one sleeps,
// and a holder syncs once for all it combined: a forced queue moves 3 times
// one pair's entries at 8 pairs and 5 times at 16, where without staging it
// stays near one pair's whatever the number of workers. A lone pair, which
// never stages, keeps its rate. Where the writes do not sync, a commit
// costs about 20 us, and a staged change costs its owner a sleep and a
// wake-up that a writer waiting its turn does not pay: staging wins at 16
// pairs on one queue (32 writers: 1.2 to 1.6 times the entries of the
// engine without it, which falls to 0.7 to 0.8 of one pair's) but loses at
// 2 and 4 pairs (0.75 to 0.95 of one pair's, below the engine without it)
// and gains nothing at 8 for up to 1.75 times the CPU per entry; so there a
// file's changes are staged only once more than kCrowdWriters (24)
// processes wrote to it within kActiveMillis. Staging at higher counts of
// waiting writers instead (a crowd that forms only now and then at 8
// pairs), takes never staged, owners that watch their slot instead of
// sleeping, and staging only after the lost watches did not win back the
// small pools' loss.
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "errors.h"
#include "sqlite/combine.h"
#include "sqlite/store_file.h"

namespace dq {
namespace sqlite {

constexpr int64_t kStageSleepMicros = 1000;
constexpr int64_t kClaimPatienceMicros = 3000;

namespace {
bool processAlive(uint32_t pid) { return pid != 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// The process id, asked of the kernel once and again after a fork.
std::atomic<uint32_t> cachedPid{0};
void forgetPid() { cachedPid.store(0); }
uint32_t self() {
    uint32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, forgetPid);
        (void)registered;
        cachedPid.store(pid = static_cast<uint32_t>(getpid()));
    }
    return pid;
}

int64_t nextToken() {
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(monotonicMicros())};
    return int64_t(uint64_t(self()) << 32 | counter.fetch_add(1));
}

bool change(Stage &s, uint64_t from, uint64_t to) { return s.word.compare_exchange_strong(from, to); }

bool fits(const StoreFile::Send &e) {
    return e.name.size() < 256 && e.key.size() + e.data.size() + e.user.size() + e.host.size() + e.name.size() <=
                                      sizeof(Stage::bytes);
}

void fill(Stage &s, const StoreFile::Send &e, uint64_t device, uint64_t inode, bool synced) {
    s.device = device, s.inode = inode, s.queueId = e.queueId, s.sentAt = e.sentAt;
    s.senderPid = e.pid, s.recorded = e.recorded, s.synced = synced, s.kind = kStagedSend;
    s.nameBytes = uint8_t(e.name.size()), s.keyBytes = uint16_t(e.key.size());
    s.dataBytes = uint16_t(e.data.size()), s.userBytes = uint16_t(e.user.size());
    s.hostBytes = uint16_t(e.host.size());
    char *at = s.bytes;
    for (const std::string *part : {&e.name, &e.key, &e.data, &e.user, &e.host}) {
        std::memcpy(at, part->data(), part->size());
        at += part->size();
    }
}

void readStage(const Stage &s, StoreFile::Send *e) {
    e->queueId = s.queueId, e->sentAt = s.sentAt, e->pid = s.senderPid, e->recorded = s.recorded;
    const char *at = s.bytes;
    std::string *parts[] = {&e->name, &e->key, &e->data, &e->user, &e->host};
    const size_t sizes[] = {s.nameBytes, s.keyBytes, s.dataBytes, s.userBytes, s.hostBytes};
    for (int i = 0; i < 5; ++i) {
        parts[i]->assign(at, sizes[i]);
        at += sizes[i];
    }
}

}  // namespace

// A slot for this process: a free one, or one a dead process left; -1 when
// none. *word is the slot's word, Filling.
int acquireSlot(StageArea &area, uint64_t *word) {
    const uint32_t me = self();
    for (int i = 0; i < kStageSlots; ++i) {
        Stage &s = area.slots[(me + i) % kStageSlots];
        uint64_t w = s.word.load();
        const Phase p = phaseOf(w);
        if (p != Phase::Free && (ownerOf(w) == me || processAlive(ownerOf(w)))) continue;
        // A claimed slot is its holder's to write until that one's
        // transaction is over.
        if (p == Phase::Claimed && processAlive(s.claimer.load())) continue;
        const uint64_t mine = stageWord(me, generationOf(w) + 1, Phase::Filling);
        if (!change(s, w, mine)) continue;
        if (p == Phase::Staged) area.staged.fetch_sub(1);
        *word = mine;
        return int((me + i) % kStageSlots);
    }
    return -1;
}

// Whether a change asked with this durability may be staged: by default
// where the call's writes sync (a forced queue, the durable mode; a take
// there too, although its own commit does not sync, as it waits behind the
// sends' syncs), else only where more than kCrowdWriters processes write to
// the file ("Where it pays" above). Notes this process among the file's
// writers, at most once a millisecond.
bool StoreFile::stagesFor(Durability asked) {
    StageArea *area = notify_->stages();
    if (!area) return false;
    if (notify_->staging() != Staging::Synced || asked == Durability::Synced) return true;
    const int64_t now = monotonicMillis();
    if (now != writersNotedAt_) {
        writers_ = noteWriter(*area, lockWait_.file, self());
        writersNotedAt_ = now;
    }
    return writers_ > kCrowdWriters;
}

void release(Stage &s, uint64_t word) { change(s, word, stageWord(0, generationOf(word) + 1, Phase::Free)); }

int StoreFile::insertSend(const Send &e, int *result, std::string *detail) {
    Use u = use(kAppend);
    u.integer(1, e.queueId).blob(2, {e.key.data(), e.key.size()}).blob(3, {e.data.data(), e.data.size()})
        .integer(7, e.sentAt);
    if (e.recorded) u.text(4, e.user).integer(5, e.pid).text(6, e.host);
    const int rc = u.step();
    if (rc != SQLITE_DONE) return fail(rc, detail);
    *result = sqlite3_changes(db_) == 0 ? kNoQueue : kOk;
    return kOk;
}

// The caller's send, which knows what the queue is (append).
int StoreFile::appendCombining(const Send &own, std::string *detail) {
    if (!knowStoreFile() || !fits(own)) return appendAlone(own, detail);
    int result = kOk;
    const auto work = [&](int *r) { return insertSend(own, r, detail); };
    int rc = notify_->stages()->staged.load() == 0 ? sendNow(own, &result, detail)
                                                    : holdAndCombine(-1, 0, work, &result, detail);
    if (rc == kLockTaken) {
        StageArea &area = *notify_->stages();
        uint64_t word;
        const int slot = acquireSlot(area, &word);
        if (slot < 0) return appendAlone(own, detail);
        Stage &s = area.slots[slot];
        fill(s, own, stageDevice_, stageInode_, durability_ == Durability::Synced);
        rc = awaitStaged(slot, word, work, &result, detail);
        release(s, s.word.load());
        if (rc == kLockTaken) return appendAlone(own, detail);
    }
    if (rc != kOk) return rc;
    if (result == kOk) {
        notify_->post(own.name);
        notify_->countSend(own.name, own.queueId);
    }
    relieve();
    return result;
}

// Nobody staged: the send alone in its own statement, as without staging,
// waiting for the lock as without it too until another writer waits
// beside it (kLockTaken: it stages then).
int StoreFile::sendNow(const Send &own, int *result, std::string *detail) {
    lockWait_.stamp = notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    lockWait_.giveWay = true, lockWait_.gaveWay = false, lockWait_.pid = self();
    int rc = insertSend(own, result, detail);
    lockWait_.giveWay = false;
    if (rc != kOk && lockWait_.gaveWay && sqlite3_get_autocommit(db_)) return kLockTaken;
    if (!lockWait_.released) notify_->afterWrite(lockWait_.file);
    return rc;
}

bool StoreFile::knowStoreFile() {
    if (stageDevice_ != 0) return true;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return false;
    stageDevice_ = st.st_dev, stageInode_ = st.st_ino;
    return true;
}

// As without staging: waits in turns for the lock.
int StoreFile::appendAlone(const Send &own, std::string *detail) {
    int result = kOk;
    int rc = inTurn([&] { return insertSend(own, &result, detail); });
    if (rc != kOk || result != kOk) return rc != kOk ? rc : result;
    notify_->post(own.name);
    notify_->countSend(own.name, own.queueId);
    relieve();
    return kOk;
}

// The caller's slot, filled (Filling, word), Staged until a commit holds its
// change or the caller holds the lock itself and makes it (work). kOk with
// *result when done either way, with the slot still this caller's (its
// answer readable); kLockTaken when it waited kBusyTimeoutMillis and took
// its change back; else the failure of its own transaction.
int StoreFile::awaitStaged(int slot, uint64_t word, const std::function<int(int *)> &work, int *result,
                           std::string *detail) {
    StageArea &area = *notify_->stages();
    Stage &s = area.slots[slot];
    s.token = nextToken();
    const uint64_t staged = stageWord(self(), generationOf(word), Phase::Staged);
    change(s, word, staged);
    area.staged.fetch_add(1);
    const int64_t deadline = monotonicMicros() + int64_t(kBusyTimeoutMillis) * 1000;
    int64_t claimedSince = 0;
    uint32_t lastPokes = s.pokes.load();
    // Released between the attempt that gave way and the staging, the lock
    // may be free with nobody left to poke this owner.
    bool mayBeFree = notify_->beforeWrite(lockWait_.file) != lockWait_.stamp;
    for (;;) {
        const uint32_t seen = area.wake.load();
        word = s.word.load();
        assert(ownerOf(word) == self() && generationOf(word) == generationOf(staged));
        const Phase p = phaseOf(word);
        const int64_t now = monotonicMicros();
        if (p == Phase::Done) {
            *result = s.result;
            return kOk;
        }
        if (p == Phase::Claimed && claimedSince == 0) claimedSince = now;
        // Tries the lock only when it may be free: poked by a release, or
        // asleep too long; a holder combines the rest.
        const uint32_t pokes = s.pokes.load();
        mayBeFree = mayBeFree || pokes != lastPokes;
        if ((p == Phase::Staged && mayBeFree) || (claimedSince != 0 && now - claimedSince > kClaimPatienceMicros)) {
            lastPokes = pokes, mayBeFree = false;
            const int rc = holdAndCombine(slot, word, work, result, detail);
            if (rc != kLockTaken) return rc;
        }
        if (p == Phase::Staged && now > deadline &&
            change(s, word, stageWord(self(), generationOf(word), Phase::Filling))) {
            area.staged.fetch_sub(1);
            return kLockTaken;
        }
        if (!sleepAsOwner(area, slot, seen, kStageSleepMicros)) mayBeFree = true;
    }
}

// With the lock held: this process's own slot back from the table (Filling,
// *word). Staged, it is withdrawn; Done, or Claimed by a holder whose
// commit holds the slot's token in staged_sends, it is settled (*settled,
// with the holder's result and answer); Claimed by one whose transaction is
// gone, withdrawn.
int StoreFile::takeBack(int slot, uint64_t *word, bool *settled, int *result) {
    Stage &s = notify_->stages()->slots[slot];
    *settled = false;
    uint64_t now = s.word.load();
    const uint64_t mine = stageWord(self(), generationOf(now), Phase::Filling);
    if (phaseOf(now) == Phase::Staged && change(s, now, mine)) {
        notify_->stages()->staged.fetch_sub(1);
        *word = mine;
        return SQLITE_OK;
    }
    now = s.word.load();
    if (phaseOf(now) == Phase::Done) {
        *result = s.result, *settled = true;
        *word = now;
        return SQLITE_OK;
    }
    assert(phaseOf(now) == Phase::Claimed);
    Use u = use(kStagedToken);
    const int rc = u.integer(1, slot).step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    const bool committed = rc == SQLITE_ROW && u.integerAt(0) == s.token;
    if (!change(s, now, mine)) return takeBack(slot, word, settled, result);   // Done meanwhile
    *word = mine;
    if (committed) *result = s.result, *settled = true;
    return SQLITE_OK;
}

// Inside the holder's transaction: claims and inserts every entry staged for
// this file with this transaction's durability, into *batch; false when
// one failed (the caller's transaction is as before: the entries went in
// under a savepoint, rolled back, and their slots are Staged again).
int StoreFile::claimEach(int ownSlot, std::vector<Combined> *batch, std::string *detail) {
    StageArea &area = *notify_->stages();
    const uint8_t synced = durability_ == Durability::Synced;
    for (int i = 0; i < kStageSlots && area.staged.load() > 0; ++i) {
        Stage &s = area.slots[i];
        const uint64_t w = s.word.load();
        if (i == ownSlot || phaseOf(w) != Phase::Staged) continue;
        if (s.device != stageDevice_ || s.inode != stageInode_ || (s.synced && !synced)) continue;
        if (!processAlive(ownerOf(w))) {
            if (change(s, w, stageWord(0, generationOf(w) + 1, Phase::Free))) area.staged.fetch_sub(1);
            continue;
        }
        const uint64_t claimed = stageWord(ownerOf(w), generationOf(w), Phase::Claimed);
        s.claimer.store(self());    // only a lock holder claims: no other holder writes it now
        if (!change(s, w, claimed)) continue;
        area.staged.fetch_sub(1);
        // Read before the payload, which sendFor and takeFor check again.
        const int64_t token = s.token;
        int rc = s.kind == kStagedTake ? takeFor(i, claimed, batch, detail) : sendFor(i, claimed, batch, detail);
        if (rc != kOk) return rc;
        if (batch->empty() || batch->back().slot != i) continue;
        Use u = use(kRecordStaged);
        rc = u.integer(1, i).integer(2, token).step();
        if (rc != SQLITE_DONE) return fail(rc, detail);
    }
    return kOk;
}

void StoreFile::claimStaged(int ownSlot, std::vector<Combined> *batch) {
    StageArea *area = notify_->stages();
    if (!area || area->staged.load() == 0 || !knowStoreFile()) return;
    std::string detail;
    if (use(kSavepointStaged).step() != SQLITE_DONE) return;
    if (claimEach(ownSlot, batch, &detail) == kOk) {
        use(kReleaseStaged).step();
        return;
    }
    use(kRollbackToStaged).step();
    use(kReleaseStaged).step();
    finishStaged(*batch, false);
    batch->clear();
}

// A staged send, claimed (word), inserted in the holder's transaction.
int StoreFile::sendFor(int slot, uint64_t word, std::vector<Combined> *batch, std::string *detail) {
    Stage &s = notify_->stages()->slots[slot];
    Send e;
    readStage(s, &e);
    // A slot whose owner died may be taken back under the read.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.word.load() != word) return kOk;
    batch->push_back({slot, word, kOk, e.queueId, e.name});
    int result = kOk;
    const int rc = insertSend(e, &result, detail);
    s.result = batch->back().result = result;
    return rc;
}

// After the holder's transaction: each claimed slot Done with its result
// when committed, else Staged again.
void StoreFile::finishStaged(const std::vector<Combined> &batch, bool committed) {
    if (batch.empty()) return;
    StageArea &area = *notify_->stages();
    uint32_t answered = 0;
    for (const Combined &c : batch) {
        Stage &s = area.slots[c.slot];
        if (committed) {
            change(s, c.word, stageWord(ownerOf(c.word), generationOf(c.word), Phase::Done));
            answered |= wakeBit(c.slot);
        } else if (change(s, c.word, stageWord(ownerOf(c.word), generationOf(c.word), Phase::Staged))) {
            area.staged.fetch_add(1);
        }
    }
    wakeOwners(area, answered);
    for (const Combined &c : batch) {
        if (committed && c.result == kOk && !c.name.empty()) {
            notify_->post(c.name);
            notify_->countSend(c.name, c.queueId);
        }
    }
}

// Takes the lock without waiting (kLockTaken when another writer holds it)
// and makes the caller's change (work, which answers an engine code and
// *result) with every change staged for this file. ownSlot: the caller's
// slot when it staged its change (ownWord its word), else -1; its change
// may then turn out made already by another's commit, with *result as that
// one answered.
int StoreFile::holdAndCombine(int ownSlot, uint64_t ownWord, const std::function<int(int *)> &work,
                              int *result, std::string *detail) {
    lockWait_.stamp = notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    // An owner only tries; a writer that staged nothing waits as without
    // staging until another writer waits too.
    lockWait_.noWait = ownSlot >= 0;
    lockWait_.giveWay = ownSlot < 0, lockWait_.gaveWay = false, lockWait_.pid = self();
    int rc = use(kBegin).step();
    lockWait_.noWait = lockWait_.giveWay = false;
    // A staged change stays staged until its owner holds the lock.
    if (rc != SQLITE_DONE && (ownSlot >= 0 || lockWait_.gaveWay)) return kLockTaken;
    rc = rc == SQLITE_DONE ? kOk : fail(rc, detail);
    bool settled = false;
    std::vector<Combined> batch;
    if (rc == kOk && ownSlot >= 0) {
        const int native = takeBack(ownSlot, &ownWord, &settled, result);
        if (native != SQLITE_OK) rc = fail(native, detail);
    }
    // An answer a holder wrote and never committed is not the caller's.
    if (rc == kOk && !settled && ownSlot >= 0) notify_->stages()->slots[ownSlot].answered = 0;
    if (rc == kOk && !settled) rc = work(result);
    if (rc == kOk && !settled) claimStaged(ownSlot, &batch);
    if (rc == kOk && !settled) rc = exec(kCommit, detail);
    if (!sqlite3_get_autocommit(db_)) exec(kRollback, detail);
    if (!lockWait_.released) notify_->afterWrite(lockWait_.file);
    // For the tests of a holder killed between its commit and its answers.
    static const bool dieAfterCommit = std::getenv("DQAPI_TEST_DIE_AFTER_COMBINING") != nullptr;
    if (dieAfterCommit && rc == kOk && !settled && !batch.empty()) raise(SIGKILL);
    finishStaged(batch, rc == kOk && !settled);
    return rc;
}
}  // namespace sqlite
}  // namespace dq
