// VUMOQuery: the attributes of one queue, stored in the six DQ_ variables.
#include <string.h>

#include "helpers.h"

// A fixed variable name in the form SetRexxVariable takes.
static RXSTRING Name(const char *text)
{
    return RXSTRING{strlen(text), const_cast<char *>(text)};
}

/*
** VUMOQuery(queue [, system]) -> return code of QQRYDTAQ; on 0 sets DQ_MAXLEN,
** DQ_SEQ, DQ_FORCE, DQ_SENDER, DQ_TEXT and DQ_KEYLEN, in that order
*/
extern "C" VUMO_EXPORT unsigned long VUMOQuery(const char *, unsigned long argc, RXSTRING argv[],
                                               const char *, RXSTRING *result)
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
    int32_t maxEntryLength = 0;
    int16_t seq = 0, force = 0, sender = 0, keyLength = 0;
    char text[DQ_QUERY_TEXT_SIZE] = {};
    const int16_t code = QQRYDTAQ(queue, system, &maxEntryLength, &seq, &force, &sender, text, &keyLength);
    SetResultCode(result, code);
    if (code != 0) return kAccepted;

    char number[kDecimalSize];
    SetRexxVariable(Name("DQ_MAXLEN"), number, FormatInt32(number, sizeof number, maxEntryLength));
    SetRexxVariable(Name("DQ_SEQ"), number, FormatInt16(number, sizeof number, seq));
    SetRexxVariable(Name("DQ_FORCE"), number, FormatInt16(number, sizeof number, force));
    SetRexxVariable(Name("DQ_SENDER"), number, FormatInt16(number, sizeof number, sender));
    // strnlen: a text the API failed to end still stops at the buffer's end.
    SetRexxVariable(Name("DQ_TEXT"), text, strnlen(text, sizeof text));
    SetRexxVariable(Name("DQ_KEYLEN"), number, FormatInt16(number, sizeof number, keyLength));
    return kAccepted;
}
