// Work done on request by a thread of the engine's own (engine_thread.h),
// off the caller's path, that never keeps the process from exiting and
// lets it fork. See background_work.cpp.
#ifndef VUMO_DQAPI_BACKGROUND_WORK_H
#define VUMO_DQAPI_BACKGROUND_WORK_H

#include <sys/types.h>

#include <functional>
#include <memory>

namespace dq {

// Work done on request by a thread of its own, off the caller's path: a
// request never waits for the work, and requests made while it runs are
// served by one more run. The thread starts on the first request.
class BackgroundWork {
public:
    explicit BackgroundWork(std::function<void()> work);
    // Waits for a run in progress and ends the thread. In a process forked
    // after the thread started (which has no such thread) it only lets go.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork &) = delete;
    BackgroundWork &operator=(const BackgroundWork &) = delete;

    // Ask for a run. False when there is no thread to do it (none could be
    // started): the caller then does the work itself if it must.
    bool request();

    struct State;

private:
    std::shared_ptr<State> state_;
    pid_t owner_ = 0;      // the process whose thread serves state_
    bool failed_ = false;  // the thread could not be started
};

}  // namespace dq

#endif
