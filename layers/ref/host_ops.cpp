// Host-side tensor operators; see host_ops.h.
//
// All of them walk the map rows (outer), pixels, channels (inner) and touch
// only the bytes of the elements they compute.  Parameter bytes are read as
// unsigned and every shift count they give is reduced modulo 32, so no byte
// value can make a shift undefined.

#include "layers/ref/host_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "emu/isa.h"
#include "emu/kvra_emu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_HOST_AVX2 1
#endif

namespace {

// Where element (x, y, k) of a map lies.
struct MapLayout {
  int width;
  int height;
  int channels;
  int stride;
  int groups;  // ceil(channels / 8)
  int lanes;   // bytes per pixel of a group: min(channels, 8)

  MapLayout(int w, int h, int c, int s)
      : width(w), height(h), channels(c), stride(s),
        groups(c > 0 ? static_cast<int>((int64_t{c} + 7) / 8) : 0),
        lanes(std::clamp(c, 0, 8)) {}

  int64_t offset(int64_t x, int64_t y, int64_t k) const {
    return int64_t{stride} * (int64_t{groups} * y + k / 8) + int64_t{lanes} * x + k % 8;
  }
  // The span the cache clean covers for most operators: G*H*S.
  int64_t bytes() const { return int64_t{groups} * height * stride; }
};

template <typename Fn>
void for_each_element(const MapLayout& map, Fn&& fn) {
  for (int y = 0; y < map.height; ++y) {
    for (int x = 0; x < map.width; ++x) {
      for (int k = 0; k < map.channels; ++k) fn(x, y, k);
    }
  }
}

// The same elements as for_each_element, as runs of contiguous bytes: a
// group whose pixels hold all its lanes is one run of lanes * width bytes
// per row (`whole`), the last group of a map whose channels are not a
// multiple of 8 the first `present` lanes of each of its pixels (`partial`,
// given the row's block, the width, the lanes and the present count).  The
// order differs from for_each_element's, which cannot matter to an operator
// that computes each element from the same element of its sources, unless a
// destination overlaps a source at another place (see same_or_apart).
template <typename Whole, typename Partial>
void for_each_run(const MapLayout& map, Whole&& whole, Partial&& partial) {
  if (map.width <= 0 || map.channels <= 0) return;
  for (int y = 0; y < map.height; ++y) {
    for (int g = 0; g < map.groups; ++g) {
      const int present = std::min(8, map.channels - 8 * g);
      const int64_t block = int64_t{map.stride} * (int64_t{map.groups} * y + g);
      if (present == map.lanes) {
        whole(block, int64_t{map.lanes} * map.width);
      } else {
        partial(block, map.width, map.lanes, present);
      }
    }
  }
}

// Whether two maps of one layout at a and b are the same memory or share no
// byte, so that the order of the elements cannot change a result.  The
// span is the one the offsets can reach, whatever the sign of the stride.
bool same_or_apart(const MapLayout& map, const int8_t* a, const int8_t* b) {
  if (a == b || map.width <= 0 || map.height <= 0 || map.channels <= 0) return true;
  const int64_t rows = int64_t{map.stride} * map.groups * (map.height - 1);
  const int64_t groups = int64_t{map.stride} * (map.groups - 1);
  const int64_t lo = std::min<int64_t>(rows, 0) + std::min<int64_t>(groups, 0);
  const int64_t hi = std::max<int64_t>(rows, 0) + std::max<int64_t>(groups, 0) +
                     int64_t{map.lanes} * (map.width - 1) + std::min(map.channels - 1, 7);
  const auto ua = reinterpret_cast<uintptr_t>(a);
  const auto ub = reinterpret_cast<uintptr_t>(b);
  const uintptr_t distance = ua > ub ? ua - ub : ub - ua;
  return distance > static_cast<uintptr_t>(hi - lo);
}

int8_t saturate(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

uint8_t param_byte(const int8_t* param, int i) { return static_cast<uint8_t>(param[i]); }

int shift_count(unsigned n) { return static_cast<int>(n & 31); }

// Rescales a value on scale exponent 7 to scale exponent e.
int to_exponent(int v, unsigned e) {
  if (e < 8) return v * (1 << (7 - e));
  return v >> shift_count(e - 7);
}

void clean(int8_t* dst, int64_t bytes) {
  arm64_clean_dcache_area(dst, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
}

int64_t non_negative(int64_t v) { return v > 0 ? v : 0; }

// A float limit expressed on a map whose unit is 2^(p-7):
// trunc(128 * limit) >> p, saturated.  Magnitudes beyond 2^62 saturate the
// same way after any shift of 0..31, so the conversion is clamped there; NaN
// counts as 0.
int8_t clip_bound(float limit, int p) {
  const double scaled = 128.0 * static_cast<double>(limit);
  constexpr double kBig = 0x1p62;
  int64_t t = 0;
  if (scaled >= kBig) {
    t = int64_t{1} << 62;
  } else if (scaled <= -kBig) {
    t = -(int64_t{1} << 62);
  } else if (!std::isnan(scaled)) {
    t = static_cast<int64_t>(scaled);  // toward zero
  }
  return saturate(t >> p);
}

// trunc(128 * v) in single precision, saturated; NaN counts as 0.
int8_t fill_value(float v) {
  const float scaled = 128.0f * v;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 127.0f) return 127;
  if (scaled <= -128.0f) return -128;
  return static_cast<int8_t>(static_cast<int>(scaled));
}

// d[i] = min(max(s[i], lower), upper) over n bytes.  Written on bytes offset
// by 128 (x ^ 0x80 keeps the order of signed bytes as unsigned ones), since
// the baseline x86-64 instruction set has vector minima and maxima of
// unsigned bytes but not of signed ones; the compiler vectorises this form.
#ifdef KVRA_HOST_AVX2

// The same 32 bytes a step, on signed bytes directly; what is left over
// takes the loop below.
KVRA_TARGET_AVX2 int64_t clip_bytes_avx2(int8_t* d, const int8_t* s, int64_t n,
                                                        int8_t lower, int8_t upper) {
  const __m256i lo = _mm256_set1_epi8(lower);
  const __m256i hi = _mm256_set1_epi8(upper);
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                        _mm256_min_epi8(_mm256_max_epi8(v, lo), hi));
  }
  return i;
}
#endif

void clip_bytes(int8_t* d, const int8_t* s, int64_t n, int8_t lower, int8_t upper) {
  const auto lo = static_cast<uint8_t>(static_cast<uint8_t>(lower) ^ 0x80u);
  const auto hi = static_cast<uint8_t>(static_cast<uint8_t>(upper) ^ 0x80u);
  int64_t first = 0;
#ifdef KVRA_HOST_AVX2
  if (n >= 32 && kvra::uses_avx2()) first = clip_bytes_avx2(d, s, n, lower, upper);
#endif
  for (int64_t i = first; i < n; ++i) {
    const auto v = static_cast<uint8_t>(static_cast<uint8_t>(s[i]) ^ 0x80u);
    d[i] = static_cast<int8_t>(std::min(std::max(v, lo), hi) ^ 0x80u);
  }
}

// The first `present` bytes of each of `width` pixels of `lanes` bytes
// clipped as clip_bytes does.  Where a pixel's eight bytes lie inside the
// row they are clipped in one SSE2 register and only the present ones are
// stored.
void clip_pixels(int8_t* d, const int8_t* s, int width, int lanes, int present, int8_t lower,
                 int8_t upper) {
  int64_t x = 0;
#if defined(__SSE2__)
  const int64_t room = int64_t{lanes} * width - 8;
  const int64_t whole = room < 0 ? 0 : room / lanes + 1;
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i lo = _mm_xor_si128(_mm_set1_epi8(lower), flip);
  const __m128i hi = _mm_xor_si128(_mm_set1_epi8(upper), flip);
  for (; x < whole; ++x) {
    const __m128i v =
        _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + x * lanes)), flip);
    const __m128i c = _mm_xor_si128(_mm_min_epu8(_mm_max_epu8(v, lo), hi), flip);
    alignas(8) int8_t bytes[8];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), c);
    std::memcpy(d + x * lanes, bytes, static_cast<std::size_t>(present));
  }
#endif
  for (; x < width; ++x) clip_bytes(d + x * lanes, s + x * lanes, present, lower, upper);
}

// The reshape into one row per channel group, as copies: row y of group g
// is lanes * W contiguous bytes on both sides (present bytes per pixel for
// a last group of fewer channels).  Taken only where the order of the
// element-wise walk cannot matter: positive strides, group rows that do not
// overlap each other in the destination, and maps that share no byte.
bool copy_group_rows(const MapLayout& map, int8_t* dst, const int8_t* src, int dst_stride) {
  if (map.width <= 0 || map.height <= 0 || map.channels <= 0) return true;
  const int64_t row_bytes = int64_t{map.lanes} * map.width;
  const int64_t group_bytes = row_bytes * map.height;
  if (map.stride <= 0 || dst_stride <= 0 || group_bytes > dst_stride) return false;
  const int64_t src_span = int64_t{map.stride} * (int64_t{map.groups} * map.height - 1) + row_bytes;
  const int64_t dst_span = int64_t{dst_stride} * (map.groups - 1) + group_bytes;
  const auto s0 = reinterpret_cast<uintptr_t>(src);
  const auto d0 = reinterpret_cast<uintptr_t>(dst);
  const bool apart = d0 >= s0 ? d0 - s0 >= static_cast<uint64_t>(src_span)
                              : s0 - d0 >= static_cast<uint64_t>(dst_span);
  if (!apart) return false;
  for (int g = 0; g < map.groups; ++g) {
    const int present = std::min(8, map.channels - 8 * g);
    for (int y = 0; y < map.height; ++y) {
      const int8_t* from = src + int64_t{map.stride} * (int64_t{map.groups} * y + g);
      int8_t* to = dst + int64_t{dst_stride} * g + row_bytes * y;
      if (present == map.lanes) {
        std::memcpy(to, from, static_cast<std::size_t>(row_bytes));
      } else {
        for (int x = 0; x < map.width; ++x)
          std::memcpy(to + int64_t{map.lanes} * x, from + int64_t{map.lanes} * x,
                      static_cast<std::size_t>(present));
      }
    }
  }
  return true;
}

}  // namespace

void cpu_clip(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
              float hi, const int8_t* param, int channels, int stride) {
  const int p = shift_count(param_byte(param, 0));
  const int8_t upper = clip_bound(hi, p);
  const int8_t lower = clip_bound(lo, p);
  const MapLayout map(*width, *height, channels, stride);
  // The bounds are idempotent, so a map clipped in place may be walked in
  // any order, even one whose rows overlap.
  if (same_or_apart(map, dst, src)) {
    for_each_run(
        map,
        [&](int64_t at, int64_t count) { clip_bytes(dst + at, src + at, count, lower, upper); },
        [&](int64_t at, int width, int lanes, int present) {
          clip_pixels(dst + at, src + at, width, lanes, present, lower, upper);
        });
  } else {
    for_each_element(map, [&](int x, int y, int k) {
      const int64_t at = map.offset(x, y, k);
      dst[at] = std::min(std::max(src[at], lower), upper);  // lower bound first
    });
  }
  clean(dst, map.bytes());
}

void cpu_clamp(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
               float hi, const int8_t* param, int channels, int stride) {
  cpu_clip(dst, src, width, height, lo, hi, param, channels, stride);
}

void cpu_relu(int8_t* dst, const int8_t* src, int* width, int* height,
              const int8_t* param, int channels, int stride) {
  const int p = shift_count(param_byte(param, 0));
  const MapLayout map(*width, *height, channels, stride);
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t at = map.offset(x, y, k);
    dst[at] = static_cast<int8_t>(std::max(src[at] >> p, 0));
  });
  clean(dst, map.bytes());
}

void cpu_shift(int8_t* dst, const int8_t* src, int* width, int* height,
               const int8_t* param, int channels, int stride) {
  const unsigned e = param_byte(param, 0);
  const MapLayout map(*width, *height, channels, stride);
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t at = map.offset(x, y, k);
    dst[at] = saturate(to_exponent(src[at], e));
  });
  clean(dst, map.bytes());
}

void cpu_sub(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const int8_t* param, int channels, int stride) {
  const int s0 = shift_count(param_byte(param, 0));
  const int s1 = shift_count(param_byte(param, 1));
  const unsigned e = param_byte(param, 2);
  const MapLayout map(*width, *height, channels, stride);
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t at = map.offset(x, y, k);
    const int v = (src0[at] >> s0) - (src1[at] >> s1);
    dst[at] = saturate(to_exponent(v, e));
  });
  clean(dst, map.bytes());
}

void cpu_mul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const int8_t* param, int channels, int stride) {
  const int p = shift_count(param_byte(param, 0));
  const MapLayout map(*width, *height, channels, stride);
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t at = map.offset(x, y, k);
    dst[at] = saturate((src0[at] * src1[at]) >> p);
  });
  clean(dst, map.bytes());
}

void cpu_move(int8_t* dst, const int8_t* src, int* width, int* height,
              int channels, int stride) {
  const MapLayout map(*width, *height, channels, stride);
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t at = map.offset(x, y, k);
    dst[at] = src[at];
  });
  clean(dst, map.bytes());
}

void cpu_init(int8_t* dst, int* width, int* height, int channels, int count,
              const float* values, int stride) {
  const MapLayout map(*width, *height, channels, stride);
  // Without values there is nothing to cycle through: the map is zeroed
  // rather than reading past the end of `values`.
  int j = 0;
  for_each_element(map, [&](int x, int y, int k) {
    dst[map.offset(x, y, k)] = count > 0 ? fill_value(values[j]) : 0;
    if (++j >= count) j = 0;
  });
  clean(dst, map.bytes());
}

void cpu_reshape(int8_t* dst, const int8_t* src, int* width, int* height,
                 int channels, int new_width, int form, int src_stride,
                 int dst_stride) {
  const int w = *width;
  const int h = *height;
  const MapLayout map(w, h, channels, src_stride);
  if (form == 2) {
    // Channel planes of W*H bytes without row stride.
    *width = new_width;
    *height = 1;
    for_each_element(map, [&](int x, int y, int k) {
      dst[x + int64_t{w} * (y + int64_t{h} * k)] = src[map.offset(x, y, k)];
    });
  } else {
    // One row per channel group, the group rows dst_stride bytes apart.
    *width = static_cast<int>(int64_t{w} * h);
    *height = 1;
    if (copy_group_rows(map, dst, src, dst_stride)) {
      clean(dst, int64_t{channels} * w * h);
      return;
    }
    for_each_element(map, [&](int x, int y, int k) {
      const int64_t at = k % 8 + int64_t{dst_stride} * (k / 8) +
                         int64_t{map.lanes} * (x + int64_t{w} * y);
      dst[at] = src[map.offset(x, y, k)];
    });
  }
  clean(dst, int64_t{channels} * w * h);
}

void cpu_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                   int channels, int stride) {
  const int w = *width;
  const MapLayout in(w, *height, channels, stride);
  // The result is a map of W channels and C pixels per row, laid out as any
  // map of W channels: ceil(W/8) groups of min(W, 8) bytes per pixel.
  const MapLayout out(channels, *height, w, stride);
  for_each_element(in, [&](int x, int y, int k) {
    dst[out.offset(k, y, x)] = src[in.offset(x, y, k)];
  });
  *width = channels;
  clean(dst, in.bytes());
}

void cpu_split(int8_t* dst, const int8_t* src, int* width, int* height,
               int channels, int first, int last, int stride) {
  const MapLayout in(*width, *height, channels, stride);
  // A range reaching past the source's channels is cut to them, so nothing
  // is read outside the source and the result is never wider than it.
  first = std::max(first, 0);
  last = std::min(last, channels - 1);
  if (last < first) return;
  const MapLayout out(*width, *height, last - first + 1, stride);
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      for (int k = first; k <= last; ++k) {
        dst[out.offset(x, y, k - first)] = src[in.offset(x, y, k)];
      }
    }
  }
}

void cpu_roll(int8_t* dst, const int8_t* src, int* width, int* height,
              int wrap_width, int wrap_height, int shift_x, int shift_y,
              int channels, int stride) {
  const MapLayout map(*width, *height, channels, stride);
  // Reduced once into 0 .. wrap - 1, as the shifted index is at most one
  // wrap outside.
  auto wrap_once = [](int64_t v, int64_t wrap) {
    if (v >= wrap) return v - wrap;
    if (v < 0) return v + wrap;
    return v;
  };
  const int64_t span = map.bytes();
  for_each_element(map, [&](int x, int y, int k) {
    const int64_t h = wrap_once(int64_t{x} + shift_x, wrap_width);
    const int64_t l = wrap_once(int64_t{y} + shift_y, wrap_height);
    const int8_t v = l < shift_y ? 0 : src[map.offset(x, y, k)];
    const int64_t at = map.offset(h, l, k);
    if (at >= 0 && at < span) dst[at] = v;  // never outside the map
  });
  clean(dst, span);
}

void cpu_window_partition(int8_t* dst, const int8_t* src, int* width, int* height,
                          int win_w, int win_h, int channels, int stride) {
  if (win_w < 1 || win_h < 1) return;
  const MapLayout in(*width, *height, channels, stride);
  const int nx = in.width / win_w;
  const int ny = in.height / win_h;
  *width = static_cast<int>(int64_t{win_w} * win_h);
  *height = static_cast<int>(int64_t{nx} * ny);
  const MapLayout out(*width, *height, channels, stride);
  // Pixels beyond the last whole window belong to no window.
  const int64_t x_end = int64_t{nx} * win_w;
  const int64_t y_end = int64_t{ny} * win_h;
  for_each_element(in, [&](int x, int y, int k) {
    if (x >= x_end || y >= y_end) return;
    const int64_t row = int64_t{nx} * (y / win_h) + x / win_w;
    const int64_t pixel = x % win_w + int64_t{win_w} * (y % win_h);
    dst[out.offset(pixel, row, k)] = src[in.offset(x, y, k)];
  });
  const uint64_t len = static_cast<uint64_t>(win_w) * static_cast<uint64_t>(win_h) *
                       static_cast<uint64_t>(non_negative(in.width)) *
                       static_cast<uint64_t>(non_negative(in.height)) *
                       static_cast<uint64_t>(in.lanes);
  arm64_clean_dcache_area(dst, len);
}

void cpu_window_reverse(int8_t* dst, const int8_t* src, int* width, int* height,
                        int win_w, int win_h, int full_width, int channels,
                        int stride) {
  if (win_w < 1 || win_h < 1) return;
  const int nx = full_width / win_w;
  if (nx < 1) return;
  const MapLayout in(*width, *height, channels, stride);
  const MapLayout out(full_width, 0, channels, stride);  // for offsets only
  const int64_t window_pixels = int64_t{win_w} * win_h;
  for_each_element(in, [&](int x, int y, int k) {
    if (x >= window_pixels) return;  // not a position inside a window
    const int64_t row = x / win_w + int64_t{win_h} * (y / nx);
    const int64_t pixel = x % win_w + int64_t{win_w} * (y % nx);
    dst[out.offset(pixel, row, k)] = src[in.offset(x, y, k)];
  });
  clean(dst, in.bytes());
}

void cpu_biasgen(int8_t* dst, int* width, int* height, const int8_t* table,
                 int win_w, int win_h, int head, int heads, int channels,
                 int stride) {
  const MapLayout map(*width, *height, channels, stride);
  // The bias table has one row of `heads` bytes per relative position; the
  // index table of W*C unsigned bytes follows it.
  const int64_t positions =
      (win_w >= 1 && win_h >= 1) ? (2 * int64_t{win_w} - 1) * (2 * int64_t{win_h} - 1) : 0;
  const bool usable = positions > 0 && heads >= 1 && head >= 0 && head < heads;
  const int8_t* index = usable ? table + positions * heads : nullptr;
  for_each_element(map, [&](int x, int y, int k) {
    int8_t bias = 0;  // an index with no table row gives no bias
    if (usable) {
      const int64_t i = static_cast<uint8_t>(index[int64_t{channels} * x + k]);
      if (i < positions) bias = table[head + int64_t{heads} * i];
    }
    dst[map.offset(x, y, k)] = bias;
  });
  clean(dst, map.bytes());
}
