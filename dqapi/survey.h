// The operator's looks at a system beyond the listing (core.h): the measure
// of its queues, the entries a keyed receive could take, and the systems
// the settings define. Each returns an engine code and, on failure, leaves
// the reason in call.detail. Nothing here changes a queue.
#ifndef VUMO_DQAPI_SURVEY_H
#define VUMO_DQAPI_SURVEY_H

#include <functional>
#include <string>
#include <vector>

#include "session.h"
#include "store.h"

namespace dq {

struct QueueStats {
    Queue queue;
    QueueMeasure measure;
};

// One queue (queue not null: kNoQueue, kAccessDenied) or every queue of the
// system, in name order (queues deleted meanwhile are left out); store codes.
int measureQueues(Call &call, const std::string *queue, std::vector<QueueStats> *out);

// The entries of a keyed queue whose key compares with keyOperand (the
// queue's key length in bytes) by comparison ("EQ", ...), in the order
// receives with that comparison would take them, at most limit of them
// (limit <= 0: all). kBadComparison, kWrongKind (a non-keyed queue),
// kBadArgument (no key), kNoQueue, kAccessDenied, store codes.
int peekMatching(Call &call, const std::string &queue, int32_t limit, const char *keyOperand,
                 const char *comparison, const std::function<bool(const Entry &, ByteView data)> &visit);

}  // namespace dq

#endif
