// Clock, statistics, directories and child processes for the benchmark drivers.
#include "bench_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace bench {

int64_t NowNanos() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
    // a narrower type.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An even count averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 +
    // 3) / 2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1: p = 0.99 over 50 values gives ceil(49.5) = 50, so index 49, the
    // largest. The clamp below lifts the rank 0 of p = 0 to 1 and caps it at the last value.
    size_t rank = size_t(std::ceil(p * double(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string MakeTempDir(const std::string &tag) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vumo-bench-" + tag + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!mkdtemp(text.data())) {
        perror("mkdtemp");
        exit(2);
    }
    return text.data();
}

void RemoveTree(const std::string &dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::map<std::string, double> RunFigures(const std::vector<std::string> &argv,
                                         const std::vector<std::string> &env) {
    int out[2];
    if (pipe(out) != 0) {
        perror("pipe");
        exit(2);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // putenv keeps the pointer it is given instead of copying, hence the strdup.
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path. It returns only on failure.
        execv(args[0], args.data());
        perror(args[0]);
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    // Reading to the end before waitpid also keeps a child with much output from blocking on a
    // full pipe.
    close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    std::map<std::string, double> figures;
    std::istringstream lines(text);
    std::string name;
    double value;
    while (lines >> name >> value) figures[name] = value;
    // A child that exits 0 but prints no figure counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty()) {
        std::string command;
        for (const std::string &a : argv) command += a + " ";
        fprintf(stderr, "benchmark child failed: %s\n%s", command.c_str(), text.c_str());
        exit(2);
    }
    return figures;
}

pid_t SpawnChild(const std::function<void()> &body) {
    // Text still buffered here would be copied into the child and printed a second time by its own
    // fflush.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        _exit(0);
    }
    return pid;
}

void WaitChildren(const std::vector<pid_t> &pids) {
    // Failures are only noted in the loop, so every listed child is reaped before the benchmark
    // ends.
    bool failed = false;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) {
        fprintf(stderr, "benchmark child failed\n");
        exit(2);
    }
}

long Option(int argc, char **argv, const std::string &name, long fallback) {
    // The "=" is part of the match, so --runs=5 is not taken for an option named "run". The first
    // match wins.
    std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return atol(argv[i] + prefix.size());
    return fallback;
}

std::string DataFile(const std::string &name) {
    const char *dir = getenv("BENCH_DATA_DIR");
    return dir && *dir ? std::string(dir) + "/" + name : std::string();
}

std::string Fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string GoalFigure(double value, double goal, bool met) {
    // With goal 1.5, a missed 1.498 would round to "1.50"; being within 0.005 it prints as
    // "1.498".
    return Fixed(value, !met && std::fabs(value - goal) < 0.005 ? 3 : 2);
}

}  // namespace bench
