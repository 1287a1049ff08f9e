// libFuzzer target for the file path as a user reaches it: any bytes as a
// file, loaded with load_bmp, saved with save_bmp, and the saved file loaded
// again.  The second load must give the same size and the same pixels as
// the first, and neither may crash or touch memory outside its own.
//
// The files live in memory (memfd), reached by their /proc/self/fd path.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/picture/image.h"

namespace {

// A file in memory holding `size` bytes of `data`; -1 if none can be made.
int memory_file(const char* name, const uint8_t* data, std::size_t size) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The width x height pixels of the planes.
std::vector<int> picture(int width, int height) {
  std::vector<int> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(img_get(x, y));
  return pixels;
}

// The saved file's path, in a folder made once (in memory where there is
// /dev/shm) and removed at exit; empty if none could be made.
const std::string& saved_path() {
  static std::string folder = [] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/kvra_round_trip_XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) return pattern;
    }
    return std::string();
  }();
  static const std::string path = folder.empty() ? "" : folder + "/out.bmp";
  static const bool cleanup = std::atexit([] { ::rmdir(folder.c_str()); }) == 0;
  (void)cleanup;
  return path;
}

// One input: true when the round trip held (or the input is no picture).
bool round_trip_holds(const uint8_t* data, std::size_t size) {
  static const bool planes = allocate_planes();
  if (!planes) return true;
  const int in = memory_file("in.bmp", data, size);
  if (in < 0) return true;
  int width = 0, height = 0;
  const int loaded = load_bmp(fd_path(in).c_str(), &width, &height);
  ::close(in);
  if (loaded != 1) return width == 0 && height == 0;
  const std::vector<int> first = picture(width, height);

  // save_bmp writes beside its path and renames, which /proc/self/fd does
  // not allow: it saves into a private folder instead.
  const std::string& saved = saved_path();
  if (saved.empty()) return true;
  bool holds = save_bmp(saved.c_str(), width, height) == 1;
  int width2 = -1, height2 = -1;
  holds = holds && load_bmp(saved.c_str(), &width2, &height2) == 1 && width2 == width &&
          height2 == height && picture(width, height) == first;
  ::unlink(saved.c_str());
  return holds;
}

}  // namespace

#ifndef KVRA_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (!round_trip_holds(data, size)) __builtin_trap();
  return 0;
}
#endif
