// Host twins of the shape operators: pixel shuffle and concatenation.

#include "layers/ref/shape_ref.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "layers/ref/ref_map.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_SHAPE_AVX2 1
#endif

namespace {

using namespace kvra::ref;

// The rescaling of one cat input: x * 2^(7 - e) then >> s, or for e above 7
// one right shift by both amounts.  Shift distances are capped at 31, which
// leaves only the sign, so large bytes stay defined.
struct CatScale {
  int32_t multiplier;
  unsigned shift;

  int8_t apply(int8_t x) const { return saturate8(shift_right(multiplier * x, shift)); }
};

CatScale cat_scale(unsigned e, unsigned s) {
  if (e <= 7) return {int32_t{1} << (7 - e), std::min(s, 31u)};
  return {1, std::min(e - 7 + s, 31u)};
}

// dst[i] = scale.apply(src[i]) for i < count; a copy when the scale is 1.
void apply_run(int8_t* dst, const int8_t* src, std::int64_t count, const CatScale& scale) {
  if (scale.multiplier == 1 && scale.shift == 0) {
    std::memmove(dst, src, static_cast<std::size_t>(count));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) dst[i] = scale.apply(src[i]);
}

// Stores the low n bytes (1 to 8) of v at p, in memory order.
void store_low_bytes(int8_t* p, uint64_t v, int n) {
  if (n == 8) {
    std::memcpy(p, &v, 8);
    return;
  }
  if (n & 4) {
    const auto t = static_cast<uint32_t>(v);
    std::memcpy(p, &t, 4);
    p += 4;
    v >>= 32;
  }
  if (n & 2) {
    const auto t = static_cast<uint16_t>(v);
    std::memcpy(p, &t, 2);
    p += 2;
    v >>= 16;
  }
  if (n & 1) *p = static_cast<int8_t>(v);
}

// A plain right shift by s < 8 (multiplier 1) on eight bytes at once: with
// u = b + 128 (the byte's sign bit flipped), floor(b / 2^s) + 128 is
// (u >> s) + 128 - (128 >> s), at most 255, so no byte carries into the
// next.  A shift of 0 leaves the word as it is.
struct WordScale {
  unsigned shift = 0;
  uint64_t keep = ~uint64_t{0};
  uint64_t add = 0;

  static bool fits(const CatScale& scale) { return scale.multiplier == 1 && scale.shift < 8; }

  explicit WordScale(const CatScale& scale) : shift(scale.shift) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    keep = kOnes * (0xFFu >> shift);
    add = kOnes * (128 - (128u >> shift));
  }

  uint64_t apply(uint64_t v) const {
    constexpr uint64_t kSigns = 0x8080808080808080u;
    return ((((v ^ kSigns) >> shift) & keep) + add) ^ kSigns;
  }
};

// Lanes sl .. sl + n - 1 of every pixel of a source row (pixels of s_lanes
// bytes) to lanes dl .. dl + n - 1 of the same pixels of a destination row;
// n is 1 to 8 and both ranges stay in one pixel.
struct LaneRun {
  const int8_t* src;
  int s_lanes;
  int sl;
  int n;
  int dl;
  const CatScale* scale;

  // Pixels whose eight bytes from lane sl lie inside the source row.
  std::int64_t whole_loads(std::int64_t width) const {
    const std::int64_t room = std::int64_t{s_lanes} * width - sl - 8;
    return room < 0 ? 0 : room / s_lanes + 1;
  }
};

// A LaneRun on whole 64-bit words: the source word of pixel x, rescaled,
// cut to the run's lanes and moved to its place in the destination pixel.
struct WordRun {
  const int8_t* src;
  std::int64_t s_lanes;
  WordScale scale;
  uint64_t mask;
  unsigned to;

  explicit WordRun(const LaneRun& r)
      : src(r.src + r.sl), s_lanes(r.s_lanes), scale(*r.scale),
        mask(r.n < 8 ? (uint64_t{1} << (8 * r.n)) - 1 : ~uint64_t{0}),
        to(8 * static_cast<unsigned>(r.dl)) {}

  uint64_t at(std::int64_t x) const {
    uint64_t v;
    std::memcpy(&v, src + x * s_lanes, 8);
    return (scale.apply(v) & mask) << to;
  }
};

// Pixels 0 .. count - 1 of a destination row assembled from kRuns word runs.
// The same four pixels a step, for destination pixels of eight present
// lanes and sources of eight lanes a pixel: each 64-bit lane of a vector is
// one pixel's word.  Returns the pixels done.
#ifdef KVRA_SHAPE_AVX2

// A WordRun's constants in vectors.
struct WordRunVectors {
  const int8_t* src;
  __m128i shift, to;
  __m256i keep, add, mask;

  KVRA_TARGET_AVX2 explicit WordRunVectors(const WordRun& w)
      : src(w.src), shift(_mm_cvtsi32_si128(static_cast<int>(w.scale.shift))),
        to(_mm_cvtsi32_si128(static_cast<int>(w.to))),
        keep(_mm256_set1_epi64x(static_cast<long long>(w.scale.keep))),
        add(_mm256_set1_epi64x(static_cast<long long>(w.scale.add))),
        mask(_mm256_set1_epi64x(static_cast<long long>(w.mask))) {}

  // Pixels x to x + 3 of the run, as WordRun::at gives each.
  KVRA_TARGET_AVX2 __m256i at(std::int64_t x) const {
    const __m256i signs = _mm256_set1_epi8(static_cast<char>(0x80));
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * x));
    v = _mm256_srl_epi64(_mm256_xor_si256(v, signs), shift);
    v = _mm256_xor_si256(_mm256_add_epi8(_mm256_and_si256(v, keep), add), signs);
    return _mm256_sll_epi64(_mm256_and_si256(v, mask), to);
  }
};

template <int kRuns>
KVRA_TARGET_AVX2 std::int64_t word_pixels_avx2(int8_t* d, const WordRun& w0,
                                                                const WordRun& w1,
                                                                const WordRun& w2,
                                                                std::int64_t pixels) {
  const WordRunVectors v0(w0), v1(w1), v2(w2);
  std::int64_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    __m256i pixel = v0.at(x);
    if constexpr (kRuns > 1) pixel = _mm256_or_si256(pixel, v1.at(x));
    if constexpr (kRuns > 2) pixel = _mm256_or_si256(pixel, v2.at(x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8 * x), pixel);
  }
  return x;
}
#endif

template <int kRuns>
void word_pixels(int8_t* d, int d_lanes, int present, const LaneRun* runs, std::int64_t count) {
  const WordRun w0(runs[0]);
  const WordRun w1(runs[kRuns > 1 ? 1 : 0]);
  const WordRun w2(runs[kRuns > 2 ? 2 : 0]);
  std::int64_t x = 0;
#ifdef KVRA_SHAPE_AVX2
  if (kvra::uses_avx2() && d_lanes == 8 && present == 8 && w0.s_lanes == 8 && w1.s_lanes == 8 &&
      w2.s_lanes == 8)
    x = word_pixels_avx2<kRuns>(d, w0, w1, w2, count);
#endif
  for (; x < count; ++x) {
    uint64_t pixel = w0.at(x);
    if constexpr (kRuns > 1) pixel |= w1.at(x);
    if constexpr (kRuns > 2) pixel |= w2.at(x);
    store_low_bytes(d + x * d_lanes, pixel, present);
  }
}

// The first `present` lanes of every pixel of a destination row (pixels of
// d_lanes bytes), gathered from `count` runs that together cover them,
// rescaled.  Where one to three runs of plain shifts cover them and their
// eight bytes lie inside the source rows, a pixel is assembled in one 64-bit
// word and its `present` bytes are stored at once; the other pixels byte by
// byte.  The caller makes sure the rows are apart, so the order cannot
// matter.
void pixels_of_row(int8_t* d, int d_lanes, int present, const LaneRun* runs, int count,
                   std::int64_t width) {
  std::int64_t whole = count <= 3 ? width : 0;
  for (int r = 0; r < count; ++r)
    whole = WordScale::fits(*runs[r].scale) ? std::min(whole, runs[r].whole_loads(width)) : 0;
  if constexpr (std::endian::native != std::endian::little) whole = 0;
  if (whole > 0) {
    if (count == 1) word_pixels<1>(d, d_lanes, present, runs, whole);
    if (count == 2) word_pixels<2>(d, d_lanes, present, runs, whole);
    if (count == 3) word_pixels<3>(d, d_lanes, present, runs, whole);
  }
  for (std::int64_t x = whole; x < width; ++x)
    for (int r = 0; r < count; ++r) {
      const LaneRun& run = runs[r];
      for (int i = 0; i < run.n; ++i)
        d[x * d_lanes + run.dl + i] = run.scale->apply(run.src[x * run.s_lanes + run.sl + i]);
    }
}

// Row y of mode 1's output, group by group: channels below n1 from `a`, the
// rest from `b`, as runs that stay inside one group of each map.
void joined_row(const DstMap& out, const SrcMap& a, const SrcMap& b, int y, const CatScale& first,
                const CatScale& second) {
  const int n1 = a.channels;
  for (int g = 0; g < out.groups(); ++g) {
    const int present = std::min(8, out.channels - 8 * g);
    LaneRun runs[8];
    int count = 0;
    for (int o = 8 * g; o < 8 * g + present;) {
      const bool from_a = o < n1;
      const SrcMap& in = from_a ? a : b;
      const int c = from_a ? o : o - n1;
      const int n = std::min({8 * g + present - o, 8 - c % 8, from_a ? n1 - o : 8});
      runs[count++] = {&in.at(c - c % 8, y, 0), in.lanes(), c % 8, n, o - 8 * g,
                       from_a ? &first : &second};
      o += n;
    }
    pixels_of_row(&out.at(8 * g, y, 0), out.lanes(), present, runs, count, out.width);
  }
}

// The bytes a map's elements can lie at, relative to its base: lo..hi.
struct Span {
  std::int64_t lo, hi;
};

Span span_of(const SrcMap& m) {
  const std::int64_t rows = static_cast<std::int64_t>(m.stride) * m.groups() * (m.height - 1);
  const std::int64_t groups = static_cast<std::int64_t>(m.stride) * (m.groups() - 1);
  return {std::min<std::int64_t>(rows, 0) + std::min<std::int64_t>(groups, 0),
          std::max<std::int64_t>(rows, 0) + std::max<std::int64_t>(groups, 0) +
              std::int64_t{m.lanes()} * (m.width - 1) + std::min(m.channels - 1, 7)};
}

// Whether the maps share no byte (so that the order in which the output's
// elements are written cannot matter).  Empty maps share nothing.
bool apart(const SrcMap& a, const SrcMap& b) {
  if (a.width <= 0 || a.height <= 0 || a.channels <= 0) return true;
  if (b.width <= 0 || b.height <= 0 || b.channels <= 0) return true;
  const Span sa = span_of(a), sb = span_of(b);
  const auto pa = reinterpret_cast<std::uintptr_t>(a.base);
  const auto pb = reinterpret_cast<std::uintptr_t>(b.base);
  // [pa + lo_a, pa + hi_a] and [pb + lo_b, pb + hi_b], compared without
  // forming pointers outside the maps.
  const auto a0 = pa + static_cast<std::uintptr_t>(sa.lo), a1 = pa + static_cast<std::uintptr_t>(sa.hi);
  const auto b0 = pb + static_cast<std::uintptr_t>(sb.lo), b1 = pb + static_cast<std::uintptr_t>(sb.hi);
  return a1 < b0 || b1 < a0;
}

// Channels c0..c0 + count - 1 of pixel (x, y) of `in` to channels o0.. of
// `out`, in channel order as the element loop writes them, in runs that
// stay inside one group of both maps.  The runs are plain ascending loops,
// so that a source overlapping the output reads what the element loop
// would have read.
void channels_of_pixel(const DstMap& out, int o0, const SrcMap& in, int c0, int count, int y,
                       int x, const CatScale& scale) {
  while (count > 0) {
    const int n = std::min({count, 8 - c0 % 8, 8 - o0 % 8});
    int8_t* d = &out.at(o0, y, x);
    const int8_t* s = &in.at(c0, y, x);
    for (int i = 0; i < n; ++i) d[i] = scale.apply(s[i]);
    c0 += n;
    o0 += n;
    count -= n;
  }
}

SrcMap as_source(const DstMap& m) { return {m.base, m.width, m.height, m.channels, m.stride}; }

void clean(int8_t* dst, std::int64_t groups, std::int64_t rows, std::int64_t stride) {
  arm64_clean_dcache_area(dst, block_bytes(groups, rows, stride));
}

}  // namespace

void cpu_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                      int channels, int factor, int src_stride,
                      int dst_stride) {
  const int w = *width;
  const int h = *height;
  const int f = factor;
  *width = to_int(std::int64_t{f} * w);
  *height = to_int(std::int64_t{f} * h);
  if (f < 1 || channels < 1) return;

  const std::int64_t area = std::int64_t{f} * f;
  const int out_channels = static_cast<int>(channels / area);
  const SrcMap in{src, w, h, channels, src_stride};
  const std::int64_t rows_bytes = std::int64_t{f} * h * dst_stride;
  const bool one_group = in.groups() == 1;

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int i = 0; i < f; ++i)
        for (int j = 0; j < f; ++j)
          for (int m = 0; m < out_channels; ++m) {
            const int c = static_cast<int>(area * m + std::int64_t{f} * i + j);
            const std::ptrdiff_t at = m + std::ptrdiff_t{dst_stride} * (std::int64_t{f} * y + i) +
                                      std::ptrdiff_t{out_channels} * (std::int64_t{f} * x + j);
            dst[at] = in.at(c, y, x);
          }
    if (!one_group) clean(dst, 1, 1, rows_bytes);
  }
  if (one_group) clean(dst, 1, 1, rows_bytes);
}

void cpu_cat(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const uint8_t* param, int c1, int w1, int /*h1*/, int c2,
             int w2, int /*h2*/, int mode, int stride) {
  const CatScale first = cat_scale(param[2], param[0]);
  const CatScale second = cat_scale(param[2], param[1]);
  const int h = *height;

  if (mode == 1) {
    const int w = *width;
    const int n1 = std::max(c1, 0);
    const int n2 = std::max(c2, 0);
    const SrcMap a{src0, w, h, n1, stride};
    const SrcMap b{src1, w, h, n2, stride};
    // The joined count saturates: two counts near INT_MAX must not overflow.
    const int total = static_cast<int>(std::min<std::int64_t>(std::int64_t{n1} + n2, INT_MAX));
    const DstMap out{dst, w, h, total, stride};
    // Whole groups on both sides, output block rows that do not overlap one
    // another, inputs apart from the output: each output block row is one
    // input block row, rescaled.
    if (w > 0 && n1 % 8 == 0 && n2 % 8 == 0 && n1 > 0 && n2 > 0 && stride >= 8 * std::int64_t{w} &&
        apart(as_source(out), a) && apart(as_source(out), b)) {
      const int g1 = n1 / 8, g2 = n2 / 8;
      for (int y = 0; y < h; ++y) {
        for (int g = 0; g < g1; ++g) apply_run(&out.at(8 * g, y, 0), &a.at(8 * g, y, 0), 8 * std::int64_t{w}, first);
        for (int g = 0; g < g2; ++g)
          apply_run(&out.at(n1 + 8 * g, y, 0), &b.at(8 * g, y, 0), 8 * std::int64_t{w}, second);
      }
      clean(dst, out.groups(), h, stride);
      return;
    }
    // The same, with groups that do not line up: each row as runs of the
    // same lanes of every pixel.
    if (w > 0 && stride >= std::int64_t{out.lanes()} * w && apart(as_source(out), a) &&
        apart(as_source(out), b)) {
      for (int y = 0; y < h; ++y) {
        joined_row(out, a, b, y, first, second);
      }
      clean(dst, out.groups(), h, stride);
      return;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        channels_of_pixel(out, 0, a, 0, n1, y, x, first);
        channels_of_pixel(out, n1, b, 0, n2, y, x, second);
      }
    clean(dst, out.groups(), h, stride);
    return;
  }

  // Along the width: both inputs and the output share c1 channels and the
  // height; only the widths differ.
  const int n = std::max(c1, 0);
  const int wa = std::max(w1, 0);
  const int wb = std::max(w2, 0);
  *width = to_int(std::int64_t{w1} + w2);
  *height = h;
  const SrcMap a{src0, wa, h, n, stride};
  const SrcMap b{src1, wb, h, n, stride};
  const DstMap out{dst, to_int(std::int64_t{wa} + wb), h, n, stride};
  // Output block rows that do not overlap one another, inputs apart from the
  // output: each output block row is the two input block rows one after the
  // other.
  // A last group with fewer channels than lanes takes the present lanes of
  // each pixel.
  if (n > 0 && std::int64_t{wa} + wb <= out.width &&
      stride >= std::int64_t{out.lanes()} * out.width &&
      apart(as_source(out), a) && apart(as_source(out), b)) {
    const int lanes = out.lanes();
    for (int y = 0; y < h; ++y)
      for (int g = 0; g < out.groups(); ++g) {
        const int present = std::min(8, n - 8 * g);
        if (present == lanes) {
          if (wa > 0) apply_run(&out.at(8 * g, y, 0), &a.at(8 * g, y, 0), std::int64_t{lanes} * wa, first);
          if (wb > 0) apply_run(&out.at(8 * g, y, wa), &b.at(8 * g, y, 0), std::int64_t{lanes} * wb, second);
          continue;
        }
        const LaneRun from_a{&a.at(8 * g, y, 0), lanes, 0, present, 0, &first};
        const LaneRun from_b{&b.at(8 * g, y, 0), lanes, 0, present, 0, &second};
        if (wa > 0) pixels_of_row(&out.at(8 * g, y, 0), lanes, present, &from_a, 1, wa);
        if (wb > 0) pixels_of_row(&out.at(8 * g, y, wa), lanes, present, &from_b, 1, wb);
      }
    clean(dst, out.groups(), h, stride);
    return;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < wa; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, x) = first.apply(a.at(c, y, x));
    for (int x = 0; x < wb; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, wa + x) = second.apply(b.at(c, y, x));
  }
  clean(dst, out.groups(), h, stride);
}
