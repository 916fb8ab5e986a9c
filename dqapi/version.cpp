// DqGetVersion (contract in host/dqapi.h): the engine's version, set by the
// build from the project's one version number, and the store layouts the
// backends know.
#include "dqapi.h"
#include "dqapi_version.h"
#include "postgres/queries.h"
#include "sqlite/queries.h"

namespace {

// Every layout an engine has ever written still opens (the backends bring an
// older store up to date), so the oldest readable is always the first.
constexpr int32_t kFirstSchema = 1;

}  // namespace

extern "C" int16_t DqGetVersion(DqVersionInfo *info) {
    if (info == nullptr) return DQ_BAD_ARGUMENT;
    info->version = DQAPI_VERSION_TEXT;
    info->sqliteSchemaOldest = kFirstSchema;
    info->sqliteSchema = dq::sqlite::kSchemaVersion;
    info->postgresSchemaOldest = kFirstSchema;
    info->postgresSchema = dq::pgsql::kSchemaVersion;
    return DQ_OK;
}
