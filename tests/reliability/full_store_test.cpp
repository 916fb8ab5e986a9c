// A store on a filesystem of its own that is full. Of many files: the room
// kept for consumers is kept for the store as a whole, every queue file and
// its log, so that whatever was acknowledged can still be received and the
// store listed, in the processes that filled it and in fresh ones after
// every process has ended. Of the earlier layout, which must be converted
// before use: a conversion without room says so and leaves the store as it
// was. Mounting the small filesystem needs root; without it the tests skip
// and say why.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "children.h"
#include "dqapi.h"
#include "small_filesystem.h"

namespace {

constexpr int kStoreFull = 17;
constexpr size_t kMaxPayload = 1000;
const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

// What a fresh process answers to one call: its code, message and lines.
struct Answer {
    int rc = -1;
    std::string message, text;
};
Answer Call(const std::string &op, const std::string &queue) {
    Worker w = StartWorker({"probe", op, "", queue, "data"});
    FinishWorkers({&w});
    EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) << op << ": " << w.text;
    Answer a;
    a.text = w.text;
    std::istringstream lines(w.text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("rc ", 0) == 0) a.rc = std::stoi(line.substr(3));
        if (line.rfind("msg ", 0) == 0) a.message = line.substr(4);
    }
    return a;
}

std::string QueueName(int i) { return "FULL" + std::to_string(i); }

// Two producers and a consumer a queue, the consumer receiving as the
// producers send, fill the disk until the producers are told 17 (a pair
// whose consumer keeps up may send all its entries all the same); every
// consumer drains its queue (it ends on no entry, never on 17), and then,
// with every process ended, a list works and fresh consumers find nothing
// left: each entry a producer was told was sent was received, once, in
// order. With each queue file's log and reserve counted for that file
// alone, 12 queues got 17 on receives and 15 on lists once the disk was
// full, also after every process had ended.
TEST(FullStore, EveryQueueFileDrainsOnceTheDiskIsFull) {
    for (int queues : {3, 12}) {
        SCOPED_TRACE(std::to_string(queues) + " queues");
        SmallFilesystem fs("32m");
        if (!fs.mounted()) GTEST_SKIP() << fs.why();
        const std::string text = Field("", DQ_QUERY_TEXT_SIZE);
        for (int i = 0; i < queues; i++)
            ASSERT_EQ(DQ_OK, QCRTDTAQ(Field(QueueName(i), DQ_QUEUE_NAME_SIZE).data(), kSystem.data(),
                                      int32_t(8 + kMaxPayload), 0, 0, 0, 1, text.data()));
        QSTPDTAQ(kSystem.data());
        std::vector<Worker> workers;
        for (int i = 0; i < queues; i++)
            for (const char *role : {"produce", "produce", "consume"})
                workers.push_back(role == std::string("consume")
                    ? StartWorker({role, QueueName(i), "2", std::to_string(kMaxPayload)})
                    : StartWorker({role, QueueName(i), std::to_string(int64_t(workers.size()) * 1000000), "40000",
                                   std::to_string(kMaxPayload)}));
        std::vector<Worker *> all;
        for (Worker &w : workers) all.push_back(&w);
        FinishWorkers(all);
        const auto tail = [](const std::string &t) { return t.substr(t.size() > 400 ? t.size() - 400 : 0); };
        std::vector<std::vector<int64_t>> sent(static_cast<size_t>(queues)), got(static_cast<size_t>(queues));
        int full = 0;   // producers told 17; the others sent all of theirs
        for (int i = 0; i < queues; i++) {
            SCOPED_TRACE(QueueName(i));
            for (size_t w = size_t(3 * i); w < size_t(3 * i + 2); w++) {
                const bool refused = workers[w].text.find("rc 17\n") != std::string::npos;
                EXPECT_TRUE(refused || (WIFEXITED(workers[w].status) && WEXITSTATUS(workers[w].status) == 0))
                    << tail(workers[w].text);
                full += refused;
                for (int64_t id : Numbers(workers[w].text, "sent")) sent[size_t(i)].push_back(id);
            }
            const Worker &consumer = workers[size_t(3 * i + 2)];
            EXPECT_TRUE(WIFEXITED(consumer.status) && WEXITSTATUS(consumer.status) == 0) << tail(consumer.text);
            got[size_t(i)] = Numbers(consumer.text, "got");
        }

        EXPECT_GT(full, 0) << "the disk never filled";

        for (int round = 0; round < 2; round++) {
            Answer listed = Call("list", "");
            EXPECT_EQ(DQ_OK, listed.rc) << listed.message;
            for (int i = 0; i < queues; i++)
                EXPECT_NE(std::string::npos, listed.text.find("queue " + QueueName(i) + " ")) << listed.text;
#ifdef RELIABILITY_DQADMIN
            Worker admin = StartProcess({RELIABILITY_DQADMIN, "list"}, {});
            FinishWorkers({&admin});
            EXPECT_TRUE(WIFEXITED(admin.status) && WEXITSTATUS(admin.status) == 0) << admin.text;
            for (int i = 0; i < queues; i++)
                EXPECT_NE(std::string::npos, admin.text.find(QueueName(i))) << admin.text;
#endif
            if (round == 1) break;
            for (int i = 0; i < queues; i++) {
                SCOPED_TRACE(QueueName(i));
                Worker consumer = StartWorker({"consume", QueueName(i), "0", std::to_string(kMaxPayload)});
                FinishWorkers({&consumer});
                EXPECT_TRUE(WIFEXITED(consumer.status) && WEXITSTATUS(consumer.status) == 0) << tail(consumer.text);
                for (int64_t id : Numbers(consumer.text, "got")) got[size_t(i)].push_back(id);
                // Each producer's entries in the order it sent them, and
                // every entry once.
                for (int64_t first : {0, 1}) {
                    std::vector<int64_t> ofProducer;
                    for (int64_t id : got[size_t(i)])
                        if (id / 1000000 == 3 * i + first) ofProducer.push_back(id);
                    EXPECT_TRUE(std::is_sorted(ofProducer.begin(), ofProducer.end()));
                }
                std::sort(sent[size_t(i)].begin(), sent[size_t(i)].end());
                std::sort(got[size_t(i)].begin(), got[size_t(i)].end());
                EXPECT_EQ(sent[size_t(i)], got[size_t(i)]);
            }
        }
        Answer again = Call("send", QueueName(0));
        EXPECT_EQ(DQ_OK, again.rc) << "a drained store takes sends again: " << again.message;
    }
}

// The bytes of the file at path.
std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the earlier engine reads in the store at path: its layout's version,
// its entries, and whether SQLite finds it whole; "" when it cannot be read.
std::string AsTheEarlierEngineReadsIt(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string seen;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db,
                     "SELECT (SELECT user_version FROM pragma_user_version), count(*), sum(length(data)),"
                     " (SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'),"
                     " (SELECT integrity_check FROM pragma_integrity_check) FROM entries",
                     [](void *out, int n, char **values, char **) {
                         for (int i = 0; i < n; i++) *static_cast<std::string *>(out) += std::string(values[i] ? values[i] : "-") + " ";
                         return 0;
                     }, &seen, nullptr);
    sqlite3_close(db);
    return seen;
}

// A store of the earlier layout (tests/engine/fixtures/store_v1.db, grown
// by 6 MiB of entries in that layout; converted, it takes about 30 MiB and
// as much again of log) on a disk with too little room for its conversion:
// with less than twice its entries free the conversion is not begun, with
// more it runs out of room midway. Either way every call answers 17 and
// says that the conversion needs room, without the usual advice to receive
// or delete (which needs the conversion); the store stays as the earlier
// engine left it, and is converted, entries and all, once there is room.
TEST(FullStore, AnEarlierStoreThatCannotBeConvertedStaysAsItWas) {
    for (int freeMiB : {8, 24}) {
        SCOPED_TRACE(std::to_string(freeMiB) + " MiB free");
        SmallFilesystem fs("96m");
        if (!fs.mounted()) GTEST_SKIP() << fs.why();
        const std::string store = fs.path() + "/local.db";
        ASSERT_EQ(0, system(("cp '" RELIABILITY_FIXTURES "/store_v1.db' '" + store + "'").c_str()));
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(store.c_str(), &db));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
            " INSERT INTO entries(queue_id, data, sent_at)"
            " SELECT (SELECT id FROM queues WHERE name = 'FIXFIFO'), randomblob(1000), 0 FROM n",
            nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        sqlite3_close(db);
        const std::string before = Contents(store), seen = AsTheEarlierEngineReadsIt(store);
        ASSERT_EQ(0u, seen.find("1 6011 ")) << seen;
        // Ballast leaves freeMiB free beside the store.
        struct statvfs room;
        ASSERT_EQ(0, statvfs(fs.path().c_str(), &room));
        const std::string ballast = fs.path() + "/ballast";
        const int64_t ballastBytes = int64_t(room.f_bavail) * int64_t(room.f_frsize) - (int64_t(freeMiB) << 20);
        ASSERT_EQ(0, system(("head -c " + std::to_string(ballastBytes) + " /dev/zero > '" + ballast + "'").c_str()));

        for (const char *op : {"receive", "list", "send", "clear", "delete"}) {
            SCOPED_TRACE(op);
            Answer a = Call(op, "FIXFIFO");
            EXPECT_EQ(kStoreFull, a.rc) << a.message;
            EXPECT_NE(std::string::npos, a.message.find("older layout")) << a.message;
            EXPECT_NE(std::string::npos, a.message.find(freeMiB == 8 ? "at least" : "more room than")) << a.message;
            EXPECT_EQ(std::string::npos, a.message.find("receive")) << a.message;
            EXPECT_EQ(std::string::npos, a.message.find("delete")) << a.message;
        }
        EXPECT_TRUE(before == Contents(store)) << "the store file changed";
        EXPECT_EQ(seen, AsTheEarlierEngineReadsIt(store));

        ASSERT_EQ(0, unlink(ballast.c_str()));
        Answer first = Call("receive", "FIXFIFO");
        EXPECT_EQ(DQ_OK, first.rc) << first.message;
        EXPECT_NE(std::string::npos, first.text.find("data one\n")) << first.text;
        Answer listed = Call("list", "");
        EXPECT_NE(std::string::npos, listed.text.find("queue FIXFIFO 6003\n")) << listed.text;
    }
}

}  // namespace
