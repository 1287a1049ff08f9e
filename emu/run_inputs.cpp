// From the run registers to the inputs of a run engine.
//
// Where the registers name no memory, the run computes this:
//   - an operand (Line_buf0-2, Line_add) that is not a line-memory slot
//     (negative, 0x8000 to 0xFFFFF, or above 0x100001) reads as all zero;
//     an operand line that runs past slot 0x7FFF reads zero beyond it;
//   - an output line that is not a line-memory slot (negative, or 0x8000 and
//     above) goes to the discard line, as values above 0x3FFFF do anyway;
//     an output line that runs past slot 0x7FFF drops the slots beyond it;
//   - pixels beyond the accumulator line (x > 511) are not computed, so a run
//     never writes more than the first 512 slots of the output buffer.  With a
//     Width of 513 or more (or a negative one) the row is computed up to
//     x = 511 at most, with the tap rules of the real width.

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"

namespace kvra {

namespace {

LineView operand_line(int64_t v) {
  if (v == kZeroLine) return {emu_line_zero, kLineSlots};
  if (v == kMinLine) return {emu_line_min, kLineSlots};
  if (v >= 0 && v < kLineSlots) return {emu_line_buf + 8 * v, kLineSlots - v};
  return {};
}

OutLineView output_line(int64_t v) {
  if (v >= 0 && v < kLineSlots) return {emu_line_buf + 8 * v, kLineSlots - v};
  return {emu_line_none, kLineSlots};
}

// make_run_param, with a parameter write pending (only the fast engine
// leaves one) on the parameter RAM as it would be with the write done,
// put together plainly: the checked mode's reference runs take their block
// here, apart from the fast engine's copy.
void make_run_param_as_written(int8_t* dst, const int8_t* src, int weights, int taps) {
  if (parameter_write_pending && weights != 1 && weights != 3)
    block_with_pending_write_plain(dst);
  else
    make_run_param(dst, src, weights, taps);
}

}  // namespace

RunInputs prepare_run() { return prepare_run_with(make_run_param_as_written); }

RunInputs prepare_run_with(BlockFiller fill_block) {
  if (run_param_pending) settle_run_param();  // the filler may keep some of it
  RunInputs in;
  in.mode = decode_run_mode(static_cast<uint32_t>(reg(kRunMode)));
  in.width = static_cast<int32_t>(static_cast<uint32_t>(reg(kWidth)));

  const int operand_words[3] = {kLineBuf0, kLineBuf1, kLineBuf2};
  for (int r = 0; r < 3; ++r) in.line[r] = operand_line(static_cast<int64_t>(reg(operand_words[r])));
  in.add = operand_line(static_cast<int64_t>(reg(kLineAdd)));
  in.out = output_line(static_cast<int64_t>(reg(kLineOut)));

  fill_block(run_param, emu_param, in.mode.weights, in.mode.taps);
  const int block_end = 64 * in.mode.tap_count;
  in.weights = run_param;
  in.bias = run_param + block_end;
  in.rq = decode_requant(run_param + block_end + 8);
  in.lut = emu_lut;
  in.acc = emu_line_acc;
  in.out_buf = emu_out_buf;

  // Edge modes 1 and 3 skip the first pixel and shift the output left by
  // one; modes 2 and 3 skip the last pixel.
  const int edge = in.mode.edge;
  in.shift = (edge == 1 || edge == 3) ? 1 : 0;
  in.x_first = in.shift;
  in.x_last = in.width - 1 - ((edge == 2 || edge == 3) ? 1 : 0);
  in.x_last = std::min<int64_t>(in.x_last, kAccPositions - 1);
  return in;
}

}  // namespace kvra
