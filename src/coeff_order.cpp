#include "coeff_order.h"

#include <algorithm>

#include "check.h"

namespace trovex {

uint32_t permutation_context(uint32_t v) {
  if (v == 0) return 0;
  const uint32_t floor_log2 = 31u - static_cast<uint32_t>(__builtin_clz(v));
  return std::min<uint32_t>(floor_log2 + 1, PERMUTATION_CONTEXTS - 1);
}

std::vector<uint32_t> lehmer_code(std::span<const uint32_t> permutation) {
  const size_t n = permutation.size();
  std::vector<uint32_t> lehmer(n);
  // Fenwick tree over values 0 .. n - 1 at positions 1 .. n.
  std::vector<uint32_t> tree(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t value = permutation[i];
    TROVEX_CHECK(value < n, "permutation entry must be below the permutation's length");
    uint32_t smaller = 0;
    for (size_t pos = value + size_t{1}; pos > 0; pos &= pos - 1) smaller += tree[pos];
    lehmer[i] = value - smaller;
    for (size_t pos = value + size_t{1}; pos <= n; pos += pos & (~pos + 1)) tree[pos] += 1;
  }
  return lehmer;
}

void encode_permutation_lehmer(std::span<const uint32_t> permutation, size_t skip,
                               std::vector<Token>& tokens) {
  const size_t n = permutation.size();
  TROVEX_CHECK(skip <= n, "permutation skip must not exceed its length");
  const std::vector<uint32_t> lehmer = lehmer_code(permutation);
  size_t end = 0;
  for (size_t i = n; i > 0; --i) {
    if (lehmer[i - 1] != 0) {
      end = i;
      break;
    }
  }
  end = std::max(end, skip);
  tokens.emplace_back(permutation_context(static_cast<uint32_t>(n)),
                      static_cast<uint32_t>(end - skip));
  uint32_t previous = 0;
  for (size_t i = skip; i < end; ++i) {
    tokens.emplace_back(permutation_context(previous), lehmer[i]);
    previous = lehmer[i];
  }
}

}  // namespace trovex
