#pragma once
// How many processors this process may use: the default thread budget of the
// encoder and of the metric.

#include <cstddef>

namespace trovex {

// The processors this process may run on (its CPU affinity mask, which
// taskset and container limits narrow); the online processors when the mask
// cannot be read, and 1 when neither is known. The default thread count.
size_t available_processors();

}  // namespace trovex
