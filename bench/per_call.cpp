// Per call through the interpreter: the REXX loops of VUMOSend and VUMOReceive
// under regina with the package, the same loops with the do-nothing floor
// library (what the interpreter costs), and raw SQLite doing the same
// transactions three times: as a naive queue would (sqlite_floor.c: a rowid
// table with the two indexes the store had, SQLite's own checkpoints; and
// the plainest queue, one index on queue, key and position), which the
// package is held against, and with the engine's layout and checkpoints
// (sqlite_floor_clustered.c: what the engine's store costs at least). Rounds
// interleave the five so that a drift of the machine touches all alike.
//
// per_call [--count=N] [--runs=R]
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct Path {
    const char *title;
    const char *loop;   // bench/rexx/<loop>.rexx
    const char *form;   // fifo | keyed
    const char *floor;  // sqlite_floor insert | delete
};

const Path kPaths[] = {
    {"VUMOSend, non-keyed", "send_loop", "fifo", "insert"},
    {"VUMOSend, keyed", "send_loop", "keyed", "insert"},
    {"VUMOReceive, non-keyed", "receive_loop", "fifo", "delete"},
    {"VUMOReceive, keyed GE", "receive_loop", "keyed", "delete"},
};

struct Samples {
    std::vector<double> package, interpreter, naive, plain, clustered;
};

constexpr double kGoalOfNaive = 0.6;

double RexxLoop(const Path &p, const char *library, long count) {
    std::string home = bench::MakeTempDir("percall");
    auto figures = bench::RunFigures(
        {BENCH_REGINA, std::string(BENCH_REXX_DIR) + "/" + p.loop + ".rexx", library,
         std::to_string(count), p.form, "BENCHQ"},
        {"LD_LIBRARY_PATH=" BENCH_LIBRARY_PATH, "DQAPI_HOME=" + home});
    bench::RemoveTree(home);
    return figures["ns_per_call"] / 1000;
}

double StoreFloor(const char *program, const Path &p, long count, const char *layout = nullptr) {
    std::string dir = bench::MakeTempDir("floor");
    std::vector<std::string> args = {program, p.floor, p.form, std::to_string(count), dir + "/floor.db"};
    if (layout) args.push_back(layout);
    auto figures = bench::RunFigures(args, {});
    bench::RemoveTree(dir);
    return figures["ns_per_call"] / 1000;
}

}  // namespace

int main(int argc, char **argv) {
    long count = bench::Option(argc, argv, "count", 20000);
    long runs = bench::Option(argc, argv, "runs", 5);
    const size_t n = sizeof kPaths / sizeof kPaths[0];
    std::vector<Samples> samples(n);
    for (long r = 0; r < runs; r++) {
        for (size_t i = 0; i < n; i++) {
            samples[i].package.push_back(RexxLoop(kPaths[i], "VOVUZAZU", count));
            samples[i].interpreter.push_back(RexxLoop(kPaths[i], "VUMOFLOOR", count));
            samples[i].naive.push_back(StoreFloor(BENCH_SQLITE_FLOOR, kPaths[i], count));
            samples[i].plain.push_back(StoreFloor(BENCH_SQLITE_FLOOR, kPaths[i], count, "plain"));
            samples[i].clustered.push_back(StoreFloor(BENCH_SQLITE_FLOOR_CLUSTERED, kPaths[i], count));
        }
    }

    printf("\n1. Per call through the interpreter (100-byte entries, no wait; %ld calls a run,"
           " median of %ld runs; microseconds)\n", count, runs);
    printf("%-24s %8s %12s %12s %14s %10s %12s %14s %10s %12s %12s\n", "path", "package", "interpreter",
           "naive floor", "package/naive", "goal", "plain floor", "package/plain", "goal", "new floor",
           "package/new");
    int missed = 0, missedPlain = 0;
    for (size_t i = 0; i < n; i++) {
        double pkg = bench::Median(samples[i].package);
        double interp = bench::Median(samples[i].interpreter);
        double naive = bench::Median(samples[i].naive);
        double plain = bench::Median(samples[i].plain);
        double clustered = bench::Median(samples[i].clustered);
        bool met = pkg / naive <= kGoalOfNaive, metPlain = pkg / plain <= kGoalOfNaive;
        missed += !met;
        missedPlain += !metPlain;
        printf("%-24s %8s %12s %12s %14s %10s %12s %14s %10s %12s %12s\n", kPaths[i].title,
               bench::Fixed(pkg, 1).c_str(), bench::Fixed(interp, 2).c_str(),
               bench::Fixed(naive, 1).c_str(), bench::Fixed(pkg / naive, 2).c_str(),
               met ? "met" : "NOT MET", bench::Fixed(plain, 1).c_str(),
               bench::Fixed(pkg / plain, 2).c_str(), metPlain ? "met" : "NOT MET",
               bench::Fixed(clustered, 1).c_str(), bench::Fixed(pkg / clustered, 2).c_str());
    }
    printf("goal: each call at most %.1fx the naive floor (raw SQLite, a rowid table with its indexes,"
           " one transaction a call): %s\n", kGoalOfNaive,
           missed ? ("NOT MET on " + std::to_string(missed) + " of " + std::to_string(n) + " paths").c_str()
                  : "met on every path");
    printf("goal: each call at most %.1fx the plain floor (raw SQLite, a rowid table with one index on"
           " queue, key and position, one transaction a call): %s\n", kGoalOfNaive,
           missedPlain ? ("NOT MET on " + std::to_string(missedPlain) + " of " + std::to_string(n) + " paths").c_str()
                       : "met on every path");
    printf("(the new floor is raw SQLite with the engine's layout and checkpoints; package/new is what"
           " the package, the interpreter and the engine add to it)\n");
    return 0;
}
