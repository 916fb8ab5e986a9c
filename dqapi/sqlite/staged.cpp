// The stage area's wake-ups and its counts of waiting and recent writers,
// shared by all the processes of a system in the notification file
// (staged.h; combine.cpp has the mechanism). An owner sleeps on the area's
// one wake word with its slot's bit (FUTEX_WAIT_BITSET), so that a holder
// wakes every owner it answered in one call, whatever their number.
#include "sqlite/staged.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "clock.h"

namespace dq {
namespace sqlite {
namespace {

long futexBits(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *until, uint32_t bits) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, until, nullptr, bits);
}

uint32_t nowMillis() { return static_cast<uint32_t>(monotonicMillis()); }

bool counts(uint64_t entry, uint32_t pid, uint32_t now) {
    return entry != 0 && uint32_t(entry >> 32) != pid && now - uint32_t(entry) < kWaitStaleMillis;
}

}  // namespace

void wakeOwners(StageArea &area, uint32_t mask) {
    if (mask == 0) return;
    area.wake.fetch_add(1);
    if (area.sleepers.load() != 0) futexBits(&area.wake, FUTEX_WAKE_BITSET, INT_MAX, nullptr, mask);
}

bool sleepAsOwner(StageArea &area, int slot, uint32_t seen, int64_t micros) {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long nanos = until.tv_nsec + long(micros) * 1000L;
    until.tv_sec += nanos / 1000000000L;
    until.tv_nsec = nanos % 1000000000L;
    area.sleepers.fetch_add(1);
    const long rc = futexBits(&area.wake, FUTEX_WAIT_BITSET, seen, &until, wakeBit(slot));
    const bool timedOut = rc != 0 && errno == ETIMEDOUT;
    area.sleepers.fetch_sub(1);
    return !timedOut;
}

void pokeStaged(StageArea &area, uint32_t start) {
    for (int i = 0; i < kStageSlots && area.staged.load() > 0; ++i) {
        const int slot = int((start + uint32_t(i)) % kStageSlots);
        Stage &s = area.slots[slot];
        if (phaseOf(s.word.load()) == Phase::Staged) {
            s.pokes.fetch_add(1);
            wakeOwners(area, wakeBit(slot));
            return;
        }
    }
}

int enterWait(StageArea &area, uint32_t file, uint32_t pid) {
    std::atomic<uint64_t> *row = area.waiting[file % kWaitFiles];
    const uint32_t now = nowMillis();
    for (int i = 0; i < kWaitEntries; ++i) {
        uint64_t seen = row[i].load();
        if (seen != 0 && now - uint32_t(seen) < kWaitStaleMillis) continue;
        if (row[i].compare_exchange_strong(seen, uint64_t(pid) << 32 | now)) return i;
    }
    return -1;
}

void leaveWait(StageArea &area, uint32_t file, int entry, uint32_t pid) {
    if (entry < 0) return;
    std::atomic<uint64_t> &e = area.waiting[file % kWaitFiles][entry];
    uint64_t seen = e.load();
    // Taken over as stale meanwhile: it is another waiter's now.
    if (uint32_t(seen >> 32) == pid) e.compare_exchange_strong(seen, 0);
}

bool crowded(const StageArea &area, uint32_t file, uint32_t pid) {
    if (area.staged.load() != 0) return true;
    const std::atomic<uint64_t> *row = area.waiting[file % kWaitFiles];
    const uint32_t now = nowMillis();
    for (int i = 0; i < kWaitEntries; ++i)
        if (counts(row[i].load(), pid, now)) return true;
    return false;
}

int noteWriter(StageArea &area, uint32_t file, uint32_t pid) {
    std::atomic<uint64_t> *row = area.active[file % kWaitFiles];
    const uint32_t now = nowMillis();
    const uint64_t mine = uint64_t(pid) << 32 | now;
    int writers = 0, stale = -1;
    bool noted = false;
    for (int i = 0; i < kActiveEntries; ++i) {
        uint64_t seen = row[i].load(std::memory_order_relaxed);
        if (uint32_t(seen >> 32) == pid && !noted) {
            noted = row[i].compare_exchange_strong(seen, mine);
            writers += noted;
        } else if (seen != 0 && now - uint32_t(seen) < kActiveMillis) {
            ++writers;
        } else if (stale < 0) {
            stale = i;
        }
    }
    if (!noted && stale >= 0) {
        uint64_t seen = row[stale].load();
        if ((seen == 0 || now - uint32_t(seen) >= kActiveMillis) && row[stale].compare_exchange_strong(seen, mine))
            ++writers;
    }
    return writers;
}

}  // namespace sqlite
}  // namespace dq
