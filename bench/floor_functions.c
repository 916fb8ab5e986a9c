/*
** The interpreter's floor: libVUMOFLOOR.so, a function library that registers
** the package's REXX names but does nothing in them except answer "0". The
** same REXX loop run against it and against the package shows what the
** interpreter's call costs on its own.
*/
#include <string.h>

#include "rexx.h"

#define FLOOR_EXPORT __attribute__((visibility("default")))

static const char *const kLibraryName = "VUMOFLOOR";

static const char *const kFunctionNames[] = {"VUMOCreate", "VUMODelete", "VUMOSend", "VUMOReceive"};

/* Every floor function: the result "0", as a successful package call gives. */
static unsigned long AnswerZero(RXSTRING *result)
{
    result->strptr[0] = '0';
    result->strlength = 1;
    return 0;
}

FLOOR_EXPORT unsigned long VUMOCreate(const char *name, unsigned long argc, RXSTRING *argv,
                                      const char *queue, RXSTRING *result)
{
    (void)name, (void)argc, (void)argv, (void)queue;
    return AnswerZero(result);
}

FLOOR_EXPORT unsigned long VUMODelete(const char *name, unsigned long argc, RXSTRING *argv,
                                      const char *queue, RXSTRING *result)
{
    (void)name, (void)argc, (void)argv, (void)queue;
    return AnswerZero(result);
}

FLOOR_EXPORT unsigned long VUMOSend(const char *name, unsigned long argc, RXSTRING *argv,
                                    const char *queue, RXSTRING *result)
{
    (void)name, (void)argc, (void)argv, (void)queue;
    return AnswerZero(result);
}

FLOOR_EXPORT unsigned long VUMOReceive(const char *name, unsigned long argc, RXSTRING *argv,
                                       const char *queue, RXSTRING *result)
{
    (void)name, (void)argc, (void)argv, (void)queue;
    return AnswerZero(result);
}

FLOOR_EXPORT unsigned long VUMOLoadFuncs(const char *name, unsigned long argc, RXSTRING *argv,
                                         const char *queue, RXSTRING *result)
{
    (void)name, (void)argc, (void)argv, (void)queue;
    result->strlength = 0;
    for (size_t i = 0; i < sizeof kFunctionNames / sizeof kFunctionNames[0]; i++)
        RexxRegisterFunctionDll(kFunctionNames[i], kLibraryName, kFunctionNames[i]);
    return 0;
}
