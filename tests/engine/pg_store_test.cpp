// What only a system on a PostgreSQL server has: logins and their
// passwords, database roles as users, a server that goes away and comes
// back, many clients making the tables at once, and the take's plan right
// after a queue was emptied.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include "admin.h"
#include "errors.h"
#include "pg_env.h"
#include "postgres/queries.h"

namespace enginetest {
namespace {

class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingServer();
        if (!missing.empty()) GTEST_SKIP() << missing;
        home_ = std::make_unique<TempHome>();
        uri_ = freshSchemaUri(environment("DQAPI_TEST_PG_URI"));
    }

    // Systems file lines "NAME URI", each system stopped at the end.
    void systems(const std::vector<std::pair<std::string, std::string>> &lines) {
        std::string text;
        for (const auto &l : lines) {
            text += l.first + " " + l.second + "\n";
            home_->uses(l.first);
        }
        home_->writeSystems(text);
    }

    std::unique_ptr<TempHome> home_;
    std::string uri_;
};

int createQueue(const char *queue, const char *system, int16_t sender = 0, int16_t access = 1) {
    return QCRTDTAQ(QueueField(queue), SystemField(system), 100, 0, 0, sender, access, "");
}

int sendTo(const char *queue, const char *system, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), SystemField(system), data.data(),
                    static_cast<int32_t>(data.size()));
}

// The data of the next entry, or "rc N" when there is none.
std::string receiveFrom(const char *queue, const char *system, int32_t waitSeconds = 0,
                        std::string *info = nullptr) {
    char buffer[100];
    char entryInfo[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    int rc = QRCVDTAQ(QueueField(queue), SystemField(system), waitSeconds, 1, buffer, &length,
                      entryInfo);
    if (rc != DQ_OK) return "rc " + std::to_string(rc);
    if (info) info->assign(entryInfo, sizeof entryInfo);
    return std::string(buffer, static_cast<size_t>(length));
}

// The URI with its password replaced.
std::string withPassword(const std::string &uri, const std::string &password) {
    size_t colon = uri.find(':', uri.find("://") + 3);
    size_t at = uri.find('@');
    return uri.substr(0, colon) + (password.empty() ? "" : ":" + password) + uri.substr(at);
}

// A server of the test's own (scripts/pg-test-server.sh) in a directory
// under TMPDIR, stopped and removed at the end, and by the script's watch
// when this process is killed first; sql() runs a command as its superuser.
struct PrivateServer {
    std::string script, dir, exports, uri, port, superuser;
    std::string failure;   // why it did not start; empty when it did

    PrivateServer() : script(environment("DQAPI_TEST_PG_SCRIPT")) {
        if (script.empty()) {
            failure = "DQAPI_TEST_PG_SCRIPT is not set: cannot start a private server";
            return;
        }
        dir = makeScratchDirectory("dqapi-pg-private");
        FILE *started = popen(("'" + script + "' start '" + dir + "' " + std::to_string(getpid()) + " 2>&1").c_str(), "r");
        char line[1024];
        while (started && fgets(line, sizeof line, started)) exports += line;
        if (!started || pclose(started) != 0) { failure = exports; return; }
        uri = exported("DQAPI_TEST_PG_URI");
        port = readFile(dir + "/port").substr(0, readFile(dir + "/port").find('\n'));
        superuser = runAs() + "psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + dir + "/sock -p " + port + " -U postgres -d dqtest";
    }
    ~PrivateServer() {
        if (!dir.empty() &&
            std::system(("'" + script + "' stop '" + dir + "' >/dev/null 2>&1; rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    std::string exported(const std::string &name) const {
        size_t at = exports.find("export " + name + "='");
        if (at == std::string::npos) return std::string();
        at += name.size() + 9;
        return exports.substr(at, exports.find('\'', at) - at);
    }
    // The prefix that runs a command as the server's user.
    std::string runAs() const {
        return geteuid() == 0 ? "runuser -u " + exported("DQAPI_TEST_PG_RUNAS") + " -- " : "";
    }
    std::string sql(const std::string &command) const {
        std::string out;
        FILE *p = popen((superuser + " -c \"" + command + "\" 2>&1").c_str(), "r");
        char line[1024];
        while (p && fgets(line, sizeof line, p)) out += line;
        if (p && pclose(p) != 0) ADD_FAILURE() << command << ": " << out;
        return out;
    }
    // Waits until the query, which counts something, answers 0; a minute
    // of waiting, many times what it takes on a loaded machine, is a failure
    // rather than a hang.
    void awaitNone(const std::string &countQuery) const {
        for (int tries = 0; sql(countQuery) != "0\n"; ++tries) {
            if (tries == 3000) {
                ADD_FAILURE() << "still not 0 after a minute: " << countQuery;
                return;
            }
            usleep(20000);
        }
    }
    // Waits until a commit waits for a synchronous standby (one has just
    // been named), with a probe commit that is cancelled once it waits and
    // made again while it does not.
    void awaitCommitsWaitForTheStandby() const {
        const std::string probeWaits = "SELECT count(*) FROM pg_stat_activity"
                                       " WHERE application_name = 'dqprobe' AND wait_event = 'SyncRep'";
        const std::string commit = "PGAPPNAME=dqprobe " + superuser + " -c 'CREATE TEMP TABLE probe ()' >/dev/null 2>&1";
        for (;;) {
            pid_t probe = startChild([&] { return std::system(commit.c_str()) == 0 ? 0 : 1; });
            while (waitpid(probe, nullptr, WNOHANG) == 0) {
                if (sql(probeWaits) == "1\n") {
                    sql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'dqprobe'");
                    waitChild(probe);
                    return;
                }
                usleep(20000);
            }
        }
    }
};

}  // namespace

// Every login failure is kAuthFailed, wherever the password came from, and
// no password ever shows: not in the message, not in the location.
TEST_F(PostgresStore, LoginsUseLibpqsPasswordSourcesAndNeverShowThem) {
    const std::string passfile = home_->path() + "/pgpass";
    std::string host = uri_.substr(uri_.find('@') + 1);
    std::string port = host.substr(host.find(':') + 1);
    port = port.substr(0, port.find('/'));
    writeFile(passfile, "127.0.0.1:" + port + ":*:dqtest:dqtest-pw\n");
    chmod(passfile.c_str(), 0600);

    struct Case { const char *name; std::string uri; const char *envPassword; bool passfile; int rc; };
    const Case cases[] = {
        {"wrong password in the URI", withPassword(uri_, "wrong-pw-in-uri"), nullptr, false, dq::kAuthFailed},
        {"wrong password in PGPASSWORD", withPassword(uri_, ""), "wrong-pw-in-env", false, dq::kAuthFailed},
        {"no password anywhere", withPassword(uri_, ""), nullptr, false, dq::kAuthFailed},
        {"right password in the password file", withPassword(uri_, ""), nullptr, true, dq::kOk},
        {"right password in PGPASSWORD", withPassword(uri_, ""), "dqtest-pw", false, dq::kOk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        systems({{"PG", c.uri}});
        if (c.envPassword) setenv("PGPASSWORD", c.envPassword, 1);
        setenv("PGPASSFILE", c.passfile ? passfile.c_str() : "/nonexistent", 1);
        EXPECT_EQ(createQueue("LOGIN", "PG"), c.rc);
        if (c.rc == dq::kOk) {
            EXPECT_EQ(QDLTDTAQ(QueueField("LOGIN"), SystemField("PG")), DQ_OK);
        }
        EXPECT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
        unsetenv("PGPASSWORD");
        unsetenv("PGPASSFILE");
        if (c.rc == dq::kOk) continue;
        const std::string message = messageOf("PG");
        EXPECT_NE(message.find("code 20"), std::string::npos) << message;
        EXPECT_NE(message.find("password"), std::string::npos) << message;
        char location[DQ_LOCATION_SIZE];
        ASSERT_EQ(DqAdminLocation(SystemField("PG"), location), DQ_OK);
        for (const char *secret : {"wrong-pw-in-uri", "wrong-pw-in-env", "dqtest-pw"}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
            EXPECT_EQ(std::string(location).find(secret), std::string::npos) << location;
        }
    }
}

// A password with an unencoded '@' in the URI's user part: the host begins
// after the last '@', so the right password logs in and a wrong one is a
// refused login; no part of either shows in the message, the location or
// what DqAdminSystems reports (dqadmin systems). The role is the test's own,
// made with that password and dropped at the end.
TEST_F(PostgresStore, PasswordWithAnUnencodedAtLogsInAndNeverShows) {
    const std::string admin = environment("DQAPI_TEST_PG_ADMIN_URI");
    if (admin.empty()) GTEST_SKIP() << "DQAPI_TEST_PG_ADMIN_URI is not set (scripts/pg-test-server.sh sets it)";
    const std::string role = "dqat_" + std::to_string(getpid());
    ASSERT_TRUE(runSql(admin, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                              " LOGIN PASSWORD 'S3c@r3t' IN ROLE dq_client"));
    systems({{"OWNER", uri_}});
    ASSERT_EQ(createQueue("MADE", "OWNER"), DQ_OK) << messageOf("OWNER");
    const std::string asRole = "postgresql://" + role + uri_.substr(uri_.find(':', uri_.find("://") + 3));

    struct Case { const char *name; const char *password; int rc; };
    const Case cases[] = {
        {"right password", "S3c@r3t", dq::kOk},
        {"wrong password", "Wr0ng@pa@ss", dq::kAuthFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        systems({{"PG", withPassword(asRole, c.password)}});
        EXPECT_EQ(createQueue("AT", "PG"), c.rc) << messageOf("PG");
        if (c.rc == dq::kOk) {
            EXPECT_EQ(QDLTDTAQ(QueueField("AT"), SystemField("PG")), DQ_OK);
        }
        std::vector<std::string> shown = {messageOf("PG")};
        char location[DQ_LOCATION_SIZE];
        ASSERT_EQ(DqAdminLocation(SystemField("PG"), location), DQ_OK);
        shown.push_back(location);
        ASSERT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
        ASSERT_EQ(DqAdminSystems([](const DqSystemInfo *s, void *context) {
            auto *shown = static_cast<std::vector<std::string> *>(context);
            if (std::strcmp(s->name, "PG") == 0) shown->insert(shown->end(), {s->location, s->message, s->reached});
            return 0;
        }, &shown), DQ_OK);
        ASSERT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
        EXPECT_EQ(shown.size(), 5u);
        for (const std::string &text : shown)
            for (const char *part : {"S3c", "r3t", "Wr0ng", "pa@ss", "ss@127"})
                EXPECT_EQ(text.find(part), std::string::npos) << text;
    }
    runSql(admin, "DROP ROLE " + role);
}

// The machine's monotonic clock in microseconds, which every process shares.
int64_t clockMicros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// First in, first out with several senders and takers at once: each
// sender's entries are received in the order sent. A sender sends its next
// entry only once the last one is committed, so an entry of it that is still
// on the queue when a later one of it is taken was visible to that take and
// older: the take passed over it. Each consumer notes the clock before and
// after every receive: a receive of entry n that starts after the receive of
// a later entry m of the same sender has ended shows that pass, whichever
// consumers took them.
TEST_F(PostgresStore, EachSendersEntriesAreReceivedInTheOrderSent) {
    systems({{"PG", uri_}});
    ASSERT_EQ(createQueue("FIFO", "PG"), DQ_OK) << messageOf("PG");
    constexpr int kProducers = 4, kConsumers = 2, kEach = 1500;
    std::vector<pid_t> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
        const std::string log = home_->path() + "/taken" + std::to_string(c);
        consumers.push_back(startChild([log] {
            std::string lines;
            for (;;) {
                char buffer[100];
                int32_t length = sizeof buffer;
                const int64_t before = clockMicros();
                int rc = QRCVDTAQ(QueueField("FIFO"), SystemField("PG"), 60, 0, buffer, &length, nullptr);
                if (rc != DQ_OK) return 10 + rc;
                const std::string data(buffer, static_cast<size_t>(length));
                if (data == "stop") break;
                lines += data + " " + std::to_string(before) + " " + std::to_string(clockMicros()) + "\n";
            }
            writeFile(log, lines);
            return 0;
        }));
    }
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(startChild([p] {
            for (int n = 0; n < kEach; ++n)
                if (sendTo("FIFO", "PG", std::to_string(p) + " " + std::to_string(n)) != DQ_OK) return 1;
            return 0;
        }));
    }
    for (pid_t pid : producers) EXPECT_EQ(waitChild(pid), 0);
    for (int c = 0; c < kConsumers; ++c) ASSERT_EQ(sendTo("FIFO", "PG", "stop"), DQ_OK);
    for (pid_t pid : consumers) EXPECT_EQ(waitChild(pid), 0);

    struct Take { int64_t before = -1, after = -1; int consumer = -1; };
    std::vector<std::vector<Take>> takes(kProducers, std::vector<Take>(kEach));
    int passedOver = 0, received = 0;
    for (int c = 0; c < kConsumers; ++c) {
        std::istringstream in(readFile(home_->path() + "/taken" + std::to_string(c)));
        std::vector<int> lastOf(kProducers, -1);
        int p, n;
        int64_t before, after;
        while (in >> p >> n >> before >> after) {
            ASSERT_TRUE(p >= 0 && p < kProducers && n >= 0 && n < kEach);
            EXPECT_EQ(takes[p][n].consumer, -1) << "entry " << p << " " << n << " received twice";
            takes[p][n] = {before, after, c};
            if (n < lastOf[p]) ++passedOver;
            lastOf[p] = std::max(lastOf[p], n);
            ++received;
        }
    }
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_EQ(passedOver, 0) << "a consumer received a sender's entries out of their order";
    for (int p = 0; p < kProducers; ++p) {
        int64_t laterEnded = INT64_MAX;   // the earliest end of a receive of a later entry
        for (int n = kEach - 1; n >= 0; --n) {
            if (takes[p][n].before > laterEnded) ++passedOver;
            laterEnded = std::min(laterEnded, takes[p][n].after);
        }
    }
    EXPECT_EQ(passedOver, 0) << "an entry was received after a later one of its sender";
}

// A session of the test's own on the server, for transactions held open
// across the engine's calls.
class Session {
public:
    explicit Session(const std::string &uri) : conn_(PQconnectdb(uri.c_str())) {}
    ~Session() { PQfinish(conn_); }
    // The first field of the answer, or "error: ..." when it failed.
    std::string run(const std::string &sql) {
        PGresult *r = PQexec(conn_, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        std::string answer = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                             : status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK ? ""
                                                                                      : std::string("error: ") + PQerrorMessage(conn_);
        PQclear(r);
        return answer;
    }

private:
    PGconn *conn_;
};

// An entry whose transaction was running at or past the xmax of the
// snapshot under which a take passed its id is taken next once committed,
// before an entry sent after it: a take that starts where the last one
// ended looks behind for it. Transaction a begins first; b then sends
// "first" (a larger transaction id, a smaller entry id); a sends "second"
// and commits, so that b runs past the xmax of the take that takes
// "second". b commits, "third" is sent: the next take is "first".
TEST_F(PostgresStore, EntryOfATransactionRunningPastTheTakesXmaxIsNotPassedOver) {
    systems({{"PG", uri_}});
    ASSERT_EQ(createQueue("FIFO", "PG"), DQ_OK) << messageOf("PG");
    ASSERT_EQ(receiveFrom("FIFO", "PG"), "rc 7");
    Session a(uri_), b(uri_);
    const std::string id = a.run("SELECT id FROM dq_find('FIFO'::bytea)");
    ASSERT_FALSE(id.empty() || id.rfind("error", 0) == 0) << id;
    const auto send = [&](Session &s, const char *data) {
        return s.run("SELECT dq_send(" + id + ", ''::bytea, '" + data + "'::bytea, 1, 'h'::bytea, 'off')");
    };
    EXPECT_EQ(a.run("BEGIN"), "");
    EXPECT_EQ(a.run("SELECT pg_current_xact_id() IS NOT NULL"), "t");
    EXPECT_EQ(b.run("BEGIN"), "");
    EXPECT_EQ(send(b, "first"), "1");
    EXPECT_EQ(send(a, "second"), "1");
    EXPECT_EQ(a.run("COMMIT"), "");
    EXPECT_EQ(receiveFrom("FIFO", "PG"), "second");
    EXPECT_EQ(b.run("COMMIT"), "");
    ASSERT_EQ(sendTo("FIFO", "PG", "third"), DQ_OK);
    EXPECT_EQ(receiveFrom("FIFO", "PG"), "first");
    EXPECT_EQ(receiveFrom("FIFO", "PG"), "third");
}

// Clients that all start on an empty database at once make the tables once
// and every one of them works, also while the others are still connecting:
// a client that finds the tables made under the lock leaves them alone
// (one that made them again locked them against the others' sends and
// takes, and a send answered "deadlock detected").
TEST_F(PostgresStore, ManyClientsMakeTheTablesAtOnce) {
    systems({{"PG", uri_}});
    constexpr int kClients = 8;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(startChild([&, i] {
            char go;
            close(gate[1]);
            if (read(gate[0], &go, 1) != 0) return 90;
            std::string name = "FIRST" + std::to_string(i);
            if (int rc = createQueue(name.c_str(), "PG")) return rc;
            for (int n = 0; n < 20; ++n) {
                if (int rc = sendTo(name.c_str(), "PG", "entry " + std::to_string(n))) return 100 + rc;
                if (receiveFrom(name.c_str(), "PG") != "entry " + std::to_string(n)) return 200;
            }
            return 0;
        }));
    }
    close(gate[0]);
    close(gate[1]);   // every client starts now
    for (pid_t pid : clients) EXPECT_EQ(waitChild(pid), 0);
    int listed = 0;
    ASSERT_EQ(DqAdminList(SystemField("PG"), [](const DqQueueInfo *, void *n) {
        ++*static_cast<int *>(n);
        return 0;
    }, &listed), DQ_OK);
    EXPECT_EQ(listed, kClients);
    std::string version;
    ASSERT_TRUE(runSql(uri_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &version));
    EXPECT_EQ(version, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
}

// Clients that find tables of an earlier version bring them up to date
// while others send and take on them: every call answers as it would
// without the upgrade (none chosen as a deadlock's victim).
TEST_F(PostgresStore, UpgradeWhileOthersSendAndTakeLosesNoCall) {
    systems({{"PG", uri_}});
    constexpr int kBusy = 4, kLate = 4, kRounds = 300;
    auto worker = [](int i, int rounds) {
        std::string name = "LIVE" + std::to_string(i);
        if (int rc = createQueue(name.c_str(), "PG")) return rc;
        for (int n = 0; n < rounds; ++n) {
            if (int rc = sendTo(name.c_str(), "PG", "entry " + std::to_string(n))) return 100 + rc;
            if (receiveFrom(name.c_str(), "PG") != "entry " + std::to_string(n)) return 200;
        }
        return 0;
    };
    ASSERT_EQ(createQueue("MADE", "PG"), 0);
    std::vector<pid_t> clients;
    for (int i = 0; i < kBusy; ++i) clients.push_back(startChild([&, i] { return worker(i, kRounds); }));
    std::string out;
    ASSERT_TRUE(runSql(uri_, "UPDATE dq_meta SET value = '8' WHERE name = 'schema_version'", &out)) << out;
    for (int i = kBusy; i < kBusy + kLate; ++i) clients.push_back(startChild([&, i] { return worker(i, 20); }));
    for (pid_t pid : clients) EXPECT_EQ(waitChild(pid), 0);
    ASSERT_TRUE(runSql(uri_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
}

// Right after a clear and a refresh of the statistics the planner would
// scan the whole table for each take; the store's statements must still go
// through the index. The server counts the scans of each table; a backend
// hands in its counts when it ends, so the connection is closed and its end
// awaited before they are read.
TEST_F(PostgresStore, TakesUseTheIndexRightAfterAClear) {
    const std::string application = "dqtest_plan_" + std::to_string(getpid());
    const std::string uri = uri_ + "&application_name=" + application;
    systems({{"PG", uri}});
    // The scans of dq_entries so far, once this process's connection ended.
    auto scans = [&] {
        std::string open, counts;
        EXPECT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!runSql(uri_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                  application + "'", &open)) return std::string();
        } while (open != "0\n");
        runSql(uri_, "SELECT seq_scan || ' ' || idx_scan FROM pg_stat_user_tables "
                     "WHERE relid = 'dq_entries'::regclass", &counts);
        return counts;
    };
    ASSERT_EQ(createQueue("PLAN", "PG"), 0);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(sendTo("PLAN", "PG", "filler"), 0);
    ASSERT_EQ(QCLRDTAQ(QueueField("PLAN"), SystemField("PG")), DQ_OK);
    ASSERT_TRUE(runSql(uri_, "VACUUM ANALYZE dq_entries"));
    long seqBefore = -1, indexBefore = -1, seqAfter = -1, indexAfter = -1;
    std::istringstream(scans()) >> seqBefore >> indexBefore;
    ASSERT_GE(seqBefore, 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(sendTo("PLAN", "PG", std::to_string(i)), 0);
        ASSERT_EQ(receiveFrom("PLAN", "PG"), std::to_string(i));
    }
    EXPECT_EQ(receiveFrom("PLAN", "PG"), "rc 7");
    std::istringstream(scans()) >> seqAfter >> indexAfter;
    EXPECT_EQ(seqAfter, seqBefore);
    EXPECT_GE(indexAfter - indexBefore, 51);
}

// A private server, stopped under a connection that is in use: calls fail
// with kUnreachable and store nothing, a waiting receive keeps waiting (it
// connects again until the server is back) and gets what is sent then, and
// the next call after the server is back succeeds on a new connection.
TEST_F(PostgresStore, StoppedServerIsUnreachableAndTheNextCallAfterItsReturnSucceeds) {
    PrivateServer server;
    if (!server.failure.empty()) GTEST_SKIP() << server.failure;
    const std::string control = server.runAs() + server.exported("DQAPI_TEST_PG_CTL") + " -w -t 60 ";
    const std::string &uri = server.uri, &port = server.port, &dir = server.dir;

    systems({{"PRIV", uri}});
    ASSERT_EQ(createQueue("SURVIVE", "PRIV"), 0);
    ASSERT_EQ(sendTo("SURVIVE", "PRIV", "before"), 0);
    ASSERT_EQ(createQueue("EMPTYQ", "PRIV"), 0);
    pid_t waiter = startChild([] { return receiveFrom("EMPTYQ", "PRIV", -1) == "back" ? 0 : 1; });
    awaitChildBlocked(waiter);

    ASSERT_EQ(std::system((control + "-m fast stop >/dev/null").c_str()), 0);
    EXPECT_EQ(sendTo("SURVIVE", "PRIV", "while down"), dq::kUnreachable);
    const std::string message = messageOf("PRIV");
    EXPECT_NE(message.find("unreachable"), std::string::npos) << message;
    EXPECT_EQ(message.find("dqtest-pw"), std::string::npos) << message;
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "rc 14");
    EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the waiting receive ended while the server was down";

    ASSERT_EQ(std::system((control + "-l '" + dir + "/server.log' -o '-c listen_addresses=127.0.0.1 -c port=" +
                           port + " -c unix_socket_directories=" + dir + "/sock' start >/dev/null").c_str()), 0);
    EXPECT_EQ(sendTo("SURVIVE", "PRIV", "after"), 0);
    EXPECT_EQ(sendTo("EMPTYQ", "PRIV", "back"), 0);
    EXPECT_EQ(waitChild(waiter), 0) << "the waiting receive did not get the entry sent after the return";
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "before");
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "after");
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "rc 7");
}

}  // namespace enginetest

namespace enginetest {

// Tables of schema 2 (no claims, the take without a start or a claim) are
// brought up to date by their owner on connect, keeping their queues and
// entries; a forced queue's takes leave a claim only while the process goes
// on, none once it stopped normally; a deleted queue leaves no entry.
TEST_F(PostgresStore, TablesOfSchemaTwoGainClaimsAndKeepTheirEntries) {
    systems({{"PG", uri_}});
    ASSERT_EQ(QCRTDTAQ(QueueField("FORCED"), SystemField("PG"), 100, 0, 1, 0, 1, ""), DQ_OK);
    ASSERT_EQ(sendTo("FORCED", "PG", "one"), 0);
    ASSERT_EQ(sendTo("FORCED", "PG", "two"), 0);
    ASSERT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
    std::string out;
    ASSERT_TRUE(runSql(uri_, "DROP TABLE dq_claims; DROP FUNCTION dq_unclaim(bigint, boolean);"
                             " DROP FUNCTION dq_take(bigint, smallint, bytea, bigint, bigint, text, bigint, bigint,"
                             " text);"
                             " UPDATE dq_meta SET value = '2' WHERE name = 'schema_version'", &out)) << out;

    EXPECT_EQ(receiveFrom("FORCED", "PG"), "one");
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_claims", &out));
    EXPECT_EQ(out, "1\n") << "a forced take leaves its claim while the process goes on";
    EXPECT_EQ(receiveFrom("FORCED", "PG"), "two");
    ASSERT_TRUE(runSql(uri_, "SELECT convert_from(data, 'UTF8') FROM dq_claims", &out));
    EXPECT_EQ(out, "two\n") << "each take removes the claim before it";
    EXPECT_EQ(receiveFrom("FORCED", "PG"), "rc 7");
    ASSERT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_claims", &out));
    EXPECT_EQ(out, "0\n");
    // The entries have no foreign key to their queue: a delete removes them.
    ASSERT_EQ(sendTo("FORCED", "PG", "left behind?"), 0);
    ASSERT_EQ(QDLTDTAQ(QueueField("FORCED"), SystemField("PG")), DQ_OK);
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_entries", &out));
    EXPECT_EQ(out, "0\n");
}

// Queues of schema 9 had no counts; the upgrade gives each its counters,
// which count from there on, and a queue made now counts from its making.
// Neither count goes back when a send or a take fails for want of a queue.
TEST_F(PostgresStore, QueuesOfSchemaNineCountSendsAndReceivesFromTheUpgradeOn) {
    ASSERT_TRUE(runSqlFile(uri_, DQAPI_TEST_FIXTURES "/pg_schema_v9.sql", schemaOf(uri_)));
    systems({{"PG", uri_}});
    ASSERT_EQ(sendTo("KEPT", "PG", "third"), 0) << messageOf("PG");
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "second");
    ASSERT_EQ(createQueue("NEW", "PG"), 0);
    ASSERT_EQ(sendTo("NEW", "PG", "one"), 0);
    ASSERT_EQ(sendTo("NEW", "PG", "two"), 0);
    EXPECT_EQ(receiveFrom("NEW", "PG"), "one");
    EXPECT_EQ(receiveFrom("NOSUCH", "PG"), "rc 1");
    const std::vector<DqQueueStats> stats = statsOfAll(SystemField("PG"));
    ASSERT_EQ(stats.size(), 2u) << messageOf("PG");
    struct Counts { std::string name; int16_t counted; uint64_t sends, receives; int64_t entries; };
    const Counts expected[] = {{"KEPT", 1, 1, 1, 1}, {"NEW", 1, 2, 1, 1}};
    for (size_t i = 0; i < stats.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(stats[i].name, expected[i].name);
        EXPECT_EQ(stats[i].counted, expected[i].counted);
        EXPECT_EQ(stats[i].sends, expected[i].sends);
        EXPECT_EQ(stats[i].receives, expected[i].receives);
        EXPECT_EQ(stats[i].entryCount, expected[i].entries);
        EXPECT_EQ(stats[i].waitingReceives, -1) << "a server cannot see other sessions' waits";
    }
    // A deleted queue takes its counters with it.
    ASSERT_EQ(QDLTDTAQ(QueueField("NEW"), SystemField("PG")), DQ_OK);
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                             " WHERE n.nspname = current_schema() AND c.relname LIKE 'dq\\_%\\_%' AND c.relkind = 'S'"
                             " AND c.relname NOT LIKE '%id_seq'", &out));
    EXPECT_EQ(out, "2\n") << "the counters of KEPT alone";
}

// Claims of schema 10 had no time; the upgrade keeps every queue, entry and
// claim and dates the claims from itself, so none of them goes at once.
TEST_F(PostgresStore, ClaimsOfSchemaTenAreDatedByTheUpgradeAndKept) {
    ASSERT_TRUE(runSqlFile(uri_, DQAPI_TEST_FIXTURES "/pg_schema_v10.sql", schemaOf(uri_)));
    systems({{"PG", uri_}});
    ASSERT_EQ(sendTo("KEPT", "PG", "fourth"), 0) << messageOf("PG");
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "third") << "a forced take, which removes old claims";
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT convert_from(data, 'UTF8'), made_at > now() - interval '1 minute'"
                             " FROM dq_claims ORDER BY data", &out));
    EXPECT_EQ(out, "second|t\nthird|t\n") << "the claim of the fixture and the take's own";
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "fourth");
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "rc 7");
}

// Entries of schema 12 carried no counter of their own; the upgrade gives
// each its queue's receive counter, every write of an entry after it does
// the same, and every take counts, of the entries from before as of new ones,
// keyed and not.
TEST_F(PostgresStore, EntriesOfSchemaTwelveGetTheirQueuesCounterAndEveryTakeCounts) {
    ASSERT_TRUE(runSqlFile(uri_, DQAPI_TEST_FIXTURES "/pg_schema_v12.sql", schemaOf(uri_)));
    systems({{"PG", uri_}});
    ASSERT_EQ(sendTo("KEPT", "PG", "fourth"), 0) << messageOf("PG");
    const std::string strays = "SELECT count(*) FROM dq_entries e JOIN dq_queues q ON q.id = e.queue_id"
                               " WHERE e.receives IS DISTINCT FROM q.receives";
    std::string out;
    ASSERT_TRUE(runSql(uri_, strays, &out));
    EXPECT_EQ(out, "0\n") << "the fixture's entries and the new one";
    for (const char *data : {"second", "third", "fourth"}) EXPECT_EQ(receiveFrom("KEPT", "PG"), data);
    char buffer[100], key[2];
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDQKY(QueueField("KEYS"), SystemField("PG"), 0, "aa", "GE", 0, buffer, &length, key, nullptr),
              DQ_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "one") << "keyed order kept";
    const std::vector<DqQueueStats> stats = statsOfAll(SystemField("PG"));
    ASSERT_EQ(stats.size(), 2u) << messageOf("PG");
    struct Counts { std::string name; uint64_t sends, receives; int64_t entries; };
    const Counts expected[] = {{"KEPT", 4, 4, 0}, {"KEYS", 2, 1, 1}};
    for (size_t i = 0; i < stats.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(stats[i].name, expected[i].name);
        EXPECT_EQ(stats[i].sends, expected[i].sends);
        EXPECT_EQ(stats[i].receives, expected[i].receives);
        EXPECT_EQ(stats[i].entryCount, expected[i].entries);
    }
    ASSERT_TRUE(runSql(uri_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
}

// Tables of schema 13 keep their queues and entries, in their order, and
// take the snapshot that lists the transactions past its xmax from then on.
TEST_F(PostgresStore, TablesOfSchemaThirteenKeepEveryQueueAndEntry) {
    ASSERT_TRUE(runSqlFile(uri_, DQAPI_TEST_FIXTURES "/pg_schema_v13.sql", schemaOf(uri_)));
    systems({{"PG", uri_}});
    ASSERT_EQ(sendTo("KEPT", "PG", "fourth"), 0) << messageOf("PG");
    for (const char *data : {"second", "third", "fourth"}) EXPECT_EQ(receiveFrom("KEPT", "PG"), data);
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "rc 7");
    char buffer[100], key[2];
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDQKY(QueueField("KEYS"), SystemField("PG"), 0, "aa", "GE", 0, buffer, &length, key, nullptr),
              DQ_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "one") << "keyed order kept";
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
}

// A process killed after a forced take leaves its claim, which no process
// asks for again; once it is older than the engine keeps claims, a forced
// take of another process (through the pooler in transaction mode when the
// run has one) removes it, and leaves the claim a live process made a
// moment ago.
TEST_F(PostgresStore, ClaimsOfKilledProcessesGoOnceOld) {
    const std::string tx = missingPooler().empty() ? pooledLine(uri_, PoolMode::Transaction, false) : uri_;
    systems({{"PG", uri_}, {"TX", tx}});
    ASSERT_EQ(QCRTDTAQ(QueueField("FORCED"), SystemField("PG"), 100, 0, 1, 0, 1, ""), DQ_OK);
    for (const char *data : {"killed", "live", "cleaner"}) ASSERT_EQ(sendTo("FORCED", "PG", data), 0);
    ASSERT_EQ(QSTPDTAQ(SystemField("PG")), DQ_OK);
    pid_t killed = startChild([] { return receiveFrom("FORCED", "PG") == "killed" ? raise(SIGKILL) : 1; });
    EXPECT_EQ(waitChild(killed), -1);
    EXPECT_EQ(receiveFrom("FORCED", "PG"), "live");
    const std::string claims = "SELECT string_agg(convert_from(data, 'UTF8'), ' ' ORDER BY data) FROM dq_claims";
    std::string out;
    ASSERT_TRUE(runSql(uri_, claims, &out));
    EXPECT_EQ(out, "killed live\n") << "a young claim stays, also one of a dead process";
    ASSERT_TRUE(runSql(uri_, "UPDATE dq_claims SET made_at = made_at - interval '2 hours'"
                             " WHERE data = convert_to('killed', 'UTF8')", &out)) << out;
    pid_t cleaner = startChild([] {
        const bool taken = receiveFrom("FORCED", "TX") == "cleaner";
        return QSTPDTAQ(SystemField("TX")) == DQ_OK && taken ? 0 : 1;
    });
    EXPECT_EQ(waitChild(cleaner), 0) << messageOf("TX");
    ASSERT_TRUE(runSql(uri_, claims, &out));
    EXPECT_EQ(out, "live\n");
    EXPECT_EQ(receiveFrom("FORCED", "PG"), "rc 7") << "a removed claim's entry is not put back";
}

}  // namespace enginetest

namespace enginetest {

// A forced write whose commit waits for a synchronous standby that is not
// there is never taken for done: cancelled on the server (which then
// reports success with a warning) or left unconfirmed past the connect
// timeout, it returns 14. The send may have stored its entry; the take's
// entry is put back when the process connects again, never lost.
//
// The server applies a reload in each of its processes in their own time,
// so the test waits for what it needs instead: a commit that waits for the
// standby once one is named, and no session of the queue user left (each
// abandoned commit done, each session the engine closed ended) once none
// is.
TEST_F(PostgresStore, ForcedWritesNeverTakeAnUnconfirmedCommitForDone) {
    PrivateServer server;
    if (!server.failure.empty()) GTEST_SKIP() << server.failure;
    systems({{"PRIV", server.uri}});
    ASSERT_EQ(QCRTDTAQ(QueueField("FQ"), SystemField("PRIV"), 100, 0, 1, 0, 1, ""), DQ_OK);
    ASSERT_EQ(sendTo("FQ", "PRIV", "first"), 0);
    const std::string queueSessions = "SELECT count(*) FROM pg_stat_activity WHERE usename = 'dqtest'";
    server.sql("ALTER SYSTEM SET synchronous_standby_names = 'nosuch'");
    server.sql("SELECT pg_reload_conf()");
    server.awaitCommitsWaitForTheStandby();
    // The session that sent "first" may not have applied the reload yet
    // and then commits without waiting: every write below is on a session
    // opened since.
    ASSERT_EQ(QSTPDTAQ(SystemField("PRIV")), DQ_OK);

    // Cancelled while it waits for the standby. Only the engine's session
    // counts: the probe's session, as it ends, commits the removal of its
    // temporary table and waits for the standby too; cancelling that one
    // instead left the send waiting, with its locks, under the unconfirmed
    // send below.
    pid_t sender = startChild([] { return sendTo("FQ", "PRIV", "cancelled"); });
    std::string waiting;
    while ((waiting = server.sql("SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                                 " AND usename = 'dqtest'")).empty())
        usleep(20000);
    server.sql("SELECT pg_cancel_backend(" + waiting.substr(0, waiting.find('\n')) + ")");
    EXPECT_EQ(waitChild(sender), dq::kUnreachable) << "a cancelled wait for the standby passed for done";

    // Unconfirmed past the connect timeout: a send, and a take by a process
    // that then goes on.
    EXPECT_EQ(sendTo("FQ", "PRIV", "unconfirmed"), dq::kUnreachable);
    int gate[2], answered[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(answered), 0);
    pid_t taker = startChild([&] {
        close(gate[1]);
        close(answered[0]);
        if (receiveFrom("FQ", "PRIV") != "rc 14") return 1;
        close(answered[1]);
        char go;
        if (read(gate[0], &go, 1) != 0) return 2;
        return receiveFrom("FQ", "PRIV") == "first" ? 0 : 3;
    });
    close(gate[0]);
    close(answered[1]);
    char ignored;
    EXPECT_EQ(read(answered[0], &ignored, 1), 0);
    close(answered[0]);
    server.sql("ALTER SYSTEM RESET synchronous_standby_names");
    server.sql("SELECT pg_reload_conf()");
    ASSERT_EQ(QSTPDTAQ(SystemField("PRIV")), DQ_OK);
    server.awaitNone(queueSessions);
    close(gate[1]);
    EXPECT_EQ(waitChild(taker), 0) << "the take answered 14 did not give its entry to the next receive";
    // What the unconfirmed sends stored is there, once each.
    EXPECT_EQ(receiveFrom("FQ", "PRIV"), "cancelled");
    EXPECT_EQ(receiveFrom("FQ", "PRIV"), "unconfirmed");
    EXPECT_EQ(receiveFrom("FQ", "PRIV"), "rc 7");
}

}  // namespace enginetest

namespace enginetest {

namespace {

// The case for one system, whose tables are in schema on the server uri
// reaches.
void commitRefused(const char *system, const std::string &uri, const std::string &schema) {
    const std::string forced = std::string("F") + system, plain = std::string("P") + system;
    ASSERT_EQ(QCRTDTAQ(QueueField(forced.c_str()), SystemField(system), 100, 0, 1, 0, 1, ""), DQ_OK);
    ASSERT_EQ(createQueue(plain.c_str(), system), 0);
    for (const std::string &queue : {forced, plain})
        ASSERT_EQ(sendTo(queue.c_str(), system, "kept"), 0) << messageOf(system);
    const std::string refuse =
        "CREATE FUNCTION " + schema + ".refuse() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
        " IF convert_from(coalesce(NEW.data, OLD.data), 'UTF8') IN ('refused', 'kept') THEN"
        " RAISE EXCEPTION USING ERRCODE = 'lock_not_available', MESSAGE = 'refused at commit'; END IF;"
        " RETURN NULL; END $f$;"
        " CREATE CONSTRAINT TRIGGER refuse AFTER INSERT OR DELETE ON " + schema + ".dq_entries"
        " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + schema + ".refuse()";
    std::string out;
    ASSERT_TRUE(runSql(uri, refuse, &out)) << out;
    for (const std::string &queue : {forced, plain}) {
        SCOPED_TRACE(queue);
        EXPECT_EQ(sendTo(queue.c_str(), system, "refused"), dq::kStoreBusy) << messageOf(system);
        EXPECT_EQ(receiveFrom(queue.c_str(), system), "rc " + std::to_string(dq::kStoreBusy)) << messageOf(system);
    }
    ASSERT_TRUE(runSql(uri, "DROP TRIGGER refuse ON " + schema + ".dq_entries; DROP FUNCTION " + schema +
                             ".refuse()", &out)) << out;
    for (const std::string &queue : {forced, plain}) {
        SCOPED_TRACE(queue);
        EXPECT_EQ(receiveFrom(queue.c_str(), system), "kept") << messageOf(system);
        EXPECT_EQ(receiveFrom(queue.c_str(), system), "rc 7");
    }
}

}  // namespace

// A write's statement answers before its transaction commits, so a failure
// of the commit itself (here a deferred check that refuses the entry; a
// lock the commit's notification waits for too long, as behind a commit
// that waits for a missing standby, fails the same way) is the write's
// answer, never success: nothing was stored, nothing taken. A forced queue
// (Synced writes) and a plain one, directly and, when the run has a pooler,
// through it in transaction mode, where the statement and its settings are
// one transaction.
TEST_F(PostgresStore, AWriteWhoseCommitFailsAnswersThatFailure) {
    const std::string schema = schemaOf(uri_);
    ASSERT_FALSE(schema.empty());
    std::vector<std::pair<std::string, std::string>> lines = {{"PG", uri_}};
    if (missingPooler().empty()) lines.emplace_back("TX", pooledLine(uri_, PoolMode::Transaction, false));
    systems(lines);
    for (const auto &line : lines) {
        SCOPED_TRACE(line.first);
        commitRefused(line.first.c_str(), uri_, schema);
    }
}


}  // namespace enginetest

namespace enginetest {

// A connection the server ends while it is idle (here by
// pg_terminate_backend, as its idle session timeout or a restart would; a
// firewall's cut shows the same way once keepalives find it) is replaced
// on the next call, which succeeds as if nothing had happened. The test
// ends the session itself and waits until it is gone: a timeout short
// enough for a test would also end the new session under load.
TEST_F(PostgresStore, ConnectionEndedWhileIdleIsReplacedOnTheNextCall) {
    std::string uri = uri_ + "&application_name=dqidle";
    systems({{"IDLE", uri}});
    const std::string sessions = "FROM pg_stat_activity WHERE application_name = 'dqidle'";
    auto endIdleSession = [&] {
        std::string left;
        ASSERT_TRUE(runSql(uri_, "SELECT count(pg_terminate_backend(pid)) " + sessions, &left));
        ASSERT_EQ(left, "1\n") << "the engine keeps one session";
        do {
            usleep(20000);
            ASSERT_TRUE(runSql(uri_, "SELECT count(*) " + sessions, &left));
        } while (left != "0\n");
    };
    ASSERT_EQ(createQueue("IDLEQ", "IDLE"), 0);
    endIdleSession();
    EXPECT_EQ(sendTo("IDLEQ", "IDLE", "after"), 0) << messageOf("IDLE");
    endIdleSession();
    EXPECT_EQ(receiveFrom("IDLEQ", "IDLE"), "after");
}

// A relaxed send calls the server's send function by the oid its
// connection looked up (no statement). A function made anew since, under
// another oid, is reached in the same call, and one that does not answer an
// integer (libpq would wait for ever on its answer) by the statement. The
// sends run in a child under an alarm, so one that hangs fails the test.
TEST_F(PostgresStore, RelaxedSendsReachTheSendFunctionHoweverItWasMadeAgain) {
    systems({{"PG", uri_}});
    ASSERT_EQ(createQueue("Q", "PG"), 0) << messageOf("PG");
    const char send[] = "'dq_send(bigint, bytea, bytea, bigint, bytea, text)'::regprocedure";
    struct Case { const char *name; const char *remade; };
    const Case cases[] = {
        {"made anew", "d"},
        {"answering a boolean", "replace(replace(replace(d, 'RETURNS integer', 'RETURNS boolean'),"
                                " 'RETURN 1;', 'RETURN true;'), 'RETURN 0;', 'RETURN false;')"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string remake = std::string("DO $$ DECLARE d text := pg_get_functiondef(") + send +
                                   "); BEGIN DROP FUNCTION dq_send(bigint, bytea, bytea, bigint, bytea, text); EXECUTE " + c.remade +
                                   "; END $$";
        pid_t child = startChild([&] {
            alarm(60);
            if (sendTo("Q", "PG", "before") != 0) return 1;
            if (!runSql(uri_, remake)) return 2;
            if (sendTo("Q", "PG", "after") != 0) return 3;
            return sendTo("Q", "PG", "again") != 0 ? 4 : 0;
        });
        EXPECT_EQ(waitChild(child), 0);
        for (const char *sent : {"before", "after", "again"}) EXPECT_EQ(receiveFrom("Q", "PG"), sent);
    }
    std::string returns;
    ASSERT_TRUE(runSql(uri_, std::string("SELECT prorettype::regtype FROM pg_proc WHERE oid = ") + send, &returns));
    EXPECT_EQ(returns, "boolean\n");
}

}  // namespace enginetest

namespace enginetest {

// A server that turns read-only under an open connection (a primary its
// failover manager fences, or one turned into a standby) answers 25006 to
// every write: the call runs again on a new connection, which here is
// writable (the role's own setting beats the server's), and succeeds in
// that same call, each write done once. Each kind of write is made on a
// connection opened while the server was writable.
TEST_F(PostgresStore, WriteAnsweredReadOnlyRunsAgainOnANewConnection) {
    PrivateServer server;
    if (!server.failure.empty()) GTEST_SKIP() << server.failure;
    systems({{"PRIV", server.uri}});
    ASSERT_EQ(QCRTDTAQ(QueueField("FQ"), SystemField("PRIV"), 100, 0, 1, 0, 1, ""), DQ_OK);
    ASSERT_EQ(createQueue("RQ", "PRIV"), DQ_OK);
    // The superuser's own sessions follow the server's setting: the role is
    // made writable before the server turns read-only, and its setting is
    // reset only once the server is writable again.
    const auto setReadOnly = [&](bool on) {
        if (on) server.sql("ALTER ROLE dqtest SET default_transaction_read_only = off");
        server.sql(std::string("ALTER SYSTEM ") +
                   (on ? "SET default_transaction_read_only = on" : "RESET default_transaction_read_only"));
        server.sql("SELECT pg_reload_conf()");
        // A session started after the reload sees it; by then every
        // session open before it has been told to read the files again.
        const std::string want = on ? "on\n" : "off\n";
        for (int i = 0; i < 600 && server.sql("SHOW default_transaction_read_only") != want; ++i) usleep(50000);
        ASSERT_EQ(server.sql("SHOW default_transaction_read_only"), want);
        if (!on) server.sql("ALTER ROLE dqtest RESET default_transaction_read_only");
    };
    const struct {
        const char *name;
        std::function<std::string()> call;
        std::string answer;
    } cases[] = {
        {"relaxed send (function call)", [] { return std::to_string(sendTo("RQ", "PRIV", "r")); }, "0"},
        {"forced send (statement)", [] { return std::to_string(sendTo("FQ", "PRIV", "f")); }, "0"},
        {"relaxed take", [] { return receiveFrom("RQ", "PRIV"); }, "r"},
        {"forced take", [] { return receiveFrom("FQ", "PRIV"); }, "f"},
        {"create", [] { return std::to_string(createQueue("NEWQ", "PRIV")); }, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setReadOnly(false);
        ASSERT_EQ(QSTPDTAQ(SystemField("PRIV")), DQ_OK);
        int32_t maxLength;
        int16_t seq, force, sender, keyLength;
        char text[DQ_QUERY_TEXT_SIZE];
        ASSERT_EQ(QQRYDTAQ(QueueField("RQ"), SystemField("PRIV"), &maxLength, &seq, &force, &sender, text,
                           &keyLength), DQ_OK) << "a read connects while the server is writable";
        setReadOnly(true);
        EXPECT_EQ(c.call(), c.answer) << messageOf("PRIV");
    }
    setReadOnly(false);
    EXPECT_EQ(receiveFrom("RQ", "PRIV"), "rc 7");
    EXPECT_EQ(receiveFrom("FQ", "PRIV"), "rc 7");
}

}  // namespace enginetest

namespace enginetest {

// A private server stopped and started again under a forced queue with
// redelivery, while this process holds one entry: nothing is lost. The
// held entry comes back (the session that held it is gone) to its old
// place, before the entries behind it.
TEST_F(PostgresStore, ARestartedServerLosesNoEntryOfAQueueWithRedelivery) {
    PrivateServer server;
    if (!server.failure.empty()) GTEST_SKIP() << server.failure;
    const std::string control = server.runAs() + server.exported("DQAPI_TEST_PG_CTL") + " -w -t 60 ";
    systems({{"PRIV", server.uri}});
    ASSERT_EQ(QCRTDTAQ(QueueField("SURVIVE"), SystemField("PRIV"), 100, 0, 1, 0, 1, ""), DQ_OK);
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("SURVIVE"), SystemField("PRIV"), 5, QueueField("SURVIVEX"), 0), DQ_OK)
        << messageOf("PRIV");
    for (const char *d : {"a", "b", "c"}) ASSERT_EQ(sendTo("SURVIVE", "PRIV", d), 0);
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "a");

    ASSERT_EQ(std::system((control + "-m fast stop >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((control + "-l '" + server.dir + "/server.log' -o '-c listen_addresses=127.0.0.1 -c port=" +
                           server.port + " -c unix_socket_directories=" + server.dir + "/sock' start >/dev/null")
                              .c_str()), 0);
    awaitStats("SURVIVE", SystemField("PRIV"), [](const DqQueueStats &st) { return st.returns != 0; });
    // The stats count the entries, then the claims' figures, each as it is
    // at its own statement: the measure that first saw the return may have
    // counted the entries before it.
    const DqQueueStats s = statsOf("SURVIVE", SystemField("PRIV"));
    EXPECT_EQ(s.returns, 1u);
    EXPECT_EQ(s.entryCount, 3);
    for (const char *d : {"a", "b", "c"}) EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), d);
    EXPECT_EQ(receiveFrom("SURVIVE", "PRIV"), "rc 7");
}

}  // namespace enginetest
