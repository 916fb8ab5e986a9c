// The C boundary of the engine: no exception may cross it.
#ifndef VUMO_DQAPI_GUARDED_H
#define VUMO_DQAPI_GUARDED_H

#include <cstdint>
#include <new>

#include "errors.h"

namespace dq {

// Runs body, an entry point's work, and returns its code. The only
// exception the engine can meet is running out of memory, which then is a
// code like any other failure.
template <typename Body>
int16_t guarded(Body body) {
    try {
        return static_cast<int16_t>(body());
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    } catch (...) {
        return kStoreFailed;
    }
}

}  // namespace dq

#endif
