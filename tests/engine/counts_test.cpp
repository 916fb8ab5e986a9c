// The send and receive counts of the notification file beside a store, as
// dqadmin stats reads them: shared by every mapping of the file, fresh for a
// queue made again, bounded by the table, and added to a file of the
// earlier engine without touching its wake-up counters.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine_env.h"
#include "sqlite/notify.h"

namespace {

class Counts : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = enginetest::makeScratchDirectory("dqcounts");
        path_ = dir_ + "/store.db.notify";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::unique_ptr<dq::NotifyFile> open() {
        std::string error;
        auto file = dq::NotifyFile::open(path_, {0600, geteuid(), getegid()}, &error);
        EXPECT_TRUE(file) << error;
        return file;
    }

    std::string dir_, path_;
};

TEST_F(Counts, EveryMappingOfTheFileAddsToTheSameCounts) {
    auto one = open(), other = open();
    ASSERT_TRUE(one && other);
    for (int i = 0; i < 3; ++i) one->countSend("ORDERS", 7);
    other->countReceive("ORDERS", 7);
    other->countReceive("ORDERS", 7);
    one->countSend("OTHER", 8);
    uint64_t sends = 0, receives = 0;
    ASSERT_TRUE(other->counts("ORDERS", 7, &sends, &receives));
    EXPECT_EQ(sends, 3u);
    EXPECT_EQ(receives, 2u);
    ASSERT_TRUE(one->counts("OTHER", 8, &sends, &receives));
    EXPECT_EQ(sends, 1u);
    EXPECT_EQ(receives, 0u);
}

TEST_F(Counts, AQueueMadeAgainOrForgottenStartsFromNothing) {
    auto file = open();
    ASSERT_TRUE(file);
    file->countSend("ORDERS", 1);
    uint64_t sends = 0, receives = 0;
    ASSERT_TRUE(file->counts("ORDERS", 2, &sends, &receives));   // same name, new store id
    EXPECT_EQ(sends, 0u);
    file->forgetCounts("ORDERS", 1);
    ASSERT_TRUE(file->counts("ORDERS", 1, &sends, &receives));
    EXPECT_EQ(sends, 0u);
}

TEST_F(Counts, AFullTableLeavesQueuesUncountedUntilRowsAreGivenBack) {
    auto file = open();
    ASSERT_TRUE(file);
    const int queues = 6000;   // more than the table's rows
    int counted = 0;
    for (int i = 1; i <= queues; ++i) file->countSend("Q", i);
    for (int i = 1; i <= queues; ++i) {
        uint64_t sends = 0, receives = 0;
        if (file->counts("Q", i, &sends, &receives)) {
            EXPECT_EQ(sends, 1u) << "queue " << i;
            ++counted;
        }
    }
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, queues);
    for (int i = 1; i <= queues; ++i) file->forgetCounts("Q", i);
    file->countSend("LATER", 1);
    uint64_t sends = 0, receives = 0;
    ASSERT_TRUE(file->counts("LATER", 1, &sends, &receives));
    EXPECT_EQ(sends, 1u);
}

TEST_F(Counts, AFileOfTheEarlierEngineGainsCountsAndKeepsItsStamps) {
    // The earlier engine's file held the wake-up part alone, which ends well
    // before the count table's 64 KiB.
    {
        auto first = open();
        ASSERT_TRUE(first);
        first->post("ORDERS");
    }
    ASSERT_EQ(truncate(path_.c_str(), 64 * 1024), 0);
    auto file = open();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->stamp("ORDERS"), 1u);
    file->countSend("ORDERS", 3);
    uint64_t sends = 0, receives = 0;
    ASSERT_TRUE(file->counts("ORDERS", 3, &sends, &receives));
    EXPECT_EQ(sends, 1u);
    EXPECT_EQ(file->stamp("ORDERS"), 1u);
}

}  // namespace
