// The diagnostics one pass can carry: --dump, --check and --profile.
//
// They work on any generated network through its layer table and its
// after-call hook: the caller sets the network's `after_call` to
// after_layer when start_diagnostics says a hook is wanted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "app/diagnostics/layer_maps.h"
#include "model/layer_table.h"

namespace kvra {

struct DiagnosticsPlan {
  const char* dump_dir = nullptr;  // --dump DIR, or null
  bool check = false;
  bool profile = false;
};

// Exit status of a pass in which a layer disagreed with its twin beyond its
// rounding.
constexpr int kCheckFailedStatus = 3;

// Prepares what the plan asks for (the dump's temporary folder, scratch
// memory, records) after the network's set-up.  Returns false, with one
// line on standard error, when the dump folder cannot be used.  *wants_hook
// says whether after_layer must be installed as the network's hook.
bool start_diagnostics(const DiagnosticsPlan& plan, std::span<const LayerCall> layers,
                       const PassArguments& pass, bool* wants_hook);

// The network's after-call hook.
void after_layer(int call_number);

// Right before the pass (dumps the input tensor, starts the clock).  False
// when the dump fails.
bool diagnostics_before_pass();

// Right after the pass: prints the check and the profile on `out` and
// finishes the dump with the output tensor.  Returns the exit status the
// diagnostics ask for: 0, 1 (the dump failed) or kCheckFailedStatus.
int diagnostics_after_pass(std::FILE* out, const int8_t* output, int cells, int values);

// The same with an output tensor of any shape (a loaded network's first
// output, dumped as output.npy in that shape).
int diagnostics_after_pass(std::FILE* out, const int8_t* output, std::span<const long> shape);

// Gives up a dump that was started (the pass did not happen).
void abandon_diagnostics();

}  // namespace kvra
