// Per call on a PostgreSQL system: the REXX loops of VUMOSend and VUMOReceive
// under regina with the package, the default system pointed at a server,
// beside raw libpq doing the same statements (pg_floor). The server comes
// from BENCH_PG_URI (bench/run.sh starts a throwaway one); without it the
// figures are skipped, and say so. With BENCH_POOL_SESSION_URI and
// BENCH_POOL_TX_URI (a pooler in front of the same database, session and
// transaction mode: run.sh starts scripts/pg-pooler.sh), the same loops
// through the pooler in each mode, each beside the floor through the same
// pooler (in transaction mode the floor's unnamed form, as a plain queue
// behind such a pooler must send it), and beside the direct figures.
//
// The ratio judged against the goal is the median of each round's own
// ratio: the package's loop and the floor's run back to back, and the
// round trip of a virtual machine can move by twice from one minute to the
// next, which a ratio of medians taken over rounds minutes apart mixes in.
// The ratio of the medians is printed beside it.
//
// pg_per_call [--count=N] [--runs=R]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct Path {
    const char *title;
    const char *loop;
    const char *form;
    const char *floor;
};

// The goal of every path: the package at most this many times its floor.
const double kGoal = 1.3;

const Path kPaths[] = {
    {"VUMOSend, non-keyed", "send_loop", "fifo", "insert"},
    {"VUMOSend, keyed", "send_loop", "keyed", "insert"},
    {"VUMOReceive, non-keyed", "receive_loop", "fifo", "delete"},
    {"VUMOReceive, keyed GE", "receive_loop", "keyed", "delete"},
};

// line: the systems line after the name (the URI and its words).
double RexxLoop(const Path &p, const std::string &line, long count) {
    std::string home = bench::MakeTempDir("pgcall");
    std::ofstream(home + "/systems") << "default " << line << "\n";
    auto figures = bench::RunFigures(
        {BENCH_REGINA, std::string(BENCH_REXX_DIR) + "/" + p.loop + ".rexx", "VOVUZAZU",
         std::to_string(count), p.form, "BENCHQ"},
        {"LD_LIBRARY_PATH=" BENCH_LIBRARY_PATH, "DQAPI_HOME=" + home});
    bench::RemoveTree(home);
    return figures["ns_per_call"] / 1000;
}

// unnamed: the floor's form for a pooler in transaction mode.
double ServerFloor(const Path &p, const std::string &uri, long count, bool unnamed = false) {
    std::vector<std::string> args = {BENCH_PG_FLOOR, p.floor, p.form, std::to_string(count), uri};
    if (unnamed) args.push_back("unnamed");
    auto figures = bench::RunFigures(args, {});
    return figures["ns_per_call"] / 1000;
}

// The median of the rounds' own ratios, package over floor.
double PairedRatio(const std::vector<double> &package, const std::vector<double> &floor) {
    std::vector<double> ratios;
    for (size_t r = 0; r < package.size() && r < floor.size(); r++) ratios.push_back(package[r] / floor[r]);
    return bench::Median(ratios);
}

std::string Judged(double r) {
    const bool met = r <= kGoal;
    return bench::GoalFigure(r, kGoal, met) + (met ? " (met)" : " (NOT met)");
}

}  // namespace

int main(int argc, char **argv) {
    // Short rounds and many, for the rounds' own ratios.
    long count = bench::Option(argc, argv, "count", 1000);
    long runs = bench::Option(argc, argv, "runs", 15);
    const char *uri = getenv("BENCH_PG_URI");
    printf("\n5. Per call on a PostgreSQL system (100-byte entries, no wait; %ld calls a run,"
           " median of %ld runs; microseconds)\n", count, runs);
    if (!uri || !*uri) {
        printf("skipped: no server; set BENCH_PG_URI to a postgresql:// URI (bench/run.sh starts one)\n");
        return 0;
    }
    const size_t n = sizeof kPaths / sizeof kPaths[0];
    const char *session = getenv("BENCH_POOL_SESSION_URI"), *tx = getenv("BENCH_POOL_TX_URI");
    const bool pooled = session && *session && tx && *tx;
    std::vector<std::vector<double>> package(n), server(n), inSession(n), inTx(n), floorSession(n), floorTx(n);
    // Every other round the floor goes first, so that neither side always
    // meets the server just after the other's writes.
    for (long r = 0; r < runs; r++)
        for (size_t i = 0; i < n; i++) {
            const Path &p = kPaths[i];
            const bool floorFirst = r % 2 == 1;
            if (floorFirst) server[i].push_back(ServerFloor(p, uri, count));
            package[i].push_back(RexxLoop(p, uri, count));
            if (!floorFirst) server[i].push_back(ServerFloor(p, uri, count));
            if (!pooled) continue;
            if (floorFirst) floorSession[i].push_back(ServerFloor(p, session, count));
            inSession[i].push_back(RexxLoop(p, std::string(session) + " pool=session", count));
            if (!floorFirst) floorSession[i].push_back(ServerFloor(p, session, count));
            if (floorFirst) floorTx[i].push_back(ServerFloor(p, tx, count, true));
            inTx[i].push_back(RexxLoop(p, std::string(tx) + " pool=transaction", count));
            if (!floorFirst) floorTx[i].push_back(ServerFloor(p, tx, count, true));
        }
    printf("%-24s %10s %14s %16s %20s %6s\n", "path", "package", "libpq floor", "median/median",
           "package/floor", "goal");
    for (size_t i = 0; i < n; i++) {
        double pkg = bench::Median(package[i]), floor = bench::Median(server[i]);
        printf("%-24s %10s %14s %16s %20s %6s\n", kPaths[i].title, bench::Fixed(pkg, 1).c_str(),
               bench::Fixed(floor, 1).c_str(), bench::Fixed(pkg / floor, 2).c_str(),
               Judged(PairedRatio(package[i], server[i])).c_str(), bench::Fixed(kGoal, 1).c_str());
    }
    printf("(package/floor: the median of each round's ratio, the two run back to back; median/median: the\n"
           " ratio of the two medians)\n");
    printf("\n5c. The same through a connection pooler (PgBouncer), each beside the floor through the same"
           " pooler\n    (transaction mode: the floor's statements unnamed, the commit's setting in each)\n");
    if (!pooled) {
        printf("skipped: set BENCH_POOL_SESSION_URI and BENCH_POOL_TX_URI (bench/run.sh starts a pooler)\n");
        return 0;
    }
    printf("%-24s %-12s %10s %12s %16s %20s %6s %12s\n", "path", "mode", "package", "libpq floor",
           "median/median", "package/floor", "goal", "pkg/direct");
    for (size_t i = 0; i < n; i++) {
        double direct = bench::Median(package[i]);
        const std::vector<double> *modes[2][2] = {{&inSession[i], &floorSession[i]}, {&inTx[i], &floorTx[i]}};
        for (int m = 0; m < 2; m++) {
            double pkg = bench::Median(*modes[m][0]), floor = bench::Median(*modes[m][1]);
            printf("%-24s %-12s %10s %12s %16s %20s %6s %12s\n", m == 0 ? kPaths[i].title : "",
                   m == 0 ? "session" : "transaction", bench::Fixed(pkg, 1).c_str(), bench::Fixed(floor, 1).c_str(),
                   bench::Fixed(pkg / floor, 2).c_str(), Judged(PairedRatio(*modes[m][0], *modes[m][1])).c_str(),
                   bench::Fixed(kGoal, 1).c_str(), bench::Fixed(pkg / direct, 2).c_str());
        }
    }
    return 0;
}
