// The sweeper thread. It sleeps on a condition variable between sweeps, so
// that a system closed (VUMOStop, the process's exit) ends it at once.
#include "sqlite/sweeper.h"

#include <chrono>

#include "engine_thread.h"

namespace dq {
namespace sqlite {

ClaimSweeper::ClaimSweeper(std::function<void()> sweep) : sweep_(std::move(sweep)) {
    try {
        thread_ = startEngineThread([this] {
            std::unique_lock<std::mutex> hold(lock_);
            while (!stopping_) {
                hold.unlock();
                sweep_();
                hold.lock();
                wake_.wait_for(hold, std::chrono::milliseconds(kSweepMillis), [this] { return stopping_; });
            }
        });
    } catch (...) {
        // No thread: claims still come back through the sweeps of other
        // processes and this one's takes.
    }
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

}  // namespace sqlite
}  // namespace dq
