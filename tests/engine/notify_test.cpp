// The wake-up file on its own: one sleeper woken per post, and a wake-up
// that a woken waiter could not use reaching the next one. Threads of this
// process stand in for the processes that share the file.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_env.h"
#include "sqlite/notify.h"

namespace enginetest {
namespace {

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        file_ = dq::NotifyFile::open(home_.path() + "/store.notify", {0600, geteuid(), getegid()}, &error);
        ASSERT_TRUE(file_) << error;
    }

    // A waiter on queue that sleeps before this returns; its future says
    // whether it was handed a wake-up. Asleep in order of the calls.
    std::future<bool> sleeper(const std::string &queue, bool passOn = false,
                              bool entriesMayRemain = false) {
        std::atomic<pid_t> tid{0};
        const uint32_t stamp = file_->stamp(queue);
        auto handed = std::async(std::launch::async, [=, &tid] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            bool got = file_->await(queue, stamp, kGuardMillis);
            if (got && passOn) file_->passOn(queue, entriesMayRemain);
            return got;
        });
        while (tid == 0) std::this_thread::yield();
        awaitThreadBlocked(tid);
        return handed;
    }

    // A name other than queue whose waiters share queue's slot.
    std::string neighbourOf(const std::string &queue) {
        for (int i = 0;; ++i) {
            const std::string name = "N" + std::to_string(i);
            const uint32_t before = file_->stamp(name);
            file_->post(queue);
            if (name != queue && file_->stamp(name) != before) return name;
        }
    }

    static constexpr int64_t kGuardMillis = 60000;   // a hang guard, not a figure
    TempHome home_;
    std::unique_ptr<dq::NotifyFile> file_;
};

TEST_F(Notify, AnAppendWakesOneSleeperNotTheHerd) {
    auto first = sleeper("Q"), second = sleeper("Q"), third = sleeper("Q");
    EXPECT_EQ(file_->post("Q"), 1);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(file_->post("Q"), 1);
    EXPECT_TRUE(second.get());
    file_->postAll("Q");
    EXPECT_TRUE(third.get());
}

// The first sleeper is woken and cannot use the wake-up; the second must
// get it from the first, as no further change comes.
struct PassOnCase {
    const char *name;
    bool neighbour;             // the second sleeper waits on another queue of the slot
    bool entriesMayRemain;      // what the first one's take found
};

const PassOnCase kPassOnCases[] = {
    {"key did not match", false, true},
    {"buffer too small", false, true},
    {"other queue of the slot, found empty", true, false},
    {"other queue of the slot, entries left", true, true},
};

TEST_F(Notify, AWakeUpTheWokenWaiterCannotUseReachesTheNext) {
    for (const PassOnCase &c : kPassOnCases) {
        SCOPED_TRACE(c.name);
        const std::string queue = c.neighbour ? neighbourOf("Q") : "Q";
        auto first = sleeper("Q", true, c.entriesMayRemain);
        auto second = sleeper(queue);
        file_->post(queue);
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
    }
}

}  // namespace
}  // namespace enginetest
