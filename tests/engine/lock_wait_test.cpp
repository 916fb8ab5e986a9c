// A file store's write lock as receives meet it: a receive that finds
// nothing to take only reads, so a writer holding the lock does not hold up
// its answer; one that finds an entry waits its turn and takes it.
#include <sys/syscall.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_env.h"
#include "store_hold.h"

namespace enginetest {
namespace {

const SystemField kDefault("");

// A receive without waiting: "" for a non-keyed one, else EQ key.
int receive(const std::string &queue, const std::string &key, std::string *data) {
    char buffer[100], keyBuffer[4], info[DQ_ENTRY_INFO_SIZE];
    int32_t length = sizeof buffer;
    int rc = key.empty()
                 ? QRCVDTAQ(QueueField(queue), kDefault, 0, 0, buffer, &length, info)
                 : QRCVDQKY(QueueField(queue), kDefault, 0, key.data(), "EQ", 0, buffer, &length,
                            keyBuffer, info);
    if (rc == DQ_OK) data->assign(buffer, length);
    return rc;
}

struct NothingCase {
    const char *name;
    int16_t order;          // 0 FIFO, 1 LIFO; keyed when key is set
    const char *key;        // the receive's key, "" for none
    const char *sentKey;    // the key of the entry left in the queue, null for none
};

const NothingCase kNothingCases[] = {
    {"empty FIFO", 0, "", nullptr},
    {"empty LIFO", 1, "", nullptr},
    {"empty keyed", 0, "KEYA", nullptr},
    {"keyed, no key matches", 0, "KEYA", "KEYB"},
};

// Without the look such a receive would wait for the lock, 15 s, and fail.
TEST(LockWait, AReceiveThatFindsNothingDoesNotWaitForTheWriteLock) {
    TempHome home;
    for (const NothingCase &c : kNothingCases) {
        SCOPED_TRACE(c.name);
        const std::string queue = std::string("Q") + std::to_string(&c - kNothingCases);
        ASSERT_EQ(*c.key ? QCRTDQKY(QueueField(queue), kDefault, 100, 0, 0, 1, "", 4)
                         : QCRTDTAQ(QueueField(queue), kDefault, 100, c.order, 0, 0, 1, ""), DQ_OK);
        if (c.sentKey) {
            ASSERT_EQ(QSNDDQKY(QueueField(queue), kDefault, "left", 4, c.sentKey), DQ_OK);
        }
        std::string data;
        {
            StoreHold hold("file", home.path(), "");
            hold.holdBusy();
            EXPECT_EQ(receive(queue, c.key, &data), DQ_NO_ENTRY) << messageOf("");
        }
        if (c.sentKey) {
            EXPECT_EQ(receive(queue, c.sentKey, &data), DQ_OK) << messageOf("");
            EXPECT_EQ(data, "left");
        }
    }
}

// The receive finds the entry while another process writes, waits for the
// lock, and takes the entry once the writer lets go: exactly once.
TEST(LockWait, AReceiveThatFindsAnEntryTakesItAfterTheWriterLetsGo) {
    TempHome home;
    ASSERT_EQ(QCRTDTAQ(QueueField("HELD"), kDefault, 100, 0, 0, 0, 1, ""), DQ_OK);
    ASSERT_EQ(QSNDDTAQ(QueueField("HELD"), kDefault, "one", 3), DQ_OK);
    pid_t taker;
    {
        StoreHold hold("file", home.path(), "");
        hold.holdBusy();
        taker = startChild([] {
            std::string data;
            int rc = receive("HELD", "", &data);
            return rc != DQ_OK ? rc : data == "one" ? 0 : 100;
        });
        awaitChildInSyscall(taker, {SYS_clock_nanosleep, SYS_nanosleep, SYS_futex});
    }
    EXPECT_EQ(waitChild(taker), 0);
    std::string data;
    EXPECT_EQ(receive("HELD", "", &data), DQ_NO_ENTRY);
}

}  // namespace
}  // namespace enginetest
