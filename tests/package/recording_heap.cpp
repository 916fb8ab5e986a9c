// The recording heap that stands in for the package's temporary buffers: each
// buffer is a block of exactly the size asked for (so the sanitizer sees any
// overrun), every allocation is noted, and one can be made to fail.
#include <stdlib.h>

#include "doubles.h"
#include "helpers.h"

char *AllocateBuffer(uint32_t size)
{
    gDoubles.allocations.push_back(size);
    if (static_cast<int>(gDoubles.allocations.size()) == gDoubles.failAllocation) return nullptr;
    if (size == 0) return nullptr;
    char *const buffer = static_cast<char *>(malloc(size));
    if (buffer != nullptr) gDoubles.live[buffer] = size;
    return buffer;
}

void ReleaseBuffer(char *buffer)
{
    if (buffer == nullptr) return;
    if (gDoubles.live.erase(buffer) == 0) ++gDoubles.badReleases;
    free(buffer);
}
