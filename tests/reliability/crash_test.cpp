// Processes killed with SIGKILL at random moments, while sending and while
// receiving. What must hold afterwards: the store opens and passes SQLite's
// integrity check; every entry whose send had returned 0 is received exactly
// once, whole; nothing is received that no producer sent. For a killed
// consumer: every entry is either still on the queue or was delivered, never
// both. The one entry a process may hold at the moment it dies is the only
// one whose fate the test cannot know from outside, and it is allowed
// exactly that freedom, at exactly that place in the order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"
#include "entries.h"

namespace {

constexpr size_t kMaxPayload = 200;
constexpr int kRounds = 8;
constexpr int kNoEntry = 7;
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);
const std::string kQueue = Field("CRASH", DQ_QUEUE_NAME_SIZE);

void CreateQueue(int16_t force = 0) {
    ASSERT_EQ(DQ_OK, QCRTDTAQ(kQueue.data(), kSystem.data(), int32_t(8 + kMaxPayload), 0, force, 0, 1,
                          Field("", DQ_QUERY_TEXT_SIZE).data()));
}

std::string IntegrityCheck(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            answer = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return answer;
}

// The number of an entry the REXX producer sent, or -1 when its bytes are
// not exactly those it sends for that number.
int64_t RexxEntryNumber(const char *data, size_t size, size_t) {
    const char *nul = static_cast<const char *>(memchr(data, '\0', size));
    if (!nul || nul == data) return -1;
    std::string digits(data, size_t(nul - data));
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 12) return -1;
    int64_t id = std::stoll(digits);
    std::string expected = digits + std::string(1, '\0') + std::string(size_t(id % 97), char(id % 251));
    return expected.size() == size && memcmp(expected.data(), data, size) == 0 ? id : -1;
}

using Decoder = int64_t (*)(const char *, size_t, size_t);

// Takes every entry left, in order; -1 stands for one that is not whole.
std::vector<int64_t> Drain(Decoder decode = EntryNumber) {
    int last = 0;
    std::vector<int64_t> ids = DrainNumbers(kQueue, kSystem, kMaxPayload, decode, &last);
    EXPECT_EQ(kNoEntry, last);
    return ids;
}

void ExpectStoreSound() {
    const std::string store = std::string(getenv("DQAPI_HOME")) + "/local.db";
    EXPECT_EQ("ok", IntegrityCheck(store));
    std::error_code absent;
    for (const auto &e : std::filesystem::directory_iterator(store + ".queues", absent))
        if (e.path().extension() == ".db") {
            EXPECT_EQ("ok", IntegrityCheck(e.path().string())) << e.path();
        }
    int32_t maxLength;
    int16_t seq, force, sender, keyLength;
    char text[DQ_QUERY_TEXT_SIZE];
    EXPECT_EQ(DQ_OK, QQRYDTAQ(kQueue.data(), kSystem.data(), &maxLength, &seq, &force, &sender, text,
                          &keyLength));
}

// Rounds of a producer started, killed at a random moment, and its
// acknowledgements read; then the checks of the head of this file.
void KillProducers(const std::function<Worker(int64_t first)> &start, Decoder decode) {
    std::random_device seeds;
    unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::set<int64_t> acknowledged, inDoubt;
    int killed = 0;
    for (int round = 0; round < kRounds; round++) {
        const int64_t first = int64_t(round) * 1000000;
        Worker producer = start(first);
        ReadWorkers({&producer}, std::uniform_int_distribution<int>(20, 250)(random));
        KillWorker(&producer);
        killed += WIFSIGNALED(producer.status) && WTERMSIG(producer.status) == SIGKILL;
        std::vector<int64_t> sent = Numbers(producer.text, "sent");
        acknowledged.insert(sent.begin(), sent.end());
        // The send in progress when it died may or may not have committed.
        inDoubt.insert(sent.empty() ? first : sent.back() + 1);
    }
    EXPECT_EQ(kRounds, killed);
    QSTPDTAQ(kSystem.data());   // what follows opens the store afresh
    ExpectStoreSound();

    std::vector<int64_t> received = Drain(decode);
    std::set<int64_t> unique(received.begin(), received.end());
    EXPECT_EQ(unique.size(), received.size()) << "an entry was received twice";
    EXPECT_EQ(0u, unique.count(-1)) << "an entry was torn";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << "out of first-in first-out order";
    for (int64_t id : acknowledged) EXPECT_EQ(1u, unique.count(id)) << "acknowledged entry " << id << " lost";
    for (int64_t id : unique)
        EXPECT_TRUE(acknowledged.count(id) || inDoubt.count(id)) << "entry " << id << " was never sent";
    EXPECT_GT(acknowledged.size(), 0u);
}

TEST(Crash, ProducerKilledWhileSending) {
    TempHome home;
    CreateQueue();
    KillProducers([](int64_t first) {
        return StartWorker({"produce", "CRASH", std::to_string(first), "1000000", std::to_string(kMaxPayload)});
    }, EntryNumber);
}

// The same through the interpreter: a REXX procedure under regina, the
// package and the engine, acknowledging each send whose result was "0".
TEST(Crash, RexxProducerKilledWhileSending) {
    TempHome home;
    CreateQueue();
    std::vector<std::string> env{"LD_LIBRARY_PATH=" RELIABILITY_LIBRARY_PATH};
    if (*RELIABILITY_REGINA_PRELOAD)
        env.insert(env.end(), {"LD_PRELOAD=" RELIABILITY_REGINA_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
    KillProducers([&](int64_t first) {
        return StartProcess({"/usr/bin/regina", RELIABILITY_REXX_DIR "/producer.rexx", std::to_string(first),
                             "1000000"}, env);
    }, RexxEntryNumber);
}

// A producer killed in the middle of writing one frame of the log, with
// some of the frame's header and page written (DQ_TEAR_WRITE, worker.cpp);
// each round at another frame and byte. Nobody else has the store open, so each next
// open recovers the log from the file. Every acknowledged entry must be
// there, and the one whose commit was torn must not: its commit frame was
// never whole.
TEST(Crash, ProducerKilledInTheMiddleOfALogFrame) {
    TempHome home;
    CreateQueue();
    QSTPDTAQ(kSystem.data());
    std::random_device seeds;
    unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<int64_t> acknowledged;
    for (int round = 0; round < kRounds; round++) {
        // Of a frame's 24 + 4096 bytes, none to all but one.
        const std::string tear = std::to_string(std::uniform_int_distribution<int>(1, 400)(random)) + "," +
                                 std::to_string(std::uniform_int_distribution<int>(0, 4119)(random));
        SCOPED_TRACE("round " + std::to_string(round) + ", torn write and bytes " + tear);
        // The worker's own bound: 2000 sends, which write far more frames.
        Worker producer = StartProcess({RELIABILITY_WORKER, "produce", "CRASH", std::to_string(round * 1000000),
                                        "2000", std::to_string(kMaxPayload)},
                                       {"DQ_TEAR_WRITE=" + tear});
        FinishWorkers({&producer});
        ASSERT_TRUE(WIFSIGNALED(producer.status) && WTERMSIG(producer.status) == SIGKILL)
            << "the producer was not killed at its frame write: " << producer.text.substr(0, 200);
        std::vector<int64_t> sent = Numbers(producer.text, "sent");
        acknowledged.insert(acknowledged.end(), sent.begin(), sent.end());
    }
    ExpectStoreSound();
    EXPECT_EQ(acknowledged, Drain());
}

// A combined write of a log frame that the kernel cuts short, inside the
// frame's header or inside its page, is finished by the engine: the
// producer goes on (DQ_SHORT_WRITE, worker.cpp). It is killed some frames
// later, before any checkpoint could copy the pages out of the log through
// the shared index, so the next open recovers the log from the file: every
// acknowledged entry is there, whole, in order.
TEST(Crash, ShortLogFrameWriteIsFinished) {
    struct Case {
        const char *name;
        const char *cut;   // which pwritev, and the bytes it writes
    } const cases[] = {
        {"inside the header", "3,10"},
        {"right after the header", "3,24"},
        {"inside the page", "3,1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        CreateQueue();
        QSTPDTAQ(kSystem.data());
        Worker producer = StartProcess({RELIABILITY_WORKER, "produce", "CRASH", "0", "2000",
                                        std::to_string(kMaxPayload)},
                                       {std::string("DQ_SHORT_WRITE=") + c.cut, "DQ_TEAR_WRITE=40,0"});
        FinishWorkers({&producer});
        ASSERT_TRUE(WIFSIGNALED(producer.status) && WTERMSIG(producer.status) == SIGKILL)
            << "the producer was not killed at its frame write: " << producer.text.substr(0, 200);
        std::vector<int64_t> sent = Numbers(producer.text, "sent");
        ASSERT_GE(sent.size(), 3u) << "too few sends after the short write to show its frame";
        ExpectStoreSound();
        EXPECT_EQ(sent, Drain());
    }
}

TEST(Crash, ConsumerKilledWhileReceiving) {
    TempHome home;
    CreateQueue();
    constexpr int64_t kEntries = 20000;
    for (int64_t id = 0; id < kEntries; id++) {
        std::string entry = EntryFor(id, kMaxPayload);
        ASSERT_EQ(DQ_OK, QPUTDTAQ(kQueue.data(), kSystem.data(), entry.data(), int32_t(entry.size())));
    }
    QSTPDTAQ(kSystem.data());
    std::random_device seeds;
    unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // Each round's deliveries, then what is left: runs of numbers.
    std::vector<std::vector<int64_t>> runs;
    std::vector<bool> killedAfter;
    for (int round = 0; round < kRounds; round++) {
        Worker consumer = StartWorker({"consume", "CRASH", "0", std::to_string(kMaxPayload)});
        ReadWorkers({&consumer}, std::uniform_int_distribution<int>(10, 60)(random));
        KillWorker(&consumer);
        EXPECT_EQ(0u, CountLines(consumer.text, "torn"));
        runs.push_back(Numbers(consumer.text, "got"));
        killedAfter.push_back(WIFSIGNALED(consumer.status));
    }
    ExpectStoreSound();
    runs.push_back(Drain());
    killedAfter.push_back(false);

    // The queue hands out 0, 1, 2, ... in order. Within a run the numbers
    // follow on one by one. Each killed consumer may have taken one entry
    // it never reported, so where a run starts, as many numbers may be
    // missing as consumers were killed since the last number seen (a
    // consumer killed before it reported anything still counts). Nothing
    // may appear twice, be torn, or come from nowhere.
    int64_t next = 0, missing = 0, unaccounted = 0;
    for (size_t r = 0; r < runs.size(); r++) {
        for (size_t i = 0; i < runs[r].size(); i++) {
            int64_t id = runs[r][i], gap = id - next;
            ASSERT_TRUE(gap >= 0 && gap <= (i == 0 ? unaccounted : 0))
                << "run " << r << " position " << i << ": " << id << " where " << next << " was next";
            missing += gap;
            if (i == 0) unaccounted = 0;
            next = id + 1;
        }
        unaccounted += killedAfter[r];
    }
    EXPECT_EQ(kEntries, next) << "entries at the end lost or invented";
    EXPECT_LE(missing, kRounds);
}

// Producers and consumers on one queue, one of them killed at a random
// moment again and again and started anew, while the log's checkpoint
// thresholds are divided (as in pool_test.cpp), so that kills land in
// checkpoints and in commits that start the log over. Afterwards the
// store is sound; nothing was received twice or came from nowhere; and of
// the acknowledged entries none is missing but, at most, one for each
// consumer killed (the entry it had taken but not reported). On a forced
// queue the kills land in staged sends and takes and in holders committing
// others' changes too, and so they do in a pool crowded enough that its
// changes that do not sync are staged as well (more than 24 writers).
void KillPoolAtRandom(int16_t force, int each = 3) {
    TempHome home;
    CreateQueue(force);
    setenv("DQAPI_TEST_CHECKPOINT_DIVISOR", "64", 1);
    std::random_device seeds;
    unsigned seed = seeds();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int kEach = each;
    constexpr int kKills = 40;

    int64_t nextFirst = 0;
    std::map<pid_t, int64_t> firstOf;
    const auto producer = [&] {
        nextFirst += 1000000;
        Worker w = StartWorker({"produce", "CRASH", std::to_string(nextFirst), "1000000", std::to_string(kMaxPayload)});
        firstOf[w.pid] = nextFirst;
        return w;
    };
    const auto consumer = [] { return StartWorker({"consume", "CRASH", "5", std::to_string(kMaxPayload)}); };
    std::vector<Worker> running, ended;
    for (int i = 0; i < kEach; i++) running.push_back(producer());
    for (int i = 0; i < kEach; i++) running.push_back(consumer());
    int consumersKilled = 0;
    std::set<int64_t> inDoubt;
    // Producers come first in running. A killed producer's send in progress
    // may or may not have committed.
    const auto killAt = [&](size_t index) {
        const pid_t pid = running[index].pid;
        KillWorker(&running[index]);
        if (index < size_t(kEach)) {
            std::vector<int64_t> sent = Numbers(running[index].text, "sent");
            inDoubt.insert(sent.empty() ? firstOf[pid] : sent.back() + 1);
        } else {
            consumersKilled++;
        }
        ended.push_back(std::move(running[index]));
    };
    for (int kill = 0; kill < kKills; kill++) {
        std::vector<Worker *> all;
        for (Worker &w : running) all.push_back(&w);
        ReadWorkers(all, std::uniform_int_distribution<int>(20, 250)(random));
        const size_t victim = std::uniform_int_distribution<size_t>(0, running.size() - 1)(random);
        killAt(victim);
        running[victim] = victim < size_t(kEach) ? producer() : consumer();
    }
    for (size_t i = 0; i < running.size(); i++) killAt(i);
    unsetenv("DQAPI_TEST_CHECKPOINT_DIVISOR");
    QSTPDTAQ(kSystem.data());
    ExpectStoreSound();

    std::set<int64_t> acknowledged;
    std::vector<int64_t> received = Drain();
    for (Worker &w : ended) {
        for (int64_t id : Numbers(w.text, "sent")) acknowledged.insert(id);
        std::vector<int64_t> got = Numbers(w.text, "got");
        received.insert(received.end(), got.begin(), got.end());
        EXPECT_EQ(0u, CountLines(w.text, "torn"));
    }
    std::set<int64_t> unique(received.begin(), received.end());
    EXPECT_EQ(unique.size(), received.size()) << "an entry was received twice";
    EXPECT_EQ(0u, unique.count(-1)) << "an entry was torn";
    size_t lost = 0;
    for (int64_t id : acknowledged) lost += unique.count(id) == 0;
    EXPECT_LE(lost, size_t(consumersKilled)) << "acknowledged entries lost";
    for (int64_t id : unique)
        EXPECT_TRUE(acknowledged.count(id) || inDoubt.count(id)) << "entry " << id << " was never sent";
    EXPECT_GT(acknowledged.size(), 0u);
}

TEST(Crash, PoolKilledAtRandomWhileTheLogStartsOver) { KillPoolAtRandom(0); }
TEST(Crash, ForcedPoolKilledAtRandomWhileTheLogStartsOver) { KillPoolAtRandom(1); }
TEST(Crash, CrowdedPoolKilledAtRandomWhileTheLogStartsOver) { KillPoolAtRandom(0, 14); }

}  // namespace
