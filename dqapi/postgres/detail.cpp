// The PostgreSQL backend's explanation texts; see detail.h.
#include "postgres/detail.h"

#include <cctype>

namespace dq {
namespace pgsql {

std::string cleaned(const char *text, const std::vector<std::string> &secrets) {
    std::string out;
    bool lineEnded = false;
    for (const char *p = text ? text : ""; *p; ++p) {
        bool blank = *p == '\n' || *p == '\t' || *p == ' ';
        lineEnded = lineEnded || *p == '\n';
        if (blank) continue;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // libpq's lines are sentences without their full stop
        // ("Connection refused\n\tIs the server running ...?").
        if (!out.empty() && lineEnded && std::isalnum(static_cast<unsigned char>(out.back()))) out += '.';
        if (!out.empty() && (lineEnded || p[-1] == ' ' || p[-1] == '\t')) out += ' ';
        out += *p;
        lineEnded = false;
    }
    return withoutSecrets(out, secrets);
}

std::string withoutSecrets(std::string text, const std::vector<std::string> &secrets) {
    for (const std::string &s : secrets) {
        if (s.empty()) continue;
        // Searching on after each replacement: a secret made of stars must
        // not be found again inside its own "***".
        for (size_t at = 0; (at = text.find(s, at)) != std::string::npos; at += 3)
            text.replace(at, s.size(), "***");
    }
    return text;
}

std::string connectReason(std::string text) {
    size_t failed = text.find(" failed: ");
    if (text.compare(0, 10, "connection") == 0 && failed != std::string::npos)
        text.erase(0, failed + 9);
    if (text.compare(0, 7, "FATAL: ") == 0) text.erase(0, 7);
    return text;
}

}  // namespace pgsql
}  // namespace dq
