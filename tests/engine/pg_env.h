// The PostgreSQL side of the engine tests: the server the run started
// (DQAPI_TEST_PG_URI and friends, see scripts/pg-test-server.sh), a schema
// of its own for each test so that tests running at once never meet, and
// the system kind that runs the conformance suite on it.
#ifndef VUMO_TESTS_ENGINE_PG_ENV_H
#define VUMO_TESTS_ENGINE_PG_ENV_H

#include <string>

#include "engine_env.h"

namespace enginetest {

// The variable's value, or empty.
std::string environment(const char *name);

// The URI in the variable (DQAPI_TEST_PG_URI, DQAPI_TEST_PG_OTHER_URI)
// narrowed to a new, empty schema that every role may use. Records a fatal
// failure when the schema cannot be made.
std::string freshSchemaUri(const std::string &uri);

// The same schema seen through another base URI (another role, password
// or server).
std::string sameSchemaUri(const std::string &schemaUri, const std::string &otherBase);

// Run one SQL command with psql as the URI's role; true when it succeeded.
// Its output goes to *out when given.
bool runSql(const std::string &uri, const std::string &sql, std::string *out = nullptr);

// The same for a command that may fail (an attack the server must refuse):
// records no failure of its own.
bool trySql(const std::string &uri, const std::string &sql, std::string *out = nullptr);

// Run a file of SQL with psql as the URI's role, each @SCHEMA@ in it
// replaced by schema; true when it succeeded. Its output goes to *out when
// given.
bool runSqlFile(const std::string &uri, const std::string &path, const std::string &schema,
                std::string *out = nullptr);

// The schema a URI of freshSchemaUri names; empty for none.
std::string schemaOf(const std::string &schemaUri);

// The reason to skip when the run has no server; empty when it has one.
std::string missingServer();

SystemKind postgresKind();

// The server URI, as the test role and without a pooler, of the store the
// systems file in homePath names system; empty when it names none.
std::string directUriOf(const std::string &homePath, const std::string &system);

// The same server through the run's connection pooler (DQAPI_TEST_POOL_*,
// see scripts/pg-pooler.sh): in session mode, in transaction mode, and in
// transaction mode with listen= naming the server itself.
enum class PoolMode { Session, Transaction, TransactionListen };

// The reason to skip when the run has no pooler (or no server); empty when
// it has both.
std::string missingPooler();

// The systems line after the name for a schema of freshSchemaUri through
// the pooler in mode, as the test role or (other) the second role.
std::string pooledLine(const std::string &schemaUri, PoolMode mode, bool other);

SystemKind pooledKind(PoolMode mode);

}  // namespace enginetest

#endif
