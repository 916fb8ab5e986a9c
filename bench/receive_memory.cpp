// Peak memory of a process that receives many entries: fresh processes
// receive 10^3, 10^4 and 10^5 entries from a queue that holds 10^5, and
// report their peak resident size (getrusage ru_maxrss). Flat means nothing
// grows per entry received.
//
// receive_memory [--entries=N] [--runs=R]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dqapi.h"
#include "fill.h"

namespace {

constexpr int kEntryBytes = 100;
const std::string kQueue = bench::Field("MEMORY", DQ_QUEUE_NAME_SIZE);

// Meant for a process of its own: ru_maxrss is a high-water mark over the life of the process, so
// a second measurement in the same process could never read lower than the first.
void ReceiveAndReport(long entries, const std::string &report) {
    char out[kEntryBytes], info[DQ_ENTRY_INFO_SIZE];
    for (long i = 0; i < entries; i++) {
        int32_t length = kEntryBytes;
        int rc = QRCVDTAQ(kQueue.data(), bench::kSystem.data(), 0, 1, out, &length, info);
        if (rc != 0) {
            // _exit leaves at once, without the exit handlers and buffered output a child process
            // may have inherited from its parent.
            fprintf(stderr, "receive_memory: QRCVDTAQ returned %d\n", rc);
            _exit(2);
        }
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Written only after the last receive, so the figure covers the whole loop.
    std::ofstream(report) << usage.ru_maxrss << '\n';
}

// DQAPI_HOME is set before the fill and the spawn, so the queue is filled and received from in the
// same fresh home. The child hands its figure back through a file in that home, which must
// therefore be read before RemoveTree; kib stays 0 if there is nothing to read.
double PeakKiB(long received, long onQueue) {
    std::string home = bench::MakeTempDir("memory");
    setenv("DQAPI_HOME", home.c_str(), 1);
    bench::FillQueue(kQueue, 0, kEntryBytes, onQueue);
    std::string report = home + "/report";
    bench::WaitChildren({bench::SpawnChild([&] { ReceiveAndReport(received, report); })});
    double kib = 0;
    std::ifstream(report) >> kib;
    bench::RemoveTree(home);
    return kib;
}

}  // namespace

int main(int argc, char **argv) {
    long entries = bench::Option(argc, argv, "entries", 100000);
    long runs = bench::Option(argc, argv, "runs", 3);
    printf("\n4b. Peak memory of a receiving process (100-byte entries, entry information on, %ld"
           " on the queue; median of %ld runs; KiB, ru_maxrss)\n", entries, runs);
    printf("%-20s %12s %14s\n", "entries received", "peak KiB", "vs 1000");
    double first = 0;
    // The default of 100000 gives rows for 1000, 10000 and 100000; 50000 would stop after 10000,
    // and anything below 1000 prints no row. The queue starts with the full number of entries in
    // each row, so only the number received differs.
    for (long received = 1000; received <= entries; received *= 10) {
        std::vector<double> peaks;
        for (long r = 0; r < runs; r++) peaks.push_back(PeakKiB(received, entries));
        double peak = bench::Median(peaks);
        // The 1000 row comes first and becomes the divisor: peaks of 4000 and then 5000 KiB would
        // print 1.00 and 1.25.
        if (received == 1000) first = peak;
        printf("%-20ld %12s %14s\n", received, bench::Fixed(peak, 0).c_str(),
               bench::Fixed(peak / first, 2).c_str());
    }
    printf("goal: flat (ratios near 1.0)\n");
    return 0;
}
