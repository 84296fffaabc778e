/*
 * Learns a decision tree for one group of a frame and codes the group as a section with that tree.
 * learn_local_tree gathers the group's channels, samples them at a stride set by the budget, grows
 * the tree from the property rows and, in normal mode, moves the leaf offsets to medians taken
 * from a kept quarter of the rows. encode_group_local_tree needs that finished tree in job.trees;
 * it turns the pixels into tokens and lets plain and LZ77 codings compete for one shared best
 * section. Both find the tile, stream id and override channels through the same helpers, so
 * learning and coding agree on them.
 */
#include "lossless/ma_local.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "check.h"
#include "frame/modular.h"
#include "group_grid.h"
#include "lossless/encoder.h"
#include "lossless/lz77/priced.h"
#include "lossless/ma_encoding.h"
#include "lossless/ma_sampling.h"
#include "lossless/ma_streams.h"
#include "lossless/tokens.h"

namespace trovex {

namespace {

// Top-left pixel of a group in the frame, and the stream id that the tree tests as property 1.
struct GroupTile {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint32_t stream = 0;
};

// Only the origin is taken from the grid cell. The callers work out the extent by clipping the
// tile against each channel, since views may differ in size.
GroupTile group_tile(uint64_t groups_per_row, uint64_t group_size, uint32_t num_lf_groups, size_t g) {
  TROVEX_CHECK(groups_per_row != 0, "groups per row must be non-zero");
  const GridRect origin = grid_cell_rect(groups_per_row, group_size, g, 0, 0);
  return {origin.x0, origin.y0, group_stream_id(num_lf_groups, g)};
}

// The flag list may be shorter than the views; a view without a flag counts as not constant.
bool view_is_constant(const ChannelViewSet& set, size_t i) { return i < set.constant.size() && set.constant[i] != 0; }

// Returns the group's own channels, or null when it codes the frame's. The pointer leads into
// `set`, so the set must outlive its use. An override that is present but empty still counts, and
// the group then has no channels.
const std::vector<ChannelView>* group_override(const ChannelViewSet& set, size_t g) {
  if (g < set.group_overrides.size() && set.group_overrides[g].channels.has_value())
    return &*set.group_overrides[g].channels;
  return nullptr;
}

// One channel's share of a group: the view, its rectangle, property 0 and
// its reference channels.
struct GroupChannel {
  // Borrowed from the ChannelViewSet, which must outlive this share.
  const ChannelView* view = nullptr;
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  // The value tested by property 0: class_index for a frame channel, the position in the list for
  // an override channel.
  uint32_t channel_property = 0;
  std::vector<ReferenceChannel> references;
};

// Entry i describes items[i], so one index serves both lists, and the callers rely on that. Both
// shifts are 0, which leaves find_reference_channels to tell only colour tables from other
// channels by shift.
std::vector<SourceChannel> source_channels(std::span<const ChannelPlacement> items) {
  std::vector<SourceChannel> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) out[i] = {items[i].channel, items[i].class_index, items[i].global, 0, 0};
  return out;
}

// The non-constant channels a group codes, in item order; a group with its
// own channels codes those (each the whole group) instead. Channels coded in
// the global section are not part of a group.
std::vector<GroupChannel> group_channels(const ChannelViewSet& set, std::span<const ChannelPlacement> items,
                                         const GroupTile& tile, uint64_t group_dimension, size_t g) {
  std::vector<GroupChannel> out;
  if (const std::vector<ChannelView>* local = group_override(set, g)) {
    for (size_t j = 0; j < local->size(); ++j) {
      const ChannelView& v = (*local)[j];
      // An override holds just this group's pixels, so the rectangle starts at 0, 0 wherever the
      // tile lies. The constant flags are not consulted, as they belong to the frame's views.
      out.push_back({&v, 0, 0, v.width, v.height, static_cast<uint32_t>(j), find_local_reference_channels(*local, j)});
    }
    return out;
  }
  const std::vector<SourceChannel> channels = source_channels(items);
  for (size_t n = 0; n < items.size(); ++n) {
    const ChannelPlacement& item = items[n];
    TROVEX_CHECK(item.channel < set.views.size(), "placement must name a view of the frame");
    // A constant channel gives no samples here but can still be a reference for a later one, since
    // `channels` lists every placement.
    if (item.global != 0 || view_is_constant(set, item.channel)) continue;
    const ChannelView& v = set.views[item.channel];
    // A view that ends before the tile has no pixels in it. Skipping it also keeps the unsigned
    // subtractions below from wrapping.
    if (tile.x0 >= v.width || tile.y0 >= v.height) continue;
    GroupChannel c;
    c.view = &v;
    c.x0 = tile.x0;
    c.y0 = tile.y0;
    // Clips the tile at the view's edge: a view 300 wide with x0 = 256 and a group dimension of
    // 256 gives min(44, 256) = 44 columns. encode_group_local_tree clips by group_size, so the two
    // settings must be equal for the tree to be learned on the rectangles it codes.
    c.width = std::min<uint64_t>(v.width - tile.x0, group_dimension);
    c.height = std::min<uint64_t>(v.height - tile.y0, group_dimension);
    c.channel_property = item.class_index;
    // Needs the clipped width and height: a candidate's extent is worked out in the same way and
    // has to match them exactly.
    c.references = find_reference_channels(set.views, channels, n, item.global, tile.x0, tile.y0, c.width, c.height,
                                           group_dimension);
    out.push_back(std::move(c));
  }
  return out;
}

// Picks the collector for the channel's sample type, in its weighted-predictor form only where
// that is allowed. The sink decides where the rows go and in which form. `stride` must be the one
// the rows were counted with.
void collect_group_channel(const GroupChannel& c, uint32_t stream, const WeightedPredictorParams& wp, bool wp_allowed,
                           uint64_t stride, TreeSampleSink sink) {
  const ChannelRegion region{c.view, c.x0, c.y0, c.width};
  const int32_t cp = static_cast<int32_t>(c.channel_property);
  const int32_t sp = static_cast<int32_t>(stream);
  switch (c.view->kind) {
    case 0:
      (wp_allowed ? collect_tree_samples_u8_wp : collect_tree_samples)(channel_rows_u8(region), c.width, c.height, cp,
                                                                        sp, c.references, wp, stride, sink);
      break;
    case 1:
      (wp_allowed ? collect_tree_samples_u16_wp : collect_tree_samples_u16)(
          channel_rows_u16(region), c.width, c.height, cp, sp, c.references, wp, stride, sink);
      break;
    // Any kind other than 0 and 1 is read as signed 32-bit samples, as the bounds below and
    // ReferenceChannel::at do too.
    default:
      (wp_allowed ? collect_tree_samples_i32_wp : collect_tree_samples_i32)(
          channel_rows_i32(region), c.width, c.height, cp, sp, c.references, wp, stride, sink);
      break;
  }
}

// Least and greatest sample of a channel's share of the group.
template <class T>
std::pair<int64_t, int64_t> region_bounds(const GroupChannel& c) {
  const T* samples = static_cast<const T*>(c.view->samples);
  // An empty region returns these start values. The caller passes over empty channels, because hi
  // - lo would then overflow.
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (uint64_t y = 0; y < c.height; ++y) {
    // Rows lie a full view width apart, not a region width, as the region is a window into the
    // view.
    const T* row = samples + (c.y0 + y) * c.view->width + c.x0;
    for (uint64_t x = 0; x < c.width; ++x) {
      lo = std::min<int64_t>(lo, row[x]);
      hi = std::max<int64_t>(hi, row[x]);
    }
  }
  return {lo, hi};
}

// The largest magnitude a property of the group's rows is likely to take:
// with every sample in [lo, hi] and s = hi - lo, a difference of two samples
// lies in [-s, s], a gradient in [lo - s, hi + s] and a sample less a
// gradient in [-2s, 2s]; positions and ids count as they are. (The weighted
// predictor's error is not bounded so.)
int64_t likely_property_magnitude(const std::vector<GroupChannel>& channels, uint32_t stream) {
  int64_t most = stream;
  for (const GroupChannel& c : channels) {
    if (c.width == 0 || c.height == 0) continue;
    const auto [lo, hi] = c.view->kind == 0   ? region_bounds<uint8_t>(c)
                          : c.view->kind == 1 ? region_bounds<uint16_t>(c)
                                              : region_bounds<int32_t>(c);
    const int64_t span = hi - lo;
    // For samples from 10 to 250 the span is 240, so the candidates are 230, 490 and 480 and the
    // result is at least 490. The terms span - lo and 2 * span are the magnitudes of the negative
    // ends lo - s and -2s.
    most = std::max({most, span - lo, hi + span, 2 * span, static_cast<int64_t>(c.width),
                     static_cast<int64_t>(c.height), static_cast<int64_t>(c.channel_property)});
  }
  return most;
}

// The group's samples, channel after channel, with their property rows in
// the narrowest stored form that holds them, as the frame's learning keeps
// its rows (a packed row and its packed tokens take 35 bytes where a full row
// with its tokens takes 110): tried from the narrowest whose columns the
// samples' bounds leave room for, each wider one in turn when a row loses a
// value. `counts` holds each channel's row count; with `with_values` the set
// keeps the samples' values.
TreeSampleSet collect_group_samples(const std::vector<GroupChannel>& channels, const std::vector<uint64_t>& counts,
                                    uint64_t total, uint32_t stream, const LocalTreeJob& job, uint64_t stride,
                                    bool with_values, WorkerScratch& scratch) {
  // One channel with references is enough to give the whole set the longer rows, as a set has a
  // single row form.
  bool short_rows = true;
  for (const GroupChannel& c : channels) short_rows &= c.references.empty();
  const size_t columns = short_rows ? NUM_SHORT_STORED_PROPS : NUM_NARROW_STORED_PROPS;
  // Packed (12 bits a column), narrow (16), wide packed (20), compact (32),
  // then full rows.
  constexpr std::array<unsigned, 4> kBits = {12, 16, 20, 32};
  constexpr std::array<int64_t, 3> kMost = {kPackedPropertyMax, INT16_MAX, kWidePackedPropertyMax};
  const int64_t most = likely_property_magnitude(channels, stream);
  // Starts at the first form whose limit covers the estimate; above all three limits it starts at
  // 32 bits. The estimate only saves attempts. The sink's `fits` decides, so an estimate that is
  // too low costs a retry and not a lost value.
  size_t form_index = 0;
  while (form_index < kMost.size() && most > kMost[form_index]) ++form_index;
  for (;; ++form_index) {
    // Index 4, one past the table of widths, selects the full PropertyRow, the last form there is.
    const RowForm form = form_index < kBits.size() ? RowForm{columns, kBits[form_index]} : row_form_of<PropertyRow>;
    TreeSampleSet samples =
        tree_sample_set_for_overwrite(form, total, with_values, scratch, *job.pool, job.pool->thread_count());
    bool fits = true;
    uint64_t at = 0;
    // Each channel gets the next counts[i] rows, which keeps the set in channel order. The loop
    // stops at the first channel that loses a value, since the whole set is then collected again
    // in a wider form.
    for (size_t i = 0; i < channels.size() && fits; ++i) {
      SampleSlots slots;
      with_row_type(form, [&](auto t) {
        using P = typename decltype(t)::type;
        // P is the row type of the set's form. Full rows have a span of their own in the sink; the
        // reduced forms share a variant, which must hold the alternative for P.
        const std::span<P> share = std::span<P>(samples.rows<P>()).subspan(at, counts[i]);
        if constexpr (std::is_same_v<P, PropertyRow>) {
          slots.properties = share;
        } else {
          std::get<std::span<P>>(slots.reduced) = share;
        }
      });
      // The sink gets either full or packed tokens, whichever the set holds. With no rows at all,
      // this branch hands over an empty span.
      if (samples.packed_tokens.empty()) {
        slots.tokens = std::span<TokenRow>(samples.tokens).subspan(at, counts[i]);
      } else {
        slots.packed_tokens = std::span<PackedTokenRow>(samples.packed_tokens).subspan(at, counts[i]);
      }
      if (with_values) slots.values = std::span<int32_t>(samples.values).subspan(at, counts[i]);
      collect_group_channel(channels[i], stream, job.wp_params, job.wp_allowed, stride, slot_sink(slots));
      // Checked before `fits` is read, so the sink has to go on counting rows even after a value
      // did not fit.
      TROVEX_CHECK(slots.count == counts[i], "a group channel's samples fill its counted rows");
      fits = slots.fits;
      at += counts[i];
    }
    if (fits) return samples;
    TROVEX_CHECK(form_index < kBits.size(), "full rows hold every sample");
  }
}

// Lower median of each context's small residuals (every kept sample walked
// down the tree), unless residual 0 dominates; written into the tree's
// offset tokens, its leaf offsets and its leaf nodes alike.
void refine_leaf_offsets(LearnedTree& tree, const TreeSampleSet& kept) {
  // The 17 bins stand for residuals -8 to 8, with residual 0 in bin 8. Tokens below 16 reach only
  // -8 to 7.
  std::vector<std::array<uint64_t, 17>> counts(tree.context_count, std::array<uint64_t, 17>{});
  const size_t m = kept.size();
  with_property_rows(kept, [&](const auto& properties) {
    using P = typename std::decay_t<decltype(properties)>::value_type;
    const auto& tokens = token_rows_of<P>(kept);
    for (size_t r = 0; r < m; ++r) {
      size_t node = 0;
      while (true) {
        TROVEX_CHECK(node < tree.nodes.size(), "offset walk node must lie within the tree");
        const MaTreeNode& n = tree.nodes[node];
        if (n.kind == MaTreeNode::LEAF) break;
        TROVEX_CHECK(n.property < NUM_MA_PROPS, "split property must be below 24");
        // `first` is the child for values above the split and `second` the one for values equal or
        // below, the same rule as in compile_tree_lookup.
        node = row_property(properties[r], n.property) > n.value ? n.first : n.second;
      }
      const uint32_t pred = static_cast<uint32_t>(tree.nodes[node].value);
      TROVEX_CHECK(pred < NUM_MA_PREDS, "leaf predictor must be below 14");
      const uint32_t ctx = tree.leaf_contexts[node];
      TROVEX_CHECK(ctx < counts.size(), "leaf context must lie within the context count");
      const uint32_t t = tokens[r][pred];
      // Larger residuals stay out of the bins but still count in m, and so weigh against the
      // dominance test below.
      if (t >= 16) continue;
      // Undoes the sign folding: token 5 is residual -3 and goes to bin 5, token 6 is residual 3
      // and goes to bin 11.
      const int32_t residual = (t & 1) ? -static_cast<int32_t>((t + 1) / 2) : static_cast<int32_t>(t / 2);
      ++counts[ctx][static_cast<size_t>(residual + 8)];
    }
  });
  uint64_t zeros = 0;
  for (const auto& c : counts) zeros += c[8];
  // Judged over all leaves together: 950 zeros in 1000 kept rows exceed 900, and then every offset
  // stays 0.
  const bool zero_dominates = static_cast<double>(zeros) > 0.9 * static_cast<double>(m);
  tree.leaf_offsets.assign(tree.context_count, 0);
  for (size_t ctx = 0; ctx < counts.size(); ++ctx) {
    uint64_t total = 0;
    for (uint64_t c : counts[ctx]) total += c;
    if (zero_dominates || total < 16) continue;
    // With 4 residuals of -1, 5 of 0 and 11 of 1 the total is 20 and half is 10. The run goes 4,
    // 9, 20, so it passes half at residual 1 and the offset becomes 1. Rounding up for an odd
    // total picks the true middle one.
    const uint64_t half = (total + 1) / 2;
    uint64_t run = 0;
    for (size_t k = 0; k < counts[ctx].size(); ++k) {
      run += counts[ctx][k];
      if (run >= half) {
        tree.leaf_offsets[ctx] = static_cast<int32_t>(k) - 8;
        break;
      }
    }
  }
  // The k-th offset token belongs to context k (leaves are numbered in token
  // order). The coders read `leaf_offsets`, the decoder the tokens: both
  // must carry the same values.
  size_t k = 0;
  for (TreeToken& t : tree.tokens) {
    if (t.context != TREE_CTX_OFFSET) continue;
    if (k >= tree.leaf_offsets.size()) break;
    t.value = zigzag_encode(tree.leaf_offsets[k++]);
  }
  // A leaf keeps its offset in `first`, with a negative one stored as its 32-bit pattern. Split
  // nodes use the same field as a child index, so nodes without a leaf context must be passed over
  // or the tree's links would be lost.
  for (size_t i = 0; i < tree.nodes.size() && i < tree.leaf_contexts.size(); ++i)
    if (tree.leaf_contexts[i] != NO_LEAF_CONTEXT)
      tree.nodes[i].first = static_cast<uint32_t>(tree.leaf_offsets[tree.leaf_contexts[i]]);
}

}  // namespace

// Refining comes last because its walk needs the nodes and leaf contexts that
// encode_learned_tree_tokens produces. The caller has to store the result at index g of the trees
// given to encode_group_local_tree.
LearnedTree learn_local_tree(const LocalTreeJob& job, size_t g, WorkerScratch& scratch) {
  TROVEX_CHECK(job.views != nullptr && job.pool != nullptr, "local tree job needs its views and pool");
  const ChannelViewSet& set = *job.views;
  const GroupTile tile = group_tile(job.groups_per_row, job.group_size, job.num_lf_groups, g);
  const std::vector<GroupChannel> channels = group_channels(set, job.items, tile, job.group_dimension, g);

  uint64_t pixels = 0;
  for (const GroupChannel& c : channels) pixels += c.width * c.height;
  // A budget of 0 becomes 1, so that the division below is defined.
  const uint64_t budget = std::max<uint64_t>(job.sample_budget, 1);
  // The budget covers the group's channels together. Rounding up keeps one pixel in k within it,
  // and k is then made odd: two channels of 1024 x 1024 with a budget of 1048576 give k = 2,
  // raised to 3, while a single one gives 1. A group without pixels also gets 1.
  uint64_t k = std::max<uint64_t>(1, (pixels + budget - 1) / budget);
  if (k % 2 == 0) ++k;
  std::vector<uint64_t> counts;
  uint64_t expected = 0;
  for (const GroupChannel& c : channels) {
    // Counting and collecting must use the same k, or the row check in collect_group_samples
    // fails.
    counts.push_back(tree_sample_count(c.width, c.height, k));
    expected += counts.back();
  }

  // Only the offset mode reads the samples' values.
  TreeSampleSet samples =
      collect_group_samples(channels, counts, expected, tile.stream, job, k, !job.normal_mode, scratch);
  const size_t n = samples.size();

  bool any_constant = false;
  // Looks at the views of the whole frame, so the leaf limit drops even for a group whose tile
  // touches no constant view.
  for (size_t i = 0; i < set.views.size(); ++i) any_constant |= view_is_constant(set, i);
  // With 511 rows or fewer the tree is held to a single leaf.
  const uint64_t max_leaves = n <= 511 ? 1 : (any_constant ? 4094 : 4095);

  // Every fourth row, in collection order (the learning reorders the set),
  // for the leaf offsets.
  TreeSampleSet kept;
  // Offset mode and single-leaf trees skip the refinement and need no copy.
  const bool keep = n > 511 && job.normal_mode;
  if (keep) {
    TROVEX_CHECK(n <= std::numeric_limits<uint32_t>::max(), "a group's sample rows fit 32 bits");
    std::vector<uint32_t> rows((n + 3) / 4);
    // For n = 1000 this gives (1000 + 3) / 4 = 250 rows, from 0 to 996; n = 1001 adds row 1000.
    // The check above makes the narrowing to 32 bits lossless.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(4 * i);
    kept = copy_sample_rows(samples, rows, *job.pool, job.pool->thread_count(), scratch);
  }

  const double kd = static_cast<double>(k);
  TreeLearnParams params;
  params.histogram_buckets = job.histogram_buckets;
  params.max_leaves = max_leaves;
  params.min_rows_to_split = job.normal_mode ? 128 : 16;
  params.predictors_tried = 4;
  params.split_candidates = job.split_candidates;
  // A row stands for about k pixels, so the threshold shrinks with k: 100 at k = 1 becomes about
  // 33.3 at k = 3. The minimum row count is not scaled.
  params.split_threshold = static_cast<float>((job.normal_mode ? 100.0 : 20.0) / kd);
  // Zero also switches pruning off in encode_learned_tree_tokens, whose flag is derived from this
  // value.
  params.prune_penalty = job.normal_mode ? 0.0f : static_cast<float>(40.0 / kd);
  params.predictor_mask = 0xffff;
  params.wp_allowed = job.wp_allowed ? 1 : 0;
  params.offset_mode = job.normal_mode ? 0 : 1;

  GrownTree grown = learn_tree_from_rows(samples, params, *job.pool, job.pool->thread_count(), scratch);
  // The grown tree no longer needs the rows, so they are dropped before the tokens are encoded.
  // `kept` is a separate copy and stays.
  samples = TreeSampleSet{};
  // Multiplying by k again undoes the scaling, so in offset mode the call gets about 40 together
  // with k.
  LearnedTree tree = encode_learned_tree_tokens(std::move(grown), params.prune_penalty > 0.0f, kd,
                                                static_cast<double>(params.prune_penalty) * kd);
  if (keep) refine_leaf_offsets(tree, kept);
  return tree;
}

// Works in three stages: it counts the constant channels into a tail, tokenizes the rest through
// the tree, then lets several codings compete for `best`. job.trees[g] must have been learned for
// this same group, as its splits may test the group's stream id.
BitWriter encode_group_local_tree(const LocalGroupJob& job, size_t g, WorkerScratch& scratch) {
  TROVEX_CHECK(job.views != nullptr, "local group job needs its views");
  TROVEX_CHECK(g < job.trees.size(), "every group has a local tree");
  const ChannelViewSet& set = *job.views;
  const LearnedTree& tree = job.trees[g];
  const GroupTile tile = group_tile(job.groups_per_row, job.group_size, job.num_lf_groups, g);
  const std::vector<ChannelView>* local = group_override(set, g);

  // Constant channel of the frame: coded as a tail in its leaf's context.
  uint64_t tail_count = 0;
  uint32_t tail_context = 0;
  if (local == nullptr) {
    for (const ChannelPlacement& item : job.items) {
      if (item.global != 0 || !view_is_constant(set, item.channel)) continue;
      const ChannelView& v = set.views[item.channel];
      if (tile.x0 >= v.width || tile.y0 >= v.height) continue;
      TROVEX_CHECK(tree.constant_leaf != 0, "constant channel leaf");
      // All constant channels share the tree's one constant leaf, so their pixel counts can be
      // summed into a single tail in a single context.
      tail_count += std::min<uint64_t>(v.width - tile.x0, job.group_size) *
                    std::min<uint64_t>(v.height - tile.y0, job.group_size);
      tail_context = tree.constant_leaf_context;
    }
  }

  const StreamTree stream_tree = learned_stream_tree(tree);
  TokenBuffer buffer;
  if (local != nullptr) {
    size_t total = 0;
    for (const ChannelView& v : *local) total += v.width * v.height;
    buffer = token_buffer_with_capacity(total);
    for (size_t j = 0; j < local->size(); ++j)
      tokenize_local_channel(*local, j, tile.stream, stream_tree, job.wp_params, job.wp_allowed, buffer);
  } else {
    const std::vector<SourceChannel> channels = source_channels(job.items);
    size_t total = 0;
    // This sum is only a capacity. It includes constant and global channels, which add no tokens
    // here, so it can be higher than the final size.
    for (const ChannelPlacement& item : job.items) {
      const ChannelView& v = set.views[item.channel];
      if (tile.x0 < v.width && tile.y0 < v.height)
        total += std::min<uint64_t>(v.width - tile.x0, job.group_size) *
                 std::min<uint64_t>(v.height - tile.y0, job.group_size);
    }
    buffer = token_buffer_with_capacity(total);
    for (size_t n = 0; n < job.items.size(); ++n) {
      const ChannelPlacement& item = job.items[n];
      // The same filter as in group_channels, so the channels coded here are the ones the tree was
      // learned on.
      if (item.global != 0 || view_is_constant(set, item.channel)) continue;
      const ChannelView& v = set.views[item.channel];
      if (tile.x0 >= v.width || tile.y0 >= v.height) continue;
      const uint64_t w = std::min<uint64_t>(v.width - tile.x0, job.group_size);
      const uint64_t h = std::min<uint64_t>(v.height - tile.y0, job.group_size);
      tokenize_channel(set.views, channels, n, tile.stream, tile.x0, tile.y0, w, h, job.group_size, stream_tree,
                       job.wp_params, job.wp_allowed, buffer);
    }
  }

  // The group header's transforms: the group's own palette, else none.
  SourceTransform transform;
  if (local != nullptr) {
    transform.kind = 1;
    transform.param_a = set.group_overrides[g].palette_channels;
    transform.param_b = set.group_overrides[g].palette_colours;
    transform.channel_count = local->size();
  }
  // Null stands for no transform. Each attempt below receives this pointer, so `transform` has to
  // stay in scope until the last one.
  const SourceTransform* group_transform = local != nullptr ? &transform : nullptr;

  const CandidateTree candidate{tree.tokens, tree.context_count};
  const uint32_t c = tree.context_count + 1;
  CandidateBest best;
  const size_t n = buffer.size();

  // Chooses which codings to try and in what order, for wide and packed tokens alike; the callers
  // pass in the value access, the estimates, the plain attempt and the search. Each attempt gets
  // the same `best`.
  auto code_stream = [&](const auto& tokens, auto value_of, auto costs, auto try_plain, auto search) {
    uint64_t runs = 0;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && value_of(tokens[j]) == value_of(tokens[i])) ++j;
      // A run shorter than 4 counts in full and a longer one as 2: the values 5 5 5 5 5 7 7 give 2
      // + 2 = 4 for n = 7.
      runs += (j - i) < 4 ? (j - i) : 2;
      i = j;
    }
    auto try_lz77 = [&] {
      std::vector<Lz77Token> lz = search();
      try_lz77_local_group_stream(job.tier, lz, tail_count, tail_context, candidate, job.histogram_buckets,
                                  job.wp_params, scratch, best, group_transform);
    };
    // When long runs shorten the stream by 2 percent at most, only the search result is tried and
    // no estimate is made. An empty buffer takes this path too, as 0 >= 0, so the match tables are
    // needed even then.
    if (static_cast<double>(runs) >= 0.98 * static_cast<double>(n)) {
      try_lz77();
    } else {
      const auto [plain, run] = costs();
      // The lower estimate goes first, and LZ77 is dropped when its estimate is too high. With a
      // ratio of 1.6 and plain = 1000, run = 1700 tries plain only, 1200 tries plain then LZ77,
      // and 900 tries LZ77 then plain.
      if (run > job.run_cost_ratio * plain) {
        try_plain();
      } else if (plain > run) {
        try_lz77();
        try_plain();
      } else {
        try_plain();
        try_lz77();
      }
    }
    return std::pair<uint64_t, uint64_t>(runs, n);
  };

  ThreadPool single;  // the priced attempt runs on a private one-thread pool
  if (buffer.is_wide()) {
    const std::vector<Token>& tokens = buffer.wide();
    double plain_estimate = 0.0;
    code_stream(
        tokens, [](const Token& t) { return t.value; },
        [&] {
          const auto r = wide_token_histogram_costs(tokens.data(), n, c, job.histogram_buckets);
          plain_estimate = r.first;
          return r;
        },
        [&] {
          try_wide_local_group_stream(job.tier, tokens, tail_count, tail_context, candidate, job.histogram_buckets,
                                      job.wp_params, scratch, best, group_transform);
        },
        [&] {
          TROVEX_CHECK(job.tables != nullptr, "local group LZ77 search needs the match tables");
          Lz77PooledJob<Token> search{job.tables, tokens.data(), n, tree.context_count, job.tier, n};
          std::vector<Lz77Token> out;
          run_lz77_search_pooled(out, search, scratch);
          return out;
        });
    if (speed_profile_flag(job.tier, SpeedFlag::WideLz77Pricing)) {
      // Still 0 when code_stream took the path without estimates, so the plain cost is worked out
      // here before pricing.
      if (plain_estimate == 0.0)
        plain_estimate = wide_token_histogram_costs(tokens.data(), n, c, job.histogram_buckets).first;
      // The pricing takes a list of streams. A group has just one, so its result is the front
      // entry.
      const std::span<const Token> one[1] = {tokens};
      std::optional<ParsedStreams> priced =
          price_lz77_streams(job.tier, StreamList<Token>(one, 1), tree.context_count, job.histogram_buckets,
                             plain_estimate, single, 1, scratch);
      // Without a priced stream the result of the earlier attempts stands.
      if (priced.has_value()) {
        TROVEX_CHECK(!priced->empty(), "priced LZ77 configurations hold a stream");
        try_lz77_local_group_stream(job.tier, priced->front(), tail_count, tail_context, candidate,
                                    job.histogram_buckets, job.wp_params, scratch, best, group_transform);
      }
    }
  } else {
    // The same steps with the packed counterparts of each function. The order of attempts is
    // shared through code_stream, but the pricing block is written out twice, so a change to one
    // has to be made in the other.
    const std::vector<PackedModularToken>& tokens = buffer.packed();
    double plain_estimate = 0.0;
    code_stream(
        tokens, [](PackedModularToken t) { return packed_token_value(t); },
        [&] {
          const auto r = packed_token_histogram_costs(tokens.data(), n, c, job.histogram_buckets);
          plain_estimate = r.first;
          return r;
        },
        [&] {
          try_packed_local_group_stream(job.tier, tokens, tail_count, tail_context, candidate,
                                        job.histogram_buckets, job.wp_params, scratch, best, group_transform);
        },
        [&] {
          TROVEX_CHECK(job.tables != nullptr, "local group LZ77 search needs the match tables");
          Lz77PooledJob<PackedModularToken> search{job.tables, tokens.data(), n, tree.context_count, job.tier, n};
          std::vector<Lz77Token> out;
          run_lz77_matcher_pooled(out, search, scratch);
          return out;
        });
    if (speed_profile_flag(job.tier, SpeedFlag::WideLz77Pricing)) {
      if (plain_estimate == 0.0)
        plain_estimate = packed_token_histogram_costs(tokens.data(), n, c, job.histogram_buckets).first;
      const std::span<const PackedModularToken> one[1] = {tokens};
      std::optional<ParsedStreams> priced =
          price_lz77_streams_packed(job.tier, StreamList<PackedModularToken>(one, 1), tree.context_count,
                                    job.histogram_buckets, plain_estimate, single, 1, scratch);
      if (priced.has_value()) {
        TROVEX_CHECK(!priced->empty(), "priced LZ77 configurations hold a stream");
        try_lz77_local_group_stream(job.tier, priced->front(), tail_count, tail_context, candidate,
                                    job.histogram_buckets, job.wp_params, scratch, best, group_transform);
      }
    }
  }
  // Every branch of code_stream makes at least one attempt, which is what this check relies on.
  // The section is moved out, as `best` ends with the call.
  TROVEX_CHECK(best.section.has_value(), "local-tree group section");
  return std::move(*best.section);
}

}  // namespace trovex
