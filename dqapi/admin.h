/*
** Operator functions of the engine library DQAPI: look at the queues of a
** system without changing them, and turn return codes into words. They sit
** beside the fifteen API functions (host/dqapi.h), take the same name fields
** and return the same codes (dqapi/errors.def); creating, clearing and
** deleting a queue are done with the API functions themselves.
**
** After a non-zero return, QGETMSG for the same system gives the message, as
** after any API call. None of these functions waits, takes an entry or
** changes a queue, except the two of redelivery that say so. The access rule holds here too: a queue created with
** access 0 by another user is listed, but describing or peeking at it is
** refused with kAccessDenied.
*/
#ifndef VUMO_DQAPI_ADMIN_H
#define VUMO_DQAPI_ADMIN_H

#include <stdint.h>

#include "dqapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DQ_OWNER_SIZE 64        /* owner name, NUL-terminated */
#define DQ_LOCATION_SIZE 512    /* store location text, NUL-terminated */

/* Everything known about one queue. Strings are NUL-terminated. */
typedef struct DqQueueInfo {
    char name[DQ_QUEUE_NAME_SIZE];      /* the queue name exactly as created */
    int32_t maxEntryLength;             /* bytes, 1..16777216 */
    int16_t seq;                        /* 0 first-in first-out, 1 last-in first-out, 2 keyed */
    int16_t force;                      /* 1: every send is on disk before it returns */
    int16_t sender;                     /* 1: entries record who sent them */
    int16_t access;                     /* 0: only the owner may use it, 1: every user */
    int16_t keyLength;                  /* bytes, 0 for a non-keyed queue */
    char text[DQ_QUERY_TEXT_SIZE];      /* description, at most 50 characters */
    char owner[DQ_OWNER_SIZE];          /* user that created the queue */
    int64_t created;                    /* creation time, seconds since 1970 UTC */
    int64_t entryCount;                 /* entries on the queue when it was read */
    char file[DQ_LOCATION_SIZE];        /* the store file holding it; empty on a server */
    int32_t redeliver;                  /* deliveries before the exception queue, 1..1000; 0: off */
    int32_t leaseSeconds;               /* claims older than this come back; 0: no lease */
    char exceptionQueue[DQ_QUEUE_NAME_SIZE]; /* empty when redeliver is 0 */
} DqQueueInfo;

/*
** One entry as peeked at. data, key and the info block point into the
** engine's memory and are valid only during the visitor call that receives
** them; copy what must be kept.
*/
typedef struct DqPeekEntry {
    int64_t position;                   /* 1 for the entry a receive would take next, then 2, ... */
    int64_t sentAt;                     /* send time, seconds since 1970 UTC */
    const char *data;                   /* dataLength bytes, any bytes (NULs included) */
    int32_t dataLength;
    const char *key;                    /* keyLength bytes; NULL for a non-keyed queue */
    int16_t keyLength;
    char entryInfo[DQ_ENTRY_INFO_SIZE]; /* as a receive with entryInfoFlag 1 would fill it */
} DqPeekEntry;

/* Visitors return 0 to go on and any other value to stop early (no error). */
typedef int (*DqQueueVisitor)(const DqQueueInfo *info, void *context);
typedef int (*DqEntryVisitor)(const DqPeekEntry *entry, void *context);

/*
** List the queues of a system in ascending byte order of their names,
** calling visit once per queue. A system without queues is no error: visit
** is not called and the code is 0. This and the other looks below
** (describe, peek, stats, systems, reached) never make a server's tables:
** a server without them answers kNoStore and is left as it is.
** Codes: 0, kUnknownSystem, kBadSettings, kStoreOpen, kNoStore,
** kUnreachable, kStoreFailed.
*/
DQAPI_EXPORT int16_t DqAdminList(const char *systemName,
                                 DqQueueVisitor visit,
                                 void *context);

/*
** Describe one queue. *info is filled only after a 0 return.
** Codes: 0, kBadName, kNoQueue, kAccessDenied, and the system codes of
** DqAdminList.
*/
DQAPI_EXPORT int16_t DqAdminDescribe(const char *queueName,
                                     const char *systemName,
                                     DqQueueInfo *info);      /* out */

/*
** Show up to maxEntries entries of a queue (maxEntries <= 0: all of them)
** in the order receives would take them: first-in first-out by arrival,
** last-in first-out newest first, keyed by key bytes then arrival. Nothing
** is removed. visit runs while the engine holds the system, so it must not
** call the engine for the same system (that call would wait forever);
** DqAdminList's visitor has no such limit.
** Codes: as DqAdminDescribe.
*/
DQAPI_EXPORT int16_t DqAdminPeek(const char *queueName,
                                 const char *systemName,
                                 int32_t maxEntries,
                                 DqEntryVisitor visit,
                                 void *context);

/*
** Where a system's store lives, e.g. "sqlite:/home/u/.local/share/dqapi/local.db",
** written NUL-terminated into location (DQ_LOCATION_SIZE bytes). A password
** in the location is replaced by "***". Opens nothing: a system that is
** defined but whose store cannot be opened still gives 0 here.
** Codes: 0, kUnknownSystem, kBadSettings, kStoreOpen (a home directory
** that is not the user's or is writable by group or others).
*/
DQAPI_EXPORT int16_t DqAdminLocation(const char *systemName,
                                     char *location);         /* out */

/*
** The same look at a keyed queue, showing only the entries whose key
** compares with keyOperand (the queue's key length in bytes) by comparison
** ("EQ", "NE", "LT", "LE", "GT", "GE", read as by QRCVDQKY), in the order
** receives with that comparison would take them: the first one shown is the
** entry such a receive takes next.
** Codes: as DqAdminPeek, and kBadComparison, kWrongKind (a non-keyed queue),
** kBadArgument (keyOperand NULL).
*/
DQAPI_EXPORT int16_t DqAdminPeekKeyed(const char *queueName,
                                      const char *systemName,
                                      int32_t maxEntries,
                                      const char *keyOperand,
                                      const char *comparison,
                                      DqEntryVisitor visit,
                                      void *context);

/* What a store holds for one queue now, and how much passes through it. */
typedef struct DqQueueStats {
    char name[DQ_QUEUE_NAME_SIZE];      /* the queue name exactly as created */
    int64_t entryCount;                 /* entries on the queue */
    int64_t byteCount;                  /* data bytes of those entries */
    int64_t oldestSentAt;               /* send time of the oldest, seconds since 1970; 0 when empty */
    int16_t counted;                    /* 1: the store counts the queue's sends and receives */
    uint64_t sends;                     /* entries sent since counting began; 0 unless counted */
    uint64_t receives;                  /* entries received since then; 0 unless counted */
    int64_t waitingReceives;            /* receives waiting on it now (embedded stores);
                                           -1 when the store cannot tell */
    int32_t redeliver;                  /* the queue's redelivery maximum; 0: off */
    int64_t claimed;                    /* entries received and not confirmed yet (redelivery) */
    uint64_t returns;                   /* claims that came back to the queue */
    uint64_t exceptionMoves;            /* entries moved to the exception queue */
} DqQueueStats;

typedef int (*DqStatsVisitor)(const DqQueueStats *stats, void *context);

/*
** The stats of one queue (queueName) or, with queueName NULL, of every
** queue of the system in name order, one visit each. The counts only ever
** grow while the queue lives: take two readings and divide their difference
** by the time between them for a rate. An embedded store keeps them in the
** file beside it that every process maps, a server in a sequence per count
** (a queue of an earlier schema counts from the upgrade on); a server cannot
** tell the waiting receives (-1).
** Codes: 0, kBadName, kNoQueue, kAccessDenied (one queue only), and the
** system codes of DqAdminList.
*/
DQAPI_EXPORT int16_t DqAdminStats(const char *queueName,
                                  const char *systemName,
                                  DqStatsVisitor visit,
                                  void *context);

/*
** Entries that come back. With maxDeliveries 1 to 1000, a receive from the
** queue hands out its entry and keeps it, claimed, until the receiving
** thread's next receive from the queue, VUMOStop for the system, or a clear
** or delete confirms it; the claim of a process that ended otherwise (or,
** with leaseSeconds > 0, one older than that) comes back to its place, and
** the return after the maxDeliveries-th delivery moves the entry to the
** exceptionQueue of the same system, made with the queue's attributes when
** missing. maxDeliveries 0 turns it off (exceptionQueue and leaseSeconds
** are then not read); claims held stay until confirmed or returned. This
** one changes the queue.
** Codes: 0, kBadName, kNoQueue, kAccessDenied, kBadAttribute (a value out
** of range, an exception queue that cannot hold the queue's entries, or a
** store that keeps no claims: a server behind a pooler in transaction
** mode), and the system codes.
*/
DQAPI_EXPORT int16_t DqAdminSetRedelivery(const char *queueName,
                                          const char *systemName,
                                          int32_t maxDeliveries,
                                          const char *exceptionQueue,  /* a name field as queueName */
                                          int32_t leaseSeconds);

/*
** Move every entry of the queue's exception queue back to the queue, each
** sent back before it leaves the exception queue (a failure between the two
** leaves it in both); *moved counts them. Changes both queues.
** Codes: 0, kBadName, kNoQueue, kAccessDenied, kBadAttribute (the queue has
** no redelivery), and the system codes.
*/
DQAPI_EXPORT int16_t DqAdminRedrive(const char *queueName,
                                    const char *systemName,
                                    int64_t *moved);          /* out */

#define DQ_SYSTEM_REACHED 0     /* its store opened just now */
#define DQ_SYSTEM_NO_STORE 1    /* a store not made yet; dqadmin setup or the first change makes it */
#define DQ_SYSTEM_FAILED 2      /* its store cannot be opened or reached: see code and message */

/* One system of the settings. Strings are NUL-terminated. */
typedef struct DqSystemInfo {
    char name[DQ_SYSTEM_NAME_SIZE];     /* "" for the default system */
    char location[DQ_LOCATION_SIZE];    /* as DqAdminLocation gives it, passwords hidden */
    int16_t state;                      /* DQ_SYSTEM_REACHED, _NO_STORE or _FAILED */
    int16_t code;                       /* 0, or the code opening the store gave */
    char message[DQ_MAX_MESSAGE_LENGTH + 1];   /* that code's message; empty on 0 */
    char reached[DQ_LOCATION_SIZE];     /* the server reached, as DqAdminReached
                                           gives it; empty for a store in a file */
} DqSystemInfo;

typedef int (*DqSystemVisitor)(const DqSystemInfo *system, void *context);

/*
** Every system the settings define, the default one first, each opened to
** see whether it can be reached now (a server may take its connect timeout
** to answer). A store that does not exist yet is not made: an embedded
** store's file that is missing, or a server without our tables, is
** DQ_SYSTEM_NO_STORE (for the server with kNoStore and its message).
** Codes: 0, kBadSettings (nothing is visited), kBadArgument (visit NULL).
*/
DQAPI_EXPORT int16_t DqAdminSystems(DqSystemVisitor visit,
                                    void *context);

/*
** The server a system's store reached, e.g. "host db2.example.com port
** 5432" (one of the hosts its URI names), written NUL-terminated into
** reached (DQ_LOCATION_SIZE bytes); empty for a store in a file. Opens the
** store. Codes: 0, and those of opening a store (kUnreachable, ...).
*/
DQAPI_EXPORT int16_t DqAdminReached(const char *systemName,
                                    char *reached);           /* out */

/*
** A store location as it may be shown, written NUL-terminated into masked
** (DQ_LOCATION_SIZE bytes, a longer result cut): every password it holds,
** however the URI spells it, replaced by "***", by the same rule the
** engine's messages and DqAdminLocation follow; a location libpq cannot
** read shows only its scheme and host. A sqlite: location is shown whole.
** Codes: 0, kBadArgument (location or masked NULL).
*/
DQAPI_EXPORT int16_t DqAdminMask(const char *location,
                                 char *masked);           /* out */

/*
** Set up a system's store to be shared by several roles, as the identity its
** location logs in as. On a PostgreSQL system: make the tables and the
** functions that are the only way into them, or bring tables of an earlier
** version up to date keeping every queue and entry, all owned by the
** system's role, and the role dq_client (NOLOGIN) when it is missing; a role
** may then use the queues after GRANT dq_client TO role. Run it as a role
** that may create objects in the schema and create roles, never as one that
** clients log in as; harmless to run again. On a file store it only makes
** the store. A text saying what was done goes into report (DQ_LOCATION_SIZE
** bytes, NUL-terminated) after a 0 return.
** Codes: 0, kUnknownSystem, kBadSettings, kStoreOpen, kUnreachable,
** kAuthFailed, kAccessDenied (the role may not make an object or the role
** dq_client), kStoreFailed, kStoreBusy.
*/
DQAPI_EXPORT int16_t DqAdminSetup(const char *systemName,
                                  char *report);          /* out */

/*
** Who besides its owner can write a system's store, written NUL-terminated
** into note (DQ_LOCATION_SIZE bytes): empty when nobody can (root aside),
** else which bits allow it, e.g. "the store file is writable by group staff".
** Any such user can read and rewrite the file directly, every queue in it,
** whatever a queue's access and whatever sender its entries name. A server
** system, where the server decides, always gives an empty note. Opens
** nothing.
** Codes: 0, kUnknownSystem, kBadSettings, kStoreOpen.
*/
DQAPI_EXPORT int16_t DqAdminOtherWriters(const char *systemName,
                                         char *note);             /* out */

/*
** The name of a return code ("kNoQueue") and its meaning with what to do
** about it ("data queue not found: check the queue name ..."). Both are
** static texts; an unknown code gives "kUnknownCode" and a fallback text,
** never NULL.
*/
DQAPI_EXPORT const char *DqCodeName(int code);
DQAPI_EXPORT const char *DqCodeMeaning(int code);

/* The highest code the engine defines; every code 0..DqLastCode() has a name. */
DQAPI_EXPORT int DqLastCode(void);

#ifdef __cplusplus
}
#endif

#endif /* VUMO_DQAPI_ADMIN_H */
