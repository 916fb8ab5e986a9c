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
#include "sqlite/staged.h"

namespace dq {

// What a system's files and waits use of its notification file. A system
// always has one: the file (NotifyFile), or, when that could not be mapped,
// the stand-in withoutNotifyFile() gives, with which the system still works:
// its changes wake nobody, its waits poll, its writers wait for the lock in
// blind steps and nothing is counted. The two kinds decide that; their
// users never ask which they have.
class Notifier {
public:
    virtual ~Notifier() = default;

    // The queue's change counter now; pass it to await after a failed take.
    virtual uint32_t stamp(const std::string &queueName) const = 0;

    // Count a change of the queue (after its commit) and wake one waiter of
    // its slot: an append, whose entry only one taker can have. Returns the
    // number of waiters woken (0 or 1).
    virtual int post(const std::string &queueName) = 0;

    // Count a change and wake every waiter of the slot (a clear or a drop,
    // which every waiter of the queue must see).
    virtual void postAll(const std::string &queueName) = 0;

    // Sends and receives of one queue, counted for dqadmin stats in a table
    // of the same file; the queue is its name with its store id, so a queue
    // made again starts from nothing. Counting never fails a call: a queue
    // that finds no room in the table is simply not counted.
    virtual void countSend(const std::string &queueName, int64_t queueId) = 0;
    virtual void countReceive(const std::string &queueName, int64_t queueId) = 0;
    // The queue's counts; false when the table has no room for it.
    virtual bool counts(const std::string &queueName, int64_t queueId, uint64_t *sends,
                        uint64_t *receives) const = 0;
    // The receives asleep on the queue now, -1 when that cannot be told (its
    // slot has had waiters of another queue too). A waiter that was killed
    // asleep is still counted.
    virtual int64_t waiters(const std::string &queueName) const = 0;
    // Give the queue's place in the table back (after it was deleted).
    virtual void forgetCounts(const std::string &queueName, int64_t queueId) = 0;

    // Sleep while the queue's counter still equals stamp, at most
    // timeoutMillis (< 0: no limit), returning early on a pending stop
    // signal (stop_signals.h). True when this waiter was handed a wake-up
    // that a post meant for one taker: it must take an entry or call
    // passOn. False on a change seen before sleeping, the time limit or a
    // signal (nothing handed); the caller re-checks in every case.
    virtual bool await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis) = 0;

    // Hand a wake-up that await returned true for, and that this waiter
    // could not use, to the next waiter of the slot. entriesMayRemain: the
    // waiter left an entry behind (its key did not match, its buffer was too
    // small, it stopped waiting before it looked); false when it found the
    // queue empty, which needs a hand-over only when another queue shares
    // the slot.
    virtual void passOn(const std::string &queueName, bool entriesMayRemain) = 0;

    // Turns at the write lock of the store file numbered file (any number;
    // files that share a turn slot only cost spurious wake-ups). Call
    // beforeWrite before a write transaction (it may wait a moment for a
    // writer that has waited long) and keep its stamp; call awaitTurn from
    // the busy handler, attempt 0, 1, ... of that transaction, to wait
    // (watching at first, then asleep) until the lock is released; call
    // afterWrite once the transaction is over, committed or not.
    virtual uint32_t beforeWrite(uint32_t file) = 0;
    virtual void awaitTurn(uint32_t file, int attempt, uint32_t *stamp) = 0;
    virtual void afterWrite(uint32_t file) = 0;

    // The slots where sends and takes wait for another writer's commit
    // (combine.cpp); null when the system stages none.
    virtual sqlite::StageArea *stages() const { return nullptr; }
    // Which writers stage there, when stages() is not null.
    virtual sqlite::Staging staging() const { return sqlite::Staging::Off; }
};

// The stand-in for a notification file that could not be mapped; shared,
// as it keeps no state.
std::shared_ptr<Notifier> withoutNotifyFile();

class NotifyFile final : public Notifier {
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
    ~NotifyFile() override;
    NotifyFile(const NotifyFile &) = delete;
    NotifyFile &operator=(const NotifyFile &) = delete;

    uint32_t stamp(const std::string &queueName) const override;
    int post(const std::string &queueName) override;
    void postAll(const std::string &queueName) override;
    void countSend(const std::string &queueName, int64_t queueId) override;
    void countReceive(const std::string &queueName, int64_t queueId) override;
    bool counts(const std::string &queueName, int64_t queueId, uint64_t *sends,
                uint64_t *receives) const override;
    int64_t waiters(const std::string &queueName) const override;
    void forgetCounts(const std::string &queueName, int64_t queueId) override;
    bool await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis) override;
    void passOn(const std::string &queueName, bool entriesMayRemain) override;
    uint32_t beforeWrite(uint32_t file) override;
    void awaitTurn(uint32_t file, int attempt, uint32_t *stamp) override;
    void afterWrite(uint32_t file) override;
    sqlite::StageArea *stages() const override { return stages_; }
    sqlite::Staging staging() const override { return staging_; }

    // The shared layouts, in notify.cpp.
    struct Slot;
    struct Turn;

private:
    struct Tally;
    NotifyFile(int fd, void *map, Tally *tallies, sqlite::StageArea *stages, sqlite::Staging staging);
    Slot &slotOf(const std::string &queueName) const;
    Turn &turnOf(uint32_t file) const;
    Tally *tallyOf(uint64_t queueKey, bool claim) const;

    int fd_;
    void *map_;
    Tally *tallies_;                // null when the count table could not be mapped
    sqlite::StageArea *stages_;     // null when sends are not staged
    sqlite::Staging staging_;
    uint32_t pid_;                  // a store is opened again in a forked child
};

}  // namespace dq

#endif
