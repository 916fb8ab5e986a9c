// dqadmin: the command line parser. Arity and the flags each command takes
// come from the command table, what each flag does from the option table
// (dqadmin_options.cpp), and are checked here alone, so the commands never
// see a line they did not ask for.
#include "dqadmin.h"

#include <cassert>
#include <cstring>

namespace dqadmin {
namespace {

// Longest names in bytes, one less than the fields of Names: NamesFrom copies a name into a
// zero-filled field, and the spare byte keeps at least one NUL after it.
constexpr size_t kQueueNameMax = DQ_QUEUE_NAME_SIZE - 1;
constexpr size_t kSystemNameMax = DQ_SYSTEM_NAME_SIZE - 1;

// False for a switch and also for a flag with no row, so ParseFlag asks Accepts first.
bool TakesValue(const std::string &flag) {
    const Option *option = FindOption(flag);
    return option && option->value;
}

// Holds the rules that need the whole line, since flags and operands may come in any order. The
// first rule broken sets *error and ends the check.
bool CheckOperands(const Command &c, const Options &o, std::string *error) {
    const size_t n = o.operands.size();
    // With a queue and a system allowed, most is 2, so a third operand is refused and operands[2],
    // the first one too many, is named.
    const size_t most = (c.takesQueue ? 1 : 0) + (c.takesSystem ? 1 : 0);
    if (c.takesQueue && !c.queueOptional && n == 0) {
        *error = std::string(c.name) + " needs a queue name";
        return false;
    }
    if (n > most) {
        *error = "too many operands for " + std::string(c.name) + ": '" + o.operands[most] + "'";
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Operands count by position: where the queue may be left out, a single operand is still
        // read as the queue, so a system can't be given without one.
        const bool isQueue = c.takesQueue && i == 0;
        const size_t limit = isQueue ? kQueueNameMax : kSystemNameMax;
        if (o.operands[i].size() > limit) {
            *error = std::string(isQueue ? "queue" : "system") + " name '" + o.operands[i] + "' is longer than " +
                     std::to_string(limit) + " characters";
            return false;
        }
    }
    if (!o.compare.empty() && !o.hasKey) {
        *error = "--compare needs the key to compare with: --key or --key-hex";
        return false;
    }
    if (o.prometheus && (o.json || o.intervalSeconds > 0)) {
        *error = o.json ? "--json and --prometheus do not go together"
                        : "--prometheus gives counters, whose rates the scraper works out: no --interval";
        return false;
    }
    if (!CheckRedelivery(c.name, o, error)) return false;
    if (std::strcmp(c.name, "create") == 0) {
        if (o.maxLength == -1 && !o.help) {
            *error = "create needs --max-length N";
            return false;
        }
        if (o.lifo && o.keyLength > 0) {
            *error = "a keyed queue has key order: --lifo and --keyed do not go together";
            return false;
        }
    }
    return true;
}

}  // namespace

bool Accepts(const Command &c, const std::string &flag) {
    // The blanks around both list and flag make only whole words match: "--key" is not found
    // inside "--key-hex".
    const std::string list = std::string(" ") + c.flags + " ";
    return list.find(" " + flag + " ") != std::string::npos;
}

const Command *FindCommand(const std::string &name) {
    for (const Command *c = kCommands; c->name; ++c)
        if (name == c->name) return c;
    return nullptr;
}

namespace {

// One flag at argv[*i] of command c, with its value (after '=' or the next
// argument, which *i then passes), applied to *out.
bool ParseFlag(const Command &c, int argc, char **argv, int *i, std::string arg, Options *out,
               std::string *error) {
    std::string value;
    // Only the first '=' splits: "--data=a=b" gives the flag "--data" and the value "a=b".
    // "--data=" counts as a value given, though empty.
    const size_t equals = arg.find('=');
    const bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
    }
    if (!Accepts(c, arg)) {
        *error = std::string(c.name) + " takes no option '" + arg + "'";
        return false;
    }
    if (TakesValue(arg) && !inlineValue) {
        if (*i + 1 == argc) {
            *error = arg + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like, even with a leading '-'. Moving the
        // caller's index keeps its loop from reading the value again as a flag or operand.
        value = argv[++*i];
    } else if (!TakesValue(arg) && inlineValue) {
        *error = arg + " takes no value";
        return false;
    }
    // Every flag of the command table has its row (kOptions).
    assert(FindOption(arg));
    return FindOption(arg)->apply(arg, value, out, error);
}

}  // namespace

const Command *ParseCommandLine(int argc, char **argv, Options *out, std::string *error) {
    // A null return with an empty *error means bare help or version, so text left from before must
    // not survive.
    error->clear();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out->help = true;
        } else if (arg == "--version") {
            out->version = true;
        } else {
            *error = "unknown option '" + arg + "' before the command";
            return nullptr;
        }
    }
    if (i == argc) {
        if (!out->help && !out->version) *error = "no command given";
        return nullptr;
    }
    out->command = argv[i++];
    if (out->command == "help") {
        // "dqadmin help COMMAND" reads as "dqadmin COMMAND --help".
        out->help = true;
        // "help" alone ends like a bare --help: null, no error, help set.
        if (i == argc) return nullptr;
        out->command = argv[i++];
    }
    const Command *c = FindCommand(out->command);
    if (!c) {
        *error = "unknown command '" + out->command + "'";
        return nullptr;
    }

    bool flagsEnded = false;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" or an empty argument is an operand, and after "--" so is everything, which
        // lets a queue name begin with '-'.
        if (flagsEnded || arg.size() < 2 || arg[0] != '-') {
            out->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            flagsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            out->help = true;
            continue;
        }
        if (!ParseFlag(*c, argc, argv, &i, arg, out, error)) return nullptr;
    }
    // Help skips the operand checks, so "create --help" works without a queue or --max-length; a
    // bad flag on the line has already failed above.
    if (out->help) return c;
    if (!CheckOperands(*c, *out, error)) return nullptr;
    return c;
}

Names NamesFrom(const Options &o, bool hasQueue) {
    Names n;
    size_t next = 0;
    if (hasQueue && next < o.operands.size()) {
        // Copies without a bound or a terminator: it relies on the limits of CheckOperands and on
        // the fields starting as zeros. A name not given stays all NUL.
        std::memcpy(n.queue, o.operands[next].data(), o.operands[next].size());
        ++next;
    }
    if (next < o.operands.size()) std::memcpy(n.system, o.operands[next].data(), o.operands[next].size());
    return n;
}

}  // namespace dqadmin
