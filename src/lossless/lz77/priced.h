// The priced LZ77 parse: token streams rewritten as literals and copies by
// bit price (literal costs from per-context histograms, copy costs from a
// small table of distance-token costs and a mean length cost), a greedy and
// an optimal (shortest-path) parse, two passes with refined copy costs, and
// the cheaper result kept only when it clearly beats the caller's baseline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoder_options.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/token_buffer.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// The longest copy either parse produces.
inline constexpr uint32_t PRICED_MAX_COPY = 4096;

// log2(total_c / count_{c,t}) per (context, (4, 2, 0) token); 0 for unseen tokens.
struct LiteralCostTable {
  uint32_t num_contexts = 0;
  std::vector<float> costs;  // num_contexts rows of 128

  float at(uint32_t context, uint32_t token) const { return costs[size_t(context) * 128 + token]; }
};

// Entries 0..127: bits of each distance token; entry 128: mean bits of a length symbol.
struct CopyCostTable {
  std::array<float, 129> costs;
  CopyCostTable() { costs.fill(6.0f); }
};

using ParsedStream = std::optional<std::vector<Lz77Token>>;
using ParsedStreams = std::vector<std::vector<Lz77Token>>;

std::optional<ParsedStreams> price_lz77_streams(SpeedTier tier, StreamList<Token> streams, uint32_t num_contexts,
                                                uint32_t min_symbol, double baseline_bits, ThreadPool& pool,
                                                size_t threads, WorkerScratch& scratch);
std::optional<ParsedStreams> price_lz77_streams_packed(SpeedTier tier, StreamList<PackedModularToken> streams,
                                                       uint32_t num_contexts, uint32_t min_symbol,
                                                       double baseline_bits, ThreadPool& pool, size_t threads,
                                                       WorkerScratch& scratch);

// The parses of one stream; scratch is any u32 vector (cleared first).
ParsedStream greedy_priced_parse(const Token* tokens, size_t n, const LiteralCostTable& literals,
                                 const CopyCostTable& copies, uint32_t candidates, std::vector<uint32_t>& scratch);
ParsedStream optimal_priced_parse(const Token* tokens, size_t n, const LiteralCostTable& literals,
                                  const CopyCostTable& copies, uint32_t candidates, std::vector<uint32_t>& scratch);
ParsedStream greedy_priced_parse_packed(const PackedModularToken* tokens, size_t n, const LiteralCostTable& literals,
                                        const CopyCostTable& copies, uint32_t candidates,
                                        std::vector<uint32_t>& scratch);
ParsedStream optimal_priced_parse_packed(const PackedModularToken* tokens, size_t n,
                                         const LiteralCostTable& literals, const CopyCostTable& copies,
                                         uint32_t candidates, std::vector<uint32_t>& scratch);

// The copy-cost table re-estimated from first-pass parses.
void refine_copy_costs(CopyCostTable& out, std::span<const std::vector<Lz77Token>> parsed, uint32_t num_contexts);

// Polynomial log2 of a positive float.
float fast_log2_poly(float y);

}  // namespace trovex
