#include "cv_metric.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cv_metric_kernels.h"
#include "kernel_test_support.h"

namespace trovex {
namespace {

constexpr double kPixelsPerDegree = 37.842503853602885;

struct Rgb {
  size_t w = 0, h = 0;
  std::array<std::vector<float>, 3> p;
  Rgb(size_t width, size_t height, float value = 0.0f) : w(width), h(height) {
    for (auto& q : p) q.assign(w * h, value);
  }
  float& at(int c, size_t x, size_t y) { return p[c][y * w + x]; }
  CvMetricView view() const { return {{p[0].data(), p[1].data(), p[2].data()}, w, h, w}; }
};

double score_of(const Rgb& reference, const Rgb& test) {
  auto model = CvReferenceModel::prepare(reference.view());
  EXPECT_NE(model, nullptr);
  if (!model) return NAN;
  auto state = CvMetricState::create(model, test.view());
  EXPECT_TRUE(state.has_value());
  return state ? state->score() : NAN;
}

// 0.2 * (1 + c * sin(2 pi f x / ppd)) along x, all channels equal.
Rgb grating(double frequency, double contrast) {
  Rgb img(256, 256);
  for (size_t y = 0; y < img.h; ++y)
    for (size_t x = 0; x < img.w; ++x) {
      const double v = 0.2 * (1 + contrast * std::sin(2 * M_PI * frequency * x / kPixelsPerDegree));
      for (int c = 0; c < 3; ++c) img.at(c, x, y) = static_cast<float>(v);
    }
  return img;
}

// An 8-bit sRGB PNG of the test data as linear planes.
Rgb read_srgb_png(const std::string& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string path = std::string(TROVEX_TEST_DATA) + "/" + name;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "cannot read " << path;
    return Rgb(0, 0);
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr));
  Rgb img(image.width, image.height);
  for (size_t i = 0; i < img.w * img.h; ++i)
    for (int c = 0; c < 3; ++c) {
      const double v = bytes[3 * i + c] / 255.0;
      img.p[c][i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
  return img;
}

TEST(CvMetric, BandCountFollowsTheSmallerSide) {
  const struct {
    size_t w, h, bands;
  } cases[] = {{600, 400, 7}, {256, 4000, 7}, {64, 64, 5}, {16, 16, 3}, {10, 10, 2}, {3, 100, 0}, {1, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(cv_metric_band_count(c.w, c.h), c.bands) << c.w << "x" << c.h;
}

TEST(CvMetric, SyntheticVectors) {
  const Rgb flat(256, 256, 0.2f);
  Rgb brighter(256, 256, 0.21f);
  Rgb tinted = flat;
  for (float& v : tinted.p[0]) v = 0.2f * 1.01f;
  Rgb square = flat;
  for (size_t y = 96; y < 160; ++y)
    for (size_t x = 96; x < 160; ++x)
      for (int c = 0; c < 3; ++c) square.at(c, x, y) = 0.21f;
  const struct {
    const char* name;
    const Rgb& reference;
    Rgb test;
    double score;
  } cases[] = {
      {"flat vs brighter flat", flat, brighter, 0.0},
      {"flat vs tinted flat", flat, tinted, 0.006266},
      {"flat vs square", flat, square, 0.259605},
  };
  for (const auto& c : cases) EXPECT_NEAR(score_of(c.reference, c.test), c.score, 1e-4) << c.name;

  // The tinted field differs only in the base band.
  auto state = CvMetricState::create(CvReferenceModel::prepare(flat.view()), tinted.view());
  ASSERT_TRUE(state.has_value());
  const auto q = state->band_differences();
  ASSERT_EQ(q.size(), 8u);
  EXPECT_NEAR(q[7][0], 0.0, 1e-6);
  EXPECT_NEAR(q[7][1], 0.183361, 1e-5);
  EXPECT_NEAR(q[7][2], 0.060782, 1e-5);
  EXPECT_NEAR(state->pooled(), 0.123171, 1e-5);
}

TEST(CvMetric, GratingsAgainstFlatField) {
  const Rgb flat(256, 256, 0.2f);
  const double contrasts[] = {0.001, 0.003, 0.01, 0.03, 0.1};
  const struct {
    double frequency;
    double scores[5];
  } cases[] = {
      {1, {0.000000, 0.007052, 0.123125, 1.047561, 4.277580}},
      {4, {0.000000, 0.006596, 0.117841, 1.018379, 4.357462}},
      {16, {0.000000, 0.000000, 0.000000, 0.010237, 0.160958}},
  };
  for (const auto& c : cases)
    for (int i = 0; i < 5; ++i)
      EXPECT_NEAR(score_of(flat, grating(c.frequency, contrasts[i])), c.scores[i], 1e-4)
          << c.frequency << " cpd, contrast " << contrasts[i];

  // Per-band differences of the 4 cpd, 1% grating.
  auto state = CvMetricState::create(CvReferenceModel::prepare(flat.view()), grating(4, 0.01).view());
  ASSERT_TRUE(state.has_value());
  const double expected[8] = {0.00146983, 5.00261, 2.71314, 0.0401512, 0.00211933, 3.97583e-05, 7.64184e-07, 0.00181665};
  const auto q = state->band_differences();
  ASSERT_EQ(q.size(), 8u);
  for (int l = 0; l < 8; ++l) EXPECT_NEAR(q[l][0], expected[l], 1e-5 * std::max(1.0, expected[l])) << "band " << l;

  // A grating against a slightly stronger one: masking by the shared pattern.
  EXPECT_NEAR(score_of(grating(4, 0.10), grating(4, 0.11)), 0.031379, 1e-4);
}

TEST(CvMetric, IdenticalImagesScoreExactlyZero) {
  for (const Rgb& img : {grating(4, 0.3), read_srgb_png("coffee.png"), Rgb(3, 5, 0.7f)}) {
    auto state = CvMetricState::create(CvReferenceModel::prepare(img.view()), img.view());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->score(), 0.0);
    EXPECT_EQ(state->pooled(), 0.0);
  }
}

// A textured picture in linear light.
Rgb picture(size_t w, size_t h, uint32_t seed) {
  Rgb img(w, h);
  uint32_t state = seed;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;
      img.at(0, x, y) = 0.3f + 0.25f * std::sin(0.21f * x) * std::sin(0.13f * y) + 0.1f * noise;
      img.at(1, x, y) = 0.4f + 0.2f * std::cos(0.17f * (x + y)) + 0.05f * noise;
      img.at(2, x, y) = 0.1f + 0.08f * static_cast<float>((x / 7 + y / 5) % 3) + 0.02f * noise;
    }
  return img;
}

void expect_same_state(const CvMetricState& got, const CvMetricState& want) {
  EXPECT_EQ(got.score(), want.score());
  EXPECT_EQ(got.pooled(), want.pooled());
  const auto a = got.band_differences(), b = want.band_differences();
  ASSERT_EQ(a.size(), b.size());
  for (size_t l = 0; l < a.size(); ++l)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(a[l][c], b[l][c]) << "band " << l << " channel " << c;
}

// After any sequence of region updates the state equals a fresh evaluation of
// the current image, bit for bit; a roll-back returns to the state before the
// checkpointed update, bit for bit.
TEST(CvMetric, RegionUpdatesEqualFullEvaluationAndRollBackRestores) {
  const struct {
    size_t w, h;
  } sizes[] = {{203, 150}, {70, 37}, {12, 9}, {5, 3}};  // 7, 4, 2 and 0 bands; bands under 7x7 unblurred
  const CvMetricRect rects[] = {
      {60, 40, 75, 49},      // inside
      {0, 0, 5, 3},          // top-left corner
      {17, 11, 18, 12},      // one pixel
      {190, 140, 400, 400},  // past the right and bottom edges
      {0, 20, 300, 22},      // whole rows
      {64, 0, 65, 300},      // a whole column on a block boundary
      {55, 35, 80, 60},      // overlapping earlier updates
      {0, 0, 1000, 1000},    // the whole image
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const Rgb reference = picture(size.w, size.h, 7);
    Rgb test = picture(size.w, size.h, 8);
    auto model = CvReferenceModel::prepare(reference.view());
    ASSERT_NE(model, nullptr);
    auto state = CvMetricState::create(model, test.view());
    ASSERT_TRUE(state.has_value());
    auto paint = [&](const CvMetricRect& r, float delta) {
      for (size_t y = r.y0; y < std::min(r.y1, test.h); ++y)
        for (size_t x = r.x0; x < std::min(r.x1, test.w); ++x) test.at((x + y) % 3, x, y) += delta;
    };
    float delta = 0.04f;
    for (const auto& r : rects) {
      SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0) + " " + std::to_string(r.x1) + "," +
                   std::to_string(r.y1));
      paint(r, delta);
      delta = -delta * 0.9f;
      ASSERT_EQ(state->update_region(test.view(), r), kCvMetricOk);
      const auto fresh = CvMetricState::create(model, test.view());
      ASSERT_TRUE(fresh.has_value());
      expect_same_state(*state, *fresh);
    }

    // A checkpointed trial, rolled back: the image goes back to what it was
    // and the state must equal a fresh evaluation of it, also after a later
    // update elsewhere (stale values would show there).
    const Rgb before_trial = test;
    const auto before = CvMetricState::create(model, test.view());
    CvMetricCheckpoint checkpoint;
    const CvMetricRect middle{size.w / 3, size.h / 4, size.w / 2 + 1, size.h / 2 + 1};
    for (const CvMetricRect& trial : {middle, CvMetricRect{0, 0, 1000, 1000}}) {
      paint(trial, 0.2f);
      ASSERT_EQ(state->update_region(test.view(), trial, &checkpoint), kCvMetricOk);
      EXPECT_FALSE(checkpoint.empty());
      EXPECT_NE(state->score(), before->score());
      state->roll_back(checkpoint);
      EXPECT_TRUE(checkpoint.empty());
      test = before_trial;
      expect_same_state(*state, *before);
    }
    const CvMetricRect next{size.w / 2, size.h / 2, size.w / 2 + 2, size.h};
    paint(next, 0.1f);
    ASSERT_EQ(state->update_region(test.view(), next), kCvMetricOk);
    expect_same_state(*state, *CvMetricState::create(model, test.view()));

    // An empty or outside rect changes nothing; rolling it back neither.
    const double now = state->score();
    ASSERT_EQ(state->update_region(test.view(), {5, 5, 5, 9}, &checkpoint), kCvMetricOk);
    ASSERT_EQ(state->update_region(test.view(), {size.w, 0, size.w + 8, 8}, &checkpoint), kCvMetricOk);
    state->roll_back(checkpoint);
    EXPECT_EQ(state->score(), now);
  }
}

// The pattern of the encoder's polish: trials on one small block, each
// rolled back, on every second block a kept change, then the next block
// (beside it, below it, over an undone trial). Updates reuse the difference powers of samples
// whose contrast kept its bits; every step equals a fresh evaluation.
TEST(CvMetric, RepeatedBlockTrialsEqualFullEvaluation) {
  const Rgb reference = picture(130, 97, 7);
  Rgb test = picture(130, 97, 8);
  auto model = CvReferenceModel::prepare(reference.view());
  ASSERT_NE(model, nullptr);
  auto state = CvMetricState::create(model, test.view());
  ASSERT_TRUE(state.has_value());
  const CvMetricRect blocks[] = {{64, 40, 72, 48}, {72, 40, 80, 48}, {72, 48, 80, 56}, {56, 36, 88, 52},
                                 {120, 88, 130, 97}};
  CvMetricCheckpoint checkpoint;
  float delta = 0.05f;
  for (size_t b = 0; b < std::size(blocks); ++b) {
    const CvMetricRect& r = blocks[b];
    SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0));
    const bool kept = b % 2 == 1;
    for (int trial = 0; trial < 3; ++trial) {
      const Rgb before = test;
      for (size_t y = r.y0; y < r.y1; ++y)
        for (size_t x = r.x0; x < r.x1; ++x) test.at(trial, x, y) += delta;
      delta = -delta * 0.8f;
      ASSERT_EQ(state->update_region(test.view(), r, &checkpoint), kCvMetricOk);
      expect_same_state(*state, *CvMetricState::create(model, test.view()));
      if (kept && trial == 2) break;
      state->roll_back(checkpoint);
      test = before;
      expect_same_state(*state, *CvMetricState::create(model, test.view()));
    }
  }
}

// Kept difference powers are taken only for samples whose contrast kept its
// bits: a change beside the last update (inside the reach of its blur) may
// reuse the powers of the first block's samples but must drop those of its
// own, and a change back over the first block must drop the powers kept from
// the second; each step must equal a fresh evaluation.
TEST(CvMetric, KeptPowersOfChangedSamplesAreDropped) {
  const Rgb reference = picture(64, 48, 7);
  Rgb test = picture(64, 48, 8);
  auto model = CvReferenceModel::prepare(reference.view());
  ASSERT_NE(model, nullptr);
  auto state = CvMetricState::create(model, test.view());
  ASSERT_TRUE(state.has_value());
  const CvMetricRect steps[] = {{24, 16, 32, 24}, {35, 16, 43, 24}, {24, 16, 32, 24}};
  float delta = 0.06f;
  for (const CvMetricRect& r : steps) {
    SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0));
    for (size_t y = r.y0; y < r.y1; ++y)
      for (size_t x = r.x0; x < r.x1; ++x) test.at(0, x, y) += delta;
    delta = -delta * 0.7f;
    ASSERT_EQ(state->update_region(test.view(), r), kCvMetricOk);
    expect_same_state(*state, *CvMetricState::create(model, test.view()));
  }
}

// The encoder's decisions follow the metric, so a faster form of any of its
// steps must keep every bit: these are the pooled difference and score of
// the arithmetic as first written, for sizes whose bands run from wide ones
// down to 7..12 columns, where the masking blur mirrors at both ends of
// every row, and for a trial region at a corner.
TEST(CvMetric, ScoresKeepTheirBits) {
  const struct {
    size_t w, h;
    double pooled, score, pooled_after, score_after;
  } cases[] = {
      {203, 150, 0x1.8cc8b03ecc3b5p+3, 0x1.d42f1ade51349p-2, 0x1.9771ef5bdcf4p+3, 0x1.dfdfebc634dbcp-2},
      {230, 230, 0x1.85303e0cd7118p+3, 0x1.cbd77625a2584p-2, 0x1.88c89b39809c3p+3, 0x1.cfcaaf1c19d92p-2},
      {70, 37, 0x1.a74d092fed3f4p+3, 0x1.f138f651d3f27p-2, 0x1.f8649114a8764p+3, 0x1.24a2cc87cca4cp-1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Rgb reference = picture(c.w, c.h, 3);
    Rgb test = picture(c.w, c.h, 4);
    auto model = CvReferenceModel::prepare(reference.view());
    ASSERT_NE(model, nullptr);
    auto state = CvMetricState::create(model, test.view());
    ASSERT_TRUE(state.has_value());
    char text[160];
    std::snprintf(text, sizeof text, "%a %a", state->pooled(), state->score());
    EXPECT_EQ(state->pooled(), c.pooled) << text;
    EXPECT_EQ(state->score(), c.score) << text;
    for (size_t y = 0; y < 20; ++y)
      for (size_t x = c.w - 20; x < c.w; ++x) test.at(1, x, y) += 0.05f;
    ASSERT_EQ(state->update_region(test.view(), {c.w - 20, 0, c.w, 20}), kCvMetricOk);
    std::snprintf(text, sizeof text, "%a %a", state->pooled(), state->score());
    EXPECT_EQ(state->pooled(), c.pooled_after) << text;
    EXPECT_EQ(state->score(), c.score_after) << text;
  }
  // And again in a child run under the baseline forms of the kernels.
  test_support::also_under_baseline();
}

// The masking blur's column and row sums: both forms give every output the
// bits of the plain sum in tap order, for lengths below one vector, around
// the AVX2 form's 4- and 16-sample steps and their tails, rows starting at
// any sample (unaligned), mirrored edges that read one row several times,
// and maskers from zero and subnormal to large.
TEST(CvMetric, MaskBlurFormsAgreeToTheBit) {
  using namespace cv_metric_kernels;
  std::mt19937 rng(46);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double w[kMaskTaps];
  for (double& v : w) v = 0.01 + 0.2 * u(rng);
  auto masker = [&] {
    const uint32_t pick = rng() % 6;
    if (pick == 0) return 0.0;
    if (pick == 1) return static_cast<double>(1e-40f * static_cast<float>(u(rng)));  // a widened subnormal float
    if (pick == 2) return 1e3 * u(rng);
    return u(rng) * std::pow(10.0, -6.0 * u(rng));
  };
  std::vector<const Kernels*> forms = {&baseline_kernels()};
  if (test_support::has_avx2()) forms.push_back(&avx2_kernels());
  const std::vector<size_t> lengths = {1, 2, 3, 4, 5, 7, 15, 16, 17, 19, 31, 35, 67};
  for (const size_t n : lengths)
    for (const size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE("n " + std::to_string(n) + " start " + std::to_string(start));
      const size_t span = start + n + kMaskTaps;
      std::vector<double> plane(kMaskTaps * span);
      for (double& v : plane) v = masker();
      // Rows 2 1 0 1 2 ... as at a top edge, and consecutive rows.
      for (const bool mirrored : {false, true}) {
        const double* rows[kMaskTaps];
        for (int k = 0; k < kMaskTaps; ++k) {
          const int r = mirrored ? std::abs(k - 2) : k;
          rows[k] = plane.data() + r * span + start;
        }
        std::vector<double> plain(n);
        for (size_t i = 0; i < n; ++i) {
          double sum = w[0] * rows[0][i];
          for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * rows[k][i];
          plain[i] = sum;
        }
        for (const Kernels* f : forms) {
          std::vector<double> out(n + 1, -1.0);
          f->blur_columns(rows, w, out.data(), n);
          EXPECT_EQ(std::memcmp(out.data(), plain.data(), n * sizeof(double)), 0)
              << (f == forms[0] ? "baseline" : "avx2") << " columns, mirrored " << mirrored;
          EXPECT_EQ(out[n], -1.0) << "written past the row";
        }
      }
      const double* in = plane.data() + start;
      std::vector<double> plain(n);
      for (size_t i = 0; i < n; ++i) {
        double sum = w[0] * in[i];
        for (int k = 1; k < kMaskTaps; ++k) sum = sum + w[k] * in[i + k];
        plain[i] = sum;
      }
      for (const Kernels* f : forms) {
        std::vector<double> out(n + 1, -1.0);
        f->blur_row(in, w, out.data(), n);
        EXPECT_EQ(std::memcmp(out.data(), plain.data(), n * sizeof(double)), 0)
            << (f == forms[0] ? "baseline" : "avx2") << " row";
        EXPECT_EQ(out[n], -1.0) << "written past the row";
      }
    }
}

TEST(CvMetric, MaskedDifferenceFormsAgreeToTheBit) {
  using namespace cv_metric_kernels;
  std::mt19937 rng(146);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Powers as the metric takes them: exactly 0, tiny, ordinary and far
  // beyond the limit (d then saturates towards it).
  auto value = [&] {
    const uint32_t pick = rng() % 5;
    if (pick == 0) return 0.0;
    if (pick == 1) return 1e-12 * u(rng);
    if (pick == 2) return 1e4 * u(rng);
    return u(rng) * std::pow(10.0, -4.0 * u(rng));
  };
  const double w[3] = {0.87, 0.016, 14.0};
  const double limit = 366.6;
  std::vector<const Kernels*> forms = {&baseline_kernels()};
  if (test_support::has_avx2()) forms.push_back(&avx2_kernels());
  const std::vector<size_t> lengths = {1, 2, 3, 4, 5, 7, 8, 9, 17, 35};
  for (const size_t n : lengths)
    for (const size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE("n " + std::to_string(n) + " start " + std::to_string(start));
      std::vector<double> plane(4 * (start + n));
      for (double& v : plane) v = value();
      const double* mask[3] = {plane.data() + start, plane.data() + (start + n) + start,
                               plane.data() + 2 * (start + n) + start};
      const double* power = plane.data() + 3 * (start + n) + start;
      std::vector<float> plain(n);
      for (size_t i = 0; i < n; ++i) {
        const double mx = w[0] * mask[0][i] + w[1] * mask[1][i] + w[2] * mask[2][i];
        const double du = power[i] / (1.0 + mx);
        const double d = limit * du / (limit + du);
        plain[i] = static_cast<float>((d + 1e-5) * (d + 1e-5) - 1e-5 * 1e-5);
      }
      for (const Kernels* f : forms) {
        std::vector<float> out(start + n + 1, -1.0f);
        f->masked_difference(mask, w, power, limit, out.data() + start, n);
        EXPECT_EQ(std::memcmp(out.data() + start, plain.data(), n * sizeof(float)), 0)
            << (f == forms[0] ? "baseline" : "avx2");
        EXPECT_EQ(out[start + n], -1.0f) << "written past the row";
        if (start) {
          EXPECT_EQ(out[start - 1], -1.0f) << "written before the row";
        }
      }
    }
}

TEST(CvMetric, RejectsViewsThatDoNotFit) {
  const Rgb a(20, 12, 0.5f), other(20, 13, 0.5f);
  EXPECT_EQ(CvReferenceModel::prepare(Rgb(0, 5).view()), nullptr);
  CvMetricView no_plane = a.view();
  no_plane.planes[1] = nullptr;
  EXPECT_EQ(CvReferenceModel::prepare(no_plane), nullptr);
  auto model = CvReferenceModel::prepare(a.view());
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(CvMetricState::create(model, other.view()).has_value());
  EXPECT_FALSE(cv_metric_score(*cv_metric_backend(), model, other.view()).has_value());
  auto state = CvMetricState::create(model, a.view());
  ASSERT_TRUE(state.has_value());
  CvMetricCheckpoint checkpoint;
  EXPECT_EQ(state->update_region(other.view(), {0, 0, 4, 4}, &checkpoint), kCvMetricViewMismatch);
  EXPECT_TRUE(checkpoint.empty());
  EXPECT_EQ(state->score(), 0.0);
}

TEST(CvMetric, JpegSeries) {
  const Rgb original = read_srgb_png("coffee.png");
  auto model = CvReferenceModel::prepare(original.view());
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->bands(), 7u);
  const struct {
    int quality;
    double score;
  } cases[] = {{90, 0.080054}, {60, 0.497090}, {40, 0.714235}, {30, 0.922049}, {10, 2.223155}};
  // Shared out over threads, the evaluation gives the same numbers.
  auto threaded = CvReferenceModel::prepare(original.view(), 4);
  ASSERT_NE(threaded, nullptr);
  for (const auto& c : cases) {
    const Rgb decoded = read_srgb_png("cv_coffee_q" + std::to_string(c.quality) + ".png");
    const auto score = cv_metric_score(*cv_metric_backend(), model, decoded.view());
    ASSERT_TRUE(score.has_value());
    EXPECT_NEAR(*score, c.score, 1e-4) << "quality " << c.quality;
    EXPECT_EQ(cv_metric_score(*cv_metric_backend(), threaded, decoded.view()), score);
  }
}

}  // namespace
}  // namespace trovex
