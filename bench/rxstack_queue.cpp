// Against Regina's own external queues: QUEUE and PARSE PULL on a queue served
// by an rxstack daemon on 127.0.0.1 (started here on a free port and stopped
// at the end), beside VUMOSend and VUMOReceive with the same entries and count.
//
// rxstack_queue [--count=N] [--runs=R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// The port is left at 0 in the bind, which makes the kernel pick an unused one; getsockname then
// reads back which. The socket is closed before returning so that the daemon can bind the same
// port.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &size) != 0) {
        perror("free port");
        exit(2);
    }
    close(s);
    return ntohs(a.sin_port);
}

// A completed connect is the whole test; the connection is closed again without sending anything.
bool Listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The daemon takes its port from RXSTACK; it is given 5 seconds to listen.
pid_t StartRxstack(int port) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so only the daemon's environment changes and not that of the
        // benchmark.
        setenv("RXSTACK", std::to_string(port).c_str(), 1);
        // Keeps whatever the daemon prints out of the table on the benchmark's own stdout.
        freopen("/dev/null", "w", stdout);
        execl(BENCH_RXSTACK, BENCH_RXSTACK, static_cast<char *>(nullptr));
        // Reached only when execl fails; the parent then notices through the port that never
        // starts to listen.
        _exit(127);
    }
    // Up to 500 probes with pauses of 10 ms between them, ending at the first that connects. The
    // probe after the loop tells a daemon that is up from a wait that ran out.
    for (int i = 0; i < 500 && !Listening(port); i++) usleep(10000);
    if (!Listening(port)) {
        fprintf(stderr, "rxstack did not listen on port %d\n", port);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        exit(2);
    }
    return pid;
}

// Microseconds per call of one package script. Each call gets a new DQAPI_HOME, so neither loop
// finds entries left by the other or by an earlier run. The script reports nanoseconds, hence the
// division by 1000.
double PackageLoop(const char *loop, long count) {
    std::string home = bench::MakeTempDir("rxcmp");
    auto figures = bench::RunFigures(
        {BENCH_REGINA, std::string(BENCH_REXX_DIR) + "/" + loop + ".rexx", "VOVUZAZU",
         std::to_string(count), "fifo", "BENCHQ"},
        {"LD_LIBRARY_PATH=" BENCH_LIBRARY_PATH, "DQAPI_HOME=" + home});
    bench::RemoveTree(home);
    return figures["ns_per_call"] / 1000;
}

}  // namespace

int main(int argc, char **argv) {
    long count = bench::Option(argc, argv, "count", 100);
    long runs = bench::Option(argc, argv, "runs", 3);
    int port = FreePort();
    pid_t daemon = StartRxstack(port);

    std::vector<double> queue, pull, send, receive;
    for (long r = 0; r < runs; r++) {
        // A queue name for each run, such as BENCH0 and BENCH1, keeps entries of one run out of
        // the next, since the same daemon serves them all.
        std::string where = "BENCH" + std::to_string(r) + "@127.0.0.1:" + std::to_string(port);
        // One run of this script yields both rxstack figures, while the package side needs a
        // script run for each direction.
        auto figures = bench::RunFigures(
            {BENCH_REGINA, std::string(BENCH_REXX_DIR) + "/rxstack_loop.rexx",
             std::to_string(count), where}, {});
        queue.push_back(figures["ns_per_queue"] / 1000);
        pull.push_back(figures["ns_per_pull"] / 1000);
        send.push_back(PackageLoop("send_loop", count));
        receive.push_back(PackageLoop("receive_loop", count));
    }
    // The signal has to come before waitpid, which would otherwise block for as long as the daemon
    // keeps serving.
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);

    printf("\n2. Against Regina's external queues through rxstack on 127.0.0.1 (100-byte entries;"
           " %ld entries a run, median of %ld runs; microseconds)\n", count, runs);
    printf("%-34s %12s %12s %16s\n", "path", "package", "rxstack", "rxstack/package");
    // The last column divides rxstack by package, so above 1 the package is faster: 50 us against
    // 200 us prints 4.0.
    double s = bench::Median(send), q = bench::Median(queue);
    double v = bench::Median(receive), p = bench::Median(pull);
    printf("%-34s %12s %12s %16s\n", "VUMOSend vs QUEUE", bench::Fixed(s, 1).c_str(),
           bench::Fixed(q, 1).c_str(), bench::Fixed(q / s, 1).c_str());
    printf("%-34s %12s %12s %16s\n", "VUMOReceive vs PARSE PULL", bench::Fixed(v, 1).c_str(),
           bench::Fixed(p, 1).c_str(), bench::Fixed(p / v, 1).c_str());
    return 0;
}
