// zorv_maxpool2d's layer path: the destination map computed straight from
// the source map (see emu/layer_path.h for the contract).
//
// The plain driver's runs take, for every output pixel, the maximum of the
// window's padded input (padding reads -128, and the chains start from the
// -128 line), so the map is the maximum over the window's pixels inside the
// map.  What a read delivers past a row's end is made the way the runs make
// it, from the line memory and the output buffer as the driver found them.
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"
#include "layers/accel/pool.h"

namespace kvra::accel {

// Whether the layer path computes this call exactly: kernel 2, 3, 5, 9 or
// 13 at stride 1 or 2 with a padding of at most K / 2; windows within the
// padded map (W + 2p >= K and H + 2p >= K, so that no bank is primed); rows
// whose runs stay within their bank (W + 2p + 12 <= 512); aligned rows (the
// plain driver's transfers would say where not); and a destination whose
// rows neither overlap each other nor the source.
bool direct_pool_takes(const PoolLayer& L);

// The destination map as the plain driver leaves it, with AVX2 where the
// pixels have eight lanes.  Called as the driver begins: the pixels its
// reads deliver past a row's end come from the line memory and the output
// buffer as they are then.
void direct_pool(const PoolLayer& L);
// The same by plain loops: the definition the kernel is tested against.
void direct_pool_reference(const PoolLayer& L);

// The step the tail of the last group starts at: its last `ring` rows.
int64_t pool_tail_first_step(const PoolLayer& L);

// What the plain driver's calls add to the work counters.
WorkCounts plain_pool_counts(const PoolLayer& L);

// The bytes of host memory the driver writes: the destination's rows.
WrittenRegion pool_destination_of(const PoolLayer& L);

}  // namespace kvra::accel
