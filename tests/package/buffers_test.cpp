// The real temporary buffers, from the C heap.
#include <string.h>

#include <gtest/gtest.h>

#include "helpers.h"

namespace {

// Checks AllocateBuffer and ReleaseBuffer directly: requests that must yield null, then sizes that
// must be usable up to their last byte.
TEST(TemporaryBuffers, SizesThatGiveNoBuffer)
{
    EXPECT_EQ(AllocateBuffer(0), nullptr);
    EXPECT_EQ(AllocateBuffer(0xFFFFFFF0u), nullptr);
    EXPECT_EQ(AllocateBuffer(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AllocateBuffer(static_cast<uint32_t>(-1)), nullptr);
}

TEST(TemporaryBuffers, GivesTheWholeSizeAndTakesItBack)
{
    for (uint32_t size : {1u, 36u, 256u, 70000u}) {
        char *const buffer = AllocateBuffer(size);
        ASSERT_NE(buffer, nullptr) << size;
        // Filling all size bytes lets a heap checker catch a block shorter than asked for.
        memset(buffer, 'x', size);
        EXPECT_EQ(buffer[size - 1], 'x');
        ReleaseBuffer(buffer);
    }
    ReleaseBuffer(nullptr);
}

}  // namespace
