// dqadmin: printing. Entry data and keys can hold any bytes, so everything
// that comes from a queue goes through Escaped before it reaches a terminal.
#include "dqadmin.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "admin.h"

namespace dqadmin {

// The result is plain ASCII in double quotes. Backslash is escaped as well, so a real newline (\n)
// and the two characters backslash and n (\\n) stay distinct. Bytes from 0x80 up are written one
// by one: an é in UTF-8 comes out as \xc3\xa9.
std::string Escaped(const char *bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Unsigned before the shifts below: where char is signed, 0xff would be -1 and b >> 4 a
        // negative index into kHex.
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (b >= 0x20 && b < 0x7f) {
                out += static_cast<char>(b);
            } else {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xf];
            }
        }
    }
    return out + "\"";
}

// 0 gives "1970-01-01 00:00:00 UTC". A time that cannot be broken into calendar parts is printed
// as the bare number of seconds, so the caller gets some text in either case.
std::string UtcTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[40];
    if (!gmtime_r(&t, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// An empty name stands for the default system. system must not be null, as its first character is
// read.
std::string SystemLabel(const char *system) {
    return system[0] ? std::string(system) : std::string("(default)");
}

std::string MaskPasswords(const std::string &location) {
    // The engine masks already; asking it again here keeps a password off the
    // operator's screen should a store's location text ever slip one through.
    char masked[DQ_LOCATION_SIZE] = {};
    // When masking fails the whole location is withheld, because the unmasked text may hold a
    // password.
    if (DqAdminMask(location.c_str(), masked) != 0) return "***";
    masked[DQ_LOCATION_SIZE - 1] = '\0';
    return masked;
}

// Prefers the engine's own message for the system and falls back to the general meaning of the
// code. The result is the exit code for a refusal, so a command can return this call directly.
int ReportFailure(const char *what, int code, const char *system) {
    char message[DQ_MAX_MESSAGE_LENGTH + 1] = {};
    int16_t length = 0;
    if (QGETMSG(system, message, &length) != 0 || length <= 0) length = 0;
    // Together with the test above this keeps length between 0 and the buffer's size: a negative
    // one would turn into a huge size_t, and one too large would read past message.
    length = std::min<int16_t>(length, DQ_MAX_MESSAGE_LENGTH);
    const std::string text = length > 0 ? std::string(message, static_cast<size_t>(length))
                                         : std::string(DqCodeMeaning(code));
    std::fprintf(stderr, "dqadmin: %s: %s (%s, code %d)\n", what, text.c_str(), DqCodeName(code), code);
    return kExitRefused;
}

// Works in two passes, since a column's width is known only after every row has been seen. Rows
// may differ in length. Widths count bytes, so a cell with multi-byte characters lines up short on
// screen.
void PrintTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The gap is the column's width less the cell plus two: with "ab" above "queue" the
            // width is 5, so "ab" gets 5 spaces and "queue" 2. The last cell of a row gets none,
            // which avoids trailing blanks.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

void PrintUsage(FILE *to) {
    std::fprintf(to,
                 "usage: dqadmin COMMAND [OPERANDS] [OPTIONS]\n"
                 "Look after the data queues of a system. SYSTEM is a name from the systems\n"
                 "file; leave it out for the default local store.\n\n"
                 "commands:\n");
    // Names are padded to 8 characters; a longer one still prints whole but pushes its summary out
    // of line.
    for (const Command *c = kCommands; c->name; ++c)
        std::fprintf(to, "  %-8s %s\n", c->name, c->summary);
    std::fprintf(to,
                 "\n'dqadmin COMMAND --help' describes one command; 'dqadmin --version' gives the\n"
                 "engine's version and the store layouts it reads and writes.\n"
                 "Exit codes: 0 done, 1 the engine refused (its message and code on stderr),\n"
                 "2 the command line was wrong.\n");
}

void PrintVersion() {
    DqVersionInfo v;
    if (DqGetVersion(&v) != DQ_OK) return;
    // The current layout number is passed twice for each kind of store, as the newest one read and
    // as the one written.
    std::printf("dqadmin %s\n"
                "SQLite stores: reads layouts %d to %d, writes %d\n"
                "PostgreSQL tables: reads layouts %d to %d, writes %d\n",
                v.version, v.sqliteSchemaOldest, v.sqliteSchema, v.sqliteSchema, v.postgresSchemaOldest,
                v.postgresSchema, v.postgresSchema);
}

void PrintCommandHelp(const Command &c) {
    std::printf("usage: dqadmin %s%s%s\n%s\n", c.name, *c.synopsis ? " " : "", c.synopsis, c.summary);
    // Worked on as a copy because the command table is const. Only the first mark is replaced, so
    // a details text can hold one list of comparisons.
    std::string details = c.details;
    const size_t mark = details.find(kComparisonsMark);
    if (mark != std::string::npos)
        details.replace(mark, std::strlen(kComparisonsMark), ComparisonChoices(" (default)"));
    if (!details.empty()) std::printf("\n%s", details.c_str());
    // Written from the parser's own tables, so that the docs test can hold
    // the man page to what is accepted and the completion reads these lines.
    std::printf("\noptions: %s%s--help\n", c.flags, *c.flags ? " " : "");
    // Collects the accepted flags that need an argument, in table order; the line is left out when
    // there are none.
    std::string valued;
    for (const Option *o = kOptions; o->flag; ++o)
        if (o->value && Accepts(c, o->flag))
            valued += std::string(valued.empty() ? "" : " ") + o->flag;
    if (!valued.empty()) std::printf("values: %s\n", valued.c_str());
    // The bare names again, separated by blanks and without the default mark, so they can be split
    // without parsing the sentence in the details.
    if (Accepts(c, "--compare")) {
        std::string names;
        for (size_t i = 0; i < kComparisonCount; ++i) names += std::string(i ? " " : "") + kComparisons[i];
        std::printf("comparisons: %s\n", names.c_str());
    }
}

}  // namespace dqadmin
