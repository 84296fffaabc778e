// An entropy token: the context that selects its code and the value to code.
#pragma once

#include <cstdint>

namespace trovex {

struct Token {
  uint32_t context = 0;
  uint32_t value = 0;

  Token() = default;
  Token(uint32_t c, uint32_t v) : context(c), value(v) {}
  bool operator==(const Token&) const = default;
};

}  // namespace trovex
