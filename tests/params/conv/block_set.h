// Test fixtures for the convolution-family builders: a parameter set of
// aligned 768-byte blocks, and weight tables sized exactly as the layer needs
// (so that a sanitizer build catches any read past a table or a set).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pconv_test {

constexpr int kBlock = 768;
constexpr uint8_t kSentinel = 0xA5;  // what every block holds before a build

// `count` blocks, each 16-byte aligned, filled with kSentinel.  para() is an
// array of exactly `count` pointers.
class BlockSet {
 public:
  explicit BlockSet(int count)
      : storage_(new Block[count > 0 ? count : 1]), pointers_(count > 0 ? count : 0) {
    for (int n = 0; n < count; ++n) {
      std::memset(storage_[n].bytes, kSentinel, kBlock);
      pointers_[n] = storage_[n].bytes;
    }
  }
  int8_t** para() { return pointers_.data(); }
  int size() const { return static_cast<int>(pointers_.size()); }
  int8_t at(int block, int byte) const { return pointers_[block][byte]; }
  const int8_t* block(int n) const { return pointers_[n]; }

  // Bytes [from, to) of block n that differ from `value`.
  int count_not(int n, int from, int to, int8_t value) const {
    int differ = 0;
    for (int b = from; b < to; ++b) differ += pointers_[n][b] != value;
    return differ;
  }

 private:
  struct alignas(16) Block {
    int8_t bytes[kBlock];
  };
  std::unique_ptr<Block[]> storage_;
  std::vector<int8_t*> pointers_;
};

// Eight requantisation bytes as stored in a block (signed).
struct Requant {
  int8_t b[8];
};

// A small deterministic source of nonzero weight bytes.
inline uint8_t nonzero_byte(uint32_t n) {
  uint32_t h = n * 2654435761u + 0x9E3779B9u;
  h ^= h >> 15;
  const uint8_t b = static_cast<uint8_t>(h);
  return b == 0 ? 1 : b;
}

// Runs per input tile: kernels 5 and 7 are cut into 4 and 9 pieces.
inline int pieces_of(int k) { return k == 5 ? 4 : k == 7 ? 9 : 1; }

// Taps of the kernel form of piece s of a convolution (whose 1x1 runs use
// the nine-tap form over three groups) ...
inline int conv_form(int k, int s) {
  if (k == 2) return 4;
  if (k == 5 && s == 3) return 4;
  if (k == 7 && s == 8) return 1;
  return 9;
}
// ... and of a depthwise layer, whose 1x1 runs are one-tap runs.
inline int depthwise_form(int k, int s) { return k == 1 ? 1 : conv_form(k, s); }

// The taps as the run engine reads them, for output pixel x: the line
// (0 = Line_buf0, 1 = Line_buf1, 2 = Line_buf2) and the pixel offset.
struct TapRead {
  int line, dx;
};
constexpr TapRead kTapRead[9] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {0, -1},
                                 {0, 0}, {0, 1}, {1, -1}, {2, -1}};

// The kernel element that tap `tap` of piece s meets, given how the driver
// feeds the run: kernel 2 runs at edge mode 2 with Line_buf1/2 holding kernel
// rows 0/1; kernel 3 at edge mode 3 (output x computed at run position x + 1)
// with Line_buf0..2 holding rows 0..2; kernels 5 and 7 at edge mode 3 with
// each piece's lines moved `back` rows and `shift` columns.  With r the newest
// input row and kernel row 0 at r - (k - 1), Line_buf j of a piece holds row
// r - back - 2 + j, which is kernel row j + k - 3 - back; kernel 1 reads
// Line_buf1 only, at edge mode 0.
struct KernelPos {
  int y, x;
};
inline KernelPos kernel_position(int k, int s, int tap) {
  constexpr int kBack5[4] = {2, 2, 0, 0}, kShift5[4] = {0, 2, 0, 2};
  constexpr int kBack7[9] = {4, 4, 4, 1, 1, 1, -2, -2, -1};
  constexpr int kShift7[9] = {0, 3, 6, 0, 3, 6, 0, 3, 5};
  int row_base = 0, col_base = 0;
  switch (k) {
    case 1: row_base = -1; break;   // one tap: Line_buf1 at x
    case 2: row_base = -1; break;
    case 3: col_base = 1; break;
    case 5: row_base = 2 - kBack5[s]; col_base = 1 + kShift5[s]; break;
    case 7: row_base = 4 - kBack7[s]; col_base = 1 + kShift7[s]; break;
  }
  return {kTapRead[tap].line + row_base, kTapRead[tap].dx + col_base};
}

}  // namespace pconv_test
