// The engine's operations; see core.h.
#include "core.h"

#include <cassert>
#include <ctime>
#include <optional>

#include "clock.h"
#include "errors.h"
#include "rules.h"
#include "stop_signals.h"

namespace dq {

int openQueue(Call &call, Store &store, const std::string &name, Queue *q) {
    std::string why;
    int rc = store.find(name, q, &why);
    if (rc == kOk) rc = checkAccess(*q, store.user(), &call.detail);
    else if (rc != kNoQueue) call.detail = why;
    return rc;
}

int storeResult(Call &call, int rc, const std::string &why) {
    if (rc != kOk && call.detail.empty()) call.detail = why;
    return rc;
}

namespace {

// At most this many queues are remembered per connection; a process that
// names more starts over rather than growing without bound.
constexpr size_t kKnownQueuesMax = 256;

// The refusals that a remembered queue can make wrongly: its kind, length
// and access belong to the incarnation this connection found, and kNoQueue
// from the store says that one is gone.
bool mayBeStale(int rc) {
    return rc == kNoQueue || rc == kWrongKind || rc == kTooLong || rc == kAccessDenied;
}

// Runs attempt, the access check and one store call, on the queue by name
// for a send or a receive, and leaves in *q the queue it ran on. The queue
// is taken as this connection found it before, when it did, which saves a
// look-up in the store on every call; another process may since have
// deleted it and made it again with other attributes. So when attempt on a
// remembered queue is refused in a way that queue decides (mayBeStale),
// the queue is looked up as it is now and attempt runs once more on that:
// no call is refused for an attribute the queue no longer has.
int onQueueAsItIsNow(Call &call, Store &store, const std::string &name, Queue *q,
                     const std::function<int(const Queue &)> &attempt) {
    std::map<std::string, Queue> &known = call.knownQueues();
    auto it = known.find(name);
    int rc;
    if (it != known.end()) {
        *q = it->second;
        rc = checkAccess(*q, store.user(), &call.detail);
        if (rc == kOk) rc = attempt(*q);
        if (!mayBeStale(rc)) return rc;
        known.erase(name);
        call.detail.clear();
    }
    if ((rc = openQueue(call, store, name, q)) != kOk) return rc;
    if (known.size() >= kKnownQueuesMax) known.clear();
    known[name] = *q;
    return attempt(*q);
}

void forgetQueue(Call &call, const std::string &name) { call.knownQueues().erase(name); }

// Durable mode makes every write wait for the disk; otherwise a forced
// queue's writes do (its creation and its takes too), except a put, which
// never does.
Durability writeDurability(Call &call, const QueueAttributes &a, bool put) {
    return call.modes().durable || (a.force && !put) ? Durability::Synced : Durability::Relaxed;
}

}  // namespace

int createQueue(Call &call, const std::string &queue, const CreateFields &fields) {
    QueueAttributes attributes;
    int rc = attributesFrom(fields, &attributes, &call.detail);
    if (rc != kOk) return rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    std::string why;
    rc = store->create(queue, attributes, store->user(), writeDurability(call, attributes, false), &why);
    return storeResult(call, rc, why);
}

int dropQueue(Call &call, const std::string &queue) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    forgetQueue(call, queue);
    std::string why;
    return storeResult(call, store->drop(q, writeDurability(call, q.attributes, false), &why), why);
}

int clearQueue(Call &call, const std::string &queue) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    std::string why;
    return storeResult(call, store->clear(q, writeDurability(call, q.attributes, false), &why), why);
}

int describeQueue(Call &call, const std::string &queue, Queue *out) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    return openQueue(call, *store, queue, out);
}

// The rules for one entry on queue q, then the append, whose reason goes
// to *detail.
int appendChecked(Call &call, Store &store, const Queue &q, ByteView data, const char *key,
                  bool keyedCall, bool put, std::string *detail) {
    int rc;
    if ((rc = checkKind(q, keyedCall, &call.detail)) != kOk) return rc;
    if ((rc = checkLength(q, data.size, &call.detail)) != kOk) return rc;
    ByteView keyBytes{key, keyedCall ? static_cast<size_t>(q.attributes.keyLength) : 0};
    SenderInfo sender = q.attributes.sender ? currentSender(store.user()) : SenderInfo{};
    return store.append(q, data, keyBytes, sender, writeDurability(call, q.attributes, put), detail);
}

int sendEntry(Call &call, const std::string &queue, ByteView data, const char *key,
              bool keyedCall, bool put) {
    if (keyedCall && key == nullptr) {
        call.detail = "no key given";
        return kBadArgument;
    }
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    std::string why;
    rc = onQueueAsItIsNow(call, *store, queue, &q, [&](const Queue &now) {
        why.clear();
        return appendChecked(call, *store, now, data, key, keyedCall, put, &why);
    });
    return storeResult(call, rc, why);
}

namespace {

// A keyed receive's comparison into *op; kBadComparison or kBadArgument
// (no key operand) with call.detail.
int comparisonOf(Call &call, const ReceiveRequest &request, Comparison *op) {
    int rc = parseComparison(request.comparison, op);
    if (rc != kOk) {
        call.detail = "the comparison must be " + comparisonNames();
        return rc;
    }
    if (request.keyOperand == nullptr) {
        call.detail = "no key to compare with";
        return kBadArgument;
    }
    return kOk;
}

// What the receive answers for the take's code rc, after waiting or not.
int receiveResult(Call &call, const std::string &why, const std::string &queue,
                  const ReceiveRequest &request, bool waited, int rc, Received *out) {
    if (rc == kNoQueue) forgetQueue(call, queue);
    if (rc == kNoQueue && waited) {
        call.detail = "the queue was deleted while the receive waited";
        return kQueueDeleted;
    }
    if (rc == kBufferTooSmall) {
        call.detail = "entry of " + std::to_string(out->entry.dataLength) + " bytes, receive length " +
                      std::to_string(request.buffer.capacity);
        return rc;
    }
    if (rc == kNoEntry && !call.modes().noEntryIsError) {
        out->empty = true;
        return kOk;
    }
    if (rc == kNoEntry)
        call.detail = request.waitSeconds <= 0 ? "did not wait"
                      : request.waitSeconds == 1 ? "waited 1 second"
                                                 : "waited " + std::to_string(request.waitSeconds) + " seconds";
    return storeResult(call, rc, why);
}

}  // namespace

// The wait loop; the mechanism that makes awaitChange cheap and prompt is
// described in sqlite/notify.cpp.
int receiveEntry(Call &call, const std::string &queue, const ReceiveRequest &request,
                 Received *out) {
    KeyMatch match;
    int rc = request.keyed ? comparisonOf(call, request, &match.op) : kOk;
    if (rc != kOk) return rc;
    // Held back from here on, also while the store connects, a stop signal
    // cannot slip in between two sleeps unseen (stop_signals.h); a receive
    // that does not wait takes no notice of them.
    std::optional<StopSignals> stop;
    if (request.waitSeconds != 0) stop.emplace();
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;

    Queue q;
    uint32_t stamp = 0;
    std::string why;
    auto takeFrom = [&](const Queue &now) {
        why.clear();
        int rc = checkKind(now, request.keyed, &call.detail);
        if (rc != kOk) return rc;
        if (request.keyed) match.key = {request.keyOperand, static_cast<size_t>(now.attributes.keyLength)};
        out->keyLength = now.attributes.keyLength;
        stamp = store->changeStamp(now);
        return store->take(now, match, request.buffer, writeDurability(call, now.attributes, false),
                           &out->entry, &why);
    };
    const int64_t deadline = monotonicMicros() + static_cast<int64_t>(request.waitSeconds) * 1000000;
    rc = onQueueAsItIsNow(call, *store, queue, &q, takeFrom);
    bool waited = false;
    // A server that went away (a failover, say) does not end a wait either:
    // awaitChange connects again about once a second.
    auto goOn = [&](int rc) { return rc == kNoEntry || rc == kUnreachable; };
    while (goOn(rc) && request.waitSeconds != 0) {
        // Rounded up, so that a wait of N seconds never ends before N.
        int64_t left = request.waitSeconds < 0 ? -1 : (deadline - monotonicMicros() + 999) / 1000;
        if (request.waitSeconds > 0 && left <= 0) break;
        bool handed = false;
        call.unlocked([&] { handed = store->awaitChange(q, stamp, left); });
        waited = true;
        // Only a receive that waits gets here, and it holds the signals back.
        assert(stop);
        if (int sig = stop->pending()) {
            // A wake-up this waiter was given must not leave with it.
            if (handed) store->passOnChange(q, true);
            call.detail = std::string("the process received ") + stopSignalName(sig) +
                          " while the receive waited";
            return kWaitInterrupted;
        }
        // The queue was not found yet when the server went.
        rc = q.id != 0 ? takeFrom(q) : onQueueAsItIsNow(call, *store, queue, &q, takeFrom);
        // A deleted queue's waiters were all woken; any other miss may owe
        // the wake-up this waiter was given to another (sqlite/notify.cpp).
        if (handed && rc != kOk && rc != kNoQueue) store->passOnChange(q, rc != kNoEntry || request.keyed);
    }
    return receiveResult(call, why, queue, request, waited, rc, out);
}

int setMode(Call &call, int32_t mode) {
    if (mode < 0 || mode > 9 || mode % 4 == 3) {
        call.detail = "mode " + std::to_string(mode) + " is not one of 0, 1, 2, 4, 5, 6, 8, 9";
        return kBadMode;
    }
    int rc = call.checkSystem();
    if (rc != kOk) return rc;
    int first = mode % 4, second = mode / 4;
    if (first != 2) call.modes().durable = first == 1;
    if (second != 2) call.modes().noEntryIsError = second == 1;
    return kOk;
}

int listQueues(Call &call, std::vector<QueueSummary> *out) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    std::vector<Queue> queues;
    std::string why;
    if ((rc = store->list(&queues, &why)) != kOk) return storeResult(call, rc, why);
    for (Queue &q : queues) {
        QueueSummary s;
        rc = store->count(q, &s.entries, &why);
        if (rc == kNoQueue) continue;   // deleted since the list was read
        if (rc != kOk) return storeResult(call, rc, why);
        s.queue = std::move(q);
        out->push_back(std::move(s));
    }
    return kOk;
}

int summarizeQueue(Call &call, const std::string &queue, QueueSummary *out) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    if ((rc = openQueue(call, *store, queue, &out->queue)) != kOk) return rc;
    std::string why;
    return storeResult(call, store->count(out->queue, &out->entries, &why), why);
}

int peekEntries(Call &call, const std::string &queue, int32_t limit,
                const std::function<bool(const Entry &, ByteView data)> &visit) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    std::string why;
    return storeResult(call, store->peek(q, limit, visit, &why), why);
}

}  // namespace dq
