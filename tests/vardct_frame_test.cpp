// The lossy frame on its own: quantiser tables, transforms, and whole
// codestreams around one VarDCT frame decoded by djxl, compared with the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "bit_writer.h"
#include "color.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

TEST(VardctTables, NaturalOrderIsTheZigZag) {
  const std::array<uint8_t, 64>& o = dct8_natural_order();
  const std::array<uint8_t, 10> start = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};
  for (size_t i = 0; i < start.size(); ++i) EXPECT_EQ(o[i], start[i]) << i;
  EXPECT_EQ(o[63], 63);
  std::array<int, 64> seen{};
  for (uint8_t v : o) ++seen[v];
  for (int v : seen) EXPECT_EQ(v, 1);
}

TEST(VardctTables, DefaultWeightsStartAtTheFormatsFirstValues) {
  EXPECT_FLOAT_EQ(dct8_default_weight(0, 0, 0), 3150.0f);
  EXPECT_FLOAT_EQ(dct8_default_weight(1, 0, 0), 560.0f);
  EXPECT_FLOAT_EQ(dct8_default_weight(2, 0, 0), 512.0f);
  // The last band of Y: 560 / 1.3^4.
  EXPECT_NEAR(dct8_default_weight(1, 7, 7), 560.0f / std::pow(1.3f, 4.0f), 0.5f);
  // Symmetric in row and column.
  EXPECT_FLOAT_EQ(dct8_default_weight(2, 3, 5), dct8_default_weight(2, 5, 3));
}

TEST(VardctTables, BiasedLevels) {
  EXPECT_EQ(dequant_biased_level(1, 0), 0.0f);
  EXPECT_FLOAT_EQ(dequant_biased_level(1, 1), 0.92994547f);
  EXPECT_FLOAT_EQ(dequant_biased_level(0, -1), -0.94534993f);
  EXPECT_FLOAT_EQ(dequant_biased_level(2, 2), 2.0f - 0.0725f);
  EXPECT_FLOAT_EQ(dequant_biased_level(2, -4), -4.0f + 0.03625f);
}

TEST(VardctTransform, InverseUndoesForwardAndDcIsTheMean) {
  float px[64], c[64], back[64];
  double mean = 0;
  for (int i = 0; i < 64; ++i) {
    px[i] = static_cast<float>(hash32(i) % 1000) / 1000.0f;
    mean += px[i] / 64.0;
  }
  dct8_forward(px, 8, c);
  EXPECT_NEAR(c[0], mean, 1e-6);
  dct8_inverse(c, back, 8);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[i], px[i], 1e-5);
}

TEST(VardctFrame, ADcOutsideTheCodedRangeIsAnErrorWithNothingWritten) {
  XybPlanes xyb;
  xyb.width = 8;
  xyb.height = 8;
  for (auto& p : xyb.planes) p.assign(64, 0.0f);
  xyb.planes[1][0] = 1e12f;  // far beyond any real XYB value
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w;
  const auto err = encode_vardct_frame(xyb, nullptr, 1.0f, *scratch, w, nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(w.total, 0u);
}

// A codestream of linear-sRGB XYB with one VarDCT frame.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, XybPlanes* recon) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = BitWriter::codestream();
  write_size_header(xyb.width, xyb.height, w);
  ColorEncoding ce;
  ce.transfer = 8;  // linear light, so that djxl's float output needs no curve
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput in;
  in.color_encoding = &ce;
  in.opsin = &opsin;
  in.xyb_encoded = true;
  in.bit_depth_index = 5;  // 32-bit float, so that djxl writes PFM
  write_image_metadata(in, scratch.get(), w);
  const auto err = encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon);
  EXPECT_FALSE(err.has_value());
  return w.take_bytes();
}

// PFM rows bottom to top, RGB floats.
bool read_pfm(const fs::path& p, uint64_t& w, uint64_t& h, std::vector<float>& rgb) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return false;
  char kind[3] = {};
  double scale = 0;
  unsigned long ww = 0, hh = 0;
  if (std::fscanf(f, "%2s %lu %lu %lf", kind, &ww, &hh, &scale) != 4 || std::string(kind) != "PF") {
    std::fclose(f);
    return false;
  }
  std::fgetc(f);
  w = ww;
  h = hh;
  std::vector<float> raw(w * h * 3);
  const size_t got = std::fread(raw.data(), 4, raw.size(), f);
  std::fclose(f);
  if (got != raw.size()) return false;
  if (scale > 0) {  // big-endian samples
    for (float& v : raw) {
      uint32_t u;
      std::memcpy(&u, &v, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&v, &u, 4);
    }
  }
  rgb.resize(raw.size());
  for (uint64_t y = 0; y < h; ++y) std::copy_n(&raw[(h - 1 - y) * w * 3], w * 3, &rgb[y * w * 3]);
  return true;
}

XybPlanes xyb_of_linear(uint64_t w, uint64_t h, const std::function<std::array<float, 3>(uint64_t, uint64_t)>& f) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& pl : p.planes) pl.resize(w * h);
  std::vector<float> r(w * h), g(w * h), b(w * h);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const auto v = f(x, y);
      r[y * w + x] = v[0];
      g[y * w + x] = v[1];
      b[y * w + x] = v[2];
    }
  }
  xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), r, g, b, p.planes[0], p.planes[1],
                 p.planes[2], w);
  return p;
}

struct DecodeCase {
  const char* name;
  uint64_t w, h;
  std::function<std::array<float, 3>(uint64_t, uint64_t)> f;
};

// A 96 x 72 crop of coffee.png as linear sRGB: its lossless file decoded.
std::function<std::array<float, 3>(uint64_t, uint64_t)> photo_crop(const fs::path& dir) {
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

TEST(VardctFrame, DjxlDecodesWhatTheEncoderReconstructs) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const fs::path dir = make_test_scratch_dir("vardct_frame");
  const std::vector<DecodeCase> cases = {
      {"photo", 96, 72, photo_crop(dir)},
      {"flat", 16, 16, [](uint64_t, uint64_t) { return std::array<float, 3>{0.2f, 0.5f, 0.7f}; }},
      {"gradient", 67, 41,
       [](uint64_t x, uint64_t y) { return std::array<float, 3>{x / 67.0f, y / 41.0f, (x + y) / 108.0f}; }},
      {"one pixel", 1, 1, [](uint64_t, uint64_t) { return std::array<float, 3>{0.9f, 0.1f, 0.3f}; }},
      {"two LF groups", 2100, 24,
       [](uint64_t x, uint64_t y) {
         return std::array<float, 3>{0.5f + 0.4f * std::sin(x / 9.0f), y / 24.0f, 0.3f};
       }},
      {"noise", 300, 270,
       [](uint64_t x, uint64_t y) {
         const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
         return std::array<float, 3>{(v & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, ((v >> 16) & 255) / 255.0f};
       }},
  };
  for (const DecodeCase& c : cases) {
    double psnr_d1 = 0;
    for (float d : {1.0f, 3.0f}) {
      SCOPED_TRACE(std::string(c.name) + " d=" + std::to_string(d));
      const XybPlanes xyb = xyb_of_linear(c.w, c.h, c.f);
      XybPlanes recon;
      const std::vector<uint8_t> bytes = codestream_of(xyb, d, &recon);
      const fs::path jxl = dir / "a.jxl", pfm = dir / "a.pfm";
      write_file(jxl, bytes);
      ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()), 0);
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
      ASSERT_EQ(w, c.w);
      ASSERT_EQ(h, c.h);
      double worst = 0, se = 0;
      for (uint64_t i = 0; i < w * h; ++i) {
        float r, g, b;
        xyb_to_linear_pixel(recon.planes[0][i], recon.planes[1][i], recon.planes[2][i], r, g, b);
        const auto src = c.f(i % w, i / w);
        const float mine[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, static_cast<double>(std::fabs(mine[k] - rgb[i * 3 + k])));
          const double e = rgb[i * 3 + k] - src[k];
          se += e * e;
        }
      }
      const double psnr = 10 * std::log10(1.0 / (se / (3.0 * w * h)));
      // The decoder's float output is the encoder's reconstruction.
      EXPECT_LT(worst, 1e-4);
      // A sane picture, worse at the larger distance.
      EXPECT_GT(psnr, d == 1.0f ? 15.0 : 11.0);
      if (d == 1.0f) {
        psnr_d1 = psnr;
      } else {
        EXPECT_LE(psnr, psnr_d1 + 1e-9);
      }
    }
  }
  remove_test_scratch_dir(dir);
}

}  // namespace
}  // namespace trovex
