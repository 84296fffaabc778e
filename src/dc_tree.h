// The context tree of the DC streams of VarDCT frames.
//
// The tree splits first on the stream index: streams above the caller's
// boundary take a static subtree (11 fixed leaves, each optionally refined by
// splits on the bucketed W property), the others a DC subtree grown from
// statistics of the three DC channels (splits on the channel and on the
// bucketed weighted-predictor error) or a tree learned by the caller. Besides
// the tree tokens the result holds byte maps that give a sample's context
// from its (channel or static leaf, bucket) without walking the tree.
//
// Built ahead of the lossy path: the VarDCT frame encoder's DC coding uses
// this; the lossless route does not.
//
// A bucket is 0..1023 and stands for the property value bucket - 512; callers
// compute clamp(v + 512, 0, 1023). A split written at s - 513 sends exactly the
// buckets >= s to its greater child.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ma_tree.h"
#include "ma_tree_model.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

inline constexpr size_t DC_BUCKETS = 1024;
inline constexpr size_t DC_STATIC_LEAVES = 11;
inline constexpr size_t DC_TOKEN_BINS = 128;
// Bits charged for each split the refiners make.
inline constexpr double DC_SPLIT_PENALTY = 124.8;
// Refinement splits the static subtree may spend; the DC coder's budget for
// its grown subtree.
inline constexpr uint32_t DC_STATIC_SPLIT_BUDGET = 12;
inline constexpr uint32_t DC_GROWN_SPLIT_BUDGET = 40;

// The breadth-first tokens of the fixed 89-node tree the static subtree comes
// from (313 tokens).
extern const std::array<TreeToken, 313> STATIC_DC_TREE;

struct DcTreeNode {
  static constexpr uint32_t LEAF = 0;
  static constexpr uint32_t SPLIT = 1;
  static constexpr uint8_t TAG_STATIC = 0;
  static constexpr uint8_t TAG_DC = 1;
  static constexpr uint8_t TAG_REFINED_STATIC = 2;
  static constexpr uint8_t TAG_LEARNED = 3;

  uint32_t kind = LEAF;
  // Split
  uint32_t property = 0;
  int32_t split_value = 0;
  std::unique_ptr<DcTreeNode> greater;     // property > split_value
  std::unique_ptr<DcTreeNode> less_equal;  // property <= split_value
  // Leaf
  uint32_t predictor = 0;
  uint32_t offset_code = 0;  // zigzag code of the leaf offset
  uint32_t multiplier_log = 0;
  uint32_t multiplier_bits = 0;
  uint8_t tag = TAG_STATIC;
  uint8_t static_leaf = 0;  // tags 0 and 2
  uint16_t sub_leaf = 0;    // tag 2
  uint32_t node_index = 0;  // tag 3
};

// One sample of the static streams: its static leaf (0..10) and its zigzag
// residual.
struct DcStaticSample {
  uint32_t static_leaf = 0;
  uint32_t residual = 0;
};

// Histogram of a range of samples: token counts, sample count, extra bits.
struct DcRangeHistogram {
  std::array<uint64_t, DC_TOKEN_BINS> counts{};
  uint64_t samples = 0;
  uint64_t extra_bits = 0;
};

// Statistics of the DC channels for the grown subtree: plane p = 3a + c
// (channel c, a = 0 for the weighted predictor's residuals, 1 for the
// clamped gradient's), each cumulative over buckets: samples[j] and
// extra_bits[j] sum buckets 0..j. The token counts are kept at the occupied
// buckets (those with samples) only, most buckets of an image being empty,
// and for the plane's tokens below `bins` (its largest token + 1):
// occupied[j] is the number of occupied buckets among 0..j, and row k of
// `counts` (bins entries from k x bins) sums the token counts of buckets 0
// .. the (k+1)-th occupied one.
struct DcRangeStatistics {
  struct Plane {
    std::vector<uint32_t> counts;      // occupied buckets x bins
    uint32_t bins = 0;                 // at most DC_TOKEN_BINS
    std::vector<uint32_t> occupied;    // DC_BUCKETS entries
    std::vector<uint64_t> samples;     // DC_BUCKETS entries
    std::vector<uint64_t> extra_bits;  // DC_BUCKETS entries
  };
  std::array<Plane, 6> planes;
};

// The two halves of dc_range_statistics.
void dc_range_statistics_layout(DcRangeStatistics& stats);
void dc_range_statistics_finish(DcRangeStatistics& stats);

// The statistics of a set of samples: visit(add) calls add(plane, bucket,
// token, extra_bits) once for each sample (plane below 6, bucket below
// DC_BUCKETS, token below DC_TOKEN_BINS); it is called twice and must give
// the same samples both times.
template <class Visit>
DcRangeStatistics dc_range_statistics(Visit&& visit) {
  DcRangeStatistics stats;
  for (DcRangeStatistics::Plane& p : stats.planes) {
    p.samples.assign(DC_BUCKETS, 0);
    p.extra_bits.assign(DC_BUCKETS, 0);
  }
  visit([&](uint32_t plane, uint32_t bucket, uint32_t token, uint32_t extra_bits) {
    DcRangeStatistics::Plane& p = stats.planes[plane];
    ++p.samples[bucket];
    p.extra_bits[bucket] += extra_bits;
    p.bins = std::max(p.bins, token + 1);
  });
  dc_range_statistics_layout(stats);
  visit([&](uint32_t plane, uint32_t bucket, uint32_t token, uint32_t) {
    DcRangeStatistics::Plane& p = stats.planes[plane];
    ++p.counts[size_t{p.occupied[bucket] - 1} * p.bins + token];
  });
  dc_range_statistics_finish(stats);
  return stats;
}

// Channels c0..c1-1, buckets b0..b1-1.
struct DcRange {
  uint32_t c0 = 0;
  uint32_t c1 = 3;
  uint32_t b0 = 0;
  uint32_t b1 = DC_BUCKETS;
};

struct DcContextTree {
  std::vector<TreeToken> tokens;
  std::vector<uint8_t> dc_context_map;      // 3 x 1024: channel c, bucket j at c * 1024 + j
  std::vector<uint8_t> static_context_map;  // 11 x 1024: static leaf s, bucket j at s * 1024 + j
  std::vector<uint8_t> gradient_flags;      // per context: 1 when its predictor is 5
  uint32_t context_count = 0;
};

struct DcLearnedContextTree {
  std::vector<TreeToken> tokens;
  std::vector<int32_t> node_contexts;  // per learned node; -1 for splits
  std::vector<uint8_t> static_context_map;
  uint32_t context_count = 0;
};

// Token (4, 2, 0 split) and extra bits of a zigzag residual.
uint32_t dc_residual_token(uint32_t residual);
uint32_t dc_residual_extra_bits(uint32_t residual);

// Bits of a range histogram: sum of n log2(N / n) plus its extra bits.
double range_bits(const DcRangeHistogram& h);

// Sums the range of statistics plane set a (0: predictor 6, 1: predictor 5).
DcRangeHistogram dc_range_histogram(const DcRangeStatistics& stats, uint32_t a, const DcRange& range);

struct DcRangeCost {
  uint32_t choice = 0;  // 0: weighted predictor (6), 1: clamped gradient (5)
  double cost = 0.0;
};
DcRangeCost dc_range_cost(const DcRangeStatistics& stats, const DcRange& range);

// Quantile split candidates of the bucket range [b, e) with per-bucket sample
// counts counts[b..e): ascending, without repeats, strictly inside (b, e).
std::vector<uint32_t> dc_quantile_candidates(std::span<const uint64_t> per_bucket, uint32_t b, uint32_t e, uint32_t q);

// The grown DC subtree over the range; `budget` is shared with the caller.
std::unique_ptr<DcTreeNode> refine_dc_tree_split(const DcRangeStatistics& stats, const DcRange& range,
                                                 uint32_t& budget);
// The same subtree and budget left, its ranges looked at side by side on up
// to `threads` of the pool's threads.
std::unique_ptr<DcTreeNode> refine_dc_tree_split(const DcRangeStatistics& stats, const DcRange& range,
                                                 uint32_t& budget, ThreadPool& pool, size_t threads,
                                                 WorkerScratch& scratch);

// The static subtree with its leaves refined by the samples. value_lists[i][k]
// and bucket_lists[i][k] describe one sample.
std::unique_ptr<DcTreeNode> build_dc_tree_histograms(std::span<const std::vector<DcStaticSample>> value_lists,
                                                     std::span<const std::vector<uint16_t>> bucket_lists);

// The tokens and maps of a whole tree: its root must be a split whose greater
// child is the static subtree and whose less-equal child the DC subtree.
DcContextTree dc_tree_resolve(std::unique_ptr<DcTreeNode> root);

// The learned variant: the static subtree and a learned tree under a root
// split on property 1 at boundary + 1. `leaf_offsets` holds one offset per
// learned node (read at its leaves); the caller codes the tokens of a leaf
// less its offset.
DcLearnedContextTree build_dc_context_tree(int32_t boundary, std::span<const MaTreeNode> learned,
                                           std::span<const int32_t> leaf_offsets,
                                           std::span<const std::vector<DcStaticSample>> value_lists,
                                           std::span<const std::vector<uint16_t>> bucket_lists);

// The parsed fixed tree (leaves tagged static with their numbers); exposed
// for the DC coder and tests.
std::unique_ptr<DcTreeNode> parse_static_dc_tree();

}  // namespace trovex
