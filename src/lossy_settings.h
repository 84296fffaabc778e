// The settings of one lossy encode: fixed for the whole encode and read by
// every lossy step. Built once from the options and the distance, adjusted
// by the frame colour mode (apply_mode_tuning) and by the opsin variant.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "dct.h"
#include "encoder_options.h"
#include "quant_weights.h"
#include "thread_pool.h"
#include "xyb.h"

namespace trovex {

struct Image3;

// Chroma from luma: base correlations of X and B with Y, and the factor
// unit of the per-tile maps.
struct CflParams {
  float base_correlation_x = 0.0f;
  float base_correlation_b = 1.0f;
  float color_factor = 84.0f;
};

struct LossySettings {
  ThreadPool pool;
  size_t threads = 1;
  // Channel scales of the edge-preserving filter's proxy search.
  std::optional<std::array<float, 3>> epf_channel_scales;

  // Quantisation matrix sets chosen by distance band: the base set, the
  // channel-tuned set (flag a), the alternative set (flag b), both (ab), the
  // override set and the optional very-low-distance set. The flag bytes
  // choose among them (all 0 as built).
  const QuantMatrixSet* quant_set_base = nullptr;
  const QuantMatrixSet* quant_set_a = nullptr;
  const QuantMatrixSet* quant_set_b = nullptr;
  const QuantMatrixSet* quant_set_ab = nullptr;
  const QuantMatrixSet* quant_set_override = nullptr;
  const QuantMatrixSet* quant_set_low = nullptr;
  uint8_t quant_flag_a = 0;
  uint8_t quant_flag_b = 0;
  uint8_t quant_override = 0;
  uint8_t quant_low_enable = 0;
  // The frame's own set once built (frame_quant_params); apply_mode_tuning
  // empties it.
  std::atomic<const QuantMatrixSet*> frame_quant_set{nullptr};

  // Kernels of the lossy path, taken from the kernel table when the settings
  // are built.
  XybOpsinKernel xyb_kernel = nullptr;
  TransformKernelRefs transforms;

  // The opsin matrices of the XYB conversion (the default, or the encoder's
  // variant) and the quant biases that go with them, per channel X, Y, B:
  // (value of a level of +-1, numerator of the bias of larger levels).
  OpsinMatrices opsin_matrices;
  std::array<std::array<float, 2>, 3> quant_biases{};

  // Distance-derived tuning of block-shape selection and quantisation.
  std::array<float, 2> strategy_tuning_a{};
  float strategy_tuning_b = 0.0f;
  std::array<float, 4> strategy_tuning_c{};
  float strategy_tuning_d = 0.0f;
  float judge_weight = 1.0f;
  float log2_scale = 0.0f;
  std::array<float, 2> quant_tuning{};

  std::optional<NoiseRequest> noise;
  // The distance after apply_mode_tuning (0 before).
  float mode_distance = 0.0f;
  CflParams cfl_params;
  uint32_t one = 1;
  float alpha_distance = 0.0f;
  // Per-channel (X, Y, B) weights of the seam cost between blocks.
  std::array<float, 3> seam_channel_weights{0.3f, 1.0f, 0.28f};
  // Raised only, with an atomic maximum; later stages clamp it to 2 .. 7.
  std::atomic<uint32_t> tuning_level{2};
  uint32_t tuning_level_second = 2;
  uint8_t frame_encoder_switch = 0;
  // The options' squeeze switch: the XYB frames write their DC as a
  // squeezed LF frame of its own (see encode_vardct_frame).
  bool squeeze_switch = false;
  bool cv_judge_primary = false;
  bool spline_strokes_on = false;
  bool spline_dots_on = false;
  bool extra_channel_tools = false;
  // The per-DC-group analysis's rate-priced trial: the tier's trial flag
  // where the options' block_analysis_switch is set, else 0.
  uint8_t rate_price_trial = 0;
  uint8_t lossy_route = 0;
  uint8_t group_order = 0;
  // Frame colour mode: 0 XYB, 1 YCbCr, 2 RGB.
  uint8_t mode = 0;
  SpeedTier speed_tier = SpeedTier::Fast;
  std::array<uint8_t, 6> frame_tool_switches{};
};

// The default quant biases of the format.
inline constexpr std::array<std::array<float, 2>, 3> DEFAULT_QUANT_BIASES = {
    {{0.94534993f, 0.145f}, {0.92994547f, 0.145f}, {0.9500649f, 0.145f}}};

// The quantisation matrix sets of a tier at distance d, as the settings
// hold them (quant_set_base .. quant_set_low).
struct QuantMatrixSets {
  const QuantMatrixSet* base = nullptr;
  const QuantMatrixSet* a = nullptr;
  const QuantMatrixSet* b = nullptr;
  const QuantMatrixSet* ab = nullptr;
  const QuantMatrixSet* override_set = nullptr;
  const QuantMatrixSet* low = nullptr;
};
QuantMatrixSets quant_matrix_sets(SpeedTier tier, bool cv_judge_primary, float d);

// The workers of an encode's pool: num_threads (at least 1), at the tiers
// without the all-threads flag no more than one per 65536 pixels.
uint64_t lossy_pool_size(SpeedTier tier, uint64_t num_threads, uint64_t pixel_count);

// Builds the settings for an encode of pixel_count pixels at distance d
// (already at least 0.05). Starts the worker pool, or takes a share of the
// options' worker_pool when they name one.
std::unique_ptr<LossySettings> build_lossy_settings(const EncoderOptions& options, uint64_t pixel_count, float d);

// Sets the frame colour mode and what depends on it.
void apply_mode_tuning(LossySettings& settings, uint8_t mode, float d);

// Sets the distance-derived tuning (strategy_tuning_a .. quant_tuning) for
// distance d; reads cv_judge_primary.
void set_distance_tuning(LossySettings& settings, float d);

// Copies every field but the pool into `to`: a frame's own view of the
// encode's settings, whose per-frame fields it then sets. `to.pool` stays
// as it was (a view runs its jobs on the frame's pool).
void copy_lossy_settings(const LossySettings& from, LossySettings& to);

// A frame's own view of the encode's settings: every field copied but the
// pool (the view has no workers), with what follows the frame's tier and
// distance d set for them: the matrix sets and the distance-derived tuning.
std::unique_ptr<LossySettings> frame_settings_view(const LossySettings& encode, SpeedTier tier, float d);

// Joins the pool's workers and releases the settings.
void drop_lossy_settings(std::unique_ptr<LossySettings>& settings);

// Raises the tuning level to at least `level` (atomic maximum).
void raise_tuning_level(LossySettings& settings, uint32_t level);

}  // namespace trovex
