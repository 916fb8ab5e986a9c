/*
** The embedded backend: a system's queues in SQLite store files on this
** machine, shared by every process that opens them. The only folder of the
** engine that includes sqlite3.h; its SQL is in statements.def. One
** mechanism a file:
**
**   system.cpp        the system the core talks to (SqliteSystem, a Store):
**                     which file holds a queue, and the waits
**   store_file.cpp    one store file (StoreFile): the calls on its queues
**   write_turns.cpp   writers' turns at a file's write lock
**   checkpoints.cpp   the commit hook and the checkpoint thread
**   room.cpp          room on a full disk: the reserve kept for consumers
**   reclaim.cpp       removing the files of deleted queues
**   open.cpp          making, checking, converting and opening a file
**   notify.cpp        the notification file: wake-ups, turn slots, counts
**   without_notify.cpp  the stand-in a system uses when that file could
**                     not be mapped: waits that poll, blind lock waits
**   vfs.cpp           the VFS that writes a log frame in one system call
**   on_disk.cpp       where a file may be made, its permissions, free space
**   queries.cpp       the SQL texts expanded from statements.def
**   native.h          the statement in use and the native codes (codeFor)
**   name_hash.h       the hashes that name queue files and place slots
**
** To add a mechanism of one file, give it a file here that opens with its
** overview, declare its StoreFile members and constants in store_file.h,
** and list it above; one that spans the system's files belongs here.
**
** A system spreads its queues over several store files, so that writers to
** separate queues do not take turns at one write lock.
**
**   <store>                  the store named in the systems file: its marks,
**                            and the queues made before queues had files of
**                            their own (they stay there, entries and all)
**   <store>.notify           the system's wake-ups and write turns (notify.cpp)
**   <store>.queues/          one file per queue made since, named by a hash
**     <16 hex digits>.db     of the queue's name, never by the name (a name
**                            may hold '/' or NUL); with its -wal and -shm
**
** A queue's attributes and entries live together in one file, which a
** queue's Queue::place names; every call on a queue goes to that file
** alone. Creating looks in the store first, so a queue of an older store is
** never made a second time beside it, then makes the queue in the file of
** its hash; two names with one hash share a file, which holds any number of
** queues like the store itself. Finding looks in the queue's file, then in
** the store. Listing reads the store and every file of the directory.
** Waits and wake-ups need no queue file: the system's one notification
** file has a slot per queue name, and a turn slot per store file.
**
** Every file is made as the store is: with the store file's group and
** permission bits whatever the umask (the directory gets the matching
** search bits), never through a symbolic link, and with the marks of a
** queue store, checked on every open. The directory is opened once, without
** following a link at its name, and held for the life of the system; each
** queue file is made through that descriptor (openat) and opened by SQLite
** by a name pinned to it (on_disk.h, pinnedName; vfs.cpp), with its -wal
** and -shm, so a directory swapped for a link after the check cannot
** redirect a file. Without /proc the names fall back to the directory's
** path, checked when it was opened.
**
** A queue's file goes when its last queue is deleted and no process has it
** open (reclaim.cpp); one that another process holds stays until a later
** delete or list finds it free, so the files follow the queues. A process
** that opens a file's name just as another removes it opens the name again
** (openNewFile), and a queue made again there never gets an old id. A file
** removed by hand under processes that have it open is noticed by each at
** its next call on it (removedUnderUs, one fstatat of the name), which then
** answers as for a deleted queue and lets the file go.
**
** To add a backend call: route it by the queue's place (fileOf), or, for
** a call about every queue, visit the store and each file (forEachFile).
*/
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <tuple>

#include "errors.h"
#include "sqlite/holders.h"
#include "sqlite/name_hash.h"
#include "sqlite/notify.h"
#include "sqlite/on_disk.h"
#include "sqlite/store_file.h"
#include "claim_sweeper.h"
#include "store.h"

namespace dq {
namespace {

using sqlite::StoreFile;

// Queue files a system keeps open: a third of the process's limit of open
// files (ulimit -n), at kDescriptorsPerFile each, and at most
// kOpenFilesMax; past that one is let go (and opened again when used), so a
// process that touches many queues stays within its descriptors and leaves
// the rest to the program. A file costs six (counted): the file and its log
// for the caller's connection and again for the checkpoint thread's, the
// log once more (vfs.cpp) and the -shm. At the usual limit of 1024, 56.
constexpr size_t kOpenFilesMax = 64;
constexpr size_t kDescriptorsPerFile = 6;
constexpr size_t kHashDigits = 16;
// Opens of a queue file that another process removed and made again in the
// meantime, before the open gives up (each one is a remove and a make by
// others between two system calls of this process: three processes making
// and deleting one queue in a loop met three in a row about once in 8000
// creates on a loaded machine).
constexpr int kReopenAttempts = 16;
// No sleep on the notification file lasts longer, so a waiter whose wake-up
// went astray (notify.cpp) looks again after this at the latest.
constexpr int64_t kLongestSleepMillis = 1000;

// The offset basis of the hash that names every queue's file. It is not
// FNV-1a's (kFnvBasis64, one digit longer), so the hash is not FNV-1a, and
// every queue file of every store made so far is named by it: changing it
// would leave them all unreachable (queue_files_test.cpp pins a few names).
constexpr uint64_t kQueueFileBasis = 1469598103934665603ull;

// Whether two looks at a name saw one file, unchanged. A file system reuses
// a removed file's inode number at once (ext4 does), so a file made again
// at the name may have the old one's; its change time tells them apart. A
// file the failed open changed (its schema made) is opened once more.
bool sameFile(const struct stat &before, const struct stat &after) {
    return after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
           after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

size_t openFilesAllowed() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kOpenFilesMax;
    return std::clamp<size_t>(limit.rlim_cur / 3 / kDescriptorsPerFile, 1, kOpenFilesMax);
}

uint64_t queueFileHash(const std::string &name) { return sqlite::nameHash64(name, kQueueFileBasis); }

std::string hexOf(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(kHashDigits, '0');
    for (size_t i = kHashDigits; i-- > 0; value >>= 4) text[i] = kDigits[value & 15];
    return text;
}

bool isQueueFileName(const char *name) {
    const size_t length = std::strlen(name);
    if (length != kHashDigits + 3 || std::strcmp(name + kHashDigits, ".db") != 0) return false;
    return std::all_of(name, name + kHashDigits, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Where a system whose store is at storePath keeps its queue files, and the
// file of the queue of that name.
std::string sqliteQueueDirectory(const std::string &storePath) { return storePath + ".queues"; }

std::string sqliteQueueFile(const std::string &storePath, const std::string &queueName) {
    return sqliteQueueDirectory(storePath) + "/" + hexOf(queueFileHash(queueName)) + ".db";
}

// The calling thread, as a claim's holder knows it: unique in the process.
uint64_t thisThread() {
    static std::atomic<uint64_t> next{1};
    static thread_local const uint64_t self = next++;
    return self;
}

class SqliteSystem;
std::unique_ptr<SqliteSystem> openSystem(const std::string &named, int *rc, std::string *detail);

class SqliteSystem final : public Store {
public:
    SqliteSystem(const std::string &path, std::shared_ptr<Notifier> notify, std::unique_ptr<StoreFile> store)
        : path_(path), directory_(sqliteQueueDirectory(path)), notify_(std::move(notify)),
          room_(std::make_shared<sqlite::StoreRoom>(
              path, [this](const std::string &name, int64_t *bytes) { return heldGrowth(name, bytes); })),
          store_(std::move(store)), holders_(path + ".holders", sqlite::storeFileKind(path)) {
        store_->useStoreRoom(room_);
    }
    ~SqliteSystem() override {
        // A child of fork has no sweeper thread, and what the parent's
        // held (its condition variable, its connections) is let go of,
        // never touched.
        if (owner_ != getpid()) {
            (void)sweeper_.release();
            (void)sweeping_.release();
        }
        sweeper_.reset();
        files_.clear();
        if (dirFd_ >= 0) ::close(dirFd_);
    }
    SqliteSystem(const SqliteSystem &) = delete;
    SqliteSystem &operator=(const SqliteSystem &) = delete;

    const std::string &user() const override { return store_->user(); }
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d, std::string *detail) override;
    int find(const std::string &name, Queue *out, std::string *detail) override;
    int list(std::vector<Queue> *out, std::string *detail) override;
    int count(const Queue &q, int64_t *entries, std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        return rc != kOk ? rc : from(s->count(q, entries, detail), detail);
    }
    int measure(const Queue &q, QueueMeasure *out, std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        return rc != kOk ? rc : from(s->measure(q, out, detail), detail);
    }
    int drop(const Queue &q, Durability d, std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        if (rc == kOk) forgetHeld(q);
        if (rc != kOk || (rc = from(s->drop(q, d, detail), detail)) != kOk) return rc;
        if (s != store_.get()) letGoOfFile(q.place);
        return kOk;
    }
    int clear(const Queue &q, Durability d, std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        if (rc == kOk) forgetHeld(q);
        return rc != kOk ? rc : from(s->clear(q, d, detail), detail);
    }
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &sender,
               Durability d, std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        return rc != kOk ? rc : from(s->append(q, data, key, sender, d, detail), detail);
    }
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out,
             std::string *detail) override;
    int setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail) override;
    void confirmHeld() override;
    int peek(const Queue &q, int32_t limit, const std::function<bool(const Entry &, ByteView)> &visit,
             std::string *detail) override {
        StoreFile *s;
        int rc = fileOf(q, &s, detail);
        return rc != kOk ? rc : from(s->peek(q, limit, visit, detail), detail);
    }
    // Waiting needs no file: the system's notification file serves them all.
    uint32_t changeStamp(const Queue &q) override { return notify_->stamp(q.name); }
    bool awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) override;
    void passOnChange(const Queue &q, bool entriesMayRemain) override;

private:
    // A file's code rc, its reason in *detail naming its file by path.
    int from(int rc, std::string *detail) {
        if (rc != kOk && dirFd_ >= 0) *detail = sqlite::unpinnedText(*detail, dirFd_, directory_);
        return rc;
    }
    int fileOf(const Queue &q, StoreFile **out, std::string *detail);
    bool heldGrowth(const std::string &fileName, int64_t *bytes);
    int openFile(const std::string &path, bool make, StoreFile **out, std::string *detail);
    int openNewFile(const std::string &name, bool make, std::unique_ptr<StoreFile> *out, std::string *detail);
    int openDirectory(bool make, std::string *detail);
    void letGoOfFile(const std::string &path);
    int forEachFile(const std::function<int(const std::string &path, StoreFile &file)> &visit,
                    std::string *detail);
    void forgetHeld(const Queue &q);
    void startSweeper();
    void sweep();
    void moveExile(StoreFile &from, const sqlite::Exile &e);

    std::string path_;
    std::string directory_;
    std::shared_ptr<Notifier> notify_;    // never null (notify.h)
    std::shared_ptr<sqlite::StoreRoom> room_;   // the store's files, for room (room.cpp)
    std::unique_ptr<StoreFile> store_;
    int dirFd_ = -1;                    // the directory, once open; outlives files_
    std::map<std::string, std::unique_ptr<StoreFile>> files_;   // by path
    // Redelivery. The claim each thread holds on each queue (by its file,
    // queue id and thread), confirmed by its next take there; the holder
    // mark of this process; and the sweeper with a system of its own
    // (sweeping_, used by the sweeper's thread alone), started by the
    // first use of a queue with redelivery.
    std::map<std::tuple<std::string, int64_t, uint64_t>, sqlite::ClaimRef> held_;
    sqlite::Holders holders_;
    std::unique_ptr<SqliteSystem> sweeping_;
    std::unique_ptr<ClaimSweeper> sweeper_;
    bool isSweeper_ = false;
    pid_t owner_ = getpid();
};

// The queue's file: the store itself, or one of the directory's.
int SqliteSystem::fileOf(const Queue &q, StoreFile **out, std::string *detail) {
    if (q.place.empty() || q.place == path_) {
        *out = store_.get();
        return kOk;
    }
    return openFile(q.place, false, out, detail);
}

// For the survey of room (StoreRoom): the growth of a file this process
// holds, told by its own connection.
bool SqliteSystem::heldGrowth(const std::string &fileName, int64_t *bytes) {
    StoreFile *file = nullptr;
    if (path_.size() > fileName.size() && path_.compare(path_.size() - fileName.size(), fileName.size(), fileName) == 0 &&
        path_[path_.size() - fileName.size() - 1] == '/') {
        file = store_.get();
    } else {
        auto it = files_.find(directory_ + "/" + fileName);
        if (it != files_.end()) file = it->second.get();
    }
    if (!file) return false;
    *bytes = file->logGrowth();
    return true;
}

// kOk with the directory open at dirFd_ (made when make), never through a
// symbolic link; kNoQueue when it is missing and not to be made. Kept open
// for the life of the system: the queue files are opened through it.
int SqliteSystem::openDirectory(bool make, std::string *detail) {
    if (dirFd_ >= 0) return kOk;
    return sqlite::openQueueDirectory(directory_, sqlite::storeFileKind(path_), make, &dirFd_, detail);
}

int SqliteSystem::openFile(const std::string &path, bool make, StoreFile **out, std::string *detail) {
    auto it = files_.find(path);
    if (it != files_.end() && !it->second->removedUnderUs(dirFd_, path.c_str() + directory_.size() + 1)) {
        *out = it->second.get();
        return kOk;
    }
    // A file removed under this process (by hand) is let go, its queues
    // with it: the calls answer as for a deleted queue, and a queue made
    // again at the name is used in its new file, not split between two.
    if (it != files_.end()) files_.erase(it);
    int rc = openDirectory(make, detail);
    if (rc != kOk) return rc;
    assert(path.compare(0, directory_.size() + 1, directory_ + "/") == 0);
    const std::string name = path.substr(directory_.size() + 1);
    struct stat st;
    if (!make && fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return kNoQueue;
        *detail = path + ": " + std::strerror(errno);
        return kStoreOpen;
    }
    while (files_.size() >= openFilesAllowed()) files_.erase(files_.begin());
    std::unique_ptr<StoreFile> file;
    // When the rest of the program holds the descriptors, the files kept
    // here give theirs back, one at a time, before the call fails.
    while ((rc = openNewFile(name, make, &file, detail)) == kTooManyFiles && !files_.empty())
        files_.erase(files_.begin());
    if (rc != kOk) {
        *detail = path + ": " + sqlite::unpinnedText(*detail, dirFd_, directory_);
        return rc;
    }
    file->useNotifyFile(notify_, static_cast<uint32_t>(queueFileHash(path)));
    file->useStoreRoom(room_);
    *out = file.get();
    files_[path] = std::move(file);
    return kOk;
}

// The file name of the directory opened (made first when make), not kept.
// Another process may remove it (reclaim.cpp) between the look-up of its
// name and the open's first lock, which the VFS then refuses; the name is
// looked up again, a few times, while it leads to another file or none.
int SqliteSystem::openNewFile(const std::string &name, bool make, std::unique_ptr<StoreFile> *out,
                              std::string *detail) {
    for (int attempt = 0;; ++attempt) {
        // Made here with the store's bits; SQLite gives its -wal and -shm
        // files the bits of the file they belong to.
        int rc = make ? sqlite::makeQueueFile(dirFd_, name, sqlite::storeFileKind(path_), detail) : kOk;
        struct stat before, after;
        if (rc == kOk && fstatat(dirFd_, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            // Made, then removed by another process's delete before this
            // look: made again, as for a removal after it.
            if (make && err == ENOENT && attempt < kReopenAttempts) continue;
            if (make) *detail = std::strerror(err);
            rc = make ? static_cast<int>(kStoreOpen) : static_cast<int>(kNoQueue);
        }
        if (rc != kOk) return rc;
        *out = sqlite::openMadeStoreFile(sqlite::pinnedName(dirFd_, directory_, name), &rc, detail);
        if (*out || attempt == kReopenAttempts) return rc;
        if (fstatat(dirFd_, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(before, after)) return rc;
    }
}

// Close the queue file at path and remove it when it holds no queue and no
// other process has it open (reclaim.cpp); a file that stays is tried
// again by the next delete or list.
void SqliteSystem::letGoOfFile(const std::string &path) {
    files_.erase(path);
    sqlite::removeUnusedQueueFile(sqlite::pinnedName(dirFd_, directory_, path.substr(directory_.size() + 1)));
}

int SqliteSystem::forEachFile(const std::function<int(const std::string &, StoreFile &)> &visit,
                              std::string *detail) {
    int rc = visit(path_, *store_);
    if (rc != kOk) return rc;
    rc = openDirectory(false, detail);
    if (rc == kNoQueue) return kOk;
    if (rc != kOk) return rc;
    // The directory read is the one held open, from its start.
    std::vector<std::string> paths;
    const int listing = dup(dirFd_);
    if (DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr) {
        rewinddir(dir);
        while (dirent *e = readdir(dir))
            if (isQueueFileName(e->d_name)) paths.push_back(directory_ + "/" + e->d_name);
        closedir(dir);
    } else if (listing >= 0) {
        ::close(listing);
    }
    for (const std::string &path : paths) {
        StoreFile *file;
        rc = openFile(path, false, &file, detail);
        if (rc == kNoQueue) continue;
        if (rc != kOk || (rc = visit(path, *file)) != kOk) return rc;
    }
    return kOk;
}

int SqliteSystem::create(const std::string &name, const QueueAttributes &a, const std::string &owner,
                         Durability d, std::string *detail) {
    Queue existing;
    int rc = store_->find(name, &existing, detail);
    if (rc == kOk) return kQueueExists;
    if (rc != kNoQueue) return from(rc, detail);
    StoreFile *file;
    if ((rc = openFile(sqliteQueueFile(path_, name), true, &file, detail)) != kOk) return rc;
    return from(file->create(name, a, owner, d, detail), detail);
}

int SqliteSystem::find(const std::string &name, Queue *out, std::string *detail) {
    const std::string path = sqliteQueueFile(path_, name);
    StoreFile *file;
    int rc = openFile(path, false, &file, detail);
    if (rc == kOk) {
        rc = file->find(name, out, detail);
        if (rc == kOk) out->place = path;
        if (rc != kNoQueue) return from(rc, detail);
    } else if (rc != kNoQueue) {
        return rc;
    }
    rc = store_->find(name, out, detail);
    if (rc == kOk) out->place = path_;
    return from(rc, detail);
}

int SqliteSystem::list(std::vector<Queue> *out, std::string *detail) {
    std::vector<Queue> all;
    std::vector<std::string> empty;
    int rc = forEachFile([&](const std::string &path, StoreFile &file) {
        const size_t first = all.size();
        int rc = file.list(&all, detail);
        if (rc != kOk) return from(rc, detail);
        for (size_t i = first; i < all.size(); ++i) all[i].place = path;
        if (all.size() == first && path != path_) empty.push_back(path);
        return static_cast<int>(kOk);
    }, detail);
    if (rc != kOk) return rc;
    // Files left by deletes while another process had them open, or by
    // engines that kept them.
    for (const std::string &path : empty) letGoOfFile(path);
    std::sort(all.begin(), all.end(), [](const Queue &a, const Queue &b) { return a.name < b.name; });
    out->insert(out->end(), all.begin(), all.end());
    return kOk;
}

int SqliteSystem::take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out,
                       std::string *detail) {
    StoreFile *s;
    int rc = fileOf(q, &s, detail);
    if (rc != kOk) return rc;
    if (q.attributes.redelivery.max > 0) startSweeper();
    const auto at = std::make_tuple(q.place, q.id, thisThread());
    auto it = held_.find(at);
    sqlite::ClaimRef held = it != held_.end() ? it->second : sqlite::ClaimRef{};
    sqlite::Claimer claimer{[this](int64_t *mark, std::string *markDetail) {
                                startSweeper();
                                return holders_.mark(mark, markDetail);
                            },
                            &held};
    rc = from(s->take(q, m, buffer, d, out, claimer, detail), detail);
    if (held.token != 0) held_[at] = held;
    else if (it != held_.end()) held_.erase(it);
    return rc;
}

int SqliteSystem::setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail) {
    StoreFile *s;
    int rc = fileOf(q, &s, detail);
    if (rc == kOk && r.max > 0) startSweeper();
    return rc != kOk ? rc : from(s->setRedelivery(q, r, d, detail), detail);
}

void SqliteSystem::confirmHeld() {
    std::map<std::string, std::vector<std::pair<int64_t, sqlite::ClaimRef>>> byFile;
    for (const auto &h : held_) byFile[std::get<0>(h.first)].emplace_back(std::get<1>(h.first), h.second);
    held_.clear();
    // Failures leave the claims, to come back as a dead process's do.
    std::string ignored;
    for (const auto &f : byFile) {
        Queue q;
        q.place = f.first;
        StoreFile *s;
        if (fileOf(q, &s, &ignored) == kOk) s->confirm(f.second, &ignored);
    }
}

void SqliteSystem::forgetHeld(const Queue &q) {
    for (auto it = held_.begin(); it != held_.end();)
        it = std::get<0>(it->first) == q.place && std::get<1>(it->first) == q.id ? held_.erase(it) : ++it;
}

void SqliteSystem::startSweeper() {
    if (isSweeper_ || sweeper_) return;
    int rc = kOk;
    std::string detail;
    sweeping_ = openSystem(path_, &rc, &detail);
    if (!sweeping_) return;
    sweeping_->isSweeper_ = true;
    sweeper_ = std::make_unique<ClaimSweeper>([sys = sweeping_.get()] { sys->sweep(); });
}

// On the sweeper's thread. Failures wait for the next round.
void SqliteSystem::sweep() {
    int64_t mark = 0;
    std::string detail;
    if (holders_.mark(&mark, &detail) != kOk) return;
    std::vector<std::pair<std::string, sqlite::Exile>> exiles;
    forEachFile([&](const std::string &path, StoreFile &file) {
        std::vector<sqlite::Exile> found;
        if (file.sweep(holders_, mark, &found, &detail) == kOk)
            for (sqlite::Exile &e : found) exiles.emplace_back(path, std::move(e));
        return static_cast<int>(kOk);
    }, &detail);
    for (const auto &x : exiles) {
        Queue from;
        from.place = x.first;
        StoreFile *s;
        if (fileOf(from, &s, &detail) == kOk) moveExile(*s, x.second);
    }
}

// The exile's entry appended to its exception queue, then its claim
// removed; with the exception queue gone, the claim goes back instead.
void SqliteSystem::moveExile(StoreFile &origin, const sqlite::Exile &e) {
    Queue target;
    std::string ignored;   // the sweep's failures wait for its next round
    int rc = find(e.exceptionQueue, &target, &ignored);
    if (rc == kNoQueue) {
        origin.endExile(e, false, &ignored);
        return;
    }
    if (rc != kOk) return;
    const ByteView key{e.claim.key.data(), target.attributes.order == Order::Keyed ? e.claim.key.size() : 0};
    rc = append(target, {e.data.data(), e.data.size()}, key, e.sender,
                e.force || target.attributes.force ? Durability::Synced : Durability::Relaxed, &ignored);
    if (rc == kOk) origin.endExile(e, true, &ignored);
    else if (rc == kNoQueue || rc == kTooLong) origin.endExile(e, false, &ignored);
}

bool SqliteSystem::awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) {
    if (timeoutMillis < 0 || timeoutMillis > kLongestSleepMillis) timeoutMillis = kLongestSleepMillis;
    return notify_->await(q.name, stamp, timeoutMillis);
}

void SqliteSystem::passOnChange(const Queue &q, bool entriesMayRemain) {
    notify_->passOn(q.name, entriesMayRemain);
}

std::unique_ptr<SqliteSystem> openSystem(const std::string &named, int *rc, std::string *detail) {
    std::string path;
    std::unique_ptr<StoreFile> store = sqlite::openStoreFile(named, &path, rc, detail);
    if (!store) return nullptr;
    // Without its notification file a system still works, its waits
    // polling; but a link or a foreign kind of file at that name is an
    // attack on the files this user may write, and the store is refused.
    // So is one of another user's, who could truncate it under this
    // process; and one the disk has no room for answers kStoreFull.
    std::string error;
    int refusal = kOk;
    std::shared_ptr<Notifier> notify =
        NotifyFile::open(path + ".notify", sqlite::storeFileKind(path), &error, &refusal);
    if (refusal != kOk) {
        *detail = error;
        *rc = refusal;
        return nullptr;
    }
    if (!notify) notify = withoutNotifyFile();
    store->useNotifyFile(notify, 0);
    return std::make_unique<SqliteSystem>(path, std::move(notify), std::move(store));
}

}  // namespace

std::unique_ptr<Store> openSqliteSystem(const std::string &named, int *rc, std::string *detail) {
    return openSystem(named, rc, detail);
}

}  // namespace dq
