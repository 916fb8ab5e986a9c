// A system's queues in files of their own: separate queues do not share a
// write lock, the files are named by a hash and made as the store is, no
// symbolic link is followed, and a store of one file made by the earlier
// engine keeps every queue and entry.
#include <sqlite3.h>
#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "engine_env.h"
#include "errors.h"

namespace enginetest {
namespace {

const SystemField kDefault("");

mode_t modeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int createFifo(const std::string &queue) {
    return QCRTDTAQ(QueueField(queue), kDefault, 100, 0, 0, 0, 1, "");
}

int send(const std::string &queue, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), kDefault, data.data(), static_cast<int32_t>(data.size()));
}

std::string receive(const std::string &queue, int *rc) {
    char data[100], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof data;
    *rc = QRCVDTAQ(QueueField(queue), kDefault, 0, 0, data, &length, info);
    return *rc == DQ_OK ? std::string(data, length) : std::string();
}

std::string fileOf(const std::string &queue, const SystemField &system = kDefault) {
    DqQueueInfo info;
    return DqAdminDescribe(QueueField(queue), system, &info) == DQ_OK ? info.file : "";
}

int applicationId(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    int id = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        id = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return id;
}

std::vector<std::string> listed() {
    std::vector<std::string> names;
    DqAdminList(kDefault, [](const DqQueueInfo *info, void *out) {
        static_cast<std::vector<std::string> *>(out)->push_back(info->name);
        return 0;
    }, &names);
    return names;
}

}  // namespace

// Another process holding one queue's write lock must not hold up a send to
// another queue; with every queue in one file the send waited for it.
TEST(QueueFiles, SeparateQueuesDoNotShareAWriteLock) {
    TempHome home;
    ASSERT_EQ(createFifo("HELD"), 0);
    ASSERT_EQ(createFifo("FREE"), 0);
    const std::string held = fileOf("HELD");
    ASSERT_FALSE(held.empty());
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(held.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(send("FREE", "past the lock"), 0) << messageOf("");
    int rc;
    EXPECT_EQ(receive("FREE", &rc), "past the lock");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

TEST(QueueFiles, FilesAreNamedByAHashAndMadeAsTheStoreIs) {
    TempHome home;
    const std::string store = home.path() + "/local.db", directory = store + ".queues";
    const char *const names[] = {"PLAIN", "A/B", "../UP", "with blank", "x\x01y"};
    std::set<std::string> files;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(createFifo(name), 0) << messageOf("");
        ASSERT_EQ(send(name, name), 0);
        const std::string file = fileOf(name);
        ASSERT_EQ(file.rfind(directory + "/", 0), 0u) << file;
        const std::string base = file.substr(directory.size() + 1);
        EXPECT_EQ(base.size(), 19u) << base;
        EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), 16u) << base;
        EXPECT_EQ(base.substr(16), ".db");
        EXPECT_EQ(modeOf(file), modeOf(store));
        EXPECT_EQ(applicationId(file), applicationId(store));
        files.insert(file);
    }
    EXPECT_EQ(files.size(), std::size(names));
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(listed(), (std::vector<std::string>{"../UP", "A/B", "PLAIN", "with blank", "x\x01y"}));
    for (const char *name : names) {
        int rc;
        EXPECT_EQ(receive(name, &rc), name);
    }
}

// The file of each queue is named by the hash of its name, and stores made
// by earlier versions hold queue files under these very names: a change to
// the hash, its offset basis included, would leave every one unreachable.
TEST(QueueFiles, EachQueueKeepsTheFileNameItHadWhenItWasMade) {
    TempHome home;
    const std::string directory = home.path() + "/local.db.queues/";
    const struct {
        const char *queue;
        const char *file;
    } kFiles[] = {
        {"ORDERS", "d6f872b3854e92e2.db"},
        {"A/B", "ca96ba506f55d2cb.db"},
        {"x\x01y", "b8b30051874f9d1b.db"},
        {"QQQQQQQQQQQQQQQQQQQQQ", "0e6b79623baa6162.db"},
    };
    for (const auto &c : kFiles) {
        SCOPED_TRACE(c.queue);
        ASSERT_EQ(createFifo(c.queue), 0) << messageOf("");
        EXPECT_EQ(fileOf(c.queue), directory + c.file);
    }
}

// A link where a queue file or the directory belongs is refused, and what
// it points at stays as it was.
TEST(QueueFiles, ASymbolicLinkIsNeverFollowed) {
    TempHome home;
    const std::string store = home.path() + "/local.db", target = home.path() + "/elsewhere";
    ASSERT_EQ(createFifo("FIRST"), 0);
    const std::string file = fileOf("FIRST");
    ASSERT_EQ(QDLTDTAQ(QueueField("FIRST"), kDefault), DQ_OK);
    QSTPDTAQ(kDefault);

    // The queue's file replaced by a link to another file.
    std::ofstream(target) << "not to be touched";
    unlink(file.c_str());   // gone with its queue already, where no process held it
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    EXPECT_EQ(createFifo("FIRST"), dq::kStoreOpen);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not to be touched");

    // The queue file back, its write-ahead log a link.
    QSTPDTAQ(kDefault);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(createFifo("FIRST"), 0) << messageOf("");
    QSTPDTAQ(kDefault);
    unlink((file + "-wal").c_str());
    ASSERT_EQ(symlink(target.c_str(), (file + "-wal").c_str()), 0);
    EXPECT_EQ(createFifo("FIRST"), dq::kStoreOpen);
    std::ifstream again(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              "not to be touched");

    // The directory replaced by a link to another directory.
    QSTPDTAQ(kDefault);
    const std::string other = home.path() + "/otherdir";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(system(("rm -rf '" + store + ".queues'").c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), (store + ".queues").c_str()), 0);
    EXPECT_EQ(createFifo("SECOND"), dq::kStoreOpen);
    EXPECT_NE(messageOf("").find("symbolic link"), std::string::npos) << messageOf("");
    EXPECT_EQ(system(("[ -z \"$(ls -A '" + other + "')\" ]").c_str()), 0) << "a file was made through the link";
}

// The queue directory swapped for a link to another directory, and back,
// again and again (an atomic exchange of two names) while queues are made,
// each call on a fresh system: a check of the directory followed by an
// open by its path lets the swap fall between them. No file may be made in
// the other directory; a call that meets the link is refused.
TEST(QueueFiles, ADirectorySwappedForALinkBetweenCallsIsNeverFollowed) {
    TempHome home;
    const std::string queues = home.path() + "/local.db.queues", target = home.path() + "/target";
    const std::string swap = home.path() + "/swap";
    ASSERT_EQ(createFifo("FIRST"), 0) << messageOf("");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), swap.c_str()), 0);
    QSTPDTAQ(kDefault);
    const pid_t swapper = startChild([&] {
        for (;;) renameat2(AT_FDCWD, queues.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        return 0;
    });
    int made = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        const int rc = createFifo("Q" + std::to_string(i));
        if (rc == DQ_OK) ++made;
        else if (rc == dq::kStoreOpen) ++refused;
        else ADD_FAILURE() << rc << ": " << messageOf("");
        QSTPDTAQ(kDefault);
    }
    kill(swapper, SIGKILL);
    waitChild(swapper);
    EXPECT_EQ(system(("[ -z \"$(ls -A '" + target + "')\" ]").c_str()), 0)
        << "files were made through the link (" << made << " made, " << refused << " refused)";
}

// What the calls of steps answer as the user nobody (uid, gid) on the
// store at store, named S in a systems file of nobody's own, with a home of
// its own, as an operator would set it up: the first code that is not 0,
// or 0. In a child, which makes the home while it is still root.
int callsAsNobody(const std::string &homePath, const std::string &store, uid_t uid, gid_t gid,
                  const std::vector<std::function<int()>> &steps) {
    QSTPDTAQ(SystemField("S"));
    return waitChild(startChild([&] {
        const std::string ownHome = homePath + "/nobody-home", systems = homePath + "/nobody.systems";
        if ((mkdir(ownHome.c_str(), 0700) != 0 && errno != EEXIST) || chown(ownHome.c_str(), uid, gid) != 0)
            return 100;
        writeFile(systems, "S sqlite:" + store + "\n");
        setenv("DQAPI_HOME", ownHome.c_str(), 1);
        setenv("DQAPI_SYSTEMS", systems.c_str(), 1);
        if (chmod(systems.c_str(), 0644) != 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
            setuid(uid) != 0)
            return 100;
        for (const auto &step : steps) {
            if (const int rc = step()) {
                fprintf(stderr, "%d: %s\n", rc, messageOf("S").c_str());
                return rc;
            }
        }
        return 0;
    }));
}

// The first entry of queue on system S is expected: 0, its code, or 101.
int receivesOnS(const std::string &queue, const std::string &expected) {
    char data[100], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof data;
    const int rc = QRCVDTAQ(QueueField(queue), SystemField("S"), 0, 0, data, &length, info);
    return rc != DQ_OK ? rc : std::string(data, length) == expected ? 0 : 101;
}

int createOnS(const std::string &queue) { return QCRTDTAQ(QueueField(queue), SystemField("S"), 100, 0, 0, 0, 1, ""); }

int sendOnS(const std::string &queue, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), SystemField("S"), data.data(), static_cast<int32_t>(data.size()));
}

// A store shared by a group as the reference describes it: a directory of
// the group with mode 2770, the store file and its notification file 0660.
// Whatever the umask of the member who makes the first queue, the queue
// directory and every file in it get the store file's bits, so the other
// member can make queues and use the first member's queues and files.
TEST(QueueFiles, AStoreSharedByAGroupServesItsOtherMember) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to share the store with";
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE("umask " + std::to_string(mask >> 6) + std::to_string((mask >> 3) & 7) +
                     std::to_string(mask & 7));
        TempHome home;
        const std::string shared = home.path() + "/shared", store = shared + "/s.db";
        ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), 0, gid), 0);
        ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
        home.writeSystems("S sqlite:" + store + "\n");
        home.uses("S");
        const SystemField system("S");

        // The operator makes the store and opens it to the group.
        ASSERT_EQ(QDLTDTAQ(QueueField("NONE"), system), dq::kNoQueue) << messageOf("S");
        QSTPDTAQ(system);
        ASSERT_EQ(chmod(store.c_str(), 0660), 0);
        ASSERT_EQ(chmod((store + ".notify").c_str(), 0660), 0);

        const mode_t before = umask(mask);
        EXPECT_EQ(createOnS("FIRST"), DQ_OK) << messageOf("S");
        EXPECT_EQ(sendOnS("FIRST", "one"), DQ_OK) << messageOf("S");
        const int member = callsAsNobody(home.path(), store, uid, gid, {
            [] { return createOnS("SECOND"); },
            [] { return sendOnS("SECOND", "two"); },
            [] { return sendOnS("FIRST", "three"); },
            [] { return receivesOnS("FIRST", "one"); },
        });
        umask(before);
        EXPECT_EQ(member, 0) << "the other member's first failing call";
        EXPECT_EQ(modeOf(store + ".queues"), 02770u) << std::oct << modeOf(store + ".queues");
        for (const char *queue : {"FIRST", "SECOND"}) {
            const std::string file = fileOf(queue, system);
            EXPECT_FALSE(file.empty()) << queue;
            for (const char *suffix : {"", "-wal", "-shm"}) {
                if (access((file + suffix).c_str(), F_OK) != 0) continue;
                EXPECT_EQ(modeOf(file + suffix), 0660u) << file << suffix;
            }
        }
    }
}

// Root, as an operator, makes a queue in a store of another user's: the
// queue directory, the queue's file and the notification file it makes
// belong to the store's owner, who goes on using them.
TEST(QueueFiles, FilesRootMakesInAUsersStoreAreThatUsers) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to own the store";
    TempHome home;
    const std::string own = home.path() + "/own", store = own + "/s.db";
    ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(chown(own.c_str(), uid, gid), 0);
    home.writeSystems("S sqlite:" + store + "\n");
    home.uses("S");
    ASSERT_EQ(callsAsNobody(home.path(), store, uid, gid, {[] { return createOnS("MINE"); }}), 0);
    ASSERT_EQ(unlink((store + ".notify").c_str()), 0);   // made again, by root

    EXPECT_EQ(createOnS("FIRST"), DQ_OK) << messageOf("S");
    EXPECT_EQ(sendOnS("FIRST", "one"), DQ_OK) << messageOf("S");
    const std::string file = fileOf("FIRST", SystemField("S"));
    for (const std::string &path : {store + ".queues", file, store + ".notify"}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, uid) << path;
    }
    EXPECT_EQ(callsAsNobody(home.path(), store, uid, gid, {
                  [] { return sendOnS("FIRST", "two"); },
                  [] { return receivesOnS("FIRST", "one"); },
                  [] { return createOnS("SECOND"); },
              }),
              0);
}

// Descriptors this process has open now.
int openDescriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(dir)) count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1;   // the one reading the directory
}

// Many queues under a low limit of open files (ulimit -n): the engine keeps
// the queue files it holds open within a share of the limit, letting one go
// to open another, so every call works; where even one file cannot be
// opened, the call says so with a code of its own, never with 13, "store
// cannot be opened". Each case runs in a child, whose limit is its own.
TEST(QueueFiles, OpenFilesStayWithinTheLimitOfDescriptors) {
    const struct {
        const char *name;
        bool firstOpen;             // the queue FIRST's file is open before the limit is set
        int spareDescriptors;       // above those open then; 0: a limit of 256 in all
        int queues;
        int expected;
    } kCases[] = {
        {"100 queues at a limit of 256", true, 0, 100, DQ_OK},
        {"one descriptor to spare, a queue file to let go", true, 1, 1, DQ_OK},
        {"one descriptor to spare, no queue file open", false, 1, 1, dq::kTooManyFiles},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_EQ(createFifo("FIRST"), 0) << messageOf("");
        QSTPDTAQ(kDefault);
        const int rc = waitChild(startChild([&] {
            alarm(60);
            if (fileOf(c.firstOpen ? "FIRST" : "NONE").empty() != !c.firstOpen) return 100;
            const rlim_t limit = c.spareDescriptors ? rlim_t(openDescriptors() + c.spareDescriptors) : 256;
            const rlimit lowered = {limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 101;
            for (int i = 0; i < 3 * c.queues; ++i) {
                const std::string queue = "Q" + std::to_string(i % c.queues);
                int rc = i < c.queues ? createFifo(queue) : i < 2 * c.queues ? send(queue, queue) : 0;
                if (rc == DQ_OK && i >= 2 * c.queues && receive(queue, &rc) != queue && rc == DQ_OK) rc = 102;
                if (rc != DQ_OK) {
                    fprintf(stderr, "%s: %d: %s\n", queue.c_str(), rc, messageOf("").c_str());
                    const bool says = messageOf("").find("open files") != std::string::npos;
                    return rc == dq::kTooManyFiles && !says ? 103 : rc;
                }
            }
            return 0;
        }));
        EXPECT_EQ(rc, c.expected);
    }
}

// The files in the queue directory of the default store.
std::vector<std::string> queueDirectoryFiles(const TempHome &home) {
    std::vector<std::string> names;
    if (DIR *dir = opendir((home.path() + "/local.db.queues").c_str())) {
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The files of deleted queues go, so that the files follow the queues and
// a list reads only the files of live queues; 3000 cycles of create and
// delete once left 3000 files. A file another process still has open stays
// until that process lets go of it; the next delete or list removes it.
TEST(QueueFiles, DeletedQueuesLeaveNoFilesBehind) {
    TempHome home;
    for (int i = 0; i < 50; ++i) {
        const std::string queue = "CYCLE" + std::to_string(i);
        ASSERT_EQ(createFifo(queue), 0) << messageOf("");
        ASSERT_EQ(send(queue, "entry"), 0) << messageOf("");
        ASSERT_EQ(QDLTDTAQ(QueueField(queue), kDefault), DQ_OK) << messageOf("");
    }
    EXPECT_EQ(queueDirectoryFiles(home), std::vector<std::string>{});
    EXPECT_EQ(listed(), std::vector<std::string>{});

    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(createFifo("HELD"), 0) << messageOf("");
    const std::string held = fileOf("HELD");
    QSTPDTAQ(kDefault);
    const pid_t holder = startChild([&] {
        char byte = send("HELD", "held") == DQ_OK ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) return 1;
        return 0;
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    ASSERT_EQ(QDLTDTAQ(QueueField("HELD"), kDefault), DQ_OK) << messageOf("");
    EXPECT_EQ(access(held.c_str(), F_OK), 0) << "removed under the process that has it open";
    EXPECT_EQ(listed(), std::vector<std::string>{});
    ASSERT_EQ(write(release[1], "x", 1), 1);
    EXPECT_EQ(waitChild(holder), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(queueDirectoryFiles(home), std::vector<std::string>{});
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

    // The queue made again, in a new file of the same name.
    ASSERT_EQ(createFifo("HELD"), 0) << messageOf("");
    EXPECT_EQ(fileOf("HELD"), held);
    ASSERT_EQ(send("HELD", "again"), 0);
    int rc;
    EXPECT_EQ(receive("HELD", &rc), "again");
}

// Processes that make, use and delete one queue at once, each removing its
// file as the others open it: every call answers as if the file had
// stayed, and no entry lands in a removed file (each received entry was
// sent; what a delete took is gone with its queue).
TEST(QueueFiles, FilesRemovedWhileOtherProcessesOpenThem) {
    TempHome home;
    ASSERT_EQ(createFifo("OTHER"), 0) << messageOf("");
    QSTPDTAQ(kDefault);
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        children.push_back(startChild([p] {
            alarm(120);
            for (int i = 0; i < 150; ++i) {
                const std::string entry = std::to_string(p) + ":" + std::to_string(i);
                int rc = createFifo("RACE");
                if (rc != DQ_OK && rc != dq::kQueueExists) return fprintf(stderr, "create %d: %s\n", rc, messageOf("").c_str()), 1;
                rc = send("RACE", entry);
                if (rc != DQ_OK && rc != dq::kNoQueue) return fprintf(stderr, "send %d: %s\n", rc, messageOf("").c_str()), 2;
                const std::string got = receive("RACE", &rc);
                if (rc != DQ_OK && rc != dq::kNoQueue && rc != dq::kNoEntry) return fprintf(stderr, "receive %d: %s\n", rc, messageOf("").c_str()), 3;
                if (rc == DQ_OK && got.find(':') == std::string::npos) return 4;
                rc = QDLTDTAQ(QueueField("RACE"), kDefault);
                if (rc != DQ_OK && rc != dq::kNoQueue) return fprintf(stderr, "delete %d: %s\n", rc, messageOf("").c_str()), 5;
            }
            return 0;
        }));
    }
    for (pid_t child : children) EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(listed(), std::vector<std::string>{"OTHER"});
    const std::vector<std::string> files = queueDirectoryFiles(home);
    EXPECT_LE(files.size(), 3u) << "the files of OTHER, at most, once RACE is gone";
}

// A queue's file removed by hand while this process has it open, alone or
// with its -wal and -shm: this process and a fresh one both answer 1, as
// for a deleted queue, and once another process makes the queue again
// every entry goes through the new file; a process that went on with the
// removed file received there what it had sent there, splitting the queue.
TEST(QueueFiles, AFileRemovedUnderARunningProcessIsNoticed) {
    for (const bool withLog : {false, true}) {
        SCOPED_TRACE(withLog ? "with its -wal and -shm" : "the file alone");
        TempHome home;
        ASSERT_EQ(createFifo("GONE"), 0) << messageOf("");
        ASSERT_EQ(send("GONE", "before"), 0) << messageOf("");
        const std::string file = fileOf("GONE");
        ASSERT_FALSE(file.empty());
        for (const char *suffix : {"", "-wal", "-shm"})
            if (*suffix == '\0' || withLog) unlink((file + suffix).c_str());

        int rc;
        EXPECT_EQ(send("GONE", "lost"), dq::kNoQueue) << "a send into the removed file";
        receive("GONE", &rc);
        EXPECT_EQ(rc, dq::kNoQueue);
        EXPECT_EQ(waitChild(startChild([] {
            int code;
            receive("GONE", &code);
            if (code != dq::kNoQueue) return 10 + code;
            if (createFifo("GONE") != DQ_OK || send("GONE", "again") != DQ_OK) return 2;
            return 0;
        })), 0);
        EXPECT_EQ(receive("GONE", &rc), "again") << rc << " " << messageOf("");
        EXPECT_EQ(send("GONE", "after"), 0) << messageOf("");
        EXPECT_EQ(waitChild(startChild([] {
            int code;
            return receive("GONE", &code) == "after" ? 0 : 10 + code;
        })), 0);
        EXPECT_EQ(listed(), std::vector<std::string>{"GONE"});
    }
}

// tests/engine/fixtures/store_v1.db: every queue in the one store file, as
// the engine made them before queues had files of their own.
TEST(QueueFiles, AStoreOfOneFileKeepsItsQueuesAndEntries) {
    TempHome home;
    const std::string store = home.path() + "/local.db";
    ASSERT_EQ(system(("cp '" VUMO_FIXTURES "/store_v1.db' '" + store + "'").c_str()), 0);
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIX/EMPTY", "FIXFIFO", "FIXKEYED", "FIXLIFO"}));
    for (const char *old : {"FIX/EMPTY", "FIXFIFO", "FIXKEYED", "FIXLIFO"}) EXPECT_EQ(fileOf(old), store) << old;

    ASSERT_EQ(createFifo("NEW"), 0);
    ASSERT_EQ(createFifo("FIXFIFO"), dq::kQueueExists);
    EXPECT_NE(fileOf("NEW"), store);
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIX/EMPTY", "FIXFIFO", "FIXKEYED", "FIXLIFO", "NEW"}));
    int rc;
    for (const std::string &expected : std::vector<std::string>{"one", std::string("a\0b", 3), "", "three"})
        EXPECT_EQ(receive("FIXFIFO", &rc), expected);
    receive("FIXFIFO", &rc);
    EXPECT_EQ(rc, dq::kNoEntry);
    EXPECT_EQ(receive("FIXLIFO", &rc), "top");
    ASSERT_EQ(QDLTDTAQ(QueueField("FIXLIFO"), kDefault), DQ_OK);
    ASSERT_EQ(createFifo("FIXLIFO"), 0);
    EXPECT_NE(fileOf("FIXLIFO"), store);
    receive("FIXLIFO", &rc);
    EXPECT_EQ(rc, dq::kNoEntry) << "the old queue's entries came back";
}

}  // namespace enginetest
