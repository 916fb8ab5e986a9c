// Where an oldest-first take starts, in the SQL of dq_take (queries.cpp):
// the look behind the start a connection remembers, and the snapshot a
// take answers for the next one's look (see "Dead rows" in pg_store.cpp).
#ifndef VUMO_DQAPI_POSTGRES_TAKE_START_H
#define VUMO_DQAPI_POSTGRES_TAKE_START_H

#include "postgres/sql_text.h"

// What an oldest-first take answers for the next one's p_since: the
// transactions its snapshot could not see, as a snapshot's text. A
// snapshot's own list (xip) holds only those below its xmax, one past the
// latest transaction completed when it was taken; those running at or past
// xmax are invisible to it as well but not listed, and one of them may have
// drawn a smaller entry id than an entry this take saw. They all began
// before this statement, and so before its own transaction id (its delete
// assigns it, after the snapshot: no write of the take may come first), so
// the list is extended by every id from xmax up to the take's own. A send
// draws its transaction id before its entry id (dq_send), so that an
// entry whose id was drawn before this snapshot belongs to one of them.
#define Q_SNAPSHOT \
    " (SELECT pg_catalog.pg_snapshot_xmin(s.v)::pg_catalog.text " OP("||") " ':' " OP("||") " w.top " OP("||") \
    "  ':' " OP("||") " COALESCE((SELECT pg_catalog.string_agg(x.x::pg_catalog.text, ',' ORDER BY x.x) FROM" \
    "   (SELECT t.t::pg_catalog.text::bigint FROM pg_catalog.pg_snapshot_xip(s.v) t(t)" \
    "    UNION ALL SELECT pg_catalog.generate_series(pg_catalog.pg_snapshot_xmax(s.v)::pg_catalog.text::bigint," \
    "     w.top " OP("-") " 1)) x(x)), '')" \
    "  FROM (SELECT pg_catalog.pg_current_snapshot() v) s CROSS JOIN LATERAL" \
    "  (SELECT GREATEST(pg_catalog.pg_current_xact_id()::pg_catalog.text::bigint," \
    "    pg_catalog.pg_snapshot_xmax(s.v)::pg_catalog.text::bigint) top) w)"

// Where an oldest-first take starts: p_from, or further back at the oldest
// entry of a transaction that the take which chose p_from saw in progress
// (p_since, its snapshot) and that has committed since. Part of the take's
// statement, so that the look behind and the take share one snapshot, the
// one the take answers (see "Dead rows" in pg_store.cpp). One look per
// transaction, each by equality on the leading columns of dq_entries_tx,
// in the order of that index alone (the transaction, then the id): a plan
// that walked the entries behind the start instead (min(id) read off the
// primary key, as the planner likes), or a range of the index bounded by
// a row comparison (the scan goes on past the transaction), would visit
// every dead row there.
#define Q_START \
    " LEAST(p_from, (SELECT pg_catalog.min(f.id)" \
    "  FROM pg_catalog.pg_snapshot_xip(p_since::pg_catalog.pg_snapshot) x(tx) CROSS JOIN LATERAL" \
    "  (SELECT b.id FROM @.dq_entries b WHERE b.queue_id " EQ " p_id AND b.tx " EQ " x.tx" \
    "   AND b.id " OP("<") " p_from ORDER BY b.tx, b.id LIMIT 1) f))"

#endif
