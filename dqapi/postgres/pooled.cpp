/*
** The server backend behind a connection pooler (the systems line's pool=
** word): how the session's settings travel when the pooler may not carry
** them as startup options, and how a statement runs when consecutive
** transactions may land on different server sessions.
**
** Settings. A pooler refuses startup options it does not know, so with
** pool= nothing is sent as one: our settings (kSessionOptions) and the
** URI's own options (-c name=value, as the server reads them; PGOPTIONS
** is the server's to read and the pooler refuses it) become one statement
** of set_config calls, settingsText_. In session mode it runs once, right
** after connecting, for the session (the pooler resets a server session
** before another client gets it). In transaction mode it runs with
** is_local true before every statement, in the same pipeline and so in the
** same transaction (the server commits an extended-query transaction at the
** Sync, which follows the statement): the statement sees the settings, the
** commit its synchronous_commit, and the next transaction, on whatever
** server session, starts clean.
**
** Transaction mode. Nothing else of ours outlives a transaction on the
** server: statements are unnamed (parsed with each call: prepared() does
** nothing), a relaxed send is the statement, not the function call by oid,
** and no LISTEN goes to the pooler (listen.cpp: the waits listen on the
** direct connection of the line's listen=, or look again every
** kPollMillisPooled). What we keep per connection is the server's to judge
** in any session: the take's start and snapshot (ids and transaction ids
** are the database's), each claim's token (a row of dq_claims) and the
** queues' channels (rows of dq_queues).
*/

#include <algorithm>
#include <cassert>
#include <cstring>

#include "errors.h"
#include "postgres/pg_store.h"

namespace dq {
namespace pgsql {
namespace {

// The options text as the server splits it: words apart at blanks, a
// backslash keeps the next character.
std::vector<std::string> optionWords(const std::string &options) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < options.size(); ++i) {
        char c = options[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '\\' && i + 1 < options.size()) c = options[++i];
        word += c;
        inWord = true;
    }
    if (inWord) out.push_back(word);
    return out;
}

}  // namespace

bool optionSettings(const std::string &options, std::vector<std::pair<std::string, std::string>> *out,
                    std::string *detail) {
    const std::vector<std::string> w = optionWords(options);
    for (size_t i = 0; i < w.size(); ++i) {
        std::string setting;
        if (w[i] == "-c" && i + 1 < w.size()) setting = w[++i];
        else if (w[i].compare(0, 2, "-c") == 0 && w[i].size() > 2) setting = w[i].substr(2);
        else if (w[i].compare(0, 2, "--") == 0) setting = w[i].substr(2);
        const size_t equals = setting.find('=');
        if (equals == std::string::npos || equals == 0) {
            *detail = "behind a pooler the URI's options may only set parameters (-c name=value), not \"" +
                      w[i] + "\"";
            return false;
        }
        std::string name = setting.substr(0, equals);
        std::replace(name.begin(), name.end(), '-', '_');
        out->emplace_back(name, setting.substr(equals + 1));
    }
    return true;
}

// settingsText_ from options, for the session (session mode, run here) or
// for each transaction (transaction mode).
int PgStore::startPooledSession(const std::string &options, std::string *detail) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (!optionSettings(options, &settings, detail)) return kBadSettings;
    const char *local = pool_ == Location::Pool::Transaction ? "true" : "false";
    settingsText_ = "SELECT 1";
    for (const auto &s : settings) {
        char *name = PQescapeLiteral(conn_, s.first.data(), s.first.size());
        char *value = PQescapeLiteral(conn_, s.second.data(), s.second.size());
        if (name && value)
            settingsText_ += std::string(", pg_catalog.set_config(") + name + ", " + value + ", " + local + ")";
        PQfreemem(name);
        PQfreemem(value);
        if (!name || !value) return fail(nullptr, "quoting the settings", detail);
    }
    if (pool_ != Location::Pool::Session) return kOk;
    Result r(PQexec(conn_, settingsText_.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(r.get(), "applying the settings", detail);
    return kOk;
}

// One statement on the connection as the pool mode needs it: in
// transaction mode after the settings, in one transaction; else plainly.
// *out is the statement's result, or the settings' failure.
int PgStore::query(const char *text, const Params &p, Result *out, std::string *detail, bool bounded) {
    if (pool_ != Location::Pool::Transaction) {
        out->reset(PQexecParams(conn_, text, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 1));
        return kOk;
    }
    int rc = sendPooled(text, p, detail);
    if (rc == kOk) rc = awaitPooled(out, bounded, false, detail);
    return rc;
}

// Sends settingsText_ and the statement, then the Sync, in pipeline mode.
int PgStore::sendPooled(const char *text, const Params &p, std::string *detail) {
    assert(pool_ == Location::Pool::Transaction);
    if (!PQenterPipelineMode(conn_) ||
        !PQsendQueryParams(conn_, settingsText_.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) ||
        !PQsendQueryParams(conn_, text, p.count(), nullptr, p.values(), p.lengths(), p.formats(), 1) ||
        !PQpipelineSync(conn_)) {
        int rc = fail(nullptr, nullptr, detail);
        close();
        return rc == kOk ? kUnreachable : rc;
    }
    return kOk;
}

// The rest of a pipeline whose statement's rows the caller has read, up
// to its Sync; then out of pipeline mode.
void PgStore::finishPooled() {
    for (;;) {
        PGresult *r = PQgetResult(conn_);
        if (!r && PQstatus(conn_) != CONNECTION_OK) break;
        if (!r) continue;
        const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (synced) break;
    }
    PQexitPipelineMode(conn_);
}

// The answers of what sendPooled sent. *out gets the settings' failure,
// the statement's result, or the failure of the commit that follows it;
// with statementOnly the caller reads the statement's rows itself (peek)
// and this returns once the settings' answer is in. A bounded wait is a
// Synced write's (see "Synchronous writes and failover" in
// connection.cpp): no answer within answerMillis_, or a warning, closes the
// connection and answers kUnreachable.
int PgStore::awaitPooled(Result *out, bool bounded, bool statementOnly, std::string *detail) {
    warned_ = false;
    const int64_t deadline = monotonicMillis() + answerMillis_;
    for (int answer = 0;;) {
        if (!awaitInput(bounded, deadline)) return unconfirmed(false, detail);
        PGresult *r = PQgetResult(conn_);
        if (!r) {
            if (PQstatus(conn_) != CONNECTION_OK) break;
            if (++answer == 1 && statementOnly && !*out) return kOk;
            continue;
        }
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        }
        // The transaction commits at the Sync, after the statement's
        // answer: a failure there replaces that answer (see awaitSynced).
        const bool failed = !succeeded(r);
        if (!*out ? answer == 1 || (answer == 0 && failed) : failed && succeeded(out->get())) out->reset(r);
        else PQclear(r);
    }
    PQexitPipelineMode(conn_);
    if (bounded && warned_ && *out &&
        (PQresultStatus(out->get()) == PGRES_TUPLES_OK || PQresultStatus(out->get()) == PGRES_COMMAND_OK))
        return unconfirmed(true, detail);
    return kOk;
}

// The store the waits of a transaction-mode line with listen= use, made
// on the first call (its connection on its first wait); null otherwise.
PgStore *PgStore::listener() {
    if (pool_ != Location::Pool::Transaction || listenUri_.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (!listener_) {
        Location direct;
        direct.kind = Location::Kind::Postgres;
        direct.target = listenUri_;
        listener_ = std::make_unique<PgStore>(direct, false, false);
    }
    return listener_.get();
}

// The waits' side of a take (see "One take per change" in listen.cpp), on
// the store whose connection listens: this one, or its listener. Called
// under lock_, which guards listener_.
bool PgStore::waitsNoticed(int64_t queueId, uint32_t *seen) {
    if (!listener_) return noticedSoFar(queueId, seen);
    std::lock_guard<std::mutex> guard(listener_->lock_);
    return listener_->noticedSoFar(queueId, seen);
}

void PgStore::endWait(int64_t queueId, const uint32_t *seen, const KeyMatch &m, int rc) {
    if (!listener_) {
        if (rc != kNoEntry) unlisten(queueId);
        settleWaits(queueId, seen, m, rc);
        return;
    }
    std::lock_guard<std::mutex> guard(listener_->lock_);
    if (rc != kNoEntry) listener_->unlisten(queueId);
    listener_->settleWaits(queueId, seen, m, rc);
}

}  // namespace pgsql
}  // namespace dq
