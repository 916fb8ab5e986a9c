// The rules every backend shares: attribute ranges, key comparisons, access
// and the sender block. Written once here so that no store repeats them.
#ifndef VUMO_DQAPI_RULES_H
#define VUMO_DQAPI_RULES_H

#include <string>

#include "dqapi.h"
#include "store.h"

namespace dq {

// The limits the API header publishes, as the engine's types.
constexpr int32_t kLargestEntry = DQ_MAX_ENTRY_LENGTH;
constexpr int16_t kLargestKey = DQ_MAX_KEY_LENGTH;
constexpr size_t kEntryInfoSize = DQ_ENTRY_INFO_SIZE;
// Characters; QQRYDTAQ's text buffer holds them with their NUL.
constexpr size_t kLongestText = 50;
static_assert(kLongestText < DQ_QUERY_TEXT_SIZE, "the text fits the query's buffer with its NUL");

// The create call's numbers as they arrive, before they are checked.
struct CreateFields {
    bool keyed = false;
    int32_t maxEntryLength = 0;
    int16_t order = 0, force = 0, sender = 0, access = 0, keyLength = 0;
    const char *text = nullptr;     // NUL-terminated; NULL for none
};

// The attributes of a queue to create; kBadAttribute with *detail naming
// the first value out of range (flags must be 0 or 1).
int attributesFrom(const CreateFields &fields, QueueAttributes *out, std::string *detail);

// Read a comparison operand: a name of comparisons.def ("EQ", "NE", ...) in
// either case, followed by a NUL or a blank; reads no byte past the first
// NUL. kOk or kBadComparison.
int parseComparison(const char *text, Comparison *out);

// The names of comparisons.def for a message: "EQ, NE, LT, LE, GT or GE".
const std::string &comparisonNames();

// kAccessDenied when user may not use the queue (access 0 and not its
// owner); kOk otherwise.
int checkAccess(const Queue &queue, const std::string &user, std::string *detail);

// kWrongKind when a keyed call meets a non-keyed queue or the reverse.
int checkKind(const Queue &queue, bool keyedCall, std::string *detail);

// kTooLong when dataLength exceeds the queue's maximum entry length.
int checkLength(const Queue &queue, size_t dataLength, std::string *detail);

// The caller as a sender: user, this process and this host.
SenderInfo currentSender(const std::string &user);

// The 36-byte entry information: user (10, blank-padded), process id (10
// digits, zero-padded), host (16, blank-padded); all blanks when the entry
// recorded no sender. Longer names are cut.
void formatEntryInfo(const SenderInfo &sender, char out[kEntryInfoSize]);

// from in a text field of size bytes: cut to size - 1 bytes, the rest NUL.
void copyText(char *to, size_t size, const std::string &from);

// The operating system user of this process (its name, or its number when
// it has no passwd entry).
std::string processUser();

}  // namespace dq

#endif
