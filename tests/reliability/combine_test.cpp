// Sends staged for another writer's commit, with the deaths that staging
// adds: a sender killed while its entry waits in its slot, and a holder
// killed after committing others' entries but before it answered them. On
// a queue that does not sync, staging is switched on for the tests
// (DQAPI_COMBINE_SENDS=1); a forced queue's sends stage by default. The test
// holds the queue file's write lock itself while the senders start, so
// that they stage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"
#include "entries.h"

namespace {

constexpr size_t kMaxPayload = 100;
constexpr int kNoEntry = 7;
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);
const std::string kQueue = Field("STAGED", DQ_QUEUE_NAME_SIZE);

// The write lock of the queue's file, held by a connection of this test.
class HeldLock {
public:
    explicit HeldLock(const std::string &file) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    }
    void release() {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~HeldLock() { release(); }

private:
    sqlite3 *db_ = nullptr;
};

class Combine : public ::testing::Test {
protected:
    void SetUp() override {
        if (force_) unsetenv("DQAPI_COMBINE_SENDS");
        else setenv("DQAPI_COMBINE_SENDS", "1", 1);
        home_ = std::make_unique<TempHome>();
        ASSERT_EQ(DQ_OK, QCRTDTAQ(kQueue.data(), kSystem.data(), int32_t(8 + kMaxPayload), 0, force_, 0, 1,
                                  Field("", DQ_QUERY_TEXT_SIZE).data()));
    }
    void TearDown() override {
        home_.reset();
        unsetenv("DQAPI_COMBINE_SENDS");
        unsetenv("DQAPI_TEST_DIE_AFTER_COMBINING");
    }
    std::string queueFile() const { return home_->storeFiles().back(); }

    // Every entry in the queue now, by number, with how often it is there.
    std::map<int64_t, int> Drain() {
        int last = 0;
        std::map<int64_t, int> found;
        for (int64_t id : DrainNumbers(kQueue, kSystem, kMaxPayload, EntryNumber, &last)) found[id]++;
        EXPECT_EQ(kNoEntry, last);
        return found;
    }
    static Worker Producer(long first, long count) {
        return StartWorker({"produce", "STAGED", std::to_string(first), std::to_string(count),
                            std::to_string(kMaxPayload)});
    }

    // Holders killed between committing others' entries and answering
    // them: each sender it left waiting finds its entry committed and is
    // answered, and no entry is there twice. A killed holder's own entry is
    // in doubt.
    void KillHoldersAfterCombining() {
        setenv("DQAPI_TEST_DIE_AFTER_COMBINING", "1", 1);
        int holdersKilled = 0;
        for (int round = 0; round < 5; round++) {
            HeldLock lock(queueFile());
            std::vector<Worker> senders;
            for (int i = 0; i < 6; i++) senders.push_back(Producer(1000 * round + 10 * i, 3));
            std::vector<Worker *> all;
            for (Worker &w : senders) all.push_back(&w);
            ReadWorkers(all, 300);
            lock.release();
            FinishWorkers(all);
            const std::map<int64_t, int> found = Drain();
            for (const Worker &w : senders) {
                const bool killed = WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL;
                holdersKilled += killed;
                EXPECT_TRUE(killed || (WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0)) << w.text;
                for (int64_t id : Numbers(w.text, "sent"))
                    EXPECT_EQ(1, found.count(id) ? found.at(id) : 0) << "acknowledged entry " << id;
            }
            for (const auto &[id, times] : found) EXPECT_EQ(1, times) << "entry " << id << " twice";
        }
        EXPECT_GT(holdersKilled, 0) << "no holder committed another's entry";
    }

    int16_t force_ = 0;
    std::unique_ptr<TempHome> home_;
};

class CombineForced : public Combine {
protected:
    CombineForced() { force_ = 1; }
};

// A sender killed while its entry is staged: no holder commits it, and its
// slot serves the senders after it. A lone sender stages only where every
// taken lock stages (2).
TEST_F(Combine, SenderKilledWhileStagedLeavesNothingBehind) {
    setenv("DQAPI_COMBINE_SENDS", "2", 1);
    HeldLock lock(queueFile());
    Worker killed = Producer(1, 1);
    ReadWorkers({&killed}, 300);
    KillWorker(&killed);
    lock.release();
    std::vector<Worker> after;
    for (int i = 0; i < 4; i++) after.push_back(Producer(100 * (i + 1), 40));
    std::vector<Worker *> all;
    for (Worker &w : after) all.push_back(&w);
    FinishWorkers(all);
    const std::map<int64_t, int> found = Drain();
    EXPECT_EQ(0u, found.count(1)) << "the killed sender's entry was committed";
    for (const Worker &w : after) {
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << w.text;
        for (int64_t id : Numbers(w.text, "sent")) EXPECT_EQ(1, found.count(id) ? found.at(id) : 0) << id;
    }
    EXPECT_EQ(160u, found.size());
}

TEST_F(Combine, HolderKilledAfterCommittingOthersEntries) { KillHoldersAfterCombining(); }

// The same on a forced queue, where staging is on by default: the holder's
// one synced commit holds the entries it answers.
TEST_F(CombineForced, HolderKilledAfterCommittingOthersEntries) { KillHoldersAfterCombining(); }

}  // namespace
