// VUMOReceive: its four forms and the variables each sets, the presence
// tests, the buffers it obtains and releases, and what it does when the API
// or the heap misbehaves.
#include <gtest/gtest.h>

#include "dqapi.h"
#include "harness.h"

namespace {

// Runs VUMOReceive over tables of argument lists and compares each outcome with the expected one,
// then the sizes of the buffers it asked for. A table row carries the arguments, the outcome, the
// answer the API double is to give and, for heap failures, which request fails. Plain and Keyed
// write out the expected API call, while Entry and Failing build the scripted answer. Script and
// records share gDoubles, which is replaced before a row's script goes in, so nothing from the row
// before remains.
const std::string kInfo = std::string("USER      0000004242") + std::string(4, '\0') + "host" + Text(8, ' ');

// A refused row can stop after want: the defaults then mean an untouched script, no failing
// request and no expected sizes.
struct Case {
    const char *name;
    Args args;
    Outcome want;
    ApiScript script = {};
    // Counts from 1, since the heap double notes a request before comparing the count; 0 therefore
    // matches none.
    int failAllocation = 0;
    std::vector<uint32_t> allocations = {};  // checked when the call was accepted
};

void RunCases(const std::vector<Case> &cases, Ending ending = Ending::kNul)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole structure, so it has to come before the script and the failing
        // request are set, or it would wipe both.
        gDoubles = Doubles();
        gDoubles.api = c.script;
        gDoubles.failAllocation = c.failAllocation;
        EXPECT_EQ(Invoke(VUMOReceive, c.args, ending), c.want);
        // A refused call can end after none, one or two requests, so sizes are compared only for a
        // return of 0.
        if (c.want.returned == 0) {
            EXPECT_EQ(gDoubles.allocations, c.allocations);
        }
    }
}

// Operands stand in the order in which the double renders QRCVDTAQ. The length has an ampersand
// because it is passed by address, and the last operand is info even with flag 0: the area is
// expected to be passed whether or not the caller wants it.
std::string Plain(const std::string &flag, const std::string &buffer, const std::string &length,
                  const std::string &queue = "Q", const std::string &wait = "0")
{
    return Call("QRCVDTAQ", {QueueField(queue), SystemField("S"), wait, flag, buffer, "&" + length, "info"});
}

// The key operands come before the flag and the key buffer after the length. The data buffer is
// fixed at 10 bytes, so rows using this must ask for a data length of 10.
std::string Keyed(const std::string &flag, const std::string &keyBuffer, const std::string &key = "K1",
                  const std::string &comparison = "EQ")
{
    return Call("QRCVDQKY", {QueueField("Q"), SystemField("S"), "0", KeyBytes(key), KeyBytes(comparison), flag,
                             "buffer(10)", "&10", keyBuffer, "info"});
}

// Entry information is scripted even for rows that do not ask for it. The double writes it
// whatever the flag says, so those rows also show that no variable is set from it.
ApiScript Entry(const std::string &data, const std::string &key = "")
{
    ApiScript script;
    script.data = data;
    script.key = key;
    script.entryInfo = kInfo;
    return script;
}

ApiScript Failing(int16_t code)
{
    // With a code other than DQ_OK the double returns before writing anything, so neither text may
    // turn up in a variable.
    ApiScript script = Entry("never stored", "never");
    script.code = code;
    return script;
}

TEST(Receive, FormsAndTheVariablesEachSets)
{
    // The four NULs of kInfo are not at its end, so they render one by one, as
    // 4242\x00\x00\x00\x00host, and a value cut at the first NUL would not match.
    const std::string info = "INFO=" + Bytes(kInfo);
    // The sizes list the key buffer first, then the data buffer, with 0 noted when no key buffer
    // is wanted. A key length of 4 still gives 256 and 300 gives 300, so the request only ever
    // raises the size. Key length 0 passes null yet sets KEY to empty, whereas the eight-argument
    // form sets no key variable at all.
    RunCases({
        {"five: non-keyed", {"Q", "S", "0", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA=hello"}), Entry("hello"), 0, {0, 10}},
        {"six: entry information asked for", {"Q", "S", "0", "DATA", "10", "INFO"},
         Accepted("0", Plain("1", "buffer(10)", "10"), {"DATA=hello", info}), Entry("hello"), 0, {0, 10}},
        {"six, sixth left out: as five", {"Q", "S", "0", "DATA", "10", kAbsent},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA=hello"}), Entry("hello"), 0, {0, 10}},
        {"eight: keyed, no key buffer", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ"},
         Accepted("0", Keyed("1", "null"), {"DATA=hello", info}), Entry("hello"), 0, {0, 10}},
        {"eight, sixth left out", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ"},
         Accepted("0", Keyed("0", "null"), {"DATA=hello"}), Entry("hello"), 0, {0, 10}},
        {"ten: key returned", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY", "4"},
         Accepted("0", Keyed("1", "buffer(256)"), {"DATA=hello", info, "KEY=KEY4"}),
         Entry("hello", "KEY4"), 0, {256, 10}},
        {"ten, sixth left out", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "4"},
         Accepted("0", Keyed("0", "buffer(256)"), {"DATA=hello", "KEY=KEY4"}), Entry("hello", "KEY4"), 0, {256, 10}},
        {"ten, key length 0: no key buffer, empty key", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "0"},
         Accepted("0", Keyed("0", "null"), {"DATA=hello", "KEY="}), Entry("hello"), 0, {0, 10}},
        {"ten, key length above the maximum", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "300"},
         Accepted("0", Keyed("0", "buffer(300)"), {"DATA=hello", "KEY=K{299 NUL}"}), Entry("hello", "K"), 0,
         {300, 10}},
        {"failed call: code, no variable", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY", "4"},
         Accepted("7", Keyed("1", "buffer(256)")), Failing(DQ_NO_ENTRY), 0, {256, 10}},
        {"code with all bits set", {"Q", "S", "0", "DATA", "10"}, Accepted("-1", Plain("0", "buffer(10)", "10")),
         Failing(-1), 0, {0, 10}},
    });
}

TEST(Receive, CountsPresenceAndNames)
{
    // Left out and empty differ: an absent argument 3 or data length is refused, but an empty one
    // converts to 0. A data length of 0 still reaches the API, with a null buffer, and sets DATA
    // to empty.
    RunCases({
        {"four refused", {"Q", "S", "0", "DATA"}, Refused()},
        {"seven refused", {"Q", "S", "0", "DATA", "10", "INFO", "K1"}, Refused()},
        {"nine refused", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY"}, Refused()},
        {"eleven refused", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY", "4", "X"}, Refused()},
        {"22-char queue refused", {Text(22, 'Q'), "S", "0", "DATA", "10"}, Refused()},
        {"9-char system refused", {"Q", Text(9, 'S'), "0", "DATA", "10"}, Refused()},
        {"21-char queue accepted", {Text(21, 'Q'), "S", "0", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10", Text(21, 'Q')), {"DATA="}), {}, 0, {0, 10}},
        {"argument 3 left out", {"Q", "S", kAbsent, "DATA", "10"}, Refused()},
        {"argument 3 empty is 0", {"Q", "S", "", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA="}), {}, 0, {0, 10}},
        {"argument 3 converted", {"Q", "S", "-1", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10", "Q", "-1"), {"DATA="}), {}, 0, {0, 10}},
        {"data variable left out", {"Q", "S", "0", kAbsent, "10"}, Refused()},
        {"data length left out", {"Q", "S", "0", "DATA", kAbsent}, Refused()},
        {"key left out", {"Q", "S", "0", "DATA", "10", "INFO", kAbsent, "EQ"}, Refused()},
        {"comparison left out", {"Q", "S", "0", "DATA", "10", "INFO", "K1", kAbsent}, Refused()},
        {"key variable left out", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", kAbsent, "4"}, Refused()},
        {"key length left out", {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY", kAbsent}, Refused()},
        {"data length 0: no buffer", {"Q", "S", "0", "DATA", "0"},
         Accepted("0", Plain("0", "null", "0"), {"DATA="}), {}, 0, {0, 0}},
        {"data length empty: no buffer", {"Q", "S", "0", "DATA", ""},
         Accepted("0", Plain("0", "null", "0"), {"DATA="}), {}, 0, {0, 0}},
        {"data length without digits: no buffer", {"Q", "S", "0", "DATA", "abc"},
         Accepted("0", Plain("0", "null", "0"), {"DATA="}), {}, 0, {0, 0}},
        {"stored as long as the API says", {"Q", "S", "0", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA=AB"}), Entry("AB"), 0, {0, 10}},
        {"data and info with NULs whole", {"Q", "S", "0", "DATA", "10", "INFO"},
         Accepted("0", Plain("1", "buffer(10)", "10"), {"DATA=a\\x00b", "INFO=" + Bytes(kInfo)}),
         Entry(std::string("a\0b", 3)), 0, {0, 10}},
    });
}

// The faults this function must not have: every one of these once let the
// package or the API touch memory it did not own.
TEST(Receive, NegativeSizesAndHeapFailuresRefuseAndReleaseEverything)
{
    const Args tenArgs = {"Q", "S", "0", "DATA", "10", "INFO", "K1", "EQ", "KEY", "4"};
    // Key lengths are taken as signed 16-bit values, so 65535 becomes -1 and 32768 becomes -32768.
    // In the heap rows request 1 is the key buffer and request 2 the data buffer, also for the
    // non-keyed form, whose zero-size key request is counted too.
    RunCases({
        {"negative data length", {"Q", "S", "0", "DATA", "-1"}, Refused()},
        {"negative key length", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "-5"}, Refused()},
        {"key length 65535 is -1", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "65535"}, Refused()},
        {"key length 32768 is negative", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "32768"},
         Refused()},
        {"key buffer not supplied", tenArgs, Refused(), {}, 1},
        {"data buffer not supplied: key buffer released", tenArgs, Refused(), {}, 2},
        {"data buffer not supplied, non-keyed", {"Q", "S", "0", "DATA", "10"}, Refused(), {}, 2},
    });
}

TEST(Receive, NoReadOrWritePastTheBuffers)
{
    // The ten bytes fill the buffer exactly and only the reported length is false, so the double
    // itself stays in bounds and a read past the end could come only from the package.
    ApiScript overReported = Entry("0123456789");
    overReported.dataLength = 1000;
    ApiScript negative = Entry("0123456789");
    negative.dataLength = -3;
    // The double writes all 256 bytes although the row asks for 4. This fits only because the
    // package never obtains less than 256 for a key, and KEY must still be cut to KKKK.
    const std::string wholeKey = Text(256, 'K');
    // In the row asking for 6 key bytes the API writes just AB. The heap double's malloc does not
    // clear memory, so the four NULs expected after it depend on the package clearing the buffer.
    RunCases({
        {"data length reported above the buffer: what the buffer holds", {"Q", "S", "0", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA=0123456789"}), overReported, 0, {0, 10}},
        {"negative data length reported: empty", {"Q", "S", "0", "DATA", "10"},
         Accepted("0", Plain("0", "buffer(10)", "10"), {"DATA="}), negative, 0, {0, 10}},
        {"whole key written into a short request", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "4"},
         Accepted("0", Keyed("0", "buffer(256)"), {"DATA=hello", "KEY=KKKK"}), Entry("hello", wholeKey), 0,
         {256, 10}},
        {"key shorter than asked: the rest NUL", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "6"},
         Accepted("0", Keyed("0", "buffer(256)"), {"DATA=hello", "KEY=AB{4 NUL}"}), Entry("hello", "AB"), 0,
         {256, 10}},
        {"key operands with NULs inside", {"Q", "S", "0", "DATA", "10", kAbsent, std::string("A\0B", 3), "EQ"},
         Accepted("0", Keyed("0", "null", std::string("A\0B", 3)), {"DATA=hello"}), Entry("hello"), 0, {0, 10}},
    });
    // Short operands with no NUL behind them: the API must get copies.
    RunCases({
        {"key operands read to their length", {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ", "KEY", "4"},
         Accepted("0", Keyed("0", "buffer(256)"), {"DATA=hello", "KEY=KEY4"}), Entry("hello", "KEY4"), 0,
         {256, 10}},
    }, Ending::kJunk);
}

TEST(Receive, KeyOperandsAreCopies)
{
    gDoubles = Doubles();
    Invoke(VUMOReceive, {"Q", "S", "0", "DATA", "10", kAbsent, "K1", "EQ"});
    // Stops the test here if no call was recorded, since calls[0] would then be out of range.
    ASSERT_EQ(gDoubles.calls.size(), 1u);
    EXPECT_NE(gDoubles.calls[0].pointers["keyOperand1"], gArgPointers[6]);
    EXPECT_NE(gDoubles.calls[0].pointers["keyOperand2"], gArgPointers[7]);
}

}  // namespace
