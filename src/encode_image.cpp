#include "encode_image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cell_layer.h"
#include "check.h"
#include "codestream.h"
#include "color.h"
#include "color_profile.h"
#include "f16.h"
#include "icc_codec.h"
#include "image.h"
#include "image_header.h"
#include "ink_layer.h"
#include "input_preparation.h"
#include "gain_map.h"
#include "frame/frame_modes.h"
#include "frame/masked_refill.h"
#include "frame/modular.h"
#include "frame/vardct.h"
#include "lossless/encoder.h"
#include "lossless/squeeze/frame.h"
#include "lossless/xyb.h"
#include "patches.h"
#include "quant_weights_frame.h"
#include "lossless/squeeze/quantize.h"
#include "lossy_settings.h"
#include "thread_pool.h"
#include "vector_layers.h"
#include "worker_scratch.h"
#include "xyb.h"
#include "yellow_opsin.h"

namespace trovex {

namespace {

constexpr uint64_t SIDE_LIMIT = uint64_t{1} << 30;

bool distance_valid(float distance) { return distance > 0.0f && std::isfinite(distance); }

// Whether samples_per_pixel x sample_bytes x width x height bytes fit in a
// signed 64-bit integer.
bool byte_size_fits(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(width) * height * bytes_per_pixel;
  return bytes <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
}

// Zero sides, then sides of 2^30 or more (tested on the OR of the two).
std::optional<EncodeError> check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return EncodeError::ZeroDimensions{};
  if ((width | height) >= SIDE_LIMIT) return EncodeError::DimensionsTooLarge{width, height};
  return std::nullopt;
}

// Option values that the image header carries, or that index tables, must be
// ones the header can hold and a decoder accepts; the error's text names the
// field.
EncodeError invalid_option(const std::string& text) {
  return EncodeError::InvalidOption{text};
}

std::string float_text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// The value a decoder reads back from the F16 field.
float as_written(float v) { return f16_to_f32(f32_to_f16(v)); }

std::optional<EncodeError> check_options(const EncoderOptions& options) {
  if (options.orientation > 7) {
    return invalid_option("orientation must be 0 to 7 (orientation minus one), got " +
                          std::to_string(options.orientation));
  }
  const ColorEncoding& ce = options.color_encoding;
  if (!color_encoding_is_writable(ce)) {
    return invalid_option(
        "colour encoding (rendering intent " + std::to_string(ce.rendering_intent) +
        ", white point " + std::to_string(ce.white_point) + ", transfer " +
        std::to_string(ce.transfer) + ", primaries " + std::to_string(ce.primaries) +
        ") is not one the image header can describe");
  }
  if (options.icc_profile.has_value() && options.icc_profile->size() > ICC_MAX_PROFILE_SIZE) {
    return invalid_option("ICC profile of " + std::to_string(options.icc_profile->size()) +
                          " bytes is larger than the limit of " + std::to_string(ICC_MAX_PROFILE_SIZE) +
                          " bytes (1 MiB)");
  }
  if (static_cast<uint8_t>(options.speed_tier) > 6) {
    return invalid_option("speed tier must be 0 to 6, got " +
                          std::to_string(static_cast<unsigned>(options.speed_tier)));
  }
  if (options.frame_mode > 2) {
    return invalid_option("frame colour mode must be 0 (XYB), 1 (YCbCr) or 2 (RGB), got " +
                          std::to_string(options.frame_mode));
  }
  if (static_cast<uint8_t>(options.decoding_speed) > 2) {
    return invalid_option("decoding speed must be 0 to 2, got " +
                          std::to_string(static_cast<unsigned>(options.decoding_speed)));
  }
  // Tone mapping as a decoder reads it back: a positive intensity target,
  // 0 <= min_nits <= intensity target, linear_below at least 0 (at most 1
  // when relative to the display's maximum).
  float target = 255.0f;
  if (options.intensity_target.has_value()) {
    const float t = *options.intensity_target;
    if (std::isnan(t) || !(as_written(t) > 0.0f)) {
      return invalid_option("intensity target must be a positive number of nits, got " +
                            float_text(t));
    }
    target = as_written(t);
  }
  const float min_nits = options.min_nits;
  if (std::isnan(min_nits) || as_written(min_nits) < 0.0f || as_written(min_nits) > target) {
    return invalid_option("min_nits must be between 0 and the intensity target, got " +
                          float_text(min_nits));
  }
  const float linear_below = options.linear_below;
  if (std::isnan(linear_below) || as_written(linear_below) < 0.0f ||
      (options.relative_to_max_display && as_written(linear_below) > 1.0f)) {
    return invalid_option("linear_below must be at least 0 (at most 1 when relative to the "
                          "display maximum), got " +
                          float_text(linear_below));
  }
  return std::nullopt;
}

// How an entry fills the fields of the codestream settings that depend on it.
struct EntryTraits {
  bool grey;
  uint8_t bit_depth_index;
};

// The codestream settings of either route, in the order the entries build
// them: defaults with the distance, ICC and Exif copies, the gain-map
// bundle, the XMP copy, the compressor, then the remaining fields.
// A gain-map request is encoded here; its error ends the encode.
Fallible<CodestreamSettings> build_settings(const EncoderOptions& options, const EntryTraits& entry) {
  const bool lossless = options.lossless;
  CodestreamSettings s =
      codestream_settings_default(lossless ? options.distance : std::max(options.distance, 0.05f));
  s.icc_profile = options.icc_profile;
  s.exif = options.exif;
  GainMapResult gain_map = prepare_gain_map(options);
  if (auto* e = std::get_if<EncodeError>(&gain_map)) return std::move(*e);
  if (auto* bundle = std::get_if<GainMapBundle>(&gain_map)) {
    s.gain_map_bundle = std::move(bundle->bytes);
    s.gain_map_level10 = bundle->needs_level_10;
  }
  s.xmp = options.xmp;
  s = settings_with_compressor(std::move(s), options.metadata_compressor);
  s.intensity_target = options.intensity_target;
  s.color_encoding = options.color_encoding;
  s.orientation = options.orientation;
  s.min_nits = options.min_nits;
  s.linear_below = options.linear_below;
  s.relative_to_max_display = options.relative_to_max_display;
  s.num_threads = options.num_threads;
  if (lossless) {
    s.decoding_speed = options.decoding_speed;
    s.speed_tier = options.speed_tier;
    s.lossless = true;
    s.progressive = options.progressive;
    s.extra_effort = options.extra_effort;
    s.near_lossless = options.near_lossless;
    s.upsampling_detection = options.upsampling_detection;
  } else {
    s = copy_options_to_settings(std::move(s), options);
    s.lossless = false;
    s.near_lossless = 0;
    s.upsampling_detection = false;
    // A profile of a colour space the header can name is written as that
    // name and not stored: a decoder then renders the XYB samples in that
    // space, as it does for untagged input, rather than in linear light for
    // the profile (NAMED_PROFILE_TOLERANCE bounds the difference).
    if (s.icc_profile.has_value()) {
      if (std::optional<ColorEncoding> named = named_color_encoding_of_profile(*s.icc_profile, entry.grey)) {
        s.icc_profile.reset();
        s.color_encoding = *named;
      }
    }
  }
  s.grey = entry.grey;
  s.bit_depth_index = entry.bit_depth_index;
  return s;
}

// Every alpha sample of interleaved 8-bit samples of `stride` per pixel.
AlphaPlane interleaved_alpha8(std::span<const uint8_t> samples, size_t stride) {
  std::vector<uint8_t> a(samples.size() / stride);
  for (size_t i = 0; i < a.size(); ++i) a[i] = samples[i * stride + stride - 1];
  return AlphaPlane::from_u8(std::move(a));
}

AlphaPlane interleaved_alpha16(std::span<const uint16_t> samples, size_t stride, SampleDepth depth) {
  std::vector<uint16_t> a(samples.size() / stride);
  for (size_t i = 0; i < a.size(); ++i) a[i] = samples[i * stride + stride - 1];
  return alpha_plane_u16_clamped(a, depth);
}

// Samples of `bits` bits (below 16) stretched over 0..65535, rounded to
// the nearest step, so that the largest code stays the largest value.
std::vector<uint16_t> widen_to_16_bits(std::span<const uint16_t> samples, uint32_t bits) {
  const uint32_t max = (1u << bits) - 1;
  std::vector<uint16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint32_t v = std::min<uint32_t>(samples[i], max);
    out[i] = static_cast<uint16_t>((v * 65535u + max / 2) / max);
  }
  return out;
}

// The distance factor of the squeeze route of XYB frames: 1.324 up to
// distance 1, 2.35 from 5, linear between the points (1.5, 1.851),
// (2, 2.259), (3, 2.466), (4, 2.504).
float xyb_modular_target_factor(float d) {
  static constexpr float POINTS[][2] = {{1.0f, 1.324f}, {1.5f, 1.851f}, {2.0f, 2.259f},
                                        {3.0f, 2.466f}, {4.0f, 2.504f}, {5.0f, 2.35f}};
  if (!(d > POINTS[0][0])) return POINTS[0][1];
  for (size_t i = 1; i < std::size(POINTS); ++i) {
    if (d <= POINTS[i][0]) {
      const float* a = POINTS[i - 1];
      const float* b = POINTS[i];
      return a[1] + (d - a[0]) * (b[1] - a[1]) / (b[0] - a[0]);
    }
  }
  return POINTS[std::size(POINTS) - 1][1];
}

// Whether the frame route weighs the lossy modular frame of an XYB image:
// route 2 always, route 1 at the tiers that try it; never with alpha.
bool wants_squeeze_route(const CodestreamSettings& settings, bool has_alpha) {
  if (has_alpha) return false;
  return settings.lossy_route == 2 ||
         (settings.lossy_route == 1 && speed_profile_flag(settings.speed_tier, SpeedFlag::LossyModularCandidate));
}

// The XYB planes as the frame route chooses to code them: the lossy modular
// frame of the squeeze route (route 2 whenever it codes one; route 1 when the
// complete VarDCT file is more than 1.08 times the complete modular file),
// else the VarDCT frames.
// `target` is the squeeze route's distance, from the linear planes.
// `samples`, when given, holds the samples `xyb` is an image over, which the
// VarDCT frames take over (encode_vardct_image).
EncodeResult encode_xyb_frames(Image3 xyb, std::optional<AlphaPlane> alpha, const CodestreamSettings& settings,
                               float target, ThreadPool& pool, WorkerScratch& scratch, XybPlanes* samples = nullptr) {
  // Colour under fully transparent pixels is free: refilled from its
  // neighbours, it costs the frame no edges.
  if (alpha.has_value() && settings.frame_switch) fill_masked_pixels(xyb, *alpha);
  if (!wants_squeeze_route(settings, alpha.has_value())) {
    return encode_vardct_image(std::move(xyb), std::move(alpha), settings, pool, samples);
  }
  BitWriter modular;
  const SqueezedFrameEncoder encode = [&](SqueezedImage&& image, BitWriter& out) {
    SqueezedFrameParams p;
    p.channels = std::move(image.channels);
    p.multipliers.assign(image.factors.begin(), image.factors.end());
    p.squeeze_steps = std::move(image.steps);
    p.epf_iters = image.epf_iterations;
    p.epf_sigma = image.epf_sigma;
    p.width = image.width;
    p.height = image.height;
    if (!encode_squeezed_frame(std::move(p), settings.speed_tier, pool, scratch, out)) out = BitWriter();
  };
  const bool coded = squeeze_quantize_and_encode(xyb, target, encode, modular) && modular.total > 0;
  if (!coded) return encode_vardct_image(std::move(xyb), std::move(alpha), settings, pool, samples);
  BitWriter header = BitWriter::codestream();
  write_size_header(xyb.xsize(), xyb.ysize(), header);
  write_lossless_image_header(settings, nullptr, std::nullopt, header);
  bit_writer_append(header, modular);
  header.zero_pad_to_byte();
  EncodeResult modular_file = finish_codestream(header.take_bytes(), settings, nullptr);
  if (settings.lossy_route != 1) return modular_file;
  // Route 1 weighs the two complete files, headers and container included:
  // the modular one wins only when the VarDCT one is more than 1.08 times
  // its size.
  EncodeResult vardct = encode_vardct_image(std::move(xyb), std::nullopt, settings, pool, samples);
  if (!vardct || !modular_file) return vardct;
  const double vardct_bits = 8.0 * static_cast<double>(vardct.bytes().size());
  const double modular_bits = 8.0 * static_cast<double>(modular_file.bytes().size());
  return vardct_bits > 1.08 * modular_bits ? std::move(modular_file) : std::move(vardct);
}

// Three zero-filled planes of width x height samples, held in `owner` as the
// VarDCT frames keep their samples, and an image over them: the frames take
// the samples over rather than copying the image. One plane per task, so
// that their first touches are spread over the workers; the sizes an image
// cannot have and failed allocations are reported as an image's are.
// A fourth task builds the matrix sets the frame's content plan picks from
// (built once per run, on first use, by one thread while the others wait).
Fallible<Image3> frame_planes_new(XybPlanes& owner, uint64_t width, uint64_t height,
                                  const CodestreamSettings& settings, ThreadPool& pool, WorkerScratch& scratch) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(width, height, &count) || count >= (uint64_t{1} << 62)) {
    return EncodeError(EncodeError::AllocationFailed{std::numeric_limits<uint64_t>::max(), width, height});
  }
  std::atomic<bool> failed{false};
  parallel_for(pool, pool.thread_count(), scratch, 4, 4, [&](size_t c, WorkerScratch&) {
    if (c == 3) {
      MatrixSetSwitches switches;
      switches.cv_judge_primary = settings.cv_judge_primary;
      (void)xyb_frame_matrix_set(settings.speed_tier, settings.distance, switches);
      return;
    }
    try {
      owner.planes[c].assign(count, 0.0f);
    } catch (const std::bad_alloc&) {
      failed.store(true, std::memory_order_relaxed);
    } catch (const std::length_error&) {
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load(std::memory_order_relaxed)) {
    owner = XybPlanes{};
    return EncodeError(EncodeError::AllocationFailed{uint64_t{4} * count, width, height});
  }
  owner.width = width;
  owner.height = height;
  return Image3(ImagePlane::borrowed(owner.planes[0].data(), width, height),
                ImagePlane::borrowed(owner.planes[1].data(), width, height),
                ImagePlane::borrowed(owner.planes[2].data(), width, height));
}

// The lossy colour route: linear light (through the ICC profile when there
// is one), XYB, then the VarDCT codestream.
// The linear planes of interleaved RGB (or RGBA) samples, 8-bit or `bits`
// bits in 16, under the settings' colour description (through the ICC
// profile when there is one).
// With `samples`, the planes are an image over samples held there as the
// VarDCT frames keep them (frame_planes_new).
Fallible<Image3> linear_rgb_planes(std::span<const uint8_t> samples8, std::span<const uint16_t> samples16,
                                   LinearLayout layout, uint32_t bits, bool has_alpha, uint64_t width,
                                   uint64_t height, const CodestreamSettings& settings, ThreadPool& pool,
                                   WorkerScratch& scratch, XybPlanes* samples = nullptr) {
  if (settings.icc_profile.has_value()) {
    // The colour engine reads 16-bit samples over the full 0..65535 range.
    std::vector<uint16_t> widened;
    if (!samples16.empty() && bits != 16) widened = widen_to_16_bits(samples16, bits);
    ProfileInput in;
    in.samples8 = samples8;
    in.samples16 = widened.empty() ? samples16 : std::span<const uint16_t>(widened);
    in.sixteen_bit = !samples16.empty();
    in.color_channels = 3;
    in.has_alpha = has_alpha;
    in.width = width;
    in.height = height;
    if (samples == nullptr) {
      return linearize_with_icc_profile(*settings.icc_profile, in, pool, pool.thread_count(), scratch);
    }
    Fallible<Image3> made = frame_planes_new(*samples, width, height, settings, pool, scratch);
    if (!made) return made;
    return linearize_with_icc_profile(*settings.icc_profile, in, pool, pool.thread_count(), scratch, &made.value());
  }
  // Every sample is written by the conversion's bands.
  Fallible<Image3> made = samples != nullptr ? frame_planes_new(*samples, width, height, settings, pool, scratch)
                                             : image3_try_new_unfilled(width, height);
  if (!made) return made;
  Image3 planes = made.take();
  const TransferLut lut = make_transfer_lut(settings.color_encoding, bits, true);
  linearize_rgb_image(lut, layout, samples8, samples16, planes, pool, pool.thread_count(), scratch);
  return planes;
}

// The lossy route of frame colour modes 1 (YCbCr) and 2 (RGB): the samples
// as they are, in their own colour space, become the coded planes; the
// linear planes of colour images go along for the VarDCT frame's adaptive
// field and the lossy modular route's activity measure (grey images: the
// coded planes, when that route may be taken).
EncodeResult encode_lossy_coded_planes(std::span<const uint8_t> samples8, std::span<const uint16_t> samples16,
                                       LinearLayout layout, uint32_t bits, bool grey, uint32_t per_pixel,
                                       uint64_t width, uint64_t height, std::optional<AlphaPlane> alpha,
                                       const CodestreamSettings& settings, const EncoderOptions& options) {
  // The encode's lossy settings: its workers and its colour mode.
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(options, width * height, settings.distance);
  const uint8_t frame_mode = options.frame_mode;
  apply_mode_tuning(*lossy, frame_mode, settings.distance);
  ThreadPool& pool = lossy->pool;
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  Fallible<Image3> coded = coded_planes_of(samples8, samples16, bits, per_pixel, grey, frame_mode, width, height);
  if (!coded) return coded.error();
  const bool modular_route =
      settings.lossy_route == 2 ||
      (settings.lossy_route == 1 && speed_profile_flag(settings.speed_tier, SpeedFlag::LossyModularCandidate));
  std::optional<Image3> linear;
  if (!grey || modular_route) {
    Fallible<Image3> made = Image3{};
    if (!grey) {
      made = linear_rgb_planes(samples8, samples16, layout, bits, alpha.has_value(), width, height, settings, pool,
                               *scratch);
    } else {
      // The activity measure of grey planes: the coded grey itself.
      made = image3_clone(coded.value());
    }
    if (!made) return made.error();
    linear = made.take();
  }
  EncodeResult result = encode_coded_planes_image(coded.take(), linear.has_value() ? &*linear : nullptr,
                                                  std::move(alpha), settings, *lossy, *scratch);
  drop_lossy_settings(lossy);
  return result;
}

EncodeResult encode_lossy_rgb(std::span<const uint8_t> samples8, std::span<const uint16_t> samples16,
                              LinearLayout layout, uint32_t bits, uint64_t width, uint64_t height,
                              std::optional<AlphaPlane> alpha, CodestreamSettings settings,
                              const EncoderOptions& options, const SamplesRead& samples_read = {}) {
  if (options.frame_mode != 0) {
    const bool rgba = layout == LinearLayout::Rgba8 || layout == LinearLayout::Rgba16;
    return encode_lossy_coded_planes(samples8, samples16, layout, bits, false, rgba ? 4 : 3, width, height,
                                     std::move(alpha), settings, options);
  }
  // The encode's lossy settings: its workers, its colour mode and the opsin
  // matrices chosen for the image.
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(options, width * height, settings.distance);
  ThreadPool& pool = lossy->pool;
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  XybPlanes frame_samples;
  Fallible<Image3> linear = linear_rgb_planes(samples8, samples16, layout, bits, alpha.has_value(), width, height,
                                              settings, pool, *scratch, &frame_samples);
  if (!linear) return linear.error();
  // The frame's samples and its linear planes are all the encode reads from here.
  if (samples_read) samples_read();
  Image3 planes = linear.take();
  apply_mode_tuning(*lossy, options.frame_mode, settings.distance);
  choose_opsin_variant(*lossy, planes, settings.distance);
  const float target = wants_squeeze_route(settings, alpha.has_value())
                           ? settings.distance * xyb_modular_target_factor(settings.distance) *
                                 modular_frame_quality_factor(planes)
                           : 0.0f;
  xyb_convert_planes(planes, lossy->opsin_matrices.forward.data(), lossy->xyb_kernel, pool, pool.thread_count(),
                     *scratch);
  settings.lossy = lossy.get();
  EncodeResult result =
      encode_xyb_frames(std::move(planes), std::move(alpha), settings, target, pool, *scratch, &frame_samples);
  drop_lossy_settings(lossy);
  return result;
}

// The lossy grey route: linear grey (through the ICC profile when there is
// one) in all three planes, XYB, then the VarDCT codestream of a grey image.
template <class Sample>
EncodeResult encode_lossy_grey(std::span<const Sample> samples, uint32_t bits, uint64_t width, uint64_t height,
                               std::optional<AlphaPlane> alpha, CodestreamSettings settings,
                               const EncoderOptions& options) {
  if (options.frame_mode != 0) {
    if constexpr (sizeof(Sample) == 1) {
      return encode_lossy_coded_planes(samples, {}, LinearLayout::Rgb8, 8, true, 1, width, height, std::move(alpha),
                                       settings, options);
    } else {
      return encode_lossy_coded_planes({}, samples, LinearLayout::Rgb16, bits, true, 1, width, height,
                                       std::move(alpha), settings, options);
    }
  }
  // The encode's lossy settings: its workers and its colour mode.
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(options, width * height, settings.distance);
  apply_mode_tuning(*lossy, options.frame_mode, settings.distance);
  ThreadPool& pool = lossy->pool;
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  // Every sample of the three planes is written below, by either branch,
  // where the VarDCT frame keeps its samples.
  XybPlanes frame_samples;
  Fallible<Image3> made = frame_planes_new(frame_samples, width, height, settings, pool, *scratch);
  if (!made) return made.error();
  Image3 planes = made.take();
  if (settings.icc_profile.has_value()) {
    ProfileInput in;
    // The colour engine reads 16-bit samples over the full 0..65535 range.
    std::vector<uint16_t> widened;
    if constexpr (sizeof(Sample) == 1) {
      in.samples8 = samples;
    } else {
      if (bits != 16) widened = widen_to_16_bits(samples, bits);
      in.samples16 = widened.empty() ? samples : std::span<const uint16_t>(widened);
      in.sixteen_bit = true;
    }
    in.color_channels = 1;
    in.width = width;
    in.height = height;
    Fallible<Image3> linear =
        linearize_with_icc_profile(*settings.icc_profile, in, pool, pool.thread_count(), *scratch);
    if (!linear) return linear.error();
    const std::span<const float> grey = linear.value().plane(0).f32_span();
    for (size_t c = 0; c < 3; ++c) std::copy(grey.begin(), grey.end(), planes.plane(c).f32());
  } else {
    const TransferLut lut = make_transfer_lut(settings.color_encoding, bits, false);
    linearize_grey_image(lut, samples, planes, pool, pool.thread_count(), *scratch);
  }
  const float target = wants_squeeze_route(settings, alpha.has_value())
                           ? settings.distance * xyb_modular_target_factor(settings.distance) *
                                 modular_frame_quality_factor(planes)
                           : 0.0f;
  xyb_convert_planes(planes, lossy->opsin_matrices.forward.data(), lossy->xyb_kernel, pool, pool.thread_count(),
                     *scratch);
  settings.lossy = lossy.get();
  EncodeResult result =
      encode_xyb_frames(std::move(planes), std::move(alpha), settings, target, pool, *scratch, &frame_samples);
  drop_lossy_settings(lossy);
  return result;
}

// Tells the caller that its samples are read no more.
void tell_samples_read(const SamplesRead& samples_read) {
  if (samples_read) samples_read();
}

// The lossless colour route: planes, then the driver.
EncodeResult encode_lossless_rgb8(const uint8_t* samples, size_t length, uint64_t width,
                                  uint64_t height, bool has_alpha,
                                  const CodestreamSettings& settings, const SamplesRead& samples_read) {
  Fallible<LosslessPlanes> made = lossless_rgb_planes8(samples, length, width, height, has_alpha,
                                                       settings.distance, settings.near_lossless);
  if (!made) return made.error();
  tell_samples_read(samples_read);
  LosslessPlanes planes = made.take();
  return encode_lossless_codestream(std::move(planes.planes), std::move(planes.alpha), 8,
                                    settings);
}

EncodeResult encode_lossless_rgb16(const uint16_t* samples, size_t length, uint64_t width,
                                   uint64_t height, bool has_alpha, SampleDepth depth,
                                   const CodestreamSettings& settings, const SamplesRead& samples_read) {
  Fallible<LosslessPlanes> made =
      lossless_rgb_planes16(samples, length, width, height, has_alpha, depth, settings.distance,
                            settings.near_lossless);
  if (!made) return made.error();
  tell_samples_read(samples_read);
  LosslessPlanes planes = made.take();
  return encode_lossless_codestream(std::move(planes.planes), std::move(planes.alpha),
                                    sample_depth_bits(depth), settings);
}

std::optional<EncodeError> check_depth_code(SampleDepth depth) {
  if (sample_depth_bits(depth) != 0) return std::nullopt;
  return invalid_option("sample depth code must be 1, 2 or 3, got " +
                        std::to_string(static_cast<unsigned>(depth)));
}

// Runs an entry's body; an allocation that failed anywhere in the encode
// becomes the entry's AllocationFailed (byte count 0: the size is not known
// here). Every other failure is an internal error and passes on unchanged.
template <class Body>
EncodeResult guarded_entry(uint64_t width, uint64_t height, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return EncodeError::AllocationFailed{0, width, height};
  }
}

// Even-numbered samples to the first plane, odd-numbered ones to the second.
template <class Sample>
void split_pairs(const Sample* samples, size_t pixels, std::vector<Sample>& first,
                 std::vector<Sample>& second) {
  first.resize(pixels);
  second.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    first[i] = samples[2 * i];
    second[i] = samples[2 * i + 1];
  }
}

EncodeResult encode_gray8_body(const uint8_t* samples, size_t length, std::optional<std::vector<uint8_t>> alpha,
                               uint64_t width, uint64_t height, const EncoderOptions& options,
                               const SamplesRead& samples_read) {
  if (auto e = check_dimensions(width, height)) return *e;
  const uint64_t pixels = width * height;
  if (length != pixels) return EncodeError::BufferSizeMismatch{pixels, length};
  if (!distance_valid(options.distance)) return EncodeError::InvalidDistance{options.distance};
  if (auto e = check_options(options)) return *e;

  const EntryTraits entry{.grey = true, .bit_depth_index = 0};
  if (!options.lossless) {
    Fallible<CodestreamSettings> settings = build_settings(options, entry);
    if (!settings) return settings.error();
    if (alpha.has_value() && alpha->size() != pixels) {
      return EncodeError::AlphaSizeMismatch{pixels, alpha->size()};
    }
    std::optional<AlphaPlane> alpha_plane;
    if (alpha.has_value()) alpha_plane = AlphaPlane::from_u8(std::move(*alpha));
    return encode_lossy_grey(std::span<const uint8_t>(samples, length), 8, width, height, std::move(alpha_plane),
                             settings.take(), options);
  }

  Fallible<Image3> planes = lossless_gray_planes8(std::span<const uint8_t>(samples, length), width,
                                                  height, options.near_lossless);
  if (!planes) return planes.error();
  tell_samples_read(samples_read);
  Fallible<CodestreamSettings> settings = build_settings(options, entry);
  if (!settings) return settings.error();
  if (alpha.has_value() && alpha->size() != pixels) {
    return EncodeError::AlphaSizeMismatch{pixels, alpha->size()};
  }
  std::optional<AlphaPlane> alpha_plane;
  if (alpha.has_value()) alpha_plane = AlphaPlane::from_u8(std::move(*alpha));
  return encode_lossless_codestream(planes.take(), std::move(alpha_plane), 8, settings.value());
}

EncodeResult encode_gray_alpha8_body(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                     const EncoderOptions& options, const SamplesRead& samples_read) {
  if (!byte_size_fits(width, height, 2)) return EncodeError::DimensionsTooLarge{width, height};
  const uint64_t expected = 2 * width * height;
  if (length != expected) return EncodeError::BufferSizeMismatch{expected, length};
  // encode_gray8 would report these on the split planes; reporting them
  // before the split gives the same error without copying the samples.
  if (auto e = check_dimensions(width, height)) return *e;
  std::vector<uint8_t> grey;
  std::vector<uint8_t> alpha;
  split_pairs(samples, length / 2, grey, alpha);
  tell_samples_read(samples_read);
  return encode_gray8_body(grey.data(), grey.size(), std::move(alpha), width, height, options, {});
}

// The shared front half of the 8-bit colour entries: interleaved RGB or RGBA.
// ---------------------------------------------------------------------------
// The ink candidate: the ink layer's repaired base as a lossy (VarDCT) frame,
// the inks as a lossless palette overlay blended over it.

// The ink candidate's file: the ink layer's base as a lossy frame that stays
// as reference 0, then the inks over it as a lossless palette frame with
// coverage levels. Nothing when the overlay frame cannot be used (the trial
// then keeps the plain file); an error ends the encode.
std::optional<EncodeResult> encode_ink_candidate(const InkLayer& ink, uint64_t width, uint64_t height,
                                                 const EncoderOptions& options, const AlphaPlane* alpha,
                                                 double estimate) {
  const EntryTraits entry{.grey = false, .bit_depth_index = 0};
  Fallible<CodestreamSettings> made_settings = build_settings(options, entry);
  if (!made_settings) return EncodeResult(made_settings.error());
  const CodestreamSettings& settings = made_settings.value();
  const uint64_t n = width * height;
  const float distance = std::max(options.distance, 0.05f);
  // The candidate's own lossy settings: its workers, the XYB colour mode with
  // the default opsin matrix, the VarDCT route alone, the frame encoder's
  // candidate switch set.
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(options, n, distance);
  lossy->lossy_route = 0;
  lossy->alpha_distance = 0.0f;
  lossy->frame_encoder_switch = 1;
  apply_mode_tuning(*lossy, 0, distance);
  ThreadPool& pool = lossy->pool;
  std::unique_ptr<WorkerScratch> scratch = new_caller_scratch();
  const AlphaPlane opaque = AlphaPlane::from_u8(std::vector<uint8_t>(n, 255));
  const AlphaPlane& base_alpha = alpha != nullptr ? *alpha : opaque;
  std::vector<int32_t> alpha_samples(base_alpha.u8.begin(), base_alpha.u8.end());

  // The base frame, made once. Its XYB planes live on in the record alone.
  Fallible<Image3> linear = linear_rgb_planes(ink.base, {}, LinearLayout::Rgb8, 8, false, width, height, settings, pool, *scratch);
  if (!linear) return EncodeResult(linear.error());
  Image3 xyb = linear.take();
  xyb_convert_planes(xyb, lossy->opsin_matrices.forward.data(), lossy->xyb_kernel, pool, pool.thread_count(),
                     *scratch);
  FrameVariantState record;
  record.lossy = lossy.get();
  record.cv_judge_primary = settings.cv_judge_primary;
  record.controls = settings.frame_controls;
  record.group_order = settings.group_order;
  record.rate_price_trial = settings.block_analysis_switch;
  record.image.width = width;
  record.image.height = height;
  for (size_t c = 0; c < 3; ++c) {
    const std::span<const float> p = xyb.plane(c).f32_span();
    record.image.planes[c].assign(p.begin(), p.end());
  }
  xyb = Image3();
  BitWriter base;
  static constexpr uint32_t ONE_PASS[1] = {0};
  if (std::optional<std::string> failed =
          encode_dots_and_main_frame(record, distance, &alpha_samples, ONE_PASS, *scratch, base, settings.speed_tier,
                                     &settings.noise, false, false, nullptr, &pool)) {
    return EncodeResult(EncodeError::InvalidOption{*failed});
  }

  // The palette colours as the integer channels of the modular form of XYB.
  const size_t inks = ink.inks.size();
  TROVEX_CHECK(inks >= 1 && inks <= 127, "an ink layer holds 1 to 127 inks");
  const float start = std::floor(7.0f / std::max(options.distance, 0.01f) + 0.5f);
  uint32_t levels = static_cast<uint32_t>(std::clamp(start, 2.0f, static_cast<float>(255 / inks)));
  const SpeedTier tier = options.speed_tier >= SpeedTier::Slow ? SpeedTier::Slow : SpeedTier::Medium;
  for (;;) {
    const size_t entries = 1 + inks * levels;
    std::vector<uint8_t> palette_rgb(3 * entries, 0), palette_alpha(entries, 0);
    for (size_t j = 0; j < inks; ++j) {
      for (uint32_t i = 1; i <= levels; ++i) {
        const size_t e = 1 + j * levels + (i - 1);
        for (int c = 0; c < 3; ++c) palette_rgb[3 * e + c] = ink.inks[j][c];
        palette_alpha[e] = static_cast<uint8_t>((255 * i + levels / 2) / levels);
      }
    }
    Fallible<Image3> palette_linear = linear_rgb_planes(palette_rgb, {}, LinearLayout::Rgb8, 8, false, entries, 1, settings, pool, *scratch);
    if (!palette_linear) return EncodeResult(palette_linear.error());
    Image3 palette_xyb = palette_linear.take();
    xyb_convert_planes(palette_xyb, lossy->opsin_matrices.forward.data(), lossy->xyb_kernel, pool,
                       pool.thread_count(), *scratch);
    std::vector<int32_t> py(entries), px(entries), pb(entries);
    for (size_t e = 0; e < entries; ++e) {
      const int32_t xq = round_to_i32_saturating(4096.0f * palette_xyb.plane(0).f32()[e]);
      const int32_t yq = round_to_i32_saturating(512.0f * palette_xyb.plane(1).f32()[e]);
      const int32_t bq = round_to_i32_saturating(256.0f * palette_xyb.plane(2).f32()[e]);
      py[e] = yq;
      px[e] = xq;
      pb[e] = static_cast<int32_t>(static_cast<uint32_t>(bq) - static_cast<uint32_t>(yq));
    }
    // Every pixel takes its palette entry: 0 without ink, else its ink at the
    // level its coverage rounds to.
    std::vector<int32_t> first(n), second(n), third(n);
    std::vector<uint8_t> overlay_alpha(n);
    for (uint64_t p = 0; p < n; ++p) {
      size_t e = 0;
      if (ink.ink_index[p] != 0) {
        const uint32_t level = (uint32_t{ink.coverage[p]} * levels + 127) / 255;
        if (level > 0) e = 1 + (ink.ink_index[p] - 1) * levels + (level - 1);
      }
      first[p] = py[e];
      second[p] = px[e];
      third[p] = pb[e];
      overlay_alpha[p] = palette_alpha[e];
    }
    Fallible<Image3> overlay = ycocg_planes(first, second, third, width, height);
    if (!overlay) return EncodeResult(overlay.error());
    first = std::vector<int32_t>();
    second = std::vector<int32_t>();
    third = std::vector<int32_t>();
    const AlphaPlane overlay_plane = AlphaPlane::from_u8(std::move(overlay_alpha));
    // The overlay runs on the candidate's own pool: a second pool beside it
    // would double the threads the encode was given.
    BitWriter overlay_bits;
    const bool usable = encode_modular_frame(overlay.value(), &overlay_plane, 13, false, 3, tier,
                                             options.decoding_speed, 1, false, pool, *scratch,
                                             ModularFrameKind::ink_overlay(true), true, true, overlay_bits);
    if (!usable) return std::nullopt;
    BitWriter file = BitWriter::codestream();
    write_size_header(width, height, file);
    write_lossless_image_header(settings, &base_alpha, std::nullopt, file);
    bit_writer_append(file, base);
    bit_writer_append(file, overlay_bits);
    file.zero_pad_to_byte();
    EncodeResult result = finish_codestream(file.take_bytes(), settings, &base_alpha);
    if (!result) return result;
    if (levels == 1 || 1.39 * estimate >= static_cast<double>(result.bytes().size())) return result;
    levels = levels > 7 ? 7 : levels > 5 ? 5 : levels > 3 ? 3 : levels == 3 ? 2 : 1;
  }
}

// Whether two encodes of the layer trials run side by side: from Medium on,
// with two threads or more, on a picture small enough that the buffers of
// two encodes at once stay modest.
constexpr uint64_t SIDE_BY_SIDE_MAX_PIXELS = uint64_t{1} << 22;
bool trial_encodes_side_by_side(const EncoderOptions& options, uint64_t pixels) {
  return options.speed_tier >= SpeedTier::Medium && options.num_threads >= 2 && pixels <= SIDE_BY_SIDE_MAX_PIXELS;
}

// Runs `first` and `second` side by side on one pool of the encode's
// threads: the two run as its two tasks, each on options that name the pool
// as their worker pool, so that every pool either encode takes is a share of
// it. Whichever finishes first leaves its threads to the other, and the two
// never run more threads than the encode was given. A file's bytes do not
// depend on its threads. Returns what each raised, for the caller to pass on
// in the order the two would have run one after the other.
std::array<std::exception_ptr, 2> run_side_by_side(const EncoderOptions& options,
                                                   const std::function<void(const EncoderOptions&)>& first,
                                                   const std::function<void(const EncoderOptions&)>& second) {
  std::array<std::exception_ptr, 2> failures;
  // The lossy encodes' scratch is the full form, which serves the modular
  // ones too.
  ThreadPool workers = thread_pool_new(options.num_threads, make_full_worker_scratch);
  EncoderOptions on_workers = options;
  on_workers.worker_pool = &workers;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  parallel_for(workers, 2, *scratch, 2, 2, [&](size_t i, WorkerScratch&) {
    try {
      (i == 0 ? first : second)(on_workers);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  thread_pool_drop(workers);
  return failures;
}

// An ink candidate made ahead of its trial (beside another encode): the
// candidate, or what making it raised.
struct MadeInkCandidate {
  std::optional<EncodeResult> candidate;
  std::exception_ptr failure;
};

// The ink trial's keep rule: the candidate when the estimate already covers
// it (unless strict), else the smaller of it and the plain file within a
// factor of 1.15 (1.0 when strict). From Medium on the plain file is always
// made: its frame may draw patches, which the estimate of a plain lossy
// frame does not know of, so the estimate bounds nothing there. `plain`
// makes the plain file on demand, on the options it is given (those of the
// trial but for their thread count); `made`, when given, is the candidate
// made already.
//
// From Medium on, when neither a reference file nor a candidate is given,
// the two files are made side by side (run_side_by_side). The plain file
// then made in vain when the candidate fails is dropped.
EncodeResult finish_ink_trial(const InkLayer& ink, uint64_t width, uint64_t height, const EncoderOptions& options,
                              const AlphaPlane* alpha, double estimate, std::optional<EncodeResult> reference,
                              const std::function<EncodeResult(const EncoderOptions&)>& plain,
                              MadeInkCandidate* made = nullptr) {
  const bool strict = options.extra_effort && ink.thin != 0;
  const bool estimate_bounds = options.speed_tier < SpeedTier::Medium;
  std::optional<EncodeResult> candidate;
  std::optional<EncodeResult> side_plain;
  if (made != nullptr) {
    if (made->failure) std::rethrow_exception(made->failure);
    candidate = std::move(made->candidate);
  } else if (!reference && trial_encodes_side_by_side(options, width * height)) {
    const std::array<std::exception_ptr, 2> failures = run_side_by_side(
        options,
        [&](const EncoderOptions& o) { candidate = encode_ink_candidate(ink, width, height, o, alpha, estimate); },
        [&](const EncoderOptions& o) { side_plain.emplace(plain(o)); });
    if (failures[0]) std::rethrow_exception(failures[0]);
    if (candidate && !*candidate) return std::move(*candidate);
    if (failures[1]) std::rethrow_exception(failures[1]);
  } else {
    candidate = encode_ink_candidate(ink, width, height, options, alpha, estimate);
  }
  if (candidate && !*candidate) return std::move(*candidate);
  if (candidate && !strict && estimate_bounds && estimate >= static_cast<double>(candidate->bytes().size())) {
    return std::move(*candidate);
  }
  EncodeResult reference_file = reference    ? std::move(*reference)
                                : side_plain ? std::move(*side_plain)
                                             : plain(options);
  if (!reference_file || !candidate) return reference_file;
  const double factor = strict ? 1.0 : 1.15;
  if (static_cast<double>(candidate->bytes().size()) <= static_cast<double>(reference_file.bytes().size()) * factor) {
    return std::move(*candidate);
  }
  return reference_file;
}

// The plain encode the trials measure against: the same entry on options
// without the layer trials, so that it cannot start another trial.
EncodeResult encode_rgb8_without_layers(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                        const EncoderOptions& options) {
  EncoderOptions plain = options;
  plain.ink_layer_trial = false;
  plain.vector_layer_trial = false;
  return encode_rgb8(samples, length, width, height, plain);
}

// The ink trial of 8-bit RGBA input: nothing when the image holds no ink.
std::optional<EncodeResult> rgba8_ink_trial(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                            const EncoderOptions& options) {
  const uint64_t n = width * height;
  std::vector<uint8_t> rgb(3 * n), alpha(n);
  for (uint64_t p = 0; p < n; ++p) {
    for (int c = 0; c < 3; ++c) rgb[3 * p + c] = samples[4 * p + c];
    alpha[p] = samples[4 * p + 3];
  }
  // The ink search has a pool of its own, dropped before the trial's encodes.
  ThreadPool ink_pool = thread_pool_new(options.num_threads);
  std::optional<InkDetection> found = detect_ink_layer(rgb, std::span<const uint8_t>(alpha), width, height, &ink_pool);
  std::optional<InkLayer> ink;
  if (found) ink = build_ink_layer(std::move(*found), options.distance, &ink_pool);
  thread_pool_drop(ink_pool);
  if (!ink) return std::nullopt;
  const double estimate = estimate_lossy_size_rgb8(rgb, width, height, options.distance);
  rgb = std::vector<uint8_t>();
  const AlphaPlane alpha_plane = AlphaPlane::from_u8(std::move(alpha));
  return finish_ink_trial(*ink, width, height, options, &alpha_plane, estimate, std::nullopt,
                          [&](const EncoderOptions& trial_options) {
    EncoderOptions plain = trial_options;
    plain.ink_layer_trial = false;
    plain.vector_layer_trial = false;
    return encode_rgba8(samples, length, width, height, plain);
  });
}

// Whether a lossy file of these settings may blend an ink overlay over its
// base frame. The base is coded in XYB, and a decoder blends the frames of an
// XYB image in the colour space the header describes; an ICC profile
// describes none that it can blend in, so an image whose header carries one
// keeps the plain frame.
bool ink_overlay_decodes(const CodestreamSettings& settings) { return !settings.icc_profile.has_value(); }

// The layer trials of 8-bit RGB input ahead of the plain lossy route: a
// result when a trial decided the encode (a layered file, a reference
// encode, or an error), nothing when the plain route is to run. The vector
// layer's file is not coded in XYB and blends in any colour space; the ink
// trial runs only when `ink_allowed` (ink_overlay_decodes), though the ink
// layer may still be found to set the vector trial's bound.
std::optional<EncodeResult> rgb8_layer_trials(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                              const EncoderOptions& options, bool ink_allowed) {
  const std::span<const uint8_t> pixels(samples, length);
  const bool ink_trial = options.ink_layer_trial && ink_allowed;
  std::optional<InkLayer> ink;
  if (options.frame_mode == 0 && !options.squeeze_switch &&
      (ink_trial || (options.vector_layer_trial && options.extra_effort))) {
    // The ink search has a pool of its own, dropped before the trials' encodes.
    ThreadPool ink_pool = thread_pool_new(options.num_threads);
    if (std::optional<InkDetection> found = detect_ink_layer(pixels, std::nullopt, width, height, &ink_pool)) {
      ink = build_ink_layer(std::move(*found), options.distance, &ink_pool);
    }
    thread_pool_drop(ink_pool);
  }
  std::optional<EncodeResult> candidate, reference;
  std::optional<MadeInkCandidate> made_ink;  // the ink candidate when made beside the plain file
  // The plain file's estimated size, made once for both trials.
  std::optional<double> plain_estimate;
  auto estimate_plain = [&] {
    if (!plain_estimate) plain_estimate = estimate_lossy_size_rgb8(pixels, width, height, options.distance);
    return *plain_estimate;
  };
  if (options.vector_layer_trial) {
    const uint32_t n = vector_trial_colours(options.distance);
    if (std::optional<VectorLayers> layers = build_vector_layers(pixels, width, height, n)) {
      double bound;
      const bool exact = options.extra_effort && ink.has_value() && ink->thin != 0;
      std::optional<std::variant<LayeredEncoding, EncodeError>> side_layered;
      if (exact && trial_encodes_side_by_side(options, width * height)) {
        // The plain file bounds the layered one, and the layered candidates
        // and the ink candidate do not depend on it: it is made beside the
        // first layered candidate and then the ink candidate.
        const double ink_estimate = ink_trial ? estimate_plain() : 0.0;
        std::optional<EncodeResult> plain;
        const std::array<std::exception_ptr, 2> failures = run_side_by_side(
            options,
            [&](const EncoderOptions& o) {
              side_layered.emplace(encode_layered_candidate(*layers, width, height, o));
              if (!ink_trial || std::holds_alternative<EncodeError>(*side_layered)) return;
              made_ink.emplace();
              try {
                made_ink->candidate = encode_ink_candidate(*ink, width, height, o, nullptr, ink_estimate);
              } catch (...) {
                made_ink->failure = std::current_exception();
              }
            },
            [&](const EncoderOptions& o) { plain.emplace(encode_rgb8_without_layers(samples, length, width, height, o)); });
        if (failures[1]) std::rethrow_exception(failures[1]);
        if (!*plain) return std::move(*plain);
        if (failures[0]) std::rethrow_exception(failures[0]);
        bound = static_cast<double>(plain->bytes().size());
        reference = std::move(*plain);
      } else if (exact) {
        EncodeResult plain = encode_rgb8_without_layers(samples, length, width, height, options);
        if (!plain) return plain;
        bound = static_cast<double>(plain.bytes().size());
        reference = std::move(plain);
      } else {
        bound = 1.39 * estimate_plain();
      }
      std::variant<LayeredEncoding, EncodeError> c =
          side_layered ? std::move(*side_layered) : encode_layered_candidate(*layers, width, height, options);
      if (auto* e = std::get_if<EncodeError>(&c)) return EncodeResult(*e);
      LayeredEncoding& first = std::get<LayeredEncoding>(c);
      if (static_cast<double>(first.bytes.size()) <= bound) {
        if (!exact) return EncodeResult(std::move(first.bytes));
        candidate = EncodeResult(std::move(first.bytes));
      } else if (bound > static_cast<double>(first.base_frame_bytes)) {
        const uint32_t fewer = vector_trial_retry_colours(n, bound, first.base_frame_bytes, first.layer_frame_bytes,
                                                          options.distance);
        if (fewer != 0) {
          if (std::optional<VectorLayers> again = build_vector_layers(pixels, width, height, fewer)) {
            std::variant<LayeredEncoding, EncodeError> c2 =
                encode_layered_candidate(*again, width, height, options);
            if (auto* e = std::get_if<EncodeError>(&c2)) return EncodeResult(*e);
            if (!exact) return EncodeResult(std::move(std::get<LayeredEncoding>(c2).bytes));
            candidate = EncodeResult(std::move(std::get<LayeredEncoding>(c2).bytes));
          }
        }
      }
    }
  }
  if (ink_trial && ink.has_value()) {
    const double estimate = estimate_plain();
    EncodeResult inked = finish_ink_trial(
        *ink, width, height, options, nullptr, estimate, std::move(reference),
        [&](const EncoderOptions& trial_options) {
          return encode_rgb8_without_layers(samples, length, width, height, trial_options);
        },
        made_ink ? &*made_ink : nullptr);
    if (!inked || !candidate) return inked;
    return candidate->bytes().size() <= inked.bytes().size() ? std::move(*candidate) : std::move(inked);
  }
  if (candidate && reference) {
    return candidate->bytes().size() <= reference->bytes().size() ? std::move(candidate) : std::move(reference);
  }
  if (candidate) return candidate;
  if (reference) return reference;
  return std::nullopt;
}

EncodeResult encode_interleaved_rgb8(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                     bool has_alpha, const EncoderOptions& options,
                                     const SamplesRead& samples_read) {
  if (auto e = check_dimensions(width, height)) return *e;
  const uint64_t expected = (has_alpha ? 4 : 3) * width * height;
  if (length != expected) return EncodeError::BufferSizeMismatch{expected, length};
  if (!distance_valid(options.distance)) return EncodeError::InvalidDistance{options.distance};
  if (auto e = check_options(options)) return *e;

  const EntryTraits entry{.grey = false, .bit_depth_index = 0};
  Fallible<CodestreamSettings> settings = build_settings(options, entry);
  if (!settings) return settings.error();
  if (!options.lossless) {
    const bool ink_allowed = ink_overlay_decodes(settings.value());
    // The layer trials write XYB files: a frame colour mode of its own
    // skips them.
    if (!has_alpha && options.frame_mode == 0) {
      if (std::optional<EncodeResult> layered =
              rgb8_layer_trials(samples, length, width, height, options, ink_allowed)) {
        return std::move(*layered);
      }
    } else if (options.ink_layer_trial && ink_allowed && width * height >= 4096 && options.frame_mode == 0 &&
               !options.squeeze_switch) {
      if (std::optional<EncodeResult> inked = rgba8_ink_trial(samples, length, width, height, options)) {
        return std::move(*inked);
      }
    }
    const std::span<const uint8_t> all(samples, length);
    std::optional<AlphaPlane> alpha;
    if (has_alpha) alpha = interleaved_alpha8(all, 4);
    return encode_lossy_rgb(all, {}, has_alpha ? LinearLayout::Rgba8 : LinearLayout::Rgb8, 8, width, height,
                            std::move(alpha), settings.take(), options, samples_read);
  }
  return encode_lossless_rgb8(samples, length, width, height, has_alpha, settings.value(), samples_read);
}

EncodeResult encode_rgb8_body(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                              const EncoderOptions& options, const SamplesRead& samples_read) {
  return encode_interleaved_rgb8(samples, length, width, height, false, options, samples_read);
}

EncodeResult encode_rgba8_body(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                               const EncoderOptions& options, const SamplesRead& samples_read) {
  return encode_interleaved_rgb8(samples, length, width, height, true, options, samples_read);
}

EncodeResult encode_gray16_body(const uint16_t* samples, size_t length, std::optional<std::vector<uint16_t>> alpha,
                                uint64_t width, uint64_t height, const EncoderOptions& options, SampleDepth depth,
                                const SamplesRead& samples_read) {
  if (auto e = check_depth_code(depth)) return *e;
  if (auto e = check_dimensions(width, height)) return *e;
  const uint64_t pixels = width * height;
  if (length != pixels) return EncodeError::BufferSizeMismatch{pixels, length};
  if (alpha.has_value() && alpha->size() != pixels) {
    return EncodeError::AlphaSizeMismatch{pixels, alpha->size()};
  }
  if (!distance_valid(options.distance)) return EncodeError::InvalidDistance{options.distance};
  if (auto e = check_options(options)) return *e;

  const EntryTraits entry{.grey = true,
                          .bit_depth_index = static_cast<uint8_t>(depth)};
  if (!options.lossless) {
    Fallible<CodestreamSettings> settings = build_settings(options, entry);
    if (!settings) return settings.error();
    std::optional<AlphaPlane> alpha_plane;
    if (alpha.has_value()) alpha_plane = alpha_plane_u16_clamped(*alpha, depth);
    return encode_lossy_grey(std::span<const uint16_t>(samples, length), sample_depth_bits(depth), width, height,
                             std::move(alpha_plane), settings.take(), options);
  }

  Fallible<Image3> planes =
      lossless_gray_planes16(std::span<const uint16_t>(samples, length), width, height, depth, options.near_lossless);
  if (!planes) return planes.error();
  tell_samples_read(samples_read);
  Fallible<CodestreamSettings> settings = build_settings(options, entry);
  if (!settings) return settings.error();
  std::optional<AlphaPlane> alpha_plane;
  if (alpha.has_value()) alpha_plane = alpha_plane_u16_clamped(*alpha, depth);
  alpha.reset();
  return encode_lossless_codestream(planes.take(), std::move(alpha_plane),
                                    sample_depth_bits(depth), settings.value());
}

EncodeResult encode_gray_alpha16_body(const uint16_t* samples, size_t length, uint64_t width, uint64_t height,
                                      const EncoderOptions& options, const SamplesRead& samples_read) {
  if (!byte_size_fits(width, height, 4)) return EncodeError::DimensionsTooLarge{width, height};
  const uint64_t expected = 2 * width * height;
  if (length != expected) return EncodeError::BufferSizeMismatch{expected, length};
  // As in encode_gray_alpha8: the same error as encode_gray16's, unsplit.
  if (auto e = check_dimensions(width, height)) return *e;
  std::vector<uint16_t> grey;
  std::vector<uint16_t> alpha;
  split_pairs(samples, length / 2, grey, alpha);
  tell_samples_read(samples_read);
  return encode_gray16_body(grey.data(), grey.size(), std::move(alpha), width, height, options,
                            SampleDepth::Bits16, {});
}

EncodeResult encode_rgb16_body(const uint16_t* samples, size_t length, uint64_t width, uint64_t height,
                               bool has_alpha, const EncoderOptions& options, SampleDepth depth,
                               const SamplesRead& samples_read) {
  if (auto e = check_depth_code(depth)) return *e;
  const uint64_t channels = has_alpha ? 4 : 3;
  if (!byte_size_fits(width, height, 2 * channels)) {
    return EncodeError::DimensionsTooLarge{width, height};
  }
  const uint64_t expected = channels * width * height;
  if (length != expected) return EncodeError::BufferSizeMismatch{expected, length};

  const EntryTraits entry{.grey = false,
                          .bit_depth_index = static_cast<uint8_t>(depth)};
  // The lossless route builds its settings first, so a gain-map failure is
  // reported before the remaining checks; the lossy route checks first.
  std::optional<Fallible<CodestreamSettings>> settings;
  if (options.lossless) {
    settings = build_settings(options, entry);
    if (!*settings) return settings->error();
  }
  if (auto e = check_dimensions(width, height)) return *e;
  if (!distance_valid(options.distance)) return EncodeError::InvalidDistance{options.distance};
  if (auto e = check_options(options)) return *e;

  if (!options.lossless) {
    settings = build_settings(options, entry);
    if (!*settings) return settings->error();
    const std::span<const uint16_t> all(samples, length);
    std::optional<AlphaPlane> alpha;
    if (has_alpha) alpha = interleaved_alpha16(all, 4, depth);
    return encode_lossy_rgb({}, all, has_alpha ? LinearLayout::Rgba16 : LinearLayout::Rgb16,
                            sample_depth_bits(depth), width, height, std::move(alpha), settings->take(), options,
                            samples_read);
  }
  return encode_lossless_rgb16(samples, length, width, height, has_alpha, depth, settings->value(), samples_read);
}

}  // namespace

uint32_t sample_depth_bits(SampleDepth depth) {
  switch (depth) {
    case SampleDepth::Bits10:
      return 10;
    case SampleDepth::Bits12:
      return 12;
    case SampleDepth::Bits16:
      return 16;
  }
  return 0;
}

EncodeResult encode_gray8(const uint8_t* samples, size_t length, std::optional<std::vector<uint8_t>> alpha,
                          uint64_t width, uint64_t height, const EncoderOptions& options,
                          const SamplesRead& samples_read) {
  return guarded_entry(width, height, [&] {
    return encode_gray8_body(samples, length, std::move(alpha), width, height, options, samples_read);
  });
}

EncodeResult encode_gray_alpha8(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                                const EncoderOptions& options, const SamplesRead& samples_read) {
  return guarded_entry(width, height,
                       [&] { return encode_gray_alpha8_body(samples, length, width, height, options, samples_read); });
}

EncodeResult encode_rgb8(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                         const EncoderOptions& options, const SamplesRead& samples_read) {
  return guarded_entry(width, height,
                       [&] { return encode_rgb8_body(samples, length, width, height, options, samples_read); });
}

EncodeResult encode_rgba8(const uint8_t* samples, size_t length, uint64_t width, uint64_t height,
                          const EncoderOptions& options, const SamplesRead& samples_read) {
  return guarded_entry(width, height,
                       [&] { return encode_rgba8_body(samples, length, width, height, options, samples_read); });
}

EncodeResult encode_gray16(const uint16_t* samples, size_t length, std::optional<std::vector<uint16_t>> alpha,
                           uint64_t width, uint64_t height, const EncoderOptions& options, SampleDepth depth,
                           const SamplesRead& samples_read) {
  return guarded_entry(width, height, [&] {
    return encode_gray16_body(samples, length, std::move(alpha), width, height, options, depth, samples_read);
  });
}

EncodeResult encode_gray_alpha16(const uint16_t* samples, size_t length, uint64_t width, uint64_t height,
                                 const EncoderOptions& options, const SamplesRead& samples_read) {
  return guarded_entry(width, height,
                       [&] { return encode_gray_alpha16_body(samples, length, width, height, options, samples_read); });
}

EncodeResult encode_rgb16(const uint16_t* samples, size_t length, uint64_t width, uint64_t height, bool has_alpha,
                          const EncoderOptions& options, SampleDepth depth,
                           const SamplesRead& samples_read) {
  return guarded_entry(width, height, [&] {
    return encode_rgb16_body(samples, length, width, height, has_alpha, options, depth, samples_read);
  });
}

}  // namespace trovex
