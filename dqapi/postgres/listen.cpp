/*
** The server backend's waits: a receive that found nothing sleeps until
** the server notifies a commit on its queue's channel.
**
** Waiting (the blocked.c pattern):
**   changeStamp(q)  kNotListening unless this connection listens on q's
**                   channel (its secret name, learnt from the server once:
**                   see "Channels" in queries.cpp); else q's count of
**                   notifications seen (Waits::noticed).
**   take            empty.
**   awaitChange     not listening yet: LISTEN, return at once (the caller
**                   takes again, now that no commit can pass unnoticed);
**                   listening: sleep in poll() on the socket and a wake fd of
**                   its own until a change is owed to it, the time is up or
**                   the connection changed.
** Notifications are counted wherever libpq hands them over (drain()), and
** only the waiters of the queues they name are woken; a waiter woken by
** anything else (another queue's notification, the answer of another
** thread's statement on the socket) finds nothing owed and sleeps on.
**
** One take per change. The threads of a process share the connection, so
** they share what a take saw: a take that matched any entry and found none
** began after every notification counted when it began, so it saw their
** commits, and no waiter of that queue is owed a take for them (covered).
** A change is owed to a waiter when its queue's count passed both the
** waiter's stamp and covered. The first waiter to find one claims it and
** goes to take, returning true so that the caller passes the change on if
** it takes nothing (passOnChange); the others sleep until that take ends
** (settleWaits() wakes them when a take ends a claim and a change is still
** owed): when it found the queue empty they sleep on, else (an entry
** taken, a key that did not match, an error) the next one claims and
** takes. A flood of notifications thus costs one take per notification
** on the connection, not one per waiter, and a burst read at once costs
** one. No wake-up is lost: a notification counted after a take began
** leaves the count above covered, and a claim ends with its take, its
** caller's passOnChange or a new connection.
**
** When a wait is over (a take that did not come back empty, or a sleep
** that ran out) the connection sends UNLISTEN, unless another thread still
** sleeps on that queue, without waiting for its answer, so an idle process
** is not sent notifications it would never read. To wait on something new,
** give it a channel name of its own and count it in drain().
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

namespace {

// Whether count a is past b, across the wrap of the counters.
bool isPast(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

// Allocates nothing, as sleeping waiters call it (see awaitChange).
void PgStore::drain() {
    bool any = false;
    while (PGnotify *n = PQnotifies(conn_)) {
        auto queue = channelQueues_.find(n->relname);
        auto waits = queue == channelQueues_.end() ? waits_.end() : waits_.find(queue->second);
        if (waits != waits_.end()) {
            ++waits->second.noticed;
            waits->second.notified = any = true;
        }
        PQfreemem(n);
    }
    if (!any) return;
    for (auto &w : waits_) {
        if (w.second.notified) wake(w.second);
        w.second.notified = false;
    }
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
int PgStore::learnChannel(const Queue &q, std::string *detail) {
    if (channels_.count(q.id)) return kOk;
    Params p;
    p.bigint(q.id);
    Result r(nullptr, PQclear);
    int rc = run(kChannel, p, &r, detail);
    if (rc != kOk) return rc;
    if (isNull(r.get(), 0, 0)) return kNoQueue;
    const std::string channel = stringAt(r.get(), 0, 0);
    channels_[q.id] = channel;
    channelQueues_[channel] = q.id;
    waits_[q.id];
    return kOk;
}

void PgStore::wake(Waits &w) {
    const uint64_t one = 1;
    for (int fd : w.wakeFds) (void)!write(fd, &one, sizeof one);
}

void PgStore::wakeWaiters() {
    for (auto &w : waits_) wake(w.second);
}

// Under lock_, before a take: whether the connection listens on the
// queue, and then its count of notifications in *noticed.
bool PgStore::noticedSoFar(int64_t queueId, uint32_t *noticed) {
    auto found = listening_.count(queueId) ? waits_.find(queueId) : waits_.end();
    if (found == waits_.end()) return false;
    *noticed = found->second.noticed;
    return true;
}

// At the end of every take of the queue, under lock_: what it saw (seen:
// noticedSoFar before it; null when the connection did not listen, and a
// commit may have passed unnoticed), and the end of its caller's claim (see
// "One take per change").
void PgStore::settleWaits(int64_t queueId, const uint32_t *seen, const KeyMatch &m, int rc) {
    auto found = waits_.find(queueId);
    if (found == waits_.end()) return;
    Waits &w = found->second;
    if (seen && rc == kNoEntry && m.op == Comparison::Any && isPast(*seen, w.covered)) w.covered = *seen;
    if (!w.claimed || w.claimer != std::this_thread::get_id()) return;
    w.claimed = false;
    // Only the waiters that waited for this claim's end need to look again,
    // and only when a change is still owed.
    if (isPast(w.noticed, w.covered)) wake(w);
}

void PgStore::passOnChange(const Queue &q, bool entriesMayRemain) {
    if (PgStore *direct = listener()) return direct->passOnChange(q, entriesMayRemain);
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waits_.find(q.id);
    if (found == waits_.end() || !found->second.claimed ||
        found->second.claimer != std::this_thread::get_id())
        return;
    found->second.claimed = false;
    if (isPast(found->second.noticed, found->second.covered)) wake(found->second);
}

// Sent without waiting for the answer, which ready() collects later.
void PgStore::unlisten(int64_t queueId) {
    // Another thread asleep on the queue still needs its notifications.
    auto asleep = waits_.find(queueId);
    if (asleep != waits_.end() && !asleep->second.wakeFds.empty()) return;
    if (!listening_.erase(queueId) || !conn_ || unlistenSent_) return;
    std::string command = listenCommand(kUnlistenPrefix, queueId);
    unlistenSent_ = !command.empty() && PQsendQuery(conn_, command.c_str()) == 1;
}

uint32_t PgStore::changeStamp(const Queue &q) {
    if (PgStore *direct = listener()) return direct->changeStamp(q);
    std::lock_guard<std::mutex> guard(lock_);
    return changeStampLocked(q.id);
}

uint32_t PgStore::changeStampLocked(int64_t queueId) {
    auto found = listening_.count(queueId) ? waits_.find(queueId) : waits_.end();
    return found != waits_.end() ? found->second.noticed & ~kNotListening : kNotListening;
}

bool PgStore::awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) {
    if (PgStore *direct = listener()) return direct->awaitChange(q, stamp, timeoutMillis);
    if (pool_ == Location::Pool::Transaction) {
        pauseWithoutNotice(timeoutMillis, kPollMillisPooled);
        return false;
    }
    std::unique_lock<std::mutex> guard(lock_);
    // Why the server cannot be reached is for the take that follows to say.
    std::string ignored;
    if (ready(&ignored) != kOk) {
        // The server is gone (a failover, say): the receive looks again
        // about once a second, connecting anew each time.
        guard.unlock();
        pauseWithoutNotice(timeoutMillis, kReconnectPauseMillis);
        return false;
    }
    if (stamp == kNotListening || !listening_.count(q.id)) {
        // A queue gone or refused: the take that follows says so.
        std::string command = learnChannel(q, &ignored) == kOk ? listenCommand(kListenPrefix, q.id) : std::string();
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
    Waits &w = waits_[q.id];
    // Whatever can throw comes before the wake descriptor exists; from
    // there to its close nothing can, so none is left behind in wakeFds.
    w.wakeFds.reserve(w.wakeFds.size() + 1);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    w.wakeFds.push_back(wake);
    bool timedOut = false;
    const bool claimed = sleepUntilOwed(q.id, w, stamp, timeoutMillis, guard, &timedOut);
    w.wakeFds.erase(std::find(w.wakeFds.begin(), w.wakeFds.end(), wake));
    ::close(wake);
    // A receive that ends here takes nothing more from this channel.
    if (timedOut || stopPending()) unlisten(q.id);
    return claimed;
}

// Under lock_, with w.wakeFds.back() this waiter's: true when it claimed
// the change owed to it, false when it must take again for another reason
// (a new connection, a stop signal) or the time is up (*timedOut).
bool PgStore::sleepUntilOwed(int64_t queueId, Waits &w, uint32_t stamp, int64_t timeoutMillis,
                             std::unique_lock<std::mutex> &guard, bool *timedOut) {
    const int fd = w.wakeFds.back();
    const int socket = PQsocket(conn_);
    const int64_t deadline = timeoutMillis < 0 ? -1 : monotonicMillis() + timeoutMillis;
    for (;;) {
        if ((w.noticed & ~kNotListening) != stamp && isPast(w.noticed, w.covered) && !w.claimed) {
            w.claimed = true;
            w.claimer = std::this_thread::get_id();
            return true;
        }
        const int64_t left = deadline < 0 ? -1 : deadline - monotonicMillis();
        if (deadline >= 0 && left <= 0) {
            *timedOut = true;
            return false;
        }
        pollfd fds[2] = {{socket, POLLIN, 0}, {fd, POLLIN, 0}};
        guard.unlock();
        // ppoll rather than poll: libpq sleeps in poll while a statement
        // runs, so a look at the sleeping thread tells a wait for a change
        // from that. It also wakes on a stop signal (stop_signals.h).
        sleepPolling(fds, 2, left);
        guard.lock();
        uint64_t signalled;
        (void)!read(fd, &signalled, sizeof signalled);
        // A new connection listens on nothing yet.
        if (stopPending() || !listening_.count(queueId) || PQsocket(conn_) != socket) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (fds[0].revents & POLLIN) {
            if (!PQconsumeInput(conn_)) return false;
            drain();
        }
    }
}

}  // namespace pgsql
}  // namespace dq
