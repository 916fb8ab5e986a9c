// How long a waiting receive takes to end after the process is asked to
// stop: a child catches SIGINT as an interpreter does (a handler that only
// notes it, SA_RESTART) and waits without limit on an empty queue; the
// figure is from the signal to the child's exit, on a file store and, with
// a server URI, on a PostgreSQL system. Prints figures; asserts nothing.
//
//   interrupt [--rounds=N] [URI]
//
// The URI defaults to $BENCH_PG_URI, then $DQAPI_TEST_PG_URI; the run works
// in a schema of its own, made with psql and dropped at the end.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dqapi.h"

namespace {

constexpr double kGoalMillis = 1000;   // "well under a second"

struct Field {
    explicit Field(const std::string &text, size_t size) : bytes(size, '\0') {
        bytes.replace(0, text.size(), text);
    }
    operator const char *() const { return bytes.c_str(); }
    std::string bytes;
};

void noteSignal(int) {}

// The child sleeps in the wait: futex on a file store, ppoll on a server.
void awaitAsleep(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (;;) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && (number == SYS_futex || number == SYS_ppoll)) return;
        usleep(1000);
    }
}

void sql(const std::string &uri, const std::string &command) {
    std::string line = "psql -X -q -v ON_ERROR_STOP=1 '" + uri +
                       "' -c 'SET client_min_messages = warning' -c '" + command + "' >/dev/null";
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "interrupt: psql failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Milliseconds from SIGINT to the exit of a child waiting on system.
std::vector<double> rounds(const Field &system, long count) {
    const Field queue("BENCH_INTERRUPT", DQ_QUEUE_NAME_SIZE);
    QCRTDTAQ(queue, system, 100, 0, 0, 0, 1, "");
    std::vector<double> millis;
    for (long i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child == 0) {
            struct sigaction action = {};
            action.sa_handler = noteSignal;
            action.sa_flags = SA_RESTART;
            sigaction(SIGINT, &action, nullptr);
            char data[100];
            int32_t length = sizeof data;
            _exit(QRCVDTAQ(queue, system, -1, 0, data, &length, nullptr));
        }
        awaitAsleep(child);
        const int64_t start = bench::NowNanos();
        kill(child, SIGINT);
        int status = 0;
        waitpid(child, &status, 0);
        millis.push_back(static_cast<double>(bench::NowNanos() - start) / 1e6);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 23) {
            std::fprintf(stderr, "interrupt: the receive ended with %d, not 23\n", WEXITSTATUS(status));
            std::exit(1);
        }
    }
    QDLTDTAQ(queue, system);
    return millis;
}

void report(const char *store, const std::vector<double> &millis) {
    const double median = bench::Median(millis), worst = bench::Percentile(millis, 1.0);
    std::printf("  %-12s median %s ms, slowest %s ms of %zu (goal: under %.0f ms: %s)\n", store,
                bench::Fixed(median, 2).c_str(), bench::Fixed(worst, 2).c_str(), millis.size(),
                kGoalMillis, worst < kGoalMillis ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char **argv) {
    const long count = bench::Option(argc, argv, "rounds", 20);
    std::string uri;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') uri = argv[i];
    if (uri.empty() && std::getenv("BENCH_PG_URI")) uri = std::getenv("BENCH_PG_URI");
    if (uri.empty() && std::getenv("DQAPI_TEST_PG_URI")) uri = std::getenv("DQAPI_TEST_PG_URI");

    const std::string home = bench::MakeTempDir("interrupt");
    setenv("DQAPI_HOME", home.c_str(), 1);
    unsetenv("DQAPI_SYSTEMS");
    std::printf("\n6. A waiting receive stopped by SIGINT: from the signal to the process's end\n");
    report("file store", rounds(Field("", DQ_SYSTEM_NAME_SIZE), count));
    if (!uri.empty()) {
        const std::string schema = "bench_interrupt_" + std::to_string(getpid());
        sql(uri, "CREATE SCHEMA " + schema);
        std::ofstream(home + "/systems") << "PG " << uri << (uri.find('?') == std::string::npos ? "?" : "&")
                                         << "options=-c%20search_path%3D" << schema << "\n";
        const Field system("PG", DQ_SYSTEM_NAME_SIZE);
        report("PostgreSQL", rounds(system, count));
        QSTPDTAQ(system);
        sql(uri, "DROP SCHEMA " + schema + " CASCADE");
    } else {
        std::printf("  (no PostgreSQL URI: the server figure is skipped)\n");
    }
    bench::RemoveTree(home);
    return 0;
}
