// Where an oldest-first take starts, in the SQL of dq_take (queries.cpp):
// the look behind the start a connection remembers, and the snapshot a
// take answers for the next one's look (see "Dead rows" in pg_store.cpp).
#ifndef VUMO_DQAPI_POSTGRES_TAKE_START_H
#define VUMO_DQAPI_POSTGRES_TAKE_START_H

#include "postgres/sql_text.h"

// What an oldest-first take answers for the next one's p_since: its
// snapshot, then ';' and its own transaction id. The snapshot's own list
// (xip) holds the transactions in progress below its xmax, one past the
// latest transaction completed when it was taken; those running at or past
// xmax are invisible to it as well but not listed, and one of them may have
// drawn a smaller entry id than an entry this take saw. They all began
// before this statement, and so before the take's own transaction id (its
// delete assigns it, after the snapshot: no write of the take may come
// first), so the next take looks behind for those of xmax up to that id
// too. A send draws its transaction id before its entry id (dq_send), so
// that an entry whose id was drawn before this snapshot belongs to a
// transaction of one of the two.
#define Q_SNAPSHOT \
    "pg_catalog.pg_current_snapshot()::pg_catalog.text " OP("||") " ';' " OP("||") \
    " pg_catalog.pg_current_xact_id()::pg_catalog.text"

// Where an oldest-first take starts: p_from, or further back at the oldest
// entry of a transaction that the take which chose p_from could not see
// (p_since, Q_SNAPSHOT) and that has committed since. Part of the take's
// statement, so that the look behind and the take share one snapshot, the
// one the take answers (see "Dead rows" in pg_store.cpp). One look per
// transaction of the snapshot's list, each by equality on the leading
// columns of dq_entries_tx, in the order of that index alone (the
// transaction, then the id): a plan that walked the entries behind the
// start instead (min(id) read off the primary key, as the planner likes),
// or a range of the index bounded by a row comparison (the scan goes on
// past the transaction), would visit every dead row there. The ones past
// xmax are a short range of that index (as many as were running then), in
// its order too.
#define Q_SINCE_SNAPSHOT "pg_catalog.split_part(p_since, ';', 1)::pg_catalog.pg_snapshot"
#define Q_START \
    " LEAST(p_from, (SELECT pg_catalog.min(f.id)" \
    "  FROM pg_catalog.pg_snapshot_xip(" Q_SINCE_SNAPSHOT ") x(tx) CROSS JOIN LATERAL" \
    "  (SELECT b.id FROM @.dq_entries b WHERE b.queue_id " EQ " p_id AND b.tx " EQ " x.tx" \
    "   AND b.id " OP("<") " p_from ORDER BY b.tx, b.id LIMIT 1) f)," \
    "  (SELECT pg_catalog.min(r.id) FROM (SELECT b.id FROM @.dq_entries b WHERE b.queue_id " EQ " p_id" \
    "   AND b.tx " OP(">=") " pg_catalog.pg_snapshot_xmax(" Q_SINCE_SNAPSHOT ")" \
    "   AND b.tx " OP("<") " NULLIF(pg_catalog.split_part(p_since, ';', 2), '')::pg_catalog.xid8" \
    "   AND b.id " OP("<") " p_from ORDER BY b.tx, b.id) r))"

#endif
