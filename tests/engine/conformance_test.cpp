// What every kind of system must do alike, within one process: creation and
// its ranges, query, ordering, key comparisons, lengths, kinds, entry
// information, modes, messages, stop and reopen.
#include "conformance_test.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>

#include "errors.h"
#include "pg_env.h"

namespace enginetest {

// The home must exist before prepare() runs, because prepare() works on it and returns the system
// name. That name is then kept twice: as text in name_, and as the fixed field in system_ built
// from it.
void Conformance::SetUp() {
    home_ = std::make_unique<TempHome>();
    name_ = GetParam().prepare(*home_);
    system_ = SystemField(name_);
}

// The force attribute is fixed at 0 here, so tests that need another value call QCRTDTAQ directly.
// The result is the API's return code, and text may be a null pointer.
int Conformance::createFifo(const std::string &queue, int32_t maxLength, int16_t order,
                            int16_t sender, int16_t access, const char *text) {
    return QCRTDTAQ(QueueField(queue), sys(), maxLength, order, 0, sender, access, text);
}

// A keyed queue takes no order argument, since its entries are taken by key. Force is fixed at 0
// and the text is empty.
int Conformance::createKeyed(const std::string &queue, int16_t keyLength, int32_t maxLength,
                             int16_t sender, int16_t access) {
    return QCRTDQKY(QueueField(queue), sys(), maxLength, 0, sender, access, "", keyLength);
}

// The length is passed beside the pointer, so NUL bytes in the data are sent as they are and an
// empty string is sent as an entry of 0 bytes.
int Conformance::send(const std::string &queue, const std::string &data) {
    return QSNDDTAQ(QueueField(queue), sys(), data.data(), static_cast<int32_t>(data.size()));
}

int Conformance::put(const std::string &queue, const std::string &data) {
    return QPUTDTAQ(QueueField(queue), sys(), data.data(), static_cast<int32_t>(data.size()));
}

// The key goes over without a length: the API reads as many bytes as the queue's key length. The
// caller must therefore give a key at least that long, and bytes after it have no effect.
int Conformance::sendKeyed(const std::string &queue, const std::string &data, const std::string &key) {
    return QSNDDQKY(QueueField(queue), sys(), data.data(), static_cast<int32_t>(data.size()),
                    key.data());
}

// Data and info are filled in only when the code is DQ_OK, so after a failure both are empty
// strings. A test that compares data with a non-empty text therefore also catches a failed
// receive, but a test that expects empty data has to check rc as well.
Received Conformance::receive(const std::string &queue, int32_t waitSeconds, int32_t capacity) {
    Received r;
    // The buffers start full of 0xEE bytes, so bytes the API did not write cannot pass for blanks,
    // NULs or entry data.
    std::string buffer(static_cast<size_t>(capacity), '\xee');
    char info[DQ_ENTRY_INFO_SIZE];
    std::memset(info, '\xee', sizeof info);
    // This goes in as the room available and comes back as the entry's length: capacity 100 and an
    // entry "one" leave 3 here, and only those 3 bytes are kept. With capacity 0 a null buffer is
    // passed.
    int32_t length = capacity;
    r.rc = QRCVDTAQ(QueueField(queue), sys(), waitSeconds, 1, capacity ? &buffer[0] : nullptr,
                    &length, info);
    if (r.rc == DQ_OK) {
        r.data = buffer.substr(0, static_cast<size_t>(length));
        r.info.assign(info, sizeof info);
    }
    return r;
}

// The returned key is cut to the size of the operand, because the API gives no key length back.
// The operand must therefore be exactly as long as the queue's key length; a longer one would take
// in bytes of keyBuffer that do not belong to the key.
Received Conformance::receiveKeyed(const std::string &queue, const std::string &key,
                                   const char *comparison, int32_t waitSeconds, int32_t capacity) {
    Received r;
    std::string buffer(static_cast<size_t>(capacity), '\xee');
    char keyBuffer[DQ_MAX_KEY_LENGTH];
    char info[DQ_ENTRY_INFO_SIZE];
    int32_t length = capacity;
    r.rc = QRCVDQKY(QueueField(queue), sys(), waitSeconds, key.data(), comparison, 1, &buffer[0],
                    &length, keyBuffer, info);
    if (r.rc == DQ_OK) {
        r.data = buffer.substr(0, static_cast<size_t>(length));
        r.key.assign(keyBuffer, key.size());
        r.info.assign(info, sizeof info);
    }
    return r;
}

// GoogleTest calls this to print a test parameter, so a failure shows the kind's name rather than
// its raw bytes.
void PrintTo(const SystemKind &kind, std::ostream *out) { *out << kind.name; }

// The name becomes the suffix of each test's name, so it must be unique among the kinds and hold
// only letters, digits and underscores, as GoogleTest requires.
std::string kindName(const ::testing::TestParamInfo<SystemKind> &info) { return info.param.name; }

// Every TEST_P of this suite runs once for each kind systemKinds() returns. GoogleTest joins the
// tests and the kinds at run time, so tests defined further down are included too.
INSTANTIATE_TEST_SUITE_P(Systems, Conformance, ::testing::ValuesIn(systemKinds()), kindName);

// The three queues sit on the edges of the allowed ranges: a text of 50 characters, maximum
// lengths of 1 and 16777216, and a key length of 256. The refusal test below uses the values just
// beyond them.
TEST_P(Conformance, QueryReportsWhatWasCreated) {
    const std::string text50(50, 't');
    ASSERT_EQ(createFifo("FIFO", 100, 0, 1, 1, text50.c_str()), 0);
    ASSERT_EQ(createFifo("LIFO", 16777216, 1, 0, 0, nullptr), 0);
    ASSERT_EQ(QCRTDQKY(QueueField("KEYED"), sys(), 1, 1, 0, 1, "keyed one", 256), DQ_OK);

    struct Expected { const char *queue; int32_t maxLength; int16_t seq, force, sender; const char *text; int16_t keyLength; };
    // The seq column is the order given at creation for the first two queues and 2 for a keyed
    // one. A null text at creation is read back as an empty string.
    const Expected expected[] = {
        {"FIFO", 100, 0, 0, 1, text50.c_str(), 0},
        {"LIFO", 16777216, 1, 0, 0, "", 0},
        {"KEYED", 1, 2, 1, 0, "keyed one", 256},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.queue);
        int32_t maxLength = -1;
        // No expected value is -1, so an output the query leaves untouched fails its comparison.
        int16_t seq = -1, force = -1, sender = -1, keyLength = -1;
        char text[DQ_QUERY_TEXT_SIZE];
        // The buffer holds no NUL beforehand, so the text can match only if the query writes the
        // terminator itself.
        std::memset(text, 'x', sizeof text);
        ASSERT_EQ(QQRYDTAQ(QueueField(e.queue), sys(), &maxLength, &seq, &force, &sender, text, &keyLength), DQ_OK);
        EXPECT_EQ(maxLength, e.maxLength);
        EXPECT_EQ(seq, e.seq);
        EXPECT_EQ(force, e.force);
        EXPECT_EQ(sender, e.sender);
        EXPECT_STREQ(text, e.text);
        EXPECT_EQ(keyLength, e.keyLength);
    }
}

// Each case holds one value out of range and keeps the others valid, so the refusal can be put
// down to that value. Both create functions must answer with the same code.
TEST_P(Conformance, CreateRefusesValuesOutOfRangeAndCreatesNothing) {
    // The order is used only when keyed is false and keyLength only when it is true, so the unused
    // one is left at 0.
    struct Case { const char *name; int32_t maxLength; int16_t order, force, sender, access; size_t textLength; bool keyed; int16_t keyLength; };
    const Case cases[] = {
        {"max length 0", 0, 0, 0, 0, 0, 0, false, 0},
        {"max length above 16 MiB", 16777217, 0, 0, 0, 0, 0, false, 0},
        {"negative max length", -5, 0, 0, 0, 0, 0, false, 0},
        {"order 2", 10, 2, 0, 0, 0, 0, false, 0},
        {"force 2", 10, 0, 2, 0, 0, 0, false, 0},
        {"sender -1", 10, 0, 0, -1, 0, 0, false, 0},
        {"access 5", 10, 0, 0, 0, 5, 0, false, 0},
        {"text of 51", 10, 0, 0, 0, 0, 51, false, 0},
        {"key length 0", 10, 0, 0, 0, 0, 0, true, 0},
        {"key length 257", 10, 0, 0, 0, 0, 0, true, 257},
        {"keyed force 3", 10, 0, 3, 0, 0, 0, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.textLength, 'a');
        int rc = c.keyed ? QCRTDQKY(QueueField("RANGE"), sys(), c.maxLength, c.force, c.sender, c.access, text.c_str(), c.keyLength)
                         : QCRTDTAQ(QueueField("RANGE"), sys(), c.maxLength, c.order, c.force, c.sender, c.access, text.c_str());
        EXPECT_EQ(rc, dq::kBadAttribute);
        // Deleting must find no queue, which shows that the refused call left nothing behind. If
        // it did leave one, this removes it before the next case uses the same name.
        EXPECT_EQ(QDLTDTAQ(QueueField("RANGE"), sys()), dq::kNoQueue);
    }
}

TEST_P(Conformance, ExistingQueueStaysAsItWas) {
    ASSERT_EQ(createFifo("TWICE", 100, 0), 0);
    ASSERT_EQ(send("TWICE", "kept"), 0);
    // The second creation differs in kind, maximum length and key length, so any attribute it
    // overwrote would show in the query below. The entry must survive as well.
    EXPECT_EQ(QCRTDQKY(QueueField("TWICE"), sys(), 5, 0, 0, 1, "", 3), dq::kQueueExists);
    int32_t maxLength;
    int16_t seq, force, sender, keyLength;
    char text[DQ_QUERY_TEXT_SIZE];
    ASSERT_EQ(QQRYDTAQ(QueueField("TWICE"), sys(), &maxLength, &seq, &force, &sender, text, &keyLength), DQ_OK);
    EXPECT_EQ(maxLength, 100);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(receive("TWICE").data, "kept");
}

// Case and trailing blanks are part of a name: "Mixed Case " with its blank exists, while the same
// text without the blank or in capitals is another queue. A name of 21 characters, the longest the
// field holds, still works.
TEST_P(Conformance, NamesAreExactAndNeverEmpty) {
    EXPECT_EQ(createFifo(""), dq::kBadName);
    ASSERT_EQ(createFifo("Mixed Case "), 0);
    ASSERT_EQ(send("Mixed Case ", "x"), 0);
    EXPECT_EQ(send("MIXED CASE ", "x"), dq::kNoQueue);
    EXPECT_EQ(send("Mixed Case", "x"), dq::kNoQueue);
    const std::string longest(21, 'Q');
    EXPECT_EQ(createFifo(longest), 0);
    EXPECT_EQ(send(longest, "x"), 0);
}

TEST_P(Conformance, NonKeyedQueuesKeepTheirOrder) {
    ASSERT_EQ(createFifo("FIFO", 100, 0), 0);
    ASSERT_EQ(createFifo("LIFO", 100, 1), 0);
    for (const char *data : {"one", "two", "three"}) {
        ASSERT_EQ(send("FIFO", data), 0);
        // The LIFO queue is filled through QPUTDTAQ and the FIFO one through QSNDDTAQ, so both
        // ways of adding an entry are tested for order.
        ASSERT_EQ(put("LIFO", data), 0);
    }
    for (const char *data : {"one", "two", "three"}) EXPECT_EQ(receive("FIFO").data, data);
    for (const char *data : {"three", "two", "one"}) EXPECT_EQ(receive("LIFO").data, data);
    EXPECT_EQ(receive("FIFO").rc, dq::kNoEntry);
    EXPECT_EQ(receive("LIFO").rc, dq::kNoEntry);
}

// Entries in arrival order: B/1, A/2, C/3, B/4, A/5. The entry taken is the
// first in key order, then arrival order, whose key satisfies the comparison.
TEST_P(Conformance, KeyedReceiveTakesFirstMatchInKeyThenArrivalOrder) {
    struct Case { const char *comparison; const char *operand; const char *taken; };
    // In key order the entries stand as A2, A5, B1, B4, C3. NE "B" takes 2, since A is the first
    // key that differs and 2 arrived before 5; GE "B" skips both A entries and takes 1. The last
    // row also shows that lower case and a trailing blank in the comparison are accepted.
    const Case cases[] = {
        {"EQ", "B", "1"}, {"NE", "B", "2"}, {"LT", "B", "2"}, {"LE", "B", "2"},
        {"GT", "B", "3"}, {"GE", "B", "1"}, {"EQ", "D", nullptr}, {"LT", "A", nullptr},
        {"GT", "C", nullptr}, {"LE", "A", "2"}, {"GE", "C", "3"}, {"NE", "A", "1"},
        {"eq", "C", "3"}, {"Ge", "B", "1"}, {"LT ", "C", "2"}, {"NE", "Z", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.comparison) + " " + c.operand);
        // The result is ignored on purpose: on the first pass there is no such queue, and on later
        // passes this drops the entries the previous case left.
        QDLTDTAQ(QueueField("KEYS"), sys());
        ASSERT_EQ(createKeyed("KEYS", 1), 0);
        // The first character of each text is the key and the rest is the data, so "B1" is sent as
        // data "1" under key "B".
        for (const char *entry : {"B1", "A2", "C3", "B4", "A5"})
            ASSERT_EQ(sendKeyed("KEYS", entry + 1, std::string(entry, 1)), 0);
        Received r = receiveKeyed("KEYS", c.operand, c.comparison);
        if (c.taken == nullptr) {
            EXPECT_EQ(r.rc, dq::kNoEntry);
        } else {
            ASSERT_EQ(r.rc, DQ_OK);
            EXPECT_EQ(r.data, c.taken);
        }
    }
    // Draining with GE of the smallest key walks key order, arrival within a key.
    QDLTDTAQ(QueueField("KEYS"), sys());
    ASSERT_EQ(createKeyed("KEYS", 1), 0);
    for (const char *entry : {"B1", "A2", "C3", "B4", "A5"})
        ASSERT_EQ(sendKeyed("KEYS", entry + 1, std::string(entry, 1)), 0);
    std::string order;
    // A key of one NUL byte is the smallest possible, so GE matches every entry and each pass
    // takes the next in order. The loop ends at the first code other than DQ_OK; an early end
    // shows as a short string in the comparison below.
    for (Received r; (r = receiveKeyed("KEYS", std::string(1, '\0'), "GE")).rc == DQ_OK;) order += r.key + r.data + " ";
    EXPECT_EQ(order, "A2 A5 B1 B4 C3 ");
}

TEST_P(Conformance, KeyComparisonMustBeKnown) {
    ASSERT_EQ(createKeyed("KEYS", 2), 0);
    ASSERT_EQ(sendKeyed("KEYS", "x", "AA"), 0);
    // Only blanks may follow the two letters: "LT " is accepted in the test above, while "EQ" with
    // a tab is refused here. The entry must survive these refusals, as the receive after the loop
    // shows.
    for (const char *comparison : {"", "E", "EQX", "XX", "=", "EQ\t", "<="}) {
        SCOPED_TRACE(comparison);
        EXPECT_EQ(receiveKeyed("KEYS", "AA", comparison).rc, dq::kBadComparison);
    }
    EXPECT_EQ(receiveKeyed("KEYS", "AA", "EQ").data, "x");
}

TEST_P(Conformance, KeysCompareAsUnsignedBytesOfTheKeyLength) {
    ASSERT_EQ(createKeyed("BYTES", 3), 0);
    // The explicit length 3 is needed because the keys hold NUL bytes, at which a plain string
    // constructor would stop. The first bytes 0xFF, 0x00 and 0x7F sort differently as signed
    // characters, where 0xFF would come first.
    const std::string keys[] = {std::string("\xff\x00\x01", 3), std::string("\x00\x00\x02", 3),
                                std::string("\x7f\x00\x00", 3)};
    // The key doubles as the data, so key and data can be compared on receipt. The tail lies
    // beyond the key length of 3 and must be neither stored nor compared.
    for (const std::string &key : keys) ASSERT_EQ(sendKeyed("BYTES", key, key + "ignored tail"), 0);
    std::string order;
    // Three NUL bytes with GT still match the key 00 00 02, which differs only in its last byte,
    // so the comparison must not stop at a NUL.
    for (Received r; (r = receiveKeyed("BYTES", std::string(3, '\0'), "GT")).rc == DQ_OK;) {
        EXPECT_EQ(r.key, r.data);
        order += r.key;
    }
    EXPECT_EQ(order, keys[1] + keys[2] + keys[0]);
}

TEST_P(Conformance, DataAndKeysMayHoldNulBytes) {
    ASSERT_EQ(createKeyed("NULS", 4), 0);
    const std::string key("\0a\0b", 4), data("\0\0x\0y\0", 6);
    ASSERT_EQ(sendKeyed("NULS", data, key), 0);
    // This operand differs from the stored key only in its fourth byte, after two NULs. A
    // comparison that treated keys as C text would stop at the first byte and wrongly find a
    // match.
    EXPECT_EQ(receiveKeyed("NULS", std::string("\0a\0a", 4), "EQ").rc, dq::kNoEntry);
    Received r = receiveKeyed("NULS", key, "EQ");
    ASSERT_EQ(r.rc, DQ_OK);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(r.key, key);

    // No key buffer, as the package passes when the key is not wanted.
    ASSERT_EQ(sendKeyed("NULS", data, key), 0);
    char buffer[8];
    int32_t length = sizeof buffer;
    char info[DQ_ENTRY_INFO_SIZE];
    ASSERT_EQ(QRCVDQKY(QueueField("NULS"), sys(), 0, key.data(), "EQ", 0, buffer, &length, nullptr, info), DQ_OK);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), data);

    ASSERT_EQ(createFifo("NULDATA"), 0);
    ASSERT_EQ(send("NULDATA", std::string("\0", 1)), 0);
    ASSERT_EQ(send("NULDATA", ""), 0);
    // The first entry is one NUL byte, which has length 1 and does not fit a receive length of 0.
    // It stays in the queue and is taken by the next receive.
    EXPECT_EQ(receive("NULDATA", 0, 0).rc, dq::kBufferTooSmall);
    EXPECT_EQ(receive("NULDATA").data, std::string("\0", 1));
    // An entry of 0 bytes fits a receive length of 0, even with the null buffer passed then. The
    // code has to be checked too, since data is also empty after a failure.
    Received empty = receive("NULDATA", 0, 0);
    EXPECT_EQ(empty.rc, DQ_OK);
    EXPECT_EQ(empty.data, "");
}

TEST_P(Conformance, TooLongAndWrongKindStoreNothing) {
    ASSERT_EQ(createFifo("PLAIN", 10), 0);
    ASSERT_EQ(createKeyed("KEYED", 2, 10), 0);
    EXPECT_EQ(send("PLAIN", std::string(11, 'x')), dq::kTooLong);
    EXPECT_EQ(put("PLAIN", std::string(11, 'x')), dq::kTooLong);
    EXPECT_EQ(sendKeyed("KEYED", std::string(11, 'x'), "KK"), dq::kTooLong);
    EXPECT_EQ(sendKeyed("PLAIN", "x", "KK"), dq::kWrongKind);
    EXPECT_EQ(send("KEYED", "x"), dq::kWrongKind);
    EXPECT_EQ(receive("KEYED").rc, dq::kWrongKind);
    EXPECT_EQ(receiveKeyed("PLAIN", "KK", "EQ").rc, dq::kWrongKind);
    // Both queues must still be empty after the refusals above. GE "KK" would match an entry
    // stored under the key those calls used.
    EXPECT_EQ(receive("PLAIN").rc, dq::kNoEntry);
    EXPECT_EQ(receiveKeyed("KEYED", "KK", "GE").rc, dq::kNoEntry);
    // The maximum itself is allowed: 10 bytes go in where 11 were refused.
    EXPECT_EQ(send("PLAIN", std::string(10, 'x')), 0);
}

TEST_P(Conformance, EntryLongerThanTheReceiveLengthStays) {
    ASSERT_EQ(createFifo("BIG", 100), 0);
    ASSERT_EQ(createKeyed("BIGKEY", 1, 100), 0);
    ASSERT_EQ(send("BIG", "0123456789"), 0);
    ASSERT_EQ(sendKeyed("BIGKEY", "0123456789", "k"), 0);
    // A receive length one byte short is refused and the entry is not shortened or taken. The same
    // entry then comes out whole with a length of exactly 10.
    EXPECT_EQ(receive("BIG", 0, 9).rc, dq::kBufferTooSmall);
    EXPECT_EQ(receive("BIG", 0, 0).rc, dq::kBufferTooSmall);
    EXPECT_EQ(receiveKeyed("BIGKEY", "k", "EQ", 0, 9).rc, dq::kBufferTooSmall);
    EXPECT_EQ(receive("BIG", 0, 10).data, "0123456789");
    EXPECT_EQ(receiveKeyed("BIGKEY", "k", "EQ", 0, 10).data, "0123456789");
}

TEST_P(Conformance, EntryInformationNamesTheSenderOrIsBlank) {
    ASSERT_EQ(createFifo("WHO", 100, 0, 1), 0);
    ASSERT_EQ(createFifo("ANON", 100, 0, 0), 0);
    ASSERT_EQ(send("WHO", "x"), 0);
    ASSERT_EQ(send("ANON", "x"), 0);
    Received who = receive("WHO");
    ASSERT_EQ(who.rc, DQ_OK);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char pid[16];
    // The process number fills ten characters with leading zeros, so process 4321 is expected as
    // "0000004321".
    snprintf(pid, sizeof pid, "%010d", static_cast<int>(getpid()));
    ASSERT_EQ(who.info.size(), 36u);
    EXPECT_EQ(who.info.substr(10, 10), pid);
    // The host name takes the last 16 characters, filled with blanks or cut. Adding 16 blanks
    // first and then taking 16 characters covers both: "abc" becomes "abc" and 13 blanks.
    EXPECT_EQ(who.info.substr(20), (std::string(host) + std::string(16, ' ')).substr(0, 16));
    EXPECT_NE(who.info.substr(0, 10), std::string(10, ' '));
    // A queue created with sender 0 still returns the full 36 bytes, all blanks.
    EXPECT_EQ(receive("ANON").info, std::string(36, ' '));
}

TEST_P(Conformance, ClearEmptiesDeleteRemoves) {
    ASSERT_EQ(createFifo("GONE"), 0);
    ASSERT_EQ(send("GONE", "a"), 0);
    ASSERT_EQ(send("GONE", "b"), 0);
    EXPECT_EQ(QCLRDTAQ(QueueField("GONE"), sys()), DQ_OK);
    EXPECT_EQ(receive("GONE").rc, dq::kNoEntry);
    // Clearing removes the entries but leaves the queue usable, whereas after the deletion below
    // each call answers that there is no queue.
    EXPECT_EQ(send("GONE", "c"), 0);
    EXPECT_EQ(QDLTDTAQ(QueueField("GONE"), sys()), DQ_OK);
    EXPECT_EQ(receive("GONE").rc, dq::kNoQueue);
    EXPECT_EQ(QCLRDTAQ(QueueField("GONE"), sys()), dq::kNoQueue);
    EXPECT_EQ(QDLTDTAQ(QueueField("GONE"), sys()), dq::kNoQueue);
    // A queue made again under the old name starts empty.
    ASSERT_EQ(createFifo("GONE"), 0);
    EXPECT_EQ(receive("GONE").rc, dq::kNoEntry);
}

// The entry rows the store holds for every queue, counted behind the API's
// back: by the sqlite3 program in the store file and in each file of its
// queue directory, or with psql on the server.
static long entryRowsInStore(const std::string &system, const std::string &homePath) {
    // The count is -1 when the location, the command or the query fails, so a failure cannot be
    // mistaken for an empty store.
    char location[DQ_LOCATION_SIZE];
    if (DqAdminLocation(SystemField(system), location) != DQ_OK) return -1;
    std::string out;
    const std::string where = location;
    if (where.rfind("sqlite:", 0) == 0) {
        // The path follows the seven characters of "sqlite:".
        const std::string store = where.substr(7);
        const std::string count =
            "for f in '" + store + "' '" + store + ".queues'/*.db; do [ -e \"$f\" ] || continue;"
            " sqlite3 \"$f\" 'SELECT count(*) FROM entries' || exit 1; done | awk '{n += $1} END {print n}'";
        FILE *pipe = popen(count.c_str(), "r");
        if (!pipe) return -1;
        char buffer[64] = {};
        if (fgets(buffer, sizeof buffer, pipe)) out = buffer;
        if (pclose(pipe) != 0) return -1;
    } else {
        if (!runSql(directUriOf(homePath, system), "SELECT count(*) FROM dq_entries", &out)) return -1;
    }
    return out.empty() ? -1 : std::stol(out);
}

// A deleted queue takes its entries with it: none stays behind in the store.
TEST_P(Conformance, DeleteRemovesTheEntriesFromTheStore) {
    ASSERT_EQ(createFifo("KEEP"), 0);
    ASSERT_EQ(createKeyed("DROPKEY", 1), 0);
    ASSERT_EQ(createFifo("DROP"), 0);
    ASSERT_EQ(send("KEEP", "kept"), 0);
    for (const char *data : {"a", "b", "c"}) {
        ASSERT_EQ(send("DROP", data), 0);
        ASSERT_EQ(sendKeyed("DROPKEY", data, "k"), 0);
    }
    // One entry in KEEP and three in each of the other two queues make 7. After both deletions
    // only the one in KEEP may be left.
    ASSERT_EQ(entryRowsInStore(systemName(), homePath()), 7);
    ASSERT_EQ(QDLTDTAQ(QueueField("DROP"), sys()), DQ_OK);
    ASSERT_EQ(QDLTDTAQ(QueueField("DROPKEY"), sys()), DQ_OK);
    EXPECT_EQ(entryRowsInStore(systemName(), homePath()), 1);
    EXPECT_EQ(receive("KEEP").data, "kept");
}

TEST_P(Conformance, WaitWithTimeoutEndsWithNoEntry) {
    ASSERT_EQ(createFifo("EMPTY"), 0);
    EXPECT_EQ(receive("EMPTY", 1).rc, dq::kNoEntry);
}

TEST_P(Conformance, ModesDecodeAndApplyPerSystem) {
    ASSERT_EQ(createFifo("MODES"), 0);
    // The values this test uses fit first + 4 * second, with 0 for off, 1 for on and 2 for
    // unchanged: 9 is 1 + 4 * 2, and 6 is 2 + 4 * 1. By that reading 3, 7 and 11 have no valid
    // first part, and 10 would change nothing; all are refused.
    for (int32_t bad : {3, 7, 10, 11, -1, 100}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(QSETMODE(sys(), bad), dq::kBadMode);
    }
    // Second switch off: an empty receive is 0 with no data.
    ASSERT_EQ(QSETMODE(sys(), 2), DQ_OK);
    Received r = receive("MODES");
    EXPECT_EQ(r.rc, DQ_OK);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(r.info, std::string(36, ' '));
    // 9: durable on, second switch unchanged (still off).
    ASSERT_EQ(QSETMODE(sys(), 9), DQ_OK);
    // Still DQ_OK on an empty queue, which shows that mode 9 did not turn the second switch back
    // on.
    EXPECT_EQ(receive("MODES").rc, DQ_OK);
    ASSERT_EQ(send("MODES", "durable"), 0);
    EXPECT_EQ(receive("MODES").data, "durable");
    // 6: first unchanged, second on.
    ASSERT_EQ(QSETMODE(sys(), 6), DQ_OK);
    EXPECT_EQ(receive("MODES").rc, dq::kNoEntry);
    ASSERT_EQ(QSETMODE(sys(), 0), DQ_OK);
    EXPECT_EQ(receive("MODES").rc, DQ_OK);
    ASSERT_EQ(QSETMODE(sys(), 5), DQ_OK);
    EXPECT_EQ(receive("MODES").rc, dq::kNoEntry);
}

TEST_P(Conformance, MessagesSayWhatWhereAndWhatToDo) {
    // The second system has to differ from the one under test: "ZZ" when that is the default
    // system with its empty name, otherwise the default system.
    const std::string other = systemName().empty() ? "ZZ" : "";
    // A refused mode is used to leave a message on the other system. Its text is saved and
    // compared at the end, after failures on the system under test.
    ASSERT_EQ(QSETMODE(SystemField(other), 3), dq::kBadMode);
    const std::string otherMessage = messageOf(other);
    ASSERT_EQ(send("NOSUCHQ", "x"), dq::kNoQueue);
    std::string message = messageOf(systemName());
    EXPECT_NE(message.find("NOSUCHQ"), std::string::npos) << message;
    EXPECT_NE(message.find(systemName().empty() ? "default system" : systemName()), std::string::npos) << message;
    EXPECT_NE(message.find("create the queue"), std::string::npos) << message;
    EXPECT_LE(message.size(), 256u);
    // A success leaves the message in place until the next failure.
    ASSERT_EQ(createFifo("MSG", 5), 0);
    EXPECT_EQ(messageOf(systemName()), message);
    // "too long" is 8 bytes against a maximum of 5, and the message must give both numbers.
    ASSERT_EQ(send("MSG", "too long"), dq::kTooLong);
    EXPECT_NE(messageOf(systemName()).find("8 bytes, maximum 5"), std::string::npos) << messageOf(systemName());
    // Another system keeps its own message.
    EXPECT_EQ(messageOf(other), otherMessage);
    EXPECT_NE(otherMessage.find("mode 3"), std::string::npos) << otherMessage;
}

// With the queue name at its limit, the refused value is still there whole
// and the message ends a sentence: the fixed advice gives way instead.
TEST_P(Conformance, MessagesKeepTheRefusedValueWhole) {
    const std::string queue = "QUEUE-NAME-OF-21-CHAR";
    ASSERT_EQ(createFifo(queue, 16777216), 0) << messageOf(systemName());
    // This entry stays in the queue for the "receive length" case below, which fails without
    // taking it.
    ASSERT_EQ(send(queue, std::string(1234567, 'v')), 0) << messageOf(systemName());
    ASSERT_EQ(createFifo("SMALL", 1000), 0) << messageOf(systemName());
    struct Case {
        const char *name;
        int code;
        std::function<int()> call;
        const char *kept;
    };
    // The first case names a queue that already exists, yet expects the attribute code, so the
    // range check has to come before the check for an existing queue. INT32_MIN gives the longest
    // text a 32-bit number can have, 11 characters.
    const Case cases[] = {
        {"maximum length", dq::kBadAttribute, [&] { return createFifo(queue, INT32_MIN); }, "-2147483648"},
        {"receive length", dq::kBufferTooSmall, [&] { return receive(queue, 0, 1).rc; },
         "entry of 1234567 bytes, receive length 1"},
        {"entry length", dq::kTooLong, [&] { return send("SMALL", std::string(1234567, 'v')); },
         "1234567 bytes, maximum 1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), c.code);
        const std::string message = messageOf(systemName());
        EXPECT_LE(message.size(), 256u);
        EXPECT_NE(message.find(c.kept), std::string::npos) << message;
        EXPECT_EQ(message.back(), '.') << message;
    }
    // The last case ran against SMALL, so the message still in place must name that queue.
    EXPECT_NE(messageOf(systemName()).find("\"SMALL\""), std::string::npos);
}

TEST_P(Conformance, StopClosesAndTheNextCallReopens) {
    ASSERT_EQ(createFifo("STAY"), 0);
    ASSERT_EQ(send("STAY", "before"), 0);
    EXPECT_EQ(QSTPDTAQ(sys()), DQ_OK);
    // Stopping a system that is already stopped is also a success. Entries sent before a stop must
    // be there after the reopening.
    EXPECT_EQ(QSTPDTAQ(sys()), DQ_OK);
    EXPECT_EQ(receive("STAY").data, "before");
    ASSERT_EQ(send("STAY", "after"), 0);
    EXPECT_EQ(QSTPDTAQ(sys()), DQ_OK);
    EXPECT_EQ(receive("STAY").data, "after");
}

}  // namespace enginetest

namespace enginetest {

// The operator functions look without changing anything.
TEST_P(Conformance, AdminListsDescribesAndPeeksWithoutTaking) {
    // B-LIFO is created before A-KEYED, so finding A-KEYED first in the list shows that the order
    // is by name and not by creation.
    ASSERT_EQ(createFifo("B-LIFO", 50, 1, 1, 0, "newest first"), 0);
    ASSERT_EQ(createKeyed("A-KEYED", 2), 0);
    for (const char *data : {"one", "two", "three"}) ASSERT_EQ(send("B-LIFO", data), 0);
    ASSERT_EQ(sendKeyed("A-KEYED", "later key", "ZZ"), 0);
    ASSERT_EQ(sendKeyed("A-KEYED", std::string("n\0l", 3), "AA"), 0);

    std::vector<DqQueueInfo> listed;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // reaches it through the context argument. Each record is copied into the vector.
    ASSERT_EQ(DqAdminList(sys(), [](const DqQueueInfo *info, void *all) {
        static_cast<std::vector<DqQueueInfo> *>(all)->push_back(*info);
        return 0;
    }, &listed), DQ_OK);
    // This must stop the test on a mismatch, because the lines below index both elements.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_STREQ(listed[0].name, "A-KEYED");
    EXPECT_EQ(listed[0].seq, 2);
    EXPECT_EQ(listed[0].keyLength, 2);
    EXPECT_EQ(listed[0].entryCount, 2);
    EXPECT_STREQ(listed[1].name, "B-LIFO");
    EXPECT_EQ(listed[1].entryCount, 3);
    EXPECT_EQ(listed[1].access, 0);
    EXPECT_STREQ(listed[1].text, "newest first");
    EXPECT_NE(listed[1].owner[0], '\0');

    DqQueueInfo info;
    ASSERT_EQ(DqAdminDescribe(QueueField("B-LIFO"), sys(), &info), DQ_OK);
    EXPECT_EQ(info.maxEntryLength, 50);
    EXPECT_EQ(info.sender, 1);
    EXPECT_EQ(DqAdminDescribe(QueueField("NONE"), sys(), &info), dq::kNoQueue);

    struct Seen { std::vector<std::string> data, keys; std::string firstInfo; };
    auto collect = [](const DqPeekEntry *e, void *context) {
        Seen *seen = static_cast<Seen *>(context);
        seen->data.emplace_back(e->data, static_cast<size_t>(e->dataLength));
        // An entry of a queue without keys may have a null key pointer, which is recorded as "-"
        // so that keys and data keep the same number of elements.
        seen->keys.emplace_back(e->key ? std::string(e->key, static_cast<size_t>(e->keyLength)) : "-");
        // Positions count from 1, so only the information of the first entry is kept.
        if (e->position == 1) seen->firstInfo.assign(e->entryInfo, sizeof e->entryInfo);
        return 0;
    };
    Seen lifo, keyed, firstTwo;
    // A limit of 0 means all entries, while the limit of 2 below yields two of the three. They
    // come in the order a receive would take them, so the newest is first here.
    ASSERT_EQ(DqAdminPeek(QueueField("B-LIFO"), sys(), 0, collect, &lifo), DQ_OK);
    EXPECT_EQ(lifo.data, (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_NE(lifo.firstInfo, std::string(36, ' '));
    ASSERT_EQ(DqAdminPeek(QueueField("B-LIFO"), sys(), 2, collect, &firstTwo), DQ_OK);
    EXPECT_EQ(firstTwo.data.size(), 2u);
    ASSERT_EQ(DqAdminPeek(QueueField("A-KEYED"), sys(), 0, collect, &keyed), DQ_OK);
    // "AA" was sent after "ZZ" but comes first, because a keyed queue is shown in key order. The
    // NUL inside the data has to survive, which is why the collector uses dataLength.
    EXPECT_EQ(keyed.data, (std::vector<std::string>{std::string("n\0l", 3), "later key"}));
    EXPECT_EQ(keyed.keys, (std::vector<std::string>{"AA", "ZZ"}));
    EXPECT_EQ(keyed.firstInfo, std::string(36, ' '));

    // After two peeks the newest entry is still there to be received, so peeking took nothing.
    EXPECT_EQ(receive("B-LIFO").data, "three");
}

}  // namespace enginetest
