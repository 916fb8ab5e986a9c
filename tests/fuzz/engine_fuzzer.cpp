// libFuzzer target: the engine's API functions called in random sequences
// with random arguments (names, lengths, keys, comparisons, modes; every
// wait 0) on real SQLite stores in a fresh temporary DQAPI_HOME per input,
// two systems of it and one name that is not defined.
//
// What must hold, checked after every call: the code is one of the code
// list; a message fits its 256 bytes and ends a sentence. Every entry of 8 bytes or more carries
// a serial number of its send, so each entry received must be one that a
// send answered 0 for, on that queue of that system, not received before
// and not cleared or deleted since. At the end of the input every entry
// still on a queue is received (none lost, none twice), and each store file
// passes SQLite's integrity check. The sanitizers catch the rest.
//
// Entries that come back: the input also turns redelivery on and off,
// redrives, and lets a child process receive one entry and end without
// VUMOStop (a consumer that dies). This process's own claims are confirmed
// by its next receive or its stops and, on a queue without a lease, never
// come back, so what it receives there stays received once. A dead child's
// entry may come back to its queue, or move to any queue of its system (the
// exception queue, and from there a redrive): it may then be received once
// more, from any queue of that system, and is not required at the end, as a
// clear may have taken it with its claim. What is received from a queue
// with a lease may come back the same way, as its claim may run out before
// it is confirmed.
//
// Leases: the input also gives a queue a lease and lets a child that lives
// hold an entry past it (leaseRunsOut): the claim must come back to its
// queue although its holder lives, and the child's late VUMOStop, once this
// process has received the entry again, must leave this process's claim
// (or the entry, if that claim ran out too) where it is. The fuzzer sets
// DQAPI_TEST_LEASE_DIVISOR, so that a lease of 1 s runs out in 20 ms.
#include <fuzzer/FuzzedDataProvider.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin.h"
#include "dqapi.h"
#include "require.h"

namespace {

const char *gCalling = "";

constexpr size_t kLongestData = 300;
constexpr int kLeaseRunsAtMost = 2;
const char *const kSystems[] = {"", "OTHER", "NOWHERE"};
const char *const kQueues[] = {"A", "B", "KEYED", "QUEUE-NAME-OF-21-CHAR"};
const char *const kComparisons[] = {"EQ", "NE", "LT", "LE", "GT", "GE", "ge", "XX", "E", ""};

struct Field {
    std::vector<char> bytes;
    const char *data() const { return bytes.data(); }
};

// A name field: mostly one of a few names, so that calls meet each other;
// sometimes any bytes, filling the field to its last byte (no NUL) or not.
Field nameField(FuzzedDataProvider &in, const char *const *names, size_t count, size_t size) {
    Field f;
    f.bytes.assign(size, '\0');
    if (in.ConsumeIntegralInRange(0, 7) != 0) {
        const char *name = names[in.ConsumeIntegralInRange<size_t>(0, count - 1)];
        std::memcpy(f.bytes.data(), name, std::min(std::strlen(name), size - 1));
    } else {
        std::string raw = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, size));
        std::memcpy(f.bytes.data(), raw.data(), raw.size());
    }
    return f;
}

// A switch of a create: mostly 0 or 1, sometimes any value.
int16_t flag(FuzzedDataProvider &in) {
    return in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange<int16_t>(0, 1)
                                                 : in.ConsumeIntegral<int16_t>();
}

// A name as the engine reads its field: the bytes up to the first NUL.
std::string nameOf(const Field &f) { return std::string(f.data(), strnlen(f.data(), f.bytes.size())); }

using Place = std::pair<std::string, std::string>;   // system, queue

struct Model {
    uint64_t nextSerial = 1;
    std::map<uint64_t, Place> live;                 // sent, not yet received or removed
    std::set<uint64_t> done;                        // received, cleared or deleted
    std::map<uint64_t, std::string> loose;          // a dead child's, or left by a failed redrive: by system
    std::set<Place> redelivery;                     // queues whose entries come back
    std::set<Place> leased;                         // of those, the ones with a lease
    std::map<Place, uint64_t> held;                 // this process's last claim there, maybe confirmed
    int leaseRuns = 0;

    // Entries live at from are at to now (a whole redrive).
    void moveAll(const Place &from, const Place &to) {
        for (auto &entry : live)
            if (entry.second == from) entry.second = to;
    }
    // Entries live at where may be anywhere in its system now.
    void loosen(const Place &where) {
        for (auto it = live.begin(); it != live.end();) {
            if (it->second == where) {
                loose[it->first] = where.first;
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A serial a dying child received at where.
    void childReceived(const Place &where, const char *data, int32_t length) {
        if (length < 8) return;
        uint64_t serial;
        std::memcpy(&serial, data, 8);
        auto it = live.find(serial);
        if (it != live.end()) {
            REQUIRE(it->second == where);
            live.erase(it);
        } else {
            REQUIRE(loose.count(serial) && loose[serial] == where.first);
        }
        if (redelivery.count(where)) loose[serial] = where.first;
        else done.insert(serial), loose.erase(serial);
    }

    void removeAll(const Place &where) {
        for (auto it = live.begin(); it != live.end();) {
            if (it->second == where) {
                done.insert(it->first);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A received entry: if it carries a serial, it must be live right there.
    void received(const Place &where, const char *data, int32_t length) {
        if (length < 8) return;
        uint64_t serial;
        std::memcpy(&serial, data, 8);
        REQUIRE(done.count(serial) == 0);        // taken at most once, never after a clear
        auto back = loose.find(serial);
        if (back != loose.end()) {
            REQUIRE(back->second == where.first);   // came back within its system
            loose.erase(back);
        } else {
            auto it = live.find(serial);
            REQUIRE(it != live.end());               // only what a send stored
            REQUIRE(it->second == where);
            live.erase(it);
        }
        if (leased.count(where)) loose[serial] = where.first;
        else done.insert(serial);
        if (redelivery.count(where)) held[where] = serial;
    }

    // A lease now at where: this process's claim there, if it still holds
    // it, may run out and come back.
    void lease(const Place &where) {
        redelivery.insert(where);
        leased.insert(where);
        auto it = held.find(where);
        if (it != held.end() && done.erase(it->second)) loose[it->second] = where.first;
    }

    // Redelivery (and so a lease) off at where.
    void plain(const Place &where) {
        redelivery.erase(where);
        leased.erase(where);
        held.erase(where);
    }
};

void checkCode(int rc) { REQUIRE(rc >= 0 && rc <= DqLastCode()); }

void checkMessage(const char *system) {
    char text[DQ_MAX_MESSAGE_LENGTH + 64];
    int16_t length = -1;
    checkCode(QGETMSG(system, text, &length));
    REQUIRE(length >= 0 && length <= DQ_MAX_MESSAGE_LENGTH);
    REQUIRE(length == 0 || text[length - 1] == '.');   // whole sentences, whatever the detail
}

// Pipe reads and writes whole, again after a signal: libFuzzer's alarm for
// its -timeout (SIGALRM, no SA_RESTART) interrupts a parent that waits on
// its child, and a slow machine meets it.
bool readWhole(int fd, void *to, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = read(fd, static_cast<char *>(to) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeWhole(int fd, const void *from, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, static_cast<const char *>(from) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The child's end: whether it exited with 0.
bool endedWell(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process receives one entry from the queue and ends without
// VUMOStop; what it received comes back if the queue has redelivery.
int dyingReceive(const Field &queue, const Field &system, const Place &where, Model &model) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    const pid_t child = fork();
    if (child < 0) abort();
    if (child == 0) {
        std::vector<char> buffer(kLongestData + 8);
        int32_t length = static_cast<int32_t>(buffer.size());
        int rc = QRCVDTAQ(queue.data(), system.data(), 0, 0, buffer.data(), &length, nullptr);
        if (rc != DQ_OK) length = 0;
        if (!writeWhole(fds[1], &length, sizeof length) || !writeWhole(fds[1], buffer.data(), length)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    int32_t length = 0;
    std::vector<char> buffer(kLongestData + 8);
    if (!readWhole(fds[0], &length, sizeof length)) length = 0;
    if (length > 0 && !readWhole(fds[0], buffer.data(), length)) abort();
    close(fds[0]);
    REQUIRE(endedWell(child));
    model.childReceived(where, buffer.data(), length);
    return DQ_OK;
}

// The claims held on a queue now, or -1 when they cannot be read.
int64_t claimedOn(const Field &queue, const Field &system) {
    int64_t claimed = -1;
    DqAdminStats(queue.data(), system.data(),
                 [](const DqQueueStats *stats, void *out) {
                     *static_cast<int64_t *>(out) = stats->claimed;
                     return 0;
                 },
                 &claimed);
    return claimed;
}

// Whether the entry of that serial is on the queue.
bool onQueue(const Field &queue, const Field &system, uint64_t serial) {
    struct Look {
        uint64_t serial;
        bool found;
    } look{serial, false};
    DqAdminPeek(queue.data(), system.data(), -1,
                [](const DqPeekEntry *e, void *context) {
                    auto *l = static_cast<Look *>(context);
                    l->found = l->found || (e->dataLength >= 8 && std::memcmp(e->data, &l->serial, 8) == 0);
                    return 0;
                },
                &look);
    return look.found;
}

uint64_t serialOf(const std::vector<char> &data) {
    uint64_t serial;
    std::memcpy(&serial, data.data(), 8);
    return serial;
}

// The queue gets a lease of 1 s (20 ms under the divisor), and a child that
// lives receives an entry and keeps it; the claim must come back to the
// queue, this process receives it again, and then the child's VUMOStop
// confirms too late: this process's claim (or, if that one ran out as well,
// the entry on the queue) must still be there.
int leaseRunsOut(const Field &queue, const Field &system, const Field &exception, const Place &where,
                 Model &model) {
    // Each waits for a sweep (every 250 ms): a few an input keep inputs fast.
    if (model.leaseRuns++ >= kLeaseRunsAtMost) return DQ_OK;
    int rc = DqAdminSetRedelivery(queue.data(), system.data(), 1000, exception.data(), 1);
    if (rc != DQ_OK) return rc;
    model.lease(where);
    // An entry for the child, unless the queue has one already.
    const uint64_t sent = model.nextSerial++;
    char entry[sizeof sent];
    std::memcpy(entry, &sent, sizeof sent);
    if (QSNDDTAQ(queue.data(), system.data(), entry, sizeof entry) == DQ_OK) model.live[sent] = where;
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) abort();
    const pid_t child = fork();
    if (child < 0) abort();
    std::vector<char> buffer(kLongestData + 8);
    int32_t length = static_cast<int32_t>(buffer.size());
    if (child == 0) {
        // Alone with its ends: a parent that dies ends the wait below.
        close(toParent[0]);
        close(toChild[1]);
        if (QRCVDTAQ(queue.data(), system.data(), 0, 0, buffer.data(), &length, nullptr) != DQ_OK) length = 0;
        char go;
        if (!writeWhole(toParent[1], &length, sizeof length) || !writeWhole(toParent[1], buffer.data(), length) ||
            !readWhole(toChild[0], &go, 1))
            _exit(2);
        const int16_t stopped = QSTPDTAQ(system.data());
        _exit(writeWhole(toParent[1], &stopped, sizeof stopped) ? 0 : 2);
    }
    close(toParent[1]);
    close(toChild[0]);
    if (!readWhole(toParent[0], &length, sizeof length)) abort();
    if (length > 0 && !readWhole(toParent[0], buffer.data(), length)) abort();
    const bool tracked = length >= 8;
    const uint64_t serial = tracked ? serialOf(buffer) : 0;
    if (tracked) {
        model.childReceived(where, buffer.data(), length);   // in loose now: the queue has redelivery
        for (int waited = 0; claimedOn(queue, system) != 0; ++waited) {
            REQUIRE(waited < 5000);   // the lease ran out: back within 5 s at most
            usleep(1000);
        }
        // It comes back to its place; others before it are received as usual
        // (fewer than the calls of an input). A mode may answer an empty
        // queue with 0 and no data, which counts as one of those.
        for (int received = 0;; ++received) {
            REQUIRE(received < 256);
            length = static_cast<int32_t>(buffer.size());
            REQUIRE(QRCVDTAQ(queue.data(), system.data(), 0, 0, buffer.data(), &length, nullptr) == DQ_OK);
            model.received(where, buffer.data(), length);
            if (length >= 8 && serialOf(buffer) == serial) break;
        }
    }
    int16_t stopped = -1;
    if (!writeWhole(toChild[1], "g", 1) || !readWhole(toParent[0], &stopped, sizeof stopped)) abort();
    close(toParent[0]);
    close(toChild[1]);
    REQUIRE(endedWell(child));
    checkCode(stopped);
    if (tracked) REQUIRE(claimedOn(queue, system) == 1 || onQueue(queue, system, serial));
    return DQ_OK;
}

void oneCall(FuzzedDataProvider &in, Model &model) {
    const Field system = nameField(in, kSystems, 3, DQ_SYSTEM_NAME_SIZE);
    const Field queue = nameField(in, kQueues, 4, DQ_QUEUE_NAME_SIZE);
    const Place where{nameOf(system), nameOf(queue)};
    char text[DQ_QUERY_TEXT_SIZE + 16] = {};
    char key[DQ_MAX_KEY_LENGTH + 1] = {};
    // Keys from a small alphabet, so that comparisons find equal keys.
    for (size_t i = 0; i < 4; ++i) key[i] = static_cast<char>('a' + in.ConsumeIntegralInRange(0, 3));
    int rc = 0;
    switch (in.ConsumeIntegralInRange(0, 16)) {
    case 0:
    case 1: {
        gCalling = "create";
        std::string t = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, DQ_QUERY_TEXT_SIZE + 4));
        std::memcpy(text, t.data(), t.size());
        int32_t maxLength = in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange<int32_t>(0, 400)
                                                                 : in.ConsumeIntegral<int32_t>();
        int16_t a = flag(in), b = flag(in), c = flag(in), d = flag(in);
        if (in.ConsumeBool()) {
            int16_t keyLength = in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange<int16_t>(1, 8)
                                                                     : in.ConsumeIntegral<int16_t>();
            rc = QCRTDQKY(queue.data(), system.data(), maxLength, a, b, c, text, keyLength);
        } else {
            rc = QCRTDTAQ(queue.data(), system.data(), maxLength, a, b, c, d, text);
        }
        if (rc == DQ_OK) model.plain(where);
        break;
    }
    case 2:
    case 3:
    case 4: {
        gCalling = "send";
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, kLongestData);
        std::string data(length, '\0');
        const uint64_t serial = model.nextSerial++;
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(serial * 31 + i);
        if (length >= 8) std::memcpy(&data[0], &serial, 8);
        const int kind = in.ConsumeIntegralInRange(0, 3);
        const int32_t dataLength = static_cast<int32_t>(length);
        rc = kind == 0   ? QSNDDTAQ(queue.data(), system.data(), data.data(), dataLength)
             : kind == 1 ? QPUTDTAQ(queue.data(), system.data(), data.data(), dataLength)
             : kind == 2 ? QSNDDQKY(queue.data(), system.data(), data.data(), dataLength, key)
                         : QPUTDQKY(queue.data(), system.data(), data.data(), dataLength, key);
        if (rc == DQ_OK && length >= 8) model.live[serial] = where;
        break;
    }
    case 5:
    case 6:
    case 7: {
        gCalling = "receive";
        std::vector<char> buffer(kLongestData + 8);
        int32_t length = in.ConsumeIntegralInRange<int32_t>(0, static_cast<int32_t>(buffer.size()));
        char info[DQ_ENTRY_INFO_SIZE], keyOut[DQ_MAX_KEY_LENGTH];
        const int16_t infoFlag = in.ConsumeIntegralInRange<int16_t>(0, 1);
        if (in.ConsumeBool()) {
            const char *op = kComparisons[in.ConsumeIntegralInRange<size_t>(0, 9)];
            char comparison[4] = {};
            std::memcpy(comparison, op, std::strlen(op));
            rc = QRCVDQKY(queue.data(), system.data(), 0, key, comparison, infoFlag, buffer.data(), &length,
                          keyOut, info);
        } else {
            rc = QRCVDTAQ(queue.data(), system.data(), 0, infoFlag, buffer.data(), &length, info);
        }
        if (rc == DQ_OK) {
            REQUIRE(length >= 0 && static_cast<size_t>(length) <= buffer.size());
            model.received(where, buffer.data(), length);
        }
        break;
    }
    case 8: {
        gCalling = "clear or delete";
        const bool drop = in.ConsumeBool();
        rc = drop ? QDLTDTAQ(queue.data(), system.data()) : QCLRDTAQ(queue.data(), system.data());
        if (rc == DQ_OK) model.removeAll(where), model.plain(where);
        break;
    }
    case 9: {
        gCalling = "query";
        int32_t maxLength;
        int16_t seq, force, sender, keyLength;
        rc = QQRYDTAQ(queue.data(), system.data(), &maxLength, &seq, &force, &sender, text, &keyLength);
        if (rc == DQ_OK) REQUIRE(strnlen(text, DQ_QUERY_TEXT_SIZE) < DQ_QUERY_TEXT_SIZE);
        break;
    }
    case 10: {
        gCalling = "set mode";
        rc = QSETMODE(system.data(), in.ConsumeIntegralInRange<int32_t>(-1, 11));
        break;
    }
    case 11: {
        gCalling = "list or peek";
        if (in.ConsumeBool()) {
            rc = DqAdminList(system.data(), [](const DqQueueInfo *, void *) { return 0; }, nullptr);
        } else {
            rc = DqAdminPeek(queue.data(), system.data(), in.ConsumeIntegralInRange<int32_t>(-1, 3),
                             [](const DqPeekEntry *e, void *) { return e->dataLength < 0 ? 1 : 0; }, nullptr);
        }
        break;
    }
    case 12: {
        gCalling = "stop";
        rc = QSTPDTAQ(system.data());
        if (rc == DQ_OK) model.held.clear();
        break;
    }
    case 13: {
        gCalling = "set redelivery";
        const Field exception = nameField(in, kQueues, 4, DQ_QUEUE_NAME_SIZE);
        const int32_t max = in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange<int32_t>(0, 3)
                                                                 : in.ConsumeIntegral<int32_t>();
        rc = DqAdminSetRedelivery(queue.data(), system.data(), max, exception.data(), 0);
        if (rc == DQ_OK) model.plain(where);
        if (rc == DQ_OK && max > 0) model.redelivery.insert(where);
        break;
    }
    case 14: {
        gCalling = "redrive";
        DqQueueInfo info;
        const bool known = DqAdminDescribe(queue.data(), system.data(), &info) == DQ_OK && info.redeliver > 0;
        int64_t moved = 0;
        rc = DqAdminRedrive(queue.data(), system.data(), &moved);
        const Place from{where.first, known ? std::string(info.exceptionQueue) : std::string()};
        if (rc == DQ_OK && known) model.moveAll(from, where);
        else if (known) model.loosen(from);
        break;
    }
    case 15: {
        gCalling = "a child that receives and dies";
        rc = dyingReceive(queue, system, where, model);
        break;
    }
    case 16: {
        gCalling = "a lease that runs out under a live consumer";
        const Field exception = nameField(in, kQueues, 4, DQ_QUEUE_NAME_SIZE);
        rc = leaseRunsOut(queue, system, exception, where, model);
        break;
    }
    }
    checkCode(rc);
    checkMessage(system.data());
}

// Every entry still on its queue comes back, each once.
void drainLeft(Model &model) {
    gCalling = "draining";
    std::set<Place> places;
    for (const auto &entry : model.live) places.insert(entry.second);
    for (const Place &where : places) {
        char system[DQ_SYSTEM_NAME_SIZE] = {}, queue[DQ_QUEUE_NAME_SIZE] = {};
        std::memcpy(system, where.first.data(), where.first.size());
        std::memcpy(queue, where.second.data(), where.second.size());
        REQUIRE(QSETMODE(system, 4) == DQ_OK);   // durable off, no entry is an error
        char zeroKey[DQ_MAX_KEY_LENGTH] = {}, keyOut[DQ_MAX_KEY_LENGTH], info[DQ_ENTRY_INFO_SIZE];
        std::vector<char> buffer(kLongestData + 8);
        for (;;) {
            int32_t length = static_cast<int32_t>(buffer.size());
            int rc = QRCVDTAQ(queue, system, 0, 0, buffer.data(), &length, info);
            if (rc == DQ_WRONG_KIND) rc = QRCVDQKY(queue, system, 0, zeroKey, "GE", 0, buffer.data(), &length, keyOut, info);
            if (rc == DQ_NO_ENTRY) break;
            REQUIRE(rc == DQ_OK);
            model.received(where, buffer.data(), length);
        }
    }
    REQUIRE(model.live.empty());   // no entry lost
}

void checkIntegrity(const std::string &path) {
    if (access(path.c_str(), F_OK) != 0) return;
    gCalling = path.c_str();
    sqlite3 *db = nullptr;
    REQUIRE(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    REQUIRE(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK);
    REQUIRE(sqlite3_step(s) == SQLITE_ROW);
    REQUIRE(std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "ok") == 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

int removeOne(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // In memory when the machine has a tmpfs there: force queues and the
    // durable mode sync every write, which a disk makes slow.
    // A lease's second lasts 20 ms, so a lease runs out by the next sweep
    // (every 250 ms), and a claim mostly outlasts the few calls that check it.
    setenv("DQAPI_TEST_LEASE_DIVISOR", "50", 0);
    static const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/vumo-engine-fuzz.XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    const std::string home = pattern;
    setenv("DQAPI_HOME", home.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    unsetenv("XDG_DATA_HOME");
    FILE *systems = fopen((home + "/systems").c_str(), "w");
    if (!systems) abort();
    fprintf(systems, "OTHER sqlite:other.db\n");
    fclose(systems);

    FuzzedDataProvider in(data, size);
    Model model;
    for (int calls = 0; calls < 64 && in.remaining_bytes() > 0; ++calls) oneCall(in, model);
    drainLeft(model);
    for (const char *system : kSystems) {
        char field[DQ_SYSTEM_NAME_SIZE] = {};
        std::memcpy(field, system, std::strlen(system));
        QSTPDTAQ(field);
        QSETMODE(field, 4);
    }
    checkIntegrity(home + "/local.db");
    checkIntegrity(home + "/other.db");
    nftw(home.c_str(), removeOne, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
