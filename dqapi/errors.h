// The engine's return codes, expanded from errors.def, and their texts.
#ifndef VUMO_DQAPI_ERRORS_H
#define VUMO_DQAPI_ERRORS_H

namespace dq {

enum Code : int {
#define DQ_ERROR(name, number, meaning, action) name = number,
#include "errors.def"
#undef DQ_ERROR
};

// The code's identifier ("kNoQueue"); "kUnknownCode" for a number not in the list.
const char *codeName(int code);

// The short meaning ("data queue not found"); a fallback text for unknown codes.
const char *codeMeaning(int code);

// What the caller should do about the code; a fallback text for unknown codes.
const char *codeAction(int code);

// Meaning and action joined ("data queue not found: check ..."); static text.
const char *codeDescription(int code);

// The highest number in the list.
int lastCode();

}  // namespace dq

#endif
