// The code table: every code has a name and a text of its own.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "admin.h"
#include "errors.h"

// Walks the codes from 0 to DqLastCode() to check that each has its own name and text, then checks
// the fallback outside that range and that the range fits a 16-bit return.
TEST(Codes, EveryCodeHasANameAndAUniqueMessage) {
    std::set<std::string> names, meanings;
    ASSERT_GE(DqLastCode(), dq::kBadArgument);
    for (int code = 0; code <= DqLastCode(); ++code) {
        SCOPED_TRACE(code);
        const std::string name = DqCodeName(code), meaning = DqCodeMeaning(code);
        EXPECT_NE(name, "kUnknownCode");
        EXPECT_FALSE(meaning.empty());
        // insert reports false for a value already in the set, so a duplicate fails at the later
        // code.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(meanings.insert(meaning).second) << meaning;
        EXPECT_LT(meaning.size(), 200u) << "leaves room in a 256-byte message";
    }
    EXPECT_EQ(std::string(DqCodeName(DqLastCode() + 1)), "kUnknownCode");
    EXPECT_EQ(std::string(DqCodeName(-1)), "kUnknownCode");
    EXPECT_FALSE(std::string(DqCodeMeaning(32767)).empty());
}

TEST(Codes, NumbersFitTheSixteenBitReturn) {
    EXPECT_LE(DqLastCode(), 32767);
    EXPECT_EQ(dq::kOk, 0);
}
