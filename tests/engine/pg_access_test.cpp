// Access on a PostgreSQL system held by the server, not by the engine's
// word: a second login role tries every way round the rule with plain SQL,
// a role that is no member of dq_client is refused, a held lock makes calls
// answer busy, a member's own call of a function is held to the C API's
// rules, and tables of the earlier schema are brought up to date with every
// queue and entry kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "errors.h"
#include "pg_env.h"
#include "postgres/queries.h"

namespace enginetest {
namespace {

// The deployments a client can meet: tables that dqadmin setup made as an
// administrator role, and tables the first client made on first use.
enum class Made { BySetup, OnFirstUse };

class PostgresAccess : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingServer();
        if (!missing.empty()) GTEST_SKIP() << missing;
        for (const char *name : {"DQAPI_TEST_PG_OTHER_URI", "DQAPI_TEST_PG_ADMIN_URI", "DQAPI_TEST_PG_NONE_URI"})
            if (environment(name).empty()) GTEST_SKIP() << name << " is not set (scripts/pg-test-server.sh sets it)";
        home_ = std::make_unique<TempHome>();
        // The schema travels in PGOPTIONS, which libpq and psql both read,
        // so that the locations stay short and the messages whole.
        schema_ = schemaOf(freshSchemaUri(environment("DQAPI_TEST_PG_URI")));
        setenv("PGOPTIONS", ("-c search_path=" + schema_).c_str(), 1);
        owner_ = environment("DQAPI_TEST_PG_URI");
        other_ = environment("DQAPI_TEST_PG_OTHER_URI");
        admin_ = environment("DQAPI_TEST_PG_ADMIN_URI");
        none_ = environment("DQAPI_TEST_PG_NONE_URI");
        home_->writeSystems("OWNER " + owner_ + "\nOTHER " + other_ + "\nADMIN " + admin_ + "\nNONE " +
                            none_ + "\n");
        for (const char *s : {"OWNER", "OTHER", "ADMIN", "NONE"}) home_->uses(s);
    }

    void TearDown() override {
        home_.reset();
        unsetenv("PGOPTIONS");
    }

    int setup(const char *system, std::string *report = nullptr) {
        char text[DQ_LOCATION_SIZE] = {};
        int rc = DqAdminSetup(SystemField(system), text);
        if (report) *report = rc == DQ_OK ? text : messageOf(system);
        return rc;
    }

    std::unique_ptr<TempHome> home_;
    std::string schema_, owner_, other_, admin_, none_;
};

int create(const char *queue, const char *system, int16_t access, int16_t sender = 1) {
    return QCRTDTAQ(QueueField(queue), SystemField(system), 100, 0, 0, sender, access, "");
}

int send(const char *queue, const char *system, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), SystemField(system), data.data(), static_cast<int32_t>(data.size()));
}

// The next entry's data, its sender's user (blank-padded), or "rc N".
std::string receive(const char *queue, const char *system, std::string *user = nullptr) {
    char buffer[100];
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    int rc = QRCVDTAQ(QueueField(queue), SystemField(system), 0, 1, buffer, &length, info);
    if (rc != DQ_OK) return "rc " + std::to_string(rc);
    if (user) user->assign(info, 10);
    return std::string(buffer, static_cast<size_t>(length));
}

// A session of uri's role in the background, under an application name of
// its own (tests run at once), that runs sql (which takes a lock and
// sleeps); true once the server shows it holding a lock that lockCondition
// (on pg_locks l) picks.
bool holdLock(const std::string &uri, const std::string &name, const std::string &sql,
              const std::string &lockCondition) {
    const std::string locker = "PGAPPNAME=" + name + " psql -X -q '" + uri + "' -c \"" + sql + "\" >/dev/null 2>&1 &";
    if (std::system(locker.c_str()) != 0) return false;
    std::string held;
    for (int i = 0; i < 600 && held != "1\n"; ++i) {
        runSql(uri, "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                    " WHERE a.application_name = '" + name + "' AND l.granted AND " + lockCondition, &held);
        if (held != "1\n") usleep(100000);
    }
    return held == "1\n";
}

// Ends the session holdLock started under name, as the role that started it.
void releaseLock(const std::string &uri, const std::string &name) {
    runSql(uri, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + name + "'");
}

// Every way a second role could read, take, change or stall another role's
// private queue with the SQL it may run must be refused by the server, on
// either kind of deployment; afterwards the owner finds its entries whole.
TEST_F(PostgresAccess, AnotherRolesSqlCannotReachAPrivateQueue) {
    for (Made made : {Made::BySetup, Made::OnFirstUse}) {
        SCOPED_TRACE(made == Made::BySetup ? "tables made by dqadmin setup" : "tables made on first use");
        if (made == Made::OnFirstUse) {
            TearDown();
            SetUp();
        } else {
            ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
        }
        ASSERT_EQ(create("PRIVATE", "OWNER", 0), 0) << messageOf("OWNER");
        ASSERT_EQ(create("OPEN", "OWNER", 1), 0);
        ASSERT_EQ(send("PRIVATE", "OWNER", "secret"), 0) << messageOf("OWNER");

        // Everything belongs to the role that made it, and PUBLIC may use none of it.
        std::string owners;
        ASSERT_TRUE(runSql(owner_, "SELECT string_agg(DISTINCT pg_get_userbyid(relowner), ',') FROM pg_class"
                                   " WHERE relnamespace = current_schema()::regnamespace", &owners));
        EXPECT_EQ(owners, made == Made::BySetup ? "dqadmin\n" : "dqtest\n");
        std::string open;
        ASSERT_TRUE(runSql(owner_, "SELECT count(*) FROM pg_class c WHERE relnamespace = current_schema()::regnamespace"
                                   " AND relkind = 'r' AND has_table_privilege('public', c.oid, 'SELECT, INSERT,"
                                   " UPDATE, DELETE, TRUNCATE')", &open));
        EXPECT_EQ(open, "0\n");
        ASSERT_TRUE(runSql(owner_, "SELECT count(*) FROM pg_proc p WHERE pronamespace = current_schema()::regnamespace"
                                   " AND has_function_privilege('public', p.oid, 'EXECUTE')", &open));
        EXPECT_EQ(open, "0\n");

        const std::string id = "(SELECT id FROM dq_find('PRIVATE'::bytea))";
        struct Attack { const char *name; std::string sql; };
        const Attack attacks[] = {
            {"plain SELECT", "SELECT data FROM dq_entries"},
            {"SELECT of the claims", "SELECT data FROM dq_claims"},
            {"DELETE RETURNING", "DELETE FROM dq_entries RETURNING data"},
            {"UPDATE of the owner", "UPDATE dq_queues SET owner = 'dqother'"},
            {"forged sender", "INSERT INTO dq_entries(queue_id, key, data, sender_user, sent_at)"
                              " SELECT " + id + ", '', 'forged', 'dqtest', 0"},
            {"DELETE of the queue", "DELETE FROM dq_queues"},
            {"DROP of the table", "DROP TABLE dq_entries"},
            {"TRUNCATE", "TRUNCATE dq_entries"},
            {"LOCK TABLE", "BEGIN; LOCK TABLE dq_entries IN ACCESS EXCLUSIVE MODE; COMMIT"},
            {"take through the function", "SELECT * FROM dq_take(" + id + ", 0::smallint, NULL, 100, 0, 'off', NULL, NULL)"},
            {"take as dq_client", "SET ROLE dq_client; SELECT * FROM dq_take(" + id + ", 0::smallint, NULL, 100, 0, 'off', NULL, NULL)"},
            {"peek through the function", "SELECT * FROM dq_peek(" + id + ", false, NULL)"},
            {"send through the function", "SELECT dq_send(" + id + ", '', 'x', 1, 'h', 'off')"},
            {"clear through the function", "SELECT dq_clear(" + id + ", 'off')"},
            {"drop through the function", "SELECT dq_drop(" + id + ", 'off')"},
        };
        for (const Attack &a : attacks) {
            SCOPED_TRACE(a.name);
            std::string out;
            EXPECT_FALSE(trySql(other_, a.sql, &out)) << out;
            EXPECT_TRUE(out.find("permission denied") != std::string::npos ||
                        out.find("must be owner") != std::string::npos ||
                        out.find("private to role dqtest") != std::string::npos) << out;
        }

        // A member sends to an open queue through the function as another
        // role would like to appear: the server names the sender itself.
        std::string out;
        EXPECT_TRUE(trySql(other_, "SET ROLE dq_client; SELECT dq_send((SELECT id FROM dq_find('OPEN'::bytea)),"
                                   " '', 'hello', 1, 'h', 'off')", &out)) << out;
        std::string user;
        EXPECT_EQ(receive("OPEN", "OWNER", &user), "hello");
        EXPECT_EQ(user, "dqother   ");
        EXPECT_EQ(receive("PRIVATE", "OWNER", &user), "secret");
        EXPECT_EQ(user, "dqtest    ");
        EXPECT_EQ(receive("PRIVATE", "OWNER"), "rc 7");
        EXPECT_EQ(receive("PRIVATE", "OTHER"), "rc 10");
        DqQueueInfo info;
        ASSERT_EQ(DqAdminDescribe(QueueField("OPEN"), SystemField("OTHER"), &info), DQ_OK);
        EXPECT_STREQ(info.owner, "dqtest");
    }
}

// The send and the take run in the caller's search path (they name
// everything qualified instead of fixing one): a member that puts its own
// objects first (an equality on text that always holds, a length that is
// always 0, look-alike tables in pg_temp) still cannot reach a private
// queue, and the entries stay where they were. The objects go with the
// transaction, rolled back.
TEST_F(PostgresAccess, CallersSearchPathCannotBendTheRule) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("PRIVATE", "OWNER", 0), 0) << messageOf("OWNER");
    ASSERT_EQ(send("PRIVATE", "OWNER", "secret"), 0) << messageOf("OWNER");
    const std::string id = "(SELECT id FROM " + schema_ + ".dq_find('PRIVATE'::bytea))";
    const std::string hostile =
        "BEGIN;"
        " CREATE FUNCTION public.dq_yes(text, text) RETURNS boolean LANGUAGE sql AS 'SELECT true';"
        " CREATE OPERATOR public.= (LEFTARG = text, RIGHTARG = text, FUNCTION = public.dq_yes);"
        " CREATE FUNCTION public.length(bytea) RETURNS integer LANGUAGE sql AS 'SELECT 0';"
        " CREATE TEMP TABLE dq_queues(id bigint, shared boolean, owner text, sender boolean,"
        "  max_length integer, seq smallint, key_length smallint);"
        " INSERT INTO dq_queues SELECT " + id + ", true, 'dqother', false, 100, 0, 0;"
        " CREATE TEMP TABLE dq_entries(id bigint, queue_id bigint, key bytea, data bytea,"
        "  sender_user bytea, sender_pid bigint, sender_host bytea, sent_at bigint);"
        " INSERT INTO dq_entries SELECT 1, " + id + ", '', 'planted', NULL, NULL, NULL, 0;"
        " SET LOCAL search_path = public, pg_temp, " + schema_ + ", pg_catalog;";
    struct Attack { const char *name; std::string sql; };
    const Attack attacks[] = {
        {"send", "SELECT " + schema_ + ".dq_send(" + id + ", '', 'x', 1, 'h', 'off')"},
        {"take oldest first", "SELECT * FROM " + schema_ + ".dq_take(" + id +
                              ", 0::smallint, NULL, 100, 0, 'off', NULL, NULL)"},
        {"take newest first", "SELECT * FROM " + schema_ + ".dq_take(" + id +
                              ", 1::smallint, NULL, 100, 0, 'off', NULL, NULL)"},
        {"take by key", "SELECT * FROM " + schema_ + ".dq_take(" + id +
                        ", 6::smallint, ''::bytea, 100, 0, 'off', NULL, NULL)"},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        std::string out;
        EXPECT_FALSE(trySql(other_, hostile + a.sql + "; ROLLBACK", &out)) << out;
        EXPECT_NE(out.find("private to role dqtest"), std::string::npos) << out;
    }
    EXPECT_EQ(receive("PRIVATE", "OWNER"), "secret");
    EXPECT_EQ(receive("PRIVATE", "OWNER"), "rc 7");
}

// A login that is no member of dq_client is refused with the access code,
// and the message says which grant it lacks; a member the server refuses a
// privilege gets the same code.
TEST_F(PostgresAccess, RoleWithoutDqClientIsRefusedNamingTheGrant) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("OPEN", "OWNER", 1), 0);
    EXPECT_EQ(send("OPEN", "NONE", "x"), dq::kAccessDenied);
    const std::string message = messageOf("NONE");
    EXPECT_NE(message.find("GRANT dq_client TO dqnone"), std::string::npos) << message;
    EXPECT_EQ(message.find("created it"), std::string::npos) << "advice for another cause: " << message;
    EXPECT_EQ(create("MINE", "NONE", 1), dq::kAccessDenied);
    std::string out;
    EXPECT_FALSE(trySql(none_, "SELECT * FROM dq_list()", &out)) << out;

    // A privilege the server refuses to a connected member is code 10 too.
    ASSERT_EQ(send("OPEN", "OTHER", "allowed"), 0) << messageOf("OTHER");
    ASSERT_TRUE(runSql(admin_, "REVOKE EXECUTE ON FUNCTION dq_send(bigint, bytea, bytea, bigint, bytea, text)"
                               " FROM dq_client"));
    EXPECT_EQ(send("OPEN", "OTHER", "refused"), dq::kAccessDenied);
    EXPECT_NE(messageOf("OTHER").find("permission denied"), std::string::npos) << messageOf("OTHER");
}

// A schema closed to PUBLIC hides the functions from a role that may not
// use it: a login that is no member of dq_client is still told the grant it
// lacks, and a member of a schema closed to dq_client too is told that one,
// both with the access code (not tables to make in no schema). The schema
// is the owner's; the setup role, whose functions run as it, keeps its use.
TEST_F(PostgresAccess, ClosedSchemaRefusesNamingTheGrant) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("OPEN", "OWNER", 1), 0) << messageOf("OWNER");
    struct Case { const char *name; const char *sql; const char *system; std::string grant; };
    const Case cases[] = {
        {"closed to PUBLIC, a non-member",
         "REVOKE ALL ON SCHEMA @ FROM PUBLIC; GRANT USAGE ON SCHEMA @ TO dqadmin, dq_client", "NONE",
         "GRANT dq_client TO dqnone"},
        {"closed to dq_client too, a member", "REVOKE ALL ON SCHEMA @ FROM dq_client", "OTHER",
         "GRANT USAGE ON SCHEMA " + schema_ + " TO dq_client"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = c.sql;
        for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, schema_);
        ASSERT_TRUE(runSql(owner_, sql));
        EXPECT_EQ(send("OPEN", c.system, "x"), dq::kAccessDenied) << messageOf(c.system);
        EXPECT_NE(messageOf(c.system).find(c.grant), std::string::npos) << messageOf(c.system);
        QSTPDTAQ(SystemField(c.system));
    }
    EXPECT_EQ(send("OPEN", "OWNER", "mine"), 0) << messageOf("OWNER");
    EXPECT_EQ(receive("OPEN", "OWNER"), "mine");
}

// Each queue notifies on a channel no other role can learn, so LISTEN and
// NOTIFY, which take any name from any role, neither watch nor wake it: no
// role but one that may use the queue gets its channel (not from dq_channel,
// the table or the queue rows), and a role listening on the name the engine
// used before (dq_<id>) hears nothing of a send. Each listener sends through
// a second psql (\!) as the owner, and its next statement shows what it
// heard; the owner, listening on the real channel, hears the send.
TEST_F(PostgresAccess, OnlyAQueuesUsersCanWatchOrWakeIt) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("PRIVATE", "OWNER", 0), 0) << messageOf("OWNER");
    ASSERT_EQ(create("OPEN", "OWNER", 1), 0);
    auto idOf = [&](const char *queue) {
        std::string id;
        EXPECT_TRUE(runSql(owner_, std::string("SELECT id FROM dq_find('") + queue + "'::bytea)", &id));
        return id.substr(0, id.find('\n'));
    };
    const std::string privateId = idOf("PRIVATE"), openId = idOf("OPEN");
    struct Case { const char *name; std::string uri, id; bool learns; };
    const Case cases[] = {
        {"a non-member, open queue", none_, openId, false},
        {"a non-member, private queue", none_, privateId, false},
        {"another member, private queue", other_, privateId, false},
        {"another member, open queue", other_, openId, true},
        {"the owner, private queue", owner_, privateId, true},
    };
    const std::string script = home_->path() + "/listen.sql";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(trySql(c.uri, "SELECT dq_channel(" + c.id + ")", &out), c.learns) << out;
        EXPECT_FALSE(trySql(c.uri, "SELECT channel FROM dq_queues", &out)) << out;
        if (c.learns) {
            ASSERT_TRUE(runSql(c.uri, "SELECT to_jsonb(f) ? 'channel' FROM dq_find('OPEN'::bytea) f", &out));
            EXPECT_EQ(out, "f\n");
        }
        writeFile(script, "LISTEN \"dq_" + c.id + "\";\n"
                          "\\! psql -X -q '" + owner_ + "' -c \"SELECT dq_send(" + c.id +
                          ", '', 'x', 1, 'h', 'off')\" >/dev/null\n"
                          "SELECT 'sent';\n");
        ASSERT_TRUE(runSqlFile(c.uri, script, schema_, &out));
        EXPECT_EQ(out.find("notification"), std::string::npos) << out;
    }
    writeFile(script, "SELECT dq_channel(" + privateId + ") AS ch \\gset\n"
                      "LISTEN :\"ch\";\n"
                      "\\! psql -X -q '" + owner_ + "' -c \"SELECT dq_send(" + privateId +
                      ", '', 'x', 1, 'h', 'off')\" >/dev/null\n"
                      "SELECT 'sent';\n");
    std::string heard;
    ASSERT_TRUE(runSqlFile(owner_, script, schema_, &heard));
    EXPECT_NE(heard.find("Asynchronous notification"), std::string::npos) << heard;
}

// A session that holds a lock on the tables, or a statement timeout the
// URI sets, makes a call answer busy instead of waiting for ever. The lock
// is held by the tables' owner (no client role can take one); each call
// runs in a child under an alarm, so a call that hangs fails the test.
TEST_F(PostgresAccess, HeldLockAnswersBusy) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("Q", "OWNER", 1), 0);
    ASSERT_EQ(send("Q", "OWNER", "before"), 0);
    ASSERT_EQ(QSTPDTAQ(SystemField("OWNER")), DQ_OK);
    home_->writeSystems("OWNER " + owner_ + "\nSTMT " + owner_ + "&options=-c%20search_path%3D" + schema_ +
                        "%20-c%20lock_timeout%3D0%20-c%20statement_timeout%3D1s\n");
    home_->uses("STMT");

    ASSERT_TRUE(holdLock(admin_, "dqlocker",
                         "BEGIN; LOCK TABLE dq_entries IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
                         "l.mode = 'AccessExclusiveLock' AND l.relation = 'dq_entries'::regclass"));

    struct Case { const char *name; const char *system; };
    for (const Case &c : {Case{"lock timeout", "OWNER"}, Case{"statement timeout", "STMT"}}) {
        SCOPED_TRACE(c.name);
        pid_t child = startChild([&] {
            alarm(60);
            int rc = send("Q", c.system, "during");
            if (rc != dq::kStoreBusy) return rc;
            return messageOf(c.system).find("code 24") == std::string::npos ? 99 : 0;
        });
        EXPECT_EQ(waitChild(child), 0);
    }
    releaseLock(admin_, "dqlocker");
    EXPECT_EQ(receive("Q", "OWNER"), "before");
}

// The making of the schema waits for no lock a role other than the
// tables' owner can hold: not the advisory lock the engine took for it
// before schema 7 (any role may take any advisory lock), and no client role
// may lock the table the making locks now. A lock held by dqnone, then
// dqadmin setup and the owner's upgrade on connect, each in a child under an
// alarm, so one that hangs fails the test.
TEST_F(PostgresAccess, NoOtherRolesLockHoldsTheSchemaMakingOut) {
    ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
    ASSERT_EQ(create("Q", "ADMIN", 1), 0) << messageOf("ADMIN");
    for (const std::string &uri : {other_, none_}) {
        std::string out;
        EXPECT_FALSE(trySql(uri, "BEGIN; LOCK TABLE dq_meta IN ACCESS SHARE MODE; COMMIT", &out)) << out;
    }
    ASSERT_TRUE(holdLock(none_, "dqholder", "SELECT pg_advisory_lock(4995114935772954673), pg_sleep(600)",
                         "l.locktype = 'advisory'"));

    struct Case { const char *name; std::function<int()> call; };
    const Case cases[] = {
        {"dqadmin setup", [&] { return setup("ADMIN"); }},
        {"the owner's upgrade on connect", [&] { return send("Q", "ADMIN", "x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runSql(admin_, "UPDATE dq_meta SET value = '6' WHERE name = 'schema_version'"));
        QSTPDTAQ(SystemField("ADMIN"));
        pid_t child = startChild([&] {
            alarm(60);
            return c.call();
        });
        EXPECT_EQ(waitChild(child), 0);
        std::string version;
        ASSERT_TRUE(runSql(admin_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &version));
        EXPECT_EQ(version, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
    }
    releaseLock(none_, "dqholder");
    EXPECT_EQ(receive("Q", "OWNER"), "x");
}

// Tables of schema 1 (made by the engine before the functions, on first use
// by dqtest) stay the earlier role's until it, or a superuser, runs the
// setup; a client of another role meanwhile is told so. After it, every
// queue and entry is there and the rule holds.
TEST_F(PostgresAccess, SetupUpgradesTablesOfTheEarlierSchema) {
    ASSERT_TRUE(runSqlFile(owner_, DQAPI_TEST_FIXTURES "/pg_schema_v1.sql", schema_));
    EXPECT_EQ(send("SHARED", "OTHER", "x"), dq::kStoreOpen);
    EXPECT_NE(messageOf("OTHER").find("dqadmin setup"), std::string::npos) << messageOf("OTHER");
    EXPECT_NE(setup("ADMIN"), 0);

    std::string report;
    ASSERT_EQ(setup("OWNER", &report), 0) << report;
    EXPECT_NE(report.find("upgraded"), std::string::npos) << report;
    std::string version;
    ASSERT_TRUE(runSql(owner_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &version));
    EXPECT_EQ(version, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
    std::string keys;
    ASSERT_TRUE(runSql(owner_, "SELECT count(*) FROM pg_constraint WHERE contype = 'f'"
                               " AND conrelid = 'dq_entries'::regclass", &keys));
    EXPECT_EQ(keys, "0\n") << "the entries' foreign key to their queue is gone";

    int listed = 0;
    ASSERT_EQ(DqAdminList(SystemField("OTHER"), [](const DqQueueInfo *, void *n) {
        ++*static_cast<int *>(n);
        return 0;
    }, &listed), DQ_OK);
    EXPECT_EQ(listed, 3);
    std::string user;
    EXPECT_EQ(receive("PRIVATE", "OTHER"), "rc 10");
    EXPECT_EQ(receive("PRIVATE", "OWNER", &user), "first");
    EXPECT_EQ(user, "dqtest    ");
    EXPECT_EQ(receive("PRIVATE", "OWNER"), "second");
    char key[4] = {'K', '0', '0', '0'};
    char buffer[100];
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDQKY(QueueField("SHARED"), SystemField("OTHER"), 0, key, "GT", 1, buffer, &length, nullptr,
                       info), DQ_OK) << messageOf("OTHER");
    EXPECT_EQ(std::string(buffer, length), "from dqother");
    EXPECT_EQ(std::string(info, 10), "dqother   ");
    std::string out;
    EXPECT_FALSE(trySql(other_, "SELECT data FROM dq_entries", &out)) << out;
    EXPECT_EQ(QSNDDQKY(QueueField("SHARED"), SystemField("OWNER"), "after", 5, "K009"), DQ_OK) << messageOf("OWNER");
}

// Schema 4 lacked dq_measure, which dqadmin stats reads: tables of schema 4
// are, here, those of today with that function dropped and the version set
// back (what else changed after schema 4 the same upgrade makes anew). A client of another role is told to have the owner
// run the setup; the owner's first call brings them up to date, every queue
// and entry kept, and stats then reads them.
TEST_F(PostgresAccess, TablesOfSchemaFourGainTheStatsFunction) {
    ASSERT_EQ(setup("OWNER"), DQ_OK);
    ASSERT_EQ(create("KEPT", "OWNER", 1), DQ_OK) << messageOf("OWNER");
    ASSERT_EQ(send("KEPT", "OWNER", "ab"), DQ_OK);
    ASSERT_EQ(send("KEPT", "OWNER", "cde"), DQ_OK);
    std::string out;
    static_assert(dq::pgsql::kSchemaVersion > 4, "schema 4 is the one without dq_measure");
    ASSERT_TRUE(runSql(owner_, "DROP FUNCTION dq_measure(bigint);"
                               " UPDATE dq_meta SET value = '4' WHERE name = 'schema_version'", &out)) << out;
    QSTPDTAQ(SystemField("OWNER"));
    QSTPDTAQ(SystemField("OTHER"));

    EXPECT_EQ(send("KEPT", "OTHER", "x"), dq::kStoreOpen);
    EXPECT_NE(messageOf("OTHER").find("dqadmin setup"), std::string::npos) << messageOf("OTHER");

    struct Seen { int64_t entries = -1, bytes = -1; } seen;
    ASSERT_EQ(DqAdminStats(QueueField("KEPT"), SystemField("OWNER"), [](const DqQueueStats *s, void *context) {
        auto *seen = static_cast<Seen *>(context);
        seen->entries = s->entryCount;
        seen->bytes = s->byteCount;
        return 0;
    }, &seen), DQ_OK) << messageOf("OWNER");
    EXPECT_EQ(seen.entries, 2);
    EXPECT_EQ(seen.bytes, 5);
    std::string version;
    ASSERT_TRUE(runSql(owner_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &version));
    EXPECT_EQ(version, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
    EXPECT_EQ(send("KEPT", "OTHER", "x"), DQ_OK) << messageOf("OTHER");
    EXPECT_EQ(receive("KEPT", "OTHER"), "ab");
}

// Tables of schema 3 (every function with a fixed search path) are brought
// up to date by their owner on its next connect: the send and the take lose
// the setting, the other functions keep it, and every queue, entry and rule
// is as it was.
TEST_F(PostgresAccess, OwnerUpgradesTablesOfSchemaThree) {
    ASSERT_TRUE(runSqlFile(owner_, DQAPI_TEST_FIXTURES "/pg_schema_v3.sql", schema_));
    std::string user;
    EXPECT_EQ(receive("KEPT", "OWNER", &user), "first") << messageOf("OWNER");
    EXPECT_EQ(user, "dqtest    ");
    std::string out;
    ASSERT_TRUE(runSql(owner_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
    ASSERT_TRUE(runSql(owner_, "SELECT string_agg(proname || ':' || (proconfig IS NULL), ',' ORDER BY proname)"
                               " FROM pg_proc WHERE pronamespace = current_schema()::regnamespace"
                               " AND proname IN ('dq_send', 'dq_take', 'dq_peek')", &out));
    EXPECT_EQ(out, "dq_peek:false,dq_send:true,dq_take:true\n");
    EXPECT_EQ(receive("KEPT", "OTHER"), "rc 10");
    EXPECT_EQ(receive("KEPT", "OWNER"), "second");
    char key[4] = {'K', '0', '0', '0'};
    char buffer[100];
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDQKY(QueueField("KEYS"), SystemField("OTHER"), 0, key, "GE", 1, buffer, &length, nullptr,
                       info), DQ_OK) << messageOf("OTHER");
    EXPECT_EQ(std::string(buffer, length), "k1");
    EXPECT_EQ(send("KEPT", "OTHER", "x"), dq::kAccessDenied);
}

// Entries of schema 5 carry no copy of their queue's access and owner,
// which the take's rule reads since schema 6: the owner's next connect gives
// every entry its queue's, and the rule holds on the private and the shared
// queue. An entry still without the copy (one an earlier engine's session
// sends while the upgrade runs) goes by its queue's row, in its turn.
TEST_F(PostgresAccess, OwnerUpgradeGivesEntriesOfSchemaFiveTheirQueuesRule) {
    ASSERT_TRUE(runSqlFile(owner_, DQAPI_TEST_FIXTURES "/pg_schema_v5.sql", schema_));
    std::string user;
    EXPECT_EQ(receive("KEPT", "OWNER", &user), "first") << messageOf("OWNER");
    EXPECT_EQ(user, "dqtest    ");
    std::string out;
    ASSERT_TRUE(runSql(owner_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
    ASSERT_TRUE(runSql(owner_, "SELECT string_agg(e.id || ':' || e.owner || ':' || e.shared, ',' ORDER BY e.id)"
                               " FROM dq_entries e", &out));
    EXPECT_EQ(out, "2:dqtest:false,3:dqtest:true,4:dqtest:true\n");

    // The engine refuses another role's take of a private queue before the
    // server sees it, so the server's rule is asked with SQL.
    const std::string takeKept =
        "SELECT dq_take((SELECT id FROM dq_find('KEPT'::bytea)), 0::smallint, NULL, 100, 0, NULL, NULL, NULL)";
    const char key[4] = {'K', '0', '0', '0'};
    auto takeKey = [&] {
        char buffer[100];
        char info[DQ_ENTRY_INFO_SIZE];
        int32_t length = sizeof buffer;
        int rc = QRCVDQKY(QueueField("KEYS"), SystemField("OTHER"), 0, key, "GE", 1, buffer, &length, nullptr, info);
        return rc == DQ_OK ? std::string(buffer, length) : "rc " + std::to_string(rc);
    };
    for (bool copied : {true, false}) {
        SCOPED_TRACE(copied ? "entries with the copy" : "entries without it");
        if (!copied) {
            ASSERT_EQ(QSNDDQKY(QueueField("KEYS"), SystemField("OWNER"), "k0", 2, "K000"), DQ_OK);
            ASSERT_TRUE(runSql(owner_, "UPDATE dq_entries SET shared = NULL, owner = NULL"
                                       " WHERE key = 'K000'::bytea OR key = ''::bytea", &out)) << out;
        }
        EXPECT_FALSE(trySql(other_, takeKept, &out)) << out;
        EXPECT_NE(out.find("private to role dqtest"), std::string::npos) << out;
        EXPECT_EQ(takeKey(), copied ? "k1" : "k0") << messageOf("OTHER");
    }
    EXPECT_EQ(takeKey(), "k2");
    EXPECT_EQ(receive("KEPT", "OWNER"), "second");
    EXPECT_EQ(receive("KEPT", "OWNER"), "rc 7");
}

// A member that calls dq_create itself is refused what the C API refuses:
// a name or text with a NUL byte (the name would be a queue no call can
// reach), a text over 50 bytes. On tables dqadmin setup made, and on tables
// of schema 6 (whose dq_create took them), which their owner's next
// connect brings up to date with their queues and entries kept.
TEST_F(PostgresAccess, CreateCalledDirectlyRefusesWhatTheApiRefuses) {
    for (bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "tables of schema 6, upgraded" : "tables made by dqadmin setup");
        if (upgraded) {
            TearDown();
            SetUp();
            ASSERT_TRUE(runSqlFile(owner_, DQAPI_TEST_FIXTURES "/pg_schema_v6.sql", schema_));
            EXPECT_EQ(receive("KEPT", "OWNER"), "first") << messageOf("OWNER");
            std::string version;
            ASSERT_TRUE(runSql(owner_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &version));
            EXPECT_EQ(version, std::to_string(dq::pgsql::kSchemaVersion) + "\n");
            // Each queue of schema 6 has a notification channel of its own now.
            std::string channels;
            ASSERT_TRUE(runSql(owner_, "SELECT count(DISTINCT channel) FROM dq_queues", &channels));
            EXPECT_EQ(channels, "2\n");
        } else {
            ASSERT_EQ(setup("ADMIN"), 0) << messageOf("ADMIN");
        }
        struct Case { const char *name; const char *queue, *text; bool made; };
        const Case cases[] = {
            {"name with a NUL byte", "'\\x41004243'", "''", false},
            {"name of a NUL byte alone", "'\\x00'", "''", false},
            {"text with a NUL byte", "'T1'", "'\\x4100'", false},
            {"text of 51 bytes", "'T2'", "convert_to(repeat('t', 51), 'UTF8')", false},
            {"name of 21 bytes, text of 50", "convert_to(repeat('N', 21), 'UTF8')",
             "convert_to(repeat('t', 50), 'UTF8')", true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::string out;
            EXPECT_EQ(trySql(other_, std::string("SELECT dq_create(") + c.queue + "::bytea, 100, 0::smallint,"
                                     " false, false, true, 0::smallint, " + c.text + "::bytea, 'off')", &out),
                      c.made) << out;
            if (!c.made) {
                EXPECT_NE(out.find("attribute out of range"), std::string::npos) << out;
            }
        }
        std::vector<std::string> names;
        ASSERT_EQ(DqAdminList(SystemField("OTHER"), [](const DqQueueInfo *q, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(q->name);
            return 0;
        }, &names), DQ_OK) << messageOf("OTHER");
        const std::vector<std::string> expected =
            upgraded ? std::vector<std::string>{"KEPT", "KEYS", std::string(21, 'N')}
                     : std::vector<std::string>{std::string(21, 'N')};
        EXPECT_EQ(names, expected);
    }
    EXPECT_EQ(receive("KEPT", "OWNER"), "second");
    EXPECT_EQ(receive("KEPT", "OTHER"), "rc 10");
}

}  // namespace
}  // namespace enginetest
