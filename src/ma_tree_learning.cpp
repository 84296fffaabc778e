/*
 * Turns a grown tree into its coded form and decides whether it is worth coding.
 * learned_tree_output hands the grown tree to encode_learned_tree_tokens, which flattens it
 * through tree_to_tokens_bfs and estimates its bits; a tree that does not beat its baseline is
 * dropped there. Otherwise, given samples, rows are routed down the tree to pick a new offset for
 * each leaf. Contexts tie the steps together: a leaf's number in breadth-first order indexes its
 * counts, its offset and its offset token, so the three must keep the same order.
 */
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

// ---------------------------------------------------------------------------
// Learned trees in coded form

TreeTokensBfs tree_to_tokens_bfs(std::span<const MaTreeNode> nodes) {
  TreeTokensBfs out;
  out.node_count = nodes.size();
  // Only leaves that the walk reaches get a number; splits keep this marker, and later loops use
  // it to tell the two apart.
  out.leaf_contexts.assign(nodes.size(), NO_LEAF_CONTEXT);
  if (nodes.empty()) return out;
  std::vector<uint32_t> queue{0};
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t i = queue[head];
    const MaTreeNode& n = nodes[i];
    if (n.kind == MaTreeNode::LEAF) {
      // In a leaf, value holds the predictor and first holds the signed offset stored as unsigned,
      // so neither may be read as a split value or child index.
      push_leaf_tokens_with_offset(out.tokens, static_cast<uint32_t>(n.value), static_cast<int32_t>(n.first));
      out.leaf_contexts[i] = static_cast<uint32_t>(out.leaf_count++);
      continue;
    }
    // Children above their parent rule out cycles, so this walk ends, and so does the unchecked
    // descent in learned_tree_output.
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
  // The charge per leaf stops growing at 128 leaves: 300 leaves cost 200 x 128 = 25600 here, the
  // same as 128.
  double signalling = 200.0 * static_cast<double>(std::min<size_t>(bfs.leaf_count, 128));
  if (per_leaf_mode) {
    signalling += bits_per_leaf * leaves;
  } else {
    signalling += 10.0 * static_cast<double>(bfs.tokens.size()) + 8.0 * leaves;
  }
  LearnedTree out;
  out.estimated_bits = signalling + scale * tree.total_cost;
  out.baseline_bits = scale * tree.base_cost;
  // The floor keeps a zero base cost from dividing by zero.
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

// Visited rows per part of the leaf offsets' counts over several threads;
// fewer than two parts' rows are counted on the caller's thread.
constexpr size_t kOffsetCountPartVisits = 8192;

std::optional<LearnedTree> learned_tree_output(GrownTree tree, const TreeSampleSet* samples, bool per_leaf_mode,
                                               double scale, double bits_per_leaf, ThreadPool& pool, size_t threads,
                                               WorkerScratch& scratch) {
  LearnedTree out = encode_learned_tree_tokens(std::move(tree), per_leaf_mode, scale, bits_per_leaf);
  // A tie is rejected, and the negated form also rejects a NaN estimate.
  if (!(out.baseline_bits > out.estimated_bits)) return std::nullopt;
  // Without samples the leaves keep the offsets they were grown with.
  if (samples == nullptr) return out;
  const size_t token_rows = samples->packed_tokens.empty() ? samples->tokens.size() : samples->packed_tokens.size();
  const size_t rows = std::min(samples->size(), token_rows);
  // Every fourth row is visited; the visits are counted in parts, each into
  // counts of its own that are added up after, so the sums do not depend on
  // the parts.
  const size_t visits = (rows + 3) / 4;
  const size_t parts =
      threads >= 2 && visits >= 2 * kOffsetCountPartVisits ? std::min(threads, visits / kOffsetCountPartVisits) : 1;
  const auto part_visits = [&](size_t c) {
    // The 128-bit product cannot overflow, and neighbouring parts share their bounds: 20000 visits
    // in 2 parts split at 0, 10000 and 20000.
    return static_cast<size_t>(static_cast<unsigned __int128>(c) * visits / parts);
  };
  // Per part, per context, counts of the residuals -8..7 (index r + 8).
  const size_t contexts = out.context_count;
  std::vector<std::array<uint64_t, 16>> part_counts(parts * contexts, std::array<uint64_t, 16>{});
  const uint64_t visited = visits;
  // The rows' kind chosen once rather than at every split of every row.
  with_property_rows(*samples, [&](const auto& properties) {
    using P = typename std::decay_t<decltype(properties)>::value_type;
    const auto& tokens = token_rows_of<P>(*samples);
    parallel_for(pool, parts, scratch, parts, parts, [&](size_t c, WorkerScratch&) {
      std::array<uint64_t, 16>* counts = &part_counts[c * contexts];
      // The end may pass the row count, but the last row visited does not: 5 rows give 2 visits,
      // rows 0 and 4, with an end of 8.
      const size_t end = 4 * part_visits(c + 1);
      for (size_t r = 4 * part_visits(c); r < end; r += 4) {
        size_t node = 0;
        while (out.nodes[node].kind != MaTreeNode::LEAF) {
          const MaTreeNode& n = out.nodes[node];
          TROVEX_CHECK(n.property < NUM_MA_PROPS, "split property must be below 24");
          const int32_t v = row_property(properties[r], n.property);
          node = v > n.value ? n.first : n.second;
        }
        const uint32_t pred = static_cast<uint32_t>(out.nodes[node].value);
        TROVEX_CHECK(pred < NUM_MA_PREDS, "leaf predictor must be below 14");
        const uint32_t t = tokens[r][pred];
        // Larger tokens have raw bits besides, so the token alone does not give the residual. Such
        // rows still count in visited.
        if (t >= 16) continue;
        // Undoes the zigzag: token 3 gives -2, 14 gives 7 and 15 gives -8, so residual + 8 stays
        // within 0..15.
        const int32_t residual = (t & 1) ? -static_cast<int32_t>((t + 1) / 2) : static_cast<int32_t>(t / 2);
        ++counts[out.leaf_contexts[node]][static_cast<size_t>(residual + 8)];
      }
    });
  });
  for (size_t c = 1; c < parts; ++c)
    for (size_t ctx = 0; ctx < contexts; ++ctx)
      for (size_t k = 0; k < 16; ++k) part_counts[ctx][k] += part_counts[c * contexts + ctx][k];
  // The sums were gathered in the first part's slice, which is all that remains.
  part_counts.resize(contexts);
  const std::vector<std::array<uint64_t, 16>>& counts = part_counts;
  uint64_t zeros = 0;
  for (const auto& c : counts) zeros += c[8];
  const bool zero_dominates = static_cast<double>(zeros) > 0.9 * static_cast<double>(visited);
  for (size_t ctx = 0; ctx < counts.size(); ++ctx) {
    int32_t offset = 0;
    uint64_t j = 0;
    for (uint64_t c : counts[ctx]) j += c;
    // A leaf with fewer than 16 small residuals gets offset 0, as does every leaf when over 90% of
    // the visited rows have residual 0.
    if (!zero_dominates && j >= 16) {
      // With 16 residuals half is 8: counts of 5 at -1, 3 at 0 and 8 at 1 reach 8 at index 8, so
      // the offset is 0.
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
  // Relies on one offset token per leaf, written in context order, so the k-th such token takes
  // the offset of context k.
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
