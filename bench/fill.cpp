// Creating and filling a queue for the benchmarks; see fill.h.
#include "fill.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin.h"
#include "bench_support.h"

namespace bench {
namespace {

// Runs inside the forked children of FillQueue: the exit status 2 makes WaitChildren end the
// benchmark in the parent.
void Fail(const char *what, int rc) {
    fprintf(stderr, "fill: %s returned %d\n", what, rc);
    _exit(2);
}

bool FillStoreFile(const std::string &path, const std::string &queue, bool keyed, int entryBytes,
                   long entries) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    // The recursive query counts from 1 to ?1 and each number becomes a row's seq. Being one
    // INSERT, it either stores all rows or none. Keys are zero-padded to the 8 bytes of kKeyBytes,
    // so 1234 becomes 00001234, and cast to BLOB because SQLite never treats a TEXT and a BLOB as
    // equal.
    const char *sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
        " INSERT INTO entries(queue_id, key, seq, data, sent_at)"
        " SELECT (SELECT id FROM queues WHERE name = ?2),"
        "  CASE WHEN ?3 THEN CAST(printf('%08d', abs(random()) % 100000000) AS BLOB) ELSE X'' END,"
        "  i, zeroblob(?4), strftime('%s') FROM n";
    sqlite3_stmt *s = nullptr;
    ok = ok && sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
         sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
         sqlite3_bind_int64(s, 1, entries) == SQLITE_OK &&
         sqlite3_bind_text(s, 2, queue.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_int(s, 3, keyed) == SQLITE_OK && sqlite3_bind_int(s, 4, entryBytes) == SQLITE_OK &&
         sqlite3_step(s) == SQLITE_DONE;
    // The statement has to go before the close, which refuses while one is outstanding; finalizing
    // a null statement does nothing.
    sqlite3_finalize(s);
    // The fill's pages go to the main file now, so that the timed calls do
    // not pay for checkpointing them.
    ok = ok && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void FillThroughApi(const std::string &queue, bool keyed, int entryBytes, long entries) {
    std::vector<char> entry(size_t(entryBytes), '\0');
    for (long i = 0; i < entries; i++) {
        int rc = keyed ? QPUTDQKY(queue.data(), kSystem.data(), entry.data(), entryBytes, RandomKey().data())
                       : QPUTDTAQ(queue.data(), kSystem.data(), entry.data(), entryBytes);
        if (rc != 0) Fail("fill", rc);
    }
}

}  // namespace

// Built at start-up by a call to Field, so static initialisers in other source files must not read
// it: their order is unspecified.
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

// text must fit in size: a longer one is not cut and makes the field longer.
std::string Field(const std::string &text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, text.size(), text);
    return field;
}

std::string RandomKey() {
    char text[kKeyBytes + 1];
    // Fixed width makes byte order agree with numeric order. Nothing here seeds rand, so a process
    // that does not call srand gets the same keys each time.
    snprintf(text, sizeof text, "%08u", unsigned(rand()) % 100000000u);
    return std::string(text, kKeyBytes);
}

void FillQueue(const std::string &queue, int order, int entryBytes, long entries) {
    const bool keyed = order < 0;
    // Creation has a child of its own, which has exited before the filling child starts and looks
    // the queue up.
    WaitChildren({SpawnChild([&] {
        const std::string text = Field("", DQ_QUERY_TEXT_SIZE);
        int rc = keyed ? QCRTDQKY(queue.data(), kSystem.data(), entryBytes, 0, 0, 1, text.data(), kKeyBytes)
                       : QCRTDTAQ(queue.data(), kSystem.data(), entryBytes, int16_t(order), 0, 0, 1,
                                  text.data());
        if (rc != 0) Fail("create", rc);
    })});
    WaitChildren({SpawnChild([&] {
        // The store file that holds the queue.
        DqQueueInfo info;
        int rc = DqAdminDescribe(queue.data(), kSystem.data(), &info);
        if (rc != 0) Fail("DqAdminDescribe", rc);
        // Copied out because info is filled again by the second describe below.
        const std::string path = info.file;
        // queue.c_str() ends at the first NUL, which strips the field's padding from the name that
        // the SQL looks up. The fill counts as done only when the API reports exactly the
        // requested number of entries.
        if (!FillStoreFile(path, queue.c_str(), keyed, entryBytes, entries) ||
            DqAdminDescribe(queue.data(), kSystem.data(), &info) != 0 || info.entryCount != entries) {
            fprintf(stderr, "fill: writing the store file directly failed; filling through the API\n");
            FillThroughApi(queue, keyed, entryBytes, entries);
        }
    })});
}

}  // namespace bench
