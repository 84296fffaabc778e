// Prefix (Huffman) codes of the clusters of an entropy code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"

namespace trovex {

inline constexpr uint32_t PREFIX_MAX_BITS = 15;

// One cluster's code over the 128-symbol alphabet.
struct PrefixCode {
  std::array<uint8_t, ALPHABET_SIZE> depth{};   // code length, 0 unused, <= 15
  std::array<uint16_t, ALPHABET_SIZE> bits{};   // canonical code, bit-reversed
  uint8_t single_symbol = 0;  // exactly one used symbol: its tokens take no bits

  bool operator==(const PrefixCode&) const = default;
};

// One code per cluster histogram.
std::vector<PrefixCode> build_prefix_codes(std::span<const TokenHistogram> histograms,
                                           std::vector<HuffmanNode>& nodes);

// Fills the first histograms.size() entries of `out` in place.
void build_stream_prefix_codes(std::span<const TokenHistogram> histograms, std::span<PrefixCode> out,
                               std::vector<HuffmanNode>& nodes);

// The code of one histogram.
PrefixCode build_prefix_code(const TokenHistogram& histogram, std::vector<HuffmanNode>& nodes);

}  // namespace trovex
