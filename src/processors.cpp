/*
 * Derives a processor count of at least 1, trying affinity first.
 */
#include "processors.h"

#include <sched.h>
#include <unistd.h>

namespace trovex {

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL if the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure.
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace trovex
