// Entries that come back, in what only a server system has: tables of the
// schema before redelivery, a consumer's session the server ends, and a
// pooler in transaction mode, which keeps no session to hold claims. The
// rules themselves run on both kinds of system in redelivery_test.cpp.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "admin.h"
#include "errors.h"
#include "pg_env.h"
#include "postgres/queries.h"

namespace enginetest {
namespace {

std::string receiveFrom(const char *queue, const char *system, int32_t waitSeconds = 0) {
    char buffer[100];
    int32_t length = sizeof buffer;
    const int rc = QRCVDTAQ(QueueField(queue), SystemField(system), waitSeconds, 0, buffer, &length, nullptr);
    return rc == DQ_OK ? std::string(buffer, static_cast<size_t>(length)) : "rc " + std::to_string(rc);
}

int sendTo(const char *queue, const char *system, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), SystemField(system), data.data(), static_cast<int32_t>(data.size()));
}

int collectInfo(const DqQueueInfo *info, void *queues) {
    static_cast<std::vector<DqQueueInfo> *>(queues)->push_back(*info);
    return 0;
}

class PostgresRedelivery : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingServer();
        if (!missing.empty()) GTEST_SKIP() << missing;
        uri_ = freshSchemaUri(environment("DQAPI_TEST_PG_URI"));
    }
    void systems(const std::vector<std::pair<std::string, std::string>> &lines) {
        std::string text;
        for (const auto &l : lines) {
            text += l.first + " " + l.second + "\n";
            home_.uses(l.first);
        }
        home_.writeSystems(text);
    }

    TempHome home_;
    std::string uri_;
};

}  // namespace

// tests/engine/fixtures/pg_schema_v11.sql: tables of the schema before
// redelivery. They open with every queue and entry, plain, and take it.
TEST_F(PostgresRedelivery, TablesOfSchemaElevenKeepEveryQueueAndEntryAndTakeRedelivery) {
    ASSERT_TRUE(runSqlFile(uri_, DQAPI_TEST_FIXTURES "/pg_schema_v11.sql", schemaOf(uri_)));
    systems({{"PG", uri_}});
    std::vector<DqQueueInfo> queues;
    ASSERT_EQ(DqAdminList(SystemField("PG"), collectInfo, &queues), DQ_OK) << messageOf("PG");
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_STREQ(queues[0].name, "KEPT");
    EXPECT_EQ(queues[0].entryCount, 2);
    EXPECT_EQ(queues[0].force, 1);
    EXPECT_STREQ(queues[0].text, "schema eleven");
    EXPECT_EQ(queues[0].redeliver, 0);
    EXPECT_STREQ(queues[1].name, "KEYS");
    EXPECT_EQ(queues[1].entryCount, 2);
    EXPECT_EQ(queues[1].keyLength, 2);
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT value FROM dq_meta WHERE name = 'schema_version'", &out));
    EXPECT_EQ(out, std::to_string(dq::pgsql::kSchemaVersion) + "\n");

    ASSERT_EQ(DqAdminSetRedelivery(QueueField("KEPT"), SystemField("PG"), 2, QueueField("KEPTX"), 0), DQ_OK)
        << messageOf("PG");
    EXPECT_EQ(receiveFrom("KEPT", "PG"), "second");
    DqQueueStats s = statsOf("KEPT", SystemField("PG"));
    EXPECT_EQ(s.claimed, 1);
    EXPECT_EQ(s.entryCount, 1);
    char buffer[100], key[2];
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDQKY(QueueField("KEYS"), SystemField("PG"), 0, "aa", "GE", 0, buffer, &length, key, nullptr),
              DQ_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "one") << "keyed order kept";
    EXPECT_EQ(statsOf("KEYS", SystemField("PG")).claimed, 0) << "a plain queue claims nothing";
}

// The server ends a consumer's session (pg_terminate_backend) while the
// consumer lives and holds an entry: the entry comes back, to another
// consumer, and the consumer's next receive, on a new connection,
// confirms nothing of it.
TEST_F(PostgresRedelivery, ASessionTheServerEndsReturnsItsClaim) {
    systems({{"PG", uri_}, {"CUT", uri_ + "&application_name=dqcut"}});
    ASSERT_EQ(QCRTDTAQ(QueueField("Q"), SystemField("PG"), 100, 0, 0, 0, 1, ""), DQ_OK);
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 5, QueueField("QX"), 0), DQ_OK)
        << messageOf("PG");
    ASSERT_EQ(sendTo("Q", "PG", "held"), 0);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t consumer = startChild([&] {
        const std::string got = receiveFrom("Q", "CUT");
        if (write(toParent[1], got.data(), got.size()) < 0) return 3;
        char go;
        if (read(toChild[0], &go, 1) != 1) return 4;
        return receiveFrom("Q", "CUT") == "rc 7" ? 0 : 1;
    });
    char got[16] = {};
    ASSERT_GT(read(toParent[0], got, sizeof got), 0);
    EXPECT_STREQ(got, "held");
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity"
                             " WHERE application_name = 'dqcut'", &out));
    EXPECT_EQ(out, "t\n");
    const DqQueueStats s =
        awaitStats("Q", SystemField("PG"), [](const DqQueueStats &st) { return st.returns == 1; });
    EXPECT_EQ(s.returns, 1u);
    EXPECT_EQ(receiveFrom("Q", "PG"), "held") << "back in the queue";
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    EXPECT_EQ(waitChild(consumer), 0);
    EXPECT_EQ(statsOf("Q", SystemField("PG")).claimed, 1) << "this process's claim stays";
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// A second role can neither read, confirm, return, take nor change the
// claims of another role's private queue through the functions it may call;
// the queue's owner returns its dead consumer's claim.
TEST_F(PostgresRedelivery, AnotherRoleCannotReachThePrivateQueuesClaims) {
    if (environment("DQAPI_TEST_PG_OTHER_URI").empty()) GTEST_SKIP() << "DQAPI_TEST_PG_OTHER_URI is not set";
    const std::string other = sameSchemaUri(uri_, environment("DQAPI_TEST_PG_OTHER_URI"));
    systems({{"PG", uri_}});
    // The claim of a consumer that is gone; this process starts no sweeper.
    pid_t consumer = startChild([] {
        if (QCRTDTAQ(QueueField("PRIVATE"), SystemField("PG"), 100, 0, 0, 0, 0, "") != DQ_OK) return 1;
        if (DqAdminSetRedelivery(QueueField("PRIVATE"), SystemField("PG"), 5, QueueField("PRIVATEX"), 0) != DQ_OK)
            return 2;
        if (sendTo("PRIVATE", "PG", "secret") != 0) return 3;
        return receiveFrom("PRIVATE", "PG") == "secret" ? 0 : 4;
    });
    ASSERT_EQ(waitChild(consumer), 0) << messageOf("PG");
    std::string token, out;
    ASSERT_TRUE(runSql(uri_, "SELECT token FROM dq_held", &token));
    token = token.substr(0, token.find('\n'));
    const std::string id = "(SELECT id FROM dq_find('PRIVATE'::bytea))";
    struct Attack { const char *name; std::string sql; const char *says; };
    const Attack attacks[] = {
        {"SELECT of the claims", "SELECT data FROM dq_held", "permission denied"},
        {"take", "SELECT dq_take_held(" + id + ", 0::smallint, NULL, 100, 0, 'off', 1, NULL, NULL, 1)", "private"},
        {"set", "SELECT dq_set_redelivery(" + id + ", 0, '', 0, 'off')", "private"},
        {"forget", "SELECT dq_forget_held(" + id + ", true)", "private"},
        {"confirm", "SELECT dq_confirm_held('" + token + "', 'off')", nullptr},
        {"return", "SELECT dq_return_held()", nullptr},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        out.clear();
        EXPECT_EQ(trySql(other, a.sql, &out), a.says == nullptr) << out;
        if (a.says) {
            EXPECT_NE(out.find(a.says), std::string::npos) << out;
        }
        ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_held", &out));
        EXPECT_EQ(out, "1\n") << "the claim stays";
    }
    ASSERT_TRUE(runSql(uri_, "SELECT dq_return_held()", &out));
    EXPECT_EQ(out, "1\n") << "the owner returns it";
    EXPECT_EQ(receiveFrom("PRIVATE", "PG"), "secret");
}

// A consumer that found the queue before its redelivery was set (its
// connection remembers the queue as it found it) holds what it receives
// from the server's word on: within about a second, with no stop.
TEST_F(PostgresRedelivery, AConsumerThatFoundTheQueueBeforeTheSettingHoldsItsEntries) {
    systems({{"PG", uri_}, {"ADM", uri_}});
    ASSERT_EQ(QCRTDTAQ(QueueField("Q"), SystemField("PG"), 100, 0, 0, 0, 1, ""), DQ_OK);
    EXPECT_EQ(receiveFrom("Q", "PG"), "rc 7") << "found, plain";
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("ADM"), 5, QueueField("QX"), 0), DQ_OK)
        << messageOf("ADM");
    int64_t claimed = 0;
    for (int i = 0; i < 100 && claimed == 0; ++i) {
        ASSERT_EQ(sendTo("Q", "ADM", "e" + std::to_string(i)), 0);
        EXPECT_EQ(receiveFrom("Q", "PG"), "e" + std::to_string(i));
        claimed = statsOf("Q", SystemField("ADM")).claimed;
        if (claimed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(claimed, 1);
    ASSERT_EQ(sendTo("Q", "ADM", "next"), 0);
    EXPECT_EQ(receiveFrom("Q", "PG"), "next");
    EXPECT_EQ(statsOf("Q", SystemField("ADM")).claimed, 1) << "the one before confirmed, this one held";
}

// Behind a pooler in transaction mode no server session lasts beyond a
// call: the setting is refused there, and so is a receive from a queue that
// has it, with the same reason; the queue stays as it was.
TEST_F(PostgresRedelivery, APoolerInTransactionModeRefusesRedelivery) {
    const std::string missing = missingPooler();
    if (!missing.empty()) GTEST_SKIP() << missing;
    systems({{"PG", uri_}, {"TX", pooledLine(uri_, PoolMode::Transaction, false)}});
    ASSERT_EQ(QCRTDTAQ(QueueField("Q"), SystemField("PG"), 100, 0, 0, 0, 1, ""), DQ_OK);
    EXPECT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("TX"), 5, QueueField("QX"), 0), dq::kBadAttribute);
    EXPECT_NE(messageOf("TX").find("pool=transaction"), std::string::npos) << messageOf("TX");
    DqQueueInfo info;
    ASSERT_EQ(DqAdminDescribe(QueueField("Q"), SystemField("PG"), &info), DQ_OK);
    EXPECT_EQ(info.redeliver, 0);
    EXPECT_EQ(DqAdminDescribe(QueueField("QX"), SystemField("PG"), &info), dq::kNoQueue);

    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 5, QueueField("QX"), 0), DQ_OK);
    ASSERT_EQ(sendTo("Q", "PG", "kept"), 0);
    EXPECT_EQ(receiveFrom("Q", "TX"), "rc " + std::to_string(dq::kBadAttribute));
    EXPECT_NE(messageOf("TX").find("pool=transaction"), std::string::npos) << messageOf("TX");
    EXPECT_EQ(receiveFrom("Q", "PG"), "kept");
}


// An entry that comes back goes before the entries sent after it, also for
// a consumer whose takes already passed its place: the consumer's next
// receive is the returned entry, not the next one in the queue.
TEST_F(PostgresRedelivery, AReturnedEntryComesBeforeLaterOnesForEveryConsumer) {
    systems({{"PG", uri_}});
    ASSERT_EQ(QCRTDTAQ(QueueField("Q"), SystemField("PG"), 100, 0, 0, 0, 1, ""), DQ_OK);
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 5, QueueField("QX"), 0), DQ_OK)
        << messageOf("PG");
    for (const char *data : {"one", "two", "three", "four"}) ASSERT_EQ(sendTo("Q", "PG", data), 0);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t consumer = startChild([&] {
        const std::string got = receiveFrom("Q", "PG");
        if (write(toParent[1], got.data(), got.size()) < 0) return 3;
        char go;
        return read(toChild[0], &go, 1) == 1 ? 0 : 4;  // ends without a stop: "one" comes back
    });
    char got[16] = {};
    ASSERT_GT(read(toParent[0], got, sizeof got), 0);
    EXPECT_STREQ(got, "one");
    EXPECT_EQ(receiveFrom("Q", "PG"), "two");
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    EXPECT_EQ(waitChild(consumer), 0);
    const DqQueueStats s =
        awaitStats("Q", SystemField("PG"), [](const DqQueueStats &st) { return st.returns == 1; });
    EXPECT_EQ(s.returns, 1u);
    EXPECT_EQ(receiveFrom("Q", "PG"), "one") << "the returned entry first";
    EXPECT_EQ(receiveFrom("Q", "PG"), "three");
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// The count of an entry that came back and was then taken plainly (its
// queue's redelivery turned off meanwhile) goes when the setting changes
// again; the count of one still in the queue stays.
TEST_F(PostgresRedelivery, CountsOfEntriesTakenPlainlyGoWithTheNextSetting) {
    systems({{"PG", uri_}});
    ASSERT_EQ(QCRTDTAQ(QueueField("Q"), SystemField("PG"), 100, 0, 0, 0, 1, ""), DQ_OK);
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 5, QueueField("QX"), 0), DQ_OK)
        << messageOf("PG");
    for (const char *data : {"one", "two"}) ASSERT_EQ(sendTo("Q", "PG", data), 0);
    pid_t consumer = startChild([] {
        const bool both = receiveFrom("Q", "PG") == "one" && receiveFrom("Q", "PG") == "two";
        return both ? 0 : 1;  // ends without a stop: "two" comes back
    });
    ASSERT_EQ(waitChild(consumer), 0);
    const DqQueueStats s =
        awaitStats("Q", SystemField("PG"), [](const DqQueueStats &st) { return st.returns == 1; });
    ASSERT_EQ(s.returns, 1u);
    ASSERT_EQ(sendTo("Q", "PG", "three"), 0);
    std::string out;
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_deliveries", &out));
    EXPECT_EQ(out, "1\n") << "the returned entry is counted";
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 0, QueueField(""), 0), DQ_OK);
    pid_t plain = startChild([] { return receiveFrom("Q", "PG") == "two" ? 0 : 1; });
    ASSERT_EQ(waitChild(plain), 0);
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("Q"), SystemField("PG"), 5, QueueField("QX"), 0), DQ_OK);
    ASSERT_TRUE(runSql(uri_, "SELECT count(*) FROM dq_deliveries", &out));
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(receiveFrom("Q", "PG"), "three");
}

}  // namespace enginetest
