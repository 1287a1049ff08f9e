// The fast run engine and the choice between the engines.
//
// The fast engine takes the same RunInputs as the reference engine and leaves
// exactly the same line memory, output buffer, accumulator, run_param and
// statistics behind.  It gets there by looking at the run's block once per
// run (which taps carry weights, whether the block is diagonal) and running a
// kernel made for that structure, vectorised with AVX2 where the CPU has it
// (with a portable kernel beside it), and by measuring the statistics in one
// vectorised pass.  Runs it does not take (an output line overlapping the
// slots an operand line is read at, operand or output rows that run past the
// end of line memory, operands that name no memory, maxima over a block that
// is not diagonal) go to the reference engine, which defines them.
//
// The engine is chosen at start-up from the environment variable
// KVRA_ENGINE (reference, fast or checked; fast when unset), and may be
// changed at any time through kvra::run_engine.  "checked" runs every run on
// both engines from the same state and aborts, with a message on standard
// error, at the first run where any result differs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/isa.h"
#include "emu/run_engine.h"

namespace kvra {

enum class RunEngine { reference, fast, checked };

extern RunEngine run_engine;

// The engine KVRA_ENGINE names; fast when it is unset, and fast with a note on
// standard error when it names none of the three.
RunEngine run_engine_from_environment();

// Performs the run whose registers are stored (and checked) with the selected
// engine, then measures the statistics.  `carry_on` is ai_run_continue's.
void run_selected_engine(bool carry_on);

// The two engines, each a whole run: inputs, row and statistics.
void run_with_reference_engine(bool carry_on);
void run_with_fast_engine(bool carry_on);
// Both engines from the same state, compared; aborts on a difference.
void run_checked(bool carry_on);

// The fast engine keeps what it decoded from the run registers it met lately
// (fast_engine.cpp says what); ai_init() has it forget them.
void forget_decoded_runs();

// ---------------------------------------------------------------------------
// Pieces of the fast engine, for its tests and benchmarks.

// prepare_run() with another filler of run_param.
using BlockFiller = void (*)(int8_t* dst, const int8_t* src, int weights, int taps);
RunInputs prepare_run_with(BlockFiller fill_block);

// make_run_param() from precomputed images of the built-in blocks; `dst`
// holds at least a whole block (kBlockBytes), as for make_run_param.
void make_run_param_fast(int8_t* dst, const int8_t* src, int weights, int taps);

// Computes the row as run_reference() would.  Returns false, having changed
// nothing, for a run it does not take.
bool run_fast(const RunInputs& in);

// measure_output_line() in one vectorised pass.
void measure_output_line_fast(const OutLineView& out, int32_t width, bool carry_on);

// The transfers' fast paths for the usual descriptors (unless the reference
// engine is selected).  Each returns false, having done nothing, for a
// transfer it leaves to the general loop.
bool write_line_fast(int line, const int8_t* src, int pixels);
bool read_line_fast(int8_t* dst, uint32_t units);
// The parameter write's copy of `bytes` into the window of `room` bytes.
bool write_parameters_fast(const int8_t* src, std::size_t bytes, std::size_t room);


}  // namespace kvra
