// dqadmin: the stats of a system's queues in the Prometheus text format
// (stats --prometheus), for a textfile collector or any scraper that reads
// the format. Every metric has its HELP and TYPE lines and one sample per
// queue labelled with the system and the queue.
#include "dqadmin.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "admin.h"

namespace dqadmin {
namespace {

// One label: name="value" with the format's three escapes when the value
// is UTF-8; else name_hex="..." with its bytes in hex, which no valid name
// can be mistaken for.
std::string Label(const char *name, const std::string &value) {
    std::string out;
    if (!IsUtf8(value)) {
        static const char kDigits[] = "0123456789abcdef";
        out = std::string(name) + "_hex=\"";
        for (unsigned char c : value) {
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        }
        return out + "\"";
    }
    out = std::string(name) + "=\"";
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

struct Metric {
    const char *name;
    const char *type;
    const char *help;
    bool (*value)(const DqQueueStats &q, int64_t now, uint64_t *out);   // false: no sample
};

const Metric kMetrics[] = {
    {"dq_queue_entries", "gauge", "Entries on the queue.",
     [](const DqQueueStats &q, int64_t, uint64_t *v) { *v = static_cast<uint64_t>(q.entryCount); return true; }},
    {"dq_queue_bytes", "gauge", "Data bytes of the entries on the queue.",
     [](const DqQueueStats &q, int64_t, uint64_t *v) { *v = static_cast<uint64_t>(q.byteCount); return true; }},
    {"dq_queue_oldest_entry_age_seconds", "gauge", "Age of the oldest entry on the queue; 0 when it is empty.",
     [](const DqQueueStats &q, int64_t now, uint64_t *v) {
         *v = q.oldestSentAt ? static_cast<uint64_t>(std::max<int64_t>(0, now - q.oldestSentAt)) : 0;
         return true;
     }},
    {"dq_queue_sends_total", "counter", "Entries sent to the queue since it was made or counting began.",
     [](const DqQueueStats &q, int64_t, uint64_t *v) { *v = q.sends; return q.counted != 0; }},
    {"dq_queue_receives_total", "counter", "Entries received from the queue since it was made or counting began.",
     [](const DqQueueStats &q, int64_t, uint64_t *v) { *v = q.receives; return q.counted != 0; }},
    {"dq_queue_waiting_receives", "gauge", "Receives waiting on the queue now.",
     [](const DqQueueStats &q, int64_t, uint64_t *v) {
         *v = static_cast<uint64_t>(q.waitingReceives);
         return q.waitingReceives >= 0;
     }},
};

}  // namespace

void PrintStatsPrometheus(const char *system, const std::vector<DqQueueStats> &queues) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string systemLabel = Label("system", system);
    for (const Metric &m : kMetrics) {
        std::string samples;
        for (const DqQueueStats &q : queues) {
            uint64_t value = 0;
            if (!m.value(q, now, &value)) continue;
            samples += std::string(m.name) + "{" + systemLabel + "," + Label("queue", q.name) + "} " +
                       std::to_string(value) + "\n";
        }
        // A metric no queue has a sample of is left out, HELP and TYPE too.
        if (samples.empty()) continue;
        std::printf("# HELP %s %s\n# TYPE %s %s\n%s", m.name, m.help, m.name, m.type, samples.c_str());
    }
}

}  // namespace dqadmin
