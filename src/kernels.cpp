#include "kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace trovex {

namespace {

CpuFeatures probe_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return f;
  const unsigned max_leaf = eax;
  if (max_leaf < 1) return f;
  __cpuid(1, eax, ebx, ecx, edx);
  const bool fma = (ecx >> 12) & 1;
  const bool osxsave = (ecx >> 27) & 1;
  const bool avx = (ecx >> 28) & 1;
  if (!osxsave || !avx) return f;
  // XCR0: the operating system saves the SSE (bit 1) and YMM (bit 2) state.
  unsigned xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return f;
  if (max_leaf < 7) return f;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  f.avx2 = (ebx >> 5) & 1;
  // FMA works on YMM registers, so it counts only with the YMM state saved.
  f.fma = fma;
#endif
  return f;
}

bool environment_forces_baseline() {
  const char* v = std::getenv("TROVEX_KERNELS");
  return v != nullptr && std::strcmp(v, "baseline") == 0;
}

struct Dispatch {
  CpuFeatures cpu = probe_cpu_features();
  KernelTable baseline{CpuFeatures{}};
  KernelTable processor{cpu};
  std::atomic<const KernelTable*> active{environment_forces_baseline() ? &baseline : &processor};
};

Dispatch& dispatch() {
  static Dispatch d;  // built once, under the one-time initialisation of statics
  return d;
}

}  // namespace

const CpuFeatures& cpu_features() { return dispatch().cpu; }

const KernelTable& kernels() { return *dispatch().active.load(std::memory_order_acquire); }

const KernelTable& baseline_kernel_table() { return dispatch().baseline; }

void force_baseline_kernels(bool on) {
  Dispatch& d = dispatch();
  d.active.store(on ? &d.baseline : &d.processor, std::memory_order_release);
}

bool baseline_kernels_forced() {
  Dispatch& d = dispatch();
  return d.active.load(std::memory_order_acquire) == &d.baseline;
}

}  // namespace trovex
