// The instruction sets a test runs its cases on: every set this CPU runs,
// portable first.  The sets it lacks are named once per test program on
// standard output ("isa: avx512 skipped, the CPU lacks it"), so a run on a
// narrower machine says what it did not test.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "emu/isa.h"

namespace kvra {
// gtest's name of a set in a parameterised test's messages.
inline void PrintTo(Isa isa, std::ostream* os) { *os << isa_name(isa); }
}  // namespace kvra

namespace isa_test {

inline const std::vector<kvra::Isa>& sets() {
  static const std::vector<kvra::Isa> runnable = [] {
    std::vector<kvra::Isa> v;
    for (const kvra::Isa isa : {kvra::Isa::portable, kvra::Isa::avx2, kvra::Isa::avx512}) {
      if (kvra::cpu_runs(isa))
        v.push_back(isa);
      else
        std::printf("isa: %s skipped, the CPU lacks it\n", kvra::isa_name(isa));
    }
    return v;
  }();
  return runnable;
}

inline std::string label(kvra::Isa isa) { return std::string("isa ") + kvra::isa_name(isa); }

// Uses `isa` for the scope; the set in use before is put back after.
class UseIsa {
 public:
  explicit UseIsa(kvra::Isa isa) : saved_(kvra::active_isa) { kvra::use_isa(isa); }
  ~UseIsa() { kvra::active_isa = saved_; }
  UseIsa(const UseIsa&) = delete;
  UseIsa& operator=(const UseIsa&) = delete;

 private:
  kvra::Isa saved_;
};

}  // namespace isa_test
