// models: runs the quantised YOLOX network on the top-left 416 x 416 pixels
// of a BMP picture, on the emulated KVRA accelerator, and writes the picture
// with the detected cells outlined to out_kvra.bmp.  With --boxes it also
// decodes the output into boxes, prints and outlines them.

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "app/boxes.h"
#include "app/detect.h"
#include "app/image.h"
#include "app/options.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

constexpr const char* kOutputName = "out_kvra.bmp";
constexpr int kNetworkSide = 416;

int imgx = 0;
int imgy = 0;
int imgx256 = 0;

// Room for the decoded boxes, fixed at start-up.
kvra::Box boxes[kvra::kMaxBoxes];

// Swaps rows y and height-1-y of the three planes, turning a bottom-up
// picture top-down and back.
void mirror_planes(int width, int height) {
  for (int y = 0; y < height / 2; ++y) {
    const int top = y * kPlaneSide;
    const int bottom = (height - 1 - y) * kPlaneSide;
    for (int x = 0; x < width; ++x) {
      std::swap(imgpt_r[top + x], imgpt_r[bottom + x]);
      std::swap(imgpt_g[top + x], imgpt_g[bottom + x]);
      std::swap(imgpt_b[top + x], imgpt_b[bottom + x]);
    }
  }
}

// Clears the part of the input tensor that the network reads, so that a
// picture smaller than 416 x 416 meets the same zeros on every run.
void clear_input_tensor() {
  for (int y = 0; y < kNetworkSide; ++y)
    std::memset(ai_x + y * kvra::kTensorRowStride, 0, 3 * kNetworkSide);
}

// Writes R, G and B halved, three bytes per pixel, one row per 0x8000 bytes.
void fill_input_tensor(int width, int height, int row_stride) {
  for (int y = 0; y < height; ++y) {
    int8_t* row = ai_x + y * row_stride;
    for (int x = 0; x < width; ++x) {
      const int i = y * kPlaneSide + x;
      row[3 * x] = static_cast<int8_t>(imgpt_r[i] >> 1);
      row[3 * x + 1] = static_cast<int8_t>(imgpt_g[i] >> 1);
      row[3 * x + 2] = static_cast<int8_t>(imgpt_b[i] >> 1);
    }
  }
}

long microseconds_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000000L + tv.tv_usec;
}

void print_elapsed(long start_us, long end_us) {
  // The hardware's own timer arithmetic is 32-bit.
  const int e = static_cast<int>(end_us - start_us);
  std::printf("Time : %d.%03dms\n", e / 1000, e % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  kvra::Options options;
  switch (kvra::parse_options(argc, argv, &options)) {
    case kvra::ParseResult::kHelp:
      std::fputs(kvra::help_text(), stdout);
      return 0;
    case kvra::ParseResult::kUsageError:
      std::printf("%s\n", kvra::kUsageLine);
      if (options.error[0] != '\0') std::fprintf(stderr, "%s\n", options.error);
      return 2;
    case kvra::ParseResult::kRun:
      break;
  }
  const char* path = options.path;

  if (!allocate_planes()) {
    std::fprintf(stderr, "models: cannot allocate the picture planes\n");
    return 1;
  }
  if (ai_init() != 0) return 1;  // ai_init has printed why
  set_ram_map();
  make_param();

  std::printf("*** YOLOX(KVRA) ***\n");
  std::printf("Load %s !\n", path);
  std::fflush(stdout);
  clear_input_tensor();
  if (load_bmp(path, &imgx, &imgy) != 1) return 1;  // load_bmp has said why

  mirror_planes(imgx, imgy);
  imgx256 = kvra::kTensorRowStride;
  fill_input_tensor(imgx, imgy, imgx256);

  const long start = microseconds_now();
  models(ai_x, imgx, imgy, ai_y, imgx256, imgx256);
  const long end = microseconds_now();
  print_elapsed(start, end);

  show_box();
  if (options.boxes) {
    const int count = kvra::decode_boxes(ai_y, kvra::kDefaultOutputExponent, options.conf,
                                         boxes, kvra::kMaxBoxes);
    kvra::print_boxes(boxes, count);
    kvra::draw_boxes(boxes, count, imgx, imgy);
  }

  std::printf("Save %s !\n", kOutputName);
  std::fflush(stdout);
  mirror_planes(imgx, imgy);
  if (save_bmp(kOutputName, imgx, imgy) != 1) return 1;  // save_bmp has said why
  return 0;
}
