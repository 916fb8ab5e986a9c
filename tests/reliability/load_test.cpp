// Load: 8 producer and 8 consumer processes on one queue, entries of random
// lengths with NUL bytes among them. Every entry is received exactly once
// with its bytes intact, and the counts add up.
//
// VUMO_LOAD_ENTRIES sets the total number of entries (default 100000).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"

namespace {

constexpr int kPairs = 8;
constexpr size_t kMaxPayload = 1000;
// A consumer waits without end and stops only on a stop entry: one that
// gave up after a quiet spell, which a loaded machine can make as long as
// any bound, would leave a stop behind.
constexpr int kWaitForever = -1;
// Only a lost entry keeps a consumer waiting; this bound, far past the
// 10 to 25 s a run takes, turns that into a failure that names the workers
// before the test's own time limit (300 s) ends it with nothing said.
constexpr int64_t kHangMillis = 240000;
constexpr int kNoEntry = 7;

int64_t TotalEntries() {
    const char *text = getenv("VUMO_LOAD_ENTRIES");
    return text && atoll(text) > 0 ? atoll(text) : 100000;
}

TEST(Load, EightProducersEightConsumersOneQueue) {
    TempHome home;
    const std::string system = Field("", DQ_SYSTEM_NAME_SIZE), queue = Field("LOAD", DQ_QUEUE_NAME_SIZE);
    ASSERT_EQ(DQ_OK, QCRTDTAQ(queue.data(), system.data(), int32_t(8 + kMaxPayload), 0, 0, 0, 1,
                          Field("", DQ_QUERY_TEXT_SIZE).data()));
    const int64_t total = TotalEntries(), share = total / kPairs;

    // Each producer ends with one stop entry. The queue is first-in
    // first-out, so when the last stop has been taken every entry sent
    // before it has been taken too, and each consumer stops on one stop.
    std::vector<Worker> workers;
    for (int c = 0; c < kPairs; c++)
        workers.push_back(StartWorker({"consume", "LOAD", std::to_string(kWaitForever),
                                       std::to_string(kMaxPayload)}));
    for (int p = 0; p < kPairs; p++) {
        int64_t first = p * share, count = p == kPairs - 1 ? total - first : share;
        workers.push_back(StartWorker({"produce", "LOAD", std::to_string(first), std::to_string(count),
                                       std::to_string(kMaxPayload), "1"}));
    }
    std::vector<Worker *> all;
    for (Worker &w : workers) all.push_back(&w);
    ReadWorkers(all, kHangMillis);
    for (size_t i = 0; i < workers.size(); i++)
        if (workers[i].out >= 0) {
            ADD_FAILURE() << (i < kPairs ? "consumer " : "producer ") << i % kPairs << " still runs after "
                          << kHangMillis / 1000 << " s; its last lines:\n"
                          << workers[i].text.substr(workers[i].text.size() - std::min<size_t>(workers[i].text.size(), 200));
            kill(workers[i].pid, SIGKILL);
        }
    FinishWorkers(all);

    std::vector<int> timesSent(size_t(total), 0), timesReceived(size_t(total), 0);
    size_t torn = 0;
    for (Worker &w : workers) {
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.text.substr(0, 2000);
        torn += CountLines(w.text, "torn");
        for (int64_t id : Numbers(w.text, "sent")) timesSent[size_t(id)]++;
        for (int64_t id : Numbers(w.text, "got")) {
            ASSERT_TRUE(id >= 0 && id < total) << "invented entry " << id;
            timesReceived[size_t(id)]++;
        }
    }
    EXPECT_EQ(0u, torn);
    int64_t sentOnce = 0, receivedOnce = 0;
    for (int64_t id = 0; id < total; id++) {
        sentOnce += timesSent[size_t(id)] == 1;
        receivedOnce += timesReceived[size_t(id)] == 1;
        if (timesReceived[size_t(id)] != 1)
            ADD_FAILURE() << "entry " << id << " received " << timesReceived[size_t(id)] << " times";
        if (HasFailure()) break;
    }
    EXPECT_EQ(total, sentOnce);
    EXPECT_EQ(total, receivedOnce);

    std::vector<char> buffer(8 + kMaxPayload);
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = int32_t(buffer.size());
    EXPECT_EQ(kNoEntry, QRCVDTAQ(queue.data(), system.data(), 0, 0, buffer.data(), &length, info))
        << "entries left on the queue";
}

}  // namespace
