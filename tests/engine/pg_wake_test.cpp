// Waiting receives on a server system and the notifications that wake them:
// a flood on a queue's channel costs a take per notification on the
// connection, not one for every waiter, a notification for another queue
// wakes none of this queue's waiters, and waiters that share the connection
// still each get the entries meant for them. The takes are counted here, in
// this program's own PQexecPrepared (exported, so the engine's calls come
// through it), per queue.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "pg_env.h"
#include "postgres/queries.h"

// libpq's handles, opaque here: the test reads no result.
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace {

std::mutex takesLock;
std::map<int64_t, int> takesByQueue;   // the takes run, by queue id

int64_t bigintParameter(const char *value) {
    int64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(value[i]);
    return v;
}

}  // namespace

extern "C" PGresult *PQexecPrepared(PGconn *conn, const char *stmtName, int nParams,
                                    const char *const *paramValues, const int *paramLengths,
                                    const int *paramFormats, int resultFormat) {
    using Real = PGresult *(*)(PGconn *, const char *, int, const char *const *, const int *,
                               const int *, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "PQexecPrepared"));
    static const std::string take = "dq" + std::to_string(dq::pgsql::kTake);
    if (take == stmtName && nParams > 0 && paramLengths && paramLengths[0] == 8) {
        std::lock_guard<std::mutex> guard(takesLock);
        ++takesByQueue[bigintParameter(paramValues[0])];
    }
    return real(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat);
}

namespace enginetest {
namespace {

int totalTakes() {
    std::lock_guard<std::mutex> guard(takesLock);
    int total = 0;
    for (const auto &t : takesByQueue) total += t.second;
    return total;
}

int takesOf(int64_t queueId) {
    std::lock_guard<std::mutex> guard(takesLock);
    return takesByQueue[queueId];
}

// Until the takes reach count; false when they never do.
bool awaitTakes(int count) {
    for (int i = 0; i < 3000 && totalTakes() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return totalTakes() >= count;
}

// Until the queue's takes stop growing (no change over 300 ms), so that
// takes of notifications still being read are counted; at most 10 s.
void awaitTakesSettled(int64_t queueId) {
    int seen = -1, still = 0;
    for (int i = 0; i < 100 && still < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = takesOf(queueId);
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
}

// The queue whose takes are counted but not in known; 0 when none.
int64_t newQueueId(const std::map<int64_t, int> &known) {
    std::lock_guard<std::mutex> guard(takesLock);
    for (const auto &t : takesByQueue)
        if (!known.count(t.first)) return t.first;
    return 0;
}

class PostgresWake : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingServer();
        if (!missing.empty()) GTEST_SKIP() << missing;
        home_ = std::make_unique<TempHome>();
        uri_ = freshSchemaUri(environment("DQAPI_TEST_PG_URI"));
        home_->writeSystems("PG " + uri_ + "\n");
        home_->uses("PG");
        std::lock_guard<std::mutex> guard(takesLock);
        takesByQueue.clear();
    }

    void TearDown() override {
        for (std::thread &t : waiters_) t.join();
    }

    // A waiting receive on queue in a thread of this process (all share
    // the process's connection); its data lands in *got.
    void startWaiter(const std::string &queue, std::string *got) {
        waiters_.emplace_back([queue, got] {
            char buffer[100];
            int32_t length = sizeof buffer;
            int rc = QRCVDTAQ(QueueField(queue), SystemField("PG"), 60, 0, buffer, &length, nullptr);
            *got = rc == DQ_OK ? std::string(buffer, static_cast<size_t>(length)) : "rc " + std::to_string(rc);
        });
    }

    // A keyed receive of the entry whose key equals key, as startWaiter.
    void startKeyedWaiter(const std::string &queue, const std::string &key, std::string *got) {
        waiters_.emplace_back([queue, key, got] {
            char buffer[100], keyOut[2];
            int32_t length = sizeof buffer;
            int rc = QRCVDQKY(QueueField(queue), SystemField("PG"), 60, key.data(), "EQ", 0, buffer, &length,
                              keyOut, nullptr);
            *got = rc == DQ_OK ? std::string(buffer, static_cast<size_t>(length)) : "rc " + std::to_string(rc);
        });
    }

    // count notifications on the queue's channel, each in a transaction of
    // its own and spaced, so that each arrives by itself.
    void flood(int64_t queueId, int count) {
        std::string sql = "SELECT dq_channel(" + std::to_string(queueId) + ") AS ch \\gset\n";
        for (int i = 0; i < count; ++i) sql += "SELECT pg_notify(:'ch', ''), pg_sleep(0.003);\n";
        const std::string script = home_->path() + "/flood.sql";
        writeFile(script, sql);
        ASSERT_TRUE(runSql(uri_, "\\i " + script));
    }

    std::unique_ptr<TempHome> home_;
    std::string uri_;
    std::vector<std::thread> waiters_;
};

int send(const char *queue, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), SystemField("PG"), data.data(), static_cast<int32_t>(data.size()));
}

int create(const char *queue) {
    return QCRTDTAQ(QueueField(queue), SystemField("PG"), 100, 0, 0, 0, 1, "");
}

TEST_F(PostgresWake, FloodOnTheChannelCostsATakePerNotificationNotPerWaiter) {
    ASSERT_EQ(create("FLOODED"), DQ_OK) << messageOf("PG");
    constexpr int kWaiters = 6, kNotifications = 100;
    std::vector<std::string> got(kWaiters);
    // The first waiter takes, listens and takes again; each later one
    // takes once and sleeps, already heard by the connection.
    for (int i = 0; i < kWaiters; ++i) {
        startWaiter("FLOODED", &got[i]);
        ASSERT_TRUE(awaitTakes(i + 2));
    }
    const int64_t queueId = newQueueId({});
    ASSERT_NE(queueId, 0);
    const int before = takesOf(queueId);

    flood(queueId, kNotifications);
    awaitTakesSettled(queueId);
    const int flooded = takesOf(queueId) - before;
    EXPECT_LE(flooded, kNotifications) << "the flood made the waiters take " << flooded << " times";
    // Every waiter still wakes for the entries sent to it.
    for (int i = 0; i < kWaiters; ++i) ASSERT_EQ(send("FLOODED", "entry " + std::to_string(i)), DQ_OK);
    for (std::thread &t : waiters_) t.join();
    waiters_.clear();
    for (const std::string &g : got) EXPECT_EQ(g.rfind("entry ", 0), 0u) << g;
}

// A keyed waiter that claims a change and finds no entry of its key leaves
// it to the next: each entry reaches the one waiter of its key, whichever
// waiter the connection woke first.
TEST_F(PostgresWake, KeyedWaitersOnOneConnectionEachGetTheirEntry) {
    ASSERT_EQ(QCRTDQKY(QueueField("KEYED"), SystemField("PG"), 100, 0, 0, 1, "", 2), DQ_OK) << messageOf("PG");
    const std::vector<std::string> keys = {"AA", "BB", "CC"};
    std::vector<std::string> got(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        startKeyedWaiter("KEYED", keys[i], &got[i]);
        ASSERT_TRUE(awaitTakes(static_cast<int>(i) + 2));
    }
    for (const char *key : {"CC", "AA", "BB"})
        ASSERT_EQ(QSNDDQKY(QueueField("KEYED"), SystemField("PG"), key, 2, key), DQ_OK);
    for (std::thread &t : waiters_) t.join();
    waiters_.clear();
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], keys[i]);
}

TEST_F(PostgresWake, NotificationsForAnotherQueueWakeNoWaiterOfThisOne) {
    ASSERT_EQ(create("QUIET"), DQ_OK) << messageOf("PG");
    ASSERT_EQ(create("BUSY"), DQ_OK) << messageOf("PG");
    std::string quiet, busy;
    startWaiter("QUIET", &quiet);
    ASSERT_TRUE(awaitTakes(2));
    const int64_t quietId = newQueueId({});
    startWaiter("BUSY", &busy);
    ASSERT_TRUE(awaitTakes(4));
    const int64_t busyId = newQueueId({{quietId, 0}});
    ASSERT_NE(busyId, 0);

    flood(busyId, 50);
    EXPECT_EQ(takesOf(quietId), 2) << "notifications for another queue made this queue's waiter take";
    ASSERT_EQ(send("BUSY", "busy entry"), DQ_OK);
    ASSERT_EQ(send("QUIET", "quiet entry"), DQ_OK);
    for (std::thread &t : waiters_) t.join();
    waiters_.clear();
    EXPECT_EQ(busy, "busy entry");
    EXPECT_EQ(quiet, "quiet entry");
    EXPECT_EQ(takesOf(quietId), 3);
}

}  // namespace
}  // namespace enginetest
