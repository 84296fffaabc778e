// MA context trees in coded form: the tree tokens that describe a tree to the
// decoder, in the six tree contexts, nodes in breadth-first order.
#pragma once

#include <cstdint>
#include <vector>

#include "token.h"

namespace trovex {

// One token of a tree description: the tree context and its value.
using TreeToken = Token;

// The six contexts of tree tokens.
inline constexpr uint32_t TREE_CTX_SPLIT_VALUE = 0;  // zigzag split value
inline constexpr uint32_t TREE_CTX_PROPERTY = 1;     // property + 1 for a split, 0 for a leaf
inline constexpr uint32_t TREE_CTX_PREDICTOR = 2;    // leaf predictor 0..13
inline constexpr uint32_t TREE_CTX_OFFSET = 3;       // zigzag leaf offset
inline constexpr uint32_t TREE_CTX_MUL_LOG = 4;      // leaf multiplier shift
inline constexpr uint32_t TREE_CTX_MUL_BITS = 5;     // leaf multiplier bits
inline constexpr uint32_t NUM_TREE_CONTEXTS = 6;

// A split on `property` at `split_value`: (1, property + 1), (0, zigzag(split_value)).
void push_split_tokens(std::vector<TreeToken>& tokens, uint32_t property, int32_t split_value);

// A leaf with offset 0 and the given multiplier (at least 1): (1, 0),
// (2, predictor), (3, 0), (4, s), (5, (multiplier >> s) - 1) where s is the
// number of trailing zero bits of the multiplier.
void push_leaf_tokens(std::vector<TreeToken>& tokens, uint32_t predictor, uint32_t multiplier);

// A leaf with multiplier 1 and the given offset: (1, 0), (2, predictor),
// (3, zigzag(offset)), (4, 0), (5, 0).
void push_leaf_tokens_with_offset(std::vector<TreeToken>& tokens, uint32_t predictor, int32_t offset);

}  // namespace trovex
