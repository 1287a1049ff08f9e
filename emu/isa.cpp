// The choice of instruction set.  See isa.h.

#include "emu/isa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kvra {

namespace {

Isa detect() {
#ifdef KVRA_X86
  // Needed when called before main.  The checks include the operating
  // system's support of the registers' state (XGETBV).
  __builtin_cpu_init();
  // Tested widest first, since a CPU with AVX-512 would also pass the AVX2 test below. One missing
  // part is enough to fail: a CPU with F, BW and VL but no VNNI gets avx2.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
      __builtin_cpu_supports("avx2"))
    return Isa::avx512;
  if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
  // Also the result of every build where isa.h leaves KVRA_X86 undefined.
  return Isa::portable;
}

}  // namespace

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::portable: return "portable";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
  }
  return "portable";
}

// The static local runs detect() on the first call, even one made while globals are still being
// initialised, and keeps the answer.
Isa widest_cpu_isa() {
  static const Isa widest = detect();
  return widest;
}

Isa isa_from_environment() {
  const Isa widest = widest_cpu_isa();
  const char* name = std::getenv("KVRA_ISA");
  if (name == nullptr || *name == '\0') return widest;
  // The match is exact and case-sensitive: "AVX2" equals no name and ends at the last message.
  for (const Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    if (std::strcmp(name, isa_name(isa)) != 0) continue;
    if (cpu_runs(isa)) return isa;
    std::fprintf(stderr, "KVRA_ISA=%s: this CPU lacks %s: using %s\n", name,
                 isa == Isa::avx512 ? "AVX-512 F, BW, VL or VNNI" : "AVX2", isa_name(widest));
    return widest;
  }
  std::fprintf(stderr, "KVRA_ISA=%s is not portable, avx2 or avx512: using %s\n", name,
               isa_name(widest));
  return widest;
}

// Read once, at start-up.
Isa active_isa = isa_from_environment();

// Any set up to the widest is accepted, so an avx512 CPU can be switched down to portable and
// back.
bool use_isa(Isa isa) {
  if (!cpu_runs(isa)) return false;
  active_isa = isa;
  return true;
}

}  // namespace kvra
