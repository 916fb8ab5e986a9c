// VUMOSend and VUMOPut: the same cases over both twins, with and without a
// key, including what the API may read of the data and the key.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Puts VUMOSend and VUMOPut through one set of cases, as they are expected to differ only in the
// API functions they call. A Twin pairs an entry point with its non-keyed and keyed API function,
// and the tests loop over both pairs. Calls mostly go through Invoke with gDoubles replaced
// beforehand, and the outcome or the recorded pointers are then checked. The test for oversized
// lengths calls the entry point directly, with argument strings it builds itself.
struct Twin {
    RexxFunctionHandler *entry;
    const char *apiFunction;
    const char *keyedApiFunction;
};
const Twin kTwins[] = {{VUMOSend, "QSNDDTAQ", "QSNDDQKY"}, {VUMOPut, "QPUTDTAQ", "QPUTDQKY"}};

struct Case {
    const char *name;
    Args args;
    Outcome want;
    // The code the API double returns, which the function must hand on as its result.
    int16_t code = 0;
};

TEST(SendPut, ArgumentsAndWhatReachesTheApi)
{
    for (const Twin &twin : kTwins) {
        SCOPED_TRACE(twin.apiFunction);
        // Builds the expected non-keyed call for the current twin: hello gives the quoted text
        // followed by 5, the length counting NULs inside the data.
        auto plain = [&](const std::string &queue, const std::string &system, const std::string &data) {
            return Call(twin.apiFunction, {QueueField(queue), SystemField(system), "\"" + Bytes(data) + "\"",
                                           std::to_string(data.size())});
        };
        auto keyed = [&](const std::string &data, const std::string &key) {
            return Call(twin.keyedApiFunction, {QueueField("Q"), SystemField("S"), "\"" + Bytes(data) + "\"",
                                                std::to_string(data.size()), KeyBytes(key)});
        };
        // The explicit length keeps what follows the NUL; built from the literal alone, the string
        // would end after its first character.
        const std::string nulData("a\0b", 3), nulKey("K\0Y", 3), longKey = Text(300, 'L');
        // The number of arguments picks the form, so a fourth argument that is left out is refused
        // instead of being sent without a key. An empty key still goes to the keyed function, as a
        // field of NULs.
        const std::vector<Case> cases = {
            {"two arguments refused", {"Q", "S"}, Refused()},
            {"five arguments refused", {"Q", "S", "D", "K", "X"}, Refused()},
            {"three: non-keyed", {"Q", "S", "hello"}, Accepted("0", plain("Q", "S", "hello"))},
            {"21-char queue, 8-char system", {Text(21, 'Q'), Text(8, 'S'), "d"},
             Accepted("0", plain(Text(21, 'Q'), Text(8, 'S'), "d"))},
            {"22-char queue refused", {Text(22, 'Q'), "S", "d"}, Refused()},
            {"9-char system refused", {"Q", Text(9, 'S'), "d"}, Refused()},
            {"left-out names give empty fields", {kAbsent, kAbsent, "d"}, Accepted("0", plain("", "", "d"))},
            {"data left out", {"Q", "S", kAbsent}, Refused()},
            {"data empty", {"Q", "S", ""}, Accepted("0", plain("Q", "S", ""))},
            {"data with NULs whole", {"Q", "S", nulData}, Accepted("0", plain("Q", "S", nulData))},
            {"four: keyed", {"Q", "S", "hello", "K1"}, Accepted("0", keyed("hello", "K1"))},
            {"key left out: no fall-back", {"Q", "S", "hello", kAbsent}, Refused()},
            {"key empty", {"Q", "S", "hello", ""}, Accepted("0", keyed("hello", ""))},
            {"key with NULs inside kept", {"Q", "S", "d", nulKey}, Accepted("0", keyed("d", nulKey))},
            {"key longer than 256: the first 256", {"Q", "S", "d", longKey},
             Accepted("0", keyed("d", longKey.substr(0, 256)))},
            {"API code reaches the result", {"Q", "S", "d", "K"}, Accepted("-1", keyed("d", "K")), -1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            gDoubles = Doubles();
            // Set after the reset, which would otherwise put the default code back.
            gDoubles.api.code = c.code;
            EXPECT_EQ(Invoke(twin.entry, c.args), c.want);
        }
        // The double reads DQ_MAX_KEY_LENGTH bytes of the key: a short key
        // with no NUL behind it shows whether the API got a copy.
        gDoubles = Doubles();
        EXPECT_EQ(Invoke(twin.entry, {"AB", "S", "data", "K"}, Ending::kJunk),
                  Accepted("0", Call(twin.keyedApiFunction, {QueueField("AB"), SystemField("S"), "\"data\"", "4",
                                                             KeyBytes("K")})));
    }
}

TEST(SendPut, DataIsTheArgumentItselfAndTheKeyACopy)
{
    for (const Twin &twin : kTwins) {
        SCOPED_TRACE(twin.apiFunction);
        gDoubles = Doubles();
        Invoke(twin.entry, {"Q", "S", "data", "key"});
        ASSERT_EQ(gDoubles.calls.size(), 1u);
        // Data travels with its length, so the caller's storage can be passed on directly. The key
        // has no length parameter and is read at full width, which a short argument could not
        // supply.
        EXPECT_EQ(gDoubles.calls[0].pointers["data"], gArgPointers[2]);
        EXPECT_NE(gDoubles.calls[0].pointers["key"], gArgPointers[3]);
    }
}

TEST(SendPut, DataLongerThanA32BitLengthIsRefused)
{
    // Only these few bytes exist behind the huge lengths, so the refusal has to come before the
    // data is read.
    char data[] = "xyz";
    char queue[] = "Q";
    for (const Twin &twin : kTwins) {
        // The first value is one more than a signed 32-bit length can hold and the second would
        // turn into -1. The third, where unsigned long has 64 bits, would be cut to 3, the true
        // size of xyz, and so pass unnoticed if only the converted value were checked.
        for (unsigned long length : {0x80000000ul, 0xFFFFFFFFul, 0x100000003ul}) {
            SCOPED_TRACE(std::string(twin.apiFunction) + " length " + std::to_string(length));
            gDoubles = Doubles();
            ClearRecords();
            // The left-out system name is acceptable in itself, so the length is the only ground
            // for refusal.
            RXSTRING argv[] = {{1, queue}, {0, nullptr}, {length, data}};
            char buffer[RXAUTOBUFLEN];
            // Starts at 5 so that the 0 checked below must have been set by the function.
            RXSTRING result{5, buffer};
            EXPECT_EQ(twin.entry("F", 3, argv, "Q", &result), kRefusedCode);
            EXPECT_EQ(result.strlength, 0u);
            EXPECT_TRUE(gDoubles.calls.empty());
        }
    }
}

}  // namespace
