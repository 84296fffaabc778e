/*
 * Maps raw AC contexts, laid out per block context, to final contexts laid out per block cluster,
 * singly or in place over stored streams.
 */
#include "entropy/token_stream.h"

#include "check.h"

namespace trovex {

uint32_t final_ac_context(uint32_t raw, std::span<const uint8_t> block_context_map, uint32_t num_block_clusters) {
  TROVEX_CHECK(block_context_map.size() >= AC_BLOCK_CONTEXTS, "block-context map holds 30 entries");
  if (raw < AC_RAW_COUNT_LIMIT) {
    // With 4 clusters and map[5] = 1, raw 65 = 2 * 30 + 5 becomes 4 * 2 + 1 = 9.
    return num_block_clusters * (raw / AC_BLOCK_CONTEXTS) + block_context_map[raw % AC_BLOCK_CONTEXTS];
  }
  TROVEX_CHECK(raw < AC_RAW_CONTEXT_LIMIT, "raw AC context must be below 14850");
  const uint32_t j = raw - AC_RAW_COUNT_LIMIT;
  return AC_COUNT_CONTEXTS * num_block_clusters + AC_COEFF_CONTEXTS * block_context_map[j / AC_COEFF_CONTEXTS] +
         (j % AC_COEFF_CONTEXTS);
}

// Run this once per stream: a second pass would read final contexts as raw ones.
void remap_stored_ac_token_contexts(std::span<const uint8_t> block_context_map, uint32_t num_block_clusters,
                                    std::span<AcTokenStream> streams) {
  for (AcTokenStream& s : streams) {
    if (s.packed) {
      for (AcToken& t : s.packed_tokens) {
        const uint32_t ctx = final_ac_context(t.context(), block_context_map, num_block_clusters);
        // A larger context would lose its top bits in the shift below.
        TROVEX_CHECK(ctx <= AcToken::MAX_CONTEXT, "remapped AC context must be at most AcToken::MAX_CONTEXT");
        t.word = (ctx << AcToken::VALUE_BITS) | (t.word & AcToken::VALUE_MASK);
      }
    } else {
      for (Token& t : s.wide_tokens) {
        t.context = final_ac_context(t.context, block_context_map, num_block_clusters);
      }
    }
  }
}

}  // namespace trovex
