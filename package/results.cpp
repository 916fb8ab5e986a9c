// The way back to the procedure: decimal text, the result code and variables.
#include <stdio.h>
#include <string.h>

#include "helpers.h"

static unsigned long Formatted(int written, size_t bufferSize)
{
    if (written < 0 || bufferSize == 0) return 0;
    return static_cast<size_t>(written) < bufferSize ? static_cast<unsigned long>(written)
                                                     : static_cast<unsigned long>(bufferSize - 1);
}

unsigned long FormatInt16(char *buffer, size_t bufferSize, int16_t value)
{
    return Formatted(snprintf(buffer, bufferSize, "%hi", value), bufferSize);
}

unsigned long FormatInt32(char *buffer, size_t bufferSize, int32_t value)
{
    return Formatted(snprintf(buffer, bufferSize, "%li", static_cast<long>(value)), bufferSize);
}

void SetResultCode(RXSTRING *result, int16_t code)
{
    result->strlength = FormatInt16(result->strptr, kDecimalSize, code);
}

unsigned char SetRexxVariable(RXSTRING name, const char *value, unsigned long valueLength)
{
    SHVBLOCK request;
    memset(&request, 0, sizeof request);
    request.shvnext = nullptr;
    request.shvname.strlength = name.strptr == nullptr ? 0 : strnlen(name.strptr, name.strlength);
    request.shvname.strptr = name.strptr;
    // An interpreter may take a NULL value pointer for "no value" rather than
    // for the empty string, so an empty value always points at text.
    request.shvvalue.strlength = valueLength;
    request.shvvalue.strptr = const_cast<char *>(value != nullptr ? value : kEmptyText);
    request.shvvaluelen = valueLength;
    request.shvcode = RXSHV_SYSET;
    request.shvret = 0;
    RexxVariablePool(&request);
    return request.shvret;
}
