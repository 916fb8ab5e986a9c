// Calling an entry point the way the interpreter does, and gathering all that
// the call made visible, so that one comparison checks a whole case.
#ifndef VUMO_TESTS_HARNESS_H
#define VUMO_TESTS_HARNESS_H

#include <optional>
#include <string>
#include <vector>

#include "doubles.h"
#include "entry_points.h"

// The return value that makes the interpreter raise error 40.
constexpr unsigned long kRefusedCode = 40;

// An argument's text, or std::nullopt for one the procedure left out.
using Arg = std::optional<std::string>;
using Args = std::vector<Arg>;
inline const Arg kAbsent = std::nullopt;

// How the argument texts are laid out in memory.
enum class Ending {
    kNul,  // each in a block of its length plus a NUL, as the interpreter passes them
    kJunk, // each in a block of its length plus "9Z9Z9Z9Z" and no NUL, which a
           // read past the length turns into a wrong value or a sanitizer report
};

// All that a call makes visible.
struct Outcome {
    unsigned long returned = 0;
    std::string result;                  // Bytes() of the result text
    std::vector<std::string> calls;      // rendered API calls
    std::vector<std::string> variables;  // NAME=Bytes(value), in the order set
};

bool operator==(const Outcome &a, const Outcome &b);
void PrintTo(const Outcome &outcome, std::ostream *os);

// The result buffer's and the arguments' addresses in the last Invoke, to
// compare with the pointers the API received (they are gone after the call).
extern const void *gResultBuffer;
extern std::vector<const void *> gArgPointers;

// Call `entry` with `args`, after clearing the records, and gather its outcome.
// Also checks what holds for every call: the result buffer is kept; every
// buffer is released; at most one API call; a refusal leaves the result
// empty and calls, allocates and sets nothing; a non-zero API code sets no
// variable.
Outcome Invoke(RexxFunctionHandler *entry, const Args &args, Ending ending = Ending::kNul);

// Shorthands for expected outcomes.
Outcome Refused();
Outcome Accepted(const std::string &result, const std::string &call,
                 const std::vector<std::string> &variables = {});

// n copies of c.
std::string Text(size_t n, char c);

// Fields as the recording API renders them, quoted: QueueField("AB") is
// "AB{20 NUL}", SystemField("") is "{9 NUL}", KeyBytes("K") is "K{255 NUL}".
std::string QueueField(const std::string &text);
std::string SystemField(const std::string &text);
std::string KeyBytes(const std::string &text);

// An API call as the recording API renders it: Call("F", {"1", "2"}) is F(1, 2).
std::string Call(const std::string &function, const std::vector<std::string> &params);

#endif
