// Cross-process change notification and write-lock turns for one system's
// SQLite files: a small shared file beside the store, waited on with
// futexes. See notify.cpp.
#ifndef VUMO_DQAPI_SQLITE_NOTIFY_H
#define VUMO_DQAPI_SQLITE_NOTIFY_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sqlite/on_disk.h"

namespace dq {

class NotifyFile {
public:
    // Map the file at path beside the store file described by store. When
    // missing, it is made with the store's permission bits (whatever the
    // umask), by the store's owner or by root on the owner's behalf; another
    // user works without it. Every opener allocates it on the disk in full
    // before mapping it, so that no access to the mapping can fault for want
    // of room. A file that belongs to anyone but the store's owner, a
    // symbolic link or anything but a regular file (openOwnFile) is refused.
    // Null when it cannot be opened, allocated or mapped; *error then says
    // why, and *refusal (when given) is the code the store must be refused
    // with: kStoreOpen for a refused file, kStoreFull when the disk has no
    // room for it, kTooManyFiles when no descriptor is left for it, kOk
    // when the store may work without it.
    static std::unique_ptr<NotifyFile> open(const std::string &path, const sqlite::StoreFileKind &store,
                                            std::string *error, int *refusal = nullptr);
    ~NotifyFile();
    NotifyFile(const NotifyFile &) = delete;
    NotifyFile &operator=(const NotifyFile &) = delete;

    // The queue's change counter now; pass it to await after a failed take.
    uint32_t stamp(const std::string &queueName) const;

    // Count a change of the queue (after its commit) and wake one waiter of
    // its slot: an append, whose entry only one taker can have. Returns the
    // number of waiters woken (0 or 1).
    int post(const std::string &queueName);

    // Count a change and wake every waiter of the slot (a clear or a drop,
    // which every waiter of the queue must see).
    void postAll(const std::string &queueName);

    // Sends and receives of one queue, counted for dqadmin stats in a table
    // of the same file; the queue is its name with its store id, so a queue
    // made again starts from nothing. Counting never fails a call: a queue
    // that finds no room in the table is simply not counted.
    void countSend(const std::string &queueName, int64_t queueId);
    void countReceive(const std::string &queueName, int64_t queueId);
    // The queue's counts; false when the table has no room for it.
    bool counts(const std::string &queueName, int64_t queueId, uint64_t *sends, uint64_t *receives) const;
    // The receives asleep on the queue now, -1 when that cannot be told (its
    // slot has had waiters of another queue too). A waiter that was killed
    // asleep is still counted.
    int64_t waiters(const std::string &queueName) const;
    // Give the queue's place in the table back (after it was deleted).
    void forgetCounts(const std::string &queueName, int64_t queueId);

    // Sleep while the queue's counter still equals stamp, at most
    // timeoutMillis (< 0: no limit), returning early on a pending stop
    // signal (stop_signals.h). True when this waiter was handed a wake-up
    // that a post meant for one taker: it must take an entry or call
    // passOn. False on a change seen before sleeping, the time limit or a
    // signal (nothing handed); the caller re-checks in every case.
    bool await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis);

    // Hand a wake-up that await returned true for, and that this waiter
    // could not use, to the next waiter of the slot. entriesMayRemain: the
    // waiter left an entry behind (its key did not match, its buffer was too
    // small, it stopped waiting before it looked); false when it found the
    // queue empty, which needs a hand-over only when another queue shares
    // the slot.
    void passOn(const std::string &queueName, bool entriesMayRemain);

    // Turns at the write lock of the store file numbered file (any number;
    // files that share a turn slot only cost spurious wake-ups). Call
    // beforeWrite before a write transaction (it may wait a moment for a
    // writer that has waited long) and keep its stamp; call awaitTurn from
    // the busy handler, attempt 0, 1, ... of that transaction, to wait
    // (watching at first, then asleep) until the lock is released; call
    // afterWrite once the transaction is over, committed or not.
    uint32_t beforeWrite(uint32_t file);
    void awaitTurn(uint32_t file, int attempt, uint32_t *stamp);
    void afterWrite(uint32_t file);

    // The shared layouts, in notify.cpp.
    struct Slot;
    struct Turn;

private:
    struct Tally;
    NotifyFile(int fd, void *map, Tally *tallies);
    Slot &slotOf(const std::string &queueName) const;
    Turn &turnOf(uint32_t file) const;
    Tally *tallyOf(uint64_t queueKey, bool claim) const;

    int fd_;
    void *map_;
    Tally *tallies_;                // null when the count table could not be mapped
    uint32_t pid_;                  // a store is opened again in a forked child
};

}  // namespace dq

#endif
