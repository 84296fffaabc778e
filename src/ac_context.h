// Entropy-coding contexts of the AC tokens of a lossy frame.
//
// Every channel of every transform has a *block context*. The AC coder first
// tokenises with *raw* contexts, numbered with 30 raw block contexts:
//   raw block context b = 2 x base + qf_bit, base (0..14) from the format's
//   default block-context map at (channel row, order group of the transform),
//   qf_bit = whether the block's quantiser value exceeds the frame's
//   quantiser threshold;
//   count context       = 30 k + b          (k: bucket of the predicted
//                                            nonzero count, 0..36; 0..1109)
//   coefficient context = 1110 + 458 b + j  (j: zero-density context,
//                                            0..457; 1110..14849)
// A BlockContextMap then merges the raw block contexts into the frame's d
// block contexts (clusters): count context 30 k + b becomes d k + cluster(b),
// coefficient context 1110 + 458 b + j becomes 37 d + 458 cluster(b) + j.
//
// This module holds the tables, the token rule and its bit cost under a built
// code, the maps (pair map, single map, clustered maps), their writer, and
// the clustering of raw block contexts from token histograms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "entropy/estimate.h"
#include "entropy/token_stream.h"
#include "token.h"
#include "unset_allocator.h"

namespace trovex {

struct WorkerScratch;

// ---------------------------------------------------------------------------
// Tables

// The format's default block-context map: three rows (channel Y, X, B) of 13
// order groups.
inline constexpr std::array<uint8_t, 39> DEFAULT_BLOCK_CTX_MAP = {
    0, 1, 2, 2, 3,  3,  4,  5,  6,  6,  6,  6,  6,   //
    7, 8, 9, 9, 10, 11, 12, 13, 14, 14, 14, 14, 14,  //
    7, 8, 9, 9, 10, 11, 12, 13, 14, 14, 14, 14, 14};
// Row of each channel (0 X, 1 Y, 2 B) in the default map.
inline constexpr std::array<uint32_t, 3> BLOCK_CTX_CHANNEL_ROW = {1, 0, 2};
// Order group of each codestream transform value 0..26.
inline constexpr std::array<uint8_t, 27> STRATEGY_ORDER_GROUP = {0, 1, 1, 1, 2, 3, 4, 4, 5, 5, 6, 6, 1, 1,
                                                                 1, 1, 1, 1, 7, 8, 8, 9, 10, 10, 11, 12, 12};
inline constexpr std::array<uint16_t, 64> COEFF_FREQ_CONTEXT = {
    0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 15, 16, 16, 17, 17,
    18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23, 23, 23, 24, 24, 24, 24, 25, 25, 25, 25,
    26, 26, 26, 26, 27, 27, 27, 27, 28, 28, 28, 28, 29, 29, 29, 29, 30, 30, 30, 30};
inline constexpr std::array<uint16_t, 64> NONZERO_COUNT_CONTEXT = {
    0,   0,   31,  62,  62,  93,  93,  93,  93,  123, 123, 123, 123, 152, 152, 152,
    152, 152, 152, 152, 152, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180, 180,
    180, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206,
    206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206, 206};

// Contexts per raw block context: 37 count buckets and 458 zero-density ones.
inline constexpr uint32_t AC_CONTEXTS_PER_BLOCK_CONTEXT = AC_COUNT_CONTEXTS + AC_COEFF_CONTEXTS;  // 495

// ---------------------------------------------------------------------------
// Raw contexts and the token rule

// Raw block context of a channel (0 X, 1 Y, 2 B) of a transform with
// codestream value 0..26. Out-of-range arguments are invariant failures.
uint32_t raw_block_context(uint32_t channel, uint32_t strategy_value, bool qf_bit);

// Bucket of a predicted nonzero count: t below 8, 4 + t / 2 below 64, else 36.
uint32_t nonzero_count_bucket(uint32_t predicted);

// Raw count context of bucket k in raw block context b.
inline uint32_t raw_count_context(uint32_t b, uint32_t bucket) { return AC_BLOCK_CONTEXTS * bucket + b; }
// Raw coefficient-context base of raw block context b (add the zero-density context).
inline uint32_t raw_coeff_context_base(uint32_t b) { return AC_RAW_COUNT_LIMIT + AC_COEFF_CONTEXTS * b; }

// Zero-density context (0..457) of the coefficient at scan index i of a
// transform of 2^log2_covered blocks with `remaining` nonzeros still to come
// (this one included) and previous-coefficient flag `prev`.
// Inline: the block-shape search and the trellis call it for every coefficient.
inline uint32_t zero_density_context(uint32_t scan_index, uint32_t remaining, uint32_t log2_covered, bool prev) {
  const uint32_t covered = 1u << log2_covered;
  const uint32_t r = (remaining + covered - 1) >> log2_covered;
  const uint32_t k = scan_index >> log2_covered;
  TROVEX_CHECK(r < 64 && k < 64, "zero-density table indices stay below 64");
  return (uint32_t{NONZERO_COUNT_CONTEXT[r]} + COEFF_FREQ_CONTEXT[k]) * 2 + (prev ? 1 : 0);
}

// Token value of a signed level: 0, -1, 1, -2 ... -> 0, 1, 2, 3 ...
inline uint32_t pack_signed_level(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

// What the token rule needs of one channel of one transform, contexts in the
// numbering of the stream (raw, or final under a map).
struct BlockTokenContext {
  std::span<const uint32_t> order;  // scan index -> coefficient position
  uint32_t coeff_context_base = 0;  // added to the zero-density context
  uint32_t count_context = 0;       // context of the nonzero-count token
  uint32_t llf_count = 1;           // blocks the transform covers (a power of two)
};

// Appends the AC tokens of one channel of one transform: nonzero_count, the
// number of nonzero levels at the order's positions from index llf_count on
// (every level of a transform whose lowest-frequency corner is 0), then
// every coefficient in scan order from index llf_count up to the last
// nonzero one. `levels` are in the wide layout.
void append_block_ac_tokens(std::span<const int32_t> levels, const BlockTokenContext& ctx, uint32_t nonzero_count,
                            std::vector<Token>& out);

// Bits of the tokens append_block_ac_tokens would write, priced with the
// table (contexts in the table's numbering). nonzero_count is the number of
// nonzero AC coefficients. Allocates nothing.
float block_ac_token_cost(std::span<const int32_t> levels, const BlockTokenContext& ctx, uint32_t nonzero_count,
                          const TokenCostTable& costs);

// ---------------------------------------------------------------------------
// Block-context maps

struct BlockContextMap {
  uint32_t qf_threshold_count = 0;  // 0 or 1
  uint32_t qf_threshold = 0;        // qf_bit = quantiser value > this (count 1)
  std::array<uint8_t, AC_BLOCK_CONTEXTS> cluster{};
  uint8_t cluster_count = 1;  // 1 .. 16
  bool operator==(const BlockContextMap&) const = default;
};

// Raw 2m and 2m + 1 -> cluster m: 15 clusters, no quantiser threshold.
BlockContextMap pair_block_context_map();
// Everything in one cluster, no quantiser threshold.
BlockContextMap single_block_context_map();

// The final context of a raw AC context under `map` (contexts 0 .. 495 d - 1).
inline uint32_t final_ac_context(uint32_t raw, const BlockContextMap& map) {
  return final_ac_context(raw, map.cluster, map.cluster_count);
}
// Rewrites the contexts of stored streams from raw to final under `map`; a
// final context above AcToken::MAX_CONTEXT is an invariant failure.
void remap_ac_streams(const BlockContextMap& map, std::span<AcTokenStream> streams);

// Writes the map into the LF-global section: not-default bit 0, three LF
// threshold counts of 0, the quantiser threshold count and threshold, then
// the 39 (or 78) context-map entries.
void write_block_context_map(const BlockContextMap& map, WorkerScratch& scratch, BitWriter& writer);

// ---------------------------------------------------------------------------
// Clustering

// Per raw context 0..14849, 128 counts of the token's symbol under the (4, 2, 0)
// configuration, in one flat array (raw context x 128 + symbol).
struct AcContextHistograms {
  std::vector<uint32_t, UnsetAllocator<uint32_t>> counts =
      std::vector<uint32_t, UnsetAllocator<uint32_t>>(size_t{AC_RAW_CONTEXT_LIMIT} * 128, 0);
  AcContextHistograms() = default;
  // Histograms whose counts are zero below `ends` (one per raw context) and
  // unset past them: for counting the streams `ends` was raised with, and
  // then read only below those ends. Saves clearing the whole, mostly
  // unused, table.
  static AcContextHistograms unset_past(std::span<const uint8_t> ends);
  void add(std::span<const TokenStreamView> streams);
  // Per raw context, one past its last used symbol (0 when it has none).
  std::vector<uint8_t> used_ends() const;

 private:
  struct Unset {};
  explicit AcContextHistograms(Unset) : counts(size_t{AC_RAW_CONTEXT_LIMIT} * 128) {}
};

// Raises each token's raw context in `ends` (one per raw context) to one past
// its symbol: from all zeros, the used_ends() of the streams' histograms.
void raise_used_ends(std::span<const TokenStreamView> streams, std::span<uint8_t> ends);

// Shannon bits of coding the 495 contexts of the listed raw block contexts
// as one block context (each context's histograms summed over the members).
// `ends`, when given, is histograms.used_ends() (or the ends the histograms
// were made unset past): each member's counts are then read only below its
// end, which leaves the result as it is.
double block_context_merge_costs(const AcContextHistograms& histograms, std::span<const uint8_t> members,
                                 std::span<const uint8_t> ends = {});

// Merges the raw block contexts from their histograms: starts from the pair
// map and splits pairs where the split gains enough (merging other pairs to
// stay within 16 clusters). Returns the pair map when the total gain stays
// below 4096 bits; else a map with quantiser threshold count 1 and
// `qf_threshold`.
// `ends`, when given, is as for block_context_merge_costs (found here
// otherwise).
BlockContextMap cluster_block_contexts(const AcContextHistograms& histograms, uint32_t qf_threshold,
                                       std::span<const uint8_t> ends = {});

}  // namespace trovex
