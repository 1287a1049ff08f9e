// One small description per family of the library's drivers, run through
// the interpreter, against the same driver called directly with sets built
// by its builder from the same tables: the interpreter must hand every
// driver its arguments, sets and sizes in the driver's own order.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/diagnostics/layer_check.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/avgpool.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/convtranspose.h"
#include "layers/accel/dense.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/accel/host_ops.h"
#include "layers/accel/lut_act.h"
#include "layers/accel/norm.h"
#include "model/runtime/network.h"
#include "params/add_param.h"
#include "params/avgpool_param.h"
#include "params/conv_param.h"
#include "params/dense_param.h"
#include "params/depthwise_param.h"
#include "params/lut_tables.h"
#include "params/transpose_param.h"

namespace {

// Bytes from one stored row to the next. The descriptions below spell the same number out as
// stride=512, src_stride and dst_stride, so a change here has to be made in their text too.
constexpr int kStride = 512;

// The direct run's memory: input, output and slots, far above the plan.
struct Direct {
  // These point into accelerator memory that the test body lays out; nothing here owns it.
  int8_t* in = nullptr;
  int8_t* out = nullptr;
  int8_t* next_slot = nullptr;
  // Passed to the drivers by address. A driver that changes the picture's size writes the new one
  // back, so in a chain of two calls the second starts from what the first left, and at the end
  // the test reads the output size here.
  int width = 0, height = 0;

  // Hands out a parameter set: an array of count pointers, each to its own 768 bytes cut from
  // next_slot, which moves on so that later sets do not overlap earlier ones. As 768 is a multiple
  // of 16, every slot keeps the alignment next_slot began with. The builders fill the slots
  // afterwards.
  int8_t** slots(int count) {
    auto* set = new int8_t*[static_cast<std::size_t>(count)];
    for (int i = 0; i < count; ++i, next_slot += 768) set[i] = next_slot;
    kept.emplace_back(set);
    return set;
  }
  // Owns the pointer arrays that slots() returns raw, so a set stays valid as long as this object
  // lives. Growth of the vector moves the owners, not the arrays.
  std::vector<std::unique_ptr<int8_t*[]>> kept;
};

// The tables of one case, shared by its two runs. The net function creates them and writes them
// into the description, and the direct function then finds the same bytes in all by position. The
// position is the order of creation, so net has to run first, and table 1 of the text is all[0].
struct Tables {
  // A fixed seed, so a case gets the same tables in each run of the test.
  std::mt19937 rng{23};
  std::vector<std::vector<int8_t>> all;

  // Weights in -7..7, then the eight requantisation bytes.
  std::vector<int8_t> weights(long bytes, std::vector<int8_t> trailer = {}) {
    // The byte count includes the trailer, which overwrites the last random bytes. With 1176 bytes
    // and a trailer of eight, 1168 random bytes remain in front of it. The trailer must not be
    // longer than the table.
    std::uniform_int_distribution<int> d(-7, 7);
    std::vector<int8_t> t(static_cast<std::size_t>(bytes));
    for (auto& b : t) b = static_cast<int8_t>(d(rng));
    std::copy(trailer.begin(), trailer.end(), t.end() - static_cast<long>(trailer.size()));
    all.push_back(t);
    return all.back();
  }
  // Keeps a table exactly as given, for cases whose bytes are not random weights.
  std::vector<int8_t> bytes(std::vector<int8_t> t) {
    all.push_back(std::move(t));
    return all.back();
  }
};

// Writes the bytes as signed decimals with commas between them: {0, 1, 7} becomes "0,1,7".
// std::to_string promotes an int8_t to int, so a number is written and not a character.
std::string values(const std::vector<int8_t>& t) {
  std::string s;
  for (int8_t b : t) {
    if (!s.empty()) s += ',';
    s += std::to_string(b);
  }
  return s;
}

// The length is taken from the vector and so agrees with the list of values: table 2 holding the
// single byte 4 gives "table 2 bytes=1 values=4".
std::string table_line(int n, const std::vector<int8_t>& t) {
  return "table " + std::to_string(n) + " bytes=" + std::to_string(t.size()) +
         " values=" + values(t) + "\n";
}

// The builders take unsigned bytes. This is a view of the same memory, not a copy, so it is valid
// only while the table is; a stored -128 reads as 128.
const uint8_t* u(const std::vector<int8_t>& t) { return reinterpret_cast<const uint8_t*>(t.data()); }

// The second byte is 128, written as 128 - 256 because a braced list of int8_t does not accept a
// constant above 127.
const std::vector<int8_t> kTrailer = {8, 128 - 256, 6, 64, 64, 0, 127, -128};

// The depthwise, pointwise and add tables of the fused case, in this order.
std::string tables3(Tables& t) {
  // Separate statements fix the order in which the tables are drawn and stored. Within a single +
  // expression the calls could be evaluated in either order, and the positions in all could then
  // disagree with the table numbers.
  std::string s = table_line(1, t.weights(8 * 9 + 8 + 8, kTrailer));
  s += table_line(2, t.weights(8 * 8 + 8 + 8, kTrailer));
  s += table_line(3, t.bytes({0, 1, 7}));
  return s;
}

// One description and the equivalent direct calls, with the sizes before and after. Both functions
// must state the same parameters, since a difference between them looks like a fault of the
// interpreter.
struct Case {
  const char* name;
  int in_channels, width, height;
  // What the whole case leaves behind, after its last call. The channel count also sets how the
  // direct output is addressed when it is compared.
  int out_channels, out_width, out_height;
  // Has a side effect the direct function relies on: it fills the Tables object.
  std::function<std::string(Tables&)> net;           // the lines after the input line
  std::function<void(Tables&, Direct&)> direct;      // the driver called directly
  // When false, the test does not ask for a twin, but the layer must still be reported as within.
  bool twin = false;                                 // the last call has a twin in the check
  // A negative value skips the comparison.
  long macs = -1;                                    // the first call's, where it counts them
};

// Begins each description. With tables=standin the table values stand in the text itself, so the
// test passes no table data to load_text. The stride must equal kStride.
std::string head(int c, int w, int h) {
  return "tables=standin\ninput channels=" + std::to_string(c) + " width=" + std::to_string(w) +
         " height=" + std::to_string(h) + " stride=512 exponent=5 float=x\n";
}

// Builds the list anew at each call. A test is known by its index here, so the order has to be the
// same every time, and a new case needs no other registration.
std::vector<Case> cases() {
  std::vector<Case> list;
  list.push_back({"conv2d_lut", 8, 12, 10, 16, 12, 10,
                  [](Tables& t) {
                    // Named locals, not calls inside the long + expression below, so that table 1
                    // is certain to be drawn before table 2. Its size is 16 * 8 * 9 = 1152
                    // weights, 16 bytes more for the output channels and the eight of the trailer,
                    // 1176 in all.
                    const std::string t1 = table_line(1, t.weights(16 * 8 * 9 + 16 + 8, kTrailer));
                    const std::string t2 = table_line(2, t.bytes({4}));
                    return "map d_1_ channels=16 stride=512 float=y\nset 1 entries=2\nset 2 entries=1\n" +
                           t1 + t2 +
                           "build conv2d set=1 table=1 kernel=3 in_channels=8 out_channels=16 "
                           "out_mult=64 add_mult=0 hi=127 lo=-128\n"
                           "build silu_lut set=2 table=2\n"
                           "call conv2d_lut out=d_1_ in=input set=1 lut=2 size=12x10 kernel=3 "
                           "in_channels=8 out_channels=16 step=1 pad=1 src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=1x16x10x12 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    // Two slots, as the description's entries=2 says: one input group of eight
                    // channels by two output groups. The activation's table has a set of its own.
                    int8_t** set = d.slots(2);
                    int8_t** lut = d.slots(1);
                    make_conv2d_param(u(t.all[0]), set, 3, 8, 16, 64, 0, 127, -128);
                    make_silu_lut(u(t.all[1]), lut);
                    zorv_conv2d_lut(d.out, d.in, &d.width, &d.height, set, lut, 3, 8, 16, 1, 1,
                                    kStride, kStride);
                  },
                  true, 12L * 10 * 16 * 8 * 9});
  list.push_back({"conv2dx2", 8, 9, 7, 8, 9, 7,
                  [](Tables& t) {
                    // The channels go 8 to 16 to 8, so set 1 serves one input group and two output
                    // groups and set 2 the reverse, two entries each. Different kernels and shapes
                    // make swapped sets show up in the output.
                    const std::string t1 = table_line(1, t.weights(16 * 8 + 16 + 8, kTrailer));
                    const std::string t2 = table_line(2, t.weights(8 * 16 * 9 + 8 + 8, kTrailer));
                    return "map d_1_ channels=8 stride=512\nset 1 entries=2\nset 2 entries=2\n" +
                           t1 + t2 +
                           "build conv2d set=1 table=1 kernel=1 in_channels=8 out_channels=16 "
                           "out_mult=64 add_mult=0 hi=127 lo=0\n"
                           "build conv2d set=2 table=2 kernel=3 in_channels=16 out_channels=8 "
                           "out_mult=64 add_mult=0 hi=127 lo=-128\n"
                           "call conv2dx2 out=d_1_ in=input set=1 set2=2 size=9x7 kernel1=1 "
                           "kernel2=3 in_channels=8 mid_channels=16 out_channels=8 "
                           "src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=1x8x7x9 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s1 = d.slots(2);
                    int8_t** s2 = d.slots(2);
                    // The first convolution is clipped to 0..127 and the second to -128..127,
                    // matching hi and lo in the two build lines. The builder takes the upper limit
                    // before the lower.
                    make_conv2d_param(u(t.all[0]), s1, 1, 8, 16, 64, 0, 127, 0);
                    make_conv2d_param(u(t.all[1]), s2, 3, 16, 8, 64, 0, 127, -128);
                    zorv_conv2dx2(d.out, d.in, &d.width, &d.height, s1, 1, s2, 3, 8, 16, 8,
                                  kStride, kStride);
                  },
                  true, 9L * 7 * (16 * 8 * 1 + 8 * 16 * 9)});
  // The expected operation count is left out here, and no twin is asked for; the byte comparison
  // with the direct call carries the case.
  list.push_back({"depthwiseconv2d_conv2d_add_clip", 8, 10, 6, 8, 10, 6,
                  [](Tables& t) {
                    // The input serves as both in and in2, so the sum adds the pointwise result to
                    // the original picture. tables3 is a single call in this expression, which
                    // keeps its three tables in order.
                    return "map d_1_ channels=8 stride=512\nset 1 entries=1\nset 2 entries=1\n"
                           "set 3 entries=1\n" +
                           tables3(t) +
                           "build depthwiseconv2d set=1 table=1 kernel=3 in_channels=8 "
                           "out_channels=8 out_mult=64 add_mult=0 hi=127 lo=-128\n"
                           "build conv2d set=2 table=2 kernel=1 in_channels=8 out_channels=8 "
                           "out_mult=64 add_mult=0 hi=127 lo=-128\n"
                           "build add set=3 table=3 hi=100 lo=-100\n"
                           "call depthwiseconv2d_conv2d_add_clip out=d_1_ in=input in2=input set=1 "
                           "set2=2 addset=3 size=10x6 kernel1=3 in_channels=8 kernel2=1 "
                           "mid_channels=8 out_channels=8 src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=6x10x8 layout=hwc\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s1 = d.slots(1);
                    int8_t** s2 = d.slots(1);
                    int8_t** add = d.slots(1);
                    // The depthwise table has 8 * 9 weights, one 3 x 3 kernel for each channel,
                    // where a full convolution of this size would have 8 * 8 * 9.
                    make_depthwiseconv2d_param(u(t.all[0]), s1, 3, 8, 8, 64, 0, 127, -128);
                    make_conv2d_param(u(t.all[1]), s2, 1, 8, 8, 64, 0, 127, -128);
                    make_add_param(u(t.all[2]), add, 100, -100);
                    // The fused driver wants each set followed by its own kernel and channel
                    // numbers, and d.in twice for the two inputs. The limits of 100 and -100 are
                    // already in the add set.
                    zorv_depthwiseconv2d_conv2d_add_clip(d.out, d.in, d.in, &d.width, &d.height, s1,
                                                         3, 8, s2, 1, 8, add, 8, kStride, kStride);
                  }});
  // The size grows from 6x5 to 12x10: (6 - 1) * 2 + 2 = 12 and (5 - 1) * 2 + 2 = 10. The
  // operations are counted over the 6x5 input, as each input pixel is spread over the 2 x 2
  // kernel.
  list.push_back({"convtranspose2d", 8, 6, 5, 8, 12, 10,
                  [](Tables& t) {
                    return "map d_1_ channels=8 stride=512\nset 1 entries=1\n" +
                           table_line(1, t.weights(8 * 8 * 4 + 8 + 8, kTrailer)) +
                           "build convtranspose2d set=1 table=1 kernel=2 in_channels=8 "
                           "out_channels=8 out_mult=64 add_mult=0 hi=127 lo=-128\n"
                           "call convtranspose2d out=d_1_ in=input set=1 size=6x5 kernel=2 "
                           "in_channels=8 out_channels=8 step=2 pad=0 src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=1x8x10x12 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_convtranspose2d_param(u(t.all[0]), s, 2, 8, 8, 64, 0, 127, -128);
                    // After the step the driver takes two zeros where the description names only
                    // pad=0, so the interpreter has to supply the other one itself.
                    zorv_convtranspose2d(d.out, d.in, &d.width, &d.height, s, 2, 8, 8, 2, 0, 0,
                                         kStride, kStride);
                  },
                  true, 6L * 5 * 8 * 8 * 4});
  // Odd sizes exercise the rounding of the output size: (11 + 2 - 3) / 2 + 1 = 6 and (9 + 2 - 3) /
  // 2 + 1 = 5. There is no table, and the 16 channels share a set of one entry.
  list.push_back({"avgpool2d", 16, 11, 9, 16, 6, 5,
                  [](Tables&) {
                    return std::string(
                        "map d_1_ channels=16 stride=512\nset 1 entries=1\n"
                        "build avgpool2d set=1 kernel=3 out_mult=64 add_mult=0 hi=127 lo=-128\n"
                        "call avgpool2d out=d_1_ in=input set=1 size=11x9 kernel=3 channels=16 "
                        "step=2 pad=1 src_stride=512 dst_stride=512\n"
                        "output in=d_1_ exponent=5 float=y shape=1x16x5x6 layout=chw\n");
                  },
                  [](Tables&, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_avgpool2d_param(s, 3, 64, 0, 127, -128);
                    zorv_avgpool2d(d.out, d.in, &d.width, &d.height, s, 3, 16, 2, 1, kStride,
                                   kStride);
                  },
                  true});
  // Neither channel count is like those of the convolutions: 24 inputs fill three groups, and 10
  // outputs fill one group and two lanes of a second, hence two entries. This table ends in four
  // bytes, not eight: 24 * 10 + 10 + 4 = 254.
  list.push_back({"linear", 24, 3, 2, 10, 3, 2,
                  [](Tables& t) {
                    return "map d_1_ channels=10 stride=512\nset 1 entries=2\n" +
                           table_line(1, t.weights(24 * 10 + 10 + 4, {8, 128 - 256, 6, 64})) +
                           "build linear set=1 table=1 cin=24 cout=10\n"
                           "call linear out=d_1_ in=input set=1 size=3x2 in_channels=24 "
                           "out_channels=10 src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=1x10x2x3 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(2);
                    make_linear_param(u(t.all[0]), s, 24, 10);
                    zorv_linear(d.out, d.in, &d.width, &d.height, s, 24, 10, kStride, kStride);
                  },
                  true, 3L * 2 * 24 * 10});
  // Twelve channels leave the second group half filled. The table has two bytes for each channel
  // and the trailer, 2 * 12 + 8 = 32.
  list.push_back({"batchnorm2d", 12, 7, 4, 12, 7, 4,
                  [](Tables& t) {
                    return "map d_1_ channels=12 stride=512\nset 1 entries=2\n" +
                           table_line(1, t.weights(2 * 12 + 8, kTrailer)) +
                           "build batchnorm2d set=1 table=1 channels=12\n"
                           "call batchnorm2d out=d_1_ in=input set=1 size=7x4 channels=12 stride=512\n"
                           "output in=d_1_ exponent=4 float=y shape=1x12x4x7 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(2);
                    make_batchnorm2d_param(u(t.all[0]), s, 12);
                    zorv_batchnorm2d(d.out, d.in, &d.width, &d.height, s, 12, kStride);
                  },
                  true});
  // The 16 elements normalised together are the channels of one pixel. The table has two bytes for
  // each element and three closing ones, 35 in all.
  list.push_back({"layernorm", 16, 8, 3, 16, 8, 3,
                  [](Tables& t) {
                    return "map d_1_ channels=16 stride=512\nset 1 entries=1\n" +
                           table_line(1, t.weights(2 * 16 + 3, {3, 3, 5})) +
                           "build layernorm set=1 table=1 elements=16\n"
                           "call layernorm out=d_1_ in=input set=1 size=8x3 channels=16 stride=512\n"
                           "output in=d_1_ exponent=5 float=y shape=3x8x16 layout=hwc\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_layernorm_param(u(t.all[0]), s, 16);
                    zorv_layernorm(d.out, d.in, &d.width, &d.height, s, 16, kStride);
                  }});
  // A single channel, so neighbouring pixels are neighbouring bytes and n=20 covers a whole row of
  // the 20x3 map. The builder makes the lookup table in the slot from one byte.
  list.push_back({"softmax", 1, 20, 3, 1, 20, 3,
                  [](Tables& t) {
                    return "map d_1_ channels=1 stride=512\nset 1 entries=1\n" +
                           table_line(1, t.bytes({2})) +
                           "build softmax_lut set=1 table=1\n"
                           "call softmax out=d_1_ in=input lut=1 size=20x3 n=20 stride=512\n"
                           "output in=d_1_ exponent=7 float=y shape=1x3x20 layout=hwc\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_softmax_lut(u(t.all[0]), s);
                    zorv_softmax(d.out, d.in, &d.width, &d.height, s, 20, kStride);
                  }});
  // The input is multiplied with itself. In each of the two rows, 12 positions meet 12 positions
  // and the depth of 8 is summed away, so the width stays 12 and the channels become 12, which
  // takes two output groups.
  list.push_back({"matmul_qk", 8, 12, 2, 12, 12, 2,
                  [](Tables& t) {
                    return "map d_1_ channels=12 stride=512\nset 1 entries=1\n" +
                           table_line(1, t.bytes({9})) +
                           "point set=1 table=1\n"
                           "call matmul_qk out=d_1_ in=input in2=input set=1 size=12x2 depth=8 "
                           "src_stride=512 dst_stride=512\n"
                           "output in=d_1_ exponent=5 float=y shape=2x12x12 layout=hwc\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    // The counterpart of the description's point line: the set entry refers to the
                    // table's own bytes, and no builder runs. The slot that slots() had assigned
                    // is left unused.
                    s[0] = t.all[0].data();
                    zorv_matmul_qk(d.out, d.in, d.in, &d.width, &d.height, s, 8, kStride, kStride);
                  }});
  list.push_back({"lut through point, then transpose", 8, 16, 2, 16, 8, 2,
                  [](Tables& t) {
                    // Since 37 is odd, the low seven bits run through all of 0..127 twice over the
                    // 256 entries, and the mask keeps each value within int8_t. Entry 1 is 37,
                    // entry 4 is 148 & 127 = 20.
                    std::vector<int8_t> table(256);
                    for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>((i * 37) & 0x7F);
                    return "map d_1_ channels=8 stride=512\nmap d_2_ channels=16 stride=512\n"
                           "set 1 entries=1\n" +
                           table_line(1, t.bytes(table)) +
                           "point set=1 table=1\n"
                           "call lut out=d_1_ in=input lut=1 size=16x2 channels=8 stride=512\n"
                           "call transpose out=d_2_ in=d_1_ size=keep channels=8 stride=512\n"
                           "output in=d_2_ exponent=5 float=y shape=1x16x2x8 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    // A table driver loads its table from accelerator RAM on a
                    // 16-byte boundary.
                    std::memcpy(s[0], t.all[0].data(), 256);
                    // The intermediate map lies 64 rows, or 32768 bytes, after the output, well
                    // clear of the four rows the final map takes: two groups by a height of two.
                    int8_t* mid = d.out + 64 * kStride;
                    // The transpose gets its size from what the table driver leaves in d.width and
                    // d.height, as size=keep does in the description. It then swaps width and
                    // channels, 16 by 8 to 8 by 16.
                    zorv_lut(mid, d.in, &d.width, &d.height, s, 8, kStride);
                    zorv_transpose(d.out, mid, &d.width, &d.height, 8, kStride);
                  }});
  // One pixel of 12 channels is split over two groups, eight bytes in one stored row and four in
  // the next. The flat call turns it into a row of 12 pixels with one channel, the form the
  // softmax needs to run along.
  list.push_back({"flat form 2, then softmax", 12, 1, 1, 1, 12, 1,
                  [](Tables& t) {
                    return "map d_1_ channels=1 stride=512 row\nmap d_2_ channels=1 stride=512 row\n"
                           "set 1 entries=1\n" +
                           table_line(1, t.bytes({3})) +
                           "build softmax_lut set=1 table=1\n"
                           "call flat out=d_1_ in=input size=1x1 c=12 new_width=12 form=2 sin=512 "
                           "sout=512\n"
                           "call softmax out=d_2_ in=d_1_ lut=1 size=keep n=12 stride=512\n"
                           "output in=d_2_ exponent=7 float=y shape=1x12 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_softmax_lut(u(t.all[0]), s);
                    int8_t* mid = d.out + 64 * kStride;
                    // The flat call of a description corresponds to this driver; the name differs
                    // between the two.
                    zorv_reshape(mid, d.in, &d.width, &d.height, 12, 12, 2, kStride, kStride);
                    zorv_softmax(d.out, mid, &d.width, &d.height, s, 12, kStride);
                  }});
  // The 8x4 picture holds two windows of 4 by 4, 16 pixels each, so the partition gives a map of
  // 16x2. The roll before it moves the content by one in both directions but keeps the size.
  list.push_back({"roll, then window_partition", 8, 8, 4, 8, 16, 2,
                  [](Tables&) {
                    return std::string(
                        "map d_1_ channels=8 stride=512\nmap d_2_ channels=8 stride=512\n"
                        "call roll out=d_1_ in=input size=8x4 wrap_width=8 wrap_height=4 "
                        "shift_x=-1 shift_y=-1 channels=8 stride=512\n"
                        "call window_partition out=d_2_ in=d_1_ size=keep win_w=4 win_h=4 "
                        "channels=8 stride=512\n"
                        "output in=d_2_ exponent=5 float=y shape=2x16x8 layout=hwc\n");
                  },
                  [](Tables&, Direct& d) {
                    int8_t* mid = d.out + 64 * kStride;
                    zorv_roll(mid, d.in, &d.width, &d.height, 8, 4, -1, -1, 8, kStride);
                    zorv_window_partition(d.out, mid, &d.width, &d.height, 4, 4, 8, kStride);
                  }});
  // The same table layout as for layernorm, but the 16 elements are now the positions along the
  // width, with the eight channels as separate lanes.
  list.push_back({"layernorm_transpose", 8, 16, 2, 8, 16, 2,
                  [](Tables& t) {
                    return "map d_1_ channels=8 stride=512\nset 1 entries=1\n" +
                           table_line(1, t.weights(2 * 16 + 3, {3, 3, 5})) +
                           "build layernorm set=1 table=1 elements=16\n"
                           "call layernorm_transpose out=d_1_ in=input set=1 size=16x2 lanes=8 "
                           "stride=512\n"
                           "output in=d_1_ exponent=5 float=y shape=1x8x2x16 layout=chw\n";
                  },
                  [](Tables& t, Direct& d) {
                    int8_t** s = d.slots(1);
                    make_layernorm_param(u(t.all[0]), s, 16);
                    zorv_layernorm_transpose(d.out, d.in, &d.width, &d.height, s, 8, kStride);
                  }});
  return list;
}

class RuntimeOps : public testing::TestWithParam<int> {
 protected:
  // Accelerator memory has to be set up before a test uses ai_param, and once is enough for the
  // whole suite. If ai_init fails, the assertion returns before the map is set.
  static void SetUpTestSuite() {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
  }
};

// Both runs happen in the same accelerator memory. The network is planned from ai_param upwards
// and the direct call works far above it on a copy of the input; then the outputs are compared
// byte for byte, and finally the layer check looks at the network's own maps.
TEST_P(RuntimeOps, InterpreterCallsTheDriverAsADirectCallDoes) {
  // A copy, because the list is a temporary and the case's functions are used until the end of the
  // test.
  const Case c = cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  Tables tables;
  // This call also fills tables, which c.direct reads further down.
  const std::string text = head(c.in_channels, c.width, c.height) + c.net(tables);
  kvra::runtime::Network net;
  std::string error;
  ASSERT_TRUE(net.load_text(text, {}, "case.net", &error)) << error << "\n" << text;
  ASSERT_TRUE(net.set_up(ai_param, &error)) << error;

  // Random input bytes in both input maps.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-60, 60);
  // Channels are stored in groups of eight, rounded up: 12 channels make two groups, so a height
  // of 4 takes 512 * 2 * 4 = 4096 bytes. The fill covers whole strides, including bytes beyond the
  // width and unused lanes, so both runs see the same there too.
  const int groups = (c.in_channels + 7) / 8;
  const long in_bytes = static_cast<long>(kStride) * groups * c.height;
  for (long i = 0; i < in_bytes; ++i) net.input_map()[i] = static_cast<int8_t>(value(rng));
  Direct d;
  // Input, output and slots start 96, 100 and 104 MiB above ai_param. The network's plan must end
  // below the first of them: an overlap would let the direct run overwrite maps that are still
  // read for the comparison and the check.
  d.in = ai_param + (96L << 20);
  d.out = d.in + (4L << 20);
  d.next_slot = d.out + (4L << 20);
  std::memcpy(d.in, net.input_map(), static_cast<std::size_t>(in_bytes));
  d.width = c.width;
  d.height = c.height;

  // The capture spans both runs, so a message from either one fails the test.
  testing::internal::CaptureStdout();
  net.run();
  c.direct(tables, d);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "emulator messages";
  EXPECT_EQ(net.size_mismatches(), 0);
  if (c.macs >= 0) {
    EXPECT_EQ(net.layers()[0].macs, c.macs);
  }
  // The direct drivers have written the output size back over the input size set above.
  EXPECT_EQ(d.width, c.out_width);
  EXPECT_EQ(d.height, c.out_height);

  // Stops the test on a wrong count, because the comparison below indexes got by the case's sizes.
  ASSERT_EQ(net.output_values(0), static_cast<long>(c.out_channels) * c.out_width * c.out_height);
  std::vector<int8_t> got(static_cast<std::size_t>(net.output_values(0)));
  net.read_output_bytes(0, got.data());
  const bool hwc = net.output(0).hwc;
  // With fewer than eight channels a pixel takes only that many bytes; otherwise it takes eight,
  // even where the last group is partly empty.
  const int og = (c.out_channels + 7) / 8, lanes = c.out_channels < 8 ? c.out_channels : 8;
  int differing = 0, nonzero = 0;
  long at = 0;
  auto expect_at = [&](int k, int y, int x) {
    // The groups of one picture row are stored in successive strides. For 12 channels, k=10, y=1,
    // x=3 lies in stored row 2 * 1 + 1 = 3 at byte 8 * 3 + 2 = 26, offset 1562.
    const int8_t want = d.out[static_cast<long>(kStride) * (og * y + k / 8) + lanes * x + k % 8];
    // The index into got simply counts up, so the loops below must visit the values in the order
    // the output line's layout gives them.
    differing += got[static_cast<std::size_t>(at++)] != want;
    nonzero += want != 0;
  };
  if (hwc) {
    for (int y = 0; y < c.out_height; ++y)
      for (int x = 0; x < c.out_width; ++x)
        for (int k = 0; k < c.out_channels; ++k) expect_at(k, y, x);
  } else {
    for (int k = 0; k < c.out_channels; ++k)
      for (int y = 0; y < c.out_height; ++y)
        for (int x = 0; x < c.out_width; ++x) expect_at(k, y, x);
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(nonzero, 0) << "an all-zero output shows nothing";

  // The check's twins, where a driver has one of documented rounding, find
  // every layer within it (every map keeps its region after the pass).
  kvra::start_check(net.layers(), {net.input_map(), kvra::runtime::Network::kInStride,
                                   kvra::runtime::Network::kOutStride});
  kvra::set_check_stages(net.stages());
  // check_layer counts layers from one, while the list of verdicts is indexed from zero.
  for (std::size_t i = 0; i < net.layers().size(); ++i) kvra::check_layer(static_cast<int>(i) + 1);
  for (std::size_t i = 0; i < net.layers().size(); ++i) {
    const kvra::LayerVerdict& v = kvra::check_verdicts()[i];
    EXPECT_TRUE(v.within) << net.layers()[i].driver << " differing=" << v.differing
                          << " largest=" << v.largest;
    // Only the last layer is held to the case's twin flag; in a chain, earlier layers just have to
    // be within.
    if (c.twin && i + 1 == net.layers().size()) {
      EXPECT_TRUE(v.has_twin) << net.layers()[i].driver;
    }
  }
  // A value moved by three units is beyond every twin's rounding.
  if (c.twin) {
    const kvra::LayerCall& last = net.layers().back();
    int8_t* out = *last.out.data;
    // The value moves towards or across zero, so it cannot leave the range of int8_t: 127 becomes
    // 124 and -128 becomes -125.
    out[0] = static_cast<int8_t>(out[0] > 0 ? out[0] - 3 : out[0] + 3);
    // Checks this layer again on the changed map and replaces its verdict, which must now be a
    // failure.
    kvra::check_layer(last.index);
    EXPECT_FALSE(kvra::check_verdicts()[static_cast<std::size_t>(last.index - 1)].within)
        << last.driver;
  }
}

// One test for each entry of cases(), so the range follows the list when it grows.
INSTANTIATE_TEST_SUITE_P(Families, RuntimeOps, testing::Range(0, static_cast<int>(cases().size())),
                         [](const testing::TestParamInfo<int>& info) {
                           std::string name = cases()[static_cast<std::size_t>(info.param)].name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must differ from each other after the replacement
                           // too. "roll, then window_partition" becomes
                           // "roll__then_window_partition".
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
