// The conformance suite (conformance_test.cpp, processes_test.cpp) once more,
// on a system whose store is a PostgreSQL server, directly and through a
// connection pooler in each of its modes.
#include "conformance_test.h"
#include "pg_env.h"

namespace enginetest {

INSTANTIATE_TEST_SUITE_P(Server, Conformance, ::testing::Values(postgresKind()), kindName);
INSTANTIATE_TEST_SUITE_P(Pooled, Conformance,
                         ::testing::Values(pooledKind(PoolMode::Session), pooledKind(PoolMode::Transaction),
                                           pooledKind(PoolMode::TransactionListen)),
                         kindName);

}  // namespace enginetest
