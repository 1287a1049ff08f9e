// The table activations' layer path (zorv_sigmoid, zorv_lut; see
// emu/layer_path.h for the contract): the map computed straight from the
// source and the table.
//
// The plain driver streams every row of every channel group through one
// run of the built-in identity block with the table stage on: each output
// byte is a function of the same input byte alone (its requantisation, the
// table, the clamps), which the layer path tabulates over the 256 byte
// values through the run's own stages and maps the rows through.
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"

namespace kvra::accel {

// One table call: source and destination of `groups` groups of `lanes`
// bytes a pixel (min(channels, 8)), width x height, row stride `stride`.
struct TableCall {
  int8_t* dst;
  const int8_t* src;
  const int8_t* lut;
  int width;
  int height;
  int64_t groups;
  int lanes;
  int stride;
};

// Whether the layer path computes this call exactly and the plain driver
// would print nothing: 1 to 511 pixels a row, at least one row and group,
// 16-byte aligned maps, stride and table, rows of the destination (with the
// pixels a read delivers past their end) apart from each other, from the
// source and from the table.
bool direct_table_takes(const TableCall& call);

// The destination as the plain driver leaves it; the pixels delivered past
// a row's end are the output buffer's slots as they are when it is called.
void direct_table(const TableCall& call);
// The same through the run's stages byte by byte: the definition
// direct_table is tested against.
void direct_table_reference(const TableCall& call);

// What the plain driver's calls add to the work counters.
WorkCounts plain_table_counts(const TableCall& call);

// `n` bytes from `from` through `table` (indexed by the byte read unsigned)
// into `to`, which may be `from`; with AVX2 where the set in use has it.
void map_bytes_through(int8_t* to, const int8_t* from, int64_t n, const int8_t* table);

// The bytes of host memory the plain driver writes.
WrittenRegion table_destination_of(const TableCall& call);

}  // namespace kvra::accel
