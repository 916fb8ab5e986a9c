// Another session holding a test's store; see store_hold.h.
#include "store_hold.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pg_env.h"

namespace enginetest {

StoreHold::StoreHold(const std::string &kindName, const std::string &homePath,
                     const std::string &system) {
    flag_ = homePath + "/held";
    if (isServerKind(kindName)) {
        server_ = true;
        uri_ = directUriOf(homePath, system);
        EXPECT_FALSE(uri_.empty()) << "no line for " << system << " in the systems file";
        if (uri_.empty()) return;
    } else {
        path_ = homePath + (system.empty() ? "/local.db" : "/named.db");
    }
}

StoreHold::~StoreHold() { release(); }

void StoreHold::holdBusy() {
    if (server_) {
        runHeld("BEGIN; LOCK TABLE dq_entries IN ACCESS EXCLUSIVE MODE;");
        return;
    }
    // In a process of its own: a child forked from a process whose SQLite
    // holds a lock inherits that lock's bookkeeping and would wait on it.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    holder_ = startChild([&] {
        close(ready[0]);
        close(done[1]);
        // Every file of the store: the store itself and each queue's file.
        std::vector<std::string> files = {path_};
        std::error_code absent;
        for (const auto &e : std::filesystem::directory_iterator(path_ + ".queues", absent))
            if (e.path().extension() == ".db") files.push_back(e.path().string());
        std::vector<sqlite3 *> held;
        for (const std::string &file : files) {
            sqlite3 *one = nullptr;
            if (sqlite3_open_v2(file.c_str(), &one, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_exec(one, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
                return 1;
            held.push_back(one);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) return 2;
        (void)!read(done[0], &byte, 1);
        for (sqlite3 *one : held) {
            sqlite3_exec(one, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(one);
        }
        return 0;
    });
    close(ready[1]);
    close(done[0]);
    release_ = done[1];
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the store's write lock could not be taken";
    close(ready[0]);
}

void StoreHold::lockFirstEntry() {
    ASSERT_TRUE(server_) << "only a server locks single entries";
    runHeld("BEGIN; SELECT id FROM dq_entries ORDER BY id LIMIT 1 FOR UPDATE;");
}

// psql keeps the transaction open while its input stays open; the flag
// file it touches after the statements says they are done.
void StoreHold::runHeld(const std::string &sql) {
    unlink(flag_.c_str());
    const std::string command = "psql -X -q -v ON_ERROR_STOP=1 -o /dev/null '" + uri_ + "'";
    psql_ = popen(command.c_str(), "w");
    ASSERT_NE(psql_, nullptr);
    fprintf(psql_, "%s\n\\! touch '%s'\n", sql.c_str(), flag_.c_str());
    fflush(psql_);
    while (access(flag_.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void StoreHold::release() {
    if (psql_) {
        fputs("COMMIT;\n\\q\n", psql_);
        pclose(psql_);
        psql_ = nullptr;
    }
    if (holder_ > 0) {
        // A byte, not the end of the pipe: children forked since hold its end too.
        const char byte = 1;
        EXPECT_EQ(write(release_, &byte, 1), 1);
        close(release_);
        EXPECT_EQ(waitChild(holder_), 0);
        holder_ = -1;
    }
}

void awaitChildInSyscall(pid_t pid, std::initializer_list<long> numbers) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (;;) {
        std::string line = readFile(proc + "/stat");
        size_t paren = line.rfind(')');
        if (paren == std::string::npos || line.compare(paren, 3, ") Z") == 0) return;
        std::istringstream in(readFile(proc + "/syscall"));
        long number = -1;
        if (in >> number)
            for (long n : numbers)
                if (n == number) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace enginetest
