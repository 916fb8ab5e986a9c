// The PostgreSQL side of the engine tests; see pg_env.h.
#include "pg_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace enginetest {
namespace {

// The marker that carries a test's schema in its URI: a percent-encoded options value, read by
// libpq as "-c search_path=" with the schema name behind it. The functions below find the schema
// again by searching for this exact text and taking all that follows, so the name has to stay last
// in a URI handed to them.
const char kSchemaOption[] = "options=-c%20search_path%3D";

// Wraps text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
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

// Reads the pipe to its end before pclose, so a command with much output can finish. The output
// reaches *out after a failing command too, but *out is left alone when popen fails.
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

// -X keeps a personal psqlrc out, and -q, -A and -t leave bare values, so a count prints as "1"
// and a newline, which tests compare exactly. ON_ERROR_STOP makes a script end with a failing
// status at its first SQL error.
std::string psqlCommand(const std::string &uri) {
    return "psql -X -q -A -t -v ON_ERROR_STOP=1 " + shellQuoted(uri);
}

}  // namespace

// Standard error is joined to the output, so a caller can look for the server's refusal in *out.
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

// The schema goes into the sed expression unquoted, so it must hold no slash or quote; names from
// freshSchemaUri fit. The pipeline's status is that of psql, its last command.
bool runSqlFile(const std::string &uri, const std::string &path, const std::string &schema, std::string *out) {
    std::string text;
    bool ok = runPsql("sed 's/@SCHEMA@/" + schema + "/g' " + shellQuoted(path) + " | " +
                          psqlCommand(uri) + " -f - 2>&1", &text);
    if (out) *out = text;
    if (!ok) ADD_FAILURE() << "psql failed on " << path << ": " << text;
    return ok;
}

// sizeof counts the terminating null, hence the minus one here and in sameSchemaUri.
std::string schemaOf(const std::string &schemaUri) {
    size_t at = schemaUri.find(kSchemaOption);
    return at == std::string::npos ? "" : schemaUri.substr(at + sizeof kSchemaOption - 1);
}

// The process id keeps processes running at once apart and the counter keeps the schemas of one
// process apart: t_4711_0, then t_4711_1.
std::string freshSchemaUri(const std::string &uri) {
    static std::atomic<int> made{0};
    const std::string schema = "t_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    // A schema left by an earlier run with the same process id starts over.
    runSql(uri, "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                "; GRANT USAGE, CREATE ON SCHEMA " + schema + " TO PUBLIC");
    return sameSchemaUri(uri + (uri.find('?') == std::string::npos ? "?" : "&") + kSchemaOption +
                             schema, uri);
}

// Only the schema is carried over; role, host and other parameters before the marker come from
// otherBase. A URI without the marker yields otherBase unchanged.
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
    // rfind from position 0 matches only at the start of the file, so the system has to be on its
    // first line.
    if (systems.rfind(prefix, 0) != 0) return {"the systems file does not name " + system, {}, ""};
    const std::string uri = systems.substr(prefix.size(), systems.find('\n') - prefix.size());
    const std::string other = sameSchemaUri(uri, environment("DQAPI_TEST_PG_OTHER_URI"));
    const std::string otherSystems = homePath + "/systems.other";
    // The lambda copies what it uses, since it runs after this function has returned. It calls
    // QSTPDTAQ before DQAPI_SYSTEMS changes, while the earlier systems file is still the one
    // named; setenv affects only the process that runs it.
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
            // GTEST_SKIP returns without a value, which a function returning a string cannot do,
            // so it sits in a lambda of its own. That leaves only the lambda, hence the explicit
            // return after it.
            [&] { GTEST_SKIP() << missing; }();
            return std::string("PG");
        }
        home.writeSystems("PG " + freshSchemaUri(environment("DQAPI_TEST_PG_URI")) + "\n");
        home.uses("PG");
        return std::string("PG");
    }, otherRole};
}

std::string directUriOf(const std::string &homePath, const std::string &system) {
    const std::string systems = readFile(homePath + "/systems");
    const std::string prefix = system + " ";
    // The name counts only at the start of a line. With "PG u1\nCUT u2\n" and CUT, at is 5, the
    // newline, and from is 5 + 1 + 4 = 10, where u2 begins.
    const size_t at = systems.rfind(prefix, 0) == 0 ? 0 : systems.find("\n" + prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + (at == 0 ? 0 : 1) + prefix.size();
    // Stopping at a blank as well as at the line's end drops the pool= and listen= settings of a
    // pooled line.
    const std::string uri = systems.substr(from, systems.find_first_of(" \n", from) - from);
    return sameSchemaUri(uri, environment("DQAPI_TEST_PG_URI"));
}

// Both pooler URIs are required, whichever mode a test wants; with them set, the answer is that of
// missingServer.
std::string missingPooler() {
    if (!environment("DQAPI_TEST_POOL_TX_URI").empty() && !environment("DQAPI_TEST_POOL_SESSION_URI").empty())
        return missingServer();
    return "DQAPI_TEST_POOL_TX_URI and DQAPI_TEST_POOL_SESSION_URI are not set, so no connection pooler is "
           "known to this run (scripts/run-tests.sh starts one with scripts/pg-pooler.sh)";
}

std::string pooledLine(const std::string &schemaUri, PoolMode mode, bool other) {
    const bool tx = mode != PoolMode::Session;
    const std::string base = environment(tx ? (other ? "DQAPI_TEST_POOL_TX_OTHER_URI" : "DQAPI_TEST_POOL_TX_URI")
                                            : (other ? "DQAPI_TEST_POOL_SESSION_OTHER_URI"
                                                     : "DQAPI_TEST_POOL_SESSION_URI"));
    std::string line = sameSchemaUri(schemaUri, base) + (tx ? " pool=transaction" : " pool=session");
    // The listen= URI leads to the server itself, with the same schema and the same choice of role
    // as the pooled one.
    if (mode == PoolMode::TransactionListen)
        line += " listen=" + sameSchemaUri(schemaUri, environment(other ? "DQAPI_TEST_PG_OTHER_URI"
                                                                        : "DQAPI_TEST_PG_URI"));
    return line;
}

SystemKind pooledKind(PoolMode mode) {
    // Indexed by the value of PoolMode, so the names must keep the order of its enumerators.
    static const char *const names[] = {"PooledSession", "PooledTransaction", "PooledTransactionListen"};
    auto prepare = [mode](TempHome &home) {
        const std::string missing = missingPooler();
        if (!missing.empty()) {
            [&] { GTEST_SKIP() << missing; }();
            return std::string("PG");
        }
        // The schema is made over the direct server URI; only the line written for the test goes
        // through the pooler.
        home.writeSystems("PG " + pooledLine(freshSchemaUri(environment("DQAPI_TEST_PG_URI")), mode, false) + "\n");
        home.uses("PG");
        return std::string("PG");
    };
    auto other = [mode](const std::string &homePath, const std::string &system) {
        const std::string systems = readFile(homePath + "/systems");
        const std::string prefix = system + " ";
        if (systems.rfind(prefix, 0) != 0) return OtherUser{"the systems file does not name " + system, {}, ""};
        // Ends at the blank before pool=. Without that cut the settings would count as part of the
        // schema name and pooledLine would repeat them.
        const std::string uri = systems.substr(prefix.size(), systems.find(' ', prefix.size()) - prefix.size());
        const std::string otherSystems = homePath + "/systems.other";
        const std::string line = prefix + pooledLine(uri, mode, true) + "\n";
        return OtherUser{"", [=] {
                             writeFile(otherSystems, line);
                             QSTPDTAQ(SystemField(system));
                             return setenv("DQAPI_SYSTEMS", otherSystems.c_str(), 1) == 0;
                         },
                         "dqother"};
    };
    return {names[static_cast<int>(mode)], prepare, other};
}

}  // namespace enginetest
