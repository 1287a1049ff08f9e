// Channel counts at the top of the int range: the twins count channel groups
// without overflowing (the sanitizer build traps a signed overflow) and, with
// no rows, touch nothing.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "layers/ref/lut_ref.h"
#include "layers/ref/pool_ref.h"

namespace {

TEST(TwinChannelCounts, HugeChannelCountsOnEmptyMapsTouchNothing) {
  int8_t dst[16] = {};
  const int8_t src[16] = {};
  int8_t table[256] = {};
  int8_t* lut = table;
  for (const int channels : {INT_MAX, INT_MAX - 3, INT_MAX - 7}) {
    int width = 4, height = 0;
    cpu_lut(dst, src, &width, &height, &lut, channels, 16);
    width = 4, height = 0;
    cpu_upsample(dst, src, &width, &height, channels, 2, 0, 16, 16);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 0);
  }
  for (const int8_t v : dst) EXPECT_EQ(v, 0);
}

}  // namespace

#include "layers/ref/host_ops.h"
#include "layers/ref/shape_ref.h"

namespace {

TEST(TwinChannelCounts, HugeCountsInHostOperatorsAndJoins) {
  int8_t dst[16] = {};
  const int8_t src[16] = {};
  const uint8_t cat_bytes[3] = {0, 0, 7};
  int width = 4, height = 0;
  cpu_cat(dst, src, src, &width, &height, cat_bytes, INT_MAX, 4, 0, INT_MAX, 4, 0, 1, 16);
  const int8_t shift_byte[1] = {7};
  cpu_shift(dst, src, &width, &height, shift_byte, INT_MAX, 16);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 0);
  for (const int8_t v : dst) EXPECT_EQ(v, 0);
}

}  // namespace
