// The lossy road over every sample image and a few generated sizes, at every
// speed and distances from 0.5 to 25, through trovexenc: djxl decodes every
// file, the picture gets worse as the distance grows, and alpha comes back
// exactly or within its own distance. Speed fast on a handful of images is the
// quick part; the rest of the table is labelled slow. The slowest speed, many
// times the cost of the others, takes one distance of each regime (its own
// tests cover the rest).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "external_tools.h"
#include "sample_images.h"
#include "test_png.h"

namespace {

using namespace test_tools;
namespace fs = std::filesystem;

constexpr const char* SPEEDS[] = {"ultrafast", "fastest", "fast", "medium", "slow", "extraslow"};
constexpr float DISTANCES[] = {0.5f, 1.0f, 3.0f, 10.0f, 25.0f};
constexpr float EXTRASLOW_DISTANCES[] = {1.0f, 10.0f};

// A generated RGBA image: smooth colour with some texture, alpha a ramp.
struct Generated {
  const char* name;
  uint32_t width, height;
};
constexpr Generated GENERATED[] = {{"gen_1x1", 1, 1},
                                   {"gen_7x9", 7, 9},
                                   {"gen_256x256", 256, 256},
                                   {"gen_257x257", 257, 257},
                                   {"gen_2100x300", 2100, 300}};

test_png::Bytes generated_png(const Generated& g) {
  test_png::Bytes rows;
  for (uint32_t y = 0; y < g.height; ++y) {
    for (uint32_t x = 0; x < g.width; ++x) {
      const double t = 0.5 + 0.35 * std::sin(x / 13.0) * std::cos(y / 9.0);
      const uint32_t n = (x * 2654435761u ^ y * 40503u) >> 27;
      rows.push_back(static_cast<uint8_t>(std::lround(200 * t) + n));
      rows.push_back(static_cast<uint8_t>(std::lround(120 + 100 * std::sin((x + y) / 31.0))));
      rows.push_back(static_cast<uint8_t>(std::lround(255 * (1 - t))));
      rows.push_back(static_cast<uint8_t>((x + 3 * y) % 256));
    }
  }
  return test_png::simple_png(g.width, g.height, 8, 6, rows);
}

struct Case {
  std::string image;  // a sample file, or a generated name
  std::string speed;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const char* speed : SPEEDS) {
    for (const SampleImage& s : SAMPLE_IMAGES) cases.push_back({s.file, speed});
    for (const Generated& g : GENERATED) cases.push_back({g.name, speed});
  }
  return cases;
}

bool run_trovexenc(const fs::path& in, const fs::path& out, const std::string& flags) {
  const std::string cmd =
      std::string(TROVEXENC_PATH) + " " + flags + " " + quoted(in) + " " + quoted(out) + " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// PSNR over the colour samples (alpha left out), on the 0..1 scale of each
// file's own maximum. Pixels that `b`, the source, makes fully transparent
// are left out: their colour is never seen, and the encoder refills it.
double psnr(const Pnm& a, const Pnm& b, uint32_t colour) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    if (i % a.channels >= colour) continue;
    if (colour < b.channels && b.samples[i - i % b.channels + colour] == 0) continue;
    const double e = a.samples[i] / double(a.maxval) - b.samples[i] / double(b.maxval);
    se += e * e;
    ++n;
  }
  return se == 0 ? 99.0 : 10 * std::log10(n / se);
}

// Case names in failure reports.
void PrintTo(const Case& c, std::ostream* os) { *os << c.image << " at " << c.speed; }

class LossySweep : public ::testing::TestWithParam<Case> {};

TEST_P(LossySweep, DecodesLosesMoreWithDistanceAndKeepsAlpha) {
  if (!have_djxl()) GTEST_SKIP() << "djxl not installed";
  const Case& c = GetParam();
  const fs::path dir = make_test_scratch_dir("lossy_sweep");
  fs::path png = fs::path(TROVEX_TEST_DATA) / c.image;
  const bool icc = c.image == "chelsea.png" || c.image == "page.png";
  bool large = true;
  // djxl writes alpha and colour at one depth, the file's, in the format of
  // its channel count.
  uint32_t depth = 8, channels = 4;
  for (const SampleImage& s : SAMPLE_IMAGES) {
    if (c.image == s.file) {
      depth = s.depth;
      channels = s.channels;
      large = c.image != "block.png" && c.image != "foo3x5x4indexed.png";
    }
  }
  for (const Generated& g : GENERATED) {
    if (c.image == g.name) {
      png = dir / "gen.png";
      write_file(png, generated_png(g));
      large = g.width >= 64 && g.height >= 64;
    }
  }
  // The source's samples: its lossless file decoded (exact by the lossless
  // tests). djxl writes an ICC-tagged lossy file in linear sRGB, which this
  // test cannot map back to the profile; those compare with a near-lossless
  // lossy file of their own instead.
  const auto decode = [&](const fs::path& jxl, Pnm& p) {
    const fs::path out = dir / (std::string("out") + pnm_extension(channels));
    ASSERT_TRUE(djxl_to_pnm(jxl, out, depth));
    ASSERT_TRUE(read_pnm(out, p));
  };
  Pnm source;
  const fs::path ref = dir / "ref.jxl";
  ASSERT_TRUE(run_trovexenc(png, ref, icc ? "--distance=0.05 --speed=fastest" : "--lossless --speed=fastest"));
  decode(ref, source);
  const uint32_t colour = source.channels == 2 || source.channels == 4 ? source.channels - 1 : source.channels;
  // From medium on a picture of repeated squares may be drawn from a patch
  // reference at the largest distance and come back closer than the plain
  // frame of the distance before (chessboard_RGB at 25: 33 dB in 473 bytes,
  // against 28 dB at 10).
  const bool repeated_squares =
      c.image == "chessboard_RGB.png" && c.speed != "ultrafast" && c.speed != "fastest" && c.speed != "fast";
  const std::span<const float> distances =
      c.speed == "extraslow" ? std::span<const float>(EXTRASLOW_DISTANCES) : std::span<const float>(DISTANCES);
  double last = 1e9;
  for (float d : distances) {
    SCOPED_TRACE("distance " + std::to_string(d));
    const fs::path jxl = dir / "lossy.jxl";
    ASSERT_TRUE(run_trovexenc(png, jxl, "--distance=" + std::to_string(d) + " --speed=" + c.speed));
    Pnm got;
    decode(jxl, got);
    ASSERT_EQ(got.width, source.width);
    ASSERT_EQ(got.height, source.height);
    if (got.channels == source.channels + 1 && (source.channels == 1 || source.channels == 3)) {
      // A layered file (a flat-colour picture split into a base and an edge
      // layer blended over it) declares an alpha channel, opaque throughout.
      Pnm colour_only = got;
      colour_only.channels = source.channels;
      colour_only.samples.clear();
      for (size_t i = 0; i < got.samples.size(); i += got.channels) {
        ASSERT_EQ(got.samples[i + source.channels], got.maxval) << "opaque at " << i;
        for (uint32_t k = 0; k < source.channels; ++k) colour_only.samples.push_back(got.samples[i + k]);
      }
      got = std::move(colour_only);
    }
    ASSERT_EQ(got.channels, source.channels);
    if (colour < source.channels) {
      // The alpha is coded at the file's distance: exact, or squeezed with
      // steps that grow with the distance.
      double worst = 0.0, sum = 0.0;
      for (size_t i = colour; i < got.samples.size(); i += got.channels) {
        const double e = std::abs(got.samples[i] / double(got.maxval) - source.samples[i] / double(source.maxval));
        worst = std::max(worst, e);
        sum += e;
      }
      // The alpha's distance is four times the file's. Squeezed, its finest
      // channels (total shift 0 or 1) are rounded to steps of
      // 163.84 x 4.8 x d / 4096 = 0.192 d of the range, each coarser level to
      // half the step of the one above. A smooth alpha loses little, but at a
      // sharp edge (the generated ramp wraps from 255 to 0) the error reaches
      // about half the finest step: gen_256x256's alpha, squeezed, comes back
      // 0.055 off at d1, 0.231 at d3 and 0.898 at d10, exactly what undoing
      // its rounded channels gives. Once the finest step exceeds the whole
      // range (d above 5.2) an edge may be lost altogether; the mean stays
      // small.
      const double finest_step = 163.84 * 4.8 * d / 4096.0;
      if (finest_step < 1.0) {
        EXPECT_LE(worst, std::max(0.05 + 0.01 * d, 0.5 * finest_step)) << "alpha";
      }
      EXPECT_LE(sum / static_cast<double>(got.samples.size() / got.channels), 0.01 + 0.001 * d) << "alpha";
    }
    const double p = psnr(got, source, colour);
    // Tiny images are mostly edges and hit or miss the DC steps by chance
    // (the 5 x 3 palette image comes within 0.01 dB of 20 at distance 1 with
    // the tier's matrix set); larger ones must lose more as the distance
    // grows (within half a dB: a PQ-coded picture's error in its coded
    // samples barely moves between distances 1 and 10, where the block-shape
    // search picks other transforms), unless the file comes back exact:
    // patches can rebuild text exactly at a distance where a smaller one took
    // another route (the ink trial keeps its layered file without trying the
    // patched frame). Above 45 dB the order is not checked: there the
    // block-shape search's reconstruction check may trade a few dB of a
    // flat palette picture's error for its own measure (green_palette at
    // medium: 50.2 dB at 0.5, 52.9 at 1, both scoring 100 in ssimulacra2).
    EXPECT_GT(p, (d <= 1.0f ? 25.0 : 12.0) - (large ? 0.0 : 5.5));
    if (large && p < 99.0 && (p < 45.0 || last < 45.0) && !(repeated_squares && d >= 25.0f)) {
      EXPECT_LE(p, last + 0.5);
    }
    last = p;
  }
  remove_test_scratch_dir(dir);
}

INSTANTIATE_TEST_SUITE_P(Images, LossySweep, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.image;
                           n = n.substr(0, n.find('.'));
                           return n + "_" + info.param.speed;
                         });

}  // namespace
