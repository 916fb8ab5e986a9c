// VUMOStop, VUMOSetMode and VUMOGetMsg: calls that address a whole system.
#include "helpers.h"

static_assert(DQ_MAX_MESSAGE_LENGTH <= RXAUTOBUFLEN, "QGETMSG writes into the result buffer");

/* VUMOStop([system]) -> return code of QSTPDTAQ */
extern "C" VUMO_EXPORT unsigned long VUMOStop(const char *, unsigned long argc, RXSTRING argv[],
                                              const char *, RXSTRING *result)
{
    result->strlength = 0;
    if (argc > 1) return kRefused;
    const RXSTRING systemArg = ArgAt(argv, argc, 1);
    if (!NameFits(systemArg, sizeof(SystemNameField))) return kRefused;

    SystemNameField system;
    CopyNameField(system, systemArg, sizeof system);
    SetResultCode(result, QSTPDTAQ(system));
    return kAccepted;
}

// A switch's setting as the mode code counts it: off 0, on 1, unchanged 2.
static int32_t SwitchSetting(int32_t switchValue)
{
    return switchValue < 0 ? 2 : switchValue > 0 ? 1 : 0;
}

/*
** VUMOSetMode(system, first [, second]) -> return code of QSETMODE with the
** mode code first + 4 * second, each switch off (0), on (>0) or unchanged (<0,
** left out or not given); both unchanged is refused
*/
extern "C" VUMO_EXPORT unsigned long VUMOSetMode(const char *, unsigned long argc, RXSTRING argv[],
                                                 const char *, RXSTRING *result)
{
    result->strlength = 0;
    if (argc > 3) return kRefused;
    const RXSTRING systemArg = ArgAt(argv, argc, 1);
    const RXSTRING firstArg = ArgAt(argv, argc, 2), secondArg = ArgAt(argv, argc, 3);
    if (!NameFits(systemArg, sizeof(SystemNameField))) return kRefused;
    const int32_t first = IsPresent(firstArg) ? ToInt32(firstArg) : -1;
    const int32_t second = IsPresent(secondArg) ? ToInt32(secondArg) : -1;
    if (first < 0 && second < 0) return kRefused;

    SystemNameField system;
    CopyNameField(system, systemArg, sizeof system);
    SetResultCode(result, QSETMODE(system, SwitchSetting(first) + 4 * SwitchSetting(second)));
    return kAccepted;
}

/* VUMOGetMsg([system]) -> the text QGETMSG gives; empty when it fails */
extern "C" VUMO_EXPORT unsigned long VUMOGetMsg(const char *, unsigned long argc, RXSTRING argv[],
                                                const char *, RXSTRING *result)
{
    result->strlength = 0;
    if (argc > 1) return kRefused;
    const RXSTRING systemArg = ArgAt(argv, argc, 1);
    if (!NameFits(systemArg, sizeof(SystemNameField))) return kRefused;

    SystemNameField system;
    CopyNameField(system, systemArg, sizeof system);
    int16_t messageLength = 0;
    if (QGETMSG(system, result->strptr, &messageLength) != 0) return kAccepted;
    // A length outside the result buffer can only come from a faulty API: a
    // negative one gives the empty result, a longer one what the buffer holds.
    result->strlength = messageLength < 0 ? 0 : messageLength > RXAUTOBUFLEN ? RXAUTOBUFLEN : messageLength;
    return kAccepted;
}
