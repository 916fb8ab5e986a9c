// The SQL of the PostgreSQL backend as plain texts: the schema, the startup
// options of our sessions and every statement pg_store.cpp prepares. Nothing
// here knows libpq; pg_store.cpp alone sends these to the server and reads
// the columns in the order given below.
#ifndef VUMO_DQAPI_PG_QUERIES_H
#define VUMO_DQAPI_PG_QUERIES_H

namespace dq {
namespace pgsql {

// The version of the tables kSchema makes; a higher one in dq_meta means a
// newer engine made them.
constexpr int kSchemaVersion = 1;

// Planner settings every connection starts with (see "Planner" in
// pg_store.cpp); options the user gives are appended, so theirs win.
extern const char kPlannerOptions[];

// Makes the tables when missing; harmless to run again or from several
// clients at once.
extern const char kSchema[];

// Queue rows have the columns id, name, max_length, seq, force, sender,
// shared, key_length, text, owner, created; entry rows key, data,
// sender_user, sender_pid, sender_host, sent_at. Every write yields one row
// per queue it changed (none when the queue is gone).
//   kFindQueue($1 name), kListQueues: queue rows.
//   kQueueAlive($1 id): one row when the queue exists.
//   kCountEntries($1 id): whether the queue exists, its entry count.
//   kCreateQueue($1..$9 attributes, owner, $10 synchronous_commit).
//   kDropQueue, kClearQueue($1 id, $2 synchronous_commit).
//   kAppend($1 id, $2 key, $3 data, $4..$6 sender or nulls, $7 synchronous_commit).
//   kTake*($1 id, $2 key or null, $3 buffer bytes): one row: whether the
//     queue exists, the next entry's size (null: none), the entry row of the
//     taken entry (null: kept, as it does not fit), two columns of no
//     meaning, the taken entry's id. kTakeForward's $2 is the first entry id
//     to look at (0: all).
//   kClaimed*: the same take, committed synchronously, leaving the entry in
//     dq_claims under $4 (a token) and removing the claim $5 (or none).
//   kAwaitClaim($1 token): waits for the take that may have made the claim.
//   kRestoreClaim($1 token): then the claimed entry back on its queue.
//   kPeek*($1 id, $2 limit or null): entry rows in take order.
enum Statement {
    kFindQueue, kListQueues, kCreateQueue, kQueueAlive, kCountEntries, kDropQueue, kClearQueue,
    kAppend, kTakeForward, kTakeBackward, kTakeEq, kTakeLt, kTakeLe, kTakeGt, kTakeGe, kTakeNe,
    kClaimedForward, kClaimedBackward, kClaimedEq, kClaimedLt, kClaimedLe, kClaimedGt, kClaimedGe,
    kClaimedNe, kAwaitClaim, kRestoreClaim,
    kPeekForward, kPeekBackward,
    kStatementCount
};

extern const char *const kStatementText[kStatementCount];

}  // namespace pgsql
}  // namespace dq

#endif
