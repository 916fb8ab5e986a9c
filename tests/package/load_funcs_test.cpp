// VUMOLoadFuncs: the ten registrations, in table order, and its refusals.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Holds VUMOLoadFuncs to one fixed list of registrations, which the fake host records as function,
// library and entry name, and checks that a call with arguments registers nothing.
const std::vector<std::string> kRegistrations = {
    "VUMOCreate VOVUZAZU VUMOCreate",   "VUMODelete VOVUZAZU VUMODelete",
    "VUMOClear VOVUZAZU VUMOClear",     "VUMOPut VOVUZAZU VUMOPut",
    "VUMOSend VOVUZAZU VUMOSend",       "VUMOReceive VOVUZAZU VUMOReceive",
    "VUMOSetMode VOVUZAZU VUMOSetMode", "VUMOGetMsg VOVUZAZU VUMOGetMsg",
    "VUMOQuery VOVUZAZU VUMOQuery",     "VUMOStop VOVUZAZU VUMOStop",
};

TEST(LoadFuncs, RegistersTheTenInTableOrderWhateverRegistrationReports)
{
    const struct { const char *name; unsigned long registerCode; } cases[] = {
        {"registrations succeed", 0},
        {"every registration fails", 1},
        {"called again after failures", 0},
    };
    // Reset once, not in each row, so that the third call really follows failed ones. Invoke still
    // clears the records, so each row is compared with a full new list.
    gDoubles = Doubles();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gDoubles.registerCode = c.registerCode;
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(Invoke(VUMOLoadFuncs, {}), (Outcome{0, "", {}, {}}));
        EXPECT_EQ(gDoubles.registrations, kRegistrations);
    }
}

TEST(LoadFuncs, AnyArgumentIsRefusedAndRegistersNothing)
{
    // A left-out argument still counts: its pointer is null, but the argument count is 1.
    const struct { const char *name; Args args; } cases[] = {
        {"one argument", {"x"}},
        {"one left-out argument", {kAbsent}},
        {"two left-out arguments", {kAbsent, kAbsent}},
    };
    gDoubles = Doubles();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Invoke(VUMOLoadFuncs, c.args), Refused());
        EXPECT_TRUE(gDoubles.registrations.empty());
    }
}

}  // namespace
