// Committing accelerator RAM ahead of use (see ram_commit.h).

#include "emu/ram_commit.h"

#include <sys/mman.h>

#include <cerrno>

#include "emu/kvra_emu.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace kvra {

namespace {

constexpr uintptr_t kPage = 4096;

// Touches every page of [a, b) with a write of the byte already there: the
// commit of kernels without MADV_POPULATE_WRITE.  Contents stay as they were.
void touch_pages(uintptr_t a, uintptr_t b) {
  for (uintptr_t p = a; p < b; p += kPage) {
    volatile int8_t* byte = reinterpret_cast<volatile int8_t*>(p);
    *byte = *byte;
  }
}

}  // namespace

bool commit_ram(const int8_t* begin, const int8_t* end) {
  if (ai_ram_pt == nullptr || begin == nullptr || end == nullptr) return false;
  const auto ram = reinterpret_cast<uintptr_t>(ai_ram_pt);
  const auto b = reinterpret_cast<uintptr_t>(begin);
  const auto e = reinterpret_cast<uintptr_t>(end);
  if (b < ram || e > ram + kRamBytes || b >= e) return false;
  // The RAM's mapping starts on a page, so the rounded range stays inside it.
  const uintptr_t pb = b & ~(kPage - 1);
  const uintptr_t pe = (e + kPage - 1) & ~(kPage - 1);
  if (madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE) == 0) return true;
  if (errno != EINVAL) return false;
  touch_pages(pb, pe);  // a kernel before 5.14
  return true;
}

}  // namespace kvra
