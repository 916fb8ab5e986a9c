// The SQL texts of the SQLite backend; see sqlite_queries.h. The macros
// only assemble the texts and end with this file.
#include "sqlite_queries.h"

namespace dq {
namespace sqlite {

// Fixed SQL texts that a caller prepares and steps by index; values enter only through numbered
// parameters. No foreign key ties entries to queues, so removing a queue takes kDeleteQueue and
// kDeleteEntries in one transaction, or its entries stay behind. Entry ids may be reused: with 5,
// 6 and 7 stored, deleting 7 gives the next entry 7 again, which still sorts after 6.
const char kSchema[] =
    "CREATE TABLE queues("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"   // never reused: a new queue never looks like an old one
    " name TEXT NOT NULL UNIQUE,"
    " max_length INTEGER NOT NULL, seq INTEGER NOT NULL, force INTEGER NOT NULL,"
    " sender INTEGER NOT NULL, access INTEGER NOT NULL, key_length INTEGER NOT NULL,"
    " text TEXT NOT NULL, owner TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE entries("
    " id INTEGER PRIMARY KEY,"                 // arrival order
    " queue_id INTEGER NOT NULL, key BLOB, data BLOB NOT NULL,"
    " sender_user TEXT, sender_pid INTEGER, sender_host TEXT, sent_at INTEGER NOT NULL);"
    "CREATE INDEX entries_arrival ON entries(queue_id, id);"
    "CREATE INDEX entries_key ON entries(queue_id, key, id) WHERE key IS NOT NULL;";

const char kReadMarks[] =
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_schema)";

// Rows are read by position, so a column added in the middle shifts all those after it.
#define QUEUE_COLUMNS "id, name, max_length, seq, force, sender, access, key_length, text, owner, created"
// Shared by the kFirst and kPeek texts, so both give rows of one shape.
#define ENTRY_COLUMNS "id, data, key, sender_user, sender_pid, sender_host, sent_at"

// Indexed by Statement, so the order must match the enum; a text left out shifts the later ones
// and leaves a null at the end. Key comparisons skip NULL keys and return the smallest match, not
// the nearest: below D, keys C, A, A give the older A.
const char *const kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK",
    "SELECT " QUEUE_COLUMNS " FROM queues WHERE name = ?1",
    "SELECT " QUEUE_COLUMNS " FROM queues ORDER BY name",
    "INSERT INTO queues(name, max_length, seq, force, sender, access, key_length, text, owner, created)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(name) DO NOTHING",
    "SELECT 1 FROM queues WHERE id = ?1",
    "SELECT count(*) FROM entries WHERE queue_id = ?1",
    "DELETE FROM queues WHERE id = ?1",
    "DELETE FROM entries WHERE queue_id = ?1",
    "INSERT INTO entries(queue_id, key, data, sender_user, sender_pid, sender_host, sent_at)"
    " SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS(SELECT 1 FROM queues WHERE id = ?1)",
    "DELETE FROM entries WHERE id = ?1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 ORDER BY id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 ORDER BY id DESC LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key = ?2 ORDER BY key, id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key < ?2 ORDER BY key, id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key <= ?2 ORDER BY key, id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key > ?2 ORDER BY key, id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key >= ?2 ORDER BY key, id LIMIT 1",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 ORDER BY id LIMIT ?2",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 ORDER BY id DESC LIMIT ?2",
    "SELECT " ENTRY_COLUMNS " FROM entries WHERE queue_id = ?1 AND key IS NOT NULL ORDER BY key, id LIMIT ?2",
    "SELECT page_count, freelist_count, page_size FROM pragma_page_count, pragma_freelist_count,"
    " pragma_page_size",
};

}  // namespace sqlite
}  // namespace dq
