// The AC coding choices of the lossy frame, end to end through djxl: the
// one-cluster block-context map (below Fastest), the default map (Fast), the
// clustered map (Slow), coefficient orders computed from the frame's levels
// and the trellis (Medium on) and the priced order candidates (ExtraSlow).
// Each file decodes, and djxl's float output is the encoder's own
// reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "bit_writer.h"
#include "color.h"
#include "encode_record.h"
#include "external_tools.h"
#include "vardct_test_support.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

using Pixels = std::function<std::array<float, 3>(uint64_t, uint64_t)>;


// A codestream of linear-light XYB (float samples, so djxl writes PFM) with
// one VarDCT frame coded at `tier`.
// `report`, when given, receives the frame's report.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, SpeedTier tier, XybPlanes* recon,
                                   const VardctFramePlan* plan = nullptr, VardctFrameReport* report = nullptr) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(plan, tier, xyb, distance);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, nullptr, true,
                                   false, nullptr, nullptr, nullptr, nullptr, report)
                   .has_value());
  return w.take_bytes();
}


// A 96 x 72 crop of coffee.png in linear light (its lossless file decoded).
Pixels photo_crop(const fs::path& dir) {
  const fs::path jxl = dir / "photo.jxl", ppm = dir / "photo.ppm";
  const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=fastest " +
                          quoted(fs::path(TROVEX_TEST_DATA) / "coffee.png") + " " + quoted(jxl) + " > /dev/null 2>&1";
  auto pnm = std::make_shared<Pnm>();
  if (std::system(cmd.c_str()) != 0 || !djxl_to_pnm(jxl, ppm, 8) || !read_pnm(ppm, *pnm) || pnm->channels != 3) {
    ADD_FAILURE() << "the photo could not be prepared";
    return [](uint64_t, uint64_t) { return std::array<float, 3>{}; };
  }
  return [pnm](uint64_t x, uint64_t y) {
    const size_t at = ((y + 200) * pnm->width + x + 300) * 3;
    std::array<float, 3> v;
    for (int c = 0; c < 3; ++c) v[c] = transfer_srgb(pnm->samples[at + c] / 255.0f);
    return v;
  };
}

struct Picture {
  const char* name;
  uint64_t w, h;
  Pixels f;
};

TEST(AcCodingFrame, EachTiersCodingDecodesToTheEncodersReconstruction) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("ac_coding_frame");
  const std::vector<Picture> pictures = {
      {"photo", 96, 72, photo_crop(dir)},
      {"noise over two groups", 300, 90,
       [](uint64_t x, uint64_t y) {
         const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
         return std::array<float, 3>{(v & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, ((v >> 16) & 255) / 255.0f};
       }},
      // Columns alternating every pixel: each block's energy sits at one
      // late position of the natural order, which computed orders move up.
      {"alternating columns", 128, 64,
       [](uint64_t x, uint64_t y) {
         const float a = (x % 2 ? 0.25f : -0.25f) * (1.0f + 0.3f * std::sin(y / 5.0f));
         return std::array<float, 3>{0.5f + a, 0.5f + 0.8f * a, 0.4f - 0.5f * a};
       }},
  };
  const SpeedTier tiers[] = {SpeedTier::UltraFast, SpeedTier::Fast, SpeedTier::Medium, SpeedTier::Slow,
                             SpeedTier::ExtraSlow};
  for (const Picture& p : pictures) {
    const XybPlanes xyb = xyb_of_linear(p.w, p.h, p.f);
    for (float d : {1.0f, 3.0f}) {
      std::vector<std::vector<uint8_t>> files;
      for (SpeedTier tier : tiers) {
        SCOPED_TRACE(std::string(p.name) + " d=" + std::to_string(d) + " " + speed_tier_name(tier));
        XybPlanes recon;
        files.push_back(codestream_of(xyb, d, tier, &recon));
        const fs::path jxl = dir / "a.jxl", pfm = dir / "a.pfm";
        write_file(jxl, files.back());
        ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()),
                  0);
        uint64_t w = 0, h = 0;
        std::vector<float> rgb;
        ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
        ASSERT_EQ(w, p.w);
        ASSERT_EQ(h, p.h);
        const double worst = worst_reconstruction_difference(recon, rgb);
        EXPECT_LT(worst, 1e-4);
      }
      // The one-cluster map really changes the stream, and the computed
      // orders (with the trellis) shrink the picture whose energy sits late
      // in the natural order (every block an 8x8 DCT at both tiers, so that
      // the tiers' block-shape searches do not blur the comparison).
      EXPECT_NE(files[0], files[1]) << p.name;
      if (std::string(p.name) == "alternating columns") {
        VardctFramePlan all8;
        all8.strategy = AcStrategyMap((p.w + 7) / 8, (p.h + 7) / 8);
        EXPECT_LT(codestream_of(xyb, d, SpeedTier::Medium, nullptr, &all8).size(),
                  codestream_of(xyb, d, SpeedTier::Fast, nullptr, &all8).size())
            << d;
      }
    }
  }
  remove_test_scratch_dir(dir);
}

// A gray picture codes nothing but zero counts in its X and B blocks, so
// the per-channel contexts of the Fastest tier hold one big single-symbol
// context beside many sparse ones. Its AC code must still find the clusters
// of the busy Y contexts: with every block an 8x8 DCT, the group sections
// (the DC and AC tokens of the same levels, the codes' headers aside) take no
// more bits than under the one-cluster map of UltraFast, and both files
// decode to the encoder's reconstruction.
TEST(AcCodingFrame, GrayPictureKeepsItsClustersUnderPerChannelContexts) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("ac_coding_gray");
  const Pixels colour = photo_crop(dir);
  const uint64_t w = 256, h = 192;
  const XybPlanes xyb = xyb_of_linear(w, h, [&](uint64_t x, uint64_t y) {
    const std::array<float, 3> v = colour(x, y);
    const float g = (v[0] + v[1] + v[2]) / 3.0f;
    return std::array<float, 3>{g, g, g};
  });
  VardctFramePlan all8;
  all8.strategy = AcStrategyMap((w + 7) / 8, (h + 7) / 8);
  for (float d : {1.0f, 2.0f}) {
    uint64_t group_bits[2] = {};
    const SpeedTier tiers[] = {SpeedTier::UltraFast, SpeedTier::Fastest};
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string("d=") + std::to_string(d) + " " + speed_tier_name(tiers[i]));
      XybPlanes recon;
      VardctFrameReport report;
      const std::vector<uint8_t> file = codestream_of(xyb, d, tiers[i], &recon, &all8, &report);
      group_bits[i] = report.group_section_bits;
      const fs::path jxl = dir / "g.jxl", pfm = dir / "g.pfm";
      write_file(jxl, file);
      ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()),
                0);
      uint64_t dw = 0, dh = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(read_pfm(pfm, dw, dh, rgb));
      ASSERT_EQ(dw, w);
      ASSERT_EQ(dh, h);
      EXPECT_LT(worst_reconstruction_difference(recon, rgb), 1e-4);
    }
    EXPECT_LE(group_bits[1], group_bits[0]) << "d=" << d;
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
