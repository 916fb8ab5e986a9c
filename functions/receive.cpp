// VUMOReceive: takes one entry off a queue into variables the procedure names.
// The only function with heap buffers: obtained after every test has passed,
// released on every path after the API call.
#include <string.h>

#include "helpers.h"

// The API writes a whole key of up to DQ_MAX_KEY_LENGTH bytes without being
// told the buffer's size, so a shorter request still gets a buffer that large.
// No key asked for (0) means no buffer, as in the eight-argument form.
static uint32_t KeyBufferSize(int16_t keyLength)
{
    if (keyLength <= 0) return 0;
    return keyLength < DQ_MAX_KEY_LENGTH ? DQ_MAX_KEY_LENGTH : static_cast<uint32_t>(keyLength);
}

// The one API call: QRCVDQKY when there is a key operand, else QRCVDTAQ.
static int16_t Receive(const QueueNameField queue, const SystemNameField system, int32_t wait,
                       const RXSTRING *keyArg, const RXSTRING &comparisonArg, int16_t entryInfoFlag,
                       char *dataBuffer, int32_t *dataLength, char *keyBuffer, char *entryInfo)
{
    if (!keyArg) return QRCVDTAQ(queue, system, wait, entryInfoFlag, dataBuffer, dataLength, entryInfo);
    // Both operands are read by the API without a length: copies it cannot read past.
    KeyField key, comparison;
    CopyKeyField(key, *keyArg);
    CopyKeyField(comparison, comparisonArg);
    return QRCVDQKY(queue, system, wait, key, comparison, entryInfoFlag, dataBuffer, dataLength, keyBuffer,
                    entryInfo);
}

/*
** VUMOReceive(queue, system, wait, dataVar, dataLength [, infoVar [, key, comparison [, keyVar, keyLength]]])
**   -> return code of QRCVDTAQ (5 or 6 arguments) or QRCVDQKY (8 or 10); on 0 sets
**   dataVar, then infoVar when given (36 bytes), then keyVar with 10 arguments
*/
extern "C" VUMO_EXPORT unsigned long VUMOReceive(const char *, unsigned long argc, RXSTRING argv[],
                                                 const char *, RXSTRING *result)
{
    result->strlength = 0;
    if (argc != 5 && argc != 6 && argc != 8 && argc != 10) return kRefused;
    const RXSTRING queueArg = ArgAt(argv, argc, 1), systemArg = ArgAt(argv, argc, 2);
    const RXSTRING waitArg = ArgAt(argv, argc, 3), dataVarArg = ArgAt(argv, argc, 4);
    const RXSTRING dataLengthArg = ArgAt(argv, argc, 5), infoVarArg = ArgAt(argv, argc, 6);
    const RXSTRING keyArg = ArgAt(argv, argc, 7), comparisonArg = ArgAt(argv, argc, 8);
    const RXSTRING keyVarArg = ArgAt(argv, argc, 9), keyLengthArg = ArgAt(argv, argc, 10);
    const bool keyed = argc >= 8, keyReturned = argc == 10;
    if (!NameFits(queueArg, sizeof(QueueNameField)) || !NameFits(systemArg, sizeof(SystemNameField)))
        return kRefused;
    if (!IsPresent(waitArg) || !IsPresent(dataVarArg) || !IsPresent(dataLengthArg)) return kRefused;
    if (keyed && (!IsPresent(keyArg) || !IsPresent(comparisonArg))) return kRefused;
    if (keyReturned && (!IsPresent(keyVarArg) || !IsPresent(keyLengthArg))) return kRefused;
    const int32_t dataSize = ToInt32(dataLengthArg);
    const int16_t keyLength = keyReturned ? ToInt16(keyLengthArg) : 0;
    if (dataSize < 0 || keyLength < 0) return kRefused;

    const uint32_t keyBufferSize = KeyBufferSize(keyLength);
    char *const keyBuffer = AllocateBuffer(keyBufferSize);
    if (keyBufferSize != 0 && keyBuffer == nullptr) return kRefused;
    // Cleared: the key variable takes keyLength bytes, more than the API
    // writes when the queue's keys are shorter.
    if (keyBuffer != nullptr) memset(keyBuffer, 0, keyBufferSize);
    char *const dataBuffer = AllocateBuffer(static_cast<uint32_t>(dataSize));
    if (dataSize != 0 && dataBuffer == nullptr) {
        ReleaseBuffer(keyBuffer);
        return kRefused;
    }

    QueueNameField queue;
    SystemNameField system;
    CopyNameField(queue, queueArg, sizeof queue);
    CopyNameField(system, systemArg, sizeof system);
    const int16_t entryInfoFlag = IsPresent(infoVarArg) ? 1 : 0;
    char entryInfo[DQ_ENTRY_INFO_SIZE] = {};
    int32_t dataLength = dataSize;
    const int16_t code = Receive(queue, system, ToInt32(waitArg), keyed ? &keyArg : nullptr, comparisonArg,
                                 entryInfoFlag, dataBuffer, &dataLength, keyBuffer, entryInfo);
    SetResultCode(result, code);

    if (code == 0) {
        // A length outside 0..dataSize can only come from a faulty API; the
        // variable then gets what the buffer holds (nothing for a negative one).
        const int32_t received = dataLength < 0 ? 0 : dataLength > dataSize ? dataSize : dataLength;
        SetRexxVariable(dataVarArg, dataBuffer, static_cast<unsigned long>(received));
        if (entryInfoFlag) SetRexxVariable(infoVarArg, entryInfo, sizeof entryInfo);
        if (keyReturned) SetRexxVariable(keyVarArg, keyBuffer, static_cast<unsigned long>(keyLength));
    }
    ReleaseBuffer(dataBuffer);
    ReleaseBuffer(keyBuffer);
    return kAccepted;
}
