// Queues for the benchmarks that need one already full: name fields, random
// keys, and a fill of many entries.
//
// Filling 10^6 entries one transaction at a time would take minutes, so the
// fill writes the rows straight into the queue's store file in one transaction and
// checks through the operator API that the queue then holds them. If the
// store's layout ever changes under it, it fills through the API instead.
#ifndef VUMO_BENCH_FILL_H
#define VUMO_BENCH_FILL_H

#include <string>

#include "dqapi.h"

namespace bench {

constexpr int kKeyBytes = 8;

// text followed by NUL bytes up to size: a name field of the API.
std::string Field(const std::string &text, size_t size);

// The empty system name: the default local store under $DQAPI_HOME.
extern const std::string kSystem;

// Eight decimal digits, at random.
std::string RandomKey();

// Create queue (a name field) on the default store with the order 0 or 1,
// or keyed with 8-byte keys when order is -1, and put entries entries of
// entryBytes bytes on it (random keys when keyed). Runs in child processes:
// the calling process never opens the store.
void FillQueue(const std::string &queue, int order, int entryBytes, long entries);

}  // namespace bench

#endif
