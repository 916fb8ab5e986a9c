// VUMOCreate, VUMODelete, VUMOClear and VUMOQuery: accepted and refused
// argument counts, name limits, absent against empty arguments, and what
// reaches the API and the variables.
#include <gtest/gtest.h>

#include "dqapi.h"
#include "harness.h"

namespace {

// Checks four queue functions by comparing the outcome of each argument list with the exact API
// call, result and variables expected. RunCases gives every row fresh doubles and a scripted API
// code; small builders such as NonKeyed, Keyed and Query render the expected call, padded name
// fields included. Delete and clear share one table, run once for each twin. Pointer identity and
// query outputs do not fit that row format, so those tests set up gDoubles and call Invoke
// themselves.
const std::string kQ21 = Text(21, 'Q'), kQ22 = Text(22, 'Q');
const std::string kS8 = Text(8, 'S'), kS9 = Text(9, 'S');

struct Case {
    const char *name;
    Args args;
    Outcome want;
    // What the API double returns in this row; it must come back as decimal text in the result,
    // while the entry point itself still returns 0.
    int16_t code = 0;
};

// Each row starts from a new Doubles, so no script or record carries over from the row before. The
// ending applies to all rows, which is why the cases without a closing NUL stand in tables of
// their own.
void RunCases(RexxFunctionHandler *entry, const std::vector<Case> &cases, Ending ending = Ending::kNul)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gDoubles = Doubles();
        gDoubles.api.code = c.code;
        EXPECT_EQ(Invoke(entry, c.args, ending), c.want);
    }
}

// ---- VUMODelete and VUMOClear: the same cases over both twins.

struct Twin {
    RexxFunctionHandler *entry;
    const char *apiFunction;
};
// Both functions take a queue and an optional system and differ here only in the API function they
// reach, so a row that holds for one must hold for the other.
const Twin kQueueTwins[] = {{VUMODelete, "QDLTDTAQ"}, {VUMOClear, "QCLRDTAQ"}};

TEST(DeleteClear, ArgumentsAndWhatReachesTheApi)
{
    for (const Twin &twin : kQueueTwins) {
        SCOPED_TRACE(twin.apiFunction);
        // Renders the expected call under this twin's API name, which lets the rows below stay the
        // same for both.
        auto call = [&](const std::string &queue, const std::string &system) {
            return Call(twin.apiFunction, {QueueField(queue), SystemField(system)});
        };
        RunCases(twin.entry, {
            {"no arguments refused", {}, Refused()},
            {"three arguments refused", {"Q", "S", "X"}, Refused()},
            {"one argument: empty system", {"Q"}, Accepted("0", call("Q", ""))},
            {"21-char queue accepted", {kQ21}, Accepted("0", call(kQ21, ""))},
            {"22-char queue refused", {kQ22}, Refused()},
            {"8-char system accepted", {"Q", kS8}, Accepted("0", call("Q", kS8))},
            {"9-char system refused", {"Q", kS9}, Refused()},
            {"22-char queue refused before a good system", {kQ22, "S"}, Refused()},
            {"left-out system", {"Q", kAbsent}, Accepted("0", call("Q", ""))},
            {"left-out queue", {kAbsent, "S"}, Accepted("0", call("", "S"))},
            {"empty queue as a left-out one", {"", "S"}, Accepted("0", call("", "S"))},
            {"case and blanks unchanged", {" q A ", " s "}, Accepted("0", call(" q A ", " s "))},
            {"NUL inside ends the name", {std::string("AB\0CD", 5)}, Accepted("0", call("AB", ""))},
            {"code with all bits set", {"Q"}, Accepted("-1", call("Q", "")), -1},
            {"largest code", {"Q"}, Accepted("32767", call("Q", "")), 32767},
            {"top bit alone", {"Q"}, Accepted("-32768", call("Q", "")), INT16_MIN},
        });
        // With no NUL after the text, a read past length 2 would turn the queue "AB" into
        // "AB9Z9Z9Z9Z" and the comparison would fail.
        RunCases(twin.entry, {
            {"names read to their length", {"AB", "SYS"}, Accepted("0", call("AB", "SYS"))},
        }, Ending::kJunk);
    }
}

// ---- VUMOCreate

std::string NonKeyed(const std::string &queue, const std::string &text, const std::string &numbers = "100, 0, 1, 0, 1")
{
    // The numbers are arguments 3 to 7 already joined with the separator that Call uses, so one
    // string fills five parameters of the rendered call.
    return Call("QCRTDTAQ", {QueueField(queue), SystemField("S"), numbers, "\"" + text + "\""});
}

// The keyed call has no place for argument 4: from "100", "0", "1", "0", "1" it takes 100, 1, 0,
// 1, and the key length follows the text.
std::string Keyed(const std::string &text, const std::string &numbers = "100, 1, 0, 1", const std::string &keyLength = "16")
{
    return Call("QCRTDQKY", {QueueField("Q"), SystemField("S"), numbers, "\"" + text + "\"", keyLength});
}

// The argument count alone picks the form: seven or eight make the non-keyed call, nine the keyed
// one, and six or ten are refused. With nine, a left-out key length is therefore refused rather
// than falling back to the non-keyed form, while an empty one counts as 0.
TEST(Create, ArgumentCountsAndForms)
{
    RunCases(VUMOCreate, {
        {"six arguments refused", {"Q", "S", "100", "0", "1", "0"}, Refused()},
        {"ten arguments refused", {"Q", "S", "100", "0", "1", "0", "1", "T", "16", "X"}, Refused()},
        {"seven: non-keyed with the empty text", {"Q", "S", "100", "0", "1", "0", "1"}, Accepted("0", NonKeyed("Q", ""))},
        {"eight: non-keyed with the text", {"Q", "S", "100", "0", "1", "0", "1", "my queue"},
         Accepted("0", NonKeyed("Q", "my queue"))},
        {"eight, text left out", {"Q", "S", "100", "0", "1", "0", "1", kAbsent}, Accepted("0", NonKeyed("Q", ""))},
        {"eight, text empty", {"Q", "S", "100", "0", "1", "0", "1", ""}, Accepted("0", NonKeyed("Q", ""))},
        {"nine: keyed", {"Q", "S", "100", "0", "1", "0", "1", "keyed", "16"}, Accepted("0", Keyed("keyed"))},
        {"nine, fourth left out: never read", {"Q", "S", "100", kAbsent, "1", "0", "1", "keyed", "16"},
         Accepted("0", Keyed("keyed"))},
        {"nine, text left out", {"Q", "S", "100", "0", "1", "0", "1", kAbsent, "16"}, Accepted("0", Keyed(""))},
        {"nine, key length left out: no fall-back", {"Q", "S", "100", "0", "1", "0", "1", "T", kAbsent}, Refused()},
        {"nine, key length empty", {"Q", "S", "100", "0", "1", "0", "1", "T", ""}, Accepted("0", Keyed("T", "100, 1, 0, 1", "0"))},
        {"API code reaches the result", {"Q", "S", "100", "0", "1", "0", "1"}, Accepted("-1", NonKeyed("Q", "")), -1},
    });
}

// Left out and empty differ for numbers: a left-out one that the form needs is refused, an empty
// one is 0. Left-out names are accepted as empty fields. Argument 3 has 32 bits, so 70000 arrives
// whole; arguments 4 to 7 keep their low 16 bits, so 65535 becomes -1, 70000 becomes 4464 and
// 32768 becomes -32768.
TEST(Create, PresenceNamesAndConversions)
{
    RunCases(VUMOCreate, {
        {"21-char queue accepted", {kQ21, "S", "100", "0", "1", "0", "1"}, Accepted("0", NonKeyed(kQ21, ""))},
        {"22-char queue refused", {kQ22, "S", "100", "0", "1", "0", "1"}, Refused()},
        {"9-char system refused", {"Q", kS9, "100", "0", "1", "0", "1"}, Refused()},
        {"left-out names give empty fields", {kAbsent, kAbsent, "1", "0", "0", "0", "0"},
         Accepted("0", Call("QCRTDTAQ", {QueueField(""), SystemField(""), "1, 0, 0, 0, 0", "\"\""}))},
        {"argument 3 left out", {"Q", "S", kAbsent, "0", "1", "0", "1"}, Refused()},
        {"argument 3 empty is 0", {"Q", "S", "", "0", "1", "0", "1"}, Accepted("0", NonKeyed("Q", "", "0, 0, 1, 0, 1"))},
        {"argument 3 without digits is 0", {"Q", "S", "abc", "0", "1", "0", "1"},
         Accepted("0", NonKeyed("Q", "", "0, 0, 1, 0, 1"))},
        {"argument 4 left out, non-keyed", {"Q", "S", "100", kAbsent, "1", "0", "1"}, Refused()},
        {"argument 4 empty, non-keyed", {"Q", "S", "100", "", "1", "0", "1"}, Accepted("0", NonKeyed("Q", "", "100, 0, 1, 0, 1"))},
        {"argument 5 left out", {"Q", "S", "100", "0", kAbsent, "0", "1"}, Refused()},
        {"argument 6 left out", {"Q", "S", "100", "0", "1", kAbsent, "1"}, Refused()},
        {"argument 7 left out", {"Q", "S", "100", "0", "1", "0", kAbsent}, Refused()},
        {"argument 5 left out, keyed", {"Q", "S", "100", "0", kAbsent, "0", "1", "T", "16"}, Refused()},
        {"16-bit arguments cut, not refused", {"Q", "S", "70000", "65535", "70000", "32768", "-32769"},
         Accepted("0", NonKeyed("Q", "", "70000, -1, 4464, -32768, 32767"))},
        {"a long text reaches the API whole", {"Q", "S", "100", "0", "1", "0", "1", Text(1000, 't')},
         Accepted("0", NonKeyed("Q", Text(1000, 't')))},
    });
    // A number read past its length would show here as well: "100" followed by the junk would come
    // out as 1009.
    RunCases(VUMOCreate, {
        {"names and numbers read to their length", {"AB", "S", "100", "0", "1", "0", "1"},
         Accepted("0", NonKeyed("AB", ""))},
    }, Ending::kJunk);
}

TEST(Create, TextIsTheArgumentItselfOrTheEmptyText)
{
    gDoubles = Doubles();
    Invoke(VUMOCreate, {"Q", "S", "100", "0", "1", "0", "1", "T"});
    ASSERT_EQ(gDoubles.calls.size(), 1u);
    // gArgPointers counts from 0, so index 7 is argument 8. The rendered call would look the same
    // for a copy; only the address shows that the text was passed on in place.
    EXPECT_EQ(gDoubles.calls[0].pointers["text"], gArgPointers[7]) << "argument 8 was copied";

    Invoke(VUMOCreate, {"Q", "S", "100", "0", "1", "0", "1", kAbsent});
    ASSERT_EQ(gDoubles.calls.size(), 1u);
    // Invoke has returned and its argument blocks are gone, so the empty text must live in storage
    // that outlasts the call for the read below to be valid.
    const char *const empty = static_cast<const char *>(gDoubles.calls[0].pointers["text"]);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*empty, '\0');
}

// ---- VUMOQuery

std::string Query(const std::string &queue, const std::string &system)
{
    return Call("QQRYDTAQ", {QueueField(queue), SystemField(system)});
}

TEST(Query, ArgumentsAndRefusals)
{
    // A failed query is still an accepted call: its code becomes the result, such as "1" for
    // DQ_NO_QUEUE, and only the variables are missing, which Accepted expects by default.
    RunCases(VUMOQuery, {
        {"no arguments refused", {}, Refused()},
        {"three arguments refused", {"Q", "S", "X"}, Refused()},
        {"22-char queue refused", {kQ22}, Refused()},
        {"9-char system refused", {"Q", kS9}, Refused()},
        {"failed call sets nothing", {kQ21, kS8}, Accepted("1", Query(kQ21, kS8)), DQ_NO_QUEUE},
        {"code with all bits set", {"Q"}, Accepted("-1", Query("Q", "")), -1},
        {"left-out queue", {kAbsent, "S"}, Accepted("5", Query("", "S")), DQ_WRONG_KIND},
    });
}

// DQ_TEXT ends at the first NUL or after 52 bytes. 51 characters and a NUL fill the field exactly
// and give 51; 52 characters leave no room for a NUL, so only the size limit can end the text. The
// numbers must keep their sign, hence the extremes.
TEST(Query, SetsTheSixVariablesInOrder)
{
    const struct {
        const char *name;
        int32_t maxEntryLength;
        int16_t seq, force, sender, keyLength;
        std::string text;
        // The order matters: Outcome compares the variables as a list, in the order they were set.
        std::vector<std::string> variables;
    } cases[] = {
        {"ordinary values", 100, 0, 1, 0, 0, std::string("A queue\0", 8),
         {"DQ_MAXLEN=100", "DQ_SEQ=0", "DQ_FORCE=1", "DQ_SENDER=0", "DQ_TEXT=A queue", "DQ_KEYLEN=0"}},
        {"signed extremes", INT32_MIN, -1, INT16_MIN, 32767, 256, std::string(1, '\0'),
         {"DQ_MAXLEN=-2147483648", "DQ_SEQ=-1", "DQ_FORCE=-32768", "DQ_SENDER=32767", "DQ_TEXT=", "DQ_KEYLEN=256"}},
        {"51-char text", 0, 2, 0, 1, 16, Text(51, 'T') + '\0',
         {"DQ_MAXLEN=0", "DQ_SEQ=2", "DQ_FORCE=0", "DQ_SENDER=1", "DQ_TEXT=" + Text(51, 'T'), "DQ_KEYLEN=16"}},
        {"unended text stops at 52 bytes", 1, 0, 0, 0, 0, Text(52, 'U'),
         {"DQ_MAXLEN=1", "DQ_SEQ=0", "DQ_FORCE=0", "DQ_SENDER=0", "DQ_TEXT=" + Text(52, 'U'), "DQ_KEYLEN=0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gDoubles = Doubles();
        gDoubles.api.maxEntryLength = c.maxEntryLength;
        gDoubles.api.seq = c.seq;
        gDoubles.api.force = c.force;
        gDoubles.api.sender = c.sender;
        gDoubles.api.keyLength = c.keyLength;
        gDoubles.api.text = c.text;
        gDoubles.poolCode = 1;  // a variable that fails must not stop the rest
        EXPECT_EQ(Invoke(VUMOQuery, {"Q"}), Accepted("0", Query("Q", ""), c.variables));
        // The request code is not part of Outcome, so the comparison above would not notice a
        // wrong one.
        for (const VariableRequest &request : gDoubles.requests) EXPECT_EQ(request.code, RXSHV_SYSET);
    }
}

}  // namespace
