/*
** The store's floor as the engine now keeps it: raw SQLite doing what one
** send or one receive must do at least, one transaction per entry, WAL with
** synchronous=NORMAL, the entries in one table clustered by take order
** (WITHOUT ROWID, primary key (queue, key, seq)), and the checkpoints on a
** thread of their own instead of the committing call, and SQLite set up as
** the engine sets it up (no memory count). sqlite_floor.c stays the naive
** queue this is compared with.
**
** sqlite_floor_clustered insert|delete fifo|keyed COUNT DBFILE  -> prints "ns_per_call N"
*/
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kEntryBytes = 100, kKeyBytes = 8 };

static const char kSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
    "CREATE TABLE entries(queue_id INTEGER NOT NULL, key BLOB NOT NULL, seq INTEGER NOT NULL,"
    " data BLOB NOT NULL, sent_at INTEGER NOT NULL, PRIMARY KEY(queue_id, key, seq)) WITHOUT ROWID;";

static long long NowNanos(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void Check(sqlite3 *db, int rc, const char *what)
{
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    fprintf(stderr, "sqlite_floor_clustered: %s: %s\n", what, sqlite3_errmsg(db));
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

/* The checkpoints, as the engine's thread does them: passive rounds every
   2 ms, and once the log holds 4096 pages and a round left at most 64 of
   them behind, one that takes the write lock for those. */
static const char *gPath;
static volatile int gStop;

static void *Checkpoints(void *unused)
{
    (void)unused;
    sqlite3 *db = NULL;
    if (sqlite3_open(gPath, &db) != SQLITE_OK) return NULL;
    sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", NULL, NULL, NULL);
    sqlite3_busy_timeout(db, 20);
    while (!gStop) {
        struct timespec pause = {0, 2000000L};
        nanosleep(&pause, NULL);
        int log = 0, copied = 0, behind = 1 << 30;
        while (sqlite3_wal_checkpoint_v2(db, NULL, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
               log - copied > 64 && log - copied < behind)
            behind = log - copied;
        if (log >= 4096 && copied < log && log - copied <= 64)
            sqlite3_wal_checkpoint_v2(db, NULL, SQLITE_CHECKPOINT_FULL, NULL, NULL);
    }
    sqlite3_close(db);
    return NULL;
}

static void MakeKey(char *key, long i)
{
    char text[kKeyBytes + 1];
    snprintf(text, sizeof text, "%08ld", i % 100000000L);
    memcpy(key, text, kKeyBytes);
}

static void Insert(sqlite3 *db, sqlite3_stmt *insert, const char *data, int keyed, long i)
{
    char key[kKeyBytes];
    if (keyed) MakeKey(key, i);
    sqlite3_bind_blob(insert, 1, key, keyed ? kKeyBytes : 0, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, data, kEntryBytes, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, (sqlite3_int64)time(NULL));
    Run(db, insert, "insert");
}

static void Take(sqlite3 *db, sqlite3_stmt *first, sqlite3_stmt *del, char *out, int keyed)
{
    static const char kLowest[kKeyBytes] = {0};
    if (keyed) sqlite3_bind_blob(first, 1, kLowest, kKeyBytes, SQLITE_STATIC);
    if (sqlite3_step(first) != SQLITE_ROW) {
        fprintf(stderr, "sqlite_floor_clustered: queue ran empty\n");
        exit(2);
    }
    memcpy(out, sqlite3_column_blob(first, 2), (size_t)sqlite3_column_bytes(first, 2));
    /* An empty key reads back as a null pointer, which would bind NULL. */
    const void *key = sqlite3_column_blob(first, 0);
    sqlite3_bind_blob(del, 1, key ? key : "", sqlite3_column_bytes(first, 0), SQLITE_TRANSIENT);
    sqlite3_bind_int64(del, 2, sqlite3_column_int64(first, 1));
    sqlite3_reset(first);
    Run(db, del, "delete");
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: sqlite_floor_clustered insert|delete fifo|keyed COUNT DBFILE\n");
        return 2;
    }
    int inserting = strcmp(argv[1], "insert") == 0;
    int keyed = strcmp(argv[2], "keyed") == 0;
    long count = atol(argv[3]);
    remove(argv[4]);
    gPath = argv[4];
    /* As the engine: no memory count, whose mutex the checkpoint thread
       would contend for. */
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    sqlite3 *db = NULL;
    Check(db, sqlite3_open(argv[4], &db), "open");
    Check(db, sqlite3_exec(db, kSchema, NULL, NULL, NULL), "schema");
    sqlite3_busy_timeout(db, 15000);
    sqlite3_stmt *begin = Prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt *commit = Prepare(db, "COMMIT");
    /* One row of VALUES, as the engine's send: an INSERT from a SELECT that
       reads its own table goes through a temporary b-tree. */
    sqlite3_stmt *insert = Prepare(db,
        "INSERT INTO entries(queue_id, key, seq, data, sent_at) VALUES(1, ?1,"
        " coalesce((SELECT max(seq) FROM entries WHERE queue_id = 1 AND key = ?1), 0) + 1, ?2, ?3)");
    sqlite3_stmt *first = Prepare(db, keyed
        ? "SELECT key, seq, data FROM entries WHERE queue_id = 1 AND key >= ?1 ORDER BY key, seq LIMIT 1"
        : "SELECT key, seq, data FROM entries WHERE queue_id = 1 ORDER BY key, seq LIMIT 1");
    sqlite3_stmt *del = Prepare(db, "DELETE FROM entries WHERE queue_id = 1 AND key = ?1 AND seq = ?2");

    char data[kEntryBytes], out[kEntryBytes];
    memset(data, 'x', sizeof data);
    if (!inserting) {
        Run(db, begin, "begin");
        for (long i = 0; i < count; i++) Insert(db, insert, data, keyed, i);
        Run(db, commit, "commit");
    }

    pthread_t checkpoints;
    if (pthread_create(&checkpoints, NULL, Checkpoints, NULL) != 0) return 2;
    long long start = NowNanos();
    for (long i = 0; i < count; i++) {
        Run(db, begin, "begin");
        if (inserting) Insert(db, insert, data, keyed, i);
        else Take(db, first, del, out, keyed);
        Run(db, commit, "commit");
    }
    long long elapsed = NowNanos() - start;
    gStop = 1;
    pthread_join(checkpoints, NULL);

    printf("ns_per_call %lld\n", elapsed / (count > 0 ? count : 1));
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_finalize(insert);
    sqlite3_finalize(first);
    sqlite3_finalize(del);
    sqlite3_close(db);
    return 0;
}
