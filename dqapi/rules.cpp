// The shared queue rules; see rules.h.
#include "rules.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "errors.h"

namespace dq {

namespace {

bool isFlag(int16_t value) { return value == 0 || value == 1; }

}  // namespace

int attributesFrom(const CreateFields &f, QueueAttributes *a, std::string *detail) {
    size_t textLength = f.text ? strnlen(f.text, kLongestText + 1) : 0;
    if (f.maxEntryLength < 1 || f.maxEntryLength > kLargestEntry)
        *detail = "maximum entry length " + std::to_string(f.maxEntryLength) + " not in 1..16777216";
    else if (!f.keyed && !isFlag(f.order))
        *detail = "order " + std::to_string(f.order) + " is neither 0 nor 1";
    else if (!isFlag(f.force))
        *detail = "force " + std::to_string(f.force) + " is neither 0 nor 1";
    else if (!isFlag(f.sender))
        *detail = "sender " + std::to_string(f.sender) + " is neither 0 nor 1";
    else if (!isFlag(f.access))
        *detail = "access " + std::to_string(f.access) + " is neither 0 nor 1";
    else if (f.keyed && (f.keyLength < 1 || f.keyLength > kLargestKey))
        *detail = "key length " + std::to_string(f.keyLength) + " not in 1..256";
    else if (textLength > kLongestText)
        *detail = "text longer than 50 characters";
    else {
        a->maxEntryLength = f.maxEntryLength;
        a->order = f.keyed ? Order::Keyed : f.order == 1 ? Order::Lifo : Order::Fifo;
        a->force = f.force == 1;
        a->sender = f.sender == 1;
        a->shared = f.access == 1;
        a->keyLength = f.keyed ? f.keyLength : 0;
        a->text.assign(f.text ? f.text : "", textLength);
        return kOk;
    }
    return kBadAttribute;
}

int parseComparison(const char *text, Comparison *out) {
    static const struct { const char *name; Comparison op; } kOps[] = {
#define DQ_COMPARISON(op, name, cxx, sql, order) {name, Comparison::op},
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
    };
    if (text == nullptr || text[0] == '\0' || text[1] == '\0') return kBadComparison;
    if (text[2] != '\0' && text[2] != ' ') return kBadComparison;
    char name[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))),
                    static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))), '\0'};
    for (const auto &op : kOps) {
        if (std::strcmp(name, op.name) == 0) {
            *out = op.op;
            return kOk;
        }
    }
    return kBadComparison;
}

const std::string &comparisonNames() {
    static const std::string names = [] {
        const char *const all[] = {
#define DQ_COMPARISON(op, name, cxx, sql, order) name,
#define DQ_COMPARISON_SPLIT DQ_COMPARISON
#include "comparisons.def"
#undef DQ_COMPARISON_SPLIT
#undef DQ_COMPARISON
        };
        std::string text;
        for (size_t i = 0; i < std::size(all); ++i)
            text += std::string(i == 0 ? "" : i + 1 == std::size(all) ? " or " : ", ") + all[i];
        return text;
    }();
    return names;
}

int checkAccess(const Queue &queue, const std::string &user, std::string *detail) {
    if (queue.attributes.shared || queue.owner == user) return kOk;
    *detail = "the queue is private to its owner; you are " + user;
    return kAccessDenied;
}

int checkKind(const Queue &queue, bool keyedCall, std::string *detail) {
    bool keyed = queue.attributes.order == Order::Keyed;
    if (keyed == keyedCall) return kOk;
    *detail = keyed ? "the queue is keyed" : "the queue is not keyed";
    return kWrongKind;
}

int checkLength(const Queue &queue, size_t dataLength, std::string *detail) {
    if (dataLength <= static_cast<size_t>(queue.attributes.maxEntryLength)) return kOk;
    *detail = std::to_string(dataLength) + " bytes, maximum " +
              std::to_string(queue.attributes.maxEntryLength);
    return kTooLong;
}

std::string processUser() {
    uid_t uid = geteuid();
    passwd entry;
    passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

SenderInfo currentSender(const std::string &user) {
    SenderInfo sender;
    sender.recorded = true;
    sender.user = user;
    sender.pid = getpid();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) sender.host = host;
    return sender;
}

void copyText(char *to, size_t size, const std::string &from) {
    size_t n = std::min(from.size(), size - 1);
    std::memset(to, 0, size);
    std::memcpy(to, from.data(), n);
}

void formatEntryInfo(const SenderInfo &sender, char out[kEntryInfoSize]) {
    std::memset(out, ' ', kEntryInfoSize);
    if (!sender.recorded) return;
    std::memcpy(out, sender.user.data(), std::min<size_t>(sender.user.size(), 10));
    char pid[16];
    std::snprintf(pid, sizeof pid, "%010lld", static_cast<long long>(sender.pid % 10000000000LL));
    std::memcpy(out + 10, pid, 10);
    std::memcpy(out + 20, sender.host.data(), std::min<size_t>(sender.host.size(), 16));
}

}  // namespace dq
