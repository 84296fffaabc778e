// The top level of a codestream: the settings record that every codestream
// writer reads, the progressive pass list, the image header of lossless
// codestreams, and the decision between a bare codestream and the box
// container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "color_encoding.h"
#include "encoder_options.h"
#include "image.h"

namespace trovex {

class ThreadPool;
struct LossySettings;
struct XybPlanes;
struct RestorationFilterFields;

// Everything the codestream writers need from the options, filled by the
// encode entry points. The record owns its buffers, pass list and alpha
// samples and holds one share of the compressor.
struct CodestreamSettings {
  std::optional<std::vector<uint8_t>> icc_profile;
  std::optional<std::vector<uint8_t>> exif;
  std::optional<std::vector<uint8_t>> xmp;
  // Explicit progressive pass shifts (see resolve_pass_shifts).
  std::optional<std::vector<uint32_t>> pass_shifts;
  // Payload of the gain-map box.
  std::optional<std::vector<uint8_t>> gain_map_bundle;
  // The gain-map bundle needs container level 10.
  bool gain_map_level10 = false;
  std::optional<AlphaPlane> alpha;
  std::optional<uint32_t> pass_count;
  std::optional<float> intensity_target;
  ColorEncoding color_encoding;
  std::shared_ptr<MetadataCompressor> metadata_compressor;
  uint64_t num_threads = 1;
  // Copy of the options' noise request (kind 0 when none).
  NoiseRequest noise;
  float distance = 1.0f;
  // The options' alpha distance of lossy encodes (absent: the distance).
  std::optional<float> extra_channel_distance;
  float min_nits = 0.0f;
  float linear_below = 0.0f;
  // Near-lossless radius of the lossless route.
  uint16_t near_lossless = 0;
  bool lossless = false;
  bool frame_switch = true;
  bool progressive = false;
  bool extra_effort = false;
  bool spline_strokes = false;
  bool spline_dots = false;
  bool grey = false;
  bool relative_to_max_display = false;
  bool upsampling_detection = false;
  // The visible-difference judge leads the perceptual loop of every lossy
  // frame (and moves the matrix-set bands with it).
  bool cv_judge_primary = false;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  // 0..3: 8, 10, 12, 16-bit integers; 4: 16-bit float; 5: 32-bit float.
  uint8_t bit_depth_index = 0;
  SpeedTier speed_tier = SpeedTier::Fast;
  // The lossy frame route: 0 VarDCT, 1 VarDCT or the lossy modular frame
  // (the smaller by 1.08, at the tiers that weigh it), 2 lossy modular.
  uint8_t lossy_route = 0;
  // Orientation minus one, 0..7.
  uint8_t orientation = 0;
  // The options' fixed choices of the lossy frames (see EncoderOptions).
  const VardctFrameControls* frame_controls = nullptr;
  // Fixed choices of the lossless frame, for library callers that need
  // exactly known samples: every channel coded with this one predictor
  // (0 .. 13) in one plain flat frame, no optional stage; the frame's header
  // carries the restoration filter when one is given (at most 3
  // edge-preserving passes).
  std::optional<uint32_t> lossless_forced_predictor;
  const RestorationFilterFields* lossless_restoration_filter = nullptr;
  // The order lossy frames store their groups in: 0 the standard order, 1
  // centre first, 2 diagonals first.
  uint8_t group_order = 0;
  // The options' block_analysis_switch: the rate-priced trial of the layout
  // search, where the tier has it.
  bool block_analysis_switch = true;
  // The lossy settings of the encode (lossy entries only; they outlive the
  // codestream writers): the metadata signals their opsin matrices when not
  // the default, and every frame reads the encode's choices from them.
  const LossySettings* lossy = nullptr;
};

// Settings with every field at its default, the thread count being the
// number of online processors, and the given distance.
CodestreamSettings codestream_settings_default(float distance);

// Replaces spline_dots, noise, frame_switch, progressive, extra_effort,
// spline_strokes, pass_count, pass_shifts (a fresh copy), decoding_speed,
// speed_tier, lossy_route, extra_channel_distance, cv_judge_primary and
// frame_controls, group_order and block_analysis_switch with the options' values.
CodestreamSettings copy_options_to_settings(CodestreamSettings settings,
                                            const EncoderOptions& options);

// Installs one more share of `compressor`, releasing the share held before.
CodestreamSettings settings_with_compressor(CodestreamSettings settings,
                                            std::shared_ptr<MetadataCompressor> compressor);

// Largest number of progressive passes.
inline constexpr size_t MAX_PASS_SHIFTS = 11;

// The downsampling shift of every pass. An explicit list is used when it has
// 1 to 11 entries, each below 4, never increasing, the last 0. Otherwise n
// passes with shifts n-1 ... 0, where n = min(pass_count, 4) for a given
// count (0 counting as 1), else 2 when progressive, else 1.
std::vector<uint32_t> resolve_pass_shifts(const CodestreamSettings& settings);

// The container level a codestream needs, or none for a bare codestream:
// 10 when the alpha samples are 32-bit or 16-bit of depth 16 or more, or for
// lossless samples of 16 bits or more; else with a gain-map bundle 10 or 5
// by gain_map_level10; else 5 when Exif or XMP is given.
std::optional<uint8_t> container_level(const CodestreamSettings& settings,
                                       const AlphaPlane* alpha);

// The finished file: the bare codestream, or the codestream in the box
// container (with the gain-map, Exif and XMP boxes) when container_level
// asks for one. A metadata compressor's error is returned unchanged.
EncodeResult finish_codestream(std::vector<uint8_t> codestream,
                               const CodestreamSettings& settings, const AlphaPlane* alpha);

// The image metadata of a lossless codestream, written after the SizeHeader:
// default opsin matrices, XYB only when the settings are not lossless, the
// given alpha plane and custom upsampling weights (if any).
// The lossy codestream: SizeHeader, ImageMetadata (XYB-encoded), then one
// VarDCT frame of `xyb` (three XYB planes of the image's size, consumed;
// grey images bring their grey in all three). The alpha, 8-bit or 16-bit
// integer samples, is coded losslessly. The frame's parallel work runs on
// `pool` (the encode's own, of the settings' thread count). `samples`, when
// given, holds the very samples `xyb` is an image over (ImagePlane::borrowed),
// as the frame keeps them: the frame takes them over (they are moved from)
// rather than copying `xyb`.
EncodeResult encode_vardct_image(Image3 xyb, std::optional<AlphaPlane> alpha, const CodestreamSettings& settings,
                                 ThreadPool& pool, XybPlanes* samples = nullptr);

void write_lossless_image_header(const CodestreamSettings& settings, const AlphaPlane* alpha,
                                 std::optional<std::span<const float>> upsampling_weights,
                                 BitWriter& writer);

}  // namespace trovex
