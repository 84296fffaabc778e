/*
 * Turns prediction residuals into entropy-coding contexts through small decision trees. One
 * function flattens a threshold tree into tokens plus a lookup table per channel from error bucket
 * to context. The other encodes a whole modular frame as a candidate: residuals per group or per
 * channel, then one threshold per channel, a cost estimate, tree tokens, LZ77 token streams, an
 * entropy code and finally the bits. Each parallel stage fills slots by index and is read only by
 * later stages, so the stages must keep their order. The context numbers fixed while the tree is
 * emitted are the ones the token streams, the entropy code and the writer all work with.
 */
#include "lossless/context.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "check.h"
#include "lossless/encoder.h"
#include "lossless/groups.h"
#include "lossless/lz77/entropy.h"
#include "lossless/ma_streams.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"
#include "lossless/tree.h"

namespace trovex {

// Walks the tree breadth first from its root, writing split and leaf tokens in visiting order, and
// numbers the leaves in that same order. The numbers go into the tables, so tokens and tables
// agree only because one walk makes both.
ChannelThresholdTree build_flat_threshold_tree(uint32_t bit_depth, std::span<const uint8_t> flags,
                                               std::span<const uint32_t> predictors, std::span<const int32_t> offsets) {
  const size_t n = flags.size();
  TROVEX_CHECK(n >= 1 && predictors.size() == n && offsets.size() == n, "one flag, predictor and offset per channel");
  // Depths above 8 bits give the excess as the shift: 10 bits gives 2, while 8 bits or fewer gives
  // 0. The tree and every table take the same value.
  const int32_t shift = bit_depth > 8 ? static_cast<int32_t>(bit_depth - 8) : 0;
  std::vector<FixedTreeNode> nodes;
  // The channel range is inclusive, so n - 1 relies on the check above that n is at least 1.
  const uint64_t root = build_channel_threshold_tree(nodes, shift, flags, 0, n - 1);
  ChannelThresholdTree out;
  out.tables.assign(n, WpContextTable{});
  for (WpContextTable& t : out.tables) t.shift = static_cast<uint32_t>(shift);
  std::deque<uint64_t> queue{root};
  uint32_t leaves = 0;
  while (!queue.empty()) {
    const uint64_t i = queue.front();
    queue.pop_front();
    TROVEX_CHECK(i < nodes.size(), "threshold tree node inside the tree");
    const FixedTreeNode& node = nodes[i];
    if (node.kind == FixedTreeNode::SPLIT) {
      push_split_tokens(out.tokens, node.property, node.split_value);
      // The greater child is queued first, and this order decides the context numbers: a root with
      // two leaves gives its greater leaf context 0 and the other context 1.
      queue.push_back(node.greater);
      queue.push_back(node.less_equal);
      continue;
    }
    TROVEX_CHECK(node.channel < n, "threshold leaf of a coded channel");
    TROVEX_CHECK(node.bucket_first <= node.bucket_last && node.bucket_last < WP_NUM_ERROR_BUCKETS,
                 "threshold leaf buckets inside the error table");
    push_leaf_tokens_with_offset(out.tokens, predictors[node.channel], offsets[node.channel]);
    // A leaf covers an inclusive run of buckets of one channel. If the fourth leaf reached spans
    // buckets 3 to 5, those three entries all become 3.
    for (uint64_t b = node.bucket_first; b <= node.bucket_last; ++b) out.tables[node.channel].contexts[b] = leaves;
    ++leaves;
  }
  out.context_count = leaves;
  return out;
}

// Returns the finished frame, or nothing when the estimate does not favour the tree. `planes` and
// `kind` must not be null; `alpha` may be, and when present it counts as one more coded channel.
std::optional<BitWriter> encode_context_tree_candidate(const ContextTreeFrame& frame, ThreadPool& pool,
                                                       WorkerScratch& scratch) {
  const Image3& planes = *frame.planes;
  const uint64_t width = planes.xsize(), height = planes.ysize();
  const uint32_t coded = frame.channels + (frame.alpha != nullptr ? 1 : 0);
  // The limit of 4 matches the fixed-size threshold array filled further down.
  TROVEX_CHECK(frame.predictors.size() == coded && coded <= 4, "one predictor per coded channel");
  const ModularGroupGrid grid = modular_group_grid_for_shift(width, height, frame.group_size_shift);
  const size_t threads = pool.thread_count();
  const bool limited = speed_profile_flag(frame.tier, SpeedFlag::LzMatchSearch);

  // Statistics.
  std::vector<ContextThresholdChoice> choices(coded);
  std::vector<std::vector<ResidualPlanes>> per_group;  // several groups: [group][channel]
  std::vector<ResidualPlanes> whole;                   // one group: [channel]
  // With several groups the residuals are made one task per group; with a single group the
  // channels are the tasks instead.
  if (grid.num_groups > 1) {
    GroupResidualsJob job;
    job.groups_per_row = grid.groups_x;
    job.group_shift = static_cast<uint8_t>(frame.group_size_shift);
    job.width = width;
    job.height = height;
    job.reserve = size_t(grid.group_dim * grid.group_dim);
    job.num_colour = frame.channels;
    job.planes = &planes;
    job.predictors = frame.predictors;
    job.params = frame.wp_params;
    job.alpha = frame.alpha;
    job.constant_alpha = frame.alpha_constant;
    per_group.resize(grid.num_groups);
    parallel_for_slots(pool, threads, scratch, per_group, threads,
                       [&](size_t g, WorkerScratch&) { return compute_group_residuals(job, g); });
    // The threshold choice below is handed all groups for one channel index, so each group must
    // hold every coded channel first.
    for (const auto& g : per_group) TROVEX_CHECK(g.size() == coded, "residual lists of every coded channel");
    parallel_for_slots(pool, threads, scratch, choices, threads, [&](size_t c, WorkerScratch& s) {
      return choose_context_threshold_grouped(per_group, c, s);
    });
  } else {
    WpChannelPassJob job;
    job.num_colour = frame.channels;
    job.planes = &planes;
    job.width = width;
    job.height = height;
    job.predictors = frame.predictors;
    job.params = frame.wp_params;
    job.constant_alpha = frame.alpha_constant;
    job.alpha = frame.alpha;
    whole.resize(coded);
    parallel_for_slots(pool, threads, scratch, whole, threads,
                       [&](size_t c, WorkerScratch&) { return wp_channel_pass_job(job, c); });
    parallel_for_slots(pool, threads, scratch, choices, threads,
                       [&](size_t c, WorkerScratch& s) { return choose_context_threshold(whole[c], s); });
  }

  // Decision: the split costs plus 1024 bits of tree per channel must beat one context.
  float split = 0.0f, base = 0.0f;
  for (const ContextThresholdChoice& c : choices) {
    split += c.split_cost;
    base += c.base_cost;
  }
  // The tree charge is 2 * 64 * 8 = 1024 bits a channel, so three channels must save more than
  // 3072 bits. A tie also gives up, before any token is made.
  const float estimate = split + 2.0f * float(coded) * 64.0f * 8.0f;
  if (estimate >= base) return std::nullopt;

  std::array<int32_t, 4> thresholds{};
  for (uint32_t c = 0; c < coded; ++c) thresholds[c] = choices[c].threshold;
  const std::unique_ptr<BoxedTreeNode> root = build_fixed_context_tree(
      coded, frame.predictors, thresholds, frame.alpha_constant && frame.alpha != nullptr, frame.alpha_value);
  FlatFrameHeaderFields fields;
  // Fills the tree tokens that the writer later takes from `fields`, and returns the context
  // number of each leaf id.
  const std::unordered_map<uint32_t, uint32_t> contexts = emit_tree_tokens_bfs(*root, fields.tree_tokens);
  uint32_t context_count = 0;
  // The count is the highest context plus one, so it bounds every context number even if several
  // leaves were to share one.
  for (const auto& [id, ctx] : contexts) context_count = std::max(context_count, ctx + 1);
  // Each channel owns three leaf ids, so four channels need ids 0 to 11 present before the map is
  // used to make tokens.
  for (uint32_t id = 0; id < 3 * coded; ++id) TROVEX_CHECK(contexts.count(id) != 0, "every context-tree leaf has a context");

  // Tokens.
  std::vector<std::vector<Lz77Token>> streams;
  if (grid.num_groups > 1) {
    // One match table per participant: with the limiting flag and 16 threads, both this count and
    // the cap below are 8. At least one table exists even for a thread count of 0.
    const size_t buffers = limited ? std::min<size_t>(std::max<size_t>(threads, 1), 8) : std::max<size_t>(threads, 1);
    BufferPool<Lz77MatchTable> tables{std::vector<Lz77MatchTable>(buffers)};
    GroupContextTokensJob job;
    job.residuals = per_group;
    job.channels = coded;
    job.thresholds = thresholds;
    job.contexts = &contexts;
    job.num_contexts = context_count;
    job.tier = frame.tier;
    job.tables = &tables;
    streams.resize(grid.num_groups);
    const size_t cap = limited ? std::min<size_t>(threads, 8) : threads;
    parallel_for_slots(pool, threads, scratch, streams, cap,
                       [&](size_t g, WorkerScratch& s) { return group_context_tokens_lz77(job, g, s); });
  } else {
    std::vector<std::vector<Token>> per_channel(coded);
    parallel_for_slots(pool, threads, scratch, per_channel, threads, [&](size_t c, WorkerScratch&) {
      return channel_context_tokens(whole[c], uint32_t(c), thresholds[c], contexts);
    });
    std::vector<std::vector<Token>> lists(1);
    // Joined in channel order, whichever task finished first, so the single stream does not depend
    // on the number of threads.
    for (std::vector<Token>& l : per_channel) lists[0].insert(lists[0].end(), l.begin(), l.end());
    // Frees the per-channel copies before the match search starts.
    per_channel.clear();
    const std::vector<uint64_t> runs = count_run_tokens_parallel(pool, threads, scratch, lists);
    streams = search_lz77_streams_wide(frame.tier, lists, context_count, runs, pool, threads, scratch);
  }

  const std::vector<ConstantTail> tails(grid.num_groups);
  const EntropyPool entropy_pool{&pool, std::max<size_t>(threads, 1)};
  // Built from the same streams and context count that are passed to the writer below; changing
  // either in between would leave the code not matching its tokens.
  const EntropyCode code =
      entropy_code_token_buffers(speed_profile_flag(frame.tier, SpeedFlag::EntropyExtraEffort), streams,
                                 context_count, frame.min_symbol, true, &entropy_pool, scratch);

  fields.has_alpha = frame.alpha != nullptr;
  fields.kind = *frame.kind;
  fields.group_size_shift = frame.group_size_shift;
  fields.upsampling = frame.upsampling;
  fields.wp_params = frame.wp_params;
  // The colour transform code is kept only for three colour channels; any other count writes 0.
  fields.rct_code = frame.channels == 3 ? frame.rct_code : 0;
  fields.coded_channels = coded;
  fields.min_symbol = frame.min_symbol;
  BitWriter out;
  write_flat_modular_frame_lz77(fields, grid, code, streams, tails, context_count, scratch, out);
  return out;
}

}  // namespace trovex
