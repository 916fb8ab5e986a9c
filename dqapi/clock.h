// The engine's one clock: monotonic time for deadlines and intervals, and a
// span of milliseconds as the timespec that sleeps and timed waits take.
#ifndef VUMO_DQAPI_CLOCK_H
#define VUMO_DQAPI_CLOCK_H

#include <cstdint>
#include <ctime>

namespace dq {

inline int64_t monotonicMicros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline int64_t monotonicMillis() { return monotonicMicros() / 1000; }

// millis >= 0.
inline timespec spanOf(int64_t millis) {
    return {static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
}

}  // namespace dq

#endif
