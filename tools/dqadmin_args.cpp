// dqadmin: the command line parser. Arity and the flags each command takes
// come from the command table, and are checked here alone, so the commands
// never see a line they did not ask for.
#include "dqadmin.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace dqadmin {
namespace {

constexpr size_t kQueueNameMax = DQ_QUEUE_NAME_SIZE - 1;
constexpr size_t kSystemNameMax = DQ_SYSTEM_NAME_SIZE - 1;

bool Accepts(const Command &c, const std::string &flag) {
    const std::string list = std::string(" ") + c.flags + " ";
    return list.find(" " + flag + " ") != std::string::npos;
}

bool TakesValue(const std::string &flag) {
    static const char *const kValued[] = {"--count", "--max-length", "--keyed", "--text", "--data", "--key",
                                          "--key-hex", "--wait", "--compare", "--interval"};
    for (const char *v : kValued)
        if (flag == v) return true;
    return false;
}

// A key's bytes from its hex digits; false when they are not whole bytes.
bool ParseHex(const std::string &text, std::string *out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(static_cast<char>(std::strtol(pair, &end, 16)));
    }
    return true;
}

// A whole decimal number within [low, high]; no sign tricks, no trailing text.
bool ParseNumber(const std::string &text, long low, long high, long *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = value;
    return true;
}

// Store one flag's effect; false with *error set when its value is unusable.
bool ApplyFlag(const std::string &flag, const std::string &value, Options *o, std::string *error) {
    long n = 0;
    if (flag == "--count") {
        if (!ParseNumber(value, 0, INT32_MAX, &n)) {
            *error = "--count takes a number of entries, 0 for all, not '" + value + "'";
            return false;
        }
        o->count = static_cast<int32_t>(n);
    } else if (flag == "--max-length") {
        // The engine judges the range; here only what fits its 32-bit parameter.
        if (!ParseNumber(value, INT32_MIN, INT32_MAX, &n)) {
            *error = "--max-length takes a number of bytes, not '" + value + "'";
            return false;
        }
        o->maxLength = static_cast<int32_t>(n);
    } else if (flag == "--keyed") {
        if (!ParseNumber(value, 1, INT16_MAX, &n)) {
            *error = "--keyed takes the key length in bytes, not '" + value + "'";
            return false;
        }
        o->keyLength = static_cast<int16_t>(n);
    } else if (flag == "--text") {
        o->text = value;
    } else if (flag == "--lifo") {
        o->lifo = true;
    } else if (flag == "--force") {
        o->force = true;
    } else if (flag == "--sender") {
        o->sender = true;
    } else if (flag == "--shared") {
        o->shared = true;
    } else if (flag == "--json") {
        o->json = true;
    } else if (flag == "--data") {
        o->hasData = true;
        o->data = value;
    } else if (flag == "--key" || flag == "--key-hex") {
        if (o->hasKey) {
            *error = "give one key: --key or --key-hex, once";
            return false;
        }
        o->hasKey = true;
        o->key = value;
        if (flag == "--key-hex" && !ParseHex(value, &o->key)) {
            *error = "--key-hex takes an even number of hex digits, not '" + value + "'";
            return false;
        }
        if (o->key.size() > DQ_MAX_KEY_LENGTH) {
            *error = "a key has at most " + std::to_string(DQ_MAX_KEY_LENGTH) + " bytes";
            return false;
        }
    } else if (flag == "--put") {
        o->put = true;
    } else if (flag == "--wait") {
        if (!ParseNumber(value, INT32_MIN, INT32_MAX, &n)) {
            *error = "--wait takes a number of seconds (negative: no limit), not '" + value + "'";
            return false;
        }
        o->waitSeconds = static_cast<int32_t>(n);
    } else if (flag == "--compare") {
        static const char *const kOps[] = {
#define DQ_COMPARISON(op, name, cxx, sql, order) name,
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
        };
        std::string op, names;
        for (char c : value) op += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const char *known : kOps) {
            if (op == known) o->compare = op;
            names += std::string(names.empty() ? "" : known == kOps[std::size(kOps) - 1] ? " or " : ", ") + known;
        }
        if (o->compare.empty()) {
            *error = "--compare takes " + names + ", not '" + value + "'";
            return false;
        }
    } else if (flag == "--info") {
        o->info = true;
    } else if (flag == "--interval") {
        errno = 0;
        char *end = nullptr;
        const double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
        if (value.empty() || errno != 0 || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400)) {
            *error = "--interval takes seconds from 0.1 to 86400, not '" + value + "'";
            return false;
        }
        o->intervalSeconds = seconds;
    }
    return true;
}

bool CheckOperands(const Command &c, const Options &o, std::string *error) {
    const size_t n = o.operands.size();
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

const Command *FindCommand(const std::string &name) {
    for (const Command *c = kCommands; c->name; ++c)
        if (name == c->name) return c;
    return nullptr;
}

const Command *ParseCommandLine(int argc, char **argv, Options *out, std::string *error) {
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
        std::string value;
        const size_t equals = arg.find('=');
        const bool inlineValue = equals != std::string::npos;
        if (inlineValue) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        if (!Accepts(*c, arg)) {
            *error = std::string(c->name) + " takes no option '" + arg + "'";
            return nullptr;
        }
        if (TakesValue(arg) && !inlineValue) {
            if (i + 1 == argc) {
                *error = arg + " needs a value";
                return nullptr;
            }
            value = argv[++i];
        } else if (!TakesValue(arg) && inlineValue) {
            *error = arg + " takes no value";
            return nullptr;
        }
        if (!ApplyFlag(arg, value, out, error)) return nullptr;
    }
    if (out->help) return c;
    if (!CheckOperands(*c, *out, error)) return nullptr;
    return c;
}

Names NamesFrom(const Options &o, bool hasQueue) {
    Names n;
    size_t next = 0;
    if (hasQueue && next < o.operands.size()) {
        std::memcpy(n.queue, o.operands[next].data(), o.operands[next].size());
        ++next;
    }
    if (next < o.operands.size()) std::memcpy(n.system, o.operands[next].data(), o.operands[next].size());
    return n;
}

}  // namespace dqadmin
