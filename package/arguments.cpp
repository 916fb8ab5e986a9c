// Argument tests and conversions: from the interpreter's RXSTRINGs to the
// fields and numbers the data queue API takes. Every read of an argument stops
// at its length as well as at its NUL.
#include <string.h>

#include "helpers.h"

RXSTRING ArgAt(const RXSTRING argv[], unsigned long argc, unsigned long position)
{
    if (position < 1 || position > argc || argv[position - 1].strptr == nullptr)
        return RXSTRING{0, nullptr};
    return argv[position - 1];
}

bool IsPresent(RXSTRING arg)
{
    return arg.strptr != nullptr;
}

bool NameFits(RXSTRING arg, size_t fieldSize)
{
    return !IsPresent(arg) || arg.strlength < fieldSize;
}

void CopyNameField(char *field, RXSTRING arg, size_t fieldSize)
{
    size_t copied = 0;
    if (IsPresent(arg)) {
        const size_t limit = arg.strlength < fieldSize ? arg.strlength : fieldSize;
        while (copied < limit && arg.strptr[copied] != '\0') {
            field[copied] = arg.strptr[copied];
            ++copied;
        }
    }
    memset(field + copied, 0, fieldSize - copied);
}

void CopyKeyField(KeyField &field, RXSTRING arg)
{
    size_t copied = 0;
    if (IsPresent(arg)) {
        copied = arg.strlength < DQ_MAX_KEY_LENGTH ? arg.strlength : DQ_MAX_KEY_LENGTH;
        memcpy(field, arg.strptr, copied);
    }
    memset(field + copied, 0, sizeof field - copied);
}

// Blanks are exactly the C locale's: bytes from 128 up never count, whatever
// locale the interpreter set.
static bool IsBlank(unsigned char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

int32_t ToInt32(RXSTRING arg)
{
    if (!IsPresent(arg)) return 0;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(arg.strptr);
    const unsigned char *const end = text + arg.strlength;

    while (text < end && IsBlank(*text)) ++text;
    bool negative = false;
    if (text < end && (*text == '-' || *text == '+')) negative = *text++ == '-';
    // Unsigned arithmetic: out-of-range values wrap modulo 2^32 and never overflow.
    uint32_t value = 0;
    while (text < end && *text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

int16_t ToInt16(RXSTRING arg)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ToInt32(arg)) & 0xFFFFu));
}
