// The fuzz targets' check: a condition that must hold after a call, or the
// run stops at once naming the call that broke it (gCalling, set by the
// target before each call) so libFuzzer keeps the input.
#ifndef VUMO_TESTS_FUZZ_REQUIRE_H
#define VUMO_TESTS_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

#define REQUIRE(condition)                                                                  \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            fprintf(stderr, "%s: %s does not hold\n", gCalling, #condition);                \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

#endif
