// The slowest tier's choice among coefficient-order sets: each priced set's
// sections are written, and its size is that of what the frame would store
// (the block-context map, the HF global section and every pass-group
// section, each section in whole bytes once the frame has two groups). The
// kept set is the smallest, its sections are the ones written, the bytes do
// not depend on the thread count, and djxl decodes the file to the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bit_writer.h"
#include "color.h"
#include "encode_record.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "thread_pool.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

std::vector<uint8_t> codestream_of(const XybPlanes& xyb, ThreadPool* pool, XybPlanes* recon,
                                   VardctFrameReport* report) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(nullptr, SpeedTier::ExtraSlow, xyb, 1.0f);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, w, recon, &framed.plan, {}, SpeedTier::ExtraSlow,
                                   nullptr, true, false, nullptr, pool, nullptr, nullptr, report)
                   .has_value());
  return w.take_bytes();
}

// A crop from (x0, y0) of a colour photo of the test data in linear light.
auto photo_crop(const fs::path& dir, const char* name, uint64_t x0, uint64_t y0) {
  return linear_photo_crop(dir, TROVEXENC_PATH, fs::path(TROVEX_TEST_DATA) / name, x0, y0);
}

TEST(CoeffOrderFrame, KeptOrderSetIsTheSmallestAsWritten) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("coeff_order_frame");
  struct Case {
    uint64_t width, height;  // two groups across (sections in whole bytes), or one
  };
  const Case cases[] = {{264, 64}, {96, 96}};
  ThreadPool p2 = thread_pool_new(2), p8 = thread_pool_new(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const XybPlanes xyb = xyb_of_linear(c.width, c.height, photo_crop(dir, "chelsea.png", 120, 100));
    XybPlanes recon;
    VardctFrameReport report;
    const std::vector<uint8_t> alone = codestream_of(xyb, nullptr, &recon, &report);
    // The computed set and at least one alternative were priced.
    ASSERT_GE(report.order_set_bits.size(), 2u);
    ASSERT_LT(report.order_set_kept, report.order_set_bits.size());
    const uint64_t kept = report.order_set_bits[report.order_set_kept];
    EXPECT_EQ(kept, *std::min_element(report.order_set_bits.begin(), report.order_set_bits.end()));
    // The sections the frame stores are the kept set's, of the priced size.
    EXPECT_EQ(report.ac_section_bits, kept);
    VardctFrameReport r2, r8;
    EXPECT_EQ(codestream_of(xyb, &p2, nullptr, &r2), alone);
    EXPECT_EQ(codestream_of(xyb, &p8, nullptr, &r8), alone);
    EXPECT_EQ(r2.order_set_bits, report.order_set_bits);
    EXPECT_EQ(r8.order_set_bits, report.order_set_bits);
    const fs::path jxl = dir / "a.jxl", pfm = dir / "a.pfm";
    write_file(jxl, alone);
    ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()),
              0);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
    ASSERT_EQ(w, xyb.width);
    ASSERT_EQ(h, xyb.height);
    EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
