// The sweeper thread. It sleeps on a condition variable between sweeps, so
// that a system closed (VUMOStop, the process's exit) ends it at once.
//
// No fork happens in the middle of a sweep: a sweep holds sweeping(), which
// fork takes first (pthread_atfork), so the child never inherits a lock
// that a sweep held (SQLite's, the allocator's) with no thread left to let
// it go.
#include "claim_sweeper.h"

#include <pthread.h>
#include <sys/random.h>

#include <chrono>

#include "engine_thread.h"

namespace dq {
namespace {

std::mutex &sweeping() {
    static std::mutex *held = [] {
        auto *m = new std::mutex;
        pthread_atfork([] { sweeping().lock(); }, [] { sweeping().unlock(); }, [] { sweeping().unlock(); });
        return m;
    }();
    return *held;
}

}  // namespace

ClaimSweeper::ClaimSweeper(std::function<void()> sweep) : sweep_(std::move(sweep)) {
    sweeping();   // its fork handlers in place before the first sweep
    try {
        thread_ = startEngineThread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            started_ = true;
            wake_.notify_all();
            while (!stopping_) {
                hold.unlock();
                {
                    std::lock_guard<std::mutex> alone(sweeping());
                    sweep_();
                }
                hold.lock();
                wake_.wait_for(hold, std::chrono::milliseconds(kSweepMillis), [this] { return stopping_; });
            }
        });
    } catch (...) {
        // No thread: claims still come back through the sweeps of other
        // processes and this one's takes.
        return;
    }
    // A thread's start allocates (the sanitizers' bookkeeping, the C
    // library's) outside the fork guard: a fork by the caller right after
    // this returned left the child waiting for ever on the allocator's lock
    // the new thread held. The start is over once the thread runs its loop.
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait(hold, [this] { return started_; });
}

ClaimSweeper::~ClaimSweeper() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int64_t drawUnique() {
    uint64_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return static_cast<int64_t>(v & ((uint64_t(1) << 62) - 1)) + 1;
}

}  // namespace dq
