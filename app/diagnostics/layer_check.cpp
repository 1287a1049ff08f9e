#include "app/diagnostics/layer_check.h"

#include "app/diagnostics/conv_twin.h"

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
  // Per call, the twin of its own convolution table (conv, dw and the
  // library's convolutions); empty for the others.
  std::vector<ConvTwin> conv_twins;
  std::vector<LayerStages> stages;
  // Per call the twins of its stages (the chains); empty for the others.
  std::vector<std::vector<ConvTwin>> stage_twins;
  // A grouped depthwise layer's whole output (conv_twin.h), and the inner
  // maps of a chain.
  std::vector<int8_t> group_scratch;
  std::vector<int8_t> inner[2];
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

BlockBytes block_bytes_of(const LayerCall& call) {
  return {call.out_mult, call.add_mult, call.block_hi, call.block_lo};
}

// The twin of the call's own convolution table.  The library's convolution
// drivers' tables are ordinary convolution tables (args: k, cin, cout, ...).
ConvTwin conv_twin_of(const LayerCall& call) {
  const bool library_conv = call.op == LayerOp::kLibrary &&
                            (is(call, "zorv_convtranspose2d") || is(call, "zorv_conv2d_add") ||
                             is(call, "zorv_conv2d_lut"));
  if (call.op != LayerOp::kConv && call.op != LayerOp::kDepthwise && !library_conv) return {};
  return ConvTwin(call.op == LayerOp::kDepthwise, call.args[0], call.args[1], call.args[2],
                  call.table, call.table_bytes, block_bytes_of(call));
}

// Which stages of a chain are depthwise.
bool stage_is_depthwise(const LayerCall& call, int k) {
  if (is(call, "zorv_depthwiseconv2d_conv2d")) return k == 0;
  if (is(call, "zorv_conv2d_depthwiseconv2d_conv2d")) return k == 1;
  return false;
}

// The twins of a chain's stages, each with the builder's out_mult, add_mult
// and clamps in its trailer, as the stage's blocks have them.
std::vector<ConvTwin> stage_twins_of(const LayerCall& call, const LayerStages& st) {
  std::vector<ConvTwin> twins;
  for (int k = 0; k < st.stages; ++k) {
    const int* b = st.build[k];
    twins.emplace_back(stage_is_depthwise(call, k), b[0], b[1], b[2], st.tables[k],
                       st.table_bytes[k], BlockBytes{b[3], b[4], b[5], b[6]});
    if (twins.back().empty()) return {};
  }
  return twins;
}

const int8_t* input_of(const LayerCall& call, int i);

// The call's output map at `base` (the twin's scratch), its input map, and
// the window of its own arguments (k, cin, cout, step, pad).
ref::DstMap twin_output(const LayerCall& call, int8_t* base, int sout) {
  const int k = call.args[0], step = call.args[3], pad = call.args[4];
  return {base, ref::window_out_size(call.in_width, k, pad, step),
          ref::window_out_size(call.in_height, k, pad, step), call.args[2], sout};
}

ref::SrcMap twin_input(const LayerCall& call, int sin) {
  return {input_of(call, 0), call.in_width, call.in_height, call.args[1], sin};
}

// A chain: every stage at stride 1 with padding (k - 1) / 2 over whole maps,
// the inner maps in state.inner.
void run_chain_twin(const LayerCall& call, const std::vector<ConvTwin>& stages, int8_t* dst,
                    int sin, int sout) {
  const int w = call.in_width, h = call.in_height;
  ref::SrcMap in{input_of(call, 0), w, h, stages.front().in_channels(), sin};
  for (std::size_t k = 0; k < stages.size(); ++k) {
    const ConvTwin& t = stages[k];
    const bool last = k + 1 == stages.size();
    const int lanes = std::min(t.out_channels(), 8);
    const ref::DstMap out = last ? ref::DstMap{dst, w, h, t.out_channels(), sout}
                                 : ref::DstMap{state.inner[k % 2].data(), w, h, t.out_channels(),
                                               static_cast<std::ptrdiff_t>(lanes) * w};
    t.step(out, in, ref::Window{t.kernel(), 1, (t.kernel() - 1) / 2}, state.group_scratch);
    in = ref::SrcMap{out.base, out.width, out.height, out.channels, out.stride};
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

// The convolution, then its table over every element of the output.
void conv_lut_twin(const LayerCall& call, const ConvTwin& conv, const int8_t* lut, int8_t* dst,
                   int sin, int sout) {
  const ref::DstMap out = twin_output(call, dst, sout);
  conv.step(out, twin_input(call, sin), ref::Window{call.args[0], call.args[3], call.args[4]},
            state.group_scratch);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < out.channels; ++c)
        out.at(c, y, x) = lut[static_cast<uint8_t>(out.at(c, y, x))];
}

// Runs the call's twin with the driver's own arguments, the weight table in
// place of the parameter set, into `dst`.
void run_twin(const LayerCall& call, const ConvTwin& conv, const LayerStages& st,
              const std::vector<ConvTwin>& stages, int8_t* dst) {
  int8_t** lut = st.lut;
  const int8_t* conv_table = conv.table();
  int width = call.in_width;
  int height = call.in_height;
  const int* a = call.args;
  const int sin = static_cast<int>(resolve_stride(call.in[0].stride, state.pass));
  const int sout = static_cast<int>(resolve_stride(call.out.stride, state.pass));
  const int8_t* src = input_of(call, 0);
  switch (call.op) {
    case LayerOp::kConv:
    case LayerOp::kDepthwise:
      conv.step(twin_output(call, dst, sout), twin_input(call, sin),
                ref::Window{a[0], a[3], a[4]}, state.group_scratch);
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
        conv_lut_twin(call, conv, *lut, dst, sin, sout);
      else if (is(call, "zorv_batchnorm2d"))
        cpu_batchnorm2d(dst, src, &width, &height, call.table, a[0], sout);
      else if (is(call, "zorv_avgpool2d"))
        cpu_avgpool2d(dst, src, &width, &height, call.set, a[0], a[1], a[2], a[3], sin, sout);
      else if (is_chain(call))
        run_chain_twin(call, stages, dst, sin, sout);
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
  state.verdicts.assign(layers.size(), LayerVerdict{});
  state.conv_twins.clear();
  long group_largest = 0;
  for (const LayerCall& call : layers) {
    state.conv_twins.push_back(conv_twin_of(call));
    const MapView out = view_of(call.out, pass);
    group_largest = std::max(group_largest, state.conv_twins.back().scratch_bytes(
                                                ref::DstMap{nullptr, out.width, out.height,
                                                            out.channels, out.stride}));
  }
  state.group_scratch.assign(static_cast<std::size_t>(group_largest), 0);
  state.stages.assign(layers.size(), LayerStages{});
  state.stage_twins.assign(layers.size(), {});
}

void set_check_stages(std::span<const LayerStages> stages) {
  long inner_largest = 0, group_largest = static_cast<long>(state.group_scratch.size());
  for (std::size_t i = 0; i < stages.size() && i < state.stages.size(); ++i) {
    const LayerStages& st = stages[i];
    const LayerCall& call = state.layers[i];
    state.stages[i] = st;
    if (!is_chain(call) || !chain_comparable(st)) continue;
    state.stage_twins[i] = stage_twins_of(call, st);
    // The inner maps: a row of min(C, 8)-byte pixels per channel group.
    for (const ConvTwin& t : state.stage_twins[i]) {
      const ref::DstMap map{nullptr, call.in_width, call.in_height, t.out_channels(),
                            static_cast<std::ptrdiff_t>(std::min(t.out_channels(), 8)) *
                                call.in_width};
      inner_largest = std::max(inner_largest, static_cast<long>(map.stride) * map.groups() *
                                                  map.height);
      group_largest = std::max(group_largest, t.scratch_bytes(map));
    }
    // The last stage writes the call's output map.
    const MapView out = view_of(call.out, state.pass);
    group_largest = std::max(group_largest, state.stage_twins[i].back().scratch_bytes(
                                                ref::DstMap{nullptr, out.width, out.height,
                                                            out.channels, out.stride}));
  }
  for (std::vector<int8_t>& inner : state.inner)
    inner.assign(static_cast<std::size_t>(inner_largest), 0);
  state.group_scratch.assign(static_cast<std::size_t>(group_largest), 0);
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
  const ConvTwin& conv = state.conv_twins[i];
  // The twins of convolution transposes and of convolutions with an addend
  // read one trailer; they have no form per group.
  const bool grouped_library_conv =
      conv.grouped() && (is(call, "zorv_convtranspose2d") || is(call, "zorv_conv2d_add"));
  verdict.has_twin = has_twin(call, st) && !grouped_library_conv &&
                     (!is_chain(call) || !state.stage_twins[i].empty());
  if (!verdict.has_twin) return;
  run_twin(call, conv, st, state.stage_twins[i], state.scratch.data());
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
