// Refinements of the quantised DC planes of a lossy frame before they are
// coded, and the DC image a decoder reconstructs from them:
// - B re-quantised to carry three quarters of the Y quantisation error;
// - flat areas given the quantised 3x3 mean of the source block means;
// - a search for halved X and B LF steps with Haar-shrunk targets;
// - the decision whether decoders should skip their adaptive DC smoothing,
//   and the decoded DC image with or without it;
// - the order in which a frame runs these refinements (and the trellis and
//   X step search of dc_rdo), and the LF image sent as a separate LF frame.
// Y is never changed here. X and B are stored after subtracting their LF
// chroma-from-luma prediction cfl_c * Yq.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/dc_groups.h"
#include "frame/frame_params.h"
#include "bit_writer.h"
#include "encoder_options.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;
struct EntropyPool;

// The frame's LF colour correlation: x_lf (already combined), the base B
// correlation and the factor divisor; the B correlation is
// base_b + ytob_lf / colour_factor.
struct DcCflParams {
  float x_lf = 0.0f;
  float base_b = 1.0f;
  float colour_factor = 84.0f;
};

// The DC grid: W x H blocks, `groups_per_row` DC groups of 256 x 256 blocks
// per row; group i has its origin at (256 (i mod n), 256 (i div n)).
struct DcGrid {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t groups_per_row = 1;
};

// Steps and chroma-from-luma ratios in quantised units.
struct DcSteps {
  std::array<float, 3> step{};      // X, Y, B
  std::array<float, 3> inv_step{};  // d_c * lf_scale / mult_c
  float cfl_x = 0.0f;
  float cfl_b = 0.0f;
};
DcSteps dc_steps(const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl);

// The module's rounding: half away from zero (0.49999997 added with the
// value's sign, then truncated), clamped to the 16-bit range, NaN as 0.
int16_t dc_round_to_i16(float v);

// Re-quantises B so that it follows 0.75 of the Y quantisation error. False
// (and nothing changed) when any group lacks its B or Y source plane.
bool requantize_b_dc(std::span<DcGroupAnalysis> groups, const FrameParams& params, int32_t ytob_lf,
                     float base_b, float colour_factor);

// Replaces the quantised X and B of flat interior blocks (3x3 variance of the
// source block means below (0.35 step)^2) by their quantised 3x3 mean.
// `xyb` is the frame's full-resolution image; `b_compensated` is the result
// of requantize_b_dc.
void smooth_flat_dc(const DcGrid& grid, const Image3& xyb, std::span<DcGroupAnalysis> groups,
                    const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl, bool b_compensated);

// Estimated bits of the W x H plane's DC-group windows under the weighted
// predictor.
double dc_plane_cost(std::span<const int32_t> plane, const DcGrid& grid, std::span<const DcGroupAnalysis> groups);

// Tries halving the X, then the B, LF multiplier with Haar-shrunk targets at
// four thresholds, and keeps a candidate whose mean of relative error and
// relative cost is below 0.98. Changes the planes and the multipliers of
// `params` when it keeps one. With a pool (and the caller's scratch) the
// channels' candidates are made and priced side by side.
void search_dc_requantization(const DcGrid& grid, std::span<DcGroupAnalysis> groups, FrameParams& params,
                              int32_t ytob_lf, const DcCflParams& cfl, bool b_compensated,
                              const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr);

// The dequantised DC image (one sample per block and channel).
Image3 dequantize_dc_groups(const DcGrid& grid, std::span<const DcGroupAnalysis> groups, const FrameParams& params,
                            int32_t ytob_lf, const DcCflParams& cfl);

// Sum over rows y0..y1-1 of how much the decoder's smoothing changes the
// squared Y error against the source block means (negative: it helps).
float dc_smoothing_gain_rows(const Image3& xyb, const Image3& dc, const std::array<float, 3>& steps, uint64_t y0,
                             uint64_t y1);

// True when decoders should skip the adaptive DC smoothing: it does not
// bring Y closer to the source block means in total.
bool decide_skip_dc_smoothing(ThreadPool* pool, size_t threads, WorkerScratch& scratch, const Image3& xyb,
                              const DcGrid& grid, std::span<const DcGroupAnalysis> groups,
                              const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl);

// The decoder's adaptive smoothing of the interior of a DC image.
Image3 smooth_dc_image(const Image3& dc, const std::array<float, 3>& steps);

// The DC image as a decoder reconstructs it: dequantised, then smoothed
// unless `skip` (or the grid is below 3x3).
Image3 reconstruct_decoded_dc(const DcGrid& grid, std::span<const DcGroupAnalysis> groups,
                              const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl, bool skip);

// The refinements of a frame's quantised DC, each on or off; all on unless a
// caller (a test) switches single ones off.
struct DcRefinementSwitches {
  bool x_multiplier = true;    // finer X LF step by blurred error and bits
  bool b_requantize = true;    // B carries three quarters of the Y error
  bool flat_smoothing = true;  // flat areas take their quantised 3x3 mean
  bool halved_steps = true;    // halved X and B steps with Haar-shrunk targets
  bool trellis = true;         // the row trellis over X and B
};

// Runs the refinements of a frame's quantised DC in their order, as far as
// the tier asks for them: the X LF multiplier search, the B re-quantisation,
// the flat-area smoothing (every tier), the halved-step search and the
// trellis. The LF multipliers of `params` change with the searches that keep
// a new step; the caller signals and dequantises with them. `xyb` is the
// frame's coded full-resolution image. A pool (with the calling thread's
// scratch) runs the X multiplier search side by side; the result is the same.
// `on` switches single refinements off.
void refine_frame_dc(SpeedTier tier, const DcGrid& grid, const Image3& xyb, std::span<DcGroupAnalysis> groups,
                     FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl,
                     const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr,
                     const DcRefinementSwitches& on = {});

// refine_frame_dc on frame-wide level planes: X, Y, B, one level per block of
// the xblocks x yblocks grid (row stride xblocks, within 16 bits), with the
// unquantised DC of every block in `source` of the same layout. The X and B
// levels are replaced by the refined ones.
void refine_frame_dc_levels(SpeedTier tier, std::span<const std::vector<float>, 3> source, const Image3& xyb,
                            uint64_t xblocks, uint64_t yblocks, FrameParams& params, int32_t ytob_lf,
                            const DcCflParams& cfl, std::span<std::vector<int32_t>, 3> levels,
                            const EntropyPool* pool = nullptr, WorkerScratch* scratch = nullptr,
                            const DcRefinementSwitches& on = {});

// The smoothing decision of a frame on frame-wide level planes (the layout
// of refine_frame_dc_levels, with its LF steps and correlations once the
// refinements have run): whether decoders should skip their adaptive DC
// smoothing (decide_skip_dc_smoothing), and, with `images` where the
// smoothing stays on, the dequantised DC image and the one a decoder smooths
// it to. A pool (with its thread count) shares out the measure; the result
// is the same.
struct FrameDcSmoothing {
  bool skip = true;
  Image3 gathered;  // empty unless asked for and the smoothing stays on
  Image3 decoded;
};
FrameDcSmoothing decide_frame_dc_smoothing(ThreadPool* pool, size_t threads, WorkerScratch& scratch,
                                           const Image3& xyb, uint64_t xblocks, uint64_t yblocks,
                                           const FrameParams& params, int32_t ytob_lf, const DcCflParams& cfl,
                                           std::span<const std::vector<int32_t>, 3> levels, bool images);

// The LF image of a frame (one X, Y, B value per block) as a squeezed LF
// frame quantised by the frame's DC steps, written into `out`; returns the
// planes a decoder rebuilds from it. Writes nothing (and returns an empty
// image) when neither side exceeds 8 blocks or the frame cannot be coded.
Image3 encode_lf_frame(const Image3& lf_planes, const std::array<float, 3>& dc_steps, SpeedTier tier,
                       WorkerScratch& scratch, BitWriter& out);

}  // namespace trovex
