// zorv_conv2d's layer path: the plan's checks, the plain loops and the
// choice of kernels.  See conv2d_direct.h; the kernels per instruction set
// are conv2d_direct_avx2.cpp and conv2d_direct_avx512.cpp.

#include "layers/direct/conv2d_direct.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/fast_engine.h"
#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "layers/direct/direct_common.h"
#include "layers/direct/direct_stage.h"

namespace kvra::accel {

using namespace conv_kernels;

namespace conv_kernels {

const ConvKernels* kernels_for_tests = nullptr;

const ConvKernels* kernels_for(Isa isa) {
#ifdef KVRA_X86
  switch (isa) {
    case Isa::portable: return &kPortableKernels;
    case Isa::avx2: return &kAvx2Kernels;
    case Isa::avx512: return &kAvx512Kernels;
  }
#endif
  (void)isa;
  return nullptr;
}

}  // namespace conv_kernels

namespace {

// The kernels direct_conv takes now.
const ConvKernels* active_kernels() {
  return kernels_for_tests != nullptr ? kernels_for_tests : kernels_for(active_isa);
}

// Where a block's requantisation bytes and bias lie: after nine taps.
constexpr int kNineTaps = 9;
// The bytes a kernel-3 parameter write copies (both kernels' chains write so).
constexpr uint64_t kBlockWriteBytes = (3 * 3 * 64 + 16) / 8 * 8;

int64_t block_count(const LayerPlan& L) {
  return L.out_groups * (L.kernel == 1 ? tiles_of(L) : L.in_groups);
}

// Input lane i of pixel (r, c) of group ig; zero outside the map and past the
// source's channels.
int32_t input_byte(const LayerPlan& L, int64_t r, int64_t c, int64_t ig, int i) {
  if (r < 0 || r >= L.in_height || c < 0 || c >= L.in_width || i >= L.in_lanes) return 0;
  return L.src[L.src_stride * (r * L.in_groups + ig) + c * L.in_lanes + i];
}

// The shapes the layer path is built and tested for.
bool supported_shape(const LayerPlan& L) {
  const bool form = (L.kernel == 1 && L.pad == 0) || (L.kernel == 3 && L.pad == 1);
  return form && (L.step == 1 || L.step == 2) && L.in_groups >= 1 && L.out_groups >= 1 &&
         L.in_lanes >= 1 && L.out_lanes >= 1 && L.out_width >= 1 && L.out_height >= 1 &&
         L.in_height >= 1 && L.in_width >= 1 && L.run.width <= P_AI_LINE_BUF;
}

// Every group's written row stays in its own segment, and every bank the
// plan names exists.
bool lines_fit(const LayerPlan& L) {
  const int64_t segment = kBankSlots / L.pack;
  if (L.in_width + 2 * int64_t{L.pad} > segment) return false;
  const int64_t last_bank =
      L.kernel == 1 ? 3 * ((tiles_of(L) - 1) / L.pack) + 2
                    : ring_depth(L.kernel) * ((L.in_groups - 1) / L.pack) + ring_depth(L.kernel) - 1;
  return last_bank < kBanks;
}

bool transfers_aligned(const LayerPlan& L) {
  return rows_aligned(L.src, L.src_stride) && rows_aligned(L.dst, L.dst_stride);
}

bool blocks_usable(const LayerPlan& L) {
  const int64_t blocks = block_count(L);
  for (int64_t b = 0; b < blocks; ++b)
    if (L.para[b] == nullptr || !aligned16(L.para[b])) return false;
  if (L.kernel != 1) return true;
  // Kernel 1 reads only taps 5, 0 and 2 of the lines of groups that exist:
  // any other weight would meet a neighbouring pixel or a line never written.
  const int64_t tiles = tiles_of(L);
  for (int64_t og = 0; og < L.out_groups; ++og)
    for (int64_t t = 0; t < tiles; ++t) {
      const int8_t* block = L.para[og * tiles + t];
      for (int tap = 0; tap < kNineTaps; ++tap) {
        const int64_t slot = tap == 5 ? 0 : tap == 0 ? 1 : tap == 2 ? 2 : -1;
        if (slot >= 0 && 3 * t + slot < L.in_groups) continue;
        uint64_t any = 0;
        for (int k = 0; k < 64; k += 8) {
          uint64_t word;
          std::memcpy(&word, block + 64 * tap + k, 8);
          any |= word;
        }
        if (any != 0) return false;
      }
    }
  return true;
}

// The largest byte of the source's rows read unsigned, or -1 when one is
// negative.
int source_bound(const LayerPlan& L) {
  uint8_t largest = 0;
  if (const ConvKernels* k = active_kernels()) {
    largest = k->largest_source_byte(L);
  } else {
    const int64_t bytes = L.in_width * int64_t{L.in_lanes};
    for (int64_t row = 0; row < L.in_height * L.in_groups; ++row) {
      const auto* p = reinterpret_cast<const uint8_t*>(L.src + L.src_stride * row);
      for (int64_t k = 0; k < bytes; ++k) largest = std::max(largest, p[k]);
    }
  }
  return largest >= 0x80 ? -1 : largest;
}

bool regions_apart(const LayerPlan& L) {
  if (L.dst_stride < delivered_of(L) * L.out_lanes) return false;
  if (L.src_stride < 0) return false;
  const std::size_t src_bytes =
      map_span(L.src_stride, L.in_height * L.in_groups, L.in_width * int64_t{L.in_lanes});
  return apart(L.src, src_bytes, destination_of(L));
}

}  // namespace

// The kernels' scratch memory a call needs.
namespace {
std::size_t packed_bytes(const LayerPlan& L) {
  return static_cast<std::size_t>((L.out_groups + 3) / 4 * 4) * taps_of(L) * L.in_groups * 64;
}
std::size_t widened_bytes(const LayerPlan& L) {
  return L.in_lanes == 8 ? 0
                         : static_cast<std::size_t>(L.kernel * L.in_groups * L.in_width * 8);
}
}  // namespace

WrittenRegion destination_of(const LayerPlan& L) {
  if (L.out_height < 1 || L.out_width < 1 || L.out_groups < 1) return {L.dst, 0};
  return {L.dst,
          map_span(L.dst_stride, L.out_height * L.out_groups, delivered_of(L) * L.out_lanes)};
}

bool direct_conv_takes(const LayerPlan& L, int* bound) {
  if (!(L.dst != nullptr && L.src != nullptr && L.para != nullptr && supported_shape(L) &&
        lines_fit(L) && transfers_aligned(L) && packed_bytes(L) <= kPackedBytes &&
        L.out_groups <= kMaxOutGroups &&
        widened_bytes(L) <= kWidenedBytes && regions_apart(L) && blocks_usable(L)))
    return false;
  *bound = source_bound(L);
  return *bound >= 0;
}

namespace conv_kernels {

// Each pixel comes from one 8-byte load with the bytes past its lanes
// masked off, where the load stays inside the row; the last pixels byte by
// byte.
InputView widened_rows(const LayerPlan& L, int64_t top, int8_t* widened) {
  const int64_t group_bytes = L.in_width * 8;
  const int lanes = L.in_lanes;
  const uint64_t mask = (uint64_t{1} << (8 * lanes)) - 1;
  const int64_t row_bytes = L.in_width * int64_t{lanes};
  const int64_t loadable = row_bytes >= 8 ? (row_bytes - 8) / lanes + 1 : 0;
  for (int64_t r = std::max<int64_t>(top, 0); r < std::min(top + L.kernel, L.in_height); ++r)
    for (int64_t g = 0; g < L.in_groups; ++g) {
      const int8_t* from = L.src + L.src_stride * (r * L.in_groups + g);
      int8_t* to = widened + group_bytes * ((r - top) * L.in_groups + g);
      int64_t c = 0;
      for (; c < loadable; ++c) {
        uint64_t word;
        std::memcpy(&word, from + c * lanes, 8);
        word &= mask;
        std::memcpy(to + 8 * c, &word, 8);
      }
      for (; c < L.in_width; ++c) {
        uint64_t word = 0;
        std::memcpy(&word, from + c * lanes, static_cast<std::size_t>(lanes));
        std::memcpy(to + 8 * c, &word, 8);
      }
    }
  return {widened, group_bytes * L.in_groups, group_bytes, top};
}

const int8_t* line_slot(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t j,
                        int64_t ig, int8_t (&pixel)[8]) {
  if (r < 0 || r >= L.in_height) return nullptr;
  const int64_t c = j - L.pad;
  if (j >= L.in_width + 2 * int64_t{L.pad})
    return emu_line_buf + 8 * (int64_t{rings.line(ig, r)} + j);
  if (c < 0 || c >= L.in_width) return nullptr;
  std::memset(pixel, 0, sizeof pixel);
  std::memcpy(pixel, L.src + L.src_stride * (r * L.in_groups + ig) + c * L.in_lanes,
              static_cast<std::size_t>(L.in_lanes));
  return pixel;
}

void extra_pixel(const LayerPlan& L, const RowRings& rings, int64_t y, int64_t og, int64_t q,
                 int8_t* out) {
  int32_t sum[8] = {};
  int8_t pixel[8];
  for (int ky = 0; ky < L.kernel; ++ky)
    for (int kx = 0; kx < L.kernel; ++kx)
      for (int64_t ig = 0; ig < L.in_groups; ++ig) {
        const int8_t* in = line_slot(L, rings, y * L.step + ky - L.pad, q + kx, ig, pixel);
        if (in == nullptr) continue;
        const int8_t* w = block_of(L, og, ig) + 64 * tap_of(L, ig, ky, kx);
        for (int o = 0; o < 8; ++o)
          for (int i = 0; i < 8; ++i) sum[o] += in[i] * w[8 * o + i];
      }
  for (int o = 0; o < L.out_lanes; ++o) out[o] = nine_tap_output_byte(sum[o], last_block_of(L, og), o);
}

}  // namespace conv_kernels

// The pixels a read delivers past the row's end.  Kernel 1's runs never
// reach their slots, which keep what the output buffer held before the
// driver; kernel 3's reach them while their windows end within two slots
// past the padded row (run positions up to W + 2p), and they are the
// output stage of those windows.
void write_delivered_extra(const LayerPlan& L, const RowRings& rings) {
  const int64_t computed_slots = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = L.out_width; x < delivered_of(L); ++x) {
        const int64_t q = x * L.step;  // output buffer slot
        int8_t* out = output_pixel(L, y, og, x);
        if (q >= computed_slots)
          std::memcpy(out, emu_out_buf + 8 * q, static_cast<std::size_t>(L.out_lanes));
        else
          extra_pixel(L, rings, y, og, q, out);
      }
}

void direct_conv_reference(const LayerPlan& L, const RowRings& rings) {
  const int k = L.kernel, s = L.step, p = L.pad;
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = 0; x < L.out_width; ++x)
        for (int o = 0; o < L.out_lanes; ++o) {
          int32_t sum = 0;
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
              for (int64_t ig = 0; ig < L.in_groups; ++ig) {
                const int8_t* w = block_of(L, og, ig) + 64 * tap_of(L, ig, ky, kx) + 8 * o;
                for (int i = 0; i < 8; ++i)
                  sum += input_byte(L, y * s + ky - p, x * s + kx - p, ig, i) * w[i];
              }
          output_pixel(L, y, og, x)[o] = nine_tap_output_byte(sum, last_block_of(L, og), o);
        }
  write_delivered_extra(L, rings);
}

WorkCounts plain_conv_counts(const LayerPlan& L) {
  return stream_layer_counts(L, L.kernel == 1 ? tiles_of(L) : L.in_groups, kBlockWriteBytes);
}


void direct_conv(const LayerPlan& L, const RowRings& rings, int bound) {
  if (const ConvKernels* k = active_kernels())
    k->conv(L, rings, bound);
  else
    direct_conv_reference(L, rings);
}

}  // namespace kvra::accel
