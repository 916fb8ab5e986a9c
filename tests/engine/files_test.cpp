// The engine's own files as another user of the machine would attack them: a
// link planted beside a store, a home or a systems file that someone else
// owns or may write, a systems file that is no regular file or far too big.
// Each attack must be refused with a code and a message naming the file,
// and the file it aimed at must stay as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine_env.h"
#include "errors.h"

namespace enginetest {
namespace {

const std::string kPrecious = "precious bytes of a file the engine must never touch\n";

int createOn(const std::string &system, const std::string &queue = "Q") {
    return QCRTDTAQ(QueueField(queue), SystemField(system), 10, 0, 0, 0, 1, "");
}

int sendOn(const std::string &system, const std::string &data) {
    return QSNDDTAQ(QueueField("Q"), SystemField(system), data.data(), static_cast<int32_t>(data.size()));
}

// Create the queue Q on the default store and send data to it: the first
// non-zero code.
int createAndSend(const std::string &data) {
    const int rc = createOn("");
    return rc != DQ_OK ? rc : sendOn("", data);
}

// Create the queue Q and delete it again, so that every case starts bare.
int createAndDrop(const std::string &system) {
    const int rc = createOn(system);
    return rc != DQ_OK ? rc : QDLTDTAQ(QueueField("Q"), SystemField(system));
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What one call made in a fresh child process answers: its code, or 200
// when its message lacks one of mentions, or -1 when the child hung (a
// guard of 60 s, far beyond any answer) or crashed. A fresh process holds
// no connection that would skip reading the settings.
int childCalls(const std::function<int()> &call, const std::string &system,
               const std::vector<std::string> &mentions) {
    return waitChild(startChild([&] {
        alarm(60);
        const int rc = call();
        for (const std::string &part : mentions) {
            if (rc != DQ_OK && !contains(messageOf(system), part)) {
                fprintf(stderr, "message lacks \"%s\": %s\n", part.c_str(), messageOf(system).c_str());
                return 200;
            }
        }
        return rc;
    }));
}

}  // namespace

// A link at any name the engine opens beside a store, planted before the
// first call (a fresh store) or after the store was made. The call fails
// with the store's code and names the link, and the file the link points at
// is never opened: it keeps its bytes, and a link to a missing file makes
// none.
TEST(Files, LinksBesideAStoreAreNeverFollowed) {
    struct Case { const char *name; bool storeExists; bool refused; };
    const Case cases[] = {
        {"local.db", false, true},          {"local.db", true, true},
        {"local.db.notify", false, true},   {"local.db.notify", true, true},
        {"local.db-wal", true, true},       {"local.db-shm", true, true},
        // Beside a store still empty, SQLite removes what looks like a
        // stale journal (the link, not its target) and goes on.
        {"local.db-journal", false, false},
    };
    for (const Case &c : cases) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (c.storeExists ? " on a made store" : " on a fresh store") +
                         (dangling ? ", to a missing file" : ""));
            TempHome home;
            const std::string victim = home.path() + "/victim", link = home.path() + "/" + c.name;
            if (!dangling) writeFile(victim, kPrecious);
            if (c.storeExists) {
                ASSERT_EQ(createOn("", "MADE"), 0) << messageOf("");
                ASSERT_EQ(QSTPDTAQ(SystemField("")), DQ_OK);
                unlink(link.c_str());
            }
            ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
            const int rc = childCalls([] { return createAndSend("victim?"); }, "",
                                      {link, "symbolic link"});
            if (c.refused) {
                EXPECT_EQ(rc, dq::kStoreOpen);
            } else {
                EXPECT_TRUE(rc == DQ_OK || rc == dq::kStoreOpen) << rc;
            }
            struct stat st;
            if (dangling) EXPECT_NE(lstat(victim.c_str(), &st), 0) << "the link's target was made";
            else EXPECT_TRUE(readFile(victim) == kPrecious) << "the link's target was written";
        }
    }

    // Only a link at a file's own name is refused: a store under a linked
    // directory, or in a home reached through a link, still opens, and what
    // the engine holds open there does not outlive an exec.
    TempHome home;
    const std::string real = home.path() + "/real", linked = home.path() + "/linked";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    home.writeSystems("L sqlite:" + linked + "/l.db\n");
    home.uses("L");
    ASSERT_EQ(createOn("L"), 0) << messageOf("L");
    EXPECT_EQ(readFile(real + "/l.db").substr(0, 15), "SQLite format 3");
    setenv("DQAPI_HOME", linked.c_str(), 1);
    ASSERT_EQ(createAndSend("linked"), 0) << messageOf("");
    int held = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char proc[64], target[4096];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(proc, target, sizeof target - 1);
        if (n <= 0 || std::string(target, n).compare(0, real.size(), real) != 0) continue;
        ++held;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << std::string(target, n);
    }
    EXPECT_GE(held, 6);   // two stores, each with its log, its index and its notification file
    QSTPDTAQ(SystemField(""));
    setenv("DQAPI_HOME", home.path().c_str(), 1);
}

// The attack as another user makes it: nobody, who may write a directory
// shared for a store, plants a link at the store's notification file that
// points at a file of this user's; this user's next call must not write it.
TEST(Files, LinkPlantedByAnotherUserIsRefused) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to plant the link";
    TempHome home;
    const std::string shared = home.path() + "/shared", victim = home.path() + "/victim";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);   // not sticky: the kernel's own link guard stays out of it
    ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
    writeFile(victim, kPrecious);
    home.writeSystems("S sqlite:" + shared + "/s.db\n");
    home.uses("S");
    const std::string link = shared + "/s.db.notify";
    ASSERT_EQ(waitChild(startChild([&] {
                  return setgid(gid) == 0 && setuid(uid) == 0 && symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 1;
              })),
              0);
    EXPECT_EQ(createOn("S"), dq::kStoreOpen);
    EXPECT_TRUE(contains(messageOf("S"), link + " is a symbolic link")) << messageOf("S");
    EXPECT_TRUE(readFile(victim) == kPrecious) << "the link's target was written";
}

// Another user who may write a store's directory makes its notification
// file, before the store exists or in place of the one it had: a file of
// theirs that every process of this user would map, and that they could
// truncate under them. This user's calls refuse it and name its owner.
TEST(Files, NotificationFileOfAnotherUserIsRefused) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to own the file";
    for (bool storeExists : {false, true}) {
        SCOPED_TRACE(storeExists ? "on a made store" : "on a fresh store");
        TempHome home;
        const std::string shared = home.path() + "/shared", notify = shared + "/s.db.notify";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
        home.writeSystems("S sqlite:" + shared + "/s.db\n");
        home.uses("S");
        if (storeExists) {
            ASSERT_EQ(createAndDrop("S"), 0) << messageOf("S");
            ASSERT_EQ(QSTPDTAQ(SystemField("S")), DQ_OK);
            ASSERT_EQ(unlink(notify.c_str()), 0);
        }
        ASSERT_EQ(waitChild(startChild([&] {
                      if (setgid(gid) != 0 || setuid(uid) != 0) return 1;
                      const int fd = open(notify.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                      return fd >= 0 && close(fd) == 0 ? 0 : 1;
                  })),
                  0);
        EXPECT_EQ(childCalls([] { return createAndDrop("S"); }, "S", {notify, "belongs to user nobody"}),
                  dq::kStoreOpen);
    }
}

// A user who may write another user's store but may not make its missing
// notification file works without one: its calls succeed, a waiting
// receive still gets an entry another process sends (its wait polls), one
// that gets none ends with the no-entry code, and no notification file is
// made.
TEST(Files, StoreWorksWithoutANotificationFileItsUserMayNotMake) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to use root's store";
    TempHome home;
    const std::string shared = home.path() + "/shared", store = shared + "/s.db", notify = store + ".notify";
    const std::string systems = home.path() + "/nobody-systems";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(home.path().c_str(), 0711), 0);
    writeFile(systems, "S sqlite:" + store + "\n");
    ASSERT_EQ(chmod(systems.c_str(), 0644), 0);
    home.writeSystems("S sqlite:" + store + "\n");
    home.uses("S");
    // The store made by this user (its first receive finds no queue), then
    // opened to all, its notification file gone.
    char data[16];
    int32_t length = sizeof data;
    ASSERT_EQ(QRCVDTAQ(QueueField("Q"), SystemField("S"), 0, 0, data, &length, nullptr), dq::kNoQueue);
    ASSERT_EQ(QSTPDTAQ(SystemField("S")), DQ_OK);
    for (const char *suffix : {"", "-wal", "-shm"}) chmod((store + suffix).c_str(), 0666);
    ASSERT_EQ(unlink(notify.c_str()), 0);

    const int rc = waitChild(startChild([&] {
        alarm(60);
        if (setgid(gid) != 0 || setuid(uid) != 0) return 1;
        setenv("DQAPI_SYSTEMS", systems.c_str(), 1);
        if (createOn("S") != DQ_OK || sendOn("S", "one") != DQ_OK) return 2;
        char got[16];
        int32_t size = sizeof got;
        if (QRCVDTAQ(QueueField("Q"), SystemField("S"), 0, 0, got, &size, nullptr) != DQ_OK ||
            std::string(got, size) != "one")
            return 3;
        const pid_t sender = startChild([&] {
            usleep(200000);
            return sendOn("S", "two");
        });
        size = sizeof got;
        const int waited = QRCVDTAQ(QueueField("Q"), SystemField("S"), 30, 0, got, &size, nullptr);
        if (waitChild(sender) != DQ_OK || waited != DQ_OK || std::string(got, size) != "two") return 4;
        size = sizeof got;
        if (QRCVDTAQ(QueueField("Q"), SystemField("S"), 1, 0, got, &size, nullptr) != dq::kNoEntry) return 5;
        return QDLTDTAQ(QueueField("Q"), SystemField("S")) == DQ_OK ? 0 : 6;
    }));
    EXPECT_EQ(rc, 0) << "1: no switch to nobody; 2: create or send; 3: receive; 4: waiting receive;"
                        " 5: the wait without an entry; 6: delete";
    struct stat st;
    EXPECT_NE(lstat(notify.c_str(), &st), 0) << "a notification file was made";
}

// A home that another user could fill or read is never used: refused with
// the store's code and a message that says what to change, and nothing is
// made in it. A home the engine makes is 0700; one reached through a link
// is judged by the directory it names.
TEST(Files, HomeWritableByOthersIsRefused) {
    struct Case { const char *name; mode_t mode; bool throughLink; const char *mentions; };
    const Case cases[] = {
        {"writable by all", 0777, false, "chmod go-w"},
        {"writable by its group", 0770, false, "chmod go-w"},
        {"sticky and writable by all", 01777, false, "chmod go-w"},
        {"a link to a directory writable by all", 0777, true, "chmod go-w"},
        {"readable by others only", 0755, false, nullptr},
        {"a link to a private directory", 0700, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const std::string dir = home.path() + "/dqhome", named = c.throughLink ? home.path() + "/link" : dir;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.throughLink) {
            ASSERT_EQ(symlink(dir.c_str(), named.c_str()), 0);
        }
        setenv("DQAPI_HOME", named.c_str(), 1);
        const int rc = childCalls([] { return createOn(""); }, "", {c.mentions ? c.mentions : ""});
        if (!c.mentions) {
            EXPECT_EQ(rc, DQ_OK);
            continue;
        }
        EXPECT_EQ(rc, dq::kStoreOpen);
        struct stat st;
        EXPECT_NE(stat((dir + "/local.db").c_str(), &st), 0) << "a store was made in the home";
    }
}

// The attack as another user sets it up: their directory, mode 0777, with a
// store of mode 0666 waiting for the victim's queues.
TEST(Files, HomeOfAnotherUserIsRefused) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to own the home";
    TempHome home;
    const std::string dir = home.path() + "/pub-dqhome";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    writeFile(dir + "/local.db", "");
    for (const std::string &path : {dir, dir + "/local.db"}) ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod((dir + "/local.db").c_str(), 0666), 0);
    for (mode_t mode : {0777, 0700}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        setenv("DQAPI_HOME", dir.c_str(), 1);
        EXPECT_EQ(childCalls([] { return createAndSend("secret"); }, "", {dir, "belongs to user"}),
                  dq::kStoreOpen);
        EXPECT_EQ(readFile(dir + "/local.db"), "") << "the victim's queue landed in the other user's store";
    }
}

// The systems file decides where entries go: only a regular file of this
// user's (or root's) that nobody else may write, of at most 1 MiB with lines
// of at most 4096 bytes, is read; anything else is code 12 at once, whether
// it is the default file or the one DQAPI_SYSTEMS names.
TEST(Files, SystemsFileMustBeOwnRegularAndBounded) {
    TempHome home;
    const std::string good = "A sqlite:" + home.path() + "/a.db\n";
    const std::string bigComments(2 << 20, '#');
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        const char *mentions;   // null: accepted
    };
    const Case cases[] = {
        {"writable by all", [&](const std::string &p) { writeFile(p, good); chmod(p.c_str(), 0666); },
         "writable by group or others"},
        {"writable by its group", [&](const std::string &p) { writeFile(p, good); chmod(p.c_str(), 0620); },
         "writable by group or others"},
        {"a link to a good file",
         [&](const std::string &p) { writeFile(p + ".real", good); symlink((p + ".real").c_str(), p.c_str()); },
         "symbolic link"},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"larger than 1 MiB", [&](const std::string &p) { writeFile(p, bigComments + "\n" + good); }, "1 MiB"},
        {"a line of 4097 bytes",
         [&](const std::string &p) { writeFile(p, "#" + std::string(4096, 'x') + "\n" + good); }, "line 1"},
        {"a line of 4096 bytes",
         [&](const std::string &p) { writeFile(p, "#" + std::string(4095, 'x') + "\n" + good); }, nullptr},
        {"private and small", [&](const std::string &p) { writeFile(p, good); chmod(p.c_str(), 0644); }, nullptr},
    };
    for (bool named : {false, true}) {
        const std::string path = home.path() + (named ? "/named-systems" : "/systems");
        if (named) setenv("DQAPI_SYSTEMS", path.c_str(), 1);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named ? " (DQAPI_SYSTEMS)" : " (default)"));
            unlink(path.c_str());
            unlink((path + ".real").c_str());
            c.make(path);
            const int rc = childCalls([] { return createAndDrop("A"); }, "A", {path, c.mentions ? c.mentions : ""});
            EXPECT_EQ(rc, c.mentions ? dq::kBadSettings : 0);
            // The default system, which needs no line, is refused as well.
            if (c.mentions) {
                EXPECT_EQ(childCalls([] { return createAndDrop(""); }, "", {path, c.mentions}), dq::kBadSettings);
            }
        }
        unlink(path.c_str());
    }
    unsetenv("DQAPI_SYSTEMS");
}

TEST(Files, SystemsFileOfAnotherUserIsRefused) {
    uid_t uid;
    gid_t gid;
    if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root and the user nobody to own the file";
    TempHome home;
    home.writeSystems("A sqlite:" + home.path() + "/a.db\n");
    ASSERT_EQ(chown((home.path() + "/systems").c_str(), uid, gid), 0);
    EXPECT_EQ(childCalls([] { return createOn("A"); }, "A", {"belongs to user nobody"}), dq::kBadSettings);
    struct stat st;
    EXPECT_NE(stat((home.path() + "/a.db").c_str(), &st), 0) << "the other user's file chose the store";
}

}  // namespace enginetest
