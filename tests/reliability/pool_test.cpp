// Pools of producers and consumers on one queue each, several pools at once
// on separate queues of one store, round after round, with the log's
// checkpoint thresholds divided (DQAPI_TEST_CHECKPOINT_DIVISOR) so that
// every round checkpoints and starts each queue file's log over hundreds of
// times while other processes write and read it. Every entry whose send
// returned 0 is received exactly once, nothing else is received, every
// process ends by itself with nothing but 0 codes, and every queue is empty
// at the end.
//
// VUMO_STRESS_SECONDS sets how long the rounds go on (default 60); each
// round is checked whole before the next begins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"
#include "entries.h"

namespace {

constexpr size_t kMaxPayload = 100;
constexpr int kKeyLength = 8;
constexpr int kWaitSeconds = 20;   // a consumer that hears nothing this long stops
constexpr int kNoEntry = 7;
// A round moves about 30,000 entries, in about 2 s here and 10 s under the
// sanitizers.
constexpr int kRoundSeconds = 120;
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

struct Pool {
    const char *queue;
    int producers;             // and as many consumers
    bool keyed;
    int64_t entriesEach;       // per producer
    int16_t force = 0;         // every send synced, and staged for the lock holder's commit
};

// Run at once in every round: one pair, a pool of two and a pool of eight
// first-in first-out, keyed pools of two and four, and forced pools of
// four, one of them keyed.
const Pool kPools[] = {
    {"PAIR", 1, false, 3000},
    {"POOL2", 2, false, 3000},
    {"POOL8", 8, false, 1000},
    {"KEYED2", 2, true, 3000},
    {"KEYED4", 4, true, 1500},
    {"FORCED4", 4, false, 300, 1},
    {"FKEYED4", 4, true, 300, 1},
};

int StressSeconds() {
    const char *text = getenv("VUMO_STRESS_SECONDS");
    return text && atoi(text) > 0 ? atoi(text) : 60;
}

struct RunningPool {
    const Pool *pool;
    int64_t firstId;
    std::vector<Worker> producers, consumers;
    bool stopped = false;
};

void CreatePoolQueue(const Pool &p) {
    const std::string queue = Field(p.queue, DQ_QUEUE_NAME_SIZE), text = Field("", DQ_QUERY_TEXT_SIZE);
    const int32_t maxLength = int32_t(8 + kMaxPayload);
    ASSERT_EQ(DQ_OK, p.keyed ? QCRTDQKY(queue.data(), kSystem.data(), maxLength, p.force, 0, 1, text.data(), kKeyLength)
                             : QCRTDTAQ(queue.data(), kSystem.data(), maxLength, 0, p.force, 0, 1, text.data()));
}

// One stop entry per consumer, sent once every producer is done: a stop of
// a first-in first-out queue comes after every entry, and a keyed one has
// the highest key, so each consumer stops only once the queue is empty.
void SendStops(const RunningPool &r) {
    const std::string queue = Field(r.pool->queue, DQ_QUEUE_NAME_SIZE), key = StopKey(kKeyLength);
    for (size_t i = 0; i < r.consumers.size(); i++)
        ASSERT_EQ(DQ_OK, r.pool->keyed ? QSNDDQKY(queue.data(), kSystem.data(), "", 0, key.data())
                                       : QSNDDTAQ(queue.data(), kSystem.data(), "", 0));
}

// The last lines a worker wrote, where a failing one says its code.
std::string Tail(const std::string &text) { return text.substr(text.size() > 300 ? text.size() - 300 : 0); }

bool AllDone(const std::vector<Worker> &workers) {
    for (const Worker &w : workers)
        if (w.out >= 0) return false;
    return true;
}

// Everything a round's pool shows, checked against what its producers were
// told; one failure line per kind of fault, with the first few ids.
void CheckPool(RunningPool &r, int round) {
    const Pool &p = *r.pool;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", queue " + p.queue);
    const int64_t total = p.entriesEach * p.producers;
    std::vector<int> sent(size_t(total), 0), received(size_t(total), 0);
    for (Worker &w : r.producers) {
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << "producer: " << Tail(w.text);
        for (int64_t id : Numbers(w.text, "sent")) sent[size_t(id - r.firstId)]++;
    }
    size_t torn = 0, invented = 0;
    for (Worker &w : r.consumers) {
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << "consumer: " << Tail(w.text);
        torn += CountLines(w.text, "torn");
        for (int64_t id : Numbers(w.text, "got")) {
            if (id < r.firstId || id >= r.firstId + total) invented++;
            else received[size_t(id - r.firstId)]++;
        }
    }
    std::map<std::string, std::vector<int64_t>> faults;
    for (int64_t i = 0; i < total; i++) {
        const int64_t id = r.firstId + i;
        if (sent[size_t(i)] == 1 && received[size_t(i)] == 0) faults["acknowledged but never received"].push_back(id);
        if (received[size_t(i)] > 1) faults["received more than once"].push_back(id);
        if (sent[size_t(i)] == 0 && received[size_t(i)] > 0) faults["received but never acknowledged"].push_back(id);
        if (sent[size_t(i)] == 0 && received[size_t(i)] == 0) faults["never acknowledged"].push_back(id);
    }
    EXPECT_EQ(0u, torn) << "entries received torn";
    EXPECT_EQ(0u, invented) << "entries received that no producer of this queue sent";
    for (const auto &[fault, ids] : faults) {
        std::string first;
        for (size_t i = 0; i < ids.size() && i < 8; i++) first += " " + std::to_string(ids[i]);
        ADD_FAILURE() << ids.size() << " entries " << fault << ":" << first;
    }
    const std::string queue = Field(p.queue, DQ_QUEUE_NAME_SIZE), lowest(kKeyLength, '\0');
    std::vector<char> buffer(8 + kMaxPayload);
    std::string key(kKeyLength, '\0');
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = int32_t(buffer.size());
    EXPECT_EQ(kNoEntry, p.keyed ? QRCVDQKY(queue.data(), kSystem.data(), 0, lowest.data(), "GE", 0, buffer.data(),
                                           &length, key.data(), info)
                                : QRCVDTAQ(queue.data(), kSystem.data(), 0, 0, buffer.data(), &length, info))
        << "entries left on the queue";
}

void RunRound(int round, int64_t *nextId) {
    std::vector<RunningPool> pools;
    for (const Pool &p : kPools) {
        pools.push_back({&p, *nextId, {}, {}});
        *nextId += p.entriesEach * p.producers;
    }
    const std::string keyLength = std::to_string(kKeyLength);
    for (RunningPool &r : pools) {
        const Pool &p = *r.pool;
        for (int i = 0; i < p.producers; i++) {
            std::vector<std::string> consume = {"consume", p.queue, std::to_string(kWaitSeconds),
                                                std::to_string(kMaxPayload)};
            if (p.keyed) consume.push_back(keyLength);
            r.consumers.push_back(StartWorker(consume));
        }
        for (int i = 0; i < p.producers; i++) {
            std::vector<std::string> produce = {"produce", p.queue, std::to_string(r.firstId + i * p.entriesEach),
                                                std::to_string(p.entriesEach), std::to_string(kMaxPayload), "0"};
            if (p.keyed) produce.push_back(keyLength);
            r.producers.push_back(StartWorker(produce));
        }
    }
    std::vector<Worker *> all;
    for (RunningPool &r : pools) {
        for (Worker &w : r.producers) all.push_back(&w);
        for (Worker &w : r.consumers) all.push_back(&w);
    }
    // A consumer that hears nothing for kWaitSeconds ends, but one that is
    // handed the same entries again and again never would: a round that has
    // not ended by kRoundSeconds is a failure, and its workers are killed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kRoundSeconds);
    for (bool open = true; open;) {
        ReadWorkers(all, 50);
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "round " << round << " did not end within " << kRoundSeconds << " s";
            for (Worker *w : all)
                if (w->out >= 0) kill(w->pid, SIGKILL);
            break;
        }
        open = false;
        for (RunningPool &r : pools) {
            if (!r.stopped && AllDone(r.producers)) {
                SendStops(r);
                r.stopped = true;
            }
            open = open || !AllDone(r.consumers) || !r.stopped;
        }
    }
    FinishWorkers(all);
    for (RunningPool &r : pools) CheckPool(r, round);
}

TEST(Stress, PoolsOnOneQueueEachWhileTheLogsStartOverAgainAndAgain) {
    TempHome home;
    setenv("DQAPI_TEST_CHECKPOINT_DIVISOR", "64", 1);
    for (const Pool &p : kPools) CreatePoolQueue(p);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
    int64_t nextId = 0;
    int round = 0;
    do RunRound(++round, &nextId);
    while (!HasFailure() && std::chrono::steady_clock::now() < until);
    unsetenv("DQAPI_TEST_CHECKPOINT_DIVISOR");
    RecordProperty("rounds", round);
    std::printf("%d rounds, %lld entries\n", round, static_cast<long long>(nextId));
}

}  // namespace
