// A waiting receive and the process's signals: a stop signal the process
// catches (SIGINT, SIGTERM, SIGHUP, as an interpreter catches them) ends the
// wait with kWaitInterrupted whether it arrives while the engine sleeps or
// while it is busy between two sleeps; other signals, and stop signals the
// process ignores, leave the wait alone; the handler runs as it would have,
// and the signal mask and every disposition stay as the engine found them.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "conformance_test.h"
#include "errors.h"
#include "store_hold.h"

namespace enginetest {
namespace {

volatile sig_atomic_t caughtCount[NSIG];

void countSignal(int sig) { caughtCount[sig] = caughtCount[sig] + 1; }

// Catch sig as the interpreter does: a handler that notes it, SA_RESTART.
void catchSignal(int sig) {
    struct sigaction action = {};
    action.sa_handler = countSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void ignoreSignal(int sig) { signal(sig, SIG_IGN); }

// Every disposition and the mask, to compare before and after a call.
struct SignalState {
    sigset_t mask;
    struct sigaction actions[NSIG];

    // Signals the C library keeps for itself read as all zero.
    void read() {
        std::memset(this, 0, sizeof *this);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &actions[sig]);
    }
    bool operator==(const SignalState &o) const {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&mask, sig) != sigismember(&o.mask, sig)) return false;
            if (actions[sig].sa_handler != o.actions[sig].sa_handler ||
                actions[sig].sa_flags != o.actions[sig].sa_flags)
                return false;
        }
        return true;
    }
};

// Exit statuses of the waiting child beyond the receive's own code.
constexpr int kHandlerMissed = 100, kSignalStateChanged = 101, kMessageWithoutSignal = 102,
              kOtherHandlerMissed = 103, kBlockedStopLetIn = 104;

struct StopCase {
    const char *name;
    int sig;
    const char *sigName;
    int32_t waitSeconds;
    bool whileBusy;     // sent while the receive waits for the store, not asleep
};

const StopCase kStopCases[] = {
    {"SIGINT asleep, no limit", SIGINT, "SIGINT", -1, false},
    {"SIGTERM asleep, 60 s", SIGTERM, "SIGTERM", 60, false},
    {"SIGHUP asleep, no limit", SIGHUP, "SIGHUP", -1, false},
    {"SIGINT between sleeps, no limit", SIGINT, "SIGINT", -1, true},
    {"SIGTERM between sleeps, 60 s", SIGTERM, "SIGTERM", 60, true},
};

}  // namespace

TEST_P(Conformance, StopSignalEndsAWaitingReceive) {
    ASSERT_EQ(createFifo("STOPPED"), 0);
    for (const StopCase &c : kStopCases) {
        SCOPED_TRACE(c.name);
        StoreHold hold(GetParam().name, homePath(), systemName());
        if (c.whileBusy) hold.holdBusy();
        const std::string connected = homePath() + "/connected";
        unlink(connected.c_str());
        pid_t waiter = startChild([&] {
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) catchSignal(sig);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            // Connected first, so that the wait below is for the lock.
            int32_t maxLength;
            int16_t seq, force, sender, keyLength;
            char text[DQ_QUERY_TEXT_SIZE];
            QQRYDTAQ(QueueField("STOPPED"), sys(), &maxLength, &seq, &force, &sender, text, &keyLength);
            writeFile(connected, "");
            SignalState before, after;
            before.read();
            Received r = receive("STOPPED", c.waitSeconds);
            after.read();
            if (r.rc != dq::kWaitInterrupted) return r.rc;
            if (caughtCount[c.sig] != 1) return kHandlerMissed;
            if (!(before == after)) return kSignalStateChanged;
            if (messageOf(systemName()).find(c.sigName) == std::string::npos)
                return kMessageWithoutSignal;
            return 0;
        });
        while (access(connected.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // A file store's lock wait sleeps blind, then on a futex once the
        // writer has claimed the next turn (notify.cpp).
        if (c.whileBusy) awaitChildInSyscall(waiter, {SYS_clock_nanosleep, SYS_nanosleep, SYS_poll, SYS_futex});
        else awaitChildBlocked(waiter);
        ASSERT_EQ(kill(waiter, c.sig), 0);
        hold.release();
        EXPECT_EQ(waitChild(waiter), 0);
    }
    EXPECT_EQ(receive("STOPPED").rc, dq::kNoEntry);
}

// SIGWINCH and SIGCHLD caught, SIGTERM and SIGINT ignored, SIGUSR1 blocked,
// SIGHUP caught but blocked by the caller itself: none of them ends the
// wait, which then takes the entry sent after them; the blocked SIGHUP is
// still pending afterwards, its handler not yet run.
TEST_P(Conformance, OtherSignalsLeaveAWaitingReceiveAlone) {
    ASSERT_EQ(createFifo("CALM"), 0);
    pid_t waiter = startChild([&] {
        catchSignal(SIGWINCH);
        catchSignal(SIGCHLD);
        catchSignal(SIGHUP);
        ignoreSignal(SIGTERM);
        ignoreSignal(SIGINT);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        SignalState before, after;
        before.read();
        Received r = receive("CALM", -1);
        after.read();
        if (r.rc != DQ_OK || r.data != "after the signals") return r.rc ? r.rc : 1;
        if (caughtCount[SIGWINCH] == 0 || caughtCount[SIGCHLD] == 0) return kOtherHandlerMissed;
        sigset_t pending;
        sigpending(&pending);
        if (caughtCount[SIGHUP] != 0 || !sigismember(&pending, SIGHUP)) return kBlockedStopLetIn;
        return before == after ? 0 : kSignalStateChanged;
    });
    awaitChildBlocked(waiter);
    for (int sig : {SIGWINCH, SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGHUP}) ASSERT_EQ(kill(waiter, sig), 0);
    // Handled, ignored or held back by the child before the entry comes.
    for (;;) {
        const std::string status = readFile("/proc/" + std::to_string(waiter) + "/status");
        auto pendingOf = [&](const char *field) {
            size_t at = status.find(field);
            return at == std::string::npos ? 0ull : std::stoull(status.substr(at + strlen(field)), nullptr, 16);
        };
        const unsigned long long others = ~(1ull << (SIGUSR1 - 1) | 1ull << (SIGHUP - 1));
        if (((pendingOf("SigPnd:") | pendingOf("ShdPnd:")) & others) == 0) break;
    }
    awaitChildBlocked(waiter);
    ASSERT_EQ(send("CALM", "after the signals"), 0);
    EXPECT_EQ(waitChild(waiter), 0);
}

}  // namespace enginetest
