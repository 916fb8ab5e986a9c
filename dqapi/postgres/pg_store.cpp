/*
** The server backend: the queues of a system in a PostgreSQL database,
** shared by every process on every machine that reaches the server. The
** files of this folder are the only ones of the engine that see
** libpq-fe.h; none of them writes SQL.
**
**   pg_store.cpp     the calls on queues and entries: sends, takes, claims
**   connection.cpp   connecting, the session's settings, the schema check,
**                    running a statement, Synced writes, the native codes
**   listen.cpp       waiting for a change: LISTEN, notifications, UNLISTEN
**   pooled.cpp       behind a connection pooler: the settings, and each
**                    statement as one transaction in transaction mode
**   redelivery.cpp   entries that come back: held takes, confirmations,
**                    the session's mark, the sweeper (claims_sql.cpp has
**                    their SQL)
**   queries.cpp      every SQL text and the schema (statements.def lists
**                    the statements; sql_text.h the pieces they are
**                    written with); binary.h the binary parameters and
**                    composite answers; detail.cpp explanation texts
**
** To add a call: add its statement to statements.def (its function to the
** schema in queries.cpp, and raise the schema version), then a method here
** that binds its parameters, runs it with run() under lock_ and reads its
** answer; a native failure reaches the caller through fail() and codeFor().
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
** "Synchronous writes and failover"), and so does every send behind a
** pooler in transaction mode, where the statement carries the settings
** (pooled.cpp).
**
** Take. One function call locks the next matching entry with FOR UPDATE
** SKIP LOCKED (concurrent takers pass over each other's rows, so each entry
** goes to one taker), deletes it only when it fits the buffer, and reports
** whether the queue still exists.
**
** Dead rows. A taken entry stays in the table and its index as a dead row
** until vacuum removes it, and while another session keeps a transaction
** open vacuum removes none: an oldest-first take that starts at the queue's
** beginning visits every entry taken since, and slows down without end
** (bench/pg_vacuum.cpp). So each connection remembers, per queue, the id of
** the entry it took last and starts there, with that take's snapshot. Ids
** are drawn before commit, so an entry with a smaller id may still commit
** later; its transaction was then in progress in that snapshot (one that
** began after it draws larger ids; a send draws its transaction id before
** its entry id). The take answers its own transaction id with the
** snapshot, so that the next one knows those transactions: the snapshot's
** list, and those from its xmax up to that id, which it does not list
** (Q_SNAPSHOT, take_start.h). Each entry names its transaction (tx), and
** the next take looks behind its start, in the same statement and so
** the same snapshot, for the oldest entry of those transactions, and takes
** it first: no take passes over a committed entry older than the one it
** takes. An entry taken there leaves the start and its snapshot as they
** were, for others of them; one taken at or past the start moves the start
** there with the new snapshot. The take that starts at the beginning runs
** whenever the started one finds nothing and at least once a second
** (kFullLookMillis), for an entry another taker held locked and let go.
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
** again, leaves its claim (and that entry) in dq_claims. No process asks for
** such a claim once it is old (kClaimKeepSeconds), so a Synced take removes
** every claim older than that, at most once a minute per connection
** (dq_forget_claims), and a failure of that removal is ignored: it fails no
** take, and the next one a minute later tries again.
*/
#include "postgres/pg_store.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <ctime>

#include "errors.h"

namespace dq {
namespace pgsql {
namespace {

// The synchronous_commit setting a write binds for its transaction.
const char *synchronousCommit(Durability d) { return d == Durability::Synced ? "on" : "off"; }

// The same for the send and the take, which leave a relaxed write to the
// session's setting (see "Durability").
void bindDurability(Params &p, Durability d) {
    if (d == Durability::Synced) p.text(synchronousCommit(d));
    else p.null();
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
    q->attributes.redelivery.max = static_cast<int32_t>(integerAt(r, row, 11));
    q->attributes.redelivery.exceptionQueue = stringAt(r, row, 12);
    q->attributes.redelivery.leaseSeconds = static_cast<int32_t>(integerAt(r, row, 13));
}

// The columns of one result row, read as the fields of a Composite are.
struct RowFields {
    const PGresult *r;
    int row;
    bool isNull(int col) const { return pgsql::isNull(r, row, col); }
    ByteView bytes(int col) const { return bytesAt(r, row, col); }
    int64_t integer(int col) const { return integerAt(r, row, col); }
};

// An entry row (queries.h) from field first on, of a result row or a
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
#define DQ_COMPARISON(op, name, cxx, sql, order) case Comparison::op: return kTake##op;
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    }
    return kTakeForward;
}

}  // namespace

// The server records session_user as the owner, whatever owner says.
int PgStore::create(const std::string &name, const QueueAttributes &a, const std::string &,
                    Durability d, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bytes(name).integer(a.maxEntryLength).smallint(static_cast<int16_t>(a.order))
        .boolean(a.force).boolean(a.sender).boolean(a.shared)
        .smallint(a.order == Order::Keyed ? a.keyLength : 0).bytes(a.text)
        .text(synchronousCommit(d));
    Result r(nullptr, PQclear);
    int rc = run(kCreateQueue, p, &r, detail, d);
    if (rc != kOk) return rc;
    return integerAt(r.get(), 0, 0) == 0 ? kQueueExists : kOk;
}

int PgStore::find(const std::string &name, Queue *out, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bytes(name);
    Result r(nullptr, PQclear);
    int rc = run(kFindQueue, p, &r, detail);
    if (rc != kOk) return rc;
    if (PQntuples(r.get()) == 0) return kNoQueue;
    readQueue(r.get(), 0, out);
    return kOk;
}

int PgStore::list(std::vector<Queue> *out, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Result r(nullptr, PQclear);
    int rc = run(kListQueues, Params(), &r, detail);
    if (rc != kOk) return rc;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        out->emplace_back();
        readQueue(r.get(), row, &out->back());
    }
    return kOk;
}

int PgStore::count(const Queue &q, int64_t *entries, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kCountEntries, p, &r, detail);
    if (rc != kOk) return rc;
    if (integerAt(r.get(), 0, 0) == 0) return kNoQueue;
    *entries = integerAt(r.get(), 0, 1);
    return kOk;
}

// The sends and receives come from the queue's counters (see dq_counters
// in queries.cpp), which no call waits on; the waiting receives of other
// sessions cannot be seen from here.
int PgStore::measure(const Queue &q, QueueMeasure *out, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kMeasureEntries, p, &r, detail);
    if (rc != kOk) return rc;
    if (integerAt(r.get(), 0, 0) == 0) return kNoQueue;
    out->entries = integerAt(r.get(), 0, 1);
    out->bytes = integerAt(r.get(), 0, 2);
    out->oldestSentAt = integerAt(r.get(), 0, 3);
    out->counted = !isNull(r.get(), 0, 4) && !isNull(r.get(), 0, 5);
    out->sends = static_cast<uint64_t>(integerAt(r.get(), 0, 4));
    out->receives = static_cast<uint64_t>(integerAt(r.get(), 0, 5));
    return measureHeld(q, out, detail);
}

int PgStore::drop(const Queue &q, Durability d, std::string *detail) { return removeFrom(kDropQueue, q, d, detail); }

int PgStore::clear(const Queue &q, Durability d, std::string *detail) { return removeFrom(kClearQueue, q, d, detail); }

// Drop or clear: both bind the queue and the durability and answer false
// when the queue is gone.
int PgStore::removeFrom(Statement s, const Queue &q, Durability d, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id).text(synchronousCommit(d));
    Result r(nullptr, PQclear);
    int rc = run(s, p, &r, detail, d);
    if (rc != kOk) return rc;
    return integerAt(r.get(), 0, 0) == 0 ? kNoQueue : kOk;
}

int PgStore::append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
                    Durability d, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    // The server names the sender (session_user); process and host are ours.
    Params p;
    p.bigint(q.id).bytes(key).bytes(data);
    if (s.recorded) p.bigint(s.pid).bytes(s.host);
    else p.null().null();
    bindDurability(p, d);
    int64_t sent = 0;
    // No function call by oid in transaction mode (see pooled.cpp).
    bool notFound = d == Durability::Synced || pool_ == Location::Pool::Transaction;
    int rc = notFound ? kOk : callSend(p, &sent, &notFound, detail);
    if (runsAgain(rc)) rc = callSend(p, &sent, &notFound, detail);   // as run() does
    if (notFound) {
        Result r(nullptr, PQclear);
        rc = run(kAppend, p, &r, detail, d);
        sent = rc == kOk ? integerAt(r.get(), 0, 0) : 0;
    }
    if (rc != kOk) return rc;
    return sent != 0 ? kOk : kNoQueue;
}

// dq_send through the function call (see "Function call"); *notFound
// when no function is found under its oid, and nothing ran.
int PgStore::callSend(const Params &p, int64_t *sent, bool *notFound, std::string *detail) {
    *notFound = false;
    int rc = ready(detail);
    if (rc != kOk) return rc;
    if (sendFunction_ < 0) {
        Result r(nullptr, PQclear);
        if ((rc = run(kSendFunction, Params(), &r, detail)) != kOk) return rc;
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
        return fail(r.get(), nullptr, detail);
    }
    if (answerLength != 4) {
        *detail = "the server's send answered " + std::to_string(answerLength) + " bytes, not an integer";
        return kStoreFailed;
    }
    *sent = answer;
    return kOk;
}

int PgStore::take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d, Entry *out,
                  std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t seen = 0;
    const bool heard = waitsNoticed(q.id, &seen);
    int rc = takeFrom(takeOrder(q, m), d, q, m, buffer, out, detail);
    // The answer was lost: connecting again settles the claim, and this
    // call takes again (see "Claims" at the top).
    if (rc == kUnreachable && pendingClaim_ && ready(detail) == kOk)
        rc = takeFrom(takeOrder(q, m), d, q, m, buffer, out, detail);
    if (rc == kNoQueue) starts_.erase(q.id);
    if (d == Durability::Synced && rc != kUnreachable) forgetOldClaims();
    endWait(q.id, heard ? &seen : nullptr, m, rc);
    return rc;
}

// Claims of processes that will never ask for them (see "Claims"). Its
// answer and its failure are ignored: the take it follows is done.
void PgStore::forgetOldClaims() {
    const int64_t now = monotonicMillis();
    if (now < forgetClaimsAt_) return;
    forgetClaimsAt_ = now + kForgetClaimsMillis;
    Params p;
    p.integer(kClaimKeepSeconds);
    Result r(nullptr, PQclear);
    std::string ignored;
    run(kForgetClaims, p, &r, &ignored);
}

// A take where the queue's oldest-first takes start (see "Dead rows").
int PgStore::takeFrom(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                      Entry *out, std::string *detail) {
    Start taken;
    if (order != kTakeForward) return takeOnce(order, d, q, m, buffer, Start(), out, &taken, detail);
    // A copy: a connection that breaks under the take forgets every start.
    Start start = starts_[q.id];
    const int64_t now = monotonicMillis();
    Start from = now - start.fullLookAt >= kFullLookMillis ? Start() : start;
    int rc = takeOnce(order, d, q, m, buffer, from, out, &taken, detail);
    if (rc == kNoEntry && from.id > 0) rc = takeOnce(order, d, q, m, buffer, from = Start(), out, &taken, detail);
    if (rc != kOk && rc != kNoEntry && rc != kBufferTooSmall) return rc;
    if (from.id == 0) start.fullLookAt = now;
    // An entry taken behind the start leaves it as it was, with its
    // snapshot, for the others that may be there; so does one taken without
    // a snapshot to go on by.
    if (rc == kOk && taken.id >= from.id && !taken.since.empty()) {
        start.id = taken.id;
        start.since = taken.since;
    }
    starts_[q.id] = start;
    return rc;
}

// One take. A Synced one claims its entry under a new token and forgets
// the last claim; when its answer is lost, the token is kept for connect().
int PgStore::takeOnce(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                      const Start &from, Entry *out, Start *taken, std::string *detail) {
    // A redelivery queue's take keeps its entry held (redelivery.cpp).
    const bool held = redeliveryOn(q);
    const bool claimed = d == Durability::Synced && !held;
    int rc = held ? holdMark(detail) : ready(detail);
    if (rc != kOk) return rc;
    const int64_t token = claimed || held ? newToken() : 0;
    Params p;
    p.bigint(q.id).smallint(static_cast<int16_t>(order));
    if (m.op == Comparison::Any) p.null(); else p.bytes(m.key);
    p.bigint(static_cast<int64_t>(std::min<size_t>(buffer.capacity, INT64_MAX))).bigint(from.id);
    bindDurability(p, d);
    const int64_t previous = claimed ? lastClaim_ : held ? heldBy(q.id) : 0;
    if (claimed || held) p.bigint(token); else p.null();
    if (previous) p.bigint(previous); else p.null();
    if (from.id > 0 && !from.since.empty()) p.bytes(from.since); else p.null();
    if (held) p.bigint(mark_);
    Result r(nullptr, PQclear);
    rc = run(held ? kTakeHeld : kTake, p, &r, detail, d);
    if (rc != kOk) {
        if (claimed && rc == kUnreachable && (!conn_ || PQstatus(conn_) != CONNECTION_OK))
            pendingClaim_ = token;
        return rc;
    }
    const ByteView value = bytesAt(r.get(), 0, 0);
    const Composite row(value.data, value.size);
    if (row.count() != kTakeFields) {
        *detail = "the server's take answered " + std::to_string(row.count()) + " fields, not " +
                  std::to_string(kTakeFields);
        return kStoreFailed;
    }
    if (claimed) lastClaim_ = row.isNull(3) ? 0 : token;
    if (held) keepHeld(q.id, row.isNull(8) ? 0 : token);
    if (row.integer(0) == 0) return kNoQueue;
    if (row.isNull(1)) return kNoEntry;
    if (row.isNull(3)) {
        out->dataLength = static_cast<size_t>(row.integer(1));
        return kBufferTooSmall;
    }
    readEntry(row, 2, out);
    if (out->dataLength) std::memcpy(buffer.data, row.bytes(3).data, out->dataLength);
    taken->id = row.integer(8);
    const ByteView seen = row.bytes(9);
    taken->since.assign(seen.data, seen.size);
    return kOk;
}

int PgStore::peek(const Queue &q, int32_t limit,
                  const std::function<bool(const Entry &, ByteView)> &visit, std::string *detail) {
    std::lock_guard<std::mutex> guard(lock_);
    int rc = ready(detail);
    if (rc == kOk) rc = prepared(kPeek, detail);
    if (rc != kOk) return rc;
    Statement s = kPeek;
    Params p;
    p.bigint(q.id).boolean(q.attributes.order == Order::Lifo);
    if (limit > 0) p.bigint(limit); else p.null();
    // Row by row, so that a long queue is never held in memory at once.
    std::string name = statementName(s);
    const bool pooled = pool_ == Location::Pool::Transaction;
    Result settings(nullptr, PQclear);
    if (pooled) {
        if ((rc = sendPooled(kStatementText[s], p, detail)) != kOk) return rc;
        if ((rc = awaitPooled(&settings, false, true, detail)) != kOk) return rc;
        if (settings) return fail(settings.get(), "reading the entries", detail);
    } else if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.values(), p.lengths(), p.formats(), 1)) {
        return fail(nullptr, "reading the entries", detail);
    }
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
            rc = fail(row, "reading the entries", detail);
        }
    }
    if (pooled) finishPooled();
    drain();
    return rc;
}

}  // namespace pgsql
}  // namespace dq
