// dqadmin: the option table, one row per flag: the name of its value in
// the help (none for a switch) and what it does to Options. The parser, each
// command's --help and, through that help, the man page check and the bash
// completion all read this one table.
#include "dqadmin.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace dqadmin {
namespace {

// A key's bytes from its hex digits; false when they are not whole bytes.
bool ParseHex(const std::string &text, std::string *out) {
    // The input is checked before out is touched, so an odd digit count leaves the caller's string
    // as it was, while a bad digit found later leaves it partly filled. Empty text gives an empty
    // key and true.
    if (text.size() % 2 != 0) return false;
    // text and out must be different strings, since clearing out would otherwise empty the input.
    // For "4a0F" the loop then appends the two bytes 0x4a and 0x0f.
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        // strtol would take a sign or a blank in front of a digit, so both characters must be hex
        // digits before the pair is converted.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(static_cast<char>(std::strtol(pair, &end, 16)));
    }
    return true;
}

// A whole decimal number within [low, high]; no sign tricks, no trailing text.
bool ParseNumber(const std::string &text, long low, long high, long *out) {
    if (text.empty()) return false;
    // strtol sets errno on overflow but never clears it, so an old value would make a good number
    // look out of range.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // For "12x" end stops at the x, and for "abc" it stays at the start; either way it does not
    // point at the closing NUL and the text is refused. out is written only after every test has
    // passed.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// A whole number within [low, high] into *out; false with *error saying what
// the flag takes (wanted) and what it was given.
template <typename T>
bool SetNumber(const std::string &value, long low, long high, T *out, const char *wanted, std::string *error) {
    // The number is read as a long and narrowed to the field's type T only once it is in range, so
    // low and high must both fit T. On failure the field keeps its earlier value.
    long n = 0;
    if (!ParseNumber(value, low, high, &n)) {
        *error = std::string(wanted) + ", not '" + value + "'";
        return false;
    }
    *out = static_cast<T>(n);
    return true;
}

bool SetCount(const std::string &, const std::string &value, Options *o, std::string *error) {
    return SetNumber(value, 0, INT32_MAX, &o->count, "--count takes a number of entries, 0 for all", error);
}

bool SetMaxLength(const std::string &, const std::string &value, Options *o, std::string *error) {
    // The engine judges the range; here only what fits its 32-bit parameter.
    return SetNumber(value, INT32_MIN, INT32_MAX, &o->maxLength, "--max-length takes a number of bytes", error);
}

bool SetKeyed(const std::string &, const std::string &value, Options *o, std::string *error) {
    return SetNumber(value, 1, INT16_MAX, &o->keyLength, "--keyed takes the key length in bytes", error);
}

// Serves both key flags and tells them apart by the flag it is given. hasKey is set by whichever
// comes first, so a second key is refused even when it repeats the first, and an empty key still
// counts as given.
bool SetKey(const std::string &flag, const std::string &value, Options *o, std::string *error) {
    if (o->hasKey) {
        *error = "give one key: --key or --key-hex, once";
        return false;
    }
    o->hasKey = true;
    o->key = value;
    // Decoding overwrites the raw digits stored just above; it reads from value, not from o->key,
    // because ParseHex clears its output first.
    if (flag == "--key-hex" && !ParseHex(value, &o->key)) {
        *error = "--key-hex takes an even number of hex digits, not '" + value + "'";
        return false;
    }
    // Measured after decoding, so the limit counts bytes of the key and not hex digits: a hex key
    // may be typed with twice as many characters as the limit.
    if (o->key.size() > DQ_MAX_KEY_LENGTH) {
        *error = "a key has at most " + std::to_string(DQ_MAX_KEY_LENGTH) + " bytes";
        return false;
    }
    return true;
}

bool SetWait(const std::string &, const std::string &value, Options *o, std::string *error) {
    return SetNumber(value, INT32_MIN, INT32_MAX, &o->waitSeconds,
                     "--wait takes a number of seconds (negative: no limit)", error);
}

bool SetCompare(const std::string &, const std::string &value, Options *o, std::string *error) {
    std::string op;
    // The operator is accepted in either case and kept in capitals, the form it must have to match
    // an entry of kComparisons.
    for (char c : value) op += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < kComparisonCount; ++i)
        if (op == kComparisons[i]) o->compare = op;
    if (o->compare.empty()) {
        *error = "--compare takes " + ComparisonChoices("") + ", not '" + value + "'";
        return false;
    }
    return true;
}

bool SetInterval(const std::string &, const std::string &value, Options *o, std::string *error) {
    errno = 0;
    char *end = nullptr;
    // With an empty value strtod is not called and end stays null; the test below looks at
    // value.empty() first, so that null is never read through.
    const double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
    // The range is written as a negated "inside" test because strtod also accepts "nan": a NaN
    // fails both comparisons and is refused, where "below 0.1 or above 86400" would let it
    // through.
    if (value.empty() || errno != 0 || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400)) {
        *error = "--interval takes seconds from 0.1 to 86400, not '" + value + "'";
        return false;
    }
    o->intervalSeconds = seconds;
    return true;
}

// A switch: the Options field it turns on, by its flag.
template <bool Options::*field>
bool SetSwitch(const std::string &, const std::string &, Options *o, std::string *) {
    // The field is a template argument, so each switch becomes a function of its own with the same
    // signature as the setters that take a value, and both kinds fit in kOptions.
    o->*field = true;
    return true;
}

bool SetText(const std::string &, const std::string &value, Options *o, std::string *) {
    o->text = value;
    return true;
}

bool SetData(const std::string &, const std::string &value, Options *o, std::string *) {
    // Kept apart from the text itself, so that --data "" can be told from no --data.
    o->hasData = true;
    o->data = value;
    return true;
}

bool SetRedeliver(const std::string &, const std::string &value, Options *o, std::string *error) {
    // Only the word off stores 0; the digit 0 is below the range and refused. CheckRedelivery
    // relies on this: 0 means switched off, a positive number is the maximum, and a negative one
    // means the flag was not given.
    if (value == "off") {
        o->redeliver = 0;
        return true;
    }
    return SetNumber(value, 1, 1000, &o->redeliver, "--redeliver takes 1 to 1000 deliveries, or off", error);
}

bool SetExceptionQueue(const std::string &, const std::string &value, Options *o, std::string *error) {
    // An empty name is refused here because CheckRedelivery takes an empty exceptionQueue to mean
    // that the flag is absent.
    if (value.empty() || value.size() > DQ_QUEUE_NAME_SIZE - 1) {
        *error = "--exception-queue takes a queue name of 1 to " + std::to_string(DQ_QUEUE_NAME_SIZE - 1) +
                 " characters, not '" + value + "'";
        return false;
    }
    o->exceptionQueue = value;
    return true;
}

bool SetLease(const std::string &, const std::string &value, Options *o, std::string *error) {
    // CheckRedelivery looks at this mark, not at the number, to refuse a lease without --redeliver
    // MAX. The upper limit is seven days: 7 * 86400 = 604800.
    o->hasLease = true;
    return SetNumber(value, 1, 604800, &o->leaseSeconds, "--lease takes 1 to 604800 seconds", error);
}

}  // namespace

// Each row of comparisons.def expands to its name alone. The split rows are mapped to the same
// macro, so they add their names too, in file order. The first name is the one the help marks as
// the default, so the order of the rows matters.
const char *const kComparisons[] = {
#define DQ_COMPARISON(op, name, cxx, sql, order) name,
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
};
const size_t kComparisonCount = std::size(kComparisons);

// Joins the names for a sentence, with firstMark put after the first one. Three names A, B and C
// with the mark " (default)" give "A (default), B or C"; with an empty mark, as in SetCompare's
// error, "A, B or C".
std::string ComparisonChoices(const char *firstMark) {
    std::string names;
    for (size_t i = 0; i < kComparisonCount; ++i)
        names += std::string(i == 0 ? "" : i + 1 == kComparisonCount ? " or " : ", ") + kComparisons[i] +
                 (i == 0 ? firstMark : "");
    return names;
}

// The row of nulls at the end stops the loops in FindOption and PrintCommandHelp, so new flags go
// above it. A row with a value name is also listed on the "values:" line of each command that
// accepts its flag.
const Option kOptions[] = {
    {"--count", "N", SetCount},
    {"--max-length", "N", SetMaxLength},
    {"--keyed", "KEYLEN", SetKeyed},
    {"--text", "T", SetText},
    {"--lifo", nullptr, SetSwitch<&Options::lifo>},
    {"--force", nullptr, SetSwitch<&Options::force>},
    {"--sender", nullptr, SetSwitch<&Options::sender>},
    {"--shared", nullptr, SetSwitch<&Options::shared>},
    {"--json", nullptr, SetSwitch<&Options::json>},
    {"--prometheus", nullptr, SetSwitch<&Options::prometheus>},
    {"--data", "TEXT", SetData},
    {"--key", "KEY", SetKey},
    {"--key-hex", "HEX", SetKey},
    {"--put", nullptr, SetSwitch<&Options::put>},
    {"--wait", "SECONDS", SetWait},
    {"--compare", "OP", SetCompare},
    {"--info", nullptr, SetSwitch<&Options::info>},
    {"--interval", "S", SetInterval},
    {"--redeliver", "MAX", SetRedeliver},
    {"--exception-queue", "NAME", SetExceptionQueue},
    {"--lease", "SECONDS", SetLease},
    {nullptr, nullptr, nullptr},
};

// Matches the whole flag exactly, with no abbreviations. The result points into the static table
// and is not to be freed; null means the flag is unknown.
const Option *FindOption(const std::string &flag) {
    for (const Option *o = kOptions; o->flag; ++o)
        if (flag == o->flag) return o;
    return nullptr;
}

}  // namespace dqadmin
