// Trees of squeezed images whose every channel (or channel region) is coded
// with one leaf of its own: a chain of splits on property 0, the index of the
// channel within its stream, ending in one leaf per channel that carries the
// channel's predictor and quantisation multiplier.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ma_tree.h"

namespace trovex {

// One leaf of a channel chain: predictor (0..13) and multiplier (>= 1).
using ChannelLeaf = std::pair<uint32_t, uint32_t>;

// The chain tree's tokens, breadth first, for n = leaves.size() >= 1:
// n = 1: leaf 0; n = 2: S(0){L1, L0}; n >= 3: S(n-2){L(n-1), S(n-3){...
// S(0){L1, L0}}}. Leaves come in the order L(n-1) .. L0, so channel k gets
// context n - 1 - k.
std::vector<TreeToken> channel_tree_tokens(std::span<const ChannelLeaf> leaves);

}  // namespace trovex
