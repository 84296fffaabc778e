/*
 * Turns samples into YCbCr or RGB planes and writes them as a lossy codestream that is not
 * XYB-encoded. The planes' neighbour differences are summed once into statistics, and from these
 * both base correlations are estimated and rounded through half precision. The encoder then
 * refills transparent pixels if asked, codes a modular frame, a VarDCT frame or both, and picks
 * one by route and size. The image header depends on that pick, so it is written only after the
 * frames exist in their own writers. The measured correlations are stored in the caller's lossy
 * settings before the VarDCT plan copies them.
 */
#include "frame/frame_modes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "check.h"
#include "f16.h"
#include "frame/extra_channels.h"
#include "frame/masked_refill.h"
#include "image_header.h"
#include "lossless/squeeze/quantize.h"
#include "quant_weights_frame.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {

namespace {

constexpr uint64_t TILE = 64;

// The nearest value half precision can hold, widened back, so the encoder works with a number that
// survives being stored in 16 bits.
float round_through_f16(float v) { return f16_to_f32(f32_to_f16(v)); }

}  // namespace

// A non-empty samples8 selects the 8-bit path, and `bits` and samples16 are then ignored. Samples
// beyond the first three of a pixel (or the first one for grey) are skipped by the stride. A
// failed allocation is returned to the caller as it is.
Fallible<Image3> coded_planes_of(std::span<const uint8_t> samples8, std::span<const uint16_t> samples16,
                                 uint32_t bits, uint32_t per_pixel, bool grey, uint8_t mode, uint64_t width,
                                 uint64_t height) {
  TROVEX_CHECK(mode == 1 || mode == 2, "XYB planes come from the opsin transform");
  const bool eight = !samples8.empty();
  const uint64_t n = width * height;
  TROVEX_CHECK(per_pixel >= (grey ? 1u : 3u) && (eight ? samples8.size() : samples16.size()) >= n * per_pixel,
               "the samples cover the image");
  Fallible<Image3> made = image3_try_new_unfilled(width, height);
  if (!made) return made;
  Image3 planes = made.take();
  float* p0 = planes.plane(0).f32();
  float* p1 = planes.plane(1).f32();
  float* p2 = planes.plane(2).f32();
  // 10-bit samples give 1023. Depths of 16 and more take the constant, because shifting a 32-bit
  // one by 32 would be undefined.
  const uint32_t max = eight ? 255u : (bits >= 16 ? 65535u : (1u << bits) - 1);
  const float maximum = static_cast<float>(max);
  const auto sample = [&](uint64_t i) -> float {
    if (eight) return static_cast<float>(samples8[i]) * 0.003921569f;
    return static_cast<float>(std::min<uint32_t>(samples16[i], max)) / maximum;
  };
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = i * per_pixel;
    const float r = sample(at);
    const float g = grey ? r : sample(at + 1);
    const float b = grey ? r : sample(at + 2);
    // The divisors are 2 x (1 - 0.114) and 2 x (1 - 0.299), which bring both colour differences
    // into [-0.5, 0.5]. Pure blue has y = 0.114, so plane 0 becomes 0.886 / 1.772 = 0.5. White
    // gives 0 in planes 0 and 2 and about 0.498 in plane 1.
    if (mode == 1) {
      const float y = 0.299f * r + 0.587f * g + 0.114f * b;
      p0[i] = (b - y) / 1.772f;
      p1[i] = y - 0.5019608f;
      p2[i] = (r - y) / 1.402f;
    } else {
      p0[i] = r;
      p1[i] = g;
      p2[i] = b;
    }
  }
  return planes;
}

// Visits each pixel once and pairs it with its right and lower neighbours, so no pair is counted
// twice. Tile counts round up: a width of 130 gives three columns, the last one 2 pixels wide.
PlaneGradientStatistics plane_gradient_statistics(const Image3& planes) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  const uint64_t tx = (w + TILE - 1) / TILE, ty = (h + TILE - 1) / TILE;
  PlaneGradientStatistics s;
  s.tiles.assign(tx * ty, {0.0, 0.0, 0.0});
  const float* px = planes.plane(0).f32();
  const float* py = planes.plane(1).f32();
  const float* pb = planes.plane(2).f32();
  // Adds one pair's products to the global sums and, unless `tile` is null, to that tile's sums
  // too.
  const auto add = [&](uint64_t a, uint64_t b, std::array<double, 3>* tile) {
    const double dx = static_cast<double>(px[b] - px[a]);
    const double dy = static_cast<double>(py[b] - py[a]);
    const double db = static_cast<double>(pb[b] - pb[a]);
    const double yy = dy * dy, xy = dx * dy, by = db * dy;
    s.global[0] += yy;
    s.global[1] += xy;
    s.global[2] += by;
    if (tile != nullptr) {
      (*tile)[0] += yy;
      (*tile)[1] += xy;
      (*tile)[2] += by;
    }
  };
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      std::array<double, 3>* tile = &s.tiles[(y / TILE) * tx + x / TILE];
      const uint64_t i = y * w + x;
      // Column 63 pairs with column 64 in the next tile, and (63 + 1) % 64 is 0, so that pair
      // reaches the global sums alone. The line below does the same for rows.
      if (x + 1 < w) add(i, i + 1, (x + 1) % TILE == 0 ? nullptr : tile);
      if (y + 1 < h) add(i, i + w, (y + 1) % TILE == 0 ? nullptr : tile);
    }
  }
  double tile_yy = 0.0;
  for (const auto& t : s.tiles) tile_yy += t[0];
  // Five percent of the mean tile's sum of squared plane 1 differences. The lower bound of 1 keeps
  // an image without tiles from dividing by zero.
  s.threshold = 0.05 * tile_yy / static_cast<double>(std::max<size_t>(s.tiles.size(), 1));
  return s;
}

float estimate_base_correlation(const PlaneGradientStatistics& stats, uint32_t channel, uint8_t mode) {
  TROVEX_CHECK(channel == 1 || channel == 2, "the base correlation of X (1) or B (2)");
  const double g = stats.global[0];
  // Written as a negated comparison so that a NaN sum also ends here, before the division.
  if (!(g > 0.0)) return 0.0f;
  const float b = std::clamp(static_cast<float>(stats.global[channel] / g), -4.0f, 4.0f);
  std::vector<float> ratios;
  for (const auto& t : stats.tiles) {
    // The threshold is never negative for finite sums, so a tile that passes this strict test has
    // a positive divisor.
    if (t[0] > stats.threshold) ratios.push_back(static_cast<float>(t[channel] / t[0]));
  }
  const auto outliers = [&](float v) {
    uint32_t count = 0;
    for (const float r : ratios) count += std::fabs(r - v) > 1.4f ? 1 : 0;
    return count;
  };
  const uint32_t at_b = outliers(b);
  // With 20 usable tiles, at least 3 must disagree before the search starts. With no usable tile
  // both sides are 0, so the global slope is returned.
  if (mode != 1 || !(static_cast<float>(at_b) > 0.1f * static_cast<float>(ratios.size()))) return b;
  // A starting distance of 0 means a grid value can displace the global slope only with strictly
  // fewer outliers. After that, ties go to the grid value nearer to the global slope, and at equal
  // distance to the lower one, which is met first.
  float best = b, best_distance = 0.0f;
  uint32_t best_outliers = at_b;
  // Steps of 1/64 from -4 (e = 0) through 0 (e = 256) to 4 (e = 512), the same range the global
  // slope is clamped to.
  for (int e = 0; e <= 512; ++e) {
    const float v = static_cast<float>(e) / 64.0f - 4.0f;
    const uint32_t o = outliers(v);
    const float dist = std::fabs(v - b);
    if (o < best_outliers || (o == best_outliers && dist < best_distance)) {
      best = v;
      best_outliers = o;
      best_distance = dist;
    }
  }
  return best;
}

CflParams coded_planes_base_correlation(const Image3& planes, uint8_t mode) {
  const PlaneGradientStatistics stats = plane_gradient_statistics(planes);
  CflParams p;
  p.base_correlation_x = round_through_f16(estimate_base_correlation(stats, 1, mode));
  p.base_correlation_b = round_through_f16(estimate_base_correlation(stats, 2, mode));
  p.color_factor = 84.0f;
  return p;
}

namespace {

// The image header of a codestream without XYB; the lossy modular frame's
// samples (and its alpha, when coded lossily) are 16-bit.
void write_coded_planes_header(const CodestreamSettings& settings, const AlphaPlane* alpha, bool modular,
                               bool alpha_16bit, WorkerScratch& scratch, BitWriter& writer) {
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput input;
  input.color_encoding = &settings.color_encoding;
  input.opsin = &opsin;
  input.alpha = alpha;
  // This is a view into the settings' own profile, which must stay alive until the metadata is
  // written below.
  if (settings.icc_profile.has_value()) input.icc_profile = std::span<const uint8_t>(*settings.icc_profile);
  input.intensity_target = settings.intensity_target;
  input.min_nits = settings.min_nits;
  input.linear_below = settings.linear_below;
  input.relative_to_max_display = settings.relative_to_max_display;
  input.lossless = false;
  input.xyb_encoded = false;
  input.grey = settings.grey;
  input.modular_frames = modular;
  // The flag takes effect only together with a modular frame; under a VarDCT frame it stays false
  // whatever the alpha's distance.
  input.alpha_16bit = modular && alpha_16bit;
  input.bit_depth_index = settings.bit_depth_index;
  input.orientation = settings.orientation;
  write_image_metadata(input, &scratch, writer);
}

}  // namespace

EncodeResult encode_coded_planes_image(Image3 coded, const Image3* linear, std::optional<AlphaPlane> alpha,
                                       const CodestreamSettings& settings, LossySettings& lossy,
                                       WorkerScratch& scratch, CodedPlanesReport* report) {
  const uint8_t mode = lossy.mode;
  TROVEX_CHECK(mode == 1 || mode == 2, "non-XYB frames carry their coded planes");
  ThreadPool& pool = lossy.pool;
  TROVEX_CHECK(!settings.lossless, "the lossy codestream is not lossless");
  // The sample copy further down treats each kind other than U8 as 16-bit, so I32 alpha has to be
  // refused here.
  TROVEX_CHECK(!alpha.has_value() || alpha->kind != AlphaPlane::Kind::I32, "lossy alpha holds integer samples");
  const uint64_t w = coded.xsize(), h = coded.ysize();
  const AlphaPlane* alpha_ptr = alpha.has_value() ? &*alpha : nullptr;
  // Colour under fully transparent pixels is free: refilled from its
  // neighbours, it costs the frame no edges.
  if (alpha_ptr != nullptr && settings.frame_switch) fill_masked_pixels(coded, *alpha_ptr);
  // Both frame kinds use this floored distance. The alpha's distance is passed on without the
  // floor.
  const float distance = std::max(settings.distance, 0.05f);
  // The alpha's distance, as the settings hold it: the options' (NaN 0,
  // clamped to [0, 25]) or the frame's, four times over.
  const float alpha_distance = lossy.alpha_distance;

  // The lossy modular frame: route 2 whenever it codes one, route 1 at the
  // tiers that weigh it.
  const bool weigh = settings.lossy_route == 1 &&
                     speed_profile_flag(settings.speed_tier, SpeedFlag::LossyModularCandidate);
  std::optional<BitWriter> modular;
  if (linear != nullptr && (settings.lossy_route == 2 || weigh)) {
    LossyModularInput in;
    in.colour_mode = mode;
    in.tier = settings.speed_tier;
    in.alpha_term = alpha_distance;
    in.pool = &pool;
    in.planes = &coded;
    in.grey = settings.grey;
    in.alpha = alpha_ptr;
    in.target_distance = distance;
    in.activity_image = linear;
    modular = encode_lossy_modular_frame(in, scratch);
  }

  std::optional<BitWriter> vardct;
  XybPlanes recon;
  // VarDCT is skipped only when route 2 already holds a modular frame. At least one of the two
  // frames therefore exists when the writer picks below, including when `linear` is null and no
  // modular frame was tried.
  if (!(modular.has_value() && settings.lossy_route == 2)) {
    // The frame's own matrix set and base correlations, both from its planes
    // (the measured base correlations replace the mode's defaults).
    lossy.cfl_params = coded_planes_base_correlation(coded, mode);
    // The adaptive field is measured on the picture's XYB planes (refilled
    // under transparent pixels as the coded planes are).
    XybPlanes field_planes;
    if (linear != nullptr && !settings.grey) {
      // The conversion overwrites its planes and `linear` is const, so it works on a copy.
      Image3 xyb = image3_clone(*linear);
      xyb_convert_planes(xyb, lossy.opsin_matrices.forward.data(), lossy.xyb_kernel, pool, pool.thread_count(),
                         scratch);
      if (alpha_ptr != nullptr && settings.frame_switch) fill_masked_pixels(xyb, *alpha_ptr);
      field_planes = planes_of(xyb);
    }
    VardctFramePlan plan;
    // The plan keeps only a pointer, so field_planes is declared outside the block above and lives
    // until the frame is coded. Grey images and calls without linear planes leave the plan's
    // pointer unset.
    if (!field_planes.planes[0].empty()) plan.field_planes = &field_planes;
    plan.matrices = frame_quant_params(lossy, coded);
    plan.colour_mode = mode;
    plan.cfl = lossy.cfl_params;
    plan.lossy = &lossy;
    plan.cv_judge_primary = settings.cv_judge_primary;
    plan.group_order = settings.group_order;
    std::vector<int32_t> alpha_samples;
    VardctAlphaOptions alpha_options;
    if (alpha_ptr != nullptr) {
      if (alpha_ptr->kind == AlphaPlane::Kind::U8) {
        alpha_samples.assign(alpha_ptr->u8.begin(), alpha_ptr->u8.end());
      } else {
        alpha_samples.assign(alpha_ptr->u16.begin(), alpha_ptr->u16.end());
      }
      alpha_options.bit_depth = alpha_ptr->kind == AlphaPlane::Kind::U8 ? 8 : alpha_ptr->bit_depth;
      alpha_options.distance = alpha_distance;
      alpha_options.tier = settings.speed_tier;
      // The alpha search needs one of the two slow tiers, and the fastest decoding setting turns
      // it off even there.
      alpha_options.search = (settings.speed_tier == SpeedTier::Slow || settings.speed_tier == SpeedTier::ExtraSlow) &&
                             settings.decoding_speed != DecodingSpeed::Fastest;
    }
    const XybPlanes planes = planes_of(coded);
    const std::vector<uint32_t> pass_shifts = resolve_pass_shifts(settings);
    BitWriter frame;
    // The reconstruction is requested only when a report will carry it. A returned message ends
    // the encode as an invalid option, before any codestream bytes are written.
    const std::optional<std::string> failed =
        encode_vardct_frame(planes, alpha_ptr != nullptr ? &alpha_samples : nullptr, distance, scratch, frame,
                            report != nullptr ? &recon : nullptr, &plan, pass_shifts, settings.speed_tier, nullptr,
                            true, false, alpha_ptr != nullptr ? &alpha_options : nullptr, &pool, &coded,
                            settings.frame_controls);
    if (failed) return EncodeError::InvalidOption{*failed};
    vardct = std::move(frame);
  }

  // Route 1 keeps the modular frame only when the VarDCT frame is more than
  // 1.08 times its size.
  bool use_modular = modular.has_value() && settings.lossy_route == 2;
  // Applies when both frames were coded. Against a modular size of 1000, a VarDCT frame of 1050 is
  // kept and one of 1100 loses to the modular frame. With a single frame, the value set above
  // already names the right one.
  if (modular.has_value() && vardct.has_value()) {
    use_modular = static_cast<double>(vardct->total) > 1.08 * static_cast<double>(modular->total);
  }
  BitWriter writer = BitWriter::codestream();
  write_size_header(w, h, writer);
  // The header declares the sample depth of the frame that follows, so it must be given the final
  // choice.
  write_coded_planes_header(settings, alpha_ptr, use_modular, alpha_distance > 0.0f, scratch, writer);
  bit_writer_append(writer, use_modular ? *modular : *vardct);
  writer.zero_pad_to_byte();
  if (report != nullptr) {
    report->modular = use_modular;
    report->reconstruction = use_modular ? XybPlanes{} : std::move(recon);
  }
  return finish_codestream(writer.take_bytes(), settings, alpha_ptr);
}

}  // namespace trovex
