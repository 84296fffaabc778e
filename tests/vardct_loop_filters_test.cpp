// A lossy frame with the decoder's loop filters on (set through the frame's
// test hook): its reconstruction, smoothed and filtered by our models with
// every block's sigma from the quantiser and the sharpness, must be what
// djxl decodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "bit_writer.h"
#include "external_tools.h"
#include "frame/vardct.h"
#include "image_header.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

using Pattern = std::function<std::array<float, 3>(uint64_t, uint64_t)>;

XybPlanes xyb_of_linear(uint64_t w, uint64_t h, const Pattern& f) {
  XybPlanes p;
  p.width = w;
  p.height = h;
  for (auto& pl : p.planes) pl.resize(w * h);
  std::vector<float> r(w * h), g(w * h), b(w * h);
  for (uint64_t i = 0; i < w * h; ++i) {
    const auto v = f(i % w, i / w);
    r[i] = v[0];
    g[i] = v[1];
    b[i] = v[2];
  }
  xyb_opsin_rows(choose_xyb_kernel(), default_opsin_matrices().forward.data(), r, g, b, p.planes[0], p.planes[1],
                 p.planes[2], w);
  return p;
}

// A linear-light image declared as 32-bit float, so djxl writes PFM.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, XybPlanes* recon) {
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = BitWriter::codestream();
  write_size_header(xyb.width, xyb.height, w);
  ColorEncoding ce;
  ce.transfer = 8;
  const OpsinMatrices opsin = opsin_matrices_default();
  ImageMetadataInput in;
  in.color_encoding = &ce;
  in.opsin = &opsin;
  in.xyb_encoded = true;
  in.bit_depth_index = 5;
  write_image_metadata(in, scratch.get(), w);
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon).has_value());
  return w.take_bytes();
}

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
  rgb.resize(raw.size());
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t i = 0; i < w * 3; ++i) {
      float v = raw[(h - 1 - y) * w * 3 + i];
      if (scale > 0) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        u = __builtin_bswap32(u);
        std::memcpy(&v, &u, 4);
      }
      rgb[y * w * 3 + i] = v;
    }
  }
  return true;
}

std::vector<float> linear_of(const XybPlanes& p) {
  std::vector<float> rgb(p.width * p.height * 3);
  for (uint64_t i = 0; i < p.width * p.height; ++i) {
    xyb_to_linear_pixel(p.planes[0][i], p.planes[1][i], p.planes[2][i], rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
  return rgb;
}

float worst(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

struct FilterCase {
  const char* name;
  VardctLoopFilters filters;
};

TEST(VardctLoopFilters, DjxlDecodesTheFilteredReconstruction) {
  ScratchDir dir("trovex_vardct_filters");
  const std::vector<std::pair<const char*, std::pair<uint64_t, uint64_t>>> sizes = {
      {"texture", {67, 45}}, {"edges", {40, 33}}, {"gradient", {75, 50}}};
  const Pattern texture = [](uint64_t x, uint64_t y) {
    const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
    return std::array<float, 3>{0.2f + 0.3f * (v & 255) / 255.0f, 0.3f + 0.2f * std::sin(x / 5.0f),
                                0.1f + 0.5f * ((v >> 8) & 255) / 255.0f};
  };
  const Pattern edges = [](uint64_t x, uint64_t y) {
    const bool a = (x / 6 + y / 9) % 2 == 0;
    return std::array<float, 3>{a ? 0.8f : 0.1f, a ? 0.3f : 0.6f, x > 20 ? 0.5f : 0.2f};
  };
  const Pattern gradient = [](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.1f + 0.01f * x, 0.2f + 0.008f * y + 0.002f * x, 0.5f - 0.004f * y};
  };
  const std::vector<FilterCase> cases = {
      {"smoothing", {true, 0, 0, false, 0.46f, 0.9f, {}}},
      {"one pass", {false, 1, 7, false, 0.46f, 0.9f, {}}},
      {"two passes, sharpness 4", {false, 2, 4, false, 0.46f, 0.9f, {}}},
      {"three passes", {false, 3, 7, false, 0.46f, 0.9f, {}}},
      {"three custom passes", {false, 3, 6, true, 1.2f, 3.6f, {}}},
      {"smoothing and three passes", {true, 3, 5, false, 0.46f, 0.9f, {}}},
      {"DC smoothing", {false, 0, 0, false, 0.46f, 0.9f, {}, true}},
      {"DC smoothing, smoothing and two passes", {true, 2, 7, false, 0.46f, 0.9f, {}, true}},
  };
  float largest_effect = 0, largest_dc_effect = 0;
  for (const auto& [pattern_name, size] : sizes) {
    const std::string name = pattern_name;
    const Pattern& f = name == "texture" ? texture : name == "edges" ? edges : gradient;
    const XybPlanes xyb = xyb_of_linear(size.first, size.second, f);
    for (float d : {1.0f, 4.0f}) {
      XybPlanes plain;
      codestream_of(xyb, d, &plain);
      for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string(pattern_name) + " " + c.name + " d=" + std::to_string(d));
        set_vardct_loop_filters_for_testing(c.filters);
        XybPlanes recon;
        const std::vector<uint8_t> bytes = codestream_of(xyb, d, &recon);
        set_vardct_loop_filters_for_testing(VardctLoopFilters{});
        const fs::path jxl = dir / "a.jxl", pfm = dir / "a.pfm";
        write_file(jxl, bytes);
        ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()), 0);
        uint64_t w = 0, h = 0;
        std::vector<float> rgb;
        ASSERT_TRUE(read_pfm(pfm, w, h, rgb));
        ASSERT_EQ(w, size.first);
        ASSERT_EQ(h, size.second);
        EXPECT_LE(worst(linear_of(recon), rgb), 1e-4f);
        const float effect = worst(linear_of(recon), linear_of(plain));
        if (!c.filters.gaborish) largest_effect = std::max(largest_effect, effect);
        if (c.filters.dc_smoothing && !c.filters.gaborish && name == "gradient") largest_dc_effect = std::max(largest_dc_effect, effect);
      }
    }
  }
  EXPECT_GT(largest_effect, 0.01f);  // the filter passes change the picture visibly
  EXPECT_GT(largest_dc_effect, 1e-3f);  // so does the DC smoothing of a gradient
}

// The decoder adds pseudo-random noise scaled by the signalled values: none
// with a table of zeros, more with larger values, and the file decodes.
TEST(VardctLoopFilters, DjxlReadsTheNoiseParameters) {
  ScratchDir dir("trovex_vardct_noise");
  const XybPlanes xyb = xyb_of_linear(64, 48, [](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.3f + 0.002f * x, 0.25f + 0.003f * y, 0.2f};
  });
  auto decoded_noise = [&](const std::array<float, 8>& values) {
    VardctLoopFilters filters;
    filters.noise = values;
    set_vardct_loop_filters_for_testing(filters);
    XybPlanes recon;
    const std::vector<uint8_t> bytes = codestream_of(xyb, 1.0f, &recon);
    set_vardct_loop_filters_for_testing(VardctLoopFilters{});
    const fs::path jxl = dir / "n.jxl", pfm = dir / "n.pfm";
    write_file(jxl, bytes);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    EXPECT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(read_pfm(pfm, w, h, rgb));
    const std::vector<float> mine = linear_of(recon);
    if (rgb.size() != mine.size()) return -1.0;
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += (rgb[i] - mine[i]) * (rgb[i] - mine[i]);
    return std::sqrt(se / rgb.size());
  };
  EXPECT_LT(decoded_noise({0, 0, 0, 0, 0, 0, 0, 0}), 1e-5);
  const double light = decoded_noise({0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f});
  const double heavy = decoded_noise({0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f});
  EXPECT_GT(light, 1e-4);
  EXPECT_GT(heavy, 3 * light);
}

}  // namespace
}  // namespace trovex
