// Shared pieces of the engine tests; see engine_env.h.
#include "engine_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace enginetest {

// Builds the surroundings of an engine test: fixed name fields, a scratch home, child processes
// and readers of queue figures. A TempHome points the process's environment at its own directory,
// and a kind's prepare then writes the systems file there and records the system through uses, so
// that the destructor can stop it. Children are forked by startChild, may switch user through
// OtherUser::become, and are reaped by waitChild. The await functions let a test act only once a
// receive is really asleep.
QueueField::QueueField(const std::string &name) {
    // The field starts zeroed and its last byte is never copied over, so a longer name is cut and
    // the text still ends in a zero.
    std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes - 1));
}

SystemField::SystemField(const std::string &name) {
    std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes - 1));
}

std::string makeScratchDirectory(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp then replaces the six X characters in place, so
    // pattern ends up as the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(&pattern[0])) std::abort();
    return pattern;
}

TempHome::TempHome() {
    path_ = makeScratchDirectory("dqapi-test");
    setenv("DQAPI_HOME", path_.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    unsetenv("XDG_DATA_HOME");
    // The default system is recorded at once, so the destructor resets it even when a test never
    // names it.
    uses("");
}

TempHome::~TempHome() {
    for (const std::string &system : systems_) {
        SystemField field(system);
        // Connections are stopped before the tree goes, while the store's files are still in
        // place.
        QSTPDTAQ(field);
        QSETMODE(field, 4);   // durable off, no entry is an error
    }
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
}

void TempHome::writeSystems(const std::string &content) const {
    writeFile(path_ + "/systems", content);
}

void TempHome::uses(const std::string &system) { systems_.push_back(system); }

OtherUser nobodyUser(const std::string &homePath, const std::string &system) {
    if (geteuid() != 0) return {"needs root to run a child as another user", {}, ""};
    const passwd *nobody = getpwnam("nobody");
    if (!nobody) return {"no user nobody", {}, ""};
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The store's files are opened up to the other user first, while the
    // child is still root. Another user never uses this user's home: it
    // has a home of its own and reaches the store through a systems file
    // that names it, as an operator would set it up.
    const std::string opening = "chmod -R a+rwX '" + homePath + "'";
    const std::string ownHome = homePath + "/nobody-home", systems = homePath + "/nobody.systems";
    // The systems file is read now, not in the child, so a named system's line must be written
    // before this call.
    const std::string line = system.empty() ? "default sqlite:" + homePath + "/local.db\n"
                                            : readFile(homePath + "/systems");
    // Captures by value, because the function runs after these locals are gone.
    return {"",
            [=] {
                // mkdir fails on an existing directory, so become can succeed only once per home.
                if (std::system(opening.c_str()) != 0 || mkdir(ownHome.c_str(), 0700) != 0 ||
                    chown(ownHome.c_str(), uid, gid) != 0)
                    return false;
                writeFile(systems, line);
                setenv("DQAPI_HOME", ownHome.c_str(), 1);
                setenv("DQAPI_SYSTEMS", systems.c_str(), 1);
                // The group changes before the user: once setuid has given up root, setgid would
                // be refused.
                return chmod(systems.c_str(), 0644) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
            },
            "nobody"};
}

bool nobodyIds(uid_t *uid, gid_t *gid) {
    const passwd *pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (!pw) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

std::vector<SystemKind> systemKinds() {
    return {
        {"DefaultStore", [](TempHome &) { return std::string(); }, nobodyUser},
        {"NamedSqlite",
         [](TempHome &home) {
             home.writeSystems("# a store of its own\nSQ sqlite:" + home.path() + "/named.db\n");
             home.uses("SQ");
             return std::string("SQ");
         },
         nobodyUser},
    };
}

std::string messageOf(const std::string &system) {
    char buffer[DQ_MAX_MESSAGE_LENGTH];
    int16_t length = -1;
    // The text is built from the returned length, not from a terminating zero.
    if (QGETMSG(SystemField(system), buffer, &length) != DQ_OK || length < 0) return "<no message>";
    return std::string(buffer, static_cast<size_t>(length));
}

pid_t startChild(const std::function<int()> &body) {
    // Flushed first, or output still buffered would be copied by fork and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers and static destructors inherited from the parent. Only the low
    // eight bits of the result survive, so -1 arrives as 255.
    if (pid == 0) _exit(body());
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// PROC/syscall starts with the number of the call the task sleeps in.
void awaitBlocked(const std::string &proc) {
    const std::string path = proc + "/syscall";
    const std::string stat = proc + "/stat";
    for (;;) {
        // A child that ended early is left to waitChild to report.
        std::string line = readFile(stat);
        // The command name may itself hold parentheses, so the last one is sought: in "7 (a) b) Z
        // 1" the state is the Z after the second. A vanished process reads as an empty line and
        // also ends the wait.
        size_t paren = line.rfind(')');
        if (paren == std::string::npos || line.compare(paren, 3, ") Z") == 0) return;
        std::istringstream in(readFile(path));
        // A running task shows a word instead of a number, so the extraction fails and the loop
        // polls again.
        long number = -1;
        // futex: the file store's wait; ppoll: the server store's.
        if (in >> number && (number == SYS_futex || number == SYS_ppoll)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void awaitChildBlocked(pid_t pid) { awaitBlocked("/proc/" + std::to_string(pid)); }

void awaitThreadBlocked(pid_t tid) { awaitBlocked("/proc/self/task/" + std::to_string(tid)); }

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

DqQueueStats statsOf(const std::string &queue, const char *system) {
    // Zeroed first, so the figures stay zero if the callback is never called.
    DqQueueStats out = {};
    DqAdminStats(QueueField(queue), system, [](const DqQueueStats *s, void *o) {
        *static_cast<DqQueueStats *>(o) = *s;
        return 0;
    }, &out);
    return out;
}

std::vector<DqQueueStats> statsOfAll(const char *system) {
    std::vector<DqQueueStats> all;
    DqAdminStats(nullptr, system, [](const DqQueueStats *s, void *o) {
        static_cast<std::vector<DqQueueStats> *>(o)->push_back(*s);
        return 0;
    }, &all);
    return all;
}

}  // namespace enginetest
