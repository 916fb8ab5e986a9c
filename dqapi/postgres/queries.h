// The SQL of the PostgreSQL backend as plain texts: the session's startup
// options, the schema with the functions that are the only way into the
// tables, the setup's extra steps and every statement the backend sends.
// Nothing here knows libpq; the backend's other files send these to the
// server and read the columns in the order given below.
#ifndef VUMO_DQAPI_POSTGRES_QUERIES_H
#define VUMO_DQAPI_POSTGRES_QUERIES_H

namespace dq {
namespace pgsql {

// The version of the tables and functions kSchemaObjects makes; a higher
// one in dq_meta means a newer engine made them. 1: tables open to PUBLIC,
// used with plain SQL; 2: tables closed, used through the functions; 3: a
// take may claim its entry (dq_claims) and starts where it is told; 4: the
// send and the take qualify every name instead of fixing the search path; 5:
// dq_measure, for dqadmin stats; 6: each entry carries its queue's access
// and owner, the send and the usual take are one statement each, set the
// durability only when asked (the session's otherwise), and the take
// answers with one composite value; 7: dq_create refuses a name or text
// with a NUL byte and a text over 50 bytes, as the C API does; 8: each
// entry names the transaction that made it (tx, indexed), and the
// oldest-first take looks behind its start by the snapshot of the take
// that chose it; 9: each queue notifies on a random channel of its own,
// which dq_channel gives only to a role that may use the queue; 10: each
// queue counts its sends and receives (dq_counters); 11: each claim
// records when it was made (made_at), and dq_forget_claims removes old ones;
// 12: queues may have redelivery (kHeldSchema) and queue rows answer it;
// 13: each entry carries its queue's receive counter (receives), and only
// an oldest-first take answers its snapshot; 14: it answers its own
// transaction id with it, and the next take looks behind for the
// transactions from the snapshot's xmax up to that id too; a send draws its
// transaction id before its entry id.
constexpr int kSchemaVersion = 14;

// Settings every connection starts with (see "Planner" and "Locks" in
// connection.cpp); options the user gives are appended, so theirs win.
extern const char kSessionOptions[];

// Run first on every new connection, before anything of ours is known to
// exist. One row: the tables exist, the session function exists, this role
// may execute it, session_user, no schema of the search path may be used,
// the search path as set, session_user is a member of dq_client.
extern const char kProbe[];

// Whether the schema named $1 (text) exists and this role may not use it.
extern const char kUnusableSchema[];

// The schema, as one transaction: kBegin, kSchemaPrologue, then the
// version under the lock (kSchemaVersionLocked, one integer, 0 when none),
// then (for dqadmin setup only) kSetupRoles and kTakeOver, then kSchemaLocks
// and kSchemaObjects, then kCommit. The prologue narrows the search path to
// the schema the tables go in, which each function then keeps as its own,
// makes dq_meta and locks it (a mode that leaves it readable), so clients
// that start at once wait for each other and no other role can hold them
// out; every step is harmless to run again. kSchemaLocks takes the tables
// that exist in the order a send and a take take them (the entries first),
// before any step locks one by changing it.
extern const char kSchemaPrologue[];
extern const char kSchemaVersionLocked[];
extern const char kSetupRoles[];
extern const char kTakeOver[];
extern const char kSchemaLocks[];
extern const char kSchemaObjects[];
// Entries that come back (claims_sql.cpp): run just before kSchemaObjects.
extern const char kHeldSchema[];
extern const char kBegin[];
extern const char kCommit[];
extern const char kRollback[];

// After a setup: the schema and the owning role.
extern const char kSetupReport[];

// Commands whose channel name is appended (the queue's, from kChannel,
// quoted as an identifier).
extern const char kListenPrefix[];
extern const char kUnlistenPrefix[];

// Queue rows have the columns id, name, max_length, seq, force, sender,
// shared, key_length, text, owner, created; entry rows key, data,
// sender_user, sender_pid, sender_host, sent_at. The statements and their
// parameters are listed in statements.def.
enum Statement {
#define DQ_PG_STATEMENT(name, text) name,
#include "postgres/statements.def"
#undef DQ_PG_STATEMENT
    kStatementCount
};

extern const char *const kStatementText[kStatementCount];

// Which entry kTake looks for: the numbers dq_take understands.
enum TakeOrder {
    kTakeForward = 0, kTakeBackward = 1,
#define DQ_COMPARISON(op, name, cxx, sql, order) kTake##op = order,
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
};

}  // namespace pgsql
}  // namespace dq

#endif
