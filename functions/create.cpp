// VUMOCreate: creates a non-keyed queue (7 or 8 arguments) or a keyed one (9).
#include "helpers.h"

/*
** VUMOCreate(queue, system, maxLength, order, force, sender, access [, text [, keyLength]])
**   -> return code of QCRTDTAQ (7 or 8 arguments) or QCRTDQKY (9; order is not read)
*/
extern "C" VUMO_EXPORT unsigned long VUMOCreate(const char *, unsigned long argc, RXSTRING argv[],
                                                const char *, RXSTRING *result)
{
    // Emptied before the first test, so a refused call leaves a zero-length result.
    result->strlength = 0;
    if (argc < 7 || argc > 9) return kRefused;
    // Places 8 and 9 are asked for even when argc is 7, which is why ArgAt is given argc.
    const RXSTRING queueArg = ArgAt(argv, argc, 1), systemArg = ArgAt(argv, argc, 2);
    const RXSTRING maxLengthArg = ArgAt(argv, argc, 3), orderArg = ArgAt(argv, argc, 4);
    const RXSTRING forceArg = ArgAt(argv, argc, 5), senderArg = ArgAt(argv, argc, 6);
    const RXSTRING accessArg = ArgAt(argv, argc, 7), textArg = ArgAt(argv, argc, 8);
    const RXSTRING keyLengthArg = ArgAt(argv, argc, 9);
    const bool keyed = argc == 9;
    if (!NameFits(queueArg, sizeof(QueueNameField)) || !NameFits(systemArg, sizeof(SystemNameField)))
        return kRefused;
    if (!IsPresent(maxLengthArg) || !IsPresent(forceArg) || !IsPresent(senderArg) || !IsPresent(accessArg))
        return kRefused;
    // With nine arguments the order may be left out, and one that is given is ignored without a
    // test.
    if (keyed ? !IsPresent(keyLengthArg) : !IsPresent(orderArg)) return kRefused;

    QueueNameField queue;
    SystemNameField system;
    CopyNameField(queue, queueArg, sizeof queue);
    CopyNameField(system, systemArg, sizeof system);
    const char *const text = IsPresent(textArg) ? textArg.strptr : kEmptyText;
    // The keyed call has no order, so force moves up one place; the neighbouring shorts share a
    // type, and a swap would still compile. Seven arguments ending 100, 1, 0, 1, 1 create a
    // last-in first-out queue without force, with senders recorded, open to other users.
    const int16_t code = keyed
        ? QCRTDQKY(queue, system, ToInt32(maxLengthArg), ToInt16(forceArg), ToInt16(senderArg),
                   ToInt16(accessArg), text, ToInt16(keyLengthArg))
        : QCRTDTAQ(queue, system, ToInt32(maxLengthArg), ToInt16(orderArg), ToInt16(forceArg),
                   ToInt16(senderArg), ToInt16(accessArg), text);
    // An engine failure is still an accepted call: its code reaches the procedure as the result.
    SetResultCode(result, code);
    return kAccepted;
}
