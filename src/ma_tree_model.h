// The MA context tree as the learner builds it and the token loops read it.
//
// A tree is a vector of nodes whose entry 0 is the root. Every node's children
// have larger indices than the node itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovex {

// Number of MA properties a sample has (channel, stream, position, neighbour
// terms, weighted-predictor error and two reference channels).
inline constexpr size_t NUM_MA_PROPS = 24;

// The weighted predictor's max-error property.
inline constexpr uint32_t MA_PROP_WP_MAX_ERROR = 15;

struct MaTreeNode {
  static constexpr uint8_t SPLIT = 0;
  static constexpr uint8_t LEAF = 1;

  uint8_t kind = LEAF;
  uint8_t property = 0;  // split: the property tested (0..23)
  int32_t value = 0;     // split: the split value; leaf: the predictor (0..13)
  uint32_t first = 0;    // split: child for property > value; leaf: offset (as i32)
  uint32_t second = 0;   // split: child for property <= value
};

}  // namespace trovex
