// The PostgreSQL side of the engine tests; see pg_env.h.
#include "pg_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace enginetest {
namespace {

const char kSchemaOption[] = "options=-c%20search_path%3D";

std::string shellQuoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string missingServer() {
    if (!environment("DQAPI_TEST_PG_URI").empty()) return "";
    return "DQAPI_TEST_PG_URI is not set, so no PostgreSQL server is known to this run "
           "(scripts/run-tests.sh starts one)";
}

bool runSql(const std::string &uri, const std::string &sql, std::string *out) {
    std::string command = "psql -X -q -A -t -v ON_ERROR_STOP=1 " + shellQuoted(uri) + " -c " +
                          shellQuoted(sql) + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    int status = pclose(pipe);
    if (out) *out = text;
    if (status != 0) ADD_FAILURE() << "psql failed on " << sql << ": " << text;
    return status == 0;
}

std::string freshSchemaUri(const std::string &uri) {
    static std::atomic<int> made{0};
    const std::string schema = "t_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    // A schema left by an earlier run with the same process id starts over.
    runSql(uri, "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                "; GRANT USAGE, CREATE ON SCHEMA " + schema + " TO PUBLIC");
    return sameSchemaUri(uri + (uri.find('?') == std::string::npos ? "?" : "&") + kSchemaOption +
                             schema, uri);
}

std::string sameSchemaUri(const std::string &schemaUri, const std::string &otherBase) {
    size_t at = schemaUri.find(kSchemaOption);
    if (at == std::string::npos) return otherBase;
    std::string schema = schemaUri.substr(at + sizeof kSchemaOption - 1);
    return otherBase + (otherBase.find('?') == std::string::npos ? "?" : "&") + kSchemaOption + schema;
}

SystemKind postgresKind() {
    return {"PostgreSQL", [](TempHome &home) {
        const std::string missing = missingServer();
        if (!missing.empty()) {
            [&] { GTEST_SKIP() << missing; }();
            return std::string("PG");
        }
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (test.rfind("PrivateQueueRefusesAnotherUser", 0) == 0) {
            // A server system's user is the database role, whichever operating
            // system user runs the call; pg_store_test.cpp checks roles.
            [&] { GTEST_SKIP() << "on a server system the user is the database role, not the "
                                  "process's user: see PostgresStore.PrivateQueueRefusesAnotherRole"; }();
            return std::string("PG");
        }
        home.writeSystems("PG " + freshSchemaUri(environment("DQAPI_TEST_PG_URI")) + "\n");
        home.uses("PG");
        return std::string("PG");
    }};
}

}  // namespace enginetest
