// The cost of an entry on a PostgreSQL system, with a producer process and
// a consumer process running at once, when the table's statistics come from
// a full queue and when they were refreshed right after a clear. The same
// run once with the store's planner settings and once with the planner left
// to its own choice (the URI's options override the store's). Prints
// figures; asserts nothing.
//
//   pg_after_clear [--entries=N] [--fill=N] [URI]
//
// The URI defaults to $DQAPI_BENCH_PG_URI, then $DQAPI_TEST_PG_URI; the run
// works in a schema of its own, made with psql and dropped at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "dqapi.h"

namespace {

const char kQueue[] = "BENCH_AFTER_CLEAR";
const char kFreePlanner[] =
    "options=-c%20enable_seqscan%3Don%20-c%20enable_bitmapscan%3Don%20-c%20enable_sort%3Don";

struct Field {
    explicit Field(const std::string &text, size_t size) : bytes(size, '\0') {
        bytes.replace(0, text.size(), text);
    }
    operator const char *() const { return bytes.c_str(); }
    std::string bytes;
};

std::string withParameter(const std::string &uri, const std::string &parameter) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + parameter;
}

void sql(const std::string &uri, const std::string &command) {
    std::string line = "psql -X -q -v ON_ERROR_STOP=1 '" + uri +
                       "' -c 'SET client_min_messages = warning' -c '" + command + "' >/dev/null";
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "pg_after_clear: psql failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void check(int rc, const char *what, const Field &system) {
    if (rc == 0) return;
    char message[DQ_MAX_MESSAGE_LENGTH + 1];
    int16_t length = 0;
    QGETMSG(system, message, &length);
    message[length] = '\0';
    std::fprintf(stderr, "pg_after_clear: %s: %d %s\n", what, rc, message);
    std::exit(1);
}

// Milliseconds per entry for entries sent by a child while this process
// receives them.
double producerAndConsumer(const Field &system, long entries) {
    const Field queue(kQueue, DQ_QUEUE_NAME_SIZE);
    const int64_t start = bench::NowNanos();
    pid_t producer = bench::SpawnChild([&] {
        for (long i = 0; i < entries; ++i)
            check(QPUTDTAQ(queue, system, "an entry of some thirty bytes..", 31), "put", system);
    });
    char buffer[64];
    for (long i = 0; i < entries; ++i) {
        int32_t length = sizeof buffer;
        check(QRCVDTAQ(queue, system, 30, 0, buffer, &length, nullptr), "receive", system);
    }
    const int64_t end = bench::NowNanos();
    bench::WaitChildren({producer});
    return static_cast<double>(end - start) / 1e6 / static_cast<double>(entries);
}

void fill(const Field &system, long count) {
    const Field queue(kQueue, DQ_QUEUE_NAME_SIZE);
    for (long i = 0; i < count; ++i) check(QPUTDTAQ(queue, system, "filler", 6), "fill", system);
}

}  // namespace

int main(int argc, char **argv) {
    const long entries = bench::Option(argc, argv, "entries", 3000);
    const long filler = bench::Option(argc, argv, "fill", 20000);
    std::string base;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') base = argv[i];
    for (const char *name : {"DQAPI_BENCH_PG_URI", "DQAPI_TEST_PG_URI"})
        if (base.empty() && std::getenv(name)) base = std::getenv(name);
    if (base.empty()) {
        std::printf("pg_after_clear: skipped, no server (give a URI or set DQAPI_TEST_PG_URI)\n");
        return 0;
    }

    const std::string schema = "bench_" + std::to_string(getpid());
    sql(base, "CREATE SCHEMA " + schema);
    const std::string uri = withParameter(base, "options=-c%20search_path%3D" + schema);
    const std::string home = bench::MakeTempDir("pg-after-clear");
    setenv("DQAPI_HOME", home.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    FILE *systems = std::fopen((home + "/systems").c_str(), "w");
    std::fprintf(systems, "INDEX %s\nPLANNER %s\n", uri.c_str(), withParameter(uri, kFreePlanner).c_str());
    std::fclose(systems);

    std::printf("%ld entries, producer and consumer at once, after %ld entries were put and cleared\n",
                entries, filler);
    std::printf("%-34s %22s %22s\n", "", "stats of a full table", "stats after the clear");
    for (const char *name : {"INDEX", "PLANNER"}) {
        const Field system(name, DQ_SYSTEM_NAME_SIZE);
        const Field queue(kQueue, DQ_QUEUE_NAME_SIZE);
        QDLTDTAQ(queue, system);
        check(QCRTDTAQ(queue, system, 100, 0, 0, 0, 1, ""), "create", system);

        // Statistics taken while the queue is full, then a clear: the
        // planner still expects many rows.
        fill(system, filler);
        sql(uri, "ANALYZE dq_entries");
        check(QCLRDTAQ(queue, system), "clear", system);
        QSTPDTAQ(system);
        const double full = producerAndConsumer(system, entries);

        // Statistics refreshed after the clear: the planner expects none.
        fill(system, filler);
        check(QCLRDTAQ(queue, system), "clear", system);
        sql(uri, "VACUUM ANALYZE dq_entries");
        QSTPDTAQ(system);
        const double cleared = producerAndConsumer(system, entries);

        check(QDLTDTAQ(queue, system), "delete", system);
        QSTPDTAQ(system);
        std::printf("%-34s %19s ms %19s ms\n",
                    std::string(name) == "INDEX" ? "store's settings (index only)" : "planner's own choice",
                    bench::Fixed(full, 3).c_str(), bench::Fixed(cleared, 3).c_str());
    }
    sql(base, "DROP SCHEMA " + schema + " CASCADE");
    bench::RemoveTree(home);
    return 0;
}
