// The instruction set the kernels use: one choice for the whole program.
//
// The library is built for the baseline x86-64.  Kernels for wider sets sit
// in sibling files (foo_avx2.cpp, foo_avx512.cpp beside the plain foo.cpp),
// every function in them carrying the target attribute below, and are only
// reached through the set chosen here: the widest the CPU runs, found once
// at start-up, or the one KVRA_ISA names (portable, avx2 or avx512) when the
// CPU runs it.  A set it lacks, or a name that is none of the three, is
// refused with one line on standard error and the widest set it has is used.
//
// The sets nest: avx512 (AVX-512 F, BW, VL and VNNI) implies avx2, so a
// module without a 512-bit kernel runs its AVX2 kernel under avx512.
// Compiling kernels per file with -mavx2 instead of per function would let
// the linker keep an AVX2 copy of an inline function from a shared header
// (std::max, say) for the portable code as well, so the attributes stay.
#pragma once

namespace kvra {

enum class Isa { portable = 0, avx2 = 1, avx512 = 2 };

constexpr int kIsaCount = 3;

// "portable", "avx2", "avx512".
const char* isa_name(Isa isa);

// The widest set this CPU (and its operating system) runs.
Isa widest_cpu_isa();

// Whether the CPU runs `isa`.
inline bool cpu_runs(Isa isa) { return static_cast<int>(isa) <= static_cast<int>(widest_cpu_isa()); }

// The set KVRA_ISA names when the CPU runs it, else the widest (with the
// note on standard error).
Isa isa_from_environment();

// The set in use, chosen at start-up.  Tests and benchmarks change it
// through use_isa.
extern Isa active_isa;

// Makes `isa` the set in use; false (nothing changed) when the CPU lacks it.
bool use_isa(Isa isa);

// Whether the set in use includes AVX2 (every set but the portable one).
inline bool uses_avx2() { return active_isa != Isa::portable; }

}  // namespace kvra

// The target attributes of the kernel files, spelt once.
#if defined(__x86_64__) || defined(__i386__)
#define KVRA_X86 1
#define KVRA_TARGET_AVX2 __attribute__((target("avx2")))
#define KVRA_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni")))
#endif
