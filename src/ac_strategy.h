// The cost of coding an image area with one transform shape: the three XYB
// planes are transformed at the candidate's position, chroma is predicted
// from luma, each channel is quantised with the shape's weights and measured,
// and the result is one figure in distortion units:
//
//   cost = visible fraction x weighted squared error + lambda x (bits + extra)
//
// with lambda = STRATEGY_RATE_LAMBDA, the distortion worth one bit. Every
// decision of the block-shape search compares such costs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "color_correlation_kernels.h"
#include "dct.h"
#include "inflated_cost.h"

namespace trovex {

struct Image3;
struct LossySettings;
struct RatePrices;
struct QuantMatrixSet;

// The distortion of one estimated bit.
inline constexpr float STRATEGY_RATE_LAMBDA = 0.08086717f;

// Per-channel (X, Y, B) weights of the squared quantisation error.
inline constexpr std::array<float, 3> STRATEGY_CHANNEL_WEIGHTS = {0.3f, 1.0f, 0.28f};

// The B channel's quantiser multiplier of matrix level L:
// 1.25^(clamp(L, 2, 7) - 2).
float b_channel_multiplier(uint32_t level);

// The quantisation weights (inverse dequantisation steps) of `code` in
// channel c, laid out as the transform stores its coefficients: the format's
// default matrices, which every frame of this encoder signals.
std::span<const float> strategy_weight_row(uint8_t code, uint32_t channel);

// The same from the matrix set a frame signals (its weight row), or the
// defaults above when `set` is null.
std::span<const float> strategy_weight_row(const QuantMatrixSet* set, uint8_t code, uint32_t channel);

// The share of the transform at pixel (x, y) that lies inside an image of
// xsize x ysize: exactly 1 when it fits, 0 when it starts outside.
float visible_fraction(uint8_t code, uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y);

// Per-worker buffers of the cost functions, made once and reused.
struct StrategyScratch {
  // The working areas are left unset when made: every candidate writes the
  // coefficients of its channels, its block copy and its luma error before
  // reading them, so the pages no candidate reaches are never touched.
  UnsetFloats coefficients = UnsetFloats(3 * 4096);  // X at 0, Y at 4096, B at 8192
  UnsetFloats block_copy = UnsetFloats(4096);
  std::vector<float> fast_costs;  // the fast leaf-first pass's 8x8 costs
  UnsetFloats error = UnsetFloats(4096);  // the luma quantisation error
  // The group's rate prices during a final pass (none in a trial).
  const RatePrices* prices = nullptr;
  // The matrix set the frame signals (null: the defaults); every cost is
  // quantised with its weights.
  const QuantMatrixSet* matrices = nullptr;
  // Weight of the colour-edge term in the reconstruction costs (0: off;
  // colour_edge_weight gives the frame's).
  float region_weight = 0.0f;
};

// The colour-edge weight of a frame's reconstruction costs: on frames that
// signal the alternate matrix set (saturated colour edges the content survey
// found), clamp((d - 0.35) / 0.4, 0, 1) x 800, so that a candidate that
// washes out or turns the hue of such an edge pays for it; 0 otherwise.
float colour_edge_weight(float distance, bool alternate_matrices);

struct CandidateCost {
  float cost = 0.0f;
  float bits = 0.0f;  // the estimate, without the extra bits
};

// Squared error and bit estimate of one quantised channel (rate proxy:
// 0.4 log2(1 + nz) + sum log2(1 + |q|) + 1.6 nz + 0.5 x the zeros before the
// last non-zero scan position beyond the lowest frequencies).
struct ChannelRate {
  float squared_error = 0.0f;
  float bits = 0.0f;
};
ChannelRate estimate_block_rate(const float* coefficients, size_t n, std::span<const float> weights, float one_value,
                                float numerator, float qac, float channel_multiplier, float distance, uint32_t channel,
                                uint64_t a, uint64_t b);

// (fraction x weighted distortion, bits) of the coefficients of one
// candidate in `coefficients` (three channels at 0, 4096, 8192; a x b the
// transform's long and short side in blocks).
// With `prices` pricing the code, the bits come from the prices.
CandidateCost estimate_block_cost(const LossySettings& settings, uint8_t code, const float* coefficients, uint64_t a,
                                  uint64_t b, float qac, float qm_mult_x, float distance, float fraction,
                                  const RatePrices* prices = nullptr, const QuantMatrixSet* matrices = nullptr);

// The cost of `code` with its top-left pixel at (x, y) of `image`, quantised
// with multiplier qac (global scale x quantiser byte), X further by
// qm_mult_x; extra_bits are added to the estimate before weighting.
CandidateCost block_strategy_cost_with_overhead(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                                const Image3& image, uint64_t x, uint64_t y, float qac, float qm_mult_x,
                                                float extra_bits, float distance, const CflFactors& cfl);

// The luma half of block_strategy_cost_with_overhead: the luma of `code` at
// (x, y) transformed into the scratch's coefficients and measured, and from
// it a lower bound of the whole cost (the other channels' error and bits
// taken as zero; every step rounds the way the full cost does, so the bound
// never exceeds it). Not valid (bound -infinity) where the scratch's prices
// price the code.
struct LumaCostPart {
  ChannelRate luma;
  uint64_t a = 0, b = 0;
  float bound = -std::numeric_limits<float>::infinity();
  bool valid = false;
};
LumaCostPart block_strategy_luma_part(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                      const Image3& image, uint64_t x, uint64_t y, float qac, float extra_bits,
                                      float distance);

// block_strategy_cost_with_overhead with the same arguments, finished from a
// valid luma part measured just before with the same scratch (the luma
// coefficients still in it): the same result without measuring the luma
// twice.
CandidateCost block_strategy_cost_after_luma(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                             const Image3& image, uint64_t x, uint64_t y, float qac,
                                             float qm_mult_x, float extra_bits, float distance,
                                             const CflFactors& cfl, const LumaCostPart& part);

// block_strategy_cost_with_overhead with the same arguments where its cost
// times `scale` (positive) can still come out strictly below `beat`; where
// it cannot, nothing (and the chroma is not measured). The luma is measured
// first and bounds the cost from below: the other channels' error taken as
// zero and, where the scratch's prices price the code, their bits at the
// prices' floors (zero bits otherwise). Every step of the bound rounds the
// way the full cost does, so the bound never exceeds the cost; a bound that
// is not a number comes with a cost that is not one either, which no
// comparison finds below anything. A measured cost is the full one, bit for
// bit.
std::optional<CandidateCost> block_strategy_cost_below(const LossySettings& settings, StrategyScratch& scratch,
                                                       uint8_t code, const Image3& image, uint64_t x, uint64_t y,
                                                       float qac, float qm_mult_x, float extra_bits, float distance,
                                                       const CflFactors& cfl, float scale, float beat);

// The same with 4 extra bits, for the 64-pixel shapes (codes 14, 15, 16)
// only; any other code is an internal error.
float block_strategy_cost(const LossySettings& settings, StrategyScratch& scratch, uint8_t code, const Image3& image,
                          uint64_t x, uint64_t y, float qac, float qm_mult_x, float distance, const CflFactors& cfl);

// The distortion of one bit in the reconstruction-based costs at distance d:
// (0.25 + 9.75 clamp((d - 1) / 3, 0, 1)) x STRATEGY_RATE_LAMBDA.
float reconstruction_lambda(float distance);

// The reconstruction cost of `code` at pixel (x, y) with quantiser value
// qac: the block is transformed, chroma predicted from luma, quantised,
// rebuilt and measured with the inflated block cost (no gradient terms);
// returns (lambda x (extra_bits + bits) + distortion, bits), the bits from
// the scratch's prices where they price the code. `cost_scratch` grows to
// INFLATED_COST_SCRATCH floats. gradient_weight and masked_weight switch on
// the error-gradient and masked-gradient terms of the measure (0: off); the
// scratch's region_weight adds the colour-edge term to the distortion.
// With a finite limit the luma is measured first and a candidate whose luma
// distortion and bits already exceed the limit returns cost +infinity
// without the rest of its reconstruction (its bits then may be a floor of
// the priced bits instead of the bits themselves).
// known_bits, where the scratch's prices price the code, are the priced bits
// of this very candidate (block_strategy_cost_with_overhead's bits with the
// same code, place, quantiser value, X multiplier, distance and chroma
// factors): they stand in for pricing it again. source_windows, where not
// null, holds the window statistics of `image` (the cost comes out the same).
// What a reconstruction cost is made of, for the callers that weigh its
// parts again: the distortion (the colour-edge share included), that
// share alone, and when asked the pixel errors (source minus
// reconstruction) of X, Y and B, each with row stride the transform's pixel
// width.
struct ReconstructionDetail {
  float distortion = 0.0f;
  float region_error = 0.0f;
  bool keep_errors = false;
  std::array<std::vector<float>, 3> errors;
};

CandidateCost reconstruction_candidate_cost(const LossySettings& settings, StrategyScratch& scratch,
                                            InflatedCostScratch& cost_scratch, uint8_t code, const Image3& image,
                                            uint64_t x, uint64_t y, float qac, float qm_mult_x, float distance,
                                            const CflFactors& cfl, float extra_bits = 0.0f,
                                            float gradient_weight = 0.0f, float masked_weight = 0.0f,
                                            float limit = std::numeric_limits<float>::infinity(),
                                            ReconstructionDetail* detail = nullptr,
                                            const float* known_bits = nullptr,
                                            const SourceWindowTable* source_windows = nullptr);

// reconstruction_candidate_cost (no extra bits, gradient terms or limit) of
// one code at one place at each of the quantiser values `qacs`, into `out`:
// the same costs, with the block transformed and its source measured once.
void reconstruction_candidate_costs(const LossySettings& settings, StrategyScratch& scratch,
                                    InflatedCostScratch& cost_scratch, uint8_t code, const Image3& image, uint64_t x,
                                    uint64_t y, std::span<const float> qacs, float qm_mult_x, float distance,
                                    const CflFactors& cfl, std::span<CandidateCost> out);

// Re-bases the chroma residual of a candidate (coefficients as in
// StrategyScratch, a x b its shape) on the dequantised luma the decoder will
// predict from: X += y_to_x e and B += y_to_b e with e the luma quantisation
// error at quantiser value qac.
void correct_chroma_for_luma_error(const LossySettings& settings, float* coefficients, float* error, uint8_t code,
                                   uint64_t a, uint64_t b, float qac, float distance, float y_to_x, float y_to_b,
                                   const QuantMatrixSet* matrices = nullptr);

// The three planes of `code` at (x, y) transformed into the scratch's
// coefficients, chroma taken from luma and corrected for the luma error at
// qac; returns the shape (long side, short side) in blocks.
LowestFrequencyShape transform_and_correct(const LossySettings& settings, StrategyScratch& scratch, uint8_t code,
                                           const Image3& image, uint64_t x, uint64_t y, const CflFactors& cfl,
                                           float qac, float distance);

}  // namespace trovex
