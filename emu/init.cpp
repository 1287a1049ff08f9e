// Creation of the emulator's memories and the register-writing calls.

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

uint64_t* ai_pt = nullptr;
int8_t* ai_ram_pt = nullptr;
int8_t* emu_line_buf = nullptr;
int32_t* emu_line_acc = nullptr;
int8_t* emu_line_zero = nullptr;
int8_t* emu_line_min = nullptr;
int8_t* emu_line_none = nullptr;
int8_t* emu_out_buf = nullptr;
int8_t* emu_stat8 = nullptr;
int32_t* emu_stat32 = nullptr;
int8_t* emu_param = nullptr;
int8_t* emu_lut = nullptr;
int8_t* run_param = nullptr;

int64_t in_data_channel = 0;
int para_write_flag = 0;
int out_buf_notsel = 0;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapMemories = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapMemories = true;
#else
constexpr bool kHeapMemories = false;
#endif
#else
constexpr bool kHeapMemories = false;
#endif

// Zero-filled, 64-byte aligned memory that lives until process exit.  It
// comes straight from the kernel, already zero: a page costs nothing until
// it is touched (most of the register file never is), and one that is only
// read (the zero line) shares the kernel's zero page.  Clearing heap memory
// instead faulted in every page of 1.5 MiB at start-up.  Under
// AddressSanitizer the memories come from the heap, so that its red zones
// catch stray accesses.
void* obtain(std::size_t bytes) {
  if (kHeapMemories) {
    bytes = (bytes + 63) / 64 * 64;  // aligned_alloc wants whole alignment units
    void* p = std::aligned_alloc(64, bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The accelerator RAM is reserved, not committed: pages cost memory only
// once they are touched, and the program touches a small part of 512 MiB.
int8_t* reserve_ram(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<int8_t*>(p);
}

// Obtains every memory once.  A later ai_init reuses them, so that tests may
// start each case from a freshly initialised register file.
bool obtain_memories() {
  using namespace kvra;
  if (ai_pt == nullptr) ai_pt = static_cast<uint64_t*>(obtain(kRegisterBytes));
  if (ai_ram_pt == nullptr) ai_ram_pt = reserve_ram(kRamBytes);
  if (emu_line_buf == nullptr) emu_line_buf = static_cast<int8_t*>(obtain(kLineBytes));
  if (emu_line_acc == nullptr)
    emu_line_acc = static_cast<int32_t*>(obtain(kAccPositions * 8 * sizeof(int32_t)));
  if (emu_line_zero == nullptr) emu_line_zero = static_cast<int8_t*>(obtain(kLineBytes));
  if (emu_line_min == nullptr) emu_line_min = static_cast<int8_t*>(obtain(kLineBytes));
  if (emu_line_none == nullptr) emu_line_none = static_cast<int8_t*>(obtain(kLineBytes));
  if (emu_out_buf == nullptr) emu_out_buf = static_cast<int8_t*>(obtain(kOutBytes));
  if (run_param == nullptr) run_param = static_cast<int8_t*>(obtain(kRunParamBytes));
  return ai_pt && ai_ram_pt && emu_line_buf && emu_line_acc && emu_line_zero &&
         emu_line_min && emu_line_none && emu_out_buf && run_param;
}

}  // namespace

int ai_init() {
  using namespace kvra;
  // A zero line obtained now is zero already, and stays untouched pages.
  const bool zero_line_is_new = emu_line_zero == nullptr;
  if (!obtain_memories()) {
    std::printf("Cannot get memory !\n");
    return 1;
  }
  if (!zero_line_is_new) std::memset(emu_line_zero, 0, kLineBytes);
  std::memset(emu_line_min, 0x80, kLineBytes);

  auto* regs = reinterpret_cast<int8_t*>(ai_pt);
  emu_stat8 = regs + kStatArea * 8;
  emu_stat32 = reinterpret_cast<int32_t*>(regs + kStatArea * 8);
  emu_param = regs + kParamRamOffset;
  emu_lut = regs + kLutRamOffset;
  out_buf_notsel = 1;

  set_reg(kLineBuf0, 0x400);
  set_reg(kLineBuf1, 0x600);
  set_reg(kLineBuf2, 0);
  set_reg(kLineAdd, 0);
  set_reg(kLineOut, 0x800);
  set_reg(kLineIn, 0);
  set_reg(kReserved28, 0x1000);
  set_reg(kWidth, 0x100);
  set_reg(kRunMode, 0x30);
  set_reg(kReserved40, 0);
  for (int i = 0; i < 4; ++i) set_reg(kReserved4000, 0);

  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
  set_reg(kCtrl, 15);
  para_write_flag = 0;
  kvra::forget_decoded_runs();
  kvra::drop_pending_run();
  return 0;
}

namespace {

// Packs a transfer descriptor in 32-bit int arithmetic.  The shifts and
// products are done unsigned so that large offsets wrap as the hardware's
// 32-bit adder does, instead of overflowing a signed int.
int32_t pack_descriptor(int step, int offset, int channels, int phase) {
  uint32_t v = static_cast<uint32_t>(step) + (static_cast<uint32_t>(offset) << 20) +
               static_cast<uint32_t>(channels) * 256u + static_cast<uint32_t>(phase) * 16u;
  return static_cast<int32_t>(v);
}

}  // namespace

void ai_data_channel_stride(int in_channels, int in_offset, int in_step,
                            int in_phase, int out_channels, int out_offset,
                            int out_step, int out_phase, int data_mode) {
  using namespace kvra;
  in_data_channel = in_channels;
  set_reg(kDataMode, data_mode);
  set_reg(kInStride, pack_descriptor(in_step, in_offset, in_channels, in_phase));
  set_reg(kOutStride, pack_descriptor(out_step, out_offset, out_channels, out_phase));
}

void ai_padding_mode(int data_mode) { kvra::set_reg(kvra::kDataMode, data_mode); }

void arm64_clean_dcache_area(void*, uint64_t) {}
