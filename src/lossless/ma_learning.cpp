#include "lossless/ma_learning.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "check.h"
#include "kernels.h"
#include "lossless/ma_lookup.h"
#include "lossless/ma_sampling.h"
#include "lossless/rct.h"
#include "ma_tree_learning_internal.h"

namespace trovex {

namespace {

TreeLearnParams base_params(uint64_t histogram_buckets, bool wp_allowed, uint64_t max_leaves, bool palette) {
  TreeLearnParams p;
  p.histogram_buckets = histogram_buckets;
  p.max_leaves = max_leaves;
  p.min_rows_to_split = palette ? 16 : 128;
  p.predictors_tried = 4;
  p.split_candidates = palette ? 16 : 32;
  p.predictor_mask = 0xffff;
  p.wp_allowed = wp_allowed ? 1 : 0;
  p.offset_mode = palette ? 1 : 0;
  return p;
}

std::vector<uint32_t> all_rows(size_t n) {
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

}  // namespace

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void return_free_memory(uint64_t pixels) {
  if (pixels >= RETURN_MEMORY_PIXELS) return_free_memory();
}

uint64_t learning_sample_stride(uint64_t pixels, uint64_t sample_budget, uint64_t stride3_threshold) {
  uint64_t k =
      sample_budget == 0 ? (pixels == 0 ? 1 : pixels) : pixels / sample_budget + (pixels % sample_budget != 0 ? 1 : 0);
  if (k <= 1) k = pixels > stride3_threshold ? 3 : 1;
  if (k >= 2 && k % 2 == 0) ++k;
  return k;
}

namespace {

// Releases every participant's split-search buffers when a learning ends.
struct SplitBuffersReleased {
  ThreadPool& pool;
  WorkerScratch& scratch;
  ~SplitBuffersReleased() { release_pool_scratch(pool, scratch, release_split_search_buffers); }
};

}  // namespace

namespace {

// The first phase's parameters for a set of n rows collected at stride k;
// returns the stride its evenly spaced rows stand for.
double set_first_phase_params(TreeLearnParams& p, uint64_t n, uint64_t k) {
  const double k_eff = static_cast<double>(n) * static_cast<double>(k) / static_cast<double>(FIRST_PHASE_ROWS);
  p.max_leaves = 32;
  p.min_rows_to_split = 128;
  p.split_threshold = static_cast<float>(100.0 / k_eff);
  p.prune_penalty = 0.0f;
  return k_eff;
}

// Takes the first phase's tree into `out`; false when it does not pay.
bool take_first_phase_tree(GrownTree grown, double k_eff, TreeLearningResult& out, ThreadPool& pool,
                           WorkerScratch& scratch) {
  std::optional<LearnedTree> tree =
      learned_tree_output(std::move(grown), nullptr, false, k_eff, 0.0, pool, pool.thread_count(), scratch);
  if (!tree) return false;
  const size_t leaves = (tree->nodes.size() + 1) / 2;
  out.needs_second_phase = (1.0 - tree->estimated_bits / tree->baseline_bits >= 0.02 && leaves == 32) ? 1 : 0;
  out.tree = std::move(*tree);
  return true;
}

size_t leaf_count_of(const GrownTree& grown) {
  size_t leaves = 0;
  for (const MaTreeNode& n : grown.nodes) leaves += n.kind == MaTreeNode::LEAF ? 1 : 0;
  return leaves;
}

// A learning that finds no tree is often the last one of its frame (the
// frame is then coded without a learned tree): its samples and the sample
// sets kept in the scratch go back to the system rather than being held
// through the coding that follows.
void drop_samples_of_fruitless_learning(TreeSampleSet& samples, WorkerScratch& scratch) {
  samples = TreeSampleSet();
  release_tree_learning_buffers(scratch);
}

// learn_tree on all rows of a set that keeps no values (no offset mode), grown
// on the set itself rather than on a copy of it: each row carries its index
// as its value through the growth, which reorders the rows, and the rows are
// moved back to their first order after it. Only one set of rows is held.
GrownTree learn_tree_in_place(TreeSampleSet& samples, const TreeLearnParams& p, ThreadPool& pool, size_t threads,
                              WorkerScratch& scratch) {
  TROVEX_CHECK(samples.values.empty() && p.offset_mode == 0, "rows grown in place carry their index as value");
  const size_t n = samples.size();
  TROVEX_CHECK(n <= std::numeric_limits<int32_t>::max(), "a row index must fit a value");
  samples.values.resize(n);
  std::iota(samples.values.begin(), samples.values.end(), 0);
  GrownTree grown = learn_tree_from_rows(samples, p, pool, threads, scratch);
  // Row r goes back to position index[r]; the indices are not moved along.
  const std::vector<int32_t> index = std::move(samples.values);
  samples.values = std::vector<int32_t>();
  permute_rows_in_place(samples, std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(index.data()), n), pool,
                        threads, scratch);
  return grown;
}

// learn_tree_on_samples; `grown_leaves` receives the most leaves that any of
// its growths limited by max_leaves reached (0 when none ran). With
// `collect_again` (which collects the same set once more), a set with values
// is grown on itself rather than on a copy of its rows, and collected again
// after the growth, which reorders its rows and retokenises them: the set and
// a copy of it are never held together.
std::optional<TreeLearningResult> learn_on_samples(TreeSampleSet samples, uint64_t k, bool palette,
                                                   uint64_t histogram_buckets, bool wp_allowed, uint64_t max_leaves,
                                                   ThreadPool& pool, WorkerScratch& scratch, uint64_t& grown_leaves,
                                                   const std::function<TreeSampleSet()>* collect_again = nullptr) {
  grown_leaves = 0;
  TROVEX_CHECK(k >= 1, "sampling stride must be at least 1");
  const SplitBuffersReleased released{pool, scratch};
  const size_t n = samples.size();
  if (n <= 511) return std::nullopt;
  const size_t threads = pool.thread_count();
  const float kf = static_cast<float>(k);
  TreeLearnParams p = base_params(histogram_buckets, wp_allowed, max_leaves, palette);
  TreeLearningResult out;
  out.stride = k;
  out.split_candidates = p.split_candidates;
  out.normal_mode = palette ? 0 : 1;
  // A growth on all rows that leaves the set as it was.
  const auto learn_all_rows = [&](const TreeLearnParams& q) {
    if (samples.values.empty() && q.offset_mode == 0) return learn_tree_in_place(samples, q, pool, threads, scratch);
    // A set with values (palette learning retokenises against them) is grown
    // on a copy of its rows, or on itself when it can be collected again.
    if (collect_again == nullptr) return learn_tree(samples, all_rows(n), q, pool, threads, scratch);
    GrownTree g = learn_tree_from_rows(samples, q, pool, threads, scratch);
    recycle_tree_sample_set(std::move(samples), scratch);
    samples = (*collect_again)();
    TROVEX_CHECK(samples.size() == n, "a set collected again has the same rows");
    return g;
  };
  if (n <= FIRST_PHASE_ROWS) {
    p.split_threshold = (palette ? 20.0f : 100.0f) / kf;
    p.prune_penalty = palette ? 40.0f / kf : 0.0f;
    GrownTree grown = learn_all_rows(p);
    grown_leaves = leaf_count_of(grown);
    const bool per_leaf = p.prune_penalty > 0.0f;
    std::optional<LearnedTree> tree =
        learned_tree_output(std::move(grown), palette ? nullptr : &samples, per_leaf, static_cast<double>(k),
                            static_cast<double>(p.prune_penalty) * static_cast<double>(k), pool, threads, scratch);
    if (!tree && per_leaf) {
      p.min_rows_to_split = 128;
      p.split_threshold = 100.0f / kf;
      p.prune_penalty = 0.0f;
      grown = learn_all_rows(p);
      grown_leaves = std::max<uint64_t>(grown_leaves, leaf_count_of(grown));
      tree = learned_tree_output(std::move(grown), nullptr, false, static_cast<double>(k), 0.0, pool, threads, scratch);
    }
    if (!tree) {
      drop_samples_of_fruitless_learning(samples, scratch);
      return std::nullopt;
    }
    out.tree = std::move(*tree);
  } else {
    std::vector<uint32_t> rows(FIRST_PHASE_ROWS);
    for (uint64_t l = 0; l < FIRST_PHASE_ROWS; ++l)
      rows[l] = static_cast<uint32_t>((static_cast<unsigned __int128>(l) * n) >> 16);
    const double k_eff = set_first_phase_params(p, n, k);
    GrownTree grown = learn_tree(samples, std::move(rows), p, pool, threads, scratch);
    if (!take_first_phase_tree(std::move(grown), k_eff, out, pool, scratch)) {
      drop_samples_of_fruitless_learning(samples, scratch);
      return std::nullopt;
    }
  }
  out.samples = std::move(samples);
  return out;
}

}  // namespace

std::optional<TreeLearningResult> learn_tree_on_samples(TreeSampleSet samples, uint64_t k, bool palette,
                                                        uint64_t histogram_buckets, bool wp_allowed,
                                                        uint64_t max_leaves, ThreadPool& pool, WorkerScratch& scratch) {
  uint64_t grown_leaves = 0;
  return learn_on_samples(std::move(samples), k, palette, histogram_buckets, wp_allowed, max_leaves, pool, scratch,
                          grown_leaves);
}

SplitCandidate score_tree_leaf(const TreeLearnState& state, uint32_t node, const std::vector<uint64_t>& starts,
                               const std::vector<uint16_t>& depths, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch) {
  TROVEX_CHECK(node + 1 < starts.size() && node < depths.size(), "leaf node must lie inside the tree");
  const uint64_t b = starts[node];
  const uint64_t e = starts[node + 1];
  const TreeSampleSet& s = *state.samples;
  TROVEX_CHECK(b <= e && e <= s.size(), "leaf rows must lie inside the set");
  return with_property_rows(s, [&](const auto& rows) {
    using P = typename std::decay_t<decltype(rows)>::value_type;
    const auto tokens = std::span<const token_row_t<P>>(token_rows_of<P>(s)).subspan(b, e - b);
    return find_best_split(state, node, b, e, std::span<const P>(rows).subspan(b, e - b), tokens, depths[node], offset,
                           pool, threads, scratch);
  });
}

namespace {

// Gives the pages of a buffer back to the system as a walk through it leaves
// them behind: from the first whole page at `begin` on, each call to `upto`
// gives back the whole pages below `end` (they read as zeros afterwards). A
// hint only: nothing changes where it is not supported.
class PageRelease {
 public:
  explicit PageRelease(const void* begin) : done_(round_up(reinterpret_cast<uintptr_t>(begin))) {}
  void upto(const void* end) {
    const uintptr_t e = reinterpret_cast<uintptr_t>(end) & ~(page_ - 1);
    if (e <= done_) return;
#if defined(__linux__) && defined(MADV_DONTNEED)
    madvise(reinterpret_cast<void*>(done_), e - done_, MADV_DONTNEED);
#endif
    done_ = e;
  }

 private:
  static uintptr_t page_size() {
#if defined(__linux__)
    return static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
#else
    return 4096;
#endif
  }
  uintptr_t round_up(uintptr_t at) const { return (at + page_ - 1) & ~(page_ - 1); }
  uintptr_t page_ = page_size();
  uintptr_t done_;
};

// Asks for the whole pages of the buffer to be taken at the system's small
// page size as they are written: a large page would take in much more than
// is written where the writes go to many places at once or are followed
// closely by the release of what they were copied from. A hint only.
void advise_small_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > at) madvise(reinterpret_cast<void*>(at), end - at, MADV_NOHUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A fresh buffer of n elements whose pages are taken only as they are first
// written, at the small page size.
template <class T>
std::unique_ptr<T[]> buffer_faulted_on_write(size_t n) {
  std::unique_ptr<T[]> b = std::make_unique_for_overwrite<T[]>(n);
  advise_small_pages(b.get(), n * sizeof(T));
  return b;
}

// Rows moved between a set's arrays and a buffer at a time before the pages
// they leave are given back.
constexpr size_t kReleaseRows = 16384;

// group_sample_rows_by_leaf over the set's rows of type P, in `parts` row
// parts: each part's rows of a leaf go after those of the parts before it
// (the same order for any number of parts). The rows go to a fresh buffer in
// their new order and back, each array's pages given back behind the move,
// so that about one set of rows is held at any time, with no per-row
// destination table.
template <class P>
void group_rows_by_leaf(TreeSampleSet& s, std::vector<P>& properties, const std::vector<MaTreeNode>& first,
                        size_t parts, std::vector<uint64_t>& starts, ThreadPool& pool, size_t threads,
                        WorkerScratch& scratch) {
  static_assert(std::is_trivially_copyable_v<P> && std::is_trivially_copyable_v<token_row_t<P>>);
  using T = token_row_t<P>;
  std::vector<T>& tokens = token_rows_of<P>(s);
  std::vector<int32_t>& values = s.values;
  const size_t rows = properties.size();
  const size_t nodes = first.size();
  const bool with_values = !values.empty();
  TROVEX_CHECK(tokens.size() == rows && (!with_values || values.size() == rows), "token and value rows match");
  auto part_begin = [&](size_t c) { return static_cast<size_t>(static_cast<unsigned __int128>(c) * rows / parts); };
  // Each split node as one unsigned comparison of its stored column:
  // v > t is (v + 2^31) > (t + 2^31), and for a property that is the
  // absolute value of the stored v (never the least value of its width: it
  // would not have been kept so) |v| > t is (v + t) > 2t for t >= 0 and
  // always so for t < 0.
  struct Test {
    uint32_t column = 0;
    uint32_t add = 0;
    uint32_t bound = 0;
    // Packed rows: where the column's word lies and its shift, or that the
    // rows derive the column from others.
    uint32_t byte = 0;
    unsigned shift = 0;
    bool derived = false;
  };
  std::vector<Test> tests(nodes);
  for (size_t i = 0; i < nodes; ++i) {
    if (first[i].kind != MaTreeNode::SPLIT) continue;
    const PropertyColumn pc = property_column<P>(first[i].property);
    const uint32_t t = static_cast<uint32_t>(first[i].value);
    if (!pc.absolute) {
      tests[i] = {pc.column, 0x80000000u, t + 0x80000000u};
    } else if (first[i].value >= 0) {
      tests[i] = {pc.column, t, 2 * t};
    } else {
      tests[i] = {pc.column, 0x80000000u, 0};
    }
    if constexpr (is_packed_row<P>) {
      tests[i].byte = static_cast<uint32_t>(P::column_byte(pc.column));
      tests[i].shift = P::column_shift(pc.column);
      tests[i].derived = P::derived_column(pc.column);
    }
  }
  auto leaf_of = [&](size_t r) {
    size_t node = 0;
    while (first[node].kind == MaTreeNode::SPLIT) {
      const Test& t = tests[node];
      int32_t raw;
      if constexpr (is_packed_row<P>) {
        raw = t.derived ? properties[r][t.column] : P::decode(properties[r].bytes.data() + t.byte, t.shift);
      } else {
        raw = properties[r][t.column];
      }
      const uint32_t v = static_cast<uint32_t>(raw);
      node = v + t.add > t.bound ? first[node].first : first[node].second;
    }
    return node;
  };
  // Each part's row count per leaf, then each part's first destination in
  // each leaf.
  std::vector<uint64_t> next(parts * nodes, 0);
  parallel_for(pool, threads, scratch, parts, threads, [&](size_t c, WorkerScratch&) {
    uint64_t* counts = &next[c * nodes];
    const size_t r1 = part_begin(c + 1);
    for (size_t r = part_begin(c); r < r1; ++r) ++counts[leaf_of(r)];
  });
  starts.assign(nodes + 1, 0);
  for (size_t i = 0; i < nodes; ++i) {
    uint64_t at = starts[i];
    for (size_t c = 0; c < parts; ++c) {
      const uint64_t n = next[c * nodes + i];
      next[c * nodes + i] = at;
      at += n;
    }
    starts[i + 1] = at;
  }
  // Not faulted in ahead: the pages are taken as the rows arrive.
  const std::unique_ptr<P[]> moved_properties = buffer_faulted_on_write<P>(rows);
  const std::unique_ptr<T[]> moved_tokens = buffer_faulted_on_write<T>(rows);
  const std::unique_ptr<int32_t[]> moved_values = with_values ? buffer_faulted_on_write<int32_t>(rows) : nullptr;
  // Moves the rows [r0, r1) from (p, t, v) in chunks, `move(i)` taking row
  // i, and gives back the pages behind (a part's first and last page may be
  // shared with a neighbouring part and are kept).
  auto move_part = [&](const auto* p, const auto* t, const int32_t* v, size_t r0, size_t r1, auto&& move) {
    PageRelease pr(p + r0);
    PageRelease tr(t + r0);
    PageRelease vr(v != nullptr ? v + r0 : nullptr);
    for (size_t r = r0; r < r1;) {
      const size_t e = std::min(r1, r + kReleaseRows);
      for (size_t i = r; i < e; ++i) move(i);
      pr.upto(p + e);
      tr.upto(t + e);
      if (v != nullptr) vr.upto(v + e);
      r = e;
    }
  };
  const int32_t* const set_values = with_values ? values.data() : nullptr;
  parallel_for(pool, threads, scratch, parts, threads, [&](size_t c, WorkerScratch&) {
    uint64_t* to = &next[c * nodes];
    move_part(properties.data(), tokens.data(), set_values, part_begin(c), part_begin(c + 1), [&](size_t i) {
      const uint64_t d = to[leaf_of(i)]++;
      moved_properties[d] = properties[i];
      moved_tokens[d] = tokens[i];
      if (with_values) moved_values[d] = values[i];
    });
  });
  // The set's arrays are written again just ahead of the release of what
  // they take.
  advise_small_pages(properties.data(), rows * sizeof(P));
  advise_small_pages(tokens.data(), rows * sizeof(T));
  if (with_values) advise_small_pages(values.data(), rows * sizeof(int32_t));
  parallel_for(pool, threads, scratch, parts, threads, [&](size_t c, WorkerScratch&) {
    move_part(moved_properties.get(), moved_tokens.get(), moved_values.get(), part_begin(c), part_begin(c + 1),
              [&](size_t i) {
                properties[i] = moved_properties[i];
                tokens[i] = moved_tokens[i];
                if (with_values) values[i] = moved_values[i];
              });
  });
}

}  // namespace

std::vector<uint64_t> group_sample_rows_by_leaf(TreeSampleSet& s, const std::vector<MaTreeNode>& tree,
                                                ThreadPool& pool, WorkerScratch& scratch) {
  const size_t nodes = tree.size();
  TROVEX_CHECK(nodes >= 1, "a tree has a root");
  for (size_t i = 0; i < nodes; ++i) {
    if (tree[i].kind != MaTreeNode::SPLIT) continue;
    TROVEX_CHECK(tree[i].first < nodes && tree[i].second < nodes && tree[i].first > i && tree[i].second > i,
                 "child index must lie inside the tree after its parent");
    TROVEX_CHECK(tree[i].property < NUM_MA_PROPS, "split property must be below 24");
  }
  const size_t threads = pool.thread_count();
  const size_t rows = s.size();
  TROVEX_CHECK(rows <= std::numeric_limits<uint32_t>::max(), "sample row count must fit 32 bits");
  // Short rows do not store properties 16-23; they are 0 in every row, so a
  // tree learned on them never splits on one.
  const bool short_rows = s.form().columns == NUM_SHORT_STORED_PROPS;
  for (const MaTreeNode& n : tree)
    TROVEX_CHECK(!short_rows || n.kind != MaTreeNode::SPLIT || n.property < NUM_SHORT_MA_PROPS,
                 "a split property must be stored in the rows");
  const size_t parts = threads >= 2 && rows >= 65536 ? std::min<size_t>(threads, rows >> 13) : 1;
  std::vector<uint64_t> starts(nodes + 1, 0);
  with_property_rows(s, [&](auto& properties) {
    group_rows_by_leaf(s, properties, tree, parts, starts, pool, threads, scratch);
  });
  return starts;
}

LearnedTree finish_learned_tree(SpeedTier tier, TreeLearningResult learning, uint64_t histogram_buckets,
                                bool wp_allowed, uint64_t max_leaves, ThreadPool& pool, WorkerScratch& scratch) {
  if (!learning.needs_second_phase) {
    recycle_tree_sample_set(std::move(learning.samples), scratch);
    return std::move(learning.tree);
  }
  TROVEX_CHECK(!learning.samples_released(), "a tree is grown further on its samples, collected again if released");
  const SplitBuffersReleased released{pool, scratch};
  // The kept sample sets (the first phase's row copy) are not held through
  // the growth on all rows.
  release_tree_learning_buffers(scratch);
  const uint64_t k = learning.stride;
  const bool normal = learning.normal_mode != 0;
  const bool full = k == 1 || speed_profile_flag(tier, SpeedFlag::FullSecondPhase);
  const float kf = static_cast<float>(k);
  TreeLearnParams p = base_params(histogram_buckets, wp_allowed, full ? max_leaves : 1024, !normal);
  p.predictors_tried = normal && speed_profile_flag(tier, SpeedFlag::MorePredictors) ? 7 : 4;
  p.split_candidates = full ? learning.split_candidates : std::min<uint64_t>(learning.split_candidates, 16);
  p.split_threshold = (normal ? 50.0f : 20.0f) / kf;
  p.prune_penalty = normal ? 0.0f : 40.0f / kf;

  TreeSampleSet& s = learning.samples;
  const std::vector<MaTreeNode> first = learning.tree.nodes;
  const size_t nodes = first.size();
  std::vector<uint16_t> depths(nodes, 0);
  for (size_t i = 0; i < nodes; ++i) {
    if (first[i].kind != MaTreeNode::SPLIT) continue;
    TROVEX_CHECK(first[i].first < nodes && first[i].second < nodes && first[i].first > i && first[i].second > i,
                 "child index must lie inside the tree after its parent");
    depths[first[i].first] = depths[first[i].second] = static_cast<uint16_t>(depths[i] + 1);
  }
  // Every row routed to its leaf and the rows grouped by leaf.
  const size_t threads = pool.thread_count();
  const std::vector<uint64_t> starts = group_sample_rows_by_leaf(s, first, pool, scratch);

  TreeLearnState state = init_tree_learn_state(first, s, p);
  const double base = leaf_base_cost(state, pool, threads, scratch);
  const bool offsets_on = p.offset_mode != 0 && !s.values.empty();
  std::vector<uint32_t> frontier;
  std::vector<int32_t> offsets;
  for (uint32_t i = 0; i < nodes; ++i) {
    if (first[i].kind != MaTreeNode::LEAF || starts[i + 1] == starts[i]) continue;
    frontier.push_back(i);
    int32_t off = 0;
    if (offsets_on) {
      const uint64_t b = starts[i];
      const uint64_t n = starts[i + 1] - b;
      const std::span<const int32_t> values = std::span<const int32_t>(s.values).subspan(b, n);
      off = s.packed_tokens.empty()
                ? retokenize_with_mode_offset(std::span<TokenRow>(s.tokens).subspan(b, n), values)
                : retokenize_with_mode_offset(std::span<PackedTokenRow>(s.packed_tokens).subspan(b, n), values);
    }
    offsets.push_back(off);
  }
  // A leaf searched in row chunks holds every chunk's counts and a copy of
  // its tokens while the whole set is held; scored side by side, each such
  // leaf would hold its own at once. They are scored one at a time, each
  // over the whole pool, and the smaller leaves side by side. A leaf's score
  // is the same whichever thread or how many threads search it.
  std::vector<size_t> side_by_side;
  std::vector<std::optional<SplitCandidate>> scored(frontier.size());
  for (size_t j = 0; j < frontier.size(); ++j) {
    if (starts[frontier[j] + 1] - starts[frontier[j]] < learner::kRowChunkMinRows) {
      side_by_side.push_back(j);
      continue;
    }
    scored[j] = score_tree_leaf(state, frontier[j], starts, depths, offsets[j], pool, threads, scratch);
  }
  parallel_for(pool, threads, scratch, side_by_side.size(), threads, [&](size_t i, WorkerScratch& ws) {
    const size_t j = side_by_side[i];
    scored[j] = score_tree_leaf(state, frontier[j], starts, depths, offsets[j], pool, threads, ws);
  });
  SplitQueue queue;
  for (size_t j = 0; j < frontier.size(); ++j) {
    TROVEX_CHECK(scored[j].has_value(), "leaf score must be set");
    const SplitCandidate& c = *scored[j];
    MaTreeNode& node = state.nodes[frontier[j]];
    node.kind = MaTreeNode::LEAF;
    node.value = static_cast<int32_t>(c.predictor);
    node.first = static_cast<uint32_t>(c.offset);
    state.leaf_stats[frontier[j]] = {c.leaf_cost, static_cast<int32_t>(c.predictor), c.offset};
    state.total_cost += static_cast<double>(c.leaf_cost);
    if (c.has_split == 1) queue.push(c);
  }
  GrownTree grown = grow_tree_best_first(state, queue, pool, threads, scratch, base);
  std::optional<LearnedTree> tree =
      learned_tree_output(std::move(grown), normal ? &s : nullptr, !normal, static_cast<double>(k),
                          static_cast<double>(p.prune_penalty) * static_cast<double>(k), pool, threads, scratch);
  recycle_tree_sample_set(std::move(s), scratch);
  if (!tree) return std::move(learning.tree);
  return std::move(*tree);
}

std::vector<ChannelPlacement> channel_placements(const ChannelViewSet& set, const ModularGroupGrid& grid) {
  std::vector<ChannelPlacement> out(set.views.size());
  uint32_t globals = 0;
  uint32_t locals = 0;
  for (size_t i = 0; i < set.views.size(); ++i) {
    const ChannelView& v = set.views[i];
    out[i].channel = i;
    if (grid.num_groups <= 1) {
      out[i].global = 1;
      out[i].class_index = static_cast<uint32_t>(i);
      continue;
    }
    const bool global = v.colour_table != 0 || (v.width <= grid.group_dim && v.height <= grid.group_dim);
    out[i].global = global ? 1 : 0;
    out[i].class_index = global ? globals++ : locals++;
    // A decoder codes the leading small channels in the global section and
    // every channel from the first large one on per group; the two rules
    // agree only while the global channels come first.
    TROVEX_CHECK(!global || locals == 0, "global channels come before group channels");
  }
  return out;
}

uint64_t learning_stride_of_set(const ChannelViewSet& set, uint64_t sample_budget, uint64_t stride3_threshold) {
  uint64_t pixels = 0;
  for (size_t i = 0; i < set.views.size(); ++i) {
    if (i < set.constant.size() && set.constant[i] != 0) continue;
    pixels += static_cast<uint64_t>(set.views[i].width) * set.views[i].height;
  }
  return learning_sample_stride(pixels, sample_budget, stride3_threshold);
}

namespace {

// Up to this many rows the first phase's rows are collected apart from the
// whole set (see learn_trees_for_subsets); above it the first phase learns on
// a copy of its rows taken from the whole set, held beside the set with the
// first phase's split-search buffers. Collecting apart holds instead the
// table of predictor values (4 bytes a row) through the first phase: up to
// this bound that table is no larger than a copy of the first phase's rows in
// 62-byte rows, and the whole set is not held while the first phase learns.
constexpr uint64_t kSeparateFirstPhaseMaxRows = 16 * FIRST_PHASE_ROWS;

// A palette's index channel of at most this many colours is collected with
// narrow rows although its samples are 16 bits wide: its values, their
// differences and the weighted predictor's errors on them stay well within
// 16 bits.
constexpr uint32_t kNarrowIndexColours = 1024;

// What a learning collects: its sources, each one's row count, the stride.
struct LearningSamplePlan {
  uint64_t k = 1;
  std::vector<SampleSource> sources;
  std::vector<std::optional<std::vector<ChannelView>>> overrides;
  std::vector<uint64_t> counts;
  uint64_t total = 0;
  bool with_values = false;
  bool narrow = false;
  bool short_rows = false;
  bool compact = true;
  bool packed = false;
  bool wide_packed = false;
};

// The least and greatest sample of a channel.
struct SampleBounds {
  int64_t lo = 0;
  int64_t hi = 0;
};

SampleBounds view_sample_bounds(const ChannelView& v) {
  if (v.kind == 0) return {0, 255};  // (an upper bound)
  int64_t lo = 0;
  int64_t hi = 0;
  if (v.constant != 0 || v.length == 0) {
    lo = hi = static_cast<int32_t>(v.constant_value);
  } else if (v.kind == 1) {
    const uint16_t* p = static_cast<const uint16_t*>(v.samples);
    uint16_t l = p[0];
    uint16_t h = p[0];
    for (size_t i = 1; i < v.length; ++i) {  // a plain loop, so that it vectorises
      l = p[i] < l ? p[i] : l;
      h = p[i] > h ? p[i] : h;
    }
    lo = l;
    hi = h;
  } else {
    // 32-bit samples through the column-bounds kernel.
    int32_t l = 0;
    int32_t h = 0;
    kernels().column_bounds(static_cast<const int32_t*>(v.samples), v.length, &l, &h);
    lo = l;
    hi = h;
  }
  return {lo, hi};
}

// Whether the properties that a channel's samples give all lie inside
// [-most, most] (most 2047 or 2^19 - 1): with every sample in [lo, hi] and
// s = hi - lo, a difference of two samples lies in [-s, s], a gradient in
// [lo - s, hi + s] and a sample less a gradient in [-2s, 2s].
bool packed_bounds(const SampleBounds& b, int64_t most) {
  const int64_t span = b.hi - b.lo;
  return b.lo - span >= -most && b.hi + span <= most && 2 * span <= most;
}

}  // namespace

void read_colour_views_through_transform(ChannelViewSet& set, const Image3& ycocg, uint32_t code) {
  TROVEX_CHECK(set.colour_source == nullptr && set.views.size() >= 3, "a set's colour views are read one way");
  for (size_t c = 0; c < 3; ++c) {
    ChannelView& v = set.views[c];
    TROVEX_CHECK(v.kind == 2 && v.constant == 0 && v.width * v.height == ycocg.plane(c).size(),
                 "colour views cover their planes");
    const SampleBounds b = view_sample_bounds(v);
    set.colour_bounds[c] = {b.lo, b.hi};
    v.samples = nullptr;
  }
  set.colour_source = &ycocg;
  set.colour_code = code;
}

namespace {

LearningSamplePlan plan_learning_samples(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                         uint32_t group_size_shift, uint64_t sample_budget,
                                         uint64_t stride3_threshold) {
  const ModularGroupGrid grid = modular_group_grid_for_shift(width, height, group_size_shift);
  const std::vector<ChannelPlacement> placements = channel_placements(set, grid);
  const size_t nv = set.views.size();
  auto is_constant = [&](size_t i) { return i < set.constant.size() && set.constant[i] != 0; };
  LearningSamplePlan plan;
  const uint64_t k = learning_stride_of_set(set, sample_budget, stride3_threshold);
  plan.k = k;

  std::vector<SourceChannel> channels(nv);
  for (size_t i = 0; i < nv; ++i) channels[i] = {i, placements[i].class_index, placements[i].global, 0, 0};
  std::vector<SampleSource>& sources = plan.sources;
  for (size_t i = 0; i < nv; ++i) {
    if (!placements[i].global || is_constant(i)) continue;
    const ChannelView& v = set.views[i];
    SampleSource src;
    src.channel = i;
    src.width = v.width;
    src.height = v.height;
    src.channel_property = placements[i].class_index;
    src.references = find_reference_channels(set.views, channels, i, 1, 0, 0, v.width, v.height, 0);
    sources.push_back(std::move(src));
  }
  std::vector<std::optional<std::vector<ChannelView>>>& overrides = plan.overrides;
  overrides.resize(set.group_overrides.size());
  for (size_t g = 0; g < overrides.size(); ++g) overrides[g] = set.group_overrides[g].channels;
  if (grid.num_groups > 1) {
    for (uint64_t g = 0; g < grid.num_groups; ++g) {
      const uint32_t stream = group_stream_id(grid.num_lf_groups, g);
      if (g < overrides.size() && overrides[g].has_value()) {
        for (size_t j = 0; j < overrides[g]->size(); ++j) {
          SampleSource src;
          src.kind = 1;
          src.group = g;
          src.channel = j;
          src.width = (*overrides[g])[j].width;
          src.height = (*overrides[g])[j].height;
          src.channel_property = static_cast<uint32_t>(j);
          src.stream_property = stream;
          sources.push_back(std::move(src));
        }
        continue;
      }
      for (size_t i = 0; i < nv; ++i) {
        if (placements[i].global || is_constant(i)) continue;
        const ChannelView& v = set.views[i];
        const GridRect r = grid.group_rect(g, v.width, v.height);
        if (r.width == 0 || r.height == 0) continue;
        SampleSource src;
        src.channel = i;
        src.x0 = r.x0;
        src.y0 = r.y0;
        src.width = r.width;
        src.height = r.height;
        src.channel_property = placements[i].class_index;
        src.stream_property = stream;
        src.references =
            find_reference_channels(set.views, channels, i, 0, r.x0, r.y0, r.width, r.height, grid.group_dim);
        sources.push_back(std::move(src));
      }
    }
  }

  plan.counts.resize(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    plan.counts[i] = tree_sample_count(sources[i].width, sources[i].height, k);
    plan.total += plan.counts[i];
  }
  // Only palette learning retokenises against the values; other sets keep none.
  plan.with_values = set.palette != 0;
  // The rows are collected narrow (half the memory) unless a channel holds
  // 16-bit samples other than a palette's indices below kNarrowIndexColours,
  // else compact (three quarters of it); should any property value not fit
  // the rows after all, the set is collected again with wide packed rows
  // where planned (see below), compact rows, then full rows.
  // Neither are they where a channel's samples (other than a colour table's
  // or a constant channel's) pass 16 bits: as the properties that are a
  // neighbouring sample then do.
  auto narrow_view = [](const ChannelView& v, uint32_t colours) {
    return v.kind != 1 || (v.colour_table == 0 && colours != 0 && colours <= kNarrowIndexColours);
  };
  // Each channel's sample bounds, found once: set.views' first, then those
  // of the groups' overrides in turn.
  std::vector<SampleBounds> bounds;
  for (size_t i = 0; i < nv; ++i)
    bounds.push_back(set.colour_source != nullptr && i < 3
                         ? SampleBounds{set.colour_bounds[i][0], set.colour_bounds[i][1]}
                         : view_sample_bounds(set.views[i]));
  for (size_t g = 0; g < overrides.size(); ++g)
    if (overrides[g])
      for (const ChannelView& v : *overrides[g]) bounds.push_back(view_sample_bounds(v));
  auto wide_samples = [](const ChannelView& v, const SampleBounds& b) {
    return v.kind == 2 && v.colour_table == 0 && v.constant == 0 && (b.lo < INT16_MIN || b.hi > INT16_MAX);
  };
  plan.narrow = plan.total != 0;
  for (size_t i = 0; i < nv; ++i)
    plan.narrow &= narrow_view(set.views[i], set.palette != 0 ? set.palette_colours : 0) &&
                   (is_constant(i) || !wide_samples(set.views[i], bounds[i]));
  size_t at = nv;
  for (size_t g = 0; g < overrides.size(); ++g)
    if (overrides[g])
      for (const ChannelView& v : *overrides[g])
        plan.narrow &= narrow_view(v, set.group_overrides[g].palette_colours) && !wide_samples(v, bounds[at++]);
  // Without reference channels properties 16-23 are 0 in every row: narrow
  // and compact rows then keep properties 0-15 only.
  plan.short_rows = plan.total != 0;
  for (const SampleSource& src : sources) plan.short_rows &= src.references.empty();
  // Narrow rows are packed where every property value is likely to fit 12
  // bits: positions and ids below 2048, and in every channel (the sources'
  // own and their references) a sample range whose differences, gradients
  // and their differences stay inside [-2048, 2047]. The weighted
  // predictor's error is not bounded so: should a row not fit after all, the
  // set is collected again with narrow rows.
  plan.packed = plan.narrow;
  for (const SampleSource& src : sources)
    plan.packed &= src.width <= kPackedPropertyMax + 1 && src.height <= kPackedPropertyMax + 1 &&
                   src.x0 + src.width <= kPackedPropertyMax + 1 && src.y0 + src.height <= kPackedPropertyMax + 1 &&
                   src.channel_property <= kPackedPropertyMax && src.stream_property <= kPackedPropertyMax;
  for (const SampleBounds& b : bounds) plan.packed &= packed_bounds(b, kPackedPropertyMax);
  // Rows that are not narrow (planned so, or narrow rows that did not fit)
  // are packed at 20 bits a column (wide packed) alike, where every property
  // value is likely to fit [-2^19, 2^19 - 1]: as those of 16-bit samples do,
  // the weighted predictor's error but for rare rows. Should a row not fit
  // after all, the set is collected again with compact rows.
  plan.wide_packed = plan.total != 0;
  for (const SampleSource& src : sources)
    plan.wide_packed &= src.x0 + src.width <= kWidePackedPropertyMax + 1 &&
                        src.y0 + src.height <= kWidePackedPropertyMax + 1 &&
                        src.channel_property <= kWidePackedPropertyMax && src.stream_property <= kWidePackedPropertyMax;
  for (const SampleBounds& b : bounds) plan.wide_packed &= packed_bounds(b, kWidePackedPropertyMax);
  return plan;
}

// Collects the plan's rows: all of them, or with `spread_count` not 0 only
// the evenly spaced selection of that many rows (see SampleSlots), in order;
// with `spread_step` not 0 as well, the selection is every spread_step-th row
// (row 0 first) and `spread_count` their number.
// With a table of two 16-bit words per row of the plan: a selecting collection
// writes the weighted predictor's values to `wp_out` (`*wp_fits` says whether
// they fit), a later collection reads them from `wp_in` (not both at once).
TreeSampleSet collect_planned_samples(const LearningSamplePlan& plan, const ChannelViewSet& set,
                                      const WeightedPredictorParams& wp_params, bool wp_allowed,
                                      uint64_t spread_count, ThreadPool& pool, WorkerScratch& scratch,
                                      int16_t* wp_out = nullptr, const int16_t* wp_in = nullptr,
                                      bool* wp_fits = nullptr, uint64_t spread_step = 0) {
  TROVEX_CHECK(spread_count <= plan.total, "a selection cannot hold more rows than the set");
  TROVEX_CHECK(wp_out == nullptr || wp_in == nullptr, "a collection writes the predictor's table or reads it");
  TROVEX_CHECK(spread_step == 0 || (spread_count != 0 && spread_count == (plan.total + spread_step - 1) / spread_step),
               "a stepped selection holds every step-th row of the set");
  // Every row is written by its source's job: the slots tile [0, rows) and
  // each must come back full (checked below).
  const size_t threads = pool.thread_count();
  SampleJobContext ctx;
  ctx.sources = plan.sources;
  ctx.channels = set.views;
  ctx.overrides = plan.overrides;
  ctx.wp_params = wp_params;
  ctx.use_wp = wp_allowed;
  ctx.stride = plan.k;
  ctx.colour_source = set.colour_source;
  ctx.colour_code = set.colour_code;
  ctx.colour_narrow = set.colour_narrow;
  // Per source, its first row in the whole set and its first selected row.
  const size_t sources = plan.counts.size();
  std::vector<uint64_t> first_rows(sources + 1, 0);
  for (size_t i = 0; i < sources; ++i) first_rows[i + 1] = first_rows[i] + plan.counts[i];
  std::vector<uint64_t> kept(sources);
  std::vector<uint64_t> first_kept(sources + 1, 0);
  for (size_t i = 0; i <= sources; ++i)
    if (spread_count != 0)
      first_kept[i] = spread_step != 0 ? (first_rows[i] + spread_step - 1) / spread_step
                                       : first_spread_row_at(first_rows[i], plan.total, spread_count);
  for (size_t i = 0; i < sources; ++i)
    kept[i] = spread_count != 0 ? first_kept[i + 1] - first_kept[i] : plan.counts[i];
  const uint64_t rows = spread_count != 0 ? spread_count : plan.total;
  // The allocator keeps what earlier steps gave back (a first phase's rows
  // and search buffers, the threads' own buffers) for its next requests,
  // which the set, faulted in whole, does not serve.
  if (rows > FIRST_PHASE_ROWS) return_free_memory();
  bool packed = plan.packed && plan.narrow;
  bool narrow = plan.narrow;
  bool wide_packed = plan.wide_packed && plan.compact;
  bool compact = plan.compact;
  const bool short_rows = plan.short_rows;
  for (;;) {
    // The form of the rows: the columns that short rows or all rows store,
    // at 12 bits (packed), 16 (narrow), 20 (wide packed) or 32 (compact), or
    // every property at 32 bits.
    const RowForm form = !narrow && !compact ? row_form_of<PropertyRow>
                                             : RowForm{short_rows ? NUM_SHORT_STORED_PROPS : NUM_NARROW_STORED_PROPS,
                                                       packed ? 12u : narrow ? 16u : wide_packed ? 20u : 32u};
    TreeSampleSet samples = tree_sample_set_for_overwrite(form, rows, plan.with_values, scratch, pool, threads);
    std::vector<SampleSlots> slots(sources);
    uint64_t at = 0;
    for (size_t i = 0; i < sources; ++i) {
      with_row_type(form, [&](auto t) {
        using P = typename decltype(t)::type;
        std::span<P> share = std::span<P>(samples.rows<P>()).subspan(at, kept[i]);
        if constexpr (std::is_same_v<P, PropertyRow>) {
          slots[i].properties = share;
        } else {
          std::get<std::span<P>>(slots[i].reduced) = share;
        }
      });
      if (samples.packed_tokens.empty()) {
        slots[i].tokens = std::span<TokenRow>(samples.tokens).subspan(at, kept[i]);
      } else {
        slots[i].packed_tokens = std::span<PackedTokenRow>(samples.packed_tokens).subspan(at, kept[i]);
      }
      if (plan.with_values) slots[i].values = std::span<int32_t>(samples.values).subspan(at, kept[i]);
      if (spread_count != 0) {
        slots[i].spread_total = plan.total;
        slots[i].spread_count = spread_count;
        slots[i].spread_step = spread_step;
        slots[i].first_row = first_rows[i];
        slots[i].next_l = first_kept[i];
        slots[i].next_kept = first_kept[i] < spread_count ? selected_row(slots[i], first_kept[i]) : UINT64_MAX;
        if (wp_out != nullptr) slots[i].wp_out = wp_out + 2 * first_rows[i];
        if (wp_in != nullptr) slots[i].wp_in = wp_in + 2 * first_rows[i];
      } else if (wp_in != nullptr) {
        slots[i].wp_in = wp_in + 2 * first_rows[i];
      }
      at += kept[i];
    }
    parallel_for(pool, threads, scratch, sources, threads,
                 [&](size_t i, WorkerScratch&) { collect_source_samples(ctx, i, slots[i]); });
    bool fits = true;
    if (wp_fits != nullptr) *wp_fits = true;
    for (size_t i = 0; i < sources; ++i) {
      TROVEX_CHECK(slots[i].count == kept[i], "per-source samples must fill their counted rows");
      TROVEX_CHECK(spread_count == 0 || slots[i].seen == plan.counts[i], "a selecting source meets all its rows");
      fits &= slots[i].fits;
      if (wp_fits != nullptr) *wp_fits &= slots[i].wp_fits;
    }
    if (!fits) {
      // The set is released here.
      if (packed) {
        packed = false;
      } else if (narrow) {
        narrow = false;
      } else if (wide_packed) {
        wide_packed = false;
      } else {
        compact = false;
      }
      continue;
    }
    return samples;
  }
}

}  // namespace

CollectedSamples collect_learning_samples(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                          uint32_t group_size_shift, const WeightedPredictorParams& wp_params,
                                          bool wp_allowed, uint64_t sample_budget, uint64_t stride3_threshold,
                                          ThreadPool& pool, WorkerScratch& scratch) {
  const LearningSamplePlan plan =
      plan_learning_samples(set, width, height, group_size_shift, sample_budget, stride3_threshold);
  return CollectedSamples{collect_planned_samples(plan, set, wp_params, wp_allowed, 0, pool, scratch), plan.k};
}

namespace {

// Whether wp_refinement_order reads the routing of the rows through the tree
// `nodes`: when the tree has no split on the weighted predictor's error or
// few (its choice is then left to where the rows end).
bool routing_decides_presets(const std::vector<MaTreeNode>& nodes) {
  size_t splits = 0;
  size_t wp_splits = 0;
  for (const MaTreeNode& n : nodes) {
    if (n.kind != MaTreeNode::SPLIT) continue;
    ++splits;
    wp_splits += n.property == MA_PROP_WP_MAX_ERROR ? 1 : 0;
  }
  return !nodes.empty() && (wp_splits == 0 || static_cast<double>(wp_splits) < 0.15 * static_cast<double>(splits));
}

// Routes every step-th row of the set (row 0 first) through the tree.
WeightedRouting route_rows(const std::vector<MaTreeNode>& nodes, const TreeSampleSet& s, uint64_t step) {
  WeightedRouting out;
  for (size_t r = 0; r < s.size(); r += step) {
    ++out.routed;
    size_t node = 0;
    while (nodes[node].kind == MaTreeNode::SPLIT) {
      const MaTreeNode& n = nodes[node];
      TROVEX_CHECK(n.property < NUM_MA_PROPS && n.first < nodes.size() && n.second < nodes.size(),
                   "tree walk must stay inside the tree");
      const int32_t v = sample_property(s, r, n.property);
      node = v > n.value ? n.first : n.second;
    }
    out.weighted += nodes[node].value == static_cast<int32_t>(ModularPredictor::Weighted) ? 1 : 0;
  }
  return out;
}

// The routing that wp_refinement_order reads of a learning whose whole set
// is not collected: every WP_ROUTING_STEP-th row of the set collected on its
// own (the rows that it would route of the whole set), routed through the
// tree; nothing when it reads none.
// With `wp_in` (the weighted predictor's values of every row of the plan, as
// a first collection recorded them) the predictor is not run again.
std::optional<WeightedRouting> routing_of_uncollected(const LearningSamplePlan& plan, const ChannelViewSet& set,
                                                      const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                      const std::vector<MaTreeNode>& nodes, ThreadPool& pool,
                                                      WorkerScratch& scratch, const int16_t* wp_in = nullptr) {
  if (!routing_decides_presets(nodes)) return std::nullopt;
  const uint64_t count = (plan.total + WP_ROUTING_STEP - 1) / WP_ROUTING_STEP;
  const TreeSampleSet rows = collect_planned_samples(plan, set, wp_params, wp_allowed, count, pool, scratch, nullptr,
                                                     wp_in, nullptr, WP_ROUTING_STEP);
  return route_rows(nodes, rows, 1);
}

// Released sets keep a digest of every this many rows (row 0 first).
constexpr uint64_t kReleasedDigestStep = 61;

// A digest of every step-th row of a set (row 0 first), which tells a set
// collected again from another origin from the one released. It reads the
// property values rather than the stored rows, so that full, narrow and short
// rows of the same samples give the same digest.
uint64_t sampled_rows_digest(const TreeSampleSet& s, uint64_t step) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  for (size_t r = 0; r < s.size(); r += step) {
    PropertyRow row;
    for (uint32_t p = 0; p < NUM_MA_PROPS; ++p) row[p] = sample_property(s, r, p);
    add(row.data(), sizeof(PropertyRow));
    TokenRow tokens;
    for (uint32_t p = 0; p < NUM_MA_PREDS; ++p) tokens[p] = static_cast<uint8_t>(sample_token(s, r, p));
    add(tokens.data(), sizeof(TokenRow));
    if (!s.values.empty()) add(&s.values[r], sizeof(int32_t));
  }
  return h;
}

// A learning of the whole set without a second phase: its samples are not
// collected (see TreeLearningResult::uncollected_rows).
void leave_samples_uncollected(TreeLearningResult& result, uint64_t rows, std::optional<WeightedRouting> routing) {
  result.samples = TreeSampleSet();
  result.uncollected_rows = rows;
  result.weighted_routing = routing;
}

}  // namespace

namespace {

// What decides a learning of learn_trees_for_subsets apart from its leaf
// limit: a digest of the channels' samples, sizes and kinds with every
// setting that the sampling reads, and the learning's own settings.
struct LearningKey {
  std::array<uint64_t, 2> digest{};
  uint64_t stride = 0;
  uint64_t histogram_buckets = 0;
  bool palette = false;
  bool wp_allowed = false;
  bool operator==(const LearningKey&) const = default;
};

// A 128-bit digest of byte ranges, fast enough to run over every sample row:
// eight 64-bit lanes, each adding the product of the halves of a keyed word
// and the word itself to its neighbour (independent additions that the
// compiler turns into vector code), stirred every 64 KiB and at the end.
class RowDigest {
 public:
  void add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_ += size;
    size_t i = 0;
    while (i + kStripe <= size) {
      const size_t stripes = std::min((size - i) / kStripe, kStripesPerStir - stripes_);
      stripes_run(p + i, stripes);
      i += stripes * kStripe;
      stripes_ += stripes;
      if (stripes_ == kStripesPerStir) stir();
    }
    if (i < size) {
      uint8_t last[kStripe] = {};
      std::memcpy(last, p + i, size - i);
      stripes_run(last, 1);
      stir();
    }
  }
  // One range given in parts, in order, then end_parts(): the same digest as
  // add() of the whole range.
  void add_part(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_ += size;
    size_t i = 0;
    if (pending_size_ != 0) {
      i = std::min(size, kStripe - pending_size_);
      std::memcpy(pending_ + pending_size_, p, i);
      pending_size_ += i;
      if (pending_size_ < kStripe) return;
      whole_stripes(pending_, 1);
      pending_size_ = 0;
    }
    const size_t stripes = (size - i) / kStripe;
    whole_stripes(p + i, stripes);
    i += stripes * kStripe;
    std::memcpy(pending_, p + i, size - i);
    pending_size_ = size - i;
  }
  void end_parts() {
    if (pending_size_ == 0) return;
    std::memset(pending_ + pending_size_, 0, kStripe - pending_size_);
    stripes_run(pending_, 1);
    stir();
    pending_size_ = 0;
  }
  std::array<uint64_t, 2> finish() {
    stir();
    uint64_t lo = bytes_ * 0x9e3779b97f4a7c15ull;
    uint64_t hi = ~bytes_ * 0xc2b2ae3d27d4eb4full;
    for (size_t j = 0; j < kLanes; ++j) {
      lo = mix(lo ^ acc_[j]);
      hi = mix(hi + acc_[kLanes - 1 - j] * 0x165667b19e3779f9ull);
    }
    return {lo, hi};
  }

 private:
  static constexpr size_t kLanes = 8;
  static constexpr size_t kStripe = 8 * kLanes;
  static constexpr size_t kStripesPerStir = 1024;
  static constexpr std::array<uint64_t, kLanes> kKeys{0xbe4ba423396cfeb8ull, 0x1cad21f72c81017cull,
                                                      0xdb979083e96dd4deull, 0x1f67b3b7a4a44072ull,
                                                      0x78e5c0cc4ee679cbull, 0x2172ffcc7dd05a82ull,
                                                      0x8e2443f7744608b8ull, 0x4c263a81e69035e0ull};

  // `count` stripes, stirred as add() stirs them.
  void whole_stripes(const uint8_t* p, size_t count) {
    while (count != 0) {
      const size_t stripes = std::min(count, kStripesPerStir - stripes_);
      stripes_run(p, stripes);
      p += stripes * kStripe;
      count -= stripes;
      stripes_ += stripes;
      if (stripes_ == kStripesPerStir) stir();
    }
  }

  // The lanes are held in locals through the run, where no store through
  // `p` could alias them.
  void stripes_run(const uint8_t* p, size_t count) {
    uint64_t a0 = acc_[0], a1 = acc_[1], a2 = acc_[2], a3 = acc_[3];
    uint64_t a4 = acc_[4], a5 = acc_[5], a6 = acc_[6], a7 = acc_[7];
    auto step = [](uint64_t& own, uint64_t& next, uint64_t w, uint64_t key) {
      const uint64_t x = w ^ key;
      next += w;
      own += (x & 0xffffffffull) * (x >> 32);
    };
    for (size_t s = 0; s < count; ++s, p += kStripe) {
      uint64_t w[kLanes];
      std::memcpy(w, p, kStripe);
      step(a0, a1, w[0], kKeys[0]);
      step(a1, a0, w[1], kKeys[1]);
      step(a2, a3, w[2], kKeys[2]);
      step(a3, a2, w[3], kKeys[3]);
      step(a4, a5, w[4], kKeys[4]);
      step(a5, a4, w[5], kKeys[5]);
      step(a6, a7, w[6], kKeys[6]);
      step(a7, a6, w[7], kKeys[7]);
    }
    acc_ = {a0, a1, a2, a3, a4, a5, a6, a7};
  }
  void stir() {
    for (size_t j = 0; j < kLanes; ++j) {
      uint64_t a = acc_[j];
      a ^= a >> 47;
      a ^= kKeys[kLanes - 1 - j];
      acc_[j] = a * 0x9e3779b1ull;
    }
    stripes_ = 0;
  }
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
  }

  std::array<uint64_t, kLanes> acc_{0x9e3779b1ull, 0x85ebca77ull, 0xc2b2ae3dull, 0x27d4eb2full,
                                    0x165667b1ull, 0x9e3779b97f4a7c15ull, 0xc2b2ae3d27d4eb4full, 0x27d4eb2f165667c5ull};
  uint64_t bytes_ = 0;
  size_t stripes_ = 0;
  uint8_t pending_[kStripe] = {};
  size_t pending_size_ = 0;
};

void add_view(RowDigest& d, const ChannelView& v) {
  const uint64_t fields[] = {v.kind, v.length, v.constant, v.constant_value, v.width, v.height, v.colour_table};
  d.add(fields, sizeof(fields));
  const size_t bytes = v.kind == 0 ? 1 : v.kind == 1 ? 2 : 4;
  if (v.samples != nullptr) d.add(v.samples, v.length * bytes);
}

// A colour view of a set whose colour rows are made (see ChannelViewSet):
// the digest add_view gives the view with its samples.
void add_made_colour_view(RowDigest& d, const ChannelViewSet& set, size_t c) {
  const ChannelView& v = set.views[c];
  const uint64_t fields[] = {v.kind, v.length, v.constant, v.constant_value, v.width, v.height, v.colour_table};
  d.add(fields, sizeof(fields));
  TROVEX_CHECK(v.length == v.width * v.height, "a made colour view covers its plane");
  std::vector<int32_t> rows(3 * v.width);
  for (size_t y = 0; y < v.height; ++y) {
    if (set.colour_narrow != nullptr) {
      rct_run_from_narrow_ycocg(*set.colour_narrow, y * v.width, v.width, set.colour_code, rows.data(),
                                rows.data() + v.width, rows.data() + 2 * v.width);
    } else {
      rct_run_from_ycocg(*set.colour_source, y * v.width, v.width, set.colour_code, rows.data(), rows.data() + v.width,
                         rows.data() + 2 * v.width);
    }
    d.add_part(rows.data() + c * v.width, v.width * sizeof(int32_t));
  }
  d.end_parts();
}

LearningKey learning_key(const ChannelViewSet& set, uint64_t width, uint64_t height, uint32_t group_size_shift,
                         const WeightedPredictorParams& wp, bool wp_allowed, uint64_t stride,
                         uint64_t histogram_buckets) {
  RowDigest d;
  const uint64_t wp_fields[] = {wp.w0, wp.w1, wp.w2, wp.w3, wp.p1C, wp.p2C, wp.p3Ca, wp.p3Cb, wp.p3Cc, wp.p3Cd, wp.p3Ce};
  const uint64_t frame[] = {width, height, group_size_shift, set.palette, set.views.size(), set.constant.size(),
                            set.group_overrides.size()};
  d.add(frame, sizeof(frame));
  d.add(wp_fields, sizeof(wp_fields));
  d.add(set.constant.data(), set.constant.size());
  for (size_t i = 0; i < set.views.size(); ++i) {
    if (set.colour_source != nullptr && i < 3) {
      add_made_colour_view(d, set, i);
    } else {
      add_view(d, set.views[i]);
    }
  }
  for (const GroupOverride& o : set.group_overrides) {
    const uint64_t count = o.channels ? o.channels->size() + 1 : 0;
    d.add(&count, sizeof(count));
    if (o.channels)
      for (const ChannelView& v : *o.channels) add_view(d, v);
  }
  LearningKey key;
  key.digest = d.finish();
  key.stride = stride;
  key.histogram_buckets = histogram_buckets;
  key.palette = set.palette != 0;
  key.wp_allowed = wp_allowed;
  return key;
}

// A learning's outcome without its samples.
struct RememberedLearning {
  LearningKey key;
  uint64_t rows = 0;
  uint64_t max_leaves = 0;
  uint64_t grown_leaves = 0;
  std::optional<LearnedTree> tree;  // none: no tree paid
  uint64_t split_candidates = 32;
  uint8_t normal_mode = 1;
  uint8_t needs_second_phase = 0;
  // A set of more than FIRST_PHASE_ROWS rows without a second phase: the
  // routing that its result brings (see routing_of_uncollected), once known.
  std::optional<WeightedRouting> weighted_routing;

  // Whether a learning under `leaves` grows the same trees. Above the first
  // phase's row count the growth has its own fixed limit; below it, a growth
  // that stopped short of its limit stopped for want of a paying split, and
  // stops there again under any limit above the leaves it reached.
  bool serves(uint64_t leaves) const {
    if (rows > FIRST_PHASE_ROWS || leaves == max_leaves) return true;
    return grown_leaves < max_leaves && grown_leaves < leaves;
  }
};

// The last few learnings of a scratch's thread, newest last.
struct LearningMemo {
  static constexpr size_t kKept = 8;
  std::vector<RememberedLearning> entries;

  RememberedLearning* find(const LearningKey& key, uint64_t max_leaves) {
    for (size_t i = entries.size(); i-- > 0;)
      if (entries[i].key == key && entries[i].serves(max_leaves)) return &entries[i];
    return nullptr;
  }
  void remember(const LearningKey& key, uint64_t rows, uint64_t max_leaves, uint64_t grown_leaves,
                const std::optional<TreeLearningResult>& result) {
    RememberedLearning m;
    m.key = key;
    m.rows = rows;
    m.max_leaves = max_leaves;
    m.grown_leaves = grown_leaves;
    if (result) {
      m.tree = result->tree;
      m.split_candidates = result->split_candidates;
      m.normal_mode = result->normal_mode;
      m.needs_second_phase = result->needs_second_phase;
      m.weighted_routing = result->weighted_routing;
    }
    if (entries.size() >= kKept) entries.erase(entries.begin());
    entries.push_back(std::move(m));
  }
};

}  // namespace

namespace {

// learn_trees_for_subsets through the scratch's memo of learnings: the
// learning is a function of the channels and these settings alone, so a set
// learned before (a probe learned again by the geometry choice, a size
// estimate of a frame that is coded too) takes the tree it got then. A
// remembered learning without a tree needs no samples; with `tree_only`
// neither does one with a tree (the result then holds no samples), nor,
// where the tree is known before the rows are collected, one whose estimate
// is above `samples_cost_limit`. `views_read` (when set) is called once the
// whole set is collected where nothing after reads the views again.
std::optional<TreeLearningResult> learn_remembered(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                   uint32_t group_size_shift, uint32_t histogram_buckets,
                                                   const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                   uint64_t max_leaves, uint64_t sample_budget,
                                                   uint64_t stride3_threshold, bool tree_only, ThreadPool& pool,
                                                   WorkerScratch& scratch,
                                                   double samples_cost_limit = std::numeric_limits<double>::infinity(),
                                                   bool rows_released = false,
                                                   const std::function<void()>* views_read = nullptr) {
  const auto collected = [views_read] {
    if (views_read != nullptr) (*views_read)();
  };
  // Whether a learning whose tree is `tree` is handed on without its rows.
  const auto without_rows = [&](const LearnedTree& tree) {
    return tree_only || tree.estimated_bits > samples_cost_limit;
  };
  const bool palette = set.palette != 0;
  const LearningSamplePlan plan =
      plan_learning_samples(set, width, height, group_size_shift, sample_budget, stride3_threshold);
  const uint64_t k = plan.k;
  LearningMemo& memo = scratch.part<LearningMemo>();
  const LearningKey key = learning_key(set, width, height, group_size_shift, wp_params, wp_allowed, k,
                                       histogram_buckets);
  RememberedLearning* m = memo.find(key, max_leaves);
  auto remembered = [&](TreeSampleSet samples) {
    TreeLearningResult out;
    out.samples = std::move(samples);
    out.tree = *m->tree;
    out.stride = k;
    out.split_candidates = m->split_candidates;
    out.normal_mode = m->normal_mode;
    out.needs_second_phase = m->needs_second_phase;
    return out;
  };
  // A learning whose caller gives its rows back as soon as it has them, with
  // a second phase: its rows are not collected. Only what a release keeps is:
  // the routing that the parameter order reads, and the digest of the rows.
  // `wp_in`: the weighted predictor's values of every row, or null.
  const auto keep_only_release = [&](TreeLearningResult& result, const int16_t* wp_in) {
    result.uncollected_rows = plan.total;
    result.weighted_routing =
        routing_of_uncollected(plan, set, wp_params, wp_allowed, result.tree.nodes, pool, scratch, wp_in);
    const uint64_t count = (plan.total + kReleasedDigestStep - 1) / kReleasedDigestStep;
    const TreeSampleSet digested = collect_planned_samples(plan, set, wp_params, wp_allowed, count, pool, scratch,
                                                           nullptr, wp_in, nullptr, kReleasedDigestStep);
    result.released_digest = sampled_rows_digest(digested, 1);
  };
  if (m != nullptr && !m->tree) return std::nullopt;
  if (m != nullptr && without_rows(*m->tree)) return remembered(TreeSampleSet());
  if (m != nullptr && m->rows > FIRST_PHASE_ROWS && !m->needs_second_phase) {
    if (!m->weighted_routing)
      m->weighted_routing = routing_of_uncollected(plan, set, wp_params, wp_allowed, m->tree->nodes, pool, scratch);
    TreeLearningResult out = remembered(TreeSampleSet());
    leave_samples_uncollected(out, m->rows, m->weighted_routing);
    return out;
  }
  if (m != nullptr && rows_released && m->rows > FIRST_PHASE_ROWS) {
    TreeLearningResult out = remembered(TreeSampleSet());
    keep_only_release(out, nullptr);
    return out;
  }
  if (m != nullptr) {
    TreeSampleSet samples = collect_planned_samples(plan, set, wp_params, wp_allowed, 0, pool, scratch);
    TROVEX_CHECK(m->rows == samples.size(), "a remembered learning's channels give the same rows");
    collected();
    return remembered(std::move(samples));
  }
  if (plan.total > FIRST_PHASE_ROWS && plan.total <= kSeparateFirstPhaseMaxRows) {
    // The first phase's evenly spaced rows are collected on their own and
    // learned on in place; the whole set is collected only once they and the
    // split search's buffers are given back, so that the two are never held
    // together. The tree is the one learn_tree_on_samples grows on a copy of
    // those rows. Where the weighted predictor's values fit 16 bits the first
    // collection keeps them at every sampled row (4 bytes a row) for the
    // routing and the digest of rows that are not collected; the whole set's
    // collection runs the predictor again instead (it costs that collection
    // little beside the properties), so that the table is not held beside it.
    TreeLearningResult out;
    std::unique_ptr<int16_t[]> wp_rows;
    bool wp_fits = false;
    if (wp_allowed) wp_rows = std::make_unique_for_overwrite<int16_t[]>(2 * plan.total);
    bool paid = false;
    {
      const SplitBuffersReleased released{pool, scratch};
      const size_t threads = pool.thread_count();
      TreeLearnParams p = base_params(histogram_buckets, wp_allowed, max_leaves, palette);
      out.stride = plan.k;
      out.split_candidates = p.split_candidates;
      out.normal_mode = palette ? 0 : 1;
      const double k_eff = set_first_phase_params(p, plan.total, plan.k);
      // The sample sets kept from earlier learnings are given back first:
      // their rows, all faulted in, would otherwise be held through the first
      // phase beside its own few.
      release_tree_learning_buffers(scratch);
      TreeSampleSet rows = collect_planned_samples(plan, set, wp_params, wp_allowed, FIRST_PHASE_ROWS, pool, scratch,
                                                   wp_rows.get(), nullptr, &wp_fits);
      GrownTree grown = learn_tree_from_rows(rows, p, pool, threads, scratch);
      recycle_tree_sample_set(std::move(rows), scratch);
      paid = take_first_phase_tree(std::move(grown), k_eff, out, pool, scratch);
    }
    // Above the first phase's row count the growth has its own leaf limit:
    // the leaves it reached do not matter to the memo.
    std::optional<TreeLearningResult> result;
    if (paid) result = std::move(out);
    if (!paid) release_tree_learning_buffers(scratch);  // the first phase's rows, kept
    // Without a second phase no tree grows on the whole set: it is not
    // collected, only the rows that the parameter order routes.
    const bool rows_wanted = result && !without_rows(result->tree);
    if (rows_wanted && !result->needs_second_phase) {
      leave_samples_uncollected(*result, plan.total,
                                routing_of_uncollected(plan, set, wp_params, wp_allowed, result->tree.nodes, pool,
                                                       scratch, wp_fits ? wp_rows.get() : nullptr));
    }
    memo.remember(key, plan.total, max_leaves, 0, result);
    if (!rows_wanted || !result->needs_second_phase) return result;
    if (rows_released) {
      keep_only_release(*result, wp_fits ? wp_rows.get() : nullptr);
      return result;
    }
    wp_rows.reset();
    result->samples = collect_planned_samples(plan, set, wp_params, wp_allowed, 0, pool, scratch);
    collected();
    return result;
  }
  TreeSampleSet samples = collect_planned_samples(plan, set, wp_params, wp_allowed, 0, pool, scratch);
  // A palette's set may be collected again after its growth (see
  // learn_on_samples).
  if (!palette) collected();
  const uint64_t rows = samples.size();
  if (rows <= 511) {
    return learn_tree_on_samples(std::move(samples), k, palette, histogram_buckets, wp_allowed, max_leaves, pool,
                                 scratch);
  }
  uint64_t grown_leaves = 0;
  // Collected again straight in the kind of rows that the set has (rows that
  // did not fit narrow or compact ones are not tried so again).
  LearningSamplePlan again = plan;
  const RowForm form = samples.form();
  const bool reduced = form.columns != NUM_MA_PROPS;
  again.packed = reduced && form.bits == 12;
  again.narrow = reduced && form.bits <= 16;
  again.wide_packed = reduced && form.bits == 20;
  again.compact = reduced && form.bits >= 20;
  const std::function<TreeSampleSet()> collect_again = [&] {
    return collect_planned_samples(again, set, wp_params, wp_allowed, 0, pool, scratch);
  };
  std::optional<TreeLearningResult> out =
      learn_on_samples(std::move(samples), k, palette, histogram_buckets, wp_allowed, max_leaves, pool, scratch,
                       grown_leaves, &collect_again);
  // A set too large to collect its first phase's rows apart, without a
  // second phase: the whole set is not held on (as when collected apart),
  // only the routing of its rows that the parameter order reads.
  if (out && rows > FIRST_PHASE_ROWS && !out->needs_second_phase) {
    std::optional<WeightedRouting> routing;
    if (routing_decides_presets(out->tree.nodes)) routing = route_rows(out->tree.nodes, out->samples, WP_ROUTING_STEP);
    leave_samples_uncollected(*out, rows, routing);
  }
  memo.remember(key, rows, max_leaves, grown_leaves, out);
  return out;
}

}  // namespace

std::optional<TreeLearningResult> learn_trees_for_subsets(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                          uint32_t group_size_shift, uint32_t histogram_buckets,
                                                          const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                          uint64_t max_leaves, uint64_t sample_budget,
                                                          uint64_t stride3_threshold, ThreadPool& pool,
                                                          WorkerScratch& scratch, double samples_cost_limit) {
  return learn_remembered(set, width, height, group_size_shift, histogram_buckets, wp_params, wp_allowed, max_leaves,
                          sample_budget, stride3_threshold, false, pool, scratch, samples_cost_limit);
}

std::optional<LearnedTree> learned_tree_for_subsets(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                    uint32_t group_size_shift, uint32_t histogram_buckets,
                                                    const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                    uint64_t max_leaves, uint64_t sample_budget,
                                                    uint64_t stride3_threshold, ThreadPool& pool,
                                                    WorkerScratch& scratch) {
  std::optional<TreeLearningResult> r =
      learn_remembered(set, width, height, group_size_shift, histogram_buckets, wp_params, wp_allowed, max_leaves,
                       sample_budget, stride3_threshold, true, pool, scratch);
  // The samples go back to the system, not to the scratch's cache: a caller
  // that reads only the estimates learns nothing more for a while.
  if (!r) return std::nullopt;
  return std::move(r->tree);
}

std::optional<TreeLearningResult> learn_trees_released(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                       uint32_t group_size_shift, uint32_t histogram_buckets,
                                                       const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                       uint64_t max_leaves, uint64_t sample_budget,
                                                       uint64_t stride3_threshold, bool try_presets, ThreadPool& pool,
                                                       WorkerScratch& scratch) {
  std::optional<TreeLearningResult> r =
      learn_remembered(set, width, height, group_size_shift, histogram_buckets, wp_params, wp_allowed, max_leaves,
                       sample_budget, stride3_threshold, false, pool, scratch,
                       std::numeric_limits<double>::infinity(), true);
  if (!r) return r;
  std::vector<WeightedPredictorParams> order = wp_refinement_order(r, wp_params, wp_allowed, try_presets);
  if (r->uncollected_rows != 0 && r->needs_second_phase) {
    // Held without its rows (the digest is already in place).
    r->released_rows = r->uncollected_rows;
    r->uncollected_rows = 0;
    r->weighted_routing.reset();
    r->wp_order = std::move(order);
  } else {
    release_learning_samples(*r, std::move(order));
  }
  return r;
}

void release_learning_samples(TreeLearningResult& learning, std::vector<WeightedPredictorParams> wp_order) {
  if (learning.samples_released() || learning.samples.size() == 0) return;
  learning.released_digest = sampled_rows_digest(learning.samples, kReleasedDigestStep);
  learning.released_rows = learning.samples.size();
  learning.wp_order = std::move(wp_order);
  learning.samples = TreeSampleSet();
}

void restore_learning_samples(TreeLearningResult& learning, const SampleOrigin& origin, ThreadPool& pool,
                              WorkerScratch& scratch) {
  if (!learning.samples_released()) return;
  TROVEX_CHECK(origin.set != nullptr, "released samples are collected again from their set");
  CollectedSamples c =
      collect_learning_samples(*origin.set, origin.width, origin.height, origin.group_size_shift, origin.wp_params,
                               origin.wp_allowed, origin.sample_budget, origin.stride3_threshold, pool, scratch);
  TROVEX_CHECK(c.stride == learning.stride && c.samples.size() == learning.released_rows &&
                   sampled_rows_digest(c.samples, kReleasedDigestStep) == learning.released_digest,
               "samples collected again must be the released ones");
  learning.samples = std::move(c.samples);
  learning.released_rows = 0;
  learning.wp_order.clear();
}


std::optional<GeometryChoice> choose_group_geometry(
    SpeedTier tier, const ChannelViewSet& views, uint64_t width, uint64_t height,
    const std::vector<GroupGeometryCandidate>& candidates, double probe_cost_limit, double stop_limit,
    uint32_t histogram_buckets, const WeightedPredictorParams& wp_params, bool wp_allowed, bool independent,
    uint64_t sample_budget, uint64_t stride3_threshold, std::optional<TreeLearningResult> first_learning,
    ThreadPool& pool, WorkerScratch& scratch, const std::function<void()>& views_read) {
  bool any_constant = false;
  for (uint8_t c : views.constant) any_constant |= c != 0;
  const uint64_t leaves = any_constant ? 4094 : 4095;
  std::optional<GeometryChoice> best;
  double min_probe = std::numeric_limits<double>::infinity();
  bool views_done = false;
  const std::function<void()> last_views_read = [&] {
    if (views_read && !views_done) views_read();
    views_done = true;
  };
  auto lower = [&](double c) {
    if (c < min_probe) min_probe = c;
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0 && best && best->tree.estimated_bits > stop_limit) break;
    // A candidate whose tree costs more than this is not finished: only its
    // estimate is read, so its rows need not be collected.
    const double finish_limit =
        independent || i == 0 ? probe_cost_limit : std::min(probe_cost_limit, min_probe);
    std::optional<TreeLearningResult> learning;
    if (i == 0 && first_learning) {
      learning = std::move(first_learning);
      first_learning.reset();
    } else {
      // The last candidate's learning says when its rows are at hand.
      learning = learn_remembered(views, width, height, candidates[i].group_size_shift, histogram_buckets, wp_params,
                                  wp_allowed, leaves, sample_budget, stride3_threshold, false, pool, scratch,
                                  finish_limit, false, i + 1 == candidates.size() ? &last_views_read : nullptr);
    }
    if (!learning) continue;
    const double c = learning->tree.estimated_bits;
    lower(c);
    if (c > finish_limit) {
      recycle_tree_sample_set(std::move(learning->samples), scratch);
      continue;
    }
    if (learning->samples_released() && learning->needs_second_phase) {
      const SampleOrigin origin{&views, width, height, candidates[i].group_size_shift, wp_params, wp_allowed,
                                sample_budget, stride3_threshold};
      restore_learning_samples(*learning, origin, pool, scratch);
    }
    // The last candidate's growth reads its rows alone.
    if (i + 1 == candidates.size() && learning->needs_second_phase) last_views_read();
    LearnedTree tree =
        finish_learned_tree(tier, std::move(*learning), histogram_buckets, wp_allowed, leaves, pool, scratch);
    if (!best || best->tree.estimated_bits > tree.estimated_bits) {
      best = GeometryChoice{std::move(tree), candidates[i].group_size_shift, candidates[i].upsampling, 0.0};
    }
  }
  if (best) best->min_probe_cost = min_probe;
  return best;
}

std::vector<WeightedPredictorParams> wp_refinement_order(const std::optional<TreeLearningResult>& current,
                                                         const WeightedPredictorParams& current_params, bool wp_allowed,
                                                         bool try_presets) {
  if (current && current->samples_released()) {
    TROVEX_CHECK(!current->wp_order.empty() && current->wp_order[0] == current_params,
                 "a learning without samples carries the order of its current parameters");
    return current->wp_order;
  }
  std::vector<WeightedPredictorParams> order{current_params};
  if (!wp_allowed || !try_presets) return order;
  if (current) {
    const std::vector<MaTreeNode>& nodes = current->tree.nodes;
    if (routing_decides_presets(nodes)) {
      TROVEX_CHECK(current->uncollected_rows == 0 || current->weighted_routing.has_value(),
                   "a learning without its samples brings the routing of its rows");
      const WeightedRouting r = current->uncollected_rows != 0 ? *current->weighted_routing
                                                               : route_rows(nodes, current->samples, WP_ROUTING_STEP);
      if (static_cast<double>(r.weighted) < 0.02 * static_cast<double>(r.routed)) return order;
    }
  }
  for (size_t preset : {1u, 2u, 3u, 0u})
    if (!(WP_PARAM_PRESETS[preset] == current_params)) order.push_back(WP_PARAM_PRESETS[preset]);
  return order;
}

WpRefinement refine_wp_params_for_tree(const ChannelViewSet& views, uint64_t width, uint64_t height,
                                       uint32_t histogram_buckets, bool wp_allowed,
                                       std::optional<TreeLearningResult> current,
                                       const WeightedPredictorParams& current_params, uint64_t header_count,
                                       bool try_presets, uint32_t group_size_shift, uint64_t sample_budget,
                                       uint64_t stride3_threshold, bool keep_result, ThreadPool& pool,
                                       WorkerScratch& scratch) {
  const std::vector<WeightedPredictorParams> order =
      wp_refinement_order(current, current_params, wp_allowed, try_presets);
  WpRefinement out;
  out.params = current_params;
  out.best_total = std::numeric_limits<double>::infinity();
  double min_total = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < order.size(); ++i) {
    std::optional<TreeLearningResult> learning;
    if (i == 0 && current) {
      learning = std::move(current);
      current.reset();
    } else {
      // The result kept so far is held through this learning without its
      // samples: they are collected again if its tree is finished from it.
      if (out.result) release_learning_samples(*out.result, {});
      learning = learn_trees_for_subsets(views, width, height, group_size_shift, histogram_buckets, order[i],
                                         wp_allowed, 32, sample_budget, stride3_threshold, pool, scratch);
    }
    if (!learning) continue;
    const double header = order[i] == WP_DEFAULT_PARAMS
                              ? 0.0
                              : static_cast<double>(WP_HEADER_EXTRA_BITS) * static_cast<double>(header_count);
    const double w = learning->tree.estimated_bits + header;
    if (w > 1.005 * min_total) {
      recycle_tree_sample_set(std::move(learning->samples), scratch);
      continue;
    }
    if (w < min_total) min_total = w;
    const double j = std::min(learning->tree.estimated_bits, learning->tree.baseline_bits) + header;
    if (j < out.best_total) {
      out.params = order[i];
      out.best_total = j;
      if (keep_result) {
        if (out.result) recycle_tree_sample_set(std::move(out.result->samples), scratch);
        out.result = std::move(learning);
        learning.reset();
      }
    }
    if (learning) recycle_tree_sample_set(std::move(learning->samples), scratch);
  }
  out.min_candidate_total = min_total;
  return out;
}

}  // namespace trovex
