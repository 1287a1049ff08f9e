#include "params/cat_param.h"

namespace {

int8_t low_byte(int value) { return static_cast<int8_t>(value & 0xFF); }

// 64 >> shift, with 64 standing for 1.0; a shift of 7 or more leaves nothing
// (and must not reach the shift operator with a byte-sized count).
int shifted_unit(int shift) { return shift >= 7 ? 0 : 64 >> shift; }

void write_block(int8_t* block, int e, int shift) {
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i) block[8 * o + i] = low_byte(o == i ? 64 : 0);
  // Bytes 64..71 (bias) are left alone: bias_scale is 0, so they never count.
  int8_t* rq = block + 72;
  // acc_shift e - 1 with acc_scale 128 scales the value by 2^(7 - e).
  rq[0] = low_byte(e - 1);
  rq[1] = low_byte(128);
  rq[2] = low_byte(6);
  rq[3] = low_byte(0);
  rq[4] = low_byte(shifted_unit(shift));  // out_scale: the input's own shift
  rq[5] = low_byte(0);
  rq[6] = low_byte(127);
  rq[7] = low_byte(-128);
}

}  // namespace

void make_cat_param(const uint8_t* param, int8_t** para, int /*hi*/, int /*lo*/) {
  const int s0 = param[0], s1 = param[1], e = param[2];
  write_block(para[0], e, s0);
  write_block(para[1], e, s1);
}
