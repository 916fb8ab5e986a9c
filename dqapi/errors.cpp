// The message table: one row per code of errors.def, indexed by number.
#include "errors.h"

#include <cstddef>

namespace dq {
namespace {

struct CodeText {
    int number;
    const char *name;
    const char *meaning;
    const char *action;
    const char *description;
};

// Joining meaning, ": " and action happens at compile time, so errors.def must give both as string
// literals, not expressions.
const CodeText kCodeTexts[] = {
#define DQ_ERROR(name, number, meaning, action) {number, #name, meaning, action, meaning ": " action},
#include "errors.def"
#undef DQ_ERROR
};

const CodeText kUnknown = {-1, "kUnknownCode", "unknown return code",
                           "see the list of return codes",
                           "unknown return code: see the list of return codes"};

// Compares numbers row by row, so gaps and the order of rows in errors.def do not matter; of two
// rows with one number, the first wins. The result refers to static data and never dangles.
const CodeText &find(int code) {
    for (const CodeText &row : kCodeTexts)
        if (row.number == code) return row;
    return kUnknown;
}

}  // namespace

const char *codeName(int code) { return find(code).name; }
const char *codeMeaning(int code) { return find(code).meaning; }
const char *codeAction(int code) { return find(code).action; }
const char *codeDescription(int code) { return find(code).description; }

// Starts from 0, so a list without positive numbers gives 0.
int lastCode() {
    int last = 0;
    for (const CodeText &row : kCodeTexts)
        if (row.number > last) last = row.number;
    return last;
}

}  // namespace dq
