// Fitting splines to lines: control points from traced lines, the
// least-squares colour fit and its quantisation, corner splitting, the
// detail planes, the detection gates, and detection with selection on a
// frame drawn from a known stroke.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "splines/filter.h"
#include "splines/fit.h"
#include "splines/geometry.h"
#include "splines/lines.h"
#include "splines/render.h"
#include "splines/writer.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Takes traced lines through the stages that turn them into splines: control points, the
// least-squares colour fit, corner splitting, detail planes, and detection with selection. The
// early tests feed each stage small lines whose result can be counted by hand. The later ones draw
// a known spline into a frame, run the stages on it and compare the outcome with what was drawn.
// Detection and selection change the image they are given, so those tests build a fresh frame for
// each run.
std::vector<FPoint> straight(size_t n, float x0, float y0, float dx, float dy) {
  std::vector<FPoint> p;
  for (size_t i = 0; i < n; ++i) p.push_back({x0 + dx * i, y0 + dy * i});
  return p;
}

TEST(SplineControlPoints, MakersOnStraightAndBentLines) {
  // A straight line keeps its ends and a point every 24 samples: the
  // smoothed samples 0, 24, 48, 72, 96 and 99, rounded.
  const std::vector<FPoint> line = straight(100, 10, 20, 1, 0);
  const std::vector<FPoint> smoothed = smooth_polyline(line, 1.5f);
  std::vector<SplinePoint> want;
  // Expected points are read from the smoothed samples because smoothing can move the ends of a
  // line. Sample 99 is listed although 96 is just 3 samples away, since the end is kept.
  for (size_t i : {0, 24, 48, 72, 96, 99}) want.push_back({round_to_i32(smoothed[i][0]), round_to_i32(smoothed[i][1])});
  EXPECT_EQ(douglas_peucker_control_points(line), want);
  EXPECT_EQ(want[1], (SplinePoint{34, 20}));
  EXPECT_EQ(remove_redundant_control_points(kernels(), {{10, 10}, {20, 10}, {30, 10}}),
            (std::vector<SplinePoint>{{10, 10}, {30, 10}}));
  // A line that bends 3 pixels off its chord needs a third point.
  std::vector<FPoint> bent;
  for (int i = 0; i < 60; ++i) bent.push_back({10.0f + i, 20.0f + 3.0f * std::sin(i * 3.14159f / 59)});
  EXPECT_EQ(insert_control_points(kernels(), bent, 2, 0.7f).size(), 3u);
  // This line climbs 5.9 pixels over its length yet stays at two points: what calls for a third is
  // the distance from the chord, not the slope.
  EXPECT_EQ(insert_control_points(kernels(), straight(60, 10, 20, 1, 0.1f), 2, 0.7f).size(), 2u);
  // Samples rounding to one pixel never give equal consecutive points.
  const std::vector<SplinePoint> dense = douglas_peucker_control_points(straight(30, 10, 20, 0.01f, 0));
  // The 30 samples span 0.29 pixels and all round to (10, 20), so without a check for equal
  // neighbours the list would repeat that point.
  for (size_t i = 1; i < dense.size(); ++i) EXPECT_FALSE(dense[i] == dense[i - 1]);
  // Nudging moves points onto the line and never makes them equal.
  const std::vector<SplinePoint> nudged =
      nudge_control_points(kernels(), {{10, 22}, {40, 18}, {69, 21}}, straight(60, 10, 20, 1, 0));
  ASSERT_EQ(nudged.size(), 3u);
  for (const SplinePoint& p : nudged) EXPECT_LE(std::abs(p.y - 20), 1);
  for (size_t i = 1; i < nudged.size(); ++i) EXPECT_FALSE(nudged[i] == nudged[i - 1]);
}

TEST(SplineColourFit, QuantisationSteps) {
  FitSolution f;
  f.terms = 3;
  f.sigma_index = 4;
  f.coef_y[0] = 0.05;
  f.coef_y[1] = 0.05;
  f.coef_y[2] = -0.0249;
  // coef_b holds B itself, while color_dct[2] codes what is left of it after the quantised Y.
  // Equal series therefore leave 0 at index 1, although Y codes 1 there.
  f.coef_b = f.coef_y;
  const QuantizedSpline q = quantize_fit({{1, 1}, {9, 9}}, f);
  EXPECT_EQ(q.color_dct[1][0], 1);
  EXPECT_EQ(q.color_dct[1][1], 1);
  EXPECT_EQ(q.color_dct[1][2], 0);
  EXPECT_EQ(q.sigma_dct[0], 4);
  EXPECT_EQ(q.color_dct[2][1], 0);  // B equal to the quantised Y codes nothing
}

TEST(SplineColourFit, TermCountsAndFailures) {
  const uint64_t w = 400, h = 40;
  const Image3 detail = image3_new(w, h);
  FitScratch scratch;
  struct Case {
    std::vector<SplinePoint> points;
    std::optional<uint64_t> terms;
  };
  // The number of terms grows with the length: 3 pixels give no system, 4 give one term, 15 give
  // two and 320 give the full 32.
  const std::vector<Case> cases = {
      {{{10, 10}, {13, 10}}, std::nullopt},  // 3 pixels long
      {{{10, 10}, {14, 10}}, 1},
      {{{10, 10}, {25, 10}}, 2},
      {{{10, 10}, {330, 10}}, 32},
  };
  for (const Case& c : cases) {
    // A zero plane: the box still gets rows; only the length decides.
    const std::optional<FitSystem> s = build_fit_system(detail, w, h, c.points, 4, FitMode::Full, scratch);
    // Comparing the two has_value results first also covers the case where no system is expected;
    // the terms are read only when there is one.
    ASSERT_EQ(s.has_value(), c.terms.has_value());
    if (s.has_value()) {
      EXPECT_EQ(s->terms, *c.terms);
    }
  }
  // The line that gets 32 terms in full mode is held to 6 in compact mode and 3 in local mode.
  EXPECT_EQ(build_fit_system(detail, w, h, {{10, 10}, {330, 10}}, 4, FitMode::Compact, scratch)->terms, 6u);
  EXPECT_EQ(build_fit_system(detail, w, h, {{10, 10}, {330, 10}}, 4, FitMode::Local, scratch)->terms, 3u);
  EXPECT_FALSE(build_fit_system(detail, w, h, {{500, 100}, {600, 100}}, 4, FitMode::Full, scratch).has_value());
}

TEST(SplineColourFit, RecoversTheSeriesOfADrawnSpline) {
  const uint64_t w = 96, h = 64;
  QuantizedSpline truth;
  truth.control_points = {{10, 20}, {45, 40}, {85, 25}};
  truth.color_dct[1][0] = 30;
  truth.color_dct[1][1] = -8;
  truth.color_dct[0][0] = 50;
  truth.color_dct[2][0] = -5;
  truth.sigma_dct[0] = 6;
  Image3 detail = image3_new(w, h);
  // The spline is drawn into a zero image, so the planes hold nothing else and the fit needs no
  // background removed first.
  render_region_segments(render_spline(kernels(), truth, w, h), detail, 1.0f);
  // The scratch carries the rows of build_fit_system over to build_gradient_fit_system further
  // down. Another fit on the same scratch in between would change what the gradient system is
  // built from.
  FitScratch scratch;
  const std::optional<FitSystem> s = build_fit_system(detail, w, h, truth.control_points, 6, FitMode::Full, scratch);
  ASSERT_TRUE(s.has_value());
  const FitSolution f = solve_fit_system(*s, {});
  // err / total is the share of the signal the fit leaves unexplained, so the fit must account for
  // over 98 percent.
  EXPECT_GT(1.0 - f.err / f.total, 0.98);
  const QuantizedSpline q = quantize_fit(truth.control_points, f);
  EXPECT_NEAR(q.color_dct[1][0], 30, 1);
  EXPECT_NEAR(q.color_dct[1][1], -8, 1);
  EXPECT_NEAR(q.color_dct[0][0], 50, 2);
  EXPECT_NEAR(q.color_dct[2][0], -5, 1);
  // Limited to Y alone: no X, and B equal to Y.
  const FitSolution y_only = solve_fit_system(*s, {true, 0, 3, 0});
  // These comparisons are exact: X has to be zero and B the same number as Y, not merely close to
  // it.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(y_only.coef_x[i], 0.0);
    EXPECT_EQ(y_only.coef_b[i], y_only.coef_y[i]);
  }
  // The gradient system of the same rows explains the stroke too.
  const FitSolution g = solve_fit_system(build_gradient_fit_system(scratch, detail, w, h, s->terms, 6, s->arc_length), {});
  EXPECT_GT(1.0 - g.err / g.total, 0.9);
}

TEST(SplineColourFit, CholeskySolvesTheLeadingBlock) {
  std::array<double, 32 * 32> a{};
  for (int i = 0; i < 4; ++i) {
    // The block is 4 by 4 but rows stay 32 entries apart. Each row holds one 4 and three 1s, which
    // sum to 7, so right-hand sides of 7 give a solution of ones.
    for (int k = 0; k < 4; ++k) a[i * 32 + k] = (i == k ? 4.0 : 1.0);
  }
  std::array<double, 32> rhs{};
  rhs[0] = 7;
  rhs[1] = 7;
  rhs[2] = 7;
  rhs[3] = 7;
  const std::array<double, 32> x = cholesky_solve32(a, 4, rhs);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], 1.0, 1e-8);
  // Entries past the solved size come back as zero, and a size of 0 gives zeros throughout even
  // though rhs is filled.
  EXPECT_EQ(x[4], 0.0);
  EXPECT_EQ(cholesky_solve32(a, 0, rhs)[0], 0.0);
}

RidgeLine polyline(std::vector<FPoint> p) {
  RidgeLine l;
  l.points = std::move(p);
  l.mean_scale = 1.2f;
  return l;
}

TEST(SplineCorners, SplitsAtSharpCornersWithStraightFlanks) {
  // The line has 60 points with its corner at index 30. Splitting keeps 0 to 27 and 33 to 59, so
  // the corner and two points on either side of it belong to neither piece.
  std::vector<FPoint> corner;
  for (int i = 0; i <= 30; ++i) corner.push_back({10.0f + i, 10.0f});
  for (int i = 1; i < 30; ++i) corner.push_back({40.0f, 10.0f + i});
  const std::vector<RidgeLine> pieces = split_at_corners({polyline(corner)});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].points.size(), 28u);  // points 0 .. 27
  EXPECT_EQ(pieces[1].points.size(), 27u);  // points 33 .. 59
  EXPECT_EQ(pieces[1].points.front(), corner[33]);
  EXPECT_EQ(pieces[1].mean_scale, 1.2f);
  // Short lines, early corners and bent flanks are not split.
  std::vector<FPoint> early;
  // Here the corner sits at index 21 of 61 points. The turn is as sharp as before and the line as
  // long, so only the short first flank prevents the split.
  for (int i = 0; i <= 21; ++i) early.push_back({10.0f + i, 10.0f});
  for (int i = 1; i < 40; ++i) early.push_back({31.0f, 10.0f + i});
  EXPECT_EQ(split_at_corners({polyline(early)}).size(), 1u);
  EXPECT_EQ(split_at_corners({polyline(straight(12, 0, 0, 1, 1))}).size(), 1u);
  std::vector<FPoint> wavy = corner;
  wavy[20][1] += 2.0f;
  EXPECT_EQ(split_at_corners({polyline(wavy)}).size(), 1u);
}

// Bundles a pool and a scratch with the SplineWorkers that points at both, so w may be used only
// while this object lives. The constructor body fills w once both members exist, and the
// destructor drops the pool before the scratch is released.
struct Workers {
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  SplineWorkers w;
  explicit Workers(size_t threads) : pool(thread_pool_new(threads)) { w = {&pool, threads, scratch.get()}; }
  ~Workers() { thread_pool_drop(pool); }
};

TEST(SplineDetail, PlanesMinusTheirBackground) {
  const uint64_t w = 40, h = 30;
  Image3 planes = image3_new(w, h);
  for (uint64_t i = 0; i < w * h; ++i) {
    planes.plane(0).f32()[i] = 0.01f * (i % w);
    planes.plane(1).f32()[i] = 0.5f;
    planes.plane(2).f32()[i] = (i / w) % 2 ? 0.3f : 0.4f;
  }
  Workers workers(2);
  // No line: each plane minus its own blur.
  const Image3 d = build_detail_planes({}, planes, workers.w);
  const GaussianKernels g = gaussian_weights(3.0f);
  std::vector<float> scratch;
  const std::vector<float> blur0 = blur_plane(w, h, separable_kernel(w, g.value), separable_kernel(h, g.value),
                                              workers.w, planes.plane(0).f32_span(), scratch);
  for (uint64_t i = 0; i < w * h; ++i) {
    EXPECT_NEAR(d.plane(0).f32()[i], planes.plane(0).f32()[i] - blur0[i], 1e-5);
    // The check includes the border pixels: a blur that lost weight where its kernel reaches past
    // the edge would leave a visible rest on this flat plane.
    EXPECT_NEAR(d.plane(1).f32()[i], 0.0f, 1e-5);
  }
  // A line's neighbourhood is left out of the background: a bright stroke
  // keeps its full height in the detail plane.
  Image3 stroke = image3_new(w, h);
  for (uint64_t x = 0; x < w; ++x) stroke.plane(1).f32()[15 * w + x] = 1.0f;
  const Image3 ds = build_detail_planes({polyline(straight(30, 5, 15, 1, 0))}, stroke, workers.w);
  // The stroke must come out at 1.0. Had it been part of the background, a blur with sigma 3 would
  // hold about 0.13 on this row, and only about 0.87 would be left.
  EXPECT_NEAR(ds.plane(1).f32()[15 * w + 20], 1.0f, 1e-3);
}

// ---------------------------------------------------------------------------
// Detection

SplinePricingContext stand_in_pricing(float distance) {
  SplinePricingContext c = spline_pricing_context_new(std::vector<float>(192, 1.0f), 2, distance);
  // The cost depends on nothing but the coefficients, scale and factor and keeps no state, so runs
  // with different worker counts can be compared bit for bit.
  c.estimate = [](const float* coefficients, const float*, float, float, float scale, float factor, float, uint32_t) {
    BlockRateEstimate e;
    for (int k = 1; k < 64; ++k) {
      e.distortion += 400.0f * coefficients[k] * coefficients[k];
      e.bits += std::fabs(coefficients[k]) * 4.0f * scale * factor;
    }
    return e;
  };
  return c;
}

// The spline is built once, on the first call, and the returned reference stays valid afterwards.
// Drawing and checking use this one definition and so cannot drift apart.
const QuantizedSpline& stroke_spline() {
  static const QuantizedSpline s = [] {
    QuantizedSpline q;
    q.control_points = {{12, 30}, {50, 52}, {100, 26}, {116, 40}};
    q.color_dct[1][0] = 60;
    q.color_dct[2][0] = -30;
    q.sigma_dct[0] = 5;
    return q;
  }();
  return s;
}

// A 128 x 80 XYB frame: faint texture (many colours) and a known stroke.
Image3 stroke_frame() {
  const uint64_t w = 128, h = 80;
  Image3 img = image3_new(w, h);
  // Plane 0 takes 11 levels and plane 1 takes 9. The cycles share no factor, so they pair up to 99
  // different colours, which keeps the frame clear of the colour gate.
  for (uint64_t i = 0; i < w * h; ++i) {
    img.plane(0).f32()[i] = 0.002f * ((i * 7) % 11);
    img.plane(1).f32()[i] = 0.4f + 0.004f * ((i * 13) % 9);
    img.plane(2).f32()[i] = 0.35f;
  }
  render_region_segments(render_spline(kernels(), stroke_spline(), w, h), img, 1.0f);
  return img;
}

struct Detected {
  std::optional<SplineSet> set;
  Image3 image;
};

// The image is taken by value because selection draws the found splines out of it. The caller gets
// the residual back in the result, next to the set.
Detected detect_and_select(size_t threads, Image3 image, float distance = 1.0f) {
  Workers workers(threads);
  const SplinePricingContext pricing = stand_in_pricing(distance);
  // One value per 8 by 8 block, rounded up at the edges: 63 by 500 pixels need 8 * 63 = 504
  // values.
  const std::vector<float> field(((image.xsize() + 7) / 8) * ((image.ysize() + 7) / 8), 1.0f);
  SplineDetectionInputs in;
  in.workers = workers.w;
  in.kernels = &kernels();
  in.pricing = &pricing;
  in.block_field = field;
  in.distance = distance;
  Detected d;
  d.set = detect_and_select_splines(in, image);
  d.image = std::move(image);
  return d;
}

TEST(SplineDetection, Gates) {
  struct Case {
    const char* name;
    uint64_t w, h;
    float distance;
    bool textured;
  };
  // Each case breaks one condition and meets the others. The narrow and far frames are textured,
  // so a missing result there cannot come from too few colours.
  for (const Case& c : std::vector<Case>{{"narrow", 63, 500, 1.0f, true},
                                         {"far", 128, 80, 16.5f, true},
                                         {"few colours", 128, 80, 1.0f, false}}) {
    SCOPED_TRACE(c.name);
    Image3 img = image3_new(c.w, c.h);
    for (uint64_t i = 0; i < c.w * c.h; ++i) img.plane(1).f32()[i] = c.textured ? 0.001f * (i % 97) : 0.4f;
    const Detected d = detect_and_select(1, std::move(img), c.distance);
    EXPECT_FALSE(d.set.has_value());
  }
}

TEST(SplineDetection, FindsTheStrokeAndDrawsItOutWhateverTheWorkerCount) {
  const Detected one = detect_and_select(1, stroke_frame());
  ASSERT_TRUE(one.set.has_value());
  ASSERT_FALSE(one.set->splines.empty());
  // The residual along the stroke lost most of the stroke's energy.
  const Image3 frame = stroke_frame();
  Image3 stroke_only = image3_new(128, 80);
  render_region_segments(render_spline(kernels(), stroke_spline(), 128, 80), stroke_only, 1.0f);
  double before = 0, after = 0;
  for (uint64_t i = 0; i < 128 * 80; ++i) {
    const float s = stroke_only.plane(1).f32()[i];
    // Only pixels where the stroke itself is at least 0.05 strong count; elsewhere the texture
    // would blur the measurement.
    if (std::fabs(s) < 0.05f) continue;
    const float base = frame.plane(1).f32()[i] - s;
    before += s * s;
    // base is the texture alone, so a perfect removal would add 0 here. The limit of 0.25 on
    // squared values means that about half the amplitude may remain.
    after += (one.image.plane(1).f32()[i] - base) * (one.image.plane(1).f32()[i] - base);
  }
  EXPECT_LT(after, 0.25 * before);
  // Every kept record can be written.
  for (const QuantizedSpline& s : one.set->splines) EXPECT_TRUE(spline_record_writable(s));
  // A worker count of 0 is taken as one worker: same result, no division by it.
  {
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const SplinePricingContext pricing = stand_in_pricing(1.0f);
    const std::vector<float> field(16 * 10, 1.0f);
    SplineDetectionInputs in;
    in.workers = {nullptr, 0, scratch.get()};
    in.kernels = &kernels();
    in.pricing = &pricing;
    in.block_field = field;
    Image3 image = stroke_frame();
    const std::optional<SplineSet> zero = detect_and_select_splines(in, image);
    ASSERT_TRUE(zero.has_value());
    ASSERT_EQ(zero->splines.size(), one.set->splines.size());
    // The comparison is on bytes, so even a different order of float additions would show up.
    for (int p = 0; p < 3; ++p) EXPECT_EQ(std::memcmp(one.image.plane(p).f32(), image.plane(p).f32(), 128 * 80 * 4), 0);
  }
  const Detected three = detect_and_select(3, stroke_frame());
  ASSERT_TRUE(three.set.has_value());
  ASSERT_EQ(three.set->splines.size(), one.set->splines.size());
  for (size_t i = 0; i < one.set->splines.size(); ++i) {
    EXPECT_EQ(three.set->splines[i].control_points, one.set->splines[i].control_points);
    EXPECT_EQ(three.set->splines[i].color_dct, one.set->splines[i].color_dct);
  }
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(std::memcmp(one.image.plane(p).f32(), three.image.plane(p).f32(), 128 * 80 * 4), 0);
  }
}

// ---------------------------------------------------------------------------
// Straight pieces and their groups

RidgeLine piece(float x0, size_t n, float y = 30.0f, float scale = 1.0f) {
  RidgeLine l;
  // Points are 1 pixel apart, so n points span n - 1 pixels: piece(10, 60) ends at x = 69.
  for (size_t i = 0; i < n; ++i) l.points.push_back({x0 + static_cast<float>(i), y});
  l.mean_scale = scale;
  return l;
}

TEST(SplineGrouping, StraightPieces) {
  RidgeLine zigzag = piece(10, 40);
  for (size_t i = 0; i < zigzag.points.size(); ++i) zigzag.points[i][1] += i % 2 ? 1.5f : -1.5f;
  // 19 points are too few and 20 are enough, while the zigzag is long enough but strays 1.5 pixels
  // to either side. The line field is the index in this input list, not among the results.
  const std::vector<StraightSegment> s = straight_segments({piece(10, 19), piece(10, 20), zigzag});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].line, 1u);
  EXPECT_NEAR(std::fabs(s[0].direction[0]), 1.0f, 1e-6);
}

TEST(SplineGrouping, GroupsAndMergedLines) {
  {
    const StraightGrouping g = group_straight_segments({piece(10, 59)});
    EXPECT_TRUE(g.merged_lines.empty());
  }
  {
    // One point more than above makes the piece a merged line by itself, but a single piece is
    // still no straight group.
    const StraightGrouping g = group_straight_segments({piece(10, 60)});
    ASSERT_EQ(g.merged_lines.size(), 1u);
    EXPECT_EQ(g.merged_lines[0].points.size(), 60u);
    EXPECT_TRUE(g.straight_groups.empty());
  }
  {
    // Three pieces of 30 points with 5 px gaps: 4 points fill each gap.
    const StraightGrouping g = group_straight_segments({piece(10, 30), piece(44, 30), piece(78, 30)});
    ASSERT_EQ(g.merged_lines.size(), 1u);
    EXPECT_EQ(g.merged_lines[0].points.size(), 98u);
    // The values are indices into merged_lines, so 0 names the one line joined from the three
    // pieces.
    EXPECT_EQ(g.straight_groups, (std::vector<uint64_t>{0}));
  }
  {
    // Two pieces, the second traced backwards, 10 px apart; 1.5 px off the
    // axis still joins, 2 px does not.
    RidgeLine back = piece(49, 30, 31.4f, 2.0f);
    std::reverse(back.points.begin(), back.points.end());
    const StraightGrouping g = group_straight_segments({piece(10, 30, 30.0f, 1.0f), back});
    ASSERT_EQ(g.merged_lines.size(), 1u);
    const RidgeLine& m = g.merged_lines[0];
    EXPECT_EQ(m.points.size(), 69u);  // 30 + 9 + 30
    // The second piece starts at index 39, after 30 points and 9 filled ones, so indices 40 and 41
    // lie inside it and show its direction.
    EXPECT_LT(m.points[40][0], m.points[41][0]);  // the second piece runs forward
    EXPECT_NEAR(m.mean_scale, 1.5f, 1e-6);
    EXPECT_TRUE(g.straight_groups.empty());  // two pieces never form a straight group
    // Point counts and gap are the same as before, and only the rows, now 4 pixels apart, keep the
    // pieces separate. With 30 points each, neither is long enough to become a merged line alone.
    const StraightGrouping apart = group_straight_segments({piece(10, 30, 30.0f), piece(49, 30, 34.0f)});
    EXPECT_TRUE(apart.merged_lines.empty());
  }
}

TEST(SplineControlPoints, EqualArcSpacing) {
  EXPECT_EQ(equal_arc_control_points(straight(30, 10, 20, 1, 0), 100.0f).size(), 2u);
  // 64 is a target for the spacing, not an upper limit: about 197 pixels are split into three
  // spans of some 66.
  const std::vector<SplinePoint> p = equal_arc_control_points(straight(200, 10, 20, 1, 0), 64.0f);
  ASSERT_EQ(p.size(), 4u);  // about 197 px in three spans
  EXPECT_NEAR(p[1].x - p[0].x, p[2].x - p[1].x, 1);
}

TEST(SplineFitRoutes, StraightGroupsAndMergedLines) {
  const uint64_t w = 128, h = 80;
  Image3 frame = stroke_frame();
  // The bar lies on row 66, below the stroke's lowest control point at row 52, so the two drawings
  // do not mix along the fitted line.
  QuantizedSpline bar;
  bar.control_points = {{10, 66}, {118, 66}};
  bar.color_dct[1][0] = 50;
  bar.sigma_dct[0] = 5;
  render_region_segments(render_spline(kernels(), bar, w, h), frame, 1.0f);
  Workers workers(1);
  const RidgeLine line = piece(10, 109, 66.0f, 1.2f);
  const Image3 detail = build_detail_planes({line}, frame, workers.w);
  const SplinePricingContext pricing = stand_in_pricing(1.0f);
  const std::vector<float> field(16 * 10, 1.0f);
  // The environment keeps the addresses of detail, frame and pricing, so these must outlive every
  // fit below.
  FitEnvironment env{&kernels(), &detail, &frame, w, h, &pricing, field};
  FitScratch scratch;
  const std::optional<SplineCandidate> group = fit_straight_group(env, line, scratch);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->bit_factor, 4.0f);
  for (const QuantizedSpline& v : group->variants) EXPECT_EQ(v.control_points.size(), 2u);
  const std::optional<SplineCandidate> merged = fit_merged_line(env, line, scratch);
  ASSERT_TRUE(merged.has_value());
  for (const QuantizedSpline& v : merged->variants) {
    // A merged line is fitted in Y alone: the other two series must be zero in every variant.
    EXPECT_EQ(v.color_dct[0], (std::array<int32_t, 32>{}));
    EXPECT_EQ(v.color_dct[2], (std::array<int32_t, 32>{}));
    EXPECT_NEAR(v.color_dct[1][0], 50, 6);
  }
  // Alternatives only for a line that a fitted spline runs along.
  EXPECT_FALSE(fit_line_alternatives(env, line, {}, scratch).has_value());
  // The reference is the outline of the bar itself, which runs exactly along the line; with an
  // empty list the same call gives nothing.
  const std::vector<SplineOutline> references = {*spline_outline(bar)};
  const std::optional<LineAlternatives> alt = fit_line_alternatives(env, line, references, scratch);
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->points.size(), line.points.size());
  EXPECT_FALSE(alt->fits.empty());
  for (const QuantizedSpline& f : alt->fits) EXPECT_TRUE(spline_record_writable(f));
  // A line that bends away from its chord is no straight group.
  RidgeLine bent = line;
  // The half sine moves the middle point, at index 54, 3 pixels off the chord and leaves the ends
  // where they were.
  for (size_t i = 0; i < bent.points.size(); ++i) bent.points[i][1] += 3.0f * std::sin(i * 3.14159f / 108);
  EXPECT_FALSE(fit_straight_group(env, bent, scratch).has_value());
}

}  // namespace
}  // namespace trovex
