// Holding back the stop signals while a receive waits; see stop_signals.h.
#include "stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <ctime>

#include "clock.h"

namespace dq {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A futex sleep looks for a stop signal this often: the longest it takes a
// waiting receive on a file store to notice one, at ten wake-ups a second
// of a process that waits for ever.
constexpr int64_t kSliceMillis = 100;

thread_local StopSignals *current = nullptr;

// Caught by a handler, as opposed to ignored or left to its default.
bool caught(int sig) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0) return false;
    if (now.sa_flags & SA_SIGINFO) return now.sa_sigaction != nullptr;
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

}  // namespace

StopSignals::StopSignals() : outer_(current) {
    sigemptyset(&held_);
    pthread_sigmask(SIG_SETMASK, nullptr, &before_);
    for (int sig : kStopSignals)
        if (caught(sig) && !sigismember(&before_, sig)) sigaddset(&held_, sig);
    if (holding()) pthread_sigmask(SIG_BLOCK, &held_, nullptr);
    current = this;
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
    current = outer_;
    // Only what was blocked here is let in again, so the mask is as found.
    if (holding()) pthread_sigmask(SIG_UNBLOCK, &held_, nullptr);
}

bool StopSignals::holding() const { return !sigisemptyset(&held_); }

int StopSignals::pending() const {
    if (!holding()) return 0;
    sigset_t now;
    if (sigpending(&now) != 0) return 0;
    for (int sig : kStopSignals)
        if (sigismember(&held_, sig) && sigismember(&now, sig)) return sig;
    return 0;
}

int StopSignals::descriptor() {
    if (fd_ < 0 && holding()) fd_ = signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK);
    return fd_;
}

const char *stopSignalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

bool stopPending() { return current && current->pending() != 0; }

int64_t stopSliceMillis(int64_t millis) {
    if (!current || !current->holding()) return millis;
    return millis < 0 || millis > kSliceMillis ? kSliceMillis : millis;
}

int sleepPolling(pollfd *fds, nfds_t count, int64_t timeoutMillis) {
    std::array<pollfd, 4> all;
    assert(count < all.size());
    for (nfds_t i = 0; i < count; ++i) all[i] = fds[i];
    nfds_t used = count;
    int stopFd = current ? current->descriptor() : -1;
    if (stopFd >= 0) all[used++] = {stopFd, POLLIN, 0};
    // Without a descriptor the sleep is cut short to look for the signals.
    else timeoutMillis = stopSliceMillis(timeoutMillis);
    timespec limit = spanOf(timeoutMillis < 0 ? 0 : timeoutMillis);
    int woke = ppoll(all.data(), used, timeoutMillis < 0 ? nullptr : &limit, nullptr);
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return woke;
}

void pauseWithoutNotice(int64_t timeoutMillis, int64_t capMillis) {
    sleepPolling(nullptr, 0, timeoutMillis < 0 || timeoutMillis > capMillis ? capMillis : timeoutMillis);
}

}  // namespace dq
