// Room on a full disk. A store that filled its disk must still let its
// consumers drain it, and every change, a take included, writes to the WAL
// first. So the room a store has left is measured (the file system's free
// bytes, plus the file's free pages, less what the WAL will still add to
// the main file when it is checkpointed), and a send or create is refused
// with kStoreFull while that is below kReserveBytes: the reserve is for
// takes, clears and deletes. The room is the store's, not one file's: the
// store file and every queue file share the disk, so what the other files'
// logs will still add to them (as each one's -shm says) counts too, and so
// does kFileReserveBytes for each file, which it needs to be opened again
// (its -shm and a log of a few commits) and drained once every process has
// let go of it (StoreRoom surveys the files). Below kLowSpaceBytes the
// store works tight: each commit is followed by a checkpoint, so the WAL
// starts over in the space it already holds instead of growing; below
// kCloseWatchBytes the callers checkpoint at tightLogPages, which keeps the
// logs of all the store's files together within a kLogShare-th of the
// room, and the store's files are surveyed (with more room the other
// files cannot take it all between two measures). One transaction over a
// whole queue writes as much
// WAL as the queue fills, so when the room left is tight or less than the
// store, a clear or a delete removes the entries in steps of kStepEntries,
// one transaction and a checkpoint each (one that fails midway leaves the
// entries it did not reach). Room is measured at most every kMeasureMillis
// while there is plenty, and on every call below kCloseWatchBytes; the
// store's files are surveyed at most every kMeasureMillis, and for at most
// a tenth of the time.
//
// The reserve is an estimate, measured apart by every process: under load a
// log may still find no room (it could not start over, or its checkpoint
// has no room for what it adds), and a take that meets the full disk then
// cuts its log back (startLogOver) and tries again, for as long as a writer
// waits for the lock (StoreFile::take).
//
// A new kind of change that adds to the store asks roomFor first and calls
// relieve after its commit; one that removes a queue's entries in one
// transaction goes in steps when removeInStepsNow says so.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>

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
// A file opened again makes its -shm (32 KiB) and starts a log, which a
// few takes and a checkpoint each keep short; kept for as many files as
// processes open at once to drain them (a process holds at most 64 queue
// files open, system.cpp), not for every file of a store of thousands.
constexpr int64_t kFileReserveBytes = 64 * 1024;
constexpr int64_t kFilesReservedAtMost = 64;
// Where room is short, the logs of all the store's files keep to this
// share of it, and each to at most kTightLogPages, as SQLite's would.
constexpr int64_t kLogShare = 4;
constexpr int64_t kTightLogPages = 1024;
// The part of a -shm's header read (SQLite's WAL index header, in the
// machine's byte order): whether it is set up, the page size (1 for 64
// KiB) and the file's pages once the log is checkpointed.
constexpr size_t kShmHeaderBytes = 24;
constexpr size_t kShmIsInit = 12, kShmPageSize = 14, kShmPages = 20;
constexpr int kShmRegionBytes = 32768;

// The growth the -shm's header tells, for a main file of fileBytes.
int64_t growthOf(const volatile unsigned char *header, int64_t fileBytes) {
    unsigned char copy[kShmHeaderBytes];
    for (size_t i = 0; i < kShmHeaderBytes; ++i) copy[i] = header[i];
    if (copy[kShmIsInit] == 0) return 0;
    uint16_t pageSize;
    uint32_t pages;
    std::memcpy(&pageSize, copy + kShmPageSize, sizeof pageSize);
    std::memcpy(&pages, copy + kShmPages, sizeof pages);
    return std::max<int64_t>(static_cast<int64_t>(pages) * (pageSize == 1 ? 65536 : pageSize) - fileBytes, 0);
}

std::string fileNameOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// At most every kMeasureMillis, and at most a tenth of the time: a store
// of thousands of files takes milliseconds to survey.
void StoreRoom::survey() {
    const int64_t now = monotonicMillis();
    if (surveyedAt_ >= 0 && now - surveyedAt_ < std::max(kMeasureMillis, 10 * surveyMillis_)) return;
    struct Timing {
        StoreRoom *room;
        int64_t start;
        ~Timing() { room->surveyMillis_ = monotonicMillis() - start; }
    } timing{this, now};
    surveyedAt_ = now;
    files_ = 1;
    growth_.clear();
    const size_t slash = storePath_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : storePath_.substr(0, slash);
    const int storeDir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (storeDir >= 0) {
        surveyFile(storeDir, fileNameOf(storePath_));
        ::close(storeDir);
    }
    const int queueDir = open((storePath_ + ".queues").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queueDir < 0) return;
    const int listing = dup(queueDir);
    if (DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr) {
        while (dirent *e = readdir(dir)) {
            const size_t length = std::strlen(e->d_name);
            if (length <= 3 || std::strcmp(e->d_name + length - 3, ".db") != 0) continue;
            ++files_;
            surveyFile(queueDir, e->d_name);
        }
        closedir(dir);
    } else if (listing >= 0) {
        ::close(listing);
    }
    ::close(queueDir);
}

// An estimate: the header is read without the file's locks, and a log
// that was checkpointed since only makes the growth counted too large.
void StoreRoom::surveyFile(int dirFd, const std::string &name) {
    int64_t growth = 0;
    if (!held_ || !held_(name, &growth)) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        const int fd = openat(dirFd, (name + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        unsigned char header[kShmHeaderBytes];
        const bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
        ::close(fd);
        if (read) growth = growthOf(header, st.st_size);
    }
    if (growth > 0) growth_.push_back({name, growth});
}

int64_t StoreFile::logGrowth() {
    sqlite3_file *file = nullptr;
    volatile void *region = nullptr;
    sqlite3_int64 fileBytes = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || file->pMethods->xFileSize(file, &fileBytes) != SQLITE_OK ||
        file->pMethods->xShmMap(file, 0, kShmRegionBytes, 0, &region) != SQLITE_OK || !region)
        return 0;
    return growthOf(static_cast<volatile unsigned char *>(region), fileBytes);
}

int64_t StoreRoom::growthBesides(const std::string &fileName) const {
    int64_t bytes = 0;
    for (const Growth &g : growth_)
        if (g.name != fileName) bytes += g.bytes;
    return bytes;
}

int StoreFile::tightLogPages() const {
    const int64_t files = room_ ? room_->files() : 1;
    const int64_t share = std::max<int64_t>(spaceLeft_, 0) / (kLogShare * files * pageBytes_);
    return static_cast<int>(std::clamp<int64_t>(share, 1, kTightLogPages));
}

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
    // With plenty of room the other files cannot take it all before the
    // next measure; the survey (a stat and a read for each file) waits.
    if (room_ && spaceLeft_ < kCloseWatchBytes) {
        room_->survey();
        spaceLeft_ -= room_->growthBesides(fileNameOf(path_)) +
                      std::min(room_->files(), kFilesReservedAtMost) * kFileReserveBytes;
    }
}

int StoreFile::roomFor(size_t bytes, std::string *detail) {
    measureSpace();
    const int64_t left = spaceLeft_ - static_cast<int64_t>(bytes);
    if (spaceLeft_ == kUnmeasured || left - kPagesPerCommit * pageBytes_ >= kReserveBytes) {
        if (spaceLeft_ != kUnmeasured) spaceLeft_ = left;
        return kOk;
    }
    *detail = std::to_string(std::max<int64_t>(left - kPagesPerCommit * pageBytes_, 0) / 1024) +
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

// A checkpoint that copies the whole log back and cuts it to nothing: with
// the write lock taken in turn, as a writer's, and the log's readers waited
// for in blind steps (they let go of it without a release to wait for).
bool StoreFile::startLogOver() {
    int rc = SQLITE_OK;
    inTurn([&] {
        sqlite3_busy_handler(db_, waitForLock, nullptr);
        rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_handler(db_, waitForTurn, &lockWait_);
        return static_cast<int>(kOk);
    });
    return rc == SQLITE_OK;
}

// One transaction over a queue may write to the WAL as much as the queue
// holds, at most the whole store: go in steps when the room left is less.
bool StoreFile::removeInStepsNow() {
    measureSpace();
    return lowOnSpace() || spaceLeft_ < storeBytes_;
}

// As many entries as the queue has now, oldest first, kStepEntries per
// transaction; what others send meanwhile stays.
int StoreFile::removeInSteps(const Queue &q, Durability d, std::string *detail) {
    int64_t left = 0;
    int rc = count(q, &left, detail);
    while (rc == kOk && left > 0) {
        int64_t removed = 0;
        rc = inTransaction(d, detail, [&] {
            for (; removed < kStepEntries && removed < left; ++removed) {
                std::string key;
                int64_t seq;
                {
                    Use u = use(kFirstFifo);
                    int step = u.integer(1, q.id).step();
                    if (step == SQLITE_DONE) break;
                    if (step != SQLITE_ROW) return fail(step, detail);
                    key = u.textAt(0);
                    seq = u.integerAt(1);
                }
                int step = use(kDeleteEntry).integer(1, q.id).blob(2, {key.data(), key.size()})
                               .integer(3, seq).step();
                if (step != SQLITE_DONE) return fail(step, detail);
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
