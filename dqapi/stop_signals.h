// The signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP), as a
// waiting receive sees them, and the sleeps that end when one arrives.
/*
** An interpreter catches the stop signals with a handler that only notes
** the signal; it ends the procedure once the running function returns. A
** receive that waits must therefore return by itself when one arrives, and
** the handler must still run, exactly as it would have. The engine installs
** no handler and never reads a signal: it only holds the signals back while
** it waits and looks whether one is pending.
**
**   receive                           stop signal
**   StopSignals stop;  (block those
**                      with a handler)
**   loop: stop.pending()? -> 23       arrives: stays pending, whether the
**         take, empty                 engine sleeps or is busy between two
**         sleep (below)               sleeps, so it is never missed
**   ~StopSignals: mask as it was  ->  delivered to its handler now
**
** The sleeps: sleepPolling() adds a signalfd for the blocked set to ppoll's
** descriptors, so a pending stop signal wakes it like data on a socket
** (the signal is not read, only seen); a futex cannot be polled, so the
** file store's sleep is cut into slices of at most stopSliceMillis() and
** looks between them. Signals without a handler are left alone: an ignored
** one does nothing, and one left to its default ends the process anyway.
** Other signals are not blocked; their handlers interrupt a sleep with
** EINTR, which every sleep takes for a spurious wake-up.
**
** The StopSignals of the calling thread is found by the sleeps through a
** thread-local pointer, so a backend's wait needs no argument for it. To
** let a new kind of sleep end on a stop signal: poll through sleepPolling(),
** or sleep in slices of stopSliceMillis() and return when stopPending().
*/
#ifndef VUMO_DQAPI_STOP_SIGNALS_H
#define VUMO_DQAPI_STOP_SIGNALS_H

#include <poll.h>
#include <signal.h>

#include <cstdint>

namespace dq {

// While it lives, the calling thread holds back the stop signals that the
// process catches with a handler and the thread did not already block.
// One per thread at a time; lives on the waiting thread's stack.
class StopSignals {
public:
    StopSignals();
    // Restores the thread's signal mask as it was, which delivers a pending
    // stop signal to its handler.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The stop signal pending for this thread or the process, or 0.
    int pending() const;

    // A descriptor that polls readable while pending() is not 0; -1 when
    // nothing is held back or no descriptor could be made.
    int descriptor();

    // Whether any stop signal is held back.
    bool holding() const;

private:
    sigset_t held_;
    sigset_t before_;
    int fd_ = -1;
    StopSignals *outer_;
};

// "SIGINT", "SIGTERM" or "SIGHUP".
const char *stopSignalName(int sig);

// Whether the calling thread's StopSignals has a stop signal pending.
bool stopPending();

// The longest sleep that cannot notice a pending stop signal by itself:
// millis, or the slice length while stop signals are held back.
int64_t stopSliceMillis(int64_t millis);

// ppoll on fds for at most timeoutMillis (< 0: no limit), returning early
// when a stop signal is held back and pending. fds may be null when count
// is 0. Returns ppoll's result; -1 (EINTR) is a spurious wake-up.
int sleepPolling(pollfd *fds, nfds_t count, int64_t timeoutMillis);

// The wait of a backend that cannot be told of changes (no counter file, no
// server notifications): sleep capMillis, or timeoutMillis when that is
// shorter (< 0: no limit), so the caller looks again after a while; a
// pending stop signal ends it early.
void pauseWithoutNotice(int64_t timeoutMillis, int64_t capMillis);

}  // namespace dq

#endif
