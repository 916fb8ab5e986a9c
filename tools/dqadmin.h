// dqadmin: the operator's command line over the engine's exported functions
// (host/dqapi.h, dqapi/admin.h). This header joins its three parts: the
// command line parser, the commands, and the printing helpers.
#ifndef VUMO_TOOLS_DQADMIN_H
#define VUMO_TOOLS_DQADMIN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "admin.h"
#include "dqapi.h"

struct DqQueueStats;   // admin.h

namespace dqadmin {

// Exit codes: what a shell script calling dqadmin can rely on.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;   // the engine answered with a non-zero code
constexpr int kExitUsage = 2;     // the command line was wrong; nothing was called

// Everything the command line said. Flags that a command does not take are
// refused by the parser, so a command reads only what it declared.
struct Options {
    std::string command;
    std::vector<std::string> operands;     // queue and system, as written
    bool help = false;
    bool version = false;                  // --version before any command
    int32_t count = 10;                    // peek: entries to show, 0 all
    int32_t maxLength = -1;                // create: -1 when not given
    bool lifo = false;
    int16_t keyLength = 0;                 // create: 0 for a non-keyed queue
    bool force = false;
    bool sender = false;
    bool shared = false;
    std::string text;
    bool json = false;                     // one JSON document instead of text
    bool prometheus = false;               // stats: the Prometheus text format instead of text
    bool hasData = false;                  // send: --data given, else standard input
    std::string data;
    bool hasKey = false;                   // --key or --key-hex given
    std::string key;                       // its bytes
    bool put = false;                      // send: never wait for the disk
    int32_t waitSeconds = 0;               // receive: 0 none, < 0 no limit
    std::string compare;                   // EQ ... GE in upper case; empty when not given
    bool info = false;                     // receive: sender and key to stderr
    double intervalSeconds = 0;            // stats, watch: 0 when not given
    int32_t redeliver = -1;                // create, set: -1 not given, 0 off, else MAX
    std::string exceptionQueue;            // with --redeliver MAX
    int32_t leaseSeconds = 0;              // with --redeliver MAX; 0 none
    bool hasLease = false;
};

// One row of the command table: the arity and the flags live here, and the
// parser checks them in one place.
struct Command {
    const char *name;
    const char *synopsis;                  // operands and flags, one line
    const char *summary;                   // one line for dqadmin --help
    const char *details;                   // the rest of dqadmin COMMAND --help
    bool takesQueue;                       // operand 1 is a queue name, required
    bool takesSystem;                      // then an optional system name
    const char *flags;                     // blank-separated flags it accepts
    int (*run)(const Options &);
    bool queueOptional = false;            // takesQueue, but the queue may be left out
};

// One row of the option table: a flag, the name of its value (null: a
// switch, which takes none) and what it does to Options; false with *error
// when the value is unusable.
struct Option {
    const char *flag;
    const char *value;
    bool (*apply)(const std::string &flag, const std::string &value, Options *o, std::string *error);
};

// The option table, ended by a row whose flag is null, and its row for a
// flag (null when there is none).
extern const Option kOptions[];
const Option *FindOption(const std::string &flag);

// The key comparisons, in the engine's order (comparisons.def); the first
// is the one a keyed receive or peek uses when --compare is not given.
extern const char *const kComparisons[];
extern const size_t kComparisonCount;

// The comparisons as a help text or message names them: "EQ, NE, ... or
// GE", with firstMark (such as " (default)") after the first.
std::string ComparisonChoices(const char *firstMark);

// Where a command's details (below) name the comparisons: --help prints
// ComparisonChoices(" (default)") there.
constexpr const char *kComparisonsMark = "@COMPARISONS@";

// The command table, ended by a row whose name is null.
extern const Command kCommands[];

// The row for name, or null when there is none.
const Command *FindCommand(const std::string &name);

// Whether command c takes flag (its flags list names it).
bool Accepts(const Command &c, const std::string &flag);

// Parse argv[1..argc-1] into *out and return its command row. On a usage
// error returns null and sets *error to a one-line reason; a bare --help or
// --version (no command) returns null with an empty *error and out->help
// or out->version set.
const Command *ParseCommandLine(int argc, char **argv, Options *out, std::string *error);

// Operands: the queue name (operand 0) and the system name (operand at
// systemIndex, empty when not given) as the engine's NUL-padded fields.
// The parser has already checked their lengths.
struct Names {
    char queue[DQ_QUEUE_NAME_SIZE] = {};
    char system[DQ_SYSTEM_NAME_SIZE] = {};
};
Names NamesFrom(const Options &o, bool hasQueue);

// The commands of the daily work (dqadmin_daily.cpp).
int RunSend(const Options &o);
int RunReceive(const Options &o);
int RunStats(const Options &o);
int RunWatch(const Options &o);
int RunSystems(const Options &o);

// Entries that come back (dqadmin_redeliver.cpp): set, redrive, and the
// property for create (after the queue is made; false with the failure
// reported, the queue deleted again) and for show, list and --json (the
// members to add to a queue's object; none when it is off).
int RunSet(const Options &o);
int RunRedrive(const Options &o);
bool SetRedeliveryOfNew(const Options &o, const Names &n);
std::string RedeliveryText(const DqQueueInfo &q);
std::string RedeliveryJson(const DqQueueInfo &q);
// Checks the redelivery flags of create and set together; false with *error.
bool CheckRedelivery(const std::string &command, const Options &o, std::string *error);

// From dqadmin_commands.cpp: a name as is when it prints plainly, else
// Escaped; the 36-byte sender block as "user U, pid P, host H".
std::string Shown(const char *name);
std::string SenderText(const char *info);

// JSON (dqadmin_json.cpp). Bytes as a JSON string when they are valid UTF-8
// without control characters, else as {"hex": "..."}.
std::string JsonBytes(const char *bytes, size_t length);
std::string JsonBytes(const std::string &bytes);
// Whether bytes are well-formed UTF-8 (control characters included).
bool IsUtf8(const std::string &bytes);
// A text known to be plain (names of codes, fixed words) as a JSON string.
std::string JsonQuoted(const std::string &text);
// The sender block as {"user": ..., "pid": N, "host": ...}, or null.
std::string JsonSender(const char *info);
// "DQ_NO_QUEUE" for "kNoQueue": the constant of dqapi_codes.h.
std::string CodeConstant(const std::string &codeName);

// The stats of a system's queues in the Prometheus text format, on stdout
// (dqadmin_prometheus.cpp).
void PrintStatsPrometheus(const char *system, const std::vector<DqQueueStats> &queues);

// Printing (dqadmin_print.cpp).

// Bytes as a quoted, terminal-safe text: printable ASCII as is, \\ and \"
// escaped, \n \r \t \0 by name, every other byte as \xHH.
std::string Escaped(const char *bytes, size_t length);

// "2026-01-02 03:04:05 UTC" from seconds since 1970.
std::string UtcTime(int64_t seconds);

// The system as people read it: "SYS" or "(default)" for the empty name.
std::string SystemLabel(const char *system);

// A store location with any password replaced by "***", by the engine's
// own rule (DqAdminMask).
std::string MaskPasswords(const std::string &location);

// Print the engine's message for system (QGETMSG) and the code's name to
// stderr; returns kExitRefused so a command can end with it.
int ReportFailure(const char *what, int code, const char *system);

// Left-aligned table: rows of cells, the first row the heading; every
// column as wide as its widest cell, the last one unpadded.
void PrintTable(const std::vector<std::vector<std::string>> &rows);

void PrintUsage(FILE *to);
// "dqadmin 0.1.0" and the store layouts the engine reads and writes.
void PrintVersion();
void PrintCommandHelp(const Command &c);

}  // namespace dqadmin

#endif
