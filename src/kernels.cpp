#include "kernels.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace trovex {

namespace {

CpuFeatures probe_cpu_features() {
  CpuidWords words;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return CpuFeatures{};
  words.max_leaf = eax;
  if (words.max_leaf < 1) return CpuFeatures{};
  __cpuid(1, eax, ebx, ecx, edx);
  words.leaf1_ecx = ecx;
  if ((ecx >> 27) & 1) {  // OSXSAVE: XGETBV may be executed
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    words.xcr0 = xcr0_lo;
  }
  if (words.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.leaf7_ebx = ebx;
  }
#endif
  return cpu_features_from(words);
}

bool environment_forces_baseline() {
  const char* v = std::getenv("TROVEX_KERNELS");
  return v != nullptr && std::strcmp(v, "baseline") == 0;
}

// The table every kernel call goes through, built once under the one-time
// initialisation of statics: the processor's, or the baseline when the
// environment asks for it.
struct ActiveTable {
  KernelTable processor{cpu_features()};
  const KernelTable* table = environment_forces_baseline() ? &baseline_kernel_table() : &processor;
};

}  // namespace

CpuFeatures cpu_features_from(const CpuidWords& w) {
  CpuFeatures f;
  if (w.max_leaf < 1) return f;
  const bool fma = (w.leaf1_ecx >> 12) & 1;
  const bool osxsave = (w.leaf1_ecx >> 27) & 1;
  const bool avx = (w.leaf1_ecx >> 28) & 1;
  if (!osxsave || !avx) return f;
  // XCR0: the operating system saves the SSE (bit 1) and YMM (bit 2) state.
  if ((w.xcr0 & 6u) != 6u) return f;
  if (w.max_leaf < 7) return f;
  f.avx2 = (w.leaf7_ebx >> 5) & 1;
  // FMA works on YMM registers, so it counts only with the YMM state saved.
  f.fma = fma;
  return f;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures cpu = probe_cpu_features();
  return cpu;
}

const KernelTable& baseline_kernel_table() {
  static const KernelTable baseline{CpuFeatures{}};
  return baseline;
}

const KernelTable& kernels() {
  static const ActiveTable active;
  return *active.table;
}

}  // namespace trovex
