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

    // Sleep while the queue's counter still equals stamp, at most
    // timeoutMillis (< 0: no limit). Returns early on a change, a signal, a
    // pending stop signal (stop_signals.h) or a hash neighbour's change;
    // the caller re-checks.
    void await(const std::string &queueName, uint32_t stamp, int64_t timeoutMillis);

private:
    struct Slot;
    NotifyFile(int fd, Slot *slots);
    Slot &slotOf(const std::string &queueName) const;

    int fd_;
    Slot *slots_;
};

// The wait of a backend that cannot be told of changes (no counter file, no
// server notifications): sleep capMillis, or timeoutMillis when that is
// shorter (< 0: no limit), so the caller looks again after a while; a
// pending stop signal ends it early.
void pauseWithoutNotice(int64_t timeoutMillis, int64_t capMillis);

}  // namespace dq

#endif
