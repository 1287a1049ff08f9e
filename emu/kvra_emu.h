// The KVRA accelerator's programming interface, as the drivers see it.
//
// The accelerator is modelled as a register file plus a handful of memories,
// all in host memory and all created once by ai_init().  Drivers program it
// through the ai_* calls only; tests and the engines may look at the
// memories directly through the emu_* views declared here.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Register file: 0x10000 64-bit words.  Every value an ai_* call stores is a
// 32-bit int sign-extended to 64 bits; fields are masked out when read back.
namespace kvra {

constexpr int kRegisterWords = 0x10000;
constexpr std::size_t kRegisterBytes = kRegisterWords * 8;

// Word indices of the registers.
enum Reg : int {
  kCtrl = 0,
  kLineBuf0 = 4,
  kLineBuf1 = 8,
  kLineBuf2 = 12,
  kLineAdd = 16,
  kLineOut = 20,
  kLineIn = 24,
  kReserved28 = 28,
  kWidth = 32,
  kRunMode = 36,
  kReserved40 = 40,
  kDataMode = 44,
  kInStride = 48,
  kOutStride = 52,
  kDataLen = 56,
  kStatArea = 256,       // statistics, words 256 to 303
  kReserved4000 = 0x4000,
};

// Byte offsets of the memory windows inside the register file.
constexpr std::size_t kParamRamOffset = 0x60000;  // emu_param
constexpr std::size_t kLutRamOffset = 0x7E000;    // emu_lut

// Memory sizes.
constexpr std::size_t kRamBytes = 0x20000000;      // accelerator RAM, 512 MiB
constexpr int kLineSlots = 0x8000;                 // line memory slots
constexpr std::size_t kLineBytes = kLineSlots * 8; // 0x40000
constexpr int kAccPositions = 512;                 // accumulator line pixels
constexpr int kOutSlots = 4096;                    // output buffer slots
constexpr std::size_t kOutBytes = kOutSlots * 8;   // 0x8000
constexpr std::size_t kRunParamBytes = 2336;
constexpr int kBlockBytes = 768;                   // one parameter block
constexpr int kLutBytes = 256;

// Line indices with a fixed meaning as run operands.
constexpr int kZeroLine = 0x100000;  // all-zero line; as an output: discard
constexpr int kMinLine = 0x100001;   // all -128 line

// Widest run that draws no warning.
constexpr int P_AI_LINE_BUF = 511;

}  // namespace kvra

// ---------------------------------------------------------------------------
// Memories and views (valid after ai_init).
extern uint64_t* ai_pt;           // register file
extern int8_t* ai_ram_pt;         // accelerator RAM, 512 MiB, lazily committed
extern int8_t* emu_line_buf;      // line memory, 0x8000 slots of 8 lanes
extern int32_t* emu_line_acc;     // accumulator line, index 8*x + lane
extern int8_t* emu_line_zero;     // constant line of 0
extern int8_t* emu_line_min;      // constant line of -128
extern int8_t* emu_line_none;     // discard line
extern int8_t* emu_out_buf;       // output buffer, 4096 slots
extern int8_t* emu_stat8;         // byte view of the statistics area
extern int32_t* emu_stat32;       // 32-bit view of the statistics area
extern int8_t* emu_param;         // parameter RAM window
extern int8_t* emu_lut;           // LUT RAM window
extern int8_t* run_param;         // block of the current run

extern int64_t in_data_channel;
extern int para_write_flag;
extern int out_buf_notsel;

// ---------------------------------------------------------------------------
// Initialisation and register programming.
int ai_init();
void ai_data_channel_stride(int in_channels, int in_offset, int in_step,
                            int in_phase, int out_channels, int out_offset,
                            int out_step, int out_phase, int data_mode);
void ai_padding_mode(int data_mode);
void arm64_clean_dcache_area(void* addr, uint64_t bytes);

// Line transfers.
void ai_data_write(int line, const int8_t* src, int pixels);
void ai_data_read(int8_t* dst, int pixels);
void ai_parameter_write(const int8_t* src, int k);
void ai_lut_write(const int8_t* src);
void ai_data_write_fast(int line, const int8_t* src, int pixels);
void ai_data_read_fast(int8_t* dst, int pixels);
void ai_parameter_write_fast(const int8_t* src, int k);
void ai_lut_write_fast(const int8_t* src);

// Runs.
void make_run_param(int8_t* dst, const int8_t* src, int weights, int taps);
void ai_run(int line_buf0, int line_buf1, int line_buf2, int line_add,
            int line_out, int width, int run_mode);
void ai_run_fast(int line_buf0, int line_buf1, int line_buf2, int line_add,
                 int line_out, int width, int run_mode);
void ai_run_continue(int line_buf0, int line_buf1, int line_buf2, int line_add,
                     int line_out, int width, int run_mode);
void ai_run_wait();

// Run statistics.
void ai_stat_max(int8_t* dst);
void ai_stat_min(int8_t* dst);
void ai_stat_num(int* dst);
void ai_stat_sum(int* dst);
void ai_stat_sum2(int* dst);
void ai_stat_avr(int* dst);
void ai_stat_var(int* dst);

// Whole-tensor staging through line memory.
void data_input(int8_t* dst, const int8_t* src, int* width, int* height,
                int channels, int src_stride, int dst_stride);
void data_output(int8_t* dst, const int8_t* src, int* width, int* height,
                 int channels, int src_stride, int dst_stride);

// ---------------------------------------------------------------------------
// Register access for the emulator's own code and for tests.
namespace kvra {

inline uint64_t reg(int word) { return ai_pt[word]; }
// Stores a 32-bit value sign-extended, as every ai_* call does.
inline void set_reg(int word, int32_t value) {
  ai_pt[word] = static_cast<uint64_t>(static_cast<int64_t>(value));
}

}  // namespace kvra
