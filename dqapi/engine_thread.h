// Threads the engine starts for its own work.
#ifndef VUMO_DQAPI_ENGINE_THREAD_H
#define VUMO_DQAPI_ENGINE_THREAD_H

#include <functional>
#include <thread>

namespace dq {

// A thread running work with every signal blocked, so that a signal meant
// for the process reaches the caller's threads (a receive that waits for
// one, stop_signals.h) and no handler of the caller's runs on a thread it
// does not know. The caller's own signal mask is left as it was. Throws
// what std::thread throws.
std::thread startEngineThread(std::function<void()> work);

// The same for a thread that nobody joins: body(argument) on a detached
// thread, without any state of its own on the heap (a process forked while
// it runs has no such thread, and what it held must stay reachable from the
// caller's data: BackgroundWork shows how). False when no thread could be
// made; body is then not run.
bool startDetachedEngineThread(void *(*body)(void *), void *argument);

}  // namespace dq

#endif
