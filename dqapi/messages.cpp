// Building the message of a failed call.
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "errors.h"

namespace dq {
namespace {

std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The first clause of an action ("receive with ...; the entry stays"), or
// the action itself when it has one clause only.
std::string firstClause(const std::string &action) {
    size_t end = std::min(action.find("; "), action.find(": "));
    return end == std::string::npos ? action : action.substr(0, end);
}

bool endsPath(const std::string &text, size_t at) {
    const char c = text[at];
    return c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '(' || c == ')' ||
           (c == ':' && (at + 1 == text.size() || text[at + 1] == ' '));
}

struct Path {
    size_t start, length;
};

// The file paths in text: a '/' at the start of a word or after a scheme
// ("sqlite:/..."), not a "//" authority, up to a blank, a quote or a
// punctuation mark that ends it.
std::vector<Path> pathsIn(const std::string &text) {
    std::vector<Path> paths;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '/' || (at + 1 < text.size() && text[at + 1] == '/')) continue;
        const char before = at == 0 ? ' ' : text[at - 1];
        if (before != ' ' && before != '"' && before != '\'' && before != '(' && before != ':') continue;
        size_t end = at;
        while (end < text.size() && !endsPath(text, end)) ++end;
        while (end > at && text[end - 1] == '.') --end;
        paths.push_back({at, end - at});
        at = end;
    }
    return paths;
}

// text with its paths shortened in their middle ("/srv/q.../batch.db"), the
// longest first, until it is at most excess bytes shorter or no path can
// give more: a path keeps its first character and its file name whole.
std::string shortenPaths(std::string text, size_t excess) {
    while (excess > 0) {
        // Each path can give its directories beyond the first character,
        // less the "..." put in their place.
        auto spareOf = [&](const Path &p) {
            const size_t slash = text.rfind('/', p.start + p.length - 1);
            return slash - p.start > 4 ? slash - p.start - 4 : 0;
        };
        std::vector<Path> paths = pathsIn(text);
        auto longest = std::max_element(paths.begin(), paths.end(),
                                        [&](const Path &a, const Path &b) { return spareOf(a) < spareOf(b); });
        if (longest == paths.end()) break;
        const size_t spare = spareOf(*longest);
        if (spare == 0) break;
        const std::string path = text.substr(longest->start, longest->length);
        const size_t slash = path.rfind('/');
        const size_t cut = std::min(spare, excess);
        const size_t keep = slash - cut - 3;
        text.replace(longest->start, longest->length, path.substr(0, keep) + "..." + path.substr(slash));
        excess -= cut;
    }
    return text;
}

// text cut to at most room bytes at the end of a word, marked with "...";
// never inside a UTF-8 character. Empty when not even a word fits.
std::string cutAtWord(const std::string &text, size_t room) {
    if (text.size() <= room) return text;
    if (room < 4) return "";
    size_t end = text.rfind(' ', room - 3);
    if (end == std::string::npos || end == 0) {
        end = room - 3;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    while (end > 0 && std::string(" ,;:").find(text[end - 1]) != std::string::npos) --end;
    return end == 0 ? std::string() : text.substr(0, end) + "...";
}

}  // namespace

// Layout: "<Meaning> (code N)[: detail]; queue "Q" on system "S". <Action>."
// Every part but the detail ends a sentence. When that is too long, what
// gives way first is the fixed wording: the action keeps its first clause,
// then goes. Then the detail's paths lose the middle of their directories
// (the file name stays), and only then is the detail cut at a word's end.
// The meaning, the code and the names are never cut: with names at their
// limits (21 and 8 bytes) they take at most 120 bytes.
std::string formatMessage(int code, const std::string &queue, const std::string &system,
                          const std::string &detailAndAction) {
    const size_t mark = detailAndAction.find(kOwnAction);
    const std::string detail = detailAndAction.substr(0, mark);
    const std::string head = capitalised(codeMeaning(code)) + " (code " + std::to_string(code) + ")";
    std::string subject = queue.empty() ? "" : "queue \"" + queue + "\" ";
    subject += system.empty() ? "on the default system" : "on system \"" + system + "\"";
    subject = "; " + subject + ".";
    auto compose = [&](const std::string &d, const std::string &action) {
        return head + (d.empty() ? "" : ": " + d) + subject + (action.empty() ? "" : " " + action + ".");
    };

    const std::string action =
        capitalised(mark == std::string::npos ? codeAction(code) : detailAndAction.substr(mark + 1));
    for (const std::string &a : {action, firstClause(action), std::string()}) {
        std::string text = compose(detail, a);
        if (text.size() <= kLongestMessage) return text;
    }
    const size_t fixed = compose("", "").size() + 2;
    const size_t room = kLongestMessage > fixed ? kLongestMessage - fixed : 0;
    const std::string shorter = shortenPaths(detail, detail.size() > room ? detail.size() - room : 0);
    std::string text = compose(cutAtWord(shorter, room), "");
    if (text.size() > kLongestMessage) text.resize(kLongestMessage);
    return text;
}

}  // namespace dq
