// Choosing the backend for a store location.
#include "store.h"

#include <unistd.h>

#include <cerrno>

#include "errors.h"
#include "safe_file.h"
#include "sqlite/on_disk.h"

namespace dq {

std::unique_ptr<Store> openStore(const Location &where, int *rc, std::string *detail, bool mayMake) {
    switch (where.kind) {
    case Location::Kind::Sqlite:
        // mayMake is not passed on here: it governs only a server's tables, so a file store opens
        // the same way with either value.
        return openSqliteSystem(where.target, rc, detail);
    case Location::Kind::Postgres:
        return openPostgresStore(where, rc, detail, mayMake);
    }
    *rc = kStoreOpen;
    *detail = "unknown kind of store";
    return nullptr;
}

// A file store is set up simply by opening it; report doubles as openStore's detail, so after a
// failed open it already holds the reason and is overwritten only on success.
int setupStore(const Location &where, std::string *report) {
    if (where.kind == Location::Kind::Postgres) return setupPostgresStore(where, report);
    int rc;
    std::unique_ptr<Store> store = openStore(where, &rc, report);
    if (store) *report = "a file store needs no setup; its file permissions decide who may use it";
    return rc;
}

bool storeIsMissing(const Location &where) {
    // errno counts only after access has failed, hence the order of the tests. Any other error,
    // such as EACCES on a parent directory, gives false.
    return where.kind == Location::Kind::Sqlite && access(where.target.c_str(), F_OK) != 0 && errno == ENOENT;
}

int storeOtherWriters(const Location &where, std::string *note, std::string *detail) {
    // Cleared first, so a server or an unresolvable directory leaves an empty note, not a caller's
    // old text.
    note->clear();
    if (where.kind != Location::Kind::Sqlite) return kOk;
    std::string path;
    if (!resolveDirectory(where.target, &path, detail)) return kStoreOpen;
    *note = sqlite::otherWriters(path);
    return kOk;
}

}  // namespace dq
