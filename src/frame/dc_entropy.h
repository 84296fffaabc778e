// Entropy coding of the DC and HF-metadata streams of a lossy frame: every
// DC group's streams under one global context tree (the static DC tree, or a
// tree refined from histograms of the weighted predictor's error property)
// and one entropy code, and the writers of the LF global tree and code and
// of the per-group streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "entropy/token_stream.h"
#include "frame/dc_groups.h"
#include "frame/dc_tokens.h"
#include "token.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// Who runs the DC coder: the speed tier and the worker pool (null: the
// calling thread alone).
struct DcCoderSettings {
  SpeedTier tier = SpeedTier::Fast;
  ThreadPool* pool = nullptr;
  size_t threads = 1;
};

struct DcTreeChoice {
  enum class Kind : uint8_t { StaticTree, TreeTokens };
  Kind kind = Kind::StaticTree;
  // StaticTree: 1 where DC context c is predicted by the clamped gradient.
  std::array<uint8_t, DC_CONTEXTS> use_gradient{};
  // TreeTokens: the tree itself.
  std::vector<Token> tree_tokens;
};

inline constexpr uint8_t DC_NO_REFINEMENT = 255;

struct DcCodingResult {
  std::vector<std::vector<Token>> dc_tokens;        // per DC group (empty with lf_frame)
  std::vector<std::vector<Token>> metadata_tokens;  // per DC group
  EntropyCode code;
  DcTreeChoice tree;
  uint8_t refine_mode = DC_NO_REFINEMENT;
};

// The refinement mode of a frame's final DC code (DC_NO_REFINEMENT on
// UltraFast and Fastest; 0 or, from distance 3, 1 on Fast and Medium; 2 on
// MediumSlow and Slow; 3 on ExtraSlow). It depends on nothing the DC coder
// computes, so the AC coder, which takes the same mode, need not wait for it.
uint8_t dc_final_refine_mode(SpeedTier tier, float distance);

// The static DC tree for a frame of `num_dc_groups` DC groups, with the
// clamped gradient (5) on the DC leaves c where use_gradient[c] is set and the
// weighted predictor (6) on the others: 313 tree tokens.
std::vector<Token> build_static_dc_tree(uint32_t num_dc_groups, std::span<const uint8_t> use_gradient);

// Shannon bits plus extra bits of histogram i (below 90).
double dc_context_cost(std::span<const std::array<uint32_t, DC_SYMBOLS>> histograms,
                       std::span<const uint64_t> extra_bits, size_t i);

EntropyCode build_dc_entropy_code(std::span<const TokenStreamView> streams, size_t num_contexts,
                                  WorkerScratch& scratch, bool select_configs, const DcCoderSettings& settings);

// Further optimises an ANS code at `mode` (0..3) and switches to prefix codes
// when those estimate shorter; a prefix-coded code is left alone.
void refine_dc_entropy_code(EntropyCode& code, std::span<const TokenStreamView> streams, uint8_t mode,
                            const DcCoderSettings& settings, WorkerScratch& scratch);

// Bits of the global tree section plus the code's header.
uint64_t dc_tree_section_bits(uint32_t num_dc_groups, const DcTreeChoice& tree, const EntropyCode& code,
                              WorkerScratch& scratch);

DcCodingResult encode_dc_groups(const DcCoderSettings& settings, WorkerScratch& scratch,
                                std::span<const DcGroupAnalysis> groups, uint32_t num_dc_groups, float distance,
                                int32_t epf_sharpness, bool lf_frame);

// The offset of each context of a learned DC tree: the lower median of its
// residuals (zigzag token values) clamped to -8..8, 0 for a context with
// fewer than 16 residuals. A leaf with that offset codes every residual
// less the offset; the learned candidate is also priced that way.
std::vector<int32_t> dc_leaf_offsets(const std::vector<std::vector<Token>>& dc_lists, size_t contexts);

// The LF global section's tree and code: global-tree flag, tree, the LZ77
// flag (off) and the code header.
void write_dc_tree_and_code(const DcCodingResult& result, uint32_t num_dc_groups, WorkerScratch& scratch,
                            BitWriter& writer);

// One modular stream of an LF group under the global tree: header (global
// tree, default weighted-predictor parameters, no transforms), then the
// tokens with the global code.
void write_dc_group_stream(std::span<const Token> tokens, const EntropyCode& code, BitWriter& writer);

}  // namespace trovex
