// The SQL texts of the PostgreSQL backend; see queries.h. The macros
// only assemble the texts and end with this file.
/*
** Access. Client roles hold no privilege on the tables: they can neither
** read nor lock them. They reach the queues only through the functions
** below, which run as the role that made them (SECURITY DEFINER), with the
** search path fixed to the tables' schema (or every name qualified: see
** "Qualified functions" in sql_text.h), and apply the access rule to
** session_user, which SET ROLE cannot change: a private queue (shared
** false) is for its owner alone. The owner of a new queue and the sender of
** an entry are session_user too, never a value the client passes. Every
** member of dq_client may see the queues' names, attributes and entry
** counts. The functions' owner, superusers and BYPASSRLS roles are outside
** this; a deployment of several roles runs dqadmin setup as a role no client
** logs in as.
**
** Channels. Each queue notifies on a channel named by a random text of its
** row (dq_queues.channel), which no client role can read but through
** dq_channel, and that only for a queue it may use: a role that is no
** member, or a member kept out of a private queue, can neither wake the
** queue's waiters nor watch its activity, as LISTEN and NOTIFY take any name
** from any role. The queue rows the other functions answer leave it out.
**
** To add a function: write it in kSchemaObjects with a name starting dq_
** (the grant below covers every such function its owner made), call it from
** a statement in statements.def, and raise the schema version when a
** deployed schema lacks it.
*/
#include "postgres/queries.h"
#include "postgres/sql_text.h"
#include "postgres/take_start.h"

#include "rules.h"

namespace dq {
namespace pgsql {

// Plans, and planning once (see "Planner" in connection.cpp), a bound on
// every lock wait, so that a session holding a lock makes our calls answer
// busy, not hang, and the durability of a relaxed write, which the send and
// the take then need not set on each call (see "Durability" there).
const char kSessionOptions[] =
    "-c enable_seqscan=off -c enable_bitmapscan=off -c enable_sort=off -c enable_incremental_sort=off"
    " -c plan_cache_mode=force_generic_plan -c lock_timeout=5s -c synchronous_commit=off";

const char kProbe[] =
    "SELECT to_regclass('dq_meta') IS NOT NULL, to_regprocedure('dq_session()') IS NOT NULL,"
    " coalesce(has_function_privilege(to_regprocedure('dq_session()'), 'EXECUTE'), false),"
    " session_user::text, current_schema() IS NULL, current_setting('search_path'),"
    " coalesce(pg_has_role(session_user, (SELECT oid FROM pg_roles WHERE rolname = 'dq_client'),"
    " 'MEMBER'), false), EXISTS(SELECT FROM pg_catalog.pg_roles WHERE rolname = 'dq_client')";

const char kUnusableSchema[] =
    "SELECT count(*) > 0 FROM pg_catalog.pg_namespace n WHERE n.nspname = $1"
    " AND NOT pg_catalog.has_schema_privilege(n.oid, 'USAGE')";

#define OUR_SCHEMA "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())"

// The lock is on our own table, which only its owner (and superusers) may
// lock: an advisory lock, which any role may take under any key, let any
// role hold every setup and upgrade out. Its making is the one step that is
// not serialized; see makeSchema in connection.cpp.
const char kSchemaPrologue[] =
    "SELECT set_config('search_path', quote_ident(current_schema()) || ', pg_temp', true);"
    "CREATE TABLE IF NOT EXISTS dq_meta(name text PRIMARY KEY, value text NOT NULL);"
    "LOCK TABLE dq_meta IN SHARE ROW EXCLUSIVE MODE;";

const char kSchemaVersionLocked[] =
    "SELECT coalesce((SELECT value::integer FROM dq_meta WHERE name = 'schema_version'), 0)";

// A step that changes a table locks it whole; one that took dq_queues
// before dq_entries waited for a send that held dq_entries and wanted
// dq_queues, which waited for it.
const char kSchemaLocks[] =
    "DO $d$ DECLARE t text; BEGIN"
    " FOREACH t IN ARRAY ARRAY['dq_entries', 'dq_queues', 'dq_claims'] LOOP"
    "  IF to_regclass(t) IS NOT NULL THEN EXECUTE format('LOCK TABLE %I IN ACCESS EXCLUSIVE MODE', t);"
    "  END IF;"
    " END LOOP; END $d$;";

const char kBegin[] = "BEGIN";
const char kCommit[] = "COMMIT";
const char kRollback[] = "ROLLBACK";

// Roles are the cluster's, so one dq_client serves every database; two
// setups at once may both find it missing.
const char kSetupRoles[] =
    "DO $d$ BEGIN"
    " IF NOT EXISTS(SELECT FROM pg_roles WHERE rolname = 'dq_client') THEN"
    "  BEGIN CREATE ROLE dq_client NOLOGIN;"
    "  EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END;"
    " END IF; END $d$;";

// Tables an earlier client role made become the setup role's. Functions of
// ours owned by another role are dropped and made again rather than taken
// over: one planted under our names must never come to run as this role.
const char kTakeOver[] =
    "DO $d$ DECLARE r record; BEGIN"
    " FOR r IN SELECT c.oid::regclass AS t FROM pg_class c WHERE c.relnamespace = " OUR_SCHEMA
    "  AND c.relname IN ('dq_meta', 'dq_queues', 'dq_entries', 'dq_claims', 'dq_redelivery', 'dq_held',"
    "   'dq_deliveries') AND c.relkind = 'r'"
    "  AND c.relowner <> (SELECT oid FROM pg_roles WHERE rolname = current_user) LOOP"
    "  EXECUTE format('ALTER TABLE %s OWNER TO %I', r.t, current_user);"
    " END LOOP;"
    " FOR r IN SELECT p.oid::regprocedure AS f FROM pg_proc p WHERE p.pronamespace = " OUR_SCHEMA
    "  AND p.proname LIKE 'dq\\_%'"
    "  AND p.proowner <> (SELECT oid FROM pg_roles WHERE rolname = current_user) LOOP"
    "  EXECUTE format('DROP FUNCTION %s', r.f);"
    " END LOOP; END $d$;";

#define DURABILITY " PERFORM set_config('synchronous_commit', p_sync, true);"
#define DURABILITY_AND_NOTIFY \
    " PERFORM set_config('synchronous_commit', p_sync, true), pg_notify(v_channel, '');"

#define FORWARD "e.key, e.id"
#define BACKWARD "e.key DESC, e.id DESC"
#define Q_KEYED(op) Q_NEXT(" AND e.key " OP(op) " p_key", FORWARD)
#define ENTRY_PARAMS "OUT e_key bytea, OUT e_data bytea, OUT e_sender_user bytea," \
                     " OUT e_sender_pid bigint, OUT e_sender_host bytea, OUT e_sent_at bigint"
#define ENTRY_OUT "e_key bytea, e_data bytea, e_sender_user bytea, e_sender_pid bigint," \
                  " e_sender_host bytea, e_sent_at bigint"
#define ENTRY_COLUMNS "e.key, e.data, e.sender_user, e.sender_pid, e.sender_host, e.sent_at"
#define QUEUE_OUT "id bigint, name bytea, max_length integer, seq smallint, force boolean, sender boolean," \
                  " shared boolean, key_length smallint, text bytea, owner text, created bigint, redeliver integer," \
                  " exception_queue bytea, lease integer"
#define QUEUE_COLUMNS "q.id, q.name, q.max_length, q.seq, q.force, q.sender, q.shared, q.key_length, q.text," \
                      " q.owner, q.created, coalesce(r.max, 0), coalesce(r.exception_queue, ''::bytea)," \
                      " coalesce(r.lease_seconds, 0)"

#define SESSION_USER "session_user::pg_catalog.text"
#define Q_CHECK_ACCESS \
    " SELECT q.shared OR q.owner " EQ " " SESSION_USER ", q.owner" \
    " INTO v_ok, v_owner FROM @.dq_queues q WHERE q.id " EQ " p_id;"
#define Q_REFUSE_OTHERS \
    " IF NOT v_ok THEN RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege'," \
    "  MESSAGE = 'the queue is private to role ' " OP("||") " v_owner; END IF;"
// One more of the queue's receives, for the entry row being deleted, by the
// counter the entry carries: no look at the queue's row, which cost a take
// 5 us, even as a subquery left unrun. Null when the queue has none.
#define Q_COUNT_TAKE(row) " pg_catalog.nextval(" row ".receives)"
// The queue's channel is a secret of its row (see "Channels").
#define Q_NOTIFY_CALL \
    " pg_catalog.pg_notify((SELECT c.channel FROM @.dq_queues c WHERE c.id " EQ " p_id), '')"
// Both from one look at the queue's row (a look is 2 us of a send).
#define Q_NOTIFY_AND_COUNT_CALL(column) \
    " (SELECT pg_catalog.nextval(c." column ") FROM @.dq_queues c" \
    "  CROSS JOIN LATERAL pg_catalog.pg_notify(c.channel, '') n WHERE c.id " EQ " p_id)"
// A write's durability when the call asks for one (p_sync not null), for
// its transaction alone; else the session's own stands.
#define Q_SYNC_CALL \
    " CASE WHEN p_sync IS NOT NULL THEN pg_catalog.set_config('synchronous_commit', p_sync, true) END"
// The next entry, if session_user may take it: the rule is a one-time
// filter of the same statement, so a refused role locks no entry at all.
#define Q_NEXT(condition, order) \
    " SELECT e.ctid, pg_catalog.length(e.data) INTO v_at, size FROM @.dq_entries e" \
    " WHERE e.queue_id " EQ " p_id" condition \
    " AND (SELECT q.shared OR q.owner " EQ " " SESSION_USER " FROM @.dq_queues q WHERE q.id " EQ " p_id)" \
    " ORDER BY " order " LIMIT 1 FOR UPDATE SKIP LOCKED;"
// The same entry taken in one statement when it fits p_room: the row the
// subquery locks is deleted by its address (kept locked when it does not
// fit). The rule is read from the entry's copy of its queue's owner and
// access (saving the look at the queue's row, 12 us of a take); an entry
// the copy does not let through asks dq_allowed, which raises the refusal
// before any entry is locked. Nothing taken leaves e_id null; seen is what
// e_seen answers.
#define Q_TAKE_NEXT(condition, order, seen) \
    " DELETE FROM @.dq_entries d WHERE d.ctid " EQ " (SELECT e.ctid FROM @.dq_entries e" \
    "  WHERE e.queue_id " EQ " p_id" condition \
    "  AND (e.shared OR e.owner " EQ " " SESSION_USER " OR @.dq_allowed(e.queue_id))" \
    "  ORDER BY " order " LIMIT 1 FOR UPDATE SKIP LOCKED)" \
    " AND pg_catalog.length(d.data) " OP("<=") " p_room" \
    " RETURNING true, pg_catalog.length(d.data), d.id, d.key, d.data, d.sender_user, d.sender_pid," \
    "  d.sender_host, d.sent_at, " seen "," Q_SYNC_CALL "," Q_COUNT_TAKE("d") \
    " INTO alive, size, e_id, e_key, e_data, e_sender_user, e_sender_pid, e_sender_host, e_sent_at, e_seen," \
    "  v_owner, v_counted;"
#define Q_KEYED_TAKE(op) Q_TAKE_NEXT(" AND e.key " OP(op) " p_key", FORWARD, "NULL")

static_assert(dq::kLongestText == 50 && dq::kLargestEntry == 16777216 && dq::kLargestKey == 256 &&
                  DQ_QUEUE_NAME_SIZE == 22,
              "dq_create's limits are the C API's");

// The version kSchemaObjects writes, the one connect() checks.
#define Q_SCHEMA_VERSION 14
#define Q_TEXT_OF_(x) #x
#define Q_TEXT_OF(x) Q_TEXT_OF_(x)
static_assert(Q_SCHEMA_VERSION == kSchemaVersion, "the tables are marked with the engine's schema version");

const char kSchemaObjects[] =
    "CREATE TABLE IF NOT EXISTS dq_queues("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"   // never reused
    " name bytea NOT NULL UNIQUE,"                          // bytes, ordered as bytes
    " max_length integer NOT NULL, seq smallint NOT NULL, force boolean NOT NULL,"
    " sender boolean NOT NULL, shared boolean NOT NULL, key_length smallint NOT NULL,"
    " text bytea NOT NULL, owner text NOT NULL, created bigint NOT NULL);"
    // Each queue's notification channel, a random name no role can guess
    // (see "Channels"); queues of an earlier schema get theirs here.
    "ALTER TABLE dq_queues ADD COLUMN IF NOT EXISTS channel text;"
    "ALTER TABLE dq_queues ALTER COLUMN channel SET DEFAULT"
    " 'dq_' || replace(gen_random_uuid()::text, '-', '');"
    "UPDATE dq_queues SET channel = DEFAULT WHERE channel IS NULL;"
    // Each queue's sends and receives, counted for dqadmin stats by a
    // sequence each that the send and the take advance (see dq_counters).
    "ALTER TABLE dq_queues ADD COLUMN IF NOT EXISTS sends regclass, ADD COLUMN IF NOT EXISTS receives regclass;"
    "CREATE TABLE IF NOT EXISTS dq_entries("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"   // arrival order
    // No foreign key: its check locked the queue's row on every send (a
    // third of a send's cost); dq_drop removes the entries itself.
    " queue_id bigint NOT NULL,"
    " key bytea NOT NULL,"                                  // empty on non-keyed queues
    " data bytea NOT NULL, sender_user bytea, sender_pid bigint, sender_host bytea,"
    " sent_at bigint NOT NULL);"
    // One index serves every order: with the key empty, key-then-arrival
    // order is arrival order, and read backwards it is newest first.
    "CREATE INDEX IF NOT EXISTS dq_entries_take ON dq_entries(queue_id, key, id);"
    "ALTER TABLE dq_entries DROP CONSTRAINT IF EXISTS dq_entries_queue_id_fkey;"
    // Each entry carries its queue's access and owner, which never change,
    // for the take's rule (see Q_TAKE_NEXT); entries of an earlier schema
    // get them here, one that lacks them still goes by its queue's row.
    "ALTER TABLE dq_entries ADD COLUMN IF NOT EXISTS shared boolean, ADD COLUMN IF NOT EXISTS owner text;"
    "UPDATE dq_entries e SET shared = q.shared, owner = q.owner FROM dq_queues q"
    " WHERE e.owner IS NULL AND q.id = e.queue_id;"
    // The transaction that made each entry, for the take's look behind its
    // start (see "Dead rows" in pg_store.cpp): an entry committed after a
    // take whose snapshot saw its transaction in progress is found by it.
    // The default is set apart from the column, so no table is rewritten.
    "ALTER TABLE dq_entries ADD COLUMN IF NOT EXISTS tx xid8;"
    "ALTER TABLE dq_entries ALTER COLUMN tx SET DEFAULT pg_current_xact_id();"
    "CREATE INDEX IF NOT EXISTS dq_entries_tx ON dq_entries(queue_id, tx, id);"
    // Each entry carries its queue's receive counter, which never changes,
    // for the take's count (see Q_COUNT_TAKE); every write of an entry sets
    // it, and entries of an earlier schema get it once their queue has
    // counters (after dq_counters below).
    "ALTER TABLE dq_entries ADD COLUMN IF NOT EXISTS receives regclass;"
    // A take that must survive a failover leaves its entry here under the
    // call's token, in its own transaction (see "Claims" in pg_store.cpp).
    "CREATE TABLE IF NOT EXISTS dq_claims("
    " token bigint PRIMARY KEY, entry_id bigint NOT NULL, queue_id bigint NOT NULL,"
    " key bytea NOT NULL, data bytea NOT NULL, sender_user bytea, sender_pid bigint,"
    " sender_host bytea, sent_at bigint NOT NULL);"
    // When each claim was made, so that claims no process will ask for
    // again can go (dq_forget_claims); those of an earlier schema count from
    // the upgrade. The take's insert leaves it to the default.
    "ALTER TABLE dq_claims ADD COLUMN IF NOT EXISTS made_at timestamptz NOT NULL DEFAULT now();"
    "CREATE INDEX IF NOT EXISTS dq_claims_made_at ON dq_claims(made_at);"
    "INSERT INTO dq_meta VALUES('schema_version', '" Q_TEXT_OF(Q_SCHEMA_VERSION) "')"
    " ON CONFLICT(name) DO UPDATE SET value = excluded.value;"
    "REVOKE ALL ON dq_meta, dq_queues, dq_entries, dq_claims FROM PUBLIC;"

    FUNCTION("dq_session(OUT who text, OUT version integer)", "record")
    " BEGIN who := session_user::text;"
    " SELECT m.value::integer INTO version FROM dq_meta m WHERE m.name = 'schema_version';"
    END_FUNCTION

    // Queue rows without the channel, which dq_channel alone gives; those
    // of earlier schemas, which answered whole rows, go (the answer's type
    // cannot change under a function).
    "DO $d$ BEGIN IF EXISTS(SELECT FROM pg_proc WHERE oid = to_regprocedure('dq_find(bytea)')"
    "  AND (prorettype = 'dq_queues'::regtype OR NOT 'redeliver' = ANY(proargnames))) THEN"
    " DROP FUNCTION dq_find(bytea); DROP FUNCTION IF EXISTS dq_list(); END IF; END $d$;"
    FUNCTION("dq_find(p_name bytea)", "TABLE(" QUEUE_OUT ")")
    " BEGIN RETURN QUERY SELECT " QUEUE_COLUMNS " FROM dq_queues q LEFT JOIN dq_redelivery r ON r.queue_id = q.id"
    "  WHERE q.name = p_name;"
    END_FUNCTION

    FUNCTION("dq_list()", "TABLE(" QUEUE_OUT ")")
    " BEGIN RETURN QUERY SELECT " QUEUE_COLUMNS " FROM dq_queues q LEFT JOIN dq_redelivery r ON r.queue_id = q.id"
    "  ORDER BY q.name;"
    END_FUNCTION

    // The channel of queue p_id, for a role that may use the queue; null
    // when the queue is gone.
    FUNCTION("dq_channel(p_id bigint)", "text")
    " DECLARE v_ok boolean; v_owner text; v_channel text; BEGIN"
    CHECK_ACCESS(", q.channel", ", v_channel")
    " IF NOT FOUND THEN RETURN NULL; END IF;"
    REFUSE_OTHERS
    " RETURN v_channel;"
    END_FUNCTION

    FUNCTION("dq_count(p_id bigint, OUT alive boolean, OUT entries bigint)", "record")
    " BEGIN alive := EXISTS(SELECT 1 FROM dq_queues q WHERE q.id = p_id);"
    " entries := (SELECT count(*) FROM dq_entries e WHERE e.queue_id = p_id);"
    END_FUNCTION

    // What dqadmin stats shows beside the count, as openly as the count:
    // the sends and receives are null for a queue without counters. Those
    // of schema 9 and before answered no counts (the answer's type cannot
    // change under a function).
    "DROP FUNCTION IF EXISTS dq_measure(bigint);"
    FUNCTION("dq_measure(p_id bigint, OUT alive boolean, OUT entries bigint, OUT bytes bigint,"
             " OUT oldest bigint, OUT sends bigint, OUT receives bigint)", "record")
    " DECLARE v_sends regclass; v_receives regclass; BEGIN"
    " SELECT q.sends, q.receives INTO v_sends, v_receives FROM dq_queues q WHERE q.id = p_id;"
    " alive := FOUND;"
    " SELECT count(*), coalesce(sum(octet_length(e.data)), 0), coalesce(min(e.sent_at), 0)"
    "  INTO entries, bytes, oldest FROM dq_entries e WHERE e.queue_id = p_id;"
    " IF v_sends IS NOT NULL AND v_receives IS NOT NULL THEN"
    "  sends := coalesce(pg_sequence_last_value(v_sends), 0);"
    "  receives := coalesce(pg_sequence_last_value(v_receives), 0);"
    " END IF;"
    END_FUNCTION

    // Queue p_id's counters, when it has none yet. A sequence per count:
    // nextval writes no row version and waits for no row lock, so counting
    // leaves no dead row behind and queues no send behind another, and
    // only its first use in a checkpoint interval is written ahead. It is
    // not undone with its transaction: a send or take rolled back after it
    // counts all the same.
    FUNCTION("dq_counters(p_id bigint)", "void")
    " BEGIN"
    " IF NOT EXISTS(SELECT FROM dq_queues q WHERE q.id = p_id AND q.sends IS NULL) THEN RETURN; END IF;"
    " EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I', 'dq_sends_' || p_id);"
    " EXECUTE format('CREATE SEQUENCE IF NOT EXISTS %I', 'dq_receives_' || p_id);"
    " UPDATE dq_queues q SET sends = to_regclass(quote_ident('dq_sends_' || p_id)),"
    "  receives = to_regclass(quote_ident('dq_receives_' || p_id)) WHERE q.id = p_id;"
    END_FUNCTION
    // Queues of an earlier schema count from here on.
    "SELECT dq_counters(q.id) FROM dq_queues q WHERE q.sends IS NULL;"
    "UPDATE dq_entries e SET receives = q.receives FROM dq_queues q"
    " WHERE e.receives IS NULL AND q.receives IS NOT NULL AND q.id = e.queue_id;"

    // The name and attributes are checked as the C API checks them (names
    // and texts end at their first NUL there), so that no member calling
    // the function itself makes a queue no call can reach or read whole.
    FUNCTION("dq_create(p_name bytea, p_max integer, p_seq smallint, p_force boolean,"
             " p_sender boolean, p_shared boolean, p_key smallint, p_text bytea, p_sync text)",
             "boolean")
    " DECLARE v_id bigint; BEGIN"
    " IF length(p_name) NOT BETWEEN 1 AND 21 OR position(decode('00', 'hex') IN p_name) > 0"
    "  OR p_max NOT BETWEEN 1 AND 16777216"
    "  OR p_seq NOT BETWEEN 0 AND 2 OR p_key <> 0 AND p_seq <> 2 OR p_key NOT BETWEEN 0 AND 256"
    "  OR p_seq = 2 AND p_key = 0 OR length(p_text) > 50 OR position(decode('00', 'hex') IN p_text) > 0 THEN"
    "  RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value', MESSAGE = 'attribute out of range';"
    " END IF;"
    " INSERT INTO dq_queues(name, max_length, seq, force, sender, shared, key_length, text, owner,"
    "  created) VALUES(p_name, p_max, p_seq, p_force, p_sender, p_shared, p_key, p_text,"
    "  session_user::text, extract(epoch FROM now())::bigint) ON CONFLICT(name) DO NOTHING"
    "  RETURNING id INTO v_id;"
    " IF NOT FOUND THEN RETURN false; END IF;"
    " PERFORM dq_counters(v_id);"
    DURABILITY
    " RETURN true;"
    END_FUNCTION

    FUNCTION("dq_drop(p_id bigint, p_sync text)", "boolean")
    " DECLARE v_ok boolean; v_owner text; v_channel text; v_sends regclass; v_receives regclass; BEGIN"
    CHECK_ACCESS(", q.channel", ", v_channel")
    " IF NOT FOUND THEN RETURN false; END IF;"
    REFUSE_OTHERS
    " PERFORM dq_forget_held(p_id, true);"
    " DELETE FROM dq_queues q WHERE q.id = p_id RETURNING q.sends, q.receives INTO v_sends, v_receives;"
    " IF NOT FOUND THEN RETURN false; END IF;"
    // A send that found the queue before this commits may still add an
    // entry after it: one no call can reach, as ids are never reused. (Its
    // count, which waits for this, then finds no sequence and fails it.)
    " DELETE FROM dq_entries e WHERE e.queue_id = p_id;"
    " IF v_sends IS NOT NULL THEN EXECUTE format('DROP SEQUENCE IF EXISTS %s', v_sends); END IF;"
    " IF v_receives IS NOT NULL THEN EXECUTE format('DROP SEQUENCE IF EXISTS %s', v_receives); END IF;"
    DURABILITY_AND_NOTIFY
    " RETURN true;"
    END_FUNCTION

    FUNCTION("dq_clear(p_id bigint, p_sync text)", "boolean")
    " DECLARE v_ok boolean; v_owner text; v_channel text; BEGIN"
    CHECK_ACCESS(", q.channel", ", v_channel")
    " IF NOT FOUND THEN RETURN false; END IF;"
    REFUSE_OTHERS
    " DELETE FROM dq_entries e WHERE e.queue_id = p_id;"
    " PERFORM dq_forget_held(p_id, false);"
    DURABILITY_AND_NOTIFY
    " RETURN true;"
    END_FUNCTION

    // The sender is recorded when the queue records senders, as
    // session_user; the process and host are the client's word. The rule,
    // the queue's limits, the insert, the durability and the notification
    // are one statement (each statement of a function costs its own start
    // and end, 4 us of a send); only a send that inserted nothing looks why.
    // A hot path: written qualified (see "Qualified functions" in
    // sql_text.h), without a fixed search path. It answers an integer (1 sent, 0 no such queue),
    // which libpq's function call reads into an int and never past it (see
    // "Function call" in pg_store.cpp); the boolean of earlier schemas goes
    // (only then, so that its oid stays what connected clients hold).
    "DO $d$ BEGIN IF EXISTS(SELECT FROM pg_proc"
    " WHERE oid = to_regprocedure('dq_send(bigint, bytea, bytea, bigint, bytea, text)')"
    "  AND prorettype = 'boolean'::regtype) THEN"
    " DROP FUNCTION dq_send(bigint, bytea, bytea, bigint, bytea, text); END IF; END $d$;"
    QUALIFIED_FUNCTION("dq_send(p_id bigint, p_key bytea, p_data bytea, p_pid bigint, p_host bytea,"
                       " p_sync text)", "integer")
    " DECLARE v_ok boolean; v_owner pg_catalog.text; v_counted bigint; BEGIN"
    // The transaction id before the entry's id (see Q_SNAPSHOT).
    " PERFORM pg_catalog.pg_current_xact_id();"
    " INSERT INTO @.dq_entries(queue_id, key, data, sender_user, sender_pid, sender_host, sent_at, shared,"
    "  owner, receives)"
    "  SELECT p_id, p_key, p_data,"
    "  CASE WHEN q.sender THEN pg_catalog.convert_to(session_user::pg_catalog.text,"
    "   pg_catalog.pg_client_encoding()) END,"
    "  CASE WHEN q.sender THEN p_pid END, CASE WHEN q.sender THEN p_host END,"
    "  extract(epoch FROM pg_catalog.now())::bigint, q.shared, q.owner, q.receives"
    "  FROM @.dq_queues q WHERE q.id " EQ " p_id AND (q.shared OR q.owner " EQ " " SESSION_USER ")"
    "  AND pg_catalog.length(p_data) " OP("<=") " q.max_length"
    "  AND pg_catalog.length(p_key) " EQ " CASE WHEN q.seq " EQ " 2 THEN q.key_length ELSE 0 END"
    "  RETURNING" Q_SYNC_CALL "," Q_NOTIFY_AND_COUNT_CALL("sends") " INTO v_owner, v_counted;"
    " IF NOT FOUND THEN"
    Q_CHECK_ACCESS
    "  IF NOT FOUND THEN RETURN 0; END IF;"
    Q_REFUSE_OTHERS
    "  RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',"
    "   MESSAGE = 'the entry does not fit the queue';"
    " END IF;"
    " RETURN 1;"
    END_QUALIFIED_FUNCTION

    // One value always, read as a composite (one column costs the server
    // and the client less than nine: 18 us of a take): alive, then size null
    // when nothing matches, then the entry's columns null when it is kept
    // for not fitting p_room (a found entry shows that the queue exists).
    // The next entry is locked with SKIP LOCKED (concurrent takers pass over
    // each other's rows) and deleted by the locked row's address, which
    // cannot change while the lock is held, so no plan can turn it into a
    // search. The usual take is that one statement (Q_TAKE_NEXT); one that
    // took nothing looks again, the entry it may have locked included, to
    // tell none, no queue, no right and too large apart (and takes what it
    // finds that fits, an entry that came meanwhile). A kept entry is
    // announced again, so that a taker that skipped it while it was locked
    // looks once more. The two ranges of a not-equal take are left to that
    // second look: the first must not pass over an entry too large for the
    // buffer.
    // The oldest-first take starts at the entry p_from, or behind it
    // (Q_START, with p_since), and answers in e_seen the snapshot of the
    // usual statement's take (null from the second look and for the other
    // orders, which start nowhere), for the next take's p_since (see "Dead
    // rows" in pg_store.cpp). p_sync is the commit's synchronous_commit,
    // null for the session's; with a p_token the taken entry is claimed under it and
    // the claim p_previous (delivered by now) goes (see "Claims" there). A
    // hot path: written qualified, without a fixed search path.
    // Whether session_user may take from queue p_id, by the queue's row:
    // true, false when the queue is gone, or the refusal raised.
    QUALIFIED_FUNCTION("dq_allowed(p_id bigint)", "boolean")
    " DECLARE v_ok boolean; v_owner pg_catalog.text; BEGIN"
    Q_CHECK_ACCESS
    " IF NOT FOUND THEN RETURN false; END IF;"
    Q_REFUSE_OTHERS
    " RETURN true;"
    END_QUALIFIED_FUNCTION

    "DROP FUNCTION IF EXISTS dq_take(bigint, smallint, bytea, bigint);"
    "DROP FUNCTION IF EXISTS dq_take(bigint, smallint, bytea, bigint, bigint, text, bigint, bigint);"
    QUALIFIED_FUNCTION("dq_take(p_id bigint, p_order smallint, p_key bytea, p_room bigint, p_from bigint,"
                       " p_sync text, p_token bigint, p_previous bigint,"
                       " OUT alive boolean, OUT size bigint, " ENTRY_PARAMS ", OUT e_id bigint, OUT e_seen text,"
                       " p_since text DEFAULT NULL)", "record")
    " DECLARE v_ok boolean; v_owner pg_catalog.text; v_at pg_catalog.tid; v_counted bigint; BEGIN"
    " IF p_order " EQ " 0 THEN" Q_TAKE_NEXT(" AND e.key " EQ " ''::pg_catalog.bytea AND e.id " OP(">=") Q_START,
                                            FORWARD, Q_SNAPSHOT)
    " ELSIF p_order " EQ " 1 THEN" Q_TAKE_NEXT("", BACKWARD, "NULL")
    // One key range each; NE is left to the second look below.
#define DQ_COMPARISON(op, name, cxx, sql, order) " ELSIF p_order " EQ " " #order " THEN" Q_KEYED_TAKE(sql)
#define DQ_COMPARISON_SPLIT(op, name, cxx, sql, order)
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    " END IF;"
    // After the take, whose snapshot must come before the transaction's
    // first write (Q_SNAPSHOT).
    " IF p_previous IS NOT NULL THEN DELETE FROM @.dq_claims c WHERE c.token " EQ " p_previous; END IF;"
    " IF e_id IS NULL THEN"
    "  alive := true;"
    "  IF p_order " EQ " 0 THEN" Q_NEXT(" AND e.key " EQ " ''::pg_catalog.bytea AND e.id " OP(">=") Q_START,
                                        FORWARD)
    "  ELSIF p_order " EQ " 1 THEN" Q_NEXT("", BACKWARD)
#define DQ_COMPARISON(op, name, cxx, sql, order) "  ELSIF p_order " EQ " " #order " THEN" Q_KEYED(sql)
#define DQ_COMPARISON_SPLIT(op, name, cxx, sql, order)
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    // NE (the ELSE): every smaller key comes before every larger one, so two index ranges
    // replace a scan past the equal keys.
    "  ELSE" Q_KEYED("<")
    "   IF v_at IS NULL THEN" Q_KEYED(">") " END IF;"
    "  END IF;"
    // Nothing found: no entry, no queue, or no right to it.
    "  IF v_at IS NULL THEN"
    Q_CHECK_ACCESS
    "   alive := FOUND; size := NULL;"
    "   IF alive THEN" Q_REFUSE_OTHERS " END IF;"
    "   RETURN;"
    "  END IF;"
    "  IF size " OP(">") " p_room THEN PERFORM" Q_NOTIFY_CALL "; RETURN; END IF;"
    "  DELETE FROM @.dq_entries e WHERE e.ctid " EQ " v_at RETURNING e.id, " ENTRY_COLUMNS "," Q_SYNC_CALL ","
    Q_COUNT_TAKE("e")
    "   INTO e_id, e_key, e_data, e_sender_user, e_sender_pid, e_sender_host, e_sent_at, v_owner, v_counted;"
    " END IF;"
    " IF p_token IS NOT NULL THEN INSERT INTO @.dq_claims VALUES(p_token, e_id, p_id, e_key, e_data,"
    "  e_sender_user, e_sender_pid, e_sender_host, e_sent_at); END IF;"
    END_QUALIFIED_FUNCTION

    // A claim's end: forgotten (its entry was delivered), or restored (the
    // take's answer was lost): the entry goes back in its place unless its
    // queue is gone. A claim made by a transaction still in progress (its
    // session waiting for the standby) is not seen, but its key is: the
    // first insert waits until that transaction ends, and adds a
    // placeholder only when it never made the claim.
    FUNCTION("dq_unclaim(p_token bigint, p_restore boolean)", "void")
    " DECLARE v_queue bigint; BEGIN"
    " IF NOT p_restore THEN DELETE FROM dq_claims c WHERE c.token = p_token; RETURN; END IF;"
    " INSERT INTO dq_claims VALUES(p_token, 0, 0, '', '', NULL, NULL, NULL, 0)"
    "  ON CONFLICT(token) DO NOTHING;"
    " WITH claim AS (DELETE FROM dq_claims c WHERE c.token = p_token RETURNING c.*)"
    " INSERT INTO dq_entries(id, queue_id, key, data, sender_user, sender_pid, sender_host, sent_at,"
    "  shared, owner, receives)"
    "  OVERRIDING SYSTEM VALUE SELECT c.entry_id, c.queue_id, c.key, c.data, c.sender_user,"
    "  c.sender_pid, c.sender_host, c.sent_at, q.shared, q.owner, q.receives FROM claim c"
    "  JOIN dq_queues q ON q.id = c.queue_id WHERE c.entry_id <> 0"
    "  RETURNING queue_id INTO v_queue;"
    " IF v_queue IS NOT NULL THEN PERFORM pg_notify(q.channel, '') FROM dq_queues q WHERE q.id = v_queue; END IF;"
    END_FUNCTION

    // Removes the claims made over p_age_seconds ago and answers how many:
    // their process is dead or has not reached the server for that long
    // (see "Claims" in pg_store.cpp). Only those of queues session_user may use,
    // so that no member can drop the entries of another's private queue.
    FUNCTION("dq_forget_claims(p_age_seconds integer)", "bigint")
    " DECLARE v_count bigint; BEGIN"
    " DELETE FROM dq_claims c WHERE c.made_at < now() - make_interval(secs => p_age_seconds)"
    "  AND NOT EXISTS(SELECT FROM dq_queues q WHERE q.id = c.queue_id"
    "   AND NOT (q.shared OR q.owner = session_user::text));"
    " GET DIAGNOSTICS v_count = ROW_COUNT;"
    " RETURN v_count;"
    END_FUNCTION

    FUNCTION("dq_peek(p_id bigint, p_backward boolean, p_limit bigint)",
             "TABLE(" ENTRY_OUT ")")
    " DECLARE v_ok boolean; v_owner text; BEGIN"
    CHECK_ACCESS("", "")
    " IF NOT FOUND THEN RAISE EXCEPTION USING ERRCODE = 'no_data_found',"
    "  MESSAGE = 'the queue is gone'; END IF;"
    REFUSE_OTHERS
    " IF p_backward THEN RETURN QUERY SELECT " ENTRY_COLUMNS " FROM dq_entries e"
    "  WHERE e.queue_id = p_id ORDER BY " BACKWARD " LIMIT p_limit;"
    " ELSE RETURN QUERY SELECT " ENTRY_COLUMNS " FROM dq_entries e"
    "  WHERE e.queue_id = p_id ORDER BY " FORWARD " LIMIT p_limit; END IF;"
    END_FUNCTION

    // PUBLIC loses the EXECUTE every new function has; dq_client, once a
    // setup has made it, gains it on every function of ours.
    "DO $d$ DECLARE r record;"
    " client boolean := EXISTS(SELECT FROM pg_roles WHERE rolname = 'dq_client'); BEGIN"
    " FOR r IN SELECT p.oid::regprocedure AS f FROM pg_proc p WHERE p.pronamespace = " OUR_SCHEMA
    "  AND p.proname LIKE 'dq\\_%'"
    "  AND p.proowner = (SELECT oid FROM pg_roles WHERE rolname = current_user) LOOP"
    "  EXECUTE format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', r.f);"
    "  IF client THEN EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO dq_client', r.f); END IF;"
    " END LOOP; END $d$;";

const char kSetupReport[] = "SELECT current_schema()::text, current_user::text";

const char kListenPrefix[] = "LISTEN ";
const char kUnlistenPrefix[] = "UNLISTEN ";

const char *const kStatementText[kStatementCount] = {
#define DQ_PG_STATEMENT(name, text) text,
#include "postgres/statements.def"
#undef DQ_PG_STATEMENT
};

}  // namespace pgsql
}  // namespace dq
