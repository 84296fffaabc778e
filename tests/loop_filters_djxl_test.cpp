// The encoder's models of the decoder's restoration filters against djxl.
// A lossless modular frame carries its samples exactly, so with the
// smoothing or the edge-preserving filter switched on in its header, djxl's
// output must equal our model applied to those samples (within the 16-bit
// rounding of djxl's output).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cell_layer.h"
#include "codestream.h"
#include "epf_filter.h"
#include "epf_filter/stream.h"
#include "external_tools.h"
#include "f16.h"
#include "frame/modular.h"
#include "input_preparation.h"
#include "kernels.h"
#include "smoothing_model.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

using Pattern = std::function<std::array<float, 3>(size_t, size_t)>;

// Calls the pattern once per pixel and spreads its three values over the planes, so a pattern that
// relates its channels, as "edges" does, stays consistent at each position.
Image3 frame_of(size_t w, size_t h, const Pattern& f) {
  Image3 img = image3_new(w, h);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const auto v = f(x, y);
      for (size_t c = 0; c < 3; ++c) img.plane(c).row_f32(y)[x] = v[c];
    }
  }
  return img;
}

// Depends on position and salt alone, so each run sees the same picture, and another salt gives
// another channel its own field. The remainder keeps the result between 0 and 0.999 in steps of
// 0.001: a hash ending in 456 gives 0.456.
float noise(size_t x, size_t y, uint32_t salt) {
  return static_cast<float>(hash32(static_cast<uint32_t>(x * 7919 + y * 104729) ^ salt) % 1000) / 1000.0f;
}

struct PatternCase {
  const char* name;
  size_t w, h;
  Pattern f;
};

// Built once on the first call, so the references the tests hold into it stay valid. Two tests
// pick the textured case as patterns()[3], so a new case belongs at the end. In each case at least
// one side is not a multiple of 8, which leaves partly filled blocks at the frame's edge.
const std::vector<PatternCase>& patterns() {
  static const std::vector<PatternCase> cases = {
      {"flat", 24, 19, [](size_t, size_t) { return std::array<float, 3>{0.25f, 0.5f, 0.75f}; }},
      {"gradient", 37, 30,
       [](size_t x, size_t y) {
         return std::array<float, 3>{x / 37.0f, y / 30.0f, (x + y) / 67.0f};
       }},
      {"edges", 40, 33,
       [](size_t x, size_t y) {
         // Tiles of 5 x 7 pixels put these edges at x = 5, 10, ... 35 and y = 7, 14, 21, 28, none
         // of them on the filter's 8-pixel block grid.
         const bool a = (x / 5 + y / 7) % 2 == 0;
         return std::array<float, 3>{a ? 0.9f : 0.1f, a ? 0.2f : 0.7f, (x > 20) ? 0.6f : 0.3f};
       }},
      {"textured", 45, 27,
       [](size_t x, size_t y) {
         // The terms keep the values inside [0, 1], so quantising does not clip them: the second
         // plane peaks just below 0.5 + 44 / 90, about 0.99.
         return std::array<float, 3>{0.5f + 0.3f * noise(x, y, 1) - 0.15f, noise(x, y, 2) * 0.5f + x / 90.0f,
                                     0.4f + 0.2f * noise(x, y, 3)};
       }},
  };
  return cases;
}

// The frame's samples as 16-bit integers, and back as the decoder sees them
// (sample / 65535), so the model and the decoder filter the same values.
Image3 quantised(const Image3& frame, Image3* integers) {
  Image3 out = image3_new(frame.xsize(), frame.ysize());
  if (integers != nullptr) *integers = image3_new(frame.xsize(), frame.ysize());
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < frame.plane(c).size(); ++i) {
      // Clamping first bounds q to 0..65535, the range of a 16-bit sample.
      const float v = std::clamp(frame.plane(c).f32()[i], 0.0f, 1.0f);
      // For example 0.25 becomes 16383.75, rounds to 16384 and is handed back as about 0.250004.
      const int32_t q = static_cast<int32_t>(std::lround(v * 65535.0f));
      out.plane(c).f32()[i] = static_cast<float>(q) / 65535.0f;
      if (integers != nullptr) integers->plane(c).i32()[i] = q;
    }
  }
  return out;
}

// A 16-bit image's codestream whose one modular frame carries `filter`.
std::vector<uint8_t> encode_with_filter(const Image3& frame, const RestorationFilterFields& filter) {
  // Only the integers are wanted here. Callers pass frames that are already quantised, and
  // rounding those again gives the same integers.
  Image3 planes;
  quantised(frame, &planes);
  // YCoCg-R is a reversible integer transform, so it costs no precision; it works in place, before
  // the planes are moved into the encoder.
  ycocg_r_forward(planes);
  CodestreamSettings settings = codestream_settings_default(1.0f);
  settings.lossless = true;
  settings.bit_depth_index = 3;  // 16-bit samples
  settings.num_threads = 1;
  settings.lossless_forced_predictor = 0;
  // The settings keep a pointer, so the filter must outlive the encode call below; a temporary
  // passed by the caller does.
  settings.lossless_restoration_filter = &filter;
  EncodeResult r = encode_lossless_codestream(std::move(planes), std::nullopt, 16, settings);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed encode is
  // recorded and an empty stream returned.
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.take_bytes() : std::vector<uint8_t>{};
}

// djxl's 16-bit output as floats in [0, 1]: within 0.5 / 65535 of the
// decoder's float result.
Image3 djxl_decode(const std::vector<uint8_t>& bytes, const std::string& tag) {
  ScratchDir dir("trovex_filters_djxl");
  const fs::path jxl = dir / (tag + ".jxl"), ppm = dir / (tag + ".ppm");
  write_file(jxl, bytes);
  Image3 out;
  Pnm pnm;
  EXPECT_TRUE(djxl_to_pnm(jxl, ppm, 16)) << tag;
  if (!read_pnm(ppm, pnm) || pnm.channels != 3) {
    ADD_FAILURE() << tag << ": no decoded image";
    return out;
  }
  out = image3_new(pnm.width, pnm.height);
  for (size_t i = 0; i < size_t(pnm.width) * pnm.height; ++i) {
    for (size_t c = 0; c < 3; ++c) out.plane(c).f32()[i] = pnm.samples[3 * i + c] / 65535.0f;
  }
  return out;
}

float max_difference(const Image3& a, const Image3& b) {
  EXPECT_EQ(a.xsize(), b.xsize());
  EXPECT_EQ(a.ysize(), b.ysize());
  // Infinity fails any upper bound the caller tests, and returning here avoids indexing planes of
  // different sizes.
  if (a.xsize() != b.xsize() || a.ysize() != b.ysize()) return INFINITY;
  float m = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < a.plane(c).size(); ++i) m = std::max(m, std::fabs(a.plane(c).f32()[i] - b.plane(c).f32()[i]));
  }
  return m;
}

// The baseline for the filter tests: exact equality can be asked for because both sides divide the
// same integer by 65535.
TEST(FiltersAgainstDecoder, UnfilteredFloatFrameComesBackExactly) {
  const PatternCase& p = patterns()[3];
  const Image3 frame = quantised(frame_of(p.w, p.h, p.f), nullptr);
  const Image3 decoded = djxl_decode(encode_with_filter(frame, {}), "plain");
  EXPECT_EQ(max_difference(decoded, frame), 0.0f);
}

TEST(FiltersAgainstDecoder, SmoothingMatches) {
  for (const PatternCase& p : patterns()) {
    const Image3 frame = quantised(frame_of(p.w, p.h, p.f), nullptr);
    RestorationFilterFields filter;
    filter.gaborish = true;
    // Rules out the one-bit all_default form, which stands for smoothing plus two edge-preserving
    // passes, whereas the model below only smooths.
    filter.allow_all_default = false;
    const Image3 decoded = djxl_decode(encode_with_filter(frame, filter), p.name);
    const Image3 model = gaborish_smooth_copy(frame);
    EXPECT_LE(max_difference(decoded, model), 1e-4f) << p.name;
    // Guards against a comparison that passes because nothing was filtered: the change must be 500
    // times the tolerance. The flat pattern could not show this.
    if (std::string(p.name) == "textured") {
      EXPECT_GT(max_difference(model, frame), 0.05f);
    }
  }
}

// The model must use the rounded value too: 3.6 is not a half float and is read back as
// 3.599609375.
float as_read(float v) { return f16_to_f32(f32_to_f16(v)); }  // the header holds 16 bits

// Our filter with every block at the frame's one sigma, as modular frames
// signal it, in `bands` bands.
Image3 modelled_epf(const Image3& frame, const RestorationFilterFields& filter, size_t bands) {
  EpfFilterParams params;
  params.iterations = filter.epf_iterations;
  if (filter.channel_scales) {
    for (size_t c = 0; c < 3; ++c) params.channel_scale[c] = as_read((*filter.channel_scales)[c]);
  }
  // Without custom values the defaults of EpfFilterParams stand.
  if (filter.sigma_custom) {
    params.pass0_sigma_scale = as_read(filter.pass0_sigma_scale);
    params.pass2_sigma_scale = as_read(filter.pass2_sigma_scale);
    params.border_sad_mul = as_read(filter.border_sad_mul);
  }
  // Rounded up so that partial blocks get an entry: 45 x 27 pixels need 6 x 4.
  const size_t blocks_x = (frame.xsize() + 7) / 8, blocks_y = (frame.ysize() + 7) / 8;
  std::vector<float> inverse_sigma(blocks_x * blocks_y, EPF_SIGMA_FACTOR / as_read(filter.modular_sigma));
  Image3 out = image3_new(frame.xsize(), frame.ysize());
  const std::vector<EpfPass> passes = epf_pass_list(params);
  // The band count reaches the filter only as the size of this vector.
  std::vector<EpfBandScratch> band_scratch(bands);
  ThreadPool pool = thread_pool_new(4);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  filter_epf_bands(frame, out, inverse_sigma, blocks_x, params, passes, epf_kernels(), band_scratch, pool, 4,
                   *scratch);
  return out;
}

struct EpfCase {
  uint32_t iterations;
  float sigma;
  std::optional<std::array<float, 3>> channel_scales;
  std::optional<std::array<float, 3>> sigma_scales;
};

TEST(FiltersAgainstDecoder, EdgePreservingFilterMatches) {
  const std::vector<EpfCase> cases = {
      {1, 8.0f, {}, {}},
      {1, 40.0f, {}, {}},
      {2, 8.0f, {}, {}},
      {2, 40.0f, {}, {}},
      {3, 8.0f, {}, {}},
      {3, 40.0f, {}, {}},
      {3, 20.0f, std::array<float, 3>{5.0f, 5.0f, 2.5f}, std::array<float, 3>{3.6f, 4.0f, 0.5f}},
      {2, 0.25f, {}, {}},  // below the filter's smallest sigma: nothing changes
  };
  float largest_change = 0.0f;
  for (const EpfCase& e : cases) {
    RestorationFilterFields filter;
    filter.epf_iterations = e.iterations;
    filter.modular_sigma = e.sigma;
    filter.channel_scales = e.channel_scales;
    // modelled_epf reads the three values only when sigma_custom is set; their order is pass 0,
    // pass 2, border.
    if (e.sigma_scales) {
      filter.sigma_custom = true;
      filter.pass0_sigma_scale = (*e.sigma_scales)[0];
      filter.pass2_sigma_scale = (*e.sigma_scales)[1];
      filter.border_sad_mul = (*e.sigma_scales)[2];
    }
    for (const PatternCase& p : patterns()) {
      const Image3 frame = quantised(frame_of(p.w, p.h, p.f), nullptr);
      // Sigma is scaled by 100 before truncation so that 0.25 shows as 25 and not as 0.
      const std::string tag = std::string(p.name) + "_" + std::to_string(e.iterations) + "_" +
                              std::to_string(static_cast<int>(e.sigma * 100));
      const Image3 decoded = djxl_decode(encode_with_filter(frame, filter), tag);
      const Image3 model = modelled_epf(frame, filter, 3);
      EXPECT_LE(max_difference(decoded, model), 1e-4f) << tag;
      // Skipped blocks are copied, not averaged, so the match must be exact.
      if (e.sigma < 0.3f) {
        EXPECT_EQ(max_difference(model, frame), 0.0f) << tag;
      }
      largest_change = std::max(largest_change, max_difference(model, frame));
    }
  }
  EXPECT_GT(largest_change, 0.1f);  // the cases filter visibly
}

// The single all_default bit and the same defaults written field by field
// decode alike: smoothing, then two filter passes at sigma 1.
TEST(FiltersAgainstDecoder, DefaultFieldsDecodeLikeAllDefault) {
  const PatternCase& p = patterns()[3];
  const Image3 frame = quantised(frame_of(p.w, p.h, p.f), nullptr);
  RestorationFilterFields filter;
  filter.gaborish = true;
  filter.epf_iterations = 2;
  // If these fields were not the defaults, the first encode would not use the short form and the
  // comparison would prove nothing.
  ASSERT_TRUE(restoration_filter_is_default(filter, true));
  const std::vector<uint8_t> short_form = encode_with_filter(frame, filter);
  filter.allow_all_default = false;
  const std::vector<uint8_t> long_form = encode_with_filter(frame, filter);
  // Different bytes show that the two header forms were really written.
  EXPECT_NE(short_form, long_form);
  const Image3 a = djxl_decode(short_form, "all_default"), b = djxl_decode(long_form, "fields");
  EXPECT_EQ(max_difference(a, b), 0.0f);
  // The order of the nesting matters: the edge-preserving filter takes the smoothed frame as its
  // input.
  EXPECT_LE(max_difference(a, modelled_epf(gaborish_smooth_copy(frame), filter, 2)), 1e-4f);
}

}  // namespace
}  // namespace trovex
