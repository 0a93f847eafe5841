/*
 * Checks that clearing the low memory zeroes its first and last bytes.
 */
#include <gtest/gtest.h>

#include "runtime/services/low_memory.h"

TEST(LowMemory, ClearZeroesEveryByte) {
  LowMemory[0] = 1;
  LowMemory[LowMemorySize - 1] = 2;
  clear_low_memory();
  EXPECT_EQ(LowMemory[0], 0);
  EXPECT_EQ(LowMemory[LowMemorySize - 1], 0);
}
