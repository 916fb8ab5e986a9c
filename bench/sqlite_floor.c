/*
** The store's floor: raw SQLite doing what one send or one receive must do at
** least, one transaction per entry, with the engine's non-force settings (WAL,
** synchronous=NORMAL) and an entries table with the indexes the engine's
** store had (two), or with LAYOUT plain the plainest a queue could be: one
** index on the queue, the key (empty when not keyed) and the position.
**
** sqlite_floor insert|delete fifo|keyed COUNT DBFILE [plain]
**     -> prints "ns_per_call N"
*/
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kEntryBytes = 100, kKeyBytes = 8 };

static const char kSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE entries(id INTEGER PRIMARY KEY, queue_id INTEGER NOT NULL,"
    " key BLOB, data BLOB NOT NULL, sent_at INTEGER NOT NULL);"
    "CREATE INDEX entries_arrival ON entries(queue_id, id);"
    "CREATE INDEX entries_key ON entries(queue_id, key, id) WHERE key IS NOT NULL;";

static const char kPlainSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE entries(id INTEGER PRIMARY KEY, queue_id INTEGER NOT NULL,"
    " key BLOB NOT NULL, data BLOB NOT NULL, sent_at INTEGER NOT NULL);"
    "CREATE INDEX entries_take ON entries(queue_id, key, id);";

static long long NowNanos(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void Check(sqlite3 *db, int rc, const char *what)
{
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    fprintf(stderr, "sqlite_floor: %s: %s\n", what, sqlite3_errmsg(db));
    exit(2);
}

static sqlite3_stmt *Prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = NULL;
    Check(db, sqlite3_prepare_v2(db, sql, -1, &s, NULL), sql);
    return s;
}

static void Run(sqlite3 *db, sqlite3_stmt *s, const char *what)
{
    Check(db, sqlite3_step(s), what);
    sqlite3_reset(s);
}

/* Keys count up, so a keyed GE receive of the lowest key takes them in order. */
static void MakeKey(char *key, long i)
{
    char text[kKeyBytes + 1];
    snprintf(text, sizeof text, "%08ld", i % 100000000L);
    memcpy(key, text, kKeyBytes);
}

static void Insert(sqlite3 *db, sqlite3_stmt *insert, const char *data, int keyed, int plain, long i)
{
    char key[kKeyBytes];
    if (keyed) {
        MakeKey(key, i);
        sqlite3_bind_blob(insert, 1, key, kKeyBytes, SQLITE_TRANSIENT);
    } else if (plain) {
        sqlite3_bind_zeroblob(insert, 1, 0);
    } else {
        sqlite3_bind_null(insert, 1);
    }
    sqlite3_bind_blob(insert, 2, data, kEntryBytes, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    Run(db, insert, "insert");
}

/* The take: the first entry in the queue's order is read, copied and deleted. */
static void Take(sqlite3 *db, sqlite3_stmt *first, sqlite3_stmt *del, char *out, int keyed)
{
    static const char kLowest[kKeyBytes] = {0};   /* below every key */
    if (keyed) sqlite3_bind_blob(first, 1, kLowest, kKeyBytes, SQLITE_STATIC);
    if (sqlite3_step(first) != SQLITE_ROW) {
        fprintf(stderr, "sqlite_floor: queue ran empty\n");
        exit(2);
    }
    memcpy(out, sqlite3_column_blob(first, 1), (size_t)sqlite3_column_bytes(first, 1));
    sqlite3_bind_int64(del, 1, sqlite3_column_int64(first, 0));
    sqlite3_reset(first);
    Run(db, del, "delete");
}

int main(int argc, char **argv)
{
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "plain") == 0)) {
        fprintf(stderr, "usage: sqlite_floor insert|delete fifo|keyed COUNT DBFILE [plain]\n");
        return 2;
    }
    int inserting = strcmp(argv[1], "insert") == 0;
    int keyed = strcmp(argv[2], "keyed") == 0;
    int plain = argc == 6;
    long count = atol(argv[3]);
    remove(argv[4]);

    sqlite3 *db = NULL;
    Check(db, sqlite3_open(argv[4], &db), "open");
    Check(db, sqlite3_exec(db, plain ? kPlainSchema : kSchema, NULL, NULL, NULL), "schema");
    sqlite3_stmt *begin = Prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt *commit = Prepare(db, "COMMIT");
    sqlite3_stmt *insert = Prepare(db, "INSERT INTO entries(queue_id, key, data, sent_at)"
                                       " VALUES(1, ?1, ?2, ?3)");
    sqlite3_stmt *first = Prepare(db, keyed
        ? "SELECT id, data FROM entries WHERE queue_id = 1 AND key >= ?1 ORDER BY key, id LIMIT 1"
        : plain ? "SELECT id, data FROM entries WHERE queue_id = 1 AND key = x'' ORDER BY key, id LIMIT 1"
        : "SELECT id, data FROM entries WHERE queue_id = 1 ORDER BY id LIMIT 1");
    sqlite3_stmt *del = Prepare(db, "DELETE FROM entries WHERE id = ?1");

    char data[kEntryBytes], out[kEntryBytes];
    memset(data, 'x', sizeof data);
    if (!inserting) {
        Run(db, begin, "begin");
        for (long i = 0; i < count; i++) Insert(db, insert, data, keyed, plain, i);
        Run(db, commit, "commit");
    }

    long long start = NowNanos();
    for (long i = 0; i < count; i++) {
        Run(db, begin, "begin");
        if (inserting) Insert(db, insert, data, keyed, plain, i);
        else Take(db, first, del, out, keyed);
        Run(db, commit, "commit");
    }
    long long elapsed = NowNanos() - start;

    printf("ns_per_call %lld\n", elapsed / (count > 0 ? count : 1));
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_finalize(insert);
    sqlite3_finalize(first);
    sqlite3_finalize(del);
    sqlite3_close(db);
    return 0;
}
