// Coefficient polish: after the AC group encoder has quantised a block,
// single quantised AC values of the block are moved by one step (toward
// zero, away from zero, or from zero to +-1) when the perceptual judges of a
// PerceptualArbiter say that the change pays.
//
// Moves are generated from a distortion estimate in quantisation steps,
// priced exactly in bits with the block's token rule, tried on the
// SSIMULACRA2 judge, confirmed on the CV judge when the arbiter has one, and
// committed: the quantised value changes in place, the caller's
// reconstruction of the block and the arbiter's judges follow. At most two
// moves are committed per block.
//
// Every trial is undone exactly: the block's rows of the arbiter's
// reconstruction are saved before the delta is added and written back after
// the judge has spoken, so the arbiter's reconstruction never drifts from
// what the judges were told.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ac_context.h"
#include "coef_polish_kernels.h"
#include "cvvdp_arbiter.h"
#include "dct.h"
#include "image.h"

namespace trovex {

struct TokenCostTable;

// One channel of the block being polished.
struct PolishChannel {
  std::span<const float> unquantised;  // coefficients before quantisation
  std::span<const float> multipliers;  // quantisation multiplier per position
  // Scan order and token contexts, as block_ac_token_cost reads them; its
  // llf_count must equal cx x cy of the block.
  BlockTokenContext tokens;
  float one_value = 1.0f;       // dequantised magnitude of a quantised +-1
  float bias_numerator = 0.0f;  // |q| >= 2 dequantises to q - N / q
  float scale = 1.0f;           // channel scale
  float distortion_weight = 1.0f;
};

// One block, as the AC group encoder hands it over.
struct PolishBlock {
  std::array<PolishChannel, 3> channels;  // X, Y, B
  // The transform's size in 8x8 blocks. Its coefficients lie in rows of
  // 8 max(cx, cy) values; the lowest frequencies, the first max(cx, cy)
  // values of the first min(cx, cy) rows, are never touched.
  uint64_t cx = 1;
  uint64_t cy = 1;
  uint64_t coefficient_count = 64;  // values per channel
  uint64_t x0 = 0, y0 = 0;          // top-left pixel in the frame
  uint64_t bw = 8, bh = 8;          // size in pixels
  float rate_weight = 0.0f;         // distortion units per bit
  // How a change of the Y channel's pixels spreads over X, Y and B.
  std::array<float, 3> luma_factors{0.0f, 1.0f, 0.0f};
  uint8_t strategy = 0;
};

// The caller's reconstruction; frame pixel (x, y) of the block is pixel
// (ox + x - x0, oy + y - y0) of the image.
struct PolishTarget {
  Image3* image = nullptr;
  uint64_t ox = 0, oy = 0;
};

struct PolishMove {
  uint64_t position;
  uint64_t order_key;  // 2 x scan index, + 1 for a move away from zero
  int32_t old_value;
  int32_t new_value;
  float estimate;  // estimated distortion change
};

struct PricedMove {
  uint64_t channel;
  uint64_t position;
  int32_t old_value;
  int32_t new_value;
  float bits;      // bit change
  float estimate;  // estimated cost: distortion change + bits x rate weight
};

// The polish's reusable buffers and kernels; one per arbiter, used by the
// thread that owns the arbiter. Buffers only grow.
struct PolishScratch {
  std::vector<float> coefficient_delta;
  std::vector<float> pixel_delta;
  std::array<std::vector<float>, 3> block_delta;  // bw wide
  std::vector<float> saved_rows;                  // the block's rows during a trial
  std::vector<PolishMove> moves;
  CountNonzeroKernel count_nonzero = nullptr;
  PolishAxpyKernel axpy = nullptr;
  // The kernels come from the kernel table at construction.
  PolishScratch();
};

// Dequantised value of q in channel units: 0; +-one_value; q - N / q.
float polish_dequant(const PolishChannel& channel, int32_t q);

// The candidate moves of one channel over the scan window (at most 256
// scan positions after the lowest frequencies), the 24 with the smallest
// estimated distortion change, ordered by it (ties: the smaller order key).
void generate_polish_moves(const PolishBlock& block, const PolishChannel& channel,
                           std::span<const int32_t> quantised, std::vector<PolishMove>& moves);

// Polishes one block: changes `quantised` (three slices of the coefficient
// count, X, Y, B) and the target's pixels of the block in place.
void polish_block_coefficients(PerceptualArbiter& arbiter, PolishScratch& scratch,
                               const InverseDctKernels* inverse, const TokenCostTable& costs,
                               const PolishBlock& block, const std::array<std::span<int32_t>, 3>& quantised,
                               const PolishTarget& target);

// The pixel change of a move into the scratch's block-plane deltas.
void polish_candidate_delta(PolishScratch& scratch, const InverseDctKernels* inverse, const PolishBlock& block,
                            const PricedMove& move);

// Adds k times the block-plane deltas to the arbiter's reconstruction over
// the block (clipped to the frame).
void apply_polish_delta(PerceptualArbiter& arbiter, PolishScratch& scratch, const PolishBlock& block, float k);

// A worker's polish while a group encode polishes its transforms: the
// arbiter lent for that encode (none: no polish) and the buffers the encoder
// fills per transform before calling polish_transform.
struct LentPolish {
  PerceptualArbiter* arbiter = nullptr;
  PolishScratch scratch;
  std::array<std::vector<float>, 3> unquantised, multipliers;  // per channel, the transform's values
  std::array<BlockTokenContext, 3> tokens;
  Image3 pixels;  // the transform's pixels while it is polished
};

// Polishes one transform whose channels the block describes (their slices
// taken from the lent buffers) and whose reconstruction starts at rows[c]
// (stride values per row, bw x bh pixels); levels and pixels change in
// place.
void polish_transform(LentPolish& lent, const InverseDctKernels* inverse, const TokenCostTable& costs,
                      const PolishBlock& block, const std::array<std::span<int32_t>, 3>& levels,
                      const std::array<float*, 3>& rows, uint64_t stride);

}  // namespace trovex
