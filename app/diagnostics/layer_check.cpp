#include "app/diagnostics/layer_check.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <cstring>

#include "layers/ref/conv_lut_ref.h"
#include "layers/ref/conv_chain_ref.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/convtranspose_ref.h"
#include "layers/ref/dense_ref.h"
#include "layers/ref/depthwise_chain_ref.h"
#include "layers/ref/depthwise_ref.h"
#include "layers/ref/lut_ref.h"
#include "layers/ref/pool_ref.h"
#include "layers/ref/shape_ref.h"

namespace kvra {
namespace {

// The differences twin - driver a layer may show.
struct Rounding {
  int low;
  int high;
  bool high_only_where_negative;  // `high` only where the driver's value is negative
  const int8_t* lut = nullptr;    // or: the table entries of adjacent negative values
};

struct CheckState {
  std::span<const LayerCall> layers;
  PassArguments pass{};
  std::vector<int8_t> scratch;
  std::vector<LayerVerdict> verdicts;
  // Per call, the weight table with the trailer bytes its builder replaced
  // (conv, dw); empty for the others.  For a convolution requantised per
  // group of 8 outputs, one table per group instead, one after the other:
  // the group's weights and biases (zero-padded to 8 outputs) and a trailer
  // holding the group's own requantisation bytes.
  std::vector<std::vector<int8_t>> twin_tables;
  std::vector<int8_t> group_scratch;  // one group's output of such a twin
  std::vector<LayerStages> stages;
  // Per call the twin tables of its stages (the chains); empty for the others.
  std::vector<std::vector<std::vector<int8_t>>> stage_tables;
};

CheckState state;

bool is(const LayerCall& call, const char* driver) { return std::strcmp(call.driver, driver) == 0; }

// The library's drivers that run on the host: their twin is the code they run.
bool runs_on_host(const LayerCall& call) {
  if (call.op == LayerOp::kClip || call.op == LayerOp::kFlatten) return true;
  for (const char* d : {"zorv_relu", "zorv_shift", "zorv_sub", "zorv_mul", "zorv_move",
                        "zorv_transpose", "zorv_split", "zorv_roll", "zorv_window_partition",
                        "zorv_pixelshuffle"})
    if (is(call, d)) return true;
  return false;
}

// The chains whose inner maps agree with their twins' (see layer_check.h).
bool is_chain(const LayerCall& call) {
  return is(call, "zorv_conv2dx2") || is(call, "zorv_conv2dx3") ||
         is(call, "zorv_depthwiseconv2d_conv2d") || is(call, "zorv_conv2d_depthwiseconv2d_conv2d");
}

bool chain_comparable(const LayerStages& st) {
  if (st.stages < 2) return false;
  for (int k = 0; k < st.stages; ++k) {
    if (st.tables[k] == nullptr || st.build[k][3] != 64) return false;
    if (k + 1 < st.stages && st.build[k][6] < 0) return false;
  }
  return true;
}

// The drivers of the library with a twin of documented rounding.
bool library_twin(const LayerCall& call, const LayerStages& st) {
  if (is(call, "zorv_linear") || is(call, "zorv_lut") || is(call, "zorv_convtranspose2d") ||
      is(call, "zorv_conv2d_add"))
    return true;
  if (is(call, "zorv_sigmoid")) return true;
  if (is(call, "zorv_batchnorm2d")) return call.args[0] <= 27;
  if (is(call, "zorv_avgpool2d")) return call.args[0] >= 1 && call.args[0] <= 3;
  if (is(call, "zorv_conv2d_lut")) return st.lut != nullptr;
  if (is_chain(call)) return chain_comparable(st);
  return false;
}

bool has_twin(const LayerCall& call, const LayerStages& st) {
  if (call.op == LayerOp::kLibrary) return library_twin(call, st);
  return call.op != LayerOp::kClip && call.op != LayerOp::kFlatten;
}

Rounding rounding_of(const LayerCall& call, const LayerStages& st) {
  if (call.op == LayerOp::kLibrary) {
    if (is(call, "zorv_linear") || is(call, "zorv_lut") || is(call, "zorv_sigmoid"))
      return {0, 0, false};
    if (is(call, "zorv_conv2d_lut")) return {0, 0, false, *st.lut};
    return {0, 1, true};
  }
  switch (call.op) {
    case LayerOp::kConv:
    case LayerOp::kDepthwise:
      return {0, 1, true};
    case LayerOp::kAdd:
    case LayerOp::kCat:
    case LayerOp::kSigmoid:
      return {-1, 0, false};
    default:
      return {0, 0, false};
  }
}

// The trailer bytes the builder takes from its arguments (out_scale,
// add_scale, the clamps), not from the table.
void set_block_bytes(const LayerCall& call, int8_t* trailer) {
  trailer[4] = static_cast<int8_t>(call.out_mult);
  trailer[5] = static_cast<int8_t>(call.add_mult);
  trailer[6] = static_cast<int8_t>(call.block_hi);
  trailer[7] = static_cast<int8_t>(call.block_lo);
}

// Weights per output channel: cin * k * k for an ordinary convolution
// (args: k, cin, cout), k * k for a depthwise one.
long weights_per_output(const LayerCall& call) {
  const long k = call.args[0];
  return call.op == LayerOp::kDepthwise ? k * k : static_cast<long>(call.args[1]) * k * k;
}

// Whether a convolution's table (ordinary or depthwise) ends in four
// requantisation bytes per group of 8 outputs after its trailer
// (requant=group).
bool grouped_layer(const LayerCall& call) {
  if (call.op != LayerOp::kConv && call.op != LayerOp::kDepthwise) return false;
  const long cout = call.args[2];
  const long groups = (cout + 7) / 8;
  return call.table_bytes == cout * weights_per_output(call) + cout + 8 + 4 * groups;
}

bool grouped_conv(const LayerCall& call) {
  return call.op == LayerOp::kConv && grouped_layer(call);
}

bool grouped_depthwise(const LayerCall& call) {
  return call.op == LayerOp::kDepthwise && grouped_layer(call);
}

// The table a convolution's twin must read to compute what the driver's
// blocks compute.
std::vector<int8_t> twin_table(const LayerCall& call) {
  const bool library_conv = call.op == LayerOp::kLibrary &&
                            (is(call, "zorv_convtranspose2d") || is(call, "zorv_conv2d_add") ||
                             is(call, "zorv_conv2d_lut"));
  if (call.op != LayerOp::kConv && call.op != LayerOp::kDepthwise && !library_conv) return {};
  if (call.table == nullptr || call.table_bytes < 8) return {};
  if (!grouped_layer(call)) {
    std::vector<int8_t> table(call.table, call.table + call.table_bytes);
    set_block_bytes(call, table.data() + table.size() - 8);
    return table;
  }
  const int cout = call.args[2];
  const int groups = (cout + 7) / 8;
  const long per = weights_per_output(call);
  if (call.op == LayerOp::kDepthwise) {
    // Output channel m of a depthwise layer reads only its own weights (and
    // input channel m mod cin), so group g's twin is the whole layer's with
    // group g's bytes in the trailer, of which the group's 8 outputs are kept.
    const long whole = cout * per + cout + 8;
    const int8_t* group_bytes = call.table + whole;
    std::vector<int8_t> tables(static_cast<std::size_t>(whole * groups));
    for (int g = 0; g < groups; ++g) {
      int8_t* t = tables.data() + whole * g;
      std::copy(call.table, call.table + whole, t);
      std::copy(group_bytes + 4 * g, group_bytes + 4 * g + 4, t + whole - 8);
      set_block_bytes(call, t + whole - 8);
    }
    return tables;
  }
  const int8_t* weights = call.table;
  const int8_t* biases = weights + cout * per;
  const int8_t* group_bytes = biases + cout + 8;
  const long one = 8 * per + 8 + 8;
  std::vector<int8_t> tables(static_cast<std::size_t>(one * groups), 0);
  for (int g = 0; g < groups; ++g) {
    int8_t* t = tables.data() + one * g;
    const int n = std::min(8, cout - 8 * g);
    std::copy(weights + 8 * g * per, weights + (8 * g + n) * per, t);
    std::copy(biases + 8 * g, biases + 8 * g + n, t + 8 * per);
    int8_t* trailer = t + 8 * per + 8;
    std::copy(group_bytes + 4 * g, group_bytes + 4 * g + 4, trailer);
    set_block_bytes(call, trailer);
  }
  return tables;
}

const int8_t* input_of(const LayerCall& call, int i);

// A convolution requantised per group: each group's twin with its own
// bytes, its 8 outputs copied into the layer's map.
void run_grouped_conv_twin(const LayerCall& call, const int8_t* tables, int8_t* dst, int sin,
                           int sout) {
  const int* a = call.args;
  const int cout = a[2];
  const int groups = (cout + 7) / 8;
  const long one = 8 * weights_per_output(call) + 8 + 8;
  MapView out = view_of(call.out, state.pass);
  MapView part{state.group_scratch.data(), 8, out.width, out.height, sout};
  for (int g = 0; g < groups; ++g) {
    int width = call.in_width;
    int height = call.in_height;
    cpu_conv2d(state.group_scratch.data(), input_of(call, 0), &width, &height, tables + one * g,
               a[0], a[1], 8, a[3], a[4], sin, sout);
    for (int y = 0; y < out.height; ++y)
      for (int k = 8 * g; k < std::min(cout, 8 * g + 8); ++k)
        for (int x = 0; x < out.width; ++x) dst[out.offset(k, y, x)] = part.at(k - 8 * g, y, x);
  }
}

// A depthwise convolution requantised per group: the whole layer's twin
// once per group with that group's bytes, its 8 outputs copied into the
// layer's map.
void run_grouped_depthwise_twin(const LayerCall& call, const int8_t* tables, int8_t* dst,
                                int sin, int sout) {
  const int* a = call.args;
  const int cout = a[2];
  const int groups = (cout + 7) / 8;
  const long whole = cout * weights_per_output(call) + cout + 8;
  const MapView out = view_of(call.out, state.pass);
  const MapView part{state.group_scratch.data(), out.channels, out.width, out.height, sout};
  for (int g = 0; g < groups; ++g) {
    int width = call.in_width;
    int height = call.in_height;
    cpu_depthwiseconv2d(state.group_scratch.data(), input_of(call, 0), &width, &height,
                        tables + whole * g, a[0], a[1], a[2], a[3], a[4], sin, sout);
    for (int y = 0; y < out.height; ++y)
      for (int k = 8 * g; k < std::min(cout, 8 * g + 8); ++k)
        for (int x = 0; x < out.width; ++x) dst[out.offset(k, y, x)] = part.at(k, y, x);
  }
}

// The add and join blocks clamp to the builder's bounds after the twins'
// saturation.
void clamp_to_block(const LayerCall& call, const MapView& map, int8_t* base) {
  if (call.op != LayerOp::kAdd && call.op != LayerOp::kCat) return;
  for (int y = 0; y < map.height; ++y)
    for (int k = 0; k < map.channels; ++k)
      for (int x = 0; x < map.width; ++x) {
        int8_t& v = base[map.offset(k, y, x)];
        if (v > call.block_hi) v = static_cast<int8_t>(call.block_hi);
        if (v < call.block_lo) v = static_cast<int8_t>(call.block_lo);
      }
}

const int8_t* input_of(const LayerCall& call, int i) {
  return view_of(call.in[i], state.pass).base;
}

// Runs the call's twin with the driver's own arguments, the weight table in
// place of the parameter set, into `dst`.
void run_twin(const LayerCall& call, const int8_t* conv_table, const LayerStages& st,
              const std::vector<std::vector<int8_t>>& stage_tables, int8_t* dst) {
  int8_t** lut = st.lut;
  auto t = [&](int k) { return stage_tables[static_cast<std::size_t>(k)].data(); };
  int width = call.in_width;
  int height = call.in_height;
  const int* a = call.args;
  const int sin = static_cast<int>(resolve_stride(call.in[0].stride, state.pass));
  const int sout = static_cast<int>(resolve_stride(call.out.stride, state.pass));
  const int8_t* src = input_of(call, 0);
  switch (call.op) {
    case LayerOp::kConv:
      if (grouped_conv(call))
        run_grouped_conv_twin(call, conv_table, dst, sin, sout);
      else
        cpu_conv2d(dst, src, &width, &height, conv_table, a[0], a[1], a[2], a[3], a[4], sin,
                   sout);
      break;
    case LayerOp::kDepthwise:
      if (grouped_depthwise(call))
        run_grouped_depthwise_twin(call, conv_table, dst, sin, sout);
      else
        cpu_depthwiseconv2d(dst, src, &width, &height, conv_table, a[0], a[1], a[2], a[3], a[4],
                            sin, sout);
      break;
    case LayerOp::kAdd:
      cpu_add(dst, src, input_of(call, 1), &width, &height, call.table, a[0], sout);
      break;
    case LayerOp::kCat:
      cpu_cat(dst, src, input_of(call, 1), &width, &height,
              reinterpret_cast<const uint8_t*>(call.table), a[0], a[1], a[2], a[3], a[4], a[5],
              a[6], sout);
      break;
    case LayerOp::kMaxPool:
      cpu_maxpool2d(dst, src, &width, &height, call.set, a[0], a[1], a[2], a[3], sin, sout);
      break;
    case LayerOp::kUpsample:
      cpu_upsample(dst, src, &width, &height, a[0], a[1], a[2], sin, sout);
      break;
    case LayerOp::kSigmoid:
      cpu_sigmoid(dst, src, &width, &height, call.table, a[0], sout);
      break;
    case LayerOp::kClip:
    case LayerOp::kFlatten:
      break;
    case LayerOp::kLibrary:
      if (is(call, "zorv_linear"))
        cpu_linear(dst, src, &width, &height, call.table, a[0], a[1], sin, sout);
      else if (is(call, "zorv_lut") || is(call, "zorv_sigmoid"))
        cpu_lut(dst, src, &width, &height, call.set, a[0], sout);
      else if (is(call, "zorv_convtranspose2d"))
        cpu_convtranspose2d(dst, src, &width, &height, conv_table, a[0], a[1], a[2], a[3], a[4],
                            a[5], sin, sout);
      else if (is(call, "zorv_conv2d_add"))
        cpu_conv2d_add(dst, src, input_of(call, 1), &width, &height, conv_table, a[0], a[1],
                       a[2], a[3], a[4], sin, sout);
      else if (is(call, "zorv_conv2d_lut"))
        cpu_conv2d_lut(dst, src, &width, &height, conv_table, lut, a[0], a[1], a[2], a[3], a[4],
                       sin, sout);
      else if (is(call, "zorv_batchnorm2d"))
        cpu_batchnorm2d(dst, src, &width, &height, call.table, a[0], sout);
      else if (is(call, "zorv_avgpool2d"))
        cpu_avgpool2d(dst, src, &width, &height, call.set, a[0], a[1], a[2], a[3], sin, sout);
      else if (is(call, "zorv_conv2dx2"))
        cpu_conv2dx2(dst, src, &width, &height, t(0), a[0], t(1), a[1], a[2], a[3], a[4], sin,
                     sout);
      else if (is(call, "zorv_conv2dx3"))
        cpu_conv2dx3(dst, src, &width, &height, t(0), a[0], a[1], t(1), a[2], a[3], t(2), a[4],
                     a[5], a[6], sin, sout);
      else if (is(call, "zorv_depthwiseconv2d_conv2d"))
        cpu_depthwiseconv2d_conv2d(dst, src, &width, &height, t(0), a[0], a[1], t(1), a[2], a[3],
                                   a[4], sin, sout);
      else if (is(call, "zorv_conv2d_depthwiseconv2d_conv2d"))
        cpu_conv2d_depthwiseconv2d_conv2d(dst, src, &width, &height, t(0), a[0], a[1], t(1), a[2],
                                          a[3], t(2), a[4], a[5], a[6], sin, sout);
      break;
  }
}

void compare(const MapView& driver, const MapView& twin, Rounding rounding,
             LayerVerdict* verdict) {
  for (int y = 0; y < driver.height; ++y)
    for (int k = 0; k < driver.channels; ++k)
      for (int x = 0; x < driver.width; ++x) {
        const int d = driver.at(k, y, x);
        const int diff = twin.at(k, y, x) - d;
        if (diff == 0) continue;
        ++verdict->differing;
        if (std::abs(diff) > verdict->largest) verdict->largest = std::abs(diff);
        bool allowed = diff >= rounding.low && diff <= rounding.high &&
                       !(diff == rounding.high && rounding.high_only_where_negative && d >= 0);
        if (rounding.lut != nullptr) {
          // The convolution's value r (negative) came out as r - 1 on the
          // accelerator: the driver holds lut[r - 1], the twin lut[r].
          const int t = twin.at(k, y, x);
          for (int r = -127; r <= 0 && !allowed; ++r)
            allowed = rounding.lut[(r - 1) & 0xFF] == d && rounding.lut[r & 0xFF] == t;
        }
        if (!allowed) verdict->within = false;
      }
}

}  // namespace

void start_check(std::span<const LayerCall> layers, const PassArguments& pass) {
  state.layers = layers;
  state.pass = pass;
  long largest = 0;
  for (const LayerCall& call : layers) {
    const MapView out = view_of(call.out, pass);
    const long bytes = out.stride * out.groups() * out.height;
    if (bytes > largest) largest = bytes;
  }
  state.scratch.assign(static_cast<std::size_t>(largest), 0);
  long group_largest = 0;
  for (const LayerCall& call : layers) {
    if (!grouped_layer(call)) continue;
    const MapView out = view_of(call.out, pass);
    // A conv group's twin writes one group of 8 lanes, a depthwise one the
    // whole map.
    const long groups = grouped_conv(call) ? 1 : out.groups();
    group_largest = std::max(group_largest, out.stride * out.height * groups);
  }
  state.group_scratch.assign(static_cast<std::size_t>(group_largest), 0);
  state.verdicts.assign(layers.size(), LayerVerdict{});
  state.twin_tables.clear();
  for (const LayerCall& call : layers) state.twin_tables.push_back(twin_table(call));
  state.stages.assign(layers.size(), LayerStages{});
  state.stage_tables.assign(layers.size(), {});
}

void set_check_stages(std::span<const LayerStages> stages) {
  for (std::size_t i = 0; i < stages.size() && i < state.stages.size(); ++i) {
    const LayerStages& st = stages[i];
    state.stages[i] = st;
    if (!is_chain(state.layers[i]) || !chain_comparable(st)) continue;
    // Each stage's twin table carries the builder's out_mult, add_mult and
    // clamps in its trailer, as the stage's blocks do.
    for (int k = 0; k < st.stages; ++k) {
      std::vector<int8_t> table(st.tables[k], st.tables[k] + st.table_bytes[k]);
      int8_t* trailer = table.data() + table.size() - 8;
      for (int j = 0; j < 4; ++j) trailer[4 + j] = static_cast<int8_t>(st.build[k][3 + j]);
      state.stage_tables[i].push_back(std::move(table));
    }
  }
}

void check_layer(int call_number) {
  if (call_number < 1 || call_number > static_cast<int>(state.layers.size())) return;
  const LayerCall& call = state.layers[static_cast<std::size_t>(call_number - 1)];
  LayerVerdict& verdict = state.verdicts[static_cast<std::size_t>(call_number - 1)];
  verdict = LayerVerdict{};
  verdict.checked = true;
  verdict.elements = static_cast<long>(call.out.channels) * call.out.width * call.out.height;
  const auto i = static_cast<std::size_t>(call_number - 1);
  const LayerStages& st = state.stages[i];
  verdict.has_twin = has_twin(call, st) &&
                     (!is_chain(call) || !state.stage_tables[i].empty());
  if (!verdict.has_twin) return;
  run_twin(call, state.twin_tables[i].data(), st, state.stage_tables[i], state.scratch.data());
  MapView twin = view_of(call.out, state.pass);
  twin.base = state.scratch.data();
  clamp_to_block(call, twin, state.scratch.data());
  compare(view_of(call.out, state.pass), twin, rounding_of(call, st), &verdict);
}

std::span<const LayerVerdict> check_verdicts() { return state.verdicts; }

int report_check(std::FILE* out) {
  int beyond = 0, twins = 0;
  for (std::size_t i = 0; i < state.layers.size(); ++i) {
    const LayerCall& call = state.layers[i];
    const LayerVerdict& v = state.verdicts[i];
    if (!v.checked) {
      std::fprintf(out, "check %d %s not run\n", call.index, call.driver);
      continue;
    }
    if (!v.has_twin) {
      std::fprintf(out, "check %d %s elements=%ld no twin (%s)\n", call.index, call.driver,
                   v.elements, runs_on_host(call) ? "runs on the host" : "none of documented rounding");
      continue;
    }
    ++twins;
    if (!v.within) ++beyond;
    std::fprintf(out, "check %d %s elements=%ld differing=%ld largest=%d %s\n", call.index,
                 call.driver, v.elements, v.differing, v.largest,
                 v.within ? "within rounding" : "BEYOND ROUNDING");
  }
  std::fprintf(out, "check layers=%zu twins=%d beyond=%d\n", state.layers.size(), twins, beyond);
  return beyond;
}

}  // namespace kvra
