// A password never shows, however a location spells it: the engine's one
// masking rule (DqAdminMask), the same that DqAdminLocation and the
// messages follow.
#include <gtest/gtest.h>

#include "admin.h"
#include "engine_env.h"
#include "errors.h"

namespace enginetest {
namespace {

// Masks one location into a buffer of DQ_LOCATION_SIZE bytes and returns it as a string. A nonzero
// return code is recorded with EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
std::string masked(const std::string &location) {
    char out[DQ_LOCATION_SIZE];
    EXPECT_EQ(DqAdminMask(location.c_str(), out), 0);
    return out;
}

TEST(Masking, NoSpellingOfAPasswordShows) {
    struct Case { const char *name; const char *location; const char *shown; };
    const Case cases[] = {
        {"user part", "postgresql://u:S3cr3t@h/db", "postgresql://u:***@h/db"},
        {"user part percent-encoded", "postgresql://u:S%33cr3t@h/db", "postgresql://u:***@h/db"},
        {"unencoded slash in the user part", "postgresql://u:pa/ss@h/db", "postgresql://u:***@h/db"},
        {"unencoded @ in the user part", "postgresql://u:p@ss@h:5432/db", "postgresql://u:***@h:5432/db"},
        {"parameter", "postgres://u@h/db?password=S3cr3t&sslmode=require",
         "postgres://u@h/db?password=***&sslmode=require"},
        {"parameter name percent-encoded", "postgresql://u@h/db?%70assword=S3cr3t",
         "postgresql://u@h/db?%70assword=***"},
        {"parameter name and value encoded", "postgresql://u@h/db?pass%77ord=S%33cr3t&connect_timeout=5",
         "postgresql://u@h/db?pass%77ord=***&connect_timeout=5"},
        {"parameter twice", "postgresql://h/db?password=one&sslmode=require&password=two",
         "postgresql://h/db?password=***&sslmode=require&password=***"},
        {"unknown parameter: libpq cannot read it", "postgresql://u:S3cr3t@h/db?x=1", "postgresql://h/***"},
        {"password quoted elsewhere", "postgresql://u:S3cr3t@h/db?application_name=S3cr3t",
         "postgresql://u:***@h/db?application_name=***"},
        {"invalid escape: libpq cannot read it", "postgresql://u@h.example:5432/db?password=S%zz3",
         "postgresql://h.example:5432/***"},
        {"mistyped scheme", "postgres:/u:S3cr3t@h/db", "postgres:***"},
        {"scheme without slashes", "postgresql:h/db?password=S3cr3t", "postgresql:***"},
        {"unknown scheme", "mysql://u:S3cr3t@h/db", "mysql://h/***"},
        {"no password", "postgresql://u@h:5432/db?sslmode=require", "postgresql://u@h:5432/db?sslmode=require"},
        {"key and value form", "host=h password=S3cr3t dbname=q", "host=h password=*** dbname=q"},
        {"file store", "sqlite:/var/lib/u:x@y/q.db", "sqlite:/var/lib/u:x@y/q.db"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = masked(c.location);
        EXPECT_EQ(shown, c.shown);
        // Every secret is looked for in every row, not only in the row that uses it. A new row
        // must therefore not have "one" or "two" in its expected text: a host called "zone" would
        // fail here.
        for (const char *secret : {"S3cr3t", "S%33cr3t", "pa/ss", "p@ss", "S%zz3", "one", "two"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
    // Each null argument is tried on its own, with the other one valid, so that one check cannot
    // hide the absence of the other.
    char out[DQ_LOCATION_SIZE];
    EXPECT_EQ(DqAdminMask(nullptr, out), dq::kBadArgument);
    EXPECT_EQ(DqAdminMask("x", nullptr), dq::kBadArgument);
}

// The same rule holds where the engine shows a location of the systems
// file, and in the message of a call that fails on it.
TEST(Masking, LocationsAndMessagesFollowTheRule) {
    TempHome home;
    // Each line is a system name, a space and its location. The three take different paths through
    // the rule: an encoded parameter name, a slash inside the user part, and an escape that libpq
    // cannot read.
    home.writeSystems("A postgresql://u@127.0.0.1:1/db?%70assword=S3cr3t&connect_timeout=1\n"
                      "B postgresql://u:pa/ss@127.0.0.1:1/db?connect_timeout=1\n"
                      "C postgresql://u@127.0.0.1:1/db?password=S%zz3\n");
    for (const char *system : {"A", "B", "C"}) {
        SCOPED_TRACE(system);
        home.uses(system);
        char location[DQ_LOCATION_SIZE];
        ASSERT_EQ(DqAdminLocation(SystemField(system), location), 0);
        // The create has to fail, since it is the failure that leaves the message read by
        // messageOf just below.
        EXPECT_NE(QCRTDTAQ(QueueField("Q"), SystemField(system), 10, 0, 0, 0, 0, ""), 0);
        for (const std::string &shown : {std::string(location), messageOf(system)})
            for (const char *secret : {"S3cr3t", "pa/ss", "S%zz3"})
                EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace enginetest
