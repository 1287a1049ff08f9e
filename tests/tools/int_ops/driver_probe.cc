// kvra_driver_probe: runs one layer driver of the library on maps and tables
// given in files, so that the numpy integer model (tools/quantise/int_ops/)
// can be compared with the C++ drivers bit for bit.
//
//   kvra_driver_probe REQUEST OUT
//
// REQUEST is a text file, one directive a line:
//   map NAME C H W FILE            an input map, FILE its C*H*W bytes in CHW order
//   set ID BUILDER BLOCKS BYTES FILE INT...
//                                  BLOCKS blocks of BYTES bytes filled by
//                                  make_<BUILDER>(table FILE, set, INT...)
//   lut ID BUILDER FILE [SLOPE]    a 256-byte table set by make_<BUILDER>_lut
//   point ID FILE                  entry 0 of the set points at FILE's bytes
//   call DRIVER C W H ARG...       the call; C, W, H the output's channels and
//                                  expected size.  ARG: @NAME a map, #ID a set,
//                                  &w / &h the size variables (which start at
//                                  the first map's size), S the row stride of
//                                  every map, an integer, or fVALUE a float.
// OUT receives the int32 width and height the driver left, then the output
// map's C*H*W bytes in CHW order.  The emulator's messages, if any, go to
// standard output as always.  Status 1 with one line for a bad request.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/add.h"
#include "layers/accel/avgpool.h"
#include "layers/accel/cat.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/convtranspose.h"
#include "layers/accel/dense.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/accel/host_ops.h"
#include "layers/accel/lut_act.h"
#include "layers/accel/norm.h"
#include "layers/accel/pool.h"
#include "params/add_param.h"
#include "params/avgpool_param.h"
#include "params/cat_param.h"
#include "params/conv_param.h"
#include "params/dense_param.h"
#include "params/depthwise_param.h"
#include "params/lut_tables.h"
#include "params/transpose_param.h"

namespace {

// Ends the process through std::exit, which still destroys objects of static storage, so the
// buffers noted in the global list are freed on this path too. Because it never returns, callers
// go on to use a pointer or iterator right after the check without an else branch.
[[noreturn]] void fail(const std::string& why) {
  std::cerr << "kvra_driver_probe: " << why << "\n";
  std::exit(1);
}

// Every buffer the probe takes lives until it ends.
struct Buffers {
  // These come from std::aligned_alloc, so they must be released with std::free and not with
  // delete.
  std::vector<int8_t*> taken;
  ~Buffers() {
    for (int8_t* p : taken) std::free(p);
  }
};
// Static storage matters here: the destructor runs both when main returns and when fail() exits,
// and no map, set or output buffer is released earlier.
Buffers buffers;

// A zeroed 16-byte-aligned buffer of at least n bytes, freed at exit.
struct Aligned {
  int8_t* p = nullptr;
  explicit Aligned(std::size_t n) {
    // std::aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 17
    // becomes 32, and 0 becomes 16, which keeps an empty request from yielding a zero-size block.
    n = std::max<std::size_t>(16, (n + 15) / 16 * 16);
    p = static_cast<int8_t*>(std::aligned_alloc(16, n));
    if (p == nullptr) fail("no memory");
    std::memset(p, 0, n);
    // Ownership passes to the global list. Aligned has no destructor of its own, which is why
    // callers can write Aligned(n).p and keep the pointer after the temporary is gone.
    buffers.taken.push_back(p);
  }
};

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened ends
// the program; an empty one gives an empty vector, and checking the length is left to the caller.
std::vector<int8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  return std::vector<int8_t>(std::istreambuf_iterator<char>(f), {});
}

// A map as the drivers see it: data is laid out as offset() describes, not in the CHW order of the
// file. The struct does not own the bytes, so it can be copied freely.
struct MapBuf {
  int c = 0, h = 0, w = 0;
  int8_t* data = nullptr;
};

// The pointer array handed to a driver or builder as int8_t**. Copying a Set copies the pointers
// only; both copies refer to the same blocks.
struct Set {
  std::vector<int8_t*> ptrs;
};

// What a driver entry needs for one call. Index 0 in tok is the first word after the call line's
// H, and the output map takes no index. The w and h pointers lead to variables in main, so what a
// driver writes there is visible after the call.
struct Args {
  std::vector<std::string> tok;
  std::map<std::string, MapBuf>* maps;
  std::map<int, Set>* sets;
  int8_t* dst;
  int* w;
  int* h;
  int stride;
  const std::string& at(std::size_t i) const {
    if (i >= tok.size()) fail("too few arguments");
    return tok[i];
  }
  // The count() test comes before operator[], which would otherwise insert an empty map with a
  // null data pointer for an unknown name.
  const int8_t* m(std::size_t i) const {
    const std::string& t = at(i);
    if (t[0] != '@' || !maps->count(t.substr(1))) fail("not a map: " + t);
    return (*maps)[t.substr(1)].data;
  }
  // The pointer returned leads into the Set stored in the map, so it stays good only while that
  // Set is neither replaced nor resized. By the time a driver runs, the sets are no longer
  // changed.
  int8_t** s(std::size_t i) const {
    const std::string& t = at(i);
    if (t[0] != '#' || !sets->count(std::stoi(t.substr(1)))) fail("not a set: " + t);
    return (*sets)[std::stoi(t.substr(1))].ptrs.data();
  }
  // S is replaced by the common row stride, so a request need not work out the value that main
  // derives from the widest map.
  int n(std::size_t i) const {
    const std::string& t = at(i);
    if (t == "S") return stride;
    return std::stoi(t);
  }
  float f(std::size_t i) const {
    const std::string& t = at(i);
    if (t[0] != 'f') fail("not a float: " + t);
    return std::stof(t.substr(1));
  }
};

// The drivers by their description names; arguments after the output map
// in the driver's order, the size pointers included where the driver takes
// them (&w and &h in the request are checked to stand there).
using Call = std::function<void(const Args&)>;
// The indexes follow the words of the request. With one input map, words 1 and 2 are &w and &h, so
// the driver's own arguments start at 3; with two input maps the size words move to 2 and 3 and
// the rest starts at 4. A new entry must skip the size words in the same way.
const std::map<std::string, Call>& drivers() {
  static const std::map<std::string, Call> table = {
      {"conv2d", [](const Args& a) { zorv_conv2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10)); }},
      {"depthwiseconv2d", [](const Args& a) { zorv_depthwiseconv2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10)); }},
      {"conv2d_lut", [](const Args& a) { zorv_conv2d_lut(a.dst, a.m(0), a.w, a.h, a.s(3), a.s(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11)); }},
      {"conv2d_lut_add", [](const Args& a) { zorv_conv2d_lut_add(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.s(5), a.s(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12), a.n(13)); }},
      {"conv2d_lut_maxpool2d", [](const Args& a) { zorv_conv2d_lut_maxpool2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.s(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12), a.n(13)); }},
      {"conv2d_add", [](const Args& a) { zorv_conv2d_add(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11)); }},
      {"conv2d_add_clip", [](const Args& a) { zorv_conv2d_add_clip(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.s(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12)); }},
      {"conv2dx2", [](const Args& a) { zorv_conv2dx2(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.s(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11)); }},
      {"conv2dx2_add", [](const Args& a) { zorv_conv2dx2_add(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.s(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12)); }},
      {"conv2dx3", [](const Args& a) { zorv_conv2dx3(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.s(6), a.n(7), a.n(8), a.s(9), a.n(10), a.n(11), a.n(12), a.n(13), a.n(14)); }},
      {"conv2dx3_add", [](const Args& a) { zorv_conv2dx3_add(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.s(7), a.n(8), a.n(9), a.s(10), a.n(11), a.n(12), a.n(13), a.n(14), a.n(15)); }},
      {"conv2dx2_add_clip", [](const Args& a) { zorv_conv2dx2_add_clip(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.s(7), a.n(8), a.n(9), a.s(10), a.n(11), a.n(12), a.n(13)); }},
      {"conv2dx3_add_clip", [](const Args& a) { zorv_conv2dx3_add_clip(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.s(7), a.n(8), a.n(9), a.s(10), a.n(11), a.n(12), a.s(13), a.n(14), a.n(15), a.n(16)); }},
      {"conv2d_conv2dx3", [](const Args& a) { zorv_conv2d_conv2dx3(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.s(5), a.n(6), a.s(7), a.n(8), a.s(9), a.n(10), a.n(11), a.n(12), a.n(13), a.n(14)); }},
      {"convtranspose2d_conv2d", [](const Args& a) { zorv_convtranspose2d_conv2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.s(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12)); }},
      {"conv2d_depthwiseconv2d_conv2d", [](const Args& a) { zorv_conv2d_depthwiseconv2d_conv2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.s(6), a.n(7), a.n(8), a.s(9), a.n(10), a.n(11), a.n(12), a.n(13), a.n(14)); }},
      {"conv2d_depthwiseconv2d_conv2d_add_clip", [](const Args& a) { zorv_conv2d_depthwiseconv2d_conv2d_add_clip(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.s(7), a.n(8), a.n(9), a.s(10), a.n(11), a.n(12), a.s(13), a.n(14), a.n(15), a.n(16)); }},
      {"convtranspose2d", [](const Args& a) { zorv_convtranspose2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11)); }},
      {"depthwiseconv2d_conv2d", [](const Args& a) { zorv_depthwiseconv2d_conv2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.s(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11)); }},
      {"depthwiseconv2d_conv2d_add_clip", [](const Args& a) { zorv_depthwiseconv2d_conv2d_add_clip(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.s(7), a.n(8), a.n(9), a.s(10), a.n(11), a.n(12), a.n(13)); }},
      {"avgpool2d", [](const Args& a) { zorv_avgpool2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9)); }},
      {"maxpool2d", [](const Args& a) { zorv_maxpool2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9)); }},
      {"upsample", [](const Args& a) { zorv_upsample(a.dst, a.m(0), a.w, a.h, a.n(3), a.n(4), a.n(5), a.n(6), a.n(7)); }},
      {"linear", [](const Args& a) { zorv_linear(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5), a.n(6), a.n(7)); }},
      {"batchnorm2d", [](const Args& a) { zorv_batchnorm2d(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5)); }},
      {"layernorm", [](const Args& a) { zorv_layernorm(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5)); }},
      {"softmax", [](const Args& a) { zorv_softmax(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5)); }},
      {"matmul_qk", [](const Args& a) { zorv_matmul_qk(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.n(7)); }},
      {"matmul_av", [](const Args& a) { zorv_matmul_av(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.n(7)); }},
      {"lut", [](const Args& a) { zorv_lut(a.dst, a.m(0), a.w, a.h, a.s(3), a.n(4), a.n(5)); }},
      {"add", [](const Args& a) { zorv_add(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6)); }},
      {"cat", [](const Args& a) { zorv_cat(a.dst, a.m(0), a.m(1), a.w, a.h, a.s(4), a.n(5), a.n(6), a.n(7), a.n(8), a.n(9), a.n(10), a.n(11), a.n(12)); }},
      {"transpose", [](const Args& a) { zorv_transpose(a.dst, a.m(0), a.w, a.h, a.n(3), a.n(4)); }},
      {"reshape", [](const Args& a) { zorv_reshape(a.dst, a.m(0), a.w, a.h, a.n(3), a.n(4), a.n(5), a.n(6), a.n(7)); }},
  };
  return table;
}

using Builder = std::function<void(const uint8_t*, int8_t**, const std::vector<int>&)>;
// The integers are read with at(), so a set line with too few of them throws instead of reading
// past the vector. The avgpool2d entry ignores the table pointer, as its builder works from the
// integers alone.
const std::map<std::string, Builder>& builders() {
  static const std::map<std::string, Builder> table = {
      {"conv2d", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_conv2d_param(p, s, v.at(0), v.at(1), v.at(2), v.at(3), v.at(4), v.at(5), v.at(6)); }},
      {"depthwiseconv2d", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_depthwiseconv2d_param(p, s, v.at(0), v.at(1), v.at(2), v.at(3), v.at(4), v.at(5), v.at(6)); }},
      {"convtranspose2d", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_convtranspose2d_param(p, s, v.at(0), v.at(1), v.at(2), v.at(3), v.at(4), v.at(5), v.at(6)); }},
      {"avgpool2d", [](const uint8_t*, int8_t** s, const std::vector<int>& v) { make_avgpool2d_param(s, v.at(0), v.at(1), v.at(2), v.at(3), v.at(4)); }},
      {"linear", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_linear_param(p, s, v.at(0), v.at(1)); }},
      {"batchnorm2d", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_batchnorm2d_param(p, s, v.at(0)); }},
      {"layernorm", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_layernorm_param(p, s, v.at(0)); }},
      {"add", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_add_param(p, s, v.at(0), v.at(1)); }},
      {"cat", [](const uint8_t* p, int8_t** s, const std::vector<int>& v) { make_cat_param(p, s, v.at(0), v.at(1)); }},
  };
  return table;
}

// Picks the table builder by name. The slope reaches leakyrelu only; the other builders ignore it.
void build_lut(const std::string& name, const uint8_t* p, int8_t** lut, float slope) {
  if (name == "sigmoid") make_sigmoid_lut(p, lut);
  else if (name == "silu") make_silu_lut(p, lut);
  else if (name == "gelu") make_gelu_lut(p, lut);
  else if (name == "softmax") make_softmax_lut(p, lut);
  else if (name == "relu") make_relu_lut(p, lut);
  else if (name == "leakyrelu") make_leakyrelu_lut(p, lut, slope);
  else fail("unknown table builder " + name);
}

// Bytes in one row of one channel group. The width is rounded up to an even count of at least 4
// pixels, then the bytes to a multiple of 16. Width 5 with 8 channels gives 6 pixels and 48 bytes;
// with 3 channels the 18 bytes become 32.
int stride_for(int width, int channels) {
  const int lanes = std::min(std::max(channels, 1), 8);
  const int pixels = std::max(4, (width + 1) / 2 * 2);
  return (pixels * lanes + 15) / 16 * 16;
}

// Channels are stored in groups of eight, and the groups of one picture row lie one stride apart
// before the next row begins. Within a group a pixel takes min(channels, 8) bytes. With stride 48
// and 12 channels, c=10, y=1, x=2 gives 48 * (2*1 + 1) + 8*2 + 2 = 162.
std::size_t offset(int stride, int c, int channels, int y, int x) {
  const int groups = (channels + 7) / 8, lanes = std::min(channels, 8);
  return static_cast<std::size_t>(stride) * (static_cast<std::size_t>(groups) * y + c / 8) +
         static_cast<std::size_t>(lanes) * x + c % 8;
}

}  // namespace

// Works in passes over the stored request: find the common stride, build the maps and sets, then
// run the call. The stride must come first because every map is laid out with it.
int main(int argc, char** argv) {
  if (argc != 3) fail("usage: kvra_driver_probe REQUEST OUT");
  std::ifstream req(argv[1]);
  if (!req) fail(std::string("cannot read ") + argv[1]);
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(req, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    // Blank lines are dropped here, so the later loops can look at w[0] without a check.
    if (!w.empty()) lines.push_back(w);
  }
  if (ai_init() != 0) fail("ai_init failed");
  set_ram_map();

  // Every map shares one row stride, wide enough for the widest of them.
  int widest = 1;
  for (const auto& w : lines) {
    // The word order differs between directives: a map line gives C H W, so its width is word 4,
    // while a call line gives C W H, so its width is word 3. Lines of the wrong length are passed
    // over here and refused in the later loops with their usage message.
    if (w[0] == "map" && w.size() == 6) widest = std::max(widest, std::stoi(w[4]));
    if (w[0] == "call" && w.size() >= 5) widest = std::max(widest, std::stoi(w[3]));
  }
  // Eight lanes are used whatever the channel counts, so a row of a full group fits in each map. A
  // widest map of 5 pixels gives a stride of 48.
  const int stride = stride_for(widest, 8);

  std::map<std::string, MapBuf> maps;
  std::map<int, Set> sets;
  // Holds the table bytes until main ends, since the builders get raw pointers into them. When
  // this outer vector grows, the inner vectors are moved and their bytes stay at the same address.
  std::vector<std::vector<int8_t>> keep;
  std::string first_map;
  // Call lines are left for the loop below, so a map or set may stand after the call that uses it.
  for (const auto& w : lines) {
    if (w[0] == "map") {
      if (w.size() != 6) fail("map NAME C H W FILE");
      MapBuf m;
      m.c = std::stoi(w[2]), m.h = std::stoi(w[3]), m.w = std::stoi(w[4]);
      const std::vector<int8_t> bytes = read_file(w[5]);
      // The length must match exactly. The first factor is widened to size_t so that the product
      // is not formed in int.
      if (bytes.size() != std::size_t(m.c) * m.h * m.w) fail("size of " + w[5]);
      m.data = Aligned(static_cast<std::size_t>(stride) * ((m.c + 7) / 8) * m.h).p;
      // Rearranges CHW bytes into the drivers' layout. In a map of 3 channels, 4 rows and 5
      // columns, c=1, y=0, x=2 reads byte (1*4 + 0)*5 + 2 = 22 and writes byte 3*2 + 1 = 7.
      // Padding at the row ends keeps the zeros set by Aligned.
      for (int c = 0; c < m.c; ++c)
        for (int y = 0; y < m.h; ++y)
          for (int x = 0; x < m.w; ++x)
            m.data[offset(stride, c, m.c, y, x)] = bytes[(std::size_t(c) * m.h + y) * m.w + x];
      // The first map in request order supplies the starting width and height for the call.
      if (first_map.empty()) first_map = w[1];
      maps[w[1]] = m;
    } else if (w[0] == "set") {
      if (w.size() < 6) fail("set ID BUILDER BLOCKS BYTES FILE INT...");
      const int blocks = std::stoi(w[3]), bytes = std::stoi(w[4]);
      // A dash stands for no table file; the 16 zero bytes give the builder a real address to
      // receive all the same.
      keep.push_back(w[5] == "-" ? std::vector<int8_t>(16) : read_file(w[5]));
      // The blocks follow each other as the slots of a network's plan do,
      // with room after the last: a block load transfers up to 7*7*64 + 16
      // bytes, past the 768 that the run reads.
      Set s;
      // Rounding to 16 keeps each block as aligned as the area itself: 100 bytes give a pitch of
      // 112.
      const std::size_t pitch = (static_cast<std::size_t>(std::max(bytes, 16)) + 15) / 16 * 16;
      // The extra 4096 bytes cover the longest load from the last block, 7*7*64 + 16 = 3152 bytes.
      int8_t* area = Aligned(pitch * std::max(blocks, 1) + 4096).p;
      for (int b = 0; b < blocks; ++b) s.ptrs.push_back(area + pitch * b);
      std::vector<int> v;
      for (std::size_t i = 6; i < w.size(); ++i) v.push_back(std::stoi(w[i]));
      const auto it = builders().find(w[2]);
      if (it == builders().end()) fail("unknown builder " + w[2]);
      it->second(reinterpret_cast<const uint8_t*>(keep.back().data()), s.ptrs.data(), v);
      // Stored after the builder has run, so the copy holds the pointer array as the builder left
      // it.
      sets[std::stoi(w[1])] = s;
    } else if (w[0] == "lut") {
      if (w.size() < 4) fail("lut ID BUILDER FILE [SLOPE]");
      keep.push_back(read_file(w[3]));
      Set s;
      // A table is kept as a set with a single entry, so drivers reach it through the same #ID
      // argument as parameter blocks.
      s.ptrs.push_back(Aligned(256).p);
      build_lut(w[2], reinterpret_cast<const uint8_t*>(keep.back().data()), s.ptrs.data(),
                w.size() > 4 ? std::stof(w[4]) : 0.0f);
      sets[std::stoi(w[1])] = s;
    } else if (w[0] == "point") {
      if (w.size() != 3) fail("point ID FILE");
      const std::vector<int8_t> bytes = read_file(w[2]);
      Set s;
      // At least 256 bytes are taken, so a shorter file is followed by zeros up to a full table's
      // length.
      s.ptrs.push_back(Aligned(std::max<std::size_t>(bytes.size(), 256)).p);
      std::memcpy(s.ptrs[0], bytes.data(), bytes.size());
      sets[std::stoi(w[1])] = s;
    }
  }
  // Only the first call line is run, because the body returns once the output is written.
  for (const auto& w : lines) {
    if (w[0] != "call") continue;
    if (w.size() < 5) fail("call DRIVER C W H ARG...");
    const auto it = drivers().find(w[1]);
    if (it == drivers().end()) fail("unknown driver " + w[1]);
    const int oc = std::stoi(w[2]), ow = std::stoi(w[3]), oh = std::stoi(w[4]);
    // Room for the rows of the larger of the expected output and the input,
    // in case the driver's size differs from the expectation.
    int rows = oh;
    // Takes the height of the tallest map in the request, not only of those named in the call.
    for (const auto& [name, m] : maps) rows = std::max(rows, m.h);
    int8_t* dst = Aligned(static_cast<std::size_t>(stride) * ((oc + 7) / 8) * rows + 4096).p;
    int width = first_map.empty() ? ow : maps[first_map].w;
    int height = first_map.empty() ? oh : maps[first_map].h;
    // This is aggregate initialisation, so the values must stay in the order in which Args
    // declares its fields.
    Args a{{w.begin() + 5, w.end()}, &maps, &sets, dst, &width, &height, stride};
    // The check is meant for drivers with one input map. Those with two have the second map at
    // index 1 and are let through by name; any name containing _add counts as one of them.
    if (a.at(1) != "&w" || a.at(2) != "&h")
      if (w[1] != "cat" && w[1] != "add" && w[1] != "conv2d_add" && w[1] != "conv2d_add_clip" &&
          w[1] != "conv2d_lut_add" && w[1] != "conv2dx2_add" && w[1] != "matmul_qk" &&
          w[1] != "matmul_av" && w[1].find("_add") == std::string::npos)
        fail("&w &h must follow the input map");
    it->second(a);
    // Pushes out what the driver printed before a size message goes to standard error, so the two
    // appear in order.
    std::fflush(stdout);
    // A size mismatch is reported but does not stop the run. The output header carries the size
    // the driver left, while the map bytes are still read for the expected size.
    if (width != ow || height != oh)
      std::cerr << "kvra_driver_probe: size " << width << "x" << height << ", expected " << ow
                << "x" << oh << "\n";
    std::ofstream out(argv[2], std::ios::binary);
    // Width comes first, and both numbers are written in the machine's own byte order.
    const int32_t size[2] = {width, height};
    out.write(reinterpret_cast<const char*>(size), sizeof size);
    // The reverse of the map loading above: the same offset() picks each byte, now with the
    // output's channel count, and row padding is left out.
    for (int c = 0; c < oc; ++c)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) out.put(static_cast<char>(dst[offset(stride, c, oc, y, x)]));
    if (!out) fail(std::string("cannot write ") + argv[2]);
    return 0;
  }
  fail("no call line");
}
