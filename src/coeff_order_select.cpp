/*
 * Derives per-kind coefficient scan orders from nonzero statistics and writes the chosen ones to
 * the bitstream. Callers gather counts in CoeffOrderStats, then compute_coeff_orders sorts each
 * slot by those counts and keeps a result only if it pays for its tokens. The used_kinds mask
 * links choice to output: coeff_order_tokens and write_coeff_orders handle just the kinds whose
 * bit is set. Orders are held as positions in the wide layout but are signalled as indices into
 * the natural order, so the cached natural scans and their inverses underlie both the cost
 * estimate and the output.
 */
#include "coeff_order_select.h"

#include <algorithm>

#include "check.h"
#include "coeff_order.h"
#include "entropy/builder.h"
#include "entropy/write.h"

namespace trovex {

namespace {

// Compared with <=, so a kind needs at least 64 counted transforms before its orders are touched.
constexpr uint32_t USAGE_THRESHOLD = 63;
constexpr double BITS_PER_SAVED_COEFFICIENT = 0.2;
constexpr double BITS_PER_LEHMER_TOKEN = 5.0;
constexpr double ACCEPTANCE_FACTOR = 1.5;
constexpr size_t INSERTION_SORT_LIMIT = 20;

// Inverse of a kind's natural order: position -> natural scan index.
const std::vector<uint32_t>& natural_index_of_position(size_t kind) {
  static const std::array<std::vector<uint32_t>, ORDER_KIND_COUNT> inverses = [] {
    std::array<std::vector<uint32_t>, ORDER_KIND_COUNT> inv;
    for (size_t k = 0; k < ORDER_KIND_COUNT; ++k) {
      const std::vector<uint32_t>& order = natural_scan_of_kind(k);
      inv[k].assign(order.size(), 0);
      // Inverts the scan: kind 0 starts 0, 1, 8, so position 8 gets index 2.
      for (size_t i = 0; i < order.size(); ++i) inv[k][order[i]] = static_cast<uint32_t>(i);
    }
    return inv;
  }();
  TROVEX_CHECK(kind < ORDER_KIND_COUNT, "no natural scan for group");
  return inverses[kind];
}

}  // namespace

std::vector<uint32_t> natural_scan_order(uint32_t cx, uint32_t cy) {
  // The power-of-two test alone would accept 0; cy >= 1 together with cx >= cy rules it out. Both
  // being powers of two makes the ratio one as well, which the mask and shift below depend on.
  TROVEX_CHECK(cx >= cy && cy >= 1 && (cx & (cx - 1)) == 0 && (cy & (cy - 1)) == 0,
               "a natural order is built for a wide power-of-two shape");
  const uint32_t w = 8 * cx;
  const uint32_t ratio = cx / cy;
  // The zigzag walks a w x w square even for oblong shapes. Only rows divisible by the ratio are
  // kept, then divided by it. For cx = 2, cy = 1 the square is 16 x 16, rows 0, 2, ..., 14 become
  // 0 to 7, and the order begins 0, 1, 16, 2.
  const uint32_t mask = ratio - 1;
  const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(ratio));
  std::vector<uint32_t> order(size_t{64} * cx * cy);
  for (uint32_t y = 0; y < cy; ++y) {
    for (uint32_t x = 0; x < cx; ++x) order[y * cx + x] = y * w + x;
  }
  size_t next = size_t{cx} * cy;
  // Diagonals of the upper-left half, main diagonal included. Odd ones swap x and y, which
  // reverses their direction and gives the zigzag.
  for (uint32_t i = 0; i < w; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t x = j, y = i - j;
      if (i % 2 != 0) std::swap(x, y);
      if ((y & mask) != 0) continue;
      y >>= shift;
      // These lowest frequencies were already placed at the front; adding them again would overrun
      // the array.
      if (x < cx && y < cy) continue;
      order[next++] = y * w + x;
    }
  }
  // Remaining diagonals, x + y from w upwards. The low-frequency corner lies wholly in the first
  // half, so no skip test is needed here.
  for (uint32_t ip = w - 1; ip > 0; --ip) {
    const uint32_t i = ip - 1;
    for (uint32_t j = 0; j <= i; ++j) {
      uint32_t x = w - 1 - (i - j), y = w - 1 - j;
      if (i % 2 != 0) std::swap(x, y);
      if ((y & mask) != 0) continue;
      y >>= shift;
      order[next++] = y * w + x;
    }
  }
  TROVEX_CHECK(next == order.size(), "the natural order visits every position once");
  return order;
}

const std::vector<uint32_t>& natural_scan_of_kind(size_t kind) {
  // Built once on the first call; initialisation of a function-local static is thread safe, and
  // later calls return references into the same array.
  static const std::array<std::vector<uint32_t>, ORDER_KIND_COUNT> scans = [] {
    std::array<std::vector<uint32_t>, ORDER_KIND_COUNT> s;
    for (size_t k = 0; k < ORDER_KIND_COUNT; ++k) s[k] = natural_scan_order(ORDER_KINDS[k].cx, ORDER_KINDS[k].cy);
    return s;
  }();
  TROVEX_CHECK(kind < ORDER_KIND_COUNT, "no natural scan for group");
  return scans[kind];
}

CoeffOrderSet natural_coeff_order_set() {
  CoeffOrderSet set;
  for (size_t k = 0; k < ORDER_KIND_COUNT; ++k) {
    for (size_t c = 0; c < 3; ++c) set.orders[k * 3 + c] = natural_scan_of_kind(k);
  }
  return set;
}

void CoeffOrderStats::count_transform(size_t kind) {
  TROVEX_CHECK(kind < ORDER_KIND_COUNT, "an order kind is below 7");
  for (size_t c = 0; c < 3; ++c) {
    // All three channels are allocated together, so count_nonzeros can follow for any channel of
    // this kind.
    if (counts[kind * 3 + c].empty()) counts[kind * 3 + c].assign(ORDER_KINDS[kind].coefficients, 0);
  }
  ++usage[kind];
}

void CoeffOrderStats::count_nonzeros(size_t kind, size_t channel, std::span<const int32_t> levels) {
  TROVEX_CHECK(kind < ORDER_KIND_COUNT && channel < 3, "an order slot lies in 7 kinds x 3 channels");
  std::vector<uint32_t>& v = counts[kind * 3 + channel];
  // Fails if count_transform has not yet run for the kind, as the counts are then still empty.
  // Extra levels beyond the kind's coefficients are ignored.
  TROVEX_CHECK(v.size() == ORDER_KINDS[kind].coefficients && levels.size() >= v.size(),
               "counted levels cover the kind's coefficients");
  for (size_t i = 0; i < v.size(); ++i) v[i] += levels[i] != 0 ? 1 : 0;
}

std::vector<uint32_t> sort_order_by_counts(const CoeffOrderStats& stats, size_t kind, size_t channel,
                                           std::span<const uint32_t> order, size_t llf_count) {
  const std::vector<uint32_t>& count = stats.counts[kind * 3 + channel];
  TROVEX_CHECK(count.size() >= order.size() && llf_count <= order.size(), "the counts cover the order");
  // Key: (NOT count) << 32 | scan index: counts descending, ties in order.
  std::vector<uint64_t> keys;
  keys.reserve(order.size() - llf_count);
  for (size_t j = llf_count; j < order.size(); ++j) {
    // Inverting the count makes an ascending sort put large counts first: 9 at scan index 8 sorts
    // before 5 at index 7. The index in the low half makes every key distinct, so an unstable sort
    // still gives one fixed result.
    keys.push_back((uint64_t{~count[order[j]]} << 32) | j);
  }
  if (keys.size() <= INSERTION_SORT_LIMIT) {
    for (size_t i = 1; i < keys.size(); ++i) {
      for (size_t j = i; j > 0 && keys[j - 1] > keys[j]; --j) std::swap(keys[j - 1], keys[j]);
    }
  } else {
    std::sort(keys.begin(), keys.end());
  }
  std::vector<uint32_t> out(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(llf_count));
  for (uint64_t k : keys) out.push_back(order[k & 0xFFFFFFFFu]);
  return out;
}

double expected_coded_length(std::span<const uint32_t> order, std::span<const uint32_t> counts, uint32_t usage,
                             size_t llf_count) {
  double e = 0.0, p = 1.0;
  for (size_t k = order.size(); k > llf_count; --k) {
    // Walking backwards, p is the chance that all positions already visited are zero, treating
    // positions as independent. Each position adds the chance that something after it is nonzero.
    // With frequencies 0.5 then 0.25 the result is 0.25; in the reverse order it is 0.5.
    e += 1.0 - p;
    // The cap keeps 1 - f from going negative if a count exceeds the usage.
    const double f = usage == 0 ? 0.0 : std::min(1.0, double(counts[order[k - 1]]) / double(usage));
    p *= 1.0 - f;
  }
  return e;
}

namespace {

// The order as indices into the kind's natural order.
std::vector<uint32_t> as_natural_indices(size_t kind, std::span<const uint32_t> order) {
  const std::vector<uint32_t>& inverse = natural_index_of_position(kind);
  TROVEX_CHECK(order.size() == inverse.size(), "an order has its kind's coefficient count");
  std::vector<uint32_t> perm(order.size());
  // For kind 0, an order starting 0, 8, 1 becomes 0, 2, 1. Each entry must be a position below the
  // kind's coefficient count, since it indexes the inverse directly.
  for (size_t j = 0; j < order.size(); ++j) perm[j] = inverse[order[j]];
  return perm;
}

}  // namespace

size_t coeff_order_token_count(size_t kind, std::span<const uint32_t> order) {
  std::vector<Token> tokens;
  encode_permutation_lehmer(as_natural_indices(kind, order), ORDER_KINDS[kind].llf_count, tokens);
  return tokens.size();
}

double compute_coeff_orders(const CoeffOrderStats& stats, CoeffOrderSet& set) {
  double total_saved = 0.0, total_old = 0.0;
  for (size_t b = 0; b < ORDER_KIND_COUNT; ++b) {
    const uint32_t usage = stats.usage[b];
    if (usage <= USAGE_THRESHOLD) continue;
    const size_t llf = ORDER_KINDS[b].llf_count;
    std::array<std::vector<uint32_t>, 3> candidate;
    double gains = 0.0, signalling = 0.0, kind_saved = 0.0;
    bool changed = false;
    for (size_t c = 0; c < 3; ++c) {
      const std::vector<uint32_t> current = set.order(b, c);
      std::vector<uint32_t> sorted = sort_order_by_counts(stats, b, c, current, llf);
      const std::vector<uint32_t>& counts = stats.counts[b * 3 + c];
      const double e_old = expected_coded_length(current, counts, usage, llf);
      const double e_new = expected_coded_length(sorted, counts, usage, llf);
      const double saved = (e_old - e_new) * usage;
      const double gain = BITS_PER_SAVED_COEFFICIENT * saved;
      // Tokens are counted against the natural order, not against the current one, because that is
      // how the order would be sent.
      const double cost = BITS_PER_LEHMER_TOKEN * static_cast<double>(coeff_order_token_count(b, sorted));
      // With 20 tokens the cost is 100 bits, so the gain must exceed 150 bits, or 750
      // coefficients. At a usage of 100 that is more than 7.5 positions per block.
      if (e_old - e_new > 0.0 && ACCEPTANCE_FACTOR * cost < gain) {
        candidate[c] = std::move(sorted);
        gains += gain;
        signalling += cost;
        kind_saved += saved;
        changed = true;
      } else {
        // The mask bit covers a whole kind, so a channel that gains nothing still needs an order
        // in its slot.
        candidate[c] = current;
      }
      // Every considered kind enters the denominator, even if its orders are then left alone.
      total_old += e_old * usage;
    }
    if (changed && gains > ACCEPTANCE_FACTOR * signalling) {
      set.used_kinds = static_cast<uint16_t>(set.used_kinds | (1u << b));
      for (size_t c = 0; c < 3; ++c) set.orders[b * 3 + c] = std::move(candidate[c]);
      total_saved += kind_saved;
    }
  }
  return total_old > 0.0 ? total_saved / total_old : 0.0;
}

void refresh_used_coeff_orders(const CoeffOrderStats& stats, CoeffOrderSet& set) {
  for (size_t b = 0; b < ORDER_KIND_COUNT; ++b) {
    if (stats.usage[b] <= USAGE_THRESHOLD) continue;
    for (size_t c = 0; c < 3; ++c) {
      std::vector<uint32_t> sorted = sort_order_by_counts(stats, b, c, set.order(b, c), ORDER_KINDS[b].llf_count);
      // Ties keep their present order, so sorting an already sorted slot changes nothing and
      // leaves the mask as it was.
      if (sorted != set.order(b, c)) {
        set.orders[b * 3 + c] = std::move(sorted);
        set.used_kinds = static_cast<uint16_t>(set.used_kinds | (1u << b));
      }
    }
  }
}

bool coeff_order_sets_equal(const CoeffOrderSet& a, const CoeffOrderSet& b) { return a.orders == b.orders; }

std::vector<CoeffOrderSet> alternative_coeff_order_sets(const CoeffOrderStats& stats, const CoeffOrderSet& main) {
  std::vector<CoeffOrderSet> out;
  // Sorting starts from the natural order and skips the cost test, so this set can hold orders
  // that compute_coeff_orders turned down.
  CoeffOrderSet refreshed = natural_coeff_order_set();
  refresh_used_coeff_orders(stats, refreshed);
  if (refreshed.used_kinds != 0 && !coeff_order_sets_equal(refreshed, main)) out.push_back(std::move(refreshed));
  if (main.used_kinds != 0) out.push_back(natural_coeff_order_set());
  return out;
}

std::vector<Token> coeff_order_tokens(const CoeffOrderSet& set) {
  std::vector<Token> tokens;
  for (size_t b = 0; b < ORDER_KIND_COUNT; ++b) {
    if ((set.used_kinds >> b & 1u) == 0) continue;
    // All three channels are sent for a marked kind, including those still in natural order.
    for (size_t c = 0; c < 3; ++c) {
      encode_permutation_lehmer(as_natural_indices(b, set.order(b, c)), ORDER_KINDS[b].llf_count, tokens);
    }
  }
  return tokens;
}

void write_coeff_orders(const CoeffOrderSet& set, WorkerScratch& scratch, BitWriter& writer) {
  TROVEX_CHECK(set.used_kinds < (1u << ORDER_KIND_COUNT), "only the small order kinds are signalled");
  if (set.used_kinds == 0) {
    writer.write_bits(2, 2);  // U32 selector of the value 0
    return;
  }
  // Selector 3 announces an explicit 13-bit mask; kinds 0 and 2 in use give the value 5.
  writer.write_bits(2, 3);
  writer.write_bits(13, set.used_kinds);
  const std::vector<Token> tokens = coeff_order_tokens(set);
  const EntropyCode code = build_entropy_code(tokens.data(), tokens.size(), PERMUTATION_CONTEXTS, scratch);
  const EntropyCodeView view = code.view();
  // The loop below writes tokens with the prefix coder only, so any other kind of code would not
  // match it.
  TROVEX_CHECK(view.use_prefix_code, "the order tokens take a prefix code");
  writer.write_bits(1, 0);  // no LZ77
  write_entropy_code_header(view, scratch, writer);
  for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, writer);
}

}  // namespace trovex
