// Files with the encoder's opsin variant: a frame coded under a custom
// matrix, its metadata and its reconstruction against djxl's float output;
// and the lossy entry choosing the matrix for a yellow picture at the tiers
// that search, and keeping the default elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codestream.h"
#include "encode_image.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "lossy_settings.h"
#include "vardct_test_support.h"
#include "worker_scratch.h"
#include "xyb.h"
#include "yellow_opsin.h"

namespace trovex {
namespace {

using namespace test_tools;

// Linear light: a yellow field with darker yellow texture, a blue-green
// ramp below it.
std::array<float, 3> yellow_scene(uint64_t x, uint64_t y) {
  if (y < 40) {
    const float t = static_cast<float>(hash32(static_cast<uint32_t>(y * 977 + x)) % 256) / 255.0f;
    return {0.7f + 0.25f * t, 0.68f + 0.25f * t, 0.05f + 0.05f * t};
  }
  return {0.05f + 0.01f * static_cast<float>(x % 32), 0.2f + 0.004f * static_cast<float>(y), 0.6f};
}

// The frame's reconstruction, turned into linear RGB the way a decoder
// reads the metadata, against djxl's float output.
double worst_difference(const XybPlanes& recon, const DecodedOpsin& inverse, const std::vector<float>& rgb) {
  double worst = 0;
  for (uint64_t i = 0; i < recon.width * recon.height; ++i) {
    float v[3];
    xyb_to_linear_pixel(inverse, recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], v[0], v[1], v[2]);
    for (int k = 0; k < 3; ++k) worst = std::max(worst, static_cast<double>(std::fabs(v[k] - rgb[i * 3 + k])));
  }
  return worst;
}

TEST(OpsinVariantFiles, CustomMatrixFrameMatchesTheDecoder) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("opsin_variant");
  constexpr uint64_t W = 64, H = 64;
  const OpsinMatrices m = opsin_matrices_for_blue_weight(0.85f);
  XybPlanes xyb;
  xyb.width = W;
  xyb.height = H;
  std::vector<float> r(W * H), g(W * H), b(W * H);
  for (uint64_t i = 0; i < W * H; ++i) {
    const auto v = yellow_scene(i % W, i / W);
    r[i] = v[0];
    g[i] = v[1];
    b[i] = v[2];
  }
  for (auto& p : xyb.planes) p.resize(W * H);
  xyb_opsin_rows(choose_xyb_kernel(), m.forward.data(), r, g, b, xyb.planes[0], xyb.planes[1], xyb.planes[2], W);

  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter out = BitWriter::codestream();
  write_size_header(W, H, out);
  ColorEncoding ce;
  ce.transfer = 8;  // linear light, so that djxl's floats need no curve
  ImageMetadataInput in;
  in.color_encoding = &ce;
  in.opsin = &m;
  in.xyb_encoded = true;
  in.bit_depth_index = 5;
  write_image_metadata(in, scratch.get(), out);
  // The encode's settings with that matrix, and the quant biases for it.
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(encoder_options_default(), W * H, 1.0f);
  lossy->opsin_matrices = m;
  set_yellow_opsin_params(*lossy);
  ASSERT_EQ(lossy->quant_biases, yellow_opsin_channel_params(true));
  VardctFramePlan plan;
  plan.lossy = lossy.get();
  XybPlanes recon;
  ASSERT_FALSE(encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, out, &recon, &plan, {}, SpeedTier::Medium, nullptr,
                                   true, false, nullptr, nullptr, nullptr, nullptr, nullptr)
                   .has_value());
  uint64_t w = 0, h = 0;
  std::vector<float> rgb;
  ASSERT_TRUE(djxl_float_rgb(dir.path(), out.take_bytes(), w, h, rgb));
  ASSERT_EQ(w, W);
  ASSERT_EQ(h, H);
  // Dequantised with the default biases the frame would be off by about
  // 5e-5 here.
  EXPECT_LT(worst_difference(recon, decoded_opsin(m), rgb), 1.5e-5);
  // The default inverse is far off: the decoder did read the custom matrix.
  EXPECT_GT(worst_difference(recon, decoded_opsin(default_opsin_matrices()), rgb), 1e-2);
}

// sRGB bytes of a yellow picture whose every 8th pixel is brighter than the
// rest: a luma texture the variant answers with a blue weight of 0.7 at
// distance 1; or the same in grey, which has no yellow.
std::vector<uint8_t> textured_picture(uint64_t w, uint64_t h, bool yellow) {
  std::vector<uint8_t> px(w * h * 3);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t hi = (x % 8 == 0 && y % 8 == 0) ? 243 : 231;
      uint8_t* p = &px[(y * w + x) * 3];
      p[0] = hi;
      p[1] = hi;
      p[2] = yellow ? 89 : hi;
    }
  }
  return px;
}

// The size header and image metadata that the lossy entry writes for an
// 8-bit sRGB picture with these matrices.
std::vector<uint8_t> expected_head(uint64_t w, uint64_t h, const OpsinMatrices& m) {
  std::unique_ptr<LossySettings> lossy = build_lossy_settings(encoder_options_default(), w * h, 1.0f);
  lossy->opsin_matrices = m;
  CodestreamSettings s = codestream_settings_default(1.0f);
  s.lossy = lossy.get();
  BitWriter out = BitWriter::codestream();
  write_size_header(w, h, out);
  write_lossless_image_header(s, nullptr, std::nullopt, out);
  return out.take_bytes();
}

TEST(OpsinVariantFiles, LossyEntryChoosesTheMatrixWhereItSearches) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  ScratchDir dir("opsin_variant_entry");
  constexpr uint64_t W = 96, H = 80;
  struct Case {
    const char* name;
    bool yellow;
    SpeedTier tier;
    bool custom;
  };
  const Case cases[] = {
      {"yellow medium", true, SpeedTier::Medium, true},
      {"yellow slow", true, SpeedTier::Slow, true},
      {"yellow fast", true, SpeedTier::Fast, false},
      {"grey medium", false, SpeedTier::Medium, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> px = textured_picture(W, H, c.yellow);
    EncoderOptions o = encoder_options_default();
    o.speed_tier = c.tier;
    o.distance = 1.0f;
    o.num_threads = 1;
    EncodeResult file = encode_rgb8(px.data(), px.size(), W, H, o);
    ASSERT_TRUE(file.ok()) << c.name;
    const std::vector<uint8_t> head =
        expected_head(W, H, c.custom ? opsin_matrices_for_blue_weight(0.7f) : default_opsin_matrices());
    ASSERT_GE(file.bytes().size(), head.size()) << c.name;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), file.bytes().begin())) << c.name;
    // djxl decodes it close to the source.
    const fs::path jxl = dir / "f.jxl", ppm = dir / "f.ppm";
    write_file(jxl, file.bytes());
    Pnm decoded;
    ASSERT_TRUE(djxl_to_pnm(jxl, ppm, 8) && read_pnm(ppm, decoded)) << c.name;
    ASSERT_EQ(decoded.samples.size(), px.size());
    double sum = 0;
    for (size_t i = 0; i < px.size(); ++i) sum += std::fabs(static_cast<double>(decoded.samples[i]) - px[i]);
    EXPECT_LT(sum / static_cast<double>(px.size()), 2.0) << c.name;
  }
}

}  // namespace
}  // namespace trovex
