// zorv_add_clip's layer path (see emu/layer_path.h for the contract): the
// sum map computed straight from the two operands and the block.
//
// The plain driver streams every row of every channel group through one
// one-tap run: the first operand through tap 0's weights, the second as the
// addend.  With a diagonal tap 0 (make_add_param's blocks: 64 on the
// diagonal) output lane o is the addend and clamp stages applied to q, the
// requantised product of the first operand's lane o, and the second
// operand's lane o: q is tabulated over the 256 byte values, and where it is
// the byte itself (every block of make_add_param but a scale of almost
// four) the rows take an AVX2 kernel of the last two stages.
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"

namespace kvra::accel {

// One zorv_add_clip call: three maps of `groups` groups of `lanes` bytes a
// pixel (min(channels, 8)), width x height, row stride `stride`.
struct AddCall {
  int8_t* dst;
  const int8_t* src;
  const int8_t* addend;
  const int8_t* block;
  int width;
  int height;
  int64_t groups;
  int lanes;
  int stride;
};

// Whether the layer path computes this call exactly and the plain driver
// would print nothing: 1 to 511 pixels a row, at least one row and group,
// 16-byte aligned maps, stride and block, a block whose tap 0 is diagonal,
// rows of the destination (with the pixels a read delivers past their end)
// apart from each other, from both operands and from the block.
bool direct_add_takes(const AddCall& call);

// The destination as the plain driver leaves it; the pixels delivered past
// a row's end are the output buffer's slots as they are when it is called
// (no run of the driver writes them).
void direct_add(const AddCall& call);
// The same through the stages byte by byte: the definition direct_add is
// tested against.
void direct_add_reference(const AddCall& call);

// What the plain driver's calls add to the work counters.
WorkCounts plain_add_counts(const AddCall& call);

// The bytes of host memory the plain driver writes.
WrittenRegion add_destination_of(const AddCall& call);

}  // namespace kvra::accel
