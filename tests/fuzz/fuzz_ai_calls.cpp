// Drives the emulator with random sequences of ai_* calls and arbitrary
// arguments.  The sanitizers report any access outside the emulator's
// memories or the fuzzer's own host buffers, and any undefined behaviour.
//
// Host buffers: every source and destination lies in the buffers below,
// sized for the largest transfer the emulator can make, whatever its
// arguments.  A data write fills at most the 0x40000 bytes of line memory
// from a source offset below 4096, a read delivers at most the 0x8000 bytes
// of the output buffer, a parameter load copies at most its 0x1E000-byte
// window.  The staging calls get bounded sizes and strides so that their
// row blocks stay inside the buffers too.
//
// Every input starts from the same state: the emulator's register file and
// memories cleared and initialised, the host buffers as at start-up.  So a
// finding replays from its file alone, and coverage does not depend on the
// order of the inputs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emu/kvra_emu.h"

namespace {

constexpr std::size_t kSourceBytes = 0x60000;
constexpr std::size_t kDestBytes = 0x20000;
alignas(64) int8_t g_source[kSourceBytes];
alignas(64) int8_t g_dest[kDestBytes];
// What g_source holds at the start of every input.
alignas(64) int8_t g_pristine_source[kSourceBytes];

// Reads the fuzz input as a stream of choices; past its end everything is 0.
class Choices {
 public:
  Choices(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return v;
  }

  // An int argument: raw 32 bits, a small value, a register-significant
  // value, or a line-sized value, so that both the edges and the plain
  // cases are reached often.
  int arg() {
    static constexpr int kSpecial[] = {
        0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 0xFF, 0x100, 0x1FF, 0x200, 0x3FF, 0x400,
        511, 512, 513, 4095, 4096, 0x7FF0, 0x7FFF, 0x8000, 0xFFFFF, 0x100000,
        0x100001, 0x100002, 0x3FFFF, 0x40000, -1, -2, -128, 0x7FFFFFFF,
        static_cast<int>(0x80000000u), 0x30, 0x11, 0x13, 0x2011, 0x231, 0x1010,
        0x30030, 0x40030, 0x20030, 0x104, 0x201, 0xF05};
    switch (byte() % 4) {
      case 0: return static_cast<int>(u32());
      case 1: return static_cast<int8_t>(byte());
      case 2: return kSpecial[byte() % (sizeof kSpecial / sizeof kSpecial[0])];
      default: return static_cast<int>((static_cast<uint32_t>(byte()) << 8 | byte()) & 0xFFFF);
    }
  }
  int bounded(int lo, int hi) { return lo + static_cast<int>(u32() % static_cast<uint32_t>(hi - lo + 1)); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A source or destination inside a buffer, aligned or not.
const int8_t* source(Choices& c) { return g_source + (c.byte() % 32); }
int8_t* dest(Choices& c) { return g_dest + (c.byte() % 32); }

void reset_emulator() {
  if (ai_pt != nullptr) std::memset(ai_pt, 0, kvra::kRegisterBytes);
  if (run_param != nullptr) std::memset(run_param, 0, kvra::kRunParamBytes);
  ai_init();
  std::memset(emu_line_buf, 0, kvra::kLineBytes);
  std::memset(emu_line_none, 0, kvra::kLineBytes);  // where discarded outputs go
  std::memset(emu_line_acc, 0, kvra::kAccPositions * 8 * sizeof(int32_t));
  std::memset(emu_out_buf, 0, kvra::kOutBytes);
  std::memset(emu_param, 0, kvra::kBlockBytes);
  std::memset(emu_lut, 0, kvra::kLutBytes);
}

void call_one(Choices& c) {
  switch (c.byte() % 16) {
    case 0: {
      int a[9];
      for (int& v : a) v = c.arg();
      ai_data_channel_stride(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
    }
    case 1: ai_padding_mode(c.arg()); break;
    case 2: {
      const int line = c.arg();
      const int8_t* src = source(c);
      ai_data_write(line, src, c.arg());
      break;
    }
    case 3: {
      const int line = c.arg();
      const int8_t* src = source(c);
      ai_data_write_fast(line, src, c.arg());
      break;
    }
    case 4: {
      int8_t* dst = dest(c);
      ai_data_read(dst, c.arg());
      break;
    }
    case 5: {
      int8_t* dst = dest(c);
      ai_data_read_fast(dst, c.arg());
      break;
    }
    case 6: {
      const int8_t* src = source(c);
      if (c.byte() & 1)
        ai_parameter_write(src, c.arg());
      else
        ai_parameter_write_fast(src, c.arg());
      break;
    }
    case 7: {
      const int8_t* src = source(c);
      if (c.byte() & 1)
        ai_lut_write(src);
      else
        ai_lut_write_fast(src);
      break;
    }
    case 8:
    case 9:
    case 10: {
      int a[7];
      for (int& v : a) v = c.arg();
      const int form = c.byte() % 3;
      if (form == 0) ai_run(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      if (form == 1) ai_run_fast(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      if (form == 2) ai_run_continue(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      ai_run_wait();
      break;
    }
    case 11: {
      int8_t bytes[8];
      int words[8];
      ai_stat_max(bytes);
      ai_stat_min(bytes);
      ai_stat_num(words);
      ai_stat_sum(words);
      ai_stat_sum2(words);
      ai_stat_avr(words);
      ai_stat_var(words);
      break;
    }
    case 12: {
      // Row blocks: at most 4 rows of 3 groups at strides below 4 KiB.
      int width = c.bounded(-4, 600);
      int height = c.bounded(0, 4);
      const int channels = c.bounded(-1, 24);
      const int src_stride = c.bounded(0, 4095);
      const int dst_stride = c.bounded(0, 4095);
      if (c.byte() & 1)
        data_input(g_dest, g_source, &width, &height, channels, src_stride, dst_stride);
      else
        data_output(g_dest, g_source, &width, &height, channels, src_stride, dst_stride);
      break;
    }
    case 13: {
      // New source data: a run of input bytes at some offset.
      const std::size_t at = c.u32() % (kSourceBytes - 256);
      const int n = c.byte();
      for (int k = 0; k < n; ++k) g_source[at + k] = static_cast<int8_t>(c.byte());
      break;
    }
    case 14: {
      // Direct pokes into line memory and the accumulator, as tests do.
      const uint32_t at = c.u32() % static_cast<uint32_t>(kvra::kLineBytes);
      emu_line_buf[at] = static_cast<int8_t>(c.byte());
      emu_line_acc[c.u32() % (kvra::kAccPositions * 8)] = static_cast<int32_t>(c.u32());
      break;
    }
    default:
      if (c.byte() == 0) reset_emulator();
      break;
  }
}

// One input, from the same state as every other.
int fuzz_ai_calls_one(const uint8_t* data, std::size_t size) {
  static const bool pristine = [] {
    for (std::size_t b = 0; b < kSourceBytes; ++b)
      g_pristine_source[b] = static_cast<int8_t>(b * 131 + 7);
    return true;
  }();
  (void)pristine;
  std::memcpy(g_source, g_pristine_source, kSourceBytes);
  std::memset(g_dest, 0, kDestBytes);
  reset_emulator();
  Choices c(data, size);
  for (int calls = 0; calls < 48 && !c.done(); ++calls) call_one(c);
  return 0;
}

}  // namespace

// A test may include this file for fuzz_ai_calls_one alone.
#ifndef KVRA_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The emulator reports misuse on stdout; thousands of lines per second
  // would only slow the fuzzer down.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return fuzz_ai_calls_one(data, size);
}
#endif
