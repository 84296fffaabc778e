// A lossy frame with the decoder's loop filters on (the frame's own, from
// the distance, and settings forced through the frame's test hook): its
// reconstruction, smoothed and filtered by our models with every block's
// sigma from its quantiser byte and the sharpness, must be what djxl
// decodes.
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
#include "vardct_test_support.h"
#include "frame/vardct.h"
#include "color.h"
#include "encode_record.h"
#include "image_header.h"
#include "ssimulacra2.h"
#include "worker_scratch.h"
#include "xyb.h"

namespace trovex {
namespace {
using namespace test_tools;
namespace fs = std::filesystem;

using Pattern = std::function<std::array<float, 3>(uint64_t, uint64_t)>;


// A linear-light image declared as 32-bit float, so djxl writes PFM; the
// frame is coded with `controls` when given.
std::vector<uint8_t> codestream_of(const XybPlanes& xyb, float distance, XybPlanes* recon,
                                   SpeedTier tier = SpeedTier::Fast, const NoiseRequest* noise = nullptr,
                                   const VardctFrameControls* controls = nullptr) {
  // The scratch is made anew on each call, so nothing in it carries over from one encoded frame to
  // the next. The frame is written straight after the head, into the same writer.
  std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  BitWriter w = test_tools::float_xyb_codestream_head(xyb.width, xyb.height, *scratch);
  const PlanWithRecord framed = plan_with_record(nullptr, tier, xyb, distance);
  // An empty result means success. EXPECT is used because ASSERT cannot return from a function
  // with a value, so a failed encode is recorded and the bytes are still returned. `framed` has to
  // outlive this call, which takes the address of its plan.
  EXPECT_FALSE(encode_vardct_frame(xyb, nullptr, distance, *scratch, w, recon, &framed.plan, {}, tier, noise, true,
                                   false, nullptr, nullptr, nullptr, controls)
                   .has_value());
  return w.take_bytes();
}


// Turns the three planes into interleaved rows, three floats per pixel, the layout in which djxl's
// floats are read: pixel 2 lands at indices 6, 7 and 8.
std::vector<float> linear_of(const XybPlanes& p) {
  std::vector<float> rgb(p.width * p.height * 3);
  for (uint64_t i = 0; i < p.width * p.height; ++i) {
    xyb_to_linear_pixel(p.planes[0][i], p.planes[1][i], p.planes[2][i], rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
  return rgb;
}

// The largest absolute difference of any sample, or 0 for empty input. The loop runs over the
// length of `a`, so `b` must be at least as long, and callers check the decoded size before they
// get here.
float worst(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

struct FilterCase {
  const char* name;
  VardctLoopFilters filters;
};

// Each picture is coded once per distance with the filters off, then once per case. Every case
// must match djxl's output, and its distance from the unfiltered picture shows whether the filters
// did any work at all.
TEST(VardctLoopFilters, DjxlDecodesTheFilteredReconstruction) {
  ScratchDir dir("trovex_vardct_filters");
  // No picture fills a whole number of 8x8 blocks, so the filters also run over partly covered
  // ones: 67 is 8 blocks and 3 columns, 33 is 4 blocks and 1 row.
  const std::vector<std::pair<const char*, std::pair<uint64_t, uint64_t>>> sizes = {
      {"texture", {67, 45}}, {"edges", {40, 33}}, {"gradient", {75, 50}}};
  const Pattern texture = [](uint64_t x, uint64_t y) {
    // With x below 1000, y * 1000 + x is different for every pixel. Red takes the low byte of the
    // hash and blue the next one, so the two vary independently, red in 0.2 to 0.5 and blue in 0.1
    // to 0.6.
    const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
    return std::array<float, 3>{0.2f + 0.3f * (v & 255) / 255.0f, 0.3f + 0.2f * std::sin(x / 5.0f),
                                0.1f + 0.5f * ((v >> 8) & 255) / 255.0f};
  };
  const Pattern edges = [](uint64_t x, uint64_t y) {
    // Cells of 6 by 9 pixels do not line up with the 8x8 blocks, so edges fall inside blocks as
    // well as on their borders.
    const bool a = (x / 6 + y / 9) % 2 == 0;
    return std::array<float, 3>{a ? 0.8f : 0.1f, a ? 0.3f : 0.6f, x > 20 ? 0.5f : 0.2f};
  };
  const Pattern gradient = [](uint64_t x, uint64_t y) {
    // The slopes keep every channel within 0 to 1 at this size: at x = 74 red reaches 0.84, and at
    // y = 49 blue is down to about 0.3.
    return std::array<float, 3>{0.1f + 0.01f * x, 0.2f + 0.008f * y + 0.002f * x, 0.5f - 0.004f * y};
  };
  // The row with everything off must stay first, because cases[0] is the baseline below. The
  // initialisers are positional, so a change in the order of the struct's members has to be
  // carried into every row.
  const std::vector<FilterCase> cases = {
      {"none", {false, 0, 0, false, 0.46f, 0.9f, {}}},
      {"smoothing", {true, 0, 0, false, 0.46f, 0.9f, {}}},
      {"one pass", {false, 1, 7, false, 0.46f, 0.9f, {}}},
      {"two passes, sharpness 4", {false, 2, 4, false, 0.46f, 0.9f, {}}},
      {"three passes", {false, 3, 7, false, 0.46f, 0.9f, {}}},
      {"three custom passes", {false, 3, 6, true, 1.2f, 3.6f, {}}},
      {"smoothing and three passes", {true, 3, 5, false, 0.46f, 0.9f, {}}},
      {"DC smoothing", {false, 0, 0, false, 0.46f, 0.9f, {}, true}},
      {"DC smoothing, smoothing and two passes", {true, 2, 7, false, 0.46f, 0.9f, {}, true}},
      {"searched", {true, 2, 7, false, 0.46f, 0.9f, {}, true, true}},
  };
  float largest_effect = 0, largest_dc_effect = 0;
  for (const auto& [pattern_name, size] : sizes) {
    // A std::string makes the comparisons below look at the characters and not at the pointers. A
    // name that matches neither falls through to the gradient, so a new pattern needs its own
    // branch.
    const std::string name = pattern_name;
    const Pattern& f = name == "texture" ? texture : name == "edges" ? edges : gradient;
    const XybPlanes xyb = xyb_of_linear(size.first, size.second, f);
    for (float d : {1.0f, 4.0f}) {
      XybPlanes plain;
      VardctFrameControls plain_controls;
      // The filters are forced off explicitly, since a frame without this setting picks those of
      // its distance. Only the reconstruction of this encode is kept.
      plain_controls.loop_filters = cases[0].filters;
      codestream_of(xyb, d, &plain, SpeedTier::Fast, nullptr, &plain_controls);
      for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string(pattern_name) + " " + c.name + " d=" + std::to_string(d));
        VardctFrameControls controls;
        controls.loop_filters = c.filters;
        XybPlanes recon;
        const std::vector<uint8_t> bytes = codestream_of(xyb, d, &recon, SpeedTier::Fast, nullptr, &controls);
        uint64_t w = 0, h = 0;
        std::vector<float> rgb;
        ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
        ASSERT_EQ(w, size.first);
        ASSERT_EQ(h, size.second);
        // The bound is about a fortieth of an 8-bit step (1/255 is about 0.0039), which leaves
        // room for float rounding but not for a filter that differs.
        EXPECT_LE(worst(linear_of(recon), rgb), 1e-4f);
        const float effect = worst(linear_of(recon), linear_of(plain));
        // Rows with smoothing are left out, so that its effect cannot hide filter passes that
        // change nothing.
        if (!c.filters.gaborish) largest_effect = std::max(largest_effect, effect);
        // Only the row with DC smoothing alone passes this condition, so the maximum measures that
        // step by itself.
        if (c.filters.dc_smoothing && !c.filters.gaborish && name == "gradient") largest_dc_effect = std::max(largest_dc_effect, effect);
      }
    }
  }
  EXPECT_GT(largest_effect, 0.01f);  // the filter passes change the picture visibly
  EXPECT_GT(largest_dc_effect, 1e-3f);  // so does the DC smoothing of a gradient
}

// Without the hook a frame carries the filter of its distance (one pass at
// distance 1, three at 3 with the custom first-pass sigma), and from
// MediumSlow on the searched one; djxl decodes each as reconstructed.
TEST(VardctLoopFilters, TheFramesOwnFiltersDecodeAsReconstructed) {
  ScratchDir dir("trovex_vardct_own_filters");
  const XybPlanes xyb = xyb_of_linear(72, 56, [](uint64_t x, uint64_t y) {
    const bool a = (x / 7 + y / 11) % 2 == 0;
    const uint32_t v = hash32(static_cast<uint32_t>(y * 1000 + x));
    return std::array<float, 3>{a ? 0.7f : 0.15f, 0.2f + 0.3f * (v & 255) / 255.0f, x > 30 ? 0.5f : 0.2f};
  });
  for (SpeedTier tier : {SpeedTier::Fast, SpeedTier::MediumSlow}) {
    for (float d : {1.0f, 3.0f}) {
      SCOPED_TRACE(std::string(speed_tier_name(tier)) + " d=" + std::to_string(d));
      XybPlanes recon;
      VardctFrameReport report;
      // No filters are set here, only the report, so the frame chooses its own and the report
      // tells which it used.
      VardctFrameControls controls;
      controls.report = &report;
      const std::vector<uint8_t> bytes = codestream_of(xyb, d, &recon, tier, nullptr, &controls);
      const VardctLoopFilters used = report.loop_filters;
      // Only the Fast tier has settings fixed by distance. At MediumSlow they come from a search,
      // so just the match with djxl is checked.
      if (tier == SpeedTier::Fast) {
        EXPECT_EQ(used.iterations, d == 1.0f ? 1u : 3u);
        EXPECT_EQ(used.sharpness, d == 1.0f ? 7u : 5u);
        EXPECT_EQ(used.sigma_custom, d == 3.0f);
        if (d == 3.0f) {
          EXPECT_FLOAT_EQ(used.pass0_sigma_scale, 3.6f);
        }
      }
      uint64_t w = 0, h = 0;
      std::vector<float> rgb;
      ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
      ASSERT_EQ(rgb.size(), 72u * 56u * 3u);
      EXPECT_LE(worst(linear_of(recon), rgb), 1e-4f);
    }
  }
}

// The decoder adds pseudo-random noise scaled by the signalled values: none
// with a table of zeros, more with larger values, and the file decodes.
TEST(VardctLoopFilters, DjxlReadsTheNoiseParameters) {
  ScratchDir dir("trovex_vardct_noise");
  const XybPlanes xyb = xyb_of_linear(64, 48, [](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.3f + 0.002f * x, 0.25f + 0.003f * y, 0.2f};
  });
  // Returns the root mean square difference over all samples between djxl's picture and our
  // reconstruction. The reconstruction leaves the noise out, so this difference measures what the
  // decoder added.
  auto decoded_noise = [&](const std::array<float, 8>& values) {
    VardctFrameControls controls;
    controls.loop_filters = VardctLoopFilters{};
    controls.loop_filters->noise = values;
    XybPlanes recon;
    const std::vector<uint8_t> bytes = codestream_of(xyb, 1.0f, &recon, SpeedTier::Fast, nullptr, &controls);
    const fs::path jxl = dir / "n.jxl", pfm = dir / "n.pfm";
    write_file(jxl, bytes);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    EXPECT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(read_pfm(pfm, w, h, rgb));
    const std::vector<float> mine = linear_of(recon);
    // A mismatch in size would make the loop read out of range. The result is a negative number,
    // which no real root mean square can be.
    if (rgb.size() != mine.size()) return -1.0;
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) se += (rgb[i] - mine[i]) * (rgb[i] - mine[i]);
    return std::sqrt(se / rgb.size());
  };
  EXPECT_LT(decoded_noise({0, 0, 0, 0, 0, 0, 0, 0}), 1e-5);
  const double light = decoded_noise({0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f});
  const double heavy = decoded_noise({0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f});
  EXPECT_GT(light, 1e-4);
  // The values are eight times those of the light case; asking for a factor of 3 leaves a wide
  // margin.
  EXPECT_GT(heavy, 3 * light);
}

// The encode options' noise request reaches the frame: no request and an
// estimate of a clean gradient signal nothing (djxl's picture is the
// reconstruction); explicit values, the sensor model of a high ISO and an
// estimate of a noisy picture make djxl add noise.
TEST(VardctLoopFilters, TheNoiseRequestReachesTheFrame) {
  ScratchDir dir("trovex_vardct_noise_request");
  const XybPlanes clean = xyb_of_linear(64, 48, [](uint64_t x, uint64_t y) {
    return std::array<float, 3>{0.3f + 0.002f * x, 0.25f + 0.003f * y, 0.2f};
  });
  const XybPlanes noisy = xyb_of_linear(64, 48, [](uint64_t x, uint64_t y) {
    // The offset runs from -0.02 to just under 0.02 and is the same in all three channels, so the
    // noise is grey. A remainder of 750 gives 0.04 * 0.25 = 0.01, a pixel of 0.31.
    const float n = 0.04f * (static_cast<float>(hash32(static_cast<uint32_t>(y * 64 + x)) % 1000) / 1000.0f - 0.5f);
    return std::array<float, 3>{0.3f + n, 0.3f + n, 0.3f + n};
  });
  // The first number of a request selects its kind and the list holds that kind's values. `noise`
  // is the expected outcome, checked both in the report and in the decoded picture.
  const struct {
    const char* name;
    const XybPlanes* picture;
    NoiseRequest request;
    bool noise;
  } rows[] = {
      {"none", &clean, {0, {}}, false},
      {"estimate of a clean picture", &clean, {2, {1.0f}}, false},
      {"explicit", &clean, {3, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}}, true},
      {"sensor model", &clean, {1, {6400.0f}}, true},
      {"estimate of a noisy picture", &noisy, {2, {1.0f}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    XybPlanes recon;
    VardctFrameReport report;
    VardctFrameControls controls;
    controls.report = &report;
    const std::vector<uint8_t> bytes =
        codestream_of(*row.picture, 1.0f, &recon, SpeedTier::Fast, &row.request, &controls);
    uint64_t w = 0, h = 0;
    std::vector<float> rgb;
    ASSERT_TRUE(djxl_float_rgb(dir.path(), bytes, w, h, rgb));
    ASSERT_EQ(rgb.size(), 64u * 48u * 3u);
    EXPECT_EQ(report.loop_filters.noise.has_value(), row.noise);
    if (row.noise) {
      // The lower bound is ten times the tolerance of the other branch, so rounding alone cannot
      // pass for noise.
      EXPECT_GT(worst(linear_of(recon), rgb), 1e-3f);
    } else {
      EXPECT_LE(worst(linear_of(recon), rgb), 1e-4f);
    }
  }
}

// ---------------------------------------------------------------------------
// Figures (run by hand with --gtest_also_run_disabled_tests): SSIMULACRA2 of
// the decoded photos with the default filter setting and with the searched
// one, at distances 1, 2 and 4.

// A 256 x 256 crop of a test photo as linear RGB (through a lossless file
// and djxl's PNM output).
Pattern photo(const fs::path& dir, const std::string& name, uint64_t& w, uint64_t& h) {
  const fs::path jxl = dir / (name + ".jxl"), pnm_path = dir / (name + ".ppm");
  const std::string cmd = std::string(TROVEXENC_PATH) + " --lossless --speed=fastest " +
                          quoted(fs::path(TROVEX_TEST_DATA) / name) +
                          " " + quoted(jxl) + " > /dev/null 2>&1";
  auto pnm = std::make_shared<Pnm>();
  // The order matters, as each step reads the file the one before it wrote, and the chain stops at
  // the first failure.
  if (std::system(cmd.c_str()) != 0 || !djxl_to_pnm(jxl, pnm_path, 8) || !read_pnm(pnm_path, *pnm)) {
    ADD_FAILURE() << name << " could not be prepared";
    // A zero size tells the caller to skip this photo. The pattern returned with it is black but
    // still callable.
    w = h = 0;
    return [](uint64_t, uint64_t) { return std::array<float, 3>{}; };
  }
  w = std::min<uint64_t>(256, pnm->width);
  h = std::min<uint64_t>(256, pnm->height);
  // Centres the crop: a width of 512 gives x0 = 128. A photo smaller than 256 keeps its full size
  // and starts at 0.
  const uint64_t x0 = (pnm->width - w) / 2, y0 = (pnm->height - h) / 2;
  // The shared pointer is captured by value, so the samples live as long as any copy of the
  // returned pattern.
  return [pnm, x0, y0](uint64_t x, uint64_t y) {
    std::array<float, 3> v;
    for (uint32_t c = 0; c < 3; ++c) {
      // A picture with fewer than three channels repeats its first one in red, green and blue.
      const uint32_t k = pnm->channels >= 3 ? c : 0;
      v[c] = transfer_srgb(pnm->samples[((y + y0) * pnm->width + x + x0) * pnm->channels + k] / 255.0f);
    }
    return v;
  };
}

TEST(VardctLoopFilters, DISABLED_SearchedAgainstDefaultFigures) {
  ScratchDir dir("trovex_filter_figures");
  for (const char* name : {"coffee.png", "chelsea.png", "camera.png"}) {
    uint64_t w = 0, h = 0;
    const Pattern f = photo(dir.path(), name, w, h);
    // The failure is already recorded; going on would take the address of an element in an empty
    // vector.
    if (w == 0) continue;
    const XybPlanes xyb = xyb_of_linear(w, h, f);
    // The score takes one plane after another, unlike the interleaved pixels of the decoder. The
    // view below points into this vector, so it must not be resized while the view is in use.
    std::vector<float> source(w * h * 3);
    for (uint64_t i = 0; i < w * h; ++i) {
      const auto v = f(i % w, i / w);
      for (int c = 0; c < 3; ++c) source[c * w * h + i] = v[c];
    }
    const Ssimulacra2View original{{&source[0], &source[w * h], &source[2 * w * h]}, w, h, w};
    for (float d : {1.0f, 2.0f, 4.0f}) {
      // The three distances give sharpness 7, 5 and 4. The value 6 applies only between 1.4 and
      // 1.75.
      const uint32_t sharpness = d < 1.4f ? 7 : d < 1.75f ? 6 : d < 3.5f ? 5 : 4;
      double scores[2] = {};
      for (int searched = 0; searched < 2; ++searched) {
        // Both runs start from the same settings and differ only in the last flag, so a gap
        // between the scores comes from the search.
        VardctLoopFilters filters{true, 2, sharpness, false, 0.46f, 0.9f, {}, true, searched == 1};
        VardctFrameReport report;
        VardctFrameControls controls;
        controls.loop_filters = filters;
        controls.report = &report;
        const std::vector<uint8_t> bytes = codestream_of(xyb, d, nullptr, SpeedTier::Fast, nullptr, &controls);
        const VardctLoopFilters used = report.loop_filters;
        const fs::path jxl = dir / "f.jxl", pfm = dir / "f.pfm";
        write_file(jxl, bytes);
        ASSERT_EQ(std::system(("djxl " + quoted(jxl) + " " + quoted(pfm) + " --num_threads=1 > /dev/null 2>&1").c_str()), 0);
        uint64_t dw = 0, dh = 0;
        std::vector<float> rgb;
        ASSERT_TRUE(read_pfm(pfm, dw, dh, rgb));
        std::vector<float> planar(rgb.size());
        for (uint64_t i = 0; i < w * h; ++i) {
          // Splits the pixels into planes and clamps them, since float output can fall outside 0
          // to 1.
          for (int c = 0; c < 3; ++c) planar[c * w * h + i] = std::clamp(rgb[3 * i + c], 0.0f, 1.0f);
        }
        const Ssimulacra2View decoded{{&planar[0], &planar[w * h], &planar[2 * w * h]}, w, h, w};
        // A missing score shows up as -1000 in the printed line. Nothing is asserted about the
        // scores, which are there to be read.
        scores[searched] = ssimulacra2_score(original, decoded).value_or(-1000);
        std::printf("%s d=%.0f %s: %zu bytes, SSIMULACRA2 %.3f (iterations %u, sharpness %u, custom %d, quant_mul %.3f, "
                    "pass0 %.2f)\n",
                    name, d, searched ? "searched" : "default ", bytes.size(), scores[searched], used.iterations,
                    used.sharpness, used.sigma_custom, used.quant_mul, used.pass0_sigma_scale);
      }
    }
  }
}

}  // namespace
}  // namespace trovex
