/*
** Held claims: entries that come back, on a server (the SQL is in
** claims_sql.cpp).
**
** A take on a queue with redelivery (dq_take_held) keeps its entry in
** dq_held under a new random token, with this connection's mark, and
** confirms the claim the same thread made before on that queue (its token,
** held_) in the same transaction: a steady consumer commits once a take, as
** on a plain queue. A stop confirms every claim held_ knows (confirmHeld),
** and a clear or drop removes the queue's claims in its own transaction.
**
** The mark. Before its first held take a connection draws a random mark
** and takes a session advisory lock on it (kHoldMark); the server lets the
** lock go when the session ends, however it ends (the process killed, the
** connection cut, the backend terminated), so a claim whose mark nobody
** holds in pg_locks belongs to a session that is gone, seen without
** guessing. A connection made again draws a new mark: the claims of the
** lost one come back, as their answers may have been lost with it.
**
** The sweep. Every process that has used a redelivery queue runs a thread
** (ClaimSweeper, which only times calls) that calls dq_return_held
** every kSweepMillis on a connection of its own, so claims come back also
** while no receive runs; it returns the claims of gone sessions and of
** run-out leases, or moves them to the exception queue after MAX
** deliveries, committed synchronously.
**
** Set meanwhile. A process finds a queue once and keeps what it found, so
** a take would go on taking plainly from a queue whose redelivery was set
** after its process found it. So takes look at the server's list of queues
** with redelivery (dq_redelivery_queues) at most once a second
** (kRedeliveryLookMillis) per connection, and take held from a queue on it.
** A queue whose redelivery is turned off meanwhile needs no look: the held
** take takes plainly from it.
**
** Behind a pooler in transaction mode a session lives no longer than a
** statement's transaction, so no lock could name a live holder: there a
** queue refuses redelivery (keepsClaims), and a take from one that has it
** is refused with the same reason.
*/
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cassert>
#include <string>

#include "errors.h"
#include "postgres/pg_store.h"
#include "claim_sweeper.h"

namespace dq {
namespace pgsql {
namespace {

// The calling thread, unique in the process: a std::thread::id may be
// reused by a thread started after another ended, which would confirm the
// ended thread's claim.
uint64_t thisThread() {
    static std::atomic<uint64_t> next{1};
    static thread_local const uint64_t self = next++;
    return self;
}

}  // namespace

struct PgStore::Sweep {
    std::mutex lock;
    pid_t owner = getpid();
    std::unique_ptr<PgStore> store;     // the sweeper's own connection
    std::unique_ptr<ClaimSweeper> thread;

    // Ends the thread, in the process that started it (a child of fork has
    // none to end).
    void stop() {
        std::lock_guard<std::mutex> guard(lock);
        if (owner == getpid()) thread.reset();
    }
};

namespace {

// The sweeps of the process, for the exit: the client library's TLS state
// is torn down by its own exit handler, which must not run under a sweep
// that is connecting. An exit handler registered after the first
// connection's runs before it, and ends every sweep first.
std::mutex &sweepsLock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

std::vector<std::weak_ptr<PgStore::Sweep>> &liveSweeps() {
    static auto *sweeps = new std::vector<std::weak_ptr<PgStore::Sweep>>;
    return *sweeps;
}

}  // namespace

void PgStore::stopSweepsAtExit() {
    std::vector<std::shared_ptr<Sweep>> held;
    {
        std::lock_guard<std::mutex> guard(sweepsLock());
        for (const auto &w : liveSweeps())
            if (auto sweep = w.lock()) held.push_back(sweep);
    }
    for (const auto &sweep : held) sweep->stop();
}

int PgStore::setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail) {
    if (r.max > 0 && !keepsClaims()) {
        *detail = kNoClaimsHere;
        return kBadAttribute;
    }
    std::unique_lock<std::mutex> guard(lock_);
    Params p;
    p.bigint(q.id).integer(r.max).bytes(r.exceptionQueue).integer(r.leaseSeconds)
        .text(d == Durability::Synced ? "on" : "off");
    Result res(nullptr, PQclear);
    int rc = run(kSetRedelivery, p, &res, detail, d);
    if (rc != kOk) return rc;
    if (integerAt(res.get(), 0, 0) == 0) return kNoQueue;
    if (r.max > 0) startSweeper();
    return kOk;
}

// Under lock_: whether a take from q keeps its entry held (see "Set
// meanwhile"); a failed look keeps the list it had.
bool PgStore::redeliveryOn(const Queue &q) {
    if (q.attributes.redelivery.max > 0) return true;
    const int64_t now = monotonicMillis();
    if (now >= redeliveryLookAt_) {
        redeliveryLookAt_ = now + kRedeliveryLookMillis;
        Result r(nullptr, PQclear);
        std::string ignored;
        if (run(kRedeliveryQueues, Params(), &r, &ignored) == kOk) {
            redeliveryQueues_.clear();
            const std::string ids = stringAt(r.get(), 0, 0);
            for (size_t at = 0; at < ids.size();) {
                const size_t end = std::min(ids.find(',', at), ids.size());
                redeliveryQueues_.insert(std::strtoll(ids.c_str() + at, nullptr, 10));
                at = end + 1;
            }
        }
    }
    return redeliveryQueues_.count(q.id) != 0;
}

// Under lock_: a connection whose session holds its mark. kBadAttribute in
// transaction mode.
int PgStore::holdMark(std::string *detail) {
    if (!keepsClaims()) {
        *detail = kNoClaimsHere;
        return kBadAttribute;
    }
    int rc = ready(detail);
    if (rc != kOk || mark_ != 0) return rc;
    const int64_t mark = drawUnique();
    Params p;
    p.bigint(mark);
    Result r(nullptr, PQclear);
    if ((rc = run(kHoldMark, p, &r, detail)) != kOk) return rc;
    mark_ = mark;
    startSweeper();
    return kOk;
}

int64_t PgStore::heldBy(int64_t queueId) {
    auto it = held_.find({queueId, thisThread()});
    return it == held_.end() ? 0 : it->second;
}

// After a held take answered: the previous claim is confirmed, and token
// (0: none taken) is the thread's claim now.
void PgStore::keepHeld(int64_t queueId, int64_t token) {
    const auto at = std::make_pair(queueId, thisThread());
    if (token) held_[at] = token;
    else held_.erase(at);
}

void PgStore::confirmHeld() {
    std::lock_guard<std::mutex> guard(lock_);
    if (held_.empty() || getpid() != owner_) return;
    std::string tokens;
    for (const auto &h : held_) tokens += (tokens.empty() ? "" : ",") + std::to_string(h.second);
    held_.clear();
    // A failure leaves the claims, which come back as a gone session's do.
    Params p;
    p.text(tokens.c_str()).text("on");
    Result r(nullptr, PQclear);
    std::string ignored;
    run(kConfirmHeld, p, &r, &ignored, Durability::Synced);
}

// Under lock_, after the entries' measure.
int PgStore::measureHeld(const Queue &q, QueueMeasure *out, std::string *detail) {
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kMeasureHeld, p, &r, detail);
    if (rc != kOk) return rc;
    out->claimed = integerAt(r.get(), 0, 0);
    out->returns = static_cast<uint64_t>(integerAt(r.get(), 0, 1));
    out->exceptionMoves = static_cast<uint64_t>(integerAt(r.get(), 0, 2));
    return kOk;
}

// Under lock_, once per store, in the process that made it; a store that cannot start
// one leaves its claims to the sweeps of other processes.
void PgStore::startSweeper() {
    if (sweep_ || isSweeper_ || getpid() != owner_ || forSetup_) return;
    auto sweep = std::make_shared<Sweep>();
    Location where;
    where.kind = Location::Kind::Postgres;
    where.target = uri_;
    where.pool = pool_;
    where.listen = listenUri_;
    sweep->store = std::make_unique<PgStore>(where, false, false);
    sweep->store->isSweeper_ = true;
    PgStore *store = sweep->store.get();
    {
        std::lock_guard<std::mutex> guard(sweepsLock());
        static const bool registered = std::atexit(stopSweepsAtExit) == 0;
        (void)registered;
        auto &live = liveSweeps();
        live.erase(std::remove_if(live.begin(), live.end(), [](const std::weak_ptr<Sweep> &w) { return w.expired(); }),
                   live.end());
        live.push_back(sweep);
    }
    sweep->thread = std::make_unique<ClaimSweeper>([store] { store->sweepHeld(); });
    sweep_ = std::move(sweep);
}

// On the sweeper's thread; a failure waits for the next round.
void PgStore::sweepHeld() {
    std::lock_guard<std::mutex> guard(lock_);
    Result r(nullptr, PQclear);
    std::string ignored;
    run(kReturnHeld, Params(), &r, &ignored, Durability::Synced);
}

// A child of fork has no sweeper thread and shares the parent's socket:
// its copies are let go of, never ended.
void PgStore::letGoOfSweeper() {
    if (!sweep_) return;
    if (getpid() != owner_) {
        new std::shared_ptr<Sweep>(std::move(sweep_));
        return;
    }
    sweep_->stop();
    sweep_.reset();
}

}  // namespace pgsql
}  // namespace dq
