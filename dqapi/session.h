// The engine's per-process state, one record per system name: the open
// store connection, the mode switches and the last message. An API call
// holds its system's record through a Call for its whole length.
#ifndef VUMO_DQAPI_SESSION_H
#define VUMO_DQAPI_SESSION_H

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "store.h"

namespace dq {

struct Modes {
    bool durable = false;           // every write waits for the disk
    bool noEntryIsError = true;     // an empty receive returns kNoEntry
};

struct SystemState;

// One call on one system. Constructing it locks the system's record (calls
// on the same system from several threads run one at a time); the
// destructor unlocks it.
class Call {
public:
    // systemField: a system name field (at most 9 bytes are read), or NULL
    // for the default system.
    explicit Call(const char *systemField);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    const std::string &system() const { return system_; }

    // The queue name of a field (host/dqapi.h): its bytes up to the first
    // NUL, 1 to 21 of them, used exactly as given (case and blanks kept).
    // Also makes it the queue this call's message names. kOk or kBadName.
    int queueFrom(const char *field, std::string *out);

    // Why the call failed, for its message; set next to the failing code.
    std::string detail;

    // False for the operator's looks (list, show, stats, systems): a server
    // without our tables then answers kNoStore and is left as it is.
    bool mayMakeStore = true;

    // The system's store, opened on first use (and again after stop or in a
    // child process after fork). Null with *rc set when it cannot be opened.
    std::shared_ptr<Store> store(int *rc);

    // Whether the system name stands for a store (opens nothing).
    int checkSystem();

    Modes &modes();

    // The queues this connection has found, by name. A queue's attributes
    // never change while its id lives (a queue made again gets a new one),
    // so sends and receives may take them from here; a store call that
    // then answers kNoQueue means the queue is gone since. Emptied with the
    // connection.
    std::map<std::string, Queue> &knownQueues();

    // Close this process's connection; the next store() opens it again.
    void stop();

    // Run work without holding the system's lock (a waiting receive).
    void unlocked(const std::function<void()> &work);

    // Record the message for a non-zero rc; returns rc.
    int finish(int rc);

    // The last message recorded for this system (empty when none).
    const std::string &lastMessage() const;

private:
    std::string system_;
    std::string queue_;
    SystemState *state_;
};

// The entry points' side of the rule that no exception crosses them
// (guarded.h). beginGuardedEntry forgets which system this thread's last
// Call was on; recordEscaped makes rc the last message of the system of
// the Call made since, if any, and returns rc. Neither throws: short of
// memory, the message is the code's meaning alone.
void beginGuardedEntry() noexcept;
int recordEscaped(int rc) noexcept;

}  // namespace dq

#endif
