// Host twins of the table activations.

#include "layers/ref/lut_ref.h"

#include <cmath>

#include "emu/kvra_emu.h"
#include "layers/ref/ref_map.h"

namespace {

using namespace kvra::ref;

// The precision of every step is part of the result: the quotient is formed
// in double from a single-precision exponential and rounded to single
// before it is truncated.
int8_t sigmoid_byte(int v, int exponent) {
  const double a = std::ldexp(static_cast<double>(v) / 128.0, exponent);
  const float x = static_cast<float>(a);
  const float t = std::exp(-x);
  const float r = static_cast<float>(128.0 / (static_cast<double>(t) + 1.0));
  // r lies in [0, 128]; 128 itself saturates.
  return static_cast<int8_t>(std::min(static_cast<int>(r), 127));
}

template <class Fn>
void map_elements(int8_t* dst, const int8_t* src, int width, int height,
                  int channels, int stride, Fn&& fn) {
  const SrcMap in{src, width, height, channels, stride};
  const DstMap out{dst, width, height, channels, stride};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) out.at(c, y, x) = fn(in.at(c, y, x));
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), height, stride));
}

}  // namespace

void cpu_sigmoid(int8_t* dst, const int8_t* src, int* width, int* height,
                 const int8_t* param, int channels, int stride) {
  // The scale exponent is an unsigned byte, as the table builder reads it.
  const int exponent = static_cast<uint8_t>(param[0]);
  map_elements(dst, src, *width, *height, channels, stride,
               [exponent](int8_t v) { return sigmoid_byte(v, exponent); });
}

void cpu_lut(int8_t* dst, const int8_t* src, int* width, int* height,
             int8_t** lut, int channels, int stride) {
  const int8_t* table = *lut;
  map_elements(dst, src, *width, *height, channels, stride,
               [table](int8_t v) { return table[static_cast<uint8_t>(v)]; });
}
