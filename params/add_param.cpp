#include "params/add_param.h"

#include <cstring>

#include "emu/kvra_emu.h"

namespace {

constexpr int kRequantOffset = 72;  // one-tap form: weights 0..63, bias 64..71

int8_t low_byte(int value) { return static_cast<int8_t>(value & 0xFF); }

// Multiplier byte for a scale of 2^-n, with 64 standing for 1.0.  A scale
// above one does not fit a byte, so any negative n gets the largest
// multiplier, 127/64; n of 7 or more leaves nothing.
int power_multiplier(int n) {
  if (n < 0) return 127;
  return n >= 7 ? 0 : 64 >> n;
}

// The negated multiplier of the subtract block, as the byte it is stored in.
int negated_multiplier(int n) {
  if (n < 0) return 0x80;
  if (n > 6) return 0;
  return (-(64 >> n)) & 0xFF;
}

// x is the first operand's shift into the result, add_scale the finished
// addend multiplier byte.
void write_block(int8_t* block, int x, int add_scale, int hi, int lo) {
  std::memset(block, 0, kvra::kBlockBytes);
  for (int lane = 0; lane < 8; ++lane) block[8 * lane + lane] = 64;
  // Bias bytes 64..71 stay zero.
  int8_t* rq = block + kRequantOffset;
  // acc_shift 6 with acc_scale 128 passes the operand through unchanged; 5
  // doubles it first, which is how a scale of almost 4 (x = -2) is reached.
  rq[0] = low_byte(x == -2 ? 5 : 6);
  rq[1] = low_byte(128);  // acc_scale
  rq[2] = low_byte(6);    // bias_shift (the bias is zero)
  rq[3] = low_byte(128);  // bias_scale
  rq[4] = low_byte(power_multiplier(x));  // out_scale
  rq[5] = low_byte(add_scale);
  rq[6] = low_byte(hi);
  rq[7] = low_byte(lo);
}

struct Shifts {
  int x;  // first operand's shift relative to the output
  int y;  // second operand's shift relative to the output
};

Shifts operand_shifts(const uint8_t* param, bool swap) {
  const int s0 = param[0], s1 = param[1], s2 = param[2];
  const int a = s0 + s2 - 7, b = s1 + s2 - 7;
  return swap ? Shifts{b, a} : Shifts{a, b};
}

}  // namespace

void make_add_param(const uint8_t* param, int8_t** para, int hi, int lo) {
  const Shifts s = operand_shifts(param, false);
  write_block(para[0], s.x, power_multiplier(s.y), hi, lo);
}

void make_add_swap_param(const uint8_t* param, int8_t** para, int hi, int lo) {
  const Shifts s = operand_shifts(param, true);
  write_block(para[0], s.x, power_multiplier(s.y), hi, lo);
}

void make_sub_param(const uint8_t* param, int8_t** para, int hi, int lo) {
  const Shifts s = operand_shifts(param, false);
  write_block(para[0], s.x, negated_multiplier(s.y), hi, lo);
}
