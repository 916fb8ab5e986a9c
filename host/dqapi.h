/*
** The data queue API: fifteen entry points of the engine library DQAPI, as the
** package calls them. Names are fixed-size fields (a queue name of at most 21
** characters in 22 bytes, a system name of at most 8 in 9, both padded with
** NUL bytes); shorts are 16-bit and longs 32-bit signed integers.
**
** Every function returns 0 (DQ_OK) on success or one of the engine's non-zero
** codes, the DQ_ constants of dqapi_codes.h (kNoQueue there is DQ_NO_QUEUE);
** the outputs are valid only after a 0 return. After any
** non-zero return, QGETMSG for the same system gives a message that says what
** happened, to which queue on which system, and what to do.
**
** Names are used exactly as given: case and blanks count. A name is read
** up to its first NUL and never past the field's size, so a plain
** NUL-terminated C string ("ORDERS") may be passed for a name field; a
** queue name field of 22 bytes without a NUL, or an empty queue name, is
** kBadName. A NULL or empty system name is the default system.
** Every call that names a system can fail with the system codes:
** kUnknownSystem, kBadSettings, kStoreOpen, kUnreachable, kAuthFailed; and
** every call that reaches the store with the store codes: kStoreFailed,
** kReadOnly, kStoreFull, kNoMemory. Calls on queues created with access 0 by
** another user return kAccessDenied.
**
** The functions may be called from several threads; calls on one system run
** one at a time, except that a waiting receive lets the others through.
*/
#ifndef VUMO_HOST_DQAPI_H
#define VUMO_HOST_DQAPI_H

#include <stdint.h>

#include "dqapi_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DQ_QUEUE_NAME_SIZE 22   /* 21 characters and a NUL */
#define DQ_SYSTEM_NAME_SIZE 9   /* 8 characters and a NUL */
#define DQ_MAX_KEY_LENGTH 256   /* largest key length a keyed queue may have */
#define DQ_MAX_MESSAGE_LENGTH 256 /* QGETMSG writes at most this many bytes */
#define DQ_ENTRY_INFO_SIZE 36   /* sender block filled by a receive */
#define DQ_QUERY_TEXT_SIZE 52   /* text buffer filled by QQRYDTAQ */
#define DQ_MAX_ENTRY_LENGTH 16777216 /* largest maximum entry length */

#if defined(__GNUC__)
#define DQAPI_EXPORT __attribute__((visibility("default")))
#else
#define DQAPI_EXPORT
#endif

/*
** Create a non-keyed queue. maxEntryLength 1..16777216; createArg4, the
** order: 0 first-in first-out, 1 last-in first-out; createArg5, force: 1
** every send is on disk before it returns; createArg6, sender: 1 entries
** record who sent them; createArg7, access: 0 only the creating user may
** use the queue, 1 every user who can open the store;
** text: a NUL-terminated description of at most 50 characters.
** Codes: kBadName, kBadAttribute, kQueueExists, system and store codes.
*/
DQAPI_EXPORT int16_t QCRTDTAQ(const char *queueName,
                              const char *systemName,
                              int32_t maxEntryLength,
                              int16_t createArg4,         /* order */
                              int16_t createArg5,         /* force */
                              int16_t createArg6,         /* sender */
                              int16_t createArg7,         /* access */
                              const char *text);

/* Create a keyed queue; as QCRTDTAQ, and keyLength 1..256 bytes. */
DQAPI_EXPORT int16_t QCRTDQKY(const char *queueName,
                              const char *systemName,
                              int32_t maxEntryLength,
                              int16_t createArg5,         /* force */
                              int16_t createArg6,         /* sender */
                              int16_t createArg7,         /* access */
                              const char *text,
                              int16_t keyLength);

/* Delete a queue with its entries; waiting receives end with kQueueDeleted. */
DQAPI_EXPORT int16_t QDLTDTAQ(const char *queueName, const char *systemName);

/* Remove every entry of a queue; the queue stays. */
DQAPI_EXPORT int16_t QCLRDTAQ(const char *queueName, const char *systemName);

/*
** Send one entry of dataLength bytes (any bytes) to a non-keyed queue. The
** entry is committed before the call returns, and on disk when the queue has
** force 1 or the process set the durable mode.
** Codes: kNoQueue, kWrongKind, kTooLong, kAccessDenied, store codes.
*/
DQAPI_EXPORT int16_t QSNDDTAQ(const char *queueName,
                              const char *systemName,
                              const char *data,
                              int32_t dataLength);

/* As QSNDDTAQ for a keyed queue; key: the queue's key length in bytes. */
DQAPI_EXPORT int16_t QSNDDQKY(const char *queueName,
                              const char *systemName,
                              const char *data,
                              int32_t dataLength,
                              const char *key);

/* As QSNDDTAQ, but never waits for the disk unless the durable mode is on. */
DQAPI_EXPORT int16_t QPUTDTAQ(const char *queueName,
                              const char *systemName,
                              const char *data,
                              int32_t dataLength);

/* As QPUTDTAQ for a keyed queue. */
DQAPI_EXPORT int16_t QPUTDQKY(const char *queueName,
                              const char *systemName,
                              const char *data,
                              int32_t dataLength,
                              const char *key);

/*
** Take the next entry of a non-keyed queue. receiveArg3 is the wait in
** seconds: 0 do not wait, >0 wait up to that long, <0 wait without limit.
** *dataLength in: the size of dataBuffer (dataBuffer may be NULL when it
** is 0); out: the entry's length. entryInfo (36 bytes) receives, when
** entryInfoFlag is 1, the sender: user (10, blank-padded), process id (10
** digits), host (16, blank-padded); blanks where the queue records none.
** With the second mode switch off, finding no entry returns 0 with
** *dataLength 0 and blank entry information.
** Codes: kNoEntry (none within the wait), kBufferTooSmall (the entry stays
** on the queue), kQueueDeleted (deleted while this call waited), kNoQueue,
** kWrongKind, kBadArgument (dataLength NULL or negative).
*/
DQAPI_EXPORT int16_t QRCVDTAQ(const char *queueName,
                              const char *systemName,
                              int32_t receiveArg3,        /* wait seconds */
                              int16_t entryInfoFlag,
                              char *dataBuffer,           /* out */
                              int32_t *dataLength,        /* in/out */
                              char *entryInfo);           /* out */

/*
** Take the first entry of a keyed queue, in key order then arrival order,
** whose key compares with keyOperand1 (the queue's key length in bytes) by
** keyOperand2 ("EQ", "NE", "LT", "LE", "GT", "GE"). keyBuffer, when not
** NULL, receives the entry's key (the queue's key length in bytes; NUL
** bytes when the mode lets an empty receive return 0). The operand is read
** as two letters in either case followed by a NUL or a blank.
** Codes: as QRCVDTAQ, and kBadComparison.
*/
DQAPI_EXPORT int16_t QRCVDQKY(const char *queueName,
                              const char *systemName,
                              int32_t receiveArg3,        /* wait seconds */
                              const char *keyOperand1,
                              const char *keyOperand2,
                              int16_t entryInfoFlag,
                              char *dataBuffer,           /* out */
                              int32_t *dataLength,        /* in/out */
                              char *keyBuffer,            /* out */
                              char *entryInfo);           /* out */

/*
** Attributes of a queue: maximum entry length; seq 0 first-in first-out, 1
** last-in first-out, 2 keyed; force; sender; text (the description given
** at create, at most 50 characters, NUL-terminated, in a buffer of
** DQ_QUERY_TEXT_SIZE bytes); keyLength (0 for a non-keyed queue).
*/
DQAPI_EXPORT int16_t QQRYDTAQ(const char *queueName,
                              const char *systemName,
                              int32_t *maxEntryLength,    /* out */
                              int16_t *seq,               /* out */
                              int16_t *force,             /* out */
                              int16_t *sender,            /* out */
                              char *text,                 /* out */
                              int16_t *keyLength);        /* out */

/*
** Close this process's connection to a system; the next call reopens it.
** Modes and the last message stay. Codes: kUnknownSystem, kBadSettings.
*/
DQAPI_EXPORT int16_t QSTPDTAQ(const char *systemName);

/*
** Set this process's mode for a system: first switch = mode % 4 (durable:
** every write waits for the disk), second = mode / 4 (a receive that finds
** no entry returns kNoEntry when on, 0 with empty data when off); each 0
** off, 1 on, 2 unchanged. Defaults: durable off, second switch on.
** Codes: kBadMode for 3, 7, negative codes and codes above 9 (nothing
** changes); kUnknownSystem, kBadSettings.
*/
DQAPI_EXPORT int16_t QSETMODE(const char *systemName, int32_t mode);

/*
** The message of the last failure on a system, at most 256 bytes, not
** NUL-terminated; *messageLength gets its length (0 when there is none).
** A later success does not erase it; a later failure replaces it. Opens
** nothing and never fails but for NULL pointers (kBadArgument).
*/
DQAPI_EXPORT int16_t QGETMSG(const char *systemName,
                             char *messageBuffer,         /* out */
                             int16_t *messageLength);     /* out */

/*
** The engine's version and the store layouts it knows. Every field is set;
** version points to a static text such as "0.1.0" (the same as the library's
** file version). A store of a layout from oldest to current opens: an older
** one is brought up to date on first use (server tables by their owner's
** first call or dqadmin setup; another role is refused with kStoreOpen until
** then); a newer one is refused with kStoreOpen. Codes: kBadArgument when
** info is NULL.
*/
typedef struct DqVersionInfo {
    const char *version;                /* "MAJOR.MINOR.PATCH" */
    int32_t sqliteSchemaOldest;         /* oldest embedded store layout it reads */
    int32_t sqliteSchema;               /* the layout it writes */
    int32_t postgresSchemaOldest;       /* oldest server table layout it reads */
    int32_t postgresSchema;             /* the layout it writes */
} DqVersionInfo;

DQAPI_EXPORT int16_t DqGetVersion(DqVersionInfo *info);   /* out */

#ifdef __cplusplus
}
#endif

#endif /* VUMO_HOST_DQAPI_H */
