// Committing a range of the accelerator RAM before it is used.
//
// The RAM is reserved, not committed: each 4 KiB page costs a fault (the
// kernel's zeroing and bookkeeping, a few microseconds here) the first time
// it is touched.  A network that writes tens of MiB of fresh feature maps in
// its first pass pays that inside the pass.  commit_ram() moves the cost to
// set-up and makes it smaller: where the kernel offers transparent huge
// pages for the asking, it asks for them over the range and faults the whole
// range in with one call, which clears 2 MiB pages instead of 4 KiB ones and
// leaves the pass with fewer TLB misses too.  Without huge pages committing
// ahead would cost more than the faults it saves, so it then does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvra {

// What commit_ram() did.
enum class RamCommit {
  committed,   // huge pages asked for and the range faulted in
  not_offered, // the kernel does not hand out huge pages on request
  refused,     // the range is not inside the RAM, or the kernel refused
};

// Commits the bytes [begin, end) of the accelerator RAM (after ai_init).
// The contents are kept.  Safe to call again over the same range.
RamCommit commit_ram(const int8_t* begin, const int8_t* end);

// Whether transparent huge pages are handed out on request: the kernel's
// setting reads "[always]" or "[madvise]".  Read once.
bool huge_pages_on_request();

}  // namespace kvra
