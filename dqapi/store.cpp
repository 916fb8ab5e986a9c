// Choosing the backend for a store location.
#include "store.h"

#include "errors.h"

namespace dq {

std::unique_ptr<Store> openStore(const Location &where, int *rc, std::string *detail) {
    switch (where.kind) {
    case Location::Kind::Sqlite:
        return openSqliteStore(where.target, rc, detail);
    case Location::Kind::Postgres:
        break;
    }
    *rc = kStoreOpen;
    *detail = "this engine has no PostgreSQL backend yet; use a sqlite: store";
    return nullptr;
}

}  // namespace dq
