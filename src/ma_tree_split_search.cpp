#include "ma_tree_learning.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "check.h"
#include "entropy/histogram.h"
#include "kernels.h"
#include "unset_allocator.h"

#include "ma_tree_learning_internal.h"

namespace trovex {

using namespace learner;

namespace {

constexpr size_t kMaxCandidates = 32;
constexpr uint16_t kMaxSearchDepth = 25;

const std::array<float, 4096>& split_log2_table() {
  static const std::array<float, 4096> table = [] {
    std::array<float, 4096> t{};
    for (uint32_t i = 1; i < 4096; ++i) t[i] = fast_log2(static_cast<float>(i));
    return t;
  }();
  return table;
}

// log2 of a count: a table below 4096, the fast logarithm above.
inline float log2_count(uint64_t n) {
  if (n < 4096) return split_log2_table()[n];
  return fast_log2(static_cast<float>(n));
}


// A token that occurs in a node under one tried predictor: its index less
// token_min, its count in the node and its raw bits.
using OccurringToken = SplitSweepToken;

struct PropertySplitPlan {
  uint8_t property = 0;
  uint32_t count = 0;  // candidates
  // Strictly increasing; the slots past the count hold INT32_MAX.
  std::array<int32_t, kMaxCandidates> candidates{};
  // Whether the plan was taken from every row of the node: then `least`
  // and `most` are the least and greatest of its property's values.
  bool bounded = false;
  int32_t least = 0;
  int32_t most = 0;
  // Row-chunk mode: where the plan's byte table and counts start, and
  // whether the table covers the whole range of the node's values of the
  // property, whole_lo to whole_hi.
  bool table = false;
  bool whole = false;
  int64_t whole_lo = 0;
  int64_t whole_hi = 0;
  size_t table_at = 0;
  size_t counts_at = 0;
  // A plan taken from a sample whose values of the property equal those of
  // an earlier plan's (the same candidates): that plan's index, else kNoTwin.
  uint8_t twin = 0xFF;
};

constexpr uint8_t kNoTwin = 0xFF;

// Reusable buffers of the split search, one set per worker; grown when too
// small and never shrunk.
struct SplitSearchBuffers {
  std::vector<uint32_t> node_hist;   // 14 x histogram_buckets
  std::vector<uint32_t> wide_hist;   // per row chunk, 14 x 256
  OverwrittenRows<int32_t> columns;  // property-major copy of the node's values
  OverwrittenRows<int16_t> narrow_columns;  // the same for narrow rows
  std::array<uint8_t, NUM_MA_PROPS> column_slots{};  // each plan property's column in the copy
  std::vector<int32_t> sampled;
  // Every k-th row's values, property-major, in the rows' own width (each
  // written before it is read: not cleared as they grow).
  std::vector<int32_t, UnsetAllocator<int32_t>> sampled_columns;
  std::vector<int16_t, UnsetAllocator<int16_t>> narrow_sampled_columns;
  OverwrittenRows<uint8_t> packed_tokens;
  OverwrittenRows<uint16_t> slot_offsets;  // see NodeSummary::slot_offsets
  std::vector<uint64_t> seen;  // bitmap of sampled values, for de-duplication
  // The node's distinct token tuples (see find_token_tuples): the tuples of
  // every row, each tuple's tokens, and the hash table that numbers them.
  OverwrittenRows<uint16_t> tuple_of;
  std::vector<uint8_t> tuple_tokens;
  std::vector<uint64_t> tuple_keys;
  std::vector<uint16_t> tuple_ids;
  std::vector<OccurringToken> occurring;
  std::vector<PropertySplitPlan> plans;
  std::vector<std::optional<std::pair<int32_t, float>>> scored;
  // Row-chunk mode: the byte tables of all plans and every chunk's counts
  // of all plans (given back after each search in that mode).
  std::vector<uint8_t> tables;
  std::vector<uint32_t> chunk_counts;
};

// The counts of one plan, filled and scored by one job. `hist` and `bins`
// are all zero between uses: scoring clears every count it reads.
struct PlanBuffers {
  std::vector<uint32_t> hist;  // tried x token range x bins
  std::vector<uint32_t> bins;
  std::vector<uint8_t> bin_of;  // bin per value from the first candidate to one above the last
  std::vector<uint32_t> tuple_counts;  // tuples x bins, for fill_plan_by_tuples
};

// Token tuples of a node (see find_token_tuples): at most this many groups
// of tried predictors, and the bytes kept per tuple.
constexpr size_t kMaxTupleGroups = 4;
constexpr size_t kTupleStride = 8;

struct NodeSummary {
  uint64_t rows = 0;
  std::array<uint32_t, NUM_MA_PREDS> tried{};  // predictor numbers
  size_t tried_count = 0;
  // Per tried predictor, its occurring tokens in increasing order:
  // occurring[occ_begin[pi] .. occ_begin[pi + 1]).
  const OccurringToken* occurring = nullptr;
  std::array<size_t, NUM_MA_PREDS + 1> occ_begin{};
  uint32_t token_min = 0;
  uint32_t token_range = 1;
  // Per row, the tokens of the tried predictors less token_min, packed.
  const uint8_t* packed_tokens = nullptr;
  // A plan's counts hold a row of bins per tried predictor and token, the
  // rows of predictor slot pi's token t (less token_min) starting at
  // (pi x token_range + t) x bin_stride: bin_stride is the most bins of the
  // node's plans, so that where a row starts does not depend on the plan
  // (the occurring tokens' offsets are those of slot 0). Set with the plans.
  size_t bin_stride = 1;
  // Per row and tried predictor, where its token's row of counts starts,
  // when every such offset fits 16 bits (else null): the fill then adds a
  // row's bin to these rather than working each offset out per plan.
  const uint16_t* slot_offsets = nullptr;
  std::array<uint64_t, NUM_MA_PREDS> raw_bits{};
  // When the rows hold few distinct tuples of tried tokens: the tried
  // predictors in tuple_groups groups (group g: tried slots group_first[g]
  // up to group_first[g + 1]), each row's tuple number in every group
  // (rows x tuple_groups; the numbers run on across the groups, group g's
  // from group_begin[g]; once the plans are built, each number times the
  // bin stride: where the tuple's row of counts starts) and each tuple's
  // tokens (kTupleStride bytes a tuple); tuple_of is null otherwise.
  uint16_t* tuple_of = nullptr;
  const uint8_t* tuple_tokens = nullptr;
  size_t tuple_count = 0;
  size_t tuple_groups = 0;
  std::array<size_t, kMaxTupleGroups + 1> group_first{};
  std::array<size_t, kMaxTupleGroups + 1> group_begin{};
};

// Whether a plan's bins come from a byte table rather than a binary search:
// when the candidates' span is small next to the row count.
bool plan_uses_table(const PropertySplitPlan& plan, uint64_t rows) {
  const uint64_t span =
      static_cast<uint64_t>(static_cast<int64_t>(plan.candidates[plan.count - 1]) - plan.candidates[0]) + 1;
  return span <= 65536 && span <= 4 * rows + 256;
}

// Writes the plan's byte table: for each v from the first candidate to one
// above the last, the index of the first candidate not below v (the count
// of candidates for the entry above the last), span + 1 entries.
void build_bin_table(const PropertySplitPlan& plan, uint8_t* out) {
  // Values in (candidate b - 1, candidate b] map to b.
  const int32_t* cand = plan.candidates.data();
  const int64_t lo = cand[0];
  out[0] = 0;
  for (size_t b = 1; b < plan.count; ++b) {
    const int64_t from = static_cast<int64_t>(cand[b - 1]) - lo + 1;
    const int64_t to = static_cast<int64_t>(cand[b]) - lo + 1;
    std::memset(out + from, static_cast<int>(b), static_cast<size_t>(to - from));
  }
  out[static_cast<int64_t>(cand[plan.count - 1]) - lo + 1] = static_cast<uint8_t>(plan.count);
}

// Where a plan's bins are looked up: in a byte table (null: counted from
// the candidates). A table built over the whole range of the plan's column
// values, from `lo` on, is read without clamping a value to its ends.
struct BinLookup {
  const uint8_t* table = nullptr;
  bool whole = false;
  int64_t lo = 0;
};

// Writes the byte table of the plan over the values lo..hi, which cover
// all candidates: for each v, the count of candidates below it.
void build_whole_bin_table(const PropertySplitPlan& plan, int64_t lo, int64_t hi, uint8_t* out) {
  const int32_t* cand = plan.candidates.data();
  int64_t at = lo;
  for (size_t b = 0; b < plan.count; ++b) {
    const int64_t to = static_cast<int64_t>(cand[b]) + 1;  // values up to candidate b map to b
    std::memset(out + (at - lo), static_cast<int>(b), static_cast<size_t>(to - at));
    at = to;
  }
  std::memset(out + (at - lo), static_cast<int>(plan.count), static_cast<size_t>(hi + 1 - at));
}


// The node's property values, read in place from the rows (row stride 24
// for full rows; narrow and short rows (T int16_t) and compact and compact
// short rows (T int32_t), of 18 and 14 values, keep property p in
// row_columns[p] and give the absolute value of that column for the
// properties in `absolute`)
// or from a column copy (row stride 1) that holds the columns of the split
// plans' properties only, absolute values taken: property p's column is then
// slots[p].
template <class T>
struct PropertyView {
  const T* data = nullptr;
  size_t row_stride = NUM_MA_PROPS;
  size_t prop_stride = 1;
  const uint8_t* slots = nullptr;
  // Properties from this one on are not stored (short rows): 0 in every row.
  size_t stored_props = NUM_MA_PROPS;
  const uint8_t* row_columns = nullptr;
  uint32_t absolute = 0;
  const T* column(uint32_t prop) const {
    return data + (slots != nullptr ? slots[prop] : (row_columns != nullptr ? row_columns[prop] : prop)) * prop_stride;
  }
  bool absolute_of(uint32_t prop) const { return ((absolute >> prop) & 1u) != 0; }
};

// The in-place view of a node's rows of type P.
template <class P>
PropertyView<typename P::value_type> rows_view(std::span<const P> properties) {
  PropertyView<typename P::value_type> view;
  view.data = properties.data()->data();
  view.row_stride = std::tuple_size_v<P>;
  view.stored_props = row_property_count<P>;
  if constexpr (std::tuple_size_v<P> != NUM_MA_PROPS) {
    view.row_columns = kNarrowPropertyColumn.data();
    view.absolute = kAbsoluteProperties & ((uint64_t{1} << row_property_count<P>) - 1);
  }
  return view;
}

// A column of packed rows read in place: element i is the column's value in
// the row that starts i bytes after the node's first row (a row's index times
// the row's size), so that the readers index it as they index a column of
// 16-bit rows read in place.
template <class Row>
struct PackedColumn {
  const uint8_t* at = nullptr;  // the column's word in the first row
  unsigned shift = 0;
  typename Row::value_type operator[](size_t i) const { return Row::decode(at + i, shift); }
};

// The in-place view of a node's packed rows of BITS-bit columns (18 or 14
// of them): read as the rows of the same columns are (narrow or short rows
// for 12-bit columns, compact or compact short rows for 20-bit ones;
// absolute values taken of the signed partners), each value decoded where it
// is read. Rows of either length share one view, their length and stored
// properties held in it (a column is where it is in either), so that the
// readers are built once per width. Its row stride is the row's size in
// bytes, never 1: no reader takes it for a column of its own.
template <unsigned BITS>
struct PackedRowsView {
  // The rows of N columns; Row decodes a column of either (where a column
  // lies does not depend on the row's length).
  template <size_t N>
  using RowOf = PackedPropertyRow<N, BITS>;
  using Row = RowOf<NUM_NARROW_STORED_PROPS>;
  const uint8_t* data = nullptr;
  size_t row_stride = Row::kBytes;
  size_t prop_stride = 1;
  const uint8_t* slots = nullptr;
  size_t stored_props = NUM_MA_PROPS;
  const uint8_t* row_columns = kNarrowPropertyColumn.data();
  uint32_t absolute = kAbsoluteProperties;
  PackedColumn<Row> column(uint32_t prop) const {
    const size_t c = row_columns[prop];
    return {data + Row::column_byte(c), Row::column_shift(c)};
  }
  bool absolute_of(uint32_t prop) const { return ((absolute >> prop) & 1u) != 0; }
};

template <size_t N, unsigned BITS>
PackedRowsView<BITS> rows_view(std::span<const PackedPropertyRow<N, BITS>> properties) {
  using P = PackedPropertyRow<N, BITS>;
  PackedRowsView<BITS> view;
  view.data = properties.data()->bytes.data();
  view.row_stride = P::kBytes;
  view.stored_props = row_property_count<P>;
  view.absolute = kAbsoluteProperties & ((uint64_t{1} << row_property_count<P>) - 1);
  return view;
}

template <class View>
inline constexpr bool is_packed_view = false;
template <unsigned BITS>
inline constexpr bool is_packed_view<PackedRowsView<BITS>> = true;

// Calls add(r, bin) for every row r in [r0, r1) of a plan's property
// column, in row order, with the row's bin: the count of the plan's
// candidates below its value, looked up in `table` where the plan has one.
// The absolute value is taken where the view stores a property's signed
// partner. Each way of reading a value gets its own loop, so that the loops
// stay free of branches.
template <class View, class Add>
inline void for_each_row_bin(const PropertySplitPlan& plan, BinLookup lookup, const View& values, size_t r0,
                             size_t r1, Add add) {
  const size_t n = plan.count;
  const auto col = values.column(plan.property);
  const size_t stride = values.row_stride;
  const int32_t* cand = plan.candidates.data();
  const uint8_t* table = lookup.table;
  auto fill = [&](auto value) {
    if (lookup.whole) {
      // The table's address less its first value, taken once: each value is
      // then looked up at its own offset from it, with no subtraction per row.
      const uintptr_t base = reinterpret_cast<uintptr_t>(table) - static_cast<uintptr_t>(lookup.lo);
      for (size_t r = r0; r < r1; ++r) {
        const uintptr_t at = base + static_cast<uintptr_t>(static_cast<intptr_t>(value(r)));
        add(r, *reinterpret_cast<const uint8_t*>(at));
      }
    } else if (table != nullptr) {
      const int64_t lo = cand[0];
      const int64_t span = static_cast<int64_t>(cand[n - 1]) - lo + 1;
      for (size_t r = r0; r < r1; ++r) {
        const int64_t d = static_cast<int64_t>(value(r)) - lo;
        add(r, table[d < 0 ? 0 : (d > span ? span : d)]);
      }
    } else {
      // The bin is the count of candidates below the value. The slots past
      // the count hold the largest value, which no value lies above, so the
      // count runs over all slots: a fixed-length loop without branches where
      // a search would mispredict at every step. The candidates are read
      // from a local copy, which the counts' stores cannot alias, so that
      // they stay in registers across the rows.
      // (Read through a plain pointer: an unoptimised or instrumented build
      // would otherwise make a call per candidate and row.)
      alignas(32) std::array<int32_t, kMaxCandidates> held;
      std::copy_n(cand, kMaxCandidates, held.data());
      const int32_t* const h = held.data();
      for (size_t r = r0; r < r1; ++r) {
        const int32_t v = value(r);
        uint32_t bin = 0;
        for (size_t j = 0; j < kMaxCandidates; ++j) bin += h[j] < v ? 1u : 0u;
        add(r, bin);
      }
    }
  };
  if constexpr (is_packed_view<View>) {
    // Packed rows: each way of decoding the column gets its own loops, its
    // shifts known.
    using Row = typename View::Row;
    const size_t c = values.row_columns[plan.property];
    if (Row::derived_column(c)) {
      // A column the rows derive from others (never an absolute value).
      const uint8_t* data = values.data;
      if (c == 7) {
        fill([&](size_t r) { return int32_t{Row::template column_value<7>(data + r * stride)}; });
      } else {
        fill([&](size_t r) { return int32_t{Row::template column_value<8>(data + r * stride)}; });
      }
      return;
    }
    const uint8_t* at = col.at;
    auto read = [&]<unsigned kShift>() {
      if (values.absolute_of(plan.property)) {
        fill([&](size_t r) { return absolute_value(Row::decode(at + r * stride, kShift)); });
      } else {
        fill([&](size_t r) { return static_cast<int32_t>(Row::decode(at + r * stride, kShift)); });
      }
    };
    if (col.shift == Row::kOddShift) {
      read.template operator()<Row::kOddShift>();
    } else {
      read.template operator()<Row::kEvenShift>();
    }
  } else if (values.absolute_of(plan.property)) {
    fill([&](size_t r) { return absolute_value(col[r * stride]); });
  } else {
    fill([&](size_t r) { return static_cast<int32_t>(col[r * stride]); });
  }
}

// Adds rows [r0, r1) of the node to one plan's counts: bin of the row's
// property value (the number of candidates below it), then one count per
// tried predictor at (predictor slot, token, bin): the counts of one token
// over the bins lie together, so that scoring sweeps all candidates of a
// token at once. TRIED is the tried count when known at compile time, else
// 0; BINS: the rows per bin are counted too.
template <size_t TRIED, bool BINS, class View>
void fill_plan_rows(const PropertySplitPlan& plan, const NodeSummary& node, BinLookup table, const View& values, size_t r0, size_t r1, uint32_t* hist, uint32_t* bins) {
  const size_t tried = TRIED != 0 ? TRIED : node.tried_count;
  if (node.slot_offsets != nullptr) {
    const uint16_t* offsets = node.slot_offsets;
    auto add = [&](size_t r, size_t bin) {
      if constexpr (BINS) ++bins[bin];
      const uint16_t* o = offsets + r * tried;
      uint32_t* hb = hist + bin;
      for (size_t pi = 0; pi < tried; ++pi) ++hb[o[pi]];
    };
    for_each_row_bin(plan, table, values, r0, r1, add);
    return;
  }
  const size_t stride = node.bin_stride;
  const size_t slot_stride = node.token_range * stride;
  const uint8_t* packed = node.packed_tokens;
  auto add = [&](size_t r, size_t bin) {
    if constexpr (BINS) ++bins[bin];
    const uint8_t* tr = packed + r * tried;
    uint32_t* hb = hist + bin;
    for (size_t pi = 0; pi < tried; ++pi) ++hb[pi * slot_stride + tr[pi] * stride];
  };
  for_each_row_bin(plan, table, values, r0, r1, add);
}

// Fills the plan's counts from all rows of a node with few distinct token
// tuples: one count per row and group at (tuple, bin), then each tuple's
// counts over the bins added to the counts of its tokens for every tried
// predictor of its group. Gives the same counts as fill_plan with one
// addition per row and group rather than one per tried predictor. GROUPS is
// the group count when known at compile time, else 0. `tuple_counts` is all
// zero between uses.
template <size_t GROUPS, class View>
void fill_plan_by_tuples(const PropertySplitPlan& plan, const NodeSummary& node, BinLookup table,
                         const View& values, uint32_t* hist, uint32_t* tuple_counts) {
  const size_t groups = GROUPS != 0 ? GROUPS : node.tuple_groups;
  const size_t bin_count = plan.count + 1;
  const size_t stride = node.bin_stride;
  const size_t slot_stride = node.token_range * stride;
  const uint16_t* tuple_of = node.tuple_of;
  const size_t rows = node.rows;
  auto add = [&](size_t r, size_t bin) {
    const uint16_t* at = tuple_of + r * groups;
    for (size_t g = 0; g < groups; ++g) ++tuple_counts[static_cast<size_t>(at[g]) + bin];
  };
  for_each_row_bin(plan, table, values, 0, rows, add);
  for (size_t g = 0; g < groups; ++g) {
    const size_t first = node.group_first[g];
    const size_t size = node.group_first[g + 1] - first;
    for (size_t t = node.group_begin[g]; t < node.group_begin[g + 1]; ++t) {
      uint32_t* src = tuple_counts + t * stride;
      const uint8_t* tokens = node.tuple_tokens + t * kTupleStride;
      for (size_t j = 0; j < size; ++j) {
        uint32_t* dst = hist + (first + j) * slot_stride + static_cast<size_t>(tokens[j]) * stride;
        for (size_t b = 0; b < bin_count; ++b) dst[b] += src[b];
      }
      for (size_t b = 0; b < bin_count; ++b) src[b] = 0;
    }
  }
}

// Fills the plan's counts from rows [r0, r1). With `bins` null the rows per
// bin are not counted: bins_from_counts derives them afterwards.
template <class View>
void fill_plan(const PropertySplitPlan& plan, const NodeSummary& node, BinLookup table, const View& values,
               size_t r0, size_t r1, uint32_t* hist, uint32_t* bins) {
  if (bins != nullptr) {
    switch (node.tried_count) {
      case 4: fill_plan_rows<4, true>(plan, node, table, values, r0, r1, hist, bins); break;
      case 7: fill_plan_rows<7, true>(plan, node, table, values, r0, r1, hist, bins); break;
      default: fill_plan_rows<0, true>(plan, node, table, values, r0, r1, hist, bins); break;
    }
    return;
  }
  switch (node.tried_count) {
    case 4: fill_plan_rows<4, false>(plan, node, table, values, r0, r1, hist, nullptr); break;
    case 7: fill_plan_rows<7, false>(plan, node, table, values, r0, r1, hist, nullptr); break;
    default: fill_plan_rows<0, false>(plan, node, table, values, r0, r1, hist, nullptr); break;
  }
}

// Rows of a node from which a fill leaves the rows per bin uncounted: every
// row adds one count to the first tried predictor's tokens of its bin, so
// their sum is the bin's row count, and summing them costs less than one
// more count per row.
constexpr size_t kDerivedBinsMinRows = 1024;

// The rows per bin from the first tried predictor's counts.
void bins_from_counts(const PropertySplitPlan& plan, const NodeSummary& node, const uint32_t* hist, uint32_t* bins) {
  const size_t bin_count = plan.count + 1;
  std::fill_n(bins, bin_count, 0u);
  for (size_t t = 0; t < node.token_range; ++t) {
    const uint32_t* h = hist + t * node.bin_stride;
    for (size_t b = 0; b < bin_count; ++b) bins[b] += h[b];
  }
}

// Scores a filled plan: the cheapest split over its candidates, the first
// of equal cost winning. Every count read is set back to zero, so the
// buffers are clean afterwards.
//
// Candidate i splits the rows of bins 0..i from the rest. Per tried
// predictor, each side's entropy is summed over the predictor's occurring
// tokens in increasing order (a zero count adds (L - 0) x 0, a zero, which
// leaves a sum as it is); the sweep takes one token at a time and adds its
// terms to the sums of every candidate, whose running counts are the
// token's counts summed over the bins. The candidates' sums are independent
// of each other, so their additions overlap, while each sum keeps its order.
std::optional<std::pair<int32_t, float>> score_plan(const PropertySplitPlan& plan, const NodeSummary& node,
                                                    uint32_t* hist, uint32_t* bins) {
  const size_t n = plan.count;
  const size_t bin_count = n + 1;
  const size_t range = node.token_range;
  const size_t tried = node.tried_count;
  const uint64_t total = node.rows;
  // Below 4096 rows every count is served by the log2 table.
  const bool small = total < 4096;
  // Rows on the lower side of each candidate and both sides' log2 counts.
  std::array<uint64_t, kMaxCandidates> c_le;
  alignas(32) std::array<float, kMaxCandidates> l_le{};
  alignas(32) std::array<float, kMaxCandidates> l_gt{};
  uint64_t rows_le = 0;
  for (size_t i = 0; i < n; ++i) {
    rows_le += bins[i];
    c_le[i] = rows_le;
    l_le[i] = log2_count(rows_le);
    l_gt[i] = log2_count(total - rows_le);
  }
  for (size_t i = 0; i < bin_count; ++i) bins[i] = 0;
  std::array<float, kMaxCandidates> best_le;
  std::array<float, kMaxCandidates> best_gt;
  best_le.fill(kInf);
  best_gt.fill(kInf);
  const SplitSweepKernel sweep = kernels().split_sweep;
  const SplitSweepKernel sweep_large = kernels().split_sweep_large;
  const float* log_table = split_log2_table().data();
  for (size_t pi = 0; pi < tried; ++pi) {
    alignas(32) std::array<float, kMaxCandidates> sum_le;
    alignas(32) std::array<float, kMaxCandidates> sum_gt;
    std::array<uint64_t, kMaxCandidates> raw_le;
    uint32_t* counts = hist + pi * range * node.bin_stride;
    const OccurringToken* tokens = node.occurring + node.occ_begin[pi];
    const size_t token_count = node.occ_begin[pi + 1] - node.occ_begin[pi];
    if (small) {
      sweep(counts, bin_count, tokens, token_count, log_table, l_le.data(), l_gt.data(), sum_le.data(),
            sum_gt.data(), raw_le.data());
    } else {
      sweep_large(counts, bin_count, tokens, token_count, log_table, l_le.data(), l_gt.data(), sum_le.data(),
                  sum_gt.data(), raw_le.data());
    }
    const uint64_t raw_all = node.raw_bits[node.tried[pi]];
    // Selections rather than branches: which predictor is cheaper changes
    // from candidate to candidate, and a branch would often mispredict. The
    // raw-bit counts lie far below 2^63, so they convert through the signed
    // conversion (the same float, without the unsigned one's sign test).
    for (size_t i = 0; i < n; ++i) {
      const float cost_le = sum_le[i] + static_cast<float>(static_cast<int64_t>(raw_le[i]));
      const float cost_gt = sum_gt[i] + static_cast<float>(static_cast<int64_t>(raw_all - raw_le[i]));
      best_le[i] = cost_le < best_le[i] ? cost_le : best_le[i];
      best_gt[i] = cost_gt < best_gt[i] ? cost_gt : best_gt[i];
    }
  }
  std::optional<std::pair<int32_t, float>> best;
  for (size_t i = 0; i < n; ++i) {
    if (c_le[i] == 0 || c_le[i] == total) continue;  // no split here
    const float cost = best_le[i] + best_gt[i];
    if (!best || cost < best->second) best = std::make_pair(plan.candidates[i], cost);
  }
  return best;
}

// Fills one plan's counts from all rows and returns its best split.
template <class View>
std::optional<std::pair<int32_t, float>> fill_and_score_plan(const PropertySplitPlan& plan, const NodeSummary& node,
                                                             const View& values, PlanBuffers& buf) {
  const size_t bins = plan.count + 1;
  const size_t need = node.tried_count * node.bin_stride * node.token_range;
  if (buf.hist.size() < need) buf.hist.resize(need, 0);
  if (buf.bins.size() < bins) buf.bins.resize(bins, 0);
  BinLookup table;
  if (plan_uses_table(plan, node.rows)) {
    // A column of its own (row stride 1): its least and greatest values
    // (kept with a plan taken from every row, else found in one pass that
    // vectorises) bound a table that every value reads without clamping,
    // where that table is no larger than a table over the candidates may be.
    if (values.row_stride == 1 && node.rows != 0) {
      int64_t least = plan.least;
      int64_t most = plan.most;
      if (!plan.bounded) {
        const auto col = values.column(plan.property);
        using T = std::remove_cvref_t<decltype(col[0])>;
        if constexpr (std::is_same_v<T, int32_t>) {
          // 32-bit columns through the kernel, whose AVX2 form takes eight
          // values an instruction where the plain loop takes four a value.
          int32_t l = 0;
          int32_t h = 0;
          kernels().column_bounds(col, node.rows, &l, &h);
          least = l;
          most = h;
        } else {
          T l = col[0];
          T h = col[0];
          for (size_t r = 1; r < node.rows; ++r) {
            l = col[r] < l ? col[r] : l;
            h = col[r] > h ? col[r] : h;
          }
          least = l;
          most = h;
        }
      }
      const uint64_t whole_span = static_cast<uint64_t>(most - least) + 1;
      if (whole_span <= 65536 && whole_span <= 4 * node.rows + 256 && plan.candidates[0] >= least &&
          plan.candidates[plan.count - 1] <= most) {
        if (buf.bin_of.size() < whole_span) buf.bin_of.resize(whole_span);
        build_whole_bin_table(plan, least, most, buf.bin_of.data());
        table = BinLookup{buf.bin_of.data(), true, least};
      }
    }
    if (table.table == nullptr) {
      const size_t span = static_cast<size_t>(static_cast<int64_t>(plan.candidates[plan.count - 1]) -
                                              static_cast<int64_t>(plan.candidates[0])) + 1;
      if (buf.bin_of.size() < span + 1) buf.bin_of.resize(span + 1);
      build_bin_table(plan, buf.bin_of.data());
      table = BinLookup{buf.bin_of.data()};
    }
  }
  if (node.tuple_of != nullptr) {
    const size_t tuple_need = node.tuple_count * node.bin_stride;
    if (buf.tuple_counts.size() < tuple_need) buf.tuple_counts.resize(tuple_need, 0);
    switch (node.tuple_groups) {
      case 1: fill_plan_by_tuples<1>(plan, node, table, values, buf.hist.data(), buf.tuple_counts.data()); break;
      case 2: fill_plan_by_tuples<2>(plan, node, table, values, buf.hist.data(), buf.tuple_counts.data()); break;
      default: fill_plan_by_tuples<0>(plan, node, table, values, buf.hist.data(), buf.tuple_counts.data()); break;
    }
    bins_from_counts(plan, node, buf.hist.data(), buf.bins.data());
  } else if (node.rows >= kDerivedBinsMinRows) {
    fill_plan(plan, node, table, values, 0, node.rows, buf.hist.data(), nullptr);
    bins_from_counts(plan, node, buf.hist.data(), buf.bins.data());
  } else {
    fill_plan(plan, node, table, values, 0, node.rows, buf.hist.data(), buf.bins.data());
  }
  return score_plan(plan, node, buf.hist.data(), buf.bins.data());
}

// The m values at `in`, whose least is lo and greatest hi, sorted and
// without repeats into `out`. Values in a narrow range go through a bitmap
// instead of a sort.
template <class T>
void sorted_distinct(const T* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out,
                     std::vector<uint64_t>& seen) {
  const int64_t mn = lo;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - mn) + 1;
  if (span == 1) {
    out.assign(1, lo);
    return;
  }
  if (span > (uint64_t{1} << 20) || span > 64 * m + 4096) {
    out.assign(in, in + m);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return;
  }
  const size_t words = static_cast<size_t>((span + 63) / 64);
  auto mark = [mn](uint64_t* map, T x) {
    const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(x) - mn);
    map[d >> 6] |= uint64_t{1} << (d & 63);
  };
  // At most min(m, span) values come out: written in place, then cut to size.
  out.resize(static_cast<size_t>(std::min<uint64_t>(m, span)));
  int32_t* const first = out.data();
  int32_t* o = first;
  auto emit = [mn, &o](size_t w, uint64_t bits) {
    while (bits != 0) {
      *o++ = static_cast<int32_t>(mn + static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
      bits &= bits - 1;
    }
  };
  if (span <= 2 * m) {
    // As many values as the span, or more: one byte per value of the span,
    // each value a plain store (no read of the word it shares), the bytes
    // then read eight at a time, each set byte's lowest bit in increasing
    // order.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte j of a word is its bits 8j to 8j + 7");
    const size_t bytes_words = static_cast<size_t>((span + 7) / 8);
    seen.assign(bytes_words, 0);
    uint8_t* const map = reinterpret_cast<uint8_t*>(seen.data());
    // The map's address less the least value, taken once (see
    // for_each_row_bin): each value's byte is then at its own offset from it.
    const uintptr_t base = reinterpret_cast<uintptr_t>(map) - static_cast<uintptr_t>(mn);
    for (size_t i = 0; i < m; ++i)
      *reinterpret_cast<uint8_t*>(base + static_cast<uintptr_t>(static_cast<intptr_t>(in[i]))) = 1;
    for (size_t w = 0; w < bytes_words; ++w) {
      uint64_t bits = seen[w];
      while (bits != 0) {
        *o++ = static_cast<int32_t>(mn + static_cast<int64_t>(w * 8 + static_cast<size_t>(__builtin_ctzll(bits) >> 3)));
        bits &= bits - 1;
      }
    }
  } else if (4 * words > m) {
    // Fewer than four values a word on average: one bitmap, a quarter of the
    // words of four to clear and scan.
    seen.assign(words, 0);
    uint64_t* const map = seen.data();
    for (size_t i = 0; i < m; ++i) mark(map, in[i]);
    for (size_t w = 0; w < words; ++w)
      if (map[w] != 0) emit(w, map[w]);
  } else {
    // Four bitmaps, taking the values in turn: neighbouring values often fall
    // in one word, and four maps keep their updates of it apart.
    seen.assign(4 * words, 0);
    uint64_t* const maps[4] = {seen.data(), seen.data() + words, seen.data() + 2 * words, seen.data() + 3 * words};
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      mark(maps[0], in[i]);
      mark(maps[1], in[i + 1]);
      mark(maps[2], in[i + 2]);
      mark(maps[3], in[i + 3]);
    }
    for (; i < m; ++i) mark(maps[0], in[i]);
    for (size_t w = 0; w < words; ++w) emit(w, maps[0][w] | maps[1][w] | maps[2][w] | maps[3][w]);
  }
  out.resize(static_cast<size_t>(o - first));
}

}  // namespace

void detail::sorted_distinct_values(const int32_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out,
                                    std::vector<uint64_t>& seen) {
  sorted_distinct(in, m, lo, hi, out, seen);
}

void detail::sorted_distinct_values(const int16_t* in, size_t m, int32_t lo, int32_t hi, std::vector<int32_t>& out,
                                    std::vector<uint64_t>& seen) {
  sorted_distinct(in, m, lo, hi, out, seen);
}

float token_histogram_cost(std::span<const uint32_t> counts) {
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  const float lt = log2_count(total);
  float h = 0.0f;
  uint64_t raw = 0;
  for (size_t t = 0; t < counts.size(); ++t) {
    if (counts[t] == 0) continue;
    h += (lt - log2_count(counts[t])) * static_cast<float>(counts[t]);
    raw += static_cast<uint64_t>(counts[t]) * residual_token_raw_bits(static_cast<uint32_t>(t));
  }
  return h + static_cast<float>(raw);
}

namespace {

// Calls f(p, token p) for each of the row's 14 tokens in turn (a packed
// row's read from two words held in registers).
template <class F>
[[gnu::always_inline]] inline void for_each_token(const TokenRow& row, F&& f) {
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) f(p, uint32_t{row[p]});
}
template <class F>
[[gnu::always_inline]] inline void for_each_token(const PackedTokenRow& row, F&& f) {
  row.for_each(f);
}

// Packed token rows counted by pairs of predictors: tokens 2k and 2k + 1 are
// the 12 bits from bit 12k of a row, so one count per pair (in 4096 bins)
// stands for two, and the pairs' bins are added up into the two predictors'
// counts at the end. For many rows, where the adding up costs less than the
// counts it saves. The bins are 16 bits (56 KiB for all pairs), added up at
// least every kMostPairBinRows rows.
constexpr size_t kTokenPairs = NUM_MA_PREDS / 2;
constexpr size_t kTokenPairBins = 4096;
constexpr size_t kPackedTokens = kPackedTokenMax + 1;
constexpr size_t kMostPairBinRows = UINT16_MAX;

// Adds one count per pair of the row to the pair bins `h` (kTokenPairs x
// kTokenPairBins).
[[gnu::always_inline]] inline void count_token_pairs(const PackedTokenRow& row, uint16_t* h) {
  uint64_t lo;
  uint32_t hi;  // bits 56-87
  row.words(lo, hi);
  for (size_t k = 0; k < 5; ++k) ++h[k * kTokenPairBins + ((lo >> (12 * k)) & (kTokenPairBins - 1))];
  ++h[5 * kTokenPairBins + ((hi >> 4) & (kTokenPairBins - 1))];
  ++h[6 * kTokenPairBins + ((hi >> 16) & (kTokenPairBins - 1))];
}

// Adds the pair bins `h` to per-predictor counts (NUM_MA_PREDS x kPackedTokens).
void add_token_pair_counts(const uint16_t* h, uint32_t* counts) {
  for (size_t k = 0; k < kTokenPairs; ++k, h += kTokenPairBins) {
    uint32_t* first = counts + 2 * k * kPackedTokens;
    uint32_t* second = counts + (2 * k + 1) * kPackedTokens;
    for (size_t t1 = 0; t1 < kPackedTokens; ++t1) {
      uint32_t sum = 0;
      for (size_t t0 = 0; t0 < kPackedTokens; ++t0) {
        first[t0] += h[t1 * kPackedTokens + t0];
        sum += h[t1 * kPackedTokens + t0];
      }
      second[t1] += sum;
    }
  }
}

// Writes per-predictor counts (NUM_MA_PREDS x kPackedTokens) into a
// histogram of `buckets` bins per predictor; a count of a token not below the
// bucket count is an invariant failure.
void store_packed_token_counts(const uint32_t* counts, uint64_t buckets, uint32_t* hist) {
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
    for (size_t t = 0; t < kPackedTokens; ++t) {
      if (t < buckets) {
        hist[p * buckets + t] = counts[p * kPackedTokens + t];
      } else {
        TROVEX_CHECK(counts[p * kPackedTokens + t] == 0, "sample token must be below the histogram bucket count");
      }
    }
  }
}

}  // namespace

// Rows per part of a leaf_base_cost over several threads; fewer than two
// parts' rows are counted on the caller's thread.
constexpr size_t kBaseCostPartRows = 32768;

double leaf_base_cost(const TreeLearnState& state, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const TreeSampleSet& s = *state.samples;
  const size_t rows = s.size();
  if (rows == 0) return 0.0;
  const uint64_t buckets = state.params.histogram_buckets;
  TROVEX_CHECK(buckets != 0, "chunk size must be non-zero");
  // Per group, per predictor histograms.
  std::vector<uint32_t> hist(4 * NUM_MA_PREDS * buckets, 0);
  std::array<uint64_t, 4> group_rows{};
  // The rows are counted in parts, each into counts of its own that are
  // added up after: counts, so the sums do not depend on the parts.
  const size_t parts = threads >= 2 && rows >= 2 * kBaseCostPartRows ? std::min(threads, rows / kBaseCostPartRows) : 1;
  const auto part_rows = [&](size_t c) {
    return static_cast<size_t>(static_cast<unsigned __int128>(c) * rows / parts);
  };
  std::vector<std::array<uint64_t, 4>> part_groups(parts, std::array<uint64_t, 4>{});
  // The rows' kind chosen once rather than at every row.
  with_property_rows(s, [&](const auto& properties) {
    using P = typename std::remove_cvref_t<decltype(properties)>::value_type;
    const auto& tokens = token_rows_of<P>(s);
    if constexpr (has_packed_tokens<P>) {
      constexpr size_t kGroupBins = kTokenPairs * kTokenPairBins;
      constexpr size_t kCounts = 4 * NUM_MA_PREDS * kPackedTokens;
      std::vector<uint32_t> counts(parts * kCounts, 0);
      parallel_for(pool, parts, scratch, parts, parts, [&](size_t c, WorkerScratch&) {
        std::vector<uint16_t> pairs(4 * kGroupBins);
        uint32_t* own = &counts[c * kCounts];
        std::array<uint64_t, 4>& groups = part_groups[c];
        const size_t end = part_rows(c + 1);
        for (size_t b = part_rows(c); b < end; b += kMostPairBinRows) {
          std::fill(pairs.begin(), pairs.end(), 0);
          const size_t e = std::min(end, b + kMostPairBinRows);
          for (size_t r = b; r < e; ++r) {
            const int32_t p0 = row_property(properties[r], 0);
            const size_t g = p0 < 1 ? 0 : (p0 > 3 ? 3 : static_cast<size_t>(p0));
            ++groups[g];
            count_token_pairs(tokens[r], &pairs[g * kGroupBins]);
          }
          for (size_t g = 0; g < 4; ++g)
            add_token_pair_counts(&pairs[g * kGroupBins], &own[g * NUM_MA_PREDS * kPackedTokens]);
        }
      });
      for (size_t c = 1; c < parts; ++c)
        for (size_t i = 0; i < kCounts; ++i) counts[i] += counts[c * kCounts + i];
      for (size_t g = 0; g < 4; ++g)
        store_packed_token_counts(&counts[g * NUM_MA_PREDS * kPackedTokens], buckets,
                                  &hist[g * NUM_MA_PREDS * buckets]);
    } else {
      const size_t bins = hist.size();
      std::vector<uint32_t> part_hist(parts > 1 ? (parts - 1) * bins : 0, 0);
      parallel_for(pool, parts, scratch, parts, parts, [&](size_t c, WorkerScratch&) {
        uint32_t* own = c == 0 ? hist.data() : &part_hist[(c - 1) * bins];
        std::array<uint64_t, 4>& groups = part_groups[c];
        const size_t end = part_rows(c + 1);
        for (size_t r = part_rows(c); r < end; ++r) {
          const int32_t p0 = row_property(properties[r], 0);
          const size_t g = p0 < 1 ? 0 : (p0 > 3 ? 3 : static_cast<size_t>(p0));
          ++groups[g];
          for_each_token(tokens[r], [&](uint32_t p, uint32_t t) {
            TROVEX_CHECK(t < buckets, "sample token must be below the histogram bucket count");
            ++own[(g * NUM_MA_PREDS + p) * buckets + t];
          });
        }
      });
      for (size_t c = 1; c < parts; ++c)
        for (size_t i = 0; i < bins; ++i) hist[i] += part_hist[(c - 1) * bins + i];
    }
  });
  for (const std::array<uint64_t, 4>& groups : part_groups)
    for (size_t g = 0; g < 4; ++g) group_rows[g] += groups[g];
  double total = 0.0;
  for (size_t g = 0; g < 4; ++g) {
    if (group_rows[g] == 0) continue;
    float best = kInf;
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
      if (!predictor_allowed(state.params, p)) continue;
      const float c = token_histogram_cost(std::span<const uint32_t>(&hist[(g * NUM_MA_PREDS + p) * buckets], buckets));
      if (c < best) best = c;
    }
    total += static_cast<double>(best);
  }
  return total;
}

namespace {

template <class T>
int32_t retokenize_rows_with_mode_offset(std::span<T> tokens, std::span<const int32_t> values) {
  if (values.empty()) return 0;
  const auto [mn_it, mx_it] = std::minmax_element(values.begin(), values.end());
  const int64_t mn = *mn_it;
  const int64_t mx = *mx_it;
  int32_t offset = 0;
  if (mx - mn <= 4095) {
    // On the stack: this runs for every node of an offset-mode learning.
    std::array<uint32_t, 4096> hist;
    const size_t span = static_cast<size_t>(mx - mn + 1);
    std::fill_n(hist.begin(), span, 0u);
    for (int32_t v : values) ++hist[static_cast<size_t>(v - mn)];
    size_t best = 0;
    for (size_t i = 1; i < span; ++i)
      if (hist[i] > hist[best]) best = i;
    offset = static_cast<int32_t>(mn + static_cast<int64_t>(best));
  }
  const size_t n = std::min(tokens.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t t = residual_token(zigzag_residual(values[i], offset));
    if constexpr (std::is_same_v<T, PackedTokenRow>)
      TROVEX_CHECK(t <= kPackedTokenMax, "a packed set's tokens must fit 6 bits");
    set_row_token(tokens[i], ModularPredictor::Zero, t);
  }
  return offset;
}

}  // namespace

int32_t retokenize_with_mode_offset(std::span<TokenRow> tokens, std::span<const int32_t> values) {
  return retokenize_rows_with_mode_offset(tokens, values);
}

int32_t retokenize_with_mode_offset(std::span<PackedTokenRow> tokens, std::span<const int32_t> values) {
  return retokenize_rows_with_mode_offset(tokens, values);
}

namespace {

// The node's rows cut into `parts` parts: where part c begins.
size_t row_part_begin(size_t rows, size_t c, size_t parts) {
  return static_cast<size_t>(static_cast<unsigned __int128>(c) * rows / parts);
}

// The node's rows as find_best_split cuts them into parallel parts.
template <class P>
struct NodeRows {
  std::span<const P> properties;
  std::span<const token_row_t<P>> tokens;
  size_t rows = 0;
  size_t parts = 1;
  // Mid-sized nodes get a column copy of their values: each plan then reads
  // one contiguous column rather than every row.
  bool columns = false;
};

// Counts the node histogram into sb.node_hist, and writes the column copy of
// the values in the same pass. Small nodes whose tokens are all below the
// bucket count are counted directly. Otherwise the tokens are counted 256
// wide, where every byte fits, and a token not below the bucket count is
// caught by its count; large nodes count in parallel row parts, added in part
// order.
// The column copy buffer for values of type T.
template <class T>
OverwrittenRows<T>& node_columns(SplitSearchBuffers& sb) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return sb.narrow_columns;
  } else {
    return sb.columns;
  }
}

// The copies a node's search makes of its rows (column copy, packed tokens,
// token tuples) are sized by the node. With a pool of several threads, whose
// growth searches nodes side by side (a small node on one thread of its
// own), those larger than the pool's threads' share of kKeptNodeCopyBytes
// are released once the node is searched rather than kept for the thread's
// next node: otherwise every thread of a growth would hold a copy of the
// largest node it ever searched, the learning's thread the root's, all
// while the sample set is held. The memory given back and taken again costs
// little; the copies of the many small nodes keep their buffers. A lone
// thread keeps its copies: the root's bounds every later node's.
constexpr size_t kKeptNodeCopyBytes = size_t{256} << 10;

template <class T>
void release_if_large(OverwrittenRows<T>& copy, size_t kept_bytes) {
  if (copy.room * sizeof(T) > kept_bytes) copy = {};
}

void release_large_node_copies(size_t pool_threads, SplitSearchBuffers& sb) {
  if (pool_threads < 2) return;
  const size_t kept_bytes = kKeptNodeCopyBytes / pool_threads;
  release_if_large(sb.columns, kept_bytes);
  release_if_large(sb.narrow_columns, kept_bytes);
  release_if_large(sb.packed_tokens, kept_bytes);
  release_if_large(sb.slot_offsets, kept_bytes);
  release_if_large(sb.tuple_of, kept_bytes);
}

// The most bytes of the column copies of all threads of a pool: a node whose
// plans' columns take more than its thread's share is searched in batches of
// plans, each batch's columns copied in turn into the same room. Every
// thread that searches a node may hold one such room while the whole sample
// set is held too, so they stay small together; a batch of fewer plans costs
// hardly more than a larger one.
constexpr size_t kMostColumnCopyBytes = size_t{512} << 10;

// The most bytes of one thread's column copy when `pool_threads` threads
// may search nodes at once (a single column of a node may take more).
size_t column_copy_share(size_t pool_threads) { return kMostColumnCopyBytes / std::max<size_t>(1, pool_threads); }

// The plans of a node per batch of its column copy.
size_t plans_per_column_copy(size_t rows, size_t value_bytes, size_t plans, size_t share) {
  const size_t column_bytes = std::max<size_t>(1, rows * value_bytes);
  return std::min(plans, std::max<size_t>(1, share / column_bytes));
}

// Room in the column copy buffer for `batch` columns of the node's rows.
template <class Value>
OverwrittenRows<Value>& column_copy_room(SplitSearchBuffers& sb, size_t rows, size_t batch, size_t share) {
  // A learning reads rows of one width only: the copy buffer of the other
  // width, left by an earlier learning, is released rather than held.
  if constexpr (std::is_same_v<Value, int16_t>) {
    sb.columns = {};
  } else {
    sb.narrow_columns = {};
  }
  OverwrittenRows<Value>& column_rows = node_columns<Value>(sb);
  // A batch's columns take no more than the share or one column (a single
  // column of a node that is searched with a copy takes no more than
  // kMostColumnCopyBytes), so the room grows no further than the larger of
  // the two: every thread of a search may keep one.
  static_assert(kRowChunkMinRows * sizeof(int32_t) <= kMostColumnCopyBytes, "one column fits the copy's bound");
  column_rows.ensure(batch * rows, std::max(share, rows * sizeof(Value)) / sizeof(Value));
  return column_rows;
}

// Copies rows b0 .. b1 - 1 of column c of the node's rows (their absolute
// values where `absolute`) to out[b0 .. b1 - 1]. Inlined into the copy of
// each block of rows, whose call would otherwise cost about as much as the
// copy of a packed column's block.
template <class P>
[[gnu::always_inline]] inline void copy_column_rows(const NodeRows<P>& n, uint32_t c, bool absolute,
                                                    typename P::value_type* out, size_t b0, size_t b1) {
  using Value = typename P::value_type;
  if constexpr (is_packed_row<P>) {
    if (P::derived_column(c)) {
      // A column the rows derive from others (never an absolute value).
      const uint8_t* rows = n.properties.data()->bytes.data();
      if (c == 7) {
        for (size_t r = b0; r < b1; ++r) out[r] = P::template column_value<7>(rows + r * P::kBytes);
      } else {
        for (size_t r = b0; r < b1; ++r) out[r] = P::template column_value<8>(rows + r * P::kBytes);
      }
      return;
    }
    // Each way of decoding the column gets its own loop, its shifts known.
    const uint8_t* at = n.properties.data()->bytes.data() + P::column_byte(c);
    auto copy = [&]<unsigned kShift, bool kAbsolute>() {
      for (size_t r = b0; r < b1; ++r) {
        const Value v = P::decode(at + r * P::kBytes, kShift);
        out[r] = kAbsolute ? static_cast<Value>(v < 0 ? -v : v) : v;
      }
    };
    if (P::column_shift(c) == P::kOddShift) {
      if (absolute) {
        copy.template operator()<P::kOddShift, true>();
      } else {
        copy.template operator()<P::kOddShift, false>();
      }
    } else if (absolute) {
      copy.template operator()<P::kEvenShift, true>();
    } else {
      copy.template operator()<P::kEvenShift, false>();
    }
  } else {
    // The rows' values through a plain pointer, as the readers take them.
    constexpr size_t kStride = std::tuple_size_v<P>;
    const Value* at = n.properties.data()->data() + c;
    if (absolute) {
      for (size_t r = b0; r < b1; ++r) {
        const Value v = at[r * kStride];
        if constexpr (std::is_same_v<Value, int16_t>) {
          out[r] = static_cast<Value>(v < 0 ? -v : v);
        } else {
          out[r] = absolute_value(v);
        }
      }
    } else {
      for (size_t r = b0; r < b1; ++r) out[r] = at[r * kStride];
    }
  }
}

// The column copy of plans [first, last) of a node that is searched with
// one: the columns of those plans' properties only (a property without a
// plan is never read), transposed in blocks of rows that stay in the
// first-level cache, in the node's row parts, into the room that
// column_copy_room made. With `write` false the batch's slots are only laid
// out, each column left for write_plan_column.
template <class P>
void write_plan_columns(const NodeRows<P>& n, size_t first, size_t last, SplitSearchBuffers& sb, ThreadPool& pool,
                        size_t threads, WorkerScratch& scratch, bool write = true) {
  using Value = typename P::value_type;
  const size_t rows = n.rows;
  const size_t parts = n.parts;
  std::array<uint8_t, NUM_MA_PROPS> props{};
  const size_t count = last - first;
  // Each plan's stored column, and whether its absolute value is copied.
  std::array<uint8_t, NUM_MA_PROPS> columns{};
  std::array<bool, NUM_MA_PROPS> absolute{};
  for (size_t i = 0; i < count; ++i) {
    props[i] = sb.plans[first + i].property;
    sb.column_slots[props[i]] = static_cast<uint8_t>(i);
    const PropertyColumn pc = property_column<P>(props[i]);
    columns[i] = static_cast<uint8_t>(pc.column);
    absolute[i] = pc.absolute;
  }
  OverwrittenRows<Value>& column_rows = node_columns<Value>(sb);
  TROVEX_CHECK(column_rows.room >= count * rows, "the column copy has room for its batch");
  if (!write) return;
  auto write_part = [&](size_t c, WorkerScratch&) {
    constexpr size_t kBlock = 64;
    const size_t r0 = row_part_begin(rows, c, parts);
    const size_t r1 = row_part_begin(rows, c + 1, parts);
    Value* col = column_rows.data.get();
    for (size_t b0 = r0; b0 < r1; b0 += kBlock) {
      const size_t b1 = std::min(r1, b0 + kBlock);
      for (size_t i = 0; i < count; ++i) {
        copy_column_rows(n, columns[i], absolute[i], col + i * rows, b0, b1);
      }
    }
  };
  if (parts > 1) {
    parallel_for(pool, threads, scratch, parts, threads, write_part);
  } else {
    write_part(0, scratch);
  }
}

// Writes the column of plan `first + i` of a batch that write_plan_columns
// laid out without writing: every row of the node, by the calling thread.
template <class P>
void write_plan_column(const NodeRows<P>& n, size_t first, size_t i, SplitSearchBuffers& sb) {
  using Value = typename P::value_type;
  const size_t rows = n.rows;
  const PropertyColumn pc = property_column<P>(sb.plans[first + i].property);
  copy_column_rows(n, static_cast<uint32_t>(pc.column), pc.absolute, node_columns<Value>(sb).data.get() + i * rows,
                   0, rows);
}

// Rows of a node from which packed token rows are counted by pairs.
constexpr size_t kPairCountMinRows = 4096;

// Counts a large node of packed token rows into sb.node_hist by pairs, in
// parallel row parts.
void count_packed_token_pairs(std::span<const PackedTokenRow> tokens, size_t parts, uint64_t buckets,
                              SplitSearchBuffers& sb, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  constexpr size_t kPartBins = kTokenPairs * kTokenPairBins;
  constexpr size_t kPartCounts = NUM_MA_PREDS * kPackedTokens;
  const size_t rows = tokens.size();
  // Not kept between nodes: only large nodes use them. Each part clears its
  // pair counts before every block of rows.
  std::vector<uint16_t, UnsetAllocator<uint16_t>> pair_hist(parts * kPartBins);
  std::vector<uint32_t> counts(parts * kPartCounts, 0);
  auto count_part = [&](size_t c, WorkerScratch&) {
    uint16_t* h = &pair_hist[c * kPartBins];
    const size_t r1 = row_part_begin(rows, c + 1, parts);
    const PackedTokenRow* const at = tokens.data();
    for (size_t b = row_part_begin(rows, c, parts); b < r1; b += kMostPairBinRows) {
      std::fill_n(h, kPartBins, uint16_t{0});
      const size_t e = std::min(r1, b + kMostPairBinRows);
      for (size_t r = b; r < e; ++r) count_token_pairs(at[r], h);
      add_token_pair_counts(h, &counts[c * kPartCounts]);
    }
  };
  if (parts > 1) {
    parallel_for(pool, threads, scratch, parts, threads, count_part);
  } else {
    count_part(0, scratch);
  }
  for (size_t c = 1; c < parts; ++c)
    for (size_t i = 0; i < kPartCounts; ++i) counts[i] += counts[c * kPartCounts + i];
  store_packed_token_counts(counts.data(), buckets, sb.node_hist.data());
}

template <class P>
void count_node_histogram(const NodeRows<P>& n, uint64_t buckets, SplitSearchBuffers& sb, ThreadPool& pool,
                          size_t threads, WorkerScratch& scratch) {
  constexpr size_t kWide = 256;
  const size_t rows = n.rows;
  const size_t parts = n.parts;
  if constexpr (has_packed_tokens<P>) {
    if (rows >= kPairCountMinRows) {
      sb.node_hist.assign(NUM_MA_PREDS * buckets, 0);
      count_packed_token_pairs(n.tokens, parts, buckets, sb, pool, threads, scratch);
      return;
    }
  }
  // The OR of all token bytes bounds every token (packed tokens are bounded
  // by their width): below the bucket count, the node histogram is counted
  // directly.
  uint32_t ored = has_packed_tokens<P> ? kPackedTokenMax : 0;
  if (parts == 1 && !has_packed_tokens<P>) {
    const uint8_t* bytes = rows != 0 ? reinterpret_cast<const uint8_t*>(n.tokens.data()) : nullptr;
    uint8_t o = 0;
    for (size_t i = 0; i < rows * NUM_MA_PREDS; ++i) o |= bytes[i];
    ored = o;
  }
  sb.node_hist.assign(NUM_MA_PREDS * buckets, 0);
  if (parts == 1 && ored < buckets) {
    uint32_t* h = sb.node_hist.data();
    for (size_t r = 0; r < rows; ++r) {
      for_each_token(n.tokens[r], [&](uint32_t p, uint32_t t) { ++h[p * buckets + t]; });
    }
    return;
  }
  sb.wide_hist.assign(parts * NUM_MA_PREDS * kWide, 0);
  auto count_part = [&](size_t c, WorkerScratch&) {
    uint32_t* h = &sb.wide_hist[c * NUM_MA_PREDS * kWide];
    const size_t r0 = row_part_begin(rows, c, parts);
    const size_t r1 = row_part_begin(rows, c + 1, parts);
    for (size_t r = r0; r < r1; ++r) {
      for_each_token(n.tokens[r], [&](uint32_t p, uint32_t t) { ++h[p * kWide + t]; });
    }
  };
  if (parts > 1) {
    parallel_for(pool, threads, scratch, parts, threads, count_part);
  } else {
    count_part(0, scratch);
  }
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
    for (size_t t = 0; t < kWide; ++t) {
      uint32_t v = 0;
      for (size_t c = 0; c < parts; ++c) v += sb.wide_hist[(c * NUM_MA_PREDS + p) * kWide + t];
      if (t < buckets) {
        sb.node_hist[p * buckets + t] = v;
      } else {
        TROVEX_CHECK(v == 0, "sample token must be below the histogram bucket count");
      }
    }
  }
}

// The node as a leaf: every allowed predictor's cost (infinite for the
// others), the cheapest one into `result`, the raw bits into `summary`.
std::array<float, NUM_MA_PREDS> price_leaf(const TreeLearnParams& params, std::span<const uint32_t> node_hist,
                                           int32_t offset, NodeSummary& summary, SplitCandidate& result) {
  const uint64_t buckets = params.histogram_buckets;
  std::array<float, NUM_MA_PREDS> costs;
  costs.fill(kInf);
  float leaf_cost = kInf;
  uint32_t leaf_pred = 0;
  bool any_allowed = false;
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
    const std::span<const uint32_t> h = node_hist.subspan(p * buckets, buckets);
    uint64_t raw = 0;
    for (size_t t = 16; t < buckets; ++t) raw += static_cast<uint64_t>(h[t]) * residual_token_raw_bits(uint32_t(t));
    summary.raw_bits[p] = raw;
    if (!predictor_allowed(params, p)) continue;
    costs[p] = token_histogram_cost(h);
    if (!any_allowed || costs[p] < leaf_cost) {
      leaf_cost = costs[p];
      leaf_pred = p;
    }
    any_allowed = true;
  }
  result.leaf_cost = leaf_cost;
  result.predictor = leaf_pred;
  result.offset = leaf_pred == ModularPredictor::Zero ? offset : 0;
  return costs;
}

// The predictors that score the candidates: the cheapest allowed ones, at
// most params.predictors_tried of them; returns how many.
size_t choose_tried_predictors(const TreeLearnParams& params, const std::array<float, NUM_MA_PREDS>& costs,
                               NodeSummary& summary) {
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p)
    if (predictor_allowed(params, p)) summary.tried[summary.tried_count++] = p;
  std::stable_sort(summary.tried.begin(), summary.tried.begin() + summary.tried_count,
                   [&](uint32_t a, uint32_t b) { return float_order_key(costs[a]) < float_order_key(costs[b]); });
  const size_t keep = std::max<uint64_t>(1, params.predictors_tried);
  if (summary.tried_count > keep) summary.tried_count = keep;
  return summary.tried_count;
}

// The occurring tokens of each tried predictor, their common range, and the
// rows' tokens of the tried predictors packed less the range's start.
template <class P>
void summarise_tried_tokens(const NodeRows<P>& n, uint64_t buckets, NodeSummary& summary, SplitSearchBuffers& sb,
                            ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const size_t tried = summary.tried_count;
  uint32_t tmin = std::numeric_limits<uint32_t>::max();
  uint32_t tmax = 0;
  sb.occurring.clear();
  for (size_t pi = 0; pi < tried; ++pi) {
    const uint32_t p = summary.tried[pi];
    summary.occ_begin[pi] = sb.occurring.size();
    for (uint32_t t = 0; t < buckets; ++t) {
      const uint32_t c = sb.node_hist[p * buckets + t];
      if (c == 0) continue;
      sb.occurring.push_back({t, c, residual_token_raw_bits(t)});
      tmin = std::min(tmin, t);
      tmax = std::max(tmax, t);
    }
  }
  summary.occ_begin[tried] = sb.occurring.size();
  if (tmin > tmax) {
    tmin = 0;
    tmax = 0;
  }
  for (OccurringToken& o : sb.occurring) o.index -= tmin;
  summary.occurring = sb.occurring.data();
  summary.token_min = tmin;
  summary.token_range = tmax - tmin + 1;

  sb.packed_tokens.ensure(n.rows * tried, SIZE_MAX);
  uint8_t* packed = sb.packed_tokens.data.get();
  // Everything the loop reads is held in locals: its byte stores could
  // otherwise alias them and force a reload per byte.
  const std::array<uint32_t, NUM_MA_PREDS> tried_preds = summary.tried;
  const token_row_t<P>* token_rows = n.tokens.data();
  const uint8_t low = static_cast<uint8_t>(tmin);
  auto pack_part = [&, tried, token_rows, packed, low](size_t c, WorkerScratch&) {
    const std::array<uint32_t, NUM_MA_PREDS> preds = tried_preds;
    const uint8_t least = low;  // a local: the captured copy lives in memory the stores could alias
    const size_t r1 = row_part_begin(n.rows, c + 1, n.parts);
    const size_t r0 = row_part_begin(n.rows, c, n.parts);
    uint8_t* out = packed + r0 * tried;
    if constexpr (has_packed_tokens<P>) {
      // Each tried token's two bytes and shift in a packed row.
      const size_t count = tried;
      std::array<size_t, NUM_MA_PREDS> at;
      std::array<unsigned, NUM_MA_PREDS> shift;
      for (size_t pi = 0; pi < count; ++pi) {
        at[pi] = (6 * preds[pi]) >> 3;
        shift[pi] = (6 * preds[pi]) & 7;
      }
      auto token = [least](const uint8_t* row, size_t byte, unsigned s) {
        return static_cast<uint8_t>(PackedTokenRow::field(row + byte, s) - least);
      };
      const token_row_t<P>* const rows_at = token_rows;  // a local, as `least` is
      if (count == 4) {
        const size_t a0 = at[0], a1 = at[1], a2 = at[2], a3 = at[3];
        const unsigned s0 = shift[0], s1 = shift[1], s2 = shift[2], s3 = shift[3];
        for (size_t r = r0; r < r1; ++r, out += 4) {
          const uint8_t* row = rows_at[r].bytes.data();
          out[0] = token(row, a0, s0);
          out[1] = token(row, a1, s1);
          out[2] = token(row, a2, s2);
          out[3] = token(row, a3, s3);
        }
        return;
      }
      for (size_t r = r0; r < r1; ++r) {
        const uint8_t* row = rows_at[r].bytes.data();
        for (size_t pi = 0; pi < count; ++pi) *out++ = token(row, at[pi], shift[pi]);
      }
      return;
    }
    if (tried == 4) {
      for (size_t r = r0; r < r1; ++r, out += 4) {
        const token_row_t<P>& tr = token_rows[r];
        out[0] = static_cast<uint8_t>(tr[preds[0]] - least);
        out[1] = static_cast<uint8_t>(tr[preds[1]] - least);
        out[2] = static_cast<uint8_t>(tr[preds[2]] - least);
        out[3] = static_cast<uint8_t>(tr[preds[3]] - least);
      }
      return;
    }
    for (size_t r = r0; r < r1; ++r) {
      const token_row_t<P>& tr = token_rows[r];
      for (size_t pi = 0; pi < tried; ++pi) *out++ = static_cast<uint8_t>(tr[preds[pi]] - least);
    }
  };
  if (n.parts > 1) {
    parallel_for(pool, threads, scratch, n.parts, threads, pack_part);
  } else {
    pack_part(0, scratch);
  }
  summary.packed_tokens = packed;
}

// Rows of a node from which its plans may be filled by token tuples.
constexpr size_t kTupleMinRows = 1024;
// The most tuples, over all groups, for which a fill by tuples pays: a
// tuple's counts are added to its predictors' counts once per plan, and the
// tuples' counts should stay in the nearest cache. With all tried
// predictors in one group, a row's one count replaces tried_count of them;
// with pairs, half of them.
constexpr size_t kRowsPerWholeTuple = 32;
constexpr size_t kMostWholeTuples = 256;
constexpr size_t kRowsPerPairTuple = 16;
constexpr size_t kMostPairTuples = 512;

// Numbers the distinct tuples of the tried tokens in slots [first, first +
// size) of the node's rows, in the order they first occur, from `base` on:
// writes each row's number into column `column` of sb.tuple_of (`groups`
// columns) and each new tuple's tokens to sb.tuple_tokens. Returns the
// count of tuples, or SIZE_MAX once it would pass `most`.
size_t number_token_tuples(const NodeSummary& summary, size_t first, size_t size, size_t base, size_t most,
                           size_t column, size_t groups, SplitSearchBuffers& sb) {
  const size_t rows = summary.rows;
  const size_t tried = summary.tried_count;
  size_t bits = 1;
  while ((size_t{1} << bits) < 2 * most) ++bits;
  const size_t slots = size_t{1} << bits;
  constexpr uint64_t kEmpty = ~uint64_t{0};  // no key: a tuple of at most 7 bytes leaves the top byte clear
  sb.tuple_keys.assign(slots, kEmpty);
  sb.tuple_ids.resize(slots);
  uint16_t* tuple_of = sb.tuple_of.data.get();
  const uint8_t* packed = summary.packed_tokens + first;
  size_t count = 0;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* tr = packed + r * tried;
    uint64_t key = 0;
    if (size == 4) {
      uint32_t k4;
      std::memcpy(&k4, tr, 4);
      key = k4;
    } else {
      for (size_t j = 0; j < size; ++j) key |= static_cast<uint64_t>(tr[j]) << (8 * j);
    }
    size_t h = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (sb.tuple_keys[h] != key && sb.tuple_keys[h] != kEmpty) h = (h + 1) & (slots - 1);
    if (sb.tuple_keys[h] == kEmpty) {
      if (count == most) return SIZE_MAX;
      sb.tuple_keys[h] = key;
      sb.tuple_ids[h] = static_cast<uint16_t>(base + count++);
      const size_t at = sb.tuple_tokens.size();
      sb.tuple_tokens.resize(at + kTupleStride, 0);
      std::memcpy(sb.tuple_tokens.data() + at, tr, size);
    }
    tuple_of[r * groups + column] = sb.tuple_ids[h];
  }
  return count;
}

// Groups the node's tried predictors for a fill by tuples: all of them in
// one group when their tuples are few enough, else in pairs (the last one
// alone for an odd count) when the pairs' tuples are. Sets the summary's
// tuple fields, or leaves tuple_of null.
void find_token_tuples(NodeSummary& summary, SplitSearchBuffers& sb) {
  const size_t rows = summary.rows;
  const size_t tried = summary.tried_count;
  if (rows < kTupleMinRows || tried < 2 || tried > 7) return;
  auto try_groups = [&](size_t size, size_t most) {
    const size_t groups = (tried + size - 1) / size;
    sb.tuple_of.ensure(rows * groups, SIZE_MAX);
    sb.tuple_tokens.clear();
    size_t total = 0;
    for (size_t g = 0; g < groups; ++g) {
      const size_t first = g * size;
      const size_t count = number_token_tuples(summary, first, std::min(size, tried - first), total, most - total, g,
                                               groups, sb);
      if (count == SIZE_MAX) return false;
      summary.group_first[g] = first;
      summary.group_begin[g] = total;
      total += count;
    }
    summary.group_first[groups] = tried;
    summary.group_begin[groups] = total;
    summary.tuple_groups = groups;
    summary.tuple_count = total;
    summary.tuple_of = sb.tuple_of.data.get();
    summary.tuple_tokens = sb.tuple_tokens.data();
    return true;
  };
  if (try_groups(tried, std::min(rows / kRowsPerWholeTuple, kMostWholeTuples))) return;
  if (tried >= 3) try_groups(2, std::min(rows / kRowsPerPairTuple, kMostPairTuples));
}

// Lays out the counts of the node's plans once they are built: the bin
// stride, the occurring tokens' offsets and, for a node whose plans are
// filled row by row outside the row-chunk mode, every row's count offsets
// when they fit 16 bits.
template <class P>
void lay_out_plan_counts(const NodeRows<P>& n, NodeSummary& summary, SplitSearchBuffers& sb, ThreadPool& pool,
                         size_t threads, WorkerScratch& scratch) {
  size_t stride = 1;
  for (const PropertySplitPlan& plan : sb.plans) stride = std::max<size_t>(stride, plan.count + 1);
  summary.bin_stride = stride;
  for (OccurringToken& o : sb.occurring) o.index = static_cast<uint32_t>(o.index * stride);
  summary.slot_offsets = nullptr;
  if (summary.tuple_of != nullptr) {
    // At most kMostPairTuples tuples of at most 33 bins: every start fits.
    static_assert(kMostPairTuples * (kMaxCandidates + 1) <= UINT16_MAX && kMostWholeTuples <= kMostPairTuples);
    uint16_t* at = summary.tuple_of;
    for (size_t i = 0; i < n.rows * summary.tuple_groups; ++i) at[i] = static_cast<uint16_t>(at[i] * stride);
    return;
  }
  const size_t tried = summary.tried_count;
  const size_t range = summary.token_range;
  if (sb.plans.empty() || n.rows >= kRowChunkMinRows || tried * range * stride > size_t{1} << 16) return;
  sb.slot_offsets.ensure(n.rows * tried, SIZE_MAX);
  uint16_t* offsets = sb.slot_offsets.data.get();
  const uint8_t* packed = summary.packed_tokens;
  // Slot pi's offsets are pi x range x stride plus the token's x stride
  // (every one below 2^16), added in 16 bits so that the loops can vectorise.
  std::array<uint16_t, NUM_MA_PREDS> slot_base{};
  for (size_t pi = 0; pi < tried; ++pi) slot_base[pi] = static_cast<uint16_t>(pi * range * stride);
  const uint16_t stride16 = static_cast<uint16_t>(stride);
  auto offset_part = [&, offsets, packed, tried, slot_base, stride16](size_t c, WorkerScratch&) {
    const size_t r0 = row_part_begin(n.rows, c, n.parts);
    const size_t r1 = row_part_begin(n.rows, c + 1, n.parts);
    const std::array<uint16_t, NUM_MA_PREDS> base = slot_base;
    const uint16_t s16 = stride16;
    if (tried == 4) {
      for (size_t i = r0 * 4; i < r1 * 4; i += 4) {
        for (size_t pi = 0; pi < 4; ++pi)
          offsets[i + pi] = static_cast<uint16_t>(base[pi] + static_cast<uint16_t>(packed[i + pi] * s16));
      }
      return;
    }
    for (size_t r = r0; r < r1; ++r) {
      for (size_t pi = 0; pi < tried; ++pi) {
        const size_t i = r * tried + pi;
        offsets[i] = static_cast<uint16_t>(base[pi] + static_cast<uint16_t>(packed[i] * s16));
      }
    }
  };
  if (n.parts > 1) {
    parallel_for(pool, threads, scratch, n.parts, threads, offset_part);
  } else {
    offset_part(0, scratch);
  }
  summary.slot_offsets = offsets;
}

// The least and greatest values of N columns over the rows met so far.
template <class T, size_t N>
struct ColumnBounds {
  // Plain arrays: an unoptimised or instrumented build would otherwise make
  // a call for each subscript of each row met.
  T l[N];
  T h[N];
  // No rows met yet.
  ColumnBounds() {
    std::fill_n(l, N, std::numeric_limits<T>::max());
    std::fill_n(h, N, std::numeric_limits<T>::min());
  }
  // The first row's values met.
  explicit ColumnBounds(const T* first) {
    for (size_t c = 0; c < N; ++c) l[c] = h[c] = first[c];
  }
  // Meets one row's values v.
  [[gnu::always_inline]] void widen(const T* v) {
    for (size_t c = 0; c < N; ++c) {  // plain loops, so that they vectorise
      l[c] = v[c] < l[c] ? v[c] : l[c];
      h[c] = v[c] > h[c] ? v[c] : h[c];
    }
  }
  // Gives the bounds of column c as those of property property_of(c).
  template <class PropertyOf>
  [[gnu::always_inline]] void store(PropertyOf property_of, std::array<int32_t, NUM_MA_PROPS>& lo,
                                    std::array<int32_t, NUM_MA_PROPS>& hi) const {
    for (size_t c = 0; c < N; ++c) {
      lo[property_of(c)] = l[c];
      hi[property_of(c)] = h[c];
    }
  }
};

// The columns of one packed row of type Row.
template <class Row>
[[gnu::always_inline]] inline std::array<typename Row::value_type, std::tuple_size_v<Row>> decode_packed_row(
    const uint8_t* row) {
  std::array<typename Row::value_type, std::tuple_size_v<Row>> v;
#pragma GCC unroll 18
  for (size_t c = 0; c < v.size(); ++c) {
    if (!Row::derived_column(c)) v[c] = Row::decode(row + Row::column_byte(c), Row::column_shift(c));
  }
  if constexpr (Row::kDerivesGradients) {
    v[7] = static_cast<typename Row::value_type>(v[5] - v[9]);
    v[8] = static_cast<typename Row::value_type>(v[7] - v[4]);
  }
  return v;
}

// Column c as its own property.
inline size_t same_column(size_t c) { return c; }

// The sampled columns of the absolute-value properties among the first
// STORED, from their signed partners' sampled columns (m values each), with
// their bounds.
template <size_t STORED, class T>
void derive_absolute_columns(T* out, size_t m, std::array<int32_t, NUM_MA_PROPS>& lo,
                             std::array<int32_t, NUM_MA_PROPS>& hi) {
  for (uint32_t p = 0; p < STORED; ++p) {
    if (!absolute_property(p)) continue;
    const size_t from = kNarrowStoredProperty[kNarrowPropertyColumn[p]];
    const T* src = out + from * m;
    T* dst = out + p * m;
    T least = std::numeric_limits<T>::max();
    T most = 0;
    for (size_t at = 0; at < m; ++at) {
      T v;
      if constexpr (std::is_same_v<T, int16_t>) {
        v = static_cast<T>(src[at] < 0 ? -src[at] : src[at]);
      } else {
        v = absolute_value(src[at]);
      }
      dst[at] = v;
      least = v < least ? v : least;
      most = v > most ? v : most;
    }
    lo[p] = least;
    hi[p] = most;
  }
}

// Every k-th row's values of the first STORED properties (rows of `stride`
// values from `data`), m rows in all: property p's values into column p of
// `out` (m values a column), and each property's least and greatest value.
// One pass over the rows, rather than one per property. NARROW: the rows keep
// the columns of narrow or short rows, whose first COLUMNS values are properties
// kNarrowStoredProperty[0..COLUMNS), the absolute values being derived
// afterwards from their signed partners' columns.
template <size_t STORED, bool NARROW, class T>
void sample_property_columns(const T* data, size_t stride, size_t k, size_t m, T* out,
                             std::array<int32_t, NUM_MA_PROPS>& lo, std::array<int32_t, NUM_MA_PROPS>& hi) {
  constexpr size_t COLUMNS =
      !NARROW ? STORED : (STORED == NUM_MA_PROPS ? NUM_NARROW_STORED_PROPS : NUM_SHORT_STORED_PROPS);
  constexpr auto property_of = [](size_t c) -> size_t { return NARROW ? kNarrowStoredProperty[c] : c; };
  ColumnBounds<T, COLUMNS> bounds(data);
  const size_t step = k * stride;
  const T* row = data;
  // Sampled rows lie apart, beyond the reach of the hardware's prefetching:
  // each is fetched a few rows ahead of its turn.
  constexpr size_t kAhead = 8;
  auto take_row = [&](const T* r, size_t at) {
    if (k > 1 && at + kAhead < m) {
      const T* next = r + kAhead * step;
      __builtin_prefetch(next);
      __builtin_prefetch(next + stride - 1);
    }
    bounds.widen(r);
  };
  // Rows are transposed a group at a time: each column's values of the
  // group are stored together, from row pointers held in registers, rather
  // than each value's place in the columns worked out on its own.
  constexpr size_t kGroup = 8;
  size_t at = 0;
  for (; at + kGroup <= m; at += kGroup, row += kGroup * step) {
    const T* rows[kGroup];
    for (size_t j = 0; j < kGroup; ++j) {
      rows[j] = row + j * step;
      take_row(rows[j], at + j);
    }
#pragma GCC unroll 24
    for (size_t c = 0; c < COLUMNS; ++c) {
      T* o = out + property_of(c) * m + at;
      for (size_t j = 0; j < kGroup; ++j) o[j] = rows[j][c];
    }
  }
  for (; at < m; ++at, row += step) {
    take_row(row, at);
    for (size_t c = 0; c < COLUMNS; ++c) out[property_of(c) * m + at] = row[c];
  }
  bounds.store(property_of, lo, hi);
  if constexpr (NARROW) derive_absolute_columns<STORED>(out, m, lo, hi);
}

// The same for packed rows of type Row, read as the rows of the same columns
// at 16 or 32 bits. The bounds are taken from the columns once they are
// written (a few vector operations per column): taken from each row as it is
// decoded, they would not stay in registers beside its values.
template <size_t STORED, class Row>
void sample_packed_columns(const uint8_t* data, size_t k, size_t m, typename Row::value_type* out,
                           std::array<int32_t, NUM_MA_PROPS>& lo, std::array<int32_t, NUM_MA_PROPS>& hi) {
  using T = typename Row::value_type;
  constexpr size_t N = std::tuple_size_v<Row>;
  const size_t step = k * Row::kBytes;
  const uint8_t* row = data;
  for (size_t at = 0; at < m; ++at, row += step) {
    const std::array<T, N> v = decode_packed_row<Row>(row);
#pragma GCC unroll 18
    for (size_t c = 0; c < N; ++c) out[kNarrowStoredProperty[c] * m + at] = v[c];
  }
  for (size_t c = 0; c < N; ++c) {
    const T* column = out + kNarrowStoredProperty[c] * m;
    T least = std::numeric_limits<T>::max();
    T most = std::numeric_limits<T>::min();
    for (size_t at = 0; at < m; ++at) {
      least = column[at] < least ? column[at] : least;
      most = column[at] > most ? column[at] : most;
    }
    lo[kNarrowStoredProperty[c]] = least;
    hi[kNarrowStoredProperty[c]] = most;
  }
  derive_absolute_columns<STORED>(out, m, lo, hi);
}

// The buffer of sampled values of type T.
template <class T>
std::vector<T, UnsetAllocator<T>>& sampled_columns_of(SplitSearchBuffers& sb) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return sb.narrow_sampled_columns;
  } else {
    return sb.sampled_columns;
  }
}

// The step between the rows whose values the plans are taken from: every
// row below 2048 rows, so that the sampled columns are then the node's
// whole columns.
size_t plan_sample_step(size_t rows) {
  size_t k = std::max<size_t>(1, rows >> 10);
  if (rows >= 2048 && k % 2 == 0) ++k;
  return k;
}

// The first plan in `plans` whose property's column of the m sampled values
// (property-major at `columns`, bounds lo and hi) equals property p's, or
// kNoTwin.
template <class T>
uint8_t planned_twin(const T* columns, size_t m, const std::vector<PropertySplitPlan>& plans, uint32_t p,
                     const std::array<int32_t, NUM_MA_PROPS>& lo, const std::array<int32_t, NUM_MA_PROPS>& hi) {
  const T* column = columns + static_cast<size_t>(p) * m;
  for (size_t i = 0; i < plans.size(); ++i) {
    const uint32_t q = plans[i].property;
    if (lo[q] != lo[p] || hi[q] != hi[p]) continue;
    if (std::memcmp(columns + static_cast<size_t>(q) * m, column, m * sizeof(T)) == 0) return static_cast<uint8_t>(i);
  }
  return kNoTwin;
}

// One plan per property with at least one candidate split value, taken from
// a sample of the node's values; the weighted predictor's error property last.
// `values` reads the node's rows in place.
template <class View>
void build_split_plans(const TreeLearnParams& params, const View& values, size_t rows, SplitSearchBuffers& sb) {
  std::array<uint32_t, NUM_MA_PROPS> order{};
  size_t props = 0;
  // A property that is not stored has one value and so no split candidate.
  for (uint32_t p = 0; p < values.stored_props; ++p)
    if (p != MA_PROP_WP_MAX_ERROR) order[props++] = p;
  if (params.wp_allowed) order[props++] = MA_PROP_WP_MAX_ERROR;
  const size_t k = plan_sample_step(rows);
  const size_t max_cands = std::min<uint64_t>(params.split_candidates, kMaxCandidates);
  std::vector<PropertySplitPlan>& plans = sb.plans;
  plans.clear();
  const size_t m = (rows + k - 1) / k;
  if (m < 2) return;
  const size_t stored = values.stored_props;
  using T = std::remove_cvref_t<decltype(values.column(0)[0])>;
  // Narrow, short, compact and compact short rows keep each property where
  // rows_view says.
  const bool narrow = values.row_columns != nullptr;
  TROVEX_CHECK(values.slots == nullptr && values.prop_stride == 1 &&
                   (narrow ? values.row_columns == kNarrowPropertyColumn.data() &&
                                 values.absolute == (kAbsoluteProperties & ((uint64_t{1} << stored) - 1))
                           : values.row_stride >= stored),
               "the plans are taken from the rows");
  std::vector<T, UnsetAllocator<T>>& sampled = sampled_columns_of<T>(sb);
  sampled.resize(stored * m);
  std::array<int32_t, NUM_MA_PROPS> lo{};
  std::array<int32_t, NUM_MA_PROPS> hi{};
  auto sample = [&]<size_t STORED>() {
    if constexpr (is_packed_view<View>) {
      constexpr size_t kColumns = STORED == NUM_MA_PROPS ? NUM_NARROW_STORED_PROPS : NUM_SHORT_STORED_PROPS;
      sample_packed_columns<STORED, typename View::template RowOf<kColumns>>(values.data, k, m, sampled.data(), lo,
                                                                              hi);
    } else {
      if (narrow) {
        sample_property_columns<STORED, true>(values.data, values.row_stride, k, m, sampled.data(), lo, hi);
        return;
      }
      sample_property_columns<STORED, false>(values.data, values.row_stride, k, m, sampled.data(), lo, hi);
    }
  };
  if (stored == NUM_MA_PROPS) {
    sample.template operator()<NUM_MA_PROPS>();
  } else {
    TROVEX_CHECK(stored == NUM_SHORT_MA_PROPS, "rows store all properties or the first 16");
    sample.template operator()<NUM_SHORT_MA_PROPS>();
  }
  for (size_t oi = 0; oi < props; ++oi) {
    const uint32_t prop = order[oi];
    if (lo[prop] == hi[prop]) continue;  // one value: no candidate
    // Taken from every row, a column equal to that of a plan before it gives
    // the same candidates, counts and cost, and an equal cost never beats
    // the earlier plan's: it is not planned. From a sample, the plan notes
    // its twin, whose cost is its own where all rows agree too.
    const uint8_t twin = planned_twin(sampled.data(), m, plans, prop, lo, hi);
    if (k == 1 && twin != kNoTwin) continue;
    detail::sorted_distinct_values(sampled.data() + prop * m, m, lo[prop], hi[prop], sb.sampled, sb.seen);
    const size_t d = sb.sampled.size();
    const size_t n = std::min(max_cands, d - 1);
    if (n == 0) continue;
    PropertySplitPlan plan;
    plan.property = static_cast<uint8_t>(prop);
    plan.count = static_cast<uint32_t>(n);
    for (size_t j = 0; j < n; ++j) plan.candidates[j] = sb.sampled[j * (d - 1) / n];
    for (size_t j = n; j < kMaxCandidates; ++j) plan.candidates[j] = std::numeric_limits<int32_t>::max();
    plan.bounded = k == 1;
    plan.least = lo[prop];
    plan.most = hi[prop];
    plan.twin = twin;
    plans.push_back(plan);
  }
}

// The least and greatest stored value of each of the first COLUMNS columns
// of rows of `stride` values, over the rows.
template <size_t COLUMNS, class T>
void stored_column_ranges(const T* data, size_t stride, size_t rows, std::array<int32_t, NUM_MA_PROPS>& lo,
                          std::array<int32_t, NUM_MA_PROPS>& hi) {
  ColumnBounds<T, COLUMNS> bounds(data);
  for (size_t r = 1; r < rows; ++r) bounds.widen(data + r * stride);
  bounds.store(same_column, lo, hi);
}

// The same over packed rows of type Row.
template <class Row>
void packed_column_ranges(const uint8_t* data, size_t rows, std::array<int32_t, NUM_MA_PROPS>& lo,
                          std::array<int32_t, NUM_MA_PROPS>& hi) {
  ColumnBounds<typename Row::value_type, std::tuple_size_v<Row>> bounds;
  for (size_t r = 0; r < rows; ++r) bounds.widen(decode_packed_row<Row>(data + r * Row::kBytes).data());
  bounds.store(same_column, lo, hi);
}

// Bounds of the values of property p in the node's rows read in place
// (`lo` and `hi` per stored column): those of its column, or, for an
// absolute value of a signed column, bounds that hold every absolute value.
template <class View>
std::pair<int64_t, int64_t> property_value_bounds(const View& values, uint32_t p,
                                                  const std::array<int32_t, NUM_MA_PROPS>& lo,
                                                  const std::array<int32_t, NUM_MA_PROPS>& hi) {
  const size_t c = values.row_columns != nullptr ? values.row_columns[p] : p;
  const int64_t l = lo[c];
  const int64_t h = hi[c];
  if (!values.absolute_of(p) || l >= 0) return {l, h};
  if (h <= 0) return {-h, -l};
  return {0, std::max(-l, h)};
}

// Row-chunk mode of the plan scoring, for large nodes: every chunk job fills
// all plans from its rows; the chunks' counts are added and the plans scored
// in property order.
template <class View>
void score_plans_by_row_chunks(const NodeSummary& summary, const View& values, size_t rows,
                               SplitSearchBuffers& sb, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  std::vector<PropertySplitPlan>& plans = sb.plans;
  const size_t tried = summary.tried_count;
  // The bounds of every stored column (one pass over the rows): a plan's
  // table covers its property's whole bounds where they span no more than
  // a table over its candidates may, so that no value is clamped.
  std::array<int32_t, NUM_MA_PROPS> lo{};
  std::array<int32_t, NUM_MA_PROPS> hi{};
  bool bounded = rows != 0 && values.slots == nullptr && values.prop_stride == 1;
  if constexpr (is_packed_view<View>) {
    if (bounded && values.stored_props == NUM_MA_PROPS) {
      packed_column_ranges<typename View::template RowOf<NUM_NARROW_STORED_PROPS>>(values.data, rows, lo, hi);
    } else if (bounded) {
      packed_column_ranges<typename View::template RowOf<NUM_SHORT_STORED_PROPS>>(values.data, rows, lo, hi);
    }
  } else if (bounded) {
    switch (values.row_stride) {
      case NUM_MA_PROPS: stored_column_ranges<NUM_MA_PROPS>(values.data, values.row_stride, rows, lo, hi); break;
      case NUM_NARROW_STORED_PROPS:
        stored_column_ranges<NUM_NARROW_STORED_PROPS>(values.data, values.row_stride, rows, lo, hi);
        break;
      case NUM_SHORT_STORED_PROPS:
        stored_column_ranges<NUM_SHORT_STORED_PROPS>(values.data, values.row_stride, rows, lo, hi);
        break;
      default: bounded = false; break;
    }
  }
  size_t table_bytes = 0;
  size_t counts = 0;
  for (PropertySplitPlan& plan : plans) {
    plan.table = plan_uses_table(plan, rows);
    plan.whole = false;
    plan.table_at = table_bytes;
    if (plan.table) {
      size_t bytes = static_cast<size_t>(static_cast<int64_t>(plan.candidates[plan.count - 1]) -
                                         static_cast<int64_t>(plan.candidates[0])) + 2;
      if (bounded) {
        const auto [l, h] = property_value_bounds(values, plan.property, lo, hi);
        const uint64_t whole_span = static_cast<uint64_t>(h - l) + 1;
        if (whole_span <= 65536 && whole_span <= 4 * rows + 256 && plan.candidates[0] >= l &&
            plan.candidates[plan.count - 1] <= h) {
          plan.whole = true;
          plan.whole_lo = l;
          plan.whole_hi = h;
          bytes = static_cast<size_t>(whole_span);
        }
      }
      table_bytes += bytes;
    }
    plan.counts_at = counts;
    counts += tried * summary.token_range * summary.bin_stride + plan.count + 1;
  }
  if (sb.tables.size() < table_bytes) sb.tables.resize(table_bytes);
  for (const PropertySplitPlan& plan : plans) {
    if (!plan.table) continue;
    uint8_t* out = sb.tables.data() + plan.table_at;
    if (plan.whole) {
      build_whole_bin_table(plan, plan.whole_lo, plan.whole_hi, out);
    } else {
      build_bin_table(plan, out);
    }
  }
  const size_t chunks = std::max<size_t>(1, std::min<size_t>(rows >> 13, threads));
  reserve_rows(sb.chunk_counts, chunks * counts);
  sb.chunk_counts.assign(chunks * counts, 0);
  parallel_for(pool, threads, scratch, chunks, threads, [&](size_t c, WorkerScratch&) {
    uint32_t* base = sb.chunk_counts.data() + c * counts;
    const size_t r0 = row_part_begin(rows, c, chunks);
    const size_t r1 = row_part_begin(rows, c + 1, chunks);
    for (size_t b0 = r0; b0 < r1; b0 += kChunkBlockRows) {
      const size_t b1 = std::min(r1, b0 + kChunkBlockRows);
      for (const PropertySplitPlan& plan : plans) {
        const BinLookup lookup{plan.table ? sb.tables.data() + plan.table_at : nullptr, plan.whole, plan.whole_lo};
        fill_plan(plan, summary, lookup, values, b0, b1,
                  base + plan.counts_at, nullptr);
      }
    }
  });
  uint32_t* sum = sb.chunk_counts.data();
  for (size_t c = 1; c < chunks; ++c) {
    const uint32_t* part = sb.chunk_counts.data() + c * counts;
    for (size_t i = 0; i < counts; ++i) sum[i] += part[i];
  }
  for (size_t i = 0; i < plans.size(); ++i) {
    uint32_t* hist = sum + plans[i].counts_at;
    uint32_t* bins = hist + tried * summary.token_range * summary.bin_stride;
    bins_from_counts(plans[i], summary, hist, bins);
    sb.scored[i] = score_plan(plans[i], summary, hist, bins);
  }
  // Only the few largest nodes are searched so, and their chunks' counts
  // (megabytes with many tried predictors and tokens) would otherwise be held
  // by the thread through the rest of the growth.
  std::vector<uint32_t>().swap(sb.chunk_counts);
  std::vector<uint8_t>().swap(sb.tables);
}

}  // namespace

namespace {

// The split search of find_best_split_in once the node is summarised. The
// plans are scored in batches of `batch` (every plan at once in row-chunk
// mode), each after prepare_batch(first, last, true) has made its values
// readable. A batch whose plans are scored side by side is instead laid out
// by prepare_batch(first, last, false), and the job that scores plan j first
// makes its values readable with prepare_plan(first, j - first): one pool
// round per batch.
template <class View, class PrepareBatch, class PreparePlan>
SplitCandidate search_node_splits(const TreeLearnParams& params, const NodeSummary& summary, const View& values,
                                  size_t rows, float leaf_cost, SplitCandidate result, SplitSearchBuffers& sb,
                                  ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t batch,
                                  PrepareBatch&& prepare_batch, PreparePlan&& prepare_plan) {
  const std::vector<PropertySplitPlan>& plans = sb.plans;

  std::vector<std::optional<std::pair<int32_t, float>>>& scored = sb.scored;
  scored.assign(plans.size(), std::nullopt);
  if (rows >= kRowChunkMinRows) {
    prepare_batch(size_t{0}, plans.size(), true);
    score_plans_by_row_chunks(summary, values, rows, sb, pool, threads, scratch);
  }
  if constexpr (is_packed_view<View>) {
    // Packed rows are read in place in row-chunk mode only (smaller nodes
    // are searched on their sampled columns or a column copy): no per-plan
    // reader of them is built, whose code would only take room.
    TROVEX_CHECK(rows >= kRowChunkMinRows || plans.empty(), "packed rows are searched in place in row chunks only");
  } else {
    // A plan whose twin's column is in the batch too (a column copy) and
    // equal to its own in every row would cost what its twin costs, and an
    // equal cost never beats the twin's: it is left unscored.
    std::vector<size_t> deferred;
    for (size_t first = 0; rows < kRowChunkMinRows && first < plans.size(); first += batch) {
      const size_t last = std::min(plans.size(), first + batch);
      const auto twin_in_batch = [&](size_t i) {
        return plans[i].twin != kNoTwin && plans[i].twin >= first && values.row_stride == 1;
      };
      const auto same_as_twin = [&](size_t i) {
        return std::memcmp(values.column(plans[plans[i].twin].property), values.column(plans[i].property),
                           rows * sizeof(*values.column(0))) == 0;
      };
      if (rows < 1024 || threads < 2) {
        prepare_batch(first, last, true);
        PlanBuffers& pb = scratch.part<PlanBuffers>();
        for (size_t i = first; i < last; ++i) {
          if (twin_in_batch(i) && same_as_twin(i)) continue;
          scored[i] = fill_and_score_plan(plans[i], summary, values, pb);
        }
      } else {
        prepare_batch(first, last, false);
        parallel_for(pool, threads, scratch, last - first, threads, [&](size_t j, WorkerScratch& s) {
          prepare_plan(first, j);
          // Compared once every column of the batch is written.
          if (twin_in_batch(first + j)) return;
          scored[first + j] = fill_and_score_plan(plans[first + j], summary, values, s.part<PlanBuffers>());
        });
        deferred.clear();
        for (size_t i = first; i < last; ++i)
          if (twin_in_batch(i) && !same_as_twin(i)) deferred.push_back(i);
        if (!deferred.empty()) {
          parallel_for(pool, threads, scratch, deferred.size(), threads, [&](size_t j, WorkerScratch& s) {
            scored[deferred[j]] = fill_and_score_plan(plans[deferred[j]], summary, values, s.part<PlanBuffers>());
          });
        }
      }
    }
  }

  std::optional<size_t> best;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!scored[i]) continue;
    if (!best || scored[i]->second < scored[*best]->second) best = i;
  }
  if (best) {
    const float gain = (leaf_cost - scored[*best]->second) - params.split_threshold;
    if (gain > 0.0f) {
      result.has_split = 1;
      result.property = plans[*best].property;
      result.split_value = scored[*best]->first;
      result.gain = gain;
    }
  }
  return result;
}

template <class P>
SplitCandidate find_best_split_in(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                                  std::span<const P> properties, std::span<const token_row_t<P>> tokens, uint16_t depth,
                                  int32_t offset, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  const TreeLearnParams& params = state.params;
  const size_t rows = properties.size();
  TROVEX_CHECK(tokens.size() == rows, "property rows and token rows must match");
  SplitCandidate result;
  result.row_begin = row_begin;
  result.row_end = row_end;
  result.node = node;
  result.depth = depth;

  const uint64_t buckets = params.histogram_buckets;
  TROVEX_CHECK(rows == 0 || buckets != 0, "chunk size must be non-zero");
  SplitSearchBuffers& sb = scratch.part<SplitSearchBuffers>();

  NodeRows<P> n;
  n.properties = properties;
  n.tokens = tokens;
  n.rows = rows;
  const bool parallel_prep = threads >= 2 && rows >= kParallelPrepMinRows;
  n.parts = parallel_prep ? std::max<size_t>(1, std::min<size_t>(threads, rows >> 12)) : 1;
  n.columns = rows >= kColumnMinRows && rows < kRowChunkMinRows;
  count_node_histogram(n, buckets, sb, pool, threads, scratch);

  NodeSummary summary;
  summary.rows = rows;
  const std::array<float, NUM_MA_PREDS> costs = price_leaf(params, sb.node_hist, offset, summary, result);
  const float leaf_cost = result.leaf_cost;
  if (depth > kMaxSearchDepth || rows < params.min_rows_to_split || !(leaf_cost > params.split_threshold)) {
    return result;
  }
  if (choose_tried_predictors(params, costs, summary) == 0) return result;
  summarise_tried_tokens(n, buckets, summary, sb, pool, threads, scratch);
  if (rows < kRowChunkMinRows) find_token_tuples(summary, sb);

  using Value = typename P::value_type;
  // The plans are taken from the rows (the same values a column copy holds).
  decltype(rows_view(properties)) values;
  if (rows != 0) values = rows_view(properties);
  build_split_plans(params, values, rows, sb);
  lay_out_plan_counts(n, summary, sb, pool, threads, scratch);
  if (plan_sample_step(rows) == 1 && !sb.plans.empty()) {
    // The plans were taken from every row: the sampled columns are the
    // node's columns, absolute values taken, and the plans read them as
    // they would a column copy.
    PropertyView<Value> sampled;
    sampled.data = sampled_columns_of<Value>(sb).data();
    sampled.row_stride = 1;
    sampled.prop_stride = rows;
    result = search_node_splits(params, summary, sampled, rows, leaf_cost, result, sb, pool, threads, scratch,
                                sb.plans.size(), [](size_t, size_t, bool) {}, [](size_t, size_t) {});
  } else if (n.columns) {
    // Nodes of a growth on several threads are searched side by side, each
    // thread with its own copy.
    const size_t share = column_copy_share(pool.thread_count());
    const size_t batch = plans_per_column_copy(rows, sizeof(Value), sb.plans.size(), share);
    const PropertyView<Value> columns{column_copy_room<Value>(sb, rows, batch, share).data.get(), 1, rows,
                                      sb.column_slots.data()};
    result = search_node_splits(params, summary, columns, rows, leaf_cost, result, sb, pool, threads, scratch, batch,
                                [&](size_t first, size_t last, bool write) {
                                  write_plan_columns(n, first, last, sb, pool, threads, scratch, write);
                                },
                                [&](size_t first, size_t i) { write_plan_column(n, first, i, sb); });
  } else {
    result = search_node_splits(params, summary, values, rows, leaf_cost, result, sb, pool, threads, scratch,
                                std::max<size_t>(1, sb.plans.size()), [](size_t, size_t, bool) {},
                                [](size_t, size_t) {});
  }
  release_large_node_copies(pool.thread_count(), sb);
  return result;
}

}  // namespace

template <class P>
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const P> properties, std::span<const token_row_t<P>> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch) {
  return find_best_split_in(state, node, row_begin, row_end, properties, tokens, depth, offset, pool, threads,
                            scratch);
}

namespace detail {
// The search over every stored form, made here for the header's callers.
template <class Forms>
struct SplitSearchInstances;
template <class... P>
struct SplitSearchInstances<RowForms<P...>> {
  static constexpr std::tuple table{&find_best_split<P>...};
};
template struct SplitSearchInstances<AllRowForms>;
}  // namespace detail


void release_split_search_buffers(WorkerScratch& scratch) {
  if (scratch.has_part<SplitSearchBuffers>()) scratch.part<SplitSearchBuffers>() = SplitSearchBuffers{};
  if (scratch.has_part<PlanBuffers>()) scratch.part<PlanBuffers>() = PlanBuffers{};
}


}  // namespace trovex
