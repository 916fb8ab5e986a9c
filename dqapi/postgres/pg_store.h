// The server backend's store: the PgStore class, whose calls are spread
// over the files of this folder (pg_store.cpp has the map), and the
// helpers for reading binary result columns that they share.
#ifndef VUMO_DQAPI_POSTGRES_PG_STORE_H
#define VUMO_DQAPI_POSTGRES_PG_STORE_H

#include <libpq-fe.h>
#include <unistd.h>

#include <ctime>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "postgres/binary.h"
#include "postgres/queries.h"
#include "errors.h"
#include "store.h"

namespace dq {
namespace pgsql {

constexpr uint32_t kNotListening = 0x80000000u;
constexpr int64_t kPollMillisWithoutListen = 1000;
constexpr int64_t kPollMillisPooled = 250;         // a wait in transaction mode without listen=
constexpr int64_t kReconnectPauseMillis = 1000;    // a waiting receive with the server gone
constexpr int64_t kFullLookMillis = 1000;          // see "Dead rows"
constexpr int kTakeFields = 10;                    // the fields of kTake's answer
constexpr int64_t kRedeliveryLookMillis = 1000;    // see "Set meanwhile" in redelivery.cpp
// A claim older than this is removed (see "Claims"): a process that lost a
// take's answer asks for its claim on its next connect, so one an hour old
// belongs to a process that is dead or has not reached a running server for
// an hour.
constexpr int32_t kClaimKeepSeconds = 3600;
constexpr int64_t kForgetClaimsMillis = 60000;     // at most this often per connection

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Where a native failure lands among the engine codes (connection.cpp).
int codeFor(const PGconn *conn, const PGresult *result);

// The settings an options text makes (-c name=value, -cname=value,
// --name=value; blanks apart, a backslash keeps the next character), in
// order, into *out (pooled.cpp). False with *detail on any other word.
bool optionSettings(const std::string &options, std::vector<std::pair<std::string, std::string>> *out,
                    std::string *detail);

inline std::string statementName(Statement s) { return "dq" + std::to_string(s); }

// Binary columns of a result row.
inline bool isNull(const PGresult *r, int row, int col) { return PQgetisnull(r, row, col) != 0; }
inline ByteView bytesAt(const PGresult *r, int row, int col) {
    return {PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col))};
}
inline std::string stringAt(const PGresult *r, int row, int col) {
    ByteView v = bytesAt(r, row, col);
    return std::string(v.data, v.size);
}
inline int64_t integerAt(const PGresult *r, int row, int col) {
    if (isNull(r, row, col)) return 0;
    return integerFrom(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

class PgStore final : public Store {
public:
    PgStore(const Location &where, bool forSetup, bool mayMake)
        : uri_(where.target), pool_(where.pool), listenUri_(where.listen), forSetup_(forSetup),
          mayMake_(mayMake), pid_(getpid()) {}
    ~PgStore() override;

    // Connect; kOk, or a code with *detail.
    int open(std::string *detail);
    const std::string &report() const { return report_; }
    const std::string &user() const override { return user_; }
    std::string reached() override;
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d, std::string *detail) override;
    int find(const std::string &name, Queue *out, std::string *detail) override;
    int list(std::vector<Queue> *out, std::string *detail) override;
    int count(const Queue &q, int64_t *entries, std::string *detail) override;
    int measure(const Queue &q, QueueMeasure *out, std::string *detail) override;
    int drop(const Queue &q, Durability d, std::string *detail) override;
    int clear(const Queue &q, Durability d, std::string *detail) override;
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
               Durability d, std::string *detail) override;
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d,
             Entry *out, std::string *detail) override;
    int peek(const Queue &q, int32_t limit,
             const std::function<bool(const Entry &, ByteView)> &visit, std::string *detail) override;
    // Entries that come back (redelivery.cpp): refused in transaction mode,
    // where no session outlives a statement to hold claims.
    int setRedelivery(const Queue &q, const Redelivery &r, Durability d, std::string *detail) override;
    bool keepsClaims() const override { return pool_ != Location::Pool::Transaction; }
    void confirmHeld() override;
    static constexpr const char *kNoClaimsHere =
        "entries that come back (redelivery) need a server session that lasts, which a pooler in"
        " transaction mode (pool=transaction) does not keep";
    struct Sweep;   // the claims' sweeper of a store (redelivery.cpp)
    uint32_t changeStamp(const Queue &q) override;
    bool awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) override;
    void passOnChange(const Queue &q, bool entriesMayRemain) override;

private:
    // The helpers that can fail write their reason to *detail, as the
    // calls above do.
    int connect(std::string *detail);
    void connectionWords(PQconninfoOption *given, std::string *options, std::vector<std::string> *words);
    int prepareSession(std::string *detail);
    int refuseClosedSchema(const std::string &searchPath, bool member, std::string *detail);
    int makeSchema(const std::string &text, const char *what, bool whenOlder, std::string *detail);
    int schemaStep(const char *text, const char *what, std::string *detail);
    int setUp(bool hadTables, bool hadFunctions, bool hadClientRole, std::string *detail);
    void close();
    int ready(std::string *detail);
    int prepared(Statement s, std::string *detail);
    int run(Statement s, const Params &p, Result *out, std::string *detail, Durability d = Durability::Relaxed);
    bool runsAgain(int rc) const;   // rc from a call that changed nothing and may run once more
    int runOnce(Statement s, const Params &p, Result *out, Durability d, std::string *detail);
    int callSend(const Params &p, int64_t *sent, bool *notFound, std::string *detail);
    int awaitSynced(Result *out, std::string *detail);
    static bool succeeded(const PGresult *r);
    int unconfirmed(bool standbyWaitCancelled, std::string *detail);
    struct Start;
    int takeOnce(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 const Start &from, Entry *out, Start *taken, std::string *detail);
    int takeFrom(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 Entry *out, std::string *detail);
    int restoreClaim(std::string *detail);
    bool redeliveryOn(const Queue &q);
    int holdMark(std::string *detail);
    int64_t heldBy(int64_t queueId);
    void keepHeld(int64_t queueId, int64_t token);
    int measureHeld(const Queue &q, QueueMeasure *out, std::string *detail);
    void startSweeper();
    void letGoOfSweeper();
    void sweepHeld();
    static void stopSweepsAtExit();
    void forgetOldClaims();
    int startPooledSession(const std::string &options, std::string *detail);
    int query(const char *text, const Params &p, Result *out, std::string *detail, bool bounded = false);
    int sendPooled(const char *text, const Params &p, std::string *detail);
    bool awaitInput(bool bounded, int64_t deadline);
    int awaitPooled(Result *out, bool bounded, bool statementOnly, std::string *detail);
    void finishPooled();
    PgStore *listener();
    bool waitsNoticed(int64_t queueId, uint32_t *seen);
    void endWait(int64_t queueId, const uint32_t *seen, const KeyMatch &m, int rc);
    static void noticed(void *self, const PGresult *notice);
    int fail(const PGresult *r, const char *what, std::string *detail);
    int removeFrom(Statement s, const Queue &q, Durability d, std::string *detail);
    struct Waits;
    void drain();
    void wake(Waits &w);
    void wakeWaiters();
    bool sleepUntilOwed(int64_t queueId, Waits &w, uint32_t stamp, int64_t timeoutMillis,
                        std::unique_lock<std::mutex> &guard, bool *timedOut);
    bool noticedSoFar(int64_t queueId, uint32_t *noticed);
    void settleWaits(int64_t queueId, const uint32_t *seen, const KeyMatch &m, int rc);
    uint32_t changeStampLocked(int64_t queueId);
    void unlisten(int64_t queueId);
    std::string listenCommand(const char *prefix, int64_t queueId);
    int learnChannel(const Queue &q, std::string *detail);

    std::mutex lock_;
    std::string uri_;
    Location::Pool pool_;
    std::string listenUri_;             // transaction mode: where the waits listen, or empty
    std::string settingsText_;          // pooled: the session's settings as one statement (pooled.cpp)
    std::unique_ptr<PgStore> listener_; // the store on listenUri_, made by the first wait
    bool forSetup_;                     // dqadmin setup: make the schema and roles, nothing else
    bool mayMake_;                      // false: missing tables are kNoStore, not made
    std::string report_;                // what the setup did
    pid_t pid_;                         // the process that opened conn_
    PGconn *conn_ = nullptr;
    std::vector<std::string> secrets_;  // never shown in a detail
    std::string user_;
    bool prepared_[kStatementCount] = {};
    bool unlistenSent_ = false;         // an UNLISTEN whose answer is unread
    bool warned_ = false;               // a WARNING arrived during the statement
    bool deadlocked_ = false;           // the last failure was a deadlock's victim
    bool schemaNameTaken_ = false;      // the last schema step lost the race to make dq_meta
    int64_t answerMillis_ = 10000;      // how long a Synced write may go unanswered
    int64_t pendingClaim_ = 0;          // token of a take whose answer was lost
    int64_t lastClaim_ = 0;             // token of the last take delivered under one
    int64_t forgetClaimsAt_ = 0;        // monotonic ms: old claims are removed at a take from then on
    int64_t mark_ = 0;                  // the session's held advisory lock; 0: none yet on conn_
    std::map<std::pair<int64_t, uint64_t>, int64_t> held_;   // each thread's claim by queue: its token
    std::shared_ptr<Sweep> sweep_;      // the sweeper and its store, once a redelivery queue is used
    std::set<int64_t> redeliveryQueues_;   // the queues with redelivery, by the server's last word
    int64_t redeliveryLookAt_ = 0;      // monotonic ms: look again at a take from then on
    pid_t owner_ = getpid();            // the process that made this store (and its sweeper)
    bool isSweeper_ = false;            // the sweeper's own store, which starts none
    int64_t sendFunction_ = -1;         // dq_send's oid on conn_; 0: none to call; -1: not looked up
    struct Start {
        int64_t id = 0;                 // the oldest-first take starts here
        std::string since;              // the snapshot of the take that chose id
        int64_t fullLookAt = 0;         // when it last started at the beginning
    };
    std::map<int64_t, Start> starts_;   // by queue
    std::map<int64_t, std::string> channels_;       // each queue's channel, by queue
    std::map<std::string, int64_t> channelQueues_;  // and the reverse
    std::set<int64_t> listening_;
    // One queue's waits on this connection (see listen.cpp).
    struct Waits {
        uint32_t noticed = 0;           // its notifications counted
        uint32_t covered = 0;           // noticed when the last take that found it empty began
        bool claimed = false;           // a waiter woken for the latest change is on its way to take
        bool notified = false;          // within drain(): a notification came
        std::thread::id claimer;
        std::vector<int> wakeFds;       // one per sleeping waiter
    };
    std::map<int64_t, Waits> waits_;    // by queue
};

}  // namespace pgsql
}  // namespace dq

#endif
