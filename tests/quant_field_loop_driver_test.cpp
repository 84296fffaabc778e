// The quant-field loop's driver: on a fake group encoder its bookkeeping
// (the size limit, the bits it reports against the bytes it leaves), and on
// the slowest tier's lossy frame the decoder's agreement with the encoder's
// reconstruction and bytes that do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "bit_writer.h"
#include "color.h"
#include "cvvdp_arbiter.h"
#include "external_tools.h"
#include "frame/quant_field_loop_driver.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

float texture(uint64_t x, uint64_t y, uint32_t salt) {
  return static_cast<float>(hash32(static_cast<uint32_t>(y * 7919 + x) ^ salt) % 1000) / 1000.0f;
}

// A fake frame: a group's reconstruction is the source plus an error that
// shrinks as its blocks' quantiser bytes grow, and its bits grow with them.
struct FakeFrame {
  uint64_t w, h, xblocks, yblocks;
  std::vector<uint8_t> field;
  Image3 source, recon;
  std::vector<int> encodes;
  LoopFrameAccess access;

  FakeFrame(uint64_t width, uint64_t height) : w(width), h(height), xblocks((w + 7) / 8), yblocks((h + 7) / 8) {
    field.assign(xblocks * yblocks, 8);
    source = image3_new(w, h);
    recon = image3_new(w, h);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        source.plane(0).row_f32(y)[x] = 0.01f * texture(x, y, 1);
        source.plane(1).row_f32(y)[x] = 0.2f + 0.5f * texture(x / 4, y / 4, 2);
        source.plane(2).row_f32(y)[x] = 0.2f + 0.3f * texture(x, y, 3);
      }
    }
    const uint64_t columns = (w + 255) / 256;
    encodes.assign(columns * ((h + 255) / 256), 0);
    access.width = w;
    access.height = h;
    access.xblocks = xblocks;
    access.yblocks = yblocks;
    access.group_columns = columns;
    access.group_count = encodes.size();
    access.quant_field = &field;
    access.source = &source;
    access.encode_group = [this](uint64_t g, WorkerScratch&) {
      ++encodes[g];
      const PixelRect r = loop_group_rect(access, g);
      for (uint64_t y = r.y0; y < r.y1; ++y) {
        for (uint64_t x = r.x0; x < r.x1; ++x) {
          const float err = (texture(x, y, 9) - 0.5f) * 0.4f / field[(y / 8) * xblocks + x / 8];
          for (size_t c = 0; c < 3; ++c) recon.plane(c).row_f32(y)[x] = source.plane(c).row_f32(y)[x] + err * (c == 1);
        }
      }
    };
    access.group_bits = [this](uint64_t g, WorkerScratch&, float* block_bits) {
      const PixelRect r = loop_group_rect(access, g);
      float bits = 0.0f;
      for (uint64_t by = r.y0 / 8; by < (r.y1 + 7) / 8; ++by) {
        for (uint64_t bx = r.x0 / 8; bx < (r.x1 + 7) / 8; ++bx) {
          const float b = 40.0f * std::log2(field[by * xblocks + bx]);
          bits += b;
          if (block_bits != nullptr) block_bits[by * xblocks + bx] = b;
        }
      }
      return bits;
    };
    access.read_group = [this](uint64_t g, Image3& out) {
      const PixelRect r = loop_group_rect(access, g);
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = r.y0; y < r.y1; ++y) {
          for (uint64_t x = r.x0; x < r.x1; ++x) out.plane(c).row_f32(y)[x] = recon.plane(c).row_f32(y)[x];
        }
      }
    };
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    for (uint64_t g = 0; g < encodes.size(); ++g) access.encode_group(g, *scratch);
  }
};

TEST(QuantFieldLoopDriver, SmallFramesAreLeftAlone) {
  struct Case {
    uint64_t w, h;
    bool considered;
  };
  for (const Case& c : {Case{24, 100, false}, Case{100, 24, false}, Case{25, 100, true}, Case{100, 32, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    FakeFrame frame(c.w, c.h);
    const std::vector<uint8_t> before = frame.field;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
    EXPECT_EQ(report.base_bits > 0.0f, c.considered);
    if (!c.considered) {
      EXPECT_FALSE(report.ran);
      EXPECT_EQ(frame.field, before);
      EXPECT_EQ(frame.encodes[0], 1);
    }
  }
}

// Two groups side by side: the loop raises some regions and keeps others;
// the bits it reports are the bits of the bytes it leaves, the frame's
// reconstruction is the encode of those bytes, and any thread count gives
// the same bytes.
TEST(QuantFieldLoopDriver, ReportsTheBitsOfTheBytesItLeaves) {
  std::vector<uint8_t> first_field;
  for (size_t threads : {1, 3}) {
    FakeFrame frame(300, 72);
    ThreadPool pool = thread_pool_new(threads);
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, threads, *scratch);
    ASSERT_TRUE(report.ran);
    EXPECT_GT(report.accepted, 0u);
    EXPECT_LT(report.accepted, report.trials);
    float bits = 0.0f;
    for (uint64_t g = 0; g < 2; ++g) bits += frame.access.group_bits(g, *scratch, nullptr);
    EXPECT_FLOAT_EQ(report.bits, bits);
    Image3 left = image3_new(300, 72);
    for (uint64_t g = 0; g < 2; ++g) frame.access.read_group(g, left);
    for (uint64_t g = 0; g < 2; ++g) frame.access.encode_group(g, *scratch);
    for (size_t c = 0; c < 3; ++c) {
      for (uint64_t y = 0; y < 72; ++y) {
        for (uint64_t x = 0; x < 300; ++x) ASSERT_EQ(left.plane(c).row_f32(y)[x], frame.recon.plane(c).row_f32(y)[x]);
      }
    }
    for (uint8_t q : frame.field) EXPECT_TRUE(q == 8 || q == 9);
    if (first_field.empty()) first_field = frame.field;
    EXPECT_EQ(frame.field, first_field);
  }
}

// Both judges follow the accepted steps exactly: the values the loop reports
// are those of a fresh evaluation of the encode it leaves, and as every kept
// step had to pay for both judges, neither judge's objective is worse than
// at the first encode.
TEST(QuantFieldLoopDriver, BothJudgesAgreeOnEveryKeptStep) {
  FakeFrame frame(300, 72);
  const std::shared_ptr<const Ssimulacra2Reference> reference = prepare_ssimulacra2_reference(frame.source);
  std::optional<CvJudge> cv = prepare_cv_judge(frame.source);
  ASSERT_TRUE(reference && cv);
  const Image3 block_means = image3_clone(cv->reference_means);
  evaluate_cvvdp_judge(*cv, frame.recon, block_means);
  const float cv0 = cv->score(), d0 = ssimulacra2_frame_score(reference, frame.recon);
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  const QuantFieldLoopReport report = run_quant_field_loop(frame.access, pool, 1, *scratch);
  ASSERT_TRUE(report.ran);
  ASSERT_TRUE(report.cv_judge);
  EXPECT_GT(report.accepted, 0u);
  EXPECT_GT(report.cv_lambda, 0.0f);
  EXPECT_EQ(report.ssimulacra2_value, ssimulacra2_frame_score(reference, frame.recon));
  EXPECT_EQ(report.cv_score, cv_frame_score(*cv, frame.recon, block_means));
  const float rate = -100.0f * std::log(report.bits / report.base_bits);
  EXPECT_GT(rate * report.lambda - report.ssimulacra2_value, -d0);
  EXPECT_GT(rate * report.cv_lambda - report.cv_score, -cv0);
}

// A metric that refuses a reconstruction never aborts the encode. When it
// refuses the first encode, the loop declines and leaves the bytes alone;
// when it refuses a trial (here a group encoder that, for a step ending
// next to an unraised block, returns pixels that are not numbers at a
// tempting bit price), that step is not taken.
TEST(QuantFieldLoopDriver, AReconstructionTheMetricRefusesIsNeverKept) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    FakeFrame frame(300, 72);
    frame.recon.plane(1).row_f32(40)[100] = nan;
    const std::vector<uint8_t> before = frame.field;
    ThreadPool pool;
    std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
    QuantFieldLoopReport report;
    EXPECT_NO_THROW(report = run_quant_field_loop(frame.access, pool, 1, *scratch));
    EXPECT_FALSE(report.ran);
    EXPECT_EQ(frame.field, before);
  }
  FakeFrame frame(300, 72);
  const auto broken = [&frame](uint64_t bx, uint64_t by) {
    return frame.field[by * frame.xblocks + bx] == 9 && bx + 1 < frame.xblocks &&
           frame.field[by * frame.xblocks + bx + 1] == 8;
  };
  const auto encode = frame.access.encode_group;
  frame.access.encode_group = [&frame, encode, broken, nan](uint64_t g, WorkerScratch& s) {
    encode(g, s);
    const PixelRect r = loop_group_rect(frame.access, g);
    for (uint64_t y = r.y0; y < r.y1; ++y)
      for (uint64_t x = r.x0; x < r.x1; ++x)
        if (broken(x / 8, y / 8)) frame.recon.plane(1).row_f32(y)[x] = nan;
  };
  const auto bits = frame.access.group_bits;
  frame.access.group_bits = [&frame, bits, broken](uint64_t g, WorkerScratch& s, float* block_bits) {
    const PixelRect r = loop_group_rect(frame.access, g);
    float cut = 0.0f;
    for (uint64_t by = r.y0 / 8; by < (r.y1 + 7) / 8; ++by)
      for (uint64_t bx = r.x0 / 8; bx < (r.x1 + 7) / 8; ++bx) cut += broken(bx, by) ? 100.0f : 0.0f;
    return bits(g, s, block_bits) - cut;
  };
  ThreadPool pool;
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  QuantFieldLoopReport report;
  EXPECT_NO_THROW(report = run_quant_field_loop(frame.access, pool, 1, *scratch));
  ASSERT_TRUE(report.ran);
  EXPECT_GT(report.trials, 0u);
  for (size_t c = 0; c < 3; ++c)
    for (uint64_t y = 0; y < frame.h; ++y)
      for (uint64_t x = 0; x < frame.w; ++x) ASSERT_TRUE(std::isfinite(frame.recon.plane(c).row_f32(y)[x])) << x << "," << y;
}

std::vector<uint8_t> extraslow_codestream(const XybPlanes& xyb, float distance, XybPlanes* recon, size_t threads) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  ThreadPool pool = thread_pool_new(threads);
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, nullptr, {}, SpeedTier::ExtraSlow,
                                   nullptr, true, false, nullptr, &pool)
                   .has_value());
  return w.take_bytes();
}

// The slowest tier's frame over two groups: the loop runs with both judges,
// djxl decodes the reconstruction the frame reports, and 1, 2 or 8 threads
// give one file.
TEST(QuantFieldLoopDriver, ExtraSlowFrameDecodesAsReconstructedForAnyThreadCount) {
  ScratchDir dir("trovex_quant_field_loop");
  const XybPlanes xyb = xyb_of_linear(290, 48, [](uint64_t x, uint64_t y) {
    // Smooth shading on the left, fine texture on the right.
    const float t = texture(x, y, 5);
    const float shade = 0.2f + 0.4f * std::sin(x / 19.0f) * std::cos(y / 13.0f);
    const float v = x < 150 ? shade : 0.3f + 0.4f * t;
    return std::array<float, 3>{v, 0.5f * v + 0.2f * std::sin(y / 7.0f) * (x < 150), 0.6f - 0.3f * v};
  });
  // (Whether the loop finds a slope worth trying at a distance depends on
  // the layout the frame chose; over the two distances it runs and keeps
  // steps.)
  uint64_t accepted = 0, trials = 0, with_both_judges = 0;
  for (float distance : {1.0f, 2.0f}) {
    SCOPED_TRACE(distance);
    XybPlanes recon;
    const std::vector<uint8_t> bytes = extraslow_codestream(xyb, distance, &recon, 1);
    const QuantFieldLoopReport report = vardct_quant_field_loop_report_of_last_frame();
    EXPECT_LE(report.accepted, report.trials);
    accepted += report.accepted;
    trials += report.trials;
    with_both_judges += report.cv_judge;
    for (size_t threads : {2, 8}) {
      XybPlanes other;
      EXPECT_EQ(extraslow_codestream(xyb, distance, &other, threads), bytes) << threads << " threads";
    }
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  // Some steps were tried and kept, so the decoder read a changed field.
  EXPECT_GT(trials, 0u);
  EXPECT_GT(accepted, 0u);
  // The visible-difference judge took part, so its scores did not make the
  // bytes follow the thread count either.
  EXPECT_GT(with_both_judges, 0u);
}

}  // namespace
}  // namespace trovex
