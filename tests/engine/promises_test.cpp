// Promises of the engine that a fault could break quietly: a waiting
// receive is woken by each send, a wait of N seconds lasts N seconds, a take
// passes an entry another session holds, and a message of the full length
// comes back whole.
#include <dlfcn.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include <algorithm>
#include <cstring>

#include "conformance_test.h"
#include "errors.h"
#include "store_hold.h"

namespace {

// How the last FUTEX_WAIT of this process ended while watching: 0 woken,
// EAGAIN the word had changed already (both: a send woke it), ETIMEDOUT its
// time ran out, -1 none since the watch began. This program exports its
// syscall (CMakeLists.txt), so the engine's futex calls come through here.
std::atomic<bool> watchingFutex{false};
std::atomic<int> lastFutexWait{-1};
// The longest sleep a FUTEX_WAIT asked for while watching (-1: one without
// a limit), and how many there were.
std::atomic<int64_t> longestFutexMillis{0};
std::atomic<int> futexWaits{0};
// While watching: every FUTEX_WAIT sleeps until it is woken, without its
// time limit (no slice, no safety net); and, with raiseOnWake, the first
// one that is woken raises that signal in this process at once. The tests
// that use it wait for entries while no other process writes much, so the
// engine's other futex sleep, a turn for a contended lock, does not come up.
std::atomic<bool> sleepUntilWoken{false};
std::atomic<int> raiseOnWake{0};

}  // namespace

extern "C" long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &value : a) value = va_arg(args, long);
    va_end(args);
    static const auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    const long command = a[1] & FUTEX_CMD_MASK;
    if (number == SYS_futex && watchingFutex && sleepUntilWoken && command == FUTEX_WAIT) a[3] = 0;
    long rc = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_futex && watchingFutex && command == FUTEX_WAIT && rc == 0 && raiseOnWake) {
        const int error = errno;
        raise(raiseOnWake.exchange(0));
        errno = error;
    }
    if (number == SYS_futex && watchingFutex && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET)) {
        int error = errno;
        lastFutexWait = rc == 0 ? 0 : error;
        const timespec *limit = reinterpret_cast<const timespec *>(a[3]);
        const int64_t millis = !limit ? -1 : command == FUTEX_WAIT ? limit->tv_sec * 1000 + limit->tv_nsec / 1000000 : 0;
        if (millis < 0 || (longestFutexMillis >= 0 && millis > longestFutexMillis)) longestFutexMillis = millis;
        ++futexWaits;
        errno = error;
    }
    return rc;
}

namespace enginetest {
namespace {

double secondsNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The child has exited (and waits for waitChild).
bool ended(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

}  // namespace

// Each send reaches the receiver already asleep in another process, which
// takes it and sleeps again. On a server a receive that waits for ever has
// no other way to wake; on a file store the receiver's sleeps have their
// safety-net limit taken away, so only a send can end them, and the sleep
// that ends before each take must have been woken.
TEST_P(Conformance, EverySendWakesTheBlockedReceiver) {
    constexpr int kSends = 5;
    constexpr int kWokenByItsTimeout = 3;
    ASSERT_EQ(createFifo("WOKEN"), 0);
    const bool onServer = isServerKind(GetParam().name);
    pid_t receiver = startChild([&] {
        sleepUntilWoken = true;
        watchingFutex = true;
        for (int i = 0; i < kSends; ++i) {
            lastFutexWait = -1;
            Received r = receive("WOKEN", -1);
            if (r.rc != DQ_OK) return 10 + r.rc;
            if (r.data != "entry " + std::to_string(i)) return 2;
            if (!onServer && lastFutexWait != 0 && lastFutexWait != EAGAIN) return kWokenByItsTimeout;
        }
        return 0;
    });
    for (int i = 0; i < kSends; ++i) {
        awaitChildBlocked(receiver);
        ASSERT_EQ(send("WOKEN", "entry " + std::to_string(i)), 0);
        // Taken before the next is sent, so every wake-up is a send's; a
        // receiver that gave up is left to waitChild to report, one never
        // woken is stopped after a minute, far past any load's delay.
        for (int tries = 0;; ++tries) {
            DqQueueInfo info;
            ASSERT_EQ(DqAdminDescribe(QueueField("WOKEN"), sys(), &info), DQ_OK);
            if (info.entryCount == 0 || ended(receiver)) break;
            if (tries == 60000) {
                kill(receiver, SIGKILL);
                ADD_FAILURE() << "send " << i << " did not wake the receiver";
                break;
            }
            usleep(1000);
        }
        if (ended(receiver)) break;
    }
    EXPECT_EQ(waitChild(receiver), 0);
}

// A file store's receive that waits while the process catches a stop
// signal sleeps in slices of at most 100 ms, each followed by a look for
// the signal: a stop is noticed within a slice, not at the next look of the
// safety net a second on. (A server's wait polls a signal descriptor.)
TEST_P(Conformance, WaitThatCatchesStopSignalsSleepsInShortSlices) {
    if (isServerKind(GetParam().name)) GTEST_SKIP() << "a server's wait does not sleep on a futex";
    ASSERT_EQ(createFifo("SLICED"), 0);
    pid_t waiter = startChild([&] {
        signal(SIGTERM, [](int) {});
        watchingFutex = true;
        Received r = receive("SLICED", 2);
        watchingFutex = false;
        if (r.rc != dq::kNoEntry) return 10 + r.rc;
        if (futexWaits == 0) return 2;
        return longestFutexMillis >= 0 && longestFutexMillis <= 100 ? 0 : 3;
    });
    EXPECT_EQ(waitChild(waiter), 0) << "2: no sleep seen; 3: a sleep longer than 100 ms";
}

// A file store's send wakes one waiter. When that waiter is stopped by a
// signal at the moment it is woken, it passes the wake-up on: the next
// waiter takes the entry at once, not at the next look of its safety net.
// Both waiters here sleep until woken (their time limits taken away), the
// first one is woken first (it sleeps first and never looks again), and it
// gets its SIGTERM as its sleep ends; so the second takes the entry only if
// the wake-up was passed on, and waits for ever otherwise.
TEST_P(Conformance, WaiterStoppedAsItIsWokenPassesTheWakeUpOn) {
    if (isServerKind(GetParam().name)) GTEST_SKIP() << "every waiter on a server hears every send";
    ASSERT_EQ(createFifo("PASSED"), 0);
    pid_t stopped = startChild([&] {
        signal(SIGTERM, [](int) {});
        sleepUntilWoken = true;
        raiseOnWake = SIGTERM;
        watchingFutex = true;
        return receive("PASSED", -1).rc;
    });
    awaitChildBlocked(stopped);
    pid_t next = startChild([&] {
        sleepUntilWoken = true;
        watchingFutex = true;
        Received r = receive("PASSED", -1);
        return r.rc != DQ_OK ? 10 + r.rc : r.data == "the entry" ? 0 : 2;
    });
    awaitChildBlocked(next);
    ASSERT_EQ(send("PASSED", "the entry"), 0);
    EXPECT_EQ(waitChild(stopped), dq::kWaitInterrupted);
    // Only a lost wake-up keeps the second waiter asleep; a minute is far
    // past what it takes under any load.
    for (int tries = 0; !ended(next) && tries < 6000; ++tries) usleep(10000);
    if (!ended(next)) {
        kill(next, SIGKILL);
        ADD_FAILURE() << "the second waiter was never woken: the stopped waiter kept the wake-up";
    }
    EXPECT_EQ(waitChild(next), 0);
}

TEST_P(Conformance, WaitOfNSecondsLastsAtLeastNSeconds) {
    ASSERT_EQ(createFifo("EMPTY"), 0);
    for (int32_t seconds : {1, 2}) {
        SCOPED_TRACE(seconds);
        const double start = secondsNow();
        EXPECT_EQ(receive("EMPTY", seconds).rc, dq::kNoEntry);
        EXPECT_GE(secondsNow() - start, seconds);
    }
}

// Another session's take holds the first entry locked; a receive that does
// not wait takes the second instead of waiting for that session.
TEST_P(Conformance, TakePassesAnEntryAnotherSessionHolds) {
    StoreHold hold(GetParam().name, homePath(), systemName());
    if (!hold.onServer()) GTEST_SKIP() << "a file store locks the whole store, not single entries";
    ASSERT_EQ(createFifo("HELD"), 0);
    ASSERT_EQ(send("HELD", "first"), 0);
    ASSERT_EQ(send("HELD", "second"), 0);
    hold.lockFirstEntry();
    Received r = receive("HELD", 0);
    EXPECT_EQ(r.rc, DQ_OK) << messageOf(systemName());
    EXPECT_EQ(r.data, "second");
    hold.release();
    EXPECT_EQ(receive("HELD", 0).data, "first");
}

// Messages of every length up to the longest come back whole: the bytes of
// QGETMSG end with the message's last sentence and nothing past the length
// is written. The system's store path sets the length.
TEST(Messages, FullLengthComesBackWhole) {
    TempHome home;
    const std::string system = "LONG";
    home.uses(system);
    size_t longest = 0;
    for (size_t extra = 100; extra <= 300; extra += 10) {
        SCOPED_TRACE(extra);
        home.writeSystems(system + " sqlite:" + home.path() + "/" + std::string(extra, 'd') + "/s.db\n");
        EXPECT_EQ(QCRTDTAQ(QueueField("Q"), SystemField(system), 10, 0, 0, 0, 1, ""), dq::kStoreOpen);
        char buffer[DQ_MAX_MESSAGE_LENGTH + 64];
        std::memset(buffer, '#', sizeof buffer);
        int16_t length = -1;
        ASSERT_EQ(QGETMSG(SystemField(system), buffer, &length), DQ_OK);
        ASSERT_GT(length, 0);
        ASSERT_LE(length, DQ_MAX_MESSAGE_LENGTH);
        const std::string message(buffer, static_cast<size_t>(length));
        EXPECT_EQ(message.back(), '.') << message;
        EXPECT_EQ(std::string(buffer + length, buffer + sizeof buffer),
                  std::string(sizeof buffer - static_cast<size_t>(length), '#'));
        longest = std::max(longest, message.size());
    }
    EXPECT_EQ(longest, static_cast<size_t>(DQ_MAX_MESSAGE_LENGTH));
}

}  // namespace enginetest
