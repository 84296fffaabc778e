// Dot detection: candidates from the top-hat of the Y plane, fits of the
// decoder's dot template against a robust background, and the dot
// candidates with their shared colour alternatives.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spline_test_support.h"
#include "image.h"
#include "splines/dot_detect.h"
#include "splines/dot_template.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Draws known dots onto a faintly textured frame and checks what detect_dots makes of them:
// position, polarity, sigma and colour, the distance kept from the borders, and the colour
// alternatives shared between dots. The frames are drawn with render_dot, so the detector meets
// the template shape it is meant to fit. Each candidate carries several variants, and the tests
// ask some properties of every variant and others of at least one.
constexpr uint64_t kW = 96, kH = 80;

// A faintly textured frame with the given dots drawn by their templates.
Image3 frame_with_dots(const std::vector<QuantizedSpline>& dots) {
  Image3 img = image3_new(kW, kH);
  for (uint64_t i = 0; i < kW * kH; ++i) {
    img.plane(0).f32()[i] = 0.001f * static_cast<float>((i * 7) % 3);
    img.plane(1).f32()[i] = 0.45f + 0.0004f * static_cast<float>((i * 13) % 5);
    img.plane(2).f32()[i] = 0.4f;
  }
  for (const QuantizedSpline& d : dots) {
    const DotTemplate t = render_dot({d.sigma_dct[0], d.color_dct[1][0], d.color_dct[0][0], d.color_dct[2][0]});
    const int64_t side = static_cast<int64_t>(t.side);
    for (int64_t i = 0; i < side; ++i) {
      for (int64_t j = 0; j < side; ++j) {
        // Template sample (radius, radius) lands on the control point. With a radius of 5, a dot
        // at x = 20 starts at column 15. Signed arithmetic is needed because dots near the border
        // start at negative coordinates.
        const int64_t x = d.control_points[0].x + j - t.radius, y = d.control_points[0].y + i - t.radius;
        // Samples outside the frame are skipped, so a dot at (2, 2) is drawn cut off and does not
        // wrap into the neighbouring row.
        if (x < 0 || y < 0 || x >= static_cast<int64_t>(kW) || y >= static_cast<int64_t>(kH)) continue;
        for (int p = 0; p < 3; ++p) img.plane(p).f32()[y * kW + x] += t.samples[p * side * side + i * side + j];
      }
    }
  }
  return img;
}

TEST(SplineDots, FindsBrightAndDarkDotsWithTheirParameters) {
  const std::vector<QuantizedSpline> truth = {test_tools::spline_dot(20, 20, 6, 20), test_tools::spline_dot(60, 30, -5, 19), test_tools::spline_dot(40, 60, 5, 21, 2, -1)};
  const std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<SplineCandidate> found = detect_dots(frame_with_dots(truth), SplineWorkers{nullptr, 1, scratch.get()});
  ASSERT_GE(found.size(), truth.size());
  for (const QuantizedSpline& t : truth) {
    SCOPED_TRACE(t.sigma_dct[0]);
    const SplineCandidate* hit = nullptr;
    for (const SplineCandidate& c : found) {
      const SplinePoint p = c.variants[0].control_points[0];
      if (std::abs(p.x - t.control_points[0].x) <= 1 && std::abs(p.y - t.control_points[0].y) <= 1) hit = &c;
    }
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->kind, 1);
    EXPECT_EQ(hit->bit_factor, 1.0f);
    bool close = false;
    for (const QuantizedSpline& v : hit->variants) {
      EXPECT_EQ(v.sigma_dct[0] < 0, t.sigma_dct[0] < 0);  // polarity
      // Sigma and the Y colour must both be within one step in the same variant; two variants that
      // are each right in one value do not count.
      close |= std::abs(std::abs(v.sigma_dct[0]) - std::abs(t.sigma_dct[0])) <= 1 &&
               std::abs(v.color_dct[1][0] - t.color_dct[1][0]) <= 1;
      for (int c = 0; c < 3; ++c) {
        // A dot has one colour throughout, so just the first coefficient of each series may differ
        // from zero.
        for (int i = 1; i < 32; ++i) EXPECT_EQ(v.color_dct[c][i], 0);
      }
    }
    EXPECT_TRUE(close);
  }
}

TEST(SplineDots, NothingOnAFlatFrameAndNothingAtTheBorder) {
  const std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  EXPECT_TRUE(detect_dots(frame_with_dots({}), SplineWorkers{nullptr, 1, scratch.get()}).empty());
  // A dot whose template would reach past the image is dropped.
  EXPECT_TRUE(detect_dots(frame_with_dots({test_tools::spline_dot(3, 40, 6, 20)}), SplineWorkers{nullptr, 1, scratch.get()}).empty());
  // Candidates keep 5 pixels from every border.
  for (const DotCandidate& c : find_dot_candidates(frame_with_dots({test_tools::spline_dot(20, 20, 6, 20), test_tools::spline_dot(2, 2, 6, 20)}),
                                                   SplineWorkers{nullptr, 1, scratch.get()})) {
    // The last column is 95, so an upper limit of kW - 6 = 90 leaves columns 91 to 95 free, the
    // same 5 pixels as on the left. For rows the limit is 74.
    EXPECT_GE(c.x, 5u);
    EXPECT_GE(c.y, 5u);
    EXPECT_LE(c.x, kW - 6);
    EXPECT_LE(c.y, kH - 6);
  }
}

TEST(SplineDots, ColourAlternativesOfTheCommonColour) {
  // Three bright dots of colour (2, -1) and one of (0, 1): the mode (2, -1)
  // and (0, 0) become alternatives of every bright dot.
  const std::vector<QuantizedSpline> truth = {test_tools::spline_dot(15, 15, 6, 20, 2, -1), test_tools::spline_dot(45, 15, 6, 20, 2, -1),
                                              test_tools::spline_dot(75, 15, 6, 20, 2, -1), test_tools::spline_dot(45, 55, 6, 20, 0, 1)};
  const std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<SplineCandidate> found = detect_dots(frame_with_dots(truth), SplineWorkers{nullptr, 1, scratch.get()});
  ASSERT_FALSE(found.empty());
  // The loop covers the dot of colour (0, 1) too: it must also offer (2, -1), which it can get
  // only from the other dots.
  for (const SplineCandidate& c : found) {
    bool has_mode = false, has_plain = false;
    for (const QuantizedSpline& v : c.variants) {
      has_mode |= v.color_dct[0][0] == 2 && v.color_dct[2][0] == -1;
      has_plain |= v.color_dct[0][0] == 0 && v.color_dct[2][0] == 0;
    }
    EXPECT_TRUE(has_mode);
    EXPECT_TRUE(has_plain);
  }
}

}  // namespace
}  // namespace trovex
