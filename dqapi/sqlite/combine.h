// What combine.cpp and combine_take.cpp share, and no other file needs.
#ifndef VUMO_DQAPI_SQLITE_COMBINE_H
#define VUMO_DQAPI_SQLITE_COMBINE_H

#include <cstdint>

#include "sqlite/staged.h"

namespace dq {
namespace sqlite {

// Not an engine code: the lock was taken, nothing was done.
constexpr int kLockTaken = -2;
// As store_file.cpp: a take that looked must wait for its turn at the lock.
constexpr int kLockNeeded = -1;

// A stage slot for this process (a free one, or one a dead process left),
// its word Filling in *word; -1 when none. release gives it back.
int acquireSlot(StageArea &area, uint64_t *word);
void release(Stage &s, uint64_t word);

}  // namespace sqlite
}  // namespace dq

#endif
