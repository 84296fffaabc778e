// ANS distributions (12-bit precision over the 128-symbol token alphabet):
// their header sizes, their choice per cluster, and the encoding tables the
// token writers use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "check.h"
#include "entropy/histogram.h"

namespace trovex {

inline constexpr uint32_t ANS_LOG_TAB_SIZE = 12;
inline constexpr uint32_t ANS_TAB_SIZE = 1u << ANS_LOG_TAB_SIZE;  // 4096
inline constexpr uint32_t ANS_LOG_ALPHA_SIZE = 7;
inline constexpr uint32_t ANS_MAX_SHIFT = 11;
// Alias buckets: 128 buckets of 32 slots.
inline constexpr uint32_t ANS_BUCKET_SIZE = ANS_TAB_SIZE >> ANS_LOG_ALPHA_SIZE;  // 32

// One cluster's normalised distribution and the encoding it is written in.
struct AnsHistogram {
  std::vector<uint16_t> counts;  // out of 4096; 128 entries when chosen here
  double cost = 0.0;             // header plus estimated data bits; 0 unpriced
  uint8_t method = 0;            // 0 flat; m in 1..12: full encoding, shift m - 1
  uint8_t omit_pos = 0;          // the symbol the full encoding leaves out

  bool operator==(const AnsHistogram&) const = default;
};

// The plain 4096-normalisation of `counts` into `out` (zeroed first; covers
// min of both lengths). Returns the first position of the largest result.
size_t normalize_histogram(std::span<const uint32_t> counts, std::span<uint16_t> out);
// The same over the first n counts and n entries of `out`, given the counts'
// sum (their total as normalize_histogram counts it).
size_t normalize_counts(const uint32_t* counts, size_t n, uint64_t total, uint16_t* out);

// The flat histogram over n symbols in `len` entries (1 <= n <= len).
AnsHistogram flat_histogram(size_t n, size_t len);

// Exact number of header bits the writer emits for `h`.
double histogram_header_cost(const AnsHistogram& h);

// The full-precision (method 12) histogram `q` of `counts` in one walk:
// its exact header bits with `omit` left out, its estimated data bits as
// ans_data_bits gives them, and the data bits under the per-symbol costs
// `flat_cost`. q holds 1..128 entries, the last one used, all below 4096
// unless only one is used.
struct FullPrecisionCost {
  uint32_t header_bits = 0;
  double data_bits = 0.0;
  double flat_data_bits = 0.0;
};
FullPrecisionCost full_precision_cost(const uint32_t* counts, std::span<const uint16_t> q, size_t omit,
                                      const double* flat_cost);

// Estimated data bits: sum of C[j] * (12 - log2(max(h[j], 1))) over the
// occurring symbols j below min(h length, 128).
double ans_data_bits(std::span<const uint32_t> counts, std::span<const uint16_t> h);

// The cheapest of the flat, full-precision and shift-0/shift-6 candidates.
AnsHistogram choose_ans_histogram(std::span<const uint32_t> counts);
inline AnsHistogram choose_ans_histogram(const TokenHistogram& h) { return choose_ans_histogram(h.counts); }

// The cheapest histogram at the remaining shifts when strictly cheaper than
// `current`; nothing otherwise.
std::optional<AnsHistogram> refine_ans_histogram_shift(std::span<const uint32_t> counts, const AnsHistogram& current);

// Choose, then refine, keeping the refined histogram when there is one.
AnsHistogram choose_and_refine_ans_histogram(std::span<const uint32_t> counts);

// Quantisation and greedy refinement at one shift (0..11): 128 entries,
// method shift + 1, cost 0; nothing when the absorbing symbol falls outside
// 1..4095.
std::optional<AnsHistogram> build_ans_histogram_at_shift(std::span<const uint32_t> counts, uint32_t shift);

// Counts representable at one shift, from the largest not above 4095 down to 0.
struct ShiftCountEntry {
  uint16_t value = 0;
  double gain = 0.0;     // log2(next larger) - log2(value); 0 first, +inf for 0
  uint8_t step_log = 0;  // log2 of the gap to the next larger entry
};
struct ShiftCountTable {
  std::vector<ShiftCountEntry> entries;
  std::array<uint16_t, ANS_TAB_SIZE> index{};  // position of each representable count
};
using ShiftCountTables = std::array<ShiftCountTable, ANS_MAX_SHIFT + 1>;

// The shared tables for shifts 0..11, built once on first use.
const ShiftCountTables& build_ans_shift_count_tables();

// Count q rounded down to the nearest count representable at `shift`.
uint32_t ans_round_down_to_representable(uint32_t q, uint32_t shift);

// ---------------------------------------------------------------------------
// Encoding tables

// One symbol of one cluster.
struct AnsEncSymbol {
  uint32_t reciprocal = 0;  // multiplier dividing by freq; 0 for 0 or powers of two
  uint8_t shift = 0;        // low 5 bits: final shift; 0x40: add-and-halve step
  uint16_t freq = 0;        // out of 4096
  uint16_t start = 0;       // sum of the lower symbols' counts

  bool operator==(const AnsEncSymbol&) const = default;
};

inline constexpr uint8_t ANS_SHIFT_ADD_HALVE = 0x40;

// floor(x / e.freq) for every 32-bit x (freq not 0).
inline uint32_t ans_divide(const AnsEncSymbol& e, uint32_t x) {
  if (e.reciprocal == 0) return x >> (e.shift & 31);
  uint32_t m = uint32_t((uint64_t(x) * e.reciprocal) >> 32);
  if (e.shift & ANS_SHIFT_ADD_HALVE) m = m + ((x - m) >> 1);
  return m >> (e.shift & 31);
}

// One symbol pushed onto an encoder state (symbols go in last to first).
// When the state is too large for the symbol it first sheds its low 16 bits,
// which the stream carries as a word in front of that symbol.
struct AnsPushResult {
  uint32_t state = 0;
  bool emits_word = false;
  uint16_t word = 0;
};

// One symbol pushed with the cluster's own 4096 alias entries, which the
// caller has checked to exist (ans_push_symbol below, or a per-context
// table built once per code).
__attribute__((always_inline)) inline AnsPushResult ans_push_symbol_at(uint32_t state, const AnsEncSymbol& e,
                                                                      const uint16_t* cluster_alias) {
  AnsPushResult r;
  if (e.freq == ANS_TAB_SIZE) {
    r.state = state;
    return r;
  }
  TROVEX_CHECK(e.freq != 0, "ANS symbol has a non-zero frequency");
  if ((state >> 20) >= e.freq) {
    r.emits_word = true;
    r.word = uint16_t(state & 0xFFFF);
    state >>= 16;
  }
  const uint32_t q = ans_divide(e, state);
  const uint32_t slot = e.start + (state - q * e.freq);
  TROVEX_CHECK(slot < ANS_TAB_SIZE, "ANS slot index below 4096");
  r.state = q * ANS_TAB_SIZE + cluster_alias[slot];
  return r;
}

// Pushes symbol `e` of cluster `cluster`, whose alias map is the cluster's
// 4096 entries of `alias_map`. A symbol owning the whole table (freq 4096)
// leaves the state as it is. A zero frequency or an alias map that does not
// cover the cluster is an invariant failure.
inline AnsPushResult ans_push_symbol(uint32_t state, const AnsEncSymbol& e, std::span<const uint16_t> alias_map,
                                     size_t cluster) {
  if (e.freq == ANS_TAB_SIZE) return AnsPushResult{state, false, 0};
  TROVEX_CHECK(e.freq != 0, "ANS symbol has a non-zero frequency");
  TROVEX_CHECK((cluster + 1) * ANS_TAB_SIZE <= alias_map.size(), "ANS alias map covers the cluster");
  return ans_push_symbol_at(state, e, alias_map.data() + cluster * ANS_TAB_SIZE);
}

// The reciprocal and shift for a frequency.
AnsEncSymbol ans_enc_symbol_for(uint32_t freq, uint32_t start);

// The ANS part of an entropy code, for n clusters.
struct AnsTables {
  std::vector<AnsHistogram> histograms;               // one per cluster
  std::vector<uint16_t> normalized_counts;            // 128 per cluster
  std::vector<std::vector<AnsEncSymbol>> enc_symbols;  // per cluster, per symbol
  std::vector<uint16_t> alias_map;                    // 4096 per cluster

  bool empty() const { return histograms.empty(); }
};

// The same without the normalised counts.
struct AnsStreamTables {
  std::vector<AnsHistogram> histograms;
  std::vector<std::vector<AnsEncSymbol>> enc_symbols;
  std::vector<uint16_t> alias_map;
};

// One alias bucket of the decoder's mapping (working record).
struct AliasBucket {
  uint32_t cutoff = 0;
  uint32_t right_symbol = 0;
  uint32_t right_offset = 0;
};

// The 128 alias buckets of a distribution summing to 4096 (trailing zeros
// dropped; at most 128 entries).
std::array<AliasBucket, 128> build_alias_buckets(std::span<const uint32_t> counts);

// Tables from the raw cluster histograms and their chosen distributions,
// each cluster's symbols and alias map built by a call of `job` that
// `run(count, job)` makes once for every cluster below count, in any order
// and on any thread (each writes only its own cluster's tables); without
// `run`, one after the other here.
using ClusterJobRunner = std::function<void(size_t, const std::function<void(size_t)>&)>;
AnsTables build_ans_tables(std::span<const TokenHistogram> raw, std::vector<AnsHistogram> histograms,
                           const ClusterJobRunner& run = {});

// Chooses and refines each cluster's distribution, then builds the tables.
AnsStreamTables build_ans_tables_for_clusters(std::span<const TokenHistogram> raw);
// The same with each cluster's choice, and then its tables, run as a job by
// `run` (each job writes only its own cluster's entries).
AnsStreamTables build_ans_tables_for_clusters(std::span<const TokenHistogram> raw, const ClusterJobRunner& run);

}  // namespace trovex
