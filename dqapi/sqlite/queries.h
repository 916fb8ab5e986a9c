// The SQL of the SQLite backend, expanded from statements.def: the
// statements every connection prepares, by name, and the scripts run while
// a store is opened. Nothing here knows sqlite3.h; store_file.cpp alone
// runs these and reads the columns in the order the list gives.
#ifndef VUMO_DQAPI_SQLITE_QUERIES_H
#define VUMO_DQAPI_SQLITE_QUERIES_H

namespace dq {
namespace sqlite {

// The file's application_id ("DQAP") marks a queue store; its user_version
// is the version of the tables kSchema makes. Version 1 kept the entries in
// a rowid table with two indexes; kMigrate1To2 converts such a store.
// Version 2 had no claims; kMigrate2To3 adds them. Version 3 had no table
// of staged changes' tokens; kMigrate3To4 adds it.
constexpr int kApplicationId = 0x44514150;
constexpr int kSchemaVersion = 4;

enum Statement {
#define DQ_SQLITE_STATEMENT(name, text) name,
#define DQ_SQLITE_SCRIPT(name, text)
#include "sqlite/statements.def"
#undef DQ_SQLITE_STATEMENT
#undef DQ_SQLITE_SCRIPT
    kStatementCount
};

// The text of statement s.
const char *statementText(Statement s);

#define DQ_SQLITE_STATEMENT(name, text)
#define DQ_SQLITE_SCRIPT(name, text) extern const char name[];
#include "sqlite/statements.def"
#undef DQ_SQLITE_STATEMENT
#undef DQ_SQLITE_SCRIPT

}  // namespace sqlite
}  // namespace dq

#endif
