// The fused drivers' layer path.  See fused_direct.h.

#include "layers/direct/fused_direct.h"

#include <algorithm>
#include <cstring>

#include "emu/kvra_emu.h"
#include "layers/accel/conv2d.h"
#include "layers/direct/add_direct.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/depthwise_direct.h"
#include "layers/direct/direct_common.h"

namespace kvra::accel {

namespace {

// The scratch maps, set aside once: an intermediate map of 52 x 52 pixels
// and 64 channels takes 173 kB, the largest of the network's fused calls.
constexpr std::size_t kScratchBytes = std::size_t{1} << 20;
alignas(64) int8_t scratch_maps[2][kScratchBytes];
// The addend, copied into the destination's layout for the add (whose
// operands share one row stride).
alignas(64) int8_t addend_copy[kScratchBytes];

// The widest row: the first stage's padded row and its run stay within a
// bank and the run's width register.
constexpr int kMaxWidth = kBankSlots - 4;

int64_t groups_of(int channels) { return (int64_t{channels} + 7) / 8; }
int lanes_of(int channels) { return std::min(channels, 8); }

// Row stride of an intermediate map: eight lanes of each delivered pixel.
int64_t intermediate_stride(int width) { return delivered_pixels(width) * 8; }

// The plan of the standalone driver that computes `stage` with stride 1 and
// padding (k - 1) / 2 (set_up_layer's, without its descriptor writes).
LayerPlan stage_plan(const FusedLayer& f, const FusedStage& stage, int8_t* dst,
                     int64_t dst_stride, int out_lanes, const int8_t* src, int64_t src_stride,
                     int in_lanes) {
  LayerPlan p{};
  p.dst = dst;
  p.src = src;
  p.para = stage.para;
  p.kernel = stage.kernel;
  p.step = 1;
  p.pad = (stage.kernel - 1) / 2;
  p.in_width = f.width;
  p.in_height = f.height;
  p.out_width = f.width;
  p.out_height = f.height;
  p.in_groups = groups_of(stage.in_channels);
  p.out_groups = groups_of(stage.out_channels);
  p.src_stride = src_stride;
  p.dst_stride = dst_stride;
  p.run = run_shape(stage.kernel, f.width, p.pad);
  p.pack = packing_factor(p.run.width);
  p.in_lanes = in_lanes;
  p.out_lanes = out_lanes;
  return p;
}

// Stage n's input map: the source for the first, else the scratch map the
// stage before wrote.
struct MapView {
  const int8_t* base;
  int64_t stride;
  int lanes;
};
MapView input_of(const FusedLayer& f, int n) {
  if (n == 0) return {f.src, f.src_stride, lanes_of(f.stages[0].in_channels)};
  return {scratch_maps[(n - 1) % 2], intermediate_stride(f.width), 8};
}

// The last stage's plan: into the destination, or with an addend into the
// scratch map its input is not in, laid out as the destination, for the add.
LayerPlan last_plan(const FusedLayer& f) {
  const int n = f.count - 1;
  const FusedStage& s = f.stages[n];
  const MapView in = input_of(f, n);
  const int lanes = lanes_of(s.out_channels);
  int8_t* dst = f.addend != nullptr ? scratch_maps[n % 2] : f.dst;
  return stage_plan(f, s, dst, f.dst_stride, lanes, in.base, in.stride, in.lanes);
}

AddCall add_call_of(const FusedLayer& f) {
  const FusedStage& s = f.stages[f.count - 1];
  return AddCall{f.dst,  scratch_maps[(f.count - 1) % 2], addend_copy, f.add_block, f.width,
                 f.height, groups_of(s.out_channels),       lanes_of(s.out_channels),
                 static_cast<int>(f.dst_stride)};
}

// The add's maps' bytes in the destination's layout.
std::size_t add_map_bytes(const FusedLayer& f) {
  const FusedStage& s = f.stages[f.count - 1];
  return map_span(f.dst_stride, f.height * groups_of(s.out_channels),
                  delivered_pixels(f.width) * lanes_of(s.out_channels));
}

// Whether the standalone layer path takes the stage's plan; `bound` gets the
// convolution's source bound.
bool stage_taken(const LayerPlan& L, bool depthwise, int* bound) {
  if (depthwise) return direct_depthwise_takes(L);
  return direct_conv_takes(L, bound);
}

void compute_stage(const LayerPlan& L, bool depthwise, int bound) {
  const RowRings rings = rings_of(L);
  if (depthwise)
    direct_depthwise(L, rings);
  else
    direct_conv(L, rings, bound);
}

// The blocks a stage's chains load, with the bytes each write copies.
int64_t block_count(const FusedStage& s) {
  const int64_t in = groups_of(s.in_channels), out = groups_of(s.out_channels);
  if (s.depthwise) return out;
  return out * (s.kernel == 1 ? (in + 2) / 3 : in);
}
uint64_t block_write_bytes(const FusedStage& s) {
  return parameter_write_bytes(s.depthwise ? s.kernel : s.kernel == 1 ? 3 : s.kernel);
}

// Channel counts and heights far past any line memory plan's, so that no
// byte count below can overflow.
constexpr int kMaxChannels = 1 << 12;
constexpr int kMaxHeight = 1 << 20;

bool stage_shape_taken(const FusedStage& s) {
  if (s.para == nullptr || s.in_channels < 1 || s.out_channels < 1 ||
      s.in_channels > kMaxChannels || s.out_channels > kMaxChannels)
    return false;
  return s.depthwise ? s.kernel == 3 : (s.kernel == 1 || s.kernel == 3);
}

// The host memory the plain driver reads all through its loop, apart from
// what it writes, aligned as its transfers want it.
bool maps_usable(const FusedLayer& f) {
  const FusedStage& first = f.stages[0];
  const FusedStage& last = f.stages[f.count - 1];
  const WrittenRegion dst = fused_destination_of(f);
  const int64_t rows_out = int64_t{f.height} * groups_of(last.out_channels);
  const int out_lanes = lanes_of(last.out_channels);
  if (!rows_aligned(f.src, f.src_stride) || !rows_aligned(f.dst, f.dst_stride)) return false;
  if (f.src_stride < 0 || f.dst_stride < delivered_pixels(f.width) * out_lanes) return false;
  const std::size_t src_bytes =
      map_span(f.src_stride, int64_t{f.height} * groups_of(first.in_channels),
               int64_t{f.width} * lanes_of(first.in_channels));
  if (!apart(f.src, src_bytes, dst)) return false;
  for (int n = 0; n < f.count; ++n) {
    const FusedStage& s = f.stages[n];
    for (int64_t b = 0; b < block_count(s); ++b)
      if (s.para[b] == nullptr || !aligned16(s.para[b]) ||
          !apart(s.para[b], block_write_bytes(s), dst))
        return false;
  }
  if (f.addend == nullptr) return true;
  if (!rows_aligned(f.addend, f.src_stride) || f.dst_stride > int64_t{1} << 24) return false;
  if (f.add_block == nullptr || !aligned16(f.add_block) ||
      !apart(f.add_block, parameter_write_bytes(1), dst))
    return false;
  return apart(f.addend, map_span(f.src_stride, rows_out, int64_t{f.width} * out_lanes), dst);
}

}  // namespace

WrittenRegion fused_destination_of(const FusedLayer& f) {
  const FusedStage& last = f.stages[f.count - 1];
  const int64_t rows = int64_t{f.height} * groups_of(last.out_channels);
  if (rows < 1 || f.width < 1) return {f.dst, 0};
  return {f.dst, map_span(f.dst_stride, rows,
                          delivered_pixels(f.width) * lanes_of(last.out_channels))};
}

bool fused_direct_prepare(const FusedLayer& f) {
  if (f.count < 1 || f.count > 3 || (f.count == 1 && f.addend == nullptr) || f.width < 1 ||
      f.width > kMaxWidth || f.height < 1 || f.height > kMaxHeight ||
      f.dst == nullptr || f.src == nullptr)
    return false;
  for (int n = 0; n < f.count; ++n)
    if (!stage_shape_taken(f.stages[n])) return false;
  if (!maps_usable(f)) return false;
  const int64_t stride = intermediate_stride(f.width);
  for (int n = 0; n + 1 < f.count; ++n) {
    const FusedStage& s = f.stages[n];
    if (static_cast<std::size_t>(stride * f.height * groups_of(s.out_channels)) > kScratchBytes)
      return false;
    const MapView in = input_of(f, n);
    const LayerPlan L =
        stage_plan(f, s, scratch_maps[n % 2], stride, 8, in.base, in.stride, in.lanes);
    int bound = 0;
    if (!stage_taken(L, s.depthwise, &bound)) return false;
    compute_stage(L, s.depthwise, bound);
  }
  const FusedStage& last = f.stages[f.count - 1];
  const LayerPlan L = last_plan(f);
  if (f.addend != nullptr && add_map_bytes(f) > kScratchBytes) return false;
  int bound = 0;
  if (!stage_taken(L, last.depthwise, &bound)) return false;
  return f.addend == nullptr || direct_add_takes(add_call_of(f));
}

const int8_t* fused_intermediate_row(const FusedLayer& f, int n, int64_t row, int64_t group) {
  const int64_t stride = intermediate_stride(f.width);
  return scratch_maps[n % 2] + stride * (row * groups_of(f.stages[n].out_channels) + group);
}

DeliveredExtra delivered_extra_now(const FusedLayer& f) {
  DeliveredExtra e{};
  const int64_t extra = delivered_pixels(f.width) - f.width;
  std::memcpy(e.bytes, emu_out_buf + 8 * int64_t{f.width}, static_cast<std::size_t>(8 * extra));
  return e;
}

void fused_direct_finish(const FusedLayer& f, const DeliveredExtra& extra) {
  const FusedStage& last = f.stages[f.count - 1];
  const LayerPlan L = last_plan(f);
  int bound = 0;
  stage_taken(L, last.depthwise, &bound);  // its source's bound, as prepare found it
  compute_stage(L, last.depthwise, bound);
  if (f.addend != nullptr) {
    const int64_t rows = f.height * L.out_groups;
    for (int64_t r = 0; r < rows; ++r)
      std::memcpy(addend_copy + f.dst_stride * r, f.addend + f.src_stride * r,
                  static_cast<std::size_t>(f.width * L.out_lanes));
    direct_add(add_call_of(f));
  }
  // The pixels past each row's end: the output buffer's, not what the
  // standalone paths made of their own line memory.
  const int lanes = L.out_lanes;
  const int64_t rows = f.height * L.out_groups;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t x = f.width; x < delivered_pixels(f.width); ++x)
      std::memcpy(f.dst + f.dst_stride * r + x * lanes, extra.bytes + 8 * (x - f.width),
                  static_cast<std::size_t>(lanes));
}

}  // namespace kvra::accel
