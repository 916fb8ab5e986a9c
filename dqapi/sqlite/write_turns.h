// Writers' turns at a store file's write lock, SQLite's side: the busy
// handlers a connection waits with, in turns on the notification file
// (notify.cpp) or in blind steps without it. See write_turns.cpp.
#ifndef VUMO_DQAPI_SQLITE_WRITE_TURNS_H
#define VUMO_DQAPI_SQLITE_WRITE_TURNS_H

#include <chrono>
#include <cstdint>

#include "sqlite/notify.h"

namespace dq {
namespace sqlite {

// How long a writer waits for the lock in all before the call fails.
constexpr int kBusyTimeoutMillis = 15000;

// The busy handler's state for one connection: whose turn slot, the release
// stamp read before the write began, and when its waiting began.
struct LockWait {
    Notifier *notify = nullptr;
    uint32_t file = 0;
    uint32_t stamp = 0;
    bool released = false;          // the commit has counted its release
    bool noWait = false;            // answer SQLITE_BUSY at once (a staged change's owner)
    bool giveWay = false;           // answer SQLITE_BUSY once others wait too (combine.cpp)
    bool gaveWay = false;           // the last SQLITE_BUSY was giveWay's
    uint32_t pid = 0;               // the caller's, where giveWay

    std::chrono::steady_clock::time_point since;
};

// SQLite busy handlers (sqlite3_busy_handler): waitForTurn takes a
// LockWait and waits in its notifier's turns; waitForLock takes nothing and
// waits in blind steps. Both give up after kBusyTimeoutMillis (0: SQLite
// then answers SQLITE_BUSY).
int waitForTurn(void *lockWait, int attempts);
int waitForLock(void *, int attempts);

// One blind step of waitForLock, the attempts'th.
void blindLockStep(int attempts);

}  // namespace sqlite
}  // namespace dq

#endif
