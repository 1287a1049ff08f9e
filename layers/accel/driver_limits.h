// Limits of the drivers' data paths that the accelerator does not check.
//
// A driver whose arguments lie outside what its staging areas, banks or
// statistics can carry does nothing and says so in the emulator's own words:
// "*** kvra_emu error (zorv_softmax) : N(103h) is over".  Inside the limits
// nothing is printed.
#pragma once

#include <cstdint>

namespace kvra {

// Whether lo <= value <= hi; prints the message naming `driver` and the
// argument `name` when it is not.
bool within_limit(const char* driver, const char* name, std::int64_t value, std::int64_t lo,
                  std::int64_t hi);

// The widest run the drivers issue: the width the run takes without a
// warning, which is also within one 512-slot bank of line memory.
constexpr int kMaxRunWidth = 511;

}  // namespace kvra
