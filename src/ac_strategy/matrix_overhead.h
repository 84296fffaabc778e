// The quantiser byte of a transform that covers several 8x8 blocks, merged
// from the bytes of the blocks it covers; the empty cost memo of the AC
// group encoder; and the matrix overhead job, which asks of every optional
// quantisation-matrix kind whether the transforms that need it save more
// bits than the kind's parameters cost to signal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "adaptive_quant.h"
#include "color_correlation.h"

namespace trovex {

struct Image3;
struct LossySettings;
struct StrategyScratch;
struct QuantMatrixSet;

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

// The matrix kind a transform code's weights come from (255: none).
uint8_t matrix_kind_of_code(uint8_t code);

// The kind each of the nine overhead jobs decides: 1 .. 8, then 12.
inline constexpr std::array<uint8_t, 9> MATRIX_OVERHEAD_KINDS = {1, 2, 3, 4, 5, 6, 7, 8, 12};

// A transform that needs a kind: its top-left block (in the frame) and code.
struct MatrixOverheadItem {
  uint64_t bx = 0, by = 0;
  uint8_t code = 0;
};

// One way to code a transform's area: a tiling by `code` costing extra_bits
// more than the transform (never negative), needing the kinds in kind_bits.
// The transform itself comes first, at 0 extra bits.
struct MatrixAlternative {
  double extra_bits = 0.0;
  uint16_t kind_bits = 0;
  uint8_t code = 0;
};

struct MatrixReplacement {
  std::vector<MatrixAlternative> alternatives;
  uint64_t bx = 0, by = 0, kx = 0, ky = 0;
};

// Either the kind stays (keep_mask = its bit, no items) or every transform
// of the kind with its alternatives.
struct MatrixOverheadResult {
  uint16_t keep_mask = 0;
  std::vector<MatrixReplacement> items;
};

// What the nine jobs share (read only).
struct MatrixOverheadContext {
  std::array<std::vector<MatrixOverheadItem>, 13> items;  // per kind
  const LossySettings* settings = nullptr;
  const Image3* image = nullptr;              // the frame's XYB planes
  const QuantField* quant_field = nullptr;    // the frame's bytes
  const CflMaps* cfl = nullptr;               // the frame's tiles (null: none)
  const QuantMatrixSet* matrices = nullptr;   // the set the frame signals (null: defaults)
  float distance = 1.0f;
  float quant_scale = 1.0f;
  float x_multiplier = 1.0f;
  uint16_t kind_mask = 0;                     // the kinds the set signals
  std::array<uint64_t, 13> signal_bits{};     // what each kind's parameters cost
};

// The bits of a transform of `code` at block (bx, by) for `item`: the item's
// own code (or any code of a one-block item) at the block's byte, a smaller
// code at the merged byte of its blocks; the strategy cost over the bit's
// weight.
double matrix_transform_bits(const MatrixOverheadContext& context, StrategyScratch& scratch,
                             const MatrixOverheadItem& item, uint8_t code, uint64_t bx, uint64_t by);

// Job `job` (0 .. 8) for kind MATRIX_OVERHEAD_KINDS[job]. `bits` prices a
// code at a block for an item (matrix_transform_bits in the frame; tests
// hand in their own); non_square lets 8x16-like tilings be priced.
using MatrixBitsFn = std::function<double(const MatrixOverheadItem&, uint8_t code, uint64_t bx, uint64_t by)>;
MatrixOverheadResult matrix_overhead_job(const MatrixOverheadContext& context, size_t job, bool non_square,
                                         const MatrixBitsFn& bits);

}  // namespace trovex
