// Message texts: what happened, to which queue on which system, and what to
// do, in at most 256 bytes.
#ifndef VUMO_DQAPI_MESSAGES_H
#define VUMO_DQAPI_MESSAGES_H

#include <cstddef>
#include <string>

#include "dqapi.h"

namespace dq {

constexpr size_t kLongestMessage = DQ_MAX_MESSAGE_LENGTH;

// The message for code. queue may be empty (a call about a whole system);
// detail is the particular explanation, cut first when the text is too
// long. Never longer than kLongestMessage bytes.
std::string formatMessage(int code, const std::string &queue, const std::string &system,
                          const std::string &detail);

}  // namespace dq

#endif
