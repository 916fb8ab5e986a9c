// The recording double of the data queue API: each call is rendered with
// every parameter as the package passed it and answered from gDoubles.api.
#include <string.h>

#include <algorithm>
#include <string>

#include "doubles.h"
#include "dqapi.h"

// Stands in for the data queue API: a call is rendered as text into gDoubles.calls, then answered
// with the code scripted in gDoubles.api. The send and put functions go through Send and the two
// receive functions through Receive, while the others call Record themselves. Recording comes
// before the script is consulted, so a call that is made to fail is still on record. Functions
// with outputs write them only when the code is DQ_OK. Some calls also keep raw pointers, which
// let a test tell a copy from the caller's own storage.
Doubles gDoubles;

// Leaves the API script, the failing request number and the live buffers alone, so a script
// already installed still applies and buffers still held can be recognised and released.
void ClearRecords()
{
    gDoubles.calls.clear();
    gDoubles.registrations.clear();
    gDoubles.requests.clear();
    gDoubles.allocations.clear();
    gDoubles.badReleases = 0;
}

// Makes binary data readable in a failed comparison. NULs at the end are folded into a count while
// those inside are shown singly: the three bytes a, NUL, b give a\x00b, and AB padded to six bytes
// gives AB{4 NUL}.
std::string Bytes(const char *data, size_t size)
{
    // Stops at 0, so a field of nothing but NULs renders as the count alone and an empty one as
    // nothing.
    size_t end = size;
    while (end > 0 && data[end - 1] == '\0') --end;
    std::string out;
    for (size_t i = 0; i < end; ++i) {
        // Plain char may be signed; without the cast a byte such as 0xE9 could print as FFFFFFE9
        // and be cut short by the small array.
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        // The backslash is escaped too, as \x5C, so literal text reading \x00 cannot be mistaken
        // for a NUL byte.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (end < size) out += "{" + std::to_string(size - end) + " NUL}";
    return out;
}

std::string Bytes(const std::string &data)
{
    return Bytes(data.data(), data.size());
}

namespace {

std::string Quoted(const char *data, size_t size)
{
    return "\"" + Bytes(data, size) + "\"";
}

// The whole field width is read, not just up to a NUL, so the package must supply full-size
// fields; a shorter one would be read past its end.
std::string Queue(const char *field) { return Quoted(field, DQ_QUEUE_NAME_SIZE); }
std::string System(const char *field) { return Quoted(field, DQ_SYSTEM_NAME_SIZE); }
// The engine reads a key operand as DQ_MAX_KEY_LENGTH bytes, so the double does.
std::string Key(const char *key) { return Quoted(key, DQ_MAX_KEY_LENGTH); }
// Descriptive text has no fixed width here, so it must end in a NUL.
std::string Text(const char *text) { return Quoted(text, strlen(text)); }

// Addresses change from run to run, so a buffer is shown by the size it was obtained with. A
// pointer that the heap double did not hand out, or that was already released, shows as unknown.
std::string Buffer(const char *buffer)
{
    if (buffer == nullptr) return "null";
    const auto found = gDoubles.live.find(buffer);
    return found == gDoubles.live.end() ? "unknown" : "buffer(" + std::to_string(found->second) + ")";
}

// The reference is for attaching pointers to the call just recorded, and callers use it before
// anything else is added to the list.
ApiCall &Record(const std::string &function, const std::vector<std::string> &params)
{
    std::string rendered = function + "(";
    for (size_t i = 0; i < params.size(); ++i) rendered += (i ? ", " : "") + params[i];
    gDoubles.calls.push_back(ApiCall{rendered + ")", {}});
    return gDoubles.calls.back();
}

// Write the scripted bytes into an output the package supplied.
void Fill(char *out, const std::string &bytes, size_t limit)
{
    // No NUL is added and bytes beyond the copied ones keep their old content. A null output is
    // skipped, as happens when a data length of 0 leaves no buffer.
    if (out != nullptr) memcpy(out, bytes.data(), std::min(bytes.size(), limit));
}

int16_t Send(const char *function, const char *queueName, const char *systemName, const char *data,
             int32_t dataLength, const char *key)
{
    // A negative length would turn into a huge size, so no data is read for it, while the number
    // itself is still recorded as passed.
    std::vector<std::string> params = {Queue(queueName), System(systemName),
                                       Quoted(data, dataLength < 0 ? 0 : dataLength), std::to_string(dataLength)};
    // A null key means the non-keyed function, and the parameter is then missing from the
    // rendering rather than shown as null.
    if (key != nullptr) params.push_back(Key(key));
    ApiCall &call = Record(function, params);
    call.pointers["data"] = data;
    call.pointers["key"] = key;
    return gDoubles.api.code;
}

int16_t Receive(const char *function, std::vector<std::string> params, int16_t entryInfoFlag,
                char *dataBuffer, int32_t *dataLength, char *keyBuffer, bool keyed, char *entryInfo)
{
    params.push_back(std::to_string(entryInfoFlag));
    params.push_back(Buffer(dataBuffer));
    // Must be rendered before the answer is written, because the same variable carries the
    // requested size in and the entry's length out.
    params.push_back("&" + std::to_string(*dataLength));
    // Decided by keyed and not by the pointer: a keyed call without a key buffer has to show null
    // in that place.
    if (keyed) params.push_back(Buffer(keyBuffer));
    params.push_back(entryInfo == nullptr ? "null" : "info");
    Record(function, params);
    const ApiScript &script = gDoubles.api;
    // Buffers and length stay as the caller left them on failure.
    if (script.code != DQ_OK) return script.code;
    // The limit is the script's own size, so nothing is cut to the buffer and a script has to fit
    // it. The length reported next can be scripted separately, which lets it disagree with the
    // bytes written.
    Fill(dataBuffer, script.data, script.data.size());
    *dataLength = script.dataLength.value_or(static_cast<int32_t>(script.data.size()));
    Fill(keyBuffer, script.key, script.key.size());
    // Written whatever entryInfoFlag says, and capped at the fixed size of the area.
    Fill(entryInfo, script.entryInfo, DQ_ENTRY_INFO_SIZE);
    return script.code;
}

}  // namespace

extern "C" {

int16_t QCRTDTAQ(const char *queueName, const char *systemName, int32_t maxEntryLength, int16_t createArg4,
                 int16_t createArg5, int16_t createArg6, int16_t createArg7, const char *text)
{
    ApiCall &call = Record("QCRTDTAQ", {Queue(queueName), System(systemName), std::to_string(maxEntryLength),
                                        std::to_string(createArg4), std::to_string(createArg5),
                                        std::to_string(createArg6), std::to_string(createArg7), Text(text)});
    call.pointers["text"] = text;
    return gDoubles.api.code;
}

// Takes one numeric argument fewer than QCRTDTAQ before the text and adds the key length after it.
int16_t QCRTDQKY(const char *queueName, const char *systemName, int32_t maxEntryLength, int16_t createArg5,
                 int16_t createArg6, int16_t createArg7, const char *text, int16_t keyLength)
{
    ApiCall &call = Record("QCRTDQKY", {Queue(queueName), System(systemName), std::to_string(maxEntryLength),
                                        std::to_string(createArg5), std::to_string(createArg6),
                                        std::to_string(createArg7), Text(text), std::to_string(keyLength)});
    call.pointers["text"] = text;
    return gDoubles.api.code;
}

int16_t QDLTDTAQ(const char *queueName, const char *systemName)
{
    Record("QDLTDTAQ", {Queue(queueName), System(systemName)});
    return gDoubles.api.code;
}

int16_t QCLRDTAQ(const char *queueName, const char *systemName)
{
    Record("QCLRDTAQ", {Queue(queueName), System(systemName)});
    return gDoubles.api.code;
}

int16_t QSNDDTAQ(const char *queueName, const char *systemName, const char *data, int32_t dataLength)
{
    return Send("QSNDDTAQ", queueName, systemName, data, dataLength, nullptr);
}

int16_t QSNDDQKY(const char *queueName, const char *systemName, const char *data, int32_t dataLength,
                 const char *key)
{
    return Send("QSNDDQKY", queueName, systemName, data, dataLength, key);
}

int16_t QPUTDTAQ(const char *queueName, const char *systemName, const char *data, int32_t dataLength)
{
    return Send("QPUTDTAQ", queueName, systemName, data, dataLength, nullptr);
}

int16_t QPUTDQKY(const char *queueName, const char *systemName, const char *data, int32_t dataLength,
                 const char *key)
{
    return Send("QPUTDQKY", queueName, systemName, data, dataLength, key);
}

int16_t QRCVDTAQ(const char *queueName, const char *systemName, int32_t receiveArg3, int16_t entryInfoFlag,
                 char *dataBuffer, int32_t *dataLength, char *entryInfo)
{
    return Receive("QRCVDTAQ", {Queue(queueName), System(systemName), std::to_string(receiveArg3)},
                   entryInfoFlag, dataBuffer, dataLength, nullptr, false, entryInfo);
}

int16_t QRCVDQKY(const char *queueName, const char *systemName, int32_t receiveArg3, const char *keyOperand1,
                 const char *keyOperand2, int16_t entryInfoFlag, char *dataBuffer, int32_t *dataLength,
                 char *keyBuffer, char *entryInfo)
{
    const int16_t code = Receive("QRCVDQKY",
                                 {Queue(queueName), System(systemName), std::to_string(receiveArg3),
                                  Key(keyOperand1), Key(keyOperand2)},
                                 entryInfoFlag, dataBuffer, dataLength, keyBuffer, true, entryInfo);
    // Receive has recorded the call even if the code is a failure, so the last entry is this one.
    gDoubles.calls.back().pointers["keyOperand1"] = keyOperand1;
    gDoubles.calls.back().pointers["keyOperand2"] = keyOperand2;
    return code;
}

int16_t QQRYDTAQ(const char *queueName, const char *systemName, int32_t *maxEntryLength, int16_t *seq,
                 int16_t *force, int16_t *sender, char *text, int16_t *keyLength)
{
    // Only the names are rendered, as the remaining parameters are outputs whose content on entry
    // means nothing to a test.
    Record("QQRYDTAQ", {Queue(queueName), System(systemName)});
    const ApiScript &script = gDoubles.api;
    if (script.code != DQ_OK) return script.code;
    *maxEntryLength = script.maxEntryLength;
    *seq = script.seq;
    *force = script.force;
    *sender = script.sender;
    Fill(text, script.text, DQ_QUERY_TEXT_SIZE);
    *keyLength = script.keyLength;
    return script.code;
}

int16_t QSTPDTAQ(const char *systemName)
{
    Record("QSTPDTAQ", {System(systemName)});
    return gDoubles.api.code;
}

int16_t QSETMODE(const char *systemName, int32_t mode)
{
    Record("QSETMODE", {System(systemName), std::to_string(mode)});
    return gDoubles.api.code;
}

int16_t QGETMSG(const char *systemName, char *messageBuffer, int16_t *messageLength)
{
    ApiCall &call = Record("QGETMSG", {System(systemName)});
    call.pointers["messageBuffer"] = messageBuffer;
    const ApiScript &script = gDoubles.api;
    if (script.code != DQ_OK) return script.code;
    // The call passes no capacity, so the text is capped at DQ_MAX_MESSAGE_LENGTH. The reported
    // length is set apart from it and may be scripted to differ.
    Fill(messageBuffer, script.message, DQ_MAX_MESSAGE_LENGTH);
    *messageLength = script.messageLength.value_or(static_cast<int16_t>(script.message.size()));
    return script.code;
}

}  // extern "C"
