// The SQL of the SQLite backend as plain texts: the schema, the marks of a
// queue store and every statement sqlite_store.cpp prepares. Nothing here
// knows sqlite3.h; sqlite_store.cpp alone runs these and reads the columns
// in the order given below.
#ifndef VUMO_DQAPI_SQLITE_QUERIES_H
#define VUMO_DQAPI_SQLITE_QUERIES_H

namespace dq {
namespace sqlite {

// The file's application_id ("DQAP") marks a queue store; its user_version
// is the version of the tables kSchema makes.
constexpr int kApplicationId = 0x44514150;
constexpr int kSchemaVersion = 1;

// Makes the tables of an empty file (run once, inside a write transaction).
extern const char kSchema[];

// One row: the file's application_id, user_version and number of schema
// objects, read without a write lock.
extern const char kReadMarks[];

// Queue rows have the columns id, name, max_length, seq, force, sender,
// access, key_length, text, owner, created; entry rows id, data, key (NULL
// on non-keyed queues), sender_user, sender_pid, sender_host, sent_at.
//   kFindQueue(?1 name), kListQueues: queue rows.
//   kCreateQueue(?1..?10 attributes, owner, created): nothing changes when
//     the name is taken.
//   kQueueAlive(?1 id): one row when the queue exists.
//   kCountEntries(?1 id), kDeleteQueue(?1 id), kDeleteEntries(?1 queue id).
//   kAppend(?1 queue id, ?2 key, ?3 data, ?4..?6 sender, ?7 sent): nothing
//     changes when the queue is gone.
//   kDeleteEntry(?1 entry id).
//   kFirst*(?1 queue id, ?2 key): the next entry row, if any.
//   kPeek*(?1 queue id, ?2 limit, -1 for all): entry rows in take order.
//   kFileSpace: one row, the store's pages (as this connection sees it, the
//     WAL included), how many of them are free, and the page size in bytes.
enum Statement {
    kBegin, kCommit, kRollback,
    kFindQueue, kListQueues, kCreateQueue, kQueueAlive, kCountEntries,
    kDeleteQueue, kDeleteEntries, kAppend, kDeleteEntry,
    kFirstFifo, kFirstLifo, kFirstEq, kFirstLt, kFirstLe, kFirstGt, kFirstGe,
    kPeekFifo, kPeekLifo, kPeekKeyed,
    kFileSpace,
    kStatementCount
};

extern const char *const kStatementText[kStatementCount];

}  // namespace sqlite
}  // namespace dq

#endif
