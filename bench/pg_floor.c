/*
** The server store's floor: raw libpq doing what one send or one receive must
** do at least, one statement (its own transaction) per entry, on a table
** with the engine's take index, commits not waiting for the disk (as a send
** to a queue without force, and every receive): an INSERT, and a DELETE of
** the first row taken FOR UPDATE SKIP LOCKED.
**
** With "unnamed", the same as a plain queue must do it behind a pooler in
** transaction mode, where no session state lasts from one statement to the
** next: each statement unnamed (parsed and planned on every call), with the
** relaxed commit set by the statement itself for its own transaction.
**
** pg_floor insert|delete fifo|keyed COUNT CONNINFO [unnamed]
**   -> prints "ns_per_call N"
*/
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kEntryBytes = 100, kKeyBytes = 8 };

static long long NowNanos(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void Check(PGconn *db, PGresult *r, const char *what)
{
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
        fprintf(stderr, "pg_floor: %s: %s", what, PQerrorMessage(db));
        exit(2);
    }
    PQclear(r);
}

static const char kSchema[] =
    "SET client_min_messages = warning;"
    "DROP TABLE IF EXISTS bench_floor_entries;"
    "CREATE TABLE bench_floor_entries(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " queue_id bigint NOT NULL, key bytea NOT NULL, data bytea NOT NULL, sent_at bigint NOT NULL);"
    "CREATE INDEX bench_floor_take ON bench_floor_entries(queue_id, key, id);";

static const char kInsert[] =
    "INSERT INTO bench_floor_entries(queue_id, key, data, sent_at)"
    " VALUES(1, $1, $2, extract(epoch FROM now())::bigint)";
static const char kTake[] =
    "DELETE FROM bench_floor_entries WHERE id ="
    " (SELECT id FROM bench_floor_entries WHERE queue_id = 1"
    " ORDER BY key, id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING data";
/* The unnamed forms: the commit's durability travels with the statement. */
static const char kInsertUnnamed[] =
    "INSERT INTO bench_floor_entries(queue_id, key, data, sent_at)"
    " SELECT 1, $1, $2, extract(epoch FROM now())::bigint"
    " FROM (SELECT set_config('synchronous_commit', 'off', true)) s";
static const char kTakeUnnamed[] =
    "DELETE FROM bench_floor_entries WHERE id ="
    " (SELECT id FROM bench_floor_entries WHERE queue_id = 1"
    " ORDER BY key, id LIMIT 1 FOR UPDATE SKIP LOCKED)"
    " RETURNING data, set_config('synchronous_commit', 'off', true)";

static int unnamed;

/* Keys count up, so taking the lowest key takes them in order. */
static void Insert(PGconn *db, const char *data, int keyed, long i)
{
    char key[kKeyBytes + 1];
    snprintf(key, sizeof key, "%08ld", i % 100000000L);
    const char *values[2] = {keyed ? key : "", data};
    int lengths[2] = {keyed ? kKeyBytes : 0, kEntryBytes};
    int formats[2] = {1, 1};
    PGresult *r = unnamed ? PQexecParams(db, kInsertUnnamed, 2, NULL, values, lengths, formats, 1)
                          : PQexecPrepared(db, "insert", 2, values, lengths, formats, 1);
    Check(db, r, "insert");
}

static void Take(PGconn *db, char *out)
{
    PGresult *r = unnamed ? PQexecParams(db, kTakeUnnamed, 0, NULL, NULL, NULL, NULL, 1)
                          : PQexecPrepared(db, "take", 0, NULL, NULL, NULL, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
        fprintf(stderr, "pg_floor: take: %s", PQerrorMessage(db));
        exit(2);
    }
    memcpy(out, PQgetvalue(r, 0, 0), (size_t)PQgetlength(r, 0, 0));
    PQclear(r);
}

int main(int argc, char **argv)
{
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "unnamed") == 0)) {
        fprintf(stderr, "usage: pg_floor insert|delete fifo|keyed COUNT CONNINFO [unnamed]\n");
        return 2;
    }
    unnamed = argc == 6;
    int inserting = strcmp(argv[1], "insert") == 0;
    int keyed = strcmp(argv[2], "keyed") == 0;
    long count = atol(argv[3]);
    PGconn *db = PQconnectdb(argv[4]);
    if (PQstatus(db) != CONNECTION_OK) {
        fprintf(stderr, "pg_floor: %s", PQerrorMessage(db));
        return 2;
    }
    Check(db, PQexec(db, kSchema), "schema");
    if (!unnamed) {
        Check(db, PQexec(db, "SET synchronous_commit = off"), "durability");
        Check(db, PQprepare(db, "insert", kInsert, 2, NULL), "prepare insert");
        Check(db, PQprepare(db, "take", kTake, 0, NULL), "prepare take");
    }

    char data[kEntryBytes], out[kEntryBytes];
    memset(data, 'x', sizeof data);
    if (!inserting) {
        Check(db, PQexec(db, "BEGIN"), "begin");
        for (long i = 0; i < count; i++) Insert(db, data, keyed, i);
        Check(db, PQexec(db, "COMMIT"), "commit");
        Check(db, PQexec(db, "ANALYZE bench_floor_entries"), "analyze");
    }

    long long start = NowNanos();
    for (long i = 0; i < count; i++) {
        if (inserting) Insert(db, data, keyed, i);
        else Take(db, out);
    }
    long long elapsed = NowNanos() - start;

    printf("ns_per_call %lld\n", elapsed / (count > 0 ? count : 1));
    Check(db, PQexec(db, "DROP TABLE bench_floor_entries"), "drop");
    PQfinish(db);
    return 0;
}
