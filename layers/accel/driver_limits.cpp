/*
 * Range-checks one driver argument, bounds included, and reports a miss on stdout; stopping is
 * left to the caller.
 */
#include "layers/accel/driver_limits.h"

#include <cstdio>

namespace kvra {

bool within_limit(const char* driver, const char* name, std::int64_t value, std::int64_t lo,
                  std::int64_t hi) {
  if (value >= lo && value <= hi) return true;
  // A value below lo gets the same "is over" wording, and a negative one prints as its unsigned
  // hex.
  std::printf("*** kvra_emu error (%s) : %s(%lXh) is over\n", driver, name,
              static_cast<unsigned long>(value));
  return false;
}

}  // namespace kvra
