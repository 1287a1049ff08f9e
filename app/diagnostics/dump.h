// models --dump DIR: every feature map of the pass, the input tensor and the
// output tensor as int8 .npy files in DIR, with DIR/manifest.json naming
// each layer call's map, shape, scale, inputs and float tensor.
//
// Everything is written into a temporary folder first (inside DIR when it
// exists, beside it when it does not) and moved under the final names only
// when every file is complete, so a failure leaves nothing under them.
#pragma once

#include <cstdint>
#include <span>

#include "app/diagnostics/layer_maps.h"
#include "model/layer_table.h"

namespace kvra {

// Makes the temporary folder.  On failure prints one line on standard error
// and returns false.  Call before the pass.
bool begin_dump(const char* dir);

// Writes the input tensor, as the first layer will read it (before the pass:
// the pass's output overwrites part of the input area).
bool dump_input(const LayerMap& input, const PassArguments& pass);

// After the pass: every layer's output map, the output tensor (`cells` x
// `values` bytes) and the manifest; then moves them under their final
// names.  On failure prints one line on standard error, removes the
// temporary folder and returns false.
bool finish_dump(std::span<const LayerCall> layers, const PassArguments& pass,
                 const int8_t* output, int cells, int values);

// The same for an output tensor of any shape (a loaded network's first
// output, its int8 values in that shape).
bool finish_dump(std::span<const LayerCall> layers, const PassArguments& pass,
                 const int8_t* output, std::span<const long> shape);

// Removes the temporary folder after a failure elsewhere.
void abandon_dump();

}  // namespace kvra
