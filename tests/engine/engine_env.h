// Shared pieces of the engine tests: a throwaway DQAPI_HOME, the kinds of
// system the conformance suite runs over, fixed-field helpers and child
// processes.
#ifndef VUMO_TESTS_ENGINE_ENV_H
#define VUMO_TESTS_ENGINE_ENV_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin.h"
#include "dqapi.h"

namespace enginetest {

// A name padded into a fixed field, as the package passes it.
struct QueueField {
    explicit QueueField(const std::string &name);
    operator const char *() const { return bytes; }
    char bytes[DQ_QUEUE_NAME_SIZE] = {};
};

struct SystemField {
    explicit SystemField(const std::string &name);
    operator const char *() const { return bytes; }
    char bytes[DQ_SYSTEM_NAME_SIZE] = {};
};

// A new directory PREFIX.XXXXXX (mode 0700) under the run's temporary
// directory, TMPDIR or /tmp, so that what a test leaves is found there.
std::string makeScratchDirectory(const std::string &prefix);

// A fresh DQAPI_HOME (mode 0700) for one test; DQAPI_SYSTEMS and
// XDG_DATA_HOME are cleared. The destructor removes the tree and closes the
// connections the test opened, so nothing leaks into the next test.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string &path() const { return path_; }
    // Write the systems file ($DQAPI_HOME/systems).
    void writeSystems(const std::string &content) const;
    // A system the test used, to be stopped and reset at the end.
    void uses(const std::string &system);

private:
    std::string path_;
    std::vector<std::string> systems_;
};

// One kind of system that the conformance suite runs over. prepare sets the
// kind up inside the home (a systems line, a server URI, ...) and returns the
// system name to use; it may call GTEST_SKIP() with the reason.
// How a child process acts as a user other than the one that made the
// queues. become runs in the child and returns false when it cannot switch;
// name is that user as a receive's entry information shows it. A kind that
// cannot offer one here gives a skipReason instead.
struct OtherUser {
    std::string skipReason;
    std::function<bool()> become;
    std::string name;
};

struct SystemKind {
    const char *name;
    std::function<std::string(TempHome &home)> prepare;
    std::function<OtherUser(const std::string &homePath, const std::string &system)> otherUser;
};

// The operating system user nobody, for kinds whose user is the process's.
OtherUser nobodyUser(const std::string &homePath, const std::string &system);

// The ids of the user nobody and its group, for the cases that need a
// second owner; false unless this process is root.
bool nobodyIds(uid_t *uid, gid_t *gid);

// Every kind known to this build.
std::vector<SystemKind> systemKinds();

// The last message of a system.
std::string messageOf(const std::string &system);

// Run body in a child process; its return value becomes the exit status.
pid_t startChild(const std::function<int()> &body);

// The child's exit status, or -1 when it did not exit normally.
int waitChild(pid_t pid);

// Wait until the child (or a thread of this process, by its task id) sleeps
// in the wait of a waiting receive (futex for files, ppoll for servers).
void awaitChildBlocked(pid_t pid);
void awaitThreadBlocked(pid_t tid);

std::string readFile(const std::string &path);

// Whether a kind of system (its SystemKind name) keeps its store on a
// server: directly or through a connection pooler.
inline bool isServerKind(const std::string &name) {
    return name == "PostgreSQL" || name.rfind("Pooled", 0) == 0;
}
void writeFile(const std::string &path, const std::string &content);

// A queue's figures as dqadmin stats reads them (all zero when it cannot);
// system is a field (SystemField) or "" for the default system.
DqQueueStats statsOf(const std::string &queue, const char *system);
// Every queue's figures, in the order dqadmin stats gives them (none when
// they cannot be read).
std::vector<DqQueueStats> statsOfAll(const char *system);

// The queue's figures once done holds of them, or as they are after about
// 20 s: what a sweep does comes on its own time; the caller asserts on the
// figures it is given back.
template <typename Done>
DqQueueStats awaitStats(const std::string &queue, const char *system, Done done) {
    DqQueueStats s = statsOf(queue, system);
    for (int i = 0; i < 400 && !done(s); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = statsOf(queue, system);
    }
    return s;
}

}  // namespace enginetest

#endif
