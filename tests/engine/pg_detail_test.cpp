// The explanation texts of the server backend: one line of sentences, no
// secret left in them, whatever the secret looks like, and the schemas a
// search path names.
#include <gtest/gtest.h>

#include "postgres/detail.h"

namespace enginetest {
namespace {

TEST(PgDetail, SecretsAreReplacedWhateverTheyLookLike) {
    struct Case { const char *name; const char *text; std::vector<std::string> secrets; const char *want; };
    const Case cases[] = {
        {"plain", "password for pw-1 failed", {"pw-1"}, "password for *** failed"},
        {"twice", "a s3cr3t b s3cr3t", {"s3cr3t"}, "a *** b ***"},
        {"one star", "x * y", {"*"}, "x *** y"},
        {"three stars", "***", {"***"}, "***"},
        {"empty secret ignored", "keep this", {""}, "keep this"},
        {"lines folded into sentences", "line one\n\tline  two \n", {}, "line one. line two"},
        {"libpq's two lines",
         "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n"
         "connection to server at \"::1\", port 1 failed: Connection refused\n", {},
         "Connection refused. Is the server running on that host and accepting TCP/IP connections? "
         "connection to server at \"::1\", port 1 failed: Connection refused"},
        {"punctuated lines kept", "done;\nnext:\n  last.\n", {}, "done; next: last."},
        {"no text", nullptr, {"pw"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dq::pgsql::cleaned(c.text, c.secrets), c.want);
    }
}

// The schemas a search path names, read as the server reads the setting,
// for telling a schema closed to the role from a missing one.
TEST(PgDetail, SearchPathNamesItsSchemasAsTheServerReadsThem) {
    struct Case { const char *name; const char *setting; std::vector<std::string> want; };
    const Case cases[] = {
        {"the default", "\"$user\", public", {"dqnone", "public"}},
        {"unquoted in lower case", "Orders,Q2", {"orders", "q2"}},
        {"quoted as written", "\"Big, \"\"quoted\"\"\" ,x", {"Big, \"quoted\"", "x"}},
        {"unquoted $user", "$user", {"dqnone"}},
        {"blanks around", "  a  ,\tb  ", {"a", "b"}},
        {"empty", "", {}},
        {"stops at an unclosed quote", "a, \"b", {"a"}},
        {"stops at an empty name", "a,,b", {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dq::pgsql::searchPathSchemas(c.setting, "dqnone"), c.want);
    }
}

}  // namespace
}  // namespace enginetest
