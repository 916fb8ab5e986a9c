// The operator's side of entries that come back: setting a queue's
// redelivery (with its exception queue) and moving the exception queue's
// entries back. The claims themselves are the store's (store.h, Redelivery).
#include <cstring>

#include "core.h"
#include "errors.h"

namespace dq {
namespace {

constexpr int32_t kMaxDeliveries = 1000;
constexpr int32_t kLongestLeaseSeconds = 7 * 24 * 3600;
constexpr size_t kQueueNameMax = 21;

int refuse(Call &call, std::string why) {
    call.detail = std::move(why);
    return kBadAttribute;
}

// The rule's values, before anything is looked up.
int checkRedelivery(Call &call, const std::string &queue, const Redelivery &r) {
    if (r.max == 0) return kOk;
    if (r.max < 0 || r.max > kMaxDeliveries)
        return refuse(call, "redelivery takes 1 to 1000 deliveries, not " + std::to_string(r.max));
    if (r.leaseSeconds < 0 || r.leaseSeconds > kLongestLeaseSeconds)
        return refuse(call, "a lease is 0 (none) to 604800 seconds, not " + std::to_string(r.leaseSeconds));
    const std::string &x = r.exceptionQueue;
    if (x.empty() || x.size() > kQueueNameMax || x.find('\0') != std::string::npos)
        return refuse(call, "redelivery needs an exception queue name of 1 to 21 bytes");
    if (x == queue) return refuse(call, "a queue cannot be its own exception queue");
    return kOk;
}

// Whether queue x can hold every entry of q: of the same kind, keys as long,
// entries at least as long.
int checkHolds(Call &call, const Queue &x, const Queue &q) {
    const bool keyed = q.attributes.order == Order::Keyed;
    if ((x.attributes.order == Order::Keyed) != keyed || x.attributes.keyLength != q.attributes.keyLength)
        return refuse(call, "the exception queue " + x.name + " cannot hold the entries of " + q.name +
                                ": " + (keyed ? "it needs keys of " + std::to_string(q.attributes.keyLength) + " bytes"
                                              : std::string("it is keyed")));
    if (x.attributes.maxEntryLength < q.attributes.maxEntryLength)
        return refuse(call, "the exception queue " + x.name + " takes entries of at most " +
                                std::to_string(x.attributes.maxEntryLength) + " bytes, " + q.name + " of " +
                                std::to_string(q.attributes.maxEntryLength));
    return kOk;
}

// The exception queue of q: found, or made with q's attributes.
int exceptionQueueFor(Call &call, Store &store, const Queue &q, const std::string &name) {
    Queue x;
    int rc = openQueue(call, store, name, &x);
    if (rc == kNoQueue) {
        QueueAttributes a = q.attributes;
        a.redelivery = Redelivery{};
        const Durability d = a.force || call.modes().durable ? Durability::Synced : Durability::Relaxed;
        std::string why;
        rc = store.create(name, a, store.user(), d, &why);
        if (rc == kQueueExists) rc = openQueue(call, store, name, &x);
        else return storeResult(call, rc, why);
    }
    return rc == kOk ? checkHolds(call, x, q) : rc;
}

}  // namespace

int setRedelivery(Call &call, const std::string &queue, Redelivery r) {
    if (r.max == 0) r = Redelivery{};
    int rc = checkRedelivery(call, queue, r);
    if (rc != kOk) return rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    std::string why;
    // The store's own refusal, before an exception queue is made for it.
    if (r.max > 0 && !store->keepsClaims())
        return storeResult(call, store->setRedelivery(q, r, Durability::Relaxed, &why), why);
    if (r.max > 0 && (rc = exceptionQueueFor(call, *store, q, r.exceptionQueue)) != kOk) return rc;
    call.knownQueues().erase(queue);
    const Durability d = q.attributes.force || call.modes().durable ? Durability::Synced : Durability::Relaxed;
    return storeResult(call, store->setRedelivery(q, r, d, &why), why);
}

int redriveQueue(Call &call, const std::string &queue, int64_t *moved) {
    *moved = 0;
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q, x;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    if (q.attributes.redelivery.max == 0) return refuse(call, "the queue " + queue + " has no redelivery");
    if ((rc = openQueue(call, *store, q.attributes.redelivery.exceptionQueue, &x)) != kOk) return rc;
    std::string data(static_cast<size_t>(x.attributes.maxEntryLength), '\0');
    const Durability d = q.attributes.force || call.modes().durable ? Durability::Synced : Durability::Relaxed;
    std::string why;
    for (;;) {
        // Sent back first, then taken: a failure between the two leaves the
        // entry in both queues, never in neither.
        Entry first;
        std::string bytes;
        bool found = false;
        rc = store->peek(x, 1, [&](const Entry &e, ByteView v) {
            found = true;
            first = e;
            bytes.assign(v.data ? v.data : "", v.size);
            return false;
        }, &why);
        if (rc != kOk || !found) break;
        rc = store->append(q, {bytes.data(), bytes.size()}, {first.key.data(), first.key.size()}, first.sender, d,
                           &why);
        if (rc != kOk) break;
        Entry taken;
        rc = store->take(x, KeyMatch{}, {&data[0], data.size()}, d, &taken, &why);
        if (rc != kOk) break;
        ++*moved;
    }
    return storeResult(call, rc == kNoEntry ? static_cast<int>(kOk) : rc, why);
}

}  // namespace dq
