/*
** Waiting receives and writers' turns across processes.
**
** A receive that finds no entry must sleep until another process sends to
** the queue, without polling, and wake within microseconds. Every process
** that opens a system's store also maps "<store>.notify": slots shared by
** all of them (MAP_SHARED), each a change counter, a waiter count and the
** tag of the queue its waiters wait on. A queue name hashes to one slot.
**
**   waiter                                 writer
**   s = stamp(q)          (read counter)   commit the append
**   try take: none                         post(q): counter++ (seq-cst)
**   await(q, s): waiters++ (seq-cst)                if waiters: wake ONE
**                FUTEX_WAIT(counter, s)
**                waiters--
**   loop: stamp, try take again;
**         took nothing after a wake: passOn(q) wakes the next one
**
** The stamp is read before the take, so a send that commits after the take
** looked changes the counter, and FUTEX_WAIT, which compares the counter
** with s inside the kernel, returns at once: no wake-up is lost there. The
** waiter count lets a writer skip the wake system call when nobody sleeps;
** both sides use sequentially consistent operations, so either the writer
** sees the waiter or the waiter sees the new counter. The futexes are not
** private, as they live in a shared file mapping across processes.
**
** One wake per entry, passed on. An append wakes one sleeper, not all of
** them: with eight consumers on a queue, a herd of eight would run seven
** empty take transactions per entry, each queueing for the write lock.
** The kernel wakes sleepers of equal priority in the order they went to
** sleep, so the one woken slept before the change ("stale"). When it then
** takes nothing, the wake may still be owed to someone else: its key did
** not match, its buffer was too small, another queue shares the slot, or
** it stopped waiting; so it calls passOn, which wakes the next sleeper. A
** sleeper that went back to sleep after the change has already looked at
** the queue as it is ("fresh"): when a passed-on wake reaches it, await
** finds the counter still equal to its stamp and sleeps on without a take
** or a further hand-over. Fresh sleepers queue behind the stale ones, so the
** chain ends there, after every stale sleeper had its look. A non-keyed
** waiter that found the queue empty passes on only when its slot is mixed
** (two queues' waiters have met there, told apart by their tags; a slot
** stays mixed for the life of the file): the entry went to a taker that
** was not asleep. A clear or a drop wakes everyone (postAll).
**
** A crashed waiter leaves its count behind; writers then make a needless
** wake call, nothing worse. The store caps each sleep, so a writer that
** could not map the file, or a wake lost to a sleeper of real-time priority
** jumping the order, delays a waiter by at most that cap instead of forever.
**
** Writers' turns. The store's write lock is SQLite's: a writer that finds
** it taken gets SQLITE_BUSY and calls its busy handler, which waits and
** lets SQLite try again. Sleeping blind lets a writer sleep long after the
** lock is free and then lose the race to writers that never slept, again
** and again. Here each store file has a turn slot (release counter, sleeper
** count, claim). A writer's first kSpinAttempts attempts watch the release
** counter, yielding the CPU, for at most kSpinMicros each (about two
** transactions) and try again as soon as it moves; the next ones sleep
** blind, in steps of kFirstStepMicros doubling to 16 times that; one that
** has lost kClaimAfterAttempts times (about 22 ms) claims the file's next
** turn:
**
**   claimant                               writer holding the lock
**   s = beforeWrite()    (read releases)   commit (or roll back)
**   BEGIN: busy, ..., claim = pid          afterWrite: releases++ (seq-cst)
**   awaitTurn: sleepers++, FUTEX_WAIT(releases, s)   claim? FUTEX_WAKE one
**   BEGIN again                            next beforeWrite: claim stands,
**   commit: afterWrite clears the claim      give it kDeferMicros first
**
** The stamp read before the first attempt makes this the waiter/writer
** pair above: a release between a failed attempt and the watch or the
** sleep is never waited through. The release is counted as soon as the
** commit has left the lock, before its checkpoint (the store's WAL hook),
** so nobody waits for another's flush to the disk; a transaction that only
** read counts none. One claim stands at a time; a claim whose holder died
** lapses after kClaimReleases releases. The watch keeps nothing in the
** file, so a writer that dies watching leaves nothing behind.
**
** Two watches took the wake-up's 99th percentile from 8 to 12 times the
** median to about 4, for at most 0.1 ms of CPU a write; a third cost
** throughput (bench/RESULTS.md, "Writers' turns", has the figures and the
** variants tried). The claim is a last resort that makes sure no writer
** loses for ever. The sleeps are bounded
** (kTurnSleepMillis), as a busy lock can also be a reader's recovery or a
** writer of an older engine that counts no release.
**
** Where the writes sync (a forced queue, the durable mode), and on a file
** that more than 24 processes write to, a writer that finds the lock taken
** while another writer waits too stages its change in the stage area and
** sleeps, and the holder makes the staged changes in its own transaction,
** with one commit (and one sync) for all, and wakes their owners
** (combine.cpp, "combining"). A forced queue's pool then moves 3 to 5
** times one pair's entries, and a crowd of 16 pairs on a queue that does
** not sync stops falling below one pair's. Elsewhere it stays off: every
** staged change costs a sleep and a wake-up, which 2 and 4 pairs on a
** queue that does not sync lose a fifth of their entries to;
** bench/RESULTS.md, "Combining", has the figures.
**
** The same file holds, at a fixed offset past the slots, a table of
** per-queue send and receive counts for dqadmin stats: each count is one
** atomic add in memory every process maps anyway, so counting writes no
** page of the store. A hash of the queue's name and store id picks a short
** run of table rows; the queue claims a free one with a compare-and-swap,
** and gives it back when it is deleted. The rows are allocated on the disk when the table is
** made (posix_fallocate), so a full disk cannot fault a later count; when
** that fails the file works without counts. Past the table, only where
** combining is not switched off (combine.cpp), lie the slots of staged
** sends and takes (staged.h), allocated the same way; each release of a
** write lock then pokes one owner still waiting there.
**
** The slots and turns are allocated on the disk too, by every process
** before it maps them: a page of a sparse file that a full disk has no room
** for kills the process that first touches it (SIGBUS). Without that room
** the store answers kStoreFull. The file must belong to the store's owner,
** as its owner could truncate it under every process that maps it; it is
** made with the store's permission bits, so that the users who share a
** store share its wake-ups.
**
** To use this from another backend: open the file next to its store and
** call post after each commit that adds an entry (postAll after a clear or
** a drop); a waiter that took nothing after a true await calls passOn. A
** server backend may instead use its own channel behind Store::awaitChange.
** A new kind of change decides between post (only one taker can use it) and
** postAll (every waiter must see it); a new way for a woken waiter to leave
** without an entry must call passOn, or a wake-up is lost.
*/
#include "sqlite/notify.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "clock.h"
#include "errors.h"
#include "safe_file.h"
#include "sqlite/name_hash.h"
#include "stop_signals.h"

namespace dq {

struct NotifyFile::Slot {
    std::atomic<uint32_t> changes;
    std::atomic<uint32_t> waiters;
    std::atomic<uint32_t> tag;          // the first queue whose waiter slept here
    std::atomic<uint32_t> mixed;        // 1 once a waiter of another queue slept here too
};

struct NotifyFile::Turn {
    std::atomic<uint32_t> releases;
    std::atomic<uint32_t> sleepers;
    std::atomic<uint32_t> claim;        // process id of the claimant, 0 for none
    std::atomic<uint32_t> claimedAt;    // releases when the claim was made
};

struct NotifyFile::Tally {
    std::atomic<uint64_t> queueKey; // tallyKey(name, id); 0: free
    std::atomic<uint64_t> sends;
    std::atomic<uint64_t> receives;
};

namespace {

// The file's layout, which every process of every version shares: a slot
// and a turn are 16 bytes, a row of the count table 24 (NotifyFile::open
// asserts the structs above to these sizes).
constexpr size_t kSlotBytes = 16;
constexpr size_t kTurnBytes = 16;
constexpr size_t kTallyRowBytes = 24;
constexpr size_t kSlotCount = 512;
constexpr size_t kTurnCount = 64;
constexpr size_t kTurnsOffset = kSlotCount * kSlotBytes;
constexpr size_t kFileSize = kTurnsOffset + kTurnCount * kTurnBytes;
constexpr int kSpinAttempts = 2;
constexpr int64_t kSpinMicros = 50;
constexpr int kClaimAfterAttempts = 12;
constexpr long kFirstStepMicros = 200;
constexpr uint32_t kClaimReleases = 8;
constexpr int64_t kDeferMicros = 100;
constexpr int64_t kTurnSleepMillis = 2;

static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32-bit");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "atomics shared between processes hold no lock of this one");

// The count table starts well past the slots, so that the slots may grow
// without moving it; 4096 rows of 24 bytes, a queue probing 16 of them.
constexpr off_t kTallyOffset = 64 * 1024;
constexpr size_t kTallyCount = 4096;
constexpr size_t kTallyProbe = 16;
constexpr size_t kTallyBytes = kTallyCount * kTallyRowBytes;
static_assert(kFileSize <= static_cast<size_t>(kTallyOffset), "the slots end before the count table");

// The staged sends and takes (combine.cpp) past the count table. Which
// writers stage: by default those of a call whose writes sync and those of
// a crowded file (combine.cpp, stagesFor); DQAPI_COMBINE_SENDS=0 none (the
// area is not mapped), 1 every send and plain take, 2 every one whenever
// the lock is taken (for tests).
constexpr off_t kStageOffset = 192 * 1024;
static_assert(kTallyOffset + off_t(kTallyBytes) <= kStageOffset, "the count table ends before the stages");
sqlite::Staging stagingWanted() {
    const char *on = std::getenv("DQAPI_COMBINE_SENDS");
    if (!on || !*on) return sqlite::Staging::Synced;
    if (std::strcmp(on, "1") == 0) return sqlite::Staging::All;
    if (std::strcmp(on, "2") == 0) return sqlite::Staging::Always;
    return sqlite::Staging::Off;
}

// A queue's key in the count table: its name and store id in 64 bits, never
// 0. Ids alone could repeat where queues live in more than one file.
uint64_t tallyKey(const std::string &name, int64_t id) {
    uint64_t h = sqlite::nameHash64(name, sqlite::kFnvBasis64);
    h ^= static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ull;
    return h ? h : 1;
}

// The first row a key may use: its top 12 bits, mixed once more.
size_t firstRow(uint64_t key) { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 52); }

// Never 0, which marks a slot no waiter has used yet.
uint32_t tagOf(const std::string &name) { return sqlite::nameHash32(name, 0x9e3779b9u) | 1u; }

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, timeout, nullptr, 0);
}

// Sleep while *word equals value, at most millis; 0 when woken by a wake
// call, else -1 with errno (EAGAIN: it differed already; ETIMEDOUT; EINTR).
long sleepOn(std::atomic<uint32_t> *word, std::atomic<uint32_t> *sleepers, uint32_t value,
             int64_t millis) {
    timespec span = spanOf(millis);
    sleepers->fetch_add(1);
    long rc = futex(word, FUTEX_WAIT, value, millis < 0 ? nullptr : &span);
    sleepers->fetch_sub(1);
    return rc;
}

}  // namespace

namespace {

// The file's descriptor, opened or made as NotifyFile::open says; -1 with
// *error and *refusal when it cannot be used.
int openBeside(const std::string &path, const sqlite::StoreFileKind &store, std::string *error, int *refusal) {
    const uid_t self = geteuid();
    const bool mayMake = self == store.owner || self == 0;
    int fd = mayMake ? openOwnFile(path, O_RDWR | O_CREAT | O_EXCL, store.mode, error) : -1;
    if (fd >= 0) {
        sqlite::giveStoreKind(fd, store);
    } else if (!mayMake || errno == EEXIST) {
        fd = openOwnFile(path, O_RDWR, 0, error);
    }
    if (fd < 0) {
        const int err = errno;
        *refusal = err == ELOOP || err == EINVAL ? kStoreOpen : sqlite::outOfDescriptors(err) ? kTooManyFiles : kOk;
        if (*refusal == kTooManyFiles) *error = sqlite::tooManyFilesDetail(path, err);
        return -1;
    }
    // Its owner could truncate it under every process that maps it, which
    // then dies on its next access.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid != store.owner) {
        *error = path + " belongs to user " + userName(st.st_uid) + ", not to the store's owner " +
                 userName(store.owner);
        *refusal = kStoreOpen;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<NotifyFile> NotifyFile::open(const std::string &path, const sqlite::StoreFileKind &store,
                                             std::string *error, int *refusal) {
    static_assert(sizeof(Slot) == kSlotBytes && sizeof(Turn) == kTurnBytes && sizeof(Tally) == kTallyRowBytes,
                  "the shared layout is the file's");
    int ignored;
    if (!refusal) refusal = &ignored;
    *refusal = kOk;
    int fd = openBeside(path, store, error, refusal);
    if (fd < 0) return nullptr;
    // A page of a sparse file that the disk has no room for faults the
    // process that touches it (SIGBUS), so the slots are allocated before
    // they are mapped. Allocating only ever adds zero bytes and never
    // shrinks the file, so processes doing it at once agree on the result.
    const int err = posix_fallocate(fd, 0, kFileSize);
    if (err != 0) {
        *error = path + ": " + std::strerror(err);
        *refusal = err == ENOSPC || err == EDQUOT ? kStoreFull : kOk;
        ::close(fd);
        return nullptr;
    }
    void *map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    void *tallies = MAP_FAILED;
    if (posix_fallocate(fd, kTallyOffset, kTallyBytes) == 0)
        tallies = mmap(nullptr, kTallyBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kTallyOffset);
    void *stages = MAP_FAILED;
    const sqlite::Staging staging = stagingWanted();
    if (staging != sqlite::Staging::Off && posix_fallocate(fd, kStageOffset, sqlite::kStageAreaBytes) == 0)
        stages = mmap(nullptr, sqlite::kStageAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kStageOffset);
    return std::unique_ptr<NotifyFile>(
        new NotifyFile(fd, map, tallies == MAP_FAILED ? nullptr : static_cast<Tally *>(tallies),
                       stages == MAP_FAILED ? nullptr : static_cast<sqlite::StageArea *>(stages),
                       staging));
}

NotifyFile::NotifyFile(int fd, void *map, Tally *tallies, sqlite::StageArea *stages, sqlite::Staging staging)
    : fd_(fd), map_(map), tallies_(tallies), stages_(stages), staging_(staging),
      pid_(static_cast<uint32_t>(getpid())) {}

NotifyFile::~NotifyFile() {
    if (stages_) munmap(stages_, sqlite::kStageAreaBytes);
    if (tallies_) munmap(tallies_, kTallyBytes);
    munmap(map_, kFileSize);
    ::close(fd_);
}

NotifyFile::Tally *NotifyFile::tallyOf(uint64_t queueKey, bool claim) const {
    static_assert(sizeof(Tally) * kTallyCount == kTallyBytes, "rows of 24 bytes");
    assert(queueKey != 0);   // 0 marks a free row (tallyKey never gives it)
    if (!tallies_) return nullptr;
    const size_t first = firstRow(queueKey);
    for (size_t i = 0; i < kTallyProbe; ++i) {
        Tally &t = tallies_[(first + i) % kTallyCount];
        if (t.queueKey.load() == queueKey) return &t;
    }
    if (!claim) return nullptr;
    for (size_t i = 0; i < kTallyProbe; ++i) {
        Tally &t = tallies_[(first + i) % kTallyCount];
        uint64_t expected = 0;
        if (t.queueKey.compare_exchange_strong(expected, queueKey) || expected == queueKey) return &t;
    }
    return nullptr;
}

void NotifyFile::countSend(const std::string &queueName, int64_t queueId) {
    if (Tally *t = tallyOf(tallyKey(queueName, queueId), true)) t->sends.fetch_add(1, std::memory_order_relaxed);
}

void NotifyFile::countReceive(const std::string &queueName, int64_t queueId) {
    if (Tally *t = tallyOf(tallyKey(queueName, queueId), true)) t->receives.fetch_add(1, std::memory_order_relaxed);
}

bool NotifyFile::counts(const std::string &queueName, int64_t queueId, uint64_t *sends,
                        uint64_t *receives) const {
    *sends = *receives = 0;
    const uint64_t key = tallyKey(queueName, queueId);
    if (const Tally *t = tallyOf(key, false)) {
        *sends = t->sends.load(std::memory_order_relaxed);
        *receives = t->receives.load(std::memory_order_relaxed);
        return true;
    }
    // Not counted yet: counted from zero when it has a row to go to.
    if (!tallies_) return false;
    const size_t first = firstRow(key);
    for (size_t i = 0; i < kTallyProbe; ++i)
        if (tallies_[(first + i) % kTallyCount].queueKey.load() == 0) return true;
    return false;
}

void NotifyFile::forgetCounts(const std::string &queueName, int64_t queueId) {
    if (Tally *t = tallyOf(tallyKey(queueName, queueId), false)) {
        t->sends.store(0);
        t->receives.store(0);
        t->queueKey.store(0);
    }
}

NotifyFile::Slot &NotifyFile::slotOf(const std::string &queueName) const {
    return static_cast<Slot *>(map_)[sqlite::nameHash32(queueName, 2166136261u) % kSlotCount];
}

NotifyFile::Turn &NotifyFile::turnOf(uint32_t file) const {
    return reinterpret_cast<Turn *>(static_cast<char *>(map_) + kTurnsOffset)[file % kTurnCount];
}

uint32_t NotifyFile::stamp(const std::string &queueName) const {
    return slotOf(queueName).changes.load();
}

int NotifyFile::post(const std::string &queueName) {
    Slot &slot = slotOf(queueName);
    slot.changes.fetch_add(1);
    if (slot.waiters.load() == 0) return 0;
    long woken = futex(&slot.changes, FUTEX_WAKE, 1, nullptr);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

void NotifyFile::postAll(const std::string &queueName) {
    Slot &slot = slotOf(queueName);
    slot.changes.fetch_add(1);
    if (slot.waiters.load() != 0) futex(&slot.changes, FUTEX_WAKE, INT_MAX, nullptr);
}

bool NotifyFile::await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis) {
    Slot &slot = slotOf(queueName);
    const uint32_t tag = tagOf(queueName);
    uint32_t seen = 0;
    if (!slot.tag.compare_exchange_strong(seen, tag) && seen != tag && slot.mixed.load() == 0)
        slot.mixed.store(1);
    const int64_t deadline = timeoutMillis < 0 ? 0 : monotonicMillis() + timeoutMillis;
    // A futex cannot wake on a pending stop signal, so the sleep comes in
    // slices that look for one (stop_signals.h); EINTR from another
    // signal's handler, or a slice that ran out, is just another look. A
    // sleeper that looks again goes back behind the others, as a fresh one.
    for (int64_t left = timeoutMillis; !stopPending();) {
        if (sleepOn(&slot.changes, &slot.waiters, stamp, stopSliceMillis(left)) == 0) {
            if (slot.changes.load() != stamp) return true;
            // A passed-on wake reached a waiter that has looked since the
            // last change: the chain ends here, and this waiter sleeps on.
        } else if (errno == EAGAIN || slot.changes.load() != stamp) {
            return false;
        }
        if (timeoutMillis >= 0 && (left = deadline - monotonicMillis()) <= 0) return false;
    }
    return false;
}

int64_t NotifyFile::waiters(const std::string &queueName) const {
    const Slot &slot = slotOf(queueName);
    const uint32_t asleep = slot.waiters.load();
    if (asleep == 0) return 0;
    if (slot.mixed.load() != 0) return -1;
    return slot.tag.load() == tagOf(queueName) ? asleep : 0;
}

void NotifyFile::passOn(const std::string &queueName, bool entriesMayRemain) {
    Slot &slot = slotOf(queueName);
    if ((entriesMayRemain || slot.mixed.load() != 0) && slot.waiters.load() != 0)
        futex(&slot.changes, FUTEX_WAKE, 1, nullptr);
}

namespace {

bool claimStands(NotifyFile::Turn &turn, uint32_t *claimant) {
    *claimant = turn.claim.load();
    return *claimant != 0 && turn.releases.load() - turn.claimedAt.load() < kClaimReleases;
}

}  // namespace

uint32_t NotifyFile::beforeWrite(uint32_t file) {
    Turn &turn = turnOf(file);
    uint32_t claimant;
    if (claimStands(turn, &claimant) && claimant != pid_) {
        // Give the claimant, woken by the last release, a moment alone at
        // the lock.
        const int64_t until = monotonicMicros() + kDeferMicros;
        while (turn.claim.load() == claimant && monotonicMicros() < until) sched_yield();
    }
    return turn.releases.load();
}

void NotifyFile::awaitTurn(uint32_t file, int attempt, uint32_t *stamp) {
    Turn &turn = turnOf(file);
    uint32_t claimant;
    if (attempt >= kClaimAfterAttempts && !claimStands(turn, &claimant)) {
        uint32_t expected = turn.claim.load();
        turn.claimedAt.store(turn.releases.load());
        turn.claim.compare_exchange_strong(expected, pid_);
    }
    if (claimStands(turn, &claimant) && claimant == pid_) {
        sleepOn(&turn.releases, &turn.sleepers, *stamp, kTurnSleepMillis);
    } else if (attempt < kSpinAttempts) {
        // Yielding, so that a holder that shares this CPU runs first.
        const int64_t until = monotonicMicros() + kSpinMicros;
        while (turn.releases.load() == *stamp && monotonicMicros() < until) sched_yield();
    } else {
        const int step = attempt - kSpinAttempts;
        timespec pause = {0, (kFirstStepMicros << (step < 4 ? step : 4)) * 1000L};
        nanosleep(&pause, nullptr);
    }
    *stamp = turn.releases.load();
}

void NotifyFile::afterWrite(uint32_t file) {
    Turn &turn = turnOf(file);
    uint32_t claimant;
    if (stages_ && stages_->staged.load() != 0) sqlite::pokeStaged(*stages_, pid_);
    if (!claimStands(turn, &claimant)) {
        turn.releases.fetch_add(1);
        return;
    }
    if (claimant == pid_) turn.claim.store(0);
    turn.releases.fetch_add(1);
    if (claimant != pid_ && turn.sleepers.load() != 0) futex(&turn.releases, FUTEX_WAKE, 1, nullptr);
}

}  // namespace dq
