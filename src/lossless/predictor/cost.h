// Pricing a token stream as a stand-alone section: its own fixed channel
// tree, its own entropy code and the tokens.
#pragma once

#include <cstdint>
#include <span>

#include "encoder_options.h"
#include "lossless/lz77/lz77.h"

namespace trovex {

struct WorkerScratch;

// Bits of a section holding the fixed tree of `predictors` (one leaf per
// channel), the code built for `tokens` over `num_contexts` contexts (plus
// the distance context) and the tokens themselves.
uint64_t local_tree_section_bits(std::span<const Lz77Token> tokens, std::span<const uint32_t> predictors,
                                 uint32_t num_contexts, uint32_t min_symbol, SpeedTier tier,
                                 WorkerScratch& scratch);

}  // namespace trovex
