/*
 * Turns the quantised levels of a block into entropy-coder tokens and chooses how the 30 raw block
 * contexts share clusters. Tokens start with raw contexts; their symbols are counted in
 * AcContextHistograms, cluster_block_contexts turns the counts into a BlockContextMap,
 * remap_ac_streams applies it to the stored streams and write_block_context_map puts it in the
 * codestream. Counting must come before remapping, since the histograms are indexed by raw
 * context. Token output and token pricing share one walk over the levels, so a price covers
 * exactly the tokens that would be written.
 */
#include "ac_context.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "check.h"
#include "entropy/context_map.h"
#include "entropy/entropy_code.h"
#include "entropy/hybrid_uint.h"

namespace trovex {

// Looks up the default context of the channel and the transform's order group, then doubles it to
// make room for the quantiser bit in the lowest place: default context 7 gives 14 without the bit
// and 15 with it. The pairing of 2m and 2m + 1 is what the clustering below relies on.
uint32_t raw_block_context(uint32_t channel, uint32_t strategy_value, bool qf_bit) {
  TROVEX_CHECK(channel <= 2, "a block context's channel is 0, 1 or 2");
  TROVEX_CHECK(strategy_value < STRATEGY_ORDER_GROUP.size(), "a transform's codestream value is at most 26");
  const uint32_t base = DEFAULT_BLOCK_CTX_MAP[BLOCK_CTX_CHANNEL_ROW[channel] * 13 + STRATEGY_ORDER_GROUP[strategy_value]];
  return 2 * base + (qf_bit ? 1 : 0);
}

// Exact below 8, in steps of two up to 63, then one bucket for the rest: 7 gives 7, 8 and 9 give
// 8, 63 gives 35 and 64 gives 36. The ranges join without a gap, so there are 37 buckets.
uint32_t nonzero_count_bucket(uint32_t predicted) {
  if (predicted < 8) return predicted;
  if (predicted < 64) return 4 + predicted / 2;
  return 36;
}

namespace {

uint32_t log2_of(uint32_t covered) {
  // The count of trailing zeros equals the logarithm only for a power of two, and the builtin is
  // undefined for 0. A count of 4 gives 2.
  TROVEX_CHECK(covered != 0 && (covered & (covered - 1)) == 0, "a transform covers a power-of-two block count");
  return static_cast<uint32_t>(__builtin_ctz(covered));
}

// Walks the coefficient tokens of one block: f(context, value) for each.
template <class F>
void for_each_coefficient_token(std::span<const int32_t> levels, const BlockTokenContext& ctx, uint32_t nonzero_count,
                                F&& f) {
  const size_t n = ctx.order.size();
  TROVEX_CHECK(levels.size() >= n, "the levels cover the order");
  // The first llf_count positions of the order are not coded here. A block without nonzeros, or
  // with nothing past those positions, yields no coefficient token.
  if (nonzero_count == 0 || ctx.llf_count >= n) return;
  const uint32_t log2_covered = log2_of(ctx.llf_count);
  uint32_t remaining = nonzero_count;
  // The first coefficient has no predecessor, so the density of the block stands in for it: with n
  // = 64, up to 4 nonzeros count as a preceding nonzero level and 5 or more do not.
  bool prev = uint64_t{remaining} <= n / 16;
  // The walk stops after the last nonzero, so trailing zeros get no token: levels 5, 0, -1, 0, ...
  // with a count of 2 give three tokens. nonzero_count must match the nonzeros from llf_count on;
  // if it is too small, later levels are dropped.
  for (size_t i = ctx.llf_count; i < n && remaining > 0; ++i) {
    const uint32_t pos = ctx.order[i];
    TROVEX_CHECK(pos < n, "an order position lies inside the block");
    const int32_t v = levels[pos];
    // The context uses remaining and prev as they were before this level, because a decoder knows
    // no more at this point. Updating them earlier would break decoding.
    f(ctx.coeff_context_base + zero_density_context(static_cast<uint32_t>(i), remaining, log2_covered, prev),
      pack_signed_level(v));
    prev = v != 0;
    remaining -= prev ? 1 : 0;
  }
}

}  // namespace

void append_block_ac_tokens(std::span<const int32_t> levels, const BlockTokenContext& ctx, uint32_t nonzero_count,
                            std::vector<Token>& out) {
  // The count goes first, as a decoder needs it to know when to stop. A block of zeros consists of
  // this token alone.
  out.emplace_back(ctx.count_context, nonzero_count);
  for_each_coefficient_token(levels, ctx, nonzero_count, [&](uint32_t c, uint32_t v) { out.emplace_back(c, v); });
}

// Adds up table prices in the order append_block_ac_tokens would emit the tokens, without storing
// them. Any change to the token sequence must be made in both.
float block_ac_token_cost(std::span<const int32_t> levels, const BlockTokenContext& ctx, uint32_t nonzero_count,
                          const TokenCostTable& costs) {
  float bits = token_cost_lookup(costs, ctx.count_context, nonzero_count);
  for_each_coefficient_token(levels, ctx, nonzero_count,
                             [&](uint32_t c, uint32_t v) { bits += token_cost_lookup(costs, c, v); });
  return bits;
}

// ---------------------------------------------------------------------------
// Maps

BlockContextMap pair_block_context_map() {
  BlockContextMap m;
  // Halving drops the quantiser bit, so raw contexts 6 and 7 both land in cluster 3 and the 15
  // default contexts stay apart.
  for (uint32_t b = 0; b < AC_BLOCK_CONTEXTS; ++b) m.cluster[b] = static_cast<uint8_t>(b / 2);
  m.cluster_count = 15;
  return m;
}

BlockContextMap single_block_context_map() { return BlockContextMap{}; }

void remap_ac_streams(const BlockContextMap& map, std::span<AcTokenStream> streams) {
  remap_stored_ac_token_contexts(map.cluster, map.cluster_count, streams);
}

void write_block_context_map(const BlockContextMap& map, WorkerScratch& scratch, BitWriter& writer) {
  TROVEX_CHECK(map.qf_threshold_count <= 1, "a block-context map has at most one quantiser threshold");
  TROVEX_CHECK(map.cluster_count >= 1 && map.cluster_count <= 16, "a block-context map has 1 to 16 clusters");
  writer.write_bits(1, 0);                      // not the default map
  for (int c = 0; c < 3; ++c) writer.write_bits(4, 0);  // no LF thresholds
  writer.write_bits(4, map.qf_threshold_count);
  if (map.qf_threshold_count == 1) {
    TROVEX_CHECK(map.qf_threshold >= 1 && map.qf_threshold <= 300, "a quantiser threshold lies in 1 .. 300");
    // The threshold is stored less one, as a 2-bit range selector and an offset in that range. A
    // threshold of 20 gives t = 19, so selector 2 and 19 - 12 = 7 in five bits; the maximum of 300
    // gives t = 299 and offset 255, which just fits eight bits.
    const uint32_t t = map.qf_threshold - 1;
    if (t <= 3) {
      writer.write_bits(2, 0);
      writer.write_bits(2, t);
    } else if (t <= 11) {
      writer.write_bits(2, 1);
      writer.write_bits(3, t - 4);
    } else if (t <= 43) {
      writer.write_bits(2, 2);
      writer.write_bits(5, t - 12);
    } else {
      writer.write_bits(2, 3);
      writer.write_bits(8, t - 44);
    }
  }
  std::vector<uint8_t> entries;
  // Entries follow the default map's cells, with the quantiser half as the inner index. Without a
  // threshold a decoder cannot tell the halves apart, so only the even one is written and both
  // must share a cluster, as in pair_block_context_map.
  for (uint8_t d : DEFAULT_BLOCK_CTX_MAP) {
    TROVEX_CHECK(map.cluster[2 * d] < map.cluster_count && map.cluster[2 * d + 1] < map.cluster_count,
                 "every block context maps to a cluster below the count");
    entries.push_back(map.cluster[2 * d]);
    if (map.qf_threshold_count == 1) entries.push_back(map.cluster[2 * d + 1]);
  }
  // The entries as the context map of a code of cluster_count clusters.
  const std::vector<HybridUintConfig> configs(map.cluster_count, DEFAULT_HYBRID_CONFIG);
  EntropyCodeView view;
  view.context_map = entries;
  view.configs = configs;
  view.num_contexts = entries.size();
  write_context_map(view, scratch, writer);
}

// ---------------------------------------------------------------------------
// Clustering

void AcContextHistograms::add(std::span<const TokenStreamView> streams) {
  for_each_token(streams, [&](uint32_t context, uint32_t value) {
    TROVEX_CHECK(context < AC_RAW_CONTEXT_LIMIT, "raw AC context must be below 14850");
    ++counts[size_t{context} * 128 + hybrid_uint_encode_default(value).token];
  });
}

// Zeroes only the first ends[raw] counters of each context and leaves the others unset, which
// saves clearing the full table. The ends must cover each symbol counted later, as those from
// raise_used_ends over the same streams do.
AcContextHistograms AcContextHistograms::unset_past(std::span<const uint8_t> ends) {
  TROVEX_CHECK(ends.size() == AC_RAW_CONTEXT_LIMIT, "one used end per raw context");
  AcContextHistograms h(Unset{});
  for (size_t raw = 0; raw < AC_RAW_CONTEXT_LIMIT; ++raw) {
    std::fill_n(h.counts.begin() + static_cast<std::ptrdiff_t>(raw * 128), ends[raw], 0u);
  }
  return h;
}

void raise_used_ends(std::span<const TokenStreamView> streams, std::span<uint8_t> ends) {
  TROVEX_CHECK(ends.size() == AC_RAW_CONTEXT_LIMIT, "one used end per raw context");
  for_each_token(streams, [&](uint32_t context, uint32_t value) {
    TROVEX_CHECK(context < AC_RAW_CONTEXT_LIMIT, "raw AC context must be below 14850");
    const uint32_t symbol = hybrid_uint_encode_default(value).token;
    TROVEX_CHECK(symbol < 128, "a token's symbol is below 128");
    // An end is one past the highest symbol, so symbol 5 raises it to 6. Ends only grow, so the
    // caller starts from zeros and may call this once per group of streams.
    ends[context] = std::max<uint8_t>(ends[context], static_cast<uint8_t>(symbol + 1));
  });
}

// Scans each context's counters back from 128. It reads counters up to the top, so it needs a
// histogram whose counters are all set, not one from unset_past.
std::vector<uint8_t> AcContextHistograms::used_ends() const {
  std::vector<uint8_t> ends(AC_RAW_CONTEXT_LIMIT, 0);
  for (size_t raw = 0; raw < AC_RAW_CONTEXT_LIMIT; ++raw) {
    const uint32_t* h = &counts[raw * 128];
    size_t end = 128;
    // Most raw contexts are empty or end early: zeros are skipped eight at a time.
    while (end >= 8 && (h[end - 1] | h[end - 2] | h[end - 3] | h[end - 4] | h[end - 5] | h[end - 6] | h[end - 7] |
                        h[end - 8]) == 0) {
      end -= 8;
    }
    while (end > 0 && h[end - 1] == 0) --end;
    // If the last used symbol is 10, the steps of eight stop at 16 and the single steps at 11.
    ends[raw] = static_cast<uint8_t>(end);
  }
  return ends;
}

// Entropy in bits of the members' tokens when they share one histogram per position, summed over
// the positions. Counts 3 and 1 cost 3 * log2(4/3) + 1 * log2(4), about 3.25 bits. The cost of
// storing the code tables is not included.
double block_context_merge_costs(const AcContextHistograms& histograms, std::span<const uint8_t> members,
                                 std::span<const uint8_t> ends) {
  TROVEX_CHECK(ends.empty() || ends.size() == AC_RAW_CONTEXT_LIMIT, "one used end per raw context, or none");
  double total = 0.0;
  std::array<uint64_t, 128> sum;
  for (uint32_t i = 0; i < AC_CONTEXTS_PER_BLOCK_CONTEXT; ++i) {
    // Only the positions below the members' largest used end can be used:
    // the zeros past it would add nothing to the sums below.
    size_t end = ends.empty() ? 128 : 0;
    if (!ends.empty()) {
      for (uint8_t b : members) {
        TROVEX_CHECK(b < AC_BLOCK_CONTEXTS, "a raw block context is below 30");
        // Raw contexts have two layouts: count contexts are interleaved, with all block contexts
        // of one bucket side by side, while coefficient contexts follow in one run per block
        // context.
        const uint32_t raw = i < AC_COUNT_CONTEXTS ? AC_BLOCK_CONTEXTS * i + b
                                                   : AC_RAW_COUNT_LIMIT + AC_COEFF_CONTEXTS * b + (i - AC_COUNT_CONTEXTS);
        end = std::max<size_t>(end, ends[raw]);
      }
      if (end <= 1) continue;  // at most one symbol used
    }
    // Only the part below end is cleared and read; the rest of sum holds leftovers of earlier
    // positions. No member's end exceeds end, so the additions stay inside the cleared part.
    std::fill(sum.begin(), sum.begin() + static_cast<std::ptrdiff_t>(end), 0);
    for (uint8_t b : members) {
      TROVEX_CHECK(b < AC_BLOCK_CONTEXTS, "a raw block context is below 30");
      const uint32_t raw = i < AC_COUNT_CONTEXTS ? AC_BLOCK_CONTEXTS * i + b
                                                 : AC_RAW_COUNT_LIMIT + AC_COEFF_CONTEXTS * b + (i - AC_COUNT_CONTEXTS);
      const uint32_t* h = &histograms.counts[size_t{raw} * 128];
      // Each member only up to its own end: past it the counts may be unset.
      const size_t member_end = ends.empty() ? 128 : ends[raw];
      for (size_t s = 0; s < member_end; ++s) sum[s] += h[s];
    }
    uint64_t n = 0;
    size_t used = 0;
    for (size_t s = 0; s < end; ++s) {
      n += sum[s];
      used += sum[s] != 0 ? 1 : 0;
    }
    // A single used symbol has zero entropy, so it adds nothing.
    if (used <= 1) continue;
    const double log_n = std::log2(static_cast<double>(n));
    for (size_t s = 0; s < end; ++s) {
      const uint64_t c = sum[s];
      if (c != 0) total += static_cast<double>(c) * (log_n - std::log2(static_cast<double>(c)));
    }
  }
  return total;
}

namespace {

// Numbers of default contexts, doubled before use to get raw ones: {8, 9} proposes joining the
// groups that hold raw contexts 16 and 18.
constexpr std::array<std::pair<uint8_t, uint8_t>, 4> MERGE_CANDIDATES = {{{10, 11}, {8, 9}, {12, 13}, {13, 14}}};
constexpr double SPLIT_THRESHOLD_BITS = 1040.0;
constexpr double MERGE_SURCHARGE_BITS = 390.0;
constexpr double GAIN_FACTOR = 4.0;
constexpr double MINIMUM_TOTAL_GAIN_BITS = 4096.0;
constexpr size_t MAX_CLUSTERS = 16;

struct ContextGroup {
  std::vector<uint8_t> members;
  double cost = 0.0;
  // One bit per raw context; all 30 fit in 32 bits. The value does not depend on member order, so
  // it can identify a group.
  uint32_t mask() const {
    uint32_t m = 0;
    for (uint8_t b : members) m |= 1u << b;
    return m;
  }
  bool is_pair() const { return members.size() == 2 && members[0] % 2 == 0 && members[1] == members[0] + 1; }
  // Compares neighbours in the list, so it depends on members being kept in pair order. Joining
  // two such lists end to end preserves that.
  bool whole_pairs() const {
    if (members.size() % 2 != 0) return false;
    for (size_t i = 0; i < members.size(); i += 2) {
      if (members[i] % 2 != 0 || members[i + 1] != members[i] + 1) return false;
    }
    return true;
  }
  bool contains(uint8_t b) const { return std::find(members.begin(), members.end(), b) != members.end(); }
};

// Remembers the merged cost of one candidate for the two member masks it was computed from. The
// search retries candidates in each round, and the masks show whether either group has changed
// since.
struct MergeMemo {
  bool valid = false;
  uint32_t first = 0, second = 0;
  double cost = 0.0;
};

}  // namespace

BlockContextMap cluster_block_contexts(const AcContextHistograms& histograms, uint32_t qf_threshold,
                                       std::span<const uint8_t> given_ends) {
  std::vector<uint8_t> found_ends;
  // Ends are derived only when none are given. A histogram made by unset_past must come with its
  // ends, since deriving them would read unset counters.
  if (given_ends.empty()) found_ends = histograms.used_ends();
  const std::span<const uint8_t> ends = given_ends.empty() ? std::span<const uint8_t>(found_ends) : given_ends;
  TROVEX_CHECK(ends.size() == AC_RAW_CONTEXT_LIMIT, "one used end per raw context");
  std::vector<ContextGroup> groups;
  // Starts from the 15 pairs, the grouping that ignores the quantiser bit. A split then lets the
  // two halves of a pair have separate codes.
  for (uint8_t m = 0; m < 15; ++m) {
    ContextGroup g;
    g.members = {static_cast<uint8_t>(2 * m), static_cast<uint8_t>(2 * m + 1)};
    g.cost = block_context_merge_costs(histograms, g.members, ends);
    groups.push_back(std::move(g));
  }
  std::array<double, AC_BLOCK_CONTEXTS> single;
  for (uint8_t b = 0; b < AC_BLOCK_CONTEXTS; ++b) {
    const uint8_t one[1] = {b};
    single[b] = block_context_merge_costs(histograms, one, ends);
  }
  double total_gain = 0.0;
  std::array<bool, 4> merged_once{};
  std::array<MergeMemo, 4> memo{};
  auto group_of = [&](uint8_t b) -> std::optional<size_t> {
    for (size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].contains(b)) return i;
    }
    return std::nullopt;
  };

  // Greedy rounds of one split each. The first takes the count from 15 to 16; later ones need a
  // merge to make room and keep it at 16. Each of the four candidates merges at most once, so
  // there are at most five splits and the loop ends.
  for (;;) {
    // The pair whose split gains most.
    std::optional<size_t> split;
    double split_gain = 0.0;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (!groups[i].is_pair()) continue;
      // Bits saved by giving each half its own histograms. Only a gain above zero is taken, and
      // the earliest pair wins a tie.
      const double gain = groups[i].cost - single[groups[i].members[0]] - single[groups[i].members[1]];
      if (gain > split_gain) {
        split_gain = gain;
        split = i;
      }
    }
    if (!split) break;
    const uint8_t split_first = groups[*split].members[0];
    double pending = GAIN_FACTOR * split_gain;
    if (groups.size() < MAX_CLUSTERS) {
      // While a cluster is free, the split must save more than 1040 / 4 = 260 bits.
      pending -= SPLIT_THRESHOLD_BITS;
      if (pending <= 0.0) break;
    } else {
      // A merge of two other groups of whole pairs makes room.
      std::optional<size_t> best;
      size_t best_p = 0, best_q = 0;
      double best_loss = 0.0, best_cost = 0.0;
      for (size_t t = 0; t < MERGE_CANDIDATES.size(); ++t) {
        if (merged_once[t]) continue;
        const auto p = group_of(static_cast<uint8_t>(2 * MERGE_CANDIDATES[t].first));
        const auto q = group_of(static_cast<uint8_t>(2 * MERGE_CANDIDATES[t].second));
        // Skips candidates already in one group, as 13 and 14 may be after other merges, and those
        // touching the pair about to be split.
        if (!p || !q || *p == *q || *p == *split || *q == *split) continue;
        if (!groups[*p].whole_pairs() || !groups[*q].whole_pairs()) continue;
        const uint32_t mp = groups[*p].mask(), mq = groups[*q].mask();
        double merged;
        if (memo[t].valid && memo[t].first == mp && memo[t].second == mq) {
          merged = memo[t].cost;
        } else {
          std::vector<uint8_t> members = groups[*p].members;
          members.insert(members.end(), groups[*q].members.begin(), groups[*q].members.end());
          merged = block_context_merge_costs(histograms, members, ends);
          memo[t] = MergeMemo{true, mp, mq, merged};
        }
        // Extra bits of coding both groups with shared histograms, scaled like the gain so the two
        // can be compared.
        const double loss = GAIN_FACTOR * (merged - groups[*p].cost - groups[*q].cost);
        if (!best || loss < best_loss) {
          best = t;
          best_loss = loss;
          best_p = *p;
          best_q = *q;
          best_cost = merged;
        }
      }
      if (!best) break;
      // A split gain of 500 bits counts as 2000; if the merge costs 200 more bits, 2000 - 800 -
      // 390 = 810 remains and the round goes ahead.
      pending = pending - best_loss - MERGE_SURCHARGE_BITS;
      if (pending <= 0.0) break;
      merged_once[*best] = true;
      ContextGroup merged;
      merged.members = groups[best_p].members;
      merged.members.insert(merged.members.end(), groups[best_q].members.begin(), groups[best_q].members.end());
      merged.cost = best_cost;
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best_q));
      // Erasing best_q moves later groups down by one, so best_p is corrected if it lay behind.
      const size_t p_now = best_p > best_q ? best_p - 1 : best_p;
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(p_now));
      groups.push_back(std::move(merged));
    }
    // Split the pair.
    total_gain += pending;
    // The erasures may have shifted the pair, so it is found again by its first member; the index
    // in split may be stale. The merge left the pair alone, so the lookup succeeds.
    const size_t at = *group_of(split_first);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(at));
    groups.push_back(ContextGroup{{split_first}, single[split_first]});
    const uint8_t split_second = static_cast<uint8_t>(split_first + 1);
    groups.push_back(ContextGroup{{split_second}, single[split_second]});
  }

  // If the net gain of all rounds is below 4096, the splits are dropped for the plain pair map.
  if (total_gain < MINIMUM_TOTAL_GAIN_BITS) return pair_block_context_map();
  // Numbers clusters by their smallest raw context. Groups are disjoint, so no two keys are equal
  // and the result does not depend on the order of splits and merges.
  std::stable_sort(groups.begin(), groups.end(), [](const ContextGroup& a, const ContextGroup& b) {
    return *std::min_element(a.members.begin(), a.members.end()) <
           *std::min_element(b.members.begin(), b.members.end());
  });
  BlockContextMap map;
  map.qf_threshold_count = 1;
  // The threshold must be the one that set the quantiser bits of the counted contexts, or a
  // decoder would pick the wrong half.
  map.qf_threshold = qf_threshold;
  map.cluster_count = static_cast<uint8_t>(groups.size());
  // The groups partition the 30 raw contexts, so each entry of the map is set exactly once.
  for (size_t i = 0; i < groups.size(); ++i) {
    for (uint8_t b : groups[i].members) map.cluster[b] = static_cast<uint8_t>(i);
  }
  return map;
}

}  // namespace trovex
