// dqadmin: the commands and their table. Each command is a few engine calls
// and a printout; a non-zero code ends it through ReportFailure, which shows
// the engine's own message.
#include "dqadmin.h"

#include <algorithm>
#include <cstring>

#include "admin.h"

namespace dqadmin {

// Bytes of an entry's data shown by peek; the rest is counted, not printed.
constexpr int32_t kPeekShowBytes = 1024;

// A queue name as is when it prints plainly, else quoted and escaped.
std::string Shown(const char *name) {
    // Space counts as unprintable here (0x20 is inside the first range), so a name such as "A B"
    // comes out quoted and cannot be taken for two columns of a table. An empty name skips the
    // loop and is returned as it is, without quotes.
    for (const char *p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7f)
            return Escaped(name, std::strlen(name));
    return name;
}

// Takes a length because the fields it reads are padded with blanks and need no terminating NUL.
// Only blanks at the end go; leading ones stay. The 10 bytes "root" plus six blanks give end = 3
// and so the first 4 bytes; a field of blanks alone gives npos and becomes an empty string.
std::string Trimmed(const char *bytes, size_t length) {
    std::string s(bytes, length);
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// The words are used both in list's table and, without escaping, inside the JSON of QueueJson, so
// each must stay free of quotes and backslashes. A value outside 0 to 2 gives "?" rather than an
// error.
const char *OrderWord(int16_t seq) {
    switch (seq) {
    case 0: return "fifo";
    case 1: return "lifo";
    case 2: return "keyed";
    default: return "?";
    }
}

const char *YesNo(int16_t flag) { return flag ? "yes" : "no"; }

// "user root, pid 4711, host box" from the 36-byte block, or "not recorded".
std::string SenderText(const char *info) {
    // The block is three fixed fields side by side: user at 0 to 9, pid at 10 to 19, host at 20 to
    // 35. The caller must pass all 36 bytes, since no length is checked here.
    const std::string user = Trimmed(info, 10), pid = Trimmed(info + 10, 10), host = Trimmed(info + 20, 16);
    if (user.empty() && pid.empty() && host.empty()) return "not recorded";
    // The pid field may carry leading zeros, which are dropped for reading: "0000004711" has its
    // first other digit at index 6 and prints as 4711. A field of zeros alone has no such digit,
    // hence the separate "0" below.
    const size_t digits = pid.find_first_not_of('0');
    return "user " + Escaped(user.data(), user.size()) + ", pid " +
           (digits == std::string::npos ? std::string("0") : pid.substr(digits)) + ", host " +
           Escaped(host.data(), host.size());
}

namespace {

// Visitor for DqAdminList. The context must point to a std::vector<DqQueueInfo>, as the cast
// cannot check it; list and where both pass one. Running out of memory in push_back is turned into
// a return of 1, so that no exception travels up through the engine's call.
int CollectQueue(const DqQueueInfo *info, void *context) {
    try {
        static_cast<std::vector<DqQueueInfo> *>(context)->push_back(*info);
        return 0;
    } catch (...) {
        return 1;
    }
}

// A queue's attributes as one JSON object.
std::string QueueJson(const DqQueueInfo &q) {
    // Shared by list and show, so a queue looks the same in both documents. Free text (name,
    // owner, text) passes through JsonBytes, while numbers, booleans and the fixed words are
    // written directly. RedeliveryJson is appended with no comma before it, so whatever it returns
    // has to bring its own leading comma or be empty.
    return "{\"name\": " + JsonBytes(q.name, std::strlen(q.name)) + ", \"order\": \"" + OrderWord(q.seq) +
           "\", \"key_length\": " + std::to_string(q.keyLength) + ", \"max_length\": " +
           std::to_string(q.maxEntryLength) + ", \"entries\": " + std::to_string(q.entryCount) +
           ", \"force\": " + (q.force ? "true" : "false") + ", \"sender\": " + (q.sender ? "true" : "false") +
           ", \"access\": \"" + (q.access ? "shared" : "owner") + "\", \"owner\": " +
           JsonBytes(q.owner, std::strlen(q.owner)) + ", \"created\": " + std::to_string(q.created) +
           ", \"text\": " + JsonBytes(q.text, std::strlen(q.text)) + RedeliveryJson(q) + "}";
}

// peek --json: each entry, whole, as a JSON object.
int CollectEntryJson(const DqPeekEntry *e, void *context) {
    // The object is built to a string during the visit, so nothing of the entry is needed once the
    // visitor returns. Unlike PrintEntry it applies no kPeekShowBytes limit. An entry without a
    // key gets a JSON null, which differs from a key of NUL bytes. As in CollectQueue, an
    // exception becomes a return of 1.
    try {
        static_cast<std::vector<std::string> *>(context)->push_back(
            "{\"position\": " + std::to_string(e->position) + ", \"sent_at\": " + std::to_string(e->sentAt) +
            ", \"length\": " + std::to_string(e->dataLength) + ", \"key\": " +
            (e->key ? JsonBytes(e->key, static_cast<size_t>(e->keyLength)) : std::string("null")) +
            ", \"data\": " + JsonBytes(e->data, static_cast<size_t>(e->dataLength)) +
            ", \"sender\": " + JsonSender(e->entryInfo) + "}");
        return 0;
    } catch (...) {
        return 1;
    }
}

int PrintEntry(const DqPeekEntry *e, void *context) {
    // The context is the caller's int64_t counter, not a vector; RunPeek reads it afterwards to
    // choose its closing line.
    ++*static_cast<int64_t *>(context);
    std::printf("entry %lld  sent %s  %ld bytes", static_cast<long long>(e->position), UtcTime(e->sentAt).c_str(),
                static_cast<long>(e->dataLength));
    if (e->key) std::printf("  key %s", Escaped(e->key, static_cast<size_t>(e->keyLength)).c_str());
    // The smaller of the entry's length and the limit. An entry of 3000 bytes prints its first
    // 1024 and then "first 1024 of 3000 bytes"; one of exactly 1024 prints whole, without the
    // remark, because shown is then not less than the length.
    const int32_t shown = e->dataLength < kPeekShowBytes ? e->dataLength : kPeekShowBytes;
    std::printf("\n  data   %s", Escaped(e->data, static_cast<size_t>(shown)).c_str());
    if (shown < e->dataLength) std::printf(" ... (first %ld of %ld bytes)", static_cast<long>(shown),
                                           static_cast<long>(e->dataLength));
    std::printf("\n  sender %s\n", SenderText(e->entryInfo).c_str());
    return 0;
}

// On a store that users other than its owner can write, access and sender
// are the engine's word only: say so beside what list and show print.
void WarnOtherWriters(const char *system) {
    // The zeroed buffer makes an untouched note read as empty, and an empty note means there is
    // nothing to warn about. A failing query prints nothing either, as the warning is an extra
    // beside the command's result. It goes to standard error so that --json output on standard
    // output stays one parseable document.
    char note[DQ_LOCATION_SIZE] = {};
    if (DqAdminOtherWriters(system, note) == 0 && note[0])
        std::fprintf(stderr, "dqadmin: warning: %s: users other than the store's owner can read and change "
                             "every queue in it, whatever its access\n", note);
}

// dqadmin list [SYSTEM]
int RunList(const Options &o) {
    // The false matches the table entry of list, which takes no QUEUE; commands that take one pass
    // true. The two have to agree.
    const Names n = NamesFrom(o, false);
    std::vector<DqQueueInfo> queues;
    // All queues are gathered before anything is printed, so a listing that fails halfway leaves
    // no partial table or broken JSON behind. It also lets the code below look at every queue
    // before it decides on the columns.
    const int rc = DqAdminList(n.system, CollectQueue, &queues);
    if (rc != 0) return ReportFailure(("listing the queues of system " + SystemLabel(n.system)).c_str(), rc, n.system);
    WarnOtherWriters(n.system);
    if (o.json) {
        std::printf("{\"system\": %s, \"queues\": [", JsonBytes(n.system, std::strlen(n.system)).c_str());
        // The comma comes before each object but the first, so none trails after the last. The
        // line below adds a newline only when there were objects, which makes an empty system
        // print "queues": [] on one line.
        for (size_t i = 0; i < queues.size(); ++i) std::printf("%s\n  %s", i ? "," : "", QueueJson(queues[i]).c_str());
        std::printf("%s]}\n", queues.empty() ? "" : "\n");
        return kExitOk;
    }
    if (queues.empty()) {
        std::printf("no queues on system %s\n", SystemLabel(n.system).c_str());
        return kExitOk;
    }
    // The first row is the header. Cells are matched to it by position only, so a new column needs
    // its cell at the same place in the push_back below.
    std::vector<std::vector<std::string>> rows = {
        {"QUEUE", "ORDER", "KEYLEN", "MAXLEN", "ENTRIES", "FORCE", "SENDER", "ACCESS", "OWNER", "TEXT"}};
    // Only a system with entries that come back shows their column.
    const bool redelivery = std::any_of(queues.begin(), queues.end(), [](const DqQueueInfo &q) { return q.redeliver > 0; });
    // Inserted before the last header so that TEXT, the column of free length, stays at the end:
    // REDELIVER takes index 9 and TEXT moves to 10. The rows make the same insertion under the
    // same condition; doing only one of the two would shift the cells against their headers.
    if (redelivery) rows[0].insert(rows[0].end() - 1, "REDELIVER");
    for (const DqQueueInfo &q : queues) {
        // A key length of 0 means the queue is not keyed, and it shows as "-" rather than as a
        // number.
        rows.push_back({Shown(q.name), OrderWord(q.seq), q.keyLength ? std::to_string(q.keyLength) : "-",
                        std::to_string(q.maxEntryLength), std::to_string(q.entryCount), YesNo(q.force),
                        YesNo(q.sender), q.access ? "shared" : "owner", Shown(q.owner),
                        Escaped(q.text, std::strlen(q.text))});
        // Once the column exists every row needs a cell in it, so a queue without redelivery gets
        // "-".
        if (redelivery) rows.back().insert(rows.back().end() - 1, q.redeliver ? std::to_string(q.redeliver) : "-");
    }
    PrintTable(rows);
    return kExitOk;
}

// dqadmin show QUEUE [SYSTEM]
int RunShow(const Options &o) {
    const Names n = NamesFrom(o, true);
    // Left uninitialized on purpose of use: it is filled by the describe call and read only after
    // that call has returned 0.
    DqQueueInfo q;
    const int rc = DqAdminDescribe(n.queue, n.system, &q);
    if (rc != 0) return ReportFailure(("describing queue " + Shown(n.queue)).c_str(), rc, n.system);
    WarnOtherWriters(n.system);
    if (o.json) {
        std::printf("{\"system\": %s, \"queue\": %s}\n", JsonBytes(n.system, std::strlen(n.system)).c_str(),
                    QueueJson(q).c_str());
        return kExitOk;
    }
    // Indexed by the queue's seq value, so the order of the words is fixed: 0, 1, 2 as in
    // OrderWord. The row below checks the range before it indexes and prints "?" for other values.
    static const char *const kOrder[] = {"first-in first-out", "last-in first-out", "keyed"};
    PrintTable({
        {"queue", Shown(q.name)},
        {"system", SystemLabel(n.system)},
        {"order", q.seq >= 0 && q.seq <= 2 ? kOrder[q.seq] : "?"},
        {"key length", q.keyLength ? std::to_string(q.keyLength) + " bytes" : "-"},
        {"max length", std::to_string(q.maxEntryLength) + " bytes"},
        {"force", YesNo(q.force)},
        {"sender", YesNo(q.sender)},
        {"access", q.access ? "every user" : "the owner only"},
        {"owner", Shown(q.owner)},
        {"created", UtcTime(q.created)},
        {"entries", std::to_string(q.entryCount)},
        {"text", Escaped(q.text, std::strlen(q.text))},
    });
    // Printed as a table of its own, and only for a queue that has redelivery, so that show's
    // output for plain queues has no such row.
    if (q.redeliver > 0) PrintTable({{"redelivery", RedeliveryText(q)}});
    return kExitOk;
}

// dqadmin peek QUEUE [SYSTEM] [--count N]
int RunPeek(const Options &o) {
    const Names n = NamesFrom(o, true);
    const std::string what = "peeking at queue " + Shown(n.queue);
    DqQueueInfo q;
    // Describing comes first for two reasons: a queue that cannot be described ends the command
    // before any entry is printed, and the entry count is needed for the closing line. That count
    // is from just before the peek, so sends and receives by others in between can make it differ
    // from what the peek sees.
    int rc = DqAdminDescribe(n.queue, n.system, &q);
    if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
    // With a key, only the entries a keyed receive with that comparison takes.
    char key[DQ_MAX_KEY_LENGTH] = {};
    // Copies at most the size of the field and leaves the rest as the NUL bytes it was initialized
    // with. The key "AB" becomes A, B and then NULs, which is the padding the help text promises
    // for shorter keys.
    std::memcpy(key, o.key.data(), std::min(o.key.size(), sizeof key));
    // Without --compare the first entry of kComparisons applies, the same default as in
    // RunReceive. The pointer refers into o.compare, which outlives the peek.
    const char *op = o.compare.empty() ? kComparisons[0] : o.compare.c_str();
    // Both output forms go through this one choice between the keyed and the plain call, so --json
    // and the printed form see the same entries for the same options. The visitor and its context
    // have to belong together: CollectEntryJson with a vector of strings, PrintEntry with an
    // int64_t.
    auto peek = [&](DqEntryVisitor visit, void *context) {
        return o.hasKey ? DqAdminPeekKeyed(n.queue, n.system, o.count, key, op, visit, context)
                        : DqAdminPeek(n.queue, n.system, o.count, visit, context);
    };
    if (o.json) {
        std::vector<std::string> entries;
        // The entries are collected first and the document is printed only after success, so a
        // failure midway cannot leave half a JSON document on standard output. The price is that
        // all entries shown are held in memory, whole, which matters with --count 0.
        rc = peek(CollectEntryJson, &entries);
        if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
        std::printf("{\"system\": %s, \"queue\": %s, \"entries_on_queue\": %lld, \"entries\": [",
                    JsonBytes(n.system, std::strlen(n.system)).c_str(), JsonBytes(q.name, std::strlen(q.name)).c_str(),
                    static_cast<long long>(q.entryCount));
        for (size_t i = 0; i < entries.size(); ++i) std::printf("%s\n  %s", i ? "," : "", entries[i].c_str());
        std::printf("%s]}\n", entries.empty() ? "" : "\n");
        return kExitOk;
    }
    int64_t shown = 0;
    // Here each entry is printed as it is visited, without collecting. A failure can therefore
    // follow entries already on the screen, and the message then comes after them.
    rc = peek(PrintEntry, &shown);
    if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
    // The closing line depends on why little was shown. With a key, zero means no match, not an
    // empty queue. The "10 of 25 entries shown" line is left out for keyed peeks, because
    // entryCount counts the whole queue and not just the entries that match.
    if (shown == 0 && o.hasKey)
        std::printf("no entry of queue %s on system %s has a key %s %s\n", Shown(n.queue).c_str(),
                    SystemLabel(n.system).c_str(), op, Escaped(o.key.data(), o.key.size()).c_str());
    else if (shown == 0)
        std::printf("queue %s on system %s is empty\n", Shown(n.queue).c_str(), SystemLabel(n.system).c_str());
    else if (shown < q.entryCount && !o.hasKey)
        std::printf("(%lld of %lld entries shown; --count 0 shows all)\n", static_cast<long long>(shown),
                    static_cast<long long>(q.entryCount));
    return kExitOk;
}

// dqadmin create QUEUE [SYSTEM] --max-length N [--lifo] [--keyed KEYLEN] [--force] [--sender] [--shared] [--text T]
int RunCreate(const Options &o) {
    const Names n = NamesFrom(o, true);
    // Brings the options to the int16_t the engine's create calls take for their flags.
    const int16_t force = o.force, sender = o.sender, shared = o.shared;
    // A key length above 0 selects the keyed call, which has no parameter for the order; lifo
    // therefore matters only in the other branch, where it is passed as 1 or 0.
    const int rc = o.keyLength > 0
                       ? QCRTDQKY(n.queue, n.system, o.maxLength, force, sender, shared, o.text.c_str(), o.keyLength)
                       : QCRTDTAQ(n.queue, n.system, o.maxLength, o.lifo ? 1 : 0, force, sender, shared,
                                  o.text.c_str());
    if (rc != 0) return ReportFailure(("creating queue " + Shown(n.queue)).c_str(), rc, n.system);
    // Redelivery is a second step because it is set on a queue that exists already. When it fails
    // the command ends with kExitRefused and the "created" line is not printed, so a script sees
    // success only when both steps worked.
    if (o.redeliver > 0 && !SetRedeliveryOfNew(o, n)) return kExitRefused;
    std::printf("created queue %s on system %s\n", Shown(n.queue).c_str(), SystemLabel(n.system).c_str());
    return kExitOk;
}

// dqadmin clear QUEUE [SYSTEM]
int RunClear(const Options &o) {
    const Names n = NamesFrom(o, true);
    // Removes the entries but leaves the queue and its attributes, in contrast to RunDelete.
    const int rc = QCLRDTAQ(n.queue, n.system);
    if (rc != 0) return ReportFailure(("clearing queue " + Shown(n.queue)).c_str(), rc, n.system);
    std::printf("cleared queue %s on system %s\n", Shown(n.queue).c_str(), SystemLabel(n.system).c_str());
    return kExitOk;
}

// dqadmin delete QUEUE [SYSTEM]
int RunDelete(const Options &o) {
    const Names n = NamesFrom(o, true);
    // Takes effect at once: this function asks for no confirmation, even if the queue still holds
    // entries.
    const int rc = QDLTDTAQ(n.queue, n.system);
    if (rc != 0) return ReportFailure(("deleting queue " + Shown(n.queue)).c_str(), rc, n.system);
    std::printf("deleted queue %s on system %s\n", Shown(n.queue).c_str(), SystemLabel(n.system).c_str());
    return kExitOk;
}

// dqadmin where [SYSTEM]
int RunWhere(const Options &o) {
    const Names n = NamesFrom(o, false);
    char location[DQ_LOCATION_SIZE] = {};
    const int rc = DqAdminLocation(n.system, location);
    if (rc != 0) return ReportFailure(("locating system " + SystemLabel(n.system)).c_str(), rc, n.system);
    // Ends the text within the buffer whatever the call wrote, since the prints and prefix tests
    // below read it as a C string.
    location[DQ_LOCATION_SIZE - 1] = '\0';
    // A location can be a URI with a password in it, so it is printed only through MaskPasswords.
    // Any new line that prints location has to do the same.
    std::printf("system %s: %s\n", SystemLabel(n.system).c_str(), MaskPasswords(location).c_str());
    if (std::strncmp(location, "postgres", 8) == 0) {
        // Which of the hosts a URI may name answered; not reaching it is no failure of where.
        char reached[DQ_LOCATION_SIZE] = {};
        // The result gets its own variable because it only selects a message: whatever it is, the
        // location has been shown and the command still exits with kExitOk.
        const int reachedRc = DqAdminReached(n.system, reached);
        // Three outcomes are told apart. Code 0 names the host that answered, DQ_NO_STORE means
        // the server answered but holds no tables yet, and any other code counts as not reached
        // and is printed with its meaning, name and number.
        if (reachedRc == 0) std::printf("reached %s\n", reached);
        else if (reachedRc == DQ_NO_STORE) std::printf("reached; no queue tables there yet (dqadmin setup or the first change makes them)\n");
        else std::printf("not reached: %s (%s, code %d)\n", DqCodeMeaning(reachedRc), DqCodeName(reachedRc), reachedRc);
    }
    // A store of files names the one of each queue; one that cannot be
    // opened has been named all the same.
    std::vector<DqQueueInfo> queues;
    // The order of the two tests matters: the listing runs only when the location starts with
    // "sqlite:", so other stores are not queried for files they do not have. A listing that fails
    // ends the command quietly with success.
    if (std::strncmp(location, "sqlite:", 7) != 0 || DqAdminList(n.system, CollectQueue, &queues) != 0)
        return kExitOk;
    for (const DqQueueInfo &q : queues) std::printf("queue %s: %s\n", Shown(q.name).c_str(), q.file);
    return kExitOk;
}

// dqadmin setup [SYSTEM]
int RunSetup(const Options &o) {
    const Names n = NamesFrom(o, false);
    // Filled by the setup call with a description of what it found or made; it is ended by force
    // below before printing, as in RunWhere.
    char report[DQ_LOCATION_SIZE] = {};
    const int rc = DqAdminSetup(n.system, report);
    if (rc != 0) return ReportFailure(("setting up system " + SystemLabel(n.system)).c_str(), rc, n.system);
    report[DQ_LOCATION_SIZE - 1] = '\0';
    std::printf("system %s: %s\n", SystemLabel(n.system).c_str(), report);
    return kExitOk;
}

// dqadmin codes
int RunCodes(const Options &o) {
    if (o.json) {
        std::printf("{\"codes\": [");
        // Codes run without gaps from 0 up to and including DqLastCode(), so a code added at the
        // end of the engine's range appears here without a change.
        for (int code = 0; code <= DqLastCode(); ++code) {
            const std::string description = DqCodeMeaning(code);
            // The engine keeps meaning and advice in one text, parted by the first ": ". A text
            // like "no entry: wait longer" splits into "no entry" and, two characters past the
            // colon's position, "wait longer". Without a separator colon is npos, so substr takes
            // the whole text as the meaning and the action is empty.
            const size_t colon = description.find(": ");
            std::printf("%s\n  {\"code\": %d, \"name\": %s, \"constant\": %s, \"meaning\": %s, \"action\": %s}",
                        code ? "," : "", code, JsonQuoted(DqCodeName(code)).c_str(),
                        JsonQuoted(CodeConstant(DqCodeName(code))).c_str(),
                        JsonQuoted(description.substr(0, colon)).c_str(),
                        JsonQuoted(colon == std::string::npos ? "" : description.substr(colon + 2)).c_str());
        }
        std::printf("\n]}\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {{"CODE", "NAME", "MEANING", "WHAT TO DO"}};
    for (int code = 0; code <= DqLastCode(); ++code) {
        const std::string description = DqCodeMeaning(code);
        const size_t colon = description.find(": ");
        // The same split as in the JSON branch above; a change to how the texts are parted has to
        // be made in both.
        rows.push_back({std::to_string(code), DqCodeName(code), description.substr(0, colon),
                        colon == std::string::npos ? "" : description.substr(colon + 2)});
    }
    PrintTable(rows);
    return kExitOk;
}

}  // namespace

// Rows are filled by position, so a new member of Command must be added in its order. The first
// flag is true where the usage has a QUEUE, the second where it has a SYSTEM; the last is set only
// for stats, whose QUEUE is optional. The string before the function repeats the options of the
// usage, so a new option goes into both and into the help. The 1024 in peek's help is
// kPeekShowBytes written out. The row of null pointers must stay last, as it marks the end.
const Command kCommands[] = {
    {"list", "[SYSTEM] [--json]", "list the queues of a system with their attributes and entries",
     "Columns: order (fifo, lifo, keyed), key length, maximum entry length in bytes,\n"
     "entries now on the queue, force, sender, access (owner or shared), owner, text.\n"
     "  --json   one JSON document\n",
     false, true, "--json", RunList},
    {"show", "QUEUE [SYSTEM] [--json]", "show every attribute of one queue", "  --json   one JSON document\n", true, true, "--json", RunShow},
    {"peek", "QUEUE [SYSTEM] [--count N] [--key KEY | --key-hex HEX] [--compare OP] [--json]",
     "show entries in the order receives would take them, removing none",
     "  --count N       show at most N entries (default 10, 0 for all)\n"
     "  --key KEY       on a keyed queue, only the entries a receive with this key\n"
     "                  takes, in the order it takes them (shorter keys are padded\n"
     "                  with NUL bytes)\n"
     "  --key-hex HEX   the key as hex digits, for keys that are no text\n"
     "  --compare OP    @COMPARISONS@: how that receive compares\n"
     "  --json          one JSON document; data and keys whole\n"
     "Data and keys are quoted: printable characters as they are, \\0 \\n \\r \\t \\\\ \\\"\n"
     "by name and every other byte as \\xHH; data beyond 1024 bytes is counted, not shown.\n",
     true, true, "--count --key --key-hex --compare --json", RunPeek},
    {"create",
     "QUEUE [SYSTEM] --max-length N [--lifo | --keyed KEYLEN] [--force] [--sender] [--shared] [--text T] "
     "[--redeliver MAX --exception-queue NAME [--lease SECONDS]]",
     "create a queue",
     "  --max-length N   largest entry in bytes (1 to 16777216), required\n"
     "  --lifo           last-in first-out (default first-in first-out)\n"
     "  --keyed KEYLEN   keyed queue with keys of KEYLEN bytes (1 to 256)\n"
     "  --force          every send is on disk before it returns\n"
     "  --sender         entries record who sent them\n"
     "  --shared         every user of the store may use the queue (default: only you)\n"
     "  --text T         description, at most 50 characters\n"
     "  --redeliver MAX  entries come back until confirmed, at most MAX (1 to 1000)\n"
     "                   deliveries, then go to the exception queue (see set)\n"
     "  --exception-queue NAME  with --redeliver: the queue that takes them\n"
     "  --lease SECONDS  with --redeliver: a claim older than this comes back too\n",
     true, true, "--max-length --lifo --keyed --force --sender --shared --text --redeliver --exception-queue --lease",
     RunCreate},
    {"set", "QUEUE [SYSTEM] --redeliver MAX --exception-queue NAME [--lease SECONDS] | --redeliver off",
     "turn a queue's redelivery on, change it, or turn it off",
     "  --redeliver MAX         a receive keeps its entry, claimed, until the same thread's\n"
     "                          next receive from the queue, VUMOStop or a clear confirms\n"
     "                          it; the claim of a process that ended otherwise comes back\n"
     "                          within about a second; after MAX (1 to 1000) deliveries the\n"
     "                          entry goes to the exception queue instead. off: plain again\n"
     "  --exception-queue NAME  the exception queue, made with the queue's attributes\n"
     "                          when missing\n"
     "  --lease SECONDS         a claim older than this comes back even if its process\n"
     "                          lives (1 to 604800; default none)\n"
     "Only embedded stores keep claims; a PostgreSQL system refuses the setting.\n",
     true, true, "--redeliver --exception-queue --lease", RunSet},
    {"redrive", "QUEUE [SYSTEM]", "move every entry of a queue's exception queue back to the queue",
     "Oldest first; each is sent back before it leaves the exception queue.\n", true, true, "", RunRedrive},
    {"clear", "QUEUE [SYSTEM]", "remove every entry of a queue; the queue stays", "", true, true, "", RunClear},
    {"delete", "QUEUE [SYSTEM]", "delete a queue with its entries", "", true, true, "", RunDelete},
    {"where", "[SYSTEM]", "show where a system's store lives (passwords masked) and each queue's file", "", false, true, "", RunWhere},
    {"setup", "[SYSTEM]", "set up a server's store for several roles (run once, by an administrator role)",
     "On a PostgreSQL system, makes the queue tables and the functions that are\n"
     "the only way into them, owned by the role the system's URI logs in as, and\n"
     "the role dq_client; or brings tables made by an earlier version up to date,\n"
     "keeping every queue and entry. Run it as a role that may create objects in\n"
     "the database and roles (the database owner with CREATEROLE, or a superuser)\n"
     "and that no client logs in as; then allow each client role with\n"
     "  GRANT dq_client TO role;\n"
     "Client roles hold no privilege on the tables. Running it again is harmless.\n"
     "On a file store it only makes the store: its file permissions decide access.\n",
     false, true, "", RunSetup},
    {"codes", "[--json]", "list the return codes with their meaning and what to do",
     "  --json   one JSON document, with each code's DQ_ constant of dqapi_codes.h\n", false, false, "--json",
     RunCodes},
    {"send", "QUEUE [SYSTEM] [--data TEXT] [--key KEY | --key-hex HEX] [--put]", "send one entry to a queue",
     "  --data TEXT     the entry; without it, the whole of standard input as bytes\n"
     "  --key KEY       the entry's key on a keyed queue (padded with NUL bytes)\n"
     "  --key-hex HEX   the key as hex digits\n"
     "  --put           never wait for the disk, even on a forced queue\n",
     true, true, "--data --key --key-hex --put", RunSend},
    {"receive", "QUEUE [SYSTEM] [--wait SECONDS] [--key KEY | --key-hex HEX] [--compare OP] [--info]",
     "take one entry and write its bytes to standard output",
     "  --wait SECONDS  wait this long for an entry (default 0; negative: no limit);\n"
     "                  none within the wait exits 1 with code 7's message\n"
     "  --key KEY       on a keyed queue, the key to compare with (padded with NUL bytes)\n"
     "  --key-hex HEX   the key as hex digits\n"
     "  --compare OP    @COMPARISONS@\n"
     "  --info          write the sender and the key to standard error\n",
     true, true, "--wait --key --key-hex --compare --info", RunReceive},
    {"stats", "[QUEUE] [SYSTEM] [--interval S] [--json | --prometheus]",
     "per queue its entries, bytes, oldest entry, and sends and receives",
     "  --interval S    read twice, S seconds apart, and give sends and receives per second\n"
     "  --json          one JSON document\n"
     "  --prometheus    the Prometheus text format (for a textfile collector); no --interval\n"
     "Without QUEUE every queue; '' for QUEUE names every queue of a SYSTEM. SENT and\n"
     "RECEIVED count since the store began counting ('-': not counted). CLAIMED:\n"
     "entries of a queue with redelivery received and not confirmed yet; RETURNED\n"
     "and TO-EXCEPTION: claims that came back, and entries moved to the exception\n"
     "queue, since the queue was made.\n",
     true, true, "--interval --json --prometheus", RunStats, true},
    {"watch", "[SYSTEM] [--interval S]", "a view like top of each queue, refreshed every interval",
     "  --interval S    seconds between refreshes (default 2)\n"
     "On a terminal the view is redrawn in place and q or Ctrl-C ends it; otherwise\n"
     "one plain table is printed per interval.\n",
     false, true, "--interval", RunWatch},
    {"systems", "[--json]", "every system defined, where its store is, and whether it answers now",
     "  --json   one JSON document\n", false, false, "--json", RunSystems},
    {nullptr, nullptr, nullptr, nullptr, false, false, nullptr, nullptr, false},
};

}  // namespace dqadmin
