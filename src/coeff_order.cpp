/*
 * Turns permutations into entropy-coder tokens and builds the coefficient scan orders of the
 * transforms. encode_permutation_lehmer takes its values from lehmer_code and its contexts from
 * permutation_context. Separately, natural_order_for_strategy caches the results of
 * build_natural_order in static cells, so the spans it returns stay valid after the call and
 * threads may ask for them concurrently.
 */
#include "coeff_order.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "check.h"
#include "dct.h"

namespace trovex {

uint32_t permutation_context(uint32_t v) {
  if (v == 0) return 0;
  // Zero has returned already, as __builtin_clz is undefined for it. For v = 5 the logarithm is 2
  // and the context 3; from v = 64 on the context stays at 7.
  const uint32_t floor_log2 = 31u - static_cast<uint32_t>(__builtin_clz(v));
  return std::min<uint32_t>(floor_log2 + 1, PERMUTATION_CONTEXTS - 1);
}

// {2, 0, 1} gives {2, 0, 0}. The tree keeps the count of earlier entries near n log n steps in
// total. Entries must be distinct, because the sum includes the value itself.
std::vector<uint32_t> lehmer_code(std::span<const uint32_t> permutation) {
  const size_t n = permutation.size();
  std::vector<uint32_t> lehmer(n);
  // Fenwick tree over values 0 .. n - 1 at positions 1 .. n.
  std::vector<uint32_t> tree(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t value = permutation[i];
    TROVEX_CHECK(value < n, "permutation entry must be below the permutation's length");
    uint32_t smaller = 0;
    // Clearing the lowest set bit walks the ranges that make up the prefix; the update below adds
    // that bit instead, to reach the ranges containing the value.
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
  // Trailing zeros are not sent. For {2, 0, 1} with skip 0, end is 1 and the tokens are (context
  // 2, value 1) and (context 0, value 2). An identity permutation ends at skip and yields a single
  // token of value 0.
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

namespace trovex {

std::vector<uint32_t> build_natural_order(uint32_t cx, uint32_t cy) {
  TROVEX_CHECK(cx >= cy && cy >= 1 && (cx & (cx - 1)) == 0 && (cy & (cy - 1)) == 0,
               "a natural order needs a wide power-of-two shape");
  const uint32_t W = 8 * cx;
  const uint32_t ratio = cx / cy;
  const uint32_t mask = ratio - 1;
  const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(ratio));
  const size_t n = size_t{64} * cx * cy;
  // Position to scan index first, then inverted.
  std::vector<uint32_t> index(n, UINT32_MAX);
  for (uint32_t y = 0; y < cy; ++y) {
    for (uint32_t x = 0; x < cx; ++x) index[y * W + x] = y * cx + x;
  }
  uint32_t next = cx * cy;
  // The zigzag runs over a square of W x W. For a wide shape only rows divisible by the ratio
  // count, and the shift packs them into the 8 cy real rows. With cx = 2 and cy = 1, square row 2
  // becomes row 1, so position 16 gets scan index 2. The lowest frequencies are passed over,
  // having been numbered above.
  const auto visit = [&](uint32_t x, uint32_t y) {
    if ((y & mask) != 0) return;
    y >>= shift;
    if (x < cx && y < cy) return;
    index[size_t{y} * W + x] = next++;
  };
  for (uint32_t i = 0; i < W; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t x = j, y = i - j;
      // Alternate diagonals run the opposite way, so an 8x8 block starts 0, 1, 8, 16, 9, 2.
      if (i % 2 != 0) std::swap(x, y);
      visit(x, y);
    }
  }
  // The diagonals past the main one, from x + y = W to 2W - 2, mirrored from the far corner.
  for (uint32_t ip = W - 1; ip > 0; --ip) {
    const uint32_t i = ip - 1;
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t x = W - 1 - (i - j), y = W - 1 - j;
      if (i % 2 != 0) std::swap(x, y);
      visit(x, y);
    }
  }
  // Guards the inversion below, where a position left at UINT32_MAX would index far outside the
  // order.
  TROVEX_CHECK(next == n, "the natural order visits every position once");
  std::vector<uint32_t> order(n);
  for (size_t p = 0; p < n; ++p) order[index[p]] = static_cast<uint32_t>(p);
  return order;
}

std::span<const uint32_t> natural_order_for_strategy(uint8_t code) {
  struct Cell {
    std::once_flag once;
    std::vector<uint32_t> order;
  };
  static std::array<Cell, STRATEGY_COUNT> cells;
  TROVEX_CHECK(code < STRATEGY_COUNT, "a transform code below 24");
  Cell& cell = cells[code];
  std::call_once(cell.once, [&] {
    const uint32_t bx = strategy_covered_x(code), by = strategy_covered_y(code);
    // Taking the larger side as the width gives a tall shape the same order as its wide
    // counterpart, matching the shared coefficient layout.
    cell.order = build_natural_order(std::max(bx, by), std::min(bx, by));
  });
  return cell.order;
}

uint32_t strategy_order_group(uint8_t codestream_value) {
  static constexpr uint8_t GROUP[27] = {0, 1, 1, 1, 2, 3, 4, 4, 5, 5, 6, 6, 1, 1,
                                        1, 1, 1, 1, 7, 8, 8, 9, 10, 10, 11, 12, 12};
  TROVEX_CHECK(codestream_value < 27, "a codestream strategy value below 27");
  return GROUP[codestream_value];
}

}  // namespace trovex
