// What the claims of both backends share (sqlite/claims.cpp,
// postgres/redelivery.cpp): the thread that returns the claims of dead
// holders and run-out leases about every kSweepMillis, in every process that
// has used a queue with redelivery, so that a claim comes back also while no
// receive runs (see claim_sweeper.cpp); and the numbers claims are known by.
#ifndef VUMO_DQAPI_CLAIM_SWEEPER_H
#define VUMO_DQAPI_CLAIM_SWEEPER_H

#include <cstdint>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dq {

constexpr int kSweepMillis = 250;

// A number from 1 to 2^62 at random, drawn afresh in every process (marks,
// claim tokens): never 0, and a positive bigint on a server.
int64_t drawUnique();

class ClaimSweeper {
public:
    // sweep runs on the thread alone, on state nobody else touches.
    explicit ClaimSweeper(std::function<void()> sweep);
    // Ends the thread after a sweep in progress. Never to be destroyed in a
    // child of fork, which has no such thread (its condition variable may
    // count waiters that exist only in the parent): let go of it there.
    ~ClaimSweeper();
    ClaimSweeper(const ClaimSweeper &) = delete;
    ClaimSweeper &operator=(const ClaimSweeper &) = delete;

    // Whether the thread could be started.
    bool running() const { return thread_.joinable(); }

private:
    std::function<void()> sweep_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool started_ = false;   // the thread runs its loop
    std::thread thread_;
};

}  // namespace dq

#endif
