// Tokenisers that walk an MA tree node by node for every pixel: one pixel
// with a caller-formed property row, one group of an extra channel, and the
// three planes of one DC group (with the weighted predictor and the earlier
// planes as reference channels). Token values are zigzag residuals and
// contexts come from a per-node context map; no leaf offset or multiplier is
// applied on these paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lossless/predictor/predictors.h"
#include "ma_tree_learning.h"
#include "token.h"

namespace trovex {

struct TreeApplyContext {
  // When 2 or more, properties 4 to 14 are multiplied by it (wrapping in 32 bits).
  int32_t property_scale = 1;
  std::span<const MaTreeNode> tree;
  std::vector<Token>* tokens = nullptr;
  std::span<const uint32_t> leaf_contexts;  // indexed by leaf node + context_base
  uint32_t context_base = 0;
};

// Walks the tree for one property row and returns the leaf's node index.
// Invariant failures: a property above 23, a child index outside the tree or
// not above its parent.
uint32_t walk_tree_to_leaf(std::span<const MaTreeNode> tree, const PropertyRow& properties);

// Codes one pixel: appends (leaf context, zigzag(value - prediction)).
// Predictor 6 predicts 0 here.
void tree_predict_sample(TreeApplyContext& context, int32_t value, const PropertyRow& properties,
                         const PredictorNeighbours& neighbours);

struct ExtraChannelGroupRegion {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t stream_id = 0;
};

struct ExtraChannelGroupJob {
  std::vector<ExtraChannelGroupRegion> groups;
  std::optional<std::vector<int32_t>> leading_values;  // coded ahead of group 0
  std::span<const MaTreeNode> tree;
  std::span<const uint32_t> leaf_contexts;
  const int32_t* samples = nullptr;
  size_t sample_count = 0;
  uint64_t row_stride = 0;
  int32_t channel_property = 0;
  int32_t property_scale = 1;
};

std::vector<Token> tokenize_extra_channel_group(const ExtraChannelGroupJob& job, size_t g);

struct DcGroupPlanes {
  std::array<std::vector<int32_t>, 3> planes;  // width x height each
  uint64_t width = 0;
  uint64_t height = 0;
};

struct DcTreeJob {
  std::span<const DcGroupPlanes> groups;
  std::span<const MaTreeNode> tree;
  std::span<const uint32_t> leaf_contexts;
};

// Tokens of DC group g: plane 0 in raster order, then planes 1 and 2.
std::vector<Token> tokenize_dc_group_with_tree(const DcTreeJob& job, size_t g);

}  // namespace trovex
