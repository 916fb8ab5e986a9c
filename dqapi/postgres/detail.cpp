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

namespace {

// One name of a search path from at on: quoted or not; false when malformed.
bool nextSchema(const std::string &text, size_t *at, std::string *name) {
    size_t i = *at;
    if (text[i] == '"') {
        for (++i;; ++i) {
            if (i >= text.size()) return false;
            if (text[i] == '"' && (i + 1 >= text.size() || text[i + 1] != '"')) break;
            if (text[i] == '"') ++i;
            *name += text[i];
        }
        ++i;
    } else {
        for (; i < text.size() && text[i] != ',' && !std::isspace(static_cast<unsigned char>(text[i])); ++i)
            *name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    *at = i;
    return !name->empty();
}

}  // namespace

std::vector<std::string> searchPathSchemas(const std::string &setting, const std::string &user) {
    std::vector<std::string> out;
    auto blanks = [&](size_t i) {
        while (i < setting.size() && std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
        return i;
    };
    for (size_t at = blanks(0); at < setting.size(); at = blanks(at + 1)) {
        std::string name;
        if (!nextSchema(setting, &at, &name)) break;
        out.push_back(name == "$user" ? user : name);
        at = blanks(at);
        if (at < setting.size() && setting[at] != ',') break;
    }
    return out;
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
