// A kill storm on a queue whose entries come back: consumers SIGKILLed at
// random between a receive and the next one (the real worker processes on a
// real store: an embedded one, and a PostgreSQL server with the queue
// forced and not), while producers send a numbered sequence. Every acknowledged
// entry is received at least once and confirmed exactly once, and an entry
// received twice was first received, as the last one, by a consumer that
// was killed before its next receive could confirm it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "admin.h"
#include "children.h"
#include "dqapi.h"

namespace {

constexpr size_t kMaxPayload = 64;
constexpr int kProducers = 2;
constexpr int64_t kPerProducer = 400;
constexpr int kConsumers = 3;
constexpr int kKills = 40;

const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);
const std::string kQueue = Field("STORM", DQ_QUEUE_NAME_SIZE);

struct Consumed {
    std::vector<int64_t> got;
    bool killed = false;
};

Worker StartConsumer() { return StartWorker({"consume", "STORM", "2", std::to_string(kMaxPayload)}); }

struct Store {
    const char *name;
    bool server;                // the default system on the run's server, in a schema of its own
    int16_t force;
};

const Store kStores[] = {{"embedded", false, 0}, {"server", true, 0}, {"server_forced", true, 1}};

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The default system of home on a new, empty schema of the run's server.
bool useServer(const TempHome &home, std::string *why) {
    const std::string base = environment("DQAPI_TEST_PG_URI");
    if (base.empty()) {
        *why = "DQAPI_TEST_PG_URI is not set, so no PostgreSQL server is known to this run";
        return false;
    }
    static int made = 0;
    const std::string schema = "storm_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    const std::string command = "psql -X -q -v ON_ERROR_STOP=1 '" + base + "' -c 'SET client_min_messages = warning;"
                                " DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
        *why = "cannot make the schema: " + command;
        return false;
    }
    const std::string systems = home.path() + "/systems";
    FILE *f = fopen(systems.c_str(), "w");
    if (!f) return false;
    fprintf(f, "default %s%soptions=-c%%20search_path%%3D%s\n", base.c_str(),
            base.find('?') == std::string::npos ? "?" : "&", schema.c_str());
    fclose(f);
    chmod(systems.c_str(), 0600);
    return true;
}

class RedeliveryStorm : public ::testing::TestWithParam<Store> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, RedeliveryStorm, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<Store> &i) { return std::string(i.param.name); });

TEST_P(RedeliveryStorm, KilledConsumersLoseNothingAndEveryEntryIsConfirmedOnce) {
    TempHome home;
    if (GetParam().server) {
        std::string why;
        if (!useServer(home, &why)) GTEST_SKIP() << why;
    }
    ASSERT_EQ(DQ_OK, QCRTDTAQ(kQueue.data(), kSystem.data(), int32_t(8 + kMaxPayload), 0, GetParam().force, 0, 1,
                              Field("", DQ_QUERY_TEXT_SIZE).data()));
    ASSERT_EQ(DQ_OK, DqAdminSetRedelivery(kQueue.data(), kSystem.data(), 1000, "STORMX", 0));
    QSTPDTAQ(kSystem.data());
    // Consumers that work on each entry, so that most kills land between a
    // receive and the next.
    setenv("DQ_CONSUME_WORK_MICROS", "2000", 1);
    std::random_device seeds;
    const unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<Worker> producers;
    for (int p = 0; p < kProducers; p++)
        producers.push_back(StartWorker({"produce", "STORM", std::to_string(p * kPerProducer),
                                         std::to_string(kPerProducer), std::to_string(kMaxPayload)}));
    std::vector<Worker> consumers;
    for (int c = 0; c < kConsumers; c++) consumers.push_back(StartConsumer());
    std::vector<Consumed> done;
    for (int k = 0; k < kKills; k++) {
        std::vector<Worker *> all;
        for (Worker &w : producers) all.push_back(&w);
        for (Worker &w : consumers) all.push_back(&w);
        ReadWorkers(all, std::uniform_int_distribution<int>(5, 40)(random));
        Worker &victim = consumers[std::uniform_int_distribution<int>(0, kConsumers - 1)(random)];
        KillWorker(&victim);
        done.push_back({Numbers(victim.text, "got"), WIFSIGNALED(victim.status)});
        victim = StartConsumer();
    }
    std::vector<Worker *> rest;
    for (Worker &w : producers) rest.push_back(&w);
    for (Worker &w : consumers) rest.push_back(&w);
    FinishWorkers(rest);
    for (Worker &w : consumers) done.push_back({Numbers(w.text, "got"), WIFSIGNALED(w.status)});
    // What came back after the last consumers ended.
    Worker last = StartConsumer();
    FinishWorkers({&last});
    done.push_back({Numbers(last.text, "got"), false});

    std::map<int64_t, int> sent;
    for (Worker &p : producers)
        for (int64_t id : Numbers(p.text, "sent")) sent[id] = 0;
    ASSERT_EQ(sent.size(), size_t(kProducers * kPerProducer));
    int twice = 0;
    for (const Consumed &c : done) {
        for (size_t i = 0; i < c.got.size(); i++) {
            const int64_t id = c.got[i];
            ASSERT_TRUE(sent.count(id)) << id << " came from nowhere";
            ++sent[id];
        }
    }
    // Each receipt but the last of an entry must be a killed consumer's
    // last one: the receives in between confirm.
    std::map<int64_t, int> seen;
    for (const Consumed &c : done) {
        for (size_t i = 0; i < c.got.size(); i++) {
            const int64_t id = c.got[i];
            if (++seen[id] == sent[id]) continue;
            ++twice;
            EXPECT_TRUE(c.killed && i + 1 == c.got.size())
                << id << " received again after a consumer that went on to its next receive";
        }
    }
    for (const auto &s : sent) EXPECT_GE(s.second, 1) << s.first << " never received";
    DqQueueStats stats = {};
    ASSERT_EQ(DQ_OK, DqAdminStats(kQueue.data(), kSystem.data(), [](const DqQueueStats *s, void *o) {
        *static_cast<DqQueueStats *>(o) = *s;
        return 0;
    }, &stats));
    EXPECT_EQ(stats.entryCount, 0);
    EXPECT_EQ(stats.claimed, 0) << "every claim confirmed";
    EXPECT_EQ(stats.exceptionMoves, 0u);
    EXPECT_GE(stats.returns, uint64_t(twice));
    unsetenv("DQ_CONSUME_WORK_MICROS");
    RecordProperty("received_twice", twice);
    RecordProperty("returns", std::to_string(stats.returns));
}
