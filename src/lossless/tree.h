// Fixed MA trees: trees of a fixed shape for streams that code every channel
// with one predictor of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ma_tree.h"

namespace trovex {

// The tree tokens, breadth first, of a tree with one leaf per channel, split
// on property 0 (the channel index). Each split S(v) sends channels above v to
// its first child. By channel count n:
//   n = 1: L0;  n = 2: S(0){L1, L0};  n = 3: S(1){L2, S(0){L1, L0}};
//   n = 4: S(1){S(2){L3, L2}, S(0){L1, L0}};
//   n >= 5: the chain S(n-2){L(n-1), S(n-3){L(n-2), ... S(0){L1, L0}}}.
// Leaf c carries predictors[c], offset 0 and multiplier 1; in every shape the
// leaves come in the order L(n-1) ... L0, so channel c gets context n - 1 - c.
// An empty predictor list is an invariant failure.
std::vector<TreeToken> fixed_tree_for_kind(std::span<const uint32_t> predictors);

}  // namespace trovex
