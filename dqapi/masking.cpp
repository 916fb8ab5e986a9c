// What of a store location may be shown; see masking.h.
#include "masking.h"

#include <cctype>

#include "postgres/detail.h"

namespace dq {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX decoded; a '%' not followed by two hex digits stays as it is.
std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A range of the location that holds a password as written.
struct Span {
    size_t start, length;
};

// Where a URI's user part ends: its last '@' before the query (an unencoded
// '/' or '@' in a password must not end it early); npos when it has none.
// start is where the part after "scheme://" begins.
size_t userPartEnd(const std::string &uri, size_t start) {
    const size_t query = uri.find('?', start);
    const size_t at = uri.rfind('@', query == std::string::npos ? std::string::npos : query);
    return at != std::string::npos && at >= start ? at : std::string::npos;
}

// The passwords of a URI by its text alone: the user part's (userPartEnd)
// and every parameter named password, however its name is percent-encoded.
// In order of position.
std::vector<Span> writtenPasswords(const std::string &uri) {
    std::vector<Span> out;
    size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return out;
    const size_t start = scheme + 3;
    const size_t query = uri.find('?', start);
    const size_t at = userPartEnd(uri, start);
    if (at != std::string::npos) {
        size_t colon = uri.find(':', start);
        if (colon < at) out.push_back({colon + 1, at - colon - 1});
    }
    if (query == std::string::npos) return out;
    for (size_t p = query + 1; p <= uri.size();) {
        size_t end = uri.find('&', p);
        if (end == std::string::npos) end = uri.size();
        size_t equals = uri.find('=', p);
        if (equals < end && percentDecoded(uri.substr(p, equals - p)) == "password")
            out.push_back({equals + 1, end - equals - 1});
        p = end + 1;
    }
    return out;
}

// What is left of a location libpq cannot read: its scheme and host.
std::string schemeAndHost(const std::string &location) {
    size_t scheme = location.find("://");
    if (scheme == std::string::npos) {
        size_t colon = location.find(':');
        return colon == std::string::npos ? "***" : location.substr(0, colon + 1) + "***";
    }
    const size_t start = scheme + 3;
    const size_t at = userPartEnd(location, start);
    size_t host = at != std::string::npos ? at + 1 : start;
    size_t end = location.find_first_of("/?", host);
    return location.substr(0, start) +
           location.substr(host, end == std::string::npos ? std::string::npos : end - host) + "/***";
}

}  // namespace

std::string libpqLocation(const std::string &location) {
    size_t scheme = location.find("://");
    if (scheme == std::string::npos) return location;
    const size_t at = userPartEnd(location, scheme + 3);
    if (at == std::string::npos) return location;
    // libpq percent-decodes every part it splits off, so an encoded '@'
    // reads as the '@' it was, wherever it stood; only the split changes.
    std::string out;
    for (size_t i = 0; i < location.size(); ++i)
        out += i < at && location[i] == '@' ? std::string("%40") : std::string(1, location[i]);
    return out;
}

std::vector<std::string> locationSecrets(const std::string &location) {
    std::vector<std::string> out;
    auto add = [&](const std::string &s) {
        if (!s.empty()) out.push_back(s);
    };
    for (const Span &s : writtenPasswords(location)) {
        std::string written = location.substr(s.start, s.length);
        add(written);
        add(percentDecoded(written));
    }
    std::string parsed;
    if (libpqPassword(libpqLocation(location), &parsed)) add(parsed);
    return out;
}

std::string maskedLocation(const std::string &location) {
    std::string parsed;
    if (!libpqPassword(libpqLocation(location), &parsed)) return schemeAndHost(location);
    std::string out;
    size_t from = 0;
    for (const Span &s : writtenPasswords(location)) {
        out += location.substr(from, s.start - from) + "***";
        from = s.start + s.length;
    }
    out += location.substr(from);
    // Where the text rules found a password, the one libpq reads may be a
    // mere part of it, hidden already with the rest (replacing the part
    // would leave the rest of the written one to read); every spelling as
    // written goes wherever else it stands.
    std::vector<std::string> others;
    for (const Span &s : writtenPasswords(location)) {
        others.push_back(location.substr(s.start, s.length));
        others.push_back(percentDecoded(others.back()));
    }
    bool fragment = false;
    for (const std::string &written : others)
        fragment = fragment || (written != parsed && written.find(parsed) != std::string::npos);
    if (!fragment) others.push_back(parsed);
    return pgsql::withoutSecrets(out, others);
}

}  // namespace dq
