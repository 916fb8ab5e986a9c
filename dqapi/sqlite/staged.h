// Sends staged for another process's commit: a table of slots in the
// notification file, shared by every process of a system. See combine.cpp.
#ifndef VUMO_DQAPI_SQLITE_STAGED_H
#define VUMO_DQAPI_SQLITE_STAGED_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dq {
namespace sqlite {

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

// One staged send. The payload is the owner's while Filling, read by the
// holder that claimed it, and result is the holder's until Done.
struct Stage {
    std::atomic<uint64_t> word;
    std::atomic<uint32_t> wake;         // raised and woken at Done and at each poke
    std::atomic<uint32_t> sleepers;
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

struct StageArea {
    std::atomic<uint32_t> staged;       // slots Staged now (a hint: holders look when > 0)
    uint32_t pad[15];
    Stage slots[kStageSlots];
};
constexpr size_t kStageAreaBytes = sizeof(StageArea);

// Wakes the owner of the slot, asleep on its wake word.
void wakeStage(Stage &s);

// Wakes the owner of one Staged slot, from the slot at start on, so that it
// tries the write lock just released (NotifyFile::afterWrite).
void pokeStaged(StageArea &area, uint32_t start);

}  // namespace sqlite
}  // namespace dq

#endif
