/*
** The server backend's waits: a receive that found nothing sleeps until
** the server notifies a commit on its queue's channel.
**
** Waiting (the blocked.c pattern):
**   changeStamp(q)  kNotListening unless this connection listens on q's
**                   channel (its secret name, learnt from the server once:
**                   see "Channels" in queries.cpp); else q's count of
**                   notifications seen.
**   take            empty.
**   awaitChange     not listening yet: LISTEN, return at once (the caller
**                   takes again, now that no commit can pass unnoticed);
**                   listening: sleep in poll() on the socket and a wake fd of
**                   its own until a notification arrives or the time is up.
** Notifications are counted wherever libpq hands them over (drain()), and
** every waiter's wake fd is signalled, so a waiter sleeps safely while
** another thread uses the connection. When a wait is over (a take that did
** not come back empty, or a sleep that ran out) the connection sends UNLISTEN,
** unless another thread still sleeps on that queue, without waiting for its
** answer, so an idle process is not sent notifications it would never
** read. To wait on something new, give it a channel name of its own and
** count it in drain().
**
** In transaction mode (pooled.cpp) no LISTEN goes to the pooler, whose next
** transaction may run on another server session: the waits are those of a
** store of their own on the line's listen= URI (listener()), or, without
** one, a look again every kPollMillisPooled.
*/
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "postgres/pg_store.h"
#include "stop_signals.h"

namespace dq {
namespace pgsql {

void PgStore::drain() {
    bool any = false;
    while (PGnotify *n = PQnotifies(conn_)) {
        auto queue = channelQueues_.find(n->relname);
        if (queue != channelQueues_.end()) ++changes_[queue->second];
        any = true;
        PQfreemem(n);
    }
    if (any) wakeWaiters();
}

// prefix and the queue's channel as an identifier; empty when the channel
// is unknown or cannot be quoted.
std::string PgStore::listenCommand(const char *prefix, int64_t queueId) {
    auto channel = channels_.find(queueId);
    if (channel == channels_.end()) return std::string();
    char *quoted = PQescapeIdentifier(conn_, channel->second.data(), channel->second.size());
    if (!quoted) return std::string();
    std::string command = prefix + std::string(quoted);
    PQfreemem(quoted);
    return command;
}

// The queue's channel from the server, once per connection: kOk, or the
// code of a queue gone (kNoQueue), refused or out of reach.
int PgStore::learnChannel(const Queue &q) {
    if (channels_.count(q.id)) return kOk;
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kChannel, p, &r);
    if (rc != kOk) return rc;
    if (isNull(r.get(), 0, 0)) return kNoQueue;
    const std::string channel = stringAt(r.get(), 0, 0);
    channels_[q.id] = channel;
    channelQueues_[channel] = q.id;
    return kOk;
}

void PgStore::wakeWaiters() {
    const uint64_t one = 1;
    for (int fd : wakeFds_) (void)!write(fd, &one, sizeof one);
}

// Sent without waiting for the answer, which ready() collects later.
void PgStore::unlisten(int64_t queueId) {
    // Another thread asleep on the queue still needs its notifications.
    auto asleep = sleepers_.find(queueId);
    if (asleep != sleepers_.end() && asleep->second > 0) return;
    if (!listening_.erase(queueId) || !conn_ || unlistenSent_) return;
    std::string command = listenCommand(kUnlistenPrefix, queueId);
    unlistenSent_ = !command.empty() && PQsendQuery(conn_, command.c_str()) == 1;
}

uint32_t PgStore::changeStamp(const Queue &q) {
    if (PgStore *direct = listener()) return direct->changeStamp(q);
    std::lock_guard<std::mutex> guard(lock_);
    return listening_.count(q.id) ? changes_[q.id] & ~kNotListening : kNotListening;
}

bool PgStore::awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) {
    if (PgStore *direct = listener()) return direct->awaitChange(q, stamp, timeoutMillis);
    if (pool_ == Location::Pool::Transaction) {
        pauseWithoutNotice(timeoutMillis, kPollMillisPooled);
        return false;
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (ready() != kOk) {
        // The server is gone (a failover, say): the receive looks again
        // about once a second, connecting anew each time.
        guard.unlock();
        pauseWithoutNotice(timeoutMillis, kReconnectPauseMillis);
        return false;
    }
    if (stamp == kNotListening || !listening_.count(q.id)) {
        // A queue gone or refused: the take that follows says so.
        std::string command = learnChannel(q) == kOk ? listenCommand(kListenPrefix, q.id) : std::string();
        Result r(command.empty() ? nullptr : PQexec(conn_, command.c_str()), PQclear);
        drain();
        if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
            listening_.insert(q.id);
            return false;
        }
        // A pooler that forbids LISTEN leaves us without notifications.
        guard.unlock();
        pauseWithoutNotice(timeoutMillis, kPollMillisWithoutListen);
        return false;
    }
    if ((changes_[q.id] & ~kNotListening) != stamp) return false;
    // Whatever can throw comes before the wake descriptor exists; from
    // there to its close nothing can, so none is left behind in wakeFds_.
    wakeFds_.reserve(wakeFds_.size() + 1);
    auto sleeping = sleepers_.emplace(q.id, 0).first;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (sleeping->second == 0) sleepers_.erase(sleeping);
        return false;
    }
    wakeFds_.push_back(wake);
    ++sleeping->second;
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake, POLLIN, 0}};
    guard.unlock();
    // ppoll rather than poll: libpq sleeps in poll while a statement runs,
    // so a look at the sleeping thread tells a wait for a change from that.
    // It also wakes on a stop signal (stop_signals.h).
    int woke = sleepPolling(fds, 2, timeoutMillis);
    guard.lock();
    // Other threads only erase a count they brought to 0, so ours is there.
    sleeping = sleepers_.find(q.id);
    assert(sleeping != sleepers_.end() && sleeping->second > 0);
    if (--sleeping->second == 0) sleepers_.erase(sleeping);
    wakeFds_.erase(std::find(wakeFds_.begin(), wakeFds_.end(), wake));
    ::close(wake);
    if (conn_ && PQsocket(conn_) == fds[0].fd && (fds[0].revents & POLLIN)) {
        PQconsumeInput(conn_);
        drain();
    }
    // A receive that ends here takes nothing more from this channel.
    if (woke == 0 || stopPending()) unlisten(q.id);
    return false;
}

}  // namespace pgsql
}  // namespace dq
