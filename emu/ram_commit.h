// Committing a range of the accelerator RAM before it is used.
//
// The RAM is reserved, not committed: each 4 KiB page costs a fault (the
// kernel's zeroing and bookkeeping, microseconds on a virtual machine) the
// first time it is touched.  A network that writes tens of MiB of fresh
// feature maps in its first pass would pay that inside the pass, page by
// page.  commit_ram() faults a range in with one call instead, which costs
// less per page and leaves the pass to compute.
//
// Only the bytes that will be written should be committed: committing more
// costs time and memory for nothing.  Huge pages are not asked for: they
// would save the pass some TLB misses, but on virtual machines that hand
// idle guest memory back to the host, a fresh 2 MiB page often has to be
// backed by the host first, which made committing the plan several times
// slower a few seconds after the machine had been idle.
#pragma once

#include <cstdint>

namespace kvra {

// Commits the bytes [begin, end) of the accelerator RAM (after ai_init),
// keeping their contents.  Returns false, having done nothing, when the
// range is empty or not inside the RAM, or the kernel refused.
bool commit_ram(const int8_t* begin, const int8_t* end);

}  // namespace kvra
