// A store on a filesystem of its own: one that fills up, and one that turns
// read-only. Both need root to mount a small tmpfs; without it the tests
// skip and say why. What must hold: the calls answer with the store's code
// and a message, nothing crashes, and every entry stored before is there,
// whole and in order, once the filesystem has room or is writable again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"
#include "entries.h"
#include "small_filesystem.h"

namespace {

constexpr int kNoEntry = 7;
constexpr int kReadOnly = 16;
constexpr int kStoreFull = 17;
constexpr size_t kMaxPayload = 1000;
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);
const std::string kQueue = Field("MOUNTED", DQ_QUEUE_NAME_SIZE);

std::string Message() {
    char text[DQ_MAX_MESSAGE_LENGTH];
    int16_t length = 0;
    QGETMSG(kSystem.data(), text, &length);
    return std::string(text, size_t(length > 0 ? length : 0));
}

int Send(int64_t id) {
    std::string entry = EntryFor(id, kMaxPayload);
    return QSNDDTAQ(kQueue.data(), kSystem.data(), entry.data(), int32_t(entry.size()));
}

// Takes every entry left; -1 for one that is not whole.
std::vector<int64_t> Drain() {
    int last = 0;
    std::vector<int64_t> ids = DrainNumbers(kQueue, kSystem, kMaxPayload, EntryNumber, &last);
    EXPECT_EQ(kNoEntry, last) << Message();
    return ids;
}

std::vector<int64_t> Upto(int64_t end) {
    std::vector<int64_t> ids;
    for (int64_t id = 0; id < end; id++) ids.push_back(id);
    return ids;
}

void CreateQueue() {
    ASSERT_EQ(DQ_OK, QCRTDTAQ(kQueue.data(), kSystem.data(), int32_t(8 + kMaxPayload), 0, 0, 0, 1,
                          Field("", DQ_QUERY_TEXT_SIZE).data()))
        << Message();
}

TEST(MountedStore, FullDisk) {
    SmallFilesystem fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    int64_t stored = 0;
    int rc = 0;
    while (stored < 100000 && (rc = Send(stored)) == 0) stored++;
    ASSERT_EQ(kStoreFull, rc) << Message();
    std::string message = Message();
    EXPECT_FALSE(message.empty());
    EXPECT_LE(message.size(), 256u);
    EXPECT_GT(stored, 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(kStoreFull, Send(stored)) << Message();

    ASSERT_TRUE(fs.remount(0, "size=32m")) << strerror(errno);
    EXPECT_EQ(DQ_OK, Send(stored)) << Message();
    EXPECT_EQ(Upto(stored + 1), Drain());
}

// What a fresh process gets from one call: its code and message.
std::pair<int, std::string> ProbeCall(const std::string &op, const std::string &queue = "MOUNTED") {
    Worker w = StartWorker({"probe", op, "", queue, "data"});
    FinishWorkers({&w});
    EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << op;
    std::istringstream lines(w.text);
    std::string line, message;
    int rc = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("rc ", 0) == 0) rc = std::stoi(line.substr(3));
        if (line.rfind("msg ", 0) == 0) message = line.substr(4);
    }
    return {rc, message};
}

// A disk that sends filled up still serves the consumers: every entry
// stored before is received, in fresh processes too, other queues can be
// cleared and deleted, and the space this frees takes sends again.
TEST(MountedStore, FullDiskStillDrains) {
    SmallFilesystem fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    const std::string text = Field("", DQ_QUERY_TEXT_SIZE), system = kSystem;
    const std::string spare = Field("SPARE", DQ_QUEUE_NAME_SIZE), gone = Field("GONE", DQ_QUEUE_NAME_SIZE);
    for (const std::string &q : {spare, gone}) {
        ASSERT_EQ(DQ_OK, QCRTDTAQ(q.data(), system.data(), 2000, 0, 0, 0, 1, text.data())) << Message();
        for (int i = 0; i < 30; i++) ASSERT_EQ(DQ_OK, QSNDDTAQ(q.data(), system.data(), std::string(1000, 'x').data(), 1000));
    }
    int64_t stored = 0;
    int rc = 0;
    while (stored < 100000 && (rc = Send(stored)) == 0) stored++;
    ASSERT_EQ(kStoreFull, rc) << Message();
    EXPECT_EQ(std::string::npos, Message().find("nothing was stored")) << Message();
    ASSERT_GT(stored, 1);
    EXPECT_EQ(kStoreFull, ProbeCall("send").first) << "a fresh process sends as well";

    auto [received, message] = ProbeCall("receive");
    EXPECT_EQ(DQ_OK, received) << "a fresh process receives: " << message;
    for (const char *op : {"clear", "delete"}) {
        auto [code, why] = ProbeCall(op, op == std::string("clear") ? "SPARE" : "GONE");
        EXPECT_EQ(DQ_OK, code) << op << ": " << why;
    }
    std::vector<int64_t> rest = Upto(stored);
    rest.erase(rest.begin());
    EXPECT_EQ(rest, Drain());

    for (int64_t id = stored; id < stored + 10; id++) EXPECT_EQ(DQ_OK, Send(id)) << Message();
    EXPECT_EQ(std::vector<int64_t>({stored, stored + 1, stored + 2, stored + 3, stored + 4, stored + 5,
                                    stored + 6, stored + 7, stored + 8, stored + 9}), Drain());
}

// Producers in several processes fill the disk together: each ends on 17,
// and the consumer still gets every entry a producer was told was sent.
TEST(MountedStore, FullDiskWithManyProducers) {
    SmallFilesystem fs("4m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    std::vector<Worker> producers;
    for (int p = 0; p < 4; p++)
        producers.push_back(StartWorker({"produce", "MOUNTED", std::to_string(p * 100000), "100000",
                                         std::to_string(kMaxPayload)}));
    std::vector<Worker *> all;
    for (Worker &w : producers) all.push_back(&w);
    FinishWorkers(all);
    std::vector<int64_t> sent;
    for (Worker &w : producers) {
        EXPECT_NE(std::string::npos, w.text.find("rc 17\n")) << w.text.substr(w.text.size() > 400 ? w.text.size() - 400 : 0);
        for (int64_t id : Numbers(w.text, "sent")) sent.push_back(id);
    }
    std::vector<int64_t> got = Drain();
    std::sort(sent.begin(), sent.end());
    std::sort(got.begin(), got.end());
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(sent, got);
}

// A clear writes to the WAL about as much as the queue holds: one of a
// queue larger than the room left, on a disk that is not yet full, works.
TEST(MountedStore, ClearLargerThanTheRoomLeft) {
    SmallFilesystem fs("16m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    for (int64_t id = 0; id < 5000; id++) ASSERT_EQ(DQ_OK, Send(id)) << Message();
    QSTPDTAQ(kSystem.data());   // the WAL goes into the store file, and away
    // Ballast leaves 1.5 MiB free beside a store of about 3 MiB.
    struct statvfs room;
    ASSERT_EQ(0, statvfs(fs.path().c_str(), &room));
    const int64_t ballast = int64_t(room.f_bavail) * int64_t(room.f_frsize) - 3 * 512 * 1024;
    ASSERT_GT(ballast, 0);
    FILE *f = fopen((fs.path() + "/ballast").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(1 << 16, 'b');
    for (int64_t written = 0; written < ballast; written += int64_t(block.size()))
        ASSERT_EQ(block.size(), fwrite(block.data(), 1, block.size(), f));
    fclose(f);

    EXPECT_EQ(DQ_OK, QCLRDTAQ(kQueue.data(), kSystem.data())) << Message();
    EXPECT_EQ(std::vector<int64_t>(), Drain());
    EXPECT_EQ(DQ_OK, Send(5000)) << Message();
    EXPECT_EQ(std::vector<int64_t>({5000}), Drain());
}

// Fills the filesystem at dir to the last byte with a file named ballast.
void FillUp(const std::string &dir) {
    FILE *f = fopen((dir + "/ballast").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'b');
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {}
    fclose(f);
    struct statvfs room;
    ASSERT_EQ(0, statvfs(dir.c_str(), &room));
    ASSERT_EQ(0u, room.f_bavail);
}

// A process that must make the notification file on a full disk answers
// 17 and lives; it once made the file sparse and died (SIGBUS) on its first
// wait. This process keeps the store open, so that the store's own files
// are there and only the notification file is made anew.
TEST(MountedStore, NotificationFileMadeOnAFullDisk) {
    SmallFilesystem fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    const std::string notify = fs.path() + "/local.db.notify";
    ASSERT_EQ(0, unlink(notify.c_str()));
    FillUp(fs.path());
    Worker full = StartWorker({"consume", "MOUNTED", "1", std::to_string(kMaxPayload)});
    FinishWorkers({&full});
    ASSERT_TRUE(WIFEXITED(full.status)) << "killed by signal " << WTERMSIG(full.status);
    EXPECT_NE(std::string::npos, full.text.find("rc 17\n")) << full.text;
    EXPECT_NE(std::string::npos, full.text.find(notify)) << full.text;

    ASSERT_EQ(0, unlink((fs.path() + "/ballast").c_str()));
    Worker roomy = StartWorker({"consume", "MOUNTED", "1", std::to_string(kMaxPayload)});
    FinishWorkers({&roomy});
    EXPECT_TRUE(WIFEXITED(roomy.status) && WEXITSTATUS(roomy.status) == 0) << roomy.text;
}

TEST(MountedStore, ReadOnly) {
    SmallFilesystem fs("8m");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    CreateQueue();
    for (int64_t id = 0; id < 50; id++) ASSERT_EQ(DQ_OK, Send(id)) << Message();
    QSTPDTAQ(kSystem.data());
    ASSERT_TRUE(fs.remount(MS_RDONLY, "")) << strerror(errno);

    // What changes nothing still works; every change is refused.
    for (const char *op : {"query", "list", "peek", "send", "receive", "create", "clear", "delete"}) {
        SCOPED_TRACE(op);
        const bool reads = op == std::string("query") || op == std::string("list") || op == std::string("peek");
        auto [rc, message] = ProbeCall(op);
        EXPECT_EQ(reads ? 0 : kReadOnly, rc) << message;
        if (!reads) {
            EXPECT_NE(std::string::npos, message.find("read-only file system")) << message;
        }
        EXPECT_LE(message.size(), 256u);
    }
    // In this process too, with a connection opened while read-only.
    EXPECT_EQ(kReadOnly, Send(50)) << Message();
    QSTPDTAQ(kSystem.data());

    ASSERT_TRUE(fs.remount(0, "")) << strerror(errno);
    EXPECT_EQ(Upto(50), Drain());
}

}  // namespace
