// Worker processes for the reliability tests: start reliability_worker,
// read what it reports while it runs, kill it, and a throwaway DQAPI_HOME.
#ifndef VUMO_RELIABILITY_CHILDREN_H
#define VUMO_RELIABILITY_CHILDREN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One running worker and all it has written to stdout so far.
struct Worker {
    pid_t pid = -1;
    int out = -1;          // read end of its stdout; -1 after end of file
    std::string text;
    int status = 0;        // waitpid status, after Finish
};

// Start argv[0] with argv, this process's environment plus env ("NAME=value"
// each), its stdout read back; as the user runAs when that is not 0.
Worker StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    uid_t runAs = 0, gid_t runAsGroup = 0);

// Start reliability_worker with args; it inherits this process's environment.
// With runAs not 0 (and this process root) it runs as that user and group.
Worker StartWorker(const std::vector<std::string> &args, uid_t runAs = 0, gid_t runAsGroup = 0);

// Read from all workers until each has closed its stdout or millis have
// passed (millis < 0: no limit). Bounded by the workers' own bounds.
void ReadWorkers(const std::vector<Worker *> &workers, int64_t millis);

// Read to the end, then reap: every worker's text and status are complete.
void FinishWorkers(const std::vector<Worker *> &workers);

// SIGKILL now, then finish: the text is what it wrote before it died.
void KillWorker(Worker *worker);

// The numbers of the lines "word N" in text, in order.
std::vector<int64_t> Numbers(const std::string &text, const std::string &word);

// How many lines of text are exactly line.
size_t CountLines(const std::string &text, const std::string &line);

// A new directory PREFIX.XXXXXX (mode 0700) under the run's temporary
// directory, TMPDIR or /tmp, so that what a test leaves is found there.
std::string MakeScratchDirectory(const std::string &prefix);

// A fresh directory made DQAPI_HOME for this process and the workers it
// starts; removed, and this process's connection to it closed, at the end.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    const std::string &path() const { return path_; }
    std::string store() const { return path_ + "/local.db"; }
    // The store and each file of its queue directory, in that order: with
    // one queue made, the last is that queue's file.
    std::vector<std::string> storeFiles() const;

private:
    std::string path_;
};

// Takes every entry left on queue of system (fields of the API), each
// decoded by decode(data, size, maxPayload), into the result in the order
// taken; the code of the receive that ended it in *last (7: none left).
std::vector<int64_t> DrainNumbers(const std::string &queue, const std::string &system, size_t maxPayload,
                                  int64_t (*decode)(const char *, size_t, size_t), int *last);

// text followed by NUL bytes up to size: a name field of the API.
std::string Field(const std::string &text, size_t size);

#endif
