// models --check: every layer call of the pass computed once more by its
// host twin, from the same input maps, into scratch memory, and compared
// with the driver's output element by element.
//
// Each twin documents how its rounding may differ from the accelerator's;
// a layer passes when every difference stays within that:
//   conv, dw  twin - driver is 0, or 1 where the driver's value is negative
//             (the twins' division by 64 truncates toward zero);
//   add, cat, sig  twin - driver is 0 or -1 (the twins' shifts and the
//             sigmoid truncate, the accelerator rounds half up);
//   max, up   no difference.
// The clamps and the flattening run on the host under the driver's name:
// their twin is the very code the driver runs, so they are not compared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "app/diagnostics/layer_maps.h"
#include "model/layer_table.h"

namespace kvra {

struct LayerVerdict {
  bool has_twin = false;
  bool checked = false;        // the call was seen by check_layer
  long elements = 0;
  long differing = 0;
  int largest = 0;             // largest |twin - driver|
  bool within = true;          // every difference within the twin's rounding
};

// Allocates the scratch map and the verdicts for this layer table.
void start_check(std::span<const LayerCall> layers, const PassArguments& pass);

// The sets of every call beyond the layer table's (LayerStages), which a
// loaded network gives after start_check.  Of the library's other drivers
// (LayerOp::kLibrary) the check compares those whose twin has a documented
// rounding:
//   zorv_linear, zorv_lut, zorv_sigmoid (a table)  no difference;
//   zorv_convtranspose2d, zorv_conv2d_add, zorv_batchnorm2d (C <= 27),
//   zorv_avgpool2d (kernel 1 to 3)  as conv;
//   zorv_conv2d_lut  the table's entries at r and r + 1 for a negative r
//             (the convolution's rounding, through the table);
//   zorv_conv2dx2, zorv_conv2dx3, zorv_depthwiseconv2d_conv2d,
//   zorv_conv2d_depthwiseconv2d_conv2d  as conv, where every stage but the
//             last clamps at 0 from below and every stage's out_mult is 64
//             (the inner maps then agree, and only the last stage rounds
//             apart); otherwise no twin.
// The others are listed without a twin.
void set_check_stages(std::span<const LayerStages> stages);

// Checks call `call_number` (1-based), right after the driver ran.
void check_layer(int call_number);

// The verdicts so far, one per layer call.
std::span<const LayerVerdict> check_verdicts();

// One line per layer and a summary line; returns the number of layers
// beyond their twin's rounding.
int report_check(std::FILE* out);

}  // namespace kvra
