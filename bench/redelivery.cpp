// Entries that come back: a receive from a queue with redelivery (its
// claim, and the confirmation of the one before, in the take's one
// transaction) beside a receive from a plain queue, in interleaved rounds
// of one process; and how soon a killed consumer's entry reaches a receive
// that waits in another process (median of the trials). On the embedded
// store, then on the PostgreSQL server of BENCH_PG_URI (bench/run.sh starts
// a throwaway one) in a schema of its own; without it the server's figures
// are skipped, and say so.
//
// redelivery [--count=N] [--server-count=N] [--rounds=R] [--trials=T]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin.h"
#include "bench_support.h"
#include "dqapi.h"

namespace {

constexpr double kReceiveGoal = 1.15;
constexpr double kComeBackGoalSeconds = 1.5;

std::string Field(const std::string &text, size_t size) {
    std::string f(size, '\0');
    f.replace(0, text.size(), text);
    return f;
}

const std::string kSystem = Field("", DQ_SYSTEM_NAME_SIZE);

void Must(int rc, const char *what) {
    if (rc == 0) return;
    std::fprintf(stderr, "redelivery: %s: code %d\n", what, rc);
    std::exit(1);
}

void MakeQueue(const std::string &name, bool redeliver) {
    Must(QCRTDTAQ(Field(name, DQ_QUEUE_NAME_SIZE).data(), kSystem.data(), 100, 0, 0, 0, 1, ""), "create");
    if (redeliver)
        Must(DqAdminSetRedelivery(Field(name, DQ_QUEUE_NAME_SIZE).data(), kSystem.data(), 10,
                                  (name + "X").c_str(), 0), "set");
}

void Fill(const std::string &name, long count) {
    const std::string q = Field(name, DQ_QUEUE_NAME_SIZE), data(40, 'e');
    for (long i = 0; i < count; ++i) Must(QSNDDTAQ(q.data(), kSystem.data(), data.data(), 40), "send");
}

// Microseconds a receive, over count receives.
double Receives(const std::string &name, long count) {
    const std::string q = Field(name, DQ_QUEUE_NAME_SIZE);
    char buffer[100];
    const int64_t start = bench::NowNanos();
    for (long i = 0; i < count; ++i) {
        int32_t length = sizeof buffer;
        Must(QRCVDTAQ(q.data(), kSystem.data(), 0, 0, buffer, &length, nullptr), "receive");
    }
    return (bench::NowNanos() - start) / 1000.0 / count;
}

// Seconds from the kill of a consumer that holds the only entry to its
// receipt by a receive that waits here.
double ComeBack() {
    const std::string q = Field("BACK", DQ_QUEUE_NAME_SIZE);
    Fill("BACK", 1);
    int ready[2];
    if (pipe(ready) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        char buffer[100];
        int32_t length = sizeof buffer;
        const int rc = QRCVDTAQ(q.data(), kSystem.data(), 5, 0, buffer, &length, nullptr);
        if (write(ready[1], &rc, sizeof rc) < 0) _exit(1);
        pause();
        _exit(0);
    }
    int rc = -1;
    if (read(ready[0], &rc, sizeof rc) != sizeof rc || rc != 0) std::exit(1);
    close(ready[0]);
    close(ready[1]);
    const int64_t killed = bench::NowNanos();
    kill(child, SIGKILL);
    char buffer[100];
    int32_t length = sizeof buffer;
    Must(QRCVDTAQ(q.data(), kSystem.data(), 10, 0, buffer, &length, nullptr), "receive what came back");
    const double seconds = (bench::NowNanos() - killed) / 1e9;
    waitpid(child, nullptr, 0);
    return seconds;
}

// The figures on the default system of DQAPI_HOME.
void Figures(const char *store, long count, long rounds, long trials) {
    MakeQueue("PLAIN", false);
    MakeQueue("CLAIMS", true);
    std::vector<double> plain, claims;
    for (long r = 0; r < rounds; ++r) {
        Fill("PLAIN", count);
        Fill("CLAIMS", count);
        // Alternating which goes first, so a drift of the machine touches both.
        if (r % 2) plain.push_back(Receives("PLAIN", count)), claims.push_back(Receives("CLAIMS", count));
        else claims.push_back(Receives("CLAIMS", count)), plain.push_back(Receives("PLAIN", count));
    }
    const double p = bench::Median(plain), c = bench::Median(claims);
    std::printf("receive, %s, one process (median of %ld rounds of %ld):\n", store, rounds, count);
    std::printf("  plain queue        %s us\n", bench::Fixed(p, 2).c_str());
    std::printf("  with redelivery    %s us   %sx of plain   goal <= %sx\n", bench::Fixed(c, 2).c_str(),
                bench::Fixed(c / p, 3).c_str(), bench::Fixed(kReceiveGoal, 2).c_str());
    MakeQueue("BACK", true);
    std::vector<double> back;
    for (long t = 0; t < trials; ++t) back.push_back(ComeBack());
    std::printf("%s: a killed consumer's entry received by a waiting one (median of %ld): %s s   goal <= %s s"
                "   (slowest %s s)\n",
                store, trials, bench::Fixed(bench::Median(back), 3).c_str(), bench::Fixed(kComeBackGoalSeconds, 1).c_str(),
                bench::Fixed(bench::Percentile(back, 100), 3).c_str());
    QSTPDTAQ(kSystem.data());
}

// psql's answer to one command on uri; false when it failed.
bool Psql(const std::string &uri, const std::string &command) {
    const std::string line = "psql -X -q -v ON_ERROR_STOP=1 '" + uri + "' -c '" + command + "' >/dev/null";
    return std::system(line.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    const long count = bench::Option(argc, argv, "count", 5000);
    const long serverCount = bench::Option(argc, argv, "server-count", 1000);
    const long rounds = bench::Option(argc, argv, "rounds", 6);
    const long trials = bench::Option(argc, argv, "trials", 20);
    const std::string home = bench::MakeTempDir("redelivery");
    setenv("DQAPI_HOME", home.c_str(), 1);
    Figures("embedded store", count, rounds, trials);
    bench::RemoveTree(home);

    const char *uri = std::getenv("BENCH_PG_URI");
    if (!uri || !*uri) {
        std::printf("PostgreSQL: skipped: no server; set BENCH_PG_URI to a postgresql:// URI (bench/run.sh starts one)\n");
        return 0;
    }
    const std::string base = uri, schema = "bench_redelivery_" + std::to_string(getpid());
    if (!Psql(base, "CREATE SCHEMA " + schema)) {
        std::fprintf(stderr, "redelivery: cannot make the schema %s\n", schema.c_str());
        return 1;
    }
    const std::string serverHome = bench::MakeTempDir("redelivery");
    setenv("DQAPI_HOME", serverHome.c_str(), 1);
    const std::string line = base + (base.find('?') == std::string::npos ? "?" : "&") +
                             "options=-c%20search_path%3D" + schema;
    if (FILE *f = std::fopen((serverHome + "/systems").c_str(), "w")) {
        std::fprintf(f, "default %s\n", line.c_str());
        std::fclose(f);
    }
    chmod((serverHome + "/systems").c_str(), 0600);
    Figures("PostgreSQL server", serverCount, rounds, trials);
    bench::RemoveTree(serverHome);
    Psql(base, "SET client_min_messages = warning; DROP SCHEMA " + schema + " CASCADE");
    return 0;
}
