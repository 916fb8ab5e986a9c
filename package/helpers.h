/*
** What every exported function of the package is built from: the argument
** tests, the fixed fields the data queue API takes, the numeric conversions,
** the result and variable writers, and the temporary buffers of a call.
** None of these keeps state; none calls the data queue API or decides to refuse.
*/
#ifndef VUMO_PACKAGE_HELPERS_H
#define VUMO_PACKAGE_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#include "dqapi.h"
#include "rexx.h"

/* Marks the eleven entry points; everything else in the library stays hidden. */
#define VUMO_EXPORT __attribute__((visibility("default")))

/* Return values of an exported function: the call stands, or REXX error 40. */
constexpr unsigned long kAccepted = 0;
constexpr unsigned long kRefused = 40;

/* A queue name of at most 21 characters, NUL-padded to 22 bytes. */
using QueueNameField = char[DQ_QUEUE_NAME_SIZE];
/* A system name of at most 8 characters, NUL-padded to 9 bytes. */
using SystemNameField = char[DQ_SYSTEM_NAME_SIZE];
/*
** A key handed to the API as a bare pointer: the API reads up to
** DQ_MAX_KEY_LENGTH bytes of it. One byte more than that stays NUL, so an
** operand the API reads as text (a comparison such as "EQ") always ends.
*/
using KeyField = char[DQ_MAX_KEY_LENGTH + 1];

/* The text of no characters, for a pointer that must not be null. */
inline constexpr char kEmptyText[] = "";

/* Enough for any "%hi" or "%li" text and its NUL. */
constexpr size_t kDecimalSize = 12;

/*
** Argument `position` (from 1) of `argv`. A position beyond `argc`, or an
** argument the procedure left out, gives the absent argument: strptr NULL and
** strlength 0, whatever the interpreter put in strlength. `argv` is not read
** beyond `argc` entries.
*/
RXSTRING ArgAt(const RXSTRING argv[], unsigned long argc, unsigned long position);

/* True when the procedure gave the argument; an empty string is present. */
bool IsPresent(RXSTRING arg);

/*
** The name test: true when the argument's length (0 when absent) is below
** `fieldSize`, so the name and at least one NUL fit the field.
*/
bool NameFits(RXSTRING arg, size_t fieldSize);

/*
** Fill `field` (`fieldSize` bytes) with the argument's bytes up to its first
** NUL, its length or `fieldSize`, whichever comes first, then NUL bytes to the
** end. An absent argument gives a field of NUL bytes. Case and blanks are kept.
** Only a name that passed NameFits is sure to leave a NUL in the field.
*/
void CopyNameField(char *field, RXSTRING arg, size_t fieldSize);

/*
** Fill `field` with the argument's bytes exactly, NULs inside included, then
** NUL bytes to the end. Of an argument longer than DQ_MAX_KEY_LENGTH only the
** first DQ_MAX_KEY_LENGTH bytes are copied, as the API reads no more. An
** absent argument gives a field of NUL bytes.
*/
void CopyKeyField(KeyField &field, RXSTRING arg);

/*
** The numeric conversion: skip blanks (bytes 9 to 13 and 32), take one "-" or
** "+", then decimal digits, wrapping modulo 2^32; the first other byte ends
** the scan, and so do the argument's NUL and its length. Never fails: text
** without digits gives 0. An absent argument gives 0.
*/
int32_t ToInt32(RXSTRING arg);

/* ToInt32, cut to its low 16 bits (two's complement): 65535 gives -1. */
int16_t ToInt16(RXSTRING arg);

/*
** Write `value` as signed decimal text ("%hi", "%li") and a NUL into `buffer`
** of `bufferSize` bytes (kDecimalSize is always enough). Returns the number of
** characters without the NUL.
*/
unsigned long FormatInt16(char *buffer, size_t bufferSize, int16_t value);
unsigned long FormatInt32(char *buffer, size_t bufferSize, int32_t value);

/*
** Make the API's return code the REXX result: its signed decimal text in the
** interpreter's result buffer (at most 7 bytes written), and its length.
** result->strptr is kept.
*/
void SetResultCode(RXSTRING *result, int16_t code);

/*
** Set the variable named by `name` (its bytes up to its first NUL or its
** length; taken by the interpreter as a REXX symbol) in the calling procedure
** to `valueLength` bytes at `value`, NULs included, with one RexxVariablePool
** request. A NULL `value` with length 0 sets the empty string. Returns the
** request's return field; no caller needs to look at it.
*/
unsigned char SetRexxVariable(RXSTRING name, const char *value, unsigned long valueLength);

/*
** A temporary buffer of at least `size` uninitialised bytes from the heap, or
** NULL when `size` is 0, 0xFFFFFFF0 or more, or the heap cannot supply it.
** Nothing is reported. The caller releases it with ReleaseBuffer before
** returning.
*/
char *AllocateBuffer(uint32_t size);

/* Give a buffer of AllocateBuffer back to the heap; NULL does nothing. */
void ReleaseBuffer(char *buffer);

#endif /* VUMO_PACKAGE_HELPERS_H */
