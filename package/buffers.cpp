// The temporary buffers of a call, from the C heap. Kept in a file of its own
// so that the unit tests can put a recording heap in its place.
#include <stdlib.h>

#include "helpers.h"

// Sizes this close to 2^32 are refused outright rather than asked of the heap.
constexpr uint32_t kLargestBuffer = 0xFFFFFFEFu;

char *AllocateBuffer(uint32_t size)
{
    if (size == 0 || size > kLargestBuffer) return nullptr;
    return static_cast<char *>(malloc(size));
}

void ReleaseBuffer(char *buffer)
{
    free(buffer);
}
