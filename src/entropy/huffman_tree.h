// Depth-limited Huffman code lengths and canonical codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trovex {

// A node of the Huffman builder: a leaf has left = -1 and its symbol in
// right; an internal node the indexes of its two children. Weights are held
// in 64 bits so that sums of raised weights cannot wrap.
struct HuffmanNode {
  uint64_t weight = 0;
  int16_t left = -1;
  int16_t right = 0;
};

inline constexpr uint64_t HUFFMAN_SENTINEL_WEIGHT = ~uint64_t(0);

// Fills depths[0..len) with code lengths of at most `limit` for the weights
// (0 for zero weights); `nodes` is reused working memory.
void build_huffman_depths(const uint32_t* weights, size_t len, uint32_t limit, uint8_t* depths,
                          std::vector<HuffmanNode>& nodes);

// Gives every leaf below node `index` its depth (children one level deeper).
void assign_huffman_depths(size_t index, const std::vector<HuffmanNode>& nodes, uint8_t* depths, uint32_t depth);

// Canonical codes of the lengths (at most 15), stored bit-reversed so that
// writing the low `depth` bits least-significant first emits the code in order.
void canonical_prefix_codes(std::span<const uint8_t> depths, std::span<uint16_t> codes);

}  // namespace trovex
