// VUMODelete and VUMOClear: twins that name one queue and differ only in the
// API function they call.
#include "helpers.h"

using QueueFunction = int16_t (*)(const char *queueName, const char *systemName);

static unsigned long CallOnQueue(QueueFunction apiFunction, unsigned long argc, RXSTRING argv[],
                                 RXSTRING *result)
{
    result->strlength = 0;
    if (argc < 1 || argc > 2) return kRefused;
    const RXSTRING queueArg = ArgAt(argv, argc, 1), systemArg = ArgAt(argv, argc, 2);
    if (!NameFits(queueArg, sizeof(QueueNameField)) || !NameFits(systemArg, sizeof(SystemNameField)))
        return kRefused;

    QueueNameField queue;
    SystemNameField system;
    CopyNameField(queue, queueArg, sizeof queue);
    CopyNameField(system, systemArg, sizeof system);
    SetResultCode(result, apiFunction(queue, system));
    return kAccepted;
}

/* VUMODelete(queue [, system]) -> return code of QDLTDTAQ */
extern "C" VUMO_EXPORT unsigned long VUMODelete(const char *, unsigned long argc, RXSTRING argv[],
                                                const char *, RXSTRING *result)
{
    return CallOnQueue(QDLTDTAQ, argc, argv, result);
}

/* VUMOClear(queue [, system]) -> return code of QCLRDTAQ */
extern "C" VUMO_EXPORT unsigned long VUMOClear(const char *, unsigned long argc, RXSTRING argv[],
                                               const char *, RXSTRING *result)
{
    return CallOnQueue(QCLRDTAQ, argc, argv, result);
}
