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

#include "ma_tree_learning_internal.h"

namespace trovex {

using namespace learner;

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


// ---------------------------------------------------------------------------
// Growth

namespace {

// Calls f with a function that gives a row's property `property` (below
// row_property_count<P>): one call for each way of reading it, so that the
// caller's loops stay free of branches.
template <class P, class F>
decltype(auto) with_property_reader(uint32_t property, F&& f) {
  const PropertyColumn c = property_column<P>(property);
  if constexpr (is_packed_row<P>) {
    // A column the row derives from others: read through them.
    if (P::derived_column(c.column)) {
      if (c.column == 7) return f([](const P& row) { return int32_t{P::template column_value<7>(row.bytes.data())}; });
      return f([](const P& row) { return int32_t{P::template column_value<8>(row.bytes.data())}; });
    }
    // The column's word and shifts fixed in each reader.
    const size_t at = P::column_byte(c.column);
    auto read = [&]<unsigned kShift>() {
      if (c.absolute) return f([at](const P& row) { return absolute_value(P::decode(row.bytes.data() + at, kShift)); });
      return f([at](const P& row) { return static_cast<int32_t>(P::decode(row.bytes.data() + at, kShift)); });
    };
    if (P::column_shift(c.column) == P::kOddShift) return read.template operator()<P::kOddShift>();
    return read.template operator()<P::kEvenShift>();
  }
  if (c.absolute) return f([c](const P& row) { return absolute_value(row[c.column]); });
  return f([c](const P& row) { return static_cast<int32_t>(row[c.column]); });
}

// What a partition notes of its steps: nothing.
struct UnnotedSteps {
  void operator()(bool) const {}
};

// Reorders the rows so that those whose split property is greater than the
// split value come first (see partition_rows_by_split); `value(row)` is the
// split property's value of a row. `note(greater)` is told, in turn, what
// each step of the swaps below found: one step per row.
template <class P, class Value, class Note = UnnotedSteps>
size_t partition_rows_with(std::span<P> properties, std::span<token_row_t<P>> tokens, std::span<int32_t> values,
                           Value value, int32_t split_value, Note note = {}) {
  const bool with_values = !values.empty();
  TROVEX_CHECK(!with_values || values.size() == properties.size(), "values must match the rows");
  // Rows greater than the split value stay at the front, the others go to
  // the back: a row not greater at i is swapped with the last row not yet
  // placed, and the row it brings to i is looked at next. The swaps are
  // done as one chain of moves with the row in hand: the row from i goes to
  // the back, the row found there is taken up, and so on until a greater
  // row is found, which goes to i. Each row moves once where a swap would
  // move two, and the rows end where the swaps would leave them.
  size_t i = 0;
  size_t j = properties.size();
  while (i < j) {
    const bool greater = value(properties[i]) > split_value;
    note(greater);
    if (greater) {
      ++i;
      continue;
    }
    P hand = properties[i];
    token_row_t<P> hand_tokens = tokens[i];
    int32_t hand_value = with_values ? values[i] : 0;
    for (;;) {
      --j;
      if (j == i) {  // the row in hand is the last one: it stays where it was
        properties[i] = hand;
        tokens[i] = hand_tokens;
        if (with_values) values[i] = hand_value;
        break;
      }
      const P found = properties[j];
      const token_row_t<P> found_tokens = tokens[j];
      const int32_t found_value = with_values ? values[j] : 0;
      properties[j] = hand;
      tokens[j] = hand_tokens;
      if (with_values) values[j] = hand_value;
      const bool found_greater = value(found) > split_value;
      note(found_greater);
      if (found_greater) {
        properties[i] = found;
        tokens[i] = found_tokens;
        if (with_values) values[i] = found_value;
        ++i;
        break;
      }
      hand = found;
      hand_tokens = found_tokens;
      hand_value = found_value;
    }
  }
  return i;
}

template <class P, class Note = UnnotedSteps>
size_t partition_rows_in(std::span<P> properties, std::span<token_row_t<P>> tokens, std::span<int32_t> values,
                         uint32_t property, int32_t split_value, Note note = {}) {
  TROVEX_CHECK(property < NUM_MA_PROPS, "split property must be below 24");
  TROVEX_CHECK(property < row_property_count<P>, "a split property must be stored in the rows");
  TROVEX_CHECK(tokens.size() == properties.size(), "property rows and token rows must match");
  return with_property_reader<P>(property, [&](auto value) {
    return partition_rows_with(properties, tokens, values, value, split_value, note);
  });
}

}  // namespace

template <class P>
size_t partition_rows_by_split(std::span<P> properties, std::span<token_row_t<P>> tokens, std::span<int32_t> values,
                               uint32_t property, int32_t split_value) {
  return partition_rows_in(properties, tokens, values, property, split_value);
}

namespace detail {
// The partition of every stored form, made here for the header's callers.
template <class Forms>
struct PartitionInstances;
template <class... P>
struct PartitionInstances<RowForms<P...>> {
  static constexpr std::tuple table{&partition_rows_by_split<P>...};
};
template struct PartitionInstances<AllRowForms>;
}  // namespace detail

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

// A node whose children are being scored; its rows are the set's range,
// partitioned in place.
struct PendingNode {
  SplitCandidate candidate;
  // Scored ahead of its turn: partitioned in place like a node whose turn it
  // is, with what undoes that in `steps` and `zero_tokens`.
  bool ahead = false;
  std::vector<uint64_t> steps;        // the partition's steps (see PartitionSteps)
  std::vector<uint8_t> zero_tokens;   // offset mode: the rows' Zero-predictor tokens before
  uint64_t begin = 0;
  uint64_t middle = 0;
  uint64_t end = 0;
  std::array<int32_t, 2> offsets{};
};

// A node partitioned ahead of its turn whose turn has not come yet: should
// the growth end first, its rows are put back as they were, so that the set
// leaves the growth as if the node had never been scored.
struct AheadPartition {
  uint64_t begin = 0;
  uint64_t rows = 0;
  uint64_t greater = 0;  // rows greater than the split value, now at the front
  std::vector<uint64_t> steps;
  std::vector<uint8_t> zero_tokens;
};

// Notes a partition's steps (see partition_rows_with) as bits, one a row:
// bit k is set where step k found its row greater than the split value. The
// steps are all it takes to put the rows back, at a bit a row where their
// former row numbers would take 32.
struct PartitionSteps {
  uint64_t* words;
  size_t k = 0;
  void operator()(bool greater) {
    if (greater) words[k >> 6] |= uint64_t{1} << (k & 63);
    ++k;
  }
};

// The pending nodes of a growth, kept in the caller's scratch so that their
// buffers serve every later growth too.
struct GrowthBuffers {
  std::vector<PendingNode> pending;
  std::vector<PendingNode> speculated;
};

using ChildScores = std::optional<std::pair<SplitCandidate, SplitCandidate>>;  // nullopt: one side empty

template <class P>
GrownTree grow_tree_with(TreeLearnState& state, SplitQueue& queue, ThreadPool& pool, size_t threads,
                         WorkerScratch& scratch, double base_cost) {
  TreeSampleSet& s = *state.samples;
  std::vector<P>& set_rows = s.rows<P>();
  const uint32_t max_leaves = static_cast<uint32_t>(state.params.max_leaves);
  const size_t ahead = threads <= 1 ? 1 : std::min<size_t>(2 * threads, 8);
  const bool offsets_on = offset_mode_on(state);
  std::unordered_map<uint32_t, ChildScores> cache;
  std::vector<PendingNode>& pending = scratch.part<GrowthBuffers>().pending;
  if (pending.size() < ahead) pending.resize(ahead);
  size_t pending_count = 0;

  // Partitions a pending node's rows in place and computes its children's
  // offsets. A node scored ahead first notes how its rows lay.
  auto prepare = [&](PendingNode& pn) {
    const SplitCandidate& c = pn.candidate;
    TROVEX_CHECK(c.has_split == 1, "only splittable nodes are queued");
    TROVEX_CHECK(c.row_begin <= c.row_end && c.row_end <= s.size(), "candidate rows must lie inside the set");
    TROVEX_CHECK(c.property < NUM_MA_PROPS, "split property must be below 24");
    pn.begin = c.row_begin;
    pn.end = c.row_end;
    const size_t count = pn.end - pn.begin;
    std::span<P> props = std::span<P>(set_rows).subspan(pn.begin, count);
    std::span<token_row_t<P>> toks = std::span<token_row_t<P>>(token_rows_of<P>(s)).subspan(pn.begin, count);
    std::span<int32_t> vals;
    if (!s.values.empty()) vals = std::span<int32_t>(s.values).subspan(pn.begin, count);
    size_t gt = 0;
    if (pn.ahead) {
      pn.zero_tokens.clear();
      if (offsets_on) {
        pn.zero_tokens.resize(count);
        for (size_t r = 0; r < count; ++r) pn.zero_tokens[r] = toks[r][ModularPredictor::Zero];
      }
      pn.steps.assign((count + 63) / 64, 0);
      gt = partition_rows_in(props, toks, vals, c.property, c.split_value, PartitionSteps{pn.steps.data()});
    } else {
      gt = partition_rows_by_split(props, toks, vals, c.property, c.split_value);
    }
    pn.middle = pn.begin + gt;
    pn.offsets = {0, 0};
    if (offsets_on) {
      pn.offsets[0] = retokenize_with_mode_offset(toks.first(gt), vals.first(gt));
      pn.offsets[1] = retokenize_with_mode_offset(toks.subspan(gt), vals.subspan(gt));
    }
  };
  // Puts the rows of a node partitioned ahead back in their earlier order
  // (its steps taken back from the last: a step that found its row greater
  // moved nothing, one that did not swapped the rows at the two ends) and
  // restores their Zero-predictor tokens.
  auto undo_ahead = [&](const AheadPartition& a) {
    P* props = set_rows.data() + a.begin;
    token_row_t<P>* toks = token_rows_of<P>(s).data() + a.begin;
    int32_t* vals = s.values.empty() ? nullptr : s.values.data() + a.begin;
    size_t i = a.greater;
    size_t j = a.greater;
    for (size_t k = a.rows; k-- > 0;) {
      if ((a.steps[k >> 6] >> (k & 63)) & 1) {
        --i;
        continue;
      }
      std::swap(props[i], props[j]);
      std::swap(toks[i], toks[j]);
      if (vals != nullptr) std::swap(vals[i], vals[j]);
      ++j;
    }
    TROVEX_CHECK(i == 0 && j == a.rows, "a partition's steps cover its rows");
    for (size_t r = 0; r < a.zero_tokens.size(); ++r) set_row_token(toks[r], ModularPredictor::Zero, a.zero_tokens[r]);
  };
  std::unordered_map<uint32_t, AheadPartition> ahead_parts;
  // What is left to do of each pending node of a step (see run_ticket).
  constexpr uint8_t kPrepareOpen = 0, kPreparing = 1, kOtherOpen = 2, kTaskDone = 3;
  std::vector<uint8_t> node_task(ahead);   // under step_mutex
  std::vector<uint8_t> other_side(ahead);  // the child left to another ticket
  std::mutex step_mutex;
  std::atomic<uint32_t> step_version{0};
  std::vector<std::optional<SplitCandidate>> results;
  std::vector<SplitCandidate> extra;
  // Scores child `side` (0: greater, 1: less or equal) of a partitioned
  // node; results[2i + side] holds that of pending node i.
  auto score_side = [&](const PendingNode& pn, size_t side, WorkerScratch& ws, size_t search_threads) {
    const uint64_t b = side == 0 ? pn.begin : pn.middle;
    const uint64_t e = side == 0 ? pn.middle : pn.end;
    const size_t n = e - b;
    const std::span<const P> props = std::span<const P>(set_rows).subspan(b, n);
    const std::span<const token_row_t<P>> toks = std::span<const token_row_t<P>>(token_rows_of<P>(s)).subspan(b, n);
    return find_best_split(state, 0, b, e, props, toks, static_cast<uint16_t>(pn.candidate.depth + 1),
                           pn.offsets[side], pool, search_threads, ws);
  };
  auto score_with = [&](size_t job, WorkerScratch& ws, size_t search_threads) {
    results[job] = score_side(pending[job / 2], job % 2, ws, search_threads);
  };
  auto score = [&](size_t job, WorkerScratch& ws) { score_with(job, ws, threads); };
  // Inside a step that already runs one job per pending node, only large
  // children spread their own search over the pool; small ones would cost
  // more in thread wake-ups than they gain.
  auto step_search_threads = [&](uint64_t rows) { return rows >= kNestedSearchMinRows ? threads : 1; };
  auto score_in_step = [&](size_t job, WorkerScratch& ws) {
    const PendingNode& pn = pending[job / 2];
    score_with(job, ws, step_search_threads(job % 2 == 0 ? pn.middle - pn.begin : pn.end - pn.middle));
  };
  auto scorable = [&](const PendingNode& pn) { return pn.middle != pn.begin && pn.middle != pn.end; };
  // A child scored in a step that has a split of its own (and is small
  // enough to be scored ahead) is partitioned and its children are scored by
  // the same job: the nodes of a step are the best of the queue, so their
  // children mostly come up next and would each need a step of their own.
  // Such a child is partitioned ahead of its turn like any node scored
  // ahead; until its parent is split it is known by its rows.
  struct Speculated {
    AheadPartition partition;
    ChildScores scores;
  };
  std::map<std::pair<uint64_t, uint64_t>, Speculated> speculated;
  std::vector<PendingNode>& spec_nodes = scratch.part<GrowthBuffers>().speculated;  // one per child job
  std::vector<uint8_t> spec_done;
  std::vector<std::optional<SplitCandidate>> spec_results;  // two per child job
  // Once such a child is partitioned, its smaller side is left open for a
  // participant that has run out of tasks of its own (see take_open_sides):
  // the last tasks of a step are mostly those that speculate, and the step
  // would otherwise wait for both of their scorings in turn.
  constexpr uint8_t kSideClosed = 0, kSideOpen = 1, kSideTaken = 2, kSideScored = 3, kSideFailed = 4;
  const std::unique_ptr<std::atomic<uint8_t>[]> open_side(new std::atomic<uint8_t>[2 * ahead]);
  std::vector<uint8_t> open_which(2 * ahead);  // the side left open, written before it is opened
  auto score_open_side = [&](size_t job, WorkerScratch& ws) {
    const PendingNode& x = spec_nodes[job];
    const size_t side = open_which[job];
    const uint64_t rows = side == 0 ? x.middle - x.begin : x.end - x.middle;
    spec_results[2 * job + side] = score_side(x, side, ws, step_search_threads(rows));
  };
  auto speculate = [&](size_t job, WorkerScratch& ws) {
    const SplitCandidate& child = *results[job];
    if (child.has_split != 1 || child.row_end - child.row_begin > kMaxAheadRows) return;
    PendingNode& x = spec_nodes[job];
    x.candidate = child;
    x.ahead = true;
    prepare(x);
    spec_done[job] = 1;
    if (!scorable(x)) return;
    // The larger side is scored here, the smaller one left open.
    const size_t first = x.middle - x.begin >= x.end - x.middle ? 0 : 1;
    open_which[job] = static_cast<uint8_t>(1 - first);
    std::atomic<uint8_t>& side = open_side[job];
    side.store(kSideOpen, std::memory_order_release);
    spec_results[2 * job + first] =
        score_side(x, first, ws, step_search_threads(first == 0 ? x.middle - x.begin : x.end - x.middle));
    uint8_t open = kSideOpen;
    if (side.compare_exchange_strong(open, kSideTaken, std::memory_order_acq_rel)) {
      score_open_side(job, ws);
      return;
    }
    // Taken by another participant: its result is waited for (a failure of
    // it is raised by the batch).
    side.wait(kSideTaken, std::memory_order_acquire);
  };
  // Scores the open sides of other tasks' speculated children until none is
  // left open; the caller has no task of its own in hand.
  auto take_open_sides = [&](size_t jobs, WorkerScratch& ws) {
    for (bool found = true; found;) {
      found = false;
      for (size_t job = 0; job < jobs; ++job) {
        std::atomic<uint8_t>& side = open_side[job];
        if (side.load(std::memory_order_relaxed) != kSideOpen) continue;
        uint8_t open = kSideOpen;
        if (!side.compare_exchange_strong(open, kSideTaken, std::memory_order_acq_rel)) continue;
        found = true;
        uint8_t done = kSideFailed;
        struct Announce {
          std::atomic<uint8_t>& side;
          const uint8_t& done;
          ~Announce() {
            side.store(done, std::memory_order_release);
            side.notify_all();
          }
        } announce{side, done};
        score_open_side(job, ws);
        done = kSideScored;
      }
    }
  };
  // Hands a just-queued child its speculated scores and partition.
  auto adopt_speculated = [&](const SplitCandidate& child) {
    const auto it = speculated.find({child.row_begin, child.row_end});
    if (it == speculated.end()) return false;
    cache[child.node] = it->second.scores;
    ahead_parts[child.node] = std::move(it->second.partition);
    speculated.erase(it);
    return true;
  };

  // The queued nodes that may be scored ahead, a heap by gain (then node
  // number): a superset of those not scored yet.
  const auto lower_gain = [](const SplitCandidate& a, const SplitCandidate& b) {
    const int32_t ka = float_order_key(a.gain), kb = float_order_key(b.gain);
    return ka != kb ? ka < kb : a.node > b.node;
  };
  std::vector<SplitCandidate> unscored;
  const auto note_unscored = [&](const SplitCandidate& e) {
    if (e.row_end - e.row_begin > kMaxAheadRows) return;
    unscored.push_back(e);
    std::push_heap(unscored.begin(), unscored.end(), lower_gain);
  };
  for (const SplitCandidate& e : queue.entries()) note_unscored(e);
  std::vector<uint8_t> settled_nodes;
  auto settle = [&](uint32_t node) {
    if (settled_nodes.size() <= node) settled_nodes.resize(std::max<size_t>(node + 1, 2 * settled_nodes.size()), 0);
    settled_nodes[node] = 1;
  };
  auto settled = [&](uint32_t node) { return node < settled_nodes.size() && settled_nodes[node] != 0; };

  while (state.leaf_count < max_leaves) {
    if (queue.empty()) break;
    const SplitCandidate c = queue.pop();
    settle(c.node);
    TROVEX_CHECK(c.has_split == 1, "only splittable nodes are queued");
    TROVEX_CHECK(c.node < state.nodes.size(), "candidate node must lie inside the tree");

    if (cache.count(c.node) != 0) {
      // Scored ahead: its rows are partitioned already and stay so.
      const auto a = ahead_parts.find(c.node);
      TROVEX_CHECK(a != ahead_parts.end(), "a node scored ahead was partitioned ahead");
      ahead_parts.erase(a);
    } else {
      pending[0].candidate = c;
      pending[0].ahead = false;
      pending_count = 1;
      if (ahead > 1 && !queue.empty()) {
        extra.clear();
        // The unscored nodes of largest gain; nodes scored or popped since
        // they were queued, and nodes too large ever to be scored ahead,
        // leave the heap as they come up.
        while (extra.size() < ahead - 1 && !unscored.empty()) {
          std::pop_heap(unscored.begin(), unscored.end(), lower_gain);
          const SplitCandidate e = unscored.back();
          unscored.pop_back();
          if (!settled(e.node) && e.row_end - e.row_begin <= kMaxAheadRows) extra.push_back(e);
        }
        for (const SplitCandidate& e : extra) {
          PendingNode& pn = pending[pending_count++];
          pn.candidate = e;
          pn.ahead = true;
        }
      }
      // The pending nodes' rows are disjoint ranges of the shared set, so
      // their children are scored side by side, each by one job. A lone
      // node is prepared here and its two children scored side by side.
      results.assign(2 * pending_count, std::nullopt);
      if (pending_count > 1) {
        for (size_t j = 0; j < 2 * pending_count; ++j) open_side[j].store(kSideClosed, std::memory_order_relaxed);
        if (spec_nodes.size() < 2 * pending_count) spec_nodes.resize(2 * pending_count);
        spec_done.assign(2 * pending_count, 0);
        spec_results.assign(4 * pending_count, std::nullopt);
        // A participant takes, at each of its tickets, the largest task ready
        // then: a pending node to prepare (weighed by its rows), or the other
        // child of a prepared node (weighed by twice its rows, its parent
        // being about that much larger). The job that prepares a node scores
        // its larger child and leaves the other to the next free ticket. A
        // ticket that finds nothing ready while nodes are being prepared
        // waits for one of them; there are at least as many tickets as tasks.
        for (size_t i = 0; i < pending_count; ++i) node_task[i] = kPrepareOpen;
        auto run_ticket = [&](WorkerScratch& ws) {
          size_t pick = SIZE_MAX;
          bool pick_prepare = false;
          for (;;) {
            uint32_t seen = 0;
            bool preparing = false;
            {
              std::lock_guard<std::mutex> lock(step_mutex);
              seen = step_version.load(std::memory_order_relaxed);
              uint64_t best = 0;
              for (size_t i = 0; i < pending_count; ++i) {
                const PendingNode& pn = pending[i];
                uint64_t weight = 0;
                if (node_task[i] == kPrepareOpen) {
                  weight = pn.candidate.row_end - pn.candidate.row_begin;
                } else if (node_task[i] == kOtherOpen) {
                  weight = 2 * (other_side[i] == 0 ? pn.middle - pn.begin : pn.end - pn.middle);
                } else {
                  preparing |= node_task[i] == kPreparing;
                  continue;
                }
                if (pick == SIZE_MAX || weight > best) {
                  pick = i;
                  best = weight;
                  pick_prepare = node_task[i] == kPrepareOpen;
                }
              }
              if (pick != SIZE_MAX) node_task[pick] = pick_prepare ? kPreparing : kTaskDone;
            }
            if (pick != SIZE_MAX) break;
            if (!preparing) return;
            step_version.wait(seen, std::memory_order_acquire);
          }
          const size_t i = pick;
          PendingNode& pn = pending[i];
          size_t side = other_side[i];
          if (pick_prepare) {
            // The node's task is settled however preparing ends, so no
            // ticket waits forever.
            uint8_t outcome = kTaskDone;
            struct Announce {
              std::mutex& mutex;
              std::atomic<uint32_t>& version;
              uint8_t& task;
              const uint8_t& outcome;
              bool done = false;
              void operator()() {
                if (done) return;
                done = true;
                {
                  std::lock_guard<std::mutex> lock(mutex);
                  task = outcome;
                  version.fetch_add(1, std::memory_order_release);
                }
                version.notify_all();
              }
              ~Announce() { (*this)(); }
            } announce{step_mutex, step_version, node_task[i], outcome};
            prepare(pn);
            if (!scorable(pn)) return;
            side = pn.middle - pn.begin >= pn.end - pn.middle ? 0 : 1;
            other_side[i] = static_cast<uint8_t>(1 - side);
            outcome = kOtherOpen;
            announce();
          }
          const size_t child = 2 * i + side;
          score_in_step(child, ws);
          speculate(child, ws);
        };
        parallel_for(pool, threads, scratch, 2 * pending_count, threads, [&](size_t job, WorkerScratch& ws) {
          run_ticket(ws);
          take_open_sides(2 * pending_count, ws);
        });
      } else {
        prepare(pending[0]);
        if (scorable(pending[0])) {
          const PendingNode& only = pending[0];
          if (threads >= 2 && std::min(only.middle - only.begin, only.end - only.middle) >= 64) {
            parallel_for(pool, threads, scratch, 2, threads, score);
          } else {
            score(0, scratch);
            score(1, scratch);
          }
        }
      }
      for (size_t i = 0; i < pending_count; ++i) {
        PendingNode& pn = pending[i];
        if (pn.ahead) {
          AheadPartition& a = ahead_parts[pn.candidate.node];
          a.begin = pn.begin;
          a.rows = pn.end - pn.begin;
          a.greater = pn.middle - pn.begin;
          std::swap(a.steps, pn.steps);
          std::swap(a.zero_tokens, pn.zero_tokens);
        }
        settle(pending[i].candidate.node);
        for (size_t child = 2 * i; pending_count > 1 && child < 2 * i + 2; ++child) {
          if (spec_done[child] == 0) continue;
          PendingNode& x = spec_nodes[child];
          Speculated& sp = speculated[{x.begin, x.end}];
          TROVEX_CHECK(sp.partition.steps.empty() && !sp.scores, "a child is speculated once");
          sp.partition.begin = x.begin;
          sp.partition.rows = x.end - x.begin;
          sp.partition.greater = x.middle - x.begin;
          std::swap(sp.partition.steps, x.steps);
          std::swap(sp.partition.zero_tokens, x.zero_tokens);
          if (scorable(x)) {
            TROVEX_CHECK(spec_results[2 * child].has_value() && spec_results[2 * child + 1].has_value(),
                         "speculated children");
            sp.scores = std::make_pair(*spec_results[2 * child], *spec_results[2 * child + 1]);
          }
        }
        if (scorable(pending[i])) {
          TROVEX_CHECK(results[2 * i].has_value(), "gt child");
          TROVEX_CHECK(results[2 * i + 1].has_value(), "le child");
          cache[pending[i].candidate.node] = std::make_pair(*results[2 * i], *results[2 * i + 1]);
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
    for (const SplitCandidate& child : {gt, le}) {
      if (child.has_split != 1) continue;
      queue.push(child);
      if (adopt_speculated(child)) {
        settle(child.node);
      } else {
        note_unscored(child);
      }
    }
  }

  // The rows of nodes scored ahead but never split go back as they were:
  // first those of speculated children, which lie inside such nodes.
  for (auto& [rows, sp] : speculated) undo_ahead(sp.partition);
  for (auto& [node, a] : ahead_parts) undo_ahead(a);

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

}  // namespace

GrownTree grow_tree_best_first(TreeLearnState& state, SplitQueue& queue, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch, double base_cost) {
  return with_property_rows(*state.samples, [&](auto& rows) {
    using P = typename std::decay_t<decltype(rows)>::value_type;
    return grow_tree_with<P>(state, queue, pool, threads, scratch, base_cost);
  });
}

GrownTree learn_tree_from_rows(TreeSampleSet& samples, const TreeLearnParams& params, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch) {
  TROVEX_CHECK(samples.values.empty() || samples.values.size() == samples.size(), "values must match the rows");
  TreeLearnState state = init_tree_learn_state({MaTreeNode{}}, samples, params);
  const size_t rows = samples.size();
  double base = 0.0;
  const SplitCandidate root = with_property_rows(samples, [&](const auto& props) {
    using P = typename std::decay_t<decltype(props)>::value_type;
    std::vector<token_row_t<P>>& tokens = token_rows_of<P>(samples);
    TROVEX_CHECK(tokens.size() == rows, "property rows and token rows must match");
    base = leaf_base_cost(state, pool, threads, scratch);
    int32_t offset = 0;
    if (offset_mode_on(state)) offset = retokenize_with_mode_offset(std::span(tokens), samples.values);
    return find_best_split(state, 0, 0, rows, std::span<const P>(props), std::span<const token_row_t<P>>(tokens), 0,
                           offset, pool, threads, scratch);
  });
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
  TreeSampleSet copy = copy_sample_rows(samples, rows, pool, threads, scratch);
  rows.clear();
  rows.shrink_to_fit();
  GrownTree grown = learn_tree_from_rows(copy, params, pool, threads, scratch);
  recycle_tree_sample_set(std::move(copy), scratch);
  return grown;
}

void release_tree_learning_buffers(WorkerScratch& scratch) {
  if (scratch.has_part<SampleSetCache>()) scratch.part<SampleSetCache>() = SampleSetCache{};
  if (scratch.has_part<GrowthBuffers>()) scratch.part<GrowthBuffers>() = GrowthBuffers{};
  release_split_search_buffers(scratch);
}

}  // namespace trovex
