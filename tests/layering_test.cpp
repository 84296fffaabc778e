// Region layering: the rectangle helpers of region frames, the plan of busy
// regions on a flat image, and layered encodes decoded by djxl to exactly
// the input pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cell_layer.h"
#include "encode_image.h"
#include "external_tools.h"
#include "region_frames.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

using test_tools::hash32;

// ---------------------------------------------------------------------------
// Rectangle helpers

TEST(RegionRects, CloseRectanglesMergeUntilStable) {
  struct Case {
    const char* name;
    std::vector<RegionRect> in;
    std::vector<RegionRect> out;
  };
  const Case cases[] = {
      {"gap of 5 merges", {{0, 0, 10, 10}, {15, 5, 20, 20}}, {{0, 0, 20, 20}}},
      {"gap of 6 stays", {{0, 0, 10, 10}, {16, 5, 20, 20}}, {{0, 0, 10, 10}, {16, 5, 20, 20}}},
      {"a chain ends as one", {{28, 0, 38, 5}, {50, 0, 60, 5}, {0, 0, 10, 5}, {14, 0, 24, 5}},
       {{0, 0, 38, 5}, {50, 0, 60, 5}}},
      {"chain through a bridge", {{0, 0, 10, 5}, {30, 0, 40, 5}, {12, 0, 28, 5}}, {{0, 0, 40, 5}}},
      {"sorted by position", {{50, 50, 60, 60}, {0, 70, 5, 80}}, {{0, 70, 5, 80}, {50, 50, 60, 60}}},
  };
  for (const Case& c : cases) {
    std::vector<RegionRect> r = c.in;
    merge_close_rects(r);
    EXPECT_EQ(r, c.out) << c.name;
  }
}

TEST(RegionRects, RingBackgroundIsTheMostFrequentRingKey) {
  // 6 x 6 image: key = 100 except as set below.
  std::vector<uint64_t> keys(36, 100);
  const RegionRect inner{2, 2, 4, 4};
  EXPECT_EQ(ring_background_value(keys, inner, 6, 6), 100u);
  // The ring of {2,2,4,4} has 12 pixels: rows 1 and 4 over columns 1..4, and
  // columns 1 and 4 over rows 2..3. Split it 6 / 6 between keys 7 and 9.
  for (uint64_t x = 1; x <= 4; ++x) keys[1 * 6 + x] = 9, keys[4 * 6 + x] = 7;
  keys[2 * 6 + 1] = 9, keys[3 * 6 + 1] = 9, keys[2 * 6 + 4] = 7, keys[3 * 6 + 4] = 7;
  EXPECT_EQ(ring_background_value(keys, inner, 6, 6), 7u);
  keys[3 * 6 + 4] = 9;
  EXPECT_EQ(ring_background_value(keys, inner, 6, 6), 9u);
  // The whole image has no ring: its top-left pixel.
  keys[0] = 55;
  EXPECT_EQ(ring_background_value(keys, {0, 0, 6, 6}, 6, 6), 55u);
}

TEST(RegionRects, FinderTrimsToTheDifferingPartAndKeepsLargeOnes) {
  const uint64_t W = 200, H = 150;
  std::vector<uint64_t> keys(W * H, pixel_key(10, 0, 0, 0));
  const auto paint = [&](uint64_t x0, uint64_t y0, uint64_t w, uint64_t h) {
    for (uint64_t y = y0; y < y0 + h; ++y) {
      for (uint64_t x = x0; x < x0 + w; ++x) keys[y * W + x] = pixel_key(int32_t(x % 7), int32_t(y % 5), 1, 0);
    }
  };
  paint(20, 10, 64, 64);   // exactly 4096 pixels
  paint(100, 10, 63, 65);  // 4095 pixels
  std::vector<RegionRect> rects = {{10, 5, 90, 80}, {95, 5, 170, 80}, {0, 100, 50, 140}};
  RegionRectFinder finder(rects, keys, W, H);
  const RegionCrop first = finder.next();
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.plan.x, 20u);
  EXPECT_EQ(first.plan.y, 10u);
  EXPECT_EQ(first.plan.width, 64u);
  EXPECT_EQ(first.plan.height, 64u);
  EXPECT_EQ(first.plan.background, (std::array<int32_t, 4>{10, 0, 0, 0}));
  // 4095 pixels and an all-background rectangle (trimmed to one pixel) are
  // rejected.
  EXPECT_FALSE(finder.next().found);

  // A rectangle over the whole image has no ring and, with nothing plain in
  // it, is as large as the image.
  std::vector<uint64_t> noise(70 * 70);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = hash32(uint32_t(i));
  RegionRectFinder whole({{0, 0, 70, 70}}, noise, 70, 70);
  EXPECT_FALSE(whole.next().found);
}

TEST(RegionRects, SummedAreaTableOfOnes) {
  const std::vector<uint8_t> mask = {1, 1, 1, 1};
  const SummedAreaTable t = mask_summed_area_table(mask, 2, 2);
  EXPECT_EQ(t.sums, (std::vector<int32_t>{0, 0, 0, 0, 1, 2, 0, 2, 4}));
  EXPECT_EQ(t.sum(1, 0, 2, 2), 2);
}

TEST(RegionRects, CropsPlanesAndEightBitAlpha) {
  Image3 im = image3_new(5, 4);
  std::vector<uint8_t> a(20);
  for (size_t i = 0; i < 20; ++i) {
    for (size_t p = 0; p < 3; ++p) im.plane(p).i32()[i] = int32_t(i * 10 + p);
    a[i] = uint8_t(i);
  }
  const AlphaPlane alpha = AlphaPlane::from_u8(a);
  const RegionFrame f = crop_region_frames(im, &alpha, 1, 2, 3, 2);
  ASSERT_EQ(f.pixels.xsize(), 3u);
  ASSERT_TRUE(f.alpha.has_value());
  EXPECT_EQ(f.pixels.plane(2).row_i32(1)[2], int32_t((3 * 5 + 3) * 10 + 2));
  EXPECT_EQ(f.alpha->u8, (std::vector<uint8_t>{11, 12, 13, 16, 17, 18}));
  const AlphaPlane wide = AlphaPlane::from_u16(std::vector<uint16_t>(20), 16);
  EXPECT_THROW(crop_region_frames(im, &wide, 0, 0, 2, 2), InternalError);
}

// ---------------------------------------------------------------------------
// Plans

struct Noisy {
  uint64_t x, y, w, h;
};

// A flat image (key colour 40, 5, -3) with noisy rectangles.
Image3 composite(uint64_t W, uint64_t H, const std::vector<Noisy>& areas) {
  Image3 im = image3_new(W, H);
  for (uint64_t y = 0; y < H; ++y) {
    for (uint64_t x = 0; x < W; ++x) {
      int32_t v[3] = {40, 5, -3};
      for (const Noisy& n : areas) {
        if (x >= n.x && x < n.x + n.w && y >= n.y && y < n.y + n.h) {
          for (uint32_t p = 0; p < 3; ++p) v[p] = int32_t(hash32(uint32_t(y * W + x) * 3 + p) % 200) - (p ? 100 : 0);
        }
      }
      for (size_t p = 0; p < 3; ++p) im.plane(p).row_i32(y)[x] = v[p];
    }
  }
  return im;
}

TEST(RegionPlans, FlatImagesHaveNoRegions) {
  EXPECT_TRUE(plan_region_layers(composite(256, 128, {}), nullptr).empty());
  // Few colours in every cell: nothing is busy.
  Image3 stripes = image3_new(256, 128);
  for (uint64_t y = 0; y < 128; ++y) {
    for (uint64_t x = 0; x < 256; ++x) stripes.plane(0).row_i32(y)[x] = int32_t((x / 3) % 4);
  }
  EXPECT_TRUE(plan_region_layers(stripes, nullptr).empty());
}

TEST(RegionPlans, NoisyAreasBecomeRegionsInPositionOrder) {
  const std::vector<RegionPlan> plans =
      plan_region_layers(composite(512, 256, {{300, 40, 100, 90}, {30, 100, 80, 70}}), nullptr);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].x, 300u);
  EXPECT_EQ(plans[0].y, 40u);
  EXPECT_EQ(plans[0].width, 100u);
  EXPECT_EQ(plans[0].height, 90u);
  EXPECT_EQ(plans[1].x, 30u);
  EXPECT_EQ(plans[1].y, 100u);
  EXPECT_EQ(plans[1].background, (std::array<int32_t, 4>{40, 5, -3, 0}));
}

TEST(RegionPlans, AtMostEightLargestAndAtMostHalfTheImage) {
  std::vector<Noisy> ten;
  for (uint64_t i = 0; i < 10; ++i) {
    // Regions of 66 x (66 + i) pixels on a 5 x 2 grid, each in cells of its
    // own; the two smallest (i = 0, 1) are dropped.
    ten.push_back({34 + (i % 5) * 128, 34 + (i / 5) * 128, 66, 66 + i});
  }
  const std::vector<RegionPlan> plans = plan_region_layers(composite(640, 320, ten), nullptr);
  ASSERT_EQ(plans.size(), 8u);
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_NE(plans[i].height, 66u);
    EXPECT_NE(plans[i].height, 67u);
    if (i > 0) {
      EXPECT_TRUE(plans[i - 1].y < plans[i].y || (plans[i - 1].y == plans[i].y && plans[i - 1].x < plans[i].x));
    }
  }
  // Exactly half the image passes; more declines.
  EXPECT_EQ(plan_region_layers(composite(256, 128, {{0, 0, 128, 128}}), nullptr).size(), 1u);
  EXPECT_TRUE(plan_region_layers(composite(256, 128, {{0, 0, 129, 128}}), nullptr).empty());
}

// A cell is busy by its rare pixels or else by its colour count alone: a
// 128 x 128 pattern of 256 colours (each in every one of its 16 cells, 64
// times in the image, so none is rare) fills its cells with exactly a
// quarter distinct colours; 255 of them leave the cells quiet. Then cells
// whose rare pixels cover just under and just over 0.3 of each.
TEST(RegionPlans, CellsBusyByTheirColourCountAlone) {
  const auto pattern = [](uint32_t colours) {
    Image3 im = composite(320, 256, {});
    for (uint64_t y = 64; y < 192; ++y) {
      for (uint64_t x = 64; x < 192; ++x) {
        const uint32_t k = uint32_t((y % 16) * 16 + x % 16) % colours;
        im.plane(0).row_i32(y)[x] = int32_t(k % 16) + 60;
        im.plane(1).row_i32(y)[x] = int32_t(k / 16) - 60;
      }
    }
    return im;
  };
  const std::vector<RegionPlan> plans = plan_region_layers(pattern(256), nullptr);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ((std::array<uint64_t, 4>{plans[0].x, plans[0].y, plans[0].width, plans[0].height}),
            (std::array<uint64_t, 4>{64, 64, 128, 128}));
  EXPECT_TRUE(plan_region_layers(pattern(255), nullptr).empty());
  // Rare pixels in 90 colours (each under 32 times, far from a quarter of a
  // cell distinct): 307 of a cell's 1,024 are under 0.3 of it, 308 over.
  for (const uint32_t noisy : {307u, 308u}) {
    Image3 im = composite(320, 256, {});
    // Spread over each of 3 x 3 cells (j -> 337 j mod 1,024 is one to one).
    uint32_t placed = 0;
    for (uint64_t cell = 0; cell < 9; ++cell) {
      for (uint32_t j = 0; j < 1024; ++j) {
        if ((j * 337) % 1024 >= noisy) continue;
        im.plane(0).row_i32(96 + 32 * (cell / 3) + j / 32)[96 + 32 * (cell % 3) + j % 32] =
            int32_t(1000 + placed++ % 90);
      }
    }
    EXPECT_EQ(plan_region_layers(im, nullptr).size(), noisy == 308u ? 1u : 0u) << noisy;
  }
}

// The cell pass runs one row of cells per task: any pool gives the
// one-thread plans, on sizes around whole and partial rows of cells.
TEST(RegionPlans, PoolSizeDoesNotChangeThePlans) {
  struct Case {
    uint64_t w, h;
    std::vector<Noisy> areas;
  };
  const Case cases[] = {
      {256, 128, {}},
      {512, 256, {{300, 40, 100, 90}, {30, 100, 80, 70}}},
      {300, 161, {{5, 97, 60, 64}, {200, 0, 70, 33}}},
      {97, 65, {{40, 31, 50, 34}}},
      {640, 320, {{34, 34, 66, 66}, {162, 34, 66, 67}, {290, 162, 66, 70}}},
  };
  size_t planned = 0;
  for (const Case& c : cases) {
    const Image3 im = composite(c.w, c.h, c.areas);
    const std::vector<RegionPlan> serial = plan_region_layers(im, nullptr);
    planned += serial.size();
    for (const size_t threads : {1u, 2u, 4u}) {
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
      const std::vector<RegionPlan> plans = plan_region_layers(im, nullptr, pool, *scratch);
      thread_pool_drop(pool);
      const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h) + " threads " + std::to_string(threads);
      ASSERT_EQ(plans.size(), serial.size()) << at;
      for (size_t i = 0; i < plans.size(); ++i) {
        EXPECT_EQ((std::array<uint64_t, 4>{plans[i].x, plans[i].y, plans[i].width, plans[i].height}),
                  (std::array<uint64_t, 4>{serial[i].x, serial[i].y, serial[i].width, serial[i].height}))
            << at << " plan " << i;
        EXPECT_EQ(plans[i].background, serial[i].background) << at << " plan " << i;
      }
    }
  }
  EXPECT_GE(planned, 5u);
}

// ---------------------------------------------------------------------------
// Files

class LayeredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_layering");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  fs::path dir_;
};

// Interleaved 8-bit RGB(A) of W x H: a flat background with a striped band
// at the top right and photo-like areas (gradients with noise) at 30..100 x
// 20..90 and, when the image is wide enough, 170..250 x 110..180, far
// enough apart to stay two regions. `alpha`: 0 none, 1 opaque, 2 the first
// area semi-transparent.
std::vector<uint8_t> composite_samples(uint32_t W, uint32_t H, int alpha) {
  const uint32_t n = alpha ? 4 : 3;
  std::vector<uint8_t> s(size_t(W) * H * n);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = &s[(size_t(y) * W + x) * n];
      const bool a = x >= 30 && x < 100 && y >= 20 && y < 90;
      const bool b = x >= 170 && x < 250 && y >= 110 && y < 180;
      for (uint32_t p = 0; p < 3; ++p) {
        if (a || b) {
          px[p] = uint8_t(x * (p + 1) + y * 2 + hash32((y * W + x) * 4 + p) % 16);
        } else {
          px[p] = y < 6 && x >= 120 && (x / 3 + y) % 4 == 0 ? uint8_t(60 + p) : uint8_t(200 - 60 * p);
        }
      }
      if (alpha) px[3] = alpha == 2 && a ? uint8_t(hash32((y * W + x) * 4 + 3) % 200) : 255;
    }
  }
  return s;
}

// Layered files decode exactly. Regions are laid over the base only where
// that is exact: an image without alpha or with opaque regions; a region
// that is not opaque would be blended with the base, so such an image is
// coded without region frames.
TEST_F(LayeredFiles, CompositesDecodeExactly) {
  struct Case {
    const char* name;
    uint32_t w, h;
    int alpha;
    SpeedTier tier;
    std::vector<std::string> layers;  // as jxlinfo -v lists them
  };
  const Case cases[] = {
      {"rgb", 256, 192, 0, SpeedTier::Slow,
       {"layer: full image size", "layer: 70x70 at position (30,20)", "layer: 80x70 at position (170,110)"}},
      {"rgba_opaque", 256, 192, 1, SpeedTier::ExtraSlow,
       {"layer: full image size", "layer: 70x70 at position (30,20)", "layer: 80x70 at position (170,110)"}},
      {"rgba_semi_transparent", 256, 192, 2, SpeedTier::Slow, {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> s = composite_samples(c.w, c.h, c.alpha);
    EncoderOptions o;
    o.lossless = true;
    o.num_threads = 2;
    o.speed_tier = c.tier;
    EncodeResult r = c.alpha ? encode_rgba8(s.data(), s.size(), c.w, c.h, o) : encode_rgb8(s.data(), s.size(), c.w, c.h, o);
    ASSERT_TRUE(r.ok()) << c.name;
    const fs::path jxl = dir_ / (std::string(c.name) + ".jxl");
    const fs::path pnm = dir_ / (std::string(c.name) + (c.alpha ? ".pam" : ".ppm"));
    test_tools::write_file(jxl, r.bytes());
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, 8)) << c.name;
    test_tools::Pnm d;
    ASSERT_TRUE(test_tools::read_pnm(pnm, d));
    ASSERT_EQ(d.channels, c.alpha ? 4u : 3u);
    EXPECT_TRUE(d.samples == std::vector<uint16_t>(s.begin(), s.end())) << c.name << " decodes to other pixels";
    if (test_tools::have_jxlinfo()) {
      const std::string info = test_tools::run_jxlinfo(r.bytes(), c.name);
      for (const std::string& layer : c.layers) EXPECT_NE(info.find(layer), std::string::npos) << c.name << "\n" << info;
      if (c.layers.empty()) {
        EXPECT_EQ(info.find("layer: "), std::string::npos) << c.name << "\n" << info;
      }
    }
  }
}

// The composite of composite_samples (W x H at least 256 x 192, no alpha)
// with a block of densely set colourful glyphs at 10..150 x 110..182: every
// glyph pixel has its own colour, seen about twenty times in the image, so
// the block's cells are busy like the photo-like areas. Glyph patches
// flatten the block.
std::vector<uint8_t> glyph_block_samples(uint32_t W, uint32_t H) {
  std::vector<uint8_t> s = composite_samples(W, H, 0);
  const uint32_t gw = 5, gh = 7, alphabet = 6;
  uint32_t n = 0;
  for (uint32_t y0 = 110; y0 + gh <= 182; y0 += gh + 2) {
    for (uint32_t x0 = 10; x0 + gw <= 150; x0 += gw + 2, ++n) {
      const uint32_t g = hash32(n) % alphabet;
      for (uint32_t y = 0; y < gh; ++y) {
        for (uint32_t x = 0; x < gw; ++x) {
          // Column 0 always inked: each glyph stays one piece.
          if (x != 0 && hash32(g * 977 + y * gw + x) % 4 == 0) continue;
          uint8_t* px = &s[(size_t(y0 + y) * W + x0 + x) * 3];
          for (uint32_t p = 0; p < 3; ++p) px[p] = uint8_t(hash32((g * 64 + y * gw + x) * 3 + p) % 160);
        }
      }
    }
  }
  return s;
}

// With patches, a region that they flatten is not laid as a region frame:
// its glyphs go to patches, and the file is smaller and exact.
TEST_F(LayeredFiles, GlyphRegionsAreLeftToPatches) {
  const uint32_t W = 256, H = 192;
  const std::vector<uint8_t> s = glyph_block_samples(W, H);
  {
    Image3 planes = image3_new(W, H);
    for (size_t i = 0; i < size_t(W) * H; ++i) {
      for (size_t c = 0; c < 3; ++c) planes.plane(c).i32()[i] = s[3 * i + c];
    }
    const std::vector<RegionPlan> plans = plan_region_layers(planes, nullptr);
    ASSERT_EQ(plans.size(), 3u);  // the glyphs plan as a region too
  }
  std::vector<size_t> sizes;
  for (const bool patches : {false, true}) {
    EncoderOptions o;
    o.lossless = true;
    o.num_threads = 2;
    o.speed_tier = SpeedTier::Slow;
    o.extra_effort = patches;
    EncodeResult r = encode_rgb8(s.data(), s.size(), W, H, o);
    ASSERT_TRUE(r.ok());
    sizes.push_back(r.bytes().size());
    const std::string name = patches ? "patches" : "regions";
    const fs::path jxl = dir_ / (name + ".jxl"), ppm = dir_ / (name + ".ppm");
    test_tools::write_file(jxl, r.bytes());
    test_tools::Pnm d;
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, ppm, 8) && test_tools::read_pnm(ppm, d)) << name;
    EXPECT_TRUE(d.samples == std::vector<uint16_t>(s.begin(), s.end())) << name << " decodes to other pixels";
    if (test_tools::have_jxlinfo()) {
      // Without patches the glyph block is one of three region layers.
      const std::string info = test_tools::run_jxlinfo(r.bytes(), name);
      EXPECT_EQ(info.find("layer: 138x70 at position (10,110)") == std::string::npos, patches) << name << "\n" << info;
    }
  }
  EXPECT_LT(sizes[1], sizes[0]);
}

}  // namespace
}  // namespace trovex
