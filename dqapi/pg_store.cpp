// The server backend: the queues of a system in a PostgreSQL database, shared
// by every process on every machine that reaches the server. The only file
// of the engine that sees libpq-fe.h; the SQL it sends is in pg_queries.cpp.
/*
** Connection. One PGconn per store; the session keeps one store per system
** per process, so that is one connection per system per process. Every call
** starts with ready(): a connection found broken (also one the server closed
** while we were idle) is reopened once, and a call that cannot reopen it
** returns kUnreachable. Nothing is retried inside a call, so a failure never
** turns into a second write. Our defaults (connect timeout, TCP keepalives)
** come before the URI, so the URI can override them; every wait on the
** server is bounded by them and by the kernel, never unbounded.
**
** Statements. Each is prepared on its connection when first used, takes only
** bound parameters (binary, types fixed by casts in the text) and returns
** binary columns (the take one composite column: nine columns cost the server
** and libpq more per call than one value of nine fields). A write is one
** statement, hence one transaction, and calls pg_notify, which the server
** delivers only when the transaction commits.
**
** Function call. A relaxed send skips the statement: it calls dq_send by
** its oid (kSendFunction, looked up on the connection's first send) with
** libpq's function call, which the server runs without binding, planning
** and describing a statement (7 to 10 us of a send of about 120). The
** server checks the same EXECUTE privilege. libpq copies a function's
** answer into the caller's buffer unbounded unless it is an integer, which
** it reads into an int: dq_send answers one, and a dq_send that does not is
** never called so (libpq would wait for ever on its answer). A call that
** finds no function under the oid (the schema made anew since) ran nothing,
** so it forgets the oid and sends the statement instead. A Synced send keeps
** the statement, as its answer must be awaited within a deadline (see
** "Synchronous writes and failover").
**
** Durability. Every session starts with synchronous_commit off
** (kSessionOptions), which a relaxed write keeps: the send and the take are
** given null for it and set nothing (setting it costs about 6 us a call). A
** Synced write, and every create, drop and clear, sets it for its
** transaction alone (set_config(..., true), the function form of SET LOCAL).
** A URI that gives synchronous_commit itself sets it for relaxed writes too.
**
** Access. The tables are closed to client roles; every call is one call of
** a function the schema makes (pg_queries.cpp says how they decide who may
** do what). The first statement on a connection (kProbe) tells a missing
** schema, one of an earlier version (both made or upgraded here, which
** works for the tables' owner), and a role that may not use the functions
** (kAccessDenied, naming the grant it lacks). dqadmin setup connects with
** forSetup and runs the schema with its extra steps instead.
**
** Take. One function call locks the next matching entry with FOR UPDATE
** SKIP LOCKED (concurrent takers pass over each other's rows, so each entry
** goes to one taker), deletes it only when it fits the buffer, and reports
** whether the queue still exists.
**
** Locks. Every session starts with a lock timeout (kSessionOptions): a call
** that meets a lock another session holds longer answers kStoreBusy, as does
** a statement timeout the URI sets, instead of waiting for ever.
**
** Dead rows. A taken entry stays in the table and its index as a dead row
** until vacuum removes it, and while another session keeps a transaction
** open vacuum removes none: an oldest-first take that starts at the queue's
** beginning visits every entry taken since, and slows down without end
** (bench/pg_vacuum.cpp). So each connection remembers, per queue, the id of
** the entry it took last and starts there. Ids are drawn before commit, so
** an entry with a smaller id may still commit later: such an entry is found
** by the take that starts at the beginning, which runs whenever the started
** one finds nothing (an empty answer is always exact) and at least once a
** second (kFullLookMillis), so it waits at most that long behind a backlog.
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
** Claims. A Synced take also copies the entry into dq_claims under a random
** token of the call, in the same transaction, and removes the connection's
** previous claim (delivered by then). When the answer is lost with the
** connection, the token is remembered; the next connect, before anything
** else, waits for the transaction that may have made the claim to end (its
** session may still wait for the standby), then moves a claim found under
** it back onto its queue in its old place (none: the take never committed,
** and the entry never left). The take then runs once more on the new
** connection, so the caller gets an entry or none in that same call, never
** loses one and never gets one twice. A process that ends normally removes
** its last claim; one that is killed, or ends before it could connect
** again, leaves its claim (and that entry) in dq_claims.
**
** Planner. Right after a queue's entries are removed and the table's
** statistics refreshed, the planner believes the table empty and plans the
** take as a sequential scan and a sort; as the table fills that plan costs
** more per entry. Our connection starts with the sequential scan, bitmap
** scan and sort plans switched off (startup options, merged before any the
** URI gives), so every statement of ours is served by an index whatever the
** statistics say; bench/pg_after_clear.cpp shows the effect.
**
** Waiting (the blocked.c pattern):
**   changeStamp(q)  kNotListening unless this connection listens on q's
**                   channel "dq_<id>"; else q's count of notifications seen.
**   take            empty.
**   awaitChange     not listening yet: LISTEN, return at once (the caller
**                   takes again, now that no commit can pass unnoticed);
**                   listening: sleep in poll() on the socket and a wake fd of
**                   its own until a notification arrives or the time is up.
** Notifications are counted wherever libpq hands them over (drain()), and
** every waiter's wake fd is signalled, so a waiter sleeps safely while
** another thread uses the connection. When a wait is over (a take that did
** not come back empty, or a sleep that ran out) the connection sends UNLISTEN,
** unless another thread still sleeps on that queue, without waiting for its
** answer, so an idle process is not sent notifications it would never read. To wait on something new, give it a
** channel name of its own and count it in drain().
*/
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "errors.h"
#include "masking.h"
#include "messages.h"
#include "notify.h"
#include "pg_binary.h"
#include "pg_detail.h"
#include "pg_queries.h"
#include "stop_signals.h"
#include "store.h"

namespace dq {
namespace {

using namespace pgsql;

constexpr uint32_t kNotListening = 0x80000000u;
constexpr int64_t kPollMillisWithoutListen = 1000;
constexpr int64_t kReconnectPauseMillis = 1000;    // a waiting receive with the server gone
constexpr int64_t kFullLookMillis = 1000;          // see "Dead rows"
constexpr int kTakeFields = 9;                     // the fields of kTake's answer

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

int codeFor(const PGconn *conn, const PGresult *result);

// The synchronous_commit setting a write binds for its transaction.
const char *synchronousCommit(Durability d) { return d == Durability::Synced ? "on" : "off"; }

// The same for the send and the take, which leave a relaxed write to the
// session's setting (see "Durability").
void bindDurability(Params &p, Durability d) {
    if (d == Durability::Synced) p.text(synchronousCommit(d));
    else p.null();
}

std::string statementName(Statement s) { return "dq" + std::to_string(s); }

// Binary columns of a result row.
bool isNull(const PGresult *r, int row, int col) { return PQgetisnull(r, row, col) != 0; }
ByteView bytesAt(const PGresult *r, int row, int col) {
    return {PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))};
}
std::string stringAt(const PGresult *r, int row, int col) {
    ByteView v = bytesAt(r, row, col);
    return std::string(v.data, v.size);
}
int64_t integerAt(const PGresult *r, int row, int col) {
    if (isNull(r, row, col)) return 0;
    return integerFrom(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

void readQueue(const PGresult *r, int row, Queue *q) {
    q->id = integerAt(r, row, 0);
    q->name = stringAt(r, row, 1);
    q->attributes.maxEntryLength = static_cast<int32_t>(integerAt(r, row, 2));
    q->attributes.order = static_cast<Order>(integerAt(r, row, 3));
    q->attributes.force = integerAt(r, row, 4) != 0;
    q->attributes.sender = integerAt(r, row, 5) != 0;
    q->attributes.shared = integerAt(r, row, 6) != 0;
    q->attributes.keyLength = static_cast<int16_t>(integerAt(r, row, 7));
    q->attributes.text = stringAt(r, row, 8);
    q->owner = stringAt(r, row, 9);
    q->created = integerAt(r, row, 10);
}

// The columns of one result row, read as the fields of a Composite are.
struct RowFields {
    const PGresult *r;
    int row;
    bool isNull(int col) const { return dq::isNull(r, row, col); }
    ByteView bytes(int col) const { return bytesAt(r, row, col); }
    int64_t integer(int col) const { return integerAt(r, row, col); }
};

// An entry row (pg_queries.h) from field first on, of a result row or a
// Composite; the data is left to the caller.
template <typename Fields>
void readEntry(const Fields &f, int first, Entry *e) {
    ByteView key = f.bytes(first), user = f.bytes(first + 2), host = f.bytes(first + 4);
    e->key.assign(key.data, key.size);
    e->dataLength = f.bytes(first + 1).size;
    e->sender.recorded = !f.isNull(first + 2);
    e->sender.user.assign(user.data, user.size);
    e->sender.pid = f.integer(first + 3);
    e->sender.host.assign(host.data, host.size);
    e->sentAt = f.integer(first + 5);
}

int64_t nowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A token no other call uses (64 random bits), never 0.
int64_t newToken() {
    int64_t token = 0;
    while (token == 0)
        if (getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
    return token;
}

// Which entry a take looks for.
TakeOrder takeOrder(const Queue &q, const KeyMatch &m) {
    switch (m.op) {
    case Comparison::Any: return q.attributes.order == Order::Lifo ? kTakeBackward : kTakeForward;
    case Comparison::Eq: return kTakeEq;
    case Comparison::Ne: return kTakeNe;
    case Comparison::Lt: return kTakeLt;
    case Comparison::Le: return kTakeLe;
    case Comparison::Gt: return kTakeGt;
    case Comparison::Ge: return kTakeGe;
    }
    return kTakeForward;
}

class PgStore final : public Store {
public:
    PgStore(const std::string &uri, bool forSetup, bool mayMake)
        : uri_(uri), forSetup_(forSetup), mayMake_(mayMake), pid_(getpid()) {}
    ~PgStore() override;

    int open();
    const std::string &report() const { return report_; }
    const std::string &user() const override { return user_; }
    const std::string &detail() const override { return detail_; }
    std::string reached() override;
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d) override;
    int find(const std::string &name, Queue *out) override;
    int list(std::vector<Queue> *out) override;
    int count(const Queue &q, int64_t *entries) override;
    int measure(const Queue &q, QueueMeasure *out) override;
    int drop(const Queue &q, Durability d) override;
    int clear(const Queue &q, Durability d) override;
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
               Durability d) override;
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d,
             Entry *out) override;
    int peek(const Queue &q, int32_t limit,
             const std::function<bool(const Entry &, ByteView)> &visit) override;
    uint32_t changeStamp(const Queue &q) override;
    void awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) override;

private:
    int connect();
    int prepareSession();
    int makeSchema(const std::string &text, const char *what);
    int setUp(bool hadTables, bool hadFunctions, bool hadClientRole);
    void close();
    int ready();
    int prepared(Statement s);
    int run(Statement s, const Params &p, Result *out, Durability d = Durability::Relaxed);
    int callSend(const Params &p, int64_t *sent, bool *notFound);
    int awaitSynced(Result *out);
    int takeOnce(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 int64_t from, Entry *out, int64_t *taken);
    int takeFrom(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 Entry *out);
    int restoreClaim();
    static void noticed(void *self, const PGresult *notice);
    int fail(const PGresult *r, const char *what);
    int removeFrom(Statement s, const Queue &q, Durability d);
    void drain();
    void wakeWaiters();
    void unlisten(int64_t queueId);

    std::mutex lock_;
    std::string uri_;
    bool forSetup_;                     // dqadmin setup: make the schema and roles, nothing else
    bool mayMake_;                      // false: missing tables are kNoStore, not made
    std::string report_;                // what the setup did
    pid_t pid_;                         // the process that opened conn_
    PGconn *conn_ = nullptr;
    std::vector<std::string> secrets_;  // never shown in detail_
    std::string user_, detail_;
    bool prepared_[kStatementCount] = {};
    bool unlistenSent_ = false;         // an UNLISTEN whose answer is unread
    bool warned_ = false;               // a WARNING arrived during the statement
    int64_t answerMillis_ = 10000;      // how long a Synced write may go unanswered
    int64_t pendingClaim_ = 0;          // token of a take whose answer was lost
    int64_t lastClaim_ = 0;             // token of the last take delivered under one
    int64_t sendFunction_ = -1;         // dq_send's oid on conn_; 0: none to call; -1: not looked up
    struct Start {
        int64_t id = 0;                 // the oldest-first take starts here
        int64_t fullLookAt = 0;         // when it last started at the beginning
    };
    std::map<int64_t, Start> starts_;   // by queue
    std::map<int64_t, uint32_t> changes_;
    std::set<int64_t> listening_;
    std::map<int64_t, int> sleepers_;   // threads asleep in awaitChange, by queue
    std::vector<int> wakeFds_;          // one per sleeping waiter
};

PgStore::~PgStore() {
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
        PQclear(PQexecParams(conn_, kStatementText[kUnclaim], p.count(), nullptr, p.values(), p.lengths(),
                             p.formats(), 1));
    }
    if (conn_) PQfinish(conn_);
}

std::string PgStore::reached() {
    std::lock_guard<std::mutex> guard(lock_);
    if (ready() != kOk) return std::string();
    return std::string("host ") + PQhost(conn_) + " port " + PQport(conn_);
}

int PgStore::open() {
    std::lock_guard<std::mutex> guard(lock_);
    return connect();
}

// Forget this connection's statements and channels; waiters look again.
void PgStore::close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    std::fill(std::begin(prepared_), std::end(prepared_), false);
    sendFunction_ = -1;
    unlistenSent_ = false;
    listening_.clear();
    starts_.clear();
    for (auto &c : changes_) ++c.second;
    wakeWaiters();
}

int PgStore::connect() {
    close();
    char *error = nullptr;
    PQconninfoOption *given = PQconninfoParse(uri_.c_str(), &error);
    secrets_ = locationSecrets(uri_);
    if (const char *env = std::getenv("PGPASSWORD")) secrets_.push_back(env);
    if (!given) {
        detail_ = "the URI is not valid: " + cleaned(error, secrets_);
        PQfreemem(error);
        return kBadSettings;
    }
    std::string options = kSessionOptions;
    const char *env = std::getenv("PGOPTIONS");
    std::string theirs = env ? env : "";
    for (PQconninfoOption *o = given; o->keyword; ++o) {
        if (o->val && std::strcmp(o->keyword, "password") == 0) secrets_.push_back(o->val);
        if (o->val && std::strcmp(o->keyword, "options") == 0) theirs = o->val;
    }
    PQconninfoFree(given);
    if (!theirs.empty()) options += " " + theirs;   // a later -c wins

    const char *keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "fallback_application_name",
                          "dbname", "options", nullptr};
    const char *values[] = {"10", "1", "15", "5", "3", "30000", "dqapi",
                            uri_.c_str(), options.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ && PQpass(conn_)) secrets_.push_back(PQpass(conn_));
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        int rc = codeFor(conn_, nullptr);
        detail_ = conn_ ? connectReason(cleaned(PQerrorMessage(conn_), secrets_)) : "out of memory";
        if (conn_ && PQconnectionNeedsPassword(conn_))
            detail_ = "the server wants a password and none was given";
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
    int rc = prepareSession();
    if (rc == kOk && pendingClaim_) rc = restoreClaim();
    if (rc != kOk) close();
    return rc;
}

// Who we are, and a schema of our version (made or brought up to date
// when missing or older, which only the tables' owner can do).
int PgStore::prepareSession() {
    Result r(PQexecParams(conn_, kProbe, 0, nullptr, nullptr, nullptr, nullptr, 1), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the session");
    const bool hadTables = integerAt(r.get(), 0, 0) != 0, hadFunctions = integerAt(r.get(), 0, 1) != 0;
    const bool mayUse = integerAt(r.get(), 0, 2) != 0;
    user_ = stringAt(r.get(), 0, 3);
    if (forSetup_) return setUp(hadTables, hadFunctions, integerAt(r.get(), 0, 4) != 0);
    if (hadFunctions && !mayUse) {
        detail_ = "the role " + user_ + " is no member of dq_client" + kOwnAction +
                  "have an administrator let it in with GRANT dq_client TO " + user_;
        return kAccessDenied;
    }
    int64_t version = 0;
    if (hadFunctions) {
        r.reset(PQexecParams(conn_, kStatementText[kSessionInfo], 0, nullptr, nullptr, nullptr, nullptr, 1));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the schema version");
        version = integerAt(r.get(), 0, 1);
    }
    if (version > kSchemaVersion) {
        detail_ = "the tables were made by a newer engine (schema " + std::to_string(version) + ")";
        return kStoreOpen;
    }
    // A look makes no tables; the owner's look at older ones still brings
    // them up to date, as its first call of any kind would.
    if (!hadTables && !mayMake_) {
        detail_ = "the server has no queue tables yet";
        return kNoStore;
    }
    if (version < kSchemaVersion) {
        // Missing, or of an earlier version: the tables' owner (a one-role
        // deployment) brings them up to date itself; any other role is told.
        int rc = makeSchema(std::string(kSchemaPrologue) + kSchemaObjects, "making the tables");
        if (rc == kAccessDenied && hadTables) {
            detail_ = "tables of an earlier version: their owner runs dqadmin setup";
            return kStoreOpen;
        }
        if (rc != kOk) return rc;
    }
    return kOk;
}

int PgStore::makeSchema(const std::string &text, const char *what) {
    Result r(PQexec(conn_, text.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        return fail(r.get(), what);
    return kOk;
}

// The schema with its roles, owned by the role we log in as; *report_
// says where, what was there before and what was made.
int PgStore::setUp(bool hadTables, bool hadFunctions, bool hadClientRole) {
    int rc = makeSchema(std::string(kSchemaPrologue) + kSetupRoles + kTakeOver + kSchemaObjects,
                        "setting up the queue tables");
    if (rc != kOk) return rc;
    Result r(PQexecParams(conn_, kSetupReport, 0, nullptr, nullptr, nullptr, nullptr, 1), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "reading the setup");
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
int PgStore::ready() {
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
    return connect();
}

int PgStore::prepared(Statement s) {
    if (prepared_[s]) return kOk;
    std::string name = statementName(s);
    Result r(PQprepare(conn_, name.c_str(), kStatementText[s], 0, nullptr), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(r.get(), "preparing a statement");
    prepared_[s] = true;
    return kOk;
}

int PgStore::run(Statement s, const Params &p, Result *out, Durability d) {
    int rc = ready();
    if (rc == kOk) rc = prepared(s);
    if (rc != kOk) return rc;
    std::string name = statementName(s);
    if (d == Durability::Synced) {
        if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1))
            return fail(nullptr, nullptr);
        if ((rc = awaitSynced(out)) != kOk) return rc;
    } else {
        out->reset(PQexecPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(),
                                  p.formats(), 1));
    }
    drain();
    ExecStatusType status = PQresultStatus(out->get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return kOk;
    return fail(out->get(), nullptr);
}

// The answer to a Synced write just sent: only a plain success counts, and
// only within answerMillis_; otherwise the connection goes (see the top).
int PgStore::awaitSynced(Result *out) {
    warned_ = false;
    const int64_t deadline = nowMillis() + answerMillis_;
    while (PQisBusy(conn_)) {
        int64_t left = deadline - nowMillis();
        pollfd p = {PQsocket(conn_), POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) : 0;
        if (ready == 0) {
            close();
            detail_ = "the server did not confirm the commit within " + std::to_string(answerMillis_ / 1000) +
                      " seconds (its synchronous standby may be gone); the write may have been done";
            return kUnreachable;
        }
        if (ready > 0 && !PQconsumeInput(conn_)) break;
    }
    out->reset(PQgetResult(conn_));
    while (PGresult *more = PQgetResult(conn_)) PQclear(more);
    ExecStatusType status = PQresultStatus(out->get());
    if ((status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) && warned_) {
        close();
        detail_ = "the server stopped waiting for its synchronous standby before confirming the commit;"
                  " the write may have been done";
        return kUnreachable;
    }
    return kOk;
}

// libpq's notice receiver: notes warnings, shows nothing.
void PgStore::noticed(void *self, const PGresult *notice) {
    const char *severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::strcmp(severity, "WARNING") == 0) static_cast<PgStore *>(self)->warned_ = true;
}

// Moves the entry of the take whose answer was lost back onto its queue;
// called on a new connection before anything else runs on it.
int PgStore::restoreClaim() {
    int rc = prepared(kUnclaim);
    if (rc != kOk) return rc;
    Params p;
    p.bigint(pendingClaim_).boolean(true);
    std::string name = statementName(kUnclaim);
    Result r(nullptr, PQclear);
    if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1))
        return fail(nullptr, "putting back an entry whose take was not confirmed");
    if ((rc = awaitSynced(&r)) != kOk) return rc;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
        return fail(r.get(), "putting back an entry whose take was not confirmed");
    pendingClaim_ = 0;
    return kOk;
}

int PgStore::fail(const PGresult *r, const char *what) {
    int rc = codeFor(conn_, r);
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    detail_ = cleaned(primary ? primary : PQerrorMessage(conn_), secrets_);
    if (rc == kUnreachable && PQstatus(conn_) != CONNECTION_OK)
        detail_ = "the connection to the server broke before the call was confirmed: " + detail_;
    else if (what)
        detail_ = std::string(what) + ": " + detail_;
    return rc;
}

void PgStore::drain() {
    bool any = false;
    while (PGnotify *n = PQnotifies(conn_)) {
        if (std::strncmp(n->relname, "dq_", 3) == 0) ++changes_[std::strtoll(n->relname + 3, nullptr, 10)];
        any = true;
        PQfreemem(n);
    }
    if (any) wakeWaiters();
}

void PgStore::wakeWaiters() {
    const uint64_t one = 1;
    for (int fd : wakeFds_) (void)!write(fd, &one, sizeof one);
}

// Sent without waiting for the answer, which ready() collects later.
void PgStore::unlisten(int64_t queueId) {
    // Another thread asleep on the queue still needs its notifications.
    auto asleep = sleepers_.find(queueId);
    if (asleep != sleepers_.end() && asleep->second > 0) return;
    if (!listening_.erase(queueId) || !conn_ || unlistenSent_) return;
    std::string command = kUnlistenPrefix + std::to_string(queueId);
    unlistenSent_ = PQsendQuery(conn_, command.c_str()) == 1;
}

// The server records session_user as the owner, whatever owner says.
int PgStore::create(const std::string &name, const QueueAttributes &a, const std::string &,
                    Durability d) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bytes(name).integer(a.maxEntryLength).smallint(static_cast<int16_t>(a.order))
        .boolean(a.force).boolean(a.sender).boolean(a.shared)
        .smallint(a.order == Order::Keyed ? a.keyLength : 0).bytes(a.text)
        .text(synchronousCommit(d));
    Result r(nullptr, PQclear);
    int rc = run(kCreateQueue, p, &r, d);
    if (rc != kOk) return rc;
    return integerAt(r.get(), 0, 0) == 0 ? kQueueExists : kOk;
}

int PgStore::find(const std::string &name, Queue *out) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bytes(name);
    Result r(nullptr, PQclear);
    int rc = run(kFindQueue, p, &r);
    if (rc != kOk) return rc;
    if (PQntuples(r.get()) == 0) return kNoQueue;
    readQueue(r.get(), 0, out);
    return kOk;
}

int PgStore::list(std::vector<Queue> *out) {
    std::lock_guard<std::mutex> guard(lock_);
    Result r(nullptr, PQclear);
    int rc = run(kListQueues, Params(), &r);
    if (rc != kOk) return rc;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        out->emplace_back();
        readQueue(r.get(), row, &out->back());
    }
    return kOk;
}

int PgStore::count(const Queue &q, int64_t *entries) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kCountEntries, p, &r);
    if (rc != kOk) return rc;
    if (integerAt(r.get(), 0, 0) == 0) return kNoQueue;
    *entries = integerAt(r.get(), 0, 1);
    return kOk;
}

// No send or receive counts on a server: each is a row every call would
// update (a dead row per call, and producers queued on its lock) or one more
// statement per call; measure gives the entries alone (counted false).
int PgStore::measure(const Queue &q, QueueMeasure *out) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kMeasureEntries, p, &r);
    if (rc != kOk) return rc;
    if (integerAt(r.get(), 0, 0) == 0) return kNoQueue;
    out->entries = integerAt(r.get(), 0, 1);
    out->bytes = integerAt(r.get(), 0, 2);
    out->oldestSentAt = integerAt(r.get(), 0, 3);
    out->counted = false;
    return kOk;
}

int PgStore::drop(const Queue &q, Durability d) { return removeFrom(kDropQueue, q, d); }

int PgStore::clear(const Queue &q, Durability d) { return removeFrom(kClearQueue, q, d); }

// Drop or clear: both bind the queue and the durability and answer false
// when the queue is gone.
int PgStore::removeFrom(Statement s, const Queue &q, Durability d) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id).text(synchronousCommit(d));
    Result r(nullptr, PQclear);
    int rc = run(s, p, &r, d);
    if (rc != kOk) return rc;
    return integerAt(r.get(), 0, 0) == 0 ? kNoQueue : kOk;
}

int PgStore::append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
                    Durability d) {
    std::lock_guard<std::mutex> guard(lock_);
    // The server names the sender (session_user); process and host are ours.
    Params p;
    p.bigint(q.id).bytes(key).bytes(data);
    if (s.recorded) p.bigint(s.pid).bytes(s.host);
    else p.null().null();
    bindDurability(p, d);
    int64_t sent = 0;
    bool notFound = d == Durability::Synced;
    int rc = notFound ? kOk : callSend(p, &sent, &notFound);
    if (notFound) {
        Result r(nullptr, PQclear);
        rc = run(kAppend, p, &r, d);
        sent = rc == kOk ? integerAt(r.get(), 0, 0) : 0;
    }
    if (rc != kOk) return rc;
    return sent != 0 ? kOk : kNoQueue;
}

// dq_send through the function call (see "Function call"); *notFound
// when no function is found under its oid, and nothing ran.
int PgStore::callSend(const Params &p, int64_t *sent, bool *notFound) {
    *notFound = false;
    int rc = ready();
    if (rc != kOk) return rc;
    if (sendFunction_ < 0) {
        Result r(nullptr, PQclear);
        if ((rc = run(kSendFunction, Params(), &r)) != kOk) return rc;
        sendFunction_ = integerAt(r.get(), 0, 0);
    }
    // libpq waits for ever on an answer of another length than the int
    // asked for, so only a function that answers an integer is called;
    // a function's result type never changes under its oid.
    if (sendFunction_ == 0) {
        *notFound = true;
        return kOk;
    }
    PQArgBlock args[6];
    assert(p.count() == 6);
    for (int i = 0; i < p.count(); ++i) {
        args[i].len = p.values()[i] ? p.lengths()[i] : -1;
        args[i].isint = 0;
        args[i].u.ptr = reinterpret_cast<int *>(const_cast<char *>(p.values()[i]));
    }
    int answer = 0, answerLength = 0;
    Result r(PQfn(conn_, static_cast<Oid>(sendFunction_), &answer, &answerLength, 1, args, p.count()),
             PQclear);
    drain();
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        const char *state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        if (state && std::strcmp(state, "42883") == 0 && PQstatus(conn_) == CONNECTION_OK) {
            sendFunction_ = -1;
            *notFound = true;
            return kOk;
        }
        return fail(r.get(), nullptr);
    }
    if (answerLength != 4) {
        detail_ = "the server's send answered " + std::to_string(answerLength) + " bytes, not an integer";
        return kStoreFailed;
    }
    *sent = answer;
    return kOk;
}

int PgStore::take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out) {
    std::lock_guard<std::mutex> guard(lock_);
    int rc = takeFrom(takeOrder(q, m), d, q, m, buffer, out);
    // The answer was lost: connecting again settles the claim, and this
    // call takes again (see "Claims" at the top).
    if (rc == kUnreachable && pendingClaim_ && ready() == kOk)
        rc = takeFrom(takeOrder(q, m), d, q, m, buffer, out);
    if (rc == kNoQueue) starts_.erase(q.id);
    if (rc != kNoEntry) unlisten(q.id);
    return rc;
}

// A take where the queue's oldest-first takes start (see "Dead rows").
int PgStore::takeFrom(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                      Entry *out) {
    int64_t taken = 0;
    if (order != kTakeForward) return takeOnce(order, d, q, m, buffer, 0, out, &taken);
    // A copy: a connection that breaks under the take forgets every start.
    Start start = starts_[q.id];
    const int64_t now = nowMillis();
    int64_t from = now - start.fullLookAt >= kFullLookMillis ? 0 : start.id;
    int rc = takeOnce(order, d, q, m, buffer, from, out, &taken);
    if (rc == kNoEntry && from > 0) rc = takeOnce(order, d, q, m, buffer, from = 0, out, &taken);
    if (rc != kOk && rc != kNoEntry && rc != kBufferTooSmall) return rc;
    if (from == 0) start.fullLookAt = now;
    if (rc == kOk) start.id = taken;
    starts_[q.id] = start;
    return rc;
}

// One take. A Synced one claims its entry under a new token and forgets
// the last claim; when its answer is lost, the token is kept for connect().
int PgStore::takeOnce(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                      int64_t from, Entry *out, int64_t *taken) {
    const bool claimed = d == Durability::Synced;
    int rc = ready();
    if (rc != kOk) return rc;
    const int64_t token = claimed ? newToken() : 0;
    Params p;
    p.bigint(q.id).smallint(static_cast<int16_t>(order));
    if (m.op == Comparison::Any) p.null(); else p.bytes(m.key);
    p.bigint(static_cast<int64_t>(std::min<size_t>(buffer.capacity, INT64_MAX))).bigint(from);
    bindDurability(p, d);
    if (claimed) p.bigint(token).bigint(lastClaim_); else p.null().null();
    Result r(nullptr, PQclear);
    rc = run(kTake, p, &r, d);
    if (rc != kOk) {
        if (claimed && rc == kUnreachable && (!conn_ || PQstatus(conn_) != CONNECTION_OK))
            pendingClaim_ = token;
        return rc;
    }
    const ByteView value = bytesAt(r.get(), 0, 0);
    const Composite row(value.data, value.size);
    if (row.count() != kTakeFields) {
        detail_ = "the server's take answered " + std::to_string(row.count()) + " fields, not " +
                  std::to_string(kTakeFields);
        return kStoreFailed;
    }
    if (claimed) lastClaim_ = row.isNull(3) ? 0 : token;
    if (row.integer(0) == 0) return kNoQueue;
    if (row.isNull(1)) return kNoEntry;
    if (row.isNull(3)) {
        out->dataLength = static_cast<size_t>(row.integer(1));
        return kBufferTooSmall;
    }
    readEntry(row, 2, out);
    if (out->dataLength) std::memcpy(buffer.data, row.bytes(3).data, out->dataLength);
    *taken = row.integer(8);
    return kOk;
}

int PgStore::peek(const Queue &q, int32_t limit,
                  const std::function<bool(const Entry &, ByteView)> &visit) {
    std::lock_guard<std::mutex> guard(lock_);
    int rc = ready();
    if (rc == kOk) rc = prepared(kPeek);
    if (rc != kOk) return rc;
    Statement s = kPeek;
    Params p;
    p.bigint(q.id).boolean(q.attributes.order == Order::Lifo);
    if (limit > 0) p.bigint(limit); else p.null();
    // Row by row, so that a long queue is never held in memory at once.
    std::string name = statementName(s);
    if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1))
        return fail(nullptr, "reading the entries");
    PQsetSingleRowMode(conn_);
    bool visiting = true;
    while (PGresult *row = PQgetResult(conn_)) {
        Result owned(row, PQclear);
        ExecStatusType status = PQresultStatus(row);
        if (status == PGRES_SINGLE_TUPLE && visiting) {
            Entry e;
            readEntry(RowFields{row, 0}, 0, &e);
            visiting = visit(e, bytesAt(row, 0, 1));
            if (!visiting) {
                if (PGcancel *cancel = PQgetCancel(conn_)) {
                    char ignored[256];
                    PQcancel(cancel, ignored, sizeof ignored);
                    PQfreeCancel(cancel);
                }
            }
        } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && visiting) {
            rc = fail(row, "reading the entries");
        }
    }
    drain();
    return rc;
}

uint32_t PgStore::changeStamp(const Queue &q) {
    std::lock_guard<std::mutex> guard(lock_);
    return listening_.count(q.id) ? changes_[q.id] & ~kNotListening : kNotListening;
}

void PgStore::awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) {
    std::unique_lock<std::mutex> guard(lock_);
    if (ready() != kOk) {
        // The server is gone (a failover, say): the receive looks again
        // about once a second, connecting anew each time.
        guard.unlock();
        pauseWithoutNotice(timeoutMillis, kReconnectPauseMillis);
        return;
    }
    if (stamp == kNotListening || !listening_.count(q.id)) {
        // The channel name is made from our own number, never from a name.
        std::string command = kListenPrefix + std::to_string(q.id);
        Result r(PQexec(conn_, command.c_str()), PQclear);
        drain();
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
            listening_.insert(q.id);
            return;
        }
        // A pooler that forbids LISTEN leaves us without notifications.
        guard.unlock();
        pauseWithoutNotice(timeoutMillis, kPollMillisWithoutListen);
        return;
    }
    if ((changes_[q.id] & ~kNotListening) != stamp) return;
    // Whatever can throw comes before the wake descriptor exists; from
    // there to its close nothing can, so none is left behind in wakeFds_.
    wakeFds_.reserve(wakeFds_.size() + 1);
    auto sleeping = sleepers_.emplace(q.id, 0).first;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (sleeping->second == 0) sleepers_.erase(sleeping);
        return;
    }
    wakeFds_.push_back(wake);
    ++sleeping->second;
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake, POLLIN, 0}};
    guard.unlock();
    // ppoll rather than poll: libpq sleeps in poll while a statement runs,
    // so a look at the sleeping thread tells a wait for a change from that.
    // It also wakes on a stop signal (stop_signals.h).
    int woke = sleepPolling(fds, 2, timeoutMillis);
    guard.lock();
    // Other threads only erase a count they brought to 0, so ours is there.
    sleeping = sleepers_.find(q.id);
    if (--sleeping->second == 0) sleepers_.erase(sleeping);
    wakeFds_.erase(std::find(wakeFds_.begin(), wakeFds_.end(), wake));
    ::close(wake);
    if (conn_ && PQsocket(conn_) == fds[0].fd && (fds[0].revents & POLLIN)) {
        PQconsumeInput(conn_);
        drain();
    }
    // A receive that ends here takes nothing more from this channel.
    if (woke == 0 || stopPending()) unlisten(q.id);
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

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string &uri, int *rc, std::string *detail, bool mayMake) {
    auto store = std::make_unique<PgStore>(uri, false, mayMake);
    *rc = store->open();
    if (*rc != kOk) {
        *detail = store->detail();
        return nullptr;
    }
    return store;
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

int setupPostgresStore(const std::string &uri, std::string *report) {
    PgStore store(uri, true, true);
    int rc = store.open();
    *report = rc == kOk ? store.report() : store.detail();
    return rc;
}

}  // namespace dq
