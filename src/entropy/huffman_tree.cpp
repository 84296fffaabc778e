/*
 * Derives length-limited Huffman code lengths from symbol weights, and canonical codes from
 * lengths alone. The builder grows an ordinary Huffman tree, reads the leaf depths off it
 * recursively, and starts again with small weights raised if a leaf is too deep. The code step
 * accepts lengths up to 15, so lengths meant for it need a limit no higher.
 */
#include "entropy/huffman_tree.h"

#include <algorithm>

#include "check.h"

namespace trovex {

void assign_huffman_depths(size_t index, const std::vector<HuffmanNode>& nodes, uint8_t* depths, uint32_t depth) {
  const HuffmanNode& node = nodes[index];
  if (node.left < 0) {
    // Capped so that a very deep leaf cannot wrap to a small byte and pass the limit test.
    depths[size_t(node.right)] = uint8_t(std::min<uint32_t>(depth, 255));
    return;
  }
  assign_huffman_depths(size_t(node.left), nodes, depths, depth + 1);
  assign_huffman_depths(size_t(node.right), nodes, depths, depth + 1);
}

void build_huffman_depths(const uint32_t* weights, size_t len, uint32_t limit, uint8_t* depths,
                          std::vector<HuffmanNode>& nodes) {
  // Node indexes stay below 2 * 16384, which int16_t can hold.
  TROVEX_CHECK(len < 16384, "huffman alphabet fits the node indexes");
  std::fill(depths, depths + len, uint8_t(0));
  // Each round lifts weights to at least c - 1, flattening the tree. Weights 1, 1, 2, 4 give
  // depths 3, 3, 2, 1; under limit 2 the floor reaches 3, and 3, 3, 3, 4 give depth 2 throughout.
  for (uint64_t c = 1; c <= (uint64_t(1) << 31); c *= 2) {
    nodes.clear();
    for (size_t i = len; i-- > 0;) {
      if (weights[i] == 0) continue;
      HuffmanNode leaf;
      leaf.weight = std::max<uint64_t>(weights[i], c - 1);
      leaf.left = -1;
      leaf.right = int16_t(i);
      nodes.push_back(leaf);
    }
    const size_t n = nodes.size();
    if (n == 0) return;
    if (n == 1) {
      // A lone symbol gets length 1, since 0 marks an unused one.
      depths[size_t(nodes[0].right)] = 1;
      return;
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const HuffmanNode& a, const HuffmanNode& b) { return a.weight < b.weight; });
    HuffmanNode sentinel;
    sentinel.weight = HUFFMAN_SENTINEL_WEIGHT;
    sentinel.left = -1;
    sentinel.right = -1;
    nodes.push_back(sentinel);
    nodes.push_back(sentinel);
    // Two queues: leaves from index 0, internal nodes (in creation order)
    // from index n + 1; a sentinel always ends the internal queue.
    size_t i = 0, j = n + 1;
    for (size_t k = n - 1; k > 0; --k) {
      size_t left, right;
      // Ties take the leaf first, which keeps the tree shallower.
      if (nodes[i].weight <= nodes[j].weight) left = i++; else left = j++;
      if (nodes[i].weight <= nodes[j].weight) right = i++; else right = j++;
      const size_t at = 2 * n - k;
      nodes[at].weight = nodes[left].weight + nodes[right].weight;
      nodes[at].left = int16_t(left);
      nodes[at].right = int16_t(right);
      // The merge overwrote the old sentinel, so a new one must follow it. The last merge lands at
      // 2n - 1, the root.
      if (at + 1 == nodes.size()) nodes.push_back(sentinel); else nodes[at + 1] = sentinel;
    }
    assign_huffman_depths(2 * n - 1, nodes, depths, 0);
    const uint8_t deepest = *std::max_element(depths, depths + len);
    if (deepest <= limit) return;
  }
  fatal("huffman depth limit unreachable");
}

void canonical_prefix_codes(std::span<const uint8_t> depths, std::span<uint16_t> codes) {
  uint32_t count[16] = {};
  for (uint8_t d : depths) {
    TROVEX_CHECK(d <= 15, "prefix code length at most 15");
    if (d) ++count[d];
  }
  uint32_t next_code[16] = {};
  // Lengths 2, 1, 3, 3 start length 2 at binary 10 and length 3 at 110, giving codes 10, 0, 110,
  // 111; 110 is stored reversed as 011.
  for (uint32_t l = 2; l <= 15; ++l) next_code[l] = (next_code[l - 1] + count[l - 1]) * 2;
  TROVEX_CHECK(codes.size() >= depths.size(), "one code per length");
  for (size_t s = 0; s < depths.size(); ++s) {
    const uint32_t l = depths[s];
    if (l == 0) {
      codes[s] = 0;
      continue;
    }
    const uint32_t code = next_code[l]++;
    uint32_t rev = 0;
    for (uint32_t b = 0; b < l; ++b) rev |= ((code >> b) & 1u) << (l - 1 - b);
    codes[s] = uint16_t(rev);
  }
}

}  // namespace trovex
