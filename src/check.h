// Internal invariants of the encoder.
//
// A caller-caused problem is returned as an EncodeError value; a broken
// invariant is a bug of the encoder and is raised as an InternalError that
// carries the invariant's message. The worker pool carries the first such
// failure back to the thread that started the work, and the command line
// turns anything that escapes into a "trovexenc: " message and status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace trovex {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

}  // namespace trovex

// Checks an invariant; the message names it ("chunk size must be non-zero").
#define TROVEX_CHECK(cond, message)        \
  do {                                     \
    if (__builtin_expect(!(cond), 0)) {    \
      ::trovex::fatal(message);            \
    }                                      \
  } while (0)
