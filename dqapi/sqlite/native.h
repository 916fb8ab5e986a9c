// What the embedded backend's files share of SQLite itself: a prepared
// statement in use, running a script, and where a native failure lands
// among the engine codes.
#ifndef VUMO_DQAPI_SQLITE_NATIVE_H
#define VUMO_DQAPI_SQLITE_NATIVE_H

#include <sqlite3.h>

#include <cassert>
#include <cstdint>
#include <string>

#include "store.h"

namespace dq {
namespace sqlite {

// A cached statement in use: bound on the way in, reset on the way out.
class Use {
public:
    // s: a statement prepared on the connection (StoreFile::prepare made
    // them all before the first call).
    explicit Use(sqlite3_stmt *s) : s_(s) { assert(s_); }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    ~Use() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }
    Use &text(int i, const std::string &v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); return *this; }
    Use &blob(int i, ByteView v) { sqlite3_bind_blob(s_, i, v.data ? v.data : "", static_cast<int>(v.size), SQLITE_STATIC); return *this; }
    Use &integer(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
    int step() { return sqlite3_step(s_); }
    int64_t integerAt(int c) const { return sqlite3_column_int64(s_, c); }
    std::string textAt(int c) const {
        const void *p = sqlite3_column_blob(s_, c);
        return p ? std::string(static_cast<const char *>(p), sqlite3_column_bytes(s_, c)) : std::string();
    }
    ByteView blobAt(int c) const {
        const void *p = sqlite3_column_blob(s_, c);
        return {static_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c))};
    }
    bool isNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

private:
    sqlite3_stmt *s_;
};

inline int run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Where a native failure lands among the engine codes; the one place that
// knows SQLite's result codes (store_file.cpp).
int codeFor(int sqliteCode);

// The errno (EMFILE or ENFILE) when sqliteCode, a failure on db, is
// SQLite's word for a file it could not open for want of a descriptor
// (it tells only of a file it cannot open); else 0.
int descriptorShortage(sqlite3 *db, int sqliteCode);

// Before closing db, the last connection of this process to a file whose
// name now leads elsewhere (StoreFile::removedUnderUs): its log is left as
// it is, neither cut nor removed by name, nor is its -shm (store_file.cpp).
void keepLogOnClose(sqlite3 *db);

}  // namespace sqlite
}  // namespace dq

#endif
