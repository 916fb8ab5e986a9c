// The engine's operations, one per API request: each applies the shared
// rules (rules.h) and makes its store calls for one Call. The API's entry
// points (api.cpp) parse their fields and call exactly one of these; the
// operator functions (admin.cpp) call these and survey.h's for queues, and
// systems.h and store.h directly for what concerns a whole system (where
// it is, its setup, who else may write it). Every function returns an engine
// code and, on failure, leaves the reason in call.detail, the string that
// the call's message is made from; the store's methods and every other
// function that fails write theirs to a *detail their caller gives.
#ifndef VUMO_DQAPI_CORE_H
#define VUMO_DQAPI_CORE_H

#include <functional>
#include <string>
#include <vector>

#include "rules.h"
#include "session.h"
#include "store.h"

namespace dq {

// The queue by name, if the caller may use it: kOk, kNoQueue, kAccessDenied,
// or a store code with the store's explanation in call.detail.
int openQueue(Call &call, Store &store, const std::string &name, Queue *q);

// A store call's code rc; when it failed and call.detail says nothing yet,
// the reason the store wrote to why goes there, for the message.
int storeResult(Call &call, int rc, const std::string &why);

// kBadAttribute (nothing created), kQueueExists (the queue stays as it
// was), store codes.
int createQueue(Call &call, const std::string &queue, const CreateFields &fields);

// kNoQueue, kAccessDenied, store codes.
int dropQueue(Call &call, const std::string &queue);
int clearQueue(Call &call, const std::string &queue);
int describeQueue(Call &call, const std::string &queue, Queue *out);

// One entry; key is read for the queue's key length when keyedCall.
// put: never wait for the disk unless the durable mode is on.
// kNoQueue, kWrongKind, kTooLong, kAccessDenied, kBadArgument, store codes.
int sendEntry(Call &call, const std::string &queue, ByteView data, const char *key,
              bool keyedCall, bool put);

struct ReceiveRequest {
    int32_t waitSeconds = 0;        // 0 no wait, > 0 at most that long, < 0 no limit
    bool keyed = false;
    const char *keyOperand = nullptr;   // the queue's key length in bytes
    const char *comparison = nullptr;   // "EQ", ... (see parseComparison)
    DataBuffer buffer;
};

struct Received {
    bool empty = false;             // no entry, and the mode says that is no error
    Entry entry;
    int16_t keyLength = 0;          // the queue's key length
};

// kNoEntry, kBufferTooSmall (the entry stays), kQueueDeleted, kNoQueue,
// kWrongKind, kBadComparison, kAccessDenied, store codes.
int receiveEntry(Call &call, const std::string &queue, const ReceiveRequest &request,
                 Received *out);

// mode: first switch mode % 4, second mode / 4; 0 off, 1 on, 2 unchanged.
// kBadMode, kUnknownSystem, kBadSettings.
int setMode(Call &call, int32_t mode);

struct QueueSummary {
    Queue queue;
    int64_t entries = 0;
};

// Every queue with its entry count, in name order.
int listQueues(Call &call, std::vector<QueueSummary> *out);

// One queue with its entry count. kNoQueue, kAccessDenied, store codes.
int summarizeQueue(Call &call, const std::string &queue, QueueSummary *out);

// The first limit entries in take order (limit <= 0: all), nothing removed.
int peekEntries(Call &call, const std::string &queue, int32_t limit,
                const std::function<bool(const Entry &, ByteView data)> &visit);

// Redelivery (redelivery.cpp). Turn it on for the queue (r.max 1 to 1000,
// an exception queue of 1 to 21 bytes, made with the queue's attributes
// when missing, a lease of 0 to 604800 seconds) or off (r.max 0).
// kBadAttribute with the reason (also for an exception queue that cannot
// hold the queue's entries, or a store that keeps no claims), kNoQueue,
// kAccessDenied, store codes.
int setRedelivery(Call &call, const std::string &queue, Redelivery r);

// Move every entry of the queue's exception queue back to the queue, oldest
// first, each sent there before it leaves the exception queue; *moved
// counts them. kBadAttribute (no redelivery), kNoQueue, kAccessDenied,
// store codes.
int redriveQueue(Call &call, const std::string &queue, int64_t *moved);

}  // namespace dq

#endif
