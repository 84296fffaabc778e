/*
 * Builds the trees that give each coded value a predictor and an entropy context, and turns them
 * into token lists and lookup maps. The static subtree is parsed from a fixed token table, and its
 * leaves are split further where sample histograms show a saving. The DC side is either grown from
 * range statistics or converted from a learned tree. Those statistics need a fixed order: sample
 * counts per bucket, layout, token counts, finish, then range queries. A complete tree is walked
 * breadth first, its leaves taking context numbers in that order, and the maps are filled by
 * descending the same tree.
 */
#include "dc_tree.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_map>

#include "check.h"
#include "lossless/predictor/predictors.h"
#include "thread_pool.h"

namespace trovex {

// Tokens of the static tree in breadth-first order, each a context and a value.
// parse_static_dc_tree reads a split as two tokens and a leaf as five, so a token added or removed
// shifts the meaning of those that follow.
const std::array<TreeToken, 313> STATIC_DC_TREE = {{
    {1, 2}, {0, 4}, {1, 1}, {0, 2}, {1, 10}, {0, 0}, {1, 1}, {0, 4}, {1, 1}, {0, 0},
    {1, 10}, {0, 94}, {1, 10}, {0, 61}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {1, 3},
    {0, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 10}, {0, 382}, {1, 10}, {0, 22}, {1, 10}, {0, 13}, {1, 10}, {0, 253}, {1, 8},
    {0, 10}, {1, 8}, {0, 10}, {1, 10}, {0, 784}, {1, 10}, {0, 190}, {1, 10}, {0, 46}, {1, 10},
    {0, 10}, {1, 10}, {0, 5}, {1, 10}, {0, 29}, {1, 10}, {0, 125}, {1, 10}, {0, 509}, {1, 8},
    {0, 22}, {1, 8}, {0, 6}, {1, 8}, {0, 22}, {1, 8}, {0, 6}, {1, 10}, {0, 1000}, {1, 10},
    {0, 510}, {1, 10}, {0, 254}, {1, 10}, {0, 126}, {1, 10}, {0, 62}, {1, 10}, {0, 30}, {1, 10},
    {0, 14}, {1, 10}, {0, 6}, {1, 10}, {0, 1}, {1, 10}, {0, 7}, {1, 10}, {0, 21}, {1, 10},
    {0, 45}, {1, 10}, {0, 93}, {1, 10}, {0, 189}, {1, 10}, {0, 381}, {1, 10}, {0, 783}, {1, 0},
    {2, 1}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 1}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 0}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 0}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0},
    {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 10}, {0, 2}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0},
    {5, 0}, {1, 10}, {0, 999}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5},
    {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}, {1, 0}, {2, 5},
    {3, 0}, {4, 0}, {5, 0},
}};

namespace {

// Properties a split can test. A value goes to the greater child when its property exceeds the
// split value, and to the other child when it is equal or below.
constexpr uint32_t PROP_CHANNEL = 0;
constexpr uint32_t PROP_STREAM = 1;
constexpr uint32_t PROP_W = 7;
constexpr uint32_t PROP_WP_ERROR = 15;
// The number of equal shares that place split candidates. There are q - 1 boundaries between q
// shares, so at most 32 candidates are tried for a static range and 64 for a DC range.
constexpr uint32_t STATIC_QUANTILES = 33;
constexpr uint32_t DC_QUANTILES = 65;
// A range with fewer samples than this stays a leaf.
constexpr uint64_t MIN_SPLIT_SAMPLES = 512;
// Below this count dc_range_cost keeps choice 0 without costing the other predictor.
constexpr uint64_t MIN_GRADIENT_SAMPLES = 256;

std::unique_ptr<DcTreeNode> make_leaf(uint32_t predictor, uint8_t tag) {
  auto n = std::make_unique<DcTreeNode>();
  n->kind = DcTreeNode::LEAF;
  n->predictor = predictor;
  n->tag = tag;
  return n;
}

std::unique_ptr<DcTreeNode> make_split(uint32_t property, int32_t value, std::unique_ptr<DcTreeNode> greater,
                                       std::unique_ptr<DcTreeNode> less_equal) {
  auto n = std::make_unique<DcTreeNode>();
  n->kind = DcTreeNode::SPLIT;
  n->property = property;
  n->split_value = value;
  n->greater = std::move(greater);
  n->less_equal = std::move(less_equal);
  return n;
}

// Unfolds zigzag numbers to signed ones: 0, 1, 2, 3, 4 give 0, -1, 1, -2, 2. For 3 the shift gives
// 1, and -1 - 1 = -2.
int32_t zigzag_decode(uint32_t z) {
  return (z & 1) != 0 ? -static_cast<int32_t>(z >> 1) - 1 : static_cast<int32_t>(z >> 1);
}

// Split value of a bucket boundary: buckets >= s go to the greater child.
int32_t bucket_split_value(uint32_t s) { return static_cast<int32_t>(s) - 513; }

}  // namespace

// Values below 16 are their own token; above that, each power-of-two range is cut in four by the
// two bits under the leading one. For 100, n = 6 and (100 - 64) >> 4 = 2, so the token is 4 * 6 +
// 2 = 26. The largest 32-bit value gives 4 * 31 + 3 = 127, so 128 bins are enough.
uint32_t dc_residual_token(uint32_t e) {
  if (e < 16) return e;
  const uint32_t n = 31u - static_cast<uint32_t>(__builtin_clz(e));
  return 4 * n + ((e - (1u << n)) >> (n - 2));
}

// Counts the bits the token leaves out: 100 has 6 - 2 = 4 of them, holding 4, since 64 + 2 * 16 +
// 4 = 100.
uint32_t dc_residual_extra_bits(uint32_t e) {
  if (e < 16) return 0;
  return 31u - static_cast<uint32_t>(__builtin_clz(e)) - 2;
}

double range_bits(const DcRangeHistogram& h) {
  if (h.samples == 0) return 0.0;
  const double total = static_cast<double>(h.samples);
  double bits = 0.0;
  // The ideal entropy-coded size: counts of 3 and 1 cost 3 * log2(4/3) + 1 * log2(4), about 3.25
  // bits. Empty bins are skipped, as they would divide by zero.
  for (uint64_t n : h.counts)
    if (n != 0) bits += static_cast<double>(n) * std::log2(total / static_cast<double>(n));
  return bits + static_cast<double>(h.extra_bits);
}

std::vector<uint32_t> dc_quantile_candidates(std::span<const uint64_t> per_bucket, uint32_t b, uint32_t e,
                                             uint32_t q) {
  TROVEX_CHECK(b <= e && e <= per_bucket.size(), "bucket range must lie within the counts");
  // cum[i] counts the samples in buckets [b, b + i), so it has one entry more than the range has
  // buckets.
  std::vector<uint64_t> cum(size_t(e - b) + 1, 0);
  for (uint32_t i = b; i < e; ++i) cum[i - b + 1] = cum[i - b] + per_bucket[i];
  const uint64_t total = cum.back();
  std::vector<uint32_t> out;
  for (uint32_t f = 1; f < q; ++f) {
    // The product is formed in 128 bits because f * total may not fit 64.
    const uint64_t target = static_cast<uint64_t>(static_cast<unsigned __int128>(f) * total / q);
    // Largest i with cum[i] <= target (cum[0] = 0 always qualifies).
    const size_t i = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), target) - cum.begin()) - 1;
    // With counts 4, 0, 4, 8 from b = 0 and q = 4, cum is 0, 4, 4, 8, 16, and the targets 4, 8, 12
    // give s = 2, 3, 3. The empty bucket falls on the lower side, and the repeated 3 is dropped
    // below.
    const uint32_t s = b + static_cast<uint32_t>(i);
    // A boundary at either end would leave one child without buckets. In a range without samples
    // each target is 0 and s comes out as e, so there are no candidates.
    if (s <= b || s >= e) continue;
    // Targets do not fall as f rises, so comparing with the last candidate is enough to keep the
    // list strictly increasing.
    if (!out.empty() && out.back() >= s) continue;
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Static subtree

std::unique_ptr<DcTreeNode> parse_static_dc_tree() {
  struct Parsed {
    bool split;
    uint32_t property;
    int32_t value;  // split value or predictor
  };
  std::vector<Parsed> nodes;
  for (size_t i = 0; i < STATIC_DC_TREE.size();) {
    TROVEX_CHECK(STATIC_DC_TREE[i].context == TREE_CTX_PROPERTY, "static tree node starts with its property");
    const uint32_t p = STATIC_DC_TREE[i].value;
    // A property token of 0 marks a leaf; p > 0 marks a split on property p - 1, followed by its
    // zigzag-coded split value. Of a leaf's other four tokens the predictor is kept and three are
    // passed over.
    if (p != 0) {
      nodes.push_back({true, p - 1, zigzag_decode(STATIC_DC_TREE[i + 1].value)});
      i += 2;
    } else {
      nodes.push_back({false, 0, static_cast<int32_t>(STATIC_DC_TREE[i + 1].value)});
      i += 5;
    }
  }
  // Breadth first, the k-th split's children sit at 2k + 1 and 2k + 2; leaves
  // are numbered in the same order.
  std::vector<size_t> first_child(nodes.size(), 0);
  std::vector<uint32_t> leaf_number(nodes.size(), 0);
  size_t splits = 0;
  uint32_t leaves = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].split) {
      // For the nodes split, split, leaf, leaf, leaf, the splits get children 1, 2 and 3, 4, and
      // the leaves are numbered 0, 1, 2.
      first_child[i] = 2 * splits + 1;
      ++splits;
    } else {
      leaf_number[i] = leaves++;
    }
  }
  // A lambda cannot name itself, so it is handed to itself as `self`. The first child of a pair is
  // the greater one.
  auto build = [&](auto&& self, size_t i) -> std::unique_ptr<DcTreeNode> {
    TROVEX_CHECK(i < nodes.size(), "static tree child must lie within the tree");
    if (!nodes[i].split) {
      auto leaf = make_leaf(static_cast<uint32_t>(nodes[i].value), DcTreeNode::TAG_STATIC);
      leaf->static_leaf = static_cast<uint8_t>(leaf_number[i]);
      return leaf;
    }
    return make_split(nodes[i].property, nodes[i].value, self(self, first_child[i]),
                      self(self, first_child[i] + 1));
  };
  return build(build, 0);
}

namespace {

// Token histograms for each static leaf and bucket, filled first and then queried by
// StaticRefiner. A cell's index is leaf * DC_BUCKETS + bucket.
struct StaticHistograms {
  // 11 x 1024 cells, each with its extra bits and samples; a cell's 128
  // token counts are kept (at slot x 128 in `counts`) only once a sample
  // reaches it, since most cells stay empty and the full table would be
  // larger than the rest of a small image's work.
  static constexpr uint32_t EMPTY = UINT32_MAX;
  std::vector<uint32_t> slot = std::vector<uint32_t>(DC_STATIC_LEAVES * DC_BUCKETS, EMPTY);
  std::vector<uint32_t> counts;
  std::vector<uint64_t> extra = std::vector<uint64_t>(DC_STATIC_LEAVES * DC_BUCKETS, 0);
  std::vector<uint64_t> samples = std::vector<uint64_t>(DC_STATIC_LEAVES * DC_BUCKETS, 0);

  // Slots are handed out in order of first arrival: the third distinct cell gets slot 2 and counts
  // 256 to 383. Growing `counts` may move its storage, which is why a slot is an index and not a
  // pointer.
  void add(size_t cell, uint32_t token, uint32_t extra_bits) {
    if (slot[cell] == EMPTY) {
      slot[cell] = static_cast<uint32_t>(counts.size() / DC_TOKEN_BINS);
      counts.resize(counts.size() + DC_TOKEN_BINS, 0);
    }
    ++counts[size_t{slot[cell]} * DC_TOKEN_BINS + token];
    extra[cell] += extra_bits;
    ++samples[cell];
  }

  // Sums buckets [b, e) of one leaf directly. Nothing here is cumulative, unlike DcRangeStatistics
  // after its finish step, so a query's cost grows with the number of occupied cells.
  DcRangeHistogram range(uint32_t leaf, uint32_t b, uint32_t e) const {
    DcRangeHistogram h;
    for (uint32_t j = b; j < e; ++j) {
      const size_t cell = size_t(leaf) * DC_BUCKETS + j;
      if (slot[cell] == EMPTY) continue;  // no counts, samples or extra bits
      const uint32_t* c = &counts[size_t{slot[cell]} * DC_TOKEN_BINS];
      for (size_t t = 0; t < DC_TOKEN_BINS; ++t) h.counts[t] += c[t];
      h.samples += samples[cell];
      h.extra_bits += extra[cell];
    }
    return h;
  }
};

// Splits static leaves greedily on one shared budget: the leaves reached first spend it, and once
// it is gone the rest stay whole. The histograms are held by reference and must outlive the
// refiner.
struct StaticRefiner {
  const StaticHistograms& hist;
  uint32_t budget = DC_STATIC_SPLIT_BUDGET;

  // Finds the bucket boundary that saves the most bits in [b, e) of the leaf's samples and
  // recurses into both parts. Without a saving split it returns a copy of the leaf tagged as
  // refined; `sub_leaf` numbers those copies across the recursion.
  std::unique_ptr<DcTreeNode> refine_leaf(const DcTreeNode& leaf, uint32_t b, uint32_t e, uint16_t& sub_leaf) {
    const uint32_t c = leaf.static_leaf;
    const DcRangeHistogram whole = hist.range(c, b, e);
    uint32_t best_s = 0;
    double best_gain = 0.0;
    if (budget != 0 && whole.samples >= MIN_SPLIT_SAMPLES) {
      const double u = range_bits(whole);
      // Covers the leaf's whole row, because the candidate search indexes by absolute bucket.
      const std::span<const uint64_t> per_bucket(&hist.samples[size_t(c) * DC_BUCKETS], DC_BUCKETS);
      for (uint32_t s : dc_quantile_candidates(per_bucket, b, e, STATIC_QUANTILES)) {
        // Splitting a histogram does not raise its ideal code length, so it is the penalty that
        // turns down splits with trivial savings. A range of 1000 bits split into 600 and 350
        // gains 50 less the penalty.
        const double gain = u - range_bits(hist.range(c, b, s)) - range_bits(hist.range(c, s, e)) - DC_SPLIT_PENALTY;
        // The strict comparison lets the lowest boundary win among equal gains, and a gain of 0
        // does not split.
        if (gain > best_gain) {
          best_gain = gain;
          best_s = s;
        }
      }
    }
    // 0 can stand for no split because each candidate lies above b, which is at least 0.
    if (best_s == 0) {
      auto out = make_leaf(leaf.predictor, DcTreeNode::TAG_REFINED_STATIC);
      out->offset_code = leaf.offset_code;
      out->multiplier_log = leaf.multiplier_log;
      out->multiplier_bits = leaf.multiplier_bits;
      out->static_leaf = leaf.static_leaf;
      out->sub_leaf = sub_leaf++;
      return out;
    }
    --budget;
    // Two statements fix the order. Both calls draw on `budget` and `sub_leaf`, and C++ does not
    // specify the order in which function arguments are evaluated, so nesting them in make_split
    // could change the tree.
    auto greater = refine_leaf(leaf, best_s, e, sub_leaf);
    auto less_equal = refine_leaf(leaf, b, best_s, sub_leaf);
    return make_split(PROP_W, bucket_split_value(best_s), std::move(greater), std::move(less_equal));
  }

  // Depth first, greater child first.
  void refine_all(std::unique_ptr<DcTreeNode>& node) {
    if (node->kind == DcTreeNode::SPLIT) {
      refine_all(node->greater);
      refine_all(node->less_equal);
      return;
    }
    // Leaves numbered past the histogram rows have no statistics and stay as parsed.
    if (node->tag != DcTreeNode::TAG_STATIC || node->static_leaf >= DC_STATIC_LEAVES) return;
    uint16_t sub_leaf = 0;
    std::unique_ptr<DcTreeNode> r = refine_leaf(*node, 0, DC_BUCKETS, sub_leaf);
    // An unsplit leaf keeps its original node and static tag, by which build_static_context_map
    // finds its context directly.
    if (r->kind == DcTreeNode::SPLIT) node = std::move(r);
  }
};

}  // namespace

std::unique_ptr<DcTreeNode> build_dc_tree_histograms(std::span<const std::vector<DcStaticSample>> value_lists,
                                                     std::span<const std::vector<uint16_t>> bucket_lists) {
  StaticHistograms hist;
  // Values and buckets are paired by position; whatever one list holds beyond the other is
  // ignored.
  const size_t parts = std::min(value_lists.size(), bucket_lists.size());
  for (size_t i = 0; i < parts; ++i) {
    const size_t n = std::min(value_lists[i].size(), bucket_lists[i].size());
    for (size_t k = 0; k < n; ++k) {
      const DcStaticSample& s = value_lists[i][k];
      TROVEX_CHECK(s.static_leaf < DC_STATIC_LEAVES, "static leaf number must lie within the histograms");
      // The mask keeps the bucket inside its leaf's row, DC_BUCKETS being a power of two: 1024
      // would wrap to 0 instead of reaching the next leaf's cells.
      const size_t cell = size_t(s.static_leaf) * DC_BUCKETS + (bucket_lists[i][k] & (DC_BUCKETS - 1));
      hist.add(cell, dc_residual_token(s.residual), dc_residual_extra_bits(s.residual));
    }
  }
  std::unique_ptr<DcTreeNode> root = parse_static_dc_tree();
  TROVEX_CHECK(root->kind == DcTreeNode::SPLIT, "static tree root is a split");
  // Only the greater side of the parsed root is kept; the other side is freed with `root`.
  // build_dc_context_tree puts the learned tree in its place.
  std::unique_ptr<DcTreeNode> subtree = std::move(root->greater);
  StaticRefiner refiner{hist};
  refiner.refine_all(subtree);
  return subtree;
}

// ---------------------------------------------------------------------------
// Grown DC subtree

void dc_range_statistics_layout(DcRangeStatistics& stats) {
  // Expects `samples` to hold plain counts per bucket, and gives each occupied bucket one zeroed
  // row of token counts. Those rows have to be filled before dc_range_statistics_finish makes the
  // counts cumulative.
  for (DcRangeStatistics::Plane& p : stats.planes) {
    TROVEX_CHECK(p.samples.size() == DC_BUCKETS && p.bins <= DC_TOKEN_BINS,
                 "DC statistics planes hold one entry per bucket and tokens below 128");
    p.occupied.assign(DC_BUCKETS, 0);
    uint32_t k = 0;
    uint64_t total = 0;
    for (size_t j = 0; j < DC_BUCKETS; ++j) {
      k += p.samples[j] != 0;
      total += p.samples[j];
      // Counts the occupied buckets up to and including j. Samples of 0, 5, 0, 2 give 0, 1, 1, 2,
      // so bucket 3 owns row 2 - 1 = 1, and an empty bucket leads to the row of the last occupied
      // one before it.
      p.occupied[j] = k;
    }
    // The cumulative token counts are 32-bit.
    TROVEX_CHECK(total <= UINT32_MAX, "DC statistics of fewer than 2^32 samples per plane");
    p.counts.assign(size_t{k} * p.bins, 0);
  }
}

// Turns plain counts into running sums in place. It must run once, after the counts are complete:
// a second pass would sum the sums.
void dc_range_statistics_finish(DcRangeStatistics& stats) {
  for (DcRangeStatistics::Plane& p : stats.planes) {
    const size_t rows = p.bins == 0 ? 0 : p.counts.size() / p.bins;
    // Rows exist just for occupied buckets, so adding each row to the next gives the prefix for
    // the empty buckets between them as well.
    for (size_t k = 1; k < rows; ++k) {
      for (size_t t = 0; t < p.bins; ++t) p.counts[k * p.bins + t] += p.counts[(k - 1) * p.bins + t];
    }
    for (size_t j = 1; j < DC_BUCKETS; ++j) {
      p.samples[j] += p.samples[j - 1];
      p.extra_bits[j] += p.extra_bits[j - 1];
    }
  }
}

// Gets a bucket range as the difference of two running sums: [100, 200) is the prefix up to 199
// less the prefix up to 99, so the work does not grow with the range's width. `a` picks planes 0
// to 2 or 3 to 5, and the channels are added together.
DcRangeHistogram dc_range_histogram(const DcRangeStatistics& stats, uint32_t a, const DcRange& range) {
  TROVEX_CHECK(a <= 1 && range.c0 <= range.c1 && range.c1 <= 3 && range.b0 < range.b1 && range.b1 <= DC_BUCKETS,
               "DC statistics range must lie within the planes");
  DcRangeHistogram h;
  for (uint32_t c = range.c0; c < range.c1; ++c) {
    const DcRangeStatistics::Plane& p = stats.planes[3 * a + c];
    TROVEX_CHECK(p.occupied.size() == DC_BUCKETS && p.samples.size() == DC_BUCKETS &&
                     p.extra_bits.size() == DC_BUCKETS && p.bins <= DC_TOKEN_BINS &&
                     p.counts.size() == size_t{p.occupied[DC_BUCKETS - 1]} * p.bins,
                 "DC statistics planes hold one entry per bucket");
    // An empty prefix (no occupied bucket yet) adds and takes nothing.
    const uint32_t hi = range.b1 - 1;
    if (const uint32_t k = p.occupied[hi]; k > 0) {
      const uint32_t* row = &p.counts[size_t{k - 1} * p.bins];
      for (size_t t = 0; t < p.bins; ++t) h.counts[t] += row[t];
    }
    h.samples += p.samples[hi];
    h.extra_bits += p.extra_bits[hi];
    // A range from bucket 0 has nothing to take away, and b0 - 1 would wrap.
    if (range.b0 > 0) {
      const uint32_t lo = range.b0 - 1;
      if (const uint32_t k = p.occupied[lo]; k > 0) {
        const uint32_t* row = &p.counts[size_t{k - 1} * p.bins];
        // This cannot pass below zero: the prefix up to b1 - 1, just added for the same channel,
        // contains the one up to b0 - 1.
        for (size_t t = 0; t < p.bins; ++t) h.counts[t] -= row[t];
      }
      h.samples -= p.samples[lo];
      h.extra_bits -= p.extra_bits[lo];
    }
  }
  return h;
}

DcRangeCost dc_range_cost(const DcRangeStatistics& stats, const DcRange& range) {
  const DcRangeHistogram h0 = dc_range_histogram(stats, 0, range);
  const double cost0 = range_bits(h0);
  if (h0.samples < MIN_GRADIENT_SAMPLES) return {0, cost0};
  const double cost1 = range_bits(dc_range_histogram(stats, 1, range));
  // The second predictor must save more than 0.5 percent: against 1000 bits, 994 is taken and 996
  // is not.
  if (cost1 < 0.995 * cost0) return {1, cost1};
  return {0, cost0};
}

namespace {

// What the grown subtree does with a range: the best split when one may be
// made (the first of the greatest gains, channel splits first), and the
// predictor of the range as a leaf. A function of the range alone, so ranges
// may be looked at in any order and on any thread.
struct DcSplitChoice {
  uint32_t leaf_predictor = 6;
  bool found = false;
  DcRange greater, less_equal;
  uint32_t property = 0;
  int32_t value = 0;
};

DcSplitChoice choose_dc_split(const DcRangeStatistics& stats, const DcRange& range, bool may_split) {
  const DcRangeCost here = dc_range_cost(stats, range);
  DcSplitChoice out;
  // Choice 1 becomes predictor 5, the one dc_tree_resolve marks in gradient_flags.
  out.leaf_predictor = here.choice == 1 ? 5 : 6;
  if (!may_split) return out;
  // The range's sample count, from the cumulative counts of its planes.
  uint64_t samples = 0;
  for (uint32_t c = range.c0; c < range.c1; ++c) {
    const std::vector<uint64_t>& cum = stats.planes[c].samples;
    samples += cum[range.b1 - 1] - (range.b0 > 0 ? cum[range.b0 - 1] : 0);
  }
  if (samples < MIN_SPLIT_SAMPLES) return out;
  double best_gain = 0.0;
  // Each child is costed with its own choice of predictor, so a split may pay just by letting the
  // two differ. Keeping the first of equal gains makes the order of the calls below part of the
  // result.
  auto consider = [&](const DcRange& gt, const DcRange& le, uint32_t property, int32_t value) {
    const double gain = here.cost - dc_range_cost(stats, gt).cost - dc_range_cost(stats, le).cost - DC_SPLIT_PENALTY;
    if (gain > best_gain) {
      best_gain = gain;
      out.found = true;
      out.greater = gt;
      out.less_equal = le;
      out.property = property;
      out.value = value;
    }
  };
  // Channels above t go to the greater child: for channels 0 to 2, t = 0 sets {1, 2} against {0},
  // and t = 1 sets {2} against {0, 1}. A single channel offers no such split.
  for (uint32_t t = range.c0; t + 1 < range.c1; ++t) {
    consider({t + 1, range.c1, range.b0, range.b1}, {range.c0, t + 1, range.b0, range.b1}, PROP_CHANNEL,
             static_cast<int32_t>(t));
  }
  std::vector<uint64_t> per_bucket(DC_BUCKETS, 0);
  for (uint32_t c = range.c0; c < range.c1; ++c) {
    const std::vector<uint64_t>& cum = stats.planes[c].samples;
    // Recovers plain counts from the running sums and adds them over the channels, since the
    // candidate search builds its own sums. Buckets outside the range stay 0.
    for (uint32_t j = range.b0; j < range.b1; ++j) per_bucket[j] += cum[j] - (j > 0 ? cum[j - 1] : 0);
  }
  for (uint32_t s : dc_quantile_candidates(per_bucket, range.b0, range.b1, DC_QUANTILES)) {
    consider({range.c0, range.c1, s, range.b1}, {range.c0, range.c1, range.b0, s}, PROP_WP_ERROR,
             bucket_split_value(s));
  }
  return out;
}

// One range of the grown subtree and what is known of it: its choice once
// looked at, its children's entries once it is known to split.
struct DcGrowthNode {
  DcRange range;
  std::optional<DcSplitChoice> choice;
  // Entry 0 is the root, which is no one's child, so 0 is free to mean none.
  size_t greater = 0, less_equal = 0;  // entries of the children; 0: none yet
};

// Depth first, greater child first, as the subtree is grown: a range is
// split while at least 2 of the budget are left.
std::unique_ptr<DcTreeNode> build_grown_subtree(const DcRangeStatistics& stats, const std::vector<DcGrowthNode>& nodes,
                                                size_t i, uint32_t& budget) {
  const DcGrowthNode& n = nodes[i];
  // With less than 2 left a range becomes a leaf whatever it holds, so it may not have been looked
  // at; the next line then works out its leaf predictor alone.
  TROVEX_CHECK(budget < 2 || n.choice.has_value(), "every range the walk splits from has been looked at");
  const DcSplitChoice choice = n.choice.has_value() ? *n.choice : choose_dc_split(stats, n.range, false);
  if (budget < 2 || !choice.found) return make_leaf(choice.leaf_predictor, DcTreeNode::TAG_DC);
  // A split takes 1 and needs 2, so a budget of 8 allows at most 7 splits, that is 8 leaves. The
  // greater side is built first and may leave too little for the other side to split.
  --budget;
  auto greater = build_grown_subtree(stats, nodes, n.greater, budget);
  auto less_equal = build_grown_subtree(stats, nodes, n.less_equal, budget);
  return make_split(choice.property, choice.value, std::move(greater), std::move(less_equal));
}

}  // namespace

std::unique_ptr<DcTreeNode> refine_dc_tree_split(const DcRangeStatistics& stats, const DcRange& range,
                                                 uint32_t& budget) {
  // The serial form: what the greater side leaves of the budget decides whether the other side may
  // split. build_grown_subtree repeats this order for the threaded overload.
  const DcSplitChoice choice = choose_dc_split(stats, range, budget >= 2);
  if (!choice.found) return make_leaf(choice.leaf_predictor, DcTreeNode::TAG_DC);
  --budget;
  auto greater = refine_dc_tree_split(stats, choice.greater, budget);
  auto less_equal = refine_dc_tree_split(stats, choice.less_equal, budget);
  return make_split(choice.property, choice.value, std::move(greater), std::move(less_equal));
}

std::unique_ptr<DcTreeNode> refine_dc_tree_split(const DcRangeStatistics& stats, const DcRange& range,
                                                 uint32_t& budget, ThreadPool& pool, size_t threads,
                                                 WorkerScratch& scratch) {
  // The ranges are looked at a generation at a time, side by side: each
  // round walks the tree known so far in the serial order, counting only the
  // splits already known (the budget a range sees is then at least what it
  // will have), and looks at every range reached that may still split. A
  // range the serial walk never reaches may be looked at in vain; once no
  // range is left to look at, the walk is the serial one.
  std::vector<DcGrowthNode> nodes(1);
  nodes[0].range = range;
  std::vector<size_t> wanted;
  for (;;) {
    wanted.clear();
    // Each round counts down from the same budget, as the caller's is not spent until the final
    // build. The first round looks at the root, the next at its two children if it splits, and so
    // on.
    uint32_t left = budget;
    const auto walk = [&](auto& self, size_t i) -> void {
      if (left < 2) return;
      if (!nodes[i].choice.has_value()) {
        // Whether this range will split is not known yet, so it takes nothing from `left`.
        wanted.push_back(i);
        return;
      }
      if (!nodes[i].choice->found) return;
      --left;
      if (nodes[i].greater == 0) {
        const DcSplitChoice& c = *nodes[i].choice;
        // Copied out before the vector grows: emplace_back may move the nodes and leave `c`
        // dangling.
        const DcRange gt = c.greater, le = c.less_equal;
        nodes[i].greater = nodes.size();
        nodes[i].less_equal = nodes.size() + 1;
        nodes.emplace_back().range = gt;
        nodes.emplace_back().range = le;
      }
      const size_t less_equal = nodes[i].less_equal;
      self(self, nodes[i].greater);
      self(self, less_equal);
    };
    walk(walk, 0);
    // A split's children are strictly smaller than their parent and a range is looked at once, so
    // the rounds come to an end.
    if (wanted.empty()) break;
    // The walk meets each entry once, so the indices in `wanted` are distinct, and `nodes` does
    // not grow while the workers run. Each worker can therefore write its node's choice without a
    // lock.
    parallel_for(pool, threads, scratch, wanted.size(), threads, [&](size_t k, WorkerScratch&) {
      DcGrowthNode& n = nodes[wanted[k]];
      n.choice = choose_dc_split(stats, n.range, true);
    });
  }
  return build_grown_subtree(stats, nodes, 0, budget);
}

// ---------------------------------------------------------------------------
// Tokens and maps

namespace {

struct DcTreeTokens {
  std::vector<TreeToken> tokens;
  std::unordered_map<const DcTreeNode*, uint32_t> contexts;  // leaf -> context
  std::vector<const DcTreeNode*> leaves;                     // in context order
};

// Queues the greater child before the other, the layout parse_static_dc_tree reads. Leaves take
// contexts 0, 1, 2 and so on as they are met.
DcTreeTokens dc_tree_tokens(const DcTreeNode& root) {
  DcTreeTokens out;
  std::deque<const DcTreeNode*> queue{&root};
  while (!queue.empty()) {
    const DcTreeNode* n = queue.front();
    queue.pop_front();
    if (n->kind == DcTreeNode::SPLIT) {
      TROVEX_CHECK(n->greater != nullptr && n->less_equal != nullptr, "a tree split has two children");
      push_split_tokens(out.tokens, n->property, n->split_value);
      queue.push_back(n->greater.get());
      queue.push_back(n->less_equal.get());
      continue;
    }
    TROVEX_CHECK(out.leaves.size() < 256, "DC tree contexts are numbered in 8 bits");
    out.tokens.emplace_back(TREE_CTX_PROPERTY, 0);
    out.tokens.emplace_back(TREE_CTX_PREDICTOR, n->predictor);
    out.tokens.emplace_back(TREE_CTX_OFFSET, n->offset_code);
    out.tokens.emplace_back(TREE_CTX_MUL_LOG, n->multiplier_log);
    out.tokens.emplace_back(TREE_CTX_MUL_BITS, n->multiplier_bits);
    // Keyed by the node's address, so the tree must stay alive while these contexts are looked up.
    out.contexts[n] = static_cast<uint32_t>(out.leaves.size());
    out.leaves.push_back(n);
  }
  return out;
}

// True when every leaf below `n` is a refined leaf of static leaf `s`.
bool refined_only(const DcTreeNode& n, uint8_t s) {
  if (n.kind == DcTreeNode::SPLIT) return refined_only(*n.greater, s) && refined_only(*n.less_equal, s);
  return n.tag == DcTreeNode::TAG_REFINED_STATIC && n.static_leaf == s;
}

// Searches from the top, so the first match is the root of the whole refinement of `s`, not one of
// its inner nodes. Null means that leaf was not split.
const DcTreeNode* find_refinement_root(const DcTreeNode& n, uint8_t s) {
  if (refined_only(n, s)) return &n;
  if (n.kind != DcTreeNode::SPLIT) return nullptr;
  if (const DcTreeNode* r = find_refinement_root(*n.greater, s)) return r;
  return find_refinement_root(*n.less_equal, s);
}

std::vector<uint8_t> build_static_context_map(const DcTreeNode& static_root, const DcTreeTokens& t) {
  std::vector<uint8_t> map(DC_STATIC_LEAVES * DC_BUCKETS, 0);
  // Contexts of static leaves left unsplit; -1 marks a leaf that was refined or is absent from the
  // tree.
  std::array<int32_t, DC_STATIC_LEAVES> direct;
  direct.fill(-1);
  for (const DcTreeNode* leaf : t.leaves)
    if (leaf->tag == DcTreeNode::TAG_STATIC && leaf->static_leaf < DC_STATIC_LEAVES)
      direct[leaf->static_leaf] = static_cast<int32_t>(t.contexts.at(leaf));
  for (uint8_t s = 0; s < DC_STATIC_LEAVES; ++s) {
    const DcTreeNode* root = find_refinement_root(static_root, s);
    for (uint32_t j = 0; j < DC_BUCKETS; ++j) {
      uint32_t context;
      if (root != nullptr) {
        const DcTreeNode* n = root;
        // Turns the bucket into the value the splits compare. A boundary at 512 has split value
        // -1, so bucket 512 gives 0 and goes to the greater child, while 511 gives -1 and does
        // not. The property is not tested, because refine_leaf splits on PROP_W alone.
        const int32_t v = static_cast<int32_t>(j) - 512;
        while (n->kind == DcTreeNode::SPLIT) n = v > n->split_value ? n->greater.get() : n->less_equal.get();
        TROVEX_CHECK(n->tag == DcTreeNode::TAG_REFINED_STATIC, "refinement leaves are tagged");
        const auto it = t.contexts.find(n);
        TROVEX_CHECK(it != t.contexts.end(), "refined static leaf must have a context");
        context = it->second;
      } else {
        TROVEX_CHECK(direct[s] >= 0, "unrefined static context must exist");
        context = static_cast<uint32_t>(direct[s]);
      }
      map[size_t(s) * DC_BUCKETS + j] = static_cast<uint8_t>(context);
    }
  }
  return map;
}

}  // namespace

DcContextTree dc_tree_resolve(std::unique_ptr<DcTreeNode> root) {
  TROVEX_CHECK(root != nullptr && root->kind == DcTreeNode::SPLIT, "DC tree root must be a split");
  // This also checks that each split has both children, which the descents below rely on.
  const DcTreeTokens t = dc_tree_tokens(*root);
  DcContextTree out;
  out.tokens = t.tokens;
  out.dc_context_map.assign(3 * DC_BUCKETS, 0);
  // The root's greater side must be the static subtree and this side the DC one, with TAG_DC on
  // each leaf a descent can reach.
  const DcTreeNode& dc_root = *root->less_equal;
  for (uint32_t c = 0; c < 3; ++c) {
    for (uint32_t j = 0; j < DC_BUCKETS; ++j) {
      const DcTreeNode* n = &dc_root;
      while (n->kind == DcTreeNode::SPLIT) {
        // A split in this subtree tests the channel or else the bucket, so those two numbers are
        // enough to find the leaf.
        const int32_t v = n->property == PROP_CHANNEL ? static_cast<int32_t>(c) : static_cast<int32_t>(j) - 512;
        n = v > n->split_value ? n->greater.get() : n->less_equal.get();
      }
      TROVEX_CHECK(n->tag == DcTreeNode::TAG_DC, "resolved leaf must be a DC leaf");
      out.dc_context_map[size_t(c) * DC_BUCKETS + j] = static_cast<uint8_t>(t.contexts.at(n));
    }
  }
  out.static_context_map = build_static_context_map(*root->greater, t);
  out.gradient_flags.reserve(t.leaves.size());
  // One flag per context, in context order, with the static leaves included.
  for (const DcTreeNode* leaf : t.leaves) out.gradient_flags.push_back(leaf->predictor == 5 ? 1 : 0);
  out.context_count = static_cast<uint32_t>(t.leaves.size());
  return out;
}

namespace {

// Rebuilds the flat learned tree as linked nodes from entry i down, with `first` as the greater
// child.
std::unique_ptr<DcTreeNode> learned_nodes_to_tree(std::span<const MaTreeNode> nodes, std::span<const int32_t> offsets,
                                                  uint32_t i) {
  TROVEX_CHECK(i < nodes.size(), "learned child index must lie within the tree");
  const MaTreeNode& n = nodes[i];
  if (n.kind == MaTreeNode::SPLIT) {
    // Indices that rise from parent to child rule out cycles, so the recursion ends.
    TROVEX_CHECK(n.first > i && n.second > i, "learned children follow their parent");
    return make_split(n.property, n.value, learned_nodes_to_tree(nodes, offsets, n.first),
                      learned_nodes_to_tree(nodes, offsets, n.second));
  }
  TROVEX_CHECK(i < offsets.size(), "learned leaf offset index must lie within the offsets");
  // A decoder adds the offset to every prediction of the leaf: the tokens of
  // the leaf must be coded less it.
  auto leaf = make_leaf(static_cast<uint32_t>(n.value), DcTreeNode::TAG_LEARNED);
  leaf->offset_code = zigzag_encode(offsets[i]);
  // Lets build_dc_context_tree report the leaf's context under its index in the learned tree.
  leaf->node_index = i;
  return leaf;
}

}  // namespace

DcLearnedContextTree build_dc_context_tree(int32_t boundary, std::span<const MaTreeNode> learned,
                                           std::span<const int32_t> leaf_offsets,
                                           std::span<const std::vector<DcStaticSample>> value_lists,
                                           std::span<const std::vector<uint16_t>> bucket_lists) {
  // Leaves room for the boundary + 1 below.
  TROVEX_CHECK(boundary < INT32_MAX, "stream boundary split value must fit 32 bits");
  std::unique_ptr<DcTreeNode> static_tree = build_dc_tree_histograms(value_lists, bucket_lists);
  std::unique_ptr<DcTreeNode> learned_tree = learned_nodes_to_tree(learned, leaf_offsets, 0);
  // With a boundary of 5 the split value is 6: streams 7 and up take the static side, and 6 and
  // below the learned tree.
  auto root = make_split(PROP_STREAM, boundary + 1, std::move(static_tree), std::move(learned_tree));
  const DcTreeTokens t = dc_tree_tokens(*root);
  DcLearnedContextTree out;
  out.tokens = t.tokens;
  // Indexed like `learned`; split nodes keep -1, as they have no context.
  out.node_contexts.assign(learned.size(), -1);
  for (const DcTreeNode* leaf : t.leaves)
    if (leaf->tag == DcTreeNode::TAG_LEARNED)
      out.node_contexts[leaf->node_index] = static_cast<int32_t>(t.contexts.at(leaf));
  out.static_context_map = build_static_context_map(*root->greater, t);
  out.context_count = static_cast<uint32_t>(t.leaves.size());
  return out;
}

}  // namespace trovex
