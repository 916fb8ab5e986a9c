// Entries that come back: queues with redelivery, on every kind of system
// (the embedded ones and a server: the same cases), with real child
// processes that stop, exit or are killed between a receive and the next
// one.
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "conformance_test.h"
#include "errors.h"
#include "pg_env.h"

namespace enginetest {
namespace {

// The longest wait of a receive that is expected to get an entry, so that a case where none comes
// fails instead of hanging.
constexpr int32_t kWaitSeconds = 20;

}  // namespace

class Redelivery : public Conformance {
protected:
    // The queue with redelivery.
    void makeQueue(const std::string &queue, int32_t max, int32_t lease = 0) {
        // ASSERT_EQ returns from this helper only, not from the test that called it, so tests go
        // through MAKE_QUEUE, which looks at the outcome and returns for them.
        ASSERT_EQ(createFifo(queue), 0);
        // The exception queue's name is the queue's own plus "X": "Q" gets "QX", "BACK" gets
        // "BACKX". The tests rely on this when they look there.
        const int rc = DqAdminSetRedelivery(QueueField(queue), sys(), max, (queue + "X").c_str(), lease);
        ASSERT_EQ(rc, 0) << messageOf(systemName());
    }
    // A child that receives one entry from queue, writes it to the pipe,
    // then stops its connection (stop) or just exits.
    pid_t receiverChild(const std::string &queue, bool stop, int pipeOut) {
        // Captured by value, so the child does not depend on the arguments of the caller. Its
        // status tells failures apart: 3 for a failed write, 10 plus the code for a failed
        // receive, 0 otherwise.
        return startChild([=] {
            Received r = receive(queue, kWaitSeconds);
            if (r.rc != 0) return 10 + r.rc;
            // The bytes in the pipe tell the parent that the entry is now held by this child, so
            // they have to go out before the connection is stopped or the process ends.
            if (write(pipeOut, r.data.data(), r.data.size()) < 0) return 3;
            if (stop) QSTPDTAQ(sys());
            // _exit runs no atexit handlers and no static destructors, so without the explicit
            // stop above no cleanup of that kind can end the connection in good order.
            _exit(0);
        });
    }
};

// makeQueue, and the end of the test when it skipped or failed.
#define MAKE_QUEUE(...)                                   \
    do {                                                  \
        makeQueue(__VA_ARGS__);                           \
        if (IsSkipped() || HasFatalFailure()) return;     \
    } while (0)

INSTANTIATE_TEST_SUITE_P(Systems, Redelivery, ::testing::ValuesIn(systemKinds()), kindName);
INSTANTIATE_TEST_SUITE_P(Server, Redelivery, ::testing::Values(postgresKind()), kindName);
// Behind a pooler in session mode, a server session is the client's for its
// connection's life, as directly.
INSTANTIATE_TEST_SUITE_P(Pooled, Redelivery, ::testing::Values(pooledKind(PoolMode::Session)), kindName);

TEST_P(Redelivery, PlainQueueIsUnchangedAndTheSettingIsShown) {
    ASSERT_EQ(createFifo("PLAIN"), 0);
    ASSERT_EQ(send("PLAIN", "a"), 0);
    EXPECT_EQ(receive("PLAIN").data, "a");
    // Without redelivery a receive takes the entry away at once: nothing is left in the queue and
    // nothing is claimed.
    DqQueueStats s = statsOf("PLAIN", sys());
    EXPECT_EQ(s.entryCount, 0);
    EXPECT_EQ(s.claimed, 0);
    DqQueueInfo info;
    ASSERT_EQ(DqAdminDescribe(QueueField("PLAIN"), sys(), &info), 0);
    EXPECT_EQ(info.redeliver, 0);
    EXPECT_STREQ(info.exceptionQueue, "");

    MAKE_QUEUE("BACK", 3, 60);
    ASSERT_EQ(DqAdminDescribe(QueueField("BACK"), sys(), &info), 0);
    EXPECT_EQ(info.redeliver, 3);
    EXPECT_EQ(info.leaseSeconds, 60);
    EXPECT_STREQ(info.exceptionQueue, "BACKX");
    ASSERT_EQ(DqAdminDescribe(QueueField("BACKX"), sys(), &info), 0) << "made with the queue's attributes";
    EXPECT_EQ(info.maxEntryLength, 100);
    // The exception queue takes over the entry length but not the redelivery, so entries do not
    // move on from it to yet another queue.
    EXPECT_EQ(info.redeliver, 0);

    struct Refused { int32_t max; const char *exception; int32_t lease; const char *says; };
    ASSERT_EQ(createKeyed("KEYEDX", 4), 0);
    // Each row breaks one rule and names a piece of the message expected for it. The row below the
    // range uses -1 because 0 is a valid call: it turns redelivery off, as the end of this test
    // does.
    const Refused refused[] = {{0 - 1, "X1", 0, "1 to 1000"}, {1001, "X1", 0, "1 to 1000"},
                               {3, "", 0, "exception queue name"}, {3, "BACK", 0, "its own"},
                               {3, "X1", -1, "lease"}, {3, "KEYEDX", 0, "cannot hold"}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.says);
        EXPECT_EQ(DqAdminSetRedelivery(QueueField("BACK"), sys(), r.max, r.exception, r.lease), dq::kBadAttribute);
        EXPECT_NE(messageOf(systemName()).find(r.says), std::string::npos) << messageOf(systemName());
    }
    // With a maximum of 0 no exception queue is needed, so a null name is accepted here, while the
    // empty name together with 3 was refused above.
    ASSERT_EQ(DqAdminSetRedelivery(QueueField("BACK"), sys(), 0, nullptr, 0), 0);
    ASSERT_EQ(DqAdminDescribe(QueueField("BACK"), sys(), &info), 0);
    EXPECT_EQ(info.redeliver, 0);
    EXPECT_STREQ(info.exceptionQueue, "");
}

TEST_P(Redelivery, TheNextReceiveConfirmsAndAClearRemovesClaims) {
    MAKE_QUEUE("Q", 3);
    for (const char *d : {"a", "b", "c"}) ASSERT_EQ(send("Q", d), 0);
    EXPECT_EQ(receive("Q").data, "a");
    DqQueueStats s = statsOf("Q", sys());
    // A claimed entry is counted in claimed and no longer in entryCount: of three sent, two are
    // left and one is held.
    EXPECT_EQ(s.entryCount, 2);
    EXPECT_EQ(s.claimed, 1);
    EXPECT_EQ(receive("Q").data, "b");
    EXPECT_EQ(statsOf("Q", sys()).claimed, 1) << "a confirmed, b claimed";
    // At this point c is in the queue and b is claimed. The clear has to remove both, or b could
    // still come back later.
    ASSERT_EQ(QCLRDTAQ(QueueField("Q"), sys()), 0);
    s = statsOf("Q", sys());
    EXPECT_EQ(s.entryCount, 0);
    EXPECT_EQ(s.claimed, 0);
    ASSERT_EQ(send("Q", "d"), 0);
    EXPECT_EQ(receive("Q").data, "d");
    // A receive confirms the previous entry even when it finds nothing itself, so d is settled
    // although the result is kNoEntry.
    EXPECT_EQ(receive("Q").rc, dq::kNoEntry);
    EXPECT_EQ(statsOf("Q", sys()).claimed, 0) << "the empty receive confirmed d";
    EXPECT_EQ(statsOf("Q", sys()).returns, 0u);
}

// A child receives the middle entry and stops or just exits; the entry is
// back in its place only after the exit.
TEST_P(Redelivery, StopConfirmsAndAnExitWithoutItReturnsTheEntry) {
    MAKE_QUEUE("Q", 5);
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "exit");
        // Both passes use the same queue. The clear drops what the pass before left, including the
        // claim this process got from its last receive.
        ASSERT_EQ(QCLRDTAQ(QueueField("Q"), sys()), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(send("Q", "first"), 0);
        pid_t child = receiverChild("Q", stop, fds[1]);
        char got[16] = {};
        // Blocks until the child has its entry. The buffer starts as zeros and is longer than the
        // text, so what arrives is a terminated string.
        ASSERT_GT(read(fds[0], got, sizeof got), 0);
        EXPECT_STREQ(got, "first");
        // Sent only while "first" is held elsewhere. If a returned entry went to the end of the
        // queue, the receive below would give "second" in the exit pass too.
        ASSERT_EQ(send("Q", "second"), 0);
        EXPECT_EQ(waitChild(child), 0);
        close(fds[0]);
        close(fds[1]);
        const uint64_t returnsBefore = statsOf("Q", sys()).returns;
        if (!stop) awaitStats("Q", sys(), [&](const DqQueueStats &s) { return s.returns > returnsBefore; });
        EXPECT_EQ(receive("Q").data, stop ? "second" : "first") << "back in its old place";
        EXPECT_EQ(statsOf("Q", sys()).returns, returnsBefore + (stop ? 0 : 1));
    }
}

// The receive waits in another process while the claim's holder is killed:
// it is woken for the entry that comes back.
TEST_P(Redelivery, AWaitingReceiveGetsTheEntryOfAKilledConsumer) {
    MAKE_QUEUE("Q", 5);
    ASSERT_EQ(send("Q", "held"), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = startChild([&] {
        Received r = receive("Q", kWaitSeconds);
        if (write(fds[1], r.data.data(), r.data.size()) < 0) return 3;
        // Keeps the process alive with its claim open, so that the entry can only come back
        // through the kill.
        pause();
        return 0;
    });
    char got[8] = {};
    ASSERT_GT(read(fds[0], got, sizeof got), 0);
    pid_t waiter = startChild([&] {
        Received r = receive("Q", kWaitSeconds);
        return r.rc == 0 && r.data == "held" ? 0 : 1;
    });
    // The waiter must be asleep before the holder dies. Otherwise it might find the returned entry
    // at its first look, and the wake-up would go untested.
    awaitChildBlocked(waiter);
    // SIGKILL cannot be caught, so the holder gets no chance to confirm the entry or stop its
    // connection.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(waitChild(waiter), 0);
    close(fds[0]);
    close(fds[1]);
}

// A consumer that hangs past the lease: the entry goes to another, and the
// late consumer's next receive confirms nothing of it.
TEST_P(Redelivery, ALeaseReturnsTheEntryOfAConsumerThatHangs) {
    // A lease of one second, far below the 20 seconds the second receive may wait, so the entry
    // comes back while that receive is waiting.
    MAKE_QUEUE("Q", 5, 1);
    ASSERT_EQ(send("Q", "slow"), 0);
    Received late;
    std::thread hanging([&] { late = receive("Q"); });
    // The threads run strictly one after the other. Each join also makes it safe to read the
    // result that the thread wrote.
    hanging.join();
    ASSERT_EQ(late.data, "slow");
    Received other;
    std::thread second([&] { other = receive("Q", kWaitSeconds); });
    second.join();
    EXPECT_EQ(other.data, "slow") << "returned by the lease";
    EXPECT_EQ(statsOf("Q", sys()).claimed, 1);
    // Has to follow closely on the second receive: that claim has a lease of one second as well,
    // and the checks below expect it to be still open.
    std::thread lateAgain([&] { late = receive("Q"); });
    lateAgain.join();
    EXPECT_EQ(late.rc, dq::kNoEntry);
    EXPECT_EQ(statsOf("Q", sys()).claimed, 1) << "the other consumer's claim stays";
}

// A consumer that dies on one entry: after MAX deliveries it is on the
// exception queue, the others went through, and redrive brings it back.
TEST_P(Redelivery, APoisonEntryEndsOnTheExceptionQueueAndRedriveBringsItBack) {
    constexpr int kMax = 3;
    MAKE_QUEUE("Q", kMax);
    for (const char *d : {"ok1", "poison", "ok2"}) ASSERT_EQ(send("Q", d), 0);
    std::multiset<std::string> done;
    // Only deaths on the poison entry count, so the header has no increment. A child that gets
    // nothing for 5 seconds ends with 1, and the loop starts another.
    for (int deaths = 0; deaths < kMax;) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = startChild([&] {
            for (;;) {
                Received r = receive("Q", 5);
                if (r.rc != 0) return 1;
                // One read of the pipe can bring several entries at once, so a newline marks the
                // end of each.
                const std::string line = r.data + "\n";
                if (write(fds[1], line.data(), line.size()) < 0) return 3;
                // Dies before the next receive, so this entry is never confirmed, while the
                // entries before it were confirmed by the receive that followed them.
                if (r.data == "poison") _exit(9);
            }
        });
        // The parent's copy of the write end has to be closed before reading. While it is open,
        // the read loop would not see end of file after the child's death.
        close(fds[1]);
        char got[64];
        ssize_t n;
        std::string lines;
        while ((n = read(fds[0], got, sizeof got)) > 0) lines.append(got, static_cast<size_t>(n));
        close(fds[0]);
        // For "ok1\npoison\n" the newlines are at 3 and 10, which gives "ok1" from 0 and "poison"
        // from 4. The search from 11 finds nothing and ends the loop.
        for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
            done.insert(lines.substr(at, end - at));
        if (waitChild(child) == 9) ++deaths;
    }
    // The move is not tied to the moment of the child's death, so the test waits for it before it
    // checks the counters.
    DqQueueStats x = awaitStats("QX", sys(), [](const DqQueueStats &s) { return s.entryCount == 1; });
    EXPECT_EQ(x.entryCount, 1);
    EXPECT_EQ(done.count("ok1"), 1u);
    EXPECT_EQ(done.count("ok2"), 1u);
    EXPECT_EQ(done.count("poison"), static_cast<size_t>(kMax));
    DqQueueStats q = statsOf("Q", sys());
    EXPECT_EQ(q.exceptionMoves, 1u);
    // With three deliveries, the first two deaths return the entry and the third moves it: two
    // returns and one move.
    EXPECT_EQ(q.returns, static_cast<uint64_t>(kMax - 1));
    int64_t moved = -1;
    // Redrive is given the queue the entries came from, not the exception queue. The -1 shows if
    // the count was never written.
    ASSERT_EQ(DqAdminRedrive(QueueField("Q"), sys(), &moved), 0) << messageOf(systemName());
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(statsOf("QX", sys()).entryCount, 0);
    EXPECT_EQ(receive("Q").data, "poison");
    // Every take counts, of an entry that came back as of one moved twice.
    EXPECT_EQ(statsOf("Q", sys()).receives, static_cast<uint64_t>(kMax + 3));
}

}  // namespace enginetest

namespace enginetest {
namespace {

// Reads the number straight from the file's bytes, so that checking the layout does not itself
// open the database and change it. Gives -1 if the file is too short to hold the field, which ends
// at byte 64.
int sqliteVersionOf(const std::string &path) {
    const std::string out = readFile(path);
    // user_version: four bytes big-endian at offset 60 of the header.
    if (out.size() < 64) return -1;
    // Unsigned, so that a byte above 127 is not sign-extended into the other bytes. The bytes 0,
    // 0, 0, 2 give 2.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(out.data()) + 60;
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// The callback for DqAdminList. The pointer passed along must be a std::vector<DqQueueInfo>, and
// each info is copied into it, so the results can be used after the listing has ended.
int collectInfo(const DqQueueInfo *info, void *queues) {
    static_cast<std::vector<DqQueueInfo> *>(queues)->push_back(*info);
    return 0;
}

}  // namespace

// tests/engine/fixtures/store_v2: a system made by the engine before claims
// (store_v2.rexx); its queues and entries open as they were, plain, and
// take redelivery.
TEST(RedeliveryLayout, AStoreOfTheSecondLayoutKeepsEveryQueueAndEntry) {
    TempHome home;
    const std::string files[] = {"local.db", "local.db.queues/774797919d082b15.db",
                                 "local.db.queues/911fb716715233ff.db"};
    ASSERT_EQ(mkdir((home.path() + "/local.db.queues").c_str(), 0700), 0);
    for (const std::string &f : files) {
        // The test works on copies, because opening the system rewrites the files to the newer
        // layout and the fixtures have to stay as they are.
        writeFile(home.path() + "/" + f, readFile(std::string(VUMO_FIXTURES "/store_v2/") + f));
        ASSERT_EQ(chmod((home.path() + "/" + f).c_str(), 0600), 0);
        // Checked before the first call into the engine. A fixture already in the new layout would
        // make the upgrade check below pass for nothing.
        ASSERT_EQ(sqliteVersionOf(home.path() + "/" + f), 2) << f;
    }
    std::vector<DqQueueInfo> queues;
    ASSERT_EQ(DqAdminList("", collectInfo, &queues), DQ_OK) << messageOf("");
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_STREQ(queues[0].name, "V2FIFO");
    EXPECT_EQ(queues[0].entryCount, 2);
    EXPECT_STREQ(queues[0].text, "two layouts old");
    EXPECT_EQ(queues[0].redeliver, 0);
    EXPECT_STREQ(queues[1].name, "V2KEYED");
    EXPECT_EQ(queues[1].entryCount, 2);
    EXPECT_EQ(queues[1].force, 1);
    EXPECT_EQ(queues[1].keyLength, 2);
    // Only the listing has run since the copies were checked, so listing alone brings the main
    // file and every queue's file from layout 2 to 4.
    for (const std::string &f : files) EXPECT_EQ(sqliteVersionOf(home.path() + "/" + f), 4) << f;

    ASSERT_EQ(DqAdminSetRedelivery(QueueField("V2FIFO"), "", 2, "V2FIFOX", 0), DQ_OK) << messageOf("");
    char buffer[100];
    // Holds the buffer's size before the call and the entry's length after it, so it is set again
    // before each further receive.
    int32_t length = sizeof buffer;
    ASSERT_EQ(QRCVDTAQ(QueueField("V2FIFO"), "", 0, 0, buffer, &length, nullptr), DQ_OK);
    EXPECT_EQ(std::string(buffer, length), "one");
    DqQueueStats s = {};
    DqAdminStats(QueueField("V2FIFO"), "", [](const DqQueueStats *st, void *o) {
        *static_cast<DqQueueStats *>(o) = *st;
        return 0;
    }, &s);
    // The queue had two entries. With redelivery now on, the receive claimed one instead of
    // removing it, and one is left.
    EXPECT_EQ(s.claimed, 1);
    EXPECT_EQ(s.entryCount, 1);
    length = sizeof buffer;
    // Exactly the two bytes of the key length, with no room for a terminator, so this is not a C
    // string.
    char key[2];
    ASSERT_EQ(QRCVDQKY(QueueField("V2KEYED"), "", 0, "aa", "GE", 0, buffer, &length, key, nullptr), DQ_OK);
    EXPECT_EQ(std::string(buffer, length), "a");
}

// tests/engine/fixtures/store_v3: a system made by the engine before the
// table of staged changes' tokens (store_v3.rexx); its queues, entries and
// redelivery open as they were, in the fourth layout.
TEST(RedeliveryLayout, AStoreOfTheThirdLayoutKeepsEveryQueueEntryAndRedelivery) {
    TempHome home;
    const std::string files[] = {"local.db", "local.db.queues/44c8e2954e7cfc92.db",
                                 "local.db.queues/5198fc5fda1ba6ba.db", "local.db.queues/576c68dc340626c8.db",
                                 "local.db.queues/935cbe2c667386b0.db"};
    ASSERT_EQ(mkdir((home.path() + "/local.db.queues").c_str(), 0700), 0);
    for (const std::string &f : files) {
        writeFile(home.path() + "/" + f, readFile(std::string(VUMO_FIXTURES "/store_v3/") + f));
        ASSERT_EQ(chmod((home.path() + "/" + f).c_str(), 0600), 0);
        ASSERT_EQ(sqliteVersionOf(home.path() + "/" + f), 3) << f;
    }
    std::vector<DqQueueInfo> queues;
    ASSERT_EQ(DqAdminList("", collectInfo, &queues), DQ_OK) << messageOf("");
    ASSERT_EQ(queues.size(), 4u);
    // In the order in which the listing gives the queues, as the loop compares by position. Only
    // V3AGAIN has redelivery; its exception queue V3AGAINX is plain and empty.
    const struct {
        const char *name;
        int64_t entries;
        int redeliver;
    } want[] = {{"V3AGAIN", 1, 3}, {"V3AGAINX", 0, 0}, {"V3FIFO", 2, 0}, {"V3KEYED", 2, 0}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_STREQ(queues[i].name, want[i].name);
        EXPECT_EQ(queues[i].entryCount, want[i].entries) << want[i].name;
        EXPECT_EQ(queues[i].redeliver, want[i].redeliver) << want[i].name;
    }
    EXPECT_STREQ(queues[2].text, "one layout old");
    for (const std::string &f : files) EXPECT_EQ(sqliteVersionOf(home.path() + "/" + f), 4) << f;

    char buffer[100];
    // Two receives in a row show that the order of the entries survived the upgrade as well as
    // their number.
    for (const char *expected : {"first", "second"}) {
        int32_t length = sizeof buffer;
        ASSERT_EQ(QRCVDTAQ(QueueField("V3FIFO"), "", 0, 0, buffer, &length, nullptr), DQ_OK);
        EXPECT_EQ(std::string(buffer, length), expected);
    }
    int32_t length = sizeof buffer;
    char key[2];
    ASSERT_EQ(QRCVDQKY(QueueField("V3KEYED"), "", 0, "aa", "GE", 0, buffer, &length, key, nullptr), DQ_OK);
    EXPECT_EQ(std::string(buffer, length), "a");
    length = sizeof buffer;
    ASSERT_EQ(QRCVDTAQ(QueueField("V3AGAIN"), "", 0, 0, buffer, &length, nullptr), DQ_OK);
    EXPECT_EQ(std::string(buffer, length), "again");
    DqQueueStats s = {};
    DqAdminStats(QueueField("V3AGAIN"), "", [](const DqQueueStats *st, void *o) {
        *static_cast<DqQueueStats *>(o) = *st;
        return 0;
    }, &s);
    // The setting works as well as being listed: this test never sets redelivery itself, yet the
    // receive left a claim.
    EXPECT_EQ(s.claimed, 1);
    // The receives above only take entries out, so this send checks that an upgraded queue also
    // accepts new ones.
    ASSERT_EQ(QSNDDTAQ(QueueField("V3FIFO"), "", "new", 3), DQ_OK) << messageOf("");
}

}  // namespace enginetest
