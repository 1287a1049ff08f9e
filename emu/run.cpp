// Starting a run: the run registers, the accelerator's checks and messages,
// the engine and the statistics.
//
// Every check only prints, in the accelerator's own words, and the run then
// proceeds with the registers as given (run_inputs.cpp says what it computes
// where they name no memory), on the engine that fast_engine.h selects.

#include <cstdio>

#include "emu/counters.h"
#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

namespace {

using namespace kvra;

unsigned long hex(int word) { return static_cast<unsigned long>(reg(word)); }

// A line operand outside the line memory that is not one of the constant
// lines' values either.
bool out_of_range(int word) {
  const auto v = static_cast<int64_t>(reg(word));
  return v < 0 || (v >= 0x8000 && v <= 0xFFFFF);
}

void check_ranges() {
  // Line_buf1's message has no blank before "is", as the accelerator prints it.
  struct Check { int word; const char* format; };
  static constexpr Check kChecks[] = {
      {kLineBuf0, "*** kvra_emu error (ai_run) : Line_buf0(%lXh) is over\n"},
      {kLineBuf1, "*** kvra_emu error (ai_run) : Line_buf1(%lXh)is over\n"},
      {kLineBuf2, "*** kvra_emu error (ai_run) : Line_buf2(%lXh) is over\n"},
      {kLineAdd, "*** kvra_emu error (ai_run) : Line_add(%lXh) is over\n"},
      {kLineOut, "*** kvra_emu error (ai_run) : Line_out(%lXh) is over\n"},
  };
  for (const Check& c : kChecks)
    if (out_of_range(c.word)) std::printf(c.format, hex(c.word));
}

void check_width() {
  const uint64_t width = reg(kWidth);
  if ((width >> 63) != 0)
    std::printf("*** kvra_emu error (ai_run) : Width(%lXh) is negative.\n", hex(kWidth));
  if (width > static_cast<uint64_t>(P_AI_LINE_BUF))
    std::printf("*** kvra_emu warning (ai_run) : Width(%lXh) is more than P_AI_LINE_BUF.\n",
                hex(kWidth));
}

// An operand in the same 512-slot bank as the output line.  Outputs above
// 0xFFFFF (the discard values) are never compared.
void check_banks() {
  struct Check { int word; const char* format; };
  static constexpr Check kChecks[] = {
      {kLineBuf0, "*** kvra_emu error (ai_run) : Line_buf0(%lXh)==Line_out(%lXh)\n"},
      {kLineBuf1, "*** kvra_emu error (ai_run) : Line_buf1(%lXh)==Line_out(%lXh)\n"},
      {kLineBuf2, "*** kvra_emu error (ai_run) : Line_buf2(%lXh)==Line_out(%lXh)\n"},
      {kLineAdd, "*** kvra_emu error (ai_run) : Line_add(%lXh)==Line_out(%lXh)\n"},
  };
  const uint64_t out = reg(kLineOut);
  if (static_cast<int64_t>(out) > 0xFFFFF) return;
  for (const Check& c : kChecks)
    if (((reg(c.word) ^ out) & 0xFE00) == 0) std::printf(c.format, hex(c.word), hex(kLineOut));
}

void run(int line_buf0, int line_buf1, int line_buf2, int line_add, int line_out,
         int width, int run_mode, bool carry_on_statistics) {
  set_reg(kLineBuf0, line_buf0);
  set_reg(kLineBuf1, line_buf1);
  set_reg(kLineBuf2, line_buf2);
  set_reg(kLineAdd, line_add);
  set_reg(kLineOut, line_out);
  set_reg(kWidth, width);
  set_reg(kRunMode, run_mode);
  set_reg(kCtrl, 13);
  count_run(width);

  check_ranges();
  check_width();
  check_banks();

  run_selected_engine(carry_on_statistics);
}

}  // namespace

void ai_run(int line_buf0, int line_buf1, int line_buf2, int line_add, int line_out,
            int width, int run_mode) {
  run(line_buf0, line_buf1, line_buf2, line_add, line_out, width, run_mode, false);
}

void ai_run_fast(int line_buf0, int line_buf1, int line_buf2, int line_add, int line_out,
                 int width, int run_mode) {
  ai_run(line_buf0, line_buf1, line_buf2, line_add, line_out, width, run_mode);
  para_write_flag = 0;
}

void ai_run_continue(int line_buf0, int line_buf1, int line_buf2, int line_add,
                     int line_out, int width, int run_mode) {
  run(line_buf0, line_buf1, line_buf2, line_add, line_out, width, run_mode, true);
}

// Every run is complete when its call returns; a pending output stage is
// done here, since the statistics are read next.
void ai_run_wait() { kvra::settle_runs(); }
