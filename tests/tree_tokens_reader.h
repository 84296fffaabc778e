// A test-side reader of breadth-first tree tokens: the tree a decoder
// rebuilds from them, and the leaf it reaches for given properties.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ma_tree.h"

namespace trovex {

// A tree as a decoder rebuilds it from its breadth-first tokens.
struct DecodedNode {
  bool split = false;
  uint32_t property = 0;
  int32_t value = 0;      // split value, or the leaf's predictor
  int32_t offset = 0;     // leaf
  uint32_t context = 0;   // leaf
  size_t children = 0;    // split: index of the greater child; the other follows
};

inline int32_t unzigzag(uint32_t z) { return (z & 1) ? -static_cast<int32_t>(z >> 1) - 1 : static_cast<int32_t>(z >> 1); }

inline std::vector<DecodedNode> decode_tree(std::span<const TreeToken> tokens) {
  std::vector<DecodedNode> nodes;
  size_t i = 0, pending = 1, leaves = 0;
  while (pending > 0) {
    --pending;
    EXPECT_LT(i, tokens.size());
    DecodedNode n;
    EXPECT_EQ(tokens[i].context, TREE_CTX_PROPERTY);
    if (tokens[i].value != 0) {
      n.split = true;
      n.property = tokens[i].value - 1;
      EXPECT_EQ(tokens[i + 1].context, TREE_CTX_SPLIT_VALUE);
      n.value = unzigzag(tokens[i + 1].value);
      i += 2;
      pending += 2;
    } else {
      n.value = static_cast<int32_t>(tokens[i + 1].value);
      n.offset = unzigzag(tokens[i + 2].value);
      n.context = static_cast<uint32_t>(leaves++);
      i += 5;
    }
    nodes.push_back(n);
  }
  EXPECT_EQ(i, tokens.size());
  // Breadth first: the k-th split's children are nodes 2k + 1 and 2k + 2.
  size_t k = 0;
  for (DecodedNode& n : nodes)
    if (n.split) n.children = 2 * k++ + 1;
  return nodes;
}

inline const DecodedNode& walk(const std::vector<DecodedNode>& nodes, const std::vector<int64_t>& props) {
  size_t i = 0;
  while (nodes[i].split) i = props[nodes[i].property] > nodes[i].value ? nodes[i].children : nodes[i].children + 1;
  return nodes[i];
}

}  // namespace trovex
