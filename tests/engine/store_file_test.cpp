// The embedded store's file: a store of the first layout converted on open
// with every queue and entry, kept unconverted while a process of the old
// layout has it open; checkpoints that stay off the caller's thread, on a
// thread that blocks every signal and lets the process exit or fork.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <vector>

#include "engine_env.h"
#include "errors.h"

// Every sync of this process, counted by the thread that made it: SQLite
// calls these directly, so the test's own definitions take their place.
// Syncs of a directory by the engine's threads are counted apart.
namespace {
thread_local long syncsOnThisThread = 0;
thread_local bool onTestThread = false;
std::atomic<long> directorySyncsOffTheTestThread{0};
std::atomic<long> syncsOffTheTestThread{0};
}

extern "C" int fdatasync(int fd) {
    ++syncsOnThisThread;
    if (!onTestThread) ++syncsOffTheTestThread;
    struct stat st;
    if (!onTestThread && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++directorySyncsOffTheTestThread;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
    ++syncsOnThisThread;
    if (!onTestThread) ++syncsOffTheTestThread;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace enginetest {
namespace {

const SystemField kDefault("");

// user_version of the store file, read on a connection of the test's own.
int storeVersion(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    int version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return version;
}

// The store file that holds a queue (its own, beside the store).
std::string fileOf(const std::string &queue) {
    DqQueueInfo info;
    return DqAdminDescribe(QueueField(queue), kDefault, &info) == DQ_OK ? info.file : "";
}

std::string copyFixture(const TempHome &home) {
    const std::string store = home.path() + "/local.db";
    writeFile(store, readFile(VUMO_FIXTURE_DIR "/store_v1.db"));
    chmod(store.c_str(), 0600);
    return store;
}

struct Taken {
    int rc = -1;
    std::string data, key, info;
};

Taken take(const std::string &queue) {
    Taken t;
    char buffer[100], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    t.rc = QRCVDTAQ(QueueField(queue), kDefault, 0, 1, buffer, &length, info);
    if (t.rc == DQ_OK) t.data.assign(buffer, length), t.info.assign(info, sizeof info);
    return t;
}

Taken takeKeyed(const std::string &queue, const std::string &key, const char *comparison) {
    Taken t;
    char buffer[100], keyOut[DQ_MAX_KEY_LENGTH], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    t.rc = QRCVDQKY(QueueField(queue), kDefault, 0, key.data(), comparison, 1, buffer, &length,
                    keyOut, info);
    if (t.rc == DQ_OK) t.data.assign(buffer, length), t.key.assign(keyOut, key.size()),
                   t.info.assign(info, sizeof info);
    return t;
}

int sendPlain(const std::string &queue, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), kDefault, data.data(), static_cast<int32_t>(data.size()));
}

// How tests/engine/fixtures/store_v1.rexx left the store.
struct FixtureQueue {
    const char *name;
    int32_t maxEntryLength;
    int16_t seq, force, sender, access, keyLength;
    const char *text;
    int64_t entries;
};
const FixtureQueue kFixtureQueues[] = {
    {"FIX/EMPTY", 1000, 0, 0, 0, 1, 0, "empty", 0},
    {"FIXFIFO", 100, 0, 0, 1, 1, 0, "first in first out", 4},
    {"FIXKEYED", 20, 2, 0, 1, 1, 4, "keyed, 4 bytes", 5},
    {"FIXLIFO", 50, 1, 1, 0, 0, 0, "", 2},
};
const std::string kFixtureSender = std::string("root      ") + "0000016063" + "vm" + std::string(14, ' ');
const std::string kNoSender(36, ' ');

int collect(const DqQueueInfo *info, void *queues) {
    static_cast<std::vector<DqQueueInfo> *>(queues)->push_back(*info);
    return 0;
}

TEST(StoreFile, StoreOfTheFirstLayoutOpensWithEveryQueueAndEntry) {
    TempHome home;
    const std::string store = copyFixture(home);
    ASSERT_EQ(storeVersion(store), 1);

    std::vector<DqQueueInfo> queues;
    ASSERT_EQ(DqAdminList(kDefault, collect, &queues), DQ_OK) << messageOf("");
    ASSERT_EQ(queues.size(), sizeof kFixtureQueues / sizeof kFixtureQueues[0]);
    for (size_t i = 0; i < queues.size(); i++) {
        const FixtureQueue &want = kFixtureQueues[i];
        const DqQueueInfo &got = queues[i];
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(got.name, want.name);
        EXPECT_EQ(got.maxEntryLength, want.maxEntryLength);
        EXPECT_EQ(got.seq, want.seq);
        EXPECT_EQ(got.force, want.force);
        EXPECT_EQ(got.sender, want.sender);
        EXPECT_EQ(got.access, want.access);
        EXPECT_EQ(got.keyLength, want.keyLength);
        EXPECT_STREQ(got.text, want.text);
        EXPECT_STREQ(got.owner, "root");
        EXPECT_EQ(got.created, 1797938991);
        EXPECT_EQ(got.entryCount, want.entries);
    }
    EXPECT_EQ(storeVersion(store), 4);

    // A send after the conversion lands behind the entries that were there.
    ASSERT_EQ(sendPlain("FIXFIFO", "four"), 0);
    const std::string fifo[] = {"one", std::string("a\0b", 3), "", "three", "four"};
    for (const std::string &data : fifo) {
        Taken t = take("FIXFIFO");
        EXPECT_EQ(t.rc, DQ_OK);
        EXPECT_EQ(t.data, data);
        EXPECT_EQ(t.info.substr(0, 20), kFixtureSender.substr(0, 10) +
                                            (data == "four" ? t.info.substr(10, 10) : "0000016063"));
    }
    EXPECT_EQ(take("FIXFIFO").rc, dq::kNoEntry);
    for (const char *data : {"top", "bottom"}) {
        Taken t = take("FIXLIFO");
        EXPECT_EQ(t.rc, DQ_OK);
        EXPECT_EQ(t.data, data);
        EXPECT_EQ(t.info, kNoSender);
    }
    struct KeyedEntry {
        std::string key, data;
    };
    const KeyedEntry keyed[] = {{std::string("\0" "0\xff" "9", 4), "low"}, {"0100", "nut"},
                                {"0200", "gear"}, {"0200", "cog"}, {"0300", "bolt"}};
    for (const KeyedEntry &e : keyed) {
        Taken t = takeKeyed("FIXKEYED", std::string(4, '\0'), "GE");
        EXPECT_EQ(t.rc, DQ_OK);
        EXPECT_EQ(t.key, e.key);
        EXPECT_EQ(t.data, e.data);
        EXPECT_EQ(t.info, kFixtureSender);
    }
    EXPECT_EQ(take("FIX/EMPTY").rc, dq::kNoEntry);
    EXPECT_EQ(QCRTDTAQ(QueueField("FIXGONE"), kDefault, 10, 0, 0, 0, 1, ""), DQ_OK);
    EXPECT_EQ(take("FIXGONE").rc, dq::kNoEntry);
}

// A connection of the old layout's engine keeps a shared lock on the file
// for as long as it has the store open, as this child's does.
TEST(StoreFile, StoreStaysUnconvertedWhileAProcessOfTheOldLayoutHasItOpen) {
    TempHome home;
    const std::string store = copyFixture(home);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t old = startChild([&] {
        sqlite3 *db = nullptr;
        if (sqlite3_open(store.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; SELECT count(*) FROM entries", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            return 1;
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) return 2;
        sqlite3_close(db);
        return 0;
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(sendPlain("FIXFIFO", "new"), dq::kStoreBusy);
    EXPECT_NE(messageOf("").find("another process still has it open"), std::string::npos)
        << messageOf("");
    EXPECT_EQ(storeVersion(store), 1);
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    EXPECT_EQ(waitChild(old), 0);
    EXPECT_EQ(sendPlain("FIXFIFO", "new"), 0) << messageOf("");
    EXPECT_EQ(storeVersion(store), 4);
    EXPECT_EQ(take("FIXFIFO").data, "one");
}

// Which of SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGCHLD and SIGWINCH the task
// does not block, from its SigBlk line; empty when it blocks them all.
std::string unblocked(const std::string &task) {
    std::istringstream status(readFile(task + "/status"));
    std::string line;
    unsigned long long mask = 0;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0) mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    std::string missing;
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGWINCH})
        if (!(mask >> (signal - 1) & 1)) missing += std::to_string(signal) + " ";
    return missing;
}

// A reader that stays keeps the log from starting over, so that no write
// syncs its new log's header either: any sync the caller makes is a
// checkpoint's.
TEST(StoreFile, WritesWaitForNoCheckpointAndTheEngineThreadBlocksEverySignal) {
    TempHome home;
    pid_t child = startChild([&] {
        if (QCRTDTAQ(QueueField("CALLS"), kDefault, 100, 0, 0, 0, 1, "") != DQ_OK ||
            sendPlain("CALLS", "first") != 0)
            return 10;
        sqlite3 *reader = nullptr;
        if (sqlite3_open(fileOf("CALLS").c_str(), &reader) != SQLITE_OK ||
            sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM queues", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
            return 11;
        syncsOnThisThread = 0;
        // Several times as many commits as SQLite lets its log grow before it
        // checkpoints on the committing call, and fewer than where a caller
        // must (4096 pages).
        const std::string entry(100, 'x');
        for (int i = 0; i < 1800; i++)
            if (sendPlain("CALLS", entry) != 0 || take("CALLS").rc != DQ_OK) return 12;
        if (syncsOnThisThread != 0) return 13;
        sqlite3_close(reader);
        int others = 0;
        const std::string self = std::to_string(syscall(SYS_gettid));
        DIR *tasks = opendir("/proc/self/task");
        while (dirent *task = readdir(tasks)) {
            if (task->d_name[0] == '.' || self == task->d_name) continue;
            ++others;
            if (!unblocked(std::string("/proc/self/task/") + task->d_name).empty()) return 14;
        }
        closedir(tasks);
        return others > 0 ? 0 : 15;
    });
    // 13: the caller synced; 14: a thread of the engine lets a signal in.
    EXPECT_EQ(waitChild(child), 0);
}

// Past 512 log pages the checkpoint thread is asked for a round, which
// copies the log back and syncs the store file: the test waits for those
// syncs off its own thread (a thread that did nothing would leave the log to
// the callers' own checkpoints, on the callers' thread, at 4096 pages).
TEST(StoreFile, CheckpointThreadCheckpointsOffTheCallersThread) {
    TempHome home;
    pid_t child = startChild([&] {
        onTestThread = true;
        // The counts are the process's: a test run before this one in the
        // same process counted its own syncs, and the fork copied them.
        syncsOffTheTestThread = 0;
        if (QCRTDTAQ(QueueField("ASKED"), kDefault, 100, 0, 0, 0, 1, "") != DQ_OK) return 10;
        const std::string entry(100, 'x');
        for (int i = 0; i < 600; i++)
            if (sendPlain("ASKED", entry) != 0 || take("ASKED").rc != DQ_OK) return 11;
        // A minute, many times what a round takes on a loaded machine.
        for (int i = 0; i < 6000 && syncsOffTheTestThread.load() == 0; i++) usleep(10000);
        return syncsOffTheTestThread.load() > 0 ? 0 : 12;
    });
    // 12: no checkpoint ran off the caller's thread.
    EXPECT_EQ(waitChild(child), 0);
}

// SQLite syncs the directory of a log on a connection's first sync of it, so
// a checkpoint thread that opened a connection for every round synced the
// queue files' directory every round as well (tens of times here).
TEST(StoreFile, CheckpointThreadKeepsOneConnectionForItsRounds) {
    TempHome home;
    pid_t child = startChild([&] {
        onTestThread = true;
        directorySyncsOffTheTestThread = 0;   // as above: not an earlier test's
        if (QCRTDTAQ(QueueField("ROUNDS"), kDefault, 100, 0, 0, 0, 1, "") != DQ_OK) return 10;
        // Each 256 pages of log or so a round; a few dozen of them.
        const std::string entry(100, 'x');
        for (int i = 0; i < 6000; i++)
            if (sendPlain("ROUNDS", entry) != 0 || take("ROUNDS").rc != DQ_OK) return 11;
        QSTPDTAQ(kDefault);
        return directorySyncsOffTheTestThread.load() <= 1 ? 0 : 12;
    });
    // 12: the thread synced the directory again, with a connection of a later round.
    EXPECT_EQ(waitChild(child), 0);
}

TEST(StoreFile, LogStaysBoundedUnderAWriterThatNeverPauses) {
    TempHome home;
    ASSERT_EQ(QCRTDTAQ(QueueField("LONG"), kDefault, 100, 0, 0, 0, 1, ""), DQ_OK);
    const std::string entry(100, 'x');
    // Past the limit where a caller checkpoints by itself (4096 pages)
    // several times over, a page or more a commit.
    for (int i = 0; i < 20000; i++) ASSERT_EQ(sendPlain("LONG", entry), 0);
    struct stat log;
    ASSERT_EQ(stat((fileOf("LONG") + "-wal").c_str(), &log), 0);
    EXPECT_LT(log.st_size, 2 * 4096 * (4096 + 24));
}

// The frames in the log after each commit of a connection (its WAL hook,
// which also keeps SQLite from checkpointing by itself).
int recordLogPages(void *pages, sqlite3 *, const char *, int logPages) {
    *static_cast<int *>(pages) = logPages;
    return SQLITE_OK;
}

// A log copied whole starts over at the next commit, but not while a
// checkpoint of it runs elsewhere, as SQLite 3.40 then undid commits: a
// checkpoint that had read the log's header copied the restarted log's
// frames, mixed with the old, into the file. The checkpoint lock is held
// here as a checkpoint holds it, through the file's own xShmLock.
TEST(StoreFile, LogStartsOverOnlyWhileNoCheckpointOfItRuns) {
    TempHome home;
    ASSERT_EQ(QCRTDTAQ(QueueField("VFS"), kDefault, 100, 0, 0, 0, 1, ""), DQ_OK);   // the VFS is there now
    const std::string path = home.path() + "/restart.db";
    sqlite3 *writer = nullptr, *holder = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, flags, "dqapi-unix"), SQLITE_OK);
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, flags, "dqapi-unix"), SQLITE_OK);
    int logPages = 0;
    sqlite3_wal_hook(writer, recordLogPages, &logPages);
    const auto exec = [](sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(exec(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(9000))"),
              SQLITE_OK);
    const int filled = logPages;
    ASSERT_GT(filled, 2);
    ASSERT_EQ(exec(holder, "SELECT count(*) FROM t"), SQLITE_OK);   // maps the shared memory
    sqlite3_file *file = nullptr;
    ASSERT_EQ(sqlite3_file_control(holder, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    const int checkpointLock = 1;

    // Copied whole, then a checkpoint runs: the next commit appends.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(file->pMethods->xShmLock(file, checkpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
    ASSERT_EQ(exec(writer, "INSERT INTO t VALUES(1)"), SQLITE_OK);
    EXPECT_GT(logPages, filled) << "the log started over while a checkpoint ran";

    // Copied whole, no checkpoint running: it starts over.
    ASSERT_EQ(file->pMethods->xShmLock(file, checkpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(exec(writer, "INSERT INTO t VALUES(2)"), SQLITE_OK);
    EXPECT_LT(logPages, filled) << "the log did not start over";
    sqlite3_close(holder);
    sqlite3_close(writer);
}

// The children end with exit(), not _exit(), so that the engine's
// destructors run with its thread alive.
TEST(StoreFile, ProcessWithTheEngineThreadExitsAndItsForkedChildKeepsTheStore) {
    TempHome home;
    ASSERT_EQ(QCRTDTAQ(QueueField("FORKED"), kDefault, 100, 0, 0, 0, 1, ""), DQ_OK);
    pid_t parent = startChild([]() -> int {
        for (int i = 0; i < 600; i++)
            if (sendPlain("FORKED", "parent") != 0) exit(10);
        pid_t child = startChild([]() -> int {
            for (int i = 0; i < 600; i++)
                if (sendPlain("FORKED", "child") != 0) exit(20);
            for (int i = 0; i < 1200; i++)
                if (take("FORKED").rc != DQ_OK) exit(21);
            exit(take("FORKED").rc == dq::kNoEntry ? 0 : 22);
        });
        if (waitChild(child) != 0) exit(11);
        if (sendPlain("FORKED", "after") != 0 || take("FORKED").data != "after") exit(12);
        exit(0);
    });
    EXPECT_EQ(waitChild(parent), 0);
}

}  // namespace
}  // namespace enginetest
