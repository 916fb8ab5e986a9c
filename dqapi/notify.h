// Cross-process change notification for one store file: a small shared
// counter file beside the store, waited on with futexes. See notify.cpp.
#ifndef VUMO_DQAPI_NOTIFY_H
#define VUMO_DQAPI_NOTIFY_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace dq {

class NotifyFile {
public:
    // Map the counter file at path, creating it with the given permission
    // bits when missing; a symbolic link or anything but a regular file at
    // path is refused (openOwnFile). Null when it cannot be opened or
    // mapped; errno and *error then say why.
    static std::unique_ptr<NotifyFile> open(const std::string &path, mode_t mode,
                                            std::string *error);
    ~NotifyFile();
    NotifyFile(const NotifyFile &) = delete;
    NotifyFile &operator=(const NotifyFile &) = delete;

    // The queue's change counter now; pass it to await after a failed take.
    uint32_t stamp(const std::string &queueName) const;

    // Count a change of the queue (after its commit) and wake its waiters.
    void post(const std::string &queueName);

    // Sends and receives of one queue, counted for dqadmin stats in a table
    // of the same file; the queue is its name with its store id, so a queue
    // made again starts from nothing. Counting never fails a call: a queue
    // that finds no room in the table is simply not counted.
    void countSend(const std::string &queueName, int64_t queueId);
    void countReceive(const std::string &queueName, int64_t queueId);
    // The queue's counts; false when the table has no room for it.
    bool counts(const std::string &queueName, int64_t queueId, uint64_t *sends, uint64_t *receives) const;
    // Give the queue's place in the table back (after it was deleted).
    void forgetCounts(const std::string &queueName, int64_t queueId);

    // Sleep while the queue's counter still equals stamp, at most
    // timeoutMillis (< 0: no limit). Returns early on a change, a signal, a
    // pending stop signal (stop_signals.h) or a hash neighbour's change;
    // the caller re-checks.
    void await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis);

private:
    struct Slot;
    struct Tally;
    NotifyFile(int fd, Slot *slots, Tally *tallies);
    Slot &slotOf(const std::string &queueName) const;
    Tally *tallyOf(uint64_t queueKey, bool claim) const;

    int fd_;
    Slot *slots_;
    Tally *tallies_;                // null when the table could not be mapped
};

// The wait of a backend that cannot be told of changes (no counter file, no
// server notifications): sleep capMillis, or timeoutMillis when that is
// shorter (< 0: no limit), so the caller looks again after a while; a
// pending stop signal ends it early.
void pauseWithoutNotice(int64_t timeoutMillis, int64_t capMillis);

}  // namespace dq

#endif
