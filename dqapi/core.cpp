// The engine's operations; see core.h.
#include "core.h"

#include <ctime>

#include "errors.h"
#include "rules.h"

namespace dq {
namespace {

// The queue by name, if the caller may use it.
int openQueue(Call &call, Store &store, const std::string &name, Queue *q) {
    int rc = store.find(name, q);
    if (rc == kOk) rc = checkAccess(*q, store.user(), &call.detail);
    else if (rc != kNoQueue) call.detail = store.detail();
    return rc;
}

// At most this many queues are remembered per connection; a process that
// names more starts over rather than growing without bound.
constexpr size_t kKnownQueuesMax = 256;

// The queue by name for a send or a receive, if the caller may use it: as
// this connection found it before, when it did (*remembered is then true),
// which saves a look-up in the store on every call. A store call that
// answers kNoQueue for a remembered queue must look again with forget.
int knownQueue(Call &call, Store &store, const std::string &name, Queue *q, bool *remembered) {
    std::map<std::string, Queue> &known = call.knownQueues();
    auto it = known.find(name);
    *remembered = it != known.end();
    if (*remembered) {
        *q = it->second;
        return checkAccess(*q, store.user(), &call.detail);
    }
    int rc = openQueue(call, store, name, q);
    if (rc == kOk) {
        if (known.size() >= kKnownQueuesMax) known.clear();
        known[name] = *q;
    }
    return rc;
}

void forgetQueue(Call &call, const std::string &name) { call.knownQueues().erase(name); }

// A store call's code, with the store's explanation when it failed.
int storeResult(Call &call, Store &store, int rc) {
    if (rc != kOk && call.detail.empty()) call.detail = store.detail();
    return rc;
}

// Durable mode makes every write wait for the disk; otherwise a forced
// queue's writes do (its creation too), except a put, which never does.
Durability writeDurability(Call &call, const QueueAttributes &a, bool put) {
    return call.modes().durable || (a.force && !put) ? Durability::Synced : Durability::Relaxed;
}

int64_t nowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int createQueue(Call &call, const std::string &queue, const CreateFields &fields) {
    QueueAttributes attributes;
    int rc = attributesFrom(fields, &attributes, &call.detail);
    if (rc != kOk) return rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    return storeResult(call, *store, store->create(queue, attributes, store->user(),
                                                   writeDurability(call, attributes, false)));
}

int dropQueue(Call &call, const std::string &queue) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    forgetQueue(call, queue);
    return storeResult(call, *store, store->drop(q, writeDurability(call, q.attributes, false)));
}

int clearQueue(Call &call, const std::string &queue) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    return storeResult(call, *store, store->clear(q, writeDurability(call, q.attributes, false)));
}

int describeQueue(Call &call, const std::string &queue, Queue *out) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    return openQueue(call, *store, queue, out);
}

// The rules for one entry on queue q, then the append.
int appendChecked(Call &call, Store &store, const Queue &q, ByteView data, const char *key,
                  bool keyedCall, bool put) {
    int rc;
    if ((rc = checkKind(q, keyedCall, &call.detail)) != kOk) return rc;
    if ((rc = checkLength(q, data.size, &call.detail)) != kOk) return rc;
    ByteView keyBytes{key, keyedCall ? static_cast<size_t>(q.attributes.keyLength) : 0};
    SenderInfo sender = q.attributes.sender ? currentSender(store.user()) : SenderInfo{};
    return store.append(q, data, keyBytes, sender, writeDurability(call, q.attributes, put));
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
    bool remembered;
    if ((rc = knownQueue(call, *store, queue, &q, &remembered)) != kOk) return rc;
    rc = appendChecked(call, *store, q, data, key, keyedCall, put);
    if (rc == kNoQueue && remembered) {
        // Deleted since this connection found it, and perhaps made again
        // with other attributes: look again, and check again.
        forgetQueue(call, queue);
        if ((rc = knownQueue(call, *store, queue, &q, &remembered)) != kOk) return rc;
        rc = appendChecked(call, *store, q, data, key, keyedCall, put);
    }
    return storeResult(call, *store, rc);
}

// The wait loop; the mechanism that makes awaitChange cheap and prompt is
// described in notify.cpp.
int receiveEntry(Call &call, const std::string &queue, const ReceiveRequest &request,
                 Received *out) {
    KeyMatch match;
    int rc = kOk;
    if (request.keyed) {
        if ((rc = parseComparison(request.comparison, &match.op)) != kOk) {
            call.detail = "the comparison must be EQ, NE, LT, LE, GT or GE";
            return rc;
        }
        if (request.keyOperand == nullptr) {
            call.detail = "no key to compare with";
            return kBadArgument;
        }
    }
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    bool remembered;
    auto prepare = [&] {
        int rc = knownQueue(call, *store, queue, &q, &remembered);
        if (rc == kOk) rc = checkKind(q, request.keyed, &call.detail);
        if (request.keyed) match.key = {request.keyOperand, static_cast<size_t>(q.attributes.keyLength)};
        out->keyLength = q.attributes.keyLength;
        return rc;
    };
    if ((rc = prepare()) != kOk) return rc;

    const int64_t deadline = request.waitSeconds > 0
                                 ? nowMillis() + static_cast<int64_t>(request.waitSeconds) * 1000 : 0;
    bool waited = false;
    for (;;) {
        uint32_t stamp = store->changeStamp(q);
        rc = store->take(q, match, request.buffer, &out->entry);
        // A deleted queue's waiters were all woken; any other miss may owe
        // the wake-up this waiter was given to another (notify.cpp).
        if (waited && rc != kOk && rc != kNoQueue)
            store->passOnChange(q, rc != kNoEntry || request.keyed);
        if (rc == kNoQueue && remembered && !waited) {
            // Deleted since this connection found it, perhaps made again.
            forgetQueue(call, queue);
            if ((rc = prepare()) != kOk) return rc;
            continue;
        }
        if (rc == kNoQueue) forgetQueue(call, queue);
        if (rc != kNoEntry || request.waitSeconds == 0) break;
        int64_t left = request.waitSeconds < 0 ? -1 : deadline - nowMillis();
        if (request.waitSeconds > 0 && left <= 0) break;
        call.unlocked([&] { store->awaitChange(q, stamp, left); });
        waited = true;
    }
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
        call.detail = "waited " + std::to_string(request.waitSeconds < 0 ? 0 : request.waitSeconds) +
                      " seconds";
    return storeResult(call, *store, rc);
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
    if ((rc = store->list(&queues)) != kOk) return storeResult(call, *store, rc);
    for (Queue &q : queues) {
        QueueSummary s;
        rc = store->count(q, &s.entries);
        if (rc == kNoQueue) continue;   // deleted since the list was read
        if (rc != kOk) return storeResult(call, *store, rc);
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
    return storeResult(call, *store, store->count(out->queue, &out->entries));
}

int peekEntries(Call &call, const std::string &queue, int32_t limit,
                const std::function<bool(const Entry &, ByteView data)> &visit) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    return storeResult(call, *store, store->peek(q, limit, visit));
}

}  // namespace dq
