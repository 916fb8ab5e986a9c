// Sends and takes staged for another process's commit: a table of slots in
// the notification file, shared by every process of a system. See
// combine.cpp.
#ifndef VUMO_DQAPI_SQLITE_STAGED_H
#define VUMO_DQAPI_SQLITE_STAGED_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dq {
namespace sqlite {

// Which writers stage a change when they find the lock taken: none; those
// whose commit syncs, and those of a crowded file (the default); every send
// and plain take; every one even when no other writer waits (for tests).
enum class Staging { Off, Synced, All, Always };

constexpr int kStageSlots = 64;
constexpr size_t kStageSlotBytes = 1024;

// A slot's word: the owner's process id in the high half; in the low half
// (the futex word, little-endian) the slot's generation above its phase.
// Every change of phase goes through a compare-and-swap of the whole word,
// and every hand-back to Free raises the generation, so a holder that lost
// its slot can never change a later staging of it.
enum class Phase : uint32_t { Free = 0, Filling = 1, Staged = 2, Claimed = 3, Done = 4 };
constexpr uint32_t kPhaseBits = 3;

inline uint64_t stageWord(uint32_t owner, uint32_t generation, Phase p) {
    return uint64_t(owner) << 32 | uint64_t(generation << kPhaseBits | uint32_t(p));
}
inline Phase phaseOf(uint64_t word) { return Phase(uint32_t(word) & ((1u << kPhaseBits) - 1)); }
inline uint32_t generationOf(uint64_t word) { return uint32_t(word) >> kPhaseBits; }
inline uint32_t ownerOf(uint64_t word) { return uint32_t(word >> 32); }

// One staged send or take. The payload is the owner's while Filling, read
// by the holder that claimed it, and result is the holder's until Done.
struct Stage {
    std::atomic<uint64_t> word;
    std::atomic<uint32_t> pokes;        // raised when a release asks its owner to try the lock
    uint32_t spareWord;
    uint64_t device, inode;             // the store file's
    int64_t queueId;
    int64_t token;                      // this staging's, unique in the system
    int64_t sentAt;
    int64_t senderPid;
    int32_t result;                     // engine code, when Done
    uint8_t synced, recorded;
    uint8_t nameBytes;
    uint8_t kind;                       // kStagedSend, kStagedTake
    uint16_t keyBytes, dataBytes, userBytes, hostBytes;
    uint8_t answered;                   // a take's answer is in bytes, written by its holder
    uint8_t spare[3];
    std::atomic<uint32_t> claimer;      // the holder that claimed it last
    char bytes[kStageSlotBytes - 88];   // a send: name, key, data, user, host; a take: combine_take.cpp
};
static_assert(sizeof(Stage) == kStageSlotBytes, "the shared layout");

constexpr uint8_t kStagedSend = 0;
constexpr uint8_t kStagedTake = 1;

// Writers inside their busy handler's wait, per store file (its turn's
// index, as NotifyFile::turnOf): each entry a process id in the high half
// and, in the low half, the millisecond it began to wait. An entry older
// than kWaitStaleMillis counts no more, so one left by a killed process
// only makes that file's writers stage for a moment.
constexpr int kWaitFiles = 64;
constexpr int kWaitEntries = 4;
constexpr uint32_t kWaitStaleMillis = 1000;

// Writers of each store file lately (as waiting, by the file's turn): each
// entry a process id in the high half and, in the low half, the millisecond
// of its last send or take there. Where more than kCrowdWriters wrote to a
// file within kActiveMillis, its changes that do not sync are staged too
// (combine.cpp, "Where it pays").
constexpr int kActiveEntries = 64;
constexpr uint32_t kActiveMillis = 20;
constexpr int kCrowdWriters = 24;

struct StageArea {
    std::atomic<uint32_t> staged;       // slots Staged now (a hint: holders look when > 0)
    std::atomic<uint32_t> wake;         // the owners' futex word: raised at each Done and each poke
    std::atomic<uint32_t> sleepers;     // owners asleep on wake
    uint32_t pad[13];
    std::atomic<uint64_t> waiting[kWaitFiles][kWaitEntries];
    Stage slots[kStageSlots];
    std::atomic<uint64_t> active[kWaitFiles][kActiveEntries];
};
constexpr size_t kStageAreaBytes = sizeof(StageArea);

// An owner's bit in the wake word's bitset: owners of slots 32 apart share
// one, and wake each other for nothing then.
inline uint32_t wakeBit(int slot) { return 1u << (slot % 32); }

// Wakes the owners of the slots in mask (wakeBit), in one call.
void wakeOwners(StageArea &area, uint32_t mask);

// Sleeps the owner of slot until a wake of its bit, a change of the wake
// word from seen, or micros; false when the time ran out.
bool sleepAsOwner(StageArea &area, int slot, uint32_t seen, int64_t micros);

// Asks the owner of one Staged slot, from the slot at start on, to try the
// write lock just released (NotifyFile::afterWrite).
void pokeStaged(StageArea &area, uint32_t start);

// Marks this process (pid) as waiting for file's lock; the entry's index,
// or -1 when every entry is taken by live waiters. leaveWait ends it.
int enterWait(StageArea &area, uint32_t file, uint32_t pid);
void leaveWait(StageArea &area, uint32_t file, int entry, uint32_t pid);

// True when a writer other than pid waits for file's lock, or a change
// is staged: a writer that finds the lock taken then stages its own.
bool crowded(const StageArea &area, uint32_t file, uint32_t pid);

// Notes pid as writing to file now; the number of processes that wrote to
// it within kActiveMillis, this one included (at most kActiveEntries).
int noteWriter(StageArea &area, uint32_t file, uint32_t pid);

}  // namespace sqlite
}  // namespace dq

#endif
