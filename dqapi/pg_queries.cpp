// The SQL texts of the PostgreSQL backend; see pg_queries.h. The macros
// only assemble the texts and end with this file.
#include "pg_queries.h"

namespace dq {
namespace pgsql {

const char kPlannerOptions[] = "-c enable_seqscan=off -c enable_bitmapscan=off -c enable_sort=off";

// Made in one implicit transaction under an advisory lock, so clients that
// start at once wait for each other; IF NOT EXISTS keeps a second run
// harmless. Every role that may connect to the database may use the tables:
// who may use which queue is the engine's access rule.
const char kSchema[] =
    "SELECT pg_advisory_xact_lock(4995114935772954673);"
    "CREATE TABLE IF NOT EXISTS dq_meta(name text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dq_queues("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"   // never reused
    " name bytea NOT NULL UNIQUE,"                          // bytes, ordered as bytes
    " max_length integer NOT NULL, seq smallint NOT NULL, force boolean NOT NULL,"
    " sender boolean NOT NULL, shared boolean NOT NULL, key_length smallint NOT NULL,"
    " text bytea NOT NULL, owner text NOT NULL, created bigint NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dq_entries("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"   // arrival order
    " queue_id bigint NOT NULL REFERENCES dq_queues ON DELETE CASCADE,"
    " key bytea NOT NULL,"                                  // empty on non-keyed queues
    " data bytea NOT NULL, sender_user bytea, sender_pid bigint, sender_host bytea,"
    " sent_at bigint NOT NULL);"
    // One index serves every order: with the key empty, key-then-arrival
    // order is arrival order, and read backwards it is newest first.
    "CREATE INDEX IF NOT EXISTS dq_entries_take ON dq_entries(queue_id, key, id);"
    // A take that must survive a failover leaves the entry here under the
    // call's token, in the take's own transaction (see "Claims" in
    // pg_store.cpp); added to tables of the first layout as they open.
    "CREATE TABLE IF NOT EXISTS dq_claims("
    " token bigint PRIMARY KEY, entry_id bigint NOT NULL, queue_id bigint NOT NULL,"
    " key bytea NOT NULL, data bytea NOT NULL, sender_user bytea, sender_pid bigint,"
    " sender_host bytea, sent_at bigint NOT NULL);"
    "INSERT INTO dq_meta VALUES('schema_version', '1') ON CONFLICT(name) DO NOTHING;"
    "GRANT SELECT ON dq_meta TO PUBLIC;"
    "GRANT SELECT, INSERT, UPDATE, DELETE ON dq_queues, dq_entries, dq_claims TO PUBLIC;";

#define QUEUE_COLUMNS "id, name, max_length, seq, force, sender, shared, key_length, text, owner, created"
#define ENTRY_COLUMNS "key, data, sender_user, sender_pid, sender_host, sent_at"
// The statement's last SELECT yields one row per queue it changed, and in
// that row sets the durability of its transaction and names the queue to
// its waiters; both act at the commit that follows.
#define DURABILITY(n) "set_config('synchronous_commit', $" #n "::text, true)"
#define NEXT(condition, order) \
    "SELECT ctid, length(data) AS size FROM dq_entries WHERE queue_id = $1::bigint" condition \
    " ORDER BY " order " LIMIT 1 FOR UPDATE SKIP LOCKED"
#define FORWARD "key, id"
#define BACKWARD "key DESC, id DESC"
// $1 queue id, $2 key, $3 buffer bytes. Columns: queue alive, size,
// ENTRY_COLUMNS, and the notification. The delete finds its row by the
// locked row's address (which cannot change while the lock is held), so no
// plan can turn it into a search of the table.
#define TAKE_ANY(next, claim, durability) \
    "WITH next AS (" next ")," \
    " taken AS (DELETE FROM dq_entries WHERE ctid = (SELECT ctid FROM next WHERE size <= $3::bigint)" \
    "  RETURNING id, queue_id, " ENTRY_COLUMNS ")" claim \
    " SELECT EXISTS(SELECT 1 FROM dq_queues WHERE id = $1::bigint), next.size," \
    "  taken.key, taken.data, taken.sender_user, taken.sender_pid, taken.sender_host, taken.sent_at," \
    "  set_config('synchronous_commit', " durability ", true)," \
    "  CASE WHEN next.size > $3::bigint THEN pg_notify('dq_' || $1::bigint, '') END, taken.id" \
    " FROM (SELECT 1) one LEFT JOIN next ON true LEFT JOIN taken ON true"
// $4 this call's token, $5 the token of this connection's previous claim,
// whose entry was delivered (or 0).
#define CLAIM \
    ", claimed AS (INSERT INTO dq_claims SELECT $4::bigint, id, queue_id, " ENTRY_COLUMNS " FROM taken)," \
    " delivered AS (DELETE FROM dq_claims WHERE token = $5::bigint)"
#define TAKE(next) TAKE_ANY(next, "", "'off'")
#define TAKE_CLAIMED(next) TAKE_ANY(next, CLAIM, "'on'")

// Every take in the order of Statement. The oldest-first take starts at the
// entry $2 (see "Dead rows" in pg_store.cpp); the newest-first one names $2
// (null) only so that every take binds the same. For NE, every smaller key
// comes before every larger one, so two index ranges replace a scan past
// the equal keys.
#define EVERY_TAKE(TAKE_FORM) \
    TAKE_FORM(NEXT(" AND key = ''::bytea AND id >= $2::bigint", FORWARD)), \
    TAKE_FORM(NEXT(" AND $2::bytea IS NULL", BACKWARD)), \
    TAKE_FORM(NEXT(" AND key = $2::bytea", FORWARD)), TAKE_FORM(NEXT(" AND key < $2::bytea", FORWARD)), \
    TAKE_FORM(NEXT(" AND key <= $2::bytea", FORWARD)), TAKE_FORM(NEXT(" AND key > $2::bytea", FORWARD)), \
    TAKE_FORM(NEXT(" AND key >= $2::bytea", FORWARD)), \
    TAKE_FORM("SELECT * FROM (" NEXT(" AND key < $2::bytea", FORWARD) ") below" \
              " UNION ALL SELECT * FROM (" NEXT(" AND key > $2::bytea", FORWARD) ") above LIMIT 1")

const char *const kStatementText[kStatementCount] = {
    "SELECT " QUEUE_COLUMNS " FROM dq_queues WHERE name = $1::bytea",
    "SELECT " QUEUE_COLUMNS " FROM dq_queues ORDER BY name",
    "WITH added AS (INSERT INTO dq_queues(name, max_length, seq, force, sender, shared, key_length,"
    " text, owner, created) VALUES($1::bytea, $2::integer, $3::smallint, $4::boolean, $5::boolean,"
    " $6::boolean, $7::smallint, $8::bytea, $9::text, extract(epoch FROM now())::bigint)"
    " ON CONFLICT(name) DO NOTHING RETURNING id) SELECT " DURABILITY(10) " FROM added",
    "SELECT 1 FROM dq_queues WHERE id = $1::bigint",
    "SELECT EXISTS(SELECT 1 FROM dq_queues WHERE id = $1::bigint),"
    " (SELECT count(*) FROM dq_entries WHERE queue_id = $1::bigint)",
    "WITH gone AS (DELETE FROM dq_queues WHERE id = $1::bigint RETURNING id)"
    " SELECT " DURABILITY(2) ", pg_notify('dq_' || id, '') FROM gone",
    "WITH cleared AS (DELETE FROM dq_entries WHERE queue_id = $1::bigint)"
    " SELECT " DURABILITY(2) ", pg_notify('dq_' || id, '') FROM dq_queues WHERE id = $1::bigint",
    "WITH added AS (INSERT INTO dq_entries(queue_id, key, data, sender_user, sender_pid, sender_host,"
    " sent_at) VALUES($1::bigint, $2::bytea, $3::bytea, $4::bytea, $5::bigint, $6::bytea,"
    " extract(epoch FROM now())::bigint) RETURNING queue_id)"
    " SELECT " DURABILITY(7) ", pg_notify('dq_' || queue_id, '') FROM added",
    EVERY_TAKE(TAKE),
    EVERY_TAKE(TAKE_CLAIMED),
    // $1 the token of a take whose answer was lost. A claim inserted by a
    // transaction still in progress (its session waiting for the standby)
    // is not seen, but its key is: this insert waits until it ends, and
    // then adds a placeholder only when it never made the claim.
    "WITH mark AS (INSERT INTO dq_claims VALUES($1::bigint, 0, 0, '', '', NULL, NULL, NULL, 0)"
    " ON CONFLICT(token) DO NOTHING) SELECT set_config('synchronous_commit', 'off', true)",
    // $1 as above, once that transaction ended: its entry goes back in its
    // place, unless its queue is gone (or it is the placeholder).
    "WITH claim AS (DELETE FROM dq_claims WHERE token = $1::bigint RETURNING *),"
    " restored AS (INSERT INTO dq_entries(id, queue_id, " ENTRY_COLUMNS ") OVERRIDING SYSTEM VALUE"
    "  SELECT entry_id, queue_id, " ENTRY_COLUMNS " FROM claim"
    "  WHERE entry_id <> 0 AND EXISTS(SELECT 1 FROM dq_queues WHERE id = claim.queue_id) RETURNING queue_id)"
    " SELECT set_config('synchronous_commit', 'on', true), pg_notify('dq_' || queue_id, '') FROM restored",
    "SELECT " ENTRY_COLUMNS " FROM dq_entries WHERE queue_id = $1::bigint ORDER BY " FORWARD
    " LIMIT $2::bigint",
    "SELECT " ENTRY_COLUMNS " FROM dq_entries WHERE queue_id = $1::bigint ORDER BY " BACKWARD
    " LIMIT $2::bigint",
};

}  // namespace pgsql
}  // namespace dq
