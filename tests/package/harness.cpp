// The harness of harness.h.
#include "harness.h"

#include <string.h>

#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "dqapi.h"
#include "rexx.h"

// Runs one entry point against the test doubles and turns what it did into an Outcome that a test
// can compare. Invoke clears the old records, lays out the arguments, makes the call, gathers the
// result text, API calls and variables, then checks the rules common to all calls. The field
// helpers build the expected side with the same Bytes rendering, so both sides compare as text. A
// test scripts gDoubles before Invoke and reads its records before the next one.
const void *gResultBuffer = nullptr;
std::vector<const void *> gArgPointers;

bool operator==(const Outcome &a, const Outcome &b)
{
    return a.returned == b.returned && a.result == b.result && a.calls == b.calls &&
           a.variables == b.variables;
}

// googletest finds this through the argument's type and uses it to print both outcomes when a
// comparison fails.
void PrintTo(const Outcome &outcome, std::ostream *os)
{
    *os << "\n  returned " << outcome.returned << ", result \"" << outcome.result << "\"";
    for (const std::string &call : outcome.calls) *os << "\n  call " << call;
    for (const std::string &variable : outcome.variables) *os << "\n  set " << variable;
}

Outcome Invoke(RexxFunctionHandler *entry, const Args &args, Ending ending)
{
    // The leading digit makes an overrun visible in numbers too: "100" read one byte too far
    // becomes 1009.
    static const char kJunk[] = "9Z9Z9Z9Z";
    ClearRecords();
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<RXSTRING> argv;
    for (const Arg &arg : args) {
        // Interpreters leave a stale length in a left-out argument; it must not count.
        if (!arg) {
            argv.push_back(RXSTRING{12345, nullptr});
            continue;
        }
        // sizeof counts the NUL that ends kJunk, so the minus 1 leaves 8 bytes and the block
        // really ends without a NUL.
        const size_t tail = ending == Ending::kNul ? 1 : sizeof kJunk - 1;
        blocks.emplace_back(new char[arg->size() + tail]);
        memcpy(blocks.back().get(), arg->data(), arg->size());
        memcpy(blocks.back().get() + arg->size(), ending == Ending::kNul ? "" : kJunk, tail);
        argv.push_back(RXSTRING{arg->size(), blocks.back().get()});
    }

    gArgPointers.clear();
    for (const RXSTRING &arg : argv) gArgPointers.push_back(arg.strptr);
    char buffer[RXAUTOBUFLEN];
    memset(buffer, '#', sizeof buffer);
    gResultBuffer = buffer;
    // 999 is more than the buffer holds, so an entry point that never sets the length fails the
    // check below.
    RXSTRING result{999, buffer};
    Outcome outcome;
    outcome.returned = entry("SOMENAME", argv.size(), argv.empty() ? nullptr : argv.data(), "SESSION", &result);

    EXPECT_EQ(result.strptr, buffer) << "the result buffer was replaced";
    EXPECT_LE(result.strlength, sizeof buffer) << "the result runs past its buffer";
    // An overlong length has already failed the check above; taking 0 bytes then keeps this read
    // inside buffer.
    outcome.result = Bytes(buffer, result.strlength <= sizeof buffer ? result.strlength : 0);
    for (const ApiCall &call : gDoubles.calls) outcome.calls.push_back(call.rendered);
    for (const VariableRequest &request : gDoubles.requests)
        outcome.variables.push_back(request.name + "=" + Bytes(request.value));

    EXPECT_TRUE(gDoubles.live.empty()) << gDoubles.live.size() << " buffer(s) not released";
    EXPECT_EQ(gDoubles.badReleases, 0) << "released a buffer that was not live";
    EXPECT_LE(gDoubles.calls.size(), 1u) << "more than one API call";
    if (outcome.returned != kRefusedCode) {
        EXPECT_EQ(outcome.returned, 0u);
    } else {
        EXPECT_EQ(result.strlength, 0u) << "a refusal left a result";
        EXPECT_TRUE(gDoubles.calls.empty()) << "a refusal called the API";
        // A scripted allocation failure may itself be the cause of the refusal, and the attempt is
        // then on record.
        if (gDoubles.failAllocation == 0) {
            EXPECT_TRUE(gDoubles.allocations.empty()) << "a refusal allocated";
        }
        EXPECT_TRUE(gDoubles.requests.empty()) << "a refusal set a variable";
    }
    if (gDoubles.api.code != DQ_OK) {
        EXPECT_TRUE(gDoubles.requests.empty()) << "set a variable after a failed call";
    }
    return outcome;
}

Outcome Refused()
{
    return Outcome{kRefusedCode, "", {}, {}};
}

Outcome Accepted(const std::string &result, const std::string &call, const std::vector<std::string> &variables)
{
    return Outcome{0, result, {call}, variables};
}

std::string Text(size_t n, char c)
{
    return std::string(n, c);
}

static std::string Field(const std::string &text, size_t fieldSize)
{
    std::string field = text;
    // resize also cuts a text longer than the field, so such a text renders without any NUL run.
    field.resize(fieldSize, '\0');
    return "\"" + Bytes(field) + "\"";
}

std::string QueueField(const std::string &text) { return Field(text, 22); }
std::string SystemField(const std::string &text) { return Field(text, 9); }
std::string KeyBytes(const std::string &text) { return Field(text, 256); }

std::string Call(const std::string &function, const std::vector<std::string> &params)
{
    std::string rendered = function + "(";
    for (size_t i = 0; i < params.size(); ++i) rendered += (i ? ", " : "") + params[i];
    return rendered + ")";
}
