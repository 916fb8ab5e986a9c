// The text of a message as formatMessage builds it: a detail too long for
// 256 bytes is cut without splitting a UTF-8 character, and a detail with
// an action of its own puts it in the place of the code's usual one.
#include <string>

#include <gtest/gtest.h>

#include "errors.h"
#include "messages.h"

namespace {

// Whether text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool validUtf8(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        size_t more = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
        if (more == 9 || lead == 0xC0 || lead == 0xC1 || lead > 0xF4 || (more > 0 && at + more >= text.size()))
            return false;
        uint32_t point = more == 0 ? lead : lead & (0x3F >> more);
        for (size_t i = 1; i <= more; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        at += 1 + more;
    }
    return true;
}

// A detail of one word, far too long to fit, of 2-byte characters that
// start at an even or an odd byte: the cut lands inside a character at one
// of the two alignments, whatever the length of the rest.
TEST(MessageText, LongDetailOfTwoByteCharactersIsCutBetweenCharacters) {
    std::string word;
    for (int i = 0; i < 300; ++i) word += "\xC3\xA9";   // é
    for (const char *before : {"", "x"}) {
        SCOPED_TRACE(*before ? "odd alignment" : "even alignment");
        const std::string message = dq::formatMessage(dq::kStoreFailed, "Q", "SYS", before + word);
        EXPECT_LE(message.size(), dq::kLongestMessage);
        EXPECT_TRUE(validUtf8(message)) << message;
        EXPECT_NE(message.find("\xC3\xA9..."), std::string::npos) << "not cut after a whole character: " << message;
    }
}

// The code's own action follows a plain detail; a detail's action after
// kOwnAction replaces it, and the mark itself never shows.
TEST(MessageText, DetailWithAnActionOfItsOwnReplacesTheCodesAction) {
    const std::string usual = dq::codeAction(dq::kAccessDenied);
    std::string plain = dq::formatMessage(dq::kAccessDenied, "Q", "SYS", "queue made with access 0");
    EXPECT_NE(plain.find(usual.substr(1)), std::string::npos) << plain;

    const std::string own = dq::formatMessage(dq::kAccessDenied, "Q", "SYS",
                                              std::string("the role bob is no member of dq_client") + dq::kOwnAction +
                                                  "have an administrator let it in");
    EXPECT_EQ(own,
              "Access to the data queue refused (code 10): the role bob is no member of dq_client;"
              " queue \"Q\" on system \"SYS\". Have an administrator let it in.");
}

}  // namespace
