// Producer and consumer throughput on a PostgreSQL system while another
// session holds a transaction open for the whole run (as a long report or a
// forgotten BEGIN does), so no dead row of the queue table can be removed,
// beside the same run without it. Prints figures; asserts nothing.
//
//   pg_vacuum [--seconds=S] [URI]
//
// The URI defaults to $BENCH_PG_URI; each run works in a schema of its own,
// made with psql and dropped at the end. Without a URI the figures are
// skipped, and say so.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "dqapi.h"

namespace {

constexpr int kEntryBytes = 100;

std::string Field(const std::string &text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, text.size(), text);
    return field;
}

const std::string kQueue = Field("VACUUMQ", DQ_QUEUE_NAME_SIZE);
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

std::string WithParameter(const std::string &uri, const std::string &parameter) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + parameter;
}

PGconn *Connect(const std::string &uri) {
    PGconn *conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        fprintf(stderr, "pg_vacuum: cannot connect: %s", PQerrorMessage(conn));
        exit(1);
    }
    return conn;
}

// The first column of the first row of command's answer.
std::string Sql(PGconn *conn, const std::string &command) {
    PGresult *r = PQexec(conn, command.c_str());
    ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        fprintf(stderr, "pg_vacuum: %s: %s", command.c_str(), PQerrorMessage(conn));
        exit(1);
    }
    std::string value = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return value;
}

void Fail(const char *what, int rc) {
    fprintf(stderr, "pg_vacuum: %s returned %d\n", what, rc);
    _exit(2);
}

struct Run {
    double entriesPerSecond = 0;
    std::string tablePages;
};

// One producer sending flat out for the given time, then a stop entry; one
// consumer receiving until the stop entry.
Run ProducerAndConsumer(const std::string &uri, long seconds, bool holdBack) {
    static int round = 0;
    const std::string schema = "bench_vacuum_" + std::to_string(getpid()) + "_" + std::to_string(++round);
    PGconn *admin = Connect(uri);
    Sql(admin, "CREATE SCHEMA " + schema);
    const std::string systemUri = WithParameter(uri, "options=-c%20search_path%3D" + schema);
    std::string home = bench::MakeTempDir("pgvacuum");
    std::ofstream(home + "/systems") << "default " << systemUri << "\n";
    setenv("DQAPI_HOME", home.c_str(), 1);
    bench::WaitChildren({bench::SpawnChild([&] {
        int rc = QCRTDTAQ(kQueue.data(), kSystem.data(), kEntryBytes, 0, 0, 0, 1, Field("bench", 51).data());
        if (rc != 0) Fail("QCRTDTAQ", rc);
    })});

    // An open transaction with a transaction id keeps every row version
    // that died after it began.
    PGconn *holder = nullptr;
    if (holdBack) {
        holder = Connect(uri);
        Sql(holder, "BEGIN");
        Sql(holder, "SELECT pg_current_xact_id()");
    }
    const std::string report = home + "/received";
    pid_t consumer = bench::SpawnChild([&] {
        char entry[kEntryBytes];
        long received = 0;
        for (;;) {
            int32_t length = kEntryBytes;
            int rc = QRCVDTAQ(kQueue.data(), kSystem.data(), 30, 0, entry, &length, nullptr);
            if (rc != 0) Fail("QRCVDTAQ", rc);
            if (entry[0] == 'S') break;
            ++received;
        }
        std::ofstream(report) << received << '\n';
    });
    const int64_t start = bench::NowNanos();
    pid_t producer = bench::SpawnChild([&] {
        char entry[kEntryBytes];
        memset(entry, 'D', sizeof entry);
        const int64_t end = start + seconds * 1000000000LL;
        while (bench::NowNanos() < end) {
            int rc = QSNDDTAQ(kQueue.data(), kSystem.data(), entry, kEntryBytes);
            if (rc != 0) Fail("QSNDDTAQ", rc);
        }
        entry[0] = 'S';
        int rc = QSNDDTAQ(kQueue.data(), kSystem.data(), entry, kEntryBytes);
        if (rc != 0) Fail("QSNDDTAQ", rc);
    });
    bench::WaitChildren({producer, consumer});
    const int64_t elapsed = bench::NowNanos() - start;
    long received = 0;
    std::ifstream(report) >> received;

    Run run;
    run.entriesPerSecond = double(received) * 1e9 / double(elapsed);
    // Every entry was taken: what the table still holds is dead rows.
    run.tablePages = Sql(admin, "SELECT pg_relation_size('" + schema + ".dq_entries') / 8192");
    if (holder) PQfinish(holder);
    Sql(admin, "SET client_min_messages = warning");
    Sql(admin, "DROP SCHEMA " + schema + " CASCADE");
    PQfinish(admin);
    bench::RemoveTree(home);
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    long seconds = bench::Option(argc, argv, "seconds", 60);
    const char *given = argc > 1 && argv[argc - 1][0] != '-' ? argv[argc - 1] : getenv("BENCH_PG_URI");
    printf("\n5c. Producer and consumer on a PostgreSQL system while vacuum is held back (100-byte"
           " entries, one pair,\n    %ld s each; held back: another session keeps a transaction open"
           " for the whole run)\n", seconds);
    if (!given || !*given) {
        printf("skipped: no server; set BENCH_PG_URI to a postgresql:// URI (bench/run.sh starts one)\n");
        return 0;
    }
    const std::string uri = given;
    Run free = ProducerAndConsumer(uri, seconds, false);
    Run held = ProducerAndConsumer(uri, seconds, true);
    printf("%-28s %12s %16s\n", "run", "entries/s", "table pages");
    printf("%-28s %12s %16s\n", "vacuum free", bench::Fixed(free.entriesPerSecond, 0).c_str(),
           free.tablePages.c_str());
    printf("%-28s %12s %16s\n", "vacuum held back", bench::Fixed(held.entriesPerSecond, 0).c_str(),
           held.tablePages.c_str());
    const double ratio = held.entriesPerSecond / free.entriesPerSecond;
    printf("held back / free: %s; goal: at least 0.70 (%s)\n", bench::Fixed(ratio, 2).c_str(),
           ratio >= 0.7 ? "met" : "not met");
    return 0;
}
