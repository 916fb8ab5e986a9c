// The test doubles the package is linked with in its unit tests: a recording
// data queue API, a fake interpreter host and a recording heap. A test sets
// the script, calls an entry point, then reads the records.
#ifndef VUMO_TESTS_DOUBLES_H
#define VUMO_TESTS_DOUBLES_H

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// What the recording API answers. Outputs are written only where the package
// passed somewhere to write them.
struct ApiScript {
    int16_t code = 0;
    std::string data;                     // bytes written into dataBuffer
    std::optional<int32_t> dataLength;    // *dataLength on return; data.size() by default
    std::string key;                      // bytes written into keyBuffer
    std::string entryInfo;                // bytes written into entryInfo (at most 36)
    int32_t maxEntryLength = 0;           // query outputs
    int16_t seq = 0, force = 0, sender = 0, keyLength = 0;
    std::string text;                     // bytes written into the query text (at most 52)
    std::string message;                  // bytes written into messageBuffer
    std::optional<int16_t> messageLength; // message.size() by default
};

// One API call: its parameters rendered in order (byte fields in full, see
// Bytes), and the pointers the package passed, by parameter name.
struct ApiCall {
    std::string rendered;
    std::map<std::string, const void *> pointers;
};

// One RexxVariablePool request as the package filled it.
struct VariableRequest {
    std::string name;             // shvname's bytes
    std::string value;            // shvvalue's bytes
    unsigned long valueLengthWord; // shvvaluelen
    unsigned char code;           // shvcode
    bool chained;                 // shvnext was not NULL
    bool valueNull;               // shvvalue.strptr was NULL
};

struct Doubles {
    ApiScript api;
    std::vector<ApiCall> calls;

    unsigned long registerCode = 0;       // what RexxRegisterFunctionDll returns
    unsigned long poolCode = 0;           // what RexxVariablePool returns
    unsigned char shvret = 0;             // what RexxVariablePool puts in shvret
    std::vector<std::string> registrations; // "function library entry"
    std::vector<VariableRequest> requests;
    std::map<std::string, std::string> variables; // by upper-cased name

    int failAllocation = 0;               // the n-th allocation (from 1) fails; 0: none
    std::vector<uint32_t> allocations;    // sizes asked for, in order
    std::map<const void *, uint32_t> live; // buffers not yet released
    int badReleases = 0;                  // releases of a buffer not live
};

extern Doubles gDoubles;

// Forget the records of the last call, keeping the script.
void ClearRecords();

// Bytes as readable text: printable ASCII as is, other bytes as \xHH, and a
// trailing run of NUL bytes as {n NUL}. "AB" in a 9-byte field: AB{7 NUL}.
std::string Bytes(const char *data, size_t size);
std::string Bytes(const std::string &data);

#endif
