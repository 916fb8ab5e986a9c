// Claims in one store file: entries handed out by a take on a queue with
// redelivery and kept until they are confirmed, returned or moved.
//
// A take's claim is made in the take's own transaction (takeBody): the
// entry row moves to the claims table under a random token with the holder
// mark of the process, and the claim the same thread made before on the
// queue is confirmed (removed by its token) at the start of that same
// transaction, so a steady consumer commits once a take, as on a plain
// queue. Whether a queue has redelivery is read there too, not taken from
// the queue the caller found: another process may have set it since.
//
// The sweep (SqliteSystem's sweeper thread, on its own connections) reads
// the claims, asks the holders file whether each holder lives, and returns
// the claims of dead holders, and those older than their queue's lease, to
// their own (queue, key, seq): the same place in every order. The return
// counts in the queue's row, and the entry's deliveries are kept beside it.
// A claim at its last delivery is taken over by the sweeping process under
// a token of its own, then appended to the exception queue (which may live
// in another file), then removed: a crash between the two leaves the claim
// to a dead holder, so the entry is moved once more, never lost.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>

#include "claim_sweeper.h"
#include "errors.h"
#include "sqlite/holders.h"
#include "sqlite/store_file.h"

namespace dq {
namespace sqlite {
namespace {

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ByteView bytes(const std::string &s) { return {s.data(), s.size()}; }

// The length of a lease's second in ms: 1000, divided by
// DQAPI_TEST_LEASE_DIVISOR when that is set, a setting for tests only, so
// that a run of milliseconds sees leases run out.
int64_t leaseSecondMillis() {
    static const int64_t millis = [] {
        const char *divisor = std::getenv("DQAPI_TEST_LEASE_DIVISOR");
        return divisor ? std::max<int64_t>(1000 / std::max(std::atoi(divisor), 1), 1) : 1000;
    }();
    return millis;
}

}  // namespace

int StoreFile::takeBody(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out,
                        TakeTurn &turn, std::string *detail) {
    int64_t max = 0;
    {
        Use u = use(kQueueRedelivery);
        const int step = u.integer(1, q.id).step();
        if (step == SQLITE_DONE) return kNoQueue;
        if (step != SQLITE_ROW) return fail(step, detail);
        max = u.integerAt(0);
    }
    const ClaimRef *held = turn.claimer.held;
    if (held && held->token != 0) {
        const int step = use(kConfirmClaim).integer(1, q.id).blob(2, bytes(held->key)).integer(3, held->seq)
                             .integer(4, held->token).step();
        if (step != SQLITE_DONE) return fail(step, detail);
        turn.confirming = true;
    }
    if (max > 0 && turn.claimer.mark) {
        if (turn.mark == 0) {
            const int rc = turn.claimer.mark(&turn.mark, detail);
            if (rc != kOk) return rc;
        }
        claiming_ = &turn;
    }
    const int rc = takeMatch(q, m, buffer, out, detail);
    claiming_ = nullptr;
    return rc;
}

// Inside the take's transaction, before the entry's row goes.
int StoreFile::claimFirst(const Queue &q, const ClaimRef &entry, std::string *detail) {
    assert(claiming_);
    const int64_t token = drawUnique();
    int step = use(kClaimEntry).integer(1, q.id).blob(2, bytes(entry.key)).integer(3, entry.seq)
                   .integer(4, claiming_->mark).integer(5, token).integer(6, nowMillis()).step();
    if (step == SQLITE_DONE)
        step = use(kForgetDeliveries).integer(1, q.id).blob(2, bytes(entry.key)).integer(3, entry.seq).step();
    if (step != SQLITE_DONE) return fail(step, detail);
    claiming_->claimed = true;
    claiming_->made = ClaimRef{entry.key, entry.seq, token};
    return kOk;
}

int StoreFile::removeEntriesAndClaims(const Queue &q, std::string *detail) {
    for (Statement s : {kDeleteEntries, kDeleteClaims, kDeleteDeliveries}) {
        const int step = use(s).integer(1, q.id).step();
        if (step != SQLITE_DONE) return fail(step, detail);
    }
    return kOk;
}

int StoreFile::setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail) {
    return inTransaction(d, detail, [&] {
        const int step = use(kSetRedelivery).integer(1, q.id).integer(2, r.max).text(3, r.exceptionQueue)
                             .integer(4, r.leaseSeconds).step();
        if (step != SQLITE_DONE) return fail(step, detail);
        return sqlite3_changes(db_) == 0 ? static_cast<int>(kNoQueue) : static_cast<int>(kOk);
    });
}

int StoreFile::confirm(const std::vector<std::pair<int64_t, ClaimRef>> &refs, std::string *detail) {
    if (refs.empty()) return kOk;
    return inTransaction(Durability::Synced, detail, [&] {
        for (const auto &r : refs) {
            const int step = use(kConfirmClaim).integer(1, r.first).blob(2, bytes(r.second.key))
                                 .integer(3, r.second.seq).integer(4, r.second.token).step();
            if (step != SQLITE_DONE) return fail(step, detail);
        }
        return static_cast<int>(kOk);
    });
}

// Inside a transaction: the claim back in its place, unless it is gone
// already (confirmed, or returned by another process's sweep).
int StoreFile::returnClaim(int64_t queueId, const ClaimRef &c, std::string *detail) {
    auto with = [&](Statement s) {
        return use(s).integer(1, queueId).blob(2, bytes(c.key)).integer(3, c.seq).integer(4, c.token).step();
    };
    int step = with(kReturnClaim);
    if (step != SQLITE_DONE) return fail(step, detail);
    if (sqlite3_changes(db_) == 0) return kOk;
    for (Statement s : {kKeepDeliveries, kConfirmClaim})
        if ((step = with(s)) != SQLITE_DONE) return fail(step, detail);
    step = use(kCountReturn).integer(1, queueId).step();
    return step == SQLITE_DONE ? static_cast<int>(kOk) : fail(step, detail);
}

// Inside a transaction: the exile's claim under a token of this process;
// its queue id set to 0 when another process got there first.
int StoreFile::takeOver(Exile *e, int64_t mark, std::string *detail) {
    const int64_t token = drawUnique();
    int step = use(kTakeOverClaim).integer(1, e->queueId).blob(2, bytes(e->claim.key)).integer(3, e->claim.seq)
                   .integer(4, e->claim.token).integer(5, mark).integer(6, token).integer(7, nowMillis()).step();
    if (step != SQLITE_DONE) return fail(step, detail);
    if (sqlite3_changes(db_) == 0) {
        e->queueId = 0;
        return kOk;
    }
    e->claim.token = token;
    step = use(kCountExceptionMove).integer(1, e->queueId).step();
    return step == SQLITE_DONE ? static_cast<int>(kOk) : fail(step, detail);
}

namespace {

// A claim the sweep found due, read from a kListClaims row.
struct Due {
    Exile e;
    std::string queueName;
    bool exile = false;
};

Due dueFrom(const Use &row) {
    Due d;
    d.e.queueId = row.integerAt(0);
    const ByteView key = row.blobAt(1);
    d.e.claim = ClaimRef{std::string(key.data ? key.data : "", key.size), row.integerAt(2), row.integerAt(4)};
    const int64_t deliveries = row.integerAt(6), max = row.integerAt(7);
    d.e.exceptionQueue = row.textAt(9);
    d.exile = max > 0 && deliveries >= max && !d.e.exceptionQueue.empty();
    const ByteView data = row.blobAt(10);
    d.e.data.assign(data.data ? data.data : "", data.size);
    d.e.sender.recorded = !row.isNull(11);
    d.e.sender.user = row.textAt(11);
    d.e.sender.pid = row.integerAt(12);
    d.e.sender.host = row.textAt(13);
    d.queueName = row.textAt(14);
    d.e.force = row.integerAt(15) != 0;
    return d;
}

}  // namespace

int StoreFile::sweep(Holders &holders, int64_t mark, std::vector<Exile> *exiles, std::string *detail) {
    std::vector<Due> due;
    bool force = false;
    {
        const int64_t now = nowMillis();
        Use u = use(kListClaims);
        int step;
        while ((step = u.step()) == SQLITE_ROW) {
            const int64_t lease = u.integerAt(8);
            const bool leaseOver = lease > 0 && now - u.integerAt(5) >= lease * leaseSecondMillis();
            if (!leaseOver && holders.alive(u.integerAt(3))) continue;
            due.push_back(dueFrom(u));
            force = force || due.back().e.force;
        }
        if (step != SQLITE_DONE) return fail(step, detail);
    }
    if (due.empty()) return kOk;
    const int rc = inTransaction(force ? Durability::Synced : Durability::Relaxed, detail, [&] {
        for (Due &d : due) {
            const int rc = d.exile ? takeOver(&d.e, mark, detail) : returnClaim(d.e.queueId, d.e.claim, detail);
            if (rc != kOk) return rc;
        }
        return static_cast<int>(kOk);
    });
    if (rc != kOk) return rc;
    for (Due &d : due) {
        if (!d.exile) notify_->post(d.queueName);
        if (d.exile && d.e.queueId != 0) exiles->push_back(std::move(d.e));
    }
    relieve();
    return kOk;
}

int StoreFile::endExile(const Exile &e, bool moved, std::string *detail) {
    const int rc = inTransaction(e.force ? Durability::Synced : Durability::Relaxed, detail, [&] {
        if (!moved) return returnClaim(e.queueId, e.claim, detail);
        const int step = use(kConfirmClaim).integer(1, e.queueId).blob(2, bytes(e.claim.key))
                             .integer(3, e.claim.seq).integer(4, e.claim.token).step();
        return step == SQLITE_DONE ? static_cast<int>(kOk) : fail(step, detail);
    });
    relieve();
    return rc;
}

}  // namespace sqlite
}  // namespace dq
