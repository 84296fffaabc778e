#include "ma_tree.h"

#include "check.h"
#include "lossless/predictor/predictors.h"

namespace trovex {

void push_split_tokens(std::vector<TreeToken>& tokens, uint32_t property, int32_t split_value) {
  tokens.emplace_back(TREE_CTX_PROPERTY, property + 1);
  tokens.emplace_back(TREE_CTX_SPLIT_VALUE, zigzag_encode(split_value));
}

void push_leaf_tokens(std::vector<TreeToken>& tokens, uint32_t predictor, uint32_t multiplier) {
  TROVEX_CHECK(multiplier >= 1, "leaf multiplier must be at least 1");
  const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(multiplier));
  tokens.emplace_back(TREE_CTX_PROPERTY, 0);
  tokens.emplace_back(TREE_CTX_PREDICTOR, predictor);
  tokens.emplace_back(TREE_CTX_OFFSET, 0);
  tokens.emplace_back(TREE_CTX_MUL_LOG, shift);
  tokens.emplace_back(TREE_CTX_MUL_BITS, (multiplier >> shift) - 1);
}

void push_leaf_tokens_with_offset(std::vector<TreeToken>& tokens, uint32_t predictor, int32_t offset) {
  tokens.emplace_back(TREE_CTX_PROPERTY, 0);
  tokens.emplace_back(TREE_CTX_PREDICTOR, predictor);
  tokens.emplace_back(TREE_CTX_OFFSET, zigzag_encode(offset));
  tokens.emplace_back(TREE_CTX_MUL_LOG, 0);
  tokens.emplace_back(TREE_CTX_MUL_BITS, 0);
}

}  // namespace trovex
