#include "entropy/ans.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "check.h"
#include "entropy/write.h"
#include "kernels.h"

namespace trovex {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

inline uint32_t log_code(uint32_t count) { return count == 0 ? 0 : floor_log2_nonzero(count) + 1; }

// The fixed prefix code of the log counts 0..13 (13 is the run symbol):
// code lengths and bit patterns as written, least-significant bit first.
constexpr uint8_t LOG_COUNT_LENGTHS[14] = {5, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 6, 7, 7};
constexpr uint8_t LOG_COUNT_PATTERNS[14] = {17, 11, 15, 3, 9, 7, 4, 2, 5, 6, 0, 33, 1, 65};
constexpr uint32_t LOG_COUNT_RUN = 13;

// Extra bits of a count with log code c > 1 at shift s.
inline uint32_t extra_bit_count(uint32_t c, uint32_t shift) {
  const int32_t b = int32_t(shift) - int32_t((13 - c) >> 1);
  return uint32_t(std::clamp<int32_t>(b, 0, int32_t(c) - 1));
}

struct WriterSink {
  BitWriter& w;
  static constexpr bool checks = true;
  void write(uint32_t n, uint64_t v) { w.write_bits(n, v); }
};

// The header writer (histogram_header_cost below counts the same fields).
template <class Sink>
void emit_ans_histogram(const AnsHistogram& h, Sink& sink) {
  const size_t len = std::min<size_t>(h.counts.size(), ALPHABET_SIZE);
  size_t n = 0, nz = 0;
  for (size_t i = 0; i < len; ++i) {
    if (h.counts[i] != 0) {
      n = i + 1;
      ++nz;
    }
  }
  if (nz == 0) {  // the one-symbol code of symbol 0
    sink.write(1, 1);
    sink.write(1, 0);
    write_varlen_u8(0, sink.w);
    return;
  }
  if (h.method == 0) {
    if constexpr (Sink::checks) {
      const AnsHistogram flat = flat_histogram(n, n);
      TROVEX_CHECK(std::equal(flat.counts.begin(), flat.counts.end(), h.counts.begin()),
                   "flat-coded ANS histogram is the flat distribution");
    }
    sink.write(1, 0);
    sink.write(1, 1);
    write_varlen_u8(uint32_t(n - 1), sink.w);
    return;
  }
  if (nz <= 2) {
    sink.write(1, 1);
    sink.write(1, nz - 1);
    uint32_t first_count = 0;
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
      if (h.counts[i] == 0) continue;
      write_varlen_u8(uint32_t(i), sink.w);
      if (first) first_count = h.counts[i];
      first = false;
    }
    if constexpr (Sink::checks) {
      if (nz == 1) TROVEX_CHECK(first_count == ANS_TAB_SIZE, "single-symbol ANS histogram holds 4096");
    }
    if (nz == 2) sink.write(12, first_count);
    return;
  }
  // Full encoding.
  const uint32_t method = h.method;
  const uint32_t shift = method - 1;
  const uint32_t omit = h.omit_pos;
  if constexpr (Sink::checks) {
    TROVEX_CHECK(method <= ANS_MAX_SHIFT + 1, "ANS histogram method at most 12");
    TROVEX_CHECK(omit < n && h.counts[omit] != 0, "omitted ANS symbol is used");
  }
  sink.write(1, 0);
  sink.write(1, 0);
  const uint32_t f = floor_log2_nonzero(method);
  sink.write(f, (1u << f) - 1);
  if (f < 3) sink.write(1, 0);
  sink.write(f, method - (1u << f));
  write_varlen_u8(uint32_t(n - 3), sink.w);

  uint32_t omit_log = 10;
  for (size_t i = 0; i < n; ++i) {
    if (i == omit || h.counts[i] == 0) continue;
    const uint32_t c = log_code(h.counts[i]) + (i < omit ? 1 : 0);
    omit_log = std::max(omit_log, c);
  }
  if constexpr (Sink::checks) TROVEX_CHECK(omit_log <= 12, "omitted ANS symbol's log code at most 12");

  // Log codes, runs of five or more equal counts as the run symbol.
  // `written[i]` marks positions whose count is written (not run followers).
  bool written[ALPHABET_SIZE] = {};
  for (size_t i = 0; i < n;) {
    size_t end = i + 1;
    if (i != omit) {
      while (end < n && end != omit && h.counts[end] == h.counts[i]) ++end;
    }
    const size_t run = end - i;
    const uint32_t code = i == omit ? omit_log : log_code(h.counts[i]);
    sink.write(LOG_COUNT_LENGTHS[code], LOG_COUNT_PATTERNS[code]);
    written[i] = true;
    if (run >= 5) {
      sink.write(LOG_COUNT_LENGTHS[LOG_COUNT_RUN], LOG_COUNT_PATTERNS[LOG_COUNT_RUN]);
      write_varlen_u8(uint32_t(run - 5), sink.w);
      i = end;
    } else {
      for (size_t k = i + 1; k < end; ++k) {
        sink.write(LOG_COUNT_LENGTHS[code], LOG_COUNT_PATTERNS[code]);
        written[k] = true;
      }
      i = end;
    }
  }
  // Extra bits of the written counts.
  for (size_t i = 0; i < n; ++i) {
    if (!written[i] || i == omit) continue;
    const uint32_t count = h.counts[i];
    const uint32_t c = log_code(count);
    if (c <= 1) continue;
    const uint32_t b = extra_bit_count(c, shift);
    if constexpr (Sink::checks) {
      TROVEX_CHECK((count & ((1u << (c - 1 - b)) - 1)) == 0, "ANS count representable at its shift");
    }
    sink.write(b, (count >> (c - 1 - b)) - (1u << b));
  }
}

}  // namespace

void write_ans_histogram(const AnsHistogram& h, BitWriter& writer) {
  WriterSink sink{writer};
  emit_ans_histogram(h, sink);
}

namespace {

inline uint32_t u8_bits(uint32_t value) { return value == 0 ? 1 : 4 + floor_log2_nonzero(value); }

// Bits of a written (non-omitted) count at a shift: its log code plus its
// extra bits.
inline uint32_t count_bits(uint32_t count, uint32_t shift) {
  const uint32_t c = log_code(count);
  return LOG_COUNT_LENGTHS[c] + (c > 1 ? extra_bit_count(c, shift) : 0);
}

// count_bits for every count up to 4096 at every shift.
using CountBitsTable = std::array<std::array<uint8_t, ANS_TAB_SIZE + 1>, ANS_MAX_SHIFT + 1>;
const CountBitsTable& count_bits_table() {
  static const CountBitsTable table = [] {
    CountBitsTable t{};
    for (uint32_t s = 0; s <= ANS_MAX_SHIFT; ++s) {
      for (uint32_t q = 0; q <= ANS_TAB_SIZE; ++q) t[s][q] = uint8_t(count_bits(q, s));
    }
    return t;
  }();
  return table;
}

// The count bits of a full-encoded header, fed one position at a time with
// that position's own code and extra bits. Each run of five or more equal
// counts (never through the omitted position) trades its followers' bits for
// the run symbol and the run length.
struct HeaderCountBits {
  uint32_t bits = 0, run = 0, run_bits = 0;

  void close_run() {
    constexpr uint32_t RUN_BITS = LOG_COUNT_LENGTHS[LOG_COUNT_RUN];
    bits = bits - (run - 1) * run_bits + RUN_BITS + u8_bits(run - 5);
  }
  // `extends`: equal to the previous count, neither of them omitted.
  void add(uint32_t one, bool extends) {
    bits += one;
    if (!extends & (run >= 5)) close_run();
    run = (run & (0u - uint32_t(extends))) + 1;  // extends ? run + 1 : 1, with no branch
    run_bits = one;
  }
  uint32_t finish() {
    if (run >= 5) close_run();
    return bits;
  }
};

inline bool extends_run(const uint16_t* counts, size_t i, size_t omit) {
  return (i > 0) & (i != omit) & (i != omit + 1) & (counts[i] == counts[i > 0 ? i - 1 : 0]);
}

// Count bits of positions 0..n-1 of a full-encoded header, the omitted one
// costing `omit_bits`. `Small`: every count is below 4096, so the table
// serves them all.
template <bool Small>
uint32_t full_header_count_bits(const uint16_t* counts, size_t n, size_t omit, uint32_t shift, uint32_t omit_bits) {
  const uint8_t* cost_of_count = count_bits_table()[std::min(shift, ANS_MAX_SHIFT)].data();
  auto own_bits = [&](uint32_t v) -> uint32_t {
    if constexpr (Small) {
      return cost_of_count[v];
    } else {
      return v < ANS_TAB_SIZE ? cost_of_count[v] : count_bits(v, shift);
    }
  };
  HeaderCountBits acc;
  for (size_t i = 0; i < n; ++i) acc.add(own_bits(counts[i]), extends_run(counts, i, omit));
  uint32_t bits = acc.finish();
  if (omit < n) bits = bits - own_bits(counts[omit]) + omit_bits;
  return bits;
}

// Header bits of a histogram of at most two used symbols (not flat-coded).
uint32_t small_header_bits(const uint16_t* counts, size_t n, size_t nz) {
  uint32_t bits = 2 + (nz == 2 ? 12 : 0);
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] != 0) bits += u8_bits(uint32_t(i));
  }
  return bits;
}

}  // namespace

// Adds up the same fields the emitter writes: the writer's bit count for
// every histogram (tested against it).
double histogram_header_cost(const AnsHistogram& h) {
  const size_t len = std::min<size_t>(h.counts.size(), ALPHABET_SIZE);
  const uint16_t* counts = h.counts.data();
  const size_t omit = h.omit_pos;
  size_t n = len;
  while (n > 0 && counts[n - 1] == 0) --n;
  if (n == 0) return 3.0;
  if (h.method == 0) return double(2 + u8_bits(uint32_t(n - 1)));
  // The omitted count's log code is the largest of 10 and the other log
  // codes, those before it raised by one (zero counts stay below 10 either
  // way, so they need no test).
  size_t nz = 0;
  uint32_t omit_log = 10, largest = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = counts[i];
    nz += v != 0;
    largest = std::max(largest, v);
    const uint32_t code = i == omit ? 0 : floor_log2_nonzero(v | 1) + 1 + (i < omit ? 1 : 0);
    omit_log = std::max(omit_log, code);
  }
  if (nz <= 2) return double(small_header_bits(counts, n, nz));
  const uint32_t method = h.method;
  const uint32_t shift = method - 1;
  const uint32_t f = floor_log2_nonzero(method);
  const uint32_t omit_bits = LOG_COUNT_LENGTHS[std::min<uint32_t>(omit_log, LOG_COUNT_RUN)];
  const uint32_t bits = 2 + 2 * f + (f < 3 ? 1 : 0) + u8_bits(uint32_t(n - 3));
  return double(bits + (largest < ANS_TAB_SIZE ? full_header_count_bits<true>(counts, n, omit, shift, omit_bits)
                                                 : full_header_count_bits<false>(counts, n, omit, shift, omit_bits)));
}

namespace {

// The count bits of positions [b, e) of a full-encoded header at the
// largest shift, where no run reaches across either end, added to `bits` as
// HeaderCountBits adds them position by position (the run test is a compare,
// not a branch per run), their used positions to `nz` and their largest
// count to `top`. Every count is at most 4096, which the table covers (4096
// comes alone, and the header then takes the short form, whose bits are
// counted apart).
inline void add_header_stretch(const uint16_t* q, size_t b, size_t e, const uint8_t* cost_of_count, uint32_t& bits,
                               size_t& nz, uint32_t& top) {
  if (b >= e) return;
  HeaderCountBits acc;
  uint32_t prev = q[b];
  acc.add(cost_of_count[prev], false);
  size_t used = prev != 0 ? 1 : 0;
  uint32_t largest = prev;
  for (size_t i = b + 1; i < e; ++i) {
    const uint32_t v = q[i];
    acc.add(cost_of_count[v], v == prev);
    used += size_t(v != 0);
    largest = std::max(largest, v);
    prev = v;
  }
  bits += acc.finish();
  nz += used;
  top = std::max(top, largest);
}

}  // namespace

FullPrecisionCost full_precision_cost(const uint32_t* counts, std::span<const uint16_t> q, size_t omit,
                                      const double* flat_cost) {
  const size_t n = q.size();
  TROVEX_CHECK(n >= 1 && n <= ALPHABET_SIZE && q[n - 1] != 0, "full-precision cost over 1..128 symbols, the last used");
  static const Log2Table& lg = log2_table();  // fixed once built; taken once rather than called for
  const uint8_t* cost_of_count = count_bits_table()[ANS_MAX_SHIFT].data();
  FullPrecisionCost r;
  // An unused symbol adds +0 (its count times a finite cost, none
  // negative) to both data sums, which leaves them as they are: every symbol
  // is added, with no branch on the count. The table's 0 entry is its 1
  // entry (0), and q holds at most 4096, its last entry, so the lookup
  // needs no clamp.
  static_assert(LOG2_TABLE_SIZE == ANS_TAB_SIZE + 1, "the log table covers every normalised count");
  for (size_t i = 0; i < n; ++i) {
    const double c = double(counts[i]);
    r.data_bits += c * (12.0 - lg[q[i]]);
    r.flat_data_bits += c * flat_cost[i];
  }
  // No run reaches across the omitted position, so the positions before it,
  // it, and those after it are walked as three stretches. A count's log code
  // is floor(log2) + 2 before the omitted position and + 1 after it (below
  // 10 for a zero count), so the largest code is that of the largest count
  // on each side.
  uint32_t bits = 0, top_before = 0, top_after = 0, top_omit = 0;
  size_t nz = 0;
  const size_t split = std::min(omit, n);
  add_header_stretch(q.data(), 0, split, cost_of_count, bits, nz, top_before);
  if (omit < n) {
    add_header_stretch(q.data(), omit, omit + 1, cost_of_count, bits, nz, top_omit);
    add_header_stretch(q.data(), omit + 1, n, cost_of_count, bits, nz, top_after);
  }
  const uint32_t largest = std::max({top_before, top_omit, top_after});
  const uint32_t omit_log =
      std::max({10u, floor_log2_nonzero(top_before | 1) + 2, floor_log2_nonzero(top_after | 1) + 1});
  if (nz <= 2) {
    r.header_bits = small_header_bits(q.data(), n, nz);
    return r;
  }
  // 4096 only comes alone, which the short form above covers (checked).
  TROVEX_CHECK(largest < ANS_TAB_SIZE, "full-precision counts of three or more symbols below 4096");
  if (omit < n) {
    bits = bits - cost_of_count[q[omit]] +
           LOG_COUNT_LENGTHS[std::min<uint32_t>(omit_log, LOG_COUNT_RUN)];
  }
  // Method 12: three ones, a zero and three bits of 4; then the size.
  r.header_bits = 2 + 3 + 3 + u8_bits(uint32_t(n - 3)) + bits;
  return r;
}

// ---------------------------------------------------------------------------
// Normalisation and the flat histogram

size_t normalize_histogram(std::span<const uint32_t> counts, std::span<uint16_t> out) {
  const size_t n = std::min(counts.size(), out.size());
  std::fill(out.begin() + ptrdiff_t(n), out.end(), uint16_t(0));
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += counts[i];
  return normalize_counts(counts.data(), n, total, out.data());
}

size_t normalize_counts(const uint32_t* counts, size_t n, uint64_t total, uint16_t* out) {
  if (total == 0) {
    std::fill(out, out + n, uint16_t(0));
    return 0;
  }
  int64_t sum = 0;
  size_t top_at = 0;
  uint32_t top = 0;
  // floor(c * 4096 / total) through the reciprocal. Used counts get at
  // least 1.
  const double inv_total = 1.0 / double(total);
  if (total < (uint64_t{1} << 32)) {
    // c * 4096 * inv_total, the factor 4096 taken into the reciprocal once:
    // scaling by a power of two is exact, so each product is the same.
    const double scale = double(ANS_TAB_SIZE) * inv_total;
    // The product is within 2^-39 of the quotient q (at most 4096, two
    // roundings), and adding 2^-36 rounds by at most 2^-41 more. An integer
    // q is lifted above its product's error, and any other q lies at least
    // 1 / total > 2^-32 from the integers on either side, so the sum
    // truncates to floor(q) with no correction step (and to 0 for an unused
    // count).
    // (The kernel raises a used count's 0 to 1 and finds the first largest.)
    const AnsNormalizePass pass = kernels().ans_normalize_pass(counts, n, scale, out);
    sum = pass.sum;
    top = pass.top;
    top_at = pass.top_at;
  } else {
    // Beyond 32 bits the product is corrected by one step either way, which
    // keeps it exact (it is off by far less than one).
    for (size_t i = 0; i < n; ++i) {
      const uint64_t c = counts[i];
      if (c == 0) {
        out[i] = 0;
        continue;
      }
      const uint64_t x = c * ANS_TAB_SIZE;
      uint64_t v = uint64_t(int64_t(double(int64_t(x)) * inv_total));
      if (v * total > x) {
        --v;
      } else if (x - v * total >= total) {
        ++v;
      }
      v = std::max<uint64_t>(v, 1);
      out[i] = uint16_t(v);
      sum += int64_t(v);
      if (uint32_t(v) > top) {
        top = uint32_t(v);
        top_at = i;
      }
    }
  }
  auto first_max = [&] { return size_t(std::max_element(out, out + n) - out); };
  if (sum == ANS_TAB_SIZE) return top_at;
  if (sum < ANS_TAB_SIZE) {
    out[top_at] = uint16_t(out[top_at] + (ANS_TAB_SIZE - sum));
    return top_at;
  }
  // Take the excess off the largest counts one at a time, always from the
  // first of the largest. Whole levels are taken in one step: while k counts
  // share the top value, each round of k steps lowers all of them by one.
  int64_t excess = sum - int64_t(ANS_TAB_SIZE);
  while (excess > 0) {
    uint32_t top = 0, below = 0;
    int64_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t v = out[i];
      if (v > top) {
        below = top;
        top = v;
        k = 1;
      } else if (v == top) {
        ++k;
      } else if (v > below) {
        below = v;
      }
    }
    if (top <= 1) break;
    const int64_t rounds = std::min<int64_t>(int64_t(top) - std::max<uint32_t>(below, 1), excess / k);
    if (rounds > 0) {
      for (size_t i = 0; i < n; ++i) {
        if (out[i] == top) out[i] = uint16_t(out[i] - rounds);
      }
      excess -= rounds * k;
      continue;
    }
    for (size_t i = 0; i < n && excess > 0; ++i) {
      if (out[i] == top) {
        --out[i];
        --excess;
      }
    }
  }
  return first_max();
}

AnsHistogram flat_histogram(size_t n, size_t len) {
  TROVEX_CHECK(n >= 1 && n <= len, "flat histogram over 1..len symbols");
  AnsHistogram h;
  h.counts.assign(len, 0);
  const uint32_t base = ANS_TAB_SIZE / uint32_t(n);
  const uint32_t extra = ANS_TAB_SIZE % uint32_t(n);
  for (size_t i = 0; i < n; ++i) h.counts[i] = uint16_t(base + (i < extra ? 1 : 0));
  h.method = 0;
  h.omit_pos = 0;
  h.cost = 0.0;
  return h;
}

double ans_data_bits(std::span<const uint32_t> counts, std::span<const uint16_t> h) {
  const Log2Table& lg = log2_table();
  const size_t n = std::min({counts.size(), h.size(), ALPHABET_SIZE});
  double bits = 0.0;
  // Unused symbols would add +0, which leaves the sum as it is.
  for (size_t j = 0; j < n; ++j) {
    if (counts[j] != 0) bits += double(counts[j]) * (12.0 - lg[std::clamp<size_t>(h[j], 1, LOG2_TABLE_SIZE - 1)]);
  }
  return bits;
}

namespace {

inline double candidate_cost(std::span<const uint32_t> counts, const AnsHistogram& h) {
  return ans_data_bits(counts, h.counts) + histogram_header_cost(h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Counts representable at a shift

uint32_t ans_round_down_to_representable(uint32_t q, uint32_t shift) {
  if (q == 0) return 0;
  const int32_t l = int32_t(floor_log2_nonzero(q));
  const int32_t b = std::clamp<int32_t>(int32_t(shift) - ((12 - std::min(l, 12)) >> 1), 0, l);
  const uint32_t drop = uint32_t(l - b);
  return (q >> drop) << drop;
}

namespace {

ShiftCountTable build_shift_count_table(uint32_t s) {
  ShiftCountTable table;
  const Log2Table& lg = log2_table();
  uint32_t last = ~0u;
  for (uint32_t v = ANS_TAB_SIZE - 1;; --v) {
    const uint32_t r = ans_round_down_to_representable(v, s);
    if (r != last) {
      ShiftCountEntry e;
      e.value = uint16_t(r);
      if (!table.entries.empty()) {
        const uint32_t above = table.entries.back().value;
        e.gain = r == 0 ? INF : lg[above] - lg[r];
        e.step_log = r == 0 ? 0 : uint8_t(floor_log2_nonzero(above - r));
      }
      table.index[r] = uint16_t(table.entries.size());
      table.entries.push_back(e);
      last = r;
    }
    if (v == 0) break;
  }
  return table;
}

}  // namespace

const ShiftCountTables& build_ans_shift_count_tables() {
  static const ShiftCountTables tables = [] {
    ShiftCountTables t;
    for (uint32_t s = 0; s <= ANS_MAX_SHIFT; ++s) t[s] = build_shift_count_table(s);
    return t;
  }();
  return tables;
}

// ---------------------------------------------------------------------------
// Quantisation at one shift

namespace {

// Rank of a double under the total order (-0 below +0).
inline int64_t total_order_key(double d) {
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

struct ShiftCandidate {
  size_t pos;     // position in the shift's list
  size_t symbol;
  uint32_t count; // raw count
};

}  // namespace

std::optional<AnsHistogram> build_ans_histogram_at_shift(std::span<const uint32_t> counts, uint32_t shift) {
  TROVEX_CHECK(shift <= ANS_MAX_SHIFT, "ANS shift at most 11");
  const ShiftCountTable& table = build_ans_shift_count_tables()[shift];
  const Log2Table& lg = log2_table();
  const size_t n = std::min(counts.size(), ALPHABET_SIZE);

  AnsHistogram h;
  h.counts.assign(ALPHABET_SIZE, 0);
  h.method = uint8_t(shift + 1);
  h.omit_pos = 0;
  uint64_t total = 0;
  for (size_t j = 0; j < n; ++j) total += counts[j];
  if (total == 0) return h;

  const double scale = 4096.0 / double(total);
  size_t a = 0;
  for (size_t j = 1; j < n; ++j) {
    if (counts[j] > counts[a]) a = j;
  }
  const double big_m = double(counts[a]);

  std::vector<ShiftCandidate> cands;
  int64_t rem = ANS_TAB_SIZE;
  for (size_t j = 0; j < n; ++j) {
    const double t = double(counts[j]) * scale;
    double qd = std::round(t);
    if (counts[j] > 0) qd = std::max(qd, 1.0);
    qd = std::min(qd, 4095.0);
    const uint32_t q = ans_round_down_to_representable(uint32_t(qd), shift);
    h.counts[j] = uint16_t(q);
    if (t > 1.0) cands.push_back({table.index[q], j, counts[j]});
    rem -= q;
  }
  cands.erase(std::remove_if(cands.begin(), cands.end(), [&](const ShiftCandidate& c) { return c.symbol == a; }),
              cands.end());
  rem += h.counts[a];

  const bool loop_ran = !cands.empty();
  if (loop_ran) {
    const uint32_t max_step = table.entries.size() > 1 ? table.entries[1].step_log : 0;
    std::vector<double> give_up(max_step + 1), take(max_step + 1);
    // Every move lowers the estimated size, so the loop ends; the bound only
    // guards against rounding that could make two moves undo each other.
    for (uint32_t moves = 0; moves < (1u << 20); ++moves) {
      for (uint32_t k = 0; k <= max_step; ++k) {
        const int64_t step = int64_t(1) << k;
        if (rem > 4095) {
          give_up[k] = 0.0;
          take[k] = 0.0;
        } else if (rem <= 1) {
          give_up[k] = INF;
          take[k] = INF;
        } else {
          give_up[k] = rem - step > 0 ? big_m * (lg[size_t(rem)] - lg[size_t(rem - step)]) : INF;
          take[k] = rem + step <= 4095 ? big_m * (lg[size_t(rem + step)] - lg[size_t(rem)]) : INF;
        }
      }
      // Up move: the highest score, ties to the later candidate.
      size_t best = 0;
      double best_score = 0.0;
      bool have = false;
      for (size_t i = 0; i < cands.size(); ++i) {
        const ShiftCandidate& c = cands[i];
        const ShiftCountEntry& e = table.entries[c.pos];
        const double score = (e.gain * double(c.count) - give_up[e.step_log]) / double(1u << e.step_log);
        if (!have || total_order_key(score) >= total_order_key(best_score)) {
          best = i;
          best_score = score;
          have = true;
        }
      }
      if (best_score > 0.0 && cands[best].pos > 0) {
        rem -= int64_t(1) << table.entries[cands[best].pos].step_log;
        cands[best].pos -= 1;
        continue;
      }
      // Down move: the lowest score, ties to the earlier candidate.
      have = false;
      for (size_t i = 0; i < cands.size(); ++i) {
        const ShiftCandidate& c = cands[i];
        const ShiftCountEntry& below = table.entries[c.pos + 1];
        const double score = (below.gain * double(c.count) - take[below.step_log]) / double(1u << below.step_log);
        if (!have || total_order_key(score) < total_order_key(best_score)) {
          best = i;
          best_score = score;
          have = true;
        }
      }
      if (best_score >= 0.0 || std::isnan(best_score)) break;
      cands[best].pos += 1;
      rem += int64_t(1) << table.entries[cands[best].pos].step_log;
    }
    for (const ShiftCandidate& c : cands) h.counts[c.symbol] = table.entries[c.pos].value;
  }

  if (rem < 1 || rem > 4095) return std::nullopt;
  size_t omit = a;
  if (loop_ran) {
    for (size_t p = 0; p < a; ++p) {
      if (h.counts[p] >= 2048) {
        omit = p;
        break;
      }
    }
  }
  if (omit != a) {
    h.counts[a] = h.counts[omit];
    h.counts[omit] = uint16_t(rem);
  } else {
    h.counts[a] = uint16_t(rem);
  }
  h.omit_pos = uint8_t(omit);
  return h;
}

// ---------------------------------------------------------------------------
// Choosing a cluster's histogram

AnsHistogram choose_ans_histogram(std::span<const uint32_t> counts) {
  const size_t len = std::min(counts.size(), ALPHABET_SIZE);
  size_t n = 0, nz = 0, only = 0;
  for (size_t i = 0; i < len; ++i) {
    if (counts[i] != 0) {
      n = i + 1;
      ++nz;
      only = i;
    }
  }
  if (nz == 0) {
    AnsHistogram h;
    h.counts.assign(ALPHABET_SIZE, 0);
    h.method = 1;
    h.omit_pos = 0;
    h.cost = 3.0;
    return h;
  }
  if (nz == 1) {
    AnsHistogram h;
    h.counts.assign(ALPHABET_SIZE, 0);
    h.counts[only] = uint16_t(ANS_TAB_SIZE);
    h.method = 1;
    h.omit_pos = uint8_t(only);
    h.cost = histogram_header_cost(h);
    return h;
  }
  AnsHistogram best = flat_histogram(n, ALPHABET_SIZE);
  best.cost = candidate_cost(counts, best);

  AnsHistogram norm;
  norm.counts.assign(ALPHABET_SIZE, 0);
  normalize_histogram(counts.first(len), norm.counts);
  norm.method = 12;
  if (nz == 2) {
    size_t last_max = 0;
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
      if (norm.counts[i] >= norm.counts[last_max]) last_max = i;
    }
    norm.omit_pos = uint8_t(last_max);
  } else {
    size_t first_max = 0;
    for (size_t i = 1; i < n; ++i) {
      if (norm.counts[i] > norm.counts[first_max]) first_max = i;
    }
    norm.omit_pos = uint8_t(first_max);
  }
  norm.cost = candidate_cost(counts, norm);
  if (norm.cost < best.cost) best = std::move(norm);
  if (nz >= 3) {
    for (uint32_t shift : {0u, 6u}) {
      std::optional<AnsHistogram> h = build_ans_histogram_at_shift(counts.first(len), shift);
      if (!h) continue;
      h->cost = candidate_cost(counts, *h);
      if (h->cost < best.cost) best = std::move(*h);
    }
  }
  return best;
}

std::optional<AnsHistogram> refine_ans_histogram_shift(std::span<const uint32_t> counts, const AnsHistogram& current) {
  const size_t len = std::min(counts.size(), ALPHABET_SIZE);
  size_t nz = 0;
  for (size_t i = 0; i < len; ++i) nz += counts[i] != 0;
  if (nz < 3) return std::nullopt;
  double best_cost = candidate_cost(counts, current);
  std::optional<AnsHistogram> best;
  for (uint32_t shift : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u}) {
    std::optional<AnsHistogram> h = build_ans_histogram_at_shift(counts.first(len), shift);
    if (!h) continue;
    h->cost = candidate_cost(counts, *h);
    if (h->cost < best_cost) {
      best_cost = h->cost;
      best = std::move(h);
    }
  }
  return best;
}

AnsHistogram choose_and_refine_ans_histogram(std::span<const uint32_t> counts) {
  AnsHistogram h = choose_ans_histogram(counts);
  if (std::optional<AnsHistogram> r = refine_ans_histogram_shift(counts, h)) return std::move(*r);
  return h;
}

// ---------------------------------------------------------------------------
// Encoding tables

AnsEncSymbol ans_enc_symbol_for(uint32_t freq, uint32_t start) {
  AnsEncSymbol e;
  e.freq = uint16_t(freq);
  e.start = uint16_t(start);
  if (freq == 0) return e;
  const uint32_t l = floor_log2_nonzero(freq);
  if ((freq & (freq - 1)) == 0) {
    e.shift = uint8_t(l);
    return e;
  }
  const unsigned __int128 num = (unsigned __int128)1 << (32 + l);
  const uint64_t q = uint64_t(num / freq);
  const uint64_t r = uint64_t(num % freq);
  if (freq - r < (uint64_t(1) << l)) {
    e.reciprocal = uint32_t(q + 1);
    e.shift = uint8_t(l);
  } else {
    e.reciprocal = uint32_t(2 * q + (2 * r >= freq ? 1 : 0) + 1);
    e.shift = uint8_t(l | ANS_SHIFT_ADD_HALVE);
  }
  return e;
}

std::array<AliasBucket, 128> build_alias_buckets(std::span<const uint32_t> counts) {
  std::array<AliasBucket, 128> b{};
  const size_t n = counts.size();
  TROVEX_CHECK(n <= 128, "alias table over at most 128 symbols");
  for (size_t s = 0; s < n; ++s) {
    if (counts[s] == ANS_TAB_SIZE) {
      for (uint32_t i = 0; i < 128; ++i) b[i] = {0, uint32_t(s), ANS_BUCKET_SIZE * i};
      return b;
    }
  }
  std::vector<uint32_t> over, under;
  for (size_t i = 0; i < n; ++i) {
    b[i].cutoff = counts[i];
    if (counts[i] > ANS_BUCKET_SIZE) over.push_back(uint32_t(i));
    else if (counts[i] < ANS_BUCKET_SIZE) under.push_back(uint32_t(i));
  }
  for (size_t i = n; i < 128; ++i) under.push_back(uint32_t(i));
  while (!over.empty()) {
    TROVEX_CHECK(!under.empty(), "alias: underfull stack empty");
    const uint32_t o = over.back();
    const uint32_t u = under.back();
    const uint32_t t = b[u].cutoff + b[o].cutoff - ANS_BUCKET_SIZE;
    b[u].right_symbol = o;
    b[u].right_offset = t;
    b[o].cutoff = t;
    if (t > ANS_BUCKET_SIZE) {
      under.pop_back();
    } else if (t == ANS_BUCKET_SIZE) {
      under.pop_back();
      over.pop_back();
    } else {
      over.pop_back();
      under.back() = o;
    }
  }
  for (uint32_t i = 0; i < 128; ++i) {
    if (b[i].cutoff == ANS_BUCKET_SIZE) {
      b[i] = {0, i, 0};
    } else {
      b[i].right_offset -= b[i].cutoff;
    }
  }
  return b;
}

namespace {

// Fills one cluster's symbols and its 4096 alias-map entries.
void build_cluster_tables(const AnsHistogram& h, std::vector<AnsEncSymbol>& symbols, uint16_t* map) {
  std::vector<uint32_t> counts(h.counts.begin(), h.counts.end());
  while (!counts.empty() && counts.back() == 0) counts.pop_back();
  if (counts.empty()) counts.push_back(ANS_TAB_SIZE);
  uint64_t sum = 0;
  for (uint32_t c : counts) sum += c;
  TROVEX_CHECK(sum == ANS_TAB_SIZE, "ANS histogram sums to 4096");
  const std::array<AliasBucket, 128> buckets = build_alias_buckets(counts);
  symbols.assign(std::max(h.counts.size(), counts.size()), AnsEncSymbol{});
  uint32_t start = 0;
  for (size_t s = 0; s < symbols.size(); ++s) {
    const uint32_t f = s < counts.size() ? counts[s] : 0;
    symbols[s] = ans_enc_symbol_for(f, start);
    start += f;
  }
  // Slot k = 32 b + p of bucket b belongs to symbol b at rank p below the
  // bucket's cutoff, and to its right symbol at rank right_offset + p from
  // there on; each bucket's two runs are filled in slot order.
  static_assert(ANS_TAB_SIZE == 128 * ANS_BUCKET_SIZE, "128 buckets fill the table");
  for (uint32_t bucket = 0; bucket < 128; ++bucket) {
    const AliasBucket& a = buckets[bucket];
    const uint32_t k0 = bucket * ANS_BUCKET_SIZE;
    const uint32_t cut = std::min(a.cutoff, ANS_BUCKET_SIZE);
    if (bucket < symbols.size()) {
      const AnsEncSymbol& s = symbols[bucket];
      const uint32_t end = std::min<uint32_t>(cut, s.freq);
      for (uint32_t p = 0; p < end; ++p) map[s.start + p] = uint16_t(k0 + p);
    }
    if (cut < ANS_BUCKET_SIZE && a.right_symbol < symbols.size()) {
      const AnsEncSymbol& s = symbols[a.right_symbol];
      for (uint32_t p = cut; p < ANS_BUCKET_SIZE; ++p) {
        const uint32_t rank = a.right_offset + p;
        if (rank < s.freq) map[s.start + rank] = uint16_t(k0 + p);
      }
    }
  }
}

}  // namespace

AnsTables build_ans_tables(std::span<const TokenHistogram> raw, std::vector<AnsHistogram> histograms,
                           const ClusterJobRunner& run) {
  AnsTables t;
  t.normalized_counts.assign(raw.size() * ALPHABET_SIZE, 0);
  for (size_t c = 0; c < raw.size(); ++c) {
    normalize_histogram(raw[c].counts, std::span<uint16_t>(t.normalized_counts.data() + c * ALPHABET_SIZE,
                                                           ALPHABET_SIZE));
  }
  t.enc_symbols.resize(histograms.size());
  t.alias_map.assign(histograms.size() * ANS_TAB_SIZE, 0);
  const auto job = [&](size_t c) {
    build_cluster_tables(histograms[c], t.enc_symbols[c], t.alias_map.data() + c * ANS_TAB_SIZE);
  };
  if (run) {
    run(histograms.size(), job);
  } else {
    for (size_t c = 0; c < histograms.size(); ++c) job(c);
  }
  t.histograms = std::move(histograms);
  return t;
}

AnsStreamTables build_ans_tables_for_clusters(std::span<const TokenHistogram> raw) {
  return build_ans_tables_for_clusters(raw, [](size_t count, const std::function<void(size_t)>& job) {
    for (size_t c = 0; c < count; ++c) job(c);
  });
}

AnsStreamTables build_ans_tables_for_clusters(std::span<const TokenHistogram> raw, const ClusterJobRunner& run) {
  std::vector<AnsHistogram> histograms(raw.size());
  run(raw.size(), [&](size_t c) { histograms[c] = choose_and_refine_ans_histogram(raw[c].counts); });
  AnsTables t = build_ans_tables(raw, std::move(histograms), run);
  AnsStreamTables s;
  s.histograms = std::move(t.histograms);
  s.enc_symbols = std::move(t.enc_symbols);
  s.alias_map = std::move(t.alias_map);
  return s;
}

}  // namespace trovex
