/*
** The server backend's connection: one per store, the session's settings,
** the schema check, running a statement and awaiting a Synced write, and
** where a native failure lands among the engine codes.
**
** Connection. One PGconn per store; the session keeps one store per system
** per process, so that is one connection per system per process. Every call
** starts with ready(): a connection found broken (also one the server closed
** while we were idle) is reopened once, and a call that cannot reopen it
** returns kUnreachable. A statement that failed is not sent again, so a
** failure never turns into a second write; the exceptions are a statement
** the server refused as read-only, which wrote nothing (see "Read-only
** servers"), and a Synced take whose answer was lost, taken once more after
** the reconnect has put its claim back (pg_store.cpp, "Claims"). Our
** defaults (connect timeout, TCP keepalives) come before the URI, so the
** URI can override them; every wait on the server is bounded by them and by
** the kernel, never unbounded. Behind a connection pooler (pool= on the
** systems line) the session's settings below travel as set_config calls
** instead of startup options, and in transaction mode every statement runs
** unnamed in a transaction of its own with them (pooled.cpp).
**
** Statements. Each is prepared on its connection when first used, takes only
** bound parameters (binary, types fixed by casts in the text) and returns
** binary columns (the take one composite column: nine columns cost the server
** and libpq more per call than one value of nine fields). A write is one
** statement, hence one transaction, and calls pg_notify, which the server
** delivers only when the transaction commits.
**
** Durability. Every session starts with synchronous_commit off
** (kSessionOptions), which a relaxed write keeps: the send and the take are
** given null for it and set nothing (setting it costs about 6 us a call). A
** Synced write, and every create, drop and clear, sets it for its
** transaction alone (set_config(..., true), the function form of SET LOCAL).
** A URI that gives synchronous_commit itself sets it for relaxed writes too.
**
** Access. The tables are closed to client roles; every call is one call of
** a function the schema makes (queries.cpp says how they decide who may
** do what). The first statement on a connection (kProbe) tells a missing
** schema, one of an earlier version (both made or upgraded here, which
** works for the tables' owner), and a role that may not use the functions
** (kAccessDenied, naming the grant it lacks). dqadmin setup connects with
** forSetup and runs the schema with its extra steps instead.
**
** Locks. Every session starts with a lock timeout (kSessionOptions): a call
** that meets a lock another session holds longer answers kStoreBusy, as does
** a statement timeout the URI sets, instead of waiting for ever.
**
** Synchronous writes and failover. A Synced write (a forced queue's send and
** take, every write in the durable mode) commits with synchronous_commit on,
** so it returns only once a synchronous standby has it too: an entry sent
** is on the server a failover turns to, and an entry taken is gone from it.
** Such a commit is never cancelled and never taken for done unless the
** server says so plainly: the server ends a cancelled wait for the standby
** with a success and only a WARNING, so a warning during a Synced write, or
** no answer within the connect timeout (a standby gone), drops the
** connection and answers kUnreachable. The write may then have happened.
**
** Planner. Right after a queue's entries are removed and the table's
** statistics refreshed, the planner believes the table empty and plans the
** take as a sequential scan and a sort; as the table fills that plan costs
** more per entry. Our connection starts with the sequential scan, bitmap
** scan and sort plans (incremental sorts too) switched off (startup options,
** merged before any the URI gives), so every statement of ours is served by
** an index whatever the statistics say; bench/pg_after_clear.cpp shows the
** effect. The statements in our functions are planned once a session
** (plan_cache_mode=force_generic_plan, with the switches above the same
** index scans): left to choose, the server planned the take's statement
** anew on every call whenever the statistics made its generic plan look
** dearer than plans for the call's own start, and that planning then cost
** more than the rest of the take.
**
** Read-only servers. A server that answers a write with SQLSTATE 25006 is a
** standby (in recovery: a former primary its failover manager turned into
** one, or a host of the URI that takes no writes) or a primary its manager
** fenced read-only while the connection stayed open. Such a statement
** changed nothing, so fail() drops the connection, and run() and the send's
** function call (pg_store.cpp) run the statement once more on a new one,
** which libpq opens on the writable host when the URI says
** target_session_attrs=read-write. Only an answer read-only twice reaches
** the caller (kReadOnly).
*/
#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "errors.h"
#include "masking.h"
#include "messages.h"
#include "postgres/detail.h"
#include "postgres/pg_store.h"
#include "stop_signals.h"

namespace dq {
namespace pgsql {

PgStore::~PgStore() {
    letGoOfSweeper();
    // A child after fork shares the parent's socket: closing it must not
    // tell the server to end the parent's session.
    if (conn_ && getpid() != pid_ && PQsocket(conn_) >= 0) {
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, PQsocket(conn_));
            ::close(devnull);
        }
    }
    if (conn_ && getpid() == pid_ && lastClaim_ && PQstatus(conn_) == CONNECTION_OK) {
        Params p;
        p.bigint(lastClaim_).boolean(false);
        Result r(nullptr, PQclear);
        std::string ignored;
        query(kStatementText[kUnclaim], p, &r, &ignored);
    }
    if (conn_) PQfinish(conn_);
}

std::string PgStore::reached() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string ignored;
    if (ready(&ignored) != kOk) return std::string();
    return std::string("host ") + PQhost(conn_) + " port " + PQport(conn_);
}

int PgStore::open(std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    return connect(detail);
}

// Forget this connection's statements and channels; waiters look again.
void PgStore::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    mark_ = 0;        // the session's lock went with it, and so its claims come back:
    held_.clear();    // a take on the next connection confirms none of them
    std::fill(std::begin(prepared_), std::end(prepared_), false);
    sendFunction_ = -1;
    unlistenSent_ = false;
    listening_.clear();
    channels_.clear();
    channelQueues_.clear();
    starts_.clear();
    for (auto &w : waits_) {
        ++w.second.noticed;
        w.second.claimed = false;
    }
    wakeWaiters();
}

// The session's options (ours, then the URI's or PGOPTIONS, so a later -c
// wins) into *options; the URI's passwords join secrets_. Behind a pooler
// also the URI's other keywords and values, in turn, into *words: they go
// one by one, the options left to startPooledSession (see "Settings" in
// pooled.cpp).
void PgStore::connectionWords(PQconninfoOption *given, std::string *options, std::vector<std::string> *words) {
    const char *env = std::getenv("PGOPTIONS");
    std::string theirs = env ? env : "";
    for (PQconninfoOption *o = given; o->keyword; ++o) {
        if (o->val && std::strcmp(o->keyword, "password") == 0) secrets_.push_back(o->val);
        if (o->val && std::strcmp(o->keyword, "options") == 0) theirs = o->val;
        else if (o->val && pool_ != Location::Pool::None) words->insert(words->end(), {o->keyword, o->val});
    }
    *options = kSessionOptions;
    if (!theirs.empty()) *options += " " + theirs;
}

int PgStore::connect(std::string *detail) {
    close();
    char *error = nullptr;
    const std::string location = libpqLocation(uri_);
    PQconninfoOption *given = PQconninfoParse(location.c_str(), &error);
    secrets_ = locationSecrets(uri_);
    if (const char *env = std::getenv("PGPASSWORD")) secrets_.push_back(env);
    if (!given) {
        *detail = "the URI is not valid: " + cleaned(error, secrets_);
        PQfreemem(error);
        return kBadSettings;
    }
    std::string options;
    std::vector<std::string> words;
    connectionWords(given, &options, &words);
    PQconninfoFree(given);
    const bool pooled = pool_ != Location::Pool::None;
    std::vector<const char *> keys = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                      "keepalives_count", "tcp_user_timeout", "fallback_application_name"};
    std::vector<const char *> values = {"10", "1", "15", "5", "3", "30000", "dqapi"};
    if (!pooled) {
        keys.insert(keys.end(), {"dbname", "options"});
        values.insert(values.end(), {location.c_str(), options.c_str()});
    }
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        keys.push_back(words[i].c_str());
        values.push_back(words[i + 1].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), pooled ? 0 : 1);
    if (conn_ && PQpass(conn_)) secrets_.push_back(PQpass(conn_));
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        int rc = codeFor(conn_, nullptr);
        *detail = conn_ ? connectReason(cleaned(PQerrorMessage(conn_), secrets_)) : "out of memory";
        if (conn_ && PQconnectionNeedsPassword(conn_))
            *detail = "the server wants a password and none was given";
        if (!pooled && std::strstr(detail->c_str(), "unsupported startup parameter"))
            *detail += " (a connection pooler: add pool=session or pool=transaction to the systems line)";
        close();
        return rc;
    }
    PQsetNoticeReceiver(conn_, noticed, this);
    pid_ = getpid();
    if (PQconninfoOption *used = PQconninfo(conn_)) {
        for (PQconninfoOption *o = used; o->keyword; ++o)
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val && std::atoll(o->val) > 0)
                answerMillis_ = std::atoll(o->val) * 1000;
        PQconninfoFree(used);
    }
    int rc = pooled ? startPooledSession(options, detail) : kOk;
    if (rc == kOk) rc = prepareSession(detail);
    if (rc == kOk && pendingClaim_) rc = restoreClaim(detail);
    if (rc != kOk) close();
    return rc;
}

// Who we are, and a schema of our version (made or brought up to date
// when missing or older, which only the tables' owner can do).
int PgStore::prepareSession(std::string *detail) {
    Result r(nullptr, PQclear);
    int rc = query(kProbe, Params(), &r, detail);
    if (rc != kOk) return rc;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the session", detail);
    const bool hadTables = integerAt(r.get(), 0, 0) != 0, hadFunctions = integerAt(r.get(), 0, 1) != 0;
    const bool mayUse = integerAt(r.get(), 0, 2) != 0;
    user_ = stringAt(r.get(), 0, 3);
    if (forSetup_) return setUp(hadTables, hadFunctions, integerAt(r.get(), 0, 7) != 0, detail);
    if (hadFunctions && !mayUse) {
        *detail = "the role " + user_ + " is no member of dq_client" + kOwnAction +
                  "have an administrator let it in with GRANT dq_client TO " + user_;
        return kAccessDenied;
    }
    if (integerAt(r.get(), 0, 4) != 0) {
        if ((rc = refuseClosedSchema(stringAt(r.get(), 0, 5), integerAt(r.get(), 0, 6) != 0, detail)) != kOk)
            return rc;
    }
    int64_t version = 0;
    if (hadFunctions) {
        r.reset();
        if ((rc = query(kStatementText[kSessionInfo], Params(), &r, detail)) != kOk) return rc;
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the schema version", detail);
        version = integerAt(r.get(), 0, 1);
    }
    if (version > kSchemaVersion) {
        *detail = "the tables were made by a newer engine (schema " + std::to_string(version) + ")";
        return kStoreOpen;
    }
    // A look makes no tables; the owner's look at older ones still brings
    // them up to date, as its first call of any kind would.
    if (!hadTables && !mayMake_) {
        *detail = "the server has no queue tables yet";
        return kNoStore;
    }
    if (version < kSchemaVersion) {
        // Missing, or of an earlier version: the tables' owner (a one-role
        // deployment) brings them up to date itself; any other role is told.
        rc = makeSchema(std::string(kSchemaLocks) + kHeldSchema + kSchemaObjects, "making the tables", true, detail);
        if (rc == kAccessDenied && hadTables) {
            *detail = "tables of an earlier version: their owner runs dqadmin setup";
            return kStoreOpen;
        }
        if (rc != kOk) return rc;
    }
    return kOk;
}

// No schema of the search path may be used: one that exists but is closed
// to this role is a grant it lacks (kAccessDenied), not tables to make; kOk
// when none is, and the making then says there is no schema.
int PgStore::refuseClosedSchema(const std::string &searchPath, bool member, std::string *detail) {
    for (const std::string &schema : searchPathSchemas(searchPath, user_)) {
        Params p;
        p.text(schema.c_str());
        Result r(nullptr, PQclear);
        if (int rc = query(kUnusableSchema, p, &r, detail)) return rc;
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the search path", detail);
        if (integerAt(r.get(), 0, 0) == 0) continue;
        *detail = member ? "the role may not use schema " + schema + ": GRANT USAGE ON SCHEMA " + schema +
                               " TO dq_client"
                         : "the role needs GRANT dq_client TO " + user_;
        return kAccessDenied;
    }
    return kOk;
}

// The schema's steps (text) in one transaction, under kSchemaPrologue's
// lock on dq_meta (in transaction mode the settings come first in it); whenOlder leaves a schema of our version that
// another session made meanwhile as it is, so clients that start at once
// make it once and never lock the tables against each other's calls. Two
// sessions that make dq_meta at once: the one that loses waits for the
// other's commit and fails on the name; made then, it is locked on the
// second run like any other time. A deadlock's victim runs once more.
int PgStore::makeSchema(const std::string &text, const char *what, bool whenOlder, std::string *detail) {
    const std::string opening = std::string(kBegin) + ";" +
                                (pool_ == Location::Pool::Transaction ? settingsText_ + ";" : "") + kSchemaPrologue;
    for (int run = 0;; ++run) {
        int rc = schemaStep(opening.c_str(), what, detail);
        if (rc == kOk && whenOlder) {
            Result r(PQexecParams(conn_, kSchemaVersionLocked, 0, nullptr, nullptr, nullptr, nullptr, 1), PQclear);
            if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) rc = fail(r.get(), what, detail);
            else if (integerAt(r.get(), 0, 0) >= kSchemaVersion) return schemaStep(kCommit, what, detail);
        }
        if (rc == kOk) rc = schemaStep(text.c_str(), what, detail);
        if (rc == kOk) rc = schemaStep(kCommit, what, detail);
        if (rc == kOk) return kOk;
        if (PQstatus(conn_) != CONNECTION_OK) return rc;
        Result(PQexec(conn_, kRollback), PQclear);
        if (run > 0 || !(schemaNameTaken_ || deadlocked_)) return rc;
    }
}

// One step of makeSchema; notes whether it lost the race to make dq_meta.
int PgStore::schemaStep(const char *text, const char *what, std::string *detail) {
    schemaNameTaken_ = false;
    Result r(PQexec(conn_, text), PQclear);
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK) return kOk;
    const char *state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    schemaNameTaken_ = state && (std::strcmp(state, "23505") == 0 || std::strcmp(state, "42P07") == 0);
    return fail(r.get(), what, detail);
}

// The schema with its roles, owned by the role we log in as; *report_
// says where, what was there before and what was made.
int PgStore::setUp(bool hadTables, bool hadFunctions, bool hadClientRole, std::string *detail) {
    int rc = makeSchema(std::string(kSetupRoles) + kTakeOver + kSchemaLocks + kHeldSchema + kSchemaObjects,
                        "setting up the queue tables", false, detail);
    if (rc != kOk) return rc;
    Result r(nullptr, PQclear);
    if ((rc = query(kSetupReport, Params(), &r, detail)) != kOk) return rc;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the setup", detail);
    const std::string role = hadClientRole ? " and the role dq_client" : " and no role dq_client";
    const std::string made = !hadTables ? "made the tables and their functions" : hadFunctions
                                 ? "made the functions again" : "upgraded the tables, every queue kept";
    report_ = "schema " + stringAt(r.get(), 0, 0) + ", owned by role " + stringAt(r.get(), 0, 1) + ", version " +
              std::to_string(kSchemaVersion) + ": found " +
              (!hadTables ? "no queue tables" : hadFunctions ? "the tables set up" : "tables of an earlier version") +
              role + "; " + made + (hadClientRole ? "" : " and the role dq_client") +
              "; members of dq_client may use the queues";
    return kOk;
}

// The connection, usable for a new statement; reopened once when broken.
int PgStore::ready(std::string *detail) {
    if (conn_ && unlistenSent_) {
        unlistenSent_ = false;
        while (PGresult *r = PQgetResult(conn_)) PQclear(r);
    }
    // A server that went away while we were idle left an error or the end
    // of the stream on the socket; reading it marks the connection broken.
    for (int i = 0; conn_ && PQstatus(conn_) == CONNECTION_OK && i < 4; ++i) {
        pollfd p = {PQsocket(conn_), POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || !PQconsumeInput(conn_)) break;
        drain();
    }
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return kOk;
    return connect(detail);
}

// Transaction mode prepares nothing: each statement goes unnamed.
int PgStore::prepared(Statement s, std::string *detail) {
    if (prepared_[s] || pool_ == Location::Pool::Transaction) return kOk;
    std::string name = statementName(s);
    Result r(PQprepare(conn_, name.c_str(), kStatementText[s], 0, nullptr), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get(), "preparing a statement", detail);
    prepared_[s] = true;
    return kOk;
}

// A statement answered read-only changed nothing, and fail() dropped that
// connection: it runs once more on a new one (see "Read-only servers"). So
// does one the server chose as a deadlock's victim (its transaction was
// undone whole), on the same connection.
int PgStore::run(Statement s, const Params &p, Result *out, std::string *detail, Durability d) {
    int rc = runOnce(s, p, out, d, detail);
    return runsAgain(rc) ? runOnce(s, p, out, d, detail) : rc;
}

bool PgStore::runsAgain(int rc) const { return rc == kReadOnly || (rc == kStoreBusy && deadlocked_); }

int PgStore::runOnce(Statement s, const Params &p, Result *out, Durability d, std::string *detail) {
    int rc = ready(detail);
    if (rc == kOk) rc = prepared(s, detail);
    if (rc != kOk) return rc;
    std::string name = statementName(s);
    if (pool_ == Location::Pool::Transaction) {
        if ((rc = query(kStatementText[s], p, out, detail, d == Durability::Synced)) != kOk) return rc;
    } else if (d == Durability::Synced) {
        if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1))
            return fail(nullptr, nullptr, detail);
        if ((rc = awaitSynced(out, detail)) != kOk) return rc;
    } else {
        out->reset(PQexecPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(),
                                  p.formats(), 1));
    }
    drain();
    ExecStatusType status = PQresultStatus(out->get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return kOk;
    return fail(out->get(), nullptr, detail);
}

// Waits until the next answer can be read without blocking, or the
// connection broke: true; false when a bounded wait passed deadline first.
bool PgStore::awaitInput(bool bounded, int64_t deadline) {
    while (PQisBusy(conn_)) {
        const int64_t left = deadline - monotonicMillis();
        const int millis = !bounded ? -1 : static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        pollfd p = {PQsocket(conn_), POLLIN, 0};
        const int ready = millis == 0 ? 0 : poll(&p, 1, millis);
        if (ready == 0) return false;
        if (ready > 0 && !PQconsumeInput(conn_)) return true;
    }
    return true;
}

// The answer to a Synced write just sent: only a plain success counts, and
// only within answerMillis_; otherwise the connection goes (see the top).
// The statement's rows come before its transaction commits (at the Sync
// that follows it), so a failure of the commit itself (a lock its
// notification waits for too long, a deferred check) is a second answer:
// *out is the first failure when there is one, else the statement's result.
int PgStore::awaitSynced(Result *out, std::string *detail) {
    warned_ = false;
    const int64_t deadline = monotonicMillis() + answerMillis_;
    out->reset();
    for (;;) {
        if (!awaitInput(true, deadline)) return unconfirmed(false, detail);
        PGresult *r = PQgetResult(conn_);
        if (!r) break;
        if (!*out || (succeeded(out->get()) && !succeeded(r))) out->reset(r);
        else PQclear(r);
    }
    if (succeeded(out->get()) && warned_) return unconfirmed(true, detail);
    return kOk;
}

bool PgStore::succeeded(const PGresult *r) {
    const ExecStatusType status = PQresultStatus(r);
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// A Synced write whose commit was not confirmed: no answer in time, or the
// server's warning that it stopped waiting for its standby. The connection
// goes (see "Synchronous writes and failover").
int PgStore::unconfirmed(bool standbyWaitCancelled, std::string *detail) {
    close();
    *detail = standbyWaitCancelled
                  ? "the server stopped waiting for its synchronous standby before confirming the commit;"
                    " the write may have been done"
                  : "the server did not confirm the commit within " + std::to_string(answerMillis_ / 1000) +
                        " seconds (its synchronous standby may be gone); the write may have been done";
    return kUnreachable;
}

// libpq's notice receiver: notes warnings, shows nothing.
void PgStore::noticed(void *self, const PGresult *notice) {
    const char *severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::strcmp(severity, "WARNING") == 0) static_cast<PgStore *>(self)->warned_ = true;
}

// Moves the entry of the take whose answer was lost back onto its queue;
// called on a new connection before anything else runs on it.
int PgStore::restoreClaim(std::string *detail) {
    int rc = prepared(kUnclaim, detail);
    if (rc != kOk) return rc;
    Params p;
    p.bigint(pendingClaim_).boolean(true);
    std::string name = statementName(kUnclaim);
    Result r(nullptr, PQclear);
    if (pool_ == Location::Pool::Transaction) {
        if ((rc = query(kStatementText[kUnclaim], p, &r, detail, true)) != kOk) return rc;
    } else {
        if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1))
            return fail(nullptr, "putting back an entry whose take was not confirmed", detail);
        if ((rc = awaitSynced(&r, detail)) != kOk) return rc;
    }
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        return fail(r.get(), "putting back an entry whose take was not confirmed", detail);
    pendingClaim_ = 0;
    return kOk;
}

int PgStore::fail(const PGresult *r, const char *what, std::string *detail) {
    int rc = codeFor(conn_, r);
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    deadlocked_ = state && std::strcmp(state, "40P01") == 0;
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    *detail = cleaned(primary ? primary : PQerrorMessage(conn_), secrets_);
    if (rc == kUnreachable && PQstatus(conn_) != CONNECTION_OK)
        *detail = "the connection to the server broke before the call was confirmed: " + *detail;
    else if (what)
        *detail = std::string(what) + ": " + *detail;
    if (rc == kReadOnly) close();
    return rc;
}

// Where a native failure lands among the engine codes; the one place that
// knows libpq's states and the server's SQLSTATEs. Failures to connect have
// no SQLSTATE, so they are told apart by libpq's own signs and the server's
// (English) words; everything else that fails to connect is unreachable.
int codeFor(const PGconn *conn, const PGresult *result) {
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (!conn) return kNoMemory;
    if (PQstatus(conn) != CONNECTION_OK || !state) {
        if (PQconnectionNeedsPassword(conn)) return kAuthFailed;
        const char *text = PQerrorMessage(conn);
        if (std::strstr(text, "authentication failed") || std::strstr(text, "pg_hba.conf") ||
            (std::strstr(text, "role \"") && std::strstr(text, "does not exist")))
            return kAuthFailed;
        if (std::strstr(text, "database \"") && std::strstr(text, "does not exist")) return kStoreOpen;
        if (PQstatus(conn) != CONNECTION_OK || !result) return kUnreachable;
        return kStoreFailed;
    }
    std::string s = state;
    if (s == "23505") return kQueueExists;
    if (s == "23503") return kNoQueue;             // the queue went away under an append
    if (s == "42501") return kAccessDenied;        // the role lacks a privilege on our tables
    if (s == "25006") return kReadOnly;            // a standby, or a read-only transaction
    if (s == "53100") return kStoreFull;
    if (s == "53200") return kNoMemory;
    if (s == "42P01" || s == "3D000") return kStoreOpen;   // our tables or the database are gone
    if (s == "P0002") return kNoQueue;             // a function of ours found the queue gone
    // A lock held longer than our lock timeout, a statement timeout, a
    // deadlock or a serialization failure: the same call may succeed now.
    if (s == "55P03" || s == "57014" || s == "40P01" || s == "40001") return kStoreBusy;
    if (s.compare(0, 2, "08") == 0 || s.compare(0, 2, "57") == 0 || s == "53300") return kUnreachable;
    if (s.compare(0, 2, "28") == 0) return kAuthFailed;
    return kStoreFailed;
}

}  // namespace pgsql

std::unique_ptr<Store> openPostgresStore(const Location &where, int *rc, std::string *detail, bool mayMake) {
    auto store = std::make_unique<pgsql::PgStore>(where, false, mayMake);
    *rc = store->open(detail);
    return *rc == kOk ? std::move(store) : nullptr;
}

bool libpqPassword(const std::string &location, std::string *password) {
    password->clear();
    char *error = nullptr;
    PQconninfoOption *given = PQconninfoParse(location.c_str(), &error);
    if (error) PQfreemem(error);
    if (!given) return false;
    for (PQconninfoOption *o = given; o->keyword; ++o)
        if (o->val && std::strcmp(o->keyword, "password") == 0) *password = o->val;
    PQconninfoFree(given);
    return true;
}

int setupPostgresStore(const Location &where, std::string *report) {
    pgsql::PgStore store(where, true, true);
    std::string detail;
    int rc = store.open(&detail);
    *report = rc == kOk ? store.report() : detail;
    return rc;
}

}  // namespace dq
