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
  // The tendency is the pair difference a smooth slope would give. It is non-zero only when the
  // three values run in one direction; at a local peak or dip x stays 0, so the residual then
  // carries the whole difference.
  if (a >= b && b >= c) {
    x = (4 * a - 3 * c - b + 6) / 12;
    // This limit keeps the pair from overshooting its left neighbour when the residual is 0. With
    // a = b = 10 and c = 0 the slope gives 36 / 12 = 3, and 3 - 1 > 0 cuts it to 1, so the pair
    // becomes 10, 9.
    if (x - (x & 1) > 2 * (a - b)) x = 2 * (a - b) + 1;
    // The same kind of limit towards the next average. With a = 20, b = 5, c = 4 the slope gives
    // 69 / 12 = 5, and 5 + 1 > 2 cuts it to 2, so the pair becomes 6, 4 and does not fall below c.
    if (x + (x & 1) > 2 * (b - c)) x = 2 * (b - c);
  } else if (a <= b && b <= c) {
    // The mirror image for rising values. The offset is -6 because integer division truncates
    // towards zero, and x & 1 is 1 for negative odd x as well, so the limits swap their signs. For
    // 5, 5, 20 this gives -51 / 12 = -4, which the first limit raises to -1.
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
  // Pairs must be rebuilt from left to right, because the tendency of pair x uses the second
  // sample of pair x - 1, which has to be in `out` already.
  for (size_t x = 0; x < res.size(); ++x) {
    const int64_t average = avg[x];
    // With an odd sample count the last pair sees the unpaired sample as its next average; with an
    // even count it has no successor and uses its own average.
    const int64_t next_avg = x + 1 < avg.size() ? avg[x + 1] : average;
    const int64_t left = x > 0 ? out[2 * x - 1] : average;
    const int64_t diff = res[x] + tendency(left, average, next_avg);
    // An odd difference is moved one step towards zero before halving, so the first sample is the
    // average plus diff / 2 truncated towards zero. Average 3 with diff -1 gives 6 >> 1 = 3 and
    // then 3 + 1 = 4; average 4 with diff 1 gives 4 and then 3.
    const int64_t first = (2 * average + diff - (diff > 0 ? (diff & 1) : -(diff & 1))) >> 1;
    out[2 * x] = first;
    out[2 * x + 1] = first - diff;
  }
  // An odd line has one average more than residuals, and that last average is the unpaired sample
  // itself.
  if (avg.size() > res.size()) out[2 * res.size()] = avg[res.size()];
  return out;
}

// Undoes one squeeze step of one channel by gathering rows (horizontal) or columns (vertical) into
// lines for unsqueeze_line. The residual may be empty: a channel one sample wide then comes back
// as its averages, unchanged. The shift of the squeezed direction drops by one, so a full inverse
// should bring both shifts back to where they started.
ModularChannel unsqueeze_channel(const ModularChannel& avg, const ModularChannel& res, bool horizontal) {
  ModularChannel out;
  out.hshift = avg.hshift - (horizontal ? 1 : 0);
  out.vshift = avg.vshift - (horizontal ? 0 : 1);
  if (horizontal) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // needs a void function.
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
      // The position along the line advances by one sample in a row but by a whole row width in a
      // column, as samples are stored row by row.
      const size_t at = horizontal ? l * out.width + i : i * out.width + l;
      out.samples[at] = static_cast<int32_t>(line[i]);
    }
  }
  return out;
}

// Undoes the steps in place, last one first, because the channel indices of a step refer to the
// list as it stood when that step ran. Each undone step removes num_c residual channels, so the
// list shrinks back to its original length.
void unsqueeze(std::vector<ModularChannel>& image, const std::vector<SqueezeParams>& steps) {
  for (size_t s = steps.size(); s-- > 0;) {
    const SqueezeParams& step = steps[s];
    // Residuals of the step sit at r .. r + num_c - 1, r counted before the step.
    const size_t n_before = image.size() - step.num_c;
    // In-place residuals follow directly behind the squeezed range, the others sit at the end of
    // the list. Step {1, 2, 1, 0} on 4 channels leaves 6, so n_before is 4 and the residuals of
    // channels 1 and 2 are at 4 and 5.
    const size_t r = step.in_place ? step.begin_c + step.num_c : n_before;
    // Going from the last residual to the first keeps r + i valid, since erasing an entry moves
    // just the ones behind it.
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
  // The range is that of a signed number of `bits` bits: 8 gives -128 to 127, and 1 gives just -1
  // and 0.
  std::uniform_int_distribution<int32_t> dist(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
  c.samples.resize(w * h);
  for (auto& v : c.samples) v = dist(rng);
  return c;
}

ModularChannel row_channel(std::vector<int32_t> values) {
  ModularChannel c;
  // The width has to be read before `values` is moved from below.
  c.width = values.size();
  c.height = 1;
  c.samples = std::move(values);
  return c;
}

// The parameters are width, height and sample bits.
class SqueezeRoundTrip : public ::testing::TestWithParam<std::tuple<size_t, size_t, int>> {};

TEST_P(SqueezeRoundTrip, DefaultStepsInvertExactly) {
  const auto [w, h, bits] = GetParam();
  std::mt19937 rng(static_cast<uint32_t>(w * 131 + h * 7 + bits));
  std::vector<ModularChannel> image;
  for (int c = 0; c < 4; ++c) image.push_back(random_channel(w, h, bits, rng));
  const auto original = image;
  // Steps down to 1 x 1 exercise every odd-size region and the empty residuals.
  std::vector<SqueezeParams> steps = default_squeeze_params(w, h, 4, SQUEEZE_NO_LIMIT);
  // This count starts again from the full size although the default steps have already shrunk the
  // image. The surplus steps therefore squeeze channels that are a single sample across, which
  // gives empty residuals. For 33 x 17 the default list ends at 5 x 5, and six horizontal and five
  // vertical steps follow.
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
  // The steps before the last two add four residuals each, and the last two add one and two. For a
  // 1 x 1 image just those two steps exist, so 4 channels become 7.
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
                                           std::make_tuple(33, 17, 16), std::make_tuple(2049, 3, 16),
                                           std::make_tuple(2049, 257, 9),
                                           std::make_tuple(64, 64, 1)));

// The lossy list mixes residuals appended at the end (the chroma steps) with residuals inserted
// behind the first three channels, so this covers the inverse for both placements in one list.
// Nothing is quantised here, so the samples must come back exactly.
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

// A single pair has tendency 0, since its left and next values are both its own average, so the
// residual is the plain difference first - second. The cases also fix the rounding: a half goes
// towards the first sample, so 3, 4 averages to 3 but 4, 3 to 4, and likewise below zero.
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
  // The pair 10, 0 has average 5 and, as the first pair, also 5 as its left value. With 20 next,
  // the rule of tendency() above gives -1, which makes the residual 11.
  squeeze_step(three, {0, 1, 1, 1});
  EXPECT_EQ(three[0].samples, (std::vector<int32_t>{5, 20}));
  EXPECT_EQ(three[1].samples[0], 10 - 0 - static_cast<int32_t>(smooth_tendency(5, 5, 20)));
}

TEST(Squeeze, ExtremeSamplesStayDefined) {
  // Sums and differences of 32-bit extremes are formed without overflow
  // (the sanitizer build checks); the residual wraps to 32 bits.
  std::vector<ModularChannel> image{row_channel({INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0})};
  // Both pairs sum to -1, and the half again goes towards the first sample: -1 for the pair that
  // starts at the minimum, 0 for the one that starts at the maximum. The first difference is
  // -4294967295 and does not fit 32 bits, so the residuals are checked by count alone.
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
  // Index 3 still holds the earlier residual, because a step that is not in place puts its own
  // behind it.
  EXPECT_EQ(appended[3].width, 1u);
  EXPECT_EQ(appended[4].width, 2u);  // residual of channel 1
  EXPECT_EQ(appended[5].width, 2u);  // residual of channel 2
  auto in_place = make();
  squeeze_step(in_place, {0, 3, 1, 1});
  ASSERT_EQ(in_place.size(), 7u);
  for (size_t c = 3; c < 6; ++c) EXPECT_EQ(in_place[c].width, 2u);
  // The in-place step inserts its residuals at 3 to 5 and so pushes the earlier one from index 3
  // to 6.
  EXPECT_EQ(in_place[6].samples, (std::vector<int32_t>{7}));
  auto none = make();
  // A step over zero channels must leave the list as it was.
  squeeze_step(none, {0, 0, 1, 1});
  EXPECT_EQ(none.size(), 4u);
}

TEST(Squeeze, StepLists) {
  using P = SqueezeParams;
  const P H{0, 3, 1, 1};
  const P V{0, 3, 0, 1};
  // Widths go 100, 50, 25, 13, 7 and heights 30, 15, 8. A side stops once it is at most 8, so the
  // height drops out after two steps and the list ends with two horizontal ones.
  EXPECT_EQ(default_squeeze_params(100, 30, 3, SQUEEZE_NO_LIMIT), (std::vector<P>{H, V, H, V, H, H}));
  // The limit counts iterations over both directions, not single steps: 1 still gives a horizontal
  // and a vertical step.
  EXPECT_EQ(default_squeeze_params(100, 30, 3, 1), (std::vector<P>{H, V}));
  EXPECT_TRUE(default_squeeze_params(8, 8, 3, SQUEEZE_NO_LIMIT).empty());
  EXPECT_TRUE(default_squeeze_params(100, 30, 3, 0).empty());
  EXPECT_EQ(lossy_squeeze_params(8, 8), (std::vector<P>{{1, 2, 1, 0}, {1, 2, 0, 0}}));
  // The two chroma steps are there whatever the size, as the 8 x 8 case shows; the width of 9 then
  // adds one step over the three channels, and the height of 4 adds none.
  const auto lossy = lossy_squeeze_params(9, 4);
  EXPECT_EQ(lossy, (std::vector<P>{{1, 2, 1, 0}, {1, 2, 0, 0}, H}));
}

}  // namespace
}  // namespace trovex

// ---- Squeeze quantisation ----

#include "lossless/squeeze/quantize.h"
#include "bit_writer.h"
#include "lossless/squeeze/forest.h"
#include "lossless/squeeze/frame.h"
#include "lossless/squeeze/extra.h"
#include "codestream.h"
#include "entropy/write.h"
#include "external_tools.h"
#include "frame/modular.h"
#include "image_header.h"
#include "worker_scratch.h"
#include <unistd.h>
#include <filesystem>
#include <memory>
#include "ma_tree.h"
#include <algorithm>
#include <span>

namespace trovex {
namespace {

Image3 float_image(size_t w, size_t h, uint32_t seed) {
  Image3 img = image3_new(w, h);
  std::mt19937 rng(seed);
  // One generator fills the three planes in turn, so the seed, the size and this order fix the
  // picture.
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
  // Three planes, two residuals from each of the two chroma steps, then three residuals each from
  // the horizontal and the vertical step: 13 channels.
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
  // The modular form of XYB: Y at 4096, X at 65536, B - Y at 4096 steps.
  auto q = [](float v, float scale) { return static_cast<int32_t>(std::round(v * scale)); };
  for (size_t i = 0; i < 19 * 11; ++i) {
    const float x = img.plane(0).f32()[i], y = img.plane(1).f32()[i], b = img.plane(2).f32()[i];
    ASSERT_EQ(channels[0].samples[i], q(y, 4096.0f));
    ASSERT_EQ(channels[1].samples[i], q(x, 65536.0f));
    // B and Y are rounded separately and then subtracted; rounding B - Y once could differ. At 0.6
    // and -0.6 steps the separate way gives 1 - (-1) = 2, while rounding 1.2 gives 1.
    ASSERT_EQ(channels[2].samples[i], q(b, 4096.0f) - q(y, 4096.0f));
  }
}

TEST(SqueezeQuantize, FactorsFollowShiftAndComponent) {
  const auto out = squeeze_quantize(float_image(40, 24, 3), 5.0f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->epf_iterations, 2u);
  EXPECT_FLOAT_EQ(out->epf_sigma, 1.94f);
  // Distance 5 is the first with two filter iterations; 4.99 still has one.
  EXPECT_EQ(squeeze_quantize(float_image(9, 9, 3), 4.99f)->epf_iterations, 1u);
  const size_t n = out->channels.size();
  // At distance 5 this is 1.25 * 4.8 = 6. The products here and in the loop are grouped on
  // purpose: a different float order could round differently and truncate to the neighbouring
  // integer.
  const float m = (0.25f * 5.0f) * 4.8f;
  for (size_t i = 0; i < n; ++i) {
    const auto& ch = out->channels[i];
    const int32_t s = ch.hshift + ch.vshift;
    // Shift sums 0 and 1 share the first table entry, and sums above 16 share the last.
    const uint32_t k = static_cast<uint32_t>(std::clamp(s - 1, 0, 15));
    // The residuals of the two chroma steps, four in number, end up last in the list and count as
    // component 1. Those of the in-place steps are inserted before them in threes, so in the rest
    // the index modulo 3 is the component.
    const uint32_t comp = i + 4 >= n ? 1 : static_cast<uint32_t>(i % 3);
    const int32_t q = static_cast<int32_t>((squeeze_quant_step(comp, k) * m) * SQUEEZE_COMPONENT_WEIGHTS[comp]);
    // A factor that truncates to 0 or 1 becomes 1, which leaves the channel unquantised and rules
    // out a zero divisor.
    EXPECT_EQ(out->factors[i], q < 2 ? 1 : q) << "channel " << i;
  }
  EXPECT_FLOAT_EQ(squeeze_quant_step(0, 15), 0.005f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(1, 10), 1.0f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(1, 11), 0.5f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(2, 11), 1.0f);
  EXPECT_FLOAT_EQ(squeeze_quant_step(2, 12), 0.5f);
}

TEST(SqueezeQuantize, HandsTheImageToTheFrameEncoderOrWritesNothing) {
  int calls = 0;
  size_t steps = 0;
  // The callback stands in for the frame encoder and writes 8 recognisable bits, so the totals
  // below show whether it ran and that nothing else was written.
  const SqueezedFrameEncoder encoder = [&](SqueezedImage&& image, BitWriter& w) {
    ++calls;
    steps = image.steps.size();
    w.write_bits(8, 0xA5);
  };
  BitWriter small;
  EXPECT_FALSE(squeeze_quantize_and_encode(float_image(8, 8, 4), 1.0f, encoder, small));
  EXPECT_EQ(small.total, 0u);
  EXPECT_EQ(calls, 0);
  BitWriter nine;
  EXPECT_TRUE(squeeze_quantize_and_encode(float_image(9, 9, 4), 1.0f, encoder, nine));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(steps, 4u);
  EXPECT_EQ(nine.total, 8u);
}

TEST(SqueezeQuantize, RoundingAndSaturation) {
  // Halves round away from zero: 2 / 4 becomes 1 and -2 / 4 becomes -1, while 1 / 4 and -1 / 4
  // become 0.
  const std::vector<std::pair<int32_t, int32_t>> by4 = {{1, 0}, {2, 1}, {3, 1}, {6, 2}, {-2, -1}, {-1, 0}};
  for (const auto& [v, q] : by4) EXPECT_EQ(quantize_by_factor(v, 4), q) << v;
  // 2147483647 / 2 rounds up to 1073741824; adding half the factor in 32 bits first would
  // overflow.
  EXPECT_EQ(quantize_by_factor(INT32_MAX, 2), 1073741824);
  EXPECT_EQ(quantize_by_factor(INT32_MIN, 2), -1073741824);
  // 65536 is a power of two, so the first two products are exactly 0.5 and -0.5 and test the tie
  // itself. The others cover NaN, which becomes 0, and values beyond 32 bits, which saturate.
  const float in[5] = {0.5f / 65536.0f, -0.5f / 65536.0f, std::nanf(""), 1e9f, -1e9f};
  int32_t out[5];
  quantize_float_plane(in, out, 5, 65536.0f);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], INT32_MAX);
  EXPECT_EQ(out[4], INT32_MIN);
}

// ---- Progressive frame geometry and descriptors ----

TEST(SqueezeFrameGeometry, StepListsOfSeveralGroupFrames) {
  // Very tall narrow images lose the iterations whose channels a group could
  // not hold (256 >> shift rows of nothing); ordinary sizes keep the default list.
  struct Case {
    uint64_t w, h;
    size_t steps;
  };
  for (const Case& c : std::vector<Case>{{2049, 257, 15}, {600, 300, 13}, {1, 600, 7}, {1, 262145, 8},
                                          {262145, 1, 8}, {20, 262145, 10}, {40, 262145, 19}}) {
    // For 1 x 262145 the full list has 16 vertical steps and 8 are kept: after eight halvings a
    // group still has 256 >> 8 = 1 row, a ninth would leave none. The case 40 x 262145 keeps its
    // full 19.
    const auto steps = progressive_squeeze_steps(c.w, c.h, 4);
    EXPECT_EQ(steps.size(), c.steps) << c.w << "x" << c.h;
    const auto full = default_squeeze_params(c.w, c.h, 4, SQUEEZE_NO_LIMIT);
    ASSERT_LE(steps.size(), full.size());
    EXPECT_TRUE(std::equal(steps.begin(), steps.end(), full.begin())) << "a prefix of the default list";
  }
}

TEST(SqueezeFrameGeometry, RegionsOfOddSizes) {
  // 2049 x 257 after three iterations: residual channels of 257 x 32 and
  // 256 x 33 (shifts 3, 3) belong to the LF groups; the second LF group
  // holds one column of the first.
  ModularChannel wide;
  wide.width = 257;
  wide.height = 32;
  wide.hshift = 3;
  wide.vshift = 3;
  struct Case {
    uint64_t size, gx, gy;
    SqueezeRegion r;
  };
  // A region is the group's square shifted down to the channel's scale and cut to its size. Size
  // 2048 at shift 3 spans 256 columns, so group 1 gets the one column at 256; size 256 spans 32,
  // so that column belongs to group 8. Row 1 would start at 32, the channel's height, and is
  // empty.
  for (const Case& c : std::vector<Case>{{2048, 0, 0, {0, 0, 256, 32}},
                                          {2048, 1, 0, {256, 0, 1, 32}},
                                          {2048, 2, 0, {0, 0, 0, 0}},
                                          {256, 8, 0, {256, 0, 1, 32}},
                                          {256, 3, 1, {96, 32, 0, 0}}}) {
    const SqueezeRegion r = squeeze_channel_region(wide, c.size, c.gx, c.gy);
    EXPECT_EQ(r.empty(), c.r.empty());
    // The origin of an empty region is left unchecked, as it carries no samples.
    if (!c.r.empty()) {
      EXPECT_EQ(r.x0, c.r.x0);
      EXPECT_EQ(r.y0, c.r.y0);
      EXPECT_EQ(r.width, c.r.width);
      EXPECT_EQ(r.height, c.r.height);
    }
  }
  EXPECT_TRUE(squeeze_shift_in_range(wide, 3, 1000));
  EXPECT_FALSE(squeeze_shift_in_range(wide, 0, 2));

  // The global channels end at the first one wider or taller than a group.
  std::vector<ModularChannel> image(3);
  for (auto& c : image) {
    c.width = 2049;
    c.height = 257;
    c.samples.assign(2049 * 257, 0);
  }
  for (const auto& step : default_squeeze_params(2049, 257, 3, SQUEEZE_NO_LIMIT)) squeeze_step(image, step);
  const size_t g = squeeze_global_channel_count(image, 256);
  ASSERT_LT(g, image.size());
  for (size_t i = 0; i < g; ++i) EXPECT_TRUE(image[i].width <= 256 && image[i].height <= 256);
  EXPECT_TRUE(image[g].width > 256 || image[g].height > 256);
  // When no channel is too large, the count is the length of the whole list.
  EXPECT_EQ(squeeze_global_channel_count(std::span<const ModularChannel>(image.data(), g), 256), g);
}

TEST(SqueezeFrameGeometry, DefaultListsNeverMakeEmptyChannels) {
  // Only a side above 8 is squeezed, so a residual has at least 4 rows or
  // columns, even for images one pixel wide or tall.
  for (uint64_t w : {1, 2, 8, 9, 17, 300}) {
    for (uint64_t h : {1, 3, 9, 33, 257}) {
      uint64_t cw = w, ch = h;
      for (const auto& step : default_squeeze_params(w, h, 1, SQUEEZE_NO_LIMIT)) {
        // A side of 9 gives the smallest residual, 9 / 2 = 4, and leaves 5 averages, which are not
        // squeezed again.
        const uint64_t residual = step.horizontal ? cw / 2 : ch / 2;
        EXPECT_GE(residual, 4u) << w << "x" << h;
        (step.horizontal ? cw : ch) = ((step.horizontal ? cw : ch) + 1) / 2;
      }
    }
  }
}

TEST(SqueezeFrameDescriptors, TransformListBits) {
  // No step: the list is the colour transform alone (a squeeze of zero
  // explicit steps would be read as the decoder's own default steps).
  BitWriter none;
  write_progressive_transform_list({}, none);
  EXPECT_EQ(none.total, 2u + 9u);
  const std::vector<SqueezeParams> two{{0, 3, 1, 1}, {0, 3, 0, 1}};
  BitWriter w;
  write_progressive_transform_list(two, w);
  EXPECT_EQ(w.total, 41u);
}

TEST(SqueezeFrameDescriptors, ChannelChainTree) {
  const std::vector<ChannelLeaf> three{{5, 1}, {4, 1}, {6, 3}};
  // Each entry is a predictor and a multiplier. The chain tests the highest channel first, so the
  // leaves come out in reverse order. A multiplier is split into a power of two and the rest: 3
  // gives shift 0 and 2, 8 gives shift 3 and 0.
  const std::vector<TreeToken> t = channel_tree_tokens(three);
  // (1,1) (0,2) leaf p2, (1,1) (0,0) leaf p1, leaf p0; a leaf is
  // (1,0) (2,predictor) (3,0) (4,shift) (5,(multiplier >> shift) - 1).
  const std::vector<TreeToken> expected{{1, 1}, {0, 2}, {1, 0}, {2, 6}, {3, 0}, {4, 0}, {5, 2},
                                        {1, 1}, {0, 0}, {1, 0}, {2, 4}, {3, 0}, {4, 0}, {5, 0},
                                        {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}};
  EXPECT_EQ(t, expected);
  const std::vector<ChannelLeaf> one{{5, 8}};
  EXPECT_EQ(channel_tree_tokens(one), (std::vector<TreeToken>{{1, 0}, {2, 5}, {3, 0}, {4, 3}, {5, 0}}));
  // One split of two tokens and two leaves of five.
  const std::vector<ChannelLeaf> two{{1, 1}, {2, 1}};
  EXPECT_EQ(channel_tree_tokens(two).size(), 2u + 10u);
}

// ---- Squeezed extra-channel streams, decoded by djxl ----
//
// A grey image whose one modular stream is such a stream: the stream header
// (own tree, default weighted predictor, the squeeze), then the stream that
// encode_extra_channels_squeezed writes over every channel. djxl multiplies
// the quantised channels back and undoes the squeeze.

class SqueezedStreamTest : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t, bool, bool>> {};

// One stream per section: the global channels in the global section, then
// each LF group's and group's regions (placed as a decoder places them).
std::vector<uint8_t> grey_stream_file(const SqueezedExtraChannels& image, uint32_t w, uint32_t h) {
  CodestreamSettings settings = codestream_settings_default(0.0f);
  settings.lossless = true;
  settings.grey = true;
  BitWriter writer = BitWriter::codestream();
  write_size_header(w, h, writer);
  write_lossless_image_header(settings, nullptr, std::nullopt, writer);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const uint64_t gx = (w + 255) / 256, gy = (h + 255) / 256, lx = (w + 2047) / 2048, ly = (h + 2047) / 2048;
  const bool one_group = gx * gy == 1;
  // A frame of one group has a single section. Otherwise they are the global one, the LF groups,
  // HF global and the groups: 2100 x 300 has 2 LF groups and 9 x 2 groups, so 22 sections, with HF
  // global at index 3.
  std::vector<BitWriter> sections(one_group ? 1 : 2 + lx * ly + gx * gy);
  {
    BitWriter& s = sections[0];
    // The order and widths of these bits are the decoder's reading order; the tree and the channel
    // data must follow the transform list directly.
    s.write_bits(1, 1);  // LF dequantisation default
    s.write_bits(1, 0);  // no global tree
    s.write_bits(1, 0);  // the stream's own tree
    s.write_bits(1, 1);  // default weighted predictor
    s.write_bits(2, 1);  // one transform
    write_squeeze_transform(image.steps, s);
    std::vector<ChannelRect> rects;
    for (size_t c = 0; c < image.global_channels; ++c) {
      rects.push_back({c, 0, 0, image.channels[c].width, image.channels[c].height});
    }
    encode_extra_channels_squeezed(image, rects, *scratch, s);
    s.zero_pad_to_byte();
  }
  auto region_section = [&](BitWriter& s, uint64_t size, uint64_t x, uint64_t y, int32_t lo, int32_t hi) {
    s.write_bits(1, 0);  // own tree
    s.write_bits(1, 1);  // default weighted predictor
    s.write_bits(2, 0);  // no transform
    std::vector<ChannelRect> rects;
    for (size_t c = image.global_channels; c < image.channels.size(); ++c) {
      // The callers pass shift ranges 3 to 1000 for LF groups and 0 to 2 for groups, which do not
      // overlap, so a channel is not coded in both kinds of section.
      if (!squeeze_shift_in_range(image.channels[c], lo, hi)) continue;
      const SqueezeRegion r = squeeze_channel_region(image.channels[c], size, x, y);
      // The channel index in a rect refers to the full list, so skipping empty regions does not
      // renumber the others.
      if (!r.empty()) rects.push_back({c, r.x0, r.y0, r.width, r.height});
    }
    encode_extra_channels_squeezed(image, rects, *scratch, s);
    s.zero_pad_to_byte();
  };
  if (!one_group) {
    for (uint64_t i = 0; i < lx * ly; ++i) region_section(sections[1 + i], 2048, i % lx, i / lx, 3, 1000);
    sections[1 + lx * ly].write_bits(8, 0x03);  // HF global: no channel data
    for (uint64_t i = 0; i < gx * gy; ++i) region_section(sections[2 + lx * ly + i], 256, i % gx, i / gx, 0, 2);
  }
  write_modular_frame_header(false, ModularFrameKind::plain(), 1, 1, writer);
  // No permutation of the sections, so the sizes below have to be in the order of `sections`.
  writer.write_bits(1, 0);
  writer.zero_pad_to_byte();
  // Sizes are in bytes while `total` counts bits, which is why each section was filled to a whole
  // byte beforehand.
  for (const BitWriter& s : sections) write_count_u32(s.total / 8, writer);
  writer.zero_pad_to_byte();
  concat_sections(writer, sections);
  writer.zero_pad_to_byte();
  EncodeResult r = finish_codestream(writer.take_bytes(), settings, nullptr);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.bytes() : std::vector<uint8_t>{};
}

TEST_P(SqueezedStreamTest, DecodesToTheDequantisedPyramid) {
  if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
  const auto [w, h, learn, quantise] = GetParam();
  // Smooth areas, a noisy band and sharp steps, so that learned trees split.
  ModularChannel grey;
  grey.width = w;
  grey.height = h;
  std::mt19937 rng(w * 7 + h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int32_t v = int32_t((x * 3 + y * 2) % 200);
      if (y > h / 3 && y < h / 2) v = int32_t(rng() % 256);
      if (x > w * 2 / 3) v = ((x / 4 + y / 4) % 2) * 255;
      grey.samples.push_back(v);
    }
  }
  SqueezedExtraChannels image;
  image.channels.push_back(grey);
  image.steps = default_squeeze_params(w, h, 1, SQUEEZE_NO_LIMIT);
  for (const auto& step : image.steps) squeeze_step(image.channels, step);
  image.factors.assign(image.channels.size(), 1);
  if (quantise) {
    // Channel 0, the coarsest averages, keeps factor 1; the residuals get 3, 4, 2 and so on in
    // turn. A 1 x 1 image has no residuals and stays exact.
    for (size_t c = 1; c < image.channels.size(); ++c) {
      image.factors[c] = int32_t(2 + c % 3);
      for (int32_t& v : image.channels[c].samples) v = quantize_by_factor(v, image.factors[c]);
    }
  }
  // This needs the final squeezed sizes, so it comes after the steps; grey_stream_file splits the
  // channels between the global section and the regions at this index.
  image.global_channels = squeeze_global_channel_count(image.channels, 256);
  image.min_symbol = 64;
  image.learn_trees = learn ? 1 : 0;

  // What a decoder reconstructs: channels times factors, unsqueezed, clamped.
  std::vector<ModularChannel> expected = image.channels;
  for (size_t c = 0; c < expected.size(); ++c) {
    for (int32_t& v : expected[c].samples) v *= image.factors[c];
  }
  unsqueeze(expected, image.steps);

  const std::vector<uint8_t> file = grey_stream_file(image, w, h);
  if (learn && w >= 64) {
    // The learned-tree coding is the one written (and decoded below).
    SqueezedExtraChannels fixed_only = image;
    fixed_only.learn_trees = 0;
    EXPECT_LT(file.size(), grey_stream_file(fixed_only, w, h).size());
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running side by side from sharing files in the common
  // temporary directory.
  const std::string stem = "trovex_squeezed_stream_" + std::to_string(getpid()) + "_" + std::to_string(w) + "_" +
                           std::to_string(learn) + std::to_string(quantise);
  test_tools::write_file(dir / (stem + ".jxl"), file);
  ASSERT_TRUE(test_tools::djxl_to_pnm(dir / (stem + ".jxl"), dir / (stem + ".pgm"), 8));
  test_tools::Pnm d;
  ASSERT_TRUE(test_tools::read_pnm(dir / (stem + ".pgm"), d));
  std::filesystem::remove(dir / (stem + ".jxl"));
  std::filesystem::remove(dir / (stem + ".pgm"));
  ASSERT_EQ(d.samples.size(), size_t(w) * h);
  for (size_t i = 0; i < d.samples.size(); ++i) {
    // Quantised residuals can push a sample outside 0 to 255, and the 8-bit output clips it, so
    // the expectation is clipped too.
    ASSERT_EQ(d.samples[i], std::clamp(expected[0].samples[i], 0, 255)) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, SqueezedStreamTest,
                         ::testing::Values(std::make_tuple(64u, 48u, false, false),
                                           std::make_tuple(64u, 48u, true, false),
                                           std::make_tuple(200u, 150u, true, true),
                                           std::make_tuple(37u, 9u, true, true),
                                           std::make_tuple(1u, 1u, true, true),
                                           // Several groups: regions with offsets in LF groups and groups.
                                           std::make_tuple(2100u, 300u, true, true),
                                           std::make_tuple(520u, 270u, false, true)));

TEST(SqueezedStream, NoRegionWritesNothingAndLearningCanOnlyHelp) {
  ModularChannel c;
  c.width = 120;
  c.height = 90;
  // The left 60 columns hold values up to 6 and the right 60 values up to 90, so a tree that
  // splits on position or context can code the halves differently.
  for (uint32_t i = 0; i < 120 * 90; ++i) c.samples.push_back(int32_t((i % 120) < 60 ? i % 7 : (i * 37) % 91));
  SqueezedExtraChannels image;
  image.channels.push_back(c);
  image.factors.push_back(1);
  image.global_channels = 1;
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  BitWriter empty;
  // Without rects not even a tree or header may be written, hence 0 bits.
  encode_extra_channels_squeezed(image, {}, *scratch, empty);
  EXPECT_EQ(empty.total, 0u);
  const std::vector<ChannelRect> rects{{0, 0, 0, 120, 90}};
  BitWriter fixed;
  encode_extra_channels_squeezed(image, rects, *scratch, fixed);
  image.learn_trees = 1;
  BitWriter learned;
  encode_extra_channels_squeezed(image, rects, *scratch, learned);
  EXPECT_LT(learned.total, fixed.total) << "two kinds of content: a learned tree should pay";
}

}  // namespace
}  // namespace trovex
