// The run's checks: range, width and bank messages, their wording and order,
// and that the run carries on after them.

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

class RunMessagesTest : public EmuTest {};

struct MessageCase {
  const char* name;
  int buf0, buf1, buf2, add, out, width;
  const char* expected;
};

TEST_F(RunMessagesTest, Messages) {
  constexpr int Z = kZeroLine;
  const MessageCase cases[] = {
      {"clean", 0x000, 0x200, 0x400, Z, 0x1000, 4, ""},
      {"constant lines pass", Z, kMinLine, Z, kMinLine, 0x1000, 4, ""},
      {"Line_buf0 negative", -1, 0x200, 0x400, Z, 0x1000, 4,
       "*** kvra_emu error (ai_run) : Line_buf0(FFFFFFFFFFFFFFFFh) is over\n"},
      {"Line_buf1 has no blank", 0, 0x8000, 0x400, Z, 0x1000, 4,
       "*** kvra_emu error (ai_run) : Line_buf1(8000h)is over\n"},
      {"Line_buf2 at 0xFFFFF", 0, 0x200, 0xFFFFF, Z, 0x1000, 4,
       "*** kvra_emu error (ai_run) : Line_buf2(FFFFFh) is over\n"},
      {"Line_add", 0, 0x200, 0x400, 0x12345, 0x1000, 4,
       "*** kvra_emu error (ai_run) : Line_add(12345h) is over\n"},
      {"Line_out from 0x8000", 0, 0x200, 0x400, Z, 0x41000, 4,
       "*** kvra_emu error (ai_run) : Line_out(41000h) is over\n"},
      {"all five in order", -2, -3, -4, -5, -6, 4,
       "*** kvra_emu error (ai_run) : Line_buf0(FFFFFFFFFFFFFFFEh) is over\n"
       "*** kvra_emu error (ai_run) : Line_buf1(FFFFFFFFFFFFFFFDh)is over\n"
       "*** kvra_emu error (ai_run) : Line_buf2(FFFFFFFFFFFFFFFCh) is over\n"
       "*** kvra_emu error (ai_run) : Line_add(FFFFFFFFFFFFFFFBh) is over\n"
       "*** kvra_emu error (ai_run) : Line_out(FFFFFFFFFFFFFFFAh) is over\n"
       // Every operand's bits 9-15 match the negative output's.
       "*** kvra_emu error (ai_run) : Line_buf0(FFFFFFFFFFFFFFFEh)==Line_out(FFFFFFFFFFFFFFFAh)\n"
       "*** kvra_emu error (ai_run) : Line_buf1(FFFFFFFFFFFFFFFDh)==Line_out(FFFFFFFFFFFFFFFAh)\n"
       "*** kvra_emu error (ai_run) : Line_buf2(FFFFFFFFFFFFFFFCh)==Line_out(FFFFFFFFFFFFFFFAh)\n"
       "*** kvra_emu error (ai_run) : Line_add(FFFFFFFFFFFFFFFBh)==Line_out(FFFFFFFFFFFFFFFAh)\n"},
      {"width 511", 0, 0x200, 0x400, Z, 0x1000, 511, ""},
      // The limit is P_AI_LINE_BUF = 511: 512 is more than that.
      {"width 512", 0, 0x200, 0x400, Z, 0x1000, 512,
       "*** kvra_emu warning (ai_run) : Width(200h) is more than P_AI_LINE_BUF.\n"},
      {"width 513", 0, 0x200, 0x400, Z, 0x1000, 513,
       "*** kvra_emu warning (ai_run) : Width(201h) is more than P_AI_LINE_BUF.\n"},
      {"negative width prints both", 0, 0x200, 0x400, Z, 0x1000, -1,
       "*** kvra_emu error (ai_run) : Width(FFFFFFFFFFFFFFFFh) is negative.\n"
       "*** kvra_emu warning (ai_run) : Width(FFFFFFFFFFFFFFFFh) is more than P_AI_LINE_BUF.\n"},
      {"width 0", 0, 0x200, 0x400, Z, 0x1000, 0, ""},
      {"bank 1", Z, 0x200, Z, Z, 0x3FF, 4,
       "*** kvra_emu error (ai_run) : Line_buf1(200h)==Line_out(3FFh)\n"},
      {"next bank", Z, 0x200, Z, Z, 0x400, 4, ""},
      {"constant lines are in bank 0", Z, 0x600, kMinLine, 0x800, 0x100, 4,
       "*** kvra_emu error (ai_run) : Line_buf0(100000h)==Line_out(100h)\n"
       "*** kvra_emu error (ai_run) : Line_buf2(100001h)==Line_out(100h)\n"},
      {"bits above 15 do not count", 0x10200, 0x600, 0x400, Z, 0x200, 4,
       "*** kvra_emu error (ai_run) : Line_buf0(10200h) is over\n"
       "*** kvra_emu error (ai_run) : Line_buf0(10200h)==Line_out(200h)\n"},
      {"Line_add in bank", 0x600, 0x800, 0xA00, 0x11FF, 0x1000, 4,
       "*** kvra_emu error (ai_run) : Line_add(11FFh)==Line_out(1000h)\n"},
      {"output at 0xFFFFF is compared", Z, 0xFE00, Z, Z, 0xFFFFF, 4,
       "*** kvra_emu error (ai_run) : Line_buf1(FE00h)is over\n"
       "*** kvra_emu error (ai_run) : Line_out(FFFFFh) is over\n"
       "*** kvra_emu error (ai_run) : Line_buf1(FE00h)==Line_out(FFFFFh)\n"},
      {"discard output is never compared", 0, 0, 0, 0, Z, 4, ""},
      {"range, width, then bank", Z, 0x8000, Z, Z, 0x100, 600,
       "*** kvra_emu error (ai_run) : Line_buf1(8000h)is over\n"
       "*** kvra_emu warning (ai_run) : Width(258h) is more than P_AI_LINE_BUF.\n"
       "*** kvra_emu error (ai_run) : Line_buf0(100000h)==Line_out(100h)\n"
       "*** kvra_emu error (ai_run) : Line_buf2(100000h)==Line_out(100h)\n"
       "*** kvra_emu error (ai_run) : Line_add(100000h)==Line_out(100h)\n"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(stdout_of([&] { ai_run(c.buf0, c.buf1, c.buf2, c.add, c.out, c.width, 0x11); }),
              c.expected)
        << c.name;
    EXPECT_EQ(stdout_of([&] {
                ai_run_continue(c.buf0, c.buf1, c.buf2, c.add, c.out, c.width, 0x11);
              }),
              c.expected)
        << c.name << " (continue)";
  }
}

TEST_F(RunMessagesTest, RegistersAreStoredSignExtended) {
  stdout_of([] { ai_run(-1, 0x200, 0x400, kZeroLine, -7, -2, 0x40030); });
  EXPECT_EQ(reg(kLineBuf0), ~uint64_t{0});
  EXPECT_EQ(reg(kLineBuf1), 0x200u);
  EXPECT_EQ(reg(kLineBuf2), 0x400u);
  EXPECT_EQ(reg(kLineAdd), 0x100000u);
  EXPECT_EQ(reg(kLineOut), static_cast<uint64_t>(int64_t{-7}));
  EXPECT_EQ(reg(kWidth), static_cast<uint64_t>(int64_t{-2}));
  EXPECT_EQ(reg(kRunMode), 0x40030u);
  EXPECT_EQ(reg(kCtrl), 13u);
}

TEST_F(RunMessagesTest, RunCarriesOnAfterAMessage) {
  // The bank check fires, and the copy is still made.
  for (int x = 0; x < 4; ++x) set_slot(0x200, x, all_lanes(x + 1));
  const std::string text = stdout_of([] { ai_run(kZeroLine, 0x200, kZeroLine, kZeroLine, 0x300, 4, 0x11); });
  EXPECT_EQ(text, "*** kvra_emu error (ai_run) : Line_buf1(200h)==Line_out(300h)\n");
  for (int x = 0; x < 4; ++x) EXPECT_EQ(slot(0x300, x), all_lanes(x + 1));
}

TEST_F(RunMessagesTest, OverlappingOutputReadsValuesAlreadyReplaced) {
  // Output one slot to the right of the input, one-tap copy: each pixel reads
  // the value the previous pixel just wrote, so the first value runs along.
  for (int x = 0; x < 5; ++x) set_slot(0x200, x, all_lanes(10 * (x + 1)));
  stdout_of([] { ai_run(kZeroLine, 0x200, kZeroLine, kZeroLine, 0x201, 4, 0x11); });
  for (int x = 0; x < 5; ++x) EXPECT_EQ(slot(0x200, x), all_lanes(10)) << x;
}

}  // namespace
