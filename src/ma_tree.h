// MA context trees in coded form: the tree tokens that describe a tree to the
// decoder, in the six tree contexts, nodes in breadth-first order.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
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

// A node of a hand-built tree whose children are owned by their parent.
struct BoxedTreeNode {
  static constexpr uint32_t SPLIT = 0;
  static constexpr uint32_t LEAF = 1;
  static constexpr uint32_t CONSTANT_LEAF = 2;
  uint32_t kind = LEAF;
  uint32_t property = 0;    // split
  int32_t split_value = 0;  // split
  uint32_t predictor = 0;   // leaf
  int32_t constant = 0;     // constant leaf: coded as a Zero-predictor leaf with this offset
  uint32_t identifier = 0;  // leaves: the caller's identifier (a constant leaf covers 3 from it)
  std::unique_ptr<BoxedTreeNode> greater;     // property > split_value
  std::unique_ptr<BoxedTreeNode> less_equal;  // property <= split_value
};

// Appends the tree's tokens breadth first (greater child before less-equal
// child; leaves numbered as contexts in the order taken) and returns the map
// from leaf identifiers to contexts. A constant leaf maps its identifier and
// the two after it; an identifier met twice keeps the later leaf's context.
std::unordered_map<uint32_t, uint32_t> emit_tree_tokens_bfs(const BoxedTreeNode& root,
                                                            std::vector<TreeToken>& tokens);

}  // namespace trovex
