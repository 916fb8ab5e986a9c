// The operator functions (contracts in admin.h), on the same per-system
// state and rules as the API entry points, and like them each one guarded()
// (guarded.h), so that no exception crosses it.
#include "admin.h"

#include <cstring>

#include "core.h"
#include "errors.h"
#include "guarded.h"
#include "survey.h"
#include "masking.h"
#include "rules.h"
#include "session.h"
#include "systems.h"

using namespace dq;

namespace {

// Turns a queue and its entry count into the C struct. It assigns every field of DqQueueInfo,
// which the callers rely on: DqAdminList passes a struct that was never initialised, so a field
// added to the type has to be set here too.
void fillInfo(const Queue &q, int64_t entries, DqQueueInfo *info) {
    copyText(info->name, sizeof info->name, q.name);
    info->maxEntryLength = q.attributes.maxEntryLength;
    // The enum's numeric value goes straight out as seq, so the enum's numbers are part of the C
    // interface (0, 1 and 2 in admin.h) and cannot be reordered freely.
    info->seq = static_cast<int16_t>(q.attributes.order);
    info->force = q.attributes.force;
    info->sender = q.attributes.sender;
    info->access = q.attributes.shared;
    info->keyLength = q.attributes.keyLength;
    copyText(info->text, sizeof info->text, q.attributes.text);
    copyText(info->owner, sizeof info->owner, q.owner);
    info->created = q.created;
    info->entryCount = entries;
    copyText(info->file, sizeof info->file, q.place);
    info->redeliver = q.attributes.redelivery.max;
    info->leaseSeconds = q.attributes.redelivery.leaseSeconds;
    copyText(info->exceptionQueue, sizeof info->exceptionQueue, q.attributes.redelivery.exceptionQueue);
}

// Fills the struct without copying data or key: both pointers borrow from e and data, and so hold
// only as long as the visitor call they are made for. Every field is assigned, because both peek
// functions pass an uninitialised struct.
void fillPeekEntry(int64_t position, const Entry &e, ByteView data, DqPeekEntry *entry) {
    entry->position = position;
    entry->sentAt = e.sentAt;
    // An entry of no bytes may come with a null view; the visitor then gets "" with dataLength 0,
    // never a null data pointer.
    entry->data = data.data ? data.data : "";
    entry->dataLength = static_cast<int32_t>(data.size);
    entry->key = e.key.empty() ? nullptr : e.key.data();
    entry->keyLength = static_cast<int16_t>(e.key.size());
    formatEntryInfo(e.sender, entry->entryInfo);
}

// Whether one system's store can be reached now, without making a store
// file or a server's tables that do not exist yet.
void probeSystem(const std::string &name, DqSystemInfo *info) {
    // Relies on the caller having zeroed *info: the paths below set only what they know, so code 0
    // and the empty message and reached texts come from that zeroing.
    copyText(info->name, sizeof info->name, name);
    Location where;
    std::string detail;
    // A failure to resolve is not reported at this point; location just stays empty, and the code
    // and message come from the attempt to open the store below.
    if (resolveSystem(name, &where, &detail) == kOk) copyText(info->location, sizeof info->location, where.display);
    // Asked before any Call exists, so a missing store is answered without an attempt to open it,
    // with code 0 and no message.
    if (storeIsMissing(where)) {
        info->state = DQ_SYSTEM_NO_STORE;
        return;
    }
    Call call(name.c_str());
    call.mayMakeStore = false;
    int rc = kOk;
    std::shared_ptr<Store> store = call.store(&rc);
    if (!store) {
        // Two ways to have no store: a missing one has returned above, while a server without the
        // tables gets here with kNoStore and keeps its code and message. Any other code, such as
        // kUnreachable, gives DQ_SYSTEM_FAILED.
        info->state = rc == kNoStore ? DQ_SYSTEM_NO_STORE : DQ_SYSTEM_FAILED;
        // finish() comes before lastMessage(), since it is what records the message of this
        // failure.
        info->code = static_cast<int16_t>(call.finish(rc));
        copyText(info->message, sizeof info->message, call.lastMessage());
        return;
    }
    info->state = DQ_SYSTEM_REACHED;
    copyText(info->reached, sizeof info->reached, store->reached());
}

}  // namespace

extern "C" {

/* DqAdminList(system, visit, context) */
int16_t DqAdminList(const char *systemName, DqQueueVisitor visit, void *context) {
    return guarded([&]() -> int {
        // Declared outside the block so that the list outlives the Call, whose end releases the
        // system before the first visit.
        std::vector<QueueSummary> queues;
        {
            // The visitor runs after the system is released, so it may call the engine.
            Call call(systemName);
            call.mayMakeStore = false;
            int rc = visit ? listQueues(call, &queues) : kBadArgument;
            if (!visit) call.detail = "no visitor given";
            // Any failure leaves before the loop, so the visitor sees the whole list or nothing.
            if (rc != kOk) return static_cast<int16_t>(call.finish(rc));
        }
        for (const QueueSummary &s : queues) {
            DqQueueInfo info;
            fillInfo(s.queue, s.entries, &info);
            // A non-zero answer only ends the loop; the function still returns 0. info is a local
            // of this pass, so the visitor must copy what it wants to keep.
            if (visit(&info, context) != 0) break;
        }
        return kOk;
    });
}

/* DqAdminDescribe(queue, system, out info) */
int16_t DqAdminDescribe(const char *queueName, const char *systemName, DqQueueInfo *info) {
    return guarded([&]() -> int {
        Call call(systemName);
        call.mayMakeStore = false;
        std::string queue;
        // The name is checked before the output pointer: with both wrong, the caller gets the
        // name's code.
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk && !info) {
            call.detail = "no place for the description";
            rc = kBadArgument;
        }
        // Filled first and copied to *info only on success, so a failed call leaves the caller's
        // struct untouched.
        QueueSummary summary;
        if (rc == kOk) rc = summarizeQueue(call, queue, &summary);
        if (rc == kOk) fillInfo(summary.queue, summary.entries, info);
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminPeek(queue, system, maxEntries, visit, context) */
int16_t DqAdminPeek(const char *queueName, const char *systemName, int32_t maxEntries,
                    DqEntryVisitor visit, void *context) {
    return guarded([&]() -> int {
        Call call(systemName);
        call.mayMakeStore = false;
        std::string queue;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk && !visit) {
            call.detail = "no visitor given";
            rc = kBadArgument;
        }
        int64_t position = 0;
        if (rc == kOk) {
            // Unlike in DqAdminList, the visitor runs inside this call, while the Call still holds
            // the system; this avoids copying the entries' data.
            rc = peekEntries(call, queue, maxEntries, [&](const Entry &e, ByteView data) {
                DqPeekEntry entry;
                // Incremented before use, so the first entry shown has position 1.
                fillPeekEntry(++position, e, data, &entry);
                // The visitor's 0 means go on, and the callback says the same with true, hence the
                // comparison.
                return visit(&entry, context) == 0;
            });
        }
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminPeekKeyed(queue, system, maxEntries, key, comparison, visit, context) */
int16_t DqAdminPeekKeyed(const char *queueName, const char *systemName, int32_t maxEntries,
                         const char *keyOperand, const char *comparison, DqEntryVisitor visit, void *context) {
    return guarded([&]() -> int {
        Call call(systemName);
        call.mayMakeStore = false;
        std::string queue;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk && !visit) {
            call.detail = "no visitor given";
            rc = kBadArgument;
        }
        int64_t position = 0;
        if (rc == kOk) {
            // keyOperand and comparison go on unchecked, a NULL included; peekMatching does the
            // judging. position counts only the entries shown: if the second and fifth entries of
            // a queue match, they get 1 and 2.
            rc = peekMatching(call, queue, maxEntries, keyOperand, comparison, [&](const Entry &e, ByteView data) {
                DqPeekEntry entry;
                fillPeekEntry(++position, e, data, &entry);
                return visit(&entry, context) == 0;
            });
        }
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminStats(queue or NULL, system, visit, context) */
int16_t DqAdminStats(const char *queueName, const char *systemName, DqStatsVisitor visit, void *context) {
    return guarded([&]() -> int {
        std::vector<QueueStats> stats;
        {
            // As in DqAdminList, the visitor runs after the system is released.
            Call call(systemName);
            call.mayMakeStore = false;
            std::string queue;
            // Only NULL asks for all queues. An empty name is still a name and goes through
            // queueFrom.
            int rc = queueName ? call.queueFrom(queueName, &queue) : kOk;
            if (rc == kOk && !visit) {
                call.detail = "no visitor given";
                rc = kBadArgument;
            }
            // The null pointer, not the empty string in queue, tells measureQueues to take every
            // queue.
            if (rc == kOk) rc = measureQueues(call, queueName ? &queue : nullptr, &stats);
            if (rc != kOk) return static_cast<int16_t>(call.finish(rc));
        }
        for (const QueueStats &s : stats) {
            DqQueueStats out = {};
            copyText(out.name, sizeof out.name, s.queue.name);
            out.entryCount = s.measure.entries;
            out.byteCount = s.measure.bytes;
            out.oldestSentAt = s.measure.oldestSentAt;
            out.counted = s.measure.counted;
            out.sends = s.measure.sends;
            out.receives = s.measure.receives;
            out.waitingReceives = s.measure.waiting;
            out.redeliver = s.queue.attributes.redelivery.max;
            out.claimed = s.measure.claimed;
            out.returns = s.measure.returns;
            out.exceptionMoves = s.measure.exceptionMoves;
            if (visit(&out, context) != 0) break;
        }
        return kOk;
    });
}

/* DqAdminSetRedelivery(queue, system, max, exception queue, lease) */
int16_t DqAdminSetRedelivery(const char *queueName, const char *systemName, int32_t maxDeliveries,
                             const char *exceptionQueue, int32_t leaseSeconds) {
    return guarded([&]() -> int {
        // mayMakeStore is not turned off here or in DqAdminRedrive, as it is in the looks above:
        // these two change queues.
        Call call(systemName);
        std::string queue;
        int rc = call.queueFrom(queueName, &queue);
        Redelivery r;
        // The numbers are passed on as given, and setRedelivery decides whether they are in range.
        // With maxDeliveries 0 the exception queue's name is never touched, so that pointer may
        // then be anything.
        r.max = maxDeliveries;
        r.leaseSeconds = leaseSeconds;
        // A name field as the queue's own: its bytes up to the first NUL,
        // no further than the field's size.
        if (maxDeliveries != 0 && exceptionQueue)
            r.exceptionQueue.assign(exceptionQueue, strnlen(exceptionQueue, DQ_QUEUE_NAME_SIZE));
        if (rc == kOk) rc = setRedelivery(call, queue, r);
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminRedrive(queue, system, out moved) */
int16_t DqAdminRedrive(const char *queueName, const char *systemName, int64_t *moved) {
    return guarded([&]() -> int {
        Call call(systemName);
        std::string queue;
        int64_t count = 0;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk) rc = redriveQueue(call, queue, &count);
        // Written on failure too, as 0 when the name was refused, and otherwise with the count
        // redriveQueue left. A caller that does not want the count may pass NULL.
        if (moved) *moved = count;
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminSystems(visit, context) */
int16_t DqAdminSystems(DqSystemVisitor visit, void *context) {
    return guarded([&]() -> int {
        std::vector<std::string> names;
        {
            // No system is named here, so a failure to read the settings is recorded under the
            // NULL system name, and QGETMSG with NULL finds it.
            Call call(nullptr);
            int rc = visit ? systemNames(&names, &call.detail) : kBadArgument;
            if (!visit) call.detail = "no visitor given";
            if (rc != kOk) return static_cast<int16_t>(call.finish(rc));
        }
        // All systems are probed before the first visit, and each probe's Call has ended by then,
        // so the visitor may call the engine. One slow server delays every visit.
        std::vector<DqSystemInfo> systems(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            systems[i] = {};
            probeSystem(names[i], &systems[i]);
        }
        for (const DqSystemInfo &s : systems)
            if (visit(&s, context) != 0) break;
        return kOk;
    });
}

/* DqAdminLocation(system, out location) */
int16_t DqAdminLocation(const char *systemName, char *location) {
    return guarded([&]() -> int {
        Call call(systemName);
        Location where;
        // Only resolves the name. With a NULL location even that is skipped, and the detail set
        // next becomes the message.
        int rc = location ? resolveSystem(call.system(), &where, &call.detail) : kBadArgument;
        if (!location) call.detail = "no place for the location";
        if (rc == kOk) copyText(location, DQ_LOCATION_SIZE, where.display);
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminMask(location, out masked) */
int16_t DqAdminMask(const char *location, char *masked) {
    return guarded([&]() -> int {
        // No Call is made, since no system is involved, so this failure leaves no message for
        // QGETMSG.
        if (!location || !masked) return kBadArgument;
        const std::string text = location;
        // Compares the first seven characters, case included: "sqlite:/tmp/a.db" is copied whole,
        // while "SQLITE:/tmp/a.db" goes through maskedLocation. A text shorter than seven
        // characters simply does not match.
        copyText(masked, DQ_LOCATION_SIZE, text.compare(0, 7, "sqlite:") == 0 ? text : maskedLocation(text));
        return kOk;
    });
}

/* DqAdminSetup(system, out report) */
int16_t DqAdminSetup(const char *systemName, char *report) {
    return guarded([&]() -> int {
        Call call(systemName);
        Location where;
        int rc = report ? resolveSystem(call.system(), &where, &call.detail) : kBadArgument;
        if (!report) call.detail = "no place for the report";
        // Runs before setupStore, which is skipped if the home cannot be prepared. Both work on
        // the resolved location directly rather than through call.store().
        if (rc == kOk) rc = prepareHome(where, &call.detail);
        std::string text;
        // text has two uses: the report after success, or the reason after failure, which the else
        // branch below turns into the detail together with the location, unless an earlier step
        // has already set one.
        if (rc == kOk) rc = setupStore(where, &text);
        if (rc == kOk) copyText(report, DQ_LOCATION_SIZE, text);
        else if (call.detail.empty()) call.detail = text + " (" + where.display + ")";
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminOtherWriters(system, out note) */
int16_t DqAdminOtherWriters(const char *systemName, char *note) {
    return guarded([&]() -> int {
        Call call(systemName);
        Location where;
        int rc = note ? resolveSystem(call.system(), &where, &call.detail) : kBadArgument;
        if (!note) call.detail = "no place for the note";
        std::string text;
        if (rc == kOk) rc = storeOtherWriters(where, &text, &call.detail);
        // note is written only after a 0 return, so an empty note means something only together
        // with that code.
        if (rc == kOk) copyText(note, DQ_LOCATION_SIZE, text);
        return static_cast<int16_t>(call.finish(rc));
    });
}

/* DqAdminReached(system, out reached) */
int16_t DqAdminReached(const char *systemName, char *reached) {
    return guarded([&]() -> int {
        Call call(systemName);
        call.mayMakeStore = false;
        // Stands for the missing pointer only. Otherwise store(&rc) must replace it, on success as
        // well, because nothing else here sets rc to 0.
        int rc = kBadArgument;
        if (!reached) call.detail = "no place for the host";
        else if (std::shared_ptr<Store> store = call.store(&rc))
            copyText(reached, DQ_LOCATION_SIZE, store->reached());
        return static_cast<int16_t>(call.finish(rc));
    });
}

const char *DqCodeName(int code) { return codeName(code); }
const char *DqCodeMeaning(int code) { return codeDescription(code); }
int DqLastCode(void) { return lastCode(); }

}
