// Building the message of a failed call.
#include "messages.h"

#include <cctype>

#include "errors.h"

namespace dq {
namespace {

std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

// Layout: "<Meaning> (code N)[: detail]; queue "Q" on system "S". <Action>."
std::string formatMessage(int code, const std::string &queue, const std::string &system,
                          const std::string &detail) {
    std::string head = capitalised(codeMeaning(code)) + " (code " + std::to_string(code) + ")";
    std::string subject = queue.empty() ? "" : "queue \"" + queue + "\" ";
    subject += system.empty() ? "on the default system" : "on system \"" + system + "\"";
    std::string tail = "; " + subject + ". " + capitalised(codeAction(code)) + ".";

    std::string text = head;
    if (!detail.empty()) {
        size_t room = kLongestMessage > head.size() + tail.size() + 2
                          ? kLongestMessage - head.size() - tail.size() - 2 : 0;
        if (detail.size() <= room) text += ": " + detail;
        else if (room > 3) text += ": " + detail.substr(0, room - 3) + "...";
    }
    text += tail;
    if (text.size() > kLongestMessage) text.resize(kLongestMessage);
    return text;
}

}  // namespace dq
