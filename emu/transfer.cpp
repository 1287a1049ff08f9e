// Line transfers: rows of host data into line memory, the output buffer of
// the latest run back to host memory, and the parameter and table loads.
//
// Every check only prints; the transfer then goes on.  What a transfer does
// where its registers name no memory of the emulator:
//   - ai_data_write to a line that is not a line-memory slot (negative, 0x8000
//     and above, including the constant-line values 0x100000 and 0x100001)
//     writes nothing and reads no source bytes;
//   - ai_data_write that runs past the last byte of line memory stops there:
//     the bytes that fit are written, later slots are dropped, and the source
//     is read only for the bytes that were written;
//   - ai_data_read that runs past the last byte of the output buffer stops
//     there in the same way;
//   - ai_parameter_write copies at most up to the start of the LUT RAM
//     window, whatever the kernel size.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emu/counters.h"
#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

namespace {

using namespace kvra;

// The parameter RAM window ends where the LUT RAM window begins.
constexpr std::size_t kParamWindowBytes = kLutRamOffset - kParamRamOffset;

// The fields of In_stride and Out_stride.
struct Descriptor {
  int step;
  int phase;
  int channels;
  int offset;
};

Descriptor decode_descriptor(uint64_t word) {
  return {static_cast<int>(word & 0xF), static_cast<int>((word >> 4) & 0xF),
          static_cast<int>((word >> 8) & 0xFFF), static_cast<int>((word >> 20) & 0xFFF)};
}

void check_alignment(const char* function, const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (a % 16 != 0)
    std::printf("*** kvra_emu error (%s) : datapt(%lXh) is not 16*n\n", function,
                static_cast<unsigned long>(a));
}

// A byte cursor over line memory that drops everything past its end.  Each
// put advances by at least 8 bytes, so a transfer of any length stops after
// at most 0x8000 slots.
class LineStream {
 public:
  explicit LineStream(std::size_t start) : pos_(start) {}

  bool full() const { return pos_ >= kLineBytes; }

  void put_fill(int8_t value) {
    const std::size_t n = room(8);
    std::memset(emu_line_buf + pos_, static_cast<uint8_t>(value), n);
    pos_ += 8;
  }

  // One data slot: n source bytes, then zeros up to 8 lanes.  With n > 8 the
  // pixel simply spans more than one slot.
  void put_pixel(const int8_t* src, int n) {
    const std::size_t take = room(static_cast<std::size_t>(n));
    if (take > 0) std::memcpy(emu_line_buf + pos_, src, take);
    if (n < 8) std::memset(emu_line_buf + pos_ + take, 0, room(8) - take);
    pos_ += n < 8 ? 8 : static_cast<std::size_t>(n);
  }

  // Repeats the 8 bytes just written.  A data slot always precedes this (the
  // counter starts at 0 when replicating), so they lie inside the line.
  void put_repeat() {
    const std::size_t n = room(8);
    std::memmove(emu_line_buf + pos_, emu_line_buf + pos_ - 8, n);
    pos_ += 8;
  }

 private:
  std::size_t room(std::size_t bytes) const {
    return pos_ >= kLineBytes ? 0 : std::min(bytes, kLineBytes - pos_);
  }

  std::size_t pos_;
};

void write_line(int line, const int8_t* src, int pixels) {
  if (write_line_fast(line, src, pixels)) return;
  const Descriptor d = decode_descriptor(reg(kInStride));
  const uint64_t mode = reg(kDataMode);
  const bool replicate = (mode & 1) != 0;
  const int8_t fill = (mode & 4) != 0 ? int8_t{-128} : int8_t{0};
  const int pad = static_cast<int>((mode >> 8) & 0xF);

  LineStream out(static_cast<std::size_t>(line) * 8);
  for (int k = 0; k < pad && !out.full(); ++k) out.put_fill(fill);

  const int64_t slots = static_cast<int64_t>(pixels) * d.step;
  std::size_t i = static_cast<std::size_t>(d.offset);
  int t = replicate ? 0 : d.phase;
  for (int64_t k = 0; k < slots && !out.full(); ++k) {
    if (t == 0) {
      out.put_pixel(src + i, d.channels);
      i += static_cast<std::size_t>(d.channels);
    } else if (replicate) {
      out.put_repeat();
    } else {
      out.put_fill(0);
    }
    if (++t >= d.step) t = 0;
  }

  for (int k = 0; k < pad && !out.full(); ++k) out.put_fill(fill);
}

}  // namespace

void ai_data_write(int line, const int8_t* src, int pixels) {
  settle_before_line_write();
  line_memory_changed();
  set_reg(kLineIn, line);
  ai_pt[kDataLen] = static_cast<uint64_t>(static_cast<int64_t>(pixels)) *
                    static_cast<uint64_t>(in_data_channel);
  count_transfer(static_cast<int64_t>(reg(kDataLen)));

  const auto line_in = static_cast<int64_t>(reg(kLineIn));
  if (line_in < 0 || (line_in >= 0x8000 && line_in <= 0xFFFFF))
    std::printf("*** kvra_emu error (ai_data_write) : line_in(%lXh) is over\n",
                static_cast<unsigned long>(reg(kLineIn)));
  check_alignment("ai_data_write", src);

  if (line_in >= 0 && line_in < kLineSlots) write_line(line, src, pixels);
}

void ai_data_read(int8_t* dst, int pixels) {
  count_read(pixels);
  settle_output_stage();
  check_alignment("ai_data_read", dst);

  // The read moves whole 16-byte units of two slots: the pixel count rounded
  // up to even, and never fewer than 4 pixels.  Computed unsigned 32-bit.
  uint32_t units = (8u * static_cast<uint32_t>(pixels) + 15u) / 16u;
  if (units <= 1) units = 2;
  if (read_line_fast(dst, units)) return;

  const Descriptor d = decode_descriptor(reg(kOutStride));
  const uint64_t slots = 2ull * units * static_cast<uint64_t>(d.step);
  const auto n = static_cast<std::size_t>(d.channels);
  std::size_t i = static_cast<std::size_t>(d.offset);
  int t = d.phase;
  for (uint64_t k = 0; k < slots && i < kOutBytes; ++k) {
    if (t == 0) {
      const std::size_t take = std::min(n, kOutBytes - i);
      if (take > 0) std::memcpy(dst, emu_out_buf + i, take);
      dst += take;
      i += n > 8 ? n : 8;
    } else {
      i += 8;
    }
    if (++t >= d.step) t = 0;
  }
}

void ai_parameter_write(const int8_t* src, int k) {
  check_alignment("ai_parameter_write", src);
  set_reg(kCtrl, 4);

  // k * k * 64 + 16 bytes, in whole 8-byte words, limited to the window.
  const uint64_t size = k < 0 ? -static_cast<int64_t>(k) : k;
  std::size_t bytes = kParamWindowBytes;
  if (size < 64) bytes = std::min<std::size_t>((size * size * 64 + 16) / 8 * 8, bytes);
  count_parameter_write(bytes);
  if (!defer_parameter_write(src, bytes)) {
    settle_parameter_write();  // a write left pending before a switch of engine
    if (!write_parameters_fast(src, bytes, kParamWindowBytes)) std::memcpy(emu_param, src, bytes);
  }
  note_parameter_write(src, bytes);
}

void ai_lut_write(const int8_t* src) {
  settle_output_stage();  // it may read the table
  check_alignment("ai_lut_write", src);
  set_reg(kCtrl, 4);
  count_parameter_write(kLutBytes);
  std::memcpy(emu_lut, src, kLutBytes);
}

void ai_data_write_fast(int line, const int8_t* src, int pixels) {
  ai_data_write(line, src, pixels);
}

void ai_data_read_fast(int8_t* dst, int pixels) { ai_data_read(dst, pixels); }

void ai_parameter_write_fast(const int8_t* src, int k) {
  ai_parameter_write(src, k);
  para_write_flag = 1;
}

void ai_lut_write_fast(const int8_t* src) { ai_lut_write(src); }
