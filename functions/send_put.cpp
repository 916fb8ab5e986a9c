// VUMOSend and VUMOPut: twins that place one entry on a queue, keyed when a
// fourth argument is given, and differ only in the pair of API functions.
#include "helpers.h"

using EntryFunction = int16_t (*)(const char *queueName, const char *systemName, const char *data,
                                  int32_t dataLength);
using KeyedEntryFunction = int16_t (*)(const char *queueName, const char *systemName, const char *data,
                                       int32_t dataLength, const char *key);

static unsigned long PlaceEntry(EntryFunction apiFunction, KeyedEntryFunction keyedApiFunction,
                                unsigned long argc, RXSTRING argv[], RXSTRING *result)
{
    result->strlength = 0;
    if (argc < 3 || argc > 4) return kRefused;
    const RXSTRING queueArg = ArgAt(argv, argc, 1), systemArg = ArgAt(argv, argc, 2);
    const RXSTRING dataArg = ArgAt(argv, argc, 3), keyArg = ArgAt(argv, argc, 4);
    if (!NameFits(queueArg, sizeof(QueueNameField)) || !NameFits(systemArg, sizeof(SystemNameField)))
        return kRefused;
    // dataLength is 32-bit signed: an entry it cannot hold is refused, never cut.
    if (!IsPresent(dataArg) || dataArg.strlength > INT32_MAX) return kRefused;
    if (argc == 4 && !IsPresent(keyArg)) return kRefused;

    QueueNameField queue;
    SystemNameField system;
    CopyNameField(queue, queueArg, sizeof queue);
    CopyNameField(system, systemArg, sizeof system);
    const int32_t dataLength = static_cast<int32_t>(dataArg.strlength);
    if (argc == 3) {
        SetResultCode(result, apiFunction(queue, system, dataArg.strptr, dataLength));
        return kAccepted;
    }
    // The API reads the key without being told its length: it gets a copy it
    // cannot read past, however short the argument is.
    KeyField key;
    CopyKeyField(key, keyArg);
    SetResultCode(result, keyedApiFunction(queue, system, dataArg.strptr, dataLength, key));
    return kAccepted;
}

/* VUMOSend(queue, system, data [, key]) -> return code of QSNDDTAQ, or QSNDDQKY with a key */
extern "C" VUMO_EXPORT unsigned long VUMOSend(const char *, unsigned long argc, RXSTRING argv[],
                                              const char *, RXSTRING *result)
{
    return PlaceEntry(QSNDDTAQ, QSNDDQKY, argc, argv, result);
}

/* VUMOPut(queue, system, data [, key]) -> return code of QPUTDTAQ, or QPUTDQKY with a key */
extern "C" VUMO_EXPORT unsigned long VUMOPut(const char *, unsigned long argc, RXSTRING argv[],
                                             const char *, RXSTRING *result)
{
    return PlaceEntry(QPUTDTAQ, QPUTDQKY, argc, argv, result);
}
