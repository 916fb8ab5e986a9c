// Fourteen of the fifteen entry points of the data queue API (contracts in
// host/dqapi.h; DqGetVersion is in version.cpp). Each one reads its fixed fields, makes one core call for
// its system and records the message of a failure; the rules live in
// core.cpp and rules.cpp. No exception crosses an exported function: each
// is one guarded() around its work (guarded.h); write a new one the same way.
#include <cstring>

#include "core.h"
#include "dqapi.h"
#include "errors.h"
#include "guarded.h"
#include "messages.h"
#include "rules.h"
#include "session.h"

using namespace dq;

namespace {

// The bytes of an entry to send.
int dataFrom(const char *data, int32_t dataLength, Call &call, ByteView *out) {
    if (dataLength < 0 || (data == nullptr && dataLength > 0)) {
        call.detail = "data length " + std::to_string(dataLength) + " without data to match";
        return kBadArgument;
    }
    *out = {data, static_cast<size_t>(dataLength)};
    return kOk;
}

// The receive buffer and its size.
int bufferFrom(char *dataBuffer, const int32_t *dataLength, Call &call, DataBuffer *out) {
    if (dataLength == nullptr || *dataLength < 0 || (dataBuffer == nullptr && *dataLength > 0)) {
        call.detail = "the receive length is missing or does not match the buffer";
        return kBadArgument;
    }
    *out = {dataBuffer, static_cast<size_t>(*dataLength)};
    return kOk;
}

// The outputs of a successful receive. With no entry (the mode allows it)
// the data is empty, the key NUL bytes and the information blanks.
void deliver(const Received &got, int16_t entryInfoFlag, int32_t *dataLength, char *keyBuffer,
             char *entryInfo) {
    *dataLength = got.empty ? 0 : static_cast<int32_t>(got.entry.dataLength);
    if (entryInfoFlag == 1 && entryInfo)
        formatEntryInfo(got.empty ? SenderInfo{} : got.entry.sender, entryInfo);
    if (keyBuffer && got.keyLength > 0) {
        if (got.empty) std::memset(keyBuffer, 0, got.keyLength);
        else std::memcpy(keyBuffer, got.entry.key.data(), std::min<size_t>(got.entry.key.size(), got.keyLength));
    }
}

int16_t create(const char *queueName, const char *systemName, const CreateFields &fields) {
    Call call(systemName);
    std::string queue;
    int rc = call.queueFrom(queueName, &queue);
    if (rc == kOk) rc = createQueue(call, queue, fields);
    return static_cast<int16_t>(call.finish(rc));
}

int16_t send(const char *queueName, const char *systemName, const char *data, int32_t dataLength,
             const char *key, bool keyed, bool put) {
    Call call(systemName);
    std::string queue;
    ByteView bytes;
    int rc = call.queueFrom(queueName, &queue);
    if (rc == kOk) rc = dataFrom(data, dataLength, call, &bytes);
    if (rc == kOk) rc = sendEntry(call, queue, bytes, key, keyed, put);
    return static_cast<int16_t>(call.finish(rc));
}

int16_t receive(const char *queueName, const char *systemName, ReceiveRequest request,
                int16_t entryInfoFlag, char *dataBuffer, int32_t *dataLength, char *keyBuffer,
                char *entryInfo) {
    Call call(systemName);
    std::string queue;
    Received got;
    int rc = call.queueFrom(queueName, &queue);
    if (rc == kOk) rc = bufferFrom(dataBuffer, dataLength, call, &request.buffer);
    if (rc == kOk) rc = receiveEntry(call, queue, request, &got);
    if (rc == kOk) deliver(got, entryInfoFlag, dataLength, keyBuffer, entryInfo);
    return static_cast<int16_t>(call.finish(rc));
}

}  // namespace

extern "C" {

/* QCRTDTAQ(queue, system, maxEntryLength, order, force, sender, access, text) */
int16_t QCRTDTAQ(const char *queueName, const char *systemName, int32_t maxEntryLength,
                 int16_t createArg4, int16_t createArg5, int16_t createArg6, int16_t createArg7,
                 const char *text) {
    return guarded([&]() -> int {
        CreateFields fields;
        fields.maxEntryLength = maxEntryLength;
        fields.order = createArg4;
        fields.force = createArg5;
        fields.sender = createArg6;
        fields.access = createArg7;
        fields.text = text;
        return create(queueName, systemName, fields);
    });
}

/* QCRTDQKY(queue, system, maxEntryLength, force, sender, access, text, keyLength) */
int16_t QCRTDQKY(const char *queueName, const char *systemName, int32_t maxEntryLength,
                 int16_t createArg5, int16_t createArg6, int16_t createArg7, const char *text,
                 int16_t keyLength) {
    return guarded([&]() -> int {
        CreateFields fields;
        fields.keyed = true;
        fields.maxEntryLength = maxEntryLength;
        fields.force = createArg5;
        fields.sender = createArg6;
        fields.access = createArg7;
        fields.text = text;
        fields.keyLength = keyLength;
        return create(queueName, systemName, fields);
    });
}

/* QDLTDTAQ(queue, system) */
int16_t QDLTDTAQ(const char *queueName, const char *systemName) {
    return guarded([&]() -> int {
        Call call(systemName);
        std::string queue;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk) rc = dropQueue(call, queue);
        return call.finish(rc);
    });
}

/* QCLRDTAQ(queue, system) */
int16_t QCLRDTAQ(const char *queueName, const char *systemName) {
    return guarded([&]() -> int {
        Call call(systemName);
        std::string queue;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk) rc = clearQueue(call, queue);
        return call.finish(rc);
    });
}

/* QSNDDTAQ(queue, system, data, dataLength) */
int16_t QSNDDTAQ(const char *queueName, const char *systemName, const char *data, int32_t dataLength) {
    return guarded([&]() -> int {
        return send(queueName, systemName, data, dataLength, nullptr, false, false);
    });
}

/* QSNDDQKY(queue, system, data, dataLength, key) */
int16_t QSNDDQKY(const char *queueName, const char *systemName, const char *data, int32_t dataLength,
                 const char *key) {
    return guarded([&]() -> int {
        return send(queueName, systemName, data, dataLength, key, true, false);
    });
}

/* QPUTDTAQ(queue, system, data, dataLength) */
int16_t QPUTDTAQ(const char *queueName, const char *systemName, const char *data, int32_t dataLength) {
    return guarded([&]() -> int {
        return send(queueName, systemName, data, dataLength, nullptr, false, true);
    });
}

/* QPUTDQKY(queue, system, data, dataLength, key) */
int16_t QPUTDQKY(const char *queueName, const char *systemName, const char *data, int32_t dataLength,
                 const char *key) {
    return guarded([&]() -> int {
        return send(queueName, systemName, data, dataLength, key, true, true);
    });
}

/* QRCVDTAQ(queue, system, waitSeconds, entryInfoFlag, out data, in/out dataLength, out entryInfo) */
int16_t QRCVDTAQ(const char *queueName, const char *systemName, int32_t receiveArg3,
                 int16_t entryInfoFlag, char *dataBuffer, int32_t *dataLength, char *entryInfo) {
    return guarded([&]() -> int {
        ReceiveRequest request;
        request.waitSeconds = receiveArg3;
        return receive(queueName, systemName, request, entryInfoFlag, dataBuffer, dataLength, nullptr,
                       entryInfo);
    });
}

/* QRCVDQKY(queue, system, waitSeconds, key, comparison, entryInfoFlag, out data,
            in/out dataLength, out key, out entryInfo) */
int16_t QRCVDQKY(const char *queueName, const char *systemName, int32_t receiveArg3,
                 const char *keyOperand1, const char *keyOperand2, int16_t entryInfoFlag,
                 char *dataBuffer, int32_t *dataLength, char *keyBuffer, char *entryInfo) {
    return guarded([&]() -> int {
        ReceiveRequest request;
        request.waitSeconds = receiveArg3;
        request.keyed = true;
        request.keyOperand = keyOperand1;
        request.comparison = keyOperand2;
        return receive(queueName, systemName, request, entryInfoFlag, dataBuffer, dataLength, keyBuffer,
                       entryInfo);
    });
}

/* QQRYDTAQ(queue, system, out maxEntryLength, out seq, out force, out sender, out text,
            out keyLength) */
int16_t QQRYDTAQ(const char *queueName, const char *systemName, int32_t *maxEntryLength,
                 int16_t *seq, int16_t *force, int16_t *sender, char *text, int16_t *keyLength) {
    return guarded([&]() -> int {
        Call call(systemName);
        std::string queue;
        Queue q;
        int rc = call.queueFrom(queueName, &queue);
        if (rc == kOk && !(maxEntryLength && seq && force && sender && text && keyLength)) {
            call.detail = "an output pointer is NULL";
            rc = kBadArgument;
        }
        if (rc == kOk) rc = describeQueue(call, queue, &q);
        if (rc == kOk) {
            *maxEntryLength = q.attributes.maxEntryLength;
            *seq = static_cast<int16_t>(q.attributes.order);
            *force = q.attributes.force;
            *sender = q.attributes.sender;
            copyText(text, DQ_QUERY_TEXT_SIZE, q.attributes.text);
            *keyLength = q.attributes.keyLength;
        }
        return call.finish(rc);
    });
}

/* QSTPDTAQ(system) */
int16_t QSTPDTAQ(const char *systemName) {
    return guarded([&]() -> int {
        Call call(systemName);
        // An open connection is closed even when the settings have gone bad
        // since it was opened; the code still reports the settings.
        call.stop();
        return call.finish(call.checkSystem());
    });
}

/* QSETMODE(system, mode) */
int16_t QSETMODE(const char *systemName, int32_t mode) {
    return guarded([&]() -> int {
        Call call(systemName);
        return call.finish(setMode(call, mode));
    });
}

/* QGETMSG(system, out message, out messageLength) */
int16_t QGETMSG(const char *systemName, char *messageBuffer, int16_t *messageLength) {
    return guarded([&]() -> int {
        Call call(systemName);
        if (messageBuffer == nullptr || messageLength == nullptr) {
            call.detail = "the message buffer or length pointer is NULL";
            return call.finish(kBadArgument);
        }
        const std::string &message = call.lastMessage();
        size_t length = std::min(message.size(), kLongestMessage);
        std::memcpy(messageBuffer, message.data(), length);
        *messageLength = static_cast<int16_t>(length);
        return kOk;
    });
}

}
