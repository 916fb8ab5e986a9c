// reliability_worker: the processes the reliability tests start, kill and
// listen to. Each reports on stdout, one line per event, written with one
// write() right after the API call it reports returned, so a line that
// reached the pipe stands for a call that completed.
//
//   produce QUEUE FIRST COUNT MAXPAYLOAD [STOPS [KEYLENGTH]]
//       send entries FIRST.. FIRST+COUNT-1, print "sent ID" after each 0;
//       then send STOPS stop entries (default 0); with KEYLENGTH > 0 the
//       queue is keyed: each entry goes with KeyFor(ID), a stop with StopKey
//   consume QUEUE WAITSECONDS MAXPAYLOAD [KEYLENGTH]
//       receive until a stop entry, or a receive that finds nothing within
//       the wait; print "got ID", or "torn" for an entry that is not whole;
//       with KEYLENGTH > 0 by a keyed receive of the lowest key (GE zeros);
//       with DQ_CONSUME_WORK_MICROS=N in the environment, it works N us on
//       each entry (sleeps) before its next receive
//   probe OP SYSTEM QUEUE [DATA]
//       one call (create, send, receive, query, clear, delete, list, peek,
//       and create-keyed and receive-keyed for a queue of 2-byte keys, the
//       receive taking a key equal to "AA"),
//       print "rc N" and "msg TEXT"; a receive prints "data TEXT" too, a
//       query "data MAXLEN SEQ FORCE SENDER KEYLEN", a list "queue NAME
//       COUNT" per queue, a peek "data TEXT" per entry
//   Any other non-zero code: "rc N" and "msg TEXT", exit status 3.
//
// With DQ_TEAR_WRITE=N,BYTES in the environment, the process dies by
// SIGKILL in the middle of its N-th pwritev, the engine's write of one
// frame of a store's log (dqapi/sqlite/vfs.cpp), after the first BYTES of it.
// With DQ_SHORT_WRITE=N,BYTES that pwritev writes only its first BYTES and
// says so, as a write the kernel cut short would, and the process goes on.
#include <dlfcn.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin.h"
#include "dqapi.h"
#include "entries.h"

namespace {

constexpr int kNoEntry = 7;

std::string Field(const std::string &text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, std::min(text.size(), size - 1), text.substr(0, size - 1));
    return field;
}

void Say(const std::string &line) {
    std::string text = line + "\n";
    if (write(1, text.data(), text.size()) != ssize_t(text.size())) _exit(4);
}

void SayCode(const std::string &system, int rc) {
    char message[DQ_MAX_MESSAGE_LENGTH];
    int16_t length = 0;
    QGETMSG(Field(system, DQ_SYSTEM_NAME_SIZE).data(), message, &length);
    Say("rc " + std::to_string(rc));
    Say("msg " + std::string(message, size_t(length > 0 ? length : 0)));
}

[[noreturn]] void Failed(const std::string &system, int rc) {
    SayCode(system, rc);
    _exit(3);
}

int Produce(char **argv) {
    std::string queue = Field(argv[0], DQ_QUEUE_NAME_SIZE), system = Field("", DQ_SYSTEM_NAME_SIZE);
    long first = atol(argv[1]), count = atol(argv[2]);
    size_t maxPayload = size_t(atol(argv[3]));
    long stops = argv[4] ? atol(argv[4]) : 0;
    size_t keyLength = argv[4] && argv[5] ? size_t(atol(argv[5])) : 0;
    const auto send = [&](const std::string &entry, const std::string &key) {
        return keyLength ? QSNDDQKY(queue.data(), system.data(), entry.data(), int32_t(entry.size()), key.data())
                         : QSNDDTAQ(queue.data(), system.data(), entry.data(), int32_t(entry.size()));
    };
    for (long id = first; id < first + count; id++) {
        int rc = send(EntryFor(id, maxPayload), KeyFor(id, keyLength));
        if (rc != DQ_OK) Failed("", rc);
        Say("sent " + std::to_string(id));
    }
    for (long i = 0; i < stops; i++) {
        int rc = send("", StopKey(keyLength));
        if (rc != DQ_OK) Failed("", rc);
    }
    return 0;
}

int Consume(char **argv) {
    std::string queue = Field(argv[0], DQ_QUEUE_NAME_SIZE), system = Field("", DQ_SYSTEM_NAME_SIZE);
    int32_t wait = int32_t(atol(argv[1]));
    size_t maxPayload = size_t(atol(argv[2]));
    size_t keyLength = argv[3] ? size_t(atol(argv[3])) : 0;
    std::vector<char> buffer(8 + maxPayload);
    const std::string lowest(keyLength, '\0');
    std::string key(keyLength, '\0');
    char info[DQ_ENTRY_INFO_SIZE];
    const char *work = getenv("DQ_CONSUME_WORK_MICROS");
    const long workMicros = work ? atol(work) : 0;
    for (;;) {
        int32_t length = int32_t(buffer.size());
        int rc = keyLength ? QRCVDQKY(queue.data(), system.data(), wait, lowest.data(), "GE", 0, buffer.data(),
                                      &length, key.data(), info)
                           : QRCVDTAQ(queue.data(), system.data(), wait, 0, buffer.data(), &length, info);
        if (rc == kNoEntry) return 0;
        if (rc != DQ_OK) Failed("", rc);
        if (IsStopEntry(size_t(length))) return 0;
        int64_t id = EntryNumber(buffer.data(), size_t(length), maxPayload);
        Say(id < 0 ? "torn" : "got " + std::to_string(id));
        if (workMicros > 0) usleep(useconds_t(workMicros));
    }
}

int Probe(char **argv) {
    std::string op = argv[0], system = argv[1];
    std::string queue = Field(argv[2], DQ_QUEUE_NAME_SIZE), sys = Field(system, DQ_SYSTEM_NAME_SIZE);
    std::string data = argv[3] ? argv[3] : "";
    int rc;
    if (op == "create") {
        rc = QCRTDTAQ(queue.data(), sys.data(), 1000, 0, 0, 0, 1, Field("", DQ_QUERY_TEXT_SIZE).data());
    } else if (op == "create-keyed") {
        rc = QCRTDQKY(queue.data(), sys.data(), 1000, 0, 0, 1, Field("", DQ_QUERY_TEXT_SIZE).data(), 2);
    } else if (op == "receive-keyed") {
        char buffer[1000], key[2], info[DQ_ENTRY_INFO_SIZE];
        int32_t length = sizeof buffer;
        rc = QRCVDQKY(queue.data(), sys.data(), 0, "AA", "EQ", 0, buffer, &length, key, info);
        if (rc == DQ_OK) Say("data " + std::string(buffer, size_t(length)));
    } else if (op == "send") {
        rc = QSNDDTAQ(queue.data(), sys.data(), data.data(), int32_t(data.size()));
    } else if (op == "receive") {
        char buffer[1000], info[DQ_ENTRY_INFO_SIZE];
        int32_t length = sizeof buffer;
        rc = QRCVDTAQ(queue.data(), sys.data(), 0, 0, buffer, &length, info);
        if (rc == DQ_OK) Say("data " + std::string(buffer, size_t(length)));
    } else if (op == "query") {
        int32_t maxLength;
        int16_t seq, force, sender, keyLength;
        char text[DQ_QUERY_TEXT_SIZE];
        rc = QQRYDTAQ(queue.data(), sys.data(), &maxLength, &seq, &force, &sender, text, &keyLength);
        if (rc == DQ_OK)
            Say("data " + std::to_string(maxLength) + " " + std::to_string(seq) + " " + std::to_string(force) +
                " " + std::to_string(sender) + " " + std::to_string(keyLength));
    } else if (op == "clear") {
        rc = QCLRDTAQ(queue.data(), sys.data());
    } else if (op == "delete") {
        rc = QDLTDTAQ(queue.data(), sys.data());
    } else if (op == "list") {
        rc = DqAdminList(sys.data(), [](const DqQueueInfo *info, void *) {
            Say("queue " + std::string(info->name) + " " + std::to_string(info->entryCount));
            return 0;
        }, nullptr);
    } else if (op == "peek") {
        rc = DqAdminPeek(queue.data(), sys.data(), 0, [](const DqPeekEntry *e, void *) {
            Say("data " + std::string(e->data, size_t(e->dataLength)));
            return 0;
        }, nullptr);
    } else {
        fprintf(stderr, "unknown probe %s\n", op.c_str());
        return 2;
    }
    SayCode(system, rc);
    return 0;
}

}  // namespace

// Called by the engine in place of the C library's: see the head of the file.
extern "C" ssize_t pwritev(int fd, const struct iovec *parts, int count, off_t offset) {
    static const char *tear = getenv("DQ_TEAR_WRITE");
    static long writesLeft = tear ? atol(tear) : 0;
    if (writesLeft > 0 && --writesLeft == 0) {
        const char *comma = strchr(tear, ',');
        size_t bytes = comma ? size_t(atol(comma + 1)) : 0;
        for (int i = 0; i < count && bytes > 0; i++) {
            const size_t part = std::min(bytes, parts[i].iov_len);
            if (pwrite(fd, parts[i].iov_base, part, offset) != ssize_t(part)) break;
            offset += off_t(part);
            bytes -= part;
        }
        kill(getpid(), SIGKILL);
    }
    using Write = ssize_t (*)(int, const struct iovec *, int, off_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pwritev"));
    static const char *cut = getenv("DQ_SHORT_WRITE");
    static long cutLeft = cut ? atol(cut) : 0;
    if (cutLeft > 0 && --cutLeft == 0) {
        const char *comma = strchr(cut, ',');
        size_t bytes = comma ? size_t(atol(comma + 1)) : 0;
        std::vector<struct iovec> first;
        for (int i = 0; i < count && bytes > 0; i++) {
            first.push_back({parts[i].iov_base, std::min(bytes, parts[i].iov_len)});
            bytes -= first.back().iov_len;
        }
        return next(fd, first.data(), int(first.size()), offset);
    }
    return next(fd, parts, count, offset);
}

int main(int argc, char **argv) {
    if (argc >= 6 && strcmp(argv[1], "produce") == 0) return Produce(argv + 2);
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "consume") == 0) return Consume(argv + 2);
    if (argc >= 5 && strcmp(argv[1], "probe") == 0) return Probe(argv + 2);
    fprintf(stderr, "usage: see the head of worker.cpp\n");
    return 2;
}
