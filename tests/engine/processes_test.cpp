// What every kind of system must do across processes: a waiting receive
// woken by another process's send, a wait ended by a delete, consumers that
// never share an entry, and the access rule against another user.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "conformance_test.h"
#include "errors.h"

namespace enginetest {

TEST_P(Conformance, WaitingReceiveWakesOnSendFromAnotherProcess) {
    ASSERT_EQ(createFifo("WAKE"), 0);
    ASSERT_EQ(createKeyed("WAKEKEY", 2), 0);
    pid_t waiter = startChild([&] {
        Received plain = receive("WAKE", -1);
        Received keyed = receiveKeyed("WAKEKEY", "K2", "EQ", 60);
        return plain.rc == 0 && plain.data == "hello" && keyed.rc == 0 && keyed.data == "two" ? 0 : 1;
    });
    awaitChildBlocked(waiter);
    ASSERT_EQ(send("WAKE", "hello"), 0);
    awaitChildBlocked(waiter);
    // A key that does not match must not end the wait.
    ASSERT_EQ(sendKeyed("WAKEKEY", "one", "K1"), 0);
    ASSERT_EQ(sendKeyed("WAKEKEY", "two", "K2"), 0);
    EXPECT_EQ(waitChild(waiter), 0);
    EXPECT_EQ(receiveKeyed("WAKEKEY", "K1", "EQ").data, "one");
}

// A receive waiting in one thread must leave the system free for the others.
TEST_P(Conformance, WaitingReceiveLetsOtherThreadsUseTheSystem) {
    ASSERT_EQ(createFifo("THREADS"), 0);
    ASSERT_EQ(createFifo("OTHER"), 0);
    std::atomic<pid_t> tid{0};
    Received got;
    std::thread waiter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = receive("THREADS", -1);
    });
    while (tid == 0) std::this_thread::yield();
    awaitThreadBlocked(tid);
    EXPECT_EQ(send("OTHER", "meanwhile"), 0);
    EXPECT_EQ(receive("OTHER").data, "meanwhile");
    EXPECT_EQ(send("THREADS", "wake"), 0);
    waiter.join();
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.data, "wake");
}

// A child forked while another thread of the parent is inside a call on the
// system must find the system free, not locked by a thread it does not have.
TEST_P(Conformance, ChildForkedDuringAnotherThreadsCallCanUseTheSystem) {
    ASSERT_EQ(createFifo("FORKED"), 0);
    ASSERT_EQ(send("FORKED", "parent"), 0);
    std::atomic<bool> inside{false};
    std::thread peeker([&] {
        // The visitor runs while the call holds the system.
        DqAdminPeek(QueueField("FORKED"), sys(), 0, [](const DqPeekEntry *, void *flag) {
            static_cast<std::atomic<bool> *>(flag)->store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return 0;
        }, &inside);
    });
    while (!inside) std::this_thread::yield();
    pid_t child = startChild([&] { return send("FORKED", "child"); });
    peeker.join();
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(receive("FORKED").data, "parent");
    EXPECT_EQ(receive("FORKED").data, "child");
}

TEST_P(Conformance, DeletingAQueueEndsItsWaitingReceive) {
    ASSERT_EQ(createFifo("DOOMED"), 0);
    pid_t waiter = startChild([&] { return receive("DOOMED", -1).rc; });
    awaitChildBlocked(waiter);
    ASSERT_EQ(QDLTDTAQ(QueueField("DOOMED"), sys()), 0);
    EXPECT_EQ(waitChild(waiter), dq::kQueueDeleted);
}

// Two consumers wait on one queue while the parent sends; each entry must
// reach exactly one of them. Each consumer stops at its "stop" entry.
TEST_P(Conformance, TwoConsumersNeverGetTheSameEntry) {
    constexpr int kEntries = 300;
    ASSERT_EQ(createFifo("SHARED"), 0);
    std::vector<pid_t> consumers;
    for (int c = 0; c < 2; ++c) {
        const std::string out = homePath() + "/consumer" + std::to_string(c);
        consumers.push_back(startChild([this, out] {
            std::string got;
            for (;;) {
                Received r = receive("SHARED", 60);
                if (r.rc != 0) return 1;
                if (r.data == "stop") break;
                got += r.data + "\n";
            }
            writeFile(out, got);
            return 0;
        }));
    }
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(send("SHARED", std::to_string(i)), 0);
    ASSERT_EQ(send("SHARED", "stop"), 0);
    ASSERT_EQ(send("SHARED", "stop"), 0);
    for (pid_t pid : consumers) EXPECT_EQ(waitChild(pid), 0);

    std::multiset<int> received;
    for (int c = 0; c < 2; ++c) {
        std::istringstream in(readFile(homePath() + "/consumer" + std::to_string(c)));
        for (int n; in >> n;) received.insert(n);
    }
    EXPECT_EQ(received.size(), static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(received.count(i), 1u) << "entry " << i;
}

// A process that used a queue before sees it as it is now after another
// process deleted it and made it again with other attributes, or deleted
// it for good.
TEST_P(Conformance, QueueMadeAgainByAnotherProcessIsUsedAsItIsNow) {
    ASSERT_EQ(createFifo("AGAIN", 100), 0);
    ASSERT_EQ(send("AGAIN", "before"), 0);
    ASSERT_EQ(receive("AGAIN").data, "before");
    auto inOtherProcess = [&](const std::function<int()> &work) {
        ASSERT_EQ(waitChild(startChild(work)), 0);
    };
    inOtherProcess([&] { return QDLTDTAQ(QueueField("AGAIN"), sys()) || createFifo("AGAIN", 5); });
    EXPECT_EQ(send("AGAIN", "longer than five"), dq::kTooLong);
    EXPECT_EQ(send("AGAIN", "fits"), 0);
    EXPECT_EQ(receive("AGAIN").data, "fits");

    inOtherProcess([&] { return QDLTDTAQ(QueueField("AGAIN"), sys()) || createKeyed("AGAIN", 2); });
    EXPECT_EQ(receive("AGAIN").rc, dq::kWrongKind);
    EXPECT_EQ(sendKeyed("AGAIN", "keyed now", "K1"), 0);

    inOtherProcess([&] { return static_cast<int>(QDLTDTAQ(QueueField("AGAIN"), sys())); });
    EXPECT_EQ(sendKeyed("AGAIN", "gone", "K1"), dq::kNoQueue);
    EXPECT_EQ(receiveKeyed("AGAIN", "K1", "EQ").rc, dq::kNoQueue);
}

// A refusal from what this connection remembers of a queue is checked
// against the queue as it is now: after another process made the queue
// again with other attributes, none of these calls may be refused for an
// attribute the queue no longer has.
TEST_P(Conformance, NoRefusalForAnAttributeTheQueueNoLongerHas) {
    struct Case {
        const char *name;
        std::function<int()> makeBefore, makeNow, call;
        int want;
    };
    const std::string fifty(50, 'x');
    const Case cases[] = {
        {"longer than the old maximum", [&] { return createFifo("AGAIN", 10); },
         [&] { return createFifo("AGAIN", 100); }, [&] { return send("AGAIN", fifty); }, 0},
        {"keyed send, now keyed", [&] { return createFifo("AGAIN"); },
         [&] { return createKeyed("AGAIN", 2); }, [&] { return sendKeyed("AGAIN", "k", "K1"); }, 0},
        {"keyed receive, now keyed", [&] { return createFifo("AGAIN"); },
         [&] { return createKeyed("AGAIN", 2); },
         [&] { return receiveKeyed("AGAIN", "K1", "EQ").rc; }, dq::kNoEntry},
        {"plain send, now plain", [&] { return createKeyed("AGAIN", 2); },
         [&] { return createFifo("AGAIN"); }, [&] { return send("AGAIN", "plain"); }, 0},
        {"plain receive, now plain", [&] { return createKeyed("AGAIN", 2); },
         [&] { return createFifo("AGAIN"); }, [&] { return receive("AGAIN").rc; }, dq::kNoEntry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.makeBefore(), 0);
        // Used by this connection, so it is remembered; one of the two fits.
        send("AGAIN", "x");
        sendKeyed("AGAIN", "x", "K0");
        ASSERT_EQ(waitChild(startChild([&] { return QDLTDTAQ(QueueField("AGAIN"), sys()) || c.makeNow(); })), 0);
        EXPECT_EQ(c.call(), c.want) << messageOf(systemName());
        EXPECT_EQ(c.call(), c.want) << "on the second try";
        ASSERT_EQ(QDLTDTAQ(QueueField("AGAIN"), sys()), 0);
    }
}

// The other user runs in a child: the operating system user nobody on a
// store opened up to it, or another database role on a server.
TEST_P(Conformance, PrivateQueueRefusesAnotherUser) {
    const OtherUser otherUser = GetParam().otherUser(homePath(), systemName());
    if (!otherUser.skipReason.empty()) GTEST_SKIP() << otherUser.skipReason;

    ASSERT_EQ(createFifo("PRIVATE", 100, 0, 1, 0), 0);
    ASSERT_EQ(createFifo("PUBLIC", 100, 0, 1, 1), 0);
    ASSERT_EQ(createKeyed("PRIVKEY", 1, 100, 0, 0), 0);
    ASSERT_EQ(send("PRIVATE", "mine"), 0);
    ASSERT_EQ(send("PUBLIC", "ours"), 0);

    pid_t other = startChild([&] {
        if (!otherUser.become()) return 100;
        int32_t maxLength;
        int16_t seq, force, sender, keyLength;
        char text[DQ_QUERY_TEXT_SIZE];
        const int refused[] = {
            send("PRIVATE", "theirs"),
            put("PRIVATE", "theirs"),
            receive("PRIVATE").rc,
            receiveKeyed("PRIVKEY", "k", "EQ").rc,
            sendKeyed("PRIVKEY", "x", "k"),
            QQRYDTAQ(QueueField("PRIVATE"), sys(), &maxLength, &seq, &force, &sender, text, &keyLength),
            QCLRDTAQ(QueueField("PRIVATE"), sys()),
            QDLTDTAQ(QueueField("PRIVATE"), sys()),
        };
        for (int rc : refused)
            if (rc != dq::kAccessDenied) return 10 + rc;
        Received shared = receive("PUBLIC");
        if (shared.rc != 0 || shared.data != "ours") return 2;
        return send("PUBLIC", "from " + otherUser.name) == 0 ? 0 : 3;
    });
    EXPECT_EQ(waitChild(other), 0);
    EXPECT_EQ(receive("PRIVATE").data, "mine");
    Received back = receive("PUBLIC");
    EXPECT_EQ(back.data, "from " + otherUser.name);
    EXPECT_EQ(back.info.substr(0, 10), (otherUser.name + std::string(10, ' ')).substr(0, 10));
}

}  // namespace enginetest
