#include "common/memory.h"

#include <gtest/gtest.h>

TEST(Memory, MallocRefusesNonPositiveSizesAndClearsFirstByte) {
    EXPECT_EQ(TIDE_MALLOC(0), nullptr);
    EXPECT_EQ(TIDE_MALLOC(-5), nullptr);
    auto *block = static_cast<char *>(TIDE_MALLOC(1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    TIDE_FREE(block);
}
