// libFuzzer target: every exported function of the package called with a
// random argument count, arguments left out or given with random bytes and
// lengths, against the recording data queue API and the fake interpreter of
// the package's unit tests, with the API's answer drawn from the input too.
//
// What must hold for every call, checked after it: the return value is 0 or
// 40; a refusal leaves the result empty, makes no API call, sets no variable
// and holds no buffer; an accepted call makes at most one API call, keeps the
// interpreter's result buffer, writes no more than it, releases every buffer,
// sets variables only after a 0 code, and answers the API's code as text.
// The sanitizers catch the rest: no read or write outside what it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doubles.h"
#include "dqapi.h"
#include "entry_points.h"
#include "helpers.h"
#include "require.h"

namespace {

struct EntryPoint {
    const char *name;
    RexxFunctionHandler *entry;
};

const EntryPoint kEntryPoints[] = {
    {"VUMOLoadFuncs", VUMOLoadFuncs}, {"VUMOCreate", VUMOCreate},   {"VUMODelete", VUMODelete},
    {"VUMOClear", VUMOClear},         {"VUMOPut", VUMOPut},         {"VUMOSend", VUMOSend},
    {"VUMOReceive", VUMOReceive},     {"VUMOSetMode", VUMOSetMode}, {"VUMOGetMsg", VUMOGetMsg},
    {"VUMOQuery", VUMOQuery},         {"VUMOStop", VUMOStop},
};
constexpr size_t kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];
constexpr unsigned long kLargestArgc = 12;

const char *gCalling = "";

// An argument as the interpreter passes it: its bytes in a block of their
// own with a NUL behind them, or no text at all when left out.
struct Arguments {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<RXSTRING> argv;

    void add(FuzzedDataProvider &in) {
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            argv.push_back(RXSTRING{in.ConsumeIntegral<uint8_t>(), nullptr});
            return;
        }
        std::string text = in.ConsumeRandomLengthString(300);
        blocks.emplace_back(new char[text.size() + 1]);
        memcpy(blocks.back().get(), text.data(), text.size());
        blocks.back()[text.size()] = '\0';
        argv.push_back(RXSTRING{text.size(), blocks.back().get()});
    }

    RXSTRING at(size_t number) const {
        return number <= argv.size() ? argv[number - 1] : RXSTRING{0, nullptr};
    }
};

// The API's answer. It writes only what an API that keeps its contract
// could write into the buffers this call will pass: the sizes follow from
// the same arguments the package converts.
void Script(FuzzedDataProvider &in, const Arguments &args, ApiScript *api) {
    api->code = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int16_t>();
    const RXSTRING lengthArg = args.at(5), keyLengthArg = args.at(10);
    const int32_t dataSize = lengthArg.strptr ? ToInt32(lengthArg) : 0;
    const int16_t keyLength = keyLengthArg.strptr ? ToInt16(keyLengthArg) : 0;
    api->data = in.ConsumeRandomLengthString(dataSize > 0 ? size_t(std::min(dataSize, 4096)) : 0);
    if (in.ConsumeBool()) api->dataLength = in.ConsumeIntegralInRange<int32_t>(-2, 4098);
    api->key = in.ConsumeRandomLengthString(keyLength > 0 ? DQ_MAX_KEY_LENGTH : 0);
    api->entryInfo = in.ConsumeRandomLengthString(DQ_ENTRY_INFO_SIZE);
    api->maxEntryLength = in.ConsumeIntegral<int32_t>();
    api->seq = in.ConsumeIntegral<int16_t>();
    api->force = in.ConsumeIntegral<int16_t>();
    api->sender = in.ConsumeIntegral<int16_t>();
    api->keyLength = in.ConsumeIntegral<int16_t>();
    api->text = in.ConsumeRandomLengthString(DQ_QUERY_TEXT_SIZE - 1) + std::string(1, '\0');
    api->message = in.ConsumeRandomLengthString(DQ_MAX_MESSAGE_LENGTH);
}

void CheckOutcome(const EntryPoint &e, unsigned long argc, unsigned long returned,
                  const RXSTRING &result, const char *buffer) {
    const Doubles &d = gDoubles;
    REQUIRE(returned == 0 || returned == 40);
    REQUIRE(result.strptr == buffer);
    REQUIRE(d.live.empty());
    REQUIRE(d.badReleases == 0);
    REQUIRE(d.calls.size() <= 1);
    if (returned == 40) {
        REQUIRE(result.strlength == 0);
        REQUIRE(d.calls.empty());
        REQUIRE(d.requests.empty());
        return;
    }
    REQUIRE(result.strlength <= RXAUTOBUFLEN);
    if (d.api.code != DQ_OK) REQUIRE(d.requests.empty());
    for (const VariableRequest &r : d.requests) {
        REQUIRE(r.code == RXSHV_SYSET);
        REQUIRE(!r.chained);
        REQUIRE(r.valueLengthWord == r.value.size());
    }
    const std::string text(buffer, result.strlength);
    if (e.entry == VUMOLoadFuncs) {
        REQUIRE(argc == 0 && d.calls.empty() && text.empty());
    } else if (e.entry == VUMOGetMsg) {
        REQUIRE(d.calls.size() == 1);
        REQUIRE(text == (d.api.code == DQ_OK ? d.api.message : std::string()));
    } else {
        REQUIRE(d.calls.size() == 1);
        REQUIRE(text == std::to_string(d.api.code));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const EntryPoint &e = kEntryPoints[in.ConsumeIntegralInRange<size_t>(0, kEntryPointCount - 1)];
    gCalling = e.name;
    const unsigned long argc = in.ConsumeIntegralInRange<unsigned long>(0, kLargestArgc);
    Arguments args;
    for (unsigned long i = 0; i < argc; i++) args.add(in);

    gDoubles = Doubles{};
    Script(in, args, &gDoubles.api);
    gDoubles.registerCode = in.ConsumeIntegral<uint8_t>();
    gDoubles.poolCode = in.ConsumeIntegral<uint8_t>();
    gDoubles.shvret = in.ConsumeIntegral<uint8_t>();

    // The interpreter's result buffer, with a stale length as it may have.
    char buffer[RXAUTOBUFLEN];
    memset(buffer, '#', sizeof buffer);
    RXSTRING result{in.ConsumeIntegral<uint16_t>(), buffer};
    const unsigned long returned =
        e.entry(e.name, argc, argc ? args.argv.data() : nullptr, "SESSION", &result);
    CheckOutcome(e, argc, returned, result, buffer);
    return 0;
}
