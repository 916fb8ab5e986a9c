// Bad settings: a systems file that cannot be read or is malformed, and a
// store file that is no queue store. Each call answers with its own code and
// a message, no process crashes, and what was stored before is still there
// once the settings are good again. Every call runs in a fresh worker, so
// no connection opened under good settings hides the bad ones.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"

namespace {

constexpr int kBadSettings = 12;
constexpr int kStoreOpen = 13;
constexpr int kStoreFailed = 15;
constexpr int kReadOnly = 16;

struct Answer {
    int rc = -1;
    std::string message, data;
    std::string lines;          // the "queue" and "data" lines, blank-separated
    bool exitedCleanly = false;
    int exitStatus = -1;
};

Answer Probe(const std::string &op, const std::string &system, const std::string &queue,
             const std::string &data = "", uid_t runAs = 0, gid_t runAsGroup = 0) {
    std::vector<std::string> args{"probe", op, system, queue};
    if (!data.empty()) args.push_back(data);
    Worker w = StartWorker(args, runAs, runAsGroup);
    FinishWorkers({&w});
    Answer a;
    a.exitedCleanly = WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0;
    a.exitStatus = WIFEXITED(w.status) ? WEXITSTATUS(w.status) : -1;
    std::istringstream lines(w.text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("rc ", 0) == 0) a.rc = std::stoi(line.substr(3));
        if (line.rfind("msg ", 0) == 0) a.message = line.substr(4);
        if (line.rfind("data ", 0) == 0) a.data = line.substr(5);
        if (line.rfind("data ", 0) == 0 || line.rfind("queue ", 0) == 0)
            a.lines += (a.lines.empty() ? "" : " ") + line.substr(line.find(' ') + 1);
    }
    return a;
}

// A send, and the stop, from this process: its connection keeps the store's
// -wal and -shm files beside it while open.
int SendHere(const std::string &queue, const std::string &data) {
    std::string q = Field(queue, DQ_QUEUE_NAME_SIZE), system = Field("", DQ_SYSTEM_NAME_SIZE);
    return QSNDDTAQ(q.data(), system.data(), data.data(), int32_t(data.size()));
}

void StopHere() { QSTPDTAQ(Field("", DQ_SYSTEM_NAME_SIZE).data()); }

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failure as an operator would want it: the code, and a message that says
// something, within the API's limit.
void ExpectClearFailure(const Answer &a, int code, const std::string &mentions) {
    EXPECT_TRUE(a.exitedCleanly);
    EXPECT_EQ(code, a.rc) << a.message;
    EXPECT_FALSE(a.message.empty());
    EXPECT_LE(a.message.size(), 256u);
    EXPECT_NE(std::string::npos, a.message.find(mentions)) << a.message;
}

struct SystemsCase {
    const char *name;
    std::string content;   // written to the systems file; "" makes it a directory
};

const SystemsCase kSystemsCases[] = {
    {"a directory where the file should be", ""},
    {"a name without a URI", "ALPHA\n"},
    {"three words on a line", "ALPHA sqlite:alpha.db extra\n"},
    {"a name longer than 8 characters", "ALPHABETIC sqlite:alpha.db\n"},
    {"an unknown kind of URI", "ALPHA ftp://host/alpha\n"},
    {"a name defined twice", "ALPHA sqlite:alpha.db\nALPHA sqlite:other.db\n"},
    {"binary garbage", std::string("\x01\x02\xff\xfe ALPHA\x00zz\n\x7f", 14)},
};

TEST(BadSettings, SystemsFileUnreadableOrMalformed) {
    TempHome home;
    const std::string systems = home.path() + "/systems.conf";
    setenv("DQAPI_SYSTEMS", systems.c_str(), 1);
    const std::string good = "ALPHA sqlite:alpha.db\n";
    WriteFile(systems, good);
    ASSERT_EQ(DQ_OK, Probe("create", "ALPHA", "KEEP").rc);
    for (const char *data : {"one", "two", "three"}) ASSERT_EQ(DQ_OK, Probe("send", "ALPHA", "KEEP", data).rc);

    for (const SystemsCase &c : kSystemsCases) {
        SCOPED_TRACE(c.name);
        unlink(systems.c_str());
        if (c.content.empty()) mkdir(systems.c_str(), 0700);
        else WriteFile(systems, c.content);
        for (const char *op : {"send", "receive", "query"})
            ExpectClearFailure(Probe(op, "ALPHA", "KEEP", "lost?"), kBadSettings, systems);
        rmdir(systems.c_str());
    }
    if (geteuid() != 0) {
        SCOPED_TRACE("a file without read permission");
        WriteFile(systems, good);
        chmod(systems.c_str(), 0);
        ExpectClearFailure(Probe("send", "ALPHA", "KEEP", "lost?"), kBadSettings, systems);
    }

    unlink(systems.c_str());
    WriteFile(systems, good);
    for (const char *data : {"one", "two", "three"}) {
        Answer a = Probe("receive", "ALPHA", "KEEP");
        EXPECT_EQ(DQ_OK, a.rc) << a.message;
        EXPECT_EQ(data, a.data);
    }
    EXPECT_EQ(DQ_NO_ENTRY, Probe("receive", "ALPHA", "KEEP").rc) << "an entry sent under bad settings was stored";
}

// A SQLite file made by someone else, with a table of its own.
std::string ForeignDatabase(const std::string &dir) {
    std::string path = dir + "/foreign.db";
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE accounts(id INTEGER PRIMARY KEY, owner TEXT);"
                     "INSERT INTO accounts(owner) VALUES('someone');", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::string bytes = ReadFile(path);
    unlink(path.c_str());
    return bytes;
}

std::string ForeignOwner(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string owner = "unreadable";
    sqlite3_stmt *s = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT group_concat(owner) FROM accounts", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        owner = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return owner;
}

TEST(BadSettings, StoreFileThatIsNoQueueStore) {
    TempHome home;
    std::string random(64 * 1024, '\0');
    for (size_t i = 0; i < random.size(); i++) random[i] = char((i * 2654435761u) >> 13);
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"text", std::string(4096, 'x') + "this is not a database\n"},
        {"random bytes", random},
        {"another program's database", ForeignDatabase(home.path())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(home.store(), c.bytes);
        for (const char *op : {"create", "send", "receive", "query"})
            ExpectClearFailure(Probe(op, "", "QUEUE", "data"), kStoreOpen, home.store());
        if (c.bytes.compare(0, 16, "SQLite format 3", 16) == 0)
            EXPECT_EQ("someone", ForeignOwner(home.store())) << "the other program's rows were touched";
        else
            EXPECT_TRUE(ReadFile(home.store()) == c.bytes) << "the file was changed";
    }
}

// A store its user may read but not write: as root the probes run as
// "nobody" on a store root made readable to all; otherwise the file and its
// directory lose their write permission. A receive answers 16 also where it
// would find nothing, on an empty queue, plain or keyed.
TEST(BadSettings, StoreWithoutWritePermission) {
    TempHome home;
    ASSERT_EQ(DQ_OK, Probe("create", "", "EMPTY").rc);
    ASSERT_EQ(DQ_OK, Probe("create-keyed", "", "EMPTYKEYED").rc);
    ASSERT_EQ(DQ_OK, Probe("create", "", "QUEUE").rc);
    for (const char *data : {"one", "two"}) ASSERT_EQ(DQ_OK, Probe("send", "", "QUEUE", data).rc);
    uid_t uid = 0;
    gid_t gid = 0;
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "running as root and there is no user nobody to be";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        chmod(home.path().c_str(), 0755);
        chmod((home.store() + ".queues").c_str(), 0755);
        for (const std::string &file : home.storeFiles()) chmod(file.c_str(), 0644);
        // nobody keeps a home of its own and finds the store in a systems
        // file that names it; this user's home is never another user's.
        const std::string ownHome = home.path() + "/nobody-home", systems = home.path() + "/nobody.systems";
        ASSERT_EQ(0, mkdir(ownHome.c_str(), 0700));
        ASSERT_EQ(0, chown(ownHome.c_str(), uid, gid));
        WriteFile(systems, "default sqlite:" + home.store() + "\n");
        chmod(systems.c_str(), 0644);
        setenv("DQAPI_HOME", ownHome.c_str(), 1);
        setenv("DQAPI_SYSTEMS", systems.c_str(), 1);
        // 126: could not become nobody; 127: nobody cannot run the worker
        // (a build tree under a private home, say).
        Answer a = Probe("query", "", "QUEUE", "", uid, gid);
        if (a.exitStatus == 126 || a.exitStatus == 127)
            GTEST_SKIP() << "the worker cannot run as nobody here (exit " << a.exitStatus << ")";
    } else {
        for (const std::string &file : home.storeFiles()) chmod(file.c_str(), 0444);
        chmod((home.store() + ".queues").c_str(), 0555);
        chmod(home.path().c_str(), 0555);
    }
    // Without a writer the store has no -shm file, and its directory is not
    // the reader's to make one in; with a writer it has.
    for (bool writerOpen : {false, true}) {
        SCOPED_TRACE(writerOpen ? "while another process writes" : "alone");
        if (writerOpen) {
            if (geteuid() != 0) break;   // this process may not write either
            ASSERT_EQ(DQ_OK, SendHere("QUEUE", "three"));
        }
        const std::string expected = writerOpen ? "one two three" : "one two";
        for (const char *op : {"query", "list", "peek"}) {
            SCOPED_TRACE(op);
            Answer a = Probe(op, "", "QUEUE", "", uid, gid);
            EXPECT_EQ(DQ_OK, a.rc) << a.message;
            const std::string lines = std::string(op) == "list" ? "EMPTY 0 EMPTYKEYED 0 QUEUE " + std::to_string(writerOpen ? 3 : 2)
                                      : std::string(op) == "peek" ? expected : "1000 0 0 0 0";
            EXPECT_EQ(lines, a.lines);
        }
        for (const char *op : {"send", "receive", "create", "clear", "delete"})
            ExpectClearFailure(Probe(op, "", "QUEUE", "lost?", uid, gid), kReadOnly, home.store());
        ExpectClearFailure(Probe("receive", "", "EMPTY", "", uid, gid), kReadOnly, home.store());
        ExpectClearFailure(Probe("receive-keyed", "", "EMPTYKEYED", "", uid, gid), kReadOnly, home.store());
        EXPECT_EQ(expected, Probe("peek", "", "QUEUE", "", uid, gid).lines) << "a refused call changed the store";
    }
    StopHere();

    setenv("DQAPI_HOME", home.path().c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    chmod(home.path().c_str(), 0700);
    chmod((home.store() + ".queues").c_str(), 0700);
    for (const std::string &file : home.storeFiles()) chmod(file.c_str(), 0600);
    for (const char *data : {"one", "two", "three"}) {
        if (geteuid() != 0 && std::string(data) == "three") break;
        EXPECT_EQ(data, Probe("receive", "", "QUEUE").data);
    }
    EXPECT_EQ(DQ_NO_ENTRY, Probe("receive", "", "QUEUE").rc) << "an entry sent without write permission was stored";
}

TEST(BadSettings, QueueStoreCutShort) {
    // Cut in half, or by its last page only: a call that still succeeds
    // answers what was stored, the queue as it was made and the first entry
    // sent; one that notices the damage says so.
    for (size_t keptEighths : {4u, 7u}) {
        SCOPED_TRACE(keptEighths);
        TempHome home;
        ASSERT_EQ(DQ_OK, Probe("create", "", "QUEUE").rc);
        for (int i = 0; i < 200; i++) ASSERT_EQ(DQ_OK, Probe("send", "", "QUEUE", std::string(900, 'a' + i % 26)).rc);
        // The queue's own file: everything into it, then cut that.
        const std::string file = home.storeFiles().back();
        {
            sqlite3 *db = nullptr;
            sqlite3_open(file.c_str(), &db);
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        std::string bytes = ReadFile(file);
        ASSERT_GT(bytes.size(), 8192u);
        WriteFile(file, bytes.substr(0, bytes.size() * keptEighths / 8));
        const struct {
            const char *op;
            std::string stored;
        } probes[] = {
            {"query", "1000 0 0 0 0"},
            {"receive", std::string(900, 'a')},
            {"send", ""},
        };
        for (const auto &p : probes) {
            SCOPED_TRACE(p.op);
            Answer a = Probe(p.op, "", "QUEUE", "data");
            EXPECT_TRUE(a.exitedCleanly);
            if (a.rc != DQ_OK) {
                EXPECT_TRUE(a.rc == kStoreOpen || a.rc == kStoreFailed) << a.rc << " " << a.message;
                EXPECT_FALSE(a.message.empty());
            } else {
                EXPECT_EQ(a.data, p.stored);
            }
        }
    }
}

}  // namespace
