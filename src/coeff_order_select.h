// Coefficient orders chosen per frame.
//
// A frame may replace the natural coefficient order of an order kind by a
// permutation of its own, sent in the AC-global section as Lehmer codes. The
// orders are chosen from statistics of the quantised levels: a position that
// is often nonzero moves to the front, so that the last nonzero coefficient
// of a typical block comes earlier. A kind takes a custom order only when the
// expected saving pays for the signalling.
//
// Order kinds (the seven small order groups; coefficients in the wide
// layout, 8 max(cx, cy) columns of 8 min(cx, cy) rows):
//   kind 0 DCT8x8; 1 identity, DCT2x2, DCT4x4, DCT4x8/8x4, AFV (64 each);
//   2 DCT16x16 (256); 3 DCT32x32 (1024); 4 DCT16x8/8x16 (128);
//   5 DCT32x8/8x32 (256); 6 DCT32x16/16x32 (512).
// The leading cx cy scan positions (the lowest frequencies) never move.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "token.h"

namespace trovex {

struct WorkerScratch;

inline constexpr size_t ORDER_KIND_COUNT = 7;

struct OrderKind {
  uint32_t cx, cy;        // blocks across and down of the wide layout (cx >= cy)
  uint32_t llf_count;     // cx cy
  uint32_t coefficients;  // 64 cx cy
};
inline constexpr std::array<OrderKind, ORDER_KIND_COUNT> ORDER_KINDS = {{
    {1, 1, 1, 64}, {1, 1, 1, 64}, {2, 2, 4, 256}, {4, 4, 16, 1024}, {2, 1, 2, 128}, {4, 1, 4, 256}, {4, 2, 8, 512}}};

// The format's natural order of a wide cx x cy transform (cx >= cy, powers
// of two): scan index -> position. The lowest frequencies come first.
std::vector<uint32_t> natural_scan_order(uint32_t cx, uint32_t cy);
// The natural order of an order kind.
const std::vector<uint32_t>& natural_scan_of_kind(size_t kind);

// Per kind and channel (slot = kind x 3 + channel; channels 0 X, 1 Y, 2 B)
// the order in use, and the mask of kinds whose orders are signalled.
struct CoeffOrderSet {
  std::array<std::vector<uint32_t>, ORDER_KIND_COUNT * 3> orders;
  uint16_t used_kinds = 0;
  const std::vector<uint32_t>& order(size_t kind, size_t channel) const { return orders[kind * 3 + channel]; }
};

// Every slot its kind's natural order; no kind signalled.
CoeffOrderSet natural_coeff_order_set();

// Nonzero counts per kind, channel and position (wide layout), and the
// number of transforms counted per kind.
struct CoeffOrderStats {
  std::array<std::vector<uint32_t>, ORDER_KIND_COUNT * 3> counts;  // empty until the kind is counted
  std::array<uint32_t, ORDER_KIND_COUNT> usage{};

  // Creates the kind's zeroed counts if needed and counts one transform.
  void count_transform(size_t kind);
  // Adds one to the count of every position whose level is nonzero
  // (levels in the wide layout of the kind). Call after count_transform.
  void count_nonzeros(size_t kind, size_t channel, std::span<const int32_t> levels);
};

// The order with its first llf_count entries kept and the rest sorted by
// descending count of their position; ties keep their order.
std::vector<uint32_t> sort_order_by_counts(const CoeffOrderStats& stats, size_t kind, size_t channel,
                                           std::span<const uint32_t> order, size_t llf_count);

// The expected number of positions coded up to the last nonzero coefficient
// of a block scanned in `order`, from the nonzero frequencies of the counts.
double expected_coded_length(std::span<const uint32_t> order, std::span<const uint32_t> counts, uint32_t usage,
                             size_t llf_count);

// Number of Lehmer tokens that signal `order` of a kind.
size_t coeff_order_token_count(size_t kind, std::span<const uint32_t> order);

// For each kind used more than 63 times, replaces the channels' orders by
// the sorted ones where the saving (0.2 bits per expected coded coefficient
// saved) beats 1.5 times the signalling (5 bits per Lehmer token), per
// channel and for the kind as a whole; sets the kind's mask bit when it
// changes. Returns the fraction of expected coded coefficients saved (0
// when no kind was considered).
double compute_coeff_orders(const CoeffOrderStats& stats, CoeffOrderSet& set);

// For every kind used more than 63 times, every channel's order sorted by
// the counts, without a cost test.
void refresh_used_coeff_orders(const CoeffOrderStats& stats, CoeffOrderSet& set);

// Same orders in all 21 slots (masks not compared).
bool coeff_order_sets_equal(const CoeffOrderSet& a, const CoeffOrderSet& b);

// The alternative sets a frame may also try beside `main` (the slowest tier,
// one AC pass): the natural set refreshed from the statistics (unless it
// signals nothing or equals `main`), and the plain natural set when `main`
// signals any kind. The frame keeps whichever codes smallest.
std::vector<CoeffOrderSet> alternative_coeff_order_sets(const CoeffOrderStats& stats, const CoeffOrderSet& main);

// The Lehmer tokens of every signalled order: kinds in increasing order,
// channels X, Y, B (the orders as indices into the natural order).
std::vector<Token> coeff_order_tokens(const CoeffOrderSet& set);

// Writes the AC-global field of used orders and, when any kind is used,
// the code and tokens of their permutations.
void write_coeff_orders(const CoeffOrderSet& set, WorkerScratch& scratch, BitWriter& writer);

}  // namespace trovex
