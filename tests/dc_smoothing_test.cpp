// Refinements of the quantised DC planes and the decoder's DC image: B
// following the Y error, flat-area smoothing, the halved-step search, and
// the adaptive-smoothing decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "external_tools.h"
#include "frame/dc_groups.h"
#include "frame/dc_smoothing.h"
#include "frame/frame_params.h"
#include "image.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

DcGroupAnalysis group_of(uint64_t w, uint64_t h, bool with_source) {
  DcGroupAnalysis g;
  for (auto& p : g.quantized) p = DcPlane<int16_t>(w, h);
  if (with_source) {
    for (auto& s : g.source) s = DcPlane<float>(w, h);
  }
  return g;
}

Image3 image_of(uint64_t w, uint64_t h, float x, float y, float b) {
  Image3 im(ImagePlane(w, h), ImagePlane(w, h), ImagePlane(w, h));
  const float v[3] = {x, y, b};
  for (size_t c = 0; c < 3; ++c) std::fill(im.plane(c).f32(), im.plane(c).f32() + w * h, v[c]);
  return im;
}

TEST(DcRounding, HalfAwayFromZeroAndClamped) {
  struct Case {
    float v;
    int16_t r;
  };
  for (const Case& c : {Case{2.5f, 3}, Case{-2.5f, -3}, Case{2.4999f, 2}, Case{0.0f, 0}, Case{1e9f, 32767},
                        Case{-1e9f, -32768}, Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    EXPECT_EQ(dc_round_to_i16(c.v), c.r) << c.v;
  }
}

TEST(RequantizeBDc, FollowsThreeQuartersOfTheYErrorOrDoesNothing) {
  const FrameParams params = frame_params_from_distance(1.0f);
  std::vector<DcGroupAnalysis> groups;
  groups.push_back(group_of(6, 5, true));
  groups.push_back(group_of(6, 5, false));
  for (auto& g : groups) std::fill(g.quantized[DC_B].samples.begin(), g.quantized[DC_B].samples.end(), 9);
  EXPECT_FALSE(requantize_b_dc(groups, params, 0, 1.0f, 84.0f));
  for (const auto& g : groups) {
    for (int16_t v : g.quantized[DC_B].samples) ASSERT_EQ(v, 9);
  }
  EXPECT_TRUE(requantize_b_dc(std::span<DcGroupAnalysis>(), params, 0, 1.0f, 84.0f));

  groups.pop_back();
  DcGroupAnalysis& g = groups[0];
  const DcSteps s = dc_steps(params, 0, DcCflParams{0.0f, 1.0f, 84.0f});
  for (size_t i = 0; i < 30; ++i) {
    g.source[DC_Y]->samples[i] = 0.01f * static_cast<float>(i);
    g.quantized[DC_Y].samples[i] = static_cast<int16_t>(std::lround(g.source[DC_Y]->samples[i] / s.step[DC_Y]));
    g.source[DC_B]->samples[i] = 0.2f - 0.003f * static_cast<float>(i);
  }
  ASSERT_TRUE(requantize_b_dc(groups, params, 0, 1.0f, 84.0f));
  for (size_t i = 0; i < 30; ++i) {
    const float yq = g.quantized[DC_Y].samples[i];
    const float b = (g.quantized[DC_B].samples[i] + s.cfl_b * yq) * s.step[DC_B];
    const float want = g.source[DC_B]->samples[i] + 0.75f * (yq * s.step[DC_Y] - g.source[DC_Y]->samples[i]);
    EXPECT_LE(std::fabs(b - want), 0.5f * s.step[DC_B] + 1e-6f) << i;
  }
}

TEST(SmoothFlatDc, ConstantImageTakesTheMeanOnInteriorBlocksOnly) {
  const FrameParams params = frame_params_from_distance(1.0f);
  const DcCflParams cfl{0.0f, 1.0f, 84.0f};
  // 5 x 4 blocks from a 37 x 30 image (the last column of blocks is partial).
  const DcGrid grid{5, 4, 1};
  const Image3 xyb = image_of(37, 30, 0.01f, 0.5f, 0.3f);
  std::vector<DcGroupAnalysis> groups;
  groups.push_back(group_of(5, 4, false));
  for (size_t i = 0; i < 20; ++i) groups[0].quantized[DC_Y].samples[i] = 40;
  smooth_flat_dc(grid, xyb, groups, params, 0, cfl, false);
  const DcSteps s = dc_steps(params, 0, cfl);
  const int16_t x = dc_round_to_i16(0.01f / s.step[DC_X] - s.cfl_x * 40.0f);
  const int16_t b = dc_round_to_i16(0.3f / s.step[DC_B] - s.cfl_b * 40.0f);
  for (uint64_t by = 0; by < 4; ++by) {
    for (uint64_t bx = 0; bx < 5; ++bx) {
      const bool interior = bx > 0 && bx < 4 && by > 0 && by < 3;
      EXPECT_EQ(groups[0].quantized[DC_X].samples[by * 5 + bx], interior ? x : 0) << bx << "," << by;
      EXPECT_EQ(groups[0].quantized[DC_B].samples[by * 5 + bx], interior ? b : 0) << bx << "," << by;
    }
  }
  // A grid two blocks wide changes nothing.
  std::vector<DcGroupAnalysis> narrow;
  narrow.push_back(group_of(2, 4, false));
  smooth_flat_dc(DcGrid{2, 4, 1}, image_of(16, 30, 0.01f, 0.5f, 0.3f), narrow, params, 0, cfl, false);
  for (int16_t v : narrow[0].quantized[DC_X].samples) EXPECT_EQ(v, 0);
}

// Source X and B DC of a 40 x 30 grid (smooth ramps, with large noise when
// `noisy`), quantised at the frame's steps, then moved off by up to +-3
// steps when `jitter`.
std::vector<DcGroupAnalysis> sourced_groups(const FrameParams& params, bool noisy, bool jitter = false) {
  std::vector<DcGroupAnalysis> groups;
  groups.push_back(group_of(40, 30, true));
  DcGroupAnalysis& g = groups[0];
  const DcSteps s = dc_steps(params, 0, DcCflParams{0.0f, 1.0f, 84.0f});
  for (uint64_t y = 0; y < 30; ++y) {
    for (uint64_t x = 0; x < 40; ++x) {
      const size_t i = y * 40 + x;
      const float n = noisy ? static_cast<float>(test_tools::hash32(static_cast<uint32_t>(i)) % 101) - 50.0f : 0.0f;
      g.source[DC_X]->samples[i] = (0.37f * x + 0.21f * y + n) * s.step[DC_X];
      g.source[DC_B]->samples[i] = (0.13f * x - 0.29f * y + n) * s.step[DC_B];
      g.source[DC_Y]->samples[i] = 0.0f;
      for (int c : {DC_X, DC_B}) {
        const int j = jitter ? static_cast<int>(test_tools::hash32(static_cast<uint32_t>(i * 3 + c)) % 7) - 3 : 0;
        g.quantized[c].samples[i] = static_cast<int16_t>(dc_round_to_i16(g.source[c]->samples[i] * s.inv_step[c]) + j);
      }
    }
  }
  return groups;
}

TEST(DcRequantizationSearch, KeepsOrHalvesTheMultipliers) {
  const DcCflParams cfl{0.0f, 1.0f, 84.0f};
  const DcGrid grid{40, 30, 1};
  {
    // Large noise: a halved step costs more bits than the shrink saves, so
    // no candidate wins and nothing changes.
    FrameParams params = frame_params_from_distance(1.0f);
    std::vector<DcGroupAnalysis> groups = sourced_groups(params, true);
    const std::vector<int16_t> x = groups[0].quantized[DC_X].samples, b = groups[0].quantized[DC_B].samples;
    const FrameParams before = params;
    search_dc_requantization(grid, groups, params, 0, cfl, false);
    EXPECT_EQ(params.lf_mult_x, before.lf_mult_x);
    EXPECT_EQ(params.lf_mult_b, before.lf_mult_b);
    EXPECT_EQ(groups[0].quantized[DC_X].samples, x);
    EXPECT_EQ(groups[0].quantized[DC_B].samples, b);
  }
  {
    // Samples that scatter around smooth targets: the re-quantisation of the
    // targets at the halved step costs fewer bits and errs less; the
    // multipliers halve and the new samples dequantise closer to the source.
    FrameParams params = frame_params_from_distance(1.0f);
    std::vector<DcGroupAnalysis> groups = sourced_groups(params, false, true);
    const FrameParams before = params;
    const std::vector<int16_t> old_x = groups[0].quantized[DC_X].samples;
    search_dc_requantization(grid, groups, params, 0, cfl, false);
    EXPECT_EQ(params.lf_mult_x, 0.5f * before.lf_mult_x);
    EXPECT_EQ(params.lf_mult_b, 0.5f * before.lf_mult_b);
    const DcSteps s_old = dc_steps(before, 0, cfl), s_new = dc_steps(params, 0, cfl);
    double e_old = 0.0, e_new = 0.0;
    for (size_t i = 0; i < old_x.size(); ++i) {
      const double src = groups[0].source[DC_X]->samples[i];
      e_old += std::pow(old_x[i] * s_old.step[DC_X] - src, 2);
      e_new += std::pow(groups[0].quantized[DC_X].samples[i] * s_new.step[DC_X] - src, 2);
    }
    EXPECT_LT(e_new, e_old);
  }
  {
    // Without B source planes the search does nothing.
    FrameParams params = frame_params_from_distance(1.0f);
    std::vector<DcGroupAnalysis> groups = sourced_groups(params, false);
    groups[0].source[DC_B].reset();
    const FrameParams before = params;
    search_dc_requantization(grid, groups, params, 0, cfl, false);
    EXPECT_EQ(params.lf_mult_x, before.lf_mult_x);
  }
}

TEST(DcSmoothingDecision, SkipUnlessSmoothingHelps) {
  const FrameParams params = frame_params_from_distance(1.0f);
  const DcCflParams cfl{0.0f, 1.0f, 84.0f};
  auto scratch = worker_scratch_new(false);
  // Too small, and all zero: skip.
  std::vector<DcGroupAnalysis> small;
  small.push_back(group_of(2, 9, false));
  EXPECT_TRUE(decide_skip_dc_smoothing(nullptr, 1, *scratch, image_of(16, 72, 0, 0, 0), DcGrid{2, 9, 1}, small,
                                       params, 0, cfl));
  std::vector<DcGroupAnalysis> zero;
  zero.push_back(group_of(9, 9, false));
  EXPECT_TRUE(decide_skip_dc_smoothing(nullptr, 1, *scratch, image_of(72, 72, 0, 0, 0), DcGrid{9, 9, 1}, zero,
                                       params, 0, cfl));

  // A smooth Y ramp quantised with a coarse step: smoothing pulls the DC
  // toward the block means, so decoders should smooth; the decoded DC image
  // is then the smoothed one. The same result with a pool.
  const uint64_t W = 34, H = 300;
  Image3 xyb = image_of(8 * W, 8 * H, 0, 0, 0);
  const DcSteps s = dc_steps(params, 0, cfl);
  for (uint64_t y = 0; y < 8 * H; ++y) {
    for (uint64_t x = 0; x < 8 * W; ++x) xyb.plane(1).row_f32(y)[x] = s.step[DC_Y] * (0.13f * x + 0.05f * y) / 8.0f;
  }
  std::vector<DcGroupAnalysis> ramp;
  ramp.push_back(group_of(W, H, false));
  for (uint64_t by = 0; by < H; ++by) {
    for (uint64_t bx = 0; bx < W; ++bx) {
      float m = 0.0f;
      for (int l = 0; l < 8; ++l) {
        for (int k = 0; k < 8; ++k) m += xyb.plane(1).row_f32(8 * by + l)[8 * bx + k];
      }
      ramp[0].quantized[DC_Y].samples[by * W + bx] = dc_round_to_i16(m / 64.0f / s.step[DC_Y]);
    }
  }
  const DcGrid grid{W, H, 1};
  EXPECT_FALSE(decide_skip_dc_smoothing(nullptr, 1, *scratch, xyb, grid, ramp, params, 0, cfl));
  ThreadPool pool = thread_pool_new(4);
  EXPECT_FALSE(decide_skip_dc_smoothing(&pool, 4, *scratch, xyb, grid, ramp, params, 0, cfl));
  const Image3 plain = reconstruct_decoded_dc(grid, ramp, params, 0, cfl, true);
  const Image3 smooth = reconstruct_decoded_dc(grid, ramp, params, 0, cfl, false);
  size_t changed = 0;
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      const bool border = x == 0 || y == 0 || x + 1 == W || y + 1 == H;
      const float a = plain.plane(1).row_f32(y)[x], b = smooth.plane(1).row_f32(y)[x];
      if (border) {
        ASSERT_EQ(a, b);
      }
      changed += a != b;
    }
  }
  EXPECT_GT(changed, 0u);
}

}  // namespace
}  // namespace trovex
