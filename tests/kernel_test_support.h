#pragma once
// Helpers shared by the tests of the lossy kernels: the failure text of an
// invariant check, and what the processor offers (read through the kernel
// table's one probe, so a test skips exactly the forms the table would not pick).

#include <functional>
#include <string>

#include "check.h"
#include "kernels.h"

namespace trovex::test_support {

inline std::string failure_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no failure)";
}

inline bool has_avx2() { return cpu_features().avx2; }
inline bool has_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

}  // namespace trovex::test_support
