// The registry of per-system state, its locking and its behaviour across
// fork. A record is made on the first call naming a system and lives as
// long as the process; its connection comes and goes with QSTPDTAQ.
#include "session.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "dqapi.h"
#include "errors.h"
#include "messages.h"
#include "systems.h"

namespace dq {

struct SystemState {
    SystemState() { message.reserve(kLongestMessage); }

    std::mutex lock;
    std::shared_ptr<Store> store;
    unsigned storeForks = 0;        // forkCount when store was opened
    std::string display;            // where the store is, for messages
    Modes modes;
    std::string message;            // never shorter than kLongestMessage in capacity
    std::map<std::string, Queue> knownQueues;   // found on this connection

    // A connection inherited through fork is closed, never used: the child
    // holds none of the parent's file locks, and SQLite cannot share one
    // connection between processes. Closing it cannot checkpoint or remove
    // the parent's files, as the parent still holds its shared lock.
    void release() {
        store.reset();
        knownQueues.clear();
    }
};

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<SystemState>> systems;
};

// The registry, then every system in the map's order. A call waits for
// its system's lock without holding the registry's, so this cannot meet a
// call halfway.
void lockAll(Registry &r) {
    r.lock.lock();
    for (auto &s : r.systems) s.second->lock.lock();
}

void unlockAll(Registry &r) {
    for (auto &s : r.systems) s.second->lock.unlock();
    r.lock.unlock();
}

// The forks this process is removed from its first one by: a child counts
// one more than its parent had. A store opened at another count was opened
// by an ancestor. Cheaper than asking getpid on every call (a system call
// of 0.4 us here), and installed with the registry, before any store opens.
unsigned forkCount = 0;

Registry &registry() {
    static Registry r;
    // Hold the registry and every system across fork so that a child never
    // inherits one locked by a thread that does not exist there: fork waits
    // for the calls in progress (a waiting receive sleeps unlocked).
    static const bool installed = [] {
        pthread_atfork([] { lockAll(r); }, [] { unlockAll(r); }, [] {
            ++forkCount;
            unlockAll(r);
        });
        return true;
    }();
    (void)installed;
    return r;
}

// The system of the last Call this thread made inside a guarded entry.
thread_local SystemState *lastState = nullptr;
// A system field's bytes up to its size (a field may lack its NUL) and a NUL.
thread_local char lastSystem[DQ_SYSTEM_NAME_SIZE + 1];

SystemState *stateOf(const std::string &system) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::unique_ptr<SystemState> &slot = r.systems[system];
    if (!slot) slot = std::make_unique<SystemState>();
    return slot.get();
}

}  // namespace

Call::Call(const char *systemField)
    : system_(systemField ? std::string(systemField, strnlen(systemField, DQ_SYSTEM_NAME_SIZE)) : std::string()),
      state_(stateOf(system_)) {
    state_->lock.lock();
    lastState = state_;
    assert(system_.size() < sizeof lastSystem);
    std::memcpy(lastSystem, system_.c_str(), system_.size() + 1);
}

Call::~Call() { state_->lock.unlock(); }

int Call::queueFrom(const char *field, std::string *out) {
    constexpr size_t kFieldSize = DQ_QUEUE_NAME_SIZE;
    size_t length = field ? strnlen(field, kFieldSize) : 0;
    if (length == 0 || length == kFieldSize) {
        detail = length == 0 ? "the queue name is empty" : "the queue name has more than 21 characters";
        return kBadName;
    }
    out->assign(field, length);
    queue_ = *out;
    return kOk;
}

int Call::checkSystem() {
    Location where;
    return resolveSystem(system_, &where, &detail);
}

std::shared_ptr<Store> Call::store(int *rc) {
    if (state_->store && state_->storeForks != forkCount) state_->release();
    if (state_->store) {
        *rc = kOk;
        return state_->store;
    }
    Location where;
    *rc = resolveSystem(system_, &where, &detail);
    if (*rc == kOk) *rc = prepareHome(where, &detail);
    if (*rc != kOk) return nullptr;
    state_->display = where.display;
    std::unique_ptr<Store> opened = openStore(where, rc, &detail, mayMakeStore);
    if (!opened) {
        // The reason first: a message cut to its length keeps it whole.
        detail += " (" + where.display + ")";
        return nullptr;
    }
    state_->store = std::move(opened);
    state_->storeForks = forkCount;
    return state_->store;
}

Modes &Call::modes() { return state_->modes; }

std::map<std::string, Queue> &Call::knownQueues() { return state_->knownQueues; }

void Call::stop() {
    // A stop on purpose confirms what this process's threads received.
    if (state_->store && state_->storeForks == forkCount) state_->store->confirmHeld();
    state_->release();
}

void Call::unlocked(const std::function<void()> &work) {
    // Locked again however work ends, so ~Call never unlocks a mutex it
    // does not hold.
    struct Relock {
        std::mutex &lock;
        ~Relock() { lock.lock(); }
    };
    state_->lock.unlock();
    Relock relock{state_->lock};
    work();
}

int Call::finish(int rc) {
    // Copied into the buffer reserved at the start, so that recordEscaped
    // can write a message without asking for memory.
    if (rc != kOk) state_->message.assign(formatMessage(rc, queue_, system_, detail));
    return rc;
}

const std::string &Call::lastMessage() const { return state_->message; }

void beginGuardedEntry() noexcept { lastState = nullptr; }

int recordEscaped(int rc) noexcept {
    if (!lastState) return rc;
    std::lock_guard<std::mutex> guard(lastState->lock);
    try {
        lastState->message.assign(formatMessage(rc, "", lastSystem, ""));
    } catch (...) {
        // Fits the reserved capacity: no allocation.
        char text[kLongestMessage];
        int length = std::snprintf(text, sizeof text, "%s (code %d)", codeMeaning(rc), rc);
        if (length > 0 && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        lastState->message.assign(text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1));
    }
    return rc;
}

}  // namespace dq
