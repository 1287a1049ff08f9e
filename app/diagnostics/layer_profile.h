// models --profile: what every layer call of the pass cost, from the
// emulator's own counters (emu/counters.h, the same on every engine) and the
// host clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "emu/counters.h"
#include "model/layer_table.h"

namespace kvra {

struct LayerCost {
  WorkCounts work;
  int64_t nanoseconds = 0;
};

// Allocates one record per layer call.
void start_profile(std::span<const LayerCall> layers);

// Marks the start of the pass, right before models() is called.
void profile_pass_begins();

// The hook's two halves: `profile_layer_ends` first thing after call
// `call_number`, `profile_layer_follows` last thing before the next call,
// so that what the hook does in between is charged to no layer.
void profile_layer_ends(int call_number);
void profile_layer_follows();

std::span<const LayerCost> profile_costs();

// One line per layer, the ten costliest by host time, and the totals.
void report_profile(std::FILE* out);

}  // namespace kvra
