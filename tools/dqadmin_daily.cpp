// dqadmin: the commands of the daily work from the shell: send and receive
// one entry, count what the queues hold and what passes through them (stats,
// and watch, which refreshes like top), and the systems of the settings.
#include "dqadmin.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "admin.h"

namespace dqadmin {
namespace {

// A key field of the engine: the key's bytes, NUL-padded to the longest key.
struct KeyField {
    // Zeroed on creation, which is what provides the padding: KeyFrom only writes over the front.
    char bytes[DQ_MAX_KEY_LENGTH] = {};
};

// The copy is limited to the size of the field. Without a key option the result is all NUL bytes;
// callers decide by o.hasKey whether to use it, not by its content.
KeyField KeyFrom(const Options &o) {
    KeyField k;
    std::memcpy(k.bytes, o.key.data(), std::min(o.key.size(), sizeof k.bytes));
    return k;
}

// The monotonic clock is not moved when the system's time is set, so intervals and rates stay
// right across such a change. Its zero point is arbitrary: use only differences of two values, not
// the value as a time of day.
double NowSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// "42s", "3m05s", "2h07m", "4d03h"; "-" when the queue is empty.
std::string Age(int64_t sentAt) {
    // Zero stands for "no oldest entry", not for a time.
    if (sentAt == 0) return "-";
    // A sending time ahead of this machine's clock would give a negative age; it is shown as 0s
    // instead.
    int64_t s = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)) - sentAt);
    char text[32];
    // Two units at most, the smaller cut off and not rounded. 185 seconds give 185 / 60 = 3 and
    // 185 % 60 = 5, so "3m05s"; 7620 give 2 hours and 420 / 60 = 7 minutes, so "2h07m".
    if (s < 60) std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
    else if (s < 3600) std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60),
                                     static_cast<long long>(s % 60));
    else if (s < 86400) std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(s / 3600),
                                      static_cast<long long>(s % 3600 / 60));
    else std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(s / 86400),
                       static_cast<long long>(s % 86400 / 3600));
    return text;
}

// --- Reading the stats -----------------------------------------------------

struct Reading {
    std::vector<DqQueueStats> queues;
    double at = 0;                          // NowSeconds() when it was read
};

// Same contract as the other collecting visitors: the context is a std::vector<DqQueueStats>, and
// an exception is turned into a return of 1 instead of passing through the engine.
int CollectStats(const DqQueueStats *s, void *context) {
    try {
        static_cast<std::vector<DqQueueStats> *>(context)->push_back(*s);
        return 0;
    } catch (...) {
        return 1;
    }
}

// The stats of one queue (queue not empty) or of all; the engine's code.
int Read(const Names &n, Reading *out) {
    // CollectStats only appends, and watch reads into the same Reading again and again; without
    // the clear each round would add the queues a second time.
    out->queues.clear();
    // An empty queue name becomes a null pointer, which asks for all queues. Watch and a stats
    // without QUEUE rely on this.
    const int rc = DqAdminStats(n.queue[0] ? n.queue : nullptr, n.system, CollectStats, &out->queues);
    // Taken after the call, so the time belongs to the end of the reading. Both readings do it the
    // same way, which keeps the distance between them meaningful.
    out->at = NowSeconds();
    return rc;
}

// Per second over the interval between two readings; false when it cannot
// be said (not counted, new since the first reading, or made again).
struct Rates {
    bool known = false;
    double sends = 0, receives = 0;
};

Rates RatesOf(const DqQueueStats &now, const Reading *before, double nowAt) {
    Rates r;
    // No earlier reading or no counters means no rate; r.known is still false and the callers
    // print "-" or null.
    if (!before || !now.counted) return r;
    for (const DqQueueStats &b : before->queues) {
        if (std::strcmp(b.name, now.name) != 0) continue;
        const double elapsed = nowAt - before->at;
        // Counters only grow during a queue's life, so a smaller value now means the queue was
        // deleted and made again, and a difference would be negative. The test on elapsed also
        // keeps the divisions below from dividing by zero.
        if (!b.counted || b.sends > now.sends || b.receives > now.receives || elapsed <= 0) return r;
        r.known = true;
        // Uses the measured time between the readings, not the interval asked for. Sends going
        // from 1000 to 1250 in 5 seconds give 50 per second.
        r.sends = static_cast<double>(now.sends - b.sends) / elapsed;
        r.receives = static_cast<double>(now.receives - b.receives) / elapsed;
        return r;
    }
    // The name was not in the earlier reading, so the queue is new and has nothing to compare
    // with.
    return r;
}

std::string Rate(double perSecond) {
    char text[32];
    // One decimal below 100 and none from there on: 12.34 prints as 12.3, 250.4 as 250.
    std::snprintf(text, sizeof text, perSecond >= 100 ? "%.0f" : "%.1f", perSecond);
    return text;
}

std::string JsonRate(const Rates &r, bool sends) {
    if (!r.known) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", sends ? r.sends : r.receives);
    return text;
}

// One table of a reading, with rates when a reading before it is given.
// A queue with redelivery, or one that had it and still holds claims.
bool HasClaims(const DqQueueStats &q) { return q.redeliver > 0 || q.claimed > 0; }

// Its claims as more members of its stats object; nothing for other queues.
std::string ClaimsJson(const DqQueueStats &q) {
    // The text starts with a comma because PrintStatsJson appends it straight after the last fixed
    // member; an empty string then leaves the object valid.
    if (!HasClaims(q)) return std::string();
    return ", \"claimed\": " + std::to_string(q.claimed) + ", \"returns\": " + std::to_string(q.returns) +
           ", \"exception_moves\": " + std::to_string(q.exceptionMoves);
}

// Builds the header and the rows in the same order: the fixed columns, then claims, then rates.
// Both optional groups are tested in the header and again in each row, and the pairs must stay
// alike or cells end up under the wrong heading.
void PrintStatsTable(const Reading &now, const Reading *before) {
    std::vector<std::vector<std::string>> rows = {{"QUEUE", "ENTRIES", "BYTES", "OLDEST", "SENT", "RECEIVED"}};
    // Only a system with entries that come back shows their columns.
    bool claims = false;
    for (const DqQueueStats &q : now.queues) claims = claims || HasClaims(q);
    if (claims) rows[0].insert(rows[0].end(), {"CLAIMED", "RETURNED", "TO-EXCEPTION"});
    if (before) rows[0].insert(rows[0].end(), {"SENDS/S", "RECEIVES/S"});
    for (const DqQueueStats &q : now.queues) {
        std::vector<std::string> row = {Shown(q.name), std::to_string(q.entryCount), std::to_string(q.byteCount),
                                        Age(q.oldestSentAt), q.counted ? std::to_string(q.sends) : "-",
                                        q.counted ? std::to_string(q.receives) : "-"};
        // Depends on the whole reading, not on this queue, so a queue without redelivery still
        // fills the three columns.
        if (claims)
            row.insert(row.end(), {std::to_string(q.claimed), std::to_string(q.returns), std::to_string(q.exceptionMoves)});
        if (before) {
            const Rates r = RatesOf(q, before, now.at);
            row.push_back(r.known ? Rate(r.sends) : "-");
            row.push_back(r.known ? Rate(r.receives) : "-");
        }
        rows.push_back(row);
    }
    PrintTable(rows);
}

void PrintStatsJson(const Names &n, const Reading &now, const Reading *before, double interval) {
    std::printf("{\"system\": %s, \"interval_seconds\": %s, \"queues\": [", JsonBytes(n.system, std::strlen(n.system)).c_str(),
                before ? Rate(interval).c_str() : "null");
    // Read once before the loop, so the ages of all queues refer to the same moment.
    const int64_t epoch = static_cast<int64_t>(std::time(nullptr));
    for (size_t i = 0; i < now.queues.size(); ++i) {
        const DqQueueStats &q = now.queues[i];
        // Without an earlier reading this gives unknown rates, so the rate members are still
        // present, as null, and each object keeps the same shape.
        const Rates r = RatesOf(q, before, now.at);
        // The c_str() pointers come from temporary strings, which live until the end of this full
        // statement. They are valid for the printf, but must not be stored in variables
        // beforehand.
        std::printf("%s\n  {\"name\": %s, \"entries\": %lld, \"bytes\": %lld, \"oldest_age_seconds\": %s, "
                    "\"counted\": %s, \"sends\": %s, \"receives\": %s, \"sends_per_second\": %s, "
                    "\"receives_per_second\": %s%s}",
                    i ? "," : "", JsonBytes(q.name, std::strlen(q.name)).c_str(), static_cast<long long>(q.entryCount),
                    static_cast<long long>(q.byteCount),
                    q.oldestSentAt ? std::to_string(std::max<int64_t>(0, epoch - q.oldestSentAt)).c_str() : "null",
                    q.counted ? "true" : "false", q.counted ? std::to_string(q.sends).c_str() : "null",
                    q.counted ? std::to_string(q.receives).c_str() : "null", JsonRate(r, true).c_str(),
                    JsonRate(r, false).c_str(), ClaimsJson(q).c_str());
    }
    std::printf("%s]}\n", now.queues.empty() ? "" : "\n");
}

// --- Watch ------------------------------------------------------------------

volatile sig_atomic_t gStop = 0;
// Sets a flag and nothing else, since little more is allowed inside a signal handler. The loops of
// watch test it.
void OnStop(int) { gStop = 1; }

// The terminal in a mode that gives single key presses, given back on exit.
class KeyPresses {
public:
    KeyPresses() {
        // When standard input is no terminal, active_ stays false: no mode is changed, none is
        // restored, and waitForQuit only waits.
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // Without ICANON a key arrives at once instead of after Enter, and without ECHO it does
        // not show in the view. ISIG is left on, so Ctrl-C still raises SIGINT.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        // Remembered only if the change succeeded, because the destructor restores the terminal on
        // this flag.
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~KeyPresses() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // Wait up to seconds; true when q was pressed. Ends early on a signal.
    bool waitForQuit(double seconds) {
        const double until = NowSeconds() + seconds;
        // The time left is worked out anew from the fixed end, so other keys wake the loop but
        // neither shorten nor lengthen the wait.
        for (double left = seconds; left > 0 && !gStop; left = until - NowSeconds()) {
            pollfd in = {STDIN_FILENO, POLLIN, 0};
            // With no terminal, poll gets no descriptors and serves as a sleep that a signal can
            // interrupt. Rounding up matters: 0.4 ms left would otherwise become a timeout of 0
            // and the loop would spin until the end.
            const int ready = poll(active_ ? &in : nullptr, active_ ? 1 : 0, static_cast<int>(std::ceil(left * 1000)));
            char key;
            if (ready > 0 && read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q')) return true;
        }
        // Reached both when the time is up and when gStop was set; the caller's own loop condition
        // tells the two apart.
        return false;
    }

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

// dqadmin send QUEUE [SYSTEM] [--data TEXT] [--key KEY | --key-hex HEX] [--put]
int RunSend(const Options &o) {
    const Names n = NamesFrom(o, true);
    std::string data = o.data;
    if (!o.hasData) {
        // The whole of standard input, as bytes.
        char chunk[65536];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
            data.append(chunk, got);
            // Stops reading once the data is longer than any entry may be. Endless input thus
            // costs at most the limit plus one chunk of memory.
            if (data.size() > static_cast<size_t>(DQ_MAX_ENTRY_LENGTH)) break;
        }
        // fread returns 0 at the end of input and on an error alike, so the error has to be asked
        // for. Without this a broken read would send a cut entry.
        if (std::ferror(stdin)) {
            std::fprintf(stderr, "dqadmin: reading standard input: %s\n", std::strerror(errno));
            return kExitRefused;
        }
    }
    // Longer than any queue takes: the engine's own refusal says so.
    const int32_t length = static_cast<int32_t>(std::min(data.size(), static_cast<size_t>(DQ_MAX_ENTRY_LENGTH) + 1));
    const KeyField key = KeyFrom(o);
    int rc;
    // Each pair of functions shares one signature, so --put changes only which is called, not the
    // arguments.
    if (o.hasKey) rc = (o.put ? QPUTDQKY : QSNDDQKY)(n.queue, n.system, data.data(), length, key.bytes);
    else rc = (o.put ? QPUTDTAQ : QSNDDTAQ)(n.queue, n.system, data.data(), length);
    if (rc != 0) return ReportFailure(("sending to queue " + Shown(n.queue)).c_str(), rc, n.system);
    return kExitOk;
}

// dqadmin receive QUEUE [SYSTEM] [--wait S] [--key KEY | --key-hex HEX] [--compare OP] [--info]
int RunReceive(const Options &o) {
    const Names n = NamesFrom(o, true);
    const std::string what = "receiving from queue " + Shown(n.queue);
    DqQueueInfo q;
    // Describing comes first because the queue's maximum entry length sizes the buffer, and its
    // key length tells how much of keyOut to print.
    int rc = DqAdminDescribe(n.queue, n.system, &q);
    if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
    std::vector<char> buffer(static_cast<size_t>(q.maxEntryLength));
    // Goes in as the size of the buffer and comes back as the length of the entry received, which
    // is what gets written below.
    int32_t length = q.maxEntryLength;
    char info[DQ_ENTRY_INFO_SIZE];
    KeyField key = KeyFrom(o);
    char keyOut[DQ_MAX_KEY_LENGTH] = {};
    if (o.hasKey)
        rc = QRCVDQKY(n.queue, n.system, o.waitSeconds, key.bytes, o.compare.empty() ? kComparisons[0] : o.compare.c_str(), 1,
                      buffer.data(), &length, keyOut, info);
    else
        rc = QRCVDTAQ(n.queue, n.system, o.waitSeconds, 1, buffer.data(), &length, info);
    if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
    std::fwrite(buffer.data(), 1, static_cast<size_t>(length), stdout);
    // fwrite may leave bytes in stdio's buffer, so a full disk or a closed pipe can show up only
    // at the flush. It must be checked before the stop below, which confirms the entry.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "dqadmin: writing the entry: %s\n", std::strerror(errno));
        return kExitRefused;
    }
    // Written: on a queue with redelivery the stop confirms it; a failed
    // write above leaves it to come back.
    QSTPDTAQ(n.system);
    // Goes to standard error, so standard output carries the entry's bytes and nothing else.
    if (o.info) {
        std::fprintf(stderr, "sender %s\n", SenderText(info).c_str());
        if (q.keyLength > 0) std::fprintf(stderr, "key %s\n", Escaped(keyOut, static_cast<size_t>(q.keyLength)).c_str());
    }
    return kExitOk;
}

// dqadmin stats [QUEUE] [SYSTEM] [--interval S] [--json | --prometheus]
int RunStats(const Options &o) {
    const Names n = NamesFrom(o, true);
    const std::string what = "reading the stats of system " + SystemLabel(n.system);
    Reading first, second;
    int rc = Read(n, &first);
    if (rc == 0 && o.intervalSeconds > 0) {
        // Splits the interval into whole seconds and nanoseconds: 2.5 becomes 2 and 500000000. If
        // a signal cuts the sleep short the rates still hold, as RatesOf divides by the time
        // measured.
        const timespec pause = {static_cast<time_t>(o.intervalSeconds),
                                static_cast<long>((o.intervalSeconds - std::floor(o.intervalSeconds)) * 1e9)};
        nanosleep(&pause, nullptr);
        rc = Read(n, &second);
    }
    if (rc != 0) return ReportFailure(what.c_str(), rc, n.system);
    const bool rates = o.intervalSeconds > 0;
    // With an interval the second reading is the current one and the first serves only for
    // comparison; without one, second stays empty and must not be printed.
    const Reading &now = rates ? second : first;
    if (o.prometheus) {
        PrintStatsPrometheus(n.system, now.queues);
    } else if (o.json) {
        PrintStatsJson(n, now, rates ? &first : nullptr, o.intervalSeconds);
    } else if (now.queues.empty()) {
        std::printf("no queues on system %s\n", SystemLabel(n.system).c_str());
    } else {
        PrintStatsTable(now, rates ? &first : nullptr);
    }
    return kExitOk;
}

// dqadmin watch [SYSTEM] [--interval S]
int RunWatch(const Options &o) {
    const Names n = NamesFrom(o, false);
    const double interval = o.intervalSeconds > 0 ? o.intervalSeconds : 2;
    const bool terminal = isatty(STDOUT_FILENO);
    // Zeroed, so SA_RESTART is not set and a signal breaks off the poll in waitForQuit instead of
    // letting it run to the end of the interval.
    struct sigaction stop = {};
    stop.sa_handler = OnStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // Created after the handlers are in place: Ctrl-C then leaves through the loop, and the
    // destructor gives the terminal its old mode back. The return on a failed reading restores it
    // in the same way.
    KeyPresses keys;
    Reading before, now;
    bool first = true;
    while (!gStop) {
        const int rc = Read(n, &now);
        if (rc != 0) return ReportFailure(("watching system " + SystemLabel(n.system)).c_str(), rc, n.system);
        char stamp[64];
        const std::time_t t = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
        // Moves the cursor to the top left and clears the screen. Off a terminal the tables simply
        // follow one another, parted by an empty line.
        if (terminal) std::printf("\033[H\033[2J");
        std::printf("system %s at %s, every %s s%s\n", SystemLabel(n.system).c_str(), stamp, Rate(interval).c_str(),
                    terminal ? "; q or Ctrl-C ends" : "");
        if (now.queues.empty()) std::printf("no queues\n");
        else PrintStatsTable(now, first ? nullptr : &before);
        if (!terminal) std::printf("\n");
        // Output to a pipe or file is buffered in full, so without the flush a reader would see
        // tables late and in bursts.
        std::fflush(stdout);
        // Kept for the rates of the next round; the first round has no earlier reading and shows
        // no rate columns.
        before = now;
        first = false;
        if (keys.waitForQuit(interval)) break;
    }
    return kExitOk;
}

// dqadmin systems [--json]
int RunSystems(const Options &o) {
    std::vector<DqSystemInfo> systems;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // travels through the context instead.
    const int rc = DqAdminSystems(
        [](const DqSystemInfo *s, void *context) {
            try {
                static_cast<std::vector<DqSystemInfo> *>(context)->push_back(*s);
                return 0;
            } catch (...) {
                return 1;
            }
        },
        &systems);
    if (rc != 0) return ReportFailure("reading the systems", rc, "");
    // Indexed by the state's value, so the order of the words is part of the output. A value
    // outside 0 to 2 is reported as failed.
    static const char *const kStates[] = {"reached", "no_store", "failed"};
    if (o.json) {
        std::printf("{\"systems\": [");
        for (size_t i = 0; i < systems.size(); ++i) {
            const DqSystemInfo &s = systems[i];
            // The system with an empty name is the default one. "reachable" is false only for the
            // failed state, so a server that answers but has no store yet counts as reachable.
            std::printf("%s\n  {\"name\": %s, \"default\": %s, \"location\": %s, \"reachable\": %s, \"state\": \"%s\", "
                        "\"code\": %d, \"code_name\": %s, \"message\": %s, \"reached\": %s}",
                        i ? "," : "", JsonBytes(s.name, std::strlen(s.name)).c_str(), s.name[0] ? "false" : "true",
                        JsonBytes(MaskPasswords(s.location)).c_str(), s.state == DQ_SYSTEM_FAILED ? "false" : "true",
                        kStates[s.state >= 0 && s.state <= 2 ? s.state : 2], s.code, JsonQuoted(DqCodeName(s.code)).c_str(),
                        JsonBytes(s.message, std::strlen(s.message)).c_str(),
                        JsonBytes(s.reached, std::strlen(s.reached)).c_str());
        }
        std::printf("\n]}\n");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {{"SYSTEM", "LOCATION", "REACHABLE"}};
    for (const DqSystemInfo &s : systems) {
        std::string state = s.state == DQ_SYSTEM_REACHED    ? (s.reached[0] ? std::string("yes (") + s.reached + ")" : "yes")
                            : s.state == DQ_SYSTEM_NO_STORE ? "yes (no store yet; dqadmin setup or the first change makes it)"
                                                            : std::string("no: ") + s.message + " (" + DqCodeName(s.code) +
                                                                  ", code " + std::to_string(s.code) + ")";
        // Masked here as in the JSON branch, since a location may hold a password.
        rows.push_back({SystemLabel(s.name), MaskPasswords(s.location), state});
    }
    PrintTable(rows);
    return kExitOk;
}

}  // namespace dqadmin
