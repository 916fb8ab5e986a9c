// Starting, reading and killing worker processes; see children.h.
#include "children.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "dqapi.h"

// Runs worker processes with their stdout on a pipe and collects what they print, and gives tests
// a temporary store to work in. StartProcess forks and hands back a Worker, ReadWorkers appends
// pipe output to its text, and FinishWorkers reads to end of file before it reaps. The Worker
// carries the state between these calls: out becomes -1 once the pipe is closed and pid once the
// process is reaped, so later calls pass over it.
Worker StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    uid_t runAs, gid_t runAsGroup) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) abort();
    Worker w;
    w.pid = fork();
    if (w.pid == 0) {
        // A test that is killed takes its workers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Groups go first, because after setuid the process no longer has the right to change
        // them. Exit code 126 marks a failure here, 127 a failed execv.
        if (runAs != 0 && (setgroups(0, nullptr) != 0 || setgid(runAsGroup) != 0 || setuid(runAs) != 0))
            _exit(126);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end: while any copy is open, read on the pipe gives no end of
    // file and FinishWorkers would wait forever.
    close(pipeEnds[1]);
    w.out = pipeEnds[0];
    return w;
}

Worker StartWorker(const std::vector<std::string> &args, uid_t runAs, gid_t runAsGroup) {
    std::vector<std::string> argv{RELIABILITY_WORKER};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProcess(argv, {}, runAs, runAsGroup);
}

void ReadWorkers(const std::vector<Worker *> &workers, int64_t millis) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
        std::vector<pollfd> fds;
        // Runs parallel to fds: open[i] is the worker whose pipe is fds[i].
        std::vector<Worker *> open;
        for (Worker *w : workers)
            if (w->out >= 0) {
                fds.push_back({w->out, POLLIN, 0});
                open.push_back(w);
            }
        if (fds.empty()) return;
        int timeout = -1;
        if (millis >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // The time left is worked out anew each round, so neither steady output nor an
            // interrupted poll extends the deadline.
            if (left <= 0) return;
            timeout = int(left);
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        for (size_t i = 0; i < fds.size(); i++) {
            // Any event counts, not just POLLIN: a closed pipe with nothing left in it may report
            // only POLLHUP, and the read that follows then returns 0.
            if (!fds[i].revents) continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                open[i]->text.append(chunk, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                open[i]->out = -1;
            }
        }
    }
}

void FinishWorkers(const std::vector<Worker *> &workers) {
    ReadWorkers(workers, -1);
    for (Worker *w : workers)
        if (w->pid > 0) {
            // Waiting comes after reading because a worker blocked on a full pipe could not exit.
            waitpid(w->pid, &w->status, 0);
            w->pid = -1;
        }
}

// Call this only before the worker is finished: afterwards pid is -1, which kill takes as every
// process it may signal. Output already in the pipe outlives the process and is still read.
void KillWorker(Worker *worker) {
    kill(worker->pid, SIGKILL);
    FinishWorkers({worker});
}

std::vector<int64_t> Numbers(const std::string &text, const std::string &word) {
    std::vector<int64_t> numbers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, word.size() + 1, word + " ") == 0)
            numbers.push_back(std::stoll(line.substr(word.size() + 1)));
    return numbers;
}

size_t CountLines(const std::string &text, const std::string &line) {
    size_t count = 0;
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) count += l == line;
    return count;
}

std::string MakeScratchDirectory(const std::string &prefix) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in place, so pattern now holds the real path.
    if (!mkdtemp(&pattern[0])) abort();
    return pattern;
}

TempHome::TempHome() {
    path_ = MakeScratchDirectory("vumo-reliability");
    setenv("DQAPI_HOME", path_.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    // Closes a connection opened under an earlier home, so that the next call opens the store in
    // this one.
    QSTPDTAQ(Field("", DQ_SYSTEM_NAME_SIZE).data());
}

TempHome::~TempHome() {
    QSTPDTAQ(Field("", DQ_SYSTEM_NAME_SIZE).data());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempHome::storeFiles() const {
    std::vector<std::string> files = {store()};
    std::error_code absent;
    std::vector<std::string> queues;
    // With no queue directory yet, the error code leaves the loop empty instead of throwing. The
    // extension test passes over SQLite's side files, such as those ending in .db-wal.
    for (const auto &e : std::filesystem::directory_iterator(store() + ".queues", absent))
        if (e.path().extension() == ".db") queues.push_back(e.path().string());
    std::sort(queues.begin(), queues.end());
    files.insert(files.end(), queues.begin(), queues.end());
    return files;
}

std::vector<int64_t> DrainNumbers(const std::string &queue, const std::string &system, size_t maxPayload,
                                  int64_t (*decode)(const char *, size_t, size_t), int *last) {
    std::vector<int64_t> ids;
    std::vector<char> buffer(8 + maxPayload);
    char info[DQ_ENTRY_INFO_SIZE];
    for (;;) {
        // Set again for each receive, since the call overwrites it with the size of the entry
        // taken.
        int32_t length = int32_t(buffer.size());
        *last = QRCVDTAQ(queue.data(), system.data(), 0, 0, buffer.data(), &length, info);
        if (*last != DQ_OK) return ids;
        ids.push_back(decode(buffer.data(), size_t(length), maxPayload));
    }
}

// text must fit in size, or the result is as long as text: "CRASH" in 10 gives five letters and
// five NULs.
std::string Field(const std::string &text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, text.size(), text);
    return field;
}
