// Fast paths of the line transfers for the descriptors the drivers use:
// writes with step 1 (every source pixel one slot, up to 8 channels, with pad
// slots) and reads with phase 0 (every step-th slot, up to 8 channels), where
// the whole transfer lies inside line memory or the output buffer.  They
// write exactly the bytes the general loops in transfer.cpp write; anything
// else is left to those loops.  The parameter write's copy is here too: the
// same bytes, moved the way the run's copy of the block reads them back.
// The reference engine setting turns them off, so that the reference
// emulator stays the plain one end to end.

#include <cstring>

#include "emu/fast_engine.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"

namespace kvra {

namespace {

struct Fields {
  int step, phase, channels, offset;
};

Fields fields_of(uint64_t word) {
  return {static_cast<int>(word & 0xF), static_cast<int>((word >> 4) & 0xF),
          static_cast<int>((word >> 8) & 0xFFF), static_cast<int>((word >> 20) & 0xFFF)};
}

// One slot per source pixel: N bytes, then zeros up to 8.
template <int N>
void put_pixels(int8_t* dst, const int8_t* src, int64_t pixels) {
  if constexpr (N == 8) {
    std::memcpy(dst, src, static_cast<std::size_t>(8 * pixels));
  } else {
    // The slot is put together in a register: built in memory from N byte
    // stores, its 8-byte load would wait for those stores to finish.
    for (int64_t x = 0; x < pixels; ++x) {
      uint64_t slot = 0;
      for (int i = 0; i < N; ++i) slot |= uint64_t{static_cast<uint8_t>(src[N * x + i])} << (8 * i);
      std::memcpy(dst + 8 * x, &slot, 8);
    }
  }
}

using PutPixels = void (*)(int8_t*, const int8_t*, int64_t);
constexpr PutPixels kPutPixels[9] = {put_pixels<0>, put_pixels<1>, put_pixels<2>,
                                     put_pixels<3>, put_pixels<4>, put_pixels<5>,
                                     put_pixels<6>, put_pixels<7>, put_pixels<8>};

// Every step-th slot from byte `offset` on: N bytes each, packed.
template <int N>
void take_slots(int8_t* dst, const int8_t* src, int64_t count, int64_t step) {
  if (N == 8 && step == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(8 * count));
    return;
  }
  for (int64_t k = 0; k < count; ++k) std::memcpy(dst + N * k, src + 8 * step * k, N);
}

using TakeSlots = void (*)(int8_t*, const int8_t*, int64_t, int64_t);
constexpr TakeSlots kTakeSlots[9] = {take_slots<0>, take_slots<1>, take_slots<2>,
                                     take_slots<3>, take_slots<4>, take_slots<5>,
                                     take_slots<6>, take_slots<7>, take_slots<8>};

}  // namespace

bool write_line_fast(int line, const int8_t* src, int pixels) {
  if (run_engine == RunEngine::reference) return false;
  const Fields d = fields_of(reg(kInStride));
  if (d.step != 1 || d.channels < 1 || d.channels > 8 || pixels < 0) return false;
  const uint64_t mode = reg(kDataMode);
  // With step 1 a nonzero phase turns the first slot into a zero slot.
  if ((mode & 1) == 0 && d.phase != 0) return false;
  const int pad = static_cast<int>((mode >> 8) & 0xF);
  const int64_t slots = 2 * int64_t{pad} + pixels;
  if (line < 0 || int64_t{line} + slots > kLineSlots) return false;

  const auto fill = static_cast<uint8_t>((mode & 4) != 0 ? 0x80 : 0);
  int8_t* dst = emu_line_buf + 8 * int64_t{line};
  std::memset(dst, fill, 8 * static_cast<std::size_t>(pad));
  kPutPixels[d.channels](dst + 8 * pad, src + d.offset, pixels);
  std::memset(dst + 8 * (pad + int64_t{pixels}), fill, 8 * static_cast<std::size_t>(pad));
  return true;
}

bool read_line_fast(int8_t* dst, uint32_t units) {
  if (run_engine == RunEngine::reference) return false;
  const Fields d = fields_of(reg(kOutStride));
  if (d.step < 1 || d.phase != 0 || d.channels > 8) return false;
  const int64_t count = 2 * int64_t{units};  // slots delivered
  const int64_t last_byte = d.offset + 8 * int64_t{d.step} * (count - 1) + d.channels;
  if (last_byte > static_cast<int64_t>(kOutBytes)) return false;
  kTakeSlots[d.channels](dst, emu_out_buf + d.offset, count, d.step);
  return true;
}

bool write_parameters_fast(const int8_t* src, std::size_t bytes, std::size_t room) {
  if (run_engine == RunEngine::reference || !uses_avx2()) return false;
  fast::copy_param_words_avx2(emu_param, src, bytes, room);
  return true;
}

}  // namespace kvra
