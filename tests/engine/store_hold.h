// Another session of a test's store that holds something the engine's calls
// must wait for or pass by: the whole store busy (the file store's write
// lock, the server's entry table) or one entry locked by a take of its own.
#ifndef VUMO_TESTS_ENGINE_STORE_HOLD_H
#define VUMO_TESTS_ENGINE_STORE_HOLD_H

#include <cstdio>
#include <string>

#include "engine_env.h"

namespace enginetest {

class StoreHold {
public:
    // The store of the kind of system (its SystemKind name) that homePath
    // holds, named system there. Nothing is held yet.
    StoreHold(const std::string &kindName, const std::string &homePath, const std::string &system);
    ~StoreHold();
    StoreHold(const StoreHold &) = delete;
    StoreHold &operator=(const StoreHold &) = delete;

    bool onServer() const { return server_; }

    // Hold the write lock of every file of the store (files) or lock the
    // entry table (server) until release; returns once it is held.
    void holdBusy();

    // Lock the first entry in arrival order, as a take in progress does
    // (server only); returns once it is held.
    void lockFirstEntry();

    // Let go of what is held.
    void release();

private:
    void runHeld(const std::string &sql);

    bool server_ = false;
    std::string path_, uri_, flag_;
    pid_t holder_ = -1;
    int release_ = -1;
    FILE *psql_ = nullptr;
};

// The child's task is asleep or waiting in one of these system calls (a
// lock wait: nanosleep or futex for files, poll for the server).
void awaitChildInSyscall(pid_t pid, std::initializer_list<long> numbers);

}  // namespace enginetest

#endif
