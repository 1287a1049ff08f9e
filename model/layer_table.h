// The layer table of a generated network: one entry per layer call of its
// graph, in call order, with everything a diagnostic needs to find, name and
// recompute the call's output (tools/gen_model.py writes it beside the graph
// as kModelLayers).
#pragma once

#include <cstdint>

namespace kvra {

enum class LayerOp : int {
  kConv,        // zorv_conv2d
  kDepthwise,   // zorv_depthwiseconv2d
  kAdd,         // zorv_add
  kClip,        // zorv_clip (runs on the host)
  kCat,         // zorv_cat
  kMaxPool,     // zorv_maxpool2d
  kUpsample,    // zorv_upsample
  kSigmoid,     // zorv_sigmoid
  kFlatten,     // zorv_reshape (runs on the host)
  kLibrary,     // another driver of the layer library (a loaded network's)
};

// Row strides that are arguments of models() rather than fixed numbers.
constexpr int kStrideIn = -1;   // in_stride
constexpr int kStrideOut = -2;  // out_stride

// How a generated network's make_param() lays out its feature maps, where
// the network was generated with --reuse-regions (tools/gen_model.py).
enum class MapLayout : int {
  kShared,        // a map's region is taken over once its last reader has run
  kEveryMapKept,  // every map has a region of its own and keeps the pass
};

// A scale exponent the description does not give.
constexpr int kNoExponent = -1000;

// A feature map as one call reads or writes it.
struct LayerMap {
  const char* name;        // "d_<n>_", or "input" for the network's input tensor
  int8_t* const* data;     // where the map's address is kept; null for the input
  int channels;
  int width;
  int height;
  int stride;              // row stride in bytes, or kStrideIn / kStrideOut
  int exponent;            // one unit stands for 2^(exponent - 7), or kNoExponent
  const char* float_name;  // the float network's tensor it stands for, or null
};

struct LayerCall {
  int index;               // 1 to kModelCalls
  LayerOp op;
  const char* driver;
  LayerMap out;
  int inputs;              // 1 or 2
  LayerMap in[2];
  int in_width;            // ai_sizex and ai_sizey as the driver finds them
  int in_height;
  int8_t** set;            // para_<n>, or null for the drivers that take none
  int set_entries;
  const int8_t* table;     // the weight table the set was built from, or null
  int table_bytes;
  // The driver's integer arguments after the set, strides left out:
  //   conv, dw: kernel, in channels, out channels, step, pad
  //   add, clip, sig: channels
  //   cat: c1, w1, h1, c2, w2, h2, mode
  //   max: kernel, channels, step, pad
  //   up: channels, factor, reserved
  //   flat: channels, new width, form
  int args[7];
  // What the builder put into the blocks beside the table: every block's
  // out_scale and the last blocks' add_scale and clamps (conv, dw), or the
  // clamps alone (add, cat); zeros for the others.
  int out_mult;
  int add_mult;
  int block_hi;
  int block_lo;
  float clip_lo;           // the clip's bounds in real units
  float clip_hi;
  int64_t macs;            // multiply-accumulates of a convolution, 0 otherwise
};

// What a call of a loaded network passes its driver beyond the layer
// table's one set: its table set and every parameter set in the driver's
// order, with the table each was built from and the builder's numbers
// (kernel, in, out, out_mult, add_mult, hi, lo for convolution and
// depthwise sets).  The check's twins of the library's drivers read them.
struct LayerStages {
  int8_t** lut = nullptr;
  int stages = 0;
  int8_t** sets[4] = {};
  const int8_t* tables[4] = {};
  int table_bytes[4] = {};
  int build[4][7] = {};
};

}  // namespace kvra
