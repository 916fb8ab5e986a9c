// Messages within 256 bytes keep what the reader needs: the queue and system
// names whole, the value that was refused, the file name of a long path,
// and whole sentences; the fixed advice is what gives way.
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_env.h"
#include "errors.h"

namespace enginetest {
namespace {

// The names are 21 and 8 characters long, so they take up a good part of the 256 bytes in each
// message that must show them whole.
const std::string kQueue = "QUEUE-NAME-OF-21-CHAR";
const std::string kSystem = "SYSTEM-8";

// A directory under home whose path is about 200 bytes long.
std::string deepDirectory(const std::string &home, bool make) {
    std::string dir = home;
    // Each level adds 42 bytes, so the five together add 210 to the length of home.
    for (int level = 0; level < 5; ++level) {
        dir += "/directory-level-" + std::to_string(level) + "-with-a-rather-long-name";
        // mkdir makes one level at a time, so each directory is made as soon as its name is added.
        // With make false only the path is built, which gives a location whose directories do not
        // exist.
        if (make) mkdir(dir.c_str(), 0700);
    }
    return dir;
}

// The message ends with the names' sentence and, when there is room, the
// code's advice or its first clause, whole.
void expectWholeSentences(int code, const std::string &message) {
    // The search is for kSystem alone, so this helper suits only messages about that system. A
    // failed ASSERT here leaves the helper, not the test that called it.
    const std::string names = "on system \"" + kSystem + "\".";
    size_t at = message.find(names);
    ASSERT_NE(at, std::string::npos) << message;
    std::string rest = message.substr(at + names.size());
    if (rest.empty()) return;
    // A space, one character and a full stop are the least that can follow. This keeps advice
    // below from being empty when its first character is changed.
    ASSERT_GE(rest.size(), 3u) << message;
    EXPECT_EQ(rest[0], ' ') << message;
    EXPECT_EQ(rest.back(), '.') << message;
    std::string advice = rest.substr(1, rest.size() - 2);
    // The message starts its advice with a capital, while the code's description has it in the
    // middle of a sentence, so the first letter is lowered before the two are compared.
    advice[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(advice[0])));
    const std::string description = DqCodeMeaning(code);
    const std::string action = description.substr(description.find(": ") + 2);
    ASSERT_EQ(action.compare(0, advice.size(), advice), 0) << "not the code's advice: " << message;
    // What was left out must start at the end of a clause. For an action "do this; then that", the
    // advice "do this" leaves "; then that" and passes, while "do" leaves " this; then that" and
    // fails.
    const std::string after = action.substr(advice.size());
    EXPECT_TRUE(after.empty() || after.compare(0, 2, "; ") == 0 || after.compare(0, 2, ": ") == 0)
        << "advice cut inside a clause: " << message;
}

TEST(Messages, KeepNamesValuesAndFileNamesWithin256Bytes) {
    TempHome home;
    const std::string deep = deepDirectory(home.path(), true);
    // The first store lies in directories that exist and can be created. The one for MISSING lies
    // under directories that were never made, so opening it fails.
    home.writeSystems(kSystem + " sqlite:" + deep + "/queues.db\n"
                      "MISSING sqlite:" + deepDirectory(home.path() + "/gone", false) + "/the-store-file.db\n");
    home.uses(kSystem);
    home.uses("MISSING");
    const QueueField queue(kQueue);
    const SystemField system(kSystem);
    ASSERT_EQ(QCRTDTAQ(queue, system, 16777216, 0, 0, 0, 1, ""), 0) << messageOf(kSystem);
    // An entry of 1234567 bytes fits the queue's maximum of 16777216 and gives a number that is
    // easy to find in a message. It stays in the queue for the receive case below, and the same
    // data is sent again to the small queue.
    const std::string big(1234567, 'b');
    ASSERT_EQ(QSNDDTAQ(queue, system, big.data(), static_cast<int32_t>(big.size())), 0) << messageOf(kSystem);
    const std::string smallName = "SMALL-QUEUE-OF-21-CHR";
    const QueueField small(smallName);

    // The call is stored and run later in the loop, so that its message is read right after it
    // fails. A row names queueName only when its call uses a queue other than kQueue.
    struct Case {
        const char *name;
        std::function<int()> call;
        int code;
        std::string systemName;
        std::vector<std::string> kept;
        std::string queueName = kQueue;
    };
    // INT32_MIN is the longest 32-bit number in decimal, 11 characters with its sign. The queue
    // already exists when this create runs, yet the expected code is the one for the bad
    // attribute.
    const std::vector<Case> cases = {
        {"the refused maximum length",
         [&] { return QCRTDTAQ(queue, system, INT32_MIN, 0, 0, 0, 1, ""); },
         dq::kBadAttribute, kSystem, {"-2147483648", "1..16777216"}},
        {"the entry and receive lengths",
         [&] {
             char buffer[1];
             int32_t length = 1;
             char info[DQ_ENTRY_INFO_SIZE];
             return QRCVDTAQ(queue, system, 0, 0, buffer, &length, info);
         },
         dq::kBufferTooSmall, kSystem, {"1234567 bytes", "receive length 1"}},
        {"the length over the maximum",
         [&] {
             // The small queue is made here with a maximum of 1000, so the send of 1234567 bytes
             // is refused for its length and the message has both numbers to show.
             QCRTDTAQ(small, system, 1000, 0, 0, 0, 1, "");
             return QSNDDTAQ(small, system, big.data(), static_cast<int32_t>(big.size()));
         },
         dq::kTooLong, kSystem, {"1234567 bytes, maximum 1000"}, smallName},
        {"the file name of a long store path",
         [&] {
             int32_t maxLength;
             int16_t seq, force, sender, keyLength;
             char text[DQ_QUERY_TEXT_SIZE];
             // Both the start of the location and its file name are expected in the message, so
             // only the middle of the long path may be cut.
             return QQRYDTAQ(queue, SystemField("MISSING"), &maxLength, &seq, &force, &sender, text, &keyLength);
         },
         dq::kStoreOpen, "MISSING", {"/the-store-file.db", "sqlite:/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), c.code) << messageOf(c.systemName);
        const std::string message = messageOf(c.systemName);
        EXPECT_LE(message.size(), 256u);
        EXPECT_EQ(message.back(), '.') << message;
        // The row's own pieces are joined by those that every message owes: the code, the queue
        // and the system. The copy is needed because the row is const.
        std::vector<std::string> kept = c.kept;
        kept.push_back("(code " + std::to_string(c.code) + ")");
        kept.push_back("queue \"" + c.queueName + "\"");
        kept.push_back("system \"" + c.systemName + "\"");
        for (const std::string &k : kept) EXPECT_NE(message.find(k), std::string::npos) << k << " in: " << message;
        if (c.systemName == kSystem) expectWholeSentences(c.code, message);
    }
}

// A systems file deep in the tree: its file name and the line stay.
TEST(Messages, KeepTheSystemsFileNameAndLine) {
    TempHome home;
    const std::string file = deepDirectory(home.path(), true) + "/the-systems-file";
    writeFile(file, "# fine\nBROKEN-LINE-WITHOUT-A-URI\n");
    setenv("DQAPI_SYSTEMS", file.c_str(), 1);
    home.uses(kSystem);
    EXPECT_EQ(QDLTDTAQ(QueueField(kQueue), SystemField(kSystem)), dq::kBadSettings);
    const std::string message = messageOf(kSystem);
    // The environment belongs to the whole process, so a variable left set would point later tests
    // at this broken file.
    unsetenv("DQAPI_SYSTEMS");
    EXPECT_LE(message.size(), 256u);
    for (const std::string &k : {std::string("/the-systems-file"), std::string("line 2"), "queue \"" + kQueue + "\""})
        EXPECT_NE(message.find(k), std::string::npos) << k << " in: " << message;
    expectWholeSentences(dq::kBadSettings, message);
}

}  // namespace
}  // namespace enginetest
