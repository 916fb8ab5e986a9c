// System names and the settings behind them: the default store, the systems
// file, and every way it can be wrong. Nothing here may make a store that
// the settings do not name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "engine_env.h"
#include "errors.h"

namespace enginetest {
namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int createOn(const std::string &system, const std::string &queue = "Q") {
    return QCRTDTAQ(QueueField(queue), SystemField(system), 10, 0, 0, 0, 1, "");
}

}  // namespace

// Processes that make their first call on a new store at the same moment
// must all get it; one of them used to see "database is locked".
TEST(Systems, ProcessesOpeningANewStoreTogetherAllSucceed) {
    constexpr int kRounds = 40, kProcesses = 4;
    TempHome home;
    for (int round = 0; round < kRounds; ++round) {
        const std::string fresh = home.path() + "/round" + std::to_string(round);
        ASSERT_EQ(mkdir(fresh.c_str(), 0700), 0);
        setenv("DQAPI_HOME", fresh.c_str(), 1);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p)
            children.push_back(startChild([p] { return createOn("", "Q" + std::to_string(p)); }));
        for (pid_t child : children) EXPECT_EQ(waitChild(child), 0) << "round " << round;
    }
}

TEST(Systems, DefaultStoreIsMadeInAMissingHomeWithPrivateModes) {
    TempHome home;
    const std::string nested = home.path() + "/a/b";
    setenv("DQAPI_HOME", nested.c_str(), 1);
    ASSERT_EQ(createOn(""), 0) << messageOf("");
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(nested + "/local.db"), 0600u);
    EXPECT_EQ(modeOf(nested + "/local.db.notify"), 0600u);
}

TEST(Systems, HomeFallsBackToXdgDataHome) {
    TempHome home;
    unsetenv("DQAPI_HOME");
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ASSERT_EQ(createOn(""), 0) << messageOf("");
    EXPECT_TRUE(exists(home.path() + "/dqapi/local.db"));
}

TEST(Systems, NamedSystemsAreExactAndDefaultCanBeReplaced) {
    TempHome home;
    home.writeSystems("  # comment line\n\n"
                      "Prod sqlite:" + home.path() + "/prod.db   # trailing comment\n"
                      "default sqlite:" + home.path() + "/other.db\n"
                      "REL sqlite:relative.db\n");
    for (const char *system : {"Prod", "PROD", "REL"}) home.uses(system);
    ASSERT_EQ(createOn("Prod"), 0) << messageOf("Prod");
    EXPECT_TRUE(exists(home.path() + "/prod.db"));
    EXPECT_EQ(createOn("PROD"), dq::kUnknownSystem);
    ASSERT_EQ(createOn(""), 0) << messageOf("");
    EXPECT_TRUE(exists(home.path() + "/other.db"));
    EXPECT_FALSE(exists(home.path() + "/local.db"));
    ASSERT_EQ(createOn("REL"), 0) << messageOf("REL");
    EXPECT_TRUE(exists(home.path() + "/relative.db"));
}

// Stop closes the connection even when the systems file went bad after it
// was opened, and still reports the bad file.
TEST(Systems, StopClosesTheConnectionWhenTheSettingsWentBad) {
    TempHome home;
    const std::string db = home.path() + "/s.db";
    home.uses("S");
    home.writeSystems("S sqlite:" + db + "\n");
    ASSERT_EQ(createOn("S"), 0) << messageOf("S");
    home.writeSystems("S sqlite:" + db + "\nBROKEN\n");
    EXPECT_EQ(QSTPDTAQ(SystemField("S")), dq::kBadSettings);
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, n) == db) ++open;
    }
    EXPECT_EQ(open, 0);
}

TEST(Systems, BadSettingsFailWithTheirOwnCodes) {
    struct Case { const char *name; std::string systems; const char *system; int code; const char *inMessage; };
    TempHome home;
    const std::string dir = home.path();
    writeFile(dir + "/garbage.db", std::string(4096, 'g'));
    const Case cases[] = {
        {"unknown name", "A sqlite:" + dir + "/a.db\n", "B", dq::kUnknownSystem, "not defined"},
        {"no systems file", "", "B", dq::kUnknownSystem, "not defined"},
        {"one word", "A sqlite:" + dir + "/a.db\nBROKEN\n", "A", dq::kBadSettings, "line 2"},
        {"three words", "A sqlite:" + dir + "/a.db x\n", "A", dq::kBadSettings, "line 1"},
        {"name too long", "NINECHARS sqlite:" + dir + "/a.db\n", "A", dq::kBadSettings, "longer than 8"},
        {"unknown scheme", "A mysql://h/db\n", "A", dq::kBadSettings, "neither"},
        {"scheme typo with a password", "A postgres:/u:secret@h/db\n", "A", dq::kBadSettings, "neither"},
        {"scheme typo with a password parameter", "A postgresql:h/db?password=secret\n", "A", dq::kBadSettings, "neither"},
        {"defined twice", "A sqlite:" + dir + "/a.db\nA sqlite:" + dir + "/b.db\n", "A", dq::kBadSettings, "twice"},
        {"not a database", "G sqlite:" + dir + "/garbage.db\n", "G", dq::kStoreOpen, "garbage.db"},
        {"directory typo", "T sqlite:" + dir + "/no-such-dir/t.db\n", "T", dq::kStoreOpen, "does not exist"},
        {"pool word after a file URI", "A sqlite:" + dir + "/a.db pool=session\n", "A", dq::kBadSettings,
         "postgresql:// systems only"},
        {"unknown pool mode", "A postgresql://u:secret@h/db pool=statement\n", "A", dq::kBadSettings,
         "\"pool=statement\" is given twice or not understood"},
        {"unknown word holding a secret", "A postgresql://u@h/db password=secret\n", "A", dq::kBadSettings,
         "unknown word \"password=...\""},
        {"pool given twice", "A postgresql://h/db pool=session pool=transaction\n", "A", dq::kBadSettings,
         "twice"},
        {"listen given twice", "A postgresql://h/db pool=transaction listen=postgresql://h/db"
                               " listen=postgresql://u:secret@h/db\n", "A", dq::kBadSettings, "twice"},
        {"listen that is no server URI", "A postgresql://h/db pool=transaction listen=sqlite:x.db\n", "A",
         dq::kBadSettings, "not understood"},
        {"listen without transaction mode", "A postgresql://h/db pool=session listen=postgresql://h/db\n", "A",
         dq::kBadSettings, "pool=transaction line only"},
        {"listen without a pool", "A postgresql://h/db listen=postgresql://u:secret@h/db\n", "A",
         dq::kBadSettings, "pool=transaction line only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        home.uses(c.system);
        if (c.systems.empty()) unlink((dir + "/systems").c_str());
        else home.writeSystems(c.systems);
        EXPECT_EQ(createOn(c.system), c.code);
        std::string message = messageOf(c.system);
        EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_LE(message.size(), 256u);
        QSTPDTAQ(SystemField(c.system));
    }
    EXPECT_FALSE(exists(dir + "/no-such-dir"));
    EXPECT_FALSE(exists(dir + "/a.db"));
    EXPECT_FALSE(exists(dir + "/b.db"));
}

TEST(Systems, LocationsNeverShowAPassword) {
    TempHome home;
    home.writeSystems("P1 postgresql://u:secret@db.example/q\n"
                      "P2 postgres://u@db.example/q?password=secret&sslmode=require\n"
                      "P3 postgres://db.example/q?password=one&sslmode=require&password=two\n"
                      "S sqlite:/var/lib/q.db\n"
                      "T1 postgresql://u:secret@pooler:6432/q pool=transaction"
                      " listen=postgresql://u:secret@db:5432/q?password=secret\n"
                      "T2 postgresql://u:secret@pooler:6432/q   pool=session  # a comment\n");
    struct Case { const char *system; const char *location; };
    const Case cases[] = {
        {"T1", "postgresql://u:***@pooler:6432/q pool=transaction listen=postgresql://u:***@db:5432/q?password=***"},
        {"T2", "postgresql://u:***@pooler:6432/q pool=session"},
        {"P1", "postgresql://u:***@db.example/q"},
        {"P2", "postgres://u@db.example/q?password=***&sslmode=require"},
        {"P3", "postgres://db.example/q?password=***&sslmode=require&password=***"},
        {"S", "sqlite:/var/lib/q.db"},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.system);
        char location[DQ_LOCATION_SIZE];
        ASSERT_EQ(DqAdminLocation(SystemField(c.system), location), DQ_OK);
        EXPECT_EQ(std::string(location), c.location ? c.location : "sqlite:" + home.path() + "/local.db");
    }
    EXPECT_EQ(DqAdminLocation(SystemField("NONE"), nullptr), dq::kBadArgument);
}

TEST(Systems, ForeignSqliteDatabaseIsNotTakenOver) {
    TempHome home;
    const std::string path = home.path() + "/foreign.db";
    ASSERT_EQ(system(("sqlite3 '" + path + "' 'CREATE TABLE t(x)' 2>/dev/null || "
                      "python3 -c \"import sqlite3; sqlite3.connect('" + path + "').execute('CREATE TABLE t(x)')\"").c_str()), 0);
    const std::string before = readFile(path);
    home.writeSystems("F sqlite:" + path + "\n");
    home.uses("F");
    EXPECT_EQ(createOn("F"), dq::kStoreOpen);
    EXPECT_NE(messageOf("F").find("not a queue store"), std::string::npos) << messageOf("F");
    // Not even its journal mode changes (header bytes 18 and 19 say WAL).
    QSTPDTAQ(SystemField("F"));
    EXPECT_EQ(readFile(path), before);
}

TEST(Systems, UnreadableSystemsFileIsBadSettings) {
    TempHome home;
    const std::string named = home.path() + "/named-systems";
    setenv("DQAPI_SYSTEMS", named.c_str(), 1);
    // An explicitly named systems file must exist; the default one may not.
    EXPECT_EQ(createOn(""), dq::kBadSettings);
    EXPECT_NE(messageOf("").find(named), std::string::npos) << messageOf("");
    ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
    EXPECT_EQ(createOn(""), dq::kBadSettings);
    rmdir(named.c_str());
    if (geteuid() != 0) {
        writeFile(named, "A sqlite:" + home.path() + "/a.db\n");
        chmod(named.c_str(), 0);
        EXPECT_EQ(createOn("A"), dq::kBadSettings);
        home.uses("A");
    }
    unsetenv("DQAPI_SYSTEMS");
}

TEST(Systems, ModeAndMessagesAreKeptPerSystem) {
    TempHome home;
    home.writeSystems("ONE sqlite:" + home.path() + "/one.db\nTWO sqlite:" + home.path() + "/two.db\n");
    home.uses("ONE");
    home.uses("TWO");
    ASSERT_EQ(createOn("ONE"), 0);
    ASSERT_EQ(createOn("TWO"), 0);
    ASSERT_EQ(QSETMODE(SystemField("ONE"), 2), DQ_OK);   // empty receive is no error on ONE only
    char buffer[8];
    int32_t length = sizeof buffer;
    char info[DQ_ENTRY_INFO_SIZE];
    EXPECT_EQ(QRCVDTAQ(QueueField("Q"), SystemField("ONE"), 0, 0, buffer, &length, info), DQ_OK);
    EXPECT_EQ(length, 0);
    length = sizeof buffer;
    EXPECT_EQ(QRCVDTAQ(QueueField("Q"), SystemField("TWO"), 0, 0, buffer, &length, info), dq::kNoEntry);
    EXPECT_NE(messageOf("TWO").find("TWO"), std::string::npos);
    EXPECT_EQ(messageOf("ONE").find("No entry"), std::string::npos);
    EXPECT_EQ(QSETMODE(SystemField("NONE"), 1), dq::kUnknownSystem);
    EXPECT_EQ(QSTPDTAQ(SystemField("NONE")), dq::kUnknownSystem);
    home.uses("NONE");
}

}  // namespace enginetest
