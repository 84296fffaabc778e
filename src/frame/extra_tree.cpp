/*
 * Learns a decision tree for the alpha, puts it beside the frame's existing global tree under one
 * split on the stream id, and builds a single entropy code over the DC, AC-metadata and alpha
 * tokens. The alpha's own tree and tokens come first and need nothing of the DC coding, so they
 * can be made ahead; the merge, the joint code and the bit count follow once the global tree is
 * known. Until a candidate is applied the frame's state is only read. Token contexts are leaf
 * numbers, so tokens, leaf maps and tree must always change together.
 */
#include "frame/extra_tree.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <deque>
#include <numeric>
#include <utility>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "frame/dc_entropy.h"
#include "frame/extra_channels.h"
#include "lossless/encoder.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_source.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Interleaves the signs: 0, -1, 1, -2 become 0, 1, 2, 3. The argument is 64 bits wide so that
// doubling an int32 value cannot overflow.
uint32_t pack_signed(int64_t d) { return d >= 0 ? static_cast<uint32_t>(2 * d) : static_cast<uint32_t>(-2 * d - 1); }

// The tokens of `streams` written with `code`: one ANS block per stream, or
// token by token with prefix codes.
void write_stream_tokens(std::span<const Token> tokens, const EntropyCodeView& view, BitWriter& w) {
  if (view.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
  } else {
    // ANS codes a stream's symbols from last to first, so it needs the whole list in one call.
    ans_encode_tokens(tokens.data(), tokens.size(), view, w);
  }
}

// One coded rectangle of the alpha and its stream id.
struct GroupStreamRecord {
  uint64_t x0, y0, width, height;
  // The value of property 1 for this rectangle, which the top split of the merged tree tests.
  int32_t stream_id;
};

// What plane_row gets behind its void pointer. It borrows the samples, so they must outlive the
// collection that reads through it.
struct PlaneRows {
  const std::vector<int32_t>* samples;
  uint64_t stride;
  GroupStreamRecord rect;
};

// y counts from the top of the rectangle, not of the plane. With a stride of 600 and a rectangle
// at (256, 256), row 2 starts at sample 258 * 600 + 256 = 155056.
std::span<const int32_t> plane_row(const void* record, uint64_t y) {
  const PlaneRows& r = *static_cast<const PlaneRows*>(record);
  TROVEX_CHECK(y < r.rect.height, "a record row lies inside the record");
  return std::span<const int32_t>(*r.samples).subspan((r.rect.y0 + y) * r.stride + r.rect.x0, r.rect.width);
}

// Appends to both lists at once, so that entry i of the properties and entry i of the tokens
// describe the same pixel.
void push_sample(void* target, const PropertyRow& properties, const TokenRow& tokens, int32_t) {
  TreeSampleSet& set = *static_cast<TreeSampleSet*>(target);
  set.properties.push_back(properties);
  set.tokens.push_back(tokens);
}

// Sizes the learner's histograms from the largest magnitude after division. 255 gives v = 510 and
// the floor of 64; 65535 gives v = 131070, 17 bits wide, and so 4 * 17 + 28 = 96.
uint32_t token_bound(int64_t largest_abs) {
  uint64_t v = 2 * static_cast<uint64_t>(largest_abs);
  if (v == 0) v = 1;
  if (v < 4096) return 64;
  return 4 * static_cast<uint32_t>(std::bit_width(v)) + 28;
}

}  // namespace

// Rebuilds the nodes from a breadth-first token list, reading only the token values. The list
// carries no child indices; they follow from the order, as the children of each split take the
// next two unused numbers.
std::vector<ExtraTreeNode> parse_tree_tokens(std::span<const TreeToken> tokens) {
  std::vector<ExtraTreeNode> nodes;
  size_t at = 0;
  uint64_t next_free = 1;
  const auto value_at = [&](size_t i) {
    TROVEX_CHECK(i < tokens.size(), "a tree token list holds every referenced node");
    return tokens[i].value;
  };
  // next_free counts the nodes promised so far: the root, plus two for each split read. A split
  // root with two leaves raises it to 3 and uses 2 + 5 + 5 = 12 tokens. Tokens behind the last
  // promised node are not looked at.
  while (nodes.size() < next_free) {
    ExtraTreeNode n;
    const uint32_t v = value_at(at);
    // The first value of a node is its property plus one, which leaves 0 to mark a leaf.
    if (v != 0) {
      n.leaf = false;
      n.property_token = v;
      n.split_code = value_at(at + 1);
      n.first = next_free;
      n.second = next_free + 1;
      next_free += 2;
      at += 2;
    } else {
      n.predictor = value_at(at + 1);
      n.offset_code = value_at(at + 2);
      n.multiplier_log = value_at(at + 3);
      n.multiplier_bits = value_at(at + 4);
      at += 5;
    }
    nodes.push_back(n);
  }
  return nodes;
}

// Streams with an id above split go to the first tree, the others to the second. Both trees are
// walked in one breadth-first queue, because the token format wants the levels of the joint tree
// interleaved.
MergedTree merge_trees_on_stream_id(int32_t split, std::span<const ExtraTreeNode> first,
                                    std::span<const ExtraTreeNode> second) {
  MergedTree m;
  m.tokens.emplace_back(1, 2);  // split on property 1, the stream id
  m.tokens.emplace_back(0, pack_signed(split));
  // The pairs are (tree, node index within that tree). If the first tree is a split with two
  // leaves and the second a lone leaf, the lone leaf is emitted first: second_map becomes {0} and
  // first_map {1, 2}.
  std::deque<std::pair<int, uint64_t>> queue{{0, 0}, {1, 0}};
  while (!queue.empty()) {
    const auto [tree, index] = queue.front();
    queue.pop_front();
    const std::span<const ExtraTreeNode> nodes = tree == 0 ? first : second;
    TROVEX_CHECK(index < nodes.size(), "a child lies inside its tree");
    const ExtraTreeNode& n = nodes[index];
    // Each tree's leaves are reached in that tree's own breadth-first order, so entry k of its map
    // is the new context of its old leaf k.
    if (n.leaf) {
      m.tokens.emplace_back(1, 0);
      m.tokens.emplace_back(2, n.predictor);
      m.tokens.emplace_back(3, n.offset_code);
      m.tokens.emplace_back(4, n.multiplier_log);
      m.tokens.emplace_back(5, n.multiplier_bits);
      (tree == 0 ? m.first_map : m.second_map).push_back(m.leaf_count++);
    } else {
      m.tokens.emplace_back(1, n.property_token);
      m.tokens.emplace_back(0, n.split_code);
      queue.emplace_back(tree, n.first);
      queue.emplace_back(tree, n.second);
    }
  }
  return m;
}

// Only contexts change. The values stay valid because the merge carries each leaf over with its
// predictor, offset and multiplier.
std::vector<std::vector<Token>> remap_stream_contexts(const std::vector<std::vector<Token>>& streams,
                                                      std::span<const uint32_t> map) {
  std::vector<std::vector<Token>> out(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    out[s].reserve(streams[s].size());
    for (const Token& t : streams[s]) {
      TROVEX_CHECK(t.context < map.size(), "a stream context lies inside its tree's leaf map");
      out[s].emplace_back(map[t.context], t.value);
    }
  }
  return out;
}

// The contexts of all three lists must already number the leaves of the same tree, since one code
// is built over them together.
std::vector<TokenStreamView> gather_token_streams(const std::vector<std::vector<Token>>& dc,
                                                  const std::vector<std::vector<Token>>& ac_meta,
                                                  const std::vector<std::vector<Token>>& alpha) {
  std::vector<TokenStreamView> views;
  views.reserve(dc.size() + ac_meta.size() + alpha.size());
  for (const auto* list : {&dc, &ac_meta, &alpha}) {
    for (const std::vector<Token>& s : *list) views.push_back(TokenStreamView::wide(s));
  }
  return views;
}

// Counts by really writing into throwaway writers. It is run once for the old state and once for
// the candidate, with the same include_dc, so the two totals can be compared.
uint64_t measure_shared_code_bits(bool include_dc, std::span<const TreeToken> tree, const EntropyCode& code,
                                  const std::vector<std::vector<Token>>& dc,
                                  const std::vector<std::vector<Token>>& ac_meta, WorkerScratch& scratch) {
  const EntropyCodeView view = code.view();
  uint64_t bits = 0;
  // When the DC streams do not use this code, their bits are left out of both totals and do not
  // sway the comparison.
  if (include_dc) {
    for (const std::vector<Token>& s : dc) {
      BitWriter w;
      write_stream_tokens(s, view, w);
      bits += w.total;
    }
  }
  {
    BitWriter w;
    write_global_tree_section(tree.data(), tree.size(), scratch, w);
    w.write_bits(1, 0);  // the data code uses no LZ77
    write_entropy_code_header(view, scratch, w);
    bits += w.total;
  }
  for (const std::vector<Token>& s : ac_meta) {
    BitWriter w;
    write_stream_tokens(s, view, w);
    bits += w.total;
  }
  return bits;
}

// Divides the samples by their common divisor, learns a tree on a subset of the pixels, then
// tokenises every pixel with it. The contexts in the result number the leaves of the alpha tree
// alone and need remapping after the merge. The plane must hold xsize * ysize samples.
AlphaTreeHalf learn_alpha_tree_half(const AlphaPlane& plane, const std::vector<int32_t>* colours,
                                    const FrameGroupLayout& layout, uint64_t pass, bool palette_global,
                                    WorkerScratch& scratch, ThreadPool* pool, size_t threads) {
  ThreadPool serial;
  ThreadPool& workers = pool != nullptr ? *pool : serial;
  const size_t worker_count = pool != nullptr ? std::max<size_t>(threads, 1) : 1;
  // 1. The coded rectangles: the whole plane on a one-group frame (the global
  // stream), else one per group of the last pass.
  std::vector<GroupStreamRecord> records;
  if (layout.small()) {
    records.push_back({0, 0, layout.xsize, layout.ysize, 0});
  } else {
    for (uint64_t g = 0; g < layout.num_groups; ++g) {
      const uint64_t x0 = (g % layout.groups_x) * 256, y0 = (g / layout.groups_x) * 256;
      // On a 600 x 300 frame with one LF group, group 4 lies at (256, 256), measures 256 x 44 and
      // in pass 0 has stream id 18 + 3 + 0 + 4 = 25. The smallest such id is 21, one above the
      // split that the merge uses.
      records.push_back({x0, y0, std::min<uint64_t>(layout.xsize - x0, 256), std::min<uint64_t>(layout.ysize - y0, 256),
                         static_cast<int32_t>(18 + 3 * layout.num_lf_groups + layout.num_groups * pass + g)});
    }
  }
  // 2-4. The samples as 32-bit values, divided by their common divisor.
  std::vector<int32_t> samples(plane.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = plane.kind == AlphaPlane::Kind::U8    ? plane.u8[i]
                 : plane.kind == AlphaPlane::Kind::U16 ? plane.u16[i]
                                                       : plane.i32[i];
  }
  // Starting at 0 works because gcd(0, x) is x. Samples 0, 51 and 255 give 51 and are coded as 0,
  // 1 and 5. Widening before abs keeps the smallest int32 from overflowing.
  uint64_t g = 0;
  for (const int32_t v : samples) g = std::gcd(g, static_cast<uint64_t>(std::abs(static_cast<int64_t>(v))));
  // An all-zero plane leaves g at 0, which can serve neither as divisor nor as leaf multiplier.
  if (g < 2) g = 1;
  int64_t largest = 0;
  for (int32_t& v : samples) {
    // The divisor is cast to signed because a negative sample would otherwise be converted to a
    // huge unsigned number.
    if (g >= 2) v = static_cast<int32_t>(v / static_cast<int64_t>(g));
    largest = std::max<int64_t>(largest, std::abs(static_cast<int64_t>(v)));
  }
  const uint32_t bound = token_bound(largest);
  // With the palette in the same stream, the colours are channel 0 and the indices channel 1.
  const int32_t channel = palette_global ? 1 : 0;

  // 5-7. Samples for learning, every k-th pixel.
  uint64_t total = 0;
  for (const GroupStreamRecord& r : records) total += r.width * r.height;
  // Aims at about 2^20 samples at most: 4096 x 4096 pixels give 16, raised to 17. An odd step
  // shares no factor with the 256-pixel group width.
  uint64_t k = std::max<uint64_t>((total + (uint64_t{1} << 20) - 1) >> 20, 1);
  if (k >= 2 && k % 2 == 0) ++k;
  // One extra entry per record leaves room for rounding up in each rectangle.
  TreeSampleSet set = tree_sample_set_with_capacity(static_cast<size_t>(records.size() + total / k));
  for (const GroupStreamRecord& r : records) {
    const PlaneRows rows{&samples, layout.xsize, r};
    collect_tree_samples_i32(RowSource<int32_t>{&rows, &plane_row}, r.width, r.height, channel, r.stream_id, {},
                             WP_DEFAULT_PARAMS, k, TreeSampleSink{&set, &push_sample});
  }
  // The rows were collected from divided samples, but a decoder evaluates properties on the full
  // values, so the sample-based ones are scaled back before thresholds are learned. The first
  // four, channel, stream id and position, do not depend on sample values. The unsigned product
  // wraps instead of overflowing.
  if (g >= 2) {
    for (PropertyRow& row : set.properties) {
      for (size_t p = 4; p <= 14; ++p) row[p] = static_cast<int32_t>(static_cast<uint32_t>(row[p]) * g);
    }
  }

  // 8. The alpha tree.
  TreeLearnParams params;
  params.histogram_buckets = bound;
  params.max_leaves = 1024;
  params.min_rows_to_split = 128;
  params.predictors_tried = 4;
  params.split_candidates = 32;
  // With only every k-th pixel seen, a split shows about 1/k of its gain, so the threshold shrinks
  // alike: 25 at k = 1, about 8.3 at k = 3.
  params.split_threshold = 25.0f / static_cast<float>(k);
  params.prune_penalty = 0.0f;
  // A divisor also rules out bits 3 and 10 to 13, the averaging predictors: the average of 0 and
  // 51 is no multiple of 51, so the residual could not be divided by g. Bit 6, the weighted
  // predictor, is off in both masks.
  params.predictor_mask = g < 2 ? 0x3FBF : 0x03B7;
  params.wp_allowed = 0;
  params.offset_mode = 0;
  // Learned on the collected rows in place: nothing reads them after.
  const GrownTree learned = learn_tree_from_rows(set, params, workers, worker_count, scratch);
  recycle_tree_sample_set(std::move(set), scratch);

  // 9. Its tokens, breadth first, every leaf with the multiplier g.
  std::vector<TreeToken> alpha_tree;
  // Indexed by node; splits keep NO_LEAF_CONTEXT. Leaves are numbered in the order their tokens
  // are written, which is the numbering that the merge's leaf maps assume.
  std::vector<uint32_t> contexts(learned.nodes.size(), NO_LEAF_CONTEXT);
  uint32_t leaves = 0;
  std::deque<size_t> queue{0};
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    TROVEX_CHECK(i < learned.nodes.size(), "a learned child lies inside the tree");
    const MaTreeNode& node = learned.nodes[i];
    if (node.kind == MaTreeNode::LEAF) {
      contexts[i] = leaves++;
      // The multiplier undoes the division: a coded residual of 2 with g = 51 stands for 102.
      push_leaf_tokens(alpha_tree, static_cast<uint32_t>(node.value), static_cast<uint32_t>(g));
    } else {
      push_split_tokens(alpha_tree, node.property, node.value);
      // The children must be queued side by side and in this order, as parse_tree_tokens gives
      // them consecutive numbers.
      queue.push_back(node.first);
      queue.push_back(node.second);
    }
  }

  // 10. One token stream per record; a one-group frame with a palette codes
  // the colours (channel 0) ahead of the indices.
  std::vector<std::vector<Token>> alpha_streams(records.size());
  // The jobs share the samples, tree and contexts read-only, and each returns the stream of its
  // own record.
  parallel_for_slots(workers, worker_count, scratch, alpha_streams, worker_count, [&](size_t i, WorkerScratch&) {
    ExtraChannelGroupJob job;
    const GroupStreamRecord& r = records[i];
    job.groups.push_back(ExtraChannelGroupRegion{r.x0, r.y0, r.width, r.height, static_cast<uint32_t>(r.stream_id)});
    if (palette_global && colours != nullptr) job.leading_values = *colours;
    job.tree = learned.nodes;
    job.leaf_contexts = contexts;
    job.samples = samples.data();
    job.sample_count = samples.size();
    job.row_stride = layout.xsize;
    job.channel_property = channel;
    // Makes the properties of the divided samples match the full-scale thresholds in the learned
    // tree.
    job.property_scale = static_cast<int32_t>(g);
    return tokenize_extra_channel_group(job, 0);
  });

  return AlphaTreeHalf{std::move(alpha_tree), std::move(alpha_streams)};
}

// Builds the complete candidate and its saving without touching shared or fixed. A half passed in
// made must come from the same plane, colours, layout, pass and palette_global; nothing here
// checks that.
SharedTreeCandidate encode_shared_tree_candidate(SpeedTier tier, const AlphaPlane& plane,
                                                 const std::vector<int32_t>* colours, const FrameGroupLayout& layout,
                                                 uint64_t pass, const GlobalTreeState& shared,
                                                 const ExtraChannelOutput& fixed, bool palette_global,
                                                 WorkerScratch& scratch, ThreadPool* pool, size_t threads,
                                                 const AlphaTreeHalf* made) {
  const size_t worker_count = pool != nullptr ? std::max<size_t>(threads, 1) : 1;
  // 1-10. The alpha's tree and streams.
  AlphaTreeHalf own;
  if (made == nullptr) own = learn_alpha_tree_half(plane, colours, layout, pass, palette_global, scratch, pool, threads);
  const AlphaTreeHalf& half = made != nullptr ? *made : own;
  const std::vector<TreeToken>& alpha_tree = half.tree;

  // 11-14. Both trees merged under a split on the stream id.
  const std::vector<ExtraTreeNode> old_nodes = parse_tree_tokens(shared.tree);
  const std::vector<ExtraTreeNode> alpha_nodes = parse_tree_tokens(alpha_tree);
  // On a one-group frame the alpha is stream 0, so ids above 0 take the old tree. On larger frames
  // the alpha has the highest ids: with one LF group the split is 20 and ids from 21 on take the
  // alpha tree. The sides are therefore swapped, and the two maps below must follow.
  MergedTree merged =
      layout.small() ? merge_trees_on_stream_id(0, old_nodes, alpha_nodes)
                     : merge_trees_on_stream_id(static_cast<int32_t>(3 * layout.num_lf_groups + 17), alpha_nodes,
                                                old_nodes);
  const std::vector<uint32_t>& old_map = layout.small() ? merged.first_map : merged.second_map;
  const std::vector<uint32_t>& alpha_map = layout.small() ? merged.second_map : merged.first_map;
  SharedTreeCandidate c;
  c.dc_streams = remap_stream_contexts(shared.dc_streams, old_map);
  c.ac_meta_streams = remap_stream_contexts(shared.ac_meta_streams, old_map);
  const std::vector<std::vector<Token>> alpha_streams = remap_stream_contexts(half.streams, alpha_map);

  // 15. One code over the DC, AC-metadata and alpha streams.
  const std::vector<TokenStreamView> views = gather_token_streams(c.dc_streams, c.ac_meta_streams, alpha_streams);
  const DcCoderSettings coder{tier, pool, worker_count};
  c.code = build_dc_entropy_code(views, merged.leaf_count, scratch,
                                 speed_profile_flag(tier, static_cast<SpeedFlag>(10)), coder);
  // The builder may settle on prefix codes, which skip the refinement.
  if (c.code.use_prefix_code == 0) {
    const uint8_t mode = (speed_profile_flag(tier, static_cast<SpeedFlag>(73)) ? 1 : 0) | 2;
    refine_dc_entropy_code(c.code, views, mode, coder, scratch);
  }

  // 16-20. The writers and the frame's bits before and after.
  const uint64_t old_bits = measure_shared_code_bits(shared.dc_streams_use_code, shared.tree, shared.code,
                                                     shared.dc_streams, shared.ac_meta_streams, scratch);
  const EntropyCodeView view = c.code.view();
  for (const std::vector<Token>& s : alpha_streams) {
    BitWriter w;
    w.write_bits(1, 1);  // use_global_tree
    w.write_bits(1, 1);  // default weighted-predictor parameters
    if (palette_global && colours != nullptr) {
      write_palette_transform(1, static_cast<uint32_t>(colours->size()), w);
    } else {
      w.write_bits(2, 0);  // nb_transforms 0
    }
    write_stream_tokens(s, view, w);
    c.writers.push_back(std::move(w));
  }
  uint64_t best = 0;
  if (layout.small()) {
    best = std::min(c.writers[0].total, fixed.global.total);
  } else {
    // Each group keeps its smaller coding, so shared sizes 900 and 1200 against fixed ones 1000
    // and 1100 count as 2000. apply_shared_tree_candidate has to make the same choice for the
    // saving to hold.
    for (size_t i = 0; i < std::min(c.writers.size(), fixed.groups.size()); ++i) {
      best += std::min(c.writers[i].total, fixed.groups[i].total);
    }
  }
  c.tree = std::move(merged.tokens);
  const uint64_t new_bits = measure_shared_code_bits(shared.dc_streams_use_code, c.tree, c.code, c.dc_streams,
                                                     c.ac_meta_streams, scratch);
  // A frame of several groups without a palette gets its empty global alpha
  // stream again for the new code (apply_shared_tree_candidate).
  uint64_t global_after = fixed.global.total;
  // The 4 bits are the two flags and the transform count; an ANS code adds its 32-bit state, 36 in
  // all.
  if (!layout.small() && colours == nullptr) global_after = 4 + (c.code.use_prefix_code == 0 ? 32 : 0);
  // On a one-group frame the global stream is the alpha itself and is already counted in best.
  const uint64_t after = best + new_bits + (layout.small() ? 0 : global_after);
  uint64_t before = old_bits + fixed.global.total;
  for (const BitWriter& w : fixed.lf_groups) before += w.total;
  for (const BitWriter& w : fixed.groups) before += w.total;
  // Positive when the candidate is smaller. The casts come first because an unsigned difference
  // would wrap when it is larger.
  c.saving = static_cast<int64_t>(before) - static_cast<int64_t>(after);
  return c;
}

// Expects the same fixed coding and layout that the candidate was measured against, and
// palette_held true exactly when colours were given. The candidate is used up.
void apply_shared_tree_candidate(ExtraChannelOutput& fixed, SharedTreeCandidate candidate, GlobalTreeState& shared,
                                 const FrameGroupLayout& layout, bool palette_held) {
  if (layout.small()) {
    // A tie keeps the fixed coding, which leaves the counted size unchanged.
    if (candidate.writers[0].total < fixed.global.total) fixed.global = std::move(candidate.writers[0]);
  } else {
    for (size_t i = 0; i < std::min(candidate.writers.size(), fixed.groups.size()); ++i) {
      if (candidate.writers[i].total < fixed.groups[i].total) fixed.groups[i] = std::move(candidate.writers[i]);
    }
    if (!palette_held) {
      // The empty global stream reads the new code: an ANS code needs the
      // final state of its empty stream, a prefix code nothing.
      fixed.global = BitWriter();
      fixed.global.write_bits(1, 1);  // use_global_tree
      fixed.global.write_bits(1, 1);  // default weighted-predictor parameters
      fixed.global.write_bits(2, 0);  // nb_transforms 0
      if (candidate.code.use_prefix_code == 0) fixed.global.write_bits(32, 0x130000);
    }
  }
  // These four belong together: the token contexts number the merged tree's leaves, and the code
  // is built for those contexts. Groups that kept their fixed coding are unaffected, since they
  // carry their own trees and codes.
  shared.tree = std::move(candidate.tree);
  shared.code = std::move(candidate.code);
  shared.dc_streams = std::move(candidate.dc_streams);
  shared.ac_meta_streams = std::move(candidate.ac_meta_streams);
}

}  // namespace trovex
