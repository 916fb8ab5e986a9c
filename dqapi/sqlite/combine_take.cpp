// Takes made by another writer's commit: the take's side of combining
// (combine.cpp has the mechanism, its deaths and its figures). A plain take
// that finds the write lock taken while other writers wait for it too
// stages its request in a slot; the holder makes the take in its own
// transaction, under a savepoint, and writes the entry into the slot before
// its commit. A take with redelivery (its claim) or a buffer larger than a
// slot's answer takes its turn at the lock instead.
#include <cassert>
#include <cstring>

#include "errors.h"
#include "sqlite/combine.h"
#include "sqlite/store_file.h"

namespace dq {
namespace sqlite {

// A staged take. Its request: the queue's id and order (recorded: 1 for
// LIFO), the comparison (senderPid) with the key, and the caller's buffer
// (dataBytes); in bytes, its name and key. Its answer, written by the
// holder before its commit, past kTakeRequestBytes: a TakeAnswer, the
// data, then the entry's key, sender user and host.
namespace {

constexpr size_t kTakeRequestBytes = 256;
struct TakeAnswer {
    int64_t sentAt, pid;
    uint32_t dataLength;
    uint16_t keyBytes, userBytes, hostBytes;
    uint8_t recorded;
};
constexpr size_t kTakeAnswerRoom = sizeof(Stage::bytes) - kTakeRequestBytes - sizeof(TakeAnswer);
constexpr size_t kTakeDataLimit = kTakeAnswerRoom - 256;

TakeAnswer *answerOf(Stage &s) { return reinterpret_cast<TakeAnswer *>(s.bytes + kTakeRequestBytes); }
char *answerData(Stage &s) { return s.bytes + kTakeRequestBytes + sizeof(TakeAnswer); }

}  // namespace

int StoreFile::takeFor(int slot, uint64_t word, std::vector<Combined> *batch, std::string *detail) {
    Stage &s = notify_->stages()->slots[slot];
    Queue q;
    q.id = s.queueId;
    q.attributes.order = s.recorded ? Order::Lifo : Order::Fifo;
    const std::string key(s.bytes + s.nameBytes, s.keyBytes);
    KeyMatch m{Comparison(s.senderPid), {key.data(), key.size()}};
    const size_t capacity = s.dataBytes;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.word.load() != word) return kOk;
    int result = kOk;
    {
        Use u = use(kQueueRedelivery);
        const int step = u.integer(1, q.id).step();
        if (step != SQLITE_DONE && step != SQLITE_ROW) return fail(step, detail);
        result = step == SQLITE_DONE ? kNoQueue : u.integerAt(0) > 0 ? kLockTaken : kOk;
    }
    if (result == kOk && use(kSavepointTake).step() != SQLITE_DONE) result = kLockTaken;
    if (result == kOk) {
        Entry e;
        const int rc = takeMatch(q, m, DataBuffer{answerData(s), capacity}, &e, detail);
        if (rc != kOk && rc != kNoEntry && rc != kBufferTooSmall && rc != kNoQueue) return rc;
        result = rc;
        TakeAnswer &a = *answerOf(s);
        a = TakeAnswer{e.sentAt, e.sender.pid, uint32_t(e.dataLength), uint16_t(e.key.size()),
                       uint16_t(e.sender.user.size()), uint16_t(e.sender.host.size()), e.sender.recorded};
        if (rc == kOk && capacity + e.key.size() + e.sender.user.size() + e.sender.host.size() > kTakeAnswerRoom) {
            use(kRollbackToTake).step();
            result = kLockTaken;      // its owner takes it alone
        } else {
            char *at = answerData(s) + capacity;
            for (const std::string *part : {&e.key, &e.sender.user, &e.sender.host}) {
                std::memcpy(at, part->data(), part->size());
                at += part->size();
            }
        }
        use(kReleaseTake).step();
    }
    s.answered = 1;
    s.result = result;
    batch->push_back({slot, word, result, q.id, std::string()});
    return kOk;
}

namespace {

// The answer of a take made by another's commit, into the caller's buffer.
void readAnswer(Stage &s, DataBuffer buffer, Entry *out) {
    const TakeAnswer &a = *answerOf(s);
    out->dataLength = a.dataLength;
    out->sentAt = a.sentAt;
    out->sender.recorded = a.recorded != 0;
    out->sender.pid = a.pid;
    if (s.result != kOk) return;
    assert(a.dataLength <= buffer.capacity);
    if (a.dataLength) std::memcpy(buffer.data, answerData(s), a.dataLength);
    const char *at = answerData(s) + s.dataBytes;
    out->key.assign(at, a.keyBytes);
    out->sender.user.assign(at + a.keyBytes, a.userBytes);
    out->sender.host.assign(at + a.keyBytes + a.userBytes, a.hostBytes);
}

}  // namespace

// A take that found an entry with the lock taken (take): made under the
// lock, or staged for the holder's commit. kLockNeeded when it may not be
// staged, or the holder left it to the caller.
int StoreFile::takeCombining(const Queue &q, const KeyMatch &m, DataBuffer buffer, Entry *out, TakeTurn &turn,
                             std::string *detail) {
    if (q.attributes.redelivery.max > 0 || (turn.claimer.held && turn.claimer.held->token != 0) ||
        buffer.capacity > kTakeDataLimit || q.name.size() + m.key.size > kTakeRequestBytes || !knowStoreFile())
        return kLockNeeded;
    const auto work = [&](int *r) {
        turn.reset();
        const int rc = takeBody(q, m, buffer, out, turn, detail);
        *r = rc;
        return rc == kNoEntry || rc == kBufferTooSmall || rc == kNoQueue ? static_cast<int>(kOk) : rc;
    };
    int result = kOk;
    int rc = holdAndCombine(-1, 0, work, &result, detail);
    if (rc == kLockTaken) {
        StageArea &area = *notify_->stages();
        uint64_t word;
        const int slot = acquireSlot(area, &word);
        if (slot < 0) return kLockNeeded;
        Stage &s = area.slots[slot];
        s.device = stageDevice_, s.inode = stageInode_, s.queueId = q.id, s.kind = kStagedTake;
        s.synced = 0, s.answered = 0, s.recorded = q.attributes.order == Order::Lifo;
        s.senderPid = int64_t(m.op), s.dataBytes = uint16_t(buffer.capacity);
        s.nameBytes = uint8_t(q.name.size()), s.keyBytes = uint16_t(m.key.size);
        std::memcpy(s.bytes, q.name.data(), q.name.size());
        if (m.key.size) std::memcpy(s.bytes + q.name.size(), m.key.data, m.key.size);
        rc = awaitStaged(slot, word, work, &result, detail);
        if (rc == kOk && s.answered) readAnswer(s, buffer, out);
        release(s, s.word.load());
        if (rc == kLockTaken) return kLockNeeded;
    }
    if (rc != kOk) return rc;
    return result == kLockTaken ? static_cast<int>(kLockNeeded) : result;
}

}  // namespace sqlite
}  // namespace dq
