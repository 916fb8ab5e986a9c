// Choosing the backend for a store location.
#include "store.h"

#include "errors.h"

namespace dq {

std::unique_ptr<Store> openStore(const Location &where, int *rc, std::string *detail, bool mayMake) {
    switch (where.kind) {
    case Location::Kind::Sqlite:
        return openSqliteStore(where.target, rc, detail);
    case Location::Kind::Postgres:
        return openPostgresStore(where.target, rc, detail, mayMake);
    }
    *rc = kStoreOpen;
    *detail = "unknown kind of store";
    return nullptr;
}

int setupStore(const Location &where, std::string *report) {
    if (where.kind == Location::Kind::Postgres) return setupPostgresStore(where.target, report);
    int rc;
    std::unique_ptr<Store> store = openStore(where, &rc, report);
    if (store) *report = "a file store needs no setup; its file permissions decide who may use it";
    return rc;
}

}  // namespace dq
