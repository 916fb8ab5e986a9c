// dqadmin: entries that come back. The set and redrive commands, the
// property as create sets it, and as show, list and --json print it; the
// engine judges the values, the parser only what each flag reads.
#include <cstring>

#include "admin.h"
#include "dqadmin.h"

namespace dqadmin {

// Checks the three redelivery flags against each other once each has been read on its own.
// Commands other than create and set pass untested. On false, *error holds the text for the
// operator.
bool CheckRedelivery(const std::string &command, const Options &o, std::string *error) {
    if (command != "create" && command != "set") return true;
    // Off (0) and not given (negative) both count as not on; the messages below tell them apart.
    const bool on = o.redeliver > 0;
    // Help is let through, so that 'set --help' works without the flag that set otherwise
    // requires.
    if (command == "set" && o.redeliver < 0 && !o.help) {
        *error = "set needs --redeliver MAX --exception-queue NAME, or --redeliver off";
        return false;
    }
    if (on && o.exceptionQueue.empty()) {
        *error = "--redeliver MAX needs --exception-queue NAME";
        return false;
    }
    // The exception queue and the lease mean something only beside a maximum, so they are refused
    // and not dropped silently.
    if (!on && (!o.exceptionQueue.empty() || o.hasLease)) {
        *error = o.redeliver == 0 ? "--redeliver off takes no --exception-queue or --lease"
                                  : "--exception-queue and --lease go with --redeliver MAX";
        return false;
    }
    if (command == "create" && o.redeliver == 0) {
        *error = "a new queue has no redelivery; leave out --redeliver off";
        return false;
    }
    return true;
}

namespace {

int SetRedelivery(const Options &o, const Names &n) {
    // With --redeliver off the queue name passed is the empty string, as CheckRedelivery has
    // refused any other combination.
    return DqAdminSetRedelivery(n.queue, n.system, o.redeliver, o.exceptionQueue.c_str(), o.leaseSeconds);
}

}  // namespace

// Call this only for a queue that the same command has just created: on failure it deletes the
// queue, along with anything in it. False means the failure has already been reported on stderr.
bool SetRedeliveryOfNew(const Options &o, const Names &n) {
    const int rc = SetRedelivery(o, n);
    if (rc == 0) return true;
    // Reported before the delete, so that the engine's message is fetched before another engine
    // call is made.
    ReportFailure(("setting the redelivery of queue " + Shown(n.queue)).c_str(), rc, n.system);
    // Nothing half made: the queue goes again.
    QDLTDTAQ(n.queue, n.system);
    std::fprintf(stderr, "dqadmin: queue %s was not created\n", Shown(n.queue).c_str());
    return false;
}

// dqadmin set QUEUE [SYSTEM] --redeliver MAX --exception-queue NAME [--lease S] | --redeliver off
int RunSet(const Options &o) {
    const Names n = NamesFrom(o, true);
    const int rc = SetRedelivery(o, n);
    if (rc != 0) return ReportFailure(("setting the redelivery of queue " + Shown(n.queue)).c_str(), rc, n.system);
    DqQueueInfo q;
    if (DqAdminDescribe(n.queue, n.system, &q) != 0) q.redeliver = o.redeliver, q.leaseSeconds = o.leaseSeconds;
    std::printf("queue %s on system %s: redelivery %s\n", Shown(n.queue).c_str(), SystemLabel(n.system).c_str(),
                RedeliveryText(q).c_str());
    return kExitOk;
}

// dqadmin redrive QUEUE [SYSTEM]
int RunRedrive(const Options &o) {
    const Names n = NamesFrom(o, true);
    int64_t moved = 0;
    const int rc = DqAdminRedrive(n.queue, n.system, &moved);
    // Entries can have moved before a failure, so the count is printed even then: if 3 moved and
    // the call failed, the operator sees "moved 3 entries" on stdout, then the error on stderr and
    // a refusal as exit code. A success that moved nothing still prints 0.
    if (moved > 0 || rc == 0)
        std::printf("moved %lld entries back to queue %s on system %s\n", static_cast<long long>(moved),
                    Shown(n.queue).c_str(), SystemLabel(n.system).c_str());
    if (rc != 0) return ReportFailure(("redriving queue " + Shown(n.queue)).c_str(), rc, n.system);
    return kExitOk;
}

// A maximum of 5 with a lease of 30 reads "at most 5 deliveries, then to", the queue's name, and
// "; lease 30 s". The lease part is dropped when there is none.
std::string RedeliveryText(const DqQueueInfo &q) {
    if (q.redeliver == 0) return "off";
    std::string text = "at most " + std::to_string(q.redeliver) + " deliveries, then to " + Shown(q.exceptionQueue);
    if (q.leaseSeconds > 0) text += "; lease " + std::to_string(q.leaseSeconds) + " s";
    return text;
}

// Returns a fragment and not a document: it starts with a comma, so it must follow another member
// inside an open object. With redelivery off it is empty and the member is absent, while a missing
// lease is written as null.
std::string RedeliveryJson(const DqQueueInfo &q) {
    if (q.redeliver == 0) return std::string();
    return ", \"redelivery\": {\"max_deliveries\": " + std::to_string(q.redeliver) + ", \"exception_queue\": " +
           JsonBytes(q.exceptionQueue, std::strlen(q.exceptionQueue)) + ", \"lease_seconds\": " +
           (q.leaseSeconds > 0 ? std::to_string(q.leaseSeconds) : std::string("null")) + "}";
}

}  // namespace dqadmin
