/*
 * Turns rectangles of integer samples into entropy-coder tokens by walking a compiled MA tree at
 * each sample. A rectangle is first prepared, which compiles the tree for one channel property and
 * stream and checks the bounds, and is then tokenised row by row with the loop built for its
 * sample type. Group jobs code a grid cell of several channels into one buffer, while channel jobs
 * code a full channel as stream 0. Large channels may be cut into bands that share one prepared
 * rectangle, read only, on the pool. The pieces are then joined in row order, so preparation must
 * be complete before the pool runs.
 */
#include "lossless/tokens.h"

#include <algorithm>
#include <array>
#include <string>

#include "check.h"
#include "thread_pool.h"
#include "lossless/ma_properties.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

namespace {

struct CodedRect {
  // Offsets and sizes are in samples of the channel's view. Row numbers passed to the tokenising
  // functions count from y0, not from the top of the channel.
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;
};

// What a compiled tree's walk from `root` may meet: the properties its splits
// test (bit p for property p) and the largest context of its leaves.
struct TreeReach {
  uint32_t properties = 0;
  uint32_t max_context = 0;
};

// Follows both sides of each split with an explicit stack, so the result covers whatever leaf a
// sample could reach. A root that is itself a leaf gives an empty property mask and that leaf's
// context.
TreeReach tree_reach(const CompiledTreeLookup& lookup, int32_t root) {
  TreeReach r;
  std::vector<int32_t> pending{root};
  while (!pending.empty()) {
    const int32_t word = pending.back();
    pending.pop_back();
    if (lookup_word_is_leaf(word)) {
      r.max_context = std::max(r.max_context, lookup_leaf_context(word));
      continue;
    }
    // The low 12 bits of a split word are its index in the entry table, so a walk can address at
    // most 4096 entries.
    const CompiledSplit& e = lookup.entries[static_cast<uint32_t>(word) & 0xFFF];
    r.properties |= uint32_t{1} << e.property;
    pending.push_back(e.le_word);
    pending.push_back(e.gt_word);
  }
  return r;
}

// Tokenises rows [row_begin, row_end) of the rectangle. Without the weighted
// predictor a row's tokens depend only on its own samples, the two rows above
// it and the reference channels, so any band of rows gives the tokens the
// whole rectangle gives for those rows; with it, the band must be the whole
// rectangle, since its state runs along the rows.
template <class Sample>
void tokenize_rect(const Sample* base, size_t length, uint64_t stride, const CodedRect& rect, uint64_t row_begin,
                   uint64_t row_end, uint32_t prop0, uint32_t stream_id, std::span<const ReferenceChannel> refs,
                   const CompiledTreeLookup& lookup, int32_t root, const StreamTree& tree, bool run_wp,
                   const WeightedPredictorParams& params, TokenBuffer& output) {
  const uint64_t width = rect.width;
  TROVEX_CHECK(row_begin <= row_end && row_end <= rect.height, "token band must lie inside its rectangle");
  TROVEX_CHECK(!run_wp || (row_begin == 0 && row_end == rect.height),
               "a weighted-predictor channel is tokenised whole");
  WeightedPredictorState wp = weighted_predictor_new(width, params);
  WpRowPredictions wp_row;
  // With no rows or no columns nothing is pushed and the buffer stays as it was. The band checks
  // above still apply to such a call.
  if (row_begin == row_end || width == 0) return;
  auto row_at = [&](uint64_t y) {
    // Index of the row's first sample in the channel buffer. With stride 1000, x0 = 256 and y0 =
    // 256, row 2 starts at 258 * 1000 + 256 = 258256.
    const uint64_t start = (rect.y0 + y) * stride + rect.x0;
    TROVEX_CHECK(start + width <= length, "coded rectangle must lie inside its channel");
    return std::span<const Sample>(base + start, width);
  };
  // Every leaf's context is checked here once, rather than at each sample.
  const TreeReach reach = tree_reach(lookup, root);
  TROVEX_CHECK(reach.max_context < tree.offsets.size(), "leaf context must have an offset entry");
  const bool single_leaf = lookup_word_is_leaf(root);
  // The reference properties are read only by a tree that tests them.
  const size_t ref_count = (reach.properties >> 16) != 0 ? refs.size() : 0;
  const int32_t* offsets = tree.offsets.data();
  std::vector<Token> row_tokens(width);
  // Starting from zero matters: slots of reference channels that are absent are not written later,
  // so a split on one of them sees 0. Slots 0 and 1 hold for the whole call.
  int32_t props[NUM_MA_PROPS] = {};
  props[0] = static_cast<int32_t>(prop0);
  props[1] = static_cast<int32_t>(stream_id);
  // The rows above the band, as the raster walk leaves them: the first row
  // stands in for the missing second row above row 1.
  std::span<const Sample> prev, prev2;
  TROVEX_CHECK(refs.size() <= 2, "at most two reference channels");
  std::array<ReferenceRowReader, 2> ref_rows;
  for (size_t k = 0; k < ref_count; ++k) ref_rows[k] = ReferenceRowReader(refs[k]);
  // A band starting at row 5 begins with rows 4 and 3 above it. One starting at row 1 gets row 0
  // twice, just as the rotation at the end of the row loop would have left it.
  if (row_begin > 0) {
    prev = row_at(row_begin - 1);
    prev2 = row_at(row_begin >= 2 ? row_begin - 2 : 0);
  }
  for (uint64_t y = row_begin; y < row_end; ++y) {
    const std::span<const Sample> cur = row_at(y);
    for (size_t k = 0; k < ref_count; ++k) ref_rows[k].start_row(y, width);
    // The gradient term carried from the left neighbour restarts at each row, so nothing but the
    // samples themselves passes from one row to the next when the weighted predictor is off.
    int64_t left_gradient = 0;
    // Fills the predictions and errors of the whole row before the column loop reads them. The
    // state in wp carries over between rows, so this must run once per row in rising order.
    if (run_wp) wp_row.compute(wp, y, cur, prev, y > 1 ? prev2 : prev);
    const PredictorRows<Sample> prow{cur, prev, prev2};
    // Columns [x0, x1); kInner: every one has two columns on either side.
    auto run = [&]<bool kInner, bool kWp>(uint64_t x0, uint64_t x1) __attribute__((always_inline)) {
      // kInner and kWp are template arguments, so the edge handling and the weighted reads are
      // settled at compile time and cost no branch per sample.
      for (uint64_t x = x0; x < x1; ++x) {
        const PredictorNeighbours nb = predictor_neighbours_in_row<Sample, kInner>(prow, x, y);
        const int64_t sample = static_cast<int64_t>(cur[x]);
        int64_t weighted = 0;
        int64_t max_error = 0;
        if constexpr (kWp) {
          weighted = wp_row.prediction(x);
          max_error = wp_row.max_error(x);
        }
        int32_t leaf = root;
        // A tree of one leaf gives the same predictor and context everywhere, so the properties
        // need not be computed at all.
        if (!single_leaf) {
          fill_position_neighbour_properties(props, x, y, nb, left_gradient);
          // Updated only after the properties of column x are filled, because they need the term
          // of column x - 1. Swapping the two lines would feed a sample its own gradient.
          left_gradient = gradient_property_term(nb);
          props[15] = weighted_error_property(max_error);
          // Each reference channel has its own block of four slots: the first starts at property
          // 16 and the second at 20.
          for (size_t k = 0; k < ref_count; ++k) ref_rows[k].fill(x, props + 16 + 4 * k);
          leaf = walk_compiled_tree(lookup, root, props);
        }
        const uint32_t pred = lookup_leaf_predictor(leaf);
        const uint32_t context = lookup_leaf_context(leaf);
        // The leaf's offset is added to the prediction, which takes it away from the residual. A
        // sample of 10 with a predicted value of 12 and an offset of 1 leaves -3, which zigzag
        // coding stores as 5.
        const int64_t prediction = predict_value(pred, nb, weighted) + offsets[context];
        row_tokens[x] = Token(context, zigzag_residual(sample, prediction));
      }
    };
    const uint64_t inner_begin = std::min<uint64_t>(2, width);
    // The max keeps the three column ranges in order for narrow rectangles. Width 5 gives [0,2),
    // [2,3), [3,5); width 3 gives [0,2), an empty middle and [2,3); width 1 gives [0,1) and two
    // empty ranges.
    const uint64_t inner_end = std::max(inner_begin, width >= 2 ? width - 2 : 0);
    if (run_wp) {
      run.template operator()<false, true>(0, inner_begin);
      run.template operator()<true, true>(inner_begin, inner_end);
      run.template operator()<false, true>(inner_end, width);
    } else {
      run.template operator()<false, false>(0, inner_begin);
      run.template operator()<true, false>(inner_begin, inner_end);
      run.template operator()<false, false>(inner_end, width);
    }
    // Tokens are handed over one full row at a time, which keeps raster order and lets row_tokens
    // be reused.
    token_buffer_push(output, row_tokens);
    // prev2 must take the old prev before prev is overwritten. After row 0 there is no older row,
    // so row 0 fills both places.
    prev2 = y == 0 ? cur : prev;
    prev = cur;
  }
}

void check_multipliers(const StreamTree& tree) {
  // An empty multiplier list passes, since it stands for 1 everywhere.
  for (uint32_t m : tree.multipliers)
    TROVEX_CHECK(m == 1, "leaf multiplier must be 1: the coded residuals are not scaled");
}

// One rectangle of a channel made ready for tokenising: its tree compiled for
// the channel's property and stream, and its reference channels found.
struct PreparedRect {
  // Points into the caller's view list, which must outlive this object.
  const ChannelView* view = nullptr;
  CodedRect rect;
  uint32_t prop0 = 0;
  uint32_t stream_id = 0;
  std::vector<ReferenceChannel> refs;
  CompiledTreeLookup lookup;
  // A lookup word, not a plain index: it may already be a leaf, in which case lookup needs no
  // walk.
  int32_t root = 0;
  // Taken from the compiled tree rather than from the caller's setting. When set, the rectangle
  // must be tokenised from its first row to its last in one call.
  bool run_wp = false;
};

PreparedRect prepare_view_rect(const ChannelView& view, const CodedRect& rect, uint32_t prop0, uint32_t stream_id,
                               std::vector<ReferenceChannel> refs, const StreamTree& tree, bool wp_enabled) {
  check_multipliers(tree);
  PreparedRect p;
  p.view = &view;
  p.rect = rect;
  p.prop0 = prop0;
  p.stream_id = stream_id;
  p.refs = std::move(refs);
  p.root = compile_tree_lookup(p.lookup, tree.nodes, tree.contexts, prop0, stream_id);
  // A tree that needs the weighted predictor while it is disabled is caught here, before a single
  // token has been produced.
  check_weighted_predictor_enabled(p.lookup.uses_weighted_predictor, wp_enabled);
  p.run_wp = p.lookup.uses_weighted_predictor;
  // Both dimensions are checked because the later row check looks only at the buffer length. In a
  // view 10 wide, a rectangle at x0 = 8 with width 4 would otherwise run on into the first two
  // samples of the next row.
  TROVEX_CHECK(rect.x0 + rect.width <= view.width && rect.y0 + rect.height <= view.height,
               "coded rectangle must lie inside its channel");
  return p;
}

void tokenize_prepared_rows(const PreparedRect& p, uint64_t row_begin, uint64_t row_end, const StreamTree& tree,
                            const WeightedPredictorParams& params, TokenBuffer& output) {
  const ChannelView& view = *p.view;
  // The kind selects the sample type behind the untyped pointer: 0 for 8-bit, 1 for 16-bit and the
  // rest for signed 32-bit. The view's width doubles as the stride, so rows are packed without
  // padding. Nothing in p is written, which lets several bands use it at once.
  switch (view.kind) {
    case 0:
      tokenize_rect(static_cast<const uint8_t*>(view.samples), view.length, view.width, p.rect, row_begin, row_end,
                    p.prop0, p.stream_id, p.refs, p.lookup, p.root, tree, p.run_wp, params, output);
      break;
    case 1:
      tokenize_rect(static_cast<const uint16_t*>(view.samples), view.length, view.width, p.rect, row_begin, row_end,
                    p.prop0, p.stream_id, p.refs, p.lookup, p.root, tree, p.run_wp, params, output);
      break;
    default:
      tokenize_rect(static_cast<const int32_t*>(view.samples), view.length, view.width, p.rect, row_begin, row_end,
                    p.prop0, p.stream_id, p.refs, p.lookup, p.root, tree, p.run_wp, params, output);
      break;
  }
}

void tokenize_view_rect(const ChannelView& view, const CodedRect& rect, uint32_t prop0, uint32_t stream_id,
                        std::vector<ReferenceChannel> refs, const StreamTree& tree,
                        const WeightedPredictorParams& params, bool wp_enabled, TokenBuffer& output) {
  const PreparedRect p = prepare_view_rect(view, rect, prop0, stream_id, std::move(refs), tree, wp_enabled);
  tokenize_prepared_rows(p, 0, rect.height, tree, params, output);
}

// The view of a channel job's channel, after checking the job's indices.
const ChannelView& checked_job_view(const TokenizeChannelJob& job, size_t channel_index) {
  // Callers dereference job.tree after this call without testing it again, so this check has to
  // stay ahead of them.
  TROVEX_CHECK(job.tree != nullptr, "channel job needs a tree");
  TROVEX_CHECK(channel_index < job.channels.size(), "channel index must be inside the channel list");
  const SourceChannel& ch = job.channels[channel_index];
  TROVEX_CHECK(ch.view_index < job.views.size(), "channel view index must be inside the view list");
  return job.views[ch.view_index];
}

// The stream id, origin and region limit are all 0 here, as in tokenize_channel_job. The two must
// stay in step, or a channel cut into bands would give different tokens from the same channel left
// whole.
PreparedRect prepare_whole_channel(const TokenizeChannelJob& job, size_t channel_index) {
  const ChannelView& v = checked_job_view(job, channel_index);
  const SourceChannel& ch = job.channels[channel_index];
  std::vector<ReferenceChannel> refs = find_reference_channels(job.views, job.channels, channel_index,
                                                               ch.in_global_section, 0, 0, v.width, v.height, 0);
  return prepare_view_rect(v, CodedRect{0, 0, v.width, v.height}, ch.channel_property, 0, std::move(refs),
                           *job.tree, job.wp_enabled);
}

}  // namespace

void tokenize_channel(std::span<const ChannelView> views, std::span<const SourceChannel> channels,
                      size_t channel_index, uint32_t stream_id, uint64_t x0, uint64_t y0, uint64_t width,
                      uint64_t height, uint64_t region_limit, const StreamTree& tree,
                      const WeightedPredictorParams& params, bool wp_enabled, TokenBuffer& output) {
  TROVEX_CHECK(channel_index < channels.size(), "channel index must be inside the channel list");
  const SourceChannel& ch = channels[channel_index];
  TROVEX_CHECK(ch.view_index < views.size(), "channel view index must be inside the view list");
  // region_limit affects only which reference channels are found. It does not clip the rectangle,
  // which the caller has already sized.
  std::vector<ReferenceChannel> refs = find_reference_channels(
      views, channels, channel_index, ch.in_global_section, x0, y0, width, height, region_limit);
  tokenize_view_rect(views[ch.view_index], CodedRect{x0, y0, width, height}, ch.channel_property, stream_id,
                     std::move(refs), tree, params, wp_enabled, output);
}

void tokenize_local_channel(std::span<const ChannelView> local_views, size_t index, uint32_t stream_id,
                            const StreamTree& tree, const WeightedPredictorParams& params, bool wp_enabled,
                            TokenBuffer& output) {
  // The index serves three purposes: it picks the view, bounds the search for earlier views and
  // becomes property 0. It must be below the number of local views.
  std::vector<ReferenceChannel> refs = find_local_reference_channels(local_views, index);
  const ChannelView& v = local_views[index];
  tokenize_view_rect(v, CodedRect{0, 0, v.width, v.height}, static_cast<uint32_t>(index), stream_id,
                     std::move(refs), tree, params, wp_enabled, output);
}

namespace {

// The width and height of a group channel's part of the group at (x0, y0).
std::pair<uint64_t, uint64_t> group_channel_share(const TokenizeGroupJob& job, size_t entry, uint64_t x0,
                                                  uint64_t y0) {
  TROVEX_CHECK(entry < job.channels.size(), "group channel must be inside the channel list");
  TROVEX_CHECK(job.channels[entry].view_index < job.views.size(), "channel view index must be inside the view list");
  const ChannelView& v = job.views[job.channels[entry].view_index];
  // Both subtractions below are unsigned, so an origin past the channel's edge would wrap to a
  // huge size.
  TROVEX_CHECK(v.width >= x0 && v.height >= y0, "group channel must reach the group's origin");
  // Clips the group to the channel at the right and bottom edges. A channel 1000 wide with groups
  // of 256 gives 232 columns at x0 = 768. A channel ending exactly at the origin gives a zero size
  // and no tokens.
  return {std::min<uint64_t>(v.width - x0, job.group_dim), std::min<uint64_t>(v.height - y0, job.group_dim)};
}

// Where a group starts and the stream its tokens go to.
struct GroupPlace {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint32_t stream_id = 0;
};

GroupPlace group_place(const TokenizeGroupJob& job, size_t group) {
  TROVEX_CHECK(job.groups_per_row != 0, "groups per row must be non-zero");
  TROVEX_CHECK(job.tree != nullptr, "group job needs a tree");
  // Only the origin of the cell is used; each channel clips its own size later, since the channels
  // of a group may differ in size.
  const GridRect origin = grid_cell_rect(job.groups_per_row, job.group_dim, group, 0, 0);
  return {origin.x0, origin.y0, group_stream_id(job.num_dc_groups, group)};
}

// Appends the tokens of one group channel's share of the group to `out`.
void tokenize_group_channel(const TokenizeGroupJob& job, const GroupPlace& at, size_t entry, TokenBuffer& out) {
  const auto [w, h] = group_channel_share(job, entry, at.x0, at.y0);
  // The group dimension is passed as the region limit, which marks this as a group stream for the
  // reference search.
  tokenize_channel(job.views, job.channels, entry, at.stream_id, at.x0, at.y0, w, h, job.group_dim, *job.tree,
                   job.params, job.wp_enabled, out);
}

}  // namespace

TokenBuffer tokenize_group_job(const TokenizeGroupJob& job, size_t group) {
  const GroupPlace at = group_place(job, group);
  // A group with channels of its own codes those alone and ignores group_channels. The outer list
  // may be shorter than the number of groups, or empty, and groups beyond its end count as having
  // none.
  if (group < job.local_channels.size() && job.local_channels[group].has_value()) {
    const std::vector<ChannelView>& local = *job.local_channels[group];
    size_t total = 0;
    for (const ChannelView& v : local) total += v.width * v.height;
    TokenBuffer out = token_buffer_with_capacity(total);
    for (size_t i = 0; i < local.size(); ++i)
      tokenize_local_channel(local, i, at.stream_id, *job.tree, job.params, job.wp_enabled, out);
    return out;
  }
  // Sizing first allows one allocation for the group, and it runs the bounds checks of the whole
  // channel list before any tokenising starts.
  size_t total = 0;
  for (size_t entry : job.group_channels) {
    const auto [w, h] = group_channel_share(job, entry, at.x0, at.y0);
    total += w * h;
  }
  TokenBuffer out = token_buffer_with_capacity(total);
  for (size_t entry : job.group_channels) tokenize_group_channel(job, at, entry, out);
  return out;
}

size_t tokenize_group_job_parts(const TokenizeGroupJob& job, size_t group) {
  if (group < job.local_channels.size() && job.local_channels[group].has_value()) return 1;
  // A group without channels still counts as one part, so that its empty buffer is produced like
  // any other.
  return std::max<size_t>(job.group_channels.size(), 1);
}

TokenBuffer tokenize_group_job_part(const TokenizeGroupJob& job, size_t group, size_t part) {
  TROVEX_CHECK(part < tokenize_group_job_parts(job, group), "a group job part must be one of the group's");
  // A single part covers local channels, no channels and exactly one group channel, and the whole
  // job already handles all three.
  if (tokenize_group_job_parts(job, group) == 1) return tokenize_group_job(job, group);
  const GroupPlace at = group_place(job, group);
  // The first part's buffer becomes the group's: it gets room for all.
  size_t room = 0;
  for (size_t k = 0; k < job.group_channels.size(); ++k) {
    // Part 0 adds up every channel, while a later part counts just its own. With three channels of
    // 65536 samples, part 0 reserves 196608 tokens and part 2 reserves 65536.
    if (k != part && part != 0) continue;
    const auto [w, h] = group_channel_share(job, job.group_channels[k], at.x0, at.y0);
    room += w * h;
  }
  TokenBuffer out = token_buffer_with_capacity(room);
  tokenize_group_channel(job, at, job.group_channels[part], out);
  return out;
}

TokenBuffer tokenize_channel_job(const TokenizeChannelJob& job, size_t channel_index) {
  const ChannelView& v = checked_job_view(job, channel_index);
  // A constant channel needs no tokens, so the tree is not even compiled for it.
  if (v.constant != 0) return token_buffer_with_capacity(0);
  TokenBuffer out = token_buffer_with_capacity(v.width * v.height);
  tokenize_channel(job.views, job.channels, channel_index, 0, 0, 0, v.width, v.height, 0, *job.tree, job.params,
                   job.wp_enabled, out);
  return out;
}

std::vector<TokenBuffer> tokenize_channels_in_bands(const TokenizeChannelJob& job,
                                                   std::span<const size_t> channel_indices, ThreadPool& pool,
                                                   size_t threads, WorkerScratch& scratch) {
  // A channel left whole is one channel job; a cut one is a run of bands.
  struct Band {
    size_t entry = 0;  // position in channel_indices
    bool whole = true;
    uint64_t row_begin = 0, row_end = 0;
  };
  // Holds a value only for channels that are cut. The bands read it by reference from the workers,
  // so it must neither be resized nor reset once the pool starts.
  std::vector<std::optional<PreparedRect>> prepared(channel_indices.size());
  std::vector<Band> bands;
  for (size_t e = 0; e < channel_indices.size(); ++e) {
    const size_t index = channel_indices[e];
    const ChannelView& v = checked_job_view(job, index);
    if (v.constant != 0) continue;
    const uint64_t samples = uint64_t(v.width) * v.height;
    // Below 65536 samples the division further down could give only one band, so the tree is not
    // compiled just to find that out. A channel of 256 by 255 has 65280 samples and stays whole.
    if (samples < 2 * MIN_TOKEN_BAND_SAMPLES || v.height <= 1 || threads <= 1) {
      bands.push_back(Band{e, true, 0, 0});
      continue;
    }
    prepared[e] = prepare_whole_channel(job, index);
    const PreparedRect& p = *prepared[e];
    const uint64_t height = p.rect.height;
    uint64_t count = 1;
    if (!p.run_wp) {
      // A channel of 1000 by 1000 has room for 1000000 / 32768 = 30 bands, which 8 threads reduce
      // to 8. The clamp needs threads to be at least 1, and the test above ensures it. Bands are
      // whole rows, hence the second limit by height.
      count = std::clamp<uint64_t>(samples / MIN_TOKEN_BAND_SAMPLES, 1, threads);
      count = std::min(count, height);
    }
    if (count <= 1) {
      // A channel left whole is prepared again by its own job, so this copy is dropped.
      prepared[e].reset();
      bands.push_back(Band{e, true, 0, 0});
      continue;
    }
    // Rounded up so that the bands cover all rows. Height 10 with 4 bands gives 3 rows each and a
    // last band of 1; height 9 gives only three bands, fewer than asked for.
    const uint64_t rows = (height + count - 1) / count;
    for (uint64_t y = 0; y < height; y += rows) bands.push_back(Band{e, false, y, std::min(height, y + rows)});
  }
  std::vector<TokenBuffer> band_tokens(bands.size());
  // Bands may finish in any order, but each result lands in the slot of its band, which is what
  // the joining below relies on.
  parallel_for_slots(pool, threads, scratch, band_tokens, threads, [&](size_t b, WorkerScratch&) {
    const Band& band = bands[b];
    if (band.whole) return tokenize_channel_job(job, channel_indices[band.entry]);
    const PreparedRect& p = *prepared[band.entry];
    // The first band's buffer becomes the channel's: it gets room for all.
    const uint64_t rows = band.row_begin == 0 ? p.rect.height : band.row_end - band.row_begin;
    TokenBuffer out = token_buffer_with_capacity(p.rect.width * rows);
    tokenize_prepared_rows(p, band.row_begin, band.row_end, *job.tree, job.params, out);
    return out;
  });
  // Bands of one channel are consecutive, in row order.
  std::vector<TokenBuffer> result(channel_indices.size());
  // Entries of constant channels have no band and keep this buffer, the same empty one that a
  // channel job returns for them.
  for (TokenBuffer& r : result) r = token_buffer_with_capacity(0);
  for (size_t b = 0; b < bands.size();) {
    // Runs are told apart by list position rather than channel index, so a channel listed twice
    // still gets two separate buffers.
    const size_t e = bands[b].entry;
    size_t end = b + 1;
    while (end < bands.size() && bands[end].entry == e) ++end;
    result[e] = std::move(band_tokens[b]);
    // Appending in rising order restores raster order. The first buffer was given room for the
    // whole channel, so the others are moved onto its end.
    for (size_t k = b + 1; k < end; ++k) token_buffer_append(result[e], std::move(band_tokens[k]));
    b = end;
  }
  return result;
}

TokenBuffer TokenizeGroupJob::operator()(size_t group) const { return tokenize_group_job(*this, group); }
TokenBuffer TokenizeChannelJob::operator()(size_t channel_index) const {
  return tokenize_channel_job(*this, channel_index);
}

}  // namespace trovex
