// Which calls wait for the disk, counted as the store's syncs: a send to a
// force queue and every write in the durable mode reach the disk before the
// call returns; a put, a send to a queue without force and a receive leave
// the flush to the store. On a file store this program counts the fsync
// and fdatasync calls its test thread makes (it interposes both, the store
// library calls them by name); on a server, the WAL sync counter of
// pg_stat_wal, read after the engine's session has ended, which is when the
// server has added that session's syncs to it. The server's own writers
// sync now and then too, so a call that must not sync is allowed a few
// syncs over all its repetitions, and these tests run alone, after a
// vacuum of the database.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dqapi.h"
#include "engine_env.h"
#include "errors.h"
#include "pg_env.h"

namespace {

std::atomic<long> countedThread{0};
std::atomic<int> syncs{0};

void countSync() {
    if (syscall(SYS_gettid) == countedThread) ++syncs;
}

}  // namespace

extern "C" int fsync(int fd) {
    countSync();
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    countSync();
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace enginetest {
namespace {

constexpr int kRepeats = 10;

class Durability : public ::testing::TestWithParam<SystemKind> {
protected:
    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        name_ = GetParam().prepare(*home_);
        if (IsSkipped()) return;
        system_ = SystemField(name_);
        onServer_ = std::string(GetParam().name) == "PostgreSQL";
        if (onServer_) {
            const std::string systems = readFile(home_->path() + "/systems");
            uri_ = systems.substr(name_.size() + 1, systems.find('\n') - name_.size() - 1);
            // The tests before leave dead rows and changed tables behind, whose
            // vacuum and analyze the server would start meanwhile and count
            // among the syncs: done here first.
            std::string out;
            runSql(uri_, "VACUUM (ANALYZE)", &out);
        }
    }
    void TearDown() override { home_.reset(); }

    const char *sys() const { return system_.bytes; }

    // The syncs made by kRepeats runs of call.
    int syncsOf(const std::function<int()> &call) {
        int before = serverSyncs();
        countedThread = syscall(SYS_gettid);
        syncs = 0;
        for (int i = 0; i < kRepeats; ++i) EXPECT_EQ(call(), 0) << messageOf(name_);
        countedThread = 0;
        return onServer_ ? serverSyncs() - before : syncs.load();
    }

    // The server's WAL sync count once this process's session has ended.
    int serverSyncs() {
        if (!onServer_) return 0;
        QSTPDTAQ(sys());
        std::string out;
        for (;;) {
            runSql(uri_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'dqapi'", &out);
            if (std::stoi(out) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        runSql(uri_, "SELECT wal_sync FROM pg_stat_wal", &out);
        return std::stoi(out);
    }

    bool onServer_ = false;
    std::string name_, uri_;
    std::unique_ptr<TempHome> home_;
    SystemField system_{""};
};

TEST_P(Durability, WritesThatMustReachTheDiskDoAndOthersDoNot) {
    auto create = [&](const char *queue, int16_t force) {
        return QCRTDTAQ(QueueField(queue), sys(), 100, 0, force, 0, 1, "");
    };
    auto send = [&](const char *queue) { return QSNDDTAQ(QueueField(queue), sys(), "entry", 5); };
    auto put = [&](const char *queue) { return QPUTDTAQ(QueueField(queue), sys(), "entry", 5); };
    auto receive = [&](const char *queue) {
        char data[100];
        int32_t length = sizeof data;
        return QRCVDTAQ(QueueField(queue), sys(), 0, 0, data, &length, nullptr);
    };
    ASSERT_EQ(create("FORCED", 1), 0);
    ASSERT_EQ(create("LOOSE", 0), 0);
    for (int i = 0; i < 2 * kRepeats; ++i) ASSERT_EQ(put("LOOSE"), 0);
    // A clear that removes nothing writes nothing: each clear below has an
    // entry to remove.
    auto clearing = [](int i) { return "FULL" + std::to_string(i); };
    for (int i = 0; i < kRepeats; ++i) {
        ASSERT_EQ(create(clearing(i).c_str(), 0), 0);
        ASSERT_EQ(put(clearing(i).c_str()), 0);
    }
    // The server may sync by itself a few times meanwhile; a call that
    // waited for the disk syncs at least once each time.
    const int allowance = onServer_ ? kRepeats / 3 : 0;

    EXPECT_GE(syncsOf([&] { return send("FORCED"); }), kRepeats) << "send to a force queue";
    EXPECT_LE(syncsOf([&] { return put("FORCED"); }), allowance) << "put to a force queue";
    EXPECT_LE(syncsOf([&] { return send("LOOSE"); }), allowance) << "send to a queue without force";
    EXPECT_LE(syncsOf([&] { return receive("LOOSE"); }), allowance) << "receive";

    ASSERT_EQ(QSETMODE(sys(), 1), DQ_OK);
    EXPECT_GE(syncsOf([&] { return send("LOOSE"); }), kRepeats) << "durable send";
    EXPECT_GE(syncsOf([&] { return put("LOOSE"); }), kRepeats) << "durable put";
    int cleared = 0, made = 0, dropped = 0;
    EXPECT_GE(syncsOf([&] { return QCLRDTAQ(QueueField(clearing(cleared++)), sys()); }), kRepeats)
        << "durable clear";
    EXPECT_GE(syncsOf([&] { return create(("MADE" + std::to_string(made++)).c_str(), 0); }), kRepeats)
        << "durable create";
    EXPECT_GE(syncsOf([&] { return QDLTDTAQ(QueueField("MADE" + std::to_string(dropped++)), sys()); }),
              kRepeats) << "durable delete";
}

std::vector<SystemKind> allKinds() {
    std::vector<SystemKind> kinds = systemKinds();
    kinds.push_back(postgresKind());
    return kinds;
}

std::string kindOf(const ::testing::TestParamInfo<SystemKind> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Stores, Durability, ::testing::ValuesIn(allKinds()), kindOf);

}  // namespace

void PrintTo(const SystemKind &kind, std::ostream *out) { *out << kind.name; }

}  // namespace enginetest
