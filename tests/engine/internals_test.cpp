// The engine's own machinery, reached through its static library: the
// threads it starts, a Call whose unlocked work throws, and an entry point
// that runs out of memory. Allocation failure is planted by this program's
// operator new, which fails every allocation while failAllocations is set.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_env.h"

#include "dqapi.h"
#include "engine_thread.h"
#include "errors.h"
#include "session.h"

namespace {
std::atomic<bool> failAllocations{false};
}

// The replacement pair gets its memory from malloc, which GCC cannot see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The task sleeps in a futex: a contended mutex.
bool inFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number && number == SYS_futex;
}

TEST(EngineThread, BlocksEverySignalAndLeavesTheCallersMaskAlone) {
    sigset_t mine, before, after;
    sigemptyset(&mine);
    sigaddset(&mine, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &mine, nullptr);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    sigset_t inside;
    sigemptyset(&inside);
    dq::startEngineThread([&] { pthread_sigmask(SIG_SETMASK, nullptr, &inside); }).join();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < NSIG; ++sig) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
        // SIGKILL and SIGSTOP cannot be blocked; the C library keeps two
        // real-time signals for itself.
        if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN)) continue;
        EXPECT_TRUE(sigismember(&inside, sig));
    }
    pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
}

// After work throws, the Call holds its system again: another thread's
// Call on it waits until this one ends.
TEST(Call, UnlockedWorkThatThrowsLeavesTheSystemLocked) {
    std::atomic<bool> released{false}, sawReleased{false}, done{false};
    std::atomic<pid_t> other{0};
    std::thread waiter;
    {
        dq::Call call(nullptr);
        EXPECT_THROW(call.unlocked([] { throw std::runtime_error("planted"); }), std::runtime_error);
        waiter = std::thread([&] {
            other = threadId();
            dq::Call second(nullptr);
            sawReleased = released.load();
            done = true;
        });
        while (other == 0) std::this_thread::yield();
        // Either it got in at once (the lock was not held) or it waits.
        while (!done && !inFutex(other)) std::this_thread::yield();
        released = true;
    }
    waiter.join();
    EXPECT_TRUE(sawReleased) << "another Call got the system while this one held it";
}

TEST(Guarded, OutOfMemoryLeavesItsMessage) {
    char field[DQ_QUEUE_NAME_SIZE] = "NOSUCHQUEUE";
    const std::string home = enginetest::makeScratchDirectory("dqapi-internals");
    setenv("DQAPI_HOME", home.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    ASSERT_EQ(QDLTDTAQ(field, ""), dq::kNoQueue);
    failAllocations = true;
    int rc = QSNDDTAQ(field, "", "data", 4);
    failAllocations = false;
    EXPECT_EQ(rc, dq::kNoMemory);
    char message[DQ_MAX_MESSAGE_LENGTH];
    int16_t length = 0;
    ASSERT_EQ(QGETMSG("", message, &length), DQ_OK);
    EXPECT_EQ(std::string(message, length).rfind("Not enough memory (code 21)", 0), 0u)
        << std::string(message, length);
    QSTPDTAQ("");
    std::system(("rm -rf '" + home + "'").c_str());
}

}  // namespace
