// What every benchmark driver shares: a monotonic clock, medians and
// percentiles, throwaway directories, and running a child that prints its
// figures as "name value" lines. Benchmarks print; they assert nothing.
#ifndef VUMO_BENCH_SUPPORT_H
#define VUMO_BENCH_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds; comparable across processes of one machine.
int64_t NowNanos();

// The middle value (the mean of the two middle ones for an even count); 0 when empty.
double Median(std::vector<double> values);

// The value below which fraction p (0..1) of the values lie, nearest rank; 0 when empty.
double Percentile(std::vector<double> values, double p);

// A new empty directory under $TMPDIR (or /tmp); the caller removes it with RemoveTree.
std::string MakeTempDir(const std::string &tag);
void RemoveTree(const std::string &dir);

// Runs argv[0] with argv, the environment plus env ("NAME=value" each),
// stdout read back and stderr passed through. Returns every "name number"
// line of its output; a child that fails ends the benchmark with a message.
std::map<std::string, double> RunFigures(const std::vector<std::string> &argv,
                                         const std::vector<std::string> &env);

// Runs body in a forked child that exits 0 when body returns; the pid.
// WaitChildren waits for each and ends the benchmark when one failed.
pid_t SpawnChild(const std::function<void()> &body);
void WaitChildren(const std::vector<pid_t> &pids);

// The value of --name=N on the command line, or fallback.
long Option(int argc, char **argv, const std::string &name, long fallback);

// Where a driver writes the data file name for the charts: under
// $BENCH_DATA_DIR (set by bench/run.sh), or "" when it is not set.
std::string DataFile(const std::string &name);

// "1.23" with the given number of decimals.
std::string Fixed(double value, int decimals);

// A figure beside its goal: two decimals, or three when it misses the goal
// by less than the second, so that a miss never reads as the goal itself.
std::string GoalFigure(double value, double goal, bool met);

}  // namespace bench

#endif
