/*
 * Raises broken invariants as InternalError exceptions, so control never returns to the caller.
 */
#include "check.h"

namespace trovex {

void fatal(const std::string& message) { throw InternalError(message); }

}  // namespace trovex
