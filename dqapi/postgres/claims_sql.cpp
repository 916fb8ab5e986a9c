// The SQL of entries that come back on a server (see "Held claims" in
// postgres/redelivery.cpp): the tables of a queue's redelivery and of the
// entries it hands out, and the functions that are the only way to them.
// Run in the schema's transaction before kSchemaObjects (queries.cpp), whose
// last step grants its functions to dq_client with the others.
/*
** Three tables, none touched by a queue without redelivery, so a plain
** queue's rows, its send and its take stay as they were:
**   dq_redelivery   a row per queue with redelivery: its MAX, exception
**                   queue and lease, and its returns and moves counted
**   dq_held         an entry handed out and not confirmed yet, whole (data,
**                   key, sender, its old id: its place), under the take's
**                   token, with the holding session's mark and its deliveries
**   dq_deliveries   the deliveries of an entry that came back, kept until it
**                   is taken again
** A mark is a random bigint the holding session keeps locked (a session
** advisory lock) for as long as it lives; a claim whose mark nobody holds in
** pg_locks belongs to a session that is gone. Every function applies the
** access rule to session_user as the others do: a role confirms, returns
** and counts only the claims of queues it may use.
*/
#include "postgres/queries.h"
#include "postgres/sql_text.h"

namespace dq {
namespace pgsql {

#define MAY_USE(queue) \
    " EXISTS(SELECT FROM dq_queues q WHERE q.id = " queue " AND (q.shared OR q.owner = session_user::text))"
#define ENTRY_OUT "OUT e_key bytea, OUT e_data bytea, OUT e_sender_user bytea, OUT e_sender_pid bigint," \
                  " OUT e_sender_host bytea, OUT e_sent_at bigint"
// The take runs without a fixed search path, as dq_take does, keeping the
// rules of "Qualified functions" (sql_text.h).
// A session's mark as pg_locks shows a bigint advisory key.
#define MARK_LOCKED(mark) \
    " EXISTS(SELECT FROM pg_locks l WHERE l.locktype = 'advisory' AND l.objsubid = 1 AND l.granted" \
    "  AND l.database = (SELECT d.oid FROM pg_database d WHERE d.datname = current_database())" \
    "  AND l.classid = (" mark " >> 32)::oid AND l.objid = (" mark " & 4294967295)::oid)"

const char kHeldSchema[] =
    "CREATE TABLE IF NOT EXISTS dq_redelivery(queue_id bigint PRIMARY KEY, max integer NOT NULL,"
    " exception_queue bytea NOT NULL, lease_seconds integer NOT NULL,"
    " returns bigint NOT NULL DEFAULT 0, moves bigint NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS dq_held(token bigint PRIMARY KEY, queue_id bigint NOT NULL,"
    " entry_id bigint NOT NULL, key bytea NOT NULL, data bytea NOT NULL, sender_user bytea,"
    " sender_pid bigint, sender_host bytea, sent_at bigint NOT NULL, deliveries integer NOT NULL,"
    " mark bigint NOT NULL, claimed_at timestamptz NOT NULL);"
    "CREATE INDEX IF NOT EXISTS dq_held_queue ON dq_held(queue_id);"
    "CREATE TABLE IF NOT EXISTS dq_deliveries(queue_id bigint NOT NULL, entry_id bigint NOT NULL,"
    " deliveries integer NOT NULL, PRIMARY KEY(queue_id, entry_id));"
    "REVOKE ALL ON dq_redelivery, dq_held, dq_deliveries FROM PUBLIC;"

    // The caller has checked the values (redelivery.cpp); they are checked
    // again so that no member calling the function itself stores others.
    FUNCTION("dq_set_redelivery(p_id bigint, p_max integer, p_exception bytea, p_lease integer, p_sync text)",
             "boolean")
    " DECLARE v_ok boolean; v_owner text; BEGIN"
    CHECK_ACCESS("", "")
    " IF NOT FOUND THEN RETURN false; END IF;"
    REFUSE_OTHERS
    " IF p_max NOT BETWEEN 0 AND 1000 OR p_lease NOT BETWEEN 0 AND 604800"
    "  OR p_max > 0 AND length(p_exception) NOT BETWEEN 1 AND 21 THEN"
    "  RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value', MESSAGE = 'attribute out of range';"
    " END IF;"
    " IF p_max = 0 THEN DELETE FROM dq_redelivery r WHERE r.queue_id = p_id;"
    " ELSE INSERT INTO dq_redelivery VALUES(p_id, p_max, p_exception, p_lease) ON CONFLICT(queue_id)"
    "  DO UPDATE SET max = excluded.max, exception_queue = excluded.exception_queue,"
    "  lease_seconds = excluded.lease_seconds; END IF;"
    // The counts of entries that came back and were then taken plainly,
    // while the queue had no redelivery, go with any change of it.
    " DELETE FROM dq_deliveries d WHERE d.queue_id = p_id"
    "  AND NOT EXISTS(SELECT FROM dq_entries e WHERE e.id = d.entry_id);"
    " PERFORM set_config('synchronous_commit', p_sync, true);"
    " RETURN true;"
    END_FUNCTION

    // The take of a redelivery queue: dq_take's take (its access rule, its
    // answer), then the claim p_previous of the same thread confirmed, then
    // the entry kept under p_token with the session's mark, all in one
    // transaction. A queue whose redelivery was turned off meanwhile is
    // taken from as a plain one.
    QUALIFIED_FUNCTION("dq_take_held(p_id bigint, p_order smallint, p_key bytea, p_room bigint, p_from bigint,"
                       " p_sync text, p_token bigint, p_previous bigint, p_since text, p_mark bigint,"
                       " OUT alive boolean, OUT size bigint, " ENTRY_OUT ", OUT e_id bigint, OUT e_seen text)",
                       "record")
    " BEGIN"
    // An entry that came back has its old id, behind where this
    // connection's oldest-first takes start (see "Dead rows" in
    // pg_store.cpp): the take looks from the beginning while one is there,
    // so that it goes before the entries sent after it.
    " IF p_from " OP(">") " 0 AND EXISTS(SELECT FROM @.dq_deliveries d WHERE d.queue_id " EQ " p_id"
    "  AND d.entry_id " OP("<") " p_from) THEN p_from := 0; END IF;"
    " SELECT t.* INTO alive, size, e_key, e_data, e_sender_user, e_sender_pid, e_sender_host, e_sent_at, e_id, e_seen"
    "  FROM @.dq_take(p_id, p_order, p_key, p_room, p_from, p_sync, NULL, NULL, p_since) t;"
    // After the take, whose snapshot must come before the transaction's
    // first write (Q_SNAPSHOT, take_start.h).
    " IF p_previous IS NOT NULL THEN"
    "  DELETE FROM @.dq_held h WHERE h.token " EQ " p_previous AND h.queue_id " EQ " p_id;"
    " END IF;"
    " IF e_id IS NULL THEN RETURN; END IF;"
    // One statement: the deliveries it had, the claim, and none when the
    // queue has no redelivery now.
    " WITH was AS (DELETE FROM @.dq_deliveries d WHERE d.queue_id " EQ " p_id AND d.entry_id " EQ " e_id"
    "  RETURNING d.deliveries)"
    " INSERT INTO @.dq_held SELECT p_token, p_id, e_id, e_key, e_data, e_sender_user, e_sender_pid, e_sender_host,"
    "  e_sent_at, COALESCE((SELECT w.deliveries FROM was w), 0) " OP("+") " 1, p_mark, pg_catalog.now()"
    "  FROM @.dq_redelivery r WHERE r.queue_id " EQ " p_id;"
    END_QUALIFIED_FUNCTION

    // Claims confirmed by their tokens (a comma-separated list): a token
    // already returned confirms nothing.
    FUNCTION("dq_confirm_held(p_tokens text, p_sync text)", "void")
    " BEGIN"
    " DELETE FROM dq_held h WHERE h.token = ANY(string_to_array(p_tokens, ',')::bigint[])"
    "  AND (" MAY_USE("h.queue_id") " OR NOT EXISTS(SELECT FROM dq_queues q WHERE q.id = h.queue_id));"
    " PERFORM set_config('synchronous_commit', p_sync, true);"
    END_FUNCTION

    // A clear's or a drop's end of the queue's claims (and on a drop of its
    // redelivery), in their transaction.
    FUNCTION("dq_forget_held(p_id bigint, p_drop boolean)", "void")
    " DECLARE v_ok boolean; v_owner text; BEGIN"
    CHECK_ACCESS("", "")
    " IF NOT FOUND THEN RETURN; END IF;"
    REFUSE_OTHERS
    " DELETE FROM dq_held h WHERE h.queue_id = p_id;"
    " DELETE FROM dq_deliveries d WHERE d.queue_id = p_id;"
    " IF p_drop THEN DELETE FROM dq_redelivery r WHERE r.queue_id = p_id; END IF;"
    END_FUNCTION

    // The ids of the queues with redelivery, comma-separated, for takers
    // that found a queue before it was set (as open as dq_list).
    FUNCTION("dq_redelivery_queues()", "text")
    " BEGIN RETURN (SELECT coalesce(string_agg(r.queue_id::text, ','), '') FROM dq_redelivery r);"
    END_FUNCTION

    FUNCTION("dq_measure_held(p_id bigint, OUT claimed bigint, OUT returns bigint, OUT moves bigint)", "record")
    " BEGIN"
    " claimed := (SELECT count(*) FROM dq_held h WHERE h.queue_id = p_id);"
    " SELECT r.returns, r.moves INTO returns, moves FROM dq_redelivery r WHERE r.queue_id = p_id;"
    " returns := coalesce(returns, 0); moves := coalesce(moves, 0);"
    END_FUNCTION

    // The sweep: every claim of a usable queue whose holder is gone or
    // whose lease ran out goes back to its place (its old id, so its old
    // position and key) and counts a delivery, or after MAX deliveries to
    // the exception queue (missing: back to its place); waiters are
    // notified; all committed synchronously, as forced sends are. Answers
    // how many claims it ended. Claims another sweep holds are passed over.
    FUNCTION("dq_return_held()", "integer")
    " DECLARE r record; v_count integer := 0; v_x bigint; v_xshared boolean; v_xowner text; v_xchannel text;"
    "  v_xsender boolean; v_xseq smallint; v_xreceives regclass; BEGIN"
    " IF NOT EXISTS(SELECT FROM dq_held) THEN RETURN 0; END IF;"
    " PERFORM set_config('synchronous_commit', 'on', true);"
    " FOR r IN SELECT h.*, coalesce(x.max, 0) AS max, x.exception_queue, q.shared, q.owner, q.channel, q.receives"
    "  FROM dq_held h JOIN dq_queues q ON q.id = h.queue_id LEFT JOIN dq_redelivery x ON x.queue_id = h.queue_id"
    "  WHERE (q.shared OR q.owner = session_user::text)"
    "  AND (x.lease_seconds > 0 AND h.claimed_at < now() - make_interval(secs => x.lease_seconds)"
    "   OR NOT" MARK_LOCKED("h.mark") ")"
    "  ORDER BY h.queue_id, h.token FOR UPDATE OF h SKIP LOCKED LOOP"
    "  DELETE FROM dq_held h WHERE h.token = r.token;"
    "  v_x := NULL;"
    "  IF r.max > 0 AND r.deliveries >= r.max THEN"
    "   SELECT q.id, q.shared, q.owner, q.channel, q.sender, q.seq, q.receives INTO v_x, v_xshared, v_xowner,"
    "    v_xchannel, v_xsender, v_xseq, v_xreceives FROM dq_queues q WHERE q.name = r.exception_queue;"
    "  END IF;"
    "  IF v_x IS NOT NULL THEN"
    "   INSERT INTO dq_entries(queue_id, key, data, sender_user, sender_pid, sender_host, sent_at, shared, owner,"
    "    receives) VALUES(v_x, CASE WHEN v_xseq = 2 THEN r.key ELSE ''::bytea END, r.data,"
    "    CASE WHEN v_xsender THEN r.sender_user END, CASE WHEN v_xsender THEN r.sender_pid END,"
    "    CASE WHEN v_xsender THEN r.sender_host END, r.sent_at, v_xshared, v_xowner, v_xreceives);"
    "   UPDATE dq_redelivery x SET moves = x.moves + 1 WHERE x.queue_id = r.queue_id;"
    "   PERFORM pg_notify(v_xchannel, '');"
    "  ELSE"
    "   INSERT INTO dq_entries(id, queue_id, key, data, sender_user, sender_pid, sender_host, sent_at, shared,"
    "    owner, receives) OVERRIDING SYSTEM VALUE VALUES(r.entry_id, r.queue_id, r.key, r.data, r.sender_user,"
    "    r.sender_pid, r.sender_host, r.sent_at, r.shared, r.owner, r.receives);"
    "   INSERT INTO dq_deliveries VALUES(r.queue_id, r.entry_id, r.deliveries)"
    "    ON CONFLICT(queue_id, entry_id) DO UPDATE SET deliveries = excluded.deliveries;"
    "   UPDATE dq_redelivery x SET returns = x.returns + 1 WHERE x.queue_id = r.queue_id;"
    "   PERFORM pg_notify(r.channel, '');"
    "  END IF;"
    "  v_count := v_count + 1;"
    " END LOOP;"
    " RETURN v_count;"
    END_FUNCTION;

}  // namespace pgsql
}  // namespace dq
