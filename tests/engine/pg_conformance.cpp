// The conformance suite (conformance_test.cpp, processes_test.cpp) once more,
// on a system whose store is a PostgreSQL server.
#include "conformance_test.h"
#include "pg_env.h"

namespace enginetest {

INSTANTIATE_TEST_SUITE_P(Server, Conformance, ::testing::Values(postgresKind()), kindName);

}  // namespace enginetest
