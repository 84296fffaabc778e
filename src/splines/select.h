// Pricing of spline candidates: what the bits of a spline cost. A spline is
// kept only where the residual cost it removes exceeds RATE_LAMBDA times its
// estimated bits. Curves are priced through an adaptive token-frequency
// model of the splines section; dots by their position and by how often the
// same dot appearance repeats among the kept dots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "dct.h"
#include "image.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "splines/dot_template.h"
#include "splines/render.h"
#include "splines/splines.h"

namespace trovex {

struct LossySettings;

// Cost units per estimated bit.
inline constexpr float RATE_LAMBDA = 0.0808671713f;

// The weight of a curve's bits at distance d: 2 up to d = 4, falling
// linearly to 1 at d = 8.
float bit_weight(float distance);

// The quantiser's estimate for one 8x8 block of one channel.
struct BlockRateEstimate {
  float distortion = 0.0f;
  float bits = 0.0f;
};

// Estimates a block from its 64 DCT coefficients, the channel's 64 inverse
// quantisation weights, the channel's dequantisation bias and bias
// numerator, the block's quantisation scale and the channel factor (the
// quantiser works at their product), the distance and the channel (0..2).
// The lossy frame supplies its quantiser's estimate here.
using BlockRateEstimator =
    std::function<BlockRateEstimate(const float* coefficients, const float* inverse_weights, float bias,
                                    float bias_numerator, float block_scale, float channel_factor, float distance,
                                    uint32_t channel)>;

// What residual 8x8 blocks are priced with: the inverse quantisation
// weights of the 8x8 transform (64 per channel X, Y, B), the per-channel
// multipliers of a block's quantisation scale, the distance, the
// per-channel distortion weights and dequantisation biases, the forward
// 8x8 transform and the quantiser's block estimate.
struct SplinePricingContext {
  std::array<std::array<float, 64>, 3> inverse_weights{};
  std::array<float, 3> channel_factors{1.0f, 1.0f, 1.0f};
  float distance = 1.0f;
  std::array<float, 3> distortion_weights{0.3f, 1.0f, 1.0f};
  std::array<std::array<float, 2>, 3> quant_biases{
      {{0.945349932f, 0.145f}, {0.929945469f, 0.145f}, {0.950064898f, 0.145f}}};
  DctKernel forward_dct = nullptr;  // the kernel table's 8x8 DCT
  BlockRateEstimator estimate;
};

// `dct8_weights` is the 8x8 table of the frame's quantisation matrix set
// (at least 192 and fewer than 256 entries: X, Y, B); the strategy level is
// clamped to 2..7 and sets the B factor 1.25^(level - 2). The transform is
// the kernel table's; the distortion weights, the biases and the estimate
// are the frame's to fill in.
SplinePricingContext spline_pricing_context_new(std::span<const float> dct8_weights, uint32_t strategy_level,
                                                float distance);

// Token frequencies of the six contexts of the splines section.
struct SplineRateModel {
  std::array<std::unordered_map<uint32_t, float>, 6> context_counts;
  std::array<float, 6> context_totals{};
};

// An empty model with the prior: coefficient 0 heavy, small coefficients,
// small point differences and small point counts each weighted `prior_weight`.
SplineRateModel spline_rate_model_new(float prior_weight);

void spline_rate_model_add(SplineRateModel& model, uint32_t context, uint32_t value, float weight);

// Estimated bits of one spline's tokens plus a fixed 20 per spline.
float spline_token_bits(const SplineRateModel& model, const QuantizedSpline& spline);

using DotTemplateMap = std::map<DotKey, std::shared_ptr<const DotTemplate>>;

// How often each dot appearance was kept, and the kept dots per sigma sign
// (index 0: sigma coefficient 0 >= 0, index 1: negative).
struct DotRepeatStats {
  std::map<DotKey, uint64_t> repeat_counts;
  std::array<uint64_t, 2> group_counts{};
};

// What the bit cost of a candidate reads besides the rate model.
struct SplineBitCostContext {
  const std::optional<DotRepeatStats>* dot_repeats = nullptr;
  const DotTemplateMap* dot_templates = nullptr;
  const std::array<float, 2>* dot_start_bits = nullptr;
  const float* bit_weight = nullptr;
};

// Bits of one candidate variant: a curve through the model, scaled by the
// candidate's bit factor and the bit weight; a dot by its position and the
// repeats of its appearance.
float spline_bit_cost(const SplineBitCostContext& context, const SplineRateModel& model,
                      const QuantizedSpline& spline, float bit_factor);

// spline_bit_cost of kept[start .. end), each with the bit factor of the
// candidate its index names.
std::vector<float> spline_bit_costs(std::span<const QuantizedSpline> kept, std::span<const uint64_t> candidate_indices,
                                    uint64_t start, uint64_t end, const SplineBitCostContext& context,
                                    const SplineRateModel& model, std::span<const SplineCandidate> candidates);

// Bits of a dot's start position in each sigma-sign group, 8..20.
std::array<float, 2> dot_start_bits_for(uint64_t width, uint64_t height, std::span<const SplineCandidate> candidates);

// Replaces `stats` with the repeat statistics of the kept dots, or leaves
// it as it was when no kept spline is a dot.
void build_dot_repeat_stats(std::span<const QuantizedSpline> kept, const DotTemplateMap& dot_templates,
                            std::optional<DotRepeatStats>& stats);

// A model with a tenth of the prior, trained on the tokens of the kept curves.
SplineRateModel retrain_rate_model(std::span<const QuantizedSpline> kept);

// ---------------------------------------------------------------------------
// The change of the residual's cost when a spline is drawn out of it

// One cell per 8x8 block of the frame: the block's cost in the current
// working image, when valid.
struct BlockCostCell {
  uint32_t valid = 0;
  float distortion = 0.0f;
  float bits = 0.0f;
};

// The blocks of the indices, each once in ascending order, copied out of the
// image; samples beyond the image repeat the last visible column and row.
std::vector<RegionBlock> gather_region_blocks(const Image3& image, std::span<const SplineBlockIndex* const> indices);

// Writes the visible part of every block back into the image.
void store_region_blocks(std::span<const RegionBlock> region, Image3& image);

// The estimated cost of block (bx, by) of the image at quantisation scale
// `block_scale`: distortion weighted per channel, and bits.
BlockRateEstimate residual_block_dct_cost(const SplinePricingContext& context, const Image3& image, uint64_t bx,
                                          uint64_t by, float block_scale);

struct RegionDelta {
  bool accepted = true;  // false: a changed block is protected by the patch mask
  float delta = 0.0f;    // change in cost units of the changed blocks
};

// The cost change of the region against the image, block by block; edge
// blocks of the region are re-padded in place. Blocks that did not change
// beyond the tolerances cost nothing.
RegionDelta region_cost_delta(std::span<RegionBlock> region, const SplinePricingContext& context, const Image3& image,
                              std::span<const float> block_field, std::span<const BlockCostCell> cache,
                              std::span<const uint8_t> patch_mask);

struct CandidateEvaluation {
  std::vector<RegionBlock> region;  // empty for a quick rejection
  float delta = 0.0f;
};

// Prices one variant: its touched blocks with it drawn out. Absent when the
// variant draws nothing or changes a protected block. With `quick` (dots) a
// variant that cannot pay even by removing the whole current cost of its
// blocks is rejected without drawing.
std::optional<CandidateEvaluation> evaluate_spline_candidate(const SplinePricingContext& context,
                                                             std::span<const float> block_field,
                                                             std::span<const uint8_t> patch_mask,
                                                             const SplineBlockIndex& index, const Image3& image,
                                                             std::span<const BlockCostCell> cache,
                                                             float lower_bound_bits, bool quick);

struct VariantTrial {
  bool evaluated = false;
  float delta = 0.0f;
  PixelBox bounding_box;
};

struct VariantChoice {
  struct Chosen {
    uint64_t index = 0;
    PixelBox bounding_box;
    std::vector<RegionBlock> region;
  };
  std::vector<VariantTrial> trials;
  std::optional<Chosen> chosen;
};

// The variant whose cost change plus RATE_LAMBDA times its bits is smallest
// and below zero (ties keep the earlier variant).
VariantChoice choose_best_piece(const SplineBitCostContext& bits, const SplineRateModel& model,
                                const SplineCandidate& candidate, std::span<const SplineBlockIndex> indices,
                                std::vector<std::optional<CandidateEvaluation>> evaluations);

// ---------------------------------------------------------------------------
// Passes over the kept splines

// Tries shorter control-point lists for every kept curve (every second
// point dropped, single points dropped, two neighbours merged into one on
// the curve) and applies those whose saved bits outweigh the error they
// add; the residual follows every applied change. Runs its variants in
// batches of min(workers, 4) jobs.
void refit_selected_splines(const SplinePricingContext& context, const SplineWorkers& workers, Image3& residual,
                            std::span<const float> block_field, std::vector<QuantizedSpline>& splines,
                            const SplineRateModel& model, std::span<const uint8_t> patch_mask);

// Walks the strokes of detection's line alternatives: the kept splines that
// run along a stroke are kept, replaced by the best whole-stroke fit, or
// dropped, whichever costs least; the residual and the score follow. The
// list keeps its surviving entries in order, followed by the appended fits;
// `bit_costs` stays aligned. Returns the entry positions removed, ascending.
std::vector<uint64_t> select_splines_neighbour_pass(const SplinePricingContext& context, const SplineWorkers& workers,
                                                    Image3& residual, std::span<const float> block_field,
                                                    float bit_weight, std::span<const LineAlternatives> strokes,
                                                    std::vector<QuantizedSpline>& splines,
                                                    std::vector<float>& bit_costs, const SplineRateModel& model,
                                                    std::span<const uint8_t> patch_mask, float& score);

// Tries one quantisation step up and down on sigma coefficients 1 and 2 of
// every kept curve and keeps a change that lowers the residual's cost.
void select_splines_final_pass(const SplinePricingContext& context, Image3& residual,
                               std::span<const float> block_field, std::vector<QuantizedSpline>& splines,
                               const SplineRateModel& model, std::span<const uint8_t> patch_mask);

// ---------------------------------------------------------------------------
// The selection

// A selection is accepted only when its kept splines gain at least this many
// bits in total.
inline constexpr float SPLINE_MIN_SELECTION_SCORE = 256.0f;

// What one selection runs with. The pricing context comes from the frame
// (its quantisation tables and its quantiser's block estimate).
struct SplineSelectionInputs {
  ThreadPool* pool = nullptr;  // null: every job runs on the calling thread
  size_t threads = 1;  // taken as at least 1
  WorkerScratch* scratch = nullptr;
  const KernelTable* kernels = nullptr;
  SplinePricingContext pricing;
  std::span<const float> block_field;  // one quantisation scale per 8x8 block, row-major
  std::span<const uint8_t> patch_mask;  // empty, or one byte per block: non-zero blocks must not change
  float distance = 1.0f;
  // Codes the dots reference frame; without it no dot is kept.
  LossySettings* settings = nullptr;
};

// One selection over candidates of one kind, in two phases: batches of
// candidates that share no 8x8 block are priced in parallel against the
// working residual and the best paying variant of each is drawn out; then
// the same batches again from the unchanged frame with bit prices learnt
// from the first phase; an accepted selection is then refitted and its
// widths tuned. On a present result `image` is the residual with every kept
// spline drawn out; on an absent one it is untouched.
//
// Only variants that can be written so that a decoder draws them are
// offered (at least two distinct consecutive control points, a positive
// width, a non-negative start): a kept spline is always one that reaches the
// file. Dots (one-point records) are kept only when the inputs carry the
// settings that code their reference frame; the result then carries that
// frame as its dot side data.
std::optional<SplineSet> select_splines(const SplineSelectionInputs& inputs, Image3& image,
                                        std::span<const SplineCandidate> candidates,
                                        std::span<const LineAlternatives> line_alternatives);

// The frame's entry: the detection's curve candidates through
// select_splines, then its dot candidates on the residual the curves leave;
// the two results joined. Absent detection or no candidates give an absent
// set.
std::optional<SplineSet> select_splines_partitioned(const SplineSelectionInputs& inputs,
                                                    const SplineDetection* detection, Image3& image);

}  // namespace trovex
