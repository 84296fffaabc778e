/*
 * Turns sample planes into entropy-coder tokens by walking a decision tree at each pixel: the
 * pixel's properties select a leaf, the leaf names a predictor, and the zigzagged residual is
 * stored under the context mapped to that leaf. Both tokenisers scan in raster order, hold the two
 * previous rows as spans, and refill one property row while carrying a gradient term from the left
 * pixel. Extra channel groups use tree_predict_sample; DC groups repeat those steps inline because
 * they add weighted prediction and reference planes. Each call fills and returns its own token
 * vector.
 */
#include "lossless/ma_source.h"

#include <algorithm>

#include "check.h"
#include "group_grid.h"
#include "lossless/ma_lookup.h"
#include "lossless/ma_properties.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

// Neighbourhood of pixel x of a row given its previous rows (absent above row 0).
PredictorNeighbours neighbours_of(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                  std::span<const int32_t> prev2, uint64_t x, uint64_t y) {
  if (y == 0) return predictor_neighbours_first_row<int32_t>(cur, x);
  // Row 1 has only one row above it, so that row also stands in for the missing second one.
  const PredictorRows<int32_t> rows{cur, prev, y > 1 ? prev2 : prev};
  return predictor_neighbours_at<int32_t>(rows, x);
}

}  // namespace

uint32_t walk_tree_to_leaf(std::span<const MaTreeNode> tree, const PropertyRow& properties) {
  TROVEX_CHECK(!tree.empty(), "tree must have a root");
  size_t node = 0;
  while (tree[node].kind != MaTreeNode::LEAF) {
    const MaTreeNode& n = tree[node];
    TROVEX_CHECK(n.property < NUM_MA_PROPS, "split property must be below 24");
    // Strictly greater goes to first and equality goes to second: with a split value of 5,
    // property 6 takes first and 5 takes second.
    const size_t next = properties[n.property] > n.value ? n.first : n.second;
    // Requiring a higher index at each step means the walk cannot cycle and ends within
    // tree.size() steps.
    TROVEX_CHECK(next < tree.size() && next > node, "child index must lie inside the tree after its parent");
    node = next;
  }
  return static_cast<uint32_t>(node);
}

void tree_predict_sample(TreeApplyContext& context, int32_t value, const PropertyRow& properties,
                         const PredictorNeighbours& neighbours) {
  // Scaling is done on a copy because the callers go on reusing their row for the next pixel.
  PropertyRow row = properties;
  if (context.property_scale >= 2) {
    const uint32_t s = static_cast<uint32_t>(context.property_scale);
    // The unsigned product wraps, where a signed one could overflow with undefined behaviour.
    // Property -3 with scale 4 still comes out as -12.
    for (size_t p = 4; p <= 14; ++p) row[p] = static_cast<int32_t>(static_cast<uint32_t>(row[p]) * s);
  }
  const uint32_t leaf = walk_tree_to_leaf(context.tree, row);
  const uint32_t predictor = static_cast<uint32_t>(context.tree[leaf].value);
  const int64_t prediction = predict_value(predictor, neighbours, 0);
  // The sum is formed in 64 bits, so a large context_base cannot wrap round and pass the bounds
  // check.
  const uint64_t ci = static_cast<uint64_t>(leaf) + context.context_base;
  TROVEX_CHECK(ci < context.leaf_contexts.size(), "leaf context index must lie inside the context map");
  TROVEX_CHECK(context.tokens != nullptr, "token list must be given");
  context.tokens->emplace_back(context.leaf_contexts[ci], zigzag_residual(value, prediction));
}

std::vector<Token> tokenize_extra_channel_group(const ExtraChannelGroupJob& job, size_t g) {
  TROVEX_CHECK(g < job.groups.size(), "group index must lie inside the group list");
  const ExtraChannelGroupRegion& region = job.groups[g];
  std::vector<Token> out;
  const size_t leading = (g == 0 && job.leading_values) ? job.leading_values->size() : 0;
  out.reserve(region.width * region.height + leading);
  if (leading > 0) {
    // Leading values are coded as a single row with scale 1 and property 0 left at zero, whatever
    // the job asks for its channel. They use group 0's stream id.
    TreeApplyContext ctx{1, job.tree, &out, job.leaf_contexts, 0};
    const std::span<const int32_t> row(*job.leading_values);
    PropertyRow props{};
    props[1] = static_cast<int32_t>(job.groups[0].stream_id);
    int64_t left_gradient = 0;
    for (uint64_t x = 0; x < row.size(); ++x) {
      const PredictorNeighbours nb = predictor_neighbours_first_row<int32_t>(row, x);
      fill_position_neighbour_properties(props.data(), x, 0, nb, left_gradient);
      left_gradient = gradient_property_term(nb);
      tree_predict_sample(ctx, row[x], props, nb);
    }
  }
  // Appends to the same vector, so the group's own pixels directly follow any leading values.
  TreeApplyContext ctx{job.property_scale, job.tree, &out, job.leaf_contexts, 0};
  PropertyRow props{};
  props[0] = job.channel_property;
  props[1] = static_cast<int32_t>(region.stream_id);
  std::span<const int32_t> prev;
  std::span<const int32_t> prev2;
  for (uint64_t y = 0; y < region.height; ++y) {
    const uint64_t start = (region.y0 + y) * job.row_stride + region.x0;
    // Testing start first keeps the subtraction from wrapping. With 100 samples and start 96,
    // width 4 passes and width 5 fails.
    TROVEX_CHECK(start <= job.sample_count && region.width <= job.sample_count - start,
                 "group row must lie inside the channel samples");
    const std::span<const int32_t> cur(job.samples + start, region.width);
    int64_t left_gradient = 0;
    for (uint64_t x = 0; x < region.width; ++x) {
      const PredictorNeighbours nb = neighbours_of(cur, prev, prev2, x, y);
      fill_position_neighbour_properties(props.data(), x, y, nb, left_gradient);
      left_gradient = gradient_property_term(nb);
      tree_predict_sample(ctx, cur[x], props, nb);
    }
    // prev2 must take the old prev before prev is replaced. Only spans move; the samples stay in
    // the caller's buffer.
    prev2 = prev;
    prev = cur;
  }
  return out;
}

std::vector<Token> tokenize_dc_group_with_tree(const DcTreeJob& job, size_t g) {
  TROVEX_CHECK(g < job.groups.size(), "DC group index must lie inside the group list");
  const DcGroupPlanes& group = job.groups[g];
  const uint64_t w = group.width;
  const uint64_t h = group.height;
  for (const auto& plane : group.planes)
    TROVEX_CHECK(plane.size() >= w * h, "DC plane must hold width x height samples");
  std::vector<Token> out;
  out.reserve(3 * w * h);
  for (size_t c = 0; c < 3; ++c) {
    std::vector<ReferenceChannel> refs;
    // Runs from the nearest earlier plane downwards: plane 2 gets planes 1 and 0 in that order,
    // plane 0 gets none.
    for (size_t r = c; r-- > 0;) {
      ReferenceChannel ref;
      ref.kind = 2;
      ref.samples = group.planes[r].data();
      ref.length = group.planes[r].size();
      ref.stride = w;
      refs.push_back(ref);
    }
    WeightedPredictorState wp = weighted_predictor_new(w, WP_DEFAULT_PARAMS);
    const std::vector<int32_t>& plane = group.planes[c];
    PropertyRow props{};
    props[0] = static_cast<int32_t>(c);
    props[1] = static_cast<int32_t>(dc_group_stream_id(g));
    std::span<const int32_t> prev;
    std::span<const int32_t> prev2;
    for (uint64_t y = 0; y < h; ++y) {
      const std::span<const int32_t> cur(plane.data() + y * w, w);
      const WpRowOffsets offs = wp_row_offsets(w, y);
      int64_t left_gradient = 0;
      for (uint64_t x = 0; x < w; ++x) {
        const PredictorNeighbours nb = neighbours_of(cur, prev, prev2, x, y);
        // Runs for each pixel before the leaf is known, because property 15 is read from wp
        // afterwards and the leaf may ask for this prediction.
        const int64_t wpred =
            weighted_predict_fast(wp, cur[x], x, offs.current, offs.previous, {nb.n, nb.w, nb.ne, nb.nw, nb.nn});
        fill_position_neighbour_properties(props.data(), x, y, nb, left_gradient);
        left_gradient = gradient_property_term(nb);
        props[15] = weighted_error_property(wp.max_error);
        for (size_t r = 0; r < 2; ++r) {
          int32_t* dst = &props[16 + 4 * r];
          if (r < refs.size()) {
            fill_reference_properties(refs[r], x, y, dst);
          } else {
            // The tree is shared by the three planes and may split on properties 16 to 23 in any
            // of them, so a missing reference reads as zeros.
            dst[0] = dst[1] = dst[2] = dst[3] = 0;
          }
        }
        const uint32_t leaf = walk_tree_to_leaf(job.tree, props);
        const int32_t predictor = job.tree[leaf].value;
        // The leaf value is signed, so negatives are rejected before the cast to unsigned.
        TROVEX_CHECK(predictor >= 0 && predictor < static_cast<int32_t>(NUM_MA_PREDS), "unsupported modular predictor");
        const int64_t prediction = predict_value(static_cast<uint32_t>(predictor), nb, wpred);
        TROVEX_CHECK(leaf < job.leaf_contexts.size(), "leaf context index must lie inside the context map");
        out.emplace_back(job.leaf_contexts[leaf], zigzag_residual(cur[x], prediction));
      }
      prev2 = prev;
      prev = cur;
    }
  }
  return out;
}

}  // namespace trovex
