// Starting the engine's own threads; see engine_thread.h.
#include "engine_thread.h"

#include <signal.h>

namespace dq {

std::thread startEngineThread(std::function<void()> work) {
    // A new thread inherits the mask of the thread that makes it, so it is
    // made with everything blocked and never runs a moment without.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    struct Restore {
        const sigset_t &mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    return std::thread(std::move(work));
}

}  // namespace dq
