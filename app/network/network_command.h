// models --network OUT --input-tensor IN.npy --output-tensor RESULT.npy:
// a compiled network (model/description/FORMAT.md, "Compiled networks")
// loaded at run time, run once on a float32 input tensor, its outputs
// written as float32 .npy files (RESULT.npy, RESULT_1.npy, ...).  --dump,
// --check and --profile work as on the shipped network; with --json FILE
// the check and the profile go to FILE as one JSON record per layer.
#pragma once

#include <string>

#include "app/cli/options.h"

namespace kvra {

// Runs the command; returns the exit status: 0, 1 (a message on standard
// error said why) or 3 (--check found a layer beyond its twin's rounding).
int run_network_command(const Options& options);

// The file of output i: RESULT.npy for 0, RESULT_<i>.npy after it (the
// extension kept where RESULT has one, ".npy" added where it has none).
std::string output_tensor_path(const std::string& first, int i);

}  // namespace kvra
