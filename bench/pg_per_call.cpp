// Per call on a PostgreSQL system: the REXX loops of VUMOSend and VUMOReceive
// under regina with the package, the default system pointed at a server,
// beside raw libpq doing the same statements (pg_floor). The server comes
// from BENCH_PG_URI (bench/run.sh starts a throwaway one); without it the
// figures are skipped, and say so. With BENCH_POOL_SESSION_URI and
// BENCH_POOL_TX_URI (a pooler in front of the same database, session and
// transaction mode: run.sh starts scripts/pg-pooler.sh), the same loops
// through the pooler in each mode, side by side with the direct ones.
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

double ServerFloor(const Path &p, const std::string &uri, long count) {
    auto figures = bench::RunFigures({BENCH_PG_FLOOR, p.floor, p.form, std::to_string(count), uri}, {});
    return figures["ns_per_call"] / 1000;
}

}  // namespace

int main(int argc, char **argv) {
    long count = bench::Option(argc, argv, "count", 5000);
    long runs = bench::Option(argc, argv, "runs", 3);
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
    std::vector<std::vector<double>> package(n), server(n), inSession(n), inTx(n);
    for (long r = 0; r < runs; r++)
        for (size_t i = 0; i < n; i++) {
            package[i].push_back(RexxLoop(kPaths[i], uri, count));
            server[i].push_back(ServerFloor(kPaths[i], uri, count));
            if (!pooled) continue;
            inSession[i].push_back(RexxLoop(kPaths[i], std::string(session) + " pool=session", count));
            inTx[i].push_back(RexxLoop(kPaths[i], std::string(tx) + " pool=transaction", count));
        }
    printf("%-24s %10s %14s %14s\n", "path", "package", "libpq floor", "package/floor");
    for (size_t i = 0; i < n; i++) {
        double pkg = bench::Median(package[i]), floor = bench::Median(server[i]);
        printf("%-24s %10s %14s %14s\n", kPaths[i].title, bench::Fixed(pkg, 1).c_str(),
               bench::Fixed(floor, 1).c_str(), bench::Fixed(pkg / floor, 2).c_str());
    }
    printf("\n5c. The same through a connection pooler (PgBouncer), beside the direct figure above\n");
    if (!pooled) {
        printf("skipped: set BENCH_POOL_SESSION_URI and BENCH_POOL_TX_URI (bench/run.sh starts a pooler)\n");
        return 0;
    }
    printf("%-24s %10s %10s %12s %10s %12s\n", "path", "direct", "session", "session/dir", "transaction",
           "trans./dir");
    for (size_t i = 0; i < n; i++) {
        double direct = bench::Median(package[i]), s = bench::Median(inSession[i]), t = bench::Median(inTx[i]);
        printf("%-24s %10s %10s %12s %10s %12s\n", kPaths[i].title, bench::Fixed(direct, 1).c_str(),
               bench::Fixed(s, 1).c_str(), bench::Fixed(s / direct, 2).c_str(), bench::Fixed(t, 1).c_str(),
               bench::Fixed(t / direct, 2).c_str());
    }
    return 0;
}
