// Two processes and more: producer processes sending to consumer processes
// through the engine, N producers and N consumers for N = 1, 2, 4, 8 and 16,
// all on one queue (a pool of workers) and on a queue per pair, then a
// forced queue shared by a pool (throughput only).
// Throughput: producers send flat out, consumers receive with a wait.
// Wake-up latency: producers send one entry every few milliseconds, so each
// receive is already waiting; an entry carries the CLOCK_MONOTONIC time taken
// just before its send, and the consumer subtracts it from the time its
// receive returned (so a figure holds the send's own commit too).
//
// Every process of a round is started and has its store open (one receive
// that does not wait) before the clock starts: each waits at a start line
// that the driver lifts for all at once. The clock runs from there to the
// last receive of an entry, whichever consumer made it; a consumer that is
// still waiting when the last entry went to another does not count. The
// consumers stop on stop entries, sent by the driver only after every
// producer has ended, so that none leaves while entries remain.
//
// The driver never calls the engine itself: every call is made in a forked
// child, so no child inherits an open store.
//
// pairs [--count=N] [--paced=M] [--runs=R] [--only=PAIRS [--force=1] [--sender=1]]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dqapi.h"

namespace {

constexpr int kEntryBytes = 100;
constexpr int kWaitSeconds = 30;   // a consumer that hears nothing this long gives up
constexpr int kPaceMicros = 2000;
constexpr int kNoEntry = 7;        // what the receive that opens the store answers
constexpr int kPairCounts[] = {1, 2, 4, 8, 16};

std::string Field(const std::string &text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, text.size(), text);
    return field;
}

const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

std::string QueueName(int pair, bool separate) {
    return Field(separate ? "PAIR" + std::to_string(pair) : "PAIRS", DQ_QUEUE_NAME_SIZE);
}

void Fail(const char *what, int rc) {
    fprintf(stderr, "pairs: %s returned %d\n", what, rc);
    _exit(2);
}

// The start line of a round: each process writes a byte to ready once its
// store is open and then reads go, which the driver closes to start them all.
struct StartLine {
    int ready[2];
    int go[2];
};

StartLine OpenStartLine() {
    StartLine line;
    if (pipe(line.ready) != 0 || pipe(line.go) != 0) {
        perror("pairs: pipe");
        exit(2);
    }
    return line;
}

// In a child: open the store on queue, then wait for the start.
void OpenAndWait(const StartLine &line, const std::string &queue) {
    close(line.ready[0]);
    close(line.go[1]);
    char entry[kEntryBytes], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = kEntryBytes;
    int rc = QRCVDTAQ(queue.data(), kSystem.data(), 0, 0, entry, &length, info);
    if (rc != 0 && rc != kNoEntry) Fail("QRCVDTAQ", rc);
    char byte = 'r';
    if (write(line.ready[1], &byte, 1) != 1) Fail("the ready byte", -1);
    close(line.ready[1]);
    while (read(line.go[0], &byte, 1) < 0) {
    }
    close(line.go[0]);
}

// In the driver: wait until processes are ready, then start them; the start time.
int64_t StartAll(const StartLine &line, int processes) {
    close(line.ready[1]);
    close(line.go[0]);
    char byte;
    for (int ready = 0; ready < processes;) {
        ssize_t got = read(line.ready[0], &byte, 1);
        if (got == 0) Fail("a process before the start line", -1);
        if (got == 1) ++ready;
    }
    close(line.ready[0]);
    const int64_t start = bench::NowNanos();
    close(line.go[1]);
    return start;
}

void Producer(const std::string &queue, long count, bool paced) {
    char entry[kEntryBytes];
    memset(entry, 'x', sizeof entry);
    entry[8] = 'D';
    for (long i = 0; i < count; i++) {
        if (paced) usleep(kPaceMicros + rand() % 500);
        int64_t now = bench::NowNanos();
        memcpy(entry, &now, sizeof now);
        int rc = QSNDDTAQ(queue.data(), kSystem.data(), entry, kEntryBytes);
        if (rc != 0) Fail("QSNDDTAQ", rc);
    }
}

// One stop entry for each consumer: consumers[i] receives from queues[i].
void SendStops(const std::vector<std::string> &queues) {
    char entry[kEntryBytes] = {};
    entry[8] = 'S';
    for (const std::string &queue : queues) {
        int rc = QSNDDTAQ(queue.data(), kSystem.data(), entry, kEntryBytes);
        if (rc != 0) Fail("QSNDDTAQ", rc);
    }
}

// Receives until a stop entry; writes "first last count" (the times of its
// first and last entries) and then one latency in nanoseconds per line to
// report.
void Consumer(const std::string &queue, const std::string &report) {
    std::vector<int64_t> latencies;
    int64_t first = 0, last = 0;
    char entry[kEntryBytes], info[DQ_ENTRY_INFO_SIZE];
    for (;;) {
        int32_t length = kEntryBytes;
        int rc = QRCVDTAQ(queue.data(), kSystem.data(), kWaitSeconds, 0, entry, &length, info);
        int64_t now = bench::NowNanos();
        if (rc != 0) Fail("QRCVDTAQ", rc);
        if (entry[8] == 'S') break;
        int64_t sent;
        memcpy(&sent, entry, sizeof sent);
        if (latencies.empty()) first = now;
        last = now;
        latencies.push_back(now - sent);
    }
    std::ofstream out(report);
    out << first << ' ' << last << ' ' << latencies.size() << '\n';
    for (int64_t l : latencies) out << l << '\n';
}

struct Round {
    double entriesPerSecond = 0;
    std::vector<double> latenciesMicros;
};

// What --only's queues record: forced (synced at each commit), with the sender.
int16_t gForce = 0, gSender = 0;

void CreateQueues(int pairs, bool separate) {
    bench::WaitChildren({bench::SpawnChild([&] {
        for (int p = 0; p < (separate ? pairs : 1); p++) {
            int rc = QCRTDTAQ(QueueName(p, separate).data(), kSystem.data(), kEntryBytes, 0, gForce, gSender, 1,
                              Field("bench", 51).data());
            if (rc != 0) Fail("QCRTDTAQ", rc);
        }
    })});
}

// The consumers' reports in home: the latencies into *round, the time of
// the last entry received as the result, the entries received into *received.
int64_t ReadReports(const std::string &home, int pairs, Round *round, long *received) {
    int64_t last = 0;
    *received = 0;
    for (int p = 0; p < pairs; p++) {
        std::ifstream in(home + "/report" + std::to_string(p));
        int64_t first, end, n, l;
        in >> first >> end >> n;
        if (n > 0 && end > last) last = end;
        *received += long(n);
        while (in >> l) round->latenciesMicros.push_back(double(l) / 1000);
    }
    return last;
}

Round RunRound(int pairs, bool separate, long count, bool paced) {
    std::string home = bench::MakeTempDir("pairs");
    setenv("DQAPI_HOME", home.c_str(), 1);
    CreateQueues(pairs, separate);
    StartLine line = OpenStartLine();
    std::vector<pid_t> consumers, producers;
    std::vector<std::string> queues;
    for (int p = 0; p < pairs; p++) {
        std::string queue = QueueName(p, separate), report = home + "/report" + std::to_string(p);
        queues.push_back(queue);
        consumers.push_back(bench::SpawnChild([=] {
            OpenAndWait(line, queue);
            Consumer(queue, report);
        }));
        producers.push_back(bench::SpawnChild([=] {
            srand(unsigned(getpid()));
            OpenAndWait(line, queue);
            Producer(queue, count, paced);
        }));
    }
    const int64_t start = StartAll(line, 2 * pairs);
    bench::WaitChildren(producers);
    bench::WaitChildren({bench::SpawnChild([&] { SendStops(queues); })});
    bench::WaitChildren(consumers);

    Round round;
    long received = 0;
    const int64_t last = ReadReports(home, pairs, &round, &received);
    if (received != count * pairs) {
        fprintf(stderr, "pairs: %ld entries received of %ld sent\n", received, count * pairs);
        exit(2);
    }
    round.entriesPerSecond = double(received) * 1e9 / double(last - start);
    bench::RemoveTree(home);
    return round;
}

struct Row {
    int pairs;
    bool separate;
    double rate;            // entries a second, median of the runs
    double single;          // the same queues' 1-pair rate
    std::vector<double> latencies;
};

const Row &Find(const std::vector<Row> &rows, int pairs, bool separate) {
    for (const Row &r : rows)
        if (r.pairs == pairs && r.separate == separate) return r;
    return rows.front();
}

// Chart data: throughput by pairs, and each row's wake-ups as the share
// slower than a time (a complementary distribution, one block per row).
void WriteData(const std::vector<Row> &rows) {
    const std::string rates = bench::DataFile("pairs-throughput.dat"),
                      wakes = bench::DataFile("pairs-wakeup.dat");
    if (rates.empty()) return;
    std::ofstream r(rates), w(wakes);
    r << "# pairs one-queue separate-queues (entries/s)\n";
    for (int pairs : kPairCounts)
        r << pairs << ' ' << Find(rows, pairs, false).rate << ' ' << Find(rows, pairs, true).rate << '\n';
    for (const Row &row : rows) {
        std::vector<double> l = row.latencies;
        std::sort(l.begin(), l.end());
        w << '"' << row.pairs << (row.pairs == 1 ? " pair, " : " pairs, ")
          << (row.separate ? "a queue each" : "one queue") << "\" share\n";
        // At most kChartPoints points, spaced evenly on the chart's log scale
        // of shares from 1 down to one sample.
        constexpr int kChartPoints = 200;
        const double n = double(l.size());
        size_t last = l.size();
        for (int j = 0; j <= kChartPoints && !l.empty(); j++) {
            const double share = std::pow(n, -double(j) / kChartPoints);
            const size_t i = std::min(l.size() - 1, size_t(n - std::ceil(share * n)));
            if (i == last) continue;
            last = i;
            w << l[i] << ' ' << double(l.size() - i) / n << '\n';
        }
        w << "\n\n";
    }
}

void PrintGoal(const std::string &what, double value, const std::string &sign, double goal) {
    bool met = sign == ">=" ? value >= goal : value <= goal;
    printf("goal: %-52s %6s (goal %s %s): %s\n", what.c_str(), bench::GoalFigure(value, goal, met).c_str(),
           sign.c_str(), bench::Fixed(goal, 1).c_str(), met ? "met" : "NOT met");
}

// One row of the table: the median rate of runs rounds flat out, and the
// wake-ups of runs paced rounds, pooled.
Row MeasureRow(int pairs, bool separate, long count, long paced, long runs, double single) {
    std::vector<double> rates, latencies;
    for (long r = 0; r < runs; r++) {
        rates.push_back(RunRound(pairs, separate, count, false).entriesPerSecond);
        Round w = RunRound(pairs, separate, paced, true);
        latencies.insert(latencies.end(), w.latenciesMicros.begin(), w.latenciesMicros.end());
    }
    const double rate = bench::Median(rates);
    return {pairs, separate, rate, pairs == 1 ? rate : single, latencies};
}

void PrintRow(const Row &row) {
    const double median = bench::Median(row.latencies), p99 = bench::Percentile(row.latencies, 0.99);
    printf("%-6d %-9s %14s %12s %14s %14s %12s\n", row.pairs, row.separate ? "one each" : "one",
           bench::Fixed(row.rate, 0).c_str(), bench::Fixed(row.rate / row.single, 2).c_str(),
           bench::Fixed(median, 1).c_str(), bench::Fixed(p99, 1).c_str(), bench::Fixed(p99 / median, 2).c_str());
}

std::string PairsText(const Row &row) {
    return std::to_string(row.pairs) + (row.pairs == 1 ? " pair" : " pairs") +
           (row.pairs == 1 ? "" : row.separate ? ", a queue each" : ", one queue");
}

double TailRatio(const Row &row) {
    return bench::Percentile(row.latencies, 0.99) / bench::Median(row.latencies);
}

void PrintGoals(const std::vector<Row> &rows) {
    for (int pairs : kPairCounts) {
        if (pairs == 1) continue;
        const Row &row = Find(rows, pairs, false);
        PrintGoal(PairsText(row) + ", vs 1 pair (throughput)", row.rate / row.single, ">=", pairs == 8 ? 1.5 : 1);
    }
    const Row &eightApart = Find(rows, 8, true);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus >= 8)
        PrintGoal("8 pairs, a queue each, vs 1 pair (throughput)", eightApart.rate / eightApart.single, ">=", 4);
    else
        printf("goal: 8 pairs, a queue each, >= 4x 1 pair: cannot be measured on %ld CPUs (needs 8)\n", cpus);
    for (const Row *row : {&Find(rows, 1, false), &eightApart})
        PrintGoal(PairsText(*row) + ": wake-up p99 / median", TailRatio(*row), "<=", 5);
    PrintGoal("8 pairs, one queue: wake-up p99 / median", TailRatio(Find(rows, 8, false)), "<=", 3);
    PrintGoal("16 pairs, one queue: wake-up p99 / median", TailRatio(Find(rows, 16, false)), "<=", 5);
}

// A forced queue (every send synced) shared by a pool, flat out: one pair,
// then 2 to 16 on the one queue, a quarter of the entries (a sync costs
// about twenty commits that do not sync).
void PrintForced(long count, long runs) {
    printf("\nA forced queue shared by a pool (%ld entries a producer, median of %ld runs)\n", count, runs);
    printf("%-6s %14s %12s\n", "pairs", "entries/s", "vs 1 pair");
    gForce = 1;
    double single = 0, eight = 0;
    for (int pairs : kPairCounts) {
        std::vector<double> rates;
        for (long r = 0; r < runs; r++) rates.push_back(RunRound(pairs, false, count, false).entriesPerSecond);
        const double rate = bench::Median(rates);
        if (pairs == 1) single = rate;
        if (pairs == 8) eight = rate;
        printf("%-6d %14s %12s\n", pairs, bench::Fixed(rate, 0).c_str(), bench::Fixed(rate / single, 2).c_str());
    }
    gForce = 0;
    PrintGoal("8 pairs on one forced queue, vs 1 pair (throughput)", eight / single, ">=", 2);
}

}  // namespace

int main(int argc, char **argv) {
    long count = bench::Option(argc, argv, "count", 2000);
    long paced = bench::Option(argc, argv, "paced", 500);
    long runs = bench::Option(argc, argv, "runs", 3);
    const long only = bench::Option(argc, argv, "only", 0);    // one row of one queue, for a look
    if (only > 0) {
        gForce = int16_t(bench::Option(argc, argv, "force", 0));
        gSender = int16_t(bench::Option(argc, argv, "sender", 0));
        const Row row = MeasureRow(int(only), false, count, paced, runs, 0);
        const double median = bench::Median(row.latencies), p99 = bench::Percentile(row.latencies, 0.99);
        printf("%d pairs, one queue: %s entries/s, wake-up median %s p99 %s (%s)\n", row.pairs,
               bench::Fixed(row.rate, 0).c_str(), bench::Fixed(median, 1).c_str(), bench::Fixed(p99, 1).c_str(),
               bench::Fixed(p99 / median, 2).c_str());
        return 0;
    }

    printf("\n3. Producer and consumer processes (100-byte entries, receive waiting; throughput:"
           " %ld entries a producer, median of %ld runs,\n   from the common start to the last receive;"
           " wake-up: %ld entries a producer one every ~%d ms, all runs pooled;\n   latency = send start"
           " to receive return, microseconds)\n",
           count, runs, paced, kPaceMicros / 1000);
    printf("%-6s %-9s %14s %12s %14s %14s %12s\n", "pairs", "queues", "entries/s", "vs 1 pair",
           "wake median", "wake p99", "p99/median");
    std::vector<Row> rows;
    for (bool separate : {false, true}) {
        double single = 0;
        for (int pairs : kPairCounts) {
            rows.push_back(MeasureRow(pairs, separate, count, paced, runs, single));
            single = rows.back().single;
            PrintRow(rows.back());
        }
    }
    WriteData(rows);
    PrintGoals(rows);
    PrintForced(count / 4, runs);
    return 0;
}
