// Writers' turns at a store file's write lock, SQLite's side: every write
// transaction takes its turn (inTurn), and a connection that finds the lock
// taken waits in its busy handler, in turns on the notification file
// (notify.cpp, "Writers' turns", has the mechanism and its reasons) or, for
// a connection without one, in blind steps. The release is counted by the
// commit hook (checkpoints.cpp) as soon as the commit has left the lock; a
// transaction that only read counts none. A new kind of write transaction
// goes through inTransaction, or inTurn for a single statement. Where
// changes are staged (combine.cpp), a writer that may stage its own counts
// itself as waiting while it waits, and gives up its wait (giveWay) as
// soon as another writer waits too.
#include "sqlite/write_turns.h"

#include <cassert>
#include <ctime>

#include "errors.h"
#include "sqlite/store_file.h"

namespace dq {
namespace sqlite {

// Waits for the write lock in turns (notify.cpp); the stand-in for a
// notification file that could not be mapped waits in blind steps.
int waitForTurn(void *context, int attempts) {
    LockWait *wait = static_cast<LockWait *>(context);
    assert(wait && wait->notify);
    const auto now = std::chrono::steady_clock::now();
    if (wait->noWait) return 0;
    if (attempts == 0) wait->since = now;
    if (now - wait->since >= std::chrono::milliseconds(kBusyTimeoutMillis)) return 0;
    StageArea *area = wait->giveWay ? wait->notify->stages() : nullptr;
    if (area && (wait->notify->staging() == Staging::Always || crowded(*area, wait->file, wait->pid))) {
        wait->gaveWay = true;
        return 0;
    }
    const int entry = area ? enterWait(*area, wait->file, wait->pid) : -1;
    wait->notify->awaitTurn(wait->file, attempts, &wait->stamp);
    if (area) leaveWait(*area, wait->file, entry, wait->pid);
    return 1;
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
    blindLockStep(attempts);
    return 1;
}

void blindLockStep(int attempts) {
    const long micros = attempts < 5 ? 200L << attempts : 5000L;
    timespec pause = {0, micros * 1000L};
    nanosleep(&pause, nullptr);
}

// Every write takes its turn at the file's write lock (notify.cpp).
int StoreFile::inTurn(const std::function<int()> &work) {
    lockWait_.stamp = notify_->beforeWrite(lockWait_.file);
    lockWait_.released = false;
    int rc = work();
    if (!lockWait_.released) notify_->afterWrite(lockWait_.file);
    return rc;
}

int StoreFile::inTransaction(Durability d, std::string *detail, const std::function<int()> &work) {
    int rc = setDurability(d, detail);
    if (rc != kOk) return rc;
    return inTurn([&] {
        int rc = exec(kBegin, detail);
        if (rc != kOk) return rc;
        rc = work();
        if (rc == kOk) rc = exec(kCommit, detail);
        if (rc != kOk && !sqlite3_get_autocommit(db_)) exec(kRollback, detail);
        return rc;
    });
}

}  // namespace sqlite
}  // namespace dq
