/*
 * Turns a hand-built tree into a flat token list by walking it through a first-in, first-out
 * queue. Each node appends its tokens when it leaves the queue, through one of the push helpers,
 * which only append. Leaves take context numbers in that same order, so token order and numbering
 * must change together.
 */
#include "ma_tree.h"

#include <deque>

#include "check.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

void push_split_tokens(std::vector<TreeToken>& tokens, uint32_t property, int32_t split_value) {
  // The added 1 keeps 0 free to mark a leaf.
  tokens.emplace_back(TREE_CTX_PROPERTY, property + 1);
  tokens.emplace_back(TREE_CTX_SPLIT_VALUE, zigzag_encode(split_value));
}

void push_leaf_tokens(std::vector<TreeToken>& tokens, uint32_t predictor, uint32_t multiplier) {
  // Must precede the bit count below: __builtin_ctz is undefined for 0.
  TROVEX_CHECK(multiplier >= 1, "leaf multiplier must be at least 1");
  const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(multiplier));
  tokens.emplace_back(TREE_CTX_PROPERTY, 0);
  tokens.emplace_back(TREE_CTX_PREDICTOR, predictor);
  tokens.emplace_back(TREE_CTX_OFFSET, 0);
  tokens.emplace_back(TREE_CTX_MUL_LOG, shift);
  // For multiplier 12 the shift is 2 and this value is (12 >> 2) - 1 = 2.
  tokens.emplace_back(TREE_CTX_MUL_BITS, (multiplier >> shift) - 1);
}

void push_leaf_tokens_with_offset(std::vector<TreeToken>& tokens, uint32_t predictor, int32_t offset) {
  tokens.emplace_back(TREE_CTX_PROPERTY, 0);
  tokens.emplace_back(TREE_CTX_PREDICTOR, predictor);
  tokens.emplace_back(TREE_CTX_OFFSET, zigzag_encode(offset));
  tokens.emplace_back(TREE_CTX_MUL_LOG, 0);
  tokens.emplace_back(TREE_CTX_MUL_BITS, 0);
}

std::unordered_map<uint32_t, uint32_t> emit_tree_tokens_bfs(const BoxedTreeNode& root,
                                                            std::vector<TreeToken>& tokens) {
  std::unordered_map<uint32_t, uint32_t> contexts;
  std::deque<const BoxedTreeNode*> queue{&root};
  uint32_t next = 0;
  while (!queue.empty()) {
    const BoxedTreeNode* node = queue.front();
    queue.pop_front();
    switch (node->kind) {
      case BoxedTreeNode::SPLIT:
        TROVEX_CHECK(node->greater != nullptr && node->less_equal != nullptr, "a tree split has two children");
        push_split_tokens(tokens, node->property, node->split_value);
        // Queue order fixes both token order and context numbers, so greater must go first.
        queue.push_back(node->greater.get());
        queue.push_back(node->less_equal.get());
        break;
      case BoxedTreeNode::LEAF:
        push_leaf_tokens(tokens, node->predictor, 1);
        contexts[node->identifier] = next++;
        break;
      case BoxedTreeNode::CONSTANT_LEAF:
        push_leaf_tokens_with_offset(tokens, 0, node->constant);
        // Three identifiers share one context, so next advances once: identifier 8 at context 1
        // maps 8, 9 and 10 to 1.
        for (uint32_t k = 0; k < 3; ++k) contexts[node->identifier + k] = next;
        ++next;
        break;
      default:
        TROVEX_CHECK(false, "tree node kind must be split, leaf or constant leaf");
    }
  }
  return contexts;
}

}  // namespace trovex
