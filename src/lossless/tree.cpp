/*
 * Builds the decision trees that give channel samples their predictors and contexts, and chooses
 * the error thresholds that such trees split on. Trees come as a token list, as an indexed node
 * array or as owned nodes, but all share one rule: a property above the split value goes to the
 * greater side. The context part gives each channel three bands of weighted-predictor error. The
 * threshold search, the context tree and the token maker each work out those bands on their own,
 * so their boundaries must agree exactly. Group tokens are finally passed through an LZ77 search
 * that borrows its tables from a pool.
 */
#include "lossless/tree.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>

#include "check.h"
#include "entropy/histogram.h"
#include "lossless/lz77/entropy.h"
#include "lossless/ma_properties.h"
#include "ma_tree_learning.h"
#include "ma_tree_model.h"

namespace trovex {

namespace {

// Splitting this property at v sends channels numbered above v to the greater side and channels 0
// to v to the other.
constexpr uint32_t CHANNEL_PROPERTY = 0;

}  // namespace

// The tokens list the tree breadth first with the greater child ahead of the other. The calls in
// each case must keep that order, since it alone tells which node is whose child.
std::vector<TreeToken> fixed_tree_for_kind(std::span<const uint32_t> predictors) {
  const size_t n = predictors.size();
  TROVEX_CHECK(n >= 1, "fixed channel tree needs at least one channel");
  std::vector<TreeToken> tokens;
  // Counts five tokens for each of the n leaves and two for each of the n - 1 splits, so three
  // channels reserve 19.
  tokens.reserve(5 * n + 2 * (n - 1));
  auto leaf = [&](size_t c) { push_leaf_tokens(tokens, predictors[c], 1); };
  auto split = [&](int32_t v) { push_split_tokens(tokens, CHANNEL_PROPERTY, v); };
  switch (n) {
    case 1:
      leaf(0);
      break;
    case 2:
      split(0);
      leaf(1);
      leaf(0);
      break;
    case 3:
      split(1);
      leaf(2);
      split(0);
      leaf(1);
      leaf(0);
      break;
    case 4:
      // Four channels get a balanced tree: the root separates 2 and 3 from 0 and 1, and each
      // channel is reached after two tests, where the chain used for longer lists would need up to
      // three.
      split(1);
      split(2);
      split(0);
      leaf(3);
      leaf(2);
      leaf(1);
      leaf(0);
      break;
    default:
      // Breadth first, the chain alternates split and the leaf above it.
      for (size_t v = n - 1; v-- > 0;) {
        split(static_cast<int32_t>(v));
        leaf(v + 1);
      }
      leaf(0);
      break;
  }
  return tokens;
}

}  // namespace trovex

// ---------------------------------------------------------------------------
// Threshold trees

namespace trovex {

int32_t wp_threshold_split_value(int32_t threshold, int32_t shift) {
  TROVEX_CHECK(shift >= 0 && shift <= 31, "threshold shift must lie in 0..31");
  // (T + 1) << s in 64 bits: at large shifts the value leaves the 32-bit range
  // of the property, and the clamped value splits the same samples.
  const int64_t v = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(threshold) + 1) << shift) - 1;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

uint64_t build_threshold_tree(std::vector<FixedTreeNode>& nodes, int32_t shift, uint64_t channel, uint64_t first,
                              uint64_t last) {
  TROVEX_CHECK(first <= last && last <= WP_ERROR_THRESHOLDS.size(), "error bucket range must lie within the table");
  // An empty threshold range leaves one error bucket, so a range of k thresholds ends in k + 1
  // leaves.
  if (first == last) {
    FixedTreeNode leaf;
    leaf.kind = FixedTreeNode::LEAF;
    leaf.channel = channel;
    leaf.bucket_first = first;
    leaf.bucket_last = first;
    nodes.push_back(leaf);
    return nodes.size() - 1;
  }
  // Halving keeps the depth logarithmic. For the range 0 to 2, threshold 1 is the root, bucket 2
  // lies on its greater side, and threshold 0 separates buckets 1 and 0. This relies on the
  // thresholds rising through the table.
  const uint64_t m = (first + last) >> 1;
  TROVEX_CHECK(m < WP_ERROR_THRESHOLDS.size(), "error bucket range must lie within the threshold table");
  // Children are stored before their parent, so the root is the last node and its index is
  // returned. Links are indices because the vector may move its nodes as it grows.
  const uint64_t greater = build_threshold_tree(nodes, shift, channel, m + 1, last);
  const uint64_t less_equal = build_threshold_tree(nodes, shift, channel, first, m);
  FixedTreeNode split;
  split.kind = FixedTreeNode::SPLIT;
  split.property = MA_PROP_WP_MAX_ERROR;
  split.split_value = wp_threshold_split_value(WP_ERROR_THRESHOLDS[m], shift);
  split.greater = greater;
  split.less_equal = less_equal;
  nodes.push_back(split);
  return nodes.size() - 1;
}

uint64_t build_channel_threshold_tree(std::vector<FixedTreeNode>& nodes, int32_t shift,
                                      std::span<const uint8_t> flags, uint64_t first, uint64_t last) {
  TROVEX_CHECK(first <= last && last < flags.size(), "channel range must lie within the channel flags");
  if (first == last) {
    // A flagged channel is divided further by error, with one leaf for each bucket. An unflagged
    // one gets a single leaf whose bucket range spans them all.
    if (flags[first] != 0) return build_threshold_tree(nodes, shift, first, 0, WP_ERROR_THRESHOLDS.size());
    FixedTreeNode leaf;
    leaf.kind = FixedTreeNode::LEAF;
    leaf.channel = first;
    leaf.bucket_first = 0;
    leaf.bucket_last = WP_ERROR_THRESHOLDS.size();
    nodes.push_back(leaf);
    return nodes.size() - 1;
  }
  // Here last is itself a channel, so the range is never empty. Channels 0 to 2 split at 1, which
  // puts channel 2 alone on the greater side and leaves 0 and 1 to the next call.
  const uint64_t m = (first + last) / 2;
  const uint64_t greater = build_channel_threshold_tree(nodes, shift, flags, m + 1, last);
  const uint64_t less_equal = build_channel_threshold_tree(nodes, shift, flags, first, m);
  FixedTreeNode split;
  split.kind = FixedTreeNode::SPLIT;
  split.property = CHANNEL_PROPERTY;
  split.split_value = static_cast<int32_t>(m);
  split.greater = greater;
  split.less_equal = less_equal;
  nodes.push_back(split);
  return nodes.size() - 1;
}

// ---------------------------------------------------------------------------
// Fixed context tree

std::unique_ptr<BoxedTreeNode> build_channel_context_subtree(uint32_t channel, uint32_t predictor, int32_t threshold) {
  auto leaf = [&](uint32_t id) {
    auto n = std::make_unique<BoxedTreeNode>();
    n->kind = BoxedTreeNode::LEAF;
    n->predictor = predictor;
    n->identifier = id;
    return n;
  };
  auto split = [](int32_t value, std::unique_ptr<BoxedTreeNode> gt, std::unique_ptr<BoxedTreeNode> le) {
    auto n = std::make_unique<BoxedTreeNode>();
    n->kind = BoxedTreeNode::SPLIT;
    n->property = MA_PROP_WP_MAX_ERROR;
    n->split_value = value;
    n->greater = std::move(gt);
    n->less_equal = std::move(le);
    return n;
  };
  // -t - 1 in 64 bits: a threshold of INT32_MIN has no lower part.
  const int32_t low = static_cast<int32_t>(std::max<int64_t>(-static_cast<int64_t>(threshold) - 1, INT32_MIN));
  // Leaf identifiers are 3 * channel plus the band: 0 for low, 1 for middle, 2 for high. Channel 2
  // thus owns 6, 7 and 8, and channel_context_tokens looks contexts up by the same formula.
  auto lower = split(low, leaf(3 * channel + 1), leaf(3 * channel));
  return split(threshold, leaf(3 * channel + 2), std::move(lower));
}

std::unique_ptr<BoxedTreeNode> build_fixed_context_tree(uint32_t n, std::span<const uint32_t> predictors,
                                                        const std::array<int32_t, 4>& thresholds, bool constant,
                                                        int32_t constant_value) {
  TROVEX_CHECK(n >= 1 && n <= 4, "the context tree supports 1 to 4 channels");
  TROVEX_CHECK(predictors.size() >= n, "the context tree needs one predictor per channel");
  auto subtree = [&](uint32_t c) {
    // Only the last channel can be constant. It becomes one leaf with the first of its three
    // identifiers, and the other two do not occur in the tree.
    if (constant && c == n - 1) {
      auto leaf = std::make_unique<BoxedTreeNode>();
      leaf->kind = BoxedTreeNode::CONSTANT_LEAF;
      leaf->constant = constant_value;
      leaf->identifier = 3 * c;
      return leaf;
    }
    return build_channel_context_subtree(c, predictors[c], thresholds[c]);
  };
  auto channel_split = [](int32_t v, std::unique_ptr<BoxedTreeNode> gt, std::unique_ptr<BoxedTreeNode> le) {
    auto s = std::make_unique<BoxedTreeNode>();
    s->kind = BoxedTreeNode::SPLIT;
    s->property = CHANNEL_PROPERTY;
    s->split_value = v;
    s->greater = std::move(gt);
    s->less_equal = std::move(le);
    return s;
  };
  switch (n) {
    case 1:
      return subtree(0);
    case 2:
      return channel_split(0, subtree(1), subtree(0));
    case 3:
      return channel_split(1, subtree(2), channel_split(0, subtree(1), subtree(0)));
    default:
      return channel_split(1, channel_split(2, subtree(3), subtree(2)), channel_split(0, subtree(1), subtree(0)));
  }
}

namespace {

// Kept by the worker between calls to save allocations. The contents are left over from the
// previous choice, so each use must clear or overwrite what it reads.
struct ThresholdScratch {
  std::vector<uint64_t> histograms;
  std::vector<uint64_t> present;  // one bit per value up to the largest
  std::vector<uint32_t> bin_of;   // each value's bin when the values present are the bins
};

// Histograms of up to this many bins stay in the worker's scratch for its
// next choice; wider ones (samples of high bit depth) are given back once
// the choice is made, rather than held by every worker through the coding
// that follows.
constexpr size_t KEPT_THRESHOLD_BINS = size_t{1} << 12;

// Bits of a histogram of n bins in the worker's cost kernel.
float histogram_bits(const uint64_t* h, size_t n) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += h[i];
  return histogram_shannon_cost(h, n, total);
}

// Borrows two parallel arrays: values[i] and errors[i] describe the same sample. The lists they
// come from must stay unchanged while a threshold is being chosen.
struct ThresholdSamples {
  const int32_t* values;
  const int64_t* errors;
  size_t count;
};

// Histograms stay exact up to this many bins; wider residuals (samples of
// very high bit depth) are binned by their hybrid-integer token instead, so a
// single huge residual cannot demand gigabytes of counts.
constexpr uint32_t EXACT_THRESHOLD_BINS = 1u << 20;

ContextThresholdChoice choose_threshold(std::span<const ThresholdSamples> parts, WorkerScratch& scratch) {
  uint32_t max_value = 0;
  for (const ThresholdSamples& p : parts)
    for (size_t i = 0; i < p.count; ++i) max_value = std::max(max_value, static_cast<uint32_t>(p.values[i]));
  const bool exact = max_value < EXACT_THRESHOLD_BINS;
  ThresholdScratch& held = scratch.part<ThresholdScratch>();
  size_t bins = exact ? size_t(max_value) + 1 : 256;
  // A histogram's bits depend only on its nonzero counts in bin order, so
  // when the values present are well fewer than the values up to the largest
  // (samples of high bit depth), each present value gets a bin of its own in
  // value order: the same bits from far fewer bins.
  const uint32_t* ranked = nullptr;
  if (exact && bins > KEPT_THRESHOLD_BINS) {
    std::vector<uint64_t>& present = held.present;
    // One word more than bins / 64 leaves room for the last value when bins is not a multiple of
    // 64. Value 130 sets bit 2 of word 2.
    present.assign(bins / 64 + 1, 0);
    for (const ThresholdSamples& p : parts)
      for (size_t i = 0; i < p.count; ++i) {
        const uint32_t v = static_cast<uint32_t>(p.values[i]);
        present[v >> 6] |= uint64_t{1} << (v & 63);
      }
    size_t distinct = 0;
    for (const uint64_t w : present) distinct += size_t(std::popcount(w));
    // Ranking adds a table lookup per sample, so it is used only when fewer than five sixths of
    // the bins are occupied: with 6000 bins, fewer than 5000 distinct values.
    if (6 * distinct < 5 * bins) {
      held.bin_of.resize(bins);
      uint32_t next = 0;
      for (size_t v = 0; v < bins; ++v) {
        // The rank is stored before next moves on, so present values 0, 3 and 7 get bins 0, 1 and
        // 2. Absent values also receive a number, but no sample ever looks it up.
        held.bin_of[v] = next;
        next += uint32_t((present[v >> 6] >> (v & 63)) & 1);
      }
      bins = distinct;
      ranked = held.bin_of.data();
    }
  }
  auto bin = [exact, ranked](int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    if (!exact) return residual_token(v);
    return ranked != nullptr ? ranked[v] : v;
  };
  std::vector<uint64_t>& h = held.histograms;
  // The buffer only grows here and may be longer than needed. The three pointers are taken after
  // the resize, which could move the storage.
  if (h.size() < 3 * bins) h.resize(3 * bins);
  uint64_t* low = h.data();
  uint64_t* mid = low + bins;
  uint64_t* high = mid + bins;
  std::fill(low, low + 3 * bins, 0);
  // The base cost is that of a single context, so all samples are counted in one histogram. The
  // loop below then clears and reuses it.
  for (const ThresholdSamples& p : parts)
    for (size_t i = 0; i < p.count; ++i) ++mid[bin(p.values[i])];
  ContextThresholdChoice best;
  best.base_cost = histogram_bits(mid, bins);
  float best_cost = std::numeric_limits<float>::infinity();
  for (int32_t t : CONTEXT_THRESHOLD_CANDIDATES) {
    std::fill(low, low + 3 * bins, 0);
    for (const ThresholdSamples& p : parts) {
      for (size_t i = 0; i < p.count; ++i) {
        const int64_t e = weighted_error_property(p.errors[i]);
        const uint32_t v = bin(p.values[i]);
        // These are the bands of the context tree: below -t, from -t to t inclusive, and above t.
        // Moving either boundary here alone would price a split that the tree does not make.
        if (e < -static_cast<int64_t>(t)) {
          ++low[v];
        } else if (e <= t) {
          ++mid[v];
        } else {
          ++high[v];
        }
      }
    }
    const float cost = (histogram_bits(low, bins) + histogram_bits(mid, bins)) + histogram_bits(high, bins);
    // The strict comparison makes the earlier candidate win a tie, so the choice depends on the
    // order of the candidate list.
    if (cost < best_cost) {
      best_cost = cost;
      best.threshold = t;
      best.split_cost = cost;
    }
  }
  // Tests the largest value rather than bins, which may have shrunk to the number of distinct
  // values while the other two buffers stayed wide. Swapping with an empty vector releases the
  // memory, which clear() would not.
  if (exact && size_t(max_value) + 1 > KEPT_THRESHOLD_BINS) {
    std::vector<uint64_t>().swap(h);
    std::vector<uint64_t>().swap(held.present);
    std::vector<uint32_t>().swap(held.bin_of);
  }
  return best;
}

}  // namespace

ContextThresholdChoice choose_context_threshold(const ResidualPlanes& lists, WorkerScratch& scratch) {
  const ThresholdSamples part{lists.token_values.data(), lists.max_errors.data(),
                              std::min(lists.token_values.size(), lists.max_errors.size())};
  return choose_threshold(std::span<const ThresholdSamples>(&part, 1), scratch);
}

ContextThresholdChoice choose_context_threshold_grouped(std::span<const std::vector<ResidualPlanes>> per_group,
                                                        size_t channel, WorkerScratch& scratch) {
  // The groups are passed as pointers without being copied together. Since counts simply add up,
  // the choice is the same as for one concatenated list.
  std::vector<ThresholdSamples> parts;
  size_t total = 0;
  for (const std::vector<ResidualPlanes>& group : per_group) {
    TROVEX_CHECK(channel < group.size(), "every group holds the channel's residual lists");
    const ResidualPlanes& l = group[channel];
    const size_t n = std::min(l.token_values.size(), l.max_errors.size());
    parts.push_back({l.token_values.data(), l.max_errors.data(), n});
    total += n;
  }
  // With no samples in any group there is nothing to measure, so a zero threshold with zero costs
  // is returned.
  if (total == 0) return ContextThresholdChoice{0, 0.0f, 0.0f};
  return choose_threshold(parts, scratch);
}

std::vector<Token> channel_context_tokens(const ResidualPlanes& lists, uint32_t channel, int32_t threshold,
                                          const std::unordered_map<uint32_t, uint32_t>& contexts) {
  TROVEX_CHECK(channel < 4, "the context tree supports 1 to 4 channels");
  uint32_t ctx[3];
  // All three contexts are looked up before the loop, so the map must hold each of them even when
  // a band turns out to have no samples.
  for (uint32_t b = 0; b < 3; ++b) {
    const auto it = contexts.find(3 * channel + b);
    TROVEX_CHECK(it != contexts.end(), "every context-tree leaf has a context");
    ctx[b] = it->second;
  }
  const size_t n = std::min(lists.token_values.size(), lists.max_errors.size());
  std::vector<Token> out;
  out.reserve(n);
  // Widened to 64 bits so that negating the lowest 32-bit threshold cannot overflow.
  const int64_t t = threshold;
  for (size_t i = 0; i < n; ++i) {
    const int64_t e = weighted_error_property(lists.max_errors[i]);
    // Gives the leaf that the context tree would reach without walking it. With t = 10, an error
    // of 11 falls in band 2, -10 in band 1 and -11 in band 0.
    const uint32_t b = e > t ? 2 : (e >= -t ? 1 : 0);
    out.emplace_back(ctx[b], static_cast<uint32_t>(lists.token_values[i]));
  }
  return out;
}

std::vector<Lz77Token> group_context_tokens_lz77(const GroupContextTokensJob& job, size_t group,
                                                 WorkerScratch& scratch) {
  TROVEX_CHECK(group < job.residuals.size(), "group index must lie within the residual lists");
  TROVEX_CHECK(job.channels <= 4, "the context tree supports 1 to 4 channels");
  const std::vector<ResidualPlanes>& lists = job.residuals[group];
  TROVEX_CHECK(lists.size() >= job.channels, "every group holds one residual list per channel");
  TROVEX_CHECK(job.contexts != nullptr && job.tables != nullptr, "context map and match tables are given");
  std::vector<Token> tokens;
  // Channels are joined in rising order into one sequence before the search, so a match may reach
  // back into an earlier channel of the same group.
  for (uint32_t c = 0; c < job.channels; ++c) {
    std::vector<Token> t = channel_context_tokens(lists[c], c, job.thresholds[c], *job.contexts);
    tokens.insert(tokens.end(), t.begin(), t.end());
  }
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  PooledBuffer<Lz77MatchTable> table = buffer_pool_take(*job.tables);
  std::vector<Lz77Token> out =
      lz77_compress_wide_tokens(tokens.data(), tokens.size(), job.num_contexts, job.tier, s.sample_table, *table,
                                s.trial, scratch.part<StreamCoderScratch>(), s.prefix_nodes, false, 0);
  // The table goes back to the pool only after the compressor has finished with it, because
  // another worker may take it straight away.
  buffer_pool_give_back(table);
  return out;
}

}  // namespace trovex
