// The selection on a synthetic frame drawn from a known stroke: the true
// stroke is found among its variants and drawn out, a stroke where there is
// none is not kept, records that could not be written are never kept, the
// result does not depend on the worker count, and a selection that does not
// gain enough leaves the image as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "splines/render.h"
#include "splines/select.h"
#include "splines/writer.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Both sides are multiples of 8, so the block fields below, sized (kW / 8) * (kH / 8), come to 12
// * 8 = 96 entries with no partial block lost in the integer divisions.
constexpr uint64_t kW = 96, kH = 64;

// Sets only the first coefficient of two colour rows and of the width; everything else keeps its
// default. The third row gets -y / 2, which truncates toward zero: y = 30 gives -15, y = 5 gives
// -2.
QuantizedSpline stroke(std::vector<SplinePoint> points, int32_t y, int32_t sigma) {
  QuantizedSpline s;
  s.control_points = std::move(points);
  s.color_dct[1][0] = y;
  s.color_dct[2][0] = -y / 2;
  s.sigma_dct[0] = sigma;
  return s;
}

const QuantizedSpline& true_stroke() {
  static const QuantizedSpline s = stroke({{10, 20}, {40, 34}, {80, 18}}, 30, 9);
  return s;
}

// The planes are constant, so the only structure in a test frame is what the strokes add to it.
// Each plane is written as one run of kW * kH floats, which relies on rows lying back to back.
Image3 base_image() {
  Image3 img = image3_new(kW, kH);
  for (uint64_t i = 0; i < kW * kH; ++i) {
    img.plane(0).f32()[i] = 0.0f;
    img.plane(1).f32()[i] = 0.5f;
    img.plane(2).f32()[i] = 0.45f;
  }
  return img;
}

Image3 frame_with_stroke() {
  Image3 img = base_image();
  // A weight of +1 adds the stroke to the image. The selection has to subtract the same rendering
  // to get back to the flat base, and `residual_of` does so with -1.
  render_region_segments(render_spline(kernels(), true_stroke(), kW, kH), img, 1.0f);
  return img;
}

// A stand-in quantiser: every coefficient's energy is distortion and its
// size costs bits; `strength` scales the distortion.
SplinePricingContext pricing(float strength) {
  SplinePricingContext c = spline_pricing_context_new(std::vector<float>(192, 1.0f), 2, 1.0f);
  // `strength` is captured by value, so the callback stays valid after this function returns. With
  // strength 200, a coefficient of 0.5 adds 200 * 0.25 = 50 to the distortion and, at scale and
  // factor 1, 0.5 * 4 = 2 bits.
  c.estimate = [strength](const float* coefficients, const float*, float, float, float scale, float factor, float,
                          uint32_t) {
    BlockRateEstimate e;
    // Starts at 1: coefficient 0 adds neither distortion nor bits, so it has no influence on the
    // price.
    for (int k = 1; k < 64; ++k) {
      e.distortion += strength * coefficients[k] * coefficients[k];
      e.bits += std::fabs(coefficients[k]) * 4.0f * scale * factor;
    }
    return e;
  };
  return c;
}

// `set` is empty when the selection keeps nothing; `image` is the frame as the selection left it,
// so a test can check both the choice and its effect on the pixels.
struct Selection {
  std::optional<SplineSet> set;
  Image3 image;
};

// Runs one whole selection on a fresh frame, with its own pool and scratch, so calls share no
// state and can be compared. `in` holds raw pointers to the pool and the scratch, hence the pool
// is dropped only after the selection has returned.
Selection select(std::vector<SplineCandidate> candidates, size_t threads, float strength = 200.0f) {
  ThreadPool pool = thread_pool_new(threads);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<float> field((kW / 8) * (kH / 8), 1.0f);
  SplineSelectionInputs in;
  in.pool = &pool;
  in.threads = threads;
  in.scratch = scratch.get();
  in.kernels = &kernels();
  in.pricing = pricing(strength);
  in.block_field = field;
  in.distance = 1.0f;
  SplineDetection detection;
  detection.candidates = std::move(candidates);
  Selection s;
  s.image = frame_with_stroke();
  s.set = select_splines_partitioned(in, &detection, s.image);
  thread_pool_drop(pool);
  return s;
}

// The true stroke sits between a copy shifted down by 6 pixels and one on the right path with
// colour 12 instead of 30, so taking simply the first or the last variant would fail. The second
// candidate lies at y 55 to 58, where the frame is flat; a test below picks it by its index 1, so
// the order matters.
std::vector<SplineCandidate> candidates() {
  SplineCandidate misplaced_first;
  misplaced_first.variants = {stroke({{10, 26}, {40, 40}, {80, 24}}, 30, 9), true_stroke(),
                              stroke({{10, 20}, {40, 34}, {80, 18}}, 12, 9)};
  SplineCandidate nothing_there;
  nothing_there.variants = {stroke({{20, 55}, {70, 58}}, 20, 9)};
  return {misplaced_first, nothing_there};
}

// Compares bytes rather than values, so even 0.0 against -0.0 counts as a difference. The length
// comes from `a` alone: both images must have the same size. The 4 is the size of a float.
bool same_bits(const Image3& a, const Image3& b) {
  for (int p = 0; p < 3; ++p) {
    if (std::memcmp(a.plane(p).f32(), b.plane(p).f32(), a.plane(p).size() * 4) != 0) return false;
  }
  return true;
}

TEST(SplineSelection, KeepsTheTrueStrokeAndDrawsItOut) {
  const Selection s = select(candidates(), 1);
  ASSERT_TRUE(s.set.has_value());
  ASSERT_EQ(s.set->splines.size(), 1u);
  EXPECT_EQ(s.set->splines[0].control_points, true_stroke().control_points);
  EXPECT_EQ(s.set->splines[0].color_dct, true_stroke().color_dct);
  EXPECT_EQ(s.set->quantization_adjustment, 4);
  // Adding the stroke and taking it out again rounds in float, so the image is compared with the
  // flat base within 1e-5 and not bit for bit.
  const Image3 base = base_image();
  for (int p = 0; p < 3; ++p) {
    for (uint64_t i = 0; i < kW * kH; ++i) EXPECT_NEAR(s.image.plane(p).f32()[i], base.plane(p).f32()[i], 1e-5) << p << " " << i;
  }
}

TEST(SplineSelection, SameResultForAnyWorkerCount) {
  // The single-threaded run is the reference; the images must then match to the bit, which a sum
  // taken in a varying order would not guarantee.
  const Selection one = select(candidates(), 1);
  for (size_t threads : {2, 8}) {
    const Selection more = select(candidates(), threads);
    ASSERT_EQ(one.set.has_value(), more.set.has_value());
    ASSERT_EQ(one.set->splines.size(), more.set->splines.size());
    EXPECT_TRUE(same_bits(one.image, more.image)) << threads;
  }
}

TEST(SplineSelection, NothingIsKeptWhenItDoesNotPay) {
  // Too little distortion removed for the selection's minimum gain: the
  // image is left exactly as it was.
  const Selection weak = select(candidates(), 2, 0.02f);
  // Strength 0.02 is a ten-thousandth of the default 200 and scales only the distortion: the bits
  // of the same coefficients are unchanged, so the balance tips against keeping a stroke.
  EXPECT_FALSE(weak.set.has_value());
  EXPECT_TRUE(same_bits(weak.image, frame_with_stroke()));
  // Only a stroke where there is none.
  const Selection empty = select({candidates()[1]}, 2);
  EXPECT_FALSE(empty.set.has_value());
}

TEST(SplineSelection, RecordsADecoderWouldNotDrawAreNeverKept) {
  // Each of these draws the true stroke out of our own residual, but the
  // file could not carry it: a repeated control point, or a dot (which
  // needs the dots reference frame).
  QuantizedSpline repeated = true_stroke();
  // Inserts a copy of the second point before itself, giving (10,20), (40,34), (40,34), (80,18).
  // Passing an element of the vector to its own insert is allowed by the standard library.
  repeated.control_points.insert(repeated.control_points.begin() + 1, repeated.control_points[1]);
  SplineCandidate a;
  a.variants = {repeated};
  QuantizedSpline dot;
  dot.control_points = {{40, 34}};
  dot.sigma_dct[0] = 9;
  dot.color_dct[1][0] = 20;
  SplineCandidate d;
  d.kind = 1;
  d.variants = {dot};
  // Each candidate is run in a list of its own, so the rejection of one cannot hide that the other
  // was accepted.
  for (const std::vector<SplineCandidate>& list : {std::vector<SplineCandidate>{a}, std::vector<SplineCandidate>{d}}) {
    const Selection s = select(list, 2);
    EXPECT_FALSE(s.set.has_value());
    EXPECT_TRUE(same_bits(s.image, frame_with_stroke()));
  }
  // The duplicated point is left out of our rendering: the same stroke with
  // it removed is kept.
  SplineCandidate fixed;
  fixed.variants = {true_stroke()};
  EXPECT_TRUE(select({fixed}, 2).set.has_value());
}

TEST(SplineSelection, KeepsNoMoreControlPointsThanTheDecoderAccepts) {
  // A 32 x 8 frame takes at most 128 control points in all.
  const uint64_t w = 32, h = 8;
  // The budget here is half the pixel count: 32 * 8 / 2 = 128. For 4096 x 4096 half would be 2^23,
  // so the cap of 2^20 applies instead.
  EXPECT_EQ(spline_control_point_budget(w, h), 128u);
  EXPECT_EQ(spline_control_point_budget(4096, 4096), uint64_t{1} << 20);  // the cap of any frame
  auto run = [&](int n) {
    QuantizedSpline zigzag = stroke({}, 30, 4);
    // x cycles through 4, 12, 20 and y through 2, 5, so neighbouring points always differ and stay
    // inside the frame. No point repeats its predecessor, which would be a reason for rejection of
    // its own.
    for (int i = 0; i < n; ++i) zigzag.control_points.push_back({4 + (i % 3) * 8, 2 + (i % 2) * 3});
    Image3 frame = image3_new(w, h);
    for (uint64_t i = 0; i < w * h; ++i) frame.plane(1).f32()[i] = 0.5f;
    render_region_segments(render_spline(kernels(), zigzag, w, h), frame, 1.0f);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    // One entry per 8 x 8 block: a 32 x 8 frame has four blocks in one row.
    const std::vector<float> field(4 * 1, 1.0f);
    SplineSelectionInputs in;
    in.scratch = scratch.get();
    in.kernels = &kernels();
    in.pricing = pricing(200.0f);
    in.block_field = field;
    SplineCandidate c;
    c.variants = {zigzag};
    return select_splines(in, frame, std::vector<SplineCandidate>{c}, {});
  };
  // 128 and 129 points are the two sides of the limit: the first run must keep something, the
  // second nothing.
  const std::optional<SplineSet> at_cap = run(128);
  ASSERT_TRUE(at_cap.has_value());
  uint64_t points = 0;
  for (const QuantizedSpline& s : at_cap->splines) points += s.control_points.size();
  EXPECT_LE(points, 128u);
  EXPECT_FALSE(run(129).has_value());
}

// ---------------------------------------------------------------------------
// Passes over kept splines

// The residual of `frame` with `kept` drawn out.
Image3 residual_of(const Image3& frame, const std::vector<QuantizedSpline>& kept) {
  // Works on a clone, so `frame` stays intact and can serve again as the reference after a pass.
  Image3 r = image3_clone(frame);
  for (const QuantizedSpline& s : kept) render_region_segments(render_spline(kernels(), s, kW, kH), r, -1.0f);
  return r;
}

// Checks the rule the passes must keep: whatever they change in `kept`, the residual they update
// in place equals the frame minus the splines now kept. The expected image is drawn afresh, and
// 2e-5 leaves room for rounding from repeated adding and subtracting.
void expect_residual_is_frame_minus(const Image3& residual, const Image3& frame,
                                    const std::vector<QuantizedSpline>& kept) {
  const Image3 want = residual_of(frame, kept);
  for (int p = 0; p < 3; ++p) {
    for (uint64_t i = 0; i < kW * kH; ++i) ASSERT_NEAR(residual.plane(p).f32()[i], want.plane(p).f32()[i], 2e-5) << p << " " << i;
  }
}

TEST(SplinePasses, RefitDropsPointsTheCurveDoesNotNeed) {
  QuantizedSpline straight = stroke({{10, 20}, {80, 34}}, 30, 9);
  Image3 frame = base_image();
  render_region_segments(render_spline(kernels(), straight, kW, kH), frame, 1.0f);
  QuantizedSpline many = straight;
  // The six inner points lie exactly on the segment from (10,20) to (80,34): y rises 14 over 70,
  // so 2 for every 10 in x. They can go without changing the path.
  many.control_points = {{10, 20}, {20, 22}, {30, 24}, {40, 26}, {50, 28}, {60, 30}, {70, 32}, {80, 34}};
  std::vector<QuantizedSpline> kept = {many, stroke({{20, 50}, {70, 52}}, 5, 9)};
  Image3 residual = residual_of(frame, kept);
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<float> field((kW / 8) * (kH / 8), 1.0f);
  refit_selected_splines(pricing(200.0f), SplineWorkers{&pool, 2, scratch.get()}, residual, field, kept,
                         spline_rate_model_new(1.0f), {});
  thread_pool_drop(pool);
  EXPECT_LT(kept[0].control_points.size(), many.control_points.size());
  EXPECT_EQ(kept[0].control_points.front(), many.control_points.front());
  EXPECT_EQ(kept[0].control_points.back(), many.control_points.back());
  EXPECT_EQ(kept[1].control_points.size(), 2u);  // two points are never changed
  EXPECT_EQ(kept[0].color_dct, many.color_dct);
  expect_residual_is_frame_minus(residual, frame, kept);
}

TEST(SplinePasses, FinalPassTunesTheWidthAndRespectsTheMask) {
  QuantizedSpline truth = stroke({{10, 20}, {45, 40}, {85, 22}}, 30, 8);
  truth.sigma_dct[1] = 2;
  Image3 frame = base_image();
  render_region_segments(render_spline(kernels(), truth, kW, kH), frame, 1.0f);
  QuantizedSpline off = truth;
  // The starting width is one step off in a single coefficient, 1 where the frame was drawn with
  // 2, so the pass has a better value right beside it.
  off.sigma_dct[1] = 1;
  const std::vector<float> field((kW / 8) * (kH / 8), 1.0f);
  {
    std::vector<QuantizedSpline> kept = {off};
    Image3 residual = residual_of(frame, kept);
    select_splines_final_pass(pricing(200.0f), residual, field, kept, spline_rate_model_new(1.0f), {});
    EXPECT_EQ(kept[0].sigma_dct[1], 2);
    EXPECT_EQ(kept[0].control_points, off.control_points);
    expect_residual_is_frame_minus(residual, frame, kept);
  }
  {
    std::vector<QuantizedSpline> kept = {off};
    Image3 residual = residual_of(frame, kept);
    // One byte per block, all set to 1. With this mask the width must stay at 1, while the empty
    // mask above lets the same input move to 2.
    const std::vector<uint8_t> mask(field.size(), 1);
    select_splines_final_pass(pricing(200.0f), residual, field, kept, spline_rate_model_new(1.0f), mask);
    EXPECT_EQ(kept[0].sigma_dct[1], 1);
    expect_residual_is_frame_minus(residual, frame, kept);
  }
}

TEST(SplinePasses, NeighbourPassReplacesPiecesOfOneStrokeByItsWholeFit) {
  const QuantizedSpline whole = stroke({{10, 30}, {85, 30}}, 30, 9);
  Image3 frame = base_image();
  render_region_segments(render_spline(kernels(), whole, kW, kH), frame, 1.0f);
  // Two kept pieces that each follow half of the stroke.
  std::vector<QuantizedSpline> kept = {stroke({{10, 30}, {47, 30}}, 30, 9), stroke({{48, 30}, {85, 30}}, 30, 9)};
  Image3 residual = residual_of(frame, kept);
  LineAlternatives line;
  for (int x = 10; x <= 85; ++x) line.points.push_back({static_cast<float>(x), 30.0f});
  // The first fit has the right path but too little colour, 12 instead of 30, so the pass must
  // weigh the alternatives and not take the first one.
  line.fits = {stroke({{10, 30}, {85, 30}}, 12, 9), whole};
  const SplineRateModel model = spline_rate_model_new(1.0f);
  std::vector<float> bits;
  // `bits` runs parallel to `kept`, and its factor 2 must agree with the bit weight of 2.0f handed
  // to the pass. The pass has to keep both lists in step: after the replacement each holds one
  // entry.
  for (const QuantizedSpline& k : kept) bits.push_back(2.0f * spline_token_bits(model, k));  // bit weight 2
  float score = 1000.0f;
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const std::vector<float> field((kW / 8) * (kH / 8), 1.0f);
  const std::vector<uint64_t> removed = select_splines_neighbour_pass(
      pricing(200.0f), SplineWorkers{&pool, 2, scratch.get()}, residual, field, 2.0f, {&line, 1}, kept, bits, model,
      {}, score);
  // The returned indices refer to `kept` as it was before the call; afterwards the list holds only
  // the whole fit.
  EXPECT_EQ(removed, (std::vector<uint64_t>{0, 1}));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].control_points, whole.control_points);
  EXPECT_EQ(kept[0].color_dct, whole.color_dct);
  ASSERT_EQ(bits.size(), 1u);
  EXPECT_GT(score, 1000.0f);  // one spline instead of two pieces saves bits
  expect_residual_is_frame_minus(residual, frame, kept);

  // One kept spline that covers the stroke is left alone.
  std::vector<QuantizedSpline> one = {whole};
  Image3 r1 = residual_of(frame, one);
  std::vector<float> b1 = {2.0f * spline_token_bits(model, whole)};
  float s1 = 500.0f;
  EXPECT_TRUE(select_splines_neighbour_pass(pricing(200.0f), SplineWorkers{&pool, 2, scratch.get()}, r1, field, 2.0f,
                                            {&line, 1}, one, b1, model, {}, s1)
                  .empty());
  // Exact equality is intended: with no replacement the score must not be touched at all.
  EXPECT_EQ(s1, 500.0f);
  EXPECT_EQ(one.size(), 1u);
  // The pool serves both calls of the pass, so it is dropped only here.
  thread_pool_drop(pool);
}

}  // namespace
}  // namespace trovex
