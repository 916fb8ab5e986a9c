// The package helpers on their own: argument tests, name and key fields, the
// numeric conversions, decimal text, the result code and variable requests.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "doubles.h"
#include "helpers.h"

namespace {

// The RXSTRING of a text that outlives it (never of a temporary).
RXSTRING Rx(const std::string &text)
{
    return RXSTRING{text.size(), const_cast<char *>(text.c_str())};
}
// Deleted so that passing a temporary string does not compile: the RXSTRING would point into text
// already destroyed. Literals go to the overload below, which measures with strlen and so ends at
// the first NUL.
RXSTRING Rx(std::string &&) = delete;
RXSTRING Rx(const char *text)
{
    return RXSTRING{strlen(text), const_cast<char *>(text)};
}

const RXSTRING kAbsentArg = {0, nullptr};

// Built from a count, because a literal of NULs turned into a string would end at its first byte
// and come out empty.
std::string Nuls(size_t n)
{
    return std::string(n, '\0');
}

// Positions count from 1: position 1 gives a and position 3 the two bytes of c, while 0 and
// positions above the count give a null pointer.
TEST(ArgAt, PositionsBeyondTheCountAndLeftOutArgumentsAreAbsent)
{
    char a[] = "A", c[] = "CC";
    const RXSTRING argv[] = {{1, a}, {77, nullptr}, {2, c}};
    EXPECT_EQ(ArgAt(argv, 3, 1).strptr, a);
    EXPECT_EQ(ArgAt(argv, 3, 3).strlength, 2u);
    const RXSTRING leftOut = ArgAt(argv, 3, 2);
    EXPECT_EQ(leftOut.strptr, nullptr);
    EXPECT_EQ(leftOut.strlength, 0u) << "a stale length of a left-out argument counts";
    // Slot 3 does exist in argv, but a count of 2 must hide it; getting c back would mean the
    // count was ignored.
    EXPECT_EQ(ArgAt(argv, 2, 3).strptr, nullptr) << "read past the count";
    EXPECT_EQ(ArgAt(argv, 3, 0).strptr, nullptr);
}

// A field keeps one byte for the closing NUL, so 21 characters is the longest name for 22 bytes
// and 8 the longest for 9.
TEST(NameFits, LengthMustBeBelowTheFieldSizeAndAbsentPasses)
{
    const std::string q21(21, 'Q'), q22(22, 'Q');
    const struct { const char *name; RXSTRING arg; size_t fieldSize; bool fits; } cases[] = {
        {"21 in 22", Rx(q21), 22, true},
        {"22 in 22", Rx(q22), 22, false},
        {"8 in 9", Rx("SYSTEM08"), 9, true},
        {"9 in 9", Rx("SYSTEM009"), 9, false},
        {"empty", Rx(""), 9, true},
        {"absent with a stale length", RXSTRING{500, nullptr}, 9, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NameFits(c.arg, c.fieldSize), c.fits);
    }
    // Presence depends on the pointer, not the length: both arguments here have length 0, but only
    // the empty text has somewhere to point.
    EXPECT_TRUE(IsPresent(Rx("")));
    EXPECT_FALSE(IsPresent(kAbsentArg));
}

TEST(CopyNameField, CopiesUpToNulOrLengthAndPadsWithNul)
{
    // The explicit 5 keeps the NUL and the "cd" after it; built from the bare literal, the string
    // would stop at "ab" and the row would test nothing new.
    const std::string withNul("ab\0cd", 5), longer = "abcdef", q21(21, 'Q');
    const struct { const char *name; RXSTRING arg; size_t fieldSize; std::string field; } cases[] = {
        {"absent", kAbsentArg, 9, Nuls(9)},
        {"two characters", Rx("ab"), 9, "ab" + Nuls(7)},
        {"21 characters", Rx(q21), 22, q21 + Nuls(1)},
        {"NUL as third byte ends the name", Rx(withNul), 9, "ab" + Nuls(7)},
        {"case and blanks kept", Rx(" qA b "), 22, " qA b " + Nuls(16)},
        {"stops at the length without a NUL", RXSTRING{3, const_cast<char *>(longer.c_str())}, 9, "abc" + Nuls(6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char field[32];
        // The 'X' fill exposes padding that was never written as well as a write past the end. 32
        // bytes leave room to look beyond the largest field, 22.
        memset(field, 'X', sizeof field);
        CopyNameField(field, c.arg, c.fieldSize);
        EXPECT_EQ(std::string(field, c.fieldSize), c.field);
        EXPECT_EQ(field[c.fieldSize], 'X') << "wrote past the field";
    }
}

// Unlike a name, a key may hold NULs: all four bytes of "K\0Y\0" must arrive before the padding
// starts. A key that is too long is cut to 256 bytes, not refused.
TEST(CopyKeyField, CopiesTheArgumentsBytesExactlyAndPadsToTheMaximumKeyLength)
{
    const std::string withNuls("K\0Y\0", 4), longKey(300, 'L'), beyond = "AB";
    const struct { const char *name; RXSTRING arg; std::string bytes; } cases[] = {
        {"absent", kAbsentArg, ""},
        {"empty", Rx(""), ""},
        {"NULs inside kept", Rx(withNuls), withNuls},
        {"only its length is copied", RXSTRING{1, const_cast<char *>(beyond.c_str())}, "A"},
        {"256 bytes", RXSTRING{256, const_cast<char *>(longKey.c_str())}, longKey.substr(0, 256)},
        {"longer than 256: the first 256", Rx(longKey), longKey.substr(0, 256)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KeyField field;
        memset(field, 'X', sizeof field);
        CopyKeyField(field, c.arg);
        std::string want = c.bytes;
        want.resize(sizeof field, '\0');
        EXPECT_EQ(std::string(field, sizeof field), want);
    }
}

// Leading white space is skipped, one sign is allowed, and digits are read up to the first other
// character; with no digits the value is 0. Overflow wraps to the low bits instead of being
// refused: as 16 bits, 70000 - 65536 = 4464 and -32769 + 65536 = 32767; as 32 bits, 4294967338 -
// 4294967296 = 42.
TEST(NumericConversion, FollowsTheTable)
{
    // The literals with \xA0 and \x85 are split before "42" because a hex escape would otherwise
    // take the digits as part of itself.
    const struct { std::string text; int32_t int32; int16_t int16; } cases[] = {
        {"42", 42, 42},
        {"  \t42", 42, 42},
        {"\n\v\f\r42", 42, 42},
        {"-42", -42, -42},
        {"+42", 42, 42},
        {"42abc", 42, 42},
        {"1.9", 1, 1},
        {"1E3", 1, 1},
        {"", 0, 0},
        {"abc", 0, 0},
        {"- 5", 0, 0},
        {"+-5", 0, 0},
        {"--5", 0, 0},
        {"0x1F", 0, 0},
        {"\xA0" "42", 0, 0},
        {"\x85" "42", 0, 0},
        {"65535", 65535, -1},
        {"70000", 70000, 4464},
        {"32768", 32768, -32768},
        {"-32769", -32769, 32767},
        {"2147483647", 2147483647, -1},
        {"2147483648", INT32_MIN, 0},
        {"4294967295", -1, -1},
        {"4294967296", 0, 0},
        {"4294967338", 42, 42},
        {"-2147483648", INT32_MIN, 0},
        {"007", 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(ToInt32(Rx(c.text)), c.int32);
        EXPECT_EQ(ToInt16(Rx(c.text)), c.int16);
    }
}

TEST(NumericConversion, StopsAtTheArgumentsLength)
{
    const std::string text = "  -427";
    // One text seen through shorter and shorter lengths: 6 bytes give -427, 5 give -42, and 3
    // leave only the blanks and the sign, which is 0.
    const struct { size_t length; int32_t value; } cases[] = {{6, -427}, {5, -42}, {3, 0}, {2, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        EXPECT_EQ(ToInt32(RXSTRING{c.length, const_cast<char *>(text.c_str())}), c.value);
    }
    EXPECT_EQ(ToInt32(kAbsentArg), 0);
}

TEST(DecimalFormatting, SignedTextWithoutPaddingOrPlus)
{
    const struct { int16_t value; const char *text; } shorts[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {32767, "32767"}, {-32768, "-32768"}};
    for (const auto &c : shorts) {
        char buffer[kDecimalSize];
        EXPECT_EQ(FormatInt16(buffer, sizeof buffer, c.value), strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
    // INT32_MIN gives the longest text, 11 characters, and kDecimalSize has to hold its NUL as
    // well, since the text is compared as a C string.
    const struct { int32_t value; const char *text; } longs[] = {
        {0, "0"}, {100, "100"}, {-1, "-1"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const auto &c : longs) {
        char buffer[kDecimalSize];
        EXPECT_EQ(FormatInt32(buffer, sizeof buffer, c.value), strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(SetResultCode, WritesTheSignedCodeIntoTheResultBuffer)
{
    // The codes are written as bit patterns to show that the top bit is the sign: 0x8000 must read
    // -32768, not 32768.
    const struct { uint16_t bits; const char *text; } cases[] = {
        {0, "0"}, {32767, "32767"}, {0x8000, "-32768"}, {0xFFFF, "-1"}, {15, "15"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[RXAUTOBUFLEN];
        memset(buffer, '#', sizeof buffer);
        RXSTRING result{999, buffer};
        SetResultCode(&result, static_cast<int16_t>(c.bits));
        EXPECT_EQ(result.strptr, buffer);
        EXPECT_EQ(std::string(result.strptr, result.strlength), c.text);
        // The longest code, "-32768", takes six bytes and a NUL makes seven, so the fill from byte
        // 7 on must be untouched.
        EXPECT_EQ(std::string(buffer + 7, 8), "########") << "wrote more than 7 bytes";
    }
}

class SetRexxVariableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gDoubles is shared by all tests in the program, so a shvret or poolCode scripted
        // elsewhere would otherwise still be in force here.
        gDoubles = Doubles();
        ClearRecords();
    }
};

TEST_F(SetRexxVariableTest, OneSymbolicSetRequestWithTheValueWhole)
{
    // NULs inside and at the end show that the value is taken by its length: strlen would give 1
    // instead of 4.
    const std::string value("a\0b\0", 4);
    SetRexxVariable(Rx("stem.i"), value.data(), value.size());
    // A length of 0 sets the empty string even though the pointer leads to text.
    SetRexxVariable(Rx("EMPTY"), "ignored", 0);
    ASSERT_EQ(gDoubles.requests.size(), 2u);
    const VariableRequest &first = gDoubles.requests[0];
    EXPECT_EQ(first.name, "stem.i");
    EXPECT_EQ(first.value, value);
    EXPECT_EQ(first.valueLengthWord, 4u);
    EXPECT_EQ(first.code, RXSHV_SYSET);
    EXPECT_FALSE(first.chained);
    EXPECT_EQ(gDoubles.requests[1].value, "");
    EXPECT_EQ(gDoubles.requests[1].valueLengthWord, 0u);
}

TEST_F(SetRexxVariableTest, NullValueSetsTheEmptyStringWithAPointerToText)
{
    SetRexxVariable(Rx("V"), nullptr, 0);
    ASSERT_EQ(gDoubles.requests.size(), 1u);
    // The fake host records an empty value for a null pointer too, so only valueNull can tell the
    // two apart.
    EXPECT_FALSE(gDoubles.requests[0].valueNull);
    EXPECT_EQ(gDoubles.variables["V"], "");
}

// The two scripted codes differ so that the returned value shows its source: 0x04 comes from
// shvret, 99 would be the pool's own return code.
TEST_F(SetRexxVariableTest, GivesBackTheReturnFieldAndIgnoresThePoolsCode)
{
    gDoubles.shvret = 0x04;
    gDoubles.poolCode = 99;
    EXPECT_EQ(SetRexxVariable(Rx("V"), "x", 1), 0x04);
}

// Whichever end comes first counts: "AB\0C" has length 4 but is sent as AB, and NAMEXYZ with
// length 4 is sent as NAME.
TEST_F(SetRexxVariableTest, NameEndsAtItsNulOrItsLength)
{
    const std::string withNul("AB\0C", 4), longer = "NAMEXYZ";
    SetRexxVariable(Rx(withNul), "x", 1);
    SetRexxVariable(RXSTRING{4, const_cast<char *>(longer.c_str())}, "y", 1);
    ASSERT_EQ(gDoubles.requests.size(), 2u);
    EXPECT_EQ(gDoubles.requests[0].name, "AB");
    EXPECT_EQ(gDoubles.requests[1].name, "NAME");
}

}  // namespace
