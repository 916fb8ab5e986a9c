// Scale: the cost of a send and of a receive with 10^3, 10^5 and 10^6 entries
// already on the queue, for first-in first-out, last-in first-out and keyed
// (GE on a random key) queues. The timed calls alternate a send and a
// receive, so the depth stays where it was filled.
// Only the timed calls go through the API; see fill.h for the fill.
//
// depth [--calls=N] [--runs=R] [--max-depth=D] [--keyed-only=1]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dqapi.h"
#include "fill.h"

namespace {

constexpr int kEntryBytes = 100;

using bench::kKeyBytes;
using bench::kSystem;
const std::string kQueue = bench::Field("DEPTH", DQ_QUEUE_NAME_SIZE);

struct Kind {
    const char *title;
    int order;    // 0 fifo, 1 lifo, -1 keyed
};
const Kind kKinds[] = {{"first-in first-out", 0}, {"last-in first-out", 1}, {"keyed, GE", -1}};

void Fail(const char *what, int rc) {
    fprintf(stderr, "depth: %s returned %d\n", what, rc);
    _exit(2);
}

// Alternates calls sends and receives, after as many untimed ones to warm
// the caches; writes the mean ns of each to report.
void TimeCalls(const Kind &k, long calls, const std::string &report) {
    char entry[kEntryBytes] = {}, out[kEntryBytes], info[DQ_ENTRY_INFO_SIZE];
    const std::string lowest(kKeyBytes, '\0');
    int64_t sending = 0, receiving = 0;
    for (long i = -calls; i < calls; i++) {
        std::string key = bench::RandomKey(), operand = bench::RandomKey();
        int64_t t0 = bench::NowNanos();
        int rc = k.order < 0 ? QSNDDQKY(kQueue.data(), kSystem.data(), entry, kEntryBytes, key.data())
                             : QSNDDTAQ(kQueue.data(), kSystem.data(), entry, kEntryBytes);
        int64_t t1 = bench::NowNanos();
        if (rc != 0) Fail("send", rc);
        int32_t length = kEntryBytes;
        if (k.order < 0) {
            rc = QRCVDQKY(kQueue.data(), kSystem.data(), 0, operand.data(), "GE", 0, out, &length,
                          nullptr, info);
            if (rc == 7)   // no key at or above the operand: the lowest key then
                rc = QRCVDQKY(kQueue.data(), kSystem.data(), 0, lowest.data(), "GE", 0, out, &length,
                              nullptr, info);
        } else {
            rc = QRCVDTAQ(kQueue.data(), kSystem.data(), 0, 0, out, &length, info);
        }
        int64_t t2 = bench::NowNanos();
        if (rc != 0) Fail("receive", rc);
        if (i < 0) continue;
        sending += t1 - t0;
        receiving += t2 - t1;
    }
    std::ofstream(report) << sending / calls << ' ' << receiving / calls << '\n';
}

constexpr double kGoalRatio = 1.5;

// "met" or "NOT MET" for a cost at depth against its cost at 10^3.
const char *Verdict(double ratio) { return ratio <= kGoalRatio ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char **argv) {
    long calls = bench::Option(argc, argv, "calls", 2000);
    long runs = bench::Option(argc, argv, "runs", 5);
    long maxDepth = bench::Option(argc, argv, "max-depth", 1000000);
    bool keyedOnly = bench::Option(argc, argv, "keyed-only", 0) != 0;

    printf("\n4. Cost by depth (100-byte entries; %ld sends and %ld receives alternating,"
           " median of %ld runs, the depths of a kind in turn; microseconds a call)\n",
           calls, calls, runs);
    printf("%-20s %10s %10s %12s %10s %12s %10s\n", "queue", "depth", "send", "vs 10^3", "receive",
           "vs 10^3", "goal");
    int missed = 0, judged = 0;
    std::map<long, std::string> chart;   // depth -> send and receive of each kind
    for (const Kind &k : kKinds) {
        if (keyedOnly && k.order >= 0) continue;
        std::vector<long> depths;
        std::vector<std::string> homes;
        for (long depth : {1000L, 100000L, 1000000L}) {
            if (depth > maxDepth) break;
            depths.push_back(depth);
            homes.push_back(bench::MakeTempDir("depth"));
            setenv("DQAPI_HOME", homes.back().c_str(), 1);
            bench::FillQueue(kQueue, k.order, kEntryBytes, depth);
        }
        std::vector<std::vector<double>> sends(depths.size()), receives(depths.size());
        for (long r = 0; r < runs; r++) {
            for (size_t d = 0; d < depths.size(); d++) {
                setenv("DQAPI_HOME", homes[d].c_str(), 1);
                std::string report = homes[d] + "/report";
                bench::WaitChildren({bench::SpawnChild([&] { TimeCalls(k, calls, report); })});
                double sent, received;
                std::ifstream(report) >> sent >> received;
                sends[d].push_back(sent / 1000);
                receives[d].push_back(received / 1000);
            }
        }
        double send1 = 0, receive1 = 0;
        for (size_t d = 0; d < depths.size(); d++) {
            bench::RemoveTree(homes[d]);
            double send = bench::Median(sends[d]), receive = bench::Median(receives[d]);
            if (d == 0) send1 = send, receive1 = receive;
            chart[depths[d]] += ' ' + std::to_string(send) + ' ' + std::to_string(receive);
            // Keyed: the goal is the GE receive's; the others: both calls flat.
            double judgedRatio = k.order < 0 ? receive / receive1
                                             : std::max(send / send1, receive / receive1);
            const char *verdict = d == 0 ? "" : Verdict(judgedRatio);
            if (d > 0) judged++, missed += judgedRatio > kGoalRatio;
            printf("%-20s %10ld %10s %12s %10s %12s %10s\n", k.title, depths[d],
                   bench::Fixed(send, 1).c_str(), bench::Fixed(send / send1, 2).c_str(),
                   bench::Fixed(receive, 1).c_str(), bench::Fixed(receive / receive1, 2).c_str(),
                   verdict);
        }
    }
    if (!bench::DataFile("depth.dat").empty()) {
        std::ofstream data(bench::DataFile("depth.dat"));
        data << "# depth, then send and receive in microseconds: fifo, lifo, keyed GE\n";
        for (const auto &row : chart) data << row.first << row.second << '\n';
    }
    printf("goal: a keyed GE receive (random keys) at most %.1fx its cost at 10^3, and first-in"
           " first-out and last-in first-out flat (both calls at most %.1fx): %s\n",
           kGoalRatio, kGoalRatio,
           missed ? ("NOT MET in " + std::to_string(missed) + " of " + std::to_string(judged) + " rows").c_str()
                  : "met in every row");
    return 0;
}
