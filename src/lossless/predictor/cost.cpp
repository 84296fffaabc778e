/*
 * Prices a token stream by really coding it: a code is built from the tokens, then tree, code and
 * tokens go into a throwaway bit writer whose length is the answer.
 */
#include "lossless/predictor/cost.h"

#include <vector>

#include "bit_writer.h"
#include "entropy/builder.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/write.h"
#include "lossless/tree.h"
#include "worker_scratch.h"

namespace trovex {

uint64_t local_tree_section_bits(std::span<const Lz77Token> tokens, std::span<const uint32_t> predictors,
                                 uint32_t num_contexts, uint32_t min_symbol, SpeedTier tier,
                                 WorkerScratch& scratch) {
  EntropyCodeView view;
  StreamCoderScratch& coder = scratch.part<StreamCoderScratch>();
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  // The stream list takes the address of this span, so it must stay a named local until the call
  // below has returned.
  const std::span<const Lz77Token> stream = tokens;
  entropy_code_token_streams(view, tier == SpeedTier::ExtraSlow, StreamList<Lz77Token>(&stream, 1), {}, num_contexts,
                             min_symbol, speed_profile_flag(tier, SpeedFlag::AnsCoding), false, nullptr, coder, nodes);
  // The tree writer below builds codes of its own in the scratch.
  const EntropyCode code = entropy_code_from_view(view);
  const std::vector<TreeToken> tree = fixed_tree_for_kind(predictors);
  BitWriter section;
  build_and_write_entropy_code(tree.data(), tree.size(), code.view(), min_symbol, scratch, section);
  emit_token_stream(tokens.data(), tokens.size(), 0, 0, num_contexts, code.view(), min_symbol, section);
  // Only the length leaves here; the written bits go away with `section`.
  return section.total;
}

}  // namespace trovex
