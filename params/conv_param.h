// Convolution parameter sets: a layer's weight table cut into the 768-byte
// blocks that the convolution drivers load, one block per run.
//
// The block layout helpers below are shared by the depthwise and transposed
// builders, which place their weights into the same three kernel forms.
#pragma once

#include <cstdint>
#include <span>

// Fills the G*T*P blocks that `para` points at from the weight table `param`
// of a k x k convolution with `in_channels` inputs and `out_channels` outputs
// (k = 1, 2, 3, 5 or 7).  Block (g, t, s) of output group g, input tile t and
// piece s is para[(g*T + t)*P + s]; T counts 24-channel tiles for k = 1 and
// 8-channel groups otherwise, P is 1, 1, 1, 4, 9 for k = 1, 2, 3, 5, 7.
// `out_mult` is every block's out_scale; `add_mult`, `hi` and `lo` go into the
// last block of each output group only (stored as their low eight bits).
// An unknown kernel size leaves the G*ceil(I/8) blocks cleared.
void make_conv2d_param(const uint8_t* param, int8_t** para, int kernel,
                       int in_channels, int out_channels, int out_mult,
                       int add_mult, int hi, int lo);

namespace kvra::block {

// Where a k x k window position (row, column) sits in the nine-tap form:
// row 0 is read from Line_buf0, row 1 from Line_buf1, row 2 from Line_buf2,
// and tap 0 is the centre pixel.
inline constexpr int kNineTapOf[3][3] = {{4, 5, 6}, {7, 0, 1}, {8, 2, 3}};

// Tap of window position (row, col) in the form with `taps` taps (1, 4, 9).
// The four-tap form is the 2 x 2 window whose top-left is the centre pixel.
constexpr int window_tap(int taps, int row, int col) {
  if (taps == 9) return kNineTapOf[row][col];
  if (taps == 4) return col + 2 * row;
  return 0;
}

// Byte of the weight that output lane `out_lane` applies to input lane
// `in_lane` in tap `tap`.
constexpr int weight_offset(int tap, int out_lane, int in_lane) {
  return 64 * tap + 8 * out_lane + in_lane;
}
// The bias bytes and the eight requantisation bytes follow the form's taps.
constexpr int bias_offset(int taps) { return 64 * taps; }
constexpr int requant_offset(int taps) { return 64 * taps + 8; }

// Multipliers and clamps are stored as their low eight bits.
constexpr int8_t low_byte(int value) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<unsigned>(value) & 0xFFu));
}

// The requantisation bytes of one block, in block order: acc_shift,
// acc_scale, bias_shift, bias_scale, out_scale, add_scale, clip_max, clip_min.
struct Requant {
  int8_t bytes[8];
};
void write_requant(int8_t* block, int taps, const Requant& requant);

// One run's share of a k x k kernel: window position (r, q) of the piece, for
// r in [row_begin, row_end) and q in [col_begin, col_end), carries kernel
// element (row0 + r, col0 + q).  Positions outside those ranges stay zero,
// which is how the pieces avoid counting an element twice where the driver's
// windows overlap.
struct Piece {
  int taps;  // kernel form: 1, 4 or 9
  int row0, col0;
  int row_begin, row_end, col_begin, col_end;
};

// The pieces of kernel sizes 1, 2, 3 (one piece each), 5 (four) and 7
// (nine), in the order the drivers run them; empty for any other size.
std::span<const Piece> kernel_pieces(int kernel);

// ceil(n / d) for a count n, 0 when n is not positive.
constexpr int64_t group_count(int64_t n, int64_t d) { return n > 0 ? (n + d - 1) / d : 0; }

// a * b for non-negative a and b, or -1 if either is negative (an earlier
// overflow) or the product does not fit.
constexpr int64_t checked_mul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product)) return -1;
  return product;
}

// True if all `count` entries of the set point somewhere; a builder writes
// nothing into a set with a missing block.
bool blocks_present(int8_t* const* para, int64_t count);
// Zeroes all 768 bytes of each of the first `count` blocks.
void clear_blocks(int8_t* const* para, int64_t count);

}  // namespace kvra::block
