// --check and --profile as JSON records, one object a line per layer call,
// naming the call's driver, output map and the ONNX tensor the map stands
// for (its float= name):
//
//   {"record":"check","index":3,"driver":"zorv_conv2d","map":"d_3_","float":"conv1",
//    "elements":4096,"twin":true,"differing":12,"largest":1,"within":true}
//   {"record":"profile","index":3,"driver":"zorv_conv2d","map":"d_3_","float":"conv1",
//    "runs":64,"parameter_writes":64,"parameter_bytes":37888,"transfers":96,
//    "transfer_bytes":24576,"macs":147456,"run_pixels":2048,"time_us":81.2}
//
// and a last record of each kind with the totals ("index": null).
#pragma once

#include <cstdio>
#include <span>

#include "model/layer_table.h"

namespace kvra {

// Writes the records of what the pass measured (check_verdicts(),
// profile_costs()); false when the stream fails.
bool write_layer_records(std::FILE* out, std::span<const LayerCall> layers, bool check,
                         bool profile);

}  // namespace kvra
