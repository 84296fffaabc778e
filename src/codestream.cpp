/*
 * Prepares encoder settings, derives the pass list and container level from them, and writes a
 * lossy image from XYB planes to finished bytes. The settings builders take the record by value
 * and return the changed copy. encode_vardct_image drives the rest: it converts the alpha, fills
 * one frame record, then writes the size header, the image metadata and the frames in that order.
 * finish_codestream must come last, as it wraps the complete bytes. Broken preconditions raise
 * through TROVEX_CHECK, while a frame failure comes back as an EncodeError value.
 */
#include "codestream.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "container.h"
#include "frame/extra_channels.h"
#include "frame/vardct.h"
#include "worker_scratch.h"
#include "image_header.h"
#include "patches.h"
#include "thread_pool.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

// The empty test has to come first, because back() on an empty vector is undefined. {2, 1, 0} and
// {1, 1, 0} pass; {1, 2, 0} fails because it rises, and {2, 1} because it does not end at 0.
bool pass_shifts_valid(const std::vector<uint32_t>& shifts) {
  if (shifts.empty() || shifts.size() > MAX_PASS_SHIFTS) return false;
  for (size_t i = 0; i < shifts.size(); ++i) {
    if (shifts[i] >= 4) return false;
    if (i > 0 && shifts[i] > shifts[i - 1]) return false;
  }
  return shifts.back() == 0;
}

// The span borrows the vector's storage, so the optional must outlive the result. A present but
// empty vector gives a present, empty span, which stays distinct from none.
std::optional<std::span<const uint8_t>> as_span(const std::optional<std::vector<uint8_t>>& v) {
  if (!v.has_value()) return std::nullopt;
  return std::span<const uint8_t>(*v);
}

}  // namespace

CodestreamSettings codestream_settings_default(float distance) {
  CodestreamSettings settings;
  settings.num_threads = available_processor_count();
  settings.distance = distance;
  return settings;
}

// Fields not assigned here keep their incoming values, among them distance, num_threads, lossless
// and the metadata buffers.
CodestreamSettings copy_options_to_settings(CodestreamSettings settings,
                                            const EncoderOptions& options) {
  settings.spline_dots = options.spline_dots;
  // An absent request becomes a default one, so the frame encoder can be given the address of
  // settings.noise without a presence test.
  settings.noise = options.noise.value_or(NoiseRequest{});
  settings.frame_switch = options.frame_switch;
  settings.progressive = options.progressive;
  settings.extra_effort = options.extra_effort;
  settings.spline_strokes = options.spline_strokes;
  settings.pass_count = options.pass_count;
  settings.pass_shifts = options.pass_shifts;
  settings.decoding_speed = options.decoding_speed;
  settings.speed_tier = options.speed_tier;
  settings.lossy_route = options.lossy_route;
  settings.extra_channel_distance = options.extra_channel_distance;
  settings.cv_judge_primary = options.cv_judge_primary;
  // The settings hold only a pointer, so the controls must outlive every encode that uses these
  // settings.
  settings.frame_controls = options.frame_controls;
  settings.group_order = options.group_order;
  settings.block_analysis_switch = options.block_analysis_switch;
  return settings;
}

CodestreamSettings settings_with_compressor(CodestreamSettings settings,
                                            std::shared_ptr<MetadataCompressor> compressor) {
  settings.metadata_compressor = std::move(compressor);
  return settings;
}

std::vector<uint32_t> resolve_pass_shifts(const CodestreamSettings& settings) {
  // An invalid explicit list is not reported but falls through to the rules below: {3, 1} with no
  // count and progressive off gives {0}.
  if (settings.pass_shifts.has_value() && pass_shifts_valid(*settings.pass_shifts)) {
    return *settings.pass_shifts;
  }
  uint32_t passes = 1;
  if (settings.pass_count.has_value()) {
    // A given count takes precedence over progressive. A count of 9 becomes 4, which keeps the
    // largest shift at 3, the same limit explicit lists obey.
    passes = std::min<uint32_t>(std::max<uint32_t>(*settings.pass_count, 1), 4);
  } else if (settings.progressive) {
    passes = 2;
  }
  std::vector<uint32_t> shifts;
  // The test reads i before decrementing it, so the unsigned counter never reaches the body
  // wrapped: 3 passes push 2, 1, 0.
  for (uint32_t i = passes; i-- > 0;) shifts.push_back(i);
  return shifts;
}

std::optional<uint8_t> container_level(const CodestreamSettings& settings,
                                       const AlphaPlane* alpha) {
  // Sample depth forces level 10 only for lossless settings; a lossy encode gets there through its
  // alpha or the gain-map flag.
  bool level10 = settings.lossless && settings.bit_depth_index >= 3;
  if (alpha != nullptr) {
    if (alpha->kind == AlphaPlane::Kind::I32) level10 = true;
    if (alpha->kind == AlphaPlane::Kind::U16 && alpha->bit_depth >= 16) level10 = true;
  }
  // Deciding this before the gain map keeps a bundle with gain_map_level10 unset from lowering the
  // level the samples need.
  if (level10) return uint8_t{10};
  if (settings.gain_map_bundle.has_value()) {
    return settings.gain_map_level10 ? uint8_t{10} : uint8_t{5};
  }
  if (settings.exif.has_value() || settings.xmp.has_value()) return uint8_t{5};
  return std::nullopt;
}

EncodeResult finish_codestream(std::vector<uint8_t> codestream,
                               const CodestreamSettings& settings, const AlphaPlane* alpha) {
  const std::optional<uint8_t> level = container_level(settings, alpha);
  if (!level.has_value()) return codestream;
  return write_container(std::move(codestream), *level, as_span(settings.exif),
                         as_span(settings.xmp), settings.metadata_compressor.get(),
                         as_span(settings.gain_map_bundle));
}

void write_lossless_image_header(const CodestreamSettings& settings, const AlphaPlane* alpha,
                                 std::optional<std::span<const float>> upsampling_weights,
                                 BitWriter& writer) {
  // This must live until the metadata is written, because input.opsin points at it when the
  // settings carry no lossy record.
  const OpsinMatrices default_opsin = opsin_matrices_default();
  ImageMetadataInput input;
  input.color_encoding = &settings.color_encoding;
  input.opsin = settings.lossy != nullptr ? &settings.lossy->opsin_matrices : &default_opsin;
  input.alpha = alpha;
  input.icc_profile = as_span(settings.icc_profile);
  input.upsampling_weights = upsampling_weights;
  input.intensity_target = settings.intensity_target;
  input.min_nits = settings.min_nits;
  input.linear_below = settings.linear_below;
  input.relative_to_max_display = settings.relative_to_max_display;
  input.lossless = settings.lossless;
  // Lossy encodes write their header through this function too, and get the XYB flag from here.
  input.xyb_encoded = !settings.lossless;
  input.grey = settings.grey;
  input.modular_frames = false;
  input.alpha_16bit = false;
  input.bit_depth_index = settings.bit_depth_index;
  input.orientation = settings.orientation;
  // The ICC compressor borrows a buffer from a small scratch of its own; no
  // scratch is needed while profiles are not written.
  write_image_metadata(input, nullptr, writer);
}

EncodeResult encode_vardct_image(Image3 xyb, std::optional<AlphaPlane> alpha, const CodestreamSettings& settings,
                                 ThreadPool& pool, XybPlanes* samples) {
  TROVEX_CHECK(!settings.lossless, "the lossy codestream is not lossless");
  // Ruling out 32-bit alpha here lets the code below treat every kind other than U8 as U16.
  TROVEX_CHECK(!alpha.has_value() || alpha->kind != AlphaPlane::Kind::I32, "lossy alpha holds integer samples");
  std::vector<int32_t> alpha_samples;
  if (alpha.has_value()) {
    if (alpha->kind == AlphaPlane::Kind::U8) {
      alpha_samples.assign(alpha->u8.begin(), alpha->u8.end());
    } else {
      alpha_samples.assign(alpha->u16.begin(), alpha->u16.end());
    }
  }
  const AlphaPlane* alpha_ptr = alpha.has_value() ? &*alpha : nullptr;
  // The alpha's distance: the options' (NaN 0, clamped to [0, 25]) or the
  // frame's, four times over; the slow tiers search unless decoding is to be
  // fastest.
  VardctAlphaOptions alpha_options;
  if (alpha.has_value()) {
    alpha_options.bit_depth = alpha->kind == AlphaPlane::Kind::U8 ? 8 : alpha->bit_depth;
    float e = settings.distance;
    // With a frame distance of 1.5 and no override, the alpha gets 4 * 1.5 = 6; an override of 30
    // is clamped to 25 and gives 100. NaN is tested separately because its comparisons are all
    // false, so clamp would not catch it.
    if (settings.extra_channel_distance.has_value()) {
      e = std::isnan(*settings.extra_channel_distance) ? 0.0f : std::clamp(*settings.extra_channel_distance, 0.0f, 25.0f);
    }
    alpha_options.distance = 4.0f * e;
    alpha_options.tier = settings.speed_tier;
    alpha_options.search = (settings.speed_tier == SpeedTier::Slow || settings.speed_tier == SpeedTier::ExtraSlow) &&
                           settings.decoding_speed != DecodingSpeed::Fastest;
  }
  FrameVariantState record;
  // The caller's workers stay alive meanwhile, so the spline search runs on
  // this thread alone: an encode never has more threads than it was given.
  record.spline_search = {settings.spline_strokes, settings.spline_dots, settings.decoding_speed, 1};
  record.grey = settings.grey;
  record.cv_judge_primary = settings.cv_judge_primary;
  record.controls = settings.frame_controls;
  record.group_order = settings.group_order;
  record.rate_price_trial = settings.block_analysis_switch;
  record.lossy = settings.lossy;
  XybPlanes& planes = record.image;
  planes.width = xyb.xsize();
  planes.height = xyb.ysize();
  // The caller's samples are taken over; else a copy, one plane per task
  // (the copies' first touches spread over the workers). The image is kept:
  // the frame's searches read it as their image of the planes rather than a
  // copy of their own.
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  if (samples != nullptr) {
    for (size_t c = 0; c < 3; ++c) {
      TROVEX_CHECK(samples->width == planes.width && samples->height == planes.height &&
                       samples->planes[c].data() == xyb.plane(c).f32() &&
                       samples->planes[c].size() == xyb.plane(c).size(),
                   "the samples taken over are those of the image");
    }
    // The buffers must change owner without moving in memory, since xyb still points at them and
    // is read through image_copy afterwards.
    planes.planes = std::move(samples->planes);
  } else {
    parallel_for(pool, pool.thread_count(), *scratch, 3, 3, [&](size_t c, WorkerScratch&) {
      const std::span<const float> p = xyb.plane(c).f32_span();
      planes.planes[c].assign(p.begin(), p.end());
    });
  }
  // The record points at this function's own xyb, so neither the record nor anything that keeps
  // this pointer may be used after the return.
  record.image_copy = &xyb;
  BitWriter writer = BitWriter::codestream();
  write_size_header(planes.width, planes.height, writer);
  const std::vector<uint32_t> pass_shifts = resolve_pass_shifts(settings);
  // Both paths below share this call, so the frames get the same inputs whichever writer receives
  // them. A null alpha pointer stands for no alpha, and a returned string is an error message.
  const auto encode_frames = [&](WorkerScratch& frame_scratch, BitWriter& out) {
    return encode_dots_and_main_frame(record, settings.distance, alpha_ptr != nullptr ? &alpha_samples : nullptr,
                                      pass_shifts, frame_scratch, out, settings.speed_tier, &settings.noise, true,
                                      settings.progressive, &alpha_options, &pool);
  };
  std::optional<std::string> failed;
  if (settings.icc_profile.has_value() && pool.thread_count() > 1) {
    // Compressing the profile is serial work of a few milliseconds: one
    // participant does it while the others start on the frames, which are
    // written on their own and follow the header (it ends on a byte
    // boundary, so the frames' bits are the same wherever they start).
    BitWriter frames;
    // Task 0 touches only frames and failed, task 1 only writer, so neither needs a lock. Both
    // tasks must have finished when the call returns, as their results are read right after it.
    parallel_for(pool, pool.thread_count(), *scratch, 2, 2, [&](size_t task, WorkerScratch& task_scratch) {
      if (task == 0) {
        failed = encode_frames(task_scratch, frames);
      } else {
        write_lossless_image_header(settings, alpha_ptr, std::nullopt, writer);
      }
    });
    // The file ends padded to a byte either way.
    std::vector<BitWriter> tail(1);
    // The frames are joined even when encoding them failed; the test of failed below then discards
    // the whole output.
    tail[0] = std::move(frames);
    concat_sections(writer, tail);
  } else {
    write_lossless_image_header(settings, alpha_ptr, std::nullopt, writer);
    failed = encode_frames(*scratch, writer);
  }
  if (failed) return EncodeError::InvalidOption{*failed};
  // The alpha is passed on because its depth can force a container even here: 16-bit alpha of
  // depth 16 needs level 10, while depth 12 alone leaves the codestream bare.
  return finish_codestream(writer.take_bytes(), settings, alpha_ptr);
}

}  // namespace trovex
