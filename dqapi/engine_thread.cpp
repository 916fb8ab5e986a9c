// Starting the engine's own threads; see engine_thread.h.
#include "engine_thread.h"

#include <pthread.h>
#include <signal.h>

namespace dq {
namespace {

// A new thread inherits the mask of the thread that makes it, so it is made
// with everything blocked and never runs a moment without; the maker's own
// mask comes back when this ends.
class EverySignalBlocked {
public:
    EverySignalBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before_);
    }
    ~EverySignalBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EverySignalBlocked(const EverySignalBlocked &) = delete;
    EverySignalBlocked &operator=(const EverySignalBlocked &) = delete;

private:
    sigset_t before_;
};

}  // namespace

std::thread startEngineThread(std::function<void()> work) {
    EverySignalBlocked blocked;
    return std::thread(std::move(work));
}

bool startDetachedEngineThread(void *(*body)(void *), void *argument) {
    EverySignalBlocked blocked;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, body, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace dq
