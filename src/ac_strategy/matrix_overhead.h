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

struct AcStrategyMap;
struct Image3;
struct LossySettings;
class ThreadPool;
struct WorkerScratch;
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

// What the custom parameters of each kind of `set` cost to signal beside
// the frame's other matrices (0 for a kind at the format's defaults; the
// 32x8 kind always costs its tables), by kind.
std::array<uint64_t, 13> matrix_kind_signal_bits(const QuantMatrixSet& set);

// The signalling cost of the kinds in `mask` (bit k for kind k): 1 bit when
// none of them costs anything, else their bits and the 52 bits of the modes.
uint64_t matrix_set_signal_cost(const std::array<uint64_t, 13>& bits, uint16_t mask);

// The kinds to keep, out of `custom` (every subset tried, largest first):
// the set whose signalling cost plus, for every transform the jobs
// returned, its cheapest alternative that needs only kinds of the set is
// strictly lowest; `used` (the kinds in use, at their signalling cost) when
// none is lower. A set must hold every kind of `required`.
uint16_t choose_matrix_kind_set(uint16_t custom, uint16_t used, uint16_t required,
                                const std::array<uint64_t, 13>& bits,
                                const std::vector<MatrixReplacement>& transforms);

// The frame's matrix-kind choice after its layout: every transform of an
// optional kind of `set` is listed, the nine jobs weigh each kind, the
// cheapest kind set is chosen, and the transforms whose kind leaves are
// re-tiled with their cheapest alternative of the kept kinds (a multi-block
// area's new transforms take the merged byte of their blocks). `context`
// brings the frame's settings, image, bytes (`quant_field` = `field`),
// distance, quantiser scale and X multiplier; its item lists, mask and bits
// are filled here.
void choose_matrix_kinds(MatrixOverheadContext& context, const QuantMatrixSet& set, bool non_square,
                         AcStrategyMap& map, QuantField& field, ThreadPool* pool, WorkerScratch& scratch);

}  // namespace trovex
