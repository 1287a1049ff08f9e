#include "params/avgpool_param.h"

#include <cstring>
#include <initializer_list>

#include "emu/kvra_emu.h"

namespace {

int8_t low_byte(int value) { return static_cast<int8_t>(value & 0xFF); }

// Taps of the nine-tap form by the pixel they read (see the run engine's tap
// geometry): line 0 is the row above, line 1 the centre, line 2 the row below.
constexpr int kAllTaps[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kColumnsXAndX1[] = {0, 1, 2, 3, 5, 6};  // pixels x and x + 1
constexpr int kLines1And2[] = {0, 1, 2, 3, 7, 8};     // second and third line
constexpr int kColumnXm1[] = {4, 7, 8};               // pixel x - 1
constexpr int kLine0[] = {4, 5, 6};                   // first line
constexpr int kFourTaps[] = {0, 1, 2, 3};
constexpr int kOneTap[] = {0};

struct Requant {
  int acc_shift, acc_scale, out_scale, add_scale, clip_max, clip_min;
};

// Writes diagonal weights of 64 into the listed taps and the requantisation
// bytes of a form with `form_taps` taps.  The block is already cleared, so
// the bias and every other weight stay zero.
template <std::size_t N>
void fill_block(int8_t* block, int form_taps, const int (&taps)[N], const Requant& r) {
  for (int tap : taps)
    for (int lane = 0; lane < 8; ++lane) block[64 * tap + 8 * lane + lane] = 64;
  int8_t* rq = block + 64 * form_taps + 8;
  rq[0] = low_byte(r.acc_shift);
  rq[1] = low_byte(r.acc_scale);
  rq[2] = low_byte(6);  // bias_shift; the bias is zero
  rq[3] = low_byte(0);  // bias_scale
  rq[4] = low_byte(r.out_scale);
  rq[5] = low_byte(r.add_scale);
  rq[6] = low_byte(r.clip_max);
  rq[7] = low_byte(r.clip_min);
}

int blocks_for(int kernel) {
  switch (kernel) {
    case 5: return 4;
    case 7: return 9;
    default: return 1;
  }
}

}  // namespace

void make_avgpool2d_param(int8_t** para, int kernel, int out_mult, int add_mult,
                          int hi, int lo) {
  for (int b = 0; b < blocks_for(kernel); ++b) std::memset(para[b], 0, kvra::kBlockBytes);

  // n = 256 / K^2 approximates 1/K^2 from below: 64, 28, 10, 5 for K = 2, 3, 5, 7.
  switch (kernel) {
    case 1:
      fill_block(para[0], 1, kOneTap, {6, 128, out_mult, add_mult, hi, lo});
      break;
    case 2:
      fill_block(para[0], 4, kFourTaps, {7, 64, out_mult, add_mult, hi, lo});
      break;
    case 3:
      fill_block(para[0], 9, kAllTaps, {7, 28, out_mult, add_mult, hi, lo});
      break;
    case 5:
      // Runs 1 to 3 add the previous partial result (add_scale 64); only the
      // last one clamps to the caller's bounds.
      fill_block(para[0], 9, kAllTaps, {7, 10, out_mult, add_mult, 127, -128});
      fill_block(para[1], 9, kColumnsXAndX1, {7, 10, out_mult, 64, 127, -128});
      fill_block(para[2], 9, kLines1And2, {7, 10, out_mult, 64, 127, -128});
      fill_block(para[3], 4, kFourTaps, {7, 10, out_mult, 64, hi, lo});
      break;
    case 7:
      for (int b : {0, 1, 3, 4})
        fill_block(para[b], 9, kAllTaps, {7, 5, out_mult, b == 0 ? add_mult : 64, 127, -128});
      for (int b : {2, 5}) fill_block(para[b], 9, kColumnXm1, {7, 5, out_mult, 64, 127, -128});
      for (int b : {6, 7}) fill_block(para[b], 9, kLine0, {7, 5, out_mult, 64, 127, -128});
      fill_block(para[8], 1, kOneTap, {7, 5, out_mult, 64, hi, lo});
      break;
    default:
      break;  // unknown kernel: block 0 cleared, nothing else
  }
}
