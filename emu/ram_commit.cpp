// Committing accelerator RAM ahead of use (see ram_commit.h).

#include "emu/ram_commit.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emu/kvra_emu.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace kvra {

namespace {

constexpr uintptr_t kSmallPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

bool read_huge_page_setting() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return false;
  char text[128] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  return std::strstr(text, "[always]") != nullptr || std::strstr(text, "[madvise]") != nullptr;
}

// Touches every page of [a, b) with a write of the byte already there.  For
// kernels without MADV_POPULATE_WRITE; the contents stay as they were.
void touch_pages(uintptr_t a, uintptr_t b) {
  for (uintptr_t p = a; p < b; p += kSmallPage) {
    volatile int8_t* byte = reinterpret_cast<volatile int8_t*>(p);
    *byte = *byte;
  }
}

}  // namespace

bool huge_pages_on_request() {
  static const bool offered = read_huge_page_setting();
  return offered;
}

RamCommit commit_ram(const int8_t* begin, const int8_t* end) {
  if (ai_ram_pt == nullptr || begin == nullptr || end == nullptr) return RamCommit::refused;
  const auto ram = reinterpret_cast<uintptr_t>(ai_ram_pt);
  const auto b = reinterpret_cast<uintptr_t>(begin);
  const auto e = reinterpret_cast<uintptr_t>(end);
  if (b < ram || e > ram + kRamBytes || b >= e) return RamCommit::refused;
  if (!huge_pages_on_request()) return RamCommit::not_offered;

  // Huge pages over the whole 2 MiB extents the range touches (the RAM's
  // mapping is 2 MiB aligned by the kernel only by chance, so clip to it).
  uintptr_t hb = b & ~(kHugePage - 1);
  uintptr_t he = (e + kHugePage - 1) & ~(kHugePage - 1);
  if (hb < ram) hb = ram;
  if (he > ram + kRamBytes) he = ram + kRamBytes;
  hb &= ~(kSmallPage - 1);
  if (madvise(reinterpret_cast<void*>(hb), he - hb, MADV_HUGEPAGE) != 0) return RamCommit::refused;

  const uintptr_t pb = b & ~(kSmallPage - 1);
  const uintptr_t pe = (e + kSmallPage - 1) & ~(kSmallPage - 1);
  if (madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE) != 0) {
    if (errno != EINVAL) return RamCommit::refused;
    touch_pages(pb, pe);  // a kernel before 5.14
  }
  return RamCommit::committed;
}

}  // namespace kvra
