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

namespace {

bool runPsql(const std::string &command, std::string *out) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    int status = pclose(pipe);
    if (out) *out = text;
    return status == 0;
}

std::string psqlCommand(const std::string &uri) {
    return "psql -X -q -A -t -v ON_ERROR_STOP=1 " + shellQuoted(uri);
}

}  // namespace

bool trySql(const std::string &uri, const std::string &sql, std::string *out) {
    return runPsql(psqlCommand(uri) + " -c " + shellQuoted(sql) + " 2>&1", out);
}

bool runSql(const std::string &uri, const std::string &sql, std::string *out) {
    std::string text;
    bool ok = trySql(uri, sql, &text);
    if (out) *out = text;
    if (!ok) ADD_FAILURE() << "psql failed on " << sql << ": " << text;
    return ok;
}

bool runSqlFile(const std::string &uri, const std::string &path, const std::string &schema, std::string *out) {
    std::string text;
    bool ok = runPsql("sed 's/@SCHEMA@/" + schema + "/g' " + shellQuoted(path) + " | " +
                          psqlCommand(uri) + " -f - 2>&1", &text);
    if (out) *out = text;
    if (!ok) ADD_FAILURE() << "psql failed on " << path << ": " << text;
    return ok;
}

std::string schemaOf(const std::string &schemaUri) {
    size_t at = schemaUri.find(kSchemaOption);
    return at == std::string::npos ? "" : schemaUri.substr(at + sizeof kSchemaOption - 1);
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

// On a server the user is the database role, whichever operating system user
// runs the call: the child logs in to the same schema as the second role,
// through a systems file of its own.
OtherUser otherRole(const std::string &homePath, const std::string &system) {
    if (environment("DQAPI_TEST_PG_OTHER_URI").empty())
        return {"DQAPI_TEST_PG_OTHER_URI is not set, so this run knows no second role", {}, ""};
    const std::string systems = readFile(homePath + "/systems");
    const std::string prefix = system + " ";
    if (systems.rfind(prefix, 0) != 0) return {"the systems file does not name " + system, {}, ""};
    const std::string uri = systems.substr(prefix.size(), systems.find('\n') - prefix.size());
    const std::string other = sameSchemaUri(uri, environment("DQAPI_TEST_PG_OTHER_URI"));
    const std::string otherSystems = homePath + "/systems.other";
    return {"", [=] {
                writeFile(otherSystems, prefix + other + "\n");
                QSTPDTAQ(SystemField(system));
                return setenv("DQAPI_SYSTEMS", otherSystems.c_str(), 1) == 0;
            },
            "dqother"};
}

SystemKind postgresKind() {
    return {"PostgreSQL", [](TempHome &home) {
        const std::string missing = missingServer();
        if (!missing.empty()) {
            [&] { GTEST_SKIP() << missing; }();
            return std::string("PG");
        }
        home.writeSystems("PG " + freshSchemaUri(environment("DQAPI_TEST_PG_URI")) + "\n");
        home.uses("PG");
        return std::string("PG");
    }, otherRole};
}

}  // namespace enginetest
