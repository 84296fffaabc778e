// Forward squeeze against an inverse written independently from the
// codestream's inverse squeeze.
#include "squeeze.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

namespace trovex {
namespace {

// ---- Decoder-side inverse ----

int64_t tendency(int64_t a, int64_t b, int64_t c) {
  // a: left neighbour, b: average, c: next average.
  int64_t x = 0;
  if (a >= b && b >= c) {
    x = (4 * a - 3 * c - b + 6) / 12;
    if (x - (x & 1) > 2 * (a - b)) x = 2 * (a - b) + 1;
    if (x + (x & 1) > 2 * (b - c)) x = 2 * (b - c);
  } else if (a <= b && b <= c) {
    x = (4 * a - 3 * c - b - 6) / 12;
    if (x + (x & 1) < 2 * (a - b)) x = 2 * (a - b) - 1;
    if (x - (x & 1) < 2 * (b - c)) x = 2 * (b - c);
  }
  return x;
}

// Rebuilds one line of `out_count` samples from averages and residuals.
std::vector<int64_t> unsqueeze_line(const std::vector<int64_t>& avg, const std::vector<int64_t>& res,
                                    size_t out_count) {
  std::vector<int64_t> out(out_count);
  for (size_t x = 0; x < res.size(); ++x) {
    const int64_t average = avg[x];
    const int64_t next_avg = x + 1 < avg.size() ? avg[x + 1] : average;
    const int64_t left = x > 0 ? out[2 * x - 1] : average;
    const int64_t diff = res[x] + tendency(left, average, next_avg);
    const int64_t first = (2 * average + diff - (diff > 0 ? (diff & 1) : -(diff & 1))) >> 1;
    out[2 * x] = first;
    out[2 * x + 1] = first - diff;
  }
  if (avg.size() > res.size()) out[2 * res.size()] = avg[res.size()];
  return out;
}

ModularChannel unsqueeze_channel(const ModularChannel& avg, const ModularChannel& res, bool horizontal) {
  ModularChannel out;
  out.hshift = avg.hshift - (horizontal ? 1 : 0);
  out.vshift = avg.vshift - (horizontal ? 0 : 1);
  if (horizontal) {
    EXPECT_EQ(avg.height, res.height);
    out.width = avg.width + res.width;
    out.height = avg.height;
  } else {
    EXPECT_EQ(avg.width, res.width);
    out.width = avg.width;
    out.height = avg.height + res.height;
  }
  out.samples.assign(out.width * out.height, 0);
  const size_t lines = horizontal ? out.height : out.width;
  for (size_t l = 0; l < lines; ++l) {
    std::vector<int64_t> a;
    std::vector<int64_t> r;
    if (horizontal) {
      for (size_t x = 0; x < avg.width; ++x) a.push_back(avg.samples[l * avg.width + x]);
      for (size_t x = 0; x < res.width; ++x) r.push_back(res.samples[l * res.width + x]);
    } else {
      for (size_t y = 0; y < avg.height; ++y) a.push_back(avg.samples[y * avg.width + l]);
      for (size_t y = 0; y < res.height; ++y) r.push_back(res.samples[y * res.width + l]);
    }
    const auto line = unsqueeze_line(a, r, horizontal ? out.width : out.height);
    for (size_t i = 0; i < line.size(); ++i) {
      const size_t at = horizontal ? l * out.width + i : i * out.width + l;
      out.samples[at] = static_cast<int32_t>(line[i]);
    }
  }
  return out;
}

void unsqueeze(std::vector<ModularChannel>& image, const std::vector<SqueezeParams>& steps) {
  for (size_t s = steps.size(); s-- > 0;) {
    const SqueezeParams& step = steps[s];
    // Residuals of the step sit at r .. r + num_c - 1, r counted before the step.
    const size_t n_before = image.size() - step.num_c;
    const size_t r = step.in_place ? step.begin_c + step.num_c : n_before;
    for (size_t i = step.num_c; i-- > 0;) {
      const size_t c = step.begin_c + i;
      image[c] = unsqueeze_channel(image[c], image[r + i], step.horizontal != 0);
      image.erase(image.begin() + static_cast<std::ptrdiff_t>(r + i));
    }
  }
}

// ---- Tests ----

ModularChannel random_channel(size_t w, size_t h, int bits, std::mt19937& rng) {
  ModularChannel c;
  c.width = w;
  c.height = h;
  std::uniform_int_distribution<int32_t> dist(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
  c.samples.resize(w * h);
  for (auto& v : c.samples) v = dist(rng);
  return c;
}

ModularChannel row_channel(std::vector<int32_t> values) {
  ModularChannel c;
  c.width = values.size();
  c.height = 1;
  c.samples = std::move(values);
  return c;
}

class SqueezeRoundTrip : public ::testing::TestWithParam<std::tuple<size_t, size_t, int>> {};

TEST_P(SqueezeRoundTrip, DefaultStepsInvertExactly) {
  const auto [w, h, bits] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(w * 131 + h * 7 + bits));
  std::vector<ModularChannel> image;
  for (int c = 0; c < 4; ++c) image.push_back(random_channel(w, h, bits, rng));
  const auto original = image;
  // Steps down to 1 x 1 exercise every odd-size region and the empty residuals.
  std::vector<SqueezeParams> steps = default_squeeze_params(w, h, 4, SQUEEZE_NO_LIMIT);
  for (uint64_t cw = w, chh = h; cw > 1 || chh > 1;) {
    if (cw > 1) {
      steps.push_back({0, 4, 1, 1});
      cw = (cw + 1) / 2;
    }
    if (chh > 1) {
      steps.push_back({0, 4, 0, 1});
      chh = (chh + 1) / 2;
    }
    if (steps.size() > 64) break;
  }
  // A 1-wide/1-high channel squeezed across its single sample leaves an empty residual.
  steps.push_back({0, 1, 1, 0});
  steps.push_back({1, 2, 0, 0});
  for (const auto& step : steps) squeeze_step(image, step);
  EXPECT_EQ(image.size(), 4 + 4 * (steps.size() - 2) + 3);
  for (const auto& ch : image) ASSERT_EQ(ch.samples.size(), ch.width * ch.height);
  unsqueeze(image, steps);
  ASSERT_EQ(image.size(), original.size());
  for (size_t c = 0; c < image.size(); ++c) {
    EXPECT_EQ(image[c].width, original[c].width);
    EXPECT_EQ(image[c].height, original[c].height);
    EXPECT_EQ(image[c].hshift, 0);
    EXPECT_EQ(image[c].vshift, 0);
    EXPECT_EQ(image[c].samples, original[c].samples) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(OddSizes, SqueezeRoundTrip,
                         ::testing::Values(std::make_tuple(1, 1, 8), std::make_tuple(1, 19, 16),
                                           std::make_tuple(23, 1, 16), std::make_tuple(7, 5, 12),
                                           std::make_tuple(33, 17, 16), std::make_tuple(2049, 3, 16), std::make_tuple(2049, 257, 9),
                                           std::make_tuple(64, 64, 1)));

TEST(Squeeze, LossyStepsInvertExactly) {
  std::mt19937 rng(5);
  std::vector<ModularChannel> image;
  for (int c = 0; c < 3; ++c) image.push_back(random_channel(37, 21, 10, rng));
  const auto original = image;
  const auto steps = lossy_squeeze_params(37, 21);
  for (const auto& step : steps) squeeze_step(image, step);
  unsqueeze(image, steps);
  for (size_t c = 0; c < 3; ++c) EXPECT_EQ(image[c].samples, original[c].samples);
}

TEST(Squeeze, PairAverageAndResidualRows) {
  struct Case {
    std::vector<int32_t> in;
    std::vector<int32_t> avg;
    std::vector<int32_t> res;
  };
  const std::vector<Case> cases = {
      {{3, 4}, {3}, {-1}},          {{4, 3}, {4}, {1}},   {{-3, -2}, {-3}, {-1}},
      {{-2, -3}, {-2}, {1}},        {{5, 5, 5, 5, 5}, {5, 5, 5}, {0, 0}},
      {{9}, {9}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ModularChannel> image{row_channel(c.in)};
    squeeze_step(image, {0, 1, 1, 1});
    ASSERT_EQ(image.size(), 2u);
    EXPECT_EQ(image[0].samples, c.avg);
    EXPECT_EQ(image[1].samples, c.res);
    EXPECT_EQ(image[0].hshift, 1);
  }
  // Width 3: the pair's next average is the unpaired sample.
  std::vector<ModularChannel> three{row_channel({10, 0, 20})};
  squeeze_step(three, {0, 1, 1, 1});
  EXPECT_EQ(three[0].samples, (std::vector<int32_t>{5, 20}));
  EXPECT_EQ(three[1].samples[0], 10 - 0 - static_cast<int32_t>(smooth_tendency(5, 5, 20)));
}

TEST(Squeeze, ExtremeSamplesStayDefined) {
  // Sums and differences of 32-bit extremes are formed without overflow
  // (the sanitizer build checks); the residual wraps to 32 bits.
  std::vector<ModularChannel> image{row_channel({INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0})};
  squeeze_step(image, {0, 1, 1, 1});
  EXPECT_EQ(image[0].samples, (std::vector<int32_t>{-1, 0, 0}));
  EXPECT_EQ(image[1].samples.size(), 2u);
}

TEST(Squeeze, ResidualPlacement) {
  auto make = [] {
    std::vector<ModularChannel> image;
    for (int c = 0; c < 3; ++c) image.push_back(row_channel({c, c, c, c}));
    image.push_back(row_channel({7}));  // an earlier residual
    return image;
  };
  auto appended = make();
  squeeze_step(appended, {1, 2, 1, 0});
  ASSERT_EQ(appended.size(), 6u);
  EXPECT_EQ(appended[3].width, 1u);
  EXPECT_EQ(appended[4].width, 2u);  // residual of channel 1
  EXPECT_EQ(appended[5].width, 2u);  // residual of channel 2
  auto in_place = make();
  squeeze_step(in_place, {0, 3, 1, 1});
  ASSERT_EQ(in_place.size(), 7u);
  for (size_t c = 3; c < 6; ++c) EXPECT_EQ(in_place[c].width, 2u);
  EXPECT_EQ(in_place[6].samples, (std::vector<int32_t>{7}));
  auto none = make();
  squeeze_step(none, {0, 0, 1, 1});
  EXPECT_EQ(none.size(), 4u);
}

TEST(Squeeze, StepLists) {
  using P = SqueezeParams;
  const P H{0, 3, 1, 1};
  const P V{0, 3, 0, 1};
  EXPECT_EQ(default_squeeze_params(100, 30, 3, SQUEEZE_NO_LIMIT), (std::vector<P>{H, V, H, V, H, H}));
  EXPECT_EQ(default_squeeze_params(100, 30, 3, 1), (std::vector<P>{H, V}));
  EXPECT_TRUE(default_squeeze_params(8, 8, 3, SQUEEZE_NO_LIMIT).empty());
  EXPECT_TRUE(default_squeeze_params(100, 30, 3, 0).empty());
  EXPECT_EQ(lossy_squeeze_params(8, 8), (std::vector<P>{{1, 2, 1, 0}, {1, 2, 0, 0}}));
  const auto lossy = lossy_squeeze_params(9, 4);
  EXPECT_EQ(lossy, (std::vector<P>{{1, 2, 1, 0}, {1, 2, 0, 0}, H}));
}

}  // namespace
}  // namespace trovex

// ---- Squeeze quantisation ----

#include "lossless/squeeze/quantize.h"

namespace trovex {
namespace {

Image3 float_image(size_t w, size_t h, uint32_t seed) {
  Image3 img = image3_new(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < w * h; ++i) img.plane(c).f32()[i] = d(rng);
  }
  return img;
}

TEST(SqueezeQuantize, SmallImagesAreNotSqueezed) {
  EXPECT_FALSE(squeeze_quantize(float_image(8, 8, 1), 1.0f).has_value());
  const auto nine = squeeze_quantize(float_image(9, 9, 1), 1.0f);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->steps.size(), 4u);  // two chroma steps, one H, one V
  EXPECT_EQ(nine->channels.size(), 3u + 4u + 3u + 3u);
  EXPECT_EQ(nine->factors.size(), nine->channels.size());
}

TEST(SqueezeQuantize, ZeroDistanceKeepsTheSqueezedIntegers) {
  const Image3 img = float_image(19, 11, 2);
  const auto out = squeeze_quantize(img, 0.0f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->epf_iterations, 1u);
  EXPECT_FLOAT_EQ(out->epf_sigma, 0.69f);
  for (int32_t f : out->factors) EXPECT_EQ(f, 1);
  // The channels are exactly the squeeze of the rounded planes: unsqueeze them.
  std::vector<ModularChannel> channels = out->channels;
  unsqueeze(channels, out->steps);
  ASSERT_EQ(channels.size(), 3u);
  const float scales[3] = {65536.0f, 4096.0f, 4096.0f};
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < 19 * 11; ++i) {
      ASSERT_EQ(channels[c].samples[i], static_cast<int32_t>(std::round(img.plane(c).f32()[i] * scales[c])));
    }
  }
}

TEST(SqueezeQuantize, FactorsFollowShiftAndComponent) {
  const auto out = squeeze_quantize(float_image(40, 24, 3), 5.0f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->epf_iterations, 2u);
  EXPECT_FLOAT_EQ(out->epf_sigma, 1.94f);
  EXPECT_EQ(squeeze_quantize(float_image(9, 9, 3), 4.99f)->epf_iterations, 1u);
  const size_t n = out->channels.size();
  const float m = (0.25f * 5.0f) * 4.8f;
  for (size_t i = 0; i < n; ++i) {
    const auto& ch = out->channels[i];
    const int32_t s = ch.hshift + ch.vshift;
    const uint32_t k = static_cast<uint32_t>(std::clamp(s - 1, 0, 15));
    const uint32_t comp = i + 4 >= n ? 1 : static_cast<uint32_t>(i % 3);
    const int32_t q = static_cast<int32_t>((squeeze_quant_step(comp, k) * m) * SQUEEZE_COMPONENT_WEIGHTS[comp]);
    EXPECT_EQ(out->factors[i], q < 2 ? 1 : q) << "channel " << i;
  }
  EXPECT_FLOAT_EQ(squeeze_quant_step(0, 15), 0.005f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(1, 10), 1.0f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(1, 11), 0.5f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(2, 11), 1.0f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(2, 12), 0.5f);
}

TEST(SqueezeQuantize, RoundingAndSaturation) {
  const std::vector<std::pair<int32_t, int32_t>> by4 = {{1, 0}, {2, 1}, {3, 1}, {6, 2}, {-2, -1}, {-1, 0}};
  for (const auto& [v, q] : by4) EXPECT_EQ(quantize_by_factor(v, 4), q) << v;
  EXPECT_EQ(quantize_by_factor(INT32_MAX, 2), 1073741824);
  EXPECT_EQ(quantize_by_factor(INT32_MIN, 2), -1073741824);
  const float in[5] = {0.5f / 65536.0f, -0.5f / 65536.0f, std::nanf(""), 1e9f, -1e9f};
  int32_t out[5];
  quantize_float_plane(in, out, 5, 65536.0f);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], INT32_MAX);
  EXPECT_EQ(out[4], INT32_MIN);
}

}  // namespace
}  // namespace trovex
