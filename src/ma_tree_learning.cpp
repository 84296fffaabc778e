#include "ma_tree_learning.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "check.h"
#include "entropy/histogram.h"

namespace trovex {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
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

// count_log2 for the hot loops, inlined.
inline float log2_count(uint64_t n) {
  if (n < 4096) return split_log2_table()[n];
  return fast_log2(static_cast<float>(n));
}

bool predictor_allowed(const TreeLearnParams& params, uint32_t p) {
  if (((params.predictor_mask >> p) & 1u) == 0) return false;
  return p != ModularPredictor::Weighted || params.wp_allowed != 0;
}

// Reusable buffers of the split search, one set per worker.
struct SplitSearchBuffers {
  std::vector<uint32_t> node_hist;  // 14 x histogram_buckets
  std::vector<int32_t> sampled;
  std::vector<uint8_t> packed_tokens;
  std::vector<uint64_t> seen;  // bitmap of sampled values, for de-duplication
};

struct PlanBuffers {
  std::vector<uint32_t> hist;  // tried x bins x token range
  std::vector<uint32_t> bins;
  std::vector<uint32_t> le;
  std::vector<uint8_t> bin_of;  // bin per value from the first candidate to the last
};

struct PropertySplitPlan {
  uint8_t property = 0;
  std::vector<int32_t> candidates;  // strictly increasing
};

// A token that occurs in a node under one tried predictor: its index less
// token_min, its count in the node and its raw bits.
struct OccurringToken {
  uint32_t index = 0;
  uint32_t node_count = 0;
  uint32_t raw_bits = 0;
};

struct NodeSummary {
  uint64_t rows = 0;
  std::vector<uint32_t> tried;                   // predictor numbers
  // Per tried predictor, its occurring tokens in increasing order.
  std::vector<std::vector<OccurringToken>> occurring;
  uint32_t token_min = 0;
  uint32_t token_range = 1;
  const uint32_t* node_hist = nullptr;  // 14 x buckets
  // Per row, the tokens of the tried predictors less token_min, packed.
  const uint8_t* packed_tokens = nullptr;
  uint64_t buckets = 0;
  std::array<uint64_t, NUM_MA_PREDS> raw_bits{};
};

// Fills one plan's histograms from all rows and returns its best split.
std::optional<std::pair<int32_t, float>> fill_and_score_plan(const PropertySplitPlan& plan, const NodeSummary& node,
                                                             std::span<const PropertyRow> properties,
                                                             PlanBuffers& buf) {
  const size_t n = plan.candidates.size();
  const size_t bins = n + 1;
  const size_t range = node.token_range;
  const size_t tried = node.tried.size();
  buf.hist.assign(tried * bins * range, 0);
  buf.bins.assign(bins, 0);
  const int32_t* cand = plan.candidates.data();
  // Bin of a value: the first candidate not below it (n past the last one).
  // A byte table over the candidates' span replaces the binary search when
  // the span is small next to the row count.
  const int64_t lo = cand[0];
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(cand[n - 1]) - lo) + 1;
  const bool table = span <= 65536 && span <= 4 * node.rows + 256;
  if (table) {
    buf.bin_of.resize(span);
    size_t b = 0;
    for (uint64_t x = 0; x < span; ++x) {
      while (static_cast<int64_t>(cand[b]) < lo + static_cast<int64_t>(x)) ++b;
      buf.bin_of[x] = static_cast<uint8_t>(b);
    }
  }
  const uint8_t* packed = node.packed_tokens;
  const uint8_t prop = plan.property;
  const size_t plane = bins * range;
  auto add_row = [&](size_t r, size_t bin) {
    ++buf.bins[bin];
    const uint8_t* tr = packed + r * tried;
    uint32_t* hb = &buf.hist[bin * range];
    for (size_t pi = 0; pi < tried; ++pi) ++hb[pi * plane + tr[pi]];
  };
  if (table) {
    const uint8_t* bt = buf.bin_of.data();
    for (size_t r = 0; r < node.rows; ++r) {
      const int64_t d = static_cast<int64_t>(properties[r][prop]) - lo;
      const size_t bin = d <= 0 ? 0 : (static_cast<uint64_t>(d) >= span ? n : bt[d]);
      add_row(r, bin);
    }
  } else {
    for (size_t r = 0; r < node.rows; ++r) {
      const int32_t v = properties[r][prop];
      add_row(r, static_cast<size_t>(std::lower_bound(cand, cand + n, v) - cand));
    }
  }

  // Raw bits per tried predictor and bin, accumulated while sweeping.
  buf.le.assign(tried * range, 0);
  std::vector<uint64_t> raw_le(tried, 0);
  uint64_t c_le = 0;
  const uint64_t total = node.rows;
  std::optional<std::pair<int32_t, float>> best;
  for (size_t i = 0; i < n; ++i) {
    c_le += buf.bins[i];
    if (c_le == 0 || c_le == total) {
      // No split here; only carry the running sums forward.
      for (size_t pi = 0; pi < tried; ++pi) {
        const uint32_t* h = &buf.hist[(pi * bins + i) * range];
        uint32_t* le = &buf.le[pi * range];
        uint64_t raw = raw_le[pi];
        for (const OccurringToken& o : node.occurring[pi]) {
          const uint32_t c = h[o.index];
          le[o.index] += c;
          raw += static_cast<uint64_t>(c) * o.raw_bits;
        }
        raw_le[pi] = raw;
      }
      continue;
    }
    const uint64_t c_gt = total - c_le;
    const float l_le = log2_count(c_le);
    const float l_gt = log2_count(c_gt);
    float best_le = kInf;
    float best_gt = kInf;
    for (size_t pi = 0; pi < tried; ++pi) {
      const uint32_t p = node.tried[pi];
      const uint32_t* h = &buf.hist[(pi * bins + i) * range];
      uint32_t* le = &buf.le[pi * range];
      uint64_t raw = raw_le[pi];
      float h_le = 0.0f;
      float h_gt = 0.0f;
      for (const OccurringToken& o : node.occurring[pi]) {
        const uint32_t c = h[o.index];
        const uint32_t a = le[o.index] + c;
        le[o.index] = a;
        raw += static_cast<uint64_t>(c) * o.raw_bits;
        const uint32_t b = o.node_count - a;
        if (a != 0) h_le += (l_le - log2_count(a)) * static_cast<float>(a);
        if (b != 0) h_gt += (l_gt - log2_count(b)) * static_cast<float>(b);
      }
      raw_le[pi] = raw;
      const float cost_le = h_le + static_cast<float>(raw_le[pi]);
      const float cost_gt = h_gt + static_cast<float>(node.raw_bits[p] - raw_le[pi]);
      if (cost_le < best_le) best_le = cost_le;
      if (cost_gt < best_gt) best_gt = cost_gt;
    }
    const float cost = best_le + best_gt;
    if (!best || cost < best->second) best = std::make_pair(cand[i], cost);
  }
  return best;
}

// Sorts the values and drops repeats. Values in a narrow range go through a
// bitmap instead of a sort.
void sorted_distinct(std::vector<int32_t>& v, std::vector<uint64_t>& seen) {
  const auto [mn_it, mx_it] = std::minmax_element(v.begin(), v.end());
  const int64_t mn = *mn_it;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(*mx_it) - mn) + 1;
  if (span > (uint64_t{1} << 20) || span > 64 * v.size() + 4096) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return;
  }
  const size_t words = static_cast<size_t>((span + 63) / 64);
  seen.assign(words, 0);
  for (int32_t x : v) {
    const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(x) - mn);
    seen[d >> 6] |= uint64_t{1} << (d & 63);
  }
  v.clear();
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = seen[w];
    while (bits != 0) {
      const int b = __builtin_ctzll(bits);
      bits &= bits - 1;
      v.push_back(static_cast<int32_t>(mn + static_cast<int64_t>(w * 64 + static_cast<size_t>(b))));
    }
  }
}

}  // namespace

TreeSampleSet tree_sample_set_with_capacity(size_t n) {
  TreeSampleSet set;
  TROVEX_CHECK(n <= set.properties.max_size() && n <= set.tokens.max_size(), "sample set capacity overflow");
  set.properties.reserve(n);
  set.tokens.reserve(n);
  return set;
}

void push_sample(TreeSampleSet& set, const PropertyRow& properties, const TokenRow& tokens, int32_t value) {
  set.properties.push_back(properties);
  set.tokens.push_back(tokens);
  set.values.push_back(value);
}

TreeLearnState init_tree_learn_state(std::vector<MaTreeNode> nodes, TreeSampleSet& samples,
                                     const TreeLearnParams& params) {
  TreeLearnState state;
  state.params = params;
  state.samples = &samples;
  state.leaf_stats.reserve(nodes.size());
  for (const MaTreeNode& n : nodes) {
    if (n.kind == MaTreeNode::LEAF) {
      state.leaf_stats.push_back({0.0f, n.value, static_cast<int32_t>(n.first)});
      ++state.leaf_count;
    } else {
      state.leaf_stats.push_back({kInf, 0, 0});
    }
  }
  state.nodes = std::move(nodes);
  return state;
}

float count_log2(uint64_t n) {
  if (n < 4096) return split_log2_table()[n];
  return fast_log2(static_cast<float>(n));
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

double leaf_base_cost(const TreeLearnState& state) {
  const TreeSampleSet& s = *state.samples;
  const size_t rows = s.size();
  if (rows == 0) return 0.0;
  const uint64_t buckets = state.params.histogram_buckets;
  TROVEX_CHECK(buckets != 0, "chunk size must be non-zero");
  // Per group, per predictor histograms.
  std::vector<uint32_t> hist(4 * NUM_MA_PREDS * buckets, 0);
  std::array<uint64_t, 4> group_rows{};
  for (size_t r = 0; r < rows; ++r) {
    const int32_t p0 = s.properties[r][0];
    const size_t g = p0 < 1 ? 0 : (p0 > 3 ? 3 : static_cast<size_t>(p0));
    ++group_rows[g];
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
      const uint32_t t = s.tokens[r][p];
      TROVEX_CHECK(t < buckets, "sample token must be below the histogram bucket count");
      ++hist[(g * NUM_MA_PREDS + p) * buckets + t];
    }
  }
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

int32_t retokenize_with_mode_offset(std::span<TokenRow> tokens, std::span<const int32_t> values) {
  if (values.empty()) return 0;
  const auto [mn_it, mx_it] = std::minmax_element(values.begin(), values.end());
  const int64_t mn = *mn_it;
  const int64_t mx = *mx_it;
  int32_t offset = 0;
  if (mx - mn <= 4095) {
    std::vector<uint32_t> hist(static_cast<size_t>(mx - mn + 1), 0);
    for (int32_t v : values) ++hist[static_cast<size_t>(v - mn)];
    size_t best = 0;
    for (size_t i = 1; i < hist.size(); ++i)
      if (hist[i] > hist[best]) best = i;
    offset = static_cast<int32_t>(mn + static_cast<int64_t>(best));
  }
  const size_t n = std::min(tokens.size(), values.size());
  for (size_t i = 0; i < n; ++i)
    tokens[i][ModularPredictor::Zero] = static_cast<uint8_t>(residual_token(zigzag_residual(values[i], offset)));
  return offset;
}

SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const PropertyRow> properties, std::span<const TokenRow> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch) {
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
  sb.node_hist.assign(NUM_MA_PREDS * buckets, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
      const uint32_t t = tokens[r][p];
      TROVEX_CHECK(t < buckets, "sample token must be below the histogram bucket count");
      ++sb.node_hist[p * buckets + t];
    }
  }

  NodeSummary summary;
  summary.rows = rows;
  summary.node_hist = sb.node_hist.data();
  summary.buckets = buckets;
  std::array<float, NUM_MA_PREDS> costs;
  costs.fill(kInf);
  float leaf_cost = kInf;
  uint32_t leaf_pred = 0;
  bool any_allowed = false;
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) {
    const std::span<const uint32_t> h(&sb.node_hist[p * buckets], buckets);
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

  if (depth > kMaxSearchDepth || rows < params.min_rows_to_split || !(leaf_cost > params.split_threshold)) {
    return result;
  }

  // Predictors used to score the candidates: the cheapest ones.
  for (uint32_t p = 0; p < NUM_MA_PREDS; ++p)
    if (predictor_allowed(params, p)) summary.tried.push_back(p);
  std::stable_sort(summary.tried.begin(), summary.tried.end(),
                   [&](uint32_t a, uint32_t b) { return float_order_key(costs[a]) < float_order_key(costs[b]); });
  const size_t keep = std::max<uint64_t>(1, params.predictors_tried);
  if (summary.tried.size() > keep) summary.tried.resize(keep);
  if (summary.tried.empty()) return result;

  uint32_t tmin = std::numeric_limits<uint32_t>::max();
  uint32_t tmax = 0;
  for (uint32_t p : summary.tried) {
    std::vector<OccurringToken> occ;
    for (uint32_t t = 0; t < buckets; ++t) {
      const uint32_t c = sb.node_hist[p * buckets + t];
      if (c == 0) continue;
      occ.push_back({t, c, residual_token_raw_bits(t)});
      tmin = std::min(tmin, t);
      tmax = std::max(tmax, t);
    }
    summary.occurring.push_back(std::move(occ));
  }
  if (tmin > tmax) {
    tmin = 0;
    tmax = 0;
  }
  for (std::vector<OccurringToken>& occ : summary.occurring)
    for (OccurringToken& o : occ) o.index -= tmin;
  summary.token_min = tmin;
  summary.token_range = tmax - tmin + 1;
  {
    const size_t tried = summary.tried.size();
    sb.packed_tokens.resize(rows * tried);
    uint8_t* out = sb.packed_tokens.data();
    for (size_t r = 0; r < rows; ++r)
      for (size_t pi = 0; pi < tried; ++pi)
        *out++ = static_cast<uint8_t>(tokens[r][summary.tried[pi]] - tmin);
    summary.packed_tokens = sb.packed_tokens.data();
  }

  // One plan per property with at least one candidate split value.
  std::vector<PropertySplitPlan> plans;
  std::vector<uint32_t> order;
  for (uint32_t p = 0; p < NUM_MA_PROPS; ++p)
    if (p != MA_PROP_WP_MAX_ERROR) order.push_back(p);
  if (params.wp_allowed) order.push_back(MA_PROP_WP_MAX_ERROR);
  size_t k = std::max<size_t>(1, rows >> 10);
  if (rows >= 2048 && k % 2 == 0) ++k;
  const size_t max_cands = std::min<uint64_t>(params.split_candidates, kMaxCandidates);
  for (uint32_t prop : order) {
    sb.sampled.clear();
    for (size_t r = 0; r < rows; r += k) sb.sampled.push_back(properties[r][prop]);
    if (sb.sampled.size() < 2) continue;
    sorted_distinct(sb.sampled, sb.seen);
    const size_t d = sb.sampled.size();
    const size_t n = std::min(max_cands, d - 1);
    if (n == 0) continue;
    PropertySplitPlan plan;
    plan.property = static_cast<uint8_t>(prop);
    plan.candidates.reserve(n);
    for (size_t j = 0; j < n; ++j) plan.candidates.push_back(sb.sampled[j * (d - 1) / n]);
    plans.push_back(std::move(plan));
  }

  std::vector<std::optional<std::pair<int32_t, float>>> scored(plans.size());
  if (rows < 1024 || threads < 2) {
    PlanBuffers& pb = scratch.part<PlanBuffers>();
    for (size_t i = 0; i < plans.size(); ++i)
      scored[i] = fill_and_score_plan(plans[i], summary, properties, pb);
  } else {
    parallel_for(pool, threads, scratch, plans.size(), threads, [&](size_t i, WorkerScratch& s) {
      scored[i] = fill_and_score_plan(plans[i], summary, properties, s.part<PlanBuffers>());
    });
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

// ---------------------------------------------------------------------------
// Growth

size_t partition_rows_by_split(std::span<PropertyRow> properties, std::span<TokenRow> tokens, std::span<int32_t> values,
                               uint32_t property, int32_t split_value) {
  TROVEX_CHECK(property < NUM_MA_PROPS, "split property must be below 24");
  TROVEX_CHECK(tokens.size() == properties.size(), "property rows and token rows must match");
  const bool with_values = !values.empty();
  TROVEX_CHECK(!with_values || values.size() == properties.size(), "values must match the rows");
  size_t i = 0;
  size_t j = properties.size();
  while (i < j) {
    if (properties[i][property] > split_value) {
      ++i;
    } else {
      std::swap(properties[i], properties[j - 1]);
      std::swap(tokens[i], tokens[j - 1]);
      if (with_values) std::swap(values[i], values[j - 1]);
      --j;
    }
  }
  return i;
}

void SplitQueue::sift_up(size_t i) {
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (float_order_key(heap_[p].gain) < float_order_key(heap_[i].gain)) {
      std::swap(heap_[p], heap_[i]);
      i = p;
    } else {
      break;
    }
  }
}

void SplitQueue::push(const SplitCandidate& c) {
  heap_.push_back(c);
  sift_up(heap_.size() - 1);
}

SplitCandidate SplitQueue::pop() {
  TROVEX_CHECK(!heap_.empty(), "pop from an empty split queue");
  const SplitCandidate top = heap_[0];
  const SplitCandidate last = heap_.back();
  heap_.pop_back();
  if (heap_.empty()) return top;
  size_t hole = 0;
  const size_t n = heap_.size();
  for (;;) {
    const size_t l = 2 * hole + 1;
    if (l >= n) break;
    const size_t r = l + 1;
    const size_t child = (r < n && float_order_key(heap_[r].gain) >= float_order_key(heap_[l].gain)) ? r : l;
    heap_[hole] = heap_[child];
    hole = child;
  }
  heap_[hole] = last;
  sift_up(hole);
  return top;
}

namespace {

bool offset_mode_on(const TreeLearnState& state) {
  return state.params.offset_mode != 0 && !state.samples->values.empty();
}

void prune_tree(TreeLearnState& state, GrownTree& out) {
  const float penalty = state.params.prune_penalty;
  std::vector<MaTreeNode>& nodes = state.nodes;
  const size_t n = nodes.size();
  std::vector<double> penalised(n, 0.0);
  std::vector<double> plain(n, 0.0);
  for (size_t i = n; i-- > 0;) {
    MaTreeNode& node = nodes[i];
    const TreeLeafStats& st = state.leaf_stats[i];
    if (node.kind == MaTreeNode::LEAF) {
      penalised[i] = plain[i] = static_cast<double>(st.cost);
      continue;
    }
    TROVEX_CHECK(node.first < n && node.second < n, "child index must lie inside the tree");
    const double s = penalised[node.first] + penalised[node.second] + static_cast<double>(penalty);
    if (s >= static_cast<double>(st.cost)) {
      node.kind = MaTreeNode::LEAF;
      node.property = 0;
      node.value = st.predictor;
      node.first = static_cast<uint32_t>(st.offset);
      node.second = 0;
      penalised[i] = plain[i] = static_cast<double>(st.cost);
    } else {
      penalised[i] = s;
      plain[i] = plain[node.first] + plain[node.second];
    }
  }
  // Rebuild in depth-first pre-order.
  std::vector<MaTreeNode> rebuilt;
  rebuilt.reserve(n);
  struct Item {
    uint32_t old_index;
    size_t parent_slot;  // SIZE_MAX for the root
    bool is_first;
  };
  std::vector<Item> stack{{0, SIZE_MAX, false}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const uint32_t new_index = static_cast<uint32_t>(rebuilt.size());
    if (it.parent_slot != SIZE_MAX) {
      if (it.is_first)
        rebuilt[it.parent_slot].first = new_index;
      else
        rebuilt[it.parent_slot].second = new_index;
    }
    const MaTreeNode node = nodes[it.old_index];
    rebuilt.push_back(node);
    if (node.kind == MaTreeNode::SPLIT) {
      stack.push_back({node.second, new_index, false});
      stack.push_back({node.first, new_index, true});
    }
  }
  out.total_cost = plain[0];
  out.nodes = std::move(rebuilt);
}

}  // namespace

namespace {

// A node whose children are being scored: its rows are either the shared
// range (already partitioned in place) or a private partitioned copy.
struct PendingNode {
  SplitCandidate candidate;
  bool shared = true;
  std::vector<PropertyRow> properties;
  std::vector<TokenRow> tokens;
  std::vector<int32_t> values;
  uint64_t begin = 0;
  uint64_t middle = 0;
  uint64_t end = 0;
  std::array<int32_t, 2> offsets{};
};

using ChildScores = std::optional<std::pair<SplitCandidate, SplitCandidate>>;  // nullopt: one side empty

}  // namespace

GrownTree grow_tree_best_first(TreeLearnState& state, SplitQueue& queue, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch, double base_cost) {
  TreeSampleSet& s = *state.samples;
  const uint32_t max_leaves = static_cast<uint32_t>(state.params.max_leaves);
  const size_t ahead = threads <= 1 ? 1 : std::min<size_t>(2 * threads, 8);
  const bool offsets_on = offset_mode_on(state);
  std::unordered_map<uint32_t, ChildScores> cache;

  // Partitions a pending node's rows and computes its children's offsets.
  auto prepare = [&](PendingNode& pn) {
    const SplitCandidate& c = pn.candidate;
    TROVEX_CHECK(c.has_split == 1, "only splittable nodes are queued");
    TROVEX_CHECK(c.row_begin <= c.row_end && c.row_end <= s.size(), "candidate rows must lie inside the set");
    pn.begin = c.row_begin;
    pn.end = c.row_end;
    const size_t count = pn.end - pn.begin;
    std::span<PropertyRow> props;
    std::span<TokenRow> toks;
    std::span<int32_t> vals;
    if (pn.shared) {
      props = std::span<PropertyRow>(s.properties).subspan(pn.begin, count);
      toks = std::span<TokenRow>(s.tokens).subspan(pn.begin, count);
      if (!s.values.empty()) vals = std::span<int32_t>(s.values).subspan(pn.begin, count);
    } else {
      pn.properties.assign(s.properties.begin() + pn.begin, s.properties.begin() + pn.end);
      pn.tokens.assign(s.tokens.begin() + pn.begin, s.tokens.begin() + pn.end);
      if (offsets_on) pn.values.assign(s.values.begin() + pn.begin, s.values.begin() + pn.end);
      props = pn.properties;
      toks = pn.tokens;
      vals = pn.values;
    }
    const size_t gt = partition_rows_by_split(props, toks, vals, c.property, c.split_value);
    pn.middle = pn.begin + gt;
    pn.offsets = {0, 0};
    if (offsets_on) {
      pn.offsets[0] = retokenize_with_mode_offset(toks.first(gt), vals.first(gt));
      pn.offsets[1] = retokenize_with_mode_offset(toks.subspan(gt), vals.subspan(gt));
    }
  };

  while (state.leaf_count < max_leaves) {
    if (queue.empty()) break;
    const SplitCandidate c = queue.pop();
    TROVEX_CHECK(c.has_split == 1, "only splittable nodes are queued");
    TROVEX_CHECK(c.node < state.nodes.size(), "candidate node must lie inside the tree");

    if (cache.count(c.node) != 0) {
      PendingNode self;
      self.candidate = c;
      prepare(self);
    } else {
      std::vector<PendingNode> pending(1);
      pending[0].candidate = c;
      prepare(pending[0]);
      if (ahead > 1 && !queue.empty()) {
        std::vector<SplitCandidate> extra;
        for (const SplitCandidate& e : queue.entries())
          if (cache.count(e.node) == 0 && e.row_end - e.row_begin <= 0x10000) extra.push_back(e);
        std::stable_sort(extra.begin(), extra.end(), [](const SplitCandidate& a, const SplitCandidate& b) {
          return float_order_key(a.gain) > float_order_key(b.gain);
        });
        if (extra.size() > ahead - 1) extra.resize(ahead - 1);
        for (const SplitCandidate& e : extra) {
          PendingNode pn;
          pn.candidate = e;
          pn.shared = false;
          prepare(pn);
          pending.push_back(std::move(pn));
        }
      }
      // Jobs 2i and 2i + 1 score the children of the i-th scorable node.
      std::vector<size_t> scorable;
      for (size_t i = 0; i < pending.size(); ++i)
        if (pending[i].middle != pending[i].begin && pending[i].middle != pending[i].end) scorable.push_back(i);
      std::vector<std::optional<SplitCandidate>> results(2 * scorable.size());
      auto score = [&](size_t job, WorkerScratch& ws) {
        const PendingNode& pn = pending[scorable[job / 2]];
        const size_t side = job % 2;
        const uint64_t b = side == 0 ? pn.begin : pn.middle;
        const uint64_t e = side == 0 ? pn.middle : pn.end;
        const size_t lb = b - pn.begin;
        const size_t n = e - b;
        std::span<const PropertyRow> props;
        std::span<const TokenRow> toks;
        if (pn.shared) {
          props = std::span<const PropertyRow>(s.properties).subspan(b, n);
          toks = std::span<const TokenRow>(s.tokens).subspan(b, n);
        } else {
          props = std::span<const PropertyRow>(pn.properties).subspan(lb, n);
          toks = std::span<const TokenRow>(pn.tokens).subspan(lb, n);
        }
        results[job] = find_best_split(state, 0, b, e, props, toks, static_cast<uint16_t>(pn.candidate.depth + 1),
                                       pn.offsets[side], pool, threads, ws);
      };
      bool parallel = false;
      if (threads >= 2 && !scorable.empty()) {
        const PendingNode& only = pending[scorable[0]];
        parallel = scorable.size() > 1 || std::min(only.middle - only.begin, only.end - only.middle) >= 64;
      }
      if (parallel) {
        parallel_for(pool, threads, scratch, results.size(), threads, score);
      } else {
        for (size_t j = 0; j < results.size(); ++j) score(j, scratch);
      }
      size_t next = 0;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (next < scorable.size() && scorable[next] == i) {
          TROVEX_CHECK(results[2 * next].has_value(), "gt child");
          TROVEX_CHECK(results[2 * next + 1].has_value(), "le child");
          cache[pending[i].candidate.node] = std::make_pair(*results[2 * next], *results[2 * next + 1]);
          ++next;
        } else {
          cache[pending[i].candidate.node] = std::nullopt;
        }
      }
    }

    const auto it = cache.find(c.node);
    TROVEX_CHECK(it != cache.end(), "scored ahead");
    const ChildScores scores = it->second;
    cache.erase(it);
    if (!scores) continue;  // one side empty: stays a leaf
    SplitCandidate gt = scores->first;
    SplitCandidate le = scores->second;

    const uint32_t n = static_cast<uint32_t>(state.nodes.size());
    MaTreeNode leaf_gt;
    leaf_gt.kind = MaTreeNode::LEAF;
    leaf_gt.value = static_cast<int32_t>(gt.predictor);
    leaf_gt.first = static_cast<uint32_t>(gt.offset);
    MaTreeNode leaf_le = leaf_gt;
    leaf_le.value = static_cast<int32_t>(le.predictor);
    leaf_le.first = static_cast<uint32_t>(le.offset);
    state.nodes.push_back(leaf_gt);
    state.nodes.push_back(leaf_le);
    MaTreeNode& split = state.nodes[c.node];
    split.kind = MaTreeNode::SPLIT;
    split.property = c.property;
    split.value = c.split_value;
    split.first = n;
    split.second = n + 1;
    state.leaf_stats[c.node] = {c.leaf_cost, static_cast<int32_t>(c.predictor), c.offset};
    state.leaf_stats.push_back({gt.leaf_cost, static_cast<int32_t>(gt.predictor), gt.offset});
    state.leaf_stats.push_back({le.leaf_cost, static_cast<int32_t>(le.predictor), le.offset});
    state.leaf_count += 1;
    state.total_cost += static_cast<double>(gt.leaf_cost + le.leaf_cost - c.leaf_cost);
    gt.node = n;
    le.node = n + 1;
    if (gt.has_split == 1) queue.push(gt);
    if (le.has_split == 1) queue.push(le);
  }

  GrownTree out;
  out.base_cost = base_cost;
  const float penalty = state.params.prune_penalty;
  if (penalty > 0.0f) {
    prune_tree(state, out);
  } else {
    out.total_cost = state.total_cost;
    out.nodes = state.nodes;
  }
  return out;
}

GrownTree learn_tree_from_rows(TreeSampleSet& samples, const TreeLearnParams& params, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch) {
  TROVEX_CHECK(samples.tokens.size() == samples.properties.size(), "property rows and token rows must match");
  TROVEX_CHECK(samples.values.empty() || samples.values.size() == samples.size(), "values must match the rows");
  TreeLearnState state = init_tree_learn_state({MaTreeNode{}}, samples, params);
  const double base = leaf_base_cost(state);
  const size_t rows = samples.size();
  int32_t offset = 0;
  if (offset_mode_on(state)) offset = retokenize_with_mode_offset(samples.tokens, samples.values);
  const SplitCandidate root =
      find_best_split(state, 0, 0, rows, samples.properties, samples.tokens, 0, offset, pool, threads, scratch);
  state.nodes[0].value = static_cast<int32_t>(root.predictor);
  state.nodes[0].first = static_cast<uint32_t>(root.offset);
  state.leaf_stats[0] = {root.leaf_cost, static_cast<int32_t>(root.predictor), root.offset};
  // A set without rows costs nothing, whatever predictor the leaf names.
  state.total_cost = static_cast<double>(root.leaf_cost);
  SplitQueue queue;
  if (root.has_split == 1) queue.push(root);
  return grow_tree_best_first(state, queue, pool, threads, scratch, base);
}

GrownTree learn_tree(const TreeSampleSet& samples, std::vector<uint32_t> rows, const TreeLearnParams& params,
                     ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  TreeSampleSet copy = tree_sample_set_with_capacity(rows.size());
  const bool with_values = !samples.values.empty();
  if (with_values) copy.values.reserve(rows.size());
  for (uint32_t r : rows) {
    TROVEX_CHECK(r < samples.size(), "sample row must lie inside the set");
    copy.properties.push_back(samples.properties[r]);
    copy.tokens.push_back(samples.tokens[r]);
    if (with_values) copy.values.push_back(samples.values[r]);
  }
  rows.clear();
  rows.shrink_to_fit();
  return learn_tree_from_rows(copy, params, pool, threads, scratch);
}

// ---------------------------------------------------------------------------
// Learned trees in coded form

TreeTokensBfs tree_to_tokens_bfs(std::span<const MaTreeNode> nodes) {
  TreeTokensBfs out;
  out.node_count = nodes.size();
  out.leaf_contexts.assign(nodes.size(), NO_LEAF_CONTEXT);
  if (nodes.empty()) return out;
  std::vector<uint32_t> queue{0};
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t i = queue[head];
    const MaTreeNode& n = nodes[i];
    if (n.kind == MaTreeNode::LEAF) {
      push_leaf_tokens_with_offset(out.tokens, static_cast<uint32_t>(n.value), static_cast<int32_t>(n.first));
      out.leaf_contexts[i] = static_cast<uint32_t>(out.leaf_count++);
      continue;
    }
    TROVEX_CHECK(n.first < nodes.size() && n.second < nodes.size() && n.first > i && n.second > i,
                 "child index must lie inside the tree after its parent");
    push_split_tokens(out.tokens, n.property, n.value);
    queue.push_back(n.first);
    queue.push_back(n.second);
  }
  return out;
}

LearnedTree encode_learned_tree_tokens(GrownTree tree, bool per_leaf_mode, double scale, double bits_per_leaf) {
  TreeTokensBfs bfs = tree_to_tokens_bfs(tree.nodes);
  const double leaves = static_cast<double>(bfs.leaf_count);
  double signalling = 200.0 * static_cast<double>(std::min<size_t>(bfs.leaf_count, 128));
  if (per_leaf_mode) {
    signalling += bits_per_leaf * leaves;
  } else {
    signalling += 10.0 * static_cast<double>(bfs.tokens.size()) + 8.0 * leaves;
  }
  LearnedTree out;
  out.estimated_bits = signalling + scale * tree.total_cost;
  out.baseline_bits = scale * tree.base_cost;
  out.relative_saving = 1.0 - tree.total_cost / std::max(tree.base_cost, std::numeric_limits<double>::min());
  out.leaf_offsets.assign(bfs.leaf_count, 0);
  for (size_t i = 0; i < tree.nodes.size(); ++i)
    if (bfs.leaf_contexts[i] != NO_LEAF_CONTEXT)
      out.leaf_offsets[bfs.leaf_contexts[i]] = static_cast<int32_t>(tree.nodes[i].first);
  out.context_count = static_cast<uint32_t>(bfs.leaf_count);
  out.tokens = std::move(bfs.tokens);
  out.leaf_contexts = std::move(bfs.leaf_contexts);
  out.nodes = std::move(tree.nodes);
  out.total_cost = tree.total_cost;
  out.base_cost = tree.base_cost;
  return out;
}

std::optional<LearnedTree> learned_tree_output(GrownTree tree, const TreeSampleSet* samples, bool per_leaf_mode,
                                               double scale, double bits_per_leaf) {
  LearnedTree out = encode_learned_tree_tokens(std::move(tree), per_leaf_mode, scale, bits_per_leaf);
  if (!(out.baseline_bits > out.estimated_bits)) return std::nullopt;
  if (samples == nullptr) return out;
  const size_t rows = std::min(samples->properties.size(), samples->tokens.size());
  // Per context, counts of the residuals -8..7 (index r + 8).
  std::vector<std::array<uint64_t, 16>> counts(out.context_count, std::array<uint64_t, 16>{});
  uint64_t visited = 0;
  for (size_t r = 0; r < rows; r += 4) {
    ++visited;
    size_t node = 0;
    while (out.nodes[node].kind != MaTreeNode::LEAF) {
      const MaTreeNode& n = out.nodes[node];
      TROVEX_CHECK(n.property < NUM_MA_PROPS, "split property must be below 24");
      node = samples->properties[r][n.property] > n.value ? n.first : n.second;
    }
    const uint32_t pred = static_cast<uint32_t>(out.nodes[node].value);
    TROVEX_CHECK(pred < NUM_MA_PREDS, "leaf predictor must be below 14");
    const uint32_t t = samples->tokens[r][pred];
    if (t >= 16) continue;
    const int32_t residual = (t & 1) ? -static_cast<int32_t>((t + 1) / 2) : static_cast<int32_t>(t / 2);
    ++counts[out.leaf_contexts[node]][static_cast<size_t>(residual + 8)];
  }
  uint64_t zeros = 0;
  for (const auto& c : counts) zeros += c[8];
  const bool zero_dominates = static_cast<double>(zeros) > 0.9 * static_cast<double>(visited);
  for (size_t ctx = 0; ctx < counts.size(); ++ctx) {
    int32_t offset = 0;
    uint64_t j = 0;
    for (uint64_t c : counts[ctx]) j += c;
    if (!zero_dominates && j >= 16) {
      const uint64_t half = (j + 1) / 2;
      uint64_t run = 0;
      for (size_t k = 0; k < 16; ++k) {
        run += counts[ctx][k];
        if (run >= half) {
          offset = static_cast<int32_t>(k) - 8;
          break;
        }
      }
    }
    out.leaf_offsets[ctx] = offset;
  }
  size_t k = 0;
  for (TreeToken& t : out.tokens)
    if (t.context == TREE_CTX_OFFSET) t.value = zigzag_encode(out.leaf_offsets[k++]);
  // The nodes carry the same offsets as the tokens, so that a tree rebuilt
  // from its nodes codes the same residuals.
  for (size_t i = 0; i < out.nodes.size(); ++i)
    if (out.leaf_contexts[i] != NO_LEAF_CONTEXT)
      out.nodes[i].first = static_cast<uint32_t>(out.leaf_offsets[out.leaf_contexts[i]]);
  return out;
}

}  // namespace trovex
