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
constexpr int64_t kReconnectPauseMillis = 1000;    // a waiting receive with the server gone
constexpr int64_t kFullLookMillis = 1000;          // see "Dead rows"
constexpr int kTakeFields = 10;                    // the fields of kTake's answer

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Where a native failure lands among the engine codes (connection.cpp).
int codeFor(const PGconn *conn, const PGresult *result);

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
    PgStore(const std::string &uri, bool forSetup, bool mayMake)
        : uri_(uri), forSetup_(forSetup), mayMake_(mayMake), pid_(getpid()) {}
    ~PgStore() override;

    int open();
    const std::string &report() const { return report_; }
    const std::string &user() const override { return user_; }
    const std::string &detail() const override { return detail_; }
    std::string reached() override;
    int create(const std::string &name, const QueueAttributes &a, const std::string &owner,
               Durability d) override;
    int find(const std::string &name, Queue *out) override;
    int list(std::vector<Queue> *out) override;
    int count(const Queue &q, int64_t *entries) override;
    int measure(const Queue &q, QueueMeasure *out) override;
    int drop(const Queue &q, Durability d) override;
    int clear(const Queue &q, Durability d) override;
    int append(const Queue &q, ByteView data, ByteView key, const SenderInfo &s,
               Durability d) override;
    int take(const Queue &q, const KeyMatch &m, DataBuffer buffer, Durability d,
             Entry *out) override;
    int peek(const Queue &q, int32_t limit,
             const std::function<bool(const Entry &, ByteView)> &visit) override;
    // A server keeps no claims yet: refused, and nothing changes.
    int setRedelivery(const Queue &, const Redelivery &, Durability) override {
        detail_ = kNoClaimsHere;
        return kBadAttribute;
    }
    bool keepsClaims() const override { return false; }
    static constexpr const char *kNoClaimsHere =
        "entries that come back (redelivery) are kept by embedded stores only, not by a PostgreSQL server";
    uint32_t changeStamp(const Queue &q) override;
    bool awaitChange(const Queue &q, uint32_t stamp, int64_t timeoutMillis) override;

private:
    int connect();
    int prepareSession();
    int refuseClosedSchema(const std::string &searchPath, bool member);
    int makeSchema(const std::string &text, const char *what);
    int setUp(bool hadTables, bool hadFunctions, bool hadClientRole);
    void close();
    int ready();
    int prepared(Statement s);
    int run(Statement s, const Params &p, Result *out, Durability d = Durability::Relaxed);
    int runOnce(Statement s, const Params &p, Result *out, Durability d);
    int callSend(const Params &p, int64_t *sent, bool *notFound);
    int awaitSynced(Result *out);
    struct Start;
    int takeOnce(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 const Start &from, Entry *out, Start *taken);
    int takeFrom(TakeOrder order, Durability d, const Queue &q, const KeyMatch &m, DataBuffer buffer,
                 Entry *out);
    int restoreClaim();
    static void noticed(void *self, const PGresult *notice);
    int fail(const PGresult *r, const char *what);
    int removeFrom(Statement s, const Queue &q, Durability d);
    void drain();
    void wakeWaiters();
    void unlisten(int64_t queueId);
    std::string listenCommand(const char *prefix, int64_t queueId);
    int learnChannel(const Queue &q);

    std::mutex lock_;
    std::string uri_;
    bool forSetup_;                     // dqadmin setup: make the schema and roles, nothing else
    bool mayMake_;                      // false: missing tables are kNoStore, not made
    std::string report_;                // what the setup did
    pid_t pid_;                         // the process that opened conn_
    PGconn *conn_ = nullptr;
    std::vector<std::string> secrets_;  // never shown in detail_
    std::string user_, detail_;
    bool prepared_[kStatementCount] = {};
    bool unlistenSent_ = false;         // an UNLISTEN whose answer is unread
    bool warned_ = false;               // a WARNING arrived during the statement
    int64_t answerMillis_ = 10000;      // how long a Synced write may go unanswered
    int64_t pendingClaim_ = 0;          // token of a take whose answer was lost
    int64_t lastClaim_ = 0;             // token of the last take delivered under one
    int64_t sendFunction_ = -1;         // dq_send's oid on conn_; 0: none to call; -1: not looked up
    struct Start {
        int64_t id = 0;                 // the oldest-first take starts here
        std::string since;              // the snapshot of the take that chose id
        int64_t fullLookAt = 0;         // when it last started at the beginning
    };
    std::map<int64_t, Start> starts_;   // by queue
    std::map<int64_t, std::string> channels_;       // each queue's channel, by queue
    std::map<std::string, int64_t> channelQueues_;  // and the reverse
    std::map<int64_t, uint32_t> changes_;
    std::set<int64_t> listening_;
    std::map<int64_t, int> sleepers_;   // threads asleep in awaitChange, by queue
    std::vector<int> wakeFds_;          // one per sleeping waiter
};

}  // namespace pgsql
}  // namespace dq

#endif
