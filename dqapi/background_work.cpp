/*
** Work done on request off the caller's path, on a thread of the engine's
** own (startDetachedEngineThread: every signal blocked, so that a stop
** signal reaches the thread a receive waits in).
**
** Lifetime: the threads are detached and hold what they use through a
** shared pointer, so nothing joins them at exit by accident and the process
** exits whenever it wants to. The owner of a BackgroundWork ends its thread
** in the destructor (the store's close, also at exit): the thread finishes
** the run in progress, says so, and returns.
**
** Fork: the child has none of the parent's threads, and a run cut off
** halfway would leave the child a copy of whatever the run had open (for
** the store's checkpoints, an SQLite connection whose locks the child does
** not hold). So fork waits for the runs in progress and starts none until
** it is done: the fork handlers hold every BackgroundWork's run lock, which
** a thread only tries to take (a thread that finds it taken waits a little
** and tries again), so fork never waits for something that waits for fork.
** The handlers are installed when the library is loaded, before the
** registry's (session.cpp), so that fork takes the systems' locks first: a
** call that ends a BackgroundWork holds its system's lock. A BackgroundWork
** copied into a child never touches the copied state (its lock may have been
** held by the thread that is not there) and lets it go; the child's own
** store makes a BackgroundWork of its own, with its own thread.
*/
#include "background_work.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "engine_thread.h"

namespace dq {

struct BackgroundWork::State {
    std::function<void()> work;
    std::mutex lock;
    std::condition_variable changed;
    bool pending = false;
    bool stopping = false;
    bool running = false;
    std::mutex run;                 // held for a run, and across fork
    std::shared_ptr<State> self;    // the thread's hold on this, while it runs

    static void *serve(void *state) {
        static_cast<State *>(state)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return pending || stopping; });
            if (stopping) break;
            std::unique_lock<std::mutex> turn(run, std::try_to_lock);
            if (!turn) {
                // A fork is under way.
                changed.wait_for(held, std::chrono::milliseconds(1));
                continue;
            }
            pending = false;
            held.unlock();
            work();
            turn.unlock();
            held.lock();
        }
        running = false;
        changed.notify_all();
        std::shared_ptr<State> last = std::move(self);
        held.unlock();
    }
};

namespace {

struct Works {
    std::mutex lock;
    std::set<BackgroundWork::State *> all;
};

Works &works() {
    static Works *w = new Works;    // never destroyed: fork may come during exit
    return *w;
}

void holdRuns() {
    works().lock.lock();
    for (BackgroundWork::State *s : works().all) s->run.lock();
}

void releaseRuns() {
    for (BackgroundWork::State *s : works().all) s->run.unlock();
    works().lock.unlock();
}

const bool kForkHandlersInstalled = [] {
    works();
    return pthread_atfork(holdRuns, releaseRuns, releaseRuns) == 0;
}();

}  // namespace

BackgroundWork::BackgroundWork(std::function<void()> work)
    : state_(std::make_shared<State>()), owner_(getpid()) {
    state_->work = std::move(work);
    std::lock_guard<std::mutex> held(works().lock);
    works().all.insert(state_.get());
}

BackgroundWork::~BackgroundWork() {
    {
        std::lock_guard<std::mutex> held(works().lock);
        works().all.erase(state_.get());
    }
    if (owner_ != getpid()) {
        // A copy in a forked child: see the overview. Kept where the leak
        // checker can see it.
        static auto *abandoned = new std::vector<std::shared_ptr<State>>;
        abandoned->push_back(std::move(state_));
        return;
    }
    std::unique_lock<std::mutex> held(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
    state_->changed.wait(held, [&] { return !state_->running; });
}

bool BackgroundWork::request() {
    if (failed_) return false;
    std::lock_guard<std::mutex> held(state_->lock);
    if (!state_->running) {
        state_->self = state_;
        state_->running = startDetachedEngineThread(&State::serve, state_.get());
        if (!state_->running) {
            state_->self.reset();
            failed_ = true;
            return false;
        }
    }
    state_->pending = true;
    state_->changed.notify_one();
    return true;
}

}  // namespace dq
