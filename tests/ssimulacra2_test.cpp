#include "ssimulacra2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel_test_support.h"
#include "kernels.h"

namespace trovex {
namespace {

// The sub-scores of a distorted image against a prepared reference, read
// from the same incremental state the encoder's judge keeps.
std::optional<Ssimulacra2SubScores> sub_scores_of(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                  const Ssimulacra2View& distorted) {
  auto state = Ssimulacra2State::create(std::move(reference), distorted);
  if (!state) return std::nullopt;
  return state->sub_scores();
}

// ---------------------------------------------------------------------------
// A straightforward double-precision evaluation of the metric, written from
// its definition: 2x2 means of linear RGB with clamped edges, XYB with
// std::cbrt, a 9-tap blur of three cosines with samples outside the image
// taken as 0, the three maps and their norms.

struct DPlane {
  size_t w = 0, h = 0;
  std::vector<double> v;
  double& at(size_t x, size_t y) { return v[y * w + x]; }
  double at(size_t x, size_t y) const { return v[y * w + x]; }
};
using DImage = std::array<DPlane, 3>;

struct Rgb {
  size_t w = 0, h = 0;
  std::array<std::vector<float>, 3> p;
  Rgb(size_t width, size_t height, float value = 0.0f) : w(width), h(height) {
    for (auto& q : p) q.assign(w * h, value);
  }
  float& at(int c, size_t x, size_t y) { return p[c][y * w + x]; }
  Ssimulacra2View view() const { return {{p[0].data(), p[1].data(), p[2].data()}, w, h, w}; }
};

DImage ref_linear(const Rgb& img) {
  DImage out;
  for (int c = 0; c < 3; ++c) out[c] = {img.w, img.h, std::vector<double>(img.p[c].begin(), img.p[c].end())};
  return out;
}

DImage ref_xyb(const DImage& img) {
  const double m[9] = {0.3,   0.622, 0.078, 0.23, 0.692, 0.078, 0.24342268924547819, 0.20476744424496821,
                       0.55180986651};
  const double bias = 0.0037930732552754493;
  DImage out;
  const size_t w = img[0].w, h = img[0].h;
  for (auto& p : out) p = {w, h, std::vector<double>(w * h)};
  for (size_t i = 0; i < w * h; ++i) {
    const double r = img[0].v[i], g = img[1].v[i], b = img[2].v[i];
    double lms[3];
    for (int k = 0; k < 3; ++k) {
      const double mixed = m[3 * k] * r + m[3 * k + 1] * g + m[3 * k + 2] * b + bias;
      lms[k] = std::cbrt(std::max(mixed, 0.0)) - std::cbrt(bias);
    }
    const double y = (lms[0] + lms[1]) / 2;
    out[0].v[i] = 14 * (lms[0] - lms[1]) / 2 + 0.42;
    out[1].v[i] = y + 0.01;
    out[2].v[i] = lms[2] - y + 0.55;
  }
  return out;
}

DImage ref_downsample(const DImage& in) {
  DImage out;
  const size_t w = (in[0].w + 1) / 2, h = (in[0].h + 1) / 2;
  for (int c = 0; c < 3; ++c) {
    out[c] = {w, h, std::vector<double>(w * h)};
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        double sum = 0;
        for (size_t dy = 0; dy < 2; ++dy)
          for (size_t dx = 0; dx < 2; ++dx)
            sum += in[c].at(std::min(2 * x + dx, in[c].w - 1), std::min(2 * y + dy, in[c].h - 1));
        out[c].at(x, y) = sum / 4;
      }
  }
  return out;
}

DPlane ref_blur(const DPlane& in) {
  const double pi = std::acos(-1.0);
  double k[11], sum = 0;
  for (int i = 0; i < 11; ++i) {
    const double n = i - 5.0;
    sum += k[i] = 0.17894028 * std::cos(pi * n / 10) + 0.07272921 * std::cos(3 * pi * n / 10) +
                  0.01295175 * std::cos(5 * pi * n / 10);
  }
  DPlane out = in;
  const long w = in.w, h = in.h;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      double acc = 0;
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          const long sx = x + dx, sy = y + dy;
          if (sx < 0 || sx >= w || sy < 0 || sy >= h) continue;
          acc += k[dy + 5] * k[dx + 5] / (sum * sum) * in.at(sx, sy);
        }
      out.at(x, y) = acc;
    }
  return out;
}

Ssimulacra2SubScores ref_sub_scores(const Rgb& a, const Rgb& b) {
  Ssimulacra2SubScores sub;
  DImage l1 = ref_linear(a), l2 = ref_linear(b);
  for (size_t s = 0; s < 6; ++s) {
    if (s > 0) {
      if (l1[0].w < 8 || l1[0].h < 8) break;
      l1 = ref_downsample(l1);
      l2 = ref_downsample(l2);
    }
    const DImage i1 = ref_xyb(l1), i2 = ref_xyb(l2);
    sub.scales = s + 1;
    for (int c = 0; c < 3; ++c) {
      DPlane p11 = i1[c], p22 = i2[c], p12 = i1[c];
      for (size_t i = 0; i < p11.v.size(); ++i) {
        p11.v[i] = i1[c].v[i] * i1[c].v[i];
        p22.v[i] = i2[c].v[i] * i2[c].v[i];
        p12.v[i] = i1[c].v[i] * i2[c].v[i];
      }
      const DPlane mu1 = ref_blur(i1[c]), mu2 = ref_blur(i2[c]);
      const DPlane s11 = ref_blur(p11), s22 = ref_blur(p22), s12 = ref_blur(p12);
      double sums[3][2] = {};
      const double n = static_cast<double>(p11.v.size());
      for (size_t i = 0; i < p11.v.size(); ++i) {
        const double m1 = mu1.v[i], m2 = mu2.v[i];
        const double num_m = 1 - (m1 - m2) * (m1 - m2), num_s = 2 * (s12.v[i] - m1 * m2) + 0.0009;
        const double den_s = (s11.v[i] - m1 * m1) + (s22.v[i] - m2 * m2) + 0.0009;
        const double d = std::max(0.0, 1 - num_m * num_s / den_s);
        const double e = (1 + std::fabs(i2[c].v[i] - m2)) / (1 + std::fabs(i1[c].v[i] - m1)) - 1;
        const double maps[3] = {d, std::max(e, 0.0), std::max(-e, 0.0)};
        for (int m = 0; m < 3; ++m) {
          sums[m][0] += maps[m];
          sums[m][1] += std::pow(maps[m], 4);
        }
      }
      for (int m = 0; m < 3; ++m) {
        sub.values[Ssimulacra2SubScores::index(c, s, 0, m)] = sums[m][0] / n;
        sub.values[Ssimulacra2SubScores::index(c, s, 1, m)] = std::pow(sums[m][1] / n, 0.25);
      }
    }
  }
  return sub;
}

// ---------------------------------------------------------------------------

// A smooth, textured test picture in linear light.
Rgb picture(size_t w, size_t h, uint32_t seed = 1) {
  Rgb img(w, h);
  uint32_t state = seed;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;
      img.at(0, x, y) = 0.2f + 0.5f * std::sin(0.21f * x) * std::sin(0.13f * y) * 0.5f + 0.1f * noise;
      img.at(1, x, y) = 0.4f + 0.3f * std::cos(0.17f * (x + y)) * 0.5f + 0.05f * noise;
      img.at(2, x, y) = 0.1f + 0.08f * static_cast<float>((x / 7 + y / 5) % 3) + 0.02f * noise;
    }
  return img;
}

// The state's score and sub-scores are, to the bit, those of a state made
// afresh from the distorted picture as it is now.
void expect_as_made_afresh(const Ssimulacra2State& s, const std::shared_ptr<const Ssimulacra2Reference>& ref,
                           const Rgb& dist) {
  const auto fresh = Ssimulacra2State::create(ref, dist.view());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(s.score(), fresh->score());
  for (size_t i = 0; i < kSsimulacra2SubScoreCount; ++i)
    ASSERT_EQ(s.sub_scores().values[i], fresh->sub_scores().values[i]) << i;
}

class Ssimulacra2KernelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !(cpu_features().avx2 && cpu_features().fma)) GTEST_SKIP() << "no AVX2+FMA on this processor";
    // The baseline case runs its checks in a child run under the baseline forms.
    here_ = test_support::run_checks_here(GetParam());
  }
  // False when the checks ran in the child run.
  bool here_ = true;
};

std::string kernel_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Baseline" : "Avx2"; }

struct Distortion {
  const char* name;
  void (*apply)(Rgb& img);
};

const Distortion kDistortions[] = {
    {"ConstantOffset",
     [](Rgb& img) {
       for (auto& p : img.p)
         for (float& v : p) v += 0.03f;
     }},
    {"SingleChangedPixel", [](Rgb& img) { img.at(1, 17, 11) += 0.4f; }},
    {"BlurredEdge",
     [](Rgb& img) {
       // The original's vertical edge at x = 20, smeared over 5 columns.
       for (int c = 0; c < 3; ++c)
         for (size_t y = 0; y < img.h; ++y)
           for (size_t x = 18; x < 23; ++x) img.at(c, x, y) = 0.1f + 0.7f * (static_cast<float>(x) - 17.5f) / 5.0f;
     }},
};

Rgb original_for(const char* name) {
  if (std::string(name) != "BlurredEdge") return picture(70, 37);
  Rgb img(70, 37);
  for (int c = 0; c < 3; ++c)
    for (size_t y = 0; y < img.h; ++y)
      for (size_t x = 0; x < img.w; ++x) img.at(c, x, y) = x < 20 ? 0.1f : 0.8f;
  return img;
}

TEST_P(Ssimulacra2KernelTest, SubScoresMatchTheDefinition) {
  if (!here_) return;
  for (const Distortion& d : kDistortions) {
    SCOPED_TRACE(d.name);
    const Rgb orig = original_for(d.name);
    Rgb dist = orig;
    d.apply(dist);
    const Ssimulacra2SubScores expected = ref_sub_scores(orig, dist);
    const auto got = sub_scores_of(Ssimulacra2Reference::prepare(orig.view()), dist.view());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->scales, 4u);  // 70x37 -> 35x19 -> 18x10 -> 9x5 (made from a scale of at least 8x8)
    ASSERT_EQ(expected.scales, 4u);
    double largest = 0;
    for (size_t i = 0; i < kSsimulacra2SubScoreCount; ++i) {
      largest = std::max(largest, expected.values[i]);
      EXPECT_NEAR(got->values[i], expected.values[i], 2e-8 + 5e-4 * expected.values[i]) << "sub-score " << i;
    }
    EXPECT_GT(largest, 1e-3);  // the distortion is seen
    EXPECT_NEAR(ssimulacra2_score_from_sub_scores(*got), ssimulacra2_score_from_sub_scores(expected), 5e-3);
  }
}

TEST_P(Ssimulacra2KernelTest, RegionUpdatesEqualFullEvaluationAndRollBackRestores) {
  if (!here_) return;
  // Several tiles and row blocks per scale, sizes not multiples of 64.
  const Rgb orig = picture(203, 150, 7);
  Rgb dist = picture(203, 150, 8);
  auto ref = Ssimulacra2Reference::prepare(orig.view());
  ASSERT_NE(ref, nullptr);
  auto state = Ssimulacra2State::create(ref, dist.view());
  ASSERT_TRUE(state.has_value());

  auto expect_same = [&](const Ssimulacra2State& s) { expect_as_made_afresh(s, ref, dist); };
  auto paint = [&](const Ssimulacra2Rect& r, float delta) {
    for (size_t y = r.y0; y < std::min(r.y1, dist.h); ++y)
      for (size_t x = r.x0; x < std::min(r.x1, dist.w); ++x) dist.at(0, x, y) += delta;
  };

  const Ssimulacra2Rect rects[] = {
      {60, 40, 75, 49},      // inside
      {0, 0, 5, 3},          // corner
      {190, 140, 400, 400},  // past the right and bottom edges
      {64, 64, 128, 65},     // on tile and block boundaries
      {17, 11, 18, 12},      // one pixel
      {0, 70, 203, 73},      // whole rows, left to right edge
      {55, 35, 80, 60},      // overlapping the first update
      {0, 0, 1000, 1000},    // the whole image
  };
  for (const auto& r : rects) {
    paint(r, 0.05f);
    ASSERT_TRUE(state->update_region(dist.view(), r));
    expect_same(*state);
  }

  // Checkpointed change, rolled back, then a different change.
  const Ssimulacra2SubScores before = state->sub_scores();
  const double score_before = state->score();
  Ssimulacra2Checkpoint checkpoint;
  const Ssimulacra2Rect trial{100, 20, 131, 90};
  paint(trial, -0.1f);
  ASSERT_TRUE(state->update_region(dist.view(), trial, checkpoint));
  EXPECT_FALSE(checkpoint.empty());
  expect_same(*state);
  EXPECT_NE(state->score(), score_before);
  paint(trial, 0.1f);
  // The painted samples may not come back bit-exact; roll back over them
  // anyway: the state must return to exactly what it was.
  state->roll_back(checkpoint);
  EXPECT_TRUE(checkpoint.empty());
  EXPECT_EQ(state->score(), score_before);
  for (size_t i = 0; i < kSsimulacra2SubScoreCount; ++i) ASSERT_EQ(state->sub_scores().values[i], before.values[i]);
  // Make the image match the restored state exactly, then change elsewhere:
  // stale internal data would show up in the next update.
  dist = picture(203, 150, 8);
  for (const auto& r : rects) paint(r, 0.05f);
  auto check = Ssimulacra2State::create(ref, dist.view());
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->score(), score_before);
  const Ssimulacra2Rect next{110, 30, 120, 60};
  paint(next, 0.2f);
  ASSERT_TRUE(state->update_region(dist.view(), next));
  expect_same(*state);

  // A rect wholly outside the image changes nothing; an empty checkpoint
  // rolls back to nothing.
  const double now = state->score();
  ASSERT_TRUE(state->update_region(dist.view(), {300, 0, 310, 10}, checkpoint));
  EXPECT_TRUE(checkpoint.empty());
  state->roll_back(checkpoint);
  EXPECT_EQ(state->score(), now);
}

// The pattern of the encoder's polish: trials on one small block, each
// rolled back, then (on every second block) a kept change and its commit,
// then the next block (beside it, below it, over columns an undone trial
// changed). Updates reuse the maps of the columns the change cannot reach
// (a small image's state keeps the maps of every scale, a larger one's
// those of its last updates); every step must equal a fresh evaluation of
// the image, bit for bit.
TEST_P(Ssimulacra2KernelTest, RepeatedBlockTrialsEqualFullEvaluation) {
  if (!here_) return;
  for (const auto& [w, h] : {std::pair<size_t, size_t>{203, 150}, {1030, 1020}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Rgb orig = picture(w, h, 7);
    Rgb dist = picture(w, h, 8);
    auto ref = Ssimulacra2Reference::prepare(orig.view());
    ASSERT_NE(ref, nullptr);
    auto state = Ssimulacra2State::create(ref, dist.view());
    ASSERT_TRUE(state.has_value());
    auto expect_same = [&](const Ssimulacra2State& s) { expect_as_made_afresh(s, ref, dist); };
    const Ssimulacra2Rect blocks[] = {
        {64, 40, 72, 48}, {72, 40, 80, 48},    // beside it
        {72, 48, 80, 56},                      // below it
        {56, 40, 88, 48},                      // over both trials' columns
        {120, 40, 128, 48}, {w - 11, h - 10, w, h},  // far along the row, the corner
    };
    Ssimulacra2Checkpoint checkpoint;
    float delta = 0.05f;
    for (size_t b = 0; b < std::size(blocks); ++b) {
      const Ssimulacra2Rect& r = blocks[b];
      SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0));
      const bool kept = b % 2 == 1;
      for (int trial = 0; trial < 3; ++trial) {
        const Rgb before = dist;
        for (size_t y = r.y0; y < r.y1; ++y)
          for (size_t x = r.x0; x < r.x1; ++x) dist.at(trial, x, y) += delta;
        delta = -delta * 0.8f;
        ASSERT_TRUE(state->update_region(dist.view(), r, checkpoint));
        expect_same(*state);
        if (kept && trial == 2) break;
        state->roll_back(checkpoint);
        dist = before;
        expect_same(*state);
      }
      if (!kept) continue;
      // The commit: the same rectangle again, without a checkpoint.
      for (size_t y = r.y0; y < r.y1; ++y) dist.at(1, r.x0, y) -= 0.03f;
      ASSERT_TRUE(state->update_region(dist.view(), r));
      expect_same(*state);
    }
  }
}

// A checkpoint that rolled a trial back takes up its record again for the
// next trial over the same rect only while the state is the one it
// restored: whatever comes between (nothing, a change elsewhere, a change
// kept over the same rect, trials through another checkpoint, another state
// taking the checkpoint) must leave each roll back at the bits of a fresh
// evaluation.
TEST_P(Ssimulacra2KernelTest, RolledBackCheckpointsServeTheNextTrialOnlyOnTheStateTheyRestored) {
  if (!here_) return;
  enum Between { kNothing, kChangeElsewhere, kChangeKeptHere, kOtherCheckpoint, kOtherState };
  for (const Between between : {kNothing, kChangeElsewhere, kChangeKeptHere, kOtherCheckpoint, kOtherState}) {
    SCOPED_TRACE(static_cast<int>(between));
    const Rgb orig = picture(150, 90, 5);
    Rgb dist = picture(150, 90, 6);
    auto ref = Ssimulacra2Reference::prepare(orig.view());
    ASSERT_NE(ref, nullptr);
    auto state = Ssimulacra2State::create(ref, dist.view());
    ASSERT_TRUE(state.has_value());
    // A second state of the same pictures.
    auto other = Ssimulacra2State::create(ref, dist.view());
    ASSERT_TRUE(other.has_value());
    const auto bump = [](Rgb& img, const Ssimulacra2Rect& r, int c, float d) {
      for (size_t y = r.y0; y < r.y1; ++y)
        for (size_t x = r.x0; x < r.x1; ++x) img.at(c, x, y) += d;
    };
    const Ssimulacra2Rect here{32, 16, 48, 32}, elsewhere{96, 56, 112, 72};
    Ssimulacra2Checkpoint checkpoint, second;
    for (int trial = 0; trial < 2; ++trial) {
      Rgb tried = dist;
      bump(tried, here, trial, 0.07f);
      ASSERT_TRUE(state->update_region(tried.view(), here, checkpoint));
      expect_as_made_afresh(*state, ref, tried);
      state->roll_back(checkpoint);
      expect_as_made_afresh(*state, ref, dist);
      if (trial == 1) break;
      if (between == kChangeElsewhere || between == kChangeKeptHere) {
        bump(dist, between == kChangeElsewhere ? elsewhere : here, 2, -0.05f);
        ASSERT_TRUE(state->update_region(dist.view(), between == kChangeElsewhere ? elsewhere : here));
      } else if (between == kOtherCheckpoint) {
        Rgb other_trial = dist;
        bump(other_trial, here, 1, 0.03f);
        ASSERT_TRUE(state->update_region(other_trial.view(), here, second));
        state->roll_back(second);
      } else if (between == kOtherState) {
        // The second state, changed elsewhere, rolls a trial over the same rect back
        // through the checkpoint, which it leaves at the number of changes
        // the state then has as well.
        Rgb other_dist = dist;
        bump(other_dist, elsewhere, 1, 0.04f);
        ASSERT_TRUE(other->update_region(other_dist.view(), elsewhere));
        Rgb other_trial = other_dist;
        bump(other_trial, here, 0, -0.02f);
        ASSERT_TRUE(other->update_region(other_trial.view(), here, checkpoint));
        other->roll_back(checkpoint);
        expect_as_made_afresh(*other, ref, other_dist);
        ASSERT_TRUE(state->update_region(dist.view(), elsewhere));  // changes no sample
      }
    }
    // A change beside the rect then sums maps of the columns the trials
    // changed, as the roll backs left them.
    const Ssimulacra2Rect beside{40, 16, 56, 32};
    bump(dist, beside, 1, 0.05f);
    ASSERT_TRUE(state->update_region(dist.view(), beside));
    expect_as_made_afresh(*state, ref, dist);
  }
}

// Updates over the same rows and columns sum each tile from its first
// recomputed column, taking up the partial sums the last one held when they
// are not past it. Within one tile the change moves right, is tried and
// rolled back, moves right, is tried there, rolled back and stays, then
// moves left (the sums held are past it and then no longer hold) and right:
// every step must equal a fresh evaluation, bit for bit.
TEST_P(Ssimulacra2KernelTest, HeldTileSumsFollowTheColumnsChangedSince) {
  if (!here_) return;
  // A small image, whose state keeps every map, and one above
  // kSsimulacra2MapsMaxPixels, whose updates hold the sums.
  for (const auto& [w, h] : {std::pair<size_t, size_t>{60, 40}, {1030, 1020}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Rgb orig = picture(w, h, 7);
    Rgb dist = picture(w, h, 8);
    auto ref = Ssimulacra2Reference::prepare(orig.view());
    ASSERT_NE(ref, nullptr);
    auto state = Ssimulacra2State::create(ref, dist.view());
    ASSERT_TRUE(state.has_value());
    struct Step {
      size_t x0;
      bool rolled_back;
    };
    const Step steps[] = {{14, false}, {30, false}, {6, true},  {46, true},
                          {46, false}, {46, false}, {22, false}, {46, false}};
    Ssimulacra2Checkpoint checkpoint;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.x0);
      const Ssimulacra2Rect r{step.x0, 16, step.x0 + 4, 20};
      const Rgb before = dist;
      for (size_t y = r.y0; y < r.y1; ++y)
        for (size_t x = r.x0; x < r.x1; ++x) dist.at(1, x, y) += 0.04f;
      ASSERT_TRUE(state->update_region(dist.view(), r, checkpoint));
      expect_as_made_afresh(*state, ref, dist);
      if (!step.rolled_back) continue;
      state->roll_back(checkpoint);
      dist = before;
      expect_as_made_afresh(*state, ref, dist);
    }
  }
}

// An update takes the row blurs of the rows it did not change from the last
// small update over the same rows and columns, while those rows are as they
// were: a large update between two trials on one block (wide enough at full
// scale not to hold its own rows) changes every row, and the second trial must
// blur them again.
TEST_P(Ssimulacra2KernelTest, HeldRowBlursFollowTheRowsChangedSince) {
  if (!here_) return;
  const Rgb orig = picture(260, 150, 7);
  Rgb dist = picture(260, 150, 8);
  auto ref = Ssimulacra2Reference::prepare(orig.view());
  ASSERT_NE(ref, nullptr);
  auto state = Ssimulacra2State::create(ref, dist.view());
  ASSERT_TRUE(state.has_value());
  auto expect_same = [&](const Ssimulacra2State& s) { expect_as_made_afresh(s, ref, dist); };
  const Ssimulacra2Rect block{64, 40, 72, 48}, whole{0, 0, 260, 150};
  Ssimulacra2Checkpoint checkpoint;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Two trials on the block, the first rolled back.
    const Rgb before = dist;
    dist.at(0, 66, 43) += 0.2f;
    ASSERT_TRUE(state->update_region(dist.view(), block, checkpoint));
    expect_same(*state);
    state->roll_back(checkpoint);
    dist = before;
    dist.at(2, 70, 45) -= 0.1f;
    ASSERT_TRUE(state->update_region(dist.view(), block));
    expect_same(*state);
    // Every row changes.
    for (size_t y = 0; y < dist.h; ++y)
      for (size_t x = 0; x < dist.w; ++x) dist.at(1, x, y) += 0.01f * static_cast<float>((x + 3 * y) % 5);
    ASSERT_TRUE(state->update_region(dist.view(), whole));
    expect_same(*state);
  }
}

TEST_P(Ssimulacra2KernelTest, IdenticalImagesScoreExactly100) {
  if (!here_) return;
  const Rgb img = picture(41, 29, 3);
  const auto score = ssimulacra2_score(img.view(), img.view());
  ASSERT_TRUE(score.has_value());
  EXPECT_EQ(*score, 100.0);
  const auto sub = sub_scores_of(Ssimulacra2Reference::prepare(img.view()), img.view());
  for (double v : sub->values) EXPECT_EQ(v, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Ssimulacra2KernelTest, ::testing::Values(false, true), kernel_name);

// The encoder's loop follows these scores, so the two forms must give the
// same bits, not merely close values.
TEST(Ssimulacra2, BaselineAndAvx2AgreeToTheBit) {
  if (!cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  const Rgb orig = picture(150, 96, 11);
  Rgb dist = picture(150, 96, 12);
  for (size_t i = 0; i < dist.p[1].size(); i += 3) dist.p[1][i] = orig.p[1][i];
  const auto avx = sub_scores_of(Ssimulacra2Reference::prepare(orig.view()), dist.view());
  ASSERT_TRUE(avx);
  // The same scores in a child run under the baseline forms.
  const std::vector<std::string> here = {test_support::bytes_of(avx->values),
                                         test_support::bytes_of(ssimulacra2_score_from_sub_scores(*avx))};
  const auto base = test_support::baseline_records(here);
  if (!base) return;
  ASSERT_EQ(base->size(), 2u);
  const auto base_values = test_support::values_of<double>((*base)[0]);
  ASSERT_EQ(base_values.size(), kSsimulacra2SubScoreCount);
  for (size_t i = 0; i < kSsimulacra2SubScoreCount; ++i) EXPECT_EQ(avx->values[i], base_values[i]) << i;
  EXPECT_EQ(test_support::values_of<double>((*base)[1]), test_support::values_of<double>(here[1]));
}

// A faster form of any step (the original's rows blurred once in the
// reference, the norm sums two at a time) must keep every bit too: these are
// the scores of the arithmetic as first written for version 2.1, of a whole
// evaluation and after an update at the bottom-right corner, in both kernel
// forms.
TEST(Ssimulacra2, ScoresKeepTheirBits) {
  const struct {
    size_t w, h;
    double whole, updated;
  } cases[] = {
      {70, 37, 0x1.5c4a24f8c8c26p+6, 0x1.3fecca3d2d6cp+6},
      {150, 96, 0x1.53ef33e2d0f17p+6, 0x1.50d39d30ce21fp+6},
      {203, 129, 0x1.1364d3d99d087p+6, 0x1.0ccd8990f9636p+6},
  };
  // Here under this run's forms, then again in a child run under the baseline forms.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Rgb orig = picture(c.w, c.h, 11);
    Rgb dist = picture(c.w, c.h, 12);
    auto state = Ssimulacra2State::create(Ssimulacra2Reference::prepare(orig.view()), dist.view());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->score(), c.whole);
    for (size_t y = c.h - 15; y < c.h; ++y)
      for (size_t x = c.w - 20; x < c.w; ++x) dist.at(1, x, y) += 0.05f;
    ASSERT_TRUE(state->update_region(dist.view(), {c.w - 20, c.h - 15, c.w, c.h}));
    EXPECT_EQ(state->score(), c.updated);
  }
  test_support::also_under_baseline();
}

// Made in the planes' own memory, a scale at a time, the reference and the
// score keep every bit of the kept pyramids' (sizes odd and even, one band of
// rows and several, in both kernel forms).
TEST(Ssimulacra2, InPlaceScoresKeepEveryBit) {
  const auto buffers_of = [](const Rgb& img) {
    std::array<Ssimulacra2Buffer, 3> out;
    for (int c = 0; c < 3; ++c) {
      out[c] = Ssimulacra2Buffer(img.w * img.h);
      std::copy(img.p[c].begin(), img.p[c].end(), out[c].data());
    }
    return out;
  };
  for (const auto& [w, h] : {std::pair<size_t, size_t>{70, 37}, {203, 129}, {257, 300}, {8, 8}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Rgb orig = picture(w, h, 11);
    Rgb dist = picture(w, h, 12);
    const auto kept = ssimulacra2_full_score(Ssimulacra2Reference::prepare(orig.view()), dist.view());
    ASSERT_TRUE(kept.has_value());
    auto reference = Ssimulacra2Reference::prepare_in_place(buffers_of(orig), w, h);
    ASSERT_NE(reference, nullptr);
    const auto in_place =
        Ssimulacra2State::score_in_place(reference, {dist.p[0].data(), dist.p[1].data(), dist.p[2].data()}, w, h);
    ASSERT_TRUE(in_place.has_value());
    EXPECT_EQ(*in_place, *kept);
    // The reference made in place serves a kept state alike.
    const auto state = Ssimulacra2State::create(reference, picture(w, h, 12).view());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->score(), *kept);
  }
  // And again in a child run under the baseline forms.
  test_support::also_under_baseline();
}

TEST(Ssimulacra2, RejectsUnusableInput) {
  const Rgb small(7, 30, 0.5f), ok(30, 8, 0.5f), other(30, 9, 0.5f);
  EXPECT_EQ(Ssimulacra2Reference::prepare(small.view()), nullptr);
  EXPECT_EQ(Ssimulacra2Reference::prepare(Rgb(30, 7).view()), nullptr);
  auto ref = Ssimulacra2Reference::prepare(ok.view());
  ASSERT_NE(ref, nullptr);
  EXPECT_FALSE(Ssimulacra2State::create(ref, other.view()).has_value());
  EXPECT_FALSE(ssimulacra2_score(ok.view(), other.view()).has_value());
  Rgb bad = ok;
  bad.at(2, 3, 4) = NAN;
  EXPECT_EQ(Ssimulacra2Reference::prepare(bad.view()), nullptr);
  EXPECT_FALSE(Ssimulacra2State::create(ref, bad.view()).has_value());
  // A region update with a non-finite sample is refused and changes nothing.
  auto state = Ssimulacra2State::create(ref, ok.view());
  ASSERT_TRUE(state.has_value());
  bad.at(2, 3, 4) = INFINITY;
  Ssimulacra2Checkpoint checkpoint;
  EXPECT_FALSE(state->update_region(bad.view(), {0, 0, 8, 8}, checkpoint));
  EXPECT_TRUE(checkpoint.empty());
  EXPECT_EQ(state->score(), 100.0);
}

TEST(Ssimulacra2, ErrorMapLocatesTheChange) {
  const Rgb orig = picture(90, 50, 5);
  Rgb dist = orig;
  for (size_t y = 10; y < 30; ++y)
    for (size_t x = 40; x < 60; ++x) dist.at(1, x, y) += 0.1f;
  auto state = Ssimulacra2State::create(Ssimulacra2Reference::prepare(orig.view()), dist.view());
  ASSERT_TRUE(state.has_value());
  const std::vector<float> map = state->error_map();
  ASSERT_EQ(map.size(), 90u * 50u);
  // The changed square (with the blur's reach and the coarser scales' spread)
  // carries most of the error; an unchanged image has none.
  double total = 0, inside = 0;
  for (size_t y = 0; y < 50; ++y)
    for (size_t x = 0; x < 90; ++x) {
      total += map[y * 90 + x];
      if (x >= 30 && x < 70 && y < 40) inside += map[y * 90 + x];
    }
  EXPECT_GT(total, 0.0);
  EXPECT_GT(inside, 0.6 * total);
  auto same = Ssimulacra2State::create(Ssimulacra2Reference::prepare(orig.view()), orig.view());
  for (float v : same->error_map()) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace trovex
