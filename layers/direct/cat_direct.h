// zorv_cat's layer path (see emu/layer_path.h for the contract): the joined
// map computed straight from the two sources and the blocks, for the calls
// the driver runs on the accelerator (channels joined, whole groups).
//
// The plain driver streams every row of every channel group through one
// requantising one-tap run: output lane o of a pixel is the block's output
// stage applied to the sum of input lane i times weight (o, i) of tap 0.
// With a block whose tap 0 is diagonal (make_cat_param's are: 64 on the
// diagonal) each output byte is a function of the same lane's input byte
// alone, so the layer path tabulates that function for the 256 byte values
// (one table per distinct weight and bias term of a block) and maps the rows
// through it, copying them where the table is the identity.
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"

namespace kvra::accel {

// One accelerated zorv_cat call: both sources w x h, `groups[k]` groups of
// eight lanes each, joined into `groups[0] + groups[1]` groups, all with row
// stride `stride`; blocks[k] rescales source k.
struct CatCall {
  int8_t* dst;
  const int8_t* src[2];
  int8_t* const* blocks;
  int width;
  int height;
  int64_t groups[2];
  int stride;

  int64_t out_groups() const { return groups[0] + groups[1]; }
};

// Whether the layer path computes this call exactly and the plain driver
// would print nothing: 1 to 511 pixels a row, at least one row, 16-byte
// aligned maps, stride and blocks, blocks whose tap 0 is diagonal, rows of
// the destination (with the pixels a read delivers past their end) apart
// from each other, from the sources and from the blocks.
bool direct_cat_takes(const CatCall& call);

// The destination as the plain driver leaves it, through the tabled output
// stage; the pixels delivered past a row's end are the output buffer's
// slots as they are when it is called (no run of the driver writes them).
void direct_cat(const CatCall& call);
// The same through the output stage byte by byte: the definition
// direct_cat is tested against.
void direct_cat_reference(const CatCall& call);

// What the plain driver's calls add to the work counters.
WorkCounts plain_cat_counts(const CatCall& call);

// The bytes of host memory the plain driver writes.
WrittenRegion cat_destination_of(const CatCall& call);

}  // namespace kvra::accel
