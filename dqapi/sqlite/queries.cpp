// The SQL texts of the SQLite backend, expanded from statements.def;
// see queries.h. The macros only assemble the texts and end with
// this file.
#include "sqlite/queries.h"

namespace dq {
namespace sqlite {

#define DQ_TEXT_OF_(x) #x
#define DQ_TEXT_OF(x) DQ_TEXT_OF_(x)
#define DQ_APPLICATION_ID 1146175824
#define DQ_SCHEMA_VERSION 4
static_assert(DQ_APPLICATION_ID == kApplicationId && DQ_SCHEMA_VERSION == kSchemaVersion,
              "the marks written by kSchema are the ones checked on open");

#define DQ_QUEUE_COLUMNS \
    "id, name, max_length, seq, force, sender, access, key_length, text, owner, created," \
    " redeliver, exception_queue, lease"
#define DQ_ENTRY_COLUMNS "key, seq, data, sender_user, sender_pid, sender_host, sent_at"
#define DQ_ENTRIES_TABLE(name)                                                          \
    "CREATE TABLE " name "("                                                            \
    " queue_id INTEGER NOT NULL, key BLOB NOT NULL, seq INTEGER NOT NULL,"              \
    " data BLOB NOT NULL, sender_user TEXT, sender_pid INTEGER, sender_host TEXT,"      \
    " sent_at INTEGER NOT NULL, PRIMARY KEY(queue_id, key, seq)) WITHOUT ROWID;"

// A claim is an entry handed out and not confirmed: its entry row, the
// deliveries so far, the holder mark of the claiming process (holders.h),
// the claim's token and when it was made (milliseconds since 1970). An
// entry that came back keeps its deliveries in a row of its own, so that the
// entries table stays as it was.
#define DQ_CLAIM_TABLES                                                                 \
    "CREATE TABLE claims("                                                              \
    " queue_id INTEGER NOT NULL, key BLOB NOT NULL, seq INTEGER NOT NULL,"              \
    " data BLOB NOT NULL, sender_user TEXT, sender_pid INTEGER, sender_host TEXT,"      \
    " sent_at INTEGER NOT NULL, deliveries INTEGER NOT NULL, holder INTEGER NOT NULL,"  \
    " token INTEGER NOT NULL, claimed_at INTEGER NOT NULL,"                             \
    " PRIMARY KEY(queue_id, key, seq)) WITHOUT ROWID;"                                  \
    "CREATE TABLE deliveries("                                                          \
    " queue_id INTEGER NOT NULL, key BLOB NOT NULL, seq INTEGER NOT NULL,"              \
    " count INTEGER NOT NULL, PRIMARY KEY(queue_id, key, seq)) WITHOUT ROWID;"
/* The token of each stage slot's change that a holder's commit made
   (combine.cpp): its owner, finding the holder gone, reads here whether
   that commit holds its change. */
#define DQ_STAGED_TABLE "CREATE TABLE staged_sends(slot INTEGER PRIMARY KEY, token INTEGER NOT NULL);"
#define DQ_REDELIVERY_COLUMNS(sep)                                                      \
    "redeliver INTEGER NOT NULL DEFAULT 0" sep "exception_queue TEXT NOT NULL DEFAULT ''" sep \
    "lease INTEGER NOT NULL DEFAULT 0" sep "returns INTEGER NOT NULL DEFAULT 0" sep     \
    "exception_moves INTEGER NOT NULL DEFAULT 0"
#define DQ_ADD_COLUMN ";ALTER TABLE queues ADD COLUMN "

namespace {

const char *const kStatementText[] = {
#define DQ_SQLITE_STATEMENT(name, text) text,
#define DQ_SQLITE_SCRIPT(name, text)
#include "sqlite/statements.def"
#undef DQ_SQLITE_STATEMENT
#undef DQ_SQLITE_SCRIPT
};
static_assert(sizeof kStatementText / sizeof kStatementText[0] == kStatementCount,
              "one text per statement");

}  // namespace

const char *statementText(Statement s) { return kStatementText[s]; }

#define DQ_SQLITE_STATEMENT(name, text)
#define DQ_SQLITE_SCRIPT(name, text) const char name[] = text;
#include "sqlite/statements.def"
#undef DQ_SQLITE_STATEMENT
#undef DQ_SQLITE_SCRIPT

}  // namespace sqlite
}  // namespace dq
