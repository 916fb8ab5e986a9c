// Room on a full disk. A store that filled its disk must still let its
// consumers drain it, and every change, a take included, writes to the WAL
// first. So the room a store has left is measured (the file system's free
// bytes, plus the store's free pages, less what the WAL will still add to the
// main file when it is checkpointed), and a send or create is refused with
// kStoreFull while that is below kReserveBytes: the reserve is for takes,
// clears and deletes. Below kLowSpaceBytes the store works tight: each commit
// is followed by a checkpoint, so the WAL starts over in the space it already
// holds instead of growing. One transaction over a whole queue writes as much
// WAL as the queue fills, so when the room left is tight or less than the
// store, a clear or a delete removes the entries in steps of kStepEntries,
// one transaction and a checkpoint each (one that fails midway leaves the
// entries it did not reach). Room is measured at most every kMeasureMillis
// while there is plenty, and on every call below kCloseWatchBytes.
//
// A new kind of change that adds to the store asks roomFor first and calls
// relieve after its commit; one that removes a queue's entries in one
// transaction goes in steps when removeInStepsNow says so.
#include <ctime>

#include <algorithm>
#include <cassert>

#include "clock.h"
#include "errors.h"
#include "sqlite/on_disk.h"
#include "sqlite/store_file.h"

namespace dq {
namespace sqlite {
namespace {

// A take commits about 16 KiB of WAL (4 pages with a 1 KiB entry); the
// reserve holds 16 of them even when the WAL cannot start over.
constexpr int64_t kReserveBytes = 256 * 1024;
constexpr int64_t kMeasureMillis = 50;
constexpr int kStepEntries = 64;
// What one commit is taken to add to the WAL until room is measured again:
// each rewrites the pages it touched, about 4 for a send or a take.
constexpr int64_t kPagesPerCommit = 4;

}  // namespace

void StoreFile::measureSpace() {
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
    assert(pageBytes_ > 0);
    storeBytes_ = u.integerAt(0) * pageBytes_;
    const int64_t growth = storeBytes_ - fileBytes;
    spaceLeft_ = freeBytes + u.integerAt(1) * pageBytes_ - std::max<int64_t>(growth, 0);
}

int StoreFile::roomFor(size_t bytes) {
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
void StoreFile::relieve(bool always) {
    if (spaceLeft_ != kUnmeasured) spaceLeft_ -= kPagesPerCommit * pageBytes_;
    measureSpace();
    if (always || lowOnSpace())
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// One transaction over a queue may write to the WAL as much as the queue
// holds, at most the whole store: go in steps when the room left is less.
bool StoreFile::removeInStepsNow() {
    measureSpace();
    return lowOnSpace() || spaceLeft_ < storeBytes_;
}

// As many entries as the queue has now, oldest first, kStepEntries per
// transaction; what others send meanwhile stays.
int StoreFile::removeInSteps(const Queue &q, Durability d) {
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

}  // namespace sqlite
}  // namespace dq
