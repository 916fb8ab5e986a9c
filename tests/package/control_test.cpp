// VUMOStop, VUMOSetMode and VUMOGetMsg: the system name, the mode code table,
// and a message that must stay within the result buffer.
#include <gtest/gtest.h>

#include "dqapi.h"
#include "harness.h"

namespace {

// Drives three entry points through tables of argument lists, each paired with the whole outcome
// it must give. RunCases resets the doubles, scripts the API code and compares what Invoke
// gathered, while Stop and Mode render the API call that a row expects. The GetMsg test has its
// own loop because its rows also script a message and the length reported for it.
struct Case {
    const char *name;
    Args args;
    Outcome want;
    // Scripted API code; a row that omits it gets 0, so an accepted one expects the result "0".
    int16_t code = 0;
};

void RunCases(RexxFunctionHandler *entry, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Doubles drops the script and records of the row before, so the code has to be
        // set after this line or it would be lost.
        gDoubles = Doubles();
        gDoubles.api.code = c.code;
        EXPECT_EQ(Invoke(entry, c.args), c.want);
    }
}

std::string Stop(const std::string &system)
{
    return Call("QSTPDTAQ", {SystemField(system)});
}

TEST(Stop, SystemNameAndCounts)
{
    RunCases(VUMOStop, {
        {"no argument: empty system", {}, Accepted("0", Stop(""))},
        {"8-char system accepted", {Text(8, 'S')}, Accepted("0", Stop(Text(8, 'S')))},
        {"9-char system refused", {Text(9, 'S')}, Refused()},
        {"left-out system", {kAbsent}, Accepted("0", Stop(""))},
        {"two arguments refused", {"S", "X"}, Refused()},
        {"API code reaches the result", {"S"}, Accepted("-1", Stop("S")), -1},
    });
}

// The mode here is the code the API must receive, not an argument of VUMOSetMode: the arguments
// "1", "1" expect Mode(5).
std::string Mode(int mode, const std::string &system = "SYS")
{
    return Call("QSETMODE", {SystemField(system), std::to_string(mode)});
}

// Each of the two switches is on for a positive number, off for 0, empty text or text without a
// number, and unset when negative or left out. So "-1", "0" gives 2, just as a left-out second
// argument with "0" does, and two unset switches are refused.
TEST(SetMode, ModeCodeTable)
{
    RunCases(VUMOSetMode, {
        {"1, not given", {"SYS", "1"}, Accepted("0", Mode(9))},
        {"0, not given", {"SYS", "0"}, Accepted("0", Mode(8))},
        {"left out, 1", {"SYS", kAbsent, "1"}, Accepted("0", Mode(6))},
        {"left out, 0", {"SYS", kAbsent, "0"}, Accepted("0", Mode(2))},
        {"1, 1", {"SYS", "1", "1"}, Accepted("0", Mode(5))},
        {"7, 3: any positive is on", {"SYS", "7", "3"}, Accepted("0", Mode(5))},
        {"1, 0", {"SYS", "1", "0"}, Accepted("0", Mode(1))},
        {"0, 1", {"SYS", "0", "1"}, Accepted("0", Mode(4))},
        {"0, 0", {"SYS", "0", "0"}, Accepted("0", Mode(0))},
        {"-1, 0", {"SYS", "-1", "0"}, Accepted("0", Mode(2))},
        {"0, -1", {"SYS", "0", "-1"}, Accepted("0", Mode(8))},
        {"1, left out", {"SYS", "1", kAbsent}, Accepted("0", Mode(9))},
        {"empty text is off", {"SYS", ""}, Accepted("0", Mode(8))},
        {"text without a number is off", {"SYS", "yes"}, Accepted("0", Mode(8))},
        {"-1, -1 refused", {"SYS", "-1", "-1"}, Refused()},
        {"left out, left out refused", {"SYS", kAbsent, kAbsent}, Refused()},
    });
}

TEST(SetMode, CountsAndSystemName)
{
    RunCases(VUMOSetMode, {
        {"no argument refused", {}, Refused()},
        {"system alone refused", {"SYS"}, Refused()},
        {"four arguments refused", {"SYS", "1", "1", "1"}, Refused()},
        {"left-out system", {kAbsent, "1"}, Accepted("0", Mode(9, ""))},
        {"8-char system accepted", {Text(8, 'S'), "0", "0"}, Accepted("0", Mode(0, Text(8, 'S')))},
        {"9-char system refused", {Text(9, 'S'), "0", "0"}, Refused()},
        {"API code reaches the result", {"SYS", "1"}, Accepted("18", Mode(9)), DQ_BAD_MODE},
    });
}

TEST(GetMsg, TheMessageIsTheResult)
{
    const struct {
        const char *name;
        Args args;
        int16_t code;
        std::string message;
        // When empty, the double reports message.size(); a value replaces that, as -1 and 300 do
        // to give a length that disagrees with the message.
        std::optional<int16_t> messageLength;
        Outcome want;
    } cases[] = {
        {"message of the default system", {}, 0, "queue not found", {},
         Accepted("queue not found", Call("QGETMSG", {SystemField("")}))},
        {"8-char system", {Text(8, 'S')}, 0, "m", {}, Accepted("m", Call("QGETMSG", {SystemField(Text(8, 'S'))}))},
        {"9-char system refused", {Text(9, 'S')}, 0, "m", {}, Refused()},
        {"two arguments refused", {"S", "X"}, 0, "m", {}, Refused()},
        {"failed call: empty result", {"S"}, 11, "m", 1, Accepted("", Call("QGETMSG", {SystemField("S")}))},
        {"length 0: empty result", {"S"}, 0, "", {}, Accepted("", Call("QGETMSG", {SystemField("S")}))},
        {"256 bytes, the buffer's capacity", {"S"}, 0, Text(256, 'M'), {},
         Accepted(Text(256, 'M'), Call("QGETMSG", {SystemField("S")}))},
        // A faulty API: a length outside the buffer never becomes the result's.
        {"negative length: empty result", {"S"}, 0, "m", -1, Accepted("", Call("QGETMSG", {SystemField("S")}))},
        {"length above the buffer: the buffer's 256 bytes", {"S"}, 0, Text(256, 'M'), 300,
         Accepted(Text(256, 'M'), Call("QGETMSG", {SystemField("S")}))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gDoubles = Doubles();
        gDoubles.api.code = c.code;
        gDoubles.api.message = c.message;
        gDoubles.api.messageLength = c.messageLength;
        EXPECT_EQ(Invoke(VUMOGetMsg, c.args), c.want);
        // A refused call leaves no API record, so calls[0] exists only for accepted rows. Equal
        // pointers show that the API was handed the result buffer itself, not a temporary one.
        if (c.want.returned == 0) {
            EXPECT_EQ(gDoubles.calls[0].pointers["messageBuffer"], gResultBuffer);
        }
    }
}

}  // namespace
