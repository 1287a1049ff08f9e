// Layer paths: drivers that compute their destination map directly.
//
// Under the fast engine a driver may compute its output map straight from
// its source map and parameter blocks, without the thousands of runs its
// plain form issues, and then issue only the last of those calls, the ones
// whose effects outlast it: what line memory, the accumulator, the output
// buffer, the discard line, the statistics, run_param, the parameter and
// LUT RAM and the registers hold when the driver returns depends on them
// alone.  The work counters are then set to what the plain form's calls
// would have counted.  So at the driver's return every memory, register and
// counter is what the plain driver leaves, and the destination map holds
// the same bytes; inside the driver, between its calls, it is not.
//
// A layer path is taken only by the outermost driver call, on the fast and
// checked engines.  In the checked mode the plain driver runs first (its
// runs checked one by one as usual), everything it left is saved, the state
// from before it is put back, the layer path runs, and the two results are
// compared: at the first difference a message names the driver, the memory
// and the byte, and the program aborts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/counters.h"

namespace kvra {

// Whether drivers may take their layer paths (true by default); tests and
// benchmarks switch it off to run the plain drivers on the fast engine.
extern bool layer_paths_enabled;

// Whether the driver call now beginning may take its layer path: layer paths
// enabled, the fast or checked engine (on every instruction set of x86-64;
// elsewhere, where the layer paths have only their plain loops, never), and
// no other driver call around this one (`depth` is the number of
// DriverCalls held, this driver's own included).
bool layer_path_allowed();

// The bytes a driver writes in host memory: [begin, begin + bytes).
struct WrittenRegion {
  int8_t* begin;
  std::size_t bytes;
};

// Runs a driver's layer path under the selected engine: `direct` (the layer
// path) alone on the fast engine; in the checked mode `plain` first, then
// `direct` from the same state, compared over every memory, the registers,
// the counters and `dst`.  Both leave their work settled as a driver's
// return would.  A region too large to save is not compared: `plain` alone
// runs.  `driver` names the driver in the message.
template <class Plain, class Direct>
void run_layer_path(const char* driver, WrittenRegion dst, Plain plain, Direct direct);

// The pieces run_layer_path is made of.
bool checking_layer_paths();
// Saves the state (and `dst`) before the plain run; false when `dst` is too
// large for the saved copy.
bool save_state_before(WrittenRegion dst);
// After the plain run: saves what it left, and puts the state before back.
void keep_plain_result(WrittenRegion dst);
// After the layer path: compares with what the plain run left.
void compare_with_plain_result(const char* driver, WrittenRegion dst);

template <class Plain, class Direct>
void run_layer_path(const char* driver, WrittenRegion dst, Plain plain, Direct direct) {
  if (!checking_layer_paths()) {
    direct();
    return;
  }
  if (!save_state_before(dst)) {
    plain();
    return;
  }
  plain();
  keep_plain_result(dst);
  direct();
  compare_with_plain_result(driver, dst);
}

}  // namespace kvra
