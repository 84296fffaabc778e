// The refinement of the AC codes on the lossy road: from Fast on, the frame
// refines its AC codes at the DC code's mode (0 below distance 3, 1 from it,
// 2 on MediumSlow and Slow, 3 on ExtraSlow, where priced order sets get
// mode 2 and the closing configuration passes) and races each against its
// prefix-code twin. Each file decodes with djxl to the encoder's own
// reconstruction, and the bytes do not depend on the thread count, neither
// of the frame encoder nor of trovexenc.
#include <gtest/gtest.h>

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

// A codestream of linear-light XYB (float samples, so djxl writes PFM) with
// one VarDCT frame coded at `tier` on `pool`.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, SpeedTier tier, ThreadPool* pool,
                                   XybPlanes* recon) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, distance);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                   false, nullptr, pool)
                   .has_value());
  return w.take_bytes();
}

// A crop from (x0, y0) of a colour photo of the test data in linear light.
auto photo_crop(const fs::path& dir, const char* name, uint64_t x0, uint64_t y0) {
  return linear_photo_crop(dir, TROVEXENC_PATH, fs::path(TROVEX_TEST_DATA) / name, x0, y0);
}

TEST(AcRefinementFrame, EachModeDecodesToTheReconstructionAtAnyThreadCount) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("ac_refinement_frame");
  const XybPlanes photo = xyb_of_linear(96, 80, photo_crop(dir, "coffee.png", 200, 120));
  // A crop whose blocks take computed orders at the slowest tier, which then
  // prices the natural orders beside them.
  const XybPlanes cat = xyb_of_linear(96, 96, photo_crop(dir, "chelsea.png", 200, 120));
  struct Case {
    const XybPlanes* picture;
    SpeedTier tier;
    float distance;
  };
  // Modes 0, 1, 2 and 3, then mode 2 with the closing passes over the
  // priced order sets.
  const Case cases[] = {{&photo, SpeedTier::Fast, 1.0f},
                        {&photo, SpeedTier::Fast, 3.0f},
                        {&photo, SpeedTier::MediumSlow, 1.5f},
                        {&photo, SpeedTier::ExtraSlow, 1.0f},
                        {&cat, SpeedTier::ExtraSlow, 1.0f}};
  ThreadPool p2 = thread_pool_new(2), p8 = thread_pool_new(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(speed_tier_name(c.tier)) + " d=" + std::to_string(c.distance));
    const XybPlanes& xyb = *c.picture;
    XybPlanes recon;
    const std::vector<uint8_t> alone = codestream_of(xyb, c.distance, c.tier, nullptr, &recon);
    EXPECT_EQ(codestream_of(xyb, c.distance, c.tier, &p2, nullptr), alone);
    EXPECT_EQ(codestream_of(xyb, c.distance, c.tier, &p8, nullptr), alone);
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

TEST(AcRefinementFrame, TrovexencBytesDoNotDependOnTheThreadCount) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("ac_refinement_cli");
  const fs::path png = fs::path(TROVEX_TEST_DATA) / "ssimulacra2_coffee128.png";
  // Modes 0 and 2 (the slowest tier's at 1, 2 and 8 threads above).
  for (const char* speed : {"fast", "slow"}) {
    std::vector<std::vector<uint8_t>> files;
    for (int threads : {1, 2, 8}) {
      const fs::path out = dir / ("t" + std::to_string(threads) + ".jxl");
      const std::string cmd = std::string(TROVEXENC_PATH) + " --speed=" + speed + " --distance=1.5 --num_threads=" +
                              std::to_string(threads) + " " + quoted(png) + " " + quoted(out) + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << speed;
      files.push_back(read_file(out));
    }
    EXPECT_EQ(files[1], files[0]) << speed;
    EXPECT_EQ(files[2], files[0]) << speed;
    const fs::path ppm = dir / "t.ppm";
    EXPECT_TRUE(djxl_to_pnm(dir / "t1.jxl", ppm, 8)) << speed;
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
