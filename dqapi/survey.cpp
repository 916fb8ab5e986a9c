// The operator's looks at a system; see survey.h.
#include "survey.h"

#include <algorithm>
#include <cstring>

#include "core.h"
#include "errors.h"
#include "rules.h"

namespace dq {
namespace {

// As the backends compare keys: bytes as unsigned, all of the key length.
bool keyMatches(const std::string &key, const KeyMatch &m) {
    const int order = std::memcmp(key.data(), m.key.data, std::min(key.size(), m.key.size));
    switch (m.op) {
    case Comparison::Any: return true;
#define DQ_COMPARISON(op, name, cxx, sql, takeOrder) case Comparison::op: return order cxx 0;
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    }
    return false;
}

}  // namespace

int measureQueues(Call &call, const std::string *queue, std::vector<QueueStats> *out) {
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    std::vector<Queue> queues(1);
    std::string why;
    if (queue) {
        if ((rc = openQueue(call, *store, *queue, &queues[0])) != kOk) return rc;
    } else {
        queues.clear();
        if ((rc = store->list(&queues, &why)) != kOk) return storeResult(call, rc, why);
    }
    for (Queue &q : queues) {
        QueueStats s;
        rc = store->measure(q, &s.measure, &why);
        if (rc == kNoQueue && !queue) continue;   // deleted since the list was read
        if (rc != kOk) return storeResult(call, rc, why);
        s.queue = std::move(q);
        out->push_back(std::move(s));
    }
    return kOk;
}

int peekMatching(Call &call, const std::string &queue, int32_t limit, const char *keyOperand,
                 const char *comparison, const std::function<bool(const Entry &, ByteView data)> &visit) {
    KeyMatch match;
    if (parseComparison(comparison, &match.op) != kOk) {
        call.detail = "the comparison must be " + comparisonNames();
        return kBadComparison;
    }
    if (keyOperand == nullptr) {
        call.detail = "no key to compare with";
        return kBadArgument;
    }
    int rc;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) return rc;
    Queue q;
    if ((rc = openQueue(call, *store, queue, &q)) != kOk) return rc;
    if ((rc = checkKind(q, true, &call.detail)) != kOk) return rc;
    match.key = {keyOperand, static_cast<size_t>(q.attributes.keyLength)};
    // Keyed take order is key order, so the matching entries in that order
    // are the ones successive receives with this comparison take.
    int32_t shown = 0;
    std::string why;
    rc = store->peek(q, 0, [&](const Entry &e, ByteView data) {
        if (!keyMatches(e.key, match)) return true;
        ++shown;
        return visit(e, data) && (limit <= 0 || shown < limit);
    }, &why);
    return storeResult(call, rc, why);
}

}  // namespace dq
