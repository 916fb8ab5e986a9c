// The backend interface of the engine: what a store of queues must provide,
// and the backend-neutral types that cross it. The engine core (core.cpp)
// sees nothing but this file; each backend is a folder of its own
// (sqlite/, postgres/), the only files that include its client library,
// with its SQL texts in files that need no client types.
//
// A backend does storage, transactions and notification, nothing else: the
// rules (attribute ranges, access, kind and length checks, key comparison
// parsing, entry information, message texts) live in the core, written once.
// Every method that can fail returns an engine code (errors.def) and, on a
// failure, may write a short explanation to *detail (never null; left as it
// is on success), never containing a password.
//
// The engine's folder, beside the two backends:
//   api.cpp, admin.cpp, version.cpp   the C entry points (guarded.h: no
//                                     exception crosses them)
//   core.cpp, rules.cpp, survey.cpp   the operations and the shared rules
//   session.cpp, systems.cpp          per-system state; which store a name is
//   store.h, store.cpp                this interface; the choice of backend
//   safe_file.cpp                     opening own files, never through a link
//   messages.cpp, errors.def, masking.cpp   what a failure says, no password
//   stop_signals.cpp, background_work.cpp, engine_thread.cpp, clock.h
//                                     waits that end on a signal, threads
//   comparisons.def                   the key comparisons, expanded by all
//   redelivery.cpp, claim_sweeper.cpp entries that come back: setting and
//                                     redrive; the sweeper both backends run
// To add a backend: a folder of its own with a Store of its own and an
// opener, declared below and chosen by a Location::Kind in store.cpp; the
// conformance suite (tests/engine) runs on it once it is instantiated there.
#ifndef VUMO_DQAPI_STORE_H
#define VUMO_DQAPI_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dq {

// Bytes owned by someone else, any values (NULs included).
struct ByteView {
    const char *data = nullptr;
    size_t size = 0;
};

enum class Order : int16_t { Fifo = 0, Lifo = 1, Keyed = 2 };

// Entries that come back: on a queue with max > 0 a take hands its entry
// out claimed, not removed. The claiming thread's next take from the queue,
// a stop of its process's connection (confirmHeld), or a clear or drop
// confirms it; a claim whose process is gone, or older than leaseSeconds
// (> 0), returns to its place. The return after the max-th delivery moves
// the entry to exceptionQueue instead, a queue of the same store.
struct Redelivery {
    int32_t max = 0;                // deliveries, 1 to 1000; 0: off
    std::string exceptionQueue;     // empty when off
    int32_t leaseSeconds = 0;       // 0: no lease
};

struct QueueAttributes {
    int32_t maxEntryLength = 0;     // bytes
    Order order = Order::Fifo;
    bool force = false;             // sends wait for the disk
    bool sender = false;            // entries record who sent them
    bool shared = false;            // access 1: not only the owner
    int16_t keyLength = 0;          // bytes; 0 unless keyed
    std::string text;               // at most 50 characters
    Redelivery redelivery;          // off unless set (setRedelivery)
};

// A queue as the store knows it. id identifies this incarnation: a queue
// deleted and created again under the same name gets a new id, so a call
// holding the old one sees kNoQueue.
struct Queue {
    int64_t id = 0;
    std::string name;
    QueueAttributes attributes;
    std::string owner;
    int64_t created = 0;            // seconds since 1970
    std::string place;              // the store file holding it; "" on a server
};

// Who sent an entry; recorded is false on queues without sender information.
struct SenderInfo {
    bool recorded = false;
    std::string user;
    int64_t pid = 0;
    std::string host;
};

// Any, then the comparisons of comparisons.def.
enum class Comparison {
    Any,
#define DQ_COMPARISON(op, name, cxx, sql, order) op,
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
};

// Which entry a take may remove. Any for non-keyed queues; for keyed ones
// the entry's key must compare with key (the queue's key length in bytes)
// by op, comparing bytes as unsigned (memcmp).
struct KeyMatch {
    Comparison op = Comparison::Any;
    ByteView key;
};

// Where a take puts the entry's data, and how much room there is.
struct DataBuffer {
    char *data = nullptr;
    size_t capacity = 0;
};

struct Entry {
    size_t dataLength = 0;          // bytes of the entry (also on kBufferTooSmall)
    std::string key;                // key length bytes; empty for non-keyed
    SenderInfo sender;
    int64_t sentAt = 0;             // seconds since 1970
};

// What dqadmin stats shows of one queue. The two counters are kept by
// stores that can count cheaply (counted true); they run from the first
// send or receive the store counted and are not transactional: a crash
// between a commit and its count loses that count.
struct QueueMeasure {
    int64_t entries = 0;
    int64_t bytes = 0;              // data bytes of the entries
    int64_t oldestSentAt = 0;       // seconds since 1970; 0 when empty
    bool counted = false;
    uint64_t sends = 0;             // entries appended since counting began
    uint64_t receives = 0;          // entries taken since then
    int64_t waiting = -1;           // receives waiting now; -1 when the store cannot tell
    int64_t claimed = 0;            // entries handed out and not confirmed yet
    uint64_t returns = 0;           // claims returned to the queue
    uint64_t exceptionMoves = 0;    // entries moved to the exception queue
};

// A write that must be on disk before the call returns, or one that may
// leave the flush to the store (committed and safe from a process crash).
enum class Durability { Relaxed, Synced };

class Store {
public:
    virtual ~Store() = default;

    // The identity calls on this connection act under: the owner of queues
    // it creates and the user recorded as sender.
    virtual const std::string &user() const = 0;

    // The server this store's connection reached ("host H port P"): one of
    // several a URI may name. Empty for a store in a file.
    virtual std::string reached() { return std::string(); }

    // kQueueExists when the name is taken (the queue stays as it was).
    virtual int create(const std::string &name, const QueueAttributes &attributes,
                       const std::string &owner, Durability durability, std::string *detail) = 0;

    // The queue of that name. kNoQueue when there is none.
    virtual int find(const std::string &name, Queue *out, std::string *detail) = 0;

    // Every queue, in ascending byte order of the names.
    virtual int list(std::vector<Queue> *out, std::string *detail) = 0;

    // Entries on the queue now. kNoQueue when it is gone.
    virtual int count(const Queue &queue, int64_t *entries, std::string *detail) = 0;

    // Entries, bytes, the oldest entry and the counters. kNoQueue.
    virtual int measure(const Queue &queue, QueueMeasure *out, std::string *detail) = 0;

    // Remove the queue and its entries; waiters are notified. kNoQueue.
    virtual int drop(const Queue &queue, Durability durability, std::string *detail) = 0;

    // Remove every entry; waiters are notified. kNoQueue.
    virtual int clear(const Queue &queue, Durability durability, std::string *detail) = 0;

    // Add one entry (key: the queue's key length in bytes, or empty) and
    // notify waiters after the commit. kNoQueue when the queue is gone.
    virtual int append(const Queue &queue, ByteView data, ByteView key,
                       const SenderInfo &sender, Durability durability, std::string *detail) = 0;

    // Remove and return the next entry that matches, in the queue's order
    // (keyed: key bytes, then arrival). Each entry is taken by exactly one
    // caller across all processes. kNoEntry when none matches; kNoQueue when
    // the queue is gone; kBufferTooSmall when the entry is longer than the
    // buffer: the entry stays, out->dataLength tells its length. A Synced
    // take is gone from every copy of the store that a failover may turn to
    // before it returns; a backend whose takes need no disk ignores it.
    virtual int take(const Queue &queue, const KeyMatch &match, DataBuffer buffer,
                     Durability durability, Entry *out, std::string *detail) = 0;

    // Turn redelivery on (r.max > 0) or off for the queue. Claims held
    // when it is turned off stay until they are confirmed or returned. The
    // caller has checked r and made the exception queue. kNoQueue;
    // kBadAttribute (with *detail) from a store that cannot keep claims.
    virtual int setRedelivery(const Queue &queue, const Redelivery &r, Durability durability,
                              std::string *detail) = 0;
    // Whether setRedelivery can turn it on here; asked before anything
    // is made for it.
    virtual bool keepsClaims() const { return true; }

    // Confirm every claim this process holds on this connection: the
    // connection is stopped on purpose. Failures leave the claims, which
    // then come back as a dead process's do.
    virtual void confirmHeld() {}

    // Show up to limit entries (limit <= 0: all) in take order without
    // removing them; visit returns false to stop. kNoQueue.
    virtual int peek(const Queue &queue, int32_t limit,
                     const std::function<bool(const Entry &, ByteView data)> &visit,
                     std::string *detail) = 0;

    // Waiting. changeStamp is read before a take; awaitChange then sleeps
    // until the queue changed after that stamp (an append, clear or drop by
    // any process) or timeoutMillis passed (< 0: no limit). It may return
    // early without a change; callers just try again. It must return soon
    // after a stop signal becomes pending (stop_signals.h says how to
    // sleep). It is called without the caller's lock and must not touch
    // state that other calls use. True when this waiter was handed a
    // wake-up meant for one taker (a backend that wakes one waiter per
    // entry); false from every other backend.
    virtual uint32_t changeStamp(const Queue &queue) = 0;
    virtual bool awaitChange(const Queue &queue, uint32_t stamp, int64_t timeoutMillis) = 0;

    // A waiter whose awaitChange returned true and that then took no entry
    // calls this before it waits again or gives up, so that the wake-up goes
    // on to the next waiter; entriesMayRemain is false only when the take
    // found the queue empty. Backends that never return true do nothing.
    virtual void passOnChange(const Queue &queue, bool entriesMayRemain) {
        (void)queue;
        (void)entriesMayRemain;
    }
};

// Where a system's store is: the result of reading the systems settings.
struct Location {
    enum class Kind { Sqlite, Postgres } kind = Kind::Sqlite;
    std::string target;             // file path, or the server URI
    std::string display;            // for messages: passwords replaced
    // A server reached through a connection pooler (the systems line's
    // pool= word): in session mode, or in transaction mode, where nothing
    // may rely on the server session between transactions.
    enum class Pool { None, Session, Transaction } pool = Pool::None;
    std::string listen;             // Pool::Transaction: a direct URI for the waits, or empty
};

// Open the store at where (making a new SQLite file only when its
// directory exists). On failure returns null and sets *rc (kStoreOpen,
// kReadOnly, kUnreachable, kAuthFailed, ...) and *detail. Without mayMake
// a server's missing or older tables are kNoStore, not made.
std::unique_ptr<Store> openStore(const Location &where, int *rc, std::string *detail, bool mayMake = true);

// One backend's opener; openStore picks by Location::Kind.
std::unique_ptr<Store> openSqliteSystem(const std::string &path, int *rc, std::string *detail);
std::unique_ptr<Store> openPostgresStore(const Location &where, int *rc, std::string *detail, bool mayMake);

// What dqadmin setup does: make the store (on a server also its functions
// and the role dq_client, or bring a store of an earlier version up to
// date, keeping every queue), as the identity the location logs in as.
// *report says what was done, or why it failed. Codes as openStore.
int setupStore(const Location &where, std::string *report);

// Whether the store at where is known not to exist yet: a file store whose
// file is missing. A server's store is never known missing before a call.
bool storeIsMissing(const Location &where);

// Who besides its owner can write the store at where, in words (a file
// store's group or other write bits, its directory's included); empty when
// nobody can, and always on a server, whose roles keep users apart. kOk, or
// kStoreOpen with *detail when the store's directory cannot be resolved.
int storeOtherWriters(const Location &where, std::string *note, std::string *detail);
int setupPostgresStore(const Location &where, std::string *report);

}  // namespace dq

#endif
