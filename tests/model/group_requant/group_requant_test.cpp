// Layers requantised per group of 8 output channels (requant=group on their
// build lines): the generated set-up gives each group's final block the
// group's own four requantisation bytes from the table, and the network run
// on the emulator computes, group by group, what the host twins compute from
// a table whose trailer carries that group's bytes.  The description is
// group.net beside this file; its tables end in a trailer that no group
// shares, so a group left with the trailer's bytes shows.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "app/diagnostics/layer_check.h"
#include "emu/ram_map.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/depthwise_ref.h"
#include "tests/model/group_requant/group_graph.h"

namespace gg = group_graph;

namespace {

constexpr int kWidth = 8, kHeight = 6, kMapStride = 512;

// One layer of group.net as the test needs it.
struct Layer {
  const char* name;
  bool depthwise;
  int kernel, in_ch, out_ch, pad;
  int hi;                   // the build line's clamp (lo is 0)
  const int8_t* table;
  int table_bytes;
  int8_t** para;
  int blocks_per_group;     // input tiles times pieces
  int8_t** in_map;          // nullptr: the input tensor
  int8_t** out_map;

  int groups() const { return (out_ch + 7) / 8; }
  int trailer_at() const {
    return out_ch * (depthwise ? 1 : in_ch) * kernel * kernel + out_ch;
  }
  const int8_t* group_bytes(int g) const { return table + trailer_at() + 8 + 4 * g; }
};

const Layer kLayers[] = {
    {"3x3 conv, one input tile", false, 3, 3, 32, 1, 127, gg::parameter_1, 920, gg::para_1, 1,
     nullptr, &gg::d_1_},
    {"1x1 conv, two input tiles", false, 1, 32, 16, 0, 120, gg::parameter_2, 544, gg::para_2, 2,
     &gg::d_1_, &gg::d_2_},
    {"3x3 depthwise", true, 3, 16, 16, 1, 127, gg::parameter_3, 176, gg::para_3, 1, &gg::d_2_,
     &gg::d_3_},
};
constexpr int kRequantAt = 584;   // every block here is in the nine-tap form

class GroupRequant : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    gg::make_param();
  }
};

TEST_F(GroupRequant, FinalBlocksCarryTheirGroupsBytesTheOthersTheTrailers) {
  for (const Layer& l : kLayers) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(l.table_bytes, l.trailer_at() + 8 + 4 * l.groups());
    const int8_t* trailer = l.table + l.trailer_at();
    for (int g = 0; g < l.groups(); ++g) {
      for (int b = 0; b < l.blocks_per_group; ++b) {
        const int8_t* block = l.para[g * l.blocks_per_group + b] + kRequantAt;
        const bool final = b == l.blocks_per_group - 1;
        for (int i = 0; i < 4; ++i) {
          // The builder leaves bias_scale 0 in blocks that are not final.
          const int8_t want = final ? l.group_bytes(g)[i] : (i == 3 ? 0 : trailer[i]);
          EXPECT_EQ(block[i], want) << "group " << g << " block " << b << " byte " << i;
        }
        EXPECT_EQ(block[4], 64) << "out_scale, group " << g << " block " << b;
      }
    }
  }
}

// Host copy of a map in accelerator RAM, the layout the twins read.
std::vector<int8_t> copy_map(const int8_t* map, int channels, int stride) {
  const int groups = (channels + 7) / 8;
  return std::vector<int8_t>(map, map + static_cast<long>(stride) * groups * kHeight);
}

// Runs the network on a picture-like input tensor: three channels of 0..127.
void run_on_picture_like_input(unsigned seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth * 3; ++x)
      ai_x[static_cast<long>(kvra::kTensorRowStride) * y + x] = static_cast<int8_t>(rng() % 128);
  testing::internal::CaptureStdout();
  gg::models(ai_x, kWidth, kHeight, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "emulator messages";
}

TEST_F(GroupRequant, EveryGroupMatchesTheHostTwinGivenItsBytes) {
  run_on_picture_like_input(18);

  for (const Layer& l : kLayers) {
    SCOPED_TRACE(l.name);
    const int in_stride = l.in_map ? kMapStride : kvra::kTensorRowStride;
    const std::vector<int8_t> in = copy_map(l.in_map ? *l.in_map : ai_x, l.in_ch, in_stride);
    // The twins take the clamps from the table, the builders from the build line.
    std::vector<int8_t> table(l.table, l.table + l.trailer_at() + 8);
    table[l.trailer_at() + 6] = static_cast<int8_t>(l.hi);
    table[l.trailer_at() + 7] = 0;
    int differing = 0, nonzero = 0;
    for (int g = 0; g < l.groups(); ++g) {
      std::vector<int8_t> own = table;
      for (int i = 0; i < 4; ++i) own[l.trailer_at() + i] = l.group_bytes(g)[i];
      std::vector<int8_t> twin(static_cast<size_t>(kMapStride) * l.groups() * kHeight);
      int w = kWidth, h = kHeight;
      if (l.depthwise)
        cpu_depthwiseconv2d(twin.data(), in.data(), &w, &h, own.data(), l.kernel, l.in_ch,
                            l.out_ch, 1, l.pad, in_stride, kMapStride);
      else
        cpu_conv2d(twin.data(), in.data(), &w, &h, own.data(), l.kernel, l.in_ch, l.out_ch, 1,
                   l.pad, in_stride, kMapStride);
      ASSERT_EQ(w, kWidth);
      ASSERT_EQ(h, kHeight);
      // Lanes of group g, row by row: the twin's and the emulator's bytes.
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth * 8; ++x) {
          const long at = static_cast<long>(kMapStride) * (l.groups() * y + g) + x;
          differing += twin[at] != (*l.out_map)[at];
          nonzero += twin[at] != 0;
        }
    }
    EXPECT_EQ(differing, 0);
    // Outputs that are all zero would hide wrong bytes.
    EXPECT_GT(nonzero, kWidth * kHeight * l.out_ch / 4);
  }
}

// The check's twins know grouped tables: every grouped layer, ordinary and
// depthwise, is found within rounding, and one value moved in a group past
// the first is found beyond it.
TEST_F(GroupRequant, CheckFindsGroupedLayersWithinRoundingAndAMovedValueBeyond) {
  run_on_picture_like_input(7);

  kvra::start_check(gg::kModelLayers, {ai_x, kvra::kTensorRowStride, kvra::kTensorRowStride});
  for (const Layer& l : kLayers) {
    SCOPED_TRACE(l.name);
    const int call = static_cast<int>(&l - kLayers) + 1;
    kvra::check_layer(call);
    const kvra::LayerVerdict& v = kvra::check_verdicts()[static_cast<std::size_t>(call - 1)];
    EXPECT_TRUE(v.has_twin);
    EXPECT_TRUE(v.within) << "differing=" << v.differing << " largest=" << v.largest;

    // Channel 8 (group 1), row 2, column 3: three units off.
    int8_t& moved = (*l.out_map)[static_cast<long>(kMapStride) * (l.groups() * 2 + 1) + 8 * 3];
    const int8_t kept = moved;
    moved = static_cast<int8_t>(kept > 0 ? kept - 3 : kept + 3);
    kvra::check_layer(call);
    EXPECT_FALSE(kvra::check_verdicts()[static_cast<std::size_t>(call - 1)].within);
    moved = kept;  // the next layer's twin reads this map
  }
}

// ---------------------------------------------------------------------------
// The generator: the committed code is what group.net gives, and it refuses
// a requant field it does not know or a table without the group bytes.

const char kPython[] = "/usr/bin/python3";

int run_in_source_dir(const std::string& command) {
  const std::string full = "cd '" + std::string(KVRA_SOURCE_DIR) + "' && " + kPython + " " +
                           command + " >/dev/null 2>&1";
  const int status = std::system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GroupRequantGenerator, CommittedCodeIsUpToDateAndBadFieldsAreRefused) {
  if (!std::ifstream(kPython).good()) GTEST_SKIP() << "no " << kPython;
  const std::string source = KVRA_SOURCE_DIR;
  const std::string cpp = read_file(source + "/tests/model/group_requant/group_graph.cpp");
  const std::string key = "// Regenerate with: ";
  const size_t at = cpp.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string command = cpp.substr(at + key.size(), cpp.find('\n', at) - at - key.size());
  EXPECT_EQ(run_in_source_dir(command + " --check"), 0)
      << "tests/model/group_requant is stale; regenerate with: " << command;

  const std::string net = read_file(source + "/tests/model/group_requant/group.net");
  const std::string dir = std::string(KVRA_BINARY_DIR) + "/model_group_gen";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case cases[] = {
      {"unknown kind of requantisation", "hi=120 lo=0 requant=group", "hi=120 lo=0 requant=lane"},
      {"a table longer than a layer without group bytes", "hi=120 lo=0 requant=group",
       "hi=120 lo=0"},
  };
  for (const Case& c : cases) {
    const size_t where = net.find(c.from);
    ASSERT_NE(where, std::string::npos) << c.what;
    std::string changed = net;
    changed.replace(where, c.from.size(), c.to);
    std::ofstream(dir + "/bad.net") << changed;
    EXPECT_EQ(run_in_source_dir("tools/gen_model.py '" + dir + "/bad.net' --cpp '" + dir +
                                "/bad.cpp' --header '" + dir + "/bad.h'"),
              2)
        << c.what;
  }
}

}  // namespace
