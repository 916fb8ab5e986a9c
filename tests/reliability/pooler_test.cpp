// Procedures on a server system reached through a connection pooler
// (PgBouncer, scripts/pg-pooler.sh): producer and consumer processes on one
// queue, the consumers in waiting receives that only sends end, in session
// mode, in transaction mode with the waits looking again, and in transaction
// mode with listen= naming the server. Every entry sent is received exactly
// once, and every process ends by itself. Also what the session must keep
// between calls behind the pooler: the lock timeout, and the claims of
// forced takes.
//
// The pooler is the run's (DQAPI_TEST_POOL_*, scripts/run-tests.sh), or
// one this program starts in front of the run's server; without pgbouncer
// the program skips (77), except in CI, where that is a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"

namespace {

constexpr size_t kMaxPayload = 200;
constexpr int kWaitForever = -1;
// Only a lost entry keeps a consumer waiting: far past a run's length, so
// that the test names the workers before its own time limit.
constexpr int64_t kHangMillis = 240000;
// Far past the session's lock timeout (5 s).
constexpr int64_t kLockBoundMillis = 60000;

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string shellQuoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// base narrowed to schema by its options, as the engine tests do.
std::string withSchema(const std::string &base, const std::string &schema) {
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3D" + schema;
}

// A new empty schema on the server for one case.
std::string freshSchema() {
    static int made = 0;
    const std::string schema = "pool_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    const std::string sql = "SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema;
    const std::string command = "psql -X -q -v ON_ERROR_STOP=1 " + shellQuoted(environment("DQAPI_TEST_PG_URI")) +
                                " -c " + shellQuoted(sql) + " >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return schema;
}

struct Case {
    const char *name;
    const char *poolVariable;   // the pooler URI of the mode
    const char *words;          // after the URI
    bool listen;                // add listen= naming the server directly
    int producers, consumers, entriesEach;
};

// 200 procedures at once through the transaction pool of 20 server
// connections; session mode gives each process a server connection for
// its life, so its case stays within the pool.
const Case kCases[] = {
    {"session mode", "DQAPI_TEST_POOL_SESSION_URI", "pool=session", false, 5, 5, 20},
    {"transaction mode, waits looking again", "DQAPI_TEST_POOL_TX_URI", "pool=transaction", false, 100, 100, 20},
    {"transaction mode, waits listening directly", "DQAPI_TEST_POOL_TX_URI", "pool=transaction", true, 20, 20, 20},
};

class Pooler : public ::testing::TestWithParam<Case> {};

TEST_P(Pooler, EveryEntryIsReceivedOnceAndEveryProcedureEnds) {
    const Case &c = GetParam();
    TempHome home;
    const std::string schema = freshSchema();
    std::string line = "default " + withSchema(environment(c.poolVariable), schema) + " " + c.words;
    if (c.listen) line += " listen=" + withSchema(environment("DQAPI_TEST_PG_URI"), schema);
    const std::string systems = home.path() + "/systems";
    FILE *f = fopen(systems.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
    chmod(systems.c_str(), 0600);
    const std::string system = Field("", DQ_SYSTEM_NAME_SIZE), queue = Field("POOLED", DQ_QUEUE_NAME_SIZE);
    ASSERT_EQ(DQ_OK, QCRTDTAQ(queue.data(), system.data(), int32_t(8 + kMaxPayload), 0, 0, 0, 1,
                          Field("", DQ_QUERY_TEXT_SIZE).data()));
    QSTPDTAQ(system.data());

    // Each producer ends with one stop entry; the queue is first-in
    // first-out, so each consumer stops on one once all before it are taken.
    ASSERT_EQ(c.producers, c.consumers);
    std::vector<Worker> workers;
    for (int i = 0; i < c.consumers; i++)
        workers.push_back(StartWorker({"consume", "POOLED", std::to_string(kWaitForever), std::to_string(kMaxPayload)}));
    for (int i = 0; i < c.producers; i++)
        workers.push_back(StartWorker({"produce", "POOLED", std::to_string(i * c.entriesEach),
                                       std::to_string(c.entriesEach), std::to_string(kMaxPayload), "1"}));
    std::vector<Worker *> all;
    for (Worker &w : workers) all.push_back(&w);
    ReadWorkers(all, kHangMillis);
    for (size_t i = 0; i < workers.size(); i++)
        if (workers[i].out >= 0) {
            ADD_FAILURE() << "worker " << i << " still runs after " << kHangMillis / 1000 << " s: "
                          << workers[i].text.substr(workers[i].text.size() - std::min<size_t>(workers[i].text.size(), 200));
            kill(workers[i].pid, SIGKILL);
        }
    FinishWorkers(all);

    const size_t total = size_t(c.producers * c.entriesEach);
    std::vector<int> sent(total, 0), received(total, 0);
    for (Worker &w : workers) {
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.text.substr(0, 2000);
        EXPECT_EQ(CountLines(w.text, "torn"), 0u);
        for (int64_t id : Numbers(w.text, "sent")) sent[size_t(id)]++;
        for (int64_t id : Numbers(w.text, "got")) {
            ASSERT_TRUE(id >= 0 && size_t(id) < total) << "invented entry " << id;
            received[size_t(id)]++;
        }
    }
    for (size_t id = 0; id < total; id++) {
        ASSERT_EQ(sent[id], 1) << "entry " << id;
        ASSERT_EQ(received[id], 1) << "entry " << id << " received " << received[id] << " times";
    }
    QDLTDTAQ(queue.data(), system.data());
    QSTPDTAQ(system.data());
}

INSTANTIATE_TEST_SUITE_P(Modes, Pooler, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// psql's one-line answer to sql on the server, directly.
std::string serverAnswer(const std::string &schema, const std::string &sql) {
    const std::string command = "psql -X -q -A -t " + shellQuoted(withSchema(environment("DQAPI_TEST_PG_URI"), schema)) +
                                " -c " + shellQuoted(sql);
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char text[256];
        while (fgets(text, sizeof text, pipe)) out += text;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A forced queue's take claims its entry under a token of the call and
// removes the claim before it, whichever server session made that one; the
// process's end removes the last. In transaction mode each take is a
// transaction of its own on any of the pooler's server sessions.
TEST(PoolerClaims, EachForcedTakeReplacesTheClaimBeforeItAndTheEndRemovesTheLast) {
    TempHome home;
    const std::string schema = freshSchema();
    const std::string systems = home.path() + "/systems";
    FILE *f = fopen(systems.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "default %s pool=transaction\n", withSchema(environment("DQAPI_TEST_POOL_TX_URI"), schema).c_str());
    fclose(f);
    chmod(systems.c_str(), 0600);
    const std::string system = Field("", DQ_SYSTEM_NAME_SIZE), queue = Field("FORCED", DQ_QUEUE_NAME_SIZE);
    ASSERT_EQ(DQ_OK, QCRTDTAQ(queue.data(), system.data(), 100, 0, 1, 0, 1, Field("", DQ_QUERY_TEXT_SIZE).data()));
    for (const char *entry : {"one", "two", "three"})
        ASSERT_EQ(DQ_OK, QSNDDTAQ(queue.data(), system.data(), entry, int32_t(strlen(entry))));
    for (const char *entry : {"one", "two"}) {
        char data[100], info[DQ_ENTRY_INFO_SIZE];
        int32_t length = sizeof data;
        ASSERT_EQ(DQ_OK, QRCVDTAQ(queue.data(), system.data(), 0, 0, data, &length, info));
        EXPECT_EQ(std::string(data, size_t(length)), entry);
        EXPECT_EQ(serverAnswer(schema, "SELECT string_agg(convert_from(data, 'UTF8'), ',') FROM dq_claims"), entry);
    }
    ASSERT_EQ(DQ_OK, QSTPDTAQ(system.data()));
    EXPECT_EQ(serverAnswer(schema, "SELECT count(*) FROM dq_claims"), "0");
    EXPECT_EQ(serverAnswer(schema, "SELECT count(*) FROM dq_entries"), "1");
}

// The session's lock timeout travels behind the pooler in each mode: a send
// that meets a lock another session holds answers busy (24), as on a
// direct connection, instead of waiting for as long as the lock is held.
TEST(PoolerSettings, ALockHeldLongerThanTheLockTimeoutAnswersBusyInEachMode) {
    for (const char *mode : {"session", "transaction"}) {
        SCOPED_TRACE(mode);
        TempHome home;
        const std::string schema = freshSchema();
        const bool tx = std::string(mode) == "transaction";
        const std::string systems = home.path() + "/systems";
        FILE *f = fopen(systems.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "default %s pool=%s\n",
                withSchema(environment(tx ? "DQAPI_TEST_POOL_TX_URI" : "DQAPI_TEST_POOL_SESSION_URI"), schema).c_str(),
                mode);
        fclose(f);
        chmod(systems.c_str(), 0600);
        Worker made = StartWorker({"probe", "create", "", "LOCKED"});
        FinishWorkers({&made});
        ASSERT_NE(made.text.find("rc 0"), std::string::npos) << made.text;
        Worker holder = StartProcess({"/usr/bin/psql", "-X", "-q", withSchema(environment("DQAPI_TEST_PG_URI"), schema), "-c",
                                      "BEGIN; LOCK TABLE dq_entries; SELECT pg_sleep(600)"}, {});
        const std::string holding = " FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname ="
                                    " 'dq_entries' AND c.relnamespace = '" + schema + "'::regnamespace"
                                    " AND l.mode = 'AccessExclusiveLock' AND l.granted";
        const std::string held = "SELECT count(*)" + holding;
        // Bounded: a holder that failed to start would never take it.
        int looks = 0;
        while (serverAnswer(schema, held) != "1" && ++looks < 3000) usleep(20000);
        ASSERT_LT(looks, 3000) << "the other session never held the lock";
        Worker sender = StartWorker({"probe", "send", "", "LOCKED", "entry"});
        ReadWorkers({&sender}, kLockBoundMillis);
        if (sender.out >= 0) {
            ADD_FAILURE() << "the send still waits for the lock";
            kill(sender.pid, SIGKILL);
        }
        FinishWorkers({&sender});
        // Its server session would sleep on with the lock after psql ended.
        serverAnswer(schema, "SELECT pg_terminate_backend(l.pid)" + holding);
        FinishWorkers({&holder});
        EXPECT_NE(sender.text.find("rc 24"), std::string::npos) << sender.text;
    }
}

// The URI settings travel as set_config calls behind a pooler; anything
// else in the URI's options is refused before any call, with the reason.
TEST(PoolerSettings, OptionsThatAreNoSettingsAreRefused) {
    TempHome home;
    const std::string systems = home.path() + "/systems";
    FILE *f = fopen(systems.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "default %s&options=-B%%208 pool=transaction\n", environment("DQAPI_TEST_POOL_TX_URI").c_str());
    fclose(f);
    chmod(systems.c_str(), 0600);
    Worker w = StartWorker({"probe", "create", "", "BADOPT"});
    FinishWorkers({&w});
    EXPECT_NE(w.text.find("rc 12"), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("-c name=value"), std::string::npos) << w.text;
}

// The run's pooler, or one of this process's in front of the run's server:
// 0 when DQAPI_TEST_POOL_* are set, else 77 (or 1 in CI) with the reason.
int findPooler(const char *program) {
    if (!environment("DQAPI_TEST_POOL_TX_URI").empty()) return 0;
    const bool ci = !environment("CI").empty();
    const std::string uri = environment("DQAPI_TEST_PG_URI");
    const size_t host = uri.find("@127.0.0.1:");
    std::string reason;
    if (uri.empty() || host == std::string::npos) reason = "DQAPI_TEST_PG_URI names no server on 127.0.0.1";
    else if (std::system("command -v pgbouncer >/dev/null || test -x /usr/sbin/pgbouncer") != 0)
        reason = "pgbouncer is not installed (scripts/install-deps.sh test installs it)";
    if (!reason.empty()) {
        fprintf(stderr, "%s: %s\n", program, reason.c_str());
        return ci ? 1 : 77;
    }
    const std::string port = uri.substr(host + 11, uri.find('/', host) - host - 11);
    const std::string dir = MakeScratchDirectory("pooler");
    const std::string command = std::string(POOLER_SCRIPT) + " start " + dir + " " + port + " " +
                                std::to_string(getpid());
    FILE *pipe = popen(command.c_str(), "r");
    char text[512];
    while (pipe && fgets(text, sizeof text, pipe)) {
        std::string exportLine(text);
        const size_t equals = exportLine.find("='");
        if (exportLine.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
        const size_t end = exportLine.rfind('\'');
        setenv(exportLine.substr(7, equals - 7).c_str(), exportLine.substr(equals + 2, end - equals - 2).c_str(), 1);
    }
    if (!pipe || pclose(pipe) != 0 || environment("DQAPI_TEST_POOL_TX_URI").empty()) {
        fprintf(stderr, "%s: the pooler did not start (%s)\n", program, command.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = findPooler(argv[0]);
    if (rc != 0) return rc;
    return RUN_ALL_TESTS();
}
