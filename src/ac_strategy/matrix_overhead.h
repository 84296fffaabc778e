// The quantiser byte of a transform that covers several 8x8 blocks, merged
// from the bytes of the blocks it covers, and the empty cost memo of the AC
// group encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "adaptive_quant.h"

namespace trovex {

// The merged byte of the kx x ky blocks whose top-left block is (bx, by):
// one block keeps its byte, two or three take the largest; from four on the
// value moves from the largest towards the mean above distance 1.54138
// (w = max(0, 1 - 0.56391 max(0, d - 1.54138)); trunc((1 - w) mean + w max
// + 0.5) clamped to 1 .. 255). A range outside the field is an internal
// error.
uint8_t merged_block_quant(const QuantField& field, uint64_t bx, uint64_t by, uint64_t kx, uint64_t ky,
                           float distance);

// The same for the blocks a transform of `code` covers.
uint8_t merged_quant_for_strategy(const QuantField& field, uint8_t code, uint64_t bx, uint64_t by, float distance);

// The AC group encoder's cost memo, empty: one byte per unordered pair of
// byte values (255 = not known) and 1028 costs (+infinity = not known).
struct CostMemo {
  std::vector<uint8_t> pair_bytes;
  std::vector<float> costs;
  uint64_t cost_count = 0;
};
void new_cost_memo(CostMemo& out);

}  // namespace trovex
