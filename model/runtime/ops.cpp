/*
 * Maps the op and builder names of a network description onto the zorv_* drivers and the make_*
 * parameter builders. One constant table has a row per op: its argument list, how its sizes and
 * channels follow, and a lambda that unpacks a Bound into the driver's positional call. A second
 * table has a row per builder, whose field list fixes the order of the integer array a that the
 * three builder functions index. builder_table_bytes has to accept the numbers before
 * builder_entries and run_builder use them, since those two take kernels and channel counts as
 * given; avgpool2d is the exception, its kernel being tested in builder_entries.
 */
#include "model/runtime/ops.h"

#include <sstream>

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

namespace kvra::runtime {
namespace {

// An argument list in a compact form: "in in2 set:conv set2:conv lut:lut
// addset:add i:name i:name=default f:name s:name s:name=512 0 w:name".
std::vector<ArgSpec> parse_args(const char* text) {
  std::vector<ArgSpec> args;
  std::istringstream words(text);
  std::string word;
  // Words are split on whitespace only, so where a row's list is written as several adjacent
  // string literals each piece but the last must end in a space. Without it "s:src_stride " and
  // "s:dst_stride" would fuse into one stride argument with a nonsense name, and every later b.i
  // index would be off by one.
  while (words >> word) {
    ArgSpec a{};
    const auto colon = word.find(':');
    // A word without a colon, such as in or 0, gives npos here, and substr then takes the whole
    // word as the head while rest stays empty.
    const std::string head = word.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : word.substr(colon + 1);
    const auto eq = rest.find('=');
    // The default is cut off before the name is stored, so "s:sin=512" yields the name sin and the
    // fallback 512. The fallback stays text and is not interpreted here, which lets a row write
    // "@c" as well as a number.
    if (eq != std::string::npos) {
      a.fallback = rest.substr(eq + 1);
      rest = rest.substr(0, eq);
    }
    if (head == "in") {
      a.kind = ArgKind::kIn;
      a.name = "in";
    } else if (head == "in2") {
      a.kind = ArgKind::kIn2;
      a.name = "in2";
    } else if (head == "set" || head == "set2" || head == "set3" || head == "set4") {
      a.kind = ArgKind::kSet;
      a.name = head;
      a.klass = rest;
      // Slots count from 0 while the words count from 1: set is slot 0, and set2 gives '2' - '1' =
      // 1, up to set4 with slot 3. These are the indexes the lambdas use in b.sets.
      a.slot = head == "set" ? 0 : head[3] - '1';
    } else if (head == "lut") {
      a.kind = ArgKind::kLut;
      a.name = "lut";
      a.klass = rest;
    } else if (head == "setlut") {  // the sigmoid of the short form: its table set is `set=`
      a.kind = ArgKind::kLut;
      a.name = "set";
      a.klass = rest;
    } else if (head == "addset") {
      // The addition's set in a fused driver has its own place, b.add, and is not counted among
      // b.sets. So conv2dx3_add_clip still reads its three convolution sets as b.sets[0] to
      // b.sets[2]. The plain add and add_clip rows take theirs as an ordinary set instead.
      a.kind = ArgKind::kAddSet;
      a.name = "addset";
      a.klass = rest;
    } else if (head == "i") {
      a.kind = ArgKind::kInt;
      a.name = rest;
    } else if (head == "f") {
      a.kind = ArgKind::kFloat;
      a.name = rest;
    } else if (head == "s") {
      // Strides have their own kind but no array of their own: the lambdas read them from b.i
      // along with the integers, as conv does with sin in b.i[5] and sout in b.i[6].
      a.kind = ArgKind::kStride;
      a.name = rest;
    } else if (head == "w") {
      // Only cat's w1 uses this kind. It too takes a place in b.i, b.i[1], between c1 and h1.
      a.kind = ArgKind::kWidthOrX;
      a.name = rest;
    } else {
      // Reached by any head not listed above; the rows use the word 0 for it. It has no name but
      // still holds a position: in up, c and factor are b.i[0] and b.i[1], the zero is b.i[2], and
      // the strides follow as b.i[3] and b.i[4].
      a.kind = ArgKind::kZero;
    }
    args.push_back(a);
  }
  return args;
}

using LO = LayerOp;
using SR = SizeRule;

// Wraps a driver call in a lambda that captures nothing, so it converts to a plain function
// pointer. The commas of the call sit inside its own parentheses, which is why the whole call
// arrives as a single macro argument. The parameter must be called b, because the rows spell
// b.dst, b.i and so on.
#define DRIVER(call) [](const Bound& b) { call; }

const std::vector<OpEntry>& op_table() {
  // After the size rule come the names of the fields giving the channels of the first input, the
  // second input and the output. nullptr marks an input without such a field, and a string
  // starting with = is a rule rather than a field name. The last flag is true on exactly the rows
  // whose second input is "=out". A field name may occur twice: dw lists i:c twice, so one c fills
  // both channel parameters of the depthwise driver. Being a local static, the table is built on
  // the first call and never changes afterwards.
  static const std::vector<OpEntry> table = {
      // The shipped network's short forms, with their own field names.
      {"conv", "zorv_conv2d", LO::kConv,
       parse_args("in set:conv i:k i:cin i:cout i:step i:pad s:sin s:sout"), SR::kWindow, "cin",
       nullptr, "cout", false,
       DRIVER(zorv_conv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                          b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"dw", "zorv_depthwiseconv2d", LO::kDepthwise,
       parse_args("in set:dw i:k i:c i:c i:step i:pad s:sin s:sout"), SR::kWindow, "c", nullptr,
       "c", false,
       DRIVER(zorv_depthwiseconv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                                   b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"add", "zorv_add", LO::kAdd, parse_args("in in2 set:add i:c s:stride"), SR::kSame, "c",
       "c", "c", false,
       DRIVER(zorv_add(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"clip", "zorv_clip", LO::kClip, parse_args("in f:lo f:hi set:point i:c s:stride"),
       SR::kSame, "c", nullptr, "c", false,
       DRIVER(zorv_clip(b.dst, b.src, b.width, b.height, b.f[0], b.f[1], b.sets[0], b.i[0],
                        b.i[1]))},
      {"cat", "zorv_cat", LO::kCat,
       parse_args("in in2 set:cat i:c1 w:w1 i:h1 i:c2 i:w2 i:h2 i:mode s:stride"), SR::kCat, "c1",
       "c2", "=cat", false,
       DRIVER(zorv_cat(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                       b.i[3], b.i[4], b.i[5], b.i[6], b.i[7]))},
      {"max", "zorv_maxpool2d", LO::kMaxPool,
       parse_args("in set:point i:k i:c i:step=1 i:pad s:sin=512 s:sout=512"), SR::kWindow, "c",
       nullptr, "c", false,
       DRIVER(zorv_maxpool2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                             b.i[3], b.i[4], b.i[5]))},
      {"up", "zorv_upsample", LO::kUpsample,
       parse_args("in i:c i:factor=2 0 s:sin=512 s:sout=512"), SR::kScale, "c", nullptr, "c",
       false,
       DRIVER(zorv_upsample(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3],
                            b.i[4]))},
      {"sig", "zorv_sigmoid", LO::kSigmoid, parse_args("in setlut:sigmoid i:c s:stride=512"),
       SR::kSame, "c", nullptr, "c", false,
       DRIVER(zorv_sigmoid(b.dst, b.src, b.width, b.height, b.lut, b.i[0], b.i[1]))},
      {"flat", "zorv_reshape", LO::kFlatten,
       parse_args("in i:c i:new_width=@c i:form=3 s:sin s:sout"), SR::kFlatten, "c", nullptr,
       "=flat", false,
       DRIVER(zorv_reshape(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3],
                           b.i[4]))},

      // Every driver under its own name, with its parameters' names.
      {"conv2d", "zorv_conv2d", LO::kConv,
       parse_args("in set:conv i:kernel i:in_channels i:out_channels i:step i:pad s:src_stride "
                  "s:dst_stride"),
       SR::kWindow, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                          b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"depthwiseconv2d", "zorv_depthwiseconv2d", LO::kDepthwise,
       parse_args("in set:dw i:kernel i:in_channels i:out_channels i:step i:pad s:src_stride "
                  "s:dst_stride"),
       SR::kWindow, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_depthwiseconv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                                   b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2d_add", "zorv_conv2d_add", LO::kLibrary,
       parse_args("in in2 set:conv i:kernel i:in_channels i:out_channels i:step i:pad "
                  "s:src_stride s:dst_stride"),
       SR::kWindow, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2d_add(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                              b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2d_lut", "zorv_conv2d_lut", LO::kLibrary,
       parse_args("in set:conv lut:lut i:kernel i:in_channels i:out_channels i:step i:pad "
                  "s:src_stride s:dst_stride"),
       SR::kWindow, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2d_lut(b.dst, b.src, b.width, b.height, b.sets[0], b.lut, b.i[0], b.i[1],
                              b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2d_lut_add", "zorv_conv2d_lut_add", LO::kLibrary,
       parse_args("in in2 set:conv lut:lut addset:add i:kernel i:in_channels i:out_channels "
                  "i:step i:pad s:src_stride s:dst_stride"),
       SR::kWindow, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2d_lut_add(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.lut,
                                  b.add, b.i[0], b.i[1], b.i[2], b.i[3], b.i[4], b.i[5],
                                  b.i[6]))},
      {"conv2d_lut_maxpool2d", "zorv_conv2d_lut_maxpool2d", LO::kLibrary,
       parse_args("in set:conv lut:lut i:kernel i:pad i:pool i:pool_step i:pool_pad "
                  "i:in_channels i:out_channels s:src_stride s:dst_stride"),
       SR::kLutPool, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2d_lut_maxpool2d(b.dst, b.src, b.width, b.height, b.sets[0], b.lut,
                                        b.i[0], b.i[1], b.i[2], b.i[3], b.i[4], b.i[5], b.i[6],
                                        b.i[7], b.i[8]))},
      {"conv2d_add_clip", "zorv_conv2d_add_clip", LO::kLibrary,
       parse_args("in in2 set:conv addset:add i:kernel i:in_channels i:out_channels i:unused1=0 "
                  "i:unused2=0 s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2d_add_clip(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.add,
                                   b.i[0], b.i[1], b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2dx2", "zorv_conv2dx2", LO::kLibrary,
       parse_args("in set:conv i:kernel1 set2:conv i:kernel2 i:in_channels i:mid_channels "
                  "i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2dx2(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.sets[1],
                            b.i[1], b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2dx2_add", "zorv_conv2dx2_add", LO::kLibrary,
       parse_args("in in2 set:conv i:kernel1 set2:conv i:kernel2 i:in_channels i:mid_channels "
                  "i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2dx2_add(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0],
                                b.sets[1], b.i[1], b.i[2], b.i[3], b.i[4], b.i[5], b.i[6]))},
      {"conv2dx2_add_clip", "zorv_conv2dx2_add_clip", LO::kLibrary,
       parse_args("in in2 set:conv i:kernel1 i:in_channels set2:conv i:kernel2 i:mid_channels "
                  "addset:add i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2dx2_add_clip(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0],
                                     b.i[1], b.sets[1], b.i[2], b.i[3], b.add, b.i[4], b.i[5],
                                     b.i[6]))},
      {"conv2dx3", "zorv_conv2dx3", LO::kLibrary,
       parse_args("in set:conv i:kernel1 i:in_channels set2:conv i:kernel2 i:mid1_channels "
                  "set3:conv i:kernel3 i:mid2_channels i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2dx3(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                            b.sets[1], b.i[2], b.i[3], b.sets[2], b.i[4], b.i[5], b.i[6], b.i[7],
                            b.i[8]))},
      {"conv2dx3_add", "zorv_conv2dx3_add", LO::kLibrary,
       parse_args("in in2 set:conv i:kernel1 i:in_channels set2:conv i:kernel2 i:mid1_channels "
                  "set3:conv i:kernel3 i:mid2_channels i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2dx3_add(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0],
                                b.i[1], b.sets[1], b.i[2], b.i[3], b.sets[2], b.i[4], b.i[5],
                                b.i[6], b.i[7], b.i[8]))},
      {"conv2dx3_add_clip", "zorv_conv2dx3_add_clip", LO::kLibrary,
       parse_args("in in2 set:conv i:kernel1 i:in_channels set2:conv i:kernel2 i:mid1_channels "
                  "set3:conv i:kernel3 i:mid2_channels addset:add i:out_channels s:src_stride "
                  "s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2dx3_add_clip(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0],
                                     b.i[1], b.sets[1], b.i[2], b.i[3], b.sets[2], b.i[4],
                                     b.i[5], b.add, b.i[6], b.i[7], b.i[8]))},
      {"conv2d_conv2dx3", "zorv_conv2d_conv2dx3", LO::kLibrary,
       parse_args("in set:conv i:kernel1 set2:conv i:kernel2 set3:conv i:kernel3 set4:conv "
                  "i:kernel4 i:in_channels i:mid_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "mid_channels", false,
       DRIVER(zorv_conv2d_conv2dx3(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.sets[1],
                                   b.i[1], b.sets[2], b.i[2], b.sets[3], b.i[3], b.i[4], b.i[5],
                                   b.i[6], b.i[7]))},
      {"convtranspose2d", "zorv_convtranspose2d", LO::kLibrary,
       parse_args("in set:convtranspose2d i:kernel i:in_channels i:out_channels i:step i:pad "
                  "i:reserved=0 s:src_stride s:dst_stride"),
       SR::kScale, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_convtranspose2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                                   b.i[2], b.i[3], b.i[4], b.i[5], b.i[6], b.i[7]))},
      {"convtranspose2d_conv2d", "zorv_convtranspose2d_conv2d", LO::kLibrary,
       parse_args("in set:convtranspose2d i:kernel1 set2:conv i:kernel2 i:in_channels "
                  "i:mid_channels i:out_channels i:step s:src_stride s:dst_stride"),
       SR::kScale, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_convtranspose2d_conv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0],
                                          b.sets[1], b.i[1], b.i[2], b.i[3], b.i[4], b.i[5],
                                          b.i[6], b.i[7]))},
      {"depthwiseconv2d_conv2d", "zorv_depthwiseconv2d_conv2d", LO::kLibrary,
       parse_args("in set:dw i:kernel1 i:in_channels set2:conv i:kernel2 i:mid_channels "
                  "i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_depthwiseconv2d_conv2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0],
                                          b.i[1], b.sets[1], b.i[2], b.i[3], b.i[4], b.i[5],
                                          b.i[6]))},
      {"conv2d_depthwiseconv2d_conv2d", "zorv_conv2d_depthwiseconv2d_conv2d", LO::kLibrary,
       parse_args("in set:conv i:kernel1 i:in_channels set2:dw i:kernel2 i:mid1_channels "
                  "set3:conv i:kernel3 i:mid2_channels i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_conv2d_depthwiseconv2d_conv2d(b.dst, b.src, b.width, b.height, b.sets[0],
                                                 b.i[0], b.i[1], b.sets[1], b.i[2], b.i[3],
                                                 b.sets[2], b.i[4], b.i[5], b.i[6], b.i[7],
                                                 b.i[8]))},
      {"depthwiseconv2d_conv2d_add_clip", "zorv_depthwiseconv2d_conv2d_add_clip", LO::kLibrary,
       parse_args("in in2 set:dw i:kernel1 i:in_channels set2:conv i:kernel2 i:mid_channels "
                  "addset:add i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_depthwiseconv2d_conv2d_add_clip(b.dst, b.src, b.src2, b.width, b.height,
                                                   b.sets[0], b.i[0], b.i[1], b.sets[1], b.i[2],
                                                   b.i[3], b.add, b.i[4], b.i[5], b.i[6]))},
      {"conv2d_depthwiseconv2d_conv2d_add_clip", "zorv_conv2d_depthwiseconv2d_conv2d_add_clip",
       LO::kLibrary,
       parse_args("in in2 set:conv i:kernel1 i:in_channels set2:dw i:kernel2 i:mid1_channels "
                  "set3:conv i:kernel3 i:mid2_channels addset:add i:out_channels s:src_stride "
                  "s:dst_stride"),
       SR::kSame, "in_channels", "=out", "out_channels", true,
       DRIVER(zorv_conv2d_depthwiseconv2d_conv2d_add_clip(
           b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.sets[1], b.i[2],
           b.i[3], b.sets[2], b.i[4], b.i[5], b.add, b.i[6], b.i[7], b.i[8]))},
      {"add_clip", "zorv_add_clip", LO::kAdd, parse_args("in in2 set:add i:channels s:stride"),
       SR::kSame, "channels", "channels", "channels", false,
       DRIVER(zorv_add_clip(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"lut", "zorv_lut", LO::kLibrary, parse_args("in lut:lut i:channels s:stride"), SR::kSame,
       "channels", nullptr, "channels", false,
       DRIVER(zorv_lut(b.dst, b.src, b.width, b.height, b.lut, b.i[0], b.i[1]))},
      {"sigmoid", "zorv_sigmoid", LO::kLibrary, parse_args("in lut:lut i:channels s:stride"),
       SR::kSame, "channels", nullptr, "channels", false,
       DRIVER(zorv_sigmoid(b.dst, b.src, b.width, b.height, b.lut, b.i[0], b.i[1]))},
      {"maxpool2d", "zorv_maxpool2d", LO::kMaxPool,
       parse_args("in set:point i:kernel i:channels i:step i:pad s:src_stride s:dst_stride"),
       SR::kWindow, "channels", nullptr, "channels", false,
       DRIVER(zorv_maxpool2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                             b.i[3], b.i[4], b.i[5]))},
      {"avgpool2d", "zorv_avgpool2d", LO::kLibrary,
       parse_args("in set:avgpool2d i:kernel i:channels i:step i:pad s:src_stride s:dst_stride"),
       SR::kWindow, "channels", nullptr, "channels", false,
       DRIVER(zorv_avgpool2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                             b.i[3], b.i[4], b.i[5]))},
      {"upsample", "zorv_upsample", LO::kUpsample,
       parse_args("in i:channels i:factor i:reserved=0 s:src_stride s:dst_stride"), SR::kScale,
       "channels", nullptr, "channels", false,
       DRIVER(zorv_upsample(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3],
                            b.i[4]))},
      {"pixelshuffle", "zorv_pixelshuffle", LO::kLibrary,
       parse_args("in i:channels i:factor s:src_stride s:dst_stride"), SR::kScale, "channels",
       nullptr, "=shuffle", false,
       DRIVER(zorv_pixelshuffle(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2],
                                b.i[3]))},
      {"linear", "zorv_linear", LO::kLibrary,
       parse_args("in set:linear i:in_channels i:out_channels s:src_stride s:dst_stride"),
       SR::kSame, "in_channels", nullptr, "out_channels", false,
       DRIVER(zorv_linear(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1], b.i[2],
                          b.i[3]))},
      {"batchnorm2d", "zorv_batchnorm2d", LO::kLibrary,
       parse_args("in set:batchnorm2d i:channels s:stride"), SR::kSame, "channels", nullptr,
       "channels", false,
       DRIVER(zorv_batchnorm2d(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"layernorm", "zorv_layernorm", LO::kLibrary,
       parse_args("in set:layernorm i:channels s:stride"), SR::kSame, "channels", nullptr,
       "channels", false,
       DRIVER(zorv_layernorm(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"softmax", "zorv_softmax", LO::kLibrary, parse_args("in lut:lut i:n s:stride"), SR::kSame,
       nullptr, nullptr, "=in", false,
       DRIVER(zorv_softmax(b.dst, b.src, b.width, b.height, b.lut, b.i[0], b.i[1]))},
      {"matmul", "zorv_matmul", LO::kLibrary,
       parse_args("in in2 set:point i:channels s:src_stride s:dst_stride"), SR::kSame,
       "channels", "channels", "channels", false,
       DRIVER(zorv_matmul(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                          b.i[2]))},
      {"matmul_qk", "zorv_matmul_qk", LO::kLibrary,
       parse_args("in in2 set:point i:depth s:src_stride s:dst_stride"), SR::kSame, "depth",
       "depth", "=W", false,
       DRIVER(zorv_matmul_qk(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                             b.i[2]))},
      {"matmul_av", "zorv_matmul_av", LO::kLibrary,
       parse_args("in in2 set:point i:depth s:src_stride s:dst_stride"), SR::kSame, nullptr,
       "depth", "depth", false,
       DRIVER(zorv_matmul_av(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1],
                             b.i[2]))},
      {"clamp", "zorv_clamp", LO::kClip, parse_args("in f:lo f:hi set:point i:channels s:stride"),
       SR::kSame, "channels", nullptr, "channels", false,
       DRIVER(zorv_clamp(b.dst, b.src, b.width, b.height, b.f[0], b.f[1], b.sets[0], b.i[0],
                         b.i[1]))},
      {"relu", "zorv_relu", LO::kLibrary, parse_args("in set:point i:channels s:stride"),
       SR::kSame, "channels", nullptr, "channels", false,
       DRIVER(zorv_relu(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"shift", "zorv_shift", LO::kLibrary, parse_args("in set:point i:channels s:stride"),
       SR::kSame, "channels", nullptr, "channels", false,
       DRIVER(zorv_shift(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"sub", "zorv_sub", LO::kLibrary, parse_args("in in2 set:point i:channels s:stride"),
       SR::kSame, "channels", "channels", "channels", false,
       DRIVER(zorv_sub(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"mul", "zorv_mul", LO::kLibrary, parse_args("in in2 set:point i:channels s:stride"),
       SR::kSame, "channels", "channels", "channels", false,
       DRIVER(zorv_mul(b.dst, b.src, b.src2, b.width, b.height, b.sets[0], b.i[0], b.i[1]))},
      {"move", "zorv_move", LO::kLibrary, parse_args("in i:channels s:stride"), SR::kSame,
       "channels", nullptr, "channels", false,
       DRIVER(zorv_move(b.dst, b.src, b.width, b.height, b.i[0], b.i[1]))},
      {"reshape", "zorv_reshape", LO::kFlatten,
       parse_args("in i:channels i:new_width=@channels i:form=3 s:src_stride s:dst_stride"),
       SR::kFlatten, "channels", nullptr, "=flat", false,
       DRIVER(zorv_reshape(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3],
                           b.i[4]))},
      {"transpose", "zorv_transpose", LO::kLibrary, parse_args("in i:channels s:stride"),
       SR::kTranspose, "channels", nullptr, "=W", false,
       DRIVER(zorv_transpose(b.dst, b.src, b.width, b.height, b.i[0], b.i[1]))},
      {"layernorm_transpose", "zorv_layernorm_transpose", LO::kLibrary,
       parse_args("in set:layernorm i:lanes s:stride"), SR::kSame, "lanes", nullptr, "=in", false,
       DRIVER(zorv_layernorm_transpose(b.dst, b.src, b.width, b.height, b.sets[0], b.i[0],
                                       b.i[1]))},
      {"roll", "zorv_roll", LO::kLibrary,
       parse_args("in i:wrap_width i:wrap_height i:shift_x i:shift_y i:channels s:stride"),
       SR::kSame, "channels", nullptr, "channels", false,
       DRIVER(zorv_roll(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3], b.i[4],
                        b.i[5]))},
      {"window_partition", "zorv_window_partition", LO::kLibrary,
       parse_args("in i:win_w i:win_h i:channels s:stride"), SR::kWindowPartition, "channels",
       nullptr, "channels", false,
       DRIVER(zorv_window_partition(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2],
                                    b.i[3]))},
      {"split", "zorv_split", LO::kLibrary, parse_args("in i:channels i:first i:last s:stride"),
       SR::kSame, "channels", nullptr, "=split", false,
       DRIVER(zorv_split(b.dst, b.src, b.width, b.height, b.i[0], b.i[1], b.i[2], b.i[3]))},
  };
  return table;
}

#undef DRIVER

// Each row gives the builder's kind, the class of set it makes, whether it reads a table, the
// names of its integers, and whether it takes a slope. The class is the word the op rows use after
// set:, lut: or addset:, so conv and conv2d both serve set:conv, and add, add_swap and sub all
// make the class add. The order of the names is the index order of a: for conv2d the kernel is
// a[0], out_channels a[2] and lo a[6].
const std::vector<BuilderEntry>& builder_table() {
  // The table flag is false only for avgpool2d and clip_lut, the two whose make_* call gets no
  // table pointer and for which builder_table_bytes returns 0. The slope flag is true only for
  // leakyrelu_lut. A new row needs matching branches in the functions below, because an unmatched
  // one falls to their defaults.
  static const std::vector<BuilderEntry> table = {
      {"conv", "conv", true, {"k", "cin", "cout", "out_mult", "add_mult", "hi", "lo"}, false},
      {"dw", "dw", true, {"k", "cin", "cout", "out_mult", "add_mult", "hi", "lo"}, false},
      {"conv2d", "conv", true,
       {"kernel", "in_channels", "out_channels", "out_mult", "add_mult", "hi", "lo"}, false},
      {"depthwiseconv2d", "dw", true,
       {"kernel", "in_channels", "out_channels", "out_mult", "add_mult", "hi", "lo"}, false},
      {"convtranspose2d", "convtranspose2d", true,
       {"kernel", "in_channels", "out_channels", "out_mult", "add_mult", "hi", "lo"}, false},
      {"avgpool2d", "avgpool2d", false, {"kernel", "out_mult", "add_mult", "hi", "lo"}, false},
      {"linear", "linear", true, {"cin", "cout"}, false},
      {"batchnorm2d", "batchnorm2d", true, {"channels"}, false},
      {"layernorm", "layernorm", true, {"elements"}, false},
      {"add", "add", true, {"hi", "lo"}, false},
      {"add_swap", "add", true, {"hi", "lo"}, false},
      {"sub", "add", true, {"hi", "lo"}, false},
      {"cat", "cat", true, {"hi", "lo"}, false},
      {"sigmoid", "sigmoid", true, {}, false},
      {"sigmoid_lut", "sigmoid", true, {}, false},
      {"silu_lut", "lut", true, {}, false},
      {"gelu_lut", "lut", true, {}, false},
      {"relu_lut", "lut", true, {}, false},
      {"softmax_lut", "lut", true, {}, false},
      {"prelu_lut", "lut", true, {}, false},
      {"leakyrelu_lut", "lut", true, {}, true},
      {"clip_lut", "lut", false, {"hi", "lo"}, false},
  };
  return table;
}

// Goes through std::string so that the characters are compared, not the addresses of two literals.
bool is(const BuilderEntry& b, const char* kind) { return std::string(b.kind) == kind; }

// Number of pieces a k x k kernel is counted as, equal to k / 3 rounded up and squared: 5 gives 2
// x 2 = 4 and 7 gives 3 x 3 = 9. Kernels 4, 6, anything above 7 and anything below 1 give -1,
// which callers must test before multiplying with it.
long pieces_of(int k) {
  switch (k) {
    case 1:
    case 2:
    case 3:
      return 1;
    case 5:
      return 4;
    case 7:
      return 9;
    default:
      return -1;
  }
}

// Zero and negative counts are refused along with those above 4096. The upper limit also bounds
// the size arithmetic below: the largest convolution table, 4096 x 4096 x 7 x 7 plus 4104, is
// about 822 million and fits even a 32-bit long.
bool channels_ok(long c) { return c >= 1 && c <= 4096; }

}  // namespace

// Linear search for an exact, case-sensitive match; nullptr means the op is unknown. The pointer
// leads into the static table, so the caller does not own it and it stays valid while the program
// runs.
const OpEntry* find_op(const std::string& op) {
  for (const OpEntry& entry : op_table())
    if (op == entry.op) return &entry;
  return nullptr;
}

// Searches by kind and not by class, since several kinds share one class and only the kind tells
// which make_* function to call. Returns nullptr for an unknown kind, with the same lifetime as
// find_op's result.
const BuilderEntry* find_builder(const std::string& kind) {
  for (const BuilderEntry& entry : builder_table())
    if (kind == entry.kind) return &entry;
  return nullptr;
}

// Size in bytes of the table the builder reads, and at the same time the check of its kernel and
// channel counts. -1 means the numbers are refused, while 0 is a valid answer for a builder
// without a table, so callers have to tell the two apart. a must hold as many integers as the row
// has names. The multipliers and the hi and lo limits are not checked here.
long builder_table_bytes(const BuilderEntry& b, const int* a) {
  const std::string klass = b.klass;
  if (klass == "conv" || klass == "dw" || klass == "convtranspose2d") {
    const long k = a[0], i = a[1], o = a[2];
    if (pieces_of(a[0]) < 0 || !channels_ok(i) || !channels_ok(o)) return -1;
    // pieces_of has already let 5 and 7 through, so the transposed convolution needs its own
    // limit, leaving kernels 1 to 3.
    if (klass == "convtranspose2d" && k > 3) return -1;
    // Weights, then one byte per output channel, then 8 more. A 3 x 3 conv from 16 to 32 channels
    // takes 32 * 16 * 9 + 32 + 8 = 4648 bytes. Depthwise has one kernel per output channel, so
    // with 32 channels it takes 32 * 9 + 32 + 8 = 328; its input count is checked but does not
    // enter the size.
    return (klass == "dw" ? o * k * k : o * i * k * k) + o + 8;
  }
  // No table, and no look at the kernel either: a bad avgpool2d kernel shows only as -1 from
  // builder_entries.
  if (klass == "avgpool2d") return 0;
  if (klass == "linear") {
    if (!channels_ok(a[0]) || !channels_ok(a[1])) return -1;
    // No kernel here, so a[0] is the input count and a[1] the output count. 10 inputs and 4
    // outputs give 40 + 4 + 4 = 48 bytes. The first factor is widened so that the product is
    // computed as long.
    return long{a[0]} * a[1] + a[1] + 4;
  }
  if (klass == "batchnorm2d") return channels_ok(a[0]) ? 2L * a[0] + 8 : -1;
  if (klass == "layernorm") return channels_ok(a[0]) ? 2L * a[0] + 3 : -1;
  if (klass == "add" || klass == "cat") return 3;
  // clip_lut and prelu_lut share the class lut with builders that need one byte, so they are
  // picked out by kind, and before the general return below.
  if (is(b, "clip_lut")) return 0;
  if (is(b, "prelu_lut")) return 4;
  return 1;  // the table builders read the input's exponent
}

// Number of entries the builder's set consists of. Each division rounds up to whole groups before
// anything is multiplied. Except for avgpool2d nothing is checked here: a kernel that pieces_of
// refuses would turn the count negative, so the numbers must have passed builder_table_bytes
// first.
long builder_entries(const BuilderEntry& b, const int* a) {
  const std::string klass = b.klass;
  if (klass == "conv") {
    const long k = a[0], i = a[1], o = a[2];
    // Input channels are grouped by 24 for a 1 x 1 kernel and by 8 for the others. 32 inputs and
    // 64 outputs at k = 1 give 2 tiles times 8 output groups, 16 entries; 16 inputs and 32 outputs
    // at k = 5 give 4 * 2 * 4 = 32.
    const long tiles = k == 1 ? (i + 23) / 24 : (i + 7) / 8;
    return (o + 7) / 8 * tiles * pieces_of(a[0]);
  }
  // Only the output channels count, in groups of 8 and once per kernel piece: 20 channels at k = 7
  // give 3 * 9 = 27. The 7L makes the sum a long.
  if (klass == "dw") return (a[2] + 7L) / 8 * pieces_of(a[0]);
  // Groups of 8 on both sides and no kernel factor, as builder_table_bytes admits only kernels of
  // a single piece. 16 inputs and 12 outputs give 2 * 2 = 4.
  if (klass == "convtranspose2d") return (a[2] + 7L) / 8 * ((a[1] + 7L) / 8);
  if (klass == "avgpool2d") {
    // The same counts as pieces_of, with -1 for other kernels. This is the only place an avgpool2d
    // kernel is refused, so the caller must test this result too.
    const long p = a[0] == 5 ? 4 : a[0] == 7 ? 9 : a[0] >= 1 && a[0] <= 3 ? 1 : -1;
    return p;
  }
  // Inputs are grouped by 24 as for a 1 x 1 convolution, outputs by 8: 48 inputs and 10 outputs
  // give 2 * 2 = 4.
  if (klass == "linear") return (a[1] + 7L) / 8 * ((a[0] + 23L) / 24);
  if (klass == "batchnorm2d") return (a[0] + 7L) / 8;
  if (klass == "layernorm") {
    // An odd element count is rounded up to the next even one, then 16 per element plus 2 is
    // divided into units of 768. 46 elements need 738 and fit one entry; 47 becomes 48, needs 770
    // and takes two.
    const long e = (a[0] + 1L) / 2 * 2;
    return (16 * e + 2 + 767) / 768;
  }
  if (klass == "cat") return 2;
  // Reached by the classes add, sigmoid and lut, whose sets are a single entry whatever their
  // numbers.
  return 1;
}

// Calls the make_* function for the row, passing a in the order of the row's field names. t is not
// used by avgpool2d and clip_lut, and slope only by leakyrelu_lut. Each branch returns the call's
// own void result, so a builder that returned a value would not compile here. A kind that matches
// no branch builds nothing and reports nothing.
void run_builder(const BuilderEntry& b, const uint8_t* t, int8_t** set, const int* a,
                 float slope) {
  const std::string kind = b.kind;
  const std::string klass = b.klass;
  // Up to layernorm the class is enough, because kinds sharing one of these classes, such as conv
  // and conv2d, use the same builder and the same order of integers.
  if (klass == "conv") return make_conv2d_param(t, set, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  if (klass == "dw")
    return make_depthwiseconv2d_param(t, set, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  if (klass == "convtranspose2d")
    return make_convtranspose2d_param(t, set, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  if (klass == "avgpool2d") return make_avgpool2d_param(set, a[0], a[1], a[2], a[3], a[4]);
  if (klass == "linear") return make_linear_param(t, set, a[0], a[1]);
  if (klass == "batchnorm2d") return make_batchnorm2d_param(t, set, a[0]);
  if (klass == "layernorm") return make_layernorm_param(t, set, a[0]);
  // From here on the kind decides: add, add_swap and sub have the same class and the same table
  // size but different builders, and so do the kinds of the class lut.
  if (kind == "add") return make_add_param(t, set, a[0], a[1]);
  if (kind == "add_swap") return make_add_swap_param(t, set, a[0], a[1]);
  if (kind == "sub") return make_sub_param(t, set, a[0], a[1]);
  if (kind == "cat") return make_cat_param(t, set, a[0], a[1]);
  if (kind == "sigmoid" || kind == "sigmoid_lut") return make_sigmoid_lut(t, set);
  if (kind == "silu_lut") return make_silu_lut(t, set);
  if (kind == "gelu_lut") return make_gelu_lut(t, set);
  if (kind == "relu_lut") return make_relu_lut(t, set);
  if (kind == "softmax_lut") return make_softmax_lut(t, set);
  if (kind == "prelu_lut") return make_prelu_lut(t, set);
  if (kind == "leakyrelu_lut") return make_leakyrelu_lut(t, set, slope);
  if (kind == "clip_lut") return make_clip_lut(set, a[0], a[1]);
}

}  // namespace kvra::runtime
