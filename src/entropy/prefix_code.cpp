/*
 * Turns token histograms into canonical Huffman codes of limited length. Both list builders go
 * through build_prefix_code, which uses the caller's node vector as working memory, so calls
 * sharing one vector must not overlap in time.
 */
#include "entropy/prefix_code.h"

#include "check.h"

namespace trovex {

PrefixCode build_prefix_code(const TokenHistogram& histogram, std::vector<HuffmanNode>& nodes) {
  PrefixCode code;
  size_t len = ALPHABET_SIZE;
  while (len > 0 && histogram.counts[len - 1] == 0) --len;
  // An all-zero histogram skips this step: its depths stay 0 and single_symbol ends up 0, not 1.
  if (len > 0) build_huffman_depths(histogram.counts.data(), len, PREFIX_MAX_BITS, code.depth.data(), nodes);
  canonical_prefix_codes(code.depth, code.bits);
  size_t used = 0;
  for (uint8_t d : code.depth) used += d != 0;
  // Counts symbols with a length, so it must follow the depth building.
  code.single_symbol = used == 1 ? 1 : 0;
  return code;
}

std::vector<PrefixCode> build_prefix_codes(std::span<const TokenHistogram> histograms,
                                           std::vector<HuffmanNode>& nodes) {
  std::vector<PrefixCode> codes;
  codes.reserve(histograms.size());
  for (const TokenHistogram& h : histograms) codes.push_back(build_prefix_code(h, nodes));
  return codes;
}

void build_stream_prefix_codes(std::span<const TokenHistogram> histograms, std::span<PrefixCode> out,
                               std::vector<HuffmanNode>& nodes) {
  TROVEX_CHECK(out.size() >= histograms.size(), "prefix code list at least as long as the histogram list");
  for (size_t i = 0; i < histograms.size(); ++i) out[i] = build_prefix_code(histograms[i], nodes);
}

}  // namespace trovex
