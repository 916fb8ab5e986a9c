// The C boundary of the engine: no exception may cross it.
#ifndef VUMO_DQAPI_GUARDED_H
#define VUMO_DQAPI_GUARDED_H

#include <cstdint>
#include <new>

#include "errors.h"
#include "session.h"

namespace dq {

// The rule of every exported function: no exception crosses it. Each one
// (api.cpp, admin.cpp; write a new one the same way) is a single
// "return guarded([&]() -> int { ... });" around its work, so whatever the
// work throws ends here as a code. The only exception the engine can meet
// is running out of memory, which then is a code like any other failure,
// with the message of the system the work was on saying so (the Call
// records which one; session.h).
template <typename Body>
int16_t guarded(Body body) {
    beginGuardedEntry();
    try {
        return static_cast<int16_t>(body());
    } catch (const std::bad_alloc &) {
        return static_cast<int16_t>(recordEscaped(kNoMemory));
    } catch (...) {
        return static_cast<int16_t>(recordEscaped(kStoreFailed));
    }
}

}  // namespace dq

#endif
