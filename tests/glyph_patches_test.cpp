// Glyph patches: the detector's tile backgrounds, foreground shapes, groups,
// thresholds and reference layout, checked on small drawn images; and whole
// files with glyph patches decoded bit-exactly by djxl.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode_image.h"
#include "external_tools.h"
#include "sample_images.h"
#include "image.h"
#include "patches.h"
#include "patches/estimate.h"
#include "patches/glyphs.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using test_tools::hash32;

constexpr std::array<int32_t, 3> kPaper = {200, -3, 7};

// The encoder's detection on the calling thread alone.
std::optional<PatchDictionary> detect_serial(const Image3& image) {
  ThreadPool pool;
  const std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
  return detect_patches(image, pool, *scratch);
}

// A three-plane image on a flat background, with shapes stamped on it. A
// shape is a list of rows of '#' (ink) and '.' (background).
struct Canvas {
  Image3 image;
  Canvas(size_t w, size_t h) : image(image3_new(w, h)) {
    for (size_t c = 0; c < 3; ++c) std::fill_n(image.plane(c).i32(), w * h, kPaper[c]);
  }
  void set(size_t x, size_t y, std::array<int32_t, 3> v) {
    for (size_t c = 0; c < 3; ++c) image.plane(c).row_i32(y)[x] = v[c];
  }
  void stamp(size_t x0, size_t y0, const std::vector<std::string>& shape, std::array<int32_t, 3> ink = {10, 5, -20}) {
    for (size_t y = 0; y < shape.size(); ++y) {
      for (size_t x = 0; x < shape[y].size(); ++x) {
        if (shape[y][x] == '#') set(x0 + x, y0 + y, ink);
      }
    }
  }
};

const std::vector<std::string> kGlyphA = {".#.", "###", "#.#"};
const std::vector<std::string> kGlyphB = {"#.", "##", ".#", "##"};  // taller than A

// The image that the dictionary's patches, drawn over its residual, give.
Image3 rebuild(const PatchDictionary& d) {
  Image3 out = image3_clone(d.residual);
  for (const PatchEntry& e : d.entries) {
    for (const PatchPosition& p : e.positions) {
      for (size_t c = 0; c < 3; ++c) {
        for (uint64_t y = 0; y < e.height; ++y) {
          for (uint64_t x = 0; x < e.width; ++x) {
            out.plane(c).row_i32(p.y + y)[p.x + x] = d.reference.plane(c).row_i32(e.ref_y + y)[e.ref_x + x];
          }
        }
      }
    }
  }
  return out;
}

bool same_image(const Image3& a, const Image3& b) {
  for (size_t c = 0; c < 3; ++c) {
    if (a.plane(c).xsize() != b.plane(c).xsize() || a.plane(c).ysize() != b.plane(c).ysize()) return false;
    if (!std::equal(a.plane(c).i32(), a.plane(c).i32() + a.plane(c).size(), b.plane(c).i32())) return false;
  }
  return true;
}

bool flat(const Image3& im, std::array<int32_t, 3> v) {
  for (size_t c = 0; c < 3; ++c) {
    const int32_t* s = im.plane(c).i32();
    if (!std::all_of(s, s + im.plane(c).size(), [&](int32_t x) { return x == v[c]; })) return false;
  }
  return true;
}

TEST(TileModeValue, LongestRunThenSmallerKey) {
  struct Case {
    std::vector<uint64_t> keys;
    uint64_t mode;
  };
  // Many distinct keys (past the in-place count of most_frequent_key), the
  // tie of 40 and 3 coming in the other order.
  std::vector<uint64_t> many;
  for (uint64_t k = 60; k > 20; --k) many.push_back(k);
  many.insert(many.end(), {40, 3, 7, 3});
  const Case cases[] = {
      {{7}, 7},
      {{9, 2, 9, 1}, 9},
      {{5, 3, 5, 3, 9}, 3},                           // tie: the smaller key
      {{uint64_t(1) << 63, 4, uint64_t(1) << 63, 4}, 4},  // keys compare unsigned
      {{8, 8, 8, 2, 2, 8, 2, 2, 5}, 2},               // runs of one key, split
      {many, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(most_frequent_key(c.keys), c.mode);
    std::vector<uint64_t> k = c.keys;
    EXPECT_EQ(tile_mode_value(k), c.mode);
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  }
}

TEST(GlyphKeys, RoundTripAndOrder) {
  using Px = std::array<int32_t, 3>;
  for (const Px& v : {Px{0, 0, 0}, Px{-1048576, 1048575, -1}, Px{255, -256, 65535}}) {
    const uint64_t k = glyph_pixel_key(v[0], v[1], v[2]);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(glyph_key_sample(k, c), v[c]);
  }
  EXPECT_LT(glyph_pixel_key(-1, 0, 0), glyph_pixel_key(0, 0, 0));
  EXPECT_LT(glyph_pixel_key(0, 0, 5), glyph_pixel_key(0, 1, -5));
}

TEST(DetectGlyphs, FourEqualGlyphsAndOneOtherMakeTwoEntries) {
  Canvas cv(64, 48);
  // B first in raster order; A four times, not aligned to any tile.
  cv.stamp(40, 3, kGlyphB);
  for (const auto& [x, y] : {std::pair{50, 30}, {5, 5}, {21, 17}, {33, 40}}) cv.stamp(x, y, kGlyphA);
  cv.set(2, 44, {90, 0, 0});  // a single pixel is no glyph
  const std::optional<PatchDictionary> d = detect_serial(cv.image);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->entries.size(), 2u);
  // The taller glyph comes first, whatever the counts.
  const PatchEntry& b = d->entries[0];
  const PatchEntry& a = d->entries[1];
  EXPECT_EQ(b.width, 2u);
  EXPECT_EQ(b.height, 4u);
  EXPECT_EQ(b.positions, (std::vector<PatchPosition>{{40, 3}}));
  EXPECT_EQ(a.width, 3u);
  EXPECT_EQ(a.height, 3u);
  EXPECT_EQ(a.positions, (std::vector<PatchPosition>{{5, 5}, {21, 17}, {50, 30}, {33, 40}}));
  for (const PatchEntry& e : d->entries) {
    EXPECT_EQ(e.slot, 3u);
    EXPECT_EQ(e.blend, 0u);
    EXPECT_EQ(e.multiply, 0u);
  }
  // One shelf on a 16-wide reference over the paper colour.
  EXPECT_EQ(d->reference.xsize(), 16u);
  EXPECT_EQ(d->reference.ysize(), 4u);
  EXPECT_EQ((std::array<uint64_t, 4>{b.ref_x, b.ref_y, a.ref_x, a.ref_y}), (std::array<uint64_t, 4>{0, 0, 2, 0}));
  EXPECT_EQ(d->reference.plane(1).row_i32(3)[15], kPaper[1]);
  // What is left is the paper and the lone pixel; patches bring back the rest.
  Canvas left(64, 48);
  left.set(2, 44, {90, 0, 0});
  EXPECT_TRUE(same_image(d->residual, left.image));
  EXPECT_TRUE(same_image(rebuild(*d), cv.image));
}

TEST(DetectGlyphs, DeclinedImages) {
  struct Case {
    const char* name;
    size_t w, h;
    size_t copies_a;
    bool with_b;
  };
  const Case cases[] = {
      {"31 wide", 31, 64, 4, true},
      {"31 high", 64, 31, 4, true},
      {"three shapes", 64, 64, 2, true},
      {"four equal glyphs are one group", 64, 64, 4, false},
  };
  for (const Case& c : cases) {
    Canvas cv(c.w, c.h);
    for (size_t i = 0; i < c.copies_a; ++i) cv.stamp(2 + 7 * i, 2 + 5 * i, kGlyphA);
    if (c.with_b) cv.stamp(26, 20, kGlyphB);
    EXPECT_FALSE(detect_serial(cv.image).has_value()) << c.name;
  }
  // A grey image has no planes 1 and 2.
  Canvas cv(64, 64);
  for (size_t i = 0; i < 4; ++i) cv.stamp(2 + 7 * i, 2 + 5 * i, kGlyphA);
  cv.stamp(26, 40, kGlyphB);
  ASSERT_TRUE(detect_serial(cv.image).has_value());
  const Image3 grey(cv.image.plane(0).clone(), ImagePlane(), ImagePlane());
  EXPECT_FALSE(detect_serial(grey).has_value());
}

TEST(DetectGlyphs, CoverageThreshold) {
  // Four 2 x 1 pairs and two diagonal pairs (2 x 2 boxes) cover 16 pixels:
  // enough for 3200 pixels (16 x 200), not for one column more.
  for (const auto& [w, found] : {std::pair<size_t, bool>{80, true}, {81, false}}) {
    Canvas cv(w, 40);
    for (size_t i = 0; i < 4; ++i) cv.stamp(3 + 9 * i, 4 + 8 * i, {"##"});
    cv.stamp(60, 6, {"#.", ".#"});
    cv.stamp(50, 30, {"#.", ".#"});
    const std::optional<PatchDictionary> d = detect_serial(cv.image);
    ASSERT_EQ(d.has_value(), found) << w;
    if (found) {
      ASSERT_EQ(d->entries.size(), 2u);
      EXPECT_EQ(d->entries[0].height, 2u);  // two pixels touching at a corner are one glyph
      EXPECT_EQ(d->entries[0].positions.size(), 2u);
      EXPECT_EQ(d->reference.xsize(), 16u);
    }
  }
}

TEST(DetectGlyphs, WideShapesAreNoGlyphs) {
  // Four glyphs A, one B and four bars of the given width: a 64-wide bar is
  // a glyph (and sets the reference width), a 65-wide one is not.
  for (const size_t bar : {64u, 65u}) {
    Canvas cv(110, 80);  // the glyphs without the bars cover exactly 0.5 %
    for (size_t i = 0; i < 4; ++i) {
      cv.stamp(5 + 30 * i, 4, kGlyphA);
      cv.stamp(3 + 20 * (i % 2), 20 + 18 * i, {std::string(bar, '#')});
    }
    cv.stamp(100, 50, kGlyphB);
    const std::optional<PatchDictionary> d = detect_serial(cv.image);
    ASSERT_TRUE(d.has_value()) << bar;
    EXPECT_EQ(d->entries.size(), bar == 64 ? 3u : 2u);
    EXPECT_EQ(d->reference.xsize(), bar == 64 ? 64u : 16u);
    EXPECT_TRUE(same_image(rebuild(*d), cv.image)) << bar;
  }
}

// Text-like content: glyphs of a small alphabet in rows at uneven pitch, on
// two paper colours, some touching, some with colour-fringed edges.
Image3 text_page(size_t w, size_t h, uint32_t seed) {
  Canvas cv(w, h);
  for (size_t y = h / 2; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) cv.set(x, y, {180, 4, -2});
  }
  std::vector<std::vector<std::string>> alphabet;
  for (uint32_t g = 0; g < 9; ++g) {
    const size_t gw = 3 + hash32(seed + g) % 5, gh = 5 + hash32(seed + 100 + g) % 4;
    std::vector<std::string> shape(gh, std::string(gw, '.'));
    for (size_t y = 0; y < gh; ++y) {
      for (size_t x = 0; x < gw; ++x) shape[y][x] = hash32(seed * 977 + g * 131 + uint32_t(y * gw + x)) % 3 ? '#' : '.';
      shape[y][0] = '#';  // keeps the glyph in one piece
    }
    alphabet.push_back(shape);
  }
  uint32_t r = seed;
  for (size_t y = 3; y + 10 < h; y += 11) {
    for (size_t x = 2; x + 9 < w;) {
      const auto& g = alphabet[(r = hash32(r)) % alphabet.size()];
      cv.stamp(x, y, g, {20, int32_t(r % 3), -30});
      x += g[0].size() + 1 + (r >> 8) % 3;
    }
  }
  return std::move(cv.image);
}

TEST(DetectGlyphs, PatchesRebuildTextExactly) {
  const Image3 page = text_page(200, 120, 3);
  const std::optional<PatchDictionary> d = detect_serial(page);
  ASSERT_TRUE(d.has_value());
  EXPECT_GT(d->entries.size(), 2u);
  EXPECT_TRUE(same_image(rebuild(*d), page));
  for (const PatchEntry& e : d->entries) {
    EXPECT_LE(e.ref_x + e.width, d->reference.xsize());
    EXPECT_LE(e.ref_y + e.height, d->reference.ysize());
    EXPECT_TRUE(std::is_sorted(e.positions.begin(), e.positions.end(),
                               [](const PatchPosition& a, const PatchPosition& b) {
                                 return a.y != b.y ? a.y < b.y : a.x < b.x;
                               }));
  }
  // The residual is far cheaper than the page.
  ThreadPool pool = thread_pool_new(2);
  std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
  const std::optional<double> plain = estimate_modular_frame_bits(page, nullptr, 64, true, pool, *scratch);
  const std::optional<double> residual = estimate_modular_frame_bits(d->residual, nullptr, 64, true, pool, *scratch);
  thread_pool_drop(pool);
  ASSERT_TRUE(plain.has_value() && residual.has_value());
  EXPECT_LT(*residual * 2, *plain);
}

// The tile passes run in bands of tile rows: any pool gives the one-thread
// result, on sizes around the band edges (32 rows per band) and pages whose
// last band is partial.
TEST(DetectGlyphs, PoolSizeDoesNotChangeTheDictionary) {
  struct Case {
    size_t w, h;
    uint32_t seed;
  };
  const Case cases[] = {{31, 200, 1}, {200, 31, 2}, {40, 32, 3}, {64, 33, 4}, {90, 64, 5},
                        {97, 65, 6},  {130, 96, 7}, {200, 97, 8}, {256, 161, 9}};
  size_t found = 0;
  for (const Case& c : cases) {
    const Image3 page = text_page(c.w, c.h, c.seed);
    const std::optional<PatchDictionary> serial = detect_serial(page);
    found += serial.has_value() ? 1 : 0;
    for (const size_t threads : {1u, 2u, 4u}) {
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = worker_scratch_new(false);
      const std::optional<PatchDictionary> d = detect_patches(page, pool, *scratch);
      thread_pool_drop(pool);
      const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h) + " threads " + std::to_string(threads);
      ASSERT_EQ(d.has_value(), serial.has_value()) << at;
      if (!d) continue;
      ASSERT_EQ(d->entries.size(), serial->entries.size()) << at;
      for (size_t i = 0; i < d->entries.size(); ++i) {
        const PatchEntry& a = d->entries[i];
        const PatchEntry& b = serial->entries[i];
        EXPECT_EQ(a.positions, b.positions) << at << " entry " << i;
        EXPECT_EQ((std::array<uint64_t, 4>{a.ref_x, a.ref_y, a.width, a.height}),
                  (std::array<uint64_t, 4>{b.ref_x, b.ref_y, b.width, b.height}))
            << at << " entry " << i;
      }
      EXPECT_TRUE(same_image(d->reference, serial->reference)) << at;
      EXPECT_TRUE(same_image(d->residual, serial->residual)) << at;
    }
  }
  EXPECT_GE(found, 5u);  // most pages give a dictionary
}

TEST(ImageAllocation, ZeroFilledOrSizeOfOnePlane) {
  Fallible<Image3> ok = image3_new_alt(5, 3);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(flat(ok.value(), {0, 0, 0}));
  EXPECT_EQ(ok.value().plane(2).xsize(), 5u);
  Fallible<Image3> overflow = image3_new_alt(size_t(1) << 40, size_t(1) << 40);
  ASSERT_FALSE(overflow.ok());
  const auto* e = overflow.error().get_if<EncodeError::AllocationFailed>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes, UINT64_MAX);
}

// ---------------------------------------------------------------------------
// Whole files

class GlyphFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_tools::have_djxl()) GTEST_SKIP() << "djxl is not installed";
    dir_ = test_tools::make_test_scratch_dir("trovex_glyphs");
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  fs::path dir_;
};

// Interleaved 8-bit RGB of the text page: the planes are taken as RGB.
std::vector<uint8_t> text_page_rgb(size_t w, size_t h, uint32_t seed) {
  const Image3 page = text_page(w, h, seed);
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t i = 0; i < w * h; ++i) {
    for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = uint8_t(std::clamp(page.plane(c).i32()[i] + 40, 0, 255));
  }
  return rgb;
}

TEST_F(GlyphFiles, TextIsSmallerWithPatchesAndExact) {
  const size_t w = 240, h = 150;
  const std::vector<uint8_t> rgb = text_page_rgb(w, h, 11);
  for (const SpeedTier tier : {SpeedTier::Slow, SpeedTier::ExtraSlow}) {
    EncoderOptions o;
    o.lossless = true;
    o.speed_tier = tier;
    o.num_threads = 1;
    o.extra_effort = true;
    const EncodeResult with = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
    ASSERT_TRUE(with.ok());
    for (const uint64_t threads : {2u, 8u}) {
      o.num_threads = threads;
      const EncodeResult again = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again.bytes() == with.bytes()) << threads << " threads";
    }
    o.extra_effort = false;
    const EncodeResult without = encode_rgb8(rgb.data(), rgb.size(), w, h, o);
    ASSERT_TRUE(without.ok());
    EXPECT_LT(with.bytes().size() * 10, without.bytes().size() * 9) << "tier " << int(tier);

    const std::string name = "text" + std::to_string(int(tier));
    const fs::path jxl = dir_ / (name + ".jxl"), ppm = dir_ / (name + ".ppm");
    test_tools::write_file(jxl, with.bytes());
    test_tools::Pnm d;
    ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, ppm, 8) && test_tools::read_pnm(ppm, d)) << name;
    EXPECT_TRUE(d.samples == std::vector<uint16_t>(rgb.begin(), rgb.end())) << name << " decodes to other pixels";
  }
}

// Sample text images through the command-line tool at the slow speeds, with
// pixels checked against the external encoder's lossless file.
TEST_F(GlyphFiles, SampleTextDecodesExactly) {
  if (!test_tools::have_cjxl()) GTEST_SKIP() << "cjxl is not installed";
  for (const test_tools::SampleImage& sample : test_tools::sample_images({"bw_text.png", "page.png"})) {
    const char* file = sample.file;
    const fs::path png = test_tools::sample_path(sample);
    const std::string stem = test_tools::sample_stem(sample);
    const std::string ext = test_tools::pnm_extension(sample.channels);
    test_tools::Pnm want;
    ASSERT_TRUE(test_tools::reference_pixels(sample, dir_, want)) << file;
    for (const char* speed : {"slow", "extraslow"}) {
      const fs::path jxl = dir_ / (stem + "_" + speed + ".jxl"), pnm = dir_ / (stem + "_" + speed + ext);
      const std::string enc = std::string(TROVEXENC_PATH) + " --lossless --num_threads=2 --speed=" + speed + " " +
                              test_tools::quoted(png) + " " + test_tools::quoted(jxl) + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(enc.c_str()), 0) << file << " " << speed;
      test_tools::Pnm got;
      ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, pnm, 8) && test_tools::read_pnm(pnm, got)) << file << " " << speed;
      EXPECT_EQ(got.channels, want.channels) << file;
      EXPECT_TRUE(got.samples == want.samples) << file << " " << speed << " decodes to other pixels";
    }
  }
}

}  // namespace
}  // namespace trovex
