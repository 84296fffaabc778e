#include "cvvdp_arbiter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "external_tools.h"
#include "kernel_test_support.h"
#include "kernels.h"
#include "xyb.h"

namespace trovex {
namespace {

using test_support::failure_message;

// An XYB frame of a textured linear-RGB picture.
Image3 xyb_picture(size_t w, size_t h, uint32_t seed) {
  std::vector<float> r(w * h), g(w * h), b(w * h);
  uint32_t state = seed;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;
      r[y * w + x] = 0.3f + 0.25f * std::sin(0.31f * x) * std::sin(0.23f * y) + 0.05f * noise;
      g[y * w + x] = 0.35f + 0.2f * std::cos(0.17f * (x + y)) + 0.05f * noise;
      b[y * w + x] = 0.15f + 0.08f * static_cast<float>((x / 5 + y / 3) % 3) + 0.02f * noise;
    }
  Image3 out = image3_new(w, h);
  xyb_opsin_rows(kernels().xyb_opsin_rows, default_opsin_matrices().forward.data(), r, g, b,
                 out.plane(0).f32_span(), out.plane(1).f32_span(), out.plane(2).f32_span(), w);
  return out;
}

// The 8x8 block means of an image (what a DC equal to the source's is).
Image3 block_means(const Image3& img) {
  const size_t w = img.xsize(), h = img.ysize();
  Image3 out = image3_new((w + 7) / 8, (h + 7) / 8);
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        const size_t bw = std::min<size_t>(8, w - x / 8 * 8), bh = std::min<size_t>(8, h - y / 8 * 8);
        out.plane(c).row_f32(y / 8)[x / 8] += img.plane(c).row_f32(y)[x] / static_cast<float>(bw * bh);
      }
  return out;
}

// Adds `delta` to plane `c` over a rect (clipped to the image).
void shift(Image3& img, size_t c, const PixelRect& r, float delta) {
  for (size_t y = r.y0; y < std::min<size_t>(r.y1, img.ysize()); ++y)
    for (size_t x = r.x0; x < std::min<size_t>(r.x1, img.xsize()); ++x) img.plane(c).row_f32(y)[x] += delta;
}

void copy_rect(const Image3& from, Image3& to, const PixelRect& r) {
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = r.y0; y < r.y1; ++y)
      for (size_t x = r.x0; x < r.x1; ++x) to.plane(c).row_f32(y)[x] = from.plane(c).row_f32(y)[x];
}

constexpr size_t kW = 75, kH = 52;  // neither a multiple of 8

class JudgesTest : public ::testing::Test {
 protected:
  JudgesTest()
      : source(xyb_picture(kW, kH, 3)),
        recon(image3_clone(source)),
        reference(prepare_ssimulacra2_reference(source)),
        model(cv_reference_model(source)) {
    // The reconstruction: the source with a textured error in one area.
    for (size_t y = 10; y < 40; ++y)
      for (size_t x = 20; x < 60; ++x) recon.plane(1).row_f32(y)[x] += 0.02f * std::sin(1.7f * x + 0.9f * y);
    dc = block_means(source);
  }
  Image3 source, recon, dc;
  std::shared_ptr<const Ssimulacra2Reference> reference;
  std::shared_ptr<const CvReferenceModel> model;
};

TEST_F(JudgesTest, MetricPlanesRoundTripTheLinearPicture) {
  // XYB -> linear -> XYB comes back; rows and planes land where they belong.
  const MetricPlanes p = image_to_metric_planes(source);
  ASSERT_EQ(p.width, kW);
  ASSERT_EQ(p.height, kH);
  Image3 back = image3_new(kW, kH);
  xyb_opsin_rows(kernels().xyb_opsin_rows, default_opsin_matrices().forward.data(), p.planes[0], p.planes[1],
                 p.planes[2], back.plane(0).f32_span(), back.plane(1).f32_span(), back.plane(2).f32_span(), kW);
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < kW * kH; ++i) ASSERT_NEAR(back.plane(c).f32()[i], source.plane(c).f32()[i], 2e-5);
}

void judge_follows_the_reconstruction(const Image3& source, Image3 recon) {
  const auto reference = prepare_ssimulacra2_reference(source);
  ASSERT_NE(reference, nullptr);
  Ssimulacra2Judge judge = new_ssimulacra2_judge_state(reference, recon);
  EXPECT_EQ(judge.value(), ssimulacra2_frame_score(reference, recon));
  EXPECT_GT(judge.value(), 0.0f);
  EXPECT_EQ(ssimulacra2_frame_score(reference, source), 0.0f);

  const PixelRect rects[] = {
      {24, 16, 32, 24},      // one block
      {0, 0, 1, 1},          // corner pixel
      {70, 48, 90, 60},      // past the right and bottom edges: clipped
      {30, 12, 50, 30},      // overlapping
      {0, 0, kW, kH},        // whole frame
  };
  float delta = 0.01f;
  for (const PixelRect& r : rects) {
    SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0));
    shift(recon, 0, r, delta);
    delta = -delta * 0.8f;
    // A trial, rolled back: value and planes bit-identical to before.
    const float before = judge.value();
    const MetricPlanes planes_before = judge.distorted;
    Ssimulacra2JudgeCheckpoint checkpoint;
    ssimulacra2_trial_region(judge, recon, r, checkpoint);
    EXPECT_FALSE(checkpoint.empty());
    EXPECT_NE(judge.value(), before);
    ssimulacra2_roll_back(judge, checkpoint);
    EXPECT_TRUE(checkpoint.empty());
    EXPECT_EQ(judge.value(), before);
    EXPECT_EQ(judge.distorted.planes, planes_before.planes);
    // The permanent update equals a fresh judge of the reconstruction.
    ssimulacra2_update_region(judge, recon, r);
    const Ssimulacra2Judge fresh = new_ssimulacra2_judge_state(reference, recon);
    EXPECT_EQ(judge.value(), fresh.value());
    EXPECT_EQ(judge.distorted.planes, fresh.distorted.planes);
  }

  // A rect wholly outside the frame changes nothing and records nothing.
  const float now = judge.value();
  Ssimulacra2JudgeCheckpoint checkpoint;
  EXPECT_FALSE(ssimulacra2_region_source(judge, recon, {kW, 0, kW + 8, 8}).has_value());
  ssimulacra2_trial_region(judge, recon, {0, kH, 8, kH + 8}, checkpoint);
  EXPECT_TRUE(checkpoint.empty());
  EXPECT_EQ(judge.value(), now);
  EXPECT_EQ(*ssimulacra2_region_source(judge, recon, {70, 50, 100, 100}), (PixelRect{70, 50, kW, kH}));
}

// At both kernel forms: the judge made, updated and rolled back under one
// form keeps to the bits of a fresh judge under that form.
TEST_F(JudgesTest, Ssimulacra2JudgeFollowsTheReconstructionExactly) {
  judge_follows_the_reconstruction(source, image3_clone(recon));
  // And again in a child run under the baseline forms.
  test_support::also_under_baseline();
}

// An 8-bit sRGB PNG of the test data as an XYB frame.
Image3 read_png_as_xyb(const std::string& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string path = std::string(TROVEX_TEST_DATA) + "/" + name;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "cannot read " << path;
    return Image3();
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr));
  const size_t w = image.width, h = image.height;
  std::array<std::vector<float>, 3> linear;
  for (auto& p : linear) p.resize(w * h);
  for (size_t i = 0; i < w * h; ++i)
    for (int c = 0; c < 3; ++c) {
      const double v = bytes[3 * i + c] / 255.0;
      linear[c][i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
  Image3 out = image3_new(w, h);
  xyb_opsin_rows(kernels().xyb_opsin_rows, default_opsin_matrices().forward.data(), linear[0], linear[1],
                 linear[2], out.plane(0).f32_span(), out.plane(1).f32_span(), out.plane(2).f32_span(), w);
  return out;
}

// The judge's whole-frame value of XYB frames agrees with the command-line
// tool's score of the same pictures.
TEST(Ssimulacra2Judge, AgreesWithTheTool) {
  std::string tool = TROVEXENC_PATH;
  tool.replace(tool.rfind("trovexenc/trovexenc"), 19, "ssimulacra2/ssimulacra2");
  const std::string data = TROVEX_TEST_DATA;
  const Image3 original = read_png_as_xyb("ssimulacra2_coffee128.png");
  const auto reference = prepare_ssimulacra2_reference(original);
  ASSERT_NE(reference, nullptr);
  for (const char* q : {"90", "50", "30"}) {
    SCOPED_TRACE(q);
    const std::string name = std::string("ssimulacra2_coffee128_q") + q + ".png";
    const test_tools::CommandResult run =
        test_tools::run_command("'" + tool + "' '" + data + "/ssimulacra2_coffee128.png' '" + data + "/" + name + "'");
    ASSERT_EQ(run.status, 0);
    const double expected = std::stod(run.out);
    EXPECT_NEAR(100.0 - ssimulacra2_frame_score(reference, read_png_as_xyb(name)), expected, 0.01);
  }
}

TEST_F(JudgesTest, Ssimulacra2FailuresAreSoftForTheFrameScoreAndFatalForAJudge) {
  Image3 broken = image3_clone(recon);
  broken.plane(1).row_f32(5)[7] = NAN;
  EXPECT_TRUE(std::isnan(ssimulacra2_frame_score(reference, broken)));
  EXPECT_THROW(new_ssimulacra2_judge_state(reference, broken), InternalError);
  EXPECT_THROW(new_ssimulacra2_judge_state(reference, image3_new(kW - 1, kH)), InternalError);
}

// The SSIMULACRA2 metric refuses a reconstruction holding NaN, and the forms
// the perceptual loop uses report that instead of ending the encode. The CV
// metric refuses only a view that does not fit its model, which the judge's
// own planes always do: that is an internal error.
TEST_F(JudgesTest, RefusalsAreSoftForSsimulacra2TrialsAndFatalForTheCvJudge) {
  Image3 broken = image3_clone(recon);
  broken.plane(1).row_f32(30)[40] = NAN;
  EXPECT_FALSE(try_new_ssimulacra2_judge_state(reference, broken).has_value());

  // A trial the SSIMULACRA2 metric refuses: reported, and the roll-back
  // brings back the judge's planes and value.
  Ssimulacra2Judge judge = new_ssimulacra2_judge_state(reference, recon);
  const float value = judge.value();
  const MetricPlanes planes = judge.distorted;
  Ssimulacra2JudgeCheckpoint checkpoint;
  EXPECT_TRUE(ssimulacra2_trial_region(judge, recon, {0, 0, 16, 16}, checkpoint));
  ssimulacra2_roll_back(judge, checkpoint);
  EXPECT_FALSE(ssimulacra2_trial_region(judge, broken, {32, 24, 48, 40}, checkpoint));
  ssimulacra2_roll_back(judge, checkpoint);
  EXPECT_EQ(judge.value(), value);
  EXPECT_EQ(judge.distorted.planes, planes.planes);

  // A CV model of another size: evaluating, scoring and updating fail.
  const Image3 smaller = xyb_picture(kW, kH - 8, 3);
  CvJudge mismatched = install_cvvdp_reference(source, cv_reference_model(smaller));
  EXPECT_EQ(failure_message([&] { evaluate_cvvdp_judge(mismatched, recon, dc); }), "prepared reference");
  EXPECT_FALSE(mismatched.state.has_value());
  EXPECT_EQ(failure_message([&] { cv_frame_score(mismatched, recon, dc); }), "prepared reference");

  CvJudge cv = install_cvvdp_reference(source, model);
  evaluate_cvvdp_judge(cv, recon, dc);
  const MetricPlanes small_planes = image_to_metric_planes(smaller);
  const CvMetricView small_view{{small_planes.planes[0].data(), small_planes.planes[1].data(),
                                 small_planes.planes[2].data()},
                                kW,
                                kH - 8,
                                kW};
  cv.state = CvMetricState::create(cv_reference_model(smaller), small_view);
  ASSERT_TRUE(cv.state.has_value());
  CvCheckpoint cv_checkpoint;
  shift(recon, 1, {8, 8, 24, 24}, 0.02f);
  EXPECT_EQ(failure_message([&] { update_judge_region(cv, recon, dc, {8, 8, 24, 24}, cv_checkpoint); }),
            "prepared reference");

  // A change the SSIMULACRA2 metric refuses never pays.
  auto arbiter = build_perceptual_arbiter(reference, recon, source, &dc, model, 1e-9f, 0.1f, 1);
  arbiter->reconstruction.plane(1).row_f32(12)[12] = NAN;
  EXPECT_FALSE(arbiter_ssimulacra2_trial(*arbiter, {8, 8, 24, 24}, -1e6f) < kArbiterGainThreshold);
}

TEST_F(JudgesTest, DecodedPlanesPutTheDcIntoEachBlock) {
  ASSERT_NE(model, nullptr);
  CvJudge judge = install_cvvdp_reference(source, model);
  ASSERT_EQ(judge.reference_means.xsize(), 10u);
  ASSERT_EQ(judge.reference_means.ysize(), 7u);
  // Block means of the partial edge blocks are over the pixels inside.
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < 70; ++i) EXPECT_NEAR(judge.reference_means.plane(c).f32()[i], dc.plane(c).f32()[i], 1e-6);
  // With the source's own DC the decoded frame is the source itself.
  const Image3 own_dc = image3_clone(judge.reference_means);
  std::array<std::vector<float>, 3> planes;
  for (auto& p : planes) p.assign(kW * kH, 0.0f);
  decoded_region_planes(judge, source, own_dc, {0, 0, kW, kH}, planes);
  EXPECT_EQ(planes, image_to_metric_planes(source).planes);
  // A different DC in the bottom-right (partial) block moves exactly its
  // 3 x 4 pixels.
  Image3 other_dc = image3_clone(own_dc);
  other_dc.plane(1).row_f32(6)[9] += 0.05f;
  auto moved = planes;
  decoded_region_planes(judge, source, other_dc, {0, 0, kW, kH}, moved);
  for (size_t y = 0; y < kH; ++y)
    for (size_t x = 0; x < kW; ++x) {
      const bool inside = x >= 72 && y >= 48;
      EXPECT_EQ(moved[1][y * kW + x] != planes[1][y * kW + x], inside) << x << "," << y;
    }
}

TEST_F(JudgesTest, CvJudgeUpdatesMatchFreshEvaluationAndRollBackExactly) {
  CvJudge judge = install_cvvdp_reference(source, model);
  CvCheckpoint checkpoint;
  try {
    update_judge_region(judge, recon, dc, {0, 0, 8, 8}, checkpoint);
    ADD_FAILURE() << "a judge that was never evaluated took an update";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "reset");
  }
  EXPECT_EQ(checkpoint.tag, 0u);
  evaluate_cvvdp_judge(judge, recon, dc);
  const float frame = cv_frame_score(judge, recon, dc);
  EXPECT_EQ(judge.score(), frame);
  EXPECT_GT(frame, 0.0f);

  const PixelRect rects[] = {{24, 16, 32, 24}, {0, 0, 1, 1}, {72, 48, kW, kH}, {0, 20, kW, 21}, {0, 0, kW, kH}};
  float delta = 0.01f;
  for (const PixelRect& r : rects) {
    SCOPED_TRACE(std::to_string(r.x0) + "," + std::to_string(r.y0));
    const auto planes_before = judge.decoded;
    const float before = judge.score();
    shift(recon, 1, r, delta);
    delta = -delta * 0.8f;
    const float trial = update_judge_region(judge, recon, dc, r, checkpoint);
    EXPECT_EQ(checkpoint.tag, 1u);
    EXPECT_EQ(checkpoint.rect, r);
    EXPECT_EQ(trial, cv_frame_score(judge, recon, dc));
    rollback_cv_judge(judge, checkpoint);
    EXPECT_EQ(judge.decoded, planes_before);
    EXPECT_EQ(judge.score(), before);
    // Updated for good: the same as a judge evaluated afresh.
    update_judge_region(judge, recon, dc, r, checkpoint);
    CvJudge fresh = install_cvvdp_reference(source, model);
    evaluate_cvvdp_judge(fresh, recon, dc);
    EXPECT_EQ(judge.score(), fresh.score());
    EXPECT_EQ(judge.decoded, fresh.decoded);
  }

  // An empty-height rect saves nothing but is still recorded; rolling back an
  // empty or spent checkpoint changes nothing.
  const float now = judge.score();
  EXPECT_EQ(update_judge_region(judge, recon, dc, {3, 9, 11, 9}, checkpoint), now);
  EXPECT_EQ(checkpoint.tag, 1u);
  EXPECT_TRUE(checkpoint.saved.empty());
  const auto planes_now = judge.decoded;
  rollback_cv_judge(judge, checkpoint);
  CvCheckpoint empty;
  rollback_cv_judge(judge, empty);
  rollback_cv_judge(judge, checkpoint);
  EXPECT_EQ(judge.decoded, planes_now);
  EXPECT_EQ(judge.score(), now);

  // The frame score of another reconstruction leaves the judge alone.
  EXPECT_EQ(cv_frame_score(judge, source, dc), 0.0f);
  EXPECT_EQ(judge.score(), now);
  EXPECT_EQ(judge.decoded, planes_now);
}

TEST(CvJudge, NoModelForAnEmptyFrame) { EXPECT_FALSE(prepare_cv_judge(Image3()).has_value()); }

// The arbiter's rule over the two judges: cases of a change of the
// reconstruction's error area, its bit change and the two slopes.
TEST_F(JudgesTest, ArbiterTakesAChangeOnlyWhenBothJudgesAgree) {
  const PixelRect area{16, 8, 64, 40};
  Image3 better = image3_clone(recon);
  copy_rect(source, better, area);  // the error removed
  Image3 worse = image3_clone(recon);
  shift(worse, 1, area, 0.01f);

  const struct {
    const char* name;
    const Image3& changed;
    float bits;
    float lambda_s, lambda_c;
    bool ssimulacra2_pays, cv_confirms;
  } cases[] = {
      {"better, same bits", better, 0.0f, 0.01f, 0.01f, true, true},
      {"better, too many more bits", better, 1e6f, 0.01f, 0.01f, false, false},
      {"worse, same bits", worse, 0.0f, 0.01f, 0.01f, false, false},
      {"worse, fewer bits, both judges trade", worse, -1e4f, 1.0f, 1.0f, true, true},
      {"worse, fewer bits, CV judge does not trade", worse, -1e4f, 1.0f, 1e-9f, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arbiter = build_perceptual_arbiter(reference, recon, source, &dc, model, c.lambda_c, c.lambda_s, 7);
    ASSERT_TRUE(arbiter->has_cv());
    EXPECT_EQ(arbiter->generation, 7u);
    const float s_before = arbiter->ssimulacra2_value, cv_before = arbiter->cv_score;
    const auto cv_planes = arbiter->cv_judge->decoded;
    copy_rect(c.changed, arbiter->reconstruction, area);
    EXPECT_EQ(arbiter_ssimulacra2_trial(*arbiter, area, c.bits) < kArbiterGainThreshold, c.ssimulacra2_pays);
    EXPECT_EQ(arbiter_cv_confirms(*arbiter, area, c.bits), c.cv_confirms);
    // Verdicts leave both judges as they were.
    EXPECT_EQ(arbiter->ssimulacra2.value(), s_before);
    EXPECT_EQ(arbiter->cv_judge->score(), cv_before);
    EXPECT_EQ(arbiter->cv_judge->decoded, cv_planes);
    // Kept, a confirmed change stays in the CV judge as a fresh judge of the
    // changed reconstruction holds it; a refused one leaves the judge as it was.
    EXPECT_EQ(arbiter_cv_confirms(*arbiter, area, c.bits, true), c.cv_confirms);
    const auto fresh = build_perceptual_arbiter(reference, c.cv_confirms ? arbiter->reconstruction : recon, source,
                                                &dc, model, c.lambda_c, c.lambda_s, 7);
    EXPECT_EQ(arbiter->cv_score, fresh->cv_score);
    EXPECT_EQ(arbiter->cv_judge->score(), fresh->cv_score);
    EXPECT_EQ(arbiter->cv_judge->decoded, fresh->cv_judge->decoded);
    EXPECT_EQ(arbiter->ssimulacra2.value(), s_before);
  }
}

TEST_F(JudgesTest, ArbiterRescoreEqualsAFreshArbiter) {
  const PixelRect area{16, 8, 64, 40};
  auto arbiter = build_perceptual_arbiter(reference, recon, source, &dc, model, 0.1f, 0.1f, 1);
  copy_rect(source, arbiter->reconstruction, area);
  rescore_arbiter_state(*arbiter, area);
  auto fresh = build_perceptual_arbiter(reference, arbiter->reconstruction, source, &dc, model, 0.1f, 0.1f, 1);
  EXPECT_EQ(arbiter->ssimulacra2_value, fresh->ssimulacra2_value);
  EXPECT_EQ(arbiter->cv_score, fresh->cv_score);
  EXPECT_LT(arbiter->cv_score, build_perceptual_arbiter(reference, recon, source, &dc, model, 0, 0, 1)->cv_score);
}

// The final pass lends its last arbiter the frame's reconstruction: the
// judges must be built from the image before its pixels are taken.
TEST_F(JudgesTest, ArbiterTakingItsReconstructionEqualsOneCopyingIt) {
  const auto copied = build_perceptual_arbiter(reference, recon, source, &dc, model, 0.1f, 0.1f, 1);
  Image3 lent = image3_clone(recon);
  const float* pixels = lent.plane(1).row_f32(3);
  const auto taken = build_perceptual_arbiter(reference, std::move(lent), source, &dc, model, 0.1f, 0.1f, 1);
  EXPECT_EQ(taken->reconstruction.plane(1).row_f32(3), pixels);
  EXPECT_EQ(taken->ssimulacra2_value, copied->ssimulacra2_value);
  EXPECT_EQ(taken->ssimulacra2.distorted.planes, copied->ssimulacra2.distorted.planes);
  ASSERT_TRUE(taken->has_cv());
  EXPECT_EQ(taken->cv_score, copied->cv_score);
  EXPECT_EQ(taken->cv_judge->decoded, copied->cv_judge->decoded);
}

TEST_F(JudgesTest, ArbiterWithoutDcOrModelHasOnlyTheSsimulacra2Judge) {
  for (int without = 0; without < 2; ++without) {
    auto arbiter = build_perceptual_arbiter(reference, recon, source, without == 0 ? nullptr : &dc,
                                            without == 0 ? model : nullptr, 1.0f, 0.1f, 1);
    EXPECT_FALSE(arbiter->has_cv());
    EXPECT_EQ(arbiter->cv_checkpoint.tag, 2u);
    EXPECT_FALSE(arbiter->cv_judge.has_value());
    const PixelRect area{16, 8, 64, 40};
    copy_rect(source, arbiter->reconstruction, area);
    EXPECT_TRUE(arbiter_cv_confirms(*arbiter, area, 1e6f));
    EXPECT_TRUE(arbiter_ssimulacra2_trial(*arbiter, area, 0.0f) < kArbiterGainThreshold);
    rescore_arbiter_state(*arbiter, area);
    EXPECT_EQ(arbiter->ssimulacra2_value, ssimulacra2_frame_score(reference, arbiter->reconstruction));
  }
}

}  // namespace
}  // namespace trovex
