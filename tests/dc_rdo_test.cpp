// Rate-distortion passes over the X and B DC: the X multiplier search and
// the row trellis.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "entropy/estimate.h"
#include "external_tools.h"
#include "f16.h"
#include "frame/dc_groups.h"
#include "frame/dc_rdo.h"
#include "frame/dc_smoothing.h"
#include "frame/dc_tokens.h"
#include "frame/frame_params.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// A w x h group with source planes: X and B a ramp of slope `slope` steps
// per block plus noise of `noise` steps, Y quantised from a ramp; X and B
// quantised as the frame quantises them.
DcGroupAnalysis sourced_group(const FrameParams& p, uint64_t w, uint64_t h, float slope, float noise, uint32_t seed) {
  // Y has to be filled before B at each sample, because both the B source and its quantised value
  // use the Y value already rounded.
  DcGroupAnalysis g;
  for (auto& q : g.quantized) q = DcPlane<int16_t>(w, h);
  for (auto& s : g.source) s = DcPlane<float>(w, h);
  // priced() asks for its steps with these same chroma-from-luma values; other values there would
  // measure the distortion against a different target than the one quantised here.
  const DcSteps s = dc_steps(p, 0, DcCflParams{0.0f, 1.0f, 84.0f});
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      // The hash remainder 0..999 maps to -1..0.998, so a remainder of 750 adds half of `noise`.
      // Hashing index plus seed makes a group repeatable, while another seed gives other noise.
      const float n = noise * (static_cast<float>(test_tools::hash32(static_cast<uint32_t>(i + seed)) % 1000) / 500.0f - 1.0f);
      g.source[DC_Y]->samples[i] = (0.5f * x + 0.25f * y) * s.step[DC_Y];
      g.quantized[DC_Y].samples[i] = dc_round_to_i16(g.source[DC_Y]->samples[i] * s.inv_step[DC_Y]);
      // Sources are stored in sample units, so the pattern is built in steps and scaled: slope 0.3
      // at x = 10, y = 10 gives 0.3 * 17 = 5.1 steps before noise.
      g.source[DC_X]->samples[i] = (slope * (x + 0.7f * y) + n) * s.step[DC_X];
      // The luma share added here is the one subtracted again when B is quantised, so the residual
      // left to round is just the ramp plus noise.
      g.source[DC_B]->samples[i] = (slope * (0.3f * x - y) + n) * s.step[DC_B] +
                                   s.cfl_b * g.quantized[DC_Y].samples[i] * s.step[DC_B];
      g.quantized[DC_X].samples[i] = dc_round_to_i16(g.source[DC_X]->samples[i] * s.inv_step[DC_X]);
      g.quantized[DC_B].samples[i] =
          dc_round_to_i16(g.source[DC_B]->samples[i] * s.inv_step[DC_B] - s.cfl_b * g.quantized[DC_Y].samples[i]);
    }
  }
  return g;
}

// The weight is pinned at 0.04 for distances 0.5 and 1 and at 0.15 for 2 and 7. The last line
// gives the X weight at distance 1, which is 1.5 times the plain one.
TEST(DcRdo, RateWeights) {
  EXPECT_FLOAT_EQ(dc_rdo_lambda(0.5f), 0.04f);
  EXPECT_FLOAT_EQ(dc_rdo_lambda(1.0f), 0.04f);
  EXPECT_FLOAT_EQ(dc_rdo_lambda(2.0f), 0.15f);
  EXPECT_FLOAT_EQ(dc_rdo_lambda(7.0f), 0.15f);
  EXPECT_FLOAT_EQ(1.5f * dc_rdo_lambda(1.0f), 0.06f);
}

// Distortion plus weight times the weighted-predictor token bits of one
// channel over all groups: the price the trellis pass is kept by.
double priced(const std::vector<DcGroupAnalysis>& groups, const FrameParams& p, int c, float weight, double* bits) {
  const DcSteps s = dc_steps(p, 0, DcCflParams{0.0f, 1.0f, 84.0f});
  DcTokenHistograms h;
  double dist = 0.0;
  for (const DcGroupAnalysis& g : groups) {
    // One histogram set gathers every group, so the bits are those of shared statistics and a
    // change in one group can alter the price of the others.
    histogram_dc_group_tokens(h, dc_plane_view(g.quantized[c]));
    for (size_t i = 0; i < g.quantized[c].samples.size(); ++i) {
      const float yq = g.quantized[DC_Y].samples[i];
      // The target is the unrounded value in steps, for B after the quantised luma share is taken
      // off. A target of 2.4 coded as 2 adds 0.16 to the distortion.
      const float t = c == DC_X ? g.source[c]->samples[i] * s.inv_step[DC_X]
                                : g.source[c]->samples[i] * s.inv_step[DC_B] - yq * s.cfl_b;
      dist += std::pow(static_cast<double>(t) - g.quantized[c].samples[i], 2);
    }
  }
  *bits = token_histograms_cost_bits(h);
  return dist + weight * *bits;
}

// Two groups of unequal width go through the pass together, at a distance from each end of the
// rate weight and with light and heavy noise.
TEST(DcRdo, NeverRaisesThePricedCostAndLeavesY) {
  for (float d : {1.0f, 3.0f}) {
    for (float noise : {0.6f, 3.0f}) {
      const FrameParams p = frame_params_from_distance(d);
      std::vector<DcGroupAnalysis> groups;
      groups.push_back(sourced_group(p, 37, 23, 0.3f, noise, 1));
      groups.push_back(sourced_group(p, 19, 23, 0.1f, noise, 2));
      // The pass revises the groups in place, so the state to compare against must be copied
      // first.
      const std::vector<DcGroupAnalysis> before = groups;
      optimize_dc_rdo(groups, p, DcRdoCfl{0.0f, 1.0f, 84.0f, 0}, false);
      const float lambda = dc_rdo_lambda(d);
      bool any_change = false;
      for (int c : {DC_X, DC_B}) {
        // X bits weigh half as much again as B bits: at distance 3 that is 0.225 against 0.15.
        const float w = c == DC_X ? 1.5f * lambda : lambda;
        double bits_before = 0.0, bits_after = 0.0;
        const double j_before = priced(before, p, c, w, &bits_before);
        const double j_after = priced(groups, p, c, w, &bits_after);
        bool changed = false;
        // Change is collected over both groups because the price is a joint one; a single group
        // judged alone could look worse.
        for (size_t k = 0; k < groups.size(); ++k) changed |= groups[k].quantized[c].samples != before[k].quantized[c].samples;
        if (changed) {
          // A revision has to save more than 8 bits as well as lower the total price. A channel
          // left as it was has nothing to prove.
          EXPECT_LT(bits_after + 8.0, bits_before) << d << " " << noise << " channel " << c;
          EXPECT_LT(j_after, j_before) << d << " " << noise << " channel " << c;
        }
        any_change |= changed;
      }
      // B's target is built from the quantised Y, so a moved Y would shift what B is measured
      // against.
      for (size_t k = 0; k < groups.size(); ++k) EXPECT_EQ(groups[k].quantized[DC_Y].samples, before[k].quantized[DC_Y].samples);
      // Without this the test would also pass if the trellis never changed a sample; coarse steps
      // with light noise are where it must find a saving.
      if (d == 3.0f && noise == 0.6f) {
        EXPECT_TRUE(any_change) << "the trellis found nothing to save";
      }
    }
  }
}

// On a pool the X and B passes run side by side; the planes are those of
// the calling thread alone.
TEST(DcRdo, APoolRevisesAsOneThreadDoes) {
  ThreadPool pool = thread_pool_new(4);
  const EntropyPool workers{&pool, 4};
  WorkerScratch scratch;
  struct Case {
    float distance, noise;
    bool b_compensated;
  };
  // The cases cover both values of the B compensation switch, and the chroma-from-luma values
  // below are non-zero for X as well.
  for (const Case& c : {Case{3.0f, 0.6f, false}, Case{1.0f, 3.0f, true}, Case{2.0f, 0.6f, true}}) {
    const FrameParams p = frame_params_from_distance(c.distance);
    std::vector<DcGroupAnalysis> alone, pooled;
    alone.push_back(sourced_group(p, 37, 23, 0.3f, c.noise, 7));
    alone.push_back(sourced_group(p, 19, 23, 0.1f, c.noise, 8));
    // Both runs need identical input, so the copy is taken before either one revises its planes.
    pooled = alone;
    const DcRdoCfl cfl{0.1f, 1.0f, 84.0f, 3};
    optimize_dc_rdo(alone, p, cfl, c.b_compensated);
    optimize_dc_rdo(pooled, p, cfl, c.b_compensated, &workers, &scratch);
    for (size_t k = 0; k < alone.size(); ++k) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(alone[k].quantized[ch].samples, pooled[k].quantized[ch].samples) << c.distance << " " << ch;
      }
    }
  }
}

TEST(DcRdo, NothingWithoutSourcePlanes) {
  const FrameParams p = frame_params_from_distance(3.0f);
  std::vector<DcGroupAnalysis> groups;
  groups.push_back(sourced_group(p, 30, 20, 0.3f, 0.6f, 1));
  groups.push_back(sourced_group(p, 30, 20, 0.3f, 0.6f, 2));
  // One plane missing from one group is enough: the complete first group must stay untouched too,
  // since the groups are priced together.
  groups[1].source[DC_B].reset();
  const std::vector<DcGroupAnalysis> before = groups;
  optimize_dc_rdo(groups, p, DcRdoCfl{}, false);
  for (size_t k = 0; k < 2; ++k) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(groups[k].quantized[c].samples, before[k].quantized[c].samples);
  }
  // The X multiplier search likewise.
  groups[1].source[DC_X].reset();
  const std::array<float, 3> m = tune_dc_x_multiplier(groups, p, 0.0f);
  // With no search possible the returned multiplier is the frame's own, exactly.
  EXPECT_EQ(m[0], p.lf_mult_x);
  EXPECT_EQ(groups[0].quantized[DC_X].samples, before[0].quantized[DC_X].samples);
}

TEST(DcXMultiplier, SmoothXTakesAFinerHalfPrecisionStep) {
  const FrameParams p = frame_params_from_distance(2.0f);
  std::vector<DcGroupAnalysis> groups;
  // Over 40 x 40 blocks this ramp climbs to only 0.013 * (39 + 0.7 * 39) = 0.86 steps, so the
  // original step rounds it to 0 or 1 and a finer one has much to gain.
  groups.push_back(sourced_group(p, 40, 40, 0.013f, 0.0f, 3));
  const std::array<float, 3> m = tune_dc_x_multiplier(groups, p, 0.0f);
  ASSERT_LT(m[0], p.lf_mult_x);
  // The finest step tried is half the original; the 0.999 leaves room for rounding to half
  // precision.
  EXPECT_GE(m[0], 0.5f * p.lf_mult_x * 0.999f);
  EXPECT_EQ(m[1], p.lf_mult_y);
  EXPECT_EQ(m[2], p.lf_mult_b);
  // The multiplier divided by 32 must survive a round trip through half precision, otherwise the
  // step used here and the one read back from that format would differ.
  const float over32 = m[0] / 32.0f;
  EXPECT_NEAR(f16_to_f32(f32_to_f16(over32)), over32, over32 * 1e-6f);
  // The planes hold the re-quantisation at the new step.
  FrameParams q = p;
  q.lf_mult_x = m[0];
  const DcSteps s = dc_steps(q, 0, DcCflParams{0.0f, 1.0f, 84.0f});
  // Rounding leaves at most half a step of error, and 0.01 more is allowed for float arithmetic.
  // The luma factor for X is 0, so the source alone is the target.
  for (size_t i = 0; i < groups[0].quantized[DC_X].samples.size(); ++i) {
    ASSERT_NEAR(groups[0].quantized[DC_X].samples[i], groups[0].source[DC_X]->samples[i] * s.inv_step[DC_X], 0.51)
        << i;
  }
  // Large noise: the finer step only buys bits; nothing changes.
  std::vector<DcGroupAnalysis> noisy;
  noisy.push_back(sourced_group(p, 40, 40, 0.0f, 40.0f, 4));
  const std::vector<int16_t> x = noisy[0].quantized[DC_X].samples;
  EXPECT_EQ(tune_dc_x_multiplier(noisy, p, 0.0f)[0], p.lf_mult_x);
  EXPECT_EQ(noisy[0].quantized[DC_X].samples, x);
}

// The price of a step: 0.02 times the X token bits plus the squared error
// after a 19-tap Gaussian blur with whole-sample mirroring, here summed
// plainly (the same operations in the same order), on planes narrower than
// the blur, about as wide as it and wider.
TEST(DcXMultiplier, PricesTheBlurredErrorWithMirroredEdges) {
  std::array<float, 19> k;
  double sum = 0.0;
  // The weights are exp(-i*i/18), a standard deviation of 3 samples, divided by their sum so that
  // a constant error passes through unchanged.
  for (int i = -9; i <= 9; ++i) sum += std::exp(-static_cast<double>(i * i) / 18.0);
  for (int i = -9; i <= 9; ++i) k[static_cast<size_t>(i + 9)] = static_cast<float>(std::exp(-static_cast<double>(i * i) / 18.0) / sum);
  // The edge sample is repeated: -1 maps to 0, -2 to 1 and n to n - 1. A plane narrower than the
  // reach needs several folds, as with n = 7, where -9 goes to 8 and then to 5.
  const auto mirror = [](int64_t i, int64_t n) {
    if (n == 1) return int64_t{0};
    while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    return i;
  };
  const FrameParams p = frame_params_from_distance(1.0f);
  const float ratio = 0.9f;
  for (const auto& [w, h] : {std::pair<int64_t, int64_t>{7, 5}, {20, 12}, {41, 30}}) {
    std::vector<DcGroupAnalysis> groups;
    groups.push_back(sourced_group(p, static_cast<uint64_t>(w), static_cast<uint64_t>(h), 0.07f, 0.8f, 11));
    // This call must come before the errors are computed: it leaves X re-quantised at the tried
    // step, and those values are read below.
    const double price = evaluate_dc_x_scale(groups, p, 0.0f, ratio, true);
    const DcGroupAnalysis& g = groups[0];
    // Samples to steps at the tried multiplier; a ratio of 0.9 makes this factor 1/0.9, about 1.11
    // times larger.
    const float a = p.lf_scale * 4096.0f / (p.lf_mult_x * ratio);
    std::vector<float> err(static_cast<size_t>(w * h)), across(err.size());
    for (size_t i = 0; i < err.size(); ++i) {
      // The zero luma term mirrors the X factor of 0 passed above. Multiplying by the ratio puts
      // the error back in original steps, so half a fine step counts as 0.45 and different ratios
      // stay comparable.
      err[i] = (g.source[DC_X]->samples[i] * a - static_cast<float>(g.quantized[DC_Y].samples[i]) * 0.0f -
                static_cast<float>(g.quantized[DC_X].samples[i])) *
               ratio;
    }
    // Rows are blurred first and columns second, with float sums; swapping the passes could change
    // the last bits, and the comparison at the end is exact.
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int i = -9; i <= 9; ++i) s += k[static_cast<size_t>(i + 9)] * err[static_cast<size_t>(y * w + mirror(x + i, w))];
        across[static_cast<size_t>(y * w + x)] = s;
      }
    }
    double energy = 0.0;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        float s = 0.0f;
        for (int i = -9; i <= 9; ++i) s += k[static_cast<size_t>(i + 9)] * across[static_cast<size_t>(mirror(y + i, h) * w + x)];
        energy += static_cast<double>(s) * static_cast<double>(s);
      }
    }
    DcTokenHistograms hist;
    histogram_dc_group_tokens(hist, dc_plane_view(g.quantized[DC_X]));
    EXPECT_EQ(price, token_histograms_cost_bits(hist) * 0.02 + energy) << w << "x" << h;
  }
}

// The planes the search leaves are those the winner's pricing makes.
TEST(DcXMultiplier, TheChosenPlanesAreThePricedOnes) {
  for (float cfl_x : {0.0f, 0.1f}) {
    const FrameParams p = frame_params_from_distance(2.0f);
    std::vector<DcGroupAnalysis> chosen;
    chosen.push_back(sourced_group(p, 40, 40, 0.013f, 0.0f, 3));
    chosen.push_back(sourced_group(p, 23, 40, 0.02f, 0.3f, 9));
    // Copied before the search, since that rewrites the X planes of its own groups.
    std::vector<DcGroupAnalysis> priced_groups = chosen;
    const std::array<float, 3> m = tune_dc_x_multiplier(chosen, p, cfl_x);
    ASSERT_LT(m[0], p.lf_mult_x);
    float ratio = 0.0f;
    // The search returns a multiplier but pricing takes a ratio, so the candidates are rebuilt:
    // 0.98 down to 0.50 in steps of 0.02, each rounded through half precision at 1/32 scale. Float
    // equality then picks out the winner.
    for (int a = 1; a < 26; ++a) {
      const float r = f16_to_f32(f32_to_f16((1.0f - 0.02f * static_cast<float>(a)) * p.lf_mult_x / 32.0f)) * 32.0f /
                      p.lf_mult_x;
      if (r * p.lf_mult_x == m[0]) ratio = r;
    }
    // Zero is no candidate, so it marks that none of the rebuilt ratios gives the returned
    // multiplier.
    ASSERT_NE(ratio, 0.0f);
    evaluate_dc_x_scale(priced_groups, p, cfl_x, ratio, true);
    for (size_t k = 0; k < chosen.size(); ++k) {
      EXPECT_EQ(chosen[k].quantized[DC_X].samples, priced_groups[k].quantized[DC_X].samples) << cfl_x;
    }
  }
}

// Priced on a pool, the multipliers give the choice and the planes of the
// calling thread alone, whether a finer step wins or not.
TEST(DcXMultiplier, APoolChoosesAsOneThreadDoes) {
  ThreadPool pool = thread_pool_new(4);
  const EntropyPool workers{&pool, 4};
  WorkerScratch scratch;
  struct Case {
    float distance, slope, noise;
  };
  // The cases run from a smooth ramp to pure noise of up to 40 steps, so that the pooled search is
  // compared on very different inputs.
  for (const Case& c : {Case{2.0f, 0.013f, 0.0f}, Case{1.0f, 0.05f, 0.4f}, Case{2.0f, 0.0f, 40.0f}}) {
    const FrameParams p = frame_params_from_distance(c.distance);
    std::vector<DcGroupAnalysis> alone, pooled;
    for (uint32_t seed : {5u, 6u}) alone.push_back(sourced_group(p, 37, 29, c.slope, c.noise, seed));
    pooled = alone;
    const std::array<float, 3> a = tune_dc_x_multiplier(alone, p, 0.1f);
    const std::array<float, 3> b = tune_dc_x_multiplier(pooled, p, 0.1f, &workers, &scratch);
    // The multipliers are compared exactly, because a difference in the last bit would already
    // mean another step.
    EXPECT_EQ(a, b) << c.slope;
    for (size_t k = 0; k < alone.size(); ++k) {
      EXPECT_EQ(alone[k].quantized[DC_X].samples, pooled[k].quantized[DC_X].samples) << c.slope;
    }
  }
}

}  // namespace
}  // namespace trovex
